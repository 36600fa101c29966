// The thread manager at each concurrency level, its status report, the
// main manager and the threading mode.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "inc/nxrwmutex.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "threads/gen_rw_mutex.h"
#include "threads/test/capture_console.h"
#include "threads/test/test_support.h"

namespace {

// The index is the section number. Number 15 has no name to compare, and its null entry makes the
// loop below skip it. Entries missing at the end would be null as well and be skipped without
// notice.
const char* const kNames[NxCS_COUNT] = {
    "NxCSRootObject",  "NxCSLoadCD",       "NxCSCallbackMgr",   "NxCSCrypt",
    "NxCSBuildQTree",  "NxCSLBucketLists", "NxCSReg",           "NxCSLBucketIndex",
    "NxCSBufferColl",  "NxCSObjMgr",       "NxCSOnDemand",      "NxCSNxMgr",
    "NxCSNxObject",    "NxCSAdmin",        "NxCSDefaults",      nullptr,
    "NxCSNixoCfg",     "NxCSBucketMap",    "NxCSCompareObject", "NxCSOql",
    "NxCSTransIDX",    "NxCSAccessPaths",  "NxCSBaseInternals", "NxCSCallbackID",
    "NxCSNxBaseLists", "NxCSServerWriter", "NxCSUnLockWatchTree",
};

// The static_cast checks nothing, so use this only for a manager whose lock really is of this
// type. The tests need it to read the waiting counts.
NxGenRW_Mutex* Mutex(NxThreadMgr& m) { return static_cast<NxGenRW_Mutex*>(m.GetRWMutex()); }

// Waits (yielding) until the condition holds; the other thread is known
// to be on its way to it.
template <typename F>
void AwaitTrue(F condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(ThreadMgr, LevelZeroDoesNothing) {
  NxThreadMgr m(nullptr, NxTHREADMGR_NONE_CS);
  EXPECT_TRUE(m.HasNoneCS());
  EXPECT_EQ(m.BeginCriticalSection(3, "t"), 0);
  EXPECT_EQ(m.EndCriticalSection(3, "t"), 0);
  EXPECT_EQ(m.BeginWriter("t", 0, nullptr, nullptr), 0);
  EXPECT_EQ(m.EndWriter("t", 0, nullptr), 0);
  EXPECT_EQ(m.BeginReader("t", nullptr, nullptr), 0);
  EXPECT_EQ(m.BeginAdmin("t"), 0);
  // With no lock to hold, every caller passes for the writer at this level, even after EndWriter.
  EXPECT_TRUE(m.IsWriter());
  NxCritSect* dummy = m.GetCriticalSection(7, 0);
  ASSERT_NE(dummy, nullptr);
  EXPECT_STREQ(dummy->GetName(), "");
  // The dummy section accepts Begin but keeps no count, so it excludes nobody.
  dummy->Begin();
  EXPECT_EQ(dummy->OwningCount(), 0u);
  dummy->Exit();
  nxtest::CaptureConsole console;
  m.PrintStatus();
  EXPECT_EQ(console.Text(), "");
}

TEST(ThreadMgr, LevelFourHasOneSectionAndNoReaderWriterLock) {
  NxThreadMgr m(nullptr, NxTHREADMGR_ONE_CS);
  EXPECT_TRUE(m.HasOneCS());
  NxCritSect* only = m.GetCriticalSection(3, 0);
  // Different numbers lead to the same section at this level, so code under 3 and code under 19
  // exclude each other.
  EXPECT_EQ(only, m.GetCriticalSection(19, 0));
  EXPECT_STREQ(only->GetName(), "NxCSTheOnlyOne");
  m.BeginCriticalSection(3, "t");
  // The same thread enters again under another number, and through the overload with an extra
  // argument. The section has to be recursive: the count goes to 2 where a plain lock would block
  // for ever.
  m.BeginCriticalSection(19, 1234ull, "t");
  EXPECT_EQ(only->OwningCount(), 2u);
  m.EndCriticalSection(19, 1234ull, "t");
  m.EndCriticalSection(3, "t");
  EXPECT_EQ(only->OwningCount(), 0u);
  // Without a reader/writer lock these calls return the level, 4, instead of 0, and IsWriter stays
  // false after BeginWriter.
  EXPECT_EQ(m.BeginReader("t", nullptr, nullptr), 4);
  EXPECT_EQ(m.BeginWriter("t", 0, nullptr, nullptr), 4);
  EXPECT_FALSE(m.IsWriter());
  EXPECT_EQ(m.EndWriter("t", 0, nullptr), 4);
  EXPECT_EQ(m.EndReader("t", nullptr), 4);
}

TEST(ThreadMgr, LevelNineSectionsByNumberAndTheDisableMask) {
  // Bit n of the mask switches section n off: 0x200 is 1 << 9, so section 9 stays at count 0 below
  // while section 8 still counts to 1.
  NxThreadMgr m(nullptr, NxTHREADMGR_ALL_CS, 0x200, nullptr);
  EXPECT_TRUE(m.HasAllCS());
  EXPECT_EQ(m.GetDisableMask(), 0x200u);
  for (unsigned n = 0; n < NxCS_COUNT; ++n) {
    if (kNames[n] != nullptr) {
      EXPECT_STREQ(m.GetCriticalSection(n, 0)->GetName(), kNames[n]);
    }
  }
  m.BeginCriticalSection(9, "t");
  EXPECT_EQ(m.GetCriticalSection(9, 0)->OwningCount(), 0u);  // disabled: does nothing
  m.EndCriticalSection(9, "t");
  m.BeginCriticalSection(8, "t");
  EXPECT_EQ(m.GetCriticalSection(8, 0)->OwningCount(), 1u);
  m.EndCriticalSection(8, "t");
}

TEST(ThreadMgr, LevelNineWriterExcludesReaders) {
  NxThreadMgr m;
  EXPECT_EQ(m.GetConcurrencyLevel(), NxTHREADMGR_ALL_CS);
  ASSERT_EQ(m.BeginWriter("t", 1, nullptr, nullptr), 0);  // the flag counts only at 12
  EXPECT_TRUE(m.IsWriter());
  EXPECT_EQ(m.GetCriticalSection(NxCS_SERVER_WRITER, 0)->OwningCount(), 0u);
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    m.BeginReader("r", nullptr, nullptr);
    readerIn = true;
    m.EndReader("r", nullptr);
  });
  // Without this wait, readerIn could be false merely because the thread had not run yet. Once the
  // reader is queued, the check below shows that the writer keeps it out.
  AwaitTrue([&] { return Mutex(m)->WaitingReaders() == 1; });
  EXPECT_FALSE(readerIn);
  // The writer must leave before the join, as the reader cannot finish until then.
  m.EndWriter("t", 1, nullptr);
  reader.join();
  EXPECT_TRUE(readerIn);
}

