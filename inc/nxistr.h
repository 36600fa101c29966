// NxIString, the dictionary-order string, and the byte-string functions that
// both dictionary-order strings (NxIString and NxCaseIString) share: the disk
// format all their stored bytes pass through, and the sort bytes they are
// compared by.
//
// Every byte of a text is compared by one or two sort bytes of a fixed
// dictionary order (not the collation of NxString): NxIString puts each small
// letter directly before its capital (a < A < b < B ...) and ignores accents;
// ß sorts as "ss", œ as "oe", Œ as "OE".
//
// A value owns its zero-terminated text (C allocator; null for the empty
// string) and a state byte whose bits are the marker byte of a stored record:
// 0x80 the text is sort bytes (a key), 0x40 the text is already in disk
// format. Plain values, not synchronised: each thread works on its own.
#ifndef NX_INC_NXISTR_H_
#define NX_INC_NXISTR_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// State bits of a value, and marker bits of a stored record or key. Stored
// in every record of the two types: changing them breaks every database.
inline constexpr u8 NxISTR_SORTBYTES = 0x80;
inline constexpr u8 NxISTR_DISKFORMAT = 0x40;
inline constexpr u8 NxISTR_ACCENTS = 0x20;  // NxCaseIString only: compare with accents

// The members of the two dictionary-order strings: NxIString and
// NxCaseIString have one interface and differ only in their comparison
// (Cmp), so both classes declare their members through this macro (the
// type manager defines them once for both). S is the class.
#define NX_DECLARE_ISTRING_MEMBERS(S)                                                              \
 public:                                                                                           \
  S();                                                                                             \
  S(const char* text);                                                                             \
  /* n bytes as strncpy copies them, a zero byte at n; n = 0 gives no text. */                     \
  S(const char* text, u16 n);                                                                      \
  S(char c);                                                                                       \
  S(short value);                                                                                  \
  S(int value);                                                                                    \
  S(unsigned int value);                                                                           \
  S(long long value);                                                                              \
  S(unsigned long long value);                                                                     \
  S(double value);                                                                                 \
  /* Copies the text; the copy's state is 0. */                                                    \
  S(const S& other);                                                                               \
  ~S();                                                                                            \
                                                                                                   \
  /* Copies the text (none for null or empty); state 0. */                                         \
  S& operator=(const char* text);                                                                  \
  /* Copies text and state. */                                                                     \
  S& operator=(const S& other);                                                                    \
                                                                                                   \
  u16 Len() const;                                                                                 \
  /* 1 without text; an empty text held in a buffer is not "no text". */                           \
  int operator!() const { return _pText == nullptr; }                                              \
  /* REQUIRES: 0 <= i <= Len(). */                                                                 \
  char operator[](int i) const { return _pText[i]; }                                               \
  /* The text, null without one. */                                                                \
  const char* Text() const { return _pText; }                                                      \
  u8 GetState() const { return _nState; }                                                          \
  void SetState(u8 state) { _nState = state; }                                                     \
                                                                                                   \
  /* Editing; positions and counts in bytes. */                                                    \
  S& Replace(const S& other, u16 pos);                                                             \
  S Copy(u16 pos, u16 n) const;                                                                    \
  S& Cut(u16 pos, u16 n);                                                                          \
  S& Insert(const S& other, u16 pos);                                                              \
  /* The first position of other's bytes; -1 when none or other is longer. */                      \
  int SubStringPos(const S& other) const;                                                          \
  S& Expand(u16 n, char c);                                                                        \
  S& Fill(u16 n, char c);                                                                          \
  S& ToLower();                                                                                    \
  S& ToUpper();                                                                                    \
  S& SpaceToZero();                                                                                \
  S& ZeroToSpace();                                                                                \
  S& operator+=(const S& other);                                                                   \
                                                                                                   \
  operator double() const;                                                                         \
  operator long long() const;                                                                      \
  operator short() const;                                                                          \
  operator int() const;                                                                            \
                                                                                                   \
  int operator==(const S& other) const { return Cmp(other) == 0; }                                 \
  int operator!=(const S& other) const { return Cmp(other) != 0; }                                 \
  int operator<(const S& other) const { return Cmp(other) < 0; }                                   \
  int operator>(const S& other) const { return Cmp(other) > 0; }                                   \
  int operator<=(const S& other) const { return Cmp(other) <= 0; }                                 \
  int operator>=(const S& other) const { return Cmp(other) >= 0; }                                 \
                                                                                                   \
 private:                                                                                          \
  int Cmp(const S& other) const;                                                                   \
                                                                                                   \
  char* _pText;  /* owned; null without text */                                                    \
  u8 _nState;

class NX_EXPORT NxIString {
  NX_DECLARE_ISTRING_MEMBERS(NxIString)
};

// The memory image is part of the type manager's native format.
static_assert(sizeof(NxIString) == 16, "NxIString is 16 bytes in memory");

NX_EXPORT NxIString operator+(const NxIString& a, const NxIString& b);

// One byte into and out of disk format (bytes below 0x80 are themselves).
NX_EXPORT u8 _NxConvertToDiskFormat(u8 b);
NX_EXPORT u8 _NxConvertFromDiskFormat(u8 b);

// n > 0: translates exactly n bytes into disk format and returns n; n = 0:
// up to the zero byte, writes a zero byte and returns the length + 1.
NX_EXPORT u16 _NxEncodeString(u8* dst, const u8* src, u16 n);
// Back from disk format up to the zero byte; writes a zero byte and returns
// the length + 1.
NX_EXPORT u16 _NxDecodeString(u8* dst, const u8* src);

// Sort bytes of one disk-format byte: the primary, and a second byte (0 when
// none) that is an accent class from 1 to 8 or, above 8, an extra sort byte
// following the primary.
NX_EXPORT void _NxIMapByte(u8 b, u8& primary, u8& second);

// Writes the sort bytes of the disk-format bytes of src (each primary, and
// its second when above 8). limit 0: then a zero byte; returns the bytes
// written + 1. limit > 0: stops when limit bytes are written (returns limit,
// no zero byte), else as for 0. Null dst or src: 0.
NX_EXPORT u16 _NxIMapString(u8* dst, const u8* src, u16 limit);

// Sort bytes, every zero byte counted, of n texts: memory values with format
// bit 8 (each encoded first), otherwise a stored record of the type.
NX_EXPORT u32 _NxIMapLength(const void* data, u8 format, u32 n);

// Compares two texts by their sort bytes, at most n units (0: no limit);
// each state says how its text is held (see the state bits).
NX_EXPORT int nxistrcmp(const char* text1, const char* text2, u16 n, u8 state1, u8 state2);

// The first wildcard ('*', '?' or backslash) of a text, -1 when none.
NX_EXPORT int istrwc(const char* text, u8 flags);
// 1 when text matches pattern byte for byte in disk format.
NX_EXPORT int istrwild(const char* pattern, const char* text, u8 patternState, u8 textState);

#endif  // NX_INC_NXISTR_H_
