// Type functions of NxDate, NxTime, NxDateTime, NxDateTimeN and NxTimeSpan.
#include "typemgr/date_types.h"

#include <cstring>
#include <new>

namespace nx_typemgr {

// --- codec ---

DateFields DateCodec::ReadStored(const u8* p, bool big) const {
  // The stored form is packed: p moves past each part that the type has, and a part it lacks takes
  // no bytes. With all three parts the date is at 0, the time at 4 and the nanoseconds at 7, 11
  // bytes together. Fields of missing parts keep the defaults of DateFields.
  DateFields f;
  if (parts & kDatePart) {
    // The cast to i16 brings the sign back, so a stored 0xFFFF becomes -1, the wildcard.
    f.year = static_cast<i16>(GetU16(p, big));
    f.month = static_cast<i8>(p[2]);
    f.day = static_cast<i8>(p[3]);
    p += 4;
  }
  if (parts & kTimePart) {
    f.hour = static_cast<i8>(p[0]);
    f.minutes = static_cast<i8>(p[1]);
    f.seconds = static_cast<i8>(p[2]);
    p += 3;
  }
  if (parts & kNanoPart) f.nsec = static_cast<i32>(GetU32(p, big));
  return f;
}

void DateCodec::WriteStored(u8* p, const DateFields& f, bool big) const {
  // Must write the parts in the order and widths that ReadStored expects. Only the year and the
  // nanoseconds depend on big; the other fields are single bytes.
  if (parts & kDatePart) {
    PutU16(p, static_cast<u16>(f.year), big);
    p[2] = static_cast<u8>(f.month);
    p[3] = static_cast<u8>(f.day);
    p += 4;
  }
  if (parts & kTimePart) {
    p[0] = static_cast<u8>(f.hour);
    p[1] = static_cast<u8>(f.minutes);
    p[2] = static_cast<u8>(f.seconds);
    p += 3;
  }
  if (parts & kNanoPart) PutU32(p, static_cast<u32>(f.nsec), big);
}

// The memory form has fixed places in native byte order: the nanoseconds sit at 8, not packed at 7
// as in the stored form. memcpy is used because p need not be aligned.
DateFields DateCodec::ReadMemory(const u8* p) const {
  DateFields f;
  if (parts & kDatePart) {
    std::memcpy(&f.year, p, 2);
    f.month = static_cast<i8>(p[2]);
    f.day = static_cast<i8>(p[3]);
  }
  if (parts & kTimePart) {
    // The time follows the 4 bytes of the date, or starts the value when there is no date, as in
    // NxTime.
    const u8* t = (parts & kDatePart) ? p + 4 : p;
    f.hour = static_cast<i8>(t[0]);
    f.minutes = static_cast<i8>(t[1]);
    f.seconds = static_cast<i8>(t[2]);
  }
  if (parts & kNanoPart) std::memcpy(&f.nsec, p + 8, 4);
  return f;
}

// Mirrors ReadMemory. In the nanosecond layout byte 7, between the seconds and the nanoseconds, is
// not written and keeps what the target held.
void DateCodec::WriteMemory(u8* p, const DateFields& f) const {
  if (parts & kDatePart) {
    std::memcpy(p, &f.year, 2);
    p[2] = static_cast<u8>(f.month);
    p[3] = static_cast<u8>(f.day);
  }
  if (parts & kTimePart) {
    u8* t = (parts & kDatePart) ? p + 4 : p;
    t[0] = static_cast<u8>(f.hour);
    t[1] = static_cast<u8>(f.minutes);
    t[2] = static_cast<u8>(f.seconds);
  }
  if (parts & kNanoPart) std::memcpy(p + 8, &f.nsec, 4);
}

// Compares field by field from the year down to the nanoseconds; the first difference decides.
// Wildcards count in the second operand only, so swapping the operands can change the result.
int DateCodec::CompareStored(const u8* p1, const u8* p2, bool big, u16 op) const {
  // With NxCMP_IGNOREWILDCARDS set, a -1 is an ordinary signed value that sorts below 0.
  const bool wildcards = (op & NxCMP_IGNOREWILDCARDS) == 0;
  if (parts & kDatePart) {
    const u16 y2 = GetU16(p2, big);
    // A wildcard year matches any year and the comparison goes on with the month. The pointers
    // move past the year in either case.
    if (!(wildcards && y2 == 0xFFFF)) {
      const int r = ThreeWay<int>(static_cast<i16>(GetU16(p1, big)), static_cast<i16>(y2));
      if (r != 0) return r;
    }
    p1 += 2;
    p2 += 2;
  }
  // The single-byte fields after the year: month and day, then hour, minutes and seconds. For a
  // date with a time that is 2 + 3 = 5, so the nanoseconds are read at 2 + 5 = 7 from the start of
  // the value, where WriteStored put them.
  const u32 bytes = ((parts & kDatePart) ? 2 : 0) + ((parts & kTimePart) ? 3 : 0);
  for (u32 i = 0; i < bytes; ++i) {
    if (wildcards && p2[i] == 0xFF) continue;
    // Compared as signed bytes, as the fields are in memory: a stored 0x80 is -128 and sorts
    // before 0.
    const int r = ThreeWay<int>(static_cast<i8>(p1[i]), static_cast<i8>(p2[i]));
    if (r != 0) return r;
  }
  if (parts & kNanoPart) {
    const u32 n2 = GetU32(p2 + bytes, big);
    if (!(wildcards && n2 == 0xFFFFFFFFu)) {
      return ThreeWay<i32>(static_cast<i32>(GetU32(p1 + bytes, big)), static_cast<i32>(n2));
    }
  }
  return 0;
}

// Built from the fields and not from the bytes, so a value has the same key in either byte order
// and in memory. 2024-03-05 gives 2024 * 65536 + 3 * 256 + 5 = 132645637, and 01:02:03 gives 65536
// + 512 + 3 = 66051; a type with both parts combines them with XOR.
u32 DateCodec::HashKey(const DateFields& f) const {
  u32 key = 0;
  if (parts & kDatePart) {
    // The year goes through u16 so that a negative one does not spread into the upper bits.
    // Negative months and days wrap in the unsigned sum, which is well defined.
    key ^= static_cast<u32>(static_cast<u16>(f.year)) * 65536u +
           static_cast<u32>(static_cast<i32>(f.month) * 256) + static_cast<u32>(f.day);
  }
  if (parts & kTimePart) {
    key ^= static_cast<u32>(static_cast<i32>(f.hour) * 65536) +
           static_cast<u32>(static_cast<i32>(f.minutes) * 256) + static_cast<u32>(f.seconds);
  }
  if (parts & kNanoPart) key ^= static_cast<u32>(f.nsec);
  return key;
}

namespace {

// Steps through the values by memSize and through the target by storedSize, since the two forms
// differ in width. The target needs room for count * storedSize bytes, which is also the result.
u32 StoreWith(const DateCodec& c, void* target, const void* values, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  u8* out = static_cast<u8*>(target);
  const u8* in = static_cast<const u8*>(values);
  for (u32 i = 0; i < count; ++i) {
    c.WriteStored(out + i * c.storedSize, c.ReadMemory(in + i * c.memSize), big);
  }
  return count * c.storedSize;
}

u32 LoadWith(const DateCodec& c, void* values, const void* image, u8 format, u32 count) {
  const bool big = NxIsBigEndianIntFormat(format);
  u8* out = static_cast<u8*>(values);
  const u8* in = static_cast<const u8*>(image);
  for (u32 i = 0; i < count; ++i) {
    c.WriteMemory(out + i * c.memSize, c.ReadStored(in + i * c.storedSize, big));
  }
  // The bytes taken from the image, not the bytes written to values.
  return count * c.storedSize;
}

// A memory value at a byte position; memory buffers need not be aligned.
template <class T>
T ReadValue(const u8* p) {
  // Copies the bytes into an aligned local, as calling Compare through a misaligned T pointer
  // would be undefined. T must have the memory layout of its codec.
  T v = T::NullValue();
  std::memcpy(static_cast<void*>(&v), p, sizeof(T));
  return v;
}

template <class T>
int CompareWith(const DateCodec& c, u8 format, u32 length1, const void* values1, u32 length2,
                const void* values2, u16 option, u32 count, int& warning) {
  // Memory values are compared by the type's own Compare, stored values by the codec directly on
  // their bytes. Both get the same option, so a change to the wildcard or ordering rules of one
  // belongs in the other too.
  if (IsMemoryFormat(format)) {
    return CompareWalk(c.memSize, length1, values1, length2, values2, count, warning,
                       [option](const u8* a, const u8* b) {
                         return ReadValue<T>(a).Compare(ReadValue<T>(b), option);
                       });
  }
  const bool big = NxIsBigEndianIntFormat(format);
  return CompareWalk(c.storedSize, length1, values1, length2, values2, count, warning,
                     [&c, big, option](const u8* a, const u8* b) {
                       return c.CompareStored(a, b, big, option);
                     });
}

u32 HashWith(const DateCodec& c, u8 format, u32 length, const void* values, u32 count,
             int& warning) {
  // The step between values depends on the format, just as in CompareWith.
  const u32 width = IsMemoryFormat(format) ? c.memSize : c.storedSize;
  return HashWalk(width, length, values, count, warning,
                  [&c, format](const u8* p) { return c.HashKey(c.Read(p, format)); });
}

// One value replaced by its successor when that compares greater.
template <class T, class Next>
int TakeSuccessor(T& value, Next next) {
  // next works on a copy, so value is unchanged when there is no greater successor, for instance
  // when a step at the end of the range does not lead further up. The caller then gets the warning
  // instead of a value that went backwards.
  T candidate = value;
  next(candidate);
  if (candidate.Compare(value, NxCMP_DEFAULT) > 0) {
    value = candidate;
    return 0;
  }
  return WRN_NX_NO_SUCH_VALUE;
}

}  // namespace

// The stored form, compare, hash, translation, construction and null test
// of NxDate, NxTime, NxDateTime and NxDateTimeN (T), through the type's codec
// k<T>Codec and its stored size NxDISKSIZE_<T>.
#define NX_DEFINE_DATE_TYPE_FUNCS(T)                                                               \
  u32 T##Store(void* t, const void* v, u8 f, u32 n) { return StoreWith(k##T##Codec, t, v, f, n); } \
  u32 T##Load(void* v, const void* i, u8 f, u32 n) { return LoadWith(k##T##Codec, v, i, f, n); }   \
  u32 T##SizeGet(const void*, u8, u8, u32 count) { return count * NxDISKSIZE_##T; }                \
  u32 T##NullSizeGet(u32 count) { return count * NxDISKSIZE_##T; }                                 \
  int T##Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,    \
                 u16 option, u32 count, int& warning) {                                            \
    return CompareWith<T>(k##T##Codec, format, length1, values1, length2, values2, option, count,  \
                          warning);                                                                \
  }                                                                                                \
  u32 T##Hash(u8 format, u32 length, const void* values, u32 count, int& warning) {                \
    return HashWith(k##T##Codec, format, length, values, count, warning);                          \
  }                                                                                                \
  u32 T##Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,            \
                   u8 sourceFormat, u32 sourceLength, u32 count) {                                 \
    return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,   \
                         count, sizeof(T), T##Assignment, &T##Load, &T##Store);                    \
  }                                                                                                \
  void T##Constructor(void* values, u32 count, u32) { ConstructEach<T>(values, count); }           \
  int T##IsNull(const void* value) { return static_cast<const T*>(value)->IsNullValue(); }         \
  int T##SetNull(void* value) { return static_cast<T*>(value)->SetNullValue(); }

