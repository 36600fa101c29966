// A forked child that reports through a pipe and is meant to die by SIGKILL
// (a configured kill point or its own kill): the parent learns what it
// acknowledged before it died and checks it died that way.
#ifndef NX_STORAGE_TEST_KILLED_CHILD_H_
#define NX_STORAGE_TEST_KILLED_CHILD_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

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

// In the child: one report to the parent; a pipe that fails ends the child
// with exit 4, which the parent's check shows.
template <class Report>
void ReportToParent(int fd, const Report& report) {
  if (write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(4);
}

// Runs `body` in a forked child handed the pipe's writing end and answers
// every report it made before it died; fails the test unless SIGKILL ended
// it (a body that returns exits 3).
template <class Report = int>
std::vector<Report> RunKilledChild(const std::function<void(int fd)>& body) {
  int ends[2];
  const pid_t child = ForkReporting(ends);
  if (child == 0) {
    body(ends[1]);
    _exit(3);
  }
  std::vector<Report> reports;
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return reports;
  }
  Report report{};
  while (read(ends[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) reports.push_back(report);
  ::close(ends[0]);
  EXPECT_TRUE(EndedByKill(child));
  return reports;
}

#endif  // NX_STORAGE_TEST_KILLED_CHILD_H_
