// The start of temporary object ids: the running number 2^48 - 1,048,576
// (H 0xFFFF, L 0xFFF00000, B 0). Temporary ids count down from it; every
// id below it can be handed to a stored object.
#ifndef NX_NXCORE_INC_NXTEMPSURRS_H_
#define NX_NXCORE_INC_NXTEMPSURRS_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"

// Computed once, on first use; thread-safe.
NX_EXPORT const NxObjId& StartOfTempSurrs();

#endif  // NX_NXCORE_INC_NXTEMPSURRS_H_
