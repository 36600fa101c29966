// Reader/writer scenarios, each step ordered by latches or by waiting for
// a thread to show up in the mutex's waiting counts.
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxrwmutex.h"
#include "inc/nxthread.h"
#include "threads/gen_rw_mutex.h"
#include "threads/test/test_support.h"

namespace {

class RWMutexTest : public ::testing::Test {
 protected:
  RWMutexTest() : mutex_(static_cast<NxGenRW_Mutex*>(NxRW_Mutex::Make(nullptr))) {}
  void Start(int mode) { ASSERT_EQ(mutex_->StartRW(mode, 0, nullptr, nullptr, nullptr, 0), 0); }
  void End(int mode) { ASSERT_EQ(mutex_->EndRW(mode, 0, nullptr), 0); }
  u32 Record() { return *NxTLSReaderWriterRecord(mutex_.get()); }
  std::string Info() {
    char buffer[1024];
    mutex_->GetInfo(buffer, sizeof buffer);
    return buffer;
  }
  void WaitForWaitingWriters(int n) {
    while (mutex_->WaitingWriters() < n) std::this_thread::yield();
  }
  void WaitForWaitingReaders(int n) {
    while (mutex_->WaitingReaders() < n) std::this_thread::yield();
  }

  std::unique_ptr<NxGenRW_Mutex> mutex_;
};

TEST_F(RWMutexTest, FreshMutexInfo) {
  EXPECT_EQ(Info(),
            "Owner:(nil); Wx:#0; Rx:cond-val: 0; Cond:RW_Exclusive: owning count: 0l; wait count: "
            "0l, wait_rd #0, wait_wr #0");
  EXPECT_FALSE(mutex_->IsWriter());
}

TEST_F(RWMutexTest, NestedReadersRegisterOnce) {
  Start(NxRW_READER);
  Start(NxRW_READER);
  Start(NxRW_READER);
  EXPECT_EQ(Record(), 3u);
  EXPECT_NE(Info().find("Rx:cond-val: 1;"), std::string::npos);  // registered once
  End(NxRW_READER);
  End(NxRW_READER);
  EXPECT_NE(Info().find("Rx:cond-val: 1;"), std::string::npos);
  End(NxRW_READER);
  EXPECT_NE(Info().find("Rx:cond-val: 0;"), std::string::npos);
  EXPECT_EQ(NxTLSRemoveReaderWriterRecord(mutex_.get()), 1);  // the record is gone
}

TEST_F(RWMutexTest, WriterNestsAsReaderAndWriter) {
  Start(NxRW_WRITER);
  Start(NxRW_READER);
  Start(NxRW_WRITER);
  EXPECT_EQ(Record(), (2u << 16) | 1u);
  EXPECT_NE(Info().find("Wx:#2;"), std::string::npos);
  EXPECT_TRUE(mutex_->IsWriter());
  End(NxRW_WRITER);
  End(NxRW_READER);
  End(NxRW_WRITER);
  EXPECT_FALSE(mutex_->IsWriter());
  EXPECT_NE(Info().find("Owner:(nil)"), std::string::npos);
  EXPECT_NE(Info().find("Rx:cond-val: 0;"), std::string::npos);
}

TEST_F(RWMutexTest, WriterWaitsForLastReaderAndNewReaderQueuesBehindIt) {
  Start(NxRW_READER);  // thread A: this test's thread
  std::atomic<bool> writing{false}, lateReaderIn{false};
  std::thread writer([&] {
    Start(NxRW_WRITER);
    writing = true;
    EXPECT_FALSE(lateReaderIn.load());  // the late reader queued behind
    End(NxRW_WRITER);
  });
  WaitForWaitingWriters(1);
  std::thread lateReader([&] {
    Start(NxRW_READER);
    lateReaderIn = true;
    EXPECT_TRUE(writing.load());
    End(NxRW_READER);
  });
  WaitForWaitingReaders(1);
  // A nested entry of a thread that already reads costs no lock.
  Start(NxRW_READER);
  End(NxRW_READER);
  EXPECT_FALSE(writing.load());
  End(NxRW_READER);  // the last reader leaves: the writer goes on
  writer.join();
  lateReader.join();
  EXPECT_TRUE(lateReaderIn.load());
}

// Readers (some entering twice, some upgrading for a moment) and writers
// on one mutex: a writer's two plain stores are never seen half-way, and
// every writer gets its turns while readers keep coming. Under
// ThreadSanitizer a reader let in beside a writer is a reported race.
TEST_F(RWMutexTest, ReadersAndWritersSideBySideNeverOverlap) {
  constexpr int kReaders = 4;
  constexpr int kWriters = 2;
  constexpr int kWrites = 300;
  long first = 0, second = 0;  // guarded by the mutex
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kReaders; ++n) {
    threads.emplace_back([&, n] {
      for (long i = 0; writersLeft.load() > 0 || i < 100; ++i) {
        Start(NxRW_READER);
        if (i % 3 == 0) Start(NxRW_READER);  // a nested entry
        if (first != second) torn.fetch_add(1);
        if (n == 0 && i % 50 == 0) {
          // An upgrade for a moment: the reader writes, then reads again.
          Start(NxRW_UPGRADE);
          ++first;
          ++second;
          End(NxRW_UPGRADE);
        }
        if (i % 3 == 0) End(NxRW_READER);
        End(NxRW_READER);
        reads.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < kWriters; ++n) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        Start(NxRW_WRITER);
        ++first;
        std::this_thread::yield();  // a reader let in now sees the pair torn
        ++second;
        End(NxRW_WRITER);
      }
      writersLeft.fetch_sub(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(first, kWriters * kWrites);
  EXPECT_EQ(first, second);
  EXPECT_GE(reads.load(), kReaders * 100);
  EXPECT_EQ(mutex_->RegisteredReaders(), 0u);
  EXPECT_NE(Info().find("Rx:cond-val: 0; Cond:RW_Exclusive: owning count: 0l"), std::string::npos)
      << Info();
}

TEST_F(RWMutexTest, LoneReaderUpgradesAtOnce) {
  Start(NxRW_READER);
  Start(NxRW_READER);
  Start(NxRW_UPGRADE);
  EXPECT_TRUE(mutex_->IsWriter());
  EXPECT_EQ(Record(), (1u << 16) | 2u);
  End(NxRW_UPGRADE);
  EXPECT_EQ(Record(), 2u);  // a reader again, entries unchanged
  EXPECT_NE(Info().find("Rx:cond-val: 1;"), std::string::npos);
  End(NxRW_READER);
  End(NxRW_READER);
}

TEST_F(RWMutexTest, UpgradeWaitsForTheOtherReader) {
  std::latch otherReads(1), release(1);
  std::thread other([&] {
    Start(NxRW_READER);
    otherReads.count_down();
    release.wait();
    End(NxRW_READER);
  });
  otherReads.wait();
  Start(NxRW_READER);
  std::atomic<bool> upgraded{false};
  std::thread watcher([&] {
    WaitForWaitingWriters(1);  // the upgrade waits
    EXPECT_FALSE(upgraded.load());
    release.count_down();
  });
  Start(NxRW_UPGRADE);
  upgraded = true;
  EXPECT_TRUE(mutex_->IsWriter());
  End(NxRW_UPGRADE);
  End(NxRW_READER);
  other.join();
  watcher.join();
}

TEST_F(RWMutexTest, PermanentUpgradeGivesOneReaderEntryUp) {
  Start(NxRW_READER);
  Start(NxRW_UPGRADE_PERMANENT);
  EXPECT_EQ(Record(), 1u << 16);
  End(NxRW_WRITER);
  EXPECT_EQ(NxTLSRemoveReaderWriterRecord(mutex_.get()), 1);  // nothing left
  EXPECT_NE(Info().find("Rx:cond-val: 0;"), std::string::npos);
  // Another thread can write now.
  std::thread writer([&] {
    Start(NxRW_WRITER);
    End(NxRW_WRITER);
  });
  writer.join();
}

TEST_F(RWMutexTest, ForceReleaseGivesUpEveryEntry) {
  std::thread dying([&] {
    Start(NxRW_READER);
    Start(NxRW_UPGRADE);
    Start(NxRW_READER);
    mutex_->ForceRelease();
    EXPECT_EQ(NxTLSRemoveReaderWriterRecord(mutex_.get()), 1);
  });
  dying.join();
  EXPECT_FALSE(mutex_->IsWriter());
  Start(NxRW_WRITER);  // nobody reads or writes any more
  End(NxRW_WRITER);
}

// A thread in two mutexes at once holds a record for each, the newer one
// first in its list; leaving either mutex for the last time takes away its
// own record, whichever place it has, and leaves the other one's entries.
TEST(NxGenRW_Mutex, LeavingOneOfTwoMutexesKeepsTheOthersRecord) {
  struct Case {
    int mode;
    u32 entered;      // the record of one entry in that mode
    bool newerFirst;  // leaves the mutex entered last first
  };
  const Case cases[] = {
      {NxRW_READER, 1u, true},
      {NxRW_READER, 1u, false},
      {NxRW_WRITER, 1u << 16, true},
      {NxRW_WRITER, 1u << 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode
                                      << (c.newerFirst ? ", newer first" : ", older first"));
    std::unique_ptr<NxRW_Mutex> older(NxRW_Mutex::Make(nullptr));
    std::unique_ptr<NxRW_Mutex> newer(NxRW_Mutex::Make(nullptr));
    std::thread t([&] {
      ASSERT_EQ(older->StartRW(c.mode, 0, nullptr, nullptr, nullptr, 0), 0);
      ASSERT_EQ(newer->StartRW(c.mode, 0, nullptr, nullptr, nullptr, 0), 0);
      NxRW_Mutex* left = c.newerFirst ? newer.get() : older.get();
      NxRW_Mutex* kept = c.newerFirst ? older.get() : newer.get();
      ASSERT_EQ(left->EndRW(c.mode, 0, nullptr), 0);
      EXPECT_EQ(*NxTLSReaderWriterRecord(kept), c.entered);
      EXPECT_EQ(NxTLSRemoveReaderWriterRecord(left), 1);  // its record is gone
      ASSERT_EQ(kept->EndRW(c.mode, 0, nullptr), 0);
      EXPECT_EQ(NxTLSRemoveReaderWriterRecord(kept), 1);
      EXPECT_EQ(NxTLSRemoveReaderWriterRecord(left), 1);
    });
    t.join();
    // A record dropped in the wrong place leaves a reader registered: a
    // writer would wait for it for ever.
    if (::testing::Test::HasFailure()) return;
    // Both free again: another thread writes in each.
    for (NxRW_Mutex* m : {older.get(), newer.get()}) {
      std::thread writer([m] {
        EXPECT_EQ(m->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(m->EndRW(NxRW_WRITER, 0, nullptr), 0);
      });
      writer.join();
    }
  }
}

TEST_F(RWMutexTest, SetWriterMovesTheLevel) {
  mutex_->SetWriter(1);
  EXPECT_TRUE(mutex_->IsWriter());
  mutex_->SetWriter(0);
  EXPECT_FALSE(mutex_->IsWriter());
}

TEST(NxRW_Mutex, InterfaceDoesNothing) {
  NxRW_Mutex plain;
  EXPECT_STREQ(plain.GetName(), "RW_Mutex");
  EXPECT_EQ(plain.StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(plain.IsWriter());
  char buffer[64];
  plain.GetInfo(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Owner:??; Wx:??; Rx:??");
  int result = -7;
  std::unique_ptr<NxRW_Mutex> made(NxRW_Mutex::Make(&result));
  EXPECT_EQ(result, 0);
}

TEST(NxRW_Mutex, ImplicitPropagationEndsTheProcess) {
  nxtest::TempDir dir;
  const nxtest::ChildResult child = nxtest::RunInChild(dir.path(), [] {
    NxRW_Mutex* mutex = NxRW_Mutex::Make(nullptr);
    mutex->StartRW(NxRW_READER, 0, nullptr, nullptr, nullptr, 0);
    mutex->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0);
  });
  EXPECT_TRUE(child.Aborted()) << child.err;
  EXPECT_NE(child.err.find("Implicit propagation reader -> writer."), std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("IMPLICIT PROPAGATION READER->WRITER! Please call technical support."),
            std::string::npos);
}

}  // namespace
