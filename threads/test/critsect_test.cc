#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "inc/nxinterlocked.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "threads/dld_critsect.h"
#include "threads/posix_critsect.h"
#include "sys/nxsolethread.h"
#include "threads/test/test_support.h"

namespace {

// Sets the deadlock-detection flag for the lifetime of the object.
class DetectionOn {
 public:
  DetectionOn() { __atomic_store_n(NxGetDeadLockDetectionEnabled(), 1u, __ATOMIC_RELAXED); }
  ~DetectionOn() { __atomic_store_n(NxGetDeadLockDetectionEnabled(), 0u, __ATOMIC_RELAXED); }
};

std::string Info(NxCritSect* section, int size = 256) {
  char buffer[256];
  section->GetInfo(buffer, size);
  return buffer;
}

// Both section kinds behave alike as recursive sections.
class RecursiveSection : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<NxCritSect> MakeSection(const char* name) {
    if (GetParam()) {
      DetectionOn on;
      return std::unique_ptr<NxCritSect>(NxCritSect::Make(name));
    }
    return std::unique_ptr<NxCritSect>(NxCritSect::Make(name));
  }
};

TEST_P(RecursiveSection, EnterThreeLeaveTwoKeepsOtherThreadWaiting) {
  auto section = MakeSection("S");
  EXPECT_EQ(dynamic_cast<NxDLDCritSect*>(section.get()) != nullptr, GetParam());
  section->Begin();
  section->Begin();
  section->Begin();
  section->Exit();
  section->Exit();
  EXPECT_EQ(section->OwningCount(), 1u);

  std::atomic<bool> entered{false};
  std::thread other([&] {
    section->Begin();
    entered = true;
    section->Exit();
  });
  while (section->WaitCount() == 0) std::this_thread::yield();  // the other thread blocks
  EXPECT_FALSE(entered.load());
  section->Exit();  // the third Exit frees it
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(section->OwningCount(), 0u);
}

TEST_P(RecursiveSection, ForceReleaseByNonOwnerChangesNothing) {
  auto section = MakeSection("S");
  section->Begin();
  section->Begin();
  std::thread other([&] { section->ForceRelease(); });
  other.join();
  EXPECT_EQ(section->OwningCount(), 2u);
  section->ForceRelease();  // the owner gives everything up
  EXPECT_EQ(section->OwningCount(), 0u);
  std::thread taker([&] {
    section->Begin();
    section->Exit();
  });
  taker.join();
}

// Threads that all want the section at once: each increment of a plain
// counter under it, some of them nested, must be kept; a lock that let two
// owners in or lost a sleeper's wake-up loses counts or hangs here.
TEST_P(RecursiveSection, ContendingThreadsEachGetItAloneAndNoneSleepsForever) {
  auto section = MakeSection("S");
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        section->Begin();
        if ((i + t) % 7 == 0) {
          section->Begin();  // a nested entry keeps the section
          ++counter;
          section->Exit();
        }
        ++counter;
        // Now and then an owner holds on, so that the others must sleep.
        if (i % 1000 == 0) std::this_thread::yield();
        section->Exit();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  long nested = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) nested += (i + t) % 7 == 0 ? 1 : 0;
  }
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds + nested);
  EXPECT_EQ(section->OwningCount(), 0u);
  EXPECT_EQ(section->WaitCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndDetecting, RecursiveSection, ::testing::Bool());

TEST(NxCritSect, FactoriesFollowTheDetectionFlag) {
  std::unique_ptr<NxCritSect> plain(NxCritSect::Make("p"));
  std::unique_ptr<NxCritSect> light(NxCritSect::MakeLight("l"));
  EXPECT_NE(dynamic_cast<PosixCritSect*>(plain.get()), nullptr);
  EXPECT_NE(dynamic_cast<PosixCritSect*>(light.get()), nullptr);
  DetectionOn on;
  std::unique_ptr<NxCritSect> detecting(NxCritSect::Make("d"));
  std::unique_ptr<NxCritSect> lightDetecting(NxCritSect::MakeLight("ld"));
  std::unique_ptr<NxCritSect> implementation(NxCritSect::MakeImplementation("i"));
  EXPECT_NE(dynamic_cast<NxDLDCritSect*>(detecting.get()), nullptr);
  EXPECT_NE(dynamic_cast<NxDLDCritSect*>(lightDetecting.get()), nullptr);
  EXPECT_NE(dynamic_cast<PosixCritSect*>(implementation.get()), nullptr);
  std::unique_ptr<NxCritSect> lock(NxMakeCritSectCritSect());
  EXPECT_STREQ(lock->GetName(), "DeadLockDetectionCS");
  EXPECT_NE(*NxGetCritSectCritSect(), nullptr);
}

