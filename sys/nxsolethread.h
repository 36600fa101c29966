// Shared words changed while the process runs one thread.
//
// A locked read-modify-write costs tens of cycles even where no other
// thread wants its cache line, and the storage paths make dozens for each
// stored object. While the process has only the calling thread, no other
// thread sees a word between a plain load and a plain store, and a thread
// created later sees what was stored before its creation. The C library
// tells which: its `__libc_single_threaded` turns false before the first
// thread is created, and only turns true again once every other thread is
// gone (their effects ordered before by the joins). So a section or a
// counter takes the plain way then and the atomic one otherwise. A
// process's words only: nothing here may live in memory shared with
// another process, and no word a signal handler changes (the handler
// would run between the load and the store).
#ifndef NX_SYS_NXSOLETHREAD_H_
#define NX_SYS_NXSOLETHREAD_H_

#include <sys/single_threaded.h>

#include <atomic>
#include <type_traits>

inline bool NxSoleThread() { return __libc_single_threaded != 0; }

// `word += delta`, atomic while other threads may run (relaxed: a counter
// that orders nothing).
template <class T>
inline void NxCountAdd(std::atomic<T>& word, std::type_identity_t<T> delta) {
  if (NxSoleThread()) {
    word.store(word.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    word.fetch_add(delta, std::memory_order_relaxed);
  }
}

// `word -= delta`: the addition of its complement, which wraps alike.
template <class T>
inline void NxCountSub(std::atomic<T>& word, std::type_identity_t<T> delta) {
  static_assert(std::is_unsigned_v<T>, "a count that wraps");
  NxCountAdd(word, static_cast<T>(T{0} - delta));
}

#endif  // NX_SYS_NXSOLETHREAD_H_
