// Type functions of d_Date, d_Time, d_Timestamp and d_Interval.
#include "typemgr/odmg_types.h"

#include <cmath>
#include <cstring>
#include <new>

#include "inc/tools/nxbyteorder.h"
#include "typemgr/date_types.h"

namespace nx_typemgr {

namespace {

// Moves arrays of dates, times, timestamps and intervals between their memory and stored forms,
// and compares, hashes, fills and steps their values. The compare and hash functions split on the
// format: memory values are copied into objects by ReadMemory and use the class's own operators
// and accessors, while stored bytes are read directly in the format's byte order. A timestamp
// reuses the date helpers on its first four bytes and the time helpers from offset 4. The value
// selectors work in place on memory values and refuse other formats.
template <class T>
T ReadMemory(const u8* p) {
  T v = T(0, 0, 0);
  std::memcpy(static_cast<void*>(&v), p, sizeof(T));
  return v;
}

// A timestamp has no field constructor; it is read over a zero date and a
// midnight time.
template <>
d_Timestamp ReadMemory<d_Timestamp>(const u8* p) {
  d_Timestamp v(d_Date(0, 0, 0), d_Time(0, 0, 0.0f, 0, 0));
  std::memcpy(static_cast<void*>(&v), p, sizeof(v));
  return v;
}

// Only the year depends on byte order; month and day are single bytes. The offsets rest on the
// memory layout of a date, a two-byte year followed by month and day, so reordering those members
// would break the stored form.
void StoreDate(u8* out, const u8* memory, bool big) {
  i16 year;
  std::memcpy(&year, memory, 2);
  PutU16(out, static_cast<u16>(year), big);
  out[2] = memory[2];
  out[3] = memory[3];
}

// Mirrors StoreDate: the year is decoded into native order and copied bytewise, which puts no
// alignment demand on the target.
void LoadDate(u8* memory, const u8* image, bool big) {
  const i16 year = static_cast<i16>(GetU16(image, big));
  std::memcpy(memory, &year, 2);
  memory[2] = image[2];
  memory[3] = image[3];
}

// Stored dates: the second operand's wildcard year, month and day (unless
// the option ignores wildcards) leave the field out.
int CompareStoredDate(const u8* p1, const u8* p2, bool big, u16 option) {
  const bool ignore = (option & NxCMP_IGNOREWILDCARDS) != 0;
  // Kept unsigned for the wildcard test, while the comparison reads the same bits as a signed
  // year. 0xFFFF is therefore either the wildcard or, when wildcards are ignored, the year -1.
  const u16 year2 = GetU16(p2, big);
  const int years = ThreeWay<int>(static_cast<i16>(GetU16(p1, big)), static_cast<i16>(year2));
  // A wildcard year lets a difference fall through to month and day. Comparing 2001-05-07 with
  // year 0xFFFF, month 5, day 255 passes here, finds equal months and returns 0.
  if (years != 0 && (ignore || year2 != 0xFFFF)) return years;
  const bool anyMonth = !ignore && p2[2] == 0xFF;
  const bool anyDay = !ignore && p2[3] == 0xFF;
  // Month and day compare as signed bytes, so when wildcards are ignored a stored 255 counts as -1
  // and ranks below every real month or day.
  const int months = ThreeWay<int>(static_cast<i8>(p1[2]), static_cast<i8>(p2[2]));
  const int days = ThreeWay<int>(static_cast<i8>(p1[3]), static_cast<i8>(p2[3]));
  // A wildcard month still leaves the day to decide, so one operand can mean the 7th of any month.
  if (anyMonth) return anyDay ? 0 : days;
  if (anyDay) return months;
  return months != 0 ? months : days;
}

// Compares the six signed bytes in stored order, so the zone decides before the clock: 10:00 in
// zone 1 ranks above 23:00 in zone 0. Hundredths count as well, unlike in d_Time's operator!=.
int CompareStoredTime(const u8* p1, const u8* p2) {
  for (int i = 0; i < 6; ++i) {
    const int r = ThreeWay<int>(static_cast<i8>(p1[i]), static_cast<i8>(p2[i]));
    if (r != 0) return r;
  }
  return 0;
}

// Packs the date into one word without overlap: 2000-01-02 gives 0x07D00102. The year is widened
// with its sign and shifted as unsigned, so negative years are well defined and their upper bits
// simply drop out.
u32 DateKey(i16 year, u8 month, u8 day) {
  return (static_cast<u32>(static_cast<i32>(year)) << 16) + (static_cast<u32>(month) << 8) + day;
}

u32 DateKeyStored(const u8* p, bool big) {
  return DateKey(static_cast<i16>(GetU16(p, big)), p[2], p[3]);
}

u32 DateKeyMemory(const u8* p) {
  const d_Date d = ReadMemory<d_Date>(p);
  return DateKey(d.year(), static_cast<u8>(d.month()), static_cast<u8>(d.day()));
}

// Mixes all six bytes, zone and hundredths included, shifting four bits per byte. In zone 0,
// 1:02:03.00 gives 0x1230.
u32 TimeKeyStored(const u8* p) {
  u32 h = (static_cast<u32>(p[0]) << 4) ^ p[1];
  for (int i = 2; i < 6; ++i) h = (h << 4) ^ p[i];
  return h;
}

// Uses hour, minute and whole seconds, so times that d_Time's operator!= treats as equal share a
// key. For 1:02:03 this is 0x01020003, not the stored form's 0x1230, so hashes of the two forms
// must not be mixed.
u32 TimeKeyMemory(const u8* p) {
  const d_Time t = ReadMemory<d_Time>(p);
  const i16 seconds = static_cast<i16>(std::trunc(t.second()));
  return (static_cast<u32>(t.hour()) << 24) + (static_cast<u32>(t.minute()) << 16) +
         static_cast<u32>(static_cast<i32>(seconds));
}

// The date of Julian day 0, what an empty text converts to.
d_Date JulianDayZero() { return d_Date(0, 0, 0).setAbsDate(-1); }

// One hundredth of a second later on the local clock of the time; false
// when that passes midnight. Counted in whole hundredths (the float seconds
// of the interval arithmetic cannot hold every hundredth of a day).
bool NextHundredth(d_Time& t) {
  const int total =
      ((t.hour() * 60 + t.minute()) * 60 + t.whole_seconds()) * 100 + t.hundredths() + 1;
  // The last hundredth of the day, 23:59:59.99, reaches exactly 8640000 and is refused with the
  // time unchanged, leaving the caller to decide about the next day.
  if (total >= 8640000 || total < 0) return false;
  // The memory layout: zone hour, zone minute, hour and minute fields
  // (zone included), second, hundredths.
  const u8 raw[6] = {static_cast<u8>(t.tz_hour()), static_cast<u8>(t.tz_minute()),
                     static_cast<u8>(t.tz_hour() + total / 360000),
                     static_cast<u8>(t.tz_minute() + total / 6000 % 60),
                     static_cast<u8>(total / 100 % 60), static_cast<u8>(total % 100)};
  // The bytes are written directly because the constructor takes float seconds and cuts them:
  // 0.29f is slightly below 0.29 and would come back as 28 hundredths, so stepping could stall.
  std::memcpy(static_cast<void*>(&t), raw, sizeof(raw));
  return true;
}

}  // namespace

// --- d_Date ---

u32 d_DateStore(void* target, const void* values, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  for (u32 i = 0; i < count; ++i) {
    // Memory and stored dates are both four bytes wide, so one index steps through both arrays.
    StoreDate(static_cast<u8*>(target) + 4 * i, static_cast<const u8*>(values) + 4 * i, big);
  }
  return count * kDDateStoredSize;
}

u32 d_DateLoad(void* values, const void* image, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  for (u32 i = 0; i < count; ++i) {
    LoadDate(static_cast<u8*>(values) + 4 * i, static_cast<const u8*>(image) + 4 * i, big);
  }
  return count * kDDateStoredSize;
}

u32 d_DateSizeGet(const void*, u8, u8, u32 count) { return count * kDDateStoredSize; }
// A null takes the full width of a value, so the size never depends on the content.
u32 d_DateNullSizeGet(u32 count) { return count * kDDateStoredSize; }

int d_DateCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning) {
  if (IsMemoryFormat(format)) {
    return CompareWalk(sizeof(d_Date), length1, values1, length2, values2, count, warning,
                       [](const u8* a, const u8* b) {
                         // On this path operator!= supplies the signed order and the option is not
                         // consulted; wildcards are a matter of the stored comparison.
                         return ReadMemory<d_Date>(a) != ReadMemory<d_Date>(b);
                       });
  }
  const bool big = NxIsBigEndianIntFormat(format);
  return CompareWalk(kDDateStoredSize, length1, values1, length2, values2, count, warning,
                     [big, option](const u8* a, const u8* b) {
                       return CompareStoredDate(a, b, big, option);
                     });
}

