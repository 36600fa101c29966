// The task scheduler, its tasks and its thread.
#include <new>

#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxscheduler.h"

namespace {

// Longest single wait in GetTask. Nothing signals that a queued task has fallen due, so an idle
// thread finds it by polling, about a second late at most.
constexpr unsigned int kPollMilliseconds = 1000;
constexpr i64 kSecondsPerDay = 86400;
// Intervals use fixed lengths, so an interval of one month moves a start by 30 days whatever the
// calendar says.
constexpr i64 kDaysPerYear = 360;
constexpr i64 kDaysPerMonth = 30;

const NxString& UnknownTaskId() {
  static const NxString id("unknown");
  return id;
}

NxDateTime Now() {
  NxDateTime now;
  now.Now();
  return now;
}

// A task already asked to shut down does not match, so a replacement goes on to a live one with
// the same ID. The first argument must not be null.
bool SameLiveTask(NxTask* a, NxTask* b) {
  return b != nullptr && a->GetID() == b->GetID() &&
         b->State()->GetState() != NxTaskState::kShutdownRequested;
}

}  // namespace

// --- NxTaskState ---

NxTaskState::~NxTaskState() = default;
NxTaskState::State NxTaskState::GetState() const {
  return static_cast<State>(state_.load(std::memory_order_acquire));
}
void NxTaskState::SetState(State state) { state_.store(state, std::memory_order_release); }
int NxTaskState::GetLastError() const { return lastError_.load(std::memory_order_acquire); }
void NxTaskState::SetLastError(int code) { lastError_.store(code, std::memory_order_release); }

// --- NxTask ---

NxTask::NxTask(NxTaskState* state) : state_(state) {}
NxTask::~NxTask() { delete state_; }
NxTaskState* NxTask::State() { return state_; }

namespace {
// A move from any other state is refused and changes nothing. Resume therefore fails on a paused
// task, which only Continue sets running again.
int Move(NxTaskState* state, NxTaskState::State from, NxTaskState::State to) {
  if (state == nullptr || state->GetState() != from) return ERR_NX_TASK_WRONG_STATE;
  state->SetState(to);
  return 0;
}
}  // namespace

int NxTask::Suspend() { return Move(state_, NxTaskState::kRunning, NxTaskState::kSuspended); }
int NxTask::Resume() { return Move(state_, NxTaskState::kSuspended, NxTaskState::kRunning); }
int NxTask::Pause() { return Move(state_, NxTaskState::kRunning, NxTaskState::kPaused); }
int NxTask::Continue() { return Move(state_, NxTaskState::kPaused, NxTaskState::kRunning); }

// Only records the request: the scheduler goes on calling NextStep in this state, and UngetTask
// deletes the task once it is finished. A finished task is left alone, so that it is not stepped
// again.
int NxTask::Shutdown() {
  if (state_ != nullptr && state_->GetState() != NxTaskState::kFinished) {
    state_->SetState(NxTaskState::kShutdownRequested);
  }
  return 0;
}

// Tasks that do not supply their own ID share this one, and so count as the same task when AddTask
// is asked to replace.
const NxString& NxTask::GetID() { return UnknownTaskId(); }

// --- NxBackgroundThread ---

NxBackgroundThread::NxBackgroundThread(NxResourceWatcher* watcher, NxScheduler* scheduler)
    : NxThread("NxBackgroundThread", "NxScheduler", 1), watcher_(watcher), scheduler_(scheduler) {
  // Stop waits on this counter and not on the thread object, which deletes itself when it ends.
  SetThreadCounter(watcher_);
}

NxBackgroundThread::~NxBackgroundThread() = default;
void* NxBackgroundThread::Init(void*) { return nullptr; }
void* NxBackgroundThread::Cleanup(void*) { return nullptr; }

// Steps one due task at a time until it leaves the running and shutdown states, fails, or has to
// make way for another. UngetTask then requeues or deletes it. GetTask gives null while the
// scheduler is stopping, which leads back to the test of Ending.
void* NxBackgroundThread::Work(void*) {
  while (!Ending()) {
    NxTask* task = scheduler_->GetTask();
    if (task == nullptr) continue;
    for (bool first = true; !Ending(); first = false) {
      const NxTaskState::State state = task->State()->GetState();
      if (state != NxTaskState::kRunning && state != NxTaskState::kShutdownRequested) break;
      // The first step skips this test, so a runnable task gets at least one step per turn even
      // when others are overdue.
      if (!first && scheduler_->Continue2WorkOnTask() == 0) break;  // another task is due
      const int rc = task->NextStep();
      if (rc < 0) {
        task->State()->SetLastError(rc);
        break;
      }
    }
    (void)scheduler_->UngetTask();
  }
  return nullptr;
}

// --- NxScheduler ---

NxScheduler::NxScheduler()
    : cs_(NxCritSect::Make("NxScheduler::cs")), cond_(Condition::MakeCondition("NxScheduler::cond")) {}

