// ConvertToNxString and ConvertFromNxString of the date and time types.
// Texts: NxDate the day number, NxTime the seconds of the day, NxDateTime
// "day number:seconds", NxDateTimeN the same with ".nanoseconds" when there
// are any, NxTimeSpan its total seconds as a floating number; d_Date the
// Julian day number, d_Time the local seconds of the day, d_Timestamp
// "Julian day:seconds", d_Interval the whole seconds. Null values give null
// strings; a null or missing string gives the type's null value (the ODMG
// types: all fields 0). Plain functions; thread-safe.
#ifndef NX_TYPEMGR_DATE_TEXT_H_
#define NX_TYPEMGR_DATE_TEXT_H_

#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"

namespace nx_typemgr {

NxTypeConvertData* NxDateConvertToNxString(const void* values, u32 count);
void* NxDateConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* NxTimeConvertToNxString(const void* values, u32 count);
void* NxTimeConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* NxDateTimeConvertToNxString(const void* values, u32 count);
void* NxDateTimeConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* NxDateTimeNConvertToNxString(const void* values, u32 count);
void* NxDateTimeNConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* NxTimeSpanConvertToNxString(const void* values, u32 count);
void* NxTimeSpanConvertFromNxString(NxTypeConvertData* record, u32 count);

NxTypeConvertData* d_DateConvertToNxString(const void* values, u32 count);
void* d_DateConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* d_TimeConvertToNxString(const void* values, u32 count);
void* d_TimeConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* d_TimestampConvertToNxString(const void* values, u32 count);
void* d_TimestampConvertFromNxString(NxTypeConvertData* record, u32 count);
NxTypeConvertData* d_IntervalConvertToNxString(const void* values, u32 count);
void* d_IntervalConvertFromNxString(NxTypeConvertData* record, u32 count);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_DATE_TEXT_H_
