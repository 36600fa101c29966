// NxInt64: construction, wrapping arithmetic, division, shifts and its type
// functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxint64.h"
#include "inc/nxtypmgr.h"
#include "base/test/syslog_test.h"

namespace {

// The constructor takes the low half first, unsigned, and then the high half, signed. The lowest
// value has just the sign bit set.
const NxInt64 kMin(0u, static_cast<int>(0x80000000u));
const NxInt64 kMax(0xFFFFFFFFu, 0x7FFFFFFF);

// A signed source extends its sign into the high half, so -1 fills both, while 5u leaves the high
// half 0. The value is high * 2^32 + low: low 2 and high 1 give 0x100000002.
TEST(NxInt64Construction, HalvesFromIntegers) {
  const NxInt64 m(-1);
  EXPECT_EQ(m.low, 0xFFFFFFFFu);
  EXPECT_EQ(m.high, -1);
  const NxInt64 u(5u);
  EXPECT_EQ(u.low, 5u);
  EXPECT_EQ(u.high, 0);
  const NxInt64 q(0x123456789ABCDEF0ll);
  EXPECT_EQ(q.low, 0x9ABCDEF0u);
  EXPECT_EQ(q.high, 0x12345678);
  EXPECT_EQ(NxInt64(0xFFFFFFFFFFFFFFFFull), NxInt64(-1));
  EXPECT_EQ(NxInt64(2u, 1).Get8b(), 0x100000002ll);
  EXPECT_EQ(NxInt64(-2).GetU8b(), 0xFFFFFFFFFFFFFFFEull);
}

// Too large values stop at plus or minus 0x7FFFFFFFFFFFFFFF, so the negative end is one above the
// lowest NxInt64. 9223372036854774784 is the last double below 2^63 and still converts exactly.
// NaN gives 0.
TEST(NxInt64Construction, FromDoubleTruncatesExactly) {
  struct Case {
    double d;
    long long expected;
  } cases[] = {
      {123456789.0, 123456789},  // exact, not rounded to seven digits
      {0.9, 0},
      {-0.9, 0},
      {-2.5, -2},
      {2.99, 2},
      {1e300, 0x7FFFFFFFFFFFFFFF},
      {-1e300, -0x7FFFFFFFFFFFFFFF},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775807.0, 0x7FFFFFFFFFFFFFFF},  // 2^63: saturates
      {-4503599627370497.0, -4503599627370497},
  };
  for (const Case& c : cases) EXPECT_EQ(NxInt64(c.d).Get8b(), c.expected) << c.d;
  EXPECT_EQ(NxInt64(std::nan("")).Get8b(), 0);
}

TEST(NxInt64Arithmetic, AdditionCarriesAndWraps) {
  const NxInt64 s = NxInt64(0xFFFFFFFFu) + NxInt64(1);
  EXPECT_EQ(s.low, 0u);
  EXPECT_EQ(s.high, 1);
  EXPECT_EQ(kMax + NxInt64(1), kMin);
  EXPECT_EQ(kMin - NxInt64(1), kMax);
  // The lowest value has no positive counterpart in 64 bits, so its negation wraps back to itself.
  EXPECT_EQ(-kMin, kMin);
  EXPECT_EQ(NxInt64(3) - NxInt64(5), NxInt64(-2));
}

// Products keep their low 64 bits. Three times -2^63 leaves -2^63, and (2^63 - 1) squared is 2^126
// - 2^64 + 1, which leaves 1.
TEST(NxInt64Arithmetic, WrappingProducts) {
  struct Case {
    NxInt64 a, b, expected;
  } cases[] = {
      {kMin, 3, kMin},
      {kMin, 2, 0},
      {3, kMin, kMin},
      {-7, 6, -42},
      {NxInt64(0u, 0x40000000), 4, 0},  // 2^62 * 4
      {kMax, kMax, 1},
      {kMax, -1, NxInt64(1u, static_cast<int>(0x80000000u))},
      {0x100000000ll, 0x100000000ll, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a * c.b, c.expected) << c.a.Get8b() << " * " << c.b.Get8b();
  }
}

