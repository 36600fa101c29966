// Date-times built on NxDate and NxTime:
//  - NxDateTime: a date and a time of day with one-second resolution, the
//    time stamp of the whole system (file headers, logs, events);
//  - NxDateTimeN: a date-time with nanoseconds, null when default-constructed;
//  - NxTimeSpan: a duration in years, months, days, hours, minutes, seconds
//    and nanoseconds, counted with 30-day months and 12-month years.
// NxDateTimeN and NxTimeSpan share NxDateTime_, whose operations take a flag:
// 0 date-time arithmetic, 1 span arithmetic. Plain value classes; not
// thread-safe (one writer at a time); the special values are constants
// built at load.
#ifndef NX_INC_NXDATIME_H_
#define NX_INC_NXDATIME_H_

#include "inc/nxdate.h"

// The comparison operators of NxDateTime and NxDateTimeN (T), by Compare
// with the default operator.
#define NX_DATETIME_COMPARE_OPERATORS(T)                                                           \
  u16 operator==(const T& o) const { return Compare(o, NxCMP_DEFAULT) == 0; }                      \
  int operator!=(const T& o) const { return Compare(o, NxCMP_DEFAULT) != 0; }                      \
  u16 operator<(const T& o) const { return Compare(o, NxCMP_DEFAULT) < 0; }                        \
  u16 operator>(const T& o) const { return Compare(o, NxCMP_DEFAULT) > 0; }                        \
  u16 operator<=(const T& o) const { return Compare(o, NxCMP_DEFAULT) <= 0; }                      \
  u16 operator>=(const T& o) const { return Compare(o, NxCMP_DEFAULT) >= 0; }

class NX_EXPORT NxDateTime : public NxDate {
 public:
  // Today's local date, then the current local time of day.
  NxDateTime();
  // The date with the current local time of day.
  explicit NxDateTime(const NxDate& date);
  // Today's local date with the time.
  explicit NxDateTime(const NxTime& t);
  constexpr NxDateTime(const NxDate& date, const NxTime& t) : NxDate(date), time(t) {}
  constexpr NxDateTime(i16 y, i8 mo, i8 d, i8 h, i8 mi, i8 s)
      : NxDate(y, mo, d), time(h, mi, s) {}
  NxDateTime(const NxDateTime&) = default;
  NxDateTime& operator=(const NxDateTime&) = default;
  // Replaces the time only.
  NxDateTime& operator=(const NxTime& t) {
    time = t;
    return *this;
  }

  const NxDate& Date() const { return *this; }
  NxDate& Date() { return *this; }
  const NxTime& Time() const { return time; }
  NxTime& Time() { return time; }
  i8 Hour() const { return time.Hour(); }
  i8 Minutes() const { return time.Minutes(); }
  i8 Seconds() const { return time.Seconds(); }
  i8& Hour() { return time.Hour(); }
  i8& Minutes() { return time.Minutes(); }
  i8& Seconds() { return time.Seconds(); }

  // The current local time of day, then today's local date.
  NxDateTime& Now();
  // The current UTC date and time.
  NxDateTime& NowUTC();

  int IsDateTime() const { return IsDate() && time.IsTime(); }
  int IsDaTime() const { return IsDateTime(); }

  // The date compare, then (when 0) the time compare.
  int Compare(const NxDateTime& other, NxCmpOp op) const;
  int Compare(const NxDateTime& other) const { return Compare(other, NxCMP_DEFAULT); }
  NX_DATETIME_COMPARE_OPERATORS(NxDateTime)

  // Moves by n seconds, carrying into the date.
  NxDateTime& AddSeconds(i32 n);

  // Moves by the zone offset, carrying into the date; 0, or
  // ERR_NX_NO_TIMEZONE_INFORMATION with the value unchanged.
  int ToLocalTime();
  int ToUTCTime();

  int IsNullValue() const { return NxDate::IsNullValue() && time.IsNullValue(); }
  int SetNullValue() { return Set(NullValue()); }
  // Only the date part is looked at.
  int IsDefaultValue() const { return NxDate::IsDefaultValue(); }
  int SetDefaultValue() { return Set(DefaultValue()); }
  int IsZeroValue() const { return Compare(ZeroValue(), NxCMP_IGNOREWILDCARDS) == 0; }
  int SetZeroValue() { return Set(ZeroValue()); }

