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

NX_DECLARE_STORED_FORM_FUNCS(d_Date)
NX_DECLARE_CLASS_VALUE_FUNCS(d_Date)

NX_DECLARE_STORED_FORM_FUNCS(d_Time)
NX_DECLARE_CLASS_VALUE_FUNCS(d_Time)

NX_DECLARE_STORED_FORM_FUNCS(d_Timestamp)
NX_DECLARE_CLASS_VALUE_FUNCS(d_Timestamp)

// An interval has only its own stored form; it compares, hashes and
// translates as a float.
u32 d_IntervalStore(void* target, const void* values, u8 format, u32 count);
u32 d_IntervalLoad(void* values, const void* image, u8 format, u32 count);
NX_DECLARE_CLASS_VALUE_FUNCS(d_Interval)

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_ODMG_TYPES_H_
