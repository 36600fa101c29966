// Indexed queries for the index-service tests: a query tree on keys, a
// progress that stops, key intervals by number, and a query over intervals
// of a member index whose keys are a target's MemberKey.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_INDEX_QUERY_SUPPORT_H_
#define NX_NXCORE_TEST_OBJLAYOUT_INDEX_QUERY_SUPPORT_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxidxtreeargs.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/objlayout/index_service_contract.h"

namespace nxtest {

// The type manager of the queries' lists.
inline NxTypeMgr* QueryTypes() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return &types;
}

// A query tree on index keys: every key matches except the rejected
// ones; the uncertain ones match as candidates (2101).
class KeyTree : public NxQTSpecialElem {
 public:
  int Compare(NxQTCmpArg* arg, int& result) override {
    ++calls;
    if (arg->GetType() != NxQTCA_KEY) return 0;
    auto* x = static_cast<NxQTXCmpArgs*>(arg);
    const std::string key(reinterpret_cast<const char*>(x->key), x->keyLength);
    if (rejected.count(key) != 0) return 0;
    if (uncertain.count(key) != 0 && result == 0) result = WRN_NX_UNCOMPARABLE;
    return 1;
  }
  void Print(NxString&, u32) override {}
  int GenQueue(NxQuery*) override { return 0; }
  void Shadow(u16) override {}

  std::set<std::string> rejected;
  std::set<std::string> uncertain;
  int calls = 0;
};

// Stops the query when the n-th entry is reported.
class StopAt : public NxQProgress {
 public:
  explicit StopAt(u32 n) : n_(n) {}
  int SetTotalOfSection(u32 total) override {
    total_ = total;
    return 0;
  }
  int SetProgressOfSection(u32 done) override { return done + 1 >= n_ ? 1 : 0; }
  int EnterNextSection() override { return 0; }
  int AddCascade() override { return 0; }
  int SetProgressOfCascade() override { return 0; }
  u32 total_ = 0;

 private:
  u32 n_;
};

struct Interval {
  bool hasLower;
  u32 lower;
  NxCmpOp lowerOp;
  bool hasUpper;
  u32 upper;
  NxCmpOp upperOp;

  bool Holds(u32 n) const {
    if (hasLower && (n < lower || (n == lower && (lowerOp & NxCMP_EQ) == 0))) return false;
    if (hasUpper && (n > upper || (n == upper && (upperOp & NxCMP_EQ) == 0))) return false;
    return true;
  }
};

// A query over intervals of the member index; keeps the bound keys alive.
class IndexQuery {
 public:
  // `elements[i]`, when given, is the tree element that interval i stands
  // for.
  IndexQuery(IndexServiceTarget* target, const std::vector<Interval>& intervals, NxQTree* tree,
             u16 listFlags = 0, const std::vector<NxQTree*>& elements = {})
      : result(QueryTypes(), 0), spec(QueryTypes(), 0, nullptr, NxClassId(100, 0)) {
    result.flags = listFlags;
    spec.queryTree = tree;
    spec.resultList = &result;
    spec.treeArgs = new NxIdxTreeArgs(nullptr, 1, NxU4B_T, 1);
    keys_.reserve(2 * intervals.size());
    for (size_t k = 0; k < intervals.size(); ++k) {
      const Interval& i = intervals[k];
      NxTreeBounds range;
      if (k < elements.size()) range.element = elements[k];
      if (i.hasLower) {
        keys_.push_back(target->MemberKey(i.lower));
        range.lowerKey = reinterpret_cast<u8*>(keys_.back().data());
        range.lowerKeyLength = static_cast<u8>(keys_.back().size());
        range.lowerOperator = i.lowerOp;
      }
      if (i.hasUpper) {
        keys_.push_back(target->MemberKey(i.upper));
        range.upperKey = reinterpret_cast<u8*>(keys_.back().data());
        range.upperKeyLength = static_cast<u8>(keys_.back().size());
        range.upperOperator = i.upperOp;
      }
      EXPECT_EQ(spec.treeArgs->SetBounds(QueryTypes(), &range, NxIDX_CTX_OR, 0), 0);
    }
  }
  // The object numbers of a list's entries, and how many are unverified.
  static std::multiset<u32> Objects(const NxQList& list, u32* unverified = nullptr) {
    std::multiset<u32> out;
    std::unique_ptr<NxQListResultIterator> it(list.GetIterator());
    if (unverified != nullptr) *unverified = 0;
    int err = 0;
    for (int rc = it->First(); rc == 0; rc = it->Next()) {
      NxQListEntry* e = it->GetElement(err);
      if (e == nullptr) break;
      out.insert(e->ref.oid.L);
      if (unverified != nullptr && !e->IsVerified()) ++*unverified;
    }
    return out;
  }

  NxQList result;
  NxQSpec spec;

 private:
  std::vector<std::string> keys_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_INDEX_QUERY_SUPPORT_H_
