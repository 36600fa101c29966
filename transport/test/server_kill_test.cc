// Killing processes, slot ids, the transport-level console commands and
// the main loop with its shutdown.
#include <gtest/gtest.h>

#include <string>

#include "inc/internal/nxmxpipe.h"
#include "transport/test/server_test_support.h"

namespace {

using nxtest::EchoServer;
using nxtest::TestConsole;
using nxtest::TestProcess;
using nxtest::WaitUntil;

// Runs a server on a free loopback port and checks what ends a process, and what a shutdown
// request does to the main loop. The fixture's server starts no workers, so a test sets the holder
// counts itself and nothing but the test's own calls takes them away. Processes come from a real
// client connection, accepted by poll steps on the test's thread, or from a slot taken without a
// communication. KillProcess then takes holders away one by one, while Run clears whatever is
// left. The loop tests at the end build their own servers, as they need other settings.
class ServerKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = nxtest::StartServer<EchoServer>(console_.Stream(), port_);
    ASSERT_NE(server_, nullptr);
    // Has to be set before a poll step accepts a connection, because MakeNewProcess reads it for
    // each new process. With a worker, a process would start with one holder and be killed from
    // the worker's thread once its pipe fails.
    server_->withWorkers = false;
  }
  // A process of an accepted client connection, without holders.
  TestProcess* AcceptClient(Communication*& client) {
    client = nullptr;
    EXPECT_EQ(Communication::Connect("127.0.0.1", port_.c_str(), "tcp", client, "test", 0), 0);
    // Connect succeeds while the connection still waits in the backlog. No process exists for it
    // until a poll step below accepts it, so this count is still the old one.
    const int before = server_->ProcessCount();
    for (int step = 0; step < 50 && server_->ProcessCount() == before; ++step) {
      server_->ForceActiveCommunication(5);
    }
    // GetNextProcess takes no argument, so the place in the walk is kept outside this loop. The
    // section stays held until the walk is over.
    server_->EnterCS("test");
    TestProcess* found = nullptr;
    for (NxProcess* p = server_->GetFirstProcess(); p != nullptr; p = server_->GetNextProcess()) {
      if (p->GetCommunication() != nullptr) found = static_cast<TestProcess*>(p);
    }
    server_->LeaveCS("test");
    return found;
  }
  // Without a communication MakeNewProcess returns before it would start a worker, so the process
  // has no holder. The cast holds because EchoServer makes nothing but TestProcesses.
  TestProcess* Internal(NxProcessType type = NxPROCESS_EXTERNAL_BACKUP) {
    return static_cast<TestProcess*>(server_->FindNewSlot(nullptr, type));
  }

  // Members are destroyed in reverse order: the server goes first, while the console it writes to
  // and the transport are still there.
  nxtest::TransportRunning transport_;
  TestConsole console_;
  std::string port_;
  std::unique_ptr<EchoServer> server_;
};