// The quotient is cut towards zero and the remainder takes the sign of the dividend, so that
// quotient * b + remainder gives a: -3 * 2 - 1 = -7. The lowest value divided by -1 wraps to
// itself, a case the built-in division leaves undefined.
TEST(NxInt64Arithmetic, TruncatingDivisionAndRemainderSigns) {
  struct Case {
    NxInt64 a, b, quotient, remainder;
  } cases[] = {
      {-7, 2, -3, -1}, {7, -2, -3, 1},   {-7, -2, 3, -1},  {7, 2, 3, 1},
      {kMin, -1, kMin, 0}, {kMin, kMin, 1, 0}, {5, kMin, 0, 5}, {kMin, 2, NxInt64(0u, -0x40000000), 0},
      {kMin, 3, NxInt64(-3074457345618258602ll), -2},
      {kMax, kMax, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a / c.b, c.quotient) << c.a.Get8b() << " / " << c.b.Get8b();
    EXPECT_EQ(c.a % c.b, c.remainder) << c.a.Get8b() << " % " << c.b.Get8b();
    EXPECT_EQ(c.a.Division(c.b, 0), c.quotient);
  }
}

TEST(NxInt64Arithmetic, DivideByZeroGivesZeroAndALogLine) {
  // The sink has to exist before the divisions so that it catches their log lines. Each of the two
  // operations writes one and then goes on with 0 as its result.
  RecordingSink sink;
  EXPECT_EQ(NxInt64(17) / NxInt64(0), NxInt64(0));
  EXPECT_EQ(NxInt64(-17) % NxInt64(0), NxInt64(0));
  ASSERT_EQ(sink.entries.size(), 2u);
  EXPECT_NE(sink.entries[0].second.find("NxInt64 divide by zero"), std::string::npos);
  EXPECT_EQ(sink.entries[0].first, NxSysLogPosix::PriorityOf(NX_SYSLOG_ERROR));
}

// Shifts of 64 bits and more are defined here, unlike for built-in integers: to the left they give
// 0, to the right they leave copies of the sign, so -1 >> 70 stays -1.
TEST(NxInt64Arithmetic, ShiftsBitsAndCompound) {
  EXPECT_EQ(NxInt64(1) << 40, NxInt64(0u, 0x100));
  EXPECT_EQ(NxInt64(1) << 64, NxInt64(0));
  EXPECT_EQ(NxInt64(-8) >> 1, NxInt64(-4));
  EXPECT_EQ(NxInt64(-1) >> 70, NxInt64(-1));
  EXPECT_EQ(kMin >> 63, NxInt64(-1));
  EXPECT_EQ(NxInt64(0u, 0x100) >> 40, NxInt64(1));
  EXPECT_EQ(NxInt64(0xF0u, 1) | NxInt64(0x0Fu, 2), NxInt64(0xFFu, 3));
  EXPECT_EQ(NxInt64(0xF0u, 3) & NxInt64(0x3Cu, 2), NxInt64(0x30u, 2));
  EXPECT_EQ(~NxInt64(0), NxInt64(-1));
  // Each line works on the value the one before left behind, so their order matters. -15 / 4 is
  // cut to -3, and -3 % 2 is -1.
  NxInt64 v(10);
  EXPECT_EQ(v += 5, NxInt64(15));
  EXPECT_EQ(v -= 20, NxInt64(-5));
  EXPECT_EQ(v *= 3, NxInt64(-15));
  EXPECT_EQ(v /= 4, NxInt64(-3));
  EXPECT_EQ(v %= 2, NxInt64(-1));
  EXPECT_EQ(v <<= 1, NxInt64(-2));
  EXPECT_EQ(v >>= 1, NxInt64(-1));
  EXPECT_EQ(++v, NxInt64(0));
  EXPECT_EQ(--v, NxInt64(-1));
  EXPECT_EQ(NxInt64(-9).Abs(), NxInt64(9));
  EXPECT_EQ(kMin.Abs(), kMin);
}

