// Type functions of NxDate, NxTime, NxDateTime, NxDateTimeN and NxTimeSpan.
#include "typemgr/date_types.h"

#include <cstring>
#include <new>

namespace nx_typemgr {

// --- codec ---

DateFields DateCodec::ReadStored(const u8* p, bool big) const {
  DateFields f;
  if (parts & kDatePart) {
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

DateFields DateCodec::ReadMemory(const u8* p) const {
  DateFields f;
  if (parts & kDatePart) {
    std::memcpy(&f.year, p, 2);
    f.month = static_cast<i8>(p[2]);
    f.day = static_cast<i8>(p[3]);
  }
  if (parts & kTimePart) {
    const u8* t = (parts & kDatePart) ? p + 4 : p;
    f.hour = static_cast<i8>(t[0]);
    f.minutes = static_cast<i8>(t[1]);
    f.seconds = static_cast<i8>(t[2]);
  }
  if (parts & kNanoPart) std::memcpy(&f.nsec, p + 8, 4);
  return f;
}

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

int DateCodec::CompareStored(const u8* p1, const u8* p2, bool big, u16 op) const {
  const bool wildcards = (op & NxCMP_IGNOREWILDCARDS) == 0;
  if (parts & kDatePart) {
    const u16 y2 = GetU16(p2, big);
    if (!(wildcards && y2 == 0xFFFF)) {
      const int r = ThreeWay<int>(static_cast<i16>(GetU16(p1, big)), static_cast<i16>(y2));
      if (r != 0) return r;
    }
    p1 += 2;
    p2 += 2;
  }
  const u32 bytes = ((parts & kDatePart) ? 2 : 0) + ((parts & kTimePart) ? 3 : 0);
  for (u32 i = 0; i < bytes; ++i) {
    if (wildcards && p2[i] == 0xFF) continue;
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

u32 DateCodec::HashKey(const DateFields& f) const {
  u32 key = 0;
  if (parts & kDatePart) {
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
  return count * c.storedSize;
}

// A memory value at a byte position; memory buffers need not be aligned.
template <class T>
T ReadValue(const u8* p) {
  T v = T::NullValue();
  std::memcpy(static_cast<void*>(&v), p, sizeof(T));
  return v;
}

template <class T>
int CompareWith(const DateCodec& c, u8 format, u32 length1, const void* values1, u32 length2,
                const void* values2, u16 option, u32 count, int& warning) {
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
  const u32 width = IsMemoryFormat(format) ? c.memSize : c.storedSize;
  return HashWalk(width, length, values, count, warning,
                  [&c, format](const u8* p) { return c.HashKey(c.Read(p, format)); });
}

// One value replaced by its successor when that compares greater.
template <class T, class Next>
int TakeSuccessor(T& value, Next next) {
  T candidate = value;
  next(candidate);
  if (candidate.Compare(value, NxCMP_DEFAULT) > 0) {
    value = candidate;
    return 0;
  }
  return WRN_NX_NO_SUCH_VALUE;
}

}  // namespace

// --- NxDate ---

u32 NxDateStore(void* t, const void* v, u8 f, u32 n) { return StoreWith(kNxDateCodec, t, v, f, n); }
u32 NxDateLoad(void* v, const void* i, u8 f, u32 n) { return LoadWith(kNxDateCodec, v, i, f, n); }
u32 NxDateSizeGet(const void*, u8, u8, u32 count) { return count * NxDISKSIZE_NxDate; }
u32 NxDateNullSizeGet(u32 count) { return count * NxDISKSIZE_NxDate; }

int NxDateCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning) {
  return CompareWith<NxDate>(kNxDateCodec, format, length1, values1, length2, values2, option,
                             count, warning);
}

u32 NxDateHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  return HashWith(kNxDateCodec, format, length, values, count, warning);
}

u32 NxDateTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxDate), NxDateAssignment, &NxDateLoad, &NxDateStore);
}

