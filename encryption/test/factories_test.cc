// The plug-in's factories: which type makes which object, and the release
// of what they hand out.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <typeinfo>

#include "encryption/bf_encryption.h"
#include "encryption/desc_file.h"
#include "encryption/factories.h"
#include "encryption/ssl_security.h"
#include "encryption/xor_encryption.h"
#include "encryption/xor_security.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxsecurity.h"

namespace {

TEST(EncryptionFactories, TypeNamesSelectTheObjects) {
  // Type names are matched exactly, with case: "XOR" is accepted and "xor" is not. Names that
  // belong to the other factories, for securities and description managers, are refused here as
  // well.
  struct Case {
    const char* type;
    const char* made;  // null: refused
  } cases[] = {
      {"", typeid(NxXOREncryption).name()},
      {"XOR", typeid(NxXOREncryption).name()},
      {"BF", typeid(BFEncryption).name()},
      {"xor", nullptr},
      {"COMM-XOR", nullptr},
      {"FILE-ENCRYPTION-DESC-MANAGER", nullptr},
      {"unknown", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Starts at a value that neither outcome expects, so the checks on rc prove that the factory
    // wrote it.
    int rc = 1;
    NxEncryption* e = NxMakeEncryption(NxString(c.type), nullptr, rc);
    if (c.made == nullptr) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(rc, 0);
      // typeid of the dereferenced pointer gives the class of the object itself, not of the
      // interface. The names are compared as text, because equal types need not share one name
      // pointer.
      EXPECT_STREQ(typeid(*e).name(), c.made);
      e->CallDestructor(nullptr);
    }
  }
}

TEST(EncryptionFactories, DescriptionManagersIgnoreServerAndDatabase) {
  NxParameterSet params;
  ASSERT_EQ(params.Append("encryptionDescFile", "/keys/db.desc", 1), 0);
  int rc = 1;
  // The two managers get different server and database names but the same parameters. Equal paths
  // then show that the path comes from the parameters alone.
  NxEncryptionDescManager* a = NxMakeEncryptionDescManager(
      NxString(""), NxString("srv1"), NxString("db1"), &params, rc);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rc, 0);
  NxEncryptionDescManager* b = NxMakeEncryptionDescManager(
      NxString("FILE-ENCRYPTION-DESC-MANAGER"), NxString("srv2"), NxString("db2"), &params, rc);
  ASSERT_NE(b, nullptr);
  // The cast is unchecked: it relies on both accepted type names making the file manager. A new
  // manager type needs its own check before such a cast.
  EXPECT_TRUE(static_cast<NxFileEncryptionDescManager*>(a)->GetPath() ==
              static_cast<NxFileEncryptionDescManager*>(b)->GetPath());
  EXPECT_STREQ(static_cast<NxFileEncryptionDescManager*>(a)->GetPath().StrGet(), "/keys/db.desc");
  a->CallDestructor(nullptr);
  b->CallDestructor(nullptr);
  EXPECT_EQ(NxMakeEncryptionDescManager(NxString("XOR"), NxString(), NxString(), &params, rc),
            nullptr);
  EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
}

