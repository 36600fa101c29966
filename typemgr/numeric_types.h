// Type functions of the fourteen plain numeric types: the signed and
// unsigned integers of 8, 16, 32 and 64 bits, int, unsigned, enum, block
// ids and the two floating types. Their stored image has no header and no
// null marker: count values of the type's width in the byte order of the
// format (integers big-endian when the low four bits are 2, floating values
// when the low seven bits are 2). Plain functions; thread-safe.
#ifndef NX_TYPEMGR_NUMERIC_TYPES_H_
#define NX_TYPEMGR_NUMERIC_TYPES_H_

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "inc/tools/nxbyteorder.h"
#include "typemgr/type_funcs.h"

namespace nx_typemgr {

// Signature of the base library's byte-order functions.
using ByteOrderFunc = int (*)(void* destination, const void* source, u8 format, int count);
using ByteOrderSizeFunc = int (*)(const void* value, u8 format, u8 second, int count);
using ByteOrderNullSizeFunc = int (*)(int count);

template <ByteOrderFunc Fn>
u32 OrderAdapter(void* target, const void* source, u8 format, u32 count) {
  return static_cast<u32>(Fn(target, source, format, static_cast<int>(count)));
}

template <ByteOrderSizeFunc Fn>
u32 SizeAdapter(const void* values, u8 sourceFormat, u8 targetFormat, u32 count) {
  return static_cast<u32>(Fn(values, sourceFormat, targetFormat, static_cast<int>(count)));
}

template <ByteOrderNullSizeFunc Fn>
u32 NullSizeAdapter(u32 count) {
  return static_cast<u32>(Fn(static_cast<int>(count)));
}

// Fixed-size types: the size of count values without reading the file.
template <u32 kWidth>
u32 FixedMemFileSize(MemFile* /*file*/, u8 /*format*/, u32 count) {
  return kWidth * count;
}

// One numeric type: its memory value T and the base library's conversion
// that turns a stored image into memory values.
template <class T, ByteOrderFunc Load>
struct Numeric {
  static constexpr u32 kWidth = sizeof(T);

  static T Read(const u8* image, u8 format) {
    T v;
    if (kWidth == 1 || IsDirectFormat(format)) {
      std::memcpy(&v, image, kWidth);
    } else {
      Load(&v, image, format, 1);
    }
    return v;
  }

  static int ClassOf(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return -2;
      if (std::isinf(v)) return v < 0 ? -1 : 1;
    }
    return 0;
  }

  // Floating values: NaN sorts below negative infinity, below every finite
  // value, and two NaNs are equal.
  static int Compare(u8 format, u32 length1, const void* values1, u32 length2,
                     const void* values2, u16 /*option*/, u32 count, int& warning) {
    return CompareWalk(kWidth, length1, values1, length2, values2, count, warning,
                       [format](const u8* p1, const u8* p2) {
                         const T a = Read(p1, format);
                         const T b = Read(p2, format);
                         const int ca = ClassOf(a);
                         const int cb = ClassOf(b);
                         if (ca != 0 || cb != 0) return ThreeWay(ca, cb);
                         return ThreeWay(a, b);
                       });
  }

  // The element widened to 32 bits: sign- or zero-extended for the narrow
  // integers, the low half of the 64-bit integers, the image bits of a
  // float, the two halves of a double XORed.
  static u32 Key(T v) {
    if constexpr (std::is_same_v<T, float>) {
      u32 bits;
      std::memcpy(&bits, &v, 4);
      return bits;
    } else if constexpr (std::is_same_v<T, double>) {
      u64 bits;
      std::memcpy(&bits, &v, 8);
      return static_cast<u32>(bits) ^ static_cast<u32>(bits >> 32);
    } else if constexpr (std::is_signed_v<T> && sizeof(T) < 4) {
      return static_cast<u32>(static_cast<i32>(v));
    } else {
      return static_cast<u32>(v);
    }
  }

