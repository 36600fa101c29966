// The service's estimate for the optimizer on a real index file: the
// figures of a walk to a condition's bounds, with duplicates and a
// transaction's own entries, the interpolated estimate, the statistics text
// and the estimation record; and the tree's duplicate figures themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxevalindex.h"
#include "inc/nxidxbounds.h"
#include "inc/nxindexmp.h"
#include "inc/nxqestimation.h"
#include "inc/nxstring.h"
#include "indexservice/service.h"
#include "indexservice/test/lookup_fixture.h"
#include "indexservice/tm.h"

namespace service_test {
namespace {

// One condition on the member index's integer key.
struct Condition {
  explicit Condition(u16 op, i32 v = 0, bool withValue = true) : key(Key(v)) {
    bounds.lowerOperator = 0;
    bounds.upperOperator = 0;
    request.typeId = NxLONG_T;
    request.cmpOp = op;
    request.value = withValue ? key.data() : nullptr;
    request.format = 129;
    request.elements = 1;
    request.bounds = &bounds;
    request.estimation = &estimation;
  }
  ~Condition() { bounds.DeInit(); }
  std::string key;
  NxIdxBounds bounds;
  NxQEstimation estimation;
  NxEvalIndexSpec request;
};

class ServiceEstimate : public LookupTest {
 protected:
  float Estimate(Condition& c, int* rc = nullptr) {
    float estimate = -1;
    const int result = world.service->EvaluateIndex(member, &c.request, estimate);
    if (rc != nullptr) {
      *rc = result;
    } else {
      EXPECT_EQ(result, 0);
    }
    return estimate;
  }
  // Keys 1..n once each, and the keys of dups once more per count.
  void FillWithDuplicates(i32 n, const std::vector<std::pair<i32, int>>& dups = {}) {
    std::vector<i32> all;
    for (i32 k = 1; k <= n; ++k) all.push_back(k);
    Fill(all);
    u32 object = 100000;
    for (const auto& [k, extra] : dups) {
      for (int i = 0; i < extra; ++i) ASSERT_EQ(Insert(k, object++), 0);
    }
  }
};

TEST_F(ServiceEstimate, RequestsWithoutARecordOrAValidSpecAreRefused) {
  float estimate = 7;
  EXPECT_EQ(world.service->EvaluateIndex(member, nullptr, estimate), ERR_NX_INDEX_INVALID_EVAL_SPEC);
  EXPECT_EQ(estimate, 7);
  Condition c(NxCMP_EQ, 1);
  EXPECT_LT(world.service->EvaluateIndex(nullptr, &c.request, estimate), 0);
  EXPECT_EQ(estimate, 7);
}

// The walk's figures on a small index, where every entry sits in one
// leaf and the position of a key is exact. The data under a duplicated key
// are the tree's estimate of them: a present key counts at least its own
// entries and at most one more than the index's duplicate entries.
TEST_F(ServiceEstimate, AWalkCountsWhatTheConditionSelects) {
  FillWithDuplicates(10, {{5, 29}, {8, 1}});  // 40 entries: key 5 thirty times, key 8 twice
  struct Case {
    const char* name;
    u16 op;
    i32 value;
    bool withValue;
    double least, most;
  } const cases[] = {
      {"no value: every entry", NxCMP_EQ, 0, false, 40, 40},
      {"unequal without keys: N - 1", NxCMP_NEQ, 5, true, 39, 39},
      {"present key: itself and its duplicates", NxCMP_EQ, 5, true, 30, 33},
      {"present single key", NxCMP_EQ, 7, true, 1, 1},
      {"absent key above the keys", NxCMP_EQ, 50, true, 0, 0},
      {"absent key below the keys", NxCMP_EQ, 0, true, 0, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Condition c(t.op, t.value, t.withValue);
    const double e = Estimate(c);
    EXPECT_GE(e, t.least);
    EXPECT_LE(e, t.most);
    EXPECT_DOUBLE_EQ(c.estimation.GetValue(), e);
    EXPECT_EQ(c.estimation.GetTotalNumberInIndex(), 40u);
  }
}

TEST_F(ServiceEstimate, AnUnequalConditionOnASmallIndexIsAtLeastOne) {
  struct Case {
    i32 entries;
    double expected;
  } const cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.entries);
    // A fresh index per case.
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(world.CreateMemberIndex("00100_neq" + std::to_string(t.entries), spec), 0);
    for (i32 k = 1; k <= t.entries; ++k) {
      Strings key({Key(k)}), datum({StoredRef(Ref(static_cast<u32>(k)))});
      ASSERT_EQ(world.service->InsertData(spec, key.get(), datum.get()), 0);
    }
    Condition c(NxCMP_NEQ, 1);
    float estimate = -1;
    ASSERT_EQ(world.service->EvaluateIndex(spec, &c.request, estimate), 0);
    EXPECT_FLOAT_EQ(estimate, t.expected);
  }
}

// The bounds come back with the index's key length and the operators the
// condition left open defaulted.
TEST_F(ServiceEstimate, TheBoundsCarryTheKeyLengthAndDefaultedOperators) {
  FillWithDuplicates(10);
  Condition c(NxCMP_GTE, 4);
  (void)Estimate(c);
  ASSERT_NE(c.bounds.lowerKey, nullptr);
  EXPECT_EQ(c.bounds.upperKey, nullptr);
  EXPECT_EQ(c.bounds.lowerKeyLength, Key(4).size());
  EXPECT_EQ(c.bounds.keyLengthHint, Key(4).size());
  EXPECT_EQ(c.bounds.lowerOperator, NxCMP_GTE);
  EXPECT_EQ(c.bounds.upperOperator, NxCMP_EQ);  // GTE without its GT
}

// A compound index's bounds carry its first member's key length, not the
// whole key's, in both estimates.
TEST_F(ServiceEstimate, ACompoundIndexsBoundsCarryItsFirstMembersLength) {
  auto compound = std::make_unique<NxIndexCompoundMP>();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(compound->AppendComponent(new NxIndexTypeMP(nullptr, NxLONG_T)), 0);
  }
  NxIndexOpenContext context;
  context.keyDescription = compound.get();
  context.dataLength = 14;
  context.expectedSize = 11;
  world.paths.push_back(std::move(compound));
  NxIndexSpec* pair = nullptr;
  ASSERT_EQ(world.service->CreateIndex(NxString("00101_pair"), &context, pair), 0);
  world.specs.push_back(pair);
  for (i32 k = 1; k <= 5; ++k) {
    Strings key({Key(k) + Key(k)}), datum({StoredRef(Ref(static_cast<u32>(k)))});
    ASSERT_EQ(world.service->InsertData(pair, key.get(), datum.get()), 0);
  }
  for (u32 flag : {NxEvalIndexSpec::kWalk, NxEvalIndexSpec::kInterpolate}) {
    SCOPED_TRACE(flag);
    Condition c(NxCMP_EQ, 3);
    c.request.flag = flag;
    float estimate = -1;
    ASSERT_EQ(world.service->EvaluateIndex(pair, &c.request, estimate), 0);
    EXPECT_GT(estimate, 0);
    if (flag == NxEvalIndexSpec::kWalk) {
      EXPECT_EQ(c.bounds.keyLengthHint, 4);
    }
    EXPECT_EQ(c.bounds.lowerKeyLength, 4);
    EXPECT_EQ(c.bounds.upperKeyLength, 4);
  }
}

