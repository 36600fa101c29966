/*
 * Stands in for the sockets, clock and resolver that the ICMP layer reaches through its table of
 * system calls. SendTo records a request and queues the answer with a future arrival time. Poll
 * moves the clock forward to the next arrival or to its limit, and RecvFrom then hands out what is
 * due. The table holds plain functions, so they find their state through the current instance, and
 * a FakeNet must exist while they are called.
 */
#include "icmp/wrenlo/test/fake_net.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wrenlo_test {

namespace {
FakeNet* current = nullptr;
}

FakeNet& FakeNet::Current() { return *current; }

FakeNet::FakeNet() {
  // The entries are matched by position, so their order must follow the fields of icmpping_system.
  calls_ = {Socket, Bind, SetSockOpt, NonBlocking, SendTo, RecvFrom, Poll, Close, Time, Resolve, FreeResolved};
  // Remembering the outer instance lets fakes nest, provided they are destroyed in reverse order
  // of construction.
  outer_ = current;
  current = this;
  previous_ = icmpping_set_system(&calls_);
}

FakeNet::~FakeNet() {
  icmpping_set_system(previous_);
  current = outer_;
}

int FakeNet::SentTo(const std::string& address) const {
  return static_cast<int>(std::count_if(sent_.begin(), sent_.end(), [&](const SentPacket& p) { return p.to == address; }));
}

// Keeps the queue sorted by arrival time. upper_bound places a datagram behind those with the same
// time, so equal arrivals are received in the order they were queued.
void FakeNet::Enqueue(Datagram d) {
  auto at = std::upper_bound(queue_.begin(), queue_.end(), d.atUs,
                             [](long long t, const Datagram& q) { return t < q.atUs; });
  queue_.insert(at, std::move(d));
}

void FakeNet::Deliver(int fd, std::vector<unsigned char> datagram, const std::string& from, long long atMs) {
  // Counted from the clock's start, not from now: atMs 0 is due at once, however far the clock has
  // moved.
  Enqueue(Datagram{fd, startUs_ + atMs * 1000, from, std::move(datagram)});
}

// Turns a request into its reply by changing the type, 0 for IPv4 and 129 for IPv6. The checksum
// bytes remain those of the request.
std::vector<unsigned char> ReplyTo(int family, const std::vector<unsigned char>& request) {
  std::vector<unsigned char> icmp = request;
  if (family == AF_INET6) {
    icmp[0] = 129;
    return icmp;
  }
  icmp[0] = 0;
  std::vector<unsigned char> datagram(20, 0);
  // Version 4 with a header of 5 words, that is 20 bytes. An IPv6 raw socket delivers no IP
  // header, so that branch returns the bare message.
  datagram[0] = 0x45;
  datagram.insert(datagram.end(), icmp.begin(), icmp.end());
  return datagram;
}

int FakeNet::Socket(int domain, int, int) {
  if (current->failSockets_) {
    errno = EPERM;
    return -1;
  }
  return domain == AF_INET ? kFd4 : kFd6;
}

ssize_t FakeNet::SendTo(int fd, const void* data, size_t length, int, const sockaddr* to, socklen_t) {
  FakeNet& net = *current;
  char text[INET6_ADDRSTRLEN] = {};
  int family = to->sa_family;
  if (family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(to)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr, text, sizeof text);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Recorded before the answer is chosen, so a request to a silent destination appears in Sent()
  // too.
  net.sent_.push_back(SentPacket{fd, family, text, std::vector<unsigned char>(bytes, bytes + length)});
  auto found = net.answers_.find(text);
  Answer answer = found == net.answers_.end() ? Answer::kReply : found->second;
  if (answer == Answer::kNone) return static_cast<ssize_t>(length);
  std::string from = text;
  if (answer == Answer::kOtherSender) from = family == AF_INET ? "10.99.99.99" : "fe80::99";
  const long long at = net.nowUs_ + net.latencyMs_ * 1000LL;
  std::vector<unsigned char> reply = ReplyTo(family, net.sent_.back().bytes);
  net.Enqueue(Datagram{fd, at, from, reply});
  // The duplicate arrives 1 ms after the first reply, so the two are received in separate steps.
  if (answer == Answer::kTwice) net.Enqueue(Datagram{fd, at + 1000, from, reply});
  return static_cast<ssize_t>(length);
}

