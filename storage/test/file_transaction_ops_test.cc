// The file transaction manager of a directory database (a data file and an
// index file under one recovery file): replay of both files of one
// transaction, modification stamps, external backups, recovery
// reconfiguration, header conversion and the direct cluster calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/test/cluster_file_util.h"
#include "storage/tb_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kCluster = kValueClusterSize;
constexpr u32 kClusters = 8;
constexpr u32 kDataKind = 0x59u | NIXO_DATABASE;
constexpr u32 kIndexKind = 0x69u | NIXO_DATABASE;
const NxDateTime kStamp(2026, 12, 15, 9, 30, 0);

// A data file and an index file attached to one manager.
struct Db {
  std::unique_ptr<FileTransactionManager> manager;
  tbh_t* data = nullptr;
  tbh_t* index = nullptr;
  int open_result = 0;

  ~Db() { Close(); }
  void Close() {
    if (index != nullptr) (void)TbClose(index);
    if (data != nullptr) (void)TbClose(data);
    index = data = nullptr;
    manager.reset();
  }
  tbh_t* File(int i) const { return i == 0 ? data : index; }
};

class FileTransactionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override { bksSetFileTable(nullptr); }

  std::string DataPath() const { return dir_.File("objects.dat"); }
  std::string IndexPath() const { return dir_.File("objects.idx"); }

  std::unique_ptr<FileTransactionManager> Manager() const {
    auto manager = std::make_unique<FileTransactionManager>();
    manager->RecoveryFileNameEx(dir_.path().c_str(), 1, 0, IndexPath().c_str());
    return manager;
  }

  std::unique_ptr<Db> Create(u32 threshold = 0, bool recovery = true, u32 version = 3) {
    auto db = std::make_unique<Db>();
    db->manager = Manager();
    const NxDateTime stamp = version >= 3 ? kStamp : kTbNoStamp;
    EXPECT_EQ(TbGen(db->data, DataPath().c_str(), MODE_RW, kCluster, kDataKind, db->manager.get(),
                    -1, version, stamp),
              0);
    EXPECT_EQ(TbGen(db->index, IndexPath().c_str(), MODE_RW, kCluster, kIndexKind,
                    db->manager.get(), -1, version, stamp),
              0);
    std::vector<u8> zero = ValueCluster(0, kClusters);
    for (tbh_t* file : {db->data, db->index}) {
      u32 next = 1;
      EXPECT_EQ(TbGrow(file, &next, kClusters), 0);
      EXPECT_EQ(TbWrite(file, 1, kClusters, zero.data(), nullptr), 0);
      EXPECT_EQ(_TbSyncBuf(file), 0);
    }
    if (recovery) {
      EXPECT_EQ(db->manager->EnableRecovery(64, 0, "", threshold, 0, 0, 2326), 0);
    }
    return db;
  }

  std::unique_ptr<Db> Reopen() {
    auto db = std::make_unique<Db>();
    db->manager = Manager();
    u32 size = 0, kind = 0;
    db->open_result = TbOpen(db->data, DataPath().c_str(), MODE_RW, size, kind, db->manager.get());
    if (db->open_result < 0) {
      db->data = nullptr;
      return db;
    }
    int rc = TbOpen(db->index, IndexPath().c_str(), MODE_RW, size, kind, db->manager.get());
    if (rc < 0) {
      db->index = nullptr;
      db->open_result = rc;
    }
    return db;
  }

  // One transaction: `data_value` into data cluster 2, `index_value` into
  // index cluster 3.
  static int Commit(Db& db, u32 data_value, u32 index_value, int user = 1) {
    int rc = db.manager->Begin(nullptr, 0, user);
    if (rc < 0) return rc;
    std::vector<u8> a = ValueCluster(data_value), b = ValueCluster(index_value);
    rc = TbWrite(db.data, 2, 1, a.data(), nullptr);
    if (rc >= 0) rc = TbWrite(db.index, 3, 1, b.data(), nullptr);
    if (rc < 0) {
      (void)db.manager->Abort(nullptr, 0, user);
      return rc;
    }
    return db.manager->Commit(nullptr, 0, user);
  }

  std::string LogPath() const { return dir_.File("recovery/data0000.rcy"); }

  // A database made anew in the folder with one commit (5 and 6) in its
  // files and an empty log; `stamp` is the files' stamp then.
  std::unique_ptr<Db> CreateWithOneCommit(NxDateTime& stamp) {
    for (const std::string& path : {DataPath(), IndexPath(), LogPath()}) (void)bksdelet(path.c_str());
    (void)bksrmdir(dir_.File("recovery").c_str());
    auto db = Create();
    EXPECT_EQ(Commit(*db, 5, 6), 0);
    EXPECT_EQ(db->manager->ConsistencyPoint(1), 0);
    EXPECT_EQ(TbGetModificationStamp(db->data, stamp), 0);
    return db;
  }

  // The stamp an opened database stands at: both files' and the log's,
  // which must agree.
  static NxDateTime OneStamp(Db& db) {
    NxDateTime data = kTbNoStamp, index = kTbNoStamp;
    EXPECT_EQ(TbGetModificationStamp(db.data, data), 0);
    EXPECT_EQ(TbGetModificationStamp(db.index, index), 0);
    EXPECT_TRUE(TbSameStamp(data, index));
    EXPECT_TRUE(TbSameStamp(db.manager->RecoveryFile()->ModificationStamp(), data));
    return data;
  }

  static u32 Read(tbh_t* file, u32 cluster) { return ReadValueCluster(file, cluster, nullptr); }
  static u32 OnDisk(const std::string& path, u32 cluster) { return ValueClusterOnDisk(path, cluster); }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
};

