// The application transaction: its resource list, nesting over every
// resource with the roll-back of a failed begin, the first error of a
// commit across databases, two-phase prepare, registration and
// deregistration of resources, the settings that reshape resources, and
// the thread's current transaction around each operation.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxrwmutex.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtxnchangeset.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjspace.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/kernel/fake_base.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/trans/probe_object.h"
#include "nxcore/test/trans/txn_test_util.h"
#include "storage/log_sync.h"

namespace {

using nxtest::Journal;
using nxtest::TxnBase;
using nxtest::ScriptedResource;

// ---------------------------------------------------------------------------
// Resource list

TEST(TransactionResourceList, KeepsTheOrderOfAdditionAcrossItsFirstField) {
  TxnBase a("a");
  TxnBase b("b");
  TxnBase c("c");
  nxtest::TestResource ra(&a);
  nxtest::TestResource rb(&b);
  nxtest::TestResource rc(&c);
  NxTransactionResourceList list;
  NxTransactionResource* got = &ra;
  EXPECT_EQ(list.GetNumTransactions(), 0u);
  EXPECT_EQ(list.GetTransaction(0, got), -502);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(list.Add(&ra), 0);
  ASSERT_EQ(list.Add(&rb), 0);
  ASSERT_EQ(list.Add(&rc), 0);
  EXPECT_EQ(list.GetNumTransactions(), 3u);
  EXPECT_EQ(list.GetResource(&b), &rb);
  EXPECT_EQ(list.IsInList(&rc), 1);
  EXPECT_NE(list.GetTransaction(3, got), 0);

  // Removing the first moves the oldest further resource into its place.
  EXPECT_EQ(list.Remove(&ra), 0);
  ASSERT_EQ(list.GetTransaction(0, got), 0);
  EXPECT_EQ(got, &rb);
  ASSERT_EQ(list.GetTransaction(1, got), 0);
  EXPECT_EQ(got, &rc);
  EXPECT_EQ(list.IsInList(&ra), 0);
  EXPECT_EQ(list.GetResource(&a), nullptr);

  rc.SetLevel(3);
  EXPECT_EQ(list.HighestTransactionLevel(), 3);
  rc.SetLevel(0);
  EXPECT_EQ(list.Remove(&rc), 0);
  EXPECT_EQ(list.Remove(&rb), 0);
  EXPECT_EQ(list.GetNumTransactions(), 0u);
  EXPECT_EQ(list.HighestTransactionLevel(), 0);
}

// ---------------------------------------------------------------------------
// The world: three open bases and a transaction over scripted resources.

class TransactionTest : public ::testing::Test {
 protected:
  ScriptedResource* Join(TxnBase* base) {
    auto* resource = new ScriptedResource(base, &journal_);
    EXPECT_EQ(txn_->RegisterResource(resource), 0);
    return resource;
  }

  Journal journal_;
  TxnBase sales_{"sales"};
  TxnBase stock_{"stock"};
  TxnBase staff_{"staff"};
  std::unique_ptr<NxTransaction> txn_ = std::make_unique<NxTransaction>();
};

TEST_F(TransactionTest, BeginWithoutResourcesChangesNothing) {
  EXPECT_EQ(txn_->Begin(), ERR_NX_TRANSACTION_NO_RESOURCE);
  EXPECT_EQ(txn_->GetLevel(), 0);
  EXPECT_EQ(txn_->Commit(), ERR_NX_NO_TRANSACTION_RUNNING);
  EXPECT_EQ(txn_->Prepare(), 1);
}

TEST_F(TransactionTest, BeginOpensALevelOnEveryResourceInOrder) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  EXPECT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->Begin(), 2);
  EXPECT_EQ(a->GetLevel(), 2);
  EXPECT_EQ(b->GetLevel(), 2);
  EXPECT_EQ(journal_, (Journal{"begin sales", "begin stock", "begin sales", "begin stock"}));
  EXPECT_EQ(txn_->Commit(), 1);
  EXPECT_EQ(txn_->Commit(), 0);
  EXPECT_EQ(sales_.storage.commits, 1);
  EXPECT_EQ(stock_.storage.commits, 1);
}

TEST_F(TransactionTest, AFailingBeginRollsBackOnlyTheResourcesBegunBeforeIt) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  ScriptedResource* c = Join(&staff_);
  b->beginResult = ERR_NX_MEMORY;
  journal_.clear();
  EXPECT_EQ(txn_->Begin(), ERR_NX_MEMORY);
  EXPECT_EQ(journal_, (Journal{"begin sales", "begin stock", "abort sales"}));
  EXPECT_EQ(txn_->GetLevel(), 0);
  EXPECT_EQ(a->GetLevel(), 0);
  EXPECT_EQ(c->GetLevel(), 0);
}

TEST_F(TransactionTest, ALevelMismatchAbortsTheResourceAndThoseBeforeIt) {
  Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  Join(&staff_);
  ASSERT_EQ(txn_->Begin(), 1);
  b->beginResult = 5;  // answers a level the transaction does not have
  journal_.clear();
  EXPECT_EQ(txn_->Begin(), ERR_NX_TRANSACTION_WRONG_LEVEL);
  EXPECT_EQ(journal_, (Journal{"begin sales", "begin stock", "abort stock", "abort sales"}));
  EXPECT_EQ(txn_->GetLevel(), 1);
}

