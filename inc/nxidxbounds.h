// The key range of one index search, shared by query processing, the index
// service and the type manager's index-bound members.
#ifndef NX_INC_NXIDXBOUNDS_H_
#define NX_INC_NXIDXBOUNDS_H_

#include <cstdlib>

#include "inc/nxconst.h"
#include "sys/nxplatform.h"

// Plain record (no base, no virtual operations). As the bounds of a search
// the index-bound members write the keys, each a buffer from mmNxmalloc
// whose ownership passes to the owner of this object (the index service
// frees them with free); the destructor frees neither key. As the key range
// of an index, the keys hold the lowest and highest key present, in the
// stored form of the member's type, and are only read.
// Not thread-safe; each caller owns its bounds object.
class NxIdxBounds {
 public:
  // The longest key a bound holds: a longer one is cut to it.
  static constexpr u32 kMaxKeyLength = 254;

  NxIdxBounds() = default;
  ~NxIdxBounds() = default;

  // Frees both keys (with free) and returns to the constructed state.
  void DeInit();
  // A key was cut to kMaxKeyLength: the range holds more than the
  // condition, so its hits are candidates to be compared in full.
  bool HitsAreCandidates() const { return keysCut != 0; }

  u8* lowerKey = nullptr;  // null: no lower limit
  u8* upperKey = nullptr;  // null: no upper limit
  u8 lowerKeyLength = 0;
  u8 upperKeyLength = 0;
  NxCmpOp lowerOperator = NxCMP_GTE;
  NxCmpOp upperOperator = NxCMP_LTE;
  u8 keyLengthHint = 0;  // the string members allocate at least this many bytes
  u8 keysCut = 0;        // non-zero: a key was cut (HitsAreCandidates)
};

inline void NxIdxBounds::DeInit() {
  std::free(lowerKey);
  std::free(upperKey);
  *this = NxIdxBounds();
}

// A query-processing record passed through NxTypeMgr::EvalAndBound; the type
// manager never reads it.
class NxEvalData;

#endif  // NX_INC_NXIDXBOUNDS_H_
