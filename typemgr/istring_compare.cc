// Comparison and wildcard matching of the dictionary-order strings by their
// sort bytes.
#include <cstdlib>
#include <memory>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "inc/nxstringfuncs.h"
#include "typemgr/istring_internal.h"

namespace {

using MapByteFunc = void (*)(u8 b, u8& primary, u8& second);

// Steps one text unit by unit as a comparison reads it: sort bytes as they
// stand (state 0x80), or each byte, translated into disk format unless the
// state has 0x40, mapped to its primary with an extra sort byte pending.
class UnitReader {
 public:
  UnitReader(const char* text, u8 state, MapByteFunc map, bool accents)
      : p_(reinterpret_cast<const u8*>(text)), state_(state), map_(map), accents_(accents) {}

  // The next unit; 0 once the text has ended.
  int Next() {
    if (pending_ != 0) {
      const int u = pending_;
      pending_ = 0;
      return u;
    }
    const u8 b = *p_;
    if (b == 0) return 0;
    ++p_;
    if ((state_ & NxISTR_SORTBYTES) != 0) return b;
    u8 primary = 0;
    u8 second = 0;
    map_((state_ & NxISTR_DISKFORMAT) != 0 ? b : _NxConvertToDiskFormat(b), primary, second);
    if (accents_) {
      // Accents count: an accent class raises the primary, an expansion
      // sorts just before its primary and loses its extra byte.
      if (second == 0) return primary;
      if (second <= nx_istring::kLastAccentClass) return primary + second;
      return primary - 1;
    }
    if (second > nx_istring::kLastAccentClass) pending_ = second;
    return primary;
  }

 private:
  const u8* p_;
  u8 state_;
  MapByteFunc map_;
  bool accents_;
  int pending_ = 0;
};

int CompareUnits(const char* text1, const char* text2, u16 n, u8 state1, u8 state2, MapByteFunc map,
                 bool accents) {
  if (text2 == nullptr) return text1 != nullptr ? 1 : 0;
  if (text1 == nullptr) return -1;
  if (text1[0] == 0) return -static_cast<int>(static_cast<u8>(text2[0]));
  if (text2[0] == 0) return static_cast<u8>(text1[0]);
  UnitReader r1(text1, state1, map, accents);
  UnitReader r2(text2, state2, map, accents);
  const u32 units = n == 0 ? 0xFFFF : n;
  for (u32 i = 0; i < units; ++i) {
    const int u1 = r1.Next();
    const int u2 = r2.Next();
    if (u1 != u2 || u1 == 0) return u1 - u2;
  }
  return 0;
}

// A text in disk format: the text itself when its state says it is, else
// an encoded copy held by `owner`. Null when the copy cannot be made.
using CharBuffer = std::unique_ptr<char, decltype(&std::free)>;

const char* InDiskFormat(const char* text, u8 state, CharBuffer& owner) {
  if (text == nullptr || (state & NxISTR_DISKFORMAT) != 0) return text;
  owner.reset(nx_istring::EncodedCopy(text));
  return owner.get();
}

}  // namespace

int nxistrcmp(const char* text1, const char* text2, u16 n, u8 state1, u8 state2) {
  return CompareUnits(text1, text2, n, state1, state2, &_NxIMapByte, false);
}

int nxcaseistrcmp(const char* text1, const char* text2, u16 n, u8 state1, u8 state2) {
  return CompareUnits(text1, text2, n, state1, state2, &_NxCaseIMapByte,
                      (state1 & NxISTR_ACCENTS) != 0);
}

// Disk-format translation leaves every byte below 0x80 as it is and maps the
// upper half onto itself, so the wildcard characters keep their positions:
// the first wildcard of the translated copy is that of the text.
int istrwc(const char* text, u8 /*flags*/) { return strwc(text); }

int caseistrwc(const char* text, u8 /*flags*/) { return strwc(text); }

int istrwild(const char* pattern, const char* text, u8 patternState, u8 textState) {
  CharBuffer patternCopy(nullptr, &std::free);
  CharBuffer textCopy(nullptr, &std::free);
  const char* p = InDiskFormat(pattern ? pattern : "", patternState, patternCopy);
  const char* t = InDiskFormat(text ? text : "", textState, textCopy);
  if (p == nullptr || t == nullptr) return 0;
  return strwild(p, t);
}

int caseistrwild(const char* pattern, const char* text, u8 patternState, u8 textState) {
  CharBuffer patternCopy(nullptr, &std::free);
  CharBuffer textCopy(nullptr, &std::free);
  const u8* p =
      reinterpret_cast<const u8*>(InDiskFormat(pattern ? pattern : "", patternState, patternCopy));
  const u8* t = reinterpret_cast<const u8*>(InDiskFormat(text ? text : "", textState, textCopy));
  if (p == nullptr || t == nullptr) return 0;
  const bool patternMapped = (patternState & NxISTR_SORTBYTES) != 0;
  const bool textMapped = (textState & NxISTR_SORTBYTES) != 0;
  const u8* starP = nullptr;  // pattern after the last '*'
  const u8* starT = nullptr;  // text position where that '*' resumes
  for (;;) {
    u8 c = *p;
    const u8 tc = *t;
    if (c == 0 && tc == 0) return 1;
    ++p;
    if (c == '?') {
      if (textMapped) return 1;  // a key cannot tell one character from two sort bytes
      if (tc == 0) return 0;
      ++t;
      continue;
    }
    if (c == '*') {
      starP = p;
      starT = t;
      continue;
    }
    if (c == '\\') {
      const u8 e = *p;
      if (e == 0) return 0;
      ++p;
      c = e == 'r' ? '\r' : e == 't' ? '\t' : e == 'n' ? '\n' : e;
    }
    u8 cp = c;
    u8 cs = 0;
    if (!patternMapped) _NxCaseIMapByte(c, cp, cs);
    u8 tp = tc;
    u8 ts = 0;
    if (!textMapped) _NxCaseIMapByte(tc, tp, ts);
    if (cp == tp && cs == ts) {
      if (tc != 0) ++t;
      continue;
    }
    if (!textMapped || patternMapped || cp != tp) {
      if (tc == 0) return 0;
      if (starP == nullptr) return 0;
      t = ++starT;
      p = starP;
      continue;
    }
    // A key against a pattern character of the same primary: a key holds no
    // accent classes, and an expansion cannot be followed further.
    if (cs > nx_istring::kLastAccentClass) return 1;
    ++t;
  }
}
