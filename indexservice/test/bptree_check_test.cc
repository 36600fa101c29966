// The consistency check on sound and hand-damaged trees, the dump's order of
// hooks, and clearing.
#include <gtest/gtest.h>

#include <functional>

#include "indexservice/test/bptree_test_tree.h"

namespace bpt_test {
namespace {

// Builds small trees node by node, spoils one link, key or depth in them, and compares the check's
// return code and reported text with what is expected. TwoLeaves and ListOfThree supply sound
// starting shapes; the rows of kDamaged then break them, and a single test runs through the rows.
// The remaining tests cover trees that the check accepts, the line order of the dump, and Clear
// with the count it reports. Node links are set by hand, so a build must also set the root and the
// element count before the tree is used.
struct Damaged {
  const char* name;
  // The rows all use 512, under which the neighbours 5 5 are an error; with 514, in the multiset
  // test further down, the same keys pass.
  u16 options;
  // Builds the tree; returns the handle the text names.
  std::function<NxBPTreeHandleNode(TestTree&)> build;
  // Compared twice: with the result of the check and with the code that arrives beside the text in
  // the report.
  int rc;
  const char* text;  // with %u for the named handle; null: no text
};

// A root over two leaves [10 20] [30 40].
TestNode* TwoLeaves(TestTree& tree, TestNode** first = nullptr, TestNode** second = nullptr) {
  TestNode* a = tree.MakeNode(NX_BPT_LEAF, {10, 20});
  TestNode* b = tree.MakeNode(NX_BPT_LEAF, {30, 40});
  tree.Chain({a, b});
  // Two children take one separator, because entry 0 carries no key. The 30 therefore lands in
  // entry 1 and equals the first key of the second leaf.
  TestNode* root = tree.MakeInner({a->handle, b->handle}, {30});
  tree.SetRoot(root->handle);
  tree.SetElementCount(4);
  if (first != nullptr) *first = a;
  if (second != nullptr) *second = b;
  return root;
}

// A root leaf [10 20] whose first entry holds a list of three secondary
// leaves chained to the right.
std::vector<TestNode*> ListOfThree(TestTree& tree) {
  std::vector<TestNode*> list{tree.MakeNode(NX_BPT_SEC_LEAF, {1, 2}), tree.MakeNode(NX_BPT_SEC_LEAF, {3}),
                              tree.MakeNode(NX_BPT_SEC_LEAF, {4})};
  tree.Chain(list);
  // A list is closed on the left side: the first node's left handle names the last node, while the
  // last node's right handle stays 0 and ends a forward walk.
  list[0]->left = list[2]->handle;
  TestNode* leaf = tree.MakeNode(NX_BPT_LEAF, {10, 20});
  // The child handle turns entry 10 into the head of the list; entry 20 has none and keeps its
  // datum inline.
  leaf->entries[0].child = list[0]->handle;
  tree.SetRoot(leaf->handle);
  // Counts the two leaf entries, not the five elements (four in the list, one inline). Clear is
  // expected to report 5 for this tree, so its result cannot come from this number.
  tree.SetElementCount(2);
  return list;
}

const Damaged kDamaged[] = {
    {"stale last-leaf right handle", 512,
     [](TestTree& t) {
       TestNode* b = nullptr;
       TestNode* root = TwoLeaves(t, nullptr, &b);
       // A sound last leaf has 0 here; any other handle is the damage, and the text names the
       // root.
       b->right = 999;
       return root->handle;
     },
     ERR_BPT_CHECK_LAST_NEXT, "Error: the next leaf pointer in the last leaf of tree %u is not null"},
    {"equal neighbours in a set", 512,
     [](TestTree& t) {
       TestNode* leaf = t.MakeNode(NX_BPT_LEAF, {5, 5});
       t.SetRoot(leaf->handle);
       t.SetElementCount(2);
       return leaf->handle;
     },
     ERR_BPT_CHECK_ORDER, "Error: prev key (Node=%u,Pos=0) > key (Node=%u,Pos=1)"},
    {"list of three whose first node's left handle is 0", 512,
     [](TestTree& t) {
       std::vector<TestNode*> list = ListOfThree(t);
       list[0]->left = 0;
       return list[0]->handle;
     },
     ERR_BPT_CHECK_LIST_PREV, "Error: the prev pointer in the first node of dupliste %u is not correct"},
    {"empty inner node", 512,
     [](TestTree& t) {
       // The root lacks even entry 0, so there is no way down and no leaf has to be made.
       TestNode* root = t.MakeNode(NX_BPT_INODE, {});
       t.SetRoot(root->handle);
       t.SetElementCount(1);
       return root->handle;
     },
     ERR_BPT_CHECK_EMPTY_INODE, "Error: inode %u is empty"},
    {"leaves at different depths", 512,
     [](TestTree& t) {
       TestNode* a = t.MakeNode(NX_BPT_LEAF, {10, 20});
       TestNode* b = t.MakeNode(NX_BPT_LEAF, {30, 40});
       t.Chain({a, b});
       // An inner node with one child and no separator pushes the second leaf a level deeper than
       // the first. Chain and separator stay right, which leaves depth as the one thing to
       // complain about.
       TestNode* mid = t.MakeInner({b->handle}, {});
       TestNode* root = t.MakeInner({a->handle, mid->handle}, {30});
       t.SetRoot(root->handle);
       t.SetElementCount(4);
       return root->handle;
     },
     ERR_BPT_CHECK_DEPTH, nullptr},
    {"list whose chain leads back to its first node", 512,
     [](TestTree& t) {
       std::vector<TestNode*> list = ListOfThree(t);
       // The first node's left handle already names this node, so both links between the two
       // agree. Comparing neighbours alone would find nothing wrong; the check has to notice that
       // the walk has come back to the start.
       list[2]->right = list[0]->handle;
       return list[2]->handle;
     },
     ERR_BPT_CHECK_CHAIN, "Error: prev or next pointer in leaf %u is not correct"},
    {"broken left handle of a leaf", 512,
     [](TestTree& t) {
       TestNode* b = nullptr;
       TwoLeaves(t, nullptr, &b);
       b->left = 0;
       return b->handle;
     },
     ERR_BPT_CHECK_CHAIN, "Error: prev or next pointer in leaf %u is not correct"},
    {"separator above its child's first element", 512,
     [](TestTree& t) {
       TestNode* root = TwoLeaves(t);
       // 35 is above 30, the second leaf's first key. The text stops after "Leaf=" because the row
       // returns one handle, that of the root.
       root->entries[1].elem.key = 35;
       return root->handle;
     },
     ERR_BPT_CHECK_REF_FIRST, "Error: ref key (INode=%u,Pos=1) > first key (Leaf="},
    {"separator below the element before its child", 512,
     [](TestTree& t) {
       TestNode* root = TwoLeaves(t);
       // 15 is below 30 and so fits its own child; it is wrong only against 20, the last key of
       // the leaf before.
       root->entries[1].elem.key = 15;
       return root->handle;
     },
     ERR_BPT_CHECK_PREV_REF, "Error: last prev key (Leaf="},
};

TEST(CheckTree, ReportsEachDamageWithItsCodeAndText) {
  for (const Damaged& d : kDamaged) {
    TestTree tree(d.options, 4, 1);
    RecordingCallback report;
    tree.report = &report;
    NxBPTreeHandleNode named = d.build(tree);
    CheckResult c = Check(tree);
    EXPECT_EQ(c.rc, d.rc) << d.name;
    if (d.text != nullptr) {
      char expected[200];
      // The handle is passed twice for the row whose text has two %u; snprintf ignores the
      // arguments a text does not use.
      std::snprintf(expected, sizeof expected, d.text, named, named);
      bool seen = false;
      for (const auto& [code, text] : report.texts) {
        // rfind from position 0 is a prefix test, so a report may go on after the expected text.
        if (code == d.rc && text.rfind(expected, 0) == 0) seen = true;
      }
      EXPECT_TRUE(seen) << d.name << ": " << expected << (report.texts.empty() ? "" : " / " + report.texts[0].second);
    }
    // A check that stops halfway must still give back its hold on the nodes it was visiting.
    EXPECT_EQ(tree.TotalHolders(), 0) << d.name;
  }
}

TEST(CheckTree, EqualNeighboursAreAcceptedInAMultiset) {
  TestTree tree(514, 4, 1);
  TestNode* a = tree.MakeNode(NX_BPT_LEAF, {5, 5});
  TestNode* b = tree.MakeNode(NX_BPT_LEAF, {5, 7});
  tree.Chain({a, b});
  // The separator 5 equals both the last key on its left and the first key on its right, the
  // tightest case a multiset has to accept.
  TestNode* root = tree.MakeInner({a->handle, b->handle}, {5});
  tree.SetRoot(root->handle);
  tree.SetElementCount(4);
  CheckResult c = Check(tree);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.height, 2u);
  EXPECT_EQ(c.nodes, 3u);
  EXPECT_EQ(c.elements, 4u);
}

TEST(CheckTree, EmptyAndRootLeafTrees) {
  TestTree tree(512, 4, 2);
  CheckResult empty = Check(tree);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.nodes + empty.elements + empty.height, 0u);
  ASSERT_EQ(InsertKeys(tree, {1, 2, 3}), 0);
  CheckResult leaf = Check(tree);
  EXPECT_EQ(leaf.rc, 0);
  EXPECT_EQ(leaf.height, 1u);
  EXPECT_EQ(leaf.nodes, 1u);
  EXPECT_EQ(leaf.elements, 3u);
}

