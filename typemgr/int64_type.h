// Type functions of NxInt64 (id 26). Plain functions; thread-safe.
#ifndef NX_TYPEMGR_INT64_TYPE_H_
#define NX_TYPEMGR_INT64_TYPE_H_

#include "inc/nxint64.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

NX_DECLARE_STORED_FORM_FUNCS(Int64)
void Int64Constructor(void* values, u32 count, u32 reserved);
void Int64Assignment(void* target, const void* source, u32 count, int broadcast);
void* Int64DefaultValue(u32 count, int asNull);
int NxGetValueNxInt64(void* value, u32 length, u8 format, u8 selector);

// These entries need no code of their own: each is a constant pointer to a function defined
// elsewhere, and inline lets all including files share one object.
inline constexpr NxTypeCreateFunc NxInt64Create = &ClassCreate<NxInt64>;
inline constexpr NxTypeDeleteFunc NxInt64Delete = &ClassDelete<NxInt64>;
inline constexpr NxTypeDestructorFunc Int64Destructor = &NoDestruct;
// Copying and assigning are one function, so a change to Int64Assignment alters both.
inline constexpr NxTypeCopyFunc Int64Copy = &Int64Assignment;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_INT64_TYPE_H_
