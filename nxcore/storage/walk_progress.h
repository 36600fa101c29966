// The progress of a walk over the records of a block file, reported to the
// base's event receiver as the percentage of the file's used clusters
// behind the record reached: when it changes, and at least every 32
// records. A non-zero answer asks the walk to stop.
#ifndef NX_NXCORE_STORAGE_WALK_PROGRESS_H_
#define NX_NXCORE_STORAGE_WALK_PROGRESS_H_

#include "inc/nxexcept.h"
#include "sys/nxplatform.h"

namespace nx_storage {

class WalkProgress {
 public:
  WalkProgress(NxExcept* receiver, u32 usedClusters) : receiver_(receiver), used_(usedClusters) {}
  // Reports the record id reached when due: true when the receiver asks
  // to stop.
  bool Stop(u32 id) {
    const int percent =
        used_ != 0 ? static_cast<int>(static_cast<double>(id) / used_ * 100.0) : 100;
    if (percent == last_ && ++unreported_ < kEvery) return false;
    if (receiver_ != nullptr && receiver_->ActionPending(static_cast<short>(percent)) != 0) {
      return true;
    }
    last_ = percent;
    unreported_ = 0;
    return false;
  }
  // The end of the file: 100 percent, reported and not asked.
  void End() {
    if (receiver_ != nullptr) (void)receiver_->ActionPending(100);
  }

 private:
  static constexpr u32 kEvery = 32;
  NxExcept* receiver_;
  u32 used_;
  int last_ = -1;
  u32 unreported_ = 0;
};

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_WALK_PROGRESS_H_
