// The registry's walks: taking a depth lock or watch off a tree of
// objects, and removing a transaction from every descriptor it uses.
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxondemand.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxobjmgr.h"
#include "inc/nxthreadmgr.h"

namespace {

// Pause between attempts on busy descriptors, both in the limited passes and in the final
// unlimited wait of DeleteClientFromRefs.
constexpr int kRetrySleepMs = 2;
constexpr int kWaitStepMs = 10;
constexpr const char* kTreeName = "NxObjMgr::UnLockWatchTree";
constexpr const char* kDeleteName = "NxObjDescList::DeleteClient";

// Whether a lock or watch of the depth goes on along an entry with the
// sub-object queue's flags.
bool GoesOn(NxDepthMode depth, u32 entryFlags) {
  // This test has to come first: an entry with NxDEPENDQUALIFIER is followed whatever the depth,
  // so even NxSHALLOW, refused on the next line, reaches it.
  if ((entryFlags & NxDEPENDQUALIFIER) != 0) return true;
  if (depth == NxSHALLOW) return false;
  // NxNO_ONDEMAND stops only at entries carrying the on-demand flag; for the rest it goes on just
  // as NxDEEP does.
  if (depth == NxNO_ONDEMAND && (entryFlags & NxSubObjQueue::kOnDemandFlag) != 0) return false;
  return depth != NxFLAT;
}

// The object's sub-object references read from the database when the
// descriptor does not hold them.
int RefreshForWalk(NxBase* base, NxTransactionResource* resource, NxObjDesc* desc) {
  if (!desc->RefreshNeeded()) return 0;
  NxLocalAdmin* admin = base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr;
  // Without a local admin there is no way to read the references, so the walk gets an error
  // instead of treating the object as one without sub-objects.
  if (admin == nullptr) return ERR_NX_NOT_IMPL;
  NxBucket* bucket = nullptr;
  return admin->RefreshObjDesc(resource, desc, 0x0020, nullptr, 0, bucket);
}

}  // namespace

// Takes the lock and the watch off this object first, then calls itself for each sub-object that
// the depth still covers. The same lock and watch descriptors are handed down the whole recursion,
// and this object becomes the parent of the calls below it. Of several failures the lock's is
// reported first, then the watch's, then that of the refresh.
int NxObjMgr::_nts_UnLockWatchTree(NxTransactionResource* resource, NxTLS* tls, const NxRef& ref,
                                   NxLockDesc* lock, NxWatchDesc* watch, NxObjDesc* parent,
                                   u16 force, NxCheckOutSpec* checkOut) {
  NxObjectDesc* root = nullptr;
  bool created = false;
  int entered = 0;
  const int found = FindAndEnter(kTreeName, tls, ref, false, nullptr, root, created, entered);
  if (found == ERR_NX_NO_OBJDESC) {
    // When both a lock and a watch are asked for, the missing descriptor is reported as a missing
    // lock.
    if (lock != nullptr) return ERR_NX_NOT_LOCKED;
    return watch != nullptr ? ERR_NX_NOT_WATCHED : 0;
  }
  if (found < 0) return found;
  const NxTransaction* t = resource != nullptr ? resource->GetOwner() : nullptr;
  NxObjDesc* view = root;
  // For a transaction above level 0 that owns the maximum lock, the sub-object references are
  // taken from its highest copy, which may differ from level 0. The lock and watch are still
  // removed through the root.
  if (resource != nullptr && resource->GetLevel() > 0 && root->maxLock.owner.IsOwnedBy(t)) {
    view = root->HighestLevel(resource);
  }
  NxObjectDesc* parentRoot = parent != nullptr ? parent->GetRoot() : nullptr;
  int lockResult = 0;
  int watchResult = 0;
  bool lockGoesOn = false;
  bool watchGoesOn = false;
  if (lock != nullptr) {
    // Set only while still null, so the object where the walk began stays the origin for all calls
    // below it, which get this same descriptor.
    if (lock->origin == nullptr) lock->origin = root;
    const int rc = root->_Unlock(resource, lock, parentRoot, force);
    // Only 0 lets the lock walk go on. A positive result ends it here without being an error,
    // because the end of the method returns negative values only.
    if (rc == 0) {
      lockGoesOn = lock->depth != NxFLAT;
      // A released check-out lock takes the object's check-out records
      // with it.
      if (lock->persistent != 0 && checkOut != nullptr) {
        NxRef object = root->ref;
        const int deleted = checkOut->Delete(object, base_, view);
        // Any nonzero result stops the lock walk, but only a negative one is kept as an error. The
        // recursion passes a null checkOut, so this step runs for the starting object alone.
        if (deleted != 0) {
          lockGoesOn = false;
          if (deleted < 0) lockResult = deleted;
        }
      }
    } else {
      lockResult = rc;
    }
  }
  if (watch != nullptr) {
    const int rc = root->_UnsetWatch(resource, watch, parentRoot, force);
    if (rc == 0) {
      watchGoesOn = watch->depth != NxFLAT;
    } else {
      watchResult = rc;
    }
  }
  int refreshResult = 0;
  // NxOD_VISITED ends cycles. With A referring to B and B back to A, the second arrival at A still
  // tries the release there but does not walk A's references again.
  if ((lockGoesOn || watchGoesOn) && (root->flags & NxOD_VISITED) == 0) {
    refreshResult = RefreshForWalk(base_, resource, view);
    const NxSubObjQueue* queue = view->subObjects.GetObjReg();
    if (refreshResult >= 0 && queue != nullptr) {
      // From here to the line that clears the flag there must be no early return; a flag left set
      // would make later walks skip this object's sub-objects.
      root->flags = static_cast<u16>(root->flags | NxOD_VISITED);
      NxSubObjQueuePosition pos;
      NxMember* member = nullptr;
      NxRef sub;
      u32 entryFlags = 0;
      while (queue->GetNextEntry(pos, member, sub, entryFlags) == 0) {
        if (!sub.IsValid()) continue;
        // Lock and watch are decided separately for each entry. With a NxSHALLOW lock, a NxDEEP
        // watch and an entry without flags, subLock is null and subWatch is set, so the walk
        // continues for the watch only.
        NxLockDesc* subLock = lockGoesOn && GoesOn(lock->depth, entryFlags) ? lock : nullptr;
        NxWatchDesc* subWatch = watchGoesOn && GoesOn(watch->depth, entryFlags) ? watch : nullptr;
        if (subLock == nullptr && subWatch == nullptr) continue;
        // What a sub-object lacks is not this object's error.
        (void)_nts_UnLockWatchTree(resource, tls, sub, subLock, subWatch, root, force, nullptr);
      }
      root->flags = static_cast<u16>(root->flags & ~NxOD_VISITED);
    }
  }
  // The descriptor is left only after the sub-objects are done, and only if this call got 0 on
  // entering it.
  if (entered == 0) (void)ExitCSAndUnregisterClient(tls, root, nullptr, 0);
  if (lockResult < 0) return lockResult;
  if (watchResult < 0) return watchResult;
  return refreshResult < 0 ? refreshResult : 0;
}

