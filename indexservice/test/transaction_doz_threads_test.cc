// Two transactions of one database insert into one index and walk their
// views at once, with nested levels that commit and abort and an end that
// forgets the overlays, on a thread manager whose sections are real. Run
// under ThreadSanitizer as well, which also reports locks taken in both
// orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "indexservice/index_codes.h"
#include "indexservice/test/overlay_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using overlay_test::Entries;
using overlay_test::Entry;
using overlay_test::FakeResource;
using overlay_test::OverlayFile;

// A threaded index file with one index with duplicates.
class OverlayThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(file.Create(), 0);
    ASSERT_EQ(file.MakeIndex("dups", index, IDX_FLAG_DUPLICATES), 0);
  }
  NxTempDir dir;
  OverlayFile file{dir.File("threads.idx"), true};
  i16 index = -1;
};

TEST_F(OverlayThreads, TwoTransactionsInsertAndWalkAtOnceSeeingOnlyTheirOwnChanges) {
  Entries committed;
  for (i32 k = 0; k < 20; k += 4) {
    ASSERT_EQ(file.Insert(&file.plain, index, k, 1), 0);
    committed.push_back({k, 1});
  }

  constexpr int kInserts = 60;
  struct Outcome {
    int failures = 0;  // inserts, walks or level ends that went wrong
    Entries last;
  } outcomes[2];
  auto work = [&](int parity) {
    FakeResource r;
    r.SetLevel(1);
    Entries mine = committed;
    Outcome& out = outcomes[parity];
    for (int i = 0; i < kInserts; ++i) {
      const Entry e{i * 2 + parity, static_cast<u64>(i + 2)};
      if (i % 10 == 5) {
        // A nested level whose insert is aborted.
        r.SetLevel(2);
        if (file.Insert(&r, index, e.first, 99) != 0) ++out.failures;
        r.SetLevel(1);
        if (file.tdoz->Abort(&r) != 0) ++out.failures;
      }
      r.SetLevel(2);
      if (file.Insert(&r, index, e.first, e.second) != 0) ++out.failures;
      r.SetLevel(1);
      if (file.tdoz->Commit(&r) != 0) ++out.failures;
      mine.push_back(e);
      if (i % 6 == 0) {
        std::sort(mine.begin(), mine.end());
        int rc = 0;
        if (file.Walk(&r, index, rc) != mine || rc != 0) ++out.failures;
        if (file.Count(&r, index) != static_cast<int>(mine.size())) ++out.failures;
      }
    }
    int rc = 0;
    out.last = file.Walk(&r, index, rc);
    if (rc != 0) ++out.failures;
    std::sort(mine.begin(), mine.end());
    if (out.last != mine) ++out.failures;
    if (file.tdoz->DelTransaction(&r) != 0) ++out.failures;
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  EXPECT_EQ(outcomes[0].failures, 0);
  EXPECT_EQ(outcomes[1].failures, 0);
  EXPECT_EQ(outcomes[0].last.size(), committed.size() + kInserts);
  // Neither transaction committed outermost: the file is as it was.
  int rc = 0;
  EXPECT_EQ(file.Walk(&file.plain, index, rc), committed);
}

// Four transactions end their outermost levels at once, each writing its
// commit's kept inserts (many under a few keys, in no order) while the
// others keep theirs, walk the file and count: every pass reads its own
// entries, and at the end the file holds every pass's entries.
TEST_F(OverlayThreads, CommitPassesKeepAndWriteTheirInsertsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPasses = 5;
  constexpr int kInserts = 40;
  int failures[kThreads] = {};
  auto work = [&](int t) {
    FakeResource r;
    for (int pass = 0; pass < kPasses; ++pass) {
      // The transaction's level ends; its write pass makes the entries again.
      r.SetLevel(1);
      if (file.Insert(&r, index, -1, 1) != 0) ++failures[t];
      r.SetLevel(0);
      if (file.tdoz->Commit(&r) != 0) ++failures[t];
      if (file.tdoz->BeginCommitWrites(&r) != 0) ++failures[t];
      for (int i = 0; i < kInserts; ++i) {
        const int n = (i * 7) % kInserts;  // no order
        const u64 datum = static_cast<u64>((t * kPasses + pass) * kInserts + n + 2);
        if (file.Insert(&r, index, n % 5, datum) != 0) ++failures[t];
        if (i == kInserts / 2) {
          // The pass's own walk writes what it kept so far.
          int rc = 0;
          const Entries seen = file.Walk(&r, index, rc);
          const auto mine = std::count_if(seen.begin(), seen.end(), [&](const Entry& e) {
            return e.second >= static_cast<u64>((t * kPasses + pass) * kInserts + 2) &&
                   e.second < static_cast<u64>((t * kPasses + pass + 1) * kInserts + 2);
          });
          if (rc != 0 || mine != kInserts / 2 + 1) ++failures[t];
        }
      }
      if (file.tdoz->EndCommitWrites(&r) != 0) ++failures[t];
    }
    if (file.tdoz->DelTransaction(&r) != 0) ++failures[t];
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  int rc = 0;
  const Entries all = file.Walk(&file.plain, index, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPasses * kInserts));
  EXPECT_EQ(file.Count(&file.plain, index), kThreads * kPasses * kInserts);
}

// One transaction's commit passes keep 1,000 inserts each while a second
// thread opens and closes (or deletes) another index over and over, which
// drops every transaction's overlays and kept writes of that index, and a
// third starts and ends short transactions, which may end while a close
// waits for their overlays: the pass's own overlays, kept inserts and
// writes are left whole, and every pass's entries reach the file.
TEST_F(OverlayThreads, AnIndexClosedByAnotherThreadLeavesACommitPassWhole) {
  constexpr int kPasses = 4;
  constexpr int kInserts = 1000;
  i16 other = -1;
  ASSERT_EQ(file.MakeIndex("other", other, IDX_FLAG_DUPLICATES), 0);
  ASSERT_EQ(file.tdoz->ImClose(&file.plain, &other), 0);
  std::atomic<bool> done{false};
  int failures = 0;
  std::thread committer([&] {
    FakeResource r;
    for (int pass = 0; pass < kPasses; ++pass) {
      r.SetLevel(1);
      if (file.Insert(&r, index, -1, 1) != 0) ++failures;
      r.SetLevel(0);
      if (file.tdoz->Commit(&r) != 0) ++failures;
      if (file.tdoz->BeginCommitWrites(&r) != 0) ++failures;
      for (int i = 0; i < kInserts; ++i) {
        if (file.Insert(&r, index, (i * 7) % 50, static_cast<u64>(pass * kInserts + i + 2)) != 0) ++failures;
      }
      if (file.tdoz->EndCommitWrites(&r) != 0) ++failures;
    }
    if (file.tdoz->DelTransaction(&r) != 0) ++failures;
    done.store(true);
  });
  int closes = 0;
  std::thread closer([&] {
    FakeResource r;
    while (!done.load()) {
      i16 at = -1;
      if (file.OpenIndex("other", at) < 0 && file.MakeIndex("other", at, IDX_FLAG_DUPLICATES) < 0) continue;
      // Another transaction's overlay of the index goes with the close;
      // every other time the index is deleted (and made again).
      r.SetLevel(1);
      (void)file.Insert(&r, at, 1, 1);
      (void)(closes % 2 == 0 ? file.tdoz->ImClose(&file.plain, &at) : file.tdoz->ImDelete(&file.plain, &at));
      ++closes;
    }
    (void)file.tdoz->DelTransaction(&r);
  });
  std::thread ender([&] {
    while (!done.load()) {
      FakeResource r;
      r.SetLevel(1);
      (void)file.Insert(&r, index, 3, 3);
      (void)file.tdoz->DelTransaction(&r);
    }
  });
  committer.join();
  closer.join();
  ender.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(closes, 0);
  int rc = 0;
  const Entries all = file.Walk(&file.plain, index, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all.size(), static_cast<size_t>(kPasses * kInserts));
}

}  // namespace
