// Analysis of a block file: conflicts and their causes, free-store defects,
// leaks after a crash, and a model test of records through commits,
// aborts, reopens and crashes, checked against a map and by the analysis.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxsecerr.h"
#include "storage/blk_record.h"
#include "storage/test/blk_test_util.h"

namespace {

// Puts records into block files made by BlkFileFixture, damages or stretches some of those files
// on purpose, then runs BlkAnalyseObj::Analyse and compares its counters and items with what was
// arranged. Sort groups the items for tests that look at single findings, while the others read
// the counters directly. Content starts kR bytes into a buffer, behind the record head, so lengths
// passed to and returned by the record calls include kR.
constexpr u32 kR = BLK_RH_SIZE;

// The pointers are filled in by BlkAnalyseObj::Get and never deleted here, so use them only while
// the analysis object lives.
struct Findings {
  std::vector<BlkAnalyseItem*> conflicts, causes, leaks, defects, mergeable;
};

// Equal starts are allowed in the order check, as a conflict and its causes can begin at the same
// cluster. An item that matches none of the casts is dropped without a failure.
Findings Sort(const BlkAnalyseObj& analysis) {
  Findings out;
  for (u32 i = 0; i < analysis.GetNum(); ++i) {
    BlkAnalyseItem* item = nullptr;
    EXPECT_EQ(analysis.Get(item, i), 0);
    if (i > 0) {
      BlkAnalyseItem* before = nullptr;
      EXPECT_EQ(analysis.Get(before, i - 1), 0);
      EXPECT_LE(before->start, item->start) << "findings are sorted";
    }
    // Causes must be tested first: they also answer cast2BlkAnalyseConflict, so the next branch
    // would otherwise take them for conflicts.
    if (item->cast2BlkAnalyseCause() != nullptr) {
      out.causes.push_back(item);
    } else if (item->cast2BlkAnalyseConflict() != nullptr) {
      out.conflicts.push_back(item);
    } else if (item->cast2BlkAnalyseLeak() != nullptr) {
      out.leaks.push_back(item);
    } else if (item->cast2BlkAnalyseFsmDefect() != nullptr) {
      out.defects.push_back(item);
    } else if (item->cast2BlkAnalyseMergeable() != nullptr) {
      out.mergeable.push_back(item);
    }
  }
  return out;
}

// Returns the id of the new record. Positive results count as success, and an id of 0 means that
// none was handed out.
u32 NewRecord(blkh_t* h, const std::string& data, NxTransactionContext* ctx = nullptr) {
  MemFile mf;
  mf.SizeSet(static_cast<int>(kR + data.size()));
  std::memcpy(mf.GetPtr(kR), data.data(), data.size());
  u32 id = 0;
  EXPECT_GE(BlkMfNew(h, id, static_cast<u32>(kR + data.size()), &mf, 0, ctx), 0);
  return id;
}

TEST(BlkAnalyseTest, ASoundFileHasNoFindings) {
  BlkFileFixture f;
  std::vector<u32> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(NewRecord(f.h, std::string(1 + i * 13, 'a')));
  // Frees indexes 0, 3, up to 27, ten of the thirty, which leaves the 20 records expected below.
  for (int i = 0; i < 30; i += 3) ASSERT_EQ(BlkDelet(f.h, ids[i], nullptr, nullptr), 0);
  BlkAnalyseObj analysis(0, 0, &f.h->section, nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  EXPECT_EQ(analysis.GetNum(), 0u);
  EXPECT_EQ(analysis.records, 20u);
  EXPECT_EQ(analysis.freeClusters, f.h->freeClusters);
  EXPECT_EQ(analysis.freeEntries, f.h->freeEntries);
  EXPECT_GT(analysis.nodes, 0u);
}

TEST(BlkAnalyseTest, ARecordOverAFreeEntryIsOneConflictWithTwoCauses) {
  BlkFileFixture f;
  u32 a = f.Record(3);
  // Keeps the area at a away from the end of the used range, where freeing would lower the
  // high-water mark instead of leaving a free entry.
  f.Record(2);
  ASSERT_EQ(f.Free(a), 0);
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  // Looked up before the record is placed, while the free store and the clusters still agree.
  const u32 node = fs.listedIn.at(a);
  f.PlaceRecord(a, 3);  // a record head where the free store lists the area

  BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  Findings found = Sort(analysis);
  ASSERT_EQ(found.conflicts.size(), 1u);
  auto* conflict = found.conflicts[0]->cast2BlkAnalyseConflict();
  EXPECT_EQ(conflict->start, a);
  EXPECT_EQ(conflict->count, 3u);
  EXPECT_EQ(conflict->kind, BLK_ANA_RECORD | BLK_ANA_CONFLICT);
  // A free entry is owned by the node that lists it, a record by its own first cluster. The node
  // comes first because the free store is entered before the records.
  EXPECT_EQ(conflict->owners, (std::vector<u32>{node, a}));
  ASSERT_EQ(found.causes.size(), 2u);
  // Keyed by kind so that the checks don't depend on the order of the two causes.
  std::map<u32, BlkAnalyseConflict*> causes;
  for (BlkAnalyseItem* item : found.causes) causes[item->kind] = item->cast2BlkAnalyseConflict();
  BlkAnalyseConflict* freeCause = causes.at(0x2122u | BLK_ANA_CONFLICT);
  // In a cause, start names the owner, and otherStart with otherCount the disputed area.
  EXPECT_EQ(freeCause->start, node);
  EXPECT_EQ(freeCause->otherStart, a);
  EXPECT_EQ(freeCause->otherCount, 3u);
  BlkAnalyseConflict* recordCause = causes.at(0x2114u | BLK_ANA_CONFLICT);
  EXPECT_EQ(recordCause->start, a);
  EXPECT_EQ(recordCause->otherStart, a);
  EXPECT_EQ(analysis.recordsInConflicts, 1u);
  EXPECT_TRUE(found.leaks.empty());
}

// Clusters 30 and 40 are unclaimed, so those refusals come from the order alone: once a record is
// in, neither free entries nor nodes are taken. The last call covers clusters 99 and 100, which is
// past the end of a map made for 100.
TEST(BlkAnalyseTest, AFreeEntryAfterARecordIsRefused) {
  BlkAnalyseObj analysis(100, 0, nullptr, nullptr);
  BlkAnalyseMgr map(100);
  EXPECT_EQ(map.InsertRecord(10, 2, BLK_ANA_FREE, 5, analysis), 0);
  EXPECT_EQ(map.InsertRecord(20, 2, BLK_ANA_RECORD, 20, analysis), 0);
  EXPECT_EQ(map.InsertRecord(30, 2, BLK_ANA_FREE, 5, analysis), SEC_ERR_NOT_CONTIGUOUS);
  EXPECT_EQ(map.InsertRecord(40, 1, BLK_ANA_NODE, 40, analysis), SEC_ERR_NOT_CONTIGUOUS);
  EXPECT_EQ(map.InsertRecord(99, 2, BLK_ANA_RECORD, 99, analysis), SEC_ERR_END_OF_FILE);
}

TEST(BlkAnalyseTest, LoopsAndDamagedNodesAreFreeStoreDefects) {
  BlkFileFixture f;
  std::vector<u32> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(f.Record(1 + i));
  ASSERT_EQ(f.Free(ids[1]), 0);
  ASSERT_EQ(f.Free(ids[3]), 0);
  // The spare chain loops back to its head.
  const u32 spare = _fspGetRootItemN(f.h, BLK_ROOT_SPARE);
  ASSERT_NE(spare, 0u);
  BlkNode node;
  ASSERT_EQ(_fspload(f.h, nullptr, spare, node), 0);
  // The head now names itself as its successor, so a walk without loop detection would never end.
  BlkNodeSetNext(f.h, node, spare);
  ASSERT_EQ(_fspstore(f.h, nullptr, node), 0);
  {
    BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
    ASSERT_EQ(analysis.Analyse(f.h), 0);
    EXPECT_EQ(analysis.cycles, 1u);
    Findings found = Sort(analysis);
    ASSERT_EQ(found.defects.size(), 1u);
    EXPECT_EQ(found.defects[0]->start, spare);
    EXPECT_EQ(found.defects[0]->kind, BLK_ANA_NODE_CYCLE);
    EXPECT_TRUE(found.conflicts.empty());
  }
  // A damaged node of a size list.
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), SEC_ERR_FREE_STORE_337);
  const u32 listing = _fspGetRootItemN(f.h, 2);
  ASSERT_NE(listing, 0u);
  // The image is edited behind the handle, so nodes still held in memory would hide the damage.
  BlkForgetNodes(f.h, 0);
  auto& image = f.files.Image(f.name);
  // Cluster numbers start at 1 after the header: with two header clusters of 64 bytes, cluster 5
  // begins at (5 + 2 - 1) * 64 = 384. Flipping every bit guarantees that the byte changes.
  image.bytes[(listing + f.h->headerClusters - 1) * f.h->clusterSize + kR + 9] ^= 0xFF;
  BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  EXPECT_NE(analysis.options & BLK_ANA_OPT_FSP_DAMAGED, 0u);
  Findings found = Sort(analysis);
  // The looped spare chain is still in place, so this searches for the one defect instead of
  // counting them.
  bool damaged = false;
  for (BlkAnalyseItem* d : found.defects) damaged |= d->start == listing && d->kind == BLK_ANA_NODE_CHECKSUM;
  EXPECT_TRUE(damaged);
  EXPECT_FALSE(f.callback.informed.empty());
}

