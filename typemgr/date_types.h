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

// NxDate, NxTime and NxDateTime; NxDateTimeN and NxTimeSpan share their
// stored form, sizes, hash and null handling, the NxDateTimeN functions.
NX_DECLARE_STORED_FORM_FUNCS(NxDate)
NX_DECLARE_CLASS_VALUE_FUNCS(NxDate)
int NxDateIsNull(const void* value);
int NxDateSetNull(void* value);

NX_DECLARE_STORED_FORM_FUNCS(NxTime)
NX_DECLARE_CLASS_VALUE_FUNCS(NxTime)
int NxTimeIsNull(const void* value);
int NxTimeSetNull(void* value);

NX_DECLARE_STORED_FORM_FUNCS(NxDateTime)
NX_DECLARE_CLASS_VALUE_FUNCS(NxDateTime)
int NxDateTimeIsNull(const void* value);
int NxDateTimeSetNull(void* value);

// NxDateTimeNDefaultValue and NxTimeSpanDefaultValue give null values
// whatever asNull says.
NX_DECLARE_STORED_FORM_FUNCS(NxDateTimeN)
NX_DECLARE_CLASS_VALUE_FUNCS(NxDateTimeN)
int NxDateTimeNIsNull(const void* value);
int NxDateTimeNSetNull(void* value);

NX_DECLARE_CLASS_VALUE_FUNCS(NxTimeSpan)
int NxTimeSpanCompare(u8 format, u32 length1, const void* values1, u32 length2,
                      const void* values2, u16 option, u32 count, int& warning);
u32 NxTimeSpanTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                        u8 sourceFormat, u32 sourceLength, u32 count);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_DATE_TYPES_H_
