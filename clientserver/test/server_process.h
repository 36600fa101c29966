// Runs the nxserver program as a process of its own: a configuration in a
// temporary directory (plain transport, the given extra lines), a free
// port pair, its output (standard output and error) kept in a file of
// that directory, and bounded waits for a line, for its exit after
// SIGTERM, or after SIGKILL.
#ifndef NX_CLIENTSERVER_TEST_SERVER_PROCESS_H_
#define NX_CLIENTSERVER_TEST_SERVER_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "nxcore/test/config/config_test_util.h"
#include "transport/test/server_test_support.h"

namespace nxtest {

class ServerProcess {
 public:
  // Starts nxserver on `port` (a free pair when empty) with a
  // configuration of `globalKeys`, the plain transport and `moreKeys`
  // (lines of servers \ nxserver, and of sections after it).
  explicit ServerProcess(const std::string& program, const std::string& onPort = "",
                         const std::string& moreKeys = "", const std::string& globalKeys = "") {
    config_ = dir_.Write("nxserver.cfg", globalKeys +
                                             "[servers\\nxserver]\ntransportSecurity=plain\n" +
                                             moreKeys);
    output_ = dir_.path() + "/output.txt";
    // A pair picked free here can be taken by another process before the
    // server binds it; the server then says so and ends, and starts again
    // on another pair.
    for (int attempt = 0;; ++attempt) {
      port = onPort.empty() ? FreePortPair() : onPort;
      Launch(program);
      if (!onPort.empty() || attempt == 4 || !LostItsPort()) break;
      (void)StopWith(SIGKILL);
      if (input_ >= 0) ::close(input_);
      input_ = -1;
      pid_ = -1;
      status_ = 0;
      exited_ = false;
    }
  }
  ~ServerProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !exited_) {
      (void)::kill(pid_, SIGKILL);
      int status = 0;
      (void)waitpid(pid_, &status, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes one line to the program's standard input.
  bool Say(const std::string& line) {
    const std::string text = line + "\n";
    return input_ >= 0 && ::write(input_, text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
  }

  std::string Output() const { return dir_.Read("output.txt"); }
  bool Has(const std::string& piece) const { return Output().find(piece) != std::string::npos; }

  // Waits (at most `seconds`) until the output holds `piece`; false
  // when it did not come, or the process ended first.
  bool WaitFor(const std::string& piece, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Has(piece)) return true;
      if (Reap(false)) return Has(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends the signal and waits (at most `seconds`) for the exit; the exit
  // status, or -1 when it did not end normally or in time.
  int StopWith(int signal, int seconds = 30) {
    if (pid_ <= 0) return -1;
    if (!exited_) (void)::kill(pid_, signal);
    return WaitForExit(seconds);
  }

  int WaitForExit(int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      if (!Reap(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  bool Signalled() const { return exited_ && WIFSIGNALED(status_); }

  std::string port;

 private:
  // Starts the program on `port`, its output in a file emptied first.
  void Launch(const std::string& program) {
    const int empty = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (empty >= 0) ::close(empty);
    int input[2] = {-1, -1};
    if (pipe(input) != 0) input[0] = input[1] = -1;
    pid_ = fork();
    if (pid_ == 0) {
      if (input[0] >= 0) {
        (void)dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
      }
      const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)dup2(fd, STDOUT_FILENO);
        (void)dup2(fd, STDERR_FILENO);
        ::close(fd);
      }
      execl(program.c_str(), program.c_str(), "--service", port.c_str(), "--config",
            config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (input[0] >= 0) ::close(input[0]);
    input_ = input[1];
  }

  // Whether the server said it could not listen on its port pair: waits (at
  // most ten seconds) until it says it runs, says it cannot listen, or ends.
  // Either listener can lose its port: the service's, or the superuser's,
  // which the server names "_" + service.
  bool LostItsPort() {
    const std::string lost = "Could not listen on " + port + "/";
    const std::string superuserLost = "Could not listen on _" + port + "/";
    const std::string runs = "Running on service " + port + ".";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = Output();
      if (out.find(lost) != std::string::npos || out.find(superuserLost) != std::string::npos) {
        return true;
      }
      if (out.find(runs) != std::string::npos) return false;
      if (Reap(false)) return Has(lost) || Has(superuserLost);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool Reap(bool block) {
    if (exited_) return true;
    const pid_t got = waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (got == pid_) exited_ = true;
    return exited_;
  }

  TempDir dir_;
  std::string config_;
  std::string output_;
  int input_ = -1;  // the program's standard input
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// The server program `program` on the database directory `dir`, with the
// modules of `moduleDir`.
inline std::unique_ptr<ServerProcess> ServerProgramOn(const std::string& program,
                                                      const std::string& dir,
                                                      const std::string& moduleDir) {
  return std::make_unique<ServerProcess>(program, "", "databaseDirectory=" + dir + "\n",
                                         "defaultModulePath=" + moduleDir + "\n");
}

// How many requests of `code` (all of them with 0) the server's trace
// lists: at its most verbose level it lists the header of every request.
inline size_t TracedRequests(const std::string& trace, unsigned short code) {
  const std::string piece = code == 0 ? std::string("] ID=") : " sc=" + std::to_string(code) + " ";
  size_t n = 0;
  for (size_t at = trace.find(piece); at != std::string::npos; at = trace.find(piece, at + 1)) ++n;
  return n;
}

// Waits (at most ten seconds) for one byte on fd: true when it came. A
// pipe between a test and its children carries such signals.
inline bool AwaitSignal(int fd) {
  pollfd wait = {fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&wait, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1;
}
inline bool Signal(int fd) {
  const char byte = 1;
  return ::write(fd, &byte, 1) == 1;
}

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_SERVER_PROCESS_H_
