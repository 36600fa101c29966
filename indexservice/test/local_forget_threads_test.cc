// The last forget of a stored object on threads of a local database: it
// drops the object without the database's reader lock, beside writers that
// hold that lock, commits that store new objects, loads of the same
// objects again, deletes and transactions that end. Every object must
// stay loadable whole until it is deleted, and nothing may be left
// registered or locked for a transaction afterwards. Releases beside a
// close of the database touch nothing the close frees. These run threads
// and run again under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxassoc.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxthreadmgr.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;

// Transactions chosen by thread, as concurrent committers run them.
class LocalForgetThreads : public LocalSessionTest {
 protected:
  LocalForgetThreads() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {
    behaviour_ = NxTransactionByThread;
  }
};

// An item whose last release can be held on its way: the last Forget
// deactivates the object after the release counts as under way and before
// the object is dropped from its database; a deactivation runs `held`
// when one is set.
class HeldItem : public Item {
 public:
  HeldItem(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : Item(base, id, tuple) {}
  int DeActivate() override {
    if (const std::function<void()>* hold = held.load()) (*hold)();
    return 0;
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new HeldItem(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<HeldItem*>(object); }

  static inline std::atomic<const std::function<void()>*> held{nullptr};
};

// The factory table whose items load as HeldItems, once per process.
void RegisterHeldFactoryTab(const Stamps& stamps) {
  static NxFactoryTab table[] = {
      {&Item::Identifier(), &HeldItem::Make, &Item::NxOffsets, nullptr, &HeldItem::Destroy,
       {0, 0, 0, 0, 0}, sizeof(HeldItem), 0, nullptr},
      {&example::Link::Identifier(), &example::Link::Make, &example::Link::NxOffsets, nullptr,
       &example::Link::Destroy, {0, 0, 0, 0, 0}, sizeof(example::Link), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&example::SchemaName(), table, created.c_str(), modified.c_str());
}

// As LocalForgetThreads, with items whose release a test can hold.
class LocalHeldRelease : public LocalSessionTest {
 protected:
  LocalHeldRelease() : LocalSessionTest(ExampleSchema(), &RegisterHeldFactoryTab) {
    behaviour_ = NxTransactionByThread;
  }
};

// Stores one item of `seed` in a transaction of its own on the calling
// thread's transaction; ref gets its reference. 0 or the first failure.
int CommitItem(NxTransaction& txn, NxBase* base, u32 seed, NxRef& ref) {
  int rc = txn.Begin();
  if (rc < 0) return rc;
  auto* item = new Item();
  item->Fill(seed);
  rc = item->Assign(base);
  if (rc >= 0) rc = item->Store();
  if (rc >= 0) item->GetRef(ref);
  rc = rc >= 0 ? txn.Commit() : txn.Abort();
  const int forgotten = item->Forget();  // the last link: the object goes
  return rc < 0 ? rc : forgotten;
}

// Loads ref: 0 when it holds `seed` whole, 1 when it holds something
// else, or the load's failure.
int LoadItem(NxBase* base, const NxRef& ref, u32 seed) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  const int rc = handle.Get(object);
  if (rc < 0) return rc;
  const bool whole = static_cast<Item*>(object)->Matches(seed);
  (void)handle.Unget(object);  // handed back whole
  return whole ? 0 : 1;
}

// Stores items of seeds first, first + 1, ... in one transaction of the
// calling thread's transaction, one for each of refs, which get their
// references. 0 or the first failure.
int CommitItems(NxTransaction& txn, NxBase* base, u32 first, std::vector<NxRef>& refs) {
  int rc = txn.Begin();
  std::vector<Item*> items;
  for (size_t i = 0; i < refs.size() && rc >= 0; ++i) {
    items.push_back(new Item());
    items.back()->Fill(first + static_cast<u32>(i));
    rc = items.back()->Assign(base);
    if (rc >= 0) rc = items.back()->Store();
  }
  rc = rc >= 0 ? txn.Commit() : txn.Abort();
  for (size_t i = 0; i < items.size(); ++i) {
    if (rc >= 0) (void)items[i]->GetRef(refs[i]);  // the final id, once committed
    (void)items[i]->Forget();                       // the last link: the object goes
  }
  return rc;
}

// Write-locks every reference in one transaction of the calling thread:
// the first failure, or 0 when no other transaction holds any of them.
int WriteLockAll(NxBase* base, const std::vector<NxRef>& refs) {
  ThreadTransaction after(base);
  int rc = after.txn().Begin();
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, base);
    if (rc >= 0) rc = handle.Lock(&write, NxNIL_WATCHSPEC);
  }
  (void)after.txn().Abort();  // the locks go with it
  return rc < 0 ? rc : 0;
}

