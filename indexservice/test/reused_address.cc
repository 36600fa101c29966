#include "indexservice/test/reused_address.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace {

using NothrowNew = void* (*)(std::size_t, const std::nothrow_t&) noexcept;
using PlainDelete = void (*)(void*) noexcept;
using SizedDelete = void (*)(void*, std::size_t) noexcept;

// The definitions the program's replacements stand in front of: the
// sanitizer's when one runs, else the C++ library's.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

NothrowNew NextNew() {
  static const NothrowNew next = Next<NothrowNew>("_ZnwmRKSt9nothrow_t");
  return next;
}

PlainDelete NextDelete() {
  static const PlainDelete next = Next<PlainDelete>("_ZdlPv");
  return next;
}

SizedDelete NextSizedDelete() {
  static const SizedDelete next = Next<SizedDelete>("_ZdlPvm");
  return next;
}

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// Read without the lock on every call: each is null but for the moments
// the arrangement runs.
std::atomic<const void*> armed{nullptr};
std::atomic<void*> kept{nullptr};
std::size_t keptSize = 0;  // under the lock
bool reused = false;       // under the lock

// Whether `p` is the armed block: then it is kept, not freed (it stays
// armed: once handed out again, its next delete keeps it again).
bool Keep(void* p, std::size_t size) {
  if (p == nullptr || armed.load(std::memory_order_acquire) != p) return false;
  std::lock_guard<std::mutex> hold(Lock());
  if (armed.load(std::memory_order_relaxed) != p) return false;
  keptSize = size;
  kept.store(p, std::memory_order_release);
  return true;
}

void Release(void* p) {
  if (p != nullptr) NextDelete()(p);
}

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  if (kept.load(std::memory_order_acquire) != nullptr) {
    std::lock_guard<std::mutex> hold(Lock());
    void* p = kept.load(std::memory_order_relaxed);
    if (p != nullptr && size == keptSize) {
      kept.store(nullptr, std::memory_order_relaxed);
      reused = true;
      return p;
    }
  }
  return NextNew()(size, tag);
}

void operator delete(void* p) noexcept {
  // Without the size, the one the allocator gave the block.
  if (p != nullptr && armed.load(std::memory_order_acquire) == p && Keep(p, malloc_usable_size(p))) return;
  Release(p);
}

void operator delete(void* p, std::size_t size) noexcept {
  if (Keep(p, size)) return;
  if (SizedDelete next = NextSizedDelete(); next != nullptr) {
    next(p, size);
  } else {
    Release(p);
  }
}

namespace nxtest {

void ReuseAddress(const void* address) {
  void* earlier = nullptr;
  {
    std::lock_guard<std::mutex> hold(Lock());
    earlier = kept.exchange(nullptr, std::memory_order_relaxed);
    reused = false;
    armed.store(address, std::memory_order_release);
  }
  Release(earlier);
}

bool AddressWasReused() {
  void* left = nullptr;
  bool was = false;
  {
    std::lock_guard<std::mutex> hold(Lock());
    armed.store(nullptr, std::memory_order_relaxed);
    left = kept.exchange(nullptr, std::memory_order_relaxed);
    was = reused;
    reused = false;
  }
  Release(left);
  return was;
}

}  // namespace nxtest
