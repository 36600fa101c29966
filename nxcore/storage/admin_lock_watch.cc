// The object lock and watch path of the local administration: one lock
// and one watch on an object and, with a depth, on the objects it
// references, registered for the transaction that owns them; the refresh
// of an out-of-date descriptor from its record; and the object state a
// descriptor answers.
//
// A depth lock or watch that fails at the top leaves nothing of the tree
// granted, and the base's current transaction is the caller's again on
// every path.
#include <optional>

#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxobjstate.h"
#include "inc/nxrights.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxthread.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxsyslog.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/storage/admin_read.h"

namespace {

// Makes the lock's (or watch's) owner the base's current transaction for
// the call and puts the caller's back when it ends.
class OwnerScope {
 public:
  OwnerScope(NxBase* base, NxTransactionResource* caller, const NxTransactionOwner& owner)
      : base_(base), resource_(caller) {
    NxTransaction* own = caller != nullptr ? caller->GetOwner() : nullptr;
    NxTransaction* wanted = owner.GetTransaction();
    if (owner.IsNull() || owner.IsOwnedBy(own) || wanted == nullptr || base == nullptr) return;
    NxTransactionResource* theirs = wanted->GetResource(base);
    if (theirs == nullptr) return;
    previous_ = base->SetCurrentTransaction(wanted);
    switched_ = true;
    resource_ = theirs;
  }
  ~OwnerScope() {
    if (switched_) (void)base_->SetCurrentTransaction(previous_);  // answers the owner again
  }
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;
  NxTransactionResource* Resource() const { return resource_; }

 private:
  NxBase* base_;
  NxTransactionResource* resource_;
  NxTransaction* previous_ = nullptr;
  bool switched_ = false;
};

}  // namespace