// A thread holding the database's writer lock does not keep another
// thread's last forget of an object it loaded waiting: the forget returns
// while the lock is held, and the object is gone from that thread's
// transaction (loaded again, it is read anew and whole).
TEST_F(LocalForgetThreads, ALastForgetReturnsWhileAWriterHoldsTheDatabaseLock) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    {
      ThreadTransaction maker(base);
      if (!out.Ok("CommitItem", CommitItem(maker.txn(), base, 7, ref))) return;
    }
    std::atomic<bool> loaded{false}, writing{false}, forgotten{false};
    std::atomic<int> forgetResult{-99}, reload{-99};
    std::thread forgetter([&] {
      ThreadTransaction mine(base);
      NxOnDemand handle(ref, base);
      NxObject* object = nullptr;
      const int got = handle.Get(object);
      loaded.store(true);
      while (!writing.load()) std::this_thread::yield();
      // The object's last link, handed back while the writer holds.
      forgetResult.store(got < 0 ? got : object->Forget());
      forgotten.store(true);
      while (writing.load()) std::this_thread::yield();
      reload.store(LoadItem(base, ref, 7));
    });
    while (!loaded.load()) std::this_thread::yield();
    NxThreadMgr* threads = base->GetThreadMgr();
    (void)threads->BeginWriter("ALastForgetReturnsWhileAWriterHoldsTheDatabaseLock", 0, nullptr, nullptr);
    writing.store(true);
    // Bounded: a forget that waits for the lock never comes back while it
    // is held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!forgotten.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    out.Result("forgotten while held", forgotten.load() ? 1 : 0);
    (void)threads->EndWriter("ALastForgetReturnsWhileAWriterHoldsTheDatabaseLock", 0, nullptr);
    writing.store(false);
    forgetter.join();
    out.Result("forget", forgetResult.load());
    out.Result("reload", reload.load());
    out.Result("locked", WriteLockAll(base, {ref}));
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("forgotten while held", -1), 1) << end.text;
  EXPECT_EQ(end.Result("forget", -99), 0) << end.text;
  EXPECT_EQ(end.Result("reload", -99), 0) << end.text;
  EXPECT_EQ(end.Result("locked", -99), 0) << end.text;
}

