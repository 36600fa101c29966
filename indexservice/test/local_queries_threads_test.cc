// Queries that several threads run at once over one local database: each
// thread's query finds its own matches, hears its own progress and stops
// on its own application's answer, though the database has one event
// receiver for them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxcallback.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/local_properties_child.h"
#include "nxcore/dbapi/extent_refs_query.h"

namespace local_crash {
namespace {

constexpr int kStopAnswer = 4;  // an application's answer that stops the action

// Runs the query over the extent on the calling thread's transaction: the
// query's answer; the object numbers found go to objects, sorted.
int QueryInto(NxAllSet& extent, NxBasicQuery& query, std::vector<u32>& objects) {
  std::vector<NxRef> found;
  const int rc = NxQueryExtentRefs(extent, query, found);
  objects.clear();
  for (const NxRef& ref : found) objects.push_back(ref.oid.L);
  std::sort(objects.begin(), objects.end());
  return rc;
}

// The items whose number is below `below`.
int ItemsBelow(NxBase* base, i32 below, std::vector<u32>& objects) {
  NxGenericQuery query(base, example::Item::Identifier().GetLocalClassId());
  int rc = query.SetMember(NxString("number"));  // a four-byte member
  if (rc >= 0) rc = query.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
  if (rc < 0) return rc;
  example::ClassExtent extent(base, example::Item::Identifier());
  return QueryInto(extent, query, objects);
}

// The links labelled `label`.
int LinksLabelled(NxBase* base, const NxString& label, std::vector<u32>& objects) {
  NxGenericQuery query(base, example::Link::Identifier().GetLocalClassId());
  const int rc = query.Set(NxString("label"), label);
  if (rc < 0) return rc;
  example::ClassExtent extent(base, example::Link::Identifier());
  return QueryInto(extent, query, objects);
}

// The persistent locks of the object ref.
int LocksOf(NxBase* base, const NxRef& ref, std::vector<u32>& objects) {
  NxPersistentPropertyQuery query(base, NxPersistentLock::ClassIdentifier.GetLocalClassId());
  const int rc = query.Setobj(ref);
  if (rc < 0) return rc;
  NxPersistentLockAllSet extent(base);
  return QueryInto(extent, query, objects);
}

// The application's progress callback, installed once for the database:
// each thread answers what it was told to and counts what it heard.
thread_local int tAnswer = 0;
thread_local int tPendings = 0;

class PerThreadProgress : public NxActionCallback {
 public:
  int ActionStarting() override { return 0; }
  int ActionPending(int) override {
    ++tPendings;
    return tAnswer;
  }
  int ActionTerminated() override { return 0; }
};

using LocalQueriesThreads = LocalProperties;

// Each thread queries objects of its own (the threads share the database,
// its receiver and its progress callback, not the records they read).
TEST_F(LocalQueriesThreads, ExtentQueriesOnSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
  constexpr int kItems = 40;
  constexpr int kLinks = 12;
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> stored;
    if (!StoreItems(out, session, kItems, stored)) return;
    const std::vector<NxRef> items = ItemRefs(base);
    if (!out.Check(items.size() == static_cast<size_t>(kItems), "the items are not all stored")) {
      return;
    }
    std::vector<NxRef> links;
    out.Ok("store links", InTransaction(session, [&](NxBase* b) {
             for (int i = 0; i < kLinks; ++i) {
               auto* link = new example::Link();
               link->label = NxString(("L" + std::to_string(i % 4)).c_str());
               int r = link->Assign(b);
               if (r >= 0) r = link->Store();
               NxRef ref;
               if (r >= 0) links.push_back(link->GetRef(ref));
               (void)link->Forget();
               if (r < 0) return r;
             }
             return 0;
           }));
    out.Ok("PlantLocks", PlantLocks(session, items[0], 3, false));

    std::vector<u32> wantedItems;  // numbers 1 to 20
    for (int i = 0; i < 20; ++i) wantedItems.push_back(items[i].oid.L);
    std::sort(wantedItems.begin(), wantedItems.end());
    std::vector<u32> wantedLinks;  // every fourth, from the second
    for (int i = 1; i < kLinks; i += 4) wantedLinks.push_back(links[i].oid.L);
    std::sort(wantedLinks.begin(), wantedLinks.end());

    PerThreadProgress progress;
    base->GetThisExcMgr()->SetActionCallback(&progress);
    constexpr int kRounds = 8;
    std::atomic<int> wrongAnswers{0}, silentRuns{0}, unstoppedRuns{0}, errors{0};
    // The transactions end together once every query has run: the end of
    // a transaction while another thread reads is another matter.
    constexpr int kThreads = 3;
    std::latch queried(kThreads);
    // Runs `query` each round on a transaction of the thread's own.
    auto rounds = [&](int answer, auto query) {
      return std::thread([&, answer, query] {
        ThreadTransaction mine(base);
        tAnswer = answer;
        for (int round = 0; round < kRounds; ++round) {
          const int before = tPendings;
          query();
          if (tPendings == before) ++silentRuns;  // another thread's stop reached it
        }
        queried.arrive_and_wait();
      });
    };
    auto check = [&](int rc, const std::vector<u32>& got, const std::vector<u32>& wanted) {
      if (rc != 0) {
        errors.store(rc);
      } else if (got != wanted) {
        ++wrongAnswers;
      }
    };
    std::thread threads[kThreads] = {
        rounds(0,
               [&] {
                 std::vector<u32> got;
                 check(ItemsBelow(base, 21, got), got, wantedItems);
               }),
        rounds(0,
               [&] {
                 std::vector<u32> got;
                 check(LinksLabelled(base, NxString("L1"), got), got, wantedLinks);
               }),
        // This thread asks every one of its queries to stop.
        rounds(kStopAnswer,
               [&] {
                 std::vector<u32> got;
                 if (LocksOf(base, items[0], got) != ERR_NX_BREAK) ++unstoppedRuns;
               }),
    };
    for (std::thread& thread : threads) thread.join();
    base->GetThisExcMgr()->SetActionCallback(nullptr);
    out.Ok("queries", errors.load());
    out.Result("wrong answers", wrongAnswers.load());
    out.Result("runs without progress", silentRuns.load());
    out.Result("runs not stopped", unstoppedRuns.load());
    // Alone, the stopped query finds the three locks.
    std::vector<u32> locks;
    out.Ok("locks alone", LocksOf(base, items[0], locks));
    out.Result("locks", static_cast<long>(locks.size()));
  });
  EXPECT_EQ(run.Result("wrong answers", -1), 0) << run.text;
  EXPECT_EQ(run.Result("runs without progress", -1), 0) << run.text;
  EXPECT_EQ(run.Result("runs not stopped", -1), 0) << run.text;
  EXPECT_EQ(run.Result("locks", -1), 3) << run.text;
  EXPECT_EQ(run.exitCode, 0) << run.text;
}

