// The update operations: what each kind of queued change does when its
// level is verified, committed (nested, first pass, last pass) and
// aborted.
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxupdateoplist.h"

namespace {

NxLocalAdmin* AdminOf(NxTransactionResource* resource) {
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin == nullptr) return nullptr;
  // A local base's administration is the local one itself: its type is
  // compared, not searched for among the classes it derives from, once
  // for each operation a commit writes.
  if (typeid(*admin) == typeid(NxLocalAdmin)) return static_cast<NxLocalAdmin*>(admin);
  return dynamic_cast<NxLocalAdmin*>(admin);
}

NxObjMgr* ObjectsOf(NxObjDesc* desc, NxTransactionResource* resource) {
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root != nullptr && root->GetObjMgr() != nullptr) return root->GetObjMgr();
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  return base != nullptr ? base->GetObjMgr() : nullptr;
}

}  // namespace

// ---- NxUpdateOp ------------------------------------------------------------------

NxUpdateOp::~NxUpdateOp() = default;

int NxUpdateOp::Destroy(u16) {
  delete this;
  return 0;
}

int NxUpdateOp::Verify(NxTransactionResource*, NxTLS*, int, NxErrorDetails*) { return 0; }

int NxUpdateOp::GetNumberOfNewClusters(NxTransactionResource*, NxTLS*, int, NxErrorDetails*, int) {
  return 0;
}

unsigned short NxUpdateOp::HaveToAbort(u16 abortLevel) const {
  return level > static_cast<i32>(abortLevel) ? 1 : 0;
}

// ---- NxStoreDeleteOp ----------------------------------------------------------------

NxStoreDeleteOp::NxStoreDeleteOp(const NxRef& object, int opLevel, NxLocalBucket* classBucket,
                                 NxPersClassBuffer* record, NxObjDesc* desc)
    : desc_(desc), bucket_(classBucket) {
  ref = object;
  level = opLevel;
  if (record != nullptr) buffer_.emplace(*record);
  if (buffer_.has_value() && buffer_->GetBufInfo() != nullptr) buffer_->GetBufInfo()->SetObjDesc(desc);
}

NxStoreDeleteOp::~NxStoreDeleteOp() = default;

int NxStoreDeleteOp::Destroy(u16) {
  buffer_.reset();
  added_.reset();
  dropped_.reset();
  return -1;
}

int NxStoreDeleteOp::Verify(NxTransactionResource* resource, NxTLS*, int verifyLevel,
                            NxErrorDetails* details) {
  if (desc_ == nullptr || verifyLevel > 0) return 0;
  // Only a transaction that loses no updates checks the object's seal and
  // access while the copy is lowered here. For any other the lowering
  // checks nothing and only sets the copy's level, which the write pass's
  // lowering sets anyway before it writes the record (and an abort drops
  // the copy at either level): the pass is not made twice.
  if (resource == nullptr || (resource->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) == 0) {
    return 0;
  }
  int result = 0;
  NxObjDesc* lowered = desc_->DownLevel(resource, 0, NxDLA_VERIFY, result, details);
  if (lowered != nullptr) TakeDesc(lowered);
  return result;
}

unsigned short NxStoreDeleteOp::HaveToAbort(u16 abortLevel) const {
  if (level > static_cast<i32>(abortLevel)) return 1;
  return desc_ != nullptr ? desc_->HaveToAbort(abortLevel) : 0;
}

void NxStoreDeleteOp::TakeFieldsOf(NxStoreDeleteOp& other) {
  desc_ = other.desc_;
  bucket_ = other.bucket_;
  // The record's link moves: this operation's goes first, the other's
  // is shared and then given back.
  buffer_.reset();
  if (other.buffer_.has_value()) {
    buffer_.emplace(*other.buffer_);
    other.buffer_.reset();
  }
  added_ = std::move(other.added_);
  dropped_ = std::move(other.dropped_);
  other.desc_ = nullptr;
}

void NxStoreDeleteOp::TakeRecordOf(NxPersClassBuffer& record) {
  buffer_.emplace(std::move(record));
  if (buffer_->GetBufInfo() != nullptr) buffer_->GetBufInfo()->SetObjDesc(desc_);
}

void NxStoreDeleteOp::SetAddedSubObjects(NxSubObjQueue* queue) { added_.reset(queue); }
void NxStoreDeleteOp::SetDroppedSubObjects(NxSubObjQueue* queue) { dropped_.reset(queue); }

void NxStoreDeleteOp::TakeDesc(NxObjDesc* desc) {
  desc_ = desc;
  if (buffer_.has_value() && buffer_->GetBufInfo() != nullptr) buffer_->GetBufInfo()->SetObjDesc(desc);
}

