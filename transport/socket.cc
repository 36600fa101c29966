// The abstract socket: its base behaviour and the static operations that
// make, free and wait on sockets.
#include <poll.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "inc/tools/nxerrortext.h"
#include "inc/tools/nxsyslog.h"
#include "inc/tools/nxvarray.h"
#include "transport/socket_calls.h"
#include "transport/trace.h"

namespace {
// ActionPending polls up to this many sockets without allocating.
constexpr u32 kFixedPollEntries = 128;
constexpr int kHostTextSize = 256;
}  // namespace

// Prints the code twice, in hex and in decimal: 110 appears as 0x6e (110).
void UnhandledError(const char* operation, int error) {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "COMM: unhandled error 0x%x (%d) during %s", error,
                              error, operation);
}

Socket::Socket() = default;

// The address is released through the protocol, so both must be set. partnerHost is either null,
// which delete[] accepts, or the array that NamePartnersHost published.
Socket::~Socket() {
  if (partnerAddress != nullptr && protocol != nullptr) protocol->FreeAddress(&partnerAddress);
  delete[] partnerHost.load(std::memory_order_acquire);
}

// The defaults from here to Connect do no work and answer an error or 0. Accept, Read and Write
// clear their result first, so a caller that overlooks the error finds a null socket or a byte
// count of 0.
int Socket::Accept(Socket*& out) {
  out = nullptr;
  return ERR_NXC_INACTIVE;
}
int Socket::Read(void*, int, int* got) {
  if (got != nullptr) *got = 0;
  return ERR_NXC_INACTIVE;
}
int Socket::Write(void*, int, int, int* written) {
  if (written != nullptr) *written = 0;
  return ERR_NXC_INACTIVE;
}
int Socket::Block(int) { return ERR_NXC_INACTIVE; }
int Socket::PhysicalBlockSize() { return 0; }
int Socket::SetDefaultTimeout(int) { return 0; }
int Socket::WaitForInput(int, int*) { return ERR_NXC_INACTIVE; }
int Socket::WaitForOutputPossible(int, int*) { return ERR_NXC_INACTIVE; }
int Socket::SetKeepAlive(unsigned, unsigned) { return ERR_NX_NOT_IMPL; }
int Socket::Close() { return ERR_NXC_INACTIVE; }
int Socket::Listen(const char*, const char*) { return ERR_NXC_INACTIVE; }
int Socket::Connect(const char*, const char*, const char*) { return ERR_NXC_INACTIVE; }

// Protocols are compared as objects, by pointer. The addresses are compared only when both sides
// share the protocol, because that protocol has to interpret them.
bool Socket::IsEqual(Protocol* withProtocol, sockaddr* address) {
  if (protocol == nullptr || protocol != withProtocol) return false;
  return protocol->IsEqual(partnerAddress, address);
}

// Hands out the socket's own pointer, which may be null. The destructor frees the address, so the
// caller must neither free it nor use it after the socket is gone.
int Socket::GetPartner(sockaddr** address) {
  if (address != nullptr) *address = partnerAddress;
  return 0;
}

int Socket::GetProtocol(Protocol** out) {
  if (out != nullptr) *out = protocol;
  return 0;
}

int Socket::NamePartner(char* buffer, int length) {
  if (buffer == nullptr) return ERR_NXC_INVALID_PARAM;
  // The question mark and its terminator take 2 bytes. They are written before the partner check,
  // so the buffer holds valid text even when ERR_NXC_NO_PARTNER is returned.
  if (length >= 2) std::memcpy(buffer, "?", 2);
  if (partnerAddress == nullptr || protocol == nullptr) return ERR_NXC_NO_PARTNER;
  return protocol->NamePartner(partnerAddress, buffer, length);
}

// The result is a literal or the cached text, so the caller must not free it; the cached text
// lives as long as the socket. The literals are not cached, so a later call tries again and can
// still find the real name.
const char* Socket::NamePartnersHost() {
  if (char* cached = partnerHost.load(std::memory_order_acquire)) return cached;
  if (protocol == nullptr) return "not connected";
  if (partnerAddress == nullptr) return "unknown";
  char host[kHostTextSize];
  if (protocol->NameHost(partnerAddress, host, sizeof host) != 0) return "unresolvable";
  const size_t size = std::strlen(protocol->Name()) + std::strlen(host) + 2;
  char* text = new (std::nothrow) char[size];
  if (text == nullptr) return "no memory";
  std::snprintf(text, size, "%s:%s", protocol->Name(), host);
  // Two threads may name the partner at once: one text is kept.
  char* expected = nullptr;
  // When the exchange fails, `expected` receives the pointer the other thread stored. This thread
  // drops its own copy and returns that one, so pointers already handed out stay valid.
  if (!partnerHost.compare_exchange_strong(expected, text, std::memory_order_acq_rel)) {
    delete[] text;
    return expected;
  }
  return text;
}

// Asking also marks the socket: the first call returns false and later ones true, so of several
// threads closing at once just one sees false.
bool Socket::Closed() { return closed.exchange(1, std::memory_order_acq_rel) != 0; }

