/*
 * Wraps a section with a record of its owner and of the section a thread waits for, so that a
 * thread about to block can find out whether it would close a circle of waiting threads. These
 * links change under one process-wide detection lock, which the walks along them need too. Begin
 * checks for a circle and publishes its wait, blocks on the inner section with the detection lock
 * released, then turns the wait into ownership; Exit undoes that. A circle is reported before the
 * user is asked whether to go on.
 */
#include "threads/dld_critsect.h"

#include <cstdio>

#include "inc/nxsmpio.h"
#include "threads/deadlock_io.h"
#include "threads/report.h"
#include "threads/threads_state.h"

using nxthreads::State;

namespace {

// A walk of the wait-for graph stops after this many steps. Only a cycle
// that a false alarm left behind (one that does not lead back to the
// walking thread) can make a walk this long; it counts as no cycle.
constexpr int kMaxWalk = 1 << 16;

const char* const kDebugSection[] = {"debug", nullptr};

// The first value stored stands for later sections too; without a setting it is 0, which means no
// delay in Exit.
void ReadSleepTimeOnce() {
  auto& sleep = State().debugSleepTime;
  int expected = nxthreads::ThreadsState::kSleepTimeUnread;
  if (sleep.load(std::memory_order_acquire) != expected) return;
  int value = 0;
  if (nxthreads::HasConfig()) {
    if (nxthreads::ConfigGetInt("csSleepTime", value, const_cast<const char**>(kDebugSection)) !=
        0) {
      value = 0;
    }
  }
  sleep.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

class DetectionGuard {
 public:
  // The lock is remembered so that the same one is left even if the process-wide pointer changes
  // meanwhile; a null one makes the guard do nothing.
  DetectionGuard() : lock_(nxthreads::DetectionLock()) {
    if (lock_ != nullptr) lock_->Begin();
  }
  ~DetectionGuard() {
    if (lock_ != nullptr) lock_->Exit();
  }
  DetectionGuard(const DetectionGuard&) = delete;
  DetectionGuard& operator=(const DetectionGuard&) = delete;

 private:
  NxCritSect* lock_;
};

}  // namespace

NxDLDCritSect::NxDLDCritSect(const char* sectionName, NxCritSect* innerSection)
    : NxCritSect(sectionName), inner(innerSection) {
  ReadSleepTimeOnce();
}

NxDLDCritSect::~NxDLDCritSect() { delete inner; }

// Call with the detection lock held. If the caller holds S1 and wants S2, while S2's owner waits
// for S1, the walk goes from that owner to S1 and finds the caller as its owner: a deadlock.
bool NxDLDCritSect::WouldDeadLock(NxTLS* caller) const {
  NxTLS* t = Owner();
  for (int steps = 0; steps < kMaxWalk; ++steps) {
    if (t == nullptr) return false;
    NxDLDCritSect* waited = t->waitingFor.load(std::memory_order_relaxed);
    if (waited == nullptr) return false;
    NxTLS* next = waited->Owner();
    if (next == caller) return true;
    t = next;
  }
  return false;
}

void NxDLDCritSect::WriteReport(NxTLS* caller) {
  smp_io* console = nxthreads::GetConsoleStream();
  smp_io fallback;  // before the threads context made the console
  smp_io& out = console != nullptr ? *console : fallback;
  _smp_io* previous = out.GetSink();
  deadlock_io* report = new deadlock_io(previous);
  out.SetSink(report);

  out << "NxThread " << static_cast<const void*>(caller->self) << " wants critical section "
      << name << " " << static_cast<const void*>(this) << " owned by ";
  NxTLS* t = Owner();
  if (t == nullptr) {
    out << "nobody !!!!" << endl;
    out.flush();
  } else {
    out << "thread " << static_cast<const void*>(t->self) << endl;
    for (int steps = 0; steps < kMaxWalk && t != caller; ++steps) {
      out << "NxThread " << static_cast<const void*>(t->self) << " is waiting for ";
      NxDLDCritSect* waited = t->waitingFor.load(std::memory_order_relaxed);
      if (waited == nullptr) {
        out << "nothing !!!" << endl;
        t = nullptr;
        break;
      }
      out << waited->GetName() << " " << static_cast<const void*>(waited) << " owned by ";
      NxTLS* next = waited->Owner();
      if (next == nullptr) {
        out << "nobody !!!!" << endl;
        t = nullptr;
        break;
      }
      out << "thread " << static_cast<const void*>(next->self) << endl;
      t = next;
    }
    if (t == caller) out << endl;
    out.flush();
  }

  NxTLSPrepareStackTrace();
  NxTLSStackTrace(caller);
  t = Owner();
  for (int steps = 0; steps < kMaxWalk && t != nullptr && t != caller; ++steps) {
    out << endl;
    NxTLSStackTrace(t);
    NxDLDCritSect* waited = t->waitingFor.load(std::memory_order_relaxed);
    t = waited != nullptr ? waited->Owner() : nullptr;
  }
  NxTLSTerminateStackTrace();
  out.flush();

  // The console must let go of the report sink before it is deleted.
  out.SetSink(previous);
  delete report;
}

void NxDLDCritSect::ReportCycle(NxTLS* caller) {
  WriteReport(caller);
  char info[1024];
  GetInfo(info, sizeof info);
  nxthreads::Log(nxthreads::kLogError, "Deadlock detected.\n%s", info);
  const u32 answer = nxthreads::Box(nxthreads::kBoxStop, "Deadlock detected.\n(CANCEL to debug)");
  if (nxthreads::BoxAsksToEnd(answer)) {
    nxthreads::AssertFailed("\"deadlock detected\"", __FILE__, __LINE__);
  }
}

void NxDLDCritSect::Begin() {
  NxTLS* caller = NxTLS::GetThreadLocalStorage();
  if (owner.load(std::memory_order_relaxed) == caller) {
    owningCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  waitCount.fetch_add(1, std::memory_order_relaxed);
  bool falseAlarm = false;
  {
    // Check and publication share one hold of the lock. Done apart, two threads could both check
    // before either showed its wait, and both would miss the circle.
    DetectionGuard guard;
    if (WouldDeadLock(caller)) {
      ReportCycle(caller);
      falseAlarm = true;  // the box told us to go on
    }
    caller->waitingFor.store(this, std::memory_order_relaxed);
  }
  // Outside the guard: the owner needs the detection lock to leave, so waiting here with it held
  // would block both.
  inner->Begin();
  if (falseAlarm) {
    nxthreads::Log(nxthreads::kLogWarning, "Deadlock: false alarm.\n");
    if (nxthreads::BoxAsksToEnd(nxthreads::Box(nxthreads::kBoxPlain, "Deadlock: false alarm.\n"))) {
      nxthreads::AssertFailed("\"deadlock : false alarm\"", __FILE__, __LINE__);
    }
  }
  {
    // Both links change in one hold, or a walk could see a thread waiting for a section it owns
    // and go round in place.
    DetectionGuard guard;
    caller->waitingFor.store(nullptr, std::memory_order_relaxed);
    owner.store(caller, std::memory_order_relaxed);
  }
  waitCount.fetch_sub(1, std::memory_order_relaxed);
  owningCount.fetch_add(1, std::memory_order_relaxed);
}

void NxDLDCritSect::Exit() {
  if (owningCount.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  // The delay falls while the section is still held, which stretches the time others must wait.
  const int sleep = State().debugSleepTime.load(std::memory_order_relaxed);
  if (sleep > 0) NxThreadSwitchWithDelay(sleep);
  DetectionGuard guard;
  // Cleared before the inner section is released, so that it cannot wipe out the next owner's
  // mark.
  owner.store(nullptr, std::memory_order_relaxed);
  inner->Exit();
}

// Does nothing unless the calling thread is the owner. Nested entries were counted here and not
// passed to the inner section, so the count is dropped in one step.
void NxDLDCritSect::ForceRelease() {
  NxTLS* caller = NxTLS::GetThreadLocalStorage();
  if (owner.load(std::memory_order_relaxed) != caller) return;
  owningCount.store(0, std::memory_order_relaxed);
  {
    DetectionGuard guard;
    owner.store(nullptr, std::memory_order_relaxed);
  }
  inner->ForceRelease();
}

void NxDLDCritSect::GetInfo(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  const size_t n = static_cast<size_t>(size);
  DetectionGuard guard;
  NxTLS* t = Owner();
  if (t == nullptr) {
    std::snprintf(buffer, n, "%s: is available", name);
    return;
  }
  NxDLDCritSect* waited = t->waitingFor.load(std::memory_order_relaxed);
  if (waited == nullptr) {
    std::snprintf(buffer, n, "%s: owning thread: %p, owning count: %u; wait count: %u", name,
                  static_cast<const void*>(t->self), OwningCount(), WaitCount());
  } else {
    std::snprintf(buffer, n,
                  "%s: owning thread: %p, owning count: %u; wait count: %u; owner waiting for %s",
                  name, static_cast<const void*>(t->self), OwningCount(), WaitCount(),
                  waited->GetName());
  }
}
