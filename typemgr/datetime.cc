// NxDateTime, and the component arithmetic, totals, compares and clock
// readings of NxDateTime_ that NxDateTimeN and NxTimeSpan share.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/tools/nxclock.h"

namespace {

// Date-times and spans are kept as separate fields, and NxDateTime_ moves them by carrying: an
// added amount is split into the field's new value and a carry for the next larger field, from
// nanoseconds up to years. The flag handed along that chain takes effect in AddDays, GetTotalDays
// and SetZero: 0 means calendar days, anything else 30-day months and 12-month years, so a total
// must be written and read with the same flag. Setting a total resets the value to its zero and
// then adds. NxDateTime has its own second and minute arithmetic without a flag. The null, clear,
// default and zero values are shared constants handed out by const reference.
constexpr i64 kNanosPerSecond = 1000000000;
constexpr i64 kSecondsPerDay = 86400;

// constinit makes these constants ready before any dynamic initialization runs, so static objects
// elsewhere can use them whatever the order of initialization.
constinit const NxDateTime kDateTimeClear(0, 0, 0, 0, 0, 0);
// Null is the lowest value of each field's type, -32768 for 16 bits and -128 for 8, which no real
// date or time uses.
constinit const NxDateTime kDateTimeNull(-32768, -128, -128, -128, -128, -128);
// This date is Julian day number 0 in the Gregorian calendar extended backwards, with a year 0
// counted.
constinit const NxDateTime kDateTimeDefault(-4713, 11, 24, 0, 0, 0);
constinit const NxDateTime kDateTimeZero(0, 1, 1, 0, 0, 0);

constinit const NxDateTimeN kDateTimeNClear(0, 0, 0, 0, 0, 0, 0);
constinit const NxDateTimeN kDateTimeNNull;
constinit const NxDateTimeN kDateTimeNDefault(-4713, 11, 24, 0, 0, 0, 0);
constinit const NxDateTimeN kDateTimeNZero(0, 1, 1, 0, 0, 0, 0);

constinit const NxTimeSpan kTimeSpanClear(0, 0, 0, 0, 0, 0, 0);
constinit const NxTimeSpan kTimeSpanNull;
constinit const NxTimeSpan kTimeSpanDefault(-4713, 11, 24, 0, 0, 0, 0);

// t split into a quotient and a remainder in 0 to base - 1.
struct Floored {
  i64 carry;
  i64 rest;
};
Floored FloorSplit(i64 t, i64 base) {
  Floored f{t / base, t % base};
  // Division in C++ truncates toward zero, so a negative t leaves a negative remainder. For -1 in
  // base 60 the division gives 0 and -1, which becomes carry -1 and rest 59.
  if (f.rest < 0) {
    f.rest += base;
    f.carry -= 1;
  }
  return f;
}

}  // namespace

// --- NxDateTime ---

NxDateTime::NxDateTime() : NxDate(0, 0, 0), time(0, 0, 0) { Now(); }

NxDateTime::NxDateTime(const NxDate& date) : NxDate(date), time() {}

NxDateTime::NxDateTime(const NxTime& t) : NxDate(), time(t) {}

NxDateTime& NxDateTime::Now() {
  // One reading for both: a date and a time read apart could straddle
  // midnight and name an instant a day away from either reading.
  btime t{};
  bdate d{};
  bksgetlocal(&t, &d);
  *this = NxDateTime(static_cast<i16>(d.year), static_cast<i8>(d.month), static_cast<i8>(d.day),
                     static_cast<i8>(t.hour), static_cast<i8>(t.minute),
                     static_cast<i8>(t.second));
  return *this;
}

NxDateTime& NxDateTime::NowUTC() {
  btime t{};
  bdate d{};
  // One call fills both time and date, for the reason given in Now().
  bksgetsystemtime(&t, &d);
  *this = NxDateTime(static_cast<i16>(d.year), static_cast<i8>(d.month), static_cast<i8>(d.day),
                     static_cast<i8>(t.hour), static_cast<i8>(t.minute),
                     static_cast<i8>(t.second));
  return *this;
}

