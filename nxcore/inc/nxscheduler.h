// Background work of a local database: tasks queued with a start time and
// a repeat interval, run by the scheduler's own thread, which takes the
// task that is due, steps it while no other task becomes due, and queues
// it again for its next run.
//
// Thread-safety: the queue and the current entry are guarded by the
// section "NxScheduler::cs"; AddTask may be called from any thread and
// wakes the scheduler's thread through "NxScheduler::cond". Stop must not
// be called from the scheduler's thread. A task's state object is written
// by the task and by the scheduler's calls of Suspend, Resume and
// Shutdown, which run under the section.
#ifndef NX_NXCORE_INC_NXSCHEDULER_H_
#define NX_NXCORE_INC_NXSCHEDULER_H_

#include <atomic>

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class Condition;
class NxBase;
class NxCritSect;
class NxResourceWatcher;
class NxScheduler;

class NX_EXPORT NxTaskState {
 public:
  enum State : i32 {
    kNew = 0,
    kRunning = 1,
    kSuspended = 2,
    kFinished = 3,
    kShutdownRequested = 4,
    kPaused = 5,
  };

  NxTaskState() = default;
  virtual ~NxTaskState();
  virtual State GetState() const;
  virtual void SetState(State state);
  virtual int GetLastError() const;
  virtual void SetLastError(int code);
  // Derived states keep what they need across runs.
  virtual int Store(void* buffer, u32 size) = 0;
  virtual int Load(void* buffer, u32 size) = 0;

 private:
  std::atomic<i32> state_{kNew};
  std::atomic<i32> lastError_{0};
};

class NX_EXPORT NxTask {
 public:
  // Takes ownership of the state object.
  explicit NxTask(NxTaskState* state);
  virtual ~NxTask();
  NxTask(const NxTask&) = delete;
  NxTask& operator=(const NxTask&) = delete;

  // One step of the work: negative to stop with that error, 0 or more to
  // go on.
  virtual int NextStep() = 0;
  virtual NxTaskState* State();
  // Each answers ERR_NX_TASK_WRONG_STATE outside the state it needs:
  // running to suspended, suspended to running, running to paused, paused
  // to running.
  virtual int Suspend();
  virtual int Resume();
  // Asks a task that is not finished to shut down: 0.
  virtual int Shutdown();
  virtual int Pause();
  virtual int Continue();
  // "unknown"; tasks name themselves.
  virtual const NxString& GetID();

 private:
  NxTaskState* state_;  // owned
};

// A queued task with its next start and its repeat interval.
struct NX_EXPORT NxTaskListEntry {
  NxTaskListEntry(NxTask* t, const NxDateTime& start, const NxDateTime& every)
      : task(t), state(t != nullptr ? t->State() : nullptr), nextStart(start), interval(every) {}
  NxTask* task;         // owned while queued
  NxTaskState* state;   // the task's state object when the entry was made
  NxDateTime nextStart;
  // A span: its year counts 360 days, its month 30, plus its day and its
  // time of day.
  NxDateTime interval;
  NxTaskListEntry* next = nullptr;
};

// The scheduler's thread: takes due tasks and steps them until it is told
// to end. Deletes itself when it ends.
class NX_EXPORT NxBackgroundThread : public NxThread {
 public:
  NxBackgroundThread(NxResourceWatcher* watcher, NxScheduler* scheduler);
  ~NxBackgroundThread() override;
  void* Work(void* argument) override;
  void* Init(void* argument) override;
  void* Cleanup(void* argument) override;
  // Tells the thread to end.
  void EOL() { endOfLife_.store(1, std::memory_order_release); }

 private:
  bool Ending() const { return endOfLife_.load(std::memory_order_acquire) != 0; }

  NxResourceWatcher* watcher_;  // not owned
  NxScheduler* scheduler_;      // not owned
  std::atomic<u16> endOfLife_{0};
};

class NX_EXPORT NxScheduler {
 public:
  enum SchedulerState : i32 { kStopped = 0, kStarted = 1, kTaskOut = 2, kStopping = 3 };

  // Nothing stored by this scheduler: 0.
  virtual int LoadTaskList();
  virtual int SaveTaskList();
  NxScheduler();
  virtual ~NxScheduler();
  NxScheduler(const NxScheduler&) = delete;
  NxScheduler& operator=(const NxScheduler&) = delete;

  // In state stopped: loads the task list and starts; the load result (or
  // the error of a thread that could not start). Otherwise 0. The thread
  // is made once a task is queued, here or by a later AddTask.
  virtual int Start();
  // Ends the thread, if one was made, waits for it, and deletes every
  // queued task: 0.
  virtual int Stop();
  // Queues the task (owned from now on) by start time; with replace, a
  // running or queued task of the same id is asked to shut down. 0, or the
  // error of the started scheduler's thread that could not be made (the
  // task stays queued for the next start or task).
  virtual int AddTask(NxTask* task, const NxDateTime& start, const NxDateTime& interval,
                      u16 replace);
  // For the scheduler's thread: the next due task, waiting as needed;
  // null once the scheduler is stopping.
  virtual NxTask* GetTask();
  // The thread hands the current task back: a finished task is deleted,
  // another one queued again after its interval.
  virtual int UngetTask();
  // 1 while no queued task is due, else 0.
  virtual u16 Continue2WorkOnTask();
  // The last error, reset to 0.
  virtual int GetLastError();

  SchedulerState GetState() const { return state_.load(std::memory_order_acquire); }
  // The number of queued entries (not the current one).
  u32 QueuedCount() const;

  // The span of an interval in seconds, and a start moved by an interval.
  static i64 IntervalSeconds(const NxDateTime& interval);
  static NxDateTime NextStart(const NxDateTime& start, const NxDateTime& interval);

 protected:
  void Enqueue(NxTaskListEntry* entry, u16 replace);
  void SetLastError(int code) { lastError_.store(code, std::memory_order_relaxed); }

  // Makes and starts the thread unless it runs: 0 or the error.
  // REQUIRES: cs_ held.
  int StartThread();

  NxTaskListEntry* first_ = nullptr;    // guarded by cs_
  NxTaskListEntry* current_ = nullptr;  // guarded by cs_
  NxBackgroundThread* thread_ = nullptr;  // guarded by cs_
  NxResourceWatcher* watcher_ = nullptr;  // owned, guarded by cs_
  NxCritSect* cs_;                         // "NxScheduler::cs", owned
  Condition* cond_;                        // "NxScheduler::cond", owned
  std::atomic<SchedulerState> state_{kStopped};
  std::atomic<i32> lastError_{0};
};

// The scheduler of an open local database.
class NX_EXPORT NxBaseScheduler : public NxScheduler {
 public:
  // The load result becomes the last error.
  explicit NxBaseScheduler(NxBase* base);
  // Saves the task list first.
  ~NxBaseScheduler() override;
  int LoadTaskList() override;
  int SaveTaskList() override;
  NxBase* GetBase() const { return base_; }

 private:
  NxBase* base_;  // not owned
};

#endif  // NX_NXCORE_INC_NXSCHEDULER_H_