// Defines NxDateStore, NxDateLoad and so on by pasting the type name. Besides the codec and the
// stored size, each type needs an <T>Assignment function for the translation. The size functions
// depend on count alone: a null value takes as much room as any other.
NX_DEFINE_DATE_TYPE_FUNCS(NxDate)
NX_DEFINE_DATE_TYPE_FUNCS(NxTime)
NX_DEFINE_DATE_TYPE_FUNCS(NxDateTime)
// NxTimeSpan shares the stored form, sizes, hash and null test of
// NxDateTimeN (the same base); it has its own compare and translation.
NX_DEFINE_DATE_TYPE_FUNCS(NxDateTimeN)

#undef NX_DEFINE_DATE_TYPE_FUNCS

namespace {

// GetValue of NxDate, NxTime and NxDateTime: VALUE_MIN the null value,
// VALUE_NOW what `now` sets, VALUE_NEXT the successor that `next` makes
// when it compares greater.
template <class T, class Now, class Next>
int DateGetValue(void* value, u8 format, u8 selector, Now now, Next next) {
  // Values are changed in place as objects of T, so a stored image is refused before it is
  // touched.
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  T& v = *static_cast<T*>(value);
  switch (selector) {
    case VALUE_MIN:
      return v.SetNullValue();
    case VALUE_NOW:
      now(v);
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      // Both selectors take the same step here; no wildcard is treated specially.
      return TakeSuccessor(v, next);
    default:
      return ERR_NX_NOT_IMPL;
  }
}

}  // namespace