TEST_F(TransactionTest, ABatchTransactionRefusesANestedBeginBeforeAnything) {
  ASSERT_EQ(txn_->SetUseShadowIndexes(0), 0);
  Join(&sales_);
  ASSERT_EQ(txn_->Begin(), 1);
  journal_.clear();
  EXPECT_EQ(txn_->Begin(), ERR_NX_NESTED_TRANS_NOT_ALLOWED);
  EXPECT_TRUE(journal_.empty());
  EXPECT_EQ(txn_->GetLevel(), 1);
}

TEST_F(TransactionTest, ARegisteredResourceGetsItsRecordBuffersFromTheObjectManager) {
  // Without buffers no object of the base could be stored or read through
  // the resource.
  NxMgr manager(nullptr, 2, &stock_);
  stock_.SetNxMgr(&manager);
  ScriptedResource* resource = Join(&stock_);
  EXPECT_NE(resource->GetBufferCollection(), nullptr);
  stock_.SetNxMgr(nullptr);
}

TEST_F(TransactionTest, RegistrationRefusesDuplicatesAndClosedBases) {
  Join(&sales_);
  ScriptedResource second(&sales_, &journal_);
  EXPECT_EQ(txn_->RegisterResource(&second), ERR_NX_TRANSACTION_IS_REGISTERED);
  // A closed base wins over the duplicate.
  sales_.state = NxCONNECTED;
  EXPECT_EQ(txn_->RegisterResource(&second), ERR_NX_NO_DATABASE);
  EXPECT_EQ(txn_->RegisterResource(nullptr), ERR_NX_TRANSACTION_NO_RESOURCE);
  EXPECT_EQ(second.GetOwner(), nullptr);
  EXPECT_EQ(txn_->GetResources().GetNumTransactions(), 1u);
  sales_.state = NxOPENED;
}

TEST_F(TransactionTest, AResourceJoiningARunningTransactionIsBegunOncePerLevel) {
  Join(&sales_);
  ASSERT_EQ(txn_->Begin(), 1);
  ASSERT_EQ(txn_->Begin(), 2);
  journal_.clear();
  ScriptedResource* late = Join(&stock_);
  EXPECT_EQ(journal_, (Journal{"begin stock", "begin stock"}));
  EXPECT_EQ(late->GetLevel(), 2);
  EXPECT_EQ(late->GetOwner(), txn_.get());
  EXPECT_EQ(stock_.GetTransactionResource(0), late);
}

TEST_F(TransactionTest, CommitOfTwoBasesKeepsTheFirstCommittedWhenTheSecondFails) {
  Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  ASSERT_EQ(txn_->Begin(), 1);
  b->commitResult = ERR_NX_MEMORY;
  EXPECT_EQ(txn_->Commit(), ERR_NX_MEMORY);
  EXPECT_EQ(sales_.storage.commits, 1);
  EXPECT_EQ(txn_->GetLevel(), 0);
}

TEST_F(TransactionTest, CommitReportsTheFirstErrorAndStillCommitsEveryResource) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  ScriptedResource* c = Join(&staff_);
  ASSERT_EQ(txn_->Begin(), 1);
  a->commitResult = ERR_NX_RANGE;
  b->commitResult = ERR_NX_MEMORY;
  journal_.clear();
  EXPECT_EQ(txn_->Commit(), ERR_NX_RANGE);
  EXPECT_EQ(journal_, (Journal{"commit sales", "commit stock", "commit staff"}));
  EXPECT_EQ(c->GetLevel(), 0);
}

TEST_F(TransactionTest, OptimisticAccessFailuresAreReportedAsModifiedObjects) {
  struct Case {
    int failure;
    int reported;
  };
  for (const Case& c : {Case{ERR_NX_ACCESS_DENIED, ERR_NX_OBJECT_MODIFIED},
                        Case{ERR_NX_ALREADY_DELETED, ERR_NX_OBJECT_MODIFIED},
                        Case{ERR_NX_MEMORY, ERR_NX_MEMORY}}) {
    NxTransaction txn;
    TxnBase base;
    auto* resource = new ScriptedResource(&base, nullptr);
    ASSERT_EQ(txn.RegisterResource(resource), 0);
    ASSERT_EQ(resource->ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0), 0);
    ASSERT_EQ(txn.Begin(), 1);
    resource->commitResult = c.failure;
    EXPECT_EQ(txn.Commit(), c.reported) << c.failure;
    ASSERT_EQ(txn.DeregisterResource(resource, 1, 0), 0);
  }
  // Without the optimistic model the code stays as it is.
  Join(&sales_)->commitResult = ERR_NX_ACCESS_DENIED;
  ASSERT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->Commit(), ERR_NX_ACCESS_DENIED);
}

TEST_F(TransactionTest, AWarningOfAResourceAtTheNewLevelIsTheResult) {
  ScriptedResource* a = Join(&sales_);
  Join(&stock_);
  ASSERT_EQ(txn_->Begin(), 1);
  a->commitResult = WRN_NX_CHECKPOINT_COMMITTED;
  EXPECT_EQ(txn_->Commit(), WRN_NX_CHECKPOINT_COMMITTED);
}

TEST_F(TransactionTest, AbortAndCheckPointReportTheFirstError) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  ASSERT_EQ(txn_->Begin(), 1);
  a->checkPointResult = ERR_NX_RANGE;
  b->checkPointResult = ERR_NX_MEMORY;
  EXPECT_EQ(txn_->CheckPoint(), ERR_NX_RANGE);
  EXPECT_EQ(txn_->GetLevel(), 1);
  a->abortResult = ERR_NX_MEMORY;
  b->abortResult = ERR_NX_RANGE;
  journal_.clear();
  EXPECT_EQ(txn_->Abort(), ERR_NX_MEMORY);
  EXPECT_EQ(journal_, (Journal{"abort sales", "abort stock"}));
  EXPECT_EQ(txn_->Abort(), ERR_NX_NO_TRANSACTION_RUNNING);
  EXPECT_EQ(txn_->CheckPoint(), ERR_NX_NO_TRANSACTION_RUNNING);
}