// Two threads load one checked-out object at once after a reopen: each
// load asks for the object's persistent lock through a query, both loads
// succeed and see the object checked out, and the receiver's flags are the
// application's afterwards.
TEST_F(LocalQueriesThreads, TwoThreadsLoadingACheckedOutObjectBothRestoreItsLock) {
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 2, items)) return;
    out.Ok("CheckOut", CheckOutInTransaction(session, items[0]));
  });
  ASSERT_EQ(made.exitCode, 0) << made.text;
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    const std::vector<NxRef> items = ItemRefs(base);
    if (!out.Check(items.size() == 2, "the items are not all stored")) return;
    const u32 flags = base->GetExcept()->GetFlags();
    constexpr int kThreads = 2;
    std::latch start(kThreads), loaded(kThreads);
    std::atomic<int> failedLoads{0}, wrongAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ThreadTransaction mine(base);
        start.arrive_and_wait();
        if (LoadWith(base, items[0], nullptr) < 0) ++failedLoads;
        if (base->IsCheckedOut(items[0]) != 1) ++wrongAnswers;
        if (base->IsCheckedOut(items[1]) != 0) ++wrongAnswers;
        loaded.arrive_and_wait();  // the transactions end after both loads
      });
    }
    for (std::thread& thread : threads) thread.join();
    out.Result("failed loads", failedLoads.load());
    out.Result("wrong answers", wrongAnswers.load());
    out.Result("flags kept", base->GetExcept()->GetFlags() == flags ? 1 : 0);
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
  });
  EXPECT_EQ(run.Result("failed loads", -1), 0) << run.text;
  EXPECT_EQ(run.Result("wrong answers", -1), 0) << run.text;
  EXPECT_EQ(run.Result("flags kept", -1), 1) << run.text;
  EXPECT_EQ(run.Result("locks", -1), 1) << run.text;
  EXPECT_EQ(run.exitCode, 0) << run.text;
}

}  // namespace
}  // namespace local_crash
