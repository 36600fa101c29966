// Shapes that inserts and deletes leave behind (shifts into siblings,
// splits, sequential growth, borrowing, merging, root growth and collapse
// under one handle), the merge's edge cases and its errors.
#include <gtest/gtest.h>

#include "indexservice/test/bptree_test_tree.h"

namespace bpt_test {
namespace {

// The leaves in chain order, from the leftmost down entry 0 children.
std::vector<TestNode*> Leaves(TestTree& tree) {
  // Follows entry 0 down to the leftmost leaf, then the right handles until no node is found. An
  // empty tree gives an empty vector.
  std::vector<TestNode*> leaves;
  TestNode* node = tree.Node(tree.GetRoot());
  while (node != nullptr && node->IsInner()) node = tree.Node(node->entries[0].child);
  while (node != nullptr) {
    leaves.push_back(node);
    node = tree.Node(node->right);
  }
  return leaves;
}

std::vector<std::vector<u32>> LeafKeys(TestTree& tree) {
  std::vector<std::vector<u32>> keys;
  // The keys come in chain order, not in the order of the parent's entries, so a comparison with
  // this result also tests the right handles.
  for (TestNode* leaf : Leaves(tree)) keys.push_back(leaf->Keys());
  return keys;
}

// Sets what the check counted by walking against what the tree keeps itself. A node taken out of
// the tree but not deleted would show as more live nodes than the check reached.
void ExpectSound(TestTree& tree) {
  CheckResult c = Check(tree);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.elements, tree.GetCount());
  EXPECT_EQ(c.nodes, tree.LiveNodes());
  EXPECT_EQ(tree.TotalHolders(), 0);
}

// A two-level tree built by hand: a root over leaves of the given keys, the
// separators being each leaf's first key.
class ShapeTest : public ::testing::Test {
 protected:
  void Build(const std::vector<std::vector<u32>>& leafKeys) {
    std::vector<TestNode*> leaves;
    std::vector<NxBPTreeHandleNode> handles;
    std::vector<u32> separators;
    u32 count = 0;
    for (const auto& keys : leafKeys) {
      leaves.push_back(tree.MakeNode(NX_BPT_LEAF, keys));
      handles.push_back(leaves.back()->handle);
      // The first leaf adds no separator, as entry 0 has no key: leaves starting with 10, 30 and
      // 70 give 30 and 70.
      if (handles.size() > 1) separators.push_back(keys[0]);
      count += static_cast<u32>(keys.size());
    }
    tree.Chain(leaves);
    root = tree.MakeInner(handles, separators);
    tree.SetRoot(root->handle);
    tree.SetElementCount(count);
    tree.ClearModified();
    // A failed ASSERT leaves only this helper; the calling test would carry on with the unsound
    // tree.
    ASSERT_EQ(Check(tree).rc, 0);
  }

