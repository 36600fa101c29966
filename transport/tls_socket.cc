// The TLS form of the stream socket. OpenSSL reads and writes the
// descriptor through a BIO of ours over the socket table, so that writes
// to a peer that went away raise no SIGPIPE and tests can inject faults
// beneath TLS as beneath plain TCP.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "inc/internal/nxtlsio.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/nxerror.h"
#include "transport/socket_calls.h"
#include "transport/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// NewConnection stores the number itself in the BIO's data pointer, so there is nothing to free.
int DescriptorOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      NxSockets().send(DescriptorOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  // The retry flag is what makes SSL_get_error answer want-write; without it a full send buffer
  // would count as a broken connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = NxSockets().recv(DescriptorOf(bio), data, static_cast<size_t>(length), 0);
  // A 0, the peer's end of stream, goes up without a retry flag, so TLS fails instead of waiting
  // for more.
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

// The handshake flushes its BIO and needs a success, though there is nothing buffered here to
// send.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

struct FreeMethod {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// Made once, and freed when the module is unloaded (a client kernel loads
// and unloads the transport with its connections; a method left behind
// would be lost with each unload).
const BIO_METHOD* SocketTableMethod() {
  static const std::unique_ptr<BIO_METHOD, FreeMethod> method([] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nx socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, BioWrite);
      BIO_meth_set_read(made, BioRead);
      BIO_meth_set_ctrl(made, BioControl);
      BIO_meth_set_create(made, BioCreate);
    }
    return made;
  }());
  return method.get();
}

// A connection over `descriptor` in the client's or the server's role.
SSL* NewConnection(SSL_CTX* context, int descriptor, bool server) {
  const BIO_METHOD* method = SocketTableMethod();
  if (context == nullptr || method == nullptr) return nullptr;
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
  // The SSL takes over the one reference to the BIO and frees it with itself. The method has no
  // destroy callback, so the descriptor stays open then.
  SSL_set_bio(ssl, bio, bio);
  // A write that waited is tried again with the same bytes from wherever
  // the caller keeps them.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return ssl;
}

// A negative number becomes -1, no limit; 30 becomes 30000; from 2147484 seconds on the product
// would overflow an int, so INT_MAX stands in.
int TimeoutMilliseconds(int seconds) {
  if (seconds < 0) return -1;
  return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

}  // namespace

TLSSocket::TLSSocket(NxTlsContextPtr withContext, int seconds, std::string name)
    : context(std::move(withContext)), handshakeSeconds(seconds), verifyName(std::move(name)) {}

TLSSocket::~TLSSocket() {
  // Must come before SSL_free, as Close still sends close_notify through ssl.
  Close();
  std::lock_guard<std::mutex> lock(sslLock);
  SSL_free(ssl);
  ssl = nullptr;
}

// Tries op until it succeeds, the time is up or the connection fails. sslLock covers one try and
// its error look-up but not the wait, so a thread waiting to read does not keep another from
// writing. A negative time-out waits without limit; with 0 there is one try and then
// ERR_NXC_WOULD_BLOCK.
template <typename Op>
int TLSSocket::Drive(int descriptor, int milliseconds, Op op, int* result) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int r = 0;
    int error = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> lock(sslLock);
      if (ssl == nullptr) return ERR_NXC_DISCONNECT;
      ERR_clear_error();
      r = op(ssl);
      if (r <= 0) error = SSL_get_error(ssl, r);
      ERR_clear_error();  // nothing of this connection stays in the thread's queue
    }
    if (r > 0) {
      *result = r;
      return 0;
    }
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return ERR_NXC_DISCONNECT;
    }
    if (IsClosed()) return ERR_NXC_DISCONNECT;
    int wait = -1;
    if (milliseconds >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ERR_NXC_WOULD_BLOCK;
      wait = static_cast<int>(left);
    }
    pollfd entry{descriptor, events, 0};
    const int n = NxSockets().poll(&entry, 1, wait);
    if (n == 0) return ERR_NXC_WOULD_BLOCK;
    if (n < 0 && errno != EINTR) return ERR_NXC_DISCONNECT;
    // Ready, hung up or failed: the next try tells which.
  }
}

// Both callers hold handshakeLock and have entered the call on the descriptor. A failure is kept
// as state -1, so later reads and writes fail without another try.
int TLSSocket::RunHandshake(int descriptor) {
  int done = 0;
  const int rc = Drive(descriptor, TimeoutMilliseconds(handshakeSeconds),
                       [](SSL* connection) { return SSL_do_handshake(connection); }, &done);
  if (rc < 0) {
    handshakeState.store(-1, std::memory_order_release);
    Socket::message("TLS handshake with %s failed (%s)", NamePartnersHost(),
                    rc == ERR_NXC_WOULD_BLOCK ? "time-out" : "refused");
    return rc;
  }
  {
    std::lock_guard<std::mutex> lock(sslLock);
    // OpenSSL reports X509_V_OK also when the peer sent no certificate, so the result counts only
    // together with a certificate.
    peerVerified.store(SSL_get0_peer_certificate(ssl) != nullptr &&
                           SSL_get_verify_result(ssl) == X509_V_OK,
                       std::memory_order_release);
  }
  secure.store(true, std::memory_order_release);
  // Stored last: a thread that sees state 1 through its acquire load also sees peerVerified and
  // secure as set above.
  handshakeState.store(1, std::memory_order_release);
  return 0;
}