// Eight threads commit one new object per transaction and forget it, load
// it again and a shared item beside it, while one thread deletes other
// shared items one transaction at a time and another loads every shared
// item in transactions it ends after each round (its end takes its
// clients off the descriptors the others register on). Every committed
// object and every kept item loads whole afterwards, and none is left
// locked.
TEST_F(LocalForgetThreads, ForgetsBesideCommitsLoadsDeletesAndTransactionEndsLeaveEveryObjectWhole) {
  constexpr int kCommitters = 8;
  constexpr int kCommits = 30;
  constexpr u32 kKept = 6;
  constexpr u32 kDoomed = 12;
  constexpr u32 kCommittedSeeds = 1000;  // committer t's commit i: 1000 + t * 100 + i
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // Kept items carry seeds 1.., doomed ones 101..; all in one commit.
    std::vector<NxRef> kept(kKept), doomed(kDoomed);
    {
      ThreadTransaction maker(base);
      for (u32 i = 0; i < kKept; ++i) {
        if (!out.Ok("CommitItem", CommitItem(maker.txn(), base, i + 1, kept[i]))) return;
      }
      for (u32 i = 0; i < kDoomed; ++i) {
        if (!out.Ok("CommitItem", CommitItem(maker.txn(), base, 101 + i, doomed[i]))) return;
      }
    }
    std::atomic<int> errors{0}, wrong{0}, deleted{0};
    auto fail = [&](int rc) {
      int none = 0;
      (void)errors.compare_exchange_strong(none, rc);
    };
    std::mutex committedLock;
    std::vector<std::pair<NxRef, u32>> committed;  // guarded by committedLock
    std::latch start(kCommitters + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCommitters; ++t) {
      threads.emplace_back([&, t] {
        ThreadTransaction mine(base);
        start.arrive_and_wait();
        for (int i = 0; i < kCommits; ++i) {
          const u32 seed = kCommittedSeeds + static_cast<u32>(t) * 100 + static_cast<u32>(i);
          NxRef ref;
          int rc = CommitItem(mine.txn(), base, seed, ref);
          if (rc >= 0) rc = LoadItem(base, ref, seed);  // registered again after its forget
          if (rc == 1) ++wrong;
          if (rc < 0) fail(rc);
          if (rc != 0) continue;
          {
            std::lock_guard<std::mutex> guard(committedLock);
            committed.emplace_back(ref, seed);
          }
          const u32 k = static_cast<u32>(i + t) % kKept;
          rc = LoadItem(base, kept[k], k + 1);
          if (rc == 1) ++wrong;
          if (rc < 0) fail(rc);
          // A doomed item may be gone by now: only a wrong one counts.
          const u32 d = static_cast<u32>(i * 3 + t) % kDoomed;
          if (LoadItem(base, doomed[d], 101 + d) == 1) ++wrong;
        }
      });
    }
    threads.emplace_back([&] {  // the deleter
      ThreadTransaction mine(base);
      start.arrive_and_wait();
      const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
      for (u32 d = 0; d < kDoomed; ++d) {
        int rc = mine.txn().Begin();
        NxOnDemand handle(doomed[d], base);
        NxObject* object = nullptr;
        if (rc >= 0) rc = handle.Get(object, &write, NxNIL_WATCHSPEC);
        if (rc >= 0) rc = object->Delete();
        rc = rc >= 0 ? mine.txn().Commit() : mine.txn().Abort();
        if (object != nullptr) (void)handle.Unget(object);  // deleted: nothing left to write
        if (rc < 0) fail(rc);
        if (rc >= 0) ++deleted;
      }
    });
    threads.emplace_back([&] {  // transactions that end after each round
      start.arrive_and_wait();
      for (int round = 0; round < kCommits; ++round) {
        ThreadTransaction mine(base);
        int rc = mine.registered();
        for (u32 k = 0; k < kKept && rc >= 0; ++k) rc = LoadItem(base, kept[k], k + 1);
        if (rc == 1) ++wrong;
        if (rc < 0) fail(rc);
      }
    });
    for (std::thread& thread : threads) thread.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
    out.Result("deleted", deleted.load());
    out.Result("committed", static_cast<int>(committed.size()));
    ThreadTransaction after(base);
    int whole = 0;
    std::vector<NxRef> all(kept);
    for (const auto& [ref, seed] : committed) {
      if (LoadItem(base, ref, seed) == 0) ++whole;
      all.push_back(ref);
    }
    for (u32 k = 0; k < kKept; ++k) {
      if (LoadItem(base, kept[k], k + 1) == 0) ++whole;
    }
    out.Result("whole", whole);
    int gone = 0;
    for (u32 d = 0; d < kDoomed; ++d) gone += LoadItem(base, doomed[d], 101 + d) < 0 ? 1 : 0;
    out.Result("gone", gone);
    out.Result("locked", WriteLockAll(base, all));
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
  EXPECT_EQ(end.Result("deleted", -1), static_cast<int>(kDoomed)) << end.text;
  EXPECT_EQ(end.Result("committed", -1), kCommitters * kCommits) << end.text;
  EXPECT_EQ(end.Result("whole", -1), kCommitters * kCommits + static_cast<int>(kKept)) << end.text;
  EXPECT_EQ(end.Result("gone", -1), static_cast<int>(kDoomed)) << end.text;
  EXPECT_EQ(end.Result("locked", -99), 0) << end.text;
}

