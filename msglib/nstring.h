// The message library's own string, date-time record and text comparisons.
// Texts are byte strings ended by a zero byte; nothing here knows code sets.
#pragma once

#include <cstdint>

#include "msglib/qa_codes.h"

// Plain comparison of two zero-terminated texts as unsigned bytes: the
// difference of the first two bytes that differ (a's minus b's), 0 when
// equal. n above 0 compares at most n bytes, n 0 the whole texts. A null
// text is the empty text; against a non-empty one it answers -1 or 1.
QA_EXPORT int nxstrcmp(const char* a, const char* b, int n);

// Compares text against pattern. With (mode & 0x110) != 0 the comparison is
// plain (nxstrcmp); otherwise "?" in the pattern matches any one character
// and "*" any run of characters. n 0 answers 0, n -1 means no limit,
// otherwise the texts are equal once n text characters have matched.
// The last two arguments are not used.
QA_EXPORT int NxStrCmp(const char* text, const char* pattern, int mode, int n,
                       const void* unused1 = nullptr, const void* unused2 = nullptr);

// A date and time as given, not validated.
struct QA_EXPORT NDateTime {
  std::int16_t year = 0;
  std::int8_t month = 0;
  std::int8_t day = 0;
  std::int8_t hour = 0;
  std::int8_t minute = 0;
  std::int8_t second = 0;
  std::int32_t subSecond = 0;

  NDateTime() = default;
  NDateTime(int year, int month, int day, int hour, int minute, int second, int subSecond);
  NDateTime(const NDateTime&) = default;
  NDateTime& operator=(const NDateTime&) = default;

  // Stores the fields and answers subSecond.
  int Set(int year, int month, int day, int hour, int minute, int second, int subSecond);
};

// A text in an owned buffer of at most kMaxSize bytes: every edit that
// would need more keeps the first kMaxSize - 1 characters. A string without
// buffer is the empty text; texts handed out are never null.
// Not thread-safe; one string is used by one thread at a time.
class QA_EXPORT NString {
 public:
  static constexpr int kMaxSize = 65533;        // buffer bytes, zero included
  static constexpr int kMaxLength = kMaxSize - 1;

  // The default compare mode: plain comparison.
  static int GetDefaultCmpOp() { return 16; }

  NString() = default;
  NString(const char* text, int n = -1);  // n -1: up to the zero byte
  NString(const NString& other);
  NString(char ch);
  NString(double value);
  NString(float value);
  NString(unsigned long value);
  NString(unsigned long long value);
  NString(long value);
  NString(long long value);
  NString(int value);
  NString(short value);
  NString(unsigned int value);
  NString(unsigned short value);
  ~NString();

  NString& operator=(const NString& other);
  NString& operator=(const char* text);

  // Appends the text the matching constructor makes.
  NString& operator<<(const char* text);
  NString& operator<<(const NString& other);
  NString& operator<<(char ch);
  NString& operator<<(double value);
  NString& operator<<(float value);
  NString& operator<<(unsigned long value);
  NString& operator<<(unsigned long long value);
  NString& operator<<(long value);
  NString& operator<<(long long value);
  NString& operator<<(int value);
  NString& operator<<(short value);
  NString& operator<<(unsigned int value);
  NString& operator<<(unsigned short value);
  NString& operator+=(const NString& other);

  // Takes over other's buffer, leaving other empty.
  void Destruct(NString& other);
  // Frees the buffer; the string is empty.
  void Destroy();

  const char* StrGet() const;
  operator const char*() const { return StrGet(); }
  int NullLen() const { return 1; }
  int Len() const;
  bool IsEmpty() const { return text_ == nullptr || text_[0] == 0; }
  bool operator!() const { return IsEmpty(); }
  int AllocatedSize() const { return size_; }

  // The byte at pos as an unsigned value; 0 at the length, -1 outside.
  int operator[](int pos) const;

  // 0 and the number read (automatic base, Atol base 10), or -1 when the
  // text does not start with a digit or "-"; value is 0 then.
  int Strtol(int& value) const;
  int Atol(int& value) const;

  explicit operator short() const;
  explicit operator int() const;
  explicit operator long long() const;
  explicit operator double() const;

  // NxStrCmp of this text against other's; mode -1 is the default mode.
  int Compare(const NString& other, int n = -1, int mode = -1) const;
  bool operator==(const NString& other) const;
  bool operator==(const char* other) const { return Compare(NString(other)) == 0; }
  int operator!=(const NString& other) const { return Compare(other); }
  bool operator<(const NString& other) const { return Compare(other) < 0; }
  bool operator<=(const NString& other) const { return Compare(other) <= 0; }
  bool operator>(const NString& other) const { return Compare(other) > 0; }
  bool operator>=(const NString& other) const { return Compare(other) >= 0; }

  // Removes count characters at pos; -1 or past the end: the rest.
  void Cut(int pos, int count);
  // Appends ch until the string has length characters.
  void Expand(int length, char ch);
  // The string becomes length copies of ch.
  void Fill(int length, char ch);
  // Overwrites from pos on with str, never past the current end.
  void Replace(const char* str, int pos);
  // Inserts str at pos when pos is at most the length.
  void Insert(const char* str, int pos);
  NString Copy(int pos, int count) const;
  NString Left(int n) const;
  NString Right(int n) const;

  // Copies length bytes; the middle arguments are not used.
  static void* NxMemCpy(void* dst, const void* src, int unused1, int unused2, int length);

  // The library's one empty string.
  static const NString& EmptyString();

 private:
  // Makes the string the concatenation of the given pieces, cut to
  // kMaxLength characters.
  void Set(const char* a, int alen, const char* b = nullptr, int blen = 0, const char* c = nullptr,
           int clen = 0);
  void Append(const char* s, int len);

  char* text_ = nullptr;
  std::uint16_t size_ = 0;  // buffer bytes, terminating zero included
};

QA_EXPORT NString operator+(const NString& a, const NString& b);
