// Index search arguments: how the ranges of ANDed and ORed conditions
// gather per index, the merged key range of an AND, the pre-computed trees
// of a range, and the bounds records themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

constexpr i16 kAnd = NxIDX_CTX_AND;
constexpr i16 kOr = NxIDX_CTX_OR;

// An operator whose operands the test sets.
template <class Op>
struct TestOp : Op {
  void Set(NxQTElem* l, NxQTElem* r) {
    this->left = l;
    this->right = r;
    l->SetParent(this);
    r->SetParent(this);
  }
};
using And = TestOp<NxAndElem>;
using Or = TestOp<NxOrElem>;

class Plan : public NxQPlanElem {
 public:
  Plan(NxQTElem* answered, u16 level) : NxQPlanElem(answered, nullptr) { SetInterrest(level); }
  void Print(smp_io&, u32) override {}
};

// Gives an element a plan element of that interest, owned by the element.
void WithPlan(NxQTElem* e, u16 interest) { e->SetPlanElem(new Plan(e, interest), 1); }

// Makes key ranges over ints and releases their keys.
class Ranges {
 public:
  ~Ranges() {
    for (u8* k : keys_) std::free(k);
  }
  // A range `op value` (GT, GTE, LT, LTE or EQ) for element e.
  NxTreeBounds Range(NxCmpOp op, i32 value, NxQTree* e = nullptr) {
    NxTreeBounds b;
    if (op != NxCMP_LT && op != NxCMP_LTE) {
      b.lowerKey = Key(value);
      b.lowerKeyLength = 4;
      b.lowerOperator = op == NxCMP_EQ ? NxCMP_GTE : op;
    }
    if (op != NxCMP_GT && op != NxCMP_GTE) {
      b.upperKey = Key(value);
      b.upperKeyLength = 4;
      b.upperOperator = op == NxCMP_EQ ? NxCMP_LTE : op;
    }
    b.element = e;
    return b;
  }

 private:
  u8* Key(i32 value) {
    auto* k = static_cast<u8*>(std::malloc(4));
    std::memcpy(k, &value, 4);
    keys_.push_back(k);
    return k;
  }
  std::vector<u8*> keys_;
};

std::optional<i32> KeyValue(const u8* key) {
  if (key == nullptr) return std::nullopt;
  i32 v;
  std::memcpy(&v, key, 4);
  return v;
}

class IdxTreesTest : public ::testing::Test {
 protected:
  int Add(i16 kind, NxTreeBounds range, i16 index = 1) {
    return trees.SetTreeArgs(NxClassId(7, 0), index, NxINT_T, 1, kind, &range, 0, 0);
  }
  NxTypeMgr types{5};
  NxIdxTrees trees{&types, nullptr};
  Ranges ranges;
};

