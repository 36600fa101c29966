// The object manager's store and delete paths. One stored object graph,
// or one delete, is one storage transaction: at level 0 (and in client
// work) the database's internal transaction brackets the write, with the
// index services collecting their changes; inside a transaction level a
// nested level of the base's transaction does, so that a failed write
// leaves nothing behind.
#include <atomic>
#include <new>
#include <typeinfo>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxbuffer.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrecordheader.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxroot.h"
#include "inc/nxseal.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/nxversioninfo.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/nx_mgr_section.h"
#include "nxcore/storage/store_light_level.h"
#include "nxcore/inc/nx_lock_watch_args.h"

namespace {

// The record of an object in the course of its store.
constexpr u16 kEntryInProgress = 0x1;
// An entry's class version when its object was not built from a record.
constexpr u16 kNoStoredVersion = 0xFFFF;
// The check-point count while a graph is stored: never reached.
constexpr u16 kCheckPointHeld = 65535;
// The type id of a seal member.
constexpr u8 kSealTypeId = 39;

bool IsBatchLike(const NxTransactionResource* resource) {
  return resource->IsShadow() == 0 || resource->IsInBatchMode() != 0;
}

bool IsClient(const NxBase* base) { return base != nullptr && base->GetCommMode() == NxCM_CLIENT; }

using nxspec::Given;

bool SameClassId(const NxClassId& a, const NxClassId& b) { return (a != b) == 0; }

// "enableClientBufferCheck" (global, off), read on the first store of the
// process and kept.
bool ClientBufferCheck() {
  static const bool on = [] {
    unsigned short value = 0;
    NxConfig* config = DefaultConfig();
    return config != nullptr && config->Get("enableClientBufferCheck", value, nullptr) == 0 &&
           value != 0;
  }();
  return on;
}

// Writes the resource's transaction seal into the seal member of the
// object at start; objects of a class without seal member have none.
int WriteSeal(NxMetaPersClass* desc, void* start, NxTransactionResource* resource) {
  NxMemberParam* param = desc->GetSealParam();
  if (param == nullptr || start == nullptr) return 0;
  NxMember* any = param->GetMember();
  NxTypeMember* member = any != nullptr ? any->cast2NxTypeMember() : nullptr;
  if (member == nullptr || member->GetTypeId() != kSealTypeId) return 0;
  NxSeal seal;
  const int rc = resource->GetTransactionSeal(seal);
  if (rc < 0) return rc;
  *reinterpret_cast<NxSeal*>(static_cast<char*>(start) + param->GetMemOffset()) = seal;
  return 0;
}

// The transaction of `behaviour` whose begin of a nested level on the
// plain handle would only raise `resource`'s level, or null: the kernel's
// commits are the exclusive ones, the resource is the transaction's for
// the base, and the transaction lets no batch levels nest (those take
// settings at each begin, which the base's begin applies). A class derived
// from the handle may take its levels otherwise: its calls are made.
NxTransaction* PlainLevelOwnerOf(NxTransactionResource* resource, NxBase* base,
                                 NxTransactionBehavior behaviour) {
  if (pNIXO == nullptr || pNIXO->transactionBehavior != behaviour) return nullptr;
  if (typeid(*base) != typeid(NxBase)) return nullptr;
  const NxThreadMgr* threads = base->GetThreadMgr();
  if (threads != nullptr && threads->HasLessExclusiveCommit()) return nullptr;
  NxTransaction* owner = resource->GetOwner();
  if (resource->GetLevel() <= 0 || owner == nullptr || owner->GetResource(base) != resource) {
    return nullptr;
  }
  return owner->AllowBatchNesting() == 0 ? owner : nullptr;
}

// The transaction whose level a write may open on its resource directly,
// or null for the base's transaction calls. A base's transaction (by base)
// has this one resource, and the thread holds the base's lock exclusively
// since the object's store began: the base's begin and commit would take
// that lock again, look the transaction and its resource up again and
// open a log-sync scope that a nested level never uses, around the same
// resource calls.
NxTransaction* OwnLevelOwnerOf(NxTransactionResource* resource, NxBase* base) {
  return PlainLevelOwnerOf(resource, base, NxTransactionByBase);
}

// Whether the base's begin of a nested level, with transactions by
// thread, would begin it on this resource alone and do nothing else: the
// resource is the only one of the thread's current transaction.
bool ThreadLevelIsResourceLevel(NxTransactionResource* resource, NxBase* base) {
  const NxTransaction* owner = PlainLevelOwnerOf(resource, base, NxTransactionByThread);
  return owner != nullptr && owner == base->CurrentTransaction() &&
         owner->GetResources().GetNumTransactions() == 1;
}

// The shadow resource a store of `object` may run in a light level of, or
// null. Only where its nested level would be opened on the resource
// alone (the base's begin may apply settings), and where that begin
// would do nothing but raise the level: no batch level to open, no
// objects to refresh on an abort, no check-point counters. A resource of
// a class derived from the shadow form keeps its levels.
NxShadowTransaction* LightLevelCandidate(NxTransactionResource* resource, NxBase* base,
                                         const NxObject* object, NxDepthMode depth) {
  if (depth != NxFLAT || object->GetObjId().B > 1) return nullptr;
  if (typeid(*resource) != typeid(NxShadowTransaction)) return nullptr;
  if (resource->AllowsNestedTransactions() == 0 || resource->GetCheckPoint() != 0 ||
      resource->GetRefreshOnAbort() != 0 || resource->IsBatchEnabled() != 0) {
    return nullptr;
  }
  if (OwnLevelOwnerOf(resource, base) == nullptr && !ThreadLevelIsResourceLevel(resource, base)) {
    return nullptr;
  }
  return static_cast<NxShadowTransaction*>(resource);
}

// A nested level that NxMgr::Store opened for a graph before taking its
// sections, current on the thread while the graph is written: the
// top-level write of the graph leaves the level, the release of its locks
// and its count to Store, which does them after the sections.
struct OuterLevel {
  NxTransactionResource* resource = nullptr;
  bool forDelete = false;  // opened by Delete, not by Store
  bool joined = false;     // the caller's running level (NxJoinedLevel)
  bool written = false;  // the top-level write ran
  int result = 0;        // its result, before the level closes
  NxRef ref;             // the object as written
  // A light level (store_light_level.h): no level is open, and only the
  // store of the object `id` takes its own changes back.
  bool light = false;
  bool needsLevel = false;  // a step asked for the nested level
  NxObjId id;
};
// In static thread storage: each store reads it several times, without a
// call to find it.
thread_local OuterLevel* outerLevel __attribute__((tls_model("initial-exec"))) = nullptr;

// Makes a level (or none) the thread's outer level for a scope.
class OuterLevelScope {
 public:
  explicit OuterLevelScope(OuterLevel* level) : previous_(outerLevel) { outerLevel = level; }
  ~OuterLevelScope() { outerLevel = previous_; }
  OuterLevelScope(const OuterLevelScope&) = delete;
  OuterLevelScope& operator=(const OuterLevelScope&) = delete;

