// The key-registry and bucket helpers that the member-path families share.
#ifndef NX_NXCORE_OBJLAYOUT_INDEX_MP_INTERNAL_H_
#define NX_NXCORE_OBJLAYOUT_INDEX_MP_INTERNAL_H_

#include <atomic>
#include <string>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace nxindexmp {

// Room for n bytes at the registry's position, which moves past them; null
// when the registry cannot grow.
inline u8* ReserveAt(MemFile* registry, u32 n) {
  const u32 at = registry->Position();
  if (registry->SizeSetDontShrink(static_cast<int>(at + n)) != 0) return nullptr;
  u8* place = registry->GetPtr(static_cast<int>(at));
  (void)registry->Seek(static_cast<int>(at + n), NxMF_START, nullptr);  // inside the size
  return place;
}

// The n bytes at the registry's position, which moves past them; null when
// fewer remain.
inline u8* TakeAt(MemFile* registry, u32 n) {
  u32 length = n;
  const u32 at = registry->Position();
  u8* place = registry->Seek(static_cast<int>(at), NxMF_START, &length);
  if (place == nullptr || length < n) return nullptr;
  (void)registry->Seek(static_cast<int>(at + n), NxMF_START, nullptr);
  return place;
}

// The bucket that owns the path's index (not opened here: the bucket's key
// calls open it through the path).
inline NxLocalBucket* OwningBucket(NxIndexMP* path, NxTransactionResource* resource, int& error) {
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  if (base == nullptr) {
    error = ERR_NX_NOT_OPENED;
    return nullptr;
  }
  return path->GetBucket(base, error, 0);
}

// A boolean key of the section "debug" (a trace switch), read into
// `cache` once per process; kDebugSwitchUnread until then. An absent key
// is off.
inline constexpr int kDebugSwitchUnread = -1;
inline bool DebugSwitch(std::atomic<int>& cache, const char* key) {
  int on = cache.load(std::memory_order_relaxed);
  if (on != kDebugSwitchUnread) return on != 0;
  unsigned short value = 0;
  NxConfig* config = DefaultConfig();
  if (config != nullptr) {
    const std::string path[] = {"debug", ""};
    (void)config->Get(std::string(key), value, path);  // absent: off
  }
  on = value != 0 ? 1 : 0;
  cache.store(on, std::memory_order_relaxed);
  return on != 0;
}

}  // namespace nxindexmp

#endif  // NX_NXCORE_OBJLAYOUT_INDEX_MP_INTERNAL_H_
