// The task scheduler on an injected clock: which task runs first, replacing
// a running task, yielding to a task that became due, intervals, and the
// task state rules. The scheduler's thread and the test meet at latches;
// the clock moves only when a task's step moves it.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_source.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxscheduler.h"

namespace {

// The injected clock: seconds since the epoch, in UTC (TZ is set so that
// local time is UTC).
std::atomic<long> g_now{1'700'000'000};
void FakeClock(timespec* now) {
  now->tv_sec = g_now.load();
  now->tv_nsec = 0;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = 1'700'000'000;
    previous_ = NxSetRealtimeClock(FakeClock);
  }
  void TearDown() override { NxSetRealtimeClock(previous_); }

  // The clock's time moved by `seconds`.
  static NxDateTime At(long seconds) {
    const long saved = g_now.exchange(g_now.load() + seconds);
    NxDateTime t;
    t.Now();
    g_now = saved;
    return t;
  }
  static NxDateTime Every(i8 days) { return NxDateTime(0, 0, days, 0, 0, 0); }

 private:
  NxRealtimeClock previous_ = nullptr;
};

class PlainState : public NxTaskState {
 public:
  int Store(void*, u32) override { return 0; }
  int Load(void*, u32) override { return 0; }
};

// A task that runs `step` for each of its steps; it finishes when the
// step answers 1.
class ScriptedTask : public NxTask {
 public:
  ScriptedTask(const char* id, std::function<int()> step)
      : NxTask(new PlainState), id_(id), step_(std::move(step)) {}
  int NextStep() override {
    const int rc = step_();
    if (rc == 1) State()->SetState(NxTaskState::kFinished);
    return rc;
  }
  const NxString& GetID() override { return id_; }

