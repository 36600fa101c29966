/*
 * Checks a condition whose rules lie in a replaceable logic object, and two counters that are
 * waited on until they reach zero. A logic works on a plain int: SafeSet and SafeClear change it,
 * and SafeTest gives 1 while a waiter must keep waiting and 0 once it may pass.
 */
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "inc/nxcond.h"
#include "threads/report.h"

namespace {

TEST(Condition, TimedWaitReturnsTimeOutAfterAtLeastItsTime) {
  std::unique_ptr<Condition> cond(Condition::MakeCondition("c"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(cond->WaitForCondition(0, 100, nullptr), ERR_NX_CS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

// The setter may run before or after the wait begins. Both orders pass, because the state stays 1
// until ClearCondition puts it back to 0.
TEST(Condition, SetWakesTheWaiterAndKeepLockedHoldsTheLock) {
  std::unique_ptr<Condition> cond(Condition::MakeCondition("c"));
  std::thread setter([&] { cond->SetCondition(nullptr); });
  EXPECT_EQ(cond->WaitForCondition(1, NxCOND_INFINITE, nullptr), 0);
  EXPECT_EQ(cond->Unlock(), 1);  // the caller held the lock
  setter.join();
  EXPECT_EQ(cond->ClearCondition(nullptr), 0);
  char info[32];
  cond->GetInfo(info, sizeof info);
  EXPECT_STREQ(info, "cond-val: 0");
}

TEST(Condition, LogicsChangeTheStateAsTheyShould) {
  struct Case {
    ConditionLogic* logic;
    int start, afterSet, afterClear, testAtStart;
  };
  // ReaderCounter and __ResourceLogic count down on set and up on clear, as in 2, 1, 2. In the
  // lockable logic bit 31 marks it closed and the low bits count: 0x80000001 is closed with one
  // user left.
  const Case cases[] = {
      {ConditionLogic::Default(), 0, 1, 0, 1},
      {ReaderCounter::Instance(), 2, 1, 2, 1},
      {__ResourceLogic::Instance(), 1, 0, 1, 1},
      {__LockableResourceLogic::Instance(), static_cast<int>(0x80000001u),
       static_cast<int>(0x80000000u), static_cast<int>(0x80000001u), 1},
  };
  for (const Case& c : cases) {
    int state = c.start;
    EXPECT_EQ(c.logic->SafeTest(&state), c.testAtStart);
    c.logic->SafeSet(&state, nullptr);
    EXPECT_EQ(state, c.afterSet);
    c.logic->SafeClear(&state, nullptr);
    EXPECT_EQ(state, c.afterClear);
  }
  u32 readers = 5;
  int state = 1;
  ReaderCounter::Instance()->SafeSet(&state, &readers);
  EXPECT_EQ(readers, 4u);
  int zero = 0;
  EXPECT_EQ(__ResourceLogic::Instance()->SafeTest(&zero), 0);
  state = -1;
  EXPECT_EQ(ConditionLogic::Default()->SafeSetApp(&state, nullptr, nullptr), 1);
}

TEST(Condition, ClearIsRefusedWhileTheStateIsNegative) {
  std::unique_ptr<Condition> cond(Condition::MakeCondition("c"));
  // Under this logic a set subtracts one, which takes the fresh state 0 below zero.
  cond->SetLogic(__ResourceLogic::Instance());
  cond->SetCondition(nullptr);  // state -1
  EXPECT_EQ(cond->ClearCondition(nullptr), -1);
  EXPECT_EQ(cond->Lock(), -1);
  cond->Unlock();
}

TEST(NxResourceWatcher, CountsToZeroAndReleasesTheWaiter) {
  NxResourceWatcher watcher;
  EXPECT_EQ(watcher.IncrementCounter(), 1);
  EXPECT_EQ(watcher.IncrementCounter(), 2);
  std::latch waiting(1);
  std::thread user([&] {
    waiting.wait();
    watcher.DecrementCounter();
    watcher.DecrementCounter();
  });
  // Released only after both increments, so the count cannot touch zero early. The decrements may
  // still finish before the wait starts, which passes too.
  waiting.count_down();
  EXPECT_EQ(watcher.WaitForZero(0), 0);
  EXPECT_EQ(watcher.Counter(), 0);
  user.join();
  EXPECT_EQ(watcher.Reset(), 0);
}

TEST(NxLockableResourceWatcher, ClosesWhileItsOwnerWaitsAndResetOpensIt) {
  NxLockableResourceWatcher watcher;
  watcher.IncrementCounter();
  watcher.IncrementCounter();
  std::thread users([&] {
    while (watcher.Counter() >= 0) std::this_thread::yield();  // closed: bit 31 set
    // Closed with two users the counter is 0x80000002. The refused increment leaves nothing
    // behind, so two decrements reach 0x80000000 and free the owner.
    EXPECT_EQ(watcher.IncrementCounter(), -1);
    watcher.DecrementCounter();
    watcher.DecrementCounter();
  });
  EXPECT_EQ(watcher.WaitForZero(0), 0);
  users.join();
  // The end of the wait does not reopen it; only Reset clears bit 31, and counting then starts at
  // 1 again.
  EXPECT_EQ(static_cast<u32>(watcher.Counter()), 0x80000000u);
  EXPECT_EQ(watcher.IncrementCounter(), -1);
  EXPECT_EQ(watcher.Reset(), 0);
  EXPECT_EQ(watcher.IncrementCounter(), 1);
}

}  // namespace
