// The file transaction manager over real storage files: change sets private
// until commit, nested levels, group commit, a failed database write after
// the log sync, and replay after crashes and power losses at every write.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/tb_file.h"
#include "storage/test/cluster_file_util.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kCluster = kValueClusterSize;
// Clusters of a new test database. Commit i of the crash workload also
// writes clusters kBulk.. kBulk+9 and grows the file to kBaseClusters + i.
constexpr u32 kBaseClusters = 32;
constexpr u32 kBulk = 20;
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;

NxDateTime Stamp() {
  return NxDateTime(2026, 12, 15, 8, 0, 0);
}

std::vector<u8> Cluster(u32 value) { return ValueCluster(value); }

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

  std::unique_ptr<Db> Create(u32 threshold = 0, bool recovery = true, u32 clusters = kBaseClusters) {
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
    db->open_result = OpenValueDatabase(Path(), db->manager, db->file);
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
    return ReadValueCluster(db.file, cluster, context);
  }

  // The value of a cluster as it lies in the data file on disk.
  u32 OnDisk(u32 cluster) const { return ValueClusterOnDisk(Path(), cluster); }

  std::string Log() const { return dir_.File("recovery/objects.dat/data0000.rcy"); }

  // Runs commits first..last; `acknowledged(i)` hears of each that returned.
  // Stops at the first failure (the process counts as dead then).
  static u32 RunCommits(Db& db, u32 first, u32 last, int user,
                        const std::function<void(u32)>& acknowledged = nullptr) {
    u32 done = first - 1;
    for (u32 i = first; i <= last; ++i) {
      int rc = db.manager->Begin(nullptr, 0, user);
      std::vector<u8> value = Cluster(i);
      if (rc >= 0) rc = TbWrite(db.file, 1, 1, value.data(), nullptr);
      if (rc >= 0) rc = TbWrite(db.file, i + 1, 1, value.data(), nullptr);
      // Ten clusters: the transaction's records span pages of the log.
      std::vector<u8> bulk;
      for (u32 c = 0; c < 10; ++c) bulk.insert(bulk.end(), value.begin(), value.end());
      if (rc >= 0) rc = TbWrite(db.file, kBulk, 10, bulk.data(), nullptr);
      // Growth inside the transaction reaches the file at commit.
      u32 next = kBaseClusters + i;
      if (rc >= 0) rc = TbGrow(db.file, &next, 1);
      if (rc >= 0) rc = TbWrite(db.file, next, 1, value.data(), nullptr);
      if (rc >= 0) {
        rc = db.manager->Commit(nullptr, 0, user);
      } else {
        (void)db.manager->Abort(nullptr, 0, user);
      }
      if (rc < 0) break;
      done = i;
      if (acknowledged) acknowledged(i);
    }
    return done;
  }

  // The files hold a prefix of the commits that contains the first
  // `synced` ones.
  static void ExpectPrefix(Db& db, u32 synced, u32 attempted) {
    u32 counter = Read(db, 1);
    EXPECT_GE(counter, synced);
    EXPECT_LE(counter, attempted);
    for (u32 c = kBulk; c < kBulk + 10; ++c) EXPECT_EQ(Read(db, c), counter) << "cluster " << c;
    for (u32 j = 1; j <= attempted; ++j) {
      u32 value = Read(db, j + 1);
      u32 grown = Read(db, kBaseClusters + j);
      if (j <= counter) {
        EXPECT_EQ(value, j) << "commit " << j << " inside prefix " << counter;
        EXPECT_EQ(grown, j) << "growth of commit " << j << " inside prefix " << counter;
      } else {
        EXPECT_NE(value, j) << "commit " << j << " beyond prefix " << counter;
        EXPECT_NE(grown, j) << "growth of commit " << j << " beyond prefix " << counter;
      }
    }
  }

  void Wipe() { WipeValueDatabase(dir_); }

  // The process dies with `db` open: at write `kill_at` of a consistency
  // point's write-back, or before it (0). False when the write-back ended
  // before that write (the process then dies after it).
  bool DieDuringWriteBack(Db& db, int kill_at) {
    bool killed = true;
    if (kill_at > 0) {
      fault_.KillAfterWrites(kill_at);
      (void)db.manager->ConsistencyPoint(0);  // killed or whole: the reopen tells
      killed = fault_.Killed();
    }
    fault_.Kill();
    return killed;
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  NxTransactionContext owner_;
  NxTransactionContext other_;
};

TEST_F(FileTransactionTest, AFileWhoseRecoveryIsRefusedStaysUnregisteredAndClosed) {
  // A maintenance open that skips the version checks and refuses recovery
  // meets a database whose recovery is on: the open fails, and neither
  // the manager nor the caller keeps the file that was closed.
  Create()->Close();
  auto manager = std::make_unique<FileTransactionManager>();
  manager->RecoveryFileNameEx(Path().c_str(), 1, 1, nullptr);
  (void)manager->SetRecoveryMode(FTM_SKIP_VERSION_CHECKS | FTM_REFUSE_RECOVERY);
  tbh_t* file = nullptr;
  u32 cluster = 0;
  u32 kind = 0;
  EXPECT_EQ(TbOpen(file, Path().c_str(), MODE_RW, cluster, kind, manager.get()), ERR_NX_RECOVERY_ILLEGAL_USAGE);
  EXPECT_EQ(file, nullptr);
  manager.reset();  // touches no file it was never given
  std::unique_ptr<Db> again = Reopen();
  EXPECT_GE(again->open_result, 0);
}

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
  ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);  // the commit waited above the file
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
  ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);  // the commit waited above the file
  EXPECT_EQ(OnDisk(5), 1u);
  EXPECT_EQ(OnDisk(6), 3u);
}

