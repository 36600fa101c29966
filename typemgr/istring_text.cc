// The text editing shared by NxIString and NxCaseIString.
#include <cstdlib>
#include <cstring>

#include "inc/nxistr.h"
#include "inc/nxstring.h"
#include "inc/tools/nxmemory.h"
#include "typemgr/istring_internal.h"

namespace nx_istring {

namespace text {

// A null text counts as length 0, so the editing functions can treat an empty text like any other.
size_t Length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

char* Duplicate(const char* s, size_t n) {
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(n + 1));
    return nullptr;
  }
  if (n > 0) std::memcpy(copy, s, n);
  copy[n] = 0;
  return copy;
}

namespace {

// Takes `replacement` (or none) as the text.
void Take(char*& text, char* replacement) {
  std::free(text);
  text = replacement;
}

}  // namespace

// The copy is made before Take frees the old text, so s may point into text itself. A null or
// empty s leaves text null.
void Assign(char*& text, const char* s) {
  if (s == text) return;
  const size_t n = Length(s);
  Take(text, n == 0 ? nullptr : Duplicate(s, n));
}

// Overwrites in place and never lengthens the text: with "abcdef", other "XYZ" and pos 4, n is
// clipped from 3 to 2 and the result is "abcdXY".
void Replace(char* text, const char* other, u16 pos) {
  const size_t len = Length(text);
  if (pos > len) return;
  size_t n = Length(other);
  if (n > len - pos) n = len - pos;
  if (n > 0) std::memmove(text + pos, other, n);
}

// The caller frees the result. A pos equal to the length gives an empty one-byte buffer; a pos
// beyond it, or n of 0, gives null.
char* Copy(const char* text, u16 pos, u16 n) {
  const size_t len = Length(text);
  if (pos > len || n == 0) return nullptr;
  size_t take = len - pos;
  if (take > n) take = n;
  return Duplicate(text + pos, take);
}

void Cut(char*& text, u16 pos, u16 n) {
  const size_t len = Length(text);
  if (pos > len || n == 0) return;
  size_t cut = len - pos;
  if (cut > n) cut = n;
  // Nothing would be left, so the text goes back to null instead of becoming a buffer with only a
  // zero byte.
  if (cut == len) {
    Take(text, nullptr);
    return;
  }
  // The + 1 takes the zero byte along: cutting 2 bytes at pos 1 of "abcdef" moves the 4 bytes of
  // "def" and its zero, giving "adef".
  std::memmove(text + pos, text + pos + cut, len - pos - cut + 1);
}

void Insert(char*& text, const char* other, u16 pos) {
  const size_t n = Length(other);
  if (n == 0) return;
  if (text == nullptr) {
    text = Duplicate(other, n);
    return;
  }
  const size_t len = Length(text);
  if (pos > len) pos = static_cast<u16>(len);
  char* joined = static_cast<char*>(std::malloc(len + n + 1));
  if (joined == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(len + n + 1));
    return;
  }
  // The old text is freed only by Take, after all three copies, so other may point into text. When
  // the allocation fails, text stays as it was.
  std::memcpy(joined, text, pos);
  std::memcpy(joined + pos, other, n);
  std::memcpy(joined + pos + n, text + pos, len - pos + 1);
  Take(text, joined);
}

int SubStringPos(const char* text, const char* other) {
  const size_t len = Length(text);
  const size_t n = Length(other);
  if (n > len) return -1;
  // An empty other is found at 0, even in an empty text.
  if (n == 0) return 0;
  for (size_t i = 0; i + n <= len; ++i) {
    if (nxstrcmp(text + i, other, static_cast<int>(n)) == 0) return static_cast<int>(i);
  }
  return -1;
}

void Expand(char*& text, u16 n, char c) {
  const size_t len = Length(text);
  if (len >= n) return;
  char* grown = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (grown == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(n) + 1);
    return;
  }
  if (len > 0) std::memcpy(grown, text, len);
  std::memset(grown + len, c, n - len);
  grown[n] = 0;
  Take(text, grown);
}

void Fill(char*& text, u16 n, char c) {
  if (n == 0) return;
  if (Length(text) < n) {
    Expand(text, n, c);
    if (Length(text) < n) return;  // could not grow
  }
  std::memset(text, c, n);
}

void Append(char*& text, const char* other) {
  Insert(text, other, static_cast<u16>(Length(text) > 0xFFFF ? 0xFFFF : Length(text)));
}

// Works in disk format because there the letter pairs lie 0x20 apart. Text byte 0xD8 becomes disk
// byte 0xC4, then 0xE4, and is decoded to 0xCC. 0xD7 is a sign, not a letter, and the pairs
// 0x8C/0x9C and 0x9F/0xFF do not follow the 0x20 rule.
void ToLower(char* text) {
  const size_t n = Length(text);
  EncodeInPlace(text, n);
  for (size_t i = 0; i < n; ++i) {
    const u8 b = static_cast<u8>(text[i]);
    if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7)) {
      text[i] = static_cast<char>(b + 0x20);
    } else if (b == 0x8C) {
      text[i] = static_cast<char>(0x9C);
    } else if (b == 0x9F) {
      text[i] = static_cast<char>(0xFF);
    }
  }
  DecodeInPlace(text, n);
}

void ToUpper(char* text) {
  const size_t n = Length(text);
  EncodeInPlace(text, n);
  for (size_t i = 0; i < n; ++i) {
    const u8 b = static_cast<u8>(text[i]);
    // 0xDF is below the range and stays as it is, having no capital in this format; 0xF7 is the
    // division sign.
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) {
      text[i] = static_cast<char>(b - 0x20);
    } else if (b == 0x9C) {
      text[i] = static_cast<char>(0x8C);
    } else if (b == 0xFF) {
      text[i] = static_cast<char>(0x9F);
    }
  }
  DecodeInPlace(text, n);
}

void ReplaceByte(char* text, char from, char to) {
  for (size_t i = 0, n = Length(text); i < n; ++i) {
    if (text[i] == from) text[i] = to;
  }
}

double ToDouble(const char* text) { return text == nullptr ? 0.0 : std::strtod(text, nullptr); }

long long ToLongLong(const char* text) {
  return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}

long ToLong(const char* text) { return text == nullptr ? 0 : std::strtol(text, nullptr, 10); }

}  // namespace text

}  // namespace nx_istring
