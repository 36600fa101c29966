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

#include "storage/test/killed_child.h"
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

#endif  // NX_INDEXSERVICE_TEST_KILL_CONFIG_H_