  // With these arguments a fifth element is too many for a leaf, and a leaf left with one element
  // borrows or merges.
  TestTree tree{512, 4, 2};
  TestNode* root = nullptr;
};

TEST_F(ShapeTest, FullLeafMovesItsFirstEntriesIntoALeftSiblingWithRoom) {
  Build({{10, 20}, {30, 40, 50, 60}, {70, 80, 90, 100}});
  // 45 belongs in the full middle leaf and the right sibling is full too, so 30 moves left. The
  // middle leaf then begins with 40, and its separator goes from 30 to 40.
  ASSERT_EQ(InsertKeys(tree, {45}), 0);
  EXPECT_EQ(LeafKeys(tree), (std::vector<std::vector<u32>>{{10, 20, 30}, {40, 45, 50, 60}, {70, 80, 90, 100}}));
  // Keys() shows ~0u for entry 0, which has no key.
  EXPECT_EQ(tree.Node(tree.GetRoot())->Keys(), (std::vector<u32>{~0u, 40, 70}));  // the separator is raised
  ExpectSound(tree);
}

TEST_F(ShapeTest, LargestElementGoesFirstIntoARightSiblingWithRoom) {
  Build({{10, 20, 30, 40}, {60, 70}});
  // 50 comes after 40 in a full leaf. Rather than moving anything, it becomes the first element of
  // the right sibling, whose separator drops from 60 to 50.
  ASSERT_EQ(InsertKeys(tree, {50}), 0);
  EXPECT_EQ(LeafKeys(tree), (std::vector<std::vector<u32>>{{10, 20, 30, 40}, {50, 60, 70}}));
  EXPECT_EQ(tree.Node(tree.GetRoot())->Keys(), (std::vector<u32>{~0u, 50}));
  ExpectSound(tree);
}

TEST_F(ShapeTest, WithRoomOnBothSidesTheRightSiblingIsLoadedAndUsedFirst) {
  Build({{10, 20}, {30, 40, 50, 60}, {70, 80}});
  // Here 60 moves right and its separator drops from 70 to 60; the left leaf keeps its two
  // elements although it has room.
  ASSERT_EQ(InsertKeys(tree, {45}), 0);
  EXPECT_EQ(LeafKeys(tree), (std::vector<std::vector<u32>>{{10, 20}, {30, 40, 45, 50}, {60, 70, 80}}));
  EXPECT_EQ(tree.Node(tree.GetRoot())->Keys(), (std::vector<u32>{~0u, 30, 60}));
  ExpectSound(tree);
}

TEST_F(ShapeTest, SplitBetweenTwoLeavesJoinsTheChain) {
  Build({{10, 20, 30, 40}, {50, 60, 70, 80}});
  // Noted before the insert, to show that both old leaves keep their handles and the new one goes
  // between them.
  NxBPTreeHandleNode first = Leaves(tree)[0]->handle, last = Leaves(tree)[1]->handle;
  ASSERT_EQ(InsertKeys(tree, {25}), 0);
  std::vector<TestNode*> leaves = Leaves(tree);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0]->handle, first);
  EXPECT_EQ(leaves[2]->handle, last);
  // Neither leaf has room, so 10 20 25 30 40 is split three to two and the upper part goes to the
  // new leaf.
  EXPECT_EQ(LeafKeys(tree), (std::vector<std::vector<u32>>{{10, 20, 25}, {30, 40}, {50, 60, 70, 80}}));
  EXPECT_EQ(leaves[1]->left, first);
  // The old right neighbour has to point back to the new leaf; if it still named the first one,
  // the check would report a broken chain.
  EXPECT_EQ(leaves[2]->left, leaves[1]->handle);
  ExpectSound(tree);
}

TEST_F(ShapeTest, DeleteBorrowsFromASiblingAboveTheMinimum) {
  Build({{10, 20, 30}, {40, 50}});
  // The right leaf is down to 40 while the left has three elements, one more than it needs. So 30
  // moves over and becomes the new separator.
  ASSERT_EQ(DeleteKeys(tree, {50}), 0);
  EXPECT_EQ(LeafKeys(tree), (std::vector<std::vector<u32>>{{10, 20}, {30, 40}}));
  EXPECT_EQ(tree.Node(tree.GetRoot())->Keys(), (std::vector<u32>{~0u, 30}));
  ExpectSound(tree);
}

TEST_F(ShapeTest, DeleteMergesAndTheChainSkipsTheFreedNode) {
  Build({{10, 20}, {30, 40}, {50, 60}});
  NxBPTreeHandleNode freed = Leaves(tree)[1]->handle;
  // The middle leaf is down to 30, and both siblings hold just two elements, so neither can lend
  // one.
  ASSERT_EQ(DeleteKeys(tree, {40}), 0);
  // The left sibling is not modified while the right one exists: the
  // entries go in front of the right sibling.
  EXPECT_EQ(LeafKeys(tree), (std::vector<std::vector<u32>>{{10, 20}, {30, 50, 60}}));
  EXPECT_EQ(tree.Node(freed), nullptr);
  // The freed leaf's entry is gone, and the separator of the surviving right leaf drops from 50 to
  // 30, its new first key.
  EXPECT_EQ(tree.Node(tree.GetRoot())->Keys(), (std::vector<u32>{~0u, 30}));
  std::vector<TestNode*> leaves = Leaves(tree);
  EXPECT_EQ(leaves[1]->left, leaves[0]->handle);
  ExpectSound(tree);
}

TEST_F(ShapeTest, RootBelowTwoEntriesCollapsesUnderTheSameHandle) {
  Build({{10, 20}, {30, 40}});
  NxBPTreeHandleNode handle = tree.GetRoot();
  // 30 joins 10 20, which leaves the root with one child. The merged leaf then takes the place of
  // the root under the root's handle, and one node remains.
  ASSERT_EQ(DeleteKeys(tree, {40}), 0);
  EXPECT_EQ(tree.GetRoot(), handle);
  TestNode* now = tree.Node(handle);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->IsLeaf());
  EXPECT_EQ(now->Keys(), (std::vector<u32>{10, 20, 30}));
  EXPECT_EQ(tree.LiveNodes(), 1u);
  ExpectSound(tree);
}

