// Running query plans end to end over Owner objects: the sequential loop
// over the extent, node searches through the index service and their
// combination, the final loop over a set with its locks, and the sorted
// delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/fresh_process.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/test/query/owner_predicates.h"
#include "nxcore/test/query/plan_run_world.h"
#include "nxcore/test/query/rule_switches.h"

namespace nxtest {
namespace {

// Ages are i % 3 over 1 to 9, so age 1 belongs to 1, 4 and 7. Both runs must deliver these; what
// tells them apart is the read log: the sequential loop compares all nine objects, while the index
// decides alone and reads none. The log gathers over runs and is therefore cleared in each pass.
TEST_F(PlanRunTest, APointQueryFindsTheSameObjectsWithAndWithoutItsIndex) {
  Indexes(true, false);
  for (u32 i = 1; i <= 9; ++i) (void)Add(i, static_cast<int>(i % 3), "n" + std::to_string(i));
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "sequential");
    base.admin.read.clear();
    NxQPlan* plan = PlanFor([](NxQuery& q) { Int(q, kAge, 1); }, indexed);
    EXPECT_EQ(Run(plan), 0);
    // The query has no sort, so the test relies on no delivery order and sorts the result before
    // comparing it.
    std::vector<u32> got = Delivered();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<u32>{1, 4, 7}));
    EXPECT_EQ(base.admin.read.size(), indexed ? 0u : 9u);
  }
}


// ---- Indexed runs against sequential runs and the model -----------------------------------

// The differential check in the current process: every predicate, with
// and without a sort, run sequentially, over nodes prepared on the indexes
// and through the optimizer's indexed run, against the model. Answers the number of disagreements (printed).
class Differential : public PlanRunTest {
 protected:
  // One generator seeded with `seed` drives the objects and then the predicates, so one more or
  // one fewer draw anywhere changes every later predicate. Each predicate is run three ways, which
  // makes 180 runs for 60 predicates. The transaction level is still 1 on return; a caller that
  // goes on to end the transaction sets it back itself.
  int Check(u32 seed, int predicates) {
    Indexes(true, true);
    std::mt19937 r(seed);
    // The last ten objects are the querying transaction's own, not yet
    // committed.
    for (u32 i = 1; i <= 40; ++i) {
      if (i == 31) AtLevel(1);
      (void)Add(i, static_cast<int>(r() % 8), "n" + std::to_string(r() % 6));
    }
    int wrong = 0;
    for (int n = 0; n < predicates; ++n) {
      Pred p = Gen(r, 2);
      // 0: no sort, 1: by name ascending, 2: by age descending.
      const u32 sort = r() % 3;
      auto write = [&](NxQuery& q) { WriteSorted(q, p, sort); };
      // The expected answer comes from evaluating the predicate directly on the test's own
      // objects, without any plan. It is compared with a sorted list, so it has to come out in
      // ascending order of `low`.
      std::vector<u32> model;
      for (const auto& [low, o] : objects) {
        if (p.holds(o)) model.push_back(low);
      }
      for (Build how : {kSequential, kPrepared, kOptimized}) {
        NxQPlan* plan = PlanFor(write, how);
        const int rc = Run(plan);
        std::vector<u32> got = Delivered();
        // Order is judged on the delivery as it arrived, before the copy below is sorted for the
        // comparison of members. The copy keeps duplicates, so an object delivered twice, such as
        // 1, 4, 4 against 1, 4, counts as a disagreement.
        const bool ordered = InSortOrder(got, objects, sort);
        std::vector<u32> set = got;
        std::sort(set.begin(), set.end());
        if (rc != 0 || set != model || !ordered) {
          ++wrong;
          std::printf("%s %s sort %u: rc %d, %zu delivered, %zu expected%s\n",
                      how == kSequential ? "sequential" : how == kPrepared ? "prepared" : "optimized", p.text.c_str(),
                      sort, rc, got.size(), model.size(),
                      ordered ? "" : ", out of order");
        }
        // Each plan is dropped before the next one is made; `plan` must not be used after this.
        plans.clear();
      }
    }
    return wrong;
  }
};

TEST_F(Differential, IndexedAndSequentialRunsAgreeWithTheModel) {
  EXPECT_EQ(Check(7, 60), 0);
  // The transaction's own objects were among those found: its abort takes
  // them from the extent and the indexes.
  AtLevel(0);
  ASSERT_EQ(base.admin.service.AbortTransaction(&base.resource_), 0);
  for (bool indexed : {false, true}) {
    // Ages are drawn as r() % 8 and are not negative, so age >= 0 holds for every object and the
    // result counts what is left: 40 less the ten of the aborted transaction.
    NxQPlan* plan = PlanFor([](NxQuery& q) { Int(q, kAge, 0, NxCMP_GTE); }, indexed);
    EXPECT_EQ(Run(plan), 0);
    std::vector<u32> got = Delivered();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), 30u) << (indexed ? "indexed" : "sequential");
    // After the sort the last element is the highest number, and 30 shows that it was 31 to 40
    // that went. The empty test comes first because back() on an empty vector is undefined.
    EXPECT_TRUE(got.empty() || got.back() == 30u);
  }
}

