// Loads by reference on threads beside a writer that rewrites the same
// objects: two readers that share one transaction (and so its records)
// and a reader in a transaction of its own. A plain load reads into a
// record of its own when its transaction holds none of the object, and
// shares the held one otherwise; either way every object loaded must be
// one the writer committed, whole. These run threads and run again under
// the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;

constexpr u32 kItems = 8;
constexpr u32 kRoundSpan = 100;  // item i of round r carries seed r * 100 + i + 1

u32 SeedOf(u32 item, u32 round) { return round * kRoundSpan + item + 1; }

// Transactions chosen by thread: the writer's objects in memory are its
// own, and readers load the committed records.
class LocalLoadsThreads : public LocalSessionTest {
 protected:
  LocalLoadsThreads() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {
    behaviour_ = NxTransactionByThread;
  }
};

// Stores the items of round 0 in one commit of the calling thread's
// transaction; refs get their references. 0 or the first failure.
int StoreFirstRound(NxBase* base, std::vector<NxRef>& refs) {
  ThreadTransaction maker(base);
  int rc = maker.txn().Begin();
  for (u32 i = 0; i < kItems && rc >= 0; ++i) {
    auto* item = new Item();
    item->Fill(SeedOf(i, 0));
    rc = item->Assign(base);
    if (rc >= 0) rc = item->Store();
    NxRef ref;
    if (rc >= 0) refs.push_back(item->GetRef(ref));
    (void)item->Forget();  // the commit writes it
  }
  return rc >= 0 ? maker.txn().Commit() : rc;
}

// Rewrites every item with the seeds of `round` under write locks, in one
// commit. 0 or the first failure (the transaction is then aborted).
int RewriteRound(NxTransaction& txn, NxBase* base, const std::vector<NxRef>& refs, u32 round) {
  int rc = txn.Begin();
  if (rc < 0) return rc;
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  std::vector<std::unique_ptr<NxOnDemand>> handles;
  std::vector<NxObject*> objects(refs.size(), nullptr);
  for (u32 i = 0; i < refs.size() && rc >= 0; ++i) {
    handles.push_back(std::make_unique<NxOnDemand>(refs[i], base));
    rc = handles.back()->Get(objects[i], &write, NxNIL_WATCHSPEC);
    if (rc < 0) break;
    auto* item = static_cast<Item*>(objects[i]);
    item->Fill(SeedOf(i, round));
    rc = item->Store();
  }
  if (rc >= 0) {
    rc = txn.Commit();
  } else {
    (void)txn.Abort();  // the first failure is reported
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    if (objects[i] != nullptr) (void)handles[i]->Unget(objects[i]);
  }
  return rc;
}

// Loads every item once without a lock: 0, the first failed load, or 1
// when a loaded item is not whole (not every member of one round's seed).
int LoadEach(NxBase* base, const std::vector<NxRef>& refs) {
  for (u32 i = 0; i < refs.size(); ++i) {
    NxOnDemand handle(refs[i], base);
    NxObject* object = nullptr;
    const int rc = handle.Get(object);
    if (rc < 0) return rc;
    const auto* item = static_cast<const Item*>(object);
    const u32 seed = static_cast<u32>(item->number);
    const bool whole = seed % kRoundSpan == i + 1 && item->Matches(seed);
    (void)handle.Unget(object);  // a loaded item is handed back whole
    if (!whole) return 1;
  }
  return 0;
}

TEST_F(LocalLoadsThreads, LoadsBesideAWriterOfTheSameObjectsDeliverCommittedObjectsWhole) {
  constexpr int kSharingReaders = 2;
  constexpr u32 kRounds = 12;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!out.Ok("StoreFirstRound", StoreFirstRound(base, refs))) return;
    std::atomic<int> errors{0}, torn{0}, passes{0};
    std::atomic<bool> writing{true};
    // Threads end their transactions only once all are done.
    std::latch start(kSharingReaders + 2), done(kSharingReaders + 2);
    auto readUntilWritten = [&] {
      start.arrive_and_wait();
      // A few passes after the last commit too: the last round's records.
      for (int after = 0; after < 2;) {
        if (!writing.load()) ++after;
        const int rc = LoadEach(base, refs);
        if (rc < 0) errors.store(rc);
        if (rc == 1) ++torn;
        ++passes;
      }
      done.arrive_and_wait();
    };
    std::thread writer([&] {
      ThreadTransaction mine(base);
      start.arrive_and_wait();
      for (u32 round = 1; round <= kRounds; ++round) {
        const int rc = RewriteRound(mine.txn(), base, refs, round);
        if (rc < 0) errors.store(rc);
      }
      writing.store(false);
      done.arrive_and_wait();
    });
    // These load in one transaction, current for both: one resource.
    NxTransaction shared;
    if (!out.Ok("RegisterResource", shared.RegisterResource(base, nullptr, nullptr))) return;
    std::vector<std::thread> readers;
    for (int t = 0; t < kSharingReaders; ++t) {
      readers.emplace_back([&] {
        NxTransaction* before = pNIXO->SetCurrentTransaction(&shared);
        readUntilWritten();
        (void)pNIXO->SetCurrentTransaction(before);
      });
    }
    // This one loads in a transaction of its own.
    readers.emplace_back([&] {
      ThreadTransaction mine(base);
      readUntilWritten();
    });
    writer.join();
    for (std::thread& reader : readers) reader.join();
    (void)shared.DeregisterResource(base);  // nothing of it is pending
    out.Result("errors", errors.load());
    out.Result("torn", torn.load());
    out.Result("passes", passes.load());
    // After every thread: each item holds the last round.
    ThreadTransaction after(base);
    u32 last = 0;
    for (u32 i = 0; i < refs.size(); ++i) {
      NxOnDemand handle(refs[i], base);
      NxObject* object = nullptr;
      if (handle.Get(object) < 0) continue;
      if (static_cast<Item*>(object)->Matches(SeedOf(i, kRounds))) ++last;
      (void)handle.Unget(object);
    }
    out.Result("last", last);
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("torn", -1), 0) << end.text;
  EXPECT_GE(end.Result("passes", -1), 3 * 2) << end.text;
  EXPECT_EQ(end.Result("last", -1), kItems) << end.text;
}

}  // namespace
}  // namespace local_crash
