// Block files under faults of the storage below them: a child process
// killed between the recovery log's sync and the data write in the middle
// of allocation-heavy work, a full disk, and a storage file cut short.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "storage/test/blk_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kR = BLK_RH_SIZE;

// The data of a record, made again from its seed and length.
std::string Data(u32 seed, u32 length) {
  std::string s(length, '\0');
  for (u32 i = 0; i < length; ++i) s[i] = static_cast<char>(seed * 131u + i * 7u + (i >> 8));
  return s;
}

int NewRecord(blkh_t* h, const std::string& data, u32& id, NxTransactionContext* ctx) {
  MemFile mf;
  mf.SizeSet(static_cast<int>(kR + data.size()));
  std::memcpy(mf.GetPtr(kR), data.data(), data.size());
  id = 0;
  return BlkMfNew(h, id, static_cast<u32>(kR + data.size()), &mf, 0, ctx);
}

int UpdateRecord(blkh_t* h, u32 id, const std::string& data, NxTransactionContext* ctx) {
  MemFile mf;
  mf.SizeSet(static_cast<int>(kR + data.size()));
  std::memcpy(mf.GetPtr(kR), data.data(), data.size());
  return BlkMfUpd(h, id, static_cast<u32>(kR + data.size()), &mf, 0, nullptr, ctx);
}

// The record's data, or the error code as text.
std::string ReadRecord(blkh_t* h, u32 id) {
  MemFile mf;
  u32 length = 0;
  int rc = BlkMfRead(h, id, length, &mf, 0, nullptr, nullptr);
  if (rc < 0) return "error " + std::to_string(rc);
  return std::string(reinterpret_cast<char*>(mf.GetPtr(kR)), length - kR);
}

// What the work did, as the child reports it to the parent.
struct Step {
  char what;  // 'n' new, 'u' update, 'd' delete, 'c' committed
  u32 id;
  u32 seed;
  u32 length;
};

// Record id -> seed and length.
using Model = std::map<u32, std::pair<u32, u32>>;

void Apply(Model& model, const Step& step) {
  if (step.what == 'd') {
    model.erase(step.id);
  } else {
    model[step.id] = {step.seed, step.length};
  }
}

// Every record of `model` reads back, no other record is there, the free
// store needs no correction and the analysis finds nothing.
void ExpectHolds(blkh_t* h, const Model& model) {
  for (const auto& [id, data] : model) {
    ASSERT_EQ(ReadRecord(h, id), Data(data.first, data.second)) << "record " << id;
  }
  BlkRecordIterator it(h, nullptr, BLK_KIND_RECORD);
  size_t seen = 0;
  while (it.Next() == 0) {
    EXPECT_EQ(model.count(it.cluster), 1u) << "a record nobody made at " << it.cluster;
    ++seen;
  }
  EXPECT_EQ(seen, model.size());
  u32 entries = 0, freeClusters = 0, corrections = 0;
  EXPECT_EQ(BlkCheck(h, entries, freeClusters, corrections, nullptr, nullptr), 0);
  EXPECT_EQ(corrections, 0u);
  BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
  ASSERT_EQ(analysis.Analyse(h), 0);
  EXPECT_EQ(analysis.conflicts, 0u);
  EXPECT_EQ(analysis.leaks, 0u);
}

// One transaction of allocation-heavy work: records of mixed sizes made,
// deleted and rewritten larger (which moves them). Each step is reported
// before the commit; the commit's result is returned.
template <typename Report>
int Work(blkh_t* h, TransactionManager* manager, NxTransactionContext* ctx, u32 txn,
         std::vector<u32>& live, Report report) {
  std::mt19937 random(txn * 7919u);
  if (manager->Begin(ctx, 0, 1) < 0) return -1;
  for (u32 i = 0; i < 30; ++i) {
    u32 seed = txn * 1000u + i;
    u32 length = random() % 4 == 0 ? 500 + random() % 2500 : 1 + random() % 200;
    u32 id = 0;
    if (NewRecord(h, Data(seed, length), id, ctx) < 0) return -2;
    live.push_back(id);
    report(Step{'n', id, seed, length});
    if (i % 4 == 3 && live.size() > 2) {
      size_t at = random() % live.size();
      if (BlkDelet(h, live[at], nullptr, ctx) < 0) return -3;
      report(Step{'d', live[at], 0, 0});
      live.erase(live.begin() + static_cast<long>(at));
    }
    if (i % 6 == 5) {
      size_t at = random() % live.size();
      u32 bigger = 300 + random() % 3000;
      if (UpdateRecord(h, live[at], Data(seed + 500, bigger), ctx) < 0) return -4;
      report(Step{'u', live[at], seed + 500, bigger});
    }
  }
  return manager->Commit(ctx, 0, 1);
}

