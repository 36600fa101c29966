// Shared helpers of the threads library's tests.
#ifndef NX_THREADS_TEST_TEST_SUPPORT_H_
#define NX_THREADS_TEST_TEST_SUPPORT_H_

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "inc/tools/nxsyslog.h"

namespace nxtest {

// A fresh temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/nxthreads-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool FileExists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

// A system log that writes its entries to standard error, where a child's
// report is collected.
class StderrLogSink : public NxSysLogSink {
 public:
  int Open(const char*) override { return 1; }
  void Write(int, const char* entry) override { std::fputs(entry, stderr); }
  void Close() override {}
};

// The end of a child process: its wait status and what it wrote to
// standard error.
struct ChildResult {
  int status = 0;
  std::string err;
  bool Aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
  bool ExitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs body in a forked child with core dumps off, in directory dir, its
// standard error going to a file; the child exits with 0 when body
// returns.
inline ChildResult RunInChild(const std::string& dir, const std::function<void()>& body) {
  const std::string errFile = dir + "/child.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (chdir(dir.c_str()) != 0) _exit(98);
    if (!freopen(errFile.c_str(), "w", stderr)) _exit(99);
    setvbuf(stderr, nullptr, _IONBF, 0);
    static StderrLogSink log;
    NxSetSysLogSink(&log);
    body();
    std::fflush(stderr);
    _exit(0);
  }
  ChildResult result;
  waitpid(pid, &result.status, 0);
  result.err = ReadFile(errFile);
  return result;
}

}  // namespace nxtest

#endif  // NX_THREADS_TEST_TEST_SUPPORT_H_