// One transaction used from two threads: one thread forgets the last
// links of objects it loaded in the transaction, while the other begins
// the same transaction, loads other items under a read lock, stores a new
// item and commits or aborts. Each end of the transaction takes its
// clients off the descriptors and settles its object space while the
// forgets drop their objects from both. (The loads are made between the
// passes: a load beside a Begin of its transaction is another matter.)
// Every load stays whole, every commit is kept, and nothing is left
// locked afterwards.
TEST_F(LocalForgetThreads, ForgetsBesideEndsOfTheSameTransactionOnAnotherThreadLeaveEveryObjectWhole) {
  constexpr u32 kKept = 4;
  constexpr u32 kForgotten = 60;
  constexpr int kPasses = 6;
  constexpr int kRounds = 4;  // the committer's, a pass
  constexpr u32 kCommittedSeeds = 500;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> kept(kKept), loaded(kForgotten);
    std::vector<std::pair<NxRef, u32>> stored;  // the committer's
    std::atomic<int> errors{0}, wrong{0}, committed{0};
    {
      ThreadTransaction shared(base);  // ended before the locks are asked
      for (u32 i = 0; i < kKept; ++i) {
        if (!out.Ok("CommitItem", CommitItem(shared.txn(), base, i + 1, kept[i]))) return;
      }
      for (u32 i = 0; i < kForgotten; ++i) {
        if (!out.Ok("CommitItem", CommitItem(shared.txn(), base, 101 + i, loaded[i]))) return;
      }
      auto fail = [&](int rc) {
        int none = 0;
        (void)errors.compare_exchange_strong(none, rc);
      };
      std::barrier pass(2);
      std::thread forgetter([&] {
        NxTransaction* previous = pNIXO->SetCurrentTransaction(&shared.txn());
        std::vector<NxObject*> objects(kForgotten, nullptr);
        for (int p = 0; p < kPasses; ++p) {
          for (u32 i = 0; i < kForgotten; ++i) {
            NxOnDemand handle(loaded[i], base);
            const int rc = handle.Get(objects[i]);
            if (rc < 0) fail(rc);
            if (rc >= 0 && !static_cast<Item*>(objects[i])->Matches(101 + i)) ++wrong;
          }
          pass.arrive_and_wait();  // the committer's rounds start
          for (NxObject*& object : objects) {
            if (object != nullptr) (void)object->Forget();  // the last link
            object = nullptr;
          }
          pass.arrive_and_wait();  // both done
        }
        (void)pNIXO->SetCurrentTransaction(previous);
      });
      std::thread committer([&] {
        NxTransaction* previous = pNIXO->SetCurrentTransaction(&shared.txn());
        const NxLockSpec read(NxLK_READvWRITE, NxFLAT);
        for (int p = 0; p < kPasses; ++p) {
          pass.arrive_and_wait();
          for (int round = 0; round < kRounds; ++round) {
            NxTransaction& txn = shared.txn();
            int rc = txn.Begin();
            for (u32 k = 0; k < kKept && rc >= 0; ++k) {
              NxOnDemand handle(kept[k], base);
              NxObject* object = nullptr;
              rc = handle.Get(object, &read, NxNIL_WATCHSPEC);
              if (rc >= 0 && !static_cast<Item*>(object)->Matches(k + 1)) ++wrong;
              if (rc >= 0) (void)handle.Unget(object);
            }
            const u32 seed = kCommittedSeeds + static_cast<u32>(p * kRounds + round);
            NxRef ref;
            auto* item = new Item();
            item->Fill(seed);
            if (rc >= 0) rc = item->Assign(base);
            if (rc >= 0) rc = item->Store();
            if (rc >= 0) item->GetRef(ref);
            const bool keep = rc >= 0 && round % 2 == 0;
            const int ended = keep ? txn.Commit() : txn.Abort();
            (void)item->Forget();
            if (rc < 0) fail(rc);
            if (ended < 0) fail(ended);
            if (keep && ended >= 0) {
              stored.emplace_back(ref, seed);
              ++committed;
            }
          }
          pass.arrive_and_wait();
        }
        (void)pNIXO->SetCurrentTransaction(previous);
      });
      committer.join();
      forgetter.join();
    }
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
    out.Result("committed", committed.load());
    ThreadTransaction after(base);
    int whole = 0;
    std::vector<NxRef> all(kept);
    for (u32 k = 0; k < kKept; ++k) whole += LoadItem(base, kept[k], k + 1) == 0 ? 1 : 0;
    for (u32 i = 0; i < kForgotten; ++i) {
      whole += LoadItem(base, loaded[i], 101 + i) == 0 ? 1 : 0;
      all.push_back(loaded[i]);
    }
    for (const auto& [ref, seed] : stored) {
      whole += LoadItem(base, ref, seed) == 0 ? 1 : 0;
      all.push_back(ref);
    }
    out.Result("whole", whole);
    out.Result("locked", WriteLockAll(base, all));
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
  EXPECT_EQ(end.Result("committed", -1), kPasses * kRounds / 2) << end.text;
  EXPECT_EQ(end.Result("whole", -1), static_cast<int>(kKept + kForgotten) + kPasses * kRounds / 2)
      << end.text;
  EXPECT_EQ(end.Result("locked", -99), 0) << end.text;
}