TEST(CheckTree, AnEmptyLeafIsAWarningOnly) {
  TestTree tree(512, 4, 1);
  RecordingCallback report;
  tree.report = &report;
  TestNode* a = tree.MakeNode(NX_BPT_LEAF, {10});
  TestNode* b = tree.MakeNode(NX_BPT_LEAF, {});
  tree.Chain({a, b});
  TestNode* root = tree.MakeInner({a->handle, b->handle}, {30});
  tree.SetRoot(root->handle);
  tree.SetElementCount(1);
  EXPECT_EQ(Check(tree).rc, 0);
  ASSERT_EQ(report.texts.size(), 1u);
  // A warning reaches the callback with code 0, which tells it apart from the damage reports
  // above.
  EXPECT_EQ(report.texts[0].first, 0);
  EXPECT_EQ(report.texts[0].second, "Warning: leaf " + std::to_string(b->handle) + " is empty");
}

TEST(OutTree, TwoLevelTreeInTreeOrder) {
  TestTree tree(512, 4, 2);
  TestNode *a = nullptr, *b = nullptr;
  TestNode* root = TwoLeaves(tree, &a, &b);
  ASSERT_EQ(tree.OutTree(nullptr, nullptr), 0);
  auto h = [](TestNode* n) { return std::to_string(n->handle); };
  // Each ref line stands before the lines of its child and bears its parent's level. The keyless
  // entry 0 prints as "ref0 -", and key and datum are joined by a slash, as in 10/31.
  std::vector<std::string> expected{
      "node " + h(root) + " L0", "ref0 - ->" + h(a) + " L0",
      "node " + h(a) + " L1",    "left 0 L1",
      "elem0 10/31 L1",          "elem 20/61 L1",
      "right " + h(b) + " L1",   "ref 30 ->" + h(b) + " L0",
      "node " + h(b) + " L1",    "left " + h(a) + " L1",
      "elem0 30/91 L1",          "elem 40/121 L1",
      "right 0 L1",
  };
  EXPECT_EQ(tree.dump, expected);
  EXPECT_EQ(tree.TotalHolders(), 0);
}

