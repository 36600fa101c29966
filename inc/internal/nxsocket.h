// The socket layer: one operating-system stream socket behind the abstract
// `Socket`, implemented for POSIX by `BSDSocket`. Every system error becomes
// a transport result code (ERR_NXC_*); host and service resolution and the
// address handling come from the socket's protocol (inc/internal/nxprotocol.h).
//
// Thread-safety: a socket has one reader (a pipe's receiver) and writers
// that the pipe serialises. `Close` may come from any thread: it shuts the
// connection down at once, which wakes a blocked reader or writer, and the
// descriptor is released only when no call on it is in flight (at the
// latest by the destructor), so a descriptor number that the process gives
// to a new file never reaches an old caller.
#ifndef NX_INC_INTERNAL_NXSOCKET_H_
#define NX_INC_INTERNAL_NXSOCKET_H_

#include <atomic>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

struct sockaddr;
class Protocol;
class NxLList;

// A socket default timeout that means "no limit", and the value that
// SetDefaultTimeout turns into the standard timeout of 30 seconds.
#define NX_SOCKET_NO_TIMEOUT (-1)
#define NX_SOCKET_STANDARD_TIMEOUT (-2)
#define NX_SOCKET_STANDARD_TIMEOUT_SECONDS 30
// The backlog of a listening socket.
#define NX_SOCKET_BACKLOG 5
// ActionPending waits without limit for this many seconds.
#define NX_SOCKET_WAIT_FOREVER 0xFFFFFFFFu

class NX_EXPORT Socket {
 public:
  Socket();

  // Virtual operations in slot order; the base answers ERR_NXC_INACTIVE
  // where a socket of no kind can do anything.
  virtual int Accept(Socket*& out);
  virtual int Read(void* buffer, int length, int* got);
  virtual int Write(void* buffer, int length, int flag, int* written);
  virtual int Block(int blocking);
  virtual int PhysicalBlockSize();
  // Answers the previous timeout; the base does nothing and answers 0.
  virtual int SetDefaultTimeout(int seconds);
  virtual int WaitForInput(int seconds, int* elapsed);
  virtual int WaitForOutputPossible(int seconds, int* elapsed);
  // Whether the socket has that protocol and the protocol finds its
  // partner address equal to the given one.
  virtual bool IsEqual(Protocol* protocol, sockaddr* address);
  // Hand out the partner address and the protocol (when the pointer is
  // given): 0. Borrowed: they live as long as the socket.
  virtual int GetPartner(sockaddr** address);
  virtual int GetProtocol(Protocol** protocol);
  // "service@host/protocol" into buffer (which first gets "?"): 0, 1 when
  // it does not fit, ERR_NXC_INVALID_PARAM for a null buffer,
  // ERR_NXC_NO_PARTNER for a socket without partner or protocol.
  virtual int NamePartner(char* buffer, int length);
  // "protocol:host", made once and kept; fixed texts when that fails.
  virtual const char* NamePartnersHost();
  // Not offered by sockets of this platform: ERR_NX_NOT_IMPL.
  virtual int SetKeepAlive(unsigned first, unsigned second);
  virtual int Close();
  virtual ~Socket();
  virtual int Listen(const char* service, const char* protocolName);
  virtual int Connect(const char* host, const char* service, const char* protocolName);

  // A new BSDSocket: 0, or ERR_NX_MEMORY.
  static int Create(Socket*& out);
  // Make a socket and connect it (listen with it); on failure the socket is
  // destroyed and out is null. Null arguments: ERR_NXC_INVALID_PARAM.
  static int Connect(const char* host, const char* service, const char* protocolName,
                     Socket*& out);
  static int Listen(const char* service, const char* protocolName, Socket*& out);
  // Deletes the socket (which closes it): 0, ERR_NXC_SOCK_NOT_VALID for null.
  static int Destroy(Socket* socket);
  // Clears the owner, then Destroy.
  static int FreeConnection(Socket* socket);
  // Waits until one socket of the list (an NxLList of Socket pointers) has
  // input or the seconds passed (NX_SOCKET_WAIT_FOREVER: no limit). Marks
  // every socket with input (inputReady = 1) and counts them in ready: 0;
  // ERR_NXC_TIMEOUT, ERR_NXC_SOCK_NOT_VALID when poll fails,
  // ERR_NXC_INVALID_PARAM for an empty list or a null ready.
  static int ActionPending(NxLList* list, int* ready, u32 seconds);
  static const char* ErrorString(int code);
  // Formats a trace text for the socket trace family.
  static void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // Sets the closed flag and answers whether it had been set before.
  bool Closed();
  bool IsClosed() const { return closed.load(std::memory_order_acquire) != 0; }
  // Whether the socket's bytes travel inside TLS (once its handshake is
  // done), and whether its peer showed a certificate that was verified.
  bool IsSecure() const { return secure.load(std::memory_order_acquire); }
  bool HasVerifiedPeerCertificate() const {
    return peerVerified.load(std::memory_order_acquire);
  }
  int DefaultTimeout() const { return defaultTimeout.load(std::memory_order_relaxed); }

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The first four bytes a pipe's receiver read; while wordPending is not
  // 0, the next Read hands out the last wordPending of them first.
  u32 connectionWord = 0;
  // The object that handles the socket's input (a connection, a pipe, an
  // accepter); not owned.
  void* owner = nullptr;
  u32 wordPending = 0;
  // Set by ActionPending, cleared by the server that handles the input.
  u32 inputReady = 0;

