// Type functions of the ODMG date types d_Date (id 22), d_Time (23),
// d_Timestamp (24) and d_Interval (25). Plain functions; thread-safe.
//
// Stored forms (arrays back to back); changing them breaks every existing
// database:
//   d_Date       4 bytes: year (2, format order), month, day
//   d_Time       6 bytes: zone hour, zone minute, hour field, minute field,
//                second, hundredths (the memory bytes)
//   d_Timestamp 10 bytes: the date, then the time
//   d_Interval   4 bytes: the float seconds in the format's order
// A stored date compared as the second operand may hold wildcards: a year of
// 0xFFFF, a month or day of 255.
#ifndef NX_TYPEMGR_ODMG_TYPES_H_
#define NX_TYPEMGR_ODMG_TYPES_H_

#include "inc/nxodmgdate.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

constexpr u32 kDDateStoredSize = 4;
constexpr u32 kDTimeStoredSize = 6;
constexpr u32 kDTimestampStoredSize = 10;

u32 d_DateStore(void* target, const void* values, u8 format, u32 count);
u32 d_DateLoad(void* values, const void* image, u8 format, u32 count);
u32 d_DateSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 d_DateNullSizeGet(u32 count);
int d_DateCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning);
u32 d_DateHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 d_DateTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count);
void d_DateConstructor(void* values, u32 count, u32 reserved);
void* d_DateDefaultValue(u32 count, int asNull);
int NxGetValued_Date(void* value, u32 length, u8 format, u8 selector);

u32 d_TimeStore(void* target, const void* values, u8 format, u32 count);
u32 d_TimeLoad(void* values, const void* image, u8 format, u32 count);
u32 d_TimeSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 d_TimeNullSizeGet(u32 count);
int d_TimeCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning);
u32 d_TimeHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 d_TimeTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count);
void d_TimeConstructor(void* values, u32 count, u32 reserved);
void* d_TimeDefaultValue(u32 count, int asNull);
int NxGetValued_Time(void* value, u32 length, u8 format, u8 selector);

u32 d_TimestampStore(void* target, const void* values, u8 format, u32 count);
u32 d_TimestampLoad(void* values, const void* image, u8 format, u32 count);
u32 d_TimestampSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
u32 d_TimestampNullSizeGet(u32 count);
int d_TimestampCompare(u8 format, u32 length1, const void* values1, u32 length2,
                       const void* values2, u16 option, u32 count, int& warning);
u32 d_TimestampHash(u8 format, u32 length, const void* values, u32 count, int& warning);
u32 d_TimestampTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count);
void d_TimestampConstructor(void* values, u32 count, u32 reserved);
void* d_TimestampDefaultValue(u32 count, int asNull);
int NxGetValued_Timestamp(void* value, u32 length, u8 format, u8 selector);

u32 d_IntervalStore(void* target, const void* values, u8 format, u32 count);
u32 d_IntervalLoad(void* values, const void* image, u8 format, u32 count);
void d_IntervalConstructor(void* values, u32 count, u32 reserved);
void* d_IntervalDefaultValue(u32 count, int asNull);
int NxGetValued_Interval(void* value, u32 length, u8 format, u8 selector);

inline constexpr NxTypeCreateFunc d_DateCreate = &ClassCreate<d_Date>;
inline constexpr NxTypeDeleteFunc d_DateDelete = &ClassDelete<d_Date>;
inline constexpr NxTypeAssignmentFunc d_DateAssignment = &PlainAssign<d_Date>;
inline constexpr NxTypeCreateFunc d_TimeCreate = &ClassCreate<d_Time>;
inline constexpr NxTypeDeleteFunc d_TimeDelete = &ClassDelete<d_Time>;
inline constexpr NxTypeAssignmentFunc d_TimeAssignment = &PlainAssign<d_Time>;
inline constexpr NxTypeCreateFunc d_TimestampCreate = &ClassCreate<d_Timestamp>;
inline constexpr NxTypeDeleteFunc d_TimestampDelete = &ClassDelete<d_Timestamp>;
inline constexpr NxTypeAssignmentFunc d_TimestampAssignment = &PlainAssign<d_Timestamp>;
inline constexpr NxTypeCreateFunc d_IntervalCreate = &ClassCreate<d_Interval>;
inline constexpr NxTypeDeleteFunc d_IntervalDelete = &ClassDelete<d_Interval>;
inline constexpr NxTypeAssignmentFunc d_IntervalAssignment = &PlainAssign<d_Interval>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_ODMG_TYPES_H_