 private:
  NxString id_;
  std::function<int()> step_;
};

// What the tasks did, in order.
struct Journal {
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(what);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

TEST_F(SchedulerTest, AnEarlierStartRunsFirst) {
  Journal journal;
  std::latch done(2);
  NxScheduler scheduler;
  auto once = [&](const char* name) {
    return new ScriptedTask(name, [&journal, &done, name] {
      journal.Add(name);
      done.count_down();
      return 1;
    });
  };
  ASSERT_EQ(scheduler.AddTask(once("later"), At(-60), Every(1), 0), 0);
  ASSERT_EQ(scheduler.AddTask(once("earlier"), At(-120), Every(1), 0), 0);
  ASSERT_EQ(scheduler.Start(), 0);
  done.wait();
  EXPECT_EQ(scheduler.Stop(), 0);
  EXPECT_EQ(journal.Get(), (std::vector<std::string>{"earlier", "later"}));
  EXPECT_EQ(scheduler.QueuedCount(), 0u);  // finished tasks are dropped
}

TEST_F(SchedulerTest, ReplacingTheRunningTasksIdAsksItToShutDown) {
  std::latch running(1), release(1), finished(1);
  NxScheduler scheduler;
  ScriptedTask* first = new ScriptedTask("index", [&] {
    running.count_down();
    release.wait();
    return 0;
  });
  NxTaskState* firstState = first->State();
  ScriptedTask* replacement = new ScriptedTask("index", [&] {
    finished.count_down();
    return 1;
  });
  ASSERT_EQ(scheduler.AddTask(first, At(-1), Every(1), 0), 0);
  ASSERT_EQ(scheduler.Start(), 0);
  running.wait();
  ASSERT_EQ(scheduler.AddTask(replacement, At(-1), Every(1), 1), 0);
  EXPECT_EQ(firstState->GetState(), NxTaskState::kShutdownRequested);
  release.count_down();
  finished.wait();  // the first gave way (its replacement was due)
  EXPECT_EQ(scheduler.Stop(), 0);
}

TEST_F(SchedulerTest, AStepThatGoesOnYieldsOnceAnotherTaskIsDue) {
  Journal journal;
  std::latch otherRan(1);
  NxScheduler scheduler;
  int steps = 0;
  ScriptedTask* busy = new ScriptedTask("busy", [&] {
    if (++steps == 3) g_now += 600;  // the other task's start passes
    journal.Add("busy");
    return 0;
  });
  ScriptedTask* other = new ScriptedTask("other", [&] {
    journal.Add("other");
    otherRan.count_down();
    return 1;
  });
  ASSERT_EQ(scheduler.AddTask(busy, At(-1), Every(1), 0), 0);
  ASSERT_EQ(scheduler.AddTask(other, At(300), Every(1), 0), 0);
  ASSERT_EQ(scheduler.Start(), 0);
  otherRan.wait();
  EXPECT_EQ(scheduler.Stop(), 0);
  EXPECT_EQ(journal.Get(), (std::vector<std::string>{"busy", "busy", "busy", "other"}));
}

// The thread is made for the first task: a task queued before the start,
// the first one after a start with nothing queued, and one after a stop
// and a new start all run; a scheduler that never had a task stops at once.
TEST_F(SchedulerTest, ATaskRunsWhetherItCameBeforeOrAfterTheStart) {
  enum class Order { kBeforeStart, kAfterEmptyStart, kAfterRestart };
  const struct Case {
    const char* what;
    Order order;
  } cases[] = {
      {"queued before the start", Order::kBeforeStart},
      {"added after a start with nothing queued", Order::kAfterEmptyStart},
      {"added after a stop and a new start", Order::kAfterRestart},
  };
  for (const Case& c : cases) {
    std::latch ran(1);
    NxScheduler scheduler;
    auto task = [&ran] {
      return new ScriptedTask("t", [&ran] {
        ran.count_down();
        return 1;
      });
    };
    if (c.order == Order::kBeforeStart) {
      ASSERT_EQ(scheduler.AddTask(task(), At(-1), Every(1), 0), 0) << c.what;
    }
    ASSERT_EQ(scheduler.Start(), 0) << c.what;
    if (c.order == Order::kAfterRestart) {
      EXPECT_EQ(scheduler.Stop(), 0) << c.what;
      EXPECT_EQ(scheduler.GetState(), NxScheduler::kStopped) << c.what;
      ASSERT_EQ(scheduler.Start(), 0) << c.what;
    }
    // A task queued before the start may already be out on the scheduler's
    // thread: started means either state.
    const NxScheduler::SchedulerState state = scheduler.GetState();
    EXPECT_TRUE(state == NxScheduler::kStarted || state == NxScheduler::kTaskOut)
        << c.what << ": state " << state;
    if (c.order != Order::kBeforeStart) {
      ASSERT_EQ(scheduler.AddTask(task(), At(-1), Every(1), 0), 0) << c.what;
    }
    ran.wait();
    EXPECT_EQ(scheduler.Stop(), 0) << c.what;
    EXPECT_EQ(scheduler.GetState(), NxScheduler::kStopped) << c.what;
  }
}

// Threads adding the first tasks of a started scheduler at once: every task
// runs once, on the one thread the scheduler made, and the stop waits for it.
TEST_F(SchedulerTest, RacingFirstTasksAllRunOnOneThread) {
  constexpr int kAdders = 6;
  std::latch ran(kAdders);
  std::mutex mutex;
  std::vector<std::thread::id> runners;
  NxScheduler scheduler;
  ASSERT_EQ(scheduler.Start(), 0);
  const NxDateTime due = At(-1);  // At moves the shared clock: read once, here
  std::latch go(1);
  std::vector<std::thread> adders;
  std::atomic<int> added{0};
  for (int i = 0; i < kAdders; ++i) {
    adders.emplace_back([&] {
      go.wait();
      auto* task = new ScriptedTask("racer", [&] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          runners.push_back(std::this_thread::get_id());
        }
        ran.count_down();
        return 1;
      });
      if (scheduler.AddTask(task, due, Every(1), 0) == 0) added.fetch_add(1);
    });
  }
  go.count_down();
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(added.load(), kAdders);
  ran.wait();
  EXPECT_EQ(scheduler.Stop(), 0);
  ASSERT_EQ(runners.size(), static_cast<size_t>(kAdders));
  for (const std::thread::id& id : runners) EXPECT_EQ(id, runners.front());
}

