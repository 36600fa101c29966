// Bounded formatting and scanning of single values, the null print string,
// conversion records of strings, and the type manager's print, scan and
// old conversion entry points.
#include "typemgr/value_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "inc/nxlngcxt.h"
#include "typemgr/string_type.h"
#include "typemgr/text_funcs.h"

namespace nx_typemgr {

namespace {

// Widths and precisions above this are cut to it: no value text needs more,
// and a string holds at most 65532 bytes anyway.
constexpr long kMostWidth = 65536;

bool IsIntegerConversion(char c) {
  return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
}
bool IsSignedConversion(char c) { return c == 'd' || c == 'i'; }
bool IsFloatConversion(char c) {
  return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G' || c == 'a' ||
         c == 'A';
}

// The low `bits` bits of v, extended with sign or with zeros.
u64 Extend(u64 v, u8 bits, bool withSign) {
  // A shift by 64 would be undefined, so full-width values leave here. Otherwise 0xFFFF at 16 bits
  // gives 65535 without sign; with sign, bit 15 is set, the high bits fill with ones and the
  // result is -1.
  if (bits >= 64) return v;
  const u64 mask = (u64{1} << bits) - 1;
  v &= mask;
  if (withSign && (v >> (bits - 1)) != 0) v |= ~mask;
  return v;
}

// The bits a directive of this length modifier reads.
u8 ModifierBits(const std::string& modifier) {
  // No modifier means an int of 32 bits; whatever is neither that nor hh or h, such as l or z,
  // counts as 64.
  if (modifier == "hh") return 8;
  if (modifier == "h") return 16;
  if (modifier.empty()) return 32;
  return 64;
}

// Appends the output of one single-directive format.
template <class T>
void AppendFormatted(std::string& out, const std::string& directive, T value) {
  // The first call only measures. The buffer gets one byte more than the text for snprintf's
  // terminator, and the last resize drops it again. A failed format and an empty result both leave
  // out unchanged.
  const int n = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(&out[at], static_cast<size_t>(n) + 1, directive.c_str(), value);
  out.resize(at + static_cast<size_t>(n));
}

// Reads a decimal number of a directive, cut to kMostWidth.
long ReadNumber(const char*& f) {
  long v = 0;
  while (*f >= '0' && *f <= '9') {
    // Digits are added only while v is at most 65536, so v cannot pass 655369 or overflow, yet the
    // remaining digits are still consumed.
    if (v <= kMostWidth) v = v * 10 + (*f - '0');
    ++f;
  }
  return v < kMostWidth ? v : kMostWidth;
}

}  // namespace

i64 ToInteger(double d) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so those cases leave
  // before the cast. The literal in the next test rounds to 2^63 as a double, hence the >=.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<i64>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<i64>::min();
  return static_cast<i64>(d);
}