TEST_F(TransactionTest, PrepareVotesAndAVoteToAbortClosesTheLevelEverywhere) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  ScriptedResource* c = Join(&staff_);
  ASSERT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->Prepare(), 0);
  b->vote = 1;
  journal_.clear();
  EXPECT_EQ(txn_->Prepare(), 1);
  EXPECT_EQ(journal_, (Journal{"prepare sales", "prepare stock", "abort stock", "abort sales",
                               "abort staff"}));
  EXPECT_EQ(a->GetLevel(), 0);
  EXPECT_EQ(b->GetLevel(), 0);
  EXPECT_EQ(c->GetLevel(), 0);
  EXPECT_EQ(txn_->GetLevel(), 0);
  // Nothing is left to abort, and no enclosing level is touched.
  EXPECT_EQ(txn_->Abort(), ERR_NX_NO_TRANSACTION_RUNNING);
}

// A transaction counts as running from its top-level Begin to the end of
// that level however it ends, nested levels adding nothing: while another
// one runs, a durable commit leaves its log sync to be shared.
TEST_F(TransactionTest, ATransactionCountsAsRunningFromItsTopLevelBeginUntilThatLevelEnds) {
  struct Case {
    const char* name;
    std::function<void(NxTransaction&, ScriptedResource&)> end;  // ends what Begin opened
  };
  const Case cases[] = {
      {"commit", [](NxTransaction& t, ScriptedResource&) { EXPECT_EQ(t.Commit(), 0); }},
      {"abort", [](NxTransaction& t, ScriptedResource&) { EXPECT_EQ(t.Abort(), 0); }},
      {"failed commit",
       [](NxTransaction& t, ScriptedResource& r) {
         r.commitResult = ERR_NX_MEMORY;
         EXPECT_EQ(t.Commit(), ERR_NX_MEMORY);
         r.commitResult.reset();
       }},
      {"vote to abort",
       [](NxTransaction& t, ScriptedResource& r) {
         r.vote = 1;
         EXPECT_EQ(t.Prepare(), 1);
         r.vote = 0;
       }},
      {"nested level committed, then the top one",
       [](NxTransaction& t, ScriptedResource&) {
         ASSERT_EQ(t.Begin(), 2);
         EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), 1);
         EXPECT_EQ(t.Commit(), 1);
         EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), 1);
         EXPECT_EQ(t.Commit(), 0);
       }},
  };
  const int before = NxDeferredLogSync::RunningTransactions();
  ScriptedResource* a = Join(&sales_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(txn_->Begin(), 1);
    EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before + 1);
    c.end(*txn_, *a);
    EXPECT_EQ(txn_->GetLevel(), 0);
    EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before);
  }
  // A Begin that fails opens nothing.
  a->beginResult = ERR_NX_MEMORY;
  EXPECT_EQ(txn_->Begin(), ERR_NX_MEMORY);
  EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before);
  a->beginResult.reset();
  // A transaction destroyed while it runs counts off too.
  ASSERT_EQ(txn_->Begin(), 1);
  txn_.reset();
  EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before);
}

TEST_F(TransactionTest, AVoteOfTwoLeavesThePrepareResultAsItWas) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  ASSERT_EQ(txn_->Begin(), 1);
  a->vote = 2;
  b->vote = 2;
  EXPECT_EQ(txn_->Prepare(), 2);
  b->vote = 0;
  EXPECT_EQ(txn_->Prepare(), 0);
  EXPECT_EQ(txn_->Commit(), 0);
}

TEST_F(TransactionTest, ResourcesGoWithTheTransactionAndDeregisterThemselves) {
  bool destroyed = false;
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  a->destroyed = &destroyed;
  EXPECT_EQ(sales_.GetTransactionResource(0), a);
  delete b;  // on its own: out of the transaction and the base
  EXPECT_EQ(txn_->GetResources().GetNumTransactions(), 1u);
  EXPECT_EQ(stock_.GetTransactionResource(0), nullptr);
  EXPECT_EQ(txn_->DeregisterResource(&stock_), ERR_NX_TRANSACTION_NO_RESOURCE);
  txn_.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(sales_.GetTransactionResource(0), nullptr);
}

// Lookups answer each database's own resource however they alternate, and
// a resource that left the list is never answered again, even right after
// it was the last one found.
TEST_F(TransactionTest, LookupsFollowTheResourceListAsItChanges) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(txn_->GetResource(&sales_), a);
    EXPECT_EQ(txn_->GetResource(&sales_), a);
    EXPECT_EQ(txn_->GetResource(&stock_), b);
  }
  EXPECT_EQ(txn_->GetResource(nullptr), nullptr);
  EXPECT_EQ(txn_->GetResource(&stock_), b);
  delete b;  // deregisters itself
  EXPECT_EQ(txn_->GetResource(&stock_), nullptr);
  EXPECT_EQ(txn_->GetResource(&sales_), a);
  ScriptedResource* again = Join(&stock_);
  EXPECT_EQ(txn_->GetResource(&stock_), again);
  EXPECT_EQ(txn_->DeregisterResource(&sales_), 0);
  EXPECT_EQ(txn_->GetResource(&sales_), nullptr);
  EXPECT_EQ(txn_->GetResource(&stock_), again);
}