// Random runs written at three nesting levels over commits held above the
// file, read back in spans that one level holds whole, none holds, or
// several hold in parts: every cluster of a read is the newest write the
// reader may see (the owner its levels', another context the committed
// state), at its own place within the run.
TEST_F(FileTransactionTest, ReadsThroughTheLevelsSeeTheNewestWriteOfEachCluster) {
  auto db = Create();
  std::mt19937 random(88);
  u32 stamp = 0;
  // The value of a cluster: its write's stamp and its place in the run.
  auto write = [&](NxTransactionContext* context, std::map<u32, u32>& model) {
    const u32 first = 1 + random() % kBaseClusters;
    const u32 count = std::min<u32>(1 + random() % 5, kBaseClusters + 1 - first);
    ++stamp;
    std::vector<u8> bytes;
    for (u32 c = 0; c < count; ++c) {
      const std::vector<u8> one = Cluster(stamp * 64 + c);
      bytes.insert(bytes.end(), one.begin(), one.end());
      model[first + c] = stamp * 64 + c;
    }
    return TbWrite(db->file, first, count, bytes.data(), context);
  };
  // Every span of up to 8 clusters, against the levels of `models` (the
  // newest last).
  auto check = [&](NxTransactionContext* context, const std::vector<std::map<u32, u32>>& models) {
    for (u32 first = 1; first <= kBaseClusters; ++first) {
      for (u32 count = 1; count <= 8 && first + count - 1 <= kBaseClusters; ++count) {
        std::vector<u8> bytes(static_cast<size_t>(count) * kCluster);
        ASSERT_EQ(TbRead(db->file, first, count, bytes.data(), context), 0);
        for (u32 c = 0; c < count; ++c) {
          u32 want = 0;
          for (const auto& model : models) {
            auto it = model.find(first + c);
            if (it != model.end()) want = it->second;
          }
          u32 head = 0, tail = 0;
          std::memcpy(&head, &bytes[c * kCluster], 4);
          std::memcpy(&tail, &bytes[(c + 1) * kCluster - 4], 4);
          ASSERT_EQ(head, want) << "read " << first << "+" << count << " cluster " << first + c;
          ASSERT_EQ(tail, want) << "read " << first << "+" << count << " cluster " << first + c;
        }
      }
    }
  };
  std::map<u32, u32> committed;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A few durable commits: they wait above the file, merged.
    for (int t = 0; t < 3; ++t) {
      ASSERT_EQ(db->manager->Begin(&owner_, 0, 1), 1);
      for (int w = 0; w < 3; ++w) ASSERT_EQ(write(&owner_, committed), 0);
      ASSERT_EQ(db->manager->Commit(&owner_, 0, 1), 0);
    }
    check(&other_, {committed});
    std::vector<std::map<u32, u32>> levels = {committed, {}, {}, {}};
    ASSERT_EQ(db->manager->Begin(&owner_, 0, 1), 1);
    for (int w = 0; w < 3; ++w) ASSERT_EQ(write(&owner_, levels[1]), 0);
    ASSERT_EQ(db->manager->Begin(&owner_, 1, 1), 2);
    for (int w = 0; w < 3; ++w) ASSERT_EQ(write(&owner_, levels[2]), 0);
    ASSERT_EQ(db->manager->Begin(&owner_, 1, 1), 3);
    for (int w = 0; w < 3; ++w) ASSERT_EQ(write(&owner_, levels[3]), 0);
    check(&owner_, levels);
    check(&other_, {committed});
    // The innermost level aborted, the middle one committed into the
    // outer one, which round by round commits or aborts.
    ASSERT_EQ(db->manager->Abort(&owner_, 1, 1), 2);
    levels.pop_back();
    check(&owner_, levels);
    ASSERT_EQ(db->manager->Commit(&owner_, 1, 1), 1);
    for (const auto& [cluster, value] : levels[2]) levels[1][cluster] = value;
    levels.pop_back();
    check(&owner_, levels);
    if (round % 2 == 0) {
      ASSERT_EQ(db->manager->Commit(&owner_, 0, 1), 0);
      for (const auto& [cluster, value] : levels[1]) committed[cluster] = value;
    } else {
      ASSERT_EQ(db->manager->Abort(&owner_, 0, 1), 0);
    }
    check(&other_, {committed});
    // Now and then the held commits reach the file, which is read below.
    if (round == 3) {
      ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);
    }
  }
}

TEST_F(FileTransactionTest, AnEmptyTransactionWritesNoRecordsAndNoSync) {
  auto db = Create();
  int syncs = fault_.Syncs(Log());
  ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
  ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
  EXPECT_EQ(fault_.Syncs(Log()), syncs);
  EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
}

