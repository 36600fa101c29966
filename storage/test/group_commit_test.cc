// Group commit of durable commits: a commit made while another thread
// commits is logged without a sync, waits above the files until a shared
// sync covers it, and reaches the files in commit order; a failed shared
// sync refuses every later operation; no acknowledged commit is lost when
// the process dies or the power fails while 8 threads commit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxsec.h"
#include "inc/nxerror.h"
#include "inc/nxlockwaits.h"
#include "inc/nxrwmutex.h"
#include "inc/nxsynch.h"
#include "storage/file_transaction.h"
#include "storage/log_sync.h"
#include "storage/tb_file.h"
#include "storage/test/cluster_file_util.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

constexpr u32 kClusters = 32;
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;
constexpr unsigned kThreads = 8;
// Cluster 1 holds the sum of every thread's counter; thread t keeps its
// counter in clusters 2 + 2t and 3 + 2t, which must agree.
constexpr u32 kTotal = 1;
constexpr u32 CounterCluster(unsigned thread) { return 2 + 2 * thread; }


struct Db {
  std::unique_ptr<FileTransactionManager> manager;
  tbh_t* file = nullptr;
  int open_result = 0;
  // The database's locks, as the kernel holds them around a commit.
  std::mutex lock;

  ~Db() { Close(); }
  int Close() {
    int rc = 0;
    if (file != nullptr) rc = TbClose(file);
    file = nullptr;
    manager.reset();
    return rc;
  }
};

// A thread whose commit scope stays open until the object goes: while it
// lives, the test's own thread is not a lone committer.
class AnotherCommitter {
 public:
  AnotherCommitter() {
    std::promise<void> opened;
    std::future<void> is_open = opened.get_future();
    thread_ = std::thread([this, &opened] {
      NxDeferredLogSync scope;
      opened.set_value();
      (void)release_.get_future().wait_for(std::chrono::minutes(2));  // bounded
    });
    is_open.wait();
  }
  ~AnotherCommitter() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override { bksSetFileTable(nullptr); }

  std::string Path() const { return dir_.File("objects.dat"); }
  std::string Log() const { return dir_.File("recovery/objects.dat/data0000.rcy"); }

  // A database made anew in the same folder.
  void Wipe() { WipeValueDatabase(dir_); }

  std::unique_ptr<Db> Create() {
    auto db = std::make_unique<Db>();
    db->manager = std::make_unique<FileTransactionManager>();
    db->manager->RecoveryFileNameEx(Path().c_str(), 1, 1, nullptr);
    EXPECT_EQ(TbGen(db->file, Path().c_str(), MODE_RW, kValueClusterSize, kKind, db->manager.get(), -1, 3,
                    NxDateTime(2026, 12, 17, 8, 0, 0)),
              0);
    u32 next = 1;
    EXPECT_EQ(TbGrow(db->file, &next, kClusters), 0);
    std::vector<u8> zero = ValueCluster(0);
    for (u32 c = 1; c <= kClusters; ++c) EXPECT_EQ(TbWrite(db->file, c, 1, zero.data(), nullptr), 0);
    EXPECT_EQ(_TbSyncBuf(db->file), 0);
    EXPECT_EQ(db->manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326), 0);
    return db;
  }

  std::unique_ptr<Db> Reopen() {
    auto db = std::make_unique<Db>();
    db->open_result = OpenValueDatabase(Path(), db->manager, db->file);
    return db;
  }

  // One transaction under the database's locks: `change` runs inside it.
  // The commit's result, not yet waited for.
  static int CommitLocked(Db& db, NxTransactionContext* context, const std::function<int()>& change) {
    std::lock_guard<std::mutex> locked(db.lock);
    int rc = db.manager->Begin(context, 0, 1);
    if (rc >= 0) rc = change();
    if (rc < 0) {
      (void)db.manager->Abort(context, 0, 1);
      return rc;
    }
    return db.manager->Commit(context, 0, 1);
  }

  // A whole commit as the kernel makes it: the scope opened before the
  // locks, finished after them.
  static int CommitInScope(Db& db, NxTransactionContext* context, const std::function<int()>& change) {
    NxDeferredLogSync scope;
    return scope.Finish(CommitLocked(db, context, change));
  }

  static int Put(Db& db, u32 cluster, u32 value, NxTransactionContext* context) {
    std::vector<u8> bytes = ValueCluster(value);
    return TbWrite(db.file, cluster, 1, bytes.data(), context);
  }

  static u32 Read(Db& db, u32 cluster, NxTransactionContext* context = nullptr) {
    return ReadValueCluster(db.file, cluster, context);
  }

  u32 OnDisk(u32 cluster) const { return ValueClusterOnDisk(Path(), cluster); }

  // Thread `t`'s next commit: its counter, in both of its clusters, and
  // the total, read and written in the same transaction.
  static int CountUp(Db& db, unsigned t, u32 value, NxTransactionContext* context) {
    return CommitInScope(db, context, [&] {
      const u32 total = Read(db, kTotal, context);
      if (total == 0xFFFFFFFFu) return ERR_NX_NEED_RECOVERY;
      int rc = Put(db, kTotal, total + 1, context);
      if (rc >= 0) rc = Put(db, CounterCluster(t), value, context);
      if (rc >= 0) rc = Put(db, CounterCluster(t) + 1, value, context);
      return rc;
    });
  }

  struct Run {
    std::vector<u32> acknowledged = std::vector<u32>(kThreads, 0);
    std::vector<u32> attempted = std::vector<u32>(kThreads, 0);
  };

  // kThreads threads each counting up to `commits`; a thread stops at its
  // first failure. A start gate lets every thread commit at once.
  static Run CountInThreads(Db& db, u32 commits) {
    Run run;
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        NxTransactionContext context;
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (u32 v = 1; v <= commits; ++v) {
          run.attempted[t] = v;
          if (CountUp(db, t, v, &context) < 0) return;
          run.acknowledged[t] = v;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return run;
  }

  // After a reopen: every acknowledged commit is there, whole, and the
  // total agrees with the counters.
  static void ExpectCounters(Db& db, const std::vector<u32>& acknowledged, const std::vector<u32>& attempted) {
    u32 sum = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
      const u32 value = Read(db, CounterCluster(t));
      EXPECT_EQ(Read(db, CounterCluster(t) + 1), value) << "thread " << t << " torn";
      EXPECT_GE(value, acknowledged[t]) << "thread " << t << " lost an acknowledged commit";
      EXPECT_LE(value, attempted[t]) << "thread " << t;
      sum += value;
    }
    EXPECT_EQ(Read(db, kTotal), sum);
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
  NxTransactionContext first_;
  NxTransactionContext second_;
};

