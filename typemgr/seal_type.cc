// Type functions of NxSeal.
#include "typemgr/seal_type.h"

#include <cstring>

namespace nx_typemgr {

namespace {

// Stored seals are big-endian whatever the format.
void PutWord(u8* p, u16 v) { PutU16(p, v, true); }
u16 GetWord(const u8* p) { return GetU16(p, true); }

NxSeal LoadOne(const u8* p) { return NxSeal(GetWord(p), GetWord(p + 2), GetWord(p + 4)); }

NxSeal ReadMemory(const u8* p) {
  NxSeal s;
  std::memcpy(static_cast<void*>(&s), p, sizeof(NxSeal));
  return s;
}

}  // namespace

u32 SealStore(void* target, const void* values, u8 /*format*/, u32 count) {
  u8* out = static_cast<u8*>(target);
  const NxSeal* seals = static_cast<const NxSeal*>(values);
  for (u32 i = 0; i < count; ++i) {
    u8* p = out + i * kSealStoredSize;
    PutWord(p, seals[i].high);
    PutWord(p + 2, seals[i].middle);
    PutWord(p + 4, seals[i].low);
  }
  return count * kSealStoredSize;
}

u32 SealLoad(void* values, const void* image, u8 /*format*/, u32 count) {
  const u8* in = static_cast<const u8*>(image);
  NxSeal* seals = static_cast<NxSeal*>(values);
  for (u32 i = 0; i < count; ++i) seals[i] = LoadOne(in + i * kSealStoredSize);
  return count * kSealStoredSize;
}

u32 SealNullSizeGet(u32 count) { return count * kSealStoredSize; }

u32 SealSizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/, u32 count) {
  return count * kSealStoredSize;
}

// Memory values by their words, stored forms bytewise (which orders them by
// value). Both walks stop with WRN_NX_UNCOMPARABLE where a buffer holds no
// further whole seal.
int SealCompare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                u16 /*option*/, u32 count, int& warning) {
  if (format == NX_FORMAT_MEMORY) {
    return CompareWalk(sizeof(NxSeal), length1, values1, length2, values2, count, warning,
                       [](const u8* p1, const u8* p2) { return ReadMemory(p1) != ReadMemory(p2); });
  }
  return CompareWalk(kSealStoredSize, length1, values1, length2, values2, count, warning,
                     [](const u8* p1, const u8* p2) {
                       for (u32 i = 0; i < kSealStoredSize; ++i) {
                         if (p1[i] != p2[i]) return static_cast<int>(p1[i]) - static_cast<int>(p2[i]);
                       }
                       return 0;
                     });
}

// Formats 1 and 8 read the words as they lie, in the machine's order (for a
// stored seal that reads each big-endian word byte-swapped); every other
// format loads the big-endian form first.
u32 SealHash(u8 format, u32 length, const void* values, u32 count, int& warning) {
  const bool asTheyLie = IsDirectFormat(format);
  return HashWalk(kSealStoredSize, length, values, count, warning, [asTheyLie](const u8* p) {
    const NxSeal s = asTheyLie ? ReadMemory(p) : LoadOne(p);
    return static_cast<u32>(s.high ^ s.middle ^ s.low);
  });
}

u32 SealTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                  u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, sizeof(NxSeal), SealAssignment, &SealLoad, &SealStore);
}

void* SealDefaultValue(u32 count, int /*asNull*/) { return SealCreate(count); }

}  // namespace nx_typemgr
