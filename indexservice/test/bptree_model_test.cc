// Random sorted batches of inserts and deletes against std::multiset, the
// tree checked after every batch: structure, walks both ways, neighbour
// searches, root handle and holder counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>

#include "indexservice/test/bptree_test_tree.h"

namespace bpt_test {
namespace {

// Runs the same random batches through the tree and a std::multiset and demands the same outcome
// after each one. Apply predicts the return code and the keys left over, including batches that
// stop partway at a refused operation. The test then compares counts, both walks and the root
// handle, and ExpectNeighbour compares searches for keys that may be absent. The model is replaced
// by the predicted one in every step, so an early mistake cannot be hidden by later batches.
struct Expected {
  int rc;
  std::multiset<u32> model;
};

// Applies ops to the model in order up to the first that the tree must
// refuse.
Expected Apply(std::multiset<u32> model, const std::vector<std::pair<u32, u32>>& ops, bool multi) {
  // The model is a copy, so the early returns hand back the state just before the refused
  // operation, as the tree is expected to keep it.
  for (auto [key, flags] : ops) {
    if (flags == NX_BPT_ELEMENT_INSERT) {
      if (!multi && model.count(key) != 0) return {ERR_NXC_EQUAL_KEY, model};
      model.insert(key);
    } else {
      auto it = model.find(key);
      if (it == model.end()) return {ERR_NXC_NOT_FOUND, model};
      // Erasing by iterator removes one copy; erasing by key would remove every equal element.
      model.erase(it);
    }
  }
  // The warning applies to a completed batch only; a refused one returns its error even if one
  // element is left.
  return {model.size() == 1 ? WRN_BPT_ONE_ELEMENT : 0, model};
}

// Searches key with a neighbour option: found gives 0 on key; a miss gives
// -510 on the neighbour's key, or the edge state.
void ExpectNeighbour(TestTree& tree, const std::multiset<u32>& model, u32 key, u16 option) {
  Probe probe(key, DataOf(key));
  ProbeIterator what(&probe);
  NxBPTreeParameter param;
  NxBPTreeIterator at(nullptr, &tree);
  int rc = tree.SearchElement(&what, nullptr, option, &param, &at);
  if (model.count(key) != 0) {
    ASSERT_EQ(rc, 0) << "key " << key;
  } else {
    ASSERT_EQ(rc, ERR_NXC_NOT_FOUND) << "key " << key;
  }
  int st = 0;
  const void* found = at.GetKey(st, nullptr);
  if (model.count(key) != 0) {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*static_cast<const u32*>(found), key);
    return;
  }
  if (option == NX_BPT_SEARCH_PREDECESSOR) {
    // With 10 and 20 in the model, key 15 finds 20 here and the element before it is 10. Key 5
    // finds the first element, so there is no predecessor; an empty model ends up there too.
    auto it = model.lower_bound(key);
    if (it == model.begin()) {
      EXPECT_EQ(at.GetStatus(), NxVIT_BEFORE_FIRST) << "key " << key;
    } else {
      ASSERT_NE(found, nullptr) << "key " << key;
      EXPECT_EQ(*static_cast<const u32*>(found), *std::prev(it)) << "key " << key;
    }
  } else {
    // For the same model key 15 gives 20, and key 25 gives the end.
    auto it = model.upper_bound(key);
    if (it == model.end()) {
      EXPECT_EQ(at.GetStatus(), NxVIT_AFTER_LAST) << "key " << key;
    } else {
      ASSERT_NE(found, nullptr) << "key " << key;
      EXPECT_EQ(*static_cast<const u32*>(found), *it) << "key " << key;
    }
  }
}

class BPTreeModelTest : public ::testing::TestWithParam<u16> {};

TEST_P(BPTreeModelTest, RandomBatchesAgreeWithTheModel) {
  const u16 options = GetParam();
  const bool multi = (options & NX_BPT_OPT_DUPLICATES) != 0;
  TestTree tree(options, 4, 2);
  RecordingCallback report;
  tree.report = &report;
  std::multiset<u32> model;
  // The fixed seed makes a failing step repeatable, and adding the options gives the two runs
  // different sequences.
  std::mt19937 random(20261215u + options);
  NxBPTreeHandleNode root = 0;
  for (int step = 0; step < 1200; ++step) {
    // Phases that grow and shrink the tree.
    const u32 insertShare = (step / 200) % 2 == 0 ? 70 : 35;
    std::vector<std::pair<u32, u32>> ops;
    const int n = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < n; ++i) {
      // The narrow range in the multiset makes equal keys frequent.
      u32 key = random() % (multi ? 60 : 150);
      ops.emplace_back(key, random() % 100 < insertShare ? NX_BPT_ELEMENT_INSERT : NX_BPT_ELEMENT_DELETE);
    }
    // Sorting by key alone and stably keeps equal keys in the order they were drawn. That order
    // matters: for an absent key, insert then delete succeeds, while delete then insert fails at
    // once.
    std::stable_sort(ops.begin(), ops.end(), [](auto& a, auto& b) { return a.first < b.first; });
    Expected expected = Apply(model, ops, multi);
    int rc = MergeKeys(tree, ops);
    ASSERT_EQ(rc, expected.rc) << "step " << step;
    model = expected.model;

    ASSERT_EQ(tree.TotalHolders(), 0) << "step " << step;
    CheckResult c = Check(tree);
    ASSERT_EQ(c.rc, 0) << "step " << step;
    ASSERT_TRUE(report.texts.empty()) << report.texts[0].second;
    ASSERT_EQ(c.elements, model.size()) << "step " << step;
    ASSERT_EQ(tree.GetCount(), model.size());
    ASSERT_EQ(c.nodes, tree.LiveNodes()) << "step " << step;
    if (model.empty()) {
      ASSERT_EQ(tree.GetRoot(), 0u);
      // Once the tree is empty its handle is forgotten, since the next root may get another;
      // between two non-empty states it must not change.
      root = 0;
    } else {
      if (root != 0) {
        ASSERT_EQ(tree.GetRoot(), root) << "step " << step;
      }
      root = tree.GetRoot();
    }
    std::vector<u32> forward(model.begin(), model.end());
    ASSERT_EQ(Walk(tree, true), forward) << "step " << step;
    std::vector<u32> backward(model.rbegin(), model.rend());
    ASSERT_EQ(Walk(tree, false), backward) << "step " << step;
    for (int probe = 0; probe < 3; ++probe) {
      // Reaches past the largest key of either range, so searches beyond the last element occur as
      // well.
      u32 key = random() % 160;
      ExpectNeighbour(tree, model, key, NX_BPT_SEARCH_PREDECESSOR);
      ExpectNeighbour(tree, model, key, NX_BPT_SEARCH_SUCCESSOR);
    }
    ASSERT_EQ(tree.TotalHolders(), 0) << "step " << step;
    tree.ClearModified();
  }
}

INSTANTIATE_TEST_SUITE_P(SetAndMultiset, BPTreeModelTest,
                         ::testing::Values(static_cast<u16>(512), static_cast<u16>(514)));

}  // namespace
}  // namespace bpt_test
