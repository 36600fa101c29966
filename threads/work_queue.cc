// Work queues, their workers and the concurrency helper.
#include "inc/nxerror.h"
#include "inc/nxworkqueue.h"
#include "threads/posix_condition.h"
#include "threads/report.h"

namespace {

// The result condition's rule: its state counts the queued units that have
// not reported. Clear counts a unit on, set counts one off, a collector
// waits while units remain.
class PendingUnitsLogic : public ConditionLogic {
 public:
  // The floor at zero matters for units handled inline: they report without having been counted
  // on, and a count already at zero must stay there.
  int SafeSet(int* state, void*) override { return *state > 0 ? --*state : *state; }
  int SafeClear(int* state, void*) override { return ++*state; }
  int SafeTest(int* state) override { return *state > 0; }
  // One object can serve the condition of every NxResult, since the count is in the state passed
  // in and not here.
  static ConditionLogic* Instance() {
    static PendingUnitsLogic logic;
    return &logic;
  }
};

constexpr int kAppendRefused = -1;

}  // namespace

// The code starts as "not executed", so a calculation in which no unit reports cannot pass for a
// success. `reported` at 0 lets the first report overwrite it.
NxResult::NxResult()
    : condition(Condition::MakeCondition("ConcurrencyHelper")),
      code(ERR_NX_NOT_EXECUTED),
      concurrent(0),
      reported(0) {
  condition->SetLogic(PendingUnitsLogic::Instance());
}

NxResult::~NxResult() { delete condition; }

NxWorkUnit::~NxWorkUnit() { result = nullptr; }

// Announces a unit to its result before a worker can see it. Units without a result have no
// collector and are not counted.
void NxWorkUnit::HandledParallel() {
  if (result == nullptr) return;
  result->condition->Lock();
  result->concurrent = 1;
  result->condition->Unlock();
  result->condition->ClearCondition(nullptr);  // one more unit to wait for
}

NxWorkQueue::~NxWorkQueue() = default;

NxWorkQueue* NxWorkQueue::Create(int threads, void* context) {
  return new NxWorkQueueImpl(threads, context);
}

// The waiting rule.

int NxWorkQueueImplLogic::SafeTest(int*) {
  // Termination ends the wait even when the list is empty, so that idle workers get out of Next
  // with a null unit.
  return queue->units.IsEmpty() && queue->terminated == 0;
}

// `a` is the unit and `b` the int that Append returns to its caller. A refused unit gets neither
// Handle nor Aborted.
int NxWorkQueueImplLogic::SafeSetApp(int*, void* a, void* b) {
  NxWorkUnit* unit = static_cast<NxWorkUnit*>(a);
  int* result = static_cast<int*>(b);
  if (queue->terminated != 0) {
    *result = kAppendRefused;
    return 1;
  }
  *result = 0;
  // Without workers nobody would take the unit from the list, so the appending thread handles it
  // before Append returns.
  if (queue->threadCounter.Counter() > 0) {
    // Must precede the append: if a worker reported first, the count would still be 0, the report
    // would be lost on the floor, and the collector would wait for a unit that had already
    // finished.
    unit->HandledParallel();
    queue->units.Append(new NxQueueItem(unit));
    return 1;
  }
  unit->Handle(queue);
  return 0;
}

// The queue.

NxWorkQueueImpl::NxWorkQueueImpl(int threads, void* queueContext)
    : logic(this), condition(new POSIXCondition("WorkQueue")), context(queueContext) {
  // The workers wait on this condition as soon as they run, so its rule has to be in place before
  // the first one starts.
  condition->SetLogic(&logic);
  for (int i = 0; i < threads; ++i) IncreaseThreadCount();
}

// The workers use the condition and the list inside Next, so both are given up only after the
// thread counter has dropped to zero.
NxWorkQueueImpl::~NxWorkQueueImpl() {
  condition->Lock();
  terminated = 1;
  condition->Unlock();
  condition->SetCondition(nullptr);
  threadCounter.WaitForZero(NxCOND_INFINITE);
  delete condition;
  condition = nullptr;
  units.Clear();
}

// Terminate goes first because it calls Aborted on the queued units; the destructor alone just
// clears the list.
void NxWorkQueueImpl::Destroy() {
  Terminate();
  delete this;
}

int NxWorkQueueImpl::Append(NxWorkUnit* unit) {
  int result = 0;
  condition->SetConditionApp(unit, &result);
  return result;
}

// Gives -1 after termination, to tell a stopped queue from an empty one. Units a worker has
// already taken are not counted.
int NxWorkQueueImpl::Length() {
  condition->Lock();
  int length = 0;
  if (terminated != 0) {
    length = -1;
  } else {
    for (NxLinkedListItem* item = units.GetHead(); item != nullptr; item = item->GetNext()) {
      ++length;
    }
  }
  condition->Unlock();
  return length;
}

int NxWorkQueueImpl::Terminate() {
  condition->Lock();
  terminated = 1;
  condition->Unlock();
  condition->SetCondition(nullptr);  // the workers wake one another in turn
  condition->Lock();
  while (NxLinkedListItem* item = units.RemoveFirst()) {
    NxWorkUnit* unit = static_cast<NxQueueItem*>(item)->unit;
    delete item;
    if (unit == nullptr) break;
    unit->Aborted(this);
  }
  condition->Unlock();
  return 0;
}

