// The module manager with the test modules: version check, initialisation,
// load counts, entries, module lists and shut-down.
#include <gtest/gtest.h>

#include "base/test/syslog_test.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "nxcore/kernel/dll_manager_internal.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "threads/test/capture_console.h"

using nxtest::IsModuleOpen;
using nxtest::ModuleCall;
using nxtest::ModuleCalls;
using nxtest::StartedKernel;

namespace {

const char kChecked[] = "KV120Fzk44x64";     // NxCheckDll and NxInitDll
const char kNoCheck[] = "KV120Fzn44x64";     // neither
const char kNoInit[] = "KV120Fzi44x64";      // NxCheckDll only
const char kOtherBuild[] = "KV120Fzb44x64";  // built for build 230
const char kMissing[] = "KV120Fzz44x64";

// GoogleTest builds a new fixture for each test: kernel_ starts before SetUp and stops after
// TearDown, so pNIXO is usable throughout a test body. A module that a test leaves open or
// registered is still there when the kernel stops.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    NxForgetLoaderChecks();
  }
  void TearDown() override { NxForgetLoaderChecks(); }

  StartedKernel kernel_;
};

// Each row loads one module through a record that is not registered with the manager, then unloads
// it if it was counted. A missing NxInitDll is no error: kNoInit gives one check, no
// initialisation and count 1. A missing NxCheckDll refuses the module, leaving count 0 and the
// library closed.
TEST_F(ModuleTest, FirstLoadChecksInitialisesAndCounts) {
  struct Case {
    const char* module;
    int result;
    u32 count;
    bool open;
    size_t checks;
    size_t inits;
  } cases[] = {
      {kChecked, 0, 1, true, 1, 1},
      // The base library's NxCheckDll is reachable through the module's
      // dependencies, but it is not the module's own.
      {kNoCheck, ERR_NX_COULD_NOT_CHECK_MODULE_VERSION, 0, false, 0, 0},
      {kNoInit, 0, 1, true, 1, 0},
      // Without loader checks only major, minor and release count.
      {kOtherBuild, 0, 1, true, 1, 1},
      {kMissing, ERR_NX_COULD_NOT_LOAD_MODULE, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ModuleCalls::Clear();
    NxLoadableModule module(c.module);
    EXPECT_EQ(module.Load(0), c.result);
    EXPECT_EQ(module.GetLoadCount(), c.count);
    EXPECT_EQ(IsModuleOpen(c.module), c.open);
    EXPECT_EQ(ModuleCalls::Of("NxCheckDll").size(), c.checks);
    // Fatal, because the next check reads element 0. The number after the function name is 1 for
    // coming up and 0 for going down.
    ASSERT_EQ(ModuleCalls::Of("NxInitDll").size(), c.inits);
    if (c.inits) {
      EXPECT_EQ(ModuleCalls::Of("NxInitDll")[0], (ModuleCall{c.module, "NxInitDll", 1, 0}));
    }
    if (c.count) {
      EXPECT_EQ(module.Unload(), 0);
      EXPECT_FALSE(IsModuleOpen(c.module));
      if (c.inits) {
        ASSERT_EQ(ModuleCalls::Of("NxInitDll").size(), 2u);
        EXPECT_EQ(ModuleCalls::Of("NxInitDll")[1], (ModuleCall{c.module, "NxInitDll", 0, 0}));
      }
    }
  }
}

TEST_F(ModuleTest, InitDllAnswerDecidesTheLoad) {
  // A negative answer closes the library and counts nothing.
  ModuleCalls::Answer(kChecked, "NxInitDll", ERR_NX_INTERNAL_ERROR);
  // The answer has to be set before Load, which is what runs NxInitDll. After the refusal the
  // record holds no handle, so Unload reports an invalid one.
  NxLoadableModule refused(kChecked);
  EXPECT_EQ(refused.Load(0), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(refused.GetLoadCount(), 0u);
  EXPECT_FALSE(IsModuleOpen(kChecked));
  EXPECT_EQ(refused.Unload(), ERR_NX_MODULE_HANDLE_INVALID);

  // A positive answer is returned and the open library is counted, so the
  // next load only counts and initialises nothing again.
  ModuleCalls::Clear();
  // The first load hands the 5 back; the second gives 0, since NxInitDll does not run again. The
  // count is then 2, so it takes two unloads to close the library: the first leaves it open at 1,
  // the second closes it at 0.
  const int kWarning = 5;
  ModuleCalls::Answer(kChecked, "NxInitDll", kWarning);
  NxLoadableModule warned(kChecked);
  EXPECT_EQ(warned.Load(0), kWarning);
  EXPECT_EQ(warned.GetLoadCount(), 1u);
  EXPECT_EQ(warned.Load(0), 0);
  EXPECT_EQ(warned.GetLoadCount(), 2u);
  EXPECT_EQ(ModuleCalls::Of("NxInitDll").size(), 1u);
  EXPECT_EQ(warned.Unload(), 0);
  EXPECT_TRUE(IsModuleOpen(kChecked));
  EXPECT_EQ(warned.Unload(), 0);
  EXPECT_FALSE(IsModuleOpen(kChecked));
}

TEST_F(ModuleTest, NoCheckModuleSkipsCheckAndInit) {
  // The second argument 1 turns both calls off. The record of calls is read after Unload, so it
  // also shows that no NxInitDll call is made on the way down.
  NxLoadableModule module(kChecked, 1);
  EXPECT_EQ(module.Load(0), 0);
  EXPECT_EQ(module.Unload(), 0);
  EXPECT_TRUE(ModuleCalls::All().empty());
  EXPECT_FALSE(IsModuleOpen(kChecked));
}

TEST_F(ModuleTest, EntriesOfALoadedModule) {
  NxLoadableModule module(kChecked);
  void* entry = &module;
  EXPECT_EQ(module.GetEntry("NxKernelTestEntry", entry), ERR_NX_MODULE_HANDLE_INVALID);
  ASSERT_EQ(module.Load(0), 0);
  EXPECT_EQ(module.GetEntry("NxKernelTestEntry", entry), 0);
  EXPECT_NE(entry, nullptr);
  // entry still holds the address found just before, so the null checked next shows that a failed
  // lookup clears it.
  EXPECT_EQ(module.GetEntry("NoSuchEntry", entry), ERR_NX_COULD_NOT_GET_ENTRY);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(module.Unload(), 0);
}

// The loader-check flags come from [debug] "loaderChecks" of the root's
// configuration and reach every module's NxCheckDll.
TEST(LoaderChecks, FlagsFromTheConfiguration) {
  // A name with + sets a low bit and the same name with - a high one: +build gives 0x4, -build
  // gives 0x20000000, and both together 0x20000004. Blanks or commas part the words. Under +build
  // the module of another build is refused; with -build added it loads, so the minus outweighs the
  // plus.
  struct Case {
    const char* checks;
    const char* module;
    int result;
    long flags;
  } cases[] = {
      {"+build", kOtherBuild, ERR_NX_INCOMPATIBLE_MODULE, 0x4},
      {"+build", kChecked, 0, 0x4},
      {"-build", kOtherBuild, 0, 0x20000000},
      {"+build -build", kOtherBuild, 0, 0x20000004},
      {"+ifc,+hotfix", kOtherBuild, 0, 0xA},
      {"-ifc -hotfix", kChecked, 0, 0x50000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checks);
    NxForgetLoaderChecks();
    StartedKernel kernel(nxtest::ModuleConfig(std::string("[debug]\nloaderChecks=") + c.checks));
    ASSERT_EQ(kernel.result(), 1);
    EXPECT_EQ(SuppressedLoaderChecks(), static_cast<u32>(c.flags));
    NxLoadableModule module(c.module);
    EXPECT_EQ(module.Load(0), c.result);
    // The refused row has one call too: the flags reach the module's NxCheckDll, and the load then
    // ends with the library closed.
    ASSERT_EQ(ModuleCalls::Of("NxCheckDll").size(), 1u);
    EXPECT_EQ(ModuleCalls::Of("NxCheckDll")[0].a, c.flags);
    EXPECT_EQ(IsModuleOpen(c.module), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(module.Unload(), 0);
    }
  }
  NxForgetLoaderChecks();
}

TEST_F(ModuleTest, GetModuleEntryCountsUsesAndUngetCloses) {
  NxLoadableModule* first = nullptr;
  int error = 1;
  void* entry = GetModuleEntry(kChecked, "NxKernelTestEntry", first, error, 1, 0);
  EXPECT_NE(entry, nullptr);
  EXPECT_EQ(error, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetLoadCount(), 1u);
  EXPECT_EQ(pNIXO->dllManager->GetLoadable(kChecked), first);

  NxLoadableModule* second = nullptr;
  EXPECT_EQ(GetModuleEntry(kChecked, "NxKernelTestEntry", second, error, 1, 0), entry);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->GetLoadCount(), 2u);
  // Without countUse a found module is not counted again.
  NxLoadableModule* third = nullptr;
  EXPECT_EQ(GetModuleEntry(kChecked, "NxKernelTestEntry", third, error, 0, 0), entry);
  EXPECT_EQ(first->GetLoadCount(), 2u);

  // UngetModule clears the pointer passed to it and no other, so second still leads to the shared
  // record for the next release. The count goes from 2 to 1, then to 0, where the library closes.
  EXPECT_EQ(UngetModule(first), 0);
  EXPECT_EQ(first, nullptr);
  EXPECT_TRUE(IsModuleOpen(kChecked));
  EXPECT_EQ(UngetModule(second), 0);
  EXPECT_FALSE(IsModuleOpen(kChecked));

  // A registered module at count 0 is loaded again; that load is the use.
  NxLoadableModule* again = nullptr;
  EXPECT_NE(GetModuleEntry(kChecked, "NxKernelTestEntry", again, error, 1, 0), nullptr);
  EXPECT_EQ(again->GetLoadCount(), 1u);
  EXPECT_EQ(ModuleCalls::Of("NxInitDll").size(), 3u);  // init, exit, init
}

TEST_F(ModuleTest, GetModuleEntryFailuresRegisterNothing) {
  struct Case {
    const char* module;
    const char* entry;
    int error;
  } cases[] = {
      {kMissing, "NxKernelTestEntry", ERR_NX_COULD_NOT_LOAD_MODULE},
      {kNoCheck, "NxKernelTestEntry", ERR_NX_COULD_NOT_CHECK_MODULE_VERSION},
      {kChecked, "NoSuchEntry", ERR_NX_COULD_NOT_GET_ENTRY},
  };
  // In the third row the module loads and the entry lookup fails, so the load itself has to be
  // undone. In every row the caller gets a null module pointer and has nothing to release.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    NxLoadableModule* module = nullptr;
    int error = 0;
    EXPECT_EQ(GetModuleEntry(c.module, c.entry, module, error, 1, 0), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(pNIXO->dllManager->GetLoadable(c.module), nullptr);
    EXPECT_FALSE(IsModuleOpen(c.module));
  }
  // Only loading, without an entry name, registers the module.
  NxLoadableModule* module = nullptr;
  int error = 1;
  // Null is no failure here: a caller that just loads has to go by error. The last argument 1 also
  // lets kNoCheck in, which the table above shows refused when that argument is 0.
  EXPECT_EQ(GetModuleEntry(kNoCheck, "", module, error, 0, 1), nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(pNIXO->dllManager->GetLoadable(kNoCheck), module);
  EXPECT_TRUE(IsModuleOpen(kNoCheck));
}

TEST(GetModuleEntryWithoutKernel, InternalError) {
  // A plain TEST, because the fixture would start a kernel; the test needs pNIXO to be null when
  // it begins.
  ASSERT_EQ(pNIXO, nullptr);
  NxLoadableModule* module = nullptr;
  int error = 0;
  EXPECT_EQ(GetModuleEntry(kChecked, "NxKernelTestEntry", module, error, 1, 0), nullptr);
  EXPECT_EQ(error, ERR_NX_INTERNAL_ERROR);
}

TEST_F(ModuleTest, LoadAllModulesLogsAFailureAndGoesOn) {
  RecordingSink sink;
  nxtest::CaptureConsole console;
  std::string list = std::string(kMissing) + "," + kChecked;
  // The missing module stands first, so the open module behind it shows that the loop goes on, and
  // the answer shows that a later success does not overwrite the error.
  EXPECT_EQ(_NxLoadAllModules(list, pNIXO->dllManager), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(console.Text(), "Could not load module KV120Fzz44x64 error -5002\n");
  EXPECT_TRUE(IsModuleOpen(kChecked));
  // Loaded as it is: neither checked nor initialised.
  EXPECT_TRUE(ModuleCalls::All().empty());
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_NE(sink.entries[0].second.find("Could not load module KV120Fzz44x64 error -5002"),
            std::string::npos)
      << sink.entries[0].second;
  // Registered by handle: count 1, empty name.
  NxLoadableModule* registered = pNIXO->dllManager->GetLoadable("");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->GetLoadCount(), 1u);

  // The first code stands unless a later one is negative.
  std::string good = kNoInit;
  EXPECT_EQ(_NxLoadAllModules(good, pNIXO->dllManager), 0);
  std::string goodThenBad = std::string(kNoInit) + ", " + kMissing;
  EXPECT_EQ(_NxLoadAllModules(goodThenBad, pNIXO->dllManager), ERR_NX_COULD_NOT_LOAD_MODULE);
}

TEST_F(ModuleTest, LoadAllModulesWithoutAManagerLoadsNothing) {
  RecordingSink sink;
  nxtest::CaptureConsole console;
  std::string list = kNoInit;
  // This module loads well with a manager, so the failure comes from the null one.
  EXPECT_EQ(_NxLoadAllModules(list, nullptr), ERR_NX_INTERNAL_ERROR);
  EXPECT_FALSE(IsModuleOpen(kNoInit));  // nothing would close it again
  EXPECT_EQ(console.Text(), "Could not load module KV120Fzi44x64 error -2099\n");
  ASSERT_EQ(sink.entries.size(), 1u);
}

TEST(DllManagerShutdown, EachLoadedModuleUnloadedOnce) {
  StartedKernel kernel;  // for the module folder
  {
    NxDllManager manager;
    NxLoadableModule* used = new NxLoadableModule(kChecked);
    NxLoadableModule* idle = new NxLoadableModule(kNoInit);
    manager.RegisterDll(used);
    manager.RegisterDll(idle);
    ASSERT_EQ(used->Load(0), 0);
    ASSERT_EQ(used->Load(0), 0);
    ASSERT_EQ(used->Load(0), 0);
    EXPECT_EQ(manager.GetLoadable(kChecked), used);
    EXPECT_EQ(manager.GetLoadable(kMissing), nullptr);
  }
  EXPECT_FALSE(IsModuleOpen(kChecked));
  // Three loads, yet one NxInitDll call in each direction: the manager's end closes the module
  // from count 3 in one go. The idle record was not loaded and needs no undoing.
  EXPECT_EQ(ModuleCalls::Of("NxInitDll"),
            (std::vector<ModuleCall>{{kChecked, "NxInitDll", 1, 0}, {kChecked, "NxInitDll", 0, 0}}));
}

TEST_F(ModuleTest, ControlFactoryModuleLoadsAndReleasesUnchecked) {
  // The last argument picks the action: 0 loads, 1 releases, and 2 is answered as not implemented.
  EXPECT_EQ(_ControlFactoryModule(kChecked, "noSuchSchema", 0), 0);
  EXPECT_TRUE(IsModuleOpen(kChecked));
  EXPECT_TRUE(ModuleCalls::All().empty());
  EXPECT_EQ(_ControlFactoryModule(kChecked, "noSuchSchema", 1), 0);
  EXPECT_FALSE(IsModuleOpen(kChecked));
  EXPECT_EQ(_ControlFactoryModule(kChecked, "noSuchSchema", 2), ERR_NX_NOT_IMPL);
}

}  // namespace