int NxStoreDeleteOp::Lower(NxTransactionResource* resource, NxTLS* tls, int toLevel,
                           NxDownLevelAction action, NxErrorDetails* details, int& entered,
                           int& warning) {
  entered = -1;
  warning = 0;
  NxObjectDesc* root = desc_->GetRoot();
  if (root == nullptr) return ERR_NX_NO_OBJDESC;
  entered = root->BeginCritical(tls, -1, 0);
  if (entered < 0) return entered;
  // The object already has a copy at the target level: the list merges
  // the operation there with the older one.
  if (toLevel > 0 && desc_->Prev() != nullptr && desc_->Prev()->Level() == toLevel) {
    warning = WRN_NX_DUPLICATE_ENTRY;
  }
  int result = 0;
  NxObjDesc* lowered =
      desc_->DownLevelHeld(resource, static_cast<u16>(toLevel), action, result, details);
  TakeDesc(lowered);
  return result;
}

void NxStoreDeleteOp::LeaveDesc(NxObjectDesc* root, NxTLS* tls, int entered) {
  if (entered == 0 && root != nullptr) (void)root->ExitCritical(tls, 0);  // entered by Lower
}

int NxStoreDeleteOp::CommitRecord(NxTransactionResource* resource, int toLevel) {
  if (!buffer_.has_value() || buffer_->GetBufInfo() == nullptr || resource == nullptr) return 0;
  return resource->CommitBuffer(buffer_->GetBufInfo(), toLevel);
}

void NxStoreDeleteOp::Release(NxTransactionResource* resource, NxTLS* tls) {
  if (desc_ == nullptr) return;
  NxObjMgr* objects = ObjectsOf(desc_, resource);
  // The record no longer names a descriptor that may go now.
  NxObjDesc* desc = desc_;
  TakeDesc(nullptr);
  if (objects != nullptr) {
    (void)objects->UnregisterClient(desc, resource, tls, nullptr, 0, 1, 0);  // nothing else to do
  }
}

int NxStoreDeleteOp::NotifyFinished(NxTransactionResource*) { return 0; }

int NxStoreDeleteOp::WriteRecord(NxTransactionResource*) { return 0; }

int NxStoreDeleteOp::CommitPass(NxTransactionResource* resource, NxTLS* tls, int commitLevel,
                                NxErrorDetails* details, NxDownLevelAction action) {
  // 2.
  if (desc_ == nullptr) return 0;
  NxObjectDesc* root = desc_->GetRoot();
  int entered = -1;
  int warning = 0;
  // 3. and 4.
  int result = Lower(resource, tls, commitLevel, action, details, entered, warning);
  if (result >= 0) {
    // 5.
    result = CommitRecord(resource, commitLevel);
    if (desc_ != nullptr) level = desc_->Level();
  }
  if (result >= 0 && commitLevel == 0) result = WriteRecord(resource);
  LeaveDesc(root, tls, entered);
  if (result < 0) return result;
  return result != 0 ? result : warning;
}

int NxStoreDeleteOp::Finish(NxTransactionResource* resource, NxTLS* tls, NxErrorDetails* details,
                            bool notify) {
  if (desc_ == nullptr) return 0;
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  CSChecker manager("NxMgr::CS", NxCS_NX_MGR, base);
  NxObjectDesc* root = desc_->GetRoot();
  int entered = -1;
  int warning = 0;
  int result = Lower(resource, tls, 0, NxDLA_FINISH, details, entered, warning);
  // The record is on disk: an object whose first record this operation
  // wrote now knows where it is.
  if (GetType() != NxUOP_DELETE) {
    NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
    if (objects != nullptr) objects->SettleBlockId(resource, ref);
  }
  if (result >= 0 && notify) result = NotifyFinished(resource);
  // The record is on disk: the descriptor goes whatever the notification
  // answered. Where the lowering entered the descriptor's section, the
  // registration ends inside it and the section is left once, instead of
  // left here and entered again by the release.
  NxObjMgr* registry = entered == 0 && desc_ != nullptr ? ObjectsOf(desc_, resource) : nullptr;
  if (registry != nullptr) {
    TakeDesc(nullptr);
    (void)root->_UnregisterClient(resource, 0, 1);  // as Release: nothing else to do
    (void)registry->ExitCSAndUnregisterClient(tls, root, nullptr, 0);  // entered by Lower
    return result;
  }
  LeaveDesc(root, tls, entered);
  Release(resource, tls);
  return result;
}

