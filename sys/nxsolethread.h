// Shared words changed while the process runs one thread.
//
// A locked read-modify-write costs tens of cycles even where no other
// thread wants its cache line, and the storage paths make dozens for each
// stored object. While the process has only the calling thread, no other
// thread sees a word between a plain load and a plain store, and a thread
// created later sees what was stored before its creation. The C library
// tells which: its `__libc_single_threaded` turns false before the first
// thread is created, and only turns true again once every other thread is
// gone (their effects ordered before by the joins). So a section, a lock
// word, a flag word or a counter takes the plain way then and the atomic
// one otherwise. A process's words only: nothing here may live in memory
// shared with another process. A word a signal handler changes must not
// use these either (the handler would run between the load and the store).
#ifndef NX_SYS_NXSOLETHREAD_H_
#define NX_SYS_NXSOLETHREAD_H_

#include <sys/single_threaded.h>

#include <atomic>
#include <type_traits>

inline bool NxSoleThread() { return __libc_single_threaded != 0; }

namespace nxsole {
// a + b and a - b wrapping as the atomic steps do, signed types included.
template <class T>
T Plus(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
T Minus(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
}  // namespace nxsole

// The read-modify-writes of std::atomic, each answering what the atomic
// one answers: plain while the process runs one thread, the same atomic
// step with the same memory order otherwise.
template <class T>
inline T NxFetchAdd(std::atomic<T>& word, std::type_identity_t<T> delta, std::memory_order order) {
  if (NxSoleThread()) {
    const T before = word.load(std::memory_order_relaxed);
    word.store(nxsole::Plus<T>(before, delta), std::memory_order_relaxed);
    return before;
  }
  return word.fetch_add(delta, order);
}

template <class T>
inline T NxFetchSub(std::atomic<T>& word, std::type_identity_t<T> delta, std::memory_order order) {
  if (NxSoleThread()) {
    const T before = word.load(std::memory_order_relaxed);
    word.store(nxsole::Minus<T>(before, delta), std::memory_order_relaxed);
    return before;
  }
  return word.fetch_sub(delta, order);
}

template <class T>
inline T NxFetchOr(std::atomic<T>& word, std::type_identity_t<T> bits, std::memory_order order) {
  if (NxSoleThread()) {
    const T before = word.load(std::memory_order_relaxed);
    word.store(static_cast<T>(before | bits), std::memory_order_relaxed);
    return before;
  }
  return word.fetch_or(bits, order);
}

template <class T>
inline T NxFetchAnd(std::atomic<T>& word, std::type_identity_t<T> bits, std::memory_order order) {
  if (NxSoleThread()) {
    const T before = word.load(std::memory_order_relaxed);
    word.store(static_cast<T>(before & bits), std::memory_order_relaxed);
    return before;
  }
  return word.fetch_and(bits, order);
}

// As compare_exchange_strong: true when the word held `expected` and now
// holds `desired`; otherwise `expected` gets what the word holds.
template <class T>
inline bool NxCompareExchange(std::atomic<T>& word, T& expected, std::type_identity_t<T> desired,
                              std::memory_order success, std::memory_order failure) {
  if (NxSoleThread()) {
    const T seen = word.load(std::memory_order_relaxed);
    if (seen != expected) {
      expected = seen;
      return false;
    }
    word.store(desired, std::memory_order_relaxed);
    return true;
  }
  return word.compare_exchange_strong(expected, desired, success, failure);
}

// As compare_exchange_weak, for the loops that retry it; the plain way
// never fails for nothing.
template <class T>
inline bool NxCompareExchangeWeak(std::atomic<T>& word, T& expected, std::type_identity_t<T> desired,
                                  std::memory_order success, std::memory_order failure) {
  if (NxSoleThread()) {
    const T seen = word.load(std::memory_order_relaxed);
    if (seen != expected) {
      expected = seen;
      return false;
    }
    word.store(desired, std::memory_order_relaxed);
    return true;
  }
  return word.compare_exchange_weak(expected, desired, success, failure);
}

// The failure order as the one-order form of compare_exchange_weak takes it.
template <class T>
inline bool NxCompareExchangeWeak(std::atomic<T>& word, T& expected, std::type_identity_t<T> desired,
                                  std::memory_order order) {
  if (!NxSoleThread()) return word.compare_exchange_weak(expected, desired, order);
  return NxCompareExchange(word, expected, desired, order, std::memory_order_relaxed);
}

// `word += delta` and `word -= delta`, relaxed: a counter that orders
// nothing.
template <class T>
inline void NxCountAdd(std::atomic<T>& word, std::type_identity_t<T> delta) {
  (void)NxFetchAdd(word, delta, std::memory_order_relaxed);
}

template <class T>
inline void NxCountSub(std::atomic<T>& word, std::type_identity_t<T> delta) {
  (void)NxFetchSub(word, delta, std::memory_order_relaxed);
}

#endif  // NX_SYS_NXSOLETHREAD_H_