 private:
  OuterLevel* const previous_;
};

// The storage bracket around one write (store, copy) or delete.
//
// At level 0 and in client work the resource's internal transaction runs
// around the write, the index services collecting for a top-level call;
// otherwise a top-level write of a resource that is not batch-like runs
// in a nested level of the base's transaction. A store or copy of a
// graph holds the automatic check point off and counts the graph as one
// object afterwards.
class StorageBracket {
 public:
  StorageBracket(NxTransactionResource* resource, NxBase* base, NxAdmin* admin, bool topLevel,
                 bool holdCheckPoint)
      : resource_(resource), base_(base), admin_(admin), topLevel_(topLevel) {
    const bool batchLike = IsBatchLike(resource_);
    batchLike_ = batchLike;
    deferred_ = topLevel_ && outerLevel != nullptr && outerLevel->resource == resource_ &&
                NestsAround(resource_, base_, topLevel_);
    const u32 model = resource_->GetModelFlags();
    if (!deferred_ && holdCheckPoint && (model & NX_TXN_PROPS_NO_IMPLICIT_NESTING) == 0 &&
        topLevel_ && resource_->GetLevel() != 0 && !batchLike && resource_->GetCheckPoint() != 0) {
      savedCheckPoint_ = resource_->GetCheckPoint();
      held_ = true;
      resource_->SetCheckPointCount(kCheckPointHeld);
    }
  }
  ~StorageBracket() { RestoreCheckPoint(); }
  StorageBracket(const StorageBracket&) = delete;
  StorageBracket& operator=(const StorageBracket&) = delete;

