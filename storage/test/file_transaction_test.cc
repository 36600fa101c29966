// The file transaction manager over real storage files: change sets private
// until commit, nested levels, group commit, a failed database write after
// the log sync, and replay after crashes and power losses at every write.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/tb_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kCluster = 512;
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;

TbStamp Stamp() {
  TbStamp s;
  s.year = 2026;
  s.month = 12;
  s.day = 15;
  s.hour = 8;
  return s;
}

std::vector<u8> Cluster(u32 value) {
  std::vector<u8> bytes(kCluster);
  for (u32 i = 0; i < kCluster; i += 4) std::memcpy(&bytes[i], &value, 4);
  return bytes;
}

// One open database of one data file with its manager.
struct Db {
  std::unique_ptr<FileTransactionManager> manager;
  tbh_t* file = nullptr;
  int open_result = 0;

  ~Db() { Close(); }
  void Close() {
    if (file != nullptr) (void)TbClose(file);
    file = nullptr;
    manager.reset();
  }
};

class FileTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override { bksSetFileTable(nullptr); }

  std::string Path() const { return dir_.File("objects.dat"); }

  std::unique_ptr<Db> Create(u32 threshold = 0, bool recovery = true, u32 clusters = 16) {
    auto db = std::make_unique<Db>();
    db->manager = std::make_unique<FileTransactionManager>();
    db->manager->RecoveryFileNameEx(Path().c_str(), 1, 1, nullptr);
    EXPECT_EQ(TbGen(db->file, Path().c_str(), MODE_RW, kCluster, kKind, db->manager.get(), -1, 3,
                    Stamp()),
              0);
    u32 next = 1;
    EXPECT_EQ(TbGrow(db->file, &next, clusters), 0);
    std::vector<u8> zero = Cluster(0);
    for (u32 c = 1; c <= clusters; ++c) EXPECT_EQ(TbWrite(db->file, c, 1, zero.data(), nullptr), 0);
    EXPECT_EQ(_TbSyncBuf(db->file), 0);
    if (recovery) {
      EXPECT_EQ(db->manager->EnableRecovery(64, 0, "", threshold, 0, 0, 2326), 0);
    }
    return db;
  }

  std::unique_ptr<Db> Reopen() {
    auto db = std::make_unique<Db>();
    db->manager = std::make_unique<FileTransactionManager>();
    db->manager->RecoveryFileNameEx(Path().c_str(), 1, 1, nullptr);
    u32 size = 0, kind = 0;
    db->open_result = TbOpen(db->file, Path().c_str(), MODE_RW, size, kind, db->manager.get());
    if (db->open_result < 0) db->file = nullptr;
    return db;
  }

  // One transaction writing `value` into cluster `cluster`.
  int Commit(Db& db, u32 cluster, u32 value, int user = 1, NxTransactionContext* context = nullptr) {
    int rc = db.manager->Begin(context, 0, user);
    if (rc < 0) return rc;
    std::vector<u8> bytes = Cluster(value);
    rc = TbWrite(db.file, cluster, 1, bytes.data(), context);
    if (rc < 0) {
      (void)db.manager->Abort(context, 0, user);
      return rc;
    }
    return db.manager->Commit(context, 0, user);
  }

  static u32 Read(Db& db, u32 cluster, NxTransactionContext* context = nullptr) {
    std::vector<u8> bytes(kCluster);
    if (TbRead(db.file, cluster, 1, bytes.data(), context) < 0) return 0xFFFFFFFFu;
    u32 value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }

  // The value of a cluster as it lies in the data file on disk.
  u32 OnDisk(u32 cluster) const {
    std::string bytes = ReadWholeFile(Path());
    size_t at = static_cast<size_t>(cluster) * kCluster;
    if (bytes.size() < at + 4) return 0xFFFFFFFFu;
    u32 value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  }

  std::string Log() const { return dir_.File("recovery/objects.dat/data0000.rcy"); }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  NxTransactionContext owner_;
  NxTransactionContext other_;
};

