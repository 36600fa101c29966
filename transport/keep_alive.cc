// The keep-alive thread: pings idle pipes and closes pipes whose partner
// has been silent for their close timeout.
#include <algorithm>
#include <atomic>

#include "inc/internal/nxmxpipe.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxtimer.h"
#include "transport/trace.h"

namespace {
// 2 close silent pipes; 1 unless a debugger is attached; other values never.
std::atomic<int> g_allowClose{2};

// Comparing a with the limit less b keeps the test itself from wrapping; a sum that would pass
// NX_KEEP_ALIVE_UNLIMITED stays there.
u32 SaturatingAdd(u32 a, u32 b) { return a > NX_KEEP_ALIVE_UNLIMITED - b ? NX_KEEP_ALIVE_UNLIMITED : a + b; }
}  // namespace

void ControlSocketCloseWhenDebugging(int value) {
  g_allowClose.store(value, std::memory_order_relaxed);
}

int AllowClose() { return g_allowClose.load(std::memory_order_relaxed); }

void WakeUpKeepAliveThread(u16 stop) {
  if (NxKeepAliveThread* thread = NxKeepAlive()) thread->WakeUp(stop);
}

NxKeepAliveThread::NxKeepAliveThread(NxResourceWatcher* watcher)
    : NxThread("NxKeepAliveThread", "Communication::Init", 0),
      keepAliveCond(Condition::MakeCondition("KeepAliveCond")),
      timer(NxTimer::MakeTimer()) {
  SetThreadCounter(watcher);
  // Starts at 1, so a look-up that leaves it untouched selects close mode 1.
  u16 noTimeout = 1;
  const char* global[] = {nullptr};
  NxConfigGetU16("noTimeoutWhenDebugging", noTimeout, global);
  if (noTimeout != 0) ControlSocketCloseWhenDebugging(1);
}

NxKeepAliveThread::~NxKeepAliveThread() {
  delete keepAliveCond;
  delete timer;
}

void NxKeepAliveThread::WakeUp(u16 stop) {
  // The flag is stored before the condition is set, so the woken thread sees the new value.
  stopFlag.store(stop, std::memory_order_release);
  if (keepAliveCond != nullptr) keepAliveCond->SetCondition(nullptr);
}

void* NxKeepAliveThread::Init(void*) {
  nxtransport::Trace(NX_TRACE_PIPE, "NxKeepAliveThread::Init ");
  return nullptr;
}

// Starts with an unlimited wait and then follows the most demanding pipe. If two pipes ask for
// 3000 and 9000, smallest is 3000 and the next wait is 1000.
void* NxKeepAliveThread::Work(void*) {
  u32 wait = NX_KEEP_ALIVE_UNLIMITED;
  while (stopFlag.load(std::memory_order_acquire) == 0) {
    timer->Start();
    const int rc = keepAliveCond->WaitForCondition(0, wait, nullptr);
    // A wait that ran out is charged in full; one ended by a wake-up is charged with the measured
    // time, at most wait.
    u32 elapsed = wait;
    if (rc == 0) {
      keepAliveCond->ClearCondition(nullptr);
      elapsed = std::min(wait, timer->ElapsedTime());
    }
    wakeups.fetch_add(1, std::memory_order_relaxed);
    SetThreadPriority();
    if (stopFlag.load(std::memory_order_acquire) != 0) break;
    u32 smallest = NX_KEEP_ALIVE_UNLIMITED;
    NxCritSect* section = NxAllMXPipesSection();
    NxAllMXPipes* table = NxAllMXPipesTable();
    if (section != nullptr && table != nullptr) {
      // Held for the whole walk because MXPipe::Release takes a pipe out of the table under this
      // section before deleting it. HandleKeepAlive may take a pipe's readCS and sendCS inside it.
      NxCritSectGuard guard(section);
      for (MXPipe* pipe = table->First(); pipe != nullptr; pipe = table->Next()) {
        if (!pipe->IsConnected()) continue;
        u32 value = elapsed;
        pipe->HandleKeepAlive(value);
        smallest = std::min(smallest, value);
      }
    }
    // A pipe is looked at about three times per interval it wants.
    wait = smallest == NX_KEEP_ALIVE_UNLIMITED ? NX_KEEP_ALIVE_UNLIMITED
                                               : std::max<u32>(smallest / 3, 1);
  }
  return nullptr;
}

void* NxKeepAliveThread::Cleanup(void*) { return nullptr; }

// On entry value is the time since the last look, on return the interval this pipe wants. Time
// counts as idle when an activity counter has not moved since that look. With looks every 1000 and
// a ping interval of 3000, the third quiet look wakes the sender.
int MXPipe::HandleKeepAlive(u32& value) {
  if (keepAliveActive.load() == 0) {
    value = NX_KEEP_ALIVE_UNLIMITED;
    return 0;
  }
  const u32 timeout = closeTimeout.load();
  const u32 interval = pingInterval.load();
  const u32 received = receiveActivity.load(std::memory_order_relaxed);
  if (received == receiveSeen) {
    receiveIdle = SaturatingAdd(receiveIdle, value);
    // A close timeout of 0 means the receive side is not watched.
    if (timeout != 0 && receiveIdle >= timeout) {
      const int allow = AllowClose();
      if (allow == 2 || (allow == 1 && !NxIsDebuggerPresent())) {
        MarkAsClosed(NxCloseByKeepAlive);
      } else {
        // Switches keep-alive off for this pipe, so later passes leave at the top until the
        // property is set again.
        keepAliveActive.store(0);
      }
      value = NX_KEEP_ALIVE_UNLIMITED;
      return 0;
    }
  } else {
    receiveIdle = 0;
    receiveSeen = received;
  }
  if (value == NX_KEEP_ALIVE_UNLIMITED) return 0;
  const u32 sent = sendActivity.load(std::memory_order_relaxed);
  if (sent == sendSeen.load()) {
    sendIdle = SaturatingAdd(sendIdle, value);
    if (interval != 0 && sendIdle >= interval) {
      sendIdle = 0;
      WakeUpSender();
    }
  } else {
    sendIdle = 0;
    // PerformSending compares with sendSeen too, and drops the ping if data went out in between.
    sendSeen.store(sent);
  }
  // A pipe without a ping interval is still looked at for its close timeout.
  value = interval != 0 ? interval : (timeout != 0 ? timeout : NX_KEEP_ALIVE_UNLIMITED);
  return 0;
}
