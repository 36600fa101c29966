// Index bounds and selectivity of the string types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "inc/nxstrdef.h"
#include "inc/nxtypmgr.h"

namespace {

using Bytes = std::vector<u8>;

// A bounds object that frees the keys it receives.
struct Bounds {
  // Keys that were never set are null, which free accepts. The object must not be copied, since
  // both copies would free the same keys; the tests pass the address of b instead.
  ~Bounds() {
    std::free(b.lowerKey);
    std::free(b.upperKey);
  }
  // A missing key reads as an empty vector, so tests that need to know whether a key was set look
  // at the pointer itself.
  Bytes Lower() const {
    return b.lowerKey ? Bytes(b.lowerKey, b.lowerKey + b.lowerKeyLength) : Bytes{};
  }
  Bytes Upper() const {
    return b.upperKey ? Bytes(b.upperKey, b.upperKey + b.upperKeyLength) : Bytes{};
  }
  NxIdxBounds b;
};

NxTypeMgr& Mgr() {
  // Created at the first use and shared by all tests here, as both the records and the estimates
  // need one.
  static NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  return mgr;
}

// The stored record of one NxIString or NxCaseIString text.
Bytes Record(char id, const std::string& text, u8 format = 1) {
  // Eight spare bytes leave room for what the stored form adds to the text; the vector is then cut
  // to the length Store reports.
  Bytes out(text.size() + 8);
  u32 n = 0;
  if (id == NxISTRING_T) {
    const NxIString v(text.c_str());
    n = Mgr().Store(id, out.data(), &v, format, 1);
  } else {
    const NxCaseIString v(text.c_str());
    n = Mgr().Store(id, out.data(), &v, format, 1);
  }
  out.resize(n);
  return out;
}

// A key range of two index keys of a collation string.
struct KeyRange {
  // The range points into the object's own copies of the keys, so it is valid only while the
  // KeyRange lives. A copy of the whole object would still point to the old buffers. The lengths
  // are single bytes, so a key may have at most 255.
  KeyRange(const Bytes& low, const Bytes& high) : lowKey(low), highKey(high) {
    range.lowerKey = lowKey.data();
    range.upperKey = highKey.data();
    range.lowerKeyLength = static_cast<u8>(lowKey.size());
    range.upperKeyLength = static_cast<u8>(highKey.size());
  }
  Bytes lowKey, highKey;
  NxIdxBounds range;
};

// The operator is taken by reference because the call rewrites it: option flags are removed and
// the wildcard mark may be added. Tests therefore set it again before each call. Both range and
// bounds may be null.
float Eval(char id, NxCmpOp& op, const Bytes& value, NxIdxBounds* range, NxIdxBounds* bounds,
           u8 format = 1) {
  return Mgr().EvalAndBound(id, range, op, value.data(), format, 1, bounds, nullptr);
}

TEST(CollationStringBounds, PrefixPatternGivesPrefixRange) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
  Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "ab*"), nullptr, &bounds.b);
  // The ignore-case flag is gone and the wildcard mark has been added.
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
  // The length field counts the sort bytes and the closing zero: 2 + 1 = 3. The upper key puts
  // 0xFF behind the same prefix, so texts beginning with ab fall between the two, and its length
  // becomes 4.
  EXPECT_EQ(bounds.Lower(), (Bytes{0xC0, 3, 0, 0x54, 0x5B, 0}));
  EXPECT_EQ(bounds.Upper(), (Bytes{0xC0, 4, 0, 0x54, 0x5B, 0xFF, 0}));
  // Big-endian length fields; NxIString's own sort bytes.
  Bounds big;
  op = NxCMP_EQ;
  Eval(NxISTRING_T, op, Record(NxISTRING_T, "ab*", 2), nullptr, &big.b, 2);
  EXPECT_EQ(big.Lower(), (Bytes{0xC0, 0, 3, 0x4E, 0x5A, 0}));
  EXPECT_EQ(big.Upper(), (Bytes{0xC0, 0, 4, 0x4E, 0x5A, 0xFF, 0}));
}

