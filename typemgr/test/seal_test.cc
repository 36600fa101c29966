// Seals: conversions, the big-endian stored form under every format, the
// memory and stored orders and the hash rule per format.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxseal.h"
#include "inc/nxtypmgr.h"

namespace {

using Bytes = std::vector<u8>;

// The expected hashes are the XOR of all 16-bit words times this factor. It is unsigned, so the
// product wraps at 32 bits.
constexpr u32 kMul = 1103515245u;

// Reads the three words as one number of 48 bits, which is never negative in a long long.
long long Value(const NxSeal& s) {
  long long v = 0;
  s.ConvertTo(v);
  return v;
}

TEST(SealValue, Conversions) {
  NxObjId id;
  // B does not enter the seal: only H and L are taken, giving H * 2^32 + L.
  id.B = 99;
  id.L = 2;
  id.H = 1;
  NxSeal s;
  s.ConvertFrom(id);
  EXPECT_EQ(Value(s), (1ll << 32) + 2);

  // A seal keeps the low 48 bits without a sign: -1 comes back as 2^48 - 1, and 2^48 + 3 comes
  // back as 3.
  struct Case {
    long long in;
    long long out;
  } cases[] = {
      {(1ll << 40) + 5, (1ll << 40) + 5},
      {-1, (1ll << 48) - 1},
      {(1ll << 48) + 3, 3},
      {0, 0},
  };
  for (const Case& c : cases) {
    s.ConvertFrom(c.in);
    EXPECT_EQ(Value(s), c.out) << c.in;
  }
  s.ConvertFrom(-1ll);
  EXPECT_EQ(s.high, 0xFFFF);
  EXPECT_EQ(s.middle, 0xFFFF);
  EXPECT_EQ(s.low, 0xFFFF);

  // Through NxInt64 both ways: the upper 16 bits of the high half are lost.
  s.ConvertFrom(NxInt64(0x89ABCDEFu, 0x12345678));
  EXPECT_EQ(s.high, 0x5678);
  EXPECT_EQ(s.middle, 0x89AB);
  EXPECT_EQ(s.low, 0xCDEF);
  NxInt64 back;
  s.ConvertTo(back);
  EXPECT_EQ(back.low, 0x89ABCDEFu);
  // The lost bits come back as zero, so the round trip is exact only for values below 2^48.
  EXPECT_EQ(back.high, 0x5678);
}

TEST(SealValue, OrderByWords) {
  // The comparison goes from the high word down and returns the difference of the first words that
  // differ. In the third check that is 1 - 65535 = -65534, so callers may rely on the sign but not
  // on -1 or 1.
  EXPECT_GT(NxSeal(1, 0, 0) != NxSeal(0, 0xFFFF, 0xFFFF), 0);
  EXPECT_EQ(NxSeal(0, 2, 0) != NxSeal(0, 1, 0xFFFF), 1);
  EXPECT_EQ(NxSeal(0, 0, 1) != NxSeal(0, 0, 0xFFFF), 1 - 0xFFFF);
  EXPECT_TRUE(NxSeal(3, 4, 5) == NxSeal(3, 4, 5));
}

TEST(SealType, StoredFormIsBigEndianUnderEveryFormat) {
  NxTypeMgr mgr(5);
  const NxSeal seals[2] = {NxSeal(1, 0, 2), NxSeal(0xA1B2, 0xC3D4, 0xE5F6)};
  const Bytes expected = {0, 1, 0, 0, 0, 2, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  // The format must have no influence on the bytes: each word is stored high byte first even under
  // format 1 and the memory format 8. Two seals take 2 * 6 = 12 bytes.
  for (u8 format : {0, 1, 2, 8, 0x12}) {
    u8 image[12] = {};
    EXPECT_EQ(mgr.Store(NxSEAL_T, image, seals, format, 2), 12u);
    EXPECT_EQ(Bytes(image, image + 12), expected) << int(format);
    NxSeal back[2];
    EXPECT_EQ(mgr.Load(NxSEAL_T, back, image, format, 2), 12u);
    EXPECT_TRUE(back[1] == seals[1]);
  }
  // Both lengths are simply the count times 6, in memory as on disk.
  EXPECT_EQ(mgr.MemLenGet(NxSEAL_T, 3), 18u);
  EXPECT_EQ(mgr.DiskLenGet(NxSEAL_T, seals, 1, 3), 18u);
  EXPECT_EQ(mgr.SupportsCapability(NxSEAL_T, Nx_HAS_NULL_VALUES), 0);
  EXPECT_EQ(mgr.IsNullValue(NxSEAL_T, seals), 0);
  NxSeal s;
  // Seals have neither successor nor minimum, so code that steps through values has to handle this
  // error.
  EXPECT_EQ(mgr.GetValue(NxSEAL_T, &s, 6, 8, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.GetValue(NxSEAL_T, &s, 6, 8, VALUE_MIN), ERR_NX_NOT_IMPL);
}

TEST(SealType, CompareInMemoryAndStored) {
  NxTypeMgr mgr(5);
  // The first seals are equal, so the second pair decides. A high word of 1 outweighs the full
  // lower words of the other seal.
  const NxSeal a[2] = {NxSeal(0, 0, 1), NxSeal(1, 0, 0)};
  const NxSeal b[2] = {NxSeal(0, 0, 1), NxSeal(0, 0xFFFF, 0xFFFF)};
  int warning = -1;
  // Length 0 is accepted without a warning. In memory only the sign is checked, while the stored
  // comparison below gives exactly 1 or -1.
  EXPECT_GT(mgr.Cmp(NxSEAL_T, 0, a, 0, b, 0, 2, 8, warning), 0);
  EXPECT_EQ(warning, 0);
  u8 sa[12], sb[12];
  mgr.Store(NxSEAL_T, sa, a, 1, 2);
  mgr.Store(NxSEAL_T, sb, b, 1, 2);
  EXPECT_EQ(mgr.Cmp(NxSEAL_T, 12, sa, 12, sb, 0, 2, 1, warning), 1);
  EXPECT_EQ(mgr.Cmp(NxSEAL_T, 12, sb, 12, sa, 0, 2, 2, warning), -1);
  // The given lengths are honoured: the second buffer holds one seal.
  EXPECT_EQ(mgr.Cmp(NxSEAL_T, 12, sa, 6, sb, 0, 2, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // Five bytes do not hold even one seal. The 0 returned with the warning must not be taken for
  // equality.
  EXPECT_EQ(mgr.Cmp(NxSEAL_T, 5, sa, 12, sb, 0, 1, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST(SealType, HashRulePerFormat) {
  NxTypeMgr mgr(5);
  int warning = -1;
  const NxSeal s[1] = {NxSeal(0, 0, 1)};
  u8 image[6];
  mgr.Store(NxSEAL_T, image, s, 2, 1);
  // The words are 0, 0 and 1, so their XOR is 1 and the hash is the factor itself. Format 2 turns
  // the stored words back first and gets the same.
  const u32 memory = mgr.Hash(NxSEAL_T, 0, s, 1, 8, warning);
  EXPECT_EQ(memory, 1u * kMul);
  EXPECT_EQ(mgr.Hash(NxSEAL_T, 6, image, 1, 2, warning), memory);
  // Format 1 reads the big-endian stored words as they lie.
  EXPECT_EQ(mgr.Hash(NxSEAL_T, 6, image, 1, 1, warning), 0x0100u * kMul);

  // The words of all seals go into one XOR before the single multiplication.
  const NxSeal two[2] = {NxSeal(0x0102, 0x0304, 0x0506), NxSeal(0x1000, 0, 0)};
  EXPECT_EQ(mgr.Hash(NxSEAL_T, 0, two, 2, 8, warning),
            ((0x0102u ^ 0x0304u ^ 0x0506u) ^ 0x1000u) * kMul);
  EXPECT_EQ(warning, 0);
  // A buffer that ends before the second seal.
  EXPECT_EQ(mgr.Hash(NxSEAL_T, 10, two, 2, 8, warning), (0x0102u ^ 0x0304u ^ 0x0506u) * kMul);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST(SealType, CreationDefaultsAndTranslate) {
  NxTypeMgr mgr(5);
  auto* seals = static_cast<NxSeal*>(mgr.DefaultValue(NxSEAL_T, 2, 1));
  EXPECT_EQ(Value(seals[0]), 0);
  EXPECT_EQ(Value(seals[1]), 0);
  // The count has to match the one given to DefaultValue.
  EXPECT_EQ(mgr.Delete(NxSEAL_T, seals, 2), 0);

  const NxSeal src[1] = {NxSeal(1, 2, 3)};
  u8 stored[6];
  // The destination comes first with its format and length, then the source with its own: from
  // memory format 8 to stored format 1, and back again below. The result is the number of bytes
  // written.
  EXPECT_EQ(mgr.Translate(NxSEAL_T, stored, 1, 6, src, 8, 6, 1), 6u);
  EXPECT_EQ(Bytes(stored, stored + 6), (Bytes{0, 1, 0, 2, 0, 3}));
  NxSeal back[1];
  EXPECT_EQ(mgr.Translate(NxSEAL_T, back, 8, 6, stored, 1, 6, 1), 6u);
  EXPECT_TRUE(back[0] == src[0]);
}

}  // namespace
