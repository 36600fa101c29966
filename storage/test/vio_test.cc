// Virtual file handles: eviction and reopening, sharing inside the
// process, cluster I/O and the sequential read cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxvio.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

class VioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault_);
    previous_limit_ = vioSetMaxOpenFiles(32000);
  }
  void TearDown() override {
    for (NxVioHandle h : handles_) (void)vioClose(h);
    vioSetMaxOpenFiles(previous_limit_);
    bksSetFileTable(nullptr);
  }
  NxVioHandle Open(const std::string& path, u32 mode) {
    NxVioHandle h = vioOpen(path.c_str(), mode);
    if (h >= 0) handles_.push_back(h);
    return h;
  }
  void Close(NxVioHandle h) {
    EXPECT_EQ(vioClose(h), 0);
    std::erase(handles_, h);
  }
  // Whether the descriptor of `path` was closed since the last ClearEvents.
  bool WasClosed(const std::string& path) {
    for (const auto& e : fault_.Events()) {
      if (e.op == NxFaultFileTable::Op::kClose && e.path == path) return true;
    }
    return false;
  }
  std::string ReadAt(NxVioHandle h, u32 position, u32 length, int* rc = nullptr) {
    std::string bytes(length, '\0');
    u32 low = position, high = 0;
    int result = vioXRead(h, low, high, bytes.data(), length);
    if (rc != nullptr) *rc = result;
    return result == 0 ? bytes : std::string();
  }
  int WriteAt(NxVioHandle h, u32 position, const std::string& bytes) {
    u32 low = position, high = 0;
    return vioXWrite(h, low, high, bytes.data(), static_cast<u32>(bytes.size()));
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  std::vector<NxVioHandle> handles_;
  u32 previous_limit_ = 0;
};

TEST_F(VioTest, EvictsTheDescriptorOpenedLongestAgo) {
  vioSetMaxOpenFiles(2);
  std::string a = dir_.File("a"), b = dir_.File("b"), c = dir_.File("c");
  NxVioHandle ha = Open(a, MODE_RW | MODE_CREATE);
  NxVioHandle hb = Open(b, MODE_RW | MODE_CREATE);
  ASSERT_GE(ha, 0);
  ASSERT_GE(hb, 0);
  ASSERT_EQ(vioWrite(ha, "first-", 6), 6);
  ASSERT_EQ(vioWrite(hb, "second-", 7), 7);
  fault_.ClearEvents();
  NxVioHandle hc = Open(c, MODE_RW | MODE_CREATE);
  ASSERT_GE(hc, 0);
  EXPECT_TRUE(WasClosed(a));
  EXPECT_FALSE(WasClosed(b));
  // Swapped out, the handle still tells its position.
  EXPECT_EQ(vioTell(ha), 6);
  // Using the first reopens it and closes the second, now the oldest.
  fault_.ClearEvents();
  ASSERT_EQ(vioWrite(ha, "more", 4), 4);
  EXPECT_TRUE(WasClosed(b));
  EXPECT_FALSE(WasClosed(c));
  EXPECT_EQ(vioTell(hb), 7);
  ASSERT_EQ(vioWrite(hb, "again", 5), 5);
  EXPECT_EQ(ReadAt(ha, 0, 10), "first-more");
  EXPECT_EQ(ReadAt(hb, 0, 12), "second-again");
}

TEST_F(VioTest, ReadsAndWritesDoNotRejuvenateAHandle) {
  vioSetMaxOpenFiles(2);
  std::string a = dir_.File("a"), b = dir_.File("b"), c = dir_.File("c");
  NxVioHandle ha = Open(a, MODE_RW | MODE_CREATE);
  NxVioHandle hb = Open(b, MODE_RW | MODE_CREATE);
  ASSERT_EQ(WriteAt(ha, 0, "used"), 0);  // a stays the oldest
  fault_.ClearEvents();
  ASSERT_GE(Open(c, MODE_RW | MODE_CREATE), 0);
  EXPECT_TRUE(WasClosed(a));
  EXPECT_FALSE(WasClosed(b));
  (void)hb;
}