int NxLocalAdmin::Lock_Watch(NxTransactionResource* resource, NxRef& ref, NxLockDesc* lock,
                             NxWatchDesc* watch, NxPersClassBuffer* buffer, u16 filled,
                             NxObjDesc* parent, NxCheckOutSpec* checkOut, NxBucket*& bucket) {
  // 1.
  if (ref.IsInvalid()) return ERR_NX_NO_REFERENCE;
  if (watch != nullptr && watch->mode == NxWATCH_INSERT) return ERR_NX_ILLEGAL_WATCHMODE;
  if (resource == nullptr || base_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // 2.
  NxLockDesc lockCopy;
  NxWatchDesc watchCopy;
  NxLockDesc* lk = nullptr;
  NxWatchDesc* wt = nullptr;
  if (lock != nullptr && lock->mode != NxLK_NONE) {
    lockCopy = *lock;
    lk = &lockCopy;
  }
  if (watch != nullptr && watch->mode != NxWATCH_NONE) {
    watchCopy = *watch;
    wt = &watchCopy;
  }
  if (lk == nullptr && wt == nullptr) return 0;
  NxObjectDesc* parentRoot = parent != nullptr ? parent->GetRoot() : nullptr;
  // 3.
  if (ref.D != 0) return ERR_NX_FOREIGN_REFERENCE;
  int rc = FindBucket(ref, bucket);
  auto* local = rc >= 0 ? dynamic_cast<NxLocalBucket*>(bucket) : nullptr;
  if (rc >= 0 && local == nullptr) rc = ERR_NX_BUCKET_NOT_FOUND;
  NxMetaPersClass* cls = nullptr;
  if (rc >= 0) rc = local->GetRefClassDesc(ref, cls, 0);
  if (rc < 0) return rc;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  // 4.
  OwnerScope owner(base_, resource, lk != nullptr ? lk->owner : wt->owner);
  resource = owner.Resource();
  if (wt != nullptr && wt->originid.IsInvalidOriginId()) wt->originid = ref;
  if (wt != nullptr && wt->target.IsNull()) wt->target = ref;
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  NxObjMgr* registry = objMgr_.get();
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  // 5. + 6.
  // The descriptor the shared record names is taken inside its section,
  // through the registry: another transaction may free it meanwhile. An
  // implicit lock may deliver a watch note: "NxMgr::CS" comes first.
  std::optional<CSCheckerCond> notifying;
  notifying.emplace("NxMgr::CS", NxCS_NX_MGR, base_ != nullptr ? base_->GetThreadMgr() : nullptr,
                    resource->GetImplicitLock() != nullptr ? 1 : 0);
  NxObjDesc* desc = nullptr;
  int recordEntered = -1;
  const bool fromRecord = buffer != nullptr && buffer->GetBufInfo() != nullptr &&
                          registry->EnterRecordDesc(tls, ref, buffer->GetBufInfo(), desc,
                                                    recordEntered) >= 0;
  bool created = false;
  NxClientInfo* client = nullptr;
  if (!fromRecord) {
    rc = registry->RegisterClient(resource, tls, nullptr, ref, desc, nullptr, nullptr, NxACC_READ,
                                  0, 1, 0, 1, local, &client);
    created = rc == WRN_NX_NEW_OBJDESC;
  } else {
    NxLockDesc* noLock = nullptr;
    NxWatchDesc* noWatch = nullptr;
    rc = registry->RegisterClient(desc, resource, tls, nullptr, noLock, noWatch, NxACC_READ, 0, 1,
                                  1, nullptr, &client);
    // A refused registration leaves a descriptor nobody uses behind.
    if (recordEntered == 0) (void)registry->ExitCSAndUnregisterClient(tls, desc, nullptr, 0);
  }
  notifying.reset();
  if (rc == ERR_NX_ACCESS_DENIED) return ERR_NX_OBJECT_LOCKED;
  if (rc < 0) return rc;
  NxObjectDesc* root = desc->GetRoot();
  const NxTransaction* watcher = wt != nullptr ? wt->owner.GetTransaction() : resource->GetOwner();
  if (resource->GetLevel() > 0 &&
      (root->MaxLockOwner().IsNull() || root->MaxLockOwner().IsOwnedBy(watcher))) {
    desc = desc->HighestLevel(resource);
  }
  // 7.
  int result = 0;
  NxClientAttrRight* attribute = nullptr;
  NxRights rights;
  if ((base_->GetRunningMode() & NxRM_ADM) == 0 &&
      (client == nullptr || (client->rights.value & NxRIGHTS_DETERMINED) == 0)) {
    result = local->TestAccess(resource, NxACC_READ, attribute, &rights);
    if (result == ERR_NX_NO_PERMISSION && attribute != nullptr) result = 0;
    if (result > 0) result = 0;
  }
  // 8.
  const bool withDepth = (lk != nullptr && lk->depth != NxFLAT) || (wt != nullptr && wt->depth != NxFLAT);
  if (result >= 0) {
    u16 readFlags = 0;
    if (withDepth && (desc->flags & NxOD_HAS_SUBOBJECTS) == 0) readFlags |= 0x0020;
    if ((desc->flags & NxOD_ABORTED) != 0) {
      readFlags |= (desc->flags & NxOD_STATE_1000) != 0 ? 0x0021 : 0x0001;
    }
    if (readFlags != 0) {
      NxBucket* slot = bucket;
      if (created) {
        NxRef read = ref;
        result = GetBuffer(resource, buffer, read, nullptr, nullptr, 0, filled, desc, nullptr,
                           0x0020, slot, 0, nullptr, nullptr, nullptr, nullptr);
        if (result >= 0) ref = read;
      } else {
        result = RefreshObjDesc(resource, desc, readFlags, buffer, filled, slot);
      }
    }
  }
  // 9.
  if (result >= 0) result = nx_read::StoreObjectRights(resource, ref, client, rights, attribute);
  if (result >= 0 && attribute != nullptr && client != nullptr) {
    result = desc->TestClientAccess(resource->GetOwner(), NxACC_READ, client);
  }
  // 10.
  NxLockDesc* grantedLock = lk;
  NxWatchDesc* grantedWatch = wt;
  if (result >= 0 && lk != nullptr) {
    if (lk->origin == nullptr && parentRoot != nullptr) {
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                                  "NxLocalAdmin::Lock_Watch: internal error: a propagated lock "
                                  "without origin (pParent == 0)");
      result = ERR_NX_INTERNAL_ERROR;
    }
    if (lk->persistent != 0) lk->owner = NxTransactionOwner();
  }
  if (result >= 0) {
    result = registry->RegisterClient(desc, resource, tls, nullptr, grantedLock, grantedWatch,
                                      NxACC_READ, 0, 0, 1, parentRoot, nullptr);
    if (result > 0) result = 0;
  }
  // 11. A granted persistent lock with a check-out: the records are
  // stored, then the object's record is written again carrying the
  // property bits, with the transient registrations released meanwhile.
  // The registration may answer a lock it held already without a granted
  // one: the request decides.
  if (result >= 0 && checkOut != nullptr && lk != nullptr && lk->persistent != 0) {
    const int recorded = checkOut->Store(ref, base_, lk, desc);
    NxLockDesc releaseLock = lockCopy;
    NxWatchDesc releaseWatch = watchCopy;
    (void)registry->UnLockWatchTree(resource, tls, ref, lk != nullptr ? &releaseLock : nullptr,
                                    wt != nullptr ? &releaseWatch : nullptr, parent, 0, nullptr);
    if (recorded == 0) {
      NxBucket* slot = bucket;
      result = UpdateBuffer(resource, nullptr, ref, -1, desc, slot);
      if (result >= 0) {
        NxLockDesc* againLock = lk;
        NxWatchDesc* againWatch = wt;
        result = registry->RegisterClient(desc, resource, tls, nullptr, againLock, againWatch,
                                          NxACC_READ, 0, 0, 1, parentRoot, nullptr);
        if (result > 0) result = 0;
      }
      NxObjectSpace* space = resource->GetObjectSpace();
      if (result >= 0 && space != nullptr) space->SetProps(ref.oid, desc->storageValue);
    } else if (recorded == WRN_NX_PROPS_ALREADY_STORED) {
      result = ERR_NX_OBJECT_ALREADY_CHECKED_OUT;
    } else if (recorded < 0) {
      result = recorded;
    }
  }
  // 13. Each referenced object takes its own section.
  if (result >= 0 && withDepth) {
    NxLockDesc* subLock = grantedLock != nullptr && grantedLock->depth != NxFLAT ? lk : nullptr;
    NxWatchDesc* subWatch = grantedWatch != nullptr && grantedWatch->depth != NxFLAT ? wt : nullptr;
    result = LockWatchSubObjects(resource, desc, subLock, subWatch, checkOut);
    if (result < 0 && parent == nullptr) {
      (void)registry->UnLockWatchTree(resource, tls, ref, lk, wt, nullptr, 0, nullptr);
    }
  }
  if (result < 0 && created) {
    // A descriptor made for a refused request goes with it.
    NxRef gone = ref;
    (void)registry->UnregisterClient(resource, tls, nullptr, gone, 0, 1);
  }
  // 14.
  return result;
}

