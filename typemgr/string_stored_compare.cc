// Comparison and hashing of stored strings (records, old records and cut
// order-form keys), text hashes, wildcard search, position estimates and
// the byte-level wildcard functions.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inc/nxstring.h"
#include "inc/nxstringfuncs.h"
#include "typemgr/string_internal.h"
#include "typemgr/string_type.h"

namespace nx_typemgr {

namespace {

// Texts of stored operands up to this many bytes live on the stack.
constexpr u32 kStackText = 254;
// A remainder this small holds no further record.
constexpr u32 kSmallestRecord = 5;

// One stored operand of a comparison or hash, its text copied with two
// zero bytes behind it.
class StoredOperand {
 public:
  // kCutAfterText means only the record's last byte is missing, so its text is whole. With
  // kCutInText at least two bytes are missing and the text may be shorter than its length field
  // says.
  enum State { kComplete = 0, kCutAfterText = 1, kCutInText = 2 };

  // Reads the record at p with avail bytes (0: unlimited). False when a
  // cut text is too long to be compared (ERR_NX_NOT_IMPL).
  bool Read(const u8* p, u32 avail, u8 format, bool oldFlag) {
    const u16 length = ReadRecordLength(p, format);
    const u32 size = length + 2u;
    const bool orderForm = (format & NX_FORMAT_INDEX_KEY) != 0;
    state_ = kComplete;
    // The size counts the two length bytes. With length 10 the record takes 12 bytes: 11 available
    // bytes give kCutAfterText, 10 or fewer give kCutInText.
    if (avail != 0 && size > avail) state_ = length + 1u == avail ? kCutAfterText : kCutInText;
    // The last byte tells the forms apart: old records end in 0x00, current ones in 0xFF. A cut
    // record lacks that byte, so the caller's oldFlag has to decide.
    bool old = !orderForm && state_ == kComplete && p[length + 1] == 0x00;
    if (oldFlag && state_ != kComplete) old = true;
    const u8* text;
    u32 bytes;
    if (old) {
      codeSet_ = 0;
      language_ = 0;
      text = p + 2;
      bytes = length >= 1 ? length - 1u : 0u;
      if (state_ == kCutInText) bytes = avail > 2 ? avail - 2 : 0;
      advance_ = size;
    } else {
      codeSet_ = p[2];
      language_ = p[3];
      text = p + 4;
      // Four bytes of the length are not text: code set, language and the two trailer bytes. The
      // test keeps a shorter length from wrapping around.
      bytes = length >= 4 ? length - 4u : 0u;
      if (state_ == kCutInText) bytes = avail > 4 ? avail - 4 : 0;
      advance_ = size;
    }
    if (state_ != kComplete && bytes >= kStackText) return false;
    mixed_ = codeSet_ == kOrderFormCodeSet && (language_ & kScriptChangeMark) != 0;
    // The mark shares the language byte, so it is removed here; otherwise the later comparison and
    // hash would see a different language.
    if (mixed_) language_ &= static_cast<u8>(~kScriptChangeMark);
    width_ = GetCSSize(codeSet_);
    chars_ = bytes / static_cast<u32>(width_);
    // Rounding down drops half a character at the cut: 7 bytes of a two-byte code set give 3
    // characters and 6 bytes.
    bytes = chars_ * static_cast<u32>(width_);
    if (bytes + 2 <= sizeof stack_) {
      text_ = stack_;
    } else {
      heap_.assign(bytes + 2, 0);
      text_ = heap_.data();
    }
    std::memcpy(text_, text, bytes);
    text_[bytes] = 0;
    text_[bytes + 1] = 0;
    return true;
  }

  bool Cut() const { return state_ != kComplete; }
  // Makes ComparePair treat a whole record as a prefix; a record that is already cut keeps its
  // state.
  void MarkCut() { if (state_ == kComplete) state_ = kCutInText; }
  bool Mixed() const { return mixed_; }
  u8 CodeSet() const { return codeSet_; }
  u8 Language() const { return language_; }
  const char* Text() const { return reinterpret_cast<const char*>(text_); }
  u32 Chars() const { return chars_; }
  u32 Advance() const { return advance_; }

