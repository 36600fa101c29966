// NxSeqCount: the sequence count of a few values that are written under a
// lock and read without it. A writer (holding the lock) makes the count odd
// while it changes the values; a reader trusts what it read only when the
// count was even before and unchanged after its reading, and otherwise
// takes the lock. The values themselves are atomics read and written
// relaxed; the count orders them.
//
// Thread-safe for any number of readers and one writer at a time.
#ifndef NX_INC_NXSEQCOUNT_H_
#define NX_INC_NXSEQCOUNT_H_

#include <atomic>

#include "sys/nxplatform.h"

class NxSeqCount {
 public:
  // The count before a reading.
  u32 BeginRead() const { return count_.load(std::memory_order_acquire); }
  // Whether the values read since BeginRead answered `before` stand.
  bool Unchanged(u32 before) const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return (before & 1u) == 0 && count_.load(std::memory_order_relaxed) == before;
  }
  // REQUIRES: the writers' lock, from BeginWrite to EndWrite.
  void BeginWrite() {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void EndWrite() {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  std::atomic<u32> count_{0};
};

#endif  // NX_INC_NXSEQCOUNT_H_
