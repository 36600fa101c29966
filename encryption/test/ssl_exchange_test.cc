// COMM-SSL-BF: the client's key exchange with the process's key server
// over TLS on 127.0.0.1, the server side taking the key by its id, and
// the key server's limits. Key material is made by the tests; the key
// server listens on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encryption/factories.h"
#include "encryption/ssl_security.h"
#include "encryption/ssl_thread.h"
#include "encryption/test/cipher_test_util.h"
#include "encryption/test/security_test_util.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxsecurity.h"
#include "inc/nxservercontext.h"
#include "inc/nxstring.h"

using enctest::VecBuffer;
using sectest::PemPair;

namespace {

std::atomic<u64> g_fakeNow{1000};
u64 FakeNow() { return g_fakeNow.load(); }
int FailingRandom(unsigned char*, int) { return 0; }
int Verbose() { return 2; }

class SslExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel.started);
    (void)NxSetServerVerbosityHook(nullptr);
  }
  void TearDown() override {
    NxStopSSLKeyServer();
    (void)NxSetServerVerbosityHook(nullptr);
  }

  // Starts the key server through a server security; its port, or 0.
  u16 StartKeyServer(const PemPair& pem, int limitMs = 0) {
    kernel.DescribeKeyServer(0, pem, limitMs);
    NxServerSecurity* server = MakeServer();
    if (server != nullptr) server->CallDestructor(nullptr);
    return sectest::WaitForKeyServerPort();
  }
  NxServerSecurity* MakeServer() {
    int rc = 1;
    NxServerSecurity* s = NxMakeServerSecurity(NxString("COMM-SSL-BF"), nullptr, rc);
    EXPECT_EQ(rc, 0);
    return s;
  }
  NxClientSecurity* MakeClient(u16 port, const char* certificate = nullptr) {
    NxParameterSet params;
    (void)params.Append("port", std::to_string(port), 0);
    if (certificate != nullptr) (void)params.Append("certificate", certificate, 0);
    int rc = 1;
    NxClientSecurity* c = NxMakeClientSecurity(NxString("COMM-SSL-BF"), &params, rc);
    EXPECT_EQ(rc, 0);
    return c;
  }
  // One client exchange with `server`; its result, the id in `info`.
  int Exchange(u16 port, const std::string& server, NxEncryptionKey& info) {
    NxClientSecurity* client = MakeClient(port);
    const int rc = client->GetSessionInfo(NxString(server.c_str()), &info);
    client->CallDestructor(nullptr);
    return rc;
  }

  sectest::KernelFixture kernel;
  sectest::TableResolver resolver;
  sectest::TlsFiles tls{kernel.dir.path()};
};

TEST_F(SslExchange, BothEndsKeyTheSameSessionKeyOnce) {
  const u16 port = StartKeyServer(tls.server);
  ASSERT_NE(port, 0);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(name);
    kernel.DescribeClient(name, tls.caFile);
    NxClientSecurity* client = MakeClient(port);
    NxEncryptionKey info;
    ASSERT_EQ(client->GetSessionInfo(NxString(name), &info), 0);
    EXPECT_EQ(info.GetLen(), NxSSL_KEY_ID_LENGTH);
    NxEncryptionKey sessionKey;
    ASSERT_EQ(g_pSSLThread->GetKey(&info, &sessionKey), 0);
    EXPECT_EQ(sessionKey.GetLen(), NxSSL_SESSION_KEY_LENGTH);

    NxServerSecurity* server = MakeServer();
    ASSERT_EQ(server->SetSessionInfo(&info), 0);
    const std::vector<u8> plain = enctest::Seq(100, 3);
    const std::vector<u8> fromClient = sectest::EncryptedBy(*client, plain);
    EXPECT_NE(fromClient, plain);
    EXPECT_EQ(fromClient, sectest::EncryptedBy(*server, plain));
    EXPECT_EQ(g_pSSLThread->KeyCount(), 0u) << "the server took the key";

    NxServerSecurity* again = MakeServer();
    EXPECT_EQ(again->SetSessionInfo(&info), ERR_NX_KEY_NOT_FOUND);
    NxEncryptionKey shortId("abc", 3);
    EXPECT_EQ(again->SetSessionInfo(&shortId), ERR_NX_BUFFER_CORRUPTED);
    EXPECT_EQ(again->SetSessionInfo(nullptr), -1);
    again->CallDestructor(nullptr);
    server->CallDestructor(nullptr);
    client->CallDestructor(nullptr);
  }
}

