// Helpers of the channel-security tests.
#include "encryption/test/security_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encryption/ssl_thread.h"
#include "encryption/test/cipher_test_util.h"
#include "inc/internal/nxtlsio.h"
#include "inc/nxsecurity.h"
#include "inc/nxconfig.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"

namespace sectest {

namespace {

// ---- Resolver ---------------------------------------------------------

addrinfo* Answer(int family, const void* address, u16 port) {
  // calloc zeroes the block, so ai_next is null and each answer is a list of one. The socket
  // address is a second allocation, and TableFreeAddrInfo frees the two separately.
  auto* info = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
  if (family == AF_INET) {
    auto* in = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (address != nullptr) std::memcpy(&in->sin_addr, address, 4);
    info->ai_addr = reinterpret_cast<sockaddr*>(in);
    info->ai_addrlen = sizeof(sockaddr_in);
  } else {
    // This branch ignores both `address` and `port`: an IPv6 answer is ::1 with port 0.
    auto* in6 = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    info->ai_addr = reinterpret_cast<sockaddr*>(in6);
    info->ai_addrlen = sizeof(sockaddr_in6);
  }
  info->ai_family = family;
  info->ai_socktype = SOCK_STREAM;
  return info;
}

int TableGetAddrInfo(const char* node, const char* service, const addrinfo*, addrinfo** result) {
  // Failed look-ups count too, so a test can tell whether a helper asked at all by comparing the
  // counter before and after.
  TableResolver::lookups.fetch_add(1);
  const u8 loopback[4] = {127, 0, 0, 1};
  if (node != nullptr && std::strcmp(node, "localhost") == 0) {
    *result = Answer(AF_INET, loopback, 0);
    return 0;
  }
  unsigned n = 0;
  char tail = 0;
  // sscanf reports only conversions, not whether literal text after the last one matched, so the
  // final "t" is read as %c and compared by hand. "h9.test" gives n = 9, tail = 't' and a result
  // of 2. The bound keeps the cast to one byte exact: "h256.test" falls through to EAI_NONAME.
  if (node != nullptr && std::sscanf(node, "h%u.tes%c", &n, &tail) == 2 && tail == 't' && n < 256) {
    const u8 address[4] = {10, 0, 0, static_cast<u8>(n)};
    *result = Answer(AF_INET, address, 0);
    return 0;
  }
  if (node != nullptr && std::strcmp(node, "v6only.test") == 0) {
    *result = Answer(AF_INET6, nullptr, 0);
    return 0;
  }
  if (node == nullptr && service != nullptr && std::strcmp(service, "karvelo-ssl") == 0) {
    *result = Answer(AF_INET, nullptr, 6061);
    return 0;
  }
  return EAI_NONAME;
}

void TableFreeAddrInfo(addrinfo* result) {
  // The next pointer is read before its node is freed, and a null list is a no-op.
  while (result != nullptr) {
    addrinfo* next = result->ai_next;
    std::free(result->ai_addr);
    std::free(result);
    result = next;
  }
}

int TableGetNameInfo(const sockaddr* address, socklen_t, char* host, socklen_t hostLength, char*,
                     socklen_t, int) {
  TableResolver::lookups.fetch_add(1);
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  const int mode = TableResolver::reverse.load();
  // The family is tested first, because the IPv4 view of `address` means something only for
  // AF_INET. In the kUnresolvable mode the answer is "ghost.test", a name TableGetAddrInfo does
  // not know, so looking it up forwards fails.
  if (address->sa_family == AF_INET && ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK &&
      mode != TableResolver::kNoName) {
    std::snprintf(host, hostLength, mode == TableResolver::kLocalhost ? "localhost" : "ghost.test");
    return 0;
  }
  return EAI_NONAME;
}

const NxSocketResolver kTable = {TableGetAddrInfo, TableFreeAddrInfo, TableGetNameInfo};

}  // namespace

// Static because the resolver's callbacks are plain functions with no object to reach. Instances
// alive at the same time would therefore share both values.
std::atomic<int> TableResolver::lookups{0};
std::atomic<int> TableResolver::reverse{TableResolver::kLocalhost};

// Both values are reset before the table is installed, so counts and modes of an earlier test do
// not carry over.
TableResolver::TableResolver() {
  lookups.store(0);
  reverse.store(kLocalhost);
  (void)NxSetSocketResolver(&kTable);
}
// Unlike the captures below, this passes null instead of putting back a remembered resolver, so
// instances must not be nested.
TableResolver::~TableResolver() { (void)NxSetSocketResolver(nullptr); }

// ---- Captures ---------------------------------------------------------

class ConsoleCapture::Sink : public _smp_io {
 public:
  // A negative length means that `text` ends at its null byte; otherwise exactly `length` bytes
  // are taken. The lock lets other threads write while a test calls Text().
  void writeOutput(const char* text, int length) override {
    std::lock_guard<std::mutex> guard(lock);
    if (length < 0) {
      collected += text;
    } else {
      collected.append(text, static_cast<size_t>(length));
    }
  }
  // Takes no lock itself: the mutex is not recursive, and the overload it calls locks it.
  void writeOutput(const NxString& text) override {
    const char* s = text.StrGet();
    if (s != nullptr) writeOutput(s, -1);
  }
  void flush() override {}
  std::mutex lock;
  std::string collected;
};

// `sink` is declared before `previous` and so is set first, which the second initializer relies
// on.
ConsoleCapture::ConsoleCapture() : sink(new Sink()), previous(GetConsole()->SetSink(sink)) {}

// SetSink hands back the sink it replaces, and that one is deleted. Nested captures must therefore
// end in reverse order, or one would delete the other's sink.
ConsoleCapture::~ConsoleCapture() { delete GetConsole()->SetSink(previous); }

std::string ConsoleCapture::Text() {
  std::lock_guard<std::mutex> guard(sink->lock);
  return sink->collected;
}

// `previous` is the last member, so the lock and the text already exist when installing `this`
// makes Write callable.
SysLogCapture::SysLogCapture() : previous(NxSetSysLogSink(this)) {}
SysLogCapture::~SysLogCapture() { (void)NxSetSysLogSink(previous); }

void SysLogCapture::Write(int, const char* entry) {
  std::lock_guard<std::mutex> guard(lock);
  text += entry;
  text += '\n';
}

std::string SysLogCapture::Text() {
  std::lock_guard<std::mutex> guard(lock);
  return text;
}

// ---- Kernel and configuration -------------------------------------------

KernelFixture::KernelFixture(const std::string& configText) {
  // The file has to be written before InitNIXO, which gets its path as the ConfigFile parameter. A
  // constructor returns nothing, so a failed start shows only in `started`, which tests check.
  const std::string config = dir.File("test.cfg");
  WriteWholeFile(config, configText);
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", config, 1);
  started = InitNIXO(NxTransactionByThread, parameters, 0) == 1;
}

KernelFixture::~KernelFixture() {
  // The key server is stopped while the kernel still exists; DeinitNIXO is then repeated until
  // pNIXO is null.
  NxStopSSLKeyServer();
  while (pNIXO != nullptr) (void)DeinitNIXO();
}

void KernelFixture::Set(const std::vector<std::string>& path, const std::string& key,
                        const std::string& value) {
  // Set receives a bare array without a count, so an empty name is appended to mark the end of the
  // path.
  std::vector<std::string> names = path;
  names.emplace_back();
  NxConfig* config = DefaultConfig();
  // A failed ASSERT returns from this method only; the calling Describe method or test runs on.
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->Set(key, value, names.data()), 0) << key;
}

