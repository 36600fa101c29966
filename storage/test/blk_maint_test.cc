// Free-store maintenance: merging neighbours, conversion of older files,
// and slices that a crash cuts short.
#include <gtest/gtest.h>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxsecerr.h"
#include "storage/test/blk_test_util.h"

namespace {

// Frees the given records without merging, so that they stay neighbours
// of their own.
void FreeApart(BlkFileFixture& f, const std::vector<u32>& starts) {
  f.h->recordOptions |= BLK_OPT_NO_MERGE;
  for (u32 start : starts) ASSERT_EQ(f.Free(start), 0);
  f.h->recordOptions &= ~BLK_OPT_NO_MERGE;
}

int Merge(blkh_t* h, BlkMergeState& state) {
  BlkMergeState* p = &state;
  return BlkMerge(h, p, nullptr);
}

TEST(BlkMaintTest, MergingJoinsNeighboursIntoOneTaggedEntry) {
  BlkFileFixture f;
  u32 before = f.Record(1);
  u32 a = f.Record(2);
  u32 b = f.Record(3);
  u32 c = f.Record(4);
  f.Record(1);
  FreeApart(f, {a, b, c});
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  ASSERT_EQ(fs.entries.size(), 3u);

  BlkMergeState* allocated = nullptr;
  ASSERT_EQ(BlkMerge(f.h, allocated, nullptr), BLK_WRN_PARAM_ALLOCATED);
  ASSERT_EQ(BlkMerge(f.h, allocated, nullptr), 0);
  EXPECT_EQ(allocated->runs, 1);
  EXPECT_EQ(allocated->areas, 3);
  BlkParam* base = allocated;
  BlkFreeParam(nullptr, base);

  fs = FreeStoreContents();
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  EXPECT_EQ(fs.entries, (std::map<u32, u32>{{a, 9}}));
  EXPECT_EQ(f.Consistency(), "");
  EXPECT_EQ(f.records.count(before), 1u);
  BlkAnalyseObj analysis(0, BLK_ANA_OPT_FSP | BLK_ANA_OPT_RECORDS | BLK_ANA_OPT_LEAKS |
                                BLK_ANA_OPT_MERGEABLE,
                         nullptr, nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  EXPECT_EQ(analysis.GetNum(), 0u) << "nothing left to merge, nothing leaked";

  f.h->version = 2;
  BlkMergeState state;
  EXPECT_EQ(Merge(f.h, state), SEC_ERR_VERSION_TOO_OLD);
}

TEST(BlkMaintTest, MergingInSmallSlicesResumesWhereTheLastStopped) {
  BlkFileFixture f;
  std::vector<u32> starts;
  for (int i = 0; i < 12; ++i) starts.push_back(f.Record(1 + i % 3));
  f.Record(1);
  FreeApart(f, {starts[1], starts[2], starts[3], starts[6], starts[7], starts[10], starts[11]});
  BlkMergeState state;
  state.clusterCount = 3;
  int calls = 0;
  while (state.startCluster < f.h->used && calls < 100) {
    ASSERT_EQ(Merge(f.h, state), 0);
    ++calls;
  }
  EXPECT_GT(calls, 3);
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  EXPECT_EQ(fs.entries.size(), 3u);
  EXPECT_EQ(f.Consistency(), "");
  EXPECT_EQ(Merge(f.h, state), SEC_ERR_END_OF_FILE);
}

TEST(BlkMaintTest, AKillBetweenSliceCommitsLeavesACleanFileAndTheRunResumes) {
  MemTransactionManager manager;
  NxTransactionContext context;
  BlkFileFixture f(64, 7, &manager);
  BlkSetCallback(f.h, nullptr, nullptr);
  ASSERT_GE(manager.Begin(&context, 0, 1), 1);
  std::vector<u32> starts;
  for (int i = 0; i < 10; ++i) starts.push_back(f.Record(2));
  f.Record(1);
  FreeApart(f, {starts[0], starts[1], starts[2], starts[5], starts[6], starts[7]});
  ASSERT_EQ(manager.Commit(&context, 0, 1), 0);

  BlkMergeState state;
  state.clusterCount = starts[4] - 1;  // the first run only
  BlkMergeState* p = &state;
  ASSERT_EQ(BlkMerge(f.h, p, &context), 0);
  const BlkMergeState saved = state;
  // The next slice runs inside a transaction that a crash cuts off.
  state.clusterCount = 0xFFFFFFFFu;
  ASSERT_GE(manager.Begin(&context, 0, 1), 1);
  ASSERT_EQ(BlkMerge(f.h, p, &context), 0);
  manager.Crash();
  delete f.h;
  f.h = nullptr;
  ASSERT_EQ(f.Reopen(), 0);
  BlkSetCallback(f.h, nullptr, nullptr);
  BlkAnalyseObj analysis(0, 0, nullptr, nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  EXPECT_EQ(analysis.GetNum(), 0u);
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  EXPECT_EQ(fs.entries.size(), 4u) << "the first run joined, the second not yet";

  state = saved;
  state.clusterCount = 0xFFFFFFFFu;
  ASSERT_EQ(BlkMerge(f.h, p, &context), 0);
  fs = FreeStoreContents();
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  EXPECT_EQ(fs.entries, (std::map<u32, u32>{{starts[0], 6}, {starts[5], 6}}));
  EXPECT_EQ(f.Consistency(), "");
}

TEST(BlkMaintTest, ConvertingAVersion3FileTagsItsFreeAreasAndWritesVersion7) {
  BlkFileFixture f(64, 3);
  ASSERT_EQ(f.h->version, 3u);
  ASSERT_EQ(f.h->fspFormat, BLK_FSP_FORMAT_103);
  std::vector<u32> starts;
  for (u32 size : {2u, 1u, 5u, 1u, 70u, 1u}) starts.push_back(f.Record(size));
  ASSERT_EQ(f.Free(starts[0]), 0);
  ASSERT_EQ(f.Free(starts[2]), 0);
  ASSERT_EQ(f.Free(starts[4]), 0);
  BlkConvertState* state = nullptr;
  ASSERT_EQ(BlkConvert(f.h, state, nullptr), BLK_WRN_PARAM_ALLOCATED);
  ASSERT_EQ(BlkConvert(f.h, state, nullptr), 0);
  EXPECT_EQ(f.h->version, 7u);
  EXPECT_EQ(f.h->fspFormat, BLK_FSP_FORMAT_104);
  EXPECT_EQ(f.Consistency(), "") << "end tags included";
  ASSERT_EQ(f.Reopen(), 0);
  EXPECT_EQ(BlkGetVersion(f.h), 7u);
  EXPECT_EQ(f.h->fspFormat, BLK_FSP_FORMAT_104);
  EXPECT_EQ(f.Consistency(), "");

  // A version 7 file is left alone.
  const int writes = f.files.writes;
  ASSERT_EQ(BlkConvert(f.h, state, nullptr), 0);
  EXPECT_EQ(f.files.writes, writes);
  BlkParam* base = state;
  BlkFreeParam(nullptr, base);
}

// A version 1 file with areas freed in fixed pairs and in the list of large
// areas, one of its nodes emptied by an allocation, and a record at the end.
void BuildVersion1FreeStore(BlkFileFixture& f) {
  std::vector<u32> starts;
  for (u32 size : {1u, 7u, 1u, 2u, 5u, 4u, 58u, 59u, 70u, 100u, 300u, 1u, 3u}) {
    starts.push_back(f.Record(size));
    f.Record(1);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i != 1) {
      ASSERT_EQ(f.Free(starts[i]), 0);
    }
  }
  // Taking the 4-cluster area back leaves its pair's node empty.
  ASSERT_EQ(f.Record(4), starts[5]);
}

u32 HeaderWord(BlkFileFixture& f, u32 offset) {
  return BlkLoad32(f.files.Image(f.name).bytes.data() + offset, STOR_FMT_INTEL);
}

TEST(BlkMaintTest, ConvertingAVersion1FileKeepsEveryFreeAreaAndWritesVersion7) {
  // With clusters of 1024 bytes the old fixed pairs reach beyond the new
  // size lists: their areas move to the interval lists.
  for (u32 clusterSize : {64u, 1024u}) {
    SCOPED_TRACE(clusterSize);
    BlkFileFixture f(clusterSize, 1);
    ASSERT_EQ(f.h->version, 1u);
    BuildVersion1FreeStore(f);
    FreeStoreContents before;
    ASSERT_EQ(ReadFreeStore(f.h, before), 0);
    ASSERT_EQ(before.entries.size(), 11u);
    ASSERT_EQ(f.Consistency(), "");

    BlkConvertState* state = nullptr;
    ASSERT_EQ(BlkConvert(f.h, state, nullptr), BLK_WRN_PARAM_ALLOCATED);
    ASSERT_EQ(BlkConvert(f.h, state, nullptr), 0);
    BlkParam* base = state;
    BlkFreeParam(nullptr, base);
    EXPECT_EQ(f.h->version, 7u);
    EXPECT_EQ(f.h->fspFormat, BLK_FSP_FORMAT_104);
    EXPECT_EQ(f.h->classLimit, BLK_SIZE_CLASS_LIMIT);
    EXPECT_EQ(f.callback.informed,
              (std::vector<std::string>{"converting free store management 0", "tagging free areas 0"}));
    FreeStoreContents after;
    ASSERT_EQ(ReadFreeStore(f.h, after), 0);
    EXPECT_EQ(after.entries, before.entries);
    EXPECT_EQ(f.Consistency(), "") << "tagged at both ends, counters recounted";

    EXPECT_EQ(HeaderWord(f, BLK_OFF_VERSION), 7u);
    EXPECT_EQ(HeaderWord(f, BLK_OFF_FSP_FORMAT), BLK_FSP_FORMAT_104);
    EXPECT_EQ(HeaderWord(f, BLK_OFF_ENTRIES), 11u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(HeaderWord(f, BLK_OFF_RESERVED + 4 * i), 0xFFFFFFFFu);

    ASSERT_EQ(f.Reopen(), 0);
    EXPECT_EQ(BlkGetVersion(f.h), 7u);
    EXPECT_EQ(f.Consistency(), "");
    BlkAnalyseObj analysis(0, BLK_ANA_OPT_FSP | BLK_ANA_OPT_RECORDS | BLK_ANA_OPT_LEAKS, nullptr,
                           nullptr);
    ASSERT_EQ(analysis.Analyse(f.h), 0);
    EXPECT_EQ(analysis.GetNum(), 0u);
    // The new lists serve allocations: an exact fit of each kind.
    for (u32 size : {5u, 100u, 300u}) {
      u32 expected = 0;
      for (auto [start, areaSize] : before.entries) {
        if (areaSize == size) expected = start;
      }
      EXPECT_EQ(f.Record(size), expected) << size;
    }
    EXPECT_EQ(f.Consistency(), "");
  }
}

// A write that fails at any point of the conversion, then a crash: the file
// opens as the version 1 file it was (or as version 2 when the tagging had
// begun), and the next conversion finishes the job.
TEST(BlkMaintTest, AFailedWriteDuringAVersion1ConversionLeavesAFileThatConvertsAgain) {
  MemTransactionManager manager;
  manager.memoryInUse = 1 << 30;  // the tagging commits after every batch
  NxTransactionContext context;
  BlkFileFixture f(64, 1, &manager);
  BlkSetCallback(f.h, nullptr, nullptr);
  BuildVersion1FreeStore(f);
  FreeStoreContents before;
  ASSERT_EQ(ReadFreeStore(f.h, before), 0);
  BlkConvertState state;
  state.commitThreshold = 1;
  BlkConvertState* p = &state;
  auto run = [&] { return BlkConvert(f.h, p, &context); };
  std::map<u32, int> opened;  // version after the crash -> times
  auto afterCrash = [&](int) {
    const u32 version = BlkGetVersion(f.h);
    ASSERT_TRUE(version == 1 || version == 2) << version;
    ++opened[version];
    FreeStoreContents fs;
    ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
    EXPECT_EQ(fs.entries, before.entries);
    if (version == 1) {
      EXPECT_EQ(f.Consistency(), "");
    }
    ASSERT_EQ(BlkConvert(f.h, p, &context), 0);
    EXPECT_EQ(BlkGetVersion(f.h), 7u);
    fs = FreeStoreContents();
    ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
    EXPECT_EQ(fs.entries, before.entries);
    EXPECT_EQ(f.Consistency(), "");
  };
  const int failures = RunFailingEachWrite(f, manager, run, afterCrash);
  EXPECT_EQ(BlkGetVersion(f.h), 7u);
  EXPECT_GT(failures, 10);
  EXPECT_GT(opened[1], 0);
  EXPECT_GT(opened[2], 0) << "crashes in the tagging pass";
}

// Every old chain is checked before the conversion writes: a damaged entry
// gives its code and leaves the version 1 file as it was.
TEST(BlkMaintTest, AVersion1FileWithADamagedEntryIsNotTouched) {
  BlkFileFixture f(64, 1);
  BuildVersion1FreeStore(f);
  FreeStoreContents before;
  ASSERT_EQ(ReadFreeStore(f.h, before), 0);
  const u32 node = before.listedIn.at(before.entries.begin()->first);
  BlkNode good;
  ASSERT_EQ(_fspload(f.h, nullptr, node, good), 0);
  BlkNode bad = good;
  BlkNodeSetWord(f.h, bad, 0, f.h->used + 5);  // an area beyond the used range
  ASSERT_EQ(_fspstore(f.h, nullptr, bad), 0);
  const std::vector<u8> head = f.h->head;
  const int writes = f.files.writes;

  BlkConvertState state;
  BlkConvertState* p = &state;
  EXPECT_EQ(BlkConvert(f.h, p, nullptr), SEC_ERR_FREE_STORE_NODE);
  EXPECT_EQ(f.files.writes, writes);
  EXPECT_EQ(f.h->version, 1u);
  EXPECT_EQ(f.h->head, head);
  EXPECT_EQ(f.h->fspFormat, BLK_FSP_FORMAT_V1);

  ASSERT_EQ(_fspstore(f.h, nullptr, good), 0);
  ASSERT_EQ(BlkConvert(f.h, p, nullptr), 0);
  EXPECT_EQ(f.h->version, 7u);
  EXPECT_EQ(f.Consistency(), "");
}

}  // namespace