 protected:
  // Written by the pipe's owner while its threads read it.
  std::atomic<i32> defaultTimeout{NX_SOCKET_NO_TIMEOUT};
  Protocol* protocol = nullptr;       // not owned (a static protocol object)
  sockaddr* partnerAddress = nullptr; // owned, through the protocol
  std::atomic<char*> partnerHost{nullptr};  // owned (new[]), made once
  std::atomic<u32> closed{0};
  std::atomic<bool> secure{false};        // set by a TLS socket
  std::atomic<bool> peerVerified{false};  // set by a TLS socket
};

class NX_EXPORT BSDSocket : public Socket {
 public:
  BSDSocket();
  ~BSDSocket() override;

  int Accept(Socket*& out) override;
  int Read(void* buffer, int length, int* got) override;
  int Write(void* buffer, int length, int flag, int* written) override;
  int Block(int blocking) override;
  int PhysicalBlockSize() override;
  // The timeout becomes seconds (30 for NX_SOCKET_STANDARD_TIMEOUT); the
  // socket blocks only without limit, else every wait goes through poll.
  int SetDefaultTimeout(int seconds) override;
  int WaitForInput(int seconds, int* elapsed) override;
  int WaitForOutputPossible(int seconds, int* elapsed) override;
  int Close() override;
  int Listen(const char* service, const char* protocolName) override;
  int Connect(const char* host, const char* service, const char* protocolName) override;

  // The system socket of the protocol, with the block size from the
  // protocol or the global key "nxMTU", and the default options.
  int CreatePhysical(Protocol* withProtocol);
  // Sets TCP_NODELAY, SO_REUSEADDR off and SO_KEEPALIVE: the number of
  // options that failed.
  int SetDefaultOptions();
  // SO_REUSEADDR on, for a listener and what it accepts: a server started
  // after a crash listens on its port at once.
  int AllowPortReuse();

  // The descriptor, -1 once closed or before the socket was made.
  int Descriptor() const;

  // Listen bound to the dotted address `address` (null or empty: every
  // address of the machine).
  int ListenAt(const char* address, const char* service, const char* protocolName);

 protected:
  // Accepts the next connection of this listening socket into `accepted`,
  // which gets the descriptor, the partner and the protocol, and is handed
  // out in `out`; it is destroyed (out null) when no connection came.
  int AcceptInto(BSDSocket* accepted, Socket*& out);
  // Hands out the pending bytes of a connection word that was not one
  // (see wordPending): true when it did, with their count in *got.
  bool HandOutPendingWord(void* buffer, int length, int* got);
  // Counts a call on the descriptor in flight and answers the descriptor;
  // kClosedSocket once the socket is closed and kNoDescriptor before it was
  // made (the call must not touch a descriptor then, nor call LeaveCall).
  static constexpr int kClosedSocket = -1;
  static constexpr int kNoDescriptor = -2;
  int EnterCall();
  // Ends a call; the last one out of a closed socket releases the descriptor.
  void LeaveCall();
  // Runs call(descriptor) as a call in flight: its result, ERR_NXC_DISCONNECT
  // once the socket is closed, ERR_NXC_SOCK_NOT_VALID before it was made.
  template <typename Call>
  int OnDescriptor(Call call);
  // Releases the descriptor when no call is in flight: close's result code.
  int ReleaseDescriptor();
  // poll of the descriptor for `events` with the socket's timeout, repeated
  // when interrupted: 1 ready, 0 nothing in time, or ERR_NXC_DISCONNECT.
  int WaitFor(int descriptor, short events, short wanted);
  int WaitEvents(int seconds, int* elapsed, short events);

 private:
  int ReadFrom(int descriptor, void* buffer, int length, int* got);
  int WriteTo(int descriptor, void* buffer, int length, int* written);

  std::atomic<int> fd{-1};
  u32 nonBlocking = 0;
  u32 blockSize = 0;
  std::atomic<int> callsInFlight{0};
};

// Writes "COMM: unhandled error 0x%x (%d) during %s" to the system log at
// error level.
NX_EXPORT void UnhandledError(const char* operation, int error);

#endif  // NX_INC_INTERNAL_NXSOCKET_H_
