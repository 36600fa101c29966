/*
 * Checks the assertion path by letting it end a process and reading what that process sent first.
 * RunInChild forks, the child installs a PipeSink and in one test also FatalCallback, and both
 * write through Send into one pipe, so the report shows their order as well as their text. The
 * tests then compare the wait status with SIGABRT and the report with the expected text.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "inc/nxassert.h"
#include "inc/tools/bkspath.h"
#include "inc/tools/nxsyslog.h"

namespace {

// The write end of the pipe to the parent, in the child only.
int g_report_fd = -1;

void Send(const std::string& text) {
  // A direct write leaves nothing in a stdio buffer that an abort would lose.
  ssize_t written = write(g_report_fd, text.data(), text.size());
  (void)written;  // the parent notices a short report
}

void FatalCallback(const char* expression, const char* file, int line) {
  Send("callback:" + std::string(expression) + "|" + file + "|" + std::to_string(line) + "\n");
}

// Sends every log entry with its priority to the parent.
class PipeSink : public NxSysLogSink {
 public:
  int Open(const char*) override { return 1; }
  void Write(int priority, const char* entry) override {
    Send("log:" + std::to_string(priority) + ":" + entry);
  }
  void Close() override {}
};

struct ChildResult {
  int status;
  std::string report;
};

// Runs `body` in a forked child without core dumps and collects what it
// sent before it ended.
template <typename Body>
ChildResult RunInChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    g_report_fd = fds[1];
    body();
    // Reached only when the body returns, so a missing abort shows as a normal exit and fails the
    // WIFSIGNALED checks. _exit also skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(0);
  }
  // While the parent keeps its own write end open, read cannot report end of file and the loop
  // below would hang.
  close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after draining, because a child blocked on a full pipe would not end.
  waitpid(pid, &status, 0);
  return {status, report};
}

std::string WorkingDirectory() {
  char cwd[4096];
  return bksgetcwd(cwd, sizeof cwd);
}

TEST(NixoAssert, CallbackFirstThenTheExactLogTextThenAbort) {
  ChildResult child = RunInChild([] {
    static PipeSink sink;
    NxSetSysLogSink(&sink);
    SetFatalErrorCallback(FatalCallback);
    NIXO_assert("a == b", "source.cc", 42);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  EXPECT_EQ(child.report,
            "callback:a == b|source.cc|42\n"
            "log:11:(Karvelo 12.0.2.229.0): Assertion 'a == b' failed.\n"
            "File 'source.cc' \nLine 42 \ndumping core at " +
                WorkingDirectory() + "\n\n");
}

TEST(NixoAssert, ExpressionIsLoggedVerbatim) {
  ChildResult child = RunInChild([] {
    static PipeSink sink;
    NxSetSysLogSink(&sink);
    // No callback is set here, so the report starts with the log entry. Used as a format, these
    // texts would be taken as conversions.
    NIXO_assert("%s%n", "%d.cc", 7);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  EXPECT_EQ(child.report, "log:11:(Karvelo 12.0.2.229.0): Assertion '%s%n' failed.\n"
                          "File '%d.cc' \nLine 7 \ndumping core at " +
                              WorkingDirectory() + "\n\n");
}

TEST(NixoAssert, MacroAssertsOnlyAFalseCondition) {
  ChildResult child = RunInChild([] {
    static PipeSink sink;
    NxSetSysLogSink(&sink);
    int value = 1;
    NX_ASSERT(value == 1);
    Send("passed\n");
    NX_ASSERT(value == 2);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_NE(child.report.find("passed\nlog:11:(Karvelo 12.0.2.229.0): Assertion 'value == 2' "
                              "failed.\nFile '" __FILE__ "' \nLine "),
            std::string::npos)
      << child.report;
}

// The other tests install their callback in a child, so this process still starts with none,
// whatever the test order.
TEST(FatalErrorCallback, SetAnswersThePreviousOne) {
  EXPECT_EQ(GetFatalErrorCallback(), nullptr);
  EXPECT_EQ(SetFatalErrorCallback(FatalCallback), nullptr);
  EXPECT_EQ(GetFatalErrorCallback(), FatalCallback);
  EXPECT_EQ(SetFatalErrorCallback(nullptr), FatalCallback);
  EXPECT_EQ(GetFatalErrorCallback(), nullptr);
}

}  // namespace
