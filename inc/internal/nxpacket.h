// Byte order of the transport's wire integers: little-endian on the wire,
// whatever the host's order.
#ifndef NX_INC_INTERNAL_NXPACKET_H_
#define NX_INC_INTERNAL_NXPACKET_H_

#include "sys/nxplatform.h"

// Host to wire order and back.
inline u32 H2N(u32 value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(value);
#else
  return value;
#endif
}
inline u32 N2H(u32 value) { return H2N(value); }

#endif  // NX_INC_INTERNAL_NXPACKET_H_
