// NxDate and NxTime: a calendar date (proleptic Gregorian, astronomical year
// numbering, so year 0 exists) and a time of day with one-second resolution.
// Plain value classes; they store whatever is put into them and answer
// validity as a question (IsDate, IsTime). A field of -1 (NX_DATE_WILDCARD)
// means "any" when the value serves as a search pattern. Dates have no null
// flag: the null value is a reserved field pattern that is also the smallest
// value. Not thread-safe (one writer at a time, like any integer); the
// special values are constants built at load.
#ifndef NX_INC_NXDATE_H_
#define NX_INC_NXDATE_H_

#include "inc/nxconst.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

// A field of -1 matches any value unless the operator has
// NxCMP_IGNOREWILDCARDS.
constexpr i8 NX_DATE_WILDCARD = -1;

enum NxDaysOfTheWeek {
  Monday = 0,
  Tuesday = 1,
  Wednesday = 2,
  Thursday = 3,
  Friday = 4,
  Saturday = 5,
  Sunday = 6,
};

// Day numbers are Julian day numbers: day 0 is -4713-11-24.
constexpr i32 NX_JDN_YEAR_ZERO = 1721060;  // 0000-01-01

// Members that NxDate and NxTime share; T is the class.
//
// The ordering operators, by Compare with the default operator (each class
// writes its own ==, a compare of the fields).
#define NX_DATE_ORDER_OPERATORS(T)                                                                 \
  int operator!=(const T& o) const { return Compare(o, NxCMP_DEFAULT); }                           \
  int operator<(const T& o) const { return Compare(o, NxCMP_DEFAULT) < 0; }                        \
  int operator>(const T& o) const { return Compare(o, NxCMP_DEFAULT) > 0; }                        \
  int operator<=(const T& o) const { return Compare(o, NxCMP_DEFAULT) < 1; }                       \
  int operator>=(const T& o) const { return Compare(o, NxCMP_DEFAULT) >= 0; }

// The special values and their tests, the text form and clearing. Ends in
// the private section.
#define NX_DATE_VALUE_MEMBERS(T)                                                                   \
  int IsNullValue() const { return *this == NullValue(); }                                         \
  int SetNullValue() { return Set(NullValue()); }                                                  \
  int IsDefaultValue() const { return *this == DefaultValue(); }                                   \
  int SetDefaultValue() { return Set(DefaultValue()); }                                            \
  int IsZeroValue() const { return *this == ZeroValue(); }                                         \
  int SetZeroValue() { return Set(ZeroValue()); }                                                  \
                                                                                                   \
  static const T& ClearValue();                                                                    \
  static const T& NullValue();                                                                     \
  static const T& DefaultValue();                                                                  \
  static const T& ZeroValue();                                                                     \
                                                                                                   \
  NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;                    \
  T* ScanFromNxString(NxString& in, const char* format = nullptr);                                 \
                                                                                                   \
  int IsClear() const { return *this == ClearValue(); }                                            \
  void Clear() { *this = ClearValue(); }                                                           \
                                                                                                   \
 private:                                                                                          \
  int Set(const T& v) {                                                                            \
    *this = v;                                                                                     \
    return 0;                                                                                      \
  }

class NX_EXPORT NxDate {
 public:
  // Today's local date.
  NxDate();
  constexpr NxDate(i16 y, i8 m, i8 d) : year(y), month(m), day(d) {}
  // The date of a day number.
  explicit NxDate(i32 dayNumber);
  NxDate(const NxDate&) = default;
  NxDate& operator=(const NxDate&) = default;

  i16 Year() const { return year; }
  i8 Month() const { return month; }
  i8 Day() const { return day; }
  i16& Year() { return year; }
  i8& Month() { return month; }
  i8& Day() { return day; }

  // The day number.
  operator i32() const { return dayabs(); }

  NxDate operator+(i32 n) const;
  NxDate operator-(i32 n) const;
  i32 operator-(const NxDate& other) const { return dayabs() - other.dayabs(); }
  NxDate& operator+=(i32 n);
  NxDate& operator-=(i32 n);
  NxDate& operator++() { return *this += 1; }
  NxDate& operator--() { return *this -= 1; }