TEST(CollationStringBounds, LeadingWildcardBoundsNothing) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ;
  // With no fixed characters before the wildcard there is no prefix to build a key from, so the
  // whole index has to be read and the estimate is 1.
  EXPECT_EQ(Eval(NxISTRING_T, op, Record(NxISTRING_T, "*ab"), nullptr, &bounds.b), 1.0f);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
  EXPECT_EQ(bounds.b.lowerKey, nullptr);
  EXPECT_EQ(bounds.b.upperKey, nullptr);
}

TEST(CollationStringBounds, OperatorSidesAndExistingKeys) {
  Bounds bounds;
  NxCmpOp op = NxCMP_LT;
  // Less-than limits only the upper side; the lower key stays null.
  Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "m"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.b.lowerKey, nullptr);
  EXPECT_EQ(bounds.Upper(), (Bytes{0xC0, 2, 0, 0x85, 0}));
  op = NxCMP_GTE;
  // The second predicate uses the same bounds: it fills the free lower side and leaves the upper
  // key in place.
  Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "c"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.Lower(), (Bytes{0xC0, 2, 0, 0x5E, 0}));
  EXPECT_EQ(bounds.Upper(), (Bytes{0xC0, 2, 0, 0x85, 0}));  // the first predicate's
  // The key length hint sizes the buffers, zero-filled.
  Bounds hinted;
  // The hint changes the size of the buffer, not the key: the length is still 5, one marker byte,
  // two length bytes, one sort byte and the closing zero.
  hinted.b.keyLengthHint = 12;
  op = NxCMP_EQ;
  Eval(NxISTRING_T, op, Record(NxISTRING_T, "a"), nullptr, &hinted.b);
  EXPECT_EQ(hinted.b.lowerKeyLength, 5);
  EXPECT_EQ(Bytes(hinted.b.lowerKey, hinted.b.lowerKey + 12),
            (Bytes{0xC0, 2, 0, 0x4E, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CollationStringBounds, LongValuesCapAt254) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ;
  const std::string text(300, 'b');
  Eval(NxISTRING_T, op, Record(NxISTRING_T, text + "*"), nullptr, &bounds.b);
  ASSERT_EQ(bounds.b.lowerKeyLength, 254);
  ASSERT_EQ(bounds.b.upperKeyLength, 254);
  const Bytes lower = bounds.Lower();
  const Bytes upper = bounds.Upper();
  // The length fields keep the whole text's count: the keys show as cut.
  EXPECT_EQ(lower[1] | lower[2] << 8, 301);
  EXPECT_EQ(upper[1] | upper[2] << 8, 302);
  // Of the 254 bytes, three come before the text and one is the closing zero, which leaves 250
  // sort bytes in the lower key. The upper key gives up one more for its 0xFF, so its last sort
  // byte is at 251.
  EXPECT_EQ(lower[252], 0x5A);
  EXPECT_EQ(lower[253], 0);
  EXPECT_EQ(upper[251], 0x5A);
  EXPECT_EQ(upper[252], 0xFF);
  EXPECT_EQ(upper[253], 0);
}

TEST(CollationStringBounds, Estimates) {
  NxCmpOp op = NxCMP_EQ;
  // Without key range every non-empty value estimates the whole index.
  EXPECT_EQ(Eval(NxISTRING_T, op, Record(NxISTRING_T, "abc"), nullptr, nullptr), 1.0f);

  // Keys from A to Z: the first sort bytes as numbers.
  const KeyRange az({0xC0, 2, 0, 0x54, 0}, {0xC0, 2, 0, 0xB7, 0});
  // The first four sort bytes behind the header are read as one big-endian number, and both ends
  // of the range count, hence the 1.
  const double total = 0xB7000000u + 1.0 - 0x54000000u;
  op = NxCMP_EQ;
  NxIdxBounds range = az.range;
  // A value covers the span from 0x85000000 to 0x85FF0000, which is 0x00FF0001 numbers. Less-than
  // counts up to the start of that span, and greater-than takes away everything up to its end.
  EXPECT_NEAR(Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "m"), &range, nullptr),
              0x00FF0001 / total, 1e-7);
  op = NxCMP_LT;
  EXPECT_NEAR(Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "m"), &range, nullptr),
              (0x85000000u - 0x54000000u + 1.0) / total, 1e-7);
  op = NxCMP_GT;
  EXPECT_NEAR(Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "M"), &range, nullptr),
              (total - (0x85FF0000u - 0x54000000u + 1.0)) / total, 1e-7);
  // Beyond the highest key nothing matches.
  op = NxCMP_GT;
  EXPECT_EQ(Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "\xD6"), &range, nullptr), 0.0f);
  // The prefix the value shares with both keys is skipped.
  const KeyRange shared({0xC0, 5, 0, 0x54, 0x5B, 0x5E, 0x54, 0},
                        {0xC0, 5, 0, 0x54, 0x5B, 0x5E, 0xB7, 0});
  range = shared.range;
  op = NxCMP_LTE;
  EXPECT_NEAR(Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "abcm"), &range, nullptr),
              (0x85000000u - 0x54000000u + 1.0 + 1.0) / total, 1e-7);
}

