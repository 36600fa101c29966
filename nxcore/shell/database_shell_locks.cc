// The in-process database shell's lock and watch calls on collections:
// every element's object locked and watched (undone under all-or-nothing
// after a failure), released, or its watch callbacks registered and
// unregistered; and the single-reference forms they use.
#include <vector>

#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/shell/collection_elements.h"

using nx_shell::DropNone;
using nx_shell::RefOf;
using nx_shell::Skipped;
using nx_shell::WatchFor;

int NxLocalDatabaseShell::LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (ref.IsNull()) return ERR_NX_ILLEGAL_PARAMETER;
  return admin != nullptr ? admin->LockWatch(ref, lock, watch) : ERR_NX_NOT_OPENED;
}

int NxLocalDatabaseShell::UnlockWatch(NxRef& ref, const NxLockSpec* lock,
                                      const NxWatchSpec* watch) {
  if (ref.IsNull()) return ERR_NX_ILLEGAL_PARAMETER;
  return admin != nullptr ? admin->UnlockWatch(ref, lock, watch, nullptr) : ERR_NX_NOT_OPENED;
}

// Completes a watch for one element: the origin id comes from the object in memory if there is
// one, else from the pure reference. The answer is 0 in each case, and without an element or a
// pure reference the watch stays as it came.
int NxLocalDatabaseShell::HandleWatchSpec(NxWatchSpec& watch, _NxExecutableReference* element) {
  const _NxPureReference* target = element != nullptr ? element->GetPureReference() : nullptr;
  if (target == nullptr) return 0;
  NxObject* object = target->IsNxObjectPtr() != 0 ? target->GetNxObjectPtr() : nullptr;
  if (object == nullptr) {
    (void)target->GetNxRef(watch.originid);
    return 0;
  }
  (void)object->GetID(watch.originid);
  // A target that is already set is kept; the object becomes the target only where there is none.
  if (!watch.target.IsSet()) watch.target.Set(object);
  return 0;
}

int NxLocalDatabaseShell::LockWatch(_NxExecutableCollection* collection,
                                    NxErrorBehavior behaviour, const NxLockSpec* lock,
                                    const NxWatchSpec* watch) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  DropNone(lock, watch);
  // Tested after DropNone, since that may leave neither a lock nor a watch. No element is touched
  // then, and their error codes stay.
  if (lock == nullptr && watch == nullptr) return 0;
  const u32 count = collection->GetNum();
  // An entry is true only if LockWatch succeeded for that element, not merely because it was
  // attempted. The undo loop goes by this record, as the elements' error codes change on the way.
  std::vector<bool> tried(count, false);
  int result = 0;
  bool failed = false;
  u32 failing = count;
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    if (failed) {
      element->SetErrCode(ERR_NX_NOT_EXECUTED);
      continue;
    }
    NxRef ref;
    int rc = RefOf(*element, ref);
    if (rc >= 0) {
      NxWatchSpec copy;
      rc = LockWatch(ref, lock, WatchFor(*this, watch, element, copy));
      tried[i] = rc >= 0;
    }
    element->SetErrCode(rc);
    if (rc != 0 && result == 0) result = WRN_NX_APPLY;
    // Only all-or-nothing stops here. Otherwise a failure stays on its element and the loop goes
    // on, with WRN_NX_APPLY as the overall answer.
    if (rc < 0 && behaviour == NxALL_OR_NOTHING) {
      result = ERR_NX_APPLY;
      failed = true;
      failing = i;
    }
  }
  if (!failed) return result;
  // All or nothing: release what was taken before the failing element.
  for (u32 i = 0; i < failing; ++i) {
    // With four elements and a failure at index 2, indexes 0 and 1 are unlocked and marked
    // ERR_NX_NOT_EXECUTED, index 2 keeps its own error, and index 3 was marked by the main loop.
    // Skipped elements have no entry set and keep their codes.
    if (!tried[i]) continue;
    _NxExecutableReference* element = collection->GetExecElement(i);
    NxRef ref;
    if (RefOf(*element, ref) >= 0) {
      NxWatchSpec copy;
      (void)UnlockWatch(ref, lock, WatchFor(*this, watch, element, copy));
    }
    element->SetErrCode(ERR_NX_NOT_EXECUTED);
  }
  return result;
}

// The behaviour is ignored: releasing goes on past a failure, so one element that cannot be
// released does not keep the others locked. Once the collection is known to exist, the answer is 0
// or WRN_NX_APPLY.
int NxLocalDatabaseShell::UnlockWatch(_NxExecutableCollection* collection, NxErrorBehavior,
                                      const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  DropNone(lock, watch);
  if (lock == nullptr && watch == nullptr) return 0;
  int result = 0;
  const u32 count = collection->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    NxRef ref;
    int rc = RefOf(*element, ref);
    if (rc >= 0) {
      NxWatchSpec copy;
      rc = UnlockWatch(ref, lock, WatchFor(*this, watch, element, copy));
    }
    element->SetErrCode(rc);
    if (rc != 0) result = WRN_NX_APPLY;
  }
  return result;
}

int NxLocalDatabaseShell::ManageCallback(_NxExecutableCollection* collection,
                                         NxErrorBehavior behaviour, const NxWatchSpec* watch,
                                         int unregister) {
  // Having no watch to manage is a success, and so is a null collection, for which LockWatch
  // answers ERR_NX_ILLEGAL_PARAMETER instead.
  if (collection == nullptr || watch == nullptr || watch == NxNIL_WATCHSPEC) return 0;
  if (watch->mode == NxWATCH_NONE) return 0;
  NxCallbackMgr* registry = GetWatches();
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  const NxTransactionResource* resource = collection->GetTransactionResource();
  int result = 0;
  const u32 count = collection->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr) continue;
    // Withdrawing reaches every element that may have registered, also
    // those a failed run marked since: only a failed pre-call never did.
    if (unregister != 0 ? element->GetPreErrCode() < 0 : Skipped(*element)) continue;
    // Reached only while registering under all-or-nothing, since withdrawing does not set a
    // negative result below.
    if (result < 0) {
      element->SetErrCode(ERR_NX_NOT_EXECUTED);
      continue;
    }
    NxWatchSpec copy;
    const NxWatchSpec* own = WatchFor(*this, watch, element, copy);
    const int rc = unregister != 0 ? registry->Unregister(own, resource)
                                   : registry->Register(own, resource);
    element->SetErrCode(rc);
    if (rc != 0 && result == 0) result = WRN_NX_APPLY;
    if (rc < 0 && unregister == 0 && behaviour == NxALL_OR_NOTHING) result = ERR_NX_APPLY;
  }
  // Withdraws what this run registered. The nested call passes 1 for `unregister`, so it cannot
  // arrive at ERR_NX_APPLY and the recursion ends after one level. Its answer is dropped, and the
  // caller sees the failed registration.
  if (result < 0) (void)ManageCallback(collection, NxGO_ON, watch, 1);
  return result;
}
