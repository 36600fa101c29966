// Indexed queries through the service on a real index file: where a long
// walk gives its locks up for other threads, by the configured interval,
// the sort values each match takes along, the tree elements that decide
// each interval, and result lists that refuse a match.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxquery.h"
#include "inc/tools/nxcontainer_codes.h"
#include "indexservice/service.h"
#include "indexservice/test/lookup_fixture.h"
#include "nxcore/test/objlayout/index_query_support.h"
#include "nxcore/test/query/qtree_classes.h"

namespace service_test {
namespace {

// The member index's keys for the query helpers.
class KeysOnly : public nxtest::IndexServiceTarget {
 public:
  NxIndexService* MakeService() override { return nullptr; }
  void Release(NxIndexService*) override {}
  int OpenSession(NxIndexService*, nxtest::ContractBase*) override { return ERR_NX_NOT_IMPL; }
  int CreateIndex(NxIndexService*, const std::string&, bool, NxIndexSpec*&) override {
    return ERR_NX_NOT_IMPL;
  }
  NxIndexSpec* UnopenedSpec(NxIndexService*) override { return nullptr; }
  std::string MemberKey(u32 n) override { return Key(static_cast<i32>(n)); }
};

std::vector<u32> gYields;  // the walk's counter at each yield
void CountYield(u32 counter) { gYields.push_back(counter); }

class ServiceQuery : public LookupTest {
 protected:
  void SetUp() override {
    LookupTest::SetUp();
    gYields.clear();
    previous_ = NxBPlusTreeIndexService::SetQueryYield(&CountYield);
  }
  void TearDown() override {
    (void)NxBPlusTreeIndexService::SetQueryYield(previous_);
    NxBPlusTreeIndexService::ForgetQueryConcurrency();  // the next test's configuration
    LookupTest::TearDown();
  }
  // A query over the intervals; its result code.
  int Run(const std::vector<nxtest::Interval>& intervals, u16 sortCount = 0,
          std::vector<u32>* sortCounts = nullptr) {
    nxtest::KeyTree tree;
    nxtest::IndexQuery q(&keys_, intervals, &tree);
    q.spec.sortCount = sortCount;
    const int rc = world.service->Query(member, &q.spec);
    if (sortCounts != nullptr) {
      std::unique_ptr<NxQListResultIterator> it(q.result.GetIterator());
      int err = 0;
      for (int r = it->First(); r == 0; r = it->Next()) {
        NxQListEntry* e = it->GetElement(err);
        if (e == nullptr) break;
        sortCounts->push_back(NxQSortValue::ArrayCount(e->sortValues));
      }
    }
    return rc;
  }

