// Public constants of text: code-set ids, script ids, language ids and the
// classes and bit fields of collation order values.
#ifndef NX_INC_NXSTRDEF_H_
#define NX_INC_NXSTRDEF_H_

#include "sys/nxplatform.h"

using NxCodeSetCode = u8;
using NxScriptCode = u8;
using NxLanguageCode = u8;

// Code-set ids. Ids up to NxCODESET_MAX_8BIT have one byte per character,
// the ids above it one 16-bit unit per character. Stored in every string.
inline constexpr NxCodeSetCode NxCODESET_NONE = 0;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_1 = 1;
inline constexpr NxCodeSetCode NxCODESET_ANSI = NxCODESET_ISO8859_1;
inline constexpr NxCodeSetCode NxCODESET_MAC = 2;
inline constexpr NxCodeSetCode NxCODESET_ROMAN8 = 3;
inline constexpr NxCodeSetCode NxCODESET_NEXT = 4;
inline constexpr NxCodeSetCode NxCODESET_OS2 = 5;
inline constexpr NxCodeSetCode NxCODESET_OS2_GERMAN = 6;
inline constexpr NxCodeSetCode NxCODESET_CP_1250 = 7;
inline constexpr NxCodeSetCode NxCODESET_CP_1251 = 8;
inline constexpr NxCodeSetCode NxCODESET_CP_1252 = 9;
inline constexpr NxCodeSetCode NxCODESET_CP_1253 = 10;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_2 = 12;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_3 = 13;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_4 = 14;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_5 = 15;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_6 = 16;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_7 = 17;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_8 = 18;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_9 = 19;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_10 = 20;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_11 = 21;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_13 = 23;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_14 = 24;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_15 = 25;
inline constexpr NxCodeSetCode NxCODESET_ISO8859_16 = 26;
inline constexpr NxCodeSetCode NxCODESET_MAX_8BIT = 224;
inline constexpr NxCodeSetCode NxCODESET_UNICODE = 253;
inline constexpr NxCodeSetCode NxCODESET_ORDERING = 254;

// Bytes per character of a code set.
constexpr int GetCSSize(NxCodeSetCode id) { return id > NxCODESET_MAX_8BIT ? 2 : 1; }

// The result of every character lookup that finds no character.
inline constexpr u16 NxCHAR_UNDEFINED = 0x007F;

// Script ids.
inline constexpr NxScriptCode NxSCRIPT_NONE = 0;
inline constexpr NxScriptCode NxSCRIPT_LATIN = 1;
inline constexpr NxScriptCode NxSCRIPT_CJK = 20;
inline constexpr NxScriptCode NxSCRIPT_MIXED = 0x80;

// Language ids.
inline constexpr NxLanguageCode NxLANG_NONE = 0;
inline constexpr NxLanguageCode NxLANG_ENGLISH = 1;
inline constexpr NxLanguageCode NxLANG_GERMAN = 2;
inline constexpr NxLanguageCode NxLANG_FRENCH = 3;
inline constexpr NxLanguageCode NxLANG_ITALIAN = 4;
inline constexpr NxLanguageCode NxLANG_SPANISH = 5;
inline constexpr NxLanguageCode NxLANG_DANISH = 6;
inline constexpr NxLanguageCode NxLANG_DUTCH = 7;
inline constexpr NxLanguageCode NxLANG_FAROESE = 8;
inline constexpr NxLanguageCode NxLANG_FINNISH = 9;
inline constexpr NxLanguageCode NxLANG_ICELANDIC = 10;
inline constexpr NxLanguageCode NxLANG_IRISH = 11;
inline constexpr NxLanguageCode NxLANG_NORWEGIAN = 12;
inline constexpr NxLanguageCode NxLANG_PORTUGUESE = 13;
inline constexpr NxLanguageCode NxLANG_SWEDISH = 14;
// Language of a null string (stored in string records).
inline constexpr NxLanguageCode NxLANG_NULL_STRING = 0xFE;
inline constexpr NxLanguageCode NxJLANG_NULL_STRING = 0xFF;
// In a constructor: take the language context's default.
inline constexpr u8 NxSTRING_DEFAULT_LANGUAGE = 255;
inline constexpr u8 NxSTRING_DEFAULT_CODESET = 255;

// Collation order values. Stored in index keys of ordered strings.
//   0              end of text
//   1 .. 79        control characters and spaces (13: undefined ordering)
//   80 .. 0x3EFF   symbols (symbol number = value - 80)
//   0x3F00..0x3FFF digits: 0x3F00 + 10 * digit, + 1 for a superscript digit
//   0x4000..0x7FFF letters: case << 12 | accent << 7 | base << 2 | sub
//   0x8000 ..      Han characters
inline constexpr u16 NxORD_SPACEBASE = 0x0000;
inline constexpr u16 NxORD_UNDEFINED = 13;
inline constexpr u16 NxORD_SYMBOLBASE = 0x0050;
inline constexpr u16 NxORD_DIGITBASE = 0x3F00;
inline constexpr u16 NxORD_LETTERBASE = 0x4000;
inline constexpr u16 NxORD_LETTERMASK = 0x4000;
inline constexpr u16 NxORD_HANBASE = 0x8000;
inline constexpr u16 NxORD_HANMASK = 0x8000;
// Letter fields: case 0 capital, 3 small; in two-letter contractions 1 is
// capital followed by small and 2 small followed by capital.
inline constexpr u16 NxORD_CASEMASK = 0x3000;
inline constexpr u16 NxORD_DIACRITICMASK = 0x0F80;
inline constexpr int NxORD_DIACRITICSHIFT = 7;
inline constexpr u16 NxORD_VALUEMASK = 0x407F;
// Shifts of the 32-bit character key that packs an order value and a script.
inline constexpr int NxORD_VALUESHIFT = 8;
inline constexpr int NxORD_CASESHIFT = 7;
inline constexpr int NxORD_SCRIPTSHIFT = 24;

#endif  // NX_INC_NXSTRDEF_H_
