// The nullable numbers through the dispatcher: stored forms, sizes, null
// handling, compares with nulls first, hashes, successors and translate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "inc/nxnull.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"

namespace {

using Bytes = std::vector<u8>;

// The hash tests expect a value times this factor for its plain hash. The product is unsigned and
// wraps modulo 2^32, so the u suffix matters.
constexpr u32 kMul = 1103515245u;

// With a count above 1, value must be the first element of an array of at least that many, because
// its address is passed on as the start of the array.
template <class V>
Bytes Store(char id, const V& value, u8 format, u32 count = 1) {
  NxTypeMgr mgr(5);
  // Room for seven elements of the largest stored form, 9 bytes each. Only the n bytes that Store
  // reports are returned, so a wrong return value shows up in the golden bytes too.
  u8 buffer[64] = {};
  const u32 n = mgr.Store(id, buffer, &value, format, count);
  return Bytes(buffer, buffer + n);
}

template <class V>
V Load(char id, const Bytes& image, u8 format) {
  NxTypeMgr mgr(5);
  // Starts as the non-null value 99, so a Load that leaves the target alone cannot pass for one
  // that produced a null or a zero.
  V v(static_cast<typename V::ValueType>(99));
  mgr.Load(id, &v, image.data(), format, 1);
  return v;
}

template <class V>
V Null() {
  return V();
}

// A null carries the value 0 beside its flag, whichever way it came about: default construction,
// Create, DefaultValue, SetNullValue or the in-place constructor.
TEST(NullableValue, NewValuesAreNullWithValueZero) {
  const NxNull_int v;
  EXPECT_TRUE(v.IsNullValue());
  EXPECT_EQ(v.value, 0);
  NxTypeMgr mgr(5);
  auto* created = static_cast<NxNull_int*>(mgr.Create(NxNULL_INT_T, 1));
  EXPECT_TRUE(created->IsNullValue());
  *created = 7;
  EXPECT_FALSE(mgr.IsNullValue(NxNULL_INT_T, created));
  // The value was 7 before this call, so the checks below show that both fields are reset, not
  // just the flag.
  EXPECT_EQ(mgr.SetNullValue(NxNULL_INT_T, created), 0);
  EXPECT_EQ(created->value, 0);
  EXPECT_EQ(created->nullFlag, 1);
  mgr.Delete(NxNULL_INT_T, created, 1);

  auto* two = static_cast<NxNull_double*>(mgr.DefaultValue(NxNULL_DOUBLE_T, 2, 0));
  EXPECT_TRUE(two[0].IsNullValue());
  EXPECT_TRUE(two[1].IsNullValue());
  mgr.Delete(NxNULL_DOUBLE_T, two, 2);

  // The elements start as the non-null 3 and 4, so the nulls found afterwards come from the
  // constructor function. It builds in the array's own storage, hence no Delete here.
  NxNull_short in_place[2] = {NxNull_short(3), NxNull_short(4)};
  mgr.ConstructorPtrGet(NxNULL_SHORT_T)(in_place, 2, 0);
  EXPECT_TRUE(in_place[0].IsNullValue() && in_place[1].IsNullValue());
  EXPECT_EQ(in_place[1].value, 0);
  EXPECT_EQ(mgr.SupportsNullValue(NxNULL_U8B_T), 1);
}

// Formats 1 and 2 put the flag byte first, followed by the value in little-endian or big-endian
// order. Format 8 puts the value first in memory order and the flag last; its expected bytes
// assume a little-endian machine.
TEST(NullableStoredForm, GoldenBytes) {
  const NxNull_short v(0x1234);
  EXPECT_EQ(Store(NxNULL_SHORT_T, v, 2), (Bytes{0x00, 0x12, 0x34}));
  EXPECT_EQ(Store(NxNULL_SHORT_T, v, 1), (Bytes{0x00, 0x34, 0x12}));
  EXPECT_EQ(Store(NxNULL_SHORT_T, v, 8), (Bytes{0x34, 0x12, 0x00}));
  // A null is stored with zero value bytes, so all nulls of a type have one image per format.
  EXPECT_EQ(Store(NxNULL_SHORT_T, Null<NxNull_short>(), 1), (Bytes{0x01, 0x00, 0x00}));
  EXPECT_EQ(Store(NxNULL_SHORT_T, Null<NxNull_short>(), 8), (Bytes{0x00, 0x00, 0x01}));
  // The 64-bit integer keeps its low half first, each half in the format's order.
  const NxNull_NxInt64 big(NxInt64(0x01020304u, 0x05060708));
  // The constructor takes the low half first, so this number is 0x0506070801020304. It gives the
  // same bytes as the plain 64-bit 0x0102030405060708 below, which is a different number: the two
  // types' images are not interchangeable.
  EXPECT_EQ(Store(NxNULL_NXINT64_T, big, 2),
            (Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  const NxNull_u8b u(0x0102030405060708ull);
  EXPECT_EQ(Store(NxNULL_U8B_T, u, 2),
            (Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  const NxNull_double one(1.0);
  EXPECT_EQ(Store(NxNULL_DOUBLE_T, one, 2),
            (Bytes{0x00, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Memory-bit elements are packed: no padding between them.
  const NxNull_int pair[2] = {NxNull_int(1), NxNull_int()};
  // Each element takes 8 bytes in memory but 5 here, so the flags sit at offsets 4 and 9 of the 10
  // bytes.
  EXPECT_EQ(Store(NxNULL_INT_T, pair[0], 8, 2),
            (Bytes{0x01, 0, 0, 0, 0x00, 0, 0, 0, 0, 0x01}));
}

TEST(NullableStoredForm, OnlyAFlagByteOfOneIsNull) {
  // The loaded flag is normalised: the stored 2 becomes 0, so nullFlag holds just 0 or 1 after a
  // load.
  const NxNull_short five = Load<NxNull_short>(NxNULL_SHORT_T, {0x02, 0x05, 0x00}, 1);
  EXPECT_FALSE(five.IsNullValue());
  EXPECT_EQ(five.nullFlag, 0);
  EXPECT_EQ(five.value, 5);
  // The stored value 5 is dropped because the flag says null; a loaded null has value 0 whatever
  // its value bytes were.
  const NxNull_short null = Load<NxNull_short>(NxNULL_SHORT_T, {0x01, 0x05, 0x00}, 1);
  EXPECT_TRUE(null.IsNullValue());
  EXPECT_EQ(null.value, 0);
  // In format 8 the flag is the last byte. 0xFF is not 1, so the element is the value 5.
  const NxNull_short memory = Load<NxNull_short>(NxNULL_SHORT_T, {0x05, 0x00, 0xFF}, 8);
  EXPECT_FALSE(memory.IsNullValue());
  EXPECT_EQ(memory.value, 5);
  const NxNull_ushort be = Load<NxNull_ushort>(NxNULL_USHORT_T, {0x00, 0xFF, 0xFE}, 2);
  EXPECT_EQ(be.value, 0xFFFE);
}

// A stored element is the value plus one flag byte, while the memory size includes padding. A
// short takes 2 + 1 = 3 bytes stored and 4 in memory; NxInt64 takes 9 and 12, since it needs less
// alignment than the plain 64-bit types with their 16.
TEST(NullableStoredForm, SizesPerType) {
  struct Case {
    char id;
    u32 memory;
    u32 stored;
  } cases[] = {
      {NxNULL_CHAR_T, 2, 2},     {NxNULL_UCHAR_T, 2, 2},  {NxNULL_SHORT_T, 4, 3},
      {NxNULL_USHORT_T, 4, 3},   {NxNULL_INT_T, 8, 5},    {NxNULL_UNSIGNED_T, 8, 5},
      {NxNULL_LONG_T, 8, 5},     {NxNULL_ULONG_T, 8, 5},  {NxNULL_FLOAT_T, 8, 5},
      {NxNULL_DOUBLE_T, 16, 9},  {NxNULL_NXINT64_T, 12, 9}, {NxNULL_8B_T, 16, 9},
      {NxNULL_U8B_T, 16, 9},
  };
  NxTypeMgr mgr(5);
  // Holds three elements of the largest memory size, 3 * 16 = 48 bytes, as the DiskLenGet call
  // below passes a count of 3.
  u8 values[64] = {};
  for (const Case& c : cases) {
    EXPECT_EQ(mgr.MemLenGet(c.id, 1), c.memory) << int(c.id);
    EXPECT_EQ(mgr.IsFixed(c.id), 1) << int(c.id);
    EXPECT_EQ(mgr.DiskLenGet(c.id, values, 1, 3), 3 * c.stored) << int(c.id);
    // Nulls take as much room as values, which is what keeps these types fixed in size.
    EXPECT_EQ(mgr.Descriptor(c.id)->nullSizeGet(3), 3 * c.stored) << int(c.id);
    // Round trip of a value through every form.
    void* v = mgr.Create(c.id, 1);
    // Turns the fresh null into the type's first non-null value, so one loop can test every type
    // without naming it. For NxNull_float that value is NaN, and the Cmp below still finds it
    // equal to its copy.
    EXPECT_EQ(mgr.GetValue(c.id, v, 0, NX_FORMAT_MEMORY, VALUE_NEXT), 0) << int(c.id);
    for (u8 format : {1, 2, 8}) {
      u8 image[16] = {};
      EXPECT_EQ(mgr.Store(c.id, image, v, format, 1), c.stored);
      void* back = mgr.Create(c.id, 1);
      EXPECT_EQ(mgr.Load(c.id, back, image, format, 1), c.stored);
      EXPECT_EQ(mgr.Cmp(c.id, v, back, 0, 1, NX_FORMAT_MEMORY), 0) << int(c.id);
      EXPECT_FALSE(mgr.IsNullValue(c.id, back));
      mgr.Delete(c.id, back, 1);
    }
    mgr.Delete(c.id, v, 1);
  }
}

// Compares one pair through memory images and stored forms of formats 1, 2.
template <class V>
void ExpectOrder(char id, const V& a, const V& b, int expected) {
  // The expected result is compared exactly, so Cmp must answer -1, 0 or 1 here and not just a
  // number of the right sign.
  NxTypeMgr mgr(5);
  // Starts at 1 so that the check for 0 proves that Cmp writes the warning even when nothing is
  // wrong.
  int warning = 1;
  EXPECT_EQ(mgr.Cmp(id, sizeof(V), &a, sizeof(V), &b, 0, 1, NX_FORMAT_MEMORY, warning),
            expected)
      << int(id) << " memory";
  EXPECT_EQ(warning, 0);
  for (u8 format : {1, 2}) {
    const Bytes sa = Store(id, a, format), sb = Store(id, b, format);
    // Lengths of 0 set no limit on the walk, unlike the short lengths in the ArraysAndShortBuffers
    // test.
    EXPECT_EQ(mgr.Cmp(id, 0, sa.data(), 0, sb.data(), 0, 1, format, warning), expected)
        << int(id) << " format " << int(format);
  }
}

TEST(NullableCompare, NullsFirstThenValuesBySignedness) {
  // The null's value field is 0, which is above -5. The order is right only if the flags are
  // compared before the values.
  ExpectOrder(NxNULL_INT_T, NxNull_int(), NxNull_int(-5), -1);
  ExpectOrder(NxNULL_INT_T, NxNull_int(-5), NxNull_int(), 1);
  ExpectOrder(NxNULL_INT_T, NxNull_int(), NxNull_int(), 0);
  ExpectOrder(NxNULL_INT_T, NxNull_int(3), NxNull_int(-5), 1);
  // 0u - 5 is 4294967291, above 3 when unsigned; a signed compare would see -5 and answer 1.
  ExpectOrder(NxNULL_UNSIGNED_T, NxNull_unsigned(3), NxNull_unsigned(0u - 5), -1);
  ExpectOrder(NxNULL_CHAR_T, NxNull_char(-1), NxNull_char(1), -1);
  ExpectOrder(NxNULL_UCHAR_T, NxNull_uchar(0xFF), NxNull_uchar(1), 1);
  ExpectOrder(NxNULL_8B_T, NxNull_8b(-1), NxNull_8b(1), -1);
  ExpectOrder(NxNULL_U8B_T, NxNull_u8b(~0ull), NxNull_u8b(1), 1);
  ExpectOrder(NxNULL_NXINT64_T, NxNull_NxInt64(NxInt64(-1)), NxNull_NxInt64(NxInt64(1)), -1);
  ExpectOrder(NxNULL_NXINT64_T, NxNull_NxInt64(), NxNull_NxInt64(NxInt64(-1)), -1);
}

// The full order is null, NaN, minus infinity, finite values, infinity. NaN equals NaN here,
// whereas the language's own operators find NaN neither below, above nor equal to anything, which
// would leave such keys without a place.
TEST(NullableCompare, FloatingClasses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ExpectOrder(NxNULL_DOUBLE_T, NxNull_double(nan), NxNull_double(-inf), -1);
  ExpectOrder(NxNULL_DOUBLE_T, NxNull_double(nan), NxNull_double(nan), 0);
  ExpectOrder(NxNULL_DOUBLE_T, NxNull_double(inf), NxNull_double(inf), 0);
  ExpectOrder(NxNULL_DOUBLE_T, NxNull_double(1e300), NxNull_double(inf), -1);
  ExpectOrder(NxNULL_DOUBLE_T, NxNull_double(1e300), NxNull_double(1e299), 1);
  ExpectOrder(NxNULL_DOUBLE_T, NxNull_double(), NxNull_double(nan), -1);
  ExpectOrder(NxNULL_FLOAT_T, NxNull_float(-2.5f), NxNull_float(-1.0f), -1);
  ExpectOrder(NxNULL_FLOAT_T, NxNull_float(static_cast<float>(nan)),
              NxNull_float(-static_cast<float>(inf)), -1);
}

TEST(NullableCompare, ArraysAndShortBuffers) {
  NxTypeMgr mgr(5);
  const NxNull_short a[3] = {NxNull_short(1), NxNull_short(), NxNull_short(5)};
  const NxNull_short b[3] = {NxNull_short(1), NxNull_short(), NxNull_short(6)};
  int warning = 1;
  // The first two pairs are equal, the null pair included, so the third decides: 5 is below 6.
  EXPECT_EQ(mgr.Cmp(NxNULL_SHORT_T, 0, a, 0, b, 0, 3, NX_FORMAT_MEMORY, warning), -1);
  EXPECT_EQ(warning, 0);
  // The first buffer holds two stored elements: the walk ends after the second.
  const Bytes sa = Store(NxNULL_SHORT_T, a[0], 1, 3), sb = Store(NxNULL_SHORT_T, b[0], 1, 3);
  // The 0 only says that the part compared was equal. The warning tells this apart from true
  // equality, so a caller has to look at both.
  EXPECT_EQ(mgr.Cmp(NxNULL_SHORT_T, 6, sa.data(), 9, sb.data(), 0, 3, 1, warning), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  EXPECT_EQ(mgr.Cmp(NxNULL_SHORT_T, 9, sa.data(), 9, sb.data(), 0, 3, 1, warning), -1);
  EXPECT_EQ(warning, 0);
}

// Elements are hashed one by one and the results XORed, with a fixed constant standing in for a
// null.
TEST(NullableHash, NullElementsAndPlainHashes) {
  NxTypeMgr mgr(5);
  int warning = 1;
  const NxNull_int nulls[2];
  EXPECT_EQ(mgr.Hash(NxNULL_INT_T, 0, nulls, 1, NX_FORMAT_MEMORY, warning), 0xFEFE7575u);
  EXPECT_EQ(warning, 0);
  // Two nulls give the same constant twice, and XOR cancels it to 0. Two equal values would cancel
  // in the same way, and the order of the elements has no effect.
  EXPECT_EQ(mgr.Hash(NxNULL_INT_T, 0, nulls, 2, NX_FORMAT_MEMORY, warning), 0u);
  // Each value's plain hash, XORed without further mixing.
  const NxNull_int values[2] = {NxNull_int(5), NxNull_int(6)};
  EXPECT_EQ(mgr.Hash(NxNULL_INT_T, 0, values, 2, NX_FORMAT_MEMORY, warning),
            (5u * kMul) ^ (6u * kMul));
  const NxNull_int mixed[2] = {NxNull_int(5), NxNull_int()};
  const Bytes stored = Store(NxNULL_INT_T, mixed[0], 2, 2);
  // The value is decoded from its big-endian bytes before hashing, so a stored array hashes like
  // the same array in memory.
  EXPECT_EQ(mgr.Hash(NxNULL_INT_T, 0, stored.data(), 2, 2, warning), (5u * kMul) ^ 0xFEFE7575u);
  // The unsigned 8-bit type hashes as the plain char does (sign-extended).
  const NxNull_uchar high(0xFF);
  EXPECT_EQ(mgr.Hash(NxNULL_UCHAR_T, 0, &high, 1, NX_FORMAT_MEMORY, warning), 0xFFFFFFFFu * kMul);
  // A buffer that ends early.
  EXPECT_EQ(mgr.Hash(NxNULL_INT_T, 7, stored.data(), 2, 2, warning), 5u * kMul);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
}

// A null steps to the smallest value of its type and a value to the next one up. At the largest
// value the call warns and leaves the value as it was.
TEST(NullableGetValue, SuccessorsAndTheLargestValue) {
  NxTypeMgr mgr(5);
  const auto next = [&mgr](char id, void* v) {
    return mgr.GetValue(id, v, 0, NX_FORMAT_MEMORY, VALUE_NEXT);
  };
  NxNull_short s;
  EXPECT_EQ(next(NxNULL_SHORT_T, &s), 0);
  EXPECT_FALSE(s.IsNullValue());
  EXPECT_EQ(s.value, -32768);
  s = 32767;
  // The largest signed value has no successor either: it does not wrap.
  EXPECT_EQ(next(NxNULL_SHORT_T, &s), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(s.value, 32767);
  NxNull_8b l(std::numeric_limits<i64>::max());
  EXPECT_EQ(next(NxNULL_8B_T, &l), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(l.value, std::numeric_limits<i64>::max());
  NxNull_long m;
  EXPECT_EQ(next(NxNULL_LONG_T, &m), 0);
  // The long type is 32 bits wide in these tables whatever the platform's own long is, hence i32
  // here.
  EXPECT_EQ(m.value, std::numeric_limits<i32>::min());
  NxNull_ushort u;
  EXPECT_EQ(next(NxNULL_USHORT_T, &u), 0);
  EXPECT_EQ(u.value, 0);
  EXPECT_EQ(next(NxNULL_USHORT_T, &u), 0);
  EXPECT_EQ(u.value, 1);
  u = 65535;
  EXPECT_EQ(next(NxNULL_USHORT_T, &u), WRN_NX_NO_SUCH_VALUE);
  EXPECT_EQ(u.value, 65535);
  // The plain type's successor; a null value starts from the plain smallest.
  NxNull_NxInt64 i;
  // For NxInt64 the start is 0, not the most negative number as with the short and the long above.
  EXPECT_EQ(next(NxNULL_NXINT64_T, &i), 0);
  EXPECT_FALSE(i.IsNullValue());
  EXPECT_EQ(i.value, NxInt64(0));
  // Low half first: this is 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit number.
  i = NxInt64(0xFFFFFFFFu, 0x7FFFFFFF);
  EXPECT_EQ(next(NxNULL_NXINT64_T, &i), WRN_NX_NO_SUCH_VALUE);
  NxNull_double d(1.0);
  EXPECT_EQ(next(NxNULL_DOUBLE_T, &d), 0);
  // The successor of a floating value is the next one that can be represented, a tiny step above
  // 1.0.
  EXPECT_EQ(d.value, std::nextafter(1.0, 2.0));
  NxNull_float f;
  EXPECT_EQ(next(NxNULL_FLOAT_T, &f), 0);
  // NaN sorts below every other non-null value, so it is the first value after null. NaN is still
  // a value: the flag is clear.
  EXPECT_TRUE(std::isnan(f.value));
  EXPECT_FALSE(f.IsNullValue());
  // Only the successors of memory values are known.
  NxNull_int n;
  const NxTypeGetValueFunc getValue = mgr.Descriptor(NxNULL_INT_T)->getValue;
  EXPECT_EQ(getValue(&n, 0, NX_FORMAT_MEMORY, VALUE_MIN), ERR_NX_NOT_IMPL);
  EXPECT_EQ(getValue(&n, 0, 1, VALUE_NEXT), ERR_NX_NOT_IMPL);
  // The refused calls must leave the element untouched, still null.
  EXPECT_TRUE(n.IsNullValue());
}

// When one side is a stored form the result is the number of stored bytes, 2 * 5 = 10 in either
// direction. From memory to memory it is the memory size, 2 * 8 = 16.
TEST(NullableTranslate, BetweenMemoryAndStoredForms) {
  NxTypeMgr mgr(5);
  const NxNull_int values[2] = {NxNull_int(-7), NxNull_int()};
  u8 image[10];
  EXPECT_EQ(mgr.Translate(NxNULL_INT_T, image, 2, sizeof image, values, NX_FORMAT_MEMORY, 16, 2),
            10u);
  // -7 is 0xFFFFFFF9, written high byte first after the flag byte 0.
  EXPECT_EQ(Bytes(image, image + 5), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xF9}));
  EXPECT_EQ(image[5], 1);
  // Starts with non-null values so that the null found in back[1] must come from the image.
  NxNull_int back[2] = {NxNull_int(1), NxNull_int(2)};
  EXPECT_EQ(mgr.Translate(NxNULL_INT_T, back, NX_FORMAT_MEMORY, 16, image, 2, 10, 2), 10u);
  EXPECT_EQ(back[0].value, -7);
  EXPECT_TRUE(back[1].IsNullValue());
  NxNull_int copy[2];
  EXPECT_EQ(mgr.Translate(NxNULL_INT_T, copy, NX_FORMAT_MEMORY, 16, values, NX_FORMAT_MEMORY,
                          16, 2),
            16u);
  EXPECT_EQ(copy[0].value, -7);
  EXPECT_FALSE(copy[0].IsNullValue());
}

// A predicate on a nullable member over an index whose lowest and highest
// keys are lo and hi (stored with format 1, flag byte first).
template <class V>
class NullBounds {
 public:
  // The range's keys point into lo_ and hi_, so these vectors must not change or go away while
  // range_ is in use. A copied object would still point into the original's vectors.
  NullBounds(char id, const V& lo, const V& hi)
      : id_(id), lo_(Store(id, lo, 1)), hi_(Store(id, hi, 1)) {
    range_.lowerKey = lo_.data();
    range_.upperKey = hi_.data();
  }
  // The keys that EvalAndBound puts into bounds are released with free. Those of range_ belong to
  // the vectors and must not be freed here.
  ~NullBounds() {
    std::free(bounds.lowerKey);
    std::free(bounds.upperKey);
  }
  // Returns the estimated share of the index's keys that satisfy the operator with this value. The
  // value is stored in format 1 like the range's keys; without a range the estimate has nothing to
  // go by.
  float Eval(NxCmpOp op, const V& value, bool withRange = true) {
    const Bytes v = Store(id_, value, 1);
    NxTypeMgr mgr(5);
    return mgr.EvalAndBound(id_, withRange ? &range_ : nullptr, op, v.data(), 1, 1, &bounds,
                            nullptr);
  }
  NxIdxBounds bounds;

 private:
  char id_;
  Bytes lo_, hi_;
  NxIdxBounds range_;
};

// For integers the share is counted: 1 to 10 holds 10 - 1 + 1 = 10 values, so equality with one of
// them is 1/10.
TEST(NullableBounds, ValuesOverARangeOfValues) {
  NullBounds<NxNull_int> b(NxNULL_INT_T, NxNull_int(1), NxNull_int(10));
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_EQ, NxNull_int(7)), 0.1f);
  ASSERT_NE(b.bounds.lowerKey, nullptr);
  ASSERT_NE(b.bounds.upperKey, nullptr);
  EXPECT_EQ(b.bounds.lowerKeyLength, 5);
  EXPECT_EQ(b.bounds.upperKeyLength, 5);
  // Equality gives a single point: lower and upper key are both the stored 7.
  EXPECT_EQ(Bytes(b.bounds.lowerKey, b.bounds.lowerKey + 5), (Bytes{0, 7, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.bounds.upperKey, b.bounds.upperKey + 5), (Bytes{0, 7, 0, 0, 0}));
  // The values below 6 are 1 to 5: (6 - 1) / 10 = 0.5.
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_LT, NxNull_int(6)), 0.5f);
  // A value above the highest key is held to the range: everything is below 20 and, in the next
  // check, nothing is above it.
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_LT, NxNull_int(20)), 1.0f);
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_GT, NxNull_int(20)), 0.0f);
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_GTE, NxNull_int(10)), 0.1f);
  // Not equal is the rest after equality: 1 - 0.1.
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_NEQ, NxNull_int(5)), 0.9f);
  EXPECT_FLOAT_EQ(b.Eval(NxCMP_EQ, NxNull_int(7), false), 0.0f);
  // Compared in the type's signedness: -1 is above 10 as unsigned.
  NullBounds<NxNull_unsigned> u(NxNULL_UNSIGNED_T, NxNull_unsigned(1), NxNull_unsigned(10));
  EXPECT_FLOAT_EQ(u.Eval(NxCMP_LT, NxNull_unsigned(0u - 1)), 1.0f);
  NullBounds<NxNull_char> c(NxNULL_CHAR_T, NxNull_char(-5), NxNull_char(4));
  // The range -5 to 4 holds ten values, five of them below 0.
  EXPECT_FLOAT_EQ(c.Eval(NxCMP_LT, NxNull_char(0)), 0.5f);
}

