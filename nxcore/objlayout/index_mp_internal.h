// The key-registry and bucket helpers that the member-path families share.
#ifndef NX_NXCORE_OBJLAYOUT_INDEX_MP_INTERNAL_H_
#define NX_NXCORE_OBJLAYOUT_INDEX_MP_INTERNAL_H_

#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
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

}  // namespace nxindexmp

#endif  // NX_NXCORE_OBJLAYOUT_INDEX_MP_INTERNAL_H_