TEST(MergeShapes, SequentialInsertsFillEveryLeaf) {
  for (size_t batch : {1u, 8u}) {
    TestTree tree(512, 4, 2);
    std::vector<u32> keys;
    for (u32 k = 1; k <= 41; ++k) {
      keys.push_back(k);
      // The second condition flushes the rest: batches of eight use up 40 keys and leave 41 for a
      // batch of its own.
      if (keys.size() == batch || k == 41) {
        int rc = InsertKeys(tree, keys);
        // Only the first batch of size one leaves a single element in the tree, so the warning is
        // accepted at k == 1 and nowhere else.
        ASSERT_TRUE(rc == 0 || (k == 1 && rc == WRN_BPT_ONE_ELEMENT)) << k << " " << rc;
        keys.clear();
      }
    }
    std::vector<TestNode*> leaves = Leaves(tree);
    // 41 keys make ten leaves of four and one leaf holding 41.
    ASSERT_EQ(leaves.size(), 11u) << batch;
    for (size_t i = 0; i + 1 < leaves.size(); ++i) EXPECT_EQ(leaves[i]->GetCount(), 4u) << batch << " " << i;
    EXPECT_EQ(leaves.back()->Keys(), (std::vector<u32>{41}));
    ExpectSound(tree);
  }
}

TEST(MergeShapes, RootSplitKeepsTheRootHandle) {
  TestTree tree(512, 4, 2);
  ASSERT_EQ(InsertKeys(tree, {1, 2, 4, 5}), 0);
  NxBPTreeHandleNode handle = tree.GetRoot();
  // Kept as an object pointer, because after the split the same handle leads to a different node.
  TestNode* oldRoot = tree.Node(handle);
  ASSERT_EQ(InsertKeys(tree, {3}), 0);
  EXPECT_EQ(tree.GetRoot(), handle);
  TestNode* root = tree.Node(handle);
  ASSERT_TRUE(root->IsInner());
  EXPECT_EQ(root->GetCount(), 2u);
  // The old root's object now bears a new handle, under entry 0.
  EXPECT_NE(oldRoot->handle, handle);
  EXPECT_EQ(root->entries[0].child, oldRoot->handle);
  EXPECT_EQ(oldRoot->Keys(), (std::vector<u32>{1, 2, 3}));
  EXPECT_EQ(tree.Node(root->entries[1].child)->Keys(), (std::vector<u32>{4, 5}));
  EXPECT_EQ(root->Keys()[1], 4u);
  ExpectSound(tree);
}

TEST(MergeEdges, EmptySourceChangesNothing) {
  TestTree tree(512, 4, 2);
  Batch batch({});
  BatchIterator source(nullptr, &batch);
  NxBPTreeParameter param;
  // A source without elements must not leave an empty root leaf behind.
  EXPECT_EQ(tree.Merge(nullptr, &source, nullptr, 0, &param), 0);
  EXPECT_EQ(tree.GetRoot(), 0u);
  EXPECT_EQ(tree.LiveNodes(), 0u);
}

TEST(MergeEdges, FirstInsertMakesARootLeafAndTheLastDeleteRemovesIt) {
  TestTree tree(512, 4, 2);
  // The warning is a success that says one element is left. The delete below, from three elements
  // to one, returns it as well.
  EXPECT_EQ(InsertKeys(tree, {7}), WRN_BPT_ONE_ELEMENT);
  ASSERT_NE(tree.GetRoot(), 0u);
  EXPECT_TRUE(tree.Node(tree.GetRoot())->IsLeaf());
  EXPECT_EQ(InsertKeys(tree, {8, 9}), 0);
  EXPECT_EQ(DeleteKeys(tree, {8, 9}), WRN_BPT_ONE_ELEMENT);
  EXPECT_EQ(DeleteKeys(tree, {7}), 0);
  EXPECT_EQ(tree.GetRoot(), 0u);
  EXPECT_EQ(tree.LiveNodes(), 0u);
  EXPECT_EQ(tree.GetCount(), 0u);
  EXPECT_GT(tree.deletedHandled, 0);
}