void NxDateConstructor(void* values, u32 count, u32) { ConstructEach<NxDate>(values, count); }
int NxDateIsNull(const void* value) { return static_cast<const NxDate*>(value)->IsNullValue(); }
int NxDateSetNull(void* value) { return static_cast<NxDate*>(value)->SetNullValue(); }

// An empty text converts to day number 0, the default value.
void* NxDateDefaultValue(u32 count, int asNull) {
  return NewFilled(count, asNull != 0 ? NxDate::NullValue() : NxDate::DefaultValue());
}

int NxGetValueNxDate(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  NxDate& d = *static_cast<NxDate*>(value);
  switch (selector) {
    case VALUE_MIN:
      return d.SetNullValue();
    case VALUE_NOW:
      d.Today();
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      return TakeSuccessor(d, [](NxDate& x) { ++x; });
    default:
      return ERR_NX_NOT_IMPL;
  }
}

// --- NxTime ---

u32 NxTimeStore(void* t, const void* v, u8 f, u32 n) { return StoreWith(kNxTimeCodec, t, v, f, n); }
u32 NxTimeLoad(void* v, const void* i, u8 f, u32 n) { return LoadWith(kNxTimeCodec, v, i, f, n); }
u32 NxTimeSizeGet(const void*, u8, u8, u32 count) { return count * NxDISKSIZE_NxTime; }
u32 NxTimeNullSizeGet(u32 count) { return count * NxDISKSIZE_NxTime; }

int NxTimeCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                  u16 option, u32 count, int& warning) {
  return CompareWith<NxTime>(kNxTimeCodec, format, length1, values1, length2, values2, option,
                             count, warning);
}

u32 NxTimeHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  return HashWith(kNxTimeCodec, format, length, values, count, warning);
}

u32 NxTimeTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                    u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxTime), NxTimeAssignment, &NxTimeLoad, &NxTimeStore);
}

void NxTimeConstructor(void* values, u32 count, u32) { ConstructEach<NxTime>(values, count); }
int NxTimeIsNull(const void* value) { return static_cast<const NxTime*>(value)->IsNullValue(); }
int NxTimeSetNull(void* value) { return static_cast<NxTime*>(value)->SetNullValue(); }

void* NxTimeDefaultValue(u32 count, int asNull) {
  return NewFilled(count, asNull != 0 ? NxTime::NullValue() : NxTime::DefaultValue());
}

int NxGetValueNxTime(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  NxTime& t = *static_cast<NxTime*>(value);
  switch (selector) {
    case VALUE_MIN:
      return t.SetNullValue();
    case VALUE_NOW:
      t.Now();
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      return TakeSuccessor(t, [](NxTime& x) { ++x; });
    default:
      return ERR_NX_NOT_IMPL;
  }
}

// --- NxDateTime ---

u32 NxDateTimeStore(void* t, const void* v, u8 f, u32 n) {
  return StoreWith(kNxDateTimeCodec, t, v, f, n);
}
u32 NxDateTimeLoad(void* v, const void* i, u8 f, u32 n) {
  return LoadWith(kNxDateTimeCodec, v, i, f, n);
}
u32 NxDateTimeSizeGet(const void*, u8, u8, u32 count) { return count * NxDISKSIZE_NxDateTime; }
u32 NxDateTimeNullSizeGet(u32 count) { return count * NxDISKSIZE_NxDateTime; }

int NxDateTimeCompare(u8 format, u32 length1, const void* values1, u32 length2,
                      const void* values2, u16 option, u32 count, int& warning) {
  return CompareWith<NxDateTime>(kNxDateTimeCodec, format, length1, values1, length2, values2,
                                 option, count, warning);
}

u32 NxDateTimeHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  return HashWith(kNxDateTimeCodec, format, length, values, count, warning);
}

u32 NxDateTimeTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                        u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxDateTime), NxDateTimeAssignment, &NxDateTimeLoad,
                       &NxDateTimeStore);
}

void NxDateTimeConstructor(void* values, u32 count, u32) {
  ConstructEach<NxDateTime>(values, count);
}
int NxDateTimeIsNull(const void* value) {
  return static_cast<const NxDateTime*>(value)->IsNullValue();
}
int NxDateTimeSetNull(void* value) { return static_cast<NxDateTime*>(value)->SetNullValue(); }