TEST_F(SslExchange, WithoutAKeyServerTheServerSideAnswersMinusOne) {
  kernel.DescribeKeyServer(0, tls.server);
  kernel.Set({"servers", "nxserver", "securities", "ssl"}, "certificateFile",
             kernel.dir.File("missing.crt"));
  sectest::ConsoleCapture console;
  NxServerSecurity* server = MakeServer();  // error 0 even so
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(g_pSSLThread, nullptr);
  EXPECT_NE(console.Text().find("SSLERROR: Can not find certificate file!"), std::string::npos);
  NxEncryptionKey id("abcd", 4);
  EXPECT_EQ(server->SetSessionInfo(&id), -1);

  // A later server security that can start the key server does.
  kernel.Set({"servers", "nxserver", "securities", "ssl"}, "certificateFile",
             tls.server.certificate);
  NxServerSecurity* later = MakeServer();
  ASSERT_NE(g_pSSLThread, nullptr);
  ASSERT_NE(sectest::WaitForKeyServerPort(), 0);
  EXPECT_EQ(server->SetSessionInfo(&id), ERR_NX_KEY_NOT_FOUND);
  later->CallDestructor(nullptr);
  server->CallDestructor(nullptr);
}

TEST_F(SslExchange, AClientWithoutAListeningKeyServerGetsNoKey) {
  // A port that is bound but not listened on.
  u16 port = 0;
  const int holder = sectest::BoundLoopbackSocket(port);
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxClientSecurity* client = MakeClient(port);
  NxEncryptionKey info;
  EXPECT_EQ(client->GetSessionInfo(NxString("127.0.0.1"), &info), ERR_NX_SSL_CLIENT_CONNECTION);
  EXPECT_EQ(info.GetLen(), 0u);
  const std::vector<u8> plain = enctest::Seq(16);
  VecBuffer in(plain);
  VecBuffer outBuffer;
  NxEncryptionBufferInterface* out = &outBuffer;
  EXPECT_NE(client->Encrypt(&in, out, 0), 0) << "an unkeyed Blowfish cipher refuses";
  client->CallDestructor(nullptr);
  close(holder);
}

