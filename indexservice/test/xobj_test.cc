// Key nodes and the node cache over a real index file: the stored form of
// leaves and inner nodes in both byte orders, entry operations, damaged
// records, eviction, deferred writes in storage transactions, private
// copies at the less-exclusive-commit level and clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/recording_events.h"
#include "indexservice/test/stored_bytes.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "storage/file_transaction.h"
#include "storage/test/storage_test_util.h"

namespace {

// A record's buffer holds the node from byte 14 on. A 60-byte node therefore reads as 74 bytes,
// and Stored and Overwrite count their positions from behind this offset.
constexpr u32 kOffset = 14;
// A leaf's header takes 15 bytes, so five entries give 15 + 5 * 9 = 60. An inner node has a header
// of 7 bytes, then 4 bytes for the child of entry 0 and 8 bytes for each further entry.
constexpr u16 kNodeSize = 60;  // a leaf of 5 entries of 4 + 5 bytes is exactly full
constexpr u8 kField = 5;

// Distinct contexts: the storage layers only compare them.
NxTransactionContext* Ctx(int i) {
  // The tokens are static, so a context keeps its address across calls and tests. There are four
  // of them, so i must lie between 0 and 3.
  static char tokens[4];
  return reinterpret_cast<NxTransactionContext*>(&tokens[i]);
}

// Collects the text messages it is sent.
class TextEvents : public NxEventCallback {
 public:
  // The vector is borrowed and must outlive this object, which the file manager owns once it has
  // been passed to Make.
  explicit TextEvents(std::vector<std::string>* texts) : texts_(texts) {}
  int Dispatch(const NxEvent* event) override {
    texts_->push_back(event->GetMessageText());
    return 0;
  }
  // Both overloads answer 1 whatever they are asked, so no event is held back from Dispatch here.
  int InterestedListener(u32, u32) override { return 1; }
  int InterestedListener(int, u32) override { return 1; }

 private:
  std::vector<std::string>* texts_;
};

// A test calls Make first, since the helpers work on the file and index it builds. Each node got
// from NewNode or Get is held until the test gives it back with UngetXObj.
class NodeTest : public ::testing::Test {
 protected:
  // Builds an empty file and one index over it, and may be called again within a test to start
  // over with another format. The callback passed as events goes over to the file manager, while
  // threads and manager stay with the caller.
  void Make(u8 format = 1, NxEventCallback* events = nullptr, u32 cacheCount = 0,
            NxThreadMgr* threads = nullptr, TransactionManager* manager = nullptr) {
    // The old index points at the old file, which the next line destroys, so the index has to go
    // first.
    index.reset();
    file = std::make_unique<filemgm_t>(events, manager);
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->format = format;
    // The counter gives each call a file of its own. The first call of a test makes nodes0.idx,
    // the name the transaction tests hand to RecoveryFileNameEx before they call Make.
    ASSERT_EQ(file->Create(dir.File("nodes" + std::to_string(files++) + ".idx").c_str(), param, manager), 0);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    // Key reads this format, so it must be set before a test makes its first key.
    file->format = format;
    file->nodeOffset = kOffset;
    file->typeMgr = &tm;
    index = std::make_unique<idxmgm_t>(threads, file.get());
    // The key is a single four-byte integer, which fixes the key length of 4 used by Key, LeafItem
    // and the searches.
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    ASSERT_EQ(index->SetMembers(&member, 1), 0);
    // Stored nodes begin with this number. The byte images below expect a 3 there, and the damage
    // tests write another one.
    index->indexNumber = 3;
    index->nodeSize = kNodeSize;
    index->fieldLength = kField;
    index->indexFlags = IDX_FLAG_DUPLICATES;
    ASSERT_EQ(cache().Init(index.get(), cacheCount), 0);
  }
  // The index goes before the file it was built on. Both go here and not with the members, because
  // seen and texts are declared after file and would be destroyed before it, while the file's
  // callback still points at them.
  void TearDown() override {
    index.reset();
    file.reset();
  }

  XObjMgr& cache() { return index->nodeCache; }
  // The bytes follow file->format, so a key has to be made after the Make whose file it is meant
  // for.
  std::vector<u8> Key(i32 v) {
    std::vector<u8> key(4);
    tm.Store(NxLONG_T, key.data(), &v, static_cast<u8>(file->format | 0x80), 1);
    return key;
  }
  // A leaf entry: key and an inline datum behind kind byte 0.
  Item* LeafItem(i32 key, u8 datum) {
    // The fixture owns the item through the items vector and destroys it at the end of the test,
    // so callers don't free it. Items that a test generates itself need their own Item::Destruct.
    Item* item = Item::Generate(index.get(), 4);
    std::vector<u8> k = Key(key);
    std::memcpy(item->Key(), k.data(), 4);
    const u8 field[kField] = {0, datum, datum, datum, datum};
    std::memcpy(item->Data(), field, kField);
    items.emplace_back(item, &Item::Destruct);
    return item;
  }
  // A leaf item with its child set. The inner node's stored form holds the key and the child but
  // not the data field, so the zeros put there don't show in the file.
  Item* InnerItem(i32 key, u32 child) {
    Item* item = LeafItem(key, 0);
    item->child = child;
    return item;
  }
  // Record number 0 asks the cache for a new node. It has no record until its first StoreObj gives
  // it one.
  IndObj* NewNode(u8 level) {
    int rc = 0;
    XObj* node = cache().GetXObj(nullptr, 0, 1, level, rc);
    EXPECT_EQ(rc, 0);
    return node != nullptr ? node->cast2IndObj() : nullptr;
  }
  // Level 0 demands a leaf and refuses an inner node with ERR_IDX_NOT_A_NODE_KIND, while the
  // default 1 serves the tests for both kinds. On failure the result is null and rc says why.
  IndObj* Get(u32 record, int& rc, u8 level = 1, NxTransactionContext* ctx = nullptr) {
    XObj* node = cache().GetXObj(ctx, record, 1, level, rc);
    return node != nullptr ? node->cast2IndObj() : nullptr;
  }
  // The stored record's content behind the node offset.
  std::vector<u8> Stored(u32 record) {
    // Reads through the file manager and not the node cache, so a test sees what has reached the
    // file even while the cache holds a newer node.
    MemFile mf;
    u32 read = 0;
    EXPECT_GE(file->Read(nullptr, record, read, &mf, nullptr), 0);
    // The count in read includes the offset, so it serves as the end position: 74 - 14 leaves the
    // 60 bytes of a node.
    return std::vector<u8>(mf.GetPtr(kOffset), mf.GetPtr(static_cast<int>(read)));
  }
  // Changes bytes of a record behind the cache's back. Update leaves the record with a valid
  // checksum, so a later load gets as far as checking the content. The new bytes must fit into the
  // record, as the copy has no bound of its own.
  void Overwrite(u32 record, u32 at, std::vector<u8> bytes) {
    MemFile mf;
    u32 read = 0;
    ASSERT_GE(file->Read(nullptr, record, read, &mf, nullptr), 0);
    std::memcpy(mf.GetPtr(static_cast<int>(kOffset + at)), bytes.data(), bytes.size());
    ASSERT_GE(file->Update(nullptr, record, read, &mf, nullptr), 0);
  }
  // A stored leaf of n entries, released; its record number.
  u32 StoredLeaf(int n, u8 level = 0) {
    // Above level 0 this makes an inner node, with keys 0, 10, 20 and children 100, 101, 102. The
    // inserts are checked, so a leaf takes at most five entries. The node is released but may stay
    // in the cache, so tests that want a read from the file clear the cache first.
    IndObj* node = NewNode(level);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(node->Insert(i, level == 0 ? LeafItem(i * 10, static_cast<u8>(i)) : InnerItem(i * 10, 100u + i), 0), 0);
    }
    EXPECT_EQ(node->StoreObj(nullptr), 0);
    const u32 record = node->recordNumber;
    EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
    return record;
  }

