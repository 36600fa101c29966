// The generic server and the server with processes over loopback: the
// listeners a server opens, what a poll step accepts, how connections are
// rejected, dead sockets, and the processes accepted connections get.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/test/syslog_test.h"
#include "inc/internal/nxprotocol.h"
#include "transport/test/failing_calls.h"
#include "transport/test/server_test_support.h"

namespace {

using nxtest::Echo;
using nxtest::EchoServer;
using nxtest::ServerTraces;
using nxtest::TestConsole;
using nxtest::TestJob;
using nxtest::WaitUntil;

// Drives servers over loopback connections and checks their listeners, the accepting and rejecting
// of connections, and the processes that result. The tests use a bare Server, an NxServer, or an
// EchoServer whose workers send jobs back. A connection is accepted only when a test runs a poll
// step on its own thread, so a test decides when a waiting client gets its process. Workers run on
// threads of their own, so whatever they bring about, such as the end of a process, is awaited
// with WaitUntil. Tests take the server's section with EnterCS and LeaveCS around looks at its
// table and socket count.
class ServerTest : public ::testing::Test {
 protected:
  // Connects a client to the service; null when that failed.
  Communication* ConnectTo(const std::string& service) {
    Communication* client = nullptr;
    const int rc = Communication::Connect("127.0.0.1", service.c_str(), "tcp", client, "test", 0);
    // An ASSERT would not compile in a function that returns a value, so callers check the pointer
    // themselves.
    EXPECT_EQ(rc, 0) << service;
    return client;
  }
  // Runs poll steps until the server has `count` processes (at most 50).
  static bool PumpUntilProcesses(NxServer& server, int count) {
    for (int step = 0; step < 50 && server.ProcessCount() < count; ++step) {
      server.ForceActiveCommunication(5);
    }
    // Equality also catches a server that made more processes than expected.
    return server.ProcessCount() == count;
  }
  // The one process of the table of that type, or null.
  static NxProcess* ProcessOfType(NxServer& server, NxProcessType type) {
    server.EnterCS("test");
    NxProcess* found = nullptr;
    for (NxProcess* p = server.GetFirstProcess(); p != nullptr; p = server.GetNextProcess()) {
      // With several of the type the last one wins. The pointer stays good after LeaveCS only
      // while something keeps the process alive; for an echo process that is its client staying
      // connected.
      if (p->Type() == type) found = p;
    }
    server.LeaveCS("test");
    return found;
  }

  nxtest::TransportRunning transport_;
  TestConsole console_;
};

TEST_F(ServerTest, ABareServerRejectsEveryConnectionAndClosesIt) {
  ServerTraces traces(NX_TRACE_SERVER_ACCEPT);
  Server server(console_.Stream());
  std::string port;
  // Starts as "in use" so that the loop runs at least once. The port was free when FreePort
  // looked, but another program may take it before DoListen, and only that failure is worth
  // another port.
  int rc = ERR_NXC_ADDRESS_IN_USE;
  for (int attempt = 0; attempt < 5 && rc == ERR_NXC_ADDRESS_IN_USE; ++attempt) {
    port = nxtest::FreePort();
    rc = server.DoListen(port.c_str(), "tcp", nullptr, 0);
  }
  ASSERT_EQ(rc, 0);
  Communication* client = ConnectTo(port);
  ASSERT_NE(client, nullptr);
  // A rejected connection is no failure of the poll step, which still returns 0.
  EXPECT_EQ(server.ForceActiveCommunication(10), 0);
  EXPECT_EQ(ServerTraces::Count(NX_TRACE_SERVER_ACCEPT, "rejected request from "), 1);
  EXPECT_EQ(ServerTraces::Count(NX_TRACE_SERVER_ACCEPT, "accepted request from "), 0);
  EXPECT_TRUE(server.Communications()->IsEmpty());
  // The rejected connection is closed, not left open: the client sees it.
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  client->Release();
  EXPECT_EQ(server.DoShutdownListeners(), 1);
}

TEST_F(ServerTest, WithNothingToWaitOnAPollStepAnswersAtOnce) {
  Server server(console_.Stream());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.ForceActiveCommunication(30), ERR_NXC_INVALID_PARAM);
  // The bound lies well under the 30 seconds asked for, so a step that waited out its time would
  // fail here even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A communication that was never accepted is "dropped" all the same.
  Communication stranger;
  EXPECT_EQ(server.DoDisconnect(&stranger), 1);
  // The stranger was never in the server's list, so there is nothing to count.
  EXPECT_EQ(server.DoDisconnectAll(), 0);
}