// The times are compared when the dates come out equal. op goes to both compares, so wildcard
// handling is the same for each half.
int NxDateTime::Compare(const NxDateTime& other, NxCmpOp op) const {
  const int r = NxDate::Compare(other, op);
  return r != 0 ? r : time.Compare(other.time, op);
}

// n is cut into whole days and a remainder r with the sign of n, smaller than a day. 100000
// seconds give 1 day and 13600 seconds. The remainder can cross midnight at most once.
NxDateTime& NxDateTime::AddSeconds(i32 n) {
  i32 days = n / 86400;
  const i32 r = n - 86400 * days;
  NxTime moved(0, 0, 0);
  if (r >= 0) {
    moved = time + r;
    // A sum earlier than the start has wrapped past midnight: 23:59:50 plus 20 gives 00:00:10, so
    // one more day is due. The branch below mirrors this for going back.
    if (moved < time) ++days;
  } else {
    moved = time - (-r);
    if (moved > time) --days;
  }
  NxDate::operator+=(days);
  time = moved;
  return *this;
}

// m is the new minute of the day, not an amount to add: the hour and minutes are replaced and the
// seconds stay. One day at most is corrected either way, so m must be in -1440 to 2879. 23:30
// moved by an offset of 60 arrives as 1470 and becomes 00:30 of the next day.
void NxDateTime::AddMinutes(i32 m) {
  if (m >= 1440) {
    NxDate::operator+=(1);
    m -= 1440;
  } else if (m < 0) {
    NxDate::operator-=(1);
    m += 1440;
  }
  time.Hour() = static_cast<i8>(m / 60);
  time.Minutes() = static_cast<i8>(m % 60);
}

int NxDateTime::ToLocalTime() {
  const int offset = bksgettimezone();
  // Without time zone information the value is left unchanged and the error code is returned.
  if (offset == ERR_NX_NO_TIMEZONE_INFORMATION) return offset;
  AddMinutes(time.Hour() * 60 + time.Minutes() + offset);
  return 0;
}

int NxDateTime::ToUTCTime() {
  const int offset = bksgettimezone();
  if (offset == ERR_NX_NO_TIMEZONE_INFORMATION) return offset;
  // The reverse of ToLocalTime(): the offset in minutes is subtracted from the minute of the day.
  AddMinutes(time.Hour() * 60 + time.Minutes() - offset);
  return 0;
}

// This is the all-zero clear value; the value that marks null comes from NullValue().
const NxDateTime& NxDateTime::Null() { return kDateTimeClear; }
const NxDateTime& NxDateTime::ClearValue() { return kDateTimeClear; }
const NxDateTime& NxDateTime::NullValue() { return kDateTimeNull; }
const NxDateTime& NxDateTime::DefaultValue() { return kDateTimeDefault; }
const NxDateTime& NxDateTime::ZeroValue() { return kDateTimeZero; }

// --- NxDateTime_ ---

NxDateTime_& NxDateTime_::AddNanoSeconds(i64 n, i32 flag) {
  // n is split first, so that adding the field cannot leave 64 bits.
  const Floored whole = FloorSplit(n, kNanosPerSecond);
  // With 600000000 in the field and n = -700000000, the first split gives carry -1 and rest
  // 300000000, and the sum 900000000 carries nothing. The result is one second less and 900000000
  // nanoseconds, so the field stays in 0 to 999999999.
  const Floored f = FloorSplit(static_cast<i64>(_nsec) + whole.rest, kNanosPerSecond);
  _nsec = static_cast<i32>(f.rest);
  if (whole.carry + f.carry != 0) AddSeconds(whole.carry + f.carry, flag);
  return *this;
}

NxDateTime_& NxDateTime_::AddSeconds(i64 n, i32 flag) {
  if (n == 0) return *this;
  // Splitting n before the field is added keeps the sum small even for n near the 64-bit limits.
  // 50 seconds plus 75 give carries of 1 and 1 and leave 5 seconds.
  const Floored whole = FloorSplit(n, 60);
  const Floored f = FloorSplit(_datime.Seconds() + whole.rest, 60);
  _datime.Seconds() = static_cast<i8>(f.rest);
  // Carries beyond 32 bits of minutes are outside the supported range: they
  // saturate, as the year does.
  const i64 carry = std::clamp<i64>(whole.carry + f.carry, INT32_MIN, INT32_MAX);
  if (carry != 0) AddMinutes(static_cast<i32>(carry), flag);
  return *this;
}