TEST_F(FileTransactionOpsTest, ReplayAppliesBothFilesOfATransactionOrNeither) {
  {
    auto db = Create();
    ASSERT_EQ(Commit(*db, 5, 6), 0);
    // The commit's after-images are synced in the log; the database files
    // were written but never synced.
    fault_.Kill();
  }
  fault_.PowerLoss();
  EXPECT_EQ(OnDisk(DataPath(), 2), 0u);
  EXPECT_EQ(OnDisk(IndexPath(), 3), 0u);
  {
    auto db = Reopen();
    ASSERT_EQ(db->open_result, WRN_NX_RECOVERY_EXECUTED);
    EXPECT_EQ(Read(db->data, 2), 5u);
    EXPECT_EQ(Read(db->index, 3), 6u);
    EXPECT_EQ(OnDisk(IndexPath(), 3), 6u);
    EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
    // A second transaction whose log page is torn after the data file's
    // run: its commit record never reaches the disk.
    fault_.TearNthWrite(1, 1024);
    EXPECT_LT(Commit(*db, 7, 8), 0);
  }
  fault_.PowerLoss();
  auto db = Reopen();
  ASSERT_GE(db->open_result, 0);
  EXPECT_EQ(Read(db->data, 2), 5u);
  EXPECT_EQ(Read(db->index, 3), 6u);
}

TEST_F(FileTransactionOpsTest, ACommitAfterTheIndexFileClosedIsLoggedAndReplayedIntoTheDataFile) {
  {
    auto db = Create();
    ASSERT_EQ(Commit(*db, 5, 6), 0);
    // A database closes its index file before the data file's last write.
    ASSERT_EQ(TbClose(db->index), 0);
    db->index = nullptr;
    ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
    std::vector<u8> last = ValueCluster(9);
    ASSERT_EQ(TbWrite(db->data, 2, 1, last.data(), nullptr), 0);
    ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
    fault_.Kill();
  }
  fault_.PowerLoss();
  auto db = Reopen();
  ASSERT_EQ(db->open_result, WRN_NX_RECOVERY_EXECUTED);
  EXPECT_EQ(Read(db->data, 2), 9u);
  EXPECT_EQ(Read(db->index, 3), 6u) << "the index file keeps what it had";
  EXPECT_EQ(db->index->TotalUserSize(), kClusters) << "and its size";
}

