// Base-level transactions of the database handle, its default and current
// transaction, default lock and watch, and the last error.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "inc/nxcallback.h"
#include "inc/nxexcmgr.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::OpenableBase;

namespace {

// Each test starts on a base that is connected and open in a started kernel, with transactions run
// by the base. No transaction has been made yet at that point: the first call that needs the
// current one makes the default, so a test that wants to see the base before that must look first.
class BaseTransactionTest : public ::testing::Test {
 protected:
  // The order matters: Open refuses with ERR_NX_NOT_CONNECTED until Connect has put the handle
  // into the connected state. ASSERT is used throughout because a test body on a half-opened base
  // would only report follow-up errors.
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    pNIXO->transactionBehavior = NxTransactionByBase;
    ASSERT_EQ(base_.Connect("LOCAL"), 0);
    ASSERT_EQ(base_.Open("/d/sales", NxOPEN_RW, nullptr, 1), 0);
  }
  // This flag is not part of the fixture and outlives it, so it is put back to 0 for whatever test
  // runs next in the same process.
  void TearDown() override { processIsCMS = 0; }

  // Looked up anew on each call, since a test may exchange the default transaction. The result is
  // null when the current transaction holds no resource of base_.
  NxTransactionResource* Resource() { return base_.CurrentTransactionResource(); }

  // The kernel must be declared before the base: members are destroyed in reverse order, and the
  // base's destructor calls Close, which still needs the root to remove the base from its list.
  nxtest::StartedKernel kernel_{nxtest::ModuleConfig()};
  OpenableBase base_;
};

TEST_F(BaseTransactionTest, TheDefaultTransactionIsCurrentWithoutAnother) {
  // This call has to come before GetDefaultTransaction, which only reports the default and returns
  // null until something has made it.
  NxTransaction* t = base_.CurrentTransaction();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, base_.GetDefaultTransaction());
  EXPECT_EQ(base_.CurrentTransaction(), t);
  ASSERT_NE(Resource(), nullptr);
  EXPECT_EQ(Resource()->GetBase(), &base_);
  // Without a thread's transaction there is no resource "without default".
  EXPECT_EQ(base_.GetCurrentTransactionResourceNoDefault(), nullptr);
}

// Begin, commit and abort return the level they leave behind, here 1, 2, 1 and 0. The handle and
// its default transaction must agree on the level after each step.
TEST_F(BaseTransactionTest, LevelsRiseAndFallWithTheOwningTransaction) {
  EXPECT_EQ(base_.TransactionLevel(), 0);
  EXPECT_EQ(base_.BeginTransaction(nullptr), 1);
  EXPECT_EQ(base_.BeginTransaction(nullptr), 2);
  EXPECT_EQ(base_.GetDefaultTransaction()->GetLevel(), 2);
  EXPECT_EQ(base_.TransactionLevel(), 2);
  EXPECT_EQ(base_.CommitTransaction(), 1);
  EXPECT_EQ(base_.GetDefaultTransaction()->GetLevel(), 1);
  EXPECT_EQ(base_.AbortTransaction(), 0);
  EXPECT_EQ(base_.GetDefaultTransaction()->GetLevel(), 0);
  EXPECT_EQ(base_.TransactionLevel(), 0);
}

TEST_F(BaseTransactionTest, NestedLevelsKeepTheRunningSettings) {
  NxTransProps outer(1, 0, 0);
  ASSERT_EQ(base_.BeginTransaction(&outer), 1);
  NxTransProps same(1, 0, 0);
  EXPECT_EQ(base_.BeginTransaction(&same), 2);
  // Only the third value differs from the running transaction's. The begin still counts, so the
  // level goes from 2 to 3, but the caller gets a warning in place of the level, and the check
  // point stays at the outer 0 instead of becoming 5.
  NxTransProps otherCheckPoint(1, 0, 5);
  EXPECT_EQ(base_.BeginTransaction(&otherCheckPoint), WRN_NX_INCOMPATIBLE_NESTED_OPTIONS);
  EXPECT_EQ(base_.TransactionLevel(), 3);
  EXPECT_EQ(Resource()->GetCheckPoint(), 0);
}