// The estimate record takes the index's duplicate figures when the file
// keeps them, and the statistics text names every figure of the walk.
TEST_F(ServiceEstimate, TheRecordAndTheTextCarryTheIndexFigures) {
  FillWithDuplicates(10, {{5, 2}, {8, 1}});  // 13 entries, two duplicate lists of 5 entries
  Condition c(NxCMP_EQ, 7);
  NxString text;
  c.request.estimateText = &text;
  EXPECT_DOUBLE_EQ(Estimate(c), 1);
  EXPECT_TRUE(c.estimation.HasExtendedIndexInfo());
  EXPECT_EQ(c.estimation.GetNumberOfDupLists(), 2u);
  EXPECT_EQ(c.estimation.GetNumberOfDupEntries(), 5u);
  const std::string shown = text.StrGet() != nullptr ? text.StrGet() : "";
  const char* fields[] = {", IndexId=",   ", LowPos=",    ", LowDups=0",  ", LowLeftSideDupKeys=",
                          ", LowRightSideDupKeys=", ", UpPos=", ", UpDups=0", ", UpLeftSideDupKeys=",
                          ", Values=13",  ", DupKeys=2",  ", DupValues=5", ", LeafFanOut=",
                          ", Height="};
  size_t at = 0;
  for (const char* f : fields) {
    SCOPED_TRACE(f);
    const size_t found = shown.find(f, at);
    ASSERT_NE(found, std::string::npos) << shown;
    at = found + 1;
  }
  // Without keys the text names the index and its count only.
  Condition all(NxCMP_NEQ, 5);
  NxString short_text;
  all.request.estimateText = &short_text;
  EXPECT_DOUBLE_EQ(Estimate(all), 12);
  EXPECT_NE(std::string(short_text.StrGet()).find(", Values=13"), std::string::npos);
  EXPECT_EQ(std::string(short_text.StrGet()).find("LowPos"), std::string::npos);
}

