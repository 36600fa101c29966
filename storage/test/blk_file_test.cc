// Block file life cycle, the reconciliation at open, and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "storage/test/blk_test_util.h"
#include "storage/test/test_config.h"

namespace {

// Storage cluster of block-file cluster k.
u64 Offset(const blkh_t* h, u32 cluster) {
  // Cluster numbers start at 1, so cluster 1 begins right behind the header: with 8 header
  // clusters of 64 bytes it gives (1 + 8 - 1) * 64 = 512. The result is a byte offset, and the
  // cast to u64 keeps the multiplication in 64 bits.
  return (static_cast<u64>(cluster) + h->headerClusters - 1) * h->clusterSize;
}

TEST(BlkFileTest, NullParameterRecordsComeWithTheirDefaults) {
  MemBlockFiles files;
  blkh_t* h = nullptr;
  BlkOpenParam* open = nullptr;
  // With a null record the call hands back a record holding the defaults plus a warning, and opens
  // nothing; h is still null at the end of the test.
  EXPECT_EQ(BlkOpen(h, "x", open, nullptr), BLK_WRN_PARAM_ALLOCATED);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->mode, MODE_READ);
  EXPECT_EQ(open->checksums, 1);
  EXPECT_EQ(open->GetID(), BLK_PARAM_OPEN);
  BlkCreateParam* create = nullptr;
  EXPECT_EQ(BlkGen(h, "x", create, nullptr), BLK_WRN_PARAM_ALLOCATED);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->version, 7u);
  EXPECT_EQ(create->clusterSize, 64u);
  BlkStateParam* state = nullptr;
  BlkParam* records[] = {open, create};
  // BlkFreeParam nulls the pointer it is given, which here is the array's copy. The variables open
  // and create keep the freed addresses and must not be used after this loop.
  for (BlkParam*& p : records) {
    EXPECT_EQ(BlkFreeParam(nullptr, p), 0);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(state, nullptr);
}

TEST(BlkFileTest, CreateThenOpenKeepsTheHeader) {
  BlkFileFixture f;
  EXPECT_EQ(f.h->capacity, 64u);  // 10 units of 512 bytes less the header unit
  EXPECT_EQ(f.h->headerClusters, 8u);
  u32 a = f.Record(3);
  // This record lies behind the first one and keeps the area freed next away from the end of the
  // used range, so it stays listed as one free entry of 3 clusters.
  f.Record(2);
  ASSERT_EQ(f.Free(a), 0);
  u32 used = f.h->used;
  ASSERT_EQ(f.Reopen(), 0);
  EXPECT_EQ(f.h->used, used);
  EXPECT_EQ(f.h->freeClusters, 3u);
  EXPECT_EQ(f.h->freeEntries, 1u);
  EXPECT_EQ(f.h->version, 7u);
  EXPECT_EQ(f.h->fspFormat, BLK_FSP_FORMAT_104);
  EXPECT_EQ(f.h->checksums, 1);
  EXPECT_EQ(f.Consistency(), "");
  BlkStateParam* state = new BlkStateParam();
  ASSERT_EQ(BlkStatus(f.h, state, nullptr), 0);
  EXPECT_EQ(state->used, used);
  EXPECT_EQ(state->capacity, f.h->capacity);
  // The size counts the 8 header clusters, the capacity and a further 512 bytes. For a capacity of
  // 64 that is (8 + 64) * 64 + 512 = 5120.
  EXPECT_EQ(state->fileSize.Get8b(), static_cast<i64>((8 + f.h->capacity) * 64 + 512));
  EXPECT_EQ(state->kindFlags & ADAMFILE, ADAMFILE);
  BlkCreateParam copy;
  // Fixed values replace the real status, so the computed size below does not depend on what this
  // file happens to hold.
  state->used = 1000;
  state->clusterSize = 64;
  state->freeClusters = 0;
  ASSERT_EQ(BlkComputeParamFromStatus(*state, copy, 0), 0);
  EXPECT_EQ(copy.initialSize, 8192u);
  // BlkFreeParam takes a reference to a BlkParam pointer, which a pointer to a derived record
  // cannot bind to, hence the extra variable.
  BlkParam* base = state;
  BlkFreeParam(f.h, base);
}