TEST_F(ServerTest, ASocketServingBothDirectionsJoinsAndLeavesTheListOnce) {
  std::string port;
  Connection* listening = nxtest::ListeningConnection(port);
  ASSERT_NE(listening, nullptr);
  Communication* client = ConnectTo(port);
  Connection* accepted = nullptr;
  // The client connected first and waits in the backlog, which lets connect and accept run on one
  // thread without blocking each other.
  ASSERT_EQ(listening->Accept(accepted), 0);
  // The precondition of this test: one socket object serves both directions, so adding each
  // direction separately would list it twice.
  ASSERT_EQ(accepted->ReceivingSocket(), accepted->SendingSocket());
  Communication* simple = nullptr;
  ASSERT_EQ(Communication::UseSimple(accepted, simple), 0);

  Server server(console_.Stream());
  EXPECT_EQ(server.InsertCommunication(simple), 1);
  server.EnterCS("test");
  EXPECT_EQ(server.SocketCount(), 1u);
  server.LeaveCS("test");
  // FindSocket gives the position in the list, 0 for the sole entry, and -1 once the socket is
  // gone. The socket's owner is set and cleared along with its entry.
  EXPECT_EQ(server.FindSocket(accepted->ReceivingSocket()), 0);
  EXPECT_EQ(accepted->ReceivingSocket()->owner, simple);
  EXPECT_EQ(server.RemoveCommunication(simple), 1);
  EXPECT_EQ(server.RemoveCommunication(simple), 0);
  EXPECT_EQ(server.FindSocket(accepted->ReceivingSocket()), -1);
  EXPECT_EQ(accepted->ReceivingSocket()->owner, nullptr);
  Communication withoutConnection;
  // Without a connection there is no socket to add, so the answer is 0.
  EXPECT_EQ(server.InsertCommunication(&withoutConnection), 0);

  simple->Release();
  client->Release();
  Connection::FreeConnection(&listening);
}

TEST_F(ServerTest, TheServerListensOnTheServiceAndTheSuperuserService) {
  // Has to exist before the server, which logs its start while it is being built.
  RecordingSink log;
  std::string port;
  auto server = nxtest::StartServer<EchoServer>(console_.Stream(), port);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->ServiceName(), port);
  EXPECT_EQ(server->SuperuserServiceName(), "_" + port);
  server->EnterCS("test");
  EXPECT_EQ(server->SocketCount(), 2u);
  server->LeaveCS("test");
  NxCommInfo* infos = nullptr;
  // Two sockets listen, yet one entry is reported: the client service. The superuser service is
  // left out.
  ASSERT_EQ(server->GetCommInfos(infos), 1u);
  EXPECT_STREQ(infos[0].protocol, "tcp");
  EXPECT_STREQ(infos[0].service, port.c_str());
  ASSERT_NE(infos[0].host, nullptr);
  bool started = false;
  for (const auto& [priority, entry] : log.entries) {
    started |= entry.find("Starting on " + port) != std::string::npos;
  }
  EXPECT_TRUE(started);
  EXPECT_FALSE(console_.Has("Could not listen"));
}

// A listener whose port another socket holds. Returns the socket.
Socket* HoldPort(const std::string& port) {
  Socket* holder = nullptr;
  // On failure the holder stays null, which the caller asserts on. The caller also destroys the
  // socket.
  EXPECT_EQ(Socket::Listen(port.c_str(), "tcp", holder), 0) << port;
  return holder;
}