std::string FormatTyped(const char* format, std::initializer_list<TextArg> args) {
  std::string out;
  if (format == nullptr) return out;
  const TextArg* next = args.begin();
  for (const char* f = format; *f != 0;) {
    if (*f != '%') {
      out.push_back(*f++);
      continue;
    }
    if (f[1] == '%') {
      out.push_back('%');
      f += 2;
      continue;
    }
    const char* start = f++;
    // strchr also finds the terminating 0 of its set, so the loop has to test for the end of the
    // format first or it would run past it.
    std::string flags;
    while (*f != 0 && std::strchr("-+ #0'", *f) != nullptr) flags.push_back(*f++);
    bool literal = false;
    std::string width;
    if (*f == '*') {
      // A '*' would make snprintf fetch an int that is not passed, so the directive is marked to
      // be copied as text and uses up no argument.
      literal = true;
      ++f;
    } else if (*f >= '0' && *f <= '9') {
      width = std::to_string(ReadNumber(f));
    }
    std::string precision;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        literal = true;
        ++f;
      }
      precision = "." + std::to_string(ReadNumber(f));
    }
    std::string modifier;
    while (*f != 0 && std::strchr("hlLqjzt", *f) != nullptr) modifier.push_back(*f++);
    const char conversion = *f;
    // A format that ends inside a directive must leave f on its terminating 0, or the outer loop
    // would read beyond it.
    if (conversion != 0) ++f;
    const bool numeric = IsIntegerConversion(conversion) || IsFloatConversion(conversion) ||
                         conversion == 'c';
    // An argument is used up only when its kind fits the conversion: text for 's', a number for
    // the others. On a mismatch control falls to the append below, and next keeps the argument for
    // the following directive.
    if (!literal && next != args.end() && (numeric || conversion == 's')) {
      const TextArg& a = *next;
      const std::string head = "%" + flags + width + precision;
      if (conversion == 's') {
        if (a.kind == TextArg::kText) {
          AppendFormatted(out, head + "s", a.text != nullptr ? a.text : "");
          ++next;
          continue;
        }
      } else if (IsFloatConversion(conversion)) {
        double d = a.real;
        if (a.kind == TextArg::kInteger) {
          // An integer under a float conversion is taken as signed at its own width: a 16-bit
          // 0xFFFF under "%.1f" prints -1.0.
          d = static_cast<double>(static_cast<i64>(Extend(a.integer, a.bits, true)));
        }
        if (a.kind != TextArg::kText) {
          // The directive is rebuilt without its modifier, because an L would make snprintf expect
          // a long double.
          AppendFormatted(out, head + conversion, d);
          ++next;
          continue;
        }
      } else if (a.kind != TextArg::kText) {
        const bool withSign = IsSignedConversion(conversion);
        // The value is first read at the argument's own width, then cut to the width the modifier
        // names. A 32-bit 65537 under "%hu" becomes 1, while a 32-bit -1 under "%lu" stays
        // 4294967295 because it was extended with zeros.
        u64 v = a.kind == TextArg::kFloat ? static_cast<u64>(ToInteger(a.real))
                                          : Extend(a.integer, a.bits, withSign);
        if (conversion == 'c') {
          AppendFormatted(out, head + "c", static_cast<int>(static_cast<unsigned char>(v)));
        } else {
          v = Extend(v, ModifierBits(modifier), withSign);
          if (withSign) {
            AppendFormatted(out, head + "ll" + conversion, static_cast<long long>(v));
          } else {
            AppendFormatted(out, head + "ll" + conversion, static_cast<unsigned long long>(v));
          }
        }
        ++next;
        continue;
      }
    }
    // A directive that takes nothing of ours stands as it is written.
    out.append(start, static_cast<size_t>(f - start));
  }
  return out;
}

