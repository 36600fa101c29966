// Printing and scanning of every date and time type through one directive
// language. Directives: %% (percent), %a/%A (weekday name, short/long),
// %b/%B (month name, short/long), %d and %e (day), %f (seconds with their
// fraction), %H and %I (hour, 24 and 12 hours), %J (total days of a span),
// %m (month), %M (minutes), %N (nanoseconds), %p/%P (am/pm, AM/PM), %S
// (seconds), %y and %Y (year), and the built-in formats %D (%Y-%m-%d), %T
// (%H:%M:%S), %O (%Y-%m-%dT%H:%M:%S), %X (%Y-%m-%dT%H:%M:%f) and %V
// (%J.%H:%M:%f). "%?" marks a directive optional (left out while it is zero
// and nothing has been printed), "%?(" also opens a group that ")" closes
// and drops when nothing was printed in it. A field of -1 prints and scans
// as "*". Plain functions; thread-safe as long as the null print string is
// set only at start-up.
#ifndef NX_TYPEMGR_DATE_FORMAT_H_
#define NX_TYPEMGR_DATE_FORMAT_H_

#include "inc/nxstring.h"
#include "typemgr/date_types.h"

namespace nx_typemgr {

// Replaces out's text with the fields printed with format; the null value
// prints as the null print string.
NxString& PrintDateFields(NxString& out, const DateFields& f, const char* format);
// Reads the fields from the text with format; all fields start at 0 (a text
// that begins with the null print string gives the null value). False when
// the text ended where the format still had a directive; the fields then
// hold what was read.
bool ScanDateFields(DateFields& f, NxString& in, const char* format);

// The common printer and scanner of the nanosecond date-time layout (the
// slots of NxDateTimeN and NxTimeSpan). The scanner answers the value on
// success, null on failure (the value holds what was read).
NxString& NxDateTime_PrintToNxString(NxString& out, const void* value, const char* format,
                                      u32 count);
void* NxDateTime_ScanFromNxString(void* value, NxString& text, const char* format, u32 count);

NxString& NxDatePrintToNxString(NxString& out, const void* value, const char* format, u32 count);
void* NxDateScanFromNxString(void* value, NxString& text, const char* format, u32 count);
NxString& NxTimePrintToNxString(NxString& out, const void* value, const char* format, u32 count);
void* NxTimeScanFromNxString(void* value, NxString& text, const char* format, u32 count);
NxString& NxDateTimePrintToNxString(NxString& out, const void* value, const char* format,
                                    u32 count);
void* NxDateTimeScanFromNxString(void* value, NxString& text, const char* format, u32 count);
inline constexpr NxTypePrintFunc NxDateTimeNPrintToNxString = &NxDateTime_PrintToNxString;
inline constexpr NxTypeScanFunc NxDateTimeNScanFromNxString = &NxDateTime_ScanFromNxString;
inline constexpr NxTypePrintFunc NxTimeSpanPrintToNxString = &NxDateTime_PrintToNxString;
inline constexpr NxTypeScanFunc NxTimeSpanScanFromNxString = &NxDateTime_ScanFromNxString;

// The ODMG types print and scan laid out as a nanosecond date-time.
NxString& d_DatePrintToNxString(NxString& out, const void* value, const char* format, u32 count);
void* d_DateScanFromNxString(void* value, NxString& text, const char* format, u32 count);
NxString& d_TimePrintToNxString(NxString& out, const void* value, const char* format, u32 count);
void* d_TimeScanFromNxString(void* value, NxString& text, const char* format, u32 count);
NxString& d_TimestampPrintToNxString(NxString& out, const void* value, const char* format,
                                     u32 count);
void* d_TimestampScanFromNxString(void* value, NxString& text, const char* format, u32 count);
NxString& d_IntervalPrintToNxString(NxString& out, const void* value, const char* format,
                                    u32 count);
void* d_IntervalScanFromNxString(void* value, NxString& text, const char* format, u32 count);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_DATE_FORMAT_H_
