// The protocol table, the base protocol and TCP over IPv4.
#include "inc/internal/nxprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "transport/socket_calls.h"

namespace {

// Host and service texts of a partner name.
constexpr int kHostTextSize = 256;
constexpr int kServiceTextSize = 41;
// The largest port; 65535 itself is refused as a service port.
constexpr unsigned long kLastPort = 65534;

struct BuiltInService {
  const char* name;
  int port;
};
// Stored in every partner's expectations: changing a port breaks clients.
constexpr BuiltInService kBuiltInServices[] = {
    {"nixo", NX_SERVICE_PORT},
    {"karvelo", NX_SERVICE_PORT},
    {"_nixo", NX_SUPERUSER_SERVICE_PORT},
    {"_karvelo", NX_SUPERUSER_SERVICE_PORT},
    {"vorq", NX_VORQ_SERVICE_PORT},
};

// Callers must pass memory that holds a whole sockaddr_in; the family is not checked.
sockaddr_in* In(sockaddr* address) { return reinterpret_cast<sockaddr_in*>(address); }
const sockaddr_in* In(const sockaddr* address) {
  return reinterpret_cast<const sockaddr_in*>(address);
}

// Four dotted decimal numbers, blanks allowed around them, each at most
// 255 and not all 0. With refuseBroadcast the all-ones address is refused
// as well.
bool ParseDotted(const char* text, bool refuseBroadcast, in_addr* out) {
  unsigned int b[4];
  if (std::sscanf(text, " %u . %u . %u . %u ", &b[0], &b[1], &b[2], &b[3]) != 4) return false;
  if (b[0] > 255 || b[1] > 255 || b[2] > 255 || b[3] > 255) return false;
  if ((b[0] | b[1] | b[2] | b[3]) == 0) return false;
  if (refuseBroadcast && (b[0] & b[1] & b[2] & b[3]) == 255) return false;
  const u8 bytes[4] = {static_cast<u8>(b[0]), static_cast<u8>(b[1]), static_cast<u8>(b[2]),
                       static_cast<u8>(b[3])};
  // The bytes are stored in the order of the text, which is already network order, so no htonl is
  // needed. `out` stays untouched when the text is refused.
  std::memcpy(&out->s_addr, bytes, 4);
  return true;
}

// A number as far as it reads (decimal, 0x hexadecimal, leading-0 octal),
// plus `add`: the port, or -1 when it lies beyond the last port.
long PortOfNumber(const char* text, unsigned long add) {
  // strtoul reports an overflow through errno and does not clear it on success, so an old ERANGE
  // would otherwise refuse a good number.
  errno = 0;
  unsigned long value = std::strtoul(text, nullptr, 0);
  // `value` is checked alone first, so that the sum cannot wrap. "65533" plus 1 gives 65534, while
  // "65534" plus 1 gives -1.
  if (errno == ERANGE || value > kLastPort || value + add > kLastPort) return -1;
  return static_cast<long>(value + add);
}

}  // namespace

IPProto ProtoTCP("tcp", "/dev/tcp", AF_INET, 0, sizeof(sockaddr_in), SOCK_STREAM, 1400);
Protocol* AllProtocols[2] = {&ProtoTCP, nullptr};

// Compares without regard to case; null equals null and sorts before any text. A text that is the
// beginning of the other sorts first, so "ab" against "abc" gives -1.
int __COMM_stricmp(const char* a, const char* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  for (;; ++a, ++b) {
    // The cast is needed because tolower is undefined for negative char values other than EOF.
    const int ca = std::tolower(static_cast<unsigned char>(*a));
    const int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca == 0) return cb == 0 ? 0 : -1;
    if (cb == 0) return 1;
    if (ca != cb) return ca - cb;
  }
}

Protocol::Protocol(const char* protocolName, const char* deviceName, int addressFamily,
                   int reserved, int addressBytes, int type, int blockSize)
    : family(addressFamily),
      reserved0(reserved),
      addressSize(addressBytes),
      socketType(type),
      mtu(blockSize),
      name(protocolName),
      device(deviceName) {}