TEST(BlkAnalyseTest, ACrashGrownFileShowsItsLeaks) {
  BlkFileFixture f;
  for (int i = 0; i < 5; ++i) NewRecord(f.h, std::string(90, 'x'));
  ASSERT_EQ(f.Reopen(), 0);
  const u32 oldUsed = f.h->used;
  // The storage file grew by two steps that the header never heard of.
  const u32 step = (f.h->growth * 512) >> f.h->shift;
  auto& image = f.files.Image(f.name);
  image.bytes.resize(image.bytes.size() + 2 * step * f.h->clusterSize, 0);
  ASSERT_EQ(f.Reopen(), 0);
  ASSERT_GT(f.h->used, oldUsed);
  BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  Findings found = Sort(analysis);
  EXPECT_TRUE(found.conflicts.empty());
  // One leak may be reported as several items, hence the separate checks of the first and last;
  // the last must end exactly at used.
  ASSERT_EQ(analysis.leaks, 1u);
  EXPECT_EQ(analysis.leakedClusters, f.h->used - oldUsed);
  ASSERT_FALSE(found.leaks.empty());
  EXPECT_EQ(found.leaks.front()->start, oldUsed + 1);
  EXPECT_NE(found.leaks.back()->kind & BLK_ANA_UNCLOSED, 0u);
  EXPECT_EQ(found.leaks.back()->start + found.leaks.back()->count - 1, f.h->used);
}