TEST_F(BaseTransactionTest, RefusedBegins) {
  ASSERT_EQ(base_.BeginTransaction(nullptr), 1);
  // A batch level inside a running transaction needs the process's consent.
  NxTransProps batch(0, 0, 0);
  // A refused begin must leave the level untouched, or the caller's commits would no longer pair
  // with its begins.
  EXPECT_EQ(base_.BeginTransaction(&batch), ERR_NX_INCOMPATIBLE_TRANSACTION);
  EXPECT_EQ(base_.TransactionLevel(), 1);
  // With this switched off even a begin without properties is refused, which would otherwise have
  // returned level 2.
  Resource()->SetAllowsNestedTransactions(0);
  EXPECT_EQ(base_.BeginTransaction(nullptr), ERR_NX_NESTED_TRANS_NOT_ALLOWED);
  EXPECT_EQ(base_.TransactionLevel(), 1);
}

TEST_F(BaseTransactionTest, WithoutAResourceNothingRuns) {
  // A default transaction that holds no resource of this base.
  delete base_.SetDefaultTransaction(new NxTransaction());
  // Since a default transaction exists, the lookup does not make another one, and the resource
  // stays null.
  EXPECT_EQ(base_.CurrentTransactionResource(), nullptr);
  EXPECT_EQ(base_.CommitTransaction(), ERR_NX_NO_TRANSACTION_RUNNING);
  EXPECT_EQ(base_.AbortTransaction(), ERR_NX_NO_TRANSACTION_RUNNING);
  // The level shares its return value with the error codes, so no resource is reported as an error
  // and stays distinct from level 0, where a resource exists but nothing has begun.
  EXPECT_EQ(base_.TransactionLevel(), ERR_NX_NO_TRANSACTION_RUNNING);
  EXPECT_EQ(base_.ActivateAccessPattern("p"), ERR_NX_NO_TRANSACTION_RUNNING);
}

TEST_F(BaseTransactionTest, TransactionObjectModeRefusesEveryBaseLevelCall) {
  // The mode is changed after the base was opened and still takes effect, so the calls read it
  // each time they run.
  pNIXO->transactionBehavior = NxTransactionByObject;
  EXPECT_EQ(base_.BeginTransaction(nullptr), ERR_NX_TRANSACTION_WRONG_BEHAVIOUR);
  EXPECT_EQ(base_.CommitTransaction(), ERR_NX_TRANSACTION_WRONG_BEHAVIOUR);
  EXPECT_EQ(base_.AbortTransaction(), ERR_NX_TRANSACTION_WRONG_BEHAVIOUR);
  EXPECT_EQ(base_.TransactionLevel(), ERR_NX_TRANSACTION_WRONG_BEHAVIOUR);
  EXPECT_EQ(base_.ActivateAccessPattern("p"), ERR_NX_TRANSACTION_WRONG_BEHAVIOUR);
}

