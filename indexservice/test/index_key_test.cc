// Index keys: comparison of one- and several-member keys, printing, node
// capacities and the storage transaction limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/pseudo_index.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxstring.h"
#include "inc/tools/nxbyteorder.h"
#include "storage/test/test_config.h"

namespace {

constexpr u8 kFormat = 0x81;  // a little-endian file's key images

// Stored images of 4-byte integers, concatenated.
std::vector<u8> Key(std::initializer_list<i32> values, NxTypeMgr& tm) {
  std::vector<u8> key(values.size() * 4);
  size_t at = 0;
  for (i32 v : values) {
    tm.Store(NxLONG_T, key.data() + at, &v, kFormat, 1);
    at += 4;
  }
  return key;
}

membdsc_t Member(i8 type, u8 length, u8 flags = 0) {
  membdsc_t m;
  m.typeId = type;
  m.length = length;
  m.flags = flags;
  m.count = 1;
  return m;
}

membdsc_t Counted(membdsc_t m, u8 count) {
  m.count = count;
  return m;
}

// A group of two 4-byte integer members.
std::vector<membdsc_t> TwoLongs(u8 secondFlags = 0) {
  membdsc_t header = Member(kIdxGroupHeader, 8, 3);
  return {header, Member(NxLONG_T, 4), Member(NxLONG_T, 4, secondFlags)};
}

int Compare(const std::vector<membdsc_t>& d, NxTypeMgr& tm, const std::vector<u8>& a, u8 la,
            const std::vector<u8>& b, u8 lb, u16 prefix, int* warning = nullptr) {
  NxCompareArguments args;
  args.key1 = a.data();
  args.key2 = b.data();
  args.length1 = la;
  args.length2 = lb;
  args.typeMgr = &tm;
  args.format = kFormat;
  args.prefix = prefix;
  int rc = d[0].Compare(args);
  if (warning != nullptr) *warning = args.warning;
  return rc;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(IndexKeyCompare, TableOfKeys) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  struct Case {
    const char* name;
    std::vector<i32> a;
    u8 la;
    std::vector<i32> b;
    u8 lb;
    u16 prefix;
    u8 secondFlags;
    int sign;
  } cases[] = {
      {"equal", {1, 2}, 8, {1, 2}, 8, 0, 0, 0},
      {"first member decides", {1, 9}, 8, {2, 0}, 8, 0, 0, -1},
      {"second member decides", {1, 3}, 8, {1, 2}, 8, 0, 0, 1},
      {"a prefix sorts before", {1, 0}, 4, {1, 2}, 8, 0, 0, -1},
      {"a prefix sorts behind with the prefix flag", {1, 0}, 4, {1, 2}, 8, 1, 0, 1},
      {"the longer one as first operand", {1, 2}, 8, {1, 0}, 4, 0, 0, 1},
      {"a descending member reverses", {1, 3}, 8, {1, 2}, 8, 0, IDX_MEMB_DESCENDING, -1},
      {"both empty", {0, 0}, 0, {0, 0}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<membdsc_t> d = TwoLongs(c.secondFlags);
    std::vector<u8> a = Key({c.a[0], c.a[1]}, tm), b = Key({c.b[0], c.b[1]}, tm);
    EXPECT_EQ(Sign(Compare(d, tm, a, c.la, b, c.lb, c.prefix)), c.sign) << c.name;
  }
}

TEST(IndexKeyCompare, OneMemberKeyIsTheMemberItself) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  std::vector<membdsc_t> d{Member(NxLONG_T, 4)};
  EXPECT_LT(Compare(d, tm, Key({-5}, tm), 4, Key({3}, tm), 4, 0), 0);
  EXPECT_EQ(Compare(d, tm, Key({3}, tm), 4, Key({3}, tm), 4, 0), 0);
}

// The types whose built-in compare functions are compared inline.
struct PlainType {
  char id;
  u8 width;
  NxTypeMgr::NxPlainOrder order;
};
const PlainType kPlainTypes[] = {
    {Nx1B_T, 1, NxTypeMgr::kNxPlainSigned},     {NxU1B_T, 1, NxTypeMgr::kNxPlainUnsigned},
    {Nx2B_T, 2, NxTypeMgr::kNxPlainSigned},     {NxU2B_T, 2, NxTypeMgr::kNxPlainUnsigned},
    {Nx4B_T, 4, NxTypeMgr::kNxPlainSigned},     {NxU4B_T, 4, NxTypeMgr::kNxPlainUnsigned},
    {NxINT_T, 4, NxTypeMgr::kNxPlainSigned},    {NxUNSIGNED_T, 4, NxTypeMgr::kNxPlainUnsigned},
    {NxENUM_T, 4, NxTypeMgr::kNxPlainSigned},   {NxBLOCKID_T, 4, NxTypeMgr::kNxPlainUnsigned},
    {Nx8B_T, 8, NxTypeMgr::kNxPlainSigned},     {NxU8B_T, 8, NxTypeMgr::kNxPlainUnsigned},
    {NxOBJID_T, 10, NxTypeMgr::kNxPlainObjId},
};
// Images as byte patterns; a pattern's byte i is taken for every byte
// of the width from i on, so each pattern makes an image of any width.
const std::vector<std::vector<u8>> kPatterns = {
    {0x00},                                                  // zero
    {0x01, 0x00},                                            // one (little-endian)
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},  // one (big-endian), id H
    {0xFF},                                                  // all ones: -1, the unsigned max
    {0xFE, 0xFF},                                            // -2, max - 1
    {0xFF, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F},  // signed max (little-endian)
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},  // signed min, id H high
    {0x7F, 0xFF},                                            // signed max (big-endian)
    {0x80, 0x00},                                            // signed min (big-endian)
    {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22},
    {0x13, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22},  // differs in the first byte
    {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x23},  // differs in the last byte
    {0x12, 0x34, 0x56, 0x78, 0x9B, 0xBC, 0xDE, 0xF0, 0x11, 0x22},  // differs in byte 4 (id L)
    {0x99, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22},  // id B alone differs
};
std::vector<u8> Image(const std::vector<u8>& pattern, u8 width) {
  std::vector<u8> out(width);
  for (u8 i = 0; i < width; ++i) out[i] = pattern[std::min<size_t>(i, pattern.size() - 1)];
  return out;
}

