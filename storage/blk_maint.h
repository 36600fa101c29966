// What the free-store maintenance runs share: their storage transactions
// and their progress reports. Not thread-safe; callers hold the block
// file's synchronisation.
#ifndef NX_STORAGE_BLK_MAINT_H_
#define NX_STORAGE_BLK_MAINT_H_

#include <algorithm>

#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "storage/blk_handle.h"

// The storage transactions of one maintenance call: an outer one that is
// committed whenever its changes exceed the threshold, and nested ones
// around single steps. Does nothing without a transaction manager.
class SlicedTransaction {
 public:
  SlicedTransaction(blkh_t* h, NxTransactionContext* ctx, i64 thresholdBytes)
      : ctx_(ctx), manager_(h->tbh->Manager()), threshold_(thresholdBytes) {}
  ~SlicedTransaction() {
    // A call that ends early keeps nothing half done.
    if (open_) (void)manager_->Abort(ctx_, 1, 0);
  }
  SlicedTransaction(const SlicedTransaction&) = delete;
  SlicedTransaction& operator=(const SlicedTransaction&) = delete;

  int Begin() {
    if (manager_ == nullptr || threshold_ <= 0) return 0;
    int rc = manager_->Begin(ctx_, 1, 0);
    if (rc < 0) return rc;
    open_ = true;
    return 0;
  }
  // Commits and begins again when the changes grew past the threshold.
  int Slice() {
    if (!open_ || manager_->MemoryInUse(kAllMemory, 0) <= threshold_) return 0;
    int rc = Commit();
    return rc < 0 ? rc : Begin();
  }
  int Commit() {
    if (!open_) return 0;
    open_ = false;
    int rc = manager_->Commit(ctx_, 1, 0);
    if (rc < 0) return rc;
    ++commits_;
    return 0;
  }
  int BeginStep() { return manager_ != nullptr ? manager_->Begin(ctx_, 1, 0) : 0; }
  int EndStep(int result) {
    if (manager_ == nullptr) return result;
    if (result < 0) {
      (void)manager_->Abort(ctx_, 1, 0);  // the step's error is the one reported
      return result;
    }
    int rc = manager_->Commit(ctx_, 1, 0);
    return rc < 0 ? rc : result;
  }
  // Whether the outer transaction is running.
  bool Open() const { return open_; }
  // How often the outer transaction was committed.
  u32 Commits() const { return commits_; }

 private:
  static constexpr u16 kAllMemory = 0xFFFF;
  NxTransactionContext* ctx_;
  TransactionManager* manager_;
  i64 threshold_;
  bool open_ = false;
  u32 commits_ = 0;
};

// Progress by whole percentages or every 32 steps; ERR_NX_BREAK when
// the callback or the service asks to stop.
class MaintenanceProgress {
 public:
  explicit MaintenanceProgress(blkh_t* h) : callback_(h->tbh->GetIOCallback()) {}
  int Report(u64 done, u64 total) {
    const int percent = total == 0 ? 100 : static_cast<int>(std::min<u64>(done * 100 / total, 100));
    if (percent == last_ && ++steps_ < 32) return 0;
    last_ = percent;
    steps_ = 0;
    if (callback_ != nullptr && callback_->ActionPending(percent) != 0) return ERR_NX_BREAK;
    return NIXO_Service_hasStopped() != 0 ? ERR_NX_BREAK : 0;
  }
  void Done() {
    if (callback_ != nullptr && last_ != 100) (void)callback_->ActionPending(100);  // only reported
  }
  int Information(const char* text) {
    return callback_ != nullptr ? callback_->Information(0, text, nullptr) : 0;
  }

 private:
  NxIOCallback* callback_;
  int last_ = -1;
  u32 steps_ = 0;
};

// Writes the handle's allocation state into the header at the end of a
// maintenance run: in update form (the root table goes with the unit in
// either form), or whole.
inline int BlkWriteMaintainedHeader(blkh_t* h, NxTransactionContext* ctx, bool whole = false) {
  h->MarkHeaderChanged();
  BlkHead2 head = BlkHeadFromHandle(h);
  return _blkhdwr(h, ctx, &head, !whole);
}

#endif  // NX_STORAGE_BLK_MAINT_H_
