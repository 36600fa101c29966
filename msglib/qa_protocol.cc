/*
 * Turns host and service texts into IPv4 socket addresses and back, behind a protocol base class
 * whose defaults mostly refuse and one TCP object that does the work. ResolveToAddress fills a
 * sockaddr in two steps, host then port; NamePartner goes the other way and joins port, host and
 * protocol name into one text. Name lookups pass through a table of two functions held in an
 * atomic pointer, which can be replaced while the program runs. Some refusals answer 1 and others
 * a negative code, so callers compare with 0.
 */
#include "msglib/qa_protocol.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

int SystemLookupHost(const char* name, std::uint8_t address[4]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // With the hints above the results are IPv4 stream addresses; the first one is taken, and the
  // list has to be freed once its address is copied.
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::memcpy(address, &in->sin_addr, 4);
  freeaddrinfo(found);
  return 0;
}

int SystemLookupService(const char* name, const char* protocol, int* port) {
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // The _r form keeps its result in the caller's buffer, so lookups in several threads do not
  // overwrite each other. An entry too large for the buffer counts as not found. s_port arrives in
  // network byte order, hence ntohs.
  if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return -1;
  }
  *port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return 0;
}

constexpr QaResolver kSystemResolver = {SystemLookupHost, SystemLookupService};
// Holds the pointer, not a copy: a table put in by QaSetResolver must stay alive as long as
// lookups may use it.
std::atomic<const QaResolver*> resolver{&kSystemResolver};

struct BuiltInService {
  const char* name;
  int port;
};
// The last resort of ResolveService, compared without regard to case; a port the resolver knows
// for the same name wins.
constexpr BuiltInService kBuiltInServices[] = {{"nixo", 6001}, {"_nixo", 6002}, {"vorq", 6066}};

sockaddr_in* In(sockaddr* a) { return reinterpret_cast<sockaddr_in*>(a); }
const sockaddr_in* In(const sockaddr* a) { return reinterpret_cast<const sockaddr_in*>(a); }

// Reads " n . n . n . n " (blanks around the numbers allowed). Answers 1
// for four numbers of 0..255, -1 when a number carries a sign or is too
// large, 0 when the text is not of that form.
int ReadDotted(const char* text, std::uint8_t bytes[4]) {
  const char* p = text;
  bool refused = false;
  for (int i = 0; i < 4; ++i) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (i > 0) {
      if (*p != '.') return 0;
      ++p;
      while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    }
    if (*p == '-' || *p == '+') {
      refused = true;
      ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      // Growth stops once value is above 255, so it stays at 2559 or less and a long run of digits
      // cannot overflow; the digits are still consumed.
      if (value <= 255) value = value * 10 + (*p - '0');
      ++p;
    }
    if (value > 255) refused = true;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != 0) return 0;
  return refused ? -1 : 1;
}

}  // namespace

// Answers the table in use before, so a caller can put it back later; null restores the system's
// lookups.
const QaResolver* QaSetResolver(const QaResolver* r) {
  return resolver.exchange(r ? r : &kSystemResolver);
}

int __COMM_stricmp(const char* a, const char* b) {
  // Null sorts before every text, the empty one included.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  for (;; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    // Reached at the first end of either text: both ended means equal, otherwise the shorter sorts
    // first, so "ab" against "ABC" gives -1.
    if (ca == 0 || cb == 0) return ca == cb ? 0 : (ca == 0 ? -1 : 1);
    if (ca != cb) return ca - cb;
  }
}

int NetWorkInit(int) { return 0; }

// ---- QAProtocol

QAProtocol::QAProtocol(const char* name, const char* device, int family, int unknown, int addressSize,
                       int socketType, int mtu)
    : family_(family),
      unknown_(unknown),
      addressSize_(addressSize),
      socketType_(socketType),
      mtu_(mtu),
      name_(name),
      device_(device) {}

QAProtocol::~QAProtocol() = default;

int QAProtocol::NamePartner(const sockaddr* address, char* buffer, int length) {
  char host[256];
  char service[41];
  int rc = NameHost(address, host, sizeof host);
  if (rc != 0) return rc;
  rc = NameService(address, service, sizeof service);
  if (rc != 0) return rc;
  // The 3 covers "@", "/" and the zero byte: "6001@localhost/tcp" needs 4 + 9 + 3 + 3 = 19 bytes.
  // A smaller buffer is left untouched and the answer is 1.
  size_t need = std::strlen(service) + std::strlen(host) + std::strlen(name_) + 3;
  if (buffer == nullptr || length < 0 || need > static_cast<size_t>(length)) return 1;
  // "service@host/protocol", its length checked above.
  char* to = buffer;
  for (const char* piece : {static_cast<const char*>(service), "@", static_cast<const char*>(host), "/", name_}) {
    size_t n = std::strlen(piece);
    std::memcpy(to, piece, n);
    to += n;
  }
  *to = 0;
  return 0;
}

