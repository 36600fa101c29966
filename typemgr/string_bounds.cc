// Index bounds and selectivity of NxString predicates.
//
// The value is a stored record (current: u16 L, code set, language,
// characters, 0x00 0xFF; old: u16 length, characters, 0x00). The bound keys
// are made by the string's own translation into the order form, with the
// trailer written here; the estimate steps the value, the bound texts and
// the index's lowest and highest keys over their common prefix and maps
// what follows to numbers.
#include "typemgr/string_bounds.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "inc/nxstringfuncs.h"
#include "inc/tools/nxmemory.h"
#include "typemgr/index_bounds.h"
#include "typemgr/string_internal.h"
#include "typemgr/string_type.h"
#include "typemgr/system_log.h"

namespace nx_typemgr {

namespace {

using nxstring_internal::ReadChar;
using nxstring_internal::WriteChar;

// Bound keys are never longer than this.
constexpr u32 kMaxBoundKey = 254;
// A character count without limit.
constexpr u16 kNoLimit = 0xFFFF;
// Order-value bits that the case and diacritics options let go.
constexpr u16 kCaseMask = 0x3000;
constexpr u16 kDiacriticsMask = 0x0F80;
// Languages up to this one weigh their letters by case and accent.
constexpr u8 kLastWeightedLanguage = 19;
// The language bytes from which a value counts as ending in a wildcard (a
// key cut at a change of script, a null string), except the one after it.
constexpr u8 kCutLanguages = 128;
constexpr u8 kNotCutLanguage = 129;

bool IsWeightedLetter(u16 order) { return (order & 0x4000) != 0 && (order & 0x8000) == 0; }

u16 CharCount(int count) { return count < 0 ? kNoLimit : static_cast<u16>(count); }

u16 Min(u16 a, u16 b) { return a < b ? a : b; }

// One text of the estimate, copied with two zero bytes behind it so that no
// step reads past the record or key it came from.
class Text {
 public:
  Text() = default;
  void Set(const u8* chars, u32 bytes, u8 codeSet, u8 language, u16 count) {
    codeSet_ = codeSet;
    language_ = language;
    count_ = count;
    buffer_.reset(static_cast<char*>(std::calloc(bytes + 2, 1)));
    if (buffer_ == nullptr) {
      NxCallMemoryHandler(bytes + 2);
      count_ = 0;
      return;
    }
    if (bytes > 0) std::memcpy(buffer_.get(), chars, bytes);
  }
  const char* Chars() const { return buffer_ != nullptr ? buffer_.get() : "\0"; }
  u8 CodeSet() const { return codeSet_; }
  u8 Language() const { return language_; }
  u16 Count() const { return count_; }
  NxStringIterator Iterator(u8 format) const {
    return NxStringIterator(Chars(), codeSet_, language_, format);
  }

