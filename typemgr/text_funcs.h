// The print, scan and string-conversion slot functions of the numeric
// types, characters, NxBoolean, NxInt64, NxBlob and NxString. Plain
// functions; thread-safe as long as the null print string and the print
// formats are changed only at start-up.
#ifndef NX_TYPEMGR_TEXT_FUNCS_H_
#define NX_TYPEMGR_TEXT_FUNCS_H_

#include "inc/nxtypmgr.h"

// The declarations below use NxString only by reference, so its full definition is not needed
// here.
class NxString;

namespace nx_typemgr {

// Print: (out, values, format, count) -> out. Scan: (values, text, format,
// count) -> values.
NxString& CharPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
// In all these functions n counts values, not bytes. The pointer is untyped, so the caller must
// make sure that it leads to n elements of the type the function expects.
NxString& ShortPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
NxString& LongPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
NxString& IntPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
NxString& O_8BPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
// Values without digits print as Infinity, -Infinity and NaN, the same words that scanning reads
// back.
NxString& DoublePrintToNxString(NxString& out, const void* values, const char* format, u32 n);
NxString& FloatPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
// A null value prints as the null print string, so its text changes when that string is replaced.
NxString& BooleanPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
NxString& BlobPrintToNxString(NxString& out, const void* values, const char* format, u32 n);
NxString& Int64PrintToNxString(NxString& out, const void* values, const char* format, u32 n);
// Replaces the content of out instead of appending, and hands on the code set when no format is
// given.
NxString& NxStringPrintToNxString(NxString& out, const void* values, const char* format, u32 n);

// Takes the characters one after another without separators. A hex form such as 0x41 yields one
// character.
void* CharScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* ShortScanFromNxString(void* values, NxString& text, const char* format, u32 n);
// A directive for 64 bits, such as %ld, must not write past a 32-bit element; the element receives
// the low half.
void* LongScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* IntScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* O_8BScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* DoubleScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* FloatScanFromNxString(void* values, NxString& text, const char* format, u32 n);
// Compares with the null print string first in effect: a text that starts with it gives null, the
// exact true spellings give true, and other text gives false.
void* BooleanScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* BlobScanFromNxString(void* values, NxString& text, const char* format, u32 n);
// Text that does not fit the format gives -1, which looks the same as a scanned -1.
void* Int64ScanFromNxString(void* values, NxString& text, const char* format, u32 n);
void* NxStringScanFromNxString(void* values, NxString& text, const char* format, u32 n);

// Conversion to and from records of strings.
NxTypeConvertData* CharConvertToNxString(const void* values, u32 n);
// Returns a new array, which the caller frees through the type manager with the same id and n. The
// record stays with its owner, and when it holds fewer than n strings the remaining values convert
// as if from empty ones.
void* CharConvertFromNxString(NxTypeConvertData* record, u32 n);
// Conversions take no format that could settle the sign, so signed and unsigned types have
// separate functions: the byte 200 must become "200", not "-56".
NxTypeConvertData* O_U1BConvertToNxString(const void* values, u32 n);
void* O_U1BConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* ShortConvertToNxString(const void* values, u32 n);
void* ShortConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* WordConvertToNxString(const void* values, u32 n);
void* WordConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* LongConvertToNxString(const void* values, u32 n);
void* LongConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* IntConvertToNxString(const void* values, u32 n);
void* IntConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* NxDWordConvertToNxString(const void* values, u32 n);
void* NxDWordConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* UnsignedConvertToNxString(const void* values, u32 n);
void* UnsignedConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* O_8BConvertToNxString(const void* values, u32 n);
void* O_8BConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* O_U8BConvertToNxString(const void* values, u32 n);
void* O_U8BConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* FloatConvertToNxString(const void* values, u32 n);
void* FloatConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* DoubleConvertToNxString(const void* values, u32 n);
void* DoubleConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* Int64ConvertToNxString(const void* values, u32 n);
void* Int64ConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* BooleanConvertToNxString(const void* values, u32 n);
// An empty string gives a null boolean here, whereas the numeric types turn it into 0.
void* BooleanConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* BlobConvertToNxString(const void* values, u32 n);
// A null string gives a null blob, and an empty string gives a blob that is not null.
void* BlobConvertFromNxString(NxTypeConvertData* record, u32 n);
NxTypeConvertData* NxStringConvertToNxString(const void* values, u32 n);
void* NxStringConvertFromNxString(NxTypeConvertData* record, u32 n);

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_TEXT_FUNCS_H_
