// Object ids survive crashes: after a process dies at any point, or the
// machine loses power at any write, a reopened database never hands out an
// id again that a committed transaction had.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxdbevent.h"
#include "inc/nxerror.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::SwitchDb;

u64 Value(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }

// The first id a reopened database hands out.
u64 NextIdAfterReopen(const std::string& physical, int* recoveryEvents = nullptr) {
  SwitchDb db(physical);
  const int opened = db.Open();
  EXPECT_TRUE(opened == 0 || opened == WRN_NX_RECOVERY_EXECUTED)
      << opened << ": a reopen after a crash is never an error";
  NxObjId next;
  EXPECT_EQ(db.Ids(next, 1), 0);
  const auto events = static_cast<int>(
      std::count(db.admin.events.begin(), db.admin.events.end(), NX_EVENT_TYPE_RECOVERY_ACTION));
  EXPECT_EQ(opened == WRN_NX_RECOVERY_EXECUTED, events > 0)
      << "the open reports the replay it made";
  if (recoveryEvents != nullptr) *recoveryEvents = events;
  EXPECT_EQ(db.Close(), 0);
  return Value(next);
}

class SwitchCrashTest : public ::testing::Test {
 protected:
  SwitchCrashTest() : physical_(dir_.File("db")) {}
  void CreateClosed() {
    SwitchDb db(physical_);
    ASSERT_EQ(db.Create(), 0);
    NxObjId first;
    ASSERT_EQ(db.Ids(first, 1), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  // Runs child in a forked process that reports the highest id of each of
  // its committed transactions and is meant to die by SIGKILL; answers the
  // highest id it reported.
  u64 HighestReported(void (*child)(const std::string&, int, ConfigScope&)) {
    const std::vector<u64> reported = RunKilledChild<u64>([&](int fd) { child(physical_, fd, config_); });
    return reported.empty() ? 0 : *std::max_element(reported.begin(), reported.end());
  }

  NxTempDir dir_;
  ConfigScope config_;
  std::string physical_;
};

void Report(int fd, const NxObjId& first, i16 count) {
  ReportToParent(fd, Value(first) + static_cast<u64>(count) - 1);
}

TEST_F(SwitchCrashTest, AChildKilledAfterHandingOutIdsLeavesThemUsedUp) {
  CreateClosed();
  const u64 highest = HighestReported([](const std::string& physical, int fd, ConfigScope&) {
    SwitchDb db(physical);
    if (db.Open() < 0) _exit(2);
    // Blocks from the reserve and blocks that raise the stored first id.
    const i16 counts[] = {1, 30, 99, 150, 1, 7};
    for (i16 count : counts) {
      NxObjId first;
      if (db.Ids(first, count) < 0) _exit(2);
      Report(fd, first, count);
    }
    kill(getpid(), SIGKILL);
  });
  ASSERT_GT(highest, 0u);
  EXPECT_GT(NextIdAfterReopen(physical_), highest);
}

TEST_F(SwitchCrashTest, AChildKilledOnceItsCommitIsLoggedIsReplayedWithOneEvent) {
  CreateClosed();
  const u64 highest = HighestReported([](const std::string& physical, int fd, ConfigScope& config) {
    config.KillAt("StopAfterLogging", 1);
    SwitchDb db(physical);
    if (db.Open() < 0) _exit(2);
    NxObjId first;
    if (db.Begin() < 0) _exit(2);
    // More than the reserve holds: the stored first id is raised, and the
    // commit that carries it is killed once it is logged.
    if (db.sw->GetSurrs(first, 200) < 0) _exit(2);
    Report(fd, first, 200);
    (void)db.Commit();
    _exit(3);
  });
  int events = 0;
  const u64 next = NextIdAfterReopen(physical_, &events);
  EXPECT_EQ(events, 1) << "the replay is reported once";
  EXPECT_GT(next, highest) << "the logged raise was replayed";
}

class SwitchPowerLossTest : public SwitchCrashTest {
 protected:
  SwitchPowerLossTest() { bksSetFileTable(&fault_); }
  ~SwitchPowerLossTest() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault_;
};

TEST_F(SwitchPowerLossTest, APowerLossAtAnyWriteNeverGivesACommittedIdAgain) {
  bool completed = false;
  for (int writes = 0; !completed && writes < 400; ++writes) {
    SCOPED_TRACE("power lost after " + std::to_string(writes) + " writes");
    NxTempDir dir;
    const std::string physical = dir.File("db");
    u64 acknowledged = 0;
    {
      SwitchDb db(physical);
      ASSERT_EQ(db.Create(), 0);
      NxObjId first;
      ASSERT_EQ(db.Ids(first, 1), 0);
      acknowledged = Value(first);
      fault_.KillAfterWrites(writes);
      const i16 counts[] = {120, 1, 99, 250};
      completed = true;
      for (i16 count : counts) {
        if (db.Ids(first, count) < 0 || fault_.Killed()) {
          completed = false;
          break;
        }
        acknowledged = Value(first) + static_cast<u64>(count) - 1;
      }
      fault_.Kill();
    }
    fault_.PowerLoss();
    EXPECT_GT(NextIdAfterReopen(physical), acknowledged);
  }
  EXPECT_TRUE(completed) << "the workload ends before every write fails";
}

TEST_F(SwitchPowerLossTest, AFullDiskRefusesTheRaiseAndKeepsEveryIdUnique) {
  u64 acknowledged = 0;
  {
    SwitchDb db(physical_);
    ASSERT_EQ(db.Create(), 0);
    NxObjId first;
    ASSERT_EQ(db.Ids(first, 100), 0);
    acknowledged = Value(first) + 99;
    fault_.SetDiskFull(true);
    for (int i = 0; i < 20; ++i) {
      if (db.Ids(first, 150) >= 0) acknowledged = Value(first) + 149;
    }
    fault_.SetDiskFull(false);
    (void)db.Close();  // may fail on the full disk; what was committed stays
  }
  fault_.Kill();
  fault_.PowerLoss();
  EXPECT_GT(NextIdAfterReopen(physical_), acknowledged);
}

}  // namespace
