// Search in one node (runs of equal entries, compare-last-first) and in the
// tree (empty trees, parameter kinds, equal runs across leaves).
#include <gtest/gtest.h>

#include "indexservice/test/bptree_test_tree.h"

namespace bpt_test {
namespace {

// Each test gets a fresh leaf holding 5 7 7 7 9 at positions 0 to 4 and an iterator set on it. A
// search leaves its outcome in three places, the return code, the iterator's position and its
// status, and the tests check them together.
class NodeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = tree.MakeNode(NX_BPT_LEAF, {5, 7, 7, 7, 9});
    // MakeNode returns the node with a hold count of zero, and TestNode::Forget answers an error
    // at zero, so one hold is taken by hand.
    node->Remember();
    it = std::make_unique<NxBPTreeNodeIterator>(nullptr, node);
  }

  // The iterator goes back before the first entry on each call, so the whole node is searched
  // whatever the last search left behind. Only keys are compared, so the probe's datum has no say.
  int Search(u32 key, u16 options) {
    Probe probe(key, DataOf(key));
    ProbeIterator what(&probe);
    it->Place(-1, NxVIT_BEFORE_FIRST);
    return it->SearchElement(&what, nullptr, static_cast<u16>(options | NX_BPT_SEARCH_KEYS_ONLY), nullptr);
  }

  // The tree owns the node through its list of nodes. It is declared ahead of the iterator so that
  // the iterator is destroyed first, while the node still exists.
  TestTree tree{514, 8, 2};
  TestNode* node = nullptr;
  std::unique_ptr<NxBPTreeNodeIterator> it;
};

