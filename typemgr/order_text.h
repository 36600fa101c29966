// Order values (the 16-bit collation values that index keys hold) taken
// apart into their fields and shown as characters or English names, and
// the printing of order-form strings built on them. Plain functions over
// static tables; thread-safe.
#ifndef NX_TYPEMGR_ORDER_TEXT_H_
#define NX_TYPEMGR_ORDER_TEXT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

// ERR_NX_ILLEGAL_PARAMETER when order has bit 15 set; else 0 with the
// fields of a letter: case (bits 12-13), accent (7-11), letter (2-6) and
// sub-position (0-1).
NX_EXPORT int NxExtractLetterComponentsFromOrdering(u16 order, u16& caseCode, u16& accent,
                                                    u16& letter, u16& sub);
// symbol = order - 80; ERR_NX_ILLEGAL_PARAMETER outside the symbol range.
NX_EXPORT int NxExtractSymbolFromOrder(u16 order, u16& symbol);
// ERR_NX_ILLEGAL_PARAMETER outside the digit range; else the digit and
// its expansion flag (bit 0).
NX_EXPORT int NxExtractDigitFromOrder(u16 order, u16& digit, u16& flag);
// A character that stands for the order value (7 when there is none,
// 0x7F for Han or a Han script). With exact set, an accented letter is
// the ISO 8859-1 character of that order value, and repr (when given)
// receives its substitute text; repr is "" otherwise. Always 0.
NX_EXPORT int NxConvertOrderToChar(u16 order, u8 codeSet, u8& out, int exact, const char** repr);
// An English description of the order value ("lower letter a with
// diaeresis"). Always 0.
NX_EXPORT int NxConvertOrderToString(u16 order, u8 codeSet, NxString& out);

// Substitute texts of the bytes 0x80 to 0xFF of ISO 8859-1: a backslash,
// an accent mark and the base letter (or two letters); "" for the others.
NX_EXPORT extern const char* const subst_repr[128];

namespace nx_typemgr {

// Prints an order-form string (code set 254) under the directives "%1M"
// (base letters), "%2M" or none (characters with accents), "%3M" (names)
// and "%4M" (substitute texts where the tables have one).
NxString& PrintOrderForm(NxString& out, const NxString& s, const char* format);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_ORDER_TEXT_H_
