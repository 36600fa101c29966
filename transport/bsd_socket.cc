// The POSIX stream socket. Every system call goes through the installed
// socket table; every errno becomes a transport code here, in one place.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "transport/socket_calls.h"

namespace {

constexpr int kHostTextSize = 256;

// Converts to poll's unit, where -1 means no limit. The largest value multiplied is 2147483,
// giving 2147483000; from 2147484 on the product would overflow an int, so INT_MAX is used.
int Milliseconds(int seconds) {
  if (seconds < 0) return -1;  // no limit
  return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// Monotonic, so setting the system clock during a wait does not distort the elapsed time.
// Fractions are cut off: from 1.9 to 2.1 counts as one second, from 1.1 to 1.9 as none.
i64 MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// An errno that the tables below do not list: logged, then unknown.
int Unhandled(const char* operation, int error) {
  UnhandledError(operation, error);
  Socket::message("bsd socket: unknown error");
  return ERR_NXC_UNKNOWN_ERROR;
}

int SocketError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE: return ERR_NXC_NO_MORE_SOCKETS;
    case EACCES: return ERR_NXC_UNKNOWN_ERROR;
    case EPROTONOSUPPORT: return ERR_NXC_PROTOCOL_UNAVAILABLE;
    case ENOBUFS: return ERR_NX_MEMORY;
    default: return Unhandled("socket()", error);
  }
}

int ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case EACCES:
    case ENOTDIR:
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL: return ERR_NXC_ADDRESS_INVALID;
    case EBADF:
    case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    case EFAULT:
    case EISCONN:
    case EALREADY: return ERR_NXC_UNKNOWN_ERROR;
    case EADDRINUSE: return ERR_NXC_ADDRESS_IN_USE;
    case ENETUNREACH: return ERR_NXC_NOCONNECTION;
    case ECONNABORTED: return ERR_NXC_DISCONNECT;
    case ETIMEDOUT: return ERR_NXC_TIMEOUT;
    case ECONNREFUSED: return ERR_NXC_NO_PARTNER;
    // A non-blocking connect is still under way here. Connect keeps the socket open for this code
    // and closes it for the others.
    case EINPROGRESS: return ERR_NXC_WOULD_BLOCK;
    default: return Unhandled("connect()", error);
  }
}

int BindError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENAMETOOLONG:
    case ELOOP:
    case EADDRNOTAVAIL: return ERR_NXC_ADDRESS_INVALID;
    case EIO:
    case EACCES:
    case EFAULT: return ERR_NXC_UNKNOWN_ERROR;
    case EBADF:
    // bind reports EINVAL for a socket that already has an address, so it counts against the
    // socket here, while ConnectError counts it against the address.
    case EINVAL:
    case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    case EADDRINUSE: return ERR_NXC_ADDRESS_IN_USE;
    default: return Unhandled("bind()", error);
  }
}

// 0 for an error that listen may ignore.
int ListenError(int error) {
  switch (error) {
    case ENOTSOCK:
    case EBADF: return ERR_NXC_SOCK_NOT_VALID;
    // The socket type has no listen step, as with datagrams. ListenAt then carries on with its
    // check of the bound address.
    case EOPNOTSUPP: return 0;
    default: return Unhandled("listen()", error);
  }
}

// 0 means: no socket and no error.
int AcceptError(int error) {
  switch (error) {
    case EFAULT: return ERR_NXC_UNKNOWN_ERROR;
    // The caller sees a return of 0 with a null socket, so success of Accept has to be judged by
    // both.
    case EOPNOTSUPP: return 0;
    case ECONNABORTED: return ERR_NXC_DISCONNECT;
    case EBADF:
    case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    case EAGAIN: return ERR_NXC_WOULD_BLOCK;
    case EINTR: return ERR_NXC_INTERRUPTED;
    default: return Unhandled("accept()", error);
  }
}

// The errors that mean the connection is gone, shared by ReadFrom and WriteTo so that both
// directions report the same code.
bool IsDisconnect(int error) {
  return error == ESPIPE || error == EPIPE || error == ENETRESET || error == ECONNABORTED ||
         error == ECONNRESET;
}

int CloseError(int error) {
  switch (error) {
    case EBADF:
    case ESPIPE:
    case EPIPE: return ERR_NXC_SOCK_NOT_VALID;
    case EINTR: return ERR_NXC_INTERRUPTED;
    default: return Unhandled("close()", error);
  }
}

}  // namespace