Protocol::~Protocol() = default;

int Protocol::NamePartner(const sockaddr* address, char* buffer, int length) {
  char host[kHostTextSize];
  char service[kServiceTextSize];
  int rc = NameHost(address, host, sizeof host);
  if (rc != 0) return rc;
  rc = NameService(address, service, sizeof service);
  if (rc != 0) return rc;
  const std::string text = std::string(service) + "@" + host + "/" + name;
  if (buffer == nullptr || length < 0 || text.size() + 1 > static_cast<size_t>(length)) return 1;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

// The base protocol supports none of these operations: they report failure or false until a
// derived protocol provides its own.
int Protocol::MakeAddress(sockaddr**) { return 1; }
int Protocol::FreeAddress(sockaddr**) { return 1; }
int Protocol::InitializeAddress(sockaddr*) { return 1; }
bool Protocol::IsEqual(sockaddr*, sockaddr*) { return false; }
int Protocol::AdvertiseService(const char*, int, sockaddr*, int*) { return ERR_NXC_NO_ADVERTISING; }
int Protocol::ShutdownService(int) { return ERR_NXC_NO_ADVERTISING; }
int Protocol::QueryService(const char*, sockaddr*) { return ERR_NXC_NO_ADVERTISING; }
bool Protocol::HasAdvertising() { return false; }
bool Protocol::UnderstandsOption(int, int) { return false; }

Protocol* Protocol::Find(const char* protocolName) {
  if (protocolName == nullptr) return nullptr;
  return __COMM_stricmp(protocolName, ProtoTCP.Name()) == 0 ? &ProtoTCP : nullptr;
}

// The count is stored even when the index is refused. Index 0 gives TCP and index 1 the closing
// null, so a caller may also walk until null.
Protocol* Protocol::Get(int index, int* count) {
  if (count != nullptr) *count = 1;
  if (index < 0 || index > 1) return nullptr;
  return AllProtocols[index];
}

int Protocol::GetHostname(char* buffer, int length) { return NxGetHostname(buffer, length); }

// Tries dotted numbers first, so a numeric address needs no name lookup. The family is already set
// when the host turns out to be unknown.
int IPProto::ResolveHost(const char* text, sockaddr* address) {
  if (text == nullptr || address == nullptr) return ERR_NXC_INVALID_PARAM;
  sockaddr_in* in = In(address);
  in->sin_family = static_cast<sa_family_t>(family);
  if (ParseDotted(text, false, &in->sin_addr)) return 0;
  if (NxNames().lookupHost(text, &in->sin_addr) == 0) return 0;
  // Keeps "localhost" usable when the name lookup fails.
  if (__COMM_stricmp(text, "localhost") == 0 && ParseDotted("127.0.0.1", true, &in->sin_addr)) {
    return 0;
  }
  return ERR_NXC_HOSTNAME;
}

// The first rule that applies decides: a successful lookup, an empty text (port 0), a number, an
// underscore with a number, and last the built-in names. A service known to the lookup therefore
// overrides a built-in one of the same name. On failure the address keeps its old port, though its
// family has been set.
int IPProto::ResolveService(const char* text, sockaddr* address) {
  if (text == nullptr || address == nullptr) return ERR_NXC_INVALID_PARAM;
  sockaddr_in* in = In(address);
  in->sin_family = static_cast<sa_family_t>(family);
  long port = -1;
  int known = 0;
  // A looked-up port outside 0 to 65534 is dropped, and the text goes on to the rules below. The
  // sign is tested before the cast, which would turn a negative port into a huge number.
  if (*text != '\0' && NxNames().lookupService(text, name, &known) == 0 && known >= 0 &&
      static_cast<unsigned long>(known) <= kLastPort) {
    port = known;
  } else if (*text == '\0') {
    port = 0;
  } else if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    port = PortOfNumber(text, 0);
  } else if (text[0] == '_' && std::isdigit(static_cast<unsigned char>(text[1]))) {
    // The underscore form means the port after the given one: "_4000" gives 4001.
    port = PortOfNumber(text + 1, 1);
  } else {
    for (const BuiltInService& service : kBuiltInServices) {
      if (__COMM_stricmp(text, service.name) == 0) {
        port = service.port;
        break;
      }
    }
  }
  if (port < 0) return ERR_NXC_SERVICE;
  in->sin_port = htons(static_cast<u16>(port));
  return 0;
}

