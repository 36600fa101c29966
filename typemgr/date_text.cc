// Conversions of the date and time types to and from conversion records of
// strings: day numbers, seconds of the day, their combinations, and the
// ODMG Julian day numbers.
#include "typemgr/date_text.h"

#include <cmath>
#include <string>

#include "inc/nxdatime.h"
#include "inc/nxodmgdate.h"
#include "inc/nxstring.h"
#include "typemgr/date_types.h"
#include "typemgr/odmg_types.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

namespace {

// The leading integer of a text, read as the string's integer cast reads it.
int IntegerOf(const std::string& text) { return static_cast<int>(NxString(text.c_str())); }

void SetText(NxString& s, const std::string& text) { s = text.c_str(); }

// The text after the first occurrence of c; npos-safe.
bool After(const std::string& text, char c, std::string& rest, size_t* at = nullptr) {
  // Leaves rest and at as they were when c is missing. A text that ends in c answers true with an
  // empty rest, so the callers test rest.empty() apart from the result.
  const size_t i = text.find(c);
  if (i == std::string::npos) return false;
  if (at != nullptr) *at = i;
  rest = text.substr(i + 1);
  return true;
}

// Unchecked access: values must point to an array of T that reaches at least to element i.
template <class T>
T& At(void* values, u32 i) {
  return static_cast<T*>(values)[i];
}

template <class T>
const T& At(const void* values, u32 i) {
  return static_cast<const T*>(values)[i];
}

// The conversion record of count values of T: null values give null
// strings, the others `textOf(value)`.
template <class T, class TextOf>
NxTypeConvertData* ConvertTextsTo(const void* values, u32 count, TextOf textOf) {
  // textOf is called for values that are not null, so the formatters below need no null test of
  // their own. The ODMG types call ConvertEachTo directly, because they have no null value to test
  // for.
  return ConvertEachTo(count, [values, textOf](NxString& s, u32 i) {
    const T& v = At<T>(values, i);
    if (v.IsNullValue()) {
      s.SetNullValue();
    } else {
      SetText(s, textOf(v));
    }
  });
}

}  // namespace

// --- NxDate, NxTime, NxDateTime ---

NxTypeConvertData* NxDateConvertToNxString(const void* values, u32 count) {
  return ConvertTextsTo<NxDate>(values, count,
                                [](const NxDate& d) { return std::to_string(d.dayabs()); });
}

void* NxDateConvertFromNxString(NxTypeConvertData* record, u32 count) {
  // A null s stands for a null or missing string and becomes the null date; any other string is
  // read as the day number that NxDateConvertToNxString wrote with dayabs().
  return ConvertEachFrom(record, count, NxDateCreate, [](void* v, u32 i, const NxString* s) {
    At<NxDate>(v, i) = s == nullptr ? NxDate::NullValue() : NxDate(static_cast<int>(*s));
  });
}

NxTypeConvertData* NxTimeConvertToNxString(const void* values, u32 count) {
  return ConvertTextsTo<NxTime>(
      values, count, [](const NxTime& t) { return std::to_string(static_cast<i32>(t)); });
}

void* NxTimeConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, NxTimeCreate, [](void* v, u32 i, const NxString* s) {
    At<NxTime>(v, i) = s == nullptr ? NxTime::NullValue() : NxTime(static_cast<int>(*s));
  });
}

NxTypeConvertData* NxDateTimeConvertToNxString(const void* values, u32 count) {
  // Day number 12 at 01:00:00 gives "12:3600".
  return ConvertTextsTo<NxDateTime>(values, count, [](const NxDateTime& dt) {
    return std::to_string(dt.dayabs()) + ":" + std::to_string(static_cast<i32>(dt.Time()));
  });
}

void* NxDateTimeConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, NxDateTimeCreate, [](void* v, u32 i, const NxString* s) {
    NxDateTime& dt = At<NxDateTime>(v, i);
    if (s == nullptr) {
      dt = NxDateTime::NullValue();
      return;
    }
    const std::string text = ScanText(*s);
    // The leading integer ends at the colon, so "12:3600" gives day 12 here. The time starts at
    // midnight, which is what a text without a colon keeps.
    dt = NxDateTime(NxDate(IntegerOf(text)), NxTime(0, 0, 0));
    std::string rest;
    size_t colon = 0;
    if (After(text, ':', rest, &colon)) {
      // With nothing before the colon, as in ":3600", the date fields become 0 instead of the date
      // that day number 0 stands for.
      if (colon == 0) dt.Date() = NxDate(0, 0, 0);
      // "12:" ends at the colon and keeps midnight from above.
      if (!rest.empty()) dt.Time().SetSecondsAbs(IntegerOf(rest));
    }
  });
}

// --- NxDateTimeN and NxTimeSpan ---

NxTypeConvertData* NxDateTimeNConvertToNxString(const void* values, u32 count) {
  return ConvertTextsTo<NxDateTimeN>(values, count, [](const NxDateTimeN& n) {
    std::string text = std::to_string(n.Date().dayabs()) + ":" +
                       std::to_string(static_cast<i32>(n.Time()));
    // The nanoseconds are written as a plain count, without leading zeros: 5 ns give ".5".
    // NxDateTimeNConvertFromNxString reads that back as 5 ns, not as half a second, so both sides
    // must keep to this form.
    if (n.NanoSeconds() > 0) text += "." + std::to_string(n.NanoSeconds());
    return text;
  });
}

void* NxDateTimeNConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, NxDateTimeNCreate, [](void* v, u32 i, const NxString* s) {
    NxDateTimeN& n = At<NxDateTimeN>(v, i);
    // The value starts null and its parts are filled in one by one, so that a text with nothing
    // but zeros can leave it null.
    n = NxDateTimeN::NullValue();
    if (s == nullptr) return;
    const std::string text = ScanText(*s);
    const int days = IntegerOf(text);
    // Day 0 is not decided yet: the date stays null until the seconds or nanoseconds turn out not
    // to be zero, and then becomes ZeroValue() below.
    if (days != 0) n.Date() = NxDate(days);
    std::string rest;
    size_t colon = 0;
    if (!After(text, ':', rest, &colon)) {
      // A day number alone, as in "12", means midnight of that day.
      if (days != 0) n.Time() = NxTime(0, 0, 0);
      return;
    }
    // Zeros alone (such as 0 or 0:0) leave the value null.
    if (colon == 0) n.Date() = NxDate(0, 0, 0);
    if (rest.empty()) return;
    const int seconds = IntegerOf(rest);
    // "0:30" is a real value, so the time becomes 30 seconds and the date ZeroValue(). "12:0"
    // comes in through its day number and gets midnight.
    if (seconds != 0 || days != 0) {
      n.Time() = NxTime(seconds);
      if (days == 0) n.Date() = NxDate::ZeroValue();
    }
    std::string fraction;
    if (After(rest, '.', fraction) && !fraction.empty()) {
      const int nanos = IntegerOf(fraction);
      // "0:0.7" skipped the branch above, since its day and seconds are both 0. Its 7 nanoseconds
      // still make it a real value, so the time and the date have to be filled in here as well.
      if (seconds != 0 || days != 0 || nanos != 0) {
        n.NanoSeconds() = nanos;
        if (seconds == 0) n.Time() = NxTime(0, 0, 0);
        if (days == 0) n.Date() = NxDate::ZeroValue();
      }
    }
  });
}

NxTypeConvertData* NxTimeSpanConvertToNxString(const void* values, u32 count) {
  return ConvertEachTo(count, [values](NxString& s, u32 i) {
    const NxTimeSpan& span = At<NxTimeSpan>(values, i);
    if (span.IsNullValue()) {
      s.SetNullValue();
    } else {
      // The fraction of a second is part of the floating number, so a span needs no separate
      // nanosecond part as NxDateTimeN does.
      s = NxString(span.GetTotalSeconds_f());
    }
  });
}

void* NxTimeSpanConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, NxTimeSpanCreate, [](void* v, u32 i, const NxString* s) {
    NxTimeSpan& span = At<NxTimeSpan>(v, i);
    span = NxTimeSpan::NullValue();
    const double d = s != nullptr ? static_cast<double>(*s) : 0.0;
    // A missing string counts as 0.0. Zero, infinity and NaN all leave the span null; the total is
    // set from a finite number other than zero.
    if (d != 0.0 && std::isfinite(d)) span.SetTotalSeconds(d);
  });
}

// --- ODMG ---

namespace {

// Fractions of a second are dropped: 01:02:03.5 gives 3600 + 120 + 3 = 3723.
int SecondsOfDay(const d_Time& t) {
  return t.hour() * 3600 + t.minute() * 60 + t.whole_seconds();
}

}  // namespace

NxTypeConvertData* d_DateConvertToNxString(const void* values, u32 count) {
  return ConvertEachTo(count, [values](NxString& s, u32 i) {
    // The text is one higher than getAbsDate(). The reading side takes the same 1 off again, so
    // the two offsets must change together.
    SetText(s, std::to_string(At<d_Date>(values, i).getAbsDate() + 1));
  });
}

void* d_DateConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, d_DateCreate, [](void* v, u32 i, const NxString* s) {
    d_Date& d = At<d_Date>(v, i);
    // Sets all fields to 0 first, which is the result for a null string.
    d = d_Date(0, 0, 0);
    if (s != nullptr) d.setAbsDate(static_cast<int>(*s) - 1);
  });
}

NxTypeConvertData* d_TimeConvertToNxString(const void* values, u32 count) {
  return ConvertEachTo(count, [values](NxString& s, u32 i) {
    SetText(s, std::to_string(SecondsOfDay(At<d_Time>(values, i))));
  });
}

void* d_TimeConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, d_TimeCreate, [](void* v, u32 i, const NxString* s) {
    At<d_Time>(v, i) = s != nullptr ? d_Time(static_cast<int>(*s)) : d_Time(0, 0, 0.0f);
  });
}

NxTypeConvertData* d_TimestampConvertToNxString(const void* values, u32 count) {
  return ConvertEachTo(count, [values](NxString& s, u32 i) {
    const d_Timestamp& ts = At<d_Timestamp>(values, i);
    SetText(s, std::to_string(ts.date().getAbsDate() + 1) + ":" +
                   std::to_string(SecondsOfDay(ts.time())));
  });
}

void* d_TimestampConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, d_TimestampCreate, [](void* v, u32 i, const NxString* s) {
    d_Timestamp& ts = At<d_Timestamp>(v, i);
    // Both halves start at 0: a null string keeps them, and a text without a colon keeps the time.
    ts = d_Timestamp(d_Date(0, 0, 0), d_Time(0, 0, 0.0f));
    if (s == nullptr) return;
    const std::string text = ScanText(*s);
    ts.date().setAbsDate(IntegerOf(text) - 1);
    std::string rest;
    size_t colon = 0;
    if (After(text, ':', rest, &colon)) {
      // Must come after setAbsDate: for ":60" the line above has set the date from a day number
      // that is not there, and this puts the zero fields back.
      if (colon == 0) ts.date() = d_Date(0, 0, 0);
      if (!rest.empty()) ts.time() = d_Time(IntegerOf(rest));
    }
  });
}

NxTypeConvertData* d_IntervalConvertToNxString(const void* values, u32 count) {
  return ConvertEachTo(count, [values](NxString& s, u32 i) {
    SetText(s, std::to_string(ToInteger(At<d_Interval>(values, i).seconds())));
  });
}

void* d_IntervalConvertFromNxString(NxTypeConvertData* record, u32 count) {
  return ConvertEachFrom(record, count, d_IntervalCreate, [](void* v, u32 i, const NxString* s) {
    // The text is read as a whole number before it becomes a float, so a fraction in it is not
    // taken over. A null string gives an interval of 0 seconds.
    At<d_Interval>(v, i) = d_Interval::FromSeconds(
        s != nullptr ? static_cast<float>(static_cast<int>(*s)) : 0.0f);
  });
}

}  // namespace nx_typemgr
