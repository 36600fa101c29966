// Online versioning as an internal client of the server, driven by a test
// replica: the progress it reports, the bounded end while the replica
// stays busy, and a start that finds no process slot.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "clientserver/internal_clients.h"
#include "clientserver/server_client.h"
#include "clientserver/test/main_server_test_support.h"
#include "inc/nxerror.h"
#include "inc/nxreplicaif.h"

namespace {

using nxtest::RunningServer;

// A replica of a database that no table holds.
class TestReplica : public NxReplicaInterface {
 public:
  NxString GetDatabaseName() override { return NxString("/nowhere/versioned_db"); }
  NxEncryptionDesc* GetEncryptionDesc() override { return nullptr; }
  int GetOVTransmitState() override { return state; }
  void SetOVTransmitState(int s) override { state = s; }
  int state = NxOV_TRANSMITTING;
};

// A versioning client that holds a database entry of its own making, so
// that its end runs without a real database.
class HoldingOVClient : public NxOVClient {
 public:
  HoldingOVClient(NxDBMgr* table, Server* owner) : NxOVClient(table, owner, 77) {
    entry_ = new NxClientDBEntry(999, nullptr, nullptr, 516);
  }
};

// A server whose slot table can take no process.
class FullServer : public NxMainServer {
 public:
  using NxMainServer::NxMainServer;
  NxProcess* MakeNewProcess(Communication*, unsigned, NxProcessType) override { return nullptr; }
};

class OnlineVersioning : public ::testing::Test {
 protected:
  void TearDown() override { NxOVClient::SetEndWait(30000); }
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
};

TEST_F(OnlineVersioning, TheProcessLineShowsTheReplicasFourProgressValues) {
  NxOVClient client(nullptr, nullptr, 5);
  client.SetProgress(1, 22, 333, 4444);
  EXPECT_STREQ(client.GetProcessInfo(nullptr), "OnlineVersioning");
  EXPECT_STREQ(client.NamePartnersHost(), "versioning log");
  EXPECT_EQ(client.GetMessagesR(), 1u);
  EXPECT_EQ(client.GetMessagesS(), 22u);
  EXPECT_EQ(client.GetBytesR(), 333u);
  EXPECT_EQ(client.GetBytesS(), 4444u);
  EXPECT_STREQ(client.GetProcessInfo("baseName"), "<none>");
  EXPECT_EQ(client.Type(), NxPROCESS_ONLINE_VERSIONING);
}

TEST_F(OnlineVersioning, AReplicaThatNeverFinishesDelaysTheEndOnlyForTheBound) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  TestReplica replica;
  HoldingOVClient client(NxMainServer::pdbmgr, running.server.get());
  ASSERT_EQ(client.BeginOV(&replica), 0);  // held already: nothing opened
  NxOVClient::SetEndWait(100);
  ASSERT_GE(client.GetResourceWatcher()->IncrementCounter(), 0);  // never given back
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.EndOV(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(replica.state, NxOV_STOPPING);
  EXPECT_TRUE(client.StopAsked());
  EXPECT_EQ(client.GetClientDBEntry(), nullptr);
  EXPECT_TRUE(running.console.Has("ended while the replica manager was still active"));
  (void)client.GetResourceWatcher()->DecrementCounter();
}

TEST_F(OnlineVersioning, StartsThatFailAnswerTheirErrorAndLeaveNoClient) {
  TestReplica replica;
  {
    RunningServer running;
    ASSERT_NE(running.server, nullptr);
    NxOVClient* client = reinterpret_cast<NxOVClient*>(1);
    // The replica's database cannot be opened: the open's error, no process kept.
    EXPECT_LT(running.server->BeginOnlineVersioning(&replica, client), 0);
    EXPECT_EQ(client, nullptr);
    NxServerLock hold(running.server.get(), "test");
    EXPECT_EQ(running.server->GetFirstProcess(), nullptr);
    EXPECT_EQ(running.server->EndOnlineVersioning(NxString("/nowhere/versioned_db")),
              ERR_NX_ILLEGAL_PARAMETER);
  }
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  nxtest::KeptServerConsole console;
  const std::string port = nxtest::FreePortPair();
  NxString service(port.c_str());
  FullServer full(service, &types, &console.front, nxtest::Config(), NxString(""), nullptr);
  NxOVClient* client = reinterpret_cast<NxOVClient*>(1);
  EXPECT_EQ(full.BeginOnlineVersioning(&replica, client), ERR_NX_MEMORY);
  EXPECT_EQ(client, nullptr);
}

}  // namespace