  // The clear value (all fields 0), not the null value.
  static const NxDateTime& Null();
  static const NxDateTime& ClearValue();
  static const NxDateTime& NullValue();
  static const NxDateTime& DefaultValue();
  static const NxDateTime& ZeroValue();

  // Format default "%Y-%m-%dT%H:%M:%S".
  NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NxDateTime* ScanFromNxString(NxString& in, const char* format = nullptr);

  int IsClear() const { return Compare(ClearValue(), NxCMP_IGNOREWILDCARDS) == 0; }
  void Clear() { *this = ClearValue(); }

 private:
  int Set(const NxDateTime& v) {
    *this = v;
    return 0;
  }
  // m minutes after the start of the present day, -1440 to 2879.
  void AddMinutes(i32 m);

  NxTime time;
};

static_assert(sizeof(NxDateTime) == 8, "NxDateTime is 8 bytes in memory");

// The common implementation of NxDateTimeN (flag 0) and NxTimeSpan (flag 1).
// A value is null when its date and time fields hold the null markers and
// its nanoseconds are 0.
class NX_EXPORT NxDateTime_ {
 protected:
  // The null value.
  constexpr NxDateTime_() : _datime(-32768, -128, -128, -128, -128, -128), _nsec(0) {}
  constexpr NxDateTime_(const NxDateTime& dt, i32 ns) : _datime(dt), _nsec(ns) {}
  NxDateTime_(const NxDateTime_&) = default;
  NxDateTime_& operator=(const NxDateTime_&) = default;

  NxDateTime_& AddNanoSeconds(i64 n, i32 flag);
  NxDateTime_& AddNanoSeconds(i32 n, i32 flag) { return AddNanoSeconds(static_cast<i64>(n), flag); }
  NxDateTime_& AddSeconds(i64 n, i32 flag);
  NxDateTime_& AddSeconds(i32 n, i32 flag);
  NxDateTime_& AddSeconds(double seconds, i32 flag);
  NxDateTime_& AddMinutes(i32 n, i32 flag);
  NxDateTime_& AddHours(i32 n, i32 flag);
  NxDateTime_& AddDays(i32 n, i32 flag);

  i32 GetTotalDays(i32 flag) const;
  i64 GetTotalSeconds(i32 flag) const;
  double GetTotalSeconds_f(i32 flag) const;
  i64 GetTotalNanoSeconds(i32 flag) const;
  NxDateTime_& SetTotalDays(i32 n, i32 flag);
  NxDateTime_& SetTotalSeconds(i64 s, i32 flag);
  NxDateTime_& SetTotalSeconds(double s, i32 flag);
  NxDateTime_& SetTotalNanoSeconds(i64 ns, i32 flag);
  // All fields 0; for a date-time then the date 0000-01-01.
  NxDateTime_& SetZero(i32 flag);

  // Date, time, then nanoseconds (-1 matches any unless op has
  // NxCMP_IGNOREWILDCARDS).
  int Compare(const NxDateTime_& other, NxCmpOp op) const;
  int IsNullValue() const;
  int SetNullValue();

  NxString& PrintToNxString(NxString& out, const char* format) const;
  NxDateTime_* ScanFromNxString(NxString& in, const char* format);

  NxDateTime _datime;
  i32 _nsec;
};

