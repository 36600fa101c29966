// Entries of the kernel's hash tables and registries come from entry
// caches; one place tells the memory handler when a cache cannot grow.
#ifndef NX_NXCORE_INC_POOLED_ENTRY_H_
#define NX_NXCORE_INC_POOLED_ENTRY_H_

#include "inc/tools/nxentrycache.h"
#include "inc/tools/nxmemory.h"

// A free entry of the pool, or null after the memory handler was called.
template <class T>
T* NxTakePooledEntry(NxEntryCache& pool) {
  void* entry = pool.GetEntry();
  if (entry == nullptr) NxCallMemoryHandler(pool.GetEntrySize());
  return static_cast<T*>(entry);
}

#endif  // NX_NXCORE_INC_POOLED_ENTRY_H_
