// Object ids, class ids and references: the value classes and their type
// functions through the dispatcher (stored bytes, compares, hashes,
// successors, nulls and translate).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "inc/nxobjid.h"
#include "inc/nxodcons.h"  // compiles on its own
#include "inc/nxtypmgr.h"
#include "typemgr/test/identity_test_util.h"

namespace {

using Bytes = std::vector<u8>;

// Expected hashes are the xor of all key words times this factor, in u32 arithmetic that wraps.
constexpr u32 kMul = 1103515245u;

using nx_typemgr_test::Id;
using nx_typemgr_test::Ref;

// Returns just the bytes the manager says it wrote, so a comparison with golden bytes checks the
// length too. The buffer holds 64 bytes, so count times the stored size has to stay within that;
// two references take 28.
Bytes Store(char id, const void* values, u8 format, u32 count = 1) {
  NxTypeMgr mgr(5);
  u8 buffer[64] = {};
  const u32 n = mgr.Store(id, buffer, values, format, count);
  return Bytes(buffer, buffer + n);
}

// Id takes B, L and H in that order. The operator != gives a three-way result, negative, zero or
// positive, and not a flag, hence the checks against 0. B takes no part: ids with B 1 and 9 are
// equal.
TEST(ObjIdValue, NullEqualityAndOrderIgnoreB) {
  EXPECT_TRUE(Id(7, 0, 0).IsNull());
  EXPECT_FALSE(Id(0, 1, 0).IsNull());
  EXPECT_FALSE(Id(0, 0, 1).IsNull());
  EXPECT_TRUE(Id(1, 5, 2) == Id(9, 5, 2));
  EXPECT_EQ(Id(1, 5, 2) != Id(9, 5, 2), 0);
  EXPECT_LT(Id(0, 0xFFFFFFFF, 1) != Id(0, 0, 2), 0);  // H decides before L
  EXPECT_GT(Id(0, 6, 2) != Id(0, 5, 2), 0);
  EXPECT_LT(Id(0, 5, 0) != Id(0, 5, 0xFFFF), 0);       // parts are unsigned
}

TEST(ObjIdValue, IncrementsCarryBetweenLAndH) {
  NxObjId a = Id(3, 0xFFFFFFFF, 1);
  ++a;
  EXPECT_EQ(a.L, 0u);
  EXPECT_EQ(a.H, 2);
  EXPECT_EQ(a.B, 3u);
  --a;
  EXPECT_EQ(a.L, 0xFFFFFFFFu);
  EXPECT_EQ(a.H, 1);

  // n is signed and is added to H and L as one 48-bit number with H on top. 0xFFFFFFF0 plus 0x20
  // is 0x100000010, so L becomes 0x10 and the carry lifts H from 5 to 6; 0 minus 1 borrows and
  // takes H down to 4.
  struct Case {
    u32 l;
    u16 h;
    short n;
    u32 l2;
    u16 h2;
  } cases[] = {
      {0, 5, -1, 0xFFFFFFFF, 4},
      {0xFFFFFFFF, 5, 1, 0, 6},
      {0xFFFFFFF0, 5, 0x20, 0x10, 6},
      {10, 5, -3, 7, 5},
      {10, 5, 0, 10, 5},
      {0, 0, -1, 0xFFFFFFFF, 0xFFFF},  // wraps at the bottom of 48 bits
      {0xFFFFFFFF, 0xFFFF, 1, 0, 0},   // and at the top
  };
  for (const Case& c : cases) {
    NxObjId id = Id(0, c.l, c.h);
    id += c.n;
    EXPECT_EQ(id.L, c.l2) << c.l << " " << c.n;
    EXPECT_EQ(id.H, c.h2) << c.l << " " << c.n;
  }
}

TEST(ObjIdType, GetValueSuccessors) {
  NxTypeMgr mgr(5);
  NxObjId id = Id(4, 0xFFFFFFFF, 1);
  EXPECT_EQ(mgr.GetValue(NxOBJID_T, &id, 12, 8, VALUE_NEXT), 0);
  EXPECT_EQ(id.L, 0u);
  EXPECT_EQ(id.H, 2);
  EXPECT_EQ(id.B, 4u);  // B stays
  // For object ids the no-wildcard step moves on just as VALUE_NEXT does, here from 0 to 1, and
  // VALUE_NOW succeeds without moving.
  EXPECT_EQ(mgr.GetValue(NxOBJID_T, &id, 12, 8, VALUE_NEXT_NO_WILDCARD), 0);
  EXPECT_EQ(id.L, 1u);
  EXPECT_EQ(mgr.GetValue(NxOBJID_T, &id, 12, 8, VALUE_NOW), 0);
  EXPECT_EQ(id.L, 1u);

  NxObjId top;
  top.SetHighestValue();
  // Where += wraps to 0, the successor of the highest id is refused with a warning code and the id
  // keeps its value.
  EXPECT_EQ(mgr.GetValue(NxOBJID_T, &top, 12, 8, VALUE_NEXT), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(top.L, 0xFFFFFFFFu);
  EXPECT_EQ(top.H, 0xFFFF);
  // The type function itself: memory values only, and VALUE_MIN, which the
  // manager never passes on.
  const NxTypeGetValueFunc getValue = mgr.Table()[static_cast<int>(NxOBJID_T)]->getValue;
  EXPECT_EQ(getValue(&top, 12, 1, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_EQ(getValue(&top, 12, 8, VALUE_MAX), ERR_NX_NOT_IMPL);
  // IsNull ignores B, so B gets a nonzero value here and is checked by itself to show that
  // VALUE_MIN clears it too.
  top.B = 9;
  EXPECT_EQ(getValue(&top, 12, 8, VALUE_MIN), 0);
  EXPECT_EQ(top.B, 0u);
  EXPECT_TRUE(top.IsNull());

  // A reference changes its object id part only.
  NxRef r = Ref(1, 0xFFFFFFFF, 0, 3, 120, 2);
  // The carry out of L goes into H and stops there. D lies right behind H in the reference, so a
  // step that wrote too far would show in the checks below.
  EXPECT_EQ(mgr.GetValue(NxREF_T, &r, 16, 8, VALUE_NEXT), 0);
  EXPECT_EQ(r.oid.L, 0u);
  EXPECT_EQ(r.oid.H, 1);
  EXPECT_EQ(r.D, 3);
  EXPECT_EQ(r.clid.classNumber, 120);
  EXPECT_EQ(r.clid.version, 2);

  NxClassId c(1, 1);
  EXPECT_EQ(mgr.GetValue(NxCLID_T, &c, 4, 8, VALUE_NEXT), ERR_NX_NOT_IMPL);

  // A stored id through the manager: loaded, advanced and stored again.
  const NxObjId stored = Id(5, 0xFFFFFFFF, 0x0102);
  u8 image[10];
  // H is 0x0102, stored in format 1 as 02 01. Adding 1 to the full L gives 0 and a carry, so H
  // becomes 0x0103, bytes 03 01, while B stays 5 in front.
  mgr.Store(NxOBJID_T, image, &stored, 1, 1);
  EXPECT_EQ(mgr.GetValue(NxOBJID_T, image, 10, 1, VALUE_NEXT), 0);
  EXPECT_EQ(Bytes(image, image + 10), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x01}));
}

// Stored parts follow each other without padding: B, L, H, then for a reference D and the class
// number, 14 bytes together. Format 2 puts the high byte of a part first, format 1 the low byte: L
// = 258 is 00 00 01 02 or 02 01 00 00.
TEST(IdentityStore, GoldenBytes) {
  const NxObjId id = Id(1, 258, 3);
  const NxClassId cls(0x0102, 0x0304);
  const NxRef ref = Ref(1, 258, 3, 0x0506, 0x0708, 9);
  struct Case {
    char type;
    const void* value;
    u8 format;
    Bytes expected;
  } cases[] = {
      {NxOBJID_T, &id, 2, {0, 0, 0, 1, 0, 0, 1, 2, 0, 3}},
      {NxOBJID_T, &id, 1, {1, 0, 0, 0, 2, 1, 0, 0, 3, 0}},
      {NxOBJID_T, &id, 8, {1, 0, 0, 0, 2, 1, 0, 0, 3, 0}},
      {NxOBJID_T, &id, 0x12, {0, 0, 0, 1, 0, 0, 1, 2, 0, 3}},  // low four bits decide
      {NxCLID_T, &cls, 2, {1, 2, 3, 4}},
      {NxCLID_T, &cls, 1, {2, 1, 4, 3}},
      {NxREF_T, &ref, 2, {0, 0, 0, 1, 0, 0, 1, 2, 0, 3, 5, 6, 7, 8}},
      {NxREF_T, &ref, 1, {1, 0, 0, 0, 2, 1, 0, 0, 3, 0, 6, 5, 8, 7}},
  };
  NxTypeMgr mgr(5);
  for (const Case& c : cases) {
    EXPECT_EQ(Store(c.type, c.value, c.format), c.expected)
        << int(c.type) << " format " << int(c.format);
    EXPECT_EQ(mgr.DiskLenGet(c.type, c.value, c.format, 3), 3 * c.expected.size());
  }
  // In memory an object id takes 12 bytes and a reference 16, against 10 and 14 stored, so a
  // buffer size for one form does not fit the other.
  EXPECT_EQ(mgr.MemLenGet(NxOBJID_T, 2), 24u);
  EXPECT_EQ(mgr.MemLenGet(NxCLID_T, 2), 8u);
  EXPECT_EQ(mgr.MemLenGet(NxREF_T, 2), 32u);
  EXPECT_EQ(mgr.IsFixed(NxREF_T), 1);
}

TEST(IdentityStore, LoadRoundTripsAndDropsTheClassVersion) {
  NxTypeMgr mgr(5);
  const NxRef refs[2] = {Ref(3, 17, 0, 0, 120, 2), Ref(0xA1B2C3D4, 0x01020304, 0xBEEF, 7, 9, 9)};
  for (u8 format : {1, 2}) {
    u8 image[28];
    ASSERT_EQ(mgr.Store(NxREF_T, image, refs, format, 2), 28u);
    NxRef back[2];
    ASSERT_EQ(mgr.Load(NxREF_T, back, image, format, 2), 28u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(back[i].oid.B, refs[i].oid.B);
      EXPECT_EQ(back[i].oid.L, refs[i].oid.L);
      EXPECT_EQ(back[i].oid.H, refs[i].oid.H);
      EXPECT_EQ(back[i].D, refs[i].D);
      EXPECT_EQ(back[i].clid.classNumber, refs[i].clid.classNumber);
      // The 14 stored bytes are used up by the object id (10), D (2) and the class number (2). The
      // versions 2 and 9 have no place there, and Load leaves 0.
      EXPECT_EQ(back[i].clid.version, 0);
    }
  }
  // The second id has the top bit set in each part, which would show a sign extension or a dropped
  // high byte.
  const NxObjId ids[2] = {Id(1, 2, 3), Id(0xFFFFFFFF, 0x80000000, 0x8000)};
  u8 image[20];
  ASSERT_EQ(mgr.Store(NxOBJID_T, image, ids, 2, 2), 20u);
  NxObjId back[2];
  ASSERT_EQ(mgr.Load(NxOBJID_T, back, image, 2, 2), 20u);
  EXPECT_EQ(back[1].B, 0xFFFFFFFFu);
  EXPECT_EQ(back[1].L, 0x80000000u);
  EXPECT_EQ(back[1].H, 0x8000);
}

TEST(IdentityCompare, MemoryAndStoredOrders) {
  NxTypeMgr mgr(5);
  // Starts at a value that no check expects, so that the 0 below shows the call has written it.
  int warning = -1;
  // Differ only in B: equal in memory and stored.
  const NxObjId a[1] = {Id(1, 5, 2)};
  const NxObjId b[1] = {Id(2, 5, 2)};
  // Lengths of 0 set no limit for memory values; the count alone says how many are compared.
  EXPECT_EQ(mgr.Cmp(NxOBJID_T, 0, a, 0, b, 0, 1, 8, warning), 0);
  const Bytes sa = Store(NxOBJID_T, a, 1), sb = Store(NxOBJID_T, b, 1);
  EXPECT_EQ(mgr.Cmp(NxOBJID_T, 10, sa.data(), 10, sb.data(), 0, 1, 1, warning), 0);
  EXPECT_EQ(warning, 0);

  // Stored: H before L, the difference of the first differing bytes.
  const NxObjId c[1] = {Id(0, 0xFFFFFFFF, 1)};
  const NxObjId d[1] = {Id(0, 0, 3)};
  const Bytes sc = Store(NxOBJID_T, c, 1), sd = Store(NxOBJID_T, d, 1);
  // L alone would put c above d, 0xFFFFFFFF against 0. H comes first, and its low bytes 1 and 3
  // give -2. In memory only the sign of the result is checked.
  EXPECT_EQ(mgr.Cmp(NxOBJID_T, 10, sc.data(), 10, sd.data(), 0, 1, 1, warning), 1 - 3);
  EXPECT_LT(mgr.Cmp(NxOBJID_T, 0, c, 0, d, 0, 1, 8, warning), 0);

  // References: the database part decides after the object id; the class
  // never does.
  const NxRef r1[1] = {Ref(0, 5, 0, 2, 1, 1)};
  const NxRef r2[1] = {Ref(0, 5, 0, 1, 9, 9)};
  const NxRef r3[1] = {Ref(9, 5, 0, 2, 9, 9)};
  // D is 2 in r1 and 1 in r2, which gives 1 although r2 has the higher class number. r3 differs
  // from r1 in B and in the class alone and so compares as equal.
  EXPECT_EQ(mgr.Cmp(NxREF_T, 0, r1, 0, r2, 0, 1, 8, warning), 1);
  EXPECT_EQ(mgr.Cmp(NxREF_T, 0, r1, 0, r3, 0, 1, 8, warning), 0);
  const Bytes s1 = Store(NxREF_T, r1, 1), s2 = Store(NxREF_T, r2, 1), s3 = Store(NxREF_T, r3, 1);
  EXPECT_EQ(mgr.Cmp(NxREF_T, 14, s1.data(), 14, s2.data(), 0, 1, 1, warning), 1);
  EXPECT_EQ(mgr.Cmp(NxREF_T, 14, s1.data(), 14, s3.data(), 0, 1, 1, warning), 0);

  // Class ids: null first, then class number, then version.
  const NxClassId n[1] = {NxClassId(0xFFFF, 0xFFFF)};
  const NxClassId one[1] = {NxClassId(1, 1)};
  const NxClassId v2[1] = {NxClassId(1, 2)};
  // By its numbers the null class id, 0xFFFF twice, would come last, so the compare has to test
  // for null before it looks at the class number.
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 0, n, 0, one, 0, 1, 8, warning), -1);
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 0, n, 0, n, 0, 1, 8, warning), 0);
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 0, v2, 0, one, 0, 1, 8, warning), 1);
  const Bytes sn = Store(NxCLID_T, n, 1), so = Store(NxCLID_T, one, 1), sv = Store(NxCLID_T, v2, 1);
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 4, sn.data(), 4, so.data(), 0, 1, 1, warning), -1);
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 4, so.data(), 4, sn.data(), 0, 1, 1, warning), 1);
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 4, sn.data(), 4, sn.data(), 0, 1, 1, warning), 0);
  EXPECT_EQ(mgr.Cmp(NxCLID_T, 4, sv.data(), 4, so.data(), 0, 1, 1, warning), 1);
  EXPECT_TRUE(NxClassId(2, 0) > NxClassId(1, 9));
  EXPECT_FALSE(n[0] > one[0]);
}

