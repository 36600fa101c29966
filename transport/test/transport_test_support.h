// Shared helpers of the transport tests: free loopback ports, listening and
// connected sockets, descriptor counts, and name look-ups that never leave
// the process.
#ifndef NX_TRANSPORT_TEST_TRANSPORT_TEST_SUPPORT_H_
#define NX_TRANSPORT_TEST_TRANSPORT_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "transport/socket_calls.h"

namespace nxtest {

// A port that was free a moment ago: bound as port 0 on a plain socket,
// read back, released.
inline std::string FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// A listening socket on a free port, retried a few times when another
// process took the port in between; the port in `port`.
inline int ListenOnFreePort(Socket*& out, std::string& port) {
  int rc = ERR_NXC_ADDRESS_IN_USE;
  for (int attempt = 0; attempt < 5 && rc == ERR_NXC_ADDRESS_IN_USE; ++attempt) {
    port = FreePort();
    rc = Socket::Listen(port.c_str(), "tcp", out);
  }
  return rc;
}

// The number of open descriptors of the process.
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// A connected pair over loopback: client made by Socket::Connect, server
// by Accept on a listening socket that is freed again.
struct SocketPair {
  Socket* client = nullptr;
  Socket* server = nullptr;
  int rc = 0;

  SocketPair() {
    Socket* listening = nullptr;
    std::string port;
    rc = ListenOnFreePort(listening, port);
    if (rc < 0) return;
    rc = Socket::Connect("127.0.0.1", port.c_str(), "tcp", client);
    if (rc == 0) rc = listening->Accept(server);
    Socket::Destroy(listening);
  }
  ~SocketPair() {
    if (client != nullptr) Socket::Destroy(client);
    if (server != nullptr) Socket::Destroy(server);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Name look-ups answered from two tables; records whether the host table
// was asked. Installed for the lifetime of the object.
class FakeNames {
 public:
  FakeNames() {
    current_ = this;
    previous_ = NxSetNameCalls(&kCalls);
  }
  ~FakeNames() {
    NxSetNameCalls(previous_);
    current_ = nullptr;
  }
  FakeNames(const FakeNames&) = delete;
  FakeNames& operator=(const FakeNames&) = delete;

  std::map<std::string, std::string> hosts;  // name -> dotted address
  std::map<std::string, int> services;       // name -> port
  int hostLookups = 0;

 private:
  static int LookupHost(const char* name, in_addr* address) {
    ++current_->hostLookups;
    auto it = current_->hosts.find(name);
    if (it == current_->hosts.end()) return -1;
    return inet_pton(AF_INET, it->second.c_str(), address) == 1 ? 0 : -1;
  }
  static int LookupService(const char* name, const char*, int* port) {
    auto it = current_->services.find(name);
    if (it == current_->services.end()) return -1;
    *port = it->second;
    return 0;
  }
  static constexpr NxNameCalls kCalls{&LookupHost, &LookupService};
  static inline FakeNames* current_ = nullptr;
  const NxNameCalls* previous_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_TRANSPORT_TEST_TRANSPORT_TEST_SUPPORT_H_