TEST_F(ServerTest, AServicePortHeldByAnotherSocketLeavesTheServerShuttingDown) {
  struct Case {
    const char* name;
    bool holdSuperuser;
    const char* failedService;  // prefix of the service named in the line
    // How many services GetCommInfos reports afterwards. Only the client service counts, so a held
    // superuser port still leaves 1.
    u32 listening;
  };
  const Case cases[] = {
      {"client port held", false, "", 0},
      {"superuser port held", true, "_", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink log;
    console_.Clear();
    const std::string port = nxtest::FreePortPair();
    ASSERT_FALSE(port.empty());
    // The superuser service of port n is n + 1: for a port of 5000, the second case holds 5001.
    Socket* holder = HoldPort(c.holdSuperuser ? std::to_string(std::stoi(port) + 1) : port);
    ASSERT_NE(holder, nullptr);
    {
      // Built directly, since StartServer would go on to another port pair when this one fails.
      // The failure shows as a shutdown request made in the constructor.
      NxServer server(port.c_str(), console_.Stream());
      EXPECT_EQ(server.ShutdownCount(), 1u);
      NxCommInfo* infos = nullptr;
      EXPECT_EQ(server.GetCommInfos(infos), c.listening);
      const std::string line = std::string("Could not listen on ") + c.failedService + port +
                               "/tcp: " + Communication::ErrorString(ERR_NXC_ADDRESS_IN_USE) +
                               " (-2532)\n";
      EXPECT_EQ(console_.Count(line), 1) << console_.Text();
      bool logged = false;
      for (const auto& [priority, entry] : log.entries) {
        // The search leaves off the line's newline, which belongs to the console text.
        logged |= entry.find(line.substr(0, line.size() - 1)) != std::string::npos;
      }
      EXPECT_TRUE(logged);
      server.Run();  // straight to the shutdown steps
      EXPECT_TRUE(console_.Has("Shutdown server.\n"));
    }
    Socket::Destroy(holder);
  }
}

TEST_F(ServerTest, AServiceNameTooLongForTheSuperuserBufferIsRefused) {
  const std::string port = nxtest::FreePortPair();
  ASSERT_FALSE(port.empty());
  nxtest::FakeNames names;
  const std::string fits(NX_SERVER_MAX_SERVICE_NAME, 's');
  const std::string tooLong(NX_SERVER_MAX_SERVICE_NAME + 1, 't');
  // Both names resolve, with and without the underscore, so a refusal can only come from the
  // length and not from an unknown service. They share one port pair, so the first server has to
  // be gone before the second is built.
  for (const std::string& name : {fits, tooLong}) {
    names.services[name] = std::stoi(port);
    names.services["_" + name] = std::stoi(port) + 1;
  }
  {
    NxServer server(fits.c_str(), console_.Stream());
    // A name of exactly NX_SERVER_MAX_SERVICE_NAME characters still fits with the underscore in
    // front; one more is refused below.
    EXPECT_EQ(server.ShutdownCount(), 0u) << console_.Text();
    EXPECT_EQ(server.SuperuserServiceName(), "_" + fits);
  }
  console_.Clear();
  {
    NxServer server(tooLong.c_str(), console_.Stream());
    EXPECT_EQ(server.ShutdownCount(), 1u);
    NxCommInfo* infos = nullptr;
    EXPECT_EQ(server.GetCommInfos(infos), 0u);
    EXPECT_TRUE(console_.Has("Could not listen on " + tooLong + "/tcp: ")) << console_.Text();
    EXPECT_TRUE(console_.Has("(-2513)"));
    server.EnterCS("test");
    // The refusal comes before any listener is kept, the client's included, although the client
    // service name itself needs no underscore.
    EXPECT_EQ(server.SocketCount(), 0u);
    server.LeaveCS("test");
  }
}

TEST_F(ServerTest, ClientsGetType1AndTheSuperuserType2) {
  ServerTraces traces(NX_TRACE_SERVER_ACCEPT);
  std::string port;
  auto server = nxtest::StartServer<EchoServer>(console_.Stream(), port);
  ASSERT_NE(server, nullptr);

  Communication* client = ConnectTo(port);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(PumpUntilProcesses(*server, 1));
  EXPECT_EQ(Echo(client, "hello"), "hello");
  {
    NxProcess* process = ProcessOfType(*server, NxPROCESS_CLIENT);
    ASSERT_NE(process, nullptr);
    server->EnterCS("test");
    // The one holder is the echo worker, counted in MakeNewProcess before the worker starts.
    EXPECT_EQ(process->ThreadCount(), 1);
    EXPECT_EQ(process->GetMessagesR(), 1u);
    // The worker has received the single job "hello", so there is one message of 5 bytes. The
    // counters can be read now because the echo has already come back.
    EXPECT_EQ(process->GetBytesR(), 5u);
    EXPECT_STREQ(process->NamePartnersHost(), "tcp:127.0.0.1");
    EXPECT_EQ(process->GetCommunication()->Owner(), process);
    server->LeaveCS("test");
  }
  EXPECT_FALSE(console_.Has("Superuser from "));

  Communication* superuser = ConnectTo("_" + port);
  ASSERT_NE(superuser, nullptr);
  ASSERT_TRUE(PumpUntilProcesses(*server, 2));
  // 70000 bytes are more than a 16-bit length could express (65535), so a cut anywhere on the way
  // there or back would show.
  EXPECT_EQ(Echo(superuser, std::string(70000, 'x')), std::string(70000, 'x'));
  EXPECT_NE(ProcessOfType(*server, NxPROCESS_SUPERUSER), nullptr);
  EXPECT_EQ(console_.Count("Superuser from tcp:127.0.0.1\n"), 1);
  EXPECT_EQ(ServerTraces::Count(NX_TRACE_SERVER_ACCEPT, "accepted request from "), 2);
  EXPECT_EQ(server->made.load(), 2);

  // A client that goes away ends its process: the worker sees the closed
  // pipe and takes its hold away.
  client->Release();
  superuser->Release();
  // Each worker ends its process from its own thread after its Receive fails, so the table empties
  // a little later than the Release.
  EXPECT_TRUE(WaitUntil([&] { return server->ProcessCount() == 0; }));
  EXPECT_TRUE(server->Communications()->IsEmpty());
}

TEST_F(ServerTest, APollStepAcceptsAtMostOneConnectionPerListener) {
  std::string port;
  auto server = nxtest::StartServer<EchoServer>(console_.Stream(), port);
  ASSERT_NE(server, nullptr);
  std::vector<Communication*> clients;
  // Three clients for the client service and two for the superuser service. The steps take 1 + 1,
  // then 1 + 1, then the last client alone, which gives the totals 2, 4 and 5.
  for (const std::string& service : {port, port, "_" + port, "_" + port, port}) {
    clients.push_back(ConnectTo(service));
    ASSERT_NE(clients.back(), nullptr);
  }
  // Every partner waits in a backlog now: each step takes one per listener.
  const int expected[] = {2, 4, 5};
  for (int count : expected) {
    int rc = ERR_NXC_TIMEOUT;
    // Only a timeout is tried again. It accepted nothing, so the repeat still counts as the same
    // step.
    for (int attempt = 0; attempt < 5 && rc == ERR_NXC_TIMEOUT; ++attempt) {
      rc = server->ForceActiveCommunication(5);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(server->ProcessCount(), count);
  }
  // An echo for each client shows that none of them was left in a backlog or without a worker.
  for (Communication* client : clients) EXPECT_EQ(Echo(client, "ok"), "ok");
  for (Communication* client : clients) client->Release();
  EXPECT_TRUE(WaitUntil([&] { return server->ProcessCount() == 0; }));
}

// A socket whose every wait says it is no socket.
class DeadSocket : public Socket {
 public:
  int WaitForInput(int, int*) override { return ERR_NXC_SOCK_NOT_VALID; }
};

TEST_F(ServerTest, AFailedPollDropsTheCommunicationsOfDeadSockets) {
  std::string port;
  auto server = nxtest::StartServer<EchoServer>(console_.Stream(), port);
  ASSERT_NE(server, nullptr);
  // A worker would try to read from a communication that has no connection.
  server->withWorkers = false;
  // Declared here rather than allocated, so its state can still be read after the server has
  // dropped it.
  Communication communication;  // stands for one whose socket died
  NxProcess* process = server->FindNewSlot(&communication, NxPROCESS_CLIENT);
  ASSERT_NE(process, nullptr);
  const unsigned id = process->SlotId();
  DeadSocket dead;
  // The owner leads the server from the dead socket to the communication it has to drop.
  dead.owner = &communication;
  // This socket belongs to no connection, so dropping the communication does not take it off the
  // list. The test removes it at the end, before the object goes out of scope ahead of the server.
  ASSERT_EQ(server->InsertSocket(&dead), 0);
  {
    // Limited to this block so that just this one step sees poll fail. The server then asks its
    // sockets one by one through WaitForInput, and the dead one gives itself away.
    nxtest::FailingCalls failing("poll", EBADF);
    EXPECT_EQ(server->ForceActiveCommunication(1), ERR_NXC_SOCK_NOT_VALID);
  }
  EXPECT_EQ(server->GetProcess(id), nullptr);
  EXPECT_EQ(server->ProcessCount(), 0);
  EXPECT_EQ(communication.State(), NX_COMM_CLOSED);
  // The listeners' sockets answered their check: they stay.
  EXPECT_EQ(server->RemoveSocket(&dead), 1);
  server->EnterCS("test");
  EXPECT_EQ(server->SocketCount(), 2u);
  server->LeaveCS("test");
}

}  // namespace
