// The tree's set-up, parameters, node iterators and their holds, the tree
// iterator's depth limit and its walk through secondary structures.
#include <gtest/gtest.h>

#include "indexservice/test/bptree_test_tree.h"

namespace bpt_test {
namespace {

// Tests the pieces the tree operations rest on: set-up values, parameter objects, the node base
// class, the node iterator and the tree iterator. The node iterator tests share a pattern: a node
// is made, Remember takes a hold on it, and the iterator built on the node gives that hold back
// when it is destroyed. The tree iterator tests use trees that are too deep, empty, or hold a list
// of secondary leaves below one key.
TEST(BPTreeSetUp, InitStoresZeroFillsAsOne) {
  TestTree tree(512, 4, 2);
  EXPECT_EQ(tree.Init(0, 0, 0, 0), 1);
  for (u8 type : {NX_BPT_INODE, NX_BPT_LEAF, NX_BPT_SEC_INODE, NX_BPT_SEC_LEAF}) {
    EXPECT_EQ(tree.GetMinFill(type), 1u) << int(type);
  }
  // The first value goes to inner nodes and the fourth to secondary leaves.
  EXPECT_EQ(tree.Init(3, 4, 5, 6), 1);
  EXPECT_EQ(tree.GetMinFill(NX_BPT_INODE), 3u);
  EXPECT_EQ(tree.GetMinFill(NX_BPT_SEC_LEAF), 6u);
  EXPECT_EQ(tree.GetType(), 2);
  EXPECT_EQ(tree.GetRoot(), 0u);
}

TEST(BPTreeSetUp, ParametersKeepTheirOptionByteAndKind) {
  NxBPTreeNodeParameter node;
  EXPECT_EQ(node.GetType(), 3);
  EXPECT_EQ(node.GetOptions(), 0);
  node.SetOptions(0x0e);
  NxBPTreeNodeParameter copy(node);
  EXPECT_EQ(copy.GetOptions(), 0x0e);
  EXPECT_EQ(copy.GetCopyMode(), 2);
  NxBPTreeParameter tree;
  EXPECT_EQ(tree.GetType(), 2);
}

TEST(BPTreeSetUp, NodeInterfaceBaseAnswersNotImplemented) {
  NxBPTreeNode node(8, 0, NX_BPT_LEAF, 0);
  int rc = 0;
  EXPECT_EQ(node.InsertEntry(nullptr, 0), ERR_NX_NOT_IMPL);
  // A key that cannot be read shows as null with the reason in rc; for a datum the reason is that
  // there is none, not that the call is missing.
  EXPECT_EQ(node.GetKey(0, rc), nullptr);
  EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
  EXPECT_EQ(node.GetDat(0, rc), nullptr);
  EXPECT_EQ(rc, ERR_NXC_NO_DATA);
  EXPECT_EQ(node.SetDat(nullptr, 0, nullptr), ERR_NXC_NO_DATA);
  EXPECT_EQ(node.IsModified(), 0);
  EXPECT_EQ(node.Remember(), ERR_NX_NOT_IMPL);
  EXPECT_EQ(node.GetType(), 3);
}

class NodeIteratorTest : public ::testing::Test {
 protected:
  TestTree tree{514, 8, 2};
};

TEST_F(NodeIteratorTest, MovesOnAnEmptyNode) {
  TestNode* node = tree.MakeNode(NX_BPT_LEAF, {});
  node->Remember();
  NxBPTreeNodeIterator it(nullptr, node);
  // On an empty node the two ends differ only in state and position: -1 before the first entry,
  // and 0, equal to the entry count, after the last.
  EXPECT_EQ(it.First(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.GetPos(), -1);
  EXPECT_EQ(it.Last(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it.GetPos(), 0);
  it.Place(-1, NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.Next(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it.GetPos(), 0);
  EXPECT_EQ(it.Prior(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.GetPos(), -1);
  NxBPTreeNodeIterator none(nullptr);
  EXPECT_EQ(none.First(), NxVIT_NO_CONTAINER);
  EXPECT_EQ(none.Next(), NxVIT_NO_CONTAINER);
}

TEST_F(NodeIteratorTest, PriorAfterDeletesBehindThePositionGoesOnFromTheNewLast) {
  TestNode* node = tree.MakeNode(NX_BPT_LEAF, {1, 2, 3, 4, 5});
  node->Remember();
  NxBPTreeNodeIterator it(nullptr, node);
  it.Last();
  ASSERT_EQ(it.GetPos(), 4);
  // Deleted from the back, so that index 3 is still valid for the second call. The iterator is not
  // told and stays at 4.
  node->DeleteEntry(nullptr, 4);
  node->DeleteEntry(nullptr, 3);
  EXPECT_EQ(it.Prior(), 0);
  // One step back from 4 would be 3, which no longer exists with three entries left, so Prior
  // lands on 2.
  EXPECT_EQ(it.GetPos(), 2);
  EXPECT_EQ(it.Next(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it.GetPos(), 3);
}

TEST_F(NodeIteratorTest, CopiesHoldTheNodeAndSetMovesNoHold) {
  TestNode* node = tree.MakeNode(NX_BPT_LEAF, {1, 2});
  // This is the one hold counted after the iterator is built: the constructor takes it over and
  // adds none.
  node->Remember();
  {
    NxBPTreeNodeIterator it(nullptr, node);
    EXPECT_EQ(node->holders, 1);
    {
      // A copy takes a hold of its own, and so does the assignment below; both are given back at
      // the end of the block, which brings 3 down to 1.
      NxBPTreeNodeIterator copy(it);
      EXPECT_EQ(node->holders, 2);
      NxBPTreeNodeIterator assigned(nullptr);
      assigned = it;
      EXPECT_EQ(node->holders, 3);
      assigned = it;  // the same node again: no second hold
      EXPECT_EQ(node->holders, 3);
    }
    EXPECT_EQ(node->holders, 1);
    NxBPTreeNodeIterator moved(nullptr);
    moved.Set(it);
    EXPECT_EQ(node->holders, 1);
    // Set shared the node without a hold, so this iterator has to let go of it before it is
    // destroyed; otherwise the single hold would be given back twice. The count of 2 after Clone
    // shows that letting go released nothing.
    moved.Set(static_cast<NxBPTreeNode*>(nullptr));
    EXPECT_EQ(moved.GetStatus(), NxVIT_NO_CONTAINER);
    NxVIterator* clone = it.Clone();
    EXPECT_EQ(node->holders, 2);
    // The clone belongs to the caller, and deleting it gives back its hold.
    delete clone;
    EXPECT_EQ(node->holders, 1);
  }
  EXPECT_EQ(node->holders, 0);
}

TEST_F(NodeIteratorTest, InsertAndDeleteKeepTheIteratorOnItsEntry) {
  TestNode* node = tree.MakeNode(NX_BPT_LEAF, {10, 30});
  node->Remember();
  NxBPTreeNodeIterator it(nullptr, node);
  Probe probe(20, DataOf(20));
  ProbeIterator what(&probe);
  it.Place(1, 0);
  // The new entry goes in front of 30 at position 1, and the iterator then stands on 20.
  ASSERT_EQ(it.InsertElement(&what, nullptr, 0, nullptr), 0);
  EXPECT_EQ(node->Keys(), (std::vector<u32>{10, 20, 30}));
  EXPECT_EQ(it.GetPos(), 1);
  EXPECT_EQ(node->entries[1].elem.data, DataOf(20));
  // Removing 20 moves 30 to position 1, so the iterator stays there; the next delete finds nothing
  // behind it and ends after the last.
  ASSERT_EQ(it.DeleteElement(0, nullptr), 0);
  EXPECT_EQ(it.GetPos(), 1);
  ASSERT_EQ(it.DeleteElement(0, nullptr), 0);
  EXPECT_EQ(it.GetStatus(), NxVIT_AFTER_LAST);
  it.Place(0, 0);
  ASSERT_EQ(it.DeleteElement(1, nullptr), 0);  // steps back before the first
  EXPECT_EQ(it.GetStatus(), NxVIT_BEFORE_FIRST);
  // An empty node takes an insert from state -521.
  ASSERT_EQ(it.InsertElement(&what, nullptr, 0, nullptr), 0);
  EXPECT_EQ(node->Keys(), (std::vector<u32>{20}));
  it.Place(-2, NxVIT_STALE);
  // A stale iterator has no place to insert at, so its state comes back as the error.
  EXPECT_EQ(it.InsertElement(&what, nullptr, 0, nullptr), NxVIT_STALE);
}

TEST_F(NodeIteratorTest, UpdateRefusesWhatANodeCannotHold) {
  TestNode* inner = tree.MakeInner({1, 2}, {50});
  inner->Remember();
  TestNode* secLeaf = tree.MakeNode(NX_BPT_SEC_LEAF, {7});
  NxBPTreeNodeIterator it(nullptr, inner);
  it.Place(1, 0);
  Probe probe(60, 1);
  ProbeIterator what(&probe);
  // The source is a probe, not an iterator on a tree node, so an inner entry cannot be filled from
  // it.
  EXPECT_EQ(it.UpdateElement(&what, nullptr, 0, nullptr), ERR_BPT_NOT_TREE_NODE);
  // A leaf takes no inner entry.
  TestNode* leaf = tree.MakeNode(NX_BPT_LEAF, {5});
  leaf->Remember();
  NxBPTreeNodeIterator onLeaf(nullptr, leaf);
  onLeaf.First();
  EXPECT_EQ(onLeaf.UpdateElement(&it, nullptr, 0, nullptr), ERR_BPT_BAD_NODE_TYPE);
  // Entry 0 of an inner node without key copies only into an entry 0.
  NxBPTreeNodeIterator first(nullptr, inner);
  // A second iterator on the same node needs a second hold, as each gives one back.
  inner->Remember();
  first.Place(0, 0);
  EXPECT_EQ(it.UpdateElement(&first, nullptr, 0, nullptr), ERR_BPT_NO_KEY);
  // A secondary leaf's key becomes a primary leaf's datum.
  secLeaf->Remember();
  NxBPTreeNodeIterator sec(nullptr, secLeaf);
  sec.First();
  EXPECT_EQ(onLeaf.UpdateElement(&sec, nullptr, 0, nullptr), 0);
  EXPECT_EQ(leaf->entries[0].elem.data, 7u);
}

TEST(BPTreeIterator, LevelHundredIsRefused) {
  TestTree tree(512, 4, 1);
  TestNode* below = tree.MakeNode(NX_BPT_LEAF, {1});
  // A hundred inner nodes above the leaf make 101 levels, one more than the iterator can open.
  for (int i = 0; i < 100; ++i) below = tree.MakeInner({below->handle}, {});
  tree.SetRoot(below->handle);
  tree.SetElementCount(1);
  NxBPTreeIterator it(nullptr, &tree);
  EXPECT_EQ(it.First(), ERR_BPT_TOO_DEEP);
  EXPECT_EQ(it.GetStatus(), NxVIT_STALE);
  // Refusing the last level must also release the nodes held on the way down.
  EXPECT_EQ(tree.TotalHolders(), 0);
  int rc = 0;
  NxBPTreeIterator open(nullptr, &tree);
  // The same limit without a walk: a hundred levels open, and the next call returns null with the
  // error in rc.
  for (int i = 0; i < 100; ++i) ASSERT_NE(open.IncCurrentTreeNodeIterator(rc), nullptr) << i;
  EXPECT_EQ(open.IncCurrentTreeNodeIterator(rc), nullptr);
  EXPECT_EQ(rc, ERR_BPT_TOO_DEEP);
}

TEST(BPTreeIterator, EmptyTreeEdges) {
  TestTree tree(512, 4, 2);
  NxBPTreeIterator it(nullptr, &tree);
  // The returned value and the state afterwards differ: the call reports the edge it started from,
  // and the iterator ends up after the last.
  EXPECT_EQ(it.Next(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.GetStatus(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it.Last(), NxVIT_AFTER_LAST);
  int rc = 0;
  EXPECT_EQ(it.GetKey(rc, nullptr), nullptr);
  EXPECT_EQ(rc, NxVIT_AFTER_LAST);
}

// A primary leaf whose first entry leads to a list of two secondary leaves
// and whose second entry holds its datum inline.
class SecondaryWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestNode* a = tree.MakeNode(NX_BPT_SEC_LEAF, {1, 2});
    TestNode* b = tree.MakeNode(NX_BPT_SEC_LEAF, {3});
    a->right = b->handle;
    b->left = a->handle;
    a->left = b->handle;  // a list's first node names its last node
    TestNode* leaf = tree.MakeNode(NX_BPT_LEAF, {10, 20});
    leaf->entries[0].child = a->handle;
    tree.SetRoot(leaf->handle);
    tree.SetElementCount(2);
  }

  std::vector<std::pair<u32, u32>> Walk(bool forward) {
    std::vector<std::pair<u32, u32>> seen;
    NxBPTreeIterator it(nullptr, &tree);
    int rc = forward ? it.First() : it.Last();
    while (rc == 0) {
      int st = 0;
      u32 key = *static_cast<const u32*>(it.GetKey(st, nullptr));
      // For an entry with a list, the datum is the key of the secondary leaf's entry, while GetKey
      // keeps returning the primary key.
      u32 dat = *static_cast<const u32*>(it.GetDat(st, nullptr));
      seen.emplace_back(key, dat);
      rc = forward ? it.Next() : it.Prior();
    }
    // The loop also ends on an error, so the end state has to be the edge that belongs to the
    // direction.
    EXPECT_EQ(rc, forward ? NxVIT_AFTER_LAST : NxVIT_BEFORE_FIRST);
    return seen;
  }

  TestTree tree{512, 4, 1};
};

TEST_F(SecondaryWalkTest, WalksTheListBothWaysUnderThePrimaryKey) {
  // Key 10 appears once for each element of its list, across both secondary leaves, before the
  // walk goes on to 20.
  std::vector<std::pair<u32, u32>> forward{{10, 1}, {10, 2}, {10, 3}, {20, DataOf(20)}};
  EXPECT_EQ(Walk(true), forward);
  std::vector<std::pair<u32, u32>> backward(forward.rbegin(), forward.rend());
  EXPECT_EQ(Walk(false), backward);
  EXPECT_EQ(tree.TotalHolders(), 0);
}

TEST_F(SecondaryWalkTest, CheckCountsTheListAsOneStructure) {
  CheckResult c = Check(tree);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.nodes, 3u);
  // Three elements in the list and one inline, although the tree's own count was set to 2.
  EXPECT_EQ(c.elements, 4u);
  EXPECT_EQ(c.secElements, 3u);
  // The two secondary leaves form one list and count as one structure; the height of 1 below
  // covers the primary level alone.
  EXPECT_EQ(c.secStructures, 1u);
  EXPECT_EQ(c.secMin, 1u);
  EXPECT_EQ(c.secMax, 1u);
  EXPECT_EQ(c.height, 1u);
}

}  // namespace
}  // namespace bpt_test
