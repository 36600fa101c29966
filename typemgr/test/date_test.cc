// NxDate, NxTime, NxDateTime, NxDateTimeN and NxTimeSpan: calendar and
// clock arithmetic, special values, stored forms and the type functions.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock_source.h"
#include "inc/nxdatime.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "typemgr/date_types.h"
#include "typemgr/type_table.h"

using namespace nx_typemgr;

namespace {

// An injected wall clock.
timespec g_now{};
// The injected time stands still: each call returns g_now as it is, so a test moves the clock by
// writing g_now.
void TestClock(timespec* now) { *now = g_now; }

// Scope guard for the clock inside the test process. The constructor installs TestClock and keeps
// the clock it replaced; the destructor puts that one back, so a test using the guard leaves no
// frozen clock to the tests after it.
class InjectedClock {
 public:
  explicit InjectedClock(time_t seconds, long nanos = 0) : previous_(NxSetRealtimeClock(&TestClock)) {
    g_now.tv_sec = seconds;
    g_now.tv_nsec = nanos;
  }
  ~InjectedClock() { NxSetRealtimeClock(previous_); }

 private:
  NxRealtimeClock previous_;
};

// Runs body in a child process with TZ set (the zone offset is kept per
// process) and the clock at `seconds`; the child's exit code is the number
// of failed checks.
int InChild(const char* tz, time_t seconds, const std::function<int()>& body) {
  // The fork gives body its own copy of the environment, the zone state and g_now, so nothing it
  // changes reaches the parent. A gtest failure recorded in the child would be lost with it, which
  // is why the bodies return counts instead of using EXPECT.
  pid_t pid = fork();
  if (pid == 0) {
    // With a core limit of zero a crashing body leaves no core dump behind.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setenv("TZ", tz, 1);
    // tzset has to follow setenv, since it makes the C library take up the new TZ value.
    tzset();
    g_now.tv_sec = seconds;
    g_now.tv_nsec = 0;
    NxSetRealtimeClock(&TestClock);
    // _exit skips the atexit handlers, static destructors and stdio flushing inherited from the
    // parent. The exit status carries 8 bits, so body must return fewer than 256 failures; 256
    // would arrive as 0.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so it yields 100, which a caller expecting 0 sees
  // as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// 2024-03-05 14:07:09 UTC, a Tuesday in winter.
constexpr time_t kTuesday = 1709647629;

// Compares through the getters, so the result does not depend on the comparison and conversion
// operators under test, and field values that form no date, such as 0-0-0, can be checked too.
bool SameDate(const NxDate& d, int y, int m, int day) {
  return d.Year() == y && d.Month() == m && d.Day() == day;
}

// Takes the fields as they stand, so a time outside the day, such as 25:00:00, can be told from
// its wrapped form 1:00:00.
bool SameTime(const NxTime& t, int h, int m, int s) {
  return t.Hour() == h && t.Minutes() == m && t.Seconds() == s;
}

// Used with both NxDateTimeN and NxTimeSpan. The AssertionResult makes a failed EXPECT_TRUE show
// the fields found, and the int() casts keep byte-sized fields from being streamed as characters.
// In child bodies the negated result converts to bool and adds 0 or 1 to the count.
template <class T>
testing::AssertionResult HasFields(const T& v, int y, int mo, int d, int h, int mi, int s,
                                   int ns) {
  if (v.Year() == y && v.Month() == mo && v.Day() == d && v.Hour() == h && v.Minutes() == mi &&
      v.Seconds() == s && v.NanoSeconds() == ns) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << v.Year() << "-" << int(v.Month()) << "-" << int(v.Day()) << " " << int(v.Hour())
         << ":" << int(v.Minutes()) << ":" << int(v.Seconds()) << "." << v.NanoSeconds();
}

std::vector<u8> Bytes(std::initializer_list<int> list) {
  std::vector<u8> v;
  for (int b : list) v.push_back(static_cast<u8>(b));
  return v;
}

// --- NxDate ---

TEST(NxDateTest, DayNumbersAndTheirInverse) {
  // Each row is checked in both directions. Year 0 exists and follows year -1: day 1721059 is
  // -1-12-31 and day 1721060 is 0-01-01. The Gregorian calendar runs back without a gap, so
  // 1582-10-14 comes directly before 1582-10-15.
  struct Case {
    i32 number;
    int y, m, d;
  } cases[] = {
      {0, -4713, 11, 24},      {1721060, 0, 1, 1},   {1721059, -1, 12, 31},
      {2451545, 2000, 1, 1},   {2460375, 2024, 3, 5}, {2460370, 2024, 2, 29},
      {2299161, 1582, 10, 15}, {2299160, 1582, 10, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_TRUE(SameDate(NxDate(c.number), c.y, c.m, c.d));
    EXPECT_EQ(static_cast<i32>(NxDate(c.y, c.m, c.d)), c.number);
  }
  // 2451545 % 7 is 5, which is Saturday when Monday counts as 0.
  EXPECT_EQ(NxDate(2451545).GetDayOfTheDate(), Saturday);
  EXPECT_EQ(NxDate(2024, 3, 1) - NxDate(2024, 2, 1), 29);
}

TEST(NxDateTest, EveryDayRoundTripsAndItsWeekdayFollowsTheDayNumber) {
  // Every 37th day from -4000 to 9999 (the weekdays of the years before 0
  // included): the inverse, validity and the
  // congruence agree with the day number.
  for (i32 n = NxDate(-4000, 1, 1); n < NxDate(9999, 12, 31); n += 37) {
    // A step of 37 leaves remainder 2 when divided by 7, so the loop passes through all seven
    // weekdays. ASSERT ends the test at the first bad day instead of reporting thousands of them.
    const NxDate d(n);
    ASSERT_EQ(static_cast<i32>(d), n);
    ASSERT_TRUE(d.IsDate()) << n;
    // Day 0 lies in the year -4713, so the numbers from -4000 on are positive and n % 7 cannot be
    // negative.
    ASSERT_EQ(static_cast<int>(d.GetDayOfTheDate()), n % 7) << n;
  }
}

TEST(NxDateTest, ValidityAndNormalisation) {
  struct Case {
    int y, m, d;
    int valid;
  } cases[] = {
      {2023, 2, 29, 0}, {2024, 2, 29, 1}, {1900, 2, 29, 0}, {2000, 2, 29, 1},
      {2023, 4, 31, 0}, {2023, 12, 31, 1}, {2023, 13, 1, 0}, {2023, 0, 1, 0},
      {2023, 1, 0, 0},  {2023, 1, 32, 0},
  };
  for (const Case& c : cases) {
    // The constructor keeps impossible fields such as 2023-02-29 as given, and IsDate reports
    // them. Of the two century years, 1900 is not a leap year and 2000 is.
    EXPECT_EQ(NxDate(c.y, c.m, c.d).IsDate(), c.valid) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_TRUE(NxDate(2023, 2, 28).IsLastDayOfTheMonth());
  EXPECT_FALSE(NxDate(2024, 2, 28).IsLastDayOfTheMonth());
  // Adding even 0 days normalises the date: February 2023 has 28 days, so its 30th becomes 2
  // March.
  EXPECT_TRUE(SameDate(NxDate(2023, 2, 30) + 0, 2023, 3, 2));
  NxDate d(2024, 12, 31);
  ++d;
  EXPECT_TRUE(SameDate(d, 2025, 1, 1));
  // 2024 has 366 days, so going back that many from 1 January 2025 lands on its first day.
  d -= 366;
  EXPECT_TRUE(SameDate(d, 2024, 1, 1));
}

TEST(NxDateTest, WeekdaysAndTheirTexts) {
  // The calendar repeats every 400 years, so 1 March 9900 falls on the weekday of 1 March 1900, a
  // Thursday.
  EXPECT_EQ(NxDate(9900, 3, 1).GetDayOfTheDate(), Thursday);
  EXPECT_EQ(NxDate(2024, 3, 5).GetDayOfTheDate(), Tuesday);
  EXPECT_EQ(NxDate(2024, 3, 10).DayOfTheDate(), Sunday);
  // The const object prints the weekday's name, while the non-const one below prints its number, 1
  // for Tuesday with Monday as 0. The const is therefore part of what is tested.
  const NxDate sunday(2024, 3, 10);
  EXPECT_STREQ(sunday.PrintDayOfTheDate().StrGet(), "Sunday");
  NxDate tuesday(2024, 3, 5);
  EXPECT_STREQ(tuesday.PrintDayOfTheDate().StrGet(), "1");
}

TEST(NxDateTest, WildcardFieldsMatchOnlyUnderOperatorsThatAllowThem) {
  const NxDate christmas(2024, 12, 24);
  // -1 marks a wildcard field when Compare gets flags 0, yet it is also a real year in the day
  // number table above. The flags decide which reading holds.
  const NxDate anyYear(-1, 12, 24);
  EXPECT_EQ(christmas.Compare(anyYear, 0), 0);
  EXPECT_EQ(anyYear.Compare(christmas, 0), 0);
  // NxCMP_DEFAULT takes the -1 literally, so 2024 and -1 differ; operator!= reads it the same way.
  EXPECT_NE(christmas.Compare(anyYear, NxCMP_DEFAULT), 0);
  EXPECT_NE(christmas != anyYear, 0);
  EXPECT_GT(christmas.Compare(NxDate(2024, 12, 20), 0), 0);
  EXPECT_EQ(christmas.Compare(NxDate(2024, 11, 24), 0), 1);  // the month difference
  EXPECT_TRUE(NxDate(2024, 1, 1) < NxDate(2024, 1, 2));
  EXPECT_TRUE(NxDate(2024, 1, 2) >= NxDate(2024, 1, 2));
  // The null year -32768 sorts below the default year -4713.
  EXPECT_TRUE(NxDate::NullValue() < NxDate::DefaultValue());
}

TEST(NxDateTest, SpecialValues) {
  // The null value holds the lowest number of each field: a signed 16-bit year and signed 8-bit
  // month and day.
  EXPECT_TRUE(SameDate(NxDate::NullValue(), -32768, -128, -128));
  // The default value is day number 0 and the zero value is the first day of year 0, both real
  // dates, whereas the clear value 0-0-0 has no valid month or day.
  EXPECT_TRUE(SameDate(NxDate::DefaultValue(), -4713, 11, 24));
  EXPECT_TRUE(SameDate(NxDate::ZeroValue(), 0, 1, 1));
  EXPECT_TRUE(SameDate(NxDate::ClearValue(), 0, 0, 0));
  NxDate d(2024, 3, 5);
  EXPECT_EQ(d.SetNullValue(), 0);
  EXPECT_TRUE(d.IsNullValue());
  d.Clear();
  EXPECT_TRUE(d.IsClear());
}

TEST(NxDateTest, TodayComesFromTheLocalClock) {
  EXPECT_EQ(InChild("UTC0", kTuesday, [] {
              // The default constructors of NxDate and NxTime read the clock in local time. The
              // UTC time is built from fields first, so that its final value can come from NowUTC
              // alone.
              NxDate today;
              NxTime now;
              NxTime utc(0, 0, 0);
              utc.NowUTC();
              return !SameDate(today, 2024, 3, 5) + !SameTime(now, 14, 7, 9) +
                     !SameTime(utc, 14, 7, 9);
            }),
            0);
  // POSIX zone strings count west as positive, so "XST-10" is ten hours ahead of UTC: 14:07:09
  // becomes 00:07:09 on the next day, and date and time both have to show it.
  EXPECT_EQ(InChild("XST-10", kTuesday, [] {
              NxDate today;
              NxTime now;
              return !SameDate(today, 2024, 3, 6) + !SameTime(now, 0, 7, 9);
            }),
            0);
}

// --- NxTime ---

TEST(NxTimeTest, ArithmeticWrapsIntoOneDay) {
  // The large steps show the reduction to one day: 1000000 s is 11 days and 49600 s, or 13:46:40.
  // 2147483647 s leaves 11647 s, or 3:14:07, past noon; the plain sum with the start's 43200 s
  // would not fit 32 bits. Adding 0 to 25:00:00 is enough to wrap it to 1:00:00.
  struct Case {
    NxTime start;
    i32 seconds;
    int h, m, s;
  } cases[] = {
      {NxTime(23, 59, 59), 1, 0, 0, 0},       {NxTime(0, 0, 0), -86400, 0, 0, 0},
      {NxTime(0, 0, 0), 1000000, 13, 46, 40}, {NxTime(0, 0, 0), -1, 23, 59, 59},
      {NxTime(90000), 0, 1, 0, 0},             {NxTime(12, 0, 0), 2147483647, 15, 14, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_TRUE(SameTime(c.start + c.seconds, c.h, c.m, c.s));
  }
  // The difference of two times is itself wrapped into the day: -1:30 becomes 22:30.
  EXPECT_TRUE(SameTime(NxTime(1, 0, 0) - NxTime(2, 30, 0), 22, 30, 0));
  EXPECT_TRUE(SameTime(NxTime(0, 0, 10) - 20, 23, 59, 50));
}

TEST(NxTimeTest, SecondsSinceMidnightAreNotWrapped) {
  const NxTime late(90000);
  // Construction from seconds splits them into fields without reducing the hours: 90000 / 3600 is
  // 25. Wrapping is left to the arithmetic operators, so IsTime is false here.
  EXPECT_TRUE(SameTime(late, 25, 0, 0));
  EXPECT_FALSE(late.IsTime());
  // The split truncates toward zero, so -5 leaves hours and minutes at 0 and puts the sign on the
  // seconds.
  EXPECT_TRUE(SameTime(NxTime(-5), 0, 0, -5));
  EXPECT_EQ(static_cast<i32>(NxTime(1, 2, 3)), 3723);
  EXPECT_TRUE(NxTime(23, 59, 59).IsTime());
  EXPECT_FALSE(NxTime(23, 60, 0).IsTime());
}

TEST(NxTimeTest, ZoneConversionWrapsWithinTheDay) {
  // "CET-1" is one hour ahead of UTC and names no daylight time, so the offset is the same for any
  // date. 0:30 local becomes 23:30 UTC; a bare time cannot record the change of day, and the way
  // back restores 0:30.
  EXPECT_EQ(InChild("CET-1", kTuesday, [] {
              NxTime t(0, 30, 0);
              int failed = t.ToUTCTime() != 0;
              failed += !SameTime(t, 23, 30, 0);
              failed += t.ToLocalTime() != 0;
              return failed + !SameTime(t, 0, 30, 0);
            }),
            0);
}

// --- NxDateTime ---

TEST(NxDateTimeTest, SecondsCarryIntoTheDate) {
  NxDateTime leap(2024, 3, 1, 0, 0, 0);
  // One second before 1 March 2024 is in the leap day.
  leap.AddSeconds(-1);
  EXPECT_TRUE(leap == NxDateTime(2024, 2, 29, 23, 59, 59));
  NxDateTime noon(2023, 1, 1, 12, 0, 0);
  // 2023 has 365 days, so this many seconds leads to the same hour on 1 January 2024.
  noon.AddSeconds(86400 * 365);
  EXPECT_TRUE(noon == NxDateTime(2024, 1, 1, 12, 0, 0));
  NxDateTime late(2024, 12, 31, 23, 59, 30);
  late.AddSeconds(45);
  EXPECT_TRUE(late == NxDateTime(2025, 1, 1, 0, 0, 15));
  // From 00:00:15 on 1 January 2025, one day back is 31 December at 00:00:15, and 16 seconds more
  // cross midnight into 30 December.
  late.AddSeconds(-86400 - 16);
  EXPECT_TRUE(late == NxDateTime(2024, 12, 30, 23, 59, 59));
}

TEST(NxDateTimeTest, ZoneConversionCarriesIntoTheDate) {
  EXPECT_EQ(InChild("CET-1", kTuesday, [] {
              // The conversion that merely wraps for NxTime has to move the date here, across a
              // year's end and back.
              NxDateTime t(2024, 1, 1, 0, 30, 0);
              int failed = t.ToUTCTime() != 0;
              failed += !(t == NxDateTime(2023, 12, 31, 23, 30, 0));
              failed += t.ToLocalTime() != 0;
              return failed + !(t == NxDateTime(2024, 1, 1, 0, 30, 0));
            }),
            0);
}

TEST(NxDateTimeTest, SpecialValuesAndNow) {
  // Null() is not the null value: it returns the very object ClearValue() returns, as the address
  // comparison below shows. Code testing for null needs NullValue() and IsNullValue().
  EXPECT_FALSE(NxDateTime::Null().IsNullValue());
  EXPECT_TRUE(NxDateTime::NullValue().IsNullValue());
  EXPECT_EQ(&NxDateTime::Null(), &NxDateTime::ClearValue());
  EXPECT_FALSE(NxDateTime(2024, 5, 5, 10, 0, 0).IsDefaultValue());
  // The time of day does not count for IsDefaultValue; the date of day number 0 is enough.
  EXPECT_TRUE(NxDateTime(-4713, 11, 24, 10, 0, 0).IsDefaultValue());
  EXPECT_TRUE(NxDateTime(0, 1, 1, 0, 0, 0).IsZeroValue());
  // No child process is needed, because NowUTC is checked and its result does not depend on the
  // zone.
  InjectedClock clock(kTuesday);
  NxDateTime utc(0, 0, 0, 0, 0, 0);
  utc.NowUTC();
  EXPECT_TRUE(utc == NxDateTime(2024, 3, 5, 14, 7, 9));
}

// A clock one tick before midnight at its first reading and at midnight
// from the second on: a stamp made of two readings names a third instant.
TEST(NxDateTimeTest, ClockStampsAreOneReadingAcrossMidnight) {
  EXPECT_EQ(InChild("UTC0", kTuesday, [] {
              // The clock lambda captures nothing, since readings is static and kTuesday a
              // constant, so it converts to the plain function pointer that NxSetRealtimeClock
              // takes. It replaces the clock InChild installed.
              static int readings = 0;
              NxSetRealtimeClock([](timespec* now) {
                now->tv_sec = kTuesday + (readings++ == 0 ? 35570 : 35571);  // 23:59:59, 00:00:00
                now->tv_nsec = 0;
              });
              const NxDateTime before(2024, 3, 5, 23, 59, 59);
              const NxDateTime after(2024, 3, 6, 0, 0, 0);
              int failed = 0;
              const NxDateTime made;
              // Taking date and time from separate readings would give 5 March 00:00:00 or 6 March
              // 23:59:59, and neither equals before.
              failed += !(made == before);
              // Starts the sequence again, so that the first Now() gets 23:59:59 and the second
              // one midnight.
              readings = 0;
              NxDateTime now(2000, 1, 1, 0, 0, 0);
              now.Now();
              failed += !(now == before);
              now.Now();
              return failed + !(now == after);
            }),
            0);
}

// --- NxDateTimeN and NxTimeSpan ---

TEST(NxDateTimeNTest, ComponentArithmeticCarries) {
  NxDateTimeN last(2024, 12, 31, 23, 59, 59, 999999999);
  last.AddNanoSeconds(1);
  EXPECT_TRUE(HasFields(last, 2025, 1, 1, 0, 0, 0, 0));
  last.AddNanoSeconds(static_cast<i64>(-1));
  EXPECT_TRUE(HasFields(last, 2024, 12, 31, 23, 59, 59, 999999999));
  // The fraction carries through every field: 23:59:59.999999999 plus half a second is 0.499999999
  // s into the new year.
  last.AddSeconds(0.5);
  EXPECT_TRUE(HasFields(last, 2025, 1, 1, 0, 0, 0, 499999999));
  NxDateTimeN leap(2024, 2, 28, 23, 0, 0, 0);
  leap.AddHours(25);
  EXPECT_TRUE(HasFields(leap, 2024, 3, 1, 0, 0, 0, 0));
  NxDateTimeN half;
  // Totals count from 0-01-01 00:00:00, so half a second gives that date with 500000000 ns. It
  // also replaces all the fields of the null value that the default constructor leaves.
  half.SetTotalSeconds(0.5);
  EXPECT_TRUE(HasFields(half, 0, 1, 1, 0, 0, 0, 500000000));
  EXPECT_DOUBLE_EQ(half.GetTotalSeconds_f(), 0.5);
  EXPECT_EQ(NxDateTimeN(2000, 1, 1, 0, 0, 1, 5).GetTotalDays(), 2451545 - NX_JDN_YEAR_ZERO);
  // Year 200 keeps the total within a signed 64-bit count: about 6.3e18 ns from year 0, where the
  // limit is near 9.2e18, or 292 years.
  const NxDateTimeN t(200, 1, 1, 0, 0, 1, 5);
  EXPECT_EQ(t.GetTotalNanoSeconds(), t.GetTotalSeconds() * 1000000000 + 5);
  NxDateTimeN back;
  back.SetTotalNanoSeconds(t.GetTotalNanoSeconds());
  EXPECT_TRUE(back == t);
}

TEST(NxDateTimeNTest, NullAndCompare) {
  // Unlike NxDateTime, whose default constructor reads the clock, a default NxDateTimeN is null.
  EXPECT_TRUE(NxDateTimeN().IsNullValue());
  EXPECT_FALSE(NxDateTimeN(NxTime(0, 0, 0)).IsNullValue());
  const NxDateTimeN a(2024, 3, 5, 14, 7, 9, 10);
  // -1 works as a wildcard for the nanoseconds too. Under NxCMP_DEFAULT it is an ordinary number,
  // and 10 is greater.
  const NxDateTimeN anyNanos(2024, 3, 5, 14, 7, 9, -1);
  EXPECT_EQ(a.Compare(anyNanos, 0), 0);
  EXPECT_EQ(a.Compare(anyNanos, NxCMP_DEFAULT), 1);
  EXPECT_TRUE(a < NxDateTimeN(2024, 3, 5, 14, 7, 9, 11));
  EXPECT_TRUE(NxDateTimeN().Compare(NxDateTimeN::ZeroValue(), NxCMP_DEFAULT) < 0);
}

TEST(NxDateTimeNTest, NowReadsTheClockWithNanoseconds) {
  EXPECT_EQ(InChild("XST-10", kTuesday, [] {
              // InChild sets the nanoseconds to 0, so they are set again here, in the child's own
              // copy of g_now.
              g_now.tv_nsec = 250;
              NxDateTimeN local;
              local.Now();
              NxDateTimeN utc;
              utc.NowUTC();
              return !HasFields(local, 2024, 3, 6, 0, 7, 9, 250) +
                     !HasFields(utc, 2024, 3, 5, 14, 7, 9, 250);
            }),
            0);
  EXPECT_EQ(InChild("CET-1", kTuesday, [] {
              NxDateTimeN t(2024, 1, 1, 0, 30, 0, 7);
              int failed = t.ToUTCTime() != 0;
              return failed + !HasFields(t, 2023, 12, 31, 23, 30, 0, 7);
            }),
            0);
}

TEST(NxTimeSpanTest, SpansCarryWithThirtyDayMonthsAndGoNegativeAtTheTop) {
  NxTimeSpan nothing(0, 0, 0, 0, 0, 0, 0);
  // The borrow stops at the topmost field needed: one hour below zero is day -1 plus 23 hours,
  // which still totals -3600 seconds.
  nothing.AddHours(-1);
  EXPECT_TRUE(HasFields(nothing, 0, 0, -1, 23, 0, 0, 0));
  EXPECT_EQ(nothing.GetTotalSeconds(), -3600);
  // The constructor with five arguments starts at days and normalises, with 30 days to the month:
  // 40 days become 1 month and 10 days.
  const NxTimeSpan forty(40, 0, 0, 0, 0);
  EXPECT_TRUE(HasFields(forty, 0, 1, 10, 0, 0, 0, 0));
  EXPECT_EQ(forty.GetTotalDays(), 40);
  NxTimeSpan back(forty);
  back.AddDays(-100);
  EXPECT_EQ(back.GetTotalDays(), -60);
  EXPECT_TRUE(HasFields(back, 0, -2, 0, 0, 0, 0, 0));
  // Twelve such months make a year of 360 days, so 400 days leave 40, or 1 month and 10 days.
  NxTimeSpan year(400, 0, 0, 0, 0);
  EXPECT_TRUE(HasFields(year, 1, 1, 10, 0, 0, 0, 0));
  NxTimeSpan top(32767, 11, 29, 0, 0, 0, 0);
  top.AddDays(1000);
  // Past the highest year the span stays at 32767 instead of turning negative.
  EXPECT_EQ(top.Year(), 32767);
  NxTimeSpan ninety(90.0);
  EXPECT_TRUE(HasFields(ninety, 0, 0, 0, 0, 1, 30, 0));
  NxTimeSpan cut(0, 0, 0, 300, 0, 0, 0);
  EXPECT_EQ(cut.Hour(), 44);  // cut to the byte, not normalised
}

TEST(NxTimeSpanTest, DifferenceIsSymmetricAndNeverNegative) {
  const NxTimeSpan a(2024, 1, 1, 23, 59, 59, 500000000);
  const NxTimeSpan b(2024, 1, 2, 0, 0, 0, 200000000);
  for (const NxTimeSpan& d : {NxTimeSpan::Difference(a, b), NxTimeSpan::Difference(b, a)}) {
    EXPECT_TRUE(HasFields(d, 0, 0, 0, 0, 0, 0, 700000000));
  }
  const NxTimeSpan later(2025, 2, 3, 1, 0, 0, 0);
  // The operands are taken as calendar dates: 1 January 2024 to 3 February 2025 is 399 real days,
  // less one for the borrowed time. The 398 days are then split as a span: 360 + 30 + 8, or 1
  // year, 1 month and 8 days.
  EXPECT_TRUE(HasFields(NxTimeSpan::Difference(later, a), 1, 1, 8, 1, 0, 0, 500000000));
  // A null operand counts as an empty span, so the other one comes back unchanged.
  const NxTimeSpan fromNull = NxTimeSpan::Difference(NxTimeSpan(), NxTimeSpan(0, 0, 0, 1, 0, 0, 0));
  EXPECT_TRUE(HasFields(fromNull, 0, 0, 0, 1, 0, 0, 0));
}

// --- type functions ---

struct Golden {
  char id;
  // Points at the in-memory value, which has to outlive the table.
  const void* value;
  u8 format;
  // The length of this list is also the expected stored size.
  std::vector<u8> bytes;
};

TEST(DateTypesTest, StoredFormsAsGoldenBytes) {
  const NxDate date(2024, 3, 5);
  const NxTime time(14, 7, 9);
  const NxDateTime dt(2024, 3, 5, 14, 7, 9);
  // The four nanosecond bytes differ, so a wrong byte order cannot go unnoticed.
  const NxDateTimeN dtn(2024, 3, 5, 14, 7, 9, 0x01020304);
  const NxDateTimeN nullN;
  const NxTimeSpan span(0, 0, 1, 2, 3, 4, 5);
  // Format 1 puts the low byte first and format 2 the high byte; 2024 is 0x07E8. Format 0x12 gives
  // the same bytes as 2. Stored forms are packed: NxDateTime takes 7 bytes and NxDateTimeN 11.
  const Golden cases[] = {
      {NxDATE_T, &date, 1, Bytes({0xE8, 0x07, 3, 5})},
      {NxDATE_T, &date, 2, Bytes({0x07, 0xE8, 3, 5})},
      {NxDATE_T, &NxDate::NullValue(), 1, Bytes({0x00, 0x80, 0x80, 0x80})},
      {NxDATE_T, &NxDate::NullValue(), 2, Bytes({0x80, 0x00, 0x80, 0x80})},
      {NxTIME_T, &time, 2, Bytes({14, 7, 9})},
      {NxTIME_T, &NxTime::NullValue(), 1, Bytes({0x80, 0x80, 0x80})},
      {NxDATIME_T, &dt, 1, Bytes({0xE8, 0x07, 3, 5, 14, 7, 9})},
      {NxDATIME_T, &dt, 0x12, Bytes({0x07, 0xE8, 3, 5, 14, 7, 9})},
      {NxDATIME_N_T, &dtn, 1, Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 4, 3, 2, 1})},
      {NxDATIME_N_T, &dtn, 2, Bytes({0x07, 0xE8, 3, 5, 14, 7, 9, 1, 2, 3, 4})},
      {NxDATIME_N_T, &nullN, 1, Bytes({0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0})},
      {NxTIMESPAN_T, &span, 1, Bytes({0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0})},
  };
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  for (const Golden& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.id) << " format " << int(c.format));
    u8 image[16] = {};
    ASSERT_EQ(mgr.Store(c.id, image, c.value, c.format, 1), c.bytes.size());
    EXPECT_EQ(std::vector<u8>(image, image + c.bytes.size()), c.bytes);
    EXPECT_EQ(mgr.DiskLenGet(c.id, nullptr, c.format, 1), c.bytes.size());
    u8 back[16] = {};
    ASSERT_EQ(mgr.Load(c.id, back, image, c.format, 1), c.bytes.size());
    // The loaded value is compared under NxCMP_DEFAULT, where a -1 field would not match
    // everything.
    EXPECT_EQ(mgr.Cmp(c.id, back, c.value, NxCMP_DEFAULT, 1, NX_FORMAT_MEMORY), 0);
  }
}

TEST(DateTypesTest, StoredWildcardsCountOnlyInTheSecondOperand) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const std::vector<u8> value = Bytes({0xE8, 0x07, 12, 24});
  const std::vector<u8> anyYear = Bytes({0xFF, 0xFF, 12, 24});
  EXPECT_EQ(mgr.Cmp(NxDATE_T, value.data(), anyYear.data(), 0, 1, 1), 0);
  // With the wildcard in the first operand, 0xFFFF is simply year -1, which is less than 2024.
  EXPECT_EQ(mgr.Cmp(NxDATE_T, anyYear.data(), value.data(), 0, 1, 1), -1);
  EXPECT_EQ(mgr.Cmp(NxDATE_T, value.data(), anyYear.data(), NxCMP_IGNOREWILDCARDS, 1, 1), 1);
  const std::vector<u8> anyDay = Bytes({0xE8, 0x07, 12, 0xFF});
  EXPECT_EQ(mgr.Cmp(NxDATE_T, value.data(), anyDay.data(), 0, 1, 1), 0);
  const std::vector<u8> later = Bytes({0xE8, 0x07, 12, 25});
  EXPECT_EQ(mgr.Cmp(NxDATE_T, value.data(), later.data(), 0, 1, 1), -1);
  // The year is signed and read in the format's order.
  const std::vector<u8> bc = Bytes({0xFF, 0xFE, 1, 1});  // -2 big-endian
  // -2 is used because -1 would be a wildcard in the second operand.
  EXPECT_EQ(mgr.Cmp(NxDATE_T, bc.data(), Bytes({0x00, 0x01, 1, 1}).data(), 0, 1, 2), -1);
  const std::vector<u8> t1 = Bytes({10, 0xFF, 30});
  const std::vector<u8> t2 = Bytes({10, 20, 30});
  EXPECT_EQ(mgr.Cmp(NxTIME_T, t2.data(), t1.data(), 0, 1, 1), 0);
  EXPECT_EQ(mgr.Cmp(NxTIME_T, t1.data(), t2.data(), 0, 1, 1), -1);
  std::vector<u8> n1 = Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 1, 0, 0, 0});
  std::vector<u8> n2 = Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(mgr.Cmp(NxDATIME_N_T, n1.data(), n2.data(), 0, 1, 1), 0);
  EXPECT_EQ(mgr.Cmp(NxDATIME_N_T, n1.data(), n2.data(), NxCMP_IGNOREWILDCARDS, 1, 1), 1);
}

