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
#include "nxcore/inc/nx_lock_watch_args.h"

using nxobjset::ObjectAt;

namespace {

// The kinds of element list the object manager is handed.
constexpr unsigned int kObjectList = 1;
constexpr unsigned int kReferenceList = 2;

using nxspec::OrNil;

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
  const int rc = WholeSetRequest(true, l, w != nullptr ? &copy : nullptr);
  if (rc >= 0) {
    lockMask = newLockMask;
    watchMask = newWatchMask;
  }
  return rc;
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
  const int rc = WholeSetRequest(false, l, w != nullptr ? &copy : nullptr);
  if (rc >= 0) {
    lockMask &= ~lockBits;
    watchMask &= ~watchBits;
  }
  return rc;
}

int NxObjectSet::WholeSetRequest(bool lock, const NxLockSpec* l, const NxWatchSpec* setWatch) {
  NxBase* base = GetBase();
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  nxobjset::SetLocks locks(base, this, lock ? "NxObjectSet::Lock" : "NxObjectSet::Unlock");
  const unsigned int kind = Rep->GetAccMethod() == NxDIRECT ? kReferenceList : kObjectList;
  NxTransactionResource* resource = GetTransactionResource();
  int rc = lock ? manager->LockWatch(Rep->GetList(), kind, l, setWatch, resource, 1)
                : manager->UnLockWatch(Rep->GetList(), kind, l, setWatch, resource, 1);
  if (NeedsElementWise(rc)) rc = lock ? LockElements(l, setWatch) : UnlockElements(l, setWatch);
  return rc;
}

// A reference set reads the member into a temporary (with the lock and
// watch given, none when null) and gives it back after `fn` without
// touching the defaults; a pointer set seeks to the member and hands a
// null object on. The read's or the seek's failure (ERR_NX_RANGE past the
// last member) ends the visit; otherwise `fn`'s result is the result.
template <class Fn>
int NxObjectSet::VisitMember(u32 k, const NxLockSpec* lock, const NxWatchSpec* watch, Fn fn) {
  if (Rep->GetAccMethod() == NxDIRECT) {
    NxOnDemand temporary;
    const int rc = odGet(temporary, static_cast<int>(k), NxSTART, OrNil(lock), OrNil(watch));
    if (rc < 0) return rc;
    const int result = fn(nullptr, &temporary);
    // Explicitly none: the default rule would release a default lock or
    // watch again right after it was taken.
    (void)Unget(temporary, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    return result;
  }
  const int rc = Rep->Seek(static_cast<int>(k), NxSTART);
  if (rc < 0) return rc;
  NxObject* object = ObjectAt(Rep, k);
  return object != nullptr ? fn(object, nullptr) : 0;
}

int NxObjectSet::LockElements(const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxMgr* manager = GetBase()->GetNxMgr();
  NxTransactionResource* resource = GetTransactionResource();
  if (watch != nullptr) {
    const int rc = manager->RegisterWatch(watch, resource);
    if (rc < 0) return rc;
  }
  // A reference takes the lock and watch with its read.
  const auto lockOne = [&](NxObject* object, NxOnDemand*) {
    return object != nullptr ? object->_LockWatch(OrNil(lock), OrNil(watch)) : 0;
  };
  int rc = 0;
  u32 done = 0;
  while ((rc = VisitMember(done, lock, watch, lockOne)) >= 0) ++done;
  if (rc == ERR_NX_RANGE) return 0;  // every member has it
  RollBackElements(done, lock, watch);
  if (watch != nullptr) (void)manager->UnregisterWatch(watch, resource);
  return rc;
}

int NxObjectSet::UnlockOne(NxObject* object, NxOnDemand* ref, const NxLockSpec* lock,
                           const NxWatchSpec* watch) {
  if (object != nullptr) return object->_UnlockWatch(OrNil(lock), OrNil(watch));
  return ref->GetRef().IsValid() ? ref->Unlock(OrNil(lock), OrNil(watch)) : 0;
}

void NxObjectSet::RollBackElements(u32 count, const NxLockSpec* lock, const NxWatchSpec* watch) {
  // Released from the last one locked back to the first; nothing is
  // reported: the error that caused the roll-back is.
  for (u32 k = count; k-- > 0;) {
    (void)VisitMember(k, nullptr, nullptr, [&](NxObject* object, NxOnDemand* ref) {
      return UnlockOne(object, ref, lock, watch);
    });
  }
}

int NxObjectSet::UnlockElements(const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (watch != nullptr) (void)GetBase()->GetNxMgr()->UnregisterWatch(watch, GetTransactionResource());
  // Every member is released; the first error is reported and nothing is
  // locked again.
  int result = 0;
  const u32 n = Rep->GetNum();
  for (u32 k = 0; k < n; ++k) {
    const int rc = VisitMember(k, nullptr, nullptr, [&](NxObject* object, NxOnDemand* ref) {
      return UnlockOne(object, ref, lock, watch);
    });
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
