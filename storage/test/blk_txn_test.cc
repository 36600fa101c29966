// A block file's header and free store inside storage transactions: a
// commit writes the header once, an abort restores the allocation state,
// and a crash at any point leaves the last committed state sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsecerr.h"
#include "storage/blk_handle.h"
#include "storage/test/blk_test_util.h"

namespace {

// Runs over memory and over storage files with a file transaction manager.
class BlkTxnTest : public ::testing::TestWithParam<BlkBackend> {
 protected:
  BlkTxnTest() : f(64, 7, nullptr, 10, GetParam()) {
    f.context = &context;
    callback = BlkSetCallback(f.h, nullptr, nullptr);
    // Some committed state: records and free areas of several sizes.
    Begin();
    for (u32 size : {1u, 3u, 70u, 2u, 5u, 1u}) starts.push_back(f.Record(size));
    for (size_t i = 0; i < starts.size(); i += 2) EXPECT_EQ(f.Free(starts[i]), 0);
    Commit();
  }
  void Begin() { ASSERT_GE(f.Begin(), 1); }
  void Commit() { ASSERT_EQ(f.Commit(), 0); }
  void Abort() { ASSERT_EQ(f.Abort(), 0); }
  // The allocations of one piece of work.
  std::vector<u32> Work() {
    std::vector<u32> got;
    for (u32 size : {1u, 2u, 60u, 9u, 200u}) got.push_back(f.Record(size));
    EXPECT_EQ(f.Free(got[3]), 0);
    return got;
  }

