/*
 * Opens, accepts, reads, writes and waits on stream sockets and turns errno values into the
 * library's result codes. The base class holds the protocol, partner address and host text and
 * gives default answers, while QABSDSocket adds the descriptor and its blocking mode. The static
 * factories create an object, run its virtual Connect or Listen and hand it out only on success.
 * Addresses are made, filled and freed through the protocol object, so protocol_ has to match the
 * address held. Read and Write try the system call first and wait in poll only when it reports
 * EAGAIN.
 */
#include "msglib/qa_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Up to this many sockets ActionPending polls from an array on the stack, above it from the heap.
constexpr int kFixedPollEntries = 128;
constexpr int kTcpLevel = 6;

// EINPROGRESS becomes would-block, the one failure after which QABSDSocket::Connect keeps its
// descriptor.
int ConnectError(int error) {
  switch (error) {
    case ENOENT: case EACCES: case ENOTDIR: case EINVAL: case ENAMETOOLONG: case ELOOP:
    case EAFNOSUPPORT: case EADDRNOTAVAIL:
      return ERR_NXC_ADDRESS_INVALID;
    case EBADF: case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    case EADDRINUSE: return ERR_NXC_ADDRESS_IN_USE;
    case ENETUNREACH: return ERR_NXC_NOCONNECTION;
    case ECONNABORTED: return ERR_NXC_DISCONNECT;
    case ETIMEDOUT: return ERR_NXC_TIMEOUT;
    case ECONNREFUSED: return ERR_NXC_NO_PARTNER;
    case EINPROGRESS: return ERR_NXC_WOULD_BLOCK;
    default: return ERR_NXC_UNKNOWN_ERROR;  // EFAULT, EISCONN, EALREADY and the rest
  }
}

// EINVAL counts as a bad socket here, since bind reports it for a socket that is already bound;
// ConnectError puts it down to the address.
int BindError(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: case EISDIR: case EROFS: case ENAMETOOLONG: case ELOOP:
    case EADDRNOTAVAIL:
      return ERR_NXC_ADDRESS_INVALID;
    case EBADF: case EINVAL: case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    case EADDRINUSE: return ERR_NXC_ADDRESS_IN_USE;
    default: return ERR_NXC_UNKNOWN_ERROR;  // EIO, EACCES, EFAULT and the rest
  }
}

// For EOPNOTSUPP, Accept answers 0 with *out still null, so a caller has to test the pointer as
// well as the code.
int AcceptError(int error) {
  switch (error) {
    case EOPNOTSUPP: return 0;
    case ECONNABORTED: return ERR_NXC_DISCONNECT;
    case EBADF: case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    case EAGAIN: return ERR_NXC_WOULD_BLOCK;
    case EINTR: return ERR_NXC_INTERRUPTED;
    default: return ERR_NXC_UNKNOWN_ERROR;  // EFAULT and the rest
  }
}

// Errors of recv and send other than EAGAIN. ESPIPE and EPIPE are not a
// lost partner here: they fall to the unknown error.
int TransferError(int error) {
  switch (error) {
    case ENETRESET: case ECONNABORTED: case ECONNRESET: return ERR_NXC_DISCONNECT;
    case EBADF: case ENOTSOCK: return ERR_NXC_SOCK_NOT_VALID;
    default: return ERR_NXC_UNKNOWN_ERROR;
  }
}

// Seconds to poll's milliseconds: 5 gives 5000, and a negative value gives -1, no limit. The
// product must fit an int, so seconds may be at most 2147483.
int PollMs(int seconds) { return seconds < 0 ? -1 : seconds * 1000; }

}  // namespace

// ---- QASocket: what every socket provides