// A current record of 8-bit text: u16 L, code set, language, text, 0x00 0xFF.
Bytes Record8(const std::string& text, u8 cs = 0, u8 language = 1) {
  // The length counts the four header bytes and the text but not the two closing bytes: abc gives
  // 7. It is stored low byte first.
  const u32 l = 4 + static_cast<u32>(text.size());
  Bytes r = {static_cast<u8>(l), static_cast<u8>(l >> 8), cs, language};
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  r.push_back(0xFF);
  return r;
}

// A current record of 16-bit text in host order.
Bytes Record16(const std::u16string& text, u8 cs, u8 language) {
  // Each character takes two bytes, low byte first, so Ab gives 4 + 2 * 2 = 8.
  const u32 l = 4 + 2 * static_cast<u32>(text.size());
  Bytes r = {static_cast<u8>(l), static_cast<u8>(l >> 8), cs, language};
  for (char16_t c : text) {
    r.push_back(static_cast<u8>(c));
    r.push_back(static_cast<u8>(c >> 8));
  }
  r.push_back(0);
  r.push_back(0xFF);
  return r;
}

TEST(StringBounds, PrefixPatternGivesPrefixRange) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ;
  Eval(NxSTRING_T, op, Record8("abc*"), nullptr, &bounds.b);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
  EXPECT_EQ(bounds.Lower(), (Bytes{7, 0, 0, 1, 'a', 'b', 'c', 0x00, 0xFF}));
  // One byte 0xFF is added to the prefix and counted, 4 + 4 = 8. Unlike the collation keys, both
  // keys end in the record's 0x00 0xFF.
  EXPECT_EQ(bounds.Upper(), (Bytes{8, 0, 0, 1, 'a', 'b', 'c', 0xFF, 0x00, 0xFF}));
}

TEST(StringBounds, LeadingWildcardAndNullStringBoundNothing) {
  // The second record has length 4, so no text at all, and 254 in its language byte. It is handled
  // like a pattern without a prefix, including the wildcard mark.
  for (const Bytes& value : {Record8("*abc"), Bytes{4, 0, 0, 254, 0, 0xFF}}) {
    Bounds bounds;
    NxCmpOp op = NxCMP_EQ;
    EXPECT_EQ(Eval(NxSTRING_T, op, value, nullptr, &bounds.b), 1.0f);
    EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
    EXPECT_EQ(bounds.b.lowerKey, nullptr);
    EXPECT_EQ(bounds.b.upperKey, nullptr);
  }
  // Without bounds object nothing is estimated, but the operator is marked.
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
  // This 0.0 must not be read as no matches. The collation strings behave differently and estimate
  // 1.0 in the same situation.
  EXPECT_EQ(Eval(NxSTRING_T, op, Record8("ab*"), nullptr, nullptr), 0.0f);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
}

TEST(StringBounds, IgnoreWildcardsTakesThePatternAsText) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;
  Eval(NxSTRING_T, op, Record8("a*"), nullptr, &bounds.b);
  // The flag has been used up and no wildcard mark is set; the star is an ordinary character, so
  // both keys are the value itself.
  EXPECT_EQ(op, NxCMP_EQ);
  EXPECT_EQ(bounds.Lower(), Record8("a*"));
  EXPECT_EQ(bounds.Upper(), Record8("a*"));
}