TEST(BlkFileTest, VersionsMapToTheirFreeStoreFormats) {
  // The first column is the version requested at creation, the rest is read back from the handle.
  // Versions 3, 4 and 5 are kept as requested, while 0 becomes 1 and both 2 and 9 become 7.
  struct Case {
    u32 asked, version, fspFormat;
    u8 checksums;
  } cases[] = {{0, 1, BLK_FSP_FORMAT_V1, 0}, {2, 7, BLK_FSP_FORMAT_104, 1},
               {3, 3, BLK_FSP_FORMAT_103, 0}, {4, 4, BLK_FSP_FORMAT_104, 0},
               {5, 5, BLK_FSP_FORMAT_104, 1}, {9, 7, BLK_FSP_FORMAT_104, 1}};
  for (const Case& c : cases) {
    BlkFileFixture f(64, c.asked);
    ASSERT_NE(f.h, nullptr);
    EXPECT_EQ(f.h->version, c.version) << c.asked;
    EXPECT_EQ(f.h->fspFormat, c.fspFormat) << c.asked;
    EXPECT_EQ(f.h->checksums, c.checksums) << c.asked;
    EXPECT_EQ(f.h->classLimit, c.version == 1 ? 58 : 63) << c.asked;
  }
}

TEST(BlkFileTest, ChecksumsCanBeSwitchedOffByConfiguration) {
  NxTestConfig config;
  BlkFileFixture f;
  // The fixture has already created its file at this point, so it is the reopen that has to pick
  // the setting up.
  config.Set("debug", "disableBlkChecksums", "1");
  ASSERT_EQ(f.Reopen(), 0);
  EXPECT_EQ(f.h->checksums, 0);
  u32 a = f.Record(2);
  f.Record(1);
  ASSERT_EQ(f.Free(a), 0);
  rechead node;
  // The area just freed has 2 clusters, so its entry is in the list of size 2 and the head node of
  // that list was written with checksums off.
  u32 top = _fspGetRootItemN(f.h, 2);
  ASSERT_EQ(_blkrhdrd(f.h, nullptr, top, GetBlkBuf(f.h), node), 0);
  EXPECT_EQ(node.kind, BLK_KIND_NODE);  // no checksum bit
}

TEST(BlkFileTest, BadModesAndClusterSizesAreRefused) {
  MemBlockFiles files;
  // The first three cases vary the mode, the last two the cluster size: 48 is not a power of two,
  // and 8 is one but is refused with the same code.
  struct Case {
    u32 mode, clusterSize;
    int expected;
  } cases[] = {{0, 64, SEC_ERR_INVALID_MODE},
               {MODE_RW | MODE_APPEND, 64, SEC_ERR_INVALID_MODE},
               {MODE_RW | MODE_INCORE, 64, SEC_ERR_SIZE_CHANGED},
               {MODE_RW, 48, SEC_ERR_BUFFER_CORRUPTED},
               {MODE_RW, 8, SEC_ERR_BUFFER_CORRUPTED}};
  for (const Case& c : cases) {
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = c.mode;
    param->clusterSize = c.clusterSize;
    blkh_t* h = nullptr;
    EXPECT_EQ(BlkGen(h, "bad", param, nullptr), c.expected) << c.mode << " " << c.clusterSize;
    EXPECT_EQ(h, nullptr);
    // A refused creation must leave no file under the name, and the handle must stay null.
    EXPECT_FALSE(files.Exists("bad"));
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
  }
}

TEST(BlkFileTest, TemporaryFileWithoutNameIsErasedAtClose) {
  MemBlockFiles files;
  BlkCreateParam* param = new BlkCreateParam();
  param->mode = MODE_RW | MODE_TEMPORARY;
  blkh_t* h = nullptr;
  ASSERT_EQ(BlkGen(h, nullptr, param, nullptr), 0);
  BlkParam* base = param;
  // The parameter record is freed while the file is still open, so the close that erases the file
  // has to work from the handle alone.
  BlkFreeParam(nullptr, base);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(BlkClose(h), 0);
  EXPECT_EQ(h, nullptr);
  u32 kind = 0;
  EXPECT_EQ(files.KindOf("BF000000", MODE_READ, kind), SEC_ERR_NO_FILE);
}