 private:
  State state_ = kComplete;
  u8 codeSet_ = 0;
  u8 language_ = 0;
  bool mixed_ = false;
  int width_ = 1;
  u32 chars_ = 0;
  u32 advance_ = 0;
  u8* text_ = nullptr;
  // text_ points into this array or into heap_, so a copied object would still refer to the text
  // of its source.
  u8 stack_[kStackText + 2];
  std::vector<u8> heap_;
};

bool WildcardsOn(u16 op) { return (op & (NxCMP_IGNOREWILDCARDS | NxCMP_EXACTMATCH)) == 0; }

// A remainder that cannot hold a further record.
bool TooSmall(u32 size, u32 used) {
  // The first test must precede the subtraction, which would wrap once used has passed size. With
  // size 20 and used 16, the remaining 4 bytes are too few.
  return size != 0 && (used >= size || size - used < kSmallestRecord);
}

// Compares one pair and reports doubt through code, which the caller must have cleared. When an
// operand is cut, only the characters before the cut or before the first '*' of b take part.
int ComparePair(const StoredOperand& a, StoredOperand& b, u16 op, u8 format, int& code) {
  if (a.Mixed()) {
    code = WRN_NX_FULL_UNCOMPARABLE;
  } else if (b.Mixed()) {
    code = WRN_NX_FULL_UNCOMPARABLE1;
  }
  // The text of a mixed key stops where the script changes, so as a pattern it is only a prefix.
  if (b.Mixed() && WildcardsOn(op)) b.MarkCut();
  const bool cut1 = a.Cut(), cut2 = b.Cut();
  const u32 chars1 = a.Chars(), chars2 = b.Chars();
  short length = -1;
  if (cut1 || cut2) {
    u32 limit = cut1 && cut2 ? std::min(chars1, chars2) : (cut1 ? chars1 : chars2);
    short starAt = -1;
    const int star = WildcardsOn(op) ? NxStrWild(b.CodeSet(), b.Language(), b.Text(), 1, -1,
                                                 &starAt, format & 0x0F)
                                     : -1;
    if (star >= 0) {
      // The '*' and what follows are left out of the comparison, and the limit never exceeds the
      // characters present in a.
      limit = std::min<u32>(static_cast<u32>(star), chars1);
      // No warning is needed if the '*' ends a complete pattern and a has all characters before
      // it. For "ab*" and a cut "abxy", star is 2 and chars2 is 3, so two characters settle it.
      const bool reaches = cut1 && !cut2 && static_cast<u32>(star) + 1 == chars2 &&
                           chars1 >= static_cast<u32>(star);
      if (!reaches && code == 0) code = WRN_NX_UNCOMPARABLE;
    } else {
      const u32 complete = cut1 ? chars2 : chars1;
      const u32 present = cut1 ? chars1 : chars2;
      // If the complete operand ends inside the present part of the cut one, the missing rest
      // cannot change the order: 3 complete characters against 5 present ones decide.
      const bool decides = !(cut1 && cut2) && complete < present &&
                           (op & NxCMP_IGNOREWHITESPACE) == 0;
      if (!decides && code == 0) code = WRN_NX_UNCOMPARABLE;
    }
    length = static_cast<short>(limit);
  }
  int out = 0;
  int r = NxStrCmp(a.CodeSet(), a.Language(), a.Text(), b.CodeSet(), b.Language(), b.Text(), op,
                   length, format & 0x0F, &out);
  if (length >= 0 && r == 0 && chars1 != chars2) {
    if (cut1 && !cut2 && static_cast<u32>(length) == chars2) {
      r = 1;
    } else if (cut2 && !cut1 && static_cast<u32>(length) == chars1) {
      // Takes effect when the '*' lies beyond the end of a. A complete "ab" against a cut "abc*"
      // compares two characters, finds them equal, and a sorts first as the shorter one.
      r = -1;
    }
  }
  if ((cut1 || cut2) && (op & NxCMP_IGNOREWHITESPACE) != 0) r = out;
  return r;
}

// Compares n pairs in turn and stops at the first difference or nonzero code. A result of 0 means
// equal only while code is 0 as well.
int StringCompareCommon(u8 format, u32 size1, const void* data1, u32 size2, const void* data2,
                        u16 op, u32 n, int& code, bool old) {
  code = 0;
  // This has to come first, because the flag tests in ComparePair need the real operator bits.
  if (op == NxCMP_DEFAULT) op = NxString::GetDefaultCmpOp();
  if (format == NX_FORMAT_MEMORY) {
    const NxString* s1 = static_cast<const NxString*>(data1);
    const NxString* s2 = static_cast<const NxString*>(data2);
    for (u32 i = 0; i < n; ++i) {
      const int r = NxStrCmp(s1[i].GetCodeSet(), s1[i].GetLanguage(), s1[i].StrGet(),
                             s2[i].GetCodeSet(), s2[i].GetLanguage(), s2[i].StrGet(), op, -1, 1,
                             nullptr);
      if (r != 0) return r;
    }
    return 0;
  }
  const u8* p1 = static_cast<const u8*>(data1);
  const u8* p2 = static_cast<const u8*>(data2);
  u32 used1 = 0, used2 = 0;
  for (u32 i = 0; i < n; ++i) {
    if (TooSmall(size1, used1) || TooSmall(size2, used2)) {
      code = WRN_NX_UNCOMPARABLE;
      return 0;
    }
    StoredOperand a, b;
    if (!a.Read(p1 + used1, size1 != 0 ? size1 - used1 : 0, format, old) ||
        !b.Read(p2 + used2, size2 != 0 ? size2 - used2 : 0, format, old)) {
      // The -1 returned with this error is no ordering; code has to be checked first.
      code = ERR_NX_NOT_IMPL;
      return -1;
    }
    const int r = ComparePair(a, b, op, format, code);
    if (r != 0 || code != 0) return r;
    // The step is the full stored size even for a cut record. The offset may then pass the end,
    // which TooSmall reports in the next round.
    used1 += a.Advance();
    used2 += b.Advance();
  }
  return 0;
}

// Joins the hashes of n values by exclusive or, so their order does not matter, and multiplies
// once at the end on both the memory and the stored path.
u32 StringHashCommon(u8 format, u32 size, const void* data, u32 n, int& code, bool old) {
  code = 0;
  u32 h = 0;
  if (format == NX_FORMAT_MEMORY) {
    const NxString* s = static_cast<const NxString*>(data);
    for (u32 i = 0; i < n; ++i) {
      h ^= HashString(s[i].GetCodeSet(), s[i].GetLanguage(), s[i].StrGet(), -1, 1);
    }
    return h * kHashMultiplier;
  }
  const u8* p = static_cast<const u8*>(data);
  u32 used = 0;
  for (u32 i = 0; i < n; ++i) {
    if (TooSmall(size, used)) {
      code = WRN_NX_UNCOMPARABLE;
      break;
    }
    StoredOperand o;
    if (!o.Read(p + used, size != 0 ? size - used : 0, format, old)) {
      code = ERR_NX_NOT_IMPL;
      return 0;
    }
    // A cut text is hashed over exactly the characters present, a complete one up to its
    // terminating zero.
    const short count = o.Cut() ? static_cast<short>(o.Chars()) : -1;
    h ^= HashString(o.CodeSet(), o.Language(), o.Text(), count, format & 0x0F);
    if (o.Cut()) {
      // The hash then covers only the data up to the cut, and the code tells the caller so.
      code = WRN_NX_UNCOMPARABLE;
      break;
    }
    used += o.Advance();
  }
  return h * kHashMultiplier;
}

}  // namespace

int StringCompare(u8 format, u32 size1, const void* data1, u32 size2, const void* data2,
                  u16 op, u32 n, int& code) {
  return StringCompareCommon(format, size1, data1, size2, data2, op, n, code, false);
}

// The old flag matters only for cut records; a complete record shows its form in its last byte.
int StringOldCompare(u8 format, u32 size1, const void* data1, u32 size2, const void* data2,
                     u16 op, u32 n, int& code) {
  return StringCompareCommon(format, size1, data1, size2, data2, op, n, code, true);
}

u32 StringHash(u8 format, u32 size, const void* data, u32 n, int& code) {
  return StringHashCommon(format, size, data, n, code, false);
}

u32 StringOldHash(u8 format, u32 size, const void* data, u32 n, int& code) {
  return StringHashCommon(format, size, data, n, code, true);
}

}  // namespace nx_typemgr

