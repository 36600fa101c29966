/*
 * Tests the dynamic loader with real modules built for the purpose. The fixture installs a fake
 * configuration that names the module folder and switches the trace; a test loads a module by its
 * logical name, resolves an entry by name, calls or checks it, and unloads the handle. The trace
 * on standard error shows which files were tried and in which order: first the configured folder,
 * then the system's library search path. Further tests cover the modules' version check, their
 * descriptions and the composition of module names.
 */
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/test/fake_config.h"
#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/tools/nxdynloader.h"

namespace {

const char kCurrent[] = "KV120Fzc44x64";     // built for this version
const char kOtherBuild[] = "KV120Fzo44x64";  // reports 12.0.2.230.1
const char kThreads[] = "KV120Fex44x64";     // in the library search path

// A configuration with the trace switch and the module folder.
class LoaderTest : public testing::Test {
 protected:
  void Configure(const std::string& folder, bool trace) {
    // An empty folder leaves the key absent, which differs from a key with an empty value.
    if (!folder.empty()) fake_.config().Set("", "defaultModulePath", folder);
    if (trace) fake_.config().Set("debug", "loadModule", "1");
  }

  // Loads `name` and answers the result; stderr (the trace) into *trace.
  int Load(const char* name, NxModuleHandle*& handle, std::string* trace = nullptr) {
    // Only one capture of stderr can be active at a time, so it is ended below before returning,
    // whatever the result of the load.
    testing::internal::CaptureStderr();
    int rc = loader_.LoadModule(name, 0, handle);
    std::string text = testing::internal::GetCapturedStderr();
    if (trace != nullptr) *trace = text;
    return rc;
  }

  // Declared before the loader, so the configuration is installed when the loader is built and
  // still there when it is destroyed.
  ScopedFakeConfig fake_;
  NxDynamicLoader loader_;
};

int Count(const std::string& text, const std::string& word) {
  int n = 0;
  // Continues one character after each hit, so overlapping hits count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(LoaderTest, DefaultModulePathIsTriedFirst) {
  Configure(NX_TEST_MODULE_DIR, true);
  NxModuleHandle* handle = nullptr;
  std::string trace;
  ASSERT_EQ(Load(kCurrent, handle, &trace), 0);
  ASSERT_NE(handle, nullptr);
  const std::string file = std::string(NX_TEST_MODULE_DIR) + "/libKV120Fzc44x64.so";
  // Compared as a whole: a single line means that no other place was tried before or after the
  // hit.
  EXPECT_EQ(trace, "Loading module 'KV120Fzc44x64' as '" + file + "' succeeded\n");
  EXPECT_STREQ(loader_.GetPhysicalModuleName(handle), file.c_str());

  void* entry = nullptr;
  ASSERT_EQ(loader_.GetEntryPoint("NxLoaderTestEntry", handle, entry), 0);
  // The fixed number shows that the address leads to the module's function.
  EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 4711);
  EXPECT_EQ(loader_.UnloadModule(handle), 0);
  // Unloading clears the caller's pointer, so the freed handle cannot be used again by mistake.
  EXPECT_EQ(handle, nullptr);
}

TEST_F(LoaderTest, FolderWithoutTheFileFallsBackToTheSearchPath) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char folder[] = "/tmp/nxloaderXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  Configure(folder, true);
  NxModuleHandle* handle = nullptr;
  std::string trace;
  ASSERT_EQ(Load(kThreads, handle, &trace), 0);
  const std::string tried = std::string(folder) + "/libKV120Fex44x64.so";
  // rfind with position 0 matches only at the very start, so the attempt in the folder must be the
  // first line.
  EXPECT_EQ(trace.rfind("Loading module 'KV120Fex44x64' as '" + tried + "' failed: ", 0), 0u)
      << trace;
  EXPECT_EQ(Count(trace, " failed: "), 1) << trace;
  EXPECT_EQ(Count(trace, "' succeeded\n"), 1) << trace;
  // Although the second attempt uses the bare file name, the loader reports the full path of what
  // was found, and the trace names that same path.
  const char* file = loader_.GetPhysicalModuleName(handle);
  EXPECT_EQ(file[0], '/');
  EXPECT_NE(std::strstr(file, "/libKV120Fex44x64.so"), nullptr);
  EXPECT_NE(trace.find(std::string("as '") + file + "' succeeded"), std::string::npos) << trace;
  EXPECT_EQ(loader_.UnloadModule(handle), 0);
  rmdir(folder);
}

