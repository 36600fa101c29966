// Type functions of the thirteen nullable numbers (ids 28 to 38, 44, 45),
// generated from one template over the wrapped value type and the plain
// type (its "helper") whose store, load and hash functions it calls; the
// signed and unsigned types of one width share a helper.
//
// Stored element: the wrapped value in its plain stored form (byte order
// from the format's low four bits) plus one flag byte, 1 for null. Without
// the memory bit the flag byte comes first; with it the value comes first,
// elements packed without padding. Read back, exactly 1 means null; any
// other byte means "not null". This layout is that of every stored record
// and index key: changing it breaks every existing database.
//
// Plain functions without state; thread-safe.
#ifndef NX_TYPEMGR_NULLABLE_TYPES_H_
#define NX_TYPEMGR_NULLABLE_TYPES_H_

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "inc/nxidxbounds.h"
#include "inc/nxnull.h"
#include "inc/nxstring.h"
#include "typemgr/index_bounds.h"
#include "typemgr/int64_type.h"
#include "typemgr/numeric_types.h"
#include "typemgr/text_funcs.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

// The plain types beneath the nullable ones: one wrapped value stored,
// loaded and hashed (in memory, format 8), printed and scanned as the plain
// type does it.
template <ByteOrderFunc Fn, u32 kBytes, NxTypeHashFunc HashFn, NxTypePrintFunc PrintFn,
          NxTypeScanFunc ScanFn>
struct OrderHelper {
  static constexpr u32 kWidth = kBytes;
  static void Store(void* target, const void* value, u8 order) { Fn(target, value, order, 1); }
  static void Load(void* value, const void* image, u8 order) { Fn(value, image, order, 1); }
  static constexpr NxTypeHashFunc Hash = HashFn;
  static constexpr NxTypePrintFunc Print = PrintFn;
  static constexpr NxTypeScanFunc Scan = ScanFn;
};

using CharLSHelper =
    OrderHelper<CharStore, 1, &CharNum::Hash, &CharPrintToNxString, &CharScanFromNxString>;
using ShortLSHelper =
    OrderHelper<ShortStore, 2, &ShortNum::Hash, &ShortPrintToNxString, &ShortScanFromNxString>;
using IntLSHelper =
    OrderHelper<IntStore, 4, &IntNum::Hash, &IntPrintToNxString, &IntScanFromNxString>;
using LongLSHelper =
    OrderHelper<LongStore, 4, &LongNum::Hash, &LongPrintToNxString, &LongScanFromNxString>;
using O_8BLSHelper =
    OrderHelper<O_8BStore, 8, &O_8BNum::Hash, &O_8BPrintToNxString, &O_8BScanFromNxString>;

struct FloatLSHelper : OrderHelper<FloatStore, 4, &FloatNum::Hash, &FloatPrintToNxString,
                                   &FloatScanFromNxString> {
  static constexpr NxTypeGetValueFunc GetValue = &FloatNum::FloatGetValue;
};
struct DoubleLSHelper : OrderHelper<DoubleStore, 8, &DoubleNum::Hash, &DoublePrintToNxString,
                                    &DoubleScanFromNxString> {
  static constexpr NxTypeGetValueFunc GetValue = &DoubleNum::FloatGetValue;
};
struct Int64LSHelper {
  static constexpr u32 kWidth = 8;
  static void Store(void* target, const void* value, u8 order) {
    Int64Store(target, value, order, 1);
  }
  static void Load(void* value, const void* image, u8 order) { Int64Load(value, image, order, 1); }
  static constexpr NxTypeHashFunc Hash = &Int64Hash;
  static constexpr NxTypeGetValueFunc GetValue = &NxGetValueNxInt64;
  static constexpr NxTypePrintFunc Print = &Int64PrintToNxString;
  static constexpr NxTypeScanFunc Scan = &Int64ScanFromNxString;
};

// The hash contribution of a null element.
constexpr u32 kNullElementHash = 0xFEFE7575u;

// A wrapped value as the index-bound estimates compare it: NxInt64 as the
// double of its halves, every other type as itself.
template <class T>
auto RangeValue(const T& v) {
  if constexpr (std::is_same_v<T, NxInt64>) {
    return static_cast<double>(v.low) + static_cast<double>(v.high) * 4294967296.0;
  } else {
    return v;
  }
}