// A key of one integer or object id member, alone or as its group's only
// member, compares inline. For every type, in both byte orders and both
// directions, over boundary images (zero, one, the signed and unsigned
// extremes, images equal but in their first or last byte) and parts that
// are short of a value, the answer and the warning must be the type
// function's own, as the description without the inline order gets them;
// a transaction overlay's key order (which compares whole values without
// the description walk) must give the same sign, and the numbers a commit
// sorts whole keys by the same order.
TEST(IndexKeyCompare, OneIntegerOrIdMemberComparesInlineAsTheTypeFunctionOrders) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  for (const PlainType& t : kPlainTypes) {
    for (const u8 direction : {u8{0}, u8{IDX_MEMB_DESCENDING}}) {
      for (const bool grouped : {false, true}) {
        std::vector<membdsc_t> inlined;
        if (grouped) inlined.push_back(Member(kIdxGroupHeader, t.width, 2));
        inlined.push_back(Member(t.id, t.width, direction));
        inlined.back().BindCompare(&tm);
        ASSERT_EQ(inlined.back().plain.order, t.order) << int(t.id);
        ASSERT_EQ(inlined.back().plain.width, t.width) << int(t.id);
        std::vector<membdsc_t> called = inlined;
        called.back().plain = {};
        for (const u8 format : {u8{0x81}, u8{0x82}}) {
          const std::string where = "type " + std::to_string(int(t.id)) + " format " + std::to_string(int(format)) +
                                    " direction " + std::to_string(int(direction)) + (grouped ? " grouped" : "");
          const membdsc_t* member = inlined[0].InlineMember(format);
          ASSERT_EQ(member, &inlined.back()) << where;
          const SortMembdsc overlay(&tm, static_cast<u8>(format & ~NX_FORMAT_INDEX_KEY),
                                    static_cast<u16>(inlined.size()), inlined.data());
          for (const auto& pa : kPatterns) {
            for (const auto& pb : kPatterns) {
              const std::vector<u8> a = Image(pa, t.width), b = Image(pb, t.width);
              for (const u8 la : {t.width, static_cast<u8>(t.width - 1)}) {
                for (const u16 prefix : {u16{0}, u16{1}}) {
                  NxCompareArguments fast;
                  fast.key1 = a.data();
                  fast.key2 = b.data();
                  fast.length1 = la;
                  fast.length2 = t.width;
                  fast.typeMgr = &tm;
                  fast.format = format;
                  fast.prefix = prefix;
                  NxCompareArguments slow = fast;
                  const int expected = called[0].Compare(slow);
                  EXPECT_EQ(inlined[0].Compare(fast), expected) << where << " length " << int(la);
                  EXPECT_EQ(fast.warning, slow.warning) << where;
                  EXPECT_EQ(overlay.CompareKeys(la, a.data(), t.width, b.data(), prefix), Sign(expected))
                      << where << " length " << int(la);
                  if (la == t.width) {
                    const u64 na = member->OrderNumber(a.data(), format), nb = member->OrderNumber(b.data(), format);
                    EXPECT_EQ(na < nb ? -1 : (nb < na ? 1 : 0), Sign(expected)) << where;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// Descriptions the comparison must walk have no inline member.
TEST(IndexKeyCompare, OnlyAKeyOfOneWholeIntegerOrIdHasAnInlineMember) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  struct Case {
    const char* name;
    std::vector<membdsc_t> description;
    u8 format;
  } cases[] = {
      {"an id in the memory format", {Member(NxOBJID_T, 10)}, NX_FORMAT_MEMORY},
      {"two members", TwoLongs(), kFormat},
      {"a variable member", {Member(NxSTRING_T, 8, IDX_MEMB_VARIABLE)}, kFormat},
      {"a variable integer", {Member(NxLONG_T, 4, IDX_MEMB_VARIABLE)}, kFormat},
      {"a part narrower than its value", {Member(Nx8B_T, 4)}, kFormat},
      {"two values in the member", {Counted(Member(NxLONG_T, 8), 2)}, kFormat},
  };
  for (Case& c : cases) {
    for (membdsc_t& m : c.description) m.BindCompare(&tm);
    EXPECT_EQ(c.description[0].InlineMember(c.format), nullptr) << c.name;
  }
}

// The built-in order of 4-byte integers, reversed.
NxTypeCmpFunc g_builtInLong = nullptr;
int ReversedLong(u8 format, u32 l1, const void* v1, u32 l2, const void* v2, u16 mode, u32 count, int& warning) {
  return -g_builtInLong(format, l1, v1, l2, v2, mode, count, warning);
}

TEST(IndexKeyCompare, AnExchangedCompareFunctionIsNotInlined) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  g_builtInLong = tm.ExchangeNxTypeCmpFunc(NxLONG_T, ReversedLong);
  std::vector<membdsc_t> d{Member(NxLONG_T, 4)};
  d[0].BindCompare(&tm);
  tm.ExchangeNxTypeCmpFunc(NxLONG_T, g_builtInLong);  // process-wide: put back at once
  EXPECT_EQ(d[0].plain.order, NxTypeMgr::kNxPlainNone);
  EXPECT_GT(Compare(d, tm, Key({-5}, tm), 4, Key({3}, tm), 4, 0), 0);
  EXPECT_EQ(NxTypeMgr::PlainCompareOf(g_builtInLong).order, NxTypeMgr::kNxPlainSigned);
}

// A compare function that records the mode and answers with the first
// byte's difference and a warning taken from the second byte.
u16 g_mode = 0;
int RecordingCompare(u8, u32 l1, const void* v1, u32 l2, const void* v2, u16 mode, u32, int& warning) {
  g_mode = mode;
  const u8* a = static_cast<const u8*>(v1);
  const u8* b = static_cast<const u8*>(v2);
  warning = l1 > 1 ? a[1] * 100 + 2001 : 0;  // 1 -> 2101, 0 -> 2001
  if (l1 > 1 && a[1] == 2) warning = WRN_NX_FULL_UNCOMPARABLE1;
  return a[0] - b[0] + static_cast<int>(l1) - static_cast<int>(l2);
}

TEST(IndexKeyCompare, ModeFollowsTheFactoryAndAFullUncomparableWarningStays) {
  for (u32 factory : {4u, 5u}) {
    NxTypeMgr tm(factory);
    std::vector<membdsc_t> d{Member(kIdxGroupHeader, 4, 3), Member(NxBYTE_T, 2), Member(NxBYTE_T, 2)};
    d[1].compare = RecordingCompare;
    d[2].compare = RecordingCompare;
    // First member: warning 2115; second: 2101; both equal.
    std::vector<u8> a{7, 2, 7, 1}, b{7, 2, 7, 1};
    int warning = 0;
    EXPECT_EQ(Compare(d, tm, a, 4, b, 4, 0, &warning), 0);
    EXPECT_EQ(warning, WRN_NX_FULL_UNCOMPARABLE1) << factory;
    EXPECT_EQ(g_mode, factory < 5 ? 256 : 16);
    // 2101 first, then 2001: the later warning replaces it.
    std::vector<u8> c{7, 1, 7, 0};
    EXPECT_EQ(Compare(d, tm, c, 4, c, 4, 0, &warning), 0);
    EXPECT_EQ(warning, 2001);
  }
}

TEST(IndexKeyCompare, AVariableMemberComparesOnlyItsValueBytes) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  std::vector<membdsc_t> d{Member(kIdxGroupHeader, 20, 3), Member(NxSTRING_T, 16, IDX_MEMB_VARIABLE),
                           Member(NxLONG_T, 4)};
  auto key = [&](const char* text, u8 filler, i32 tail) {
    std::vector<u8> k(20, filler);
    NxString s(text);
    u32 stored = tm.DiskLenGet(NxSTRING_T, &s, kFormat, 1);
    EXPECT_LE(stored, 16u);
    tm.Store(NxSTRING_T, k.data(), &s, kFormat, 1);
    tm.Store(NxLONG_T, k.data() + 16, &tail, kFormat, 1);
    return k;
  };
  // The bytes behind the value take no part; the member after it does.
  EXPECT_EQ(Compare(d, tm, key("ab", 0x11, 5), 20, key("ab", 0x77, 5), 20, 0), 0);
  EXPECT_LT(Compare(d, tm, key("ab", 0x11, 4), 20, key("ab", 0x77, 5), 20, 0), 0);
  EXPECT_LT(Compare(d, tm, key("ab", 0x77, 9), 20, key("b", 0x11, 1), 20, 0), 0);
}

// A stored length word that claims more than the member's part holds is
// measured within the part: the comparison reads nothing behind the key
// (the keys here are exactly their length, so ASan sees any such read) and
// takes the whole part, as it does for a long value cut at its part.
TEST(IndexKeyCompare, AVariableMembersLengthWordIsMeasuredWithinItsPart) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  std::vector<membdsc_t> d{Member(kIdxGroupHeader, 16, 3), Member(NxSTRING_T, 12, IDX_MEMB_VARIABLE),
                           Member(NxLONG_T, 4)};
  auto key = [&](const char* text, i32 tail) {
    std::vector<u8> k(16, 0);
    NxString s(text);
    tm.Translate(NxSTRING_T, k.data(), kFormat, 12, &s, NX_FORMAT_MEMORY, 0, 1);
    tm.Store(NxLONG_T, k.data() + 12, &tail, kFormat, 1);
    return k;
  };
  const std::vector<u8> sound = key("abc", 1);
  for (u16 claim : {0xFFF0, 0x00FF, 0x000D}) {
    std::vector<u8> damaged = sound;
    ShortStoreOne(damaged.data(), &claim, kFormat);
    const int forward = Compare(d, tm, damaged, 16, sound, 16, 0);
    const int backward = Compare(d, tm, sound, 16, damaged, 16, 0);
    EXPECT_EQ((forward > 0) - (forward < 0), (backward < 0) - (backward > 0)) << claim << ": one order";
  }
  // A long value cut at its part still compares by its bytes.
  EXPECT_LT(Compare(d, tm, key("a text longer than its part", 1), 16, key("b", 1), 16, 0), 0);
  EXPECT_EQ(Compare(d, tm, key("a text longer than its part", 1), 16, key("a text longer than ours", 1), 16, 0),
            Compare(d, tm, key("a text longer than ours", 1), 16, key("a text longer than its part", 1), 16, 0) * -1);
}

// Stored descriptions as an index dictionary may hold them: only those that
// hold together are accepted, so that no comparison or print walks past one.
TEST(IndexKeyDescription, OnlyWellFormedStoredDescriptionsAreAccepted) {
  struct Case {
    const char* name;
    std::vector<membdsc_t> d;
    bool accepted;
  } cases[] = {
      {"one member", {Member(NxLONG_T, 4)}, true},
      {"a group of two", TwoLongs(), true},
      {"a group with a variable string", {Member(kIdxGroupHeader, 20, 3), Member(NxSTRING_T, 16, 2), Member(NxLONG_T, 4)}, true},
      {"members shorter than the key", {Member(kIdxGroupHeader, 12, 3), Member(NxLONG_T, 4), Member(NxLONG_T, 4)}, true},
      {"an array member of four values", {Counted(Member(NxLONG_T, 16), 4)}, true},
      {"no entries", {}, false},
      {"a count of 0", {Counted(Member(NxLONG_T, 4), 0)}, false},
      {"more values than bytes", {Counted(Member(NxLONG_T, 4), 252)}, false},
      {"a plain member followed by more", {Member(NxLONG_T, 4), Member(NxLONG_T, 4)}, false},
      {"a group claiming more entries", {Member(kIdxGroupHeader, 8, 5), Member(NxLONG_T, 4), Member(NxLONG_T, 4)}, false},
      {"a group claiming fewer entries", {Member(kIdxGroupHeader, 8, 2), Member(NxLONG_T, 4), Member(NxLONG_T, 4)}, false},
      {"a group of no entries", {Member(kIdxGroupHeader, 8, 0), Member(NxLONG_T, 4)}, false},
      {"members longer than the key", {Member(kIdxGroupHeader, 7, 3), Member(NxLONG_T, 4), Member(NxLONG_T, 4)}, false},
      {"an inner group", {Member(kIdxGroupHeader, 8, 3), Member(kIdxGroupHeader, 4, 2), Member(NxLONG_T, 4)}, false},
      {"a member of no bytes", {Member(kIdxGroupHeader, 4, 3), Member(NxLONG_T, 0), Member(NxLONG_T, 4)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWellFormedKeyDescription(c.d.data(), static_cast<u16>(c.d.size())), c.accepted) << c.name;
  }
  EXPECT_FALSE(IsWellFormedKeyDescription(nullptr, 1));
}

// A member's stored value count never makes the print read more than the
// key's bytes (each key here is exactly its length).
TEST(IndexKeyPrint, DamagedCountsReadOnlyTheKeysBytes) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  const std::vector<u8> key = Key({7}, tm);
  for (u8 count : {0, 1, 4, 252}) {
    membdsc_t m = Member(NxLONG_T, 4);
    m.count = count;
    NxString out;
    EXPECT_EQ(PrintXKey(&tm, 1, &m, key.data(), 4, kFormat, out), 0) << int(count);
    EXPECT_EQ(std::string(out.StrGet()).rfind("7", 0), 0u) << int(count) << ": " << out.StrGet();
  }
}

TEST(IndexKeyPrint, GroupsSingleMembersAndMissingParts) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  std::vector<membdsc_t> d = TwoLongs();
  std::vector<u8> key = Key({7, 12}, tm);
  struct Case {
    u16 entries;
    u16 bytes;
    const char* text;
  } cases[] = {{3, 8, "{7,12}"}, {3, 4, "{7,<nil>}"}, {3, 0, "{<nil>,<nil>}"}, {0, 8, ""}};
  for (const Case& c : cases) {
    NxString out;
    EXPECT_EQ(PrintXKey(&tm, c.entries, d.data(), key.data(), c.bytes, kFormat, out), 0);
    EXPECT_STREQ(out.StrGet(), c.text) << c.entries << " " << c.bytes;
  }
  std::vector<membdsc_t> one{Member(NxLONG_T, 4)};
  NxString out;
  EXPECT_EQ(PrintXKey(&tm, 1, one.data(), key.data(), 4, kFormat, out), 0);
  EXPECT_STREQ(out.StrGet(), "7");
  EXPECT_EQ(PrintXKey(nullptr, 1, one.data(), key.data(), 4, kFormat, out), -1);
  EXPECT_EQ(PrintXKey(&tm, 1, nullptr, key.data(), 4, kFormat, out), -1);
  EXPECT_EQ(PrintXKey(&tm, 1, one.data(), nullptr, 4, kFormat, out), -1);
}

TEST(IndexKeyDescription, SpansOfNestedGroups) {
  // {a, {b, c}, d}: header(4) a header(3) b c d.
  std::vector<membdsc_t> d{Member(kIdxGroupHeader, 16, 4), Member(NxLONG_T, 4),
                           Member(kIdxGroupHeader, 8, 3), Member(NxLONG_T, 4),
                           Member(NxLONG_T, 4), Member(NxLONG_T, 4)};
  EXPECT_EQ(_get_memb_count(d.data(), 6), 6);
  EXPECT_EQ(_get_memb_count(d.data() + 2, 4), 3);
  EXPECT_EQ(_get_memb_count(d.data() + 1, 5), 1);
  // A header that claims more than the description holds stops at its end.
  EXPECT_EQ(_get_memb_count(d.data(), 3), 3);
}

TEST(IndexItem, KeyAndDataFieldStayAdjacent) {
  idxmgm_t index(nullptr, nullptr);
  std::vector<membdsc_t> d = TwoLongs();
  ASSERT_EQ(index.SetMembers(d.data(), static_cast<u16>(d.size())), 0);
  index.fieldLength = 5;
  Item* item = Item::Generate(&index, 0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->keyLength, 8);
  EXPECT_EQ(item->dataLength, 5);
  const u8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  item->KeySet(8, key);
  std::memcpy(item->Data(), "DATA!", 5);
  item->KeySet(3, key);
  EXPECT_EQ(std::memcmp(item->Key() + 3, "DATA!", 5), 0);
  EXPECT_EQ(item->LenGet(&index, 0, 0), 3u + 5u);
  EXPECT_EQ(item->LenGet(&index, 1, 0), 12u);
  EXPECT_EQ(item->LenGet(&index, 1, 6), 10u);
  item->KeySet(8, key);
  EXPECT_EQ(std::memcmp(item->Data(), "DATA!", 5), 0);
  Item::Destruct(item);
}

TEST(IndexManager, NodeCapacities) {
  idxmgm_t index(nullptr, nullptr);
  membdsc_t key = Member(NxSTRING_T, 12);
  ASSERT_EQ(index.SetMembers(&key, 1), 0);
  index.fieldLength = 15;
  index.dataLength = 14;
  index.dupNodeCapacity = 33;
  EXPECT_EQ(index.GetIndexNodeCapacity(IDX_NODE_LEAF), 17);
  EXPECT_EQ(index.GetIndexNodeCapacity(IDX_NODE_INNER), 31);
  EXPECT_EQ(index.GetIndexNodeCapacity(IDX_NODE_DUPLICATE), 33);
  EXPECT_EQ(index.GetIndexNodeCapacity(IDX_NODE_DUPLICATE_INNER), (498 - 11) / 18 + 1);
  EXPECT_EQ(index.GetIndexNodeCapacity(4), 0);
}

class RecordingManager : public TransactionManager {
 public:
  int Begin(NxTransactionContext*, int, int) override { return 0; }
  int Commit(NxTransactionContext*, int, int) override { return 0; }
  int Abort(NxTransactionContext*, int, int) override { return 0; }
  int MemoryInUse(u16 kinds, int detail) override {
    lastKinds = kinds;
    lastDetail = detail;
    return inUse;
  }
  int inUse = 0;
  u16 lastKinds = 0;
  int lastDetail = -1;
};

TEST(IndexManager, CheckPointRefusesATransactionAboveTheLimit) {
  NxTestConfig config;
  config.Set("", "adminCacheSize", "2");
  RecordingManager manager;
  filemgm_t file(nullptr, &manager);
  idxmgm_t index(nullptr, &file);
  manager.inUse = 2048;
  EXPECT_EQ(index.CheckPoint(nullptr), 0);
  EXPECT_EQ(manager.lastKinds, 1);
  EXPECT_EQ(manager.lastDetail, 0);
  manager.inUse = 2049;
  EXPECT_EQ(index.CheckPoint(nullptr), ERR_IDX_TXN_TOO_LARGE);
}

TEST(IndexManager, CompareUsesTheFilesTypeManagerAndKeyFormat) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  RecordingManager manager;
  filemgm_t file(nullptr, &manager);
  file.typeMgr = &tm;
  file.format = 1;
  idxmgm_t index(nullptr, &file);
  std::vector<membdsc_t> d = TwoLongs();
  ASSERT_EQ(index.SetMembers(d.data(), 3), 0);
  std::vector<u8> a = Key({1, 2}, tm), b = Key({1, 3}, tm);
  EXPECT_LT(index.Compare(8, a.data(), 8, b.data(), 0), 0);
  NxCompareArguments args;
  args.key1 = b.data();
  args.key2 = a.data();
  args.length1 = 8;
  args.length2 = 8;
  EXPECT_GT(index.Compare(args), 0);
  EXPECT_EQ(args.format, kFormat);
  EXPECT_EQ(args.typeMgr, &tm);
}

// A key of one integer or id orders as its description does for the file
// as it is at the comparison, also once the file's byte order or type
// manager is gone, and for keys short of the member's value.
TEST(IndexManager, CompareOfAnInlineKeyFollowsTheFileAsItIsNow) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  struct Case {
    const char* name;
    std::vector<membdsc_t> description;
    u8 formatAtSet;
    u8 formatNow;
    bool noTypesNow;
  } cases[] = {
      {"an integer", {Member(NxLONG_T, 4)}, 1, 1, false},
      {"a descending integer", {Member(NxLONG_T, 4, IDX_MEMB_DESCENDING)}, 1, 1, false},
      {"a grouped integer", {Member(kIdxGroupHeader, 4, 2), Member(NxLONG_T, 4)}, 2, 2, false},
      {"an object id", {Member(NxOBJID_T, 10)}, 1, 1, false},
      {"an integer of a file turned big-endian", {Member(NxLONG_T, 4)}, 1, 2, false},
      {"an integer of a file turned little-endian", {Member(NxLONG_T, 4)}, 2, 1, false},
      {"an integer without a type manager", {Member(NxLONG_T, 4)}, 1, 1, true},
      {"two members", TwoLongs(), 1, 1, false},
  };
  // Images that order otherwise in the two byte orders, and by sign.
  const std::vector<std::vector<u8>> images = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x80}, {0x80, 0, 0, 0x7F, 0, 0, 0, 0, 1, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  RecordingManager manager;
  for (Case& c : cases) {
    for (membdsc_t& m : c.description) {
      if (!m.IsGroupHeader()) m.BindCompare(&tm);
    }
    filemgm_t file(nullptr, &manager);
    file.typeMgr = &tm;
    file.format = c.formatAtSet;
    idxmgm_t index(nullptr, &file);
    ASSERT_EQ(index.SetMembers(c.description.data(), static_cast<u16>(c.description.size())), 0) << c.name;
    file.format = c.formatNow;
    if (c.noTypesNow) file.typeMgr = nullptr;
    const u8 width = c.description[0].length;
    for (const auto& a : images) {
      for (const auto& b : images) {
        for (const u8 la : {width, static_cast<u8>(width - 1)}) {
          NxCompareArguments got;
          got.key1 = a.data();
          got.key2 = b.data();
          got.length1 = la;
          got.length2 = width;
          got.warning = 7;
          NxCompareArguments expected = got;
          expected.typeMgr = file.typeMgr;
          expected.format = static_cast<u8>(c.formatNow | NX_FORMAT_INDEX_KEY);
          const int answer = c.description[0].Compare(expected);
          EXPECT_EQ(index.Compare(got), answer) << c.name << " length " << int(la);
          EXPECT_EQ(got.warning, expected.warning) << c.name;
        }
      }
    }
  }
}

}  // namespace