TEST_F(GroupCommitTest, ACommitWaitsAboveTheFilesForItsSyncAndReachesThemInCommitOrder) {
  auto db = Create();
  AnotherCommitter other;
  const int syncs = fault_.Syncs(Log());
  {
    NxDeferredLogSync scope;
    ASSERT_EQ(CommitLocked(*db, &first_, [&] { return Put(*db, 5, 1, &first_); }), 0);
    ASSERT_EQ(CommitLocked(*db, &second_, [&] { return Put(*db, 5, 2, &second_); }), 0);
    // Logged, not synced, not in the file; every reader sees the newest.
    EXPECT_EQ(fault_.Syncs(Log()), syncs);
    EXPECT_EQ(OnDisk(5), 0u);
    EXPECT_EQ(Read(*db, 5), 2u);
    EXPECT_EQ(Read(*db, 5, &second_), 2u);
    ASSERT_EQ(scope.Finish(0), 0);
    // One sync served both.
    EXPECT_EQ(fault_.Syncs(Log()), syncs + 1);
    EXPECT_EQ(OnDisk(5), 0u);
  }
  // The next begin holds the synced commits with the lone commits that
  // follow; they reach the file together, the newer value last.
  ASSERT_EQ(CommitInScope(*db, &first_, [&] { return Put(*db, 6, 3, &first_); }), 0);
  EXPECT_EQ(OnDisk(5), 0u);
  EXPECT_EQ(Read(*db, 5), 2u);
  ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);
  EXPECT_EQ(OnDisk(5), 2u);
  EXPECT_EQ(OnDisk(6), 3u);
}

