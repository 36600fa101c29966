// Loopback helpers of the message library's tests: free ports, plain
// sockets as test peers, and a resolver that answers without the network.
#pragma once

#include <string>

namespace qa_test {

// A port that nothing listens on now: bound once on a plain socket and
// released.
int FreePort();
std::string PortText(int port);

// A plain socket listening on 127.0.0.1 at a free port.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  int Port() const { return port_; }
  std::string Service() const { return PortText(port_); }
  int Fd() const { return fd_; }
  // The next connection, or -1 when none comes within five seconds.
  int Accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain blocking connection to 127.0.0.1:port, or -1.
int RawConnect(int port);

// Writes all bytes; false on failure.
bool WriteAll(int fd, const void* data, size_t length);
// Reads exactly length bytes, each wait bounded by five seconds; false on
// failure, end of data or timeout.
bool ReadExactly(int fd, void* data, size_t length);
// What is there to read within wait milliseconds (nothing after the first
// pause).
std::string ReadAvailable(int fd, int waitMs);

// The number of open descriptors of the process.
int OpenDescriptors();

// The test resolver knows the host "peer.test" (10.9.8.7) and the services
// "echo-test" (4242) and "reserved-test" (65535); everything else is
// unknown. It is installed for every test of the program.
constexpr const char* kKnownHost = "peer.test";

}  // namespace qa_test
