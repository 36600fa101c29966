// How often a large storage transaction writes the nodes of an index: each
// changed node once, at the commit, whatever the node cache's count, its
// entries inserted one by one or as one run (as a commit writes them); an
// abort leaves the index file as it was; a byte budget too small for the
// changed nodes writes some of them early and loses nothing; and a nested
// level started over unwritten changes ends, committed or aborted,
// without losing the outer level's changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/test/index_file.h"
#include "indexservice/xobjmgr.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::IndexFile;

constexpr i32 kKeys = 10000;

// Every write of a node record through the cache's test seam, by record.
struct WriteLog {
  std::map<u32, int> updates;
  std::set<u32> born;
  static void Note(void* user, u32 record, bool born) {
    auto* log = static_cast<WriteLog*>(user);
    if (born) {
      log->born.insert(record);
    } else {
      ++log->updates[record];
    }
  }
  int MostUpdates() const {
    int most = 0;
    for (const auto& [record, count] : updates) most = std::max(most, count);
    return most;
  }
};

std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DozNodeWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(file->Create(), 0);
    ASSERT_EQ(file->MakeIndex("objects", index), 0);
    ASSERT_EQ(file->Insert(index, -1, D(1)), 0);
    model[-1] = {1};
    Probe();
  }

  XObjMgr& cache() { return doz().slots[index].tree->indexMgr->nodeCache; }
  DOZ& doz() { return *file->doz; }
  void Probe() { cache().SetWriteProbe(&WriteLog::Note, &log); }
  Contents Walk() {
    int rc = 0;
    Contents all = file->Walk(index, rc);
    EXPECT_EQ(rc, 0);
    return all;
  }
  void Reopen() {
    file->Close();
    ASSERT_EQ(file->Open(), 0);
    ASSERT_EQ(file->OpenIndex("objects", index), 0);
    Probe();
  }
  // Keys from, from + 1, ... in the order asked for, each with its datum.
  std::vector<i32> Keys(i32 from, i32 count, const std::string& order) {
    std::vector<i32> keys(static_cast<size_t>(count));
    for (i32 i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = from + i;
    if (order == "shuffled") std::shuffle(keys.begin(), keys.end(), std::mt19937(20261217));
    return keys;
  }
  // One by one, or as one run (as a commit writes what it kept).
  void InsertAll(const std::vector<i32>& keys, Contents& into, bool asRun = false) {
    std::vector<std::pair<i32, u64>> run;
    for (i32 k : keys) {
      if (asRun) {
        run.emplace_back(k, static_cast<u64>(k) + 100);
      } else {
        ASSERT_EQ(file->Insert(index, k, D(static_cast<u64>(k) + 100)), 0) << k;
      }
      into[k].push_back(static_cast<u64>(k) + 100);
    }
    if (asRun) {
      size_t done = 0;
      ASSERT_EQ(file->InsertRun(index, run, done), 0);
    }
  }

  NxTempDir dir;
  std::unique_ptr<IndexFile> file = std::make_unique<IndexFile>(dir.File("objects.idx"));
  i16 index = -1;
  Contents model;
  WriteLog log;
};

TEST_F(DozNodeWritesTest, ALargeTransactionWritesEachChangedNodeOnceAtItsCommit) {
  for (const auto& [order, asRun] : {std::pair{"ascending", false}, std::pair{"shuffled", false},
                                     std::pair{"ascending", true}, std::pair{"shuffled", true}}) {
    SCOPED_TRACE(std::string(order) + (asRun ? ", as one run" : ", one by one"));
    const i32 from = static_cast<i32>(model.size()) * 2;
    log = WriteLog();
    ASSERT_EQ(file->Begin(), 1);
    InsertAll(Keys(from, kKeys, order), model, asRun);
    EXPECT_TRUE(log.updates.empty()) << "a node was written before the commit, with a cache count of "
                                     << cache().CacheCount();
    EXPECT_FALSE(log.born.empty()) << "the tree did not grow: nothing is shown";
    ASSERT_GE(file->Commit(), 0);
    EXPECT_EQ(log.MostUpdates(), 1) << "a node was written twice in one commit";
    EXPECT_GT(log.updates.size(), log.born.size() / 2) << "the commit wrote too few nodes";
    EXPECT_EQ(doz().CheckTree(file->ctx, index), 0);
    Reopen();
    EXPECT_EQ(Walk(), model);
  }
}