TEST_F(FileTransactionTest, ChangesArePrivateToTheirOwnerUntilCommit) {
  auto db = Create();
  ASSERT_EQ(db->manager->Begin(&owner_, 0, 1), 1);
  std::vector<u8> bytes = Cluster(7);
  ASSERT_EQ(TbWrite(db->file, 3, 1, bytes.data(), &owner_), 0);
  EXPECT_EQ(Read(*db, 3, &owner_), 7u);
  EXPECT_EQ(Read(*db, 3, &other_), 0u);
  EXPECT_EQ(OnDisk(3), 0u);
  EXPECT_EQ(db->manager->Begin(&other_, 0, 1), ERR_NX_TRANSACTION_DIFFERENT);
  EXPECT_EQ(db->manager->Commit(&other_, 0, 1), ERR_NX_TRANSACTION_DIFFERENT);
  ASSERT_EQ(db->manager->Commit(&owner_, 0, 1), 0);
  EXPECT_EQ(Read(*db, 3, &other_), 7u);
  EXPECT_EQ(OnDisk(3), 7u);
}

TEST_F(FileTransactionTest, NestedLevelsCommitIntoTheirParentAndAbortAlone) {
  auto db = Create();
  ASSERT_EQ(db->manager->Begin(&owner_, 0, 1), 1);
  std::vector<u8> a = Cluster(1), b = Cluster(2), c = Cluster(3);
  ASSERT_EQ(TbWrite(db->file, 5, 1, a.data(), &owner_), 0);
  ASSERT_EQ(db->manager->Begin(&owner_, 1, 1), 2);
  ASSERT_EQ(TbWrite(db->file, 5, 1, b.data(), &owner_), 0);
  EXPECT_EQ(Read(*db, 5, &owner_), 2u);
  ASSERT_EQ(db->manager->Abort(&owner_, 1, 1), 1);
  EXPECT_EQ(Read(*db, 5, &owner_), 1u);
  ASSERT_EQ(db->manager->Begin(&owner_, 1, 1), 2);
  ASSERT_EQ(TbWrite(db->file, 6, 1, c.data(), &owner_), 0);
  ASSERT_EQ(db->manager->Commit(&owner_, 1, 1), 1);
  EXPECT_EQ(OnDisk(6), 0u);
  ASSERT_EQ(db->manager->Commit(&owner_, 0, 1), 0);
  EXPECT_EQ(OnDisk(5), 1u);
  EXPECT_EQ(OnDisk(6), 3u);
}

TEST_F(FileTransactionTest, AnEmptyTransactionWritesNoRecordsAndNoSync) {
  auto db = Create();
  int syncs = fault_.Syncs(Log());
  ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
  ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
  EXPECT_EQ(fault_.Syncs(Log()), syncs);
  EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
}

TEST_F(FileTransactionTest, GroupCommitWritesTheFilesAtTheThresholdWithOneLogSync) {
  auto db = Create(3);
  int syncs = fault_.Syncs(Log());
  ASSERT_EQ(Commit(*db, 1, 11, 0), 0);
  ASSERT_EQ(Commit(*db, 2, 12, 0), 0);
  EXPECT_EQ(db->manager->State(), FTM_GROUP_COMMIT);
  EXPECT_EQ(OnDisk(1), 0u);
  EXPECT_EQ(OnDisk(2), 0u);
  EXPECT_EQ(Read(*db, 1), 11u);  // readers see the group's committed state
  EXPECT_EQ(fault_.Syncs(Log()), syncs);
  ASSERT_EQ(Commit(*db, 3, 13, 0), 0);
  EXPECT_EQ(fault_.Syncs(Log()), syncs + 1);
  EXPECT_EQ(db->manager->State(), FTM_NORMAL);
  EXPECT_EQ(OnDisk(1), 11u);
  EXPECT_EQ(OnDisk(3), 13u);

  // A user commit forces the running group out at once.
  ASSERT_EQ(Commit(*db, 4, 14, 0), 0);
  EXPECT_EQ(OnDisk(4), 0u);
  ASSERT_EQ(Commit(*db, 5, 15, 1), 0);
  EXPECT_EQ(OnDisk(4), 14u);
  EXPECT_EQ(OnDisk(5), 15u);
}

