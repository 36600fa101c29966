// Erasing a whole index tree with the duplicate lists and trees of its
// entries: every record goes, a small storage transaction limit makes the
// erase commit its own transaction several times, and a caller's
// transaction is never committed by it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "indexservice/index_codes.h"
#include "indexservice/test/dup_fixture.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

using dup_test::D;
using dup_test::DupIndex;
using dup_test::Settings;

class TreeErase : public ::testing::Test {
 protected:
  // Keys 0 to keys - 1 with (key % 4) * 6 + 1 data each: inline data,
  // lists and, with conversion setting 1, trees.
  void Make(int keys) {
    Settings s;
    s.convert = 1;
    s.nodeSize = 120;
    index = std::make_unique<DupIndex>(dir.File("erase.idx"), true, s);
    ASSERT_GE(index->openResult, 0);
    ASSERT_EQ(index->Begin(), 1);
    for (int k = 0; k < keys; ++k) {
      for (int i = 0; i < (k % 4) * 6 + 1; ++i) ASSERT_EQ(index->Add(k, D(static_cast<u64>(100 * k + i))), 0);
    }
    ASSERT_GE(index->Commit(), 0);
    records = index->NodeRecords();
    ASSERT_GT(records.size(), 60u);
    ASSERT_EQ(index->Readable(records), static_cast<int>(records.size()));
  }
  int Erase() { return index->tree->Erase(index->ctx, index->idm); }

  NxTempDir dir;
  std::unique_ptr<DupIndex> index;
  std::vector<std::pair<u32, bool>> records;
};

TEST_F(TreeErase, EveryNodeListAndTreeRecordGoes) {
  Make(40);
  const int commits = index->work->commits;
  EXPECT_EQ(Erase(), 0);
  EXPECT_EQ(index->Readable(records), 0);
  EXPECT_EQ(index->work->commits, commits + 1) << "one storage transaction of its own";
}

TEST_F(TreeErase, ASmallTransactionLimitCommitsItsOwnTransactionSeveralTimes) {
  NxTestConfig config;
  config.Set("", "adminCacheSize", "1");
  Make(40);
  const int commits = index->work->commits;
  EXPECT_EQ(Erase(), 0);
  EXPECT_EQ(index->Readable(records), 0);
  EXPECT_GT(index->work->commits, commits + 2);
  EXPECT_EQ(index->manager->level, 0);
}

TEST_F(TreeErase, InsideACallersTransactionTheCheckPointIsTheCallersAndItStaysOpen) {
  NxTestConfig config;
  config.Set("", "adminCacheSize", "1");
  Make(40);
  const int commits = index->work->commits;
  int rounds = 0;
  for (;; ++rounds) {
    ASSERT_LT(rounds, 10000);
    ASSERT_EQ(index->Begin(), 1);
    const int rc = Erase();
    EXPECT_EQ(index->manager->level, 1) << "the caller's transaction is still open";
    EXPECT_EQ(index->work->commits, commits + rounds) << "nor was it committed";
    ASSERT_GE(index->Commit(), 0);
    if (rc == 0) break;
    ASSERT_EQ(rc, ERR_IDX_TXN_TOO_LARGE);
  }
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(index->Readable(records), 0);
}

TEST_F(TreeErase, AnAbortedEraseLeavesTheTreeWhole) {
  Make(12);
  int rc = 0;
  const auto before = index->All(rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(index->Begin(), 1);
  EXPECT_EQ(Erase(), 0);
  ASSERT_GE(index->Abort(), 0);
  EXPECT_EQ(index->Readable(records), static_cast<int>(records.size()));
  EXPECT_EQ(index->All(rc), before);
  EXPECT_EQ(rc, 0);
}

}  // namespace
