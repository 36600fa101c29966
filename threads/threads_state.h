// Process-wide state of the threads library, made by the threads context
// (___NxExtendedContext) and read everywhere. Each pointer is an atomic:
// the context writes it at start and stop, every thread reads it.
#ifndef NX_THREADS_THREADS_STATE_H_
#define NX_THREADS_THREADS_STATE_H_

#include <atomic>

#include "sys/nxplatform.h"

class NxCritSect;
class NxSynchroObj;
class NxTLS;
class NxInterlocked;
class smp_io;
class smp_debug;

namespace nxthreads {

struct ThreadsState {
  // The synchronisation chain and its section "CS chain".
  NxSynchroObj* chainHead = nullptr;  // guarded by chainLock
  std::atomic<NxCritSect*> chainLock{nullptr};
  // Set while the library shuts down: objects destroyed then do not touch
  // the chain.
  std::atomic<bool> chainSuppressed{true};
  // The detection lock "DeadLockDetectionCS". NxGetCritSectCritSect hands
  // out its address, so it is a plain pointer read through atomic loads.
  NxCritSect* detectionLock = nullptr;
  // The deadlock-detection flag; its address is handed out, read and
  // written through atomic builtins.
  u32 detectionEnabled = 0;
  // Milliseconds every final Exit of a deadlock-detecting section sleeps;
  // kSleepTimeUnread until the configuration was read.
  std::atomic<int> debugSleepTime{kSleepTimeUnread};
  std::atomic<NxTLS*> defaultRecord{nullptr};
  std::atomic<smp_debug*> debugger{nullptr};
  std::atomic<NxInterlocked*> interlocked{nullptr};

  static constexpr int kSleepTimeUnread = static_cast<int>(0xFFFFFFFEu);
};

ThreadsState& State();

inline NxCritSect* DetectionLock() {
  return __atomic_load_n(&State().detectionLock, __ATOMIC_ACQUIRE);
}
inline bool DetectionEnabled() {
  return __atomic_load_n(&State().detectionEnabled, __ATOMIC_RELAXED) != 0;
}

}  // namespace nxthreads

#endif  // NX_THREADS_THREADS_STATE_H_
