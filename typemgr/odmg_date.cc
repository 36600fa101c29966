// d_Date, d_Time, d_Timestamp and d_Interval: the Julian/Gregorian calendar
// of absolute dates, zone-carrying times, interval arithmetic and overlaps.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxodmgdate.h"
#include "inc/tools/nxclock.h"

namespace {

// Turns calendar dates into a running day number and back, so that date arithmetic, weekdays and
// day-of-year become integer work on getAbsDate and setAbsDate. Times keep their zone offset added
// into the hour and minute fields, and intervals are a single signed count of seconds. A timestamp
// joins a date and a time and carries whole days from the clock into the date. Comparison runs
// through operator!=, which returns a signed difference instead of a truth value; the period
// checks in Overlaps depend on that sign. The default zone hour is the one piece of shared state.
constexpr double kSecondsPerDay = 86400.0;

// The hour offset of every d_Time made without a zone; relaxed, since it is
// set at start-up.
std::atomic<int> g_defaultZoneHour{0};

int Trunc(double v) { return static_cast<int>(std::trunc(v)); }

// The overlap of two closed periods; Less(x, y) orders two ends.
template <class A, class B, class Cmp>
int Overlaps(A a1, A a2, const B& b1, const B& b2, Cmp cmp) {
  // Only the first period is put in order here. The second may arrive reversed, which is why the
  // two enclosing tests below try its ends both ways round.
  if (cmp(a1, a2) > 0) std::swap(a1, a2);
  // Both ends are inclusive, so periods that merely touch, such as 1 to 5 and 5 to 9, overlap.
  auto within = [&](const B& b) { return cmp(b, a1) >= 0 && cmp(b, a2) <= 0; };
  if (within(b1) || within(b2)) return 1;
  // Reached when neither end of the second period lies inside the first; the two can then still
  // meet if the second encloses the first, as 0 to 9 does 3 to 5.
  if (cmp(b1, a1) <= 0 && cmp(b2, a2) >= 0) return 1;
  if (cmp(b2, a1) <= 0 && cmp(b1, a2) >= 0) return 1;
  return 0;
}

// Reduces the signed result of operator!= to -1, 0 or 1. A type whose operator!= returned a plain
// bool would never rank below another, and Overlaps would fail.
template <class T>
int Order(const T& x, const T& y) {
  const int r = x != y;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

// --- d_Interval ---

d_Interval::d_Interval(int day, int hour, int minute, float second) {
  // The magnitudes are summed first and one sign is applied to the total, so a single negative
  // part makes the whole interval negative: -1 day with 2 hours is -(86400 + 7200) = -93600
  // seconds, not -79200.
  const double s = std::abs(static_cast<double>(day)) * 86400.0 +
                   std::abs(static_cast<double>(hour)) * 3600.0 +
                   std::abs(static_cast<double>(minute)) * 60.0 + std::fabs(second);
  const bool negative = day < 0 || hour < 0 || minute < 0 || second < 0;
  seconds_ = static_cast<float>(negative ? -s : s);
}

// Adds whole days until the value is no longer negative, which keeps the time of day: -1800
// becomes 84600, that is 23:30. Zero and positive values stay as they are, even above one day.
void makePositiveInterval(d_Interval& i) {
  while (i.seconds() < 0) i += d_Interval::FromSeconds(86400.0f);
}

// --- d_Date ---

d_Date::d_Date() : d_Date(current()) {}

// Starts at 1 January and moves on by one day less than the given number, so leap years need no
// table: day 60 is 1 March in 2023 and 29 February in 2024.
d_Date::d_Date(short year, unsigned short dayOfYear) : d_Date(year, 1, 1) {
  MoveDays(static_cast<int>(dayOfYear) - 1);
}

d_Date::d_Date(const d_Timestamp& ts) : d_Date(ts.date()) {}

d_Date::d_Date(const NxDate& d)
    : year_(d.Year()), month_(static_cast<u8>(d.Month())), day_(static_cast<u8>(d.Day())) {}

d_Date::d_Date(const NxDateTime& dt) : d_Date(dt.Date()) {}

d_Date& d_Date::operator=(const d_Timestamp& ts) { return *this = ts.date(); }
d_Date& d_Date::operator=(const NxDate& d) { return *this = d_Date(d); }
d_Date& d_Date::operator=(const NxDateTime& dt) { return *this = d_Date(dt); }

d_Date d_Date::current() {
  bdate now{};
  bksgetdate(&now);
  return d_Date(static_cast<short>(now.year), now.month, now.day);
}

int d_Date::days_in_month(short year, unsigned short month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 4: case 6: case 9: case 11:
      return 30;
    // No century year falls between the calendar change of October 1582 and 1600, so testing for
    // 1600 separates the two rules exactly: February 1500 has 29 days, February 1700 has 28.
    case 2:
      // Every fourth year before 1600 (the Julian rule), then the Gregorian.
      return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0 || year < 1600)) ? 29 : 28;
    default:
      return 0;
  }
}

