// The server-wide transaction ids and a client's worker-thread numbers.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "clientserver/client_transactions.h"
#include "inc/nxerror.h"
#include "inc/nxtransaction.h"

namespace {

TEST(TransactionIds, GrowByOneWrapToOneAndSkipIdsInUse) {
  NxUniqueIDGenerator ids;
  u32 a = 0, b = 0;
  ASSERT_EQ(0, ids.Allocate(a));
  ASSERT_EQ(0, ids.Allocate(b));
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, b);

  // After 0xFFFFFFFF comes 1, never 0; 1 and 2 are still in use.
  ids.SetLast(0xFFFFFFFEu);
  u32 top = 0, wrapped = 0;
  ASSERT_EQ(0, ids.Allocate(top));
  ASSERT_EQ(0, ids.Allocate(wrapped));
  EXPECT_EQ(0xFFFFFFFFu, top);
  EXPECT_EQ(3u, wrapped);

  // A released id is free again once the counter comes round.
  ids.Release(1);
  EXPECT_FALSE(ids.InUse(1));
  EXPECT_TRUE(ids.InUse(2));
  ids.SetLast(0);
  u32 again = 0;
  ASSERT_EQ(0, ids.Allocate(again));
  EXPECT_EQ(1u, again);
  ids.Release(0);  // never handed out: nothing happens
  EXPECT_TRUE(ids.InUse(again));
}

TEST(TransactionIdsConcurrent, ThreadsAllocatingAtOnceGetDifferentIds) {
  NxUniqueIDGenerator ids;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<u32>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        u32 id = 0;
        if (ids.Allocate(id) == 0) got[t].push_back(id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<u32> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(0u, all.count(0));
}

TEST(ThreadNumbers, TheLastGivenBackComesFirstAndTheHighestShrinks) {
  NxThreadId numbers;
  EXPECT_EQ(1u, numbers.GetId());
  EXPECT_EQ(2u, numbers.GetId());
  numbers.UngetId(1);
  EXPECT_EQ(1u, numbers.GetId());
  numbers.UngetId(2);  // the highest: it shrinks
  EXPECT_EQ(2u, numbers.GetId());

  EXPECT_EQ(3u, numbers.GetId());
  EXPECT_EQ(4u, numbers.GetId());
  numbers.UngetId(2);
  numbers.UngetId(1);
  EXPECT_EQ(1u, numbers.GetId());  // last in, first out
  EXPECT_EQ(2u, numbers.GetId());
  EXPECT_EQ(5u, numbers.GetId());
}

}  // namespace

namespace {

// The list never touches its transactions: stand-ins by address do.
NxTransaction* StandIn(int& place) { return reinterpret_cast<NxTransaction*>(&place); }

TEST(ClientTransactionList, UsersKeepATransactionUntilTheLastOneGoes) {
  NxUniqueIDGenerator ids;
  NxClientTransactionList list(ids);
  int a = 0, b = 0;
  u32 first = 0, second = 0;
  ASSERT_EQ(0, list.Append(StandIn(a), first));
  ASSERT_EQ(0, list.Append(StandIn(b), second));
  EXPECT_NE(first, second);
  EXPECT_EQ(2u, list.Count());
  EXPECT_EQ(StandIn(a), list.GetTransactionByPos(0));
  EXPECT_EQ(StandIn(b), list.GetTransactionByPos(1));
  EXPECT_EQ(nullptr, list.GetTransactionByPos(2));

  // A job uses the first one while the client deregisters it: the
  // deregistration is marked, the entry stays for the job.
  EXPECT_EQ(StandIn(a), list.GetRemember(first));
  EXPECT_EQ(1u, list.Forget(first, 1));
  EXPECT_EQ(StandIn(a), list.GetTransactionByPos(0));
  // The last user without removal changes nothing; with it the entry and
  // its id go.
  EXPECT_EQ(0u, list.Forget(first, 0));
  EXPECT_TRUE(ids.InUse(first));
  EXPECT_EQ(0u, list.Forget(first, 1));
  EXPECT_FALSE(ids.InUse(first));
  EXPECT_EQ(1u, list.Count());
  EXPECT_EQ(NxClientTransactionList::kUnknown, list.Forget(first, 1));
  EXPECT_EQ(nullptr, list.GetRemember(first));
}

TEST(ClientTransactionList, ADestroyedListGivesItsIdsBack) {
  NxUniqueIDGenerator ids;
  u32 id = 0;
  int a = 0;
  {
    NxClientTransactionList list(ids);
    ASSERT_EQ(0, list.Append(StandIn(a), id));
    EXPECT_TRUE(ids.InUse(id));
  }
  EXPECT_FALSE(ids.InUse(id));
}

TEST(ClientTransactionList, CleanEndsEveryIdleTransactionAndLeavesThoseInUseUnlessForced) {
  NxUniqueIDGenerator ids;
  NxClientTransactionList list(ids);
  // More than two batches.
  std::vector<u32> entered(120);
  for (u32& id : entered) ASSERT_EQ(0, list.Append(nullptr, id));
  const u32 busy = entered[70];
  ASSERT_EQ(nullptr, list.GetRemember(busy));  // a job runs in it
  u32 freed = 0;
  EXPECT_EQ(1, list.Clean(nullptr, false, freed));
  EXPECT_EQ(1u, list.Count());
  for (u32 id : entered) EXPECT_EQ(id == busy, ids.InUse(id)) << id;
  // Forced, the busy one goes too and the list is empty.
  EXPECT_EQ(0, list.Clean(nullptr, true, freed));
  EXPECT_EQ(0u, list.Count());
  EXPECT_FALSE(ids.InUse(busy));
  EXPECT_EQ(NxClientTransactionList::kUnknown, list.Forget(busy, 1));
  EXPECT_EQ(0, list.Clean(nullptr, false, freed));
  EXPECT_EQ(0u, freed);
}

// A transaction that notes, as it ends, how many transactions the list
// still holds.
class CountingTransaction : public NxTransaction {
 public:
  CountingTransaction(NxClientTransactionList& list, std::vector<size_t>& seen)
      : list_(list), seen_(seen) {}
  ~CountingTransaction() override { seen_.push_back(list_.Count()); }

 private:
  NxClientTransactionList& list_;
  std::vector<size_t>& seen_;
};

TEST(ClientTransactionList, CleanEndsTransactionsInBatchesOfFiftyOutsideTheListsLock) {
  NxUniqueIDGenerator ids;
  NxClientTransactionList list(ids);
  std::vector<size_t> seen;
  for (int i = 0; i < 120; ++i) {
    u32 id = 0;
    ASSERT_EQ(0, list.Append(new CountingTransaction(list, seen), id));
  }
  u32 freed = 0;
  EXPECT_EQ(0, list.Clean(nullptr, false, freed));
  // Each batch is out of the list before its transactions end, and the
  // list can be read meanwhile: 50 ends seeing 70 left, 50 seeing 20, 20
  // seeing none.
  std::vector<size_t> expected(50, 70);
  expected.insert(expected.end(), 50, 20);
  expected.insert(expected.end(), 20, 0);
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(0u, list.Count());
}

}  // namespace
