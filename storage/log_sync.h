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
// Wake-ups by sync: a waiter sleeps on the condition of the sync that
// covers its ticket, the running one or the one after it (the syncs are
// numbered; two conditions, by the number's parity). The end of a sync
// wakes the waiters it covered and one waiter of the next, who runs it;
// the others sleep on until that one ends. Woken all at once, the waiters
// of the next sync only went back to sleep, one after another on the
// mutex, while the covered ones waited for it to return to their
// callers. A failure, a holder's own sync and a retirement wake everyone.
#ifndef NX_STORAGE_LOG_SYNC_H_
#define NX_STORAGE_LOG_SYNC_H_

#include <atomic>
#include <condition_variable>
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
  // `sync` brings every record written to the recovery file so far to the
  // disk; it runs without the database's locks, on any waiting thread,
  // and `after_sync` (may be empty) after each sync that succeeded.
  NxSharedLogSync(std::function<int()> sync, std::function<void()> after_sync);
  NxSharedLogSync(const NxSharedLogSync&) = delete;
  NxSharedLogSync& operator=(const NxSharedLogSync&) = delete;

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
  // The condition of the waiters of sync `number`.
  std::condition_variable& Finished(u64 number) { return finished_[number & 1]; }
  // Wakes every waiter, whichever sync it waits for.
  void WakeAll();

  mutable std::mutex mutex_;
  std::condition_variable finished_[2];
  u64 started_ = 0;            // guarded by mutex_: syncs started so far
  u64 running_target_ = 0;     // guarded by mutex_: the running sync covers it
  int waiting_ = 0;            // guarded by mutex_
  std::function<int()> sync_;  // guarded by mutex_; empty once retired
  std::function<void()> after_sync_;
  u64 logged_ = 0;             // guarded by mutex_
  u64 synced_ = 0;             // guarded by mutex_
  bool running_ = false;       // guarded by mutex_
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
  static void TransactionBegun();
  static void TransactionEnded();
  // The top-level transactions running now, for tests.
  static int RunningTransactions();
  // For the manager: the commit with `ticket` waits for `sync` at Finish.
  static void Defer(const std::shared_ptr<NxSharedLogSync>& sync, u64 ticket);

 private:
  bool outermost_;
  std::vector<std::pair<std::shared_ptr<NxSharedLogSync>, u64>> waits_;
};

#endif  // NX_STORAGE_LOG_SYNC_H_
