// Re-encryption through the database handle: a local database on real
// files encrypted, re-keyed and decrypted by the handle's call, which
// opens the database for the run and then takes the new description as
// current; its refusals, and a failed run that keeps both descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"

namespace {

namespace fs = std::filesystem;

// The internal record the tests keep their text in.
constexpr u16 kSlot = static_cast<u16>(NxIR_SCHEDULER_DESC);
constexpr const char* kText = "a text that must not be readable on disk once encrypted";
// The keyed test cipher's module (the system's own cipher module links
// the kernel library a second time into this program).
constexpr const char* kModule = "KV120Ftk44x64";
constexpr const char* kCipher = "keyed";

// A handle that opens its databases with the test dictionary, which the
// root cannot find by name.
class Handle : public NxBase {
 public:
  explicit Handle(NxClassDict& dict) : dict_(dict) {}
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict,
           unsigned short useFactory) override {
    return NxBase::Open(name, mode, dict != nullptr ? dict : &dict_, useFactory);
  }

 private:
  NxClassDict& dict_;
};

class BaseRecodingTest : public nxtest::LocalDbTest {
 protected:
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
    NxBase base;
    ASSERT_EQ(base.Connect("LOCAL"), 0);
    ASSERT_EQ(base.Open(NxString("db"), NxOPEN_RW, &dict_, 0), 0);
    ASSERT_EQ(nxtest::StoreInternalBytes(base, kSlot, kText), 0);
    ASSERT_EQ(base.Close(), 0);
  }

  static void Current(NxBase& base, const char* key) {
    ASSERT_EQ(base.AddEncryptionDesc(kModule, kCipher, key, static_cast<u32>(std::strlen(key)),
                                     nullptr),
              0);
  }
  static void Target(NxBase& base, const char* key) {
    ASSERT_EQ(base.AddRecodingDesc(kModule, kCipher, key, static_cast<u32>(std::strlen(key)),
                                   nullptr),
              0);
  }
  // The text read back through a handle with this key (none: plain), or
  // the open's error.
  std::string ReadWith(const char* key) {
    NxBase base;
    if (base.Connect("LOCAL") < 0) return "<connect>";
    if (key != nullptr) Current(base, key);
    const int rc = base.Open(NxString("db"), NxOPEN_RW, &dict_, 0);
    if (rc < 0) return "<open " + std::to_string(rc) + ">";
    std::string text = nxtest::InternalBytes(base, kSlot);
    (void)base.Close();
    return text;
  }
  bool TextOnDisk() {
    for (const auto& entry : fs::recursive_directory_iterator(Path("db"))) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().find(kText) != std::string::npos) return true;
    }
    return false;
  }
  static bool KeyIs(const NxEncryptionDesc* desc, const char* key) {
    const NxEncryptionDesc expected(kModule, kCipher, key, static_cast<u32>(std::strlen(key)),
                                    nullptr);
    return desc != nullptr && *desc == expected;
  }
};

TEST_F(BaseRecodingTest, TheHandleEncryptsReKeysAndDecryptsAndKeepsTheNewDescription) {
  ASSERT_TRUE(TextOnDisk());
  Handle base(dict_);
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  NxBaseImpl* impl = base.GetBaseImpl();

  // A plain database encrypted.
  Target(base, "first key");
  ASSERT_EQ(base.DatabaseRecoding(NxString("db"), 0, nullptr), 0);
  EXPECT_EQ(base.GetState(), NxCONNECTED) << "opened for the run only";
  EXPECT_TRUE(KeyIs(impl->encryptionDesc, "first key")) << "the new description is current";
  EXPECT_EQ(impl->recodingDesc, nullptr);
  EXPECT_EQ(impl->IsRecoding(), 0);
  EXPECT_FALSE(TextOnDisk());
  EXPECT_EQ(ReadWith("first key"), kText);
  EXPECT_EQ(ReadWith(nullptr).rfind("<open", 0), 0u) << "an encrypted database needs its key";

  // Re-keyed: the current description is the one the last run left.
  Target(base, "second key");
  ASSERT_EQ(base.DatabaseRecoding(NxString("db"), 0, nullptr), 0);
  EXPECT_TRUE(KeyIs(impl->encryptionDesc, "second key"));
  EXPECT_EQ(ReadWith("second key"), kText);
  EXPECT_NE(ReadWith("first key"), kText);
  EXPECT_FALSE(TextOnDisk());

  // Decrypted: no target and none configured.
  ASSERT_EQ(base.DatabaseRecoding(NxString("db"), 0, nullptr), 0);
  EXPECT_EQ(impl->encryptionDesc, nullptr);
  EXPECT_EQ(impl->recodingDesc, nullptr);
  EXPECT_TRUE(TextOnDisk());
  EXPECT_EQ(ReadWith(nullptr), kText);
}