int TLSSocket::Handshake() {
  const int state = handshakeState.load(std::memory_order_acquire);
  if (state != 0) return state > 0 ? 0 : ERR_NX_SSL_SERVER_CONNECTION;
  std::lock_guard<std::mutex> once(handshakeLock);
  // Another thread finished the handshake while this one waited for the lock. The nested call
  // returns on its first check and does not take handshakeLock again.
  if (handshakeState.load(std::memory_order_acquire) != 0) return Handshake();
  const int descriptor = EnterCall();
  // The state stays 0 here, so a later call may try again.
  if (descriptor < 0) return ERR_NX_SSL_SERVER_CONNECTION;
  const int rc = RunHandshake(descriptor);
  LeaveCall();
  return rc < 0 ? ERR_NX_SSL_SERVER_CONNECTION : 0;
}

int TLSSocket::Connect(const char* host, const char* service, const char* protocolName) {
  int rc = BSDSocket::Connect(host, service, protocolName);
  if (rc < 0) return rc;
  // Drive counts on send and recv returning at once; a blocking recv would hold sslLock and
  // outlast the deadline.
  rc = Block(0);
  const int descriptor = EnterCall();
  if (rc < 0 || descriptor < 0) {
    if (descriptor >= 0) LeaveCall();
    Close();
    return ERR_NX_SSL_CLIENT_CONNECTION;
  }
  bool prepared = false;
  {
    std::lock_guard<std::mutex> lock(sslLock);
    ssl = NewConnection(context.get(), descriptor, false);
    // The certificate must match verifyName when one is configured, else the host that was asked
    // for.
    prepared = ssl != nullptr && NxTlsExpectPeer(ssl, verifyName.empty() ? host : verifyName);
  }
  {
    std::lock_guard<std::mutex> once(handshakeLock);
    rc = prepared ? RunHandshake(descriptor) : ERR_NX_SSL_CLIENT_CONNECTION;
  }
  LeaveCall();
  if (rc < 0) {
    Close();
    return ERR_NX_SSL_CLIENT_CONNECTION;
  }
  return 0;
}

// No handshake takes place here: the first Read or Write on the new socket runs it, so a slow
// client does not hold up the accepting thread.
int TLSSocket::Accept(Socket*& out) {
  out = nullptr;
  auto* accepted = new (std::nothrow) TLSSocket(context, handshakeSeconds, std::string());
  if (accepted == nullptr) return ERR_NX_MEMORY;
  Socket* made = nullptr;
  int rc = AcceptInto(accepted, made);  // destroys it when no connection came
  if (made == nullptr) return rc;
  rc = accepted->Block(0);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(accepted->sslLock);
    accepted->ssl = NewConnection(context.get(), accepted->Descriptor(), true);
    if (accepted->ssl == nullptr) rc = ERR_NX_MEMORY;
  }
  if (rc < 0) {
    Socket::Destroy(accepted);
    return rc;
  }
  out = accepted;
  return 0;
}

template <typename Op>
int TLSSocket::Transfer(int length, int* count, Op op) {
  // Even an empty transfer completes the handshake first and reports its failure. The handshake
  // runs under its own time limit; the default time-out then starts afresh for the data.
  int rc = Handshake();
  if (rc < 0) return rc;
  if (length <= 0) return 0;
  const int descriptor = EnterCall();
  if (descriptor < 0) {
    return descriptor == kClosedSocket ? ERR_NXC_DISCONNECT : ERR_NXC_SOCK_NOT_VALID;
  }
  rc = Drive(descriptor, TimeoutMilliseconds(DefaultTimeout()), op, count);
  LeaveCall();
  if (rc < 0) *count = 0;
  return rc;
}

int TLSSocket::Read(void* buffer, int length, int* got) {
  int ignored = 0;
  if (got == nullptr) got = &ignored;
  *got = 0;
  if (HandOutPendingWord(buffer, length, got)) return 0;
  return Transfer(length, got,
                  [&](SSL* connection) { return SSL_read(connection, buffer, length); });
}

// After ERR_NXC_WOULD_BLOCK written is 0 although part of the data may be on its way; OpenSSL
// expects the next write to bring the same bytes and length.
int TLSSocket::Write(void* buffer, int length, int /*flag*/, int* written) {
  int ignored = 0;
  if (written == nullptr) written = &ignored;
  *written = 0;
  // Without partial writes, SSL_write answers only once all bytes are out.
  return Transfer(length, written,
                  [&](SSL* connection) { return SSL_write(connection, buffer, length); });
}

int TLSSocket::SetDefaultTimeout(int seconds) {
  const int previous = BSDSocket::SetDefaultTimeout(seconds);
  (void)Block(0);  // every wait is a poll; a failure shows on the next call
  return previous;
}

int TLSSocket::WaitForInput(int seconds, int* elapsed) {
  {
    // Decrypted bytes held by OpenSSL do not show on the descriptor. If a record held 100 bytes
    // and Read took 40, poll could wait although 60 are ready.
    std::lock_guard<std::mutex> lock(sslLock);
    if (ssl != nullptr && SSL_pending(ssl) > 0) {
      if (elapsed != nullptr) *elapsed = 0;
      return 1;
    }
  }
  return BSDSocket::WaitForInput(seconds, elapsed);
}

int TLSSocket::Close() {
  // close_notify belongs to a finished handshake; a socket that is closed already skips it.
  if (handshakeState.load(std::memory_order_acquire) > 0 && !IsClosed()) {
    const int descriptor = EnterCall();
    if (descriptor >= 0) {
      {
        std::lock_guard<std::mutex> lock(sslLock);
        // One try: close_notify goes out if the socket takes it now; the
        // peer's answer is not awaited.
        if (ssl != nullptr) (void)SSL_shutdown(ssl);
        ERR_clear_error();
      }
      LeaveCall();
    }
  }
  return BSDSocket::Close();
}
