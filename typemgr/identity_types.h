// Type functions of the identity types NxObjId (id 15), NxClassId (id 16)
// and NxRef (id 17). Stored forms are 10, 4 and 14 bytes per element with
// every integer in the format's byte order; memory values are 12, 4 and 16
// bytes apart. Plain functions; thread-safe.
#ifndef NX_TYPEMGR_IDENTITY_TYPES_H_
#define NX_TYPEMGR_IDENTITY_TYPES_H_

#include "inc/nxobjid.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

// Stored widths: the layout of every stored object id, class id and
// reference; changing them breaks every existing database.
constexpr u32 kObjIdStoredSize = 10;   // 0: B, 4: L, 8: H
constexpr u32 kClassIdStoredSize = 4;  // 0: class number, 2: version
constexpr u32 kRefStoredSize = 14;     // 0: B, 4: L, 8: H, 10: D, 12: class number

NX_DECLARE_STORED_FORM_FUNCS(ObjId)
int ObjIdIsNull(const void* value);
int ObjIdSetNull(void* value);
void* ObjIdDefaultValue(u32 count, int asNull);
int ObjIdGetValue(void* value, u32 length, u8 format, u8 selector);

NX_DECLARE_STORED_FORM_FUNCS(ClassId)
int ClassIdIsNull(const void* value);
int ClassIdSetNull(void* value);
void* ClassIdDefaultValue(u32 count, int asNull);

// Stored references carry no class version: loading sets it to 0.
NX_DECLARE_STORED_FORM_FUNCS(Ref)
int RefIsNull(const void* value);
// Clears the object id only; the database part and class id stay.
int RefSetNull(void* value);
void* RefDefaultValue(u32 count, int asNull);
int RefGetValue(void* value, u32 length, u8 format, u8 selector);

// The type-table print of a reference without a format.
inline constexpr const char* kRefTablePrintFormat = "(%D:%H-%L#%B,%Cv%V)";

// Printing replaces out's text; scanning reads one value (the directive
// rules are in identity_text.cc). Conversions use the *FmtConvert
// formats, null values giving null strings and back.
NxString& ObjIdPrintToString(NxString& out, const void* values, const char* format, u32 count);
NxString& ClassIdPrintToString(NxString& out, const void* values, const char* format, u32 count);
NxString& RefPrintToString(NxString& out, const void* values, const char* format, u32 count);
void* ObjIdScanFromString(void* values, NxString& in, const char* format, u32 count);
void* ClassIdScanFromString(void* values, NxString& in, const char* format, u32 count);
void* RefScanFromString(void* values, NxString& in, const char* format, u32 count);
NxTypeConvertData* ObjIdConvertToNxString(const void* values, u32 count);
void* ObjIdConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* ClassIdConvertToNxString(const void* values, u32 count);
void* ClassIdConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* RefConvertToNxString(const void* values, u32 count);
void* RefConvertFromNxString(NxTypeConvertData* record, u32 count);

NX_DECLARE_PLAIN_VALUE_FUNCS(ObjId, NxObjId)
NX_DECLARE_PLAIN_VALUE_FUNCS(ClassId, NxClassId)
NX_DECLARE_PLAIN_VALUE_FUNCS(Ref, NxRef)

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_IDENTITY_TYPES_H_