TEST(BlkFileTest, EraseRenameCopyOnlyForBlockFiles) {
  BlkFileFixture f;
  ASSERT_EQ(BlkClose(f.h), 0);
  std::unique_ptr<BlkStorage> other;
  // This file is made directly in the storage with the kind DATAFILE, so it lacks the ADAMFILE bit
  // and BlkErase must refuse it.
  ASSERT_EQ(f.files.Create(other, "plain", MODE_RW, 64, DATAFILE, nullptr, -1, 3, {}, {}), 0);
  EXPECT_EQ(BlkErase("plain"), SEC_ERR_NOT_STORAGE_FILE);
  EXPECT_EQ(BlkCopy(f.name.c_str(), "copy"), 0);
  EXPECT_EQ(BlkRename("copy", "moved"), 0);
  EXPECT_TRUE(f.files.Exists("moved"));
  EXPECT_EQ(BlkErase("moved"), 0);
  EXPECT_FALSE(f.files.Exists("moved"));
  u32 kind = 0;
  // Renaming and erasing the copy must leave the source as it was, still recognised by its kind
  // bits.
  EXPECT_EQ(BlkIsNIXOFile(f.name.c_str(), kind), 0);
  EXPECT_EQ(kind & ADAMFILE, ADAMFILE);
}

TEST(BlkFileTest, SyncReachesTheStorageFile) {
  BlkFileFixture f;
  // The cast relies on the fixture's default backend keeping its files in memory. The count of
  // exactly 1 below also shows that nothing was synced before the call.
  auto* storage = static_cast<MemBlockStorage*>(f.h->tbh.get());
  EXPECT_EQ(BlkSync(f.h), 0);
  EXPECT_EQ(storage->syncs, 1);
}

TEST(BlkFileTest, ExtendedStatusCountsWhatTheClustersHold) {
  BlkFileFixture f;
  // Without this option the three neighbouring areas freed below would be joined into one, and
  // there would be no adjacent areas to count.
  f.h->recordOptions |= BLK_OPT_NO_MERGE;
  f.Record(2);
  u32 cont = f.Record(3);
  std::vector<u8> zeros(64 * 3, 0);
  // Zeroing the clusters removes the record header at cont. They can then be reached just through
  // the link of the record at split, and do not count as a record of their own.
  ASSERT_EQ(BlkWriteClusters(f.h, nullptr, cont, 3, zeros.data()), 0);  // a bare continuation
  u32 split = f.Record(1);
  rechead head;
  head.id = split;
  head.link = cont;
  // 4 * 64 - 14 = 242 bytes need four clusters: the one at split and the three at cont.
  head.length = 4 * 64 - 14;
  head.kind = BLK_KIND_RECORD;
  ASSERT_EQ(_blkrhdwr(f.h, nullptr, head), 0);
  u32 c = f.Record(5), a = f.Record(3), b = f.Record(2);
  f.Record(1);
  for (u32 start : {c, a, b}) ASSERT_EQ(f.Free(start), 0);
  BlkStateExtParam* ext = nullptr;
  // The first call allocates the record and returns the warning. The options must be set before
  // the second call, which does the counting.
  ASSERT_EQ(BlkStatusExtended(f.h, ext, nullptr), BLK_WRN_PARAM_ALLOCATED);
  ext->options = 1;
  ASSERT_EQ(BlkStatusExtended(f.h, ext, nullptr), 0);
  EXPECT_EQ(ext->records, 3u);
  // The records are those of 2 clusters, of 1 + 3 (split) and of 1 at the end, so 3 records with 2
  // + 4 + 1 = 7 clusters.
  EXPECT_EQ(ext->recordClusters, 7u);
  EXPECT_EQ(ext->splitRecords, 1u);
  EXPECT_EQ(ext->nodes, 10u);
  EXPECT_EQ(ext->nodeClusters, 80u);
  EXPECT_EQ(ext->freeAreas, 3u);
  // The areas of 5, 3 and 2 clusters lie side by side in the order c, a, b. That gives two borders
  // between free areas and 10 free clusters.
  EXPECT_EQ(ext->adjacentFreeAreas, 2u);
  EXPECT_EQ(ext->freeClusters, 10u);
  EXPECT_EQ(ext->lateFreeRuns, 1u);
  EXPECT_EQ(ext->misplacedFreeTags, 0u);
  // A tag names the node that lists its area. Here it names cont, which is part of a record, so
  // the area counts as misplaced.
  ASSERT_EQ(_blkTagFree(f.h, nullptr, a, cont, 3, BLK_KIND_FREE), 0);  // a wrong link
  ASSERT_EQ(BlkStatusExtended(f.h, ext, nullptr), 0);
  EXPECT_EQ(ext->misplacedFreeTags, 1u);
  // A stop request through the callback ends the walk.
  struct Stopper : NxIOCallback {
    int ActionPending(int) override { return 1; }
  } stopper;
  BlkSetIOCallback(f.h, &stopper);
  EXPECT_EQ(BlkStatusExtended(f.h, ext, nullptr), ERR_NX_BREAK);
  // The stopper is destroyed before the fixture, so the handle must not be left pointing to it.
  BlkSetIOCallback(f.h, &f.callback);
  BlkParam* base = ext;
  BlkFreeParam(f.h, base);
}