TEST_F(VioTest, ReopenNeverCreatesTruncatesOrAppends) {
  struct Case {
    const char* name;
    u32 mode;
    const char* expected;
  };
  const Case cases[] = {
      {"create", MODE_RW | MODE_CREATE, "01ab456789"},
      {"write-only truncating", MODE_WRITE, "01ab456789"},
      // The first open appends its write behind "old"; the reopen does not.
      {"append", MODE_APPEND, "olab123456789"},
  };
  for (const Case& c : cases) {
    std::string path = dir_.File(c.name);
    if (!(c.mode & MODE_CREATE)) WriteWholeFile(path, "old");
    NxVioHandle h = Open(path, c.mode);
    ASSERT_GE(h, 0) << c.name;
    ASSERT_EQ(WriteAt(h, 0, "0123456789"), 0) << c.name;
    ASSERT_EQ(vioRelease(100), 0);
    // Swapped in again by the write: the file keeps its bytes, and the
    // positioned write lands where it is aimed.
    ASSERT_EQ(WriteAt(h, 2, "ab"), 0) << c.name;
    ASSERT_EQ(vioFlush(h), 0) << c.name;
    EXPECT_EQ(ReadWholeFile(path), c.expected) << c.name;
    Close(h);
  }
}

TEST_F(VioTest, SharingInsideTheProcess) {
  std::string path = dir_.File("s");
  WriteWholeFile(path, "x");
  NxVioHandle writer = Open(path, MODE_RW | mode_denywr);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(vioOpen(path.c_str(), MODE_RW), SEC_ERR_SHARING_VIOLATION);
  EXPECT_EQ(vioOpen(path.c_str(), MODE_WRITE | mode_denyno), SEC_ERR_SHARING_VIOLATION);
  NxVioHandle reader = Open(path, MODE_READ | mode_denyno);
  EXPECT_GE(reader, 0);
  // A new open's share bits count against the opens already there.
  EXPECT_EQ(vioOpen(path.c_str(), MODE_READ | mode_denyrd), SEC_ERR_SHARING_VIOLATION);
  EXPECT_EQ(vioOpen(path.c_str(), MODE_READ | mode_denyrw), SEC_ERR_SHARING_VIOLATION);
  Close(writer);
  Close(reader);
  NxVioHandle exclusive = Open(path, MODE_READ | mode_denyrw);
  EXPECT_GE(exclusive, 0);
  EXPECT_EQ(vioOpen(path.c_str(), MODE_READ), SEC_ERR_SHARING_VIOLATION);
}

// Whether share bits refuse an open with the other mode: deny read and
// write, deny write, deny read; the other share modes refuse nothing.
bool ShareForbids(u32 share, u32 otherMode) {
  switch (share & NxSHARE_MASK) {
    case mode_denyrw: return (otherMode & MODE_RW) != 0;
    case mode_denywr: return (otherMode & MODE_WRITE) != 0;
    case mode_denyrd: return (otherMode & MODE_READ) != 0;
    default: return false;
  }
}

TEST_F(VioTest, EveryPairTheSharingTableAllowsOpens) {
  std::vector<u32> modes;
  for (u32 access : {MODE_READ, MODE_WRITE, MODE_RW}) {
    for (u32 share : {MODE_SHARED, mode_denyrw, mode_denywr, mode_denyrd, mode_denyno}) {
      modes.push_back(access | share);
    }
  }
  std::string path = dir_.File("pairs");
  WriteWholeFile(path, "x");
  for (u32 first : modes) {
    for (u32 second : modes) {
      NxVioHandle a = vioOpen(path.c_str(), first);
      ASSERT_GE(a, 0) << std::hex << "0x" << first << " alone";
      const bool refused = ShareForbids(first, second) || ShareForbids(second, first);
      NxVioHandle b = vioOpen(path.c_str(), second);
      if (refused) {
        EXPECT_EQ(b, SEC_ERR_SHARING_VIOLATION) << std::hex << "0x" << first << " then 0x" << second;
      } else {
        EXPECT_GE(b, 0) << std::hex << "0x" << first << " then 0x" << second << ": " << std::dec << b;
      }
      if (b >= 0) {
        EXPECT_EQ(vioClose(b), 0);
      }
      EXPECT_EQ(vioClose(a), 0);
    }
  }
}

