// The threads context: the process-wide objects of the threads library,
// made by ___NxExtendedContext(1) and destroyed by ___NxExtendedContext(0).
#include "inc/nxevent.h"
#include "inc/nxinterlocked.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "threads/debug_out.h"
#include "threads/events_internal.h"
#include "threads/report.h"
#include "threads/threads_state.h"

namespace nxthreads {
ThreadsState& State() {
  static ThreadsState state;
  return state;
}
}  // namespace nxthreads

using nxthreads::State;

namespace {

// The console stream that stays installed once the context stopped, so a
// late writer (a listener, a report at exit) reaches standard error rather
// than a destroyed stream. Made on the first stop; lives as long as the
// process.
smp_io* LastingConsole() {
  static smp_io* const console = new smp_io;
  return console;
}

}  // namespace

void ___NxExtendedContext(int start) {
  auto& s = State();
  const bool running = s.defaultRecord.load(std::memory_order_acquire) != nullptr;
  if (start != 0) {
    if (running) return;
    s.chainHead = nullptr;
    s.chainLock.store(NxCritSect::Make("CS chain"), std::memory_order_release);
    __atomic_store_n(&s.detectionLock, NxMakeCritSectCritSect(), __ATOMIC_RELEASE);
    s.defaultRecord.store(new NxTLS, std::memory_order_release);
    nxthreads::SetConsoleStream(new smp_io);
    s.debugger.store(new smp_debug(0), std::memory_order_release);
    s.chainSuppressed.store(false, std::memory_order_release);
    s.interlocked.store(NxInterlocked::Make(), std::memory_order_release);
    NxEventMessageDispatcher::SetDispatcher(new NxEventMessageDispatcher);
    nxthreads::SetDebugReceiver(nxthreads::DispatchDebugText);
    NxQaSemaphore::SetSemaphore(nullptr);
    return;
  }
  if (!running) return;
  nxthreads::SetDebugReceiver(nullptr);
  delete NxEventMessageDispatcher::SetDispatcher(nullptr);
  delete s.interlocked.exchange(nullptr, std::memory_order_acq_rel);
  delete s.debugger.exchange(nullptr, std::memory_order_acq_rel);
  smp_io* console = nxthreads::SetConsoleStream(LastingConsole());
  if (console != LastingConsole()) delete console;
  delete s.defaultRecord.exchange(nullptr, std::memory_order_acq_rel);
  s.chainSuppressed.store(true, std::memory_order_release);
  delete __atomic_exchange_n(&s.detectionLock, nullptr, __ATOMIC_ACQ_REL);
  delete s.chainLock.exchange(nullptr, std::memory_order_acq_rel);
}