BSDSocket::BSDSocket() {
  static std::once_flag announced;
  std::call_once(announced, [] {
    message("BSD Sockets");
    message("    NO SOCKDEBUG");
    message("    NO _HAVE_TIMEOUT");
    message("    USE_POLL");
  });
}

BSDSocket::~BSDSocket() {
  if (fd.load(std::memory_order_acquire) >= 0) Close();
  // No call is in flight any more: a release deferred by Close happens now.
  (void)ReleaseDescriptor();  // a failing close leaves nothing to do
}

int BSDSocket::Descriptor() const { return fd.load(std::memory_order_acquire); }

// Registers a call on the descriptor. A result of 0 or more obliges the caller to call LeaveCall;
// for a negative one the count has already been taken back.
int BSDSocket::EnterCall() {
  // The count goes up before `closed` is read. Once the flag is set, either this call sees it and
  // leaves, or the closing side sees the count and defers the release. In the opposite order the
  // descriptor could be closed, and its number reused by the system, between the check and the
  // call.
  callsInFlight.fetch_add(1, std::memory_order_seq_cst);
  if (closed.load(std::memory_order_seq_cst) != 0) {
    LeaveCall();
    return kClosedSocket;
  }
  const int descriptor = fd.load(std::memory_order_seq_cst);
  if (descriptor < 0) {
    LeaveCall();
    return kNoDescriptor;
  }
  return descriptor;
}

void BSDSocket::LeaveCall() {
  // fetch_sub gives the value before the subtraction, so 1 means this was the last call. While the
  // socket is open the descriptor stays; after a Close the last one out releases it.
  if (callsInFlight.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      closed.load(std::memory_order_seq_cst) != 0) {
    (void)ReleaseDescriptor();  // the closing thread has had its answer
  }
}

// Runs `call` with the descriptor held against release. A socket closed meanwhile reads as a
// disconnect, one that has no descriptor as invalid. `call` must return normally, or the count
// would stay up and a later release would not happen.
template <typename Call>
int BSDSocket::OnDescriptor(Call call) {
  const int descriptor = EnterCall();
  if (descriptor == kClosedSocket) return ERR_NXC_DISCONNECT;
  if (descriptor == kNoDescriptor) return ERR_NXC_SOCK_NOT_VALID;
  const int rc = call(descriptor);
  LeaveCall();
  return rc;
}

int BSDSocket::ReleaseDescriptor() {
  // The exchange hands the descriptor to one thread alone; others arriving here get -1 and return
  // 0. Closing the number twice could hit an unrelated file that has received it since.
  const int descriptor = fd.exchange(-1, std::memory_order_acq_rel);
  if (descriptor < 0) return 0;
  if (NxSockets().close(descriptor) == 0) return 0;
  return CloseError(errno);
}

// Opens the descriptor and settles the block size: the protocol's MTU unless nxMTU is configured.
// With an MTU of 1500, a configured 9000 gives 9000, while 0 or -1 is logged and leaves 1500.
int BSDSocket::CreatePhysical(Protocol* withProtocol) {
  protocol = withProtocol;
  blockSize = static_cast<u32>(withProtocol->MTU());
  int configured = 0;
  const char* global[] = {nullptr};
  if (NxConfigGetInt("nxMTU", configured, global) == 0) {
    if (configured != withProtocol->MTU()) message("using non standard nxMTU : %d", configured);
    // A block size of 0 or less would leave no room for any packet.
    if (configured > 0) blockSize = static_cast<u32>(configured);
  }
  const int descriptor =
      NxSockets().socket(withProtocol->Family(), withProtocol->SocketType(), 0);
  if (descriptor < 0) return SocketError(errno);
  fd.store(descriptor, std::memory_order_release);
  // Failed options are logged and not returned, as the socket works without them.
  if (SetDefaultOptions() != 0) message("socket: setting default options failed");
  return 0;
}

