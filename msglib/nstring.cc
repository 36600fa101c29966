/*
 * Implements a string that owns a zero-terminated heap buffer, or none at all when empty, plus the
 * exact and wildcard compares it uses. Most changes go through Set, which builds the new buffer
 * from up to three pieces before freeing the old one, so pieces may point into the string itself.
 * Lengths are cut to kMaxLength without an error. Numbers become strings through the constructors,
 * and the << operators reuse these, so both give the same text.
 */
#include "msglib/nstring.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// What a string without buffer hands out.
char sharedEmptyText[1] = {0};

// Room for any number the constructors convert.
constexpr int kNumberText = 40;

// A negative n means the whole text, otherwise at most n bytes are counted: "abc" gives 2 for n =
// 2 and 3 for n = 10. memchr keeps the search within n, so a text of n bytes needs no terminator.
int TextLength(const char* s, int n) {
  if (s == nullptr || n == 0) return 0;
  if (n < 0) return static_cast<int>(std::strlen(s));
  const void* end = std::memchr(s, 0, static_cast<size_t>(n));
  return end ? static_cast<int>(static_cast<const char*>(end) - s) : n;
}

template <typename... Args>
NString FormatNumber(const char* format, Args... args) {
  char buffer[kNumberText];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return NString(buffer);
}

}  // namespace

// Null equals the empty text, and n <= 0 means no limit. Bytes compare as unsigned, so those above
// 127 sort behind ASCII.
int nxstrcmp(const char* a, const char* b, int n) {
  if (b == nullptr) return (a != nullptr && a[0] != 0) ? 1 : 0;
  if (a == nullptr) return b[0] != 0 ? -1 : 0;
  const auto* ua = reinterpret_cast<const unsigned char*>(a);
  const auto* ub = reinterpret_cast<const unsigned char*>(b);
  for (int i = 0; n <= 0 || i < n; ++i) {
    if (ua[i] != ub[i]) return ua[i] - ub[i];
    if (ua[i] == 0) break;
  }
  return 0;
}

// Wildcard match of text against pattern. A "*" remembers where in the text
// its match may start (the restart point); a later mismatch, or a pattern
// that ends while text is left, goes back to the last "*" and tries its
// next pattern character one place further on.
static int WildcardCompare(const unsigned char* text, const unsigned char* pattern, int n) {
  const unsigned char* t = text;
  const unsigned char* p = pattern;
  const unsigned char* afterStar = nullptr;  // pattern behind the last "*"
  const unsigned char* restart = nullptr;    // where its match is searched from
  for (;;) {
    // n counts text bytes consumed; once they have matched, the rest of the pattern does not
    // matter.
    if (n >= 0 && t - text >= n) return 0;
    bool retry = false;
    if (*p == '*') {
      while (*p == '*') ++p;
      // A trailing "*" accepts whatever text is left.
      if (*p == 0) return 0;
      afterStar = p;
      restart = t;
      retry = true;
    } else if (*p == 0) {
      // Both at their end is a match. Text left over without an earlier "*" makes the text the
      // greater one.
      if (*t == 0 || afterStar == nullptr) return *t;
      retry = true;
    } else if (*p == '?') {
      if (*t == 0) return -1;
      ++t;
      ++p;
    } else if (*p == *t) {
      ++t;
      ++p;
    } else if (afterStar == nullptr) {
      return *t - *p;
    } else {
      retry = true;
    }
    if (!retry) continue;
    // Search the text from the restart point for the character behind "*".
    if (*restart == 0) return -1;
    // Text "abcbd" with pattern "a*bd": the first try pairs "b" at 1 and fails on "c". The next
    // search, from 2, finds "b" at 3, and "d" then matches.
    const unsigned char* found = restart;
    if (*afterStar != '?') {
      while (*found != 0 && *found != *afterStar) ++found;
      // The character occurs nowhere in the remaining text, so no later start could succeed
      // either.
      if (*found == 0) return -static_cast<int>(*afterStar);
    }
    t = found + 1;
    p = afterStar + 1;
    // Moving on by at least one place per retry guarantees that the loop ends.
    ++restart;
  }
}