TEST(NullableBounds, FixedEstimatesWhereNullsTakePart) {
  NullBounds<NxNull_int> values(NxNULL_INT_T, NxNull_int(1), NxNull_int(10));
  EXPECT_FLOAT_EQ(values.Eval(NxCMP_EQ, NxNull_int()), 0.0f);
  // A fixed figure, not a count of the range's values.
  EXPECT_FLOAT_EQ(values.Eval(NxCMP_GT, NxNull_int()), 0.05f);
  NullBounds<NxNull_int> withNulls(NxNULL_INT_T, NxNull_int(), NxNull_int(9));
  EXPECT_FLOAT_EQ(withNulls.Eval(NxCMP_EQ, NxNull_int()), 0.0001f);
  // With a null lowest key the values are taken to start at 0, here 0 to 9, ten of them. Equality
  // with a value is 0.1 / 10, and with null, in the check above, 0.001 / 10.
  EXPECT_FLOAT_EQ(withNulls.Eval(NxCMP_EQ, NxNull_int(5)), 0.01f);
  // Equals the 0.05 of an open comparison plus the 0.01 of equality.
  EXPECT_FLOAT_EQ(withNulls.Eval(NxCMP_LTE, NxNull_int(5)), 0.06f);
  EXPECT_FLOAT_EQ(withNulls.Eval(NxCMP_GT, NxNull_int()), 0.05f);
  NullBounds<NxNull_int> onlyNulls(NxNULL_INT_T, NxNull_int(), NxNull_int());
  for (NxCmpOp op : {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ}) {
    EXPECT_EQ(onlyNulls.Eval(op, NxNull_int(3)), 0.0f) << op;
    // The operators are bit sets: those with the equality bit match the null keys, the others
    // match nothing.
    EXPECT_EQ(onlyNulls.Eval(op, NxNull_int()), op & NxCMP_EQ ? 0.001f : 0.0f) << op;
  }
  // The bound of a null predicate is the stored null element.
  NullBounds<NxNull_int> fresh(NxNULL_INT_T, NxNull_int(), NxNull_int());
  fresh.Eval(NxCMP_EQ, NxNull_int());
  EXPECT_EQ(Bytes(fresh.bounds.lowerKey, fresh.bounds.lowerKey + 5), (Bytes{1, 0, 0, 0, 0}));
}

