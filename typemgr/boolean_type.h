// Type functions of NxBoolean (id 27). Plain functions; thread-safe.
#ifndef NX_TYPEMGR_BOOLEAN_TYPE_H_
#define NX_TYPEMGR_BOOLEAN_TYPE_H_

#include "inc/nxboolean.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

// Gives booleans the same set of type functions as blobs, but mostly by binding shared templates,
// since a value is one byte with nothing to own. Functions that need the boolean's own order, null
// value or stepping are declared here and written out in the source file; the rest are constants
// pointing at generic code.
u32 BooleanStore(void* target, const void* values, u8 format, u32 count);
u32 BooleanSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 BooleanNullSizeGet(u32 count);
int BooleanCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                   u16 option, u32 count, int& warning);
u32 BooleanHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 BooleanTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                     u8 sourceFormat, u32 sourceLength, u32 count);
int NxBooleanIsNull(const void* value);
int NxBooleanSetNull(void* value);
void* NxBooleanDefaultValue(u32 count, int asNull);
int NxGetValueNxBoolean(void* value, u32 length, u8 format, u8 selector);

// One function serves both directions because the stored byte equals the byte in memory; a change
// to BooleanStore therefore changes loading too.
inline constexpr NxTypeLoadFunc BooleanLoad = &BooleanStore;
inline constexpr NxTypeCreateFunc NxBooleanCreate = &PlainCreate<NxBoolean, true>;
inline constexpr NxTypeDeleteFunc NxBooleanDelete = &PlainDelete<NxBoolean>;
inline constexpr NxTypeConstructorFunc BooleanConstructor = &PlainConstruct<NxBoolean>;
inline constexpr NxTypeDestructorFunc BooleanDestructor = &NoDestruct;
inline constexpr NxTypeAssignmentFunc BooleanAssignment = &PlainAssign<NxBoolean>;
// Copy and assignment can be the same function because overwriting a boolean leaves no old
// contents to release.
inline constexpr NxTypeCopyFunc BooleanCopy = &PlainAssign<NxBoolean>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_BOOLEAN_TYPE_H_
