// The client connection over loopback: against the database server of
// this process, and against a scripted server for the partner versions
// and the replies the real one never sends. Connect and its keep-alive,
// the process's connection handle, opening and closing, transactions,
// remote execution, the timeout question, a server that dies, the secure
// channel and the server's configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/client_server_connection.h"
#include "clientserver/comm_client.h"
#include "clientserver/db_mgr.h"
#include "clientserver/property_set.h"
#include "clientserver/remote_shells.h"
#include "clientserver/server_client.h"
#include "clientserver/test/fake_server.h"
#include "clientserver/test/job_test_support.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/served_kernel.h"
#include "clientserver/test/server_process.h"
#include "clientserver/test/tls_transport.h"
#include "nxcore/test/config/config_test_util.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcallback.h"
#include "inc/nxdbproperties.h"
#include "inc/nxerrordetails.h"
#include "inc/nxparamset.h"
#include "inc/nxencfactory.h"
#include "inc/nxsecurity.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxshellop.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace {

using nxtest::Config;
using nxtest::FakeServer;
using nxtest::RunningServer;
using nxtest::WaitUntil;

// The protocol version most scripted partners announce at login, and the one their replies are
// laid out in with NxPutPayload. Both uses must agree: a partner that logs in with one version and
// writes its payloads in another would have the client look for fields that are not there. Tests
// of older partners pass their own version to LoginThen instead.
constexpr u16 kV = 0x1103;

// A handle whose state the test sets: the watcher tells the exception
// manager only of a handle that is connected or open.
class TestBase : public NxBase {
 public:
  NxBaseState GetState() const override { return state.load(); }
  // The server the handle names: its section holds the channel's key and
  // the keep-alive keys.
  const NxString& GetPhysicalServer() const override { return server; }
  // Returns the same string as GetPhysicalServer, so a test that assigns `server` changes both
  // names together.
  const NxString& GetServer() const override { return server; }
  // The kernel sets it at open.
  const NxString& GetLogicalName() const override { return logical; }
  // Atomic because the test thread sets it while the client's watcher thread may be reading it. It
  // starts as NxINITIALIZED, so a test that expects the exception manager to hear of a lost
  // connection has to set NxCONNECTED or NxOPENED before it connects.
  std::atomic<NxBaseState> state{NxINITIALIZED};
  // Matches the section {"servers", "nxserver", ""} under which the tests put their keys. The TLS
  // test replaces it for the length of the test.
  NxString server{"nxserver"};
  // These tests open databases through the client and not through the kernel, so it stays unset
  // unless a test assigns it. The cross-reference test does so before its close.
  NxString logical;
};

// Answers the timeout question as told, counting the questions; with
// `hold` set it waits until released before it answers.
class TimeoutCallback : public NxExceptionCallback {
 public:
  // The code is recorded before the wait, so Questions() already counts a question that has not
  // been answered yet. The wait gives up mutex_, which lets Questions() and Release() run on the
  // test thread meanwhile. Without `hold` the predicate is true at once and the answer is returned
  // without waiting.
  int Error(int code) override {
    std::unique_lock<std::mutex> lock(mutex_);
    codes.push_back(code);
    asked.notify_all();
    released_.wait(lock, [this] { return !hold; });
    return answer;
  }
  // Has to be called before a test joins a thread whose question is held, since that thread stays
  // inside Error until `hold` is false.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold = false;
    released_.notify_all();
  }
  size_t Questions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes.size();
  }

  // What Error returns: with 1 the request waits for another timeout period, with 3 it gives up
  // and returns ERR_NXC_TIMEOUT. The tests change it only while no request of theirs is waiting.
  int answer = 0;
  bool hold = false;  // guarded by mutex_
  std::vector<int> codes;  // guarded by mutex_
  std::condition_variable asked;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
};

// Connects `client` to the loopback service `port`.
int ConnectTo(NxCommClient& client, const std::string& port, int timeOut = 20,
              const char* host = "127.0.0.1") {
  // Connect takes its host, service and protocol as writable character pointers, so the arguments
  // are copied into local strings whose buffers last for the length of the call.
  NxString name("connection test");
  std::string hostText = host, service = port, protocol = "tcp";
  return client.Connect(name, hostText.data(), service.data(), protocol.data(), timeOut, 0);
}

// A script that logs in as a partner of `version` and gives every other
// request to `rest` (none: answered 0 without fields).
FakeServer::Script LoginThen(u16 version, FakeServer::Script rest = nullptr) {
  // The login is consumed here, so `rest` never sees NxSC_CONNECT. Version and script are captured
  // by value and may outlive the caller's arguments, but whatever `rest` itself captures by
  // reference has to live as long as the FakeServer.
  return [version, rest](FakeServer& server, NxNixoComJob* request) {
    if (request->Job()->ServiceCode() == NxSC_CONNECT) {
      (void)server.AnswerLogin(request, FakeServer::Partner(version));
    } else if (rest) {
      // From here the answer is up to `rest`. If it returns without answering, the client's
      // request stays open, which Holding and the asynchronous operation make use of.
      rest(server, request);
    } else {
      (void)server.Answer(0);
    }
  };
}

// A started kernel with a database directory, the plain transport, and a
// handle for the client.
class ClientConnection : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the kernel has had its start by now. Its result is
  // 1 when it came up, not the 0 that the calls in these tests return on success.
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }
  // Goes through the keys that SetKey recorded, in the order they were set, so a key set in
  // several rounds of a loop is written several times with the same outcome. It runs before the
  // members are destroyed, while kernel_ is still up.
  void TearDown() override {
    for (const auto& [key, path] : set_) (void)Config()->Set(key, std::string(""), path.data());
  }
  // Sets a configuration key for the test (path: section names ended by "").
  void SetKey(const std::string& key, const std::string& value, std::vector<std::string> path) {
    // An empty path becomes a null pointer, which puts the key outside all sections. A failed Set
    // leaves this function before the key is recorded, but the test that called it goes on.
    ASSERT_EQ(Config()->Set(key, value, path.empty() ? nullptr : path.data()), 0);
    // The path is moved only now, because Set above still needed its strings.
    set_.emplace_back(key, std::move(path));
  }
  // Every client made here shares the fixture's one handle base_. Tests hold the client in a local
  // variable, so it is gone before base_ is.
  std::unique_ptr<NxCommClient> Client() { return std::make_unique<NxCommClient>(&base_); }

  // Members are built in this order and destroyed in reverse: the kernel comes first and goes
  // last, with the transport and the handle living inside its lifetime.
  nxtest::ServedKernel kernel_;
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  TestBase base_;
  std::vector<std::pair<std::string, std::vector<std::string>>> set_;
};

// For tests in which several threads use clients or a callback is asked from another thread. It
// adds the removal of the callback and a client with a short timeout to the plain fixture.
class ClientConnectionConcurrent : public ClientConnection {
 protected:
  void TearDown() override {
    // The callbacks are local variables of the test bodies and no longer exist when TearDown runs,
    // so the exception manager must not keep the pointer. The base class's TearDown has to be
    // called by hand because this one replaces it.
    base_.GetThisExcMgr()->SetExceptionCallback(nullptr);
    ClientConnection::TearDown();
  }
  // A client of `fake` whose timeout question `callback` answers (it must
  // outlive the client); its pipe times out every second.
  std::unique_ptr<NxCommClient> AskingClient(FakeServer& fake, TimeoutCallback& callback) {
    // The callback is installed before the connect, so it is there for the first timeout. The
    // connect is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the client is therefore returned even after a failed connect.
    base_.GetThisExcMgr()->SetExceptionCallback(&callback);
    auto client = Client();
    EXPECT_EQ(0, ConnectTo(*client, fake.port, 1));
    return client;
  }
};

// ---------------------------------------------------------------------------
// Connect.

TEST_F(ClientConnection, ConnectLogsInAndRecordsThePartnersVersionAndType) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto client = Client();
  // Before the login every version-gated request answers at once.
  short count = 0;
  EXPECT_EQ(ERR_NXC_NO_SERVICE, client->GetNumClients(count));
  EXPECT_EQ(ERR_NXC_INACTIVE, client->SetClientName(NxString("x")));
  ASSERT_EQ(0, ConnectTo(*client, running.port));
  EXPECT_EQ(0x1103, client->GetPartnersProtocol());
  EXPECT_EQ(1, client->GetPartnersProtocolType());
  EXPECT_TRUE(client->IsWatcherRunning());
  EXPECT_NE(0, NxConnectionHandle());
  // No database, no transactions: the census is empty and names none.
  count = -1;
  // The count was set to -1 before the call, so the 0 checked next has to come from the reply.
  ASSERT_EQ(0, client->GetNumClients(count));
  EXPECT_EQ(0, count);
  NxString name;
  NxClientId id;
  EXPECT_EQ(ERR_NX_RANGE, client->GetClientName(name, id, 0));
  EXPECT_EQ(0, client->SetClientName(NxString("renamed")));
  {
    // Server and test share this process, so the test can read the server's own record of the
    // client, under the server's lock. The braces release the lock before the next request is
    // sent, so the server never has to serve one while the test holds it.
    NxServerLock lock(running.server.get(), "test");
    NxProcess* process = running.server->GetFirstProcess();
    ASSERT_NE(process, nullptr);
    EXPECT_STREQ("renamed", process->GetProcessInfo(nullptr));
  }
  EXPECT_EQ(2, client->AdjustServerThreads(1));
  // A connected client refuses a second Connect, even to the same server.
  EXPECT_EQ(ERR_NX_IS_CONNECTED, ConnectTo(*client, running.port));
}