// The count is one less than the usual Julian day number: 2000-01-01 gives 2451544, whose Julian
// day is 2451545. setAbsDate expects the same numbering, and the two must change together.
int d_Date::getAbsDate() const {
  int m = month_;
  int y = year_;
  // January and February count as the last months of the previous year, which puts the leap day at
  // the end of the counted year. March becomes 4 and February 15, and 30.6001 * m then yields the
  // month lengths in turn.
  if (m < 3) {
    m += 13;
    y -= 1;
  } else {
    m += 1;
  }
  // The year term rounds down: toward zero it would count every year before
  // 1 AD a day late, and the date of Julian day 0 (-4712-01-01, what an empty
  // text converts to) would not come back to day 0. From 1 AD on both agree.
  int a = static_cast<int>(std::floor(365.25 * y)) + Trunc(30.6001 * m) + day_ + 1720994;
  // 2299170 is the uncorrected count of 1582-10-15, the first Gregorian day. The correction takes
  // it to 2299160, directly after the 2299159 of 1582-10-04, so the ten dropped dates take up no
  // numbers.
  if (a >= 2299170) {
    const int c = y / 100;
    a = a + 2 - c + c / 4;
  }
  return a;
}

// Inverts getAbsDate. For 2451544 the steps give j = 2451558, b = 2453082, c = 6715 and e = 14,
// which reads back as 1 January 2000.
d_Date& d_Date::setAbsDate(int n) {
  double j = static_cast<double>(n) + 1;
  // From 1582-10-15 on, the century leap days that the Gregorian rule omits are put back, so that
  // the 365.25-day year below fits both calendars.
  if (j > 2299160) {
    const int alpha = Trunc((j - 1867216.25) / 36524.25);
    j = static_cast<double>(n) + 2 + alpha - Trunc(alpha / 4.0);
  }
  const double b = j + 1524;
  const int c = Trunc((b - 122.1) / 365.25);
  const int e = Trunc((b - Trunc(365.25 * c)) / 30.6001);
  day_ = static_cast<u8>(static_cast<int>(b) - Trunc(365.25 * c) -
                         static_cast<int>(std::floor(30.6001 * e)));
  // e runs from 4 for March to 15 for February; 14 and 15 belong to the next calendar year, hence
  // the extra one added to the year below.
  const int month = e <= 13 ? e - 1 : e - 13;
  month_ = static_cast<u8>(month);
  year_ = static_cast<i16>(c - 4716 + (month <= 2 ? 1 : 0));
  return *this;
}

d_Date::Weekday d_Date::day_of_week() const {
  // The offset of 2 makes Sunday 0 and Saturday 6: 2000-01-01, a Saturday, gives 2451546 % 7 = 6.
  return static_cast<Weekday>((getAbsDate() + 2) % 7);
}

