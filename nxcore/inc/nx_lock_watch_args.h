// The lock and watch arguments of the object calls: absent (nullptr), the
// explicit none (NxNIL_LOCKSPEC, NxNIL_WATCHSPEC: all-ones pointers that
// must never be read through), or a specification that asks for something.
#pragma once

#include "inc/nxobject.h"

namespace nxspec {

// A lock or watch argument that asks for something: neither absent nor the
// explicit none.
inline bool Given(const NxLockSpec* lock) { return lock != nullptr && lock != NxNIL_LOCKSPEC; }
inline bool Given(const NxWatchSpec* watch) { return watch != nullptr && watch != NxNIL_WATCHSPEC; }

// An absent argument passed on as the explicit none.
inline const NxLockSpec* OrNil(const NxLockSpec* lock) { return lock != nullptr ? lock : NxNIL_LOCKSPEC; }
inline const NxWatchSpec* OrNil(const NxWatchSpec* watch) {
  return watch != nullptr ? watch : NxNIL_WATCHSPEC;
}

}  // namespace nxspec