// Calls the reading of the keys directly, without a connection. The keys are texts in seconds and
// the results are milliseconds.
TEST_F(ClientConnection, TheKeepAliveKeysGiveTheTimesAsked) {
  struct Case {
    const char* name;
    const char* timeout;
    const char* interval;
    const char* useOS;
    u32 wantTimeout, wantInterval, wantOS;
  };
  // "2.5" seconds become 2500 ms. "5000000" seconds would be 5,000,000,000 ms, more than the
  // 4,294,967,295 a u32 holds, and are cut to 0xFFFFFFFE. That is one below 0xFFFFFFFF, the result
  // for "-1", so a very long timeout cannot be taken for one that is switched off. A timeout of
  // "0" or "-1" also leaves interval and operating system flag at 0, although both keys are set.
  const Case cases[] = {
      {"off, whatever else is set", "-1", "5", "1", 0xFFFFFFFFu, 0, 0},
      {"seconds to milliseconds", "2.5", "0.5", "1", 2500, 500, 1},
      {"too long for 32 bits, interval still read", "5000000", "7", "", 0xFFFFFFFEu, 7000, 0},
      {"zero reads nothing more", "0", "5", "1", 0, 0, 0},
      {"a negative interval is not used", "3", "-2", "", 3000, 0, 0},
      {"no timeout", "", "5", "1", 0, 0, 0},
  };
  const std::vector<std::string> section = {"keepAliveTable", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three keys are set in every round, so no value of the round before can leak into this
    // one.
    SetKey("keepAliveTimeOut", c.timeout, section);
    SetKey("keepAliveInterval", c.interval, section);
    SetKey("useOSKeepAlive", c.useOS, section);
    u32 timeout = 0, interval = 0, useOS = 0;
    GetKeepAliveTimes(Config(), section.data(), timeout, interval, useOS);
    EXPECT_EQ(c.wantTimeout, timeout);
    EXPECT_EQ(c.wantInterval, interval);
    EXPECT_EQ(c.wantOS, useOS);
  }
}

TEST_F(ClientConnection, TheKeepAliveAskedComesFromTheHostsSectionWhenTheServersHasNone) {
  // The server's section has an interval but no timeout: it is no usable
  // keep-alive, and the host's section gives both.
  SetKey("keepAliveInterval", "3", {"servers", "nxserver", ""});
  // The host's section is named by the address as ConnectTo passes it, not by a resolved name.
  SetKey("keepAliveTimeOut", "4", {"servers", "127.0.0.1", ""});
  SetKey("keepAliveInterval", "1", {"servers", "127.0.0.1", ""});
  // A key outside all sections, with a value that neither case expects: 9000 ms in the login
  // request would show that the search had gone past the host's section.
  SetKey("keepAliveTimeOut", "9", {});
  struct Case {
    const char* serversTimeout;
    u32 timeout, interval;
  };
  // The two times are taken together from one section. In the second case the server's section has
  // a timeout of 2 and its interval of 3, giving 2000 and 3000; the host's 4 and 1 are then not
  // used, not even in part.
  for (const Case c : {Case{"", 4000, 1000}, Case{"2", 2000, 3000}}) {
    SCOPED_TRACE(c.serversTimeout);
    SetKey("keepAliveTimeOut", c.serversTimeout, {"servers", "nxserver", ""});
    FakeServer fake(LoginThen(kV));
    auto client = Client();
    ASSERT_EQ(0, ConnectTo(*client, fake.port));
    // The login request as the scripted server received it, so the checks below are on what the
    // client sent and not on what it applied afterwards.
    const NxConnectRequest asked = fake.Login();
    EXPECT_EQ(kV, asked.version);
    EXPECT_EQ(c.timeout, asked.keepAliveTimeout);
    EXPECT_EQ(c.interval, asked.keepAliveInterval);
    EXPECT_EQ(0xFFFFFFFFu, asked.serverId);
    EXPECT_EQ(NxConnectionHandle(), 0x1234);  // the login reply's
  }
}

TEST_F(ClientConnection, AnOldServerIsRefusedAfterItsKeepAliveWasApplied) {
  FakeServer fake([](FakeServer& server, NxNixoComJob* request) {
    // The highest version below 0x1100, so this is the closest partner that is still refused.
    NxConnectReply reply = FakeServer::Partner(0x10FF);
    reply.keepAliveInterval = 1500;
    reply.keepAliveTimeout = 6000;
    (void)server.AnswerLogin(request, reply);
  });
  auto client = Client();
  // The refusal leaves the connection's keep-alive times readable. That they are the reply's 1500
  // and 6000 shows that Connect applies the keep-alive before it judges the version.
  EXPECT_EQ(ERR_NXC_PROTOCOL_VERSION, ConnectTo(*client, fake.port));
  EXPECT_FALSE(client->IsWatcherRunning());
  // This method takes the interval first and the timeout second, the reverse of the free function
  // GetKeepAliveTimes. Both arguments are plain numbers, so the compiler does not notice a swap.
  unsigned interval = 0, timeout = 0;
  ASSERT_EQ(0, client->GetKeepAliveTimes(interval, timeout));
  EXPECT_EQ(1500u, interval);
  EXPECT_EQ(6000u, timeout);
}

TEST_F(ClientConnection, OperatingSystemKeepAliveOverTcpFailsTheConnect) {
  FakeServer fake([](FakeServer& server, NxNixoComJob* request) {
    NxConnectReply reply = FakeServer::Partner(kV);
    reply.keepAliveInterval = 1000;
    reply.keepAliveTimeout = 5000;
    // The reply asks the client to leave the keep-alive to the operating system. The client cannot
    // do that over this transport, and the error ends the connect before a watcher is started,
    // although the login itself was answered.
    reply.useOSKeepAlive = 1;
    (void)server.AnswerLogin(request, reply);
  });
  auto client = Client();
  EXPECT_EQ(ERR_NX_NOT_IMPL, ConnectTo(*client, fake.port));
  EXPECT_FALSE(client->IsWatcherRunning());
}

// Reads the timeout from the socket the client receives on after the connect. The negative values
// -3 and -7 both end as 30 seconds, while 4 is used as given.
TEST_F(ClientConnection, TheDefaultTimeoutOfTheConnectsSeconds) {
  struct Case {
    int given;
    int socketSeconds;
  };
  for (const Case c : {Case{-3, 30}, Case{-7, 30}, Case{4, 4}}) {
    SCOPED_TRACE(c.given);
    FakeServer fake(LoginThen(kV));
    auto client = Client();
    ASSERT_EQ(0, ConnectTo(*client, fake.port, c.given));
    Connection* connection = client->GetTransport()->GetConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(c.socketSeconds, connection->ReceivingSocket()->DefaultTimeout());
  }
}

// The reply is otherwise a good one with a current version, so the refusal can only come from the
// warning that is its result.
TEST_F(ClientConnection, NativeLoginIsNotSupportedHere) {
  FakeServer fake([](FakeServer& server, NxNixoComJob* request) {
    (void)server.AnswerLogin(request, FakeServer::Partner(kV), WRN_NX_LOGIN_REQUIRED);
  });
  auto client = Client();
  EXPECT_EQ(ERR_NX_AUTHENTICATION_NOT_SUPPORTED, ConnectTo(*client, fake.port));
  EXPECT_FALSE(client->IsWatcherRunning());
}

TEST_F(ClientConnection, ALoginReplyThatDemandsTheSecureChannelMarksTheHandle) {
  for (const u8 mandatory : {u8{0}, u8{1}}) {
    SCOPED_TRACE(mandatory);
    // `mandatory` is captured by value, so the script, which answers the login while the client
    // connects, has its own copy for this round.
    FakeServer fake([mandatory](FakeServer& server, NxNixoComJob* request) {
      NxConnectReply reply = FakeServer::Partner(kV);
      reply.secureMandatory = mandatory;
      (void)server.AnswerLogin(request, reply);
    });
    // Starts from another bit that is already set, to show that the demand is added to the flags
    // and does not replace them: 0x4 becomes 0x5 with the demand and stays 0x4 without it. The
    // value is set in each round because the handle is shared by both.
    base_.GetBaseImpl()->flags = 0x4;
    auto client = Client();
    ASSERT_EQ(0, ConnectTo(*client, fake.port));
    EXPECT_EQ(mandatory != 0 ? 0x5u : 0x4u, base_.GetBaseImpl()->flags);
  }
  base_.GetBaseImpl()->flags = 0;
}

TEST_F(ClientConnection, AHostileLoginReplyFailsTheConnectWithoutAWatcher) {
  FakeServer fake([](FakeServer& server, NxNixoComJob*) {
    // A version, then a string length far past the body.
    (void)server.Answer(0, [](NxNixoComJob* job) {
      // The fields follow the order of the login reply: version, type, handle, two u32, the secure
      // flag and another u32. They have to be right up to this point, so that the client gets as
      // far as the string.
      const u16 version = 0x1103;
      const u16 type = 1;
      const i16 handle = 1;
      const u32 zero = 0;
      const u8 secure = 0;
      // Still positive when taken as a signed 32-bit number, so a check for negative lengths would
      // let it pass. It has to be compared with the bytes left in the body.
      const u32 hugeString = 0x7FFFFFF0u;
      int rc = job->PutData(&version, NxU2B_T, 1);
      if (rc == 0) rc = job->PutData(&type, NxU2B_T, 1);
      if (rc == 0) rc = job->PutData(&handle, Nx2B_T, 1);
      if (rc == 0) rc = job->PutData(&zero, NxU4B_T, 1);
      if (rc == 0) rc = job->PutData(&zero, NxU4B_T, 1);
      if (rc == 0) rc = job->PutData(&secure, NxU1B_T, 1);
      if (rc == 0) rc = job->PutData(&zero, NxU4B_T, 1);
      if (rc == 0) rc = job->PutData(&hugeString, NxU4B_T, 1);
      return rc;
    });
  });
  auto client = Client();
  // Only a negative result is asked for, not a particular code. What matters is that the client
  // gives up and starts no watcher.
  EXPECT_LT(ConnectTo(*client, fake.port), 0);
  EXPECT_FALSE(client->IsWatcherRunning());
}

TEST_F(ClientConnection, AClientInsideTheServersOwnProcessIsRefused) {
  // The process is a server: it has an id of its own.
  ASSERT_TRUE(nxtest::ActAsServerProcess());
  // Client and server share this process and so its server id. Other tests connect to such an
  // in-process server with success, so it is the id acquired above that turns the connect into an
  // error.
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto client = Client();
  EXPECT_EQ(ERR_NXC_SERVER_CONNECTING_TO_ITSELF, ConnectTo(*client, running.port));
  EXPECT_FALSE(client->IsWatcherRunning());
}