// An empty text converts to day number 0, the default value.
void* NxDateDefaultValue(u32 count, int asNull) {
  return NewFilled(count, asNull != 0 ? NxDate::NullValue() : NxDate::DefaultValue());
}

void* NxTimeDefaultValue(u32 count, int asNull) {
  return NewFilled(count, asNull != 0 ? NxTime::NullValue() : NxTime::DefaultValue());
}

void* NxDateTimeDefaultValue(u32 count, int asNull) {
  return NewFilled(count, asNull != 0 ? NxDateTime::NullValue() : NxDateTime::DefaultValue());
}

// Both nanosecond types default to the null value, so asNull makes no difference, unlike for the
// three types above.
void* NxDateTimeNDefaultValue(u32 count, int) { return NewFilled(count, NxDateTimeN::NullValue()); }
void* NxTimeSpanDefaultValue(u32 count, int) { return NewFilled(count, NxTimeSpan::NullValue()); }

int NxGetValueNxDate(void* value, u32, u8 format, u8 selector) {
  // The successor of a date is the next day.
  return DateGetValue<NxDate>(
      value, format, selector, [](NxDate& d) { d.Today(); }, [](NxDate& d) { ++d; });
}

int NxGetValueNxTime(void* value, u32, u8 format, u8 selector) {
  return DateGetValue<NxTime>(
      value, format, selector, [](NxTime& t) { t.Now(); }, [](NxTime& t) { ++t; });
}

