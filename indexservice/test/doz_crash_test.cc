// Index changes under crashes, in one file transaction manager with
// recovery over a data file and the index file: a child killed before its
// commit leaves neither the data record nor the keys, one killed right
// after the commit's log was synced leaves both after the replay; an index
// delete interrupted at any write leaves the index listed and whole, or
// gone; a large commit cut at sampled writes leaves all its keys or none.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/tools/memfile.h"
#include "indexservice/filemgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/index_file.h"
#include "indexservice/test/kill_config.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/tb_format.h"
#include "storage/test/test_config.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::Datum;
using index_test::FaultTableScope;

const NxDateTime kCreated(2026, 12, 16, 1, 30, 0);
constexpr int kKeys = 500;
constexpr int kFewKeys = 60;  // a tree of several leaves with duplicate lists
constexpr u32 kDataBytes = 40;

// A directory database: a data file and an index file with one index,
// attached to one file transaction manager with recovery.
class Database {
 public:
  explicit Database(const NxTempDir& dir)
      : dataPath(dir.File("objects.dat")), indexPath(dir.File("objects.idx")), directory(dir.path()) {}
  ~Database() { Close(); }

  int Create() {
    MakeManager();
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->kindFlags = ZIRO_DATAFILE | ZIRO_NIXOFILE | NIXO_DATABASE;
    param->creationStamp = kCreated;
    data = std::make_unique<ZIRO>(ZIRO_DATAFILE);
    int rc = data->Create(dataPath.c_str(), param, manager.get());
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    // The data file's header follows its transactions through its callback.
    if (rc >= 0) rc = data->SetCallback(nullptr);
    if (rc < 0) return rc;
    param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->clusterSize = 512;
    param->creationStamp = kCreated;
    param->indexFormatVersion = kIdxFormatVersion;
    rc = doz->Create(indexPath.c_str(), param, &tm, manager.get(), nullptr, nullptr);
    base = param;
    BlkFreeParam(nullptr, base);
    if (rc < 0) return rc;
    rc = doz->SetCallback(nullptr);
    if (rc >= 0) rc = manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    if (rc >= 0) rc = doz->ImCreate(&ctx, "keys", 400, 55, IDX_FLAG_DUPLICATES, 14, 1, &member, &position, 11);
    return rc;
  }

  int Open() {
    MakeManager();
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    data = std::make_unique<ZIRO>(ZIRO_DATAFILE);
    int rc = data->Open(dataPath.c_str(), param, manager.get());
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    if (rc >= 0) rc = data->SetCallback(nullptr);
    if (rc < 0) return rc;
    param = new BlkOpenParam();
    param->mode = MODE_RW;
    u16 count = 0;
    rc = doz->Open(indexPath.c_str(), param, &count, &tm, manager.get(), nullptr, nullptr);
    base = param;
    BlkFreeParam(nullptr, base);
    if (rc < 0) return rc;
    rc = doz->SetCallback(nullptr);
    u16 members = 0;
    if (rc >= 0) rc = doz->ImOpen(&ctx, 0, "keys", members, nullptr, &position, 11);
    return rc;
  }

  void Close() {
    doz->Close();
    data.reset();
    manager.reset();
  }

  // One storage transaction: a data record and kKeys keys from first on
  // (every fifth with a second datum), inserted one by one or as one run;
  // the record's number out.
  int WriteAll(u32& record, bool commit, int count = kKeys, int first = 0, bool asRun = false) {
    int rc = manager->Begin(&ctx, 0, 1);
    if (rc < 0) return rc;
    MemFile image;
    image.SizeSet(static_cast<int>(kDataBytes));
    std::memset(image.GetPtr(0), 0x5C, kDataBytes);
    record = 0;
    rc = data->New(&ctx, record, kDataBytes, &image);
    std::vector<std::vector<u8>> keys;
    std::vector<Datum> datums;
    keys.reserve(static_cast<size_t>(count));
    datums.reserve(static_cast<size_t>(count) * 2);
    std::vector<IdxInsertEntry> run;
    for (int i = first; i < first + count && rc >= 0; ++i) {
      keys.push_back(Key(i));
      datums.push_back(D(static_cast<u64>(i) + 1));
      if (i % 5 == 0) datums.push_back(D(static_cast<u64>(i) + 100000));
      for (size_t d = i % 5 == 0 ? datums.size() - 2 : datums.size() - 1; d < datums.size() && rc >= 0; ++d) {
        if (asRun) {
          run.push_back({keys.back().data(), datums[d].data(), 4, 14});
        } else {
          rc = doz->Insert(&ctx, position, nullptr, 4, keys.back().data(), 14, datums[d].data());
        }
      }
    }
    size_t done = 0;
    if (asRun && rc >= 0) rc = doz->InsertRun(&ctx, position, nullptr, run.data(), run.size(), done);
    if (!commit || rc < 0) return rc;
    return manager->Commit(&ctx, 0, 1);
  }

