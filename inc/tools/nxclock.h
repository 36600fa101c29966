// The wall clock: local and UTC dates and times of day and the time-zone
// offset. Thread-safe: the platform's reentrant calls; the zone cache and
// the hour offset are set once and then read.
#ifndef NX_INC_TOOLS_NXCLOCK_H_
#define NX_INC_TOOLS_NXCLOCK_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// A time of day.
struct btime {
  u8 hour;      // 0-23 plus the process's hour offset
  u8 minute;    // 0-59
  u8 second;    // 0-60
  u8 reserved;  // not set by the clock functions
  i32 zone;     // time-zone information, as each function says
};

// A date.
struct bdate {
  u16 year;  // full year
  u8 month;  // 1-12
  u8 day;    // 1-31
};

// Sets the hour offset added to the hour of every reported time of day (the
// date is not adjusted) and returns the previous one.
NX_EXPORT int NxOffsetHours(int hours);

// The offset of local time from UTC in minutes, east positive, daylight
// saving included as it was at the first call: computed once and kept for
// the life of the process.
NX_EXPORT int bksgettimezone();

// Local time of day; zone and the result are the standard offset in
// seconds west of UTC (without daylight saving).
NX_EXPORT int bksgettime(btime* time);
// Local date.
NX_EXPORT void bksgetdate(bdate* date);
// Local time of day and date from one reading of the clock (zone as
// bksgettime): around midnight both belong to the same instant.
NX_EXPORT void bksgetlocal(btime* time, bdate* date);
// UTC time of day and date; zone 0.
NX_EXPORT void bksgetsystemtime(btime* time, bdate* date);
// Local date and time of day with the nanoseconds of the current second;
// zone = bksgettimezone().
NX_EXPORT void bksGetHiresTime(bdate& date, btime& time, int& nanoseconds);
// The same in UTC; zone 0.
NX_EXPORT void bksGetHiresTimeUTC(bdate& date, btime& time, int& nanoseconds);

#endif  // NX_INC_TOOLS_NXCLOCK_H_
