// Search specifications: NxSrchSpec is one typed value of a search key
// (arrays of them carry the components of a composite key), and
// NxSearchCriteria one key of a look-up of several; the index
// service receives a search as an NxIndexSearchSpec, built from typed
// values or from a raw key, with a compare operator.
//
// Not thread-safe: plain records of one call.
#ifndef NX_INC_NXSEARCH_H_
#define NX_INC_NXSEARCH_H_

#include "sys/nxplatform.h"

class NxSrchSpec {
 public:
  i8 typeId = 0;           // the base type id of the value
  void* value = nullptr;   // the value in memory form, not owned
  u32 count = 1;           // the number of value elements
};

// Bits of an index search's flags.
inline constexpr u16 NxIDXSEARCH_RAW = 0x0004;          // a raw key, default
inline constexpr u16 NxIDXSEARCH_TYPED = 0x0020;        // typed values
inline constexpr u16 NxIDXSEARCH_TYPED_CODESET = 0x0040;  // typed, ordered by code set

class NxIndexSearchSpec {
 public:
  const void* rawKey = nullptr;
  u32 rawLength = 0;
  const NxSrchSpec* values = nullptr;
  u16 valueCount = 0;
  // The values' format byte with the search-kind bits above (& 0x9F is
  // the format).
  u16 flags = NxIDXSEARCH_RAW;
  i16 compareOp = -1;  // -1: equal
  // The cursor's entry count after a successful search.
  u32 entryCount = 0;
};

// One key of a look-up of several keys: its typed values, their number
// and the compare operator.
class NxSearchCriteria {
 public:
  NxSrchSpec* specifications = nullptr;  // not owned
  u16 count = 0;
  u16 option = 0;
};

#endif  // NX_INC_NXSEARCH_H_
