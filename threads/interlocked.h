// The two implementations of the atomic operations.
#ifndef NX_THREADS_INTERLOCKED_H_
#define NX_THREADS_INTERLOCKED_H_

#include "inc/nxinterlocked.h"
#include "inc/nxsynch.h"

// Lock-free, with the processor's atomic instructions.
class LinInterlocked : public NxInterlocked {
 public:
  using NxInterlocked::ExchangeAdd;
  void* Exchange(void** target, void* value) override;
  void* CompareExchange(void** target, void* value, void* compare) override;
  int ExchangeAdd(int* target, int value) override;
  bool IsGenericInterlocked() override;
};

// Plain reads and writes inside the section "Interlocked".
class GenericInterlocked : public NxInterlocked {
 public:
  GenericInterlocked();
  ~GenericInterlocked() override;
  void* Exchange(void** target, void* value) override;
  void* CompareExchange(void** target, void* value, void* compare) override;
  int ExchangeAdd(int* target, int value) override;
  long long ExchangeAdd(long long* target, long long value) override;
  bool IsGenericInterlocked() override;

 private:
  NxCritSect* section;  // owned
};

#endif  // NX_THREADS_INTERLOCKED_H_
