// The base library's one door to the heap for resizable buffers (mmResize,
// MemFile). Private to the base library; its tests, and the tests of the
// libraries above it that need a buffer that cannot grow, replace the
// allocator to make allocations fail.
#ifndef NX_BASE_ALLOCATOR_H_
#define NX_BASE_ALLOCATOR_H_

#include <cstddef>

#include "inc/nxexport.h"

using NxReallocFunction = void* (*)(void* block, size_t size);

// realloc through the installed allocator (the C library's by default).
void* NxBaseRealloc(void* block, size_t size);

// Installs an allocator (null restores the C library's) and returns the
// previous one. For tests.
NX_EXPORT NxReallocFunction NxSetBaseRealloc(NxReallocFunction function);

#endif  // NX_BASE_ALLOCATOR_H_
