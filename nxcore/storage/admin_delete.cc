// The object delete path of the local administration: one object's record
// leaves the data file (or its deletion is queued at a nested transaction
// level) with its index entries and object-reference entry; by the depth
// mode the objects it references are deleted first.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxondemand.h"
#include "inc/nxperprop.h"
#include "inc/nxproperties.h"
#include "inc/nxrights.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/storage/admin_object_paths.h"

namespace {

using nxpaths::DescSection;

bool Has(u16 flags, u16 bits) { return (flags & bits) != 0; }

// Whether the depth mode deletes a sub-object entry with its owner.
bool Selected(NxDepthMode depth, u32 entryFlags) {
  const bool always = (entryFlags & NxDEPENDQUALIFIER) != 0;
  switch (depth) {
    case NxSHALLOW:
      return always;
    case NxNO_ONDEMAND:
      return always || (entryFlags & NxSubObjQueue::kOnDemandFlag) == 0;
    case NxDEEP:
      return true;
    default:
      return false;
  }
}

// The steps of one _rp_DeleteBuffer call and what they share.
class DeleteRun {
 public:
  DeleteRun(NxLocalAdmin* admin, NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
            NxStoreDeleteOp* op, u16 flags)
      : admin_(admin), base_(admin->GetBase()), resource_(resource), ref_(ref), depth_(depth),
        op_(op), flags_(flags), registry_(admin->GetObjMgr()) {}

  int Run(NxBucket*& bucket);
  // Step 16; the call's result.
  int End(int rc);

 private:
  // Stores an NxDeletedProperty for the deleted reference (block id 0).
  int StoreMarker();
  int Prepare(NxBucket*& bucket);
  // Whether a nested level of the resource queues the object's creation.
  bool QueuedNew() const;
  int TakeDescriptor();
  int Refresh(NxBucket*& bucket);
  int DeleteReferenced();
  int DeleteRecord(NxBucket*& bucket);
  int RemoveEntries();

  NxLocalAdmin* admin_;
  NxBase* base_;
  NxTransactionResource* resource_;
  NxRef& ref_;
  NxDepthMode depth_;
  NxStoreDeleteOp* op_;
  u16 flags_;  // non-zero: a deleted-object marker is stored
  NxObjMgr* registry_;

