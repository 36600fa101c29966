/*
 * Exercises the process-wide hooks of the base library: the default configuration and its
 * look-ups, the test handler, the stop flag, host name and registry calls, and the out-of-memory
 * handlers. The hooks are global state, so the tests put back what they install, either by hand or
 * through guard objects that restore it in their destructors. What cannot be undone, or ends the
 * process, runs in a child instead: a fork for the stop flag, death tests for the handlers that
 * abort.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/allocator.h"
#include "base/test/fake_config.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxsyslog.h"

TEST(DefaultConfigHook, QueryInstallAndRemove) {
  // Holds only while no earlier test in this process has left a configuration installed.
  ASSERT_EQ(DefaultConfig(), nullptr);
  NxConfig config;
  // The answer is the configuration in force after the call, not the replaced one; mmNxSetHandler
  // below does the opposite.
  EXPECT_EQ(DefaultConfig(&config), &config);
  EXPECT_EQ(DefaultConfig(NX_CONFIG_QUERY), &config);
  // Null removes the configuration, while NX_CONFIG_QUERY only asks for it.
  EXPECT_EQ(DefaultConfig(nullptr), nullptr);
  EXPECT_EQ(DefaultConfig(), nullptr);
}

TEST(DefaultConfigHook, LookupsAnswerAsAbsentWithoutConfigurationOrAccess) {
  // A section list ends with null, so this empty one addresses the global keys.
  const char* global[] = {nullptr};
  int i = 5;
  u16 s = 6;
  char text[8] = "dflt";
  EXPECT_EQ(NxConfigGetInt("k", i, global), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(NxConfigGetU16("k", s, global), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(NxConfigGetText("k", text, sizeof(text), global), ERR_NX_CFG_NOT_FOUND);
  // A failed look-up leaves the output alone, so callers can preset their default and ignore the
  // code.
  EXPECT_EQ(i, 5);
  EXPECT_EQ(s, 6);
  EXPECT_STREQ(text, "dflt");

  // A configuration without look-ups installed still answers as absent.
  NxConfig config;
  // The key does exist here, so the "not found" below can only come from the missing access table.
  config.Set("", "k", "1");
  DefaultConfig(&config);
  EXPECT_EQ(NxConfigGetInt("k", i, global), ERR_NX_CFG_NOT_FOUND);
  // The hook holds a pointer to a local object, so it must be cleared before `config` goes out of
  // scope.
  DefaultConfig(nullptr);
}

TEST(DefaultConfigHook, ReadsKeysThroughTheInstalledAccess) {
  ScopedFakeConfig fake;
  fake.config().Set("debug", "loadModule", "1");
  fake.config().Set("", "defaultModulePath", "/opt/modules");
  const char* debug[] = {"debug", nullptr};
  const char* global[] = {nullptr};
  u16 trace = 0;
  EXPECT_EQ(NxConfigGetU16("loadModule", trace, debug), 0);
  EXPECT_EQ(trace, 1);
  // Room for four characters and the terminator, so "/opt/modules" arrives as "/opt".
  char path[5] = "";
  EXPECT_EQ(NxConfigGetText("defaultModulePath", path, sizeof(path), global), 0);
  EXPECT_STREQ(path, "/opt");  // cut to the buffer
  int missing = 9;
  // The key exists under "debug" only; a look-up in the global keys does not search the sections.
  EXPECT_EQ(NxConfigGetInt("loadModule", missing, global), ERR_NX_CFG_NOT_FOUND);
  EXPECT_EQ(missing, 9);
}

TEST(TestHandlerHook, CountsInjectedGrowFailures) {
  ScopedFakeConfig fake;
  fake.config().Set("test", "growErrorCounter", "2");
  // Drops a count that an earlier call may already have read, so that the "2" set above is seen.
  TestHandlerReset();
  // This call fixes the count at 2 without using any of it up: two grow calls still fail, and the
  // third passes.
  EXPECT_EQ(TestHandler(2, nullptr, nullptr), 0);  // reads the key, other kind
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), NX_TEST_GROW_FAILURE);
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), NX_TEST_GROW_FAILURE);
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), 0);

  // The key is read once: a changed value counts only after a reset.
  fake.config().Set("test", "growErrorCounter", "1");
  // The old count is used up and the new "1" is not read yet, so nothing fails here.
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), 0);
  EXPECT_EQ(TestHandlerReset(), 0);
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), NX_TEST_GROW_FAILURE);
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), 0);
  // The count would outlive the fake configuration and reach later tests without this reset.
  TestHandlerReset();
}

TEST(TestHandlerHook, AbsentKeyInjectsNothing) {
  TestHandlerReset();
  EXPECT_EQ(TestHandler(NX_TEST_KIND_FILE_GROW, nullptr, nullptr), 0);
  TestHandlerReset();
}

TEST(ProcessHooks, ServiceStopHostnameRegistry) {
  // The stop flag is never cleared, so it is checked in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int before = NIXO_Service_hasStopped();
    // Stopping twice must leave the flag at exactly 1, so it is no counter.
    StopNIXO_Service();
    StopNIXO_Service();
    // _exit skips the exit handlers and stream buffers the child inherited from the test program,
    // and carries the result as the exit status.
    _exit(before == 0 && NIXO_Service_hasStopped() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child set its own copy of the flag; the parent's is unchanged.
  EXPECT_EQ(NIXO_Service_hasStopped(), 0);

  char name[256] = "";
  char expected[256] = "";
  EXPECT_EQ(NxGetHostname(name, sizeof(name)), 0);
  gethostname(expected, sizeof(expected));
  EXPECT_STREQ(name, expected);

  const char* path[] = {"a", nullptr};
  char value[4] = "abc";
  int length = 4;
  // The registry calls refuse before touching their arguments, which the checks of `value` and
  // `length` below confirm.
  EXPECT_EQ(NxGetRegistryEntry(path, value, length), ERR_NX_NOT_IMPL);
  EXPECT_EQ(NxSetRegistryEntry(path, value, length), ERR_NX_NOT_IMPL);
  EXPECT_EQ(NxDeleteRegistryEntry(path), ERR_NX_NOT_IMPL);
  EXPECT_STREQ(value, "abc");
  EXPECT_EQ(length, 4);
}

namespace {

unsigned long g_lastSize = 0;
// Returns instead of ending the process, so the failing call under test can go on and report its
// error.
int RecordingHandler(unsigned long size) {
  g_lastSize = size;
  return 0;
}

void* FailingRealloc(void*, size_t) { return nullptr; }

// Installs a handler that returns, for the lifetime of the object.
class ScopedMemoryHandler {
 public:
  // Installing answers the handler that was active, which is all the destructor needs to undo it.
  explicit ScopedMemoryHandler(NxMemoryHandler h) : previous_(mmNxSetHandler(h)) {}
  ~ScopedMemoryHandler() { mmNxSetHandler(previous_); }

 private:
  NxMemoryHandler previous_;
};

// Copies system-log entries to standard error, where a death test sees them.
class StderrSink : public NxSysLogSink {
 public:
  int Open(const char*) override { return 1; }
  void Write(int priority, const char* entry) override {
    // The priority goes in front so that a death test can match it, as in "[log 13]".
    std::fprintf(stderr, "[log %d] %s", priority, entry);
  }
  void Close() override {}
};

// Prepares a dying child: no core file, log entries on standard error.
void PrepareToDie() {
  // The children abort on purpose; a core size limit of 0 keeps them from leaving files behind.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // Static, because the log writes through this pointer after the function has returned.
  static StderrSink sink;
  NxSetSysLogSink(&sink);
}

}  // namespace

TEST(OutOfMemory, HandlerIsCalledWithTheSizeAndResizeKeepsTheBlock) {
  ScopedMemoryHandler scoped(&RecordingHandler);
  EXPECT_EQ(NxCallMemoryHandler(77), 0);
  EXPECT_EQ(g_lastSize, 77u);

  void* block = nullptr;
  // Size 0 for a null block is a success that allocates nothing.
  EXPECT_EQ(mmResize(&block, 0), 0);
  EXPECT_EQ(block, nullptr);
  ASSERT_EQ(mmResize(&block, 4), 0);
  // Four bytes, so the terminator is copied too and the string comparisons below are valid.
  std::memcpy(block, "abc", 4);
  ASSERT_EQ(mmFarResize(&block, 4000), 0);
  EXPECT_STREQ(static_cast<char*>(block), "abc");

  // A failing allocator: the handler gets the size, the block stays.
  NxSetBaseRealloc(&FailingRealloc);
  void* kept = block;
  // 2^40 does not fit into 32 bits, where it would become 0, so a size cut on its way to the
  // handler would show.
  const unsigned long huge = 1ul << 40;
  EXPECT_EQ(mmResize(&block, huge), NX_MM_RESIZE_FAILED);
  EXPECT_EQ(g_lastSize, huge);
  EXPECT_EQ(block, kept);
  EXPECT_STREQ(static_cast<char*>(block), "abc");
  // Cleared so that the value from the failure above cannot satisfy the next check.
  g_lastSize = 0;
  void* fresh = nullptr;
  EXPECT_EQ(mmFarResize(&fresh, huge), NX_MM_RESIZE_FAILED);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(g_lastSize, huge);
  // Takes the failing allocator out before the block is released and before other tests allocate.
  NxSetBaseRealloc(nullptr);
  EXPECT_EQ(mmResize(&block, 0), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(NixoCheckMemory(), NX_MM_NO_MEMORY_CHECK);
}


TEST(OutOfMemory, SetHandlerReturnsThePrevious) {
  NxMemoryHandler first = mmNxSetHandler(&RecordingHandler);
  // Expects the library's default handler, so every test that changes it has to restore it.
  EXPECT_EQ(first, &mmNxMemExcHdl);
  EXPECT_EQ(mmNxSetHandler(first), &RecordingHandler);
}

TEST(OutOfMemoryDeathTest, DefaultHandlerReportsTheSizeAndEnds) {
  // In this style the child starts the test program anew rather than running on from a fork of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same message is expected twice, first plain and then as a log entry with the version in
  // front, followed by the assertion. The leading ^ makes it the very first output.
  EXPECT_DEATH(
      {
        PrepareToDie();
        NxCallMemoryHandler(4096);
      },
      "^\nKarvelo runs out of memory.\nTried to allocate 4096 bytes of memory.\n"
      "\\[log 13\\] \\(Karvelo 12.0.2.229.0\\): \nKarvelo runs out of memory.\n"
      "Tried to allocate 4096 bytes of memory.\n"
      ".*Assertion 'Out of memory. Aborting!' failed.\nFile 'resize' \nLine 190 \n");
}

TEST(OutOfMemoryDeathTest, NewHandlerReportsTheErrorNumber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler takes its text from errno, so ENOMEM is set first and shows up as 12 with the
  // system's message. It is called directly, without a real failed allocation.
  EXPECT_DEATH(
      {
        PrepareToDie();
        errno = ENOMEM;
        NxSetOurNewHandler(nullptr);
        std::new_handler ours = std::get_new_handler();
        ours();
      },
      "^\nKarvelo runs out of memory.\nError 12 Cannot allocate memory\n"
      ".*Assertion '\"Out of memory. Aborting!\" && 0' failed.\nFile 'resize' \nLine 124 \n");
}

TEST(OutOfMemory, SetOurNewHandlerInstallsAndReturnsThePrevious) {
  // The argument null stands for the library's own handler, not for "no handler" as with
  // std::set_new_handler.
  std::new_handler before = NxSetOurNewHandler(nullptr);
  EXPECT_EQ(std::get_new_handler(), &NxNewHandler);
  // A null handler installs ours again.
  EXPECT_EQ(NxSetOurNewHandler(nullptr), &NxNewHandler);
  EXPECT_EQ(std::get_new_handler(), &NxNewHandler);
  // Goes through the standard function, since `before` may be null and NxSetOurNewHandler would
  // then install its own handler again.
  std::set_new_handler(before);
}
