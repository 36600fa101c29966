// Keys with duplicate lists and trees under crashes: a power loss after
// any write of the storage below (or a write torn there), a process killed
// right after its recovery log was synced, a commit whose write fails and
// is aborted, and a damaged duplicate node; the transactions add data
// anywhere or behind each key's last. After the reopen the committed keys
// and data read back whole, and damage gives a clear code.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxblkrec.h"
#include "inc/nxerror.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/dup_fixture.h"
#include "indexservice/xobjmgr.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

using dup_test::D;
using dup_test::DupIndex;
using dup_test::Settings;
using Model = std::map<i32, std::set<u64>>;
using Read = std::map<i32, std::vector<u64>>;

Read Flatten(const Model& model) {
  Read out;
  for (const auto& [key, data] : model) {
    if (!data.empty()) out[key] = std::vector<u64>(data.begin(), data.end());
  }
  return out;
}

Settings Small() {
  Settings s;
  s.convert = 3;
  s.nodeSize = 120;
  return s;
}

// Keys 0 to 3 with 1, 5, 12 and 25 data: every form.
Model Populate(DupIndex& index) {
  Model model;
  EXPECT_EQ(index.Begin(), 1);
  const int counts[] = {1, 5, 12, 25};
  for (i32 key = 0; key < 4; ++key) {
    for (int i = 0; i < counts[key]; ++i) {
      const u64 n = static_cast<u64>(10 * i + key + 1);
      EXPECT_EQ(index.Add(key, D(n)), 0);
      model[key].insert(n);
    }
  }
  EXPECT_GE(index.Commit(), 0);
  return model;
}

// A new index file with Populate's keys, closed again; s.root := the
// index tree's root.
Model Create(const std::string& name, Settings& s) {
  DupIndex made(name, true, s);
  EXPECT_GE(made.openResult, 0);
  Model model = Populate(made);
  s.root = made.settings.root;
  return model;
}

// One storage transaction of random adds and removes on `model`; the
// changes it made go into `working`. The first failure, or the commit's
// result.
// beforeCommit (may be empty) sees the changes before the commit starts.
// Rising rounds add data behind each key's last (new objects' ids), which
// go straight into a tree's last leaf.
int Round(DupIndex& index, std::mt19937& random, const Model& model, Model& working, bool rising,
          const std::function<void(const Model&)>& beforeCommit = nullptr) {
  working = model;
  int rc = index.Begin();
  if (rc < 0) return rc;
  const int steps = 1 + static_cast<int>(random() % 12);
  for (int step = 0; step < steps; ++step) {
    const i32 key = static_cast<i32>(random() % 5);
    std::set<u64>& data = working[key];
    if (data.empty() || random() % 3 != 0) {
      const u64 n = rising ? (data.empty() ? 0 : *data.rbegin()) + 1 + random() % 3 : 1 + random() % 300;
      rc = index.Add(key, D(n));
      if (rc == ERR_IDX_DATUM_EXISTS) continue;
      if (rc < 0) return rc;
      data.insert(n);
    } else {
      auto it = data.begin();
      std::advance(it, static_cast<long>(random() % data.size()));
      rc = index.Remove(key, D(*it));
      if (rc < 0) return rc;
      data.erase(it);
    }
  }
  if (beforeCommit) beforeCommit(working);
  return index.Commit();
}

// Every list and tree of the index is sound.
std::string CheckAll(DupIndex& index, const Read& read) {
  for (const auto& [key, data] : read) {
    u8 length = 0;
    u8 field[32];
    if (!index.Field(key, length, field)) return "key " + std::to_string(key) + " missing";
    std::string fault = index.CheckField(length, field);
    if (!fault.empty()) return "key " + std::to_string(key) + ": " + fault;
  }
  return "";
}

class DupCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault); }
  void TearDown() override { bksSetFileTable(nullptr); }
  NxTempDir dir;
  NxTestConfig config;
  NxFaultFileTable fault;
};

// The crash cases over rounds of random data and over rising ones.
class DupCrashRounds : public DupCrashTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Rising() const { return GetParam(); }
};