class BlkFaultTest : public ::testing::Test {
 protected:
  NxTestConfig config_;
};

// A child killed with SIGKILL after its recovery log was synced and before
// the clusters reached the block file: the reopen replays the log, every
// acknowledged transaction and the one in flight are there, and the free
// store needs no correction.
TEST_F(BlkFaultTest, AChildKilledBetweenLogSyncAndDataWriteLeavesASoundFileAfterReplay) {
  constexpr u32 kKilledAt = 6;  // the commit that never writes its data
  BlkFileFixture f(64, 7, nullptr, 10, BlkBackend::kFilesWithRecovery);
  ASSERT_NE(f.h, nullptr);
  const std::string name = f.name;
  // Closed clean; the child and the replay work on the real files.
  ASSERT_EQ(f.fileManager->ConsistencyPoint(1), 0);
  ASSERT_EQ(BlkClose(f.h), 0);
  f.fileManager.reset();
  f.manager = nullptr;
  bksSetFileTable(nullptr);
  config_.Set("debug", "CheckStopFlags", "true");
  config_.Set("debug", "StopAfterLogging", "true");
  config_.Set("debug", "StopCountDown", std::to_string(kKilledAt));
  config_.Set("debug", "KillProgram", "kill -9 $PPID");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);
    FileTransactionManager manager;
    manager.RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
    blkh_t* h = nullptr;
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    if (BlkOpen(h, name.c_str(), param, &manager) != 0) _exit(2);
    BlkSetCallback(h, nullptr, nullptr);
    NxTransactionContext ctx;
    std::vector<u32> live;
    bool lost = false;
    auto report = [&](const Step& step) {
      if (write(pipeEnds[1], &step, sizeof step) != static_cast<ssize_t>(sizeof step)) lost = true;
    };
    for (u32 txn = 1; txn <= 2 * kKilledAt; ++txn) {
      if (Work(h, &manager, &ctx, txn, live, report) < 0) _exit(3);
      report(Step{'c', txn, 0, 0});
    }
    _exit(lost ? 4 : 0);  // the injection point was never reached
  }
  ::close(pipeEnds[1]);
  // The acknowledged state, and the steps of the transaction in flight.
  Model committed;
  std::vector<Step> inFlight;
  u32 acknowledged = 0;
  Step step;
  while (read(pipeEnds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) {
    if (step.what != 'c') {
      inFlight.push_back(step);
      continue;
    }
    for (const Step& done : inFlight) Apply(committed, done);
    inFlight.clear();
    ++acknowledged;
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(acknowledged, kKilledAt - 1);
  config_.Set("debug", "CheckStopFlags", "false");

  FileTransactionManager manager;
  manager.RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = MODE_RW;
  blkh_t* h = nullptr;
  EXPECT_EQ(BlkOpen(h, name.c_str(), param, &manager), WRN_NX_RECOVERY_EXECUTED);
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  ASSERT_NE(h, nullptr);
  // The transaction in flight was logged and synced: the replay makes it.
  Model expected = committed;
  for (const Step& done : inFlight) Apply(expected, done);
  ExpectHolds(h, expected);
  EXPECT_EQ(BlkClose(h), 0);
}

class BlkFullDiskTest : public ::testing::TestWithParam<BlkBackend> {};

// Growth that the disk refuses: outside a transaction the allocation fails
// with the disk-full code and leaves the file as it was; inside one the
// commit fails and the block file returns to the committed state. Either
// way the next allocation works once there is room again.
TEST_P(BlkFullDiskTest, GrowthOnAFullDiskFailsCleanlyAndLaterWorkSucceeds) {
  NxTransactionContext ctx;
  BlkFileFixture f(64, 7, nullptr, 10, GetParam());
  ASSERT_NE(f.h, nullptr);
  const bool transactions = f.manager != nullptr;
  f.context = &ctx;
  if (transactions) BlkSetCallback(f.h, nullptr, nullptr);
  Model kept;
  std::vector<u32> live;
  auto report = [&](const Step& step) {
    if (step.what == 'n' || step.what == 'u') kept[step.id] = {step.seed, step.length};
    if (step.what == 'd') kept.erase(step.id);
  };
  if (transactions) {
    ASSERT_EQ(Work(f.h, f.manager, &ctx, 1, live, report), 0);
  } else {
    u32 id = 0;
    ASSERT_GE(NewRecord(f.h, Data(1, 100), id, nullptr), 0);
    kept[id] = {1, 100};
  }
  const u32 capacity = f.h->capacity, used = f.h->used, freeClusters = f.h->freeClusters;

  f.fault.SetDiskFull(true);
  // Larger than the room left and than every free area.
  const u32 bigLength = (capacity - used + freeClusters + 2) * 64;
  const std::string big = Data(77, bigLength);
  u32 id = 0;
  if (transactions) {
    ASSERT_GE(f.Begin(), 1);
    ASSERT_GE(NewRecord(f.h, big, id, &ctx), 0);  // growth waits for the commit
    int rc = f.Commit();
    EXPECT_EQ(rc, NxSecMapErrorCodes(SEC_ERR_DISK_FULL));
  } else {
    EXPECT_EQ(NewRecord(f.h, big, id, nullptr), SEC_ERR_DISK_FULL);
  }
  EXPECT_EQ(f.h->capacity, capacity);
  EXPECT_EQ(f.h->used, used);
  EXPECT_EQ(f.h->freeClusters, freeClusters);
  ExpectHolds(f.h, kept);

  f.fault.SetDiskFull(false);
  if (transactions) {
    ASSERT_GE(f.Begin(), 1);
  }
  ASSERT_GE(NewRecord(f.h, big, id, &ctx), 0);
  if (transactions) {
    ASSERT_EQ(f.Commit(), 0);
  }
  kept[id] = {77, bigLength};
  ASSERT_EQ(f.Reopen(), 0);
  ExpectHolds(f.h, kept);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkFullDiskTest,
                         ::testing::Values(BlkBackend::kFiles, BlkBackend::kFilesWithManager,
                                           BlkBackend::kFilesWithRecovery),
                         BlkBackendParamName());

// A storage file cut short: cut in the clusters the header counts, a
// writer without recovery is refused with the inconsistency code (a reader
// too); cut inside its own header, the open fails with a storage code.
TEST(BlkTruncatedFileTest, ACutStorageFileGivesAClearCode) {
  BlkFileFixture f(64, 7, nullptr, 40, BlkBackend::kFiles);
  ASSERT_NE(f.h, nullptr);
  u32 id = 0;
  ASSERT_GE(NewRecord(f.h, Data(5, 3000), id, nullptr), 0);
  ASSERT_EQ(BlkClose(f.h), 0);
  const std::string whole = ReadWholeFile(f.name);
  WriteWholeFile(f.name, whole.substr(0, whole.size() - 16 * 64));
  EXPECT_EQ(f.Reopen(MODE_RW), SEC_ERR_INCONSISTENT);
  EXPECT_EQ(f.h, nullptr);
  EXPECT_EQ(f.Reopen(MODE_READ), SEC_ERR_INCONSISTENT);
  for (size_t cut : {size_t{0}, size_t{100}, size_t{600}}) {
    SCOPED_TRACE(cut);
    WriteWholeFile(f.name, whole.substr(0, cut));
    int rc = f.Reopen(MODE_RW);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(f.h, nullptr);
  }
}

}  // namespace