// ---------------------------------------------------------------------------
// Opening and closing.

TEST_F(ClientConnection, OpenAndCloseThroughTheServer) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, running.port));

  // No database is open yet, so closing id 77 is refused. The same error comes back at the end,
  // when the id has already been closed.
  short id = 77;
  NxString dictName("");
  EXPECT_EQ(ERR_NX_NO_DATABASE, client->CloseDatabase(id));

  // A name the server does not know: the server's error, and the id the
  // reply left stays the communication's.
  NxString missing("no_such_database");
  NxString physical;
  EXPECT_EQ(ERR_NX_NO_DATABASE, client->OpenDatabase(missing, id, 2, physical, 0, 0, nullptr,
                                                     nullptr));
  EXPECT_EQ(id, client->GetDatabaseid());

  NxString name("real_dict");
  // NxDBMGR_DICTIONARY lets the dictionary file itself be opened as a database, so these tests
  // need no schema beyond the one created above.
  ASSERT_EQ(0, client->OpenDatabase(name, id, 2, physical, NxDBMGR_DICTIONARY, 0, nullptr,
                                    nullptr));
  EXPECT_GE(id, 0);
  EXPECT_EQ(id, client->GetDatabaseid());
  // The physical name is checked by search, since it may hold the directory as well as the name
  // asked for.
  EXPECT_NE(std::string(physical.StrGet()).find("real_dict"), std::string::npos);
  // The names block landed in the handle.
  // A dictionary opened as the database is its own dictionary.
  EXPECT_NE(std::string(base_.GetDictName().StrGet()).find("real_dict"), std::string::npos)
      << base_.GetDictName().StrGet();

  // A client has at most one database open: a second open is refused even for the same name, and
  // the first one stays usable, as the calls below show.
  short second = -5;
  EXPECT_EQ(ERR_NX_IS_OPENED, client->OpenDatabase(name, second, 2, physical,
                                                   NxDBMGR_DICTIONARY, 0, nullptr, nullptr));
  EXPECT_EQ(0, client->ChangeOpenMode(id, 1));
  EXPECT_EQ(0, client->CloseDatabase(id));
  EXPECT_EQ(ERR_NX_NO_DATABASE, client->CloseDatabase(id));
}

// The server deletes a database for the client only while nobody holds it
// open, and a deleted database is gone for the next open and delete.
TEST_F(ClientConnection, DeleteThroughTheServerRefusesAnOpenDatabase) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, running.port));

  NxString name("real_dict");
  NxString physical;
  short id = -1;
  ASSERT_EQ(0, client->OpenDatabase(name, id, 2, physical, NxDBMGR_DICTIONARY, 0, nullptr,
                                    nullptr));
  // The holder that blocks the deletion is the very client that asks for it; having the database
  // open itself gives it no right to delete it.
  EXPECT_EQ(ERR_NX_NO_ACCESS, client->DeleteDatabase(name, 0));
  ASSERT_EQ(0, client->CloseDatabase(id));

  EXPECT_EQ(0, client->DeleteDatabase(name, 0));
  EXPECT_EQ(ERR_NX_NO_DATABASE, client->OpenDatabase(name, id, 2, physical, NxDBMGR_DICTIONARY,
                                                     0, nullptr, nullptr));
  EXPECT_EQ(ERR_NX_NO_DATABASE, client->DeleteDatabase(name, 0));
}

TEST_F(ClientConnection, TheCrossReferenceKeyOfAnOpenLivesUntilTheClose) {
  // Where the open is expected to put the parameter in this process's configuration: the section
  // of the database's own name, ended by the empty string.
  const std::string section[] = {"databases", "cross_db", ""};
  FakeServer fake(LoginThen(kV, [](FakeServer& server, NxNixoComJob* request) {
    if (request->Job()->ServiceCode() != NxSC_OPEN_DATABASE) {
      (void)server.Answer(0);
      return;
    }
    (void)server.Answer(0, [](NxNixoComJob* job) {
      NxOpenDatabaseReply reply;
      reply.databaseId = 4;
      reply.physicalName = NxString("/srv/cross_db");
      reply.dictionaryName = NxString("dict");
      reply.logicalDictionaryName = NxString("logical");
      reply.physicalDictionaryName = NxString("/srv/dict");
      reply.dictionaryTimestamp = NxDateTime(2026, 12, 18, 3, 4, 5);
      (void)reply.params.Append("disableNewCrossDatabaseReferences", "1", 1);
      return NxPutPayload(job, reply, kV);
    });
  }));
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  NxString name("cross_db");
  NxString physical;
  short id = -1;
  // The script's reply carries a parameter besides the names. The client copies it into the
  // configuration, where it is read back below, and keeps the set in baseParams so that the close
  // knows what to take out again.
  ASSERT_EQ(0, client->OpenDatabase(name, id, 2, physical, 0, 0, nullptr, nullptr));
  EXPECT_EQ(4, id);
  EXPECT_STREQ("/srv/cross_db", physical.StrGet());
  // The names block landed in the handle.
  EXPECT_STREQ("dict", base_.GetDictName().StrGet());
  EXPECT_STREQ("logical", base_.GetLogicalDictName().StrGet());
  EXPECT_STREQ("/srv/dict", base_.GetPhysicalDictName().StrGet());
  EXPECT_TRUE(base_.GetDictTimestamp() == NxDateTime(2026, 12, 18, 3, 4, 5));
  unsigned short value = 0;
  ASSERT_EQ(0, Config()->Get(std::string("disableNewCrossDatabaseReferences"), value, section));
  EXPECT_EQ(1, value);
  ASSERT_NE(base_.GetBaseImpl()->baseParams, nullptr);
  // The close finds the configuration section by the handle's logical name. No kernel open has set
  // it here, so the test does; without it the key would not be looked for under "cross_db".
  base_.logical = name;
  EXPECT_EQ(0, client->CloseDatabase(id));
  EXPECT_EQ(base_.GetBaseImpl()->baseParams, nullptr);
  value = 0;
  // Get has to fail, which means that the key is gone and not merely set to another value.
  EXPECT_NE(0, Config()->Get(std::string("disableNewCrossDatabaseReferences"), value, section));
}

// ---------------------------------------------------------------------------
// The process's connection handle.

TEST_F(ClientConnectionConcurrent, SixteenThreadsConnectingAtOnceShareOneHandleAndOneServerId) {
  // Each thread gets a server of its own, so every login is recorded separately and the handles
  // sent can be compared afterwards.
  constexpr int kThreads = 16;
  auto echo = [](FakeServer& server, NxNixoComJob* request) {
    NxConnectReply reply = FakeServer::Partner(kV);
    // A handle in the reply would become the process's own, as 0x1234 does in the keep-alive test.
    // With 0 the handle compared below is the one the clients sent in their logins.
    reply.connectionHandle = 0;
    (void)server.AnswerLogin(request, reply);
  };
  std::vector<std::unique_ptr<FakeServer>> servers;
  std::vector<std::unique_ptr<NxCommClient>> clients;
  // Servers and clients are all made before the first thread starts, so that the threads compete
  // in nothing but taking the id and connecting.
  for (int i = 0; i < kThreads; ++i) {
    servers.push_back(std::make_unique<FakeServer>(echo));
    clients.push_back(Client());
  }
  // Both lists have their full size from the start, and each thread writes its own element only,
  // so they need no lock. They are read after the joins.
  std::vector<int> results(kThreads, -1);
  std::vector<u32> serverIds(kThreads, 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself and then spins until all 16 have done so. Without this meeting
      // point the early threads could be done before the last one starts, and the first use of
      // handle and server id would not be contested.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      serverIds[i] = NxGetServerId();
      results[i] = ConnectTo(*clients[i], servers[i]->port);
    });
  }
  for (std::thread& t : threads) t.join();
  const i16 handle = servers[0]->Login().connectionHandle;
  EXPECT_EQ(NxConnectionHandle(), handle);
  for (size_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, results[i]);
    EXPECT_EQ(serverIds[0], serverIds[i]);
    EXPECT_EQ(handle, servers[i]->Login().connectionHandle);
  }
}


// ---------------------------------------------------------------------------
// Transactions.

// A connection whose client was connected to `port` (a partner below
// 0x1100 leaves it logged in but refused, as such a partner must be
// spoken to for the version-gated fields).
std::unique_ptr<NxClientServerConnection> ConnectionTo(NxBase* base, const std::string& port,
                                                       int expected = 0, int timeOut = 20) {
  auto connection = std::make_unique<NxClientServerConnection>(base);
  NxString name("connection test");
  std::string host = "127.0.0.1", service = port, protocol = "tcp";
  EXPECT_EQ(expected, connection->Connect(name, host.data(), service.data(), protocol.data(),
                                          timeOut, 0));
  // Returned whatever Connect answered, because the tests of old partners go on working with a
  // connection that was refused after its login.
  return connection;
}

TEST_F(ClientConnection, RegisterStoresTheServersIdAndTheStartStamp) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto connection = ConnectionTo(&base_, running.port);
  NxString name("real_dict");
  NxString physical;
  short id = -1;
  ASSERT_EQ(0, connection->OpenDatabase(name, id, 2, physical, NxDBMGR_DICTIONARY, 0, nullptr,
                                        nullptr));
  nxtest::FakeResource resource(&base_);
  ASSERT_EQ(0, resource.ModifyModelDesc(NxMODEL_DEFAULT_LOCK | NxMODEL_DEFAULT_WATCH |
                                            NxMODEL_START_STAMP,
                                        0));
  // A stamp that the server's answer has to replace. If it is still 7 after the registration, the
  // reply's stamp was not stored.
  resource.SetStartStamp(NxInt64(7));
  ASSERT_EQ(0, connection->RegisterTransactionResource(nullptr, &resource));
  // The server's ids start at 1 and skip 0 when they wrap, so 0 means that no id was stored.
  EXPECT_NE(0u, resource.GetServerTransaction());
  NxInt64 stamp;
  EXPECT_EQ(0, resource.GetStartStamp(stamp));
  EXPECT_FALSE(stamp == NxInt64(7));
  // A second registration is a transaction of its own.
  nxtest::FakeResource other(&base_);
  ASSERT_EQ(0, connection->RegisterTransactionResource(nullptr, &other));
  EXPECT_NE(resource.GetServerTransaction(), other.GetServerTransaction());
  EXPECT_EQ(0, connection->CloseDatabase(id));
}

