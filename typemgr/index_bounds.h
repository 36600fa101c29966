// Index bounds and selectivity of one predicate (member, operator, value):
// the shared SetBoundaries and CalcRange, and the EvalAndBound members of
// the numeric types, NxInt64, NxBoolean, NxBlob, the identity types, seals
// and the illegal type.
// Stateless; concurrent calls are safe when each caller owns its bounds.
#ifndef NX_TYPEMGR_INDEX_BOUNDS_H_
#define NX_TYPEMGR_INDEX_BOUNDS_H_

#include "inc/nxidxbounds.h"
#include "inc/nxtypmgr.h"

namespace nx_typemgr {

// Copies the key (keyLength bytes, from mmNxmalloc) into each side of the
// bounds that is still free and that the operator bounds: the lower side
// unless it has NxCMP_LT, the upper side unless it has NxCMP_GT. A side
// already set is never replaced; a side whose buffer cannot be allocated
// stays unset. A key longer than NxIdxBounds::kMaxKeyLength is cut to it,
// its side made inclusive and the bounds marked (HitsAreCandidates).
void SetBoundaries(NxIdxBounds* bounds, const void* key, u16 op, u32 keyLength);

// How many values of the key range lowest..highest (step unit) satisfy the
// operator for the interval from..to: one term per EQ, LT and GT bit.
double CalcRange(u16 op, double from, double to, double lowest, double highest, double unit);

float CharEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float ByteEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float ShortEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float WordEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float LongEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float DwordEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float IntEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float UnsignedEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float O_8BEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float O_U8BEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float Int64EvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float FloatEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float DoubleEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float BooleanEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float BlobEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
// Seals as 48-bit numbers over the key range.
float SealEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
// Object ids by the number H * 65535 + L over the key range.
float ObjIdEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
// References placed in the space of all references; the key range is not
// read, and the operator keeps only its basic bits.
float RefEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
// Class ids: 1.0, no bounds.
float ClassIdEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);
float NxIllegalEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_INDEX_BOUNDS_H_