TEST_F(BaseRecodingTest, OnlyAConnectedHandleOfADatabaseStartsARun) {
  Handle unconnected(dict_);
  Target(unconnected, "key");
  EXPECT_EQ(unconnected.DatabaseRecoding(NxString("db"), 0, nullptr), ERR_NX_NOT_CONNECTED);

  Handle open(dict_);
  ASSERT_EQ(open.Connect("LOCAL"), 0);
  ASSERT_EQ(open.Open(NxString("db"), NxOPEN_RW, &dict_, 0), 0);
  Target(open, "key");
  EXPECT_EQ(open.DatabaseRecoding(NxString("db"), 0, nullptr), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(open.GetState(), NxOPENED);
  ASSERT_EQ(open.Close(), 0);

  NxClassDict dictionary;
  ASSERT_EQ(dictionary.Connect("LOCAL"), 0);
  EXPECT_EQ(dictionary.DatabaseRecoding(NxString("dict"), 0, nullptr),
            ERR_NX_ENCRYPTION_IS_DICTIONARY);
  EXPECT_TRUE(TextOnDisk()) << "nothing was touched";
  EXPECT_EQ(ReadWith(nullptr), kText);
}

TEST_F(BaseRecodingTest, AFailedRunClearsTheMarkAndKeepsBothDescriptions) {
  Handle base(dict_);
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  NxBaseImpl* impl = base.GetBaseImpl();
  // Without any description there is nothing to re-encrypt to.
  EXPECT_EQ(base.DatabaseRecoding(NxString("db"), 0, nullptr), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
  EXPECT_EQ(impl->encryptionDesc, nullptr);

  Target(base, "first key");
  ASSERT_EQ(base.DatabaseRecoding(NxString("db"), 0, nullptr), 0);
  // The wrong current key: the open for the run fails.
  Handle wrong(dict_);
  ASSERT_EQ(wrong.Connect("LOCAL"), 0);
  Current(wrong, "not the key");
  Target(wrong, "second key");
  NxEncryptionDesc* current = wrong.GetBaseImpl()->encryptionDesc;
  NxEncryptionDesc* target = wrong.GetBaseImpl()->recodingDesc;
  EXPECT_LT(wrong.DatabaseRecoding(NxString("db"), 0, nullptr), 0);
  EXPECT_EQ(wrong.GetBaseImpl()->encryptionDesc, current);
  EXPECT_EQ(wrong.GetBaseImpl()->recodingDesc, target);
  EXPECT_EQ(wrong.GetBaseImpl()->IsRecoding(), 0) << "the mark does not outlive the call";
  EXPECT_EQ(wrong.GetState(), NxCONNECTED);
  EXPECT_EQ(ReadWith("first key"), kText) << "the database is as the last run left it";
}

TEST_F(BaseRecodingTest, TheMaintenanceCallsRunTheirOperationsOnTheOpenDatabasesShell) {
  Handle base(dict_);
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  EXPECT_EQ(base.DatabaseCheck(nullptr), ERR_NX_NOT_OPENED);
  EXPECT_EQ(base.Truncate(nullptr), ERR_NX_NOT_OPENED);
  ASSERT_EQ(base.Open(NxString("db"), NxOPEN_RW, &dict_, 0), 0);
  ASSERT_NE(base.GetAdmin()->GetDatabaseShell(), nullptr);
  EXPECT_EQ(base.GetAdmin()->GetDatabaseShell(), base.GetAdmin()->GetDatabaseShell())
      << "one shell per administration";
  // Recovery through the shell's operations (the database's creation
  // enabled it), the answers the administration's own.
  NxParameterSet enabled;
  ASSERT_EQ(base.RecoveryState(enabled), 0);
  const std::string* size = nullptr;
  unsigned int at = 0;
  EXPECT_EQ(enabled.Find("initSize", size, &at), 0) << "the settings come back in the set";
  EXPECT_EQ(base.EnableRecovery(), ERR_NX_RECOVERY_ALREADY_ENABLED);
  ASSERT_EQ(base.DisableRecovery(), 0);
  NxParameterSet disabled;
  EXPECT_EQ(base.RecoveryState(disabled), ERR_NX_RECOVERY_NOT_ENABLED);
  ASSERT_EQ(base.EnableRecovery(), 0);
  // The check and truncation run on the open database, which is sound.
  EXPECT_EQ(base.DatabaseCheck(nullptr), 0);
  EXPECT_EQ(base.Truncate(nullptr), 0);
  ASSERT_EQ(base.Close(), 0);
  EXPECT_EQ(base.DatabaseCheck(NxString("db"), 0, nullptr), 0);
  EXPECT_EQ(base.GetState(), NxCONNECTED);
  EXPECT_EQ(base.GetRunningMode(), 0) << "the check's running mode is the call's only";
}

}  // namespace
