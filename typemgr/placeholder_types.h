// The illegal type's functions (id 46, and every id without a descriptor)
// and the "not yet" entries that stand in the slots of types and functions
// still to be built: integer answers are ERR_NX_NOT_IMPL, lengths 0 and
// pointers null, so a caller sees clearly that nothing was done.
#ifndef NX_TYPEMGR_PLACEHOLDER_TYPES_H_
#define NX_TYPEMGR_PLACEHOLDER_TYPES_H_

#include "inc/nxtypmgr.h"

namespace nx_typemgr {

void* NxIllegalCreate(u32 count);
int NxIllegalDelete(void* values, u32 count);
u32 NxIllegalStore(void* target, const void* values, u8 format, u32 count);
u32 NxIllegalNullSizeGet(u32 count);
u32 NxIllegalSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 NxIllegalSizeGetFromMemFile(MemFile* file, u8 format, u32 count);
int NxIllegalCompare(u8 format, u32 length1, const void* values1, u32 length2,
                     const void* values2, u16 option, u32 count, int& warning);
u32 NxIllegalHash(u8 format, u32 length, const void* values, u32 count, int& warning);
NxTypeConvertData* NxIllegalConvertTo(const void* values, u32 count);
void* NxIllegalConvertFrom(NxTypeConvertData* strings, u32 count);
void NxIllegalConstructor(void* values, u32 count, u32 reserved);
void NxIllegalAssignment(void* target, const void* source, u32 count, int broadcast);
u32 NxIllegalTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                       u8 sourceFormat, u32 sourceLength, u32 count);
int NxIllegalIsNull(const void* value);
NxString& NxIllegalPrint(NxString& out, const void* values, const char* format, u32 count);
void* NxIllegalScan(void* values, NxString& in, const char* format, u32 count);
void* NxIllegalDefaultValue(u32 count, int asNull);

// Not yet built.
int NxNotYetDelete(void* values, u32 count);
int NxNotYetCompare(u8 format, u32 length1, const void* values1, u32 length2,
                    const void* values2, u16 option, u32 count, int& warning);
u32 NxNotYetHash(u8 format, u32 length, const void* values, u32 count, int& warning);
int NxNotYetSetNull(void* value);
int NxNotYetGetValue(void* value, u32 length, u8 format, u8 selector);
// Conversion, print and scan of every type: the strings as values follow.
inline constexpr NxTypeConvertToFunc NxNotYetConvertTo = &NxIllegalConvertTo;
inline constexpr NxTypeConvertFromFunc NxNotYetConvertFrom = &NxIllegalConvertFrom;
inline constexpr NxTypePrintFunc NxNotYetPrint = &NxIllegalPrint;
inline constexpr NxTypeScanFunc NxNotYetScan = &NxIllegalScan;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_PLACEHOLDER_TYPES_H_
