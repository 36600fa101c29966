// Object sets: locking and watching all members at once (in one request to
// the object manager, or member by member where the request cannot take
// the whole list), and the check-out walks over the members.
#include <optional>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/object_set_util.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

using nxobjset::ObjectAt;

namespace {

// The kinds of element list the object manager is handed.
constexpr unsigned int kObjectList = 1;
constexpr unsigned int kReferenceList = 2;

const NxLockSpec* OrNil(const NxLockSpec* lock) { return lock != nullptr ? lock : NxNIL_LOCKSPEC; }
const NxWatchSpec* OrNil(const NxWatchSpec* watch) {
  return watch != nullptr ? watch : NxNIL_WATCHSPEC;
}

// Whether the request cannot take the list in one call and the members
// must be handled one by one.
bool NeedsElementWise(int rc) { return rc == ERR_NX_OBJECT_MOVED || rc == ERR_NX_FOREIGN_REFERENCE; }

// The watch as the set applies it to its members: the set's callback id as
// origin and, when it names nobody to call, the set's Notify.
void PrepareSetWatch(NxObjectSet* set, const NxWatchSpec& watch, NxWatchSpec& copy) {
  copy = watch;
  (void)set->GetID(copy.originid);
  if (copy.target.pCallback == nullptr) {
    copy.target.Set(set, static_cast<NxFuncCallback>(&NxCallbackBase::Notify));
  }
}

}  // namespace

int NxObjectSet::Watch(const NxWatchSpec* watch) { return Lock(NxNIL_LOCKSPEC, watch); }
int NxObjectSet::UnsetWatch(const NxWatchSpec* watch) { return Unlock(NxNIL_LOCKSPEC, watch); }

int NxObjectSet::Lock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  if (Rep == nullptr || (l == nullptr && w == nullptr)) return 0;
  u32 newLockMask = lockMask;
  if (l != nullptr) {
    const int rc = l->Encode(newLockMask);
    if (rc < 0) return rc;
  }
  NxWatchSpec copy;
  u32 newWatchMask = watchMask;
  if (w != nullptr) {
    PrepareSetWatch(this, *w, copy);
    const int rc = copy.Encode(newWatchMask);
    if (rc < 0) return rc;
  }
  const NxWatchSpec* setWatch = w != nullptr ? &copy : nullptr;
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  nxobjset::SetLocks locks(base, this, "NxObjectSet::Lock");
  const unsigned int kind = Rep->GetAccMethod() == NxDIRECT ? kReferenceList : kObjectList;
  int rc = manager->LockWatch(Rep->GetList(), kind, l, setWatch, GetTransactionResource(), 1);
  if (NeedsElementWise(rc)) rc = LockElements(l, setWatch);
  if (rc >= 0) {
    lockMask = newLockMask;
    watchMask = newWatchMask;
  }
  return rc;
}