// What NxDateTimeN (flag 0) and NxTimeSpan (flag 1) share over NxDateTime_:
// the fields, the arithmetic and totals with the class's flag, the compare,
// and the special values. T is the class, whose private Self(base) answers
// *this.
#define NX_DATETIME_N_MEMBERS(T, F)                                                                \
  i16 Year() const { return _datime.Year(); }                                                      \
  i8 Month() const { return _datime.Month(); }                                                     \
  i8 Day() const { return _datime.Day(); }                                                         \
  i8 Hour() const { return _datime.Hour(); }                                                       \
  i8 Minutes() const { return _datime.Minutes(); }                                                 \
  i8 Seconds() const { return _datime.Seconds(); }                                                 \
  i32 NanoSeconds() const { return _nsec; }                                                        \
  i16& Year() { return _datime.Year(); }                                                           \
  i8& Month() { return _datime.Month(); }                                                          \
  i8& Day() { return _datime.Day(); }                                                              \
  i8& Hour() { return _datime.Hour(); }                                                            \
  i8& Minutes() { return _datime.Minutes(); }                                                      \
  i8& Seconds() { return _datime.Seconds(); }                                                      \
  i32& NanoSeconds() { return _nsec; }                                                             \
  const NxDate& Date() const { return _datime.Date(); }                                            \
  const NxTime& Time() const { return _datime.Time(); }                                            \
  const NxDateTime& DateTime() const { return _datime; }                                           \
                                                                                                   \
  T& AddDays(i32 n) { return Self(NxDateTime_::AddDays(n, F)); }                                   \
  T& AddHours(i32 n) { return Self(NxDateTime_::AddHours(n, F)); }                                 \
  T& AddMinutes(i32 n) { return Self(NxDateTime_::AddMinutes(n, F)); }                             \
  T& AddSeconds(i32 n) { return Self(NxDateTime_::AddSeconds(n, F)); }                             \
  T& AddSeconds(i64 n) { return Self(NxDateTime_::AddSeconds(n, F)); }                             \
  T& AddSeconds(double s) { return Self(NxDateTime_::AddSeconds(s, F)); }                          \
  T& AddNanoSeconds(i32 n) { return Self(NxDateTime_::AddNanoSeconds(n, F)); }                     \
  T& AddNanoSeconds(i64 n) { return Self(NxDateTime_::AddNanoSeconds(n, F)); }                     \
                                                                                                   \
  i32 GetTotalDays() const { return NxDateTime_::GetTotalDays(F); }                                \
  i64 GetTotalSeconds() const { return NxDateTime_::GetTotalSeconds(F); }                          \
  double GetTotalSeconds_f() const { return NxDateTime_::GetTotalSeconds_f(F); }                   \
  i64 GetTotalNanoSeconds() const { return NxDateTime_::GetTotalNanoSeconds(F); }                  \
  T& SetTotalDays(i32 n) { return Self(NxDateTime_::SetTotalDays(n, F)); }                         \
  T& SetTotalSeconds(i32 s) { return SetTotalSeconds(static_cast<i64>(s)); }                       \
  T& SetTotalSeconds(i64 s) { return Self(NxDateTime_::SetTotalSeconds(s, F)); }                   \
  T& SetTotalSeconds(double s) { return Self(NxDateTime_::SetTotalSeconds(s, F)); }                \
  T& SetTotalNanoSeconds(i64 n) { return Self(NxDateTime_::SetTotalNanoSeconds(n, F)); }           \
  T& SetZero() { return Self(NxDateTime_::SetZero(F)); }                                           \
                                                                                                   \
  int Compare(const T& o, NxCmpOp op) const { return NxDateTime_::Compare(o, op); }                \
  int IsNullValue() const { return NxDateTime_::IsNullValue(); }                                   \
  int SetNullValue() { return NxDateTime_::SetNullValue(); }                                       \
  int IsDefaultValue() const { return Compare(DefaultValue(), NxCMP_DEFAULT) == 0; }               \
  int IsZeroValue() const { return Compare(ZeroValue(), NxCMP_DEFAULT) == 0; }                     \
  int SetDefaultValue() {                                                                          \
    *this = DefaultValue();                                                                        \
    return 0;                                                                                      \
  }                                                                                                \
                                                                                                   \
  static const T& ClearValue();                                                                    \
  static const T& NullValue();                                                                     \
  static const T& DefaultValue();                                                                  \
  static const T& ZeroValue();

class NX_EXPORT NxDateTimeN : public NxDateTime_ {
 public:
  // The null value.
  NxDateTimeN() = default;
  constexpr NxDateTimeN(i16 y, i8 mo, i8 d, i8 h, i8 mi, i8 s, i32 ns)
      : NxDateTime_(NxDateTime(y, mo, d, h, mi, s), ns) {}
  // The date at 00:00:00.
  explicit NxDateTimeN(const NxDate& date) : NxDateTime_(NxDateTime(date, NxTime(0, 0, 0)), 0) {}
  // The all-zero date with the time.
  explicit NxDateTimeN(const NxTime& t) : NxDateTime_(NxDateTime(NxDate(0, 0, 0), t), 0) {}
  NxDateTimeN(const NxDate& date, const NxTime& t) : NxDateTime_(NxDateTime(date, t), 0) {}
  explicit NxDateTimeN(const NxDateTime& dt) : NxDateTime_(dt, 0) {}
  // 0000-01-01 plus the seconds.
  explicit NxDateTimeN(double seconds) : NxDateTime_(NxDateTime(0, 0, 0, 0, 0, 0), 0) {
    SetTotalSeconds(seconds);
  }
  NxDateTimeN(const NxDateTimeN&) = default;
  NxDateTimeN& operator=(const NxDateTimeN&) = default;
  NxDateTimeN& operator=(const NxDateTime& dt) {
    _datime = dt;
    _nsec = 0;
    return *this;
  }