NxScheduler::~NxScheduler() {
  // A scheduler left running is stopped, so that no thread outlives it.
  (void)Stop();
  // Stop returns early for a scheduler that was never started, so tasks queued before Start are
  // freed here.
  while (first_ != nullptr) {
    NxTaskListEntry* e = first_;
    first_ = e->next;
    delete e->task;
    delete e;
  }
  delete cond_;
  delete cs_;
}

int NxScheduler::LoadTaskList() { return 0; }
int NxScheduler::SaveTaskList() { return 0; }

int NxScheduler::Start() {
  if (GetState() != kStopped) return 0;
  // A failed load is reported to the caller but does not keep the scheduler from starting.
  const int rc = LoadTaskList();
  NxCritSectGuard lock(cs_);
  state_.store(kStarted, std::memory_order_release);
  // Most databases never queue a task: the thread is made for the first
  // one, here or by AddTask.
  if (first_ == nullptr) return rc;
  const int started = StartThread();
  if (started < 0) {
    state_.store(kStopped, std::memory_order_release);
    return started;
  }
  return rc;
}

// Both callers hold cs_. An existing thread makes this a no-op, so AddTask can call it for every
// task. On failure thread_ and watcher_ are null again and a later call can retry.
int NxScheduler::StartThread() {
  if (thread_ != nullptr) return 0;
  watcher_ = new (std::nothrow) NxResourceWatcher;
  thread_ = watcher_ != nullptr ? new (std::nothrow) NxBackgroundThread(watcher_, this) : nullptr;
  if (thread_ == nullptr) {
    delete watcher_;
    watcher_ = nullptr;
    return ERR_NX_MEMORY;
  }
  if (GetDisableWin32PriorityBoost() != 0) thread_->SetFlags(NxTHREAD_FLAG_NO_BOOST);
  const int started = thread_->Start(nullptr);
  if (started < 0) {
    // The thread never ran: nothing waits on the watcher.
    delete thread_;
    thread_ = nullptr;
    delete watcher_;
    watcher_ = nullptr;
  }
  return started < 0 ? started : 0;
}

int NxScheduler::Stop() {
  NxBackgroundThread* thread = nullptr;
  NxResourceWatcher* watcher = nullptr;
  {
    // Stopping is set inside the section: GetTask's taking of a task and
    // UngetTask's giving back never turn it into a started state again, and
    // AddTask makes no thread once it is set.
    NxCritSectGuard lock(cs_);
    const SchedulerState state = GetState();
    if (state == kStopped || state == kStopping) return 0;
    state_.store(kStopping, std::memory_order_release);
    thread = thread_;
    watcher = watcher_;
    thread_ = nullptr;  // it deletes itself when it ends
    watcher_ = nullptr;
  }
  // The signal cuts short a wait in GetTask, which then sees kStopping and returns null. The wait
  // for zero runs outside cs_, because the thread needs that section to give its task back.
  if (thread != nullptr) {
    thread->EOL();
    cond_->SetCondition(nullptr);
    (void)watcher->WaitForZero(NxCOND_INFINITE);
    delete watcher;
  }
  state_.store(kStopped, std::memory_order_release);
  (void)SaveTaskList();
  NxCritSectGuard lock(cs_);
  // A task that was out when Stop began has been requeued by UngetTask by now, unless it had
  // finished, so it is freed here too.
  while (first_ != nullptr) {
    NxTaskListEntry* e = first_;
    first_ = e->next;
    delete e->task;
    delete e;
  }
  return 0;
}

// Keeps the list sorted by nextStart, a new entry going behind those of equal start: a new 3 in 1,
// 3, 5 gives 1, 3, new 3, 5. GetTask can therefore look at the head alone. AddTask and UngetTask
// call this with cs_ held, so one thread must be able to enter that section twice.
void NxScheduler::Enqueue(NxTaskListEntry* entry, u16 replace) {
  NxCritSectGuard lock(cs_);
  entry->next = nullptr;
  // The task in work is not in the list, so it is checked separately. The first match clears
  // replace, so at most one task is asked to shut down.
  if (replace != 0 && current_ != nullptr && SameLiveTask(entry->task, current_->task)) {
    (void)current_->task->Shutdown();
    replace = 0;
  }
  NxTaskListEntry** link = &first_;
  NxTaskListEntry* last = nullptr;
  while (*link != nullptr && !((*link)->nextStart > entry->nextStart)) {
    if (replace != 0 && SameLiveTask(entry->task, (*link)->task)) {
      (void)(*link)->task->Shutdown();
      replace = 0;
    }
    last = *link;
    link = &(*link)->next;
  }
  if (*link == nullptr && replace != 0 && last != nullptr && SameLiveTask(entry->task, last->task)) {
    (void)last->task->Shutdown();
  }
  entry->next = *link;
  *link = entry;
  (void)SaveTaskList();
}