// A listener and the connections it accepts let a server started after a
// crash listen on the same port at once, while the connections of the one
// before still wait out their close there. Two live listeners on one port
// stay impossible.
int BSDSocket::AllowPortReuse() {
  const int on = 1;
  if (NxSockets().setsockopt(Descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    message("SO_REUSEADDR failed (%d)", errno);
    return ERR_NXC_SOCK_NOT_VALID;
  }
  return 0;
}

// Returns the number of options that failed, not a transport code. One failure does not stop the
// others from being tried.
int BSDSocket::SetDefaultOptions() {
  const int descriptor = Descriptor();
  int failed = 0;
  const int on = 1;
  const int off = 0;
  if (protocol != nullptr && protocol->UnderstandsOption(IPPROTO_TCP, TCP_NODELAY)) {
    if (NxSockets().setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
      ++failed;
      message("SetDefaultOptions: TCP_NODELAY failed");
    }
  } else {
    message("protocol doesn't handle nagle algorithm");
  }
  // Port reuse is switched off here, so AllowPortReuse has to come after this call, as it does in
  // ListenAt and AcceptInto; in the opposite order its setting would be lost.
  if (NxSockets().setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) < 0) {
    ++failed;
    message("SetDefaultOptions: SO_REUSEADDR failed (%d)", errno);
  }
  if (protocol != nullptr && protocol->SocketType() == SOCK_STREAM) {
    if (protocol->UnderstandsOption(IPPROTO_TCP, 9)) {
      if (NxSockets().setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        ++failed;
        message("SetDefaultOptions: SO_KEEPALIVE failed (%d)", errno);
      }
    } else {
      message("SetDefaultOptions: protocol doesn't has KEEPALIVE");
    }
  }
  return failed;
}

int BSDSocket::Connect(const char* host, const char* service, const char* protocolName) {
  Protocol* found = Protocol::Find(protocolName);
  if (found == nullptr) {
    message("protocol '%s' unavailable\n", protocolName);
    return ERR_NXC_PROTOCOL_UNAVAILABLE;
  }
  protocol = found;
  // An address left from an earlier attempt on this socket is used again instead of being
  // allocated anew.
  if (partnerAddress == nullptr && found->MakeAddress(&partnerAddress) != 0) {
    return ERR_NX_MEMORY;
  }
  // 1 asks for the host name to be handed to the service resolution. Every
  // other answer but 0 is a failure, negative codes included.
  const int resolved = found->ResolveHost(host, partnerAddress);
  if (resolved != 0 && resolved != 1) {
    message("cannot resolve host `%s'\n", host);
    return ERR_NXC_HOSTNAME;
  }
  std::string work(service);
  if (resolved == 1) {
    // The host travels behind the service's terminator in one buffer: service "3200" and host
    // "db1" become the eight bytes "3200", a zero and "db1". Code that treats this as a plain C
    // string sees the service alone.
    work.push_back('\0');
    work.append(host);
  }
  if (found->ResolveService(work.c_str(), partnerAddress) != 0) {
    message("cannot resolve service `%s'\n", service);
    return ERR_NXC_SERVICE;
  }
  int rc = CreatePhysical(found);
  if (rc < 0) return rc;
  if (NxSockets().connect(Descriptor(), partnerAddress,
                          static_cast<socklen_t>(found->AddressSize())) == 0) {
    return 0;
  }
  rc = ConnectError(errno);
  // A connect in progress needs its descriptor, so it is kept; writability, as
  // WaitForOutputPossible polls for it, then shows that the attempt has ended.
  if (rc != ERR_NXC_WOULD_BLOCK) {
    message("requested address: %s", host);
    Close();
  }
  return rc;
}

int BSDSocket::Listen(const char* service, const char* protocolName) {
  return ListenAt(nullptr, service, protocolName);
}

