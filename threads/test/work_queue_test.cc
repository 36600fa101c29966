// Work queues with and without workers, termination, fewer workers, and
// collecting results with the concurrency helper.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxworkqueue.h"
#include "threads/test/test_support.h"

namespace {

// Counts how often it was handled and aborted and reports a code.
class CountingUnit : public NxWorkUnit {
 public:
  explicit CountingUnit(NxResult* r = nullptr, int code = 0) : NxWorkUnit(r), code_(code) {}
  void Handle(NxWorkQueue* q) override {
    queue = q;
    handler = std::this_thread::get_id();
    ++handled;
    NxConcurrencyHelper::SetResult(result, code_);
  }
  void Aborted(NxWorkQueue*) override {
    ++aborted;
    NxConcurrencyHelper::SetResult(result, ERR_NX_NOT_EXECUTED);
  }
  std::atomic<int> handled{0};
  std::atomic<int> aborted{0};
  NxWorkQueue* queue = nullptr;
  std::thread::id handler;

 private:
  int code_;
};

// Blocks its worker until the test lets it go.
class BlockingUnit : public NxWorkUnit {
 public:
  void Handle(NxWorkQueue*) override {
    started.count_down();
    release.wait();
  }
  void Aborted(NxWorkQueue*) override {}
  std::latch started{1};
  std::latch release{1};
};

TEST(WorkQueue, WithoutWorkersUnitsRunInTheCaller) {
  int context = 0;
  NxWorkQueue* q = NxWorkQueue::Create(0, &context);
  EXPECT_EQ(q->Context(), &context);
  EXPECT_EQ(q->ThreadCount(), 0);
  NxConcurrencyHelper::CalculateConcurrently();
  CountingUnit unit(NxConcurrencyHelper::GetResultObject(), -17);
  EXPECT_EQ(q->Append(&unit), 0);
  EXPECT_EQ(unit.handled, 1);
  EXPECT_EQ(unit.queue, q);
  EXPECT_EQ(unit.handler, std::this_thread::get_id());
  EXPECT_EQ(q->Length(), 0);
  EXPECT_EQ(NxConcurrencyHelper::GetResultObject()->concurrent, 0);
  EXPECT_EQ(NxConcurrencyHelper::CalculateResult(3), -17);
  EXPECT_FALSE(NxConcurrencyHelper::IsConcurrent());
  q->Destroy();
}

TEST(WorkQueue, HundredUnitsOverFourWorkers) {
  NxWorkQueue* q = NxWorkQueue::Create(4, nullptr);
  EXPECT_EQ(q->ThreadCount(), 4);
  NxConcurrencyHelper::CalculateConcurrently();
  NxResult* result = NxConcurrencyHelper::GetResultObject();
  std::vector<CountingUnit*> units;
  for (int i = 0; i < 100; ++i) {
    // Unit 60 reports an error; the successes around it must not hide it.
    units.push_back(new CountingUnit(result, i == 60 ? -42 : 0));
    ASSERT_EQ(q->Append(units.back()), 0);
  }
  EXPECT_EQ(NxConcurrencyHelper::CalculateResult(5), -42);  // waits for all 100
  for (CountingUnit* u : units) {
    EXPECT_EQ(u->handled, 1);
    EXPECT_NE(u->handler, std::this_thread::get_id());
  }
  EXPECT_EQ(q->Length(), 0);
  q->Destroy();
  for (CountingUnit* u : units) delete u;
}

TEST(WorkQueue, TerminateRefusesNewUnitsAndAbortsWaitingOnes) {
  NxWorkQueue* q = NxWorkQueue::Create(1, nullptr);
  BlockingUnit blocker;
  ASSERT_EQ(q->Append(&blocker), 0);
  blocker.started.wait();  // the only worker is busy
  CountingUnit waiting[3];
  for (CountingUnit& u : waiting) ASSERT_EQ(q->Append(&u), 0);
  EXPECT_EQ(q->Length(), 3);
  EXPECT_EQ(q->Terminate(), 0);
  for (CountingUnit& u : waiting) {
    EXPECT_EQ(u.aborted, 1);
    EXPECT_EQ(u.handled, 0);
  }
  CountingUnit late;
  EXPECT_EQ(q->Append(&late), -1);
  EXPECT_EQ(late.handled, 0);
  EXPECT_EQ(q->Length(), -1);
  EXPECT_EQ(q->Next(), nullptr);
  blocker.release.count_down();
  q->Destroy();  // waits for the worker to end
}

TEST(WorkQueue, DecreaseThreadCountEndsOneWorker) {
  NxWorkQueue* q = NxWorkQueue::Create(2, nullptr);
  ASSERT_EQ(q->ThreadCount(), 2);
  EXPECT_EQ(q->DecreaseThreadCount(), 0);
  // The worker that took the decrease unit ends on its own.
  while (q->ThreadCount() != 1) std::this_thread::yield();
  CountingUnit unit;
  ASSERT_EQ(q->Append(&unit), 0);  // the remaining worker still works
  EXPECT_EQ(q->IncreaseThreadCount(), 0);
  EXPECT_EQ(q->ThreadCount(), 2);
  q->Destroy();
  EXPECT_EQ(unit.handled + unit.aborted, 1);
}

TEST(ConcurrencyHelper, Results) {
  // Nothing handled into the result.
  NxConcurrencyHelper::CalculateConcurrently();
  EXPECT_TRUE(NxConcurrencyHelper::IsConcurrent());
  EXPECT_EQ(NxConcurrencyHelper::CalculateResult(5), ERR_NX_NOT_EXECUTED);
  // A unit that reports 0 leaves the caller's code.
  NxConcurrencyHelper::CalculateConcurrently();
  NxConcurrencyHelper::SetResult(NxConcurrencyHelper::GetResultObject(), 0);
  EXPECT_EQ(NxConcurrencyHelper::CalculateResult(7), 7);
  // The first error is kept over later reports.
  NxConcurrencyHelper::CalculateConcurrently();
  NxResult* r = NxConcurrencyHelper::GetResultObject();
  NxConcurrencyHelper::SetResult(r, 0);
  NxConcurrencyHelper::SetResult(r, -3);
  NxConcurrencyHelper::SetResult(r, 0);
  NxConcurrencyHelper::SetResult(r, -4);
  EXPECT_EQ(NxConcurrencyHelper::CalculateResult(7), -3);
  // Without a result object.
  EXPECT_EQ(NxConcurrencyHelper::GetResultObject(), nullptr);
  EXPECT_EQ(NxConcurrencyHelper::CalculateResult(9), 9);
  NxConcurrencyHelper::SetResult(nullptr, -1);  // does nothing
}

TEST(ConcurrencyHelper, OpeningTwiceIsAnAssertion) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    NxConcurrencyHelper::CalculateConcurrently();
    NxConcurrencyHelper::CalculateConcurrently();
  });
  EXPECT_FALSE(child.ExitedWith(0));
  EXPECT_NE(child.err.find("res == 0"), std::string::npos) << child.err;
}

}  // namespace