NxDateTime_& NxDateTime_::AddSeconds(i32 n, i32 flag) {
  // The cast selects the 64-bit overload; without it the call would come back here. Without this
  // overload, an i32 argument would be ambiguous between i64 and double.
  if (n != 0) AddSeconds(static_cast<i64>(n), flag);
  return *this;
}

NxDateTime_& NxDateTime_::AddSeconds(double seconds, i32 flag) {
  // NaN must stop here, because converting it to an integer is undefined. Infinities go on and are
  // clamped below.
  if (seconds == 0.0 || std::isnan(seconds)) return *this;
  // Up to 9e9 seconds the nanoseconds fit 64 bits. Beyond, the whole
  // seconds (held to the range that 32 bits of minutes carry; more
  // saturates anyway) and the fraction are added apart.
  if (std::fabs(seconds) < 9e9) return AddNanoSeconds(static_cast<i64>(seconds * 1e9), flag);
  constexpr double kMost = 2147483647.0 * 60.0;
  const double held = std::clamp(seconds, -kMost, kMost);
  const double whole = std::trunc(held);
  AddSeconds(static_cast<i64>(whole), flag);
  // trunc cuts toward zero, so the fraction has the sign of held and both additions move the same
  // way.
  return AddNanoSeconds(static_cast<i64>((held - whole) * 1e9), flag);
}

// Unlike NxDateTime::AddMinutes, this adds n to the field. The sum is formed in 64 bits so that n
// near the 32-bit limits cannot overflow; the carry, about n / 60, fits 32 bits again. Minute 10
// with n = -25 becomes minute 45 and a carry of -1 hour.
NxDateTime_& NxDateTime_::AddMinutes(i32 n, i32 flag) {
  if (n == 0) return *this;
  const Floored f = FloorSplit(static_cast<i64>(_datime.Minutes()) + n, 60);
  _datime.Minutes() = static_cast<i8>(f.rest);
  if (f.carry != 0) AddHours(static_cast<i32>(f.carry), flag);
  return *this;
}

NxDateTime_& NxDateTime_::AddHours(i32 n, i32 flag) {
  if (n == 0) return *this;
  const Floored f = FloorSplit(static_cast<i64>(_datime.Hour()) + n, 24);
  _datime.Hour() = static_cast<i8>(f.rest);
  if (f.carry != 0) AddDays(static_cast<i32>(f.carry), flag);
  return *this;
}

NxDateTime_& NxDateTime_::AddDays(i32 n, i32 flag) {
  if (n == 0) return *this;
  // Calendar arithmetic needs a valid date to start from; a date that fails the test is counted in
  // 30-day months even with flag 0.
  if (flag == 0 && _datime.IsDate()) {
    _datime.Date() += n;
    return *this;
  }
  // Spans, and date-times without a valid date, count 30-day months and
  // 12-month years. A negative duration keeps its sign in the highest
  // component: the day (or month) goes below 0 only while everything above
  // it is 0.
  const i64 d = static_cast<i64>(_datime.Day()) + n;
  i64 carry = d / 30;
  i64 rest = d - 30 * carry;
  // With year and month 0, day 5 minus 10 stays as day -5. With month 1 the same step borrows
  // instead: day 25, month 0.
  if (rest < 0 && carry == 0 && _datime.Month() == 0 && _datime.Year() == 0) {
    _datime.Day() = static_cast<i8>(rest);
    return *this;
  }
  if (rest < 0) {
    rest += 30;
    carry -= 1;
  }
  _datime.Day() = static_cast<i8>(rest);
  if (carry == 0) return *this;
  const i64 m = _datime.Month() + carry;
  i64 yearCarry = m / 12;
  i64 month = m - 12 * yearCarry;
  // The month borrows from the year by the same rule. From an all-zero span, -35 days become month
  // -2 and day 25, which is -60 + 25; -400 days become year -2, month 10 and day 20.
  if (month < 0 && !(yearCarry == 0 && _datime.Year() == 0)) {
    month += 12;
    yearCarry -= 1;
  }
  _datime.Month() = static_cast<i8>(month);
  // The year saturates at the limits of its 16 bits instead of wrapping to the opposite sign.
  const i64 year = std::clamp<i64>(_datime.Year() + yearCarry, -32768, 32767);
  _datime.Year() = static_cast<i16>(year);
  return *this;
}