// Owns a non-null task on every path, so the caller must not delete it after an error. On a
// stopped scheduler the task stays in the list until Start makes the thread.
int NxScheduler::AddTask(NxTask* task, const NxDateTime& start, const NxDateTime& interval,
                         u16 replace) {
  if (task == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTaskListEntry* entry = new (std::nothrow) NxTaskListEntry(task, start, interval);
  if (entry == nullptr) {
    delete task;  // owned from now on: nothing is left half-queued
    return ERR_NX_MEMORY;
  }
  int rc = 0;
  {
    NxCritSectGuard lock(cs_);
    Enqueue(entry, replace);
    const SchedulerState state = GetState();
    if (state == kStarted || state == kTaskOut) rc = StartThread();
  }
  cond_->SetCondition(nullptr);  // wakes the thread
  // A thread that could not start leaves the task queued for the next try.
  return rc;
}

NxTask* NxScheduler::GetTask() {
  if (GetState() == kStopping) return nullptr;
  NxTask* task = nullptr;
  for (;;) {
    {
      // The entry leaves the list and becomes current_ within one section, so no other thread
      // finds it missing from both.
      NxCritSectGuard lock(cs_);
      if (first_ != nullptr && !(first_->nextStart > Now())) {
        current_ = first_;
        first_ = first_->next;
        current_->next = nullptr;
        task = current_->task;
      }
    }
    if (task != nullptr) break;
    if (cond_->WaitForCondition(0, kPollMilliseconds, nullptr) == 0) {
      (void)cond_->ClearCondition(nullptr);
    }
    if (GetState() == kStopping) return nullptr;
  }
  NxCritSectGuard lock(cs_);
  NxTaskState* state = task->State();
  if (state->GetState() == NxTaskState::kNew) {
    state->SetState(NxTaskState::kRunning);
  } else if (state->GetState() == NxTaskState::kSuspended) {
    const int rc = task->Resume();
    if (rc < 0) SetLastError(rc);
  }
  // Stop sets kStopping under the same section, so it cannot slip in between this test and the
  // store.
  if (GetState() != kStopping) state_.store(kTaskOut, std::memory_order_release);
  return task;
}

int NxScheduler::UngetTask() {
  // The current entry is shared with AddTask, which may ask its task to
  // shut down meanwhile.
  NxCritSectGuard lock(cs_);
  SchedulerState out = kTaskOut;
  state_.compare_exchange_strong(out, kStarted, std::memory_order_acq_rel);
  NxTaskListEntry* entry = current_;
  current_ = nullptr;
  if (entry != nullptr) {
    // A running task waits in the list as suspended and GetTask resumes it. A shutdown request is
    // left in place and survives the wait.
    if (entry->task->State()->GetState() == NxTaskState::kRunning) (void)entry->task->Suspend();
    if (entry->state == nullptr || entry->state->GetState() == NxTaskState::kFinished) {
      delete entry->task;
      delete entry;
    } else {
      // Counts from the planned start and not from now: a task planned for 10:00 with an interval
      // of one hour that ends at 12:30 is next planned for 11:00, and so is due at once.
      entry->nextStart = NextStart(entry->nextStart, entry->interval);
      Enqueue(entry, 0);
    }
  }
  (void)SaveTaskList();
  return 0;
}

// Gives 1 to carry on with the current task and 0 when the head of the list is due.
u16 NxScheduler::Continue2WorkOnTask() {
  NxCritSectGuard lock(cs_);
  return first_ == nullptr || first_->nextStart > Now() ? 1 : 0;
}

// Reading clears the code, so an error is reported once.
int NxScheduler::GetLastError() { return lastError_.exchange(0, std::memory_order_relaxed); }

// The task in work is held in current_ and is not counted.
u32 NxScheduler::QueuedCount() const {
  NxCritSectGuard lock(cs_);
  u32 n = 0;
  for (NxTaskListEntry* e = first_; e != nullptr; e = e->next) ++n;
  return n;
}

// One month, 2 days and 3 hours give 32 * 86400 + 10800 = 2775600 seconds.
i64 NxScheduler::IntervalSeconds(const NxDateTime& interval) {
  const i64 days = interval.Year() * kDaysPerYear + interval.Month() * kDaysPerMonth + interval.Day();
  return days * kSecondsPerDay + interval.Hour() * 3600 + interval.Minutes() * 60 +
         interval.Seconds();
}

// Whole days go to the date and only the rest to the time, which keeps the seconds added below one
// day: 2775600 seconds become 32 days and 10800 seconds.
NxDateTime NxScheduler::NextStart(const NxDateTime& start, const NxDateTime& interval) {
  const i64 seconds = IntervalSeconds(interval);
  NxDateTime next = start;
  next.Date() += static_cast<i32>(seconds / kSecondsPerDay);
  next.AddSeconds(static_cast<i32>(seconds % kSecondsPerDay));  // carries into the date
  return next;
}

// --- NxBaseScheduler ---

NxBaseScheduler::NxBaseScheduler(NxBase* base) : base_(base) { SetLastError(LoadTaskList()); }

// The save here and the load in the constructor run this class's own versions; an override in a
// derived class is not reached from either.
NxBaseScheduler::~NxBaseScheduler() { (void)SaveTaskList(); }

int NxBaseScheduler::LoadTaskList() { return 0; }
int NxBaseScheduler::SaveTaskList() { return 0; }