int BSDSocket::ListenAt(const char* address, const char* service, const char* protocolName) {
  Protocol* found = Protocol::Find(protocolName);
  if (found == nullptr) {
    message("protocol `%s' unavailable\n", protocolName);
    return ERR_NXC_PROTOCOL_UNAVAILABLE;
  }
  protocol = found;
  if (partnerAddress == nullptr && found->MakeAddress(&partnerAddress) != 0) {
    message("cannot allocate memory for address\n");
    Close();
    return ERR_NX_MEMORY;
  }
  // Undoes a failed listen after the address exists. It also serves the failures before
  // CreatePhysical, because Close returns at once when there is no descriptor.
  auto fail = [this, found](int code) {
    found->FreeAddress(&partnerAddress);
    Close();
    return code;
  };
  // A null or empty address skips the host step, which is how Listen gets here. Unlike in Connect,
  // an answer of 1 is a failure too, since no host is handed on to the service resolution.
  if (address != nullptr && *address != '\0' && found->ResolveHost(address, partnerAddress) != 0) {
    message("cannot resolve listen address `%s'\n", address);
    return fail(ERR_NXC_ADDRESS_INVALID);
  }
  if (found->ResolveService(service, partnerAddress) != 0) {
    message("service `%s' not found for protocol `%s'\n", service, protocolName);
    return fail(ERR_NXC_SERVICE);
  }
  int rc = CreatePhysical(found);
  if (rc < 0) return fail(rc);
  const socklen_t size = static_cast<socklen_t>(found->AddressSize());
  (void)AllowPortReuse();
  // Port reuse has to be set by now, because bind is the call that consults it. The errno is
  // converted before `fail` runs, as freeing and closing may change it.
  if (NxSockets().bind(Descriptor(), partnerAddress, size) != 0) return fail(BindError(errno));
  if (NxSockets().listen(Descriptor(), NX_SOCKET_BACKLOG) != 0) {
    rc = ListenError(errno);
    if (rc < 0) return fail(rc);
  }
  // The bound address stays the socket's address. The system must have
  // bound the port asked for: another port (an empty service gives any
  // port) means the wanted address is taken.
  sockaddr* bound = nullptr;
  // The socket is already listening, so lack of memory for the comparison skips the check and does
  // not fail the call.
  if (found->MakeAddress(&bound) != 0) return 0;
  socklen_t boundSize = size;
  rc = 0;
  if (NxSockets().getsockname(Descriptor(), bound, &boundSize) != 0) {
    message("getsockname error ignored");
  } else if (!found->IsEqual(partnerAddress, bound)) {
    message("Address already used / not freed");
    Close();
    rc = ERR_NXC_ADDRESS_IN_USE;
  }
  found->FreeAddress(&bound);
  return rc;
}

int BSDSocket::Accept(Socket*& out) {
  out = nullptr;
  Socket* made = nullptr;
  const int rc = Socket::Create(made);
  if (rc < 0) {
    message("accept: create failed ");
    return rc;
  }
  // The cast relies on Socket::Create producing a BSDSocket; a different kind of socket from there
  // would break AcceptInto.
  return AcceptInto(static_cast<BSDSocket*>(made), out);
}

// Takes over `accepted`: the failure paths destroy it and leave `out` null, and success hands it
// to the caller through `out`.
int BSDSocket::AcceptInto(BSDSocket* accepted, Socket*& out) {
  out = nullptr;
  sockaddr* address = nullptr;
  if (protocol == nullptr || protocol->MakeAddress(&address) != 0) {
    message("cannot allocate memory for address\n");
    Socket::Destroy(accepted);
    return ERR_NX_MEMORY;
  }
  // Attached before the accept, which then fills in the partner's address in place through the
  // same pointer.
  accepted->partnerAddress = address;
  accepted->protocol = protocol;
  accepted->blockSize = blockSize;
  // Holds the listener's descriptor while accept blocks, so that a Close from another thread shuts
  // it down without freeing its number. Both negative answers become one code here, unlike in
  // OnDescriptor.
  const int listening = EnterCall();
  if (listening < 0) {
    Socket::Destroy(accepted);
    return ERR_NXC_SOCK_NOT_VALID;
  }
  socklen_t size = static_cast<socklen_t>(protocol->AddressSize());
  const int descriptor = NxSockets().accept(listening, address, &size);
  // Saved before LeaveCall, which may close the descriptor and overwrite errno.
  const int error = errno;
  LeaveCall();
  if (descriptor < 0) {
    Socket::Destroy(accepted);
    return AcceptError(error);
  }
  accepted->fd.store(descriptor, std::memory_order_release);
  if (accepted->SetDefaultOptions() != 0) message("accept: setting default options failed\n");
  (void)accepted->AllowPortReuse();
  char host[kHostTextSize];
  // The name is wanted for the log alone; a partner whose name cannot be found is accepted all the
  // same.
  if (protocol->NameHost(address, host, sizeof host) == 0) {
    message("connect request from host `%s'", host);
  } else {
    message("unable to get hostname from partner");
  }
  out = accepted;
  return 0;
}

// Returns 1 when a wanted event is there, 0 at the time limit and a negative code otherwise.
// `events` is what poll watches, `wanted` what counts as ready, so a lone POLLHUP or POLLERR ends
// as a disconnect.
int BSDSocket::WaitFor(int descriptor, short events, short wanted) {
  int milliseconds = Milliseconds(DefaultTimeout());
  for (;;) {
    pollfd entry{descriptor, events, 0};
    const int n = NxSockets().poll(&entry, 1, milliseconds);
    if (n == 0) return 0;
    if (n == 1) return (entry.revents & wanted) != 0 ? 1 : ERR_NXC_DISCONNECT;
    if (errno != EINTR) return ERR_NXC_DISCONNECT;
    // An interrupted poll starts again with a positive limit cut by one millisecond, which bounds
    // the retries: the 1000th interruption of a one-second wait ends it with an error. The values
    // -1 and 0 stay as they are.
    if (milliseconds > 0 && --milliseconds == 0) return ERR_NXC_DISCONNECT;
  }
}

