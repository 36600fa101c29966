// The value sets of the Properties request.
#include "clientserver/property_set.h"

#include <new>

#include "inc/nxerror.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"

namespace {

// A set of n elements of this memory size is a list set from here.
constexpr u64 kLargeSetBytes = 64000;

}  // namespace

// Defined here because deleting needs the complete set type, which users of the header see only as
// a forward declaration.
void NxPropertySetDeleter::operator()(NxSet* set) const { delete set; }

int NxMakePropertySet(NxTypeMgr* types, i8 type, u32 count, NxPropertySet& set) {
  set.reset();
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_USE;
  const u32 memSize = types->MemLenGet(type, 1);
  // The set constructors get the element size as 16 bits, so a larger size would be cut by the
  // cast.
  if (memSize == 0 || memSize > 0xFFFF) return ERR_NX_ILLEGAL_USE;
  const int expected = static_cast<int>(count);
  // Multiplied in 64 bits so that a large count cannot wrap. With 8-byte elements, 7999 make 63992
  // bytes and a constant-size set, 8000 make 64000 and a list set.
  if (static_cast<u64>(count) * memSize < kLargeSetBytes) {
    set.reset(new (std::nothrow) NxCSet(static_cast<u16>(memSize), NxDIRECT, nullptr, expected));
  } else {
    set.reset(new (std::nothrow) NxLSet(static_cast<u16>(memSize), NxDIRECT, nullptr, expected));
  }
  if (set == nullptr) return ERR_NX_MEMORY;
  if (set->SetupForType(static_cast<char>(type)) != 0) {
    set.reset();
    return ERR_NX_ILLEGAL_USE;
  }
  return 0;
}

int NxAppendProperty(NxSet* set, void* value) {
  // A positive result of the append becomes the memory error; zero and negative codes pass
  // unchanged.
  const int rc = set->baseAppend(value);
  return rc > 0 ? ERR_NX_MEMORY : rc;
}

u32 NxPropertyCount(const NxSet* set) { return set != nullptr ? set->GetNum() : 0; }

const void* NxPropertyElement(const NxSet* set, u32 index) {
  return set != nullptr && index < set->GetNum() ? set->Element(index) : nullptr;
}

bool NxIsListPropertySet(const NxSet* set) {
  return set != nullptr && set->GetSetType() == NxLSET;
}