// One flush per commit, and no commit reads a time stamp of the data file
// or of the log: a full status query makes the kernel give the next writes
// of every file new stamps, so that each log sync would also write the
// log's inode (two device writes per commit instead of one).
TEST_F(FileTransactionTest, CommitsSyncTheLogOnceAndReadNoTimeStamps) {
  auto db = Create();
  const int syncs = fault_.Syncs(Log());
  const int data_queries = fault_.StatusQueries(Path());
  const int log_queries = fault_.StatusQueries(Log());
  for (u32 i = 1; i <= 20; ++i) ASSERT_EQ(Commit(*db, 1 + i % 4, i), 0);
  EXPECT_EQ(fault_.Syncs(Log()), syncs + 20);
  EXPECT_EQ(fault_.StatusQueries(Path()), data_queries);
  EXPECT_EQ(fault_.StatusQueries(Log()), log_queries);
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

// A database closed while a group holds logically committed transactions:
// the close writes the group into the files, so that neither a consistency
// point taken after the close (which empties the log) nor the end of the
// manager loses an acknowledged commit.
TEST_F(FileTransactionTest, ClosingAFileWithAPendingGroupKeepsItsCommits) {
  for (bool consistencyPoint : {true, false}) {
    SCOPED_TRACE(consistencyPoint ? "consistency point after the close" : "no consistency point");
    Wipe();
    auto db = Create(4);
    ASSERT_EQ(Commit(*db, 1, 11, 0), 0);
    ASSERT_EQ(Commit(*db, 2, 12, 0), 0);
    ASSERT_EQ(db->manager->State(), FTM_GROUP_COMMIT);
    ASSERT_EQ(TbClose(db->file), 0);
    db->file = nullptr;
    EXPECT_EQ(db->manager->State(), FTM_NORMAL);
    EXPECT_EQ(OnDisk(1), 11u);
    EXPECT_EQ(OnDisk(2), 12u);
    if (consistencyPoint) {
      EXPECT_EQ(db->manager->ConsistencyPoint(1), 0);
    }
    db->Close();
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    EXPECT_EQ(Read(*again, 1), 11u);
    EXPECT_EQ(Read(*again, 2), 12u);
  }
}

// A database closes its files before its last consistency point, which
// empties the log: what the log holds must be on the disk by then, both
// the commits of a running group (in no file yet when the files close)
// and single commits whose database writes were never synced. When the
// close cannot make them durable, the log keeps them for the next open.
TEST_F(FileTransactionTest, ClosingAFileKeepsEveryCommitOfTheLogThroughTheLastConsistencyPoint) {
  struct Case {
    const char* name;
    u32 threshold;
    bool syncFails;  // the close's first sync fails
    bool powerLoss;  // after the manager is gone; else the process just ends
  };
  // A group whose log sync failed is not durable: it survives the end of
  // the process (its records were written), not a power loss.
  const Case cases[] = {
      {"single commits", 0, false, true},
      {"a running group", 3, false, true},
      {"single commits, the file's sync failing", 0, true, true},
      {"a running group, its log sync failing", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    auto db = Create(c.threshold);
    const int user = c.threshold == 0 ? 1 : 0;
    ASSERT_EQ(Commit(*db, 1, 21, user), 0);
    ASSERT_EQ(Commit(*db, 2, 22, user), 0);
    ASSERT_EQ(db->manager->PendingCommits(), c.threshold == 0 ? 0u : 2u);
    const int syncs = fault_.Syncs(Log());
    if (c.syncFails) fault_.FailNthSync(1, EIO);
    // A failed sync is the close's answer; the file is closed either way.
    const int closed = TbClose(db->file);
    if (c.syncFails) {
      EXPECT_LT(closed, 0);
    } else {
      EXPECT_EQ(closed, 0);
    }
    ASSERT_EQ(db->file, nullptr);
    EXPECT_EQ(db->manager->IsInconsistent(), c.syncFails);
    if (!c.syncFails) {
      if (c.threshold != 0) {
        EXPECT_EQ(fault_.Syncs(Log()), syncs + 1);  // the group's log sync first
      }
      EXPECT_EQ(OnDisk(1), 21u);
      EXPECT_EQ(OnDisk(2), 22u);
      EXPECT_EQ(db->manager->State(), FTM_NORMAL);
    }
    ASSERT_EQ(db->manager->ConsistencyPoint(1), 0);
    EXPECT_EQ(db->manager->RecoveryFile()->IsClean(), !c.syncFails);
    db->Close();
    if (c.powerLoss) fault_.PowerLoss();
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    if (!c.syncFails) {
      EXPECT_EQ(again->open_result, 0);  // nothing left to replay
    }
    EXPECT_EQ(Read(*again, 1), 21u);
    EXPECT_EQ(Read(*again, 2), 22u);
  }
}

// Keeps the resource-failure events dispatched to a file's I/O callback.
class FailureCallback : public NxIOCallback {
 public:
  struct Failure {
    int code, storage_code, fatal, caller, action, level;
    unsigned kind;
  };
  void Dispatch(NxEvent* event) override {
    auto* failure = dynamic_cast<NxResourceFailureEvent*>(event);
    if (failure == nullptr) return;
    auto* record = static_cast<NxResourceFailureLoggable*>(failure->GetLoggable());
    failures.push_back({record->GetErrorCode(), record->GetStorageCode(), record->GetFatal(),
                        record->GetCallerNumber(), record->GetAction(), record->GetMemoryOnly(),
                        record->GetValue()});
  }
  std::vector<Failure> failures;
};

TEST_F(FileTransactionTest, AFailedDatabaseWriteAfterTheLogSyncIsReplayedAtTheNextOpen) {
  auto db = Create();
  FailureCallback callback;
  db->file->io_callback = &callback;
  ASSERT_EQ(Commit(*db, 2, 5), 0);
  EXPECT_TRUE(callback.failures.empty());
  fault_.FailNthWrite(1, EIO, Path());
  // The commit waits above the file; its write fails when the files must
  // be whole.
  EXPECT_EQ(Commit(*db, 2, 6), 0);
  EXPECT_LT(db->manager->ConsistencyPoint(0), 0);
  EXPECT_TRUE(db->manager->IsInconsistent());
  // The failure reached the data file's callback: fatal, while committing
  // the user transaction physically, writing the database.
  ASSERT_FALSE(callback.failures.empty());
  const FailureCallback::Failure& failure = callback.failures.back();
  EXPECT_LT(failure.storage_code, 0);
  EXPECT_EQ(failure.code, NxSecMapErrorCodes(failure.storage_code));
  EXPECT_EQ(failure.fatal, 1);
  EXPECT_EQ(failure.caller, FTM_CALLER_USER_PHYSICAL);
  EXPECT_EQ(failure.action, FTM_ACTION_WRITE_DB);
  EXPECT_EQ(failure.kind, db->file->kind);
  EXPECT_EQ(Commit(*db, 3, 7), ERR_NX_NEED_RECOVERY);
  db->Close();
  auto again = Reopen();
  ASSERT_EQ(again->open_result, WRN_NX_RECOVERY_EXECUTED);
  EXPECT_EQ(Read(*again, 2), 6u);
  EXPECT_EQ(Read(*again, 3), 0u);
  EXPECT_EQ(OnDisk(2), 6u);
  EXPECT_TRUE(again->manager->RecoveryFile()->IsClean());
}

// Synced commits wait above the data file: readers see them, the file
// does not, and nothing but the log is written or synced per commit. They
// reach the file together, a cluster that many of them rewrote once,
// before whatever needs the file whole.
TEST_F(FileTransactionTest, SyncedCommitsReachTheFileTogetherBeforeWhatNeedsItWhole) {
  struct Case {
    const char* name;
    std::function<int(Db&)> needs_the_file;
  };
  const Case cases[] = {
      {"a consistency point", [](Db& db) { return db.manager->ConsistencyPoint(0); }},
      {"a close", [](Db& db) { return TbClose(db.file); }},
      {"a write outside a transaction",
       [](Db& db) {
         std::vector<u8> bytes = Cluster(99);
         return TbWrite(db.file, kBaseClusters, 1, bytes.data(), nullptr);
       }},
      {"a cut of the file", [](Db& db) { return TbTruncate(db.file, kBaseClusters); }},
      {"a stamp change", [](Db& db) { return db.manager->IncreaseModificationStamp(); }},
      {"a storage transaction that is not a user's (a group begins)",
       [](Db& db) {
         int rc = db.manager->Begin(nullptr, 0, 0);
         return rc < 0 ? rc : db.manager->Abort(nullptr, 0, 0);
       }},
  };
  constexpr u32 kCommits = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    auto db = Create(std::string(c.name).find("group") != std::string::npos ? 4 : 0);
    const int log_syncs = fault_.Syncs(Log());
    const int writes = fault_.Writes(Path());
    const int syncs = fault_.Syncs(Path());
    // Commit i writes i into cluster 1 and into cluster i + 1.
    for (u32 i = 1; i <= kCommits; ++i) {
      ASSERT_EQ(db->manager->Begin(&owner_, 0, 1), 1);
      std::vector<u8> value = Cluster(i);
      ASSERT_EQ(TbWrite(db->file, 1, 1, value.data(), &owner_), 0);
      ASSERT_EQ(TbWrite(db->file, i + 1, 1, value.data(), &owner_), 0);
      ASSERT_EQ(db->manager->Commit(&owner_, 0, 1), 0);
    }
    EXPECT_EQ(fault_.Syncs(Log()), log_syncs + static_cast<int>(kCommits));
    EXPECT_EQ(fault_.Writes(Path()), writes);
    EXPECT_EQ(fault_.Syncs(Path()), syncs);
    EXPECT_EQ(OnDisk(1), 0u);
    EXPECT_EQ(Read(*db, 1, &other_), kCommits);
    EXPECT_EQ(Read(*db, kCommits + 1, &other_), kCommits);
    ASSERT_EQ(db->manager->Begin(&owner_, 0, 1), 1);
    EXPECT_EQ(Read(*db, 5, &owner_), 4u);
    ASSERT_EQ(db->manager->Abort(&owner_, 0, 1), 0);

    ASSERT_EQ(c.needs_the_file(*db), 0);
    if (db->file == nullptr) db->Close();  // closed by the case
    EXPECT_EQ(OnDisk(1), kCommits);
    for (u32 i = 1; i <= kCommits; ++i) EXPECT_EQ(OnDisk(i + 1), i) << "commit " << i;
    // Clusters 1 .. 21 lie side by side: one write holds them all (a case
    // may write a header or its own cluster besides).
    EXPECT_LE(fault_.Writes(Path()) - writes, 3);
  }
}

// The runs of a level that lie side by side reach the file gathered into
// writes of at most tFileBlockList::kJoinedBytes, each byte where its run
// put it: a gathered stretch longer than one write (as a replay's records
// make), one of a few runs behind a gap, and a run of its own.
TEST_F(FileTransactionTest, RunsSideBySideReachTheFileGatheredIntoWritesOfBoundedSize) {
  constexpr u32 kRun = 100;  // clusters
  constexpr u32 kMost = tFileBlockList::kJoinedBytes / kCluster;
  constexpr u32 kLong = 25;  // runs of the long stretch: more than kMost clusters
  static_assert(kLong * kRun > kMost && kMost % kRun != 0);
  struct Piece {
    u32 first, clusters;
  };
  std::vector<Piece> pieces;
  for (u32 r = 0; r < kLong; ++r) pieces.push_back({1 + r * kRun, kRun});
  const u32 gap = 1 + kLong * kRun + 7;
  for (u32 r = 0; r < 3; ++r) pieces.push_back({gap + r * 3, 3});
  pieces.push_back({gap + 20, 2});
  const u32 clusters = gap + 30;
  // Writes: the long stretch in writes of whole runs up to kMost clusters,
  // the three runs behind the gap in one, the last run in one.
  const int expected_writes = static_cast<int>((kLong + kMost / kRun - 1) / (kMost / kRun)) + 2;

  auto db = Create(0, false, clusters);
  ASSERT_EQ(db->manager->EnableRecovery(4096, 0, "", 0, 0, 0, 2326), 0);
  ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
  // Written back to front, so that the level's order is its own work.
  for (size_t i = pieces.size(); i-- > 0;) {
    std::vector<u8> bytes = ValueCluster(static_cast<u32>(i + 1), pieces[i].clusters);
    ASSERT_EQ(TbWrite(db->file, pieces[i].first, pieces[i].clusters, bytes.data(), nullptr), 0);
  }
  ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
  const int writes = fault_.Writes(Path());
  ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);
  const int made = fault_.Writes(Path()) - writes;
  db->Close();

  std::vector<u32> want(clusters + 1, 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (u32 c = 0; c < pieces[i].clusters; ++c) want[pieces[i].first + c] = static_cast<u32>(i + 1);
  }
  const std::string file = ReadWholeFile(Path());
  for (u32 c = 1; c <= clusters; ++c) {
    u32 value = 0xFFFFFFFFu;
    const size_t at = static_cast<size_t>(c) * kCluster;
    if (file.size() >= at + kCluster) std::memcpy(&value, file.data() + at + kCluster - 4, 4);
    ASSERT_EQ(value, want[c]) << "cluster " << c << " (its last word)";
  }
  EXPECT_GE(made, expected_writes);
  EXPECT_LE(made, expected_writes + 1) << "the data's writes, and at most a header's";
}