int QASocket::Accept(QASocket**) { return ERR_NXC_INACTIVE; }
int QASocket::Read(void*, int, int*) { return ERR_NXC_INACTIVE; }
int QASocket::Write(void*, int, int, int*) { return ERR_NXC_INACTIVE; }
int QASocket::Block(int) { return ERR_NXC_INACTIVE; }
int QASocket::PhysicalBlockSize() { return 0; }
int QASocket::SetDefaultTimeout(int) { return 0; }
int QASocket::WaitForInput(int, int*) { return ERR_NXC_INACTIVE; }
int QASocket::WaitForOutputPossible(int, int*) { return ERR_NXC_INACTIVE; }
int QASocket::Close() { return ERR_NXC_INACTIVE; }
int QASocket::Listen(const char*, const char*) { return ERR_NXC_INACTIVE; }
int QASocket::Connect(const char*, const char*, const char*) { return ERR_NXC_INACTIVE; }

// The address goes back to the protocol that made it. For a QABSDSocket this runs after the
// derived destructor has closed the descriptor.
QASocket::~QASocket() {
  if (partnerAddress_ && protocol_) protocol_->FreeAddress(&partnerAddress_);
  delete[] partnerHostText_;
}

// Protocols are compared by pointer, not by name. With QaProtoTCP the address comparison looks at
// ports only, so partners on two hosts with the same port count as equal.
bool QASocket::IsEqual(QAProtocol* protocol, sockaddr* address) {
  if (protocol == nullptr || protocol != protocol_) return false;
  return protocol_->IsEqual(partnerAddress_, address);
}

// Hands out the socket's own pointer, not a copy: the caller must not free it, and it ends with
// the socket or with the next Connect or Listen. On a listening socket it is the local address
// asked for.
int QASocket::GetPartner(sockaddr** address) {
  if (address) *address = partnerAddress_;
  return 0;
}

int QASocket::GetProtocol(QAProtocol** protocol) {
  if (protocol) *protocol = protocol_;
  return 0;
}

int QASocket::NamePartner(char* buffer, int length) {
  if (buffer == nullptr) return ERR_NXC_INVALID_PARAM;
  // Written before the checks, so that a buffer of at least 2 bytes holds a text even without a
  // partner, or when the protocol finds the name too long and leaves the buffer untouched.
  if (length >= 2) std::memcpy(buffer, "?", 2);
  if (partnerAddress_ == nullptr || protocol_ == nullptr) return ERR_NXC_NOCONNECTION;
  return protocol_->NamePartner(partnerAddress_, buffer, length);
}

// Only a successful look-up is kept, and the destructor frees it. The fixed texts for failures are
// literals and are not stored, so a later call tries again. The caller frees neither kind.
const char* QASocket::NamePartnersHost() {
  if (partnerHostText_) return partnerHostText_;
  if (protocol_ == nullptr) return "not connected";
  if (partnerAddress_ == nullptr) return "unknown";
  char host[256];
  if (protocol_->NameHost(partnerAddress_, host, sizeof host) != 0) return "unresolvable";
  // Room for the colon and the terminator: a name of 3 letters and the host "localhost" take 3 + 1
  // + 9 + 1 = 14 bytes.
  size_t size = std::strlen(protocol_->Name()) + 1 + std::strlen(host) + 1;
  partnerHostText_ = new (std::nothrow) char[size];
  if (partnerHostText_ == nullptr) return "no memory";
  std::snprintf(partnerHostText_, size, "%s:%s", protocol_->Name(), host);
  return partnerHostText_;
}

int QASocket::Create(QASocket*& out) {
  out = new (std::nothrow) QABSDSocket();
  return out ? 0 : ERR_NX_MEMORY;
}

int QASocket::Connect(const char* host, const char* service, const char* protocol, QASocket*& out) {
  out = nullptr;
  if (host == nullptr || service == nullptr || protocol == nullptr) return ERR_NXC_INVALID_PARAM;
  QASocket* made = nullptr;
  if (Create(made) != 0) return ERR_NX_MEMORY;
  int rc = made->Connect(host, service, protocol);
  if (rc != 0) {
    // Each code other than 0 ends the object, would-block included. In that case the descriptor is
    // still open, and the virtual destructor closes it.
    delete made;
    return rc;
  }
  out = made;
  return 0;
}

