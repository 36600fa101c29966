// The node cache under crashes and on real threads: a process killed right
// after its recovery log was synced, a power loss after any write of the
// storage below, and a writer and a reader context at the
// less-exclusive-commit level running at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblkrec.h"
#include "inc/nxerror.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kOffset = 14;
constexpr u16 kNodeSize = 60;  // five entries of 4 + 5 bytes
constexpr u8 kField = 5;
constexpr u32 kMaxEntries = 5;
constexpr int kRecords = 8;

NxTransactionContext* Ctx(int i) {
  static char tokens[4];
  return reinterpret_cast<NxTransactionContext*>(&tokens[i]);
}

// Entry i of record r has key r * 100 + i: a node's whole content follows
// from its count, so a torn or mixed node shows.
i32 KeyOf(u32 record, u32 i) { return static_cast<i32>(record * 100 + i); }

// One open index file with its node cache.
struct Index {
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<filemgm_t> file;
  std::unique_ptr<idxmgm_t> index;
  std::vector<std::unique_ptr<Item, void (*)(Item*)>> items;
  int openResult = 0;

  // Opens (or creates) `name` with recovery unless `recovery` is false.
  Index(const std::string& name, bool create, bool recovery = true, NxThreadMgr* threads = nullptr,
        u32 cacheCount = 11) {
    if (recovery) {
      manager = std::make_unique<FileTransactionManager>();
      manager->RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
    }
    file = std::make_unique<filemgm_t>(nullptr, manager.get());
    if (create) {
      BlkCreateParam* param = new BlkCreateParam();
      param->mode = MODE_RW;
      param->format = 1;
      param->kindFlags = NIXO_ONEFILE;
      openResult = file->Create(name.c_str(), param, manager.get());
      BlkParam* base = param;
      BlkFreeParam(nullptr, base);
    } else {
      BlkOpenParam* param = new BlkOpenParam();
      param->mode = MODE_RW;
      openResult = file->Open(name.c_str(), param, manager.get());
      BlkParam* base = param;
      BlkFreeParam(nullptr, base);
    }
    if (openResult < 0) return;
    // Block-file changes join the storage transactions of the manager.
    if (manager != nullptr) file->SetCallback(nullptr);
    if (manager != nullptr && create) {
      openResult = manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
      if (openResult < 0) return;
    }
    file->format = 1;
    file->nodeOffset = kOffset;
    file->typeMgr = &tm;
    if (threads != nullptr) file->stateFlags |= IDX_STATE_SHARED;
    index = std::make_unique<idxmgm_t>(threads, file.get());
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    EXPECT_EQ(index->SetMembers(&member, 1), 0);
    index->indexNumber = 3;
    index->nodeSize = kNodeSize;
    index->fieldLength = kField;
    EXPECT_EQ(cache().Init(index.get(), cacheCount), 0);
  }
  ~Index() {
    index.reset();
    file.reset();
    manager.reset();
  }