int Socket::Create(Socket*& out) {
  out = new (std::nothrow) BSDSocket();
  return out == nullptr ? ERR_NX_MEMORY : 0;
}

namespace {
// Makes a socket and runs `setUp` on it; on failure the socket goes again.
template <typename SetUp>
int MakeSocket(Socket*& out, SetUp setUp) {
  out = nullptr;
  Socket* socket = nullptr;
  int rc = Socket::Create(socket);
  if (rc < 0) return rc;
  rc = setUp(socket);
  if (rc < 0) {
    Socket::Destroy(socket);
    return rc;
  }
  // `out` is set only after setUp succeeded; on failure it stays null and the caller has nothing
  // to free. A non-negative result of setUp is passed on unchanged.
  out = socket;
  return rc;
}
}  // namespace

int Socket::Connect(const char* host, const char* service, const char* protocolName,
                    Socket*& out) {
  out = nullptr;
  if (host == nullptr || service == nullptr || protocolName == nullptr) {
    return ERR_NXC_INVALID_PARAM;
  }
  return MakeSocket(out, [&](Socket* socket) {
    return socket->Connect(host, service, protocolName);
  });
}

int Socket::Listen(const char* service, const char* protocolName, Socket*& out) {
  out = nullptr;
  if (service == nullptr || protocolName == nullptr) return ERR_NXC_INVALID_PARAM;
  return MakeSocket(out, [&](Socket* socket) { return socket->Listen(service, protocolName); });
}

int Socket::Destroy(Socket* socket) {
  if (socket == nullptr) return ERR_NXC_SOCK_NOT_VALID;
  delete socket;
  return 0;
}

int Socket::FreeConnection(Socket* socket) {
  if (socket == nullptr) return ERR_NXC_SOCK_NOT_VALID;
  // The link to the owner is cut before the delete, so code running during destruction finds no
  // connection behind the socket.
  socket->owner = nullptr;
  return Destroy(socket);
}

// Waits until a socket in the list has input, sets inputReady on those that have and counts them
// in *ready. The pollfd at index i belongs to list element i in both loops, so the list must not
// change during the call.
int Socket::ActionPending(NxLList* list, int* ready, u32 seconds) {
  if (ready == nullptr || list == nullptr || list->GetCount() == 0) return ERR_NXC_INVALID_PARAM;
  const u32 count = list->GetCount();
  pollfd fixed[kFixedPollEntries];
  std::unique_ptr<pollfd[]> allocated;
  pollfd* fds = fixed;
  // 128 sockets still fit the stack array; 129 need the heap, which the unique_ptr releases on
  // whichever return is taken.
  if (count > kFixedPollEntries) {
    allocated.reset(new (std::nothrow) pollfd[count]);
    if (allocated == nullptr) return ERR_NX_MEMORY;
    fds = allocated.get();
  }
  auto socketAt = [list](u32 i) -> Socket* {
    void* slot = list->Element(i);
    // A list element is a slot holding a Socket pointer, not the socket itself, hence the extra
    // dereference.
    return slot == nullptr ? nullptr : *static_cast<Socket**>(slot);
  };
  for (u32 i = 0; i < count; ++i) {
    auto* bsd = dynamic_cast<BSDSocket*>(socketAt(i));
    // poll skips negative descriptors. Entries without a BSDSocket therefore keep their place in
    // the array, and the indexes still match the list.
    fds[i].fd = bsd != nullptr ? bsd->Descriptor() : -1;
    fds[i].events = POLLIN | POLLPRI;
    fds[i].revents = 0;
  }
  *ready = 0;
  // poll counts in milliseconds and takes -1 as no limit: 5 seconds become 5000, and 0 returns at
  // once.
  const int timeout = seconds == NX_SOCKET_WAIT_FOREVER ? -1 : static_cast<int>(seconds) * 1000;
  const int n = NxSockets().poll(fds, count, timeout);
  if (n == 0) return ERR_NXC_TIMEOUT;
  if (n < 0) {
    message("poll ");
    return ERR_NXC_SOCK_NOT_VALID;
  }
  for (u32 i = 0; i < count; ++i) {
    // poll also reports errors and hang-ups that were not asked for. They count as ready too, so
    // the caller goes on to read and learns of the failure there.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    if (Socket* socket = socketAt(i)) {
      socket->inputReady = 1;
      ++*ready;
    }
  }
  return 0;
}

const char* Socket::ErrorString(int code) { return NxError(nullptr, nullptr, code, 1); }

void Socket::message(const char* format, ...) {
  // Tested first, so that nothing is formatted while the trace is off.
  if (!nxtransport::TraceWanted(NX_TRACE_SOCKET)) return;
  char text[512];  // holds a host or service name of any length the layer accepts
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes in as an argument, because a percent sign in it would be read as a
  // directive if it were the format.
  nxtransport::Trace(NX_TRACE_SOCKET, "%s", text);
}