// Header damage at open.
TEST(BlkFileTest, DamagedHeadersAreRefusedAtOpen) {
  struct Case {
    const char* what;
    u32 offset;
    u32 value;
    int expected;
  } cases[] = {
      {"old magic", BLK_OFF_MAGIC, 499, SEC_ERR_VERSION_TOO_OLD},
      {"version 0", BLK_OFF_VERSION, 0, SEC_ERR_VERSION_TOO_OLD},
      {"newer magic", BLK_OFF_MAGIC, 501, SEC_ERR_NEWER_VERSION},
      {"version 8", BLK_OFF_VERSION, 8, SEC_ERR_NEWER_VERSION},
      {"node payload", BLK_OFF_PAYLOAD, 4000, SEC_ERR_ACCESS_321},
      {"used beyond capacity", BLK_OFF_USED, 100000, SEC_ERR_ACCESS_321},
      {"free-store format", BLK_OFF_FSP_FORMAT, 7, SEC_ERR_ACCESS_321},
  };
  for (const Case& c : cases) {
    BlkFileFixture f;
    ASSERT_EQ(BlkClose(f.h), 0);
    // The file is closed first, so no later write of the header can cover the damage. The value is
    // stored in Intel byte order whatever the host uses.
    BlkStore32(f.files.Image(f.name).bytes.data() + c.offset, c.value, STOR_FMT_INTEL);
    EXPECT_EQ(f.Reopen(), c.expected) << c.what;
    EXPECT_EQ(f.h, nullptr) << c.what;
  }
  BlkFileFixture f;
  ASSERT_EQ(BlkClose(f.h), 0);
  // 64 * 3 = 192 bytes are less than the 512 bytes of the header's 8 clusters.
  f.files.Image(f.name).bytes.resize(64 * 3);  // cut inside the header unit
  EXPECT_EQ(f.Reopen(), SEC_ERR_ACCESS_321);
}

TEST(BlkFileTest, AStoredClusterSizeBeyondTheFormatIsRefusedBeforeItSizesABuffer) {
  // The header buffer is one cluster: a 2 GiB cluster read from a damaged
  // storage header once allocated 2 GiB.
  for (u32 size : {2u << 20, 1u << 31}) {
    BlkFileFixture f;
    ASSERT_EQ(BlkClose(f.h), 0);
    // The size is changed in the storage's own data, not in the block file header. 2 MiB and 2 GiB
    // are both powers of two, so a check for that alone would let them through.
    f.files.Image(f.name).clusterSize = size;
    EXPECT_EQ(f.Reopen(), SEC_ERR_BUFFER_CORRUPTED) << size;
    EXPECT_EQ(f.h, nullptr);
  }
}

