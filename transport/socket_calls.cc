/*
 * Fills the two call tables with the system's functions and keeps one atomic pointer to the
 * installed table of each kind. Callers fetch a table through NxSockets or NxNames at the time of
 * a call, so an exchange takes effect from the next fetch. Thin wrappers adapt the calls whose
 * system form differs from the table's signature.
 */
#include "transport/socket_calls.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

int SysSetNonBlocking(int fd, int* on) { return ioctl(fd, FIONBIO, on); }

int SysClose(int fd) { return close(fd); }

// getaddrinfo keeps its answer in memory of the caller's own, so two
// threads resolving at once never see each other's address.
int SysLookupHost(const char* name, in_addr* address) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr) return -1;
  int rc = -1;
  // Takes the first IPv4 entry and copies its address out, since freeaddrinfo releases the whole
  // chain afterwards.
  for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      *address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      rc = 0;
      break;
    }
  }
  freeaddrinfo(answer);
  return rc;
}

// The _r form writes into the local entry and buffer, so concurrent look-ups share nothing. An
// unknown service can return 0 with a null `found`, hence both tests.
int SysLookupService(const char* name, const char* protocol, int* port) {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return -1;
  }
  *port = ntohs(static_cast<u_short>(found->s_port));
  return 0;
}

// The initialisers are matched by position and must follow the member order of NxSocketCalls.
const NxSocketCalls kSystemSockets{
    &::socket, &::setsockopt, &::connect, &::bind,  &::listen,          &::getsockname,
    &::accept, &::recv,       &::send,    &::poll,  &SysSetNonBlocking, &::shutdown,
    &SysClose};
const NxNameCalls kSystemNames{&SysLookupHost, &SysLookupService};

std::atomic<const NxSocketCalls*> g_sockets{&kSystemSockets};
std::atomic<const NxNameCalls*> g_names{&kSystemNames};

}  // namespace

const NxSocketCalls& NxSockets() { return *g_sockets.load(std::memory_order_acquire); }
const NxNameCalls& NxNames() { return *g_names.load(std::memory_order_acquire); }

const NxSocketCalls* NxSetSocketCalls(const NxSocketCalls* calls) {
  // Null is replaced before the exchange, so the installed pointer is never null and NxSockets can
  // dereference it unchecked.
  return g_sockets.exchange(calls != nullptr ? calls : &kSystemSockets, std::memory_order_acq_rel);
}

const NxNameCalls* NxSetNameCalls(const NxNameCalls* calls) {
  return g_names.exchange(calls != nullptr ? calls : &kSystemNames, std::memory_order_acq_rel);
}

const NxSocketCalls& NxSystemSocketCalls() { return kSystemSockets; }
const NxNameCalls& NxSystemNameCalls() { return kSystemNames; }
