// The server administration client through an implementation that
// records what it is sent: the values for verbosity and log mode, the
// round-trip test, the trace-file actions and the server view.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxprocinfo.h"
#include "inc/nxservadmin.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxserverops.h"

namespace {

// The code each round-trip operation must carry; the test below compares it with what the shell
// recorded.
constexpr u32 kTestOpCode = 0xe0000001u;

// A server shell that answers the trace-file and view calls.
class TraceServerShell : public NxLocalServerAdminShell {
 public:
  int ControlTraceFile(NxString& name, u16 append, int action) override {
    // Recorded before the name is replaced, so the entry shows what the client sent and not what
    // it gets back.
    calls.push_back(std::to_string(action) + " " + std::to_string(append) + " '" +
                    name.StrGet() + "'");
    if (action == 3) name = "current.log";
    return 0;
  }
  int GetServerView(NxString& view) override {
    view = "two clients";
    return 0;
  }
  std::vector<std::string> calls;
};

// A database shell that runs each operation against the trace server
// shell, and whose round-trip test can fail or change the text.
class RecordingDbShell : public NxLocalDatabaseShell {
 public:
  RecordingDbShell() : NxLocalDatabaseShell(nullptr, nullptr) {}
  // Stands in for the transport: the operation runs at once in this process and calls back into
  // the trace server shell or into Test below, which do the recording.
  int Execute(NxShellOperation* op) override {
    opCodes.push_back(op->OpCode());
    return op->Execute(&server, this);
  }
  int Test(NxString& text) override {
    // The length is noted before the failure is decided, so the failing call is counted as well.
    // failAt counts calls from 1, and 0 matches none.
    lengths.push_back(std::string(text.StrGet()).size());
    allT = allT && std::string(text.StrGet()).find_first_not_of('T') == std::string::npos;
    if (static_cast<int>(lengths.size()) == failAt) return -2520;
    // With no reply set, the text goes back unchanged, which is a correct echo.
    if (!replyWith.empty()) text = replyWith.c_str();
    return 0;
  }
  TraceServerShell server;
  std::vector<u32> opCodes;
  std::vector<size_t> lengths;
  bool allT = true;
  int failAt = 0;
  std::string replyWith;
};

// An implementation that records what reaches its verbosity slot.
class RecordingImpl : public _NxServerAdminClient {
 public:
  explicit RecordingImpl(RecordingDbShell* shell) { shell_ = shell; }
  int ShutDown(int) override { return 0; }
  int ListAllProcesses(NxProcessInfoList&) override { return 0; }
  int ListProcess(unsigned, NxProcessInfoItem&) override { return 0; }
  int KillProcess(unsigned) override { return 0; }
  int SetVerbose(int value) override {
    // Kept as unsigned so that requests using the top bits compare directly with their hexadecimal
    // values. The answer serves both as a level and, when negative, as an error.
    sent.push_back(static_cast<unsigned>(value));
    return answer;
  }
  int ChangeThreadCount(unsigned, int) override { return 0; }
  int Debug(const NxString&) override { return 0; }
  // Deletes the object itself, so an instance has to come from new, as Install makes it.
  void CallDestructor(void*) override { delete this; }
  int GetSystemTime(NxDateTime&) override { return 0; }
  int GetSystemTime(NxDateTimeN&) override { return 0; }