// The client verifies the key server's chain and the name or address it
// connected to.
TEST_F(SslExchange, TheClientRefusesKeyServersItCannotVerify) {
  struct Case {
    const char* what;
    const PemPair* pem;
    const char* server;
    bool trustsTestCa;
    int rc;
  } cases[] = {
      {"trusted", &tls.server, "127.0.0.1", true, 0},
      {"self-signed", &tls.untrusted, "127.0.0.1", true, ERR_NX_SSL_CLIENT_CONNECTION},
      {"expired", &tls.expired, "127.0.0.1", true, ERR_NX_SSL_CLIENT_CONNECTION},
      {"another address", &tls.wrongName, "127.0.0.1", true, ERR_NX_SSL_CLIENT_CONNECTION},
      {"another name", &tls.wrongName, "localhost", true, ERR_NX_SSL_CLIENT_CONNECTION},
      {"the system's trust only", &tls.server, "localhost", false, ERR_NX_SSL_CLIENT_CONNECTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u16 port = StartKeyServer(*c.pem);
    ASSERT_NE(port, 0);
    if (c.trustsTestCa) {
      kernel.DescribeClient(c.server, tls.caFile);
    } else {
      kernel.Set({"servers", c.server}, "useSecurity", "none");
    }
    NxEncryptionKey info;
    EXPECT_EQ(Exchange(port, c.server, info), c.rc);
    NxStopSSLKeyServer();
  }
}

// Old protocol versions and anonymous suites get no handshake; the server
// says why on its console when it is verbose.
TEST_F(SslExchange, TheKeyServerRefusesOldProtocolsAndAnonymousSuites) {
  const u16 port = StartKeyServer(tls.server);
  ASSERT_NE(port, 0);
  (void)NxSetServerVerbosityHook(Verbose);
  sectest::ConsoleCapture console;
  EXPECT_FALSE(sectest::RawTlsHandshake(port, [](SSL_CTX* ctx) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }));
  EXPECT_FALSE(sectest::RawTlsHandshake(port, [](SSL_CTX* ctx) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "aNULL");
  }));
  EXPECT_TRUE(sectest::RawTlsHandshake(port, [](SSL_CTX*) {}));

  // The key server goes on: an exchange after the refusals works.
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxEncryptionKey info;
  ASSERT_EQ(Exchange(port, "127.0.0.1", info), 0);
  const std::string text = console.Text();
  size_t refusals = 0;
  for (size_t at = text.find("SSLERROR: "); at != std::string::npos;
       at = text.find("SSLERROR: ", at + 1)) {
    ++refusals;
  }
  EXPECT_GE(refusals, 2u) << text;
  EXPECT_NE(text.find("SSLSECURITY CIPHER:"), std::string::npos);
  EXPECT_NE(text.find("TLSv1.3"), std::string::npos) << text;
}

// Clients that reset their connections in the middle of an exchange
// leave the key server serving (a write to such a connection must not
// end the process) and leave no key behind.
TEST_F(SslExchange, ClientsThatGoAwayMidwayLeaveTheKeyServerServing) {
  const u16 port = StartKeyServer(tls.server);
  ASSERT_NE(port, 0);
  for (int round = 0; round < 10; ++round) {
    for (int stage = 0; stage <= 2; ++stage) sectest::AbruptClient(port, stage);
  }
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxEncryptionKey info;
  ASSERT_EQ(Exchange(port, "127.0.0.1", info), 0);
  EXPECT_EQ(g_pSSLThread->KeyCount(), 1u) << "only the finished exchange keeps its key";
}