int NxStrCmp(const char* text, const char* pattern, int mode, int n, const void*, const void*) {
  if (n == 0) return 0;
  // Either bit of 0x110 selects the exact compare. "No limit" is 0 for nxstrcmp but -1 for
  // WildcardCompare, hence the two conversions of a negative n.
  if ((mode & 0x110) != 0) return nxstrcmp(text, pattern, n < 0 ? 0 : n);
  if (pattern == nullptr) return (text != nullptr && text[0] != 0) ? 1 : 0;
  if (text == nullptr) return pattern[0] != 0 ? -1 : 0;
  return WildcardCompare(reinterpret_cast<const unsigned char*>(text),
                         reinterpret_cast<const unsigned char*>(pattern), n < 0 ? -1 : n);
}

NDateTime::NDateTime(int y, int mo, int d, int h, int mi, int s, int sub) {
  Set(y, mo, d, h, mi, s, sub);
}

// Values are narrowed to the field types without a range check, and the answer is sub unchanged.
int NDateTime::Set(int y, int mo, int d, int h, int mi, int s, int sub) {
  year = static_cast<std::int16_t>(y);
  month = static_cast<std::int8_t>(mo);
  day = static_cast<std::int8_t>(d);
  hour = static_cast<std::int8_t>(h);
  minute = static_cast<std::int8_t>(mi);
  second = static_cast<std::int8_t>(s);
  subSecond = sub;
  return sub;
}

// ---- NString

NString::NString(const char* text, int n) { Set(text, TextLength(text, n)); }
NString::NString(const NString& other) { Set(other.text_, other.Len()); }
NString::NString(char ch) {
  // A zero character gives the empty string, so appending one with << changes nothing.
  if (ch != 0) Set(&ch, 1);
}
// Seventeen significant digits are enough to read the same double back. A float is widened first
// and shows its exact digits: 0.1f becomes "0.10000000149011612".
NString::NString(double value) : NString(FormatNumber("%.17g", value)) {}
NString::NString(float value) : NString(FormatNumber("%.17g", static_cast<double>(value))) {}
NString::NString(unsigned long value) : NString(FormatNumber("%lu", value)) {}
NString::NString(unsigned long long value) : NString(FormatNumber("%llu", value)) {}
NString::NString(long value) : NString(FormatNumber("%ld", value)) {}
NString::NString(long long value) : NString(FormatNumber("%lld", value)) {}
NString::NString(int value) : NString(FormatNumber("%d", value)) {}
NString::NString(short value) : NString(FormatNumber("%d", static_cast<int>(value))) {}
NString::NString(unsigned int value) : NString(FormatNumber("%u", value)) {}
NString::NString(unsigned short value) : NString(FormatNumber("%d", static_cast<int>(value))) {}

NString::~NString() { Destroy(); }

NString& NString::operator=(const NString& other) {
  if (&other != this) Set(other.text_, other.Len());
  return *this;
}

NString& NString::operator=(const char* text) {
  // Assigning the string's own buffer changes nothing and is skipped. A pointer into its middle
  // works too, because Set copies before it frees.
  if (text_ == nullptr || text != text_) Set(text, TextLength(text, -1));
  return *this;
}