  NxTempDir dir;
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  int files = 0;
  std::unique_ptr<filemgm_t> file;
  std::unique_ptr<idxmgm_t> index;
  std::vector<std::unique_ptr<Item, void (*)(Item*)>> items;
  Seen seen;  // outlive the file manager that owns the callback
  std::vector<std::string> texts;
};

TEST_F(NodeTest, LeavesAndInnerNodesAreStoredInTheFilesByteOrder) {
  for (u8 format : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(format));
    Make(format);
    const bool big = format == 2;
    IndObj* leaf = NewNode(0);
    ASSERT_EQ(leaf->Insert(0, LeafItem(5, 0xA1), 0), 0);
    ASSERT_EQ(leaf->Insert(1, LeafItem(9, 0xB2), 0), 0);
    // The neighbours are plain fields that the store writes as they are. The four different bytes
    // of the right one show its byte order.
    leaf->leftNeighbour = 7;
    leaf->rightNeighbour = 0x01020304;
    ASSERT_EQ(leaf->StoreObj(nullptr), 0);
    StoredBytes expected(big);
    // The leaf's header is index number (2 bytes), level (1), used bytes (2), count (2), left
    // neighbour (4) and right neighbour (4), 15 in all. Two entries of 9 bytes make used 33, which
    // is where the comparison below ends.
    expected.U16(3).Raw({0}).U16(15 + 2 * 9).U16(2).U32(7).U32(0x01020304);
    expected.Raw(Key(5)).Raw({0, 0xA1, 0xA1, 0xA1, 0xA1}).Raw(Key(9)).Raw({0, 0xB2, 0xB2, 0xB2, 0xB2});
    std::vector<u8> stored = Stored(leaf->recordNumber);
    // The record has the full node size although only 33 bytes are in use. What lies behind them
    // is not compared.
    ASSERT_EQ(stored.size(), kNodeSize);
    EXPECT_EQ(std::vector<u8>(stored.begin(), stored.begin() + 33), expected.out);

    IndObj* inner = NewNode(2);
    ASSERT_EQ(inner->Insert(0, InnerItem(0, 100), 0), 0);
    ASSERT_EQ(inner->Insert(1, InnerItem(20, 101), 0), 0);
    ASSERT_EQ(inner->Insert(2, InnerItem(30, 102), 0), 0);
    ASSERT_EQ(inner->StoreObj(nullptr), 0);
    StoredBytes in(big);
    // An inner node stores no neighbours, so its header ends after 7 bytes. Entry 0 adds only its
    // child, 4 bytes, and the two others a key and a child each: 7 + 4 + 2 * 8 = 27.
    in.U16(3).Raw({2}).U16(7 + 4 + 2 * 8).U16(3).U32(100).Raw(Key(20)).U32(101).Raw(Key(30)).U32(102);
    stored = Stored(inner->recordNumber);
    EXPECT_EQ(std::vector<u8>(stored.begin(), stored.begin() + 27), in.out);
    EXPECT_EQ(cache().UngetXObj(nullptr, leaf), 0);
    EXPECT_EQ(cache().UngetXObj(nullptr, inner), 0);
  }
}