TEST_F(ClientConnection, TheTransactionRequestsAsAPartnerAnswersThem) {
  // Register is answered without the stamp it was asked for, Begin with
  // level 2, Commit with one error detail; the rest with 0.
  FakeServer fake(LoginThen(kV, [](FakeServer& server, NxNixoComJob* request) {
    switch (request->Job()->ServiceCode()) {
      case NxSC_REGISTER_TRANSACTION:
        (void)server.Answer(0, [](NxNixoComJob* job) {
          NxRegisterTransactionReply reply;
          reply.transactionId = 41;
          return NxPutPayload(job, reply, kV, 0u);  // no stamp
        });
        break;
      case NxSC_BEGIN_TRANSACTION:
        (void)server.Answer(2);
        break;
      case NxSC_COMMIT_TRANSACTION: {
        // Error details are kept per thread. These belong to the server's thread, and the commit
        // reply below is written from them although its structure is left empty. They are
        // therefore separate from `mine`, which the client fills from the reply on the test's
        // thread.
        NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
        details->Clear();
        NxRef failed;
        failed.oid.L = 99;
        details->AddErrorDetail(new NxErrorDetail(ERR_NX_OBJECT_IN_BATCH_TRANSACTION_COMMIT, failed));
        (void)server.Answer(ERR_NX_OBJECT_IN_BATCH_TRANSACTION_COMMIT, [](NxNixoComJob* job) {
          NxCommitReply reply;
          return NxPutPayload(job, reply, kV);
        });
        // Cleared once the answer is written, so that the detail does not stay behind on the
        // server's thread for a later reply.
        details->Clear();
        break;
      }
      default:
        (void)server.Answer(0);
    }
  }));
  auto connection = ConnectionTo(&base_, fake.port);
  nxtest::FakeResource resource(&base_);
  ASSERT_EQ(0, resource.ModifyModelDesc(NxMODEL_START_STAMP, 0));
  resource.SetStartStamp(NxInt64(7));
  EXPECT_EQ(0, connection->RegisterTransactionResource(nullptr, &resource));
  EXPECT_EQ(41u, resource.GetServerTransaction());
  // The stamp asked for and not answered is none.
  NxInt64 stamp;
  EXPECT_EQ(ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE, resource.GetStartStamp(stamp));

  int level = 0;
  // The positive result of the reply is the level, not an error. The client returns it and also
  // stores it in `level`.
  EXPECT_EQ(2, connection->BeginTransaction(&resource, level));
  EXPECT_EQ(2, level);

  // The resource's read-consistent objects travel with the commit; no
  // other thread uses the resource.
  for (const u32 l : {11u, 12u, 13u}) {
    NxObjId read;
    read.L = l;
    ASSERT_EQ(0, resource.nts_AddReadConsistentObject(read));
  }
  NxErrorDetails* mine = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  // Emptied before the commit, so the single detail counted afterwards has to come from the
  // server's reply.
  mine->Clear();
  EXPECT_EQ(ERR_NX_OBJECT_IN_BATCH_TRANSACTION_COMMIT, connection->CommitTransaction(&resource));
  ASSERT_EQ(1u, mine->GetCount());
  const std::vector<nxtest::SeenRequest> seen = fake.Seen();
  ASSERT_FALSE(seen.empty());
  // u32 count, then three stored ids.
  EXPECT_EQ(NxSC_COMMIT_TRANSACTION, seen.back().code);
  ASSERT_GE(seen.back().body.size(), 4u);
  // The count is a little-endian u32, so its lowest byte comes first and holds the 3. The check
  // above makes sure that there are at least 4 bytes to look at.
  EXPECT_EQ(3, seen.back().body[0]);
  // More than 4 + 3 * 6 = 22 bytes: the count alone is not enough, the three ids have to follow
  // it.
  EXPECT_GT(seen.back().body.size(), 4u + 3 * 6);
  // Every request of the transaction carries the server's id.
  EXPECT_EQ(41u, seen.back().transactionId);
  mine->Clear();

  EXPECT_EQ(0, connection->AbortTransaction(&resource));
  EXPECT_EQ(0, connection->DeregisterTransactionResource(&resource));
  EXPECT_EQ(0, connection->SetTxnPropertiesList(&resource, nullptr));
}

TEST_F(ClientConnection, OlderPartnersGetTheTransactionFieldsOfTheirVersion) {
  struct Case {
    u16 version;
    size_t commitBody;  // bytes of the commit request
    bool stampSet;      // a start stamp is read (and, missing, set to -1)
  };
  // The steps by version: 0x94F commits with an empty body, 0x952 adds the u32 count of
  // read-consistent objects, and 0x953 also reads a start stamp at the registration. The resource
  // has no such objects, so the count is 0 and the body is exactly 4 bytes.
  for (const Case c : {Case{0x94F, 0, false}, Case{0x952, 4, false}, Case{0x953, 4, true}}) {
    SCOPED_TRACE(c.version);
    // Register is answered without fields, Commit with the details of
    // the partner's version.
    const u16 version = c.version;
    FakeServer fake(LoginThen(version, [version](FakeServer& server, NxNixoComJob* request) {
      if (request->Job()->ServiceCode() != NxSC_COMMIT_TRANSACTION) {
        (void)server.Answer(0);
        return;
      }
      (void)server.Answer(0, [version](NxNixoComJob* job) {
        NxCommitReply reply;
        return NxPutPayload(job, reply, version);
      });
    }));
    // Refused as too old, but logged in: the requests speak its version.
    auto connection = ConnectionTo(&base_, fake.port, ERR_NXC_PROTOCOL_VERSION);
    nxtest::FakeResource resource(&base_);
    ASSERT_EQ(0, resource.ModifyModelDesc(NxMODEL_START_STAMP, 0));
    resource.SetStartStamp(NxInt64(7));
    // The id cannot be read: the stamp asked for is none.
    EXPECT_LT(connection->RegisterTransactionResource(nullptr, &resource), 0);
    NxInt64 stamp;
    // From 0x953 on the missing stamp is recorded as none, and asking for it is an error. Older
    // partners know no stamp, so the resource keeps the one it was given and the call returns 0.
    EXPECT_EQ(c.stampSet ? ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE : 0, resource.GetStartStamp(stamp));
    // The commit is sent although the registration failed, which is what lets the test see its
    // body.
    EXPECT_EQ(0, connection->CommitTransaction(&resource));
    const std::vector<nxtest::SeenRequest> seen = fake.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(NxSC_COMMIT_TRANSACTION, seen.back().code);
    EXPECT_EQ(c.commitBody, seen.back().body.size());
  }
}

TEST_F(ClientConnection, TheKernelAsksTheServersDatabaseProperties) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto connection = ConnectionTo(&base_, running.port);
  NxTypeMgr* types = base_.GetTypeMgr();
  // The same question is asked twice. Without a database some error is enough; with one open it
  // has to be the server's own verdict on the service name.
  const NxString service[] = {NxString("no_such_service")};
  // Without a database the server has nothing to ask.
  EXPECT_LT(NxAskServerProperty(connection.get(), types, NxDBPROP_CHECK_INDEX_SERVICE, service, 1),
            0);
  NxString name("real_dict");
  NxString physical;
  short id = -1;
  ASSERT_EQ(0, connection->OpenDatabase(name, id, 2, physical, NxDBMGR_DICTIONARY, 0, nullptr,
                                        nullptr));
  EXPECT_EQ(ERR_NX_INDEX_SERVICE_INVALID,
            NxAskServerProperty(connection.get(), types, NxDBPROP_CHECK_INDEX_SERVICE, service, 1));
  const NxString echoed[] = {NxString("a"), NxString("b")};
  EXPECT_EQ(0, NxAskServerProperty(connection.get(), types, NxDBPROP_ECHO, echoed, 2));
  EXPECT_EQ(ERR_NXC_DISCONNECT,
            NxAskServerProperty(nullptr, types, NxDBPROP_ECHO, echoed, 2));
  EXPECT_EQ(0, connection->CloseDatabase(id));
}

TEST_F(ClientConnection, AServiceIdIsReadInTheWidthOfThePartnersVersion) {
  struct Case {
    u16 version;
    int connected;
    u64 answered;
  };
  // 0x100000002 has the low half 2 and the high half 1. A client that read just one u32 from the
  // newer partner would return 2. The older partner sends 4 bytes, so a client that read 8 would
  // run past the end of the body.
  for (const Case c : {Case{0x1103, 0, 0x100000002ull}, Case{0x10FF, ERR_NXC_PROTOCOL_VERSION, 5}}) {
    SCOPED_TRACE(c.version);
    const bool wide = c.version > 0x10FF;
    FakeServer fake(LoginThen(c.version, [&](FakeServer& server, NxNixoComJob* request) {
      u16 kind = 0;
      NxString name;
      (void)request->GetData(&kind, NxU2B_T, 1);
      (void)request->GetData(&name, NxSTRING_T, 1);
      const bool known = kind == NxSERVICE_BUCKET && std::string(name.StrGet()) == "Person";
      (void)server.Answer(known ? 0 : ERR_NXC_NO_SERVICE, [&](NxNixoComJob* job) {
        const u32 low = static_cast<u32>(c.answered);
        const u32 high = static_cast<u32>(c.answered >> 32);
        int rc = job->PutData(&low, NxU4B_T, 1);
        // The low half is always written first; the high half follows for partners above 0x10FF.
        if (rc == 0 && wide) rc = job->PutData(&high, NxU4B_T, 1);
        return rc;
      });
    }));
    auto connection = ConnectionTo(&base_, fake.port, c.connected);
    NxString name("Person");
    u64 id = 0;
    EXPECT_EQ(0, connection->GetServiceId(NxSERVICE_BUCKET, name, id));
    EXPECT_EQ(c.answered, id);
    EXPECT_EQ(NxSERVICE_REGISTRATION, fake.Seen().back().classRegistrationId);
    EXPECT_EQ(NxSC_REGISTERING, fake.Seen().back().code);
    NxString other("Nobody");
    // The script sends the id even with its error, so the client has to go by the result of the
    // reply and not by the fields being there.
    EXPECT_EQ(ERR_NXC_NO_SERVICE, connection->GetServiceId(NxSERVICE_BUCKET, other, id));
  }
}