TEST_F(LoaderTest, MissingModuleAndEntryCodesAndTraceLines) {
  Configure(NX_TEST_MODULE_DIR, true);
  // A non-null start value, to show that a failed load sets the handle to null itself.
  NxModuleHandle* handle = reinterpret_cast<NxModuleHandle*>(1);
  std::string trace;
  EXPECT_EQ(Load("KV120Fzz44x64", handle, &trace), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(handle, nullptr);
  // Two attempts, one per place: the file in the folder, then the bare name through the search
  // path.
  EXPECT_EQ(Count(trace, "Loading module 'KV120Fzz44x64' as '"), 2) << trace;
  EXPECT_NE(trace.find("as 'libKV120Fzz44x64.so' failed: "), std::string::npos) << trace;

  // A valid handle is needed so that the next failure is due to the entry name alone.
  ASSERT_EQ(Load(kCurrent, handle), 0);
  void* entry = reinterpret_cast<void*>(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(loader_.GetEntryPoint("NxNoSuchEntry", handle, entry), ERR_NX_COULD_NOT_GET_ENTRY);
  trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(trace.rfind("GetEntryPoint(NxNoSuchEntry) failed: ", 0), 0u) << trace;
  EXPECT_EQ(loader_.UnloadModule(handle), 0);
}

TEST_F(LoaderTest, NoTraceUnlessSwitchedOn) {
  Configure(NX_TEST_MODULE_DIR, false);
  NxModuleHandle* handle = nullptr;
  std::string trace;
  EXPECT_EQ(Load("KV120Fzz44x64", handle, &trace), ERR_NX_COULD_NOT_LOAD_MODULE);
  ASSERT_EQ(Load(kCurrent, handle, &trace), 0);
  void* entry = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(loader_.GetEntryPoint("NxNoSuchEntry", handle, entry), ERR_NX_COULD_NOT_GET_ENTRY);
  // Joined to the output of the load before it, so one comparison covers both.
  trace += testing::internal::GetCapturedStderr();
  EXPECT_EQ(trace, "");
  EXPECT_EQ(loader_.UnloadModule(handle), 0);
}

TEST_F(LoaderTest, WithoutConfigurationOnlyTheSearchPathIsUsed) {
  // Takes away what the fixture installed; its destructor still restores the state from before the
  // test.
  DefaultConfig(nullptr);
  NxModuleHandle* handle = nullptr;
  // This module lies in the configured folder only, so it cannot be found now, while kThreads can.
  EXPECT_EQ(Load(kCurrent, handle), ERR_NX_COULD_NOT_LOAD_MODULE);
  ASSERT_EQ(Load(kThreads, handle), 0);
  EXPECT_EQ(loader_.UnloadModule(handle), 0);
}

TEST_F(LoaderTest, NamesWithAPathAreRefused) {
  Configure(NX_TEST_MODULE_DIR, false);
  NxModuleHandle* handle = nullptr;
  // "lib" + name + ".so" would name the test module by a relative path.
  const std::string sneaky = std::string("x/../") + NX_TEST_MODULE_DIR + "/libKV120Fzc44x64";
  // The refusal uses the same code as a missing module, so callers cannot tell the two apart by
  // the result.
  EXPECT_EQ(Load(sneaky.c_str(), handle), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(Load("", handle), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(LoaderTest, KeepLoadedHandleIsFreedWithoutClosing) {
  Configure(NX_TEST_MODULE_DIR, false);
  NxModuleHandle* first = nullptr;
  // Loading the same module twice gives two handles, and each has to be unloaded.
  NxModuleHandle* second = nullptr;
  ASSERT_EQ(Load(kCurrent, first), 0);
  ASSERT_EQ(Load(kCurrent, second), 0);
  void* entry = nullptr;
  ASSERT_EQ(loader_.GetEntryPoint("NxLoaderTestEntry", second, entry), 0);
  // With this mark, unloading releases the handle but leaves the library open, so code and data of
  // the module stay mapped.
  first->keepLoaded = 1;
  EXPECT_EQ(loader_.UnloadModule(first), 0);
  EXPECT_EQ(first, nullptr);
  // The other handle is independent of the first and is still unloaded in the normal way.
  EXPECT_EQ(loader_.UnloadModule(second), 0);
}

// A thread's block of a loaded module's thread-local storage is allocated
// on the heap when the thread first reaches it. A block that starts 16
// bytes past a page boundary, alive at the process's end, leaves the leak
// check at the end working (the sanitizers' settings of the tests): the
// child reaches such a block and ends as a program does.
TEST_F(LoaderTest, AThreadLocalBlockOfALoadedModuleLeavesTheCheckAtTheEndWorking) {
  Configure(NX_TEST_MODULE_DIR, false);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    NxModuleHandle* handle = nullptr;
    void* entry = nullptr;
    // _Exit ends the child without exit handlers, so a failed setup step reports its own code from
    // 2 to 6 and not a result of the check at the end.
    if (loader_.LoadModule(kCurrent, 0, handle) != 0) std::_Exit(2);
    if (loader_.GetEntryPoint("NxLoaderTestLocal", handle, entry) != 0) std::_Exit(3);
    // Each new thread gets a block of its own; those at other places end
    // with their threads, the first at the place stays to the end, parked
    // on a pipe no one writes.
    struct Try {
      void* (*local)();
      // Carries the address of each thread's block back to the main thread.
      int report[2];
      // The write end stays open in this process; if it were closed, the read would see the end of
      // the pipe and the parked thread would finish.
      int park[2];
    } t{reinterpret_cast<void* (*)()>(entry), {-1, -1}, {-1, -1}};
    if (pipe(t.report) != 0 || pipe(t.park) != 0) std::_Exit(4);
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the shared data travels through `arg`.
    const auto run = [](void* arg) -> void* {
      const Try* self = static_cast<const Try*>(arg);
      // This call is the thread's first access to the module's thread-local storage, so the block
      // is allocated here.
      const auto at = reinterpret_cast<std::uintptr_t>(self->local());
      if (write(self->report[1], &at, sizeof at) != sizeof at) return nullptr;
      char never = 0;
      // The wanted place, for example 0x5010: 0x5010 % 4096 is 0x10, which is 16. Only such a
      // thread blocks, keeping its block allocated.
      if (at % 4096 == 16) (void)read(self->park[0], &never, 1);
      return nullptr;
    };
    std::uintptr_t at = 0;
    // `at` starts as 0, which is not the wanted place, so at least one thread is tried. The limit
    // ends the search where the place never comes up.
    for (int i = 0; i < 4096 && at % 4096 != 16; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, run, &t) != 0) std::_Exit(5);
      // Waiting for the report here means that one thread at a time is examined, and `at` belongs
      // to the thread just created.
      if (read(t.report[0], &at, sizeof at) != sizeof at) std::_Exit(6);
      // The parked thread never ends, so joining it would hang the child.
      if (at % 4096 != 16) pthread_join(thread, nullptr);
    }
    // exit, unlike _Exit above, runs the exit handlers and with them the check this test is about.
    // It may replace the 0 by a code of its own.
    std::exit(at % 4096 == 16 ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by a signal counts as a failure, separate from the exit codes.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Where the allocator never puts a thread's block at that place, there
  // is nothing to show.
  if (WEXITSTATUS(status) == 7) GTEST_SKIP() << "no thread block started 16 bytes past a page";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The version check of real modules, through the entries they export.
TEST_F(LoaderTest, ModulesCheckTheirVersionAgainstTheLoadedBaseLibrary) {
  Configure(NX_TEST_MODULE_DIR, false);
  // The other module reports build 230 and hotfix 1 against 229 and 0 of the base library. A
  // difference counts only if its flag asks for it, and a suppress flag lifts its own check alone:
  // with both checks on and only the build suppressed, the hotfix still fails.
  struct Case {
    const char* module;
    int flags;
    int expected;
  } cases[] = {
      {kCurrent, 0, 0},
      {kCurrent, CHECK_VERSION_BUILD | CHECK_VERSION_HF, 0},
      {kOtherBuild, 0, 0},  // minor and interface fit
      {kOtherBuild, CHECK_VERSION_BUILD, ERR_NX_INCOMPATIBLE_MODULE},
      {kOtherBuild, CHECK_VERSION_BUILD | CHECK_VERSION_SUPPRESS_BUILD, 0},
      {kOtherBuild, CHECK_VERSION_HF, ERR_NX_INCOMPATIBLE_MODULE},
      {kOtherBuild, CHECK_VERSION_BUILD | CHECK_VERSION_HF | CHECK_VERSION_SUPPRESS_BUILD,
       ERR_NX_INCOMPATIBLE_MODULE},
      {kOtherBuild,
       CHECK_VERSION_BUILD | CHECK_VERSION_HF | CHECK_VERSION_SUPPRESS_BUILD |
           CHECK_VERSION_SUPPRESS_HF,
       0},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all cases share the same lines.
    SCOPED_TRACE(testing::Message() << c.module << " flags 0x" << std::hex << c.flags);
    NxModuleHandle* handle = nullptr;
    // Loading succeeds even for the other build; versions are compared only when the module's
    // entry is called.
    ASSERT_EQ(Load(c.module, handle), 0);
    void* entry = nullptr;
    ASSERT_EQ(loader_.GetEntryPoint("NxCheckDll", handle, entry), 0);
    EXPECT_EQ(reinterpret_cast<NxCheckDllFunc>(entry)(c.flags), c.expected);
    EXPECT_EQ(loader_.UnloadModule(handle), 0);
  }
}

TEST_F(LoaderTest, DescriptionOfATestModule) {
  Configure(NX_TEST_MODULE_DIR, false);
  char file[4096] = "", title[256] = "", name[256] = "", date[64] = "", id[64] = "";
  // `flags` starts as "x", and `min` and `hotfix` below as 9, because their expected results are
  // empty or 0 and would otherwise pass without being written.
  char compiler[256] = "", flags[256] = "x";
  u32 maj = 0, min = 9, ifc = 0, build = 0, hotfix = 9;
  int compvers = 0;
  ASSERT_EQ(NxGetDescription(kCurrent, file, maj, min, ifc, build, hotfix, title, name, date, id,
                             compiler, flags, compvers),
            0);
  EXPECT_EQ(std::string(file), std::string(NX_TEST_MODULE_DIR) + "/libKV120Fzc44x64.so");
  EXPECT_STREQ(title, "Karvelo Loader Test Module");
  EXPECT_STREQ(name, "KV120Fzc44x64");
  EXPECT_EQ(maj, 12u);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(ifc, 2u);
  EXPECT_EQ(build, 229u);
  EXPECT_EQ(hotfix, 0u);
  EXPECT_EQ(compvers, 440);
  EXPECT_STREQ(id, "unknown");
  EXPECT_STREQ(flags, "");
  EXPECT_STREQ(compiler, NxCompilerText());
  EXPECT_EQ(std::strlen(date), 20u);
}

TEST_F(LoaderTest, DescriptionReportsTheModulesOwnVersion) {
  Configure(NX_TEST_MODULE_DIR, false);
  char title[64] = "";
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  int compvers = 0;
  // Null is accepted for the texts the caller does not want, here everything but the title.
  ASSERT_EQ(NxGetDescription(kOtherBuild, nullptr, maj, min, ifc, build, hotfix, title, nullptr,
                             nullptr, nullptr, nullptr, nullptr, compvers),
            0);
  EXPECT_STREQ(title, "Karvelo Loader Test Module of Build 230");
  // The numbers come from the module itself; the base library would give 229 and 0.
  EXPECT_EQ(build, 230u);
  EXPECT_EQ(hotfix, 1u);
}

TEST(BasicsInfo, IdentityOfTheBaseLibrary) {
  const char *compiler = nullptr, *version = nullptr, *date = nullptr, *name = nullptr;
  u32 compvers = 0;
  GETNXBASICSINFO(&compiler, &compvers, &version, &date, &name);
  EXPECT_STREQ(compiler, NxCompilerText());
  EXPECT_EQ(compvers, 440u);
  EXPECT_STREQ(version, "Karvelo Basic Algorithms 12.0.2.229.0 ");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(std::strlen(date), 11u);  // "Mmm dd yyyy"
  EXPECT_EQ(date[3], ' ');
  // The compiler's __DATE__ pads a day below 10 with a blank, as in "Jan  5"; this date must have
  // a digit there.
  EXPECT_NE(date[4], ' ');
  EXPECT_STREQ(name, "KV120Fbs44x64");
  GETNXBASICSINFO(nullptr, nullptr, nullptr, nullptr, nullptr);  // all skipped
}

TEST(ModuleNames, GetDllNameFormsAndCopies) {
  DllNameClass kernel("Fkn");
  // The three-letter code is set between the version prefix and the platform suffix: "KV120" +
  // "Fkn" + "44x64".
  EXPECT_STREQ(static_cast<const char*>(kernel), "KV120Fkn44x64");
  DllNameClass copy;
  copy = kernel;
  EXPECT_STREQ(copy.GetDllName(), "KV120Fkn44x64");
  DllNameClass none;
  // Without a code the name is an empty string, not null, so it can be used as text without a
  // check.
  EXPECT_STREQ(none.GetDllName(), "");
}
