// Building blocks shared by the type functions of the fixed-width types: the
// byte order of stored fields, the pairwise compare walk, the hash walk, the
// translate contract and plain array creation. Plain functions without
// state; thread-safe.
#ifndef NX_TYPEMGR_TYPE_FUNCS_H_
#define NX_TYPEMGR_TYPE_FUNCS_H_

#include <cstring>
#include <new>

#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"

namespace nx_typemgr {

// The multiplier of every value hash (in 32 bits).
constexpr u32 kHashMultiplier = 1103515245u;

// Formats whose stored image is read in place by Compare and Hash.
inline bool IsDirectFormat(u8 format) {
  const u8 low = format & 0x0F;
  return low == 1 || low == 8;
}

inline bool IsMemoryFormat(u8 format) { return (format & NX_FORMAT_MEMORY) != 0; }

// Unsigned fields of a stored image in the format's byte order: big-endian
// when `big` (NxIsBigEndianIntFormat), else little-endian, turned in
// registers (the machine is little-endian).
inline void PutU16(u8* p, u16 v, bool big) {
  if (big) v = nx_byteorder::Reversed(v);
  std::memcpy(p, &v, sizeof v);
}
inline u16 GetU16(const u8* p, bool big) {
  u16 v;
  std::memcpy(&v, p, sizeof v);
  return big ? nx_byteorder::Reversed(v) : v;
}
inline void PutU32(u8* p, u32 v, bool big) {
  if (big) v = nx_byteorder::Reversed(v);
  std::memcpy(p, &v, sizeof v);
}
inline u32 GetU32(const u8* p, bool big) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return big ? nx_byteorder::Reversed(v) : v;
}

// Walks count values of `width` bytes through one or two buffers as Compare
// and Hash do. A length of 0 means count values of the stored width. The
// walk stops with WRN_NX_UNCOMPARABLE when a buffer holds no further whole
// value: a value is never read past a buffer's end, also when the length is
// shorter than one value or not a multiple of the width.
class ValueWalk {
 public:
  ValueWalk(u32 width, u32 count, u32 length, const void* values)
      : width_(width), pos_(static_cast<const u8*>(values)) {
    const u64 len = length != 0 ? length : static_cast<u64>(count) * width;
    end_ = pos_ + len;
  }
  // True when a whole value starts at the current position.
  bool HasValue() const { return static_cast<u64>(end_ - pos_) >= width_; }
  const u8* Position() const { return pos_; }
  bool HasNext() const { return static_cast<u64>(end_ - pos_) >= 2ull * width_; }
  void Advance() { pos_ += width_; }

 private:
  u32 width_;
  const u8* pos_;
  const u8* end_;
};

// Pairwise comparison of count values; `cmp(p1, p2)` compares the values at
// two positions and answers -1, 0 or 1. Returns the first nonzero result.
template <class Cmp>
int CompareWalk(u32 width, u32 length1, const void* values1, u32 length2, const void* values2,
                u32 count, int& warning, Cmp cmp) {
  warning = 0;
  int result = 0;
  if (count == 0) return 0;
  ValueWalk w1(width, count, length1, values1);
  ValueWalk w2(width, count, length2, values2);
  if (!w1.HasValue() || !w2.HasValue()) {
    warning = WRN_NX_UNCOMPARABLE;
    return 0;
  }
  for (u32 left = count; left > 0 && result == 0 && warning == 0; --left) {
    result = cmp(w1.Position(), w2.Position());
    if (left == 1) break;
    if (!w1.HasNext()) {
      warning = WRN_NX_UNCOMPARABLE;
    } else {
      w1.Advance();
      if (w2.HasNext()) {
        w2.Advance();
      } else {
        warning = WRN_NX_UNCOMPARABLE;
      }
    }
  }
  return result;
}

// Hash of count values: the XOR of `key(p)` over the values, times the
// multiplier.
template <class Key>
u32 HashWalk(u32 width, u32 length, const void* values, u32 count, int& warning, Key key,
             u32 multiplier = kHashMultiplier) {
  warning = 0;
  u32 h = 0;
  if (count != 0) {
    ValueWalk w(width, count, length, values);
    if (!w.HasValue()) {
      warning = WRN_NX_UNCOMPARABLE;
      return 0;
    }
    for (u32 left = count; left > 0; --left) {
      h ^= key(w.Position());
      if (left == 1) break;
      if (!w.HasNext()) {
        warning = WRN_NX_UNCOMPARABLE;
        break;
      }
      w.Advance();
    }
  }
  return h * multiplier;
}

template <class T>
int ThreeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The translate contract shared by every type:
// memory to memory assigns, stored to memory loads with the whole source
// format, memory to stored stores with the target format's low four bits,
// stored to stored copies the image bytes unchanged (zero-filling the target
// first when the source is shorter).
inline u32 TranslateWith(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count, u32 memSize,
                         NxTypeAssignmentFunc assign, NxTypeLoadFunc load,
                         NxTypeStoreFunc store) {
  const bool targetMemory = IsMemoryFormat(targetFormat);
  const bool sourceMemory = IsMemoryFormat(sourceFormat);
  if (targetMemory && sourceMemory) {
    assign(target, source, count, 0);
    return count * memSize;
  }
  if (targetMemory) return load(target, source, sourceFormat, count);
  if (sourceMemory) return store(target, source, targetFormat & 0x0F, count);
  if (sourceLength < targetLength) std::memset(target, 0, targetLength);
  const u32 n = sourceLength < targetLength ? sourceLength : targetLength;
  std::memcpy(target, source, n);
  return n;
}