// Without a running kernel no channel cipher can be made: a server
// security is handed out with error 0 all the same, a client security
// with the cipher's error.
TEST(EncryptionFactories, TypeNamesSelectTheSecurities) {
  // One table drives both factories, since a type name stands for a pair: the same name must give
  // the matching server and client class, or be refused by both.
  struct Case {
    const char* type;
    const char* server;  // null: refused
    const char* client;
  } cases[] = {
      {"", typeid(NxXORServerSecurity).name(), typeid(NxXORClientSecurity).name()},
      {"COMM-XOR", typeid(NxXORServerSecurity).name(), typeid(NxXORClientSecurity).name()},
      {"COMM-SSL-BF", typeid(NxSSLServerSecurity).name(), typeid(NxSSLClientSecurity).name()},
      {"comm-xor", nullptr, nullptr},
      {"XOR", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int rc = 1;
    NxServerSecurity* server = NxMakeServerSecurity(NxString(c.type), nullptr, rc);
    if (c.server == nullptr) {
      EXPECT_EQ(server, nullptr);
      EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
    } else {
      ASSERT_NE(server, nullptr);
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(typeid(*server).name(), c.server);
      // This flag tells the two sides apart at run time: it is set on a server security and clear
      // on a client one.
      EXPECT_NE(server->flags & NxSECURITY_SERVER, 0u);
      EXPECT_EQ(server->encryption, nullptr);
      server->CallDestructor(nullptr);
    }
    // Set back to 1, because the server call has just written its own result and a stale value
    // could pass for the client's.
    rc = 1;
    NxClientSecurity* client = NxMakeClientSecurity(NxString(c.type), nullptr, rc);
    if (c.client == nullptr) {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
    } else {
      ASSERT_NE(client, nullptr);
      // An error code and a usable pointer come back together. Callers must therefore test the
      // pointer as well as rc, and release the object even when rc is negative.
      EXPECT_LT(rc, 0) << "the cipher's error";
      EXPECT_STREQ(typeid(*client).name(), c.client);
      EXPECT_EQ(client->flags & NxSECURITY_SERVER, 0u);
      client->CallDestructor(nullptr);
    }
  }
}

TEST(EncryptionFactories, TheSSLClientReadsItsPortAndCertificateSwitch) {
  // A null field means that the parameter isn't given at all. Ports that aren't numbers or don't
  // fit 16 bits fall back to 6061: 70000 is above 65535, and cutting it to 16 bits would have
  // given 4464. The certificate switch is on for the exact text "true" and off for "TRUE" and
  // "True".
  struct Case {
    const char* port;
    const char* certificate;
    u16 expectedPort;
    u16 useCertificate;
  } cases[] = {
      {nullptr, nullptr, 6061, 0}, {"7000", "true", 7000, 1}, {"7000", "TRUE", 7000, 0},
      {"70000", "True", 6061, 0},  {"x", "", 6061, 0},
  };
  for (const Case& c : cases) {
    // A new set for each case, so that no port or switch carries over from the one before.
    NxParameterSet params;
    if (c.port != nullptr) {
      ASSERT_EQ(params.Append("port", c.port, 0), 0);
    }
    if (c.certificate != nullptr) {
      ASSERT_EQ(params.Append("certificate", c.certificate, 0), 0);
    }
    int rc = 0;
    // rc isn't checked, since without a kernel the cipher's error is expected here. The port and
    // the switch are set in spite of it.
    auto* client = static_cast<NxSSLClientSecurity*>(
        NxMakeClientSecurity(NxString("COMM-SSL-BF"), &params, rc));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->port, c.expectedPort);
    EXPECT_EQ(client->useCertificate, c.useCertificate);
    client->CallDestructor(nullptr);
  }
}

// With a null place the object frees itself; with an address it is only
// destroyed, so that memory the caller owns is never freed.
TEST(EncryptionFactories, CallDestructorFreesOrOnlyDestroys) {
  // A plain char array promises no alignment beyond one byte, so alignas is needed before an
  // object may be built in it.
  alignas(BFEncryption) unsigned char place[sizeof(BFEncryption)];
  auto* bf = new (place) BFEncryption(nullptr);
  // The address given is the object's own, on the stack. Freeing it would corrupt the heap, so
  // this call may run the destructor and no more.
  bf->CallDestructor(place);
  alignas(NxXOREncryption) unsigned char xorPlace[sizeof(NxXOREncryption)];
  auto* x = new (xorPlace) NxXOREncryption(nullptr);
  // Gives the cipher something of its own to release, so that the destructor has real work to do
  // in the borrowed place.
  NxEncryptionKey key("k", 1);
  ASSERT_EQ(x->SetKey(&key), 0);
  x->CallDestructor(xorPlace);  // the key copy goes, the place stays
  alignas(NxFileEncryptionDescManager) unsigned char mPlace[sizeof(NxFileEncryptionDescManager)];
  auto* m = new (mPlace) NxFileEncryptionDescManager(nullptr);
  m->CallDestructor(mPlace);

  int rc = 0;
  NxEncryption* made = NxMakeEncryption(NxString("BF"), nullptr, rc);
  ASSERT_NE(made, nullptr);
  made->CallDestructor(nullptr);  // freed inside; a leak or double free fails under ASan
}

}  // namespace
