// The process-wide activity counters.
#include "inc/tools/nxstatistics.h"

// Process-wide counters held as relaxed atomics: each is updated atomically, with no ordering
// between them.
NxStatistics::NxStatistics() {
  (void)leading_;
  Clear();
}

int NxStatistics::DecWaitingJobs() {
  std::atomic<i32>& jobs = counters_[NX_STAT_WAITING_JOBS];
  i32 value = jobs.load(std::memory_order_relaxed);
  // A failed exchange reloads value, so the zero check is repeated on the current count.
  while (value > 0 && !jobs.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
  }
  return value > 0 ? value - 1 : 0;
}

void NxStatistics::Clear() {
  for (std::atomic<i32>& c : counters_) c.store(0, std::memory_order_relaxed);
}

NxStatistics* Statistics() {
  static NxStatistics statistics;
  return &statistics;
}