TEST_F(GroupCommitTest, QueuedCommitsReachTheFilesBeforeWhatNeedsThemWhole) {
  struct Case {
    const char* name;
    std::function<int(GroupCommitTest&, Db&)> step;
  };
  const std::vector<Case> cases = {
      {"a consistency point", [](GroupCommitTest&, Db& db) { return db.manager->ConsistencyPoint(0); }},
      {"a write outside a transaction", [](GroupCommitTest&, Db& db) { return Put(db, 9, 9, nullptr); }},
      {"a close", [](GroupCommitTest&, Db& db) { return db.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    auto db = Create();
    AnotherCommitter other;
    NxDeferredLogSync scope;
    ASSERT_EQ(CommitLocked(*db, &first_, [&] { return Put(*db, 7, 7, &first_); }), 0);
    EXPECT_EQ(OnDisk(7), 0u);
    // No sync ran yet: the step syncs the log itself before the write.
    ASSERT_EQ(c.step(*this, *db), 0);
    EXPECT_EQ(OnDisk(7), 7u);
    EXPECT_EQ(scope.Finish(0), 0);
    db->Close();
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    EXPECT_EQ(Read(*again, 7), 7u);
  }
}

TEST_F(GroupCommitTest, ALoneCommitterSyncsUnderItsLocksAndAFailedSyncUndoesIt) {
  auto db = Create();
  const int syncs = fault_.Syncs(Log());
  ASSERT_EQ(CommitInScope(*db, &first_, [&] { return Put(*db, 4, 1, &first_); }), 0);
  EXPECT_EQ(fault_.Syncs(Log()), syncs + 1);
  fault_.FailNthSync(1, EIO);
  EXPECT_LT(CommitInScope(*db, &first_, [&] { return Put(*db, 4, 2, &first_); }), 0);
  EXPECT_EQ(Read(*db, 4), 1u);
  // The synced commit waited above the file; the close writes it.
  EXPECT_EQ(OnDisk(4), 0u);
  (void)db->Close();
  EXPECT_EQ(OnDisk(4), 1u);
}

// A thread that waits for a database's lock (the reader/writer mutex the
// kernel's databases use) is not left waiting out a sync under it: the
// commit made while it waits is logged, the lock goes, the waiter gets it,
// and only then the committer's scope syncs, and hears how that sync
// ended. Once nobody waits, a lone committer syncs under its locks again.
TEST_F(GroupCommitTest, ACommitThatAnotherThreadWaitsForSyncsOnlyOnceItsLocksAreGone) {
  struct Case {
    const char* name;
    int mode;            // the waiter's
    bool sync_fails;     // the committer's deferred sync
  };
  const std::vector<Case> cases = {
      {"a reader waits", NxRW_READER, false},
      {"a writer waits", NxRW_WRITER, false},
      {"a reader waits, the sync fails", NxRW_READER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    auto db = Create();
    std::unique_ptr<NxRW_Mutex> lock(NxRW_Mutex::Make(nullptr));
    ASSERT_EQ(lock->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, 0), 0);
    const int syncs = fault_.Syncs(Log());
    std::atomic<int> syncs_when_in{-1};
    std::thread waiter([&, mode = c.mode] {
      (void)lock->StartRW(mode, 0, nullptr, nullptr, nullptr, 0);  // answers 0
      syncs_when_in.store(fault_.Syncs(Log()));
      (void)lock->EndRW(mode, 0, nullptr);
    });
    while (NxLockWaitingThreads() == 0) std::this_thread::yield();
    {
      NxDeferredLogSync scope;
      EXPECT_EQ(CommitLocked(*db, &first_, [&] { return Put(*db, 4, 1, &first_); }), 0);
      EXPECT_EQ(fault_.Syncs(Log()), syncs) << "synced under the locks the waiter waits for";
      ASSERT_EQ(lock->EndRW(NxRW_WRITER, 0, nullptr), 0);
      waiter.join();
      EXPECT_EQ(syncs_when_in.load(), syncs);
      if (c.sync_fails) fault_.FailNthSync(1, EIO);
      const int finished = scope.Finish(0);
      if (c.sync_fails) {
        EXPECT_LT(finished, 0);
      } else {
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(fault_.Syncs(Log()), syncs + 1);
      }
    }
    EXPECT_EQ(NxLockWaitingThreads(), 0);
    if (c.sync_fails) {
      // As any failed shared sync: the database refuses until reopened.
      EXPECT_EQ(Read(*db, 4), 0xFFFFFFFFu);
      EXPECT_EQ(db->manager->Begin(&first_, 0, 1), ERR_NX_NEED_RECOVERY);
      continue;
    }
    ASSERT_EQ(CommitInScope(*db, &first_, [&] { return Put(*db, 4, 2, &first_); }), 0);
    EXPECT_EQ(fault_.Syncs(Log()), syncs + 2);
    db->Close();
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    EXPECT_EQ(Read(*again, 4), 2u);
  }
}

TEST_F(GroupCommitTest, AFailedSharedSyncRefusesEverythingAndNeverWritesTheQueuedCommit) {
  for (const auto& [fate, keep] : NxFaultFileTable::PowerLossFates()) {
    SCOPED_TRACE(fate);
    Wipe();
    auto db = Create();
    ASSERT_EQ(CommitInScope(*db, &first_, [&] { return Put(*db, 3, 1, &first_); }), 0);
    {
      AnotherCommitter other;
      NxDeferredLogSync scope;
      ASSERT_EQ(CommitLocked(*db, &first_, [&] { return Put(*db, 3, 2, &first_); }), 0);
      fault_.FailNthSync(1, EIO);
      EXPECT_LT(scope.Finish(0), 0);
    }
    EXPECT_EQ(Read(*db, 3), 0xFFFFFFFFu);  // refused: the read may show a lost commit
    EXPECT_EQ(db->manager->Begin(&first_, 0, 1), ERR_NX_NEED_RECOVERY);
    EXPECT_LT(Put(*db, 8, 8, nullptr), 0);
    EXPECT_TRUE(db->manager->IsInconsistent());
    // The first commit, synced, waited above the file and is left to the
    // replay like the queued one; neither was written.
    EXPECT_EQ(OnDisk(3), 0u);
    (void)db->Close();
    fault_.PowerLossKeeping(keep);
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    // The unacknowledged commit is whole or absent; the one before stays.
    const u32 value = Read(*again, 3);
    EXPECT_TRUE(value == 1u || value == 2u) << value;
    EXPECT_EQ(Read(*again, 8), 0u);
  }
}

// A read the block cache serves on its own (TbReadHeld) must give what the
// whole way gives: the cache holds the file's bytes, so it may serve only
// while nothing lies over them for the reader. Each step reads cluster 5
// with a warm page, through the cache alone and the whole way, in the
// transaction's context and in another one.
TEST_F(GroupCommitTest, TheBlockCacheServesAReadAloneOnlyWhereNothingLiesOverTheFile) {
  auto db = Create();
  // The value the cache alone gives, or none when it leaves the read.
  auto held = [&](NxTransactionContext* context) -> std::optional<u32> {
    std::vector<u8> bytes(kValueClusterSize);
    if (!TbReadHeld(db->file, 5, 1, bytes.data(), context)) return std::nullopt;
    u32 value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  };
  auto expect = [&](const char* state, std::optional<u32> first, std::optional<u32> second,
                    u32 firstSees, u32 secondSees) {
    SCOPED_TRACE(state);
    EXPECT_EQ(held(&first_), first);
    EXPECT_EQ(held(&second_), second);
    EXPECT_EQ(Read(*db, 5, &first_), firstSees);
    EXPECT_EQ(Read(*db, 5, &second_), secondSees);
  };
  ASSERT_EQ(Read(*db, 5), 0u);  // the page enters the cache
  expect("the file alone", 0u, 0u, 0, 0);
  ASSERT_GE(db->manager->Begin(&first_, 0, 1), 0);
  ASSERT_EQ(Put(*db, 5, 4, &first_), 0);
  expect("a change set of the first context", std::nullopt, 0u, 4, 0);
  ASSERT_GE(db->manager->Abort(&first_, 0, 1), 0);
  expect("after its abort", 0u, 0u, 0, 0);
  {
    AnotherCommitter other;
    NxDeferredLogSync scope;
    ASSERT_EQ(CommitLocked(*db, &first_, [&] { return Put(*db, 5, 1, &first_); }), 0);
    expect("a commit queued above the file", std::nullopt, std::nullopt, 1, 1);
    ASSERT_EQ(scope.Finish(0), 0);
    expect("synced, still above the file", std::nullopt, std::nullopt, 1, 1);
  }
  ASSERT_EQ(db->manager->ConsistencyPoint(0), 0);
  ASSERT_EQ(OnDisk(5), 1u);
  expect("written: the write brought the page along", 1u, 1u, 1, 1);
  {
    AnotherCommitter other;
    NxDeferredLogSync scope;
    ASSERT_EQ(CommitLocked(*db, &first_, [&] { return Put(*db, 5, 2, &first_); }), 0);
    fault_.FailNthSync(1, EIO);
    EXPECT_LT(scope.Finish(0), 0);
  }
  expect("a failed shared sync", std::nullopt, std::nullopt, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

// Shared syncs alone ------------------------------------------------------------

// Syncs that the test lets end one at a time, each with a scripted result.
class HeldSyncs {
 public:
  std::function<int()> Sync() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      const int number = ++started_;
      changed_.notify_all();
      (void)changed_.wait_for(lock, std::chrono::minutes(2), [&] { return released_ >= number; });
      return results_[number - 1];
    };
  }
  // False when `n` syncs did not start in time.
  bool Started(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return started_ >= n; });
  }
  int StartedSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  // The oldest held sync ends with `result`.
  void Release(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::vector<int> results_;
};

// False when `n` threads were not asleep in WaitFor in time.
bool AsleepInTime(const NxSharedLogSync& sync, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (sync.Waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Ready(const std::future<int>& f) { return f.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }

// One sync runs for two commits; three more are logged meanwhile and wait
// for the next. What the waiters hear when the next sync succeeds or
// fails, and when the holder of the locks syncs meanwhile.
TEST(GroupCommitSharedSync, CommitsLoggedDuringASyncShareOneNextSyncAndEachHearsHowItEnded) {
  enum class Then { kNextSucceeds, kNextFails, kHolderSyncs };
  struct Case {
    const char* name;
    Then then;
    int later;   // what the three later commits hear
    int syncs;   // shared syncs run in all
  };
  const Case cases[] = {{"the next sync succeeds", Then::kNextSucceeds, 0, 2},
                        {"the next sync finds the disk full", Then::kNextFails, ERR_NX_DISK_FULL, 2},
                        {"the holder syncs meanwhile", Then::kHolderSyncs, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSyncs held;
    NxSharedLogSync sync(held.Sync(), nullptr);
    const u64 first = sync.Logged();
    const u64 second = sync.Logged();
    std::future<int> runner = std::async(std::launch::async, [&] { return sync.WaitFor(second); });
    ASSERT_TRUE(held.Started(1));
    // Covered by the running sync, but not its runner.
    std::future<int> covered = std::async(std::launch::async, [&] { return sync.WaitFor(first); });
    std::vector<std::future<int>> later;
    for (int i = 0; i < 3; ++i) {
      const u64 ticket = sync.Logged();
      later.push_back(std::async(std::launch::async, [&sync, ticket] { return sync.WaitFor(ticket); }));
    }
    ASSERT_TRUE(AsleepInTime(sync, 4));
    switch (c.then) {
      case Then::kNextSucceeds:
      case Then::kNextFails:
        held.Release(0);
        ASSERT_TRUE(held.Started(2));
        // The first sync's commits are answered while the next one runs.
        ASSERT_TRUE(Ready(runner));
        ASSERT_TRUE(Ready(covered));
        ASSERT_TRUE(AsleepInTime(sync, 2));  // the third runs it
        held.Release(c.later);
        break;
      case Then::kHolderSyncs:
        sync.SyncedByHolder();
        for (std::future<int>& f : later) ASSERT_TRUE(Ready(f));
        held.Release(0);
        break;
    }
    EXPECT_EQ(runner.get(), 0);
    EXPECT_EQ(covered.get(), 0);
    for (std::future<int>& f : later) EXPECT_EQ(f.get(), c.later);
    EXPECT_EQ(held.StartedSoFar(), c.syncs);
    EXPECT_EQ(sync.Waiting(), 0);
    if (c.then == Then::kNextSucceeds) {
      EXPECT_EQ(sync.LastSynced(), 5u);
    }
  }
}

// A clock that stands still until the test moves it.
class StillClock {
 public:
  std::function<NxSharedLogSync::Clock::time_point()> Now() {
    return [this] { return NxSharedLogSync::Clock::time_point(std::chrono::microseconds(us_.load())); };
  }
  void Advance(int us) { us_ += us; }

 private:
  std::atomic<long long> us_{1000000};
};

bool SyncedInTime(const NxSharedLogSync& sync, u64 ticket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (sync.LastSynced() < ticket) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Thread a's commit is acknowledged by a sync that takes 1 ms; thread b
// logged one meanwhile. Where a commits again sooner than a sync takes,
// the next sync waits for it and covers both; where it comes only after
// the wait ran out, b's sync goes alone, and the gathering, which did
// not pay, is not tried at the next acknowledgement: a's sync starts at
// once though b's thread has not committed again.
TEST(GroupCommitSharedSync, ASyncWaitsForTheThreadsTheLastOneAcknowledgedWhileTheyComeSoonerThanASyncTakes) {
  struct Case {
    const char* name;
    int comes_after_us;  // after the acknowledgement; -1: once b's sync ran
    int syncs;
  };
  const Case cases[] = {{"a commits again within a sync's time", 300, 2},
                        {"a commits again after the wait ran out", -1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSyncs held;
    StillClock clock;
    NxSharedLogSync sync(held.Sync(), nullptr, clock.Now());
    std::promise<void> again;
    std::future<void> go = again.get_future();
    std::future<int> a = std::async(std::launch::async, [&] {
      const int rc = sync.WaitFor(sync.Logged());
      go.wait();
      return rc < 0 ? rc : sync.WaitFor(sync.Logged());
    });
    ASSERT_TRUE(held.Started(1));
    const u64 meanwhile = sync.Logged();
    std::future<int> b = std::async(std::launch::async, [&] { return sync.WaitFor(meanwhile); });
    ASSERT_TRUE(AsleepInTime(sync, 1));
    clock.Advance(1000);
    held.Release(0);
    ASSERT_TRUE(SyncedInTime(sync, 1));
    if (c.comes_after_us >= 0) {
      clock.Advance(c.comes_after_us);
      again.set_value();
      ASSERT_TRUE(held.Started(2));
      held.Release(0);
    } else {
      clock.Advance(1100);
      ASSERT_TRUE(held.Started(2));
      clock.Advance(1000);
      held.Release(0);
      ASSERT_TRUE(Ready(b));
      again.set_value();
      ASSERT_TRUE(held.Started(3));
      held.Release(0);
    }
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    EXPECT_EQ(held.StartedSoFar(), c.syncs);
    EXPECT_EQ(sync.LastSynced(), 3u);
    EXPECT_EQ(sync.Waiting(), 0);
  }
}

// Whether a sync waits for the threads the last one acknowledged follows
// what the syncs covered per unit of time either way. Each sync here takes
// 1 ms; no acknowledged thread commits again, so a gathering sync starts
// once its wait ran out (1.1 ms). The first acknowledgement tries a
// gathering sync, covering `gathered` commits; then two syncs start at
// once, the second of them covering `direct` commits in its 1 ms (the
// first, after a gathering, is not counted). The next sync gathers only
// where the gathering covered more commits a microsecond.
TEST(GroupCommitSharedSync, ASyncGathersOnlyWhereGatheredSyncsCoveredMoreCommitsPerUnitOfTime) {
  struct Case {
    const char* name;
    int gathered;  // commits of the gathering sync, in 2.1 ms
    int direct;    // commits of the counted sync started at once, in 1 ms
    bool gathers;
  };
  const Case cases[] = {{"the gathering covered more", 8, 1, true},
                        {"the gathering covered fewer", 1, 1, false},
                        {"the gathering covered twice as many in more than twice the time", 2, 1, false},
                        {"the direct sync covered more", 3, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSyncs held;
    StillClock clock;
    NxSharedLogSync sync(held.Sync(), nullptr, clock.Now());
    std::vector<std::future<int>> waits;
    // `n` commits logged, and a thread waiting for the last.
    auto commit = [&](int n) {
      u64 ticket = 0;
      for (int i = 0; i < n; ++i) ticket = sync.Logged();
      waits.push_back(std::async(std::launch::async, [&sync, ticket] { return sync.WaitFor(ticket); }));
    };
    auto run_sync = [&](int number) {
      ASSERT_TRUE(held.Started(number));
      clock.Advance(1000);
      held.Release(0);
      ASSERT_TRUE(SyncedInTime(sync, sync.LastLogged()));
    };
    commit(1);
    run_sync(1);
    commit(c.gathered);
    ASSERT_TRUE(AsleepInTime(sync, 1));
    EXPECT_EQ(held.StartedSoFar(), 1);  // gathering
    clock.Advance(1100);
    run_sync(2);
    commit(1);
    run_sync(3);
    commit(c.direct);
    run_sync(4);
    commit(1);
    // Either the waiter gathers (asleep while no sync starts) or it runs
    // the fifth sync at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (sync.Waiting() == 0 && held.StartedSoFar() < 5) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
    EXPECT_EQ(held.StartedSoFar() < 5, c.gathers);
    clock.Advance(1100);
    run_sync(5);
    for (std::future<int>& f : waits) EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(sync.Waiting(), 0);
  }
}

// Threads that commit again as soon as they are acknowledged, on syncs
// that take a while: gatherings follow one another, each completed by a
// commit that starts its sync while the gathering's timed waiter still
// sleeps, and at the end the threads stop committing. Every commit
// returns, so a gathering never waits on without a waiter that keeps its
// deadline (the one of the last gathering may have returned covered).
TEST(GroupCommitSharedSync, ThreadsCommittingAgainAtOnceAllReturnOverGatheringsThatFollowEachOther) {
  constexpr int kCommitters = 8;
  constexpr int kCommits = 150;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NxSharedLogSync sync(
        [] {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          return 0;
        },
        nullptr);
    std::mutex locks;  // the database's locks, which Logged requires
    std::vector<std::future<int>> threads;
    for (int t = 0; t < kCommitters; ++t) {
      threads.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < kCommits; ++i) {
          u64 ticket = 0;
          {
            std::lock_guard<std::mutex> held(locks);
            ticket = sync.Logged();
          }
          const int rc = sync.WaitFor(ticket);
          if (rc < 0) return rc;
        }
        return 0;
      }));
    }
    for (std::future<int>& f : threads) {
      ASSERT_TRUE(Ready(f));
      EXPECT_EQ(f.get(), 0);
    }
    EXPECT_EQ(sync.LastSynced(), static_cast<u64>(kCommitters * kCommits));
  }
}

// The committing processor ----------------------------------------------------

cpu_set_t OwnProcessors() {
  cpu_set_t own;
  CPU_ZERO(&own);
  EXPECT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  return own;
}

bool SetOwnProcessors(const cpu_set_t& set) { return sched_setaffinity(0, sizeof set, &set) == 0; }

// A commit of the thread's transaction that leaves its sync to the thread's
// scope, as one made while other threads commit does.
void CommitSharingASync(const std::shared_ptr<NxSharedLogSync>& sync) {
  NxDeferredLogSync scope;
  NxDeferredLogSync::Defer(sync, sync->Logged());
  EXPECT_EQ(scope.Finish(0), 0);
}

// A transaction of the thread: whether it ran on a processor of its own
// set moved to one, and which.
struct Ran {
  int moved_to = -1;
  bool on_it = false;       // it ran there, and could run nowhere else
  bool own_back = false;    // its own set again after its end (from the restorer if it lingered)
};

// Whether the thread runs on `processor` alone.
bool OnlyOn(int processor) {
  const cpu_set_t now = OwnProcessors();
  return processor >= 0 && CPU_COUNT(&now) == 1 && CPU_ISSET(processor, &now);
}

// Whether the thread has exactly `own` again and is not moved, within a
// few seconds (a lingering thread gets its set back from the restorer).
bool OwnBack(const cpu_set_t& own) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const cpu_set_t now = OwnProcessors();
    if (CPU_EQUAL(&now, &own) && NxDeferredLogSync::MovedToProcessor() == -1) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A sync that takes the device's time: its committer sleeps through it.
std::shared_ptr<NxSharedLogSync> SleepingSync() {
  return std::make_shared<NxSharedLogSync>(
      [] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 0;
      },
      nullptr);
}

// Spends `ns` of the thread's processor time.
void Work(long ns) {
  auto thread_ns = [] {
    timespec t{};
    EXPECT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), 0);
    return t.tv_sec * 1'000'000'000L + t.tv_nsec;
  };
  const long until = thread_ns() + ns;
  while (thread_ns() < until) {
  }
}