// Assignment of plain values: element by element, or the first source value
// into every target.
template <class T>
void PlainAssign(void* target, const void* source, u32 count, int broadcast) {
  T* t = static_cast<T*>(target);
  const T* s = static_cast<const T*>(source);
  if (broadcast == 0) {
    if (count != 0 && t != s) std::memmove(t, s, static_cast<size_t>(count) * sizeof(T));
  } else {
    const T v = *s;
    for (u32 i = 0; i < count; ++i) t[i] = v;
  }
}

// An array of count plain values (count 0: an empty array), zero-filled or
// left unset; freed with PlainDelete.
template <class T, bool kZero>
void* PlainCreate(u32 count) {
  return kZero ? new T[count]() : new T[count];
}

template <class T>
int PlainDelete(void* values, u32 /*count*/) {
  delete[] static_cast<T*>(values);
  return 0;
}

template <class T>
void PlainConstruct(void* values, u32 count, u32 /*reserved*/) {
  if (count != 0) std::memset(values, 0, static_cast<size_t>(count) * sizeof(T));
}

inline void NoDestruct(void* /*values*/, u32 /*count*/, u32 /*reserved*/) {}

// count zero values: what the conversion of empty strings gives every
// numeric type.
template <class T>
void* PlainDefaultValue(u32 count, int /*asNull*/) {
  return new T[count]();
}

// Value types with a real constructor: one value for count 0 or 1, an
// array otherwise; Delete must be called with the same count.
template <class T>
void* ClassCreate(u32 count) {
  return count <= 1 ? static_cast<void*>(new T()) : static_cast<void*>(new T[count]());
}

template <class T>
int ClassDelete(void* values, u32 count) {
  if (values == nullptr) return 0;
  if (count <= 1) {
    delete static_cast<T*>(values);
  } else {
    delete[] static_cast<T*>(values);
  }
  return 0;
}

// Constructs count values in place in raw memory.
template <class T>
void ConstructEach(void* values, u32 count) {
  T* v = static_cast<T*>(values);
  for (u32 i = 0; i < count; ++i) new (v + i) T();
}

// count new values (one for count 0 or 1), each set to v; freed with the
// type's Delete and the same count.
template <class T>
void* NewFilled(u32 count, const T& v) {
  T* values = static_cast<T*>(ClassCreate<T>(count));
  const u32 n = count <= 1 ? 1 : count;
  for (u32 i = 0; i < n; ++i) values[i] = v;
  return values;
}

// Types without a null value.
int NoIsNullDefined(const void* value);
// GetValue of types without successors.
int NxGetValueFuncDummy(void* value, u32 length, u8 format, u8 selector);

// Declares the stored-form functions of a fixed-width type P, with the
// signatures of their descriptor slots: P##Store, P##Load, P##NullSizeGet,
// P##SizeGet, P##Compare, P##Hash and P##Translate.
#define NX_DECLARE_STORED_FORM_FUNCS(P)                                                            \
  u32 P##Store(void* target, const void* values, u8 format, u32 count);                            \
  u32 P##Load(void* values, const void* image, u8 format, u32 count);                              \
  u32 P##NullSizeGet(u32 count);                                                                   \
  u32 P##SizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);                 \
  int P##Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,    \
                 u16 option, u32 count, int& warning);                                             \
  u32 P##Hash(u8 format, u32 length, const void* values, u32 count, int& warning);                 \
  u32 P##Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,            \
                   u8 sourceFormat, u32 sourceLength, u32 count);

// Declares the functions of a value class T with a real constructor
// (T##Constructor, T##DefaultValue, NxGetValue##T) and defines its array
// creation, deletion and assignment (T##Create, T##Delete, T##Assignment).
#define NX_DECLARE_CLASS_VALUE_FUNCS(T)                                                            \
  void T##Constructor(void* values, u32 count, u32 reserved);                                      \
  void* T##DefaultValue(u32 count, int asNull);                                                    \
  int NxGetValue##T(void* value, u32 length, u8 format, u8 selector);                              \
  inline constexpr NxTypeCreateFunc T##Create = &ClassCreate<T>;                                   \
  inline constexpr NxTypeDeleteFunc T##Delete = &ClassDelete<T>;                                   \
  inline constexpr NxTypeAssignmentFunc T##Assignment = &PlainAssign<T>;

// Defines the array creation, deletion, construction (all bytes 0) and
// assignment of a plain value class T under the prefix P: P##Create,
// P##Delete, P##Constructor and P##Assignment.
#define NX_DECLARE_PLAIN_VALUE_FUNCS(P, T)                                                         \
  inline constexpr NxTypeCreateFunc P##Create = &ClassCreate<T>;                                   \
  inline constexpr NxTypeDeleteFunc P##Delete = &ClassDelete<T>;                                   \
  inline constexpr NxTypeConstructorFunc P##Constructor = &PlainConstruct<T>;                      \
  inline constexpr NxTypeAssignmentFunc P##Assignment = &PlainAssign<T>;

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_TYPE_FUNCS_H_
