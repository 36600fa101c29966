// Signal names, the configuration of ignored signals, and the abort
// handlers run after a signal (in forked children: dispositions and the
// service stop flag are process-wide).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/test/fake_config.h"
#include "inc/nxabort.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxservcons.h"
#include "threads/test/test_support.h"

// The test program's stand-ins of the transport's server and the database
// server: only what the abort handling reads of them.
class Server {
 public:
  // Non-zero stands for a busy server: with flag bit 0 set, the server's abort handler then
  // returns 0 without asking it.
  u32 state = 0;
  // Counts the calls of OnAbortRequest; the running count is also the number written in each S
  // note.
  int abortRequests = 0;
};
class NxMainServer : public Server {};

namespace {

// Declared ahead of its pipe because OnAbortRequest already writes notes.
void Note(char letter, int signal);
u32 StateWord(const Server* s) { return s->state; }
// The note carries the number of the request, not a signal: the first call writes "S1 ", the
// second "S2 ". In a child that made no pipe the descriptor is still -1, so the write fails and
// only the count remains. The result 1 is what ends the walk over the handlers.
int OnAbortRequest(Server* s) {
  ++s->abortRequests;
  Note('S', s->abortRequests);
  return 1;
}
Server* AsServer(NxMainServer* s) { return s; }
// Handed over by address, so it needs static storage that outlives each test body.
constexpr NxServerAbortAccess kServerAccess{&StateWord, &OnAbortRequest, &AsServer};

// A server console that keeps its text.
class StringConsole : public _NxServCons {
 public:
  void write(const char* text, int) override {
    if (text != nullptr) text_ += text;
  }
  void write(const NxString&) override {}
  int controlTraceFile(NxString&, u16, int) override { return 0; }
  std::string text_;
};

// Takes every number to its name and back. The two directions are not mirror images: 16 and SIGIO
// are the exceptions, and the table below holds names that str2sig accepts although sig2str does
// not give all of them.
TEST(SignalNames, BothWays) {
  char name[16];
  for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
    // 16 has no name in this direction, although str2sig knows it as STKFLT; both are checked
    // after the loop.
    if (s == 16) continue;
    ASSERT_EQ(sig2str(s, name), 0) << s;
    int back = 0;
    if (s == SIGIO) {
      EXPECT_STREQ(name, "POLL");
      EXPECT_EQ(str2sig("POLL", &back), -1);
      continue;
    }
    ASSERT_EQ(str2sig(name, &back), 0) << name;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(sig2str(16, name), -1);
  EXPECT_STREQ(name, "<unknown>");
  EXPECT_EQ(sig2str(40, name), -1);
  struct Case {
    const char* name;
    int signal;
  } extra[] = {{"STKFLT", 16}, {"IOT", 6}, {"IO", 29}, {"TERM", 15}, {"VTALRM", 26}};
  for (const Case& c : extra) {
    int s = 0;
    EXPECT_EQ(str2sig(c.name, &s), 0) << c.name;
    EXPECT_EQ(s, c.signal) << c.name;
  }
  // A value that is no signal shows that a failed lookup leaves the output alone. Names are
  // matched without the SIG prefix and in upper case only.
  int s = -7;
  EXPECT_EQ(str2sig("SIGTERM", &s), -1);
  EXPECT_EQ(str2sig("term", &s), -1);
  EXPECT_EQ(s, -7);
}

// SIGKILL shows the subtraction: it is both a candidate and in the never set, so it must be
// missing from the handled set.
TEST(SignalSets, HandledAreTheCandidatesOutsideTheNeverSet) {
  NxSignalSet never = 0, candidates = 0, handled = 0;
  ConfigureSignalsToBeHandled(never, candidates, handled);
  for (int s : {SIGKILL, SIGSTOP, SIGABRT, SIGCHLD}) EXPECT_TRUE(NxSignalSetHas(never, s)) << s;
  for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGIO, SIGVTALRM,
                SIGPROF}) {
    EXPECT_TRUE(NxSignalSetHas(handled, s)) << s;
  }
  EXPECT_TRUE(NxSignalSetHas(candidates, SIGKILL));
  EXPECT_FALSE(NxSignalSetHas(handled, SIGKILL));
  EXPECT_FALSE(NxSignalSetHas(handled, SIGQUIT));
}