using nx_typemgr::kOrderFormCodeSet;

// Hashes count characters, or up to the end for -1, by h = 9 * h + value. Null strings share one
// fixed hash, whatever their text.
u32 HashString(u8 codeSet, u8 language, const char* text, short count, u8 format) {
  if (language == NxLANG_NULL_STRING ||
      (language == NxLANG_NONE && codeSet == kOrderFormCodeSet)) {
    return NxNULL_STRING_HASH;
  }
  if (count == 0 || count < -1 || text == nullptr) return 0;
  u32 h = 0;
  if (codeSet == NxCODESET_NONE) {
    const u8* p = reinterpret_cast<const u8*>(text);
    bool ended = false;
    for (int i = 0; count == -1 ? !ended : i < count; ++i) {
      // After the terminating zero nothing more is read, and the remaining positions count as 0.
      // "A" with count 3 gives 65, 585, 5265.
      const u8 c = ended ? 0 : p[i];
      if (c == 0) {
        ended = true;
        if (count == -1) break;
      }
      h = 9 * h + c;
    }
    return h;
  }
  NxStringIterator it(text, codeSet, language, format);
  for (int i = 0; count == -1 || i < count; ++i) {
    const u16 order = it.GetNextOrder(1);
    if (order == 0 && count == -1) break;
    // The script is asked for after the order is read, since it can change from character to
    // character.
    h = 9 * h + (order == 0 ? 0 : nxstring_internal::CharacterKey(order, it.GetScript()));
  }
  return h;
}