TEST_F(Differential, TheyAgreeForEitherSortAndEitherListForm) {
  // Both settings are read once per process.
  for (int byInsert : {0, 1}) {
    for (int form : {1, 2}) {
      const int rc = InFreshProcess([&] {
        // The four combinations each get a process of their own. The number of disagreements is
        // folded into 0 or 1, so the expectation tells only that something differed; the lines
        // printed by Check tell which predicate and which kind of run.
        return WithConfig({{"", "querySortByInsert", byInsert}, {"", "queryResultListImpl", form}},
                          [&] { return Check(11, 25) == 0 ? 0 : 1; });
      });
      EXPECT_EQ(rc, 0) << "querySortByInsert " << byInsert << ", queryResultListImpl " << form;
    }
  }
}


// ---- Reads, locks and objects gone ----------------------------------------------------------

// Ten objects: age i % 3, name "n" i % 2; the index on age.
class FinalLoop : public PlanRunTest {
 protected:
  // Age 1 falls to 1, 4, 7 and 10. Of these 4 and 10 are even and named "n0", while 1 and 7 are
  // named "n1". The expected lists of the tests on this fixture follow from these numbers, so
  // changing the formulas changes them all.
  void SetUp() override {
    PlanRunTest::SetUp();
    Indexes(true, false);
    for (u32 i = 1; i <= 10; ++i) (void)Add(i, static_cast<int>(i % 3), "n" + std::to_string(i % 2));
  }
  static std::vector<u32> Sorted(std::vector<u32> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static NxLockSpec Write() {
    NxLockSpec lock;
    lock.mode = NxLK_WRITEvWRITE;
    return lock;
  }
  // age == 1 (index alone) and age == 1 AND name == "n0" (a compare each).
  static void AgeOne(NxQuery& q) { Int(q, kAge, 1); }
  // Conditions are written in prefix order: the operator first, then its two operands. Only age
  // has an index, so the name has to be compared on the object itself, which makes this the query
  // that forces reads.
  static void AgeOneNameN0(NxQuery& q) {
    Op(q, NxAND);
    Int(q, kAge, 1);
    Text(q, kName, "n0");
  }
};

// The search leaves every entry verified, and without a lock or watch the final loop has nothing
// left to do on an object. Both logs staying empty shows that delivery works from the references
// alone.
TEST_F(FinalLoop, AVerifiedSetWithoutLockIsDeliveredWithoutReadingAnObject) {
  NxQPlan* plan = PlanFor(AgeOne, true);
  EXPECT_EQ(Run(plan), 0);
  EXPECT_EQ(Sorted(Delivered()), (std::vector<u32>{1, 4, 7, 10}));
  EXPECT_TRUE(base.admin.read.empty());
  EXPECT_TRUE(base.admin.lockWatched.empty());
}

TEST_F(FinalLoop, WithALockEveryDeliveredObjectIsLockedAndMissesAreNot) {
  NxLockSpec lock = Write();
  // The two queries take the two ways to a lock: AgeOne locks without reading, AgeOneNameN0 reads
  // under the lock. The three logs gather over runs, so they are cleared before each.
  for (auto write : {AgeOne, AgeOneNameN0}) {
    base.admin.read.clear();
    base.admin.lockedReads.clear();
    base.admin.lockWatched.clear();
    NxQPlan* plan = PlanFor(write, true, &lock);
    EXPECT_EQ(Run(plan), 0);
    const std::vector<u32> got = Sorted(Delivered());
    // The union of both logs is what counts here: a delivered object may have been locked either
    // way, but it must appear in at least one of them.
    std::vector<u32> locked = base.admin.lockedReads;
    // Read under the lock when compared, locked on their own when the
    // index alone decided.
    for (u32 l : base.admin.lockWatched) locked.push_back(l);
    for (u32 l : got) EXPECT_NE(std::find(locked.begin(), locked.end(), l), locked.end()) << l;
    if (write == AgeOne) {
      EXPECT_EQ(got, (std::vector<u32>{1, 4, 7, 10}));
      EXPECT_TRUE(base.admin.read.empty()) << "the index decided";
      EXPECT_EQ(Sorted(base.admin.lockWatched), got);
    } else {
      EXPECT_EQ(got, (std::vector<u32>{4, 10}));
      // The misses 1 and 7 were compared under the lock, which the
      // comparison gives back; nothing locked them besides.
      EXPECT_EQ(Sorted(base.admin.lockedReads), (std::vector<u32>{1, 4, 7, 10}));
      EXPECT_TRUE(base.admin.lockWatched.empty());
    }
    plans.clear();
  }
}

// No lock is passed, only a watch. That alone is enough to send each delivered object through the
// lock-and-watch call, still without reading it.
TEST_F(FinalLoop, AWatchIsSetOnEveryObjectTheIndexAloneDecided) {
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  NxQPlan* plan = PlanFor(AgeOne, true, nullptr, &watch);
  EXPECT_EQ(Run(plan), 0);
  EXPECT_EQ(Sorted(Delivered()), (std::vector<u32>{1, 4, 7, 10}));
  EXPECT_EQ(Sorted(base.admin.lockWatched), (std::vector<u32>{1, 4, 7, 10}));
  EXPECT_TRUE(base.admin.read.empty());
}

TEST_F(FinalLoop, AnObjectThatCannotBeLockedDropsOutWithItsWarning) {
  NxLockSpec lock = Write();
  // The refusal is prepared for object 4 only. The run turns it into a warning and goes on, so 1,
  // 7 and 10 still arrive; an error here would have cost the whole result.
  base.admin.lockWatchAnswers[4] = ERR_NX_OBJECT_LOCKED;
  NxQPlan* plan = PlanFor(AgeOne, true, &lock);
  EXPECT_EQ(Run(plan), WRN_NX_LOCKED_OBJECTS);
  EXPECT_EQ(Sorted(Delivered()), (std::vector<u32>{1, 7, 10}));
}

TEST_F(FinalLoop, AnObjectDeletedAfterTheSearchDropsOutWith2017) {
  NxLockSpec lock = Write();
  struct Case {
    const char* what;
    void (*write)(NxQuery&);
    NxLockSpec* lock;
    std::vector<u32> want;
  } cases[] = {
      {"compared", AgeOneNameN0, nullptr, {10}},
      {"locked", AgeOne, &lock, {1, 7, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The deletion is prepared for both ways in: `gone` for the read of a comparison, the prepared
    // answer for the separate lock call. Each case meets one of them. Compared, the hits 4 and 10
    // shrink to 10; locked, 1, 4, 7 and 10 lose the 4. Both end in the same warning.
    gone = {4};
    base.admin.lockWatchAnswers[4] = ERR_NX_ALREADY_DELETED;
    NxQPlan* plan = PlanFor(c.write, true, c.lock);
    EXPECT_EQ(Run(plan), WRN_NX_ALREADY_DELETED);
    EXPECT_EQ(Sorted(Delivered()), c.want);
    plans.clear();
  }
}


// ---- Sorting --------------------------------------------------------------------------------

// age == 1 AND name > "m" ORDER BY name, with the index on age: objects
// with age 1 whose name is not above "m" match the node, not the task.
class SortedDelivery : public PlanRunTest {
 protected:
  // Row i becomes object i + 1. Age 1 gives 1 x, 2 b, 4 p, 5 a, 6 q and 8 c; a name above "m"
  // leaves 1, 4 and 6, which by name are 4 (p), 6 (q), 1 (x). That order differs from the order of
  // the references, so a missing sort shows.
  void SetUp() override {
    PlanRunTest::SetUp();
    Indexes(true, false);
    const std::vector<std::pair<int, std::string>> rows = {
        {1, "x"}, {1, "b"}, {2, "z"}, {1, "p"}, {1, "a"}, {1, "q"}, {0, "y"}, {1, "c"}};
    for (u32 i = 0; i < rows.size(); ++i) (void)Add(i + 1, rows[i].first, rows[i].second);
  }
  // The outer AND joins the condition to the sort member, and the inner one joins the two
  // comparisons. The sort member is put last because it is the second operand of the outer
  // operator.
  static void Query(NxQuery& q) {
    Op(q, NxAND);
    Op(q, NxAND);
    Int(q, kAge, 1);
    Text(q, kName, "m", NxCMP_GT);
    ASSERT_EQ(q.PutSortMember(kOwner, kName, NxSTRING_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  }
  // The node's list as an index that delivers sort values leaves it: in
  // the order of the values, each entry verified and carrying one.
  static void GiveSortValues(NxQPNode* node) {
    NxQList* list = node->GetQueryResultIter()->cast2NxQPResultIterSet()->GetResultList();
    ASSERT_EQ(list->GetContainer()->NxQL_SetCompareFct(NxQL_CMP_SORT), 0);
    NxQListResultIterator* it = list->GetIterator();
    int err = 0;
    for (int rc = it->First(); rc == 0; rc = it->Next()) {
      NxQListEntry* e = it->GetElement(err);
      e->sortValues = NxQSortValue::AllocArray(1);
      e->sortValues[0].data = static_cast<u8*>(std::malloc(1));
      // Every entry gets the same value, so the list is in order whatever order its entries stand
      // in. The value says nothing about the names: a run that sorted by it would fall back on the
      // references and deliver 1, 4, 6 instead of 4, 6, 1.
      e->sortValues[0].data[0] = 0;
      e->sortValues[0].length = 1;
      // The count of sort values shares the flags with the marks. Only the count bits are
      // replaced, so the entry stays verified, and the count must match the array allocated above.
      e->flags = static_cast<u16>((e->flags & ~NxQListEntry::kCountMask) | 1);
    }
    // The iterator from GetIterator belongs to the caller.
    delete it;
  }
};

TEST_F(SortedDelivery, OnlyTheMatchesArriveInOrder) {
  for (bool valuesFromIndex : {false, true}) {
    SCOPED_TRACE(valuesFromIndex ? "sort values from the index" : "no sort values from the index");
    NxQPlan* plan = PlanFor(Query, true);
    NxQPNode* node = plan->GetMainTask()->GetFirst(1);
    ASSERT_NE(node, nullptr);
    if (valuesFromIndex) {
      // Searched beforehand; the set is then ordered by sort values and
      // its misses stay in place until the sorting.
      ASSERT_EQ(node->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
      // This must follow the search, which makes the list, and precede the run. A node that has
      // its result is not searched again, so the run meets this list with the added values.
      GiveSortValues(node);
    }
    EXPECT_EQ(Run(plan), 0);
    EXPECT_EQ(Delivered(), (std::vector<u32>{4, 6, 1}));  // p, q, x
    plans.clear();
  }
}

// All six objects of age 1 are hits of the index, but the name has no index, so its values have to
// be fetched for sorting. Answer 1 means that the run failed, 2 that the order was wrong.
TEST_F(SortedDelivery, EitherSortingOrdersAVerifiedSetByAnUnindexedMember) {
  for (int byInsert : {0, 1}) {
    const int rc = InFreshProcess([&] {
      return WithConfig({{"", "querySortByInsert", byInsert}, {"", "queryResultListImpl", 1}}, [&] {
        NxQPlan* plan = PlanFor(AgeOneByName, true);
        if (Run(plan) != 0) return 1;
        return Delivered() == std::vector<u32>{5, 2, 8, 4, 6, 1} ? 0 : 2;  // a b c p q x
      });
    });
    EXPECT_EQ(rc, 0) << "querySortByInsert " << byInsert;
  }
}

// A sort through a reference member adds the null reference to a node's
// result, so that objects without a referenced object take part.
class NullReferences : public PlanRunTest {};

TEST_F(NullReferences, TheNodeAddsItVerifiedWithEmptySortValues) {
  Indexes(true, false);
  (void)Add(1, 1, "a");
  NxQPlan* plan = PlanFor(AgeOneByName, true);
  NxQPNode* node = plan->GetMainTask()->GetFirst(1);
  ASSERT_NE(node, nullptr);
  // The mark on the condition stands in for a real sort through a reference. It has to be set
  // before the search, because the search is what adds the null reference.
  node->GetCondition()->SetAttr(1, NxQTA_SORT_UNDER_SUBQUERY);
  std::string traced;
  ASSERT_EQ(TracedAt(50, traced, [&] { return node->Query(nullptr, nullptr, nullptr, 1, 0, 0); }),
            0);
  EXPECT_NE(traced.find("adding : (0-0#0) to result, err=0\n"), std::string::npos) << traced;
  NxQList* list = node->GetQueryResultIter()->cast2NxQPResultIterSet()->GetResultList();
  // One object has age 1, so the second entry is the null reference.
  ASSERT_EQ(list->GetNum(), 2u);
  NxRef none;
  int err = 0;
  NxQListEntry* null = list->Find(none, err);
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(null->IsVerified());
  // There is one sort value, matching the one sort member, but it is empty. A list ordered by sort
  // values can then place the entry, an empty value coming before a filled one.
  EXPECT_EQ(null->SortValueCount(), 1);
  ASSERT_NE(null->sortValues, nullptr);
  EXPECT_EQ(null->sortValues[0].length, 0);
}

// The delivery is 1, 2, 3 under both settings, so it cannot tell them apart. Only the trace shows
// whether the null reference was taken out of the set or merely passed over.
TEST_F(NullReferences, NoInvalidReferenceIsDeliveredAndOrderByCompleteRemovesIt) {
  for (int complete : {0, 1}) {
    const int rc = InFreshProcess([&] {
      return WithConfig({{"", "enableOrderByCompleteResultset", complete}}, [&] {
        plans.emplace_back(new NxQPlan());
        NxQPlan* plan = plans.back().get();
        plan->SetSortCount(1);
        NxClassId owner = kOwner;
        auto* main = new NxQPTask(plan, owner, nullptr, Bucket(), &results, 1, nullptr, nullptr);
        plan->Insert(main);
        // The set a sort through a reference leaves: the null reference,
        // three hits and an entry that missed.
        NxQList* list = ListOf({3, 1, 2, 5});
        int err = 0;
        NxRef five = RefOf(NxClassId(7, 0), 5);
        list->Find(five, err)->SetVerified(false);
        NxQListEntry null;
        // The null reference is marked as verified so that its absence from the delivery comes
        // from its being null, and not from its looking like the missed entry 5.
        null.SetVerified(true);
        if (list->Add(null) != 0) return 10;
        NxQPResultSet set(main, list, 0);
        std::unique_ptr<NxQPResultIter> it(set.MakeResultIter());
        std::string traced;
        const int r = TracedAt(90, traced, [&] {
          return main->SortResult(nullptr, nullptr, 1, 0, owner, &results, it.get(), 1);
        });
        if (r != 0) return 11;
        if (Delivered() != std::vector<u32>{1, 2, 3}) return 12;
        const bool removed = traced.find("0#0removed.\n") != std::string::npos;
        // The removal must be traced exactly when the setting is on. Each step has its own answer:
        // 10 for the insert, 11 for the sort, 12 for the delivery, 13 for the trace.
        return removed == (complete != 0) ? 0 : 13;
      });
    });
    EXPECT_EQ(rc, 0) << "enableOrderByCompleteResultset " << complete;
  }
}

// ---- Plan nodes -----------------------------------------------------------------------------

// Nodes on the index on age over six objects of ages 0, 1, 2, 0, 1, 2.
class NodeSearch : public PlanRunTest {
 protected:
  // Counting ages from i - 1 gives age 1 to objects 2 and 5 and age 2 to objects 3 and 6. The plan
  // and its main task are made by hand, so that the tests can search single nodes without running
  // the plan.
  void SetUp() override {
    PlanRunTest::SetUp();
    Indexes(true, false);
    for (u32 i = 1; i <= 6; ++i) (void)Add(i, static_cast<int>((i - 1) % 3), "n");
    plans.emplace_back(new NxQPlan());
    plan = plans.back().get();
    NxClassId owner = kOwner;
    main = new NxQPTask(plan, owner, nullptr, Bucket(), &results, 1, nullptr, nullptr);
    plan->Insert(main);
  }
  // The node of a prepared condition of the main task.
  NxQPNode* NodeFor(const Write& write) {
    // The tree is kept in the fixture because the node refers to its condition. The pointer taken
    // from it stays good when later calls make the vector grow: the owner moves, the tree does
    // not.
    built.push_back(BuildOf(write));
    NxQTElem* e = built.back().tree.get();
    EXPECT_EQ(e->Prepare(&base, main, 0, nullptr, nullptr), 0);
    // A condition that gets no plan element, or one that is not a node, gives null. The
    // expectation below records this but does not stop the test, so the caller still receives the
    // null.
    NxQPNode* node = e->GetPlanElem() != nullptr ? e->GetPlanElem()->cast2NxQPNode() : nullptr;
    EXPECT_NE(node, nullptr);
    return node;
  }
  // A node without a result gives an empty vector, just as a search without hits does; tests that
  // need the difference ask HasQueryResult or the result state.
  static std::vector<u32> Lows(NxQPlanElem* e) {
    std::vector<u32> out;
    NxQPResultIter* it = e->GetQueryResultIter();
    if (it == nullptr) return out;
    NxQListEntry scratch;
    int err = 0;
    for (NxQListEntry* x = it->GetFirst(nullptr, scratch, err, 0); x != nullptr;
         x = it->GetNext(scratch, err)) {
      out.push_back(x->ref.oid.L);
    }
    return out;
  }
  static NxQList* ListOfNode(NxQPNode* node) {
    return node->GetQueryResultIter()->cast2NxQPResultIterSet()->GetResultList();
  }

  NxQPlan* plan = nullptr;
  NxQPTask* main = nullptr;
  std::vector<Built> built;  // the trees outlive the nodes' use of them
};

TEST_F(NodeSearch, TheResultStateGoesFromZeroToCompleteAndASearchedNodeIsNotSearchedAgain) {
  NxQPNode* node = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
  EXPECT_EQ(node->GetResultState(), 0);
  EXPECT_EQ(node->HasResult(), 0);
  EXPECT_EQ(node->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
  EXPECT_EQ(node->GetResultState(), NxQSpec::kDoneAllVerified);
  EXPECT_EQ(node->HasResult(), 1);
  EXPECT_EQ(Lows(node), (std::vector<u32>{2, 5}));
  EXPECT_EQ(base.admin.service.queries, 1);
  EXPECT_EQ(node->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
  // The counter of the index service is still 1: the second call succeeded with the result already
  // held.
  EXPECT_EQ(base.admin.service.queries, 1);

  // Candidates of the index (2101 on their keys) leave the node done with
  // unverified hits.
  NxQPNode* candidates = NodeFor([](NxQuery& q) { Int(q, kAge, 2); });
  // Set before the search, which decides the marks of the entries. Age 2 belongs to 3 and 6, hence
  // the two unverified hits below.
  candidates->GetCondition()->SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
  EXPECT_EQ(candidates->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
  EXPECT_EQ(candidates->GetResultState(), NxQSpec::kDoneSomeUnverified);
  EXPECT_EQ(ListOfNode(candidates)->unverifiedCount, 2u);
}

TEST_F(NodeSearch, FailuresLeaveTheNodeWithoutResult) {
  struct Case {
    const char* what;
    int rc;
  } cases[] = {{"no task", ERR_NX_ILLEGAL_PARAMETER},
               {"task without plan", ERR_NX_ILLEGAL_PARAMETER},
               {"no index path", ERR_NX_INDEX_SPEC_INVALID},
               {"index without service", ERR_NX_INDEX_SPEC_INVALID},
               {"progress stops", ERR_NX_BREAK}};
  NxClassId owner = kOwner;
  // Declared outside the loop so that it outlives the node that refers to it.
  NxQPTask planless(nullptr, owner, nullptr, Bucket(), nullptr, 0, nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxQPNode* node = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
    CountingProgress progress;
    const std::string what = c.what;
    // The replacement nodes reuse the condition and, where the case allows, the index path of a
    // properly prepared node, so that each differs from a working one in a single point. They are
    // not appended to the task and are released here.
    std::unique_ptr<NxQPNode> own;
    if (what == "no task") {
      own = std::make_unique<NxQPNode>(nullptr, node->GetCondition(), Bucket(), node->GetIdxMP());
      node = own.get();
    } else if (what == "task without plan") {
      own = std::make_unique<NxQPNode>(&planless, node->GetCondition(), Bucket(), node->GetIdxMP());
      node = own.get();
    } else if (what == "no index path") {
      own = std::make_unique<NxQPNode>(main, node->GetCondition(), Bucket(), nullptr);
      node = own.get();
    } else if (what == "index without service") {
      NxIndexSpec* spec = node->GetIndexSpec();
      ASSERT_NE(spec, nullptr);
      NxIndexService* service = spec->service;
      // The specification belongs to the index and not to this node, so the service is missing
      // only for the construction and the search below. It is put back at once, because the next
      // case needs a search that starts.
      spec->service = nullptr;
      own = std::make_unique<NxQPNode>(main, node->GetCondition(), Bucket(), node->GetIdxMP());
      EXPECT_EQ(own->Query(&progress, nullptr, nullptr, 1, 0, 0), c.rc);
      spec->service = service;
      EXPECT_EQ(own->HasQueryResult(), false);
      continue;
    } else {
      // A non-zero answer of the progress object asks for a stop. This is the one case that gets
      // as far as searching, which is why its state is failed and not 0.
      progress.nextAnswer = 1;
    }
    EXPECT_EQ(node->Query(&progress, nullptr, nullptr, 1, 0, 0), c.rc);
    // Refused before the search the node stays unsearched; a search given
    // up has failed.
    EXPECT_EQ(node->GetResultState(), what == "progress stops" ? NxQSpec::kFailed : 0);
    EXPECT_FALSE(node->HasQueryResult());
    EXPECT_EQ(node->HasResult(), 0);
    EXPECT_EQ(node->GetQSpec() == nullptr || node->GetQSpec()->resultList == nullptr, true);
  }
}

TEST(NodeSearchStop, AStoppedServiceEndsTheSearch) {
  // The stop is for the rest of the process.
  const int rc = InFreshProcess([] {
    // The fixture is made by hand inside the child process, so the framework does not drive it:
    // TestBody is empty only to make the class complete, and SetUp and TearDown have to be called
    // here.
    struct Stopped : NodeSearch {
      void TestBody() override {}
      int Check() {
        SetUp();
        NxQPNode* node = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
        // The node is prepared before the stop, so that the break can only come from the search.
        StopNIXO_Service();
        const int r = node->Query(nullptr, nullptr, nullptr, 1, 0, 0);
        const int answer = r == ERR_NX_BREAK && !node->HasQueryResult() ? 0 : 1;
        TearDown();
        return answer;
      }
    } world;
    return world.Check();
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(NodeSearch, SeveralRangesOrAReferenceOrderGiveAUniqueListOrderedByReference) {
  struct Case {
    const char* what;
    Write write;
    u16 refOrder;
    bool unique;
  } cases[] = {
      {"one range", [](NxQuery& q) { Int(q, kAge, 1); }, 0, false},
      {"reference order", [](NxQuery& q) { Int(q, kAge, 1); }, 1, true},
      {"two ranges",
       [](NxQuery& q) {
         Op(q, NxOR);
         Int(q, kAge, 1);
         Int(q, kAge, 2);
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // NodeFor is not used here, as it reports a failure when a condition has no node of its own,
    // and the OR of the third case may have none.
    built.push_back(BuildOf(c.write));
    NxQTElem* e = built.back().tree.get();
    ASSERT_EQ(e->Prepare(&base, main, 0, nullptr, nullptr), 0);
    NxQPNode* node = e->GetPlanElem() != nullptr ? e->GetPlanElem()->cast2NxQPNode() : nullptr;
    if (node == nullptr) {
      // The OR answered by one node over both ranges.
      NxQPNode* left = e->cast2NxBoolOpElem()->GetLeft()->GetPlanElem()->cast2NxQPNode();
      // The new node takes the index path of the left side, which serves both sides since both
      // compare age. It needs a number and a place in the task, as planned nodes have, and the OR
      // is marked as indexed before the search.
      node = new NxQPNode(main, e, Bucket(), left->GetIdxMP());
      node->SetNumber(plan->NextElemNumber());
      main->Append(node, nullptr);
      e->SetAttr(1, NxQTA_INDEXED);
    }
    ASSERT_EQ(node->Query(nullptr, nullptr, nullptr, 1, c.refOrder, 0), 0);
    NxQList* list = ListOfNode(node);
    EXPECT_EQ((list->flags & NxQList::kUnique) != 0, c.unique);
    if (c.unique) {
      EXPECT_EQ(list->GetContainer()->NxQL_GetCompareFct(), NxQL_CMP_REF);
    }
    std::vector<u32> lows = Lows(node);
    // For two ranges this checks the order by reference: taken one range after the other, the hits
    // would be 2, 5, 3, 6, and not 2, 3, 5, 6.
    EXPECT_TRUE(std::is_sorted(lows.begin(), lows.end()));
  }
}

TEST_F(NodeSearch, AnEqualPartnerThatFinishedSharesItsResultUnderRuleTwelve) {
  for (bool rule : {true, false}) {
    SCOPED_TRACE(rule ? "rule 12 on" : "rule 12 off");
    RuleSwitches rules;
    rules.Set(12, rule);
    base.admin.service.queries = 0;
    NxQPNode* first = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
    NxQPNode* second = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
    // The partner is registered before the first node searches, so that the finished result can be
    // passed on.
    first->AddResultPartner(second);
    ASSERT_EQ(first->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
    std::string traced;
    ASSERT_EQ(TracedAt(4, traced, [&] { return second->Query(nullptr, nullptr, nullptr, 1, 0, 0); }),
              0);
    EXPECT_EQ(Lows(second), (std::vector<u32>{2, 5}));
    // With the rule on, the second node answers from the first one's result and the service is
    // asked once; with it off, both search. The lists are equal either way, so the counter, the
    // trace and the ownership flag have to show the difference.
    EXPECT_EQ(base.admin.service.queries, rule ? 1 : 2);
    const std::string shared =
        std::string(Q_Rule_Name(12)) + " with QPNode-" + std::to_string(first->GetNumber()) + "\n";
    EXPECT_NE(traced.find((rule ? "" : "ignored:") + shared), std::string::npos) << traced;
    // A shared list still belongs to the first node; the flag keeps the second from treating it as
    // its own.
    EXPECT_EQ(second->HasFlag(NxQPE_RESULT_NOT_OWNED), rule);
  }
}

// The index finds 2 and 5, and the restriction to 5 and 6 leaves the first node with 5. The second
// node has no restriction and must get 2 and 5. The single search shows that the full list was
// kept, not just the restricted one.
TEST_F(NodeSearch, APartnerThatSearchedARestrictionListPassesItsFullList) {
  NxQPNode* first = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
  NxQPNode* second = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
  first->AddResultPartner(second);
  std::unique_ptr<NxQList> restriction(ListOf({5, 6}));
  ASSERT_EQ(first->Query(nullptr, nullptr, restriction.get(), 1, 0, 0), 0);
  EXPECT_EQ(Lows(first), (std::vector<u32>{5}));
  ASSERT_EQ(second->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
  EXPECT_EQ(Lows(second), (std::vector<u32>{2, 5}));
  EXPECT_EQ(base.admin.service.queries, 1);
}

TEST_F(NodeSearch, ANodePrintsItsIndexClassStateAndCount) {
  NxQPNode* node = NodeFor([](NxQuery& q) { Int(q, kAge, 1); });
  ASSERT_EQ(node->Query(nullptr, nullptr, nullptr, 1, 0, 0), 0);
  struct Sink : _smp_io {
    using _smp_io::writeOutput;
    // A negative length means a zero-terminated string; otherwise exactly `length` characters are
    // taken.
    void writeOutput(const char* s, int length) override {
      text += length < 0 ? std::string(s) : std::string(s, static_cast<size_t>(length));
    }
    std::string text;
  } sink;
  smp_io out(&sink);
  node->Print(out, 10u << 8);
  (void)out.SetSink(nullptr);
  const std::string head = "QNode-" + std::to_string(node->GetNumber()) +
                           ": uses index byAge of class Owner\n"
                           "weight : 5, has 2 results, is complete\nQTree:\n";
  // rfind with position 0 can match only at the very start, so this is a test for a prefix;
  // whatever is printed of the tree behind it is left open.
  EXPECT_EQ(sink.text.rfind(head, 0), 0u) << sink.text;
}

// ---- Completion paths -----------------------------------------------------------------------

// A condition whose combination finds that nothing can match.
struct NothingMatches : NxFalseElem {
  int BuildQResult(u16, NxQPNode*&) override { return WRN_NX_FALSE; }
};

class Completion : public FinalLoop {
 protected:
  // The condition stays the caller's, usually a local object, so the task may be executed only
  // while that object lives.
  NxQPTask* MainTask(const NxClassId& cls, NxQTElem* condition) {
    plans.emplace_back(new NxQPlan());
    NxQPlan* plan = plans.back().get();
    NxClassId id = cls;
    auto* main = new NxQPTask(plan, id, condition, Bucket(), &results, 1, nullptr, nullptr);
    plan->Insert(main);
    return main;
  }
};

TEST_F(Completion, ATrueConditionVisitsItsClassAndSubclassesOnly) {
  // Target objects and Special ones (derived from Target) share the
  // extent with the Owners.
  for (u32 l : {21, 22}) (void)Add(l, 0, "", kTarget);
  for (u32 l : {31}) (void)Add(l, 0, "", kSpecial);
  NxTrueElem all;
  NxQPTask* target = MainTask(kTarget, &all);
  EXPECT_EQ(target->Execute(nullptr, nullptr, 0, nullptr, 0, 0), 0);
  // The ten Owners of the fixture lie in the same extent and must not appear. The derived object
  // 31 must, and no object is read to decide either.
  EXPECT_EQ(Sorted(Delivered()), (std::vector<u32>{21, 22, 31}));
  EXPECT_TRUE(base.admin.read.empty());
}

TEST_F(Completion, NothingPossibleRunsNoLoopAndSaysSoAtLevelTwo) {
  for (int level : {1, 2}) {
    NothingMatches none;
    NxQPTask* main = MainTask(kOwner, &none);
    std::string traced;
    const int rc = TracedAt(level, traced, [&] { return main->Execute(nullptr, nullptr, 0, nullptr, 0, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Delivered().empty());
    EXPECT_TRUE(base.admin.read.empty());
    EXPECT_EQ(traced.find("no more possible matches:\nQPTask-") != std::string::npos, level >= 2) << traced;
    // Level 2 is high enough for the loop's own trace line to appear, as the test of the
    // part-indexed OR shows, so its absence there means that no loop ran.
    EXPECT_EQ(traced.find("sequential loop"), std::string::npos);
    plans.clear();
  }
}

TEST_F(Completion, APartIndexedOrRunsTheSequentialLoopAndCompletesThePartialNode) {
  NxQPlan* plan = PlanFor(
      [](NxQuery& q) {
        Op(q, NxOR);
        Int(q, kAge, 1);
        Text(q, kName, "n0");
      },
      true);
  // Planning leaves the indexed side out, as the other side needs the
  // loop anyway; searched all the same, it gives the partial answer.
  NxQPNode* indexed = plan->GetMainTask()->GetFirst(0);
  ASSERT_NE(indexed, nullptr);
  indexed->SetInterrest(NxQPE_NEW);
  // Taken before the run, which adds a node for the unindexed side.
  const u16 before = plan->GetMainTask()->GetNodeCount();
  std::string traced;
  const int rc = TracedAt(2, traced, [&] { return Run(plan); });
  EXPECT_EQ(rc, 0);
  // Age 1 gives 1, 4, 7 and 10, and name "n0" gives the even numbers; the union has 4 and 10 only
  // once although both sides match them.
  EXPECT_EQ(Sorted(Delivered()), (std::vector<u32>{1, 2, 4, 6, 7, 8, 10}));
  EXPECT_EQ(base.admin.read.size(), 10u) << "every object compared";
  EXPECT_NE(traced.find(": sequential loop on class Owner\n"), std::string::npos) << traced;
  // The node made for the unindexed side is complete now.
  NxQPNode* partial = plan->GetMainTask()->GetLast(0);
  ASSERT_GT(plan->GetMainTask()->GetNodeCount(), before);
  EXPECT_EQ(partial->GetResultState(), NxQSpec::kDoneAllVerified);
  EXPECT_EQ(partial->GetIdxMP(), nullptr);
}

TEST_F(Completion, ASetOfCandidatesIsWalkedBackwardsAndPrunedWithoutSkipping) {
  // The index still says age 1 for 4 and 7, which changed since.
  objects[4].age = 5;
  objects[7].age = 5;
  NxQPlan* plan = PlanFor(AgeOne, true);
  NxQPNode* node = plan->GetMainTask()->GetFirst(1);
  ASSERT_NE(node, nullptr);
  // Without this mark the index's hits would count as verified and 4 and 7 would be delivered
  // unread. As candidates they are compared with the objects and dropped.
  node->GetCondition()->SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
  EXPECT_EQ(Run(plan), 0);
  EXPECT_EQ(Sorted(Delivered()), (std::vector<u32>{1, 10}));
  std::vector<u32> read;
  for (const NxRef& r : base.admin.read) read.push_back(r.oid.L);
  // Removing an entry leaves an iterator on the one that follows. Walking forwards, removing 4
  // would put it on 7 and the next step would go to 10, so 7 would escape the comparison. From the
  // end, the entry that follows has already been visited.
  EXPECT_EQ(read, (std::vector<u32>{10, 7, 4, 1})) << "each entry once, from the last";
}

TEST_F(Completion, ABreakOfTheProgressEndsTheLoop) {
  CountingProgress progress;
  // The third call of the progress object asks for the stop, and it comes before the third read;
  // hence two reads.
  progress.breakAt = 3;
  NxQPlan* plan = PlanFor(AgeOneNameN0, false);
  EXPECT_EQ(Run(plan, &progress), ERR_NX_BREAK);
  EXPECT_EQ(base.admin.read.size(), 2u);
  EXPECT_TRUE(Delivered().empty());
  ASSERT_FALSE(progress.totals.empty());
  EXPECT_EQ(progress.totals.back(), 10u) << "the extent is the loop's total";
}

// ---- Traces ---------------------------------------------------------------------------------

TEST_F(FinalLoop, TracesAppearFromTheirLevels) {
  struct Mark {
    const char* text;
    int from;
  } marks[] = {
      {"{---------------------------------------->> QPTask-1 starting:\n", 4},
      {"(........................................>> QPNode-", 4},
      {"<<........................................)\n", 4},
      {"perform final match loop ...\n", 4},
      {"Query statistic of QPTask-1: err = 0\n    compares    : 4 of 4\n    num of hits : 2\n"
       "    num of fails: 2\n    completed in: ",
       4},
      {"QPTask-1 completed in ", 4},
      {"sorting done\n", 20},
      {"sorting ...\n", 90},
      {"--- sorted :\n", 90},
  };
  // The levels come in pairs, one just below each threshold and one on it: 3 and 4, 19 and 20, 89
  // and 90. Each mark is thus checked for being absent as well as present. The statistic counts
  // the four hits of the index: 4 and 10 match the name, 1 and 7 fail.
  for (int level : {3, 4, 19, 20, 89, 90}) {
    NxQPlan* plan = PlanFor(
        [](NxQuery& q) {
          Op(q, NxAND);
          AgeOneNameN0(q);
          ASSERT_EQ(q.PutSortMember(kOwner, kName, NxSTRING_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
        },
        true);
    std::string traced;
    ASSERT_EQ(TracedAt(level, traced, [&] { return Run(plan); }),
              0);
    for (const Mark& m : marks) {
      EXPECT_EQ(traced.find(m.text) != std::string::npos, level >= m.from) << level << ": " << m.text;
    }
    // The sorted listing names each delivered object by its id.
    EXPECT_EQ(traced.find("] 4#0\n") != std::string::npos, level >= 90) << level;
    // Every level needs a fresh plan, since searched nodes would not search again and their trace
    // lines would be missing.
    plans.clear();
  }
}
}  // namespace
}  // namespace nxtest