// Entries the transaction inserted count: an index file without entries
// gives N, and an absent key is not reported as nothing.
TEST_F(ServiceEstimate, TheTransactionsOwnEntriesCount) {
  TestResource resource(&world.base);
  resource.SetShadow(1);
  resource.SetLevel(1);
  world.base.current = &resource;
  ASSERT_EQ(Insert(3, 3), 0);
  ASSERT_EQ(Insert(4, 4), 0);
  {
    Condition c(NxCMP_GTE, 1);
    EXPECT_DOUBLE_EQ(Estimate(c), 2);  // nothing in the file, both inserted
  }
  world.base.current = nullptr;
  FillWithDuplicates(10);
  world.base.current = &resource;
  {
    Condition c(NxCMP_EQ, 50);
    EXPECT_DOUBLE_EQ(Estimate(c), 1);
  }
  resource.SetLevel(0);
  EXPECT_EQ(world.service->AbortTransaction(&resource), 0);
  world.base.current = nullptr;
  {
    Condition c(NxCMP_EQ, 50);
    EXPECT_DOUBLE_EQ(Estimate(c), 0);  // outside the transaction nothing was inserted
  }
}

TEST_F(ServiceEstimate, InterpolationScalesTheKeyRange) {
  {
    Condition c(NxCMP_GTE, 5);
    c.request.flag = NxEvalIndexSpec::kInterpolate;
    EXPECT_DOUBLE_EQ(Estimate(c), 0);  // an empty index
  }
  FillWithDuplicates(100);
  Condition c(NxCMP_GT, 50);
  c.request.flag = NxEvalIndexSpec::kInterpolate;
  EXPECT_NEAR(Estimate(c), 50, 1);
  EXPECT_EQ(c.bounds.lowerOperator, NxCMP_GT);
  EXPECT_EQ(c.bounds.upperOperator, 0);  // a GT keeps its GT off the upper side: nothing is left
}

// Over many leaves the positions are estimates; ranges of a tenth of the
// index and more stay within a factor of two of the truth, with and
// without duplicates spread over the keys.
TEST_F(ServiceEstimate, RangeEstimatesOverManyLeavesStayWithinAFactorOfTwo) {
  constexpr i32 kKeys = 10000;
  std::vector<i32> all;
  for (i32 k = 1; k <= kKeys; ++k) all.push_back(k);
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  Fill(all);
  struct Range {
    u16 op;
    i32 value;
    double keys;  // the keys the condition selects
  };
  const Range ranges[] = {{NxCMP_GT, 9000, 1000}, {NxCMP_LTE, 1000, 1000}, {NxCMP_GTE, 5001, 5000},
                          {NxCMP_LT, 2001, 2000}, {NxCMP_GT, 7000, 3000}};
  auto check = [&](double perKey) {
    for (const Range& r : ranges) {
      SCOPED_TRACE(r.value);
      Condition c(r.op, r.value);
      const double e = Estimate(c);
      EXPECT_GE(e, r.keys * perKey / 2);
      EXPECT_LE(e, r.keys * perKey * 2);
    }
  };
  check(1);
  // Every fifth key twice more: each range holds 1.4 entries a key.
  std::vector<i32> more;
  for (i32 k = 5; k <= kKeys; k += 5) more.insert(more.end(), {k, k});
  std::shuffle(more.begin(), more.end(), std::mt19937(11));
  u32 object = 200000;
  for (i32 k : more) ASSERT_EQ(Insert(k, object++), 0);
  check(1.4);
}

// The duplicate figures of a search: the average duplicates of the other
// keys, applied to the marked entries on each side, and the found key's
// own beyond its first datum.
TEST(TraversalDupKeys, FiguresFollowTheDuplicateCounts) {
  struct Case {
    const char* name;
    u32 dupKeys, dupEntries, under;
    i16 before, after, length;
    double wantBefore, wantOwn, wantAfter;
  } const cases[] = {
      {"no duplicate counts", 0xFFFFFFFFu, 0xFFFFFFFFu, 3, 2, 2, 2, 0, 0, 0},
      {"no duplicates", 0, 0, 1, 2, 2, 2, 0, 0, 0},
      {"path beyond the record", 4, 12, 1, 2, 2, 11, 0, 0, 0},
      {"key without duplicates", 4, 12, 1, 2, 1, 2, 4, 0, 2},
      {"key with duplicates", 4, 12, 4, 3, 1, 2, 6, 3, 2},
      {"the only duplicated key", 1, 5, 5, 0, 0, 2, 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexTraversalInfo r;
    r.dupKeyCount = c.dupKeys;
    r.dupEntryCount = c.dupEntries;
    r.dataUnderKey = c.under;
    r.markedBefore = c.before;
    r.markedAfter = c.after;
    r.pathLength = c.length;
    double before = -1, own = -1, after = -1;
    r.CalculateDupKeys(before, own, after);
    EXPECT_DOUBLE_EQ(before, c.wantBefore);
    EXPECT_DOUBLE_EQ(own, c.wantOwn);
    EXPECT_DOUBLE_EQ(after, c.wantAfter);
  }
}

}  // namespace
}  // namespace service_test
