// Footprint lists and the persistent footprint class.
#include "inc/nxfootprint.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "inc/tools/nxcontainer_codes.h"

// Elements are sized as whole NxFootPrint records, the same size Get copies back out.
NxFootPrintList::NxFootPrintList() : NxLList(sizeof(NxFootPrint), 10, nullptr) {}

NxFootPrintList::~NxFootPrintList() = default;

// GetCount() is one past the last element, so each record goes in at the end. Whatever nonzero
// result Insert gives, the caller sees ERR_NXC_FULL.
int NxFootPrintList::Append(NxFootPrint& fp) {
  return Insert(GetCount(), &fp) == 0 ? 0 : ERR_NXC_FULL;
}

// With three records, positions 0 to 2 are valid and 3 yields ERR_NXC_BAD_INDEX; fp is left
// untouched on failure.
int NxFootPrintList::Get(unsigned int pos, NxFootPrint& fp) {
  void* at = pos < GetCount() ? Element(pos) : nullptr;
  if (at == nullptr) return ERR_NXC_BAD_INDEX;
  std::memcpy(static_cast<void*>(&fp), at, sizeof fp);
  return 0;
}

// Linear scan, so when several records share a source the lowest position wins. pos may be null
// for a plain existence test and is written only on a match.
int NxFootPrintList::Search(const NxRef& source, unsigned int* pos) {
  for (u32 k = 0; k < GetCount(); ++k) {
    NxFootPrint fp;
    if (Get(k, fp) == 0 && fp.source == source) {
      if (pos != nullptr) *pos = k;
      return 0;
    }
  }
  return ERR_NXC_BAD_INDEX;
}

int NxFootPrintList::Get(const NxRef& source, NxFootPrint& fp) {
  unsigned int pos = 0;
  const int rc = Search(source, &pos);
  return rc == 0 ? Get(pos, fp) : rc;
}

// The persistent footprint.

NxClassIdentifier NxPersistentFootPrint::ClassIdentifier(0, 99, nullptr);

NxPersistentFootPrint::~NxPersistentFootPrint() = default;

const NxClassIdentifier& NxPersistentFootPrint::GetClassIdentifier() const {
  return ClassIdentifier;
}

// GCC lays out the fields of a class without virtual bases at fixed
// offsets, which is what offsetof reads here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
u32 NxPersistentFootPrint::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // An unknown class gives 0, while this class gives 0xFFFFFFFF for an index past its single
  // listed reference, newRef.
  if (id == nullptr || !(*id == ClassIdentifier)) return 0;
  return index == 0 ? static_cast<u32>(offsetof(NxPersistentFootPrint, newRef)) : 0xFFFFFFFFu;
}
#pragma GCC diagnostic pop

void* MakeNxPersistentFootPrint(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxPersistentFootPrint(base, id, tuple);
}