// Passing a null action only reads the disposition. SA_SIGINFO serves as the mark of the installed
// handler, so this tells that a handler of that form is present, not which function it is.
bool HasOurHandler(int signal) {
  struct sigaction current;
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0;
}

// The flag is tested first because sa_handler and sa_sigaction may share storage; sa_handler means
// something only without SA_SIGINFO.
bool IsIgnored(int signal) {
  struct sigaction current;
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

bool IsDefault(int signal) {
  struct sigaction current;
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

TEST(ConfigureAbortionHandler, IgnoreSignalValues) {
  // Names and numbers mix, split at commas, semicolons, colons, blanks and tabs. The console lists
  // signals by ascending number, not in the order given: HUP 1, USR1 10, PIPE 13. Parsing ends at
  // the first bad entry but keeps those before it, so "HUP,BOGUS,TERM" still ignores HUP and never
  // gets to TERM. STKFLT is accepted, yet shown as 16 because sig2str has no name for it.
  struct Case {
    const char* value;  // null: the key is missing
    int rc;
    const char* console;
  } cases[] = {
      {"HUP, 13;USR1", 0, "Signals that are ignored: HUP USR1 PIPE \n"},
      {"\tINT:ALRM ", 0, "Signals that are ignored: INT ALRM \n"},
      {"KILL", ERR_NX_CFG_SYNTAX, "Bad configuration at [servers\\nxserver]\nignoreSignal=KILL\n"},
      {"64", ERR_NX_CFG_SYNTAX, "Bad configuration at [servers\\nxserver]\nignoreSignal=64\n"},
      {"0", ERR_NX_CFG_SYNTAX, "Bad configuration at [servers\\nxserver]\nignoreSignal=0\n"},
      {"32", ERR_NX_CFG_SYNTAX, "Bad configuration at [servers\\nxserver]\nignoreSignal=32\n"},
      {"33", ERR_NX_CFG_SYNTAX, "Bad configuration at [servers\\nxserver]\nignoreSignal=33\n"},
      {"12x", ERR_NX_CFG_SYNTAX, "Bad configuration at [servers\\nxserver]\nignoreSignal=12x\n"},
      {"HUP,BOGUS,TERM", ERR_NX_CFG_SYNTAX,
       "Bad configuration at [servers\\nxserver]\nignoreSignal=BOGUS\n"
       "Signals that are ignored: HUP \n"},
      {"STKFLT", 0, "Signals that are ignored: 16 \n"},
      {nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    nxtest::TempDir dir;
    auto child = nxtest::RunInChild(dir.path(), [&c] {
      ScopedFakeConfig config;
      if (c.value != nullptr) config.config().Set("servers/nxserver", "ignoreSignal", c.value);
      NxSetServerAbortAccess(&kServerAccess);
      StringConsole text;
      NxServCons console(&text);
      NxMainServer server;
      const int rc = ConfigureAbortionHandler(console, DefaultConfig(), nullptr, &server);
      // The result goes back through stderr, which the parent compares as a whole; any other
      // output of the child would fail the case.
      std::fprintf(stderr, "rc=%d\n%s", rc, text.text_.c_str());
      // The handler is installed even after a syntax error.
      if (!HasOurHandler(SIGTERM)) _exit(3);
      // Only the first case looks at the dispositions themselves. 13 in the value is SIGPIPE, and
      // SIGINT, which is not listed, must still get the handler.
      if (c.value != nullptr && std::string(c.value) == "HUP, 13;USR1") {
        if (!IsIgnored(SIGHUP) || !IsIgnored(SIGPIPE) || !IsIgnored(SIGUSR1)) _exit(4);
        if (!HasOurHandler(SIGINT)) _exit(5);
      }
    });
    ASSERT_TRUE(child.ExitedWith(0)) << c.value << " " << child.status << child.err;
    EXPECT_EQ(child.err, "rc=" + std::to_string(c.rc) + "\n" + c.console)
        << (c.value ? c.value : "(none)");
  }
}

// With the default configuration removed, HUP can only come from the configuration passed as
// argument.
TEST(ConfigureAbortionHandler, ReadsTheConfigurationItIsGiven) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    ScopedFakeConfig config;
    config.config().Set("servers/nxserver", "ignoreSignal", "HUP");
    DefaultConfig(nullptr);  // the process has no default configuration
    NxSetServerAbortAccess(&kServerAccess);
    StringConsole text;
    NxServCons console(&text);
    NxMainServer server;
    const int rc = ConfigureAbortionHandler(console, &config.config(), nullptr, &server);
    std::fprintf(stderr, "rc=%d\n%s", rc, text.text_.c_str());
    if (!IsIgnored(SIGHUP)) _exit(3);
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.status << child.err;
  EXPECT_EQ(child.err, "rc=0\nSignals that are ignored: HUP \n");
}

// Abort handlers of the child: each writes its letter and the signal into
// a pipe the child reads, so that the child waits for the walk to end.
int g_notify[2] = {-1, -1};
// The closing space marks a note as complete for the reader. The buffer holds the letter, at most
// five characters of number, the space and the terminator; a longer number would make n exceed the
// buffer.
void Note(char letter, int signal) {
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%c%d ", letter, signal);
  ssize_t w = write(g_notify[1], text, static_cast<size_t>(n));
  (void)w;
}
// Puts the flags in the thousands: signal 15 with flags 0 gives A15, with flags 1 it would give
// A1015.
int HandlerA(Server*, int s, unsigned int flags) {
  Note('A', s + static_cast<int>(flags) * 1000);
  return 0;
}
int HandlerB(Server*, int s, unsigned int) {
  Note('B', s);
  return s == SIGTERM ? 1 : 0;  // stops the walk for TERM only
}
int HandlerC(Server*, int s, unsigned int) {
  Note('C', s);
  return 0;
}
// Added last in the tests, so that its note shows that the walk got past all the others.
int HandlerEnd(Server*, int s, unsigned int) {
  Note('E', s);
  return 0;
}

// Reads the notes until one with the letter is complete.
std::string ReadNotesUntil(char letter) {
  std::string notes;
  char c;
  // Reads single bytes so that later notes stay in the pipe for the next call. The child keeps the
  // write end open itself, so a note that never comes blocks here instead of ending the loop.
  while (read(g_notify[0], &c, 1) == 1) {
    notes += c;
    if (c == ' ' && notes.find(letter) != std::string::npos) break;
  }
  return notes;
}
std::string ReadNotesUntilEnd() { return ReadNotesUntil('E'); }

// HandlerB stops the walk for TERM, so TERM leaves no C or E note. USR1 is sent second because its
// E10 is what ends the read.
TEST(AbortHandlers, TermIsLoggedAndReachesTheHandlersInOrder) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    if (pipe(g_notify) != 0) _exit(2);
    NxAddAbortionHandler(HandlerA, nullptr);
    NxAddAbortionHandler(HandlerB, nullptr);
    NxAddAbortionHandler(HandlerC, nullptr);
    NxAddAbortionHandler(HandlerEnd, nullptr);
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGUSR1);
    const std::string notes = ReadNotesUntilEnd();
    std::fprintf(stderr, "notes=%s|pid=%d uid=%d\n", notes.c_str(), getpid(), getuid());
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.status << child.err;
  const std::string& err = child.err;
  EXPECT_NE(err.find("notes=A15 B15 A10 B10 C10 E10 |"), std::string::npos) << err;
  // The bar sets the child's own line apart from the logged "from pid=" text. The child signalled
  // itself, so its pid and uid must be the ones logged as the sender's.
  const size_t ids = err.find("|pid=");
  ASSERT_NE(ids, std::string::npos);
  int pid = 0, uid = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + ids, "|pid=%d uid=%d", &pid, &uid), 2);
  const std::string logged = "Received signal SIGTERM=15\n from pid=" + std::to_string(pid) +
                             " uid=" + std::to_string(uid) + ", faulty address is addr=";
  EXPECT_NE(err.find(logged), std::string::npos) << err;
  EXPECT_NE(err.find("Received signal SIGUSR1=10\n from pid="), std::string::npos) << err;
}

