/*
 * Estimates what share of an index's key range a condition selects and turns the condition's value
 * into index keys. The numeric functions pick a reader and a denominator and go through
 * NumericEvalAndBound, where CalcRange counts the matching keys and SetBoundaries copies the
 * stored value into the bounds. Object ids take the same two steps with a number of their own,
 * while references are measured against a fixed space. Bounds collect over several calls: a side
 * that is already set is kept, so the first condition to supply it wins.
 */
#include "typemgr/index_bounds.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "inc/nxint64.h"
#include "inc/nxseal.h"
#include "inc/tools/nxbyteorder.h"
#include "typemgr/identity_types.h"
#include "typemgr/int64_type.h"
#include "typemgr/numeric_types.h"
#include "typemgr/seal_type.h"

namespace nx_typemgr {

namespace {

// The least estimate of a non-empty floating predicate, so that a small
// estimate does not vanish in the float result.
constexpr float kFloatFloor = 1.1920928955078125e-07f;  // 2^-23

// Infinity minus infinity is NaN, which would fail the term > 0 tests of CalcRange and count as
// nothing; DBL_MAX makes it count as a huge span instead.
double NotNanOrMax(double v) { return std::isnan(v) ? DBL_MAX : v; }

// Allocates at least one byte, since a non-null pointer is what marks a side as set, even for an
// empty key. Null means the allocation failed.
u8* CopyKey(const void* key, u32 keyLength) {
  u8* buffer = static_cast<u8*>(mmNxmalloc(keyLength == 0 ? 1 : keyLength));
  if (buffer != nullptr && keyLength != 0) std::memcpy(buffer, key, keyLength);
  return buffer;
}

// Exact up to 2^53; beyond that neighbours merge, 9007199254740993 becoming 9007199254740992. high
// = 1 with low = 5 gives 4294967301.
double ToDouble(const NxInt64& v) {
  return static_cast<double>(v.low) + static_cast<double>(v.high) * 4294967296.0;
}

// How a member computes the denominator highest - lowest + 1.
enum class Denominator { kInt32, kDouble, kDoubleNanToMax };

// The numeric members: decode the value (and the key range) with the
// type's reader, count with CalcRange, bound with the value's stored bytes.
template <class T, class Decode, class ToD>
float NumericEvalAndBound(NxIdxBounds* keyRange, u16 op, const void* value, u8 format, u32 count,
                          NxIdxBounds* bounds, u32 width, Decode decode, ToD toDouble,
                          Denominator denominator, bool raiseZeroCount, bool floatFloor) {
  const T v = decode(static_cast<const u8*>(value), format);
  // Without a key range n stays 0, and so does the estimate, but the bounds are still set.
  T lowest{}, highest{};
  double n = 0;
  if (keyRange != nullptr) {
    lowest = decode(keyRange->lowerKey, format);
    highest = decode(keyRange->upperKey, format);
    // With integer keys from 1 to 100 and the value 90, greater-than counts 10 and
    // greater-or-equal 11, giving 0.1 and 0.11 after the division.
    n = CalcRange(op, toDouble(v), toDouble(v), toDouble(lowest), toDouble(highest), 1.0);
    // Neighbouring 64-bit keys can fall on one double: a value inside the
    // range on every side the operator bounds counts at least once.
    if (raiseZeroCount && n == 0 && ((op & NxCMP_GT) || !(v < lowest)) &&
        ((op & NxCMP_LT) || !(highest < v))) {
      // For keys 2^53 to 2^53 + 1, greater-than 2^53 counts 0, as both keys become the same
      // double; the tests above compare in T, exactly, and lift this to 1.
      n = 1;
    }
    if (denominator == Denominator::kDoubleNanToMax) n = NotNanOrMax(n);
  }
  SetBoundaries(bounds, value, op, count * width);
  double range;
  switch (denominator) {
    case Denominator::kInt32:
      // The int arithmetic suits types of up to 16 bits, where 0 to 65535 gives 65536; a full
      // 32-bit span would overflow, so wider types use a double.
      range = static_cast<double>(static_cast<i32>(toDouble(highest)) -
                                  static_cast<i32>(toDouble(lowest)) + 1);
      break;
    case Denominator::kDouble:
      range = toDouble(highest) - toDouble(lowest) + 1.0;
      break;
    default:
      range = NotNanOrMax(toDouble(highest) - toDouble(lowest)) + 1.0;
      break;
  }
  float result = static_cast<float>(n / range);
  // Written as a negated >= so that NaN, as from infinity over infinity, is raised too. One key in
  // 2^30 becomes 2^-23.
  if (floatFloor && n != 0 && !(result >= kFloatFloor)) result = kFloatFloor;
  return result;
}

template <class Num>
float EvalNumeric(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format, u32 count,
                  NxIdxBounds* bounds, Denominator denominator, bool raiseZeroCount = false,
                  bool floatFloor = false) {
  using T = decltype(Num::Read(nullptr, 0));
  return NumericEvalAndBound<T>(
      keyRange, op, value, format, count, bounds, Num::kWidth,
      [](const u8* p, u8 f) { return Num::Read(p, f); },
      [](T x) { return static_cast<double>(x); }, denominator, raiseZeroCount, floatFloor);
}

}  // namespace

void SetBoundaries(NxIdxBounds* bounds, const void* key, u16 op, u32 keyLength) {
  if (bounds == nullptr) return;
  op &= NxCMP_BASIC;
  // A key longer than an index key is cut, and its side made inclusive:
  // the range then holds more than the condition, so it is marked and its
  // hits are compared in full. A wrapped length would give a wrong range.
  const bool cut = keyLength > NxIdxBounds::kMaxKeyLength;
  if (cut) keyLength = NxIdxBounds::kMaxKeyLength;
  // The test is for the opposite operator: greater-than, greater-or-equal and equal reach the
  // lower side, while not-equal, with both bits, sets neither side. If the copy fails, the side
  // stays open, which widens the range rather than losing hits.
  if (bounds->lowerKey == nullptr && !(op & NxCMP_LT)) {
    bounds->lowerKey = CopyKey(key, keyLength);
    if (bounds->lowerKey != nullptr) {
      // Fits in a u8 because the length was capped above; kMaxKeyLength must therefore stay within
      // 255.
      bounds->lowerKeyLength = static_cast<u8>(keyLength);
      if (cut) {
        bounds->lowerOperator |= NxCMP_EQ;
        bounds->keysCut = 1;
      }
    }
  }
  if (bounds->upperKey == nullptr && !(op & NxCMP_GT)) {
    bounds->upperKey = CopyKey(key, keyLength);
    if (bounds->upperKey != nullptr) {
      bounds->upperKeyLength = static_cast<u8>(keyLength);
      if (cut) {
        bounds->upperOperator |= NxCMP_EQ;
        bounds->keysCut = 1;
      }
    }
  }
}

// Adds one term per operator bit, with from and to as inclusive ends and unit as the size of one
// key. For keys 1 to 10 and from = to = 4, greater gives 6, less gives 3 and equal gives 1,
// together the 10 keys.
double CalcRange(u16 op, double from, double to, double lowest, double highest, double unit) {
  double result = 0;
  if (op & NxCMP_GT) {
    // A value below the range selects it whole: with keys 1 to 10, t becomes 0 and the term 10. A
    // value above gives a negative term, which is dropped.
    const double t = lowest > to ? lowest - unit : to;
    const double term = NotNanOrMax(highest - t);
    if (term > 0) result += term;
  }
  if (op & NxCMP_LT) {
    const double t = from > highest ? highest + unit : from;
    const double term = NotNanOrMax(t - lowest);
    if (term > 0) result += term;
  }
  if (op & NxCMP_EQ) {
    // Overlap of the two ranges: the value 20 against 1 to 10 gives -10, plus the unit -9, and so
    // adds nothing.
    double term = NotNanOrMax(std::min(highest, to) - std::max(lowest, from));
    term += unit;
    if (term > 0) result += term;
  }
  return result;
}

float CharEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c, NxIdxBounds* b) {
  return EvalNumeric<CharNum>(r, op, v, f, c, b, Denominator::kInt32);
}
float ByteEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c, NxIdxBounds* b) {
  return EvalNumeric<ByteNum>(r, op, v, f, c, b, Denominator::kInt32);
}
float ShortEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                        NxIdxBounds* b) {
  return EvalNumeric<ShortNum>(r, op, v, f, c, b, Denominator::kInt32);
}
float WordEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c, NxIdxBounds* b) {
  return EvalNumeric<WordNum>(r, op, v, f, c, b, Denominator::kInt32);
}
float LongEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c, NxIdxBounds* b) {
  return EvalNumeric<LongNum>(r, op, v, f, c, b, Denominator::kDouble);
}
float DwordEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                        NxIdxBounds* b) {
  return EvalNumeric<DwordNum>(r, op, v, f, c, b, Denominator::kDouble);
}
float IntEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c, NxIdxBounds* b) {
  return EvalNumeric<IntNum>(r, op, v, f, c, b, Denominator::kDouble);
}
float UnsignedEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                           NxIdxBounds* b) {
  return EvalNumeric<UnsignedNum>(r, op, v, f, c, b, Denominator::kDouble);
}
float O_8BEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c, NxIdxBounds* b) {
  return EvalNumeric<O_8BNum>(r, op, v, f, c, b, Denominator::kDouble, true);
}
float O_U8BEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                        NxIdxBounds* b) {
  return EvalNumeric<O_U8BNum>(r, op, v, f, c, b, Denominator::kDouble, true);
}
float FloatEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                        NxIdxBounds* b) {
  return EvalNumeric<FloatNum>(r, op, v, f, c, b, Denominator::kDouble, false, true);
}
float DoubleEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                         NxIdxBounds* b) {
  return EvalNumeric<DoubleNum>(r, op, v, f, c, b, Denominator::kDoubleNanToMax, false, true);
}

