// Printing, scanning and string conversion of NxBoolean, NxBlob, NxInt64
// and NxString.
#include <cstring>
#include <string>

#include "inc/nxblob.h"
#include "inc/nxboolean.h"
#include "inc/nxint64.h"
#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"
#include "typemgr/blob_type.h"
#include "typemgr/boolean_type.h"
#include "typemgr/int64_type.h"
#include "typemgr/order_text.h"
#include "typemgr/string_type.h"
#include "typemgr/text_funcs.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

namespace {

const NxBoolean* Booleans(const void* v) { return static_cast<const NxBoolean*>(v); }
const NxBlob* Blobs(const void* v) { return static_cast<const NxBlob*>(v); }
const NxInt64* Int64s(const void* v) { return static_cast<const NxInt64*>(v); }
const NxString* Strings(const void* v) { return static_cast<const NxString*>(v); }

// The digits of v in base 8, 10 or 16.
std::string Digits(u64 v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The body runs before the test so that 0 still yields one digit.
  do {
    out.insert(out.begin(), digits[v % base]);
    v /= base;
  } while (v != 0);
  return out;
}

// The text of one Int64 directive ('S', 'd', 'i', 'o', 'x' or 'X').
std::string Int64Directive(i64 value, char directive) {
  const bool decimal = directive == 'S' || directive == 'd' || directive == 'i';
  // The magnitude of the smallest value does not fit in an i64, so -value would overflow and the
  // texts are fixed. The octal and hex ones carry no sign; ScanInt64 still reads them back to the
  // same value, as 2^63 wraps to the negative end.
  if (value == INT64_MIN) {
    if (decimal) return "-9223372036854775808";
    return directive == 'o' ? "01000000000000000000000" : "0x8000000000000000";
  }
  const bool negative = value < 0;
  const u64 magnitude = negative ? static_cast<u64>(-value) : static_cast<u64>(value);
  std::string out = negative ? "-" : "";
  if (decimal) return out + Digits(magnitude, 10, false);
  // The sign stands before the prefix: -8 gives -010 here, and -255 gives -0xff under 'x'. Zero
  // gives 00, which ScanInt64 recognises as octal where a lone 0 would count as decimal.
  if (directive == 'o') return out + "0" + Digits(magnitude, 8, false);
  if (directive == 'x') return out + "0x" + Digits(magnitude, 16, false);
  return out + "0X" + Digits(magnitude, 16, true);
}

bool IsInt64Directive(char c) {
  return c == 'S' || c == 'd' || c == 'i' || c == 'o' || c == 'x' || c == 'X';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above the bases used here, so the digit test rejects such characters, the terminating 0
  // included.
  return 99;
}

// Reads text with an Int64 format; false on any mismatch.
bool ScanInt64(const char* t, const char* f, i64& value) {
  // Text and format advance together. Literal characters must match one for one; a directive reads
  // a sign, picks the base from the number's prefix and takes digits up to the character that
  // follows it in the format.
  value = 0;
  while (*f != 0) {
    if (f[0] != '%' || !IsInt64Directive(f[1])) {
      if (*t != *f) return false;
      ++t;
      ++f;
      continue;
    }
    const char directive = f[1];
    f += 2;
    const char expected = *f;  // the character after the number, 0 at the end
    bool negative = false;
    if (*t == '-' || *t == '+') negative = *t++ == '-';
    unsigned base = 10;
    if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t += 2;
    } else if (t[0] == '0' && DigitValue(t[1]) < 8) {
      // A lone 0 is zero in any base; a 0 before digits makes them octal.
      base = 8;
      ++t;
    }
    // 'S' accepts all three bases, the other directives insist on their own: 010 is 8 under 'S'
    // but a mismatch under 'd', and 16 without 0x is a mismatch under 'x'.
    if ((directive == 'x' || directive == 'X') && base != 16) return false;
    if ((directive == 'd' || directive == 'i') && base != 10) return false;
    if (directive == 'o' && base != 8) return false;
    u64 v = 0;
    while (*t != 0 && (expected == 0 || *t != expected)) {
      const int d = DigitValue(*t);
      if (d >= static_cast<int>(base)) return false;
      v = v * base + static_cast<u64>(d);
      ++t;
    }
    // Negating as unsigned avoids overflow: for -9223372036854775808 v is 2^63, and 0 - v has the
    // same bits, which are the smallest i64.
    value = static_cast<i64>(negative ? 0 - v : v);
  }
  return *t == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// NxBoolean.

// Any byte but 0 and 255 counts as true, as it does everywhere else.
NxString& BooleanPrintToNxString(NxString& out, const void* values, const char*, u32) {
  // Element 0 is printed and the count ignored; NxTypeMgr::PrintToNxString calls this once per
  // element and joins the results.
  if (values == nullptr) return out;
  const NxBoolean& b = Booleans(values)[0];
  if (b.IsNullValue()) return out = NullPrintString();
  return AssignText(out, b.value != NxBoolean::kFalse ? "TRUE" : "FALSE");
}

void* BooleanScanFromNxString(void* values, NxString& text, const char*, u32) {
  if (values == nullptr) return values;
  NxBoolean& b = static_cast<NxBoolean*>(values)[0];
  if (BeginsWithNullPrintString(text)) {
    b.SetNullValue();
    return values;
  }
  const std::string t = ScanText(text);
  // The whole text has to be one of these spellings; others, such as True, store false.
  b = t == "T" || t == "t" || t == "TRUE" || t == "true" || t == "1";
  return values;
}

NxTypeConvertData* BooleanConvertToNxString(const void* values, u32 n) {
  return ConvertEachTo(n, [&](NxString& s, u32 i) {
    const NxBoolean& b = Booleans(values)[i];
    if (b.IsNullValue()) {
      s.SetNullValue();
    } else {
      // Records carry 1 and 0, not the printed TRUE and FALSE, because BooleanConvertFromNxString
      // looks for a leading 1.
      s << (b.value != NxBoolean::kFalse ? "1" : "0");
    }
  });
}

void* BooleanConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertEachFrom(record, n, NxBooleanCreate, [](void* v, u32 i, const NxString* s) {
    NxBoolean& b = static_cast<NxBoolean*>(v)[i];
    if (s == nullptr) {
      b.SetNullValue();
    } else {
      // The first character decides, so an empty string gives false.
      b = s->StrGet()[0] == '1';
    }
  });
}

