// The fault-injecting file table itself: what tests of every storage
// format rely on.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

// Arms faults in NxFaultFileTable, drives the storage library's own file calls through it, and
// compares the bytes left on disk with what should have survived. The fixture installs the table
// before opening a ten-byte file, so the handle's reads, writes and syncs pass through it. A test
// then arms a fault or makes changes, and calls PowerLoss or Revive where it needs the process to
// live again. TearDown closes the handle before the table is uninstalled.
class FaultTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault_);
    path_ = dir_.File("f");
    // The seed bytes need no sync: later tests see a power loss fall back to them, and they do not
    // show in the write count.
    WriteWholeFile(path_, "0123456789");
    int error = 0;
    fd_ = bksopen(path_.c_str(), MODE_RW, error);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) (void)bksclose(fd_);
    bksSetFileTable(nullptr);
  }
  int WriteAt(u32 position, const std::string& bytes) {
    return bksXwrite(fd_, position, nullptr, bytes.data(), static_cast<u32>(bytes.size()));
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  std::string path_;
  // -1 means no open handle; a test that closes the handle itself sets this so that TearDown does
  // not close it again.
  NxFileHandle fd_ = -1;
};

TEST_F(FaultTableTest, PowerLossKeepsOnlySyncedBytes) {
  ASSERT_EQ(WriteAt(0, "AB"), 2);
  ASSERT_EQ(bksSyncBuf(fd_), 0);
  ASSERT_EQ(WriteAt(2, "CD"), 2);
  ASSERT_EQ(WriteAt(10, "tail"), 4);
  EXPECT_EQ(ReadWholeFile(path_), "ABCD456789tail");
  fault_.PowerLoss();
  // "CD" and "tail" came after the sync, so both are gone and the length drops from 14 back to 10.
  EXPECT_EQ(ReadWholeFile(path_), "AB23456789");
  // The counters survive the power loss: the lost writes are still counted.
  EXPECT_EQ(fault_.Writes(path_), 3);
  EXPECT_EQ(fault_.Syncs(path_), 1);
}

TEST_F(FaultTableTest, ANewFileWhoseDirectoryWasNotSyncedVanishes) {
  std::string fresh = dir_.File("new");
  int error = 0;
  NxFileHandle fd = bksopen(fresh.c_str(), MODE_RW | MODE_CREATE, error);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bksXwrite(fd, 0, nullptr, "data", 4), 4);
  ASSERT_EQ(bksSyncBuf(fd), 0);  // the bytes, not the entry
  fault_.PowerLoss();
  EXPECT_FALSE(FileExists(fresh));
  // The handle outlives its file: closing it must succeed although the entry is gone.
  EXPECT_EQ(bksclose(fd), 0);
}

// Namespace changes survive a power loss exactly when their directory was
// synced afterwards; undone ones leave the last synced images in place.
TEST_F(FaultTableTest, NamespaceChangesNeedTheirDirectorySynced) {
  // path_ holds "0123456789", taken as durable where it stands.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<std::string, std::string>> unsynced;  // name, contents ("-" absent)
    std::vector<std::pair<std::string, std::string>> synced;
  };
  // Syncs the new file's bytes but not its directory, so whether the entry lasts depends on what
  // the case or the loop syncs afterwards.
  auto make = [&](const std::string& name, const std::string& bytes) {
    int error = 0;
    NxFileHandle fd = bksopen(dir_.File(name).c_str(), MODE_RW | MODE_CREATE, error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bksXwrite(fd, 0, nullptr, bytes.data(), static_cast<u32>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(bksSyncBuf(fd), 0);
    ASSERT_EQ(bksclose(fd), 0);
  };
  const Case cases[] = {
      {"create", [&] { make("g", "new"); }, {{"g", "-"}, {"f", "0123456789"}}, {{"g", "new"}}},
      {"delete", [&] { ASSERT_EQ(bksdelet(path_.c_str()), 0); }, {{"f", "0123456789"}}, {{"f", "-"}}},
      {"rename", [&] { ASSERT_EQ(bksrename(path_.c_str(), dir_.File("g").c_str()), 0); },
       {{"f", "0123456789"}, {"g", "-"}}, {{"f", "-"}, {"g", "0123456789"}}},
      {"rename over",
       [&] {
         make("g", "old");
         // Makes "old" durable under g, so that undoing the rename has an earlier image to bring
         // back.
         ASSERT_EQ(bksSyncDirectoryOf(dir_.File("g").c_str()), 0);
         ASSERT_EQ(bksrename(path_.c_str(), dir_.File("g").c_str()), 0);
       },
       {{"f", "0123456789"}, {"g", "old"}}, {{"f", "-"}, {"g", "0123456789"}}},
      {"mkdir", [&] {
         ASSERT_EQ(bksmkdir(dir_.File("d").c_str()), 0);
         make("d/h", "inside");
         // This syncs d, not the directory that holds d. Without the loop's own sync the entry of
         // d is undone, and d/h goes with it.
         ASSERT_EQ(bksSyncDirectoryOf(dir_.File("d/h").c_str()), 0);
       },
       {{"d/h", "-"}}, {{"d/h", "inside"}}},
  };
  for (bool sync : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sync ? " synced" : " unsynced"));
      (void)bksclose(fd_);
      // Later rounds then pass -1 to bksclose, whose result is ignored, and TearDown skips the
      // handle.
      fd_ = -1;
      // Files go before the directory, which must be empty to be removed. Failures are ignored
      // because most cases leave only some of these names behind.
      for (const char* name : {"g", "d/h"}) (void)bksdelet(dir_.File(name).c_str());
      (void)bksrmdir(dir_.File("d").c_str());
      WriteWholeFile(path_, "0123456789");
      // Without this sync the power loss below would undo the cleanup too, and a g made durable by
      // an earlier round would come back.
      ASSERT_EQ(bksSyncDirectoryOf(path_.c_str()), 0);
      fault_.PowerLoss();  // a clean start: everything so far is durable
      c.change();
      if (sync) {
        ASSERT_EQ(bksSyncDirectoryOf(path_.c_str()), 0);
      }
      fault_.PowerLoss();
      for (const auto& [name, contents] : sync ? c.synced : c.unsynced) {
        if (contents == "-") {
          EXPECT_FALSE(FileExists(dir_.File(name))) << name;
        } else {
          EXPECT_EQ(ReadWholeFile(dir_.File(name)), contents) << name;
        }
      }
    }
  }
}

