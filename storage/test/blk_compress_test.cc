// Packing the node chains of the free store: the shape of every list
// afterwards, slices of a small budget, and failures at every write.
#include <gtest/gtest.h>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "storage/test/blk_test_util.h"

namespace {

// The lists of the free store from head to tail, keyed by their smallest
// size (the size of a size list, the lower bound of an interval position);
// spare and index nodes are left out.
struct ListShapes {
  std::map<u32, std::vector<u32>> counts;  // entries per node
  std::map<u32, std::vector<u32>> nodes;   // node numbers
  u32 spareNodes = 0;
};

class ShapeWalker : public FreeStoreWalker {
 public:
  ShapeWalker(blkh_t* blkhIn, ListShapes& outIn) : FreeStoreWalker(blkhIn, nullptr), out(outIn) {}
  int HandleInternalNode(u32 node, int spare, u32, u32, u32 count, u32 low, u32) override {
    if (spare != 0) {
      ++out.spareNodes;
    } else if (low != 0) {
      out.counts[low].push_back(count);
      out.nodes[low].push_back(node);
    }
    return 0;
  }
  ListShapes& out;
};

ListShapes Shapes(blkh_t* h) {
  ListShapes shapes;
  ShapeWalker walker(h, shapes);
  EXPECT_EQ(Apply(h, nullptr, walker), 0);
  return shapes;
}

// What a packed list of `entries` looks like: a partly filled head, then
// full nodes.
std::vector<u32> Packed(u32 entries, u32 capacity) {
  std::vector<u32> nodes((entries + capacity - 1) / capacity, capacity);
  if (!nodes.empty()) nodes.front() = entries - capacity * static_cast<u32>(nodes.size() - 1);
  return nodes;
}

constexpr u32 kSizeCapacity = 122;     // entries of a size-list node of 512 bytes
constexpr u32 kIntervalCapacity = 61;  // pairs of an interval-list node

// Frees `count` areas of `size` clusters apart from each other, so that
// they fill the list of that size node by node. A record after them keeps
// the last from the end of the used range.
std::vector<u32> FreeAreas(BlkFileFixture& f, u32 size, u32 count) {
  std::vector<u32> starts;
  for (u32 i = 0; i < count; ++i) starts.push_back(f.Record(size));
  f.Record(size);  // its list is still empty, so this one goes at the end
  f.h->recordOptions |= BLK_OPT_NO_MERGE;
  for (u32 start : starts) EXPECT_EQ(f.Free(start), 0);
  f.h->recordOptions &= ~BLK_OPT_NO_MERGE;
  return starts;
}

// Takes `count` entries out of node `index` (from the head) of a list and
// makes them records, as allocations in the middle of a chain would.
void PunchHoles(BlkFileFixture& f, u32 size, u32 key, u32 index, u32 count) {
  const u32 node = Shapes(f.h).nodes[key].at(index);
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  for (auto [cluster, listing] : fs.listedIn) {
    if (count == 0) break;
    if (listing != node) continue;
    bool found = false;
    ASSERT_EQ(_fspFindAndPop(f.h, nullptr, cluster, size, node, found), 0);
    ASSERT_TRUE(found);
    f.PlaceRecord(cluster, size);
    --count;
  }
  ASSERT_EQ(count, 0u);
}

// A file whose lists of sizes 1 and 2 and of sizes 64 to 67 have
// half-empty nodes behind their heads.
void BuildFragmentedLists(BlkFileFixture& f) {
  FreeAreas(f, 1, 400);
  PunchHoles(f, 1, 1, 3, 60);
  PunchHoles(f, 1, 1, 2, 100);
  PunchHoles(f, 1, 1, 1, 30);
  FreeAreas(f, 2, 130);
  PunchHoles(f, 2, 2, 1, 50);
  FreeAreas(f, 64, 70);
  PunchHoles(f, 64, 64, 1, 20);
}

const std::map<u32, std::vector<u32>> kFragmented = {
    {1, {34, 92, 22, 62}}, {2, {8, 72}}, {64, {9, 41}}};
const std::map<u32, std::vector<u32>> kPacked = {
    {1, Packed(210, kSizeCapacity)}, {2, Packed(80, kSizeCapacity)},
    {64, Packed(50, kIntervalCapacity)}};

int Compress(blkh_t* h, BlkCompressState& state, NxTransactionContext* context = nullptr) {
  BlkCompressState* p = &state;
  return BlkCompress(h, p, context);
}

// Whatever the lists look like, the file is sound and lists what it did.
void ExpectSound(BlkFileFixture& f, const std::map<u32, u32>& entries) {
  FreeStoreContents fs;
  ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
  EXPECT_EQ(fs.entries, entries);
  EXPECT_EQ(f.Consistency(), "");
  BlkAnalyseObj analysis(0, BLK_ANA_OPT_FSP | BLK_ANA_OPT_RECORDS | BLK_ANA_OPT_LEAKS, nullptr,
                         nullptr);
  ASSERT_EQ(analysis.Analyse(f.h), 0);
  EXPECT_EQ(analysis.GetNum(), 0u) << "no conflicts, no leaks";
}

TEST(BlkCompressTest, EveryNodeButTheHeadIsFullAfterwardsAndNoEntryIsLost) {
  BlkFileFixture f;
  BuildFragmentedLists(f);
  ASSERT_EQ(Shapes(f.h).counts, kFragmented);
  FreeStoreContents before;
  ASSERT_EQ(ReadFreeStore(f.h, before), 0);
  const u32 spare = Shapes(f.h).spareNodes;

  BlkCompressState* state = nullptr;
  ASSERT_EQ(BlkCompress(f.h, state, nullptr), BLK_WRN_PARAM_ALLOCATED);
  ASSERT_EQ(BlkCompress(f.h, state, nullptr), 0);
  EXPECT_EQ(state->pending, 0);
  ListShapes after = Shapes(f.h);
  EXPECT_EQ(after.counts, kPacked);
  EXPECT_EQ(after.spareNodes, spare + 4) << "the emptied nodes went to the spare chain";
  ExpectSound(f, before.entries);  // the tags name the new nodes, end tags included
  EXPECT_EQ(f.callback.informed.size(), 0u) << (f.callback.informed.empty() ? "" : f.callback.informed[0]);

  // Done stays done; a fresh run finds nothing to move.
  const int writes = f.files.writes;
  ASSERT_EQ(BlkCompress(f.h, state, nullptr), 0);
  EXPECT_EQ(f.files.writes, writes);
  *state = BlkCompressState();
  ASSERT_EQ(BlkCompress(f.h, state, nullptr), 0);
  EXPECT_EQ(Shapes(f.h).counts, kPacked);

  ASSERT_EQ(f.Reopen(), 0);
  ExpectSound(f, before.entries);
  EXPECT_EQ(Shapes(f.h).counts, kPacked);
  BlkParam* base = state;
  BlkFreeParam(nullptr, base);
}

TEST(BlkCompressTest, ASmallBudgetStopsAfterTwoStepsAndTheNextCallGoesOn) {
  BlkFileFixture f;
  BuildFragmentedLists(f);
  FreeStoreContents before;
  ASSERT_EQ(ReadFreeStore(f.h, before), 0);

  BlkCompressState state;
  state.nodesPerStep = 1;
  state.nodeBudget = 1;  // at most one step's worth: two steps
  ASSERT_EQ(Compress(f.h, state), 0);
  // First step: the tail takes all 22 of its predecessor, which leaves the
  // chain. Second step: it takes 38 of the next and is full.
  EXPECT_EQ(state.pending, BLK_COMPRESS_SIZE_LISTS | BLK_COMPRESS_INTERVAL_LISTS);
  EXPECT_EQ(state.currentClass, 1u);
  EXPECT_EQ(state.chainPosition, 2);
  EXPECT_EQ(Shapes(f.h).counts.at(1), (std::vector<u32>{34, 54, 122}));
  ExpectSound(f, before.entries);

  int calls = 1;
  while (state.pending != 0 && calls < 200) {
    ASSERT_EQ(Compress(f.h, state), 0);
    ++calls;
  }
  EXPECT_EQ(state.pending, 0);
  EXPECT_EQ(calls, 3) << "five steps of work at two a call";
  EXPECT_EQ(Shapes(f.h).counts, kPacked);
  ExpectSound(f, before.entries);
}

TEST(BlkCompressTest, RefusesOldVersionsAndStopsWhenAsked) {
  BlkFileFixture old;
  old.h->version = 2;
  BlkCompressState state;
  EXPECT_EQ(Compress(old.h, state), SEC_ERR_VERSION_TOO_OLD);
  old.h->version = 7;
  EXPECT_EQ(state.pending, BLK_COMPRESS_SIZE_LISTS | BLK_COMPRESS_INTERVAL_LISTS);

  BlkFileFixture f(64, 3);
  BuildFragmentedLists(f);
  FreeStoreContents before;
  ASSERT_EQ(ReadFreeStore(f.h, before), 0);
  class Stopping : public RecordingIOCallback {
   public:
    int ActionPending(int percent) override {
      percents.push_back(percent);
      return percents.size() >= 2 ? 1 : 0;
    }
    std::vector<int> percents;
  } stopping;
  BlkSetIOCallback(f.h, &stopping);
  state.nodesPerStep = 1;
  EXPECT_EQ(Compress(f.h, state), ERR_NX_BREAK);
  // The second report comes with the first interval list, after its step.
  EXPECT_EQ(stopping.percents, (std::vector<int>{0, 14}));
  EXPECT_EQ(state.pending, BLK_COMPRESS_INTERVAL_LISTS) << "the state says where to go on";
  EXPECT_EQ(Shapes(f.h).counts, kPacked) << "a stop keeps the steps done";
  BlkSetIOCallback(f.h, &f.callback);
  ExpectSound(f, before.entries);
  ASSERT_EQ(Compress(f.h, state), 0);
  EXPECT_EQ(state.pending, 0);
  EXPECT_EQ(Shapes(f.h).counts, kPacked);
  ExpectSound(f, before.entries);
}

// A write that fails at any point of a run whose every step commits: after
// the crash that follows, the file is sound, and the run goes on from its
// state to the packed result.
TEST(BlkCompressTest, AFailedWriteAtAnyPointLeavesASoundFileAndTheRunResumes) {
  MemTransactionManager manager;
  manager.memoryInUse = 1 << 30;  // every step is committed on its own
  NxTransactionContext context;
  BlkFileFixture f(64, 7, &manager);
  BlkSetCallback(f.h, nullptr, nullptr);
  BuildFragmentedLists(f);
  FreeStoreContents before;
  ASSERT_EQ(ReadFreeStore(f.h, before), 0);
  BlkCompressState state;
  auto run = [&] {
    state = BlkCompressState();
    state.nodesPerStep = 2;
    state.commitThreshold = 1;
    return Compress(f.h, state, &context);
  };
  auto afterCrash = [&](int) {
    ExpectSound(f, before.entries);
    while (state.pending != 0) ASSERT_EQ(Compress(f.h, state, &context), 0);
    EXPECT_EQ(Shapes(f.h).counts, kPacked);
    FreeStoreContents fs;
    ASSERT_EQ(ReadFreeStore(f.h, fs), 0);
    EXPECT_EQ(fs.entries, before.entries);
  };
  const int failures = RunFailingEachWrite(f, manager, run, afterCrash);
  EXPECT_EQ(state.pending, 0);
  EXPECT_EQ(Shapes(f.h).counts, kPacked);
  EXPECT_GT(failures, 100) << "every write of the run was failed once";
}

// A damaged chain is found before anything moves: a clear code, the
// message, and the lists as they were.
TEST(BlkCompressTest, ADamagedChainEndsTheRunWithItsCodeAndMovesNothing) {
  struct Case {
    const char* what;
    int expected;
    void (*damage)(blkh_t* h, BlkNode& tail, u32 head);
  };
  const Case cases[] = {
      {"count beyond the capacity", SEC_ERR_FREE_STORE_NODE,
       [](blkh_t* h, BlkNode& tail, u32) { BlkNodeSetCount(h, tail, 500); }},
      {"tail linked back to the head", SEC_ERR_FREE_STORE_337,
       [](blkh_t* h, BlkNode& tail, u32 head) { BlkNodeSetNext(h, tail, head); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlkFileFixture f;
    BuildFragmentedLists(f);
    const std::vector<u32> chain = Shapes(f.h).nodes.at(1);
    BlkNode tail;
    ASSERT_EQ(_fspload(f.h, nullptr, chain.back(), tail), 0);
    c.damage(f.h, tail, chain.front());
    ASSERT_EQ(_fspstore(f.h, nullptr, tail), 0);
    const int writes = f.files.writes;
    BlkCompressState state;
    EXPECT_EQ(Compress(f.h, state), c.expected);
    EXPECT_EQ(f.files.writes, writes);
    // The state is where the call began, so a later run does it again.
    EXPECT_EQ(state.pending, BLK_COMPRESS_SIZE_LISTS | BLK_COMPRESS_INTERVAL_LISTS);
    EXPECT_EQ(state.currentClass, 0u);
    ASSERT_FALSE(f.callback.texts.empty());
    EXPECT_NE(f.callback.texts.back().find(std::to_string(c.expected)), std::string::npos)
        << f.callback.texts.back();
  }
}

}  // namespace