// Flag 0 counts calendar days from day number NX_JDN_YEAR_ZERO. Otherwise the fields are weighted
// as AddDays carries them: 1 year, 2 months and 3 days are 423.
i32 NxDateTime_::GetTotalDays(i32 flag) const {
  if (flag == 0) return _datime.dayabs() - NX_JDN_YEAR_ZERO;
  return _datime.Year() * 360 + _datime.Month() * 30 + _datime.Day();
}

i64 NxDateTime_::GetTotalSeconds(i32 flag) const {
  // The days are widened before the multiplication, since 24856 days already exceed 32 bits of
  // seconds.
  return static_cast<i64>(GetTotalDays(flag)) * kSecondsPerDay + _datime.Hour() * 3600 +
         _datime.Minutes() * 60 + _datime.Seconds();
}

double NxDateTime_::GetTotalSeconds_f(i32 flag) const {
  // A double holds about 16 digits, so large totals lose the last nanosecond digits;
  // GetTotalNanoSeconds() keeps them within its range.
  return static_cast<double>(GetTotalSeconds(flag)) + _nsec / 1e9;
}

i64 NxDateTime_::GetTotalNanoSeconds(i32 flag) const {
  // 64 bits of nanoseconds cover 292 years on either side of the zero;
  // beyond that the total wraps (computed unsigned, so without overflow).
  return static_cast<i64>(static_cast<u64>(GetTotalSeconds(flag)) * kNanosPerSecond +
                          static_cast<u64>(static_cast<i64>(_nsec)));
}

NxDateTime_& NxDateTime_::SetTotalDays(i32 n, i32 flag) {
  // Starting from zero makes the result independent of the old value. With a nonzero flag, 31 days
  // give 1 month and 1 day.
  return SetZero(flag).AddDays(n, flag);
}

NxDateTime_& NxDateTime_::SetTotalSeconds(i64 s, i32 flag) {
  return SetZero(flag).AddSeconds(s, flag);
}

NxDateTime_& NxDateTime_::SetTotalSeconds(double s, i32 flag) {
  return SetZero(flag).AddSeconds(s, flag);
}

NxDateTime_& NxDateTime_::SetTotalNanoSeconds(i64 ns, i32 flag) {
  return SetZero(flag).AddNanoSeconds(ns, flag);
}

NxDateTime_& NxDateTime_::SetZero(i32 flag) {
  // Calendar counting starts at January 1 of year 0, since month 0 and day 0 are no date that
  // AddDays could count from; a span starts with all fields at 0.
  _datime = flag == 0 ? NxDateTime(0, 1, 1, 0, 0, 0) : NxDateTime(0, 0, 0, 0, 0, 0);
  _nsec = 0;
  return *this;
}

int NxDateTime_::Compare(const NxDateTime_& other, NxCmpOp op) const {
  const int r = _datime.Compare(other._datime, op);
  if (r != 0) return r;
  // Nanoseconds of -1 in either operand match anything, unless op tells the compare to ignore
  // wildcards.
  if ((op & NxCMP_IGNOREWILDCARDS) == 0 && (_nsec == -1 || other._nsec == -1)) return 0;
  return _nsec < other._nsec ? -1 : (_nsec > other._nsec ? 1 : 0);
}

// The nanoseconds must be 0 as well, so this test and SetNullValue() have to change together.
int NxDateTime_::IsNullValue() const { return _datime.IsNullValue() && _nsec == 0; }

int NxDateTime_::SetNullValue() {
  _datime = NxDateTime::NullValue();
  _nsec = 0;
  return 0;
}

// --- NxDateTimeN ---

