// NxSeqCount: the sequence count of a few values that are written under a
// lock and read without it. A writer (holding the lock) makes the count odd
// while it changes the values; a reader trusts what it read only when the
// count was even before and unchanged after its reading, and otherwise
// takes the lock.
//
// The values are atomics read through Read (acquire) and written through
// Write (release); the count itself needs no fence then. A reader that
// sees a value a writer stored also sees the odd count stored before it,
// so its second look at the count fails; a reader whose first look saw
// the writer's last count sees every value stored before it. Both orders
// are plain moves on x86-64, and the race detector follows them.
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
    return (before & 1u) == 0 && count_.load(std::memory_order_relaxed) == before;
  }
  // REQUIRES: the writers' lock, from BeginWrite to EndWrite.
  void BeginWrite() { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void EndWrite() { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // A value the count guards.
  template <class T>
  static T Read(const std::atomic<T>& value) {
    return value.load(std::memory_order_acquire);
  }
  // REQUIRES: between BeginWrite and EndWrite.
  template <class T>
  static void Write(std::atomic<T>& value, T next) {
    value.store(next, std::memory_order_release);
  }

 private:
  std::atomic<u32> count_{0};
};

#endif  // NX_INC_NXSEQCOUNT_H_