// A lookup on one thread keeps finding its resource, whole, while another
// thread keeps changing the list around it.
TEST_F(TransactionTest, LookupsWhileAnotherThreadChangesTheListSeeTheirResource) {
  ScriptedResource* a = Join(&sales_);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (txn_->GetResource(&sales_) != a) wrong.fetch_add(1);
      if (txn_->GetResource(&stock_) == a) wrong.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ScriptedResource* b = Join(&stock_);
    EXPECT_EQ(txn_->GetResource(&stock_), b);
    delete b;
    EXPECT_EQ(txn_->GetResource(&stock_), nullptr);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A resource lookup is made from inside the databases' work, under their
// locks; a nesting operation of the transaction that waits for those locks
// meanwhile must not hold the lookup up.
TEST_F(TransactionTest, ALookupUnderTheDatabaseWriterPassesABeginWaitingForIt) {
  NxThreadMgr manager(&sales_, NxTHREADMGR_ALL_CS);
  auto* mutex = dynamic_cast<NxGenRW_Mutex*>(manager.GetRWMutex());
  ASSERT_NE(mutex, nullptr);
  sales_.SetThreadMgr(&manager);
  ScriptedResource* a = Join(&sales_);
  std::thread beginning;
  {
    MTXChecker writer("writer", NxMTX_EXCLUSIVE, &sales_);
    beginning = std::thread([this] { EXPECT_EQ(txn_->Begin(), 1); });
    while (mutex->WaitingReaders() == 0) NxThreadSwitch();  // Begin waits for the reader side
    EXPECT_EQ(txn_->GetResource(&sales_), a);
    EXPECT_EQ(txn_->IsResource(a), 1);
  }
  beginning.join();
  EXPECT_EQ(a->GetLevel(), 1);
  EXPECT_EQ(txn_->Commit(), 0);
  txn_.reset();  // its resource deregisters under the manager's lock
  sales_.SetThreadMgr(nullptr);
}

// A Begin counts as running while it still waits for its database's
// locks: the thread commits soon, so a commit that another thread makes
// meanwhile leaves its log sync to be shared instead of syncing under the
// locks this Begin waits for. A Begin that then fails counts off again.
TEST_F(TransactionTest, ABeginWaitingForTheDatabasesLocksCountsAsRunning) {
  NxThreadMgr manager(&sales_, NxTHREADMGR_ALL_CS);
  auto* mutex = dynamic_cast<NxGenRW_Mutex*>(manager.GetRWMutex());
  ASSERT_NE(mutex, nullptr);
  sales_.SetThreadMgr(&manager);
  ScriptedResource* a = Join(&sales_);
  const int before = NxDeferredLogSync::RunningTransactions();
  struct Case {
    const char* name;
    std::optional<int> beginResult;
    int level;    // Begin's answer
    int running;  // counted beyond `before` once Begin returned
  };
  const Case cases[] = {{"begins", std::nullopt, 1, 1}, {"fails", ERR_NX_MEMORY, ERR_NX_MEMORY, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->beginResult = c.beginResult;
    int begun = 0;
    std::thread beginning;
    {
      MTXChecker writer("writer", NxMTX_EXCLUSIVE, &sales_);
      beginning = std::thread([this, &begun] { begun = txn_->Begin(); });
      while (mutex->WaitingReaders() == 0) NxThreadSwitch();  // Begin waits for the reader side
      EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before + 1);
    }
    beginning.join();
    EXPECT_EQ(begun, c.level);
    EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before + c.running);
    if (c.level == 1) {
      EXPECT_EQ(txn_->Commit(), 0);
    }
    EXPECT_EQ(NxDeferredLogSync::RunningTransactions(), before);
  }
  a->beginResult.reset();
  txn_.reset();  // its resource deregisters under the manager's lock
  sales_.SetThreadMgr(nullptr);
}

// A store holds the database's writer while it begins and commits a nested
// level; a commit of the same transaction on another thread waits for the
// writer before it enters the transaction's section, so the nested level
// is not held up by it.
TEST_F(TransactionTest, ANestedLevelUnderTheDatabaseWriterPassesACommitWaitingForIt) {
  NxThreadMgr manager(&sales_, NxTHREADMGR_ALL_CS);
  auto* mutex = dynamic_cast<NxGenRW_Mutex*>(manager.GetRWMutex());
  ASSERT_NE(mutex, nullptr);
  sales_.SetThreadMgr(&manager);
  ScriptedResource* a = Join(&sales_);
  ASSERT_EQ(txn_->Begin(), 1);
  std::thread committing;
  int committed = 1;
  {
    MTXChecker writer("writer", NxMTX_EXCLUSIVE, &sales_);
    committing = std::thread([this, &committed] { committed = txn_->Commit(); });
    while (mutex->WaitingWriters() == 0) NxThreadSwitch();  // the commit waits for the writer
    EXPECT_EQ(txn_->Begin(), 2);
    EXPECT_EQ(txn_->Commit(), 1);
  }
  committing.join();
  EXPECT_EQ(committed, 0);
  EXPECT_EQ(a->GetLevel(), 0);
  EXPECT_EQ(sales_.storage.commits, 1);
  txn_.reset();  // its resource deregisters under the manager's lock
  sales_.SetThreadMgr(nullptr);
}