int NxWorkQueueImpl::IncreaseThreadCount() {
  condition->Lock();
  NxQueueWorker* worker = new NxQueueWorker(this);
  const int rc = worker->Start(nullptr);
  condition->Unlock();
  return rc;
}

// The shared unit queues behind the waiting ones, and the worker that takes it ends. Append wraps
// it in a new item, so three calls queue three items for one unit and end three workers.
int NxWorkQueueImpl::DecreaseThreadCount() { return Append(NxDecreaseThreadCount::Instance()); }

int NxWorkQueueImpl::ThreadCount() { return threadCounter.Counter(); }

void* NxWorkQueueImpl::Context() { return context; }

NxWorkUnit* NxWorkQueueImpl::Next() {
  NxWorkUnit* unit = nullptr;
  bool wakeNext = false;
  do {
    condition->Lock();
    const bool stopped = terminated != 0;
    condition->Unlock();
    if (stopped) return nullptr;
    condition->WaitForCondition(1, NxCOND_INFINITE, nullptr);  // returns locked
    // Checked again because the queue may have been terminated during the wait; the remaining
    // units are then left to Terminate.
    if (terminated == 0) {
      if (NxLinkedListItem* item = units.RemoveFirst()) {
        unit = static_cast<NxQueueItem*>(item)->unit;
        delete item;
      }
    }
    // One wake-up may stand for several units. With two queued, the first worker takes one, finds
    // the list not empty and wakes another for the second; after termination the same chain passes
    // from worker to worker.
    wakeNext = !units.IsEmpty() || terminated != 0;
    const bool again = terminated == 0 && unit == nullptr;
    condition->Unlock();
    if (!again) break;
  } while (true);
  if (wakeNext) condition->SetCondition(nullptr);
  return unit;
}

// Workers.

NxQueueWorker::NxQueueWorker(NxWorkQueueImpl* owner)
    : NxThread("QueueWorker", "NxWorkQueue", 1), queue(owner) {
  // Ties the worker to the counter that SafeSetApp consults and the queue's destructor waits on,
  // so it must be set before Start.
  SetThreadCounter(&owner->threadCounter);
}

void* NxQueueWorker::Work(void*) {
  for (;;) {
    NxWorkUnit* unit = queue->Next();
    if (unit == nullptr || unit == NxDecreaseThreadCount::Instance()) break;
    unit->Handle(queue);
  }
  return nullptr;
}

NxDecreaseThreadCount* NxDecreaseThreadCount::Instance() {
  // Workers recognise this unit by its address, so there must be just one.
  static NxDecreaseThreadCount unit;
  return &unit;
}

namespace {
// Made when the library is loaded.
NxDecreaseThreadCount* const g_decreaseUnit = NxDecreaseThreadCount::Instance();
}  // namespace

// The concurrency helper.

void NxConcurrencyHelper::CalculateConcurrently() {
  // Opens a calculation for the calling thread. The assertion demands that CalculateResult has
  // collected the one before, as the record holds a single result.
  NxTLS* record = NxTLS::GetThreadLocalStorage();
  void* res = record->concurrencyResult;
  NX_THREADS_ASSERT(res == nullptr, "res == 0");
  record->concurrencyResult = new NxResult;
}

NxResult* NxConcurrencyHelper::GetResultObject() {
  return static_cast<NxResult*>(NxTLS::GetThreadLocalStorage()->concurrencyResult);
}

bool NxConcurrencyHelper::IsConcurrent() { return GetResultObject() != nullptr; }

void NxConcurrencyHelper::SetResult(NxResult* result, int code) {
  if (result == nullptr) return;
  result->condition->Lock();
  // Reports of 0, -5 and -7 in that order leave -5: the first replaces the initial code, the
  // second replaces a success, the third finds an error and is dropped.
  if (result->reported == 0) {
    result->code = code;
    result->reported = 1;
  } else if (result->code == 0) {
    result->code = code;  // a later error replaces an earlier success only
  }
  result->condition->Unlock();
  // Comes last because it can release the collector, which deletes the result.
  result->condition->SetCondition(nullptr);  // one unit fewer to wait for
}

// Must run on the thread that called CalculateConcurrently, whose record holds the result. A
// stored error wins over `code`; without a calculation `code` comes back unchanged.
int NxConcurrencyHelper::CalculateResult(int code) {
  NxTLS* record = NxTLS::GetThreadLocalStorage();
  NxResult* result = static_cast<NxResult*>(record->concurrencyResult);
  if (result == nullptr) return code;
  // Waits until every unit handed to a worker has reported; the state
  // counts them, so the wait ends at once when none went to a worker.
  result->condition->WaitForCondition(0, NxCOND_INFINITE, nullptr);
  result->condition->Lock();
  const int stored = result->code;
  result->condition->Unlock();
  delete result;
  record->concurrencyResult = nullptr;
  return stored != 0 ? stored : code;
}