float Int64EvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                        NxIdxBounds* b) {
  return NumericEvalAndBound<NxInt64>(
      r, op, v, f, c, b, 8,
      [](const u8* p, u8 format) {
        NxInt64 x;
        Int64Load(&x, p, format, 1);
        return x;
      },
      &ToDouble, Denominator::kDouble, true, false);
}

float SealEvalAndBound(NxIdxBounds* r, NxCmpOp& op, const void* v, u8 f, u32 c,
                       NxIdxBounds* b) {
  return NumericEvalAndBound<NxInt64>(
      r, op, v, f, c, b, kSealStoredSize,
      [](const u8* p, u8 format) {
        NxSeal seal;
        SealLoad(&seal, p, format, 1);
        NxInt64 x;
        // The number serves the estimate; the bound receives the seal's stored bytes,
        // kSealStoredSize per element.
        seal.ConvertTo(x);
        return x;
      },
      &ToDouble, Denominator::kDouble, true, false);
}

namespace {

// The 16- and 32-bit fields of stored object ids and references, in the
// format's byte order.
double StoredWord(const u8* p, u8 format) {
  u16 v;
  ShortStoreOne(&v, p, format);
  return v;
}

double StoredDword(const u8* p, u8 format) {
  u32 v;
  LongStoreOne(&v, p, format);
  return v;
}

// H * 65535 + L: the estimate's number of an object id (not its object
// number); B takes no part.
double ObjIdNumber(const u8* p, u8 format) {
  // H = 1 and L = 7 give 65542. The offsets are those of the stored form, so p must point at a
  // stored image.
  return StoredWord(p + 8, format) * 65535.0 + StoredDword(p + 4, format);
}

}  // namespace

float ObjIdEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                        u32 count, NxIdxBounds* bounds) {
  const double v = ObjIdNumber(static_cast<const u8*>(value), format);
  double lowest = 0, highest = 0;
  if (keyRange != nullptr) {
    lowest = ObjIdNumber(keyRange->lowerKey, format);
    highest = ObjIdNumber(keyRange->upperKey, format);
  }
  // Without a key range the count is taken against the empty range at 0.
  const double n = CalcRange(op, v, v, lowest, highest, 1.0);
  SetBoundaries(bounds, value, op, count * kObjIdStoredSize);
  // With no key range the divisor is 1: for id number 7, less-than gives 1 and greater-than 0.
  return static_cast<float>(n / (highest - lowest + 1));
}

float RefEvalAndBound(NxIdxBounds* /*keyRange*/, NxCmpOp& op, const void* value, u8 format,
                      u32 count, NxIdxBounds* bounds) {
  // op refers to the caller's variable, so the mask is visible outside.
  op &= NxCMP_BASIC;
  const u8* p = static_cast<const u8*>(value);
  // (2^32 - 1)^2 places; a reference's place is its database part, H and
  // L as digits of base 65535 and 2^32 - 1.
  constexpr double kMaxL = 4294967295.0;
  constexpr double kSpace = kMaxL * kMaxL;
  const double x =
      (StoredWord(p + 10, format) * 65535.0 + StoredWord(p + 8, format)) * kMaxL +
      StoredDword(p + 4, format);
  double r = 0;
  if (op & NxCMP_LT) r += x;
  // x + 1 places lie at or below x, so the three terms add up to kSpace and the three bits
  // together give 1. For database part 0, H = 1 and L = 5, x is 4294967300.
  if (op & NxCMP_GT) r += kSpace - (x + 1);
  if (op & NxCMP_EQ) r += 1;
  SetBoundaries(bounds, value, op, count * kRefStoredSize);
  return static_cast<float>(r / kSpace);
}

float ClassIdEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*) {
  return 1.0f;
}

// The value is not decoded: the estimate is a third whatever the operator, and 0 without a key
// range. An element is one byte, hence the bare count as key length.
float BooleanEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 /*format*/,
                          u32 count, NxIdxBounds* bounds) {
  SetBoundaries(bounds, value, op, count);
  return keyRange != nullptr ? 1.0f / 3.0f : 0.0f;
}

float BlobEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*) {
  return 1.0f;
}

float NxIllegalEvalAndBound(NxIdxBounds*, NxCmpOp&, const void*, u8, u32, NxIdxBounds*) {
  return 0.0f;
}

}  // namespace nx_typemgr