int NxLocalAdmin::LockWatchSubObjects(NxTransactionResource* resource, NxObjDesc* desc,
                                      NxLockDesc* lock, NxWatchDesc* watch,
                                      NxCheckOutSpec* checkOut) {
  if (lock == nullptr && watch == nullptr) return 0;
  // A copy: the referenced objects' reads may refresh this descriptor.
  const NxSubObjQueue* queue = desc->subObjects.GetObjReg();
  if (queue == nullptr) return 0;
  NxSubObjQueue entries(*queue);
  NxSubObjQueuePosition pos;
  NxMember* member = nullptr;
  NxRef sub;
  u32 entryFlags = 0;
  while (entries.GetNextEntry(pos, member, sub, entryFlags) == 0) {
    if (sub.IsInvalid() && sub.D == 0) continue;
    NxLockDesc* subLock = lock != nullptr && nx_read::GoesOn(lock->depth, entryFlags) ? lock : nullptr;
    NxWatchDesc* subWatch =
        watch != nullptr && nx_read::GoesOn(watch->depth, entryFlags) ? watch : nullptr;
    if (subLock == nullptr && subWatch == nullptr) continue;
    if (sub.D != 0) return ERR_NX_FOREIGN_REFERENCE;
    NxBucket* slot = nullptr;
    NxRef target = sub;
    int rc = Lock_Watch(resource, target, subLock, subWatch, nullptr, 0, desc, checkOut, slot);
    // A record of another class than the reference says may be the
    // footprint of an object that moved.
    if (rc == ERR_NX_DIFFERENT_CLID) {
      rc = FollowFootPrint(resource, sub, target);
      if (rc >= 0) {
        slot = nullptr;
        rc = Lock_Watch(resource, target, subLock, subWatch, nullptr, 0, desc, checkOut, slot);
      }
    }
    if (rc == ERR_NX_ALREADY_DELETED) rc = 0;
    if (rc < 0) return rc;
  }
  return 0;
}

