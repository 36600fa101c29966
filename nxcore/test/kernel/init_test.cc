// Starting and stopping the kernel: counts, the choice of the configuration
// file, the settings of the first start, module lists and forced
// re-configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "inc/nxbase.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxconfig.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxevent.h"
#include "inc/nxlngcxt.h"
#include "inc/nxlogin.h"
#include "inc/nxobjset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxthreadjob.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/kernel/console_device.h"
#include "threads/test/capture_console.h"
#include "inc/internal/nxvio.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::InChild;
using nxtest::IsModuleOpen;
using nxtest::ModuleConfig;
using nxtest::StartedKernel;
using nxtest::TempDir;

namespace {

const std::string kDebug[] = {"debug", ""};

// Answers "-" both when no kernel runs and when the key cannot be read, so tables can compare one
// string in either case. A null path reads the keys above any section.
std::string Key(const char* key, const std::string* path = nullptr) {
  std::string value;
  if (pNIXO == nullptr || pNIXO->config->Get(std::string(key), value, path) != 0) return "-";
  return value;
}

TEST(InitNIXO, CountsStartsAndStops) {
  EXPECT_EQ(DeinitNIXO(), ERR_NX_NOT_INITIALIZED);
  TempDir dir;
  NxParameterSet first;
  ASSERT_EQ(first.Append("ConfigFile", dir.Write("a.cfg", "x=1\n"), 1), 0);
  EXPECT_EQ(InitNIXO(NxTransactionByThread, first, 0), 1);
  EXPECT_EQ(pNIXO->defaultClientName, "client");
  // Bit 0 of flags follows the last argument of InitNIXO: 0 here, 1 after the next start. The
  // transaction behaviour, by contrast, stays as the first start set it, and a null client name
  // leaves the earlier name standing.
  EXPECT_EQ(pNIXO->flags & 1, 0u);
  // A later start only counts and takes the client name and associations.
  EXPECT_EQ(InitNIXO(NxTransactionByBase, "tool", 1), 2);
  EXPECT_EQ(pNIXO->defaultClientName, "tool");
  EXPECT_EQ(pNIXO->flags & 1, 1u);
  EXPECT_EQ(pNIXO->transactionBehavior, NxTransactionByThread);
  EXPECT_EQ(InitNIXO(NxTransactionByBase, nullptr, 0), 3);
  EXPECT_EQ(pNIXO->defaultClientName, "tool");
  // A stop answers the number of starts still open, here 3 - 1 = 2. The configuration stays
  // readable until that number reaches 0.
  EXPECT_EQ(DeinitNIXO(), 2);
  EXPECT_EQ(DeinitNIXO(), 1);
  EXPECT_EQ(Key("x"), "1");
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_EQ(pNIXO, nullptr);
  EXPECT_EQ(DeinitNIXO(), ERR_NX_NOT_INITIALIZED);
}

// Which configuration file a first start reads, run in a child with its
// own environment and working directory.
TEST(InitNIXO, ConfigurationFileChoice) {
  // The rows fix the order of choice: NXINIFILE comes first, then the ConfigFile parameter, then
  // the default name for the role, nxserver.cfg for a server and nixo.cfg otherwise. A file that
  // was named but cannot be opened fails the start, even when a good file comes next in the order;
  // a missing default file is no error and leaves the key "from" unset.
  struct Case {
    const char* name;
    const char* configFile;   // "good", "missing" or null
    bool server;
    const char* environment;  // NXINIFILE: "good", "missing" or null
    bool defaultPresent;      // "nixo.cfg" and "nxserver.cfg" in the directory
    int result;
    const char* readFrom;     // the key "from" after the start
  } cases[] = {
      {"given", "good", false, nullptr, false, 1, "given"},
      {"given in server", "good", true, nullptr, true, 1, "given"},
      {"given missing", "missing", false, nullptr, true, ERR_NX_CFG_CANT_OPEN, "-"},
      {"given, environment wins", "good", false, "missing", false, ERR_NX_CFG_CANT_OPEN, "-"},
      {"no file at all", nullptr, false, nullptr, false, 1, "-"},
      {"client default", nullptr, false, nullptr, true, 1, "client"},
      {"server default", nullptr, true, nullptr, true, 1, "server"},
      {"server without its file", nullptr, true, nullptr, false, 1, "-"},
      {"environment file", nullptr, false, "good", true, 1, "env"},
      {"environment file missing", nullptr, false, "missing", true, ERR_NX_CFG_CANT_OPEN, "-"},
      {"environment in server", nullptr, true, "missing", false, ERR_NX_CFG_CANT_OPEN, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string given = dir.Write("given.cfg", "from=given\n");
    std::string env = dir.Write("env.cfg", "from=env\n");
    if (c.defaultPresent) {
      dir.Write("nixo.cfg", "from=client\n");
      dir.Write("nxserver.cfg", "from=server\n");
    }
    // The child keeps the changed directory, environment and kernel state out of the other rows.
    // Its exit code tells what went wrong: 90 no change of directory, 1 wrong result, 2 a kernel
    // left after a failed start, 3 wrong file read, 4 a last stop that did not answer 0.
    int status = InChild([&]() {
      if (chdir(dir.path().c_str()) != 0) return 90;
      // Inherited values would take part in the choice, so both variables are removed before the
      // row sets its own.
      unsetenv("NXPATH");
      unsetenv("NXINIFILE");
      if (c.environment != nullptr) {
        std::string value = std::string(c.environment) == "good" ? env : dir.path() + "/no.cfg";
        setenv("NXINIFILE", value.c_str(), 1);
      }
      NxParameterSet parameters;
      if (c.configFile != nullptr) {
        std::string file = std::string(c.configFile) == "good" ? given : dir.path() + "/no.cfg";
        (void)parameters.Append("ConfigFile", file, 1);
      }
      if (c.server) (void)parameters.Append("iAmNixoObjectServer", "1", 1);
      int rc = InitNIXO(NxTransactionByThread, parameters, 0);
      if (rc != c.result) {
        std::fprintf(stderr, "result %d\n", rc);
        return 1;
      }
      if (rc < 0) return pNIXO == nullptr ? 0 : 2;
      if (Key("from") != c.readFrom) {
        std::fprintf(stderr, "from %s\n", Key("from").c_str());
        return 3;
      }
      return DeinitNIXO() == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
  }
}

// Runs first starts with a chosen configuration text and parameters. The settings under test are
// taken by a first start and not by a later one, so a test that tries several has to stop the
// kernel completely between them.
class FirstStart : public ::testing::Test {
 protected:
  // Starts with the configuration text and the parameters name=value.
  int Start(const std::string& text, std::vector<std::pair<std::string, std::string>> params,
            NxTransactionBehavior behaviour = NxTransactionByThread) {
    NxParameterSet parameters;
    (void)parameters.Append("ConfigFile", dir_.Write("start.cfg", text), 1);
    for (const auto& p : params) (void)parameters.Append(p.first, p.second, 1);
    return InitNIXO(behaviour, parameters, 0);
  }
  // Tests may end with any number of starts open, also after a failed assertion, so this stops
  // until pNIXO is null. The next test's Start would otherwise merely count.
  void TearDown() override {
    while (pNIXO != nullptr) (void)DeinitNIXO();
    nxtest::ModuleCalls::Clear();
  }
  // What the first start set in the libraries below the kernel.
  static u32 DeadlockDetection() { return *NxGetDeadLockDetectionEnabled(); }
  static u32 Level() { return globalThreadMgr->GetConcurrencyLevel(); }
  static u32 SectionFlags() { return globalThreadMgr->GetDisableMask(); }
  // The setter is the one way used here to read the size: it answers the previous value. The 0
  // passed in is therefore replaced at once by the value just read.
  static u32 FilesDimension() {
    const u32 size = vioSetInitialFilesDimension(0);
    (void)vioSetInitialFilesDimension(size);
    return size;
  }

  TempDir dir_;
};

TEST_F(FirstStart, DefaultsWithoutSettings) {
  ASSERT_EQ(Start("", {}, NxTransactionByBase), 1);
  EXPECT_EQ(DeadlockDetection(), 0u);
  EXPECT_EQ(Level(), 9u);
  EXPECT_EQ(SectionFlags(), 0x1C00u);
  EXPECT_EQ(FilesDimension(), 512u);
  EXPECT_EQ(pNIXO->clientConcurrencyLevel, 4);
  EXPECT_EQ(pNIXO->initCount, 1);
  EXPECT_EQ(Key("iAmNixoObjectServer", kDebug), "-");
}

// A level that is not accepted becomes 4 and is not moved to the nearest bound: 20 gives 4, not
// 12, and 13 in the server's section gives 4 as well. Without a setting a client gets 9 and a
// server 12. For a server the parameter 4 loses to the 9 in its section, and a level outside that
// section is ignored.
TEST_F(FirstStart, ConcurrencyLevelClamps) {
  struct Case {
    const char* text;
    const char* parameter;  // "concurrencyLevel", or null
    bool server;
    u32 level;
  } cases[] = {
      {"", "2", false, 4},   {"", "20", false, 4}, {"", "9", false, 9},
      {"", "12", false, 12}, {"", "0", false, 4},  {"", nullptr, false, 9},
      {"", nullptr, true, 12},
      // The server reads its level from its own section only.
      {"[servers\\nxserver]\nconcurrencyLevel=9\n", "4", true, 9},
      {"concurrencyLevel=4\n", nullptr, true, 12},
      {"[servers\\nxserver]\nconcurrencyLevel=13\n", nullptr, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.parameter ? c.parameter : "-"));
    std::vector<std::pair<std::string, std::string>> params;
    if (c.parameter) params.push_back({"concurrencyLevel", c.parameter});
    if (c.server) params.push_back({"iAmNixoObjectServer", "1"});
    ASSERT_EQ(Start(c.text, params), 1);
    EXPECT_EQ(Level(), c.level);
    if (c.server) {
      unsigned short server = 0;
      // The start writes the server role into the configuration under "debug", where a client
      // start leaves the key absent.
      EXPECT_EQ(pNIXO->config->Get(std::string("iAmNixoObjectServer"), server, kDebug), 0);
      EXPECT_EQ(server, 1);
    }
    EXPECT_EQ(DeinitNIXO(), 0);
  }
}

// The mask holds the sections that are switched off, so an enable setting clears bits from 0x1C00.
// enableOnDemandCS clears 0xC00 and leaves 0x1000; enableNxObjectCS clears 0x1000 and leaves
// 0xC00; enableNxMgrCS clears 0x800 and leaves 0x1400. The first two together leave 0.
TEST_F(FirstStart, SectionFlagsAndSwitches) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> params;
    u32 flags;
  } cases[] = {
      {"", {}, 0x1C00},
      {"enableOnDemandCS=1\n", {}, 0x1000},
      {"enableNxObjectCS=1\n", {}, 0xC00},
      {"enableNxMgrCS=1\n", {}, 0x1400},
      {"enableOnDemandCS=1\nenableNxMgrCS=0\n", {}, 0x1000},
      {"", {{"enableOnDemandCS", "1"}, {"enableNxObjectCS", "1"}}, 0},
      // The configuration wins over the parameter.
      {"enableOnDemandCS=0\n", {{"enableOnDemandCS", "1"}}, 0x1C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Start(c.text, c.params), 1);
    EXPECT_EQ(SectionFlags(), c.flags);
    EXPECT_EQ(DeinitNIXO(), 0);
  }

  // The same key counts in one section and not in another. Under [debug], deadlockDetection is
  // read, but the 7 and the 64 are not: the level is 9 and the files dimension is the 128 of the
  // server's section.
  ASSERT_EQ(Start("[debug]\ndeadlockDetection=1\nclientConcurrencyLevel=7\ninitialFilesDimension=64\n"
                  "[servers\\nxserver]\nInitialFilesDimension=128\n",
                  {{"iAmNixoObjectServer", "1"}, {"destroyHandleItems", "1"}}),
            1);
  EXPECT_EQ(DeadlockDetection(), 1u);
  EXPECT_EQ(FilesDimension(), 128u);  // the global key is absent
  EXPECT_EQ(pNIXO->clientConcurrencyLevel, 9);       // the key lies in [debug]
  EXPECT_EQ(destroyHandleItems, 1);
  EXPECT_EQ(DeinitNIXO(), 0);

  // Now a client with its keys above any section: both values are read, and the configured 7 wins
  // over the parameter's 5. Deadlock detection comes from a parameter whose name differs from the
  // configuration key.
  ASSERT_EQ(Start("clientConcurrencyLevel=7\ninitialFilesDimension=64\n",
                  {{"DeadlockDetectionEnabled", "1"}, {"clientConcurrencyLevel", "5"}}),
            1);
  EXPECT_EQ(DeadlockDetection(), 1u);
  EXPECT_EQ(FilesDimension(), 64u);
  EXPECT_EQ(pNIXO->clientConcurrencyLevel, 7);
}

// Each switch is a process-wide variable that outlives the kernel. The second start omits the
// parameter and must bring back 0; otherwise a setting would leak from one kernel into the next in
// the same process.
TEST_F(FirstStart, EachFirstStartSetsEverySwitchAfresh) {
  // The type manager's option word is saved and put back at the end, since the last row changes a
  // bit of it.
  const u32 options = *___NxTypeMgrOptions();
  struct Case {
    const char* parameter;
    u32 (*read)();
  } cases[] = {
      {"destroyHandleItems", [] { return u32{destroyHandleItems}; }},
      {"disableNxMgrCSInApplyOfConcurrentDeleteOP",
       [] { return u32{disableNxMgrCSInConcurrentDelete}; }},
      {"batchTxnDeepDelete", [] { return u32{NxRoot_batchTxnDeepDelete}; }},
      {"appCMS", [] { return processIsCMS; }},
      {"useListProcessesVersion0", [] { return u32{listProcessesVersion0}; }},
      {"useOldNullValues", [] { return u32{usesOldNullValues}; }},
      {"NxStringCastNIXO4Compatible", [] { return *___NxTypeMgrOptions() & 1u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    ASSERT_EQ(Start("", {{c.parameter, "1"}}), 1);
    EXPECT_EQ(c.read(), 1u);
    ASSERT_EQ(DeinitNIXO(), 0);
    // A later first start without the parameter: the default again.
    ASSERT_EQ(Start("", {}), 1);
    EXPECT_EQ(c.read(), 0u);
    ASSERT_EQ(DeinitNIXO(), 0);
  }
  *___NxTypeMgrOptions() = options;
}

// The list above the sections is loaded in both roles, the one in the server's section just for a
// server. The same text is therefore started twice, first as server and then as client.
TEST_F(FirstStart, ServerLoadsBothModuleLists) {
  const std::string text = ModuleConfig(
      "loadModules=KV120Fzi44x64\n[servers\\nxserver]\nloadModules=KV120Fzk44x64\n");
  ASSERT_EQ(Start(text, {{"iAmNixoObjectServer", "1"}}), 1);
  EXPECT_TRUE(IsModuleOpen("KV120Fzk44x64"));
  EXPECT_TRUE(IsModuleOpen("KV120Fzi44x64"));
  EXPECT_EQ(DeinitNIXO(), 0);
  // Each unloaded at shut-down.
  EXPECT_FALSE(IsModuleOpen("KV120Fzk44x64"));
  EXPECT_FALSE(IsModuleOpen("KV120Fzi44x64"));

  ASSERT_EQ(Start(text, {}), 1);
  EXPECT_FALSE(IsModuleOpen("KV120Fzk44x64"));
  EXPECT_TRUE(IsModuleOpen("KV120Fzi44x64"));
}

TEST_F(FirstStart, FailedStartLeavesNothingStarted) {
  // The missing module comes first and the loader goes on after a failure, so the second module
  // does get opened during this start. The failed start has to close it again and also take away
  // the default configuration it had set.
  const std::string text = ModuleConfig("loadModules=KV120Fzz44x64,KV120Fzk44x64\n");
  EXPECT_EQ(Start(text, {}), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(pNIXO, nullptr);
  EXPECT_FALSE(IsModuleOpen("KV120Fzk44x64"));
  EXPECT_EQ(DefaultConfig(NX_CONFIG_QUERY), nullptr);
  // The next start begins from scratch.
  EXPECT_EQ(Start("", {}), 1);
}

TEST_F(FirstStart, ForcedReconfigurationKeepsTheCount) {
  ASSERT_EQ(Start("x=1\n", {}), 1);
  // Two starts are open before the change, so the forced one must answer 2 and not 3.
  ASSERT_EQ(InitNIXO(NxTransactionByThread, nullptr, 0), 2);
  NxParameterSet next;
  (void)next.Append("ConfigFile", dir_.Write("next.cfg", "x=2\n"), 1);
  EXPECT_EQ(InitNIXOforceConfig(NxTransactionByThread, next, 0), 2);
  EXPECT_EQ(Key("x"), "2");

  // A file that cannot be read leaves the running configuration as it is.
  NxConfig* running = pNIXO->config;
  NxParameterSet missing;
  (void)missing.Append("ConfigFile", dir_.path() + "/none.cfg", 1);
  EXPECT_EQ(InitNIXOforceConfig(NxTransactionByThread, missing, 0), ERR_NX_CFG_CANT_OPEN);
  // The same object and not merely equal values: pointers taken from the running configuration
  // stay good after the failed attempt.
  EXPECT_EQ(pNIXO->config, running);
  EXPECT_EQ(Key("x"), "2");
  EXPECT_EQ(pNIXO->initCount, 2);
  EXPECT_EQ(DeinitNIXO(), 1);
}

}  // namespace

namespace {

// Writes to the console what the kernel's device makes of a string.
class KeptSink : public _better_smp_io {
 public:
  using _better_smp_io::writeOutput;
  // The using declaration above keeps the other overloads callable, which this override would
  // hide. The tests write an NxString through the base class, which converts it and ends up here.
  // A negative length means that the text runs to its terminating null.
  void writeOutput(const char* text, int length) override {
    kept.append(text, length < 0 ? std::strlen(text) : size_t(length));
  }
  std::string kept;
};

TEST_F(FirstStart, BuildsTheThreadManagerFileTableAndConsoleDevice) {
  ASSERT_EQ(Start("", {{"concurrencyLevel", "4"}}), 1);
  ASSERT_NE(globalThreadMgr, nullptr);
  EXPECT_EQ(NxRoot::ThreadMgr(), globalThreadMgr);
  // One section for all: the file table keeps no section of its own.
  NxCritSect* section = vioSetCritSect(nullptr);
  EXPECT_EQ(section, nullptr);
  EXPECT_NE(dynamic_cast<_better_smp_io*>(GetConsole()->GetSink()), nullptr);
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_EQ(globalThreadMgr, nullptr);

  ASSERT_EQ(Start("", {}), 1);
  // vioSetCritSect installs its argument and answers the section it replaces, so reading it takes
  // it out of the file table. It has to be put back before the stop, which deletes the section it
  // finds there; the null after the stop shows that it did.
  section = vioSetCritSect(nullptr);
  ASSERT_NE(section, nullptr);
  EXPECT_STREQ(section->GetName(), "vio cs");
  (void)vioSetCritSect(section);
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_EQ(vioSetCritSect(nullptr), nullptr);  // removed and deleted by the stop
}

TEST_F(FirstStart, ConsoleDeviceConvertsToTheConsoleCodeSet) {
  ASSERT_EQ(Start("", {{"consoleCodeSet", "258"}}), 1);  // low byte 2: Macintosh
  EXPECT_EQ(NxLanguageContext::GetConsoleCodeSet(), NxCODESET_MAC);
  KeptSink sink;
  NxString latin("\xE9t\xE9");  // native code set
  sink.writeOutput(latin);
  NxString unmarked("\xE9");
  unmarked.SetCodeSet(NxCODESET_NONE);  // taken as the native code set
  sink.writeOutput(unmarked);
  NxString mac("\x8E");
  mac.SetCodeSet(NxCODESET_MAC);  // already the console's
  sink.writeOutput(mac);
  // The first three bytes are the converted latin text, \xE9 becoming \x8E around an unchanged t.
  // The fourth is the unmarked string, converted in the same way, and the fifth the Macintosh
  // string, passed on as it was.
  EXPECT_EQ(sink.kept, "\x8Et\x8E\x8E\x8E");
  EXPECT_EQ(std::string(latin.StrGet()), "\xE9t\xE9");  // the caller's text is untouched
}

TEST_F(FirstStart, SwitchesOfTheLibrariesBelow) {
  const u32 options = *___NxTypeMgrOptions();
  ASSERT_EQ(Start("enableMultiThreading=1\nnullValueString=<none>\n",
                  {{"NxStringCastNIXO4Compatible", "1"}}),
            1);
  EXPECT_EQ(NxGetThreadingMode(), 1);
  EXPECT_EQ(*___NxTypeMgrOptions() & 1u, 1u);
  EXPECT_STREQ(NxTypeMgr::GetNullPrintString().StrGet(), "<none>");
  *___NxTypeMgrOptions() = options;
}

TEST_F(FirstStart, WatchRegistryAndObjectSetSwitchLiveWithTheKernel) {
  EXPECT_EQ(GetWatches(), nullptr);
  ASSERT_EQ(Start("", {}), 1);
  EXPECT_EQ(NxObjectSet::do_remember_offset.load(), 0);
  // The watch registry is made by the first start and goes with the last stop; the pointer must
  // stay the same while any start is open.
  NxCallbackMgr* watches = GetWatches();
  ASSERT_NE(watches, nullptr);
  EXPECT_EQ(watches, pWatchs);
  EXPECT_EQ(InitNIXO(NxTransactionByThread, nullptr, 0), 2);
  EXPECT_EQ(GetWatches(), watches);  // a later start makes none
  EXPECT_EQ(DeinitNIXO(), 1);
  EXPECT_EQ(GetWatches(), watches);
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_EQ(GetWatches(), nullptr);

  ASSERT_EQ(Start("", {{"NxObjectSetNIXO5Compatible", "1"}}), 1);
  EXPECT_EQ(NxObjectSet::do_remember_offset.load(), NxObjectSet::kAlwaysRememberOffset);
  NxObjectSet::do_remember_offset = 0;
}

// A base the root still holds at the last stop; its disconnect (the
// root's close of it) notes whether the module manager, through which its
// services go back to their modules, can still be reached.
class LastStopBase : public NxBase {
 public:
  explicit LastStopBase(bool& reached) : reached_(reached) {}
  // Looks at pNIXO at the moment of the close and then lets the real disconnect run. The flag
  // belongs to the test, so the base must be closed before the test's frame ends.
  int Disconnect() override {
    reached_ = pNIXO != nullptr && pNIXO->dllManager != nullptr;
    return NxBase::Disconnect();
  }

 private:
  bool& reached_;
};

TEST_F(FirstStart, BasesClosedByTheLastStopReachTheModuleManager) {
  ASSERT_EQ(Start("", {}), 1);
  // Starts false, so the test also fails if the stop does not close the base at all.
  bool reached = false;
  auto* base = new LastStopBase(reached);  // the root's close deletes it
  NxBaseListItem* item = nullptr;
  ASSERT_EQ(pNIXO->AddBase(base, item), 0);
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_TRUE(reached);
}

// A thread job that counts its releases.
class CountedJob : public NxThreadJob {
 public:
  explicit CountedJob(int& released) : released_(released) {}
  // The job is released through this call and not by a delete from outside. It deletes itself, so
  // it has to be made with new, and a second release would touch freed memory.
  void CallDestructor(void* place) override {
    EXPECT_EQ(place, nullptr);
    ++released_;
    delete this;
  }

 private:
  int& released_;
};

TEST_F(FirstStart, LeavingThreadsReleaseTheirJobOnce) {
  ASSERT_EQ(Start("", {}), 1);
  int released = 0;
  // The worker sets up its thread record before it stores a job there, and DeinitNIXOThread then
  // releases the job. The count is read after join, so the two threads do not race on it.
  std::thread worker([&released] {
    EXPECT_EQ(InitNIXOThread(), 0);
    DestructThreadJob();  // no job: nothing happens
    NxTLS::GetThreadLocalStorage()->threadJob = new CountedJob(released);
    EXPECT_EQ(DeinitNIXOThread(), 0);
  });
  worker.join();
  EXPECT_EQ(released, 1);

  // The starting thread's job goes with the last stop.
  NxTLS::GetThreadLocalStorage()->threadJob = new CountedJob(released);
  DestructThreadJob();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(NxTLS::GetThreadLocalStorage()->threadJob, nullptr);
  NxTLS::GetThreadLocalStorage()->threadJob = new CountedJob(released);
  EXPECT_EQ(DeinitNIXO(), 0);
  EXPECT_EQ(released, 3);
}

TEST_F(FirstStart, ConfiguredConsoleListenerHearsTheProcessDispatcher) {
  ASSERT_EQ(Start("[eventListener\\console]\ncategories = error\n", {}), 1);
  nxtest::CaptureConsole console;
  NxSimpleEvent event(-2771, NxEVENT_ERROR, 0x500);
  event << "gone";
  (void)NxEventMessageDispatcher::GetDispatcher()->Dispatch(&event);
  // An information event lies outside the configured category. The console text is compared once
  // after both events, so the exact match also proves that this one wrote nothing.
  NxSimpleEvent info(0, NxEVENT_INFORMATION, 0x500);
  info << "quiet";
  (void)NxEventMessageDispatcher::GetDispatcher()->Dispatch(&info);
  EXPECT_EQ(console.Text(), "Error: -2771 gone\n");
}

TEST_F(FirstStart, CurrentTransactionLivesInTheThreadRecord) {
  ASSERT_EQ(Start("", {}, NxTransactionByThread), 1);
  // No transaction is needed, since the pointer is stored and compared but not followed. The
  // address of dir_ serves as a value that is not null.
  auto* t = reinterpret_cast<NxTransaction*>(&dir_);
  EXPECT_EQ(pNIXO->SetCurrentTransaction(t), nullptr);
  EXPECT_EQ(NxTLS::GetThreadLocalStorage()->currentTransaction, t);
  EXPECT_EQ(pNIXO->CurrentTransaction(), t);
  NxTransaction* other = nullptr;
  std::thread([&other] { other = pNIXO->CurrentTransaction(); }).join();
  EXPECT_EQ(other, nullptr);  // each thread has its own
  // Setting answers the previous value. It also clears the record, so that the stop in TearDown
  // does not find a pointer that leads to no transaction.
  EXPECT_EQ(pNIXO->SetCurrentTransaction(nullptr), t);
}

// Runs the console login with `input` on standard input; answers its
// result, and what it wrote to standard error in `shown`.
int ConsoleLogin(const std::string& input, std::string& user, std::string& password,
                 std::string& shown) {
  // One thread plays both sides, so the whole input is written before the login reads and the
  // output is read after it returns. Both must fit into a pipe's buffer, or a write would block
  // for good. The -1 for a failed pipe differs from the login's own results, 1 and 2.
  int in[2], err[2];
  if (pipe(in) != 0 || pipe(err) != 0) return -1;
  (void)!write(in[1], input.data(), input.size());
  // With the write end closed the login sees the end of input after the last byte, which the row
  // without a confirmation line depends on.
  close(in[1]);
  // Text already buffered goes to the real standard error, not into the pipe. The second flush,
  // before the descriptors are restored, puts the login's own output into the pipe.
  fflush(stderr);
  const int savedIn = dup(STDIN_FILENO), savedErr = dup(STDERR_FILENO);
  dup2(in[0], STDIN_FILENO);
  dup2(err[1], STDERR_FILENO);
  clearerr(stdin);
  const int rc = NxRoot::GetUserName(user, password, 0);
  fflush(stderr);
  dup2(savedIn, STDIN_FILENO);
  dup2(savedErr, STDERR_FILENO);
  clearerr(stdin);
  // This is the last write end once descriptor 2 has been restored. Left open, the read loop below
  // would wait forever instead of reaching the end.
  close(err[1]);
  char buffer[1024];
  ssize_t n;
  shown.clear();
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) shown.append(buffer, size_t(n));
  close(in[0]);
  close(err[0]);
  close(savedIn);
  close(savedErr);
  return rc;
}

TEST(ConsoleLogin, AsksForNameAndPasswordAndHonoursCancel) {
  // The third line decides: "ok" or an empty line gives 1, "cancel" in either case shown gives 2.
  // On 2 both strings keep their old contents, so the answers are stored after the confirmation
  // and not as they are typed. A carriage return before the line end is dropped.
  struct Case {
    const char* input;
    int result;
    const char* user;  // what user holds afterwards
    const char* password;
  } cases[] = {
      {"alice\nsecret\nok\n", 1, "alice", "secret"},
      {"alice\r\nsecret\r\n\n", 1, "alice", "secret"},
      {"alice\nsecret\nCancel\n", 2, "old", "old"},
      {"alice\nsecret\ncancel\n", 2, "old", "old"},
      {"alice\nsecret", 2, "old", "old"},  // the input ended: no confirmation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string user = "old", password = "old", shown;
    EXPECT_EQ(ConsoleLogin(c.input, user, password, shown), c.result);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_NE(shown.find("Karvelo Login : Password   : Ok / Cancel: "), std::string::npos)
        << shown;
    // Standard error carries the prompts, and the typed password must not appear among them.
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  }
  // An overlong name is cut; the rest of its line is not taken as the password.
  std::string user, password, shown;
  // Of the 200 letters 126 are kept and the other 74 discarded. The second line is then the
  // password, and the empty third line confirms.
  EXPECT_EQ(ConsoleLogin(std::string(200, 'u') + "\npw\n\n", user, password, shown), 1);
  EXPECT_EQ(user, std::string(126, 'u'));
  EXPECT_EQ(password, "pw");
}

TEST(ConsoleLogin, TheRegisteredObjectComesBeforeTheHook) {
  struct Object : NxLogin {
    int Callback(std::string& user, std::string&, int error, const NxBaseDesc*) override {
      user = "object " + std::to_string(error);
      return 1;
    }
  };
  // A root built directly, without InitNIXO. Its login function starts as the console login, is
  // replaced by the hook, and then gives way to the registered object. The object gets the error
  // code passed to CallLoginFunc, hence "object -2301".
  NxRoot root(nullptr);
  EXPECT_EQ(root.UserNameFunction, &NxRoot::GetUserName);
  (void)root.SetUserNameFunction([](std::string& user, std::string&, int) {
    user = "hook";
    return 1;
  });
  std::string user, password;
  EXPECT_EQ(root.CallLoginFunc(user, password, 0, nullptr), 1);
  EXPECT_EQ(user, "hook");
  Object object;
  EXPECT_EQ(root.RegisterLoginCallback(&object), nullptr);
  EXPECT_EQ(root.CallLoginFunc(user, password, -2301, nullptr), 1);
  EXPECT_EQ(user, "object -2301");
  delete root.dllManager;  // the stop deletes it after the root
}

}  // namespace

namespace {

TEST_F(FirstStart, AConfigurationReadAfterTheStopWritesNoConsoleLine) {
  // The start and stop come first so that the console stream has existed and is gone again when
  // the configurations below are read.
  ASSERT_EQ(Start("", {}), 1);
  ASSERT_EQ(DeinitNIXO(), 0);
  // The console stream went with the threads context.
  nxtest::ScopedEnv verbose("VEZIZARAD", "1");
  NxConfig missing("missing.cfg");  // would say it cannot find the file
  EXPECT_EQ(missing.GetState(), NxConfigSourceNotFound);
  NxConfig config;
  config.Set("config", std::string("1"), kDebug);
  EXPECT_EQ(config.Update(), 0);  // the trace is on
  std::string value;
  // With the trace on, this lookup has something to report but no stream to write to. It must
  // still come back with the plain not-found code.
  EXPECT_EQ(config.Get(std::string("x"), value, nullptr), ERR_NX_CFG_NOT_FOUND);
}

}  // namespace
