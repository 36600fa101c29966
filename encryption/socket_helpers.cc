// The key server's and its clients' socket helpers.
#include "encryption/socket_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Opens listening and client TCP sockets, accepts connections and turns host and port texts into
// IPv4 addresses and numbers. Host names go from host_ip or do_accept through LookUpHost, which
// asks the four-entry cache first and the installed resolver on a miss; service names and backward
// look-ups go to the resolver directly. One mutex guards the cache, the counters and the resolver
// pointer and stays held during a look-up, so look-ups run one at a time. Socket output arguments
// are written only on success.
BIO* bio_err = nullptr;

namespace {

constexpr int kBacklog = 128;
constexpr int kCacheEntries = 4;
constexpr size_t kCacheNameMax = 128;

const NxSocketResolver kSystemResolver = {
    [](const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
      return getaddrinfo(node, service, hints, result);
    },
    [](addrinfo* result) { freeaddrinfo(result); },
    [](const sockaddr* address, socklen_t length, char* host, socklen_t hostLength, char* service,
       socklen_t serviceLength, int flags) {
      return getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
    },
};

// Recent host-name look-ups; the entry with the smallest order number
// (the count of look-ups when it was last used) gives way to a new name.
struct HostCacheEntry {
  char name[kCacheNameMax + 1] = {};
  unsigned char ip[4] = {};
  u32 order = 0;  // 0: empty
};

struct HostCache {
  std::mutex lock;  // around the entries, the counters and the look-up
  HostCacheEntry entries[kCacheEntries];
  u32 lookups = 0;
  u32 hits = 0;
  u32 misses = 0;
  const NxSocketResolver* resolver = &kSystemResolver;
};

HostCache& Cache() {
  static HostCache cache;
  return cache;
}

void Diagnostic(const char* format, const char* argument = nullptr) {
  if (bio_err == nullptr) return;
  if (argument != nullptr) {
    BIO_printf(bio_err, format, argument);
  } else {
    BIO_printf(bio_err, "%s", format);
  }
}

// The first IPv4 address of the name. REQUIRES: the cache's lock is held.
bool ResolveIPv4(const NxSocketResolver* resolver, const char* name, unsigned char ip[4]) {
  addrinfo hints{};
  // Any family is asked for, so a name with only IPv6 addresses fails below with its own message
  // rather than as an unknown name.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (resolver->getAddrInfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
    Diagnostic("gethostbyname failure\n");
    return false;
  }
  bool found = false;
  for (const addrinfo* a = result; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(ip, &in->sin_addr.s_addr, 4);
    found = true;
  }
  resolver->freeAddrInfo(result);
  if (!found) Diagnostic("gethostbyname addr is not AF_INET\n");
  return found;
}

// A host name's IPv4 address through the cache.
bool LookUpHost(const char* name, unsigned char ip[4]) {
  HostCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // Counted before use, so the first order number is 1 and 0 stays the mark of an empty entry.
  ++cache.lookups;
  // A longer name would be stored cut to 128 characters and could never match itself again, so it
  // bypasses the cache and counts as a miss each time.
  const bool cacheable = std::strlen(name) <= kCacheNameMax;
  if (cacheable) {
    for (HostCacheEntry& e : cache.entries) {
      if (e.order != 0 && std::strcmp(e.name, name) == 0) {
        ++cache.hits;
        e.order = cache.lookups;
        std::memcpy(ip, e.ip, 4);
        return true;
      }
    }
  }
  ++cache.misses;
  // A failed look-up leaves here, so failures are not cached and the next call asks the resolver
  // again.
  if (!ResolveIPv4(cache.resolver, name, ip)) return false;
  if (cacheable) {
    // Empty entries have order 0 and are filled first. With names a, b, c, d looked up as 1 to 4
    // and a again as 5, a new name at 6 replaces b, whose order is 2.
    HostCacheEntry* oldest = &cache.entries[0];
    for (HostCacheEntry& e : cache.entries) {
      if (e.order < oldest->order) oldest = &e;
    }
    std::strncpy(oldest->name, name, kCacheNameMax);
    oldest->name[kCacheNameMax] = '\0';
    std::memcpy(oldest->ip, ip, 4);
    oldest->order = cache.lookups;
  }
  return true;
}

// The peer's name backwards from its address; false when it has none.
bool PeerName(const sockaddr_in& peer, char* name, socklen_t size) {
  HostCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // NI_NAMEREQD makes a missing name an error; without it the numeric address would come back as
  // the name.
  return cache.resolver->getNameInfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, name,
                                     size, nullptr, 0, NI_NAMEREQD) == 0;
}

void CloseSocket(int sock) {
  (void)shutdown(sock, SHUT_RD);  // the socket goes anyway
  (void)close(sock);
}

}  // namespace

int init_server(int* sock, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return 0;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u16>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Must come before bind: without it a restarted server can be refused the port while old
  // connections linger in TIME_WAIT.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    CloseSocket(s);
    return 0;
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    perror("bind");
    CloseSocket(s);
    return 0;
  }
  if (listen(s, kBacklog) < 0) {
    CloseSocket(s);
    return 0;
  }
  *sock = s;
  return 1;
}