TEST_F(SchedulerTest, IntervalsCountThirtyDayMonthsAndThreeHundredSixtyDayYears) {
  struct Case {
    NxDateTime interval;
    i64 seconds;
  } cases[] = {
      {NxDateTime(0, 0, 0, 0, 0, 30), 30},
      {NxDateTime(0, 0, 1, 2, 3, 4), 86400 + 7384},
      {NxDateTime(0, 1, 0, 0, 0, 0), 30 * 86400},
      {NxDateTime(1, 0, 0, 0, 0, 0), 360 * 86400},
      {NxDateTime(1, 2, 3, 0, 0, 0), (360 + 60 + 3) * 86400},
  };
  for (const Case& c : cases) EXPECT_EQ(NxScheduler::IntervalSeconds(c.interval), c.seconds);
  const NxDateTime next =
      NxScheduler::NextStart(NxDateTime(2024, 1, 31, 23, 0, 0), NxDateTime(0, 1, 0, 2, 0, 0));
  EXPECT_EQ(next, NxDateTime(2024, 3, 2, 1, 0, 0));  // 30 days and 2 hours, past midnight
}

TEST_F(SchedulerTest, TaskStatesChangeOnlyFromTheStateTheyNeed) {
  ScriptedTask task("t", [] { return 1; });
  NxTaskState* s = task.State();
  EXPECT_EQ(s->GetState(), NxTaskState::kNew);
  EXPECT_EQ(task.Suspend(), ERR_NX_TASK_WRONG_STATE);
  EXPECT_EQ(task.Resume(), ERR_NX_TASK_WRONG_STATE);
  EXPECT_EQ(task.Pause(), ERR_NX_TASK_WRONG_STATE);
  EXPECT_EQ(task.Continue(), ERR_NX_TASK_WRONG_STATE);
  s->SetState(NxTaskState::kRunning);
  EXPECT_EQ(task.Pause(), 0);
  EXPECT_EQ(task.Continue(), 0);
  EXPECT_EQ(task.Suspend(), 0);
  EXPECT_EQ(task.Resume(), 0);
  EXPECT_EQ(task.Shutdown(), 0);
  EXPECT_EQ(s->GetState(), NxTaskState::kShutdownRequested);
  s->SetState(NxTaskState::kFinished);
  EXPECT_EQ(task.Shutdown(), 0);
  EXPECT_EQ(s->GetState(), NxTaskState::kFinished);  // a finished task stays finished
  NxTask* plain = new ScriptedTask("x", [] { return 1; });
  EXPECT_EQ(plain->NxTask::GetID().Compare(NxString("unknown"), -1, 0xFFFF), 0);
  delete plain;
}

TEST_F(SchedulerTest, AStoppedSchedulerKeepsItsQueueAndTheLastErrorIsReadOnce) {
  NxScheduler scheduler;
  ASSERT_EQ(scheduler.AddTask(new ScriptedTask("a", [] { return 1; }), At(60), Every(1), 0), 0);
  EXPECT_EQ(scheduler.Stop(), 0);  // never started
  EXPECT_EQ(scheduler.QueuedCount(), 1u);
  EXPECT_EQ(scheduler.GetLastError(), 0);
  EXPECT_EQ(scheduler.Continue2WorkOnTask(), 1);  // not due yet
  g_now += 120;
  EXPECT_EQ(scheduler.Continue2WorkOnTask(), 0);
  EXPECT_EQ(scheduler.AddTask(nullptr, At(0), Every(1), 0), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(SchedulerTest, AFailingStepIsTheTasksLastErrorAndTheTaskComesBack) {
  std::latch failed(1), again(1);
  NxScheduler scheduler;
  int runs = 0;
  NxTaskState* state = nullptr;
  int seen = 0;
  ScriptedTask* task = new ScriptedTask("f", [&] {
    if (++runs == 1) {
      g_now += 2 * 86400;  // its next run is due at once
      failed.count_down();
      return ERR_NX_MEMORY;
    }
    seen = state->GetLastError();  // the task is deleted once it finished
    again.count_down();
    return 1;
  });
  state = task->State();
  ASSERT_EQ(scheduler.AddTask(task, At(-1), Every(1), 0), 0);
  ASSERT_EQ(scheduler.Start(), 0);
  failed.wait();
  again.wait();  // suspended between runs, resumed for the next
  EXPECT_EQ(seen, ERR_NX_MEMORY);
  EXPECT_EQ(scheduler.Stop(), 0);
}

}  // namespace
