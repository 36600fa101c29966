// Runs a check in a fresh run of the test program, for settings that a
// process reads or initialises once.
#ifndef NX_NXCORE_TEST_FRESH_PROCESS_H_
#define NX_NXCORE_TEST_FRESH_PROCESS_H_

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

namespace nxtest {

// The exit code of body run in a fresh process (the thread-safe
// death-test style runs the test again from the start); -1 when it did
// not exit normally.
inline int InFreshProcess(const std::function<int()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int rc = -1;
  EXPECT_EXIT(std::_Exit(body()), [&rc](int status) {
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }, "");
  return rc;
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_FRESH_PROCESS_H_
