// Helpers shared by the two dictionary-order strings: the stored record's
// layout, disk-format copies, and the text editing that NxIString and
// NxCaseIString have in common (both hold an owned, zero-terminated text
// that is null when empty).
#ifndef NX_TYPEMGR_ISTRING_INTERNAL_H_
#define NX_TYPEMGR_ISTRING_INTERNAL_H_

#include <cstddef>

#include "sys/nxplatform.h"

namespace nx_istring {

// Second bytes from 1 to 8 are accent classes; above, extra sort bytes.
constexpr u8 kLastAccentClass = 8;

// Stored record: marker byte, u16 length of the texts, the texts each with
// its zero byte. Stored in every record of the two types.
constexpr u32 kRecordHeader = 3;

// The record's u16 length at offset 1: big-endian when the format's low
// four bits are 2, else little-endian.
u16 ReadRecordLength(const u8* record, u8 format);
void WriteRecordLength(u8* record, u8 format, u16 length);

// A malloc'ed copy of text translated into disk format; null (after the
// memory handler) when it cannot be allocated.
char* EncodedCopy(const char* text);
void EncodeInPlace(char* text, size_t n);
void DecodeInPlace(char* text, size_t n);

// Text editing shared by both classes. `text` is the owned text (null when
// empty); every function keeps that rule unless it says otherwise.
namespace text {

size_t Length(const char* text);
// A new zero-terminated copy of n bytes of s (n may be 0: a one-byte
// buffer); null after the memory handler when it cannot be allocated.
char* Duplicate(const char* s, size_t n);
// Replaces text with a copy of s (none for null or empty).
void Assign(char*& text, const char* s);
void Replace(char* text, const char* other, u16 pos);
char* Copy(const char* text, u16 pos, u16 n);
void Cut(char*& text, u16 pos, u16 n);
void Insert(char*& text, const char* other, u16 pos);
int SubStringPos(const char* text, const char* other);
void Expand(char*& text, u16 n, char c);
void Fill(char*& text, u16 n, char c);
void Append(char*& text, const char* other);
void ToLower(char* text);
void ToUpper(char* text);
void ReplaceByte(char* text, char from, char to);
double ToDouble(const char* text);
long long ToLongLong(const char* text);
long ToLong(const char* text);

}  // namespace text

}  // namespace nx_istring

#endif  // NX_TYPEMGR_ISTRING_INTERNAL_H_
