// Type functions of NxInt64 (id 26). Plain functions; thread-safe.
#ifndef NX_TYPEMGR_INT64_TYPE_H_
#define NX_TYPEMGR_INT64_TYPE_H_

#include "inc/nxint64.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

u32 Int64Store(void* target, const void* values, u8 format, u32 count);
u32 Int64Load(void* values, const void* image, u8 format, u32 count);
u32 Int64SizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 Int64NullSizeGet(u32 count);
int Int64Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                 u16 option, u32 count, int& warning);
u32 Int64Hash(u8 format, u32 length, const void* values, u32 count, int& warning);
void Int64Constructor(void* values, u32 count, u32 reserved);
void Int64Assignment(void* target, const void* source, u32 count, int broadcast);
u32 Int64Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                   u8 sourceFormat, u32 sourceLength, u32 count);
void* Int64DefaultValue(u32 count, int asNull);
int NxGetValueNxInt64(void* value, u32 length, u8 format, u8 selector);

inline constexpr NxTypeCreateFunc NxInt64Create = &ClassCreate<NxInt64>;
inline constexpr NxTypeDeleteFunc NxInt64Delete = &ClassDelete<NxInt64>;
inline constexpr NxTypeDestructorFunc Int64Destructor = &NoDestruct;
inline constexpr NxTypeCopyFunc Int64Copy = &Int64Assignment;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_INT64_TYPE_H_