// `work_ns`: the transaction's own work before its commit.
Ran RunTransaction(const std::shared_ptr<NxSharedLogSync>& sync, bool shares, long work_ns = 0) {
  const cpu_set_t own = OwnProcessors();
  Ran ran;
  NxDeferredLogSync::TransactionBegun();
  ran.moved_to = NxDeferredLogSync::MovedToProcessor();
  if (ran.moved_to >= 0) {
    ran.on_it = OnlyOn(ran.moved_to) && CPU_ISSET(ran.moved_to, &own) && sched_getcpu() == ran.moved_to;
  }
  Work(work_ns);
  if (shares) CommitSharingASync(sync);
  NxDeferredLogSync::TransactionEnded();
  ran.own_back = OwnBack(own);
  return ran;
}

// Only the transaction after one whose commit slept in its wait for a
// shared sync, and that did little work of its own, runs on the committing
// processor, the same for every thread that may use it; a thread that may
// not is not moved; each gets exactly its own processors back, also a
// thread whose own set the test narrowed.
TEST(GroupCommitProcessor, TheTransactionAfterACommitThatSleptInASharedSyncRunsOnTheCommittingProcessorAndGivesTheThreadItsOwnBack) {
  const cpu_set_t all = OwnProcessors();
  std::vector<int> processors;
  for (int p = 0; p < CPU_SETSIZE; ++p) {
    if (CPU_ISSET(p, &all)) processors.push_back(p);
  }
  if (processors.size() < 2) GTEST_SKIP() << "needs two processors";
  auto sync = SleepingSync();
  // A sync that costs no device time, as on a memory file system.
  auto instant = std::make_shared<NxSharedLogSync>([] { return 0; }, nullptr);

  // Each case on a thread of its own, with its own set from `set`.
  auto on_thread = [](std::function<void()> body) { std::thread(std::move(body)).join(); };

  int committing = -1;
  on_thread([&] {
    const Ran alone = RunTransaction(sync, false);
    EXPECT_EQ(alone.moved_to, -1) << "no shared sync before it";
    EXPECT_TRUE(alone.own_back);
    const Ran sharing = RunTransaction(sync, true);
    EXPECT_EQ(sharing.moved_to, -1) << "its own commit comes after its work";
    EXPECT_TRUE(sharing.own_back);
    const Ran next = RunTransaction(sync, false);
    EXPECT_GE(next.moved_to, 0);
    EXPECT_TRUE(next.on_it);
    EXPECT_TRUE(next.own_back);
    committing = next.moved_to;
    // Its commit shared nothing: the one after stays where the thread is.
    const Ran after = RunTransaction(sync, false);
    EXPECT_EQ(after.moved_to, -1);
    EXPECT_TRUE(after.own_back);
    // A shared sync that was done at once left the thread warm where it
    // was: the next is not moved (in one of a few tries at least, as a
    // preemption can stretch a wait for it).
    bool stayed = false;
    for (int i = 0; i < 3 && !stayed; ++i) {
      EXPECT_TRUE(RunTransaction(instant, true).own_back);
      const Ran next_to_instant = RunTransaction(instant, false);
      EXPECT_TRUE(next_to_instant.own_back);
      stayed = next_to_instant.moved_to == -1;
    }
    EXPECT_TRUE(stayed) << "moved after commits whose syncs cost no time";
    // Transactions that do much work of their own before their commits
    // (one in a few is timed, so a run of them): the next is not moved
    // though its commit shared a sync; once a run works little again, the
    // next is.
    (void)RunTransaction(sync, true);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(RunTransaction(sync, true, 1'000'000).own_back);
    const Ran after_busy = RunTransaction(sync, true);
    EXPECT_EQ(after_busy.moved_to, -1);
    EXPECT_TRUE(after_busy.own_back);
    for (int i = 0; i < 8; ++i) (void)RunTransaction(sync, true);
    EXPECT_EQ(RunTransaction(sync, false).moved_to, committing);
  });
  ASSERT_GE(committing, 0);
  const int other = committing == processors[0] ? processors[1] : processors[0];

  struct Case {
    const char* name;
    std::vector<int> own;
    int moved_to;
  };
  const Case cases[] = {{"a set with the committing processor", {other, committing}, committing},
                        {"a set without it", {other}, -1},
                        {"the committing processor alone", {committing}, committing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_thread([&] {
      cpu_set_t own;
      CPU_ZERO(&own);
      for (int p : c.own) CPU_SET(p, &own);
      ASSERT_TRUE(SetOwnProcessors(own));
      EXPECT_TRUE(RunTransaction(sync, true).own_back);
      const Ran next = RunTransaction(sync, true);
      EXPECT_EQ(next.moved_to, c.moved_to);
      if (c.moved_to >= 0) {
        EXPECT_TRUE(next.on_it);
      }
      EXPECT_TRUE(next.own_back);
      const cpu_set_t after = OwnProcessors();
      EXPECT_TRUE(CPU_EQUAL(&after, &own));
    });
  }
  // Two threads committing side by side share the processor.
  std::vector<int> seen(2, -1);
  std::vector<std::thread> both;
  for (int t = 0; t < 2; ++t) {
    both.emplace_back([&, t] {
      (void)RunTransaction(sync, true);
      const Ran next = RunTransaction(sync, true);
      EXPECT_TRUE(next.own_back);
      seen[t] = next.moved_to;
    });
  }
  for (std::thread& t : both) t.join();
  EXPECT_EQ(seen[0], committing);
  EXPECT_EQ(seen[1], committing);
}

// Transactions of one thread begun right after the one before, after one
// whose commit slept in its sync: where each ran and whether the thread
// was still there right after each end.
struct Loop {
  std::vector<int> moved_to;
  bool on_it = true;
  bool lingered = true;
  bool Held(int processor) const {
    for (int p : moved_to) {
      if (p != processor) return false;
    }
    return on_it && lingered;
  }
};

Loop RunBackToBack(const std::shared_ptr<NxSharedLogSync>& sync, int transactions) {
  Loop loop;
  // -1: the lead-in, which ends as what came before it left the thread.
  for (int i = -1; i < transactions; ++i) {
    NxDeferredLogSync::TransactionBegun();
    const int moved_to = NxDeferredLogSync::MovedToProcessor();
    if (i < 0) {
      CommitSharingASync(sync);
      NxDeferredLogSync::TransactionEnded();
      continue;
    }
    loop.moved_to.push_back(moved_to);
    loop.on_it = loop.on_it && OnlyOn(moved_to) && sched_getcpu() == moved_to;
    CommitSharingASync(sync);
    NxDeferredLogSync::TransactionEnded();
    loop.lingered = loop.lingered && NxDeferredLogSync::MovedToProcessor() == moved_to && OnlyOn(moved_to);
  }
  return loop;
}

// Whether a run of back-to-back transactions stayed on one processor
// between them, in one of a few tries at least (a preemption between an
// end and the next begin can stretch the pause: the next end gives the
// thread its own processors back at once); which.
bool Lingers(const std::shared_ptr<NxSharedLogSync>& sync, int transactions, int* processor = nullptr) {
  for (int tries = 0; tries < 5; ++tries) {
    const Loop loop = RunBackToBack(sync, transactions);
    if (loop.moved_to[0] >= 0 && loop.Held(loop.moved_to[0])) {
      if (processor != nullptr) *processor = loop.moved_to[0];
      return true;
    }
  }
  return false;
}

// The processors the thread of the process named `name` may use, as the
// kernel lists them ("" while there is none).
std::string AllowedOf(const std::string& name) {
  std::string allowed;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return allowed;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find_first_not_of(" \t", 18));
    }
  }
  closedir(tasks);
  return allowed;
}