u32 d_DateHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  const bool memory = IsMemoryFormat(format);
  const bool big = NxIsBigEndianIntFormat(format);
  // The walk steps by the stored size for memory values too, which is right only while a date
  // occupies four bytes in memory.
  return HashWalk(kDDateStoredSize, length, values, count, warning, [memory, big](const u8* p) {
    return memory ? DateKeyMemory(p) : DateKeyStored(p, big);
  });
}

u32 d_DateTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(d_Date), d_DateAssignment, &d_DateLoad, &d_DateStore);
}

void d_DateConstructor(void* values, u32 count, u32) { ConstructEach<d_Date>(values, count); }

void* d_DateDefaultValue(u32 count, int) { return NewFilled(count, JulianDayZero()); }

int NxGetValued_Date(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  d_Date& d = *static_cast<d_Date*>(value);
  switch (selector) {
    case VALUE_MIN:
      // The lowest year an i16 holds, with month and day 0, which rank below any real month or
      // day.
      d = d_Date(-32768, 0, 0);
      return 0;
    case VALUE_NOW:
      d = d_Date::current();
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD: {
      // The step is made on a copy so that a refusal leaves the caller's value alone. After
      // 32767-12-31 the 16-bit year wraps to a negative one, the result no longer ranks higher,
      // and the warning is returned.
      d_Date next = d;
      next++;
      if ((next != d) <= 0) return WRN_NX_NO_SUCH_VALUE;
      d = next;
      return 0;
    }
    default:
      return ERR_NX_NOT_IMPL;
  }
}

