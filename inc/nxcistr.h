// NxCaseIString, the case-insensitive dictionary-order string: the same
// interface and disk format as NxIString (inc/nxistr.h), but small and
// capital letters share their sort byte, and accents count only in accent
// mode (state bit NxISTR_ACCENTS of the first operand of a comparison).
// Plain values, not synchronised: each thread works on its own.
#ifndef NX_INC_NXCISTR_H_
#define NX_INC_NXCISTR_H_

#include "inc/nxexport.h"
#include "inc/nxistr.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxCaseIString {
  NX_DECLARE_ISTRING_MEMBERS(NxCaseIString)
};

static_assert(sizeof(NxCaseIString) == 16, "NxCaseIString is 16 bytes in memory");

NX_EXPORT NxCaseIString operator+(const NxCaseIString& a, const NxCaseIString& b);

NX_EXPORT void _NxCaseIMapByte(u8 b, u8& primary, u8& second);
NX_EXPORT u16 _NxCaseIMapString(u8* dst, const u8* src, u16 limit);
// One disk-format byte from the sort byte p and the one after it, s; sets
// consumed when s belongs to it.
NX_EXPORT u8 _NxCaseIDeMapByte(u8 p, u8 s, bool& consumed);
// Sort bytes back into disk-format bytes: stops after limit source bytes
// (returns the bytes written) or at the zero byte (writes it, returns the
// bytes written + 1); limit 0 writes only the zero byte and returns 1.
NX_EXPORT u16 _NxCaseIDeMapString(u8* dst, const u8* src, u16 limit);
NX_EXPORT u32 _NxCaseIMapLength(const void* data, u8 format, u32 n);

NX_EXPORT int nxcaseistrcmp(const char* text1, const char* text2, u16 n, u8 state1, u8 state2);
NX_EXPORT int caseistrwc(const char* text, u8 flags);
NX_EXPORT int caseistrwild(const char* pattern, const char* text, u8 patternState, u8 textState);

#endif  // NX_INC_NXCISTR_H_
