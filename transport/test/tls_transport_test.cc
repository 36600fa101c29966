// Connections inside TLS: verification of the server (and of clients where
// certificates are required), refused versions, ends that do not speak the
// same, silent and vanishing peers, bytes that equal the plain bytes,
// pipes and servers over TLS, and the plain mode's loopback limits.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxtlsio.h"
#include "inc/internal/nxtlssocket.h"
#include "storage/test/log_capture.h"
#include "transport/test/failing_calls.h"
#include "transport/test/server_test_support.h"
#include "transport/test/tls_test_files.h"
#include "transport/test/transport_test_config.h"

namespace {

using nxtest::Echo;
using nxtest::EchoServer;
using nxtest::kClientKeys;
using nxtest::kServerKeys;
using nxtest::ScopedKeys;
using nxtest::TestConsole;
using nxtest::TestJob;
using nxtest::WaitUntil;

// A directory for the key material, removed with its files.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/nxtlsXXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((path + "/" + name).c_str());
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  }
  std::string path;
};

std::string FileText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bounds a blocking descriptor's reads and writes.
void LimitWaits(int fd, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int ConnectRaw(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u16>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  LimitWaits(fd, 10);
  return fd;
}

// Whether the peer closes `fd` within the time (bytes before the end are
// read and dropped).
bool SeesEnd(int fd, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

// The bound address of a listening connection, dotted.
std::string BoundAddress(Connection* listening) {
  auto* socket = dynamic_cast<BSDSocket*>(listening->ReceivingSocket());
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (socket == nullptr ||
      getsockname(socket->Descriptor(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return "?";
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// The first IPv4 address of this machine that is not loopback; empty when
// there is none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A TLS server end written directly on OpenSSL: it accepts one
// connection with the test server certificate, and reads and writes
// decrypted bytes, or plain ones.
class RawTlsPeer {
 public:
  explicit RawTlsPeer(const sectest::TlsFiles& files) {
    u16 number = 0;
    listenFd_ = sectest::BoundLoopbackSocket(number);
    port = std::to_string(number);
    ::listen(listenFd_, 4);
    ctx_ = NxNewTlsContext(true);
    if (ctx_ != nullptr) {
      (void)NxTlsUseCertificate(ctx_, files.server.certificate, files.server.privateKey);
      // No session tickets: a server sends them with its first read, and a
      // client that has sent everything and closed would answer them with a
      // reset, which drops the bytes this end has not read yet.
      (void)SSL_CTX_set_num_tickets(ctx_, 0);
    }
  }
  ~RawTlsPeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }
  RawTlsPeer(const RawTlsPeer&) = delete;
  RawTlsPeer& operator=(const RawTlsPeer&) = delete;

  // Accepts the connection; with `tls`, runs the server's handshake.
  bool Accept(bool tls) {
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    LimitWaits(fd_, 10);
    if (!tls) return true;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  // Everything up to the end of the connection (at most `limit` bytes).
  std::string ReadToEnd(size_t limit = 1 << 24) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < limit) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                    : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      if (n <= 0) {
        cleanEnd = ssl_ != nullptr && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }
  // One SSL_write: one record for up to 16 KB.
  bool WriteRecord(const std::vector<u8>& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Encrypts `bytes` as one record, sends only its first half and drops the
  // connection: the peer dies in the middle of a record.
  void DieInsideRecord(const std::vector<u8>& bytes) {
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    char* record = nullptr;
    const long length = BIO_get_mem_data(memory, &record);
    ASSERT_GT(length, 8);
    ASSERT_EQ(::send(fd_, record, static_cast<size_t>(length / 2), MSG_NOSIGNAL), length / 2);
    ::close(fd_);
    fd_ = -1;
  }

  std::string port;
  // Whether the connection ended with the peer's close_notify.
  bool cleanEnd = false;

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The connection word in wire form and a one-packet job in format 2.
std::vector<u8> Word() { return {0x74, 0x68, 0x6B, 0x00}; }
std::vector<u8> JobPacket(u32 first, u32 sequence, const std::string& data) {
  nxtest::RawPacket packet;
  packet.first = first;
  packet.second = 1;
  packet.total = static_cast<u32>(data.size());
  packet.sequence = sequence;
  packet.data = data;
  return packet.Bytes();
}

// Key material, and keys that make the server and every client speak TLS
// with it. A failed handshake is given up after two seconds.
class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : files_(dir_.path) {
    keys_.Set(kServerKeys, "transportSecurity", "tls")
        .Set(kServerKeys, "certificateFile", files_.server.certificate)
        .Set(kServerKeys, "privateKeyFile", files_.server.privateKey)
        .Set(kServerKeys, "tlsHandshakeTimeout", "2")
        .Set(kClientKeys, "transportSecurity", "tls")
        .Set(kClientKeys, "caFile", files_.caFile);
  }

  NxTransportSecurity ServerSecurity(const sectest::PemPair& pair) const {
    NxTransportSecurity security;
    security.certificateFile = pair.certificate;
    security.privateKeyFile = pair.privateKey;
    security.handshakeSeconds = 2;
    return security;
  }
  NxTransportSecurity ClientSecurity() const {
    NxTransportSecurity security;
    security.caFile = files_.caFile;
    return security;
  }
  // A listening connection on a free loopback port.
  static Connection* Listen(const NxTransportSecurity& security, std::string& port) {
    Connection* listening = nullptr;
    int rc = ERR_NXC_ADDRESS_IN_USE;
    for (int attempt = 0; attempt < 5 && rc == ERR_NXC_ADDRESS_IN_USE; ++attempt) {
      port = nxtest::FreePort();
      rc = Connection::Listen(port.c_str(), "tcp", security, true, listening);
    }
    EXPECT_EQ(rc, 0);
    return listening;
  }
  // A client pipe (by the client keys) and the server pipe of the
  // connection it made to a TLS listener with the test server certificate.
  struct PipePair {
    Communication* client = nullptr;
    Communication* server = nullptr;
    ~PipePair() {
      if (client != nullptr) client->Release();
      if (server != nullptr) server->Release();
    }
  };
  void ConnectPipes(PipePair& pipes) {
    std::string port;
    Connection* listening = Listen(ServerSecurity(files_.server), port);
    ASSERT_NE(listening, nullptr);
    std::thread accepting([&] {
      Connection* accepted = nullptr;
      if (listening->Accept(accepted) == 0 && accepted != nullptr) {
        EXPECT_EQ(Communication::Use(accepted, pipes.server), 0);
      }
    });
    EXPECT_EQ(Communication::Connect("127.0.0.1", port.c_str(), "tcp", pipes.client, "test", 0),
              0);
    accepting.join();
    Connection::FreeConnection(&listening);
    ASSERT_NE(pipes.client, nullptr);
    ASSERT_NE(pipes.server, nullptr);
  }

  TempDir dir_;
  sectest::TlsFiles files_;
  ScopedKeys keys_;
  nxtest::TransportRunning transport_;
};

TEST_F(TlsTest, TheClientVerifiesTheServersChainAndName) {
  struct Row {
    const char* name;
    const sectest::PemPair* server;
    const char* verifyName;
    int client;
  };
  const Row rows[] = {
      {"trusted, for 127.0.0.1", &files_.server, "", 0},
      {"trusted, checked for localhost", &files_.server, "localhost", 0},
      {"signed by nobody trusted", &files_.untrusted, "", ERR_NX_SSL_CLIENT_CONNECTION},
      {"expired", &files_.expired, "", ERR_NX_SSL_CLIENT_CONNECTION},
      {"for another host", &files_.wrongName, "", ERR_NX_SSL_CLIENT_CONNECTION},
      {"trusted, but another name asked for", &files_.server, "elsewhere.test",
       ERR_NX_SSL_CLIENT_CONNECTION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string port;
    Connection* listening = Listen(ServerSecurity(*row.server), port);
    ASSERT_NE(listening, nullptr);
    int serverRc = 1;
    std::string serverGot;
    std::thread server([&] {
      Connection* accepted = nullptr;
      if (listening->Accept(accepted) != 0 || accepted == nullptr) return;
      accepted->SetDefaultTimeout(5);
      char word[4];
      int got = 0;
      serverRc = accepted->Read(word, 4, &got);
      serverGot.assign(word, static_cast<size_t>(got));
      Connection::FreeConnection(&accepted);
    });
    NxTransportSecurity client = ClientSecurity();
    client.verifyName = row.verifyName;
    Connection* out = nullptr;
    EXPECT_EQ(Connection::Connect("127.0.0.1", port.c_str(), "tcp", client, out), row.client);
    if (out != nullptr) {
      EXPECT_TRUE(out->ReceivingSocket()->IsSecure());
      int written = 0;
      EXPECT_EQ(out->Write(const_cast<char*>("thk"), 4, 1, &written), 0);
      EXPECT_EQ(written, 4);
    }
    server.join();
    if (row.client == 0) {
      EXPECT_EQ(serverRc, 0);
      EXPECT_EQ(serverGot, std::string("thk", 4));
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(serverRc, ERR_NX_SSL_SERVER_CONNECTION);
    }
    if (out != nullptr) Connection::FreeConnection(&out);
    Connection::FreeConnection(&listening);
  }
}

TEST_F(TlsTest, AClientBelowTls12IsRefused) {
  struct Row {
    int version;
    bool accepted;
  };
  const Row rows[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true},
                      {TLS1_3_VERSION, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    std::string port;
    Connection* listening = Listen(ServerSecurity(files_.server), port);
    ASSERT_NE(listening, nullptr);
    int serverRc = 1;
    std::thread server([&] {
      Connection* accepted = nullptr;
      if (listening->Accept(accepted) != 0 || accepted == nullptr) return;
      char byte = 0;
      int got = 0;
      serverRc = accepted->Read(&byte, 1, &got);
      Connection::FreeConnection(&accepted);
    });
    // A client that offers only the one version, whatever the suites cost.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, row.version);
    SSL_CTX_set_max_proto_version(ctx, row.version);
    const int fd = ConnectRaw(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool connected = SSL_connect(ssl) == 1;
    EXPECT_EQ(connected, row.accepted);
    if (connected) {
      EXPECT_EQ(SSL_write(ssl, "x", 1), 1);
    }
    ERR_clear_error();
    server.join();
    EXPECT_EQ(serverRc, row.accepted ? 0 : ERR_NX_SSL_SERVER_CONNECTION);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    Connection::FreeConnection(&listening);
  }
}

TEST_F(TlsTest, HostileBytesAtATlsListenerEndTheConnectionWithACode) {
  std::vector<u8> hugeRecord = {0x17, 0x03, 0x03, 0xFF, 0xFF};  // application data, 64 KB
  std::vector<u8> hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
  std::vector<u8> noise(1024);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<u8>((i * 167 + 13) & 0xFF);
  std::vector<u8> plain = Word();
  const std::vector<u8> packet = JobPacket(1, 1, "plain job");
  plain.insert(plain.end(), packet.begin(), packet.end());
  struct Row {
    const char* name;
    std::vector<u8> bytes;
    bool thenClose;
  };
  const Row rows[] = {
      {"a plain connection word and packet", plain, false},
      {"a record longer than any record may be", hugeRecord, false},
      {"noise", noise, false},
      {"the start of a hello, then the end", hello, true},
      {"nothing, then the end", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string port;
    Connection* listening = Listen(ServerSecurity(files_.server), port);
    ASSERT_NE(listening, nullptr);
    const int fd = ConnectRaw(port);
    ASSERT_GE(fd, 0);
    Connection* accepted = nullptr;
    ASSERT_EQ(listening->Accept(accepted), 0);
    ASSERT_NE(accepted, nullptr);
    if (!row.bytes.empty()) {
      ASSERT_EQ(::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(row.bytes.size()));
    }
    if (row.thenClose) ::shutdown(fd, SHUT_WR);
    char buffer[64];
    int got = 0;
    EXPECT_EQ(accepted->Read(buffer, sizeof buffer, &got), ERR_NX_SSL_SERVER_CONNECTION);
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(accepted->ReceivingSocket()->IsSecure());
    // Once failed, the connection stays failed and nothing is written.
    int written = 0;
    EXPECT_EQ(accepted->Write(buffer, 4, 1, &written), ERR_NX_SSL_SERVER_CONNECTION);
    EXPECT_EQ(written, 0);
    Connection::FreeConnection(&accepted);
    ::close(fd);
    Connection::FreeConnection(&listening);
  }
}

// The server's main loop runs on its own thread, as in a real server: a
// client's handshake needs the accept to have happened.
class TlsServerTest : public TlsTest {
 protected:
  void Start() {
    server_ = nxtest::StartServer<EchoServer>(console_.Stream(), port_);
    ASSERT_NE(server_, nullptr) << console_.Text();
    pump_ = std::thread([this] {
      while (!stop_.load()) server_->ForceActiveCommunication(1);
    });
  }
  void TearDown() override {
    stop_.store(true);
    if (pump_.joinable()) pump_.join();
    server_.reset();
  }
  // A client of the service by the client keys; null when refused.
  Communication* Client(const std::string& service, int expected = 0) {
    Communication* client = nullptr;
    EXPECT_EQ(Communication::Connect("127.0.0.1", service.c_str(), "tcp", client, "test", 0),
              expected);
    return client;
  }
  NxProcess* ProcessOfType(NxProcessType type) {
    server_->EnterCS("test");
    NxProcess* found = nullptr;
    for (NxProcess* p = server_->GetFirstProcess(); p != nullptr; p = server_->GetNextProcess()) {
      if (p->Type() == type) found = p;
    }
    server_->LeaveCS("test");
    return found;
  }

  TestConsole console_;
  std::unique_ptr<EchoServer> server_;
  std::string port_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
};

TEST_F(TlsServerTest, AClientIsServedInsideTlsAndKnowsIt) {
  Start();
  Communication* client = Client(port_);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->IsOverTls());
  EXPECT_EQ(Echo(client, "over tls"), "over tls");
  ASSERT_TRUE(WaitUntil([&] { return ProcessOfType(NxPROCESS_CLIENT) != nullptr; }));
  Communication* served = ProcessOfType(NxPROCESS_CLIENT)->GetCommunication();
  EXPECT_TRUE(served->IsOverTls());
  EXPECT_FALSE(served->HasVerifiedPeerCertificate());  // none was asked for
  client->Release();
}

TEST_F(TlsServerTest, EndsThatDoNotSpeakTheSameFailOnBothSidesAndTheServerGoesOn) {
  Start();
  {
    // A plain client at the TLS listener: its pipe ends.
    ScopedKeys plain;
    plain.Set(kClientKeys, "transportSecurity", "plain");
    Communication* client = Client(port_);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->IsOverTls());
    TestJob request(client->NextID(), 1, "plain bytes");
    (void)client->Send(&request, 1);  // may or may not get out before the close
    TestJob answer(request.FirstID(), 1);
    EXPECT_EQ(client->Receive(&answer, 1), ERR_NXC_DISCONNECT);
    client->Release();
  }
  // The server serves the next client as before.
  Communication* client = Client(port_);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Echo(client, "still served"), "still served");
  client->Release();
}

TEST_F(TlsServerTest, ATlsClientAtAPlainListenerIsRefused) {
  keys_.Set(kServerKeys, "transportSecurity", "plain");
  Start();
  EXPECT_EQ(Client(port_, ERR_NX_SSL_CLIENT_CONNECTION), nullptr);
  // The plain server read no packet in the client's hello and closed its
  // pipe: the echo worker saw the end and the process went.
  EXPECT_TRUE(WaitUntil([&] {
    return server_->made.load() == 1 && ProcessOfType(NxPROCESS_CLIENT) == nullptr;
  }, 10));
}

TEST_F(TlsServerTest, ASilentPeerIsCutAfterTheLimitWhileOthersAreServed) {
  keys_.Set(kServerKeys, "tlsHandshakeTimeout", "1");
  Start();
  const int silent = ConnectRaw(port_);
  ASSERT_GE(silent, 0);
  // Served meanwhile: the handshake waits in the silent peer's own thread.
  Communication* client = Client(port_);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Echo(client, "meanwhile"), "meanwhile");
  // Cut after one second (the default would be ten).
  EXPECT_TRUE(SeesEnd(silent, 6));
  ::close(silent);
  EXPECT_EQ(Echo(client, "after"), "after");
  client->Release();
}

TEST_F(TlsServerTest, TheSuperuserListenerStaysOnLoopbackByDefault) {
  keys_.Set(kServerKeys, "listenAddress", "0.0.0.0");
  Start();
  server_->EnterCS("test");
  std::vector<std::string> addresses;
  for (auto* item = static_cast<AccepterItem*>(server_->Listeners()->GetHead()); item != nullptr;
       item = static_cast<AccepterItem*>(item->GetNext())) {
    addresses.push_back(BoundAddress(item->connection));
  }
  server_->LeaveCS("test");
  EXPECT_EQ(addresses, (std::vector<std::string>{"0.0.0.0", "127.0.0.1"}));
}

TEST_F(TlsServerTest, WithClientCertificatesRequiredOnlyAClientTheCaSignedGetsIn) {
  keys_.Set(kServerKeys, "requireClientCertificate", "1")
      .Set(kServerKeys, "clientCAFile", files_.caFile)
      .Set(kServerKeys, "listenAddress", "0.0.0.0");
  Start();
  server_->EnterCS("test");
  auto* last = static_cast<AccepterItem*>(server_->Listeners()->GetTail());
  const std::string superuserAddress = BoundAddress(last->connection);
  server_->LeaveCS("test");
  EXPECT_EQ(superuserAddress, "0.0.0.0");
  const std::string superuser = "_" + port_;
  {
    // Without a certificate: the handshake (or the first read after it,
    // as TLS 1.3 refuses after the client's side is done) fails.
    Communication* client = nullptr;
    const int rc = Communication::Connect("127.0.0.1", superuser.c_str(), "tcp", client, "test", 0);
    if (rc == 0) {
      TestJob answer(1, 1);
      EXPECT_EQ(client->Receive(&answer, 1), ERR_NXC_DISCONNECT);
      client->Release();
    } else {
      EXPECT_EQ(rc, ERR_NX_SSL_CLIENT_CONNECTION);
    }
  }
  {
    // A certificate that nobody trusted signed: refused as well.
    ScopedKeys own;
    own.Set(kClientKeys, "certificateFile", files_.untrusted.certificate)
        .Set(kClientKeys, "privateKeyFile", files_.untrusted.privateKey);
    Communication* client = nullptr;
    const int rc = Communication::Connect("127.0.0.1", superuser.c_str(), "tcp", client, "test", 0);
    if (rc == 0) {
      TestJob answer(1, 1);
      EXPECT_EQ(client->Receive(&answer, 1), ERR_NXC_DISCONNECT);
      client->Release();
    }
  }
  // The refused connections' processes (made at the accept, before the
  // handshake in their receivers) go with their pipes.
  EXPECT_TRUE(WaitUntil([&] { return ProcessOfType(NxPROCESS_SUPERUSER) == nullptr; }, 10));
  ScopedKeys own;
  own.Set(kClientKeys, "certificateFile", files_.client.certificate)
      .Set(kClientKeys, "privateKeyFile", files_.client.privateKey);
  Communication* client = Client(superuser);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Echo(client, "superuser"), "superuser");
  ASSERT_TRUE(WaitUntil([&] { return ProcessOfType(NxPROCESS_SUPERUSER) != nullptr; }));
  EXPECT_TRUE(ProcessOfType(NxPROCESS_SUPERUSER)->GetCommunication()->HasVerifiedPeerCertificate());
  client->Release();
}

TEST_F(TlsTest, AMissingOrWrongKeyLeavesNoListenerAndNoKeyInAnyLine) {
  const std::string key = FileText(files_.untrusted.privateKey);
  const std::string keyBody = key.substr(key.find('\n') + 1, 40);
  ASSERT_GT(keyBody.size(), 30u);
  struct Row {
    const char* name;
    std::string privateKey;
  };
  const Row rows[] = {
      {"missing", dir_.path + "/missing.key"},
      {"not the certificate's", files_.untrusted.privateKey},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedKeys wrong;
    wrong.Set(kServerKeys, "privateKeyFile", row.privateKey);
    NxLogCapture log;
    TestConsole console;
    const std::string port = nxtest::FreePortPair();
    EchoServer server(port.c_str(), console.Stream());
    EXPECT_EQ(server.ShutdownCount(), 1u);
    EXPECT_TRUE(server.Listeners()->IsEmpty());
    const std::string line = "Could not listen on " + port + "/tcp: ";
    EXPECT_TRUE(console.Has(line)) << console.Text();
    EXPECT_TRUE(console.Has("(" + std::to_string(ERR_NX_SSL_CERTIFICATE) + ")"));
    EXPECT_EQ(log.Count(line), 1);
    EXPECT_FALSE(console.Has(keyBody));
    EXPECT_EQ(log.Count(keyBody), 0);
    EXPECT_EQ(log.Count("PRIVATE KEY"), 0);
  }
}

TEST_F(TlsTest, TheBytesInsideTlsAreThePlainConnectionsBytes) {
  // The same jobs, in both header forms, once over plain TCP and once
  // inside TLS; the peer keeps what it reads.
  bool cleanEnd = false;
  auto capture = [this, &cleanEnd](bool tls) {
    ScopedKeys mode;
    mode.Set(kClientKeys, "transportSecurity", tls ? "tls" : "plain");
    RawTlsPeer peer(files_);
    bool accepted = false;
    std::string bytes;
    std::thread reading([&] {
      accepted = peer.Accept(tls);
      if (accepted) bytes = peer.ReadToEnd();
    });
    Communication* client = nullptr;
    EXPECT_EQ(Communication::Connect("127.0.0.1", peer.port.c_str(), "tcp", client, "test", 0), 0);
    if (client != nullptr) {
      EXPECT_EQ(client->IsOverTls(), tls);
      for (const std::string& data :
           {std::string("first"), std::string(3000, 'b'), std::string(70000, 'c')}) {
        TestJob job(client->NextID(), 7, data);
        EXPECT_EQ(client->Send(&job, 1), 0);
      }
      client->SetProperty(NX_PIPE_FORMAT2, nullptr, 1);
      for (const std::string& data : {std::string(), std::string(200000, 'd')}) {
        TestJob job(client->NextID(), 8, data);
        EXPECT_EQ(client->Send(&job, 1), 0);
      }
      client->Release();
    }
    reading.join();
    EXPECT_TRUE(accepted);
    cleanEnd = peer.cleanEnd;
    return bytes;
  };
  const std::string plain = capture(false);
  const std::string tls = capture(true);
  EXPECT_GT(plain.size(), 270000u);
  EXPECT_EQ(tls.size(), plain.size());
  EXPECT_TRUE(tls == plain);
  EXPECT_TRUE(cleanEnd);  // the pipe's close sent close_notify
}

TEST_F(TlsTest, WaitForInputAnswersAtOnceForBytesOpenSslHolds) {
  RawTlsPeer peer(files_);
  std::thread accepting([&] { EXPECT_TRUE(peer.Accept(true)); });
  Connection* client = nullptr;
  ASSERT_EQ(Connection::Connect("127.0.0.1", peer.port.c_str(), "tcp", ClientSecurity(), client),
            0);
  accepting.join();
  Socket* socket = client->ReceivingSocket();
  socket->SetDefaultTimeout(5);
  ASSERT_TRUE(peer.WriteRecord({'a', 'b', 'c', 'd'}));
  char byte = 0;
  int got = 0;
  ASSERT_EQ(socket->Read(&byte, 1, &got), 0);
  ASSERT_EQ(got, 1);
  // The descriptor has nothing left: the other three bytes are OpenSSL's.
  int elapsed = -1;
  EXPECT_EQ(socket->WaitForInput(5, &elapsed), 1);
  EXPECT_EQ(elapsed, 0);
  char rest[8];
  ASSERT_EQ(socket->Read(rest, sizeof rest, &got), 0);
  EXPECT_EQ(std::string(rest, static_cast<size_t>(got)), "bcd");
  // Nothing held, nothing on the descriptor: the wait runs out.
  EXPECT_EQ(socket->WaitForInput(0, nullptr), 0);
  Connection::FreeConnection(&client);
}

TEST_F(TlsTest, TwoJobsInOneRecordAreBothDelivered) {
  RawTlsPeer peer(files_);
  std::thread accepting([&] { EXPECT_TRUE(peer.Accept(true)); });
  Communication* client = nullptr;
  ASSERT_EQ(Communication::Connect("127.0.0.1", peer.port.c_str(), "tcp", client, "test", 0), 0);
  accepting.join();
  std::vector<u8> record = Word();
  for (u32 id : {5u, 6u}) {
    const std::vector<u8> packet = JobPacket(id, id - 4, "job " + std::to_string(id));
    record.insert(record.end(), packet.begin(), packet.end());
  }
  ASSERT_LT(record.size(), 16384u);
  ASSERT_TRUE(peer.WriteRecord(record));
  // Nothing more arrives: the second job comes from OpenSSL's buffer. A
  // receiver that waited on the descriptor would wait for ever; the
  // watchdog ends the pipe after ten seconds so that the test fails.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!WaitUntil([&] { return done.load(); }, 10)) client->ForceClose();
  });
  for (u32 id : {5u, 6u}) {
    TestJob answer(id, 1);
    EXPECT_EQ(client->Receive(&answer, 1), 0);
    EXPECT_EQ(answer.Bytes(), "job " + std::to_string(id));
  }
  done.store(true);
  watchdog.join();
  client->Release();
}

TEST_F(TlsTest, APeerKilledInsideARecordEndsThePipe) {
  RawTlsPeer peer(files_);
  std::thread accepting([&] { EXPECT_TRUE(peer.Accept(true)); });
  Communication* client = nullptr;
  ASSERT_EQ(Communication::Connect("127.0.0.1", peer.port.c_str(), "tcp", client, "test", 0), 0);
  accepting.join();
  std::vector<u8> record = Word();
  const std::vector<u8> packet = JobPacket(5, 1, std::string(3000, 'x'));
  record.insert(record.end(), packet.begin(), packet.end());
  peer.DieInsideRecord(record);
  TestJob answer(5, 1);
  EXPECT_EQ(client->Receive(&answer, 1), ERR_NXC_DISCONNECT);
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }, 10));
  client->Release();
}

