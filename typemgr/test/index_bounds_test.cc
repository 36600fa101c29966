// Index bounds and selectivity: the framework functions and the members of
// the numeric, NxInt64, Boolean, blob and illegal types.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "inc/nxint64.h"
#include "inc/nxobjid.h"
#include "inc/nxseal.h"
#include "inc/nxtypmgr.h"
#include "typemgr/index_bounds.h"

namespace {

// A key range and a bounds object that free what they hold.
class Bounds {
 public:
  // The keys come from EvalAndBound and belong to the caller, who frees them. free accepts null,
  // so a side that no call has set needs no test.
  ~Bounds() {
    std::free(bounds.lowerKey);
    std::free(bounds.upperKey);
  }
  NxIdxBounds bounds;
};

// The range points at the two members of this object, so the object has to stay in place and alive
// for as long as the range is used. Nothing here comes from malloc, so unlike Bounds it must not
// free its keys.
template <class T>
class KeyRange {
 public:
  KeyRange(T low, T high) : low_(low), high_(high) {
    range.lowerKey = reinterpret_cast<u8*>(&low_);
    range.upperKey = reinterpret_cast<u8*>(&high_);
  }
  NxIdxBounds range;

 private:
  T low_, high_;
};

// op is a copy, while EvalAndBound can write to the operator it gets. A test that wants to see
// what becomes of the operator has to call the manager itself. One format covers the value and the
// keys of the range.
template <class T>
float Eval(char id, NxCmpOp op, T value, NxIdxBounds* range, NxIdxBounds* bounds = nullptr,
           u8 format = 1) {
  NxTypeMgr mgr(5);
  return mgr.EvalAndBound(id, range, op, &value, format, 1, bounds, nullptr);
}

TEST(IndexBoundsRecord, DefaultsAndOwnership) {
  const NxIdxBounds b;
  EXPECT_EQ(b.lowerKey, nullptr);
  EXPECT_EQ(b.upperKey, nullptr);
  EXPECT_EQ(b.lowerKeyLength, 0);
  EXPECT_EQ(b.upperKeyLength, 0);
  EXPECT_EQ(b.lowerOperator, NxCMP_GTE);
  EXPECT_EQ(b.upperOperator, NxCMP_LTE);
  EXPECT_EQ(b.keyLengthHint, 0);
}

// The range 1 to 10 is inclusive and holds 10 values. Around 5, LT counts 5 - 1 = 4, EQ counts 1
// and GT counts 10 - 5 = 5; combined operators add up, so LTE gives 5 and NEQ 9. A value outside
// the range counts either the whole range or nothing.
TEST(CalcRange, OneTermPerOperatorBit) {
  using nx_typemgr::CalcRange;
  EXPECT_EQ(CalcRange(NxCMP_EQ, 5, 5, 1, 10, 1), 1);
  EXPECT_EQ(CalcRange(NxCMP_LT, 5, 5, 1, 10, 1), 4);
  EXPECT_EQ(CalcRange(NxCMP_LTE, 5, 5, 1, 10, 1), 5);
  EXPECT_EQ(CalcRange(NxCMP_GT, 5, 5, 1, 10, 1), 5);
  EXPECT_EQ(CalcRange(NxCMP_NEQ, 5, 5, 1, 10, 1), 9);
  EXPECT_EQ(CalcRange(NxCMP_LT, 20, 20, 1, 10, 1), 10);
  EXPECT_EQ(CalcRange(NxCMP_GT, -5, -5, 1, 10, 1), 10);
  EXPECT_EQ(CalcRange(NxCMP_GT, 20, 20, 1, 10, 1), 0);
  EXPECT_EQ(CalcRange(NxCMP_EQ, 20, 20, 1, 10, 1), 0);
  EXPECT_EQ(CalcRange(NxCMP_WLD, 5, 5, 1, 10, 1), 0);
  const double inf = std::numeric_limits<double>::infinity();
  // An endless range gives the largest finite double and not infinity, so that a later division
  // has a number to work with.
  EXPECT_EQ(CalcRange(NxCMP_EQ, inf, inf, -inf, inf, 1), DBL_MAX);
}

TEST(NumericBounds, EqualOverARangeWithKeysOnBothSides) {
  KeyRange<i16> range(1, 10);
  Bounds b;
  // One value out of the ten from 1 to 10. An equal bounds the index from both sides, so both keys
  // hold the 7.
  EXPECT_FLOAT_EQ(Eval<i16>(Nx2B_T, NxCMP_EQ, 7, &range.range, &b.bounds), 0.1f);
  ASSERT_NE(b.bounds.lowerKey, nullptr);
  ASSERT_NE(b.bounds.upperKey, nullptr);
  EXPECT_EQ(b.bounds.lowerKeyLength, 2);
  EXPECT_EQ(b.bounds.upperKeyLength, 2);
  i16 lower, upper;
  std::memcpy(&lower, b.bounds.lowerKey, 2);
  std::memcpy(&upper, b.bounds.upperKey, 2);
  EXPECT_EQ(lower, 7);
  EXPECT_EQ(upper, 7);
  // The operators of the bounds are the caller's to set.
  EXPECT_EQ(b.bounds.lowerOperator, NxCMP_GTE);
}

TEST(NumericBounds, SelectivityByOperator) {
  // Ten values lie in the range, so each expected number is a count over 10: nine for not equal to
  // 5, one for at least 10. The ignore-case bit does not change the estimate.
  KeyRange<i32> range(1, 10);
  struct Case {
    NxCmpOp op;
    i32 value;
    float expected;
  } cases[] = {
      {NxCMP_LT, 20, 1.0f},  {NxCMP_GT, 20, 0.0f},   {NxCMP_LTE, 1, 0.1f},
      {NxCMP_NEQ, 5, 0.9f},  {NxCMP_GTE, 10, 0.1f},  {NxCMP_EQ | NxCMP_IGNORECASE, 3, 0.1f},
  };
  for (const Case& c : cases) {
    // These types all take four bytes, and the values are small and positive, so signed and
    // unsigned ones give the same estimate.
    for (char id : {Nx4B_T, NxINT_T, NxU4B_T, NxUNSIGNED_T, NxBLOCKID_T, NxENUM_T}) {
      NxCmpOp op = c.op;
      EXPECT_FLOAT_EQ(Eval<i32>(id, op, c.value, &range.range), c.expected)
          << int(id) << " op " << c.op << " value " << c.value;
    }
  }
  // From -5 to 4 there are ten values, five of them below 0. In the unsigned range, 50 of the 200
  // values are at least 150.
  KeyRange<i8> small(-5, 4);
  EXPECT_FLOAT_EQ(Eval<i8>(Nx1B_T, NxCMP_LT, 0, &small.range), 0.5f);
  KeyRange<u8> bytes(0, 199);
  EXPECT_FLOAT_EQ(Eval<u8>(NxU1B_T, NxCMP_GTE, 150, &bytes.range), 0.25f);
  // Without a key range only the bounds are computed.
  Bounds b;
  EXPECT_EQ(Eval<i32>(NxINT_T, NxCMP_EQ, 3, nullptr, &b.bounds), 0.0f);
  EXPECT_NE(b.bounds.lowerKey, nullptr);
}

// Matches of a not-equal lie on both sides of the value, so no single key can bound them. The
// manager is called directly because Eval would hide a change to op.
TEST(NumericBounds, NotEqualSetsNoBoundAndTheOperatorStays) {
  KeyRange<i32> range(1, 10);
  Bounds b;
  NxTypeMgr mgr(5);
  NxCmpOp op = NxCMP_NEQ | NxCMP_IGNORECASE;
  const i32 v = 4;
  mgr.EvalAndBound(NxINT_T, &range.range, op, &v, 1, 1, &b.bounds, nullptr);
  EXPECT_EQ(op, NxCMP_NEQ | NxCMP_IGNORECASE);
  EXPECT_EQ(b.bounds.lowerKey, nullptr);
  EXPECT_EQ(b.bounds.upperKey, nullptr);
}

TEST(NumericBounds, SeveralPredicatesOnOneBoundsObject) {
  KeyRange<i32> range(0, 100);
  Bounds b;
  // A greater-than fills the lower side alone; the upper side stays free for the less-than that
  // follows.
  Eval<i32>(Nx4B_T, NxCMP_GT, 5, &range.range, &b.bounds);
  EXPECT_NE(b.bounds.lowerKey, nullptr);
  EXPECT_EQ(b.bounds.upperKey, nullptr);
  Eval<i32>(Nx4B_T, NxCMP_LT, 10, &range.range, &b.bounds);
  // The 5 stays although 7 would be tighter. The range from 5 still holds all values above 7, so
  // the index just yields more keys than needed.
  Eval<i32>(Nx4B_T, NxCMP_GT, 7, &range.range, &b.bounds);  // the first one wins
  i32 lower, upper;
  std::memcpy(&lower, b.bounds.lowerKey, 4);
  std::memcpy(&upper, b.bounds.upperKey, 4);
  EXPECT_EQ(lower, 5);
  EXPECT_EQ(upper, 10);
}

TEST(NumericBounds, MultiCountKeysAndByteOrder) {
  NxTypeMgr mgr(5);
  const i32 values[3] = {1, 2, 3};
  Bounds b;
  NxCmpOp op = NxCMP_EQ;
  // With a count of 3 the three ints form one key of 12 bytes. No key range is given, so the call
  // is made for its bounds alone.
  mgr.EvalAndBound(NxINT_T, nullptr, op, values, 1, 3, &b.bounds, nullptr);
  EXPECT_EQ(b.bounds.lowerKeyLength, 12);
  EXPECT_EQ(b.bounds.upperKeyLength, 12);
  EXPECT_EQ(std::memcmp(b.bounds.lowerKey, values, 12), 0);
  // Big-endian value and key range: decoded, while the key keeps its bytes.
  const u8 value[2] = {0x00, 0x07};
  const u8 low[2] = {0x00, 0x01}, high[2] = {0x00, 0x0A};
  NxIdxBounds range;
  range.lowerKey = const_cast<u8*>(low);
  range.upperKey = const_cast<u8*>(high);
  Bounds be;
  // Read in the wrong order the value would be 0x0700 in a range from 0x0100 to 0x0A00, one of
  // 2305 values; decoded it is 7 in 1 to 10. The key has to keep the stored order.
  EXPECT_FLOAT_EQ(mgr.EvalAndBound(NxU2B_T, &range, op, value, 2, 1, &be.bounds, nullptr), 0.1f);
  EXPECT_EQ(be.bounds.lowerKey[1], 0x07);
}

// Doubles just below 2^63 are 1024 apart, so high - 1 and high turn into the same double and a
// plain subtraction of doubles would find nothing above high - 1. The estimate still has to count
// one value. high + 1 lies outside the range and gives 0.
TEST(NumericBounds, SixtyFourBitNeighboursOnOneDouble) {
  const i64 high = 0x7FFFFFFFFFFFF000;
  KeyRange<i64> range(0, high);
  const float expected = static_cast<float>(1.0 / (static_cast<double>(high) + 1.0));
  EXPECT_FLOAT_EQ(Eval<i64>(Nx8B_T, NxCMP_GT, high - 1, &range.range), expected);
  EXPECT_EQ(Eval<i64>(Nx8B_T, NxCMP_GT, high + 1, &range.range), 0.0f);
  KeyRange<u64> urange(0, 0xFFFFFFFFFFFFF000ull);
  // The same for unsigned values, where doubles below 2^64 are 2048 apart.
  EXPECT_GT(Eval<u64>(NxU8B_T, NxCMP_GT, 0xFFFFFFFFFFFFEFFFull, &urange.range), 0.0f);
  KeyRange<NxInt64> irange(NxInt64(0), NxInt64(high));
  EXPECT_FLOAT_EQ(Eval<NxInt64>(NxINT64_T, NxCMP_GT, NxInt64(high - 1), &irange.range),
                  expected);
  EXPECT_EQ(Eval<NxInt64>(NxINT64_T, NxCMP_GT, NxInt64(high + 1), &irange.range), 0.0f);
  KeyRange<NxInt64> small(NxInt64(1), NxInt64(10));
  EXPECT_FLOAT_EQ(Eval<NxInt64>(NxINT64_T, NxCMP_EQ, NxInt64(7), &small.range), 0.1f);
}

TEST(FloatBounds, FloorOfANonEmptyEstimate) {
  const double inf = std::numeric_limits<double>::infinity();
  KeyRange<double> all(-inf, inf);
  EXPECT_EQ(Eval<double>(NxDOUBLE_T, NxCMP_EQ, 0.0, &all.range), 1.1920928955078125e-07f);
  // One part in 1e30 would be far smaller than this, but an estimate for a value inside the range
  // does not fall below the floor. A value past the end still gives exactly 0, so an empty result
  // can be told from a rare one.
  KeyRange<double> huge(0, 1e30);
  EXPECT_EQ(Eval<double>(NxDOUBLE_T, NxCMP_EQ, 5.0, &huge.range), 1.1920928955078125e-07f);
  EXPECT_EQ(Eval<double>(NxDOUBLE_T, NxCMP_GT, 2e30, &huge.range), 0.0f);
  KeyRange<float> fr(0, 1e30f);
  EXPECT_EQ(Eval<float>(NxFLOAT_T, NxCMP_EQ, 5.0f, &fr.range), 1.1920928955078125e-07f);
  KeyRange<float> ten(1, 10);
  // Floats are counted like integers, with one added to the width: (6 - 1) / (10 - 1 + 1) = 0.5,
  // and not 5/9.
  EXPECT_FLOAT_EQ(Eval<float>(NxFLOAT_T, NxCMP_LT, 6.0f, &ten.range), 0.5f);
  // An interval is bounded as a float.
  EXPECT_FLOAT_EQ(Eval<float>(D_INTERVAL_T, NxCMP_LT, 6.0f, &ten.range), 0.5f);
}

TEST(OtherBounds, BooleanBlobAndIllegal) {
  KeyRange<u8> range(0, 1);
  Bounds b;
  // The estimate for a Boolean is a third whatever the operator, but without a key range it is 0
  // as for the numbers.
  for (NxCmpOp op : {NxCMP_EQ, NxCMP_LT, NxCMP_NEQ}) {
    EXPECT_FLOAT_EQ(Eval<u8>(NxBOOLEAN_T, op, 1, &range.range, &b.bounds), 1.0f / 3.0f);
  }
  EXPECT_EQ(b.bounds.lowerKeyLength, 1);
  EXPECT_EQ(Eval<u8>(NxBOOLEAN_T, NxCMP_EQ, 1, nullptr), 0.0f);

  Bounds none;
  u8 blob[8] = {};
  // For a blob the estimate is 1, all keys, and no key is set, so the index cannot narrow the
  // search.
  EXPECT_EQ(Eval(NxBLOB_T, NxCMP_EQ, blob, &range.range, &none.bounds), 1.0f);
  EXPECT_EQ(none.bounds.lowerKey, nullptr);
  EXPECT_EQ(none.bounds.upperKey, nullptr);

  for (int id : {46, 120, 60, -3}) {
    // Fresh bounds for each id, so that a key left by one cannot hide behind another.
    Bounds untouched;
    EXPECT_EQ(Eval<i32>(static_cast<char>(id), NxCMP_EQ, 1, &range.range, &untouched.bounds),
              0.0f);
    EXPECT_EQ(untouched.bounds.lowerKey, nullptr);
    EXPECT_EQ(untouched.bounds.upperKey, nullptr);
  }
}

// Stored images of identity values as key ranges and predicate values.
class StoredRange {
 public:
  // The 16 bytes have room for the longest image used here, a reference of 14. The range points
  // into the two vectors, which must not be resized afterwards.
  template <class T>
  StoredRange(char id, const T& low, const T& high, u8 format) : id_(id), format_(format) {
    NxTypeMgr mgr(5);
    low_.resize(16);
    high_.resize(16);
    mgr.Store(id, low_.data(), &low, format, 1);
    mgr.Store(id, high_.data(), &high, format, 1);
    range.lowerKey = low_.data();
    range.upperKey = high_.data();
  }
  // op is a reference so that the tests can see what the call leaves in it. The value is stored in
  // the format of the range, as the manager takes one format for both.
  template <class T>
  float Eval(NxCmpOp& op, const T& value, bool withRange, NxIdxBounds* bounds = nullptr) {
    NxTypeMgr mgr(5);
    u8 image[16];
    mgr.Store(id_, image, &value, format_, 1);
    return mgr.EvalAndBound(id_, withRange ? &range : nullptr, op, image, format_, 1, bounds,
                            nullptr);
  }
  NxIdxBounds range;

