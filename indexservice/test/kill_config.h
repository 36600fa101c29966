// The debug settings that make a process kill itself (SIGKILL) right after
// the recovery log of a commit was synced, before the changes reach the
// files: the crash of a process between the two.
#ifndef NX_INDEXSERVICE_TEST_KILL_CONFIG_H_
#define NX_INDEXSERVICE_TEST_KILL_CONFIG_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "storage/test/test_config.h"

// The commits-th commit from now kills the process after its logging.
inline void KillAfterLogging(NxTestConfig& config, int commits) {
  config.Set("debug", "CheckStopFlags", "true");
  config.Set("debug", "StopAfterLogging", "true");
  config.Set("debug", "StopCountDown", std::to_string(commits));
  config.Set("debug", "KillProgram", "kill -9 $PPID");
}

inline void StopKilling(NxTestConfig& config) {
  config.Set("debug", "CheckStopFlags", "false");
  config.Set("debug", "StopAfterLogging", "false");
}

// Forks with a pipe from the child to the parent; pipeEnds[0] is open in
// the parent only, pipeEnds[1] in the child only. The fork's result.
inline pid_t ForkReporting(int pipeEnds[2]) {
  if (pipe(pipeEnds) != 0) return -1;
  const pid_t child = fork();
  if (child >= 0) ::close(pipeEnds[child == 0 ? 0 : 1]);
  return child;
}

// Waits for the child; success when SIGKILL ended it.
inline ::testing::AssertionResult EndedByKill(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "no such child";
  if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "exit " << WEXITSTATUS(status);
  if (WTERMSIG(status) != SIGKILL) return ::testing::AssertionFailure() << "signal " << WTERMSIG(status);
  return ::testing::AssertionSuccess();
}

#endif  // NX_INDEXSERVICE_TEST_KILL_CONFIG_H_
