// The tree manager over a real index file: a new index's shape, searches,
// first and last, stepping across leaves with signed counts, copying out,
// and cursors that are revalidated after the tree changed under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxtypmgr.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/tm.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "storage/file_transaction.h"
#include "storage/test/storage_test_util.h"

namespace {

// Length in bytes of the data field behind each key. Together with the four key bytes it makes a
// leaf entry of 9 bytes, and the node sizes 51 and 96 used further down are chosen for exactly
// that entry size, so a change here shifts the expected leaf counts.
constexpr u8 kField = 5;

// Fixture that owns one index file, the index on it and the tree over it. A test calls Make for an
// empty tree, may call Build to lay out leaves by hand, and then works through the small wrappers,
// which turn the in-out lengths and counts of the tree's interface into plain values that can be
// compared.
class TreeTest : public ::testing::Test {
 protected:
  // Keys of four one-character members, so that the first characters
  // are a prefix.
  // wideKey: one character member of that many bytes instead.
  void Make(u16 nodeSize = 200, TransactionManager* manager = nullptr, u32 cacheCount = 0, u8 wideKey = 0,
            u8 field = kField, u16 stateFlags = 0) {
    // The tree holds a raw pointer to the index and the index one to the file, so a repeated Make
    // drops them in that order before it builds new ones. The file comes last, when it is replaced
    // below.
    tree.reset();
    index.reset();
    file = std::make_unique<filemgm_t>(nullptr, manager);
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->format = 1;
    ASSERT_EQ(file->Create(dir.File("tree" + std::to_string(files++) + ".idx").c_str(), param, manager), 0);
    // The parameter block stays owned here: it is released right after Create, through a pointer
    // of its base type.
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    file->format = 1;
    file->typeMgr = &tm;
    file->currentTransaction = ctx;
    index = std::make_unique<idxmgm_t>(nullptr, file.get());
    std::vector<membdsc_t> description(5);
    // The first description is a group header whose length 4 is the sum of the four one-byte
    // members after it.
    description[0].typeId = kIdxGroupHeader;
    description[0].length = 4;
    description[0].flags = 5;
    for (int i = 1; i < 5; ++i) {
      description[i].typeId = NxCHAR_T;
      description[i].length = 1;
    }
    // The wide layout keeps the header and one member, both of the full length, so the key is
    // compared as one piece of wideKey bytes.
    if (wideKey != 0) {
      description.resize(2);
      description[0].length = wideKey;
      description[0].flags = 2;
      description[1].length = wideKey;
    }
    // Set before the members, the node cache and the tree are prepared, so that each of them
    // already meets the file in its final state.
    file->stateFlags = stateFlags;
    ASSERT_EQ(index->SetMembers(description.data(), static_cast<u16>(description.size())), 0);
    // Number, node size and field length have to be in place before Init and Open, because Open
    // already creates the first nodes of a new index with them.
    index->indexNumber = 1;
    index->nodeSize = nodeSize;
    index->fieldLength = field;
    ASSERT_EQ(index->nodeCache.Init(index.get(), cacheCount), 0);
    tree = std::make_unique<TM>(index.get(), nullptr);
    ASSERT_EQ(tree->Open(ctx, index.get()), 0);
  }
  void TearDown() override {
    tree.reset();
    index.reset();
    file.reset();
  }

  // Zero padding makes the byte order of the keys equal to the numeric order, as "0005" sorts
  // before "0010". This holds for 0 to 9999; a longer number would be cut to its first four
  // digits.
  std::string K(int v) const {
    char text[16];
    std::snprintf(text, sizeof(text), "%04d", v);
    return std::string(text, 4);
  }
  // Fetches a node that the caller then holds and must hand back with Unget. It returns null after
  // a recorded failure instead of ending the test, since it has a result to return.
  IndObj* Node(u32 record) {
    int rc = 0;
    XObj* node = index->nodeCache.GetXObj(ctx, record, 1, 1, rc);
    EXPECT_EQ(rc, 0);
    return node != nullptr ? node->cast2IndObj() : nullptr;
  }
  void Unget(IndObj* node) { EXPECT_EQ(index->nodeCache.UngetXObj(ctx, node), 0); }
  // The fixture keeps ownership, so callers use the raw pointer and never free it. Items are
  // generated for the current index and collect until the fixture goes away.
  Item* NewItem() {
    items.emplace_back(Item::Generate(index.get(), 0), &Item::Destruct);
    return items.back().get();
  }
  // Replaces the empty tree by leaves holding the given keys (one vector
  // a leaf, in order), chained, under the root of level 1; datum i+1.
  void Build(const std::vector<std::vector<int>>& leaves) {
    // The new index already has one leaf under its root. That leaf's record is remembered and
    // reused as the first of the new leaves, and its root entry is removed so that the loop below
    // can insert the entries from position 0.
    IndObj* root = Node(index->rootNode);
    Item* item = NewItem();
    ASSERT_EQ(root->Get(0, item), 0);
    const u32 first = item->child;
    ASSERT_EQ(root->Delete(0), 0);
    std::vector<IndObj*> made;
    for (size_t l = 0; l < leaves.size(); ++l) {
      IndObj* leaf = l == 0 ? Node(first) : nullptr;
      if (leaf == nullptr) {
        int rc = 0;
        // Asking for record 0 with these arguments yields a fresh node, in contrast to Node, which
        // fetches an existing one.
        leaf = index->nodeCache.GetXObj(ctx, 0, 1, 0, rc)->cast2IndObj();
      }
      for (size_t i = 0; i < leaves[l].size(); ++i) {
        Item* entry = NewItem();
        std::memcpy(entry->Key(), K(leaves[l][i]).data(), 4);
        // The fill byte is key % 251 + 1, which stays within 1 to 251 and so fits a byte and is
        // never zero. Key 20 gives 21, key 2010 gives 3.
        std::memset(entry->Data(), static_cast<int>(leaves[l][i] % 251 + 1), kField);
        ASSERT_EQ(leaf->Insert(static_cast<int>(i), entry, 0), 0);
      }
      ASSERT_EQ(index->nodeCache.StoreXObj(ctx, leaf), 0);
      // The leaf stays held until the second pass, which still has to write its neighbours.
      made.push_back(leaf);
    }
    // A second pass is needed because a leaf's right neighbour has no record number until it has
    // been made itself. Record 0 marks the missing neighbour at both ends of the chain.
    for (size_t l = 0; l < made.size(); ++l) {
      made[l]->leftNeighbour = l == 0 ? 0 : made[l - 1]->recordNumber;
      made[l]->rightNeighbour = l + 1 == made.size() ? 0 : made[l + 1]->recordNumber;
      ASSERT_EQ(index->nodeCache.StoreXObj(ctx, made[l]), 0);
      Item* entry = NewItem();
      // The leftmost entry gets no separator, since it covers everything below the second one. An
      // empty leaf has no first key to lend, so it gets 9999, which sorts behind the keys used
      // here. Leaves {10, 20}, {30}, {} thus get none, 0030 and 9999.
      if (l != 0) std::memcpy(entry->Key(), K(leaves[l].empty() ? 9999 : leaves[l][0]).data(), 4);
      entry->child = made[l]->recordNumber;
      ASSERT_EQ(root->Insert(static_cast<int>(l), entry, 0), 0);
      Unget(made[l]);
    }
    ASSERT_EQ(index->nodeCache.StoreXObj(ctx, root), 0);
    Unget(root);
    Changed();
  }
  // A change of the tree: every cursor revalidates at its next use.
  void Changed() { (void)index->nodeCache.IncTreeVersion(ctx); }