// The index file closes ahead of the data file, and the consistency point
// after its close empties a log that may hold its changes: its close syncs
// it when this process changed it since its last sync (its held commit
// written at the close, or an earlier write), and only then. A power loss
// after the consistency point and the data file's close keeps every
// commit.
TEST_F(FileTransactionOpsTest, AFileClosedAheadOfTheOthersIsSyncedOnlyWhenItWasChanged) {
  struct Case {
    const char* name;
    bool change_index;     // the session's commit writes index cluster 3 too
    bool synced_before;    // a consistency point syncs the files before the close
  };
  const Case cases[] = {
      {"index changed by a commit held until the close", true, false},
      {"index changed and synced before the close", true, true},
      {"index unchanged", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxDateTime stamp = kTbNoStamp;
    { auto made = CreateWithOneCommit(stamp); }
    {
      auto db = Reopen();
      ASSERT_EQ(db->open_result, 0);
      ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
      std::vector<u8> data = ValueCluster(7), index = ValueCluster(8);
      ASSERT_EQ(TbWrite(db->data, 2, 1, data.data(), nullptr), 0);
      if (c.change_index) {
        ASSERT_EQ(TbWrite(db->index, 3, 1, index.data(), nullptr), 0);
      }
      ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
      if (c.synced_before) {
        ASSERT_EQ(db->manager->ConsistencyPoint(1), 0);
      }
      const int index_syncs = fault_.Syncs(IndexPath());
      ASSERT_EQ(TbClose(db->index), 0);
      db->index = nullptr;
      const bool unsynced_changes = c.change_index && !c.synced_before;
      EXPECT_EQ(fault_.Syncs(IndexPath()), index_syncs + (unsynced_changes ? 1 : 0));
      ASSERT_EQ(db->manager->ConsistencyPoint(1), 0);
      EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
      ASSERT_EQ(TbClose(db->data), 0);
      db->data = nullptr;
      fault_.Kill();
    }
    fault_.PowerLoss();
    auto db = Reopen();
    ASSERT_EQ(db->open_result, 0) << "nothing to replay";
    EXPECT_EQ(Read(db->data, 2), 7u);
    EXPECT_EQ(Read(db->index, 3), c.change_index ? 8u : 6u);
  }
}

// A consistency point starts the index file's writeback before it waits
// for the data file's sync, and still syncs both before the log is
// emptied: the writeback makes nothing durable. Whether the writeback
// runs, is refused, or a sync after it fails (the consistency point then
// fails and keeps the log), a kill and a power loss in any fate of the
// unsynced writes keep both commits.
TEST_F(FileTransactionOpsTest, AConsistencyPointOverlapsTheFilesWritebacksAndStillSyncsEachBeforeTheLogEmpties) {
  using Op = NxFaultFileTable::Op;
  struct Case {
    const char* name;
    bool refuse_writebacks;
    int failing_sync;  // among the consistency point's syncs (1 data, 2 index); 0 none
  };
  const Case cases[] = {
      {"writebacks run", false, 0},
      {"writebacks refused", true, 0},
      {"the data file's sync fails", false, 1},
      {"the index file's sync fails", false, 2},
  };
  for (const Case& c : cases) {
    for (const auto& [fate, keep] : NxFaultFileTable::PowerLossFates()) {
      SCOPED_TRACE(std::string(c.name) + ", " + fate);
      NxDateTime stamp = kTbNoStamp;
      {
        auto db = CreateWithOneCommit(stamp);
        ASSERT_EQ(Commit(*db, 7, 8), 0);
        // The commit waits above the files: the consistency point writes
        // both files, syncs them and empties the log.
        fault_.ClearEvents();
        fault_.FailWritebacks(c.refuse_writebacks);
        if (c.failing_sync != 0) fault_.FailNthSync(c.failing_sync, EIO);
        const int rc = db->manager->ConsistencyPoint(1);
        fault_.FailWritebacks(false);
        if (c.failing_sync != 0) {
          EXPECT_LT(rc, 0);
          EXPECT_FALSE(db->manager->RecoveryFile()->IsClean()) << "the log keeps the commits";
        } else {
          ASSERT_EQ(rc, 0);
          EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
        }
        // Per file: its last write, its started writeback, its sync.
        const auto events_of = fault_.Events();
        auto last = [&](Op op, const std::string& path) {
          long index = -1;
          for (size_t i = 0; i < events_of.size(); ++i) {
            if (events_of[i].op == op && events_of[i].path == path) index = static_cast<long>(i);
          }
          return index;
        };
        const long data_sync = last(Op::kSync, DataPath());
        const long index_write = last(Op::kWrite, IndexPath());
        const long index_writeback = last(Op::kStartWriteback, IndexPath());
        const long index_sync = last(Op::kSync, IndexPath());
        ASSERT_GE(index_write, 0);
        if (!c.refuse_writebacks) {
          EXPECT_GT(index_writeback, index_write) << "the index file's writes go out first";
          if (c.failing_sync != 1) {
            EXPECT_LT(index_writeback, data_sync) << "while the data file's sync waits";
          }
        } else {
          EXPECT_LT(index_writeback, 0);
        }
        if (c.failing_sync == 0) {
          EXPECT_GT(data_sync, last(Op::kWrite, DataPath()));
          EXPECT_GT(index_sync, index_write) << "and are synced all the same";
          EXPECT_GT(last(Op::kWrite, LogPath()), index_sync) << "before the log is emptied";
        }
        fault_.Kill();
      }
      fault_.PowerLossKeeping(keep);
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      EXPECT_EQ(db->open_result, c.failing_sync != 0 ? WRN_NX_RECOVERY_EXECUTED : 0);
      EXPECT_EQ(Read(db->data, 2), 7u);
      EXPECT_EQ(Read(db->index, 3), 8u);
      ASSERT_EQ(Commit(*db, 9, 9), 0);
    }
  }
}

// A stamp increase writes its record only; the headers follow at the
// files' next sync. A failure at the record's write, at either header's
// write or at the log's emptying, then a kill and a power loss in any fate
// of the unsynced writes: the reopen finds both files and the log at one
// stamp, the raised one once the record was synced, and the database goes
// on.
TEST_F(FileTransactionOpsTest, AStampIncreaseReachesEveryFileAndAnInterruptedOneIsFinishedAtOpen) {
  const std::string log = LogPath();
  struct Case {
    const char* failing;
    std::string path;
    int nth;        // the failing write among those to the path
    bool at_raise;  // the raise's own write fails, else one of the consistency point's
  };
  const Case cases[] = {
      {"the stamp record's write", log, 1, true},
      {"the data file's header", DataPath(), 1, false},
      {"the index file's header", IndexPath(), 1, false},
      {"the log's emptying", log, 2, false},
  };
  for (const Case& c : cases) {
    for (const auto& [fate, keep] : NxFaultFileTable::PowerLossFates()) {
      SCOPED_TRACE(std::string(c.failing) + " failing, " + fate);
      NxDateTime before = kTbNoStamp, raised = kTbNoStamp;
      {
        auto db = CreateWithOneCommit(before);
        fault_.FailNthWrite(c.nth, EIO, c.path);
        if (c.at_raise) {
          EXPECT_LT(db->manager->IncreaseModificationStamp(), 0);
        } else {
          ASSERT_EQ(db->manager->IncreaseModificationStamp(), 0);
          ASSERT_EQ(TbGetModificationStamp(db->data, raised), 0);
          EXPECT_TRUE(before < raised);
          EXPECT_TRUE(TbSameStamp(db->manager->RecoveryFile()->ModificationStamp(), raised));
          EXPECT_LT(db->manager->ConsistencyPoint(1), 0);
        }
        fault_.Kill();
      }
      fault_.PowerLossKeeping(keep);
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      EXPECT_TRUE(TbSameStamp(OneStamp(*db), c.at_raise ? before : raised));
      EXPECT_EQ(Read(db->data, 2), 5u);
      EXPECT_EQ(Read(db->index, 3), 6u);
      ASSERT_EQ(Commit(*db, 9, 9), 0);
    }
  }
}

// A stamp increase over an empty log (what every open for writing makes)
// writes its record and syncs nothing; a commit after it syncs the log
// once, as every durable commit does, and the record with it. A power
// loss then, whatever of the unsynced writes it keeps or tears, leaves
// files and log that open together: at the raised stamp once anything
// synced the record (always behind a commit), else at the stamp from
// before, with every commit.
TEST_F(FileTransactionOpsTest, AStampIncreaseSyncsOnlyWhatItChangesAndAPowerLossAfterItOpens) {
  const std::string log = LogPath();
  for (bool commit_after : {false, true}) {
    for (const auto& [fate, keep] : NxFaultFileTable::PowerLossFates()) {
      SCOPED_TRACE(std::string(fate) + (commit_after ? ", a commit after it" : ""));
      NxDateTime before = kTbNoStamp, raised = kTbNoStamp;
      {
        auto db = CreateWithOneCommit(before);
        const int log_syncs = fault_.Syncs(log);
        const int data_syncs = fault_.Syncs(DataPath());
        const int index_syncs = fault_.Syncs(IndexPath());
        const int data_writes = fault_.Writes(DataPath());
        ASSERT_EQ(db->manager->IncreaseModificationStamp(), 0);
        EXPECT_EQ(fault_.Syncs(log), log_syncs);
        EXPECT_EQ(fault_.Syncs(DataPath()), data_syncs);
        EXPECT_EQ(fault_.Syncs(IndexPath()), index_syncs);
        EXPECT_EQ(fault_.Writes(DataPath()), data_writes) << "the headers wait";
        EXPECT_FALSE(db->manager->RecoveryFile()->IsClean());
        ASSERT_EQ(TbGetModificationStamp(db->data, raised), 0);
        EXPECT_TRUE(before < raised);
        if (commit_after) {
          ASSERT_EQ(Commit(*db, 7, 8), 0);
          EXPECT_EQ(fault_.Syncs(log), log_syncs + 1);
          EXPECT_EQ(fault_.Syncs(DataPath()), data_syncs);
        }
        fault_.Kill();
      }
      fault_.PowerLossKeeping(keep);
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      const NxDateTime stamp = OneStamp(*db);
      if (commit_after) {
        EXPECT_TRUE(TbSameStamp(stamp, raised));
      } else {
        EXPECT_TRUE(TbSameStamp(stamp, raised) || TbSameStamp(stamp, before));
      }
      EXPECT_EQ(Read(db->data, 2), commit_after ? 7u : 5u);
      EXPECT_EQ(Read(db->index, 3), commit_after ? 8u : 6u);
      ASSERT_EQ(Commit(*db, 9, 9), 0);
      db->Close();
      auto again = Reopen();
      ASSERT_GE(again->open_result, 0);
      EXPECT_EQ(Read(again->data, 2), 9u);
    }
  }
}

// The headers a stamp increase left waiting reach the disk, behind the
// record's sync, before the log is emptied or a file is closed: a
// consistency point and close (what a database's close makes), or the
// files' close alone, and then a power loss that drops every unsynced
// write leave both files at the raised stamp, with a clean log or one
// whose replay finds nothing to change.
TEST_F(FileTransactionOpsTest, AClosedDatabaseKeepsItsRaisedStampThroughAPowerLoss) {
  for (bool consistency_point : {true, false}) {
    SCOPED_TRACE(consistency_point ? "consistency point, then close" : "close alone");
    NxDateTime before = kTbNoStamp, raised = kTbNoStamp;
    {
      auto db = CreateWithOneCommit(before);
      ASSERT_EQ(db->manager->IncreaseModificationStamp(), 0);
      ASSERT_EQ(TbGetModificationStamp(db->data, raised), 0);
      if (consistency_point) {
        ASSERT_EQ(db->manager->ConsistencyPoint(1), 0);
        EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
      }
      db->Close();
    }
    fault_.PowerLoss();
    auto db = Reopen();
    if (consistency_point) {
      ASSERT_EQ(db->open_result, 0) << "nothing to replay";
    } else {
      ASSERT_GE(db->open_result, 0);
    }
    EXPECT_TRUE(before < raised);
    EXPECT_TRUE(TbSameStamp(OneStamp(*db), raised));
    EXPECT_EQ(Read(db->data, 2), 5u);
  }
}

TEST_F(FileTransactionOpsTest, AnExternalBackupFreezesTheFilesUntilItEnds) {
  auto db = Create(0);
  EXPECT_EQ(db->manager->ExternalBackup(0), ERR_NX_NO_BACKUP_RUNNING);
  ASSERT_GE(db->manager->Begin(nullptr, 0, 1), 0);
  EXPECT_EQ(db->manager->ExternalBackup(1), ERR_NX_ILLEGAL_USE);
  ASSERT_GE(db->manager->Abort(nullptr, 0, 1), 0);
  ASSERT_EQ(db->manager->ExternalBackup(1), 0);
  EXPECT_TRUE(db->manager->IsExternalBackupRunning());
  EXPECT_EQ(db->manager->ExternalBackup(1), ERR_NX_BACKUP_RUNNING);
  const std::string data_before = ReadWholeFile(DataPath());
  const std::string index_before = ReadWholeFile(IndexPath());
  for (u32 i = 1; i <= 3; ++i) ASSERT_EQ(Commit(*db, 10 + i, 20 + i), 0);
  // Readers see the commits; the files stay as the backup copies them.
  EXPECT_EQ(Read(db->data, 2), 13u);
  EXPECT_EQ(Read(db->index, 3), 23u);
  EXPECT_EQ(ReadWholeFile(DataPath()), data_before);
  EXPECT_EQ(ReadWholeFile(IndexPath()), index_before);
  EXPECT_EQ(db->manager->IncreaseModificationStamp(), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(db->manager->ConfigureRecovery(64, 0, "", 0, 0, 0), ERR_NX_BACKUP_RUNNING);
  ASSERT_EQ(db->manager->ExternalBackup(0), 0);
  EXPECT_FALSE(db->manager->IsExternalBackupRunning());
  EXPECT_EQ(OnDisk(DataPath(), 2), 13u);
  EXPECT_EQ(OnDisk(IndexPath(), 3), 23u);
  EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
  ASSERT_EQ(Commit(*db, 30, 31), 0);
  ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);  // the commit waited above the files
  EXPECT_EQ(OnDisk(DataPath(), 2), 30u);
}

TEST_F(FileTransactionOpsTest, CommitsDuringABackupAreReplayedAfterAPowerLoss) {
  {
    auto db = Create(0);
    ASSERT_EQ(db->manager->ExternalBackup(1), 0);
    ASSERT_EQ(Commit(*db, 41, 42), 0);  // a user commit syncs the log
    fault_.Kill();
  }
  fault_.PowerLoss();
  auto db = Reopen();
  ASSERT_GE(db->open_result, 0);
  EXPECT_EQ(Read(db->data, 2), 41u);
  EXPECT_EQ(Read(db->index, 3), 42u);
}

TEST_F(FileTransactionOpsTest, ConfiguringRecoveryCommitsTheGroupAndMovesTheLog) {
  ASSERT_EQ(bksmkdir(dir_.File("logs").c_str()), 0);
  {
    auto db = Create(3);
    EXPECT_EQ(db->manager->ConfigureRecovery(0, 0, "", 3, 0, 0), ERR_NX_ILLEGAL_PARAMETER);
    ASSERT_EQ(Commit(*db, 5, 6, 0), 0);
    EXPECT_EQ(db->manager->State(), FTM_GROUP_COMMIT);
    EXPECT_EQ(OnDisk(DataPath(), 2), 0u);
    ASSERT_EQ(db->manager->ConfigureRecovery(128, 0, dir_.File("logs").c_str(), 2, 0, 0), 0);
    EXPECT_EQ(db->manager->State(), FTM_NORMAL);
    EXPECT_EQ(OnDisk(DataPath(), 2), 5u);  // the group went to the files first
    NxRecoveryConfiguration configuration;
    ASSERT_EQ(db->manager->RecoveryState(configuration), 0);
    EXPECT_EQ(configuration.redirected_parent, dir_.File("logs"));
    EXPECT_EQ(configuration.initial_kib, 128u);
    EXPECT_EQ(configuration.transaction_threshold, 2u);
    // A commit logged in the new place is replayed from there.
    ASSERT_EQ(Commit(*db, 7, 8), 0);
    fault_.Kill();
  }
  fault_.PowerLoss();
  auto db = Reopen();
  ASSERT_GE(db->open_result, 0);
  EXPECT_TRUE(db->manager->RecoveryFile()->IsRedirected());
  EXPECT_EQ(Read(db->data, 2), 7u);
  EXPECT_EQ(Read(db->index, 3), 8u);
  ASSERT_EQ(db->manager->DisableRecovery(0), 0);
  EXPECT_EQ(db->manager->ConfigureRecovery(64, 0, "", 0, 0, 0), ERR_NX_RECOVERY_NOT_ENABLED);
  EXPECT_EQ(db->manager->RecoveryState(*std::make_unique<NxRecoveryConfiguration>()),
            ERR_NX_RECOVERY_NOT_ENABLED);
}

TEST_F(FileTransactionOpsTest, ConvertingRewritesOldHeadersAndTheLogFormat) {
  {
    auto db = Create(0, false, 2);
    ASSERT_EQ(db->manager->ConvertFileFormat(kStamp), 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(db->File(i)->version, 3u);
      NxDateTime stamp = kTbNoStamp;
      ASSERT_EQ(TbGetCreationStamp(db->File(i), stamp), 0);
      EXPECT_TRUE(TbSameStamp(stamp, kStamp));
    }
    // The converted files take recovery; an old-format log is converted
    // with them.
    ASSERT_EQ(db->manager->EnableRecovery(64, 0, "", 0, 0, 0, 2325), 0);
    u32 version = 0, files = 0, kinds[2], sizes[2];
    NxDateTime creation = kTbNoStamp, modification = kTbNoStamp;
    ASSERT_EQ(db->manager->RecoveryFile()->GetHeaderInfo(version, creation, modification, files,
                                                        kinds, sizes, 2),
              0);
    EXPECT_EQ(version, RCY_VERSION_6103);
    EXPECT_EQ(files, 2u);
    // An open for writing leaves its stamp record in the log: the
    // conversion empties the log first.
    ASSERT_EQ(db->manager->IncreaseModificationStamp(), 0);
    ASSERT_FALSE(db->manager->RecoveryFile()->IsClean());
    ASSERT_EQ(db->manager->ConvertFileFormat(kStamp), 0);
    ASSERT_EQ(db->manager->RecoveryFile()->GetHeaderInfo(version, creation, modification, files,
                                                        kinds, sizes, 2),
              0);
    EXPECT_EQ(version, RCY_VERSION_6104);
  }
  auto db = Reopen();
  ASSERT_EQ(db->open_result, 0);
  EXPECT_EQ(db->data->version, 3u);
  EXPECT_EQ(db->index->version, 3u);
  ASSERT_EQ(Commit(*db, 3, 4), 0);
}

TEST_F(FileTransactionOpsTest, DirectClusterCallsWriteGrowAndReadWithClipping) {
  auto db = Create(0, false);
  EXPECT_EQ(db->manager->CalculateNumberOfTBChunks(4 * kCluster), 2u * (1 + kClusters / 4));
  std::vector<u8> bytes = ValueCluster(77, 3);
  // Clusters 7 to 9 of the index file: the file grows by one.
  ASSERT_EQ(db->manager->WriteToTB(1, 7, bytes.data(), 3 * kCluster), 0);
  EXPECT_EQ(db->index->TotalUserSize(), kClusters + 1);
  EXPECT_EQ(OnDisk(IndexPath(), 9), 77u);
  EXPECT_EQ(db->manager->WriteToTB(2, 1, bytes.data(), kCluster), SEC_ERR_SIZE_CHANGED);
  struct Case {
    u32 cluster, length;
    int result;
    u32 next;
  };
  const Case cases[] = {
      {8, 3 * kCluster, static_cast<int>(2 * kCluster), 10},  // clipped at the end
      {1, kCluster, static_cast<int>(kCluster), 2},
      {10, kCluster, 0, 10},  // past the end
      {0, kCluster, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    std::vector<u8> out(c.length);
    u32 cluster = c.cluster;
    EXPECT_EQ(db->manager->ReadFromTB(1, cluster, out.data(), c.length), c.result);
    EXPECT_EQ(cluster, c.next);
  }
  u32 cluster = 8;
  std::vector<u8> out(2 * kCluster);
  ASSERT_EQ(db->manager->ReadFromTB(1, cluster, out.data(), 2 * kCluster),
            static_cast<int>(2 * kCluster));
  EXPECT_EQ(std::memcmp(out.data(), bytes.data(), out.size()), 0);
}

}  // namespace
