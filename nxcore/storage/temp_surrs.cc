// The start of temporary object ids.
#include "nxcore/inc/nxtempsurrs.h"

const NxObjId& StartOfTempSurrs() {
  static const NxObjId start = [] {
    // 1,048,576 below the null id, in steps a short can carry: the step
    // borrows from H on the way down.
    NxObjId id;
    int left = 1048576;
    while (left > 0) {
      const short step = static_cast<short>(left > 32000 ? 32000 : left);
      id += static_cast<short>(-step);
      left -= step;
    }
    return id;
  }();
  return start;
}