// Killed, or cut by a power loss, while synced commits wait above the file
// or at any write that brings them there: the replay of the next open
// brings back every acknowledged commit.
TEST_F(FileTransactionTest, SyncedCommitsLostWithTheProcessAreReplayedAtTheNextOpen) {
  constexpr u32 kCommits = 7;
  int kills = 0;
  for (int kill_at = 0;; ++kill_at) {
    SCOPED_TRACE(kill_at == 0 ? std::string("killed before the write-back")
                              : "killed at write " + std::to_string(kill_at) + " of the write-back");
    Create()->Close();
    bool killed = true;
    {
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      ASSERT_EQ(RunCommits(*db, 1, kCommits, 1), kCommits);
      killed = DieDuringWriteBack(*db, kill_at);
    }
    fault_.PowerLoss();
    auto after = Reopen();
    ASSERT_GE(after->open_result, 0);
    if (kill_at == 0) {
      EXPECT_EQ(after->open_result, WRN_NX_RECOVERY_EXECUTED);
    }
    ExpectPrefix(*after, kCommits, kCommits);
    after->Close();
    Wipe();
    if (!killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 2);
}

// A transaction writes clusters one behind the other, as a commit's new
// records are made, past the longest run such writes join into; a nested
// level continuing them aborts, a later one commits into them. Killed
// before the commit's write-back or at any write of it, the next open
// finds every committed cluster and nothing of the aborted level; with
// the log's write failing or the disk full, the commit fails and the next
// open finds the file as before.
TEST_F(FileTransactionTest, WritesOneBehindTheOtherReachTheFileWholeThroughKillsAndFailures) {
  constexpr u32 kJoined = tFileBlockList::kAppendedBytes / kCluster;
  constexpr u32 kFirst = 3;
  constexpr u32 kAppended = 2 * kJoined + kJoined / 2;
  constexpr u32 kAborted = kFirst + kAppended;   // 8 clusters of the aborted level
  constexpr u32 kNested = kAborted + 8;          // 8 clusters of the committed one
  constexpr u32 kEnd = kNested + 8;
  auto transaction = [&](Db& db) {
    auto write = [&](u32 cluster, u32 value) {
      std::vector<u8> bytes = Cluster(value);
      return TbWrite(db.file, cluster, 1, bytes.data(), &owner_);
    };
    int rc = db.manager->Begin(&owner_, 0, 1);
    if (rc >= 0) rc = write(1, 7);  // a run apart
    for (u32 c = kFirst; rc >= 0 && c < kAborted; ++c) rc = write(c, 1000 + c);
    if (rc >= 0) rc = db.manager->Begin(&owner_, 1, 1);
    for (u32 c = kAborted; rc >= 0 && c < kNested; ++c) rc = write(c, 5000 + c);
    if (rc >= 0) rc = db.manager->Abort(&owner_, 1, 1);
    if (rc >= 0) rc = db.manager->Begin(&owner_, 1, 1);
    for (u32 c = kNested; rc >= 0 && c < kEnd; ++c) rc = write(c, 1000 + c);
    if (rc >= 0) rc = db.manager->Commit(&owner_, 1, 1);
    if (rc < 0) {
      (void)db.manager->Abort(&owner_, 0, 1);  // the write's failure is the answer
      return rc;
    }
    return db.manager->Commit(&owner_, 0, 1);
  };
  auto expect = [&](Db& db, bool committed) {
    EXPECT_EQ(Read(db, 1), committed ? 7u : 0u);
    for (u32 c = kFirst; c < kEnd; ++c) {
      const bool written = committed && (c < kAborted || c >= kNested);
      ASSERT_EQ(Read(db, c), written ? 1000 + c : 0u) << "cluster " << c;
    }
  };

  int kills = 0;
  for (int kill_at = 0;; ++kill_at) {
    SCOPED_TRACE(kill_at == 0 ? std::string("killed before the write-back")
                              : "killed at write " + std::to_string(kill_at) + " of the write-back");
    Create(0, true, kEnd + 2)->Close();
    bool killed = true;
    {
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      ASSERT_EQ(transaction(*db), 0);
      expect(*db, true);
      killed = DieDuringWriteBack(*db, kill_at);
    }
    fault_.PowerLoss();
    auto after = Reopen();
    ASSERT_GE(after->open_result, 0);
    expect(*after, true);
    after->Close();
    Wipe();
    if (!killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 2);

  // The n-th write of the log fails (the commit's records, its growth),
  // or the disk is full; the process dies and the power goes. What the
  // next open finds is all of the transaction or nothing, as its commit
  // answered.
  int failures = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n == 0 ? std::string("the disk is full")
                        : "write " + std::to_string(n) + " of the log fails");
    Create(0, true, kEnd + 2)->Close();
    bool reached = true;
    int rc = 0;
    {
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      const int writes = fault_.Writes(Log());
      if (n == 0) {
        fault_.SetDiskFull(true);
      } else {
        fault_.FailNthWrite(n, EIO, Log());
      }
      rc = transaction(*db);
      fault_.SetDiskFull(false);
      if (n == 0) {
        EXPECT_LT(rc, 0) << "the log cannot grow";
      }
      reached = n == 0 || fault_.Writes(Log()) - writes >= n;
      if (rc < 0) ++failures;
      fault_.Kill();
    }
    fault_.PowerLoss();
    auto after = Reopen();
    ASSERT_GE(after->open_result, 0);
    expect(*after, rc >= 0);
    after->Close();
    Wipe();
    if (!reached) break;
  }
  EXPECT_GT(failures, 1);
}

