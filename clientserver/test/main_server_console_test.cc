// The operator's console of the database server: each line acts through
// the first entry of the command table that fits, in process and through
// the server program's standard input.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"
#include "inc/nxerror.h"
#include "inc/nxsmpio.h"
#include "storage/test/log_capture.h"

namespace {

using nxtest::RunningServer;

class MainServerConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    previousVerbose_ = NxMainServer::Verbose();
    // The process has no debugger while its threads context is stopped;
    // this one stays, with its mask put back after each case.
    static smp_debug kept;
    if (GetDebugger() == nullptr) (void)Debugger(&kept);
    smp_debug* debugger = GetDebugger();
    previousMask_ = debugger != nullptr ? debugger->GetMask() : 0;
  }
  void TearDown() override {
    NxMainServer::verbose.store(previousVerbose_);
    if (GetDebugger() != nullptr) GetDebugger()->SetMask(previousMask_);
  }

  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  short previousVerbose_ = 0;
  u32 previousMask_ = 0;
};

TEST_F(MainServerConsole, EachLineActsThroughTheFirstEntryThatFits) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  struct Case {
    const char* line;
    int result;
    const char* shown;  // a piece of the console's text after the line
  };
  const Case cases[] = {
      {"verbose=5", 0, "Verbose mode is now 5."},
      {"verbose=0x10", 0, "Verbose mode is now 16."},
      {"verbose", 0, "Verbose mode is 16."},
      // "profile=" comes first in the table: the line's number is its value.
      {"verbose=1 profile=3", 0, "Profile mode is now 1."},
      {"profile=3", 0, "Profile mode is now 3."},
      {"debug=0x10000", 0, "Debug mode is now 0x10000."},
      {"nodebugging", 0, "Debug mode is 0x10000."},
      {"message=hi", 0, "\nhi\n"},
      {"help", 0, "    bases - list open bases"},
      {"Help", 1, "Command 'Help' is not supported, use 'help'."},
      {"shutdown", 1, "Command 'shutdown' is not supported, use 'help'."},
      // An id the table does not hold closes nothing and fails nothing.
      {"close=999", 0, ""},
      {"BeginExternalBackup=stock", 0, "External backup could not be enabled on database stock"},
      {"bases", 0, ""},
      {"semaphores", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = running.console.Text().size();
    EXPECT_EQ(running.server->Command(c.line, 0), c.result);
    const std::string after = running.console.Text().substr(before);
    EXPECT_NE(after.find(c.shown), std::string::npos) << after;
  }
  EXPECT_EQ(NxMainServer::Verbose(), 16);
  EXPECT_EQ(running.server->ProfileMode(), 3);
  ASSERT_NE(GetDebugger(), nullptr);
  EXPECT_EQ(GetDebugger()->GetMask(), 0x10000u);
  // "shutdown" is no console command: the server still runs.
  EXPECT_EQ(running.server->ShutdownCount(), 0);
}

TEST_F(MainServerConsole, LogLinesReachTheSystemLogOnlyWithAText) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  NxLogCapture log;
  EXPECT_EQ(running.server->Command("log=", 0), 0);
  EXPECT_EQ(log.Count("MANUALLY ENTERED"), 0);
  EXPECT_EQ(running.server->Command("log=disk swapped", 0), 0);
  EXPECT_EQ(log.Count("MANUALLY ENTERED: disk swapped"), 1);
}

TEST_F(MainServerConsole, SetVerboseAnswersThePreviousLevelAndIgnoresANegativeOne) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  const short start = NxMainServer::Verbose();
  EXPECT_EQ(running.server->SetVerbose(7, 0), start);
  EXPECT_EQ(running.server->SetVerbose(-3, 1), 7);
  EXPECT_EQ(NxMainServer::Verbose(), 7);
  EXPECT_EQ(running.server->SetVerbose(3, 1), 7);
  EXPECT_TRUE(running.console.Has("Verbose mode set to 3."));
}

TEST(ServerProgramConsole, StandardInputLinesAreConsoleCommands) {
  nxtest::ServerProcess server(NX_SERVER_PROGRAM);
  ASSERT_TRUE(server.WaitFor("Running on service"));
  ASSERT_TRUE(server.Say("verbose=5"));
  EXPECT_TRUE(server.WaitFor("Verbose mode is now 5.", 10));
  ASSERT_TRUE(server.Say("no such thing"));
  EXPECT_TRUE(server.WaitFor("Command 'no such thing' is not supported, use 'help'.", 10));
  ASSERT_TRUE(server.Say("message=from the operator"));
  EXPECT_TRUE(server.WaitFor("from the operator", 10));
  ASSERT_TRUE(server.Say("shutdown"));
  EXPECT_TRUE(server.WaitFor("Command 'shutdown' is not supported", 10));
  EXPECT_EQ(server.StopWith(SIGTERM, 30), 0);
}

}  // namespace