TEST(NxCritSect, DummyDoesNothing) {
  std::unique_ptr<NxCritSect> dummy(NxCritSect::MakeDummy("dummy"));
  dummy->Begin();
  EXPECT_EQ(dummy->OwningCount(), 0u);
  dummy->Exit();
}

TEST(NxCritSect, GetInfoTexts) {
  std::unique_ptr<NxCritSect> plain(NxCritSect::Make("Plain"));
  plain->Begin();
  plain->Begin();
  EXPECT_EQ(Info(plain.get()), "Plain: owning count: 2l; wait count: 0l");
  EXPECT_EQ(Info(plain.get(), 8), "Plain: ");  // cut to the buffer
  plain->Exit();
  plain->Exit();

  DetectionOn on;
  std::unique_ptr<NxCritSect> a(NxCritSect::Make("A"));
  std::unique_ptr<NxCritSect> b(NxCritSect::Make("B"));
  EXPECT_EQ(Info(a.get()), "A: is available");
  a->Begin();
  char self[32];
  std::snprintf(self, sizeof self, "%p", static_cast<void*>(NxTLS::GetThreadLocalStorage()->self));
  EXPECT_EQ(Info(a.get()), std::string("A: owning thread: ") + self +
                               ", owning count: 1; wait count: 0");

  // The owner of A now waits for B, held by another thread.
  std::latch bTaken(1), release(1);
  std::thread holder([&] {
    b->Begin();
    bTaken.count_down();
    release.wait();
    b->Exit();
  });
  bTaken.wait();
  std::thread waiter([&] {
    // Waits for A, whose owner (this test's thread) will wait for B.
    a->Begin();
    a->Exit();
  });
  while (a->WaitCount() == 0) std::this_thread::yield();
  std::thread infoReader([&] {
    // Wait until the main thread is recorded as waiting for B.
    while (NxTLS* t = static_cast<NxDLDCritSect*>(a.get())->Owner()) {
      if (t->waitingFor.load() != nullptr) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(Info(a.get()), std::string("A: owning thread: ") + self +
                                 ", owning count: 1; wait count: 1; owner waiting for B");
    release.count_down();
  });
  b->Begin();  // blocks until the info was read
  b->Exit();
  a->Exit();
  infoReader.join();
  holder.join();
  waiter.join();
}

TEST(NxCritSect, ReleaseAllSynchronizationObjectsReleasesWhatTheThreadHolds) {
  std::unique_ptr<NxCritSect> first(NxCritSect::Make("first"));
  std::unique_ptr<NxCritSect> second(NxCritSect::Make("second"));
  std::unique_ptr<NxCritSect> other(NxCritSect::Make("other"));
  std::latch otherTaken(1), done(1);
  std::thread holder([&] {
    other->Begin();
    otherTaken.count_down();
    done.wait();
    other->Exit();
  });
  otherTaken.wait();
  std::thread dying([&] {
    first->Begin();
    first->Begin();
    second->Begin();
    ReleaseAllSynchronizationObjects();
  });
  dying.join();
  EXPECT_EQ(first->OwningCount(), 0u);
  EXPECT_EQ(second->OwningCount(), 0u);
  EXPECT_EQ(other->OwningCount(), 1u);  // held by a thread that did not ask
  first->Begin();
  first->Exit();
  done.count_down();
  holder.join();
}

// Shows which section an object installed.
class ExposedMTObj : public NxMTObj {
 public:
  NxCritSect* Installed() const { return __atomic_load_n(&myCS, __ATOMIC_ACQUIRE); }
};

// Four threads make the first use of fresh objects together, each holding
// the section for a few yields. Counts the rounds in which two threads were
// inside at once or the installed section was left with an owner count.
int RacingFirstUsesGoneWrong(int rounds) {
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    ExposedMTObj object;
    std::barrier together(4);
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    auto user = [&](bool isLong) {
      together.arrive_and_wait();
      isLong ? object.BeginLongCriticalSection() : object.BeginCriticalSection();
      if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
      for (int i = 0; i < 3; ++i) std::this_thread::yield();
      inside.fetch_sub(1);
      object.EndCriticalSection();
    };
    std::thread a(user, false), b(user, true), c(user, false), d(user, true);
    a.join();
    b.join();
    c.join();
    d.join();
    if (overlap.load() != 0 || object.Installed()->OwningCount() != 0) ++wrong;
  }
  return wrong;
}

TEST(NxMTObj, RacingFirstUsesInstallOneSection) {
  EXPECT_EQ(RacingFirstUsesGoneWrong(100), 0);  // one section served all four
}