TEST_F(BaseTransactionTest, EvalLockAndWatch) {
  NxLockSpec defaultLock(NxLK_WRITEvWRITE, NxFLAT);
  NxWatchSpec defaultWatch(NxWATCH_UPDATE, NxFLAT);
  base_.SetDefaultLock(&defaultLock);
  base_.SetDefaultWatch(&defaultWatch);
  ASSERT_NE(base_.GetDefaultLock(), nullptr);
  // The mode is compared, not the address, so the check holds whether the base keeps the caller's
  // object or one of its own.
  EXPECT_EQ(base_.GetDefaultLock()->mode, NxLK_WRITEvWRITE);

  NxLockSpec given(NxLK_READvWRITE, NxFLAT);
  NxLockSpec none(NxLK_NONE, NxFLAT);
  // Null and the NIL constant mean different things: null asks for the default, here
  // NxLK_WRITEvWRITE, while NIL asks for no lock even though a default is set.
  struct LockCase {
    const NxLockSpec* spec;
    NxLockMode expected;  // NxLK_NONE: no specification
  } locks[] = {
      {NxNIL_LOCKSPEC, NxLK_NONE},
      {nullptr, NxLK_WRITEvWRITE},
      {&given, NxLK_READvWRITE},
      {&none, NxLK_NONE},
  };
  for (const LockCase& c : locks) {
    const NxLockSpec* chosen = base_.EvalLock(c.spec);
    // A null result and a specification with mode NONE both mean no lock, so the two are folded
    // into one value before comparing.
    EXPECT_EQ(chosen != nullptr ? chosen->mode : NxLK_NONE, c.expected);
  }

  NxWatchSpec watched(NxWATCH_DELETE, NxFLAT);
  NxWatchSpec unwatched(NxWATCH_NONE, NxFLAT);
  // Watches follow the same rules as locks: NIL gives none, null gives the default NxWATCH_UPDATE,
  // and a given specification wins over the default.
  struct WatchCase {
    const NxWatchSpec* spec;
    NxWatchMode expected;
  } watches[] = {
      {NxNIL_WATCHSPEC, NxWATCH_NONE},
      {nullptr, NxWATCH_UPDATE},
      {&watched, NxWATCH_DELETE},
      {&unwatched, NxWATCH_NONE},
  };
  for (const WatchCase& c : watches) {
    const NxWatchSpec* chosen = base_.EvalWatch(c.spec);
    EXPECT_EQ(chosen != nullptr ? chosen->mode : NxWATCH_NONE, c.expected);
  }

  // Without defaults, null asks for nothing.
  base_.SetDefaultLock(nullptr);
  base_.SetDefaultWatch(nullptr);
  EXPECT_EQ(base_.EvalLock(nullptr), nullptr);
  EXPECT_EQ(base_.EvalWatch(nullptr), nullptr);
}

TEST_F(BaseTransactionTest, LastBaseError) {
  NxTransactionResource* resource = Resource();
  ASSERT_NE(resource, nullptr);
  // The resource's own error comes first. In the third row the base holds -1500 and the resource
  // 0: asking without a resource gives -1500, asking with it gives 0, whereas ERR_NX_NOT_OPENED in
  // the second row does show through.
  struct Case {
    int ofBase;
    int ofResource;
    int withResource;
  } cases[] = {
      {0, 0, 0},
      {ERR_NX_NOT_OPENED, 0, ERR_NX_NOT_OPENED},
      // Without its own error a resource shows only the handle's errors.
      {-1500, 0, 0},
      {ERR_NX_NOT_OPENED, ERR_NX_IS_OPENED, ERR_NX_IS_OPENED},
      {0, 9001, 9001},
  };
  for (const Case& c : cases) {
    base_.SetLastBaseError(c.ofBase);  // no thread's transaction: kept in the base
    resource->SetLastBaseError(c.ofResource);
    // The casts pick the overload, because a bare nullptr or 0 would not say clearly which one is
    // meant.
    EXPECT_EQ(base_.GetLastBaseError(static_cast<NxTransactionResource*>(nullptr)), c.ofBase);
    EXPECT_EQ(base_.GetLastBaseError(resource), c.withResource);
    EXPECT_EQ(base_.GetLastBaseError(static_cast<u16>(0)), c.ofBase);
  }
}

TEST_F(BaseTransactionTest, TheExceptionManagerOfTheCurrentResourceDecides) {
  // An argument of 0 asks for the base's own manager, 1 for that of the current resource, with the
  // base's own as the fallback.
  EXPECT_EQ(base_.GetExcMgr(0), base_.GetThisExcMgr());
  NxExcMgr* own = Resource()->GetExcMgr();
  EXPECT_EQ(base_.GetExcMgr(1), own != nullptr ? own : base_.GetThisExcMgr());
  // Without a resource of this base, the base's own decides.
  delete base_.SetDefaultTransaction(new NxTransaction());
  EXPECT_EQ(base_.GetExcMgr(1), base_.GetThisExcMgr());
}