// A result of 0 means equal only while warning is 0, so a caller has to look at both.
TEST(IdentityCompare, ShortBufferStopsWithUncomparable) {
  NxTypeMgr mgr(5);
  const NxObjId a[3] = {Id(0, 1, 0), Id(0, 2, 0), Id(0, 3, 0)};
  const NxObjId b[3] = {Id(0, 1, 0), Id(0, 2, 0), Id(0, 4, 0)};
  u8 sa[30], sb[30];
  mgr.Store(NxOBJID_T, sa, a, 1, 3);
  mgr.Store(NxOBJID_T, sb, b, 1, 3);
  int warning = 0;
  // The first buffer holds two elements: the third pair, which differs, is
  // never reached.
  EXPECT_EQ(mgr.Cmp(NxOBJID_T, 20, sa, 30, sb, 0, 3, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // With all 30 bytes given, the third pair is reached, 3 against 4, and the warning of the call
  // before is set back to 0.
  EXPECT_LT(mgr.Cmp(NxOBJID_T, 30, sa, 30, sb, 0, 3, 1, warning), 0);
  EXPECT_EQ(warning, 0);
  // A buffer shorter than one element is not read at all.
  EXPECT_EQ(mgr.Cmp(NxOBJID_T, 9, sa, 30, sb, 0, 1, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // The same holds in memory.
  EXPECT_EQ(mgr.Cmp(NxOBJID_T, 24, a, 36, b, 0, 3, 8, warning), 0);
  // 24 bytes hold two ids of 12 bytes, so the third pair is again out of reach.
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

TEST(IdentityHash, KeysPerFormatAndShortBuffers) {
  NxTypeMgr mgr(5);
  int warning = -1;
  const NxObjId ids[2] = {Id(7, 258, 3), Id(8, 0x10000, 1)};
  // The B values 7 and 8 are left out, as in the compare, so equal ids hash alike. The keys are
  // 0x101 and 0x10001; their xor, 0x10100, is multiplied once at the end.
  const u32 expected = ((258u ^ 3u) ^ (0x10000u ^ 1u)) * kMul;
  EXPECT_EQ(mgr.Hash(NxOBJID_T, 0, ids, 2, 8, warning), expected);
  EXPECT_EQ(warning, 0);
  u8 image[20];
  for (u8 format : {1, 2}) {
    mgr.Store(NxOBJID_T, image, ids, format, 2);
    // Stored bytes are read little-endian whatever the format.
    const u32 h = mgr.Hash(NxOBJID_T, 20, image, 2, format, warning);
    if (format == 1) {
      EXPECT_EQ(h, expected);
    } else {
      // Format 2 stores L = 258 as 00 00 01 02, which reads as 0x02010000, and H = 3 as 0x0300.
      // Both parts of the second id read as 0x100 and cancel out. The result differs from format
      // 1, so hashes can be matched only between values of the same byte order.
      EXPECT_EQ(h, ((0x02010000u ^ 0x0300u) ^ (0x00000100u ^ 0x0100u)) * kMul);
    }
  }
  // A buffer that ends early: the hash stops there and says so.
  mgr.Store(NxOBJID_T, image, ids, 1, 2);
  // 15 bytes hold one whole id. The half of the second adds nothing, and the multiplication is
  // still done. With 5 bytes there is no whole id and the hash is 0.
  EXPECT_EQ(mgr.Hash(NxOBJID_T, 15, image, 2, 1, warning), (258u ^ 3u) * kMul);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  EXPECT_EQ(mgr.Hash(NxOBJID_T, 5, image, 1, 1, warning), 0u);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);

  const NxRef r[1] = {Ref(1, 0x100, 2, 4, 99, 7)};
  // L, H and D make the key, 0x106. B, class number and version stay out, in line with what the
  // compare looks at.
  EXPECT_EQ(mgr.Hash(NxREF_T, 0, r, 1, 8, warning), (0x100u ^ 2u ^ 4u) * kMul);
  const Bytes sr = Store(NxREF_T, r, 1);
  EXPECT_EQ(mgr.Hash(NxREF_T, 14, sr.data(), 1, 1, warning), (0x100u ^ 2u ^ 4u) * kMul);
  const NxClassId c[1] = {NxClassId(0x0F0F, 0x00FF)};
  EXPECT_EQ(mgr.Hash(NxCLID_T, 0, c, 1, 8, warning), (0x0F0Fu ^ 0x00FFu) * kMul);
}

TEST(IdentityType, NullsCreationAndDefaults) {
  NxTypeMgr mgr(5);
  NxRef r = Ref(5, 6, 7, 8, 9, 10);
  EXPECT_EQ(mgr.IsNullValue(NxREF_T, &r), 0);
  EXPECT_EQ(mgr.SetNullValue(NxREF_T, &r), 0);
  EXPECT_EQ(mgr.IsNullValue(NxREF_T, &r), 1);
  // The null test would pass with B still at 5, so its clearing is checked by itself.
  EXPECT_EQ(r.oid.B, 0u);
  EXPECT_EQ(r.D, 8);  // database part and class stay
  EXPECT_EQ(r.clid.classNumber, 9);
  EXPECT_EQ(r.clid.version, 10);

  NxObjId id = Id(7, 0, 0);
  EXPECT_EQ(mgr.IsNullValue(NxOBJID_T, &id), 1);
  NxClassId c(0xFFFF, 0);
  // 0xFFFF as the class number alone does not make a class id null; setting null writes it to both
  // parts.
  EXPECT_EQ(mgr.IsNullValue(NxCLID_T, &c), 0);
  EXPECT_EQ(mgr.SetNullValue(NxCLID_T, &c), 0);
  EXPECT_EQ(c.classNumber, 0xFFFF);
  EXPECT_EQ(c.version, 0xFFFF);
  EXPECT_EQ(mgr.SupportsCapability(NxOBJID_T, Nx_HAS_NULL_VALUES), 1);

  // The last argument chooses between plain values (0) and null values (1). For class ids the two
  // differ: plain is 0 in both parts, null is 0xFFFF in both.
  auto* plain = static_cast<NxClassId*>(mgr.DefaultValue(NxCLID_T, 2, 0));
  EXPECT_EQ(plain[0].classNumber, 0);
  EXPECT_EQ(plain[1].version, 0);
  EXPECT_EQ(mgr.Delete(NxCLID_T, plain, 2), 0);
  auto* nulls = static_cast<NxClassId*>(mgr.DefaultValue(NxCLID_T, 2, 1));
  EXPECT_TRUE(nulls[0].IsNull());
  EXPECT_TRUE(nulls[1].IsNull());
  EXPECT_EQ(mgr.Delete(NxCLID_T, nulls, 2), 0);

  auto* one = static_cast<NxRef*>(mgr.Create(NxREF_T, 1));
  EXPECT_TRUE(one->IsNull());
  EXPECT_EQ(one->D, 0);
  EXPECT_EQ(mgr.Delete(NxREF_T, one, 1), 0);
  auto* ids = static_cast<NxObjId*>(mgr.DefaultValue(NxOBJID_T, 3, 1));
  EXPECT_TRUE(ids[2].IsNull());
  EXPECT_EQ(mgr.Delete(NxOBJID_T, ids, 3), 0);
  // A null pointer is accepted and gives 0, even with a count of 3.
  EXPECT_EQ(mgr.Delete(NxOBJID_T, nullptr, 3), 0);
}

TEST(IdentityType, TranslateAndAssignment) {
  NxTypeMgr mgr(5);
  const NxRef src[2] = {Ref(1, 2, 3, 4, 5, 6), Ref(7, 8, 9, 10, 11, 12)};
  u8 stored[28];
  // The target comes first with its format and length, then the source with its own. The result is
  // the number of bytes written to the target: 28 stored, 32 in memory.
  EXPECT_EQ(mgr.Translate(NxREF_T, stored, 2, 28, src, 8, 32, 2), 28u);
  EXPECT_EQ(Bytes(stored, stored + 28), Store(NxREF_T, src, 2, 2));
  NxRef back[2];
  EXPECT_EQ(mgr.Translate(NxREF_T, back, 8, 32, stored, 2, 28, 2), 28u);
  EXPECT_EQ(back[1].oid.L, 8u);
  EXPECT_EQ(back[1].clid.version, 0);
  NxRef copy[2];
  // Memory to memory does not pass through the stored form, so version 12 survives here, while it
  // came back as 0 above.
  EXPECT_EQ(mgr.Translate(NxREF_T, copy, 8, 32, src, 8, 32, 2), 32u);
  EXPECT_EQ(copy[1].clid.version, 12);

  NxTypeAssignmentFunc assign = mgr.AssignmentPtrGet(NxOBJID_T);
  NxObjId many[3];
  const NxObjId one = Id(1, 2, 3);
  // With 1 as the last argument the single source value fills all three targets. B has its own
  // check because == ignores it.
  assign(many, &one, 3, 1);
  EXPECT_TRUE(many[2] == one);
  EXPECT_EQ(many[2].B, 1u);
}

TEST(RefValue, PackedLayoutAndAssignments) {
  // An object id takes 12 bytes in memory, but its parts end at 10 and D starts there. Copying a
  // whole id by its size into a reference would overwrite D, so the assignment has to stop after
  // H.
  EXPECT_EQ(offsetof(NxRef, D), 10u);
  NxRef r = Ref(1, 2, 3, 44, 5, 6);
  // Assigning the object id leaves the database part in its tail padding.
  r = Id(9, 10, 11);
  EXPECT_EQ(r.D, 44);
  EXPECT_EQ(r.oid.B, 9u);
  r.oid = Id(12, 13, 14);
  EXPECT_EQ(r.D, 44);
  r = NxClassId(7, 8);
  EXPECT_EQ(r.clid.version, 8);
  // The cast picks the assignment from unsigned short, which sets D and leaves the object id as it
  // was.
  r = static_cast<unsigned short>(3);
  EXPECT_EQ(r.D, 3);
  EXPECT_EQ(r.oid.L, 13u);

  NxLocalRef local;
  // A local reference takes the object id and the class and behaves as one with D 0. r has D 3, so
  // the two differ, and 0 against 3 gives -1.
  local = r;
  EXPECT_EQ(local.oid.L, 13u);
  EXPECT_EQ(local.clid.classNumber, 7);
  EXPECT_FALSE(local == r);        // database part 3
  EXPECT_EQ(local != r, -1);
  NxRef fromLocal = r;
  // fromLocal starts with D 3 from r, so the 0 checked next comes from this assignment.
  fromLocal = local;
  EXPECT_EQ(fromLocal.D, 0);
  EXPECT_TRUE(local == fromLocal);
  EXPECT_EQ(local != fromLocal, 0);

  EXPECT_EQ(Ref(0, 5, 0, 2, 1, 1) != Ref(0, 5, 0, 1, 9, 9), 1);
  EXPECT_EQ(Ref(0, 5, 0, 1, 1, 1) != Ref(0, 5, 0, 2, 9, 9), -1);
  EXPECT_TRUE(Ref(0, 5, 0, 2, 1, 1) == Ref(8, 5, 0, 2, 9, 9));
}

// In these cases a reference is valid with a non-null object id, a nonzero class number and a D
// other than 0xFFFF. An origin id also needs the object id, but with D 0xFFFF it may do without a
// class.
TEST(RefValue, Validity) {
  struct Case {
    NxRef ref;
    bool valid;
    bool validOrigin;
  } cases[] = {
      {Ref(0, 1, 0, 0, 120, 0), true, true},
      {Ref(0, 0, 0, 0, 120, 0), false, false},            // null object id
      {Ref(0, 1, 0, 0, 0, 0), false, false},              // no class
      {Ref(0, 1, 0, 0xFFFF, 0, 0), false, true},          // origin id without a class
      {Ref(0, 1, 0, 0xFFFF, 120, 0), false, true},
      {Ref(0, 0, 0, 0xFFFF, 120, 0), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ref.IsValid(), c.valid) << c.ref.D << " " << c.ref.clid.classNumber;
    EXPECT_EQ(c.ref.IsInvalid(), !c.valid);
    EXPECT_EQ(c.ref.IsValidOriginId(), c.validOrigin);
    EXPECT_EQ(c.ref.IsInvalidOriginId(), !c.validOrigin);
  }
}

}  // namespace
