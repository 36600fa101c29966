// Runs this program again as a child process with other arguments, for
// rows whose settings the kernel reads once per process. The child shares
// the parent's standard output and error.
#ifndef NX_BENCH_SPAWN_SELF_H_
#define NX_BENCH_SPAWN_SELF_H_

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The child's wait status, -1 when it cannot be started. args[0] is the
// program's name as the child sees it.
inline int SpawnSelf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Whether a wait status is a normal exit with 0.
inline bool ExitedCleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace bench

#endif  // NX_BENCH_SPAWN_SELF_H_