TEST_F(FileTransactionTest, AFailedDatabaseWriteAfterTheLogSyncIsReplayedAtTheNextOpen) {
  auto db = Create();
  ASSERT_EQ(Commit(*db, 2, 5), 0);
  fault_.FailNthWrite(1, EIO, Path());
  EXPECT_LT(Commit(*db, 2, 6), 0);
  EXPECT_TRUE(db->manager->IsInconsistent());
  EXPECT_EQ(Commit(*db, 3, 7), ERR_NX_NEED_RECOVERY);
  db->Close();
  auto again = Reopen();
  ASSERT_EQ(again->open_result, WRN_NX_RECOVERY_EXECUTED);
  EXPECT_EQ(Read(*again, 2), 6u);
  EXPECT_EQ(Read(*again, 3), 0u);
  EXPECT_EQ(OnDisk(2), 6u);
  EXPECT_TRUE(again->manager->RecoveryFile()->IsClean());
}

TEST_F(FileTransactionTest, DisablingClearsTheFlagDurablyAndDeletesTheLog) {
  auto db = Create();
  ASSERT_EQ(Commit(*db, 1, 3), 0);
  ASSERT_EQ(db->manager->DisableRecovery(0), 0);
  EXPECT_FALSE(FileExists(Log()));
  db->Close();
  fault_.PowerLoss();
  auto again = Reopen();
  ASSERT_EQ(again->open_result, 0);
  EXPECT_FALSE(again->file->kind & TRBBLK_USE_RECOVERY);
  EXPECT_EQ(Read(*again, 1), 3u);
}

TEST_F(FileTransactionTest, EnablingSyncsTheLogBeforeTheFlagThatNamesIt) {
  auto db = Create(0, false);
  fault_.ClearEvents();
  ASSERT_EQ(db->manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326), 0);
  // The log's last sync and its directory's sync come before the header's.
  int log_sync = -1, dir_sync = -1, header_sync = -1, i = 0;
  for (const auto& e : fault_.Events()) {
    if (e.op == NxFaultFileTable::Op::kSync && e.path == Log()) log_sync = i;
    if (e.op == NxFaultFileTable::Op::kDirectorySync && log_sync >= 0 && dir_sync < 0) dir_sync = i;
    if (e.op == NxFaultFileTable::Op::kSync && e.path == Path()) header_sync = i;
    ++i;
  }
  ASSERT_GE(log_sync, 0);
  ASSERT_GE(header_sync, 0);
  EXPECT_LT(log_sync, header_sync);
  EXPECT_GT(fault_.DirectorySyncs(dir_.File("recovery/objects.dat")), 0);
  ASSERT_EQ(Commit(*db, 1, 9), 0);
  db->Close();
  fault_.PowerLoss();
  auto again = Reopen();
  EXPECT_GE(again->open_result, 0);
  EXPECT_TRUE(again->file->kind & TRBBLK_USE_RECOVERY);
  EXPECT_EQ(Read(*again, 1), 9u);
}

// A workload of commits killed after every write: after a power loss the
// files hold a prefix of the commits that contains every synced one, and
// the open never fails.
class CrashTest : public FileTransactionTest,
                  public ::testing::WithParamInterface<u32> {};

