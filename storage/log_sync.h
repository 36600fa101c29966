// Group commit of durable commits: the syncs of a recovery file shared by
// the threads that commit into it, and the commit scope of one thread.
//
// A commit logged while other threads commit too, or run a transaction,
// is not synced under the database's locks: it takes a ticket from the file's NxSharedLogSync, its
// changes wait above the database files (see FileTransactionManager), and
// once the thread has released every lock its NxDeferredLogSync waits for a
// sync that covers the ticket. A waiter runs the next sync itself when none
// runs, or waits for the running one and looks again, so every commit
// logged during one sync shares the next. A failed sync is sticky: every
// waiter and every later caller hears it.
//
// Wake-ups: the end of a sync (or a failure, a holder's own sync, a
// retirement) moves an epoch counter and wakes everyone asleep on it. A
// waiter tests its ticket against the synced one without the mutex, so
// the commits a sync covered return to their callers at once, in
// parallel; only a waiter that must wait on takes the mutex. Woken
// through a condition under the mutex, each covered commit took it in
// turn, and the last returned a chain of wake-ups later.
//
// Gathering: the threads a sync acknowledged usually commit again soon.
// Started at once, the next sync covers only the commits logged while
// the last one ran, and those threads log theirs during it: the
// committers split into two groups taking turns, each sync covering about
// half of them. Where a sync takes longer than the acknowledged threads
// need to commit again (a slow disk), the next sync waits for them: until
// each commit the last one covered was followed by a commit of its
// thread, while they keep coming, no longer after the acknowledgement or
// the latest of them than the last sync took (at most kMaxGather). The
// commit that completes the group starts the sync itself, which then
// covers every thread. Gathering waiters sleep on the epoch like every
// other waiter, one of them with the deadline as its time-out (it starts
// the sync when the wait runs out): a sync's start wakes nobody, so the
// commit that completes the group syncs at once. Woken through a
// condition at that start, each waiter only went to sleep again, and the
// wake-ups (on a virtual machine some ten microseconds each) came before
// the sync. Whether to gather is measured: each sync counts
// the commits it covered per unit of time since the acknowledgement
// before it, averaged apart for gathered syncs and for syncs started at
// once, and the next syncs take the way that covered more. Every
// kGatherProbe-th acknowledgement starts a trial the other way, so that a
// change of the disk's or the threads' pace is seen: one gathered sync,
// or two started at once (the first of them covers only what came during
// the gathered one before it, and is not counted). The wake-up
// of an acknowledged thread decides it: where it takes a fair part of a
// sync, the syncs started at once split the committers into two groups
// taking turns, and a gathered sync covers about twice as many.
//
// The committing processor: the exclusive parts of concurrent commits
// (the store's and the commit's writer holds, one thread after another)
// run on whatever processor each thread wakes on after its sync. Those
// processors sat idle or ran other work while it slept, and every hold
// finds the structures it changes (index nodes, the held commits, the log
// buffer) and its own code in another processor's caches: the holds of a
// group take about twice as long as the same instructions run back to
// back on one processor. So a thread whose last transaction ended with a
// commit that slept in its wait for a shared sync (over 50 us) runs its
// next transaction on one processor of the process, the same for every
// such thread, within the processors the thread may use. A lone
// committer, a thread whose last commit synced alone, changed nothing or
// found its sync (nearly) done, as where a sync costs no device time, and
// a thread whose transactions do much work of their own before their
// commits (the application's, which one processor would serialize across
// the moved threads; one transaction in a few is timed) are not moved.
// A moved thread lingers there after its transaction ends, for its next
// one, which usually begins microseconds later: two changes of its
// processors a transaction were a sixth of what eight committing threads
// spent. It gets its own processors back at the end at once where its next
// transaction would not move or where it paused over 100 us between its
// last two moved transactions (a pause on the clock: its work or its
// wait), and otherwise from the restorer, a thread of the process that
// looks every millisecond while any thread is moved and gives their own
// processors back to the threads it finds lingering at two looks in a row.
// A fork stops the restorer where no thread but the forking one is moved;
// the child has its own processors and starts its own restorer.
#ifndef NX_STORAGE_LOG_SYNC_H_
#define NX_STORAGE_LOG_SYNC_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Thread-safe. Owned by the file transaction manager of the recovery file
// it syncs; shared with the scopes of the threads waiting on it, so that a
// waiter outlives no sync.
class NX_EXPORT NxSharedLogSync {
 public:
  using Clock = std::chrono::steady_clock;

  // `sync` brings every record written to the recovery file so far to the
  // disk; it runs without the database's locks, on any waiting thread,
  // and `after_sync` (may be empty) after each sync that succeeded. `now`
  // (tests) replaces the clock that times syncs and gatherings.
  NxSharedLogSync(std::function<int()> sync, std::function<void()> after_sync,
                  std::function<Clock::time_point()> now = nullptr);
  NxSharedLogSync(const NxSharedLogSync&) = delete;
  NxSharedLogSync& operator=(const NxSharedLogSync&) = delete;

  // The longest a sync waits for the next of the threads the last one
  // acknowledged, and how often a gathering that did not pay is tried
  // again.
  static constexpr std::chrono::microseconds kMaxGather{2000};
  static constexpr u32 kGatherProbe = 64;