  // True when a top-level write of the resource runs in a nested level of
  // the base's transaction.
  static bool NestsAround(NxTransactionResource* resource, NxBase* base, bool topLevel) {
    return topLevel && base != nullptr && resource->GetLevel() != 0 && !IsClient(base) &&
           !IsBatchLike(resource) &&
           (resource->GetModelFlags() & NX_TXN_PROPS_NO_IMPLICIT_NESTING) == 0;
  }
  // True when the level is Store's, opened before its sections.
  bool Deferred() const { return deferred_; }
  // The caller holds the base's writer side across Open and Close: a
  // level opened on the resource directly does not take it again.
  void WriterHeld() { writerHeld_ = true; }

  // 0, or the error of beginning; nothing is open after an error.
  int Open() {
    const bool client = IsClient(base_);
    if (resource_->GetLevel() == 0 || client) {
      storage_ = resource_->InternalTransaction();
      if (storage_ != nullptr) {
        const int begun = storage_->Begin(resource_, 0, 1);
        if (begun < 0) {
          storage_ = nullptr;
          return begun;
        }
      }
      if (topLevel_ && !batchLike_ && !client && admin_ != nullptr) {
        collecting_ = admin_->BeginSessionCollect() >= 0;
      }
      return 0;
    }
    const bool implicitNesting = (resource_->GetModelFlags() & NX_TXN_PROPS_NO_IMPLICIT_NESTING) == 0;
    if (!deferred_ && implicitNesting && topLevel_ && !batchLike_ && base_ != nullptr) {
      owner_ = OwnLevelOwner();
      const int begun = owner_ != nullptr ? BeginOwnLevel() : base_->_BeginTransaction();
      if (begun < 0) return begun;
      nested_ = true;
    }
    return 0;
  }

  // Closes with the work's result: an error undoes the work and is the
  // result; a warning is committed and kept unless the commit fails.
  int Close(int result) {
    if (nested_) return CloseNested(result);
    if (result < 0) {
      if (storage_ != nullptr) (void)storage_->Abort(resource_, 0, 1);  // the work's error wins
      if (collecting_) (void)admin_->CancelSessionCollect();
      return result;
    }
    if (storage_ != nullptr) {
      const int committed = storage_->Commit(resource_, 0, 1);
      if (committed < 0) {
        if (collecting_) (void)admin_->CancelSessionCollect();
        return base_ != nullptr ? base_->MapOperationalErrorCodes(committed) : committed;
      }
    }
    if (collecting_) {
      const int ended = admin_->EndSessionCollect();
      if (ended < 0 || result == 0) result = ended;
    }
    return result;
  }

  // After the release: the check point comes back and the graph counts
  // as one object towards it.
  void Finish() {
    if (!held_) return;
    RestoreCheckPoint();
    (void)resource_->IncrementObjectCount();  // a check point's outcome is not the write's
  }

 private:
  NxTransaction* OwnLevelOwner() const { return OwnLevelOwnerOf(resource_, base_); }
  // The steps of the base's begin of a nested level, on the resource.
  int BeginOwnLevel() {
    if (resource_->AllowsNestedTransactions() == 0) return ERR_NX_NESTED_TRANS_NOT_ALLOWED;
    const int begun = writerHeld_ ? resource_->BeginInWriterLock() : resource_->Begin();
    if (begun >= 0) owner_->SetLevel(resource_->GetLevel());
    return begun;
  }
  // The steps of the base's commit or abort of the level, on the resource.
  int EndOwnLevel(bool commit) {
    int ended;
    if (writerHeld_) {
      ended = commit ? resource_->CommitInWriterLock() : resource_->AbortInWriterLock();
    } else {
      ended = commit ? resource_->Commit() : resource_->Abort();
    }
    owner_->SetLevel(resource_->GetLevel());
    return ended;
  }

  int CloseNested(int result) {
    if (result >= 0) {
      const int committed = owner_ != nullptr ? EndOwnLevel(true) : base_->_CommitTransaction();
      return committed < 0 ? committed : result;
    }
    // The abort this bracket starts refreshes no objects.
    NxTransaction* txn = resource_->GetOwner();
    const bool marked = txn != nullptr && (txn->GetFlags() & NX_TX_PROP_IS_IMPL_NEST) != 0;
    if (txn != nullptr) txn->SetFlags(NX_TX_PROP_IS_IMPL_NEST);
    if (owner_ != nullptr) {
      (void)EndOwnLevel(false);  // the work's error wins
    } else {
      (void)base_->_AbortTransaction();  // the work's error wins
    }
    if (txn != nullptr && !marked) txn->ClearFlags(NX_TX_PROP_IS_IMPL_NEST);
    return result;
  }
  void RestoreCheckPoint() {
    if (held_ && resource_->GetCheckPoint() == kCheckPointHeld) {
      resource_->SetCheckPointCount(savedCheckPoint_);
    }
  }

