// The member conversion map. Its arrays come with the object layout; until
// then the map holds no entry.
#include "inc/nxmemberconvmap.h"

#include "inc/nxerror.h"

NxMemberConversionMap::NxMemberConversionMap(unsigned short /*x*/, int /*withLock*/)
    : NxHashTable(NxHASH_SUBCLASS_KEY, NxMemberConversionMapEntry_Find) {}

NxMemberConversionMap::~NxMemberConversionMap() { Clear(); }

NxArrayOfOffSet* NxMemberConversionMap::GetOrCreateMap(NxMetaClass*, NxMetaClass*, int& error) {
  error = ERR_NX_NOT_IMPL;
  return nullptr;
}

void NxMemberConversionMap::Clear() { (void)EmptyTable(nullptr); }

NxHashEntry* NxMemberConversionMapEntry_Find(const NxHashTable*, const char*, u32& hash,
                                             NxHashEntry* entry, NxHashEntry*& previous) {
  // No entry is ever made yet: nothing to find.
  hash = 0;
  previous = nullptr;
  return entry;
}