  static u32 Hash(u8 format, u32 length, const void* values, u32 count, int& warning) {
    return HashWalk(kWidth, length, values, count, warning,
                    [format](const u8* p) { return Key(Read(p, format)); });
  }

  static int IntGetValue(void* value, u32 /*length*/, u8 format, u8 selector) {
    if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
    T v;
    std::memcpy(&v, value, kWidth);
    switch (selector) {
      case VALUE_MIN:
        v = std::numeric_limits<T>::min();
        break;
      case VALUE_NOW:
        return 0;
      case VALUE_NEXT:
      case VALUE_NEXT_NO_WILDCARD:
        if (v == std::numeric_limits<T>::max()) return WRN_NX_NO_SUCH_VALUE;
        v = static_cast<T>(v + 1);
        break;
      default:
        return ERR_NX_NOT_IMPL;
    }
    std::memcpy(value, &v, kWidth);
    return 0;
  }

  // The successor of a floating value: the next representable value; the
  // successor of NaN (the lowest value of the type's order) is -max.
  static int FloatGetValue(void* value, u32 /*length*/, u8 format, u8 selector) {
    if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
    T x;
    std::memcpy(&x, value, kWidth);
    switch (selector) {
      case VALUE_MIN: {
        // The quiet NaN with the sign bit set.
        if constexpr (std::is_same_v<T, double>) {
          const u64 bits = 0xFFF8000000000000ull;
          std::memcpy(value, &bits, 8);
        } else {
          const u32 bits = 0xFFC00000u;
          std::memcpy(value, &bits, 4);
        }
        return 0;
      }
      case VALUE_NEXT:
      case VALUE_NEXT_NO_WILDCARD:
        break;
      default:
        return ERR_NX_NOT_IMPL;
    }
    const T max = std::numeric_limits<T>::max();
    const T min = std::numeric_limits<T>::min();
    const double eps = std::numeric_limits<T>::epsilon();
    T s;
    if (std::isnan(x)) {
      s = -max;
      std::memcpy(value, &s, kWidth);
      return 0;
    }
    if (x == max) return WRN_NX_NO_SUCH_VALUE;
    if (x == 0 || (x > 0 && x < min)) {
      s = min;
    } else if (x >= min) {
      int e = 0;
      std::frexp(static_cast<double>(x), &e);
      s = x + static_cast<T>(eps * std::ldexp(1.0, e - 1));
    } else if (x >= -min) {
      s = 0;
    } else {
      int e = 0;
      std::frexp(static_cast<double>(x), &e);
      s = x + static_cast<T>(eps * std::ldexp(1.0, e - 1));
      int es = 0;
      std::frexp(static_cast<double>(s), &es);
      if (es != e) s = x + static_cast<T>(eps * std::ldexp(1.0, e - 2));
    }
    if (!(s > x)) return WRN_NX_NO_SUCH_VALUE;
    std::memcpy(value, &s, kWidth);
    return 0;
  }
};

template <class T, ByteOrderFunc StoreFn, ByteOrderFunc LoadFn>
u32 NumericTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                     u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(T), &PlainAssign<T>, &OrderAdapter<LoadFn>,
                       &OrderAdapter<StoreFn>);
}

using CharNum = Numeric<i8, CharStore>;
using ByteNum = Numeric<u8, CharStore>;
using ShortNum = Numeric<i16, ShortStore>;
using WordNum = Numeric<u16, ShortStore>;
using LongNum = Numeric<i32, LongStore>;
using DwordNum = Numeric<u32, LongStore>;
using IntNum = Numeric<i32, IntLoad>;
using UnsignedNum = Numeric<u32, UnsignedLoad>;
using O_8BNum = Numeric<i64, O_8BStore>;
using O_U8BNum = Numeric<u64, O_8BStore>;
using FloatNum = Numeric<float, FloatStore>;
using DoubleNum = Numeric<double, DoubleStore>;