  NxLocalBucket* bucket_ = nullptr;
  NxMetaPersClass* cls_ = nullptr;
  bool attrRight_ = false;
  int level_ = 0;
  bool noShadow_ = false;
  NxObjDesc* desc_ = nullptr;
  NxClientInfo* client_ = nullptr;
  DescSection section_;
  bool created_ = false;
  bool raised_ = false;
  bool counted_ = false;  // the client record's count raised for the walk
  u32 blockId_ = 0;
  bool stale_ = false;  // the descriptor was stale when the delete began
};

int DeleteRun::Run(NxBucket*& bucket) {
  int rc = Prepare(bucket);
  if (rc < 0) return rc;
  rc = TakeDescriptor();
  if (rc < 0) return rc;
  // 6. The commit of a queued delete finds its descriptor marked deleted by
  // the queuing call: that is the deletion it writes.
  if (op_ == nullptr && !Has(desc_->flags, NxOD_ABORTED) && Has(desc_->flags, NxOD_DELETED)) {
    return ERR_NX_ALREADY_DELETED;
  }
  rc = Refresh(bucket);
  if (rc < 0) return rc;
  // 8.
  if (attrRight_) {
    const NxTransaction* t = resource_ != nullptr ? resource_->GetOwner() : nullptr;
    rc = desc_->TestClientAccess(t, NxACC_DELETE, client_);
    if (rc != 0) return rc < 0 ? rc : ERR_NX_NO_PERMISSION;
  }
  if (registry_ != nullptr) desc_->SetStamp(registry_->GetStamp());
  if (blockId_ <= 1) blockId_ = desc_->ref.oid.B;
  if (blockId_ <= 1) {
    rc = admin_->RefreshObjRef(resource_, ref_, nullptr, 0);
    if (rc < 0) return rc;
    blockId_ = ref_.oid.B;
  }
  // 9.
  if (level_ > 0 && op_ == nullptr) {
    int result = 0;
    NxObjDesc* raised = desc_->UpLevel(resource_, static_cast<u16>(level_), NxACC_DELETE, result,
                                       client_);
    if (raised == nullptr) return result < 0 ? result : ERR_NX_MEMORY;
    desc_ = raised;
    raised_ = true;
  }
  // 10. The referenced objects take their own sections; the record keeps
  // the client's record alive meanwhile.
  if (client_ != nullptr) {
    client_->Register(1, 0);
    counted_ = true;
  }
  section_.Leave();
  rc = DeleteReferenced();
  if (rc < 0) return rc;
  rc = DeleteRecord(bucket);
  if (rc < 0) return rc;
  rc = RemoveEntries();
  if (rc < 0) return rc;
  // 12. The marker, once the record and its entries are gone together: it
  // is stored whenever it could be assigned; a queued delete's commit
  // stored it when it was queued.
  if (flags_ != 0 && op_ == nullptr) {
    rc = StoreMarker();
    if (rc < 0) return rc;
  }
  // 14. The object's check-out records go with it.
  if (op_ == nullptr) {
    NxProperties props(desc_->storageValue);
    NxOnDemand object(ref_, base_);
    rc = props.DeleteAllPersistentProperties(object);
    if (rc < 0) return rc;
    desc_->storageValue = props.flags;
  }
  // 15. A watcher's answer does not undo the delete; the queued operation
  // notifies in the commit's last pass.
  if (op_ == nullptr) {
    const NxTransaction* t = resource_ != nullptr ? resource_->GetOwner() : nullptr;
    (void)bucket_->NotifyClients(resource_, ref_, NxWATCH_DELETE, nullptr,
                                 level_ > 0 ? t : nullptr, desc_, nullptr, 0, NxFLAT, 0);
  }
  return 0;
}

int DeleteRun::StoreMarker() {
  NxRef deleted = ref_;
  deleted.oid.B = 0;
  auto* marker = new (std::nothrow) NxDeletedProperty(deleted);
  if (marker == nullptr) return ERR_NX_MEMORY;
  // A marker that cannot be assigned (a database without the marker
  // class) is not stored; one that was assigned must be.
  int rc = marker->_Assign(base_, nullptr);  // the kernel's record: no behaviour check
  if (rc >= 0) {
    rc = marker->Store();
  } else {
    rc = 0;
  }
  (void)marker->Forget();  // stored or not, the marker leaves memory
  return rc < 0 ? rc : 0;
}

bool DeleteRun::QueuedNew() const {
  if (resource_ == nullptr || resource_->GetLevel() <= 0) return false;
  const auto* cache = static_cast<const NxUpdateOpList*>(resource_->GetUpdateCache());
  return cache != nullptr && cache->QueuesNew(ref_.oid);
}

int DeleteRun::Prepare(NxBucket*& bucket) {
  // 1. and 2.
  NxObjDesc* opDesc = op_ != nullptr ? op_->GetObjDesc() : nullptr;
  const u16 mode = base_ != nullptr ? base_->GetRunningMode() : 0;
  blockId_ = ref_.oid.B;
  if (ref_.clid.classNumber == 0 || blockId_ < 2 || Has(mode, NxRM_RESTORE)) {
    const int rc = admin_->RefreshObjRef(resource_, ref_, opDesc, 0);
    if (rc < 0) return rc;
    if (rc == 0 && ref_.clid.classNumber == 0) return ERR_NX_NO_CLASSDESC;
    // The extent no longer holds an object that was never written, unless
    // this transaction made it: its queued creation must go with it.
    if (rc == WRN_NX_UNLINKED_SURROGATE && ref_.oid.B < 2 && opDesc == nullptr &&
        !QueuedNew()) {
      return ERR_NX_ALREADY_DELETED;
    }
    blockId_ = ref_.oid.B;
  }
  // 3.
  int rc = nxpaths::TakeBucket(base_, ref_, bucket, bucket_);
  if (rc < 0) return rc;
  rc = nxpaths::ClassOf(bucket_, ref_, 0, cls_);
  if (rc < 0) return rc;
  // 4. The delete right, also for the administrator.
  NxClientAttrRight* attribute = nullptr;
  NxRights rights;
  rc = bucket_->TestAccess(resource_, NxACC_DELETE, attribute, &rights);
  if (rc == ERR_NX_NO_PERMISSION && attribute != nullptr) {
    attrRight_ = true;
  } else if (rc != 0) {
    return rc;
  }
  return 0;
}

int DeleteRun::TakeDescriptor() {
  // 5.
  if (op_ != nullptr) {
    desc_ = op_->GetObjDesc();
    if (desc_ == nullptr) return ERR_NX_NO_OBJDESC;
    return section_.Enter(resource_, desc_, client_);
  }
  level_ = resource_ != nullptr ? resource_->GetLevel() : 0;
  if (level_ < 0) level_ = 0;
  noShadow_ = level_ > 0 && resource_ != nullptr &&
              (resource_->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) != 0;
  const int rc = section_.Register(registry_, resource_, ref_, NxACC_DELETE, bucket_, desc_,
                                   client_);
  if (rc < 0) return rc;
  created_ = rc == WRN_NX_NEW_OBJDESC;
  if (!created_ && level_ > 0) desc_ = desc_->HighestLevel(resource_);
  return 0;
}

int DeleteRun::Refresh(NxBucket*& bucket) {
  // 7. The sub-object position lives with each walk, so a reset changes
  // nothing here.
  const u16 state = desc_->flags;
  const bool stale = Has(state, NxOD_ABORTED);
  stale_ = stale;
  u16 readFlags = stale ? 0x0001 : 0;
  const bool indexed = NxBucket::GetNumIdxParms(cls_) != 0;
  if (noShadow_) {
    if (indexed && stale && Has(state, NxOD_HAS_KEYS)) readFlags |= 0x0010;
  } else if (indexed && (!Has(state, NxOD_HAS_KEYS) || (stale && Has(state, NxOD_STATE_2000)))) {
    readFlags |= 0x0010;
  }
  if ((stale && Has(state, NxOD_STATE_1000)) ||
      (!Has(state, NxOD_HAS_SUBOBJECTS) && depth_ != NxFLAT)) {
    readFlags |= 0x0020;
  }
  if (!stale && !(desc_->RefreshNeeded() && readFlags != 0)) return 0;
  nxpaths::ScratchBuffer old(resource_, desc_, level_);
  if (!old.Registered()) return ERR_NX_ALREADY_DELETED;
  const int rc = admin_->RefreshObjDesc(resource_, desc_, readFlags, old.Get(), 0, bucket);
  // A stale descriptor's record may have been freed meanwhile: the record
  // step tells a freed cluster (deleted) from a damaged one.
  if (rc == ERR_NX_ALREADY_DELETED && stale) return 0;
  if (rc < 0) return rc;
  if (desc_->ref.oid.B > 1) blockId_ = desc_->ref.oid.B;
  return Has(desc_->flags, NxOD_DELETED) ? ERR_NX_ALREADY_DELETED : 0;
}

int DeleteRun::DeleteReferenced() {
  // 11.
  if (op_ != nullptr || depth_ == NxFLAT) return 0;
  const NxSubObjQueue* held = desc_->subObjects.GetObjReg();
  if (held == nullptr) return 0;
  // A cycle back to this object ends at step 6 with ERR_NX_ALREADY_DELETED.
  const bool wasDeleted = Has(desc_->flags, NxOD_DELETED);
  desc_->flags = static_cast<u16>(desc_->flags | NxOD_DELETED);
  const NxSubObjQueue queue(*held);
  NxSubObjQueuePosition pos;
  int rc = queue.InitR(nullptr, &pos);
  NxMember* member = nullptr;
  NxRef sub;
  u32 entryFlags = 0;
  while (rc >= 0 && queue.GetNextEntry(pos, member, sub, entryFlags) >= 0) {
    desc_->flags = static_cast<u16>(desc_->flags | NxOD_STATE_1000);
    if (sub.IsInvalid() || !Selected(depth_, entryFlags)) continue;
    if (sub.D != 0) {
      rc = ERR_NX_FOREIGN_REFERENCE;
      break;
    }
    NxBucket* slot = nullptr;
    rc = admin_->_rp_DeleteBuffer(resource_, sub, depth_, nullptr, nullptr, nullptr, 0, slot);
    if (rc == ERR_NX_ALREADY_DELETED || rc == ERR_NX_BUCKET_NOT_FOUND) rc = 0;
  }
  if (!wasDeleted) desc_->flags = static_cast<u16>(desc_->flags & ~NxOD_DELETED);
  return rc < 0 ? rc : 0;
}

int DeleteRun::DeleteRecord(NxBucket*& bucket) {
  // 12.
  if (blockId_ <= 1 && op_ != nullptr) return 0;
  if (level_ > 0 && op_ == nullptr) {
    // The deletion waits for the update cache's commit, with the record as
    // it is now.
    auto* cache = static_cast<NxUpdateOpList*>(resource_->GetUpdateCache());
    if (cache == nullptr) return ERR_NX_ILLEGAL_USE;
    if (blockId_ <= 1 && cache->QueuesNew(ref_.oid)) {
      // Never written: the queued deletion takes the queued creation back
      // when the levels merge, and there is no record to keep.
      const int rc = cache->DeleteObject(level_, bucket_, nullptr, ref_, desc_);
      return rc < 0 && base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
    }
    u16 ok = 0;
    u16 found = 0;
    NxPersClassBuffer record(ok, resource_, ref_.oid, found, NxBC_MODE_DELETE, NxDEEP);
    if (ok == 0) return ERR_NX_ALREADY_DELETED;
    int rc = admin_->GetBuffer(resource_, &record, ref_, nullptr, nullptr, 0, 0, desc_, nullptr,
                               0, bucket, 0, nullptr, nullptr, nullptr, nullptr);
    if (rc < 0) return rc;
    rc = cache->DeleteObject(level_, bucket_, &record, ref_, desc_);
    return rc < 0 && base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
  }
  const int rc = nxpaths::DeleteRecord(admin_, resource_, ref_, desc_, blockId_);
  // A stale descriptor of a record freed meanwhile: the object is gone. (The
  // refresh that found it gone has reset the descriptor's stale mark.)
  if (rc == ERR_NX_ALREADY_DELETED && stale_) return 0;
  return rc < 0 ? rc : 0;
}

int DeleteRun::RemoveEntries() {
  // 13. and 14.
  if (!noShadow_) {
    if (NxBucket::GetNumIdxParms(cls_) != 0) {
      const int rc = bucket_->UnIndex(resource_, cls_, desc_);
      if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return rc;
    }
    // An extent that lacked the object already leaves a warning only.
    const int rc = admin_->DeleteObjRef(resource_, cls_, ref_, nullptr);
    if (rc < 0) return rc;
  }
  // The descriptor's state and seal change under its section.
  DescSection section;
  NxClientInfo* client = nullptr;
  const int entered = section.Enter(resource_, desc_, client);
  if (entered < 0) return entered;
  if (level_ == 0 && op_ == nullptr) desc_->GetRoot()->BreakSeal(client);
  // Persistent properties are not stored yet: none to delete.
  desc_->flags = static_cast<u16>(desc_->flags | NxOD_DELETED);
  return 0;
}

int DeleteRun::End(int rc) {
  // 16.
  if (rc < 0 && raised_) {
    int lowered = 0;
    NxObjDesc* below = desc_->DownLevel(resource_, static_cast<u16>(level_ - 1), NxOD_ABORT,
                                        lowered, nullptr);
    if (below != nullptr) desc_ = below;
  }
  section_.Leave();
  // The count of step 10 goes back under the descriptor's section.
  if (counted_ && registry_ != nullptr) {
    (void)registry_->UnregisterClient(desc_, resource_, nullptr, nullptr, 0, 1, 0);  // counted
  }
  const bool ownRoot = desc_ == nullptr || desc_->cast2NxObjectDesc() != nullptr;
  if (desc_ != nullptr && (level_ == 0 || ownRoot) && (created_ || op_ == nullptr)) {
    DescSection::Unregister(registry_, resource_, ref_);
  }
  if (rc >= 0 && level_ == 0) Statistics()->AddDeletedObjects(1);
  return rc;
}

}  // namespace

