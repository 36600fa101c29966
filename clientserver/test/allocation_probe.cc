// The test program's operator new and delete: plain malloc and free, with
// the largest size recorded for a thread that has a probe. Every form is
// replaced, so that each allocation is freed by its own pair. Memory-file
// buffers grow through the base library's realloc door, which a probe
// watches too.
#include "clientserver/test/allocation_probe.h"

#include <cstdlib>
#include <new>

#include "base/allocator.h"

namespace {

thread_local int armed = 0;
thread_local std::size_t largest = 0;
thread_local NxReallocFunction previous = nullptr;

void* Reallocate(void* block, size_t size) {
  if (armed != 0 && size > largest) largest = size;
  return previous != nullptr ? previous(block, size) : std::realloc(block, size);
}

void* Allocate(std::size_t size) {
  if (armed != 0 && size > largest) largest = size;
  return std::malloc(size != 0 ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// REQUIRES: no other thread grows memory files while a probe lives (the
// realloc door is process-wide).
AllocationProbe::AllocationProbe() {
  if (armed++ == 0) previous = NxSetBaseRealloc(&Reallocate);
  largest = 0;
}

AllocationProbe::~AllocationProbe() {
  if (--armed == 0) (void)NxSetBaseRealloc(previous);
}

std::size_t AllocationProbe::Largest() const { return largest; }

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
