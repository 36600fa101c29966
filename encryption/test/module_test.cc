// The encryption plug-in loaded by module name through the kernel's
// encryption factory, as a database or a connection reaches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "encryption/test/cipher_test_util.h"
#include "inc/nxdllmgr.h"
#include "inc/nxencfactory.h"
#include "inc/nxenckey.h"
#include "inc/nxencryption.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxsecurity.h"
#include "storage/test/storage_test_util.h"

using enctest::Hex;
using enctest::Seq;
using enctest::VecBuffer;

namespace {

class EncryptionModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NxParameterSet parameters;
    const std::string config = dir.File("test.cfg");
    FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    (void)parameters.Append("ConfigFile", config, 1);
    ASSERT_EQ(InitNIXO(NxTransactionByThread, parameters, 0), 1);
  }
  void TearDown() override {
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
  NxTempDir dir;
};

TEST_F(EncryptionModuleTest, TheDefaultModuleMakesBothCiphers) {
  int rc = 1;
  NxEncryption* bf = NxEncryptionFactory::CreateEncryption(NxString(""), NxString("BF"), nullptr,
                                                           rc);
  ASSERT_NE(bf, nullptr) << rc;
  EXPECT_EQ(rc, 0);
  NxEncryption* x = NxEncryptionFactory::CreateEncryption(NxString("KarveloEncryption"),
                                                          NxString("XOR"), nullptr, rc);
  ASSERT_NE(x, nullptr) << rc;

  std::vector<u8> zero(8, 0);
  NxEncryptionKey key(zero.data(), 8);
  ASSERT_EQ(bf->SetKey(&key), 0);
  VecBuffer in(zero);
  VecBuffer outBuffer;
  NxEncryptionBufferInterface* out = &outBuffer;
  ASSERT_EQ(bf->Encrypt(&in, out, 0), 0);
  EXPECT_EQ(Hex(outBuffer.Bytes()), "4ef997456198dd78");

  // One module object, loaded once per use.
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable("KV120Fen44x64");
  ASSERT_NE(module, nullptr);
  EXPECT_NE(dynamic_cast<NxEncryptionFactoryModule*>(module), nullptr);
  EXPECT_EQ(module->GetLoadCount(), 2u);
  int managerRc = 1;
  NxEncryptionDescManager* manager = NxEncryptionFactory::CreateEncryptionDescManager(
      NxString(""), NxString(""), NxString("LOCAL"), NxString("db"), nullptr, managerRc);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(managerRc, 0);
  EXPECT_EQ(pNIXO->dllManager->GetLoadable("KV120Fen44x64"), module);

  manager->CallDestructor(nullptr);
  bf->CallDestructor(nullptr);
  x->CallDestructor(nullptr);
}

// First uses from several threads at once find, register and load the
// module in one step: one module object carries every load.
TEST_F(EncryptionModuleTest, RacingFirstUsesRegisterOneModule) {
  constexpr int kThreads = 8;
  std::vector<NxEncryption*> made(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      int rc = 0;
      made[t] = NxEncryptionFactory::CreateEncryption(NxString(""), NxString("XOR"), nullptr, rc);
    });
  }
  for (auto& t : threads) t.join();
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable("KV120Fen44x64");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetLoadCount(), static_cast<u32>(kThreads));
  for (NxEncryption* e : made) {
    ASSERT_NE(e, nullptr);
    e->CallDestructor(nullptr);
  }
}

TEST_F(EncryptionModuleTest, OtherModulesAndNamesThatAreNoModuleNames) {
  int rc = 0;
  // The storage library is a module, but has no encryption factory.
  EXPECT_EQ(NxEncryptionFactory::CreateEncryption(NxString("KV120Fsc44x64"), NxString("BF"),
                                                  nullptr, rc),
            nullptr);
  EXPECT_EQ(rc, ERR_NX_COULD_NOT_GET_ENTRY);
  EXPECT_NE(pNIXO->dllManager->GetLoadable("KV120Fsc44x64"), nullptr);

  for (const char* name : {"../x", "a/b", "lib.so"}) {
    rc = 0;
    EXPECT_EQ(NxEncryptionFactory::CreateEncryption(NxString(name), NxString("BF"), nullptr, rc),
              nullptr);
    EXPECT_EQ(rc, ERR_NX_COULD_NOT_LOAD_MODULE) << name;
    EXPECT_EQ(pNIXO->dllManager->GetLoadable(name), nullptr) << "nothing registered for " << name;
  }
  rc = 0;
  EXPECT_EQ(NxEncryptionFactory::CreateServerSecurity(NxString(""), NxString("COMM-XOR"), nullptr,
                                                      rc),
            nullptr);
  EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
}

}  // namespace
