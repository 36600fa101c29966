// The SSL key server.
#include "encryption/ssl_thread.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "encryption/security_config.h"
#include "encryption/socket_helpers.h"
#include "inc/nxcond.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxservercontext.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxsyslog.h"

NxSSLThread* g_pSSLThread = nullptr;

namespace {

constexpr int kRequestBytes = 1024;  // the most one request read takes
// How often an idle key server wakes to expire keys.
constexpr int kIdleWakeMs = 1000;

// What the process keeps beside its key server: the lock that makes
// testing for a key server and making one a single step, the stop
// request with the pipe that wakes the thread, and the counter that tells
// when the thread has left this module's code. The thread deletes itself
// when its work ends, so none of this lives in the thread object. Its
// destructor runs when the module is unloaded, before the code goes.
struct KeyServerControl {
  std::mutex lock;
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};                // [0] read by the thread, [1] written by the stopper
  NxResourceWatcher* running = nullptr;  // made on first start; owned

  ~KeyServerControl() {
    {
      std::lock_guard<std::mutex> guard(lock);
      Stop();
    }
    delete running;
    if (wake[0] >= 0) (void)close(wake[0]);
    if (wake[1] >= 0) (void)close(wake[1]);
  }

  // REQUIRES: `lock` is held.
  void Stop() {
    if (g_pSSLThread == nullptr) return;
    stopping.store(true);
    const char signal = 1;
    (void)!write(wake[1], &signal, 1);  // without it the flag stops the thread within a second
    // The thread deletes itself after its work; the counter drops once it
    // has left this module's code.
    (void)running->WaitForZero(0);
    g_pSSLThread = nullptr;
    char drained;
    while (read(wake[0], &drained, 1) == 1) {
    }
    stopping.store(false);
  }
};

KeyServerControl& Control() {
  static KeyServerControl control;
  return control;
}

u64 SteadyMilliseconds() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

// The key table's and the wire's key id: 4 bytes as a 32-bit value.
u32 IdValue(const NxEncryptionKeyInterface* id) {
  u32 value = 0;
  std::memcpy(&value, id->Get(), sizeof value);
  return value;
}

bool IsKeyId(const NxEncryptionKeyInterface* id) {
  return id != nullptr && id->GetLen() == NxSSL_KEY_ID_LENGTH && id->Get() != nullptr;
}

// Waits for the stop request up to `milliseconds`; true when it came.
bool StopRequested(int stopFd, const std::atomic<bool>& stopping, int milliseconds) {
  pollfd fd = {stopFd, POLLIN, 0};
  const int n = poll(&fd, 1, milliseconds);
  return (n > 0 && (fd.revents & POLLIN) != 0) || stopping.load();
}

void ConsoleLines(const char* first, const char* second) {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  *console << ARROW << first << endl;
  if (second != nullptr) *console << ARROW << second << endl;
}

// The thread-tracing debug event of the thread's start and end.
void TraceLife(const char* text, NxSSLThread* thread) {
  smp_debug* debugger = GetDebugger();
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (debugger == nullptr || !debugger->Has(NxDEBUG_THREAD_LIFE) || dispatcher == nullptr) return;
  NxDebugEvent event(NxDEBUG_THREAD_LIFE);
  event << text << static_cast<void*>(thread);
  dispatcher->Dispatch(&event);
}

}  // namespace

NxSSLThread::NxSSLThread(u16 serverPort) : NxThread("NxSSLThread", nullptr, 1), port(serverPort) {}

NxSSLThread::~NxSSLThread() {
  SSL_CTX_free(ctx);
  // The table overwrites and frees the keys it holds.
}

void* NxSSLThread::Init(void* /*argument*/) {
  TraceLife("NxSSLThread::Init ", this);
  return nullptr;
}

void* NxSSLThread::Cleanup(void* /*argument*/) {
  TraceLife("NxSSLThread::Cleanup ", this);
  return nullptr;
}

u64 NxSSLThread::Now() const {
  const Clock now = clock.load(std::memory_order_relaxed);
  return now != nullptr ? now() : SteadyMilliseconds();
}

int NxSSLThread::InitSSL(u16 /*listenPort*/) {
  listenError.store(0, std::memory_order_release);
  if (GetStatus() == NxTHREAD_RUNNING) return 0;
  if (ctx == nullptr) {
    ctx = NxNewTlsContext(true);
    if (ctx == nullptr) return ERR_NX_SSL_SERVER_CONNECTION;
  }
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_sess_set_cache_size(ctx, 128);
  const std::string certificate = NxSecurityDescFile(kNxOwnServerName, "certificateFile");
  const std::string privateKey = NxSecurityDescFile(kNxOwnServerName, "privateKeyFile");
  if (!NxTlsUseCertificate(ctx, certificate, privateKey)) {
    ConsoleLines("SSLERROR: Can not find certificate file!", nullptr);
    return ERR_NX_SSL_CERTIFICATE;
  }
  return 0;
}

