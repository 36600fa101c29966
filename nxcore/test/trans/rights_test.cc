// Access rights of classes and attributes.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxqtree.h"
#include "inc/nxright.h"
#include "inc/nxrights.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

// Access is granted only if every requested right is present: (0, 1, 0) passes for write but fails
// for read and write together.
TEST(Rights, TestAccess) {
  struct Case {
    NxRights rights;
    u16 access;
    int result;
  } cases[] = {
      {NxRights(0, 0, 0), 0, ERR_NX_NO_PERMISSION},  // nothing asked still needs read
      {NxRights(1, 0, 0), 0, 0},
      {NxRights(0, 1, 0), NxACC_WRITE, 0},
      {NxRights(0, 1, 0), NxACC_READ | NxACC_WRITE, ERR_NX_NO_PERMISSION},
      {NxRights(1, 1, 0), NxACC_DELETE, ERR_NX_NO_PERMISSION},
      {NxRights(0, 0, 1), NxACC_DELETE, 0},
      {NxRights(0, 0, 0), NxACC_VERIFY, 0},
      {NxRights(7, 7, 7), NxACC_READ | NxACC_WRITE | NxACC_DELETE, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rights.TestAccess(c.access), c.result) << c.rights.value << " " << c.access;
  }
  NxRights r(1, 0, 0);
  NxRights other(0, 1, 1);
  // A bit outside the three rights. The sum must equal NxRIGHTS_ALL exactly, so this bit would
  // show if it were merged.
  other.value |= 0x4000;
  EXPECT_EQ(r.AddRights(other), NxRIGHTS_ALL);
  EXPECT_EQ(r.value, NxRIGHTS_ALL);  // holder bits are not taken
  EXPECT_TRUE(r.IsAllAllowed());
}

// Counts the trees destroyed.
int destroyedTrees = 0;
// Makes the end of a condition visible, so the tests can tell a shared tree from one destroyed too
// early or twice.
class CountedTree : public NxTrueElem {
 public:
  ~CountedTree() override { ++destroyedTrees; }
};

TEST(Rights, CopiesShareOneConditionDestroyedOnce) {
  destroyedTrees = 0;
  auto* first = new NxClientAttrRight(1, 0, 0);
  // The link counts its holders: 1 here, 2 after the copy of the attribute right, 3 while the copy
  // of the class right lives, and 2 again after the block.
  ASSERT_EQ(first->SetCondition(new CountedTree), 0);
  // A second condition is refused and not taken.
  CountedTree spare;
  EXPECT_EQ(first->SetCondition(&spare), ERR_NX_ILLEGAL_USE);
  auto* second = new NxClientAttrRight(*first);
  EXPECT_EQ(second->GetCondition(), first->GetCondition());
  EXPECT_EQ(first->condition->count, 2);
  NxClientClassRight cls(1, 0, 0, nullptr, NxClassId(120, 0));
  // The class right takes over the pointer: the test deletes first itself, but second goes with
  // attrRights.Clear().
  cls.AppendAttrRight(second);
  {
    NxClientClassRight copy(cls);
    EXPECT_TRUE(copy.valid);
    EXPECT_EQ(copy.FirstAttrRight()->GetCondition(), first->GetCondition());
    EXPECT_EQ(first->condition->count, 3);
  }
  // The right inside cls still holds the tree, so destroying the original must not destroy the
  // condition.
  delete first;
  EXPECT_EQ(destroyedTrees, 0);
  cls.attrRights.Clear();
  EXPECT_EQ(destroyedTrees, 1);  // with the last holder, once
}

TEST(Rights, ForgetOnAnEmptyLinkDestroysNothing) {
  destroyedTrees = 0;
  NxClientAttrRight right;
  ASSERT_EQ(right.SetCondition(new CountedTree), 0);
  NxQTLink* link = right.condition;
  // Forces the state in which no reference is left to give back. Forget must return 0 without
  // touching the tree, which the right still needs.
  link->count = 0;
  EXPECT_EQ(link->Forget(), 0);
  EXPECT_EQ(destroyedTrees, 0);
  link->count = 1;  // the right's own reference again
}

TEST(Rights, AConditionThatCannotBeGeneratedAppendsNothing) {
  i32 low = 1;
  i32 high = 2;
  // Not assigned to a base: there is no class to build the query on.
  NxAttributeRight unassigned(nullptr, NxClassId(120, 0), NxClassId(120, 0), 0, Nx4B_T, &low,
                              &high, 0, 1, 1, 1);
  struct Case {
    const char* what;
    NxAttributeRight* stored;
    int expected;
  };
  for (const Case& c : {Case{"no stored right", nullptr, ERR_NX_ILLEGAL_PARAMETER},
                        Case{"a right without a base", &unassigned, ERR_NX_NOT_OPENED}}) {
    SCOPED_TRACE(c.what);
    // A new class right for each case, with read access only. The refused call must add neither an
    // attribute right nor any access, so read still passes and write still fails.
    NxClientClassRight cls(1, 0, 0, nullptr, NxClassId(120, 0));
    EXPECT_EQ(cls.AddAttrRight(1, 1, 1, c.stored), c.expected);
    EXPECT_EQ(cls.FirstAttrRight(), nullptr);
    EXPECT_EQ(cls.TestAccess(NxACC_READ), 0);
    EXPECT_EQ(cls.TestAccess(NxACC_WRITE), ERR_NX_NO_PERMISSION);
  }
}

