// d_Date, d_Time, d_Timestamp and d_Interval: the Julian/Gregorian calendar,
// zone-carrying times, interval arithmetic, overlaps and the type functions.
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxdatime.h"
#include "inc/nxodmgdate.h"
#include "inc/nxtypmgr.h"
#include "typemgr/type_table.h"

namespace {

// Compares the three fields one by one instead of the absolute day number, so it also works for
// values that are no calendar day, such as the minimum with month 0 and day 0.
bool Is(const d_Date& d, int y, int m, int day) {
  return d.year() == y && d.month() == m && d.day() == day;
}

// Compares hour(), which has the zone taken off again, not hour_field(). A time built as 8:15:20
// under default zone 2 still matches 8, although its raw hour field holds 10.
bool Is(const d_Time& t, int h, int m, int s, int hundredths) {
  return t.hour() == h && t.minute() == m && t.whole_seconds() == s &&
         t.hundredths() == hundredths;
}

// Takes ints so that the expected bytes can be written as plain numbers; each one is cut to its
// low 8 bits.
std::vector<u8> Bytes(std::initializer_list<int> list) {
  std::vector<u8> v;
  for (int b : list) v.push_back(static_cast<u8>(b));
  return v;
}

// Keeps the process-wide default zone at 0 around each test.
class OdmgDateTest : public testing::Test {
 protected:
  // Runs after a failed ASSERT too. Without it the zones 2 and 1 set by two of the tests would
  // shift the raw hours, and so the stored bytes, of times built in later tests.
  void TearDown() override { d_Time::set_default_Time_Zone(0); }
};

TEST_F(OdmgDateTest, AbsoluteDatesAroundTheCalendarChange) {
  // The numbers 2299159 and 2299160 are neighbours although the dates are October 4 and 15: the
  // ten skipped days have no number. 29 February 1000 exists only under the Julian leap rule, and
  // -4712-01-01 has number -1, not 0.
  struct Case {
    int abs;
    int y, m, d;
  } cases[] = {
      {2451544, 2000, 1, 1},   {2299160, 1582, 10, 15}, {2299159, 1582, 10, 4},
      {2299158, 1582, 10, 3},  {2086366, 1000, 2, 29},  {-1, -4712, 1, 1},
      {2460374, 2024, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abs);
    EXPECT_EQ(d_Date(c.y, c.m, c.d).getAbsDate(), c.abs);
    // The reverse direction: the starting value 0, 0, 0 is replaced completely by setAbsDate.
    EXPECT_TRUE(Is(d_Date(0, 0, 0).setAbsDate(c.abs), c.y, c.m, c.d));
  }
  // Weekdays follow the absolute number and run on across the gap: Thursday, October 4 is followed
  // by Friday, October 15.
  EXPECT_EQ(d_Date(2000, 1, 1).day_of_week(), d_Date::Saturday);
  EXPECT_EQ(d_Date(1582, 10, 15).day_of_week(), d_Date::Friday);
  EXPECT_EQ(d_Date(1582, 10, 4).day_of_week(), d_Date::Thursday);
  d_Date october(1582, 10, 4);
  // Stepping goes through the absolute number, 2299159 to 2299160, so it jumps over the dropped
  // dates.
  october++;
  EXPECT_TRUE(Is(october, 1582, 10, 15));
}

TEST_F(OdmgDateTest, MonthLengthsAndDaysOfTheYear) {
  // 1900 is divisible by 100 but not by 400, so it is a common year. 1500 lies before the calendar
  // change, where every fourth year is a leap year.
  EXPECT_EQ(d_Date::days_in_month(1900, 2), 28);
  EXPECT_EQ(d_Date::days_in_month(2000, 2), 29);
  EXPECT_EQ(d_Date::days_in_month(1500, 2), 29);
  EXPECT_EQ(d_Date::days_in_month(1501, 2), 28);
  // A month outside 1 to 12 gives length 0 rather than an error, so callers must be ready for 0.
  EXPECT_EQ(d_Date::days_in_month(2001, 13), 0);
  EXPECT_EQ(d_Date::days_in_month(2001, 0), 0);
  EXPECT_EQ(d_Date::days_in_month(2001, 9), 30);
  // The two-argument constructor takes a day of the year: January and February 2001 have 31 + 28 =
  // 59 days, so day 60 is March 1.
  EXPECT_TRUE(Is(d_Date(2001, 60), 2001, 3, 1));
  EXPECT_EQ(d_Date(2000, 12, 31).day_of_year(), 366);
}

TEST_F(OdmgDateTest, WeekdayStepsAndIntervals) {
  d_Date saturday(2000, 1, 1);
  // Starting on the wanted weekday moves a whole week on; the step is never zero days here.
  saturday.next(d_Date::Saturday);
  EXPECT_TRUE(Is(saturday, 2000, 1, 8));
  d_Date tuesday(2000, 1, 4);
  tuesday.previous(d_Date::Monday);
  EXPECT_TRUE(Is(tuesday, 2000, 1, 3));
  const d_Date d(2000, 1, 1);
  // Only whole days of an interval move a date: 1 day 12 hours counts as one day, and the 12 hours
  // in the next check count as none.
  EXPECT_TRUE(Is(d + d_Interval(1, 12, 0, 0), 2000, 1, 2));
  EXPECT_TRUE(Is(d - d_Interval(0, -12, 0, 0), 2000, 1, 1));
  EXPECT_TRUE(Is(d_Interval(-3, 0, 0, 0) + d, 1999, 12, 29));
  d_Date old = d;
  // The postfix form hands back the date before the step, while the variable itself moves into the
  // previous year.
  EXPECT_TRUE(Is(old--, 2000, 1, 1));
  EXPECT_TRUE(Is(old, 1999, 12, 31));
  // On these types != is a three-way comparison: negative when the left side is earlier, 0 when
  // equal, positive when later. It still works as a truth value.
  EXPECT_LT(old != d, 0);
}

TEST_F(OdmgDateTest, IntervalArithmetic) {
  // One negative part makes the whole interval negative, and the magnitudes are added: -(86400 +
  // 7200) = -93600, not 86400 - 7200 = 79200.
  EXPECT_FLOAT_EQ(d_Interval(1, -2, 0, 0).seconds(), -93600.0f);
  EXPECT_FLOAT_EQ(d_Interval(0, 1, 1, 1.5f).seconds(), 3661.5f);
  const d_Interval i(0, 0, 1, 0);
  // Dividing by zero leaves the interval as it is instead of producing infinity.
  EXPECT_FLOAT_EQ((i / 0).seconds(), 60.0f);
  EXPECT_FLOAT_EQ((i / 4).seconds(), 15.0f);
  EXPECT_FLOAT_EQ((3 * i - i).seconds(), 120.0f);
  EXPECT_FLOAT_EQ((-i).seconds(), -60.0f);
  // The sign rule makes this -(172800 + 1) = -172801 seconds. Adding whole days until the value is
  // positive takes three of them: -172801 + 259200 = 86399.
  d_Interval negative(-2, 0, 0, 1.0f);
  makePositiveInterval(negative);
  EXPECT_FLOAT_EQ(negative.seconds(), 86399.0f);
}

TEST_F(OdmgDateTest, TimesNormaliseAndCarryTheirZone) {
  // Negative seconds count back from midnight, but a count beyond one day is not reduced: 90000 /
  // 3600 gives hour 25.
  EXPECT_TRUE(Is(d_Time(-10), 23, 59, 50, 0));
  EXPECT_EQ(d_Time(90000).hour(), 25);
  // Adding an interval does wrap at midnight: 86399.5 + 1.0 = 86400.5 seconds, which leaves
  // 0:00:00.50. Subtraction wraps the other way.
  EXPECT_TRUE(Is(d_Time(23, 59, 59.5f) + d_Interval(0, 0, 0, 1.0f), 0, 0, 0, 50));
  EXPECT_TRUE(Is(d_Time(0, 0, 10.0f) - d_Interval(0, 0, 0, 20.0f), 23, 59, 50, 0));
  // Times 0.4 seconds apart compare as equal, so a check that depends on hundredths has to read
  // them through Is.
  EXPECT_EQ(d_Time(10, 0, 1.0f) != d_Time(10, 0, 1.4f), 0);
  EXPECT_GT(d_Time(10, 1, 0.0f) != d_Time(10, 0, 59.0f), 0);
  EXPECT_FLOAT_EQ((d_Time(10, 0, 30.0f) - d_Time(9, 59, 0.0f)).seconds(), 90.0f);
  // From here a time built without a zone takes zone 2: the raw hour becomes 10 + 2 = 12, and
  // hour() subtracts the zone again.
  d_Time::set_default_Time_Zone(2);
  const d_Time zoned(10, 30, 0.0f);
  EXPECT_EQ(zoned.hour_field(), 12);
  EXPECT_EQ(zoned.hour(), 10);
  EXPECT_EQ(zoned.tz_hour(), 2);
  // Arithmetic runs on the raw fields and keeps the zone bytes.
  const d_Time later = zoned + d_Interval(0, 13, 0, 0);
  // 12 + 13 = 25 wraps to raw hour 1.
  EXPECT_EQ(later.hour_field(), 1);
  EXPECT_EQ(later.tz_hour(), 2);
  // The hour of an NxTime is taken as zone-free, so the default zone is added on top: 8 + 2 = 10.
  const d_Time fromNx(NxTime(8, 15, 20));
  EXPECT_TRUE(Is(fromNx, 8, 15, 20, 0));
  EXPECT_EQ(fromNx.hour_field(), 10);
}

TEST_F(OdmgDateTest, TimestampsMoveAcrossDays) {
  // 23:00 plus two hours is 25:00, so one day is carried into the date, which has to find February
  // 29 in the leap year 2024.
  const d_Timestamp start(d_Date(2024, 2, 28), d_Time(23, 0, 0.0f));
  const d_Timestamp next = start + d_Interval(0, 2, 0, 0);
  EXPECT_TRUE(Is(next.date(), 2024, 2, 29));
  EXPECT_TRUE(Is(next.time(), 1, 0, 0, 0));
  // Thirty days back from February 28: 28 days reach January 31, two more January 29. The time of
  // day stays untouched.
  const d_Timestamp back = start - d_Interval(30, 0, 0, 0);
  EXPECT_TRUE(Is(back.date(), 2024, 1, 29));
  EXPECT_TRUE(Is(back.time(), 23, 0, 0, 0));
  // A difference of exactly whole days before the first of the month lands
  // at midnight of the right day.
  const d_Timestamp first(d_Date(2024, 3, 1), d_Time(0, 0, 0.0f));
  const d_Timestamp twoBack = first - d_Interval(2, 0, 0, 0);
  EXPECT_TRUE(Is(twoBack.date(), 2024, 2, 28));
  EXPECT_TRUE(Is(twoBack.time(), 0, 0, 0, 0));
  EXPECT_GT(next != start, 0);
  EXPECT_EQ(next >= start, 1);
  EXPECT_EQ(start >= next, 0);
  EXPECT_EQ(start >= start, 1);
}

TEST_F(OdmgDateTest, OverlapsCountTouchingEnds) {
  const d_Date d1(2001, 5, 1), d3(2001, 5, 3), d5(2001, 5, 5), d7(2001, 5, 7), d9(2001, 5, 9),
      d10(2001, 5, 10);
  // The ends of a range may come in either order: d9, d3 is read as May 3 to 9, which meets May 1
  // to 5.
  EXPECT_EQ(d_Date::overlaps(d1, d5, d9, d3), 1);
  EXPECT_EQ(d_Date::overlaps(d1, d5, d10, d7), 0);
  EXPECT_EQ(d_Date::overlaps(d1, d5, d5, d9), 1);
  // The first range is reversed and the second is a single day inside it.
  EXPECT_EQ(d_Date::overlaps(d5, d1, d3, d3), 1);
  EXPECT_EQ(d_Date::overlaps(d3, d5, d1, d9), 1);
  const d_Timestamp t1(d1, d_Time(12, 0, 0.0f)), t2(d3, d_Time(12, 0, 0.0f));
  EXPECT_EQ(d_Date::overlaps(d5, d7, t1, t2), 0);
  EXPECT_EQ(d_Timestamp::overlaps(t1, t2, d3, d7), 1);
  // Only the time of day of the stamps counts when they meet times: both are at 12:00, outside
  // 13:00 to 14:00, although the days between them contain that hour.
  EXPECT_EQ(d_Time::overlaps(d_Time(13, 0, 0.0f), d_Time(14, 0, 0.0f), t2, t1), 0);
  EXPECT_EQ(d_Timestamp::overlaps(t1, t2, d_Time(11, 0, 0.0f), d_Time(12, 0, 0.0f)), 1);
  EXPECT_EQ(d_Timestamp::overlaps(t1, t2, t2, d_Timestamp(d9, d_Time(0, 0, 0.0f))), 1);
}

// --- type functions ---

TEST_F(OdmgDateTest, StoredFormsAsGoldenBytes) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const d_Date date(2001, 5, 17);
  // Built with its own zone of 1 hour 0 minutes, independent of the default. The stored time
  // starts with these zone bytes, followed by the raw hour 10 + 1 = 11.
  const d_Time time(10, 30, 5.25f, 1, 0);
  const d_Timestamp ts(date, time);
  const d_Interval interval = d_Interval::FromSeconds(90061.5f);
  // Format 1 stores numbers low byte first, format 2 high byte first. In a date only the two year
  // bytes change places (2001 is 0x07D1); the single-byte fields lie the same in both. An interval
  // is one 4-byte float.
  struct Case {
    char id;
    const void* value;
    u8 format;
    std::vector<u8> bytes;
  } cases[] = {
      {D_DATE_T, &date, 1, Bytes({0xD1, 0x07, 5, 17})},
      {D_DATE_T, &date, 2, Bytes({0x07, 0xD1, 5, 17})},
      {D_TIME_T, &time, 2, Bytes({1, 0, 11, 30, 5, 25})},
      {D_TIMESTAMP_T, &ts, 2, Bytes({0x07, 0xD1, 5, 17, 1, 0, 11, 30, 5, 25})},
      {D_INTERVAL_T, &interval, 2, Bytes({0x47, 0xaf, 0xe6, 0xc0})},
      {D_INTERVAL_T, &interval, 1, Bytes({0xc0, 0xe6, 0xaf, 0x47})},
  };
  for (const Case& c : cases) {
    // Cast to int because both are character types and would print as characters.
    SCOPED_TRACE(testing::Message() << int(c.id) << " format " << int(c.format));
    u8 image[16] = {};
    ASSERT_EQ(mgr.Store(c.id, image, c.value, c.format, 1), c.bytes.size());
    EXPECT_EQ(std::vector<u8>(image, image + c.bytes.size()), c.bytes);
    u8 back[16] = {};
    ASSERT_EQ(mgr.Load(c.id, back, image, c.format, 1), c.bytes.size());
    EXPECT_EQ(mgr.Cmp(c.id, back, c.value, 0, 1, NX_FORMAT_MEMORY), 0);
    // The length comes from the type alone, so no value has to be passed.
    EXPECT_EQ(mgr.DiskLenGet(c.id, nullptr, c.format, 1), c.bytes.size());
  }
}