int NxStoreDeleteOp::AbortDesc(NxTransactionResource* resource, NxTLS* tls, int abortLevel,
                               bool restoreSubObjects) {
  if (desc_ == nullptr) return 0;
  NxObjectDesc* root = desc_->GetRoot();
  if (root == nullptr) return 0;
  const int entered = root->BeginCritical(tls, -1, 0);
  if (entered < 0) return entered;
  int result = 0;
  while (desc_ != nullptr && desc_->HaveToAbort(static_cast<u16>(abortLevel)) != 0) {
    NxObjDesc* lowered =
        desc_->DownLevelHeld(resource, static_cast<u16>(abortLevel), NxDLA_ABORT, result, nullptr);
    TakeDesc(lowered);
    if (result < 0) break;
  }
  // Back to the committed state: the sub-objects the store added lose the
  // object's depth locks and watches, the dropped ones get them back.
  if (restoreSubObjects && desc_ != nullptr && desc_->Level() == 0 && bucket_ != nullptr &&
      (added_ != nullptr || dropped_ != nullptr)) {
    std::vector<NxLockListEntry*> locks;
    for (int n = 0; NxLockListEntry* e = root->GetLock(n); ++n) {
      if (e->depth != NxFLAT) locks.push_back(e);
    }
    std::vector<NxWatchListEntry*> watches;
    for (int n = 0; NxWatchListEntry* e = root->GetWatch(n); ++n) {
      if (e->depth != NxFLAT) watches.push_back(e);
    }
    for (NxLockListEntry* l : locks) {
      if (added_ != nullptr) (void)bucket_->AbridgeLocks(resource, desc_, l, *added_);
      if (dropped_ != nullptr) (void)bucket_->ExtendLocks(resource, desc_, l, *dropped_);
    }
    for (NxWatchListEntry* w : watches) {
      if (added_ != nullptr) (void)bucket_->AbridgeWatches(resource, desc_, w, *added_);
      if (dropped_ != nullptr) (void)bucket_->ExtendWatches(resource, desc_, w, *dropped_);
    }
  }
  LeaveDesc(root, tls, entered);
  if (abortLevel == 0) Release(resource, tls);
  return result;
}

// ---- NxStoreOp ---------------------------------------------------------------------

int NxStoreOp::Commit(NxTransactionResource* resource, NxTLS* tls, int commitLevel,
                      NxErrorDetails* details, NxDownLevelAction action) {
  if (action == NxDLA_FINISH) return commitLevel == 0 ? Finish(resource, tls, details, true) : 0;
  // 1. The first pass is kept apart from tree unlocks (section 26), taken
  // after the object manager's section as every path that can deliver a
  // watch note does.
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  NxThreadMgr* threads = base != nullptr ? base->GetThreadMgr() : nullptr;
  const u16 outermost = action != NxDLA_COMMIT_NESTED ? 1 : 0;
  CSCheckerCond manager("NxMgr::CS", NxCS_NX_MGR, threads, outermost);
  CSCheckerCond section("NxStoreOp::Commit", NxCS_UNLOCK_WATCH_TREE, threads, outermost);
  return CommitPass(resource, tls, commitLevel, details, action);
}

int NxStoreOp::WriteRecord(NxTransactionResource* resource) {
  NxLocalAdmin* admin = AdminOf(resource);
  if (admin == nullptr) return ERR_NX_NO_DATABASE;
  NxBucket* bucket = bucket_;
  // The write also fills the record's auto values.
  return admin->StoreBuffer(resource, GetBuffer(), ref, nullptr, nullptr, this, 0, bucket);
}

int NxStoreOp::NotifyFinished(NxTransactionResource* resource) {
  if (bucket_ == nullptr) return 0;
  // The locks the store kept on dropped sub-objects go now.
  NxObjectDesc* root = desc_ != nullptr ? desc_->GetRoot() : nullptr;
  if (dropped_ != nullptr && root != nullptr && root->HasLocks()) {
    for (int n = 0; NxLockListEntry* e = root->GetLock(n); ++n) {
      if (e->depth != NxFLAT) (void)bucket_->AbridgeLocks(resource, desc_, e, *dropped_);
    }
  }
  return bucket_->NotifyClients(resource, ref, NxWATCH_STORE, GetBuffer(), nullptr, desc_,
                                resource != nullptr ? resource->GetOwner() : nullptr,
                                GetType() == NxUOP_NEW ? 1 : 0, NxFLAT, 0);
}

int NxStoreOp::Abort(NxTransactionResource* resource, NxTLS* tls, int abortLevel) {
  return AbortDesc(resource, tls, abortLevel, true);
}