// Defaults for a protocol that does not handle addresses itself; QaIPProto replaces them.
int QAProtocol::MakeAddress(sockaddr**) { return 1; }
int QAProtocol::FreeAddress(sockaddr**) { return 1; }
int QAProtocol::InitializeAddress(sockaddr*) { return 1; }
bool QAProtocol::IsEqual(sockaddr*, sockaddr*) { return false; }
int QAProtocol::AdvertiseService(const char*, int, sockaddr*, int*) { return ERR_NXC_NO_ADVERTISING; }
int QAProtocol::ShutdownService(int) { return ERR_NXC_NO_ADVERTISING; }
int QAProtocol::QueryService(const char*, sockaddr*) { return ERR_NXC_NO_ADVERTISING; }
bool QAProtocol::HasAdvertising() { return false; }
bool QAProtocol::UnderstandsOption(int, int) { return false; }

QAProtocol* QAProtocol::Find(const char* name) {
  if (name == nullptr) return nullptr;
  return __COMM_stricmp(name, QaProtoTCP.Name()) == 0 ? &QaProtoTCP : nullptr;
}

QAProtocol* QAProtocol::Get(int index, int* count) {
  if (count) *count = 1;
  // Index 1 is allowed and answers the null that ends QaAllProtocols, so a caller can also loop
  // until null. The count is stored even for a refused index.
  if (index < 0 || index > 1) return nullptr;
  return QaAllProtocols[index];
}

int QAProtocol::GetHostname(char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return ERR_NXC_INVALID_PARAM;
  if (gethostname(buffer, static_cast<size_t>(length)) != 0) return ERR_NXC_UNKNOWN_ERROR;
  // gethostname may leave a truncated name without its zero byte.
  buffer[length - 1] = 0;
  return 0;
}

// ---- QaIPProto

QaIPProto::~QaIPProto() = default;

int QaIPProto::ResolveToAddress(const char* host, const char* service, sockaddr* address) {
  int rc = ResolveHost(host, address);
  // The port is resolved only after the host succeeded; if the service then fails, the address
  // already holds the host.
  if (rc == 0) rc = ResolveService(service, address);
  return rc;
}

int QaIPProto::ResolveHost(const char* host, sockaddr* address) {
  if (host == nullptr || address == nullptr) return ERR_NXC_INVALID_PARAM;
  sockaddr_in* in = In(address);
  in->sin_family = static_cast<sa_family_t>(Family());
  std::uint8_t bytes[4];
  int dotted = ReadDotted(host, bytes);
  if (dotted < 0) return ERR_NXC_HOSTNAME;
  bool allZero = dotted > 0 && (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0;
  if (dotted > 0 && !allZero) {
    if ((bytes[0] & bytes[1] & bytes[2] & bytes[3]) == 255) return ERR_NXC_HOSTNAME;
    std::memcpy(&in->sin_addr, bytes, 4);
    return 0;
  }
  if (resolver.load()->lookupHost(host, bytes) == 0) {
    std::memcpy(&in->sin_addr, bytes, 4);
    return 0;
  }
  // Keeps "localhost" usable when the resolver has no answer for it.
  if (__COMM_stricmp(host, "localhost") == 0) {
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&in->sin_addr, loopback, 4);
    return 0;
  }
  return ERR_NXC_HOSTNAME;
}

int QaIPProto::ResolveService(const char* service, sockaddr* address) {
  if (service == nullptr || address == nullptr) return ERR_NXC_INVALID_PARAM;
  sockaddr_in* in = In(address);
  in->sin_family = static_cast<sa_family_t>(Family());
  // Ports wrap at 65536 and 65535 is refused: "70000" becomes 4464, "65535" gives ERR_NXC_SERVICE.
  auto use = [in](unsigned long port) {
    port %= 65536;
    if (port == 65535) return ERR_NXC_SERVICE;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    return 0;
  };
  int port = 0;
  // The resolver is asked before the text is read as a number; an answer of 65535 is passed over
  // and the forms below get their turn.
  if (service[0] != 0 && resolver.load()->lookupService(service, Name(), &port) == 0 && port != 65535) {
    return use(static_cast<unsigned long>(port));
  }
  if (service[0] == 0) return use(0);
  // Base 0 lets the prefix choose: "6001" and "0x1771" are the same port, while "010" is octal and
  // means 8.
  if (std::isdigit(static_cast<unsigned char>(service[0]))) return use(std::strtoul(service, nullptr, 0));
  // An underscore before a number means the port after it: "_6001" gives 6002, just as the
  // built-in "_nixo" lies one above "nixo".
  if (service[0] == '_' && std::isdigit(static_cast<unsigned char>(service[1]))) {
    return use(std::strtoul(service + 1, nullptr, 0) + 1);
  }
  for (const BuiltInService& s : kBuiltInServices) {
    if (__COMM_stricmp(service, s.name) == 0) return use(static_cast<unsigned long>(s.port));
  }
  return ERR_NXC_SERVICE;
}