TEST(OutTree, EmptyTreeOutputsNothingAndALoopingListEnds) {
  TestTree tree(512, 4, 1);
  EXPECT_EQ(tree.OutTree(nullptr, nullptr), 0);
  EXPECT_TRUE(tree.dump.empty());
  std::vector<TestNode*> list = ListOfThree(tree);
  // The chain now runs 1 2, 3, 4 and back to 1 2, so the dump must end with an error instead of
  // printing forever.
  list[2]->right = list[0]->handle;
  EXPECT_EQ(tree.OutTree(nullptr, nullptr), ERR_BPT_CHECK_CHAIN);
  EXPECT_EQ(tree.TotalHolders(), 0);
}

TEST(ClearTree, DeletesEveryNodeAndReportsTheElements) {
  TestTree tree(512, 4, 2);
  std::vector<u32> keys;
  // Keys 0, 2 to 72. With at most four in a leaf, 37 elements need ten leaves or more, well over
  // the five nodes asked for below.
  for (u32 k = 0; k < 37; ++k) keys.push_back(k * 2);
  ASSERT_EQ(InsertKeys(tree, keys), 0);
  ASSERT_GT(tree.LiveNodes(), 5u);
  u32 count = 0;
  EXPECT_EQ(tree.Clear(nullptr, &count, nullptr), 0);
  EXPECT_EQ(count, 37u);
  EXPECT_EQ(tree.LiveNodes(), 0u);
  EXPECT_EQ(tree.GetRoot(), 0u);
  EXPECT_EQ(tree.GetCount(), 0u);
  EXPECT_EQ(tree.TotalHolders(), 0);
  count = 5;
  EXPECT_EQ(tree.Clear(nullptr, &count, nullptr), 0);
  EXPECT_EQ(count, 5u);  // an empty tree leaves the count alone
}

TEST(ClearTree, SecondaryStructuresCountTheirElements) {
  TestTree tree(512, 4, 1);
  ListOfThree(tree);
  u32 count = 0;
  EXPECT_EQ(tree.Clear(nullptr, &count, nullptr), 0);
  EXPECT_EQ(count, 5u);  // four in the list, one inline
  EXPECT_EQ(tree.LiveNodes(), 0u);
}

}  // namespace
}  // namespace bpt_test