// The held commits stay within their room: past it they go to the file at
// the commit that filled it.
TEST_F(FileTransactionTest, SyncedCommitsGoToTheFileOnceTheyFillTheirRoom) {
  constexpr u32 kPerCommit = 256;  // 128 KiB
  constexpr u32 kRoomCommits =
      static_cast<u32>(FileTransactionManager::kHeldCommitBytes / (kPerCommit * kCluster));
  constexpr u32 kHeldKib = static_cast<u32>(FileTransactionManager::kHeldCommitBytes / 1024);
  auto db = Create(0, false, (kRoomCommits + 2) * kPerCommit);
  // A log that holds them all: none of its consistency points interferes.
  ASSERT_EQ(db->manager->EnableRecovery(2 * kHeldKib, 0, "", 0, 0, 0, 2326), 0);
  const int writes = fault_.Writes(Path());
  u32 i = 1;
  for (; i <= kRoomCommits + 1 && fault_.Writes(Path()) == writes; ++i) {
    ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
    std::vector<u8> bytes = ValueCluster(i, kPerCommit);
    ASSERT_EQ(TbWrite(db->file, 1 + (i - 1) * kPerCommit, kPerCommit, bytes.data(), nullptr), 0);
    ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
  }
  EXPECT_EQ(i - 1, kRoomCommits) << "the commit that filled the room wrote the file";
  EXPECT_EQ(OnDisk(1), 1u);
  EXPECT_EQ(OnDisk((kRoomCommits - 1) * kPerCommit + 1), kRoomCommits);
}

