// TLS contexts and bounded TLS I/O.
#include "inc/internal/nxtlsio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace {

// OpenSSL's defaults without the suites that give the key away to anyone
// on the path (anonymous key exchange, no encryption) or are too weak.
constexpr char kCipherList[] = "DEFAULT:!aNULL:!eNULL:!3DES:!RC4:!MD5";

// Waits until `fd` is ready for `events`: false on time-out, stop or a
// poll failure other than an interruption.
bool WaitFor(int fd, short events, NxTlsDeadline deadline, int stopFd) {
  for (;;) {
    // Whole milliseconds, cut down: with 0.9 ms left the count is 0 and the wait ends here, so
    // poll gets at least 1 and no negative value, which it would take as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      // The time left is worked out anew, so a run of signals does not stretch the deadline.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;  // the deadline is checked again
    // A stop request wins even when fd is ready too.
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

// Runs `op` until it gives a positive result: that result, 0 for a clean
// end of the connection, -1 for anything else.
template <class Op>
int Drive(SSL* ssl, int fd, NxTlsDeadline deadline, int stopFd, Op op) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; an entry left by earlier work would
    // turn a plain want-read into a fatal error.
    ERR_clear_error();
    const int r = op();
    if (r > 0) return r;
    const int error = SSL_get_error(ssl, r);
    short events = 0;
    // The direction comes from OpenSSL, not from op: a read may have to send first, and a write
    // may have to receive.
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // Zero return means the peer sent close_notify. A TCP connection that ends without it gives
      // -1.
      return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    if (!WaitFor(fd, events, deadline, stopFd)) return -1;
  }
}

}  // namespace

// The signal mask belongs to the thread, so the guard must be created and destroyed on the thread
// that writes. What was pending or blocked before is kept for the destructor.
NxSigPipeGuard::NxSigPipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  (void)sigpending(&pending);
  wasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  sigset_t old;
  sigemptyset(&old);
  (void)pthread_sigmask(SIG_BLOCK, &block, &old);
  wasBlocked = sigismember(&old, SIGPIPE) == 1;
}

NxSigPipeGuard::~NxSigPipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  (void)sigpending(&pending);
  // Taken off before SIGPIPE is unblocked, or it would be delivered at that moment. One that was
  // pending beforehand is not ours and stays.
  if (!wasPending && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    const timespec now = {0, 0};
    (void)sigtimedwait(&only, nullptr, &now);  // the one our writes raised
  }
  if (!wasBlocked) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    (void)pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
}

SSL_CTX* NxNewTlsContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_security_level(ctx, 2);
  // A renegotiation could change the peer's identity after it was checked.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool NxTlsTrust(SSL_CTX* ctx, const std::string& caFile) {
  const bool loaded = caFile.empty()
                          ? SSL_CTX_set_default_verify_paths(ctx) == 1
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
  if (!loaded) {
    ERR_clear_error();
    return false;
  }
  // On a client this ends the handshake when the server's certificate does not verify; on a server
  // it asks for a certificate but lets a client without one through.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

// Must run before the handshake. A dotted IPv4 address is checked against the certificate's
// address entries and is not sent as SNI, which carries host names alone.
bool NxTlsExpectPeer(SSL* ssl, const std::string& name) {
  in_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  }
  return SSL_set1_host(ssl, name.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

bool NxTlsUseCertificate(SSL_CTX* ctx, const std::string& certificate,
                         const std::string& privateKey) {
  const bool ok = SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, privateKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool NxSetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool NxTlsHandshake(SSL* ssl, int fd, NxTlsDeadline deadline, int stopFd) {
  return Drive(ssl, fd, deadline, stopFd, [ssl] { return SSL_do_handshake(ssl); }) > 0;
}

bool NxTlsWriteAll(SSL* ssl, int fd, const void* data, int length, NxTlsDeadline deadline,
                   int stopFd) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // p and length move on after a success and not before, so a retry inside Drive repeats the
    // same arguments, as OpenSSL demands. One deadline spans the whole loop.
    const int n = Drive(ssl, fd, deadline, stopFd, [&] { return SSL_write(ssl, p, length); });
    if (n <= 0) return false;
    p += n;
    length -= n;
  }
  return true;
}

int NxTlsReadSome(SSL* ssl, int fd, void* buffer, int size, NxTlsDeadline deadline, int stopFd) {
  const int n = Drive(ssl, fd, deadline, stopFd, [&] { return SSL_read(ssl, buffer, size); });
  // A clean end (0) becomes -1 too, so callers see either the bytes read or a failure.
  return n > 0 ? n : -1;
}

bool NxTlsReadExactly(SSL* ssl, int fd, void* buffer, int length, NxTlsDeadline deadline,
                      int stopFd) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    const int n = NxTlsReadSome(ssl, fd, p, length, deadline, stopFd);
    if (n <= 0) return false;
    p += n;
    length -= n;
  }
  return true;
}