  XObjMgr& cache() { return index->nodeCache; }
  std::vector<u8> Key(i32 v) {
    std::vector<u8> key(4);
    tm.Store(NxLONG_T, key.data(), &v, static_cast<u8>(file->format | 0x80), 1);
    return key;
  }
  Item* LeafItem(i32 key) {
    Item* item = Item::Generate(index.get(), 4);
    std::vector<u8> k = Key(key);
    std::memcpy(item->Key(), k.data(), 4);
    const u8 field[kField] = {0, 1, 2, 3, 4};
    std::memcpy(item->Data(), field, kField);
    items.emplace_back(item, &Item::Destruct);
    return item;
  }
  IndObj* Get(u32 record, int& rc, NxTransactionContext* ctx = nullptr) {
    XObj* node = cache().GetXObj(ctx, record, 1, 0, rc);
    return node != nullptr ? node->cast2IndObj() : nullptr;
  }
  // Grows (or, when full, shrinks) the node by one entry at its end.
  int Change(IndObj* node) {
    const u32 count = node->GetCount();
    if (count < kMaxEntries && (count == 0 || node->recordNumber % 3 != 0 || count < 3)) {
      return node->Insert(static_cast<int>(count), LeafItem(KeyOf(node->recordNumber, count)), 0);
    }
    return node->Delete(static_cast<int>(count - 1));
  }
  // Empty of content when the node reads as the record's first `count`
  // entries; what differs otherwise.
  std::string Differs(IndObj* node, u32 count) {
    if (node->GetCount() != count) {
      return "count " + std::to_string(node->GetCount()) + " not " + std::to_string(count);
    }
    for (u32 i = 0; i < count; ++i) {
      int rc = 0;
      const void* key = node->GetKey(i, rc);
      if (rc < 0 || key == nullptr || std::memcmp(key, Key(KeyOf(node->recordNumber, i)).data(), 4) != 0) {
        return "entry " + std::to_string(i);
      }
    }
    return "";
  }
  // Stores kRecords leaves of one entry each; their record numbers.
  std::vector<u32> Populate() {
    std::vector<u32> records;
    for (int i = 0; i < kRecords; ++i) {
      int rc = 0;
      XObj* made = cache().GetXObj(nullptr, 0, 1, 0, rc);
      IndObj* node = made->cast2IndObj();
      EXPECT_EQ(node->StoreObj(nullptr), 0);  // gives it its record number
      EXPECT_EQ(Change(node), 0);
      EXPECT_EQ(node->StoreObj(nullptr), 0);
      records.push_back(node->recordNumber);
      EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
    }
    EXPECT_EQ(cache().ClearCache(), 0);
    if (manager != nullptr) {
      EXPECT_EQ(manager->ConsistencyPoint(1), 0);
    }
    return records;
  }
  // A fresh cache over this file reads exactly `model`.
  void ExpectHolds(const std::map<u32, u32>& model) {
    idxmgm_t fresh(nullptr, file.get());
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    ASSERT_EQ(fresh.SetMembers(&member, 1), 0);
    fresh.indexNumber = 3;
    fresh.nodeSize = kNodeSize;
    fresh.fieldLength = kField;
    ASSERT_EQ(fresh.nodeCache.Init(&fresh, 11), 0);
    for (const auto& [record, count] : model) {
      int rc = 0;
      XObj* node = fresh.nodeCache.GetXObj(nullptr, record, 1, 0, rc);
      ASSERT_NE(node, nullptr) << "record " << record << " rc " << rc;
      EXPECT_EQ(Differs(node->cast2IndObj(), count), "") << "record " << record;
      fresh.nodeCache.UngetXObj(nullptr, node);
    }
  }
  // One storage transaction changing `steps` random nodes; `changed` gets
  // their new counts. The commit's result.
  int Round(std::mt19937& random, const std::vector<u32>& records, std::map<u32, u32>& changed,
            const std::function<void(u32, u32)>& pending = nullptr) {
    NxTransactionContext* ctx = Ctx(0);
    file->currentTransaction = ctx;
    int rc = manager->Begin(ctx, 0, 1);
    if (rc < 0) return rc;
    const int steps = 1 + static_cast<int>(random() % 5);
    for (int step = 0; step < steps; ++step) {
      const u32 record = records[random() % records.size()];
      IndObj* node = Get(record, rc, ctx);
      if (node == nullptr) return rc;
      if ((rc = Change(node)) < 0) return rc;
      changed[record] = node->GetCount();
      if (pending) pending(record, node->GetCount());
      rc = cache().StoreXObj(ctx, node);
      int released = cache().UngetXObj(ctx, node);
      if (rc < 0 || released < 0) return rc < 0 ? rc : released;
    }
    rc = cache().Flush(ctx, nullptr);
    if (rc >= 0) rc = manager->Commit(ctx, 0, 1);
    file->currentTransaction = nullptr;
    if (rc >= 0) rc = cache().Publish(ctx);
    return rc;
  }
};

class NodeCrashTest : public ::testing::Test {
 protected:
  NxTempDir dir;
  NxTestConfig config;
};

// What the child reports: a node's new count inside the transaction in
// flight ('p'), or a commit that returned ('c').
struct Step {
  char what;
  u32 record;
  u32 count;
};