unsigned short d_Date::day_of_year() const {
  // Counted through absolute dates, so the days dropped in 1582 are not included: 15 October 1582
  // is day 278, following day 277 on the 4th.
  return static_cast<unsigned short>(getAbsDate() - d_Date(year_, 1, 1).getAbsDate() + 1);
}

d_Date& d_Date::next(Weekday w) {
  int n = static_cast<int>(w) - static_cast<int>(day_of_week());
  // The step is always 1 to 7 days. Asking for the weekday the date already has moves it a full
  // week, never zero days; previous() mirrors this.
  if (n < 1) n += 7;
  return MoveDays(n);
}

d_Date& d_Date::previous(Weekday w) {
  int n = static_cast<int>(day_of_week()) - static_cast<int>(w);
  if (n < 1) n += 7;
  return MoveDays(-n);
}

d_Date d_Date::operator++(int) {
  const d_Date old = *this;
  MoveDays(1);
  return old;
}

d_Date d_Date::operator--(int) {
  const d_Date old = *this;
  MoveDays(-1);
  return old;
}

// Only whole days count, cut toward zero: 36 hours moves the date by one day, and less than a day
// leaves it alone in either direction.
d_Date& d_Date::operator+=(const d_Interval& i) { return MoveDays(Trunc(i.seconds() / kSecondsPerDay)); }
d_Date& d_Date::operator-=(const d_Interval& i) { return MoveDays(-Trunc(i.seconds() / kSecondsPerDay)); }

d_Date d_Date::operator+(const d_Interval& i) const {
  d_Date d = *this;
  return d += i;
}

d_Date d_Date::operator-(const d_Interval& i) const {
  d_Date d = *this;
  return d -= i;
}

int d_Date::overlaps(const d_Date& a1, const d_Date& a2, const d_Date& b1, const d_Date& b2) {
  return Overlaps(a1, a2, b1, b2, Order<d_Date>);
}

int d_Date::overlaps(const d_Date& a1, const d_Date& a2, const d_Timestamp& b1,
                     const d_Timestamp& b2) {
  // The clock part is dropped, so a timestamp period ending early on a day overlaps a date period
  // that begins on that day.
  return overlaps(a1, a2, b1.date(), b2.date());
}

// --- d_Time ---

d_Time::d_Time() : d_Time(current()) {}

d_Time::d_Time(unsigned short hour, unsigned short minute, float second)
    : d_Time(hour, minute, second, static_cast<short>(g_defaultZoneHour.load(std::memory_order_relaxed)), 0) {}

// The zone is added into the stored fields: 10:30 in zone 1 keeps an hour field of 11 beside a
// zone hour of 1. Code that passes on a time must give the local hour here, or the zone would be
// added twice.
d_Time::d_Time(unsigned short hour, unsigned short minute, float second, short zoneHour,
               short zoneMinute)
    : zoneHour_(static_cast<i8>(zoneHour)),
      zoneMinute_(static_cast<i8>(zoneMinute)),
      hourField_(static_cast<i8>(zoneHour + hour)),
      minuteField_(static_cast<i8>(zoneMinute + minute)),
      second_(static_cast<i8>(Trunc(second))),
      hundredths_(static_cast<i8>(Trunc((second - std::trunc(second)) * 100.0))) {}

d_Time::d_Time(int seconds) {
  // The wider type lets the most negative int be negated below without overflow.
  long long s = seconds;
  // Rounds the missing days up, so the result lands in 0 to 86399: -1 becomes 86399, that is
  // 23:59:59, and -86400 becomes exactly 0.
  if (s < 0) s += ((-s + 86399) / 86400) * 86400;
  *this = d_Time(static_cast<unsigned short>(s / 3600), static_cast<unsigned short>(s % 3600 / 60),
                 static_cast<float>(s % 60));
}

d_Time::d_Time(const d_Timestamp& ts) : d_Time(ts.time()) {}