TEST_F(ClientConnection, WithoutAClientEveryRequestAnswersDisconnect) {
  NxClientServerConnection connection(&base_);
  // Disconnecting a connection that was never connected is not an error. Afterwards it has no
  // client, which is the state that all the calls below are made in.
  ASSERT_EQ(0, connection.Disconnect());
  NxString name("x");
  short id = 0;
  int level = 0;
  u64 service = 0;
  NxString physical;
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.OpenDatabase(name, id, 2, physical, 0, 0, nullptr,
                                                        nullptr));
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.CloseDatabase(id));
  // Null can be passed for the resource here and below because the missing client is noticed
  // before the arguments are used.
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.BeginTransaction(nullptr, level));
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.CommitTransaction(nullptr));
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.RegisterTransactionResource(nullptr, nullptr));
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.GetServiceId(1, name, service));
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.Execute(nullptr, nullptr));
  EXPECT_EQ(ERR_NXC_DISCONNECT, connection.EndSecureCommunication());
  // Answers 0, a plain no, and not ERR_NXC_DISCONNECT: callers use the result as a truth value,
  // and a negative error code would read as yes.
  EXPECT_EQ(0, connection.IsSecureCommunicationStarted());
  connection.CheckForEvent();
}

// ---------------------------------------------------------------------------
// Remote execution.

// An operation with one u32 argument that records the reply it reads.
class RecordingOperation : public NxShellOperation {
 public:
  explicit RecordingOperation(u32 code) : code_(code) {}
  // The copy has the op code and nothing else: its `reads` and `replied` start at 0 again, so a
  // reply read by a copy would not show in the operation that the test looks at.
  NxShellOperation* Clone(u16) override { return new RecordingOperation(code_); }
  u32 OpCode() override { return code_; }
  const char* OpName() override { return "recording"; }
  // Running the operation locally gives 0. The 5 that the tests expect can therefore only have
  // come from the scripted server.
  int Execute(NxServerAdminShell*, NxDatabaseShell*) override { return 0; }
  // Writes exactly 4 bytes, which is the argument length expected in the request's body.
  int StreamW(NxJobAdapter& adapter, int) override {
    u32 argument = 0xABCD;
    return adapter.PutData(&argument, NxU4B_T, 1);
  }
  int StreamR(NxJobAdapter& adapter, int) override {
    // Counts the calls, so that a test can tell a reply that was not read from one whose value
    // happened to be 0.
    ++reads;
    return adapter.GetData(&replied, NxU4B_T, 1);
  }
  int reads = 0;
  u32 replied = 0;

 private:
  u32 code_;
};

constexpr u32 kUnknownOperation = 0x10;
constexpr u32 kAnsweringOperation = 0x11;
constexpr u32 kSilentOperation = 0x12;
// Execute sends this one as NxSC_EXECUTE_ASYNC_OPERATION and returns 0 without waiting for a
// reply. The three codes above go out as ordinary requests.
constexpr u32 kAsyncOperation = 0x08000013;

// Answers an executed operation as its op code says.
void ExecuteScript(FakeServer& server, NxNixoComJob* request) {
  // Read in the order in which Execute writes them: op code, length of the arguments, then the one
  // argument of RecordingOperation.
  u32 code = 0, length = 0, argument = 0;
  (void)request->GetData(&code, NxU4B_T, 1);
  (void)request->GetData(&length, NxU4B_T, 1);
  (void)request->GetData(&argument, NxU4B_T, 1);
  // No answer is sent, since the client does not wait for one.
  if (code == kAsyncOperation) return;
  // The outcome of the operation travels inside the body, while the request itself is answered
  // with 0. An operation the server does not know thus looks like a successful request that holds
  // ERR_NX_NOT_IMPL.
  const int result = code == kUnknownOperation ? ERR_NX_NOT_IMPL : 5;
  const u32 replyLength = code == kAnsweringOperation ? 4 : 0;
  (void)server.Answer(0, [&](NxNixoComJob* job) {
    u32 value = 77;
    int rc = job->PutData(&result, NxINT_T, 1);
    if (rc == 0) rc = job->PutData(&replyLength, NxU4B_T, 1);
    // Bytes behind a length of 0 are never the operation's to read.
    if (rc == 0) rc = job->PutData(&value, NxU4B_T, 1);
    return rc;
  });
}

TEST_F(ClientConnection, ExecuteSendsTheOperationAndReadsItsReply) {
  FakeServer fake(LoginThen(kV, ExecuteScript));
  auto connection = ConnectionTo(&base_, fake.port);

  RecordingOperation answering(kAnsweringOperation);
  EXPECT_EQ(5, connection->Execute(nullptr, &answering));
  EXPECT_EQ(1, answering.reads);
  EXPECT_EQ(77u, answering.replied);
  std::vector<nxtest::SeenRequest> seen = fake.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(NxSC_EXECUTE_OPERATIONS, seen.back().code);
  // Op code, the back-patched length of the arguments, the argument.
  const std::vector<u8> body = {0x11, 0, 0, 0, 4, 0, 0, 0, 0xCD, 0xAB, 0, 0};
  // Three little-endian u32: the op code 0x11, the length 4, and the argument 0xABCD as the bytes
  // CD AB 00 00. The length is known only once the operation has written its arguments, so it is
  // filled in afterwards.
  EXPECT_EQ(body, seen.back().body);

  RecordingOperation unknown(kUnknownOperation);
  // The ERR_NX_NOT_IMPL in the reply body reaches the caller as ERR_NXC_NO_SERVICE.
  EXPECT_EQ(ERR_NXC_NO_SERVICE, connection->Execute(nullptr, &unknown));
  RecordingOperation silent(kSilentOperation);
  EXPECT_EQ(5, connection->Execute(nullptr, &silent));
  // The reply has bytes behind a length of 0. Calling StreamR for them would leave 77 in an
  // operation to which the server gave no reply data.
  EXPECT_EQ(0, silent.reads);

  RecordingOperation async(kAsyncOperation);
  EXPECT_EQ(0, connection->Execute(nullptr, &async));
  // Five requests: the login and four operations. Execute does not wait for the last one to
  // arrive, so the test has to.
  ASSERT_TRUE(WaitUntil([&] { return fake.Seen().size() == 5; }));
  EXPECT_EQ(NxSC_EXECUTE_ASYNC_OPERATION, fake.Seen().back().code);
}

TEST_F(ClientConnection, APartnerOfVersion0x600ExecutesNothing) {
  // The two sides of the limit: 0x600 is refused, 0x601 is served. Both are too old for Connect
  // itself, which is why ConnectionTo is told to expect its refusal.
  for (const u16 version : {u16{0x600}, u16{0x601}}) {
    SCOPED_TRACE(version);
    FakeServer fake(LoginThen(version, ExecuteScript));
    auto connection = ConnectionTo(&base_, fake.port, ERR_NXC_PROTOCOL_VERSION);
    RecordingOperation answering(kAnsweringOperation);
    const int rc = connection->Execute(nullptr, &answering);
    if (version == 0x600) {
      EXPECT_EQ(ERR_NXC_PROTOCOL_VERSION, rc);
      // The login is the one request the server saw, so the refusal was made by the client before
      // it sent the operation.
      EXPECT_EQ(std::vector<u16>{NxSC_CONNECT}, fake.SeenCodes());
    } else {
      EXPECT_EQ(5, rc);
      EXPECT_EQ(77u, answering.replied);
    }
  }
}

// ---------------------------------------------------------------------------
// The timeout question.

// Holds every Get Number Of Clients request unanswered (its id in `held`)
// and answers the rest.
FakeServer::Script Holding(std::atomic<u32>& held) {
  // `held` is captured by reference, so the tests declare it before the server that runs this
  // script. It stays 0 until a request is being held.
  return LoginThen(kV, [&held](FakeServer& server, NxNixoComJob* request) {
    if (request->Job()->ServiceCode() == NxSC_GET_NUMBER_OF_CLIENTS) {
      // The id is kept so that a test can answer this request later, from its own thread and
      // outside the script.
      held.store(request->Job()->FirstID());
      return;
    }
    (void)server.Answer(0);
  });
}

TEST_F(ClientConnectionConcurrent, AnAnswerOfOneKeepsTheRequestWaitingAndThreeGivesItUp) {
  std::atomic<u32> held{0};
  FakeServer fake(Holding(held));
  TimeoutCallback callback;
  callback.answer = 1;
  auto client = AskingClient(fake, callback);

  short count = -1;
  // Stands for a request that has not returned, as it is neither the 0 of success nor a negative
  // error.
  std::atomic<int> result{1};
  std::thread waiting([&] { result.store(client->GetNumClients(count)); });
  // A second question proves that the answer 1 to the first one made the request wait for another
  // period. With a timeout of one second this takes about two seconds.
  ASSERT_TRUE(WaitUntil([&] { return callback.Questions() >= 2; }));
  EXPECT_EQ(1, result.load());  // still waiting
  ASSERT_NE(0u, held.load());
  // The reply is addressed by the id of the held request, because it is sent outside the script,
  // where no current request is at hand.
  ASSERT_EQ(0, fake.Answer(0, [](NxNixoComJob* job) {
    const i16 three = 3;
    return job->PutData(&three, Nx2B_T, 1);
  }, held.load()));
  waiting.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(3, count);
  EXPECT_EQ(ERR_NXC_TIMEOUT, callback.codes.front());

  callback.answer = 3;
  // Nobody answers this request either. The first question now gets a 3, and the call returns the
  // timeout to its caller.
  EXPECT_EQ(ERR_NXC_TIMEOUT, client->GetNumClients(count));
}