int NxObjMgr::DeleteClientFrom(NxTransactionResource* resource, const NxTransaction* t,
                               const NxRef& ref, bool wait, u16 flags) {
  // The manager's section covers both the lookup and the attempt to enter the descriptor, so the
  // descriptor found cannot be dropped from the list in between.
  BeginCriticalSection(kDeleteName);
  NxObjDesc* found = descList_.Find(ref);
  if (found == nullptr) {
    EndCriticalSection(kDeleteName);
    return 0;  // gone with its last user
  }
  NxObjectDesc* root = found->GetRoot();
  int entered;
  if (wait) {
    // Section 9 is released before the thread blocks (or after a short
    // busy wait in mode 1), so the owner can leave meanwhile.
    entered = root->BeginCritical(nullptr, kWaitStepMs,
                                  static_cast<u16>(flags | NxOD_CS_HOLDS_9 | NxOD_CS_RELEASE_9));
  } else {
    entered = root->TryCritical(nullptr, static_cast<u16>(flags | NxOD_CS_HOLDS_9));
    EndCriticalSection(kDeleteName);
  }
  // Nothing was entered, so there is nothing to leave. ERR_NX_CS_TIMEOUT goes out this way and
  // tells the caller to try again.
  if (entered < 0) return entered;
  NxTransactionResource* user = resource;
  if (user == nullptr) {
    // Without a resource, the one registered for the transaction at this descriptor is used; if
    // there is none, the removal counts as done.
    NxClientInfo* client = root->FindClientInfo(t);
    user = client != nullptr ? client->resource.GetTransactionResource() : nullptr;
  }
  int rc = user != nullptr ? root->_DeleteClient(user) : 0;
  if (rc == ERR_NX_NO_CLIENT) rc = 0;  // nothing of the transaction there
  if (entered == 0) (void)ExitCSAndUnregisterClient(nullptr, root, nullptr, flags);
  return rc;
}

// Works in three stages: one attempt on every reference, a limited number of passes over those
// that were busy, then a wait for each one left. An error on one reference does not keep the
// others from being handled.
int NxObjMgr::DeleteClientFromRefs(NxTransactionResource* resource, const NxTransaction* t,
                                   const std::vector<NxRef>& refs) {
  if (resource != nullptr) t = resource->GetOwner();
  CSChecker notifying("NxMgr::CS", NxCS_NX_MGR, base_);
  const u16 flags = IsExclusiveWriter() ? NxOD_CS_EXCLUSIVE : 0;
  int result = 0;
  auto keep = [&result](int rc) {
    // Keeps the first error only; later ones do not replace it.
    if (rc < 0 && result == 0) result = rc;
  };
  std::vector<NxRef> busy;
  for (const NxRef& ref : refs) {
    const int rc = DeleteClientFrom(resource, t, ref, false, flags);
    if (rc == ERR_NX_CS_TIMEOUT) {
      busy.push_back(ref);
    } else {
      keep(rc);
    }
  }
  // With deleteRetries_ at 3, the busy references get up to three more passes, each after a 2 ms
  // sleep. At 0 the code goes straight to the waiting stage.
  for (u32 retry = 0; retry < deleteRetries_ && !busy.empty(); ++retry) {
    // A service stop gives up the references still busy, and ERR_NX_BREAK takes the place of any
    // error kept so far.
    if (NIXO_Service_hasStopped() != 0) return ERR_NX_BREAK;
    Sleep(kRetrySleepMs);
    std::vector<NxRef> still;
    for (const NxRef& ref : busy) {
      const int rc = DeleteClientFrom(resource, t, ref, false, flags);
      if (rc == ERR_NX_CS_TIMEOUT) {
        still.push_back(ref);
      } else {
        keep(rc);
      }
    }
    busy.swap(still);
  }
  // A transaction that ends must leave nothing behind that blocks others:
  // the descriptors still busy are waited for, one after the other.
  for (const NxRef& ref : busy) {
    for (;;) {
      const int rc = DeleteClientFrom(resource, t, ref, true, flags);
      // Only a timeout repeats the loop; success or any other error finishes this reference.
      if (rc != ERR_NX_CS_TIMEOUT) {
        keep(rc);
        break;
      }
      if (NIXO_Service_hasStopped() != 0) return ERR_NX_BREAK;
      Sleep(kRetrySleepMs);
    }
  }
  return result;
}
