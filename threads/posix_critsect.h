// The POSIX critical section: a non-recursive lock taken once per owner,
// with recursion counted by the owning count. Thread-safe.
#ifndef NX_THREADS_POSIX_CRITSECT_H_
#define NX_THREADS_POSIX_CRITSECT_H_

#include <atomic>
#include <cstdint>

#include "inc/nxsynch.h"

class PosixCritSect : public NxCritSect {
 public:
  explicit PosixCritSect(const char* name);
  ~PosixCritSect() override;
  void ForceRelease() override;
  void Begin() override;
  void Exit() override;
  void GetInfo(char* buffer, int size) override;

  bool IsOwnedByCaller() const;

 private:
  // The entry of a thread that found the lock word taken: waits for it,
  // then takes ownership.
  [[gnu::noinline]] void EnterContended(uintptr_t self, u32 seen);
  void LockContended(u32 seen);
  // REQUIRES: the lock word taken by the caller.
  void TakeOwnership(uintptr_t self) {
    owner.store(self, std::memory_order_relaxed);
    owningCount.store(owningCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The lock word: kFree, kTaken, or kWaited when a thread may sleep on it
  // (its release then wakes one). Taken and given back by one atomic
  // operation each when no other thread wants it, where a process mutex
  // costs a call and a type dispatch on either side.
  static constexpr u32 kFree = 0;
  static constexpr u32 kTaken = 1;
  static constexpr u32 kWaited = 2;
  std::atomic<u32> lock{kFree};
  // The owning thread's id (see CallerId in critsect.cc), 0 when free.
  // Written by the owner under the lock, read by any thread to compare it
  // with its own id.
  std::atomic<uintptr_t> owner{0};
};

#endif  // NX_THREADS_POSIX_CRITSECT_H_