namespace {

NxDateTimeN FromClock(const bdate& d, const btime& t, int ns) {
  return NxDateTimeN(static_cast<i16>(d.year), static_cast<i8>(d.month), static_cast<i8>(d.day),
                     static_cast<i8>(t.hour), static_cast<i8>(t.minute),
                     static_cast<i8>(t.second), ns);
}

}  // namespace

NxDateTimeN& NxDateTimeN::Now() {
  bdate d{};
  btime t{};
  int ns = 0;
  // Date, time and nanoseconds come from one call, so they belong to the same instant.
  bksGetHiresTime(d, t, ns);
  return *this = FromClock(d, t, ns);
}

NxDateTimeN& NxDateTimeN::NowUTC() {
  bdate d{};
  btime t{};
  int ns = 0;
  bksGetHiresTimeUTC(d, t, ns);
  return *this = FromClock(d, t, ns);
}

int NxDateTimeN::ToLocalTime() {
  const int offset = bksgettimezone();
  if (offset == ERR_NX_NO_TIMEZONE_INFORMATION) return offset;
  // This is the adding AddMinutes of NxDateTime_, so the offset carries through hours and days by
  // itself.
  AddMinutes(offset);
  return 0;
}

int NxDateTimeN::ToUTCTime() {
  const int offset = bksgettimezone();
  if (offset == ERR_NX_NO_TIMEZONE_INFORMATION) return offset;
  AddMinutes(-offset);
  return 0;
}

NxString NxDateTimeN::PrintDayOfTheDate() const { return _datime.Date().PrintDayOfTheDate(); }

const NxDateTimeN& NxDateTimeN::ClearValue() { return kDateTimeNClear; }
const NxDateTimeN& NxDateTimeN::NullValue() { return kDateTimeNNull; }
const NxDateTimeN& NxDateTimeN::DefaultValue() { return kDateTimeNDefault; }
const NxDateTimeN& NxDateTimeN::ZeroValue() { return kDateTimeNZero; }

// --- NxTimeSpan ---

const NxTimeSpan& NxTimeSpan::ClearValue() { return kTimeSpanClear; }
const NxTimeSpan& NxTimeSpan::NullValue() { return kTimeSpanNull; }
const NxTimeSpan& NxTimeSpan::DefaultValue() { return kTimeSpanDefault; }
// A span's zero is no time at all, so it is the clear value and not January 1 as for the
// date-times.
const NxTimeSpan& NxTimeSpan::ZeroValue() { return kTimeSpanClear; }

// The result is the distance between a and b, the same in whichever order they are given. A null
// operand counts as an empty span.
NxTimeSpan NxTimeSpan::Difference(const NxTimeSpan& a, const NxTimeSpan& b) {
  const NxTimeSpan& x = a.IsNullValue() ? ClearValue() : a;
  const NxTimeSpan& y = b.IsNullValue() ? ClearValue() : b;
  const bool xLater = x.Compare(y, NxCMP_DEFAULT) >= 0;
  const NxTimeSpan& later = xLater ? x : y;
  const NxTimeSpan& earlier = xLater ? y : x;
  i64 days = static_cast<i64>(later.Date().dayabs()) - earlier.Date().dayabs();
  i64 nanos = (static_cast<i64>(static_cast<i32>(later.Time())) -
               static_cast<i32>(earlier.Time())) *
                  kNanosPerSecond +
              later._nsec - earlier._nsec;
  // A later day with an earlier time of day borrows one day: from 22:00 to 10:00 the next day is 1
  // day and -12 hours, which becomes 0 days and 12 hours.
  if (nanos < 0) {
    days -= 1;
    nanos += kSecondsPerDay * kNanosPerSecond;
  }
  const i64 seconds = nanos / kNanosPerSecond;
  // The day count is split into 360-day years and 30-day months, the units AddDays uses for spans.
  // 400 days give 1 year, 1 month and 10 days.
  return NxTimeSpan(static_cast<i32>(days / 360), static_cast<i32>((days / 30) % 12),
                    static_cast<i32>(days % 30), static_cast<i32>(seconds / 3600),
                    static_cast<i32>(seconds % 3600 / 60), static_cast<i32>(seconds % 60),
                    static_cast<i32>(nanos % kNanosPerSecond));
}