TEST(AbortHandlers, RemovingOneKeepsTheOtherAndTheLastRestoresDefaults) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    if (pipe(g_notify) != 0) _exit(2);
    NxAddAbortionHandler(HandlerA, nullptr);
    NxAddAbortionHandler(HandlerEnd, nullptr);
    NxRemoveAbortionHandler(HandlerA, nullptr);
    kill(getpid(), SIGHUP);
    const std::string notes = ReadNotesUntilEnd();
    // HUP is 1; had HandlerA stayed in the list, the text would be "A1 E1 ".
    if (notes != "E1 ") _exit(3);
    if (!HasOurHandler(SIGHUP)) _exit(4);
    NxRemoveAbortionHandler(HandlerEnd, nullptr);
    // No handler list any more: the signals end the process by default.
    if (!IsDefault(SIGHUP) || !IsDefault(SIGTERM)) _exit(5);
    // A new user installs the handler again.
    NxAddAbortionHandler(HandlerEnd, nullptr);
    if (!HasOurHandler(SIGTERM)) _exit(6);
    kill(getpid(), SIGTERM);
    if (ReadNotesUntilEnd() != "E15 ") _exit(7);
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.status << child.err;
}

TEST(AbortHandlers, ServerHandlerStopsTheServiceAndAsksTheServer) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    NxSetServerAbortAccess(&kServerAccess);
    Server busy;
    busy.state = 1;
    // A set state word with flag bit 0 returns at once.
    if (NxServerAbortHandler(&busy, SIGTERM, 1) != 0) _exit(3);
    // Must be checked before the idle server is asked, since that call sets the process-wide stop
    // flag.
    if (NIXO_Service_hasStopped() || busy.abortRequests != 0) _exit(4);
    Server idle;
    if (NxServerAbortHandler(&idle, SIGTERM, 0) != 1 || idle.abortRequests != 1) _exit(5);
    if (!NIXO_Service_hasStopped()) _exit(6);
    // The signal handler passes flags 0: a busy server is asked as well.
    if (NxServerAbortHandler(&busy, SIGTERM, 0) != 1) _exit(7);
    // Returns 0 where the server's handler returns 1, so it does not end a walk.
    if (NxServiceAbortHandler(&idle, SIGTERM, 0) != 0) _exit(8);
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.status << child.err;
}

TEST(AbortHandlers, ConfiguredServerStopsTheWalkAndTheService) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    if (pipe(g_notify) != 0) _exit(2);
    NxSetServerAbortAccess(&kServerAccess);
    StringConsole text;
    NxServCons console(&text);
    NxMainServer server;
    if (ConfigureAbortionHandler(console, nullptr, nullptr, &server) != 0) _exit(3);
    if (!text.text_.empty()) _exit(4);  // nothing ignored, nothing shown
    NxAddAbortionHandler(HandlerEnd, nullptr);  // behind the server's handler
    kill(getpid(), SIGINT);
    kill(getpid(), SIGUSR2);
    // The server answers 1 each time: the end handler is never reached.
    const std::string notes = ReadNotesUntil('2');
    std::fprintf(stderr, "notes=%s stopped=%d\n", notes.c_str(), NIXO_Service_hasStopped());
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.status << child.err;
  // Of the two blanks before "stopped", one closes the note S2 and one comes from the format.
  EXPECT_NE(child.err.find("notes=S1 S2  stopped=1"), std::string::npos) << child.err;
}

}  // namespace