void KernelFixture::DescribeKeyServer(int port, const PemPair& pem, int limitMs) {
  Set({"servers", "nxserver"}, "useSecurity", "ssl");
  const std::vector<std::string> own = {"servers", "nxserver", "securities", "ssl"};
  Set(own, "port", std::to_string(port));
  Set(own, "certificateFile", pem.certificate);
  Set(own, "privateKeyFile", pem.privateKey);
  // With a limit of 0 the key is not written, so a limit set earlier on the same fixture stays in
  // force.
  if (limitMs > 0) Set(own, "keyExchangeTimeout", std::to_string(limitMs));
}

void KernelFixture::DescribeClient(const std::string& server, const std::string& caFile,
                                   const PemPair* own) {
  Set({"servers", server}, "useSecurity", "ssl");
  const std::vector<std::string> section = {"servers", server, "securities", "ssl"};
  Set(section, "certificateAuthorityFile", caFile);
  if (own != nullptr) {
    Set(section, "certificateFile", own->certificate);
    Set(section, "privateKeyFile", own->privateKey);
  }
}

u16 WaitForKeyServerPort() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // The global is read afresh in each round, since the key server may be started while this
    // waits. A port counts only when no listen error is reported with it.
    NxSSLThread* server = g_pSSLThread;
    if (server != nullptr && server->GetBoundPort() != 0 && server->GetListenError() == 0) {
      return server->GetBoundPort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// ---- Raw TLS ends -------------------------------------------------------

namespace {

int ConnectLoopback(u16 port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limits are set before connect because on Linux the send limit bounds connect as well.
  timeval limit{10, 0};  // a test end never waits for ever
  (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

bool RawTlsHandshake(u16 port, const std::function<void(SSL_CTX*)>& prepare) {
  const NxSigPipeGuard quiet;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // `prepare` must run before SSL_new, which copies the context's settings into the connection.
  prepare(ctx);
  const int s = ConnectLoopback(port);
  bool ok = false;
  if (s >= 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    // A client context verifies no certificate by default, so success says only that protocol and
    // cipher were agreed. A failed TCP connection also gives false.
    ok = SSL_connect(ssl) == 1;
    if (ok) (void)SSL_shutdown(ssl);
    // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and close is
    // needed as well.
    SSL_free(ssl);
    close(s);
  }
  SSL_CTX_free(ctx);
  // OpenSSL's error queue belongs to the thread; entries left by a failed handshake could mislead
  // later calls on it.
  ERR_clear_error();
  return ok;
}

void AbruptClient(u16 port, int stage) {
  const NxSigPipeGuard quiet;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int s = ConnectLoopback(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  // Stage 0 stops at the first test, 1 does the handshake, and 2 also writes "ID" with its null
  // byte, 3 bytes in all.
  if (stage >= 1 && SSL_connect(ssl) == 1 && stage >= 2) (void)SSL_write(ssl, "ID", 3);
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  const linger reset = {1, 0};
  (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(s);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

// The socket listens before the thread starts, so Port() is valid and clients can connect once the
// constructor returns. Checks are EXPECT because ASSERT cannot be used in a constructor.
TlsPeer::TlsPeer(const PemPair& pem, const std::string& trustedCa, Serve serve) {
  ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, pem.certificate.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, pem.privateKey.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, trustedCa.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);  // asks for, but does not need, a certificate
  listenSock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listenSock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listenSock, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listenSock, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  // `serve` is captured by copy because the parameter is gone once the constructor returns. `this`
  // is captured too, so the object must outlive the thread, which the destructor ensures by
  // joining.
  thread = std::thread([this, serve] {
    const NxSigPipeGuard quiet;
    pollfd fd = {listenSock, POLLIN, 0};
    // The bound lets Join return even if no client ever connects.
    if (poll(&fd, 1, 20000) != 1) return;
    const int s = accept(listenSock, nullptr, nullptr);
    if (s < 0) return;
    timeval limit{10, 0};
    (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      presented.store(peer != nullptr);
      X509_free(peer);
      // When `serve` returns, the connection is shut down, so a test cuts an answer short by
      // returning early.
      serve(ssl);
      (void)SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(s);
    ERR_clear_error();
  });
}

void TlsPeer::Join() {
  if (thread.joinable()) thread.join();
}

TlsPeer::~TlsPeer() {
  // The thread uses the listening socket and the context, so it has to end before they are
  // released.
  Join();
  close(listenSock);
  SSL_CTX_free(ctx);
}

bool TlsPeer::ClientPresentedCertificate() {
  // Joining first makes the answer final, but it blocks until the connection is over.
  Join();
  return presented.load();
}

std::vector<u8> EncryptedBy(NxSecurity& security, const std::vector<u8>& plain) {
  enctest::VecBuffer in(plain);
  enctest::VecBuffer outBuffer;
  NxEncryptionBufferInterface* out = &outBuffer;
  EXPECT_EQ(security.Encrypt(&in, out, 0), 0);
  // Encrypt may point `out` at the input buffer when it works in place, so the result is read from
  // wherever `out` ends up.
  return out == &in ? in.Bytes() : outBuffer.Bytes();
}

bool WriteAll(SSL* ssl, const void* data, int length) {
  // In OpenSSL's default mode a blocking SSL_write returns success only when everything is
  // written, so no loop is needed.
  return SSL_write(ssl, data, length) == length;
}

int ReadSome(SSL* ssl, void* buffer, int size) { return SSL_read(ssl, buffer, size); }

}  // namespace sectest
