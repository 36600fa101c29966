/*
 * Checks the conversion of values to and from a stored byte order chosen by a format byte, and the
 * helpers around it: field sizes, big-endian floating fields, blank-padded text, byte reversal and
 * the CRC-32 checksum. The conversion tests compare stored bytes with written-out images and then
 * convert them back. The checksum tests compare CalcCheckSum with a known value and with
 * BitwiseCrc, a slow second implementation.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "inc/tools/nxbyteorder.h"

namespace {

std::vector<u8> Bytes(const void* p, int n) {
  const u8* b = static_cast<const u8*>(p);
  return std::vector<u8>(b, b + n);
}

const std::vector<u8> kBig32 = {0x01, 0x02, 0x03, 0x04};
const std::vector<u8> kLittle32 = {0x04, 0x03, 0x02, 0x01};

}  // namespace

// Integers test the low four bits of the format for 2, floating values the
// low seven bits: 0x12 is big-endian for integers, little-endian for floats.
TEST(ByteOrder, FormatTable) {
  struct Case {
    u8 format;
    bool intBig;
    bool floatBig;
  };
  // The rows separate the two masks. 0x12 has low four bits 2 but low seven bits 0x12, so only
  // integers turn big-endian. 0x82 differs from 2 in the top bit alone, which both masks drop, so
  // both kinds do. 8 has neither mask equal to 2.
  const Case cases[] = {{2, true, true},  {0, false, false}, {1, false, false},
                        {8, false, false}, {0x12, true, false}, {0x82, true, true}};
  const u16 v16 = 0x0102;
  const u32 v32 = 0x01020304;
  const u64 v64 = 0x0102030405060708ull;
  const double d = 1.5;  // image 00 00 00 00 00 00 F8 3F
  const float f = 1.5f;  // image 00 00 C0 3F
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << int(c.format));
    u8 out[8];
    ASSERT_EQ(ShortStoreOne(out, &v16, c.format), 2);
    EXPECT_EQ(Bytes(out, 2), (c.intBig ? std::vector<u8>{1, 2} : std::vector<u8>{2, 1}));
    ASSERT_EQ(LongStoreOne(out, &v32, c.format), 4);
    EXPECT_EQ(Bytes(out, 4), c.intBig ? kBig32 : kLittle32);
    ASSERT_EQ(O_8BStoreOne(out, &v64, c.format), 8);
    EXPECT_EQ(Bytes(out, 8), (c.intBig ? std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}
                                       : std::vector<u8>{8, 7, 6, 5, 4, 3, 2, 1}));
    // The array forms with one value give the same bytes, also in place.
    ASSERT_EQ(ShortStore(out, &v16, c.format, 1), 2);
    EXPECT_EQ(Bytes(out, 2), (c.intBig ? std::vector<u8>{1, 2} : std::vector<u8>{2, 1}));
    ASSERT_EQ(LongStore(out, &v32, c.format, 1), 4);
    EXPECT_EQ(Bytes(out, 4), c.intBig ? kBig32 : kLittle32);
    ASSERT_EQ(O_8BStore(out, &v64, c.format, 1), 8);
    EXPECT_EQ(Bytes(out, 8), (c.intBig ? std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}
                                       : std::vector<u8>{8, 7, 6, 5, 4, 3, 2, 1}));
    // Source and destination are the same buffer here. Converting a second time with the same
    // format undoes the first conversion, so the native value must come back whatever the row
    // says.
    ASSERT_EQ(O_8BStore(out, out, c.format, 1), 8);
    u64 again = 0;
    std::memcpy(&again, out, 8);
    EXPECT_EQ(again, v64);
    ASSERT_EQ(DoubleStore(out, &d, c.format, 1), 8);
    EXPECT_EQ(Bytes(out, 8), (c.floatBig ? std::vector<u8>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}
                                         : std::vector<u8>{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
    ASSERT_EQ(FloatStore(out, &f, c.format, 1), 4);
    EXPECT_EQ(Bytes(out, 4), (c.floatBig ? std::vector<u8>{0x3F, 0xC0, 0, 0}
                                         : std::vector<u8>{0, 0, 0xC0, 0x3F}));
  }
}

TEST(ByteOrder, ArrayFunctionsConvertEveryValueAndLoadWithStore) {
  const i32 values[3] = {0x01020304, -2, 7};
  u8 stored[12];
  ASSERT_EQ(IntStore(stored, values, 2, 3), 12);
  EXPECT_EQ(Bytes(stored, 4), kBig32);
  // -2 is 0xFFFFFFFE, so a big-endian image ends in FE. This second element shows that the
  // conversion goes past the first value.
  EXPECT_EQ(Bytes(stored + 4, 4), (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFE}));
  i32 loaded[3] = {};
  ASSERT_EQ(IntLoad(loaded, stored, 2, 3), 12);
  EXPECT_EQ(std::memcmp(loaded, values, sizeof(values)), 0);

  const u32 u[2] = {0x01020304, 0xA0B0C0D0};
  u32 back[2] = {};
  ASSERT_EQ(UnsignedStore(stored, u, 2, 2), 8);
  ASSERT_EQ(UnsignedLoad(back, stored, 2, 2), 8);
  EXPECT_EQ(back[1], 0xA0B0C0D0u);
  ASSERT_EQ(LongStore(stored, u, 1, 2), 8);
  EXPECT_EQ(Bytes(stored, 4), kLittle32);

  const u16 s[2] = {0x0102, 0x0304};
  // For integers 0x12 means big-endian, so the two values lie as 01 02 03 04.
  ASSERT_EQ(ShortStore(stored, s, 0x12, 2), 4);
  EXPECT_EQ(Bytes(stored, 4), (std::vector<u8>{1, 2, 3, 4}));
  const double ds[2] = {1.5, -2.25};
  double dback[2] = {};
  // One double is stored although the array has two, because the 12-byte buffer has no room for 16
  // bytes. Storing it again restores the native order, so DoubleStore serves as its own load.
  ASSERT_EQ(DoubleStore(stored, ds, 2, 1), 8);
  ASSERT_EQ(DoubleStore(dback, stored, 2, 1), 8);
  EXPECT_EQ(dback[0], 1.5);
  const char text[3] = {'a', 'b', 'c'};
  char tback[3];
  // Single bytes have no order to change, so the text comes back the same under a big-endian
  // format.
  ASSERT_EQ(CharStore(tback, text, 2, 3), 3);
  EXPECT_EQ(std::memcmp(tback, text, 3), 0);
}

TEST(ByteOrder, CountZeroWritesNothing) {
  u8 out[8];
  std::memset(out, 0xAA, sizeof(out));
  const u64 v = 0;
  using Fn = int (*)(void*, const void*, u8, int);
  // The functions share one signature, which lets a single loop cover them. The 0xAA fill makes a
  // stray write visible, as the source value is zero.
  const Fn fns[] = {CharStore, ShortStore,    LongStore,    IntStore,   IntLoad,
                    UnsignedStore, UnsignedLoad, O_8BStore, FloatStore, DoubleStore};
  for (Fn fn : fns) EXPECT_EQ(fn(out, &v, 2, 0), 0);
  for (u8 b : out) EXPECT_EQ(b, 0xAA);
}

TEST(ByteOrder, SizesAreCountTimesWidth) {
  EXPECT_EQ(CharSizeGet(nullptr, 2, 0, 5), 5);
  EXPECT_EQ(ShortSizeGet(nullptr, 2, 0, 5), 10);
  // Neither the null first argument nor the 9 in third place changes the result: 5 values of 4
  // bytes give 20.
  EXPECT_EQ(IntSizeGet(nullptr, 1, 9, 5), 20);
  EXPECT_EQ(LongSizeGet(nullptr, 1, 0, 5), 20);
  EXPECT_EQ(O_8BSizeGet(nullptr, 1, 0, 5), 40);
  EXPECT_EQ(FloatSizeGet(nullptr, 1, 0, 5), 20);
  EXPECT_EQ(DoubleSizeGet(nullptr, 1, 0, 5), 40);
  EXPECT_EQ(CharNullSizeGet(3), 3);
  EXPECT_EQ(ShortNullSizeGet(3), 6);
  EXPECT_EQ(IntNullSizeGet(3), 12);
  EXPECT_EQ(LongNullSizeGet(3), 12);
  EXPECT_EQ(O_8BNullSizeGet(3), 24);
  EXPECT_EQ(FloatNullSizeGet(3), 12);
  EXPECT_EQ(DoubleNullSizeGet(3), 24);
  EXPECT_EQ(IntSizeGet(nullptr, 1, 0, 0), 0);
}

TEST(ByteOrder, BigEndianFloatingFields) {
  char out[8];
  ASSERT_EQ(stdbl(1.5, out), 8);
  // 1.5 has sign 0, biased exponent 0x3FF and a fraction whose top bit alone is set, which gives
  // 3F F8 and six zero bytes.
  EXPECT_EQ(Bytes(out, 8), (std::vector<u8>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(lddbl(out), 1.5);
  ASSERT_EQ(stfloat(-2.0f, out), 4);
  EXPECT_EQ(Bytes(out, 4), (std::vector<u8>{0xC0, 0, 0, 0}));
  EXPECT_EQ(ldfloat(out), -2.0f);
}

TEST(ByteOrder, BlankPaddedTextFields) {
  char field[4];
  stchar("ab", field, 4);
  EXPECT_EQ(std::memcmp(field, "ab  ", 4), 0);
  // One byte more than the field, since ldchar drops the trailing blanks and puts a terminator
  // after the remaining text.
  char text[5];
  std::memset(text, 'x', sizeof(text));
  ldchar(field, 4, text);
  EXPECT_STREQ(text, "ab");

  // Too long a text is cut; a field without blanks gets no terminator.
  stchar("abcdef", field, 4);
  EXPECT_EQ(std::memcmp(field, "abcd", 4), 0);
  std::memset(text, 'x', sizeof(text));
  ldchar(field, 4, text);
  // The fifth byte keeps its x: a full field fills exactly four bytes, and a caller that needs a C
  // string must terminate it.
  EXPECT_EQ(std::memcmp(text, "abcdx", 5), 0);
}

TEST(ByteOrder, MemReverse) {
  const u8 in[5] = {1, 2, 3, 4, 5};
  u8 out[5] = {9, 9, 9, 9, 9};
  memreverse(in, out, 0);
  // A count of zero must leave the output alone. The odd count below also covers the middle byte,
  // which keeps its place.
  EXPECT_EQ(out[0], 9);
  memreverse(in, out, 5);
  EXPECT_EQ(Bytes(out, 5), (std::vector<u8>{5, 4, 3, 2, 1}));
}

TEST(CheckSum, StandardCheckValueAndContinuation) {
  const u8* text = reinterpret_cast<const u8*>("123456789");
  EXPECT_EQ(CalcCheckSum(text, 9, nullptr), 0xCBF43926u);
  // The checksum of the first part, passed by pointer, continues over the rest, so each split must
  // give the value of the whole text. Split 0 continues from the checksum of nothing, which is 0,
  // and split 9 adds an empty rest.
  for (u32 split = 0; split <= 9; ++split) {
    const u32 first = CalcCheckSum(text, split, nullptr);
    EXPECT_EQ(CalcCheckSum(text + split, 9 - split, &first), 0xCBF43926u) << split;
  }
  const u32 previous = 0x12345678;
  EXPECT_EQ(CalcCheckSum(text, 0, &previous), previous);
  // Null data answers the previous checksum even with a length of 9, as an empty piece does.
  EXPECT_EQ(CalcCheckSum(nullptr, 9, &previous), previous);
  EXPECT_EQ(CalcCheckSum(text, 0, nullptr), 0u);
}

// Bit-at-a-time CRC-32 (reflected 0xEDB88320), independent of any table.
u32 BitwiseCrc(const u8* data, u32 n) {
  // The register starts as all ones and is inverted at the end, so no data gives 0, the same
  // answer CalcCheckSum gives for an empty record.
  u32 reg = 0xFFFFFFFF;
  for (u32 i = 0; i < n; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0u);
  }
  return reg ^ 0xFFFFFFFF;
}

TEST(CheckSum, AgreesWithABitwiseCrcOverOddLengths) {
  std::vector<u8> data(1000);
  u32 x = 12345;
  // A fixed seed makes a failure repeatable. The bytes come from bits 16 to 23, because the low
  // bits of such a generator repeat after short periods.
  for (u8& b : data) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 16);
  for (u32 n : {1u, 15u, 16u, 17u, 31u, 1000u}) {
    EXPECT_EQ(CalcCheckSum(data.data(), n, nullptr), BitwiseCrc(data.data(), n)) << n;
  }
}

// Records shorter than 16 bytes take the table path, longer ones fold
// 16-byte blocks (in four lanes from 64 bytes on) and finish their tail by
// the tables: every length around those limits, at every alignment, alone
// and continued from a split, gives the bitwise CRC.
TEST(CheckSum, AgreesWithABitwiseCrcAtEveryLengthAlignmentAndSplit) {
  std::vector<u8> data(400);
  u32 x = 977;
  for (u8& b : data) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 16);
  for (u32 offset = 0; offset < 16; ++offset) {
    // With 400 bytes and offsets up to 15, at least 385 bytes remain, so the limit of 300 ends the
    // loop and each offset sees the same lengths.
    for (u32 n = 0; n + offset <= data.size() && n <= 300; ++n) {
      const u8* p = data.data() + offset;
      const u32 expected = BitwiseCrc(p, n);
      // ASSERT stops at the first mismatch instead of reporting thousands of them.
      ASSERT_EQ(CalcCheckSum(p, n, nullptr), expected) << "length " << n << " offset " << offset;
      // A third of the length also moves the second part to other alignments: length 300 is split
      // into 100 and 200 bytes.
      const u32 split = n / 3;
      const u32 first = CalcCheckSum(p, split, nullptr);
      ASSERT_EQ(CalcCheckSum(p + split, n - split, &first), expected) << "length " << n << " split " << split;
    }
  }
}