  std::vector<unsigned> sent;
  int answer = 0;
};

// A client whose implementation the test installs.
class InstalledClient : public NxServerAdminClient {
 public:
  // The returned pointer is for watching what is sent; the test must not delete it, since the
  // client now holds the implementation.
  RecordingImpl* Install() {
    auto* impl = new RecordingImpl(&shell);
    impl_ = impl;
    return impl;
  }
  RecordingDbShell shell;
};

// Reads and log-mode changes are told apart from a level by the top bits of the one value sent. A
// level is therefore cut to its low 16 bits: 0x12345 goes out as 0x2345 and -1 as 0xffff. Any
// nonzero log mode, such as 9, is sent as 1 in the lowest bit.
TEST(ServerAdminClientValues, VerbosityAndLogModeTravelThroughOneSlot) {
  struct Case {
    const char* name;
    std::function<int(NxServerAdminClient&, int&)> request;
    int answer;
    unsigned sent;
    int result;
    int got;  // the level or mode read, -1 for none
  } cases[] = {
      {"GetVerbose", [](NxServerAdminClient& c, int& got) { return c.GetVerbose(got); }, 5,
       0x80000000u, 0, 5},
      {"GetVerbose fails", [](NxServerAdminClient& c, int& got) { return c.GetVerbose(got); },
       -2520, 0x80000000u, -2520, -1},
      {"GetLogMode",
       [](NxServerAdminClient& c, int& got) {
         unsigned mode = 0;
         const int rc = c.GetLogMode(mode);
         // Copied on success alone, so got stays at -1 after a failure, the mark for nothing read.
         if (rc >= 0) got = static_cast<int>(mode);
         return rc;
       },
       3, 0xc0000000u, 0, 3},
      {"SetLogMode(9)", [](NxServerAdminClient& c, int&) { return c.SetLogMode(9); }, 0,
       0x40000001u, 0, -1},
      {"SetVerbose(0x12345)", [](NxServerAdminClient& c, int&) { return c.SetVerbose(0x12345); },
       4, 0x2345u, 4, -1},
      {"SetVerbose(-1)", [](NxServerAdminClient& c, int&) { return c.SetVerbose(-1); }, -2999,
       0xffffu, -2999, -1},
  };
  for (const Case& c : cases) {
    InstalledClient client;
    RecordingImpl* impl = client.Install();
    impl->answer = c.answer;
    int got = -1;
    EXPECT_EQ(c.request(client, got), c.result) << c.name;
    EXPECT_EQ(impl->sent, (std::vector<unsigned>{c.sent})) << c.name;
    EXPECT_EQ(got, c.got) << c.name;
  }
}

// A text of 40000 is cut to 32500. An error ends the run: with the second call failing, two of
// four are sent. A changed answer does not, as both calls are made before ERR_NXC_DATA_LOST is
// returned. The answer "test" is accepted although it differs from the text sent.
TEST(ServerAdminClientValues, TheRoundTripTestSendsAtMostTheLongestTextAndChecksTheAnswer) {
  struct Case {
    const char* name;
    unsigned size;
    unsigned count;
    int failAt;
    const char* replyWith;
    int result;
    std::vector<size_t> lengths;
  } cases[] = {
      {"long text cut", 40000, 3, 0, "", 0, {32500, 32500, 32500}},
      {"short text", 5, 2, 0, "", 0, {5, 5}},
      {"stops at the first error", 10, 4, 2, "", -2520, {10, 10}},
      {"changed text", 10, 2, 0, "TTTTTTTTTX", ERR_NXC_DATA_LOST, {10, 10}},
      {"the server's own answer", 10, 1, 0, "test", 0, {10}},
      {"nothing to run", 10, 0, 0, "", ERR_NX_ILLEGAL_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    InstalledClient client;
    (void)client.Install();
    client.shell.failAt = c.failAt;
    client.shell.replyWith = c.replyWith;
    // Both results start at values a run should not leave behind, so an output that is not set
    // shows up even when the call fails.
    double seconds = -1;
    unsigned rate = 99;
    EXPECT_EQ(client.TestServer(c.size, c.count, seconds, rate), c.result) << c.name;
    EXPECT_EQ(client.shell.lengths, c.lengths) << c.name;
    EXPECT_TRUE(client.shell.allT) << c.name;
    for (u32 code : client.shell.opCodes) EXPECT_EQ(code, kTestOpCode) << c.name;
    EXPECT_GE(seconds, 0.0) << c.name;
    // With no calls to time, both results must be exactly zero. In the other cases the rate
    // depends on the machine's speed and is not checked.
    if (c.count == 0) {
      EXPECT_EQ(seconds, 0.0);
      EXPECT_EQ(rate, 0u);
    }
  }
}

TEST(ServerAdminClientValues, TraceFileRequestsSendTheirActionAndTheViewComesBack) {
  InstalledClient client;
  (void)client.Install();
  // The append argument arrives as 1, whatever nonzero number was passed. Stopping sends an empty
  // name and 0.
  EXPECT_EQ(client.StartTraceFile(NxString("t.log"), 5), 0);
  EXPECT_EQ(client.StopTraceFile(), 0);
  NxString name("asked");
  // The name travels both ways: "asked" reaches the server, and the name the server puts in its
  // place comes back to the caller.
  EXPECT_EQ(client.CurrentTraceFile(name), 0);
  EXPECT_STREQ(name.StrGet(), "current.log");
  EXPECT_EQ(client.shell.server.calls,
            (std::vector<std::string>{"1 1 't.log'", "2 0 ''", "3 0 'asked'"}));
  NxString view;
  EXPECT_EQ(client.GetServerView(view), 0);
  EXPECT_STREQ(view.StrGet(), "two clients");
  // The three trace requests share one operation code and differ in their action number: 1 to
  // start, 2 to stop, 3 to ask for the current file.
  EXPECT_EQ(client.shell.opCodes,
            (std::vector<u32>{NxOP_CONTROL_TRACE_FILE, NxOP_CONTROL_TRACE_FILE,
                              NxOP_CONTROL_TRACE_FILE, NxOP_SERVER_INFO}));
}

}  // namespace