  std::vector<u8> Key(i32 v) {
    std::vector<u8> key(4);
    tm.Store(NxLONG_T, key.data(), &v, static_cast<u8>(1 | 0x80), 1);
    return key;
  }

  // The number of keys and of data, by a walk over every datum.
  void Count(int& keys, int& entries, int& rc) {
    keys = entries = 0;
    mimcru_t cursor;
    u8 key[4], last[4] = {};
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    rc = doz->First(&ctx, position, &cursor, &keyLength, key, &length, datum.data());
    while (rc == 0) {
      ++entries;
      if (entries == 1 || std::memcmp(key, last, 4) != 0) ++keys;
      std::memcpy(last, key, 4);
      i16 one = 1;
      rc = doz->Step(&ctx, &cursor, IM_STEP_DATA, &one, &keyLength, key, &length, datum.data());
    }
    if (rc == IDX_CURSOR_BEHIND_LAST) rc = 0;
  }

  void MakeManager() {
    manager = std::make_unique<FileTransactionManager>();
    manager->RecoveryFileNameEx(directory.c_str(), 1, 0, indexPath.c_str());
  }

  std::string dataPath, indexPath, directory;
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  NxTransactionContext ctx;
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<ZIRO> data;
  std::unique_ptr<DOZ> doz = std::make_unique<DOZ>(nullptr);
  i16 position = -1;
};

class DozCrashTest : public ::testing::Test {
 protected:
  // A database in here whose one committed transaction holds kFewKeys
  // keys; then the power fails (what was committed is in the log).
  void MakeFewKeysThenPowerLoss(const NxTempDir& here, NxFaultFileTable& fault) {
    {
      Database db(here);
      ASSERT_EQ(db.Create(), 0);
      u32 record = 0;
      ASSERT_GE(db.WriteAll(record, true, kFewKeys), 0);
    }
    fault.PowerLoss();
  }

  NxTempDir dir;
  NxTestConfig config;
};

// The child writes everything in one storage transaction and reports the
// data record's number; the parent reopens after the child's end.
TEST_F(DozCrashTest, AKilledTransactionLeavesBothFilesAllOrNothing) {
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "killed after the log sync" : "killed before the commit");
    NxTempDir here;
    {
      Database db(here);
      ASSERT_EQ(db.Create(), 0);
    }
    int pipeEnds[2];
    const pid_t child = ForkReporting(pipeEnds);
    ASSERT_GE(child, 0);
    if (child == 0) {
      Database db(here);
      if (db.Open() < 0) _exit(2);
      // Set after the open, whose replay commits in a manager of its own.
      if (logged) KillAfterLogging(config, 1);
      u32 record = 0;
      if (db.WriteAll(record, false) < 0) _exit(3);
      if (write(pipeEnds[1], &record, sizeof record) != static_cast<ssize_t>(sizeof record)) _exit(4);
      if (!logged) raise(SIGKILL);
      (void)db.manager->Commit(&db.ctx, 0, 1);  // killed once the log is synced
      _exit(5);
    }
    u32 record = 0;
    ASSERT_EQ(read(pipeEnds[0], &record, sizeof record), static_cast<ssize_t>(sizeof record));
    ::close(pipeEnds[0]);
    ASSERT_TRUE(EndedByKill(child));
    StopKilling(config);
    ASSERT_NE(record, 0u);

    Database db(here);
    ASSERT_GE(db.Open(), 0);
    MemFile image;
    u32 length = 0;
    const int read = db.data->Read(&db.ctx, record, length, &image, nullptr);
    int keys = 0, entries = 0, rc = 0;
    db.Count(keys, entries, rc);
    ASSERT_EQ(rc, 0);
    u32 dupKeys = 0, dupEntries = 0;
    const int stored = db.doz->NumberOfEntries(&db.ctx, db.position, dupKeys, dupEntries);
    if (logged) {
      ASSERT_GE(read, 0);
      EXPECT_EQ(length, kDataBytes);
      EXPECT_EQ(*image.GetPtr(static_cast<int>(length) - 1), 0x5C);
      EXPECT_EQ(keys, kKeys);
      EXPECT_EQ(entries, kKeys + kKeys / 5);
    } else {
      EXPECT_LT(read, 0) << "the data record is not there";
      EXPECT_EQ(entries, 0);
    }
    // The stored header counts are the recount's.
    EXPECT_EQ(stored, entries);
    EXPECT_EQ(dupEntries, static_cast<u32>(logged ? 2 * (kKeys / 5) : 0));
    EXPECT_EQ(dupKeys, static_cast<u32>(logged ? kKeys / 5 : 0));
    EXPECT_EQ(db.doz->CheckTree(&db.ctx, db.position), 0);
  }
}