int NxStoreOp::GetNumberOfNewClusters(NxTransactionResource*, NxTLS*, int, NxErrorDetails*,
                                      int clusterSize) {
  NxBufInfo* info = buffer_.has_value() ? buffer_->GetBufInfo() : nullptr;
  if (info == nullptr || clusterSize <= 0) return 0;
  const u32 length = info->GetDataLen() + info->GetPrefixSize();
  const u32 size = static_cast<u32>(clusterSize);
  return static_cast<int>((length + size - 1) / size);
}

// ---- NxDeleteOp ----------------------------------------------------------------------

int NxDeleteOp::Commit(NxTransactionResource* resource, NxTLS* tls, int commitLevel,
                       NxErrorDetails* details, NxDownLevelAction action) {
  if (action == NxDLA_FINISH) return commitLevel == 0 ? Finish(resource, tls, details, true) : 0;
  return CommitPass(resource, tls, commitLevel, details, action);
}

int NxDeleteOp::WriteRecord(NxTransactionResource* resource) {
  NxLocalAdmin* admin = AdminOf(resource);
  if (admin == nullptr) return ERR_NX_NO_DATABASE;
  NxBucket* bucket = bucket_;
  const int rc = admin->DeleteBuffer(resource, ref, NxFLAT, nullptr, nullptr, this, 0, bucket);
  // Another transaction removed the object meanwhile: nothing is lost.
  return rc == ERR_NX_ALREADY_DELETED ? WRN_NX_ALREADY_DELETED : rc;
}

int NxDeleteOp::NotifyFinished(NxTransactionResource* resource) {
  if (bucket_ == nullptr) return 0;
  return bucket_->NotifyClients(resource, ref, NxWATCH_DELETE, nullptr, nullptr, desc_,
                                resource != nullptr ? resource->GetOwner() : nullptr, 0, NxFLAT,
                                0);
}

int NxDeleteOp::Abort(NxTransactionResource* resource, NxTLS* tls, int abortLevel) {
  return AbortDesc(resource, tls, abortLevel, false);
}

// ---- Index members and internal records -------------------------------------------------

NxIndexMemberOp::NxIndexMemberOp(const NxRef& object, int opLevel, const NxString& index,
                                 NxIndexDataStream* newKeyCopy, NxIndexDataStream* oldKeyCopy)
    : indexName(index), newKeys(newKeyCopy), oldKeys(oldKeyCopy) {
  ref = object;
  level = opLevel;
}

NxIndexMemberOp::~NxIndexMemberOp() {
  delete newKeys;
  delete oldKeys;
}

int NxIndexMemberOp::Commit(NxTransactionResource* resource, NxTLS*, int, NxErrorDetails*,
                            NxDownLevelAction action) {
  --level;
  if (level != 0 || action == NxDLA_FINISH) return 0;
  NxLocalAdmin* admin = AdminOf(resource);
  return admin != nullptr ? admin->IndexMember(ref, indexName, newKeys, oldKeys) : ERR_NX_NO_DATABASE;
}

NxUnIndexMemberOp::NxUnIndexMemberOp(const NxRef& object, int opLevel, const NxString& index,
                                     NxIndexDataStream* keyCopy)
    : indexName(index), keys(keyCopy) {
  ref = object;
  level = opLevel;
}

NxUnIndexMemberOp::~NxUnIndexMemberOp() { delete keys; }

int NxUnIndexMemberOp::Commit(NxTransactionResource* resource, NxTLS*, int, NxErrorDetails*,
                              NxDownLevelAction action) {
  --level;
  if (level != 0 || action == NxDLA_FINISH) return 0;
  NxLocalAdmin* admin = AdminOf(resource);
  return admin != nullptr ? admin->UnIndexMember(ref, indexName, keys) : ERR_NX_NO_DATABASE;
}

NxStoreIntRecOp::NxStoreIntRecOp(int opLevel, MemFile* data, u32 recordValue, u16 recordNumber)
    : record(new (std::nothrow) MemFile()), value(recordValue), number(recordNumber) {
  level = opLevel;
  if (record != nullptr && data != nullptr) record->Exchange(data);
}

NxStoreIntRecOp::~NxStoreIntRecOp() = default;

int NxStoreIntRecOp::Commit(NxTransactionResource* resource, NxTLS*, int, NxErrorDetails*,
                            NxDownLevelAction action) {
  --level;
  if (level != 0 || action == NxDLA_FINISH) return 0;
  NxLocalAdmin* admin = AdminOf(resource);
  if (admin == nullptr || record == nullptr) return ERR_NX_NO_DATABASE;
  return admin->LocalStoreInternalRecord(record.get(), number, 0);
}