  // REQUIRES: the database's locks; the commit's records are written.
  // The commit's ticket.
  u64 Logged();
  // REQUIRES: the database's locks. The holder synced the file itself:
  // every ticket handed out so far is covered.
  void SyncedByHolder();
  // REQUIRES: the database's locks. The holder's own sync failed.
  void FailedByHolder(int code);
  // REQUIRES: no database lock held. Returns once a finished sync covers
  // `ticket` (0), or the failure of a sync (sticky).
  [[nodiscard]] int WaitFor(u64 ticket);
  // Waits for a running sync and runs no more: the recovery file is about
  // to change. Tickets not covered then answer ERR_NX_NEED_RECOVERY.
  void Retire();

  u64 LastLogged() const;
  u64 LastSynced() const;
  // The failure of a sync, 0 while none failed. Any thread.
  int Failure() const { return failure_.load(std::memory_order_acquire); }
  // The threads asleep in WaitFor, for tests.
  int Waiting() const;

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // REQUIRES: mutex_. The commits up to `synced_` are acknowledged: the
  // next sync gathers the threads of the `covered` ones.
  void Acknowledged(u64 covered, Clock::time_point now);
  // REQUIRES: mutex_, before the acknowledgement of a shared sync that
  // ran from `began` to `ended` and covered `covered` commits. Counts it
  // for its way of starting.
  void Measured(u64 covered, Clock::time_point began, Clock::time_point ended);
  // REQUIRES: mutex_. Whether the next sync gathers.
  bool GatherNext();
  // REQUIRES: mutex_, given back. Wakes every waiter once the lock is
  // released.
  void WakeAll(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::atomic<u32> epoch_{0};  // moved under mutex_; waited on without it
  std::atomic<int> waiting_{0};
  std::function<int()> sync_;  // guarded by mutex_; empty once retired
  std::function<void()> after_sync_;
  u64 logged_ = 0;             // guarded by mutex_
  std::atomic<u64> synced_{0};  // written under mutex_
  bool running_ = false;       // guarded by mutex_
  // The acknowledgements so far (written under mutex_), and guarded by
  // it: the commits of the last one whose threads have not committed
  // again, when it was made, whether the next sync gathers them, how long
  // it waits for the next of them and until when.
  std::atomic<u64> acknowledgement_{0};
  u64 awaited_ = 0;
  Clock::time_point acknowledged_at_{};
  bool gathers_ = false;
  // One waiter of a gathering sleeps with its deadline as its time-out,
  // the others until the end of the next sync: the acknowledgement count
  // plus one of the gathering whose waiter keeps time (0: none does).
  u64 gather_timer_ = 0;
  Clock::duration gather_{};
  Clock::time_point gather_until_{};
  // Guarded by mutex_: the commits a microsecond that gathered syncs and
  // syncs started at once covered, averaged (0 while not measured);
  // whether the running sync gathered, and whether its count is left out
  // (the first sync started at once after a gathered one covers only
  // what came during that one); the acknowledgements since the last
  // trial and those left in the running one.
  double gathered_rate_ = 0;
  double direct_rate_ = 0;
  bool running_gathered_ = false;
  bool uncounted_ = false;
  u32 since_trial_ = kGatherProbe;
  u32 trial_left_ = 0;
  std::function<Clock::time_point()> now_;
  Clock::duration last_sync_{};  // guarded by mutex_: how long the last sync took
  std::atomic<int> failure_{0};
};

// The commit of one thread, opened before the kernel takes its locks and
// finished after it released them. While it is open and another thread
// commits too, a durable commit may leave its sync to Finish. Scopes nest:
// the outermost one of a thread waits. Not thread-safe: one thread's.
class NX_EXPORT NxDeferredLogSync {
 public:
  NxDeferredLogSync();
  ~NxDeferredLogSync();
  NxDeferredLogSync(const NxDeferredLogSync&) = delete;
  NxDeferredLogSync& operator=(const NxDeferredLogSync&) = delete;

  // REQUIRES: no database lock held. Waits for the syncs of the commits
  // left to it; `result` unless it succeeded and a sync failed.
  [[nodiscard]] int Finish(int result);

  // For the manager: may a commit on this thread leave its sync to the
  // scope? Only while another thread's scope is open too, or another
  // transaction of the process runs or waits for its locks to begin (its
  // commit is coming, and shares the sync when this one syncs without the
  // locks), or another thread waits for a database's lock (it would wait
  // out the sync under the locks it waits for: a thread between its
  // transactions, forgetting their objects, counts as none of the
  // others): a lone committer syncs under its locks, so that a failed
  // sync still undoes its commit.
  static bool MayDefer();
  // For the kernel: a top-level transaction of the process is beginning
  // (counted from before it waits for the database's locks), or ended or
  // failed to begin (committed, aborted, gone or refused). Any thread.
  // TransactionBegun moves the calling thread to the committing processor
  // where its last transaction's commit slept in its wait for a shared
  // sync and its last timed one used little processor time before its
  // commit (a thread that lingers there since its last end stays);
  // TransactionEnded lets a moved calling thread linger, or gives it its
  // own processors back (a transaction ended on another thread leaves its
  // thread moved until that thread's next end).
  static void TransactionBegun();
  static void TransactionEnded();
  // The processor the calling thread's transactions run on now, or the
  // one it lingers on; -1 while it is not moved; for tests.
  static int MovedToProcessor();
  // The top-level transactions running now, for tests.
  static int RunningTransactions();
  // For the manager: the commit with `ticket` waits for `sync` at Finish.
  static void Defer(const std::shared_ptr<NxSharedLogSync>& sync, u64 ticket);

 private:
  bool outermost_;
  std::vector<std::pair<std::shared_ptr<NxSharedLogSync>, u64>> waits_;
};

#endif  // NX_STORAGE_LOG_SYNC_H_