int NxGetValueNxDateTime(void* value, u32, u8 format, u8 selector) {
  // One second is the smallest step this type can hold, as it has no nanosecond part.
  return DateGetValue<NxDateTime>(
      value, format, selector, [](NxDateTime& dt) { dt.Now(); },
      [](NxDateTime& dt) { dt.AddSeconds(1); });
}

// --- NxTimeSpan ---

int NxTimeSpanCompare(u8 format, u32 length1, const void* values1, u32 length2,
                      const void* values2, u16 option, u32 count, int& warning) {
  // The codec of NxDateTimeN gives the layout and the sizes for both formats. The template
  // argument matters for memory values, where NxTimeSpan::Compare decides.
  return CompareWith<NxTimeSpan>(kNxDateTimeNCodec, format, length1, values1, length2, values2,
                                 option, count, warning);
}

u32 NxTimeSpanTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                        u8 sourceFormat, u32 sourceLength, u32 count) {
  // Loading and storing go through the NxDateTimeN functions, which step by that type's memory
  // size. NxTimeSpan must therefore keep the same size and layout as NxDateTimeN.
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxTimeSpan), NxTimeSpanAssignment, &NxDateTimeNLoad,
                       &NxDateTimeNStore);
}

void NxTimeSpanConstructor(void* values, u32 count, u32) {
  ConstructEach<NxTimeSpan>(values, count);
}

namespace {

// The least value of both nanosecond types; not their null value.
template <class T>
void SetMinimum(T& v) {
  // Each field gets the least value of its signed width: 16 bits for the year, 8 for the fields
  // down to the seconds, 32 for the nanoseconds.
  v.Year() = -32768;
  v.Month() = v.Day() = v.Hour() = v.Minutes() = v.Seconds() = -128;
  // Written as a difference because 2147483648 does not fit an int, so the literal would take a
  // wider type before the minus applies.
  v.NanoSeconds() = -2147483647 - 1;
}

template <class T>
int NanoGetValue(void* value, u8 format, u8 selector, bool now) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  T& v = *static_cast<T*>(value);
  switch (selector) {
    // Unlike DateGetValue, which gives the null value for VALUE_MIN, this sets the least field
    // values.
    case VALUE_MIN:
      SetMinimum(v);
      return 0;
    case VALUE_NOW:
      // The requires test lets the template compile for a type without Now(). The now flag decides
      // at run time for a type that has one, and VALUE_NOW answers 0 either way.
      if constexpr (requires { v.Now(); }) {
        if (now) v.Now();
      }
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      // The step is one nanosecond, the smallest unit of both types.
      return TakeSuccessor(v, [](T& x) { x.AddNanoSeconds(1); });
    default:
      return ERR_NX_NOT_IMPL;
  }
}

}  // namespace

int NxGetValueNxDateTimeN(void* value, u32, u8 format, u8 selector) {
  return NanoGetValue<NxDateTimeN>(value, format, selector, true);
}

// A span is no point in time: VALUE_NOW leaves it as it is.
int NxGetValueNxTimeSpan(void* value, u32, u8 format, u8 selector) {
  return NanoGetValue<NxTimeSpan>(value, format, selector, false);
}

}  // namespace nx_typemgr