// The write-back at the room's end fails: the commit that filled the room
// answers the failure, the manager refuses everything until a reopen, and
// the reopen's replay brings every commit back, that one too (it was
// logged and synced).
TEST_F(FileTransactionTest, AWriteBackThatFailsLeavesEveryCommitToTheReplay) {
  constexpr u32 kPerCommit = 256;  // 128 KiB
  constexpr u32 kRoomCommits =
      static_cast<u32>(FileTransactionManager::kHeldCommitBytes / (kPerCommit * kCluster));
  constexpr u32 kHeldKib = static_cast<u32>(FileTransactionManager::kHeldCommitBytes / 1024);
  // The write-back's write fails, or the data file's sync after it (the
  // commit's own log sync comes first).
  for (bool write : {true, false}) {
  SCOPED_TRACE(write ? "its write fails" : "the file's sync fails");
  Wipe();
  {
    auto db = Create(0, false, (kRoomCommits + 2) * kPerCommit);
    ASSERT_EQ(db->manager->EnableRecovery(2 * kHeldKib, 0, "", 0, 0, 0, 2326), 0);
    for (u32 i = 1; i <= kRoomCommits; ++i) {
      if (i == kRoomCommits && write) fault_.FailNthWrite(1, EIO, Path());
      if (i == kRoomCommits && !write) fault_.FailNthSync(2, EIO);
      ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
      std::vector<u8> bytes = ValueCluster(i, kPerCommit);
      ASSERT_EQ(TbWrite(db->file, 1 + (i - 1) * kPerCommit, kPerCommit, bytes.data(), nullptr), 0);
      const int rc = db->manager->Commit(nullptr, 0, 1);
      if (i < kRoomCommits) {
        ASSERT_EQ(rc, 0) << "commit " << i;
      } else {
        EXPECT_LT(rc, 0);
      }
    }
    EXPECT_TRUE(db->manager->IsInconsistent());
    EXPECT_EQ(db->manager->Begin(nullptr, 0, 1), ERR_NX_NEED_RECOVERY);
  }
  auto again = Reopen();
  ASSERT_EQ(again->open_result, WRN_NX_RECOVERY_EXECUTED);
  for (u32 i = 1; i <= kRoomCommits; ++i) {
    EXPECT_EQ(Read(*again, 1 + (i - 1) * kPerCommit), i) << "commit " << i;
  }
  }
}

