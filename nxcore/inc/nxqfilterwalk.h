// What the filtered walks of query processing share: the configured
// number of steps between two turns given to other threads, and the step
// counter that decides when the turn is due.
#ifndef NX_NXCORE_INC_NXQFILTERWALK_H_
#define NX_NXCORE_INC_NXQFILTERWALK_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// "filteredSeekConcurrency" and "subRefQueryConcurrency" (default 128),
// re-read when the configuration changed.
NX_EXPORT int NxFilteredSeekConcurrency();
NX_EXPORT int NxSubRefQueryConcurrency();

// Counts the steps of one walk: Step answers true after every n-th step
// (n below 1 counts as 1), so a turn is given at a steady rate whatever
// the configured value.
class NX_EXPORT NxReleaseEvery {
 public:
  explicit NxReleaseEvery(int n) : every_(n < 1 ? 1u : static_cast<u32>(n)) {}
  bool Step() {
    ++steps_;
    if (++sinceLast_ < every_) return false;
    sinceLast_ = 0;
    return true;
  }
  u32 Steps() const { return steps_; }

 private:
  u32 every_;
  u32 steps_ = 0;
  u32 sinceLast_ = 0;
};

#endif  // NX_NXCORE_INC_NXQFILTERWALK_H_
