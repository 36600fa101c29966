// Queries through the bucket: the choice between the scan of the extent and
// the indexed run, both checked against a model of the objects; the result
// class, the TRUE and FALSE roots, the progress the scan reports, objects
// that drop out, and the run over a list of references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxexcept.h"
#include "inc/nxondemand.h"
#include "nxcore/inc/nxidxprogress.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/test/query/owner_predicates.h"
#include "nxcore/test/query/query_events.h"

namespace nxtest {
namespace {

class BucketQuery : public PlanRunTest {
 protected:
  // Runs the query on the Owner bucket's extent (class cls, result class
  // target) into `results`.
  int Run(const Write& write, const NxClassId& cls = kOwner, const NxClassId& target = kOwner,
          const NxLockSpec* lock = nullptr) {
    results.Clear();
    return Bucket()->Query(nullptr, cls, Query(write), target, lock, nullptr, &results);
  }
  int RunOver(const std::vector<NxRef>& refs, const Write& write) {
    NxLList in(static_cast<u16>(sizeof(NxRef)), 4, nullptr);
    for (const NxRef& r : refs) EXPECT_EQ(in.Insert(in.GetCount(), &r), 0);
    results.Clear();
    return Bucket()->SubQuery(&in, kOwner, Query(write), kOwner, nullptr, nullptr, &results);
  }
  std::vector<u32> Got() const {
    std::vector<u32> v = Delivered();
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<u32> Where(const std::function<bool(const OwnerModel&)>& holds) const {
    std::vector<u32> v;
    for (const auto& [low, o] : objects) {
      if (holds(o)) v.push_back(low);
    }
    return v;
  }
  // Makes the read of one object answer `code`.
  void ReadAnswers(u32 low, int code) {
    auto inner = base.admin.fillRecord;
    base.admin.fillRecord = [inner, low, code](NxPersClassBuffer* record, const NxRef& ref) {
      return ref.oid.L == low ? code : inner(record, ref);
    };
  }
  static void True(NxQuery& q) { ASSERT_EQ(q.SetConstant(1), 0); }
  static void False(NxQuery& q) { ASSERT_EQ(q.SetConstant(0), 0); }
};

// ---- Extents of several sizes, with and without an index -------------------------

// (indexed, number of objects); object i has age i % 7.
class ExtentSizes : public BucketQuery, public ::testing::WithParamInterface<std::tuple<bool, u32>> {
 protected:
  void SetUp() override {
    BucketQuery::SetUp();
    Indexes(std::get<0>(GetParam()), false);
    for (u32 i = 1; i <= std::get<1>(GetParam()); ++i) (void)Add(i, static_cast<int>(i % 7), "n");
  }
};

TEST_P(ExtentSizes, EqualLessAndNotEqualGiveTheModelsAnswer) {
  // An extent of 50 once answered nothing: the root's estimate for
  // age == v is below 1 there.
  struct Case {
    const char* what;
    u16 op;
    std::function<bool(int)> holds;
  } cases[] = {
      {"==", NxCMP_EQ, [](int a) { return a == 3; }},
      {"<", NxCMP_LT, [](int a) { return a < 3; }},
      {"<>", NxCMP_LT | NxCMP_GT, [](int a) { return a != 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run([&](NxQuery& q) { Int(q, kAge, 3, c.op); }), 0);
    EXPECT_EQ(Got(), Where([&](const OwnerModel& m) { return c.holds(m.age); }));
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, ExtentSizes,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0u, 1u, 50u, 99u)));

// ---- Indexed runs, scans and the model --------------------------------------------------

// Random predicates over age and name, with and without a sort, through the
// bucket once with indexes on both members and once without any index.
class BucketDifferential : public BucketQuery, public ::testing::WithParamInterface<bool> {};

TEST_P(BucketDifferential, EveryPredicateGivesTheModelsAnswerInSortOrder) {
  const bool indexed = GetParam();
  Indexes(indexed, indexed);
  std::mt19937 r(23);
  for (u32 i = 1; i <= 40; ++i) (void)Add(i, static_cast<int>(r() % 8), "n" + std::to_string(r() % 6));
  int wrong = 0;
  for (int n = 0; n < 60; ++n) {
    Pred p = Gen(r, 2);
    const u32 sort = r() % 3;  // none, by name ascending, by age descending
    const int rc = Run([&](NxQuery& q) { WriteSorted(q, p, sort); });
    const std::vector<u32> got = Delivered();
    const bool ordered = InSortOrder(got, objects, sort);
    if (rc != 0 || Got() != Where(p.holds) || !ordered) {
      ++wrong;
      std::printf("%s sort %u: rc %d, %zu delivered, %zu expected%s\n", p.text.c_str(), sort, rc, got.size(),
                  Where(p.holds).size(), ordered ? "" : ", out of order");
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(IndexedOrScanned, BucketDifferential, ::testing::Bool());

// ---- Roots, classes and traces --------------------------------------------------------

// Ten Owners (age i % 3, name "n" i % 2), Targets 21 and 22 and Special 31
// (derived from Target), all in the one extent of this test world.
class Scan : public BucketQuery {
 protected:
  void SetUp() override {
    BucketQuery::SetUp();
    for (u32 i = 1; i <= 10; ++i) (void)Add(i, static_cast<int>(i % 3), "n" + std::to_string(i % 2));
  }
  void Others() {
    for (u32 l : {21, 22}) (void)Add(l, 0, "", kTarget);
    (void)Add(31, 0, "", kSpecial);
  }
};

TEST_F(Scan, ATrueRootAppendsEveryObjectWithoutReadingOne) {
  EXPECT_EQ(Run(True), 0);
  EXPECT_EQ(Got(), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(base.admin.read.empty());
}

TEST_F(Scan, AFalseRootAppendsNothingAndVisitsNothing) {
  const NxRef one = RefOf(kOwner, 1);
  for (bool overList : {false, true}) {
    SCOPED_TRACE(overList ? "SubQuery" : "Query");
    EXPECT_EQ(overList ? RunOver({one}, False) : Run(False), 0);
    EXPECT_TRUE(Delivered().empty());
    EXPECT_TRUE(base.admin.read.empty());
  }
}

TEST_F(Scan, AResultClassNarrowsToItsSubclassAndOtherClassesChangeNothing) {
  Others();
  struct Case {
    const char* what;
    NxClassId query;
    NxClassId result;
    std::vector<u32> want;
  } cases[] = {
      {"subclass", kTarget, kSpecial, {31}},
      // The extent here holds every class: without narrowing a TRUE root
      // takes all of it.
      {"the class itself", kTarget, kTarget, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 31}},
      {"its base class", kSpecial, kTarget, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 31}},
      {"an unrelated class", kTarget, kOwner, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(True, c.query, c.result), 0);
    EXPECT_EQ(Got(), c.want);
  }
}

TEST_F(Scan, TheLevelTwoTraceNamesTheRunChosen) {
  std::string scan;
  std::string indexed;
  EXPECT_EQ(TracedAt(2, scan, [&] { return Run([](NxQuery& q) { Int(q, kAge, 1); }); }), 0);
  EXPECT_NE(scan.find("Query does full sequential loop\n"), std::string::npos) << scan;
  EXPECT_NE(scan.find("QueryTree :"), std::string::npos) << scan;
  EXPECT_NE(scan.find("optimized Tree :"), std::string::npos) << scan;
  EXPECT_NE(scan.find("Query found 4 results in "), std::string::npos) << scan;
  std::string quiet;
  EXPECT_EQ(TracedAt(0, quiet, [&] { return Run([](NxQuery& q) { Int(q, kAge, 1); }); }), 0);
  EXPECT_EQ(quiet, "");
}

class IndexedScan : public BucketQuery {
 protected:
  void SetUp() override {
    BucketQuery::SetUp();
    Indexes(true, false);
    for (u32 i = 1; i <= 10; ++i) (void)Add(i, static_cast<int>(i % 3), "n");
  }
};

TEST_F(IndexedScan, TheIndexedRunDoesNotScan) {
  std::string traced;
  EXPECT_EQ(TracedAt(20, traced, [&] { return Run([](NxQuery& q) { Int(q, kAge, 1); }); }), 0);
  EXPECT_EQ(traced.find("Query does full sequential loop"), std::string::npos) << traced;
  EXPECT_NE(traced.find("QPlan done, err = 0\n"), std::string::npos) << traced;
  EXPECT_EQ(Got(), (std::vector<u32>{1, 4, 7, 10}));
  EXPECT_TRUE(base.admin.read.empty()) << "the index decided";
}

// ---- Bad queries ----------------------------------------------------------------------

TEST_F(Scan, BadQueriesAnswerTheirCodeAndAppendNothing) {
  struct Case {
    const char* what;
    Write write;
    NxClassId cls;
    int code;
  } cases[] = {
      {"member index out of range", [](NxQuery& q) { Int(q, 99, 1); }, kOwner, ERR_NX_NO_MEMBER},
      {"unknown class", [](NxQuery& q) { Int(q, kAge, 1); }, NxClassId(999, 0), ERR_NX_NO_CLASSDESC},
      {"operator without operand", [](NxQuery& q) { Op(q, NxAND); }, kOwner, ERR_NX_SYNTAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NxRef kept = RefOf(kOwner, 77);
    results.Clear();
    ASSERT_EQ(results.Insert(0, &kept), 0);
    EXPECT_EQ(Bucket()->Query(nullptr, c.cls, Query(c.write), c.cls, nullptr, nullptr, &results), c.code);
    EXPECT_EQ(Delivered(), (std::vector<u32>{77}));
    EXPECT_TRUE(base.admin.read.empty()) << "no object visited";
  }
}

// ---- Objects that drop out, progress and cancel ---------------------------------------

TEST_F(Scan, ObjectsThatCannotBeReadAreSkippedWithTheirWarning) {
  struct Case {
    const char* what;
    int read;
    int warning;
  } cases[] = {
      {"locked", ERR_NX_OBJECT_LOCKED, WRN_NX_LOCKED_OBJECTS},
      {"deleted", ERR_NX_ALREADY_DELETED, WRN_NX_ALREADY_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = base.admin.fillRecord;
    ReadAnswers(4, c.read);
    EXPECT_EQ(Run([](NxQuery& q) { Int(q, kAge, 1); }), c.warning);
    EXPECT_EQ(Got(), (std::vector<u32>{1, 7, 10}));
    EXPECT_EQ(RunOver({RefOf(kOwner, 1), RefOf(kOwner, 4), RefOf(kOwner, 7)}, [](NxQuery& q) { Int(q, kAge, 1); }),
              c.warning);
    EXPECT_EQ(Got(), (std::vector<u32>{1, 7}));
    base.admin.fillRecord = saved;
  }
}

TEST_F(Scan, TheScanReportsEachPercentageFromZeroToFiftyOnce) {
  ProgressReceiver receiver(&base);
  base.SetExcept(&receiver);
  EXPECT_EQ(Run([](NxQuery& q) { Int(q, kAge, 1); }), 0);
  // Ten objects: 0, 5, ... 45.
  std::vector<short> want;
  for (short p = 0; p < 50; p = static_cast<short>(p + 5)) want.push_back(p);
  EXPECT_EQ(receiver.seen, want);
  base.SetExcept(nullptr);
}

TEST_F(Scan, ACancelEndsTheScanKeepingTheMatchesFoundSoFar) {
  ProgressReceiver receiver(&base);
  receiver.cancelAt = 25;  // before the sixth object
  base.SetExcept(&receiver);
  EXPECT_EQ(Run([](NxQuery& q) { Int(q, kAge, 1); }), ERR_NX_BREAK);
  EXPECT_EQ(Got(), (std::vector<u32>{1, 4}));
  // Two entries of a list report 0 and 25.
  EXPECT_EQ(RunOver({RefOf(kOwner, 1), RefOf(kOwner, 4)}, [](NxQuery& q) { Int(q, kAge, 1); }), ERR_NX_BREAK);
  EXPECT_EQ(Got(), (std::vector<u32>{1}));
  base.SetExcept(nullptr);
}

// ---- The run over a list of references --------------------------------------------------

TEST_F(Scan, AListRunKeepsTheInputOrderOrTheSortOrder) {
  const std::vector<NxRef> in = {RefOf(kOwner, 9), RefOf(kOwner, 1), RefOf(kOwner, 6), RefOf(kOwner, 4)};
  // age 0, 1, 0, 1; names n1, n1, n0, n0.
  EXPECT_EQ(RunOver(in, [](NxQuery& q) { Int(q, kAge, 2, NxCMP_LT); }), 0);
  EXPECT_EQ(Delivered(), (std::vector<u32>{9, 1, 6, 4}));
  EXPECT_EQ(RunOver(in, [](NxQuery& q) { Int(q, kAge, 1); }), 0);
  EXPECT_EQ(Delivered(), (std::vector<u32>{1, 4}));
  EXPECT_EQ(RunOver(in, [](NxQuery& q) {
              Op(q, NxAND);
              Int(q, kAge, 2, NxCMP_LT);
              ASSERT_EQ(q.PutSortMember(kOwner, kName, NxSTRING_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
            }),
            0);
  // By name, equal names by reference.
  EXPECT_EQ(Delivered(), (std::vector<u32>{4, 6, 1, 9}));
}

TEST_F(Scan, AnInvalidReferenceInTheListIsPassedOverWith2017) {
  EXPECT_EQ(RunOver({RefOf(kOwner, 1), NxRef(), RefOf(kOwner, 4)}, [](NxQuery& q) { Int(q, kAge, 1); }),
            WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(Delivered(), (std::vector<u32>{1, 4}));
}

// ---- A container of references --------------------------------------------------------

TEST_F(Scan, AContainerQueryPutsAReferenceForEveryMatchIntoTheResult) {
  ProgressReceiver receiver(&base);
  base.SetExcept(&receiver);
  {
    RefArray in(&base);
    for (u32 l : {9, 1, 6, 4, 7}) in.Add(RefOf(kOwner, l));
    RefArray out(nullptr);
    NxQuery* q = Query([](NxQuery& qq) { Int(qq, kAge, 1); });
    // The number of matches, the references in the container's order.
    EXPECT_EQ(in.Query(nullptr, q, &out, kOwner), 3);
    EXPECT_EQ(out.Lows(), (std::vector<u32>{1, 4, 7}));
    EXPECT_EQ(out.GetBase(), &base);
    // The list run's 0 to 50 (five entries), then the fill's 50 to 99
    // (three matches) and 100.
    EXPECT_EQ(receiver.seen, (std::vector<short>{0, 10, 20, 30, 40, 50, 66, 83, 100}));

    RefArray none(nullptr);
    EXPECT_EQ(in.Query(nullptr, q, nullptr, kOwner), ERR_NX_NO_RESULT_COLLECTION);
    receiver.cancelAt = 66;
    EXPECT_EQ(in.Query(nullptr, q, &none, kOwner), ERR_NX_BREAK);
  }
  base.SetExcept(nullptr);
}

// ---- The progress of an indexed run -----------------------------------------------------

TEST(IdxProgress, SectionsShareTheWholeRunAndEachReportsOnlyWhenItsPercentageRises) {
  QTreeWorld w;
  BucketBase base(&w.dict);
  ProgressReceiver receiver(&base);
  receiver.pendingLimit = 1000;  // no report for a step alone in these counts
  NxIdxProgress progress(&receiver, 2);
  EXPECT_EQ(progress.SetTotalOfSection(10), 0);
  for (u32 done : {0u, 5u, 5u, 4u, 10u, 11u}) EXPECT_EQ(progress.SetProgressOfSection(done), 0);
  // Of two sections: 0 and 50 % of the first are 0 and 25; a step back and
  // a value past the total say nothing.
  EXPECT_EQ(receiver.seen, (std::vector<short>{0, 25, 50}));
  receiver.seen.clear();
  // The next section starts at 50; entering it after it is complete
  // reports nothing more.
  EXPECT_EQ(progress.EnterNextSection(), 0);
  EXPECT_EQ(progress.SetTotalOfSection(4), 0);
  EXPECT_EQ(progress.SetProgressOfSection(2), 0);
  EXPECT_EQ(progress.EnterNextSection(), 0) << "the last section: nothing to enter";
  EXPECT_EQ(progress.SetProgressOfSection(4), 0);
  EXPECT_EQ(receiver.seen, (std::vector<short>{75, 100}));
}

TEST(IdxProgress, ACascadeStretchesTheSectionAndACancelIsABreak) {
  QTreeWorld w;
  BucketBase base(&w.dict);
  ProgressReceiver receiver(&base);
  NxIdxProgress progress(&receiver, 1);
  EXPECT_EQ(progress.AddCascade(), 0);  // before the total: two cascades
  EXPECT_EQ(progress.SetTotalOfSection(10), 0);  // 20 steps
  EXPECT_EQ(progress.SetProgressOfCascade(), 0);  // 0 of 20, then 2
  EXPECT_EQ(progress.SetProgressOfCascade(), 0);  // 2 of 20: 10 % times 2
  EXPECT_EQ(receiver.seen, (std::vector<short>{0, 20}));
  receiver.cancelAt = 40;
  EXPECT_EQ(progress.SetProgressOfCascade(), ERR_NX_BREAK);
}

}  // namespace
}  // namespace nxtest