// Two ANDed conditions on one index narrow one range; on equal keys the
// exclusive operator wins, whichever comes first.
TEST_F(IdxTreesTest, AndedConditionsOnOneIndexMergeIntoOneRange) {
  struct Case {
    NxCmpOp op1;
    i32 v1;
    NxCmpOp op2;
    i32 v2;
    std::optional<i32> lower;
    NxCmpOp lowerOp;
    std::optional<i32> upper;
    NxCmpOp upperOp;
  } cases[] = {
      {NxCMP_GTE, 10, NxCMP_LTE, 20, 10, NxCMP_GTE, 20, NxCMP_LTE},
      {NxCMP_GTE, 10, NxCMP_GTE, 15, 15, NxCMP_GTE, std::nullopt, NxCMP_LTE},
      {NxCMP_GTE, 15, NxCMP_GTE, 10, 15, NxCMP_GTE, std::nullopt, NxCMP_LTE},
      {NxCMP_GTE, 10, NxCMP_GT, 10, 10, NxCMP_GT, std::nullopt, NxCMP_LTE},
      {NxCMP_GT, 10, NxCMP_GTE, 10, 10, NxCMP_GT, std::nullopt, NxCMP_LTE},
      {NxCMP_LTE, 20, NxCMP_LTE, 15, std::nullopt, NxCMP_GTE, 15, NxCMP_LTE},
      {NxCMP_LTE, 20, NxCMP_LT, 20, std::nullopt, NxCMP_GTE, 20, NxCMP_LT},
      {NxCMP_LT, 20, NxCMP_LTE, 20, std::nullopt, NxCMP_GTE, 20, NxCMP_LT},
      {NxCMP_EQ, 12, NxCMP_GT, 5, 12, NxCMP_GTE, 12, NxCMP_LTE},
  };
  for (const Case& c : cases) {
    NxIdxTrees t(&types, nullptr);
    EXPECT_EQ(t.SetMark(kAnd), kAnd);
    NxTreeBounds r1 = ranges.Range(c.op1, c.v1), r2 = ranges.Range(c.op2, c.v2);
    ASSERT_EQ(t.SetTreeArgs(NxClassId(7, 0), 1, NxINT_T, 1, kAnd, &r1, 0, 0), 0);
    ASSERT_EQ(t.SetTreeArgs(NxClassId(7, 0), 1, NxINT_T, 1, kAnd, &r2, 0, 0), 0);
    ASSERT_EQ(t.GetNum(), 1u);
    NxIdxTreeArgs* args = t.Get(0, 0);
    ASSERT_EQ(args->GetNumRanges(), 1u) << c.op1 << " " << c.v1 << " " << c.op2 << " " << c.v2;
    NxTreeBounds merged;
    ASSERT_EQ(args->Get(0, merged), 0);
    const std::string what = std::to_string(c.op1) + " " + std::to_string(c.v1) + " / " +
                             std::to_string(c.op2) + " " + std::to_string(c.v2);
    EXPECT_EQ(KeyValue(merged.lowerKey), c.lower) << what;
    EXPECT_EQ(KeyValue(merged.upperKey), c.upper) << what;
    if (c.lower) {
      EXPECT_EQ(merged.lowerOperator, c.lowerOp) << what;
    }
    if (c.upper) {
      EXPECT_EQ(merged.upperOperator, c.upperOp) << what;
    }
    EXPECT_EQ(t.GetIndexInUse(), 1);
  }
}

TEST_F(IdxTreesTest, OredConditionsOnOneIndexBecomeRangesOfOneArgumentSet) {
  EXPECT_EQ(trees.SetMark(kOr), kOr);
  ASSERT_EQ(Add(kOr, ranges.Range(NxCMP_LT, 5)), 0);
  ASSERT_EQ(Add(kOr, ranges.Range(NxCMP_GT, 50)), 0);
  // A range without keys and operators adds nothing to an OR.
  NxTreeBounds none;
  none.lowerOperator = 0;
  none.upperOperator = 0;
  ASSERT_EQ(Add(kOr, none), 0);
  ASSERT_EQ(trees.GetNum(), 1u);
  NxIdxTreeArgs* args = trees.Get(0, 0);
  ASSERT_EQ(args->GetNumRanges(), 2u);
  NxTreeBounds second;
  ASSERT_EQ(args->Get(1, second), 0);
  EXPECT_EQ(KeyValue(second.lowerKey), 50);
  EXPECT_EQ(args->Get(2, second), ERR_NXC_BAD_INDEX);
}

TEST_F(IdxTreesTest, ConditionsOnTwoIndexesUnderOneAndSpanSeveralIndexes) {
  ASSERT_EQ(Add(kAnd, ranges.Range(NxCMP_GT, 5), 1), 0);
  ASSERT_EQ(Add(kAnd, ranges.Range(NxCMP_LT, 9), 2), 0);
  EXPECT_EQ(trees.GetIndexInUse(), NxIdxTrees::kSeveralIndexes);
  EXPECT_EQ(trees.GetContext(), NxIdxTrees::kConflict);
  ASSERT_EQ(trees.GetNum(), 2u);
  EXPECT_EQ(trees.GetId(1)->GetNumRanges(), 1u);
  EXPECT_EQ(trees.GetId(2)->GetNumRanges(), 1u);
  EXPECT_EQ(trees.GetId(3), nullptr);
}