// The process dies after any write (every third time a write is torn at a
// sector boundary), then the power fails: after the replay the keys read
// as the last acknowledged commit or as the commit in flight, whole.
TEST_P(DupCrashRounds, APowerLossAtAnyWriteLeavesTheCommittedDataWhole) {
  int kills = 0;
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE(killAt);
    const std::string name = dir.File("dup" + std::to_string(killAt) + ".idx");
    Settings s = Small();
    Model acknowledged = Create(name, s);
    Model inFlight;
    bool failed = false;
    bool killed = false;
    {
      DupIndex open(name, false, s);
      ASSERT_GE(open.openResult, 0);
      if (killAt % 3 == 0) {
        fault.TearNthWrite(killAt, 700);
      } else {
        fault.KillAfterWrites(killAt);
      }
      std::mt19937 random(static_cast<u32>(killAt));
      for (int round = 0; round < 3; ++round) {
        Model working;
        if (Round(open, random, acknowledged, working, Rising()) < 0) {
          inFlight = working;
          failed = true;
          break;
        }
        acknowledged = working;
      }
      killed = fault.Killed();
      fault.Kill();  // the process dies here: nothing more reaches the disk
    }
    fault.PowerLoss();
    DupIndex after(name, false, s);
    ASSERT_GE(after.openResult, 0);
    int rc = 0;
    const Read read = after.All(rc);
    ASSERT_EQ(rc, 0);
    if (failed && read != Flatten(acknowledged)) {
      EXPECT_EQ(read, Flatten(inFlight)) << "neither the old nor the new state";
    } else {
      EXPECT_EQ(read, Flatten(acknowledged));
    }
    EXPECT_EQ(CheckAll(after, read), "");
    if (!killed) break;
    ++kills;
  }
  // Every write of three commits: each writes its log at least (their
  // nodes wait above the file after the log's sync).
  EXPECT_GE(kills, 3);
}

// A write fails during a commit and the transaction is aborted. The index
// then reads as before the commit or, when the commit's log was written
// whole, as after it; the next transactions go on from there, in the same
// process or, when the storage refuses to go on before a recovery, after
// a reopen.
TEST_P(DupCrashRounds, AFailedCommitIsAbortedAndTheNextTransactionsGoOn) {
  int failures = 0;
  for (int failAt = 1; failAt < 80; ++failAt) {
    SCOPED_TRACE(failAt);
    fault.Revive();
    const std::string name = dir.File("fail" + std::to_string(failAt) + ".idx");
    Settings s = Small();
    auto index = std::make_unique<DupIndex>(name, true, s);
    ASSERT_GE(index->openResult, 0);
    Model committed = Populate(*index);
    s.root = index->settings.root;
    std::mt19937 random(static_cast<u32>(failAt));
    fault.FailNthWrite(failAt, EIO);
    bool failed = false;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      Model working;
      int rc = Round(*index, random, committed, working, Rising());
      if (rc >= 0) {
        committed = working;
        continue;
      }
      failed = true;
      if (index->manager->level != 0) {
        ASSERT_GE(index->Abort(), 0);
      }
      int read = 0;
      Read now = index->All(read);
      if (read == ERR_NX_NEED_RECOVERY || index->Begin() == ERR_NX_NEED_RECOVERY) {
        index.reset();
        index = std::make_unique<DupIndex>(name, false, s);
        ASSERT_GE(index->openResult, 0);
        now = index->All(read);
      } else {
        ASSERT_GE(index->Abort(), 0);
      }
      ASSERT_EQ(read, 0);
      if (now != Flatten(committed)) {
        ASSERT_EQ(now, Flatten(working)) << "neither the old nor the new state";
        committed = working;
      }
    }
    fault.FailNthWrite(0, 0);
    int rc = 0;
    const Read read = index->All(rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read, Flatten(committed));
    EXPECT_EQ(CheckAll(*index, read), "");
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 3);
}

