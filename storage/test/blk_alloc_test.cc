// Cluster allocation and the free-store tree of a block file.
#include <gtest/gtest.h>

#include <random>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "storage/test/blk_test_util.h"

namespace {

// Runs over memory and over storage files.
class BlkAllocTest : public ::testing::TestWithParam<BlkBackend> {
 protected:
  BlkFileFixture f{64, 7, nullptr, 10, GetParam()};
  blkh_t* h() { return f.h; }

  u32 Alloc(u32 count) {
    u32 cluster = 0;
    EXPECT_GE(_blkgetblk(f.h, nullptr, count, cluster, BLK_KIND_RECORD, 0), 0);
    return cluster;
  }
  FreeStoreContents Contents() {
    FreeStoreContents fs;
    EXPECT_EQ(ReadFreeStore(f.h, fs), 0);
    return fs;
  }
};

TEST_P(BlkAllocTest, SmallestSizeFirstAndLowestClusterWithinIt) {
  u32 first = f.Record(1);
  for (int i = 1; i < 50; ++i) f.Record(1);
  for (u32 c : {first + 39, first + 11, first + 24}) ASSERT_EQ(f.Free(c), 0);
  EXPECT_EQ(Alloc(1), first + 11);
  EXPECT_EQ(Alloc(1), first + 24);
  EXPECT_EQ(Alloc(1), first + 39);
}

TEST_P(BlkAllocTest, SplitFreesTheRemainder) {
  f.Record(1);
  u32 seven = f.Record(7);
  f.Record(1);
  ASSERT_EQ(f.Free(seven), 0);
  u32 got = Alloc(5);
  EXPECT_EQ(got, seven);
  f.PlaceRecord(got, 5);
  FreeStoreContents fs = Contents();
  ASSERT_EQ(fs.entries.size(), 1u);
  EXPECT_EQ(fs.entries.begin()->first, seven + 5);
  EXPECT_EQ(fs.entries.begin()->second, 2u);
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkAllocTest, BestFitAmongNearSizesInAnIntervalList) {
  struct Case {
    std::vector<u32> sizes;  // freed in this order
    size_t expectedIndex;
    u32 remainder;
  } cases[] = {
      {{103, 102, 103}, 1, 1},
      {{103, 103}, 1, 2},  // equal sizes: the last one seen
  };
  for (const Case& c : cases) {
    BlkFileFixture g;
    std::vector<u32> starts;
    for (u32 size : c.sizes) {
      starts.push_back(g.Record(size));
      g.Record(1);
    }
    for (u32 start : starts) ASSERT_EQ(g.Free(start), 0);
    u32 cluster = 0;
    ASSERT_EQ(_blkgetblk(g.h, nullptr, 101, cluster, BLK_KIND_RECORD, 0), 0);
    EXPECT_EQ(cluster, starts[c.expectedIndex]);
    g.PlaceRecord(cluster, 101);
    FreeStoreContents fs;
    ASSERT_EQ(ReadFreeStore(g.h, fs), 0);
    EXPECT_EQ(fs.entries.count(cluster + 101), 1u);
    EXPECT_EQ(fs.entries[cluster + 101], c.remainder);
    EXPECT_EQ(g.Consistency(), "");
  }
}

TEST_P(BlkAllocTest, MergingOnBothSidesLeavesOneEntryTaggedAtBothEnds) {
  f.Record(1);
  u32 a = f.Record(3);
  u32 b = f.Record(4);
  u32 c = f.Record(5);
  f.Record(1);
  ASSERT_EQ(f.Free(a), 0);
  ASSERT_EQ(f.Free(c), 0);
  ASSERT_EQ(f.Free(b), 0);
  FreeStoreContents fs = Contents();
  ASSERT_EQ(fs.entries.size(), 1u);
  EXPECT_EQ(fs.entries.begin()->first, a);
  EXPECT_EQ(fs.entries.begin()->second, 12u);
  EXPECT_EQ(h()->freeEntries, 1u);
  EXPECT_EQ(h()->freeClusters, 12u);
  // The former tags inside the merged area are no longer tags of areas.
  for (u32 inner : {a + 2, b, c}) {
    rechead tag;
    ASSERT_EQ(_blkrhdrd(h(), nullptr, inner, GetBlkBuf(h()), tag), 0);
    EXPECT_EQ(tag.kind, BLK_KIND_INVALID) << inner;
  }
  EXPECT_EQ(f.Consistency(), "");
  // The merged area serves a request bigger than any of its parts.
  EXPECT_EQ(Alloc(12), a);
}

TEST_P(BlkAllocTest, FreeingAtTheEndLowersTheHighWaterMark) {
  // A first free makes the spare nodes, at the end of the used range.
  u32 one = f.Record(1);
  f.Record(1);
  ASSERT_EQ(f.Free(one), 0);
  u32 middle = f.Record(3);
  u32 last = f.Record(4);
  u32 used = h()->used;
  ASSERT_EQ(f.Free(last), 0);
  EXPECT_EQ(h()->used, used - 4);
  EXPECT_EQ(h()->freeEntries, 1u);
  // A free area before the end goes with the last record.
  last = f.Record(4);
  ASSERT_EQ(f.Free(middle), 0);
  EXPECT_EQ(h()->freeEntries, 2u);
  ASSERT_EQ(f.Free(last), 0);
  EXPECT_EQ(h()->freeEntries, 1u);
  EXPECT_EQ(h()->freeClusters, 1u);
  EXPECT_EQ(h()->used, middle - 1);
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkAllocTest, ResizingInPlaceAtTheEndAndByForwardMerge) {
  f.Record(1);
  u32 r = f.Record(2);
  u32 newStart = 0;
  ASSERT_EQ(_blkchgblk(h(), nullptr, r, 2, 0, 6, newStart, 0), 0);
  EXPECT_EQ(newStart, r);
  EXPECT_EQ(h()->used, r + 5);
  f.records[r] = 6;
  u32 next = f.Record(3);
  f.Record(1);
  ASSERT_EQ(f.Free(next), 0);
  // Growing into the free area after it keeps the record where it is.
  ASSERT_EQ(_blkchgblk(h(), nullptr, r, 6, 0, 8, newStart, 0), 0);
  EXPECT_EQ(newStart, r);
  f.records[r] = 8;
  EXPECT_EQ(f.Consistency(), "");
  // Shrinking gives the tail back.
  ASSERT_EQ(_blkchgblk(h(), nullptr, r, 8, 0, 2, newStart, 0), 0);
  f.records[r] = 2;
  EXPECT_EQ(Contents().entries.at(r + 2), 7u);
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkAllocTest, SpareNodesComeTenAtATime) {
  f.Record(1);
  u32 big = f.Record(100);
  f.Record(1);
  u32 one = f.Record(1);
  f.Record(1);
  u32 used = h()->used;
  ASSERT_EQ(f.Free(big), 0);
  // One run of ten nodes at the end: a list node and an index node in use.
  EXPECT_EQ(h()->used, used + 10 * h()->nodeClusters);
  FreeStoreContents fs = Contents();
  EXPECT_EQ(fs.nodes.size(), 10u);
  // The interval lists are searched only while more is free than asked.
  ASSERT_EQ(f.Free(one), 0);
  EXPECT_NE(_fspGetRootItemN(h(), BLK_ROOT_INTERVAL), 0u);
  u32 got = Alloc(100);
  EXPECT_EQ(got, big);
  f.PlaceRecord(got, 100);
  EXPECT_EQ(f.Consistency(), "");
}

TEST_P(BlkAllocTest, GrowthErrorsAndTheOverflowCode) {
  if (!BlkBackendIsMemory(GetParam())) GTEST_SKIP() << "growth limits of the memory files";
  // Partial growth that still fits answers the warning.
  f.files.growLimit = f.h->tbh->Clusters(nullptr) + 3;
  u32 cluster = 0;
  u32 room = h()->capacity - h()->used;
  EXPECT_EQ(_blkgetblk(h(), nullptr, room + 2, cluster, BLK_KIND_RECORD, 0),
            SEC_WRN_DISK_NEARLY_FULL);
  // A full disk leaves used as it was.
  f.files.growFails = true;
  u32 used = h()->used;
  EXPECT_EQ(_blkgetblk(h(), nullptr, 50, cluster, BLK_KIND_RECORD, 0), SEC_ERR_DISK_FULL);
  EXPECT_EQ(h()->used, used);
  // Past 32-bit cluster numbers: -350 and the growth message.
  h()->capacity = 0xFFFFFFF0u;
  h()->used = 0xFFFFFFF0u;
  EXPECT_EQ(_blkgetblk(h(), nullptr, 0x20, cluster, BLK_KIND_RECORD, 0), SEC_ERR_FILE_TOO_LARGE);
  EXPECT_EQ(h()->used, 0xFFFFFFF0u);
  ASSERT_FALSE(f.callback.texts.empty());
  EXPECT_NE(f.callback.texts.back().find("Attempt to grow database with usedblk: 4294967280 "
                                         "totalblk: 4294967280 by 32 cluster failed."),
            std::string::npos);
  EXPECT_EQ(f.callback.codes.back(), NxSecMapErrorCodes(SEC_ERR_FILE_TOO_LARGE));
}

TEST_P(BlkAllocTest, StorageClusterHandsOutItsRunInOrder) {
  ASSERT_EQ(BlkBeginStorageCluster(h(), nullptr, 6), 0);
  EXPECT_EQ(BlkBeginStorageCluster(h(), nullptr, 2), SEC_ERR_STORAGE_CLUSTER);
  u32 a = 0, b = 0, c = 0;
  ASSERT_EQ(_blkgetblkFromCluster(h(), nullptr, 2, a), 0);
  ASSERT_EQ(_blkgetblkFromCluster(h(), nullptr, 3, b), 0);
  EXPECT_EQ(b, a + 2);
  EXPECT_EQ(_blkgetblkFromCluster(h(), nullptr, 2, c), SEC_ERR_STORAGE_CLUSTER);
  EXPECT_EQ(BlkEndStorageCluster(h(), nullptr), SEC_ERR_STORAGE_CLUSTER);  // one left
  ASSERT_EQ(_blkgetblkFromCluster(h(), nullptr, 1, c), 0);
  EXPECT_EQ(BlkEndStorageCluster(h(), nullptr), 0);
  EXPECT_EQ(BlkEndStorageCluster(h(), nullptr), SEC_ERR_STORAGE_CLUSTER);
}

TEST_P(BlkAllocTest, ACancelledStorageClusterLeavesRecordsToTheFreeStore) {
  ASSERT_EQ(BlkBeginStorageCluster(h(), nullptr, 6), 0);
  u32 a = 0;
  ASSERT_EQ(_blkgetblkFromCluster(h(), nullptr, 2, a), 0);
  BlkCancelStorageCluster(h());  // four clusters were never used
  EXPECT_FALSE(h()->scActive);
  u32 b = 0;
  EXPECT_EQ(_blkgetblkFromCluster(h(), nullptr, 1, b), SEC_ERR_STORAGE_CLUSTER);
  EXPECT_EQ(BlkBeginStorageCluster(h(), nullptr, 3), 0) << "a new run can begin";
  BlkCancelStorageCluster(h());
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkAllocTest, ::testing::ValuesIn(BlkStorageBackends()),
                         BlkBackendParamName());

TEST(BlkVersion1Test, PairsTagsAndEmptyNodesHandedOut) {
  BlkFileFixture f(64, 1);
  u32 x = f.Record(8);
  f.Record(1);
  ASSERT_EQ(f.Free(x), 0);
  rechead tag;
  ASSERT_EQ(_blkrhdrd(f.h, nullptr, x, GetBlkBuf(f.h), tag), 0);
  EXPECT_EQ(tag.kind, BLK_KIND_FREE);
  EXPECT_EQ(tag.length, 7u * 64 + 1);
  const u8* pair = f.h->head.data() + BLK_OFF_ROOT_V1 + 8 * 7;
  EXPECT_EQ(BlkLoad32(pair, STOR_FMT_INTEL), 1u);
  u32 node = BlkLoad32(pair + 4, STOR_FMT_INTEL);
  EXPECT_EQ(node, tag.link);
  EXPECT_EQ(f.Consistency(), "");
  u32 cluster = 0;
  ASSERT_EQ(_blkgetblk(f.h, nullptr, 8, cluster, BLK_KIND_RECORD, 0), 0);
  EXPECT_EQ(cluster, x);
  // The emptied node has the requested size: it is the next area.
  ASSERT_EQ(_blkgetblk(f.h, nullptr, 8, cluster, BLK_KIND_RECORD, 0), 0);
  EXPECT_EQ(cluster, node);
  EXPECT_EQ(BlkLoad32(pair + 4, STOR_FMT_INTEL), 0u);
  f.PlaceRecord(x, 8);
  f.PlaceRecord(node, 8);
  EXPECT_EQ(f.Consistency(), "");
}

// Random allocations, frees and resizes; after every step records, free
// entries and nodes cover the used range exactly once and every free area
// carries its tags.
class BlkAllocModelTest : public ::testing::TestWithParam<BlkBackend> {};

TEST_P(BlkAllocModelTest, RandomWorkKeepsTheAllocationStateSound) {
  struct Config {
    u32 version, cs;
  } configs[] = {{7, 64}, {4, 512}, {3, 64}, {1, 64}};
  for (const Config& config : configs) {
    {
      const u32 version = config.version, cs = config.cs;
      BlkFileFixture f(cs, version, nullptr, 10, GetParam());
      std::mt19937 random(17 + version + cs);
      for (int step = 0; step < 300; ++step) {
        int what = static_cast<int>(random() % 10);
        u32 size = random() % 4 == 0 ? 1 + random() % 300 : 1 + random() % 12;
        if (what < 5 || f.records.empty()) {
          ASSERT_NE(f.Record(size), 0u);
        } else {
          auto it = f.records.begin();
          std::advance(it, random() % f.records.size());
          if (what < 8) {
            ASSERT_EQ(f.Free(it->first), 0);
          } else {
            u32 start = it->first, old = it->second, moved = 0;
            ASSERT_GE(_blkchgblk(f.h, nullptr, start, old, 0, size, moved, 0), 0);
            f.records.erase(start);
            f.PlaceRecord(moved, size);
          }
        }
        std::string state = f.Consistency();
        ASSERT_EQ(state, "") << "version " << version << " cs " << cs << " step " << step;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BlkAllocModelTest, ::testing::ValuesIn(BlkStorageBackends()),
                         BlkBackendParamName());

}  // namespace