TEST(ThreadMgr, LevelTwelveFlaggedWritersReadWhileWritersExcludeEachOther) {
  NxThreadMgr m(nullptr, NxTHREADMGR_LESS_EXCLUSIVE_COMMIT);
  EXPECT_TRUE(m.HasLessExclusiveCommit());
  NxCritSect* serverWriter = m.GetCriticalSection(NxCS_SERVER_WRITER, 0);
  // Flag 0: section 25 and the writer side.
  ASSERT_EQ(m.BeginWriter("t", 0, nullptr, nullptr), 0);
  EXPECT_EQ(serverWriter->OwningCount(), 1u);
  EXPECT_TRUE(m.IsWriter());
  m.EndWriter("t", 0, nullptr);
  EXPECT_EQ(serverWriter->OwningCount(), 0u);
  EXPECT_FALSE(m.IsWriter());
  // Flag 1: section 25 and the reader side: readers go on, writers wait.
  ASSERT_EQ(m.BeginWriter("t", 1, nullptr, nullptr), 0);
  EXPECT_EQ(serverWriter->OwningCount(), 1u);
  // A flagged writer holds only the reader side, so IsWriter says no although section 25 is owned.
  EXPECT_FALSE(m.IsWriter());
  std::thread reader([&] {
    m.BeginReader("r", nullptr, nullptr);
    m.EndReader("r", nullptr);
  });
  // The join comes while the flagged writer is still inside. If it held the writer side, the
  // reader would never return and the test would hang here.
  reader.join();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    m.BeginWriter("w", 1, nullptr, nullptr);
    writerIn = true;
    m.EndWriter("w", 1, nullptr);
  });
  // The second writer is stopped at section 25, before it gets to the reader/writer mutex, so the
  // wait count to watch is the section's.
  AwaitTrue([&] { return serverWriter->WaitCount() == 1; });
  EXPECT_FALSE(writerIn);
  m.EndWriter("t", 1, nullptr);
  writer.join();
  EXPECT_TRUE(writerIn);
  // Administration: section 25 and the writer side.
  ASSERT_EQ(m.BeginAdmin("a"), 0);
  EXPECT_EQ(serverWriter->OwningCount(), 1u);
  EXPECT_TRUE(m.IsWriter());
  m.EndAdmin("a");
  EXPECT_EQ(serverWriter->OwningCount(), 0u);
}