 private:
  std::unique_ptr<char, decltype(&std::free)> buffer_{nullptr, &std::free};
  u8 codeSet_ = 0;
  u8 language_ = 0;
  u16 count_ = 0;
};

// The layout of the value record and of keys of the same form.
struct Form {
  bool old;
  u32 header;   // bytes before the characters
  u32 trailer;  // bytes after them
};

// The characters of a key of the same form as the value: after its header,
// at most the record's own length and the key's bytes.
void SetKeyText(Text& text, const u8* key, u32 keyLength, const Form& form, u8 format, u8 codeSet,
                u8 language, u16 count) {
  u32 bytes = 0;
  if (key != nullptr && keyLength > form.header) {
    bytes = keyLength - form.header;
    const u32 own = ReadRecordLength(key, format);
    const u32 ownChars = form.old ? own : (own >= 4 ? own - 4 : 0);
    if (ownChars < bytes) bytes = ownChars;
  }
  text.Set(key != nullptr ? key + form.header : nullptr, bytes, codeSet, language, count);
}

// The masks of weighted letters: `clear` off and `set` on in every 16-bit
// unit after the record's first four bytes.
void ApplyMasks(u8* key, u32 actualLen, u8 format, u16 clear, u16 set) {
  for (u32 i = 2; i < actualLen / 2; ++i) {
    char* unit = reinterpret_cast<char*>(key + 2 * i);
    const u16 u = ReadChar(unit, 2, format);
    if (IsWeightedLetter(u)) WriteChar(unit, 2, format, static_cast<u16>((u & ~clear) | set));
  }
}

struct Value {
  const u8* record;
  u8 format;  // the whole format byte
  Form form;
  u16 length;
  u8 codeSet;
  u8 language;
  u32 width;
  const u8* chars;
  u32 charBytes;
  u16 caseMask;
  u16 diacriticsMask;
};

// Builds one bound key from the first `source` bytes of the value record
// into a buffer of n bytes (n without trailer when cut). `upper` makes the
// greatest variant and, with `greatestLast`, ends the key in the greatest
// character. Returns the key (null when it cannot be allocated) and sets
// actualLen and cut.
u8* BuildKey(const Value& v, u32 source, u32 n, u8 hint, bool upper, bool greatestLast,
             u32& actualLen, bool& cut) {
  cut = n > kMaxBoundKey;
  if (cut) n = kMaxBoundKey;
  u32 size = n > hint ? n : hint;
  if (size % 2 != 0) ++size;
  u8* key = static_cast<u8*>(mmNxmalloc(size));
  if (key == nullptr) return nullptr;
  std::memset(key, 0, size);
  const u8 targetFormat = static_cast<u8>((v.format & 0x0F) | NX_FORMAT_INDEX_KEY);
  const u32 targetSize = cut ? n : n - v.form.trailer;
  actualLen =
      v.form.old
          ? NxStringOldTranslate(key, targetFormat, targetSize, v.record, v.format, source, 1)
          : NxStringTranslate(key, targetFormat, targetSize, v.record, v.format, source, 1);
  if ((v.caseMask | v.diacriticsMask) != 0 && (v.language & 127) <= kLastWeightedLanguage &&
      actualLen > 5) {
    // The lower key takes the smallest variant of each letter, the upper
    // key the greatest.
    if (upper) {
      ApplyMasks(key, actualLen, v.format & 0x0F, v.caseMask, v.diacriticsMask);
    } else {
      ApplyMasks(key, actualLen, v.format & 0x0F, v.diacriticsMask, v.caseMask);
    }
  }
  if (greatestLast) {
    if (actualLen == v.form.header && actualLen + v.width <= n) actualLen += v.width;
    if (actualLen > v.form.header) {
      if (v.codeSet == NxCODESET_NONE) {
        key[actualLen - 1] = 0xFF;
      } else {
        WriteChar(reinterpret_cast<char*>(key + actualLen - 2), 2, v.format & 0x0F, 0xFFFE);
      }
    }
  }
  u32 trailer = 0;
  if (!cut && actualLen + v.form.trailer <= size) {
    key[actualLen] = 0x00;
    trailer = 1;
    if (!v.form.old) {
      WriteRecordLength(key, v.format, static_cast<u16>(actualLen));
      key[actualLen + 1] = 0xFF;
      trailer = 2;
    }
  }
  if (actualLen + trailer > kMaxBoundKey) LogError("actualLen <= 254");
  return key;
}

// Steps the four texts together over their common prefix (the limit is the
// smallest count with a limit); returns its length in characters and
// leaves each iterator after it.
u16 CommonPrefix(NxStringIterator* its, u16 limit, u16 mask) {
  u16 k = 0;
  for (bool first = true;; first = false) {
    NxStringIterator saved[4] = {its[0], its[1], its[2], its[3]};
    u16 values[4];
    for (int i = 0; i < 4; ++i) values[i] = GetNextOrderValue(its[i], mask);
    const bool sameScript = its[0].GetScript() == its[1].GetScript() &&
                            its[0].GetScript() == its[2].GetScript() &&
                            its[0].GetScript() == its[3].GetScript();
    const bool equal = values[0] == values[1] && values[0] == values[2] && values[0] == values[3];
    if ((first && !sameScript) || !equal) {
      for (int i = 0; i < 4; ++i) its[i] = saved[i];
      return k;
    }
    ++k;
    if ((limit != kNoLimit && k >= limit) || values[0] == 0) return k;
  }
}

double Number(NxStringIterator& it, u16 limit, u16 count, u16 k) {
  if (limit == kNoLimit) return EvalString(it, kNoLimit);
  if (count == kNoLimit) return EvalString(it, kNoLimit);
  return EvalString(it, count > k ? static_cast<u16>(count - k) : 0);
}

int Compare(const Text& a, const Text& b, u16 op, u16 maxChars, u8 format) {
  return NxStrCmp(a.CodeSet(), a.Language(), a.Chars(), b.CodeSet(), b.Language(), b.Chars(), op,
                  static_cast<short>(maxChars), format, nullptr);
}

}  // namespace

u16 GetNextOrderValue(NxStringIterator& iterator, u16 mask) {
  if (iterator.GetCodeSet() == NxCODESET_NONE) {
    const char* p = iterator.GetPosition();
    const u8 b = p != nullptr ? static_cast<u8>(*p) : 0;
    if (b != 0) ++iterator;
    return b;
  }
  if (iterator.IsEOS()) return 0;
  const u16 o = iterator.GetNextOrder(1);
  if (o >= 0x4000 && o <= 0x7FFF) return static_cast<u16>(o & ~mask);
  return o;
}

float StringEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                         u32 count, NxIdxBounds* bounds) {
  return StringEvalAndBoundCommon(keyRange, op, value, format, count, bounds, 0);
}

float StringOldEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                            u32 count, NxIdxBounds* bounds) {
  return StringEvalAndBoundCommon(keyRange, op, value, format, count, bounds, 1);
}

float StringEvalAndBoundCommon(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                               u32 /*count*/, NxIdxBounds* bounds, u16 old) {
  const u16 options = op & NxCMP_EXTENDED;
  op = static_cast<NxCmpOp>(op & NxCMP_BASIC);
  const u8 low = format & 0x0F;

  Value v;
  v.record = static_cast<const u8*>(value);
  v.format = format;
  v.form = old != 0 ? Form{true, 2, 1} : Form{false, 4, 2};
  v.length = ReadRecordLength(v.record, format);
  v.codeSet = old != 0 ? 0 : v.record[2];
  v.language = old != 0 ? 0 : v.record[3];
  v.width = GetCSSize(v.codeSet) == 2 ? 2 : 1;
  v.chars = v.record + v.form.header;
  v.charBytes = old != 0
                    ? static_cast<u32>(strnlen(reinterpret_cast<const char*>(v.chars), v.length))
                    : (v.length >= 4 ? v.length - 4u : 0u);
  const bool weighted = v.codeSet != NxCODESET_NONE;
  v.caseMask = weighted && (options & NxCMP_IGNORECASE) ? kCaseMask : 0;
  v.diacriticsMask = weighted && (options & NxCMP_IGNOREDIACRITICS) ? kDiacriticsMask : 0;
  const bool whitespaceOrSymbols = (options & (NxCMP_IGNOREWHITESPACE | NxCMP_IGNORESYMBOLS)) != 0;

  // The value's characters, copied so that every reader stops at their end.
  Text own;
  own.Set(v.chars, v.charBytes, v.codeSet, v.language, 0);

  int charWildPos = -1;
  int p = -1;
  if ((options & NxCMP_IGNOREWILDCARDS) == 0) {
    short bytePosition = -1;
    charWildPos = NxStrWild(v.codeSet, v.language, own.Chars(), 0, -1, &bytePosition, low);
    p = bytePosition;
    if (charWildPos >= 0) {
      op = static_cast<NxCmpOp>(op | NxCMP_WLD);
    } else if (v.language >= kCutLanguages && v.language != kNotCutLanguage) {
      p = static_cast<int>(v.charBytes);
      charWildPos = static_cast<int>(v.charBytes / v.width);
      op = static_cast<NxCmpOp>(op | NxCMP_WLD);
    }
  }

  // The index's lowest and highest keys, in their own code sets.
  Text lowest;
  Text highest;
  if (keyRange != nullptr) {
    auto setRangeKey = [&](Text& t, const u8* key, u8 keyLength) {
      const u8 cs = key != nullptr && !v.form.old && keyLength > 3 ? key[2] : 0;
      const u8 lang = key != nullptr && !v.form.old && keyLength > 3 ? key[3] : 0;
      const u32 w = GetCSSize(cs) == 2 ? 2 : 1;
      const u16 chars = keyLength > 4 ? static_cast<u16>((keyLength - 4u) / w) : 0;
      SetKeyText(t, keyLength > 3 ? key : nullptr, keyLength, v.form, format, cs, lang, chars);
    };
    setRangeKey(lowest, keyRange->lowerKey, keyRange->lowerKeyLength);
    setRangeKey(highest, keyRange->upperKey, keyRange->upperKeyLength);
  } else {
    const u16 hint = bounds != nullptr ? bounds->keyLengthHint : 0;
    lowest.Set(nullptr, 0, 0, 0, hint);
    highest.Set(nullptr, 0, 0, 0, hint);
  }
  if (bounds == nullptr) return 0.0f;

  Text lower;
  Text upper;
  if (p == 0) {
    lower.Set(v.chars, v.charBytes, v.codeSet, v.language, 0);
    upper.Set(v.chars, v.charBytes, v.codeSet, v.language, 0);
  } else {
    const bool wildcard = p > 0;
    const u32 sourceSize = v.form.old ? (wildcard ? p + 2u : v.length + 1u)
                                      : (wildcard ? p + 4u : static_cast<u32>(v.length));
    const u16 valueCount = CharCount(charWildPos);
    auto existingKey = [&](Text& t, const u8* key, u8 keyLength) {
      const u16 chars = keyLength > 4 ? static_cast<u16>((keyLength - 4u) / v.width) : 0;
      SetKeyText(t, key, keyLength, v.form, format, v.codeSet, v.language, chars);
    };

    const bool lowerByOperator =
        (op & NxCMP_LT) == 0 &&
        !((options & NxCMP_HANDLE_IGNORE_SYMBOL_WHITESPACE) != 0 && whitespaceOrSymbols);
    if (bounds->lowerKey != nullptr) {
      existingKey(lower, bounds->lowerKey, bounds->lowerKeyLength);
    } else {
      if (lowerByOperator) {
        u32 actualLen = 0;
        bool cut = false;
        u8* key = BuildKey(v, sourceSize, sourceSize + v.form.trailer, bounds->keyLengthHint, false,
                           false, actualLen, cut);
        if (key != nullptr) {
          bounds->lowerKey = key;
          bounds->lowerKeyLength =
              static_cast<u8>(cut ? kMaxBoundKey : sourceSize + v.form.trailer);
        }
      }
      lower.Set(v.chars, v.charBytes, v.codeSet, v.language, valueCount);
    }

    if (bounds->upperKey != nullptr) {
      existingKey(upper, bounds->upperKey, bounds->upperKeyLength);
    } else if ((op & NxCMP_GT) == 0) {
      const u32 source = wildcard ? sourceSize + v.width : sourceSize;
      u32 n = source + v.form.trailer;
      if (n == 6 && whitespaceOrSymbols) n = 8;
      u32 actualLen = 0;
      bool cut = false;
      u8* key = BuildKey(v, source, n, bounds->keyLengthHint, true, wildcard || whitespaceOrSymbols,
                         actualLen, cut);
      if (key == nullptr) {
        upper.Set(v.chars, v.charBytes, v.codeSet, v.language, valueCount);
      } else {
        bounds->upperKey = key;
        bounds->upperKeyLength = static_cast<u8>(cut ? kMaxBoundKey : n);
        u16 chars = wildcard ? static_cast<u16>(charWildPos + 1) : kNoLimit;
        if (cut) chars = static_cast<u16>((actualLen > 4 ? actualLen - 4 : 0) / v.width);
        const u32 bytes = actualLen > v.form.header ? actualLen - v.form.header : 0;
        upper.Set(key + v.form.header, bytes, v.codeSet, v.language, chars);
      }
    } else {
      upper.Set(v.chars, v.charBytes, v.codeSet, v.language, valueCount);
    }
  }

  // The estimate.
  u16 limit = kNoLimit;
  for (u16 c : {lower.Count(), upper.Count(), lowest.Count(), highest.Count()}) {
    if (c != kNoLimit) limit = Min(limit, c);
  }
  double lowerNum = 0, upperNum = 0, lowestNum = 0, highestNum = 0;
  if (limit != 0) {
    NxStringIterator its[4] = {lower.Iterator(low), upper.Iterator(low), lowest.Iterator(low),
                               highest.Iterator(low)};
    const u16 k = CommonPrefix(its, limit, v.caseMask | v.diacriticsMask);
    highestNum = Number(its[3], limit, highest.Count(), k);
    lowestNum = Number(its[2], limit, lowest.Count(), k);
    lowerNum = Number(its[0], limit, Min(lower.Count(), lowest.Count()), k);
    upperNum = Number(its[1], limit, Min(upper.Count(), highest.Count()), k);
  }
  const double unit = v.codeSet == NxCODESET_NONE ? 128.0 : 1048576.0;
  const double valueTotalArea = unit + (highestNum - lowestNum);
  double valueRange = CalcRange(op, lowerNum, upperNum, lowestNum, highestNum, unit);
  if (valueRange == 0) {
    const u16 cmpOp = op | options;
    if ((op & NxCMP_LT) != 0 && lowestNum == upperNum &&
        Compare(upper, lowest, cmpOp, lower.Count(), low) >= 0) {
      valueRange += unit;
    }
    if ((op & NxCMP_GT) != 0 && highestNum == lowerNum &&
        Compare(lower, highest, cmpOp, Min(highest.Count(), upper.Count()), low) <= 0) {
      valueRange += unit;
    }
    if (valueRange == 0 && (op & NxCMP_EQ) != 0 && upperNum > highestNum &&
        highest.Count() < upper.Count() &&
        Compare(upper, highest, cmpOp, highest.Count(), low) == 0) {
      valueRange += unit;
    }
    if (valueRange == 0 && (op & NxCMP_EQ) != 0 && v.codeSet == NxCODESET_NONE &&
        highest.CodeSet() == NxCODESET_NONE && static_cast<u8>(upper.Chars()[0]) >= 0x80 &&
        static_cast<u8>(highest.Chars()[0]) >= 0x80) {
      valueRange += unit;
    }
  }
  if (charWildPos == 0 && valueRange < valueTotalArea) {
    // A leading wildcard matches the whole index.
    LogError("charWildPos != 0 || valueRange >= valueTotalArea");
    valueRange = valueTotalArea;
  }
  return static_cast<float>(valueRange / valueTotalArea);
}

}  // namespace nx_typemgr