// Random work on records in transactions that commit, abort, or end in a
// crash, with reopens between; the committed records are checked against
// a model after every round, and the analysis finds nothing.
class BlkModelTest : public ::testing::TestWithParam<BlkBackend> {};

TEST_P(BlkModelTest, RecordsFollowTheModelThroughCommitsAbortsReopensAndCrashes) {
  NxTransactionContext context;
  BlkFileFixture f(64, 7, nullptr, 10, GetParam());
  f.context = &context;
  BlkSetCallback(f.h, nullptr, nullptr);
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(20261215);
  std::map<u32, std::string> committed;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    // Work goes into a copy, which replaces committed only after a commit; after an abort or a
    // crash it is simply dropped.
    std::map<u32, std::string> model = committed;
    ASSERT_GE(f.Begin(), 1);
    const int steps = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < steps; ++i) {
      const u32 what = random() % 10;
      const u32 length = random() % 7 == 0 ? 200 + random() % 900 : 1 + random() % 120;
      std::string data(length, static_cast<char>('a' + random() % 26));
      // Draws 0 to 4 insert, 5 to 7 update, 8 and 9 delete. An empty model always inserts, since
      // the modulo below would divide by zero.
      if (what < 5 || model.empty()) {
        u32 id = NewRecord(f.h, data, &context);
        ASSERT_NE(id, 0u);
        model[id] = data;
        continue;
      }
      auto it = model.begin();
      std::advance(it, random() % model.size());
      if (what < 8) {
        MemFile mf;
        mf.SizeSet(static_cast<int>(kR + length));
        std::memcpy(mf.GetPtr(kR), data.data(), length);
        // The id must survive any change of length, as the model keeps its key.
        ASSERT_GE(BlkMfUpd(f.h, it->first, kR + length, &mf, 0, nullptr, &context), 0);
        it->second = data;
      } else {
        ASSERT_EQ(BlkDelet(f.h, it->first, nullptr, &context), 0);
        model.erase(it);
      }
    }
    // Half of the rounds commit, a quarter abort and a quarter crash.
    const u32 end = random() % 4;
    if (end <= 1) {
      ASSERT_EQ(f.Commit(), 0);
      committed = model;
    } else if (end == 2) {
      ASSERT_EQ(f.Abort(), 0);
    } else {
      ASSERT_GE(f.CrashAndReopen(), 0);
      BlkSetCallback(f.h, nullptr, nullptr);
    }
    if (round % 10 == 9) {
      ASSERT_EQ(f.Reopen(), 0);
      BlkSetCallback(f.h, nullptr, nullptr);
    }
    for (auto& [id, data] : committed) {
      MemFile mf;
      u32 length = 0;
      ASSERT_EQ(BlkMfRead(f.h, id, length, &mf, 0, nullptr, nullptr), 0) << id;
      ASSERT_EQ(std::string(reinterpret_cast<char*>(mf.GetPtr(kR)), length - kR), data) << id;
    }
    // The reads above prove that no committed record was lost; this walk proves that nothing from
    // an aborted or crashed round remained.
    BlkRecordIterator it(f.h, nullptr, BLK_KIND_RECORD);
    u32 seen = 0;
    while (it.Next() == 0) {
      ASSERT_EQ(committed.count(it.cluster), 1u) << "a record nobody committed at " << it.cluster;
      ++seen;
    }
    EXPECT_EQ(seen, committed.size());
    BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
    ASSERT_EQ(analysis.Analyse(f.h), 0);
    ASSERT_EQ(analysis.conflicts, 0u);
    ASSERT_EQ(analysis.leaks, 0u);
    ASSERT_EQ(analysis.GetNum(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkModelTest, ::testing::ValuesIn(BlkTransactionBackends()),
                         BlkBackendParamName());

}  // namespace