int ScanTyped(const char* text, const char* format, const ScanTarget& target) {
  if (text == nullptr || format == nullptr || target.value == nullptr) return 0;
  // The format is rewritten before sscanf sees it: at most one directive keeps its assignment,
  // with a modifier that fits a local below, and the others get a '*'. sscanf therefore writes
  // only to that local, whatever sizes the caller's format names.
  std::string rewritten;
  enum { kNone, kSignedValue, kUnsignedValue, kRealValue, kCharValue } assigned = kNone;
  for (const char* f = format; *f != 0;) {
    if (*f != '%') {
      rewritten.push_back(*f++);
      continue;
    }
    if (f[1] == '%') {
      rewritten.append("%%");
      f += 2;
      continue;
    }
    ++f;
    const bool suppressed = *f == '*';
    if (suppressed) ++f;
    std::string width;
    if (*f >= '0' && *f <= '9') width = std::to_string(ReadNumber(f));
    while (*f != 0 && std::strchr("hlLqjzt", *f) != nullptr) ++f;
    const char conversion = *f;
    if (conversion == 0) break;
    ++f;
    std::string scanset;
    if (conversion == '[') {
      // The set runs to the first ']' that is not its first member.
      const char* set = f;
      if (*f == '^') ++f;
      if (*f == ']') ++f;
      while (*f != 0 && *f != ']') ++f;
      if (*f == 0) break;
      ++f;
      scanset.assign(set, static_cast<size_t>(f - set));
    }
    // 'n' consumes no input and has no defined suppressed form, so it is dropped.
    if (conversion == 'n') continue;
    const bool number = IsIntegerConversion(conversion) || IsFloatConversion(conversion);
    // A width above 1 would make sscanf store several characters, and the local that receives them
    // holds one.
    const bool charInto8 = conversion == 'c' && target.bits == 8 &&
                           (target.kind == ScanTarget::kSigned ||
                            target.kind == ScanTarget::kUnsigned) &&
                           (width.empty() || width == "1");
    if (!suppressed && assigned == kNone && (number || charInto8)) {
      if (charInto8) {
        rewritten.append("%c");
        assigned = kCharValue;
      } else if (IsFloatConversion(conversion)) {
        rewritten.append("%" + width + "l" + conversion);
        assigned = kRealValue;
      } else {
        rewritten.append("%" + width + "ll" + conversion);
        assigned = IsSignedConversion(conversion) ? kSignedValue : kUnsignedValue;
      }
      continue;
    }
    rewritten.append("%*" + width + conversion + scanset);
  }

  long long s = 0;
  unsigned long long u = 0;
  double d = 0.0;
  char c = 0;
  int got = 0;
  switch (assigned) {
    case kNone: return 0;  // nothing to assign, so nothing changes
    case kSignedValue: got = std::sscanf(text, rewritten.c_str(), &s); break;
    case kUnsignedValue: got = std::sscanf(text, rewritten.c_str(), &u); break;
    case kRealValue: got = std::sscanf(text, rewritten.c_str(), &d); break;
    case kCharValue: got = std::sscanf(text, rewritten.c_str(), &c); break;
  }
  // sscanf counts assignments, so a mismatch after the value still gives 1 and the value is kept.
  // Text that ends too early gives EOF, which also counts as not assigned.
  if (got != 1) return 0;
  if (assigned == kSignedValue) u = static_cast<u64>(s);
  if (assigned == kCharValue) u = static_cast<u8>(c);
  const bool real = assigned == kRealValue;
  switch (target.kind) {
    case ScanTarget::kDouble:
      *static_cast<double*>(target.value) =
          real ? d : (assigned == kSignedValue ? static_cast<double>(s) : static_cast<double>(u));
      return 1;
    case ScanTarget::kFloat: {
      double v = real ? d
                      : (assigned == kSignedValue ? static_cast<double>(s)
                                                  : static_cast<double>(u));
      constexpr double kMost = std::numeric_limits<float>::max();
      // Converting a double beyond the float range is undefined, so it becomes an infinity first.
      // A NaN fails both tests and passes through.
      if (v > kMost) v = std::numeric_limits<double>::infinity();
      if (v < -kMost) v = -std::numeric_limits<double>::infinity();
      *static_cast<float*>(target.value) = static_cast<float>(v);
      return 1;
    }
    default:
      break;
  }
  if (real) u = static_cast<u64>(ToInteger(d));
  // Narrowing keeps the low bits: 300 scanned into an 8-bit target stores 44.
  switch (target.bits) {
    case 8: *static_cast<u8*>(target.value) = static_cast<u8>(u); break;
    case 16: *static_cast<u16*>(target.value) = static_cast<u16>(u); break;
    case 32: *static_cast<u32*>(target.value) = static_cast<u32>(u); break;
    default: *static_cast<u64*>(target.value) = u; break;
  }
  return 1;
}

NxString& AssignText(NxString& out, const std::string& text) {
  // Going through c_str ends the text at its first 0 byte, which a "%c" of value 0 can put in the
  // middle.
  out = text.c_str();
  return out;
}

std::string ScanText(const NxString& in) {
  if (GetCSSize(in.GetCodeSet()) == 1) return std::string(in.StrGet());
  NxString copy(NxLanguageContext::GetDefault8CodeSet(), in.GetLanguage());
  copy += in;
  return std::string(copy.StrGet());
}

namespace {

// Never destroyed: printing may run from exit-time code.
NxString*& NullPrintSlot() {
  // The string is made on first use. SetNullPrintString assigns into it and does not replace the
  // pointer, so references handed out by NullPrintString stay valid and show the new text.
  static NxString* text = new NxString("{NULL}");
  return text;
}

}  // namespace

const NxString& NullPrintString() { return *NullPrintSlot(); }

bool BeginsWithNullPrintString(const NxString& text) {
  const NxString& null = NullPrintString();
  const u16 n = null.Len();
  if (n == 0 || text.Len() < n) return false;
  return text.Compare(null, static_cast<short>(n), NxString::GetDefaultCmpOp()) == 0;
}

NxString* NewStrings(u32 count) { return static_cast<NxString*>(NxStringCreate(count)); }

NxTypeConvertData* StringRecord(NxString* strings, u32 count) {
  return NxTypeConvertData::Make(NxSTRING_T, count, strings, nullptr);
}

}  // namespace nx_typemgr

using namespace nx_typemgr;

