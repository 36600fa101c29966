// COMM-XOR channel securities: the handshake text, the channel key from
// each end's own description, and what never reaches a log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encryption/factories.h"
#include "encryption/test/cipher_test_util.h"
#include "encryption/test/security_test_util.h"
#include "encryption/xor_security.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/nxstring.h"

using enctest::VecBuffer;

namespace {

// Runs the client and server ends of the XOR channel against each other in one process, both made
// through the factories. Each test gets a fresh fixture with its own kernel, writes the security
// descriptions with Describe, and only then makes securities. Where both ends take part,
// GetSessionInfo must run first: it fills the info object that SetSessionInfo checks, and each
// call also keys its own end. ChannelKey supplies valid keys by stepping seven letters at a time,
// so 'q' gives q, x, e, l and so on, and another first letter gives a different key.
std::string ChannelKey(char first = 'q') {
  std::string key;
  for (u32 i = 0; i < NxXOR_CHANNEL_KEY_LENGTH; ++i)
    key += static_cast<char>('a' + (first - 'a' + i * 7) % 26);
  return key;
}

class XorSecurityTest : public ::testing::Test {
 protected:
  // Both ends' descriptions; an empty key leaves that end without one.
  void Describe(const std::string& serverKey, const std::string& clientKey) {
    kernel.Set({"servers", "nxserver"}, "useSecurity", "xor");
    kernel.Set({"servers", "db1"}, "useSecurity", "xor");
    // An empty key writes nothing, so it does not remove a key that an earlier Describe call set
    // in the same test.
    if (!serverKey.empty()) {
      kernel.Set({"servers", "nxserver", "securities", "xor"}, "channelKey", serverKey);
    }
    if (!clientKey.empty()) {
      kernel.Set({"servers", "db1", "securities", "xor"}, "channelKey", clientKey);
    }
  }
  NxServerSecurity* Server() {
    // Starting at 1 makes the check fail if the factory never writes rc. EXPECT is used because
    // ASSERT cannot return from a function with a result, so a null pointer can still reach the
    // caller.
    int rc = 1;
    NxServerSecurity* s = NxMakeServerSecurity(NxString("COMM-XOR"), nullptr, rc);
    EXPECT_EQ(rc, 0);
    return s;
  }
  NxClientSecurity* Client() {
    int rc = 1;
    NxClientSecurity* c = NxMakeClientSecurity(NxString(""), nullptr, rc);
    EXPECT_EQ(rc, 0) << "the channel cipher comes from the loaded module";
    return c;
  }
  sectest::KernelFixture kernel{"[debug]\nconfig=1\n"};
};

TEST_F(XorSecurityTest, OnlyTheExactHandshakeIsAccepted) {
  ASSERT_TRUE(kernel.started);
  Describe(ChannelKey(), ChannelKey());
  const std::string text(g_pKey, NxXOR_HANDSHAKE_LENGTH);
  // Flipping the lowest bit keeps the length at 63, so only the byte comparison can reject the
  // result.
  auto changed = [&](size_t at) {
    std::string t = text;
    t[at] = static_cast<char>(t[at] ^ 0x01);
    return t;
  };
  // The 62-byte and 64-byte texts agree with the handshake as far as they go, so the length check
  // alone must refuse them. The changed bytes sit at indexes 0, 31 and 62, which covers both ends
  // of the comparison.
  struct Case {
    const char* what;
    std::string info;
    int rc;
  } cases[] = {
      {"the handshake", text, 0},
      {"62 bytes", text.substr(0, 62), ERR_NX_SECURE_KEY},
      {"64 bytes", text + "x", ERR_NX_SECURE_KEY},
      {"first byte changed", changed(0), ERR_NX_SECURE_KEY},
      {"middle byte changed", changed(31), ERR_NX_SECURE_KEY},
      {"last byte changed", changed(62), ERR_NX_SECURE_KEY},
      {"empty", std::string(), ERR_NX_SECURE_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxServerSecurity* server = Server();
    ASSERT_NE(server, nullptr);
    EXPECT_NE(server->flags & NxSECURITY_SERVER, 0u);
    NxEncryptionKey info(c.info.data(), static_cast<u32>(c.info.size()));
    // A result of 0 needs more than matching text: SetSessionInfo then reads the server's channel
    // key, so the first case also depends on the Describe call above.
    EXPECT_EQ(server->SetSessionInfo(&info), c.rc);
    server->CallDestructor(nullptr);
  }
  NxServerSecurity* server = Server();
  EXPECT_EQ(server->SetSessionInfo(nullptr), ERR_NX_SECURE_KEY);
  server->CallDestructor(nullptr);
}

TEST_F(XorSecurityTest, BothEndsKeyEqualCiphersFromTheirOwnDescriptions) {
  ASSERT_TRUE(kernel.started);
  Describe(ChannelKey(), ChannelKey());
  NxClientSecurity* client = Client();
  NxServerSecurity* server = Server();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  NxEncryptionKey info;
  ASSERT_EQ(client->GetSessionInfo(NxString("db1"), &info), 0);
  ASSERT_EQ(server->SetSessionInfo(&info), 0);

  // 300 bytes outrun the 127-letter key: it is applied twice in full (254 bytes) and then for 46
  // more, so the repeat is tested too.
  const std::vector<u8> plain = enctest::Seq(300, 5);
  const std::vector<u8> fromClient = sectest::EncryptedBy(*client, plain);
  EXPECT_EQ(fromClient, sectest::EncryptedBy(*server, plain));
  // Two unkeyed ciphers would also agree with each other; this rules that out.
  EXPECT_NE(fromClient, plain);
  VecBuffer in(fromClient);
  VecBuffer outBuffer;
  // Decrypt takes this pointer by reference and the cipher may point it at the input, as it does
  // for empty data or in-place work. With properties 0 and 300 bytes the result is copied into
  // outBuffer, which is why that is read below.
  NxEncryptionBufferInterface* out = &outBuffer;
  ASSERT_EQ(server->Decrypt(&in, out, 0), 0);
  EXPECT_EQ(outBuffer.Bytes(), plain);
  client->CallDestructor(nullptr);
  server->CallDestructor(nullptr);
}

// The session information is the handshake whatever the server's name;
// only the channel key depends on the description of that server.
TEST_F(XorSecurityTest, AnyServerNameGivesTheSameSessionInformation) {
  ASSERT_TRUE(kernel.started);
  Describe(ChannelKey(), ChannelKey());
  for (const char* name : {"db1", "elsewhere", ""}) {
    SCOPED_TRACE(name);
    NxClientSecurity* client = Client();
    NxEncryptionKey info;
    (void)client->GetSessionInfo(NxString(name), &info);  // keyed only for db1
    // The handshake is stored before the channel key is looked up, so it is present even when the
    // call returns an error for an undescribed server.
    ASSERT_EQ(info.GetLen(), NxXOR_HANDSHAKE_LENGTH);
    EXPECT_EQ(std::string(static_cast<const char*>(info.Get()), info.GetLen()),
              std::string(g_pKey, NxXOR_HANDSHAKE_LENGTH));
    client->CallDestructor(nullptr);
  }
}

TEST_F(XorSecurityTest, AMissingOrMalformedChannelKeyKeysNoCipher) {
  ASSERT_TRUE(kernel.started);
  const std::string good = ChannelKey();
  std::string upper = good;
  // The three altered keys keep the length of 127 and have their bad character at index 10, 126 or
  // 0, so the letter check must cover the first and last positions as well.
  upper[10] = 'Q';
  std::string digit = good;
  digit[126] = '7';
  std::string blank = good;
  blank[0] = ' ';
  struct Case {
    const char* what;
    std::string key;
  } cases[] = {
      {"absent", ""},
      {"126 letters", good.substr(0, 126)},
      {"128 letters", good + "a"},
      {"an upper-case letter", upper},
      {"a digit", digit},
      {"a blank", blank},
  };
  const std::vector<u8> plain = enctest::Seq(64, 1);
  Describe("", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "absent" comes first; every later case replaces the key of both ends.
    if (!c.key.empty()) Describe(c.key, c.key);
    // New securities for each case matter because a cipher keeps its old key when no new one is
    // set.
    NxClientSecurity* client = Client();
    NxServerSecurity* server = Server();
    NxEncryptionKey info;
    EXPECT_EQ(client->GetSessionInfo(NxString("db1"), &info), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
    // This code, rather than ERR_NX_SECURE_KEY, shows that the server accepted the handshake,
    // which the client had filled in although its own call failed.
    EXPECT_EQ(server->SetSessionInfo(&info), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
    // An unkeyed XOR cipher leaves the data as they are: nothing keyed it.
    EXPECT_EQ(sectest::EncryptedBy(*client, plain), plain);
    EXPECT_EQ(sectest::EncryptedBy(*server, plain), plain);
    client->CallDestructor(nullptr);
    server->CallDestructor(nullptr);
  }
}

// The configuration trace is on: it shows that the channel key was read,
// never its value; the system log says once that COMM-XOR only obscures.
TEST_F(XorSecurityTest, TheChannelKeyNeverReachesTheLogOrTheTrace) {
  ASSERT_TRUE(kernel.started);
  const std::string key = ChannelKey('k');
  Describe(key, key);
  // Both captures must begin before the securities are made, since the constructors issue the
  // warning and the session calls read the key.
  sectest::ConsoleCapture console;
  sectest::SysLogCapture log;
  // The second round would expose a warning that is logged per security instead of per process.
  for (int i = 0; i < 2; ++i) {
    NxClientSecurity* client = Client();
    NxServerSecurity* server = Server();
    NxEncryptionKey info;
    ASSERT_EQ(client->GetSessionInfo(NxString("db1"), &info), 0);
    ASSERT_EQ(server->SetSessionInfo(&info), 0);
    client->CallDestructor(nullptr);
    server->CallDestructor(nullptr);
  }
  const std::string trace = console.Text();
  EXPECT_NE(trace.find("channelKey"), std::string::npos) << "the trace is on";
  EXPECT_NE(trace.find("(not shown)"), std::string::npos);
  // Searching for the first 20 letters also catches a key that was cut short in the output.
  EXPECT_EQ(trace.find(key.substr(0, 20)), std::string::npos);
  const std::string entries = log.Text();
  EXPECT_EQ(entries.find(key.substr(0, 20)), std::string::npos);
  const size_t first = entries.find("no confidentiality");
  // Finding no warning is accepted, because an earlier test in the same process may already have
  // used up the single one.
  if (first != std::string::npos) {
    EXPECT_EQ(entries.find("no confidentiality", first + 1), std::string::npos) << "once";
  }
  // Only non-null is checked: the pointer stays on the first valid key read in the process, which
  // may be another test's.
  ASSERT_NE(g_pEncrKey, nullptr);
}

}  // namespace
