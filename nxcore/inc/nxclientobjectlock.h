// One transaction's object locks on the objects of one class, as the
// class's bucket counts them: a counter per lock mode, and the strongest
// mode counted as the entry's own lock mode, so that a class lock can be
// refused while objects of the class are locked.
//
// Not thread-safe: the bucket keeps these under its section 5.
#ifndef NX_NXCORE_INC_NXCLIENTOBJECTLOCK_H_
#define NX_NXCORE_INC_NXCLIENTOBJECTLOCK_H_

#include "inc/nxexport.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxClientObjectLock : public NxLockEntry {
 public:
  // Mode NONE, every counter 0.
  NxClientObjectLock() = default;
  explicit NxClientObjectLock(const NxTransaction* t) : NxLockEntry(t, NxLK_NONE, NxLK_NO_CLIENT, 0) {}
  NxClientObjectLock(const NxClientObjectLock&) = default;
  NxClientObjectLock& operator=(const NxClientObjectLock&) = default;
  ~NxClientObjectLock() override;

  // One more lock of the mode (NONE and unknown modes count nothing: 0);
  // the counter's new value.
  u32 AddLock(u16 lockMode);
  // One lock of the mode less; a counter of 0 stays 0. The new value.
  u32 DelLock(u16 lockMode);
  // The entry's mode becomes the strongest (numerically largest) mode with
  // a counter above 0, NONE without one.
  void ResetMaxLock();
  // The sum of the counters.
  u32 LockCount() const;

  u32 counters[NxNUMLOCKMODES] = {};
};

#endif  // NX_NXCORE_INC_NXCLIENTOBJECTLOCK_H_