// A damaged duplicate node: its key's data give the checksum code, never
// a crash, and the other keys still read.
TEST_F(DupCrashTest, ADamagedDuplicateNodeGivesAClearCode) {
  const std::string name = dir.File("damaged.idx");
  Settings s = Small();
  DupIndex index(name, true, s);
  ASSERT_GE(index.openResult, 0);
  const Model model = Populate(index);
  u8 length = 0;
  u8 field[32];
  ASSERT_TRUE(index.Field(2, length, field));
  ASSERT_EQ(field[0], IDM_KIND_LIST);
  u32 head = 0;
  std::memcpy(&head, field + 1, 4);
  ASSERT_EQ(index.index->nodeCache.ClearCache(), 0);
  ASSERT_EQ(BlkInvalidateCrc(index.file->GetHandle(), head, nullptr), 0);
  int rc = 0;
  EXPECT_TRUE(index.Walk(2, rc).empty());
  EXPECT_EQ(rc, ERR_IDX_CHECKSUM);
  dup_test::Datum datum = D(999);
  mimcru_t cursor;
  EXPECT_EQ(index.idm.Search(index.ctx, length, field, datum.data(), &cursor, IDM_SEARCH_ANY), ERR_IDX_CHECKSUM);
  for (i32 key : {0, 1, 3}) {
    std::vector<u64> data = index.Walk(key, rc);
    EXPECT_EQ(rc, 0) << key;
    EXPECT_EQ(data, std::vector<u64>(model.at(key).begin(), model.at(key).end())) << key;
  }
}

// What the child reports: a change inside the transaction in flight ('a'
// add, 'r' remove) or a commit that returned ('c').
struct Change {
  char what;
  i32 key;
  u64 datum;
};

// A child killed with SIGKILL right after a commit's log was synced and
// before the nodes reached the index file: after the replay the keys read
// as every acknowledged transaction and the logged one in flight.
TEST_P(DupCrashRounds, AKillAfterTheLogSyncLeavesTheLoggedDataAfterReplay) {
  bksSetFileTable(nullptr);  // real files: the child's writes must outlive it
  constexpr int kKilledAt = 4;
  const std::string name = dir.File("killed.idx");
  Settings s = Small();
  const Model committed = Create(name, s);
  KillAfterLogging(config, kKilledAt);
  int pipeEnds[2];
  const pid_t child = ForkReporting(pipeEnds);
  ASSERT_GE(child, 0);
  if (child == 0) {
    DupIndex open(name, false, s);
    if (open.openResult < 0) _exit(2);
    std::mt19937 random(44);
    bool lost = false;
    auto report = [&](const Change& change) {
      if (write(pipeEnds[1], &change, sizeof change) != static_cast<ssize_t>(sizeof change)) lost = true;
    };
    Model model = committed;
    auto changes = [&](const Model& working) {
      for (const auto& [key, data] : working) {
        for (u64 n : data) {
          if (model[key].count(n) == 0) report(Change{'a', key, n});
        }
        for (u64 n : model[key]) {
          if (data.count(n) == 0) report(Change{'r', key, n});
        }
      }
    };
    for (int round = 0; round < 3 * kKilledAt; ++round) {
      Model working;
      if (Round(open, random, model, working, Rising(), changes) < 0) _exit(3);
      report(Change{'c', 0, 0});
      model = working;
    }
    _exit(lost ? 4 : 0);  // the injection point was never reached
  }
  Model acknowledged = committed;
  std::vector<Change> inFlight;
  int rounds = 0;
  Change change;
  while (read(pipeEnds[0], &change, sizeof change) == static_cast<ssize_t>(sizeof change)) {
    if (change.what != 'c') {
      inFlight.push_back(change);
      continue;
    }
    for (const Change& c : inFlight) {
      if (c.what == 'a') acknowledged[c.key].insert(c.datum);
      if (c.what == 'r') acknowledged[c.key].erase(c.datum);
    }
    inFlight.clear();
    ++rounds;
  }
  ::close(pipeEnds[0]);
  ASSERT_TRUE(EndedByKill(child));
  EXPECT_EQ(rounds, kKilledAt - 1);
  StopKilling(config);

  DupIndex after(name, false, s);
  ASSERT_GE(after.openResult, 0);
  int rc = 0;
  const Read read = after.All(rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(CheckAll(after, read), "");
  // The commit in flight counts once its log is synced.
  ASSERT_FALSE(inFlight.empty());
  for (const Change& c : inFlight) {
    if (c.what == 'a') acknowledged[c.key].insert(c.datum);
    if (c.what == 'r') acknowledged[c.key].erase(c.datum);
  }
  EXPECT_EQ(read, Flatten(acknowledged));
}

INSTANTIATE_TEST_SUITE_P(RandomAndRisingData, DupCrashRounds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "Rising" : "Random"; });

}  // namespace