TEST_F(ClientConnectionConcurrent, WhileTheApplicationThinksOtherRequestsOfThePipeGoOn) {
  std::atomic<u32> held{0};
  FakeServer fake(Holding(held));
  TimeoutCallback callback;
  callback.answer = 3;
  // Set before the client connects, so that the very first question is held.
  callback.hold = true;
  auto client = AskingClient(fake, callback);

  short count = -1;
  std::atomic<int> result{1};
  std::thread waiting([&] { result.store(client->GetNumClients(count)); });
  ASSERT_TRUE(WaitUntil([&] { return callback.Questions() >= 1; }));
  // The callback waits: another thread's request is served meanwhile.
  EXPECT_EQ(0, client->SetClientName(NxString("meanwhile")));
  EXPECT_EQ(0, client->SetClientName(NxString("and again")));
  // The first request is still inside its callback. The two calls above got through without its
  // being answered or given up.
  EXPECT_EQ(1, result.load());
  // Has to come before the join: the thread is waiting in the callback and would never end
  // otherwise.
  callback.Release();
  waiting.join();
  EXPECT_EQ(ERR_NXC_TIMEOUT, result.load());
}

// ---------------------------------------------------------------------------
// A server that dies.

TEST_F(ClientConnectionConcurrent, ADyingServerEndsTheWatcherAndEveryWaitingRequest) {
  std::atomic<u32> held{0};
  FakeServer fake(Holding(held));
  TimeoutCallback callback;
  base_.GetThisExcMgr()->SetExceptionCallback(&callback);
  // Set before the connect, so the watcher finds a connected handle whenever it notices the loss
  // and reports it.
  base_.state = NxCONNECTED;
  auto client = Client();
  // Uses the ordinary timeout of 20 seconds, so that the requests are ended by the loss of the
  // connection and not by a timeout question.
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  ASSERT_TRUE(client->IsWatcherRunning());

  constexpr int kWaiting = 3;
  // Built at its full size, since atomics can be neither copied nor moved and the vector could not
  // grow.
  std::vector<std::atomic<int>> results(kWaiting);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i) {
    results[static_cast<size_t>(i)].store(1);
    threads.emplace_back([&, i] {
      short count = 0;
      results[static_cast<size_t>(i)].store(client->GetNumClients(count));
    });
  }
  // The login and three requests have to have arrived. Closing earlier could catch a thread before
  // it has sent, which would then test a late request and not a waiting one.
  ASSERT_TRUE(WaitUntil([&] { return fake.Seen().size() == 1 + kWaiting; }));
  fake.CloseConnection();
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(ERR_NXC_DISCONNECT, r.load());
  ASSERT_TRUE(WaitUntil([&] { return !client->IsWatcherRunning(); }));
  {
    std::vector<int> told;
    {
      // The callback's list is read once the watcher ended.
      told = callback.codes;
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(ERR_NXC_DISCONNECT, told.back());
  }
  // Later requests fail at once.
  short count = 0;
  // Any negative code will do here: the request finds the connection already gone, which need not
  // give the same error as being interrupted.
  EXPECT_LT(client->GetNumClients(count), 0);
  // The client is destroyed before the state is set back, so that its whole life, its end
  // included, is spent with a connected handle.
  client.reset();
  base_.state = NxINITIALIZED;
}

TEST_F(ClientConnectionConcurrent, AKilledServerProgramFailsEveryRequestAndEndsTheWatcher) {
  // A process of its own, because the test kills it with SIGKILL, which it could not do to a
  // server inside this process.
  nxtest::ServerProcess server(NX_SERVER_PROGRAM);
  // The server prints this line once it can take connections. Connecting before that could fail
  // merely because it is still starting.
  ASSERT_TRUE(server.WaitFor("Running on service " + server.port + ".")) << server.Output();
  TimeoutCallback callback;
  base_.GetThisExcMgr()->SetExceptionCallback(&callback);
  // The other of the two states in which a lost connection is reported; the test before this one
  // uses NxCONNECTED.
  base_.state = NxOPENED;
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, server.port));
  ASSERT_TRUE(client->IsWatcherRunning());

  // Requesting threads, each until its first failure (bounded).
  constexpr int kThreads = 3;
  std::vector<std::atomic<int>> last(kThreads);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      started.fetch_add(1);
      int rc = 0;
      short count = 0;
      // Repeats requests until one fails, so that the kill hits the threads at different points of
      // a request. The bound makes the loop end even if no request ever fails; `last` is then not
      // negative and the check below reports it.
      for (int n = 0; n < 100000 && rc >= 0; ++n) rc = client->GetNumClients(count);
      last[i].store(rc);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == kThreads; }));
  EXPECT_EQ(server.StopWith(SIGKILL), -1);
  for (std::thread& t : threads) t.join();
  for (const auto& rc : last) EXPECT_EQ(ERR_NXC_DISCONNECT, rc.load());
  ASSERT_TRUE(WaitUntil([&] { return !client->IsWatcherRunning(); }));
  ASSERT_GE(callback.Questions(), 1u);
  EXPECT_EQ(ERR_NXC_DISCONNECT, callback.codes.back());
  client.reset();
  base_.state = NxINITIALIZED;
}

TEST_F(ClientConnectionConcurrent, ClosingTheConnectionItselfTellsTheApplicationNothing) {
  FakeServer fake(LoginThen(kV));
  TimeoutCallback callback;
  base_.GetThisExcMgr()->SetExceptionCallback(&callback);
  // The handle counts as open, so a watcher that took the client's own closing for a lost
  // connection would be heard. That no question is counted therefore means something.
  base_.state = NxOPENED;
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  ASSERT_TRUE(client->IsWatcherRunning());
  client.reset();
  EXPECT_EQ(0u, callback.Questions());
  base_.state = NxINITIALIZED;
}

// ---------------------------------------------------------------------------
// The secure channel.

TEST_F(ClientConnection, TheInBandChannelStartsOnceAndEnds) {
  // Client and server run in this process and read the same configuration, so the keys set here
  // give both ends the same channel settings. They are in place before the server starts.
  SetKey("useSecurity", "xorsec", {"servers", "nxserver", ""});
  const std::vector<std::string> section = {"servers", "nxserver", "securities", "xorsec", ""};
  SetKey("type", "COMM-XOR", section);
  SetKey("channelKey", std::string(127, 'q'), section);
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, running.port));
  EXPECT_FALSE(client->IsSecureCommunicationStarted());
  // Ending a channel that was never started is answered with 0.
  EXPECT_EQ(0, client->EndSecureCommunication());

  ASSERT_EQ(0, client->StartSecureCommunication(NxString(""), NxString("COMM-XOR"), nullptr));
  EXPECT_TRUE(client->IsSecureCommunicationStarted());
  short count = -1;
  EXPECT_EQ(0, client->GetNumClients(count));  // under the channel
  EXPECT_EQ(ERR_NX_SECURE_COMMUNICATION_IS_ALREADY_STARTED,
            client->StartSecureCommunication(NxString(""), NxString("COMM-XOR"), nullptr));
  // The refused second start has left the running channel as it was.
  EXPECT_TRUE(client->IsSecureCommunicationStarted());
  EXPECT_EQ(0, client->EndSecureCommunication());
  EXPECT_FALSE(client->IsSecureCommunicationStarted());
  EXPECT_EQ(0, client->GetNumClients(count));  // plain again
}

class ClientConnectionOverTls : public ClientConnection {
 protected:
  // The order matters: the files are made in the directory, and the transport is built from the
  // files. Members are initialised in the order in which they are declared.
  nxtest::TempDir tlsDir_;
  sectest::TlsFiles files_{tlsDir_.path()};
  nxtest::TlsTransport tls_{files_};
};

TEST_F(ClientConnectionOverTls, TheChannelIsSecureWithoutAnyRequest) {
  // The server's own channel settings are there and would load a module.
  SetKey("useSecurity", "xorsec", {"servers", "nxserver", ""});
  SetKey("type", "COMM-XOR", {"servers", "nxserver", "securities", "xorsec", ""});
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  base_.server = NxString("tlsserver");  // a client of the test CA
  auto connection = ConnectionTo(&base_, running.port);
  NxCommClient* client = connection->Client();
  ASSERT_TRUE(client->GetTransport()->IsOverTls());
  EXPECT_EQ(1, connection->IsSecureCommunicationStarted());
  // The message counter shows whether something went over the wire, which the results alone
  // cannot: start and end return 0 either way.
  const u32 sent = client->GetTransport()->MessagesSent();
  EXPECT_EQ(0, connection->StartSecureCommunication(NxString(""), NxString("COMM-XOR"), nullptr));
  EXPECT_EQ(0, connection->EndSecureCommunication());
  EXPECT_EQ(sent, client->GetTransport()->MessagesSent());
  short count = -1;
  EXPECT_EQ(0, connection->GetNumClients(count));
  // An ordinary request moves the counter, so the equality checked before was not just a counter
  // that stands still.
  EXPECT_GT(client->GetTransport()->MessagesSent(), sent);
  base_.server = NxString("nxserver");
}

TEST_F(ClientConnection, EndingAChannelThatIsNotThereSendsNothing) {
  FakeServer fake(LoginThen(kV));
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  EXPECT_EQ(0, client->EndSecureCommunication());
  // Only the login arrived; the 0 returned by the end of the channel was the client's own answer.
  EXPECT_EQ(std::vector<u16>{NxSC_CONNECT}, fake.SeenCodes());
}

// ---------------------------------------------------------------------------
// Configuration and properties.

