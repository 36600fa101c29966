// Type functions of the date and time types NxDate (id 12), NxTime (13),
// NxDateTime (19), NxDateTimeN (40) and NxTimeSpan (41), and the codec of
// their stored forms, which the index-bound members share. Plain functions;
// thread-safe.
//
// Stored forms (arrays are elements back to back, no padding); changing
// them breaks every existing database:
//   NxDate       4 bytes: year (2, format order), month, day
//   NxTime       3 bytes: hour, minutes, seconds
//   NxDateTime   7 bytes: the date, then the time
//   NxDateTimeN 11 bytes: the date-time, then the nanoseconds (signed 32-bit,
//   NxTimeSpan           format order)
// The format order is big-endian when the format's low four bits are 2,
// else little-endian. A year of 0xFFFF and a byte of 0xFF (0xFFFFFFFF
// nanoseconds) in the second operand of a stored compare are wildcards.
#ifndef NX_TYPEMGR_DATE_TYPES_H_
#define NX_TYPEMGR_DATE_TYPES_H_

#include "inc/nxdatime.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

constexpr u32 NxDISKSIZE_NxDate = 4;
constexpr u32 NxDISKSIZE_NxTime = 3;
constexpr u32 NxDISKSIZE_NxDateTime = 7;
constexpr u32 NxDISKSIZE_NxDateTimeN = 11;
constexpr u32 NxDISKSIZE_NxTimeSpan = 11;

// The fields of any of the five types, in the nanosecond date-time layout
// (the working value of printing and scanning as well).
struct DateFields {
  i16 year = 0;
  i8 month = 0;
  i8 day = 0;
  i8 hour = 0;
  i8 minutes = 0;
  i8 seconds = 0;
  i32 nsec = 0;
};

// Which parts a type has: its date, its time of day, its nanoseconds.
enum DateParts : u8 { kDatePart = 1, kTimePart = 2, kNanoPart = 4 };

// Stored and memory images of the parts. The memory layout is that of the
// classes: the date at 0 (year, month, day), the time after it (at 0 for
// NxTime, at 4 otherwise), the nanoseconds at 8.
struct DateCodec {
  u8 parts;
  u32 storedSize;
  u32 memSize;

  DateFields ReadStored(const u8* p, bool big) const;
  void WriteStored(u8* p, const DateFields& f, bool big) const;
  DateFields ReadMemory(const u8* p) const;
  void WriteMemory(u8* p, const DateFields& f) const;
  DateFields Read(const u8* p, u8 format) const {
    return IsMemoryFormat(format) ? ReadMemory(p) : ReadStored(p, NxIsBigEndianIntFormat(format));
  }
  // Compare of two stored elements: -1, 0 or 1 by the first differing field;
  // unless op has NxCMP_IGNOREWILDCARDS, wildcard fields of the second
  // operand are skipped.
  int CompareStored(const u8* p1, const u8* p2, bool big, u16 op) const;
  // The hash key of one element: the date key (year as unsigned 16 bits)
  // XOR the time key XOR the nanoseconds.
  u32 HashKey(const DateFields& f) const;
};

inline constexpr DateCodec kNxDateCodec{kDatePart, NxDISKSIZE_NxDate, 4};
inline constexpr DateCodec kNxTimeCodec{kTimePart, NxDISKSIZE_NxTime, 3};
inline constexpr DateCodec kNxDateTimeCodec{kDatePart | kTimePart, NxDISKSIZE_NxDateTime, 8};
inline constexpr DateCodec kNxDateTimeNCodec{kDatePart | kTimePart | kNanoPart,
                                             NxDISKSIZE_NxDateTimeN, 12};

// NxDate
u32 NxDateStore(void* target, const void* values, u8 format, u32 count);
u32 NxDateLoad(void* values, const void* image, u8 format, u32 count);
u32 NxDateSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 NxDateNullSizeGet(u32 count);
int NxDateCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning);
u32 NxDateHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 NxDateTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count);
void NxDateConstructor(void* values, u32 count, u32 reserved);
int NxDateIsNull(const void* value);
int NxDateSetNull(void* value);
void* NxDateDefaultValue(u32 count, int asNull);
int NxGetValueNxDate(void* value, u32 length, u8 format, u8 selector);