int NxLocalAdmin::FollowFootPrint(NxTransactionResource* resource, const NxRef& sub,
                                  NxRef& target) {
  NxMgr* objects = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (objects == nullptr) return ERR_NX_NOT_OPENED;
  // The object manager reads the footprint, answers where the object went
  // and lets the footprint go.
  target = sub;
  NxObject* loaded = nullptr;
  const int rc = objects->Get(&loaded, target, base_, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr,
                              resource, 0);
  if (loaded != nullptr) (void)loaded->Forget();
  if (rc != ERR_NX_OBJECT_MOVED) return rc < 0 ? rc : ERR_NX_DIFFERENT_CLID;
  return target.D != 0 ? ERR_NX_FOREIGN_REFERENCE : 0;
}

int NxLocalAdmin::RefreshObjDesc(NxTransactionResource* resource, NxObjDesc* desc, u16 flags,
                                 NxPersClassBuffer* buffer, u16 filled, NxBucket*& bucket) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!desc->RefreshNeeded() && (desc->flags & NxOD_ABORTED) == 0) return 0;
  NxRef wanted = desc->ref;
  wanted.D = 0;
  const int rc = GetBuffer(resource, buffer, wanted, nullptr, nullptr, 0, filled, desc, nullptr,
                           flags, bucket, 0, nullptr, nullptr, nullptr, nullptr);
  if (wanted.oid == desc->ref.oid) {
    // The object number is the descriptor's identity, read by other threads
    // under the manager's section alone: only the block changes here.
    desc->ref.oid.B = wanted.oid.B;
    desc->ref.clid.classNumber = wanted.clid.classNumber;
    return rc;
  }
  // The read answered another object than the descriptor's: refused, the
  // process goes on.
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                              "NxLocalAdmin::RefreshObjDesc: internal error: "
                              "ReqRef.GetSurr() == pInfo->GetReference().GetSurr() "
                              "(%u-%u read for %u-%u)",
                              wanted.oid.H, wanted.oid.L, desc->ref.oid.H, desc->ref.oid.L);
  return ERR_NX_INTERNAL_ERROR;
}

int NxLocalAdmin::FillObjectInfo(NxObjectState* state, NxObjDesc* desc, const NxClientId* client) {
  if (state == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  const bool stale = (desc->flags & NxOD_ABORTED) != 0;
  const bool queueValid = (desc->flags & NxOD_HAS_SUBOBJECTS) != 0;
  u16 flags = 0x0020;
  if (stale) {
    if (state->GetType() == NxOBJSTAT_OBJECTINFO && (desc->flags & NxOD_STATE_1000) != 0) {
      flags = 0x0021;
    } else {
      flags = static_cast<u16>(0x0001 | (queueValid ? 0 : 0x0020));
    }
  }
  int result = 0;
  if (stale || !queueValid) {
    NxBucket* bucket = nullptr;
    const int rc = RefreshObjDesc(resource, desc, flags, nullptr, 0, bucket);
    if (rc == ERR_NX_ALREADY_DELETED) {
      result = WRN_NX_ALREADY_DELETED;
    } else if (rc < 0) {
      return rc;
    }
  }
  const int filled = state->FillWithDataFrom(desc, client);
  return filled < 0 ? filled : result;
}
