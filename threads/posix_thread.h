// The POSIX system thread: creates a detached POSIX thread that runs the
// owner's Init, Work and Cleanup.
#ifndef NX_THREADS_POSIX_THREAD_H_
#define NX_THREADS_POSIX_THREAD_H_

#include <pthread.h>

#include <atomic>

#include "inc/nxthread.h"

class PosixThread : public _Thread {
 public:
  explicit PosixThread(NxThread* owner);
  ~PosixThread() override;
  int Abort() override;
  int Start(int stackSelector) override;
  int Suspend() override;
  int Continue() override;
  int Giveup() override;

  int LastError() const { return lastError; }

 private:
  static void* Trampoline(void* startRecord);

  pthread_attr_t attributes;
  std::atomic<pthread_t> threadId{0};  // 0 until started
  int lastError = 0;
};

#endif  // NX_THREADS_POSIX_THREAD_H_