TEST_F(IdxTreesTest, AnAndBelowAnOrContextAddsNothing) {
  trees.SetFlags(NxIdxTrees::kOrContext);
  trees.SetMark(kOr);
  ASSERT_EQ(Add(kOr, ranges.Range(NxCMP_GT, 5)), 0);
  ASSERT_EQ(Add(kAnd, ranges.Range(NxCMP_LT, 9)), 0);
  EXPECT_EQ(trees.GetContext(), NxIdxTrees::kConflict);
  ASSERT_EQ(trees.GetNum(), 1u);
  EXPECT_EQ(trees.Get(0, 0)->GetNumRanges(), 1u);
}

TEST_F(IdxTreesTest, MarksAndHandingOutArgs) {
  EXPECT_EQ(trees.SetMark(NxIDX_CTX_COMPOUND), kAnd);
  EXPECT_EQ(trees.GetLastContext(), kAnd);
  ASSERT_EQ(Add(kAnd, ranges.Range(NxCMP_GT, 5)), 0);
  EXPECT_EQ(trees.GetContext(), kAnd);
  // Any kind but AND clears the context.
  trees.SetMark(kOr);
  EXPECT_EQ(trees.GetContext(), NxIdxTrees::kNoContext);
  // In filter mode handed-out args carry the mark; a taken one is the
  // caller's.
  trees.SetFlags(NxIdxTrees::kFilterMode);
  NxIdxTreeArgs* taken = trees.Get(0, 1);
  ASSERT_NE(taken, nullptr);
  EXPECT_NE(taken->flags & NxIdxTreeArgs::kFilterMode, 0);
  EXPECT_EQ(trees.GetNum(), 0u);
  EXPECT_EQ(trees.Get(0, 0), nullptr);
  delete taken;
}

TEST_F(IdxTreesTest, MergedRangesOfSiblingsBelongToTheirParentAndKeepACutMark) {
  auto* root = new And();
  auto* x = new NxTypeElem();
  auto* y = new NxTypeElem();
  root->Set(x, y);
  NxTreeBounds r1 = ranges.Range(NxCMP_GT, 5, x), r2 = ranges.Range(NxCMP_LT, 9, y);
  r2.keysCut = 1;
  ASSERT_EQ(Add(kAnd, r1), 0);
  ASSERT_EQ(Add(kAnd, r2), 0);
  NxTreeBounds merged;
  ASSERT_EQ(trees.Get(0, 0)->Get(0, merged), 0);
  EXPECT_EQ(merged.element, root);
  EXPECT_TRUE(merged.HitsAreCandidates());
  delete root;
}

// The pre-computed trees of a range: the tree
//   AND1 ( OR ( x, w ), v )
// with x the range's element.
class PreQTrees : public ::testing::Test {
 protected:
  PreQTrees() {
    root = new And();
    orElem = new Or();
    x = new NxTypeElem();
    w = new NxTypeElem();
    v = new NxTypeElem();
    orElem->Set(x, w);
    root->Set(orElem, v);
  }
  ~PreQTrees() override { delete root; }
  NxIdxTreeArgs& Args(bool filter, std::vector<NxQTElem*> elements) {
    args.flags = filter ? NxIdxTreeArgs::kFilterMode : 0;
    for (NxQTElem* e : elements) {
      NxTreeBounds b = ranges.Range(NxCMP_GT, 1, e);
      EXPECT_EQ(args.SetBounds(nullptr, &b, kOr, 1), 0);
    }
    return args;
  }
  std::vector<NxQTree*> Trees(int n) {
    EXPECT_EQ(args.CalcPreQTrees(n), 0);
    NxQTree *lower, *upper, *filter;
    args.GetPreQTrees(lower, upper, filter);
    return {lower, upper, filter};
  }
  And* root;
  Or* orElem;
  NxTypeElem *x, *w, *v;
  Ranges ranges;
  NxIdxTreeArgs args{nullptr, 1, NxINT_T, 1};
};

TEST_F(PreQTrees, OutsideFilterModeAllThreeAreTheElement) {
  Args(false, {x, v});
  EXPECT_EQ(Trees(0), (std::vector<NxQTree*>{x, x, x}));
  EXPECT_EQ(Trees(1), (std::vector<NxQTree*>{v, v, v}));
}