TEST(BlkFileTest, RebuildMarkNeedsAnExclusiveOpenAndRecountsTheFreeStore) {
  BlkFileFixture f;
  u32 a = f.Record(3);
  f.Record(1);
  ASSERT_EQ(f.Free(a), 0);
  ASSERT_EQ(BlkClose(f.h), 0);
  u8* unit = f.files.Image(f.name).bytes.data();
  unit[BLK_OFF_REBUILD] = 1;
  BlkStore32(unit + BLK_OFF_FREE, 77, STOR_FMT_INTEL);  // a counter gone wrong
  // The refused open must leave the mark in place, because the exclusive open below depends on
  // finding it.
  EXPECT_EQ(f.Reopen(MODE_RW), SEC_ERR_ACCESS_332);
  ASSERT_EQ(f.Reopen(MODE_RW | MODE_EXCLUSIVE), 0);
  // The value comes from counting the lists, which hold the one area of 3 clusters; the stored 77
  // is discarded.
  EXPECT_EQ(f.h->freeClusters, 3u);
  EXPECT_EQ(f.h->mode & BLK_MODE_REBUILD, 0u);
  EXPECT_EQ(f.files.Image(f.name).bytes[BLK_OFF_REBUILD], 0);  // written back
  EXPECT_EQ(BlkLoad32(f.files.Image(f.name).bytes.data() + BLK_OFF_FREE, STOR_FMT_INTEL), 3u);
}

// The storage file is longer or shorter than the header says.
TEST(BlkFileTest, OpenReconcilesTheHeaderWithTheRealSize) {
  // The shorter files show how the bits act: 0x20 lets even a writer open, but read-only; 0x10
  // does so for a reader and still refuses a writer; 0xA0 adds 0x80 to 0x20 and the open is
  // refused again.
  struct Case {
    const char* what;
    int delta;          // clusters added to (or cut from) the storage file
    bool withManager;
    u32 recoveryBits;
    u32 mode;
    int expected;
    bool capacityFollows;  // capacity and used take the real size
    bool readOnly;
  } cases[] = {
      {"longer, no recovery", 16, false, 0, MODE_RW, 0, true, false},
      {"longer, recovery on", 16, true, 0x1, MODE_RW, 0, false, false},
      {"shorter, no recovery", -16, false, 0, MODE_RW, SEC_ERR_INCONSISTENT, false, false},
      {"shorter, read-only allowed", -16, true, 0x20, MODE_RW, 0, true, true},
      {"shorter, reader with 0x10", -16, true, 0x10, MODE_READ, 0, true, true},
      {"shorter, writer with 0x10", -16, true, 0x10, MODE_RW, SEC_ERR_INCONSISTENT, false, false},
      {"shorter, 0x80 refuses", -16, true, 0xA0, MODE_RW, SEC_ERR_INCONSISTENT, false, false},
  };
  for (const Case& c : cases) {
    MemTransactionManager manager;
    manager.recoveryBits = c.recoveryBits;
    BlkFileFixture f(64, 7, c.withManager ? &manager : nullptr, 40);
    // With the used range at the end of the file, cutting 16 clusters removes counted ones, and
    // used has to follow the capacity.
    for (int i = 0; i < 20; ++i) f.Record(10);  // used reaches the end
    u32 capacity = f.h->capacity;
    ASSERT_EQ(BlkClose(f.h), 0);
    std::vector<u8>& bytes = f.files.Image(f.name).bytes;
    // For a delta of -16 the product is -1024. Added to the unsigned size it wraps around to the
    // right, smaller value.
    bytes.resize(bytes.size() + static_cast<i64>(c.delta) * 64, 0);
    int rc = f.Reopen(c.mode);
    EXPECT_EQ(rc, c.expected) << c.what;
    // A refused open leaves no handle to look at, so the remaining checks apply to successful
    // cases.
    if (rc < 0) continue;
    u32 real = capacity + c.delta;
    EXPECT_EQ(f.h->capacity, c.capacityFollows ? real : capacity) << c.what;
    if (c.capacityFollows) {
      EXPECT_EQ(f.h->used, real) << c.what;
    }
    EXPECT_EQ((f.h->mode & MODE_WRITE) == 0, c.readOnly || c.mode == MODE_READ) << c.what;
  }
}

