// Type functions of NxString (id 11) and of the old string descriptor: the
// stored string record, its old form, sizes, translation with the order
// form of index keys, and the value functions. Plain functions; thread-safe.
//
// Stored record of one string (an array is records back to back):
//   u16 L = 4 + character bytes (the bytes after this field), code set,
//   language (254 for the null string), the characters without their zero
//   character (16-bit units in the format's byte order), 0x00, 0xFF.
// Old record of an array: u16 N, then each string's 8-bit text and 0x00.
// The readers tell the old form by a last byte of 0x00. Lengths are
// big-endian when the format's low four bits are 2, else little-endian.
// Changing either form breaks every existing database.
#ifndef NX_TYPEMGR_STRING_TYPE_H_
#define NX_TYPEMGR_STRING_TYPE_H_

#include "inc/nxstring.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

// Bytes of a record around the characters: length, code set, language and
// the 0x00 0xFF trailer.
constexpr u32 kStringRecordOverhead = 6;
// Code set of order-form keys, and the script byte's mark of a key that
// ended at a change of script.
constexpr u8 kOrderFormCodeSet = NxCODESET_ORDERING;
constexpr u8 kScriptChangeMark = 0x80;

// Format bits of the string functions.
constexpr u8 kFormatClearCodeSet = 0x20;   // target code set byte becomes 0
constexpr u8 kFormatNativeCodeSet = 0x40;  // code set 0 taken as the native one

void* NxStringCreate(u32 count);
int NxStringDelete(void* values, u32 count);
u32 StringStore(void* target, const void* values, u8 format, u32 count);
u32 StringLoad(void* values, const void* image, u8 format, u32 count);
u32 StringNullSizeGet(u32 count);
u32 StringSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 StringSizeGetFromMemFile(MemFile* file, u8 format, u32 count);
// The same measure of the records at bytes, within `available` bytes.
u32 StringSizeGetInBytes(const u8* bytes, u32 available, u8 format, u32 count);
u32 StringOldStore(void* target, const void* values, u8 format, u32 count);
u32 StringOldSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 StringOldSizeGetFromMemFile(MemFile* file, u8 format, u32 count);
void NxStringConstructor(void* values, u32 count, u32 reserved);
void NxStringDestructor(void* values, u32 count, u32 reserved);
void NxStringAssignment(void* target, const void* source, u32 count, int broadcast);
void NxStringCopy(void* target, const void* source, u32 count, int broadcast);
int NxStringIsNull(const void* value);
int NxStringSetNull(void* value);
void* NxStringDefaultValue(u32 count, int asNull);
u32 NxStringTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                      u8 sourceFormat, u32 sourceLength, u32 count);
u32 NxStringOldTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count);
int NxGetValueNxString(void* value, u32 length, u8 format, u8 selector);

// Compare and hash of stored strings (current or old form, order-form
// keys, cut keys): the code receives WRN_NX_UNCOMPARABLE when a cut key
// was not fully comparable, WRN_NX_FULL_UNCOMPARABLE(1) when an
// order-form key ended at a change of script, ERR_NX_NOT_IMPL when a cut
// text of 254 bytes or more cannot be compared (result -1, hash 0).
int StringCompare(u8 format, u32 size1, const void* data1, u32 size2, const void* data2,
                  u16 op, u32 n, int& code);
int StringOldCompare(u8 format, u32 size1, const void* data1, u32 size2, const void* data2,
                     u16 op, u32 n, int& code);
u32 StringHash(u8 format, u32 size, const void* data, u32 n, int& code);
u32 StringOldHash(u8 format, u32 size, const void* data, u32 n, int& code);

// The code set a record of code set cs gets under target format bits 0x20
// and 0x40 (254 stays 254).
u8 StringTargetCodeSet(u8 cs, u8 targetFormat);
// True when a string of code set cs becomes an order-form key under the
// target format.
bool IsOrderFormTarget(u8 cs, u8 targetFormat);

// Reads and writes the u16 length of a record.
u16 ReadRecordLength(const u8* p, u8 format);
void WriteRecordLength(u8* p, u8 format, u16 length);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_STRING_TYPE_H_
