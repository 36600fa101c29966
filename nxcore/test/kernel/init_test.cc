// Starting and stopping the kernel: counts, the choice of the configuration
// file, the settings of the first start, module lists and forced
// re-configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "inc/nxconfig.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/kernel/start_settings.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::InChild;
using nxtest::IsModuleOpen;
using nxtest::ModuleConfig;
using nxtest::StartedKernel;
using nxtest::TempDir;

namespace {

const std::string kDebug[] = {"debug", ""};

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
  EXPECT_EQ(pNIXO->flags & 1, 0u);
  // A later start only counts and takes the client name and associations.
  EXPECT_EQ(InitNIXO(NxTransactionByBase, "tool", 1), 2);
  EXPECT_EQ(pNIXO->defaultClientName, "tool");
  EXPECT_EQ(pNIXO->flags & 1, 1u);
  EXPECT_EQ(pNIXO->transactionBehavior, NxTransactionByThread);
  EXPECT_EQ(InitNIXO(NxTransactionByBase, nullptr, 0), 3);
  EXPECT_EQ(pNIXO->defaultClientName, "tool");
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
    int status = InChild([&]() {
      if (chdir(dir.path().c_str()) != 0) return 90;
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
  void TearDown() override {
    while (pNIXO != nullptr) (void)DeinitNIXO();
    nxtest::ModuleCalls::Clear();
  }
  const NxStartSettings& settings() { return NxKernelStartSettings(); }

  TempDir dir_;
};

TEST_F(FirstStart, DefaultsWithoutSettings) {
  ASSERT_EQ(Start("", {}, NxTransactionByBase), 1);
  EXPECT_EQ(settings().deadlockDetection, 0);
  EXPECT_EQ(settings().concurrencyLevel, 9u);
  EXPECT_EQ(settings().sectionFlags, 0x1C00u);
  EXPECT_EQ(settings().initialFilesDimension, 512);
  EXPECT_EQ(pNIXO->clientConcurrencyLevel, 4);
  EXPECT_EQ(pNIXO->initCount, 1);
  EXPECT_EQ(Key("iAmNixoObjectServer", kDebug), "-");
}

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
    EXPECT_EQ(settings().concurrencyLevel, c.level);
    if (c.server) {
      unsigned short server = 0;
      EXPECT_EQ(pNIXO->config->Get(std::string("iAmNixoObjectServer"), server, kDebug), 0);
      EXPECT_EQ(server, 1);
    }
    EXPECT_EQ(DeinitNIXO(), 0);
  }
}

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
    EXPECT_EQ(settings().sectionFlags, c.flags);
    EXPECT_EQ(DeinitNIXO(), 0);
  }

  ASSERT_EQ(Start("[debug]\ndeadlockDetection=1\nclientConcurrencyLevel=7\ninitialFilesDimension=64\n"
                  "[servers\\nxserver]\nInitialFilesDimension=128\n",
                  {{"iAmNixoObjectServer", "1"}, {"destroyHandleItems", "1"}}),
            1);
  EXPECT_EQ(settings().deadlockDetection, 1);
  EXPECT_EQ(settings().initialFilesDimension, 128);  // the global key is absent
  EXPECT_EQ(pNIXO->clientConcurrencyLevel, 9);       // the key lies in [debug]
  EXPECT_EQ(destroyHandleItems, 1);
  EXPECT_EQ(DeinitNIXO(), 0);
  destroyHandleItems = 0;

  ASSERT_EQ(Start("clientConcurrencyLevel=7\ninitialFilesDimension=64\n",
                  {{"DeadlockDetectionEnabled", "1"}, {"clientConcurrencyLevel", "5"}}),
            1);
  EXPECT_EQ(settings().deadlockDetection, 1);
  EXPECT_EQ(settings().initialFilesDimension, 64);
  EXPECT_EQ(pNIXO->clientConcurrencyLevel, 7);
}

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
  EXPECT_EQ(pNIXO->config, running);
  EXPECT_EQ(Key("x"), "2");
  EXPECT_EQ(pNIXO->initCount, 2);
  EXPECT_EQ(DeinitNIXO(), 1);
}

}  // namespace