TEST_F(ServerKillTest, AKillThatCannotEndTheProcessChangesNothing) {
  TestProcess* backup = Internal();
  ASSERT_NE(backup, nullptr);
  // One holder makes a refused kill visible: had it taken the holder anyway, ThreadCount would be
  // 0 below.
  backup->IncThreadCount();
  // TestProcess now returns null for the key "terminatable", which the server takes as a backup
  // still running.
  backup->terminatable = false;
  const unsigned id = backup->SlotId();
  struct Case {
    const char* name;
    unsigned id;
    int rc;
    const char* line;
  };
  // Must outlive the table, which keeps a pointer into this string.
  const std::string refused =
      "Killing process " + std::to_string(id) + " rejected because an external backup is runing.\n";
  const Case cases[] = {
      {"unknown id", id + 1000, ERR_NX_ILLEGAL_PARAMETER, nullptr},
      {"no answer to terminatable", id, ERR_NX_BACKUP_RUNNING, refused.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.Clear();
    EXPECT_EQ(server_->KillProcess(c.id), c.rc);
    EXPECT_EQ(server_->ProcessCount(), 1);
    EXPECT_EQ(server_->GetProcess(id), backup);
    EXPECT_EQ(backup->ThreadCount(), 1);
    if (c.line != nullptr) {
      EXPECT_EQ(console_.Count(c.line), 1) << console_.Text();
    } else {
      EXPECT_EQ(console_.Text(), "");
    }
  }
  EXPECT_EQ(server_->CanBeTerminated(), ERR_NX_BACKUP_RUNNING);
  EXPECT_TRUE(console_.Has("External backup running on database backedUpBase\n"));
  backup->terminatable = true;
  EXPECT_EQ(server_->CanBeTerminated(), 0);
  // The same call that was refused above now takes the one holder, 1 to 0, and the process leaves
  // the table.
  EXPECT_EQ(server_->KillProcess(id), 0);
  EXPECT_EQ(server_->ProcessCount(), 0);
}

TEST_F(ServerKillTest, EachKillTakesOneHolderAndTheLastDropsTheCommunication) {
  Communication* client = nullptr;
  TestProcess* process = AcceptClient(client);
  ASSERT_NE(process, nullptr);
  const unsigned id = process->SlotId();
  // Valid until the second kill, which releases the accepted pipe; after that the test asks the
  // client's end instead.
  Communication* accepted = process->GetCommunication();
  process->IncThreadCount();
  process->IncThreadCount();
  ASSERT_EQ(NxAllMXPipesTable()->Count(), 2u);  // the client's pipe and the accepted one
  ASSERT_FALSE(server_->Communications()->IsEmpty());

  EXPECT_EQ(server_->KillProcess(id), 0);
  EXPECT_EQ(server_->GetProcess(id), process);
  EXPECT_EQ(process->ThreadCount(), 1);
  EXPECT_TRUE(accepted->IsConnected());
  EXPECT_EQ(server_->ProcessCount(), 1);

  // The holders went from 2 to 1 with the first kill; this one takes the last, so the process, its
  // slot and its pipe go together.
  EXPECT_EQ(server_->KillProcess(id), 0);
  EXPECT_EQ(server_->GetProcess(id), nullptr);
  EXPECT_EQ(server_->ProcessCount(), 0);
  EXPECT_TRUE(server_->Communications()->IsEmpty());
  EXPECT_EQ(NxAllMXPipesTable()->Count(), 1u);  // the accepted pipe is released
  // The close reaches the client's end over the socket, so it may show a moment later.
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  EXPECT_EQ(server_->KillProcess(id), ERR_NX_ILLEGAL_PARAMETER);
  client->Release();
}

TEST_F(ServerKillTest, ReallyKillClosesTheCommunicationAndKeepsTheProcess) {
  Communication* client = nullptr;
  TestProcess* process = AcceptClient(client);
  ASSERT_NE(process, nullptr);
  const unsigned id = process->SlotId();
  // An unknown id gives -1 here, where KillProcess answers ERR_NX_ILLEGAL_PARAMETER.
  EXPECT_EQ(server_->ReallyKillProcess(id + 1000), -1);
  EXPECT_EQ(server_->ReallyKillProcess(id), 0);
  EXPECT_FALSE(process->GetCommunication()->IsConnected());
  EXPECT_EQ(server_->GetProcess(id), process);
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  // A process without holders ends with the next kill.
  EXPECT_EQ(server_->KillProcess(id), 0);
  EXPECT_EQ(server_->ProcessCount(), 0);
  client->Release();
}

TEST_F(ServerKillTest, SlotIdsWrapPast0AndSkipIdsInUse) {
  // The next id would be 0xFFFFFFFF + 1, which wraps to 0. As 0 is skipped, the first process gets
  // 1.
  NxServer::SetLastSlotId(0xFFFFFFFFu);
  NxProcess* first = Internal();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SlotId(), 1u);
  // Winds the counter back to the same place: 0 is skipped again, 1 belongs to the first process,
  // and 2 is handed out.
  NxServer::SetLastSlotId(0xFFFFFFFFu);
  NxProcess* second = Internal(NxPROCESS_ONLINE_VERSIONING);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->SlotId(), 2u);  // 1 is still in use
  EXPECT_EQ(server_->GetProcess(1), first);
  EXPECT_EQ(server_->GetProcess(2), second);
  EXPECT_EQ(NxServer::LastSlotId(), 2u);
  // Clients and superusers need a communication.
  EXPECT_EQ(server_->FindNewSlot(nullptr, NxPROCESS_CLIENT), nullptr);
  EXPECT_TRUE(console_.Has("Karvelo Server : Internal error.\n"));
  EXPECT_EQ(server_->ProcessCount(), 2);
  EXPECT_EQ(server_->KillProcess(1), 0);
  EXPECT_EQ(server_->KillProcess(2), 0);
}

TEST_F(ServerKillTest, ConsoleCommandsAreExactAndCaseSensitive) {
  struct Case {
    const char* command;
    int rc;
    const char* line;
    int allowClose;  // the keep-alive switch afterwards (-1: unchanged)
  };
  const Case cases[] = {
      {"dontKeepAlive", 0, "Disabling keepAlive\n", 0},
      {"keepAlive", 0, "Re-enabling keepAlive\n", 2},
      {"keepalive", -1, nullptr, -1},
      {"KEEPALIVE", -1, nullptr, -1},
      {"shutdown ", -1, nullptr, -1},
      {"", -1, nullptr, -1},
  };
  const int saved = AllowClose();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    console_.Clear();
    // 7 is a value neither command sets (they set 0 and 2), so a command that leaves the switch
    // alone can be told from one that writes it. The switch outlasts the server, hence the restore
    // at the end.
    ControlSocketCloseWhenDebugging(7);
    EXPECT_EQ(server_->Command(c.command, 0), c.rc);
    EXPECT_EQ(console_.Text(), c.line != nullptr ? c.line : "");
    EXPECT_EQ(AllowClose(), c.allowClose >= 0 ? c.allowClose : 7);
    EXPECT_EQ(server_->ShutdownCount(), 0u);
  }
  EXPECT_EQ(server_->Command(nullptr, 0), -1);
  ControlSocketCloseWhenDebugging(saved);
}

