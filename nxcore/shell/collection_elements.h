// What the in-process database shell's collection calls share about one
// element: whether a call skips it, its reference, and the watch to hand
// on for it.
#ifndef NX_NXCORE_SHELL_COLLECTION_ELEMENTS_H_
#define NX_NXCORE_SHELL_COLLECTION_ELEMENTS_H_

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxrefcoll.h"

namespace nx_shell {

// An element no collection call touches: an error or WRN_NX_SKIP_THIS
// already recorded, or a failed pre-call.
inline bool Skipped(const _NxExecutableReference& element) {
  const int code = element.GetErrCode();
  return code < 0 || code == WRN_NX_SKIP_THIS || element.GetPreErrCode() < 0;
}

// Mode NxLK_NONE and watch mode NxWATCH_NONE count as no specification,
// and so do the no-specification markers.
inline void DropNone(const NxLockSpec*& lock, const NxWatchSpec*& watch) {
  if (lock == NxNIL_LOCKSPEC || (lock != nullptr && lock->mode == NxLK_NONE)) lock = nullptr;
  if (watch == NxNIL_WATCHSPEC || (watch != nullptr && watch->mode == NxWATCH_NONE)) {
    watch = nullptr;
  }
}

inline int RefOf(const _NxExecutableReference& element, NxRef& ref) {
  const _NxPureReference* target = element.GetPureReference();
  return target != nullptr ? target->GetNxRef(ref) : ERR_NX_NO_REFERENCE;
}

// The watch to hand on for one element: a copy completed from the element
// when its origin is not valid; null for none.
inline const NxWatchSpec* WatchFor(NxLocalDatabaseShell& shell, const NxWatchSpec* watch,
                                   _NxExecutableReference* element, NxWatchSpec& copy) {
  if (watch == nullptr) return nullptr;
  copy = *watch;
  if (copy.originid.IsInvalidOriginId()) (void)shell.HandleWatchSpec(copy, element);
  return &copy;
}

}  // namespace nx_shell

#endif  // NX_NXCORE_SHELL_COLLECTION_ELEMENTS_H_