int BSDSocket::Read(void* buffer, int length, int* got) {
  int ignored = 0;
  if (got == nullptr) got = &ignored;
  *got = 0;
  // Bytes already taken from the connection come before new ones, or the stream would be out of
  // order. This path does not touch the descriptor.
  if (HandOutPendingWord(buffer, length, got)) return 0;
  const int rc = OnDescriptor([&](int descriptor) {
    return ReadFrom(descriptor, buffer, length, got);
  });
  if (rc < 0) *got = 0;
  return rc;
}

bool BSDSocket::HandOutPendingWord(void* buffer, int length, int* got) {
  if (wordPending == 0) return false;
  // The connection word that was not one: its bytes come first, at most
  // as many as asked for; the rest stays pending.
  const u32 wanted = length > 0 ? static_cast<u32>(length) : 0;
  const u32 n = wordPending < wanted ? wordPending : wanted;
  // The pending bytes are the tail of the word. If it has four bytes, all pending, a read of 3
  // copies from offset 0 and leaves 1; the next read copies that one from offset 3.
  const u32 offset = static_cast<u32>(sizeof connectionWord) - wordPending;
  std::memcpy(buffer, reinterpret_cast<const u8*>(&connectionWord) + offset, n);
  wordPending -= n;
  *got = static_cast<int>(n);
  // True even when fewer bytes were copied than asked for: Read returns the short count instead of
  // going on to a recv that might block.
  return true;
}

int BSDSocket::ReadFrom(int descriptor, void* buffer, int length, int* got) {
  for (;;) {
    const ssize_t n = NxSockets().recv(descriptor, buffer, static_cast<size_t>(length), 0);
    if (n > 0) {
      *got = static_cast<int>(n);
      return 0;
    }
    // A recv of 0 bytes is the partner's orderly close, so it is reported as a disconnect and not
    // as an empty success.
    if (n == 0) return ERR_NXC_DISCONNECT;
    const int error = errno;
    if (IsDisconnect(error)) return ERR_NXC_DISCONNECT;
    if (error == EBADF || error == ENOTSOCK) return ERR_NXC_SOCK_NOT_VALID;
    // An interrupted read goes back to the caller, whereas WriteTo simply tries again.
    if (error == EINTR) return ERR_NXC_INTERRUPTED;
    if (error != EAGAIN && error != EWOULDBLOCK) return Unhandled("recv()", error);
    if (DefaultTimeout() == 0) return ERR_NXC_WOULD_BLOCK;
    // Readiness is no promise of data, since another reader may take it first. The loop therefore
    // calls recv again and, on a new EAGAIN, waits anew with the full limit.
    const int ready = WaitFor(descriptor, POLLIN | POLLPRI, POLLIN);
    if (ready == 0) {
      message("BSDSocket::Read timeout");
      return ERR_NXC_WOULD_BLOCK;
    }
    if (ready < 0) return ready;
  }
}

// Success may cover part of the buffer: the caller has to compare `written` with `length` and send
// the rest itself. On failure the count is 0.
int BSDSocket::Write(void* buffer, int length, int /*flag*/, int* written) {
  int ignored = 0;
  if (written == nullptr) written = &ignored;
  *written = 0;
  const int rc = OnDescriptor([&](int descriptor) {
    return WriteTo(descriptor, buffer, length, written);
  });
  if (rc < 0) *written = 0;
  return rc;
}

int BSDSocket::WriteTo(int descriptor, void* buffer, int length, int* written) {
  for (;;) {
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE, which by default ends the
    // process; send fails with EPIPE instead, and IsDisconnect turns that into a code.
    const ssize_t n =
        NxSockets().send(descriptor, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<int>(n);
      return 0;
    }
    const int error = errno;
    switch (error) {
      case EINTR: continue;  // a signal arrived before anything was sent
      case EBADF:
      case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
      case EFAULT: return ERR_NXC_UNKNOWN_ERROR;
      case EMSGSIZE: return ERR_NXC_MESSAGE_TOO_LARGE;
      case ENOBUFS: return ERR_NX_MEMORY;
      // Leaves the switch, not the loop: the disconnect and would-block errors are sorted out
      // below.
      default: break;
    }
    if (IsDisconnect(error)) return ERR_NXC_DISCONNECT;
    if (error != EAGAIN && error != EWOULDBLOCK) return Unhandled("send()", error);
    if (DefaultTimeout() == 0) return ERR_NXC_WOULD_BLOCK;
    const int ready = WaitFor(descriptor, POLLOUT, POLLOUT);
    if (ready == 0) {
      message("BSDSocket::Write timeout");
      return ERR_NXC_WOULD_BLOCK;
    }
    if (ready < 0) return ready;
  }
}

