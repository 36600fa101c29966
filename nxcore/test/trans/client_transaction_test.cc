// Transactions of a database used through a server: the resource is
// registered with the server's transaction, its levels open, commit and
// abort there, and its deregistration tells the server. The connection is
// the test module's, which records each call and answers what the test
// sets (the server's answer is the level it opened or left).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::ModuleCall;
using nxtest::ModuleCalls;

const char kClientModule[] = "KV120Fhc44x64";

class ClientTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(client_.Connect("srv"), 0);
    ASSERT_EQ(client_.GetCommMode(), NxCM_CLIENT);
    ASSERT_EQ(client_.Open("/d/remote", NxOPEN_RW, nullptr, 1), 0);
    ModuleCalls::Clear();
    ServeLevels();
  }
  // A server that opens the next level and leaves the one below.
  static void ServeLevels() {
    ModuleCalls::Handle(kClientModule, "BeginTransaction",
                        [](const ModuleCall& c) { return static_cast<int>(c.a) + 1; });
    ModuleCalls::Handle(kClientModule, "CommitTransaction",
                        [](const ModuleCall& c) { return static_cast<int>(c.a) - 1; });
    ModuleCalls::Handle(kClientModule, "AbortTransaction",
                        [](const ModuleCall& c) { return static_cast<int>(c.a) - 1; });
  }
  void TearDown() override { ModuleCalls::Clear(); }

  static size_t Calls(const char* entry) { return ModuleCalls::Of(entry).size(); }
  // The answer of `entry` becomes the fixed `value`.
  static void Answer(const char* entry, int value) {
    ModuleCalls::Handlers().erase(std::string(kClientModule) + "/" + entry);
    ModuleCalls::Answer(kClientModule, entry, value);
  }

  nxtest::StartedKernel kernel_{nxtest::ModuleConfig()};
  nxtest::OpenableBase client_;
};

TEST_F(ClientTransactions, AResourceIsRegisteredAtTheServerOrNotAtAll) {
  NxTransaction accepted;
  ASSERT_EQ(accepted.RegisterResource(&client_, nullptr, nullptr), 0);
  EXPECT_NE(accepted.GetResource(&client_), nullptr);
  EXPECT_EQ(Calls("RegisterTransactionResource"), 1u);
  EXPECT_EQ(Calls("SetTxnPropertiesList"), 1u);

  // A server that refuses the registration leaves the transaction without
  // a resource of the base.
  Answer("RegisterTransactionResource", ERR_NXC_DISCONNECT);
  NxTransaction refused;
  EXPECT_EQ(refused.RegisterResource(&client_, nullptr, nullptr), ERR_NXC_DISCONNECT);
  EXPECT_EQ(refused.GetResource(&client_), nullptr);
  EXPECT_EQ(Calls("RegisterTransactionResource"), 2u);
}

TEST_F(ClientTransactions, LevelsOpenCommitAndAbortAtTheServer) {
  NxTransaction txn;
  ASSERT_EQ(txn.RegisterResource(&client_, nullptr, nullptr), 0);
  NxTransactionResource* resource = txn.GetResource(&client_);
  ASSERT_NE(resource, nullptr);

  EXPECT_EQ(resource->Begin(), 1);
  EXPECT_EQ(resource->Begin(), 2);
  EXPECT_EQ(resource->GetLevel(), 2);
  EXPECT_EQ(resource->Commit(), 1) << "the inner commit answers the level left";
  EXPECT_EQ(resource->Abort(), 0);
  EXPECT_EQ(resource->GetLevel(), 0);
  EXPECT_EQ(Calls("BeginTransaction"), 2u);
  EXPECT_EQ(Calls("CommitTransaction"), 1u);
  EXPECT_EQ(Calls("AbortTransaction"), 1u);
  // Each call told the server the level the resource had.
  EXPECT_EQ(ModuleCalls::Of("BeginTransaction")[1].a, 1);
  EXPECT_EQ(ModuleCalls::Of("CommitTransaction")[0].a, 2);

  // A refusal of the server closes the level the call was about (a begin
  // opens none) and is the answer.
  enum Step { kBegin, kCommit, kAbort };
  struct Case {
    Step step;
    const char* entry;
    int answer;
  };
  const Case cases[] = {
      {kBegin, "BeginTransaction", ERR_NX_TRANSACTION_NO_RESOURCE},
      {kCommit, "CommitTransaction", ERR_NX_OBJECT_MODIFIED},
      {kAbort, "AbortTransaction", ERR_NXC_DISCONNECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    if (c.step != kBegin) {
      ASSERT_EQ(resource->Begin(), 1);
    }
    Answer(c.entry, c.answer);
    const int rc = c.step == kBegin    ? resource->Begin()
                   : c.step == kCommit ? resource->Commit()
                                       : resource->Abort();
    EXPECT_EQ(rc, c.answer);
    EXPECT_EQ(resource->GetLevel(), 0);
    ModuleCalls::Answer(kClientModule, c.entry, 0);
    ServeLevels();
  }
}

TEST_F(ClientTransactions, ADeregistrationTellsTheServerAndAGoneConnectionCountsAsDone) {
  struct Case {
    int answer;
    int expected;
  };
  const Case cases[] = {{0, 0}, {ERR_NXC_DISCONNECT, 0}, {ERR_NX_TRANSACTION_NO_RESOURCE,
                                                           ERR_NX_TRANSACTION_NO_RESOURCE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Answer("DeregisterTransactionResource", c.answer);
    NxTransaction txn;
    ASSERT_EQ(txn.RegisterResource(&client_, nullptr, nullptr), 0);
    const size_t before = Calls("DeregisterTransactionResource");
    EXPECT_EQ(txn.DeregisterResource(&client_), c.expected);
    EXPECT_EQ(Calls("DeregisterTransactionResource"), before + 1);
    EXPECT_EQ(txn.GetResource(&client_), nullptr) << "the resource goes whatever the answer";
  }
}

}  // namespace