// The process dies after the n-th write of an index delete, for every n
// until the delete finishes, and then the power fails: the index is either
// listed with every entry, or not listed at all. (The limit is read once
// for the process: the test needs one of its own, as ctest gives it.)
TEST_F(DozCrashTest, AnIndexDeleteInterruptedAtAnyWriteLeavesTheIndexWholeOrGone) {
  // A small storage transaction limit: the erase of the nodes commits its
  // own transactions several times.
  config.Set("", "adminCacheSize", "1");
  FaultTableScope table;
  NxFaultFileTable& fault = table.fault;
  bool finished = false;
  int listed = 0, gone = 0;
  for (int killAt = 1; !finished && killAt < 400; ++killAt) {
    SCOPED_TRACE(killAt);
    NxTempDir here;
    ASSERT_NO_FATAL_FAILURE(MakeFewKeysThenPowerLoss(here, fault));
    {
      Database db(here);
      ASSERT_GE(db.Open(), 0);
      fault.KillAfterWrites(killAt);
      i16 position = db.position;
      const int rc = db.doz->ImDelete(&db.ctx, &position);
      finished = !fault.Killed();
      if (finished) {
        EXPECT_EQ(rc, 0);
      }
    }
    fault.PowerLoss();
    Database db(here);
    const int open = db.Open();
    if (open == ERR_IDX_NO_SUCH_INDEX) {
      ++gone;
      continue;
    }
    ASSERT_GE(open, 0);
    ++listed;
    int keys = 0, entries = 0, rc = 0;
    db.Count(keys, entries, rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(keys, kFewKeys);
    EXPECT_EQ(entries, kFewKeys + kFewKeys / 5);
    EXPECT_EQ(db.doz->CheckTree(&db.ctx, db.position), 0);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(listed, 0);
  EXPECT_GT(gone, 0);
}

// The large commit's keys inserted one by one (false) or as one run (true).
class DozLargeCommitTest : public DozCrashTest, public ::testing::WithParamInterface<bool> {};

// A transaction of many keys keeps its changed nodes in the node cache
// until its commit writes them: the commit's writes cut at sampled points
// and then the power fails leave every key of the transaction or none,
// over the keys committed before it.
TEST_P(DozLargeCommitTest, ALargeCommitCutAtSampledWritesLeavesAllItsKeysOrNone) {
  const bool asRun = GetParam();
  constexpr int kLargeKeys = 1500;
  FaultTableScope table;
  NxFaultFileTable& fault = table.fault;
  bool finished = false;
  int before = 0, after = 0;
  for (int killAt = 1; !finished && killAt < 100000; killAt += 1 + killAt / 2) {
    SCOPED_TRACE(killAt);
    NxTempDir here;
    ASSERT_NO_FATAL_FAILURE(MakeFewKeysThenPowerLoss(here, fault));
    {
      Database db(here);
      ASSERT_GE(db.Open(), 0);
      fault.KillAfterWrites(killAt);
      u32 record = 0;
      const int rc = db.WriteAll(record, true, kLargeKeys, kFewKeys, asRun);
      finished = !fault.Killed();
      if (finished) {
        EXPECT_GE(rc, 0);
      }
    }
    fault.PowerLoss();
    Database db(here);
    ASSERT_GE(db.Open(), 0);
    int keys = 0, entries = 0, rc = 0;
    db.Count(keys, entries, rc);
    ASSERT_EQ(rc, 0);
    if (keys == kFewKeys) {
      ++before;
      EXPECT_EQ(entries, kFewKeys + kFewKeys / 5);
    } else {
      ++after;
      EXPECT_EQ(keys, kFewKeys + kLargeKeys);
      EXPECT_EQ(entries, kFewKeys + kFewKeys / 5 + kLargeKeys + kLargeKeys / 5);
    }
    EXPECT_EQ(db.doz->CheckTree(&db.ctx, db.position), 0);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

INSTANTIATE_TEST_SUITE_P(OneByOneOrAsOneRun, DozLargeCommitTest, ::testing::Bool());

}  // namespace