  // The difference of the first differing field (year, month, day), this
  // minus other; 0 when equal. A field of -1 in either value is skipped
  // unless op has NxCMP_IGNOREWILDCARDS.
  int Compare(const NxDate& other, NxCmpOp op) const;
  int operator==(const NxDate& o) const {
    return year == o.year && month == o.month && day == o.day;
  }
  NX_DATE_ORDER_OPERATORS(NxDate)

  NxDaysOfTheWeek GetDayOfTheDate() const;
  NxDaysOfTheWeek DayOfTheDate() const { return GetDayOfTheDate(); }
  // The English name of the weekday, "Monday" to "Sunday".
  NxString PrintDayOfTheDate() const;
  // The weekday number 0 to 6 as decimal text.
  NxString PrintDayOfTheDate();

  int IsDate() const;
  int IsLastDayOfTheMonth() const { return daynxtmonth() == 1; }

  // Days to the first of the next month.
  i32 daynxtmonth() const;
  // The day number.
  i32 dayabs() const;
  // Sets the date from a day number.
  NxDate& dateabs(i32 dayNumber);

  // Today's local date.
  NxDate& Today();

  // Format default of PrintToNxString "%Y-%m-%d".
  NX_DATE_VALUE_MEMBERS(NxDate)

 protected:
  // Quotient and remainder truncated toward zero.
  static i32 divide(i32 a, i32 b) { return a / b; }
  static i32 modulo(i32 a, i32 b) { return a % b; }

 private:
  i16 year;
  i8 month;
  i8 day;
};

static_assert(sizeof(NxDate) == 4, "NxDate is 4 bytes in memory");

class NX_EXPORT NxTime {
 public:
  // The current local time of day.
  NxTime();
  explicit NxTime(i32 secondsOfDay) { SetSecondsAbs(secondsOfDay); }
  constexpr NxTime(i8 h, i8 m, i8 s) : hour(h), minutes(m), seconds(s) {}
  NxTime(const NxTime&) = default;
  NxTime& operator=(const NxTime&) = default;

  i8 Hour() const { return hour; }
  i8 Minutes() const { return minutes; }
  i8 Seconds() const { return seconds; }
  i8& Hour() { return hour; }
  i8& Minutes() { return minutes; }
  i8& Seconds() { return seconds; }

  // Seconds since midnight, each field taken signed.
  operator i32() const { return hour * 3600 + minutes * 60 + seconds; }
  // Truncating division and remainder, no wrap: 90000 gives hour 25.
  NxTime& SetSecondsAbs(i32 s);

  // The time of day n seconds later, wrapped into one day.
  NxTime operator+(i32 n) const;
  NxTime operator-(i32 n) const;
  // This time moved back by the seconds since midnight of t, wrapped.
  NxTime operator-(const NxTime& t) const;
  NxTime& operator+=(i32 n) { return *this = *this + n; }
  NxTime& operator-=(i32 n) { return *this = *this - n; }
  NxTime& operator++() { return *this += 1; }
  NxTime& operator--() { return *this -= 1; }

  int Compare(const NxTime& other, NxCmpOp op) const;
  int operator==(const NxTime& o) const {
    return hour == o.hour && minutes == o.minutes && seconds == o.seconds;
  }
  NX_DATE_ORDER_OPERATORS(NxTime)

  int IsTime() const;

  // The current local (UTC) time of day.
  NxTime& Now();
  NxTime& NowUTC();
  // Moves the time of day by the zone offset, wrapping within the day; 0, or
  // ERR_NX_NO_TIMEZONE_INFORMATION with the time unchanged.
  int ToLocalTime();
  int ToUTCTime();

  // Format default of PrintToNxString "%H:%M:%S".
  NX_DATE_VALUE_MEMBERS(NxTime)

 private:
  i8 hour;
  i8 minutes;
  i8 seconds;
};

static_assert(sizeof(NxTime) == 3, "NxTime is 3 bytes in memory");

#endif  // NX_INC_NXDATE_H_
