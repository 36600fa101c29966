// Index bounds and selectivity of a predicate on an NxString member, for
// the current stored record and the old one. A pattern with wildcards
// becomes the range of its prefix (the operator gets NxCMP_WLD); the bound
// keys are index keys of the string (order form, or the record itself for
// code set 0); the estimate maps the beginnings of the texts to numbers.
// Stateless; concurrent calls are safe when each caller owns its bounds.
#ifndef NX_TYPEMGR_STRING_BOUNDS_H_
#define NX_TYPEMGR_STRING_BOUNDS_H_

#include "inc/nxidxbounds.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

namespace nx_typemgr {

float StringEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                         u32 count, NxIdxBounds* bounds);
float StringOldEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                            u32 count, NxIdxBounds* bounds);
// old 0: the current record; otherwise the old record.
float StringEvalAndBoundCommon(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                               u32 count, NxIdxBounds* bounds, u16 old);

// The next order value of the text, the mask cleared from weighted letters;
// for code set 0 the next byte. 0 at the end.
u16 GetNextOrderValue(NxStringIterator& iterator, u16 mask);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_STRING_BOUNDS_H_