 private:
  char id_;
  u8 format_;
  std::vector<u8> low_, high_;
};

// Takes L, H and then B, so that most calls can leave out B, which does not count in the
// estimates.
NxObjId Oid(u32 l, u16 h, u32 b = 0) {
  NxObjId id;
  id.B = b;
  id.L = l;
  id.H = h;
  return id;
}

TEST(IdentityBounds, SealsAsNumbers) {
  StoredRange r(NxSEAL_T, NxSeal(0, 0, 1), NxSeal(0, 0, 10), 1);
  Bounds b;
  NxCmpOp op = NxCMP_EQ;
  EXPECT_FLOAT_EQ(r.Eval(op, NxSeal(0, 0, 7), true, &b.bounds), 0.1f);
  EXPECT_EQ(b.bounds.lowerKeyLength, 6);
  EXPECT_EQ(b.bounds.upperKeyLength, 6);
  const u8 seven[6] = {0, 0, 0, 0, 0, 7};
  EXPECT_EQ(std::memcmp(b.bounds.lowerKey, seven, 6), 0);
  op = NxCMP_GT;
  // Nothing in the range lies above 10, yet the estimate is one value of ten because 10 itself is
  // still inside. 11 lies outside and gives 0.
  EXPECT_FLOAT_EQ(r.Eval(op, NxSeal(0, 0, 10), true), 0.1f);  // the count of 0 is raised
  EXPECT_EQ(r.Eval(op, NxSeal(0, 0, 11), true), 0.0f);
  op = NxCMP_LT;
  EXPECT_FLOAT_EQ(r.Eval(op, NxSeal(0, 0, 6), true), 0.5f);
  EXPECT_EQ(r.Eval(op, NxSeal(0, 0, 6), false), 0.0f);
  // The high word counts as bits 32 to 47.
  StoredRange wide(NxSEAL_T, NxSeal(0, 0, 0), NxSeal(1, 0, 0), 2);
  op = NxCMP_LT;
  // 0x8000 in the middle word is 2^31, half of the 2^32 that the high word 1 stands for.
  EXPECT_FLOAT_EQ(wide.Eval(op, NxSeal(0, 0x8000, 0), true), 0.5f);
}

TEST(IdentityBounds, ObjectIdsByHTimes65535PlusL) {
  for (u8 format : {1, 2}) {
    StoredRange r(NxOBJID_T, Oid(1, 0), Oid(10, 0), format);
    NxCmpOp op = NxCMP_EQ;
    Bounds b;
    EXPECT_FLOAT_EQ(r.Eval(op, Oid(5, 0, 77), true, &b.bounds), 0.1f) << int(format);
    EXPECT_EQ(b.bounds.lowerKeyLength, 10);
    // H = 1 is 65535 numbers up, not 2^32.
    StoredRange h(NxOBJID_T, Oid(0, 1), Oid(9, 1), format);
    // The range runs from 65535 to 65544, ten numbers, and the value is 65540.
    EXPECT_FLOAT_EQ(h.Eval(op, Oid(5, 1), true), 0.1f);
    StoredRange span(NxOBJID_T, Oid(1, 0), Oid(10, 1), format);
    op = NxCMP_LT;
    // The range runs from 1 to 65535 + 10 = 65545. The value is 65535 + 5 = 65540, and 65539
    // numbers of the range lie below it.
    EXPECT_FLOAT_EQ(span.Eval(op, Oid(5, 1), true), 65539.0f / 65545.0f);
    // Without a key range the count is taken against the range at 0.
    EXPECT_FLOAT_EQ(r.Eval(op, Oid(5, 0), false), 1.0f);
  }
  StoredRange r(NxOBJID_T, Oid(1, 0), Oid(10, 0), 1);
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
  r.Eval(op, Oid(5, 0), true);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_IGNORECASE);
}