TEST_F(ClientConnection, TheServersConfigurationTravelsOnlyForTheSuperuser) {
  SetKey("configMarker", "kept", {"servers", "nxserver", ""});
  SetKey("channelKey", "secret", {"servers", "nxserver", "securities", "s", ""});
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  auto plain = Client();
  ASSERT_EQ(0, ConnectTo(*plain, running.port));
  NxConfig config;
  EXPECT_EQ(ERR_NX_NO_PERMISSION, plain->GetServerConfiguration(&config));
  EXPECT_EQ(ERR_NX_NO_PERMISSION, plain->SetServerConfiguration(&config));

  // The superuser gets a handle of its own because the plain client is still connected through
  // base_. It is declared before its client and so outlives it.
  TestBase superBase;
  auto superuser = std::make_unique<NxCommClient>(&superBase);
  // The superuser's service is the port after the ordinary one. The client itself is the same; the
  // port it connects to makes the difference.
  ASSERT_EQ(0, ConnectTo(*superuser, std::to_string(std::stoi(running.port) + 1)));
  ASSERT_EQ(0, superuser->GetServerConfiguration(&config));
  const std::string path[] = {"servers", "nxserver", ""};
  const std::string secretPath[] = {"servers", "nxserver", "securities", "s", ""};
  std::string value;
  ASSERT_EQ(0, config.Get(std::string("configMarker"), value, path));
  EXPECT_EQ("kept", value);
  // Cleared, because "kept" is still in it and would look like a key that had travelled if Get
  // leaves the string alone.
  value.clear();
  (void)config.Get(std::string("channelKey"), value, secretPath);
  EXPECT_TRUE(value.empty());

  // The fetched form changed and sent back replaces the server's.
  ASSERT_EQ(0, config.Set(std::string("configMarker"), std::string("changed"), path));
  ASSERT_EQ(0, superuser->SetServerConfiguration(&config));
  // A fresh object, so that the marker read from it has to come from the server and cannot be the
  // one changed in `config`.
  NxConfig again;
  ASSERT_EQ(0, superuser->GetServerConfiguration(&again));
  ASSERT_EQ(0, again.Get(std::string("configMarker"), value, path));
  EXPECT_EQ("changed", value);
}

TEST_F(ClientConnection, PropertiesReadTheAnsweredValuesAndRefuseACountPastTheBody) {
  struct Reply {
    u32 count;
    i8 type;
    u32 values;  // u32 values actually written
  };
  // Selects the reply. The test thread sets it between calls and the server's thread reads it, so
  // it is atomic.
  std::atomic<int> which{0};
  // The first reply is consistent and the second holds nothing. The third claims 1,000,000 u32
  // values, which would take 4,000,000 bytes, but carries only 8.
  const Reply replies[] = {{3, NxU4B_T, 3}, {0, NxU4B_T, 0}, {1000000, NxU4B_T, 2}};
  FakeServer fake(LoginThen(kV, [&](FakeServer& server, NxNixoComJob*) {
    const Reply r = replies[which.load()];
    (void)server.Answer(0, [&](NxNixoComJob* job) {
      NxPropertiesHead head;
      head.count = r.count;
      head.elementType = r.type;
      int rc = NxPutPayload(job, head, kV, false);
      for (u32 i = 0; rc == 0 && i < r.values; ++i) {
        // The values are 100, 101 and 102, so the element at position 2 is expected to be 102.
        const u32 value = 100 + i;
        rc = job->PutData(&value, NxU4B_T, 1);
      }
      return rc;
    });
  }));
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));

  NxSet* out = nullptr;
  ASSERT_EQ(0, client->DatabaseProperties(0x1071, NxU4B_T, nullptr, out));
  ASSERT_NE(out, nullptr);
  // Takes over the returned set and frees it at the end of the test. This lets `out` be reused
  // below without losing the first set.
  NxPropertySet owned(out);
  ASSERT_EQ(3u, NxPropertyCount(out));
  EXPECT_EQ(102u, *static_cast<const u32*>(NxPropertyElement(out, 2)));

  which.store(1);
  EXPECT_EQ(0, client->DatabaseProperties(0x1071, NxU4B_T, nullptr, out));
  // `out` still pointed to the first set before this call, so the null shows that the call itself
  // reset it.
  EXPECT_EQ(out, nullptr);

  which.store(2);
  EXPECT_EQ(ERR_NXC_DATA_LOST, client->DatabaseProperties(0x1071, NxU4B_T, nullptr, out));
  EXPECT_EQ(out, nullptr);
  // The connection goes on.
  which.store(1);
  // A good reply right after the refused one: the rest of the bad reply was dropped and is not
  // taken for the start of the next.
  EXPECT_EQ(0, client->DatabaseProperties(0x1071, NxU4B_T, nullptr, out));
}

