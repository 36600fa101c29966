// Hashes of texts and strings, the search for the first wildcard, the
// position estimate of a text's beginning, and the byte-level wildcard
// functions. Plain functions; thread-safe.
#ifndef NX_INC_NXSTRINGFUNCS_H_
#define NX_INC_NXSTRINGFUNCS_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;
class NxStringIterator;

// The hash of the null text.
inline constexpr u32 NxNULL_STRING_HASH = 0xFEFE7575u;

// Hash of one text: over the bytes for code set 0, else over the character
// keys of its order values, h = 9 * h + c from 0. count characters (past
// the end they add 0), -1: up to the end, other negative counts: 0.
NX_EXPORT u32 HashString(u8 codeSet, u8 language, const char* text, short count, u8 format);
// Quick in-memory hashes: over the 16-bit units of a Unicode string, else
// over the bytes read as signed values (HashNxString7: their low 7 bits).
NX_EXPORT u32 HashNxString(const NxString& s);
NX_EXPORT u32 HashNxString7(const NxString& s);
// Index of the first '*' (or '?' when noQuestion is 0) among at most
// maxChars characters (-1: no limit); -1 when there is none. bytePosition
// (when not null) receives the offset of its first byte, -1 without.
NX_EXPORT int NxStrWild(u8 codeSet, u8 language, const char* text, u16 noQuestion,
                        short maxChars, short* bytePosition, u8 format);
// A number that grows with the collation order of the text's beginning
// (at most maxChars characters), for index position estimates.
NX_EXPORT double EvalString(NxStringIterator& iterator, u16 maxChars);
// 1 when the whole text matches the pattern: '*' any run, '?' one
// character, a backslash escapes the next character ("\r", "\t", "\n" are
// carriage return, tab and line feed).
NX_EXPORT int strwild(const char* pattern, const char* text);
// Index of the first '*', '?' or backslash; -1 for none or an empty text.
NX_EXPORT int strwc(const char* text);

#endif  // NX_INC_NXSTRINGFUNCS_H_
