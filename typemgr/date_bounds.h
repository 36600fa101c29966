// EvalAndBound members of the date and time types (slot 10): key bounds
// and selectivity of one predicate (member, operator, value). Only the first
// value of an array is looked at. Stateless; concurrent calls are safe when
// each caller owns its bounds.
#ifndef NX_TYPEMGR_DATE_BOUNDS_H_
#define NX_TYPEMGR_DATE_BOUNDS_H_

#include "inc/nxidxbounds.h"
#include "inc/nxtypmgr.h"

namespace nx_typemgr {

// Wildcard fields widen the bounds to the field's range and set NxCMP_WLD;
// the estimate maps each value onto a number (day number, seconds of the
// day, or a date-time number) and counts with CalcRange.
float NxDateEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float NxTimeEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float NxDateTimeEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
// Also for NxTimeSpan: a wildcard clears NxCMP_EQ from the bounds' compare
// operators, and wildcard nanoseconds bound the keys by 0 and 1,000,000,000.
float NxDateTimeNEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
inline constexpr NxTypeEvalAndBoundFunc NxTimeSpanEvalAndBound = &NxDateTimeNEvalAndBound;

// The ODMG members count exactly over a number per value; d_Date widens the
// keys for the wildcards its compare understands.
float d_DateEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float d_TimeEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float d_TimestampEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_DATE_BOUNDS_H_
