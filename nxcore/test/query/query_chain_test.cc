// Combining queries, the chain of sub-queries and query ids: Add in both
// orders, the other query's chain moving over (each sub-query freed once),
// a failing Add leaving the queue byte for byte as it was, copies, and ids
// that never repeat within a chain.
#include <gtest/gtest.h>

#include <set>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxquery.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

using nxtest::Bytes;
using nxtest::Cat;
using nxtest::QueueBytes;

const NxClassId kClass(300, 2);

Bytes Id(u32 op) { return nxtest::OpId(op); }

// a: constant true; b: constant false with a sub-query condition whose
// sub-query (on the heap, owned through the chain) has id subId.
struct Pair {
  explicit Pair(NxQueryType type, u32 subId = 50) : a(type, 1), b(type, 2) {
    EXPECT_EQ(a.SetConstant(1), 0);
    if (type == NxPREFIX) {
      EXPECT_EQ(b.SetBoolOp(NxAND), 0);
    }
    EXPECT_EQ(b.SetConstant(0), 0);
    EXPECT_EQ(b.PutSubQuery(kClass, 1, new NxQuery(type, subId), 1, 0, nullptr), 0);
  }
  ~Pair() {
    a.FreeSubQueries();
    b.FreeSubQueries();
  }
  NxQuery a;
  NxQuery b;
};

TEST(QueryChain, AddOnInfixQueriesBracketsTheOther) {
  Pair p(NxINFIX);
  const Bytes a = QueueBytes(p.a);
  const Bytes b = QueueBytes(p.b);
  ASSERT_EQ(p.a.Add(NxOR, &p.b), 0);
  EXPECT_EQ(QueueBytes(p.a), Cat({a, Id(6), {NxOR}, Id(7), b, Id(8)}));
  EXPECT_EQ(p.a.GetBracketCount(), 0);
  EXPECT_EQ(p.a.GetLastOperation(), NxQOP_CLOSE);
}

TEST(QueryChain, AddOnPrefixQueriesPutsTheOperatorInFront) {
  Pair p(NxPREFIX);
  const Bytes a = QueueBytes(p.a);
  const Bytes b = QueueBytes(p.b);
  ASSERT_EQ(p.a.Add(NxOR, &p.b), 0);
  EXPECT_EQ(QueueBytes(p.a), Cat({Id(6), {NxOR}, a, b}));
}

TEST(QueryChain, TheOtherQuerysChainMovesOverAndEachSubQueryIsFreedOnce) {
  for (NxQueryType type : {NxINFIX, NxPREFIX}) {
    Pair p(type);
    NxQuery* sub = p.b.GetNext();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(p.a.Add(NxAND, &p.b), 0);
    EXPECT_EQ(p.a.Find(50), sub) << "the combined query finds b's sub-queries";
    EXPECT_EQ(p.b.GetNext(), nullptr) << "b's chain is empty";
    // ~Pair frees both chains: under the address checks a shared chain
    // would be freed twice.
  }
}

