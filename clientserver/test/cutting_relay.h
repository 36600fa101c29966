// A relay on loopback between a client and the server program: it passes
// every byte both ways until a byte arrives on its trigger pipe, then
// breaks every connection it carries at the point the test chose, and
// takes no new ones. One thread; every wait is bounded.
#ifndef NX_CLIENTSERVER_TEST_CUTTING_RELAY_H_
#define NX_CLIENTSERVER_TEST_CUTTING_RELAY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace nxtest {

class CuttingRelay {
 public:
  enum class Cut {
    kAtTrigger,      // nothing after the trigger reaches the server
    kInsideRequest,  // half of the first bytes after it do
    kBeforeReply,    // the request does, its reply does not come back
  };

  // Listens on a free loopback port for clients of the server on
  // serverPort; the trigger is the read end of a pipe.
  CuttingRelay(const std::string& serverPort, Cut cut, int trigger)
      : cut_(cut), trigger_(trigger), serverPort_(std::stoi(serverPort)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = Loopback(0);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      CloseListener();
      return;
    }
    port = std::to_string(ntohs(at.sin_port));
  }
  ~CuttingRelay() {
    CutAll();
    CloseListener();
  }
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  // Relays until child ends (at most `seconds`): its exit code, or -1
  // when it had to be killed or did not end by itself.
  int Serve(pid_t child, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Pump(100);
    }
    (void)::kill(child, SIGKILL);
    int status = 0;
    (void)waitpid(child, &status, 0);
    return -1;
  }

  // Passes bytes for at most ms milliseconds, for a caller that runs the
  // relay in a loop of its own.
  void PassFor(int ms) { Pump(ms); }

  // True once the trigger came and the connections were broken.
  bool cut() const { return done_; }
  // The client connections taken so far.
  int accepted() const { return accepted_; }

  std::string port;  // empty when the relay could not listen

 private:
  struct Pair {
    int client;
    int server;
  };

  static sockaddr_in Loopback(int portNumber) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(portNumber));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
  }
  static bool SendAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  // Takes the trigger's byte when one is there.
  void CheckTrigger() {
    if (armed_ || trigger_ < 0) return;
    pollfd wait = {trigger_, POLLIN, 0};
    char byte = 0;
    if (::poll(&wait, 1, 0) == 1 && ::read(trigger_, &byte, 1) == 1) armed_ = true;
    if (armed_ && cut_ == Cut::kAtTrigger) CutAll();
  }
  void CloseListener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  void Close(Pair& pair) {
    for (int fd : {pair.client, pair.server}) {
      if (fd < 0) continue;
      (void)::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    pair.client = pair.server = -1;
  }
  void CutAll() {
    for (Pair& pair : pairs_) Close(pair);
    if (armed_) {
      done_ = true;
      CloseListener();
    }
  }
  void Accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = Loopback(serverPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pairs_.push_back({client, server});
    ++accepted_;
  }
  // Bytes from the client: passed whole before the trigger, cut after it.
  void FromClient(Pair& pair, const char* bytes, size_t n) {
    CheckTrigger();  // the trigger was written before these bytes were sent
    if (done_) return;
    if (!armed_ || cut_ == Cut::kBeforeReply) {
      if (!SendAll(pair.server, bytes, n)) Close(pair);
      return;
    }
    (void)SendAll(pair.server, bytes, n / 2);  // kInsideRequest
    CutAll();
  }
  void FromServer(Pair& pair, const char* bytes, size_t n) {
    if (armed_ && cut_ == Cut::kBeforeReply) {
      CutAll();
      return;
    }
    if (!SendAll(pair.client, bytes, n)) Close(pair);
  }
  void Pump(int ms) {
    std::vector<pollfd> fds;
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    if (!armed_ && trigger_ >= 0) fds.push_back({trigger_, POLLIN, 0});
    for (const Pair& pair : pairs_) {
      if (pair.client < 0) continue;
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), ms) <= 0) return;
    CheckTrigger();
    if (listener_ >= 0 && (fds[0].revents & POLLIN) != 0) Accept();
    char bytes[65536];
    for (size_t i = 0; i < pairs_.size() && !done_; ++i) {
      for (const bool fromClient : {true, false}) {
        Pair& pair = pairs_[i];
        const int fd = fromClient ? pair.client : pair.server;
        if (fd < 0) break;
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) continue;
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) {
          Close(pair);
          break;
        }
        if (fromClient) {
          FromClient(pair, bytes, static_cast<size_t>(got));
        } else {
          FromServer(pair, bytes, static_cast<size_t>(got));
        }
      }
    }
  }

  const Cut cut_;
  const int trigger_;  // borrowed
  const int serverPort_;
  int listener_ = -1;
  bool armed_ = false;
  bool done_ = false;
  int accepted_ = 0;
  std::vector<Pair> pairs_;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_CUTTING_RELAY_H_
