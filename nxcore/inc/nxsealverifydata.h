// The entries of a seal verification (reference, the seal expected,
// flags) and the per-entry results, apart from the shell operation that
// carries them, so that the database side can use them alone.
#ifndef NX_NXCORE_INC_NXSEALVERIFYDATA_H_
#define NX_NXCORE_INC_NXSEALVERIFYDATA_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxseal.h"
#include "inc/tools/nxvarray.h"

class NxSealVerifyData {
 public:
  NxRef ref;
  NxSeal seal;
  u16 flags = 0;
};

class NX_EXPORT NxSealVerifyDataList : public NxLList {
 public:
  explicit NxSealVerifyDataList(u32 capacity = 0)
      : NxLList(static_cast<u16>(sizeof(NxSealVerifyData)), capacity, nullptr) {}
};

// One int per entry of a seal-verification list.
class NX_EXPORT NxIntList : public NxLList {
 public:
  explicit NxIntList(u32 capacity = 0) : NxLList(static_cast<u16>(sizeof(int)), capacity, nullptr) {}
};

#endif  // NX_NXCORE_INC_NXSEALVERIFYDATA_H_
