// Building blocks of every type's text functions: bounded formatting and
// scanning of one value with a format that can be replaced at run time, the
// null print string test, and the conversion records of strings. Plain
// functions; thread-safe as long as the null print string is set only at
// start-up.
#ifndef NX_TYPEMGR_VALUE_TEXT_H_
#define NX_TYPEMGR_VALUE_TEXT_H_

#include <initializer_list>
#include <string>

#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"

namespace nx_typemgr {

// One value for FormatTyped. An integer carries its own width in bits, so
// that a directive reads it as a value of that width would be read: "%lu"
// of a 32-bit -1 prints 4294967295, "%hu" of a 16-bit -1 prints 65535 and
// "%d" of it -1.
struct TextArg {
  enum Kind : u8 { kInteger, kFloat, kText };
  Kind kind = kInteger;
  u8 bits = 64;
  u64 integer = 0;
  double real = 0.0;
  const char* text = nullptr;

  static TextArg Integer(u64 value, u8 bits) {
    TextArg a;
    a.integer = value;
    a.bits = bits;
    return a;
  }
  static TextArg Signed(i64 value, u8 bits) { return Integer(static_cast<u64>(value), bits); }
  static TextArg Real(double value) {
    TextArg a;
    a.kind = kFloat;
    a.real = value;
    return a;
  }
  static TextArg Text(const char* value) {
    TextArg a;
    a.kind = kText;
    a.text = value;
    return a;
  }
};

// A double as a 64-bit integer, truncated toward zero and held in range: a
// NaN gives 0, values beyond the range its ends. Every conversion of a
// stored or scanned floating value to an integer goes through it.
i64 ToInteger(double d);

// The text of a printf-style format with the arguments in order. Every
// directive takes the next argument converted to the type its conversion
// and length modifier name, so no directive reads an argument of another
// size; "%%" is one '%'. Directives without a matching argument, '*'
// widths, 'n' and 'p' are copied as they stand. The result has whatever
// length the format asks for ("%600d" gives 600 characters).
std::string FormatTyped(const char* format, std::initializer_list<TextArg> args);

// Where ScanTyped puts the value of the format's first assigning directive.
struct ScanTarget {
  enum Kind : u8 { kSigned, kUnsigned, kFloat, kDouble };
  Kind kind;
  u8 bits;  // width of an integer target: 8, 16, 32 or 64
  void* value;
};

// sscanf of text with format into target: the first assigning directive
// is read into a 64-bit integer or a double and narrowed into the target;
// every further directive is read without assignment, and directives that
// would write text ('s', '[', 'c' except into an 8-bit target, 'n') are
// never assigned. Answers 1 when the target was assigned; otherwise it is
// left unchanged.
int ScanTyped(const char* text, const char* format, const ScanTarget& target);

// Replaces out's text with text as 8-bit text of the default code set
// (cut by the string size rule).
NxString& AssignText(NxString& out, const std::string& text);

// The 8-bit text that a scan reads: a 16-bit text converted into the
// default 8-bit code set, any other text as it is.
std::string ScanText(const NxString& in);

// The process-wide text of null values (shared by every manager).
const NxString& NullPrintString();
// True when text begins with the null print string (compared under the
// default operator, limited to the null print string's length). An empty
// null print string matches nothing, so that not every text scans as null.
bool BeginsWithNullPrintString(const NxString& text);

// count new empty strings as the string type creates them (one string for
// count 0 or 1, else an array), freed with NxStringDelete and the same
// count.
NxString* NewStrings(u32 count);
// The record a ConvertToNxString slot returns: count strings, no owner.
NxTypeConvertData* StringRecord(NxString* strings, u32 count);

// The body of every ConvertToNxString slot: count strings, string i
// receiving `text(strings[i], i)`.
template <class AppendText>
NxTypeConvertData* ConvertEachTo(u32 count, AppendText text) {
  NxString* strings = NewStrings(count);
  if (strings == nullptr) return nullptr;
  for (u32 i = 0; i < count; ++i) text(strings[i], i);
  return StringRecord(strings, count);
}

// The body of every ConvertFromNxString slot: count values made with
// create; value i becomes `fromText(values, i, text)` with the record's
// i-th string, or with null when the record has none or holds the null
// string there.
template <class FromText>
void* ConvertEachFrom(NxTypeConvertData* record, u32 count, NxTypeCreateFunc create,
                      FromText fromText) {
  void* values = create(count);
  if (values == nullptr) return nullptr;
  for (u32 i = 0; i < count; ++i) {
    const NxString* s = record != nullptr ? record->GetString(static_cast<int>(i)) : nullptr;
    if (s != nullptr && s->IsNullValue()) s = nullptr;
    fromText(values, i, s);
  }
  return values;
}

}  // namespace nx_typemgr

#endif  // NX_TYPEMGR_VALUE_TEXT_H_