// Commits that rewrite the same clusters hold little, but their log grows:
// once it holds the room's bytes a consistency point empties it, so that a
// replay after a crash never reads and writes more.
TEST_F(FileTransactionTest, ALogThatFillsTheHeldCommitsRoomIsEmptied) {
  constexpr u32 kPerCommit = 64;  // 32 KiB, the same clusters each time
  constexpr u64 kRoom = FileTransactionManager::kHeldCommitBytes;
  auto db = Create(0, false, kPerCommit);
  ASSERT_EQ(db->manager->EnableRecovery(static_cast<u32>(2 * kRoom / 1024), 0, "", 0, 0, 0, 2326), 0);
  u32 emptied_at = 0;
  for (u32 i = 1; i <= 2 * kRoom / (kPerCommit * kCluster) && emptied_at == 0; ++i) {
    ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
    std::vector<u8> bytes = ValueCluster(i, kPerCommit);
    ASSERT_EQ(TbWrite(db->file, 1, kPerCommit, bytes.data(), nullptr), 0);
    ASSERT_EQ(db->manager->Commit(nullptr, 0, 1), 0);
    EXPECT_LT(db->manager->RecoveryFile()->LoggedBytes(), kRoom) << "commit " << i;
    if (OnDisk(kPerCommit) == i) emptied_at = i;
  }
  // The log took each commit's clusters and a little more: it filled the
  // room shortly before the clusters written reached it.
  EXPECT_GT(emptied_at, 0u);
  EXPECT_LE(emptied_at, kRoom / (kPerCommit * kCluster));
  EXPECT_GT(emptied_at, kRoom / (kPerCommit * kCluster) * 9 / 10);
  EXPECT_TRUE(db->manager->RecoveryFile()->IsClean());
}

// A log of 64 KiB at most takes the largest transaction its room allows:
// behind an earlier one after a consistency point empties it, and one
// cluster more is refused, the transaction undone and the files as they
// were. Its room is the log's header, start mark, the transaction's sync
// mark, begin record, run list, clusters and commit record, and the end of
// file.
TEST_F(FileTransactionTest, ALogAtItsMaximumTakesTheLargestTransactionThatFitsAndNoMore) {
  constexpr u32 kMaximumKib = 64;
  // (65,536 - 128 header - 12 start mark - 12 sync mark - 24 begin record
  // - 8 run list - 8 commit record - 4 end of file) / 512, rounded down.
  constexpr u32 kFits = 127;
  auto db = Create(0, false, kFits + 2);
  ASSERT_EQ(db->manager->EnableRecovery(kMaximumKib, kMaximumKib, "", 0, 0, 0, 2326), 0);
  auto write = [&](u32 value, u32 clusters) {
    int rc = db->manager->Begin(nullptr, 0, 1);
    if (rc < 0) return rc;
    std::vector<u8> bytes = ValueCluster(value, clusters);
    rc = TbWrite(db->file, 1, clusters, bytes.data(), nullptr);
    if (rc < 0) {
      (void)db->manager->Abort(nullptr, 0, 1);
      return rc;
    }
    return db->manager->Commit(nullptr, 0, 1);
  };
  ASSERT_EQ(write(1, kFits), 0);
  ASSERT_EQ(write(2, kFits), 0) << "the log emptied behind the first";
  EXPECT_LT(write(3, kFits + 1), 0);
  EXPECT_FALSE(db->manager->IsInconsistent());
  EXPECT_EQ(Read(*db, 1), 2u);
  EXPECT_EQ(Read(*db, kFits), 2u);
  EXPECT_EQ(write(4, 1), 0);
  db->Close();
  auto again = Reopen();
  ASSERT_GE(again->open_result, 0);
  EXPECT_EQ(Read(*again, 1), 4u);
  EXPECT_EQ(Read(*again, kFits), 2u);
  EXPECT_NE(Read(*again, kFits + 1), 3u);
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

// A workload of commits for the crash tests: commit i writes i into
// cluster 1 (the counter) and into cluster i+1.
TEST_F(FileTransactionTest, ATornLogPageWhoseRunListsLieBehindTheTearIsATornTail) {
  constexpr u32 kClusters = 240;
  {
    auto db = Create(0, true, kClusters);
    // Every other cluster: one run each, so that the run lists of the
    // transaction reach past the first sector of the log's page, which
    // alone survives the tear; behind it the page still holds zeros.
    ASSERT_EQ(db->manager->Begin(nullptr, 0, 1), 1);
    std::vector<u8> bytes = Cluster(7);
    for (u32 c = 1; c <= kClusters; c += 2) {
      ASSERT_EQ(TbWrite(db->file, c, 1, bytes.data(), nullptr), 0);
    }
    fault_.TearNthWrite(1, NxFaultFileTable::kSector);
    EXPECT_LT(db->manager->Commit(nullptr, 0, 1), 0);
  }
  fault_.PowerLoss();
  auto db = Reopen();
  ASSERT_GE(db->open_result, 0) << "the unsynced transaction is a torn tail, not damage";
  EXPECT_EQ(Read(*db, 1), 0u);
  EXPECT_EQ(Read(*db, kClusters - 1), 0u);
  ASSERT_EQ(Commit(*db, 2, 8), 0);
  EXPECT_EQ(Read(*db, 2), 8u);
}

class CrashTest : public FileTransactionTest,
                  public ::testing::WithParamInterface<u32> {
 protected:
  static constexpr u32 kCommits = 7;

  static u32 Power3(size_t n) {
    u32 p = 1;
    while (n-- > 0) p *= 3;
    return p;
  }

  // Commits synced once `done` commits returned.
  static u32 Synced(u32 threshold, u32 done) {
    return threshold == 0 ? done : done / threshold * threshold;
  }

};

// Killed after every write, then the power fails: the unsynced writes are
// lost.
TEST_P(CrashTest, APowerLossAtAnyWriteLeavesAPrefixWithEverySyncedCommit) {
  const u32 threshold = GetParam();
  int kills = 0;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    Create(threshold)->Close();
    u32 done = 0;
    bool killed = false;
    {
      auto db = Reopen();
      ASSERT_GE(db->open_result, 0);
      fault_.KillAfterWrites(kill_at);
      done = RunCommits(*db, 1, kCommits, threshold ? 0 : 1);
      killed = fault_.Killed();
      fault_.Kill();  // the process dies here: nothing more reaches the disk
    }
    fault_.PowerLoss();
    auto after = Reopen();
    ASSERT_GE(after->open_result, 0);
    ExpectPrefix(*after, Synced(threshold, done), kCommits);
    after->Close();
    Wipe();
    if (!killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 10);
}

// At every point of the workload, the writes since the last sync reach the
// disk in any order, or torn: replay never fails, and what it leaves is a
// prefix with every synced commit.
TEST_P(CrashTest, UnsyncedWritesReachingTheDiskOutOfOrderNeverLockTheDatabase) {
  const u32 threshold = GetParam();
  u32 images = 0;
  for (u32 stop = 1; stop <= kCommits; ++stop) {
    u32 trials = 1;
    for (u32 trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(testing::Message() << "stop " << stop << " trial " << trial);
      Create(threshold)->Close();
      std::vector<NxFaultFileTable::PendingWrite> pending;
      {
        auto db = Reopen();
        ASSERT_GE(db->open_result, 0);
        ASSERT_EQ(RunCommits(*db, 1, stop, threshold ? 0 : 1), stop);
        pending = fault_.PendingWrites();
        fault_.Kill();
      }
      // Each unsynced write of the log is dropped, kept or torn in half
      // (every combination, for up to four of them); the data file's
      // unsynced writes all reach the disk in even trials, every other
      // one in odd trials.
      std::vector<size_t> log_writes;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].path == Log()) log_writes.push_back(i);
      }
      u32 combinations = 1;
      for (size_t j = 0; j < log_writes.size() && j < 4; ++j) combinations *= 3;
      trials = 2 * combinations;
      fault_.PowerLossKeeping([&](size_t i) -> size_t {
        for (size_t j = 0; j < log_writes.size(); ++j) {
          if (log_writes[j] != i) continue;
          u32 mode = j < 4 ? (trial / 2) / Power3(j) % 3 : 1;
          return mode == 0 ? 0 : mode == 1 ? SIZE_MAX : pending[i].length / 2;
        }
        return (trial & 1u) && (i & 1u) ? 0 : SIZE_MAX;
      });
      auto after = Reopen();
      ASSERT_GE(after->open_result, 0);
      ExpectPrefix(*after, Synced(threshold, stop), stop);
      after->Close();
      Wipe();
      ++images;
    }
  }
  EXPECT_GT(images, kCommits);
}