TEST_F(OdmgDateTest, StoredDateCompareWithWildcards) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const std::vector<u8> value = Bytes({0xD1, 0x07, 5, 17});
  // Bytes of 0xFF in the pattern match any year, month or day. With wildcards ignored, the year
  // 0xFFFF is read as the signed value -1, which is below 2001, so the first operand is greater
  // and the result is 1.
  struct Case {
    std::vector<u8> pattern;
    u16 option;
    int result;
  } cases[] = {
      {Bytes({0xFF, 0xFF, 5, 0xFF}), 0, 0},
      {Bytes({0xFF, 0xFF, 5, 0xFF}), NxCMP_IGNOREWILDCARDS, 1},
      {Bytes({0xFF, 0xFF, 6, 0xFF}), 0, -1},
      {Bytes({0xD1, 0x07, 0xFF, 17}), 0, 0},
      {Bytes({0xD1, 0x07, 0xFF, 18}), 0, -1},
      {Bytes({0xD1, 0x07, 0xFF, 0xFF}), 0, 0},
      {Bytes({0xD0, 0x07, 0xFF, 0xFF}), 0, 1},
      {Bytes({0xD1, 0x07, 5, 16}), 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mgr.Cmp(D_DATE_T, value.data(), c.pattern.data(), c.option, 1, 1), c.result)
        << int(c.pattern[2]) << " " << int(c.pattern[3]);
  }
  // The wildcard counts in the second operand only.
  EXPECT_EQ(mgr.Cmp(D_DATE_T, cases[0].pattern.data(), value.data(), 0, 1, 1), -1);
  // The wildcard year is skipped and month and day are equal, so the hours decide: 10 is greater
  // than 9.
  const std::vector<u8> ts1 = Bytes({0xD1, 0x07, 5, 17, 0, 0, 10, 0, 0, 0});
  const std::vector<u8> ts2 = Bytes({0xFF, 0xFF, 5, 17, 0, 0, 9, 0, 0, 0});
  EXPECT_EQ(mgr.Cmp(D_TIMESTAMP_T, ts1.data(), ts2.data(), 0, 1, 1), 1);
  int warning = 0;
  // The second operand has 4 bytes where a time needs 6. The result 0 does not mean equal here;
  // only the warning tells the two apart.
  EXPECT_EQ(mgr.Cmp(D_TIME_T, 6, ts1.data(), 4, ts2.data(), 0, 1, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST_F(OdmgDateTest, Hashes) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  int warning = -1;
  const d_Date date(2001, 5, 17);
  // Memory form and stored form must hash alike, or a stored date would not be found by its value.
  // The numbers are pinned, so a change of the hash rule shows up.
  EXPECT_EQ(mgr.Hash(D_DATE_T, 0, &date, 1, NX_FORMAT_MEMORY, warning), 0x3fb0563du);
  u8 image[10];
  mgr.Store(D_DATE_T, image, &date, 2, 1);
  EXPECT_EQ(mgr.Hash(D_DATE_T, 0, image, 1, 2, warning), 0x3fb0563du);
  const d_Timestamp ts(date, d_Time(10, 30, 0.0f));
  mgr.Store(D_TIMESTAMP_T, image, &ts, 1, 1);
  EXPECT_EQ(mgr.Hash(D_TIMESTAMP_T, 0, image, 1, 1, warning), 0x3b71d43du);
  EXPECT_EQ(warning, 0);
  // A timestamp needs 10 bytes, so 9 raise the warning, while the length 0 used above is accepted
  // without one.
  mgr.Hash(D_TIMESTAMP_T, 9, image, 1, 1, warning);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST_F(OdmgDateTest, SuccessorsMinimaAndDefaults) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  d_Time t(10, 0, 59.0f);
  // The smallest step of a time is one hundredth of a second.
  EXPECT_EQ(Nxd_TimeTab.getValue(&t, 6, NX_FORMAT_MEMORY, VALUE_NEXT), 0);
  EXPECT_TRUE(Is(t, 10, 0, 59, 1));
  d_Time last(23, 59, 59.0f);
  for (int i = 0; i < 99; ++i) ASSERT_EQ(Nxd_TimeTab.getValue(&last, 6, 8, VALUE_NEXT), 0);
  EXPECT_TRUE(Is(last, 23, 59, 59, 99));
  // The last time of the day has no successor: the call returns a warning and leaves the value
  // unchanged instead of wrapping to midnight.
  EXPECT_EQ(Nxd_TimeTab.getValue(&last, 6, 8, VALUE_NEXT), WRN_NX_NO_SUCH_VALUE);
  EXPECT_TRUE(Is(last, 23, 59, 59, 99));
  d_Timestamp ts(d_Date(2000, 12, 31), last);
  // Unlike a plain time, a timestamp carries the step into its date, here across the year end.
  EXPECT_EQ(Nxd_TimestampTab.getValue(&ts, 10, 8, VALUE_NEXT), 0);
  EXPECT_TRUE(Is(ts.date(), 2001, 1, 1));
  EXPECT_TRUE(Is(ts.time(), 0, 0, 0, 0));
  d_Date d(2000, 2, 28);
  EXPECT_EQ(Nxd_DateTab.getValue(&d, 4, 8, VALUE_NEXT_NO_WILDCARD), 0);
  EXPECT_TRUE(Is(d, 2000, 2, 29));
  // Successors are available for the memory form only; the stored format is refused.
  EXPECT_EQ(Nxd_DateTab.getValue(&d, 4, 1, VALUE_NEXT), ERR_NX_NOT_IMPL);
  // The minimum is the lowest 16-bit year with month and day 0. It orders below real dates but is
  // no calendar day itself.
  EXPECT_EQ(Nxd_DateTab.getValue(&d, 4, 8, VALUE_MIN), 0);
  EXPECT_TRUE(Is(d, -32768, 0, 0));
  d_Interval i = d_Interval::FromSeconds(1.0f);
  EXPECT_EQ(Nxd_IntervalTab.getValue(&i, 4, 8, VALUE_NEXT), 0);
  EXPECT_FLOAT_EQ(i.seconds(), 1.01f);
  // Reports success, but an interval has no present moment, so the value stays as it was.
  EXPECT_EQ(Nxd_IntervalTab.getValue(&i, 4, 8, VALUE_NOW), 0);
  EXPECT_FLOAT_EQ(i.seconds(), 1.01f);
  auto* dates = static_cast<d_Date*>(mgr.DefaultValue(D_DATE_T, 2, 1));
  EXPECT_TRUE(Is(dates[0], -4712, 1, 1));
  EXPECT_TRUE(Is(dates[1], -4712, 1, 1));
  // Values from DefaultValue are given back through the manager, with the count they were created
  // with.
  mgr.Delete(D_DATE_T, dates, 2);
  auto* stamp = static_cast<d_Timestamp*>(mgr.DefaultValue(D_TIMESTAMP_T, 1, 0));
  EXPECT_TRUE(Is(stamp->date(), -4712, 1, 1));
  EXPECT_TRUE(Is(stamp->time(), 0, 0, 0, 0));
  mgr.Delete(D_TIMESTAMP_T, stamp, 1);
  EXPECT_EQ(mgr.SupportsNullValue(D_DATE_T), 0);
  EXPECT_EQ(mgr.IsNullValue(D_TIMESTAMP_T, &ts), 0);
}

TEST_F(OdmgDateTest, TimeStampsFromTheRecord) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  d_Time::set_default_Time_Zone(1);
  // The record's time is taken as zone-free: under default zone 1 the hour 10 is stored as 11,
  // after the zone bytes 1, 0. The 250000000 nanoseconds become 25 hundredths.
  const NxDateTimeN stamp(2001, 5, 17, 10, 30, 5, 250000000);
  u8 image[16] = {};
  EXPECT_EQ(mgr.StoreTimeStamp(D_DATE_T, image, 2, &stamp), 4);
  EXPECT_EQ(std::vector<u8>(image, image + 4), Bytes({0x07, 0xD1, 5, 17}));
  EXPECT_EQ(mgr.StoreTimeStamp(D_TIME_T, image, 2, &stamp), 6);
  EXPECT_EQ(std::vector<u8>(image, image + 6), Bytes({1, 0, 11, 30, 5, 25}));
  EXPECT_EQ(mgr.StoreTimeStamp(D_TIMESTAMP_T, image, 1, &stamp), 10);
  EXPECT_EQ(std::vector<u8>(image, image + 10), Bytes({0xD1, 0x07, 5, 17, 1, 0, 11, 30, 5, 25}));
  // An interval cannot be made from a point in time, and a missing stamp gives the same error
  // code. On success the result is the number of bytes written.
  EXPECT_EQ(mgr.StoreTimeStamp(D_INTERVAL_T, image, 1, &stamp), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.StoreTimeStamp(D_DATE_T, image, 1, nullptr), ERR_NX_NOT_IMPL);
}

}  // namespace