// A resource joining a running transaction is begun once per open level
// under the transaction's section; its database's reader side comes before
// that section, so a registration waiting for the database's writer does
// not hold the transaction up: another level begins meanwhile.
TEST_F(TransactionTest, AResourceJoiningOpenLevelsWaitsForItsDatabaseBeforeTheTransaction) {
  NxThreadMgr manager(&stock_, NxTHREADMGR_ALL_CS);
  auto* mutex = dynamic_cast<NxGenRW_Mutex*>(manager.GetRWMutex());
  ASSERT_NE(mutex, nullptr);
  stock_.SetThreadMgr(&manager);
  ScriptedResource* a = Join(&sales_);
  ASSERT_EQ(txn_->Begin(), 1);
  auto* b = new ScriptedResource(&stock_, &journal_);
  int joined = 1;
  std::thread joining;
  {
    MTXChecker writer("writer", NxMTX_EXCLUSIVE, &stock_);
    joining = std::thread([this, b, &joined] { joined = txn_->RegisterResource(b); });
    while (mutex->WaitingReaders() == 0) NxThreadSwitch();  // the registration waits
    EXPECT_EQ(txn_->Begin(), 2);
  }
  joining.join();
  EXPECT_EQ(joined, 0);
  EXPECT_EQ(a->GetLevel(), 2);
  EXPECT_EQ(b->GetLevel(), 2);  // begun for both open levels
  EXPECT_EQ(txn_->Commit(), 1);
  EXPECT_EQ(txn_->Commit(), 0);
  txn_.reset();  // its resources deregister under the manager's lock
  stock_.SetThreadMgr(nullptr);
}

// A database whose close runs for real: no administration, open.
class ClosingBase : public TxnBase {
 public:
  ClosingBase() : TxnBase("closing") {
    SetAdmin(nullptr);
    state_ = NxOPENED;
  }
};

// A resource that runs a step as it is destroyed.
class SteppedResource : public ScriptedResource {
 public:
  SteppedResource(TxnBase* base, Journal* journal, std::function<void()> step)
      : ScriptedResource(base, journal), step_(std::move(step)) {}
  ~SteppedResource() override { step_(); }

 private:
  std::function<void()> step_;
};

// Closing a database deregisters its resources under their transactions'
// sections, inside which registrations take the database's resource-list
// section: the close leaves that section before it calls out, and another
// thread reads the list meanwhile (the resource is off it already).
TEST_F(TransactionTest, AClosingDatabaseDeregistersItsResourcesOutsideItsListSection) {
  ClosingBase closing;
  NxThreadMgr manager(&closing, NxTHREADMGR_ALL_CS);
  closing.SetThreadMgr(&manager);
  int listed = -1;
  auto* resource = new SteppedResource(&closing, &journal_, [&closing, &listed] {
    std::thread other([&closing, &listed] { listed = closing.GetNumTransactionResources(); });
    other.join();
  });
  ASSERT_EQ(txn_->RegisterResource(resource), 0);
  ASSERT_EQ(closing.GetNumTransactionResources(), 1);
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(txn_->GetResource(&closing), nullptr);
  EXPECT_EQ(closing.Close(), ERR_NX_NOT_OPENED);
  closing.SetThreadMgr(nullptr);
}

TEST_F(TransactionTest, SettingsReachEveryResourceOnlyBetweenTransactions) {
  ScriptedResource* a = Join(&sales_);
  ScriptedResource* b = Join(&stock_);
  EXPECT_EQ(txn_->SetCheckPoint(7), 0);
  EXPECT_EQ(txn_->SetRefreshOnAbort(1), 0);
  EXPECT_EQ(a->GetCheckPoint(), 7);
  EXPECT_EQ(b->GetRefreshOnAbort(), 1);
  ASSERT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->SetCheckPoint(3), ERR_NX_TRANSACTION_RUNNING);
  EXPECT_EQ(txn_->SetRefreshOnAbort(0), ERR_NX_TRANSACTION_RUNNING);
  EXPECT_EQ(txn_->SetUseShadowIndexes(0), ERR_NX_TRANSACTION_RUNNING);
  EXPECT_EQ(a->GetCheckPoint(), 7);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  EXPECT_EQ(txn_->SetLockSpec(&lock), 0);
  ASSERT_NE(b->EvalLock(nullptr), nullptr);
  EXPECT_EQ(b->EvalLock(nullptr)->mode, NxLK_READvWRITE);
  EXPECT_EQ(txn_->Abort(), 0);
}

TEST_F(TransactionTest, TimeStampsNeedExactlyOneResource) {
  NxInt64 stamp(0);
  EXPECT_EQ(txn_->GetTimeStamp(stamp), -502);
  ScriptedResource* a = Join(&sales_);
  a->SetTimeStamp(NxInt64(1234));
  ASSERT_EQ(txn_->GetTimeStamp(stamp), 0);
  EXPECT_TRUE(stamp == NxInt64(1234));
  Join(&stock_);
  EXPECT_EQ(txn_->GetTimeStamp(stamp), ERR_NX_MULTIPLE_RESOURCES_NOT_ALLOWED);
  EXPECT_EQ(txn_->GetStartStamp(stamp), ERR_NX_MULTIPLE_RESOURCES_NOT_ALLOWED);
}