INSTANTIATE_TEST_SUITE_P(SingleAndGroup, CrashTest, ::testing::Values(0u, 3u));

// A child process killed with SIGKILL at each fault-injection point: after
// reopening, the files hold a prefix of the commits with every commit the
// child saw acknowledged (and synced).
TEST_F(FileTransactionTest, AChildKilledAtEachInjectionPointLosesNoAcknowledgedCommit) {
  struct Case {
    const char* key;
    int countdown;
    u32 threshold;
  };
  const Case cases[] = {
      {"StopWhileLogging", 3, 0},
      {"StopAfterLogging", 4, 0},
      {"StopPhysicalGroupCommitAfterLogging", 2, 3},
      {"StopGroupCommitAfterNCommits", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Create(c.threshold)->Close();
    config_.Set("debug", "CheckStopFlags", "true");
    config_.Set("debug", c.key, "true");
    config_.Set("debug", "StopCountDown", std::to_string(c.countdown));
    config_.Set("debug", "StopGroupCommitAfterNCommitsNumber", "2");
    config_.Set("debug", "KillProgram", "kill -9 $PPID");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      auto db = Reopen();
      if (db->open_result < 0) _exit(2);
      bool lost = false;
      (void)RunCommits(*db, 1, 10, c.threshold ? 0 : 1, [&](u32 i) {
        // Synced commits: each one without a group, the whole group with.
        u8 synced = static_cast<u8>(c.threshold == 0 ? i : i / c.threshold * c.threshold);
        if (write(report[1], &synced, 1) != 1) lost = true;
      });
      if (lost) _exit(4);
      _exit(0);  // the injection point was never reached
    }
    ::close(report[1]);
    u8 synced = 0, byte = 0;
    while (read(report[0], &byte, 1) == 1) synced = byte;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    config_.Set("debug", "CheckStopFlags", "false");
    config_.Set("debug", c.key, "false");
    auto after = Reopen();
    ASSERT_GE(after->open_result, 0);
    ExpectPrefix(*after, synced, 10);
    after->Close();
    Wipe();
  }
}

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
    Wipe();
  }
}

}  // namespace