// Only the exact text "true" makes the client present its certificate.
TEST_F(SslExchange, OnlyTrueMakesTheClientPresentItsCertificate) {
  struct Case {
    const char* value;
    bool presented;
  } cases[] = {{"true", true}, {"TRUE", false}, {"yes", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sectest::TlsPeer peer(tls.server, tls.caFile, [](SSL* ssl) {
      char request[16];
      const u8 id[4] = {1, 2, 3, 4};
      u8 key[32];
      for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(i);
      (void)(sectest::ReadSome(ssl, request, sizeof request) > 0 && sectest::WriteAll(ssl, id, 4) &&
             sectest::ReadSome(ssl, request, sizeof request) > 0 &&
             sectest::WriteAll(ssl, key, 32));
    });
    kernel.DescribeClient("127.0.0.1", tls.caFile, &tls.client);
    NxClientSecurity* client = MakeClient(peer.Port(), c.value);
    NxEncryptionKey info;
    EXPECT_EQ(client->GetSessionInfo(NxString("127.0.0.1"), &info), 0);
    EXPECT_EQ(peer.ClientPresentedCertificate(), c.presented);
    client->CallDestructor(nullptr);
  }
  // A certificate file that cannot be read is refused before any connection.
  kernel.Set({"servers", "127.0.0.1", "securities", "ssl"}, "certificateFile",
             kernel.dir.File("missing.crt"));
  NxClientSecurity* client = MakeClient(1, "true");
  NxEncryptionKey info;
  EXPECT_EQ(client->GetSessionInfo(NxString("127.0.0.1"), &info), ERR_NX_SSL_CERTIFICATE);
  client->CallDestructor(nullptr);
}

// The client takes exactly 4 and 32 bytes however the records split them,
// and an answer that ends early is an error, not a short key.
TEST_F(SslExchange, TheClientReadsExactlyTheIdAndTheKey) {
  const std::vector<u8> id = {9, 8, 7, 6};
  const std::vector<u8> key = enctest::Seq(32, 100);
  struct Case {
    const char* what;
    std::vector<int> idPieces;   // record sizes of the id
    std::vector<int> keyPieces;  // record sizes of the key
    int rc;
  } cases[] = {
      {"whole", {4}, {32}, 0},
      {"byte by byte", {1, 1, 1, 1}, {1, 15, 16}, 0},
      {"id ends early", {2}, {}, ERR_NX_SSL_COMMUNICATION},
      {"key ends early", {4}, {31}, ERR_NX_SSL_COMMUNICATION},
  };
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sectest::TlsPeer peer(tls.server, tls.caFile, [&](SSL* ssl) {
      char request[16];
      auto send = [&](const std::vector<u8>& bytes, const std::vector<int>& pieces) {
        size_t at = 0;
        for (int n : pieces) {
          if (!sectest::WriteAll(ssl, bytes.data() + at, n)) return false;
          at += static_cast<size_t>(n);
        }
        return true;
      };
      if (sectest::ReadSome(ssl, request, sizeof request) != 3) return;
      if (!send(id, c.idPieces) || c.keyPieces.empty()) return;
      if (sectest::ReadSome(ssl, request, sizeof request) != 4) return;
      (void)send(key, c.keyPieces);
    });
    NxClientSecurity* client = MakeClient(peer.Port());
    NxEncryptionKey info;
    EXPECT_EQ(client->GetSessionInfo(NxString("127.0.0.1"), &info), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<u8>(static_cast<const u8*>(info.Get()),
                                static_cast<const u8*>(info.Get()) + info.GetLen()),
                id);
      // The channel is keyed with exactly these 32 bytes.
      int rc = 0;
      NxEncryption* bf = NxMakeEncryption(NxString("BF"), nullptr, rc);
      NxEncryptionKey expected(key.data(), 32);
      ASSERT_EQ(bf->SetKey(&expected), 0);
      const std::vector<u8> plain = enctest::Seq(24);
      VecBuffer in(plain);
      VecBuffer outBuffer;
      NxEncryptionBufferInterface* out = &outBuffer;
      ASSERT_EQ(bf->Encrypt(&in, out, 0), 0);
      EXPECT_EQ(sectest::EncryptedBy(*client, plain), outBuffer.Bytes());
      bf->CallDestructor(nullptr);
    }
    peer.Join();
    client->CallDestructor(nullptr);
  }
}

TEST_F(SslExchange, WhileThePortIsTakenTheKeyServerRetriesAtAPace) {
  // Another socket listens on the port first.
  int holder = -1;
  ASSERT_EQ(init_server(&holder, 0), 1);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const u16 port = ntohs(address.sin_port);
  kernel.DescribeKeyServer(port, tls.server);
  NxServerSecurity* server = MakeServer();
  ASSERT_NE(g_pSSLThread, nullptr);
  NxEncryptionKey id("abcd", 4);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server->SetSessionInfo(&id) != ERR_NX_SSL_PORT_PROBLEM &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server->SetSessionInfo(&id), ERR_NX_SSL_PORT_PROBLEM);
  // Count the attempts over one second: paced, not a busy loop.
  const u32 before = g_pSSLThread->GetListenAttempts();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const u32 attempts = g_pSSLThread->GetListenAttempts() - before;
  EXPECT_LE(attempts, 1000u / NxSSL_LISTEN_RETRY_PAUSE_MS + 2);
  EXPECT_GE(attempts, 1u);
  EXPECT_EQ(server->SetSessionInfo(&id), ERR_NX_SSL_PORT_PROBLEM);

  close(holder);
  ASSERT_EQ(sectest::WaitForKeyServerPort(), port);
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxEncryptionKey info;
  ASSERT_EQ(Exchange(port, "127.0.0.1", info), 0);
  EXPECT_EQ(server->SetSessionInfo(&info), 0);
  server->CallDestructor(nullptr);
}