NxString* NxTypeConvertData::GetString(int i) {
  // Negative indexes are rejected before the unsigned comparison, and the type id must be that of
  // strings because data is untyped. ConvertEachFrom relies on the null answer for elements beyond
  // the record's count.
  if (i < 0 || static_cast<u32>(i) >= count || typeId != NxSTRING_T || data == nullptr) {
    return nullptr;
  }
  return static_cast<NxString*>(data) + i;
}

NxString& NxTypeMgr::PrintToNxString(char id, NxString& out, void* value, const char* format,
                                     unsigned n) const {
  const NxTypeDescriptor* d = Descriptor(id);
  if (d->printToNxString == nullptr) return out;
  if (format == nullptr) format = d->printFormat;
  // The char function receives the whole count, so no commas are put between characters. For other
  // types the elements are printed singly and appended to what out holds: the longs 1, 2 and 3 add
  // "1,2,3".
  if (n < 2 || d->printToNxString == &CharPrintToNxString) {
    return d->printToNxString(out, value, format, n);
  }
  for (unsigned i = 0; i < n; ++i) {
    NxString element;
    d->printToNxString(element, GetArrayElement(id, value, i, n), format, 1);
    if (i != 0) out += NxString(",");
    out += element;
  }
  return out;
}

void* NxTypeMgr::ScanFromNxString(char id, void* value, NxString& text, const char* format,
                                  unsigned n) const {
  const NxTypeDescriptor* d = Descriptor(id);
  if (d->scanFromNxString == nullptr) return value;
  if (format == nullptr) format = d->printFormat;
  return d->scanFromNxString(value, text, format, n);
}

const NxString& NxTypeMgr::GetNullPrintString() { return NullPrintString(); }

void NxTypeMgr::SetNullPrintString(const NxString& text) { *NullPrintSlot() = text; }

NxString* NxTypeMgr::ConvertToNxStringOld(void* values, char id, unsigned n) {
  NxTypeConvertData* record = ConvertTo(id, values, n);
  if (record == nullptr) return nullptr;
  const u16 op = NxString::GetDefaultCmpOp();
  // The separator is the first character no text contains.
  char separator = ',';
  // The search starts at 1, as 0 would end a string, and ',' remains if all 254 codes occur. For
  // the texts 12 and 7, code 1 is free, and the result is 12, code 1, 7, code 1.
  for (int code = 1; code <= 254; ++code) {
    const char c = static_cast<char>(code);
    bool used = false;
    for (unsigned i = 0; i < n && !used; ++i) {
      const NxString* s = record->GetString(static_cast<int>(i));
      used = s != nullptr && s->Find(c, 0, op) != NxSTRING_NOT_FOUND;
    }
    if (!used) {
      separator = c;
      break;
    }
  }
  const NxString separatorText(separator);
  NxString* result = new NxString();
  // A separator follows the last element too, since ConvertFromNxStringOld learns the separator
  // from the final character.
  for (unsigned i = 0; i < n; ++i) {
    const NxString* s = record->GetString(static_cast<int>(i));
    if (s != nullptr) *result += *s;
    *result += separatorText;
  }
  delete record;
  return result;
}

void* NxTypeMgr::ConvertFromNxStringOld(NxString* text, char id, unsigned n) {
  if (text == nullptr) return nullptr;
  // Tested before the splitting below, which takes the pieces out of the caller's own string.
  if (Descriptor(id)->convertFromNxString == nullptr) return nullptr;
  const u16 op = NxString::GetDefaultCmpOp();
  const u16 len = text->Len();
  const NxString separator = len == 0 ? NxString(",") : text->Right(1);
  // One more than the number of separators. Text from ConvertToNxStringOld ends with one, so two
  // values give three pieces, and the third stays an empty string.
  u32 pieces = 1;
  for (u16 at = text->Find(separator, 0, op); at != NxSTRING_NOT_FOUND;
       at = text->Find(separator, static_cast<u16>(at + 1), op)) {
    ++pieces;
  }
  NxString* strings = NewStrings(pieces);
  if (strings == nullptr) return nullptr;
  for (u32 i = 0; i < pieces; ++i) {
    const u16 at = text->Find(separator, 0, op);
    if (at == NxSTRING_NOT_FOUND) break;
    strings[i] = text->Left(at);
    text->Cut(0, static_cast<short>(at + 1));
  }
  NxTypeConvertData* record = NxTypeConvertData::Make(NxSTRING_T, pieces, strings, this);
  void* values = ConvertFrom(id, record, n);
  delete record;
  return values;
}
