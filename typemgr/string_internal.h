// Helpers shared by the string, character and conversion code.
#ifndef NX_TYPEMGR_STRING_INTERNAL_H_
#define NX_TYPEMGR_STRING_INTERNAL_H_

#include <cstddef>

#include "inc/nxstrdef.h"
#include "sys/nxplatform.h"

namespace nxstring_internal {

// Bytes per character of a code set.
inline int Width(u8 codeSet) { return GetCSSize(codeSet); }

// Code set 0 stands for the native code set where a code-set object is
// needed.
u8 Resolve(u8 codeSet);

// A new zero-filled block of `bytes` from the C allocator; on failure the
// memory handler is called with the size and null answered.
char* AllocZeroed(size_t bytes);

// One character at p: a byte, or a 16-bit unit (big-endian for format 2,
// else host order).
u16 ReadChar(const char* p, int width, u8 format);
void WriteChar(char* p, int width, u8 format, u16 c);

// Characters before the first zero character.
u16 TextLength(const char* text, int width);

// Character c of code set `from` in code set `to` (0 on either side: the
// native code set); undefined characters come out as NxCHAR_UNDEFINED.
u16 MapChar(u16 c, u8 from, u8 to);

// The size rule of every string buffer: a size above the limit is reported
// through the assertion path when the debug key "stringOverflow" asks for
// it, else cut to the limit. Answers the size to use and sets `cut`.
size_t LimitSize(size_t size, bool& cut);

// The character key of an order value in a script, as comparisons and
// hashes weigh it.
u32 CharacterKey(u16 order, u8 script);

}  // namespace nxstring_internal

#endif  // NX_TYPEMGR_STRING_INTERNAL_H_
