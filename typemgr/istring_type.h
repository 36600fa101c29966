// Type functions of NxIString (id 20) and NxCaseIString (id 21): the stored
// record, the index-key image, sizes, translation, comparison with
// wildcards and cut keys, conversion, printing and scanning, and their
// index bounds. Plain functions; thread-safe.
//
// Stored record of count values: marker (0x40 disk format, 1 plain bytes),
// u16 length L of the texts (format byte order), the texts each with its
// zero byte. Key image of one value: marker with 0x80 and 0x40, u16 length
// of the sort bytes with their zero byte (the whole text's, also when the
// key is cut), the sort bytes, and a zero byte that is also the buffer's
// last byte.
#ifndef NX_TYPEMGR_ISTRING_TYPE_H_
#define NX_TYPEMGR_ISTRING_TYPE_H_

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

#define NX_DECLARE_ISTRING_TYPE_FUNCS(P)                                                          \
  void* P##Create(u32 count);                                                                     \
  int P##Delete(void* values, u32 count);                                                         \
  void P##Constructor(void* values, u32 count, u32 reserved);                                     \
  void P##Destructor(void* values, u32 count, u32 reserved);                                      \
  void P##Assignment(void* target, const void* source, u32 count, int broadcast);                 \
  void P##Copy(void* target, const void* source, u32 count, int broadcast);                       \
  u32 P##Store(void* target, const void* values, u8 format, u32 count);                           \
  u32 P##Load(void* values, const void* image, u8 format, u32 count);                             \
  u32 P##NullSizeGet(u32 count);                                                                  \
  u32 P##SizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);                \
  u32 P##SizeGetFromMemFile(MemFile* file, u8 format, u32 count);                                 \
  int P##Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,   \
                 u16 option, u32 count, int& warning);                                            \
  u32 P##Hash(u8 format, u32 length, const void* values, u32 count, int& warning);                \
  u32 P##Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,           \
                   u8 sourceFormat, u32 sourceLength, u32 count);                                 \
  NxTypeConvertData* P##ConvertToNxString(const void* values, u32 count);                         \
  void* P##ConvertFromNxString(NxTypeConvertData* strings, u32 count);                            \
  NxString& P##PrintToNxString(NxString& out, const void* values, const char* format, u32 count); \
  void* P##ScanFromNxString(void* values, NxString& in, const char* format, u32 count);           \
  void* P##DefaultValue(u32 count, int asNull);                                                   \
  float P##EvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,         \
                        u32 count, NxIdxBounds* bounds);

NX_DECLARE_ISTRING_TYPE_FUNCS(NxIString)
NX_DECLARE_ISTRING_TYPE_FUNCS(NxCaseIString)

#undef NX_DECLARE_ISTRING_TYPE_FUNCS

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_ISTRING_TYPE_H_