void* NxDateTimeDefaultValue(u32 count, int asNull) {
  return NewFilled(count, asNull != 0 ? NxDateTime::NullValue() : NxDateTime::DefaultValue());
}

int NxGetValueNxDateTime(void* value, u32, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  NxDateTime& dt = *static_cast<NxDateTime*>(value);
  switch (selector) {
    case VALUE_MIN:
      return dt.SetNullValue();
    case VALUE_NOW:
      dt.Now();
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      return TakeSuccessor(dt, [](NxDateTime& x) { x.AddSeconds(1); });
    default:
      return ERR_NX_NOT_IMPL;
  }
}

// --- NxDateTimeN and NxTimeSpan ---

u32 NxDateTimeNStore(void* t, const void* v, u8 f, u32 n) {
  return StoreWith(kNxDateTimeNCodec, t, v, f, n);
}
u32 NxDateTimeNLoad(void* v, const void* i, u8 f, u32 n) {
  return LoadWith(kNxDateTimeNCodec, v, i, f, n);
}
u32 NxDateTimeNSizeGet(const void*, u8, u8, u32 count) { return count * NxDISKSIZE_NxDateTimeN; }
u32 NxDateTimeNNullSizeGet(u32 count) { return count * NxDISKSIZE_NxDateTimeN; }

int NxDateTimeNCompare(u8 format, u32 length1, const void* values1, u32 length2,
                       const void* values2, u16 option, u32 count, int& warning) {
  return CompareWith<NxDateTimeN>(kNxDateTimeNCodec, format, length1, values1, length2, values2,
                                  option, count, warning);
}

int NxTimeSpanCompare(u8 format, u32 length1, const void* values1, u32 length2,
                      const void* values2, u16 option, u32 count, int& warning) {
  return CompareWith<NxTimeSpan>(kNxDateTimeNCodec, format, length1, values1, length2, values2,
                                 option, count, warning);
}

u32 NxDateTimeNHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  return HashWith(kNxDateTimeNCodec, format, length, values, count, warning);
}

u32 NxDateTimeNTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxDateTimeN), NxDateTimeNAssignment, &NxDateTimeNLoad,
                       &NxDateTimeNStore);
}

u32 NxTimeSpanTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                        u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxTimeSpan), NxTimeSpanAssignment, &NxDateTimeNLoad,
                       &NxDateTimeNStore);
}

void NxDateTimeNConstructor(void* values, u32 count, u32) {
  ConstructEach<NxDateTimeN>(values, count);
}
void NxTimeSpanConstructor(void* values, u32 count, u32) {
  ConstructEach<NxTimeSpan>(values, count);
}

// Both types have the same null test through their common base.
int NxDateTimeNIsNull(const void* value) {
  return static_cast<const NxDateTimeN*>(value)->IsNullValue();
}
int NxDateTimeNSetNull(void* value) { return static_cast<NxDateTimeN*>(value)->SetNullValue(); }

void* NxDateTimeNDefaultValue(u32 count, int) { return NewFilled(count, NxDateTimeN::NullValue()); }
void* NxTimeSpanDefaultValue(u32 count, int) { return NewFilled(count, NxTimeSpan::NullValue()); }

namespace {

// The least value of both nanosecond types; not their null value.
template <class T>
void SetMinimum(T& v) {
  v.Year() = -32768;
  v.Month() = v.Day() = v.Hour() = v.Minutes() = v.Seconds() = -128;
  v.NanoSeconds() = -2147483647 - 1;
}

template <class T>
int NanoGetValue(void* value, u8 format, u8 selector, bool now) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  T& v = *static_cast<T*>(value);
  switch (selector) {
    case VALUE_MIN:
      SetMinimum(v);
      return 0;
    case VALUE_NOW:
      if constexpr (requires { v.Now(); }) {
        if (now) v.Now();
      }
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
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
