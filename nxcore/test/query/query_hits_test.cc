// The query specification an index search receives, progress forwarding,
// and the grading of index estimates.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxqestimation.h"
#include "inc/nxqlist.h"
#include "inc/nxqhits.h"
#include "inc/nxstring.h"

namespace {

// Checks three parts of an index search: the grade an estimate gets against the number found, the
// way a specification puts hits into its lists, and the way it passes progress on. The hits start
// out verified, and the second argument of Add or Add2Full decides whether that mark stays, with
// cleared ones counted in the receiving list. The specification starts with null pointers, so a
// test connects a list or a receiver before it expects anything to arrive there.
NxQListEntry Verified(u32 l) {
  NxQListEntry e;
  e.ref.oid.L = l;
  e.ref.D = 1;
  e.ref.clid = NxClassId(7, 0);
  e.SetVerified(true);
  return e;
}

// The percentages fit the difference divided by the estimate plus one: 10 against 40 gives 30/11 =
// 272.73%, and 50 against 30 gives 20/51 = 39.22%. The added one keeps an estimate of 0 from
// dividing by zero. Rows graded "excellent" show no percentage.
TEST(QEstimation, CalcQualityGradesTheEstimateAgainstTheObjectsFound) {
  struct Case {
    double estimate;
    u32 found;
    const char* grade;
    const char* text;
  } cases[] = {
      {100, 105, "excellent", "(100/105) "},
      {10, 40, "poor", "(10/40=272.73%) "},
      {50, 30, "not ideal", "(50/30=39.22%) "},
      {1000, 880, "good", "(1000/880=11.99%) "},
      {1000, 1120, "good", "(1000/1120=11.99%) "},
      {3, 100, "really bad", "(3/100=2425.00%) "},
      {0, 0, "excellent", "(0/0) "},
      {100, 120, "sufficient", "(100/120=19.80%) "},
      {40.9, 40, "excellent", "(40/40) "},  // the estimate is truncated
  };
  for (const Case& c : cases) {
    NxQEstimation e(c.estimate);
    NxString text;
    EXPECT_STREQ(e.CalcQuality(c.found, text), c.grade) << c.estimate << " " << c.found;
    EXPECT_STREQ(text.StrGet(), c.text) << c.estimate << " " << c.found;
  }
}

TEST(QEstimation, ANewEstimationHasExtendedInformationAndNoDifferentKeys) {
  NxQEstimation e;
  EXPECT_TRUE(e.HasExtendedIndexInfo());
  EXPECT_FALSE(e.HasTotalNumberInIndex());
  // With no total set the answer is 0, so a caller asks HasTotalNumberInIndex before relying on
  // it.
  EXPECT_EQ(e.GetNumberOfDifferentKeys(), 0u);
  e.SetTotalNumberInIndex(100);
  e.SetNumberOfDupEntries(30);
  e.SetNumberOfDupLists(5);
  EXPECT_TRUE(e.HasTotalNumberInIndex());
  // 100 - 30 + 5 = 75: the 30 duplicate entries shrink to one key for each of the 5 lists.
  EXPECT_EQ(e.GetNumberOfDifferentKeys(), 75u);
}

// A progress receiver that records what it was told and answers `stop`.
class Progress : public NxQProgress {
 public:
  int SetTotalOfSection(u32 n) override {
    total = n;
    return 0;
  }
  int SetProgressOfSection(u32 n) override {
    done = n;
    return stop;
  }
  // The first call answers 1, a non-zero value that the forwarding test can recognise when it
  // comes back through the specification.
  int EnterNextSection() override { return ++sections; }
  int AddCascade() override { return 0; }
  int SetProgressOfCascade() override { return 0; }
  u32 total = 0, done = 0;
  int sections = 0;
  int stop = 0;
};

class QSpecTest : public ::testing::Test {
 protected:
  NxQSpec spec{nullptr, 0, nullptr, NxClassId(7, 0)};
  // Destroyed before spec, since members go in reverse order, so spec may only borrow it through
  // resultList.
  NxQList result{nullptr, 0, 2};
};

TEST_F(QSpecTest, ANewSpecificationHoldsOnlyWhatItWasGiven) {
  EXPECT_EQ(spec.classId.classNumber, 7);
  EXPECT_EQ(spec.state, NxQSpec::kBuilt);
  EXPECT_EQ(spec.resultList, nullptr);
  EXPECT_EQ(spec.fullList, nullptr);
  EXPECT_EQ(spec.treeArgs, nullptr);
  EXPECT_EQ(spec.progress, nullptr);
  EXPECT_EQ(spec.traceLevel, 0);
}

TEST_F(QSpecTest, AddClearsTheMarkOfAnUnverifiedHitAndCountsIt) {
  spec.resultList = &result;
  // With this flag the second entry for the same reference, twin below, is refused instead of
  // stored.
  result.flags |= NxQList::kUnique;
  NxQListEntry certain = Verified(1), candidate = Verified(2);
  ASSERT_EQ(spec.Add(certain, 0), 0);
  ASSERT_EQ(spec.Add(candidate, 1), 0);
  // Only candidate was added with a non-zero second argument, so it alone is counted.
  EXPECT_EQ(result.unverifiedCount, 1u);
  int err = 0;
  EXPECT_TRUE(result.Find(certain.ref, err)->IsVerified());
  EXPECT_FALSE(result.Find(candidate.ref, err)->IsVerified());
  // A refused hit is reported and stays with the caller.
  NxQListEntry twin = Verified(1);
  EXPECT_EQ(spec.Add(twin, 0), ERR_NXC_EQUAL_KEY);
  EXPECT_EQ(result.GetNum(), 2u);
}

TEST_F(QSpecTest, WithoutItsListsAnAddIsRefusedAndTheEntryUntouched) {
  NxQListEntry e = Verified(1);
  EXPECT_EQ(spec.Add(e, 1), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spec.Add2Full(e, 1), ERR_NX_ILLEGAL_USAGE);
  // An accepted Add with 1 would have cleared the mark, so the refusal has to come before any
  // change to the entry.
  EXPECT_TRUE(e.IsVerified());
  // The full list is the specification's own.
  spec.fullList = new NxQList(nullptr, 0, 1);
  spec.fullList->GetContainer()->NxQL_SetCompareFct(NxQL_CMP_REF);
  spec.treeArgs = new NxIdxTreeArgs(nullptr, 3, 'i', 1);
  ASSERT_EQ(spec.Add2Full(e, 1), 0);
  EXPECT_EQ(spec.fullList->unverifiedCount, 1u);
  EXPECT_EQ(spec.fullList->GetNum(), 1u);
}

TEST_F(QSpecTest, ProgressIsForwardedAndAStopAnswerPassedBack) {
  EXPECT_EQ(spec.SetTotalOfSection(10), 0);
  EXPECT_EQ(spec.SetProgressOfSection(3), 0);
  // Without a receiver the three calls answer 0, which lets a search run on unobserved.
  EXPECT_EQ(spec.EnterNextSection(), 0);
  Progress progress;
  // The receiver is a local that dies before the fixture's spec, so spec must not own or delete
  // it.
  spec.progress = &progress;
  EXPECT_EQ(spec.SetTotalOfSection(10), 0);
  EXPECT_EQ(spec.SetProgressOfSection(3), 0);
  progress.stop = 1;
  EXPECT_EQ(spec.SetProgressOfSection(4), 1);
  EXPECT_EQ(spec.EnterNextSection(), 1);
  EXPECT_EQ(progress.total, 10u);
  // The value 4 came with the call that was answered by a stop, so the receiver is told before its
  // answer counts.
  EXPECT_EQ(progress.done, 4u);
}

}  // namespace