// The key range takes no part here: with it, an equal would give about 1/1001 for L from 0 to
// 1000, but the estimate is the same with and without a range. A reference is placed at (D * 65535
// + H) * 4294967295 + L, which for D 1, H 2 and L 17 is the x below.
TEST(IdentityBounds, ReferencesInTheSpaceOfAllReferences) {
  const double space = 4294967295.0 * 4294967295.0;
  NxRef low, high, ref;
  high.oid = Oid(1000, 0);
  ref.oid = Oid(17, 2, 3);
  ref.D = 1;
  ref.clid = NxClassId(120, 2);
  for (u8 format : {1, 2}) {
    StoredRange r(NxREF_T, low, high, format);
    NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
    Bounds b;
    EXPECT_FLOAT_EQ(r.Eval(op, ref, true, &b.bounds), static_cast<float>(1 / space));
    EXPECT_EQ(op, NxCMP_EQ);  // only the basic bits stay
    EXPECT_EQ(b.bounds.lowerKeyLength, 14);
    EXPECT_FLOAT_EQ(r.Eval(op, ref, false), static_cast<float>(1 / space));
    op = NxCMP_LT;
    EXPECT_EQ(r.Eval(op, low, true), 0.0f);
    const double x = (1 * 65535.0 + 2) * 4294967295.0 + 17;
    EXPECT_FLOAT_EQ(r.Eval(op, ref, true), static_cast<float>(x / space));
    op = NxCMP_GTE;
    // At least x is all that less than x leaves over, so the two estimates add up to 1.
    EXPECT_FLOAT_EQ(r.Eval(op, ref, true), static_cast<float>((space - x) / space));
  }
}

