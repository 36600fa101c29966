// Index bounds and selectivity of the string types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "inc/nxtypmgr.h"

namespace {

using Bytes = std::vector<u8>;

// A bounds object that frees the keys it receives.
struct Bounds {
  ~Bounds() {
    std::free(b.lowerKey);
    std::free(b.upperKey);
  }
  Bytes Lower() const {
    return b.lowerKey ? Bytes(b.lowerKey, b.lowerKey + b.lowerKeyLength) : Bytes{};
  }
  Bytes Upper() const {
    return b.upperKey ? Bytes(b.upperKey, b.upperKey + b.upperKeyLength) : Bytes{};
  }
  NxIdxBounds b;
};

NxTypeMgr& Mgr() {
  static NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  return mgr;
}

// The stored record of one NxIString or NxCaseIString text.
Bytes Record(char id, const std::string& text, u8 format = 1) {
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
  KeyRange(const Bytes& low, const Bytes& high) : lowKey(low), highKey(high) {
    range.lowerKey = lowKey.data();
    range.upperKey = highKey.data();
    range.lowerKeyLength = static_cast<u8>(lowKey.size());
    range.upperKeyLength = static_cast<u8>(highKey.size());
  }
  Bytes lowKey, highKey;
  NxIdxBounds range;
};

float Eval(char id, NxCmpOp& op, const Bytes& value, NxIdxBounds* range, NxIdxBounds* bounds,
           u8 format = 1) {
  return Mgr().EvalAndBound(id, range, op, value.data(), format, 1, bounds, nullptr);
}

TEST(CollationStringBounds, PrefixPatternGivesPrefixRange) {
  Bounds bounds;
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
  Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "ab*"), nullptr, &bounds.b);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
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
  EXPECT_EQ(Eval(NxISTRING_T, op, Record(NxISTRING_T, "*ab"), nullptr, &bounds.b), 1.0f);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
  EXPECT_EQ(bounds.b.lowerKey, nullptr);
  EXPECT_EQ(bounds.b.upperKey, nullptr);
}

TEST(CollationStringBounds, OperatorSidesAndExistingKeys) {
  Bounds bounds;
  NxCmpOp op = NxCMP_LT;
  Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "m"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.b.lowerKey, nullptr);
  EXPECT_EQ(bounds.Upper(), (Bytes{0xC0, 2, 0, 0x85, 0}));
  op = NxCMP_GTE;
  Eval(NxCASEISTRING_T, op, Record(NxCASEISTRING_T, "c"), nullptr, &bounds.b);
  EXPECT_EQ(bounds.Lower(), (Bytes{0xC0, 2, 0, 0x5E, 0}));
  EXPECT_EQ(bounds.Upper(), (Bytes{0xC0, 2, 0, 0x85, 0}));  // the first predicate's
  // The key length hint sizes the buffers, zero-filled.
  Bounds hinted;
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
  const double total = 0xB7000000u + 1.0 - 0x54000000u;
  op = NxCMP_EQ;
  NxIdxBounds range = az.range;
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

}  // namespace