TEST_F(DozNodeWritesTest, AnAbortedLargeTransactionLeavesTheIndexFileAsItWas) {
  for (bool asRun : {false, true}) {
    SCOPED_TRACE(asRun ? "as one run" : "one by one");
    file->Close();
    const std::vector<char> before = FileBytes(file->path);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(file->Open(), 0);
    ASSERT_EQ(file->OpenIndex("objects", index), 0);
    Probe();
    ASSERT_EQ(file->Begin(), 1);
    Contents inside = model;
    std::vector<i32> keys = Keys(0, kKeys, "shuffled");
    if (asRun) std::sort(keys.begin(), keys.end());
    InsertAll(keys, inside, asRun);
    ASSERT_EQ(Walk(), inside);
    ASSERT_GE(file->Abort(), 0);
    EXPECT_TRUE(log.updates.empty()) << "an aborted transaction wrote a changed node";
    EXPECT_EQ(Walk(), model);
    EXPECT_EQ(doz().CheckTree(file->ctx, index), 0);
    file->Close();
    EXPECT_EQ(FileBytes(file->path), before);
    ASSERT_EQ(file->Open(), 0);
    ASSERT_EQ(file->OpenIndex("objects", index), 0);
    EXPECT_EQ(Walk(), model);
  }
}

TEST_F(DozNodeWritesTest, ABudgetTooSmallForTheChangedNodesWritesSomeEarlyAndLosesNothing) {
  doz().fileMgr->nodeCacheBudget = 16 * 1024;
  ASSERT_EQ(file->Begin(), 1);
  InsertAll(Keys(0, kKeys, "shuffled"), model);
  EXPECT_FALSE(log.updates.empty()) << "the budget never made the cache write a changed node";
  ASSERT_GE(file->Commit(), 0);
  EXPECT_EQ(doz().CheckTree(file->ctx, index), 0);
  Reopen();
  EXPECT_EQ(Walk(), model);
}

TEST_F(DozNodeWritesTest, ANestedLevelOverUnwrittenChangesKeepsThemWhetherCommittedOrAborted) {
  for (bool commitInner : {false, true}) {
    SCOPED_TRACE(commitInner ? "inner level committed" : "inner level aborted");
    const i32 from = static_cast<i32>(model.size()) * 2 + 5;
    Contents outer = model;
    ASSERT_EQ(file->Begin(), 1);
    InsertAll(Keys(from, 1500, "shuffled"), outer);
    ASSERT_TRUE(cache().HasDirtyNodes());
    ASSERT_EQ(file->Begin(1), 2);
    Contents inner = outer;
    InsertAll(Keys(from + 1500, 1500, "shuffled"), inner);
    // The inner level also changes nodes the outer level changed.
    for (i32 k = from; k < from + 1500; k += 7) {
      ASSERT_EQ(file->Remove(index, k, D(static_cast<u64>(k) + 100)), 0) << k;
      inner.erase(k);
    }
    ASSERT_EQ(commitInner ? file->Commit(1) : file->Abort(1), 1);
    const Contents& expected = commitInner ? inner : outer;
    EXPECT_EQ(Walk(), expected);
    ASSERT_GE(file->Commit(), 0);
    EXPECT_EQ(doz().CheckTree(file->ctx, index), 0);
    Reopen();
    EXPECT_EQ(Walk(), expected);
    model = expected;
  }
}

}  // namespace