TEST_F(ServerKillTest, ShutdownFromAProcessWithOtherHoldersLetsGoAndShutsDown) {
  NxProcess* asking = Internal();
  ASSERT_NE(asking, nullptr);
  asking->IncThreadCount();
  asking->IncThreadCount();
  // The slot id names the process that asks. Its own hold is taken away, 2 to 1, so it stays in
  // the table until Run clears it, and the pointer must not be used after that.
  EXPECT_EQ(server_->Command("shutdown", asking->SlotId()), 0);
  EXPECT_EQ(asking->ThreadCount(), 1);
  EXPECT_EQ(server_->GetProcess(asking->SlotId()), asking);
  EXPECT_EQ(server_->ShutdownCount(), 1u);
  server_->Run();
  EXPECT_EQ(server_->ProcessCount(), 0);
  EXPECT_TRUE(console_.Has("Shutdown server.\n"));
}

TEST_F(ServerKillTest, SignalsAndDebugRequests) {
  EXPECT_EQ(server_->OnAbortRequest(), 1);
  // A second signal counts as another shutdown request but does not repeat the console line.
  EXPECT_EQ(server_->OnAbortRequest(), 1);
  EXPECT_EQ(console_.Count("Signal received.\n"), 1);
  EXPECT_EQ(server_->ShutdownCount(), 2u);
  smp_debug* debugger = GetDebugger();
  const u32 mask = debugger->GetMask();
  // With an empty mask the request is turned down and prints nothing; the NX_TRACE_SERVER_LIFE bit
  // alone is enough to have it answered.
  debugger->SetMask(0);
  EXPECT_EQ(server_->OnDebugRequest(), 0);
  debugger->SetMask(NX_TRACE_SERVER_LIFE);
  EXPECT_EQ(server_->OnDebugRequest(), 1);
  debugger->SetMask(mask);
  EXPECT_EQ(console_.Count("On Debug Request\n"), 1);
  NxProcess* process = nullptr;
  EXPECT_EQ(server_->DoWork(process, nullptr), 0);
  EXPECT_TRUE(console_.Has("DoWork\n"));
}

// Counts the main loop's passes, asks for the shutdown on the first and
// ends the backup on the fourth.
class PassCountingServer : public EchoServer {
 public:
  PassCountingServer(const char* service, smp_io* console) : EchoServer(service, console) {
    waitSeconds = 0;
  }
  int WaitForEvent() override {
    ++passes;
    // Both switches are thrown before the base class waits, so the loop's check after this pass
    // already sees them.
    if (passes == 1) ShutDown();
    if (passes == 4 && backup != nullptr) backup->terminatable = true;
    return NxServer::WaitForEvent();
  }
  int passes = 0;
  TestProcess* backup = nullptr;
};

TEST(ServerLoopTest, WhileABackupRunsEveryPassAfterTheShutdownRequestSaysSo) {
  nxtest::TransportRunning transport;
  TestConsole console;
  std::string port;
  auto server = nxtest::StartServer<PassCountingServer>(console.Stream(), port);
  ASSERT_NE(server, nullptr);
  server->backup = static_cast<TestProcess*>(server->FindNewSlot(nullptr, NxPROCESS_EXTERNAL_BACKUP));
  ASSERT_NE(server->backup, nullptr);
  server->backup->terminatable = false;
  server->Run();
  // Passes 1 to 3 find the backup running and print each line once. Pass 4 ends the backup first,
  // so the loop shuts down without a fourth set of lines.
  EXPECT_EQ(server->passes, 4);
  EXPECT_EQ(console.Count("Cannot terminate server, as some databases are beeing backed up.\n"), 3);
  EXPECT_EQ(console.Count("End the external backup and shut down then.\n"), 3);
  EXPECT_EQ(console.Count("External backup running on database backedUpBase\n"), 3);
  EXPECT_EQ(console.Count("Shutdown server.\n"), 1);
  EXPECT_EQ(server->ProcessCount(), 0);
  EXPECT_EQ(the_serv.load(), nullptr);
}

TEST(ServerLoopTest, WithEveryListenerGoneTheNextPassAsksForTheShutdown) {
  nxtest::TransportRunning transport;
  TestConsole console;
  std::string port;
  auto server = nxtest::StartServer<EchoServer>(console.Stream(), port);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->DoShutdownListeners(), 2);
  EXPECT_EQ(console.Count("Shutting service " + port + " down.\n"), 1);
  EXPECT_EQ(console.Count("Shutting service _" + port + " down.\n"), 1);
  EXPECT_EQ(server->ShutdownCount(), 0u);
  // With no socket left to wait on, the poll step fails at once, and WaitForEvent turns that into
  // a shutdown request. Closing the listeners alone had requested none.
  EXPECT_EQ(server->WaitForEvent(), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(server->ShutdownCount(), 1u);
  server->Run();
  EXPECT_TRUE(console.Has("Shutdown server.\n"));
  // Destroyed by hand so that the lines written by the destructor can still be read from the
  // console.
  server.reset();
  EXPECT_TRUE(console.Has("All processes signaled, waiting for all processes terminating.\n"
                          "All processes killed.\n"));
}

}  // namespace
