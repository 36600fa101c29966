// The plain numeric types through the dispatcher: stored bytes, compare and
// hash walks, the floating order, successors and translate.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "inc/nxtypmgr.h"

namespace {

using Bytes = std::vector<u8>;

// Returns just as many bytes as Store reports, so a wrong length fails the comparison as surely as
// wrong content. The 16-byte buffer has room to spare for the one value of at most 8 bytes passed
// here.
Bytes StoreOne(char id, const void* value, u8 format) {
  NxTypeMgr mgr(5);
  u8 buffer[16] = {};
  const u32 n = mgr.Store(id, buffer, value, format, 1);
  return Bytes(buffer, buffer + n);
}

TEST(NumericStore, GoldenBytes) {
  const i16 s = 0x0102;
  const u16 w = 0xA1B2;
  const i32 l = 0x01020304;
  const u32 d = 0xA1B2C3D4;
  const i64 q = 0x0102030405060708;
  const float f = 1.0f;     // 3F 80 00 00
  const double g = -2.0;    // C0 00 00 00 00 00 00 00
  const i8 c = -2;
  // The value is an untyped pointer, so the variable behind it must have the width of the id.
  // Signedness may differ: q is signed yet also serves NxU8B_T, because storing moves bits only.
  // Formats 0, 1 and 8 put the low byte first and 2 the high byte; for integers 0x12 acts like 2.
  struct Case {
    char id;
    const void* value;
    u8 format;
    Bytes expected;
  } cases[] = {
      {Nx1B_T, &c, 2, {0xFE}},
      {Nx2B_T, &s, 1, {0x02, 0x01}},
      {Nx2B_T, &s, 2, {0x01, 0x02}},
      {NxU2B_T, &w, 0x12, {0xA1, 0xB2}},
      {Nx4B_T, &l, 1, {0x04, 0x03, 0x02, 0x01}},
      {Nx4B_T, &l, 2, {0x01, 0x02, 0x03, 0x04}},
      {NxU4B_T, &d, 8, {0xD4, 0xC3, 0xB2, 0xA1}},
      {NxBLOCKID_T, &d, 2, {0xA1, 0xB2, 0xC3, 0xD4}},
      {NxINT_T, &l, 2, {0x01, 0x02, 0x03, 0x04}},
      {NxUNSIGNED_T, &d, 0, {0xD4, 0xC3, 0xB2, 0xA1}},
      {NxENUM_T, &l, 1, {0x04, 0x03, 0x02, 0x01}},
      {Nx8B_T, &q, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
      {NxU8B_T, &q, 1, {8, 7, 6, 5, 4, 3, 2, 1}},
      {NxFLOAT_T, &f, 1, {0x00, 0x00, 0x80, 0x3F}},
      {NxFLOAT_T, &f, 2, {0x3F, 0x80, 0x00, 0x00}},
      // Floating values test the low seven bits: 0x12 is little-endian.
      {NxFLOAT_T, &f, 0x12, {0x00, 0x00, 0x80, 0x3F}},
      {NxDOUBLE_T, &g, 2, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {NxDOUBLE_T, &g, 1, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
  };
  NxTypeMgr mgr(5);
  for (const Case& k : cases) {
    EXPECT_EQ(StoreOne(k.id, k.value, k.format), k.expected) << int(k.id) << " " << int(k.format);
    // Loading the image gives the value back.
    u8 back[8] = {};
    // Load reads the expected bytes rather than the output of Store, so matching mistakes in the
    // two directions cannot cancel out.
    EXPECT_EQ(mgr.Load(k.id, back, k.expected.data(), k.format, 1), k.expected.size());
    EXPECT_EQ(std::memcmp(back, k.value, k.expected.size()), 0) << int(k.id);
    // The length covers the whole array: three 4-byte values give 12.
    EXPECT_EQ(mgr.DiskLenGet(k.id, nullptr, k.format, 3), 3 * k.expected.size());
  }
}

TEST(NumericCompare, ByteOrderOfTheFormatDecides) {
  NxTypeMgr mgr(5);
  const u8 a[2] = {0x00, 0x01};
  const u8 b[2] = {0x01, 0x00};
  // NxCMP_EQ does not reduce the answer to equal or unequal; the sign of the order still comes
  // back.
  EXPECT_EQ(mgr.Cmp(Nx2B_T, a, b, NxCMP_EQ, 1, 2), -1);  // 1 < 256
  EXPECT_EQ(mgr.Cmp(Nx2B_T, a, b, NxCMP_EQ, 1, 1), 1);   // 256 > 1
  // 0x80 is -128 as a signed byte and 128 as an unsigned one, so the same two bytes order
  // differently by type. The wider pairs below repeat this with their own top bit.
  const u8 x = 0x80, y = 0x01;
  EXPECT_EQ(mgr.Cmp(Nx1B_T, &x, &y, 0, 1, 1), -1);
  EXPECT_EQ(mgr.Cmp(NxU1B_T, &x, &y, 0, 1, 1), 1);
  const u32 big = 0x80000000u, one = 1;
  EXPECT_EQ(mgr.Cmp(Nx4B_T, &big, &one, 0, 1, 8), -1);
  EXPECT_EQ(mgr.Cmp(NxU4B_T, &big, &one, 0, 1, 8), 1);
  EXPECT_EQ(mgr.Cmp(NxUNSIGNED_T, &big, &one, 0, 1, 8), 1);
  const i64 m = -1;
  const u64 p = 1;
  EXPECT_EQ(mgr.Cmp(Nx8B_T, &m, &p, 0, 1, 1), -1);
  EXPECT_EQ(mgr.Cmp(NxU8B_T, &m, &p, 0, 1, 1), 1);
}

TEST(NumericCompare, CountAndLengthRules) {
  NxTypeMgr mgr(5);
  const int a[5] = {1, 2, 3, 4, 5};
  // The arrays differ in the fifth value only, so a result of 0 below proves that the walk stopped
  // before reaching it.
  const int b[5] = {1, 2, 3, 4, 6};
  int warning = -1;
  // Each buffer is preceded by its length in bytes, and 0 sets no limit. The warning starts at -1
  // to show that Cmp also writes it on success.
  EXPECT_EQ(mgr.Cmp(NxINT_T, 0, a, 0, a, 0, 5, 8, warning), 0);
  EXPECT_EQ(warning, 0);
  // length1 of two values: two are compared, then the warning stops it.
  EXPECT_EQ(mgr.Cmp(NxINT_T, 8, a, 0, b, 0, 5, 8, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // The limit applies to the second buffer as well: 12 bytes hold three equal values, and the
  // fourth cannot be compared.
  EXPECT_EQ(mgr.Cmp(NxINT_T, 0, a, 12, b, 0, 5, 8, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  EXPECT_EQ(mgr.Cmp(NxINT_T, 0, a, 0, b, 0, 5, 8, warning), -1);
  EXPECT_EQ(warning, 0);
  // A difference before the end is reported without a warning.
  const int c[2] = {0, 9};
  EXPECT_EQ(mgr.Cmp(NxINT_T, 8, c, 0, b, 0, 5, 8, warning), -1);
  EXPECT_EQ(warning, 0);
  // A buffer shorter than one value is not read at all.
  EXPECT_EQ(mgr.Cmp(NxINT_T, 2, a, 0, b, 0, 1, 8, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // Part of a value at the end is not read either.
  EXPECT_EQ(mgr.Cmp(NxINT_T, 6, a, 0, a, 0, 2, 8, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

// NaN equals itself and sorts below everything, then come negative infinity, the finite values and
// positive infinity. Both zeros are equal. A subnormal such as DBL_MIN / 2 still counts as greater
// than zero here, although the successor function steps over subnormals.
TEST(NumericCompare, FloatingClasses) {
  NxTypeMgr mgr(5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    int expected;
  } cases[] = {
      {nan, -inf, -1}, {nan, nan, 0},   {1.0, inf, -1}, {-inf, -DBL_MAX, -1},
      {inf, inf, 0},   {0.0, -0.0, 0},  {2.0, 1.0, 1},  {DBL_MIN / 2, 0.0, 1},
      {nan, -1e308, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mgr.Cmp(NxDOUBLE_T, &c.a, &c.b, 0, 1, 1), c.expected) << c.a << " " << c.b;
  }
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(mgr.Cmp(NxFLOAT_T, &fnan, &finf, 0, 1, 1), -1);
  EXPECT_EQ(mgr.Cmp(NxFLOAT_T, &fnan, &fnan, 0, 1, 1), 0);
  const float fm = -finf, fone = 1.0f;
  EXPECT_EQ(mgr.Cmp(NxFLOAT_T, &fone, &fm, 0, 1, 1), 1);
  // Big-endian images are converted before classifying.
  u8 one[8], two[8];
  const double d1 = 1.0, d2 = 2.0;
  // The values are chosen so that a missing conversion shows. The images start 3F F0 and 40 00;
  // read low byte first they would be the tiny numbers 0xF03F and 0x40, and the result would be 1
  // instead of -1.
  mgr.Store(NxDOUBLE_T, one, &d1, 2, 1);
  mgr.Store(NxDOUBLE_T, two, &d2, 2, 1);
  EXPECT_EQ(mgr.Cmp(NxDOUBLE_T, one, two, 0, 1, 2), -1);
}

TEST(NumericHash, XorOfKeysTimesMultiplier) {
  NxTypeMgr mgr(5);
  int warning = -1;
  const int one[2] = {1, 1};
  EXPECT_EQ(mgr.Hash(NxINT_T, 0, one, 1, 8, warning), 1103515245u);
  EXPECT_EQ(warning, 0);
  // Equal keys cancel in pairs: 1 XOR 1 is 0, and so is the hash. The order of the values does not
  // matter to an XOR either.
  EXPECT_EQ(mgr.Hash(NxINT_T, 0, one, 2, 8, warning), 0u);
  // Sign extension of the narrow signed types, zero extension otherwise.
  const i8 c = -1;
  const u8 b = 0xFF;
  // The product is taken modulo 2 to the 32nd, so the expected value must be computed in unsigned
  // 32-bit arithmetic as well.
  EXPECT_EQ(mgr.Hash(Nx1B_T, 0, &c, 1, 1, warning), 0xFFFFFFFFu * 1103515245u);
  EXPECT_EQ(mgr.Hash(NxU1B_T, 0, &b, 1, 1, warning), 0xFFu * 1103515245u);
  const i16 s = -1;
  EXPECT_EQ(mgr.Hash(Nx2B_T, 0, &s, 1, 1, warning), 0xFFFFFFFFu * 1103515245u);
  EXPECT_EQ(mgr.Hash(NxU2B_T, 0, &s, 1, 1, warning), 0xFFFFu * 1103515245u);
  // 64-bit integers hash their low half only.
  const i64 high = 0x100000000, zero = 0;
  // 0x100000000 has a low half of 0 and therefore collides with zero. Equal hashes do not imply
  // equal values.
  EXPECT_EQ(mgr.Hash(Nx8B_T, 0, &high, 1, 1, warning), mgr.Hash(Nx8B_T, 0, &zero, 1, 1, warning));
  // Doubles XOR both halves: swapped halves hash alike.
  const u64 bits1 = 0x3FF0000000000001ull, bits2 = 0x000000013FF00000ull;
  double d1, d2;
  std::memcpy(&d1, &bits1, 8);
  std::memcpy(&d2, &bits2, 8);
  EXPECT_EQ(mgr.Hash(NxDOUBLE_T, 0, &d1, 1, 8, warning),
            mgr.Hash(NxDOUBLE_T, 0, &d2, 1, 8, warning));
  // The byte order of the format is undone first.
  const u8 be[4] = {0, 0, 0, 1};
  EXPECT_EQ(mgr.Hash(NxINT_T, 0, be, 1, 2, warning), 1103515245u);
  // A short buffer stops the walk.
  EXPECT_EQ(mgr.Hash(NxINT_T, 4, one, 2, 8, warning), 1103515245u);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

// Replaces v in place and returns the status. The length comes from sizeof v, so T must have the
// width that id expects.
template <class T>
int Next(char id, T& v, u8 selector = VALUE_NEXT) {
  NxTypeMgr mgr(5);
  return mgr.GetValue(id, &v, sizeof v, 8, selector);
}

// At the maximum the value stays as it was and the warning is returned; it does not wrap to the
// minimum. Below that the successor is plus one, across zero and across the 32-bit boundary.
TEST(NumericGetValue, IntegerSuccessorsAndMaximum) {
  u8 ub = 0xFF;
  EXPECT_EQ(Next(NxU1B_T, ub), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(ub, 0xFF);
  i8 c = 0x7F;
  EXPECT_EQ(Next(Nx1B_T, c), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(c, 0x7F);
  i32 l = -1;
  EXPECT_EQ(Next(Nx4B_T, l), 0);
  EXPECT_EQ(l, 0);
  i32 imax = 0x7FFFFFFF;
  EXPECT_EQ(Next(NxINT_T, imax, VALUE_NEXT_NO_WILDCARD), WRN_NX_NO_SUCH_VALUE);
  u32 umax = 0xFFFFFFFF;
  EXPECT_EQ(Next(NxUNSIGNED_T, umax), WRN_NX_NO_SUCH_VALUE);
  u32 block = 7;
  EXPECT_EQ(Next(NxBLOCKID_T, block), 0);
  EXPECT_EQ(block, 8u);
  i64 q = 0x7FFFFFFFFFFFFFFF;
  EXPECT_EQ(Next(Nx8B_T, q), WRN_NX_NO_SUCH_VALUE);
  u64 uq = 0xFFFFFFFF;
  EXPECT_EQ(Next(NxU8B_T, uq), 0);
  EXPECT_EQ(uq, 0x100000000ull);
  u16 w = 0xFFFE;
  EXPECT_EQ(Next(NxU2B_T, w), 0);
  EXPECT_EQ(w, 0xFFFF);
  i32 now = 5;
  EXPECT_EQ(Next(NxINT_T, now, VALUE_NOW), 0);
  EXPECT_EQ(now, 5);
  // Stored images go through the dispatcher only.
  NxTypeMgr mgr(5);
  i32 stored = 3;
  // Called directly, the descriptor function refuses format 1, while format 8 works in the next
  // call.
  EXPECT_EQ(mgr.Descriptor(NxINT_T)->getValue(&stored, 4, 1, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.Descriptor(NxINT_T)->getValue(&stored, 4, 8, VALUE_MIN), 0);
  EXPECT_EQ(stored, std::numeric_limits<i32>::min());
  EXPECT_EQ(mgr.Descriptor(NxU4B_T)->getValue(&block, 4, 8, VALUE_MIN), 0);
  EXPECT_EQ(block, 0u);
}

// Successors stay within zero and the normal finite numbers. Zero steps to DBL_MIN, a negative
// subnormal to zero, and NaN straight to -DBL_MAX, passing over negative infinity even though Cmp
// places it in between. DBL_MAX has no successor, so infinity is never reached from below.
TEST(NumericGetValue, DoubleSuccessorSequence) {
  struct Case {
    double x;
    double next;
  } cases[] = {
      {0.0, 2.2250738585072014e-308},
      {-0.0, 2.2250738585072014e-308},
      {1.0, 1.0000000000000002},
      {-1.0, -0.9999999999999999},
      {std::numeric_limits<double>::quiet_NaN(), -1.7976931348623157e308},
      {DBL_MIN / 4, DBL_MIN},
      {-DBL_MIN / 4, 0.0},
      {3.0, std::nextafter(3.0, 10.0)},
      {-3.0, std::nextafter(-3.0, 0.0)},
  };
  for (const Case& c : cases) {
    double v = c.x;
    EXPECT_EQ(Next(NxDOUBLE_T, v, VALUE_NEXT_NO_WILDCARD), 0) << c.x;
    // This comparison treats 0.0 and -0.0 as equal, so the sign of a zero result is not checked.
    EXPECT_EQ(v, c.next) << c.x;
  }
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Next(NxDOUBLE_T, inf), WRN_NX_NO_SUCH_VALUE);
  double max = DBL_MAX;
  EXPECT_EQ(Next(NxDOUBLE_T, max), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(max, DBL_MAX);
  double now = 1.5;
  // Unlike the integers, which accept VALUE_NOW and keep their value, doubles reject it.
  EXPECT_EQ(Next(NxDOUBLE_T, now, VALUE_NOW), ERR_NX_NOT_IMPL);
  // VALUE_MIN is the negative quiet NaN, the first value of the order.
  NxTypeMgr mgr(5);
  double d = 1;
  EXPECT_EQ(mgr.Descriptor(NxDOUBLE_T)->getValue(&d, 8, 8, VALUE_MIN), 0);
  u64 bits;
  // A NaN is unequal even to itself, so only its bits can be checked, including the sign.
  std::memcpy(&bits, &d, 8);
  EXPECT_EQ(bits, 0xFFF8000000000000ull);
}

TEST(NumericGetValue, FloatSuccessors) {
  float v = 1.0f;
  EXPECT_EQ(Next(NxFLOAT_T, v), 0);
  EXPECT_EQ(v, std::nextafter(1.0f, 2.0f));
  float z = 0.0f;
  EXPECT_EQ(Next(NxFLOAT_T, z), 0);
  EXPECT_EQ(z, FLT_MIN);
  float n = -1.0f;
  EXPECT_EQ(Next(NxFLOAT_T, n), 0);
  EXPECT_EQ(n, std::nextafter(-1.0f, 0.0f));
  float max = FLT_MAX;
  EXPECT_EQ(Next(NxFLOAT_T, max), WRN_NX_NO_SUCH_VALUE);
}

TEST(NumericTranslate, BetweenFormats) {
  NxTypeMgr mgr(5);
  const i16 v = 0x0102;
  u8 image[4] = {};
  // Target and source are each given as pointer, format and length in bytes, followed by the
  // count. The length is that of the whole array, as the 6 for three values below shows.
  EXPECT_EQ(mgr.Translate(Nx2B_T, image, 2, 2, &v, 8, 2, 1), 2u);
  EXPECT_EQ(image[0], 0x01);
  EXPECT_EQ(image[1], 0x02);
  i16 back = 0;
  EXPECT_EQ(mgr.Translate(Nx2B_T, &back, 8, 2, image, 2, 2, 1), 2u);
  EXPECT_EQ(back, v);
  i16 copies[3] = {};
  const i16 three[3] = {1, 2, 3};
  EXPECT_EQ(mgr.Translate(Nx2B_T, copies, 8, 6, three, 8, 6, 3), 6u);
  EXPECT_EQ(copies[2], 3);
  // Filled with 7 to prove that the tail is zeroed. With unequal lengths the bytes are copied
  // unconverted: 01 02 stays in that order although the target format is 1. The result counts the
  // 2 copied bytes, not the padding.
  u8 wide[4] = {7, 7, 7, 7};
  EXPECT_EQ(mgr.Translate(Nx2B_T, wide, 1, 4, image, 2, 2, 1), 2u);
  const u8 expected[4] = {0x01, 0x02, 0, 0};
  EXPECT_EQ(std::memcmp(wide, expected, 4), 0);
  // Shorter target: cut, no change of byte order.
  u8 narrow[1] = {};
  EXPECT_EQ(mgr.Translate(Nx2B_T, narrow, 1, 1, image, 2, 2, 1), 1u);
  EXPECT_EQ(narrow[0], 0x01);
}

TEST(NumericValues, CreateDefaultAndAssign) {
  NxTypeMgr mgr(5);
  u8* bytes = static_cast<u8*>(mgr.Create(NxU1B_T, 4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], 0);
  EXPECT_EQ(mgr.Delete(NxU1B_T, bytes, 4), 0);
  double* d = static_cast<double*>(mgr.DefaultValue(NxDOUBLE_T, 3, 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i], 0.0);
  const double seven = 7;
  // One source value fills all three elements, so seven need not be an array.
  mgr.AssignmentPtrGet(NxDOUBLE_T)(d, &seven, 3, 1);
  EXPECT_EQ(d[2], 7.0);
  // A count of 2 resets the first two elements and must leave the third at 7.
  mgr.ConstructorPtrGet(NxDOUBLE_T)(d, 2, 0);
  EXPECT_EQ(d[1], 0.0);
  EXPECT_EQ(d[2], 7.0);
  mgr.Delete(NxDOUBLE_T, d, 3);
  EXPECT_EQ(mgr.Delete(NxINT_T, nullptr, 0), 0);
  // The low four bytes of 7.0 are zero, so even an int of 0 is not reported as null.
  EXPECT_EQ(mgr.IsNullValue(NxINT_T, &seven), 0);
}

}  // namespace
