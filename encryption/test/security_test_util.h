// Helpers of the channel-security tests: TLS key material made at run
// time, a name resolver that answers from a table (no query leaves the
// machine), captured console and system-log output, the kernel started
// with an empty configuration whose keys a test sets, and a small TLS
// peer that plays a key server or a client the way a test wants.
#ifndef NX_ENCRYPTION_TEST_SECURITY_TEST_UTIL_H_
#define NX_ENCRYPTION_TEST_SECURITY_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encryption/socket_helpers.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxsyslog.h"
#include "storage/test/storage_test_util.h"
#include "sys/nxplatform.h"
#include "transport/test/tls_test_files.h"

class NxSecurity;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace sectest {

// Answers host names and services from fixed tables: "localhost" is
// 127.0.0.1, "h<N>.test" is 10.0.0.<N>, the service "karvelo-ssl" is 6061,
// and "v6only.test" has only an IPv6 address. 127.0.0.1 looks up backwards
// as `reverse` says. Counts the look-ups.
class TableResolver {
 public:
  enum Reverse { kLocalhost, kUnresolvable, kNoName };
  TableResolver();
  ~TableResolver();
  static std::atomic<int> lookups;
  static std::atomic<int> reverse;
};

// Collects what the console stream writes while installed.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::string Text();

 private:
  class Sink;
  Sink* sink;
  _smp_io* previous;
};

// Collects the system log's entries while installed.
class SysLogCapture : public NxSysLogSink {
 public:
  SysLogCapture();
  ~SysLogCapture() override;
  int Open(const char*) override { return 1; }
  void Write(int priority, const char* entry) override;
  void Close() override {}
  std::string Text();

 private:
  std::mutex lock;
  std::string text;
  NxSysLogSink* previous;
};

// The kernel started with an empty configuration file; Set writes a key
// of the running configuration.
class KernelFixture {
 public:
  // `configText` is the configuration file's text.
  explicit KernelFixture(const std::string& configText = "");
  ~KernelFixture();
  void Set(const std::vector<std::string>& path, const std::string& key, const std::string& value);
  // The database server's own security description "ssl" for the key
  // server: its port, certificate and key, and optionally a time limit.
  void DescribeKeyServer(int port, const PemPair& pem, int limitMs = 0);
  // The client's description of `server` ("ssl"): whom it trusts, and its
  // own certificate.
  void DescribeClient(const std::string& server, const std::string& caFile,
                      const PemPair* own = nullptr);
  NxTempDir dir;
  bool started = false;
};

// Waits (bounded) until the process's key server listens; its port, or 0.
u16 WaitForKeyServerPort();

// A raw TLS connection to 127.0.0.1:port with the client context made by
// `prepare`: whether the handshake succeeded.
bool RawTlsHandshake(u16 port, const std::function<void(SSL_CTX*)>& prepare);

// A client of the key server on 127.0.0.1:port that resets its connection
// after `stage`: 0 at once, 1 after the handshake, 2 after the first
// request.
void AbruptClient(u16 port, int stage);

// A TLS server on 127.0.0.1 (free port) that serves one connection with
// `serve` on its own thread.
class TlsPeer {
 public:
  using Serve = std::function<void(SSL* ssl)>;
  TlsPeer(const PemPair& pem, const std::string& trustedCa, Serve serve);
  ~TlsPeer();
  u16 Port() const { return port; }
  // Whether the client presented a certificate (after the connection).
  bool ClientPresentedCertificate();
  void Join();

 private:
  SSL_CTX* ctx = nullptr;
  int listenSock = -1;
  u16 port = 0;
  std::thread thread;
  std::atomic<bool> presented{false};
};

// The bytes the security's channel cipher makes of `plain`.
std::vector<u8> EncryptedBy(NxSecurity& security, const std::vector<u8>& plain);

// Writes all bytes on a blocking TLS connection.
bool WriteAll(SSL* ssl, const void* data, int length);
// Reads one record's bytes (at most size); the count, or <= 0.
int ReadSome(SSL* ssl, void* buffer, int size);

}  // namespace sectest

#endif  // NX_ENCRYPTION_TEST_SECURITY_TEST_UTIL_H_
