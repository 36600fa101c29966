// The index service plug-in loaded by module name through the kernel, as a
// database reaches it: its identity, its version check, and a service
// handed back with its session still open, which closes the index file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxziro.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxmodule.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "indexservice/test/test_base.h"
#include "nxcore/inc/nxindexservicemodule.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// Each test starts the kernel afresh on an empty configuration file, looks the plug-in up by name
// and shuts the kernel down again, so no test sees another's state. The plug-in is reached in two
// ways: Entry fetches exported symbols from the loaded binary, and the module object lends
// services that go back through UngetService. Both need the running kernel that SetUp leaves
// behind.
const char kModule[] = "KV120Fix44x64";

class IndexServiceModule : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = dir.File("test.cfg");
    FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    NxParameterSet parameters;
    (void)parameters.Append("ConfigFile", config, 1);
    // Success is 1 here, but 0 for Find on the next line. A failed assertion in SetUp skips the
    // test body, though TearDown still runs.
    ASSERT_EQ(InitNIXO(NxTransactionByThread, parameters, 0), 1);
    ASSERT_EQ(NxIndexServiceModule::Find(NxString("DOZ-Index-Service"), NxString(kModule), module), 0);
    ASSERT_NE(module, nullptr);
  }
  // If SetUp stopped before the kernel was up, pNIXO is null and the loop does nothing.
  void TearDown() override {
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
  // The error code is dropped, so a symbol that is not found shows only as null. The cast is
  // unchecked: F must match the exported signature exactly, or be void* to ask only whether the
  // name exists.
  template <class F>
  F Entry(const char* name) {
    NxLoadableModule* loaded = nullptr;
    int error = 0;
    void* entry = GetModuleEntry(kModule, name, loaded, error, 0, 0);
    return reinterpret_cast<F>(entry);
  }

  // Destroyed only after TearDown, so the directory outlasts the kernel and the files it has open
  // there.
  NxTempDir dir;
  NxIndexServiceModule* module = nullptr;
};

TEST_F(IndexServiceModule, TheModuleNamesItselfAndChecksTheVersionItWasBuiltFor) {
  using InfoFunc = void (*)(const char**, u32*, const char**, const char**, const char**);
  auto info = Entry<InfoFunc>("GetNxDOZIndexServiceInfo");
  ASSERT_NE(info, nullptr);
  const char* version = nullptr;
  const char* name = nullptr;
  // The entry has to accept null for each output the caller does not want.
  info(nullptr, nullptr, &version, nullptr, &name);
  EXPECT_STREQ(version, "Karvelo DOZ Index Service 12.0.2.229.0 ");
  EXPECT_STREQ(name, kModule);

  auto describe = Entry<NxDescribeDllFunc>("NxDescribeDll");
  ASSERT_NE(describe, nullptr);
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  const char *dllName = nullptr, *date = nullptr, *buildId = nullptr, *compiler = nullptr,
             *flags = nullptr;
  int compvers = 0;
  EXPECT_STREQ(describe(maj, min, ifc, build, hotfix, dllName, date, buildId, compvers, compiler, flags),
               "Karvelo DOZ Index Service");
  EXPECT_EQ(maj, 12u);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(ifc, 2u);
  EXPECT_EQ(build, 229u);
  EXPECT_EQ(hotfix, 0u);
  EXPECT_STREQ(dllName, kModule);

  auto check = Entry<NxCheckDllFunc>("NxCheckDll");
  ASSERT_NE(check, nullptr);
  // The plug-in's answer must equal the kernel's own check with the two lowest flag bits always
  // added: for f = 0 the expected value is computed with flags 3.
  for (int f : {0, int{CHECK_VERSION_BUILD}, CHECK_VERSION_BUILD | CHECK_VERSION_HF}) {
    EXPECT_EQ(check(f), CheckNxVersionNumber(12, 0, 2, 229, 0, f | 3)) << f;
  }
  // The module has no NxInitDll: the loader takes its absence as success.
  EXPECT_EQ(Entry<void*>("NxInitDll"), nullptr);
  EXPECT_NE(Entry<void*>("___NxDOZIndexContext"), nullptr);
}

TEST_F(IndexServiceModule, TheServiceAnswersItsFixedOperations) {
  NxIndexService* service = module->GetService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->cast2NxPositionalIndexService(), service);
  EXPECT_EQ(service->cast2NxStreamIndexService(), nullptr);
  EXPECT_EQ(service->IsSessionOpen(), 0);
  // These answers hold with no session open. HasTransactions returning 1 does not mean that
  // BeginTransaction or PrepareTransaction can be used: both return ERR_NX_NOT_IMPL.
  EXPECT_EQ(service->HasTransactions(), 1);
  EXPECT_EQ(service->HasNestedTransactions(), 1);
  EXPECT_EQ(service->HasTransactionCommit(), 0);
  EXPECT_EQ(service->CanCollect(), 0);
  EXPECT_EQ(service->SetStatus(), ERR_NX_NOT_IMPL);
  EXPECT_EQ(service->BeginTransaction(nullptr), ERR_NX_NOT_IMPL);
  EXPECT_EQ(service->PrepareTransaction(nullptr), ERR_NX_NOT_IMPL);
  EXPECT_EQ(service->IsIndexOpen(nullptr), 0);
  EXPECT_EQ(module->UngetService(service), 0);
  // Handing back null counts as success.
  EXPECT_EQ(module->UngetService(nullptr), 0);
}

// The index file is opened exclusively; it can be opened so again only
// once the service that held it closed it.
TEST_F(IndexServiceModule, AServiceHandedBackWithItsSessionOpenClosesTheIndexFile) {
  TestBase base;
  base.physical = dir.path().c_str();
  base.SetOpenMode(NxOPEN_EXCLUSIVE);
  NxIndexService* service = module->GetService();
  ASSERT_NE(service, nullptr);
  NxIndexSessionContext context;
  context.base = &base;
  context.forCreation = 1;
  ASSERT_EQ(service->OpenSession(&context), 0);
  ASSERT_TRUE(service->IsSessionOpen());

  NxIndexService* second = module->GetService();
  // The file exists by now, so the second service opens it instead of creating it.
  context.forCreation = 0;
  EXPECT_LT(second->OpenSession(&context), 0) << "the first service holds the file";
  // There is no CloseSession before this call; the next open succeeds only if handing back the
  // service released the file. It also shows that a service whose OpenSession failed can try
  // again.
  EXPECT_EQ(module->UngetService(service), 0);
  EXPECT_EQ(second->OpenSession(&context), 0);
  EXPECT_EQ(module->UngetService(second), 0);
}

}  // namespace
}  // namespace service_test