TEST_F(NodeTest, EntryZeroOfAnInnerNodeKeepsItsChildButNotItsKeyOnDisk) {
  Make();
  IndObj* inner = NewNode(1);
  ASSERT_EQ(inner->Insert(0, InnerItem(50, 200), 0), 0);
  ASSERT_EQ(inner->Insert(1, InnerItem(60, 201), 0), 0);
  // A new entry 0: the old one moves up with its key written.
  ASSERT_EQ(inner->Insert(0, InnerItem(10, 199), 0), 0);
  // The node now holds the keys 10, 50 and 60 with the children 199, 200 and 201. Key 50 was entry
  // 0 before, so it must have been kept in memory to become a real key of entry 1.
  ASSERT_EQ(inner->GetCount(), 3u);
  Item* back = Item::Generate(index.get(), 4);
  ASSERT_EQ(inner->Get(1, back), 0);
  EXPECT_EQ(back->child, 200u);
  EXPECT_EQ(std::vector<u8>(back->Key(), back->Key() + 4), Key(50));
  ASSERT_EQ(inner->Get(0, back), 0);
  EXPECT_EQ(std::vector<u8>(back->Key(), back->Key() + 4), Key(10)) << "kept in memory";
  ASSERT_EQ(inner->StoreObj(nullptr), 0);
  const u32 record = inner->recordNumber;
  // A fresh cache reads the record again.
  cache().UngetXObj(nullptr, inner);
  // The node was released first, so the clear drops it and the next Get has to build it from the
  // record.
  ASSERT_EQ(cache().ClearCache(), 0);
  int rc = 0;
  IndObj* reread = Get(record, rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(reread->Get(0, back), 0);
  EXPECT_EQ(back->child, 199u);
  // The item still carries key 10 from the Get before the store, so this also fails if Get leaves
  // the old key in place for an entry that has none.
  EXPECT_NE(std::vector<u8>(back->Key(), back->Key() + 4), Key(10)) << "entry 0 has no key on disk";
  ASSERT_EQ(reread->Get(2, back), 0);
  EXPECT_EQ(back->child, 201u);
  // This item came straight from Item::Generate and is not in the fixture's list, so the test
  // destroys it.
  Item::Destruct(back);
  cache().UngetXObj(nullptr, reread);
}

TEST_F(NodeTest, EmptyAndSingleEntryNodesAndTheirSearch) {
  Make();
  IndObj* leaf = NewNode(0);
  // An empty leaf is its 15-byte header. An empty inner node takes 7, and its first entry adds
  // only a child, which gives the 11 checked below.
  EXPECT_EQ(leaf->used, 15);
  EXPECT_EQ(leaf->GetCount(), 0u);
  int position = -1, warning = 0;
  std::vector<u8> key = Key(5);
  EXPECT_EQ(leaf->Search(&position, 4, key.data(), 0, 0, warning), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(position, 0);
  IndObj* inner = NewNode(1);
  ASSERT_EQ(inner->Insert(0, InnerItem(0, 9), 0), 0);
  EXPECT_EQ(inner->used, 11);
  EXPECT_EQ(inner->GetCount(), 1u);
  // A search passes over entry 0 of an inner node, whose key is not stored, so even a node of one
  // entry answers position 1.
  EXPECT_EQ(inner->Search(&position, 4, key.data(), 0, 0, warning), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(position, 1);
  ASSERT_EQ(inner->Delete(0), 0);
  EXPECT_EQ(inner->GetCount(), 0u);
  EXPECT_EQ(inner->used, 7);
  // A search over keys 0, 10, 20, 30.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(leaf->Insert(i, LeafItem(i * 10, 0), 0), 0);
  // The position is that of the first entry not below the key, which is also where the key would
  // be inserted: 15 goes before 20 at 2, and 99 behind the last entry at 4.
  struct Case {
    i32 key;
    int rc, position;
  } cases[] = {{0, 0, 0}, {20, 0, 2}, {30, 0, 3}, {-5, ERR_IDX_NOT_FOUND, 0}, {15, ERR_IDX_NOT_FOUND, 2}, {99, ERR_IDX_NOT_FOUND, 4}};
  for (const Case& c : cases) {
    key = Key(c.key);
    EXPECT_EQ(leaf->Search(&position, 4, key.data(), 0, 0, warning), c.rc) << c.key;
    EXPECT_EQ(position, c.position) << c.key;
  }
  cache().UngetXObj(nullptr, leaf);
  cache().UngetXObj(nullptr, inner);
}

// A key of one integer member, with its comparison bound as an open index
// binds it, is compared inline by the leaf's searches: their answers follow
// the member's order in both byte orders and both directions, and a search
// from any place of the leaf answers as the halving search does.
TEST_F(NodeTest, SearchesOfAnIntegerKeyFollowItsOrderInBothByteOrdersAndDirections) {
  // The values differ in sign and in how many bytes they need, so comparing the raw bytes as they
  // lie would give a wrong order. The probes are these values, some of their direct neighbours,
  // and numbers beyond both ends.
  const std::vector<i32> stored = {-300, -20, 0, 7, 70000};
  const i32 probes[] = {-301, -300, -21, -20, 0, 5, 7, 69999, 70000, 80000};
  for (const u8 format : {u8{0}, u8{1}}) {
    for (const u8 flags : {u8{0}, u8{IDX_MEMB_DESCENDING}}) {
      SCOPED_TRACE(testing::Message() << "format " << int{format} << " flags " << int{flags});
      Make(format);
      membdsc_t member;
      member.typeId = NxLONG_T;
      member.length = 4;
      member.flags = flags;
      // Make left a member without a bound comparison in the index, so this test replaces it. The
      // member is bound before it is handed to SetMembers.
      member.BindCompare(&tm);
      ASSERT_EQ(index->SetMembers(&member, 1), 0);
      // Without an inline member the searches would take the general comparison, and the test
      // would pass without having touched the inline one.
      ASSERT_NE(index->InlineMember(), nullptr);
      const bool descending = flags != 0;
      // Entries are inserted by position and not sorted by the node, so the test has to bring them
      // into the index's order itself.
      std::vector<i32> order = stored;
      if (descending) std::reverse(order.begin(), order.end());
      IndObj* leaf = NewNode(0);
      for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(leaf->Insert(static_cast<int>(i), LeafItem(order[i], 0), 0), 0);
      }
      for (const i32 probe : probes) {
        // Entries before the probe in the index's order, and whether it is one.
        int before = 0;
        // The count of entries strictly before the probe is the expected position, found or not.
        // Probe 5 has -300, -20 and 0 before it when ascending, so 3, and 70000 and 7 when
        // descending, so 2.
        for (const i32 v : order) before += descending ? (v > probe ? 1 : 0) : (v < probe ? 1 : 0);
        const bool present = std::find(order.begin(), order.end(), probe) != order.end();
        const int rc = present ? 0 : ERR_IDX_NOT_FOUND;
        const std::vector<u8> key = Key(probe);
        int position = -1, warning = 0;
        EXPECT_EQ(leaf->Search(&position, 4, key.data(), 0, 0, warning), rc) << probe;
        EXPECT_EQ(position, before) << probe;
        // The start may lie behind the answer: from 4, the ascending probe -301 must still give
        // position 0. The position is reset before each call so that an answer left from the last
        // one can't pass.
        for (int from = 0; from < static_cast<int>(order.size()); ++from) {
          position = -1;
          EXPECT_EQ(leaf->SearchAfter(from, &position, 4, key.data(), 0, warning), rc) << probe << " from " << from;
          EXPECT_EQ(position, before) << probe << " from " << from;
        }
      }
      cache().UngetXObj(nullptr, leaf);
    }
  }
}

TEST_F(NodeTest, AFullLeafStoresAndAnOverfullOneIsRefusedWithNothingWritten) {
  Make();
  IndObj* leaf = NewNode(0);
  // Five entries bring used to 15 + 5 * 9 = 60, the node size, so the checked insert of a sixth is
  // refused and leaves the count alone.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(leaf->Insert(i, LeafItem(i, 1), 0), 0);
  EXPECT_EQ(leaf->used, kNodeSize);
  EXPECT_EQ(leaf->Insert(5, LeafItem(5, 1), 0), ERR_IDX_NODE_FULL);
  EXPECT_EQ(leaf->GetCount(), 5u);
  ASSERT_EQ(leaf->StoreObj(nullptr), 0);
  const std::vector<u8> before = Stored(leaf->recordNumber);
  // The unchecked insert lets the node in memory grow to 69 bytes. The store then has to refuse
  // it, and the record must read as before.
  ASSERT_EQ(leaf->Insert(5, LeafItem(5, 2), IDX_INSERT_UNCHECKED), 0);
  EXPECT_EQ(leaf->StoreObj(nullptr), ERR_IDX_NODE_FULL);
  EXPECT_EQ(Stored(leaf->recordNumber), before);
  // Taking out one entry brings the node back to 60 bytes, so the refused store has not spoilt it
  // for a later one.
  ASSERT_EQ(leaf->Delete(0), 0);
  EXPECT_EQ(leaf->StoreObj(nullptr), 0);
  cache().UngetXObj(nullptr, leaf);
}

TEST_F(NodeTest, DamagedRecordsFailToLoadAndKeepTheNodeAsItWas) {
  Make(1, new RecordingEvents(true, &seen));
  const u32 leaf = StoredLeaf(2);
  const u32 inner = StoredLeaf(3, 1);
  // With the sound nodes dropped, each Get below has to read the damaged record.
  ASSERT_EQ(cache().ClearCache(), 0);
  // The places follow the leaf's header: index number at 0, level at 2, used at 3, count at 5. Two
  // entries make used 33, so 34 breaks the formula by one byte, and 70 exceeds the node size of
  // 60. A count of 6 is one more than fits.
  struct Case {
    const char* name;
    u32 at;
    std::vector<u8> bytes;
  } cases[] = {
      {"another index number", 0, {4, 0}},
      {"level 255", 2, {255}},
      {"count above capacity", 5, {6, 0}},
      {"used off its formula", 3, {34, 0}},
      {"used above the node size", 3, {70, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a sound record and puts these bytes back at its end, so a case shows one
    // kind of damage.
    const std::vector<u8> sound = Stored(leaf);
    Overwrite(leaf, c.at, c.bytes);
    int rc = 0;
    EXPECT_EQ(Get(leaf, rc), nullptr);
    EXPECT_EQ(rc, ERR_IDX_NODE_MISSING);
    // The failed load must not leave an entry under this record number in the cache's registry.
    EXPECT_EQ(cache().RegisteredCount(), 0u);
    // A node already in memory keeps its level and counts.
    IndObj* node = NewNode(0);
    // The number is set by hand so that LoadObj reads the damaged record into an existing empty
    // node. It is taken back before the release, since the cache never registered the node under
    // it.
    node->recordNumber = leaf;
    EXPECT_EQ(node->LoadObj(nullptr, 1), ERR_IDX_NODE_MISSING);
    EXPECT_EQ(node->Level(), 0);
    EXPECT_EQ(node->used, 15);
    EXPECT_EQ(node->GetCount(), 0u);
    node->recordNumber = 0;
    cache().UngetXObj(nullptr, node);
    Overwrite(leaf, 0, sound);
  }
  int rc = 0;
  EXPECT_EQ(Get(inner, rc, 0), nullptr) << "a leaf demanded";
  EXPECT_EQ(rc, ERR_IDX_NOT_A_NODE_KIND);
  EXPECT_EQ(Get(9999, rc), nullptr);
  EXPECT_EQ(rc, ERR_IDX_NODE_MISSING);
  ASSERT_EQ(BlkInvalidateCrc(file->GetHandle(), leaf, nullptr), 0);
  EXPECT_EQ(Get(leaf, rc), nullptr);
  EXPECT_EQ(rc, ERR_IDX_CHECKSUM);
  // The vector has collected events since Make, so the loads refused above left no entry in it.
  // The bad checksum alone did.
  ASSERT_EQ(seen.codes.size(), 1u);
  EXPECT_EQ(seen.codes[0], -2611);
  EXPECT_EQ(seen.recordTypes[0], 0xFF00);
  EXPECT_EQ(seen.blocks[0], leaf);
  EXPECT_EQ(seen.types[0], NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD);
}

// The block file hands out the record number of a node the cache holds
// (its record was freed behind the cache's back): writing the new node
// answers damage rather than ending the process, and the number is not
// freed a second time.
TEST_F(NodeTest, ARecordNumberTheCacheHoldsAnswersDamage) {
  Make();
  const u32 record = StoredLeaf(3);
  int rc = 0;
  IndObj* held = Get(record, rc, 0);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(held, nullptr);
  // The record is freed directly in the block file, so the cache still has held registered under
  // its number. The next allocation hands out the same number, and the store of fresh meets it.
  file->BeginSync();
  ASSERT_EQ(BlkDelet(file->GetHandle(), record, nullptr, nullptr), 0);
  file->EndSync();
  IndObj* fresh = NewNode(0);
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(fresh->Insert(0, LeafItem(5, 1), 0), 0);
  EXPECT_EQ(fresh->StoreObj(nullptr), ERR_IDX_DAMAGED);
  EXPECT_EQ(fresh->recordNumber, 0u);
  EXPECT_EQ(held->recordNumber, record);
  EXPECT_EQ(Stored(record).size(), static_cast<size_t>(kNodeSize)) << "the record stays allocated";
  EXPECT_EQ(cache().UngetXObj(nullptr, held), 0);
  (void)cache().UngetXObj(nullptr, fresh);  // a node without a record: nothing to write
}

TEST_F(NodeTest, ABadChecksumIsReportedWithoutAListenerToo) {
  // With this callback seen stays empty, yet the caller still gets the checksum code: the result
  // doesn't depend on anyone listening.
  Make(1, new RecordingEvents(false, &seen));
  const u32 leaf = StoredLeaf(1);
  ASSERT_EQ(cache().ClearCache(), 0);
  ASSERT_EQ(BlkInvalidateCrc(file->GetHandle(), leaf, nullptr), 0);
  int rc = 0;
  EXPECT_EQ(Get(leaf, rc), nullptr);
  EXPECT_EQ(rc, ERR_IDX_CHECKSUM);
  EXPECT_TRUE(seen.codes.empty());
}

TEST_F(NodeTest, EvictionKeepsTheCacheCountAndTheByteBudget) {
  Make(1, nullptr, 500);
  std::vector<u32> records;
  for (int i = 0; i < 500; ++i) records.push_back(StoredLeaf(1));
  // The two bounds together leave exactly 499: the cache stays below its count and not at it.
  EXPECT_GE(cache().CachedCount(), 499u);
  EXPECT_LT(cache().CachedCount(), 500u);
  // A byte budget below what ten nodes take: eviction stops at ten.
  file->nodeCacheBudget = 1;
  int rc = 0;
  // One get and release gives the cache the occasion to apply the new budget.
  IndObj* node = Get(records[499], rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  EXPECT_EQ(cache().CachedCount(), 10u);
  // A hit reads nothing, a miss one node.
  const u64 reads = cache().NodeReads();
  // This node was released last and is among the ten that stayed, so it is a hit. The first record
  // was released earliest and has gone, so it costs one read.
  node = Get(records[499], rc);
  EXPECT_EQ(cache().NodeReads(), reads);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  node = Get(records[0], rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(cache().NodeReads(), reads + 1);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  // Everything the cache charged goes when it ends.
  index.reset();
  EXPECT_EQ(file->cachedBytes.load(), 0u);
}

// A walk gets and releases the same leaf again at every step. With the
// count filled by inner nodes, the leaf just released is not the one that
// goes: an older node does, of whatever level, and the count still holds.
TEST_F(NodeTest, TheNodeJustReleasedStaysWhileOlderOnesGo) {
  constexpr u32 kCount = 12;
  Make(1, nullptr, kCount);
  std::vector<u32> inner;
  for (u32 i = 0; i < kCount; ++i) inner.push_back(StoredLeaf(2, 1));
  // The two leaves have 3 and 4 entries, so the counts at the end tell which node came back.
  const u32 leaf = StoredLeaf(3);
  const u32 other = StoredLeaf(4);
  int rc = 0;
  for (u32 record : inner) {  // the inner nodes fill the count again
    IndObj* node = Get(record, rc);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  }
  IndObj* node = Get(leaf, rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  EXPECT_LT(cache().CachedCount(), kCount);
  // Counted after the leaf's first read, so the loop must not add a single one.
  const u64 reads = cache().NodeReads();
  for (int step = 0; step < 5; ++step) {
    node = Get(leaf, rc);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  }
  EXPECT_EQ(cache().NodeReads(), reads) << "the leaf of the walk is read once";
  EXPECT_LT(cache().CachedCount(), kCount);
  // Another leaf in turn stays when it is released; the walk's old one
  // may go now, and is read again from the file whole.
  node = Get(other, rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  node = Get(other, rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetCount(), 4u);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  node = Get(leaf, rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetCount(), 3u);
  EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
  EXPECT_LT(cache().CachedCount(), kCount);
}

TEST_F(NodeTest, ADeepNodeRaisesTheBaseLevelAndDirtyNodesBlockResizing) {
  Make(1, nullptr, 50);
  // A single node at level 11 moves the base level up to 2.
  const u32 deep = StoredLeaf(1, 11);
  EXPECT_EQ(cache().BaseLevel(), 2);
  (void)deep;
  IndObj* node = NewNode(0);
  // The node is marked as modified but not written, which is what blocks the new cache count.
  cache().SetModify(nullptr, node);
  cache().SetCacheCount(7);
  EXPECT_EQ(cache().CacheCount(), 50u) << "ignored while a node is modified";
  // Taking the node off the dirty list and clearing its flags by hand undoes SetModify without a
  // write, so the same call now takes effect.
  cache().RemoveFromDirtyList(node);
  node->flags = 0;
  cache().SetCacheCount(7);
  EXPECT_EQ(cache().CacheCount(), 7u);
  cache().UngetXObj(nullptr, node);
}

TEST_F(NodeTest, ClearingWithAHeldNodeWarnsWritesDirtyNodesAndKeepsTheNodeUsable) {
  Make(1, new TextEvents(&texts));
  const u32 a = StoredLeaf(1);
  const u32 b = StoredLeaf(2);
  int rc = 0;
  IndObj* held = Get(a, rc);
  IndObj* dirty = Get(b, rc);
  // The change is only marked with SetModify and not stored, so the file still has two entries
  // until ClearCache writes the node.
  ASSERT_EQ(dirty->Delete(0), 0);
  cache().SetModify(nullptr, dirty);
  cache().UngetXObj(nullptr, dirty);
  // Held is still in use at this point and dirty is not, so the clear sends just one message,
  // about record 3, which is held's.
  ASSERT_EQ(cache().ClearCache(), 0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Warning: Index cache wrong link count rid 3 actual 2 cachedNum 1"), std::string::npos)
      << texts[0];
  Item* back = Item::Generate(index.get(), 4);
  EXPECT_EQ(held->Get(0, back), 0) << "still usable";
  Item::Destruct(back);
  // A node that was held across the clear still has to be given back, and that must succeed.
  EXPECT_EQ(cache().UngetXObj(nullptr, held), 0);
  IndObj* reread = Get(b, rc);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->GetCount(), 1u) << "the dirty node reached the file";
  cache().UngetXObj(nullptr, reread);
}

TEST_F(NodeTest, InsideAStorageTransactionNodesAreWrittenAtFlushAndAbortsForgetThem) {
  FileTransactionManager manager;
  manager.RecoveryFileNameEx(dir.File("nodes0.idx").c_str(), 1, 1, nullptr);
  Make(1, nullptr, 11, nullptr, &manager);
  const u32 record = StoredLeaf(1);
  NxTransactionContext* ctx = Ctx(0);
  // Names the context whose changes the file now takes. The test clears it after each outermost
  // commit or abort, before it looks at the result from outside.
  file->currentTransaction = ctx;
  const u32 before = cache().GetTreeVersion(ctx);
  // Begin returns the nesting level it opened. SaveNesting keeps the counters as they are at that
  // point, so it must come before the level's own changes for RestoreNesting to undo them.
  ASSERT_EQ(manager.Begin(ctx, 0, 1), 1);
  cache().SaveNesting(ctx, 1);
  int rc = 0;
  IndObj* node = Get(record, rc, 1, ctx);
  ASSERT_EQ(node->Insert(1, LeafItem(77, 7), 0), 0);
  ASSERT_EQ(cache().StoreXObj(ctx, node), 0);
  EXPECT_TRUE(cache().HasDirtyNodes());
  // Byte 5 is the low byte of the entry count in this format: 1 in the record while the node in
  // memory has 2.
  EXPECT_EQ(Stored(record)[5], 1) << "nothing written before the flush";
  cache().AddNumEntries(ctx, 1, 0, 0);
  cache().IncTreeVersion(ctx);
  // Nested levels 2 and 3 save their own counters.
  ASSERT_EQ(manager.Begin(ctx, 1, 1), 2);
  cache().SaveNesting(ctx, 2);
  cache().AddNumEntries(ctx, 10, 0, 0);
  ASSERT_EQ(manager.Begin(ctx, 1, 1), 3);
  cache().SaveNesting(ctx, 3);
  cache().AddNumEntries(ctx, 100, 0, 0);
  // Level 3 had brought the count to 1 + 10 + 100 = 111. Restoring what was saved at its start
  // gives 11 again.
  ASSERT_GE(manager.Abort(ctx, 1, 1), 0);
  cache().RestoreNesting(ctx, 3);
  u32 entries = 0, dupEntries = 0, dupKeys = 0;
  cache().GetNumEntries(ctx, entries, dupEntries, dupKeys);
  EXPECT_EQ(entries, 11u) << "the counts of level 2";
  // The flush comes before the commits, so that the nodes are written within the storage
  // transaction. Publish follows the outermost commit and makes the changes and counts visible to
  // other contexts.
  ASSERT_EQ(cache().Flush(ctx, nullptr), 0);
  cache().UngetXObj(ctx, node);
  ASSERT_GE(manager.Commit(ctx, 1, 1), 0);
  ASSERT_GE(manager.Commit(ctx, 0, 1), 0);
  file->currentTransaction = nullptr;
  ASSERT_EQ(cache().Publish(ctx), 0);
  EXPECT_EQ(Stored(record)[5], 2) << "committed";
  cache().GetNumEntries(nullptr, entries, dupEntries, dupKeys);
  EXPECT_EQ(entries, 11u);

  // An aborted change is gone, and every version is above those handed out.
  file->currentTransaction = ctx;
  ASSERT_EQ(manager.Begin(ctx, 0, 1), 1);
  node = Get(record, rc, 1, ctx);
  ASSERT_EQ(node->Delete(0), 0);
  cache().SetModify(ctx, node);
  // The abort must not bring back a version given out here, or a position remembered under it
  // would look current although its change is gone.
  const u32 handed = cache().IncTreeVersion(ctx);
  cache().UngetXObj(ctx, node);
  ASSERT_GE(manager.Abort(ctx, 0, 1), 0);
  // The manager's abort undoes the storage transaction, and this call makes the cache forget the
  // changed node. Without it the next Get would still find the deleted entry missing.
  ASSERT_EQ(cache().AbortedTransaction(ctx), 0);
  file->currentTransaction = nullptr;
  EXPECT_GT(cache().GetTreeVersion(nullptr), handed);
  EXPECT_GT(cache().GetTreeVersion(ctx), handed);
  EXPECT_GT(handed, before);
  node = Get(record, rc);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetCount(), 2u) << "read again from the file";
  cache().UngetXObj(nullptr, node);
}

TEST_F(NodeTest, AtTheLessExclusiveCommitLevelReadersSeeCommittedBytes) {
  NxThreadMgr threads(nullptr, NxTHREADMGR_LESS_EXCLUSIVE_COMMIT);
  Make(1, nullptr, 11, &threads);
  const u32 record = StoredLeaf(1);
  NxTransactionContext* writer = Ctx(1);
  NxTransactionContext* reader = Ctx(2);
  int rc = 0;
  IndObj* held = Get(record, rc, 1, reader);  // a reader holds the primary across the publish
  // Get gives a private copy because the asking context is the file's current transaction at this
  // thread manager level.
  file->currentTransaction = writer;
  IndObj* copy = Get(record, rc, 1, writer);
  ASSERT_NE(copy, held) << "the writer works on a private copy";
  ASSERT_EQ(copy->Insert(1, LeafItem(50, 5), 0), 0);
  EXPECT_EQ(held->GetCount(), 1u);
  IndObj* again = Get(record, rc, 1, reader);
  EXPECT_EQ(again, held);
  cache().UngetXObj(reader, again);
  ASSERT_EQ(cache().StoreXObj(writer, copy), 0);
  cache().UngetXObj(writer, copy);
  file->currentTransaction = nullptr;
  // Publish puts a new node in the record's place and doesn't change the one the reader holds.
  // Held therefore still has one entry, while the next Get sees two.
  ASSERT_EQ(cache().Publish(writer), 0);
  EXPECT_EQ(held->GetCount(), 1u) << "the reader's node stays valid";
  IndObj* fresh = Get(record, rc, 1, reader);
  EXPECT_EQ(fresh->GetCount(), 2u) << "after publish the new bytes";
  cache().UngetXObj(reader, fresh);
  // The held node was replaced by the publish, but its holder still releases it in the usual way.
  EXPECT_EQ(cache().UngetXObj(reader, held), 0);

  // An abort drops the writer's copy: the file's bytes again.
  file->currentTransaction = writer;
  copy = Get(record, rc, 1, writer);
  // The copy is changed but not stored, so the abort has to drop it even though the writer had
  // already released it.
  ASSERT_EQ(copy->Delete(0), 0);
  cache().UngetXObj(writer, copy);
  ASSERT_EQ(cache().AbortedTransaction(writer), 0);
  file->currentTransaction = nullptr;
  fresh = Get(record, rc, 1, reader);
  EXPECT_EQ(fresh->GetCount(), 2u);
  cache().UngetXObj(reader, fresh);
}

TEST_F(NodeTest, RandomChangesInStorageTransactionsMatchAModelOfCommittedRecords) {
  FileTransactionManager manager;
  manager.RecoveryFileNameEx(dir.File("nodes0.idx").c_str(), 1, 1, nullptr);
  Make(1, nullptr, 11, nullptr, &manager);
  std::map<u32, u32> model;  // record -> entry count as committed
  // Thirty records against a cache count of 11, so nodes have to leave the cache and return while
  // a transaction is open.
  for (int i = 0; i < 30; ++i) model[StoredLeaf(1)] = 1;
  std::vector<u32> records;
  for (auto& [record, count] : model) records.push_back(record);
  // The fixed seed gives the same steps in each run, and the trace names the round that failed.
  std::mt19937 random(29);
  NxTransactionContext* ctx = Ctx(3);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A copy takes the changes of this round. It becomes the model after a commit and is dropped
    // after an abort.
    std::map<u32, u32> changed = model;
    file->currentTransaction = ctx;
    ASSERT_EQ(manager.Begin(ctx, 0, 1), 1);
    const int steps = 1 + static_cast<int>(random() % 20);
    for (int step = 0; step < steps; ++step) {
      const u32 record = records[random() % records.size()];
      int rc = 0;
      IndObj* node = Get(record, rc, 1, ctx);
      ASSERT_NE(node, nullptr) << rc;
      // A node got again later in the same transaction must show the transaction's own change,
      // even if it left the cache in between.
      ASSERT_EQ(node->GetCount(), changed[record]);
      // An empty node is always filled and one of five entries always reduced, so the count stays
      // between 0 and 5. In between, a coin decides.
      if (node->GetCount() < 5 && (random() % 2 == 0 || node->GetCount() == 0)) {
        ASSERT_EQ(node->Insert(static_cast<int>(node->GetCount()), LeafItem(step, 1), 0), 0);
      } else {
        ASSERT_EQ(node->Delete(0), 0);
      }
      changed[record] = node->GetCount();
      ASSERT_EQ(cache().StoreXObj(ctx, node), 0);
      ASSERT_GE(cache().UngetXObj(ctx, node), 0);
    }
    if (random() % 2 == 0) {
      ASSERT_EQ(cache().Flush(ctx, nullptr), 0);
      ASSERT_GE(manager.Commit(ctx, 0, 1), 0);
      file->currentTransaction = nullptr;
      ASSERT_EQ(cache().Publish(ctx), 0);
      // The model moves on only after flush, commit and publish have all succeeded.
      model = changed;
    } else {
      ASSERT_GE(manager.Abort(ctx, 0, 1), 0);
      ASSERT_EQ(cache().AbortedTransaction(ctx), 0);
      file->currentTransaction = nullptr;
    }
    // A fresh cache over the same file reads exactly the committed model.
    idxmgm_t fresh(nullptr, file.get());
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    ASSERT_EQ(fresh.SetMembers(&member, 1), 0);
    fresh.indexNumber = 3;
    fresh.nodeSize = kNodeSize;
    fresh.fieldLength = kField;
    // This second index has no cached nodes, so what it reads is what the file holds. The first
    // index is checked as well, because it could still keep an aborted change in memory.
    ASSERT_EQ(fresh.nodeCache.Init(&fresh, 11), 0);
    for (auto& [record, count] : model) {
      int rc = 0;
      XObj* node = fresh.nodeCache.GetXObj(nullptr, record, 1, 1, rc);
      ASSERT_NE(node, nullptr) << rc;
      EXPECT_EQ(node->GetCount(), count) << record;
      fresh.nodeCache.UngetXObj(nullptr, node);
      // ... and so does this cache.
      IndObj* mine = Get(record, rc);
      ASSERT_NE(mine, nullptr) << rc;
      EXPECT_EQ(mine->GetCount(), count) << record;
      cache().UngetXObj(nullptr, mine);
    }
  }
}

// --- duplicate nodes ----------------------------------------------------------

constexpr u8 kDatum = 14;
// The 13 bytes in front are index number (2), kind byte (1), two neighbours (4 each) and count
// (2), which makes 13 + 3 * 14 = 55.
constexpr u16 kDupNodeSize = 13 + 3 * kDatum;  // three data

// A stored datum whose running number (bytes 4 to 9, byte 9 highest) is n.
std::vector<u8> Datum(u64 n, u8 filler = 0xEE) {
  // The number is laid down lowest byte first: 0x0100 gives byte 4 the value 0 and byte 5 the
  // value 1. Only its low 48 bits fit, and the other eight bytes hold the filler.
  std::vector<u8> d(kDatum, filler);
  for (int i = 4; i <= 9; ++i) d[i] = static_cast<u8>(n >> (8 * (i - 4)));
  return d;
}

class DupNodeTest : public NodeTest {
 protected:
  // Make builds a new index each time, so the sizes for duplicates have to be set again after it.
  void MakeDup(u8 format = 1, NxEventCallback* events = nullptr) {
    Make(format, events);
    index->dataLength = kDatum;
    index->dupNodeSize = kDupNodeSize;
  }
  DupNode* NewDup() {
    // The pair 255, 255 asks for a duplicate node. With 255 and level 1 the cache gives an inner
    // node of a duplicate tree instead, as a later test does.
    int rc = 0;
    XObj* node = cache().GetXObj(nullptr, 0, 255, 255, rc);
    EXPECT_EQ(rc, 0);
    return node != nullptr ? node->cast2DupNode() : nullptr;
  }
  // A stored duplicate node of the given running numbers, released.
  u32 StoredDup(std::initializer_list<u64> numbers) {
    DupNode* node = NewDup();
    // Position -1 puts a datum behind the others when the numbers come in ascending order, as they
    // do in the callers.
    for (u64 n : numbers) EXPECT_EQ(node->Insert(-1, Datum(n).data()), 0);
    EXPECT_EQ(node->StoreObj(nullptr), 0);
    const u32 record = node->recordNumber;
    EXPECT_EQ(cache().UngetXObj(nullptr, node), 0);
    return record;
  }
};

// The registry's table against a model: random inserts, finds and erases
// of record numbers that share their low bits (one bucket until the table
// grows), more than it was made for or fewer. An entry keeps its address
// while the table grows (nodes point at it), comes back cleared, and an
// erased one is reused. The file is charged the buckets of the expected
// count from the start, however few the table made yet.
class NodeTable : public ::testing::TestWithParam<std::pair<u32, u32>> {};

// The pairs are the expected count and the buckets charged for it, the next power of two: 16 stays
// 16, and 5,000 becomes 8,192. The first table must grow far beyond its count, the second stays
// below it.
INSTANTIATE_TEST_SUITE_P(ExpectedCounts, NodeTable,
                         ::testing::Values(std::pair<u32, u32>{16, 16}, std::pair<u32, u32>{5000, 8192}));

TEST_P(NodeTable, MatchesAModelWhileGrowingAndKeepsEntriesInPlace) {
  const auto [expected, charged] = GetParam();
  XObjCache table(expected);
  EXPECT_EQ(table.Buckets(), charged);
  std::map<u32, XObjCacheEntry*> model;
  std::mt19937 random(90);
  std::set<XObjCacheEntry*> everMade;
  // A missing key is inserted and a found one is erased one time in three, so the table settles
  // near three quarters of the 3,000 keys, about 2,250 entries, with inserts and erases going on.
  for (int step = 0; step < 20000; ++step) {
    const u32 key = (random() % 3000) * 1024;  // low ten bits alike
    XObjCacheEntry* found = table.Find(key);
    auto it = model.find(key);
    // The model holds the address each insert returned, so this comparison also fails if an entry
    // was moved while the table grew.
    ASSERT_EQ(found, it != model.end() ? it->second : nullptr) << "step " << step;
    if (found == nullptr) {
      XObjCacheEntry* entry = table.Insert(key);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->key, key);
      // An entry taken again after an erase must come back without its old links. The mark set
      // below would show here if the erase or the insert left it.
      EXPECT_EQ(entry->primary, nullptr);
      EXPECT_EQ(entry->publishLink, nullptr);
      // Marks that an erase must clear before the entry is handed out again.
      entry->publishLink = XObjCache::End();
      model[key] = entry;
      everMade.insert(entry);
    } else if (random() % 3 == 0) {
      table.Erase(found);
      model.erase(it);
    }
  }
  EXPECT_EQ(table.Count(), model.size());
  EXPECT_EQ(table.Buckets(), charged);  // the charge stays what it was at the making
  // Erased entries were taken again: no more were made than were ever held at once.
  EXPECT_LT(everMade.size(), 3000u + 64u);
  // The walk must meet each live entry once: emplace fails on a second visit, and the comparison
  // with the model finds missing or extra ones.
  std::map<u32, XObjCacheEntry*> seen;
  table.ForEach([&](XObjCacheEntry* e) { EXPECT_TRUE(seen.emplace(e->key, e).second); });
  EXPECT_EQ(seen, model);
}

TEST(DuplicateOrder, OnlyTheRunningNumberOrdersData) {
  // In the third case 0x010000000000 sets byte 9 and leaves the lower ones 0. It must outweigh
  // 0xFFFF, which fills bytes 4 and 5, so the comparison has to start at the highest byte.
  struct Case {
    std::vector<u8> a, b;
    int order;
  } cases[] = {
      {Datum(5), Datum(5, 0x11), 0},            // other bytes take no part
      {Datum(5), Datum(6), -1},
      {Datum(0x010000000000), Datum(0xFFFF), 1},  // byte 9 is the most significant
      {Datum(0x0100), Datum(0x00FF), 1},
  };
  for (const Case& c : cases) {
    // The swapped call must give the opposite sign, and 0 for equal numbers. The first argument
    // differs between the two calls and doesn't change the order.
    EXPECT_EQ(idmUDatCmp(2, c.a.data(), c.b.data()), c.order);
    EXPECT_EQ(idmUDatCmp(1, c.b.data(), c.a.data()), -c.order);
  }
}

TEST_F(DupNodeTest, DuplicateNodesAreStoredInTheFilesByteOrderWithZerosBehindTheData) {
  for (u8 format : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(format));
    MakeDup(format);
    DupNode* node = NewDup();
    ASSERT_EQ(node->Insert(-1, Datum(9).data()), 0);
    // The datum goes in front of the 9 already there, so the slots read 4, 9 in ascending order.
    ASSERT_EQ(node->Insert(0, Datum(4).data()), 0);
    node->rightNeighbour = 0x0A0B0C0D;
    node->leftNeighbour = 77;
    ASSERT_EQ(node->StoreObj(nullptr), 0);
    StoredBytes expected(format == 2);
    // Unlike in a leaf, the right neighbour comes before the left one. The count follows at byte
    // 11, then the two data and one free slot, and the whole record is compared.
    expected.U16(3).U8(255).U32(0x0A0B0C0D).U32(77).U16(2).Raw(Datum(4)).Raw(Datum(9)).Zeros(kDatum);
    EXPECT_EQ(Stored(node->recordNumber), expected.out);
    // After a store the node remembers the checksum of the record it has just written.
    EXPECT_EQ(node->checksum, BlkGetRecordCheckSum(node->buffer));
    // Removing a datum clears its slot.
    ASSERT_EQ(node->Delete(i16{0}), 0);
    ASSERT_EQ(node->StoreObj(nullptr), 0);
    StoredBytes after(format == 2);
    // The datum 9 has moved into the first slot, and the slot it left must be zeroed too, so two
    // empty slots follow.
    after.U16(3).U8(255).U32(0x0A0B0C0D).U32(77).U16(1).Raw(Datum(9)).Zeros(2 * kDatum);
    EXPECT_EQ(Stored(node->recordNumber), after.out);
    cache().UngetXObj(nullptr, node);
  }
}

TEST_F(DupNodeTest, SearchInsertAndDeleteInANode) {
  MakeDup();
  DupNode* node = NewDup();
  // The start value is no valid place, so the test sees that a failed search sets the position as
  // well.
  i16 position = -5;
  EXPECT_EQ(node->Search(Datum(1).data(), position), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(position, 0);
  for (u64 n : {u64{10}, u64{20}, u64{30}}) ASSERT_EQ(node->Insert(-1, Datum(n).data()), 0);
  // The node takes three data of 14 bytes behind its 13-byte header, so the fourth is refused.
  EXPECT_EQ(node->Insert(-1, Datum(40).data()), ERR_IDX_NODE_FULL);
  struct Case {
    u64 n;
    int rc;
    i16 position;
  } cases[] = {{10, 0, 0}, {20, 0, 1}, {30, 0, 2}, {5, ERR_IDX_NOT_FOUND, 0},
               {15, ERR_IDX_NOT_FOUND, 1}, {25, ERR_IDX_NOT_FOUND, 2}, {35, ERR_IDX_NOT_FOUND, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(node->Search(Datum(c.n).data(), position), c.rc) << c.n;
    EXPECT_EQ(position, c.position) << c.n;
  }
  std::vector<u8> out(kDatum);
  // Places run from 0 to count - 1. Get and Delete answer a place outside them with a code and
  // leave the data alone, as the following steps rely on.
  EXPECT_EQ(node->Get(3, out.data()), ERR_IDX_DUP_DAMAGED);
  EXPECT_EQ(node->Delete(i16{-1}), ERR_IDX_DUP_DAMAGED);
  EXPECT_EQ(node->Delete(i16{3}), ERR_IDX_DUP_DAMAGED);
  ASSERT_EQ(node->Delete(i16{1}), 0);
  // Deleting 20 at place 1 moved 30 down into it.
  ASSERT_EQ(node->Get(1, out.data()), 0);
  EXPECT_EQ(out, Datum(30));
  int rc = 0;
  // Two data are left, so 2 is the first place behind them. Here the code is NxVIT_STALE and not
  // the damage code that Get gives.
  EXPECT_EQ(node->GetKey(2, rc), nullptr);
  EXPECT_EQ(rc, NxVIT_STALE);
  NxBPTreeHandleNode handle = 0;
  // A duplicate node holds data and no children.
  EXPECT_EQ(node->GetHandleNode(0, handle), ERR_BPT_NO_CHILD);
  cache().UngetXObj(nullptr, node);
}

TEST_F(DupNodeTest, DamagedDuplicateRecordsAreRefused) {
  MakeDup(1, new RecordingEvents(true, &seen));
  const u32 record = StoredDup({1, 2});
  ASSERT_EQ(cache().ClearCache(), 0);
  // The cache tells the damages apart by their codes, while LoadObj on a node that already exists
  // gives ERR_IDX_DUP_DAMAGED for all three. The kind byte lies at 2 and the count at 11, behind
  // the two neighbours.
  struct Case {
    const char* name;
    u32 at;
    std::vector<u8> bytes;
    int fromCache, fromLoad;
  } cases[] = {
      {"count above capacity", 11, {4, 0}, ERR_IDX_DUP_DAMAGED, ERR_IDX_DUP_DAMAGED},
      {"kind byte not 255", 2, {7}, ERR_IDX_NOT_A_NODE_KIND, ERR_IDX_DUP_DAMAGED},
      {"another index number", 0, {9, 0}, ERR_IDX_DUP_OTHER_INDEX, ERR_IDX_DUP_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> sound = Stored(record);
    Overwrite(record, c.at, c.bytes);
    int rc = 0;
    EXPECT_EQ(cache().GetXObj(nullptr, record, 255, 255, rc), nullptr);
    EXPECT_EQ(rc, c.fromCache);
    DupNode* node = NewDup();
    node->recordNumber = record;
    EXPECT_EQ(node->LoadObj(nullptr, 1), c.fromLoad);
    EXPECT_EQ(node->GetCount(), 0u) << "the node keeps its count";
    // The number was lent for the load only, so it is taken back before the release.
    node->recordNumber = 0;
    cache().UngetXObj(nullptr, node);
    Overwrite(record, 0, sound);
  }
  EXPECT_EQ(cache().RegisteredCount(), 0u);
  ASSERT_EQ(BlkInvalidateCrc(file->GetHandle(), record, nullptr), 0);
  int rc = 0;
  EXPECT_EQ(cache().GetXObj(nullptr, record, 255, 255, rc), nullptr);
  EXPECT_EQ(rc, ERR_IDX_CHECKSUM);
  ASSERT_EQ(seen.recordTypes.size(), 1u);
  // The event carries the same code as for a key node, but record type 0xFF01 where key nodes
  // report 0xFF00.
  EXPECT_EQ(seen.recordTypes[0], 0xFF01);
  EXPECT_EQ(seen.codes[0], -2611);
}

TEST_F(DupNodeTest, InnerNodesOfADuplicateTreeOrderTheirKeysByRunningNumber) {
  MakeDup();
  int rc = 0;
  // Record 0 asks for a new node, 255 for one of the duplicate tree, and level 1 for an inner one.
  XObj* made = cache().GetXObj(nullptr, 0, 255, 1, rc);
  ASSERT_NE(made, nullptr);
  IndDupObj* inner = made->cast2IndDupObj();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->keyLength, kIdxDupKeyLength);
  EXPECT_EQ(inner->nodeSize, kDupNodeSize);
  EXPECT_EQ(inner->GetNodeType(), NX_BPT_INODE);
  Item* item = Item::Generate(index.get(), kIdxDupKeyLength);
  // Entry 0 gets a child but no key, as the search doesn't compare it.
  item->child = 500;
  ASSERT_EQ(inner->Insert(0, item, 0), 0);
  // The numbers are 100 and 2^40, inserted in ascending order behind entry 0. Their children
  // become 101 and 1, since the low twelve bits of 2^40 are 0.
  for (u64 n : {u64{100}, u64{0x10000000000}}) {
    std::vector<u8> d = Datum(n);
    std::memcpy(item->Key(), d.data(), kDatum);
    item->child = static_cast<u32>(n & 0xFFF) + 1;
    ASSERT_EQ(inner->Insert(static_cast<int>(inner->GetCount()), item, 0), 0);
  }
  int position = 0, warning = 0;
  // The probe 2^32 - 1 lies between the two keys. Its filler 0x00 is below the stored 0xEE, so a
  // comparison of all bytes would put it before 100 at position 1.
  std::vector<u8> probe = Datum(0xFFFFFFFF, 0x00);
  EXPECT_EQ(inner->Search(&position, kIdxDupKeyLength, probe.data(), 0, 0, warning), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(position, 2) << "between 100 and 2^40";
  ASSERT_EQ(inner->StoreObj(nullptr), 0);
  const u32 record = inner->recordNumber;
  cache().UngetXObj(nullptr, inner);
  Item::Destruct(item);
  ASSERT_EQ(cache().ClearCache(), 0);
  XObj* back = cache().GetXObj(nullptr, record, 255, 1, rc);
  ASSERT_NE(back, nullptr) << rc;
  ASSERT_NE(back->cast2IndDupObj(), nullptr);
  EXPECT_EQ(back->GetCount(), 3u);
  cache().UngetXObj(nullptr, back);
  // The record is sound, but its kind is not the one asked for, so the cache refuses it here
  // although it has just been read as an inner node.
  EXPECT_EQ(cache().GetXObj(nullptr, record, 255, 255, rc), nullptr) << "not a duplicate node";
  EXPECT_EQ(rc, ERR_IDX_NOT_A_NODE_KIND);
}

}  // namespace
