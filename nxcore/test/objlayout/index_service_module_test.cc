// Index-service modules: the faked fallbacks for "stub" and a suppressed
// "verity", kept load errors of other modules, plain module names, and
// services got and given back through a module's entries.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "inc/internal/nxindexservice.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxindexservicemodule.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/kernel/dll_manager_internal.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

// No such module file exists in the test module folder or on the search
// path.
const char* const kMissing = "KV120Fqq44x64";

class IndexServiceModuleTest : public ::testing::Test {
 protected:
  explicit IndexServiceModuleTest(const std::string& config = "")
      : kernel_(nxtest::ModuleConfig(config)) {}
  // The first start of the kernel in the process answers 1.
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    NxForgetLoaderChecks();
  }
  void TearDown() override { NxForgetLoaderChecks(); }

  nxtest::StartedKernel kernel_;
};

// Modules built for another build are refused.
class CheckedBuilds : public IndexServiceModuleTest {
 protected:
  CheckedBuilds() : IndexServiceModuleTest("[debug]\nloaderChecks=+build\n") {}
};

class SuppressedVerity : public IndexServiceModuleTest {
 protected:
  SuppressedVerity()
      : IndexServiceModuleTest("[services\\3rdParty\\indexes\\verity]\nsuppressLoadError = 1\n") {}
};

TEST_F(IndexServiceModuleTest, StubWithoutAModuleFileGivesAWorkingStub) {
  NxIndexServiceModule* module = nullptr;
  ASSERT_EQ(NxIndexServiceModule::Find(NxString("stub"), NxString(kMissing), module), 0);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(module->IsFaked());
  EXPECT_EQ(module->Unload(), 0);
  void* entry = nullptr;
  EXPECT_EQ(module->GetEntry("GetService", entry), ERR_NX_COULD_NOT_GET_ENTRY);

  NxIndexService* service = module->GetService();
  ASSERT_NE(service, nullptr);
  auto* stub = dynamic_cast<NxStubIndexService*>(service);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->IsStub(), 1);
  EXPECT_EQ(service->OpenSession(nullptr), 0);
  NxIndexSpec* spec = nullptr;
  ASSERT_EQ(service->CreateIndex(NxString("NxObjId"), nullptr, spec), 0);
  NxRef ref;
  EXPECT_EQ(service->SearchKey(spec, static_cast<const NxIndexDataStream*>(nullptr), ref),
            ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(service->CloseIndex(spec), 0);
  EXPECT_EQ(module->UngetService(service), 0);  // deleted: ASan sees a leak otherwise
  EXPECT_EQ(module->UngetService(nullptr), 0);
}

TEST_F(SuppressedVerity, VerityBecomesAFakeThatStillOpensIndexes) {
  NxIndexServiceModule* module = nullptr;
  ASSERT_EQ(NxIndexServiceModule::Find(_C_VERITY, NxString("KV120Fvx44x64"), module), 0);
  ASSERT_TRUE(module->IsFaked());
  NxIndexService* service = module->GetService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->OpenSession(nullptr), ERR_NX_INDEX_SERVICE_INVALID);
  NxIndexSpec* spec = nullptr;
  ASSERT_EQ(service->OpenIndex(NxString("00100_text"), nullptr, spec), 0);
  EXPECT_NE(spec, nullptr);
  EXPECT_EQ(service->CloseIndex(spec), 0);
  EXPECT_EQ(module->UngetService(service), 0);
}

TEST_F(IndexServiceModuleTest, VerityWithoutTheSettingKeepsItsLoadError) {
  NxIndexServiceModule* module = nullptr;
  EXPECT_EQ(NxIndexServiceModule::Find(_C_VERITY, NxString("KV120Fvx44x64"), module),
            ERR_NX_COULD_NOT_LOAD_MODULE);
  ASSERT_NE(module, nullptr);
  EXPECT_FALSE(module->IsFaked());
  EXPECT_EQ(module->GetService(), nullptr);
}

TEST_F(CheckedBuilds, AFailedModuleKeepsItsErrorAndIsNotLoadedAgain) {
  // The test module of build 230 refuses this build in its NxCheckDll.
  const NxString name("KV120Fzb44x64");
  NxIndexServiceModule* first = nullptr;
  const int rc = NxIndexServiceModule::Find(NxString("other"), name, first);
  ASSERT_LT(rc, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetLastLoadError(), rc);
  EXPECT_EQ(nxtest::ModuleCalls::Of("NxCheckDll").size(), 1u);

  NxIndexServiceModule* second = nullptr;
  EXPECT_EQ(NxIndexServiceModule::Find(NxString("other"), name, second), rc);
  EXPECT_EQ(second, first);
  EXPECT_EQ(nxtest::ModuleCalls::Of("NxCheckDll").size(), 1u);  // no second load
  EXPECT_EQ(second->GetService(), nullptr);
  EXPECT_EQ(second->UngetService(nullptr), 0);
}

TEST_F(IndexServiceModuleTest, AModuleNameWithAPathIsRefusedWithoutALoad) {
  for (const char* name : {"../modules/KV120Fix44x64", "/tmp/KV120Fix44x64", "KV120 Fix", ""}) {
    SCOPED_TRACE(name);
    NxIndexServiceModule* module = nullptr;
    EXPECT_EQ(NxIndexServiceModule::Find(NxString("stub"), NxString(name), module),
              ERR_NX_COULD_NOT_LOAD_MODULE);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(pNIXO->dllManager->GetLoadable(name), nullptr);
  }
}

TEST_F(IndexServiceModuleTest, AModuleWithoutServiceEntriesGivesNoServiceAndTakesOneBack) {
  // A plain test module: it loads, but exports neither entry.
  NxIndexServiceModule* module = nullptr;
  ASSERT_EQ(NxIndexServiceModule::Find(NxString("plain"), NxString("KV120Fzk44x64"), module), 0);
  EXPECT_FALSE(module->IsFaked());
  EXPECT_EQ(module->GetService(), nullptr);
  // The kernel deletes a service the module cannot take back.
  EXPECT_EQ(module->UngetService(new NxStubIndexService(1)), ERR_NX_COULD_NOT_GET_ENTRY);
}

// Whether a library of that file name is mapped into the process.
bool IsMapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(file) != std::string::npos) return true;
  }
  return false;
}

// A kernel started again in the same process binds the index service's
// library without mapping and relocating it anew: it stays mapped when its
// module is unloaded, and loads again.
TEST_F(IndexServiceModuleTest, AnUnloadedModuleStaysMappedAndLoadsAgain) {
  const NxString name("KV120Fzk44x64");
  NxIndexServiceModule* module = nullptr;
  ASSERT_EQ(NxIndexServiceModule::Find(NxString("plain"), name, module), 0);
  ASSERT_TRUE(IsMapped("libKV120Fzk44x64.so"));
  ASSERT_EQ(module->Unload(), 0);
  void* entry = nullptr;
  EXPECT_NE(module->GetEntry("NxCheckDll", entry), 0);  // no handle any more
  EXPECT_TRUE(IsMapped("libKV120Fzk44x64.so"));
  EXPECT_EQ(module->Load(), 0);
  EXPECT_EQ(module->GetEntry("NxCheckDll", entry), 0);
}

TEST(IndexServiceModuleWithoutKernel, FindNeedsTheRoot) {
  NxIndexServiceModule* module = nullptr;
  EXPECT_EQ(NxIndexServiceModule::Find(NxString("stub"), NxString(kMissing), module),
            ERR_NX_NOT_INITIALIZED);
  EXPECT_EQ(module, nullptr);
}

}  // namespace