  // The key under a step or search result, "" when none was copied.
  struct Got {
    // Holds the return code, the key landed on and the signed number of steps really taken, which
    // may be fewer than asked for.
    int rc;
    std::string key;
    i16 steps;
  };
  // The tree writes the steps taken back into the count it was given. Here that is the by-value
  // parameter, so the caller's number stays untouched and the result travels in Got.
  Got Step(mimcru_t& c, i16 count) {
    u8 kl = 8;
    char key[8] = {};
    u8 dl = 0;
    int rc = tree->Step(ctx, &c, count, &kl, key, &dl, nullptr);
    return {rc, rc == 0 ? std::string(key, kl) : "", count};
  }
  // The length of the string is the length of the search key, so a shorter string searches by a
  // prefix. The flags prefix and accept are passed on unchanged; found is emptied on a miss, so a
  // test cannot mistake an earlier key for a hit.
  int Search(mimcru_t& c, const std::string& key, u16 prefix = 0, u16 accept = 0, std::string* found = nullptr) {
    u8 kl = 8;
    char out[8] = {};
    u8 dl = 0;
    int warning = 0;
    int rc = tree->Search(ctx, &c, static_cast<u8>(key.size()), key.data(), &kl, out, &dl, nullptr, prefix,
                          accept, warning);
    if (found != nullptr) *found = rc == 0 ? std::string(out, kl) : "";
    return rc;
  }
  // Reads the key under the cursor without moving it. A failure comes back as text such as "rc
  // -1501", which cannot equal a four-digit key, so one string comparison covers both outcomes.
  std::string At(mimcru_t& c) {
    u8 kl = 8;
    char key[8] = {};
    int rc = tree->DatGet(ctx, &c, &kl, key, nullptr, nullptr);
    return rc == 0 ? std::string(key, kl) : "rc " + std::to_string(rc);
  }

  // The writing transaction's context: the storage layers only compare it.
  NxTransactionContext* ctx = reinterpret_cast<NxTransactionContext*>(&token);
  // Only the address counts, as a unique value for ctx. That member is initialised before this
  // one, which is valid because taking the address does not read the value.
  char token = 0;
  NxTempDir dir;
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  // Gives each Make within a test its own file name, starting with tree0.idx. The storage
  // transaction test relies on that first name.
  int files = 0;
  // The order of these three members matters: they are destroyed in reverse, so the tree goes
  // before the index and the index before the file it points to.
  std::unique_ptr<filemgm_t> file;
  std::unique_ptr<idxmgm_t> index;
  std::unique_ptr<TM> tree;
  std::vector<std::unique_ptr<Item, void (*)(Item*)>> items;
};

TEST_F(TreeTest, ANewIndexIsALevelOneRootOverAnEmptyLeaf) {
  Make();
  ASSERT_NE(index->rootNode, 0u);
  IndObj* root = Node(index->rootNode);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Level(), 1);
  ASSERT_EQ(root->GetCount(), 1u);
  Item* item = NewItem();
  ASSERT_EQ(root->Get(0, item), 0);
  IndObj* leaf = Node(item->child);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->Level(), 0);
  EXPECT_EQ(leaf->GetCount(), 0u);
  Unget(leaf);
  Unget(root);
  const u32 rootRecord = index->rootNode;
  // A second Open on the same index must find the root recorded there and leave it alone instead
  // of making another one.
  ASSERT_EQ(tree->Open(ctx, index.get()), 0);
  EXPECT_EQ(index->rootNode, rootRecord) << "an existing tree is kept";

  mimcru_t c;
  // With no entries, First ends behind the last place and Last before the first one. A further
  // step in the same direction repeats the code and counts 0, because the cursor did not move.
  EXPECT_EQ(tree->First(ctx, &c, nullptr, nullptr, nullptr, nullptr), IDX_CURSOR_BEHIND_LAST);
  Got g = Step(c, 1);
  EXPECT_EQ(g.rc, IDX_CURSOR_BEHIND_LAST);
  EXPECT_EQ(g.steps, 0);
  EXPECT_EQ(tree->Last(ctx, &c, nullptr, nullptr, nullptr, nullptr), IDX_CURSOR_BEFORE_FIRST);
  g = Step(c, -1);
  EXPECT_EQ(g.rc, IDX_CURSOR_BEFORE_FIRST);
  EXPECT_EQ(g.steps, 0);
  EXPECT_EQ(Search(c, K(5)), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(c.tm.state, IDX_CURSOR_BEHIND_LAST);
}

