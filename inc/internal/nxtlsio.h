// TLS for the transport's connections and the key exchange: the contexts
// both ends use and the bounded I/O over a non-blocking socket. Every
// context speaks TLS 1.2 or later with OpenSSL's default cipher suites at
// security level 2, without anonymous, null or triple-DES suites, and
// without renegotiation.
//
// Thread-safe: each call works on the connection it is given.
#ifndef NX_INC_INTERNAL_NXTLSIO_H_
#define NX_INC_INTERNAL_NXTLSIO_H_

#include <chrono>
#include <string>

#include "inc/nxexport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

using NxTlsDeadline = std::chrono::steady_clock::time_point;

// A new server or client context; null when OpenSSL refuses one.
NX_EXPORT SSL_CTX* NxNewTlsContext(bool server);

// Makes the context verify its peer's certificate chain against the PEM
// file `caFile` (empty: the system's trust store): false when they cannot
// be loaded.
NX_EXPORT bool NxTlsTrust(SSL_CTX* ctx, const std::string& caFile);

// Makes a client connection verify that the peer's certificate names
// `name`, a host name or a dotted address, and sends it as the server
// name: false when OpenSSL refuses it.
NX_EXPORT bool NxTlsExpectPeer(SSL* ssl, const std::string& name);

// Keeps writes to a connection the peer closed from raising SIGPIPE in
// the calling thread while it lives (OpenSSL writes with plain write):
// blocks the signal, takes away one that such a write raised, and
// restores the thread's signal mask.
class NX_EXPORT NxSigPipeGuard {
 public:
  NxSigPipeGuard();
  ~NxSigPipeGuard();
  NxSigPipeGuard(const NxSigPipeGuard&) = delete;
  NxSigPipeGuard& operator=(const NxSigPipeGuard&) = delete;

 private:
  bool wasPending = false;
  bool wasBlocked = false;
};

// Loads a PEM certificate (chain) and its private key into the context:
// false when either is refused or they do not belong together.
NX_EXPORT bool NxTlsUseCertificate(SSL_CTX* ctx, const std::string& certificate,
                         const std::string& privateKey);

// Puts the socket into non-blocking mode; false when it cannot.
NX_EXPORT bool NxSetNonBlocking(int fd);

// Each runs until it is done, it fails, the deadline passes, or `stopFd`
// (ignored when negative) becomes readable.
// Handshake (accept or connect, as the connection's state says).
NX_EXPORT bool NxTlsHandshake(SSL* ssl, int fd, NxTlsDeadline deadline, int stopFd);
// Writes all `length` bytes.
NX_EXPORT bool NxTlsWriteAll(SSL* ssl, int fd, const void* data, int length, NxTlsDeadline deadline,
                   int stopFd);
// Reads what the next record gives, at most `size` bytes: their count, or
// -1 on failure, end of the connection, time-out or stop.
NX_EXPORT int NxTlsReadSome(SSL* ssl, int fd, void* buffer, int size, NxTlsDeadline deadline, int stopFd);
// Reads exactly `length` bytes, across as many records as they take.
NX_EXPORT bool NxTlsReadExactly(SSL* ssl, int fd, void* buffer, int length, NxTlsDeadline deadline,
                      int stopFd);

#endif  // NX_INC_INTERNAL_NXTLSIO_H_