// How many keys of the range lo..hi (nullable, step unit) the predicate
// "op a" covers. With a, lo and hi all set, the terms of the plain
// CalcRange (a not-a-number term counts nothing); where a null takes part,
// fixed estimates stand in.
template <class T>
double CalcRange(u16 op, const NxNullValue<T>& a, const NxNullValue<T>& lo,
                 const NxNullValue<T>& hi, double unit) {
  op &= NxCMP_BASIC;
  double gt = 0, lt = 0, eq = 0;
  const bool aSet = !a.IsNullValue(), loSet = !lo.IsNullValue(), hiSet = !hi.IsNullValue();
  if (aSet && loSet && hiSet) {
    const auto av = RangeValue(a.value), lov = RangeValue(lo.value), hiv = RangeValue(hi.value);
    const double ad = static_cast<double>(av), lod = static_cast<double>(lov),
                 hid = static_cast<double>(hiv);
    gt = hid - (av >= lov ? ad : lod - unit);
    lt = (av > hiv ? hid + unit : ad) - lod;
    eq = static_cast<double>(av < hiv ? av : hiv) - static_cast<double>(av > lov ? av : lov) +
         unit;
  } else if (hiSet && !loSet) {
    // The index holds null keys and values.
    gt = 0.5;
    lt = aSet ? 0.5 : 0;
    eq = aSet ? 0.1 : 0.001;
  } else if (hiSet) {
    gt = 0.5;  // a null over a range without null keys
  } else if (!loSet && !aSet) {
    eq = 0.001;  // only null keys, asked for null
  }
  double count = 0;
  if ((op & NxCMP_GT) && gt > 0) count += gt;
  if ((op & NxCMP_LT) && lt > 0) count += lt;
  if ((op & NxCMP_EQ) && eq > 0) count += eq;
  return count;
}

template <class T, class Helper>
struct NullType {
  using V = NxNullValue<T>;
  static constexpr u32 kWidth = Helper::kWidth;
  static constexpr u32 kStored = kWidth + 1;
  static_assert(sizeof(T) == kWidth, "the helper's width is the wrapped value's");

  static void StoreOne(u8* p, const V& v, u8 format) {
    const u8 flag = v.IsNullValue() ? 1 : 0;
    if (IsMemoryFormat(format)) {
      Helper::Store(p, &v.value, format & 0x0F);
      p[kWidth] = flag;
    } else {
      p[0] = flag;
      Helper::Store(p + 1, &v.value, format & 0x0F);
    }
  }

  static void LoadOne(V& v, const u8* p, u8 format) {
    const bool memory = IsMemoryFormat(format);
    if ((memory ? p[kWidth] : p[0]) == 1) {
      v.SetNullValue();
      return;
    }
    Helper::Load(&v.value, memory ? p : p + 1, format & 0x0F);
    v.nullFlag = 0;
  }

  static V Read(const u8* p, u8 format) {
    V v;
    LoadOne(v, p, format);
    return v;
  }

  static u32 Store(void* target, const void* values, u8 format, u32 count) {
    u8* out = static_cast<u8*>(target);
    const V* in = static_cast<const V*>(values);
    for (u32 i = 0; i < count; ++i) StoreOne(out + i * kStored, in[i], format);
    return count * kStored;
  }

  static u32 Load(void* values, const void* image, u8 format, u32 count) {
    const u8* in = static_cast<const u8*>(image);
    V* out = static_cast<V*>(values);
    for (u32 i = 0; i < count; ++i) LoadOne(out[i], in + i * kStored, format);
    return count * kStored;
  }

  static u32 NullSizeGet(u32 count) { return count * kStored; }
  static u32 SizeGet(const void*, u8, u8, u32 count) { return count * kStored; }
  static u32 SizeGetFromMemFile(MemFile*, u8, u32 count) { return count * kStored; }

  // Memory images (low four bits 8) lie the memory size apart, stored
  // elements the stored width.
  static u32 ElementWidth(u8 low) { return low == NX_FORMAT_MEMORY ? sizeof(V) : kStored; }

