// The communication interface: how the rest of the system talks to a
// partner (send and receive transport jobs, ask for ids, set properties,
// name the partner, close), the static operations that make communications
// and start and stop the transport, and the owner interface NxCommUser.
//
// Thread-safety: the transport's start-up and tear-down run once each under
// a lock of their own; the multiplexed pipe (inc/internal/nxmxpipe.h) says
// what its operations guard.
#ifndef NX_INC_INTERNAL_NXCOMM_H_
#define NX_INC_INTERNAL_NXCOMM_H_

#include <atomic>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

struct sockaddr;
class CommJob;
class Connection;
class NxResourceWatcher;
class Protocol;
class Communication;

// Communication states.
#define NX_COMM_OPEN 0u
#define NX_COMM_CLOSED_BY_PIPE 1u  // by the pipe's own receiver, sender or keep-alive
#define NX_COMM_CLOSED 3u

// The default timeout of a communication's sockets, in seconds.
#define NX_COMM_DEFAULT_TIMEOUT 10u

// Called when a socket wait times out: direction 1 sending, 0 receiving.
// 1 asks the pipe to time out its waiting jobs with ERR_NXC_TIMEOUT.
using NxCommTimeoutHandler = int (*)(Communication* communication, int direction);

// The base of everything that owns communications.
class NX_EXPORT NxCommUser {
 public:
  virtual int FlushAllPipes();
  virtual int HandleEvent();
  virtual ~NxCommUser();
};

// Four texts and one object, owned and freed with the record.
class NX_EXPORT NxCommInfo {
 public:
  NxCommInfo() = default;
  ~NxCommInfo();
  NxCommInfo(const NxCommInfo&) = delete;
  NxCommInfo& operator=(const NxCommInfo&) = delete;

  char* protocol = nullptr;  // new[]
  char* host = nullptr;      // new[]
  char* service = nullptr;   // new[]
  char* text = nullptr;      // new[]
  NxCommUser* object = nullptr;
};

class NX_EXPORT Communication {
 public:
  Communication();

  // Virtual operations in slot order.
  virtual int Release();
  virtual bool IsEqual(sockaddr* address, Protocol* protocol);
  // 1 when host, service and protocol name the partner, 0 when not, or
  // the resolution's error.
  virtual int IsMyPartner(const char* host, const char* service, const char* protocolName);
  virtual bool IsConnected();
  virtual int NamePartner(char* buffer, int length);
  virtual const char* NamePartnersHost();
  virtual int Send(CommJob* job, int blocking);
  virtual int Receive(CommJob* job, int blocking);
  virtual int HasBeenReceived(u32 first, u32 second, u16& received);
  virtual int ForceClose();
  virtual int HandleNetworkInput();
  virtual int GetStat();
  virtual int SetProperty(u32 id, char* text, u32 value);
  virtual int GetProperty(u32 id, char* text, u32& value);
  virtual int ControlCommand(int command, char* text, u32 value);
  // 1, 2, 3, ...; never 0 or the async id (after either: 2 again).
  virtual u32 NextID();
  virtual u32 AsyncID();
  virtual ~Communication();

  NxResourceWatcher* ResourceWatcher() const { return watcher; }
  u32 State() const { return state.load(std::memory_order_acquire); }
  Connection* GetConnection() const { return connection; }
  // Whether the communication's bytes travel inside TLS, and whether its
  // peer showed a client certificate that was verified. Both answer false
  // before the handshake is done.
  bool IsOverTls() const;
  bool HasVerifiedPeerCertificate() const;
  NxCommUser* Owner() const { return owner; }
  void SetOwner(NxCommUser* user) { owner = user; }
  void SetTimeoutHandler(NxCommTimeoutHandler handler) { timeoutHandler = handler; }
  NxCommTimeoutHandler TimeoutHandler() const { return timeoutHandler; }
  u32 Direction() const { return direction; }
  u32 ReferenceCount() const { return referenceCount; }
  // REQUIRES: the caller holds "allMXPipes".
  void SetReferenceCount(u32 value) { referenceCount = value; }
  u32 MessagesReceived() const { return messagesReceived.load(std::memory_order_relaxed); }
  u32 MessagesSent() const { return messagesSent.load(std::memory_order_relaxed); }
  u32 BytesReceived() const { return bytesReceived.load(std::memory_order_relaxed); }
  u32 BytesSent() const { return bytesSent.load(std::memory_order_relaxed); }

  static int SetDefaultTimeout(Communication* communication, int seconds);
  static const char* ErrorString(int code);
  // The protocol and a new address (the caller frees it through the
  // protocol) for host, service and protocol name.
  static int Resolve(const char* host, const char* service, const char* protocolName,
                     sockaddr*& address, Protocol*& protocol);
  // A pipe to host and service (starting the transport when needed).
  static int Connect(const char* host, const char* service, const char* protocolName,
                     Communication*& out, const char* serverName, u16 replication);
  // A pipe with its threads over an accepted connection (owned by the pipe).
  static int Use(Connection* connection, Communication*& out);
  // A pipe without threads whose owner reads its input.
  static int UseSimple(Connection* connection, Communication*& out);
  // Once per process; 0 when already done.
  static int Init();
  static void DeInit();
  // A diagnostic dump of every pipe to the debug channel.
  static void _Debug();

  Communication(const Communication&) = delete;
  Communication& operator=(const Communication&) = delete;

 protected:
  u32 direction = 0;
  u32 defaultTimeout = NX_COMM_DEFAULT_TIMEOUT;
  NxCommTimeoutHandler timeoutHandler;
  NxCommUser* owner = nullptr;  // not owned
  Connection* connection = nullptr;  // owned
  // Every caller thread takes job ids and counts its messages: lock-free,
  // so that callers of one pipe do not queue behind each other for them.
  std::atomic<u32> idCounter{1};
  u32 referenceCount = 0;  // guarded by "allMXPipes"
  std::atomic<u32> messagesReceived{0};
  std::atomic<u32> messagesSent{0};
  std::atomic<u32> bytesReceived{0};
  std::atomic<u32> bytesSent{0};
  std::atomic<u32> state{NX_COMM_CLOSED};
  NxResourceWatcher* watcher = nullptr;  // owned by the pipe
  std::atomic<u32> flags{0};
  std::atomic<i32> asyncId{-1};
};

// Writes a debug trace and never asks for jobs to be timed out: 0.
NX_EXPORT int defaultTimeoutHandler(Communication* communication, int direction);

// The transport's start and stop: 1 counts a start (the first one starts the
// transport), 0 counts one off (the last one stops it).
extern "C" NX_EXPORT void ___NxCommContext(int start);

#endif  // NX_INC_INTERNAL_NXCOMM_H_