TEST(NxInt64Arithmetic, OrderHighSignedThenLowUnsigned) {
  EXPECT_TRUE(NxInt64(-1) < NxInt64(0));
  // A signed compare of the low halves would take 0xFFFFFFFF for -1 and turn this around.
  EXPECT_TRUE(NxInt64(0xFFFFFFFFu, 0) > NxInt64(1u, 0));
  EXPECT_TRUE(kMin < kMax);
  EXPECT_TRUE(NxInt64(3) <= NxInt64(3));
  EXPECT_TRUE(NxInt64(3) >= NxInt64(2));
  EXPECT_TRUE(NxInt64(3) != NxInt64(2));
}

// Format 2 swaps the bytes within each half but not the halves, so the image is not a big-endian
// 64-bit number, and comparing images byte by byte would not give the order of the values.
TEST(NxInt64Type, StoredFormKeepsLowHalfFirst) {
  NxTypeMgr mgr(5);
  const NxInt64 v(0x0000000100000002ll);
  struct Case {
    u8 format;
    std::vector<u8> bytes;
  } cases[] = {
      {2, {0, 0, 0, 2, 0, 0, 0, 1}},
      {1, {2, 0, 0, 0, 1, 0, 0, 0}},
      {8, {2, 0, 0, 0, 1, 0, 0, 0}},
      {0x12, {0, 0, 0, 2, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    u8 image[8];
    EXPECT_EQ(mgr.Store(NxINT64_T, image, &v, c.format, 1), 8u);
    EXPECT_EQ(std::vector<u8>(image, image + 8), c.bytes) << int(c.format);
    NxInt64 back(0);
    EXPECT_EQ(mgr.Load(NxINT64_T, &back, image, c.format, 1), 8u);
    EXPECT_EQ(back, v);
  }
  // The size is fixed at 8 bytes, so no value is needed to work out the length of three.
  EXPECT_EQ(mgr.DiskLenGet(NxINT64_T, nullptr, 1, 3), 24u);
}

TEST(NxInt64Type, CompareHashAndSuccessor) {
  NxTypeMgr mgr(5);
  const NxInt64 a[2] = {NxInt64(-1), NxInt64(5)};
  const NxInt64 b[2] = {NxInt64(-1), NxInt64(6)};
  // The first pair is equal, so the second decides, 5 against 6.
  EXPECT_EQ(mgr.Cmp(NxINT64_T, a, b, 0, 2, 8), -1);
  u8 ia[16], ib[16];
  mgr.Store(NxINT64_T, ia, a, 2, 2);
  mgr.Store(NxINT64_T, ib, b, 2, 2);
  EXPECT_EQ(mgr.Cmp(NxINT64_T, ib, ia, 0, 2, 2), 1);
  int warning = -1;
  const NxInt64 h(0x00000003u, 0x00000005);
  // The key is the xor of the two halves, 3 ^ 5 = 6, times the hash factor.
  EXPECT_EQ(mgr.Hash(NxINT64_T, 0, &h, 1, 8, warning), 6u * 1103515245u);
  EXPECT_EQ(warning, 0);
  NxInt64 v = kMax;
  // Where + wraps to the lowest value, the successor of the highest is refused and the value
  // stays.
  EXPECT_EQ(mgr.GetValue(NxINT64_T, &v, 8, 8, VALUE_NEXT), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(v, kMax);
  v = NxInt64(-1);
  EXPECT_EQ(mgr.GetValue(NxINT64_T, &v, 8, 8, VALUE_NEXT), 0);
  EXPECT_EQ(v, NxInt64(0));
  NxInt64* values = static_cast<NxInt64*>(mgr.Create(NxINT64_T, 3));
  EXPECT_EQ(values[2], NxInt64(0));
  mgr.Delete(NxINT64_T, values, 3);
  // Even when a null value is asked for with the last 1, the default is a plain 0.
  NxInt64* one = static_cast<NxInt64*>(mgr.DefaultValue(NxINT64_T, 1, 1));
  EXPECT_EQ(*one, NxInt64(0));
  mgr.Delete(NxINT64_T, one, 1);
}

TEST(NxInt64Clock, MillisecondsSinceTheEpoch) {
  NxInt64 now(0);
  EXPECT_EQ(GetSystemTimeInMSSinceTheEpoch(now), 0);
  // The limit also tells milliseconds from seconds, which would be about a thousand times smaller.
  // The clock of the host has to be set.
  EXPECT_GT(now, NxInt64(1600000000000ll));  // after 2020
}

}  // namespace
