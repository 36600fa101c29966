// Printing, scanning and string conversion of the numeric types and of
// characters.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "inc/nxstring.h"
#include "typemgr/text_funcs.h"
#include "typemgr/type_funcs.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

namespace {

// Copies element i out byte by byte, so the array needs no particular alignment for T. The index
// is widened to size_t before the multiplication, so a large i cannot wrap in 32 bits.
template <class T>
T ValueAt(const void* values, u32 i) {
  T v;
  std::memcpy(&v, static_cast<const u8*>(values) + static_cast<size_t>(i) * sizeof(T), sizeof v);
  return v;
}

// The counterpart of ValueAt for writing; the storage behind values must already hold at least i +
// 1 elements of T.
template <class T>
void SetAt(void* values, u32 i, T v) {
  std::memcpy(static_cast<u8*>(values) + static_cast<size_t>(i) * sizeof(T), &v, sizeof v);
}

// Only the first eight characters have to match, so whatever follows them in the format makes no
// difference. A null format is simply not special.
bool IsSpecialDoubleFormat(const char* format) {
  return format != nullptr && format[0] != '%' &&
         std::strncmp(format, pSpecialDoubleFmt, 8) == 0;
}

bool IsDoubleDefaultFormat(const char* format) {
  return format != nullptr && std::strcmp(format, "%.17g") == 0;
}

// Integers print with the width of their memory value, so the directive
// reads them as that C type would be read.
NxString& PrintInteger(NxString& out, const void* values, const char* format, TextArg arg) {
  // With null values the string is handed back unchanged and arg is never looked at, which is why
  // the callers may pass an empty TextArg in that case.
  if (values == nullptr) return out;
  return AssignText(out, FormatTyped(format, {arg}));
}

// Kind and bits describe the element behind values and must agree with its real width, since the
// pointer itself carries no type. The pointer comes back whatever the scan finds, so a caller
// cannot tell from the result whether the text matched.
void* ScanInteger(void* values, NxString& text, const char* format, ScanTarget::Kind kind,
                  u8 bits) {
  if (values == nullptr) return values;
  ScanTyped(ScanText(text).c_str(), format, ScanTarget{kind, bits, values});
  return values;
}

// A double narrowed to float, held at the infinities beyond float's range.
float Narrow(double d) {
  // The range is tested before the cast because converting a double beyond float's range is
  // undefined. 1e39 becomes infinity and -1e39 negative infinity, while NaN fails both comparisons
  // and passes through the cast as NaN.
  constexpr double kMost = std::numeric_limits<float>::max();
  if (d > kMost) return std::numeric_limits<float>::infinity();
  if (d < -kMost) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A double truncated to a 64-bit integer, held in range (NaN gives 0).
i64 Truncate(double d) {
  // NaN has to be caught first: it fails both range tests below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, hence >= and
  // not >. The next smaller double is 2^63 - 1024, which casts exactly.
  if (d >= 9223372036854775807.0) return std::numeric_limits<i64>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<i64>::min();
  return static_cast<i64>(d);
}

// The text of an unsigned 64-bit value: read as unsigned, so that values
// above the largest signed one come back whole; a negative text wraps as
// the signed cast gives it.
u64 ReadUnsigned64(const NxString& s) {
  const std::string text = ScanText(s);
  // Leading blanks are skipped so that the sign test sees the first significant character. The
  // cast to unsigned char keeps isspace defined for bytes above 127.
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // A signed result of -1 becomes 18446744073709551615 here.
  if (*p == '-') return static_cast<u64>(static_cast<long long>(s));
  // With the lowest option bit set the text is always decimal; otherwise base 0 lets the prefix
  // decide. So "010" reads as 10 or as 8, and "0x10" as 0 or as 16.
  const int base = (*___NxTypeMgrOptions() & 1u) != 0 ? 10 : 0;
  // Text without digits gives 0, a value too large gives the largest u64, and anything after the
  // digits is ignored.
  return std::strtoull(p, nullptr, base);
}

// T sets the stride through the array and the callable text writes one element into its string;
// ConvertEachTo supplies the string and the index.
template <class T, class Text>
NxTypeConvertData* ConvertTo(const void* values, u32 n, Text text) {
  return ConvertEachTo(n, [&](NxString& s, u32 i) { text(s, ValueAt<T>(values, i)); });
}

// The callable fromText turns one string into one T, so each type's narrowing rule sits in its own
// lambda below and the element handling is shared.
template <class T, class FromText>
void* ConvertFrom(NxTypeConvertData* record, u32 n, FromText fromText) {
  return ConvertEachFrom(record, n, &PlainCreate<T, true>,
                         [&](void* values, u32 i, const NxString* s) {
                           // A missing text converts as an empty one.
                           SetAt<T>(values, i, fromText(s != nullptr ? *s : NxString()));
                         });
}

}  // namespace

// ---------------------------------------------------------------------------
// Printing.

NxString& CharPrintToNxString(NxString& out, const void* values, const char* format, u32 n) {
  if (values == nullptr) return out;
  std::string text;
  // A count of zero is taken as one character.
  for (u32 i = 0; i < (n == 0 ? 1 : n); ++i) {
    // Read as unsigned because isprint is defined only for 0 to 255 and EOF; a negative char would
    // be out of range.
    const u8 c = ValueAt<u8>(values, i);
    // The whole format is applied to each character and the pieces are joined. With "%c", the
    // bytes 0x41 0x0A give "A0x0a".
    text += std::isprint(c) ? FormatTyped(format, {TextArg::Integer(c, 8)})
                            : FormatTyped("0x%02x", {TextArg::Integer(c, 8)});
  }
  return AssignText(out, text);
}

// Prints the first element only; the count is ignored. The null test is needed here as well as in
// PrintInteger, because the argument is built, and the element read, before that function runs.
NxString& ShortPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  return PrintInteger(out, values, format,
                      values ? TextArg::Signed(ValueAt<i16>(values, 0), 16) : TextArg());
}