bool FakeNet::Ready(int fd) const {
  for (const Datagram& d : queue_) {
    if (d.fd == fd && d.atUs <= nowUs_) return true;
  }
  return fd == floodFd_ && nextFloodUs_ <= nowUs_;
}

// Returns the earliest arrival on the polled descriptors, or -1 if none is coming. Poll asks after
// finding nothing ready, so the time lies ahead of the clock.
long long FakeNet::NextArrival(const pollfd* fds, nfds_t count) const {
  long long next = -1;
  for (nfds_t i = 0; i < count; ++i) {
    for (const Datagram& d : queue_) {
      if (d.fd == fds[i].fd && (next < 0 || d.atUs < next)) next = d.atUs;
    }
    if (fds[i].fd == floodFd_ && (next < 0 || nextFloodUs_ < next)) next = nextFloodUs_;
  }
  return next;
}

ssize_t FakeNet::RecvFrom(int fd, void* data, size_t length, int, sockaddr* from, socklen_t* fromLength) {
  FakeNet& net = *current;
  std::vector<unsigned char> bytes;
  std::string sender;
  if (fd == net.floodFd_ && net.nextFloodUs_ <= net.nowUs_) {
    bytes = net.flood_;
    sender = "10.1.1.1";
    // The next one is timed from this receive, so flood datagrams do not pile up while the clock
    // jumps ahead.
    net.nextFloodUs_ = net.nowUs_ + net.floodPeriod_ * 1000;
  } else {
    auto it = std::find_if(net.queue_.begin(), net.queue_.end(),
                           [&](const Datagram& d) { return d.fd == fd && d.atUs <= net.nowUs_; });
    if (it == net.queue_.end()) {
      // Nothing due is reported as by a non-blocking socket.
      errno = EAGAIN;
      return -1;
    }
    bytes = it->bytes;
    sender = it->from;
    net.queue_.erase(it);
  }
  // What does not fit the buffer is lost, as with a real datagram socket.
  size_t n = std::min(length, bytes.size());
  std::memcpy(data, bytes.data(), n);
  if (sender.find(':') == std::string::npos) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, sender.c_str(), &in.sin_addr);
    std::memcpy(from, &in, sizeof in);
    *fromLength = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, sender.c_str(), &in6.sin6_addr);
    std::memcpy(from, &in6, sizeof in6);
    *fromLength = sizeof in6;
  }
  return static_cast<ssize_t>(n);
}

int FakeNet::Poll(pollfd* fds, nfds_t count, int timeout) {
  FakeNet& net = *current;
  auto ready = [&]() {
    int n = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = net.Ready(fds[i].fd) ? POLLIN : 0;
      if (fds[i].revents) ++n;
    }
    return n;
  };
  // Something already due is returned without moving the clock.
  if (int n = ready()) return n;
  long long next = net.NextArrival(fds, count);
  if (timeout < 0) {
    if (next < 0) {
      // Time could not advance here and a real call would hang, so the test fails instead.
      ADD_FAILURE() << "a wait without limit on a silent fake network";
      return 0;
    }
    net.nowUs_ = next;
    return ready();
  }
  long long limit = net.nowUs_ + timeout * 1000LL;
  // With a limit of 250 ms and a datagram due in 40, the clock moves 40 ms; with none due in time
  // it moves the full 250.
  if (next >= 0 && next <= limit) {
    net.nowUs_ = next;
    return ready();
  }
  net.nowUs_ = limit;
  return 0;
}

int FakeNet::Time(timeval* now) {
  now->tv_sec = current->nowUs_ / 1000000;
  now->tv_usec = current->nowUs_ % 1000000;
  return 0;
}

int FakeNet::Resolve(const char* node, const char*, const addrinfo* hints, addrinfo** out) {
  // Numeric texts fail here as well, so a caller that accepts them must parse them itself.
  if (std::strcmp(node, "localhost") != 0 || (hints && hints->ai_family == AF_INET6)) return EAI_NONAME;
  auto* result = new addrinfo{};
  auto* address = new sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  result->ai_family = AF_INET;
  result->ai_addr = reinterpret_cast<sockaddr*>(address);
  result->ai_addrlen = sizeof *address;
  *out = result;
  return 0;
}

void FakeNet::FreeResolved(addrinfo* list) {
  // Deleted as the type Resolve allocated. One node is enough, since Resolve builds no longer
  // list.
  delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
  delete list;
}

}  // namespace wrenlo_test
