// Lock guards and the transaction-aware reader/writer mutex: which mode a
// guard takes, what it holds for its scope, and how transaction writers,
// readers and plain writers of two resources meet. Threads meet at
// latches; a waiter is seen through the mutex's count of resource waits.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "inc/nxbase.h"
#include "inc/nxroot.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxrwtmutex.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::FakeResource;

class TestBase : public NxBase {
 public:
  explicit TestBase(NxCommMode mode = NxCM_LOCAL) : mode_(mode) {}
  NxCommMode GetCommMode() const override { return mode_; }

 private:
  NxCommMode mode_;
};

// Spins (yielding) until the condition holds; the state it waits for is
// one the other thread reaches without help.
template <class Condition>
void Await(Condition condition) {
  while (!condition()) NxThreadSwitch();
}

TEST(ShareExclusiveChecker, ChoosesItsModeFromTheArgumentsAndTheBase) {
  nxtest::StartedKernel kernel;
  ASSERT_EQ(kernel.result(), 1);
  NxThreadMgr plain(nullptr, NxTHREADMGR_ALL_CS);
  NxThreadMgr lessExclusive(nullptr, NxTHREADMGR_LESS_EXCLUSIVE_COMMIT);
  struct Case {
    NxCommMode comm;
    NxThreadMgr* tm;
    i32 clientLevel;
    u16 shared;
    u16 less;
    int mode;
  } cases[] = {
      {NxCM_LOCAL, &plain, 4, 1, 0, NxMTX_SHARED},
      {NxCM_LOCAL, &plain, 4, 0, 0, NxMTX_EXCLUSIVE},
      {NxCM_LOCAL, &plain, 4, 0, 1, NxMTX_EXCLUSIVE},  // no less exclusive commits
      {NxCM_LOCAL, &lessExclusive, 4, 0, 1, NxMTX_EXCLUSIVE_FOR_TRANSACTION},
      {NxCM_LOCAL, &lessExclusive, 4, 0, 0, NxMTX_EXCLUSIVE},
      {NxCM_CLIENT, &lessExclusive, 5, 0, 1, NxMTX_SHARED},  // client above level 4
      {NxCM_CLIENT, &plain, 4, 0, 0, NxMTX_EXCLUSIVE},
      {NxCM_LOCAL, &plain, 9, 0, 0, NxMTX_EXCLUSIVE},  // the client level is for clients
  };
  const i32 saved = pNIXO->clientConcurrencyLevel;
  for (const Case& c : cases) {
    TestBase base(c.comm);
    base.SetThreadMgr(c.tm);
    pNIXO->clientConcurrencyLevel = c.clientLevel;
    EXPECT_EQ(ShareExclusiveChecker::ChooseMode(&base, c.shared, c.less), c.mode)
        << c.comm << " " << c.clientLevel << " " << c.shared << c.less;
  }
  pNIXO->clientConcurrencyLevel = saved;
}

TEST(CSChecker, HoldsItsSectionForItsScopeOnly) {
  NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
  NxCritSect* section = tm.GetCriticalSection(NxCS_NX_MGR, 0);
  TestBase base;
  base.SetThreadMgr(&tm);
  {
    CSChecker outer("outer", NxCS_NX_MGR, &tm);
    EXPECT_EQ(section->OwningCount(), 1u);
    {
      CSChecker inner("inner", NxCS_NX_MGR, &base);
      EXPECT_EQ(section->OwningCount(), 2u);
      CSCheckerCond no("no", NxCS_NX_MGR, &tm, 0);
      EXPECT_EQ(section->OwningCount(), 2u);
      CSCheckerCond yes("yes", NxCS_NX_MGR, &tm, 1);
      EXPECT_EQ(section->OwningCount(), 3u);
    }
    EXPECT_EQ(section->OwningCount(), 1u);
  }
  EXPECT_EQ(section->OwningCount(), 0u);
  NxThreadMgr none(nullptr, NxTHREADMGR_NONE_CS);
  CSChecker nothing("nothing", NxCS_NX_MGR, &none);  // level 0: no lock at all
  CSChecker noManager("none", NxCS_NX_MGR, static_cast<NxThreadMgr*>(nullptr));
}

// A level-12 thread manager over a transaction-aware mutex.
struct LessExclusiveWorld {
  LessExclusiveWorld()
      : mutex(NxRW_Mutex::MakeT(&made)),
        tm(nullptr, NxTHREADMGR_LESS_EXCLUSIVE_COMMIT, 0, mutex),
        a(&base),
        b(&base) {
    base.SetThreadMgr(&tm);
  }
  int made = -7;
  NxGenRWT_Mutex* mutex;  // owned by tm
  NxThreadMgr tm;
  TestBase base;
  FakeResource a;
  FakeResource b;
};