d_Time::d_Time(const NxTime& t)
    : d_Time(static_cast<unsigned short>(t.Hour()), static_cast<unsigned short>(t.Minutes()),
             static_cast<float>(t.Seconds())) {}

d_Time::d_Time(const NxDateTime& dt) : d_Time(dt.Time()) {}

d_Time& d_Time::operator=(const d_Timestamp& ts) { return *this = ts.time(); }
d_Time& d_Time::operator=(const NxTime& t) { return *this = d_Time(t); }
d_Time& d_Time::operator=(const NxDateTime& dt) { return *this = d_Time(dt); }

d_Time d_Time::current() {
  btime now{};
  bksgettime(&now);
  return d_Time(now.hour, now.minute, static_cast<float>(now.second));
}

void d_Time::set_default_Time_Zone(Time_Zone z) {
  g_defaultZoneHour.store(z, std::memory_order_relaxed);
}

void d_Time::set_default_Time_Zone_to_local() {
  btime now{};
  const int west = bksgettime(&now);
  // A zero result leaves the earlier default in place, and the division keeps whole hours only:
  // 12600 seconds is stored as 3.
  if (west != 0) g_defaultZoneHour.store(west / 3600, std::memory_order_relaxed);
}

d_Time::Time_Zone d_Time::default_Time_Zone() {
  return g_defaultZoneHour.load(std::memory_order_relaxed);
}

// The sign gives the order: hour first, then minute, then seconds. The seconds difference is cut
// to a whole number, so 10.75 and 10.25 seconds yield 0 and rank as equal.
int d_Time::operator!=(const d_Time& o) const {
  if (hour() != o.hour()) return hour() - o.hour();
  if (minute() != o.minute()) return minute() - o.minute();
  return Trunc(static_cast<double>(second()) - static_cast<double>(o.second()));
}

// Takes seconds that already include the zone and leaves the zone members untouched. Whole days
// fall away: 90061.5 becomes 1:01:01 and 50 hundredths. The argument must not be negative, or the
// remainders would be negative too.
void d_Time::SetRawSeconds(double s) {
  const long long w = static_cast<long long>(std::trunc(s));
  const double f = s - static_cast<double>(w);
  hourField_ = static_cast<i8>(w % 86400 / 3600);
  minuteField_ = static_cast<i8>(w % 3600 / 60);
  const double sec = static_cast<double>(w % 60) + f;
  second_ = static_cast<i8>(Trunc(sec));
  hundredths_ = static_cast<i8>(Trunc((sec - std::trunc(sec)) * 100.0));
}

namespace {

// The raw fields of a time as an interval (the zone offset included).
d_Interval RawInterval(const d_Time& t) {
  return d_Interval(0, t.hour_field(), t.minute_field(), t.whole_seconds() + t.hundredths() / 100.0f);
}

}  // namespace

d_Time& d_Time::operator+=(const d_Interval& i) {
  d_Interval s = RawInterval(*this) + i;
  // Must run before SetRawSeconds. In zone 0, 00:30 less one hour is -1800 seconds, which this
  // turns into 84600, or 23:30.
  makePositiveInterval(s);
  SetRawSeconds(s.seconds());
  return *this;
}

d_Time& d_Time::operator-=(const d_Interval& i) { return *this += -i; }

d_Time d_Time::operator+(const d_Interval& i) const {
  d_Time t = *this;
  return t += i;
}

d_Time d_Time::operator-(const d_Interval& i) const {
  d_Time t = *this;
  return t -= i;
}

// Subtracts the raw fields, zone offsets included, and leaves the hundredths out. The result is
// negative when the other time has the later fields.
d_Interval d_Time::operator-(const d_Time& o) const {
  return d_Interval(0, hourField_, minuteField_, second_) -
         d_Interval(0, o.hourField_, o.minuteField_, o.second_);
}