TEST_F(TransactionTest, TheValidatorIsForServerShadowResourcesOnly) {
  struct Accepts : NxTransactionValidatorInterface {
    int ValidateTransaction(NxTransactionChangeSet*) override { return 0; }
  } validator;
  sales_.mode = NxCM_SERVER;
  auto* shadow = new NxShadowTransaction(&sales_);
  ASSERT_EQ(txn_->RegisterResource(shadow), 0);
  EXPECT_EQ(txn_->SetValidator(&validator), 0);
  auto* local = new NxShadowTransaction(&stock_);
  ASSERT_EQ(txn_->RegisterResource(local), 0);
  EXPECT_EQ(txn_->SetValidator(&validator), ERR_NXC_STATUS);
  NxTransaction batch;
  ASSERT_EQ(batch.SetUseShadowIndexes(0), 0);
  staff_.mode = NxCM_SERVER;
  ASSERT_EQ(batch.RegisterResource(&staff_, nullptr, nullptr), 0);
  EXPECT_EQ(batch.SetValidator(&validator), ERR_NXC_STATUS);
}

TEST_F(TransactionTest, ARunningTransactionSwitchesBatchModeOnlyWhenBatchNestingIsAllowed) {
  ASSERT_EQ(txn_->RegisterResource(&sales_, nullptr, nullptr), 0);
  ASSERT_EQ(txn_->RegisterResource(&stock_, nullptr, nullptr), 0);
  ASSERT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->SetUseShadowIndexes(0), ERR_NX_TRANSACTION_RUNNING);
  ASSERT_EQ(txn_->Commit(), 0);

  NxTransactionModelSpec model(NX_TXN_PROPS_ALLOW_BATCH_NESTING);
  ASSERT_EQ(txn_->SetTransactionModel(&model), 0);
  EXPECT_EQ(txn_->AllowBatchNesting(), 1);
  ASSERT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->SetUseShadowIndexes(0), 0);
  ASSERT_EQ(txn_->Begin(), 2);  // a batch level on every resource
  EXPECT_EQ(txn_->GetResource(&sales_)->IsInBatchMode(), 1);
  EXPECT_EQ(txn_->GetResource(&stock_)->IsInBatchMode(), 1);
  // Every resource is asked; those with an open batch level stay in it.
  EXPECT_EQ(txn_->SetUseShadowIndexes(1), ERR_NX_TRANSACTION_RUNNING);
  EXPECT_EQ(txn_->Commit(), 1);
  EXPECT_EQ(txn_->GetResource(&sales_)->IsInBatchMode(), 0);
  EXPECT_EQ(txn_->SetUseShadowIndexes(1), 0);
  EXPECT_EQ(txn_->Commit(), 0);
}

// ---------------------------------------------------------------------------
// Made resources and their kind

TEST_F(TransactionTest, RegisteringABaseMakesAResourceOfTheTransactionsKind) {
  NxParameterSet params;
  ASSERT_EQ(params.Append("accessPatternBufferCacheSize", "40", 0), 0);
  ASSERT_EQ(params.Append("accessPatternBufferCacheSwapOutPercentage", "50", 0), 0);
  ASSERT_EQ(txn_->SetCheckPoint(4), 0);
  ASSERT_EQ(txn_->RegisterResource(&sales_, nullptr, &params), 0);
  NxTransactionResource* made = txn_->GetResource(&sales_);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->IsShadow(), 1);
  EXPECT_NE(dynamic_cast<NxShadowTransaction*>(made), nullptr);
  EXPECT_EQ(made->GetCheckPoint(), 4);
  EXPECT_EQ(made->GetAccessPatternBufferCacheSize(), 40);
  EXPECT_EQ(made->GetAccessPatternSwapOutCount(), 20);
  EXPECT_EQ(txn_->RegisterResource(&sales_, nullptr, nullptr), ERR_NX_TRANSACTION_IS_REGISTERED);

  ASSERT_EQ(txn_->Begin(), 1);
  EXPECT_EQ(txn_->Commit(), 0);  // a shadow resource without work commits its storage
  EXPECT_EQ(sales_.storage.commits, 1);
}

TEST_F(TransactionTest, AModelWithADeepOrExclusiveDefaultLockIsRefused) {
  struct Case {
    NxLockMode mode;
    NxDepthMode depth;
    int expected;
  };
  for (const Case& c : {Case{NxLK_EXCLUSIVE, NxFLAT, ERR_NX_ILLEGAL_PARAMETER},
                        Case{NxLK_READvWRITE, NxDEEP, ERR_NX_ILLEGAL_PARAMETER},
                        Case{NxLK_READvWRITE, NxFLAT, 0}}) {
    TxnBase base;
    NxODMG_ModellSpec spec(0, new NxLockSpec(c.mode, c.depth), nullptr);
    NxTransaction txn("odmg", &spec);
    EXPECT_EQ(txn.GetFlags() & NX_TX_PROP_IMPL_LOCK, NX_TX_PROP_IMPL_LOCK);
    EXPECT_EQ(txn.RegisterResource(&base, nullptr, nullptr), c.expected) << c.mode;
    if (c.expected == 0) {
      NxTransactionResource* made = txn.GetResource(&base);
      ASSERT_NE(made, nullptr);
      ASSERT_NE(made->GetTransactionModel(), nullptr);
      EXPECT_NE(made->GetTransactionModel()->lockDesc, nullptr);
    }
  }
}

// A transaction whose n-th resource cannot be made.
class FailingMaker : public NxTransaction {
 public:
  int MakeResource(NxTransactionResource*& resource, NxBase* base,
                   NxObjectSpace* space) const override {
    if (++made == failAt) {
      resource = nullptr;
      return ERR_NX_MEMORY;
    }
    return NxTransaction::MakeResource(resource, base, space);
  }
  mutable int made = 0;
  int failAt = 0;
};