// A client that never logged in has no partner: every maintenance request
// is refused before anything is sent, never reported as done.
TEST_F(ClientConnection, MaintenanceRequestsOfAClientNotLoggedInAnswerInactive) {
  auto client = Client();
  // No login has taken place, so the partner's version is 0. That is what the requests below are
  // refused by.
  ASSERT_EQ(0, client->GetPartnersProtocol());
  NxString name("db");
  NxString other("copy");
  // Marks the output arguments, so that a call that writes to them before it is refused would
  // show.
  NxString out1("untouched");
  NxString out2("untouched");
  NxLockFileInfo* info = nullptr;
  NxRestoreDesc restore;
  restore.location = NxString("/backups");
  struct Case {
    const char* call;
    std::function<int()> run;
  };
  const std::vector<Case> cases = {
      {"DeleteDatabase", [&] { return client->DeleteDatabase(name, 0); }},
      {"RecoverDatabase", [&] { return client->RecoverDatabase(name, 0); }},
      {"ReorgDatabase", [&] { return client->ReorgDatabase(name, 0, nullptr); }},
      {"ConvertDatabase", [&] { return client->ConvertDatabase(name, other, nullptr, 0); }},
      {"UpdateDatabase", [&] { return client->UpdateDatabase(name, nullptr); }},
      {"ReIndexDatabase", [&] { return client->ReIndexDatabase(name, 1, nullptr); }},
      {"VersAllDatabase", [&] { return client->VersAllDatabase(name, nullptr); }},
      {"DefragmentDatabase", [&] { return client->DefragmentDatabase(name, nullptr, 0x30); }},
      {"CopyDatabase", [&] { return client->CopyDatabase(name, other, nullptr); }},
      {"ExternalBackup", [&] { return client->ExternalBackup(name, out1, out2, 1); }},
      {"MapDatabaseName", [&] { return client->MapDatabaseName(name, out1); }},
      {"IsNIXOFile", [&] { return client->IsNIXOFile(name); }},
      {"GetLFInfo", [&] { return client->GetLFInfo(name, 0, info); }},
      {"RemoveLF", [&] { return client->RemoveLF(name, 0); }},
      {"ForceNoRecovery", [&] { return client->ForceNoRecovery(name); }},
      {"ForceDisableReplication", [&] { return client->ForceDisableReplication(name); }},
      {"RestoreBackup", [&] { return client->RestoreBackup(name, restore); }},
      {"CreateReplica",
       [&] { return client->CreateReplica(&base_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ERR_NXC_INACTIVE, c.run()) << c.call;
  }
  EXPECT_STREQ("untouched", out1.StrGet());
  // The caller's lock-file list is there, and empty.
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(0u, info->Num());
  // GetLFInfo makes the list even when it fails, and the caller owns it.
  delete info;
}

// What a maintenance call sent, as the server's own layout reads it.
struct DecodedMaintenance {
  u16 code = 0;
  // Stays negative unless NxGetPayload has run, so a record that was never filled cannot pass for
  // a decoded one.
  int decoded = -1;
  std::string name;
  u8 flags = 0;
  u32 pendingRate = 0;
  u32 defragmentFlags = 0;
  std::string dictionary;
  std::string parameter;  // the value of "key", when a set came
};

TEST_F(ClientConnection, MaintenanceRequestsTravelInTheServersLayoutAndTheirNamesReachTheHandle) {
  // The script adds to `seen` on the server's thread while the test reads it on its own.
  std::mutex seenLock;
  std::vector<DecodedMaintenance> seen;
  FakeServer fake(LoginThen(kV, [&](FakeServer& server, NxNixoComJob* request) {
    DecodedMaintenance d;
    d.code = request->Job()->ServiceCode();
    NxMaintenanceRequest fields;
    // One structure serves all the maintenance requests, so it has to be told the code before its
    // fields are read.
    fields.code = d.code;
    d.decoded = NxGetPayload(request, fields, kV);
    d.name = fields.databaseName.StrGet();
    d.flags = fields.flags;
    d.pendingRate = fields.pendingRate;
    d.defragmentFlags = fields.defragmentFlags;
    d.dictionary = fields.targetDictionary.StrGet();
    const std::string* value = nullptr;
    if (fields.params.Find(std::string("key"), value, nullptr) == 0 && value != nullptr) {
      d.parameter = *value;
    }
    {
      // The record is stored before the answer is sent. When the client's call returns, the last
      // element of `seen` is therefore the request of that call. The lock is released before the
      // answer.
      std::lock_guard<std::mutex> hold(seenLock);
      seen.push_back(d);
    }
    // Every request is answered with the same names, the forced starts included. A client that
    // read them there as well would overwrite the name in the handle.
    NxDatabaseNames names;
    names.physicalName = NxString("served/physical");
    names.dictionaryName = NxString("served_dict");
    (void)server.Answer(0, [&](NxNixoComJob* reply) { return NxPutPayload(reply, names, kV); });
  }));
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  NxParameterSet params;
  ASSERT_EQ(0, params.Set("key", "value", nullptr));
  NxString name("db");
  NxString dictionary("other_dict");
  struct Case {
    const char* call;
    u16 code;
    std::function<int()> run;
    bool flagged;     // sends the flag 3
    bool withParams;  // sends the parameter set
  };
  const std::vector<Case> cases = {
      {"Recover", NxSC_RECOVER_DATABASE, [&] { return client->RecoverDatabase(name, 3); }, true,
       false},
      {"Reorg", NxSC_REORG_DATABASE, [&] { return client->ReorgDatabase(name, 3, &params); },
       true, true},
      {"ReIndex", NxSC_RE_INDEX_DATABASE,
       [&] { return client->ReIndexDatabase(name, 3, &params); }, true, true},
      {"Convert", NxSC_CONVERT_DATABASE,
       [&] { return client->ConvertDatabase(name, dictionary, &params, 3); }, true, true},
      {"Update", NxSC_UPDATE_DATABASE, [&] { return client->UpdateDatabase(name, &params); },
       false, true},
      {"VersAll", NxSC_VERS_ALL_DATABASE, [&] { return client->VersAllDatabase(name, &params); },
       false, true},
      {"Defragment", NxSC_DEFRAGMENT_DATABASE,
       [&] { return client->DefragmentDatabase(name, &params, 0x30); }, false, true},
      {"RemoveLF", NxSC_REMOVE_DATABASE_LOCK_FILE, [&] { return client->RemoveLF(name, 3); },
       true, false},
      {"ForceNoRecovery", NxSC_FORCE_NO_RECOVERY, [&] { return client->ForceNoRecovery(name); },
       false, false},
      {"ForceDisableReplication", NxSC_FORCE_DISABLE_REPLICATION,
       [&] { return client->ForceDisableReplication(name); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Set again in every round, so that the name left by the round before cannot pass for this
    // round's.
    base_.SetPhysicalName(NxString("before"));
    EXPECT_EQ(0, c.run());
    DecodedMaintenance d;
    {
      std::lock_guard<std::mutex> hold(seenLock);
      ASSERT_FALSE(seen.empty());
      d = seen.back();
    }
    EXPECT_EQ(c.code, d.code);
    EXPECT_EQ(0, d.decoded);
    EXPECT_EQ("db", d.name);
    if (c.flagged) {
      EXPECT_EQ(3, d.flags);
    }
    if (c.withParams) {
      EXPECT_EQ("value", d.parameter);
    }
    // The requests that carry the pending rate. It is no argument of the calls; the client takes
    // it from the handle, which is why it is compared with base_.
    const bool rated = c.code == NxSC_REORG_DATABASE || c.code == NxSC_RE_INDEX_DATABASE ||
                       c.code == NxSC_CONVERT_DATABASE || c.code == NxSC_UPDATE_DATABASE ||
                       c.code == NxSC_VERS_ALL_DATABASE || c.code == NxSC_DEFRAGMENT_DATABASE;
    if (rated) {
      EXPECT_EQ(static_cast<u32>(base_.GetPendingRate()), d.pendingRate);
    }
    if (c.code == NxSC_DEFRAGMENT_DATABASE) {
      EXPECT_EQ(0x30u, d.defragmentFlags);
    }
    if (c.code == NxSC_CONVERT_DATABASE) {
      EXPECT_EQ("other_dict", d.dictionary);
    }
    // The names block reaches the handle; the forced starts have none.
    const bool named = c.code != NxSC_FORCE_NO_RECOVERY &&
                       c.code != NxSC_FORCE_DISABLE_REPLICATION;
    EXPECT_STREQ(named ? "served/physical" : "before", base_.GetPhysicalName().StrGet());
  }
}

// A restore sends the name, the description's stored form as one block
// and the encryption tail: byte for byte the server layout's request,
// which loads the description back as it was given.
TEST_F(ClientConnection, ARestoreSendsItsDescriptionsStoredFormInTheServersLayout) {
  std::mutex seenLock;
  Bytes body;
  FakeServer fake(LoginThen(kV, [&](FakeServer& server, NxNixoComJob* request) {
    const Bytes all = FileBytes(request->Job()->Data());
    {
      std::lock_guard<std::mutex> hold(seenLock);
      // Takes the body alone: it starts behind the job's fixed header and is as long as the job
      // says, so spare space in the buffer is not compared.
      body.assign(all.begin() + NxJOB_HEADER_LENGTH,
                  all.begin() + NxJOB_HEADER_LENGTH + request->Job()->BodyLength());
    }
    (void)server.Answer(WRN_NX_REPLICATION_ALR_RESTORED, [](NxNixoComJob*) { return 0; });
  }));
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  NxRestoreDesc desc;
  desc.location = NxString("/srv/backups");
  desc.fileNumber = 3;
  desc.parameters = new NxParameterSet();
  ASSERT_EQ(0, desc.parameters->Set("k", "v", nullptr));
  // The server's answer, a warning among them, is the call's.
  EXPECT_EQ(WRN_NX_REPLICATION_ALR_RESTORED, client->RestoreBackup(NxString("db"), desc));

  // Built with the server's own request type. What the test leaves unset, the encryption tail
  // included, keeps its defaults, as in a restore without encryption.
  NxRestoreBackupRequest expected;
  expected.databaseName = NxString("db");
  ASSERT_EQ(0, desc.StoreToData(expected.restoreDescription, 0));
  JobPair layout(kV);
  ASSERT_EQ(0, NxPutPayload(&layout.W(), expected, kV));
  std::lock_guard<std::mutex> hold(seenLock);
  // Compares length and content, so an extra or missing field at the end shows as well.
  EXPECT_EQ(layout.Body(), body);
}

// Making a replica on the server and sending a storage file's chunks wait
// for the replication plug-ins: a connected client answers them at once
// and sends nothing.
TEST_F(ClientConnection, ReplicaCallsAnswerNotImplementedWithoutARequest) {
  // Counts requests other than the login, which LoginThen answers without calling this script.
  std::atomic<int> requests{0};
  FakeServer fake(LoginThen(kV, [&](FakeServer& server, NxNixoComJob*) {
    ++requests;
    (void)server.Answer(0);
  }));
  auto client = Client();
  ASSERT_EQ(0, ConnectTo(*client, fake.port));
  MemFile chunk(16);
  NxReplicatorDesc agent;
  EXPECT_EQ(ERR_NX_NOT_IMPL, client->SendTBChunk(0, 0, 16, chunk));
  EXPECT_EQ(ERR_NX_NOT_IMPL, client->CreateReplica(&base_, &agent, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr));
  // The connection is in order: the next request is served.
  NxString name("db");
  EXPECT_EQ(0, client->ForceNoRecovery(name));
  // The one request counted is ForceNoRecovery. The two calls before it were answered without
  // reaching the server.
  EXPECT_EQ(1, requests.load());
}

TEST_F(ClientConnection, ALockFileReplyWithANegativeOrOversizedApplicationCountIsRefused) {
  struct Case {
    const char* what;
    i16 count;
  };
  // The reply ends right behind the count, so there are no applications to read. A negative count
  // can be refused by its sign, but 400 looks plausible and fails only when it is compared with
  // the bytes that are left.
  for (const Case c : {Case{"negative", -1}, Case{"past the body", 400}}) {
    SCOPED_TRACE(c.what);
    FakeServer fake(LoginThen(kV, [&](FakeServer& server, NxNixoComJob*) {
      NxDatabaseNames names;
      (void)server.Answer(0, [&](NxNixoComJob* reply) {
        NxFieldWriter io(reply);
        // The names come first in this reply and are written in full, so the client fails at the
        // count and not before it.
        names.Transfer(io, kV, true);
        i16 count = c.count;
        io.I16(count);
        return io.rc;
      });
    }));
    auto client = Client();
    ASSERT_EQ(0, ConnectTo(*client, fake.port));
    NxLockFileInfo* info = nullptr;
    NxString name("db");
    EXPECT_EQ(ERR_NXC_DATA_LOST, client->GetLFInfo(name, 0, info));
    ASSERT_NE(nullptr, info);
    // Despite the error the caller gets a list, and it holds no half-read entries.
    EXPECT_EQ(0u, info->Num());
    delete info;
  }
}


// The administration client's system time with nanoseconds from a server
// that knows only the older operation: the older one's time.
TEST_F(ClientConnection, TheSystemTimeComesByTheOlderOperationFromAServerWithoutTheNewOne) {
  const NxDateTime sent(2026, 12, 19, 11, 22, 33);
  std::vector<u32> asked;
  std::mutex askedLock;
  FakeServer fake(LoginThen(0x1103, [&](FakeServer& server, NxNixoComJob* request) {
    u32 opCode = 0;
    u32 length = 0;
    (void)request->GetData(&opCode, NxU4B_T, 1);
    (void)request->GetData(&length, NxU4B_T, 1);
    {
      std::lock_guard<std::mutex> hold(askedLock);
      asked.push_back(opCode);
    }
    (void)server.Answer(0, [&](NxNixoComJob* reply) {
      // This server knows the older operation alone and answers ERR_NX_NOT_IMPL with a length of 0
      // to the other, which makes the client ask again.
      const bool known = opCode == 0x80000033u;
      i32 result = known ? 0 : ERR_NX_NOT_IMPL;
      u32 none = 0;
      int rc = reply->PutData(&result, NxINT_T, 1);
      // The position of the length field. It is written as 0 first and filled in at the end with
      // the number of bytes that follow it; for the unknown operation that stays 0.
      const u32 lengthAt = reply->GetPos();
      if (rc == 0) rc = reply->PutData(&none, NxU4B_T, 1);
      const u32 after = reply->GetPos();
      if (rc == 0 && known) rc = reply->PutData(&sent, 0x13, 1);
      if (rc == 0) rc = reply->Write(lengthAt, reply->GetPos() - after);
      return rc;
    });
  }));
  NxClientServerConnection connection(&base_);
  NxString name("admin");
  std::string host = "127.0.0.1", service = fake.port, protocol = "tcp";
  ASSERT_EQ(0, connection.Connect(name, host.data(), service.data(), protocol.data(), 20, 0));
  _NxRemoteServerAdminClient admin(&connection);
  NxDateTimeN now;
  EXPECT_EQ(0, admin.GetSystemTime(now));
  // The older time has no nanoseconds, so it is compared after the same conversion to the finer
  // type.
  EXPECT_EQ(NxDateTimeN(sent), now);
  std::lock_guard<std::mutex> hold(askedLock);
  // The newer operation is tried first, and each of the two is asked exactly once.
  EXPECT_EQ((std::vector<u32>{0x8000004Au, 0x80000033u}), asked);
}

}  // namespace
