// Printing, scanning and string conversion of the date and time types.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxdatime.h"
#include "inc/nxodmgdate.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"

namespace {

// Turns date and time values into text and back along two paths. The format tests print and scan
// with percent directives, using Print, Scan and HasFields to compare single fields. The
// conversion tests go through the type manager, which writes values as plain numbers such as a
// Julian day and the seconds of the day. On both paths the edge cases are null values, incomplete
// text and fractions, and the format tests add wildcards, held as -1.
std::string Print(const NxDateTimeN& v, const char* format) {
  NxString out;
  v.PrintToNxString(out, format);
  return out.StrGet();
}

// A null format selects the type's default, which for a span gives the same text as "%V".
std::string Print(const NxTimeSpan& v, const char* format) {
  NxString out;
  v.PrintToNxString(out, format);
  return out.StrGet();
}

// Compares field by field, so that wildcards of -1 and fields left at 0 by a partial scan can be
// checked exactly, and a failure shows the whole value.
testing::AssertionResult HasFields(const NxDateTimeN& v, int y, int mo, int d, int h, int mi,
                                   int s, int ns) {
  if (v.Year() == y && v.Month() == mo && v.Day() == d && v.Hour() == h && v.Minutes() == mi &&
      v.Seconds() == s && v.NanoSeconds() == ns) {
    return testing::AssertionSuccess();
  }
  // The casts keep one-byte fields from being printed as characters.
  return testing::AssertionFailure()
         << v.Year() << "-" << int(v.Month()) << "-" << int(v.Day()) << " " << int(v.Hour())
         << ":" << int(v.Minutes()) << ":" << int(v.Seconds()) << "." << v.NanoSeconds();
}

// Scans text with format into a fresh value; ok tells whether it succeeded.
NxDateTimeN Scan(const char* text, const char* format, bool* ok = nullptr) {
  // Every field starts out nonzero, so a field the format does not mention must be cleared by the
  // scan to compare as 0.
  NxDateTimeN v(2000, 1, 1, 1, 1, 1, 1);
  NxString in(text);
  // Null means failure, yet the value is still returned: fields read before the failure stay in
  // it, and some tests check them.
  const bool scanned = v.ScanFromNxString(in, format) != nullptr;
  if (ok != nullptr) *ok = scanned;
  return v;
}

TEST(DateFormatTest, PrintDirectives) {
  const NxDateTimeN tuesday(2024, 3, 5, 14, 7, 9, 0);
  // "%J" counts years of 360 days and months of 30: 2024 * 360 + 3 * 30 + 5 = 728735. An unknown
  // directive such as "%q" prints its own letter.
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%Y-%m-%dT%H:%M:%S", "2024-03-05T14:07:09"},
      {"%a %e.%b %Y %I:%M:%S %p", "Tue 05.Mar 2024 02:07:09 pm"},
      {"%A %d %B %y %P", "Tuesday 05 March 24 PM"},
      {"%H:%I", "14:02"},  // without a marker the twelve-hour clock still counts
      {"%D %T", "2024-03-05 14:07:09"},
      {"%O", "2024-03-05T14:07:09"},
      {"100%% %N %J", "100% 0 728735"},
      {"%q", "q"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(tuesday, c.format), c.expected) << c.format;
  EXPECT_EQ(Print(NxDateTimeN(2024, 1, 1, 0, 0, 0, 0), "%B"), "Januar");
  EXPECT_EQ(Print(NxDateTimeN(2024, 2, 1, 0, 0, 0, 0), "%B"), "Februar");
  // A month without a name prints as a three-digit number, which the scanner accepts again in
  // "013/2024".
  EXPECT_EQ(Print(NxDateTimeN(2024, 13, 1, 0, 0, 0, 0), "%b"), "013");
  // Hours 0 and 12 both print as 12, so only the marker tells them apart.
  EXPECT_EQ(Print(NxDateTimeN(2024, 3, 5, 0, 30, 0, 0), "%I:%M %p"), "12:30 am");
  EXPECT_EQ(Print(NxDateTimeN(2024, 3, 5, 12, 30, 0, 0), "%I:%M %p"), "12:30 pm");
}

TEST(DateFormatTest, FractionalSeconds) {
  // The fraction uses the fewest groups of three digits that lose nothing: half a second needs one
  // group, 123456000 two and a single nanosecond three. A zero fraction also drops the dot.
  struct Case {
    i32 nanos;
    const char* expected;
  } cases[] = {
      {500000000, "2024-03-05T14:07:09.500"},
      {0, "2024-03-05T14:07:09"},
      {1, "2024-03-05T14:07:09.000000001"},
      {123456000, "2024-03-05T14:07:09.123456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Print(NxDateTimeN(2024, 3, 5, 14, 7, 9, c.nanos), "%X"), c.expected);
    EXPECT_EQ(Print(NxDateTimeN(2024, 3, 5, 14, 7, 9, c.nanos), nullptr), c.expected);
  }
}

TEST(DateFormatTest, PrintedFractionsScanBackToTheSameNanoseconds) {
  // Scaled in floating point these landed one below.
  EXPECT_EQ(Scan("14:07:01.001", "%H:%M:%f").NanoSeconds(), 1000000);
  EXPECT_EQ(Scan("14:07:01.000000007", "%H:%M:%f").NanoSeconds(), 7);
  EXPECT_EQ(Scan("14:07:00.000511", "%H:%M:%f").NanoSeconds(), 511000);
  EXPECT_EQ(Scan("14:07:00.126614243", "%H:%M:%f").NanoSeconds(), 126614243);
  EXPECT_TRUE(HasFields(Scan("1.5", "%f"), 0, 0, 0, 0, 0, 1, 500000000));
  // Digits after the ninth are cut off, not rounded.
  EXPECT_TRUE(HasFields(Scan("59.1234567891", "%f"), 0, 0, 0, 0, 0, 59, 123456789));
  // A whole part of zero cannot carry the sign, so the nanoseconds become negative.
  EXPECT_TRUE(HasFields(Scan("-0.25", "%f"), 0, 0, 0, 0, 0, 0, -250000000));
  // Every value the printer writes with 3, 6 or 9 fraction digits.
  std::vector<i32> nanos;
  // All 1000 millisecond values are tried. The longer fractions are sampled with strides of 997
  // and 999983, which keep the trailing digits changing, for about three thousand fractions in
  // all.
  for (i32 ms = 0; ms < 1000; ++ms) nanos.push_back(ms * 1000000);
  for (i32 us = 1; us < 1000000; us += 997) nanos.push_back(us * 1000);
  for (i32 ns = 1; ns < 1000000000; ns += 999983) nanos.push_back(ns);
  nanos.push_back(999999999);
  for (i8 seconds : {0, 1, 59}) {
    for (i32 n : nanos) {
      const NxDateTimeN v(2024, 3, 5, 14, 7, seconds, n);
      const std::string text = Print(v, "%X");
      const NxDateTimeN back = Scan(text.c_str(), "%X");
      EXPECT_TRUE(back.Seconds() == seconds && back.NanoSeconds() == n) << text;
    }
  }
}

TEST(DateFormatTest, SpansAndOptionalGroups) {
  EXPECT_EQ(Print(NxTimeSpan(1, 2, 3, 4, 0), "%V"), "1.02:03:04");
  EXPECT_EQ(Print(NxTimeSpan(1, 2, 3, 4, 0), nullptr), "1.02:03:04");
  // In a span -1 is an ordinary negative count, not a wildcard, and prints as a number.
  EXPECT_EQ(Print(NxTimeSpan(0, 0, -1, 0, 0, 0, 0), "%J"), "-1");
  // The parentheses tie the dot to the day count, so both vanish when there are no days. "%f"
  // shows no fraction here because the nanoseconds are zero.
  EXPECT_EQ(Print(NxTimeSpan(0, 2, 3, 4, 0), "%?(J.)%H:%M:%f"), "02:03:04");
  EXPECT_EQ(Print(NxTimeSpan(3, 2, 3, 4, 0), "%?(J.)%H:%M:%f"), "3.02:03:04");
  // Only the directive is left out, not the characters around it.
  EXPECT_EQ(Print(NxTimeSpan(0, 0, 3, 4, 0), "%?H:%M:%S"), ":03:04");
  // Once something is printed, optional directives print their zeros.
  EXPECT_EQ(Print(NxTimeSpan(0, 0, 3, 0, 0), "%M:%?S"), "03:00");
}

TEST(DateFormatTest, WildcardsPrintAsStarsAndScanBack) {
  const NxDateTimeN anyYear(-1, 12, 24, 0, 0, 0, 0);
  EXPECT_EQ(Print(anyYear, "%Y-%m-%d"), "*-12-24");
  bool ok = false;
  const NxDateTimeN back = Scan("*-12-24", "%Y-%m-%d", &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(HasFields(back, -1, 12, 24, 0, 0, 0, 0));
  const NxDateTimeN anyTime(2024, 3, 5, -1, -1, -1, -1);
  EXPECT_EQ(Print(anyTime, "%X"), "2024-03-05T*:*:*");
  // One star stands for the seconds and their fraction together, so scanning it sets both to -1.
  EXPECT_TRUE(HasFields(Scan("2024-03-05T*:*:*", "%X"), 2024, 3, 5, -1, -1, -1, -1));
  // A fixed directive or a marker after a wildcard carries the star.
  EXPECT_EQ(Print(anyTime, "%H%%"), "*%*");
  EXPECT_EQ(Print(anyTime, "%M %p"), "* *");
  const NxDateTimeN nothingKnown(-1, -1, -1, -1, -1, -1, -1);
  EXPECT_EQ(Print(nothingKnown, "%X"), "*-*-*T*:*:*");
  EXPECT_TRUE(HasFields(Scan("*-*-*T*:*:*", "%X"), -1, -1, -1, -1, -1, -1, -1));
  // The text ends after the year, and the remaining fields stay at 0 instead of turning into
  // wildcards.
  EXPECT_TRUE(HasFields(Scan("*", "%X"), -1, 0, 0, 0, 0, 0, 0));
}

TEST(DateFormatTest, NullValuesAndThePrintString) {
  EXPECT_EQ(Print(NxDateTimeN(), "%X"), "{NULL}");
  bool ok = false;
  // The null text is recognized at the start of the input, and what follows it does not matter.
  EXPECT_TRUE(Scan("{NULL} and more", "%X", &ok).IsNullValue());
  EXPECT_TRUE(ok);
  // The old content shows that printing replaces the string instead of appending to it.
  NxString out("old");
  NxDate::NullValue().PrintToNxString(out);
  EXPECT_STREQ(out.StrGet(), "{NULL}");
  // A null value prints the same text even when a format is given.
  NxTime::NullValue().PrintToNxString(out, "%H");
  EXPECT_STREQ(out.StrGet(), "{NULL}");
}

TEST(DateFormatTest, Scanning) {
  // Two-digit years fall in either century: 24 is 2024 and 99 is 1999. Another separator may stand
  // in for the one in the format, a pm marker leaves a wildcard hour at -1, and "370" with "%J"
  // splits into one 360-day year and 10 days.
  struct Case {
    const char* text;
    const char* format;
    bool ok;
    int y, mo, d, h, mi, s, ns;
  } cases[] = {
      {"24-3-5", "%y-%m-%d", true, 2024, 3, 5, 0, 0, 0, 0},
      {"99-12-31", "%y-%m-%d", true, 1999, 12, 31, 0, 0, 0, 0},
      {"2024/03/05", "%Y-%m-%d", true, 2024, 3, 5, 0, 0, 0, 0},
      {"2024-03", "%Y-%m-%d", false, 2024, 3, 0, 0, 0, 0, 0},
      {"2:07 PM", "%I:%M %p", true, 0, 0, 0, 14, 7, 0, 0},
      {"12:00 AM", "%I:%M %p", true, 0, 0, 0, 0, 0, 0, 0},
      {"12:30 PM", "%I:%M %p", true, 0, 0, 0, 12, 30, 0, 0},
      {"*:30 pm", "%I:%M %p", true, 0, 0, 0, -1, 30, 0, 0},
      {"1.02:03:04", "%V", true, 0, 0, 1, 2, 3, 4, 0},
      {"2024-03-05T14:07:09.25", "%X", true, 2024, 3, 5, 14, 7, 9, 250000000},
      {"5 March 2024", "%d %B %Y", true, 2024, 3, 5, 0, 0, 0, 0},
      {"Tue 05.Mar 2024", "%a %e.%b %Y", true, 2024, 3, 5, 0, 0, 0, 0},
      {"013/2024", "%b/%Y", true, 2024, 13, 0, 0, 0, 0, 0},
      {"  2024 - 3", "%Y-%m", true, 2024, 3, 0, 0, 0, 0, 0},
      {"370", "%J", true, 1, 0, 10, 0, 0, 0, 0},
      {"42", "%N", true, 0, 0, 0, 0, 0, 0, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " with " << c.format);
    // Starts as the opposite of the expected result, so a flag that was not set would fail the
    // check.
    bool ok = !c.ok;
    const NxDateTimeN v = Scan(c.text, c.format, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(HasFields(v, c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns));
  }
}

TEST(DateFormatTest, ScanningIntoTheNarrowTypes) {
  NxDateTime dt(2024, 3, 5, 14, 7, 9);
  NxString in("10:30");
  ASSERT_NE(dt.ScanFromNxString(in, "%H:%M"), nullptr);
  // The format has no date directives, so the earlier date is reset to zeros instead of being
  // kept.
  EXPECT_TRUE(dt == NxDateTime(0, 0, 0, 10, 30, 0));
  NxDate d(2000, 1, 1);
  NxString partial("2024-07");
  // The default date format needs a day. The call fails, but the year and month already read
  // remain in the value, with the day at 0.
  EXPECT_EQ(d.ScanFromNxString(partial), nullptr);
  EXPECT_TRUE(d == NxDate(2024, 7, 0));
  NxTime t(1, 1, 1);
  NxString time("23:59:58");
  ASSERT_NE(t.ScanFromNxString(time), nullptr);
  EXPECT_TRUE(t == NxTime(23, 59, 58));
}

TEST(DateFormatTest, BoundedOutputAndInput) {
  // Far more than the printer's 2,559 characters.
  std::string format;
  for (int i = 0; i < 400; ++i) format += "%Y-%m-%d ";
  const std::string printed = Print(NxDateTimeN(2024, 3, 5, 0, 0, 0, 0), format.c_str());
  // Each round of the format prints 11 characters, 4400 in all, so the text is cut without an
  // error.
  EXPECT_EQ(printed.size(), 2559u);
  EXPECT_EQ(printed.substr(0, 11), "2024-03-05 ");
  // Formats that end inside a directive end the walk.
  EXPECT_EQ(Print(NxDateTimeN(2024, 3, 5, 0, 0, 0, 0), "%Y%"), "2024");
  EXPECT_EQ(Print(NxDateTimeN(2024, 3, 5, 0, 0, 0, 0), "%Y%?("), "2024");
  // Names and markers never read past the text.
  bool ok = false;
  EXPECT_TRUE(HasFields(Scan("Ja", "%b", &ok), 0, 0, 0, 0, 0, 0, 0));
  // "Ja" names no month and leaves 0, but text and format end together, so the scan succeeds. "Tu"
  // fails because "%Y" is still waiting for input.
  EXPECT_TRUE(ok);
  // The single letter P is enough for pm, and the marker also shifts an hour read with "%H": 1
  // becomes 13.
  EXPECT_TRUE(HasFields(Scan("1 P", "%H %p", &ok), 0, 0, 0, 13, 0, 0, 0));
  EXPECT_TRUE(HasFields(Scan("Tu", "%a%Y", &ok), 0, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(HasFields(Scan("2024", "%Y%", &ok), 2024, 0, 0, 0, 0, 0, 0));
}

TEST(DateFormatTest, TypeManagerPrintsWithTheDefaultFormats) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const NxDate date(2024, 3, 5);
  const NxTime time(14, 7, 9);
  const NxDateTime dt(2024, 3, 5, 14, 7, 9);
  struct Case {
    char id;
    const void* value;
    const char* expected;
  } cases[] = {
      {NxDATE_T, &date, "Tue 05.Mar 2024"},
      {NxTIME_T, &time, "02:07:09 pm"},
      {NxDATIME_T, &dt, "Tue 05.Mar 2024 02:07:09 pm"},
  };
  for (const Case& c : cases) {
    NxString out;
    // The null format selects each type's default. The cast is needed because the parameter is a
    // plain void pointer, while the cases hold constant values.
    mgr.PrintToNxString(c.id, out, const_cast<void*>(c.value), nullptr, 1);
    EXPECT_STREQ(out.StrGet(), c.expected);
  }
  NxDateTime scanned(2000, 1, 1, 0, 0, 0);
  NxString in("Tue 05.Mar 2024 02:07:09 pm");
  EXPECT_NE(mgr.ScanFromNxString(NxDATIME_T, &scanned, in, nullptr, 1), nullptr);
  EXPECT_TRUE(scanned == dt);
}

TEST(DateFormatTest, OdmgValuesPrintAndScanAsDateTimes) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  NxString out;
  // 90061.5 is 86400 + 3600 + 60 + 1 seconds and a half, so each unit shows 1 and the half second
  // is not printed.
  d_Interval interval = d_Interval::FromSeconds(90061.5f);
  mgr.PrintToNxString(D_INTERVAL_T, out, &interval, nullptr, 1);
  EXPECT_STREQ(out.StrGet(), "01 days, 01 hours, 01 minutes, 01 seconds");
  d_Timestamp ts(d_Date(2000, 1, 1), d_Time(10, 30, 15.75f));
  mgr.PrintToNxString(D_TIMESTAMP_T, out, &ts, "%Y-%m-%d %H:%M:%S", 1);
  EXPECT_STREQ(out.StrGet(), "2000-01-01 10:30:15");
  d_Date date(2000, 1, 1);
  mgr.PrintToNxString(D_DATE_T, out, &date, nullptr, 1);
  EXPECT_STREQ(out.StrGet(), "Sat Jan 01");
  // The day count may lack the leading zero that printing adds. The result is 172800 + 10800 + 240
  // + 5 = 183845 seconds.
  NxString in("2 days, 03 hours, 04 minutes, 05 seconds");
  EXPECT_NE(mgr.ScanFromNxString(D_INTERVAL_T, &interval, in, nullptr, 1), nullptr);
  EXPECT_FLOAT_EQ(interval.seconds(), 2 * 86400 + 3 * 3600 + 4 * 60 + 5);
  d_Time t(0, 0, 0.0f);
  // 12 PM must stay 12; adding twelve hours as for other pm times would give 24.
  NxString noon("12:15:30 PM");
  EXPECT_NE(mgr.ScanFromNxString(D_TIME_T, &t, noon, nullptr, 1), nullptr);
  EXPECT_EQ(t.hour(), 12);
  EXPECT_EQ(t.minute(), 15);
  EXPECT_EQ(t.whole_seconds(), 30);
}

// --- conversions ---

// The strings of a conversion of one value, joined by "|".
std::string ConvertTo(NxTypeMgr& mgr, char id, const void* values, u32 count) {
  NxTypeConvertData* record = mgr.ConvertTo(id, values, count);
  std::string text;
  for (u32 i = 0; i < count; ++i) {
    NxString* s = record->GetString(static_cast<int>(i));
    if (i != 0) text += "|";
    // A null string gets its own mark, so it cannot be confused with an empty one. The text is
    // copied before the record is deleted.
    text += s->IsNullValue() ? "<null>" : s->StrGet();
  }
  delete record;
  return text;
}

template <class T>
T ConvertFrom(NxTypeMgr& mgr, char id, const char* text) {
  // The string is created through the manager and handed to the record; this helper then deletes
  // the record and not the string.
  NxString* s = static_cast<NxString*>(mgr.Create(NxSTRING_T, 1));
  if (text != nullptr) {
    *s = text;
  } else {
    // Null text sets a null string, which many types convert differently from "".
    s->SetNullValue();
  }
  NxTypeConvertData* record = NxTypeConvertData::Make(NxSTRING_T, 1, s, nullptr);
  void* values = mgr.ConvertFrom(id, record, 1);
  // The value is copied out before the manager releases the array. T must be the class that
  // belongs to the type id, since the cast cannot check it.
  const T v = *static_cast<T*>(values);
  mgr.Delete(id, values, 1);
  delete record;
  return v;
}

TEST(DateTextTest, ConversionsOfTheNxTypes) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const NxDate dates[2] = {NxDate(2000, 1, 1), NxDate::NullValue()};
  // 2451545 is the Julian day number of January 1, 2000. A null entry becomes a null string
  // without disturbing its neighbor.
  EXPECT_EQ(ConvertTo(mgr, NxDATE_T, dates, 2), "2451545|<null>");
  EXPECT_TRUE(ConvertFrom<NxDate>(mgr, NxDATE_T, "2451545") == NxDate(2000, 1, 1));
  EXPECT_TRUE(ConvertFrom<NxDate>(mgr, NxDATE_T, nullptr).IsNullValue());
  // Empty text gives the default date, while the null string above gives a null date.
  EXPECT_TRUE(ConvertFrom<NxDate>(mgr, NxDATE_T, "") == NxDate::DefaultValue());
  const NxTime hour(1, 0, 0);
  EXPECT_EQ(ConvertTo(mgr, NxTIME_T, &hour, 1), "3600");
  EXPECT_TRUE(ConvertFrom<NxTime>(mgr, NxTIME_T, "3661") == NxTime(1, 1, 1));
  const NxDateTime dt(2000, 1, 1, 10, 30, 0);
  // The part after the colon is the seconds since midnight: 10 * 3600 + 30 * 60 = 37800.
  EXPECT_EQ(ConvertTo(mgr, NxDATIME_T, &dt, 1), "2451545:37800");
  EXPECT_TRUE(ConvertFrom<NxDateTime>(mgr, NxDATIME_T, "2451545:37800") == dt);
  // A missing day number leaves the date fields at 0, and the 60 seconds become one minute.
  EXPECT_TRUE(ConvertFrom<NxDateTime>(mgr, NxDATIME_T, ":60") == NxDateTime(0, 0, 0, 0, 1, 0));
  const NxDateTimeN n(2024, 3, 5, 14, 7, 9, 250);
  // The digits after the dot are a count of nanoseconds, not a decimal fraction: 250 prints as
  // ".250", and the ".5" read below means 5 nanoseconds.
  EXPECT_EQ(ConvertTo(mgr, NxDATIME_N_T, &n, 1), "2460375:50829.250");
  EXPECT_TRUE(ConvertFrom<NxDateTimeN>(mgr, NxDATIME_N_T, "2460375:50829.250") == n);
  EXPECT_TRUE(HasFields(ConvertFrom<NxDateTimeN>(mgr, NxDATIME_N_T, "0:3600.5"), 0, 1, 1, 1, 0,
                        0, 5));
  // Day 0 without any time reads as null, however it is written. With a time, as in the check
  // before, it is a real value.
  EXPECT_TRUE(ConvertFrom<NxDateTimeN>(mgr, NxDATIME_N_T, "0").IsNullValue());
  EXPECT_TRUE(ConvertFrom<NxDateTimeN>(mgr, NxDATIME_N_T, "0:0").IsNullValue());
  EXPECT_TRUE(ConvertFrom<NxDateTimeN>(mgr, NxDATIME_N_T, "").IsNullValue());
  const NxTimeSpan span(0, 0, 1, 30, 0);
  EXPECT_EQ(ConvertTo(mgr, NxTIMESPAN_T, &span, 1), "90");
  const NxTimeSpan ninety = ConvertFrom<NxTimeSpan>(mgr, NxTIMESPAN_T, "90");
  EXPECT_EQ(ninety.Minutes(), 1);
  EXPECT_EQ(ninety.Seconds(), 30);
  // A span of zero seconds also comes back as null, so it does not survive as a zero-length span.
  EXPECT_TRUE(ConvertFrom<NxTimeSpan>(mgr, NxTIMESPAN_T, "0").IsNullValue());
}

TEST(DateTextTest, ConversionsOfTheOdmgTypes) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  const d_Date date(2000, 1, 1);
  EXPECT_EQ(ConvertTo(mgr, D_DATE_T, &date, 1), "2451545");
  const d_Date back = ConvertFrom<d_Date>(mgr, D_DATE_T, "2451545");
  EXPECT_EQ(back.year(), 2000);
  EXPECT_EQ(back.day(), 1);
  const d_Timestamp ts(date, d_Time(10, 30, 0.0f));
  EXPECT_EQ(ConvertTo(mgr, D_TIMESTAMP_T, &ts, 1), "2451545:37800");
  const d_Timestamp tsBack = ConvertFrom<d_Timestamp>(mgr, D_TIMESTAMP_T, "2451545:37800");
  EXPECT_EQ(tsBack != ts, 0);
  // A null string leaves zeros in the timestamp, year and month included.
  const d_Timestamp empty = ConvertFrom<d_Timestamp>(mgr, D_TIMESTAMP_T, nullptr);
  EXPECT_EQ(empty.date().year(), 0);
  EXPECT_EQ(empty.date().month(), 0);
  // Empty text counts as day number 0, which falls in the year -4712 and converts back to "0".
  const d_Date julianZero = ConvertFrom<d_Date>(mgr, D_DATE_T, "");
  EXPECT_EQ(julianZero.year(), -4712);
  EXPECT_EQ(ConvertTo(mgr, D_DATE_T, &julianZero, 1), "0");
  // The fraction is cut toward zero, so -90.7 gives -90 and not -91.
  const d_Interval i = d_Interval::FromSeconds(-90.7f);
  EXPECT_EQ(ConvertTo(mgr, D_INTERVAL_T, &i, 1), "-90");
  EXPECT_FLOAT_EQ(ConvertFrom<d_Interval>(mgr, D_INTERVAL_T, "75").seconds(), 75.0f);
  const d_Time t(23, 59, 59.9f);
  EXPECT_EQ(ConvertTo(mgr, D_TIME_T, &t, 1), "86399");
  // Negative seconds count back from midnight: -10 is 23:59:50.
  EXPECT_EQ(ConvertFrom<d_Time>(mgr, D_TIME_T, "-10").hour(), 23);
}

}  // namespace

// Stored values hold any bits: floats beyond every integer range, seconds
// fields beyond a byte with their hundredths. Printing and converting them
// take the integer parts in range (the undefined-behaviour checks of the
// debug build catch any conversion that does not).
TEST(DateTextTest, OutOfRangeFloatsPrintAndConvertWithoutOverflow) {
  NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  // The last value lies just above 2^63, about 9.22e18, so it is the closest one that no longer
  // fits a signed 64-bit integer.
  const float seconds[] = {1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 9.3e18f};
  for (float s : seconds) {
    SCOPED_TRACE(s);
    u8 stored[4];
    // Copying the raw bytes forms the stored image directly, without passing the value through a
    // constructor.
    std::memcpy(stored, &s, 4);
    NxString out;
    mgr.PrintToNxString(D_INTERVAL_T, out, stored, nullptr, 1);
    // No particular text is required for such values, only that the conversion finishes and yields
    // some.
    EXPECT_FALSE(ConvertTo(mgr, D_INTERVAL_T, stored, 1).empty());
  }
  // Zone 0:00, 1:02, 127 seconds and 127 hundredths: 128.27 seconds.
  u8 time[6] = {0, 0, 1, 2, 127, 127};
  NxString out;
  // 127 seconds and 127 hundredths carry into 128.27, so the whole seconds no longer fit a signed
  // byte.
  mgr.PrintToNxString(D_TIME_T, out, time, "%S", 1);
  EXPECT_FALSE(out.IsNullValue());

  // Text to a time span: 11111111113 seconds are 1.1e19 nanoseconds.
  for (const char* text : {"11111111113", "-11111111113", "1e300", "-1e300"}) {
    SCOPED_TRACE(text);
    const NxTimeSpan span = ConvertFrom<NxTimeSpan>(mgr, NxTIMESPAN_T, text);
    EXPECT_FALSE(span.IsNullValue());
    // The exact total is not checked, since the larger inputs exceed any integer count of seconds;
    // what must survive is the sign.
    EXPECT_EQ(span.GetTotalSeconds() > 0, text[0] != '-');
  }
  NxTimeSpan exact(0, 0, 0, 0, 0, 0, 0);
  // Seconds and nanoseconds are kept apart, so the total stays exact although the same span
  // counted in nanoseconds would overflow 64 bits. The half is exact in binary and gives
  // 500000000.
  exact.AddSeconds(11111111113.5);
  EXPECT_EQ(exact.GetTotalSeconds(), 11111111113);
  EXPECT_EQ(exact.NanoSeconds(), 500000000);
}