// Reads a 32-bit element, whatever width the platform gives to the C type long.
NxString& LongPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  return PrintInteger(out, values, format,
                      values ? TextArg::Signed(ValueAt<i32>(values, 0), 32) : TextArg());
}

NxString& IntPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  return PrintInteger(out, values, format,
                      values ? TextArg::Signed(ValueAt<i32>(values, 0), 32) : TextArg());
}

NxString& O_8BPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  return PrintInteger(out, values, format,
                      values ? TextArg::Signed(ValueAt<i64>(values, 0), 64) : TextArg());
}

namespace {

NxString& PrintDouble(NxString& out, double d, const char* format) {
  if (IsSpecialDoubleFormat(format)) {
    int exponent = 0;
    // frexp yields a mantissa of magnitude 0.5 up to but not including 1, and a power of two: 8.0
    // becomes 0.5 and 4. The format receives them in that order.
    const double mantissa = std::frexp(d, &exponent);
    return AssignText(out, FormatTyped(format, {TextArg::Real(mantissa),
                                                TextArg::Signed(exponent, 32)}));
  }
  // Only the exact text "%.17g" gets the fixed spellings below; under another ordinary format
  // these values go to FormatTyped like the rest.
  if (IsDoubleDefaultFormat(format)) {
    if (std::isnan(d)) return AssignText(out, "NaN");
    if (std::isinf(d)) return AssignText(out, d < 0 ? "-Infinity" : "Infinity");
    // Negative zero compares equal to zero, so the sign bit is what separates "-0" from "+0".
    if (d == 0.0) return AssignText(out, std::signbit(d) ? "-0" : "+0");
  }
  return AssignText(out, FormatTyped(format, {TextArg::Real(d)}));
}

}  // namespace

NxString& DoublePrintToNxString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  return PrintDouble(out, ValueAt<double>(values, 0), format);
}