  NX_DATETIME_N_MEMBERS(NxDateTimeN, 0)
  NxDate& Date() { return _datime.Date(); }
  NxTime& Time() { return _datime.Time(); }
  NxDateTime& DateTime() { return _datime; }

  // The current local (UTC) date and time with the nanoseconds of the second.
  NxDateTimeN& Now();
  NxDateTimeN& NowUTC();
  // Moves by the zone offset with the carries of the component arithmetic;
  // 0, or ERR_NX_NO_TIMEZONE_INFORMATION with the value unchanged.
  int ToLocalTime();
  int ToUTCTime();
  int IsValidDateTime() const { return _datime.IsDateTime(); }

  // Format default "%X".
  NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NxDateTimeN* ScanFromNxString(NxString& in, const char* format = nullptr);

  NX_DATETIME_COMPARE_OPERATORS(NxDateTimeN)
  NxDaysOfTheWeek DayOfTheDate() const { return _datime.DayOfTheDate(); }
  NxString PrintDayOfTheDate() const;
  int IsDate() const { return _datime.IsDate(); }
  int IsLastDayOfTheMonth() const { return _datime.IsLastDayOfTheMonth(); }
  void Clear() { *this = ClearValue(); }
  int IsClearValue() const { return Compare(ClearValue(), NxCMP_DEFAULT) == 0; }

 private:
  NxDateTimeN& Self(NxDateTime_&) { return *this; }
};

static_assert(sizeof(NxDateTimeN) == 12, "NxDateTimeN is 12 bytes in memory");

class NX_EXPORT NxTimeSpan : public NxDateTime_ {
 public:
  // The null value.
  NxTimeSpan() = default;
  // The components, each cut to its field width (no normalisation).
  constexpr NxTimeSpan(i32 years, i32 months, i32 days, i32 hours, i32 minutes, i32 seconds,
                       i32 ns)
      : NxDateTime_(NxDateTime(static_cast<i16>(years), static_cast<i8>(months),
                               static_cast<i8>(days), static_cast<i8>(hours),
                               static_cast<i8>(minutes), static_cast<i8>(seconds)),
                    ns) {}
  // The time fields (cut to their widths), then the days with carries.
  NxTimeSpan(i32 days, i32 hours, i32 minutes, i32 seconds, i32 ns)
      : NxTimeSpan(0, 0, 0, hours, minutes, seconds, ns) {
    AddDays(days);
  }
  explicit NxTimeSpan(double seconds) : NxTimeSpan(0, 0, 0, 0, 0, 0, 0) {
    SetTotalSeconds(seconds);
  }
  NxTimeSpan(const NxTimeSpan&) = default;
  NxTimeSpan& operator=(const NxTimeSpan&) = default;

  NX_DATETIME_N_MEMBERS(NxTimeSpan, 1)

  void SetYears(i32 n) { _datime.Year() = static_cast<i16>(n); }
  void SetMonths(i32 n) { _datime.Month() = static_cast<i8>(n); }
  void SetDays(i32 n) { _datime.Day() = static_cast<i8>(n); }
  void SetHours(i32 n) { _datime.Hour() = static_cast<i8>(n); }
  void SetMinutes(i32 n) { _datime.Minutes() = static_cast<i8>(n); }
  void SetSeconds(i32 n) { _datime.Seconds() = static_cast<i8>(n); }
  void SetNanoSeconds(i32 n) { _nsec = n; }

  // The span between two instants, never negative; a null operand counts as
  // all zero. The operands are read as date-times.
  static NxTimeSpan Difference(const NxTimeSpan& a, const NxTimeSpan& b);

  // Format default "%V".
  NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NxTimeSpan* ScanFromNxString(NxString& in, const char* format = nullptr);

 private:
  NxTimeSpan& Self(NxDateTime_&) { return *this; }
};

static_assert(sizeof(NxTimeSpan) == 12, "NxTimeSpan is 12 bytes in memory");

#endif  // NX_INC_NXDATIME_H_
