// Process-wide atomic operations. Each returns the target's value before
// the operation.
#ifndef NX_INC_NXINTERLOCKED_H_
#define NX_INC_NXINTERLOCKED_H_

#include "inc/nxexport.h"

class NX_EXPORT NxInterlocked {
 public:
  virtual ~NxInterlocked();
  virtual void* Exchange(void** target, void* value) = 0;
  // Stores value when *target equals compare.
  virtual void* CompareExchange(void** target, void* value, void* compare) = 0;
  virtual int ExchangeAdd(int* target, int value) = 0;
  // Repeats a compare-exchange of (old, old + value) until it succeeds.
  virtual long long ExchangeAdd(long long* target, long long value);
  virtual bool IsGenericInterlocked() = 0;

  // A new lock-free LinInterlocked; the caller owns it.
  static NxInterlocked* Make();
};

// The process-wide object made by the threads context; null before.
NX_EXPORT NxInterlocked* GetNxInterlocked();

#endif  // NX_INC_NXINTERLOCKED_H_
