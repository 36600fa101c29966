// The request a bucket hands to an index service's EvaluateIndex for one
// condition of a query: how to estimate, the value and operator, the key
// bounds to fill and the element's estimation.
#ifndef NX_INC_NXEVALINDEX_H_
#define NX_INC_NXEVALINDEX_H_

#include "inc/nxconst.h"
#include "sys/nxplatform.h"

class NxIdxBounds;
class NxQEstimation;
class NxString;

// Plain record; every pointer is borrowed for the call.
class NxEvalIndexSpec {
 public:
  // Values of flag.
  static constexpr u32 kWalk = 0;         // the bounds' positions in the tree
  static constexpr u32 kInterpolate = 1;  // interpolation over the key range

  u32 flag = kWalk;
  NxString* estimateText = nullptr;  // the service may describe its estimate
  char typeId = 0;
  u16 cmpOp = 0xFFFF;                // in and out: the service may change it
  void* value = nullptr;             // null: no condition
  u8 format = 4;
  u32 elements = 0;
  NxIdxBounds* bounds = nullptr;     // receives the condition's keys
  NxQEstimation* estimation = nullptr;
};

#endif  // NX_INC_NXEVALINDEX_H_