// NxTime
u32 NxTimeStore(void* target, const void* values, u8 format, u32 count);
u32 NxTimeLoad(void* values, const void* image, u8 format, u32 count);
u32 NxTimeSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 NxTimeNullSizeGet(u32 count);
int NxTimeCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning);
u32 NxTimeHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 NxTimeTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count);
void NxTimeConstructor(void* values, u32 count, u32 reserved);
int NxTimeIsNull(const void* value);
int NxTimeSetNull(void* value);
void* NxTimeDefaultValue(u32 count, int asNull);
int NxGetValueNxTime(void* value, u32 length, u8 format, u8 selector);

// NxDateTime
u32 NxDateTimeStore(void* target, const void* values, u8 format, u32 count);
u32 NxDateTimeLoad(void* values, const void* image, u8 format, u32 count);
u32 NxDateTimeSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 NxDateTimeNullSizeGet(u32 count);
int NxDateTimeCompare(u8 format, u32 length1, const void* values1, u32 length2,
                      const void* values2, u16 option, u32 count, int& warning);
u32 NxDateTimeHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 NxDateTimeTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                        u8 sourceFormat, u32 sourceLength, u32 count);
void NxDateTimeConstructor(void* values, u32 count, u32 reserved);
int NxDateTimeIsNull(const void* value);
int NxDateTimeSetNull(void* value);
void* NxDateTimeDefaultValue(u32 count, int asNull);
int NxGetValueNxDateTime(void* value, u32 length, u8 format, u8 selector);

// NxDateTimeN and NxTimeSpan share their stored form, sizes, translation
// and null handling.
u32 NxDateTimeNStore(void* target, const void* values, u8 format, u32 count);
u32 NxDateTimeNLoad(void* values, const void* image, u8 format, u32 count);
u32 NxDateTimeNSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 NxDateTimeNNullSizeGet(u32 count);
int NxDateTimeNCompare(u8 format, u32 length1, const void* values1, u32 length2,
                       const void* values2, u16 option, u32 count, int& warning);
int NxTimeSpanCompare(u8 format, u32 length1, const void* values1, u32 length2,
                      const void* values2, u16 option, u32 count, int& warning);
u32 NxDateTimeNHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 NxDateTimeNTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count);
u32 NxTimeSpanTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                        u8 sourceFormat, u32 sourceLength, u32 count);
void NxDateTimeNConstructor(void* values, u32 count, u32 reserved);
void NxTimeSpanConstructor(void* values, u32 count, u32 reserved);
int NxDateTimeNIsNull(const void* value);
int NxDateTimeNSetNull(void* value);
// Null values whatever asNull says.
void* NxDateTimeNDefaultValue(u32 count, int asNull);
void* NxTimeSpanDefaultValue(u32 count, int asNull);
int NxGetValueNxDateTimeN(void* value, u32 length, u8 format, u8 selector);
int NxGetValueNxTimeSpan(void* value, u32 length, u8 format, u8 selector);

inline constexpr NxTypeCreateFunc NxDateCreate = &ClassCreate<NxDate>;
inline constexpr NxTypeDeleteFunc NxDateDelete = &ClassDelete<NxDate>;
inline constexpr NxTypeAssignmentFunc NxDateAssignment = &PlainAssign<NxDate>;
inline constexpr NxTypeCreateFunc NxTimeCreate = &ClassCreate<NxTime>;
inline constexpr NxTypeDeleteFunc NxTimeDelete = &ClassDelete<NxTime>;
inline constexpr NxTypeAssignmentFunc NxTimeAssignment = &PlainAssign<NxTime>;
inline constexpr NxTypeCreateFunc NxDateTimeCreate = &ClassCreate<NxDateTime>;
inline constexpr NxTypeDeleteFunc NxDateTimeDelete = &ClassDelete<NxDateTime>;
inline constexpr NxTypeAssignmentFunc NxDateTimeAssignment = &PlainAssign<NxDateTime>;
inline constexpr NxTypeCreateFunc NxDateTimeNCreate = &ClassCreate<NxDateTimeN>;
inline constexpr NxTypeDeleteFunc NxDateTimeNDelete = &ClassDelete<NxDateTimeN>;
inline constexpr NxTypeAssignmentFunc NxDateTimeNAssignment = &PlainAssign<NxDateTimeN>;
inline constexpr NxTypeCreateFunc NxTimeSpanCreate = &ClassCreate<NxTimeSpan>;
inline constexpr NxTypeDeleteFunc NxTimeSpanDelete = &ClassDelete<NxTimeSpan>;
inline constexpr NxTypeAssignmentFunc NxTimeSpanAssignment = &PlainAssign<NxTimeSpan>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_DATE_TYPES_H_
