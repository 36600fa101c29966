// A socket table for tests: the system's calls, except that chosen calls
// fail a number of times with a chosen errno.
#ifndef NX_TRANSPORT_TEST_FAILING_CALLS_H_
#define NX_TRANSPORT_TEST_FAILING_CALLS_H_

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "transport/socket_calls.h"

namespace nxtest {

// Installed for the lifetime of the object; one at a time.
class FailingCalls {
 public:
  // The plan is filled before the table is installed, so the first intercepted call already finds
  // it. The failure count is not reset here: it runs on across objects, and a test should compare
  // differences.
  FailingCalls(const char* call, int error, int times = 1) {
    plan_.clear();
    Also(call, error, times);
    previous_ = NxSetSocketCalls(&kCalls);
  }
  ~FailingCalls() {
    // The former table goes back first; after that no new call is directed here and the plan can
    // be emptied.
    NxSetSocketCalls(previous_);
    plan_.clear();
  }
  // A further call that fails.
  void Also(const char* call, int error, int times) { plan_[call] = {error, times}; }
  FailingCalls(const FailingCalls&) = delete;
  FailingCalls& operator=(const FailingCalls&) = delete;

  static int Failures() { return failures_; }

 private:
  // Decides whether this call fails and uses up one failure: with times 2 the first two calls fail
  // and the third reaches the system. A name that is not in the plan lets the call through, so a
  // misspelt name makes nothing fail. errno is set last, so the map and counter work cannot
  // disturb it.
  static bool Fail(const char* call) {
    auto it = plan_.find(call);
    if (it == plan_.end() || it->second.second == 0) return false;
    --it->second.second;
    ++failures_;
    errno = it->second.first;
    return true;
  }
  // Takes the system's table directly. NxSockets() would answer the installed table, which is this
  // one, and the calls would recurse without end.
  static const NxSocketCalls& Sys() { return NxSystemSocketCalls(); }
  // As in the wrappers below except Close, a planned failure returns before the system is asked,
  // so it has no side effect: here no descriptor is opened.
  static int Socket_(int d, int t, int p) { return Fail("socket") ? -1 : Sys().socket(d, t, p); }
  static int Setsockopt(int fd, int l, int o, const void* v, socklen_t n) {
    return Fail("setsockopt") ? -1 : Sys().setsockopt(fd, l, o, v, n);
  }
  static int Connect(int fd, const sockaddr* a, socklen_t n) {
    return Fail("connect") ? -1 : Sys().connect(fd, a, n);
  }
  static int Bind(int fd, const sockaddr* a, socklen_t n) {
    return Fail("bind") ? -1 : Sys().bind(fd, a, n);
  }
  static int Listen(int fd, int b) { return Fail("listen") ? -1 : Sys().listen(fd, b); }
  static int Getsockname(int fd, sockaddr* a, socklen_t* n) {
    return Fail("getsockname") ? -1 : Sys().getsockname(fd, a, n);
  }
  static int Accept(int fd, sockaddr* a, socklen_t* n) {
    return Fail("accept") ? -1 : Sys().accept(fd, a, n);
  }
  static ssize_t Recv(int fd, void* b, size_t n, int f) {
    return Fail("recv") ? -1 : Sys().recv(fd, b, n, f);
  }
  static ssize_t Send(int fd, const void* b, size_t n, int f) {
    return Fail("send") ? -1 : Sys().send(fd, b, n, f);
  }
  static int Poll(pollfd* p, nfds_t n, int ms) { return Fail("poll") ? -1 : Sys().poll(p, n, ms); }
  static int SetNonBlocking(int fd, int* on) {
    // Planned under the name "ioctl", not under the name of the table's member.
    return Fail("ioctl") ? -1 : Sys().setNonBlocking(fd, on);
  }
  static int Shutdown(int fd, int how) { return Fail("shutdown") ? -1 : Sys().shutdown(fd, how); }
  static int Close(int fd) {
    // The descriptor goes in every case, as the system's close does.
    const int rc = Sys().close(fd);
    // Asked after the real close, so the planned errno is not overwritten by it.
    return Fail("close") ? -1 : rc;
  }
  // Matched by position: the order must be that of the members of NxSocketCalls.
  static constexpr NxSocketCalls kCalls{&Socket_, &Setsockopt, &Connect, &Bind,
                                        &Listen,  &Getsockname, &Accept, &Recv,
                                        &Send,    &Poll,        &SetNonBlocking, &Shutdown,
                                        &Close};
  // Static because the table holds plain function pointers, which carry no object. This is also
  // why two objects cannot be used at once: they would share one plan.
  static inline std::map<std::string, std::pair<int, int>> plan_;  // call -> errno, times
  static inline int failures_ = 0;
  const NxSocketCalls* previous_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_TRANSPORT_TEST_FAILING_CALLS_H_