TEST(NxGenRWT_Mutex, TransactionWritersOfTwoResourcesWorkSideBySide) {
  LessExclusiveWorld w;
  ASSERT_EQ(w.made, 0);
  // The thread manager serialises its writers with section 25; the mutex
  // itself lets transaction writers of different resources in together.
  std::latch bothIn(2);
  auto writer = [&](FakeResource* r) {
    NxTransactionResource* held = r;
    ASSERT_EQ(w.mutex->StartRW(NxRW_READER, 1, &w.base, nullptr, &held, 0xFFFFFFFFu), 0);
    EXPECT_NE(r->rwFlags.load() & NxTR_TRANSACTION_WRITER, 0);
    bothIn.arrive_and_wait();  // each waits for the other: both hold at once
    ASSERT_EQ(w.mutex->EndRW(NxRW_READER, 1, held), 0);
  };
  std::thread ta(writer, &w.a), tb(writer, &w.b);
  ta.join();
  tb.join();
  EXPECT_EQ(w.a.rwFlags.load(), 0);
  EXPECT_EQ(w.a.readerCount.load(), 0u);
}

TEST(NxGenRWT_Mutex, AReaderWaitsForItsResourcesWriterOnly) {
  LessExclusiveWorld w;
  std::latch writing(1), release(1);
  std::thread writer([&] {
    MTXCheckerT guard("writer", NxMTX_EXCLUSIVE_FOR_TRANSACTION, &w.base, nullptr, &w.a);
    writing.count_down();
    release.wait();
  });
  writing.wait();
  // Readers of the other resource go in and out while A is written.
  std::thread otherReader([&] {
    ShareExclusiveChecker guard("reader of b", &w.base, &w.b, 1, 0);
    EXPECT_EQ(w.b.readerCount.load(), 1u);
  });
  otherReader.join();
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    ShareExclusiveChecker guard("reader of a", &w.base, &w.a, 1, 0);
    entered = true;
  });
  Await([&] { return w.mutex->ResourceWaiters() == 1; });
  EXPECT_FALSE(entered.load());
  release.count_down();
  writer.join();
  reader.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(w.a.readerCount.load(), 0u);
}

TEST(NxGenRWT_Mutex, AWriterDoesNotHoldTheResourceSectionWhileItsReadersFinish) {
  LessExclusiveWorld w;
  std::latch counted(1), writerWaits(1);
  std::thread reader([&] {
    // A shared guard counts in on the resource, then needs its section.
    NxTransactionResource* r = &w.a;
    (void)w.tm.BeginReader("reader", nullptr, &r);
    counted.count_down();
    writerWaits.wait();
    w.a.BeginCriticalSection();
    w.a.EndCriticalSection();
    (void)w.tm.EndReader("reader", r);
  });
  counted.wait();
  std::thread writer([&] {
    MTXCheckerT guard("writer", NxMTX_EXCLUSIVE_FOR_TRANSACTION, &w.base, nullptr, &w.a);
  });
  Await([&] { return w.mutex->ResourceWaiters() == 1; });
  writerWaits.count_down();
  reader.join();
  writer.join();
  EXPECT_EQ(w.a.rwFlags.load(), 0);
}

TEST(NxGenRWT_Mutex, NestedSharedHoldsOnlyCount) {
  LessExclusiveWorld w;
  {
    ShareExclusiveChecker outer("outer", &w.base, &w.a, 1, 0);
    {
      ShareExclusiveChecker inner("inner", &w.base, &w.a, 1, 0);
      EXPECT_EQ(w.a.readerCount.load(), 1u);
    }
    EXPECT_EQ(w.a.readerCount.load(), 1u);  // the first hold stays
  }
  EXPECT_EQ(w.a.readerCount.load(), 0u);
  MTXChecker exclusive("exclusive", NxMTX_EXCLUSIVE, &w.base);  // nobody left inside
  EXPECT_TRUE(w.mutex->IsWriter());
}

TEST(NxGenRWT_Mutex, WithoutTransactionsItIsThePlainMutex) {
  LessExclusiveWorld w;
  ASSERT_EQ(w.mutex->SetUseWithoutTransaction(), 0);
  std::latch bothIn(2);
  auto writer = [&] {
    NxTransactionResource* held = &w.a;
    ASSERT_EQ(w.mutex->StartRW(NxRW_READER, 1, &w.base, nullptr, &held, 0xFFFFFFFFu), 0);
    EXPECT_EQ(w.a.rwFlags.load(), 0);  // the resource is not touched
    bothIn.arrive_and_wait();           // two writers of one resource: plain readers
    ASSERT_EQ(w.mutex->EndRW(NxRW_READER, 1, held), 0);
  };
  std::thread t1(writer), t2(writer);
  t1.join();
  t2.join();
  EXPECT_EQ(w.a.readerCount.load(), 0u);
}

TEST(NxGenRWT_MutexDeathTest, APlainWriterOverAReaderHoldEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LessExclusiveWorld w;
        NxTransactionResource* r = &w.a;
        (void)w.mutex->StartRW(NxRW_READER, 0, &w.base, nullptr, &r, 0xFFFFFFFFu);
        (void)w.mutex->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0xFFFFFFFFu);
      },
      "IMPLICIT PROPAGATION READER->WRITER");
}

}  // namespace