int QASocket::Listen(const char* service, const char* protocol, QASocket*& out) {
  out = nullptr;
  if (service == nullptr || protocol == nullptr) return ERR_NXC_INVALID_PARAM;
  QASocket* made = nullptr;
  if (Create(made) != 0) return ERR_NX_MEMORY;
  int rc = made->Listen(service, protocol);
  if (rc != 0) {
    delete made;
    return rc;
  }
  out = made;
  return 0;
}

int QASocket::Destroy(QASocket* socket) {
  if (socket == nullptr) return ERR_NXC_SOCK_NOT_VALID;
  delete socket;
  return 0;
}

int QASocket::FreeConnection(QASocket* socket) {
  if (socket == nullptr) return ERR_NXC_SOCK_NOT_VALID;
  socket->owner = nullptr;
  return Destroy(socket);
}

int QASocket::ActionPending(QASocket** sockets, int count, int* ready, std::uint32_t seconds) {
  if (sockets == nullptr || count <= 0 || ready == nullptr) return ERR_NXC_INVALID_PARAM;
  pollfd fixed[kFixedPollEntries];
  std::unique_ptr<pollfd[]> more;
  pollfd* fds = fixed;
  if (count > kFixedPollEntries) {
    // The unique_ptr frees the array on each return path; fds only borrows it.
    more.reset(new (std::nothrow) pollfd[static_cast<size_t>(count)]);
    if (!more) return ERR_NX_MEMORY;
    fds = more.get();
  }
  for (int i = 0; i < count; ++i) {
    // poll skips entries with a negative descriptor and leaves their revents at 0, so null entries
    // and sockets without a descriptor keep their index but never count as ready.
    fds[i].fd = sockets[i] ? sockets[i]->Descriptor() : -1;
    fds[i].events = POLLIN | POLLPRI;
    fds[i].revents = 0;
  }
  *ready = 0;
  // poll takes an int of milliseconds: 30 seconds give 30000, and values above 2147483 are held at
  // 2147483000 so that the product neither wraps nor turns negative.
  int timeout = seconds == 0xFFFFFFFFu ? -1 : static_cast<int>(seconds > 2147483u ? 2147483000u : seconds * 1000u);
  int n = poll(fds, static_cast<nfds_t>(count), timeout);
  if (n == 0) return ERR_NXC_TIMEOUT;
  // A wait interrupted by a signal ends here too, with the same code as a bad argument to poll.
  if (n < 0) return ERR_NXC_SOCK_NOT_VALID;
  for (int i = 0; i < count; ++i) {
    // Error and hang-up bits count as well as input, so that the caller's next Read finds out what
    // happened. inputReady is only set here; resetting it is up to the caller.
    if (fds[i].revents != 0 && sockets[i]) {
      sockets[i]->inputReady = 1;
      ++*ready;
    }
  }
  return 0;
}

// ---- QABSDSocket

QABSDSocket::~QABSDSocket() {
  // The closing has to happen here, since the base destructor knows nothing of the descriptor.
  if (fd_ >= 0) Close();
}

// Stores the protocol and block size before the system call, as SetDefaultOptions needs protocol_.
// When socket fails, fd_ stays negative and a later Close does nothing.
int QABSDSocket::CreatePhysical(QAProtocol* protocol) {
  protocol_ = protocol;
  blockSize_ = static_cast<std::uint32_t>(protocol->Mtu());
  fd_ = socket(protocol->Family(), protocol->SocketType(), 0);
  if (fd_ < 0) {
    switch (errno) {
      case EMFILE: case ENFILE: return ERR_NXC_NO_MORE_SOCKETS;
      case EPROTONOSUPPORT: return ERR_NXC_PROTOCOL_UNAVAILABLE;
      case ENOBUFS: return ERR_NX_MEMORY;
      default: return ERR_NXC_UNKNOWN_ERROR;  // EACCES and the rest
    }
  }
  // A socket without its options still works; their failures are not reported.
  (void)SetDefaultOptions();
  return 0;
}