// Damaged free-store nodes.
class BlkDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comma makes both calls the loop body. The 1-cluster record behind each area keeps the
    // freed areas from touching, so the size-2 list gets six entries and the size-1 list stays
    // empty.
    for (int i = 0; i < 6; ++i) areas.push_back(f.Record(2)), f.Record(1);
    for (u32 a : areas) ASSERT_EQ(f.Free(a), 0);
  }
  // The pointer leads straight into the stored bytes, past the block layer. A node the handle
  // still remembers does not show such a change until BlkForgetNodes is called.
  u8* Node(u32 number) { return f.files.Image(f.name).bytes.data() + Offset(f.h, number); }
  // The error code goes out through rc, so that a test can compare it; the result is the cluster
  // found.
  u32 Alloc(u32 count, int& rc) {
    u32 cluster = 0;
    rc = _blkgetblk(f.h, nullptr, count, cluster, BLK_KIND_RECORD, 0);
    return cluster;
  }
  BlkFileFixture f;
  std::vector<u32> areas;
};

TEST_F(BlkDamageTest, NodeWithABadChecksum) {
  u32 node = _fspGetRootItemN(f.h, 2);
  BlkForgetNodes(f.h, 0);
  // One flipped bit in the node's payload leaves its record header intact, so it is the checksum
  // that gives the damage away.
  Node(node)[f.h->recordHeader + 40] ^= 0x10;
  int rc = 0;
  Alloc(2, rc);
  EXPECT_EQ(rc, SEC_ERR_FREE_STORE_CHECKSUM);
  ASSERT_FALSE(f.callback.texts.empty());
  EXPECT_EQ(f.callback.texts.back(), "fsp corrupted. node " + std::to_string(node) +
                                         " is no valid fsp node (-341)");
  u32 entries = 0, clusters = 0, corrections = 0;
  // The check reports the unreadable node through the callback, counts a correction and goes on,
  // so it returns 0.
  EXPECT_EQ(BlkCheck(f.h, entries, clusters, corrections, &f.callback, nullptr), 0);
  EXPECT_GE(corrections, 1u);
  EXPECT_EQ(f.callback.informed.back(), "error while reading internal fsm node -341");
  // An answer that ends the walk ends the check with the code.
  f.callback.answer = 3;
  // The earlier check did not repair the node, so this run meets the same bad checksum.
  EXPECT_EQ(BlkCheck(f.h, entries, clusters, corrections, &f.callback, nullptr),
            SEC_ERR_FREE_STORE_CHECKSUM);
}

TEST_F(BlkDamageTest, TornNodeHeaderWithoutChecksums) {
  BlkFileFixture g(64, 4);  // no checksums before version 5
  u32 a = g.Record(2);
  g.Record(1);
  ASSERT_EQ(g.Free(a), 0);
  u32 node = _fspGetRootItemN(g.h, 2);
  BlkForgetNodes(g.h, 0);
  // The node's cluster now starts with the number of its neighbour. Without checksums, this
  // mismatch is what reveals the torn header.
  BlkStore32(g.files.Image(g.name).bytes.data() + Offset(g.h, node), node + 1, STOR_FMT_INTEL);
  u32 cluster = 0;
  EXPECT_EQ(_blkgetblk(g.h, nullptr, 2, cluster, BLK_KIND_RECORD, 0), SEC_ERR_FREE_STORE_NODE);
}

TEST_F(BlkDamageTest, SpareNodeHoldingEntries) {
  u32 top = _fspGetRootItemN(f.h, BLK_ROOT_SPARE);
  ASSERT_NE(top, 0u);
  BlkNode node;
  ASSERT_EQ(_fspload(f.h, nullptr, top, node), 0);
  BlkNodeSetCount(f.h, node, 3);
  // Storing through _fspstore renews the checksum, so the node reads back as valid and the wrong
  // count is what the allocation trips over.
  ASSERT_EQ(_fspstore(f.h, nullptr, node), 0);
  // Splitting a 2-cluster area frees one cluster into a new list node.
  int rc = 0;
  Alloc(1, rc);
  EXPECT_EQ(rc, SEC_ERR_FREE_STORE_SPARE);
  EXPECT_EQ(f.callback.texts.back(), "fsp stack corrupted. fsp node " + std::to_string(top) +
                                         " has 3 entries (-342)");
}