TEST_P(CrashTest, APowerLossAtAnyWriteLeavesAPrefixWithEverySyncedCommit) {
  const u32 threshold = GetParam();
  constexpr u32 kCommits = 7;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    {
      auto setup = Create(threshold);
      setup->Close();
    }
    u32 synced = 0;
    bool killed = false;
    {
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      fault_.KillAfterWrites(kill_at);
      for (u32 i = 1; i <= kCommits; ++i) {
        // Commit i writes i into cluster 1 (the counter) and into cluster i+1.
        int rc = db->manager->Begin(nullptr, 0, threshold ? 0 : 1);
        std::vector<u8> value = Cluster(i);
        if (rc >= 0) rc = TbWrite(db->file, 1, 1, value.data(), nullptr);
        if (rc >= 0) rc = TbWrite(db->file, i + 1, 1, value.data(), nullptr);
        if (rc >= 0) {
          rc = db->manager->Commit(nullptr, 0, threshold ? 0 : 1);
        } else {
          (void)db->manager->Abort(nullptr, 0, 1);
        }
        if (rc < 0 || fault_.Killed()) {
          killed = true;
          break;
        }
        if (threshold == 0 || i % threshold == 0) synced = i;
      }
      if (!killed) killed = fault_.Killed();
      fault_.Kill();  // the process dies here: nothing more reaches the disk
    }
    fault_.PowerLoss();
    auto after = Reopen();
    ASSERT_GE(after->open_result, 0);
    u32 counter = Read(*after, 1);
    EXPECT_GE(counter, synced);
    EXPECT_LE(counter, kCommits);
    for (u32 j = 1; j <= kCommits; ++j) {
      u32 value = Read(*after, j + 1);
      if (j <= counter) {
        EXPECT_EQ(value, j) << "commit " << j << " of prefix " << counter;
      } else {
        EXPECT_NE(value, j) << "commit " << j << " beyond prefix " << counter;
      }
    }
    after->Close();
    (void)bksdelet(Path().c_str());
    (void)bksdelet(Log().c_str());
    (void)bksrmdir(dir_.File("recovery/objects.dat").c_str());
    (void)bksrmdir(dir_.File("recovery").c_str());
    if (!killed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(SingleAndGroup, CrashTest, ::testing::Values(0u, 3u));

// Damage inside the log: in unsynced group records it is a torn tail, in
// synced records a clear checksum error.
TEST_F(FileTransactionTest, DamageInUnsyncedGroupRecordsIsATornTailButInSyncedOnesAnError) {
  for (bool synced : {false, true}) {
    SCOPED_TRACE(synced);
    {
      auto db = Create(synced ? 0 : 10, true, 16);
      // Two transactions; the first one's run bytes are damaged below.
      ASSERT_EQ(Commit(*db, 2, 21, synced ? 1 : 0), 0);
      ASSERT_EQ(Commit(*db, 3, 22, synced ? 1 : 0), 0);
      fault_.Kill();  // no further sync: the log stays as written
      db->Close();
    }
    fault_.Revive();
    std::string log = ReadWholeFile(Log());
    // The first transaction starts behind the start mark: its run data
    // begins behind the begin record and its run list.
    size_t data = 128 + RCY_MARK_BYTES + RcyBeginRecordBytes(1) + 8;
    log[data + 10] = static_cast<char>(log[data + 10] ^ 0x55);
    WriteWholeFile(Log(), log);
    auto again = Reopen();
    if (synced) {
      EXPECT_EQ(again->open_result, ERR_NX_RECOVERY_CHECKSUM_ERROR);
    } else {
      ASSERT_EQ(again->open_result, WRN_NX_RECOVERY_EXECUTED);
      EXPECT_EQ(Read(*again, 2), 0u);
      EXPECT_EQ(Read(*again, 3), 0u);
    }
    again->Close();
    (void)bksdelet(Path().c_str());
    (void)bksdelet(Log().c_str());
    (void)bksrmdir(dir_.File("recovery/objects.dat").c_str());
    (void)bksrmdir(dir_.File("recovery").c_str());
  }
}

}  // namespace