TEST(TransactionKind, SwitchingToBatchReplacesEveryResourceKeepingItsProperties) {
  nxtest::StartedKernel kernel;
  ASSERT_EQ(kernel.result(), 1);
  TxnBase sales("sales");
  TxnBase stock("stock");
  FailingMaker txn;
  ASSERT_EQ(txn.RegisterResource(&sales, nullptr, nullptr), 0);
  ASSERT_EQ(txn.RegisterResource(&stock, nullptr, nullptr), 0);
  NxTransactionResource* oldSales = txn.GetResource(&sales);
  ASSERT_EQ(oldSales->ModifyModelDesc(NX_TXN_PROPS_NO_SHADOW, 0), 0);
  NxTransactionModelDesc* model = oldSales->GetTransactionModel();
  oldSales->SetActiveAccessPatternId(9);
  NxTransactionResourceHandle handle(oldSales);
  ASSERT_EQ(handle.GetTransactionResource(), oldSales);

  // The second resource cannot be made: nothing changes.
  txn.failAt = txn.made + 2;
  EXPECT_EQ(txn.SetUseShadowIndexes(0), ERR_NX_MEMORY);
  EXPECT_EQ(txn.GetShadow(), 1);
  EXPECT_EQ(txn.GetResource(&sales), oldSales);
  EXPECT_EQ(handle.GetTransactionResource(), oldSales);

  txn.failAt = 0;
  ASSERT_EQ(txn.SetUseShadowIndexes(0), 0);
  EXPECT_EQ(txn.GetShadow(), 0);
  NxTransactionResource* newSales = txn.GetResource(&sales);
  ASSERT_NE(newSales, nullptr);
  EXPECT_NE(dynamic_cast<NxBatchTransaction*>(newSales), nullptr);
  EXPECT_EQ(newSales->GetTransactionModel(), model);
  EXPECT_EQ(newSales->GetActiveAccessPatternId(), 9);
  EXPECT_EQ(newSales->GetOwner(), &txn);
  EXPECT_EQ(handle.GetTransactionResource(), newSales);  // the handle follows
  EXPECT_EQ(sales.GetTransactionResource(0), newSales);
  // Each new resource is appended: the order is reversed.
  NxTransactionResource* first = nullptr;
  ASSERT_EQ(txn.GetResources().GetTransaction(0, first), 0);
  EXPECT_EQ(first->GetBase(), &stock);
  EXPECT_EQ(txn.SetUseShadowIndexes(0), 0);  // unchanged
  (void)pNIXO->SetCurrentTransaction(&txn);
  EXPECT_EQ(txn.Begin(), 1);
  EXPECT_EQ(txn.Commit(), 0);
  (void)pNIXO->SetCurrentTransaction(nullptr);
}

// ---------------------------------------------------------------------------
// Transactional copies

// A stored object bound to a resource.
class BoundObject : public nxtest::ProbeObject {
 public:
  BoundObject(u32 l, NxTransactionResource* resource) : ProbeObject(l) { binding = resource; }
  ~BoundObject() override { binding = nullptr; }
};

// A class whose instances the test makes: registered in the given space.
class CopyClass : public NxMetaPersClass {
 public:
  explicit CopyClass(NxObjectSpace* space) : space_(space) {}
  void* Make(NxBase*, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) override {
    auto* made = new nxtest::ProbeObject(id->L, id->H, id->B);
    tuple = nullptr;
    space_->Register(*id, made, tuple);
    return made;
  }
  NxObject* Cast2NxObject(void* data) override { return static_cast<NxObject*>(data); }

 private:
  NxObjectSpace* space_;
};

