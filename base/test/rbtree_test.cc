/*
 * Checks three red-black tree classes by driving them beside standard containers and comparing
 * contents and structure. NxRBTree works through callbacks: CompareElems orders the elements,
 * ElemData supplies the tie-breaking part, and CountDestroyed counts destroyed elements in a
 * global that counting tests reset first. TestTree wraps such a tree, and Probe wraps a value to
 * look for or insert. NxRBTree1 and NxRBTree2 get their behaviour from overridden methods instead,
 * and a search there fills a path and a comparison result that the following add or delete
 * consumes, so the tree must not change between the two calls.
 */
#include "tools/nxrbtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

// Elements of the test trees: the key orders them, the data part breaks ties.
struct Elem {
  int key;
  int data;
};

// Compares rather than subtracts, so keys far apart cannot overflow into the wrong sign.
int Sign(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Fills two answers at once: result1 orders by key alone, result2 by key and then data. Comparing
// {1, 0} with {1, 7} gives result1 = 0 and result2 = -1, which lets the tree tell an equal key
// from a fully equal element.
int CompareElems(NxVCompareArgs& args) {
  const auto* a = static_cast<const Elem*>(args.key1);
  const auto* b = static_cast<const Elem*>(args.key2);
  args.result1 = Sign(a->key, b->key);
  args.result2 = args.result1;
  // Data counts only on a key tie and only if both sides supplied it; otherwise result2 keeps the
  // key's answer.
  if (args.result2 == 0 && args.data1 != nullptr && args.data2 != nullptr) {
    args.result2 = Sign(*static_cast<const int*>(args.data1), *static_cast<const int*>(args.data2));
  }
  // The order travels in args, so the return value carries none of it.
  return 0;
}

// Points into the element itself, so the result is valid only as long as the element is.
// CompareElems reads it back as an int.
const void* ElemData(NxVContainer*, const void* element, int& status, NxVParameter*) {
  status = 0;
  return &static_cast<const Elem*>(element)->data;
}

// Shared by the tests in this process and also raised by tree destructors, so a test that checks
// it has to zero it first.
int g_destroyed = 0;
void CountDestroyed(NxVContainer*, void*, void*) { ++g_destroyed; }

// A tree of Elem with the test callbacks.
struct TestTree {
  explicit TestTree(u16 flags) : tree(sizeof(Elem), flags, 0) {
    // The callbacks are set before any element goes in, because insertion already needs the
    // comparison.
    tree.SetCallbacks(NxVContainer::DefaultConstruct, CountDestroyed, CompareElems,
                      NxVContainer::DefaultKey, ElemData, NxVContainer::DefaultFlags);
  }
  // Creates an entry, writes the element into it and only then links it, since InsertEntry
  // compares the contents. A refused entry is destroyed by the tree and counted by CountDestroyed,
  // so there is nothing to release here.
  int Insert(Elem e, u16 mode = 0) {
    int status = 0;
    void* entry = tree.CreateEntry(status);
    if (entry == nullptr) return status;
    *static_cast<Elem*>(tree.GetElementOfEntry(entry)) = e;
    return tree.InsertEntry(entry, mode, nullptr);
  }
  // Walks the tree with an iterator until the first nonzero status. The pairs come out ordered by
  // key and then data, which is how std::pair compares, so the result can be matched directly with
  // a sorted model.
  std::vector<std::pair<int, int>> InOrder() {
    std::vector<std::pair<int, int>> out;
    NxRBTreeIterator it(nullptr, &tree);
    for (int rc = it.First(); rc == 0; rc = it.Next()) {
      int status = 0;
      auto* e = static_cast<Elem*>(it.GetElement(status, nullptr));
      out.emplace_back(e->key, e->data);
    }
    return out;
  }
  NxRBTree tree;
};

// An iterator standing on one element that is looked for.
struct Probe {
  // Members are built in declaration order: e must hold its value before one is given its address,
  // and one must exist before the iterator refers to it. Keep the order of the three fields.
  explicit Probe(Elem value) : e(value), one(&e, &e.data, 0, sizeof(Elem)), it(nullptr, &one) {}
  Elem e;
  NxOneEntryContainer one;
  NxOneEntryIterator it;
};

// The parameter is the flag word of the tree, which decides how equal keys are treated.
class RBTreeModel : public ::testing::TestWithParam<u16> {};

// Random inserts and deletes, checked against a multiset after every step.
TEST_P(RBTreeModel, MatchesMultisetUnderRandomInsertsAndDeletes) {
  const u16 flags = GetParam();
  TestTree t(flags);
  std::multiset<std::pair<int, int>> model;
  // The seed is fixed for each flag value, so a failure shows up again at the same step.
  std::mt19937 rng(20240611u + flags);
  g_destroyed = 0;
  int expectDestroyed = 0;
  for (int step = 0; step < 2000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    // 40 keys with 3 data values give only 120 distinct elements, so 2000 steps meet equal keys,
    // exact twins and successful deletes often.
    const Elem e{static_cast<int>(rng() % 40), static_cast<int>(rng() % 3)};
    if (op < 5) {
      bool keyPresent = false;
      // Looks at the key alone, while exact below looks at the whole pair; the acceptance rules
      // need both.
      for (auto& m : model) keyPresent |= m.first == e.key;
      const bool exact = model.count({e.key, e.data}) > 0;
      bool accept = true;
      // An exact twin needs NxRBT_DUPLICATES, while an equal key with other data needs either
      // flag. With (5, 0) in the tree, mode 0 refuses both (5, 0) and (5, 1), NxRBT_EQUAL_KEYS
      // takes only (5, 1), and NxRBT_DUPLICATES takes both.
      if (exact && (flags & NxRBT_DUPLICATES) == 0) accept = false;
      if (keyPresent && !exact && (flags & (NxRBT_EQUAL_KEYS | NxRBT_DUPLICATES)) == 0) {
        accept = false;
      }
      int rc;
      // Values 0 and 1 insert through a prepared entry, 2 to 4 through an iterator on a foreign
      // element. Both routes have to follow the same acceptance rules.
      if (op < 2) {
        // Exact twins look the same in the model, so the side chosen here cannot disturb the
        // comparison of contents below.
        rc = t.Insert(e, (rng() & 1) ? NxRBT_INSERT_BEFORE_EQUAL : 0);
      } else {
        Probe p(e);
        rc = t.tree.InsertElement(&p.it, nullptr, 0, nullptr);
      }
      if (accept) {
        ASSERT_EQ(rc, 0) << "step " << step;
        model.insert({e.key, e.data});
      } else {
        ASSERT_EQ(rc, ERR_NXC_EQUAL_KEY) << "step " << step;
        ++expectDestroyed;  // a refused element is destroyed
      }
    } else {
      Probe p(e);
      const int rc = t.tree.DeleteElement(&p.it, 0, nullptr);
      auto found = model.find({e.key, e.data});
      if (found == model.end()) {
        ASSERT_EQ(rc, ERR_NXC_NOT_FOUND) << "step " << step;
      } else {
        ASSERT_EQ(rc, 0) << "step " << step;
        // Erases by iterator to drop a single twin; erasing by value would remove every equal pair
        // while the tree loses just one.
        model.erase(found);
        ++expectDestroyed;
      }
    }
    ASSERT_EQ(t.tree.CheckTree(nullptr), 0) << "step " << step;
    ASSERT_EQ(t.tree.GetCount(), model.size());
    // Each refused insertion and each successful delete adds exactly one destruction, so a leaked
    // or twice destroyed element shows up at the step that caused it.
    ASSERT_EQ(g_destroyed, expectDestroyed);
    ASSERT_EQ(t.InOrder(), (std::vector<std::pair<int, int>>(model.begin(), model.end())))
        << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(EqualKeyModes, RBTreeModel,
                         ::testing::Values(u16{0}, u16{NxRBT_EQUAL_KEYS}, u16{NxRBT_DUPLICATES}));

// Ascending keys keep landing at the right edge, where a tree without rebalancing would degrade
// into a list.
TEST(RBTree, AscendingInsertsStayBalancedAndIterateInOrder) {
  TestTree t(0);
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_EQ(t.Insert({i, 0}), 0);
    ASSERT_EQ(t.tree.CheckTree(nullptr), 0);
    // The root has to be black after each insertion, whatever recolouring took place below it.
    ASSERT_FALSE(t.tree.GetRoot()->IsRed());
  }
  NxRBTreeIterator it(nullptr, &t.tree);
  int expect = 1;
  int rc = it.First();
  for (; rc == 0; rc = it.Next()) {
    int status = 0;
    // expect goes up once per visited element, so it ends at 1001 only if exactly 1000 elements
    // came by in order.
    EXPECT_EQ(static_cast<Elem*>(it.GetElement(status, nullptr))->key, expect++);
  }
  EXPECT_EQ(rc, NxVIT_AFTER_LAST);
  EXPECT_EQ(expect, 1001);
  // Stepping on from after the last stays there instead of wrapping round to the first element.
  EXPECT_EQ(it.Next(), NxVIT_AFTER_LAST);
  // Backwards from after the last.
  EXPECT_EQ(it.Prior(), 0);
  int status = 0;
  EXPECT_EQ(static_cast<Elem*>(it.GetElement(status, nullptr))->key, 1000);
  ASSERT_EQ(it.First(), 0);
  EXPECT_EQ(it.Prior(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.Next(), 0);  // before the first acts as First
  EXPECT_EQ(static_cast<Elem*>(it.GetElement(status, nullptr))->key, 1);
}

// With no element to stand on, First ends before the first and Last after the last, and Next and
// Prior simply move between these two states.
TEST(RBTree, IteratorStatesOnAnEmptyTree) {
  TestTree t(0);
  NxRBTreeIterator it(nullptr, &t.tree);
  EXPECT_EQ(it.GetStatus(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.First(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.Last(), NxVIT_AFTER_LAST);
  ASSERT_EQ(it.First(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it.Next(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it.Prior(), NxVIT_BEFORE_FIRST);
  int status = 0;
  // A null entry comes with the reason in status, here the iterator's own state.
  EXPECT_EQ(it.GetEntry(status, nullptr), nullptr);
  EXPECT_EQ(status, NxVIT_BEFORE_FIRST);
  // Destroy detaches the iterator from the tree, and later calls report that there is no
  // container.
  it.Destroy();
  EXPECT_EQ(it.GetStatus(), NxVIT_NO_CONTAINER);
  EXPECT_EQ(it.Next(), NxVIT_NO_CONTAINER);
}

TEST(RBTree, IteratorGoesStaleAfterAChange) {
  TestTree t(0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Insert({i * 10, 0}), 0);
  NxRBTreeIterator it(nullptr, &t.tree);
  ASSERT_EQ(it.First(), 0);
  // The clone has its own state but watches the same tree, so the insertion below must make both
  // stale. The caller owns it, hence the unique_ptr.
  std::unique_ptr<NxVIterator> copy(it.Clone());
  ASSERT_EQ(t.Insert({5, 0}), 0);
  EXPECT_EQ(it.Next(), ERR_NXC_ITERATOR_STALE);
  EXPECT_EQ(it.GetStatus(), NxVIT_STALE);
  int status = 0;
  EXPECT_EQ(it.GetEntry(status, nullptr), nullptr);
  // GetEntry reports the error code, whereas GetStatus names the same condition NxVIT_STALE.
  EXPECT_EQ(status, ERR_NXC_ITERATOR_STALE);
  EXPECT_EQ(copy->Prior(), ERR_NXC_ITERATOR_STALE);
  EXPECT_EQ(copy->GetStatus(), NxVIT_STALE);
  // Positioning again makes it usable.
  ASSERT_EQ(it.First(), 0);
  // The keys are now 0, 5, 10 and so on, so one step from the first reaches the element that was
  // just inserted.
  EXPECT_EQ(it.Next(), 0);
  EXPECT_EQ(static_cast<Elem*>(it.GetElement(status, nullptr))->key, 5);
  // Clearing the tree is a change too.
  ASSERT_EQ(t.tree.Clear(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(it.Next(), ERR_NXC_ITERATOR_STALE);
}

TEST(RBTree, EqualKeyRefusedWithoutChange) {
  TestTree t(0);
  ASSERT_EQ(t.Insert({1, 0}), 0);
  ASSERT_EQ(t.Insert({2, 0}), 0);
  // Taken before the refused insertions to show that they do not count as changes.
  const u32 stamp = t.tree.GetChangeStamp();
  g_destroyed = 0;
  EXPECT_EQ(t.Insert({1, 7}), ERR_NXC_EQUAL_KEY);  // equal key, other data
  EXPECT_EQ(t.Insert({2, 0}), ERR_NXC_EQUAL_KEY);  // fully equal, on the fast path
  // The tree destroyed both refused entries, which is why Insert does no cleanup of its own.
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(t.tree.GetCount(), 2u);
  EXPECT_EQ(t.tree.GetChangeStamp(), stamp);
  EXPECT_FALSE(t.tree.HoldsEqualKeys());

  // HoldsEqualKeys describes the contents and not the flag: it is false with a single element,
  // true once {1, 1} joins {1, 0}, and false again after Clear.
  TestTree keys(NxRBT_EQUAL_KEYS);
  ASSERT_EQ(keys.Insert({1, 0}), 0);
  EXPECT_FALSE(keys.tree.HoldsEqualKeys());
  EXPECT_EQ(keys.Insert({1, 0}), ERR_NXC_EQUAL_KEY);  // fully equal needs NxRBT_DUPLICATES
  ASSERT_EQ(keys.Insert({1, 1}), 0);
  EXPECT_TRUE(keys.tree.HoldsEqualKeys());
  ASSERT_EQ(keys.tree.Clear(nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(keys.tree.HoldsEqualKeys());
}

// Fully equal elements: the mode decides on which side of its twins a new
// one lands; searches find the first or the last of them.
TEST(RBTree, EqualElementsPlacedAndFoundByMode) {
  TestTree t(NxRBT_DUPLICATES);
  int status = 0;
  std::vector<void*> nodes;
  // Entries 0 and 1 go after their twins and entry 2 before them, so the order becomes nodes[2],
  // nodes[0], nodes[1].
  for (int i = 0; i < 3; ++i) {
    void* entry = t.tree.CreateEntry(status);
    *static_cast<Elem*>(t.tree.GetElementOfEntry(entry)) = {5, 0};
    ASSERT_EQ(t.tree.InsertEntry(entry, i == 2 ? NxRBT_INSERT_BEFORE_EQUAL : 0, nullptr), 0);
    // The three elements have the same value, so only the entry address can tell them apart.
    nodes.push_back(entry);
  }
  // Neighbours on both sides make the searches below stop at the edges of the run of twins and not
  // merely at the ends of the tree.
  ASSERT_EQ(t.Insert({1, 0}), 0);
  ASSERT_EQ(t.Insert({9, 0}), 0);
  NxRBTreeIterator it(nullptr, &t.tree);
  ASSERT_EQ(it.First(), 0);
  ASSERT_EQ(it.Next(), 0);
  EXPECT_EQ(it.GetEntry(status, nullptr), nodes[2]);  // before its twins
  ASSERT_EQ(it.Next(), 0);
  EXPECT_EQ(it.GetEntry(status, nullptr), nodes[0]);
  ASSERT_EQ(it.Next(), 0);
  EXPECT_EQ(it.GetEntry(status, nullptr), nodes[1]);  // after them

  Probe five({5, 0});
  // Mode 0 gives the first twin in order, NxRBT_SEARCH_LAST_EQUAL the last one.
  ASSERT_EQ(it.SearchElement(&five.it, 0, nullptr), 0);
  EXPECT_EQ(it.GetEntry(status, nullptr), nodes[2]);
  ASSERT_EQ(it.SearchElement(&five.it, NxRBT_SEARCH_LAST_EQUAL, nullptr), 0);
  EXPECT_EQ(it.GetEntry(status, nullptr), nodes[1]);

  // Removing one particular twin.
  ASSERT_EQ(t.tree.DeleteEntry(nodes[0], 0, nullptr), 0);
  EXPECT_EQ(t.tree.DeleteEntry(nodes[0], 0, nullptr), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(t.tree.CheckTree(nullptr), 0);
  EXPECT_EQ(t.InOrder(), (std::vector<std::pair<int, int>>{{1, 0}, {5, 0}, {5, 0}, {9, 0}}));
}

TEST(RBTree, SearchMissLeavesResultAsModeAsks) {
  TestTree t(0);
  for (int k : {10, 20, 30}) ASSERT_EQ(t.Insert({k, 0}), 0);
  // 25 falls between 20 and 30, so the resulting state comes from the mode and not from where the
  // search ended.
  Probe miss({25, 0});
  struct Case {
    u16 mode;
    int status;
  };
  for (Case c : {Case{0, NxVIT_STALE}, Case{NxRBT_MISS_BEFORE_FIRST, NxVIT_BEFORE_FIRST},
                 Case{NxRBT_MISS_AFTER_LAST, NxVIT_AFTER_LAST},
                 Case{NxRBT_MISS_AFTER_LAST2, NxVIT_AFTER_LAST}}) {
    // A new iterator for each mode keeps the state left by one search out of the next.
    NxRBTreeIterator it(nullptr, &t.tree);
    EXPECT_EQ(t.tree.SearchElement(&miss.it, &it, c.mode, nullptr), ERR_NXC_NOT_FOUND);
    EXPECT_EQ(it.GetStatus(), c.status) << "mode " << c.mode;
  }
  Probe hit({20, 0});
  NxRBTreeIterator it(nullptr, &t.tree);
  ASSERT_EQ(t.tree.SearchElement(&hit.it, &it, 0, nullptr), 0);
  // A hit leaves the iterator on the found element, so one step from 20 reaches 30.
  ASSERT_EQ(it.Next(), 0);
  int status = 0;
  EXPECT_EQ(static_cast<Elem*>(it.GetElement(status, nullptr))->key, 30);
}

TEST(RBTree, IteratorDeleteMovesToTheFollowingElement) {
  TestTree t(0);
  for (int k = 1; k <= 20; ++k) ASSERT_EQ(t.Insert({k, 0}), 0);
  NxRBTreeIterator it(nullptr, &t.tree);
  // Delete every even element while walking.
  for (int rc = it.First(); rc == 0;) {
    int status = 0;
    const int key = static_cast<Elem*>(it.GetElement(status, nullptr))->key;
    if (key % 2 == 0) {
      ASSERT_EQ(it.DeleteElement(0, nullptr), 0);
      ASSERT_EQ(t.tree.CheckTree(nullptr), 0);
      // Once 20 is deleted nothing follows, so the status is nonzero and ends the walk.
      rc = it.GetStatus();
    } else {
      rc = it.Next();
    }
  }
  std::vector<std::pair<int, int>> odd;
  for (int k = 1; k <= 20; k += 2) odd.emplace_back(k, 0);
  EXPECT_EQ(t.InOrder(), odd);

  // An element changed in place so that it no longer sorts where it stands.
  ASSERT_EQ(it.First(), 0);
  int status = 0;
  static_cast<Elem*>(it.GetElement(status, nullptr))->key = 100;
  EXPECT_EQ(it.DeleteElement(0, nullptr), ERR_NX_INTERNAL_ERROR);
}

TEST(RBTree, ClearAndDestructorDestroyEveryElement) {
  g_destroyed = 0;
  {
    TestTree t(0);
    for (int k = 0; k < 50; ++k) ASSERT_EQ(t.Insert({k, 0}), 0);
    u32 old = 0;
    // The second argument receives the element count from before the clearing.
    ASSERT_EQ(t.tree.Clear(nullptr, &old, nullptr), 0);
    EXPECT_EQ(old, 50u);
    EXPECT_EQ(g_destroyed, 50);
    EXPECT_EQ(t.tree.GetCount(), 0u);
    EXPECT_EQ(t.tree.CheckTree(nullptr), 0);
    // A cleared tree can be filled again; these 7 elements are left for the destructor at the end
    // of the scope, which brings the count to 50 + 7 = 57.
    for (int k = 0; k < 7; ++k) ASSERT_EQ(t.Insert({k, 0}), 0);
  }
  EXPECT_EQ(g_destroyed, 57);
}

TEST(RBTree, CheckTreeReportsDamage) {
  TestTree t(0);
  for (int k = 1; k <= 7; ++k) ASSERT_EQ(t.Insert({k, 0}), 0);
  // Damages the tree in two separate ways and undoes each one, so that each error code can be tied
  // to a single fault.
  NxRBTreeNode* root = t.tree.GetRoot();
  root->SetRed(true);
  EXPECT_EQ(t.tree.CheckTree(nullptr), -1);
  root->SetRed(false);
  // Swap two elements: the order breaks, colours stay right.
  auto* a = static_cast<Elem*>(t.tree.GetElementOfEntry(root->Left()));
  auto* b = static_cast<Elem*>(t.tree.GetElementOfEntry(root->right));
  // Only the contents change places, while nodes, links and colours stay as they were, so the
  // check has to find the fault by comparing.
  std::swap(*a, *b);
  EXPECT_EQ(t.tree.CheckTree(nullptr), -4);
  std::swap(*a, *b);
  EXPECT_EQ(t.tree.CheckTree(nullptr), 0);
}

// --- NxRBTree1 ------------------------------------------------------------

class IntTree1 : public NxRBTree1 {
 public:
  IntTree1() : NxRBTree1(sizeof(int), 0) {}
  int CompareKey(const void* key, const void* element) override {
    // Counted so that a test can show how many elements a search really looked at.
    ++comparisons;
    return Sign(*static_cast<const int*>(key), *static_cast<const int*>(element));
  }
  // AddNode is given only a key, so the contents of a new element are written here.
  void FillElement(void* element, const void* key) override {
    *static_cast<int*>(element) = *static_cast<const int*>(key);
  }
  int comparisons = 0;
};

int ValueOf(NxRBTree1::Node* node) { return *static_cast<int*>(NxRBTree1::ElementOf(node)); }

TEST(RBTree1, RandomInsertsKeepTreeAndChainInOrder) {
  IntTree1 t;
  std::set<int> model;
  std::mt19937 rng(77);
  NxRBTreeNodeStack path;
  for (int step = 0; step < 2000; ++step) {
    // 3000 possible keys over 2000 steps give mostly new keys but also repeats, which take the
    // branch for keys already present.
    const int key = static_cast<int>(rng() % 3000);
    int comparison = 0;
    NxRBTree1::Node* found = t.SearchNode(&key, path, comparison);
    if (model.count(key)) {
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(ValueOf(found), key);
      continue;
    }
    ASSERT_EQ(found, nullptr);
    // Uses the path and comparison left by the failed search to attach the new node, so nothing
    // may alter the tree between the two calls.
    ASSERT_NE(t.AddNode(&key, path, comparison), nullptr);
    model.insert(key);
    // Covers the colours only; the order is checked after the loop through the chain.
    ASSERT_EQ(NxRBTreeBase::CheckColours(t.GetRoot()), 0);
  }
  std::vector<int> chain;
  for (NxRBTree1::Node* n = t.GetFirst(); n != nullptr; n = n->next) chain.push_back(ValueOf(n));
  EXPECT_EQ(chain, std::vector<int>(model.begin(), model.end()));
  std::vector<int> back;
  // Walks from the last element and inserts at the front, so intact prev links rebuild the forward
  // order.
  for (NxRBTree1::Node* n = t.GetLast(); n != nullptr; n = n->prev) back.insert(back.begin(), ValueOf(n));
  EXPECT_EQ(back, chain);
  EXPECT_EQ(t.GetCount(), model.size());
  t.Clear();
  EXPECT_EQ(t.GetCount(), 0u);
  EXPECT_EQ(t.GetFirst(), nullptr);
}

TEST(RBTree1, KeyAfterEveryElementTakesOneComparison) {
  IntTree1 t;
  NxRBTreeNodeStack path;
  for (int k = 0; k < 100; ++k) {
    int comparison = 0;
    ASSERT_EQ(t.SearchNode(&k, path, comparison), nullptr);
    ASSERT_NE(t.AddNode(&k, path, comparison), nullptr);
  }
  const int big = 1000;
  int comparison = 0;
  // Building the tree counted comparisons too, so the counter restarts for the one search that
  // matters.
  t.comparisons = 0;
  EXPECT_EQ(t.SearchNode(&big, path, comparison), nullptr);
  EXPECT_EQ(comparison, 1);
  EXPECT_EQ(t.comparisons, 1);
  // Though only one comparison was made, the path must be complete for a later AddNode: it starts
  // with the root at position 1, follows right children and ends at the last element.
  EXPECT_EQ(path.Top(), &t.GetLast()->links);  // down the right edge
  EXPECT_EQ(path.At(1), t.GetRoot());
  for (int d = 1; d < path.Depth(); ++d) EXPECT_EQ(path.At(d)->right, path.At(d + 1));
}

// --- NxRBTree2 ------------------------------------------------------------

struct IntNode {
  // Must stay the first member: the casts between NxRBTreeNode* and IntNode* rely on both having
  // the same address.
  NxRBTreeNode links;
  int value;
};

class IntTree2 : public NxRBTree2 {
 public:
  NxRBTreeNode* CreateNode(const void* key) override {
    auto* node = new IntNode{{0, nullptr}, *static_cast<const int*>(key)};
    // Goes up here and down in DestroyNode, so it equals the number of nodes that currently exist.
    ++live;
    return &node->links;
  }
  void DestroyNode(NxRBTreeNode* node) override {
    --live;
    delete reinterpret_cast<IntNode*>(node);
  }
  int CompareKey(const void* key, NxRBTreeNode* node) override {
    return Sign(*static_cast<const int*>(key), reinterpret_cast<IntNode*>(node)->value);
  }
  int live = 0;
};

TEST(RBTree2, RandomInsertsAndDeletesMatchASet) {
  IntTree2 t;
  // The caller keeps the root and passes it to each call; null stands for an empty tree.
  NxRBTreeNode* root = nullptr;
  std::set<int> model;
  std::mt19937 rng(4242);
  NxRBTreeNodeStack path;
  for (int step = 0; step < 4000; ++step) {
    const int key = static_cast<int>(rng() % 500);
    int comparison = 0;
    NxRBTreeNode* n = t.SearchNode(root, &key, path, comparison, 0);
    // A non-null node alone is no hit, because the search can also end at a neighbour; comparison
    // must be 0 as well.
    const bool present = n != nullptr && comparison == 0;
    ASSERT_EQ(present, model.count(key) > 0);
    if (rng() % 3 == 0) {
      if (present) {
        // Deletes the node at which the search above ended, which it knows only through path.
        t.DelNode(root, path);
        model.erase(key);
      }
    } else if (!present) {
      ASSERT_NE(t.AddNode(root, &key, path, comparison), nullptr);
      model.insert(key);
    }
    ASSERT_EQ(t.CheckTree(root), 0) << "step " << step;
    ASSERT_EQ(t.live, static_cast<int>(model.size()));
  }
  std::vector<int> order;
  // The node stack that served the searches also works as a cursor, with GoToFirstEntry setting it
  // up afresh from the root.
  for (NxRBTreeNode* n = path.GoToFirstEntry(root); n != nullptr; n = path.GoToNextEntry()) {
    order.push_back(reinterpret_cast<IntNode*>(n)->value);
  }
  EXPECT_EQ(order, std::vector<int>(model.begin(), model.end()));
  std::vector<int> reverse;
  for (NxRBTreeNode* n = path.GoToLastEntry(root); n != nullptr; n = path.GoToPriorEntry()) {
    reverse.insert(reverse.begin(), reinterpret_cast<IntNode*>(n)->value);
  }
  EXPECT_EQ(reverse, order);
  // The root is held outside the tree object, so the remaining nodes are released explicitly here.
  t.DestructAllElements(root);
  EXPECT_EQ(t.live, 0);
}

}  // namespace
