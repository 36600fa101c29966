// The kernel's side of encryption: channel securities without a cipher,
// the session-key table, descriptions read from the configuration, and
// the module names the encryption factory accepts.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxconfig.h"
#include "inc/nxencfactory.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxsecurity.h"
#include "inc/nxsessioninfo.h"

namespace {

// Adds no cipher of its own, so the Encrypt, Decrypt and SetKey called below are the ones it
// inherits.
class BareSecurity : public NxServerSecurity {
 public:
  // Only a null place frees the object, and then with delete, so that form is for heap instances.
  void CallDestructor(void* place) override {
    if (place == nullptr) delete this;
  }
  int SetSessionInfo(const NxEncryptionKeyInterface*) override { return 0; }
};

TEST(Security, WithoutAnEncryptionNothingIsEncrypted) {
  BareSecurity security;
  EXPECT_EQ(security.flags, 0u);
  NxEncryptionBuffer buffer(nullptr, 0, 0, NxRAW_COPY);
  NxEncryptionBufferInterface* out = &buffer;
  EXPECT_EQ(security.Encrypt(&buffer, out, 0), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
  EXPECT_EQ(security.Decrypt(&buffer, out, 0), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
  EXPECT_EQ(security.SetKey(const_cast<char*>("k"), 1), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
}

// A length of 3 takes just the first three bytes of value in memory, which gives an id of the
// wrong size for the table.
NxEncryptionKey Id(u32 value, u32 length = 4) { return NxEncryptionKey(&value, length); }

TEST(SessionInfoTable, KeysByFourByteIds) {
  NxSessionInfoHashTable table;
  NxEncryptionKey first("first", 5), second("second", 6);
  EXPECT_EQ(table.Insert(&first, &second), ERR_NX_BUFFER_CORRUPTED) << "a 5-byte id";
  const NxEncryptionKey three = Id(7, 3);
  EXPECT_EQ(table.Insert(&three, &first), ERR_NX_BUFFER_CORRUPTED);

  const NxEncryptionKey id = Id(0x01020304);
  ASSERT_EQ(table.Insert(&id, &first), 0);
  // A second insert under a stored id is refused instead of overwriting, so the lookup below must
  // still give first.
  EXPECT_EQ(table.Insert(&id, &second), ERR_NX_RANGE);
  NxEncryptionKey got;
  ASSERT_EQ(table.GetValue(&id, &got), 0);
  EXPECT_EQ(got.Compare(first), 0) << "the first key stays";

  // An absent id and an id of the wrong length get different codes. Absence is
  // ERR_NX_KEY_NOT_FOUND from GetValue but ERR_NX_RANGE from Delete, the code Insert gives for a
  // duplicate.
  const NxEncryptionKey unknown = Id(99);
  EXPECT_EQ(table.GetValue(&unknown, &got), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(table.GetValue(&three, &got), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(table.Delete(&unknown), ERR_NX_RANGE);
  EXPECT_EQ(table.Delete(&three), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(table.Delete(&id), 0);
  EXPECT_EQ(table.GetValue(&id, &got), ERR_NX_KEY_NOT_FOUND);
  // Keys still stored when the table goes are released with it.
  ASSERT_EQ(table.Insert(&unknown, &second), 0);
}

class EncryptionDescConfigTest : public ::testing::Test {
 protected:
  // The names fill p from the front; keep path to seven at most, so that a default-constructed
  // string still follows them. A failed ASSERT here leaves only this helper, and the calling test
  // goes on.
  void SetKey(std::initializer_list<const char*> path, const char* key, const char* value) {
    NxString p[8];
    int i = 0;
    for (const char* name : path) p[i++] = NxString(name);
    ASSERT_EQ(config.Set(NxString(key), NxString(value), p), 0);
  }
  u16 Read(const char* server, u16 what) {
    return GetEncryptionDesc(&config, NxString("servers"), NxString(server),
                             NxString("securities"), NxString("useSecurity"), what, module, type,
                             params, mandatory, endSecure);
  }
  // Releases what the last read left in params. A test that deletes params itself must also set it
  // to null, or this deletes it twice.
  void TearDown() override { delete params; }

  NxConfig config;
  NxString module, type;
  NxParameterSet* params = nullptr;
  // 7 is neither of the values the tests expect, 0 and 1, so a passing check shows that the call
  // wrote the output.
  u16 mandatory = 7, endSecure = 7;
};

// The value of useSecurity, here ssl, becomes the last name of the path servers, srv, securities,
// ssl, where the description is read.
TEST_F(EncryptionDescConfigTest, TheKeyNamesTheSectionOfTheDescription) {
  SetKey({"servers", "srv"}, "useSecurity", "ssl");
  const std::initializer_list<const char*> desc = {"servers", "srv", "securities", "ssl"};
  SetKey(desc, "module", "KarveloEncryption");
  SetKey(desc, "type", "COMM-SSL-BF");
  SetKey(desc, "mandatory", "1");
  SetKey(desc, "endSecureCommunicationAfterOpen", "1");
  // The value names a further key of the same section: parameters gives port, and port gives the
  // 6061 found in params.
  SetKey(desc, "parameters", "port");
  SetKey(desc, "port", "6061");

  ASSERT_EQ(Read("srv", NxENCDESC_READ_DESCRIPTION | NxENCDESC_READ_END_SECURE), 1);
  EXPECT_STREQ(module.StrGet(), "KarveloEncryption");
  EXPECT_STREQ(type.StrGet(), "COMM-SSL-BF");
  EXPECT_EQ(mandatory, 0) << "not asked for";
  EXPECT_EQ(endSecure, 1);
  ASSERT_NE(params, nullptr);
  const std::string* value = nullptr;
  ASSERT_EQ(params->Find("port", value, nullptr), 0);
  EXPECT_EQ(*value, "6061");
  delete params;
  params = nullptr;

  // module still holds the name from the first read, so this read has to clear it.
  ASSERT_EQ(Read("srv", NxENCDESC_READ_MANDATORY), 1);
  EXPECT_EQ(mandatory, 1);
  EXPECT_TRUE(module.IsEmpty()) << "the description was not asked for";
}

TEST_F(EncryptionDescConfigTest, AnAbsentOrEmptyKeyClearsEveryOutput) {
  module = NxString("stale");
  EXPECT_EQ(Read("nobody", 0x7), 0);
  EXPECT_TRUE(module.IsEmpty());
  EXPECT_EQ(mandatory, 0);
  EXPECT_EQ(endSecure, 0);
  // A key that is present but empty must give the same 0 as a missing one.
  SetKey({"servers", "empty"}, "useSecurity", "");
  EXPECT_EQ(Read("empty", 0x7), 0);
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(GetEncryptionDesc(nullptr, NxString("a"), NxString("b"), NxString("c"), NxString("d"),
                              0x7, module, type, params, mandatory, endSecure),
            0);
}

TEST(EncryptionFactory, ModuleNames) {
  EXPECT_EQ(NxEncryptionFactory::ModuleNameFor(NxString("")), "KV120Fen44x64");
  EXPECT_EQ(NxEncryptionFactory::ModuleNameFor(NxString("KarveloEncryption")), "KV120Fen44x64");
  EXPECT_EQ(NxEncryptionFactory::ModuleNameFor(NxString("OtherCiphers")), "OtherCiphers");
  // Names from data that are no plain identifiers are refused before
  // anything is looked up or loaded (no kernel is started here).
  for (const char* name : {"../x", "a/b", "lib.so", "with space"}) {
    int rc = 0;
    EXPECT_EQ(NxEncryptionFactory::CreateEncryption(NxString(name), NxString("BF"), nullptr, rc),
              nullptr);
    EXPECT_EQ(rc, ERR_NX_COULD_NOT_LOAD_MODULE) << name;
  }
  int rc = 0;
  // Plain passes the name check that refused the names above, so the different code shows that
  // this call got further before it failed.
  EXPECT_EQ(NxEncryptionFactory::CreateEncryption(NxString("Plain"), NxString("BF"), nullptr, rc),
            nullptr);
  EXPECT_EQ(rc, ERR_NX_NOT_INITIALIZED) << "a plain name goes to the module manager";
}

}  // namespace
