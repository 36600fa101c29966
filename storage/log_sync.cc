// Shared syncs of a recovery file and the commit scope of a thread.
#include "storage/log_sync.h"

#include <algorithm>

#include "inc/nxerror.h"
#include "inc/nxlockwaits.h"

NxSharedLogSync::NxSharedLogSync(std::function<int()> sync, std::function<void()> after_sync)
    : sync_(std::move(sync)), after_sync_(std::move(after_sync)) {}

u64 NxSharedLogSync::Logged() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++logged_;
}

void NxSharedLogSync::WakeAll() {
  finished_[0].notify_all();
  finished_[1].notify_all();
}

void NxSharedLogSync::SyncedByHolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  synced_ = logged_;
  WakeAll();
}

void NxSharedLogSync::FailedByHolder(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  int none = 0;
  (void)failure_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
  WakeAll();
}

int NxSharedLogSync::WaitFor(u64 ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const int failure = Failure();
    if (failure < 0) return failure;
    if (synced_ >= ticket) return 0;
    if (running_) {
      // A commit logged after the running sync began waits for the next
      // one (which covers it: its target is taken at its start).
      ++waiting_;
      Finished(ticket <= running_target_ ? started_ : started_ + 1).wait(lock);
      --waiting_;
      continue;
    }
    if (!sync_) return ERR_NX_NEED_RECOVERY;
    // Every ticket handed out so far belongs to a commit whose records are
    // written: this sync covers them all.
    const u64 target = logged_;
    const u64 number = ++started_;
    running_ = true;
    running_target_ = target;
    const std::function<int()> sync = sync_;
    lock.unlock();
    const int rc = sync();
    // Still running: a retirement waits for the hook too.
    if (rc >= 0 && after_sync_) after_sync_();
    lock.lock();
    running_ = false;
    if (rc < 0) {
      int none = 0;
      (void)failure_.compare_exchange_strong(none, rc, std::memory_order_acq_rel);
      WakeAll();
      continue;
    }
    synced_ = std::max(synced_, target);
    Finished(number).notify_all();
    // Commits logged meanwhile wait for the next sync: one of them runs it.
    if (logged_ > synced_) Finished(number + 1).notify_one();
  }
}

void NxSharedLogSync::Retire() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A running sync holds the recovery file: bounded by that one sync.
  while (running_) Finished(started_).wait(lock);
  sync_ = nullptr;
  WakeAll();
}

u64 NxSharedLogSync::LastLogged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logged_;
}

u64 NxSharedLogSync::LastSynced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return synced_;
}

int NxSharedLogSync::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

namespace {

thread_local NxDeferredLogSync* current_scope = nullptr;
// Outermost scopes open in the process.
std::atomic<int> open_scopes{0};
// Top-level transactions running in the process.
std::atomic<int> running_transactions{0};

}  // namespace

NxDeferredLogSync::NxDeferredLogSync() : outermost_(current_scope == nullptr) {
  if (!outermost_) return;
  current_scope = this;
  open_scopes.fetch_add(1, std::memory_order_acq_rel);
}

NxDeferredLogSync::~NxDeferredLogSync() {
  // A scope left without Finish still returns only after its syncs.
  (void)Finish(0);  // the result went nowhere: the caller returned already
  if (!outermost_) return;
  current_scope = nullptr;
  open_scopes.fetch_sub(1, std::memory_order_acq_rel);
}

int NxDeferredLogSync::Finish(int result) {
  int first = 0;
  for (const auto& [sync, ticket] : waits_) {
    const int rc = sync->WaitFor(ticket);
    if (rc < 0 && first == 0) first = rc;
  }
  waits_.clear();
  return result >= 0 && first < 0 ? first : result;
}

bool NxDeferredLogSync::MayDefer() {
  return current_scope != nullptr && (open_scopes.load(std::memory_order_acquire) > 1 ||
                                      running_transactions.load(std::memory_order_acquire) > 1 ||
                                      NxLockWaitingThreads() > 0);
}

void NxDeferredLogSync::TransactionBegun() { running_transactions.fetch_add(1, std::memory_order_acq_rel); }

void NxDeferredLogSync::TransactionEnded() { running_transactions.fetch_sub(1, std::memory_order_acq_rel); }

int NxDeferredLogSync::RunningTransactions() { return running_transactions.load(std::memory_order_acquire); }

void NxDeferredLogSync::Defer(const std::shared_ptr<NxSharedLogSync>& sync, u64 ticket) {
  for (auto& [known, last] : current_scope->waits_) {
    if (known == sync) {
      last = std::max(last, ticket);
      return;
    }
  }
  current_scope->waits_.emplace_back(sync, ticket);
}