// A child killed with SIGKILL right after a commit's log was synced and
// before the nodes reached the index file: after the replay a fresh cache
// reads every acknowledged transaction and the logged one in flight.
TEST_F(NodeCrashTest, AKillAfterTheLogSyncLeavesTheLoggedNodesAfterReplay) {
  constexpr int kKilledAt = 5;
  const std::string name = dir.File("nodes.idx");
  std::map<u32, u32> committed;
  std::vector<u32> records;
  {
    Index made(name, true);
    ASSERT_GE(made.openResult, 0);
    records = made.Populate();
  }
  for (u32 record : records) committed[record] = 1;
  KillAfterLogging(config, kKilledAt);
  int pipeEnds[2];
  const pid_t child = ForkReporting(pipeEnds);
  ASSERT_GE(child, 0);
  if (child == 0) {
    Index open(name, false);
    if (open.openResult < 0) _exit(2);
    std::mt19937 random(43);
    bool lost = false;
    auto report = [&](const Step& step) {
      if (write(pipeEnds[1], &step, sizeof step) != static_cast<ssize_t>(sizeof step)) lost = true;
    };
    for (int round = 0; round < 2 * kKilledAt; ++round) {
      std::map<u32, u32> changed;
      if (open.Round(random, records, changed, [&](u32 r, u32 c) { report(Step{'p', r, c}); }) < 0) _exit(3);
      report(Step{'c', 0, 0});
    }
    _exit(lost ? 4 : 0);  // the injection point was never reached
  }
  std::map<u32, u32> inFlight;
  int acknowledged = 0;
  Step step;
  while (read(pipeEnds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) {
    if (step.what == 'p') {
      inFlight[step.record] = step.count;
      continue;
    }
    for (const auto& [record, count] : inFlight) committed[record] = count;
    inFlight.clear();
    ++acknowledged;
  }
  ::close(pipeEnds[0]);
  ASSERT_TRUE(EndedByKill(child));
  EXPECT_EQ(acknowledged, kKilledAt - 1);
  ASSERT_FALSE(inFlight.empty());
  StopKilling(config);

  Index after(name, false);
  EXPECT_EQ(after.openResult, WRN_NX_RECOVERY_EXECUTED);
  ASSERT_GE(after.openResult, 0);
  for (const auto& [record, count] : inFlight) committed[record] = count;  // logged and synced
  after.ExpectHolds(committed);
}

class NodePowerLossTest : public NodeCrashTest {
 protected:
  void SetUp() override { bksSetFileTable(&fault); }
  void TearDown() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault;
};

// Killed after every write of the storage below, then the power fails:
// after the replay a fresh cache reads the last acknowledged commit, or the
// one in flight whole, never a mix; a node damaged afterwards gives the
// checksum code and the others still read.
TEST_F(NodePowerLossTest, APowerLossAtAnyWriteLeavesWholeCommittedNodes) {
  constexpr int kRounds = 3;
  int kills = 0;
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE(killAt);
    const std::string name = dir.File("nodes" + std::to_string(killAt) + ".idx");
    std::vector<u32> records;
    {
      Index made(name, true);
      ASSERT_GE(made.openResult, 0);
      records = made.Populate();
    }
    std::map<u32, u32> acknowledged, inFlight;
    for (u32 record : records) acknowledged[record] = 1;
    bool killed = false;
    {
      Index open(name, false);
      ASSERT_GE(open.openResult, 0);
      fault.KillAfterWrites(killAt);
      std::mt19937 random(static_cast<u32>(killAt));
      for (int round = 0; round < kRounds; ++round) {
        std::map<u32, u32> changed;
        if (open.Round(random, records, changed) < 0) {
          inFlight = changed;
          break;
        }
        for (const auto& [record, count] : changed) acknowledged[record] = count;
      }
      killed = fault.Killed();
      fault.Kill();  // the process dies here: nothing more reaches the disk
    }
    fault.PowerLoss();
    Index after(name, false);
    ASSERT_GE(after.openResult, 0);
    // All of the transaction in flight or none of it.
    std::map<u32, u32> withInFlight = acknowledged;
    for (const auto& [record, count] : inFlight) withInFlight[record] = count;
    bool allOld = true, allNew = true;
    for (const auto& [record, count] : acknowledged) {
      int rc = 0;
      IndObj* node = after.Get(record, rc);
      ASSERT_NE(node, nullptr) << "record " << record << " rc " << rc;
      if (!after.Differs(node, count).empty()) allOld = false;
      if (!after.Differs(node, withInFlight[record]).empty()) allNew = false;
      after.cache().UngetXObj(nullptr, node);
    }
    EXPECT_TRUE(allOld || allNew);
    if (killAt == 1) {
      ASSERT_EQ(after.cache().ClearCache(), 0);
      ASSERT_EQ(BlkInvalidateCrc(after.file->GetHandle(), records[0], nullptr), 0);
      int rc = 0;
      EXPECT_EQ(after.Get(records[0], rc), nullptr);
      EXPECT_EQ(rc, ERR_IDX_CHECKSUM);
      IndObj* node = after.Get(records[1], rc);
      ASSERT_NE(node, nullptr) << rc;
      after.cache().UngetXObj(nullptr, node);
    }
    if (!killed) break;
    ++kills;
  }
  // Every write of three commits: each writes its log at least (their
  // nodes wait above the file after the log's sync).
  EXPECT_GE(kills, kRounds);
}

