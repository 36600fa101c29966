// Index bounds and selectivity of predicates on the date and time types:
// NxDate, NxTime, NxDateTime, NxDateTimeN and NxTimeSpan (wildcard fields
// widen the bounds and set NxCMP_WLD), and the ODMG d_Date, d_Time and
// d_Timestamp (exact counts over a number per value).
//
// A key that the bounds object already holds may come from an earlier
// predicate of the same search. The members only ever widen such a key:
// they write the replacements of wildcard fields into it and nothing else,
// so that a later predicate never narrows what an earlier one bounded.
#include "typemgr/date_bounds.h"

#include <algorithm>
#include <cstring>

#include "typemgr/date_types.h"
#include "typemgr/index_bounds.h"

namespace nx_typemgr {

namespace {

constexpr u8 kWildByte = 0xFF;
constexpr u16 kWildYear = 0xFFFF;
constexpr u8 kLowByte = 0x80;   // -128
constexpr u8 kHighByte = 0x7F;  // 127

i16 Year(const u8* p, bool big) { return static_cast<i16>(GetU16(p, big)); }

// The keys of the bounds, each null when absent (or no bounds given).
struct Keys {
  u8* lower = nullptr;
  u8* upper = nullptr;
  explicit Keys(NxIdxBounds* b) {
    if (b != nullptr) {
      lower = b->lowerKey;
      upper = b->upperKey;
    }
  }
};

// The time-of-day bytes of a pattern: from the first wildcard byte on
// (unless wildcards are ignored) every byte becomes -128 in the low and 127
// in the high pattern. Returns true when a wildcard was met; `wild` starts
// out true when an earlier field was a wildcard already.
bool SpreadBytes(const u8* value, u32 n, bool honour, bool wild, u8* low, u8* high, Keys keys,
                 u32 offset) {
  for (u32 i = 0; i < n; ++i) {
    if (honour && value[i] == kWildByte) wild = true;
    if (wild) {
      low[i] = kLowByte;
      high[i] = kHighByte;
      if (keys.lower != nullptr) keys.lower[offset + i] = kLowByte;
      if (keys.upper != nullptr) keys.upper[offset + i] = kHighByte;
    } else {
      low[i] = high[i] = value[i];
    }
  }
  return wild;
}

// The number of a date-time image (date and time fields, signed).
double DateTimeNumber(const u8* p, bool big) {
  double n = Year(p, big);
  n = n * 12 + static_cast<i8>(p[2]);
  n = n * 31 + static_cast<i8>(p[3]);
  n = n * 24 + static_cast<i8>(p[4]);
  n = n * 60 + static_cast<i8>(p[5]);
  return n * 60 + static_cast<i8>(p[6]);
}

i32 TimeNumber(const u8* p) {
  return static_cast<i8>(p[0]) * 3600 + static_cast<i8>(p[1]) * 60 + static_cast<i8>(p[2]);
}

i32 DayNumberOf(i32 year, i32 month, i32 day) {
  return NxDate(static_cast<i16>(year), static_cast<i8>(month), static_cast<i8>(day)).dayabs();
}

// The date-time members: 7 date-time bytes, and nanoseconds when width is 11.
float DateTimeEval(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format, u32 count,
                   NxIdxBounds* bounds, u32 width) {
  const u16 given = op;
  op &= 0x8007;
  const bool big = NxIsBigEndianIntFormat(format);
  const bool honour = (given & NxCMP_IGNOREWILDCARDS) == 0;
  double lowest = 0, highest = 0, range = 1;
  if (keyRange != nullptr) {
    lowest = DateTimeNumber(keyRange->lowerKey, big);
    highest = DateTimeNumber(keyRange->upperKey, big);
    range = highest - lowest + 1;
  }
  SetBoundaries(bounds, value, op, count * width);
  const Keys keys(bounds);
  const u8* v = static_cast<const u8*>(value);
  u8 low[7], high[7];
  bool wild = honour && GetU16(v, big) == kWildYear;
  if (wild) {
    PutU16(low, 0x8000, big);
    PutU16(high, 0x7FFF, big);
    if (keys.lower != nullptr) PutU16(keys.lower, 0x8000, big);
    if (keys.upper != nullptr) PutU16(keys.upper, 0x7FFF, big);
  } else {
    std::memcpy(low, v, 2);
    std::memcpy(high, v, 2);
  }
  wild = SpreadBytes(v + 2, 5, honour, wild, low + 2, high + 2, keys, 2);
  if (wild) op |= NxCMP_WLD;
  if (width == NxDISKSIZE_NxDateTimeN && bounds != nullptr) {
    if (wild) {
      bounds->lowerOperator &= static_cast<NxCmpOp>(~NxCMP_EQ);
      bounds->upperOperator &= static_cast<NxCmpOp>(~NxCMP_EQ);
    }
    if (wild || (honour && GetU32(v + 7, big) == 0xFFFFFFFFu)) {
      op |= NxCMP_WLD;
      if (keys.lower != nullptr) PutU32(keys.lower + 7, 0, big);
      if (keys.upper != nullptr) PutU32(keys.upper + 7, 1000000000, big);
    }
  }
  const double n = CalcRange(op, DateTimeNumber(low, big), DateTimeNumber(high, big), lowest,
                             highest, 1.0);
  return static_cast<float>(n / range);
}

}  // namespace

float NxDateEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                         u32 count, NxIdxBounds* bounds) {
  op &= NxCMP_BASIC;
  const bool big = NxIsBigEndianIntFormat(format);
  i32 lowest = 0, highest = 0;
  if (keyRange != nullptr) {
    const u8* lo = keyRange->lowerKey;
    const u8* hi = keyRange->upperKey;
    lowest = DayNumberOf(Year(lo, big), static_cast<i8>(lo[2]), static_cast<i8>(lo[3]));
    highest = DayNumberOf(Year(hi, big), static_cast<i8>(hi[2]), static_cast<i8>(hi[3]));
  }
  const i32 range = keyRange != nullptr ? highest - lowest + 1 : 1;
  SetBoundaries(bounds, value, op, count * NxDISKSIZE_NxDate);
  const Keys keys(bounds);
  const u8* v = static_cast<const u8*>(value);
  // Day 0 (-4713-11-24) is the smallest date of the estimate.
  i32 lowYear, highYear, lowMonth, highMonth, lowDay, highDay;
  if (GetU16(v, big) == kWildYear) {
    op |= NxCMP_WLD;
    lowYear = -4713;
    highYear = 32766;
    if (keys.lower != nullptr) PutU16(keys.lower, static_cast<u16>(lowYear), big);
    if (keys.upper != nullptr) PutU16(keys.upper, static_cast<u16>(highYear), big);
  } else {
    lowYear = highYear = Year(v, big);
  }
  if (v[2] == kWildByte) {
    op |= NxCMP_WLD;
    lowMonth = lowYear == -4713 ? 11 : 1;
    highMonth = 12;
    if (keys.lower != nullptr) keys.lower[2] = static_cast<u8>(lowMonth);
    if (keys.upper != nullptr) keys.upper[2] = static_cast<u8>(highMonth);
  } else {
    lowMonth = highMonth = static_cast<i8>(v[2]);
    if (lowYear == -4713) lowMonth = std::max(lowMonth, 11);
  }
  if (v[3] == kWildByte) {
    op |= NxCMP_WLD;
    lowDay = lowYear == -4713 && lowMonth == 11 ? 24 : 1;
    highDay = DayNumberOf(highYear, highMonth + 1, 1) - DayNumberOf(highYear, highMonth, 1);
    if (keys.lower != nullptr) keys.lower[3] = static_cast<u8>(lowDay);
    if (keys.upper != nullptr) keys.upper[3] = static_cast<u8>(highDay);
  } else {
    lowDay = highDay = static_cast<i8>(v[3]);
    if (lowYear == -4713 && lowMonth == 11) lowDay = std::max(lowDay, 24);
  }
  const double n = CalcRange(op, DayNumberOf(lowYear, lowMonth, lowDay),
                             DayNumberOf(highYear, highMonth, highDay), lowest, highest, 1.0);
  return static_cast<float>(n / range);
}

float NxTimeEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 /*format*/,
                         u32 count, NxIdxBounds* bounds) {
  const u16 given = op;
  op &= 0x8007;
  i32 lowest = 0, highest = 0;
  if (keyRange != nullptr) {
    lowest = TimeNumber(keyRange->lowerKey);
    highest = TimeNumber(keyRange->upperKey);
  }
  const i32 range = keyRange != nullptr ? highest - lowest + 1 : 1;
  SetBoundaries(bounds, value, op, count * NxDISKSIZE_NxTime);
  u8 low[3], high[3];
  if (SpreadBytes(static_cast<const u8*>(value), 3, (given & NxCMP_IGNOREWILDCARDS) == 0, false,
                  low, high, Keys(bounds), 0)) {
    op |= NxCMP_WLD;
  }
  const double n = CalcRange(op, TimeNumber(low), TimeNumber(high), lowest, highest, 1.0);
  return static_cast<float>(n / range);
}

float NxDateTimeEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                             u32 count, NxIdxBounds* bounds) {
  return DateTimeEval(keyRange, op, value, format, count, bounds, NxDISKSIZE_NxDateTime);
}

float NxDateTimeNEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                              u32 count, NxIdxBounds* bounds) {
  return DateTimeEval(keyRange, op, value, format, count, bounds, NxDISKSIZE_NxDateTimeN);
}

