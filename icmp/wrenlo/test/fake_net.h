// A simulated network and clock for the ICMP layer's tests: raw sockets
// that record every request and answer it as the test says, a clock that
// advances only while a receive waits, and a resolver that knows only
// "localhost".
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "icmp/wrenlo/icmpping.h"

namespace wrenlo_test {

struct SentPacket {
  int fd;
  int family;
  std::string to;  // numeric address text
  std::vector<unsigned char> bytes;
};

enum class Answer { kReply, kNone, kOtherSender, kTwice };

class FakeNet {
 public:
  static constexpr int kFd4 = 1001;
  static constexpr int kFd6 = 1002;

  FakeNet();   // installs itself
  ~FakeNet();  // restores the system

  // How a destination answers (default: one reply after latencyMs).
  void Answers(const std::string& address, Answer answer) { answers_[address] = answer; }
  void SetLatency(int ms) { latencyMs_ = ms; }
  void FailSockets() { failSockets_ = true; }
  // A datagram that arrives at atMs (from the start of the clock).
  void Deliver(int fd, std::vector<unsigned char> datagram, const std::string& from, long long atMs);
  // A foreign datagram every periodMs for ever.
  void Flood(int fd, std::vector<unsigned char> datagram, long long periodMs) {
    floodFd_ = fd;
    flood_ = std::move(datagram);
    floodPeriod_ = periodMs;
  }

  long long NowMs() const { return nowUs_ / 1000; }
  const std::vector<SentPacket>& Sent() const { return sent_; }
  int SentTo(const std::string& address) const;
  int Pending() const { return static_cast<int>(queue_.size()); }

  static FakeNet& Current();

 private:
  struct Datagram {
    int fd;
    long long atUs;
    std::string from;
    std::vector<unsigned char> bytes;
  };
  static int Socket(int domain, int type, int protocol);
  static int Bind(int, const sockaddr*, socklen_t) { return 0; }
  static int SetSockOpt(int, int, int, const void*, socklen_t) { return 0; }
  static int NonBlocking(int) { return 0; }
  static ssize_t SendTo(int fd, const void* data, size_t length, int, const sockaddr* to, socklen_t);
  static ssize_t RecvFrom(int fd, void* data, size_t length, int, sockaddr* from, socklen_t* fromLength);
  static int Poll(pollfd* fds, nfds_t count, int timeout);
  static int Close(int) { return 0; }
  static int Time(timeval* now);
  static int Resolve(const char* node, const char*, const addrinfo* hints, addrinfo** out);
  static void FreeResolved(addrinfo* list);

  bool Ready(int fd) const;
  long long NextArrival(const pollfd* fds, nfds_t count) const;
  void Enqueue(Datagram d);

  icmpping_system calls_;
  const icmpping_system* previous_;
  FakeNet* outer_;
  std::map<std::string, Answer> answers_;
  std::deque<Datagram> queue_;
  std::vector<SentPacket> sent_;
  long long nowUs_ = 1700000000LL * 1000000;
  long long startUs_ = nowUs_;
  int latencyMs_ = 3;
  bool failSockets_ = false;
  int floodFd_ = -1;
  std::vector<unsigned char> flood_;
  long long floodPeriod_ = 0;
  long long nextFloodUs_ = 0;
};

// An echo reply datagram as a raw socket delivers it (IPv4: with a 20-byte
// IP header).
std::vector<unsigned char> ReplyTo(int family, const std::vector<unsigned char>& request);

}  // namespace wrenlo_test
