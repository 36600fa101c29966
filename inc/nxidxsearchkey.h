// A search key the index service builds from typed values
// (MapSearchSpec2Key): the caller's buffer, its capacity in, the key's
// length out, and a flag word the caller passes along with the key (a
// range bound keeps its compare operator there).
//
// Not thread-safe: a plain record of one call.
#ifndef NX_INC_NXIDXSEARCHKEY_H_
#define NX_INC_NXIDXSEARCHKEY_H_

#include "sys/nxplatform.h"

struct NxDozIdxSearchKey {
  u8* key = nullptr;  // borrowed; at least `length` bytes
  // In: the buffer's capacity. Out: the key's length.
  u8 length = 0;
  u16 flags = 0;
};

#endif  // NX_INC_NXIDXSEARCHKEY_H_