TEST_F(BlkDamageTest, LoopingChainsEndWithTheirCodeNotAHang) {
  // Two empty nodes of the size-1 list that point at each other.
  u32 a = _fspGetRootItemN(f.h, 2);
  BlkNode first, second;
  // Both nodes are popped from the spare chain first, so the loop built from them does not also
  // run through that chain.
  ASSERT_EQ(_fspPopNode(f.h, nullptr, first), 0);
  ASSERT_EQ(_fspPopNode(f.h, nullptr, second), 0);
  BlkNodeSetNext(f.h, first, second.number);
  BlkNodeSetNext(f.h, second, first.number);
  ASSERT_EQ(_fspstore(f.h, nullptr, first), 0);
  ASSERT_EQ(_fspstore(f.h, nullptr, second), 0);
  // An allocation of size 1 now goes from first to second and back without meeting an entry, and
  // has to notice the repetition itself.
  _fspPutRootItemN(f.h, 1, first.number);
  int rc = 0;
  Alloc(1, rc);
  EXPECT_EQ(rc, SEC_ERR_FREE_STORE_337);
  EXPECT_NE(f.callback.texts.back().find("fsp for fixed size [1] has cycle to record"),
            std::string::npos);
  // A loop through nonempty nodes: the walk reports it, searches end.
  BlkNode listed;
  ASSERT_EQ(_fspload(f.h, nullptr, a, listed), 0);
  BlkNodeSetNext(f.h, listed, a);
  ASSERT_EQ(_fspstore(f.h, nullptr, listed), 0);
  // Emptying the size-1 list takes the first loop out of the way, so the codes below come from the
  // size-2 node that links to itself.
  _fspPutRootItemN(f.h, 1, 0);
  u32 found = 0;
  // Cluster 999 is not in the list, so the search cannot stop at a hit and must follow the link
  // back to the same node.
  EXPECT_EQ(_fspFindNode(f.h, nullptr, 999, 2, 0, found), SEC_ERR_FREE_STORE_337);
  u32 entries = 0, clusters = 0, corrections = 0;
  EXPECT_EQ(BlkCheck(f.h, entries, clusters, corrections, nullptr, nullptr), 0);
  EXPECT_GE(corrections, 1u);
  u32 freeClusters = 0, freeEntries = 0;
  // Unlike BlkCheck, which counts the loop as a correction and returns 0, counting the free
  // clusters gives up with the error.
  EXPECT_EQ(BlkGetFreeBlk(f.h, nullptr, freeClusters, freeEntries), SEC_ERR_FREE_STORE_337);
}

TEST_F(BlkDamageTest, NodeCountBeyondCapacityIsNotReadPast) {
  u32 node = _fspGetRootItemN(f.h, 2);
  BlkNode loaded;
  ASSERT_EQ(_fspload(f.h, nullptr, node, loaded), 0);
  // A size-list node of 512 bytes holds 122 entries, so a reader that believed 5000 would run far
  // past its buffer.
  BlkNodeSetCount(f.h, loaded, 5000);
  ASSERT_EQ(_fspstore(f.h, nullptr, loaded), 0);
  int rc = 0;
  Alloc(2, rc);
  EXPECT_EQ(rc, SEC_ERR_FREE_STORE_NODE);
  u32 freeClusters = 0, freeEntries = 0;
  EXPECT_EQ(BlkGetFreeBlk(f.h, nullptr, freeClusters, freeEntries), SEC_ERR_FREE_STORE_NODE);
}

TEST_F(BlkDamageTest, CheckedFreeAreasMustCarryTheirTag) {
  NxTestConfig config;
  config.Set("debug", "fspCheckFreeAreas", "1");
  // The reset comes after the setting is changed, so that the new value takes effect for the
  // allocation below.
  BlkResetSettingsForTest();
  // The tag of the lowest 2-cluster area is overwritten by a record.
  f.PlaceRecord(areas[0], 2);
  int rc = 0;
  // The size-2 list still names the overwritten area, so the allocation picks it and finds a
  // record where the free tag should be.
  Alloc(2, rc);
  EXPECT_EQ(rc, SEC_ERR_FREE_STORE_SPARE);
  EXPECT_NE(f.callback.texts.back().find("is not free"), std::string::npos);
  BlkResetSettingsForTest();
}

}  // namespace