// Answers the number of options that could not be set and goes on after each failure. Needs
// protocol_ and an open fd_.
int QABSDSocket::SetDefaultOptions() {
  int failed = 0;
  int on = 1;
  int off = 0;
  // TCP_NODELAY sends small messages at once instead of holding them back to be joined with later
  // ones.
  if (protocol_->UnderstandsOption(kTcpLevel, TCP_NODELAY)) {
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) ++failed;
  }
  // Address reuse is switched off explicitly, so binding a port that is still taken fails and
  // Listen can report it as in use.
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) ++failed;
  if (protocol_->SocketType() == SOCK_STREAM && protocol_->UnderstandsOption(kTcpLevel, SO_KEEPALIVE)) {
    if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) ++failed;
  }
  return failed;
}

int QABSDSocket::Connect(const char* host, const char* service, const char* protocolName) {
  QAProtocol* protocol = QAProtocol::Find(protocolName);
  if (protocol == nullptr) return ERR_NXC_PROTOCOL_UNAVAILABLE;
  // Must come before protocol_ is replaced, because the old address belongs to the old protocol.
  if (partnerAddress_ && protocol_) protocol_->FreeAddress(&partnerAddress_);
  protocol_ = protocol;
  if (protocol->MakeAddress(&partnerAddress_) != 0) return ERR_NX_MEMORY;
  // A host that does not resolve leaves the address at 0.0.0.0, which the
  // system takes for this machine: never connect there in its place.
  int rc = protocol->ResolveHost(host, partnerAddress_);
  // Both 0 and 1 count as resolved. Other answers, such as -2512, end the call before a system
  // socket exists.
  if (rc < 0 || rc > 1) return ERR_NXC_HOSTNAME;
  if (protocol->ResolveService(service, partnerAddress_) != 0) return ERR_NXC_SERVICE;
  rc = CreatePhysical(protocol);
  if (rc != 0) return rc;
  if (connect(fd_, partnerAddress_, static_cast<socklen_t>(protocol->AddressSize())) == 0) return 0;
  rc = ConnectError(errno);
  // On would-block the connection is still being set up, so the descriptor stays open for
  // WaitForOutputPossible. After other errors only the descriptor goes; the partner address stays
  // for NamePartner.
  if (rc != ERR_NXC_WOULD_BLOCK) Close();
  return rc;
}

int QABSDSocket::Listen(const char* service, const char* protocolName) {
  QAProtocol* protocol = QAProtocol::Find(protocolName);
  if (protocol == nullptr) return ERR_NXC_PROTOCOL_UNAVAILABLE;
  if (partnerAddress_ && protocol_) protocol_->FreeAddress(&partnerAddress_);
  protocol_ = protocol;
  sockaddr* address = nullptr;
  if (protocol->MakeAddress(&address) != 0) return ERR_NX_MEMORY;
  // Usable only while address is still local: once partnerAddress_ holds it, the destructor would
  // free it a second time. Before a system socket exists, Close finds a negative descriptor and
  // does nothing.
  auto fail = [&](int code) {
    protocol->FreeAddress(&address);
    Close();
    return code;
  };
  if (protocol->ResolveService(service, address) != 0) return fail(ERR_NXC_SERVICE);
  int rc = CreatePhysical(protocol);
  if (rc != 0) return fail(rc);
  const socklen_t size = static_cast<socklen_t>(protocol->AddressSize());
  // errno is translated before fail runs, whose Close could overwrite it.
  if (bind(fd_, address, size) != 0) return fail(BindError(errno));
  if (listen(fd_, 200) != 0) {
    switch (errno) {
      case EOPNOTSUPP: break;
      case ENOTSOCK: case EBADF: return fail(ERR_NXC_SOCK_NOT_VALID);
      default: return fail(ERR_NXC_UNKNOWN_ERROR);
    }
  }
  // From here the socket owns the address, so later exits must not go through fail.
  partnerAddress_ = address;
  // The port bound must be the one asked for (an empty service binds any).
  sockaddr* bound = nullptr;
  // Without memory for the comparison the socket stays listening and the call still succeeds.
  if (protocol->MakeAddress(&bound) != 0) return 0;
  socklen_t boundSize = size;
  rc = 0;
  if (getsockname(fd_, bound, &boundSize) == 0 && !protocol->IsEqual(bound, partnerAddress_)) {
    Close();
    rc = ERR_NXC_ADDRESS_IN_USE;
  }
  protocol->FreeAddress(&bound);
  return rc;
}