  KeysOnly keys_;
  NxBPlusTreeIndexService::QueryYield previous_ = nullptr;
};

// The counter rises with every entry read and every interval after the
// first; the walk yields after an entry when the counter stood at a
// multiple of the interval before it, and at an interval's end when it
// stands at one.
TEST_F(ServiceQuery, TheWalkYieldsAtTheConfiguredInterval) {
  std::vector<i32> all;
  for (i32 n = 1; n <= 10; ++n) all.push_back(n);
  Fill(all);
  const nxtest::Interval everything{false, 0, 0, false, 0, 0};
  struct Case {
    const char* interval;
    std::vector<u32> yields;
  };
  const Case cases[] = {
      {"1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}},
      {"0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}},  // read as 1
      {"3", {1, 4, 7, 10}},
      {"512", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    config.Set("", "indexedQueryConcurrency", c.interval);
    NxBPlusTreeIndexService::ForgetQueryConcurrency();
    gYields.clear();
    ASSERT_EQ(Run({everything}), 0);
    EXPECT_EQ(gYields, c.yields);
  }
  // Two intervals of five: the second interval counts one more.
  config.Set("", "indexedQueryConcurrency", "3");
  NxBPlusTreeIndexService::ForgetQueryConcurrency();
  gYields.clear();
  ASSERT_EQ(Run({{false, 0, 0, true, 5, NxCMP_LTE}, {true, 5, NxCMP_GT, false, 0, 0}}), 0);
  // First: entries 0..4 (counters 1..5), yields after 0 and 3; its end at
  // 5. Then 6 for the interval, entries at 6..10: yields after 6 and 9.
  EXPECT_EQ(gYields, (std::vector<u32>{1, 4, 7, 10}));
}

TEST_F(ServiceQuery, EachMatchTakesItsOwnSortValues) {
  Fill({1, 2, 3});
  std::vector<u32> counts;
  ASSERT_EQ(Run({{false, 0, 0, false, 0, 0}}, 2, &counts), 0);
  EXPECT_EQ(counts, (std::vector<u32>{2, 2, 2}));
}

// With a derived-class list only the queried class and the classes the
// list answers for are kept; a list that knows no subclass keeps the
// queried class alone, whatever order the classes lie in the index.
TEST_F(ServiceQuery, ADerivedClassListKeepsOnlyTheClassesItAnswersFor) {
  Fill({1, 3, 5});  // class 100, the queried class
  for (u32 n : {2u, 4u}) {
    Strings k({Key(static_cast<i32>(n))}), d({StoredRef(Ref(n, 101))});
    ASSERT_EQ(world.service->InsertData(member, k.get(), d.get()), 0);
  }
  const nxtest::Interval everything{false, 0, 0, false, 0, 0};
  for (bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "with a derived-class list" : "without one");
    nxtest::KeyTree tree;
    nxtest::IndexQuery q(&keys_, {everything}, &tree);
    NxDerivedList derived;  // never built: no class is derived
    if (withList) q.spec.derivedList = &derived;
    ASSERT_EQ(world.service->Query(member, &q.spec), 0);
    const std::multiset<u32> want = withList ? std::multiset<u32>{1, 3, 5} : std::multiset<u32>{1, 2, 3, 4, 5};
    EXPECT_EQ(nxtest::IndexQuery::Objects(q.result), want);
  }
}

// With more than one interval each interval's keys are judged by the tree
// element it stands for; with one, or without an element, the whole tree
// judges. The tree is "age <= 3 OR age >= 8" over keys 1 to 10, and the
// intervals are given elements that disagree with the whole tree, so the
// hits show which one decided.
TEST_F(ServiceQuery, EachIntervalIsJudgedByItsOwnElementOfTheTree) {
  std::vector<i32> all;
  for (i32 n = 1; n <= 10; ++n) all.push_back(n);
  Fill(all);
  nxtest::QTreeWorld w;
  ASSERT_TRUE(w.prepared);
  NxQuery prefix(NxPREFIX);
  int low = 3, high = 8;
  ASSERT_EQ(prefix.SetBoolOp(NxOR), 0);
  ASSERT_EQ(prefix.PutMember(nxtest::kOwner, nxtest::kAge, NxINT_T, 1, &low, NxCMP_LTE, 1, 0), 0);
  ASSERT_EQ(prefix.PutMember(nxtest::kOwner, nxtest::kAge, NxINT_T, 1, &high, NxCMP_GTE, 1, 0), 0);
  nxtest::Built built = nxtest::Build(w, prefix);
  prefix.FreeSubQueries();
  ASSERT_EQ(built.rc, 0);
  NxBoolOpElem* either = built.tree->cast2NxBoolOpElem();
  ASSERT_NE(either, nullptr);
  NxQTElem* atMost3 = either->GetLeft();
  NxQTElem* atLeast8 = either->GetRight();
  for (NxQTElem* e : {built.tree.get(), atMost3, atLeast8}) e->SetAttr(1, NxQTA_INDEXED);

  const nxtest::Interval everything{false, 0, 0, false, 0, 0};
  const nxtest::Interval upTo5{false, 0, 0, true, 5, NxCMP_LTE};
  const nxtest::Interval from6{true, 6, NxCMP_GTE, false, 0, 0};
  const nxtest::Interval offTheIndex{true, 20, NxCMP_GT, false, 0, 0};
  struct Case {
    const char* name;
    std::vector<nxtest::Interval> intervals;
    std::vector<NxQTree*> elements;
    std::multiset<u32> hits;
  };
  const Case cases[] = {
      {"one interval: the whole tree", {everything}, {atMost3}, {1, 2, 3, 8, 9, 10}},
      {"two intervals, each by its element", {everything, offTheIndex}, {atMost3, atLeast8}, {1, 2, 3}},
      {"elements of the other interval's keys", {upTo5, from6}, {atLeast8, atMost3}, {}},
      {"each interval over its element's keys", {upTo5, from6}, {atMost3, atLeast8}, {1, 2, 3, 8, 9, 10}},
      {"without elements: the whole tree", {upTo5, from6}, {}, {1, 2, 3, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nxtest::IndexQuery q(&keys_, c.intervals, built.tree.get(), 0, c.elements);
    ASSERT_EQ(world.service->Query(member, &q.spec), 0);
    EXPECT_EQ(nxtest::IndexQuery::Objects(q.result), c.hits);
  }
}

// A result container that refuses the n-th insert (counted from 1) and
// every later one with a code; the others go to a list container.
class RefusingContainer : public NxQListResultContainer {
 public:
  RefusingContainer(u32 refuseFrom, int code)
      : inner_(NxQList::CreateImpl(0, 1)), refuseFrom_(refuseFrom), code_(code) {}
  ~RefusingContainer() override { delete inner_; }
  int NxQL_SizeSet(u32 capacity) override { return inner_->NxQL_SizeSet(capacity); }
  u32 NxQL_GetNum() const override { return inner_->NxQL_GetNum(); }
  u32 NxQL_GetElemLen() const override { return inner_->NxQL_GetElemLen(); }
  int NxQL_Clear() override { return inner_->NxQL_Clear(); }
  int NxQL_Sort(u16 options) override { return inner_->NxQL_Sort(options); }
  NxQListEntry* NxQL_Search(const NxQListEntry& entry, int& err) override {
    return inner_->NxQL_Search(entry, err);
  }
  int NxQL_Insert(const NxQListEntry& entry, u16 mode) override {
    if (++inserts >= refuseFrom_) return code_;
    return inner_->NxQL_Insert(entry, mode);
  }
  int NxQL_Delete(const NxQListEntry& entry) override { return inner_->NxQL_Delete(entry); }
  NxQListResultIterator* NxQL_CreateIterator() override { return inner_->NxQL_CreateIterator(); }
  int NxQL_SetCompareFct(int kind) override { return inner_->NxQL_SetCompareFct(kind); }
  int NxQL_GetCompareFct() const override { return inner_->NxQL_GetCompareFct(); }
  int NxQL_Compare(void* a, void* b) const override { return inner_->NxQL_Compare(a, b); }

  u32 inserts = 0;

 private:
  NxQListResultContainer* inner_;  // owned
  u32 refuseFrom_;
  int code_;
};

// Only the list's duplicate codes count a refused match as a duplicate;
// any other refusal (no memory, say) ends the query with its code and
// keeps the hits before it, whether the main or the full list refused.
TEST_F(ServiceQuery, AListThatCannotTakeAMatchEndsTheQueryWithItsCode) {
  Fill({1, 2, 3, 4, 5});
  const nxtest::Interval everything{false, 0, 0, false, 0, 0};
  struct Case {
    const char* name;
    int code;
    bool fullList;  // the full list refuses, not the main one
    int rc;
    u32 kept;       // entries of the refusing list afterwards
  };
  const Case cases[] = {
      {"no memory", ERR_NX_MEMORY, false, ERR_NX_MEMORY, 2},
      {"no memory in the full list", ERR_NX_MEMORY, true, ERR_NX_MEMORY, 2},
      {"a duplicate", ERR_NXC_DUPLICATE, false, 0, 2},
      {"an equal key", ERR_NXC_EQUAL_KEY, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nxtest::KeyTree tree;
    nxtest::IndexQuery q(&keys_, {everything}, &tree);
    auto* refusing = new RefusingContainer(3, c.code);
    if (c.fullList) {
      q.spec.fullList = new NxQList(nxtest::QueryTypes(), 0, 1);
      q.spec.fullList->ReplaceContainer(refusing);
    } else {
      q.result.ReplaceContainer(refusing);
    }
    EXPECT_EQ(world.service->Query(member, &q.spec), c.rc);
    NxQList& refused = c.fullList ? *q.spec.fullList : q.result;
    EXPECT_EQ(refused.GetNum(), c.kept);
    if (c.rc < 0) {
      EXPECT_EQ(q.spec.state, NxQSpec::kFailed);
      EXPECT_EQ(refusing->inserts, 3u) << "the walk goes on after a refusal";
    } else {
      EXPECT_EQ(refusing->inserts, 5u);
    }
  }
}

}  // namespace
}  // namespace service_test