TEST_F(NodeSearchTest, EqualRunsStopOnTheirFirstOrLast) {
  struct Case {
    u16 options;
    // The three 7s stand at 1 to 3, so the first equal is 1 and the last is 3.
    i32 pos;
  } cases[] = {{NX_BPT_SEARCH_FIRST_EQUAL, 1}, {NX_BPT_SEARCH_LAST_EQUAL, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(Search(7, c.options), 0);
    EXPECT_EQ(it->GetPos(), c.pos) << c.options;
    EXPECT_EQ(it->GetStatus(), 0);
  }
}

// Key 6 falls between 5 at 0 and 7 at 1, so its predecessor is 0 and its successor 1. Key 4 has
// nothing to its left and ends at -1, key 10 nothing to its right and ends at 5, one past the last
// entry. With neither option the position is still 1, but the status is stale.
TEST_F(NodeSearchTest, AMissPlacesByOption) {
  struct Case {
    u32 key;
    u16 options;
    i32 pos;
    int state;
  } cases[] = {
      {6, NX_BPT_SEARCH_PREDECESSOR, 0, 0},
      {6, NX_BPT_SEARCH_SUCCESSOR, 1, 0},
      {4, NX_BPT_SEARCH_PREDECESSOR, -1, NxVIT_BEFORE_FIRST},
      {10, NX_BPT_SEARCH_SUCCESSOR, 5, NxVIT_AFTER_LAST},
      {6, 0, 1, NxVIT_STALE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Search(c.key, c.options), ERR_NXC_NOT_FOUND);
    EXPECT_EQ(it->GetPos(), c.pos) << c.key << " " << c.options;
    EXPECT_EQ(it->GetStatus(), c.state) << c.key << " " << c.options;
  }
}

TEST_F(NodeSearchTest, LastFirstAboveEveryEntryCostsOneComparison) {
  // The counter is global and keeps counting across tests, so only the difference means anything.
  int before = g_compareCalls;
  EXPECT_EQ(Search(12, NX_BPT_SEARCH_LAST_FIRST | NX_BPT_SEARCH_SUCCESSOR), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(g_compareCalls - before, 1);
  EXPECT_EQ(it->GetPos(), 5);
  // Below the last entry the ordinary search follows.
  EXPECT_EQ(Search(5, NX_BPT_SEARCH_LAST_FIRST), 0);
  EXPECT_EQ(it->GetPos(), 0);
}

TEST_F(NodeSearchTest, KeyEqualReportsOtherData) {
  // DataOf(9) is 28, so a datum of 1 makes the keys tie and the data differ.
  Probe probe(9, 1);
  ProbeIterator what(&probe);
  it->Place(-1, NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it->SearchElement(&what, nullptr, NX_BPT_SEARCH_KEY_EQUAL, nullptr), ERR_BPT_KEY_DATA_DIFFER);
  EXPECT_EQ(it->GetPos(), 4);
  // The first search left the iterator on entry 4. It is put back so that the second one covers
  // the same entries and differs only in its options.
  it->Place(-1, NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it->SearchElement(&what, nullptr, 0, nullptr), ERR_NXC_NOT_FOUND);
}

TEST_F(NodeSearchTest, APlacedIteratorNeverLooksBack) {
  Probe probe(5, DataOf(5));
  ProbeIterator what(&probe);
  // The search begins at position 2, so the 5 at position 0 is out of its reach and the key counts
  // as a miss. The predecessor is then the entry just left of the start, position 1.
  it->Place(2, 0);
  EXPECT_EQ(it->SearchElement(&what, nullptr, NX_BPT_SEARCH_KEYS_ONLY | NX_BPT_SEARCH_PREDECESSOR, nullptr),
            ERR_NXC_NOT_FOUND);
  EXPECT_EQ(it->GetPos(), 1);
}

TEST(NodeSearch, UnknownNodeTypeIsRefused) {
  TestTree tree(512, 4, 2);
  TestNode* node = tree.MakeNode(NX_BPT_LEAF, {1});
  // The type is overwritten after MakeNode, which needs a proper type to create the node.
  node->SetNodeType(3);
  Probe probe(1, DataOf(1));
  ProbeIterator what(&probe);
  NxBPTreeNodeIterator it(nullptr);
  it.Set(node);
  EXPECT_EQ(it.SearchElement(&what, nullptr, 0, nullptr), ERR_BPT_BAD_NODE_TYPE);
  EXPECT_EQ(it.GetStatus(), NxVIT_STALE);
  it.Set(static_cast<NxBPTreeNode*>(nullptr));
}

// With no root there is no entry to land on, so the option alone decides the status: before the
// first for a predecessor, after the last for a successor.
TEST(TreeSearch, EmptyTreeMissesWithTheEdgeState) {
  TestTree tree(512, 4, 2);
  Probe probe(1, DataOf(1));
  ProbeIterator what(&probe);
  NxBPTreeParameter param;
  NxBPTreeIterator at(nullptr, &tree);
  EXPECT_EQ(tree.SearchElement(&what, nullptr, NX_BPT_SEARCH_PREDECESSOR, &param, &at), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(at.GetStatus(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(tree.SearchElement(&what, nullptr, NX_BPT_SEARCH_SUCCESSOR, &param, &at), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(at.GetStatus(), NxVIT_AFTER_LAST);
}

TEST(TreeSearch, WrongParameterKindIsRefused) {
  TestTree tree(512, 4, 2);
  ASSERT_EQ(InsertKeys(tree, {1, 2, 3}), 0);
  Probe probe(2, DataOf(2));
  ProbeIterator what(&probe);
  NxVParameter plain;
  NxBPTreeNodeParameter nodeParam;
  for (NxVParameter* wrong : {&plain, static_cast<NxVParameter*>(&nodeParam)}) {
    EXPECT_EQ(tree.SearchElement(&what, nullptr, 0, wrong, nullptr), ERR_BPT_BAD_PARAMETER);
    // Batch and iterator are built anew in each round, so the second merge does not start from an
    // iterator the first may have moved. The walk after the loop proves that 9 never got in.
    Batch batch({Op{{9, DataOf(9)}, NX_BPT_ELEMENT_INSERT}});
    BatchIterator source(nullptr, &batch);
    EXPECT_EQ(tree.Merge(nullptr, &source, nullptr, 0, wrong), ERR_BPT_BAD_PARAMETER);
  }
  EXPECT_EQ(Walk(tree, true), (std::vector<u32>{1, 2, 3}));
  // No parameter: a default one.
  EXPECT_EQ(tree.SearchElement(&what, nullptr, 0, nullptr, nullptr), 0);
}

TEST(TreeSearch, FirstEqualFindsARunThatStartsInTheLeftLeaf) {
  TestTree tree(514, 4, 2);
  // Leaves [5 7 7] [7 7 9]: the separator 7 leads right, the run starts left.
  TestNode* a = tree.MakeNode(NX_BPT_LEAF, {5, 7, 7});
  TestNode* b = tree.MakeNode(NX_BPT_LEAF, {7, 7, 9});
  tree.Chain({a, b});
  TestNode* root = tree.MakeInner({a->handle, b->handle}, {7});
  tree.SetRoot(root->handle);
  // Nodes linked by hand bypass Merge, so the tree is told its count, 3 + 3 = 6, before Check runs
  // over it.
  tree.SetElementCount(6);
  ASSERT_EQ(Check(tree).rc, 0);
  Probe probe(7, DataOf(7));
  ProbeIterator what(&probe);
  NxBPTreeParameter param;
  NxBPTreeIterator at(nullptr, &tree);
  ASSERT_EQ(tree.SearchElement(&what, nullptr, NX_BPT_SEARCH_FIRST_EQUAL, &param, &at), 0);
  int rc = 0;
  NxBPTreeNodeIterator* leaf = at.GetCurrentTreeNodeIterator(rc);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->GetNode(), a);
  EXPECT_EQ(leaf->GetPos(), 1);
  ASSERT_EQ(tree.SearchElement(&what, nullptr, NX_BPT_SEARCH_LAST_EQUAL, &param, &at), 0);
  leaf = at.GetCurrentTreeNodeIterator(rc);
  EXPECT_EQ(leaf->GetNode(), b);
  EXPECT_EQ(leaf->GetPos(), 1);
  // Searching 6 lands on 5 and on the first 7.
  Probe six(6, DataOf(6));
  ProbeIterator miss(&six);
  EXPECT_EQ(tree.SearchElement(&miss, nullptr, NX_BPT_SEARCH_SUCCESSOR, &param, &at), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(*static_cast<const u32*>(at.GetKey(rc, nullptr)), 7u);
  EXPECT_EQ(at.GetCurrentTreeNodeIterator(rc)->GetPos(), 1);
  EXPECT_EQ(tree.TotalHolders(), 2);  // the iterator holds the root and a leaf
  at.Clear(0);
  EXPECT_EQ(tree.TotalHolders(), 0);
}

TEST(TreeSearch, CompareKeyByMode) {
  TestTree tree(512, 4, 2);
  TestNode* leaf = tree.MakeNode(NX_BPT_LEAF, {5, 8});
  // An inner node with one child and no separator has just entry 0, which carries no key.
  TestNode* inner = tree.MakeInner({leaf->handle}, {});
  NxBPTreeNodeIterator a(nullptr), b(nullptr), none(nullptr);
  a.Set(leaf);
  a.Place(1, 0);
  b.Set(leaf);
  b.Place(0, 0);
  none.Set(inner);
  none.Place(0, 0);
  NxBPTreeParameter param;
  // 9 is neither of the expected answers, so a result left unwritten would show.
  u16 result = 9;
  // Iterator a stands on 8 and b on 5. Mode 0 answers 1 when the second key sorts before the
  // first, mode 1 when the two differ.
  EXPECT_EQ(tree.CompareKey(0, &a, &b, &param, result), 0);
  EXPECT_EQ(result, 1);  // 5 sorts before 8
  EXPECT_EQ(tree.CompareKey(0, &b, &a, &param, result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tree.CompareKey(1, &b, &a, &param, result), 0);
  EXPECT_EQ(result, 1);  // they differ
  EXPECT_EQ(tree.CompareKey(1, &b, &b, &param, result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tree.CompareKey(0, &none, &a, &param, result), WRN_BPT_ENTRY_WITHOUT_KEY);
  EXPECT_EQ(result, 1);
  for (auto* it : {&a, &b, &none}) it->Set(static_cast<NxBPTreeNode*>(nullptr));
}

}  // namespace
}  // namespace bpt_test