TEST(QueryChain, AddRefusesWhatItCannotCombine) {
  Pair infix(NxINFIX);
  NxQuery prefix(NxPREFIX, 9);
  const Bytes before = QueueBytes(infix.a);
  EXPECT_EQ(infix.a.Add(NxOR, &prefix), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(infix.a.Add(NxOR, &infix.a), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(infix.a.Add(NxOR, nullptr), ERR_NX_ILLEGAL_PARAMETER);

  // b's sub-query has an id a's chain holds already.
  NxQuery* own = new NxQuery(NxINFIX, 50);
  ASSERT_EQ(infix.a.PutSubQuery(kClass, 1, own, 1, 0, nullptr), 0);
  const Bytes withOwn = QueueBytes(infix.a);
  EXPECT_EQ(infix.a.Add(NxOR, &infix.b), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(QueueBytes(infix.a), withOwn);
  EXPECT_NE(infix.b.GetNext(), nullptr) << "b keeps its chain";
  EXPECT_NE(before, withOwn);
}

// A queue that cannot grow in the middle of Add: its code comes back and
// the queue is byte for byte what it was; afterwards Add succeeds.
TEST(QueryChain, AFailingAddLeavesTheQueueAsItWas) {
  for (NxQueryType type : {NxINFIX, NxPREFIX}) {
    Pair p(type);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(p.b.SetConstant(1), 0);  // b needs room
    const Bytes before = QueueBytes(p.a);
    const NxOpId last = p.a.GetLastOperation();
    const u32 attributes = p.a.GetAttributes();
    {
      nxtest::GrowthLimit limit(p.a.GetQueue().AllocatedBytes());
      EXPECT_EQ(p.a.Add(NxOR, &p.b), ERR_NX_QUEUE_FULL);
    }
    EXPECT_EQ(QueueBytes(p.a), before);
    EXPECT_EQ(p.a.GetLastOperation(), last);
    EXPECT_EQ(p.a.GetAttributes(), attributes);
    EXPECT_EQ(p.a.GetBracketCount(), 0);
    EXPECT_EQ(p.a.Find(50), nullptr);
    EXPECT_NE(p.b.GetNext(), nullptr);
    ASSERT_EQ(p.a.Add(NxOR, &p.b), 0);
    EXPECT_NE(p.a.Find(50), nullptr);
  }
}

TEST(QueryChain, QueriesMadeWithId0GetDistinctIdsAndAChainHoldsAnIdOnce) {
  std::set<u32> ids;
  NxQuery queries[8];
  for (NxQuery& q : queries) {
    EXPECT_NE(q.GetQueryId(), 0u);
    ids.insert(q.GetQueryId());
  }
  EXPECT_EQ(ids.size(), 8u);

  NxQuery main(NxINFIX, 1);
  NxQuery first(NxINFIX, 2);
  NxQuery twin(NxINFIX, 2);
  NxQuery self(NxINFIX, 1);
  ASSERT_EQ(main.SetNext(&first), 0);
  EXPECT_EQ(main.SetNext(&first), 0) << "a query in the chain already changes nothing";
  EXPECT_EQ(main.SetNext(&twin), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(main.SetNext(&self), ERR_NX_ILLEGAL_USE) << "the main query's own id";
  EXPECT_EQ(main.SetNext(&main), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(first.GetNext(), nullptr);
  EXPECT_EQ(main.Find(2), &first);
  EXPECT_EQ(main.Find(1), &main);
  EXPECT_EQ(main.Find(3), nullptr);
  ASSERT_EQ(main.SetNext(nullptr), 0);  // detached, not deleted
  EXPECT_EQ(main.Find(2), nullptr);
}

TEST(QueryChain, ADeepCopyFindsEverySubQueryUnderTheSameId) {
  NxGenericQuery source(static_cast<NxMetaTypeHandle*>(nullptr), NxINFIX, 10);
  ASSERT_EQ(source.PutSubQuery(kClass, 1, new NxQuery(NxINFIX, 11), 1, 0, nullptr), 0);
  ASSERT_EQ(source.PutSubQuery(kClass, 2, new NxQuery(NxINFIX, 12), 1, 0, nullptr), 0);
  NxGenericQuery copy(&source, 1);
  EXPECT_EQ(QueueBytes(copy), QueueBytes(source));
  EXPECT_EQ(copy.GetQueryId(), 10u);
  for (u32 id : {11u, 12u}) {
    ASSERT_NE(copy.Find(id), nullptr) << id;
    EXPECT_NE(copy.Find(id), source.Find(id)) << "the copy's own sub-query";
  }
  NxGenericQuery shallow(&source, 0);
  EXPECT_EQ(shallow.GetNext(), nullptr);
  copy.FreeSubQueries();
  source.FreeSubQueries();
}

// A basic query's held query goes with its chain.
class Holder : public NxBasicQuery {
 public:
  int GetQuery(NxQuery*& query, NxBase*, const NxClassId&) override {
    if (heldQuery_ == nullptr) {
      heldQuery_ = new NxQuery(NxINFIX, 70);
      (void)heldQuery_->PutSubQuery(kClass, 1, new NxQuery(NxINFIX, 71), 1, 0, nullptr);
    }
    query = heldQuery_;
    return 0;
  }
};

TEST(QueryChain, AHeldQueryIsGivenAwayOrDestroyedWithItsChain) {
  Holder holder;
  NxQuery* given = nullptr;
  ASSERT_EQ(holder.GiveQuery(given, nullptr, kClass), 0);
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->Find(71), given->GetNext());
  given->FreeSubQueries();
  delete given;

  Holder kept;
  NxQuery* q = nullptr;
  ASSERT_EQ(kept.GetQuery(q, nullptr, kClass), 0);
  // kept's destructor deletes the held query and its sub-query.
}

}  // namespace
