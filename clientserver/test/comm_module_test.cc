// The real module, loaded by the kernel as it loads it for a remote
// database: by module code, checked and initialised, its factories made
// through its exports; unloading it stops what it started.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/test/module_entries_check.h"
#include "inc/nxbase.h"
#include "inc/nxcomfac.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxprocinfo.h"
#include "inc/nxroot.h"
#include "inc/nxservadmin.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

constexpr char kModule[] = "KV120Fhc44x64";

int Threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST(CommModule, TheKernelLoadsItByCodeAndGetsItsFactories) {
  nxtest::StartedKernel kernel(nxtest::ModuleConfig("", NX_CLIENTSERVER_MODULE_DIR));
  ASSERT_EQ(kernel.result(), 1);
  const int before = Threads();
  int rc = -1;
  std::unique_ptr<NxConnectionFactory> first(
      NxClientFactoryLoader::LoadFactory(NxString("NIXO"), rc));
  ASSERT_EQ(rc, 0);
  ASSERT_NE(first, nullptr);
  std::unique_ptr<NxConnectionFactory> second(
      NxClientFactoryLoader::LoadFactory(NxString("NIXO"), rc));
  ASSERT_EQ(rc, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  for (NxConnectionFactory* factory : {first.get(), second.get()}) {
    NxString type;
    factory->GetStorageType(type);
    EXPECT_STREQ(type.StrGet(), "NIXO");
    // The remote shells of a handle that works through a server; an
    // administration client without a connection refuses its requests.
    _NxServerAdminClient* admin = factory->MakeServerAdminClient(nullptr);
    ASSERT_NE(admin, nullptr);
    NxProcessInfoList list;
    EXPECT_EQ(admin->ListAllProcesses(list), ERR_NX_ILLEGAL_USE);
    admin->CallDestructor(nullptr);
    std::unique_ptr<NxDatabaseShell> shell(factory->MakeDatabaseShell(nullptr, nullptr));
    ASSERT_NE(shell, nullptr);
    NxString text("shell");
    EXPECT_EQ(shell->Test(text), 0);
    EXPECT_STREQ(text.StrGet(), "shell Remote");
  }
  // The client factory's connection object connects through the module's
  // client; nobody listens on port 1 of the loopback.
  {
    NxBase base;
    std::unique_ptr<NxBaseConnection> connection(first->MakeBaseConnection(&base));
    ASSERT_NE(connection, nullptr);
    NxString name("module test");
    std::string host = "127.0.0.1", service = "1", protocol = "tcp";
    EXPECT_LT(connection->Connect(name, host.data(), service.data(), protocol.data(), 5, 0), 0);
    EXPECT_EQ(0, connection->IsSecureCommunicationStarted());
    EXPECT_EQ(0, connection->Disconnect());
    short count = 0;
    EXPECT_EQ(ERR_NXC_DISCONNECT, connection->GetNumClients(count));
  }
  // The module's initialisation started the transport, and its threads.
  EXPECT_GT(Threads(), before);

  NxLoadableModule* module = pNIXO->dllManager->GetLoadable(kModule);
  ASSERT_NE(module, nullptr);
  void* entry = nullptr;
  ASSERT_EQ(module->GetEntry("GetServerCommFactory", entry), 0);
  std::unique_ptr<NxConnectionFactory> server(
      reinterpret_cast<NxConnectionFactory* (*)()>(entry)());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->MakeBaseConnection(nullptr), nullptr);
  NxString type;
  server->GetStorageType(type);
  EXPECT_STREQ(type.StrGet(), "NIXO");
  std::unique_ptr<NxExcept> except(server->MakeExcept(nullptr));
  EXPECT_NE(except, nullptr);
  std::unique_ptr<NxAdmin> admin(server->MakeServAdmin(nullptr, 0));
  EXPECT_NE(admin, nullptr);

  ASSERT_EQ(module->GetEntry("GETNXCOMMINFO", entry), 0);
  auto info = reinterpret_cast<NxModuleInfoFunc>(entry);
  info(nullptr, nullptr, nullptr, nullptr, nullptr);  // nothing to fill, nothing touched
  ExpectModuleInfo(info, kModule, "Karvelo Communication Layer");
  ASSERT_EQ(module->GetEntry("___NxNxcommContext", entry), 0);
  reinterpret_cast<void (*)(int)>(entry)(1);

  first.reset();
  second.reset();
  server.reset();
  except.reset();
  admin.reset();
  // One unload for each load the loader made.
  EXPECT_EQ(module->Unload(), 0);
  EXPECT_EQ(module->Unload(), 0);
  EXPECT_EQ(Threads(), before);
}

}  // namespace