TEST(ThreadMgr, UpgradesOnlyAtLevelTwelve) {
  NxThreadMgr nine(nullptr, NxTHREADMGR_ALL_CS);
  // Below level twelve the call is refused by returning the level, 9, and no lock is needed
  // beforehand.
  EXPECT_EQ(nine.UpgradeWriter("t", nullptr), 9);
  EXPECT_EQ(nine.DowngradeWriter("t", nullptr), 9);
  NxThreadMgr twelve(nullptr, NxTHREADMGR_LESS_EXCLUSIVE_COMMIT);
  ASSERT_EQ(twelve.BeginReader("t", nullptr, nullptr), 0);
  // The thread already reads and is the only reader, so the upgrade has nobody to wait for.
  ASSERT_EQ(twelve.UpgradeWriter("t", nullptr), 0);
  EXPECT_TRUE(twelve.IsWriter());
  ASSERT_EQ(twelve.DowngradeWriter("t", nullptr), 0);
  EXPECT_FALSE(twelve.IsWriter());
  // The downgrade makes the thread a reader again, so the entry from BeginReader still has to be
  // given back.
  twelve.EndReader("t", nullptr);
}

TEST(ThreadMgr, PrintStatusListsTheMutexAndEverySection) {
  NxThreadMgr m;
  nxtest::CaptureConsole console;
  m.PrintStatus();
  std::istringstream lines(console.Text());
  std::string line;
  std::getline(lines, line);
  char header[96];
  std::snprintf(header, sizeof header, "NxThread Status Report for Manager (%p)",
                static_cast<void*>(&m));
  EXPECT_EQ(line, header);
  std::getline(lines, line);
  EXPECT_EQ(line, "  Reader/Writer Mutex:");
  std::getline(lines, line);
  // Only the start of this line is compared, as the rest describes the state of the lock.
  EXPECT_EQ(line.rfind("    Owner:", 0), 0u) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "  Critical Sections:");
  int count = 0;
  while (std::getline(lines, line)) {
    char prefix[40];
    // The sections must come in number order without gaps: the line read at count 7 has to start
    // with "    07 : ".
    std::snprintf(prefix, sizeof prefix, "    %02d : ", count);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    ++count;
  }
  EXPECT_EQ(count, NxCS_COUNT);
  EXPECT_NE(console.Text().find("    00 : NxCSRootObject     : NxCSRootObject: owning count"),
            std::string::npos);
  // The name column is 18 characters wide. The 14 of NxCSRootObject are padded with blanks, while
  // NxCSUnLockWatchTree with its 19 loses the last letter; the section's own text after the colon
  // keeps the full name.
  EXPECT_NE(console.Text().find("    26 : NxCSUnLockWatchTre : NxCSUnLockWatchTree"),
            std::string::npos);
}

// The main manager is process-wide state, so the test runs in a child: a manager that becomes the
// main one there does not stay behind for later tests.
TEST(ThreadMgr, TheFirstManagerStaysTheMainOne) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    // Earlier tests of this program may have made the first one already.
    NxThreadMgr* before = MainThreadMgr();
    // This one is never deleted, so that expected points to a live object up to the end of the
    // child.
    auto* first = new NxThreadMgr(nullptr, NxTHREADMGR_ONE_CS);
    // The fork also copies a main manager made by an earlier test. In that case even first must
    // not replace it.
    NxThreadMgr* expected = before != nullptr ? before : first;
    if (MainThreadMgr() != expected) _exit(4);
    NxThreadMgr second(nullptr, NxTHREADMGR_ALL_CS);
    if (MainThreadMgr() != expected) _exit(5);
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.status << child.err;
}

TEST(ThreadingMode, SingleThreadedWhileZero) {
  // The mode is shared by the whole process, so the old value is kept here and put back at the
  // end.
  const unsigned short previous = NxGetThreadingMode();
  NxSetThreadingMode(1);
  EXPECT_EQ(NxGetThreadingMode(), 1);
  EXPECT_FALSE(NxIsSingleThreaded());
  NxSetThreadingMode(0);
  EXPECT_TRUE(NxIsSingleThreaded());
  NxSetThreadingMode(previous);
}

}  // namespace
