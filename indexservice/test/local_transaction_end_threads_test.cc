// Transactions that end on one thread while other threads read the same
// objects of a local database: ending a transaction takes its clients off
// every object descriptor, and reads rewrite parts of those descriptors
// meanwhile. Every read must still deliver its object whole, and every
// transaction end must leave nothing behind. These run threads and run
// again under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

// Transactions chosen by thread: each thread's reads, and their locks,
// belong to the transaction of that thread.
class LocalTransactionEndThreads : public LocalSessionTest {
 protected:
  LocalTransactionEndThreads() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {
    behaviour_ = NxTransactionByThread;
  }
};

// Stores n items of seeds 1..n in the calling thread's running
// transaction; refs get their references. 0 or the first failure.
int StoreItems(NxBase* base, int n, std::vector<NxRef>& refs) {
  for (int i = 0; i < n; ++i) {
    auto* item = new example::Item();
    item->Fill(static_cast<u32>(i + 1));
    int rc = item->Assign(base);
    if (rc >= 0) rc = item->Store();
    NxRef ref;
    if (rc >= 0) refs.push_back(item->GetRef(ref));
    (void)item->Forget();  // the commit writes it
    if (rc < 0) return rc;
  }
  return 0;
}

// Reads every item by its reference in the calling thread's transaction,
// under `lock` when given: 0, the first failed read, or 1 when an item
// read is not the one stored under its seed (seeds 1..refs.size(), in
// order).
int ReadAll(NxBase* base, const std::vector<NxRef>& refs, const NxLockSpec* lock) {
  for (size_t i = 0; i < refs.size(); ++i) {
    NxOnDemand od(refs[i], base);
    NxObject* object = nullptr;
    const int rc = od.Get(object, lock != nullptr ? lock : NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    const bool whole = static_cast<example::Item*>(object)->Matches(static_cast<u32>(i + 1));
    (void)od.Unget(object);  // a read object is handed back whole
    if (!whole) return 1;
  }
  return 0;
}

// One thread begins a transaction, reads the shared items in it under a
// read lock, commits and ends it, round after round; two readers read the
// same items without locks on transactions of their own, each ended after
// its round too. Each end deregisters its clients from descriptors the
// other threads are loading into at that moment. Afterwards a new
// transaction write-locks every item: no ended transaction holds one.
TEST_F(LocalTransactionEndThreads, TransactionsEndingBesideReadsOfTheSameItemsLeaveEveryReadWhole) {
  constexpr int kReaders = 2;
  constexpr int kRounds = 25;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    {
      ThreadTransaction maker(base);
      if (!out.Ok("Begin", maker.txn().Begin()) || !out.Ok("StoreItems", StoreItems(base, 12, refs)) ||
          !out.Ok("Commit", maker.txn().Commit())) {
        return;
      }
    }
    std::atomic<int> errors{0}, wrong{0};
    std::latch start(kReaders + 1);
    const NxLockSpec read(NxLK_READvWRITE, NxFLAT);
    auto rounds = [&](bool committing) {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        ThreadTransaction mine(base);  // ended, and deregistered, with the round
        int rc = mine.registered();
        if (rc >= 0 && committing) rc = mine.txn().Begin();
        const int got = rc >= 0 ? ReadAll(base, refs, committing ? &read : nullptr) : 0;
        if (rc >= 0 && committing) rc = got >= 0 ? mine.txn().Commit() : mine.txn().Abort();
        if (rc < 0 || got < 0) errors.store(rc < 0 ? rc : got);
        if (got == 1) ++wrong;
      }
    };
    std::thread writer([&] { rounds(true); });
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) readers.emplace_back([&] { rounds(false); });
    writer.join();
    for (std::thread& reader : readers) reader.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
    ThreadTransaction after(base);
    int locked = after.txn().Begin();
    const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
    for (const NxRef& ref : refs) {
      NxOnDemand od(ref, base);
      if (locked >= 0) locked = od.Lock(&write, NxNIL_WATCHSPEC);
    }
    (void)after.txn().Abort();  // the locks go with it
    out.Result("locked", locked);
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
  EXPECT_GE(end.Result("locked", -99), 0) << end.text;
}

}  // namespace
}  // namespace local_crash