// Which conditions were evaluated, and which the object meets.
std::vector<NxQTree*> evaluated;
std::vector<NxQTree*> met;
int failWith = 0;
// Stands in for the real comparison: negative is an error, 1 means met and 0 not met. The tree is
// recorded before the failure check, so a failing evaluation is counted too.
int Compare(NxTransactionResource*, NxQTree* tree, const NxRef&) {
  evaluated.push_back(tree);
  if (failWith != 0) return failWith;
  for (NxQTree* t : met) {
    if (t == tree) return 1;
  }
  return 0;
}

class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    evaluated.clear();
    met.clear();
    failWith = 0;
    // The comparison is a global hook. The previous one is kept and put back in TearDown, even
    // when a test has set the hook to null in between.
    previous_ = NxSetRightConditionCompare(Compare);
  }
  void TearDown() override { (void)NxSetRightConditionCompare(previous_); }

  // An attribute right with its own condition (or none), appended.
  NxQTree* Add(u16 r, u16 w, u16 d, bool withCondition = true) {
    // The right goes to cls_ and the tree to the right. The returned pointer only serves to
    // recognise the tree in evaluated and met, and is null without a condition.
    auto* right = new NxClientAttrRight(r, w, d);
    NxQTree* tree = nullptr;
    if (withCondition) {
      tree = new NxTrueElem;
      EXPECT_EQ(right->SetCondition(tree), 0);
    }
    cls_.AppendAttrRight(right);
    return tree;
  }

  NxClientClassRight cls_{1, 0, 0, nullptr, NxClassId(120, 0)};
  NxRightConditionCompare previous_ = nullptr;
};

TEST_F(Evaluation, StopsOnceEverythingIsGranted) {
  NxQTree* a = Add(0, 1, 0);
  NxQTree* b = Add(0, 0, 1);
  NxQTree* c = Add(1, 1, 1);
  met = {a, b, c};
  // A copy, because EvaluateRight adds what it grants to this argument. It starts with read; a
  // adds write and b delete, which completes the set before c.
  NxRights rights = cls_.rights;
  EXPECT_EQ(cls_.FirstAttrRight()->EvaluateRight(nullptr, NxRef(), rights), 0);
  EXPECT_TRUE(rights.IsAllAllowed());
  EXPECT_EQ(evaluated, (std::vector<NxQTree*>{a, b}));  // c never evaluated
}

TEST_F(Evaluation, OnlyMetConditionsGrantAndARightWithoutConditionGrantsNothing) {
  // This right offers everything but has no condition, so it neither grants anything nor reaches
  // Compare.
  Add(1, 1, 1, false);
  NxQTree* b = Add(0, 1, 0);
  NxQTree* c = Add(0, 0, 1);
  met = {c};
  NxRights rights = cls_.rights;
  EXPECT_EQ(cls_.FirstAttrRight()->EvaluateRight(nullptr, NxRef(), rights), 0);
  // Read comes from the class and delete from c. The write of b is missing because its condition
  // was not met.
  EXPECT_EQ(rights.value, NxRIGHTREADABLE | NxRIGHTDELETABLE);
  EXPECT_EQ(evaluated, (std::vector<NxQTree*>{b, c}));
  NxRights all(1, 1, 1);
  evaluated.clear();
  EXPECT_EQ(cls_.FirstAttrRight()->EvaluateRight(nullptr, NxRef(), all), 0);
  EXPECT_TRUE(evaluated.empty());  // everything allowed already
}

TEST_F(Evaluation, AComparisonErrorIsReturned) {
  Add(0, 1, 0);
  Add(0, 0, 1);
  failWith = ERR_NX_ILLEGAL_PARAMETER;
  NxRights rights = cls_.rights;
  EXPECT_EQ(cls_.FirstAttrRight()->EvaluateRight(nullptr, NxRef(), rights),
            ERR_NX_ILLEGAL_PARAMETER);
  // The first error ends the walk: the second condition is not evaluated and the rights stay as
  // they were.
  EXPECT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(rights.value, NxRIGHTREADABLE);
  (void)NxSetRightConditionCompare(nullptr);
  // Without a comparison a condition cannot be decided, which is an error and not a refusal.
  EXPECT_EQ(cls_.FirstAttrRight()->EvaluateRight(nullptr, NxRef(), rights), ERR_NX_NOT_IMPL);
}

}  // namespace