// Block files and other objects are used from several threads without the
// threads context (no atomic-operations object): the first uses must still
// agree on one section, or a thread leaves a section it never entered and
// the object's section ends up held for good.
TEST(NxMTObj, RacingFirstUsesInstallOneSectionWithoutTheThreadsContext) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    // A section left held blocks the next thread for good: the alarm ends
    // such a child instead of letting it hang. It is far above the run's
    // time, even under the race detector on a loaded machine.
    alarm(240);
    ___NxExtendedContext(0);
    if (GetNxInterlocked() != nullptr) _exit(3);
    const int wrong = RacingFirstUsesGoneWrong(100);
    if (wrong != 0) {
      std::fprintf(stderr, "%d rounds went wrong\n", wrong);
      _exit(4);
    }
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.status << child.err;
}

TEST(NxTransactionContext, IdentityIsItsAddress) {
  NxTransactionContext context;
  EXPECT_EQ(context.GetID(), &context);
  EXPECT_EQ(context.cast2NxTransactionResource(), nullptr);
}

TEST(NxInterlocked, OperationsReturnThePreviousValue) {
  NxInterlocked* atomics = GetNxInterlocked();
  ASSERT_NE(atomics, nullptr);
  EXPECT_FALSE(atomics->IsGenericInterlocked());
  int a = 1, b = 2;
  void* slot = &a;
  EXPECT_EQ(atomics->Exchange(&slot, &b), &a);
  EXPECT_EQ(slot, &b);
  EXPECT_EQ(atomics->CompareExchange(&slot, &a, &a), &b);  // no match: unchanged
  EXPECT_EQ(slot, &b);
  EXPECT_EQ(atomics->CompareExchange(&slot, &a, &b), &b);
  EXPECT_EQ(slot, &a);

  // A 32-bit add touches exactly its 32 bits.
  struct {
    int counter;
    int neighbour;
  } pair = {0, 0x5A5A5A5A};
  EXPECT_EQ(atomics->ExchangeAdd(&pair.counter, -1), 0);
  EXPECT_EQ(pair.counter, -1);
  EXPECT_EQ(pair.neighbour, 0x5A5A5A5A);
  long long wide = 0x100000000LL;
  EXPECT_EQ(atomics->ExchangeAdd(&wide, -1LL), 0x100000000LL);
  EXPECT_EQ(wide, 0xFFFFFFFFLL);
}

TEST(NxInterlocked, ConcurrentAddsAreNotLost) {
  NxInterlocked* atomics = GetNxInterlocked();
  int counter = 0;
  long long wide = 0;
  auto adder = [&] {
    for (int i = 0; i < 10000; ++i) {
      atomics->ExchangeAdd(&counter, 1);
      atomics->ExchangeAdd(&wide, 2LL);
    }
  };
  std::thread a(adder), b(adder), c(adder);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_SEQ_CST), 30000);
  EXPECT_EQ(__atomic_load_n(&wide, __ATOMIC_SEQ_CST), 60000);
}

// A process that runs one thread takes and gives back sections and counts
// without locked instructions; the first thread it creates must still find
// a section taken that way held, wait for its owner, and see what the
// owner wrote before leaving. Each case runs in a process of its own (see
// NX_TEST_OWN_PROCESS), so that no thread ran before it.
TEST(SoleThreadSection, AThreadCreatedInsideSectionsTakenAloneWaitsUntilTheOwnerLeavesThem) {
  ASSERT_TRUE(NxSoleThread()) << "the case needs a process of its own that has run no thread";
  PosixCritSect section("sole");
  section.Begin();
  section.Begin();
  int written = 1;
  int seen = 0;
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.Begin();
    entered.store(true);
    seen = written;
    section.Exit();
  });
  EXPECT_FALSE(NxSoleThread());
  // The other thread sleeps on the section, unless a section taken alone
  // let it in.
  while (section.WaitCount() == 0 && !entered.load()) std::this_thread::yield();
  if (entered.load()) {
    section.Exit();
    section.Exit();
    other.join();
    FAIL() << "the created thread got into a section its owner holds";
  }
  written = 2;
  section.Exit();
  EXPECT_FALSE(entered.load()) << "left once of twice: still held";
  written = 3;
  section.Exit();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(section.OwningCount(), 0u);
  EXPECT_FALSE(section.IsOwnedByCaller());
}

TEST(SoleThreadCounters, AddsAloneAndThenFromManyThreadsAreNotLost) {
  ASSERT_TRUE(NxSoleThread()) << "the case needs a process of its own that has run no thread";
  std::atomic<u64> count{0};
  for (int i = 0; i < 1000; ++i) NxCountAdd<u64>(count, 3);
  NxCountSub<u64>(count, 1000);
  EXPECT_EQ(count.load(), 2000u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&count] {
      for (int i = 0; i < 20000; ++i) {
        NxCountAdd<u64>(count, 2);
        NxCountSub<u64>(count, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(NxSoleThread());
  EXPECT_EQ(count.load(), 2000u + 4u * 20000u);
}

}  // namespace