// One client that connects and stays silent holds the others up for no
// longer than the connection's time limit: the next client's exchange goes
// through and the silent connection is closed by the server. The limit is
// generous, since it applies to every connection and a loaded machine may
// take long over a real handshake; a server that never cut the silent
// client off would hang here, for the test runner's timeout to catch.
TEST_F(SslExchange, ASilentClientDelaysOthersOnlyUpToTheTimeLimit) {
  constexpr int kLimitMs = 5000;
  const u16 port = StartKeyServer(tls.server, kLimitMs);
  ASSERT_NE(port, 0);
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxEncryptionKey info;
  EXPECT_EQ(Exchange(port, "127.0.0.1", info), 0);
  char byte;
  EXPECT_EQ(read(silent, &byte, 1), 0) << "the key server closed the silent connection";
  close(silent);
}

TEST_F(SslExchange, AbandonedKeysExpire) {
  const u16 port = StartKeyServer(tls.server);
  ASSERT_NE(port, 0);
  g_pSSLThread->SetClock(FakeNow);
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxEncryptionKey early;
  NxEncryptionKey late;
  ASSERT_EQ(Exchange(port, "127.0.0.1", early), 0);
  g_fakeNow += NxSSL_SESSION_KEY_LIFETIME_MS / 2;
  ASSERT_EQ(Exchange(port, "127.0.0.1", late), 0);
  EXPECT_EQ(g_pSSLThread->KeyCount(), 2u);
  g_fakeNow += NxSSL_SESSION_KEY_LIFETIME_MS / 2;  // the first one's time is up
  NxServerSecurity* server = MakeServer();
  EXPECT_EQ(server->SetSessionInfo(&early), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(g_pSSLThread->KeyCount(), 1u);
  EXPECT_EQ(server->SetSessionInfo(&late), 0);
  server->CallDestructor(nullptr);
}

TEST_F(SslExchange, AFailingRandomSourceSendsNoKey) {
  const u16 port = StartKeyServer(tls.server);
  ASSERT_NE(port, 0);
  g_pSSLThread->SetRandomSource(FailingRandom);
  sectest::SysLogCapture log;
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  NxEncryptionKey info;
  EXPECT_EQ(Exchange(port, "127.0.0.1", info), ERR_NX_SSL_COMMUNICATION);
  EXPECT_EQ(info.GetLen(), 0u);
  EXPECT_EQ(g_pSSLThread->KeyCount(), 0u);
  EXPECT_NE(log.Text().find("no random bytes"), std::string::npos);
  g_pSSLThread->SetRandomSource(nullptr);
  EXPECT_EQ(Exchange(port, "127.0.0.1", info), 0);
}

// 50 exchanges one after another and 8 at once against one key server:
// every id and every key is a new one.
TEST_F(SslExchange, ManyClientsGetDistinctIdsAndKeys) {
  const u16 port = StartKeyServer(tls.server);
  ASSERT_NE(port, 0);
  kernel.DescribeClient("127.0.0.1", tls.caFile);
  std::vector<NxEncryptionKey> ids(58);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Exchange(port, "127.0.0.1", ids[i]), 0) << i;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (Exchange(port, "127.0.0.1", ids[50 + t]) != 0) failures.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::set<std::string> seenIds;
  std::set<std::string> seenKeys;
  for (const NxEncryptionKey& id : ids) {
    NxEncryptionKey key;
    ASSERT_EQ(g_pSSLThread->GetKey(&id, &key), 0);
    seenIds.insert(std::string(static_cast<const char*>(id.Get()), id.GetLen()));
    seenKeys.insert(std::string(static_cast<const char*>(key.Get()), key.GetLen()));
  }
  EXPECT_EQ(seenIds.size(), ids.size());
  EXPECT_EQ(seenKeys.size(), ids.size());
}

}  // namespace
