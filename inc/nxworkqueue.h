// Work queues and concurrent results.
//
// A work queue hands work units to a pool of worker threads; without
// workers a unit runs at once in the appending thread, so the same code
// works with and without parallelism. NxConcurrencyHelper lets the thread
// that hands out the work wait for all units and collect the first error.
//
// Thread-safe: the list, the terminated flag and the appends are guarded by
// the queue's condition. Handle of a queued unit runs in a worker without
// that lock; Handle of a unit run at once runs inside it, so such a unit
// must not append to the same queue.
#ifndef NX_INC_NXWORKQUEUE_H_
#define NX_INC_NXWORKQUEUE_H_

#include "inc/nxcond.h"
#include "inc/nxexport.h"
#include "inc/nxthread.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class NxWorkQueue;
class NxWorkQueueImpl;

// The result object of one collecting thread. The units of the result
// report into it through NxConcurrencyHelper::SetResult; the collector
// waits for every unit that was handed to a worker.
struct NX_EXPORT NxResult {
  NxResult();
  ~NxResult();
  NxResult(const NxResult&) = delete;
  NxResult& operator=(const NxResult&) = delete;

  // "ConcurrencyHelper"; its state counts the queued units that have not
  // reported yet. Owned.
  Condition* condition;
  int code;        // guarded by condition; ERR_NX_NOT_EXECUTED until a report
  u16 concurrent;  // guarded by condition; set once a unit went to a worker
  u16 reported;    // guarded by condition; set by the first report
};

// A piece of work. The result object is borrowed from the collecting
// thread (null: nobody collects). A queued unit reports through SetResult
// in Handle, or in Aborted when the queue is terminated before it ran.
class NX_EXPORT NxWorkUnit {
 public:
  explicit NxWorkUnit(NxResult* resultObject = nullptr) : result(resultObject) {}
  virtual ~NxWorkUnit();
  virtual void Handle(NxWorkQueue* queue) = 0;
  virtual void Aborted(NxWorkQueue* queue) = 0;

  // Marks the unit's result concurrent and counts one more unit to wait
  // for.
  void HandledParallel();
  NxResult* GetResult() const { return result; }

  NxWorkUnit(const NxWorkUnit&) = delete;
  NxWorkUnit& operator=(const NxWorkUnit&) = delete;

 protected:
  NxResult* result;  // not owned
};

class NX_EXPORT NxWorkQueue {
 public:
  // A new queue with `threads` workers (none for 0 or less). The caller
  // owns it and ends it with Destroy.
  static NxWorkQueue* Create(int threads, void* context);

  virtual ~NxWorkQueue();
  // Terminate, then delete the queue (waiting for every worker to end).
  virtual void Destroy() = 0;
  // 0, or -1 when the queue is terminated (the unit is neither queued nor
  // run).
  virtual int Append(NxWorkUnit* unit) = 0;
  // Waiting units, or -1 when terminated.
  virtual int Length() = 0;
  // Refuses further units and tells every waiting unit Aborted: 0.
  virtual int Terminate() = 0;
  virtual int IncreaseThreadCount() = 0;
  // Ends one worker: the result of appending the decrease unit.
  virtual int DecreaseThreadCount() = 0;
  // Running workers.
  virtual int ThreadCount() = 0;
  virtual void* Context() = 0;
  // The next unit for a worker, waiting while the queue is empty; null
  // once the queue is terminated.
  virtual NxWorkUnit* Next() = 0;
};

// The queue's waiting rule: "go" while units wait, "wait" while the list
// is empty and the queue runs; SafeSetApp does the append.
class NX_EXPORT NxWorkQueueImplLogic : public ConditionLogic {
 public:
  explicit NxWorkQueueImplLogic(NxWorkQueueImpl* owner) : queue(owner) {}
  int SafeTest(int* state) override;
  // a: the unit; b: an int* that receives the append's result.
  int SafeSetApp(int* state, void* a, void* b) override;

 private:
  NxWorkQueueImpl* queue;
};

// A list item holding a unit; destroying the item leaves the unit alone.
class NX_EXPORT NxQueueItem : public NxLinkedListItem {
 public:
  explicit NxQueueItem(NxWorkUnit* queued) : unit(queued) {}
  NxWorkUnit* unit;
};

class NX_EXPORT NxWorkQueueImpl : public NxWorkQueue {
 public:
  NxWorkQueueImpl(int threads, void* context);
  ~NxWorkQueueImpl() override;
  void Destroy() override;
  int Append(NxWorkUnit* unit) override;
  int Length() override;
  int Terminate() override;
  int IncreaseThreadCount() override;
  int DecreaseThreadCount() override;
  int ThreadCount() override;
  void* Context() override;
  NxWorkUnit* Next() override;

 private:
  friend class NxWorkQueueImplLogic;
  friend class NxQueueWorker;

  NxWorkQueueImplLogic logic;
  NxLinkedList units;                  // of NxQueueItem; guarded by condition
  Condition* condition;                // "WorkQueue", owned
  u32 terminated = 0;                  // guarded by condition
  NxResourceWatcher threadCounter;     // running workers
  void* context;
};

// A worker thread of a queue ("QueueWorker", deletes itself at its end).
class NX_EXPORT NxQueueWorker : public NxThread {
 public:
  explicit NxQueueWorker(NxWorkQueueImpl* owner);
  void* Work(void* argument) override;

 private:
  NxWorkQueueImpl* queue;
};

// The unit that ends the worker that takes it; one process-wide instance.
class NX_EXPORT NxDecreaseThreadCount : public NxWorkUnit {
 public:
  void Handle(NxWorkQueue*) override {}
  void Aborted(NxWorkQueue*) override {}
  static NxDecreaseThreadCount* Instance();
};

class NX_EXPORT NxConcurrencyHelper {
 public:
  // Opens a result object for the calling thread. REQUIRES: the thread has
  // none open (an assertion failure "res == 0" otherwise).
  static void CalculateConcurrently();
  // The calling thread's result object, or null.
  static NxResult* GetResultObject();
  static bool IsConcurrent();
  // A unit's report: the first report's code, and afterwards the first
  // non-zero one, are kept. Does nothing with null.
  static void SetResult(NxResult* result, int code);
  // Without a result object: code. Otherwise waits for every unit handed
  // to a worker, releases the result object and returns its code when it
  // is not 0, else the given code; ERR_NX_NOT_EXECUTED when nothing
  // reported.
  static int CalculateResult(int code);
};

#endif  // NX_INC_NXWORKQUEUE_H_