// ---------------------------------------------------------------------------
// NxBlob.

NxString& BlobPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  const NxBlob& blob = Blobs(values)[0];
  if (blob.IsNullValue()) return out = NullPrintString();
  std::string text;
  // The one directive is %L: "%L bytes" for a Length of 12 gives "12 bytes". A single '%' at the
  // very end is dropped.
  for (const char* f = format != nullptr ? format : ""; *f != 0; ++f) {
    if (*f != '%') {
      text.push_back(*f);
    } else if (f[1] == 'L') {
      text += std::to_string(blob.Length());
      ++f;
    } else if (f[1] != 0) {
      text.push_back(*++f);  // "%%" gives '%', any other pair its character
    }
  }
  // Appended, whereas the null text above replaces what out held.
  out += NxString(text.c_str());
  return out;
}

void* BlobScanFromNxString(void* values, NxString& text, const char*, u32) {
  if (values == nullptr) return values;
  if (BeginsWithNullPrintString(text)) static_cast<NxBlob*>(values)[0].SetNullValue();
  return values;
}

NxTypeConvertData* BlobConvertToNxString(const void* values, u32 n) {
  return ConvertEachTo(n, [&](NxString& s, u32 i) {
    // Only null or not null survives: a blob with content becomes an empty string, and
    // BlobConvertFromNxString leaves its element as BlobCreate made it.
    if (Blobs(values)[i].IsNullValue()) s.SetNullValue();
  });
}

void* BlobConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertEachFrom(record, n, BlobCreate, [](void* v, u32 i, const NxString* s) {
    if (s == nullptr) static_cast<NxBlob*>(v)[i].SetNullValue();
  });
}

// ---------------------------------------------------------------------------
// NxInt64.

NxString& Int64PrintToNxString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  const i64 value = Int64s(values)[0].Get8b();
  std::string text;
  for (const char* f = format != nullptr ? format : "%S"; *f != 0; ++f) {
    if (f[0] == '%' && IsInt64Directive(f[1])) {
      text += Int64Directive(value, f[1]);
      ++f;
    } else {
      text.push_back(*f);  // a '%' before anything else stands for itself
    }
  }
  out += NxString(text.c_str());
  return out;
}