void* NxSSLThread::Work(void* /*argument*/) {
  while (!stopping->load()) {
    listenAttempts.fetch_add(1, std::memory_order_acq_rel);
    int listenSock = -1;
    if (!init_server(&listenSock, port)) {
      listenError.store(ERR_NX_SSL_PORT_PROBLEM, std::memory_order_release);
      if (StopRequested(stopFd, *stopping, NxSSL_LISTEN_RETRY_PAUSE_MS)) break;
      continue;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(listenSock, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      boundPort.store(ntohs(bound.sin_port), std::memory_order_release);
    }
    listenError.store(0, std::memory_order_release);
    ServeListener(listenSock);
    (void)shutdown(listenSock, SHUT_RD);  // the socket is closed anyway
    (void)close(listenSock);
  }
  return nullptr;
}

void NxSSLThread::ServeListener(int listenSock) {
  (void)NxSetNonBlocking(listenSock);  // a connection gone before accept must not block
  for (;;) {
    pollfd fds[2] = {{listenSock, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int n = poll(fds, 2, kIdleWakeMs);
    if (stopping->load() || (fds[1].revents & POLLIN) != 0) return;
    {
      section.BeginCriticalSection();
      nts_ExpireKeys();
      section.EndCriticalSection();
    }
    if (n < 0 && errno != EINTR) return;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int sock = -1;
    char* peer = nullptr;
    // The peer's name look-ups count against the connection's time.
    connectionStart = std::chrono::steady_clock::now();
    if (!do_accept(listenSock, &sock, &peer)) return;  // a fresh listening socket
    (void)handle_connection(peer, sock, nullptr);
    OPENSSL_free(peer);
    (void)shutdown(sock, SHUT_RDWR);  // closed anyway
    (void)close(sock);
  }
}

int NxSSLThread::handle_connection(char* /*peer*/, int sock, unsigned char* /*unused*/) {
  const NxTlsDeadline deadline = connectionStart + std::chrono::milliseconds(connectionLimitMs);
  const NxSigPipeGuard quiet;  // a client that went away must not end the process
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return 0;
  (void)SSL_clear(ssl);
  BIO* bio = BIO_new_socket(sock, BIO_NOCLOSE);
  if (bio == nullptr || !NxSetNonBlocking(sock)) {
    BIO_free(bio);
    SSL_free(ssl);
    return 0;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  const bool verbose = NxServerVerbosity() > 1;
  if (!NxTlsHandshake(ssl, sock, deadline, stopFd)) {
    if (verbose) {
      char text[256];
      const unsigned long error = ERR_peek_last_error();
      ERR_error_string_n(error != 0 ? error : static_cast<unsigned long>(SSL_get_error(ssl, -1)),
                         text, sizeof text);
      ConsoleLines("SSLERROR: ", text);
    }
    ERR_clear_error();
    SSL_free(ssl);
    return 0;
  }
  if (verbose) {
    char description[129] = {};
    (void)SSL_CIPHER_description(SSL_get_current_cipher(ssl), description, 128);
    description[std::strcspn(description, "\n")] = '\0';
    ConsoleLines("SSLSECURITY CIPHER:", description);
  }

  unsigned char request[kRequestBytes];
  NxEncryptionKeyInterface* id = nullptr;
  NxEncryptionKeyInterface* key = nullptr;
  bool registered = false;
  bool sent = false;
  if (NxTlsReadSome(ssl, sock, request, sizeof request, deadline, stopFd) > 0) {
    for (int attempt = 0; attempt < NxSSL_KEY_ATTEMPTS; ++attempt) {
      delete id;  // the pair of a refused attempt; the keys overwrite themselves
      delete key;
      if (CreateKey(id, key) < 0) {
        NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                                    "SSL key server: no random bytes for a session key; the "
                                    "connection is closed without a key");
        break;
      }
      section.BeginCriticalSection();
      nts_ExpireKeys();
      registered = sessions.Insert(id, key) == 0;
      if (registered) expiry[IdValue(id)] = Now() + NxSSL_SESSION_KEY_LIFETIME_MS;
      section.EndCriticalSection();
      if (registered) break;
    }
    // After 100 refused ids the last pair is still sent: the client's
    // secure start then fails on the server side with an unknown id.
    sent = id != nullptr && key != nullptr &&
           NxTlsWriteAll(ssl, sock, id->Get(), NxSSL_KEY_ID_LENGTH, deadline, stopFd) &&
           NxTlsReadSome(ssl, sock, request, sizeof request, deadline, stopFd) > 0 &&
           NxTlsWriteAll(ssl, sock, key->Get(), NxSSL_SESSION_KEY_LENGTH, deadline, stopFd);
  }
  // A key the client never received serves nobody.
  if (registered && !sent) (void)UnRegisterKey(id);
  delete id;
  delete key;
  OPENSSL_cleanse(request, sizeof request);
  ERR_clear_error();
  if (sent) (void)SSL_shutdown(ssl);  // quiet: nothing is waited for
  SSL_free(ssl);
  return 0;
}

int NxSSLThread::CreateKey(NxEncryptionKeyInterface*& id, NxEncryptionKeyInterface*& key) {
  id = nullptr;
  key = nullptr;
  unsigned char bytes[NxSSL_KEY_ID_LENGTH + NxSSL_SESSION_KEY_LENGTH];
  const RandomSource source = random.load(std::memory_order_relaxed);
  const int ok = source != nullptr ? source(bytes, sizeof bytes) : RAND_bytes(bytes, sizeof bytes);
  if (ok != 1) {
    OPENSSL_cleanse(bytes, sizeof bytes);
    return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
  }
  id = new (std::nothrow) NxEncryptionKey(bytes, NxSSL_KEY_ID_LENGTH);
  key = new (std::nothrow) NxEncryptionKey(bytes + NxSSL_KEY_ID_LENGTH, NxSSL_SESSION_KEY_LENGTH);
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (id == nullptr || key == nullptr || id->GetLen() != NxSSL_KEY_ID_LENGTH ||
      key->GetLen() != NxSSL_SESSION_KEY_LENGTH) {
    delete id;
    delete key;
    id = nullptr;
    key = nullptr;
    return ERR_NX_MEMORY;
  }
  return 0;
}

int NxSSLThread::GetKey(const NxEncryptionKeyInterface* id, NxEncryptionKeyInterface* key) {
  const int error = listenError.load(std::memory_order_acquire);
  if (error != 0) return error;
  section.BeginCriticalSection();
  nts_ExpireKeys();
  const int rc = sessions.GetValue(id, key);
  section.EndCriticalSection();
  return rc;
}

int NxSSLThread::UnRegisterKey(const NxEncryptionKeyInterface* id) {
  if (!IsKeyId(id)) return ERR_NX_BUFFER_CORRUPTED;
  section.BeginCriticalSection();
  const int rc = sessions.Delete(id);
  expiry.erase(IdValue(id));
  section.EndCriticalSection();
  return rc;
}

u32 NxSSLThread::KeyCount() {
  section.BeginCriticalSection();
  const u32 n = static_cast<u32>(expiry.size());
  section.EndCriticalSection();
  return n;
}

void NxSSLThread::nts_ExpireKeys() {
  const u64 now = Now();
  for (auto it = expiry.begin(); it != expiry.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    NxEncryptionKey id(&it->first, NxSSL_KEY_ID_LENGTH);
    (void)sessions.Delete(&id);  // the table overwrites the key
    it = expiry.erase(it);
  }
}

void NxLockSSLKeyServer() { Control().lock.lock(); }
void NxUnlockSSLKeyServer() { Control().lock.unlock(); }

int NxStartSSLKeyServer(u16 port, int connectionLimitMs) {
  KeyServerControl& control = Control();
  std::lock_guard<std::mutex> guard(control.lock);
  if (g_pSSLThread != nullptr) return 0;
  if (control.wake[0] < 0) {
    if (pipe(control.wake) != 0) {
      control.wake[0] = control.wake[1] = -1;
      return ERR_NX_SSL_SERVER_CONNECTION;
    }
    (void)NxSetNonBlocking(control.wake[0]);  // drained after every stop
  }
  if (control.running == nullptr) {
    control.running = new (std::nothrow) NxResourceWatcher();
    if (control.running == nullptr) return ERR_NX_MEMORY;
  }
  auto* thread = new (std::nothrow) NxSSLThread(port);
  if (thread == nullptr) return ERR_NX_MEMORY;
  if (connectionLimitMs > 0) thread->SetConnectionLimit(connectionLimitMs);
  int rc = thread->InitSSL(port);
  if (rc < 0) {
    delete thread;
    return rc;
  }
  control.stopping.store(false);
  thread->stopFd = control.wake[0];
  thread->stopping = &control.stopping;
  thread->SetThreadCounter(control.running);
  rc = thread->Start(nullptr);
  if (rc < 0) {
    delete thread;  // never ran
    return rc;
  }
  g_pSSLThread = thread;
  return 0;
}

void NxStopSSLKeyServer() {
  KeyServerControl& control = Control();
  std::lock_guard<std::mutex> guard(control.lock);
  control.Stop();
}
