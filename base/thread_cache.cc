#include "tools/nxthreadcache.h"

#include <cstdint>
#include <mutex>

// Under the address sanitizer a cached block is poisoned after its link, so
// that a use of a freed object is still reported; the link stays readable
// for the leak check, which does not search poisoned bytes for pointers.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define NX_POISON_CACHED(block, size)                                           \
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(static_cast<void*>(block)) + sizeof(void*), \
                            (size) - sizeof(void*))
#define NX_UNPOISON_CACHED(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define NX_POISON_CACHED(block, size) ((void)(block), (void)(size))
#define NX_UNPOISON_CACHED(block, size) ((void)(block), (void)(size))
#endif

namespace nxthreadcache {
namespace {

constexpr std::size_t kClasses = kMaxCachedSize / kGranule;

struct Link {
  Link* next;
};

// One thread's caches. They live on the heap and are chained from a
// process-wide list while their thread runs, so that every cached block is
// reachable from a global for a leak check (thread-local memory of a
// library, or of the threads a forked process did not take along, is not
// searched for pointers).
struct Caches {
  Link* heads[kClasses] = {};
  std::uint32_t counts[kClasses] = {};
  Caches* prev = nullptr;
  Caches* next = nullptr;
};

std::mutex& ListLock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: threads end after static ends
  return *lock;
}
Caches* everyThread = nullptr;  // guarded by ListLock()

// The thread's caches, made on its first kept block; closed once the
// thread's end freed them (later frees go to the global operator delete).
// Trivially destructible, so that it stays readable after the reaper ran.
// In static thread storage: every kept or taken block reads it, without a
// call to find it (the library is loaded with the program).
struct Slot {
  Caches* caches;
  bool closed;
};
thread_local Slot slot __attribute__((tls_model("initial-exec")));

// Frees the thread's caches when the thread ends.
struct Reaper {
  bool armed = false;
  ~Reaper() {
    Caches* mine = slot.caches;
    slot.closed = true;
    slot.caches = nullptr;
    if (mine == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(ListLock());
      if (mine->prev != nullptr) mine->prev->next = mine->next;
      if (mine->next != nullptr) mine->next->prev = mine->prev;
      if (everyThread == mine) everyThread = mine->next;
    }
    for (std::size_t c = 0; c < kClasses; ++c) {
      const std::size_t bytes = (c + 1) * kGranule;
      while (Link* block = mine->heads[c]) {
        NX_UNPOISON_CACHED(block, bytes);
        mine->heads[c] = block->next;
        ::operator delete(block);
      }
    }
    delete mine;
  }
};
thread_local Reaper reaper;

Caches* Open() {
  if (slot.closed) return nullptr;
  auto* made = new (std::nothrow) Caches();
  if (made == nullptr) return nullptr;
  reaper.armed = true;  // registers the thread's reaper
  {
    std::lock_guard<std::mutex> hold(ListLock());
    made->next = everyThread;
    if (everyThread != nullptr) everyThread->prev = made;
    everyThread = made;
  }
  slot.caches = made;
  return made;
}

// The class of size (1..kMaxCachedSize), as an index.
std::size_t ClassOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* Take(std::size_t size) noexcept {
  if (size == 0 || size > kMaxCachedSize) return ::operator new(size, std::nothrow);
  const std::size_t c = ClassOf(size);
  const std::size_t bytes = (c + 1) * kGranule;
  Caches* caches = slot.caches;
  if (caches != nullptr) {
    if (Link* block = caches->heads[c]) {
      NX_UNPOISON_CACHED(block, bytes);
      caches->heads[c] = block->next;
      --caches->counts[c];
      return block;
    }
  }
  return ::operator new(bytes, std::nothrow);
}

void Give(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size == 0 || size > kMaxCachedSize) {
    ::operator delete(block);
    return;
  }
  Caches* caches = slot.caches != nullptr ? slot.caches : Open();
  const std::size_t c = ClassOf(size);
  const std::size_t bytes = (c + 1) * kGranule;
  if (caches == nullptr || caches->counts[c] >= kCachedBytesPerClass / bytes) {
    ::operator delete(block);
    return;
  }
  auto* link = static_cast<Link*>(block);
  link->next = caches->heads[c];
  caches->heads[c] = link;
  ++caches->counts[c];
  NX_POISON_CACHED(block, bytes);
}

std::size_t CachedBlocks(std::size_t size) noexcept {
  if (size == 0 || size > kMaxCachedSize || slot.caches == nullptr) return 0;
  return slot.caches->counts[ClassOf(size)];
}

}  // namespace nxthreadcache