int BSDSocket::Block(int blocking) {
  const u32 wantNonBlocking = blocking == 0 ? 1 : 0;
  // The remembered mode saves a system call when nothing changes. It is updated after the call has
  // succeeded, so a failed change is tried again next time.
  if (nonBlocking == wantNonBlocking) return 0;
  const int descriptor = EnterCall();
  if (descriptor < 0) return ERR_NXC_SOCK_NOT_VALID;
  int on = static_cast<int>(wantNonBlocking);
  const int rc = NxSockets().setNonBlocking(descriptor, &on);
  // LeaveCall may close the descriptor and change errno, so the value is kept first.
  const int error = errno;
  LeaveCall();
  if (rc < 0) {
    if (error == EBADF) return ERR_NXC_SOCK_NOT_VALID;
    if (error == EINVAL) return ERR_NXC_MODE_UNAVAILABLE;
    return Unhandled("ioctl()", error);
  }
  nonBlocking = wantNonBlocking;
  return 0;
}

int BSDSocket::PhysicalBlockSize() { return static_cast<int>(blockSize); }

int BSDSocket::SetDefaultTimeout(int seconds) {
  // The standard marker is replaced before it is stored, so the previous value returned to a
  // caller is the resolved one and can be passed back to restore it.
  const int timeout =
      seconds == NX_SOCKET_STANDARD_TIMEOUT ? NX_SOCKET_STANDARD_TIMEOUT_SECONDS : seconds;
  const int previous = defaultTimeout.exchange(timeout, std::memory_order_relaxed);
  (void)Block(timeout == NX_SOCKET_NO_TIMEOUT ? 1 : 0);  // a failure shows on the next call
  return previous;
}

// Returns 1 when one of the events is there, 0 at the time limit and a negative code otherwise.
// Unlike WaitFor it does not repeat an interrupted poll, so the caller decides whether to go on
// waiting.
int BSDSocket::WaitEvents(int seconds, int* elapsed, short events) {
  return OnDescriptor([&](int descriptor) {
    const i64 start = MonotonicSeconds();
    pollfd entry{descriptor, events, 0};
    const int n = NxSockets().poll(&entry, 1, Milliseconds(seconds));
    // Set whenever poll has run, on timeout and failure too; if the socket has no usable
    // descriptor, `elapsed` keeps its old value.
    if (elapsed != nullptr) *elapsed = static_cast<int>(MonotonicSeconds() - start);
    if (n == 0) return 0;
    if (n != 1) return ERR_NXC_INTERRUPTED;
    return (entry.revents & events) != 0 ? 1 : ERR_NXC_DISCONNECT;
  });
}

int BSDSocket::WaitForInput(int seconds, int* elapsed) {
  return WaitEvents(seconds, elapsed, POLLIN | POLLPRI);
}

int BSDSocket::WaitForOutputPossible(int seconds, int* elapsed) {
  return WaitEvents(seconds, elapsed, POLLOUT);
}

int BSDSocket::Close() {
  if (fd.load(std::memory_order_acquire) < 0) return 0;
  if (Closed()) return 0;
  // The shutdown wakes a reader or writer blocked on the descriptor; the
  // descriptor itself goes only when the last call on it has left.
  callsInFlight.fetch_add(1, std::memory_order_seq_cst);
  // Close's own count keeps a departing call from being the last one, so the descriptor cannot be
  // released between this load and the shutdown.
  const int descriptor = fd.load(std::memory_order_seq_cst);
  if (descriptor >= 0) NxSockets().shutdown(descriptor, SHUT_RDWR);
  // With a reader blocked in recv the count is 2 here. Close takes it to 1 and returns 0, and the
  // woken reader takes it to 0 and releases the descriptor. An error from the system's close
  // therefore reaches the caller just when no other call was in flight.
  if (callsInFlight.fetch_sub(1, std::memory_order_seq_cst) == 1) return ReleaseDescriptor();
  return 0;
}
