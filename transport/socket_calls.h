// The transport's doors to the operating system: one table of the socket
// calls and one of the host and service look-ups. Every socket and protocol
// operation calls the installed tables, never the system directly, so that
// tests can inject errno values and answer name look-ups without the
// machine's hosts and services files or any query off the machine.
//
// Each socket call behaves like the POSIX call of the same name (a negative
// result with the reason in errno). The tables are installed atomically;
// the system's tables hold no state and are thread-safe.
#ifndef NX_TRANSPORT_SOCKET_CALLS_H_
#define NX_TRANSPORT_SOCKET_CALLS_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "inc/nxexport.h"

struct NxSocketCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*setsockopt)(int fd, int level, int option, const void* value, socklen_t length);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
  int (*accept)(int fd, sockaddr* address, socklen_t* length);
  ssize_t (*recv)(int fd, void* buffer, size_t length, int flags);
  ssize_t (*send)(int fd, const void* buffer, size_t length, int flags);
  int (*poll)(pollfd* fds, nfds_t count, int milliseconds);
  // The FIONBIO request: non-blocking when *on is not 0.
  int (*setNonBlocking)(int fd, int* on);
  int (*shutdown)(int fd, int how);
  int (*close)(int fd);
};

struct NxNameCalls {
  // The first IPv4 address of a host name: 0, or -1 when there is none.
  int (*lookupHost)(const char* name, in_addr* address);
  // The port (host order) of a service of the protocol: 0, or -1.
  int (*lookupService)(const char* name, const char* protocol, int* port);
};

// The installed tables (the system's unless a test installed others).
NX_EXPORT const NxSocketCalls& NxSockets();
NX_EXPORT const NxNameCalls& NxNames();
// Install a table (null: the system's) and answer the previous one.
// REQUIRES: the table outlives its installation.
NX_EXPORT const NxSocketCalls* NxSetSocketCalls(const NxSocketCalls* calls);
NX_EXPORT const NxNameCalls* NxSetNameCalls(const NxNameCalls* calls);
// The system's tables, for layers that intercept only some calls.
NX_EXPORT const NxSocketCalls& NxSystemSocketCalls();
NX_EXPORT const NxNameCalls& NxSystemNameCalls();

#endif  // NX_TRANSPORT_SOCKET_CALLS_H_