int NxLocalAdmin::Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec* lock,
                         const NxWatchSpec* watch, unsigned short flags, NxBucket* bucket) {
  NxBucket* slot = bucket;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  return DeleteBuffer(resource, ref, depth, lock, watch, nullptr, flags, slot);
}

int NxLocalAdmin::DeleteBuffer(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                               const NxLockSpec* lock, const NxWatchSpec* watch,
                               NxStoreDeleteOp* op, u16 flags, NxBucket*& bucket) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->DeleteBuffer(resource, ref, depth, lock, watch, op, flags, bucket);
}

int NxLocalAdmin::_rp_DeleteBuffer(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                                   const NxLockSpec* lock, const NxWatchSpec* watch,
                                   NxStoreDeleteOp* op, u16 flags, NxBucket*& bucket) {
  if (switch_ == nullptr || objMgr_ == nullptr) return ERR_NX_NOT_OPENED;
  if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
  DeleteRun run(this, resource, ref, depth, op, flags);
  int rc = run.End(run.Run(bucket));
  // The locks and watches the caller named go after the delete.
  if (rc >= 0 && (lock != nullptr || watch != nullptr)) {
    const int released = UnlockWatch(ref, lock, watch, nullptr);
    if (released < 0) rc = released;
  }
  return rc;
}