void NString::Set(const char* a, int alen, const char* b, int blen, const char* c, int clen) {
  int total = alen + blen + clen;
  if (total > kMaxLength) total = kMaxLength;
  char* fresh = nullptr;
  if (total > 0) {
    fresh = new char[static_cast<size_t>(total) + 1];
    int at = 0;
    for (auto [s, len] : {std::pair{a, alen}, std::pair{b, blen}, std::pair{c, clen}}) {
      // Pieces are taken in order until total is used up, so an overlong result loses its end.
      int take = len < total - at ? len : total - at;
      if (take > 0) std::memcpy(fresh + at, s, static_cast<size_t>(take));
      if (take > 0) at += take;
    }
    fresh[total] = 0;
  }
  // Freed only now, since Cut, Insert and Append pass pieces of this very buffer.
  delete[] text_;
  text_ = fresh;
  // size_ includes the zero byte and is 0 without a buffer.
  size_ = static_cast<std::uint16_t>(fresh ? total + 1 : 0);
}

void NString::Append(const char* s, int len) {
  if (len <= 0) return;
  Set(text_, Len(), s, len);
}

NString& NString::operator<<(const char* text) {
  Append(text, TextLength(text, -1));
  return *this;
}
NString& NString::operator<<(const NString& other) {
  // A copy first: other may be this string.
  NString tail(other);
  Append(tail.text_, tail.Len());
  return *this;
}
NString& NString::operator<<(char ch) { return *this << NString(ch); }
NString& NString::operator<<(double v) { return *this << NString(v); }
NString& NString::operator<<(float v) { return *this << NString(v); }
NString& NString::operator<<(unsigned long v) { return *this << NString(v); }
NString& NString::operator<<(unsigned long long v) { return *this << NString(v); }
NString& NString::operator<<(long v) { return *this << NString(v); }
NString& NString::operator<<(long long v) { return *this << NString(v); }
NString& NString::operator<<(int v) { return *this << NString(v); }
NString& NString::operator<<(short v) { return *this << NString(v); }
NString& NString::operator<<(unsigned int v) { return *this << NString(v); }
NString& NString::operator<<(unsigned short v) { return *this << NString(v); }
NString& NString::operator+=(const NString& other) { return *this << other; }

NString operator+(const NString& a, const NString& b) {
  NString sum(a);
  sum += b;
  return sum;
}

// Takes over the buffer of other without copying and leaves other empty. The test for the same
// object keeps the string from freeing the text it is about to take.
void NString::Destruct(NString& other) {
  if (&other == this) return;
  delete[] text_;
  text_ = other.text_;
  size_ = other.size_;
  other.text_ = nullptr;
  other.size_ = 0;
}

void NString::Destroy() {
  delete[] text_;
  text_ = nullptr;
  size_ = 0;
}

// Never null. Strings without buffer share one static byte.
const char* NString::StrGet() const { return text_ ? text_ : sharedEmptyText; }

// Counts up to the first zero byte and does not use size_, so it can be less than the room
// allocated.
int NString::Len() const { return text_ ? static_cast<int>(std::strlen(text_)) : 0; }

int NString::operator[](int pos) const {
  int len = Len();
  if (pos < 0 || pos > len) return -1;
  // The position of the terminator is valid and needs no buffer. Other bytes come back as 0 to 255
  // and cannot be confused with the -1 for a bad position.
  if (pos == len) return 0;
  return static_cast<unsigned char>(text_[pos]);
}

// value := the number the text starts with, read in base; -1 (value 0)
// when it starts with neither a digit nor "-".
static int ReadLeadingNumber(const char* s, int base, int& value) {
  value = 0;
  if (!(s[0] >= '0' && s[0] <= '9') && s[0] != '-') return -1;
  value = static_cast<int>(std::strtol(s, nullptr, base));
  return 0;
}

// Base 0 honours prefixes, so "0x10" gives 16 and "010" gives 8; Atol reads the same texts as 0
// and 10. Leading blanks or "+" are refused by both.
int NString::Strtol(int& value) const { return ReadLeadingNumber(StrGet(), 0, value); }
int NString::Atol(int& value) const { return ReadLeadingNumber(StrGet(), 10, value); }