// Widening to double is exact, so the digits show what the float really holds: 0.1f under "%.17g"
// prints as 0.10000000149011612.
NxString& FloatPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  return PrintDouble(out, static_cast<double>(ValueAt<float>(values, 0)), format);
}

// ---------------------------------------------------------------------------
// Scanning.

void* CharScanFromNxString(void* values, NxString& text, const char* format, u32 n) {
  if (values == nullptr) return values;
  const std::string t = ScanText(text);
  // The loop also ends with the text, so elements beyond it keep their former values.
  for (u32 i = 0; i < (n == 0 ? 1 : n) && i < t.size(); ++i) {
    const char* at = t.c_str() + i;
    unsigned int hex = 0;
    // The result is 1 only when a hex number follows the prefix; other text is read through the
    // caller's format.
    if (std::sscanf(at, "0x%x", &hex) == 1) {
      // Only the low eight bits are kept, so 0x141 stores 0x41.
      SetAt<u8>(values, i, static_cast<u8>(hex & 0xFF));
    } else {
      ScanTyped(at, format, ScanTarget{ScanTarget::kSigned, 8, static_cast<u8*>(values) + i});
    }
  }
  return values;
}

void* ShortScanFromNxString(void* values, NxString& text, const char* format, u32) {
  return ScanInteger(values, text, format, ScanTarget::kSigned, 16);
}

void* LongScanFromNxString(void* values, NxString& text, const char* format, u32) {
  return ScanInteger(values, text, format, ScanTarget::kSigned, 32);
}

void* IntScanFromNxString(void* values, NxString& text, const char* format, u32) {
  return ScanInteger(values, text, format, ScanTarget::kSigned, 32);
}

void* O_8BScanFromNxString(void* values, NxString& text, const char* format, u32) {
  return ScanInteger(values, text, format, ScanTarget::kSigned, 64);
}

void* DoubleScanFromNxString(void* values, NxString& text, const char* format, u32) {
  if (values == nullptr) return values;
  const std::string t = ScanText(text);
  if (IsSpecialDoubleFormat(format) || IsDoubleDefaultFormat(format)) {
    // Starting from the current value means that the write-back below leaves the element as it was
    // if the scan stores nothing.
    double d = ValueAt<double>(values, 0);
    MySscanf(t.c_str(), static_cast<int>(t.size()), format, sizeof d, &d);
    SetAt<double>(values, 0, d);
  } else {
    ScanTyped(t.c_str(), format, ScanTarget{ScanTarget::kDouble, 64, values});
  }
  return values;
}

void* FloatScanFromNxString(void* values, NxString& text, const char* format, u32) {
  if (values == nullptr) return values;
  const std::string t = ScanText(text);
  if (IsSpecialDoubleFormat(format) || IsDoubleDefaultFormat(format)) {
    // MySscanf is given a double of eight bytes, which would overrun a float element, so the scan
    // goes to a local and is narrowed afterwards.
    double d = static_cast<double>(ValueAt<float>(values, 0));
    MySscanf(t.c_str(), static_cast<int>(t.size()), format, sizeof d, &d);
    SetAt<float>(values, 0, Narrow(d));
  } else {
    ScanTyped(t.c_str(), format, ScanTarget{ScanTarget::kFloat, 32, values});
  }
  return values;
}

// ---------------------------------------------------------------------------
// Conversion.

NxTypeConvertData* CharConvertToNxString(const void* values, u32 n) {
  return ConvertTo<i8>(values, n, [](NxString& s, i8 v) { s << static_cast<int>(v); });
}
// The short is cut to its low eight bits, so 300 becomes 44.
void* CharConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<i8>(record, n,
                         [](const NxString& s) { return static_cast<i8>(static_cast<short>(s)); });
}