// A writer and a reader context on two threads at the less-exclusive-commit
// level: the reader only ever sees whole published nodes (never the
// writer's copy nor an aborted change), a node it holds stays as it got it
// through every publish, and once the writer is done it sees the last
// publish. No step waits for time: the reader reads until the writer ends.
TEST(NodeThreads, AReaderSeesOnlyPublishedNodesWhileAWriterCommits) {
  NxTempDir dir;
  NxThreadMgr threads(nullptr, NxTHREADMGR_LESS_EXCLUSIVE_COMMIT);
  Index open(dir.File("threads.idx"), true, false, &threads);
  ASSERT_GE(open.openResult, 0);
  std::vector<u32> records;
  {
    int rc = 0;
    for (int i = 0; i < 3; ++i) {
      IndObj* node = open.cache().GetXObj(nullptr, 0, 1, 0, rc)->cast2IndObj();
      ASSERT_EQ(node->StoreObj(nullptr), 0);
      ASSERT_EQ(open.Change(node), 0);
      ASSERT_EQ(node->StoreObj(nullptr), 0);
      records.push_back(node->recordNumber);
      open.cache().UngetXObj(nullptr, node);
    }
  }
  // Expected keys, made before the threads start.
  std::map<u32, std::vector<std::vector<u8>>> keys;
  for (u32 record : records) {
    for (u32 i = 0; i <= kMaxEntries; ++i) keys[record].push_back(open.Key(KeyOf(record, i)));
  }
  NxTransactionContext* writer = Ctx(1);
  NxTransactionContext* reader = Ctx(2);
  open.file->currentTransaction = writer;  // the writer's for the whole test
  std::map<u32, u32> published;
  for (u32 record : records) published[record] = 1;
  std::atomic<bool> done{false};
  std::atomic<int> writerFailure{0};
  std::string readerFailure;

  std::thread writing([&] {
    std::mt19937 random(12);
    for (int round = 0; round < 60 && writerFailure == 0; ++round) {
      const u32 record = records[random() % records.size()];
      int rc = 0;
      IndObj* copy = open.Get(record, rc, writer);
      if (copy == nullptr) {
        writerFailure = rc != 0 ? rc : -1;
        break;
      }
      const bool abort = round % 4 == 3;
      if (abort) {
        // Without its first entry no published node reads whole.
        rc = copy->Delete(0);
        if (rc >= 0) rc = open.cache().UngetXObj(writer, copy);
        if (rc >= 0) rc = open.cache().AbortedTransaction(writer);
      } else {
        rc = open.Change(copy);
        const u32 count = copy->GetCount();
        if (rc >= 0) rc = open.cache().StoreXObj(writer, copy);
        int released = open.cache().UngetXObj(writer, copy);
        if (rc >= 0) rc = released;
        if (rc >= 0) rc = open.cache().Publish(writer);
        published[record] = count;
      }
      if (rc < 0) writerFailure = rc;
    }
    done = true;
  });
  std::thread reading([&] {
    int rc = 0;
    IndObj* held = open.Get(records[0], rc, reader);
    if (held == nullptr) {
      readerFailure = "held node rc " + std::to_string(rc);
      return;
    }
    const u32 heldCount = held->GetCount();
    auto whole = [&](IndObj* node) {
      const u32 count = node->GetCount();
      if (count == 0 || count > kMaxEntries) return false;
      for (u32 i = 0; i < count; ++i) {
        int keyRc = 0;
        const void* key = node->GetKey(i, keyRc);
        if (keyRc < 0 || key == nullptr || std::memcmp(key, keys[node->recordNumber][i].data(), 4) != 0) {
          return false;
        }
      }
      return true;
    };
    bool last = false;
    for (u64 i = 0; readerFailure.empty(); ++i) {
      last = done;  // one more pass after the writer ended
      IndObj* node = open.Get(records[i % records.size()], rc, reader);
      if (node == nullptr) {
        readerFailure = "rc " + std::to_string(rc);
        break;
      }
      if (!whole(node)) readerFailure = "a node that was never published, record " + std::to_string(node->recordNumber);
      open.cache().UngetXObj(reader, node);
      if (last && i % records.size() == records.size() - 1) break;
    }
    if (held->GetCount() != heldCount || !whole(held)) readerFailure += "; the held node changed";
    open.cache().UngetXObj(reader, held);
  });
  writing.join();
  reading.join();
  EXPECT_EQ(writerFailure, 0);
  EXPECT_EQ(readerFailure, "");
  open.file->currentTransaction = nullptr;
  for (const auto& [record, count] : published) {
    int rc = 0;
    IndObj* node = open.Get(record, rc, reader);
    ASSERT_NE(node, nullptr) << rc;
    EXPECT_EQ(open.Differs(node, count), "") << "record " << record;
    open.cache().UngetXObj(reader, node);
  }
}

}  // namespace
