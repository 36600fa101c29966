// The POSIX critical section: a non-recursive mutex locked once per owner,
// with recursion counted by the owning count. Thread-safe.
#ifndef NX_THREADS_POSIX_CRITSECT_H_
#define NX_THREADS_POSIX_CRITSECT_H_

#include <pthread.h>

#include <atomic>

#include "inc/nxsynch.h"

class PosixCritSect : public NxCritSect {
 public:
  explicit PosixCritSect(const char* name);
  ~PosixCritSect() override;
  void ForceRelease() override;
  void Begin() override;
  void Exit() override;
  void GetInfo(char* buffer, int size) override;

  bool IsOwnedByCaller() const {
    return owner.load(std::memory_order_relaxed) == pthread_self();
  }

 private:
  pthread_mutexattr_t attributes;
  pthread_mutex_t mutex;
  // The owning thread, 0 when free. Written by the owner under the mutex,
  // read by any thread to compare it with its own id.
  std::atomic<pthread_t> owner{0};
};

#endif  // NX_THREADS_POSIX_CRITSECT_H_