NxTypeConvertData* O_U1BConvertToNxString(const void* values, u32 n) {
  return ConvertTo<u8>(values, n, [](NxString& s, u8 v) { s << static_cast<unsigned>(v); });
}
// Going through int lets 128 to 255 arrive intact; -1 wraps to 255.
void* O_U1BConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<u8>(record, n,
                         [](const NxString& s) { return static_cast<u8>(static_cast<int>(s)); });
}

NxTypeConvertData* ShortConvertToNxString(const void* values, u32 n) {
  return ConvertTo<i16>(values, n, [](NxString& s, i16 v) { s << static_cast<int>(v); });
}
void* ShortConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<i16>(record, n, [](const NxString& s) { return static_cast<short>(s); });
}

NxTypeConvertData* WordConvertToNxString(const void* values, u32 n) {
  return ConvertTo<u16>(values, n, [](NxString& s, u16 v) { s << static_cast<unsigned>(v); });
}
// Read as int because values above 32767 do not fit a short; the cast then keeps the low sixteen
// bits.
void* WordConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<u16>(record, n,
                          [](const NxString& s) { return static_cast<u16>(static_cast<int>(s)); });
}

NxTypeConvertData* LongConvertToNxString(const void* values, u32 n) {
  return ConvertTo<i32>(values, n, [](NxString& s, i32 v) { s << static_cast<int>(v); });
}
void* LongConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<i32>(record, n, [](const NxString& s) { return static_cast<int>(s); });
}

NxTypeConvertData* IntConvertToNxString(const void* values, u32 n) {
  return LongConvertToNxString(values, n);
}
void* IntConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return LongConvertFromNxString(record, n);
}

// Unsigned 32-bit values travel as doubles, which hold them exactly.
NxTypeConvertData* NxDWordConvertToNxString(const void* values, u32 n) {
  return ConvertTo<u32>(values, n, [](NxString& s, u32 v) { s << static_cast<double>(v); });
}
void* NxDWordConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<u32>(record, n, [](const NxString& s) {
    // Truncate bounds the double first, since casting a negative or oversized one straight to u32
    // is undefined. The low 32 bits remain: -1 gives 4294967295, 4294967296 gives 0, and 1.9 gives
    // 1.
    return static_cast<u32>(static_cast<u64>(Truncate(static_cast<double>(s))));
  });
}

NxTypeConvertData* UnsignedConvertToNxString(const void* values, u32 n) {
  return NxDWordConvertToNxString(values, n);
}
void* UnsignedConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return NxDWordConvertFromNxString(record, n);
}

NxTypeConvertData* O_8BConvertToNxString(const void* values, u32 n) {
  return ConvertTo<i64>(values, n, [](NxString& s, i64 v) { s << static_cast<long long>(v); });
}
void* O_8BConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<i64>(record, n,
                          [](const NxString& s) { return static_cast<i64>(static_cast<long long>(s)); });
}

NxTypeConvertData* O_U8BConvertToNxString(const void* values, u32 n) {
  return ConvertTo<u64>(values, n,
                        [](NxString& s, u64 v) { s << static_cast<unsigned long long>(v); });
}
// Uses ReadUnsigned64 because a signed conversion cannot represent values above
// 9223372036854775807.
void* O_U8BConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<u64>(record, n, [](const NxString& s) { return ReadUnsigned64(s); });
}

NxTypeConvertData* FloatConvertToNxString(const void* values, u32 n) {
  return ConvertTo<float>(values, n, [](NxString& s, float v) { s << static_cast<double>(v); });
}
// Text is read at double precision and then narrowed, so a number beyond float's range is stored
// as an infinity.
void* FloatConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<float>(record, n,
                            [](const NxString& s) { return Narrow(static_cast<double>(s)); });
}

NxTypeConvertData* DoubleConvertToNxString(const void* values, u32 n) {
  return ConvertTo<double>(values, n, [](NxString& s, double v) { s << v; });
}
void* DoubleConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertFrom<double>(record, n, [](const NxString& s) { return static_cast<double>(s); });
}

}  // namespace nx_typemgr