TEST(TransactionalCopy, IsMadeOnlyWhereASecondInstanceCanBe) {
  nxtest::FakeBases fakes;
  nxtest::StartedKernel kernel;
  ASSERT_EQ(kernel.result(), 1);
  NxBase* base = nullptr;
  ASSERT_EQ(pNIXO->GetBase("LOCAL", "/data/stock", 0, base, NxOPEN_RW, nullptr), 1);
  auto owner = std::make_unique<NxTransaction>();
  auto other = std::make_unique<NxTransaction>();
  ASSERT_EQ(owner->RegisterResource(base, nullptr, nullptr), 0);
  NxTransactionResource* resource = owner->GetResource(base);
  BoundObject object(7, resource);
  ASSERT_EQ(object.GetBase(), base);
  NxObject* copy = &object;
  EXPECT_EQ(NxCreateTransactionalObject(nullptr, other.get(), copy), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(copy, nullptr);
  BoundObject unstored(0, resource);
  EXPECT_EQ(NxCreateTransactionalObject(&unstored, other.get(), copy), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(NxCreateTransactionalObject(&object, other.get(), copy), ERR_NX_TRANSACTION_NO_RESOURCE);

  ASSERT_EQ(other->RegisterResource(base, nullptr, nullptr), 0);
  NxTransactionResource* theirs = other->GetResource(base);
  ASSERT_EQ(theirs->ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0), 0);
  EXPECT_EQ(NxCreateTransactionalObject(&object, other.get(), copy), ERR_NX_ILLEGAL_USAGE);
  ASSERT_EQ(theirs->ModifyModelDesc(0, NX_TXN_PROPS_NO_LOST_UPDATES), 0);

  // The other transaction has an instance of the id already.
  NxPtr2SurrTuple* tuple = nullptr;
  theirs->GetObjectSpace()->Register(object.GetObjId(), &object, tuple);
  ASSERT_NE(tuple, nullptr);
  EXPECT_EQ(NxCreateTransactionalObject(&object, other.get(), copy), ERR_NX_CANNOT_CREATE_OBJECT);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(theirs->GetObjectSpace()->UnRegister(object.GetObjId(), &object), 0);
  // Without a class description no instance can be made.
  EXPECT_EQ(NxCreateTransactionalObject(&object, other.get(), copy), ERR_NX_CANNOT_CREATE_OBJECT);

  // The class makes the second instance in the other transaction's space,
  // which marks it as a transactional copy.
  CopyClass cls(theirs->GetObjectSpace());
  NxClassDict dict;
  cls.SetState(NxREADYFORWORK);
  NxMetaTypeHandle handle(NxObjId(), object.GetClassIdentifier().GetLocalClassId());
  handle.SetClassDesc(&cls);
  handle.SetDictionary(&dict);
  ASSERT_EQ(object.SetMetaTypeHandle(&handle), 0);
  ASSERT_EQ(object.GetMetaType(), &cls);
  ASSERT_EQ(NxCreateTransactionalObject(&object, other.get(), copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &object);
  EXPECT_EQ(copy->GetObjId().L, 7u);
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  ASSERT_EQ(theirs->GetObjectSpace()->nts_IsInList(object.GetObjId(), entry, pos, nullptr), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->object, copy);
  EXPECT_EQ(entry->state & NxP2S_TRANSACTIONAL_COPY, NxP2S_TRANSACTIONAL_COPY);
  EXPECT_EQ(theirs->GetObjectSpace()->UnRegister(object.GetObjId(), copy), 0);
  delete copy;
  (void)object.SetMetaTypeHandle(nullptr);
  owner.reset();
  other.reset();
  (void)pNIXO->UngetBase(base);
}

// ---------------------------------------------------------------------------
// The thread's current transaction

class CurrentTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    saved_ = pNIXO->transactionBehavior;
  }
  void TearDown() override {
    (void)pNIXO->SetCurrentTransaction(nullptr);
    pNIXO->transactionBehavior = saved_;
  }

  nxtest::StartedKernel kernel_;
  NxTransactionBehavior saved_ = NxTransactionByBase;
};

// Records the thread's current transaction while it commits.
class WatchingResource : public ScriptedResource {
 public:
  using ScriptedResource::ScriptedResource;
  int _Commit() override {
    seen = pNIXO->CurrentTransaction();
    return ScriptedResource::_Commit();
  }
  int _Begin() override {
    seen = pNIXO->CurrentTransaction();
    return ScriptedResource::_Begin();
  }
  NxTransaction* seen = nullptr;
};

TEST_F(CurrentTransaction, EveryExitRestoresThePreviousTransactionWhenSwitchedByObject) {
  pNIXO->transactionBehavior = NxTransactionByObject;
  TxnBase base;
  NxTransaction other;
  NxTransaction txn;
  auto* resource = new WatchingResource(&base, nullptr);
  ASSERT_EQ(txn.RegisterResource(resource), 0);
  (void)pNIXO->SetCurrentTransaction(&other);

  EXPECT_EQ(txn.Commit(), ERR_NX_NO_TRANSACTION_RUNNING);
  EXPECT_EQ(pNIXO->CurrentTransaction(), &other);
  ASSERT_EQ(txn.Begin(), 1);
  EXPECT_EQ(resource->seen, &txn);
  EXPECT_EQ(pNIXO->CurrentTransaction(), &other);
  resource->commitResult = ERR_NX_MEMORY;
  EXPECT_EQ(txn.Commit(), ERR_NX_MEMORY);
  EXPECT_EQ(resource->seen, &txn);
  EXPECT_EQ(pNIXO->CurrentTransaction(), &other);
  NxTransaction empty;
  EXPECT_EQ(empty.Begin(), ERR_NX_TRANSACTION_NO_RESOURCE);
  EXPECT_EQ(pNIXO->CurrentTransaction(), &other);
}

TEST_F(CurrentTransaction, ByThreadOnlyTheCurrentTransactionRuns) {
  pNIXO->transactionBehavior = NxTransactionByThread;
  TxnBase base;
  NxTransaction txn;
  auto* resource = new WatchingResource(&base, nullptr);
  ASSERT_EQ(txn.RegisterResource(resource), 0);
  EXPECT_EQ(txn.Begin(), ERR_NX_TRANSACTION_NOT_CURRENT);
  EXPECT_EQ(txn.GetLevel(), 0);
  EXPECT_EQ(pNIXO->CurrentTransaction(), nullptr);
  NxTransaction* previous = nullptr;
  EXPECT_EQ(txn.tryMakeMeCurrent(previous), ERR_NX_TRANSACTION_NOT_CURRENT);

  (void)pNIXO->SetCurrentTransaction(&txn);
  ASSERT_EQ(txn.Begin(), 1);
  EXPECT_EQ(txn.Commit(), 0);
  EXPECT_EQ(resource->seen, &txn);
  EXPECT_EQ(pNIXO->CurrentTransaction(), &txn);
}

TEST_F(CurrentTransaction, ADestroyedTransactionIsNoLongerCurrent) {
  pNIXO->transactionBehavior = NxTransactionByThread;
  auto* txn = new NxTransaction();
  (void)pNIXO->SetCurrentTransaction(txn);
  delete txn;
  EXPECT_EQ(pNIXO->CurrentTransaction(), nullptr);
}

}  // namespace
