// Key handing between two conditions' bounds, shared by the optimizer's
// rewrites and its compound building.
#ifndef NX_NXCORE_QUERY_QTREE_KEYS_H_
#define NX_NXCORE_QUERY_QTREE_KEYS_H_

#include "inc/nxconst.h"
#include "sys/nxplatform.h"

namespace nx_qtree {

// Moves one key of a range from `from` to `to` when `to` has none; the
// buffer changes owner.
inline void TakeKey(u8*& toKey, u8& toLength, NxCmpOp& toOp, u8*& fromKey, u8& fromLength,
                    NxCmpOp fromOp) {
  if (toKey != nullptr || fromKey == nullptr) return;
  toKey = fromKey;
  toLength = fromLength;
  toOp = fromOp;
  fromKey = nullptr;
  fromLength = 0;
}

}  // namespace nx_qtree

#endif  // NX_NXCORE_QUERY_QTREE_KEYS_H_
