// The nullable numbers: a numeric value followed by a one-byte null flag
// (non-zero for null). Thirteen base types of the type table (ids 28 to 38,
// 44 and 45) are instances of one template; their memory image (the value,
// then the flag, padded to the value's alignment) crosses module boundaries
// in the native format, so every size is asserted below.
//
// A null value made by the system (construction, SetNullValue, loading a
// null, converting a null string) holds the value 0 and the flag 1; a
// non-null value has the flag 0. Plain value classes; not thread-safe (like
// any integer, one writer at a time).
#ifndef NX_INC_NXNULL_H_
#define NX_INC_NXNULL_H_

#include "inc/nxint64.h"
#include "sys/nxplatform.h"

template <class T>
class NxNullValue {
 public:
  using ValueType = T;

  // Null, with the value 0.
  NxNullValue() = default;
  NxNullValue(T v) : value(v), nullFlag(0) {}
  NxNullValue(const NxNullValue&) = default;
  NxNullValue& operator=(const NxNullValue&) = default;
  NxNullValue& operator=(T v) {
    value = v;
    nullFlag = 0;
    return *this;
  }

  int IsNullValue() const { return nullFlag != 0; }
  int SetNullValue() {
    value = T();
    nullFlag = 1;
    return 0;
  }

  T value{};
  u8 nullFlag = 1;
};

using NxNull_char = NxNullValue<i8>;
using NxNull_uchar = NxNullValue<u8>;
using NxNull_short = NxNullValue<i16>;
using NxNull_ushort = NxNullValue<u16>;
using NxNull_int = NxNullValue<i32>;
using NxNull_unsigned = NxNullValue<u32>;
using NxNull_long = NxNullValue<i32>;  // 32 bits, like o_4b
using NxNull_ulong = NxNullValue<u32>;
using NxNull_float = NxNullValue<float>;
using NxNull_double = NxNullValue<double>;
using NxNull_NxInt64 = NxNullValue<NxInt64>;
using NxNull_8b = NxNullValue<i64>;
using NxNull_u8b = NxNullValue<u64>;

// The memory sizes of the type table.
static_assert(sizeof(NxNull_char) == 2 && sizeof(NxNull_uchar) == 2, "nullable 8-bit sizes");
static_assert(sizeof(NxNull_short) == 4 && sizeof(NxNull_ushort) == 4, "nullable 16-bit sizes");
static_assert(sizeof(NxNull_int) == 8 && sizeof(NxNull_unsigned) == 8 &&
                  sizeof(NxNull_float) == 8,
              "nullable 32-bit sizes");
static_assert(sizeof(NxNull_double) == 16 && sizeof(NxNull_8b) == 16 &&
                  sizeof(NxNull_u8b) == 16,
              "nullable 64-bit sizes");
static_assert(sizeof(NxNull_NxInt64) == 12, "NxNull_NxInt64 size");

// How two values of a type with IsNullValue stand to each other as to null.
enum NxNullCompareResult {
  NxNULL_BOTH_NULL = 0,
  NxNULL_FIRST_NULL = 1,
  NxNULL_SECOND_NULL = 2,
  NxNULL_NEITHER_NULL = 3,  // the values themselves decide
};

template <class T>
NxNullCompareResult NxNullValueCompare(const T& first, const T& second) {
  const bool a = first.IsNullValue() != 0;
  const bool b = second.IsNullValue() != 0;
  if (a && b) return NxNULL_BOTH_NULL;
  if (a) return NxNULL_FIRST_NULL;
  if (b) return NxNULL_SECOND_NULL;
  return NxNULL_NEITHER_NULL;
}

#endif  // NX_INC_NXNULL_H_