// A moved thread that begins its next transaction at once stays on the
// committing processor between them (no change of its processors to pay
// twice a commit); once it pauses, the restorer gives it its own set back,
// and after such a long pause its next moved transaction gives it back at
// its end at once; a short pause again lets it linger.
TEST(GroupCommitProcessor, AThreadThatBeginsItsNextTransactionAtOnceStaysOnTheCommittingProcessorUntilItPauses) {
  const cpu_set_t all = OwnProcessors();
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  auto sync = SleepingSync();
  std::thread([&] {
    const cpu_set_t own = OwnProcessors();
    int processor = -1;
    ASSERT_TRUE(Lingers(sync, 4, &processor));
    // The restorer, started by a moved thread, keeps the processors that
    // thread had of its own.
    const std::string restorer = AllowedOf("AffinityRestore");
    EXPECT_FALSE(restorer.empty()) << "no restorer";
    EXPECT_NE(restorer, std::to_string(processor)) << "the restorer ticks on the committing processor";
    EXPECT_TRUE(OwnBack(own)) << "the restorer did not give the lingering thread its own set back";

    // After that pause: moved, and its own set back at its end at once.
    NxDeferredLogSync::TransactionBegun();
    EXPECT_EQ(NxDeferredLogSync::MovedToProcessor(), processor);
    CommitSharingASync(sync);
    NxDeferredLogSync::TransactionEnded();
    const cpu_set_t after = OwnProcessors();
    EXPECT_TRUE(CPU_EQUAL(&after, &own));
    EXPECT_EQ(NxDeferredLogSync::MovedToProcessor(), -1);

    // Begun again at once: it lingers again.
    int again = -1;
    EXPECT_TRUE(Lingers(sync, 2, &again));
    EXPECT_EQ(again, processor);
    EXPECT_TRUE(OwnBack(own));
  }).join();
}