// Unlike Strtol, the conversions skip leading blanks and give 0 when there is no number. short and
// int follow prefixes, long long reads decimal only.
NString::operator short() const { return static_cast<short>(std::strtol(StrGet(), nullptr, 0)); }
NString::operator int() const { return static_cast<int>(std::strtol(StrGet(), nullptr, 0)); }
NString::operator long long() const { return std::strtoll(StrGet(), nullptr, 10); }
NString::operator double() const { return std::strtod(StrGet(), nullptr); }

int NString::Compare(const NString& other, int n, int mode) const {
  // other is the pattern, so in a wildcard mode the order matters: "abc" matches "a*", but "a*"
  // does not match "abc".
  return NxStrCmp(StrGet(), other.StrGet(), mode == -1 ? GetDefaultCmpOp() : mode, n);
}

bool NString::operator==(const NString& other) const {
  return &other == this || Compare(other) == 0;
}

void NString::Cut(int pos, int count) {
  int len = Len();
  if (pos < 0 || pos >= len) return;
  if (count == -1 || count > len - pos) count = len - pos;
  if (count <= 0) return;
  // Joins what lies before and behind the gap: cutting 2 at position 1 from "abcd" leaves "ad".
  Set(text_, pos, text_ + pos + count, len - pos - count);
}

void NString::Expand(int length, char ch) {
  int len = Len();
  if (length > kMaxLength) length = kMaxLength;
  if (length <= len) return;
  NString tail;
  tail.Fill(length - len, ch);
  // The length is passed explicitly because tail.Len() would be 0 for a zero ch.
  Append(tail.text_, length - len);
}

void NString::Fill(int length, char ch) {
  if (length > kMaxLength) length = kMaxLength;
  if (length <= 0) {
    Destroy();
    return;
  }
  char* fresh = new char[static_cast<size_t>(length) + 1];
  // With a zero ch this reserves room only: the buffer exists, but Len() answers 0.
  std::memset(fresh, ch, static_cast<size_t>(length));
  fresh[length] = 0;
  delete[] text_;
  text_ = fresh;
  size_ = static_cast<std::uint16_t>(length + 1);
}

void NString::Replace(const char* str, int pos) {
  int len = Len();
  if (str == nullptr || pos < 0 || pos >= len) return;
  // Overwrites without changing the length: "XYZ" at 2 in "abcd" gives "abXY". The check above
  // keeps len - pos positive, as a negative limit would mean all of str.
  int take = TextLength(str, len - pos);
  if (take > 0) std::memcpy(text_ + pos, str, static_cast<size_t>(take));
}

void NString::Insert(const char* str, int pos) {
  int len = Len();
  if (pos < 0 || pos > len) return;
  int add = TextLength(str, -1);
  if (add == 0) return;
  // "X" at 2 in "abcd" joins "ab", "X" and "cd". A position equal to the length appends.
  Set(text_, pos, str, add, text_ + pos, len - pos);
}

NString NString::Copy(int pos, int count) const {
  int len = Len();
  if (pos < 0 || pos >= len) return NString();
  if (count == -1 || count > len - pos) count = len - pos;
  // A negative count has to stop here, because the constructor would take it as "the whole text".
  if (count <= 0) return NString();
  return NString(text_ + pos, count);
}

NString NString::Left(int n) const {
  int len = Len();
  if (n > len) n = len;
  return n > 0 ? NString(text_, n) : NString();
}

NString NString::Right(int n) const {
  int len = Len();
  if (n > len) n = len;
  return n > 0 ? NString(text_ + len - n, n) : NString();
}

void* NString::NxMemCpy(void* dst, const void* src, int, int, int length) {
  // The two unnamed int parameters are ignored. The ranges must not overlap, as memcpy requires.
  if (length > 0) std::memcpy(dst, src, static_cast<size_t>(length));
  return dst;
}

namespace {
// Made at load, destroyed at exit.
const NString emptyString;
}  // namespace

const NString& NString::EmptyString() { return emptyString; }