  // Floating values: NaN, then negative infinity, the finite values and
  // positive infinity; values of one class other than finite are equal.
  static int CompareValues(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
      const auto classOf = [](T x) {
        return std::isnan(x) ? -2 : (std::isinf(x) ? (x < 0 ? -1 : 1) : 0);
      };
      const int ca = classOf(a);
      const int cb = classOf(b);
      if (ca != 0 || cb != 0) return ThreeWay(ca, cb);
    }
    return ThreeWay(a, b);
  }

  // Null sorts before every value; two nulls are equal.
  static int Compare(u8 format, u32 length1, const void* values1, u32 length2,
                     const void* values2, u16 /*option*/, u32 count, int& warning) {
    const u8 low = format & 0x0F;
    return CompareWalk(ElementWidth(low), length1, values1, length2, values2, count, warning,
                       [low](const u8* p1, const u8* p2) {
                         const V a = Read(p1, low);
                         const V b = Read(p2, low);
                         switch (NxNullValueCompare(a, b)) {
                           case NxNULL_BOTH_NULL:
                             return 0;
                           case NxNULL_FIRST_NULL:
                             return -1;
                           case NxNULL_SECOND_NULL:
                             return 1;
                           default:
                             return CompareValues(a.value, b.value);
                         }
                       });
  }

  // The XOR of the elements' plain hashes (each already mixed), a null
  // element contributing kNullElementHash; no further mixing.
  static u32 Hash(u8 format, u32 length, const void* values, u32 count, int& warning) {
    const u8 low = format & 0x0F;
    return HashWalk(ElementWidth(low), length, values, count, warning,
                    [low](const u8* p) {
                      const V v = Read(p, low);
                      if (v.IsNullValue()) return kNullElementHash;
                      int ignored;  // one whole value in memory: nothing to warn about
                      return Helper::Hash(NX_FORMAT_MEMORY, kWidth, &v.value, 1, ignored);
                    },
                    1u);
  }

  static void Constructor(void* values, u32 count, u32 /*reserved*/) {
    V* v = static_cast<V*>(values);
    for (u32 i = 0; i < count; ++i) new (&v[i]) V();
  }

  static u32 Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                       u8 sourceFormat, u32 sourceLength, u32 count) {
    return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                         count, sizeof(V), &PlainAssign<V>, &Load, &Store);
  }

  static int IsNull(const void* value) { return static_cast<const V*>(value)->IsNullValue(); }
  static int SetNull(void* value) { return static_cast<V*>(value)->SetNullValue(); }

  // count null values, whatever asNull says.
  static void* DefaultValue(u32 count, int /*asNull*/) { return ClassCreate<V>(count); }

  // The successor of a memory value. A null integer becomes the type's
  // smallest value; the largest value has no successor (2091, the value
  // stays), signed types included. Floating values and NxInt64 take the
  // plain type's successor, a null one its smallest value.
  static int GetValue(void* value, u32 /*length*/, u8 format, u8 selector) {
    const bool next = selector == VALUE_NEXT || selector == VALUE_NEXT_NO_WILDCARD;
    if (format != NX_FORMAT_MEMORY || !next) return ERR_NX_NOT_IMPL;
    V& v = *static_cast<V*>(value);
    const bool wasNull = v.IsNullValue();
    v.nullFlag = 0;
    if constexpr (std::is_integral_v<T>) {
      if (wasNull) {
        v.value = std::numeric_limits<T>::min();
        return 0;
      }
      if (v.value == std::numeric_limits<T>::max()) return WRN_NX_NO_SUCH_VALUE;
      v.value = static_cast<T>(v.value + 1);
      return 0;
    } else {
      if (wasNull) v.value = T();
      const u8 plainSelector = wasNull ? static_cast<u8>(VALUE_MIN) : selector;
      return Helper::GetValue(&v.value, kWidth, NX_FORMAT_MEMORY, plainSelector);
    }
  }

  // A null value prints as the null print string whatever the format;
  // any other as the plain type prints it (one value).
  static NxString& Print(NxString& out, const void* values, const char* format, u32 /*count*/) {
    if (values == nullptr) return out;
    const V& v = *static_cast<const V*>(values);
    if (v.IsNullValue()) return out = NullPrintString();
    return Helper::Print(out, &v.value, format, 1);
  }

  // An empty text, or one beginning with the null print string, scans as
  // null; any other is read by the plain scan.
  static void* Scan(void* values, NxString& in, const char* format, u32 /*count*/) {
    if (values == nullptr) return values;
    V& v = *static_cast<V*>(values);
    if (in.Len() == 0 || BeginsWithNullPrintString(in)) {
      v.SetNullValue();
      return values;
    }
    Helper::Scan(&v.value, in, format, 1);
    v.nullFlag = 0;
    return values;
  }

  // The text of a conversion record. Every integer becomes its decimal
  // digits, the 8-bit and unsigned 16-bit ones included, so that it reads
  // back as the same value.
  static void AppendText(NxString& s, const T& x) {
    if constexpr (std::is_same_v<T, NxInt64>) {
      x.PrintToNxString(s, nullptr);
    } else if constexpr (std::is_floating_point_v<T>) {
      s = NxString(static_cast<double>(x));
    } else if constexpr (sizeof(T) == 8 && std::is_signed_v<T>) {
      s = NxString(static_cast<long long>(x));
    } else if constexpr (sizeof(T) == 8) {
      s = NxString(static_cast<unsigned long long>(x));
    } else if constexpr (std::is_signed_v<T>) {
      s = NxString(static_cast<int>(x));
    } else {
      s = NxString(static_cast<unsigned int>(x));
    }
  }

  // A value of a conversion record's text: 32-bit unsigned numbers and
  // floating values through the double conversion (the unsigned ones
  // truncated to 64 bits, then their low 32), 64-bit ones through long
  // long, the others through int.
  static T ValueOf(const NxString& s) {
    if constexpr (std::is_same_v<T, NxInt64>) {
      NxInt64 x(0);
      x.ScanFromNxString(s, nullptr);
      return x;
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(static_cast<double>(s));
    } else if constexpr (sizeof(T) == 8) {
      return static_cast<T>(static_cast<long long>(s));
    } else if constexpr (std::is_same_v<T, u32>) {
      return NxInt64(static_cast<double>(s)).low;
    } else {
      return static_cast<T>(static_cast<int>(s));
    }
  }

  static NxTypeConvertData* ConvertTo(const void* values, u32 count) {
    const V* in = static_cast<const V*>(values);
    return ConvertEachTo(count, [in](NxString& s, u32 i) {
      if (in[i].IsNullValue()) {
        s.SetNullValue();
      } else {
        AppendText(s, in[i].value);
      }
    });
  }

  static void* ConvertFrom(NxTypeConvertData* record, u32 count) {
    return ConvertEachFrom(record, count, &ClassCreate<V>,
                           [](void* values, u32 i, const NxString* s) {
                             V& v = static_cast<V*>(values)[i];
                             if (s == nullptr) {
                               v.SetNullValue();
                             } else {
                               v = ValueOf(*s);
                             }
                           });
  }

  // The share of the keys lo..hi that count keys make: count over the
  // width of the range of values. A null is no value of that range: with
  // a null lowest key the values reach from the null's wrapped 0 to the
  // highest key, on whichever side of 0 it lies, and with a null highest
  // key there are none, so only the fixed null estimates count. The share
  // stays within 0 and 1, also for a damaged range whose keys are out of
  // order.
  static double Fraction(double count, const V& lo, const V& hi) {
    const double low = static_cast<double>(RangeValue(lo.value));
    const double high = static_cast<double>(RangeValue(hi.value));
    double width = 1.0;
    if (!hi.IsNullValue()) width = (lo.IsNullValue() ? std::fabs(high) : high - low) + 1.0;
    const double share = count / width;
    if (!(share > 0)) return 0;  // nothing counted, a width below 0, or not a number
    return share < 1 ? share : 1;
  }

  // Selectivity of "member op value" over the key range, counted with the
  // nullable CalcRange; bounds from the value's stored element.
  static float EvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                            u32 count, NxIdxBounds* bounds) {
    const V a = Read(static_cast<const u8*>(value), format);
    V lo, hi;
    double n = 0;
    if (keyRange != nullptr) {
      if (keyRange->upperKey != nullptr) hi = Read(keyRange->upperKey, format);
      if (keyRange->lowerKey != nullptr) lo = Read(keyRange->lowerKey, format);
      n = CalcRange(op, a, lo, hi, 1.0);
      if constexpr (std::is_same_v<T, NxInt64>) {
        // Neighbouring keys can fall on one double: a value inside the
        // range on every side the operator bounds counts at least once,
        // and so does a null asked for where the index holds values.
        const NxInt64 av = a.value;  // a null takes part as 0
        const bool lowSide =
            (op & NxCMP_GT) || lo.value <= av || (lo.IsNullValue() && !a.IsNullValue());
        const bool highSide = (op & NxCMP_LT) || av <= hi.value;
        if (n == 0 && lowSide && highSide) n = 1;
        if (a.IsNullValue() && !hi.IsNullValue()) n = 1;
      }
    }
    SetBoundaries(bounds, value, op, count * kStored);
    float result = static_cast<float>(Fraction(n, lo, hi));
    if constexpr (std::is_same_v<T, double>) {
      // A small but non-empty estimate must not vanish in the float result.
      constexpr float kFloatFloor = 1.1920928955078125e-07f;  // 2^-23
      if (n != 0 && !(result >= kFloatFloor)) result = kFloatFloor;
    }
    return result;
  }
};

using NullChar = NullType<i8, CharLSHelper>;
using NullUChar = NullType<u8, CharLSHelper>;
using NullShort = NullType<i16, ShortLSHelper>;
using NullUShort = NullType<u16, ShortLSHelper>;
using NullInt = NullType<i32, IntLSHelper>;
using NullUnsigned = NullType<u32, IntLSHelper>;
using NullLong = NullType<i32, LongLSHelper>;
using NullULong = NullType<u32, LongLSHelper>;
using NullFloat = NullType<float, FloatLSHelper>;
using NullDouble = NullType<double, DoubleLSHelper>;
using NullInt64 = NullType<NxInt64, Int64LSHelper>;
using Null8B = NullType<i64, O_8BLSHelper>;
using NullU8B = NullType<u64, O_8BLSHelper>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_NULLABLE_TYPES_H_