TEST(StringBounds, OperatorSidesAndExistingKeys) {
  Bounds bounds;
  NxCmpOp op = NxCMP_LT;
  Eval(NxSTRING_T, op, Record8("m"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.b.lowerKey, nullptr);
  EXPECT_EQ(bounds.Upper(), Record8("m"));
  // Fills the side still open and keeps the m from the first predicate.
  op = NxCMP_GT;
  Eval(NxSTRING_T, op, Record8("c"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.Lower(), Record8("c"));
  EXPECT_EQ(bounds.Upper(), Record8("m"));
  op = NxCMP_LTE;
  Eval(NxSTRING_T, op, Record8("x"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.Upper(), Record8("m"));  // the first predicate's
}

TEST(StringBounds, LongValuesLoseTheirTrailer) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ;
  const std::string text(260, 'q');
  Eval(NxSTRING_T, op, Record8(text), nullptr, &bounds.b);
  // Four header bytes and 250 characters fill the key. It is cut off without repair, whereas a cut
  // collation key still gets its closing zero.
  ASSERT_EQ(bounds.b.lowerKeyLength, 254);
  const Bytes lower = bounds.Lower();
  EXPECT_EQ(lower[253], 'q');  // no 0x00 0xFF
}

TEST(StringBounds, IgnoreCaseMasksOfSixteenBitValues) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
  // Both letters are converted to order values, in which the bits 0x3000 hold the case. The lower
  // key has them set and the upper key has them cleared, so A and b get the same treatment
  // whatever their own case.
  Eval(NxSTRING_T, op, Record16(u"Ab", NxCODESET_UNICODE, 1), nullptr, &bounds.b);
  const Bytes lower = bounds.Lower();
  const Bytes upper = bounds.Upper();
  ASSERT_GE(lower.size(), 8u);
  ASSERT_GE(upper.size(), 8u);
  EXPECT_EQ(lower[2], NxCODESET_ORDERING);
  // Visits the two letters at offsets 4 and 6, behind the header. The size checks above have to
  // stop the test first if the keys are shorter.
  for (size_t i = 4; i + 1 < 8; i += 2) {
    const u16 lo = static_cast<u16>(lower[i] | lower[i + 1] << 8);
    const u16 up = static_cast<u16>(upper[i] | upper[i + 1] << 8);
    ASSERT_EQ(lo & 0xC000, 0x4000) << "a weighted letter";
    EXPECT_EQ(lo & 0x3000, 0x3000);
    EXPECT_EQ(up & 0x3000, 0);
    // Apart from the case bits the two keys must agree, or the range would take in other letters.
    EXPECT_EQ(lo & ~0x3000, up & ~0x3000);
  }
}

TEST(StringBounds, Estimates) {
  // Keys from 'a' to 'z' (code set 0): numbers from the first bytes.
  const KeyRange az(Record8("a"), Record8("z"));
  NxIdxBounds range = az.range;
  // Neighbouring letters are 2^21 apart, and a to z makes 25 such steps. The 128 is the share of a
  // single value, which is why equality alone estimates 128 / total.
  const double total = 128.0 + 25.0 * (1 << 21);
  // Each estimate gets a fresh bounds object: without one the result would be 0, and a used one
  // would still hold the earlier keys.
  Bounds b1;
  NxCmpOp op = NxCMP_EQ;
  EXPECT_NEAR(Eval(NxSTRING_T, op, Record8("m"), &range, &b1.b), 128.0 / total, 1e-9);
  Bounds b2;
  op = NxCMP_LT;
  // From a to m there are 12 steps.
  EXPECT_NEAR(Eval(NxSTRING_T, op, Record8("m"), &range, &b2.b), 12.0 * (1 << 21) / total, 1e-6);
  Bounds b3;
  op = NxCMP_EQ;
  EXPECT_EQ(Eval(NxSTRING_T, op, Record8("*m"), &range, &b3.b), 1.0f);
}

}  // namespace
