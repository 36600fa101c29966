// Plain TCP socket helpers of the SSL key server and its clients: a
// listening socket, accept with the peer's confirmed name, IPv4 address
// and port texts, and a client connection. Results are 1 for success and
// 0 for failure; diagnostics go to perror or to bio_err.
//
// Host names are looked up through a small cache of four names (copies of
// their IPv4 addresses, with hit and miss counters) and through a
// replaceable resolver, so that tests answer every look-up themselves.
//
// Thread-safe: one lock covers the cache and the look-up behind it.
#ifndef NX_ENCRYPTION_SOCKET_HELPERS_H_
#define NX_ENCRYPTION_SOCKET_HELPERS_H_

#include <netdb.h>
#include <sys/socket.h>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

typedef struct bio_st BIO;

// The OpenSSL stream the helpers write their diagnostics to. The module
// never sets it; while it is null those diagnostics are dropped.
extern "C" NX_EXPORT BIO* bio_err;

// A TCP socket (IPv4) with SO_REUSEADDR, bound to every local address on
// the port and listening with a backlog of 128. Port 0 takes a free port.
extern "C" NX_EXPORT int init_server(int* sock, int port);
// Accepts one connection, retrying while a signal interrupts. With `host`
// the peer's IPv4 address is looked up backwards: no name leaves *host
// null; a name (copied into an OpenSSL allocation the caller frees) must
// look up forwards to an IPv4 address, else the connection is closed and
// the result is 0.
extern "C" NX_EXPORT int do_accept(int acc_sock, int* sock, char** host);
// A dotted address "a.b.c.d" (each number at most 255) gives its bytes;
// any other text is looked up as a host name and must give an IPv4
// address.
extern "C" int host_ip(const char* str, unsigned char ip[4]);
// A decimal number other than 0 is the port; any other text is looked up
// as a TCP service name.
extern "C" NX_EXPORT int extract_port(const char* str, unsigned short* port_ptr);
// "host:port": the colon becomes a zero byte so that *host_ptr is the
// start of str; with `ip` the host must give an address. Without a colon
// the result is 0 and the text is unchanged.
extern "C" NX_EXPORT int extract_host_port(char* str, char** host_ptr, unsigned char* ip,
                                           unsigned short* port_ptr);
// A TCP connection to host (dotted address or name) on the port, with
// keep-alive off.
extern "C" NX_EXPORT int init_client(int* sock, const char* host, int port);

// The look-ups behind the helpers; the default is the system's resolver.
struct NxSocketResolver {
  int (*getAddrInfo)(const char* node, const char* service, const addrinfo* hints,
                     addrinfo** result);
  void (*freeAddrInfo)(addrinfo* result);
  int (*getNameInfo)(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                     char* service, socklen_t serviceLength, int flags);
};

// Installs `resolver` (null: the system's again), empties the name cache
// and answers the previous one. REQUIRES: it stays alive while installed.
extern "C" NX_EXPORT const NxSocketResolver* NxSetSocketResolver(const NxSocketResolver* resolver);

// The name cache's counters since the last NxSetSocketResolver.
extern "C" NX_EXPORT void NxHostCacheCounts(u32& hits, u32& misses);

#endif  // NX_ENCRYPTION_SOCKET_HELPERS_H_