// A handler for each way of asking for action-pending calls.
class Pending : public NxCallback {
 public:
  // Not virtual: it is reached only through the member pointer handed to SetActionPending.
  int Answer(int) { return 0; }
};
// Adds nothing to its base class, since being installed is enough to raise the pending rate.
class Actions : public NxActionCallback {};

TEST_F(BaseTransactionTest, ThePendingRateAsksTheChosenExceptionManager) {
  EXPECT_EQ(base_.GetPendingRate(), 0) << "no handler";
  // The handlers must go to the manager that GetExcMgr(1) chooses, because that is the one the
  // rate is read from.
  NxExcMgr* chosen = base_.GetExcMgr(1);
  ASSERT_NE(chosen, nullptr);
  Actions actions;
  chosen->SetActionCallback(&actions);
  EXPECT_EQ(base_.GetPendingRate(), 1) << "an action callback";
  // The action callback is taken out first, so that the next rate of 1 can come only from the
  // pending method.
  chosen->SetActionCallback(nullptr);
  EXPECT_EQ(base_.GetPendingRate(), 0);
  Pending pending;
  chosen->SetActionPending(&pending, static_cast<NxFuncInt>(&Pending::Answer));
  EXPECT_EQ(base_.GetPendingRate(), 1) << "a pending method";
  // An empty reference removes the pending method, and with it the manager's link to the local
  // object, before that object goes out of scope.
  NxMethodRef none;
  (void)chosen->ChangeActionPending(none);
  EXPECT_EQ(base_.GetPendingRate(), 0);
}

TEST_F(BaseTransactionTest, TheResourceListByIndex) {
  // Valid indexes run from 0 to count - 1. The count may be 0, and then index 0 is already
  // refused.
  const int count = base_.GetNumTransactionResources();
  NxTransactionResource* resource = nullptr;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(base_.GetTransactionResource(resource, i), 0);
    EXPECT_NE(resource, nullptr);
  }
  EXPECT_NE(base_.GetTransactionResource(resource, count), 0);
  // A failed lookup clears the output, so a caller cannot go on with the resource of an earlier
  // call.
  EXPECT_EQ(resource, nullptr);
  EXPECT_NE(base_.GetTransactionResource(resource, -1), 0);
}

// Threads without a transaction of their own whose first calls race all
// get the one default transaction; the base lists one resource of it, and
// the transactions the losers made are gone again.
TEST_F(BaseTransactionTest, RacingFirstCallsShareOneDefaultTransaction) {
  // If the default existed already, the threads would merely read it and nothing would race.
  ASSERT_EQ(base_.GetDefaultTransaction(), nullptr);
  ASSERT_EQ(base_.GetNumTransactionResources(), 0);
  constexpr int kThreads = 8;
  // Each thread writes only its own element and the elements are read after the joins, so no lock
  // is needed.
  std::vector<NxTransaction*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Each worker counts itself in and then spins until all eight are there, which brings their
      // first calls as close together as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[t] = base_.CurrentTransaction();
    });
  }
  for (std::thread& worker : workers) worker.join();

  NxTransaction* made = base_.GetDefaultTransaction();
  ASSERT_NE(made, nullptr);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], made) << "thread " << t;
  ASSERT_EQ(base_.GetNumTransactionResources(), 1);
  NxTransactionResource* listed = nullptr;
  ASSERT_EQ(base_.GetTransactionResource(listed, 0), 0);
  // The one listed resource must belong to the transaction that won, not to one that was thrown
  // away.
  EXPECT_EQ(listed, made->GetResource(&base_));
}

}  // namespace