// Every operator with a null, a small and a large value over ranges whose
// lowest key is null and whose values are negative or zero, and over a
// range with its keys out of order: every estimate lies within 0 and 1.
template <class V>
void ExpectEstimatesWithinZeroAndOne(char id) {
  using T = typename V::ValueType;
  auto value = [](int v) { return V(static_cast<T>(v)); };
  const std::pair<V, V> ranges[] = {{V(), value(-10)}, {V(), value(-1)}, {V(), value(0)},
                                    {value(10), value(1)}};
  for (const auto& [lo, hi] : ranges) {
    NullBounds<V> b(id, lo, hi);
    for (NxCmpOp op : {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ}) {
      for (const V& a : {V(), value(5), value(-5), value(-20)}) {
        const float estimate = b.Eval(op, a);
        // A NaN estimate, such as 0/0 over an empty width would give, fails both comparisons and
        // so fails this check too.
        EXPECT_TRUE(estimate >= 0.0f && estimate <= 1.0f)
            << "type " << int(id) << " op " << op << " estimate " << estimate;
      }
    }
  }
}

TEST(NullableBounds, NullLowestKeyOverNegativeValues) {
  // The values of the index reach from 0 to -10: 11 of them.
  NullBounds<NxNull_int> negative(NxNULL_INT_T, NxNull_int(), NxNull_int(-10));
  EXPECT_FLOAT_EQ(negative.Eval(NxCMP_EQ, NxNull_int(5)), 0.1f / 11);
  EXPECT_FLOAT_EQ(negative.Eval(NxCMP_EQ, NxNull_int()), 0.001f / 11);
  // From 0 to -1 there are 2 values, so the estimate is 0.1 / 2. A width taken as highest minus
  // lowest plus one would be -1 - 0 + 1 = 0 and could not be divided by.
  NullBounds<NxNull_int> minusOne(NxNULL_INT_T, NxNull_int(), NxNull_int(-1));
  EXPECT_FLOAT_EQ(minusOne.Eval(NxCMP_EQ, NxNull_int(5)), 0.05f);
  ExpectEstimatesWithinZeroAndOne<NxNull_char>(NxNULL_CHAR_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_short>(NxNULL_SHORT_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_int>(NxNULL_INT_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_long>(NxNULL_LONG_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_float>(NxNULL_FLOAT_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_double>(NxNULL_DOUBLE_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_NxInt64>(NxNULL_NXINT64_T);
  ExpectEstimatesWithinZeroAndOne<NxNull_8b>(NxNULL_8B_T);
}

TEST(NullableBounds, FloatingAnd64BitRules) {
  const double inf = std::numeric_limits<double>::infinity();
  NullBounds<NxNull_double> d(NxNULL_DOUBLE_T, NxNull_double(-inf), NxNull_double(inf));
  // Over an infinite width the double type answers a fixed 2^-23, while the float type below
  // answers 0.
  EXPECT_EQ(d.Eval(NxCMP_EQ, NxNull_double(0.0)), 1.1920928955078125e-07f);
  NullBounds<NxNull_float> f(NxNULL_FLOAT_T, NxNull_float(-static_cast<float>(inf)),
                             NxNull_float(static_cast<float>(inf)));
  EXPECT_EQ(f.Eval(NxCMP_EQ, NxNull_float(0.0f)), 0.0f);

  const NxInt64 lo(1000), hi(0x7FFFFFFFFFFFF000ll);
  NullBounds<NxNull_NxInt64> i(NxNULL_NXINT64_T, NxNull_NxInt64(lo), NxNull_NxInt64(hi));
  // One value out of hi - lo + 1, which is hi - 999 with lo at 1000.
  const float one =
      static_cast<float>(1.0 / (static_cast<double>(0x7FFFFFFFFFFFF000ll) - 999.0));
  // Near 2^63 neighbouring doubles are 1024 apart, so hi + 1 and hi - 1 would both round to hi.
  // Telling them apart, 0 here and one value in the next check, takes 64-bit integer comparison.
  EXPECT_EQ(i.Eval(NxCMP_GT, NxNull_NxInt64(NxInt64(0x7FFFFFFFFFFFF001ll))), 0.0f);
  EXPECT_FLOAT_EQ(i.Eval(NxCMP_GT, NxNull_NxInt64(NxInt64(0x7FFFFFFFFFFFEFFFll))), one);
  EXPECT_FLOAT_EQ(i.Eval(NxCMP_EQ, NxNull_NxInt64(NxInt64(5000))), one);
  // This type gives a null the same share as a value, unlike NxNull_int, where a null over a range
  // without nulls is 0.
  EXPECT_FLOAT_EQ(i.Eval(NxCMP_EQ, NxNull_NxInt64()), one);
  EXPECT_EQ(i.Eval(NxCMP_EQ, NxNull_NxInt64(NxInt64(5000)), false), 0.0f);
}

TEST(NullableBounds, KeysOfSeveralElements) {
  NxTypeMgr mgr(5);
  const NxNull_short values[3] = {NxNull_short(1), NxNull_short(), NxNull_short(3)};
  const Bytes stored = Store(NxNULL_SHORT_T, values[0], 1, 3);
  NxIdxBounds bounds;
  NxCmpOp op = NxCMP_EQ;
  // Bounds are produced even without a range. Each key covers all three elements, 3 * 3 = 9 bytes,
  // with the null in the middle kept.
  mgr.EvalAndBound(NxNULL_SHORT_T, nullptr, op, stored.data(), 1, 3, &bounds, nullptr);
  ASSERT_NE(bounds.lowerKey, nullptr);
  EXPECT_EQ(bounds.lowerKeyLength, 9);
  EXPECT_EQ(bounds.upperKeyLength, 9);
  EXPECT_EQ(Bytes(bounds.upperKey, bounds.upperKey + 9), stored);
  std::free(bounds.lowerKey);
  std::free(bounds.upperKey);
}

std::string Text(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

template <class V>
std::string Print(char id, const V& v, const char* format) {
  NxTypeMgr mgr(5);
  // The old text shows whether a type's printing replaces the string or adds to it.
  NxString out("old");
  return Text(mgr.PrintToNxString(id, out, const_cast<V*>(&v), format, 1));
}

// The start value lets a test begin with a non-null target, so that a null result must come from
// the scan.
template <class V>
V Scan(char id, const char* text, const char* format, V start = V()) {
  NxTypeMgr mgr(5);
  NxString in(text);
  mgr.ScanFromNxString(id, &start, in, format, 1);
  return start;
}

TEST(NullableText, PrintAndScan) {
  EXPECT_EQ(Print(NxNULL_LONG_T, NxNull_long(), "%ld"), "{NULL}");
  // A null ignores the format entirely, including the plain characters around the directive.
  EXPECT_EQ(Print(NxNULL_LONG_T, NxNull_long(), "x%dy"), "{NULL}");
  EXPECT_EQ(Print(NxNULL_CHAR_T, NxNull_char(65), "%c"), "A");
  EXPECT_EQ(Print(NxNULL_INT_T, NxNull_int(-7), "%d"), "-7");
  EXPECT_EQ(Print(NxNULL_USHORT_T, NxNull_ushort(65535), nullptr), "65535");
  // NxInt64 adds to the string instead of replacing it, and prints hex as a sign, 0x and the
  // magnitude: 255 is 0xff.
  EXPECT_EQ(Print(NxNULL_NXINT64_T, NxNull_NxInt64(NxInt64(-255)), "%x"), "old-0xff");
  EXPECT_EQ(Print(NxNULL_U8B_T, NxNull_u8b(~0ull), nullptr), "18446744073709551615");
  EXPECT_EQ(Print(NxNULL_DOUBLE_T, NxNull_double(0.5), nullptr), "0.5");

  EXPECT_TRUE(Scan<NxNull_long>(NxNULL_LONG_T, "{NULL}", nullptr, NxNull_long(3)).IsNullValue());
  // Empty text means null, and the earlier value 3 is reset to 0.
  const NxNull_long empty = Scan<NxNull_long>(NxNULL_LONG_T, "", nullptr, NxNull_long(3));
  EXPECT_TRUE(empty.IsNullValue());
  EXPECT_EQ(empty.value, 0);
  const NxNull_char a = Scan<NxNull_char>(NxNULL_CHAR_T, "A", "%c");
  EXPECT_FALSE(a.IsNullValue());
  EXPECT_EQ(a.value, 65);
  EXPECT_EQ(Scan<NxNull_int>(NxNULL_INT_T, "-12", nullptr).value, -12);
  EXPECT_EQ(Scan<NxNull_u8b>(NxNULL_U8B_T, "18446744073709551615", nullptr).value, ~0ull);
  EXPECT_EQ(Scan<NxNull_NxInt64>(NxNULL_NXINT64_T, "0x1F", "%x").value, NxInt64(31));
  const NxNull_float f = Scan<NxNull_float>(NxNULL_FLOAT_T, "2.5", nullptr);
  EXPECT_FALSE(f.IsNullValue());
  EXPECT_EQ(f.value, 2.5f);
}

TEST(NullableText, ConversionRecords) {
  NxTypeMgr mgr(5);
  // Every value comes back as it was, the 8-bit and unsigned 16-bit ones
  // included (their texts are decimal digits, not characters).
  const auto roundTrip = [&mgr](char id, const void* values, u32 n, const char* first) {
    NxTypeConvertData* record = mgr.ConvertTo(id, values, n);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->typeId, NxSTRING_T);
    EXPECT_EQ(Text(*record->GetString(0)), first) << int(id);
    EXPECT_TRUE(record->GetString(1)->IsNullValue()) << int(id);
    void* back = mgr.ConvertFrom(id, record, n);
    EXPECT_EQ(mgr.Cmp(id, values, back, 0, n, NX_FORMAT_MEMORY), 0) << int(id);
    EXPECT_TRUE(mgr.IsNullValue(id, mgr.GetArrayElement(id, back, 1, n))) << int(id);
    mgr.Delete(id, back, n);
    delete record;
  };
  const NxNull_char chars[2] = {NxNull_char(65), NxNull_char()};
  roundTrip(NxNULL_CHAR_T, chars, 2, "65");
  const NxNull_uchar bytes[2] = {NxNull_uchar(200), NxNull_uchar()};
  roundTrip(NxNULL_UCHAR_T, bytes, 2, "200");
  const NxNull_ushort words[2] = {NxNull_ushort(65535), NxNull_ushort()};
  roundTrip(NxNULL_USHORT_T, words, 2, "65535");
  const NxNull_short shorts[2] = {NxNull_short(-300), NxNull_short()};
  roundTrip(NxNULL_SHORT_T, shorts, 2, "-300");
  // Above the largest signed 32-bit number, 2147483647, so a conversion through a signed int would
  // not bring it back.
  const NxNull_unsigned big[2] = {NxNull_unsigned(3000000000u), NxNull_unsigned()};
  roundTrip(NxNULL_UNSIGNED_T, big, 2, "3000000000");
  const NxNull_ulong ulongs[2] = {NxNull_ulong(4294967295u), NxNull_ulong()};
  roundTrip(NxNULL_ULONG_T, ulongs, 2, "4294967295");
  // -0.25, like the 0.5 below, is exact in binary, so its short decimal text gives back exactly
  // the same number.
  const NxNull_double doubles[2] = {NxNull_double(-0.25), NxNull_double()};
  roundTrip(NxNULL_DOUBLE_T, doubles, 2, "-0.25");
  const NxNull_float floats[2] = {NxNull_float(0.5f), NxNull_float()};
  roundTrip(NxNULL_FLOAT_T, floats, 2, "0.5");
  const NxNull_8b longs[2] = {NxNull_8b(-5000000000ll), NxNull_8b()};
  roundTrip(NxNULL_8B_T, longs, 2, "-5000000000");
  const NxNull_NxInt64 i64s[2] = {NxNull_NxInt64(NxInt64(-9)), NxNull_NxInt64()};
  roundTrip(NxNULL_NXINT64_T, i64s, 2, "-9");

  // A record shorter than the count gives null values.
  NxString* one = static_cast<NxString*>(mgr.Create(NxSTRING_T, 1));
  *one = "3000000000";
  // The record holds one string while the call below asks for two values. The string is handed to
  // the record, and the test deletes only the record.
  NxTypeConvertData* record = NxTypeConvertData::Make(NxSTRING_T, 1, one, &mgr);
  auto* values = static_cast<NxNull_unsigned*>(mgr.ConvertFrom(NxNULL_UNSIGNED_T, record, 2));
  EXPECT_EQ(values[0].value, 3000000000u);
  EXPECT_FALSE(values[0].IsNullValue());
  EXPECT_TRUE(values[1].IsNullValue());
  mgr.Delete(NxNULL_UNSIGNED_T, values, 2);
  delete record;
}

}  // namespace