// One thread gives back the objects it loaded while another thread closes
// their database, in turn by a last Forget (which holds no lock of the
// database), by a Forget that releases the read lock the load took (which
// holds the reader lock) and by deleting the object (its destructor drops
// it). A release either ends before the close frees what it uses (the
// transaction resource, the registry, the administration), dropping the
// object from the open database, or waits for the close and then finds
// the object unbound, as a release after a close on one thread does. Each
// round starts the close after another share of the releases, so that it
// meets them at other points. Every release and the close succeed, and
// the database opens again with every item whole.
TEST_F(LocalForgetThreads, ReleasesBesideACloseOfTheirDatabaseTouchNothingTheCloseFrees) {
  constexpr u32 kItems = 240;
  constexpr u32 kRounds = 4;
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const u32 closeAfter = kItems * round / kRounds;  // releases made before the close starts
    const u32 first = 1 + round * kItems;             // the round's seeds
    ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::vector<NxRef> refs(kItems);
      {
        ThreadTransaction maker(base);
        if (!out.Ok("CommitItems", CommitItems(maker.txn(), base, first, refs))) return;
      }
      std::atomic<int> loadFailure{0}, releaseFailure{0};
      std::atomic<u32> released{0};
      std::atomic<bool> loaded{false};
      const NxLockSpec read(NxLK_READvWRITE, NxFLAT);
      std::thread releaser([&] {
        ThreadTransaction mine(base);
        std::vector<NxObject*> objects;
        for (u32 i = 0; i < kItems; ++i) {
          NxOnDemand handle(refs[i], base);
          NxObject* object = nullptr;
          const int rc = i % 3 == 1 ? handle.Get(object, &read, NxNIL_WATCHSPEC) : handle.Get(object);
          if (rc < 0 && loadFailure.load() == 0) loadFailure.store(rc);
          if (object != nullptr) objects.push_back(object);
        }
        loaded.store(true);
        for (size_t i = 0; i < objects.size(); ++i) {
          int rc = 0;
          switch (i % 3) {
            case 0: rc = objects[i]->Forget(); break;
            case 1: rc = objects[i]->Forget(&read, NxNIL_WATCHSPEC); break;
            default: delete objects[i]; break;
          }
          if (rc < 0 && releaseFailure.load() == 0) releaseFailure.store(rc);
          released.fetch_add(1);
        }
      });
      while (!loaded.load() || released.load() < closeAfter) std::this_thread::yield();
      out.Result("close", base->Close());
      releaser.join();
      out.Result("load", loadFailure.load());
      out.Result("release", releaseFailure.load());
      out.Result("released", released.load());
      if (!out.Ok("NxBase::Open", base->Open(NxString(kDatabaseName), NxOPEN_RW, session.dict(), 1))) return;
      ThreadTransaction after(base);
      int whole = 0;
      for (u32 i = 0; i < kItems; ++i) whole += LoadItem(base, refs[i], first + i) == 0 ? 1 : 0;
      out.Result("whole", whole);
    });
    ASSERT_EQ(end.exitCode, 0) << end.text;
    EXPECT_EQ(end.Result("close", -99), 0) << end.text;
    EXPECT_EQ(end.Result("load", -99), 0) << end.text;
    EXPECT_EQ(end.Result("release", -99), 0) << end.text;
    EXPECT_EQ(end.Result("released", -1), static_cast<long>(kItems)) << end.text;
    EXPECT_EQ(end.Result("whole", -1), static_cast<long>(kItems)) << end.text;
  }
}

// A close that begins while another thread's last Forget is on its way
// (held in the object's deactivation, after the release counts as under
// way) waits for that release before it frees what the release reads: the
// close does not return while the release is held, and both succeed. The
// hold ends when the close returns or after half a second, which a close
// that does not wait takes a small part of.
TEST_F(LocalHeldRelease, ACloseWaitsForAReleaseOnItsWay) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    {
      ThreadTransaction maker(base);
      if (!out.Ok("CommitItem", CommitItem(maker.txn(), base, 7, ref))) return;
    }
    std::atomic<bool> holding{false}, closed{false};
    std::atomic<int> closedWhileHeld{-1}, forgotten{-99};
    const std::function<void()> hold = [&] {
      holding.store(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!closed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      closedWhileHeld.store(closed.load() ? 1 : 0);
    };
    std::thread releaser([&] {
      ThreadTransaction mine(base);
      NxOnDemand handle(ref, base);
      NxObject* object = nullptr;
      const int got = handle.Get(object);
      HeldItem::held.store(&hold);
      forgotten.store(got < 0 ? got : object->Forget());
      holding.store(true);  // also when the load failed
    });
    while (!holding.load()) std::this_thread::yield();
    out.Result("close", base->Close());
    closed.store(true);
    releaser.join();
    HeldItem::held.store(nullptr);
    out.Result("closed while held", closedWhileHeld.load());
    out.Result("forget", forgotten.load());
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("close", -99), 0) << end.text;
  EXPECT_EQ(end.Result("closed while held", -99), 0) << end.text;
  EXPECT_EQ(end.Result("forget", -99), 0) << end.text;
}

}  // namespace
}  // namespace local_crash
