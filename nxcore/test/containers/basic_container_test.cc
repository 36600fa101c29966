/*
 * Checks the three storage containers, tree, list and array, through the interface they share.
 * Elements are raw u64 values put in with Insert and read back by Forward and Backward, so a
 * broken link in either direction shows up as a wrong sequence. The random tests keep a vector of
 * values and node pointers beside the container and hold the container against it; CheckTree adds
 * the balance rules of the tree. Trees and lists take their nodes from a pool, while an array
 * fills one buffer whose sizes and refusals are tested by number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/tools/nxmempool.h"

namespace {

using Values = std::vector<u64>;

// Appends `value` at the end (or before `position`) by the insertion
// protocol and answers the new node.
NxBasicNode* Insert(NxBasicContainer& c, u64 value, NxBasicNode* position = nullptr) {
  void* data = nullptr;
  NxBasicNode* node = nullptr;
  EXPECT_EQ(c.PrepareInsert(data, node, position), 0);
  EXPECT_EQ(*static_cast<u64*>(data), 0u);  // zeroed memory
  *static_cast<u64*>(data) = value;
  c.PostInsert(node);
  // The length of an array is raised by its caller; trees and lists count a new node themselves.
  if (c.GetKind() == NxBASIC_ARRAY) c.IncrLength(1);
  return node;
}

// Begin hands over a new iterator, which the unique_ptr deletes. NotDone is asked before Current,
// so an empty container gives an empty result.
Values Forward(const NxBasicContainer& c) {
  Values out;
  std::unique_ptr<NxBasicIterator> it(c.Begin());
  for (; it->NotDone(); it->Next()) out.push_back(*static_cast<u64*>(it->Current()));
  return out;
}

Values Backward(const NxBasicContainer& c) {
  Values out;
  // End stands past the last element, so the first Prev reaches the last one; a non-zero answer
  // means there is nothing further back. Inserting at the front gives the result the same order as
  // Forward's.
  std::unique_ptr<NxBasicIterator> it(c.End());
  while (it->Prev() == 0) out.insert(out.begin(), *static_cast<u64*>(it->Current()));
  return out;
}

// Checks the red-black properties and the header links; answers the black
// height of the subtree.
int CheckSubtree(const NxBasicTree& t, NxBTNode* n, NxBTNode* parent) {
  // The shared nil node stands for a missing child and counts as one black level. A black node
  // with two nil children therefore answers 2, a red one 1.
  if (n == t.GetNil()) return 1;
  EXPECT_EQ(n->parent, parent);
  // Colour 0 is red and 1 is black. A red node may have no red child, and nil has to be black for
  // this to hold at the leaves.
  if (n->colour == 0) {
    EXPECT_EQ(n->left->colour, 1u);
    EXPECT_EQ(n->right->colour, 1u);
  }
  int left = CheckSubtree(t, n->left, n);
  int right = CheckSubtree(t, n->right, n);
  // Every path down from a node must pass the same number of black nodes.
  EXPECT_EQ(left, right);
  return left + (n->colour == 1 ? 1 : 0);
}

// The header's parent link is the root, its left link the first node and its right link the last.
// In an empty tree left and right point back at the header itself.
void CheckTree(const NxBasicTree& t) {
  NxBTNode* header = t.GetHeader();
  NxBTNode* root = header->parent;
  if (t.GetNum() == 0) {
    EXPECT_EQ(root, t.GetNil());
    EXPECT_EQ(header->left, header);
    EXPECT_EQ(header->right, header);
    return;
  }
  EXPECT_EQ(root->colour, 1u);
  CheckSubtree(t, root, header);
  EXPECT_EQ(header->left, NxBasicTree::minimum(root, &t));
  EXPECT_EQ(header->right, NxBasicTree::maximum(root, &t));
}

TEST(BasicTree, MatchesAModelUnderRandomInsertsAndDeletes) {
  // A pool block must hold the node header and the value behind it. The pool is declared first, so
  // it is destroyed after the tree that uses it.
  NxMemPool pool(NxBASIC_TREE_NODE_HEADER + sizeof(u64));
  NxBasicTree tree(&pool);
  std::vector<std::pair<u64, NxBasicNode*>> model;
  // The fixed seed repeats the same sequence of operations on each run, so a reported step can be
  // reached again.
  std::mt19937 random(1234);
  u64 next = 1;
  for (int step = 0; step < 3000; ++step) {
    // Two steps in three insert on average, so the tree grows to roughly 1000 elements while
    // deletions keep rebalancing it.
    if (model.empty() || random() % 3 != 0) {
      model.emplace_back(next, Insert(tree, next));
      ++next;
    } else {
      size_t victim = random() % model.size();
      // Removal takes two calls: AdjustDelete answers the node that Delete is then given. The
      // model goes on using the pointers of the other nodes, so removal must not move values
      // between nodes.
      NxBTNode* freed = tree.AdjustDelete(static_cast<NxBTNode*>(model[victim].second));
      EXPECT_EQ(tree.Delete(freed), 0);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    ASSERT_EQ(tree.GetNum(), model.size());
    // Full walks are costly, so they run every 50 steps, and at each step while the tree has fewer
    // than 10 elements, where root and header links change most.
    if (step % 50 == 0 || model.size() < 10) {
      CheckTree(tree);
      Values expected;
      for (auto& entry : model) expected.push_back(entry.first);
      ASSERT_EQ(Forward(tree), expected) << "step " << step;
      ASSERT_EQ(Backward(tree), expected) << "step " << step;
    }
  }
  EXPECT_EQ(tree.Clear(), 0);
  CheckTree(tree);
  Insert(tree, 5);
  EXPECT_EQ(Forward(tree), Values{5});
}

TEST(BasicTree, InOrderInsertionAndRemovingEverySecondNode) {
  NxMemPool pool(NxBASIC_TREE_NODE_HEADER + sizeof(u64));
  NxBasicTree tree(&pool);
  Values expected;
  for (u64 i = 1; i <= 1000; ++i) Insert(tree, i);
  {
    std::unique_ptr<NxBasicIterator> it(tree.Begin());
    while (it->NotDone()) {
      u64 value = *static_cast<u64*>(it->Current());
      // The clone stays on the node to be deleted while the walking iterator moves on first;
      // stepping from a deleted node would read freed memory.
      std::unique_ptr<NxBasicIterator> victim(it->Clone());
      it->Next();
      if (value % 2 == 0) {
        EXPECT_EQ(tree.Delete(victim.get()), 0);
      } else {
        expected.push_back(value);
      }
    }
  }
  CheckTree(tree);
  EXPECT_EQ(Forward(tree), expected);
  std::unique_ptr<NxBasicIterator> first(tree.Begin());
  EXPECT_EQ(*static_cast<u64*>(first->Current()), 1u);
  EXPECT_EQ(first->Prev(), 1);
  std::unique_ptr<NxBasicIterator> end(tree.End());
  // The refused Next leaves the iterator at the end, so Prev still reaches 999, the largest odd
  // value.
  EXPECT_EQ(end->Next(), 1);
  EXPECT_EQ(end->Prev(), 0);
  EXPECT_EQ(*static_cast<u64*>(end->Current()), 999u);
  std::unique_ptr<NxBasicIterator> it(tree.Begin());
  // The odd values are left, so three steps from 1 pass 3 and 5 and reach 7.
  EXPECT_EQ(it->Advance(3), 0);
  EXPECT_EQ(*static_cast<u64*>(it->Current()), 7u);
  EXPECT_EQ(it->Advance(-100), 0);  // stops at the first node
  EXPECT_EQ(*static_cast<u64*>(it->Current()), 1u);
}

TEST(BasicTree, SwappedTreesStayUsable) {
  NxMemPool pool(NxBASIC_TREE_NODE_HEADER + sizeof(u64));
  NxBasicTree a(&pool);
  NxBasicTree b(&pool);
  for (u64 i = 1; i <= 3; ++i) Insert(a, i);
  Insert(b, 10);
  a.Swap(b);
  Insert(a, 11);
  Insert(b, 4);
  EXPECT_EQ(Forward(a), (Values{10, 11}));
  EXPECT_EQ(Forward(b), (Values{1, 2, 3, 4}));
  // CheckTree expects the root's parent to be the header of its own tree, so it fails if a swapped
  // root still points at the other header.
  CheckTree(a);
  CheckTree(b);
}

TEST(BasicTree, UnsupportedOperationsEndTheProcess) {
  // In this style the child process runs the test again from its start, so the flag is set before
  // the first death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NxMemPool pool(NxBASIC_TREE_NODE_HEADER + sizeof(u64));
  NxBasicTree tree(&pool);
  NxBasicNode* node = Insert(tree, 1);
  EXPECT_DEATH(tree.Get(node), "");
  std::unique_ptr<NxBasicIterator> it(tree.Begin());
  EXPECT_DEATH(it->Difference(it.get(), it.get()), "");
}

TEST(BasicList, MatchesAModelUnderRandomInsertsAndDeletes) {
  NxMemPool pool(NxBASIC_LIST_NODE_HEADER + sizeof(u64));
  NxBasicList list(&pool);
  std::vector<std::pair<u64, NxBasicNode*>> model;
  std::mt19937 random(99);
  for (u64 step = 1; step <= 2000; ++step) {
    if (model.empty() || random() % 3 != 0) {
      size_t at = random() % (model.size() + 1);
      // An index equal to the size means appending, passed as a null position. Otherwise the new
      // node goes before the one at that index, just where the model inserts its entry.
      NxBasicNode* position = at < model.size() ? model[at].second : nullptr;
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at),
                   {step, Insert(list, step, position)});
    } else {
      size_t victim = random() % model.size();
      EXPECT_EQ(list.Delete(model[victim].second), 0);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    ASSERT_EQ(list.GetNum(), model.size());
  }
  Values expected;
  for (auto& entry : model) expected.push_back(entry.first);
  EXPECT_EQ(Forward(list), expected);
  EXPECT_EQ(Backward(list), expected);
  // A null node asks for the first element; on an empty list the same call answers null.
  EXPECT_EQ(*static_cast<u64*>(list.Get(static_cast<NxBasicNode*>(nullptr))), expected.front());
  EXPECT_EQ(list.Clear(), 0);
  EXPECT_EQ(list.GetNum(), 0u);
  EXPECT_EQ(list.Get(static_cast<NxBasicNode*>(nullptr)), nullptr);
  EXPECT_EQ(list.Delete(static_cast<NxBasicNode*>(nullptr)), -1);
}

TEST(BasicList, AdvanceTransferAndSwap) {
  NxMemPool pool(NxBASIC_LIST_NODE_HEADER + sizeof(u64));
  NxBasicList list(&pool);
  std::vector<NxBasicNode*> nodes;
  for (u64 i = 1; i <= 3; ++i) nodes.push_back(Insert(list, i));
  std::unique_ptr<NxBasicIterator> it(list.Begin());
  // A list iterator refuses a move that is too long and stays where it was, unlike the tree's,
  // which stops at the first node.
  EXPECT_EQ(it->Advance(5), 1);
  EXPECT_EQ(*static_cast<u64*>(it->Current()), 1u);
  EXPECT_EQ(it->Advance(2), 0);
  EXPECT_EQ(*static_cast<u64*>(it->Current()), 3u);
  EXPECT_EQ(it->Advance(-3), 1);
  EXPECT_EQ(*static_cast<u64*>(it->Current()), 3u);
  EXPECT_EQ(it->Advance(-2), 0);
  EXPECT_EQ(it->Prev(), 1);

  // Move [2, 3] before 1.
  list.Transfer(nodes[0], nodes[1], list.GetHead());
  // Both directions are read because a transfer has to mend the next and the previous links. The
  // head only marks the end of the range and does not move.
  EXPECT_EQ(Forward(list), (Values{2, 3, 1}));
  EXPECT_EQ(Backward(list), (Values{2, 3, 1}));

  NxBasicList other(&pool);
  Insert(other, 9);
  list.Swap(other);
  EXPECT_EQ(Forward(list), Values{9});
  EXPECT_EQ(Forward(other), (Values{2, 3, 1}));
  void* data = nullptr;
  NxBasicIterator* fresh = nullptr;
  std::unique_ptr<NxBasicIterator> end(list.End());
  // With an iterator as the position no PostInsert follows: the element is already in the list.
  // The new iterator belongs to the caller, and deleting it leaves the element in place.
  ASSERT_EQ(list.PrepareInsert(data, fresh, end.get()), 0);
  *static_cast<u64*>(data) = 10;
  EXPECT_EQ(*static_cast<u64*>(fresh->Current()), 10u);
  delete fresh;
  EXPECT_EQ(Forward(list), (Values{9, 10}));
}

TEST(BasicArray, BufferSizes) {
  struct Case {
    unsigned long elementSize;
    unsigned int first;   // count of the first allocation
    unsigned int second;  // count of a second request
    // Count 0 gives as many whole elements as fit in 4096 bytes: 4096 / 24 is 170, and 170 * 24 is
    // 4080. A count of 16 is taken as it stands, 16 * 24 = 384.
    u64 firstBytes;
    // A count that does not fit can be met exactly: 30 * 24 = 720, less than the doubled 768.
    u64 secondBytes;      // buffer after the second request
  } cases[] = {
      {16, 0, 20, 4096, 4096},       // 256 elements; 20 more need nothing new
      {16, 0, 0, 4096, 8192},        // growing doubles
      {16, 10, 0, 4096, 8192},       // a small count is raised to 4096 bytes
      {24, 0, 0, 4080, 8160},        // the largest multiple not above 4096
      {5000, 0, 0, 5000, 10000},     // one element of 4096 bytes or more
      {5000, 3, 0, 15000, 30000},
      {16, 1000, 10, 16000, 16000},  // nothing new for a small request
      {16, 1000, 2000, 16000, 32000},
      // A buffer below 4096 bytes grows to a small count it cannot hold:
      // it once stayed at 16 elements, and a query into the array lost
      // every match past them.
      {24, 16, 30, 384, 720},
      {24, 16, 10, 384, 384},
  };
  for (const Case& c : cases) {
    NxBasicArray array(c.elementSize, 0);
    ASSERT_EQ(array.AllocateBuffer(c.first), 0);
    EXPECT_EQ(static_cast<u64>(array.GetBufferEnd() - array.GetStart()), c.firstBytes)
        << c.elementSize << "/" << c.first;
    char* before = array.GetStart();
    ASSERT_EQ(array.AllocateBuffer(c.second), 0);
    EXPECT_EQ(static_cast<u64>(array.GetBufferEnd() - array.GetStart()), c.secondBytes)
        << c.elementSize << "/" << c.first << "/" << c.second;
    // The caller owns a replaced buffer.
    if (array.GetStart() != before) std::free(before);
  }
}

TEST(BasicArray, InsertionStatesAndIterators) {
  NxBasicArray array(sizeof(u64), 0);
  void* data = nullptr;
  NxBasicNode* node = nullptr;
  EXPECT_EQ(array.PrepareInsert(data, node, nullptr), 2);  // no buffer
  ASSERT_EQ(array.AllocateBuffer(0), 0);
  // The default buffer of 4096 bytes holds 512 values of 8 bytes, so this loop fills it to the
  // last place.
  for (u64 i = 1; i <= 512; ++i) Insert(array, i);
  EXPECT_EQ(array.PrepareInsert(data, node, nullptr), 2);  // full
  EXPECT_EQ(array.GetNum(), 512u);
  std::unique_ptr<NxBasicIterator> first(array.Begin());
  std::unique_ptr<NxBasicIterator> end(array.End());
  EXPECT_EQ(first->Difference(first.get(), end.get()), 512);
  // The end is a valid place to move to, but any step beyond it is refused.
  EXPECT_EQ(first->Advance(512), 0);
  EXPECT_EQ(first->NotDone(), 0);
  EXPECT_EQ(first->Advance(1), 1);
  EXPECT_EQ(first->Next(), 1);
  EXPECT_EQ(first->Reset(), 0);
  EXPECT_EQ(first->Prev(), 1);

  NxBasicArray small(sizeof(u64), 4);
  Insert(small, 1);
  // There is room for three more, so the answer is not 2: 1 reports a position before an existing
  // element, which an array does not take directly.
  EXPECT_EQ(small.PrepareInsert(data, node, reinterpret_cast<NxBasicNode*>(small.GetStart())), 1);
  EXPECT_EQ(small.Clear(), 0);
  EXPECT_EQ(small.GetStart(), nullptr);
}

TEST(BasicArray, SetExpectedSizeKeepsTheElements) {
  NxBasicArray array(sizeof(u64), 0);
  ASSERT_EQ(array.AllocateBuffer(0), 0);
  Values expected;
  for (u64 i = 1; i <= 300; ++i) {
    Insert(array, i);
    expected.push_back(i);
  }
  // 5000 values need 40000 bytes, far more than the first buffer has, so the 300 elements must
  // survive a move.
  ASSERT_EQ(array.SetExpectedSize(5000), 0);
  EXPECT_GE(static_cast<u64>(array.GetBufferEnd() - array.GetStart()), 5000 * sizeof(u64));
  EXPECT_EQ(Forward(array), expected);
  // An expected size below the current count must not cut elements off.
  EXPECT_EQ(array.SetExpectedSize(1), 0);
  EXPECT_EQ(Forward(array), expected);
}

TEST(BasicContainer, QueryChecksItsArgumentsFirst) {
  NxMemPool pool(NxBASIC_LIST_NODE_HEADER + sizeof(u64));
  NxBasicList list(&pool);
  NxBasicList result(&pool);
  // The class id is not looked at before the checks; any storage does.
  alignas(8) static char classIdStorage[16] = {};
  const NxClassId* anyClass = reinterpret_cast<const NxClassId*>(classIdStorage);
  EXPECT_EQ(list.Query(nullptr, nullptr, nullptr, *anyClass), ERR_NX_NO_RESULT_COLLECTION);
  EXPECT_EQ(list.Query(nullptr, nullptr, &result, *anyClass), 0);  // empty
  Insert(list, 1);
  // The checks run in order: a missing result collection is reported even for an empty list, an
  // empty list then answers 0, and only a filled one gets as far as refusing the null arguments.
  EXPECT_EQ(list.Query(nullptr, nullptr, &result, *anyClass), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(result.GetNum(), 0u);
}

}  // namespace
