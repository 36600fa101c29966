// The per-base cache of member index arrays that bring records stored under
// an older class version to the layout of the current class description.
// Each base has one, made on first use (NxBaseImpl::GetMemberConversionMap).
//
// The arrays and their building come with the object layout; until then
// the map stays empty and GetOrCreateMap answers null with ERR_NX_NOT_IMPL.
//
// Not thread-safe by itself.
#ifndef NX_INC_NXMEMBERCONVMAP_H_
#define NX_INC_NXMEMBERCONVMAP_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "sys/nxplatform.h"

class NxArrayOfOffSet;
class NxMetaClass;

class NX_EXPORT NxMemberConversionMap : public NxHashTable {
 public:
  NxMemberConversionMap(unsigned short x, int withLock);
  // Frees every entry with its array.
  ~NxMemberConversionMap() override;
  NxMemberConversionMap(const NxMemberConversionMap&) = delete;
  NxMemberConversionMap& operator=(const NxMemberConversionMap&) = delete;

  // The member index array for the pair, made on first request; `error`
  // tells why there is none.
  NxArrayOfOffSet* GetOrCreateMap(NxMetaClass* newClass, NxMetaClass* oldClass, int& error);
  // Empties the map.
  void Clear();
};

// The find function of the map's keys (the new class description and the
// old class version).
NX_EXPORT NxHashEntry* NxMemberConversionMapEntry_Find(const NxHashTable* table, const char* key,
                                                       u32& hash, NxHashEntry* entry,
                                                       NxHashEntry*& previous);

#endif  // NX_INC_NXMEMBERCONVMAP_H_