  NxTransactionResource* resource_;
  NxBase* base_;
  NxAdmin* admin_;
  bool topLevel_;
  bool batchLike_ = false;
  bool deferred_ = false;
  bool held_ = false;
  u16 savedCheckPoint_ = 0;
  TransactionManager* storage_ = nullptr;  // the base's: open while set
  bool collecting_ = false;
  bool nested_ = false;
  NxTransaction* owner_ = nullptr;  // the level is opened on the resource directly
  bool writerHeld_ = false;
};

// The open bucket of an object's class and the class's description there:
// 0, or the refusal of a store, copy or delete.
int BucketAndClass(NxMgr* mgr, const NxRef& ref, NxBucket*& bucket, NxMetaPersClass*& desc) {
  bucket = nullptr;
  desc = nullptr;
  if (mgr->GetBucket(ref.clid, bucket, 1) < 0 || bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  if (bucket->GetClassDesc(ref.clid, desc, 0) < 0 || desc == nullptr) {
    return ERR_NX_BUCKET_NO_CLASSDESC;
  }
  return 0;
}

}  // namespace

namespace nx_store {

NxShadowTransaction* LightLevelOf(const NxTransactionResource* resource, const NxObjId& id) {
  const OuterLevel* level = outerLevel;
  if (level == nullptr || !level->light || level->resource != resource) return nullptr;
  // Another object stored meanwhile (by a watcher) stores as inside any
  // store's level: plainly.
  if (level->id.L != id.L || level->id.H != id.H) return nullptr;
  return static_cast<NxShadowTransaction*>(level->resource);
}

int AskForNestedLevel() {
  if (outerLevel != nullptr) outerLevel->needsLevel = true;
  return ERR_NX_ILLEGAL_USE;
}

bool AskedForNestedLevel() { return outerLevel != nullptr && outerLevel->needsLevel; }

}  // namespace nx_store

NxAdmin* NxMgr::AdminOf(NxBase* base) const {
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  return admin != nullptr ? admin : admin_;
}

int NxMgr::ReleaseAfterWrite(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                             int watchRegistered, NxAdmin* admin) {
  const NxWatchSpec* passed = watch;
  if (watchRegistered != 0 && Given(watch)) {
    NxTransactionResource* current =
        base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
    if (UnregisterWatch(watch, current) != 0) passed = nullptr;
  }
  return admin != nullptr ? admin->UnlockWatch(ref, lock, passed, nullptr) : ERR_NX_NO_DATABASE;
}

struct NxJoinedLevel::Level {
  OuterLevel outer;
  OuterLevel* previous = nullptr;
};

NxJoinedLevel::NxJoinedLevel(NxTransactionResource* resource) : level_(new (std::nothrow) Level) {
  if (level_ == nullptr) return;  // the writes nest as without it
  level_->outer.resource = resource;
  level_->outer.joined = true;
  level_->previous = outerLevel;
  outerLevel = &level_->outer;
}

NxJoinedLevel::~NxJoinedLevel() {
  if (level_ == nullptr) return;
  outerLevel = level_->previous;
  delete level_;
}

int NxMgr::Store(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
                 const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = object->GetBase();
  if (base == nullptr || base->GetDictionary() == nullptr) return ERR_NX_NO_DICTIONARY;
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  const bool outermost = outerLevel == nullptr || outerLevel->resource != resource;
  if (!outermost || !StorageBracket::NestsAround(resource, base, true)) {
    return StoreInSections(resource, object, depth, lock, watch, watchRegistered);
  }
  NxAdmin* admin = AdminOf(base);
  // Once the record is written: the locks and watches asked for, the
  // level's finish, the store's answer.
  const auto finish = [&](StorageBracket& level, OuterLevel& outer, int rc) {
    if (rc == 0 && (Given(lock) || Given(watch))) {
      rc = ReleaseAfterWrite(outer.ref, lock, watch, watchRegistered, admin);
    }
    level.Finish();
    if (rc == 1) return 0;
    if (rc < 0) object->UnsetVisited();
    return rc;
  };
  if (LightLevelCandidate(resource, base, object, depth) != nullptr) {
    // A new object's first store takes its own changes back
    // (store_light_level.h); a store found not to be one runs again in
    // its nested level below.
    StorageBracket level(resource, base, admin, true, true);  // holds the check point only
    OuterLevel outer;
    outer.resource = resource;
    outer.light = true;
    outer.id = object->GetObjId();
    int rc;
    {
      OuterLevelScope current(&outer);
      rc = StoreInSections(resource, object, depth, lock, watch, watchRegistered);
    }
    if (!outer.needsLevel) {
      if (!outer.written) return rc;
      return finish(level, outer, outer.result);
    }
  }
  // Inside a transaction level the graph runs in a nested level of its
  // own, begun before the manager's sections and closed after them:
  // beginning and closing a level take the transaction's section and the
  // database's lock, which come before those sections. The object's
  // store (the only caller that nests) holds the database's writer side
  // here: a store in a nested level is never a client's, nor on a base
  // whose commits are less exclusive, where it would hold less.
  StorageBracket level(resource, base, admin, true, true);
  level.WriterHeld();
  int rc = level.Open();
  if (rc < 0) return rc;
  OuterLevel outer;
  outer.resource = resource;
  {
    OuterLevelScope current(&outer);
    rc = StoreInSections(resource, object, depth, lock, watch, watchRegistered);
  }
  if (!outer.written) return level.Close(rc);
  return finish(level, outer, level.Close(outer.result));
}

int NxMgr::StoreInSections(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
                           const NxLockSpec* lock, const NxWatchSpec* watch,
                           int watchRegistered) {
  NxMgrSection section(this);
  NxMgrObjectSection resourceSection(resource);

  // A graph stores each object once: the visited mark and the ids of this
  // top-level call end cycles and repeated references.
  if (object->IsVisited() != 0) return 0;
  object->SetVisited();
  NxUniqueRefs* current = resource->CurrentSurrs();
  if (current == nullptr) {
    object->UnsetVisited();
    return ERR_NX_MEMORY;
  }
  const int added = current->Add(object->GetObjId());
  if (added != 0) {
    object->UnsetVisited();
    return added == ERR_NX_RANGE ? 0 : added;
  }
  const bool topLevel = current->GetNum() == 1;
  NxObjectSpace* space = resource->GetObjectSpace();
  NxMgrObjectSection spaceSection(space, topLevel);

  int rc = ERR_NX_NOT_ASSIGNED;
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  if (space != nullptr) (void)space->nts_GetInfo(object->GetObjId(), entry, pos, 0);
  if (entry != nullptr) {
    NxRef own;
    (void)object->GetRef(own);
    NxMetaTypeHandle* handle = &entry->desc;
    if (!SameClassId(entry->desc.GetDescId(), own.clid)) {
      handle = object->GetMetaTypeHandle();
      if (handle == &_NxNoMetaTypeHandle) handle = nullptr;
    }
    NxMetaPersClass* desc = nullptr;
    rc = ERR_NX_NO_CLASSDESC;
    if (handle != nullptr && !handle->IsInvalid()) {
      int status = 0;
      NxMetaType* type = handle->GetLoaded();
      if (type == nullptr) type = handle->GetClassPtr(status, 3);
      desc = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
      rc = status < 0 || desc != nullptr ? status : ERR_NX_NO_CLASSDESC;
      if (handle != &entry->desc) entry->desc = *handle;
    }
    if (rc >= 0 && desc->GetState() != NxREADYFORWORK) {
      rc = ERR_NX_CLASSDESC_NOT_READY;
    } else if (rc == 0) {
      entry->state = static_cast<u16>(entry->state | kEntryInProgress);
      rc = StoreObject(resource, object, entry, depth, lock, watch, watchRegistered);
      entry->state = static_cast<u16>(entry->state & ~kEntryInProgress);
    }
  }

  if (topLevel) {
    spaceSection.Leave();
    current->Clear();
  }
  if (rc == 1) return 0;  // stays marked for the rest of the graph
  object->UnsetVisited();
  return rc;
}

int NxMgr::StoreObject(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple* entry,
                       NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                       int watchRegistered) {
  if (object == nullptr || entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = object->GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxRef ref;
  (void)object->GetRef(ref);
  NxBucket* bucket = nullptr;
  NxMetaPersClass* desc = nullptr;
  if (const int found = BucketAndClass(this, ref, bucket, desc); found != 0) return found;
  NxClassDict* dictionary = base->GetDictionary();
  if (ref.clid.version != desc->GetDescId().version) {
    NxMetaType* exact = nullptr;
    const int found = dictionary != nullptr ? dictionary->GetWithVersion(&exact, ref.clid)
                                            : ERR_NX_NO_DICTIONARY;
    if (found < 0) return found;
    desc = exact != nullptr ? exact->cast2NxMetaPersClass() : nullptr;
    if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  }
  if (resource == nullptr) resource = object->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;

  NxAdmin* admin = AdminOf(base);
  NxUniqueRefs* current = resource->CurrentSurrs();
  const bool topLevel = current == nullptr || current->GetNum() <= 1;
  StorageBracket bracket(resource, base, admin, topLevel, true);
  int rc = bracket.Open();
  if (rc == 0) rc = WriteRecord(resource, object, entry, desc, bucket, ref, depth, admin);
  rc = bracket.Close(rc);
  if (bracket.Deferred() && !outerLevel->forDelete && !outerLevel->joined) {
    outerLevel->written = true;
    outerLevel->result = rc;
    outerLevel->ref = ref;
    return rc;
  }
  if (rc == 0 && (Given(lock) || Given(watch))) {
    rc = ReleaseAfterWrite(ref, lock, watch, watchRegistered, admin);
  }
  bracket.Finish();
  // Outside a transaction level each store has a seal of its own.
  if (!IsBatchLike(resource) && resource->GetLevel() == 0) resource->ClearTransactionSeal();
  return rc;
}

int NxMgr::CopyObject(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple* entry,
                      NxDepthMode depth, NxFootPrintList& list, unsigned short flags,
                      unsigned short* lockMode, NxCheckOutSpec* spec) {
  if (object == nullptr || entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = object->GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxRef ref;
  (void)object->GetRef(ref);
  NxBucket* bucket = nullptr;
  NxMetaPersClass* desc = nullptr;
  if (const int found = BucketAndClass(this, ref, bucket, desc); found != 0) return found;
  if (desc->GetState() != NxREADYFORWORK) return ERR_NX_CLASSDESC_NOT_READY;
  if (resource == nullptr) resource = object->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;

  NxAdmin* admin = AdminOf(base);
  NxUniqueRefs* current = resource->CurrentSurrs();
  const bool topLevel = current == nullptr || current->GetNum() <= 1;
  StorageBracket bracket(resource, base, admin, topLevel, true);
  const CopyArgs copy{&list, flags, lockMode, spec};
  int rc = bracket.Open();
  if (rc == 0) rc = WriteRecord(resource, object, entry, desc, bucket, ref, depth, admin, &copy);
  rc = bracket.Close(rc);
  if (bracket.Deferred() && !outerLevel->joined) {
    outerLevel->written = true;
    outerLevel->result = rc;
    outerLevel->ref = ref;
    return rc;
  }
  bracket.Finish();
  if (!IsBatchLike(resource) && resource->GetLevel() == 0) resource->ClearTransactionSeal();
  return rc;
}

int NxMgr::WriteRecord(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple* entry,
                       NxMetaPersClass* desc, NxBucket* bucket, NxRef& ref, NxDepthMode depth,
                       NxAdmin* admin, const CopyArgs* copy) {
  void* start = desc->Cast2Base(object);
  int rc = 0;
  // A record of the object in the transaction (a store or delete of it
  // before) is shared with its queued operation: a light level's store
  // would write into it. Its record is registered only when the
  // transaction holds none of the object, before anything is changed.
  const bool light = copy == nullptr && nx_store::LightLevelOf(resource, ref.oid) != nullptr;
  u16 found = 0;
  NxPersClassBuffer buffer(resource, ref.oid, desc->GetNumVarParams(), desc->GetFixedParamSize(),
                           found, depth, light ? NxBC_MODE_WRITE_FRESH : NxBC_MODE_WRITE);
  if (light && buffer.GetBufInfo() == nullptr) return nx_store::AskForNestedLevel();
  if (copy == nullptr) {
    rc = WriteSeal(desc, start, resource);
    if (rc < 0) return rc;
    // A bucket may store its objects itself.
    rc = bucket->StoreObject(object, entry, depth, resource);
    if (rc != ERR_NX_NOT_IMPL) return rc;
  }

  // A copy writes the stored forms of its members with the objects they
  // reach copied along (or found in the footprint list).
  rc = copy == nullptr ? desc->StoreBuffer(start, &buffer, NX_FORMAT_MEMORY)
                       : desc->CopyBuffer(start, &buffer, NX_FORMAT_MEMORY, *copy->list,
                                          copy->flags, copy->lockMode, copy->spec);
  if (rc < 0) return rc;
  ref.clid.version = desc->GetDescId().version;
  NxRecordHeader header(ref);
  header += NxProperties(entry->props);
  rc = buffer.WriteHeader(header);
  if (rc < 0) return rc;

  // An object read from an older record goes back in the layout it was
  // read in, unless the conversion decision keeps the current one.
  if (entry->version != kNoStoredVersion && entry->version != desc->GetDescId().version) {
    NxClassDict* dictionary = object->GetBase()->GetDictionary();
    NxMetaType* stored = nullptr;
    int converted = dictionary != nullptr
                        ? dictionary->GetWithVersion(
                              &stored, NxClassId(desc->GetDescId().classNumber, entry->version))
                        : ERR_NX_NO_DICTIONARY;
    if (converted >= 0) {
      NxMetaPersClass* target = stored != nullptr ? stored->cast2NxMetaPersClass() : nullptr;
      converted = target != nullptr
                      ? ConvertBuffer(resource, nullptr, ref, target, &buffer,
                                      NxCONVERT_ON_WRITE_BACK, 0)
                      : ERR_NX_NO_CLASSDESC;
    }
    entry->version = desc->GetDescId().version;
    // A copy is written in the current layout when its stored one cannot
    // be had.
    if (converted < 0 && copy == nullptr) return converted;
  }

  if (copy == nullptr && ClientBufferCheck()) {
    rc = buffer.CheckVarTab(desc);
    if (rc < 0) return rc;
  }
  if (admin == nullptr) return ERR_NX_NO_DATABASE;
  // The buffer ends with the store: a queued operation takes its record.
  buffer.OfferLink();
  rc = admin->Store(&buffer, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, bucket);
  // A first store gives the object its locator.
  if (rc >= 0 && object->oid.B == 0) {
    object->oid = ref.oid;
    entry->oid = ref.oid;
  }
  return rc;
}

void NxMgr::SettleBlockId(NxTransactionResource* resource, const NxRef& ref) {
  if (resource == nullptr || ref.oid.B <= 1 || ref.D != 0) return;
  NxObjectSpace* space = resource->GetObjectSpace();
  if (space == nullptr) return;
  NxMgrObjectSection spaceSection(space);
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  (void)space->nts_GetInfo(ref.oid, entry, pos, 0);
  if (entry == nullptr || entry->oid.B > 1) return;
  entry->oid.B = ref.oid.B;
  if (entry->object != nullptr && entry->object->oid == ref.oid) entry->object->oid.B = ref.oid.B;
}

int NxMgr::Delete(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
                  const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRef ref;
  (void)object->GetRef(ref);
  return Delete(resource, ref, depth, object->GetBase(), lock, watch, watchRegistered);
}

int NxMgr::Delete(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth, NxBase* base,
                  const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxBase* target = base != nullptr ? base : base_;
  const bool outermost = outerLevel == nullptr || outerLevel->resource != resource;
  if (!outermost && outerLevel->joined) {
    return DeleteInSections(resource, ref, depth, base, lock, watch, watchRegistered);
  }
  if (!outermost && outerLevel->forDelete) {
    // A delete reached from inside another delete's work brackets itself
    // there: the outer level belongs to the outer delete.
    OuterLevelScope none(nullptr);
    return DeleteInSections(resource, ref, depth, base, lock, watch, watchRegistered);
  }
  if (!outermost || !StorageBracket::NestsAround(resource, target, true)) {
    return DeleteInSections(resource, ref, depth, base, lock, watch, watchRegistered);
  }
  // Inside a transaction level the delete runs in a nested level of its
  // own, begun before the manager's sections and closed after them, as a
  // stored graph's is.
  NxAdmin* admin = AdminOf(target);
  StorageBracket level(resource, target, admin, true, false);
  int rc = level.Open();
  if (rc < 0) return rc;
  OuterLevel outer;
  outer.resource = resource;
  outer.forDelete = true;
  {
    OuterLevelScope current(&outer);
    rc = DeleteInSections(resource, ref, depth, base, lock, watch, watchRegistered);
  }
  if (!outer.written) return level.Close(rc);
  const int deleted = level.Close(outer.result);
  if (deleted < 0) return deleted;
  rc = deleted;
  if (Given(lock) || Given(watch)) {
    const int released = ReleaseAfterWrite(outer.ref, lock, watch, watchRegistered, admin);
    if (released < 0) return released;
    rc = deleted > 0 ? deleted : released;
  }
  ForgetBlockId(resource, outer.ref.oid);
  return rc;
}

int NxMgr::DeleteInSections(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                            NxBase* base, const NxLockSpec* lock, const NxWatchSpec* watch,
                            int watchRegistered) {
  NxMgrSection section(this);
  NxMgrObjectSection resourceSection(resource);
  NxObjectSpace* space = resource->GetObjectSpace();
  NxMgrObjectSection spaceSection(space);
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  if (space != nullptr) (void)space->nts_GetInfo(ref.oid, entry, pos, 0);
  if (entry == nullptr) {
    spaceSection.Leave();
  } else if (ref.clid.classNumber == 0) {
    ref.clid = entry->desc.GetDescId();
  }
  const int rc = DeleteObject(resource, ref, base, depth, lock, watch, watchRegistered);
  // The object in memory no longer names a stored one; after a failed
  // delete it still does. A delete in its own nested level is settled
  // once the level is committed.
  const bool deferred = outerLevel != nullptr && outerLevel->forDelete && outerLevel->written &&
                        outerLevel->resource == resource;
  if (entry != nullptr && rc >= 0 && !deferred) {
    entry->oid.B = 0;
    entry->oid.L = 0;
  }
  return rc;
}

void NxMgr::ForgetBlockId(NxTransactionResource* resource, const NxObjId& oid) {
  NxObjectSpace* space = resource->GetObjectSpace();
  if (space == nullptr) return;
  NxMgrObjectSection spaceSection(space);
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  (void)space->nts_GetInfo(oid, entry, pos, 0);
  if (entry == nullptr) return;
  entry->oid.B = 0;
  entry->oid.L = 0;
}

int NxMgr::DeleteObject(NxTransactionResource* resource, NxRef& ref, NxBase* base,
                        NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                        int watchRegistered) {
  if (base == nullptr) base = base_;
  if (base == nullptr) return ERR_NX_NO_DATABASE;
  NxBucket* bucket = nullptr;
  NxMetaPersClass* desc = nullptr;
  if (const int found = BucketAndClass(this, ref, bucket, desc); found != 0) return found;
  if (desc->GetState() != NxREADYFORWORK) return ERR_NX_CLASSDESC_NOT_READY;
  if (resource == nullptr) resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;

  NxAdmin* admin = AdminOf(base);
  StorageBracket bracket(resource, base, admin, true, false);
  int rc = bracket.Open();
  int deleted = 0;
  if (rc == 0) {
    // A bucket may delete its objects itself.
    deleted = bucket->DeleteObject(ref, depth, resource);
    if (deleted == ERR_NX_NOT_IMPL) {
      NxWorkspace* workspace = base->IsWorkspace() != 0 ? base->cast2NxWorkspace() : nullptr;
      const u16 inParent =
          workspace != nullptr && (workspace->GetWorkspaceState() & 0xC) == 0 ? 1 : 0;
      deleted = admin != nullptr ? admin->Delete(ref, depth, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC,
                                                 inParent, bucket)
                                 : ERR_NX_NO_DATABASE;
    }
    rc = deleted;
  }
  rc = bracket.Close(rc);
  // In Delete's own nested level the release and the object in memory
  // wait for the level's commit.
  if (bracket.Deferred() && outerLevel->forDelete && rc >= 0) {
    outerLevel->written = true;
    outerLevel->result = rc;
    outerLevel->ref = ref;
    return rc;
  }
  if (rc < 0) return rc;
  if (!Given(lock) && !Given(watch)) return deleted > 0 ? deleted : rc;
  const int released = ReleaseAfterWrite(ref, lock, watch, watchRegistered, admin);
  if (released < 0) return released;
  return deleted > 0 ? deleted : released;
}
