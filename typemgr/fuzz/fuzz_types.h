// What both type-manager fuzz targets share: the type manager of the
// current table, and the type an input's first byte names.
#ifndef NX_TYPEMGR_FUZZ_FUZZ_TYPES_H_
#define NX_TYPEMGR_FUZZ_FUZZ_TYPES_H_

#include <cstdint>

#include "inc/nxtypmgr.h"

// Type ids 0 to 46 of the current table.
inline constexpr int kNxFuzzTypes = 47;

inline NxTypeMgr& NxFuzzTypes() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return types;
}

// The type id of an input's first byte; false for ids without a type.
inline bool NxFuzzTypeOf(uint8_t byte, char& id) {
  id = static_cast<char>(byte % kNxFuzzTypes);
  return NxTypeMgr::IsValidType(id);
}

#endif  // NX_TYPEMGR_FUZZ_FUZZ_TYPES_H_