TEST(DateTypesTest, ArraysStopAtTheBufferEnd) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const NxDateTime values[2] = {NxDateTime(2024, 3, 5, 14, 7, 9), NxDateTime(2024, 3, 5, 14, 7, 9)};
  u8 image[14];
  ASSERT_EQ(mgr.Store(NxDATIME_T, image, values, 1, 2), 14u);
  // Starts at a value no call here is expected to leave, so the check for 0 proves that Cmp writes
  // the warning.
  int warning = -1;
  EXPECT_EQ(mgr.Cmp(NxDATIME_T, 14, image, 14, image, NxCMP_DEFAULT, 2, 1, warning), 0);
  EXPECT_EQ(warning, 0);
  // Ten bytes hold one whole value of 7 and part of the next. The comparison covers the first,
  // finds it equal, and reports the rest through the warning.
  EXPECT_EQ(mgr.Cmp(NxDATIME_T, 14, image, 10, image, NxCMP_DEFAULT, 2, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  mgr.Hash(NxDATIME_T, 7, image, 2, 1, warning);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // Three bytes hold no whole value, so even a single one raises the warning.
  mgr.Hash(NxDATIME_T, 3, image, 1, 1, warning);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST(DateTypesTest, Hashes) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  int warning = -1;
  const NxDate dates[2] = {NxDate(2024, 3, 5), NxDate(2000, 1, 1)};
  EXPECT_EQ(mgr.Hash(NxDATE_T, 0, dates, 1, NX_FORMAT_MEMORY, warning), 0xa992cf21u);
  EXPECT_EQ(mgr.Hash(NxDATE_T, 0, dates, 2, NX_FORMAT_MEMORY, warning), 0xbb8e13b4u);
  EXPECT_EQ(mgr.Hash(NxDATE_T, 0, &NxDate::NullValue(), 1, NX_FORMAT_MEMORY, warning),
            0x75a24980u);
  u8 image[8];
  // Both stored byte orders must hash like the memory form, so that equal values meet whatever
  // their format. The length 0 sets no limit here: both dates are hashed and no warning is raised.
  for (u8 format : {u8{1}, u8{2}}) {
    mgr.Store(NxDATE_T, image, dates, format, 2);
    EXPECT_EQ(mgr.Hash(NxDATE_T, 0, image, 2, format, warning), 0xbb8e13b4u);
    EXPECT_EQ(warning, 0);
  }
  const NxDateTime dt(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(mgr.Hash(NxDATIME_T, 0, &dt, 1, NX_FORMAT_MEMORY, warning), 0x9f73611cu);
}

TEST(DateTypesTest, SuccessorsAndTheClock) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  NxTime late(23, 59, 59);
  // The last second of the day has no successor: the value is left as it was instead of wrapping
  // to midnight.
  EXPECT_EQ(mgr.GetValue(NxTIME_T, &late, 3, NX_FORMAT_MEMORY, VALUE_NEXT), WRN_NX_NO_SUCH_VALUE);
  EXPECT_TRUE(SameTime(late, 23, 59, 59));
  NxTime t(10, 59, 59);
  EXPECT_EQ(mgr.GetValue(NxTIME_T, &t, 3, NX_FORMAT_MEMORY, VALUE_NEXT), 0);
  EXPECT_TRUE(SameTime(t, 11, 0, 0));
  // The table's own slot handles the memory format and rejects format 1; stored images have to go
  // through the manager, as below.
  EXPECT_EQ(NxTimeTab.getValue(&t, 3, 1, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_EQ(NxTimeTab.getValue(&t, 3, NX_FORMAT_MEMORY, VALUE_MAX), ERR_NX_NOT_IMPL);
  NxDate d(2024, 2, 29);
  EXPECT_EQ(NxDateTab.getValue(&d, 4, NX_FORMAT_MEMORY, VALUE_NEXT_NO_WILDCARD), 0);
  EXPECT_TRUE(SameDate(d, 2024, 3, 1));
  EXPECT_EQ(NxDateTab.getValue(&d, 4, NX_FORMAT_MEMORY, VALUE_MIN), 0);
  EXPECT_TRUE(d.IsNullValue());
  // A stored image is edited through a memory value.
  u8 image[4] = {0xE8, 0x07, 12, 31};
  EXPECT_EQ(mgr.GetValue(NxDATE_T, image, 4, 1, VALUE_NEXT), 0);
  EXPECT_EQ(std::vector<u8>(image, image + 4), Bytes({0xE9, 0x07, 1, 1}));
  NxDateTimeN n(2024, 3, 5, 14, 7, 9, 999999999);
  // The successor is one nanosecond later, which here carries into the seconds.
  EXPECT_EQ(NxDateTimeNTab.getValue(&n, 12, NX_FORMAT_MEMORY, VALUE_NEXT), 0);
  EXPECT_TRUE(HasFields(n, 2024, 3, 5, 14, 7, 10, 0));
  NxTimeSpan span(1, 0, 0, 0, 0);
  // VALUE_NOW succeeds on a span without changing it.
  EXPECT_EQ(NxTimeSpanTab.getValue(&span, 12, NX_FORMAT_MEMORY, VALUE_NOW), 0);
  EXPECT_TRUE(HasFields(span, 0, 0, 1, 0, 0, 0, 0));
  EXPECT_EQ(NxTimeSpanTab.getValue(&span, 12, NX_FORMAT_MEMORY, VALUE_MIN), 0);
  EXPECT_TRUE(HasFields(span, -32768, -128, -128, -128, -128, -128, -2147483647 - 1));
  // The lowest span is not the null span, unlike NxDate, where VALUE_MIN gives the null value.
  EXPECT_FALSE(span.IsNullValue());
  EXPECT_EQ(InChild("UTC0", kTuesday, [] {
              NxDateTime dt(2000, 1, 1, 0, 0, 0);
              NxDateTimeN dtn;
              // Return codes and failed checks are added up, so 0 needs both calls to succeed and
              // both values to match.
              return NxDateTimeTab.getValue(&dt, 8, NX_FORMAT_MEMORY, VALUE_NOW) +
                     NxDateTimeNTab.getValue(&dtn, 12, NX_FORMAT_MEMORY, VALUE_NOW) +
                     !(dt == NxDateTime(2024, 3, 5, 14, 7, 9)) +
                     !HasFields(dtn, 2024, 3, 5, 14, 7, 9, 0);
            }),
            0);
}

TEST(DateTypesTest, DefaultValuesAndNulls) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  auto* defaults = static_cast<NxDate*>(mgr.DefaultValue(NxDATE_T, 3, 0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameDate(defaults[i], -4713, 11, 24));
  mgr.Delete(NxDATE_T, defaults, 3);
  auto* nulls = static_cast<NxDate*>(mgr.DefaultValue(NxDATE_T, 3, 1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(nulls[i].IsNullValue());
  mgr.Delete(NxDATE_T, nulls, 3);
  auto* spans = static_cast<NxTimeSpan*>(mgr.DefaultValue(NxTIMESPAN_T, 1, 0));
  // A span's default is the null value even when the last argument does not ask for null.
  EXPECT_TRUE(spans->IsNullValue());
  mgr.Delete(NxTIMESPAN_T, spans, 1);
  for (char id : {NxDATE_T, NxTIME_T, NxDATIME_T, NxDATIME_N_T, NxTIMESPAN_T}) {
    SCOPED_TRACE(int(id));
    EXPECT_EQ(mgr.SupportsNullValue(id), 1);
    // Create and Delete are paired on the same manager with the same count.
    void* v = mgr.Create(id, 1);
    EXPECT_EQ(mgr.SetNullValue(id, v), 0);
    EXPECT_EQ(mgr.IsNullValue(id, v), 1);
    mgr.Delete(id, v, 1);
  }
}

TEST(DateTypesTest, TimeStampsFromTheRecord) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const NxDateTimeN stamp(2024, 3, 5, 14, 7, 9, 500);
  u8 image[16] = {};
  // The return value is the number of bytes written. Each type takes its own part of the stamp,
  // and the later calls overwrite the start of image.
  EXPECT_EQ(mgr.StoreTimeStamp(NxDATE_T, image, 1, &stamp), 4);
  EXPECT_EQ(std::vector<u8>(image, image + 4), Bytes({0xE8, 0x07, 3, 5}));
  EXPECT_EQ(mgr.StoreTimeStamp(NxTIME_T, image, 1, &stamp), 3);
  EXPECT_EQ(std::vector<u8>(image, image + 3), Bytes({14, 7, 9}));
  EXPECT_EQ(mgr.StoreTimeStamp(NxDATIME_T, image, 1, &stamp), 7);
  EXPECT_EQ(mgr.StoreTimeStamp(NxDATIME_N_T, image, 2, &stamp), 11);
  EXPECT_EQ(std::vector<u8>(image, image + 11),
            Bytes({0x07, 0xE8, 3, 5, 14, 7, 9, 0, 0, 0x01, 0xF4}));
  EXPECT_EQ(mgr.StoreTimeStamp(NxTIMESPAN_T, image, 1, &stamp), ERR_NX_NOT_IMPL);
}

TEST(DateTypesTest, TranslateBetweenByteOrders) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const NxDateTime dt(2024, 3, 5, 14, 7, 9);
  u8 big[7];
  // The result counts stored bytes, 7, even where the memory side takes 8.
  EXPECT_EQ(mgr.Translate(NxDATIME_T, big, 2, 7, &dt, NX_FORMAT_MEMORY, 8, 1), 7u);
  NxDateTime back(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(mgr.Translate(NxDATIME_T, &back, NX_FORMAT_MEMORY, 8, big, 2, 7, 1), 7u);
  EXPECT_TRUE(back == dt);
  u8 copy[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Between two stored formats the bytes are copied in the order they have, so copy still begins
  // with 0x07, the high byte of the year. The spare eighth byte is cleared, which the fill with
  // ones makes visible.
  EXPECT_EQ(mgr.Translate(NxDATIME_T, copy, 1, 8, big, 2, 7, 1), 7u);
  EXPECT_EQ(copy[7], 0);
  EXPECT_EQ(copy[0], 0x07);
}

}  // namespace