TEST_F(PreQTrees, WithoutPlanElementsTheFilterSpansTheLaterRanges) {
  Args(true, {x, w, v});
  EXPECT_EQ(Trees(1), (std::vector<NxQTree*>{w, w, root}));  // above w and v
  args.filterTree = nullptr;
  EXPECT_EQ(Trees(2), (std::vector<NxQTree*>{v, v, root}));  // no later range
  args.filterTree = nullptr;
  NxTreeBounds loose = ranges.Range(NxCMP_GT, 1, nullptr);
  ASSERT_EQ(args.SetBounds(nullptr, &loose, kOr, 1), 0);
  EXPECT_EQ(Trees(0), (std::vector<NxQTree*>{x, x, nullptr}));  // a later range has no element
  // A filter once set stays.
  args.filterTree = w;
  EXPECT_EQ(Trees(2), (std::vector<NxQTree*>{v, v, w}));
}

TEST_F(PreQTrees, WithPlanElementsTheFilterIsTheFirstElementOfInterest) {
  Args(true, {x});
  WithPlan(x, NxQPE_NEW);
  WithPlan(orElem, NxQPE_DISABLED);
  WithPlan(root, NxQPE_NEW);
  // Passing through the OR lifts the upper tree to it.
  EXPECT_EQ(Trees(0), (std::vector<NxQTree*>{x, orElem, root}));
  // Nothing of interest up to the root: no filter, and the AND passed on
  // the way keeps the upper tree at the OR.
  args.filterTree = nullptr;
  root->GetPlanElem()->SetInterrest(NxQPE_DISABLED);
  EXPECT_EQ(Trees(0), (std::vector<NxQTree*>{x, orElem, nullptr}));
  // A parent without plan element: nothing.
  args.filterTree = nullptr;
  NxQPlanElem* plan = orElem->GetPlanElem();
  orElem->SetPlanElem(nullptr, 0);
  delete plan;
  EXPECT_EQ(Trees(0), (std::vector<NxQTree*>{nullptr, nullptr, nullptr}));
}

TEST_F(PreQTrees, AMissingRangeLeavesAllThreeNull) {
  Args(false, {x});
  args.lowerTree = args.upperTree = args.filterTree = x;
  EXPECT_EQ(args.CalcPreQTrees(3), ERR_NXC_BAD_INDEX);
  NxQTree *lower, *upper, *filter;
  args.GetPreQTrees(lower, upper, filter);
  EXPECT_EQ(lower, nullptr);
  EXPECT_EQ(upper, nullptr);
  EXPECT_EQ(filter, nullptr);
}

TEST(IdxBounds, NewBoundsAndBoundsAfterDeInitHaveNoKeys) {
  NxIdxBounds b;
  auto check = [](const NxIdxBounds& x) {
    EXPECT_EQ(x.lowerKey, nullptr);
    EXPECT_EQ(x.upperKey, nullptr);
    EXPECT_EQ(x.lowerKeyLength, 0);
    EXPECT_EQ(x.upperKeyLength, 0);
    EXPECT_EQ(x.lowerOperator, NxCMP_GTE);
    EXPECT_EQ(x.upperOperator, NxCMP_LTE);
    EXPECT_FALSE(x.HitsAreCandidates());
  };
  check(b);
  NxTypeMgr types(5);
  const i32 value = 4;
  NxCmpOp op = NxCMP_EQ;
  (void)types.EvalAndBound(NxINT_T, nullptr, op, &value, 1, 1, &b, nullptr);
  ASSERT_NE(b.lowerKey, nullptr);
  b.lowerOperator = NxCMP_GT;
  b.keysCut = 1;
  b.DeInit();  // the sanitizers see the keys released
  check(b);
}

TEST(QTreeEstimate, TheEstimateIsTheRootElementsOptimizerValue) {
  NxTypeElem e;
  e.SetOptVal(12.5f);
  EXPECT_FLOAT_EQ(e.GetEstimate(), 12.5f);
  NxQTSealCheckElem special(nullptr, nullptr);
  EXPECT_EQ(special.GetEstimate(), 0.0f);
}

}  // namespace