TEST(MergeEdges, EqualElementsByOptionWord) {
  TestTree set(512, 4, 2), multi(514, 4, 2);
  ASSERT_EQ(InsertKeys(set, {1, 2}), 0);
  ASSERT_EQ(InsertKeys(multi, {1, 2}), 0);
  EXPECT_EQ(InsertKeys(set, {2}), ERR_NXC_EQUAL_KEY);
  // Equal elements within one batch are stored one by one, so the tree ends with three 2s.
  EXPECT_EQ(InsertKeys(multi, {2, 2}), 0);
  EXPECT_EQ(Walk(multi, true), (std::vector<u32>{1, 2, 2, 2}));
  EXPECT_EQ(Walk(set, true), (std::vector<u32>{1, 2}));
}

TEST(MergeErrors, AnErrorEndsTheBatchAndKeepsWhatCameBefore) {
  struct Case {
    std::vector<std::pair<u32, u32>> ops;
    int rc;
    // The keys expected after the stop. In the first case 5 goes in, 20 is refused and 25 is not
    // tried; nothing is rolled back.
    std::vector<u32> after;
  } cases[] = {
      {{{5, NX_BPT_ELEMENT_INSERT}, {20, NX_BPT_ELEMENT_INSERT}, {25, NX_BPT_ELEMENT_INSERT}},
       ERR_NXC_EQUAL_KEY, {5, 10, 20, 30}},
      {{{10, NX_BPT_ELEMENT_DELETE}, {15, NX_BPT_ELEMENT_DELETE}, {20, NX_BPT_ELEMENT_DELETE}},
       ERR_NXC_NOT_FOUND, {20, 30}},
      {{{12, NX_BPT_ELEMENT_INSERT}, {14, 0}, {16, NX_BPT_ELEMENT_INSERT}}, ERR_BPT_NO_MERGE_FLAG, {10, 12, 20, 30}},
  };
  for (const Case& c : cases) {
    TestTree tree(512, 4, 2);
    ASSERT_EQ(InsertKeys(tree, {10, 20, 30}), 0);
    EXPECT_EQ(MergeKeys(tree, c.ops), c.rc);
    EXPECT_EQ(Walk(tree, true), c.after);
    ExpectSound(tree);
  }
}

TEST(MergeErrors, AbsentDeleteInAnEmptyTreeLeavesItEmpty) {
  TestTree tree(512, 4, 2);
  EXPECT_EQ(DeleteKeys(tree, {3}), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(tree.GetRoot(), 0u);
  EXPECT_EQ(tree.LiveNodes(), 0u);
  EXPECT_EQ(tree.TotalHolders(), 0);
}

TEST(MergeErrors, NodeCreationFailingInASplitChangesNothing) {
  // 0: the new root cannot be made; 1: the new root is made, the split
  // node not.
  for (int failAfter : {0, 1}) {
    TestTree tree(512, 4, 2);
    ASSERT_EQ(InsertKeys(tree, {1, 2, 3, 4}), 0);
    // The number of node creations that still succeed before one fails; -1 switches the failure
    // off again.
    tree.failCreateAfter = failAfter;
    EXPECT_EQ(InsertKeys(tree, {5}), ERR_NX_MEMORY);
    tree.failCreateAfter = -1;
    EXPECT_EQ(Walk(tree, true), (std::vector<u32>{1, 2, 3, 4}));
    // With failAfter 1 the new root had already been made, so it must be deleted again for one
    // live node to remain.
    EXPECT_EQ(tree.LiveNodes(), 1u);
    ExpectSound(tree);
    EXPECT_EQ(InsertKeys(tree, {5}), 0);
    ExpectSound(tree);
  }
}

TEST(MergeErrors, SecondaryStructuresAreNotMergedInto) {
  // A tree without the keys-only bit would keep a second datum of a key
  // below the key's leaf entry.
  TestTree tree(0x0001, 4, 2);
  ASSERT_EQ(InsertKeys(tree, {1, 2}), 0);
  // Key 2 is already there with another datum, so 99 would need a secondary structure, and the
  // merge refuses it.
  Batch batch({Op{{2, 99}, NX_BPT_ELEMENT_INSERT}});
  BatchIterator source(nullptr, &batch);
  NxBPTreeParameter param;
  EXPECT_EQ(tree.Merge(nullptr, &source, nullptr, 0, &param), ERR_BPT_BAD_NODE_TYPE);
  EXPECT_EQ(Walk(tree, true), (std::vector<u32>{1, 2}));
  // Distinct keys and exact deletes work.
  EXPECT_EQ(InsertKeys(tree, {3}), 0);
  EXPECT_EQ(DeleteKeys(tree, {1}), 0);
  EXPECT_EQ(Walk(tree, true), (std::vector<u32>{2, 3}));
  ExpectSound(tree);
}

}  // namespace
}  // namespace bpt_test