int QaIPProto::NameAddress(const sockaddr* address, char* host, int hostLength, char* service,
                           int serviceLength) {
  int rc = NameHost(address, host, hostLength);
  if (rc == 0) rc = NameService(address, service, serviceLength);
  return rc;
}

int QaIPProto::NameHost(const sockaddr* address, char* buffer, int length) {
  if (address == nullptr || buffer == nullptr || length <= 0) return ERR_NXC_INVALID_PARAM;
  std::uint8_t b[4];
  std::memcpy(b, &In(address)->sin_addr, 4);
  char text[16];
  if (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) {
    std::snprintf(text, sizeof text, "localhost");
  } else {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  // A text that does not fit is refused, not cut, and the buffer stays as it was.
  if (std::strlen(text) + 1 > static_cast<size_t>(length)) return ERR_NXC_INVALID_PARAM;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return 0;
}

int QaIPProto::NameService(const sockaddr* address, char* buffer, int length) {
  if (address == nullptr || buffer == nullptr || length <= 0) return ERR_NXC_INVALID_PARAM;
  char text[8];
  // Writes the port as digits without looking up a service name; five digits and the zero byte fit
  // easily.
  std::snprintf(text, sizeof text, "%d", ntohs(In(address)->sin_port));
  if (std::strlen(text) + 1 > static_cast<size_t>(length)) return ERR_NXC_INVALID_PARAM;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return 0;
}

int QaIPProto::NumericAddress(const sockaddr* address, char* host, int hostLength, char* service,
                              int serviceLength) {
  if (host != nullptr && hostLength != 0) NameHost(address, host, hostLength);
  if (service != nullptr && serviceLength != 0) NumericService(address, service, serviceLength);
  return ERR_NX_NOT_IMPL;
}

int QaIPProto::NumericService(const sockaddr* address, char* buffer, int length) {
  // Six bytes hold the largest port, 65535, and the zero byte, so snprintf below cannot cut it.
  if (address == nullptr || buffer == nullptr || length < 6) return ERR_NXC_INVALID_PARAM;
  std::snprintf(buffer, static_cast<size_t>(length), "%d", ntohs(In(address)->sin_port));
  return 0;
}

int QaIPProto::MakeAddress(sockaddr** address) {
  if (address == nullptr) return ERR_NXC_INVALID_PARAM;
  // Allocated as sockaddr_in, so it must be released through FreeAddress, which casts back to that
  // type before deleting. The caller owns it.
  auto* made = new (std::nothrow) sockaddr_in();
  if (made == nullptr) return ERR_NX_MEMORY;
  *address = reinterpret_cast<sockaddr*>(made);
  return InitializeAddress(*address);
}

int QaIPProto::FreeAddress(sockaddr** address) {
  if (address == nullptr || *address == nullptr) return ERR_NXC_INVALID_PARAM;
  // The caller's pointer is cleared afterwards, so a second call with it answers
  // ERR_NXC_INVALID_PARAM instead of deleting twice.
  delete reinterpret_cast<sockaddr_in*>(*address);
  *address = nullptr;
  return 0;
}

int QaIPProto::InitializeAddress(sockaddr* address) {
  // Null is accepted as nothing to do; QueryService relies on this and passes its address on
  // unchecked.
  if (address == nullptr) return 0;
  sockaddr_in* in = In(address);
  in->sin_family = static_cast<sa_family_t>(Family());
  in->sin_port = 0;
  in->sin_addr.s_addr = 0;
  return 0;
}

bool QaIPProto::IsEqual(sockaddr* a, sockaddr* b) {
  if (a == nullptr || b == nullptr) return false;
  return In(a)->sin_port == In(b)->sin_port;
}

int QaIPProto::AdvertiseService(const char*, int, sockaddr*, int* handle) {
  if (handle) *handle = 0;
  return ERR_NXC_NO_ADVERTISING;
}
int QaIPProto::ShutdownService(int) { return ERR_NXC_NO_ADVERTISING; }
int QaIPProto::QueryService(const char*, sockaddr* address) {
  InitializeAddress(address);
  return ERR_NXC_NO_ADVERTISING;
}
bool QaIPProto::HasAdvertising() { return false; }
bool QaIPProto::UnderstandsOption(int level, int) { return level == 6; }

// Ties the address size of 16 given to QaProtoTCP below to the real structure; a platform where
// they differ does not compile.
static_assert(sizeof(sockaddr_in) == 16, "the protocol's addresses are 16 bytes");
QaIPProto QaProtoTCP("tcp", "/dev/tcp", AF_INET, 0, 16, SOCK_STREAM, 1400);
QAProtocol* QaAllProtocols[2] = {&QaProtoTCP, nullptr};