int d_Time::overlaps(const d_Time& a1, const d_Time& a2, const d_Time& b1, const d_Time& b2) {
  return Overlaps(a1, a2, b1, b2, Order<d_Time>);
}

int d_Time::overlaps(const d_Time& a1, const d_Time& a2, const d_Timestamp& b1,
                     const d_Timestamp& b2) {
  return overlaps(a1, a2, b1.time(), b2.time());
}

// --- d_Timestamp ---

d_Timestamp& d_Timestamp::operator=(const NxDateTime& dt) {
  date_ = d_Date(dt);
  time_ = d_Time(dt.Time());
  return *this;
}

d_Timestamp d_Timestamp::current() {
  // The time first: around midnight the date read after it is never a day
  // early.
  const d_Time t = d_Time::current();
  return d_Timestamp(d_Date::current(), t);
}

d_Timestamp& d_Timestamp::operator+=(const d_Interval& i) {
  // The day of the month goes in as days, so clock and date carry in one sum. For 31 January 23:00
  // plus 2 hours it is 2768400 seconds: 32 days and a rest of 3600.
  const d_Interval s = d_Interval(date_.day(), time_.hour(), time_.minute(), time_.second()) + i;
  // Whole days by floor, so that a sum of exactly -n days lands at midnight
  // of the right day.
  const double total = s.seconds();
  const double days = std::floor(total / kSecondsPerDay);
  const double rest = total - days * kSecondsPerDay;
  // Subtracting the day steps back to the end of the previous month, from which the summed days
  // count forward: 32 days from the end of December is 1 February.
  date_.setAbsDate(date_.getAbsDate() - date_.day() + static_cast<int>(days));
  const long long w = static_cast<long long>(std::trunc(rest));
  const double f = rest - static_cast<double>(w);
  time_ = d_Time(static_cast<unsigned short>(w % 86400 / 3600),
                 static_cast<unsigned short>(w % 3600 / 60), static_cast<float>(w % 60 + f),
                 time_.zoneHour_, time_.zoneMinute_);
  return *this;
}

d_Timestamp& d_Timestamp::operator-=(const d_Interval& i) { return *this += -i; }

d_Timestamp d_Timestamp::operator+(const d_Interval& i) const {
  d_Timestamp t = *this;
  return t += i;
}

d_Timestamp d_Timestamp::operator-(const d_Interval& i) const {
  d_Timestamp t = *this;
  return t -= i;
}

int d_Timestamp::operator!=(const d_Timestamp& o) const {
  const int d = date_ != o.date_;
  return d != 0 ? d : (time_ != o.time_);
}

int d_Timestamp::operator>=(const d_Timestamp& o) const {
  const int d = date_ != o.date_;
  if (d > 0) return 1;
  if (d < 0) return 0;
  if ((time_ != o.time_) > 0) return 1;
  // With the time comparison at 0, equality still needs every byte to match, the zone and the
  // hundredths included.
  return std::memcmp(this, &o, sizeof(d_Timestamp)) == 0;
}

int d_Timestamp::overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Timestamp& b1,
                          const d_Timestamp& b2) {
  return Overlaps(a1, a2, b1, b2, Order<d_Timestamp>);
}

int d_Timestamp::overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Date& b1,
                          const d_Date& b2) {
  return d_Date::overlaps(a1.date(), a2.date(), b1, b2);
}

int d_Timestamp::overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Time& b1,
                          const d_Time& b2) {
  return d_Time::overlaps(a1.time(), a2.time(), b1, b2);
}

int IncrementPointer(void*& position, void* end, u32 step) {
  u8* p = static_cast<u8*>(position);
  // The new position must lie strictly before the end. With step 4 over 8 bytes the first call
  // moves and the second returns the warning, leaving the position on the last element.
  if (p + step < static_cast<u8*>(end)) {
    position = p + step;
    return 0;
  }
  return WRN_NX_UNCOMPARABLE;
}
