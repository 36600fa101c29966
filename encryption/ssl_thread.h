// The SSL key server: one thread per process that listens on its own TCP
// port, makes a fresh random session key with a random 4-byte key id for
// every client that connects over TLS, sends both and keeps the pair,
// until the server side of that client's connection fetches the key by
// its id. Connections are served one at a time, each within a time limit.
// Keys that nobody fetches expire; every key is overwritten when it goes.
//
// The process's key server is g_pSSLThread (null when there is none). It
// is made, and tested for, under one process-wide lock
// (NxStartSSLKeyServer) and stopped and joined by NxStopSSLKeyServer,
// which also runs when the module is unloaded.
//
// Thread-safe: the session table is guarded by the thread's section; the
// TLS context and the listening socket belong to the key server's thread.
#ifndef NX_ENCRYPTION_SSL_THREAD_H_
#define NX_ENCRYPTION_SSL_THREAD_H_

#include <atomic>
#include <unordered_map>

#include "inc/internal/nxtlsio.h"
#include "inc/nxexport.h"
#include "inc/nxsessioninfo.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class NxEncryptionKeyInterface;

constexpr u16 NxSSL_DEFAULT_PORT = 6061;
constexpr u32 NxSSL_KEY_ID_LENGTH = 4;        // sent on the wire
constexpr u32 NxSSL_SESSION_KEY_LENGTH = 32;  // sent on the wire
constexpr int NxSSL_KEY_ATTEMPTS = 100;       // fresh ids tried per client
// How long one connection (handshake and both requests) may take, unless
// the server's description sets "keyExchangeTimeout" (milliseconds).
constexpr int NxSSL_DEFAULT_CONNECTION_LIMIT_MS = 10000;
// How long a session key waits for its server security.
constexpr u64 NxSSL_SESSION_KEY_LIFETIME_MS = 60000;
// The pause between attempts to listen while the port is taken.
constexpr int NxSSL_LISTEN_RETRY_PAUSE_MS = 200;

class NX_EXPORT NxSSLThread : public NxThread {
 public:
  // Seams of the tests: the clock of key expiry (milliseconds) and the
  // random source (OpenSSL's RAND_bytes contract: 1 on success).
  using Clock = u64 (*)();
  using RandomSource = int (*)(unsigned char* bytes, int count);

  explicit NxSSLThread(u16 port);
  // Frees the context, overwrites and frees every key.
  ~NxSSLThread() override;

  void* Work(void* argument) override;
  void* Init(void* argument) override;
  void* Cleanup(void* argument) override;
  // Serves one accepted connection; always 0.
  virtual int handle_connection(char* peer, int sock, unsigned char* unused);
  // A fresh key id and session key from the random source, owned by the
  // caller; ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT (both null)
  // when the source fails.
  virtual int CreateKey(NxEncryptionKeyInterface*& id, NxEncryptionKeyInterface*& key);
  // listenError while it is not 0; else ERR_NX_BUFFER_CORRUPTED for an id
  // that is not 4 bytes, ERR_NX_KEY_NOT_FOUND for an unknown or expired
  // one, else the key copied into `key`.
  virtual int GetKey(const NxEncryptionKeyInterface* id, NxEncryptionKeyInterface* key);
  // Removes (and overwrites) the id's key: ERR_NX_BUFFER_CORRUPTED, the
  // table's ERR_NX_RANGE for an unknown id, else 0.
  virtual int UnRegisterKey(const NxEncryptionKeyInterface* id);

  // Prepares the TLS context with the server's certificate and key: 0,
  // ERR_NX_SSL_SERVER_CONNECTION or ERR_NX_SSL_CERTIFICATE (with the
  // console line "SSLERROR: Can not find certificate file!").
  int InitSSL(u16 port);

  void SetConnectionLimit(int milliseconds) { connectionLimitMs = milliseconds; }
  void SetClock(Clock now) { clock.store(now, std::memory_order_relaxed); }
  void SetRandomSource(RandomSource source) { random.store(source, std::memory_order_relaxed); }
  int GetListenError() const { return listenError.load(std::memory_order_acquire); }
  // The attempts to listen so far, and the port listened on (0 before).
  u32 GetListenAttempts() const { return listenAttempts.load(std::memory_order_acquire); }
  u16 GetBoundPort() const { return boundPort.load(std::memory_order_acquire); }
  // Keys in the table.
  u32 KeyCount();

 private:
  friend int NxStartSSLKeyServer(u16 port, int connectionLimitMs);
  friend void NxStopSSLKeyServer();

  u64 Now() const;
  // Removes every key whose time has passed. REQUIRES: the section is held.
  void nts_ExpireKeys();
  // Serves connections on one listening socket until it fails or a stop.
  void ServeListener(int listenSock);

  NxSessionInfoHashTable sessions;  // guarded by `section`
  NxMTObj section;
  u16 port;
  SSL_CTX* ctx = nullptr;
  std::atomic<int> listenError{0};

  std::unordered_map<u32, u64> expiry;  // key id to expiry time; guarded by `section`
  int connectionLimitMs = NxSSL_DEFAULT_CONNECTION_LIMIT_MS;
  std::atomic<Clock> clock{nullptr};
  std::atomic<RandomSource> random{nullptr};
  std::atomic<u32> listenAttempts{0};
  std::atomic<u16> boundPort{0};
  int stopFd = -1;                // readable once a stop was asked for; not owned
  const std::atomic<bool>* stopping = nullptr;  // the stop request; not owned
  NxTlsDeadline connectionStart;  // of the connection being served
};

// The process's key server, null when there is none.
extern "C" NX_EXPORT NxSSLThread* g_pSSLThread;

// Under the process-wide lock: when there is no key server, makes one for
// the port, prepares it and starts it; a failure leaves none. 0 when a key
// server runs afterwards (this one or an earlier one), else InitSSL's or
// the start's error.
NX_EXPORT int NxStartSSLKeyServer(u16 port, int connectionLimitMs);
// Stops the key server, waits until its thread has left the module's code
// and clears g_pSSLThread. Nothing when there is none.
NX_EXPORT void NxStopSSLKeyServer();

// Runs `use` with the key server under the process-wide lock, so that it
// cannot be stopped meanwhile; -1 when there is none.
template <class Use>
int NxWithSSLKeyServer(Use use);

// The lock NxWithSSLKeyServer holds; taken and left by these two.
NX_EXPORT void NxLockSSLKeyServer();
NX_EXPORT void NxUnlockSSLKeyServer();

template <class Use>
int NxWithSSLKeyServer(Use use) {
  NxLockSSLKeyServer();
  const int rc = g_pSSLThread != nullptr ? use(*g_pSSLThread) : -1;
  NxUnlockSSLKeyServer();
  return rc;
}

#endif  // NX_ENCRYPTION_SSL_THREAD_H_