  NxTransactionContext context;
  BlkFileFixture f;
  BlkTransactionCallback* callback = nullptr;
  std::vector<u32> starts;
};

TEST_P(BlkTxnTest, AbortRestoresTheAllocationStateAndTheSameClustersComeAgain) {
  const u32 capacity = f.h->capacity, used = f.h->used, free = f.h->freeClusters,
            entries = f.h->freeEntries;
  const std::vector<u8> head = f.h->head;
  auto records = f.records;
  Begin();
  std::vector<u32> first = Work();
  EXPECT_GT(f.h->capacity, capacity);  // the work grew the file
  Abort();
  EXPECT_EQ(f.h->capacity, capacity);
  EXPECT_EQ(f.h->used, used);
  EXPECT_EQ(f.h->freeClusters, free);
  EXPECT_EQ(f.h->freeEntries, entries);
  EXPECT_EQ(f.h->head, head);  // root table included
  EXPECT_EQ(f.h->cache[0].number, 0u);
  EXPECT_EQ(f.h->cache[1].number, 0u);
  EXPECT_EQ(f.h->mode & BLK_MODE_HEADER_CHANGED, 0u);
  f.records = records;
  EXPECT_EQ(f.Consistency(), "");
  Begin();
  EXPECT_EQ(Work(), first);
  Commit();
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkTxnTest, EachNestedLevelsAbortRestoresItsOwnStartAfterAnInnerLevelCommitted) {
  // An outer level, an inner one committed into it, a second inner one
  // aborted, then the outer aborted: each abort gives back the state at
  // its own level's start, whatever levels came and went inside.
  if (BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "the memory manager has one level";
  struct State {
    u32 capacity, used, free, entries;
    std::vector<u8> head;
    bool operator==(const State&) const = default;
  };
  auto state = [&] {
    return State{f.h->capacity, f.h->used, f.h->freeClusters, f.h->freeEntries, f.h->head};
  };
  const State start = state();
  auto records = f.records;
  // Inner levels of their own (pushed, popped).
  auto beginInner = [&] { return f.manager->Begin(f.context, 1, 1); };
  Begin();
  (void)Work();
  ASSERT_GE(beginInner(), 0);
  (void)Work();
  ASSERT_GE(f.manager->Commit(f.context, 1, 1), 0);  // into the outer level
  const State afterFirstInner = state();
  auto recordsInside = f.records;
  ASSERT_GE(beginInner(), 0);
  (void)Work();
  EXPECT_NE(state(), afterFirstInner);
  ASSERT_GE(f.manager->Abort(f.context, 1, 1), 0);
  EXPECT_EQ(state(), afterFirstInner);
  f.records = recordsInside;
  EXPECT_EQ(f.Consistency(), "");
  Abort();
  EXPECT_EQ(state(), start);
  f.records = records;
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkTxnTest, CommitWritesTheHeaderExactlyOnce) {
  if (!BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "counts the memory files' writes";
  Begin();
  f.files.headerWrites = 0;
  Work();
  EXPECT_EQ(f.files.headerWrites, 0);  // changes only mark the header
  EXPECT_NE(f.h->mode & BLK_MODE_HEADER_CHANGED, 0u);
  Commit();
  EXPECT_EQ(f.files.headerWrites, 1);
  EXPECT_EQ(f.h->mode & BLK_MODE_HEADER_CHANGED, 0u);
  // What the commit wrote is what a fresh open finds.
  u32 used = f.h->used, free = f.h->freeClusters;
  ASSERT_EQ(f.Reopen(), 0);
  EXPECT_EQ(f.h->used, used);
  EXPECT_EQ(f.h->freeClusters, free);
  EXPECT_EQ(f.Consistency(), "");
  // A transaction that changes nothing writes no header.
  callback = BlkSetCallback(f.h, nullptr, nullptr);
  Begin();
  f.files.headerWrites = 0;
  Commit();
  EXPECT_EQ(f.files.headerWrites, 0);
}

TEST_P(BlkTxnTest, ACommitWritesOnlyTheHeaderClustersThatChangedAndAReopenFindsTheWholeUnit) {
  if (!BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "counts the memory files' writes";
  const size_t cluster = f.h->tbh->ClusterSize();
  // The span of clusters whose bytes differ between two images of the unit.
  auto changed_span = [&](const std::vector<u8>& a, const std::vector<u8>& b) {
    int first = -1, last = -1;
    for (u32 c = 0; c < f.h->headerClusters; ++c) {
      if (std::memcmp(a.data() + c * cluster, b.data() + c * cluster, cluster) == 0) continue;
      if (first < 0) first = static_cast<int>(c);
      last = static_cast<int>(c);
    }
    return first < 0 ? 1 : last - first + 1;
  };
  ASSERT_GT(f.h->headerClusters, 1u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::vector<u8> before = f.h->head;
    Begin();
    f.files.headerWrites = 0;
    f.files.headerClusters = 0;
    if (round == 0) (void)f.Record(1);  // one counter moves
    if (round == 1) Work();             // the file grows, the free store changes
    if (round == 2) {
      EXPECT_EQ(f.Free(f.records.begin()->first), 0);
    }
    Commit();
    const std::vector<u8> after = f.h->head;
    EXPECT_EQ(f.files.headerWrites, 1);
    EXPECT_EQ(f.files.headerClusters, changed_span(before, after));
    EXPECT_LT(f.files.headerClusters, static_cast<int>(f.h->headerClusters)) << "never the whole unit for a counter";
    ASSERT_EQ(f.Reopen(), 0);
    EXPECT_EQ(f.h->head, after) << "the clusters not written hold the unit's bytes already";
    EXPECT_EQ(f.Consistency(), "");
    callback = BlkSetCallback(f.h, nullptr, nullptr);
  }
}

TEST_P(BlkTxnTest, AHeaderWriteOfADiscardedLevelLeavesNoTraceInWhatTheNextCommitWrites) {
  // The header is written inside a level that is then discarded; the same
  // work is done again and committed. The commit writes only the clusters
  // that differ from what the file holds: had it taken the discarded
  // write's bytes for the file's, it would leave the file with clusters of
  // the state before.
  if (BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "levels of storage files";
  const size_t cluster = f.h->tbh->ClusterSize();
  auto differsPastFirstCluster = [&](const std::vector<u8>& a, const std::vector<u8>& b) {
    return std::memcmp(a.data() + cluster, b.data() + cluster, cluster * (f.h->headerClusters - 1u)) != 0;
  };
  struct Case {
    const char* name;
    bool nested;  // the header written in an inner level, which is aborted
  };
  for (const Case& c : {Case{"the transaction aborted", false}, Case{"an inner level aborted", true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> before = f.h->head;
    auto records = f.records;
    Begin();
    if (c.nested) {
      ASSERT_GE(f.manager->Begin(f.context, 1, 1), 0);
    }
    const std::vector<u32> first = Work();
    const std::vector<u8> worked = f.h->head;
    ASSERT_TRUE(differsPastFirstCluster(before, worked)) << "the work must change more than the first cluster";
    ASSERT_EQ(_blkhdupd(f.h, f.context, true, true), 0);
    if (c.nested) {
      ASSERT_GE(f.manager->Abort(f.context, 1, 1), 0);
      f.records = records;
      ASSERT_EQ(f.h->head, before);
      EXPECT_EQ(Work(), first);  // again, now in the outer level
    } else {
      Abort();
      f.records = records;
      ASSERT_EQ(f.h->head, before);
      Begin();
      EXPECT_EQ(Work(), first);
    }
    ASSERT_EQ(f.h->head, worked);
    Commit();
    std::vector<u8> stored(cluster * f.h->headerClusters);
    ASSERT_EQ(f.h->tbh->Read(1, f.h->headerClusters, stored.data(), f.context), 0);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), f.h->head.begin()))
        << "every cluster of the committed unit is in the file";
    ASSERT_EQ(f.Reopen(), 0);
    EXPECT_EQ(f.Consistency(), "");
    callback = BlkSetCallback(f.h, nullptr, nullptr);
  }
}

TEST_P(BlkTxnTest, RecordsRewrittenThroughCommitsAbortsAndDiscardedInnerLevelsMatchAModel) {
  // Random rewrites that keep, grow and shrink records (both families),
  // deletes whose clusters new records take again, in transactions that
  // commit or abort, some with an inner level that is aborted. A rewrite
  // checks the head the file holds: a head taken from a write that a
  // discard or a later write undid would rewrite the wrong clusters.
  // The file is opened as a database's (no other writer), so that heads
  // are kept and held. Half the buffer rewrites go through a buffer held
  // with its record since its last read or write, which stays with the
  // record's id through every later change of it or of other records,
  // aborts and the delete of its record included: a held head that still
  // stood after them would rewrite the clusters the old head named.
  if (BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "levels of storage files";
  ASSERT_EQ(f.Reopen(MODE_RW | mode_denywr), 0);
  callback = BlkSetCallback(f.h, nullptr, nullptr);
  const u32 r = f.h->recordHeader;
  struct Holder {
    std::vector<u8> buffer;
    BlkHeldHead held;
  };
  std::map<u32, Holder> holders;
  int heldFell = 0;
  std::mt19937 random(1822);
  auto bytes = [&](size_t length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
  };
  auto image = [&](const std::string& data) {
    MemFile mf;
    EXPECT_EQ(mf.SizeSet(static_cast<int>(r + data.size())), 0);
    std::memcpy(mf.GetPtr(static_cast<int>(r)), data.data(), data.size());
    return mf;
  };
  auto read = [&](u32 id) {
    MemFile mf;
    u32 length = 0;
    const int rc = BlkMfRead(f.h, id, length, &mf, 0, nullptr, f.context);
    if (rc < 0) return "error " + std::to_string(rc);
    return std::string(reinterpret_cast<const char*>(mf.GetPtr(static_cast<int>(r))), length - r);
  };
  auto sizeOf = [&]() -> size_t { return random() % 4 == 0 ? 1 + random() % 400 : 1 + random() % 120; };
  std::map<u32, std::string> committed;
  // One random step, or operation `forced` (0 new, 3 rewrite in place) of
  // `size` bytes on the first record.
  auto step = [&](std::map<u32, std::string>& records, int forced = -1, size_t size = 0) {
    const u32 what = forced >= 0 ? static_cast<u32>(forced) : records.size() < 4 ? 0 : random() % 6;
    auto some = records.begin();
    if (!records.empty() && forced < 0) std::advance(some, random() % records.size());
    if (what == 0) {
      std::string data = bytes(size != 0 ? size : sizeOf());
      u32 id = 0;
      if (random() % 2 == 0) {
        MemFile mf = image(data);
        ASSERT_GE(BlkMfNew(f.h, id, static_cast<u32>(r + data.size()), &mf, 0, f.context), 0);
      } else {
        Holder made;
        made.buffer.resize(BlkCRecSize(f.h, static_cast<u32>(data.size())));
        std::memcpy(made.buffer.data() + r, data.data(), data.size());
        ASSERT_GE(BlkCNew(f.h, id, made.buffer.data(), static_cast<u32>(r + data.size()), 0, f.context, &made.held),
                  0);
        holders[id] = std::move(made);
      }
      ASSERT_EQ(records.count(id), 0u);
      records[id] = data;
    } else if (what <= 2) {
      std::string data = bytes(sizeOf());
      MemFile mf = image(data);
      ASSERT_GE(BlkMfUpd(f.h, some->first, static_cast<u32>(r + data.size()), &mf, 0, nullptr, f.context), 0);
      some->second = data;
    } else if (what <= 4) {
      // Mostly the same clusters (in place), sometimes another count.
      const size_t length = forced >= 0 ? size : random() % 3 == 0 ? sizeOf() : some->second.size();
      std::string data = bytes(length);
      const auto held = holders.find(some->first);
      if (held != holders.end() && random() % 2 == 0) {
        // The held buffer keeps the head bytes it came with.
        Holder& holder = held->second;
        if (!BlkHeldHeadStands(f.h, f.context, holder.held)) ++heldFell;
        holder.buffer.resize(std::max<size_t>(holder.buffer.size(), BlkCRecSize(f.h, static_cast<u32>(length))));
        std::memcpy(holder.buffer.data() + r, data.data(), length);
        ASSERT_GE(BlkCUpd(f.h, some->first, holder.buffer.data(), static_cast<u32>(r + length), 0, f.context,
                          &holder.held),
                  0);
      } else if (random() % 2 == 0) {
        std::vector<u8> buffer(BlkCRecSize(f.h, static_cast<u32>(length)));
        std::memcpy(buffer.data() + r, data.data(), length);
        ASSERT_GE(BlkCUpd(f.h, some->first, buffer.data(), static_cast<u32>(r + length), 0, f.context), 0);
      } else {
        // A fresh holder: read first, then rewritten through what it holds.
        Holder holder;
        holder.buffer.resize(BlkCRecSize(f.h, static_cast<u32>(std::max(length, some->second.size()))));
        u32 dataLength = 0;
        ASSERT_GE(BlkCRead(f.h, some->first, static_cast<u32>(holder.buffer.size()), holder.buffer.data(), dataLength,
                           0, f.context, &holder.held),
                  0);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(holder.buffer.data() + r), dataLength), some->second);
        std::memcpy(holder.buffer.data() + r, data.data(), length);
        ASSERT_GE(BlkCUpd(f.h, some->first, holder.buffer.data(), static_cast<u32>(r + length), 0, f.context,
                          &holder.held),
                  0);
        holders[some->first] = std::move(holder);
      }
      some->second = data;
    } else {
      ASSERT_GE(BlkDelet(f.h, some->first, nullptr, f.context), 0);
      records.erase(some);
    }
  };
  auto matches = [&](const std::map<u32, std::string>& records) {
    for (const auto& [id, data] : records) {
      if (read(id) != data) return "record " + std::to_string(id) + " differs";
    }
    return std::string();
  };
  // First a record rewritten in place and deleted, whose clusters a
  // smaller record and its neighbour take again: the new record is
  // rewritten at the deleted one's size.
  {
    std::map<u32, std::string> records;
    Begin();
    for (int i = 0; i < 3; ++i) step(records, 0, 100);
    const u32 gone = records.begin()->first;
    step(records, 3, 100);  // the first record, in place
    Commit();
    Begin();
    records.erase(gone);
    ASSERT_GE(BlkDelet(f.h, gone, nullptr, f.context), 0);
    Commit();
    Begin();
    for (int i = 0; i < 64 && (records.count(gone) == 0 || records.count(gone + 1) == 0); ++i) {
      step(records, 0, 20);
    }
    ASSERT_EQ(records.count(gone) + records.count(gone + 1), 2u) << "one-cluster records take the two clusters";
    std::string data = bytes(100);
    std::vector<u8> buffer(BlkCRecSize(f.h, 100));
    std::memcpy(buffer.data() + r, data.data(), data.size());
    ASSERT_GE(BlkCUpd(f.h, gone, buffer.data(), r + 100, 0, f.context), 0);
    records[gone] = data;
    ASSERT_EQ(matches(records), "");
    Commit();
    committed = records;
  }
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    std::map<u32, std::string> records = committed;
    Begin();
    for (int i = 0, n = 1 + static_cast<int>(random() % 6); i < n; ++i) step(records);
    if (random() % 3 == 0) {
      std::map<u32, std::string> inner = records;
      ASSERT_GE(f.manager->Begin(f.context, 1, 1), 0);
      for (int i = 0, n = 1 + static_cast<int>(random() % 6); i < n; ++i) step(inner);
      ASSERT_EQ(matches(inner), "");
      ASSERT_GE(f.manager->Abort(f.context, 1, 1), 0);
      for (int i = 0, n = static_cast<int>(random() % 3); i < n; ++i) step(records);
    }
    ASSERT_EQ(matches(records), "");
    if (random() % 3 == 0) {
      Abort();
    } else {
      Commit();
      committed = records;
    }
    ASSERT_EQ(matches(committed), "");
  }
  // Held heads that had fallen were given (those that stand: below).
  EXPECT_GT(heldFell, 0);
  ASSERT_EQ(f.Reopen(), 0);
  EXPECT_EQ(matches(committed), "");
  u32 entries = 0, freeClusters = 0, corrections = 0;
  EXPECT_EQ(BlkCheck(f.h, entries, freeClusters, corrections, nullptr, f.context), 0);
  EXPECT_EQ(corrections, 0u);
}

TEST_P(BlkTxnTest, AHeadHeldWithARecordsBufferServesItsRewritesOnlyWhileNoClustersMoved) {
  // A record of three clusters read into a buffer with its head held,
  // something done, then the record rewritten at the same size through
  // that buffer. A held head that stood after the record's clusters
  // changed would write them where the file no longer has them, or take
  // the record for one of another size and leave clusters to nobody.
  if (BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "levels of storage files";
  ASSERT_EQ(f.Reopen(MODE_RW | mode_denywr), 0);
  callback = BlkSetCallback(f.h, nullptr, nullptr);
  const u32 r = f.h->recordHeader;
  auto image = [&](char fill, u32 length) {
    MemFile mf;
    EXPECT_EQ(mf.SizeSet(static_cast<int>(r + length)), 0);
    std::memset(mf.GetPtr(static_cast<int>(r)), fill, length);
    return mf;
  };
  auto make = [&](char fill, u32 length) {
    MemFile mf = image(fill, length);
    u32 id = 0;
    EXPECT_GE(BlkMfNew(f.h, id, r + length, &mf, 0, f.context), 0);
    return id;
  };
  struct Case {
    const char* what;
    bool stands;
    // Done between the read and the rewrite of `held` (3 clusters long,
    // between two others); may leave its own buffer and hold in `buffer`.
    std::function<void(u32 held, u32 other, std::vector<u8>& buffer, BlkHeldHead& hold)> between;
  };
  const u32 big = 3 * f.h->clusterSize - r;  // three clusters
  const Case cases[] = {
      {"nothing", true, [](u32, u32, std::vector<u8>&, BlkHeldHead&) {}},
      {"another record rewritten in place", true,
       [&](u32, u32 other, std::vector<u8>&, BlkHeldHead&) {
         std::vector<u8> bytes(BlkCRecSize(f.h, 10), 'o');
         ASSERT_GE(BlkCUpd(f.h, other, bytes.data(), r + 10, 0, f.context), 0);
       }},
      {"a new record", true, [&](u32, u32, std::vector<u8>&, BlkHeldHead&) { (void)make('n', 30); }},
      {"another record deleted", false,
       [&](u32, u32 other, std::vector<u8>&, BlkHeldHead&) {
         ASSERT_GE(BlkDelet(f.h, other, nullptr, f.context), 0);
       }},
      {"the record grown and shrunk back to three clusters elsewhere", false,
       [&](u32 held, u32, std::vector<u8>&, BlkHeldHead&) {
         MemFile grown = image('g', 6 * f.h->clusterSize);
         ASSERT_GE(BlkMfUpd(f.h, held, r + 6 * f.h->clusterSize, &grown, 0, nullptr, f.context), 0);
         MemFile back = image('b', big);
         ASSERT_GE(BlkMfUpd(f.h, held, r + big, &back, 0, nullptr, f.context), 0);
       }},
      {"an inner level that deleted the record and made a one-cluster one there, aborted", false,
       [&](u32 held, u32, std::vector<u8>& buffer, BlkHeldHead& hold) {
         ASSERT_GE(f.manager->Begin(f.context, 1, 1), 0);
         ASSERT_GE(BlkDelet(f.h, held, nullptr, f.context), 0);
         // The new record's buffer and hold take the place of the read's.
         std::vector<u8> made(BlkCRecSize(f.h, 10), 'm');
         u32 id = 0;
         ASSERT_GE(BlkCNew(f.h, id, made.data(), r + 10, 0, f.context, &hold), 0);
         ASSERT_EQ(id, held) << "the freed clusters' first is taken again";
         buffer = made;
         ASSERT_GE(f.manager->Abort(f.context, 1, 1), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Begin();
    const u32 before = make('x', 20);
    const u32 held = make('h', big);
    const u32 other = make('y', 20);
    (void)before;
    Commit();
    const std::string sound = f.Consistency();  // no case may add to what it says
    Begin();
    std::vector<u8> buffer(BlkCRecSize(f.h, big));
    BlkHeldHead hold;
    u32 dataLength = 0;
    ASSERT_EQ(BlkCRead(f.h, held, static_cast<u32>(buffer.size()), buffer.data(), dataLength, 0, f.context, &hold),
              0);
    ASSERT_NE(hold.view, 0u);
    ASSERT_TRUE(BlkHeldHeadStands(f.h, f.context, hold));
    c.between(held, other, buffer, hold);
    EXPECT_EQ(BlkHeldHeadStands(f.h, f.context, hold), c.stands);
    buffer.resize(std::max<size_t>(buffer.size(), BlkCRecSize(f.h, big)));
    std::memset(buffer.data() + r, 'w', big);
    ASSERT_GE(BlkCUpd(f.h, held, buffer.data(), r + big, 0, f.context, &hold), 0);
    if (c.stands) {
        EXPECT_TRUE(BlkHeldHeadStands(f.h, f.context, hold)) << "the rewrite in place holds its head";
    }
    Commit();
    MemFile mf;
    u32 length = 0;
    ASSERT_EQ(BlkMfRead(f.h, held, length, &mf, 0, nullptr, f.context), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mf.GetPtr(static_cast<int>(r))), length - r),
              std::string(big, 'w'));
    EXPECT_EQ(f.Consistency(), sound);
    u32 entries = 0, freeClusters = 0, corrections = 0;
    EXPECT_EQ(BlkCheck(f.h, entries, freeClusters, corrections, nullptr, f.context), 0);
    EXPECT_EQ(corrections, 0u);
  }
  // A file that another opener may write holds nothing.
  ASSERT_EQ(f.Reopen(MODE_RW | mode_denyno), 0);
  callback = BlkSetCallback(f.h, nullptr, nullptr);
  Begin();
  const u32 id = make('s', 20);
  std::vector<u8> buffer(BlkCRecSize(f.h, 20));
  BlkHeldHead hold;
  u32 dataLength = 0;
  ASSERT_GE(BlkCRead(f.h, id, static_cast<u32>(buffer.size()), buffer.data(), dataLength, 0, f.context, &hold), 0);
  EXPECT_EQ(hold.view, 0u);
  ASSERT_GE(BlkCUpd(f.h, id, buffer.data(), r + 20, 0, f.context, &hold), 0);
  EXPECT_EQ(hold.view, 0u);
  Commit();
}

TEST_P(BlkTxnTest, HeaderWritesOutsideCommitsRunInTheirOwnTransaction) {
  if (!BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "counts the memory files' writes";
  EXPECT_EQ(f.files.headerWritesOutside, 0);  // creation included
  f.h->MarkHeaderChanged();
  ASSERT_EQ(BlkTruncateLogical(f.h, nullptr), 0);
  EXPECT_EQ(f.h->capacity, f.h->used);
  f.h->MarkHeaderChanged();
  ASSERT_EQ(BlkClose(f.h), 0);
  EXPECT_EQ(f.files.headerWritesOutside, 0);
  EXPECT_GE(f.memManager.commits, 3);
}

TEST_P(BlkTxnTest, SecondCallbackHearsEveryPhase) {
  struct Counting : TransactionCallback {
    int started = 0, committing = 0, committed = 0, aborted = 0;
    int Started(NxTransactionContext*) override { return ++started, 0; }
    int StartCommitting(NxTransactionContext*, int r) override { return ++committing, r; }
    int Committed(NxTransactionContext*) override { return ++committed, 0; }
    int Aborted(NxTransactionContext*) override { return ++aborted, 0; }
  };
  auto* second = new Counting();
  EXPECT_EQ(BlkSetCallback(f.h, second, callback), callback);
  Begin();
  Commit();
  Begin();
  Abort();
  EXPECT_EQ(second->started, 2);
  EXPECT_EQ(second->committing, 1);
  EXPECT_EQ(second->committed, 1);
  EXPECT_EQ(second->aborted, 1);
}

TEST_P(BlkTxnTest, ARecordMadeByALaterCallbackWhileCommittingIsInTheWrittenHeader) {
  // A partner of the chain that writes a record of its own while the
  // transaction commits, as a runtime record is written.
  struct Writing : TransactionCallback {
    explicit Writing(BlkFileFixture* file) : f(file) {}
    int StartCommitting(NxTransactionContext*, int r) override {
      if (count != 0) made = f->Record(count);
      return r;
    }
    BlkFileFixture* f;
    u32 count = 0;
    u32 made = 0;
  };
  for (u32 count : {1u, 90u}) {  // from the free store, and growing the file
    SCOPED_TRACE(count);
    auto* writing = new Writing(&f);
    callback = BlkSetCallback(f.h, writing, callback);
    writing->count = count;
    Begin();  // nothing else changes in this transaction
    Commit();
    ASSERT_NE(writing->made, 0u);
    const u32 used = f.h->used;
    ASSERT_EQ(f.Reopen(), 0);
    EXPECT_EQ(f.h->used, used);
    EXPECT_EQ(f.Consistency(), "");
    callback = BlkSetCallback(f.h, nullptr, nullptr);
  }
}

// Transactions of random work, each committed, aborted, or cut by a crash
// that drops everything not committed. After each the reopened file holds
// exactly the committed records and a sound free store.
INSTANTIATE_TEST_SUITE_P(Backends, BlkTxnTest, ::testing::ValuesIn(BlkTransactionBackends()),
                         BlkBackendParamName());

class BlkCrashTest : public ::testing::TestWithParam<BlkBackend> {};

TEST_P(BlkCrashTest, ACrashAtAnyPointLeavesTheCommittedStateSound) {
  NxTransactionContext context;
  BlkFileFixture f(64, 7, nullptr, 10, GetParam());
  f.context = &context;
  BlkSetCallback(f.h, nullptr, nullptr);
  std::mt19937 random(4711);
  std::map<u32, u32> committed = f.records;
  for (int round = 0; round < 60; ++round) {
    ASSERT_GE(f.Begin(), 1);
    int steps = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < steps; ++i) {
      if (random() % 3 != 0 || f.records.empty()) {
        u32 size = random() % 5 == 0 ? 64 + random() % 200 : 1 + random() % 10;
        ASSERT_NE(f.Record(size), 0u);
      } else {
        auto it = f.records.begin();
        std::advance(it, random() % f.records.size());
        ASSERT_EQ(f.Free(it->first), 0);
      }
    }
    int end = static_cast<int>(random() % 4);
    if (end <= 1) {
      ASSERT_EQ(f.Commit(), 0);
      committed = f.records;
    } else if (end == 2) {
      ASSERT_EQ(f.Abort(), 0);
      f.records = committed;
    } else {
      f.records = committed;
      ASSERT_GE(f.CrashAndReopen(), 0);
      BlkSetCallback(f.h, nullptr, nullptr);
    }
    ASSERT_EQ(f.Consistency(), "") << "round " << round << " end " << end;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkCrashTest, ::testing::ValuesIn(BlkTransactionBackends()),
                         BlkBackendParamName());

// The storage file owns the transaction callback: installing a new one
// hands the old chain back to go, and the last goes with the file. A file
// without a manager keeps it beside its handle.
class BlkCallbackOwnershipTest : public ::testing::TestWithParam<BlkBackend> {};

TEST_P(BlkCallbackOwnershipTest, EachCallbackIsOwnedOnceAndGoesWithTheFile) {
  struct Watched : TransactionCallback {
    explicit Watched(int* goneIn) : gone(goneIn) {}
    ~Watched() override { ++*gone; }
    int* gone;
  };
  int gone = 0;
  BlkFileFixture f(64, 7, nullptr, 10, GetParam());
  BlkTransactionCallback* first = BlkSetCallback(f.h, new Watched(&gone), nullptr);
  EXPECT_EQ(f.h->tbh->GetCallback(), first);
  BlkTransactionCallback* second = BlkSetCallback(f.h, new Watched(&gone), nullptr);
  EXPECT_EQ(gone, 1);  // the first chain went with its replacement
  EXPECT_EQ(f.h->tbh->GetCallback(), second);
  EXPECT_EQ(BlkSetCallback(f.h, new Watched(&gone), second), second);
  EXPECT_EQ(gone, 1);
  ASSERT_EQ(BlkClose(f.h), 0);
  EXPECT_EQ(gone, 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkCallbackOwnershipTest,
                         ::testing::ValuesIn(BlkStorageBackends()), BlkBackendParamName());

}  // namespace