int do_accept(int acc_sock, int* sock, char** host) {
  sockaddr_in peer{};
  int s = -1;
  for (;;) {
    socklen_t length = sizeof peer;
    s = accept(acc_sock, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s >= 0) break;
    if (errno == EINTR) continue;
    // Saved because fprintf may change errno, which perror reads below.
    const int err = errno;
    // A connection that went before it was accepted is no failure of the
    // listening socket worth a report.
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    std::fprintf(stderr, "errno=%d ", err);
    errno = err;
    perror("accept");
    return 0;
  }
  if (host == nullptr) {
    *sock = s;
    return 1;
  }
  char name[NI_MAXHOST] = {};
  if (peer.sin_family != AF_INET || !PeerName(peer, name, sizeof name)) {
    *host = nullptr;
    *sock = s;
    return 1;
  }
  const size_t length = std::strlen(name);
  char* copy = static_cast<char*>(OPENSSL_malloc(length + 1));
  if (copy == nullptr) {
    perror("OPENSSL_malloc");
    (void)close(s);
    return 0;
  }
  std::memcpy(copy, name, length + 1);
  unsigned char ip[4];
  // PeerName has given the lock back by now; holding it across both calls would deadlock, as the
  // mutex is not recursive.
  if (!LookUpHost(copy, ip)) {
    OPENSSL_free(copy);
    (void)close(s);
    return 0;
  }
  *host = copy;
  *sock = s;
  return 1;
}

int host_ip(const char* str, unsigned char ip[4]) {
  unsigned int part[4];
  char tail = 0;
  if (std::sscanf(str, "%u.%u.%u.%u%c", &part[0], &part[1], &part[2], &part[3], &tail) == 4) {
    for (int i = 0; i < 4; ++i) {
      if (part[i] > 255) {
        Diagnostic("invalid IP address\n");
        return 0;
      }
      ip[i] = static_cast<unsigned char>(part[i]);
    }
    return 1;
  }
  return LookUpHost(str, ip) ? 1 : 0;
}

int extract_port(const char* str, unsigned short* port_ptr) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(str, &end, 10);
  // A text such as 4711 ends here; http, 0 or 70000 fail one of these tests and are looked up as
  // service names.
  if (end != str && *end == '\0' && errno == 0 && number > 0 && number <= 0xFFFF) {
    *port_ptr = static_cast<unsigned short>(number);
    return 1;
  }
  HostCache& cache = Cache();
  // Held until the result is freed, so that NxSetSocketResolver cannot swap the resolver between
  // getAddrInfo and freeAddrInfo.
  std::lock_guard<std::mutex> guard(cache.lock);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  if (cache.resolver->getAddrInfo(nullptr, str, &hints, &result) != 0 || result == nullptr ||
      result->ai_addr == nullptr || result->ai_family != AF_INET) {
    if (result != nullptr) cache.resolver->freeAddrInfo(result);
    Diagnostic("getservbyname failure for %s\n", str);
    return 0;
  }
  *port_ptr = ntohs(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_port);
  cache.resolver->freeAddrInfo(result);
  return 1;
}

// Splits localhost:4711 into the strings localhost and 4711 inside the caller's buffer, which must
// be writable. The split stays even when the host or port is then rejected.
int extract_host_port(char* str, char** host_ptr, unsigned char* ip, unsigned short* port_ptr) {
  char* colon = std::strchr(str, ':');
  if (colon == nullptr) {
    Diagnostic("no port defined\n");
    return 0;
  }
  *colon = '\0';
  if (host_ptr != nullptr) *host_ptr = str;
  if (ip != nullptr && !host_ip(str, ip)) return 0;
  return extract_port(colon + 1, port_ptr);
}

int init_client(int* sock, const char* host, int port) {
  unsigned char ip[4];
  if (!host_ip(host, ip)) return 0;
  const int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    perror("socket");
    return 0;
  }
  const int off = 0;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off) < 0) {
    perror("keepalive");
    (void)close(s);
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u16>(port));
  // Already in network order, so unlike the port it is copied without conversion.
  std::memcpy(&address.sin_addr.s_addr, ip, 4);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    perror("connect");
    (void)close(s);
    return 0;
  }
  *sock = s;
  return 1;
}

// Taking the lock waits for a look-up in progress, so once this returns the previous resolver is
// no longer in use here. The system's resolver is reported as null, so the result can be passed
// back in to restore what was installed before.
const NxSocketResolver* NxSetSocketResolver(const NxSocketResolver* resolver) {
  HostCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  const NxSocketResolver* previous = cache.resolver;
  cache.resolver = resolver != nullptr ? resolver : &kSystemResolver;
  // Addresses found by the old resolver must not answer for the new one.
  for (HostCacheEntry& e : cache.entries) e = HostCacheEntry();
  cache.lookups = cache.hits = cache.misses = 0;
  return previous == &kSystemResolver ? nullptr : previous;
}

void NxHostCacheCounts(u32& hits, u32& misses) {
  HostCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  hits = cache.hits;
  misses = cache.misses;
}