int NxObjectSet::LockElements(const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxMgr* manager = GetBase()->GetNxMgr();
  NxTransactionResource* resource = GetTransactionResource();
  if (watch != nullptr) {
    const int rc = manager->RegisterWatch(watch, resource);
    if (rc < 0) return rc;
  }
  int rc = 0;
  u32 done = 0;
  if (Rep->GetAccMethod() == NxDIRECT) {
    for (;; ++done) {
      NxOnDemand temporary;
      rc = odGet(temporary, static_cast<int>(done), NxSTART, OrNil(lock), OrNil(watch));
      if (rc < 0) break;
      // Explicitly none: the default rule would release a default lock
      // or watch again right after it was taken.
      (void)Unget(temporary, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    }
  } else {
    for (rc = Rep->Seek(0, NxSTART); rc == 0; rc = Rep->Seek(1, NxCURRENT), ++done) {
      NxObject* object = ObjectAt(Rep, Rep->GetCurrentPos());
      if (object == nullptr) continue;
      const int locked = object->_LockWatch(OrNil(lock), OrNil(watch));
      if (locked < 0) {
        rc = locked;
        break;
      }
    }
  }
  if (rc == ERR_NX_RANGE) return 0;  // every member has it
  RollBackElements(done, lock, watch);
  if (watch != nullptr) (void)manager->UnregisterWatch(watch, resource);
  return rc;
}

void NxObjectSet::RollBackElements(u32 count, const NxLockSpec* lock, const NxWatchSpec* watch) {
  // Released from the last one locked back to the first; nothing is
  // reported: the error that caused the roll-back is.
  for (u32 k = count; k-- > 0;) {
    if (Rep->GetAccMethod() == NxDIRECT) {
      NxOnDemand temporary;
      if (odGet(temporary, static_cast<int>(k), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) {
        continue;
      }
      (void)temporary.Unlock(OrNil(lock), OrNil(watch));
      (void)Unget(temporary, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    } else {
      (void)Rep->Seek(static_cast<int>(k), NxSTART);
      NxObject* object = ObjectAt(Rep, k);
      if (object != nullptr) (void)object->_UnlockWatch(OrNil(lock), OrNil(watch));
    }
  }
}

int NxObjectSet::Unlock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  if (Rep == nullptr || (l == nullptr && w == nullptr)) return 0;
  u32 lockBits = 0;
  if (l != nullptr) {
    const int rc = l->Encode(lockBits);
    if (rc < 0) return rc;
    if ((lockMask & lockBits) != lockBits) return ERR_NX_NOT_LOCKED;
  }
  NxWatchSpec copy;
  u32 watchBits = 0;
  if (w != nullptr) {
    PrepareSetWatch(this, *w, copy);
    const int rc = copy.Encode(watchBits);
    if (rc < 0) return rc;
    if ((watchMask & watchBits) != watchBits) return ERR_NX_NOT_WATCHED;
  }
  const NxWatchSpec* setWatch = w != nullptr ? &copy : nullptr;
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  nxobjset::SetLocks locks(base, this, "NxObjectSet::Unlock");
  const unsigned int kind = Rep->GetAccMethod() == NxDIRECT ? kReferenceList : kObjectList;
  int rc = manager->UnLockWatch(Rep->GetList(), kind, l, setWatch, GetTransactionResource(), 1);
  if (NeedsElementWise(rc)) rc = UnlockElements(l, setWatch);
  if (rc >= 0) {
    lockMask &= ~lockBits;
    watchMask &= ~watchBits;
  }
  return rc;
}

int NxObjectSet::UnlockElements(const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (watch != nullptr) (void)GetBase()->GetNxMgr()->UnregisterWatch(watch, GetTransactionResource());
  // Every member is released; the first error is reported and nothing is
  // locked again.
  int result = 0;
  const u32 n = Rep->GetNum();
  for (u32 k = 0; k < n; ++k) {
    int rc = 0;
    if (Rep->GetAccMethod() == NxDIRECT) {
      NxOnDemand temporary;
      rc = odGet(temporary, static_cast<int>(k), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      if (rc >= 0 && temporary.GetRef().IsValid()) rc = temporary.Unlock(OrNil(lock), OrNil(watch));
      (void)Unget(temporary, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    } else {
      (void)Rep->Seek(static_cast<int>(k), NxSTART);
      NxObject* object = ObjectAt(Rep, k);
      if (object != nullptr) rc = object->_UnlockWatch(OrNil(lock), OrNil(watch));
    }
    if (rc < 0 && result == 0) result = rc;
  }
  return result;
}

// ---- Check-out walks -------------------------------------------------------------

// Each get holds the set's section for its step only: a member's
// operation takes the base's locks, which must never wait behind the
// set's section.
template <class Op>
int NxObjectSet::WalkObjects(Op op, int ignored) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* object = nullptr;
  int rc = Get(object, 0, NxSTART);
  while (rc >= 0) {
    int result = op(object);
    (void)Unget(object);  // the walk's result is the operation's
    if (result == ignored) result = 0;
    if (result != 0) return result;
    rc = Get(object, 1, NxCURRENT);
  }
  return rc == ERR_NX_RANGE ? 0 : rc;
}

int NxObjectSet::CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 mode) {
  return WalkObjects([&](NxObject* o) { return o->CheckOut(workspace, depth, mode); },
                     WRN_NX_OBJECT_NOT_COPIED);
}

int NxObjectSet::UpdateSource(NxDepthMode depth, u16 mode) {
  return WalkObjects([&](NxObject* o) { return o->UpdateSource(depth, mode); }, 0);
}

int NxObjectSet::CheckIn(NxDepthMode depth) {
  return WalkObjects([&](NxObject* o) { return o->CheckIn(depth); }, 0);
}
