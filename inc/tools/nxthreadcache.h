// Per-thread caches of freed small blocks, for objects that a thread makes
// and frees by the thousand (a transaction's descriptor copies, client
// records and lock entries: a 1,000-object transaction makes each of them
// per object and frees them all at its commit, more than the C library's
// own per-thread cache keeps).
//
// A class takes its memory from the caches by deriving from
// NxThreadCachedAlloc (an empty base: the layout does not change). Sizes
// are rounded up to classes of 16 bytes up to kMaxCachedSize; larger ones
// go to the global operator new and delete unchanged. Every cached block
// was allocated by the global operator new with its class's size, so any
// block may also go back there. A block freed on another thread than the
// one that made it joins the freeing thread's cache. Each thread keeps at
// most about kCachedBytesPerClass bytes a class; its caches are freed when
// it ends (afterwards its frees go to the global operator delete).
//
// Thread-safe: each thread uses its own caches only.
#ifndef NX_INC_TOOLS_NXTHREADCACHE_H_
#define NX_INC_TOOLS_NXTHREADCACHE_H_

#include <cstddef>
#include <new>

#include "nxexport.h"

namespace nxthreadcache {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kMaxCachedSize = 512;
constexpr std::size_t kCachedBytesPerClass = 256 * 1024;

// A block of at least size bytes, or null when no memory is left.
NX_EXPORT void* Take(std::size_t size) noexcept;
// Gives back a block that Take(size) answered (size as asked then).
NX_EXPORT void Give(void* block, std::size_t size) noexcept;
// The blocks of size's class the calling thread holds now (for tests).
NX_EXPORT std::size_t CachedBlocks(std::size_t size) noexcept;

}  // namespace nxthreadcache

class NxThreadCachedAlloc {
 public:
  static void* operator new(std::size_t size) {
    void* block = nxthreadcache::Take(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return nxthreadcache::Take(size);
  }
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void* block, std::size_t size) noexcept {
    nxthreadcache::Give(block, size);
  }
  // Only where a constructor fails inside a nothrow new: the size is not
  // told, and every block may go back to the global operator delete.
  static void operator delete(void* block, const std::nothrow_t&) noexcept {
    ::operator delete(block);
  }
  static void operator delete(void*, void*) noexcept {}
};

#endif  // NX_INC_TOOLS_NXTHREADCACHE_H_
