// The transport's connections inside TLS: how an end protects its bytes
// (read from the configuration), the contexts made from it, and the TLS
// form of the stream socket.
//
// A TLS socket runs its handshake right after the TCP connect (in the
// connecting thread) or, on the accepting side, at the first read or
// write, which is the pipe's receiver thread: never in a server's main
// loop. The bytes inside TLS are the plain connection's bytes.
//
// Thread-safety: as for every socket, one reader and writers that the pipe
// serialises, and `Close` from any thread. Every call into OpenSSL holds
// the socket's own lock, which is never held while waiting for the
// network, so a reader waiting for input does not hold up a writer.
#ifndef NX_INC_INTERNAL_NXTLSSOCKET_H_
#define NX_INC_INTERNAL_NXTLSSOCKET_H_

#include <memory>
#include <mutex>
#include <string>

#include "inc/internal/nxsocket.h"
#include "inc/nxexport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The handshake's time limit when none is configured, in seconds.
#define NX_TLS_HANDSHAKE_TIMEOUT_SECONDS 10

// How one end of a connection protects its bytes. TLS unless the key
// "transportSecurity" is "plain"; plain is for tests on loopback only.
struct NX_EXPORT NxTransportSecurity {
  bool tls = true;
  // Server: its certificate (chain) and private key, PEM files.
  std::string certificateFile;
  std::string privateKeyFile;
  // Client: the CA file that signs servers (empty: the system's trust
  // store). Server: "clientCAFile", the CA that signs client certificates.
  std::string caFile;
  // Server: a client without a certificate that caFile signed is refused.
  bool requireClientCertificate = false;
  // Server: the address its listeners bind (empty: every address).
  std::string listenAddress;
  int handshakeSeconds = NX_TLS_HANDSHAKE_TIMEOUT_SECONDS;
  // Client: the name the server's certificate must carry (empty: the host
  // connected to).
  std::string verifyName;

  // The server's keys of section "servers" \ "nxserver".
  static NxTransportSecurity ForServer();
  // A client's keys of section "servers" \ `server`.
  static NxTransportSecurity ForClient(const char* server);
};

// A context shared by a listener and the sockets it accepts.
using NxTlsContextPtr = std::shared_ptr<SSL_CTX>;

// The server's context: its certificate and key, and the client CA when
// client certificates are required. ERR_NX_SSL_CERTIFICATE when the files
// are missing, unreadable or do not belong together.
NX_EXPORT int NxMakeServerTlsContext(const NxTransportSecurity& security, NxTlsContextPtr& out);
// A client's context, verifying the server's chain.
NX_EXPORT int NxMakeClientTlsContext(const NxTransportSecurity& security, NxTlsContextPtr& out);

// Whether `host` resolves (by the protocol's rules) to a loopback address;
// that address, dotted, in `dotted`. A plain connection goes to it, not to
// the name, which a second look-up could answer otherwise.
NX_EXPORT bool NxLoopbackAddress(const char* host, const char* protocolName,
                                 std::string& dotted);

class NX_EXPORT TLSSocket : public BSDSocket {
 public:
  // A socket whose connections use `context`; an outgoing one checks the
  // server's name `verifyName` (empty: the host it connects to).
  TLSSocket(NxTlsContextPtr context, int handshakeSeconds, std::string verifyName);
  ~TLSSocket() override;

  int Accept(Socket*& out) override;
  int Read(void* buffer, int length, int* got) override;
  int Write(void* buffer, int length, int flag, int* written) override;
  // The socket stays non-blocking: the timeout bounds every wait.
  int SetDefaultTimeout(int seconds) override;
  // Answers at once while OpenSSL holds decrypted bytes.
  int WaitForInput(int seconds, int* elapsed) override;
  // Sends close_notify when the handshake was done, then closes.
  int Close() override;
  // TCP connect, then the handshake with the server's verification:
  // ERR_NX_SSL_CLIENT_CONNECTION when it fails.
  int Connect(const char* host, const char* service, const char* protocolName) override;

  // The handshake of an accepted socket, when it has not run: 0, or
  // ERR_NX_SSL_SERVER_CONNECTION (also for a peer silent past the limit).
  int Handshake();

 private:
  // Runs `op` (an SSL call) under the lock until it gives a positive
  // result, waiting between tries for what OpenSSL wants by poll within
  // `milliseconds` (-1: no limit): 0 with the result in *result,
  // ERR_NXC_WOULD_BLOCK on time-out, ERR_NXC_DISCONNECT when the
  // connection ends or fails.
  template <typename Op>
  int Drive(int descriptor, int milliseconds, Op op, int* result);
  // A read or write of `length` bytes by `op` after the handshake, within
  // the socket's timeout: the count done in *count.
  template <typename Op>
  int Transfer(int length, int* count, Op op);
  // The handshake on the descriptor with the time limit.
  int RunHandshake(int descriptor);

  NxTlsContextPtr context;
  int handshakeSeconds;
  std::string verifyName;
  std::mutex sslLock;  // guards ssl and every OpenSSL call on it
  SSL* ssl = nullptr;
  std::mutex handshakeLock;  // one handshake at a time; held across it
  // 0 not yet, 1 done, -1 failed.
  std::atomic<int> handshakeState{0};
};

#endif  // NX_INC_INTERNAL_NXTLSSOCKET_H_
