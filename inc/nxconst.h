// Public constants of the system: the compare operator.
//
// A compare operator is a 16-bit set of bits. The low four bits and the top
// bit form the basic operator (a predicate: equal, less, greater, wildcard
// match, full text); the others are options that change how values compare.
#ifndef NX_INC_NXCONST_H_
#define NX_INC_NXCONST_H_

#include "sys/nxplatform.h"

using NxCmpOp = u16;

// Basic operators.
inline constexpr NxCmpOp NxCMP_EQ = 0x0001;
inline constexpr NxCmpOp NxCMP_LT = 0x0002;
inline constexpr NxCmpOp NxCMP_GT = 0x0004;
// Wildcard match; index-bound evaluation also returns it when its bounds
// enclose the matches without describing them exactly.
inline constexpr NxCmpOp NxCMP_WLD = 0x0008;

// Options.
inline constexpr NxCmpOp NxCMP_IGNOREWILDCARDS = 0x0010;
inline constexpr NxCmpOp NxCMP_IGNORECASE = 0x0020;
inline constexpr NxCmpOp NxCMP_IGNOREDIACRITICS = 0x0040;
inline constexpr NxCmpOp NxCMP_IGNOREWHITESPACE = 0x0080;
// Simple string comparison: no levels and no wildcards.
inline constexpr NxCmpOp NxCMP_EXACTMATCH = 0x0100;
inline constexpr NxCmpOp NxCMP_IGNORESYMBOLS = 0x0200;
inline constexpr NxCmpOp NxCMP_SEARCH_MC_HIGHER = 0x0400;
inline constexpr NxCmpOp NxCMP_SEARCH_MC_WILDCARD = 0x0800;
// With NxCMP_IGNOREWHITESPACE or NxCMP_IGNORESYMBOLS: no lower string bound.
inline constexpr NxCmpOp NxCMP_HANDLE_IGNORE_SYMBOL_WHITESPACE = 0x1000;
inline constexpr NxCmpOp NxCMP_NULL = 0x4000;
// Full text; kept with the basic bits.
inline constexpr NxCmpOp NxCMP_FT = 0x8000;
inline constexpr NxCmpOp NxCMP_DONOTUSE = NxCMP_FT;
// Every bit set: stands for the default operator.
inline constexpr NxCmpOp NxCMP_DEFAULT = 0xFFFF;

// Composites.
inline constexpr NxCmpOp NxCMP_GTE = NxCMP_GT | NxCMP_EQ;
inline constexpr NxCmpOp NxCMP_LTE = NxCMP_LT | NxCMP_EQ;
inline constexpr NxCmpOp NxCMP_NEQ = NxCMP_LT | NxCMP_GT;
inline constexpr NxCmpOp NxCMP_STREQ = NxCMP_EQ | NxCMP_WLD;
inline constexpr NxCmpOp NxCMP_BASIC = NxCMP_WLD | NxCMP_EQ | NxCMP_NEQ | NxCMP_FT;
inline constexpr NxCmpOp NxCMP_EXTENDED = static_cast<NxCmpOp>(~NxCMP_BASIC);

// Short aliases.
inline constexpr NxCmpOp NxEQ = NxCMP_EQ;
inline constexpr NxCmpOp NxLT = NxCMP_LT;
inline constexpr NxCmpOp NxGT = NxCMP_GT;
inline constexpr NxCmpOp NxLTE = NxCMP_LTE;
inline constexpr NxCmpOp NxGTE = NxCMP_GTE;
inline constexpr NxCmpOp NxNEQ = NxCMP_NEQ;
inline constexpr NxCmpOp NxSTREQ = NxCMP_STREQ;
inline constexpr NxCmpOp NxFT = NxCMP_FT;

static_assert(NxCMP_BASIC == 0x800F && NxCMP_EXTENDED == 0x7FF0);
static_assert((NxCMP_BASIC & NxCMP_EXTENDED) == 0 && (NxCMP_BASIC | NxCMP_EXTENDED) == 0xFFFF);

#endif  // NX_INC_NXCONST_H_