TEST_F(TlsTest, LargeAndManyJobsArriveWhole) {
  PipePair pipes;
  ASSERT_NO_FATAL_FAILURE(ConnectPipes(pipes));
  Communication* client = pipes.client;
  Communication* server = pipes.server;
  struct Row {
    int count;
    size_t size;
  };
  for (const Row& row : {Row{64, size_t{1} << 20}, Row{10000, 40}}) {
    SCOPED_TRACE(row.count);
    std::thread sending([&] {
      for (int i = 0; i < row.count; ++i) {
        std::string data(row.size, static_cast<char>('a' + i % 26));
        TestJob job(static_cast<u32>(100 + i), 2, data);
        if (client->Send(&job, 1) != 0) {
          ADD_FAILURE() << "send " << i;
          return;
        }
      }
    });
    int whole = 0;
    for (int i = 0; i < row.count; ++i) {
      TestJob answer(static_cast<u32>(100 + i), 2);
      if (server->Receive(&answer, 1) != 0) break;
      const std::string bytes = answer.Bytes();
      whole += bytes == std::string(row.size, static_cast<char>('a' + i % 26));
    }
    sending.join();
    EXPECT_EQ(whole, row.count);
  }
}

TEST_F(TlsTest, KeepAliveHoldsAnIdleTlsPipeAndClosesASilentOne) {
  {
    PipePair pipes;
    ASSERT_NO_FATAL_FAILURE(ConnectPipes(pipes));
    for (Communication* end : {pipes.client, pipes.server}) {
      end->SetProperty(NX_PIPE_PING_INTERVAL, nullptr, 100);
      end->SetProperty(NX_PIPE_CLOSE_TIMEOUT, nullptr, 500);
      end->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 1);
    }
    // Idle for many close time-outs: the pings keep both ends open.
    EXPECT_FALSE(WaitUntil(
        [&] { return !pipes.client->IsConnected() || !pipes.server->IsConnected(); }, 2));
  }
  Communication* client = nullptr;

  // A peer that finished its handshake and then says nothing is closed.
  RawTlsPeer peer(files_);
  std::thread accepting([&] { EXPECT_TRUE(peer.Accept(true)); });
  ASSERT_EQ(Communication::Connect("127.0.0.1", peer.port.c_str(), "tcp", client, "test", 0), 0);
  accepting.join();
  client->SetProperty(NX_PIPE_PING_INTERVAL, nullptr, 100);
  client->SetProperty(NX_PIPE_CLOSE_TIMEOUT, nullptr, 400);
  client->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 1);
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }, 10));
  client->Release();
}