// A class id gives an estimate of 1 and no keys even though a range and a bounds object are
// passed, and the operator keeps its extra bit, which a reference drops.
TEST(IdentityBounds, ClassIdsGiveNoBounds) {
  StoredRange r(NxCLID_T, NxClassId(1, 0), NxClassId(500, 0), 1);
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNORECASE;
  Bounds b;
  EXPECT_EQ(r.Eval(op, NxClassId(120, 1), true, &b.bounds), 1.0f);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_IGNORECASE);
  EXPECT_EQ(b.bounds.lowerKey, nullptr);
  EXPECT_EQ(b.bounds.upperKey, nullptr);
}

}  // namespace

namespace {

// A bound longer than an index key (75 ints, 300 bytes) is cut to the
// longest key, never to a wrapped length, its side made inclusive, and
// the bounds say that their hits are only candidates.
TEST(NumericBounds, ABoundLongerThanAnIndexKeyIsCutAndMarked) {
  NxTypeMgr mgr(5);
  std::vector<i32> values(75);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<i32>(i + 1);
  struct Case {
    NxCmpOp op;
    bool lower, upper;
  } cases[] = {{NxCMP_GT, true, false}, {NxCMP_LT, false, true}, {NxCMP_EQ, true, true}};
  for (const Case& c : cases) {
    Bounds b;
    // The defaults are already inclusive, so the operators start out strict to make the change
    // visible.
    b.bounds.lowerOperator = NxCMP_GT;
    b.bounds.upperOperator = NxCMP_LT;
    NxCmpOp op = c.op;
    mgr.EvalAndBound(NxINT_T, nullptr, op, values.data(), 1, 75, &b.bounds, nullptr);
    EXPECT_TRUE(b.bounds.HitsAreCandidates()) << c.op;
    // The cut does not bring in a second side: only the sides that the operator bounds get a key.
    ASSERT_EQ(b.bounds.lowerKey != nullptr, c.lower) << c.op;
    ASSERT_EQ(b.bounds.upperKey != nullptr, c.upper) << c.op;
    if (c.lower) {
      EXPECT_EQ(b.bounds.lowerKeyLength, NxIdxBounds::kMaxKeyLength);
      EXPECT_EQ(std::memcmp(b.bounds.lowerKey, values.data(), NxIdxBounds::kMaxKeyLength), 0);
      // A key greater than the full value may share its first bytes and differ only after the cut.
      // A strict compare with the cut key would pass over it, so equality has to be let in and the
      // hits checked against the full value.
      EXPECT_EQ(b.bounds.lowerOperator, NxCMP_GTE);
    }
    if (c.upper) {
      EXPECT_EQ(b.bounds.upperKeyLength, NxIdxBounds::kMaxKeyLength);
      EXPECT_EQ(b.bounds.upperOperator, NxCMP_LTE);
    }
  }
  // A bound that fits is neither cut nor marked.
  Bounds fits;
  NxCmpOp op = NxCMP_EQ;
  // 63 ints make 252 bytes, which still fit.
  mgr.EvalAndBound(NxINT_T, nullptr, op, values.data(), 1, 63, &fits.bounds, nullptr);
  EXPECT_EQ(fits.bounds.lowerKeyLength, 252);
  EXPECT_FALSE(fits.bounds.HitsAreCandidates());
}

}  // namespace
