// One member value used for ordering query results: the value in stored
// form in a block of its own.
#ifndef NX_INC_NXQSORTVALUE_H_
#define NX_INC_NXQSORTVALUE_H_

#include "sys/nxplatform.h"

// Plain record. The block is allocated with malloc and freed with free.
class NxQSortValue {
 public:
  static constexpr u16 kFixed = 0x0001;  // an assignment keeps the value

  u8* data = nullptr;
  u16 length = 0;
  u16 flags = 0;
};

#endif  // NX_INC_NXQSORTVALUE_H_