// Plain mode: nothing leaves the machine.
class PlainModeTest : public ::testing::Test {
 protected:
  nxtest::TransportRunning transport_;
};

TEST_F(PlainModeTest, APlainListenerIsOnLoopbackOnly) {
  NxTransportSecurity plain;
  plain.tls = false;
  plain.listenAddress = "0.0.0.0";  // not for plain bytes
  Connection* listening = nullptr;
  std::string port;
  int rc = ERR_NXC_ADDRESS_IN_USE;
  for (int attempt = 0; attempt < 5 && rc == ERR_NXC_ADDRESS_IN_USE; ++attempt) {
    port = nxtest::FreePort();
    rc = Connection::Listen(port.c_str(), "tcp", plain, false, listening);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(BoundAddress(listening), "127.0.0.1");
  const std::string other = NonLoopbackAddress();
  if (!other.empty()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u16>(std::stoi(port)));
    inet_pton(AF_INET, other.c_str(), &address.sin_addr);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << other;
    ::close(fd);
  }
  Connection::FreeConnection(&listening);
}

TEST_F(PlainModeTest, APlainClientRefusesAHostOffLoopbackAndSendsNothing) {
  nxtest::FakeNames names;
  names.hosts["far.test"] = "10.9.8.7";
  names.hosts["near.test"] = "127.0.0.5";
  struct Row {
    const char* host;
    int expected;
  };
  // Every host refused before any socket call: a port nobody listens on
  // would answer the others with "no partner".
  const std::string port = nxtest::FreePort();
  const Row rows[] = {{"far.test", ERR_NXC_INVALID_PARAM},
                      {"10.9.8.7", ERR_NXC_INVALID_PARAM},
                      {"unknown.test", ERR_NXC_INVALID_PARAM},
                      {"near.test", ERR_NXC_NO_PARTNER},
                      {"localhost", ERR_NXC_NO_PARTNER}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const int before = nxtest::FailingCalls::Failures();
    Communication* client = nullptr;
    {
      // Any connect would fail here and be counted.
      nxtest::FailingCalls failing("connect", ECONNREFUSED);
      EXPECT_EQ(Communication::Connect(row.host, port.c_str(), "tcp", client, "test", 0),
                row.expected);
    }
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(nxtest::FailingCalls::Failures() - before, row.expected == ERR_NXC_INVALID_PARAM ? 0 : 1);
  }
}

}  // namespace