namespace {

template <class Unit>
u32 HashUnits(const Unit* p, u32 mask) {
  u32 h = 0;
  // Signed bytes are widened with their sign before masking: 0xE4 becomes 0xFFFFFFE4 under the
  // full mask and 100 under mask 127.
  for (; *p != 0; ++p) h = 9 * h + (static_cast<u32>(static_cast<int>(*p)) & mask);
  return h;
}

// Works on raw code units without order values or scripts, so its results must not be mixed with
// those of HashString.
u32 QuickHash(const NxString& s, u32 mask) {
  if (s.GetCodeSet() == NxCODESET_UNICODE) {
    return HashUnits(reinterpret_cast<const unsigned short*>(s.StrGet()), mask);
  }
  return HashUnits(reinterpret_cast<const signed char*>(s.StrGet()), mask);
}

}  // namespace

u32 HashNxString(const NxString& s) { return QuickHash(s, 0xFFFFFFFFu); }

u32 HashNxString7(const NxString& s) { return QuickHash(s, 127); }

// Answers the character index of the first wildcard or -1, and its byte offset through
// bytePosition. A negative maxChars searches to the end of the text.
int NxStrWild(u8 codeSet, u8 language, const char* text, u16 noQuestion, short maxChars,
              short* bytePosition, u8 format) {
  if (bytePosition != nullptr) *bytePosition = -1;
  if (text == nullptr) return -1;
  if (codeSet == NxCODESET_NONE) {
    if (maxChars == 0 || text[0] == 0) return -1;
    for (int i = 0; maxChars < 0 || i < maxChars; ++i) {
      const char c = text[i];
      if (c == 0) return -1;
      if (c == '*' || (noQuestion == 0 && c == '?')) {
        if (bytePosition != nullptr) *bytePosition = static_cast<short>(i);
        return i;
      }
    }
    return -1;
  }
  const int w = GetCSSize(codeSet);
  const u16 asterisk = NxString::GetAsterisk();
  const u16 question = NxString::GetQuestion();
  NxStringIterator it(text, codeSet, language, format);
  for (int i = 0; maxChars < 0 || i < maxChars; ++i) {
    // The position is saved first because GetNextOrder moves past the character.
    const char* at = it.GetPosition();
    const u16 order = it.GetNextOrder(0);
    if (order == 0) break;
    if (order == asterisk || (noQuestion == 0 && order == question)) {
      const short offset = static_cast<short>(at - text);
      if (bytePosition != nullptr) *bytePosition = offset;
      // Turns the byte offset into a character index: offset 6 at width 2 is character 3.
      return offset / w;
    }
  }
  return -1;
}

