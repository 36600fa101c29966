// The storage transaction interface: the scoped transaction and callback
// chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"

namespace {

// Records every call; Begin and Commit answer what the test says.
class FakeManager : public TransactionManager {
 public:
  // Begin logs its two numbers, so "Begin 0 1" in the tests means push 0 and user 1. A negative
  // begin_result leaves level untouched, as when no transaction was started.
  int Begin(NxTransactionContext*, int push, int user) override {
    calls.push_back("Begin " + std::to_string(push) + " " + std::to_string(user));
    if (begin_result >= 0) level = 1;
    return begin_result;
  }
  int Commit(NxTransactionContext*, int, int) override {
    calls.push_back("Commit");
    level = 0;
    return commit_result;
  }
  int Abort(NxTransactionContext*, int, int) override {
    calls.push_back("Abort");
    level = 0;
    return 0;
  }
  int MemoryInUse(u16, int) override { return 0; }

  std::vector<std::string> calls;
  int begin_result = 1;
  int commit_result = 0;
};

using Calls = std::vector<std::string>;

TEST(AutoTxn, CommitsOnASuccessfulCheck) {
  FakeManager manager;
  {
    NxAutoTxn txn(nullptr, &manager);
    EXPECT_EQ(txn.Check(7), 7);
    EXPECT_EQ(txn.Check(8), 8);  // once committed, nothing more happens
  }
  // Compared after the inner block, so the destructor has run: it adds no Abort once the commit is
  // done.
  EXPECT_EQ(manager.calls, (Calls{"Begin 0 1", "Commit"}));
}

TEST(AutoTxn, AbortsWhenTheScopeFails) {
  FakeManager manager;
  {
    NxAutoTxn txn(nullptr, &manager);
    EXPECT_EQ(txn.Check(ERR_NX_MEMORY), ERR_NX_MEMORY);
  }
  EXPECT_EQ(manager.calls, (Calls{"Begin 0 1", "Abort"}));
  manager.calls.clear();
  { NxAutoTxn txn(nullptr, &manager); }
  // A scope left without any Check is aborted as well, so a forgotten Check or an early return
  // undoes the work.
  EXPECT_EQ(manager.calls, (Calls{"Begin 0 1", "Abort"}));
}

TEST(AutoTxn, ReportsTheCommitError) {
  FakeManager manager;
  manager.commit_result = ERR_NX_DISK_FULL;
  NxAutoTxn txn(nullptr, &manager);
  // The check passed in 0, but the commit's error replaces it, so callers must use the value Check
  // returns.
  EXPECT_EQ(txn.Check(0), ERR_NX_DISK_FULL);
}

TEST(AutoTxn, LeavesARunningTransactionAlone) {
  FakeManager manager;
  // A level above 0 means a transaction is already running. The scope then neither begins nor ends
  // one, even when a check fails, and Check just hands its argument back.
  manager.level = 2;
  {
    NxAutoTxn txn(nullptr, &manager);
    EXPECT_EQ(txn.Check(0), 0);
  }
  {
    NxAutoTxn txn(nullptr, &manager);
    EXPECT_EQ(txn.Check(-1), -1);
  }
  EXPECT_TRUE(manager.calls.empty());
  NxAutoTxn without(nullptr, nullptr);
  EXPECT_EQ(without.Check(3), 3);
}

TEST(AutoTxn, FailedBeginIsNotUndone) {
  FakeManager manager;
  manager.begin_result = ERR_NX_TRANSACTION_DIFFERENT;
  {
    NxAutoTxn txn(nullptr, &manager);
    EXPECT_EQ(txn.Check(0), 0);
  }
  // Since Begin failed there is nothing to end: neither Commit nor Abort may follow, though Check
  // still returns its 0.
  EXPECT_EQ(manager.calls, (Calls{"Begin 0 1"}));
}

// A callback that logs into a shared list and answers a fixed value.
class LoggingCallback : public TransactionCallback {
 public:
  // Log and counter belong to the test and must outlive the chain, as the destructor still writes
  // to the counter.
  LoggingCallback(std::string name, std::vector<std::string>* log, int* deaths,
                  TransactionCallback* next = nullptr)
      : TransactionCallback(next), name_(std::move(name)), log_(log), deaths_(deaths) {}
  ~LoggingCallback() override { ++*deaths_; }
  int Committed(NxTransactionContext* context) override {
    log_->push_back(name_);
    return TransactionCallback::Committed(context);
  }
  int StartCommitting(NxTransactionContext* context, int so_far) override {
    log_->push_back(name_ + " " + std::to_string(so_far));
    // "second" answers with an error instead of calling the base, which would pass the call on;
    // other names do pass it on.
    return name_ == "second" ? ERR_NX_NO_ACCESS : TransactionCallback::StartCommitting(context, so_far);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  int* deaths_;
};

TEST(CallbackChain, BaseOperationsPassCallsOn) {
  std::vector<std::string> log;
  int deaths = 0;
  // Both links come from new because deleting the head deletes the next one too; a link on the
  // stack or deleted by hand would be freed wrongly.
  auto* chain = new LoggingCallback("first", &log, &deaths,
                                    new LoggingCallback("second", &log, &deaths));
  EXPECT_EQ(chain->Committed(nullptr), 0);
  EXPECT_EQ(log, (Calls{"first", "second"}));
  // The head logs and forwards, and the error of the second link travels back through the base
  // operation to the caller.
  EXPECT_EQ(chain->StartCommitting(nullptr, 5), ERR_NX_NO_ACCESS);
  EXPECT_EQ(chain->Started(nullptr), 0);
  EXPECT_EQ(chain->Aborted(nullptr), 0);
  EXPECT_EQ(chain->Terminated(nullptr), 0);
  chain->RemoveReferenceTo(nullptr);
  delete chain;
  EXPECT_EQ(deaths, 2);  // the chain goes with its head
}

TEST(CallbackChain, BaseAloneAnswersZero) {
  TransactionCallback alone;
  // With no next link the answer is 0, not the -5 handed in.
  EXPECT_EQ(alone.StartCommitting(nullptr, -5), 0);
  FakeManager manager;
  EXPECT_EQ(manager.cast2FileTransactionManager(), nullptr);
}

}  // namespace
