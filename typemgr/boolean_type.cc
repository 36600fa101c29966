// Type functions of NxBoolean: one byte per value, unchanged in every format.
#include "typemgr/boolean_type.h"

#include <cstring>

namespace nx_typemgr {

// Handles arrays of booleans as plain bytes, so storing, loading and sizing come down to the
// element count, and the format matters only to NxGetValueNxBoolean. Comparison and hashing pass a
// small per-byte function to the shared walkers, which also receive the lengths and the warning.
// The move tolerates overlapping source and target, and a count of 0 touches neither pointer.
u32 BooleanStore(void* target, const void* values, u8 /*format*/, u32 count) {
  if (count != 0) std::memmove(target, values, count);
  return count;
}

u32 BooleanSizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/, u32 count) {
  return count;
}

u32 BooleanNullSizeGet(u32 count) { return count; }

int BooleanCompare(u8 /*format*/, u32 length1, const void* values1, u32 length2,
                   const void* values2, u16 /*option*/, u32 count, int& warning) {
  return CompareWalk(1, length1, values1, length2, values2, count, warning,
                     [](const u8* p1, const u8* p2) {
                       // The raw bytes are wrapped in NxBoolean so that the order follows Rank()
                       // and not the byte values themselves.
                       NxBoolean a, b;
                       a.value = *p1;
                       b.value = *p2;
                       return ThreeWay(a.Rank(), b.Rank());
                     });
}

u32 BooleanHash(u8 /*format*/, u32 length, const void* values, u32 count, int& warning) {
  return HashWalk(1, length, values, count, warning, [](const u8* p) {
    // The byte is widened with its sign: 0x01 gives 1, but 0xFF gives 0xFFFFFFFF.
    return static_cast<u32>(static_cast<i32>(static_cast<i8>(*p)));
  });
}

u32 BooleanTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                     u8 sourceFormat, u32 sourceLength, u32 count) {
  return TranslateWith(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                       count, 1, BooleanAssignment, BooleanLoad, &BooleanStore);
}

int NxBooleanIsNull(const void* value) { return static_cast<const NxBoolean*>(value)->IsNullValue(); }

int NxBooleanSetNull(void* value) { return static_cast<NxBoolean*>(value)->SetNullValue(); }

void* NxBooleanDefaultValue(u32 count, int asNull) {
  NxBoolean* values = static_cast<NxBoolean*>(NxBooleanCreate(count));
  if (asNull) {
    for (u32 i = 0; i < count; ++i) values[i].SetNullValue();
  }
  return values;
}

// Steps through the two values in memory format: VALUE_MIN sets false, the next step sets true,
// and a further step returns WRN_NX_NO_SUCH_VALUE and leaves the value at true.
int NxGetValueNxBoolean(void* value, u32 /*length*/, u8 format, u8 selector) {
  if (format != NX_FORMAT_MEMORY) return ERR_NX_NOT_IMPL;
  NxBoolean* b = static_cast<NxBoolean*>(value);
  switch (selector) {
    case VALUE_MIN:
      b->value = NxBoolean::kFalse;
      return 0;
    // The current value is accepted as it stands, without a check.
    case VALUE_NOW:
      return 0;
    case VALUE_NEXT:
    case VALUE_NEXT_NO_WILDCARD:
      if (!(*b < NxBoolean(1))) return WRN_NX_NO_SUCH_VALUE;
      b->value = NxBoolean::kTrue;
      return 0;
    default:
      return ERR_NX_NOT_IMPL;
  }
}

}  // namespace nx_typemgr
