#include <pthread.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "inc/nxcond.h"
#include "inc/nxrwmutex.h"
#include "inc/nxthread.h"
#include "threads/report.h"

namespace {

// A thread whose work waits for a latch and records its stack size.
class LatchThread : public NxThread {
 public:
  LatchThread(std::latch* release, int deleteWhenDone = 0)
      : NxThread("latch", "Test", deleteWhenDone), release_(release) {}
  void* Work(void*) override {
    runs.fetch_add(1);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stackBytes = size;
      pthread_attr_destroy(&attr);
    }
    if (release_ != nullptr) release_->wait();
    return reinterpret_cast<void*>(7);
  }
  std::atomic<int> runs{0};
  std::atomic<size_t> stackBytes{0};

 private:
  std::latch* release_;
};

class CountedThread : public NxThread {
 public:
  explicit CountedThread(std::atomic<int>* destroyed)
      : NxThread("counted", nullptr, 1), destroyed_(destroyed) {}
  ~CountedThread() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

TEST(NxThread, StartOnRunningThreadStartsNothingAndFinishedThreadRestarts) {
  std::latch release(1);
  NxResourceWatcher running;
  LatchThread thread(&release);
  thread.SetThreadCounter(&running);
  EXPECT_EQ(thread.GetStatus(), NxTHREAD_NEW);
  ASSERT_EQ(thread.Start(nullptr), 0);
  EXPECT_EQ(thread.GetStatus(), NxTHREAD_RUNNING);
  EXPECT_EQ(thread.Start(nullptr), 0);  // running: nothing happens
  release.count_down();
  running.WaitForZero(0);
  EXPECT_EQ(thread.GetStatus(), NxTHREAD_FINISHED);
  EXPECT_EQ(thread.GetResult(), reinterpret_cast<void*>(7));
  EXPECT_EQ(thread.runs.load(), 1);

  ASSERT_EQ(thread.Start(nullptr), 0);  // finished: runs again
  running.WaitForZero(0);
  EXPECT_EQ(thread.runs.load(), 2);
  EXPECT_EQ(thread.GetStatus(), NxTHREAD_FINISHED);
}

TEST(NxThread, RacingStartsRunOneThread) {
  for (int round = 0; round < 20; ++round) {
    std::latch release(1);
    NxResourceWatcher running;
    LatchThread thread(&release);
    thread.SetThreadCounter(&running);
    std::barrier together(2);
    auto starter = [&] {
      together.arrive_and_wait();
      EXPECT_EQ(thread.Start(nullptr), 0);
    };
    std::thread a(starter), b(starter);
    a.join();
    b.join();
    release.count_down();
    running.WaitForZero(0);
    EXPECT_EQ(thread.runs.load(), 1) << "round " << round;
  }
}

TEST(NxThread, AutoDeleteFreesThePlainOneKeepsItsStatus) {
  std::atomic<int> destroyed{0};
  NxResourceWatcher running;
  auto* autoThread = new CountedThread(&destroyed);
  autoThread->SetThreadCounter(&running);
  ASSERT_EQ(autoThread->Start(nullptr), 0);
  running.WaitForZero(0);  // counted down after the object was destroyed
  EXPECT_EQ(destroyed.load(), 1);

  LatchThread plain(nullptr);
  plain.SetThreadCounter(&running);
  ASSERT_EQ(plain.Start(nullptr), 0);
  running.WaitForZero(0);
  EXPECT_EQ(plain.GetStatus(), NxTHREAD_FINISHED);
}

// Start hands back only once the new thread is counted and running, and
// the hand-over outlives neither side: threads that end at once and delete
// themselves leave nothing behind (the sanitizers watch the hand-over).
TEST(NxThread, StartReturnsOnceTheThreadIsCountedAndRunning) {
  std::latch release(1);
  NxResourceWatcher running;
  LatchThread held(&release);
  held.SetThreadCounter(&running);
  ASSERT_EQ(held.Start(nullptr), 0);
  EXPECT_EQ(running.Counter(), 1);
  EXPECT_EQ(held.GetStatus(), NxTHREAD_RUNNING);

  std::atomic<int> destroyed{0};
  constexpr int kShortLived = 64;
  for (int i = 0; i < kShortLived; ++i) {
    auto* thread = new CountedThread(&destroyed);
    thread->SetThreadCounter(&running);
    ASSERT_EQ(thread->Start(nullptr), 0) << "thread " << i;
  }
  release.count_down();
  running.WaitForZero(0);
  EXPECT_EQ(destroyed.load(), kShortLived);
  EXPECT_EQ(held.runs.load(), 1);
}

// The C library keeps the stacks of finished threads and hands a kept stack
// of up to four times the size asked to a new thread, so what a thread gets
// depends on the threads that ran before it in the process. A finished
// thread whose stack alone is larger than what the library keeps (40 MiB)
// makes it give back every stack it kept.
void ForgetKeptThreadStacks() {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size_t{64} << 20), 0);
  pthread_t big;
  ASSERT_EQ(pthread_create(&big, &attributes, [](void*) -> void* { return nullptr; }, nullptr), 0);
  ASSERT_EQ(pthread_join(big, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

TEST(NxThread, StackSelectorsGiveTheSizesAsked) {
  struct Case {
    int selector;
    size_t bytes;
  };
  const Case cases[] = {{NxTHREAD_STACK_SMALL, 32768},
                        {NxTHREAD_STACK_STANDARD, 0x200000},
                        {65536, 65536},
                        {0x300000, 0x300000}};
  for (const Case& c : cases) {
    ForgetKeptThreadStacks();
    NxResourceWatcher running;
    LatchThread thread(nullptr);
    thread.SetThreadCounter(&running);
    thread.SetStackSize(c.selector);
    ASSERT_EQ(thread.Start(nullptr), 0);
    running.WaitForZero(0);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer raises small stacks to a minimum of its own.
    EXPECT_GE(thread.stackBytes.load(), c.bytes) << "selector " << c.selector;
#else
    EXPECT_EQ(thread.stackBytes.load(), c.bytes) << "selector " << c.selector;
#endif
  }
}

TEST(NxThread, ImpossibleStackSizeFailsWithItsCode) {
  LatchThread thread(nullptr);
  thread.SetStackSize(100);  // below the system's minimum
  EXPECT_EQ(thread.Start(nullptr), ERR_NX_RESOURCE_LIMIT_REACHED);
  EXPECT_EQ(thread.runs.load(), 0);
  EXPECT_EQ(thread.GetStatus(), NxTHREAD_NEW);  // may be started again
}

TEST(NxThread, SmallFunctions) {
  EXPECT_EQ(long2NxThreadPriority(3), NxTHREAD_PRIORITY_UNCHANGED);
  EXPECT_EQ(long2NxThreadPriority(-2), NxTHREAD_PRIORITY_LOWEST);
  EXPECT_EQ(long2NxThreadPriority(-4), NxTHREAD_PRIORITY_UNCHANGED);
  EXPECT_EQ(long2NxThreadPriority(2), NxTHREAD_PRIORITY_HIGHEST);
  EXPECT_GE(NxGetNumberOfLogicalProcessors(), 1);
  EXPECT_EQ(NxGetNumberOfPhysicalProcessors(), NxGetNumberOfLogicalProcessors());
  EXPECT_FALSE(NxIsDebuggerPresent());
  NxThread idle("idle", nullptr, 0);
  EXPECT_EQ(idle.GetOSThreadInfo(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(idle.Suspend(), 0);
  EXPECT_EQ(idle.GetStatus(), NxTHREAD_NEW);  // no system thread: nothing changes
}

TEST(NxTLS, RecordsPerThreadAndAttachCounting) {
  NxTLS* mine = NxTLS::GetThreadLocalStorage();
  EXPECT_EQ(mine->self, mine);
  EXPECT_EQ(NxTLS::GetThreadLocalStorage(), mine);
  NxTLS* other = nullptr;
  std::thread t([&] {
    NxTLS* attached = NxThreadAttach();
    EXPECT_EQ(attached->attachCount, 1u);
    EXPECT_EQ(NxThreadAttach(), attached);
    EXPECT_EQ(attached->attachCount, 2u);
    NxThreadDetach(nullptr);
    EXPECT_EQ(attached->attachCount, 1u);
    other = attached;
    NxTLSSetAsyncWatcherThread();
    EXPECT_EQ(NxTLSisAsyncWatcherThread(), 1u);
    NxThreadDetach(nullptr);  // destroys the record
    EXPECT_EQ(NxTLSisAsyncWatcherThread(), 0u);  // no record now, not the one that went
    EXPECT_NE(NxTLS::GetThreadLocalStorage(), nullptr);  // attached again on use
    EXPECT_EQ(NxTLSisAsyncWatcherThread(), 0u);
  });
  t.join();
  EXPECT_NE(other, mine);
}

TEST(NxTLS, ReaderWriterRecordsAndSpareReuse) {
  const auto* m1 = reinterpret_cast<const NxRW_Mutex*>(0x1000);
  const auto* m2 = reinterpret_cast<const NxRW_Mutex*>(0x2000);
  std::thread t([&] {
    u32* r1 = NxTLSReaderWriterRecord(m1);
    EXPECT_EQ(*r1, 0u);
    *r1 = 5;
    EXPECT_EQ(NxTLSReaderWriterRecord(m1), r1);
    u32* r2 = NxTLSReaderWriterRecord(m2);
    EXPECT_NE(r2, r1);
    EXPECT_EQ(NxTLSRemoveReaderWriterRecord(m1), 0);
    EXPECT_EQ(NxTLSRemoveReaderWriterRecord(m1), 1);  // no record any more
    NxTLS* tls = NxTLS::GetThreadLocalStorage();
    ASSERT_NE(tls->spareRWRecord, nullptr);
    u32* again = NxTLSReaderWriterRecord(m1);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(again, r1);  // the spare record was reused
    EXPECT_EQ(tls->spareRWRecord, nullptr);
    // Records of two mutexes left are both kept, the last left first
    // reused: going in and out of both again allocates nothing.
    EXPECT_EQ(NxTLSRemoveReaderWriterRecord(m1), 0);
    EXPECT_EQ(NxTLSRemoveReaderWriterRecord(m2), 0);
    EXPECT_EQ(NxTLSReaderWriterRecord(m1), r2);
    EXPECT_EQ(NxTLSReaderWriterRecord(m2), r1);
    EXPECT_EQ(tls->spareRWRecord, nullptr);
  });
  t.join();
}

TEST(NxTLS, ConditionAndAsyncWatcherMark) {
  std::thread t([] {
    EXPECT_EQ(NxTLSisAsyncWatcherThread(), 0u);
    NxTLSSetAsyncWatcherThread();
    EXPECT_EQ(NxTLSisAsyncWatcherThread(), 1u);
    Condition** cond = TLSGetCondition();
    ASSERT_NE(*cond, nullptr);
    EXPECT_STREQ((*cond)->GetName(), "TLS Cond");
    EXPECT_EQ(TLSGetCondition(), cond);
  });
  t.join();
}

}  // namespace
