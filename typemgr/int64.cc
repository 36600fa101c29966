// NxInt64 arithmetic that is not inline, the clock in milliseconds, and the
// type functions of id 26.
#include "inc/nxint64.h"

#include <sys/time.h>

#include <cmath>

#include "inc/nxtypmgr.h"
#include "typemgr/int64_type.h"
#include "typemgr/numeric_types.h"
#include "typemgr/system_log.h"

#ifndef ERR_NX_NO_TIME_INFORMATION
// Defined here only when the included headers have not already done so;
// GetSystemTimeInMSSinceTheEpoch returns it when gettimeofday fails.
#define ERR_NX_NO_TIME_INFORMATION (-2172)
#endif

namespace {
// The largest double below 2^63; above it a double no longer fits.
constexpr double kLargestConvertible = 9223372036854774784.0;
// Magnitude that a too large double is cut to. The sign is added afterwards, so 1e19 becomes
// 2^63-1 and -1e19 becomes -(2^63-1).
constexpr u64 kMax = 0x7FFFFFFFFFFFFFFFull;
}  // namespace

// Truncates toward zero by converting the magnitude and restoring the sign at the end: -2.7 gives
// magnitude 2 and then -2.
NxInt64::NxInt64(double d) {
  const double magnitude = std::fabs(d);
  u64 m;
  // NaN fails both range comparisons, so without its own test it would reach the cast below, which
  // is undefined for it.
  if (std::isnan(d) || magnitude < 1.0) {
    m = 0;
  } else if (magnitude > kLargestConvertible) {
    m = kMax;
  } else {
    // Exact: the integer part of every double below 2^63 is representable.
    m = static_cast<u64>(std::trunc(magnitude));
  }
  Set(d < 0 ? 0 - m : m);
}

// C++ leaves a shift of a 64-bit operand by 64 or more undefined, so those counts give 0
// explicitly.
NxInt64 NxInt64::operator<<(unsigned n) const {
  return n >= 64 ? FromBits(0) : FromBits(Bits() << n);
}

NxInt64 NxInt64::operator>>(unsigned n) const {
  const i64 v = static_cast<i64>(Bits());
  // The signed operand brings in copies of the sign bit. Counts from 64 on are held to 63, which
  // leaves just the sign: -8 >> 1 is -4, -8 >> 70 is -1.
  return FromBits(static_cast<u64>(v >> (n >= 64 ? 63 : n)));
}

NxInt64 NxInt64::Division(const NxInt64& divisor, int remainder) const {
  const u64 a = Bits();
  const u64 b = divisor.Bits();
  // Quotient and remainder both come back as 0 here, so the log entry is the only sign of a zero
  // divisor.
  if (b == 0) {
    nx_typemgr::LogError("NxInt64 divide by zero");
    return NxInt64(0);
  }
  const bool aNegative = high < 0;
  const bool bNegative = divisor.high < 0;
  // Magnitudes in unsigned arithmetic: the lowest value's magnitude 2^63 is
  // representable there, so MIN / -1 wraps to MIN as two's complement does.
  const u64 ua = aNegative ? 0 - a : a;
  const u64 ub = bNegative ? 0 - b : b;
  // A remainder takes the dividend's sign, so that quotient * divisor + remainder gives the
  // dividend again: -7 by 2 yields -3 and -1, and -3 * 2 - 1 = -7.
  const bool negative = remainder ? aNegative : (aNegative != bNegative);
  const u64 r = remainder ? ua % ub : ua / ub;
  return FromBits(negative ? 0 - r : r);
}

int GetSystemTimeInMSSinceTheEpoch(NxInt64& out) {
  out = NxInt64(0);
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) return ERR_NX_NO_TIME_INFORMATION;
  // The seconds are widened first so that the product is formed in 64 bits whatever the size of
  // time_t. The division drops part milliseconds: 1999 microseconds add 1.
  out = NxInt64(static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000);
  return 0;
}

namespace nx_typemgr {

namespace {

NxInt64 ReadInt64(const u8* image, u8 format) {
  NxInt64 v;
  if (IsDirectFormat(format)) {
    std::memcpy(&v, image, 8);
  } else {
    Int64Load(&v, image, format, 1);
  }
  return v;
}

}  // namespace

u32 Int64Store(void* target, const void* values, u8 format, u32 count) {
  // Each half on its own: a big-endian image still has the low half first.
  const u8 order = format & 0x0F;
  u8* t = static_cast<u8*>(target);
  const u8* s = static_cast<const u8*>(values);
  for (u32 i = 0; i < count; ++i) {
    LongStoreOne(t + 8 * i, s + 8 * i, order);
    LongStoreOne(t + 8 * i + 4, s + 8 * i + 4, order);
  }
  return 8 * count;
}

u32 Int64Load(void* values, const void* image, u8 format, u32 count) {
  // Storing and loading share one routine, which relies on LongStoreOne's conversion of a half
  // being its own inverse.
  return Int64Store(values, image, format, count);
}

u32 Int64SizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/, u32 count) {
  return 8 * count;
}

u32 Int64NullSizeGet(u32 count) { return 8 * count; }

int Int64Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                 u16 /*option*/, u32 count, int& warning) {
  return CompareWalk(8, length1, values1, length2, values2, count, warning,
                     [format](const u8* p1, const u8* p2) {
                       return ThreeWay(ReadInt64(p1, format), ReadInt64(p2, format));
                     });
}

u32 Int64Hash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  return HashWalk(8, length, values, count, warning, [format](const u8* p) {
    const NxInt64 v = ReadInt64(p, format);
    // Folds the halves together: 5 hashes to 5, and -1 to 0 because its halves are equal.
    return v.low ^ static_cast<u32>(v.high);
  });
}

void Int64Constructor(void* values, u32 count, u32 reserved) {
  PlainConstruct<NxInt64>(values, count, reserved);
}

void Int64Assignment(void* target, const void* source, u32 count, int broadcast) {
  PlainAssign<NxInt64>(target, source, count, broadcast);
}

u32 Int64Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                   u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, 8, &Int64Assignment, &Int64Load, &Int64Store);
}

void* Int64DefaultValue(u32 count, int /*asNull*/) { return ClassCreate<NxInt64>(count); }

int NxGetValueNxInt64(void* value, u32 /*length*/, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  NxInt64 v;
  std::memcpy(&v, value, 8);
  switch (selector) {
    case VALUE_MIN:
      v = NxInt64(0);
      break;
    case VALUE_NOW:
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      // The largest value has no successor; stopping here keeps the increment from wrapping and
      // leaves the caller's value untouched.
      if (v == NxInt64(0xFFFFFFFFu, 0x7FFFFFFF)) return WRN_NX_NO_SUCH_VALUE;
      ++v;
      break;
    default:
      return ERR_NX_NOT_IMPL;
  }
  std::memcpy(value, &v, 8);
  return 0;
}

}  // namespace nx_typemgr