TEST_F(TreeTest, SearchPlacesTheCursorByTheKeysPlace) {
  Make();
  Build({{10, 20, 30}, {40, 50}, {60, 70, 80}});
  mimcru_t c;
  // The cursor is shared by all cases, so each search also has to replace the state the previous
  // one left. The misses cover the three places a missing key can have: before all entries,
  // between two, and behind all.
  struct Case {
    int key;
    int rc;
    i16 state;
    std::string at;  // DatGet's answer
  } cases[] = {
      {5, ERR_IDX_NOT_FOUND, IDX_CURSOR_BEFORE_FIRST, "rc -1501"},
      {10, 0, 0, K(10)},
      {35, ERR_IDX_NOT_FOUND, IDX_CURSOR_BEHIND_MISSING, "rc -1501"},  // between leaves
      {40, 0, 0, K(40)},
      {55, ERR_IDX_NOT_FOUND, IDX_CURSOR_BEHIND_MISSING, "rc -1501"},
      {80, 0, 0, K(80)},
      {90, ERR_IDX_NOT_FOUND, IDX_CURSOR_BEHIND_LAST, "rc -1501"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.key);
    std::string found;
    EXPECT_EQ(Search(c, K(t.key), 0, 0, &found), t.rc);
    EXPECT_EQ(c.tm.state, t.state);
    EXPECT_EQ(At(c), t.at);
    if (t.rc == 0) {
      EXPECT_EQ(found, K(t.key));
    }
  }
  // Not found: the first step lands on the next entry and counts.
  ASSERT_EQ(Search(c, K(35)), ERR_IDX_NOT_FOUND);
  Got g = Step(c, 1);
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.key, K(40));
  EXPECT_EQ(g.steps, 1);
  ASSERT_EQ(Search(c, K(5)), ERR_IDX_NOT_FOUND);
  g = Step(c, 1);
  EXPECT_EQ(g.key, K(10));
  EXPECT_EQ(g.steps, 1);
  ASSERT_EQ(Search(c, K(90)), ERR_IDX_NOT_FOUND);
  g = Step(c, -1);
  EXPECT_EQ(g.key, K(80));
  EXPECT_EQ(g.steps, -1);
  // A key buffer too short reports the key's length and copies nothing.
  u8 kl = 2;
  char small[2] = {'x', 'y'};
  int warning = 0;
  EXPECT_EQ(tree->Search(ctx, &c, 4, K(20).data(), &kl, small, nullptr, nullptr, 0, 0, warning),
            ERR_IDX_BUFFER_TOO_SMALL);
  EXPECT_EQ(kl, 4);
  EXPECT_EQ(small[0], 'x');
}

