// The fault-injecting file table itself: what tests of every storage
// format rely on.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "inc/internal/nxbks.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

class FaultTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault_);
    path_ = dir_.File("f");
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
  NxFileHandle fd_ = -1;
};

TEST_F(FaultTableTest, PowerLossKeepsOnlySyncedBytes) {
  ASSERT_EQ(WriteAt(0, "AB"), 2);
  ASSERT_EQ(bksSyncBuf(fd_), 0);
  ASSERT_EQ(WriteAt(2, "CD"), 2);
  ASSERT_EQ(WriteAt(10, "tail"), 4);
  EXPECT_EQ(ReadWholeFile(path_), "ABCD456789tail");
  fault_.PowerLoss();
  EXPECT_EQ(ReadWholeFile(path_), "AB23456789");
  EXPECT_EQ(fault_.Writes(path_), 3);
  EXPECT_EQ(fault_.Syncs(path_), 1);
}

TEST_F(FaultTableTest, UnsyncedNewFileComesBackEmpty) {
  std::string fresh = dir_.File("new");
  int error = 0;
  NxFileHandle fd = bksopen(fresh.c_str(), MODE_RW | MODE_CREATE, error);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bksXwrite(fd, 0, nullptr, "data", 4), 4);
  fault_.PowerLoss();
  EXPECT_EQ(ReadWholeFile(fresh), "");
  EXPECT_EQ(bksclose(fd), 0);
}

TEST_F(FaultTableTest, NthWriteAndSyncFail) {
  fault_.FailNthWrite(2, ENOSPC);
  EXPECT_EQ(WriteAt(0, "a"), 1);
  EXPECT_EQ(WriteAt(1, "b"), -1);
  EXPECT_EQ(BsErr(nullptr), SEC_ERR_DISK_FULL);
  EXPECT_EQ(WriteAt(2, "c"), 1);
  EXPECT_EQ(ReadWholeFile(path_), "a1c3456789");
  fault_.FailNthSync(1, EIO);
  EXPECT_EQ(bksSyncBuf(fd_), SEC_ERR_ACCESS);
  EXPECT_EQ(bksSyncBuf(fd_), 0);
}

TEST_F(FaultTableTest, FullDiskRefusesOnlyGrowth) {
  fault_.SetDiskFull(true);
  EXPECT_EQ(WriteAt(0, "xy"), 2);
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
  std::string expected = "0123456789" + std::string(90, '\0') + std::string(924, 'w');
  EXPECT_EQ(ReadWholeFile(path_), expected);
}

TEST_F(FaultTableTest, KilledProcessKeepsWhatTheOsHasUntilPowerLoss) {
  fault_.KillAfterWrites(1);
  EXPECT_EQ(WriteAt(0, "A"), 1);
  EXPECT_EQ(WriteAt(1, "B"), -1);
  EXPECT_EQ(bksSyncBuf(fd_), SEC_ERR_ACCESS);
  EXPECT_EQ(ReadWholeFile(path_), "A123456789");
  fault_.Revive();
  EXPECT_EQ(WriteAt(1, "B"), 1);
  fault_.PowerLoss();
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