// The slot functions under their names; several ids share one where the
// behaviour is the same.
inline constexpr NxTypeCmpFunc CharCompare = &CharNum::Compare;
inline constexpr NxTypeCmpFunc ByteCompare = &ByteNum::Compare;
inline constexpr NxTypeCmpFunc ShortCompare = &ShortNum::Compare;
inline constexpr NxTypeCmpFunc WordCompare = &WordNum::Compare;
inline constexpr NxTypeCmpFunc LongCompare = &LongNum::Compare;
inline constexpr NxTypeCmpFunc DwordCompare = &DwordNum::Compare;
inline constexpr NxTypeCmpFunc IntCompare = &IntNum::Compare;
inline constexpr NxTypeCmpFunc UnsignedCompare = &UnsignedNum::Compare;
inline constexpr NxTypeCmpFunc O_8BCompare = &O_8BNum::Compare;
inline constexpr NxTypeCmpFunc O_U8BCompare = &O_U8BNum::Compare;
inline constexpr NxTypeCmpFunc FloatCompare = &FloatNum::Compare;
inline constexpr NxTypeCmpFunc DoubleCompare = &DoubleNum::Compare;

inline constexpr NxTypeHashFunc CharHash = &CharNum::Hash;
inline constexpr NxTypeHashFunc ByteHash = &ByteNum::Hash;
inline constexpr NxTypeHashFunc ShortHash = &ShortNum::Hash;
inline constexpr NxTypeHashFunc WordHash = &WordNum::Hash;
inline constexpr NxTypeHashFunc LongHash = &LongNum::Hash;
inline constexpr NxTypeHashFunc DwordHash = &DwordNum::Hash;
inline constexpr NxTypeHashFunc IntHash = &IntNum::Hash;
inline constexpr NxTypeHashFunc UnsignedHash = &UnsignedNum::Hash;
inline constexpr NxTypeHashFunc O_8BHash = &O_8BNum::Hash;
inline constexpr NxTypeHashFunc O_U8BHash = &O_U8BNum::Hash;
inline constexpr NxTypeHashFunc FloatHash = &FloatNum::Hash;
inline constexpr NxTypeHashFunc DoubleHash = &DoubleNum::Hash;

inline constexpr NxTypeGetValueFunc NxGetValueo_char = &CharNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_u1b = &ByteNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_2b = &ShortNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_u2b = &WordNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_4b = &LongNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_u4b = &DwordNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_8b = &O_8BNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_u8b = &O_U8BNum::IntGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_float = &FloatNum::FloatGetValue;
inline constexpr NxTypeGetValueFunc NxGetValueo_double = &DoubleNum::FloatGetValue;

inline constexpr NxTypeTranslateFunc CharTranslate = &NumericTranslate<u8, CharStore, CharStore>;
inline constexpr NxTypeTranslateFunc ShortTranslate =
    &NumericTranslate<u16, ShortStore, ShortStore>;
inline constexpr NxTypeTranslateFunc LongTranslate = &NumericTranslate<u32, LongStore, LongStore>;
inline constexpr NxTypeTranslateFunc IntTranslate = &NumericTranslate<i32, IntStore, IntLoad>;
inline constexpr NxTypeTranslateFunc EnumTranslate = IntTranslate;
inline constexpr NxTypeTranslateFunc UnsignedTranslate =
    &NumericTranslate<u32, UnsignedStore, UnsignedLoad>;
inline constexpr NxTypeTranslateFunc O_8BTranslate = &NumericTranslate<u64, O_8BStore, O_8BStore>;
inline constexpr NxTypeTranslateFunc FloatTranslate =
    &NumericTranslate<float, FloatStore, FloatStore>;
inline constexpr NxTypeTranslateFunc DoubleTranslate =
    &NumericTranslate<double, DoubleStore, DoubleStore>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_NUMERIC_TYPES_H_
