// Byte order of stored values, stored sizes and the system's CRC-32.
//
// Every store and load function takes a format byte that says how the
// stored form is ordered. Integer functions store big-endian when the low
// four bits of the format are 2, little-endian otherwise; floating
// functions test the low seven bits for 2 instead (so format 0x12 stores
// integers big-endian and floating values little-endian). The machine is
// little-endian: the little-endian form is a plain copy.
//
// These orders are the layout of every stored record: changing them breaks
// every existing database.
//
// The integer and floating conversions are their own inverse, so the
// functions named Store also load with the arguments swapped. Plain
// functions without state; thread-safe.
#ifndef NX_INC_TOOLS_NXBYTEORDER_H_
#define NX_INC_TOOLS_NXBYTEORDER_H_

#include <cstring>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The format tests of the integer and the floating functions.
inline bool NxIsBigEndianIntFormat(u8 format) { return (format & 0x0F) == 2; }
inline bool NxIsBigEndianFloatFormat(u8 format) { return (format & 0x7F) == 2; }

// Array functions: (destination, source, format, count of values) -> the
// number of stored bytes (count times the width). Source and destination
// are distinct buffers.
NX_EXPORT int CharStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int ShortStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int LongStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int IntStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int IntLoad(void* destination, const void* source, u8 format, int count);
NX_EXPORT int UnsignedStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int UnsignedLoad(void* destination, const void* source, u8 format, int count);
NX_EXPORT int O_8BStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int FloatStore(void* destination, const void* source, u8 format, int count);
NX_EXPORT int DoubleStore(void* destination, const void* source, u8 format, int count);

// Single values: (destination, source, format) -> the stored width.
NX_EXPORT int ShortStoreOne(void* destination, const void* source, u8 format);
NX_EXPORT int LongStoreOne(void* destination, const void* source, u8 format);
NX_EXPORT int O_8BStoreOne(void* destination, const void* source, u8 format);

// Stored sizes: count times the width; the value and both bytes are not
// looked at. The null forms give the stored size of count null values.
NX_EXPORT int CharSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int ShortSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int IntSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int LongSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int O_8BSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int FloatSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int DoubleSizeGet(const void* value, u8 format, u8 second, int count);
NX_EXPORT int CharNullSizeGet(int count);
NX_EXPORT int ShortNullSizeGet(int count);
NX_EXPORT int IntNullSizeGet(int count);
NX_EXPORT int LongNullSizeGet(int count);
NX_EXPORT int O_8BNullSizeGet(int count);
NX_EXPORT int FloatNullSizeGet(int count);
NX_EXPORT int DoubleNullSizeGet(int count);

// Big-endian floating fields (one value, always format 2).
NX_EXPORT int stdbl(double value, char* out);
NX_EXPORT double lddbl(const char* in);
NX_EXPORT int stfloat(float value, char* out);
NX_EXPORT float ldfloat(const char* in);

// Blank-padded text fields of exactly `width` bytes. stchar writes no
// terminator. ldchar copies up to the first blank and terminates the text
// only when it stopped at a blank: a field without blanks is copied whole
// without a terminator (REQUIRES: text holds width + 1 bytes).
NX_EXPORT void stchar(const char* text, char* field, int width);
NX_EXPORT void ldchar(const char* field, int width, char* text);

// destination[i] = source[length - 1 - i]. REQUIRES: distinct buffers.
NX_EXPORT void memreverse(const void* source, void* destination, u16 length);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final XOR
// 0xFFFFFFFF). With previous it continues the CRC *previous, so the CRC of
// adjacent pieces equals the CRC of their concatenation. Length 0 or null
// data answer *previous (0 without previous). Stored in file headers and
// recovery records: the value must stay bit for bit.
NX_EXPORT u32 CalcCheckSum(const u8* data, u32 length, const u32* previous);

// One unsigned integer of 1, 2, 4 or 8 bytes in the integer order of
// `format`, turned in registers: the same bytes as ShortStoreOne and
// LongStoreOne, for paths that take several such values on every record
// read or key comparison.
namespace nx_byteorder {
inline u8 Reversed(u8 v) { return v; }
inline u16 Reversed(u16 v) { return __builtin_bswap16(v); }
inline u32 Reversed(u32 v) { return __builtin_bswap32(v); }
inline u64 Reversed(u64 v) { return __builtin_bswap64(v); }
}  // namespace nx_byteorder

template <typename U>
inline U NxLoadOne(const void* source, u8 format) {
  U value;
  std::memcpy(&value, source, sizeof value);
  return NxIsBigEndianIntFormat(format) ? nx_byteorder::Reversed(value) : value;
}

template <typename U>
inline void NxStoreOne(void* destination, U value, u8 format) {
  if (NxIsBigEndianIntFormat(format)) value = nx_byteorder::Reversed(value);
  std::memcpy(destination, &value, sizeof value);
}

#endif  // NX_INC_TOOLS_NXBYTEORDER_H_