// --- d_Time ---

u32 d_TimeStore(void* target, const void* values, u8, u32 count) {
  // Each field is a single byte, so the stored form equals the memory bytes and the format's byte
  // order has no effect. The count is widened before the multiplication.
  std::memcpy(target, values, static_cast<size_t>(count) * kDTimeStoredSize);
  return count * kDTimeStoredSize;
}

u32 d_TimeLoad(void* values, const void* image, u8, u32 count) {
  std::memcpy(values, image, static_cast<size_t>(count) * kDTimeStoredSize);
  return count * kDTimeStoredSize;
}

u32 d_TimeSizeGet(const void*, u8, u8, u32 count) { return count * kDTimeStoredSize; }
u32 d_TimeNullSizeGet(u32 count) { return count * kDTimeStoredSize; }

int d_TimeCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16, u32 count, int& warning) {
  if (IsMemoryFormat(format)) {
    return CompareWalk(sizeof(d_Time), length1, values1, length2, values2, count, warning,
                       [](const u8* a, const u8* b) {
                         // Here the order comes from hour, minute and whole seconds; the stored
                         // comparison below ranks all six bytes instead.
                         return ReadMemory<d_Time>(a) != ReadMemory<d_Time>(b);
                       });
  }
  return CompareWalk(kDTimeStoredSize, length1, values1, length2, values2, count, warning,
                     &CompareStoredTime);
}

u32 d_TimeHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  const bool memory = IsMemoryFormat(format);
  return HashWalk(kDTimeStoredSize, length, values, count, warning, [memory](const u8* p) {
    return memory ? TimeKeyMemory(p) : TimeKeyStored(p);
  });
}

u32 d_TimeTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(d_Time), d_TimeAssignment, &d_TimeLoad, &d_TimeStore);
}

void d_TimeConstructor(void* values, u32 count, u32) { ConstructEach<d_Time>(values, count); }

// Midnight in the default zone as set at the time of the call, since the constructor from seconds
// reads that setting.
void* d_TimeDefaultValue(u32 count, int) { return NewFilled(count, d_Time(0)); }

int NxGetValued_Time(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  d_Time& t = *static_cast<d_Time*>(value);
  switch (selector) {
    case VALUE_MIN:
      t = d_Time(0);
      return 0;
    case VALUE_NOW:
      t = d_Time::current();
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      // There is no successor for 23:59:59.99: a bare time does not wrap to midnight, because the
      // result would rank lower than the value it came from.
      return NextHundredth(t) ? 0 : WRN_NX_NO_SUCH_VALUE;
    default:
      return ERR_NX_NOT_IMPL;
  }
}

// --- d_Timestamp ---

u32 d_TimestampStore(void* target, const void* values, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  for (u32 i = 0; i < count; ++i) {
    u8* out = static_cast<u8*>(target) + kDTimestampStoredSize * i;
    // Source and target advance by their own widths, the memory size and the stored 10 bytes, so
    // the loop does not depend on the two being equal.
    const u8* in = static_cast<const u8*>(values) + sizeof(d_Timestamp) * i;
    StoreDate(out, in, big);
    // The time follows the four date bytes at the same offset in both forms and needs no
    // conversion, being single bytes.
    std::memcpy(out + 4, in + 4, kDTimeStoredSize);
  }
  return count * kDTimestampStoredSize;
}

u32 d_TimestampLoad(void* values, const void* image, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  for (u32 i = 0; i < count; ++i) {
    u8* out = static_cast<u8*>(values) + sizeof(d_Timestamp) * i;
    const u8* in = static_cast<const u8*>(image) + kDTimestampStoredSize * i;
    LoadDate(out, in, big);
    std::memcpy(out + 4, in + 4, kDTimeStoredSize);
  }
  return count * kDTimestampStoredSize;
}

