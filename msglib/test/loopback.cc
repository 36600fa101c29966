#include "msglib/test/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "msglib/qa_protocol.h"

namespace qa_test {

namespace {

int LookupHost(const char* name, std::uint8_t address[4]) {
  if (std::strcmp(name, kKnownHost) != 0) return -1;
  const std::uint8_t known[4] = {10, 9, 8, 7};
  std::memcpy(address, known, 4);
  return 0;
}

int LookupService(const char* name, const char*, int* port) {
  if (std::strcmp(name, "echo-test") == 0) {
    *port = 4242;
    return 0;
  }
  if (std::strcmp(name, "reserved-test") == 0) {
    *port = 65535;
    return 0;
  }
  return -1;
}

constexpr QaResolver kTestResolver = {LookupHost, LookupService};
// No test asks the machine's name services.
const QaResolver* const previous = QaSetResolver(&kTestResolver);

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True also when poll reports an error or hang-up, so the send or recv that follows gets to see
// it; a timeout or a failed poll gives false.
bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1;
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free one, which getsockname then reads back.
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

std::string PortText(int port) { return std::to_string(port); }

RawListener::RawListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 16);
  socklen_t size = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
  port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() { close(fd_); }

int RawListener::Accept() {
  if (!WaitFor(fd_, POLLIN, 5000)) return -1;
  return accept(fd_, nullptr, nullptr);
}

int RawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    if (!WaitFor(fd, POLLOUT, 5000)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it SIGPIPE would
    // end the test program.
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    if (!WaitFor(fd, POLLIN, 5000)) return false;
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::string ReadAvailable(int fd, int waitMs) {
  std::string out;
  char buffer[4096];
  while (WaitFor(fd, POLLIN, waitMs)) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // waitMs covers just the wait for the first piece; after that a pause of 50 ms ends the
    // reading.
    waitMs = 50;
  }
  return out;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..". The descriptor that opendir holds is counted too, in each call alike, so
    // two counts can be compared.
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace qa_test