void* Int64ScanFromNxString(void* values, NxString& text, const char* format, u32) {
  if (values == nullptr) return values;
  i64 value = 0;
  const std::string t = ScanText(text);
  // ScanInt64 may already have changed value when it fails, so a mismatch sets -1 explicitly.
  if (!ScanInt64(t.c_str(), format != nullptr ? format : "%S", value)) value = -1;
  static_cast<NxInt64*>(values)[0] = NxInt64(static_cast<long long>(value));
  return values;
}

NxTypeConvertData* Int64ConvertToNxString(const void* values, u32 n) {
  return ConvertEachTo(n, [&](NxString& s, u32 i) { Int64s(values)[i].PrintToNxString(s, "%S"); });
}

void* Int64ConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertEachFrom(record, n, NxInt64Create, [](void* v, u32 i, const NxString* s) {
    NxInt64& value = static_cast<NxInt64*>(v)[i];
    // A missing or null string leaves 0, while text that does not parse goes through the scan and
    // leaves -1.
    value = NxInt64(0);
    if (s != nullptr) value.ScanFromNxString(*s, "%S");
  });
}

// ---------------------------------------------------------------------------
// NxString.

namespace {

// The code set text is shown in when it is printed into out.
u8 PrintCodeSet(const NxString& out) {
  // Tries out's own code set, then the default, then the native one. If the choice is not a
  // one-byte set, the default 8-bit set takes its place, since FormatTyped works on char text.
  u8 cs = out.GetCodeSet();
  if (cs == NxCODESET_NONE) cs = NxLanguageContext::GetDefaultCodeSet();
  if (cs == NxCODESET_NONE) cs = NxLanguageContext::GetNativeCodeSet();
  if (GetCSSize(cs) != 1) cs = NxLanguageContext::GetDefault8CodeSet();
  return cs;
}

}  // namespace

NxString& NxStringPrintToNxString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  const NxString& s = Strings(values)[0];
  // Null and empty strings are answered before the format is used, so "%10s" does not pad them.
  if (s.IsNullValue()) return out = NullPrintString();
  if (s.IsEmpty()) return out = s;
  if (format == nullptr) format = "%s";
  const u8 cs = s.GetCodeSet();
  // Has to come before the width test, so that strings of this code set go to PrintOrderForm and
  // not through FormatTyped.
  if (cs == kOrderFormCodeSet) return PrintOrderForm(out, s, format);
  if (GetCSSize(cs) == 2) {
    // Chosen before AssignText replaces out, because the choice depends on the code set out has
    // now.
    const u8 target = PrintCodeSet(out);
    NxString text(target, s.GetLanguage());
    text += s;
    AssignText(out, FormatTyped(format, {TextArg::Text(text.StrGet())}));
    // AssignText leaves out as default 8-bit text although the bytes are in target, so the code
    // set is put right afterwards; set earlier, it would be overwritten.
    out.SetCodeSet(target);
    return out;
  }
  AssignText(out, FormatTyped(format, {TextArg::Text(s.StrGet())}));
  out.SetCodeSet(cs);
  return out;
}

void* NxStringScanFromNxString(void* values, NxString& text, const char*, u32) {
  if (values == nullptr) return values;
  NxString& s = static_cast<NxString*>(values)[0];
  if (BeginsWithNullPrintString(text)) {
    s.SetNullValue();
  } else if (&s != &text) {
    s = text;
  }
  return values;
}

NxTypeConvertData* NxStringConvertToNxString(const void* values, u32 n) {
  return ConvertEachTo(n, [&](NxString& s, u32 i) {
    const NxString& v = Strings(values)[i];
    if (v.IsNullValue()) {
      s.SetNullValue();
    } else {
      s += v;
    }
  });
}

void* NxStringConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertEachFrom(record, n, &NxStringCreate, [](void* v, u32 i, const NxString* s) {
    NxString& value = static_cast<NxString*>(v)[i];
    if (s == nullptr) {
      value.SetNullValue();
    } else {
      value = *s;
    }
  });
}

}  // namespace nx_typemgr

NxString& NxInt64::PrintToNxString(NxString& out, const char* format) const {
  return nx_typemgr::Int64PrintToNxString(out, this, format, 1);
}

NxInt64& NxInt64::ScanFromNxString(const NxString& text, const char* format) {
  // The scan function takes a modifiable string, so the const text is copied. A mismatch shows
  // only as -1 in this object.
  NxString copy(text);
  nx_typemgr::Int64ScanFromNxString(this, copy, format, 1);
  return *this;
}