TEST_F(TreeTest, StepsCountSignedAcrossLeavesAndOffTheEnds) {
  Make();
  Build({{10, 20, 30}, {40, 50}, {60, 70, 80}});
  mimcru_t c;
  // Moving off an end counts as a step of its own. From 60 by 5 the cursor passes 70, 80 and the
  // place behind 80, which makes 3; from 20 by -5 it passes 10 and the place before it, which
  // makes -2.
  struct Case {
    int from;
    i16 count;
    int rc;
    std::string key;
    i16 steps;
  } cases[] = {
      {10, 1, 0, K(20), 1},   {10, 3, 0, K(40), 3},   {30, 1, 0, K(40), 1},
      {40, -1, 0, K(30), -1}, {20, 4, 0, K(60), 4},   {60, -4, 0, K(20), -4},
      {60, 5, IDX_CURSOR_BEHIND_LAST, "", 3},  // from the last but two: behind the last counts
      {20, -5, IDX_CURSOR_BEFORE_FIRST, "", -2},
      {80, 1, IDX_CURSOR_BEHIND_LAST, "", 1}, {10, -1, IDX_CURSOR_BEFORE_FIRST, "", -1},
      {50, 0, 0, "", 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.from) + " by " + std::to_string(t.count));
    ASSERT_EQ(Search(c, K(t.from)), 0);
    Got g = Step(c, t.count);
    EXPECT_EQ(g.rc, t.rc);
    // A count of 0 must succeed and report 0 steps; the key is left out of the comparison for that
    // case.
    if (t.count != 0) {
      EXPECT_EQ(g.key, t.key);
    }
    EXPECT_EQ(g.steps, t.steps);
  }
  // Off an end and back.
  ASSERT_EQ(tree->First(ctx, &c, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Step(c, -1).rc, IDX_CURSOR_BEFORE_FIRST);
  // The cursor already stands before the first entry, so nothing is left to count and the result
  // is 0 where the step before it reported the end by moving there.
  Got g = Step(c, -3);
  EXPECT_EQ(g.rc, IDX_CURSOR_BEFORE_FIRST);
  EXPECT_EQ(g.steps, 0);
  // Coming back from an end, landing on the first entry is step one. Two steps therefore reach 20,
  // not 30; the way back from the other end reaches 70 in the same manner.
  g = Step(c, 2);
  EXPECT_EQ(g.key, K(20));
  EXPECT_EQ(g.steps, 2);
  ASSERT_EQ(tree->Last(ctx, &c, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(At(c), K(80));
  EXPECT_EQ(Step(c, 1).rc, IDX_CURSOR_BEHIND_LAST);
  g = Step(c, -2);
  EXPECT_EQ(g.key, K(70));
  EXPECT_EQ(g.steps, -2);
  // A whole walk both ways.
  std::vector<std::string> forward;
  ASSERT_EQ(tree->First(ctx, &c, nullptr, nullptr, nullptr, nullptr), 0);
  // The key is read before each step, so the first entry is included and the loop ends when the
  // step from 80 goes off the end.
  do forward.push_back(At(c));
  while (Step(c, 1).rc == 0);
  EXPECT_EQ(forward, (std::vector<std::string>{K(10), K(20), K(30), K(40), K(50), K(60), K(70), K(80)}));
}

TEST_F(TreeTest, LastSkipsEmptyLeavesAtTheEnd) {
  Make();
  Build({{10, 20}, {30}, {}});
  mimcru_t c;
  // The root's last entry leads to the empty third leaf, so Last has to go on leftwards to find
  // 30. The two steps back from there cross into the first leaf: 20, then 10.
  ASSERT_EQ(tree->Last(ctx, &c, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(At(c), K(30));
  EXPECT_EQ(Step(c, -2).key, K(10));
}

// Changes made by hand in a leaf, as another cursor's delete or insert
// would make them.
class RevalidateTest : public TreeTest {
 protected:
  // Runs before each test, and some tests call it again themselves to get the same eight keys back
  // after they have changed the tree.
  void SetUp() override {
    Make();
    Build({{10, 20, 30}, {40, 50}, {60, 70, 80}});
  }
  // Deletes through a cursor of its own, so a cursor parked by the test learns of it only by the
  // new tree version. The leaf is stored while still held, and the version moves last, when the
  // change is complete.
  void Remove(int key) {
    mimcru_t b;
    ASSERT_EQ(Search(b, K(key)), 0);
    IndObj* leaf = Node(b.tm.node);
    ASSERT_EQ(leaf->Delete(b.tm.position), 0);
    ASSERT_EQ(index->nodeCache.StoreXObj(ctx, leaf), 0);
    Unget(leaf);
    Changed();
  }
  void Add(int key) {
    mimcru_t b;
    // A miss leaves the cursor at the place where the key belongs, and its node and position are
    // used directly for the insert. 45 goes between 40 and 50. Nothing splits here, so the leaf
    // must have room.
    ASSERT_EQ(Search(b, K(key)), ERR_IDX_NOT_FOUND);
    IndObj* leaf = Node(b.tm.node);
    Item* entry = NewItem();
    std::memcpy(entry->Key(), K(key).data(), 4);
    ASSERT_EQ(leaf->Insert(b.tm.position, entry, 0), 0);
    ASSERT_EQ(index->nodeCache.StoreXObj(ctx, leaf), 0);
    Unget(leaf);
    Changed();
  }
};

TEST_F(RevalidateTest, ACursorWhoseEntryWasDeletedStepsOntoTheSuccessor) {
  // The three keys are a middle entry, the last of the first leaf and the last of the second. For
  // 30 and 50 the successor is in the next leaf, so revalidation has to cross over: 30 leads to 40
  // and 50 to 60.
  for (int gone : {20, 30, 50}) {
    SCOPED_TRACE(gone);
    SetUp();
    mimcru_t a;
    ASSERT_EQ(Search(a, K(gone)), 0);
    Remove(gone);
    // This read already revalidates the cursor, and it must not hand out the successor as if it
    // were the deleted entry. The step after it still has to count the landing as 1.
    EXPECT_EQ(At(a), "rc -1501");
    Got g = Step(a, 1);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.key, K(gone + 10));
    EXPECT_EQ(g.steps, 1) << "the landing is the step";
  }
  // Stepping back from a vanished entry moves from the successor.
  SetUp();
  mimcru_t a;
  ASSERT_EQ(Search(a, K(40)), 0);
  Remove(40);
  // With 40 gone the cursor's place is that of 50, and one step back from there is 30 in the leaf
  // before.
  Got g = Step(a, -1);
  EXPECT_EQ(g.key, K(30));
  EXPECT_EQ(g.steps, -1);
}

TEST_F(RevalidateTest, CursorsAtTheEndsStayAtTheEndsAfterAChange) {
  mimcru_t behind;
  ASSERT_EQ(tree->Last(ctx, &behind, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(Step(behind, 1).rc, IDX_CURSOR_BEHIND_LAST);
  mimcru_t before;
  ASSERT_EQ(tree->First(ctx, &before, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(Step(before, -1).rc, IDX_CURSOR_BEFORE_FIRST);
  // One key in the middle, one behind the old last and one before the old first. A cursor that had
  // merely remembered its neighbour 80 or 10 would miss the new ends, so the steps must land on 85
  // and 5.
  Add(45);
  Add(85);
  Add(5);
  Got g = Step(behind, -1);
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.key, K(85));
  g = Step(before, 1);
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.key, K(5));
}

TEST_F(RevalidateTest, AMissedPrefixSearchKeepsItsPlaceAfterAChangeElsewhere) {
  // Keys of two characters as prefixes of the four-character keys.
  Make();
  Build({{1010, 1020, 1030}, {2010, 2020}, {3010, 3020}});
  // With the prefix flag "20" sorts behind every key it starts: the
  // cursor stands on 3010.
  mimcru_t c;
  ASSERT_EQ(Search(c, "20", 1), ERR_IDX_NOT_FOUND);
  // The insert goes into the first leaf and just moves the tree version. The cursor then has to be
  // placed again with the same prefix flag as before; without it "20" would sort before 2010, and
  // the step would land there instead of on 3010.
  Add(1040);
  Got g = Step(c, 1);
  EXPECT_EQ(g.key, K(3010)) << "the cursor was not moved back";
  EXPECT_EQ(g.steps, 1);
}

TEST_F(RevalidateTest, AnAcceptPrefixSearchAtALeafsEndFindsTheNextLeafsFirstEntry) {
  Make();
  Build({{1010, 1020}, {2010, 2020}});
  mimcru_t c;
  std::string found;
  // "2" is less than the separator 2010, so the descent ends in the first leaf behind 1020. The
  // entry that starts with "2" is the next leaf's first. "15" takes the same way, but 2010 does
  // not start with it, so that search must miss.
  EXPECT_EQ(Search(c, "2", 0, 1, &found), 0);
  EXPECT_EQ(found, K(2010));
  EXPECT_EQ(Search(c, "15", 0, 1, &found), ERR_IDX_NOT_FOUND);
}

TEST_F(RevalidateTest, ChildRecordZeroIsRefused) {
  // A damaged root entry pointing at record 0.
  IndObj* root = Node(index->rootNode);
  Item* item = NewItem();
  // Entry 1 of the root leads to the leaf with 40 and 50.
  ASSERT_EQ(root->Get(1, item), 0);
  item->child = 0;
  ASSERT_EQ(root->Modify(1, item, 0), 0);
  ASSERT_EQ(index->nodeCache.StoreXObj(ctx, root), 0);
  Unget(root);
  // Record 0 is also how Build asks the node cache for a new node, so a search that passed it on
  // would create one. The unchanged count shows that it was refused before that.
  const u32 registered = index->nodeCache.RegisteredCount();
  mimcru_t c;
  EXPECT_EQ(Search(c, K(40)), ERR_IDX_NODE_MISSING);
  EXPECT_EQ(index->nodeCache.RegisteredCount(), registered) << "no new node was made";
  // The neighbouring entry is intact, so keys below 40 must still be found.
  EXPECT_EQ(Search(c, K(10)), 0);
}

TEST_F(RevalidateTest, StatisticsRecordThePath) {
  IndexTraversalInfo info;
  mimcru_t c;
  // The cursor only points to the structure, which therefore has to live as long as the cursor
  // uses it.
  c.stats = &info;
  ASSERT_EQ(Search(c, K(50)), 0);
  // The path is the root and one leaf. 50 lies under the second of the root's three entries and is
  // the second of two in its leaf, hence positions 1 and 1 with counts 3 and 2.
  EXPECT_EQ(info.pathLength, 2);
  EXPECT_EQ(info.pathNodes[0], index->rootNode);
  EXPECT_EQ(info.pathPositions[0], 1);
  EXPECT_EQ(info.pathCounts[0], 3);
  EXPECT_EQ(info.pathNodes[1], c.tm.node);
  EXPECT_EQ(info.pathPositions[1], 1);
  EXPECT_EQ(info.pathCounts[1], 2);
  EXPECT_EQ(info.endFlags, 0);
  EXPECT_EQ(info.state, 0);
  EXPECT_EQ(info.dataUnderKey, 1u);
  EXPECT_EQ(info.nodeSize, 200);
  EXPECT_EQ(info.keyLength, 4);
  IndexTraversalInfo last;
  c.stats = &last;
  ASSERT_EQ(Search(c, K(99)), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(last.state, IDX_CURSOR_BEHIND_LAST);
  EXPECT_EQ(last.endFlags, 2);
  EXPECT_EQ(last.dataUnderKey, 0u);
}

TEST_F(RevalidateTest, CursorsCopyAndCompareByKey) {
  mimcru_t a;
  mimcru_t b;
  ASSERT_EQ(Search(a, K(20)), 0);
  ASSERT_EQ(Search(b, K(70)), 0);
  EXPECT_EQ(tree->CruCompare(&a, &b), -1);
  EXPECT_EQ(tree->CruCompare(&b, &a), 1);
  // The target comes first and the source second: afterwards b stands on 20 like a. Stepping b on
  // to 30 must leave a where it was, so the two share no position.
  tree->CruCopy(&b, &a);
  EXPECT_EQ(tree->CruCompare(&a, &b), 0);
  EXPECT_EQ(Step(b, 1).key, K(30));
  EXPECT_EQ(At(a), K(20));
  tree->CruDeinit(&a);
  EXPECT_EQ(a.tm.node, 0u);
  EXPECT_EQ(a.tm.keyLength, 0);
}


// Changes through the tree manager itself, checked against the tree's
// invariants after each.
class ChangeTest : public TreeTest {
 protected:
  // A datum of 0 stands for the byte derived from the key, as in Build, so a test can predict the
  // field from the key alone. The version is moved only after a success, since a refused duplicate
  // changes nothing.
  int Insert(int key, int datum = 0) {
    mimcru_t c;
    u8 field[kField];
    std::memset(field, datum != 0 ? datum : key % 251 + 1, kField);
    int rc = tree->Insert(ctx, &c, 4, K(key).data(), kField, field);
    if (rc == 0) Changed();
    return rc;
  }
  int Delete(int key) {
    mimcru_t c;
    int rc = Search(c, K(key));
    // Deleting works on the entry under the cursor, so a miss is returned before the tree is
    // touched.
    if (rc != 0) return rc;
    rc = tree->Delete(ctx, &c);
    if (rc == 0) Changed();
    return rc;
  }
  // Walks the tree from the root: levels fall by one, separators bound
  // their subtrees, nodes fit, the leaf chain links the leaves in order.
  // Returns the keys in order; depth gets the root's level.
  std::vector<std::string> Check(int* depth = nullptr) {
    // Walk collects the leaves by descending from the root, and the loop afterwards compares that
    // order with the neighbour links. A split or merge that updates only one of the two structures
    // shows up as a difference.
    std::vector<std::string> keys;
    std::vector<u32> leaves;
    IndObj* root = Node(index->rootNode);
    if (root == nullptr) return keys;
    const int level = root->Level();
    if (depth != nullptr) *depth = level;
    EXPECT_GE(level, 1);
    Unget(root);
    // The starting bounds enclose every key: the empty string sorts before all others, and five
    // 0xff bytes behind any four digits.
    Walk(index->rootNode, level, "", "\xff\xff\xff\xff\xff", keys, leaves);
    for (size_t i = 0; i < leaves.size(); ++i) {
      IndObj* leaf = Node(leaves[i]);
      if (leaf == nullptr) break;
      EXPECT_EQ(leaf->leftNeighbour, i == 0 ? 0u : leaves[i - 1]) << "leaf " << i;
      EXPECT_EQ(leaf->rightNeighbour, i + 1 == leaves.size() ? 0u : leaves[i + 1]) << "leaf " << i;
      Unget(leaf);
    }
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
    return keys;
  }
  // Returns its findings through the two vectors because a fatal gtest assertion needs a function
  // without a result. Keys of a subtree must lie in low <= key < high, so a key equal to a
  // separator belongs to the right of it.
  void Walk(u32 record, int level, const std::string& low, const std::string& high,
            std::vector<std::string>& keys, std::vector<u32>& leaves) {
    IndObj* node = Node(record);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Level(), level);
    EXPECT_LE(node->used, index->nodeSize);
    // The node's running byte count must agree with what its number of entries requires, which
    // catches an insert or delete that adjusts one without the other.
    EXPECT_EQ(node->used, node->UsedFor(node->GetCount()));
    Item* item = NewItem();
    const int n = static_cast<int>(node->GetCount());
    if (level == 0) {
      leaves.push_back(record);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(node->Get(i, item), 0);
        std::string key(reinterpret_cast<char*>(item->Key()), 4);
        EXPECT_LE(low, key);
        EXPECT_LT(key, high);
        keys.push_back(key);
      }
      Unget(node);
      return;
    }
    // Even an empty tree keeps one child under its root, so an inner node without entries is an
    // error.
    EXPECT_GE(n, 1);
    std::vector<std::pair<std::string, u32>> children;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(node->Get(i, item), 0);
      // The first child inherits the bound from above, as its own entry carries no meaningful
      // separator. Separators 40 and 60 give the ranges low to 40, 40 to 60 and 60 to high.
      children.emplace_back(i == 0 ? low : std::string(reinterpret_cast<char*>(item->Key()), 4), item->child);
    }
    // The children have been copied out, so the node can be released before the recursion and no
    // path of nodes stays held.
    Unget(node);
    for (int i = 0; i < n; ++i) {
      Walk(children[i].second, level - 1, children[i].first, i + 1 < n ? children[i + 1].first : high, keys,
           leaves);
    }
  }
  // Follows the right neighbours from the first leaf and lists the number of entries in each,
  // which makes the effect of a split, shift or merge visible as a short list.
  std::vector<int> LeafCounts() {
    std::vector<int> counts;
    mimcru_t c;
    (void)tree->First(ctx, &c, nullptr, nullptr, nullptr, nullptr);
    u32 record = c.tm.node;
    while (record != 0) {
      IndObj* leaf = Node(record);
      counts.push_back(static_cast<int>(leaf->GetCount()));
      // Read before the node is given back, since it must not be used after that.
      record = leaf->rightNeighbour;
      Unget(leaf);
    }
    return counts;
  }
};

// Nodes of 51 bytes hold 4 leaf entries of 4 + 5 bytes and 6 inner entries.
TEST_F(ChangeTest, AFullLeafGivesToItsLeftSiblingOrSplitsOffOneEntry) {
  Make(51);
  const u32 root = index->rootNode;
  for (int k : {10, 20, 30, 40}) ASSERT_EQ(Insert(k), 0);
  EXPECT_EQ(LeafCounts(), (std::vector<int>{4}));
  ASSERT_EQ(Insert(50), 0);
  EXPECT_EQ(LeafCounts(), (std::vector<int>{4, 1})) << "no sibling: a one-entry right leaf";
  for (int k : {60, 70, 80}) ASSERT_EQ(Insert(k), 0);
  // Opens one place in the left leaf while the right one, 50 to 80, is full. Inserting 55 then
  // moves 50 to the left, giving 10, 30, 40, 50 and 55, 60, 70, 80.
  ASSERT_EQ(Delete(20), 0);
  EXPECT_EQ(LeafCounts(), (std::vector<int>{3, 4}));
  const u32 registered = index->nodeCache.RegisteredCount();
  ASSERT_EQ(Insert(55), 0);
  EXPECT_EQ(LeafCounts(), (std::vector<int>{4, 4})) << "the left sibling took an entry";
  EXPECT_EQ(index->nodeCache.RegisteredCount(), registered) << "no node was made";
  EXPECT_EQ(Check(), (std::vector<std::string>{K(10), K(30), K(40), K(50), K(55), K(60), K(70), K(80)}));
  EXPECT_EQ(Insert(55), ERR_IDX_KEY_EXISTS);
  // Growing past the root's six entries adds a level; the root keeps its record.
  for (int k = 100; k < 200; k += 5) ASSERT_EQ(Insert(k), 0);
  int depth = 0;
  Check(&depth);
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(index->rootNode, root);
  for (int k = 100; k < 200; k += 5) ASSERT_EQ(Delete(k), 0);
  EXPECT_EQ(Check(), (std::vector<std::string>{K(10), K(30), K(40), K(50), K(55), K(60), K(70), K(80)}));
  EXPECT_EQ(index->rootNode, root);
  // Check on the emptied tree also demands that the root still has a child, so the last leaf must
  // survive without entries.
  for (int k : {10, 30, 40, 50, 55, 60, 70, 80}) ASSERT_EQ(Delete(k), 0);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(Delete(10), ERR_IDX_NOT_FOUND);
}

TEST_F(ChangeTest, DeletingDownToOneChildCollapsesTheRoot) {
  // 96 bytes: leaves of 9 entries, inner nodes of 11; a quarter is 24, so
  // leaves without entries and inner nodes of two are underfull.
  Make(96);
  const u32 root = index->rootNode;
  // 1500 keys need at least 167 leaves of 9. Two inner levels of 11 reach at most 121 leaves, so a
  // third is required.
  for (int k = 1; k <= 1500; ++k) ASSERT_EQ(Insert(k), 0);
  int depth = 0;
  Check(&depth);
  EXPECT_EQ(depth, 3);
  // Deleting from the top end shrinks the right side until single children remain. The depth must
  // fall from 3 to 1 while the root keeps its record number.
  for (int k = 1500; k >= 3; --k) ASSERT_EQ(Delete(k), 0);
  EXPECT_EQ(Check(&depth), (std::vector<std::string>{K(1), K(2)}));
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(index->rootNode, root);
}

TEST_F(ChangeTest, ALeafAtExactlyAQuarterIsOnlyStored) {
  // 96 bytes: a quarter is 24, one entry's leaf.
  Make(96);
  // A leaf with one 9-byte entry takes 24 bytes, which leaves 15 besides the entries. Nine entries
  // then fill 15 + 81 = 96 exactly, and the tenth key opens a second leaf.
  for (int k = 1; k <= 10; ++k) ASSERT_EQ(Insert(k * 10), 0);
  ASSERT_EQ(LeafCounts(), (std::vector<int>{9, 1}));
  ASSERT_EQ(Insert(5), 0);  // the left leaf is full: it gives to the right one
  std::vector<int> counts = LeafCounts();
  ASSERT_EQ(counts.size(), 2u);
  // Empty the right leaf down to one entry: stored, no merge.
  std::vector<std::string> keys = Check();
  // How many entries the left leaf hands over is not fixed here, so the number is read back. The
  // right leaf holds the last keep keys; with 3 of 11 keys, the indexes 10 and 9 are deleted first
  // and 8 stays as the single entry.
  const int keep = counts[1];
  for (int i = 0; i < keep - 1; ++i) {
    ASSERT_EQ(Delete(std::stoi(keys[keys.size() - 1 - static_cast<size_t>(i)])), 0);
  }
  EXPECT_EQ(LeafCounts().size(), 2u) << "a leaf at a quarter stays";
  // This is the right leaf's first key and its last remaining entry. Without it the leaf falls
  // below a quarter and has to go.
  ASSERT_EQ(Delete(std::stoi(keys[keys.size() - static_cast<size_t>(keep)])), 0);
  EXPECT_EQ(LeafCounts().size(), 1u) << "an empty leaf merges away";
  Check();
}

TEST_F(ChangeTest, ModifyAndDatPutReplaceTheDataField) {
  Make();
  for (int k : {10, 20, 30}) ASSERT_EQ(Insert(k), 0);
  mimcru_t c;
  const u8 field[kField] = {9, 9, 9, 9, 9};
  ASSERT_EQ(tree->Modify(ctx, &c, 4, K(20).data(), kField, field), 0);
  EXPECT_EQ(tree->Modify(ctx, &c, 4, K(25).data(), kField, field), ERR_IDX_NOT_FOUND);
  ASSERT_EQ(Search(c, K(30)), 0);
  // Shorter than the field on purpose: just the first two of five bytes are replaced. The other
  // three keep the 31 that Insert derived from key 30.
  const u8 two[2] = {7, 7};
  ASSERT_EQ(tree->DatPut(ctx, &c, 2, two), 0);
  u8 out[kField];
  u8 dl = kField;
  ASSERT_EQ(Search(c, K(20)), 0);
  ASSERT_EQ(tree->DatGet(ctx, &c, nullptr, nullptr, &dl, out), 0);
  EXPECT_EQ(std::vector<u8>(out, out + kField), std::vector<u8>(field, field + kField));
  ASSERT_EQ(Search(c, K(30)), 0);
  ASSERT_EQ(tree->DatGet(ctx, &c, nullptr, nullptr, &dl, out), 0);
  const u8 kept = 30 % 251 + 1;
  EXPECT_EQ(std::vector<u8>(out, out + kField), (std::vector<u8>{7, 7, kept, kept, kept})) << "the rest stays";
  // After a miss the cursor stands on no entry, so writing and deleting through it must be refused
  // rather than hit the neighbour 30.
  ASSERT_EQ(Search(c, K(25)), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(tree->DatPut(ctx, &c, 2, two), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(tree->Delete(ctx, &c), ERR_IDX_NOT_FOUND);
}

// A field kept with a cursor answers only while the entry cannot have
// changed: a rewrite of any field (which need not move the tree version),
// a change of the tree, and a copied or deinitialised cursor read the leaf
// again.
TEST_F(ChangeTest, AKeptFieldAnswersOnlyUntilTheEntryCanHaveChanged) {
  struct Read {
    int rc;
    std::string key;
    std::vector<u8> field;
    bool operator==(const Read&) const = default;
  };
  // Reads through the variant that keeps the field with the cursor. Key and field are emptied on
  // failure, so two results can be compared as a whole.
  auto read = [&](mimcru_t& c, u8 keyRoom = 8) {
    u8 kl = keyRoom;
    char key[8] = {};
    u8 dl = kField;
    u8 field[kField] = {};
    const int rc = tree->KeptDatGet(ctx, &c, &kl, key, &dl, field);
    return Read{rc, rc == 0 ? std::string(key, kl) : "", rc == 0 ? std::vector<u8>(field, field + dl) : std::vector<u8>{}};
  };
  auto fieldOf = [](u8 value) { return std::vector<u8>(kField, value); };
  struct Case {
    const char* name;
    std::function<void(mimcru_t& parked)> change;
    Read expected;
  };
  const u8 nine[kField] = {9, 9, 9, 9, 9};
  const Case cases[] = {
      {"nothing changed", [](mimcru_t&) {}, {0, K(20), fieldOf(20 % 251 + 1)}},
      {"its field rewritten through another cursor",
       [&](mimcru_t&) {
         mimcru_t other;
         // Calls the tree directly without Changed, so the test itself does not move the tree
         // version. The parked cursor has to notice the rewrite by other means.
         ASSERT_EQ(tree->Modify(ctx, &other, 4, K(20).data(), kField, nine), 0);
       },
       {0, K(20), fieldOf(9)}},
      {"another key's field rewritten",
       [&](mimcru_t&) {
         mimcru_t other;
         // The counterpart: whether or not this rewrite makes the cursor read again, the answer
         // for 20 must stay 21.
         ASSERT_EQ(tree->Modify(ctx, &other, 4, K(30).data(), kField, nine), 0);
       },
       {0, K(20), fieldOf(20 % 251 + 1)}},
      {"a key inserted before it", [&](mimcru_t&) { ASSERT_EQ(Insert(15, 3), 0); }, {0, K(20), fieldOf(20 % 251 + 1)}},
      {"its key deleted and inserted again with another field",
       [&](mimcru_t&) {
         ASSERT_EQ(Delete(20), 0);
         // The key is the same as before, so comparing keys alone would wrongly confirm the old
         // field; the different datum 4 exposes that.
         ASSERT_EQ(Insert(20, 4), 0);
       },
       {0, K(20), fieldOf(4)}},
      {"the cursor deinitialised and placed again on another key",
       [&](mimcru_t& parked) {
         // What was kept for 20 must not survive in the cursor once it is placed on 30.
         tree->CruDeinit(&parked);
         ASSERT_EQ(Search(parked, K(30)), 0);
       },
       {0, K(30), fieldOf(30 % 251 + 1)}},
      {"the cursor copied from one on another key",
       [&](mimcru_t& parked) {
         mimcru_t other;
         ASSERT_EQ(Search(other, K(10)), 0);
         // The parked cursor is the target and takes over the place on 10, so its own kept field
         // for 20 no longer applies.
         tree->CruCopy(&parked, &other);
       },
       {0, K(10), fieldOf(10 % 251 + 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that one change cannot influence the next.
    Make();
    for (int k : {10, 20, 30}) ASSERT_EQ(Insert(k), 0);
    mimcru_t parked;
    ASSERT_EQ(Search(parked, K(20)), 0);
    // This read fills what the cursor keeps. Without it the change below would have nothing
    // outdated to reveal.
    ASSERT_EQ(read(parked), (Read{0, K(20), fieldOf(20 % 251 + 1)}));
    c.change(parked);
    EXPECT_EQ(read(parked), c.expected);
    EXPECT_EQ(read(parked), c.expected) << "the second read, from what the first kept";
  }
  // A read without room for the key keeps nothing: the next one still
  // hands the key out.
  Make();
  for (int k : {10, 20, 30}) ASSERT_EQ(Insert(k), 0);
  mimcru_t c;
  ASSERT_EQ(Search(c, K(20)), 0);
  EXPECT_EQ(read(c, 0).field, fieldOf(20 % 251 + 1));
  EXPECT_EQ(read(c), (Read{0, K(20), fieldOf(20 % 251 + 1)}));
  u8 small = 2;
  char key[8] = {};
  u8 dl = kField;
  u8 field[kField] = {};
  EXPECT_EQ(tree->KeptDatGet(ctx, &c, &small, key, &dl, field), ERR_IDX_BUFFER_TOO_SMALL) << "from the kept key";
  EXPECT_EQ(small, 4);
}

TEST_F(ChangeTest, ACursorOnADeletedEntryStepsOntoItsSuccessor) {
  Make(51);
  for (int k = 10; k <= 200; k += 10) ASSERT_EQ(Insert(k), 0);
  // Deleted keys are not put back. That works because each one's successor is still there when it
  // is checked: 30 steps to 40 before 40 itself is deleted.
  for (int gone : {30, 40, 200}) {
    SCOPED_TRACE(gone);
    mimcru_t a;
    ASSERT_EQ(Search(a, K(gone)), 0);
    ASSERT_EQ(Delete(gone), 0);
    Got g = Step(a, 1);
    if (gone == 200) {
      // The last entry gone: the cursor is behind the last one.
      EXPECT_EQ(g.rc, IDX_CURSOR_BEHIND_LAST);
      EXPECT_EQ(g.steps, 0);
    } else {
      EXPECT_EQ(g.rc, 0);
      EXPECT_EQ(g.key, K(gone + 10));
      EXPECT_EQ(g.steps, 1) << "the landing is the step";
    }
  }
  // A miss behind all entries must keep that meaning although the insert of 5 shifts entries at
  // the other end. 200 is gone by now, so the step back lands on 190.
  mimcru_t behind;
  ASSERT_EQ(Search(behind, K(999)), ERR_IDX_NOT_FOUND);
  ASSERT_EQ(Insert(5), 0);
  Got g = Step(behind, -1);
  EXPECT_EQ(g.key, K(190));
}

TEST_F(ChangeTest, RandomChangesMatchAMapAndKeepTheTreeSound) {
  for (u16 size : {51, 96, 200}) {
    SCOPED_TRACE(size);
    Make(size);
    // Seeded with the node size, so each size gets its own sequence and a failure can be repeated;
    // the generator's output is fixed by the C++ standard.
    std::mt19937 random(size);
    std::map<std::string, int> model;
    for (int round = 0; round < 600; ++round) {
      const int key = static_cast<int>(random() % 300);
      // Two of three changes are inserts over 300 possible keys, so the tree fills up while
      // duplicates and misses still occur regularly.
      if (random() % 3 != 0) {
        const int rc = Insert(key);
        EXPECT_EQ(rc, model.count(K(key)) != 0 ? ERR_IDX_KEY_EXISTS : 0);
        model[K(key)] = key;
      } else {
        const int rc = Delete(key);
        EXPECT_EQ(rc, model.count(K(key)) != 0 ? 0 : ERR_IDX_NOT_FOUND);
        model.erase(K(key));
      }
      // A full check is costly, so it runs every 50 rounds, but at once after a failure, close to
      // the change that caused it.
      if (round % 50 == 49 || HasFailure()) {
        std::vector<std::string> expected;
        for (const auto& entry : model) expected.push_back(entry.first);
        ASSERT_EQ(Check(), expected) << "round " << round;
        // Backwards by steps of two.
        mimcru_t c;
        std::vector<std::string> back;
        int rc = tree->Last(ctx, &c, nullptr, nullptr, nullptr, nullptr);
        // Last gives the starting entry, and each step skips one. With five keys the indexes 4, 2
        // and 0 are read; with four, 3 and 1, after which the step goes off the front and ends the
        // loop.
        while (rc == 0) {
          back.push_back(At(c));
          rc = Step(c, -2).rc;
        }
        std::vector<std::string> everyOther;
        for (size_t i = 0; i < expected.size(); i += 2) everyOther.push_back(expected[expected.size() - 1 - i]);
        ASSERT_EQ(back, everyOther);
      }
    }
    // A node still held by someone would be registered but not among the cached ones, so a
    // forgotten release anywhere in the run shows up here.
    EXPECT_EQ(index->nodeCache.CachedCount(), index->nodeCache.RegisteredCount()) << "every node released";
  }
}


TEST_F(ChangeTest, ChangesInCommittedOrAbortedStorageTransactionsLeaveTheCommittedTree) {
  FileTransactionManager manager;
  // Names the file that the next line creates, which is the first one of this test and therefore
  // tree0.idx.
  manager.RecoveryFileNameEx(dir.File("tree0.idx").c_str(), 1, 1, nullptr);
  Make(96, &manager, 11);
  std::mt19937 random(44);
  std::map<std::string, int> model;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Changes go to a copy of the model. It replaces the model on a commit and is dropped on an
    // abort, just as the tree is expected to behave.
    std::map<std::string, int> changed = model;
    file->currentTransaction = ctx;
    ASSERT_EQ(manager.Begin(ctx, 0, 1), 1);
    const int steps = 1 + static_cast<int>(random() % 60);
    for (int step = 0; step < steps; ++step) {
      const int key = static_cast<int>(random() % 400);
      if (random() % 3 != 0) {
        ASSERT_EQ(Insert(key), changed.count(K(key)) != 0 ? ERR_IDX_KEY_EXISTS : 0);
        changed[K(key)] = key;
      } else {
        ASSERT_EQ(Delete(key), changed.count(K(key)) != 0 ? 0 : ERR_IDX_NOT_FOUND);
        changed.erase(K(key));
      }
    }
    if (random() % 2 == 0) {
      // The order matters: Flush runs while the transaction is open so that changed nodes are part
      // of the commit, and Publish follows once the commit has succeeded and the file has no
      // current transaction.
      ASSERT_EQ(index->nodeCache.Flush(ctx, nullptr), 0);
      ASSERT_GE(manager.Commit(ctx, 0, 1), 0);
      file->currentTransaction = nullptr;
      ASSERT_EQ(index->nodeCache.Publish(ctx), 0);
      model = changed;
    } else {
      ASSERT_GE(manager.Abort(ctx, 0, 1), 0);
      // The node cache still holds nodes changed by the aborted transaction and has to be told, or
      // the check below would see their contents instead of the committed tree.
      ASSERT_EQ(index->nodeCache.AbortedTransaction(ctx), 0);
      file->currentTransaction = nullptr;
    }
    std::vector<std::string> expected;
    for (const auto& entry : model) expected.push_back(entry.first);
    ASSERT_EQ(Check(), expected);
    // A second tree over the same file reads the same.
    idxmgm_t other(nullptr, file.get());
    ASSERT_EQ(other.SetMembers(index->Members(), index->MemberCount()), 0);
    other.indexNumber = index->indexNumber;
    other.nodeSize = index->nodeSize;
    other.fieldLength = kField;
    other.rootNode = index->rootNode;
    ASSERT_EQ(other.nodeCache.Init(&other, 11), 0);
    TM reader(&other, nullptr);
    mimcru_t c;
    std::vector<std::string> read;
    u8 kl = 4;
    char key[4];
    int rc = reader.First(ctx, &c, &kl, key, nullptr, nullptr);
    while (rc == 0) {
      read.push_back(std::string(key, 4));
      // Set anew for each step, because Step writes the number of steps taken back into it.
      i16 one = 1;
      rc = reader.Step(ctx, &c, one, &kl, key, nullptr, nullptr);
    }
    ASSERT_EQ(rc, IDX_CURSOR_BEHIND_LAST);
    ASSERT_EQ(read, expected);
  }
}


TEST_F(ChangeTest, LongKeysOnASharedFileUseAnItemAreaOfTheIndexsSize) {
  // 255 key bytes and a 30-byte field: more than a fixed 280-byte area.
  Make(1200, nullptr, 0, 255, 30, IDX_STATE_SHARED);
  std::vector<std::string> keys;
  // Unsorted on purpose, so that entries are also inserted before existing ones and have to be
  // moved.
  for (char first : {'m', 'c', 'x', 'a', 'q'}) {
    std::string key(255, first);
    // A different last byte shows whether the key arrives in its full length.
    key[254] = '!';
    keys.push_back(key);
    mimcru_t c;
    u8 field[30];
    std::memset(field, first, sizeof field);
    ASSERT_EQ(tree->Insert(ctx, &c, 255, key.data(), 30, field), 0);
    Changed();
  }
  std::sort(keys.begin(), keys.end());
  mimcru_t c;
  std::vector<std::string> read;
  u8 kl = 255;
  std::vector<char> key(255);
  u8 dl = 30;
  std::vector<u8> field(30);
  int rc = tree->First(ctx, &c, &kl, key.data(), &dl, field.data());
  while (rc == 0) {
    read.emplace_back(key.data(), kl);
    // The field was filled with the key's first letter, so this proves that key and field still
    // belong together after the moves.
    EXPECT_EQ(field, std::vector<u8>(30, static_cast<u8>(key[0])));
    i16 one = 1;
    // Both lengths are in-out and must offer the full room again before each step.
    kl = 255;
    dl = 30;
    rc = tree->Step(ctx, &c, one, &kl, key.data(), &dl, field.data());
  }
  EXPECT_EQ(rc, IDX_CURSOR_BEHIND_LAST);
  EXPECT_EQ(read, keys);
}


}  // namespace