// Maps the start of a string to a number for position estimates, with earlier characters weighing
// more. The order path advances the caller's iterator; the byte path only looks at its position.
double EvalString(NxStringIterator& iterator, u16 maxChars) {
  if (iterator.GetCodeSet() == NxCODESET_NONE) {
    const u8* p = reinterpret_cast<const u8*>(iterator.GetPosition());
    u32 b[4] = {0, 0, 0, 0};
    bool ended = p == nullptr;
    for (u32 i = 0; i < 4 && i < maxChars && !ended; ++i) {
      if (p[i] == 0) {
        ended = true;
      } else {
        // Capping at 127 keeps each character within its seven bits, so it cannot spill into the
        // one before. "AB" gives 65 * 2^21 + 66 * 2^14 = 137396224.
        b[i] = p[i] > 127 ? 127 : p[i];
      }
    }
    return static_cast<double>(b[0] * (1u << 21) + b[1] * (1u << 14) + b[2] * (1u << 7) + b[3]);
  }
  const u32 script = iterator.GetScript() & 127u;
  u32 k[3] = {0, 0, 0};
  int found = 0;
  for (u32 i = 0; i < maxChars && found < 3; ++i) {
    const u16 order = iterator.GetNextOrder(1);
    if (order == 0) break;
    // Lower orders are skipped without using up one of the three places, though they still count
    // towards maxChars.
    if (order > 16127) {
      k[found++] = (nxstring_internal::CharacterKey(order, iterator.GetScript()) >> 8) & 0xFFFF;
    }
  }
  return (static_cast<double>(script) * 65536.0 + k[0]) * 4294967296.0 + k[1] * 65536.0 + k[2];
}

// Answers 1 if the pattern covers the whole text. On a mismatch it returns to the last '*' only,
// which is enough because earlier ones have already matched as early as possible. For "a*bc" and
// "abbc", the star first absorbs nothing, fails at the second 'b', then absorbs one 'b' and
// matches.
int strwild(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 0;
  const char* starPattern = nullptr;  // just after the last '*'
  const char* starText = nullptr;     // where that '*' began to absorb
  const char* p = pattern;
  const char* t = text;
  for (;;) {
    if (*p == '*') {
      starPattern = ++p;
      starText = t;
      continue;
    }
    bool match = false;
    const char* next = p;
    if (*t != 0 && *p != 0) {
      if (*p == '?') {
        match = true;
        next = p + 1;
      } else if (*p == '\\') {
        if (p[1] == 0) return 0;  // a lone backslash ends the pattern
        char c = p[1];
        // After a backslash, r, t and n stand for control characters; any other character stands
        // for itself, so "\*" matches a plain star.
        if (c == 'r') c = '\r';
        if (c == 't') c = '\t';
        if (c == 'n') c = '\n';
        match = *t == c;
        next = p + 2;
      } else {
        match = *t == *p;
        next = p + 1;
      }
    }
    if (match) {
      p = next;
      ++t;
      continue;
    }
    if (*t == 0 && *p == 0) return 1;
    // Without a '*' to fall back on, or with no text left for it to absorb, the mismatch is final.
    if (starPattern == nullptr || *starText == 0) return 0;
    // The last '*' absorbs one more character.
    p = starPattern;
    t = ++starText;
  }
}

// Finds the first character that strwild treats specially, the backslash included. Both a null
// text and a text without such characters give -1.
int strwc(const char* text) {
  if (text == nullptr) return -1;
  for (int i = 0; text[i] != 0; ++i) {
    if (text[i] == '*' || text[i] == '?' || text[i] == '\\') return i;
  }
  return -1;
}