// Threads that end while they linger leave the restorer, which still gives
// the next lingering thread its own set back; a child forked by a lingering
// thread has that thread's own set, and a restorer of its own.
TEST(GroupCommitProcessor, ThreadsThatEndWhileTheyLingerAndChildrenOfOneLeaveTheRestorerWhole) {
  const cpu_set_t all = OwnProcessors();
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  auto sync = SleepingSync();
  std::vector<std::thread> ending;
  for (int t = 0; t < 4; ++t) {
    ending.emplace_back([&] { EXPECT_TRUE(Lingers(sync, 2)); });
  }
  for (std::thread& t : ending) t.join();
  std::thread([&] {
    const cpu_set_t own = OwnProcessors();
    EXPECT_TRUE(Lingers(sync, 2));
    EXPECT_TRUE(OwnBack(own));
  }).join();

  // The fork from the test's own thread: the child of a thread beside
  // others is not what is checked here (the others stay in the parent).
  const cpu_set_t own = OwnProcessors();
  ASSERT_TRUE(Lingers(sync, 2));
  const pid_t child = fork();
  if (child == 0) {
    // 1: not its own set; 2: no transaction lingered; 3: nor came back.
    const cpu_set_t now = OwnProcessors();
    if (!CPU_EQUAL(&now, &own) || NxDeferredLogSync::MovedToProcessor() != -1) _exit(1);
    if (!Lingers(sync, 2)) _exit(2);
    _exit(OwnBack(own) ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(OwnBack(own));
  // The test's thread moves no more once a commit of it shared nothing.
  (void)RunTransaction(sync, false);
  EXPECT_EQ(RunTransaction(sync, false).moved_to, -1);
}

// Threads ----------------------------------------------------------------------

using GroupCommitThreadsTest = GroupCommitTest;

TEST_F(GroupCommitThreadsTest, EightCommittingThreadsShareSyncsAndLoseNothingAcrossAReopen) {
  auto db = Create();
  constexpr u32 kCommits = 40;
  const int syncs = fault_.Syncs(Log());
  const int file_syncs = fault_.Syncs(Path());
  Run run = CountInThreads(*db, kCommits);
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(run.acknowledged[t], kCommits);
  // Each commit is synced once at most, shared or not. A full log is
  // emptied on the way (one more sync of the log each time, after the
  // database file's own), however the commits happen to interleave.
  const int emptyings = fault_.Syncs(Path()) - file_syncs;
  EXPECT_LE(fault_.Syncs(Log()) - syncs, static_cast<int>(kThreads * kCommits) + emptyings);
  ExpectCounters(*db, run.acknowledged, run.attempted);
  ASSERT_EQ(db->Close(), 0);
  auto again = Reopen();
  ASSERT_GE(again->open_result, 0);
  ExpectCounters(*again, run.acknowledged, run.attempted);
}

// The process dies after a seeded number of writes (what it wrote stays
// with the operating system), or the power fails then: unsynced writes
// lost, kept, or torn. Each ending at a kill point of its own.
TEST_F(GroupCommitThreadsTest, AKillOrPowerLossWhileEightThreadsCommitKeepsEveryAcknowledgedCommit) {
  std::mt19937 random(90);
  struct Ending {
    const char* name;
    std::function<void(NxFaultFileTable&)> apply;
  };
  std::vector<Ending> endings = {{"process killed", [](NxFaultFileTable& f) { f.Revive(); }}};
  for (const auto& [fate, keep] : NxFaultFileTable::PowerLossFates()) {
    endings.push_back({fate, [keep = keep](NxFaultFileTable& f) { f.PowerLossKeeping(keep); }});
  }
  for (const Ending& ending : endings) {
    const int writes = 20 + static_cast<int>(random() % 300);
    SCOPED_TRACE(std::string(ending.name) + " after " + std::to_string(writes) + " writes");
    Wipe();
    Run run;
    {
      auto db = Create();
      fault_.KillAfterWrites(writes);
      run = CountInThreads(*db, 1000);
      ASSERT_TRUE(fault_.Killed());
      (void)db->Close();  // the dead process's close changes nothing on disk
    }
    ending.apply(fault_);
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    ExpectCounters(*again, run.acknowledged, run.attempted);
  }
}

// A child process of 8 committing threads dies by SIGKILL: once a seeded
// number of commits were acknowledged, or at a seeded pass of the "after
// logging" injection point, which the shared syncs pass too. It reports
// each acknowledgement before it goes on.
TEST_F(GroupCommitThreadsTest, AChildKilledWhileEightThreadsCommitKeepsEveryAcknowledgedCommit) {
  struct Ack {
    u32 thread;
    u32 value;
  };
  struct Case {
    const char* name;
    bool at_injection_point;
  };
  const Case cases[] = {{"after acknowledgements", false},
                        {"after acknowledgements", false},
                        {"after logging", true},
                        {"after logging", true}};
  std::mt19937 random(9090);
  for (const Case& c : cases) {
    const u32 kill_after = 10 + static_cast<u32>(random() % 150);
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(kill_after));
    Wipe();
    if (c.at_injection_point) {
      config_.Set("debug", "CheckStopFlags", "true");
      config_.Set("debug", "StopAfterLogging", "true");
      config_.Set("debug", "StopCountDown", std::to_string(kill_after));
      config_.Set("debug", "KillProgram", "kill -9 $PPID");
    }
    const std::vector<Ack> acks = RunKilledChild<Ack>([&](int fd) {
      bksSetFileTable(nullptr);  // the real files: the kill keeps what the OS has
      auto db = Create();
      std::atomic<u32> acknowledged{0};
      std::mutex report;
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          NxTransactionContext context;
          for (u32 v = 1;; ++v) {
            if (CountUp(*db, t, v, &context) < 0) _exit(5);
            {
              std::lock_guard<std::mutex> one_at_a_time(report);
              ReportToParent(fd, Ack{t, v});
            }
            const u32 made = acknowledged.fetch_add(1) + 1;
            if (!c.at_injection_point && made == kill_after) kill(getpid(), SIGKILL);
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
    });
    config_.Set("debug", "CheckStopFlags", "false");
    config_.Set("debug", "StopAfterLogging", "false");
    if (!c.at_injection_point) {
      EXPECT_GE(acks.size(), kill_after);
    }
    std::vector<u32> acknowledged(kThreads, 0);
    for (const Ack& ack : acks) {
      if (ack.value > acknowledged[ack.thread]) acknowledged[ack.thread] = ack.value;
    }
    const std::vector<u32> attempted(kThreads, 0xFFFFFFFFu);
    auto again = Reopen();
    ASSERT_GE(again->open_result, 0);
    ExpectCounters(*again, acknowledged, attempted);
  }
}

}  // namespace