TEST_F(VioTest, ConcurrentExclusiveOpensAdmitOne) {
  std::string path = dir_.File("race");
  WriteWholeFile(path, "x");
  constexpr int kThreads = 8;
  std::atomic<int> opened{0}, refused{0};
  std::vector<NxVioHandle> got(kThreads, VIO_NILREF);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      got[i] = vioOpen(path.c_str(), MODE_RW | mode_denyrw);
      if (got[i] >= 0) ++opened;
      else if (got[i] == SEC_ERR_SHARING_VIOLATION) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  for (NxVioHandle h : got) {
    if (h >= 0) {
      EXPECT_EQ(vioClose(h), 0);
    }
  }
}

// Two threads read their own handles while the open limit keeps swapping
// them out: a handle in use is never the victim, and a call's use ends
// before another call may close its descriptor.
TEST_F(VioTest, ThreadsReadingMoreHandlesThanMayStayOpenReadTheirOwnBytes) {
  vioSetMaxOpenFiles(3);
  constexpr int kFiles = 4;
  constexpr u32 kClusters = 4;
  NxVioHandle handles[kFiles];
  for (int f = 0; f < kFiles; ++f) {
    handles[f] = Open(dir_.File("swap" + std::to_string(f)), MODE_RW | MODE_CREATE);
    ASSERT_GE(handles[f], 0);
    ASSERT_EQ(vioSetClusterSize(handles[f], 256), 256);
    std::string bytes;
    for (u32 c = 0; c < kClusters; ++c) bytes += std::string(256, static_cast<char>('a' + f * 8 + c));
    ASSERT_EQ(vioCWrite(handles[f], 0, bytes.data(), kClusters), static_cast<int>(kClusters));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::string back(256, '\0');
      for (int i = 0; i < 2000; ++i) {
        const int f = 2 * t + (i & 1);  // each thread its own two files
        const u32 c = static_cast<u32>(i / 2) % kClusters;
        if (vioCRead(handles[f], c, back.data(), 1) != 1 ||
            back != std::string(256, static_cast<char>('a' + f * 8 + static_cast<int>(c)))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(VioTest, ClustersAddressByPowerOfTwoSize) {
  std::string path = dir_.File("clusters");
  NxVioHandle h = Open(path, MODE_RW | MODE_CREATE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(vioSetClusterSize(h, 0), 0);
  EXPECT_EQ(vioSetClusterSize(h, 1000), 8);  // lowest set bit
  EXPECT_EQ(vioSetClusterSize(h, 7), 1);
  EXPECT_EQ(vioSetClusterSize(h, 256), 256);
  EXPECT_EQ(vioSetClusterSize(h, 0), 8);  // the shift
  std::string clusters(3 * 256, 'c');
  clusters[256] = 'D';
  EXPECT_EQ(vioCWrite(h, 2, clusters.data(), 3), 3);
  EXPECT_EQ(vioCFilesize(h), 5u);
  std::string back(256, '\0');
  EXPECT_EQ(vioCRead(h, 3, back.data(), 1), 1);
  EXPECT_EQ(back[0], 'D');
  std::string many(4 * 256, '\0');
  EXPECT_EQ(vioCRead(h, 3, many.data(), 4), 2);  // two whole clusters left
  EXPECT_EQ(vioCPos(h, 4), 4u);
  EXPECT_EQ(vioTell(h), 4 * 256);
  vioSetFullInit(h, 0);
  EXPECT_EQ(vioCChSize(h, 8), 0);
  EXPECT_EQ(vioCFilesize(h), 8u);
  EXPECT_EQ(vioCTruncate(h, 9), SEC_ERR_TRUNCATE_BEYOND_END);
  EXPECT_EQ(vioCTruncate(h, 1), 0);
  EXPECT_EQ(vioCFilesize(h), 1u);
}

// The one writer of a file (it writes and denies writing to others)
// follows the size through its own writes and growth, and asks the file
// again after a failed write or a truncation; a handle that others may
// write beside asks every time.
TEST_F(VioTest, TheOneWriterKnowsItsSizeFromItsOwnWrites) {
  const std::string own = dir_.File("own");
  NxVioHandle h = Open(own, MODE_RW | MODE_CREATE | mode_denywr);
  ASSERT_GE(h, 0);
  EXPECT_EQ(vioSetClusterSize(h, 16), 16);
  EXPECT_EQ(WriteAt(h, 0, std::string(40, 'a')), 0);
  i32 high = 0;
  EXPECT_EQ(vioXFilesize(h, &high), 40);
  const int asked = fault_.SizeQueries(own);
  EXPECT_EQ(WriteAt(h, 100, "tail"), 0);
  EXPECT_EQ(WriteAt(h, 10, "inside"), 0);
  EXPECT_EQ(vioXFilesize(h, &high), 104);
  std::string cluster(16, 'c');
  EXPECT_EQ(vioCWrite(h, 7, cluster.data(), 1), 1);
  EXPECT_EQ(vioCFilesize(h), 8u);
  vioSetFullInit(h, 0);
  EXPECT_EQ(vioCChSize(h, 20), 0);
  EXPECT_EQ(vioCFilesize(h), 20u);
  EXPECT_EQ(fault_.SizeQueries(own), asked + 1) << "only the growth asks (for its own check)";

  fault_.FailNthWrite(1, ENOSPC, own);
  EXPECT_LT(WriteAt(h, 4000, "lost"), 0);
  EXPECT_EQ(vioCFilesize(h), 20u);
  EXPECT_EQ(vioCTruncate(h, 3), 0);
  EXPECT_EQ(vioCFilesize(h), 3u);
  EXPECT_GT(fault_.SizeQueries(own), asked + 1);

  const std::string shared = dir_.File("shared");
  NxVioHandle first = Open(shared, MODE_RW | MODE_CREATE | mode_denyno);
  NxVioHandle second = Open(shared, MODE_RW | mode_denyno);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(WriteAt(first, 0, "abc"), 0);
  EXPECT_EQ(vioXFilesize(first, &high), 3);
  EXPECT_EQ(WriteAt(second, 0, std::string(50, 'b')), 0);
  EXPECT_EQ(vioXFilesize(first, &high), 50) << "another writer's growth";
}

// A sync of changes is made only when the file holds changes of this
// process that no sync covered yet, made through any of its handles, also
// one closed since; a plain sync is always made and covers them too.
TEST_F(VioTest, ASyncOfChangesIsMadeOnlyForChangesNoSyncCovered) {
  const std::string path = dir_.File("synced");
  NxVioHandle writer = Open(path, MODE_RW | MODE_CREATE | mode_denyno);
  NxVioHandle other = Open(path, MODE_RW | mode_denyno);
  ASSERT_GE(writer, 0);
  ASSERT_GE(other, 0);
  int syncs = fault_.Syncs(path);
  EXPECT_EQ(vioSyncBufIfChanged(writer), 0);  // a new file: its creation
  EXPECT_EQ(fault_.Syncs(path), ++syncs);
  EXPECT_EQ(vioSyncBufIfChanged(writer), 0);
  EXPECT_EQ(fault_.Syncs(path), syncs);
  EXPECT_EQ(vioSyncBuf(writer), 0);
  EXPECT_EQ(fault_.Syncs(path), ++syncs);

  EXPECT_EQ(WriteAt(writer, 0, "abc"), 0);
  EXPECT_EQ(vioSyncBufIfChanged(other), 0);  // the other handle's sync covers the file
  EXPECT_EQ(fault_.Syncs(path), ++syncs);
  EXPECT_EQ(vioSyncBufIfChanged(writer), 0);
  EXPECT_EQ(fault_.Syncs(path), syncs);
  EXPECT_EQ(WriteAt(writer, 3, "d"), 0);
  EXPECT_EQ(vioSyncBuf(other), 0);
  EXPECT_EQ(vioSyncBufIfChanged(writer), 0);
  EXPECT_EQ(fault_.Syncs(path), ++syncs);

  fault_.FailNthSync(1, EIO);
  EXPECT_EQ(WriteAt(writer, 4, "ef"), 0);
  EXPECT_LT(vioSyncBufIfChanged(writer), 0);
  EXPECT_EQ(vioSyncBufIfChanged(writer), 0);  // a failed sync covered nothing
  EXPECT_EQ(fault_.Syncs(path), ++syncs);  // failed syncs are not counted

  EXPECT_EQ(WriteAt(other, 6, "ghi"), 0);
  Close(other);
  Close(writer);
  NxVioHandle reopened = Open(path, MODE_RW | mode_denywr);
  ASSERT_GE(reopened, 0);
  EXPECT_EQ(vioSyncBufIfChanged(reopened), 0);  // what the closed handle left
  EXPECT_EQ(fault_.Syncs(path), ++syncs);
  Close(reopened);
  reopened = Open(path, MODE_RW | mode_denywr);
  ASSERT_GE(reopened, 0);
  EXPECT_EQ(vioSyncBufIfChanged(reopened), 0);
  EXPECT_EQ(fault_.Syncs(path), syncs);
  fault_.PowerLoss();
  EXPECT_EQ(ReadAt(reopened, 0, 9), "abcdefghi");
}

// A sync of changes looks at the handles of its own file, whichever were
// opened, swapped out or closed since the last one: another file's changes
// never make it sync, and its own file's always do.
TEST_F(VioTest, ASyncOfChangesFollowsTheHandlesOfItsFileThroughOpenSwapAndClose) {
  const std::string a = dir_.File("a");
  const std::string b = dir_.File("b");
  const u32 shared = MODE_RW | mode_denyno;
  NxVioHandle a1 = Open(a, shared | MODE_CREATE);
  NxVioHandle b1 = Open(b, shared | MODE_CREATE);
  NxVioHandle a2 = Open(a, shared);
  NxVioHandle b2 = Open(b, shared);
  NxVioHandle a3 = Open(a, shared);
  for (NxVioHandle h : {a1, b1, a2, b2, a3}) ASSERT_GE(h, 0);
  ASSERT_EQ(vioSyncBuf(a1), 0);
  ASSERT_EQ(vioSyncBuf(b1), 0);
  int syncs_a = fault_.Syncs(a);
  int syncs_b = fault_.Syncs(b);
  // Whether a sync of changes through `h` synced `a` and `b`.
  auto sync = [&](NxVioHandle h, bool synced_a, bool synced_b) {
    EXPECT_EQ(vioSyncBufIfChanged(h), 0);
    if (synced_a) ++syncs_a;
    if (synced_b) ++syncs_b;
    EXPECT_EQ(fault_.Syncs(a), syncs_a);
    EXPECT_EQ(fault_.Syncs(b), syncs_b);
  };

  vioSetMaxOpenFiles(2);  // every other use swaps a descriptor out
  EXPECT_EQ(WriteAt(a3, 0, "x"), 0);
  sync(b1, false, false);
  sync(a1, true, false);
  sync(a2, false, false);

  EXPECT_EQ(WriteAt(a2, 1, "y"), 0);
  Close(a2);  // from the middle of the file's handles, its change unsynced
  sync(a1, true, false);
  EXPECT_EQ(WriteAt(a3, 1, "y"), 0);
  sync(a1, true, false);
  NxVioHandle b3 = Open(b, shared);  // takes the entry a2 left
  ASSERT_GE(b3, 0);
  EXPECT_EQ(WriteAt(b3, 0, "z"), 0);
  sync(a3, false, false);
  sync(b2, false, true);

  Close(a1);
  NxVioHandle a4 = Open(a, shared);
  ASSERT_GE(a4, 0);
  EXPECT_EQ(WriteAt(a4, 2, "w"), 0);
  sync(b1, false, false);
  sync(a3, true, false);
  sync(a4, false, false);
  Close(a3);
  Close(a4);
  sync(b3, false, false);
}

// Handles of the file and of another one open and close in other threads
// while one handle writes and syncs its changes: the last sync of changes
// still covers every byte written, also those of handles closed since.
TEST_F(VioTest, SyncsOfChangesWhileOtherThreadsOpenAndCloseHandlesLoseNothing) {
  const std::string path = dir_.File("shared");
  const std::string other_path = dir_.File("other");
  const u32 shared = MODE_RW | mode_denyno;
  NxVioHandle keeper = Open(path, shared | MODE_CREATE);
  ASSERT_GE(keeper, 0);
  ASSERT_EQ(WriteAt(keeper, 0, std::string(400, '.')), 0);
  WriteWholeFile(other_path, "");
  constexpr u32 kRounds = 200;
  std::atomic<int> failures{0};
  std::thread syncer([&] {
    for (u32 i = 0; i < kRounds; ++i) {
      if (WriteAt(keeper, i, "k") != 0 || vioSyncBufIfChanged(keeper) != 0) ++failures;
    }
  });
  std::thread opener([&] {
    for (u32 i = 0; i < kRounds; ++i) {
      NxVioHandle mine = vioOpen(path.c_str(), shared);
      NxVioHandle theirs = vioOpen(other_path.c_str(), shared);
      if (mine < 0 || theirs < 0 || WriteAt(mine, kRounds + i, "o") != 0) ++failures;
      if (mine >= 0 && vioClose(mine) != 0) ++failures;
      if (theirs >= 0 && vioClose(theirs) != 0) ++failures;
    }
  });
  syncer.join();
  opener.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(vioSyncBufIfChanged(keeper), 0);
  fault_.PowerLoss();
  EXPECT_EQ(ReadAt(keeper, 0, 2 * kRounds), std::string(kRounds, 'k') + std::string(kRounds, 'o'));
}

TEST_F(VioTest, InvalidHandles) {
  EXPECT_EQ(vioClose(VIO_NILREF), -1);
  EXPECT_EQ(vioClose(12345), -1);
  char byte = 0;
  EXPECT_EQ(vioRead(VIO_NILREF, &byte, 1), -1);
  EXPECT_EQ(vioCPos(VIO_NILREF, 3), 0u);
  EXPECT_EQ(vioSetClusterSize(VIO_NILREF, 16), 0);
  EXPECT_EQ(vioCFilesize(VIO_NILREF), 0u);
  EXPECT_EQ(vioGetFilename(VIO_NILREF), nullptr);
  u32 low = 0, high = 0;
  EXPECT_EQ(vioXRead(VIO_NILREF, low, high, &byte, 1), -1);
}

TEST_F(VioTest, LastCloseReleasesTheTable) {
  std::string path = dir_.File("t");
  vioSetInitialFilesDimension(2);
  NxVioHandle first = Open(path, MODE_RW | MODE_CREATE);
  NxVioHandle second = Open(path, MODE_READ);
  NxVioHandle third = Open(path, MODE_READ);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 2);  // beyond the first allocation
  EXPECT_STREQ(vioGetFilename(second), path.c_str());
  Close(second);
  EXPECT_EQ(Open(path, MODE_READ), 1);  // a freed entry is reused
  for (NxVioHandle h : std::vector<NxVioHandle>(handles_)) Close(h);
  EXPECT_EQ(Open(path, MODE_READ), 0);
  vioSetInitialFilesDimension(20);
}

TEST_F(VioTest, BackupSwitchesTheModeAndBack) {
  std::string path = dir_.File("backup");
  WriteWholeFile(path, "data");
  NxVioHandle h = Open(path, MODE_READ | mode_denyno);
  ASSERT_GE(h, 0);
  EXPECT_EQ(WriteAt(h, 0, "x"), SEC_ERR_BAD_HANDLE);
  EXPECT_EQ(vioBackup(h, 1, MODE_RW | mode_denyno), 0);
  EXPECT_EQ(WriteAt(h, 0, "D"), 0);
  EXPECT_EQ(vioBackup(h, 0, 0), 0);
  EXPECT_EQ(WriteAt(h, 0, "x"), SEC_ERR_BAD_HANDLE);
  EXPECT_EQ(ReadAt(h, 0, 4), "Data");
}

// The sequential cache with chunks of 1 KiB.
class VioCacheTest : public VioTest {
 protected:
  void SetUp() override {
    VioTest::SetUp();
    config_.Set("", "sequentialFileCacheChunkSizeKB", "1");
    path_ = dir_.File("scan");
    for (int i = 0; i < 10 * 1024 + 500; ++i) content_ += static_cast<char>('a' + i % 26);
    WriteWholeFile(path_, content_);
    h_ = Open(path_, MODE_RW | MODE_SEQUENTIAL_SCAN);
    ASSERT_GE(h_, 0);
  }
  int OsReads() { return fault_.Reads(path_); }

  std::string path_;
  std::string content_;
  NxVioHandle h_ = VIO_NILREF;
};

TEST_F(VioCacheTest, ForwardScanReadsEachChunkOnce) {
  int before = OsReads();
  EXPECT_EQ(ReadAt(h_, 0, 100), content_.substr(0, 100));
  EXPECT_EQ(ReadAt(h_, 1000, 100), content_.substr(1000, 100));  // into chunk 1
  EXPECT_EQ(ReadAt(h_, 1100, 100), content_.substr(1100, 100));
  EXPECT_EQ(OsReads() - before, 2);
  // Far away: straight from the file, the cache keeps its chunks.
  EXPECT_EQ(ReadAt(h_, 5000, 100), content_.substr(5000, 100));
  EXPECT_EQ(OsReads() - before, 3);
  EXPECT_EQ(ReadAt(h_, 1200, 100), content_.substr(1200, 100));
  EXPECT_EQ(OsReads() - before, 3);
}

TEST_F(VioCacheTest, BackwardScanReadsEachChunkOnce) {
  int before = OsReads();
  for (int chunk = 9; chunk >= 0; --chunk) {
    for (int part = 3; part >= 0; --part) {
      u32 at = static_cast<u32>(chunk * 1024 + part * 256);
      ASSERT_EQ(ReadAt(h_, at, 256), content_.substr(at, 256)) << at;
    }
  }
  EXPECT_EQ(OsReads() - before, 10);
}

TEST_F(VioCacheTest, ReadingPastTheEndFails) {
  int rc = 0;
  // The last chunk holds 500 bytes.
  EXPECT_EQ(ReadAt(h_, 10 * 1024 + 400, 100), content_.substr(10 * 1024 + 400, 100));
  EXPECT_EQ(ReadAt(h_, 10 * 1024 + 400, 200, &rc), "");
  EXPECT_EQ(rc, SEC_ERR_END_OF_FILE);
  EXPECT_EQ(ReadAt(h_, 10 * 1024 + 600, 10, &rc), "");
  EXPECT_EQ(rc, SEC_ERR_END_OF_FILE);
  // Moving on past a short chunk must not serve stale bytes for it.
  EXPECT_EQ(ReadAt(h_, 11 * 1024, 10, &rc), "");
  EXPECT_EQ(rc, SEC_ERR_END_OF_FILE);
  EXPECT_EQ(ReadAt(h_, 10 * 1024 + 600, 10, &rc), "");
  EXPECT_EQ(rc, SEC_ERR_END_OF_FILE);
}

TEST_F(VioCacheTest, WritesKeepTheCacheTrue) {
  ASSERT_EQ(ReadAt(h_, 0, 10), content_.substr(0, 10));
  ASSERT_EQ(ReadAt(h_, 1024, 10), content_.substr(1024, 10));
  int before = OsReads();
  ASSERT_EQ(WriteAt(h_, 1020, "XXXXXXXX"), 0);  // across both chunks
  EXPECT_EQ(ReadAt(h_, 1016, 16), content_.substr(1016, 4) + "XXXXXXXX" +
                                      content_.substr(1028, 4));
  EXPECT_EQ(OsReads(), before);
  // Writing behind the end of the short last chunk leaves zeros between.
  ASSERT_EQ(ReadAt(h_, 10 * 1024, 10), content_.substr(10 * 1024, 10));
  ASSERT_EQ(WriteAt(h_, 10 * 1024 + 600, "end"), 0);
  EXPECT_EQ(ReadAt(h_, 10 * 1024 + 498, 105),
            content_.substr(10 * 1024 + 498, 2) + std::string(100, '\0') + "end");
  EXPECT_EQ(ReadWholeFile(path_).substr(10 * 1024 + 498, 105),
            content_.substr(10 * 1024 + 498, 2) + std::string(100, '\0') + "end");
}

TEST_F(VioCacheTest, FailedWriteForgetsTheCache) {
  ASSERT_EQ(ReadAt(h_, 0, 10), content_.substr(0, 10));
  fault_.FailNthWrite(1, EIO);
  EXPECT_EQ(WriteAt(h_, 0, "QQ"), SEC_ERR_ACCESS);
  int before = OsReads();
  EXPECT_EQ(ReadAt(h_, 0, 10), content_.substr(0, 10));
  EXPECT_EQ(OsReads(), before + 1);
}

TEST_F(VioCacheTest, TruncationAndGrowthClearTheCache) {
  ASSERT_EQ(ReadAt(h_, 0, 10), content_.substr(0, 10));
  int before = OsReads();
  ASSERT_EQ(vioCTruncate(h_, 512), 0);  // clusters of one byte
  int rc = 0;
  EXPECT_EQ(ReadAt(h_, 500, 20, &rc), "");
  EXPECT_EQ(rc, SEC_ERR_END_OF_FILE);
  EXPECT_EQ(OsReads(), before + 1);
  vioSetFullInit(h_, 0);
  ASSERT_EQ(vioXChsize(h_, 2048, nullptr), 0);
  EXPECT_EQ(ReadAt(h_, 500, 20), content_.substr(500, 12) + std::string(8, '\0'));
  EXPECT_EQ(OsReads(), before + 2);
}

TEST_F(VioCacheTest, ChunkSizeAllOnesSwitchesTheCacheOff) {
  config_.Set("", "sequentialFileCacheChunkSizeKB", "-1");
  NxVioHandle plain = Open(path_, MODE_READ | MODE_SEQUENTIAL_SCAN);
  ASSERT_GE(plain, 0);
  int before = OsReads();
  EXPECT_EQ(ReadAt(plain, 0, 10), content_.substr(0, 10));
  EXPECT_EQ(ReadAt(plain, 10, 10), content_.substr(10, 10));
  EXPECT_EQ(OsReads() - before, 2);
}

TEST(VioShareLocks, EvictedHandlesKeepTheFileLockedForOtherProcesses) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("evicted");
  WriteWholeFile(path, "content");
  NxHolderChild child([&] {
    NxVioHandle writer = vioOpen(path.c_str(), mode_denywr | MODE_RW);
    NxVioHandle reader = vioOpen(path.c_str(), mode_denyno | MODE_READ);
    if (writer < 0 || reader < 0) return 1;
    if (vioClose(reader) != 0) return 1;
    (void)vioRelease(100);  // every descriptor closed, the handle stays
    return vioFlush(writer) == 0 && vioRelease(100) == 0 ? 0 : 1;
  });
  ASSERT_EQ(child.status(), 0);
  int error = 0;
  EXPECT_EQ(bksopen(path.c_str(), mode_denywr | MODE_RW, error), NX_NO_FILE_HANDLE);
  EXPECT_EQ(error, SEC_ERR_ACCESS);
  EXPECT_EQ(child.Release(), 0);
}

}  // namespace
