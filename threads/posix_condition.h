// The POSIX condition: the logic applied under a mutex, waits on a
// condition variable. Thread-safe.
#ifndef NX_THREADS_POSIX_CONDITION_H_
#define NX_THREADS_POSIX_CONDITION_H_

#include <pthread.h>

#include "inc/nxcond.h"

class POSIXCondition : public Condition {
 public:
  explicit POSIXCondition(const char* name);
  ~POSIXCondition() override;
  int SetCondition(void* arg) override;
  int ClearCondition(void* arg) override;
  int WaitForCondition(unsigned short keepLocked, unsigned int timeout, void* state) override;
  int Unlock() override;
  void GetInfo(char* buffer, int size) override;
  int Lock() override;
  int SetConditionApp(void* a, void* b) override;

 private:
  pthread_mutexattr_t mutexAttributes;
  pthread_mutex_t mutex;
  pthread_condattr_t condAttributes;
  pthread_cond_t cond;
};

#endif  // NX_THREADS_POSIX_CONDITION_H_