u32 d_TimestampSizeGet(const void*, u8, u8, u32 count) { return count * kDTimestampStoredSize; }
u32 d_TimestampNullSizeGet(u32 count) { return count * kDTimestampStoredSize; }

int d_TimestampCompare(u8 format, u32 length1, const void* values1, u32 length2,
                       const void* values2, u16 option, u32 count, int& warning) {
  if (IsMemoryFormat(format)) {
    return CompareWalk(sizeof(d_Timestamp), length1, values1, length2, values2, count, warning,
                       [](const u8* a, const u8* b) {
                         return ReadMemory<d_Timestamp>(a) != ReadMemory<d_Timestamp>(b);
                       });
  }
  const bool big = NxIsBigEndianIntFormat(format);
  return CompareWalk(kDTimestampStoredSize, length1, values1, length2, values2, count, warning,
                     [big, option](const u8* a, const u8* b) {
                       const int r = CompareStoredDate(a, b, big, option);
                       // The time is looked at only when the dates tie. A wildcard date can
                       // therefore match while the time still separates the two; the time bytes
                       // themselves know no wildcard.
                       return r != 0 ? r : CompareStoredTime(a + 4, b + 4);
                     });
}

u32 d_TimestampHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  const bool memory = IsMemoryFormat(format);
  const bool big = NxIsBigEndianIntFormat(format);
  return HashWalk(kDTimestampStoredSize, length, values, count, warning,
                  [memory, big](const u8* p) {
                    // The date key and the time key are combined by exclusive or, so the stored
                    // and memory forms differ here just as their time keys do.
                    return memory ? DateKeyMemory(p) ^ TimeKeyMemory(p + 4)
                                  : DateKeyStored(p, big) ^ TimeKeyStored(p + 4);
                  });
}

u32 d_TimestampTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(d_Timestamp), d_TimestampAssignment, &d_TimestampLoad,
                       &d_TimestampStore);
}

void d_TimestampConstructor(void* values, u32 count, u32) {
  ConstructEach<d_Timestamp>(values, count);
}

void* d_TimestampDefaultValue(u32 count, int) {
  return NewFilled(count, d_Timestamp(JulianDayZero(), d_Time(0)));
}

int NxGetValued_Timestamp(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  d_Timestamp& ts = *static_cast<d_Timestamp*>(value);
  switch (selector) {
    case VALUE_MIN:
      ts = d_Timestamp(d_Date(0, 0, 0), d_Time(0, 0, 0.0f));
      return 0;
    case VALUE_NOW:
      ts = d_Timestamp::current();
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD: {
      d_Timestamp next = ts;
      // Works on a copy, and only the passing of midnight touches the date: 2000-12-31 23:59:59.99
      // becomes 2001-01-01 00:00:00.00.
      if (!NextHundredth(next.time())) {
        next.date()++;
        // The zone is passed on explicitly; the three-argument constructor would put the new
        // midnight into the default zone.
        next.time() = d_Time(0, 0, 0.0f, static_cast<short>(ts.time().tz_hour()),
                             static_cast<short>(ts.time().tz_minute()));
      }
      ts = next;
      return 0;
    }
    default:
      return ERR_NX_NOT_IMPL;
  }
}

// --- d_Interval ---

u32 d_IntervalStore(void* target, const void* values, u8 format, u32 count) {
  // Only the low four bits of the format are handed on.
  return static_cast<u32>(FloatStore(target, values, format & 0x0F, static_cast<int>(count)));
}

u32 d_IntervalLoad(void* values, const void* image, u8 format, u32 count) {
  // Loading uses the same routine as storing with the arrays exchanged, since reordering the bytes
  // of a float is its own inverse.
  return static_cast<u32>(FloatStore(values, image, format & 0x0F, static_cast<int>(count)));
}

void d_IntervalConstructor(void* values, u32 count, u32) {
  ConstructEach<d_Interval>(values, count);
}

void* d_IntervalDefaultValue(u32 count, int) { return NewFilled(count, d_Interval()); }

int NxGetValued_Interval(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  d_Interval& i = *static_cast<d_Interval*>(value);
  switch (selector) {
    case VALUE_MIN:
      i = d_Interval();
      return 0;
    case VALUE_NOW:
      // Reports success and leaves the interval as it was, because a duration has no current
      // value.
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD: {
      const d_Interval next = i + d_Interval::FromSeconds(0.01f);
      // A float cannot resolve a hundredth at large sizes: from 262144 seconds, about three days,
      // neighbouring values lie 0.03125 apart and adding 0.01 rounds back to the same number. The
      // negated test also catches a value that is not a number.
      if (!(next.seconds() > i.seconds())) return WRN_NX_NO_SUCH_VALUE;
      i = next;
      return 0;
    }
    default:
      return ERR_NX_NOT_IMPL;
  }
}

}  // namespace nx_typemgr