// --- ODMG ---

namespace {

i32 DDateNumber(i32 year, i32 month, i32 day) { return ((year + 40000) * 12 + month) * 31 + day; }

i32 DTimeNumber(const u8* p) {
  return (static_cast<i8>(p[2]) * 60 + static_cast<i8>(p[3])) * 60 + static_cast<i8>(p[4]);
}

double DTimestampNumber(const u8* p, bool big) {
  return static_cast<double>(DDateNumber(Year(p, big), static_cast<i8>(p[2]),
                                         static_cast<i8>(p[3]))) *
             86400.0 +
         DTimeNumber(p + 4);
}

// The exact count of the numbers lo..lo+range-1 that satisfy the operator
// for the value number v (relative to lo).
float ExactEstimate(u16 op, double v, double range) {
  double count = 0;
  if (op & NxCMP_LT) count += v;
  if (op & NxCMP_GT) count += range - 1 - v;
  if (op & NxCMP_EQ) count += 1;
  return static_cast<float>(std::max(count, 0.0) / range);
}

}  // namespace

float d_DateEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                         u32 count, NxIdxBounds* bounds) {
  op &= NxCMP_BASIC;
  const bool big = NxIsBigEndianIntFormat(format);
  auto number = [big](const u8* p) {
    return DDateNumber(Year(p, big), static_cast<i8>(p[2]), static_cast<i8>(p[3]));
  };
  i32 lo = 0, range = 1;
  if (keyRange != nullptr) {
    lo = number(keyRange->lowerKey);
    range = number(keyRange->upperKey) - lo + 1;
  }
  SetBoundaries(bounds, value, op, count * 4);
  const u8* v = static_cast<const u8*>(value);
  i32 year = Year(v, big), month = static_cast<i8>(v[2]), day = static_cast<i8>(v[3]);
  bool anyYear = false;
  if (bounds != nullptr) {
    const Keys keys(bounds);
    if (GetU16(v, big) == kWildYear) {
      anyYear = true;
      year = 0;
      if (keys.upper != nullptr) PutU16(keys.upper, 0x7FFF, big);
      if (keys.lower != nullptr) PutU16(keys.lower, 0x8000, big);
    }
    const u8* probe = keys.upper != nullptr ? keys.upper : keys.lower;
    if (probe != nullptr && probe[2] == kWildByte) {
      month = 12;
      if (keys.upper != nullptr) keys.upper[2] = kHighByte;
      if (keys.lower != nullptr) keys.lower[2] = kLowByte;
    }
    if (probe != nullptr && probe[3] == kWildByte) {
      day = 31;
      if (keys.upper != nullptr) keys.upper[3] = kHighByte;
      if (keys.lower != nullptr) keys.lower[3] = kLowByte;
    }
  }
  // A wildcard year matches every key as far as the year goes.
  if (anyYear) return static_cast<float>(range) / static_cast<float>(range);
  return ExactEstimate(op, DDateNumber(year, month, day) - lo, range);
}

float d_TimeEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 /*format*/,
                         u32 count, NxIdxBounds* bounds) {
  op &= NxCMP_BASIC;
  i32 lo = 0, range = 1;
  if (keyRange != nullptr) {
    lo = DTimeNumber(keyRange->lowerKey);
    range = DTimeNumber(keyRange->upperKey) - lo + 1;
  }
  SetBoundaries(bounds, value, op, count * 6);
  return ExactEstimate(op, DTimeNumber(static_cast<const u8*>(value)) - lo, range);
}

float d_TimestampEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                              u32 count, NxIdxBounds* bounds) {
  op &= NxCMP_BASIC;
  const bool big = NxIsBigEndianIntFormat(format);
  double lo = 0, range = 1;
  if (keyRange != nullptr) {
    lo = DTimestampNumber(keyRange->lowerKey, big);
    range = DTimestampNumber(keyRange->upperKey, big) - lo + 1;
  }
  SetBoundaries(bounds, value, op, count * 10);
  return ExactEstimate(op, DTimestampNumber(static_cast<const u8*>(value), big) - lo, range);
}

}  // namespace nx_typemgr