TEST_F(FaultTableTest, NthWriteAndSyncFail) {
  fault_.FailNthWrite(2, ENOSPC);
  EXPECT_EQ(WriteAt(0, "a"), 1);
  EXPECT_EQ(WriteAt(1, "b"), -1);
  EXPECT_EQ(BsErr(nullptr), SEC_ERR_DISK_FULL);
  EXPECT_EQ(WriteAt(2, "c"), 1);
  // The refused write left the "1" at offset 1 alone, and the third write went through: the fault
  // fires once.
  EXPECT_EQ(ReadWholeFile(path_), "a1c3456789");
  fault_.FailNthSync(1, EIO);
  EXPECT_EQ(bksSyncBuf(fd_), SEC_ERR_ACCESS);
  EXPECT_EQ(bksSyncBuf(fd_), 0);
}

TEST_F(FaultTableTest, TheNthReadOfAFileFails) {
  char bytes[4] = {};
  const std::string other = dir_.File("other");
  WriteWholeFile(other, "zzzz");
  int error = 0;
  const NxFileHandle second = bksopen(other.c_str(), MODE_RW, error);
  ASSERT_GE(second, 0);
  fault_.FailNthRead(2, EIO, path_);
  EXPECT_EQ(bksXread(second, 0, nullptr, bytes, 4), 4) << "reads of another file do not count";
  EXPECT_EQ(bksXread(fd_, 0, nullptr, bytes, 4), 4);
  EXPECT_LT(bksXread(fd_, 4, nullptr, bytes, 4), 0);
  EXPECT_EQ(bksXread(fd_, 4, nullptr, bytes, 4), 4) << "only the n-th read fails";
  EXPECT_EQ(std::string(bytes, 4), "4567");
  (void)bksclose(second);
}

TEST_F(FaultTableTest, FullDiskRefusesOnlyGrowth) {
  fault_.SetDiskFull(true);
  EXPECT_EQ(WriteAt(0, "xy"), 2);
  // Two bytes at offset 9 would end at 11, past the ten-byte file, while the write at 0 stays
  // within it.
  EXPECT_EQ(WriteAt(9, "xy"), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FaultTableTest, TornWriteKeepsWholeSectorsOnly) {
  ASSERT_EQ(bksSyncBuf(fd_), 0);
  std::string block(2000, 'w');
  // The write starts at 100: the cut after 1000 bytes falls at 1024.
  fault_.TearNthWrite(1, 1000);
  EXPECT_EQ(WriteAt(100, block), -1);
  EXPECT_TRUE(fault_.Killed());
  EXPECT_EQ(WriteAt(0, "late"), -1);  // the process is gone
  fault_.PowerLoss();
  // Ten old bytes, a gap of 90 zeros up to offset 100, then 1024 - 100 = 924 bytes of the torn
  // write.
  std::string expected = "0123456789" + std::string(90, '\0') + std::string(924, 'w');
  EXPECT_EQ(ReadWholeFile(path_), expected);
}

TEST_F(FaultTableTest, KilledProcessKeepsWhatTheOsHasUntilPowerLoss) {
  fault_.KillAfterWrites(1);
  EXPECT_EQ(WriteAt(0, "A"), 1);
  EXPECT_EQ(WriteAt(1, "B"), -1);
  EXPECT_EQ(bksSyncBuf(fd_), SEC_ERR_ACCESS);
  // The kill loses nothing already written: "A" is still there, though it was never synced.
  EXPECT_EQ(ReadWholeFile(path_), "A123456789");
  fault_.Revive();
  EXPECT_EQ(WriteAt(1, "B"), 1);
  fault_.PowerLoss();
  // Reviving made nothing durable, so "A" and "B" are both lost.
  EXPECT_EQ(ReadWholeFile(path_), "0123456789");
}

TEST_F(FaultTableTest, CountsReadsAndDescriptors) {
  char buffer[4];
  EXPECT_EQ(bksXread(fd_, 0, nullptr, buffer, 4), 4);
  EXPECT_EQ(bksXread(fd_, 4, nullptr, buffer, 4), 4);
  EXPECT_EQ(fault_.Reads(path_), 2);
  EXPECT_EQ(fault_.OpenDescriptors(), 2);  // the handle and its share-lock holder
  EXPECT_EQ(bksclose(fd_), 0);
  fd_ = -1;
  EXPECT_EQ(fault_.OpenDescriptors(), 0);
}

}  // namespace