int IPProto::NameHost(const sockaddr* address, char* buffer, int length) {
  if (address == nullptr || buffer == nullptr || length <= 0) return ERR_NXC_INVALID_PARAM;
  // The address lies in memory in network order, so its bytes can be printed from first to last on
  // any host.
  const u8* b = reinterpret_cast<const u8*>(&In(address)->sin_addr.s_addr);
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%ld.%ld.%ld.%ld", static_cast<long>(b[0]),
                              static_cast<long>(b[1]), static_cast<long>(b[2]),
                              static_cast<long>(b[3]));
  if (n + 1 > length) return ERR_NXC_INVALID_PARAM;
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  return 0;
}

int IPProto::NameService(const sockaddr* address, char* buffer, int length) {
  if (address == nullptr || buffer == nullptr || length <= 0) return ERR_NXC_INVALID_PARAM;
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%d", ntohs(In(address)->sin_port));
  if (n + 1 > length) return ERR_NXC_INVALID_PARAM;
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  return 0;
}

// Unlike NameService, this refuses any buffer below 6 bytes, the room for five digits and the
// terminator, even if the port at hand is shorter.
int IPProto::NumericService(const sockaddr* address, char* buffer, int length) {
  if (address == nullptr || buffer == nullptr || length < 6) return ERR_NXC_INVALID_PARAM;
  std::snprintf(buffer, static_cast<size_t>(length), "%d", ntohs(In(address)->sin_port));
  return 0;
}

// The caller owns the address and gives it back through FreeAddress. When memory runs out,
// *address is null.
int IPProto::MakeAddress(sockaddr** address) {
  if (address == nullptr) return ERR_NXC_INVALID_PARAM;
  *address = static_cast<sockaddr*>(std::calloc(1, static_cast<size_t>(addressSize)));
  if (*address == nullptr) return ERR_NX_MEMORY;
  return InitializeAddress(*address);
}

// Clearing the caller's pointer makes a second call return ERR_NXC_INVALID_PARAM instead of
// freeing the same memory twice.
int IPProto::FreeAddress(sockaddr** address) {
  if (address == nullptr || *address == nullptr) return ERR_NXC_INVALID_PARAM;
  std::free(*address);
  *address = nullptr;
  return 0;
}

int IPProto::InitializeAddress(sockaddr* address) {
  // Null counts as success here, which lets QueryService pass its argument on unchecked.
  if (address == nullptr) return 0;
  sockaddr_in* in = In(address);
  std::memset(in, 0, sizeof *in);
  in->sin_family = static_cast<sa_family_t>(family);
  return 0;
}

// Compares field by field because the padding in sockaddr_in may differ between equal addresses.
// Null equals nothing, not even another null.
bool IPProto::IsEqual(sockaddr* a, sockaddr* b) {
  if (a == nullptr || b == nullptr) return false;
  const sockaddr_in* x = In(a);
  const sockaddr_in* y = In(b);
  return x->sin_family == y->sin_family && x->sin_port == y->sin_port &&
         x->sin_addr.s_addr == y->sin_addr.s_addr;
}

int IPProto::AdvertiseService(const char*, int, sockaddr*, int* handle) {
  if (handle != nullptr) *handle = 0;
  return ERR_NXC_NO_ADVERTISING;
}

int IPProto::ShutdownService(int) { return ERR_NXC_NO_ADVERTISING; }

// The address is reset to an empty one even though the query itself is always refused.
int IPProto::QueryService(const char*, sockaddr* address) {
  InitializeAddress(address);
  return ERR_NXC_NO_ADVERTISING;
}

bool IPProto::HasAdvertising() { return false; }

// Only the level is looked at, so every option number at the TCP level is accepted.
bool IPProto::UnderstandsOption(int level, int) { return level == IPPROTO_TCP; }
