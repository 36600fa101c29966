// NxDate and NxTime: calendar arithmetic through Julian day numbers, the
// weekday, validity, wrap-around time arithmetic and the zone conversion.
#include "inc/nxdate.h"

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/tools/nxclock.h"

namespace {

constexpr i32 kSecondsPerDay = 86400;

// Special values, built before any other use (constant initialisation).
constinit const NxDate kDateClear(0, 0, 0);
constinit const NxDate kDateNull(-32768, -128, -128);
constinit const NxDate kDateDefault(-4713, 11, 24);  // day number 0
constinit const NxDate kDateZero(0, 1, 1);
constinit const NxTime kTimeClear(0, 0, 0);
constinit const NxTime kTimeNull(-128, -128, -128);

const char* const kWeekdayNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

// The day number of (year, month, day); month 13 is January of the next
// year. Every quotient truncates toward zero, each formed as written. The
// arithmetic is 64-bit so that no field pattern can overflow; within the
// range of 32-bit day numbers the results are the same.
i32 DayNumber(i64 year, i64 month, i64 day) {
  const i64 a = (month - 14) / 12;
  return static_cast<i32>(day - 32075 + 1461 * (year + 4800 + a) / 4 +
                          367 * (month - 2 - 12 * a) / 12 -
                          3 * ((year + 4900 + a) / 100) / 4);
}

// Compares n fields in order as signed numbers and answers the difference
// of the first differing pair; -1 in either value is skipped unless the
// operator ignores wildcards.
int CompareFields(const int* a, const int* b, int n, NxCmpOp op) {
  const bool wildcards = (op & NxCMP_IGNOREWILDCARDS) == 0;
  for (int i = 0; i < n; ++i) {
    if (wildcards && (a[i] == NX_DATE_WILDCARD || b[i] == NX_DATE_WILDCARD)) continue;
    if (a[i] != b[i]) return a[i] - b[i];
  }
  return 0;
}

i32 FloorDivide(i32 a, i32 b) {
  const i32 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The time of day n seconds after t, wrapped into 0 to 86399 seconds.
NxTime WrappedTime(const NxTime& t, i64 n) {
  i64 s = (static_cast<i64>(static_cast<i32>(t)) + n) % kSecondsPerDay;
  if (s < 0) s += kSecondsPerDay;
  return NxTime(static_cast<i32>(s));
}

}  // namespace

// --- NxDate ---

NxDate::NxDate() { Today(); }

NxDate::NxDate(i32 dayNumber) { dateabs(dayNumber); }

i32 NxDate::dayabs() const { return DayNumber(year, month, day); }

NxDate& NxDate::dateabs(i32 n) {
  i64 l = static_cast<i64>(n) + 68569;
  const i64 q = 4 * l / 146097;
  l = l - (146097 * q + 3) / 4;
  const i64 i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  const i64 j = 80 * l / 2447;
  day = static_cast<i8>(l - 2447 * j / 80);
  l = j / 11;
  month = static_cast<i8>(j + 2 - 12 * l);
  year = static_cast<i16>(100 * (q - 49) + i + l);
  return *this;
}

i32 NxDate::daynxtmonth() const { return DayNumber(year, month + 1, 1) - dayabs(); }

NxDate NxDate::operator+(i32 n) const {
  return NxDate(static_cast<i32>(static_cast<i64>(dayabs()) + n));
}

NxDate NxDate::operator-(i32 n) const {
  return NxDate(static_cast<i32>(static_cast<i64>(dayabs()) - n));
}

NxDate& NxDate::operator+=(i32 n) { return *this = *this + n; }
NxDate& NxDate::operator-=(i32 n) { return *this = *this - n; }

int NxDate::Compare(const NxDate& other, NxCmpOp op) const {
  const int a[3] = {year, month, day};
  const int b[3] = {other.year, other.month, other.day};
  return CompareFields(a, b, 3, op);
}

NxDaysOfTheWeek NxDate::GetDayOfTheDate() const {
  // Zeller's congruence, Gregorian form, on the stored fields; March is
  // month 1 of the year that the congruence counts. The year terms divide
  // with floor: truncation would give wrong weekdays to every date before
  // the year 0 (for later years both are the same).
  const i32 mon = month;
  const i32 a = divide(mon - 14, 12);
  const i32 y = year + a;
  const i32 m = mon + 10 - 12 * divide(mon + 10, 13);
  const i32 century = FloorDivide(y, 100);
  i32 w = day + divide(13 * m - 1, 5) + 77 + FloorDivide(5 * (y - 100 * century), 4) +
          FloorDivide(y, 400) - 2 * century;
  w = modulo(w, 7);
  if (w < 0) w += 7;
  return w == 0 ? Sunday : static_cast<NxDaysOfTheWeek>(w - 1);
}

NxString NxDate::PrintDayOfTheDate() const { return NxString(kWeekdayNames[GetDayOfTheDate()]); }

NxString NxDate::PrintDayOfTheDate() { return NxString(static_cast<int>(GetDayOfTheDate())); }

int NxDate::IsDate() const {
  if (day < 1 || day > 31 || month < 1 || month > 12) return 0;
  return daynxtmonth() > 0;
}

NxDate& NxDate::Today() {
  bdate now{};
  bksgetdate(&now);
  year = static_cast<i16>(now.year);
  month = static_cast<i8>(now.month);
  day = static_cast<i8>(now.day);
  return *this;
}

const NxDate& NxDate::ClearValue() { return kDateClear; }
const NxDate& NxDate::NullValue() { return kDateNull; }
const NxDate& NxDate::DefaultValue() { return kDateDefault; }
const NxDate& NxDate::ZeroValue() { return kDateZero; }

// --- NxTime ---

NxTime::NxTime() { Now(); }

NxTime& NxTime::SetSecondsAbs(i32 s) {
  hour = static_cast<i8>(s / 3600);
  minutes = static_cast<i8>((s % 3600) / 60);
  seconds = static_cast<i8>(s % 60);
  return *this;
}

NxTime NxTime::operator+(i32 n) const { return WrappedTime(*this, n); }

NxTime NxTime::operator-(i32 n) const { return WrappedTime(*this, -static_cast<i64>(n)); }

NxTime NxTime::operator-(const NxTime& t) const { return *this - static_cast<i32>(t); }

int NxTime::Compare(const NxTime& other, NxCmpOp op) const {
  const int a[3] = {hour, minutes, seconds};
  const int b[3] = {other.hour, other.minutes, other.seconds};
  return CompareFields(a, b, 3, op);
}

int NxTime::IsTime() const {
  return hour >= 0 && hour <= 23 && minutes >= 0 && minutes <= 59 && seconds >= 0 &&
         seconds <= 59;
}

NxTime& NxTime::Now() {
  btime now{};
  bksgettime(&now);
  hour = static_cast<i8>(now.hour);
  minutes = static_cast<i8>(now.minute);
  seconds = static_cast<i8>(now.second);
  return *this;
}

NxTime& NxTime::NowUTC() {
  btime now{};
  bksgetsystemtime(&now, nullptr);
  hour = static_cast<i8>(now.hour);
  minutes = static_cast<i8>(now.minute);
  seconds = static_cast<i8>(now.second);
  return *this;
}

int NxTime::ToLocalTime() {
  const int offset = bksgettimezone();
  if (offset == ERR_NX_NO_TIMEZONE_INFORMATION) return offset;
  *this = *this + offset * 60;
  return 0;
}

int NxTime::ToUTCTime() {
  const int offset = bksgettimezone();
  if (offset == ERR_NX_NO_TIMEZONE_INFORMATION) return offset;
  *this = *this - offset * 60;
  return 0;
}

const NxTime& NxTime::ClearValue() { return kTimeClear; }
const NxTime& NxTime::NullValue() { return kTimeNull; }
const NxTime& NxTime::DefaultValue() { return kTimeClear; }
const NxTime& NxTime::ZeroValue() { return kTimeClear; }