int QABSDSocket::Accept(QASocket** out) {
  if (out == nullptr) return ERR_NXC_INVALID_PARAM;
  *out = nullptr;
  if (protocol_ == nullptr) return ERR_NXC_SOCK_NOT_VALID;
  sockaddr* address = nullptr;
  // The address is made first because accept writes the partner into it.
  if (protocol_->MakeAddress(&address) != 0) return ERR_NX_MEMORY;
  QASocket* made = nullptr;
  int rc = Create(made);
  if (rc != 0) {
    protocol_->FreeAddress(&address);
    return rc;
  }
  // Holds only as long as Create makes a QABSDSocket. The address is handed over at once, so that
  // a single delete releases everything if accept fails.
  auto* accepted = static_cast<QABSDSocket*>(made);
  accepted->partnerAddress_ = address;
  accepted->protocol_ = protocol_;
  accepted->blockSize_ = blockSize_;
  socklen_t size = static_cast<socklen_t>(protocol_->AddressSize());
  // The default timeout plays no part here: a blocking listener waits without limit, a
  // non-blocking one answers would-block. On Linux the new descriptor does not inherit
  // non-blocking mode, which agrees with nonBlocking_ starting at 0.
  accepted->fd_ = accept(fd_, address, &size);
  if (accepted->fd_ < 0) {
    // Read errno before the delete, which may change it.
    rc = AcceptError(errno);
    delete accepted;
    return rc;
  }
  (void)accepted->SetDefaultOptions();  // a socket without its options still works
  *out = accepted;
  return 0;
}

// Answers 0 when the call is worth repeating and would-block when time is up. With a default
// timeout of 0 it does not poll at all.
int QABSDSocket::WaitFor(short events) {
  if (defaultTimeout == 0) return ERR_NXC_WOULD_BLOCK;
  pollfd p{fd_, events, 0};
  int n = poll(&p, 1, PollMs(defaultTimeout));
  if (n == 0) return ERR_NXC_WOULD_BLOCK;
  if (n != 1) return ERR_NXC_DISCONNECT;  // failed or interrupted
  // POLLPRI ends the wait but does not count as readable data: if only it or an error bit is set,
  // the answer is a disconnect.
  return (p.revents & events & ~POLLPRI) ? 0 : ERR_NXC_DISCONNECT;
}

// Delivers what a single recv returns, which may be less than length, so a caller who needs a full
// block has to repeat the call.
int QABSDSocket::Read(void* buffer, int length, int* got) {
  int dummy = 0;
  if (got == nullptr) got = &dummy;
  *got = 0;
  // The word is handed over once, ahead of data from the network. Four bytes are copied whatever
  // length says, so the buffer must hold at least 4.
  if (wordPending) {
    wordPending = 0;
    std::memcpy(buffer, &connectionWord, 4);
    *got = 4;
    return 0;
  }
  for (;;) {
    ssize_t n = recv(fd_, buffer, static_cast<size_t>(length < 0 ? 0 : length), 0);
    if (n > 0) {
      *got = static_cast<int>(n);
      return 0;
    }
    // The partner has closed its side. A length of 0 or less also ends here on a stream socket, so
    // callers should ask for at least one byte.
    if (n == 0) return ERR_NXC_DISCONNECT;
    if (errno == EINTR) return ERR_NXC_INTERRUPTED;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return TransferError(errno);
    // After a successful wait recv is tried again, and each further wait gets the full default
    // timeout anew.
    int rc = WaitFor(POLLIN | POLLPRI);
    if (rc != 0) return rc;
  }
}

