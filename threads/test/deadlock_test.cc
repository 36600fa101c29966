// Deadlock detection ends the process: every scenario runs in a forked
// child in a temporary working directory.
#include <atomic>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "inc/nxrwmutex.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "threads/deadlock_io.h"
#include "threads/test/test_support.h"

namespace {

void EnableDetection() { __atomic_store_n(NxGetDeadLockDetectionEnabled(), 1u, __ATOMIC_RELAXED); }

TEST(Deadlock, CycleOfTwoThreadsIsReportedAndEndsTheProcess) {
  nxtest::TempDir dir;
  // Each child writes the identities it saw after the report file's name.
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [] {
    EnableDetection();
    NxCritSect* a = NxCritSect::Make("Section A");
    NxCritSect* b = NxCritSect::Make("Section B");
    std::latch bothHold(2);
    FILE* ids = std::fopen("ids.txt", "w");
    std::fprintf(ids, "%p %p\n", static_cast<void*>(a), static_cast<void*>(b));
    auto locker = [&](NxCritSect* first, NxCritSect* second, const char* label) {
      std::fprintf(ids, "%s %p\n", label, static_cast<void*>(NxTLS::GetThreadLocalStorage()->self));
      std::fflush(ids);
      first->Begin();
      bothHold.arrive_and_wait();
      second->Begin();  // one of the two finds the cycle
    };
    std::thread t1(locker, a, b, "T1");
    std::thread t2(locker, b, a, "T2");
    t1.join();
    t2.join();
  });
  EXPECT_TRUE(child.Aborted()) << child.status << child.err;
  EXPECT_NE(child.err.find("Deadlock detected.\n"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("deadlock detected"), std::string::npos);

  const std::string ids = nxtest::ReadFile(dir.File("ids.txt"));
  char sa[32], sb[32], la[4], pa[32], lb[4], pb[32];
  ASSERT_EQ(std::sscanf(ids.c_str(), "%31s %31s\n%3s %31s\n%3s %31s", sa, sb, la, pa, lb, pb), 6)
      << ids;
  const bool aIsT1 = std::string(la) == "T1";
  const std::string t1 = aIsT1 ? pa : pb;
  const std::string t2 = aIsT1 ? pb : pa;
  const std::string report = nxtest::ReadFile(dir.File(NX_DEADLOCK_FILE));
  ASSERT_EQ(report.rfind("******** NIXO deadlock log ********\n", 0), 0u) << report;
  EXPECT_NE(report.find("\n******** traces ********\n"), std::string::npos);
  // Whichever thread found the cycle, both sections and both threads show.
  for (const std::string& part : {std::string(sa), std::string(sb), t1, t2,
                                  std::string("Section A"), std::string("Section B")})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  const bool t1Found = report.find(std::string("NxThread ") + t1 + " wants") != std::string::npos;
  const std::string& caller = t1Found ? t1 : t2;
  const std::string& other = t1Found ? t2 : t1;
  const std::string wanted = t1Found ? "Section B " + std::string(sb) : "Section A " + std::string(sa);
  const std::string waitedByOther = t1Found ? "Section A " + std::string(sa) : "Section B " + std::string(sb);
  const std::string chain = "NxThread " + caller + " wants critical section " + wanted +
                            " owned by thread " + other + "\nNxThread " + other +
                            " is waiting for " + waitedByOther + " owned by thread " + caller +
                            "\n\n";
  EXPECT_NE(report.find(chain), std::string::npos) << report;
  // The console got the same chain.
  EXPECT_NE(child.err.find(chain), std::string::npos) << child.err;
  // The system-log line carries the section's description.
  EXPECT_NE(child.err.find("Deadlock detected.\n" + wanted.substr(0, 9) + ": owning thread: " + other),
            std::string::npos)
      << child.err;
}

TEST(Deadlock, WaiterOnSectionWhoseOwnerWaitsForNothingIsNoDeadlock) {
  nxtest::TempDir dir;
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [] {
    EnableDetection();
    std::unique_ptr<NxCritSect> s(NxCritSect::Make("S"));
    std::latch held(1);
    std::atomic<bool> release{false};
    std::thread owner([&] {
      s->Begin();
      held.count_down();
      while (s->WaitCount() == 0) std::this_thread::yield();
      s->Exit();
    });
    held.wait();
    s->Begin();  // waits for an owner that waits for nothing
    s->Exit();
    owner.join();
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.err;
  EXPECT_FALSE(nxtest::FileExists(dir.File(NX_DEADLOCK_FILE)));
}

// A first-time reader queues behind a writer on the reader/writer mutex's
// exclusive section: when that writer waits for a section the reader
// holds, the reader's wait closes the cycle and is reported. A reader let
// in beside the writer would end the child without a report.
TEST(Deadlock, AReaderQueuedBehindAWriterThatWaitsForItsSectionIsReported) {
  nxtest::TempDir dir;
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [] {
    EnableDetection();
    std::unique_ptr<NxRW_Mutex> mutex(NxRW_Mutex::Make(nullptr));
    std::unique_ptr<NxCritSect> s(NxCritSect::Make("Section S"));
    std::latch readerHoldsS(1);
    s->Begin();  // this thread is the reader
    std::thread writer([&] {
      readerHoldsS.wait();
      mutex->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0);
      s->Begin();  // waits for the reader
      s->Exit();
      mutex->EndRW(NxRW_WRITER, 0, nullptr);
    });
    readerHoldsS.count_down();
    while (s->WaitCount() == 0) std::this_thread::yield();
    mutex->StartRW(NxRW_READER, 0, nullptr, nullptr, nullptr, 0);
    std::fprintf(stderr, "the reader got in beside the writer\n");
    _exit(3);
  });
  EXPECT_TRUE(child.Aborted()) << child.status << child.err;
  EXPECT_NE(child.err.find("Deadlock detected.\n"), std::string::npos) << child.err;
  // Whichever of the two found the cycle, its chain names both sections.
  const std::string report = nxtest::ReadFile(dir.File(NX_DEADLOCK_FILE));
  EXPECT_NE(report.find("RW_Exclusive"), std::string::npos) << report;
  EXPECT_NE(report.find("Section S"), std::string::npos) << report;
}

TEST(Deadlock, UnopenableReportFileGoesToTheConsoleOnly) {
  nxtest::TempDir dir;
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [] {
    // A directory of that name cannot be opened for appending.
    if (mkdir(NX_DEADLOCK_FILE, 0700) != 0) _exit(97);
    _smp_io console;
    {
      deadlock_io report(&console);
      report.writeOutput("chain text\n", -1);
      report.flush();
    }
  });
  EXPECT_TRUE(child.ExitedWith(0));
  EXPECT_EQ(child.err, "unable to open deadlock.txt for writingchain text\n");
}

}  // namespace