// One send may take only part of the data: if 4000 of 10000 bytes fit, the answer is 0 with
// *written at 4000, and the caller sends the rest. The third parameter is ignored.
int QABSDSocket::Write(void* buffer, int length, int, int* written) {
  int dummy = 0;
  if (written == nullptr) written = &dummy;
  *written = 0;
  for (;;) {
    // MSG_NOSIGNAL makes a closed connection come back as EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t n = send(fd_, buffer, static_cast<size_t>(length < 0 ? 0 : length), MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<int>(n);
      return 0;
    }
    switch (errno) {
      case EAGAIN: {
        int rc = WaitFor(POLLOUT);
        if (rc != 0) return rc;
        continue;
      }
      case EMSGSIZE: return ERR_NXC_MESSAGE_TOO_LARGE;
      case ENOBUFS: return ERR_NX_MEMORY;
      default: return TransferError(errno);  // EINTR, EFAULT, ESPIPE, EPIPE: unknown
    }
  }
}

// The argument is the reverse of what FIONBIO takes: Block(0) on a new socket wants 1, finds 0
// stored and calls ioctl. nonBlocking_ changes only after success, so it keeps matching the
// descriptor.
int QABSDSocket::Block(int blocking) {
  std::uint32_t wantNonBlocking = blocking ? 0 : 1;
  if (wantNonBlocking == nonBlocking_) return 0;
  int arg = static_cast<int>(wantNonBlocking);
  if (ioctl(fd_, FIONBIO, &arg) != 0) {
    switch (errno) {
      case EBADF: return ERR_NXC_SOCK_NOT_VALID;
      case EINVAL: return ERR_NXC_MODE_UNAVAILABLE;
      default: return ERR_NXC_UNKNOWN_ERROR;
    }
  }
  nonBlocking_ = wantNonBlocking;
  return 0;
}

// With 30 on an open socket, Read waits up to 30 seconds in poll; with 0 it answers would-block at
// once; with -1 recv itself waits.
int QABSDSocket::SetDefaultTimeout(int seconds) {
  int previous = defaultTimeout;
  defaultTimeout = seconds == -2 ? 0 : seconds;
  // The mode follows the timeout; a socket without descriptor has none to switch.
  if (fd_ >= 0) (void)Block(defaultTimeout == -1);
  return previous;
}

// Unlike WaitFor, this answers 1 for ready and 0 for time up, and urgent data alone counts as
// ready. elapsed is filled on each outcome, in whole seconds rounded down: 2.9 gives 2.
int QABSDSocket::Wait(short events, int seconds, int* elapsed) {
  auto start = std::chrono::steady_clock::now();
  pollfd p{fd_, events, 0};
  int n = poll(&p, 1, PollMs(seconds));
  if (elapsed) {
    *elapsed = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  }
  if (n == 0) return 0;
  if (n != 1) return ERR_NXC_INTERRUPTED;
  return (p.revents & events) ? 1 : ERR_NXC_DISCONNECT;
}

int QABSDSocket::WaitForInput(int seconds, int* elapsed) { return Wait(POLLIN | POLLPRI, seconds, elapsed); }
int QABSDSocket::WaitForOutputPossible(int seconds, int* elapsed) { return Wait(POLLOUT, seconds, elapsed); }

int QABSDSocket::Close() {
  if (fd_ < 0) return 0;
  // Ends the connection in both directions even if another descriptor refers to it. Its result is
  // ignored, as it fails for sockets that were never connected.
  shutdown(fd_, SHUT_RDWR);
  int rc = 0;
  if (close(fd_) != 0) {
    switch (errno) {
      case EINTR: rc = ERR_NXC_INTERRUPTED; break;
      case EBADF: rc = ERR_NXC_SOCK_NOT_VALID; break;
      default: rc = ERR_NXC_UNKNOWN_ERROR; break;
    }
  }
  // Reset even when close fails: Linux has released the number by then, and a second close could
  // hit a descriptor opened since. A new descriptor starts out blocking, hence the 0 below.
  fd_ = -1;
  nonBlocking_ = 0;
  return rc;
}
