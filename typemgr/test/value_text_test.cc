// Base values as text: printing and scanning through the type manager, the
// null print string, conversion records and the old one-string conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "inc/nxblob.h"
#include "inc/nxboolean.h"
#include "inc/nxint64.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "typemgr/value_text.h"

namespace {

// Copies by length rather than up to a terminator, so control codes and a byte 0 inside the value
// reach the comparison.
std::string Text(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

// Prints one value through a manager of its own. The id must belong to T, because the value
// travels as an untyped pointer.
template <class T>
std::string Print(char id, T value, const char* format = nullptr) {
  NxTypeMgr mgr(5);
  NxString out;
  mgr.PrintToNxString(id, out, &value, format, 1);
  return Text(out);
}

// The start value is what the variable holds before the scan, so a case can show that unreadable
// text leaves it alone. The scan must return the pointer it was given.
template <class T>
T Scan(char id, const char* text, const char* format = nullptr, T start = T()) {
  NxTypeMgr mgr(5);
  NxString in(text);
  T value = start;
  EXPECT_EQ(mgr.ScanFromNxString(id, &value, in, format, 1), &value);
  return value;
}

// The type id decides how equal bits print: 0xFFFFFFFF gives -1 as NxLONG_T and 4294967295 as
// NxDWORD_T. A double zero carries its sign, so +0 and -0 stay distinguishable.
TEST(PrintNumbers, DefaultAndReplacedFormats) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {Print<int>(NxINT_T, 42), "42"},
      {Print<int>(NxINT_T, -7, "[%5d]"), "[   -7]"},
      {Print<i16>(NxSHORT_T, -2), "-2"},
      {Print<u16>(NxWORD_T, 65535), "65535"},
      {Print<u16>(NxWORD_T, 65535, "%d"), "-1"},  // widened with sign
      {Print<i32>(NxLONG_T, -1), "-1"},
      {Print<u32>(NxDWORD_T, 0xFFFFFFFFu), "4294967295"},
      {Print<u32>(NxBLOCKID_T, 17), "#17"},
      {Print<u32>(NxUNSIGNED_T, 3000000000u), "3000000000"},
      {Print<u32>(NxDWORD_T, 255, "%lx"), "ff"},
      {Print<i64>(Nx8B_T, -9000000000ll), "-9000000000"},
      {Print<u64>(NxU8B_T, 18446744073709551615ull), "18446744073709551615"},
      {Print<double>(NxDOUBLE_T, 0.5), "0.5"},
      {Print<double>(NxDOUBLE_T, 0.0), "+0"},
      {Print<double>(NxDOUBLE_T, -0.0), "-0"},
      {Print<double>(NxDOUBLE_T, std::numeric_limits<double>::infinity()), "Infinity"},
      {Print<double>(NxDOUBLE_T, -std::numeric_limits<double>::infinity()), "-Infinity"},
      {Print<double>(NxDOUBLE_T, std::nan("")), "NaN"},
      {Print<double>(NxDOUBLE_T, 2.5, "%.2f"), "2.50"},
      {Print<float>(NxFLOAT_T, 0.25f), "0.25"},
      {Print<float>(NxFLOAT_T, 1.5f, "%g"), "1.5"},
      {Print<int>(NxINT_T, 5, "%s"), "%s"},     // a directive that takes no number stands
      {Print<int>(NxINT_T, 5, "%d%d"), "5%d"},  // one value: one directive
      {Print<int>(NxINT_T, 5, "100%%"), "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Formats are replaceable at run time: a long one never writes past a buffer.
TEST(PrintNumbers, LongFormatsAreBounded) {
  // Width 600 means 599 blanks in front of the single digit.
  const std::string wide = Print<int>(NxINT_T, 7, "%600d");
  EXPECT_EQ(wide.size(), 600u);
  EXPECT_EQ(wide.back(), '7');
  const std::string text(2000, 'x');
  // Here literal text, not a width, makes the result long: 2000 characters and one digit.
  EXPECT_EQ(Print<int>(NxINT_T, 1, (text + "%d").c_str()), text + "1");
  // A width beyond any value text is held at 65536 characters, which the
  // string then cuts to its size limit.
  EXPECT_LE(Print<int>(NxINT_T, 1, "%99999999999d").size(), 65531u);
}

TEST(PrintChars, ArraysPrintAsOneText) {
  NxTypeMgr mgr(5);
  const char chars[2] = {'A', 0x01};
  // The old text must vanish: character printing replaces the string, whereas number arrays append
  // to it.
  NxString out("old");
  mgr.PrintToNxString(NxCHAR_T, out, const_cast<char*>(chars), "%c", 2);
  EXPECT_EQ(Text(out), "A0x01");
  // 0xFF comes out as its hex code, in line with its neighbours and without a comma.
  const u8 bytes[3] = {'x', 0xFF, 'y'};
  mgr.PrintToNxString(NxU1B_T, out, const_cast<u8*>(bytes), nullptr, 3);
  EXPECT_EQ(Text(out), "x0xffy");
}

TEST(PrintArrays, ElementsJoinedByCommaAndAppended) {
  NxTypeMgr mgr(5);
  int values[2] = {1, 2};
  // The prefix stays, and no comma is put between it and the first element.
  NxString out("v=");
  mgr.PrintToNxString(NxINT_T, out, values, nullptr, 2);
  EXPECT_EQ(Text(out), "v=1,2");
  // The middle flag is never set, so the expected FALSE also pins the default value of NxBoolean.
  NxBoolean flags[3];
  flags[0] = 1;
  flags[2].SetNullValue();
  NxString b;
  mgr.PrintToNxString(NxBOOLEAN_T, b, flags, nullptr, 3);
  EXPECT_EQ(Text(b), "TRUE,FALSE,{NULL}");
}

// Hex and octal print sign and magnitude, not two's complement: -255 becomes -0xff. An unknown
// directive stays in the text, so "%q%i" gives "%q5".
TEST(PrintInt64, DirectivesAndTheSmallestValue) {
  // The low half comes first, so only bit 63 is set: -2^63. It has no positive counterpart in 64
  // bits, and its octal and hex texts carry no minus sign.
  const NxInt64 minimum(0u, static_cast<int>(0x80000000u));
  struct Case {
    NxInt64 value;
    const char* format;
    const char* expected;
  } cases[] = {
      {NxInt64(-255), "%x", "-0xff"},
      {NxInt64(-255), "%X", "-0XFF"},
      {NxInt64(8), "%o", "010"},
      {NxInt64(1234567890123ll), nullptr, "1234567890123"},
      {NxInt64(5), "n=%d;", "n=5;"},
      {NxInt64(5), "%q%i", "%q5"},
      {minimum, "%S", "-9223372036854775808"},
      {minimum, "%o", "01000000000000000000000"},
      {minimum, "%x", "0x8000000000000000"},
      {minimum, "%X", "0x8000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Print<NxInt64>(NxINT64_T, c.value, c.format), c.expected) << c.expected;
  }
  // Int64 printing appends.
  NxString out("v=");
  NxInt64(-255).PrintToNxString(out, "%S");
  EXPECT_EQ(Text(out), "v=-255");
}

TEST(PrintBlobsAndBooleans, Texts) {
  NxBlob blob(10);
  EXPECT_EQ(Print<NxBlob>(NxBLOB_T, blob), "[BLOB,len=10]");
  // %L stands for the length. Unlike NxInt64, a blob format drops the percent sign of an unknown
  // directive, so %q leaves q.
  EXPECT_EQ(Print<NxBlob>(NxBLOB_T, blob, "%L bytes, 100%%, %q"), "10 bytes, 100%, q");
  NxBlob null;
  null.SetNullValue();
  EXPECT_EQ(Print<NxBlob>(NxBLOB_T, null), "{NULL}");
  NxBoolean t(1), f(0), n;
  n.SetNullValue();
  EXPECT_EQ(Print<NxBoolean>(NxBOOLEAN_T, t), "TRUE");
  EXPECT_EQ(Print<NxBoolean>(NxBOOLEAN_T, f), "FALSE");
  EXPECT_EQ(Print<NxBoolean>(NxBOOLEAN_T, n), "{NULL}");
}

TEST(PrintStrings, NullEmptyAndFormatted) {
  NxString null;
  null.SetNullValue();
  EXPECT_EQ(Print<NxString>(NxSTRING_T, null), "{NULL}");
  EXPECT_EQ(Print<NxString>(NxSTRING_T, NxString("abc"), "[%-5s]"), "[abc  ]");
  NxTypeMgr mgr(5);
  NxString latin(9, 2);
  latin = "x";
  latin.SetCodeSetCode(9);
  NxString out;
  // The result takes over the code set of the printed string.
  mgr.PrintToNxString(NxSTRING_T, out, &latin, nullptr, 1);
  EXPECT_EQ(out.GetCodeSet(), 9);
  const unsigned short units[] = {'h', 'i', 0};
  NxString wide(units);
  // The string still holds "x" in code set 9, and printing replaces both. The 16-bit text passes
  // through %s and ends up with one byte per character.
  mgr.PrintToNxString(NxSTRING_T, out, &wide, "<%s>", 1);
  EXPECT_EQ(Text(out), "<hi>");
  EXPECT_EQ(GetCSSize(out.GetCodeSet()), 1);
}

TEST(NullPrintString, ReplacedForEveryType) {
  // A copy is kept because the null print string is static and shared by all managers. Without the
  // restore below, tests that expect {NULL} would fail.
  NxString old = NxTypeMgr::GetNullPrintString();
  EXPECT_EQ(Text(old), "{NULL}");
  NxTypeMgr::SetNullPrintString(NxString("<none>"));
  NxBoolean n;
  n.SetNullValue();
  EXPECT_EQ(Print<NxBoolean>(NxBOOLEAN_T, n), "<none>");
  // Only the start of the text has to match; what follows the null print string is ignored.
  NxBoolean b = Scan<NxBoolean>(NxBOOLEAN_T, "<none> or so");
  EXPECT_TRUE(b.IsNullValue());
  NxTypeMgr::SetNullPrintString(old);
  EXPECT_FALSE(Scan<NxBoolean>(NxBOOLEAN_T, "<none>").IsNullValue());
}

TEST(ScanNumbers, FormatsReadIntoTheValuesWidth) {
  EXPECT_EQ(Scan<int>(NxINT_T, "42"), 42);
  EXPECT_EQ(Scan<int>(NxINT_T, "x=17", "x=%d"), 17);
  EXPECT_EQ(Scan<int>(NxINT_T, "junk", nullptr, 5), 5);  // unreadable: unchanged
  // 70000 does not fit 16 bits, and the low ones remain: 70000 - 65536 = 4464.
  EXPECT_EQ(Scan<i16>(NxSHORT_T, "70000"), 4464);
  EXPECT_EQ(Scan<u16>(NxWORD_T, "65535"), 65535);
  // "%ld" asks for 64 bits; a 32-bit value receives its low half and the
  // bytes beside it stay untouched.
  struct {
    i32 value = 0;
    // Sits directly behind the value, so an 8-byte write would change it.
    i32 guard = 0x5A5A5A5A;
  } wide;
  NxTypeMgr mgr(5);
  NxString text("-5");
  mgr.ScanFromNxString(NxLONG_T, &wide.value, text, "%ld", 1);
  EXPECT_EQ(wide.value, -5);
  EXPECT_EQ(wide.guard, 0x5A5A5A5A);
  EXPECT_EQ(Scan<u32>(NxDWORD_T, "4294967295"), 4294967295u);
  EXPECT_EQ(Scan<u32>(NxBLOCKID_T, "#12"), 12u);
  EXPECT_EQ(Scan<i64>(Nx8B_T, "-9000000000"), -9000000000ll);
  EXPECT_EQ(Scan<u64>(NxU8B_T, "18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(Scan<double>(NxDOUBLE_T, "2.5"), 2.5);
  EXPECT_TRUE(std::isinf(Scan<double>(NxDOUBLE_T, "Infinity")));
  EXPECT_TRUE(std::isnan(Scan<double>(NxDOUBLE_T, "NaN")));
  // The directive reads an integer, which is then converted to double rather than stored as raw
  // bits.
  EXPECT_EQ(Scan<double>(NxDOUBLE_T, "3", "%d"), 3.0);
  EXPECT_EQ(Scan<float>(NxFLOAT_T, "0.25"), 0.25f);
  // 1e300 fits a double but not a float, and narrowing it gives infinity.
  EXPECT_EQ(Scan<float>(NxFLOAT_T, "1e300"), std::numeric_limits<float>::infinity());
  // A text directive never writes into a number.
  EXPECT_EQ(Scan<int>(NxINT_T, "abcdefghijklmnop", "%s", 9), 9);
  // %s consumes "ab" without storing it, and the number directive after it fills the value.
  EXPECT_EQ(Scan<int>(NxINT_T, "ab 12", "%s %d"), 12);
}

TEST(ScanChars, EachCharacterFromItsOwnByte) {
  NxTypeMgr mgr(5);
  char chars[3] = {0, 0, 0};
  NxString text("AB");
  mgr.ScanFromNxString(NxCHAR_T, chars, text, nullptr, 3);
  EXPECT_EQ(chars[0], 'A');
  EXPECT_EQ(chars[1], 'B');
  EXPECT_EQ(chars[2], 0);  // no text left
  // The hex form counts as one character, the reverse of how unprintable characters print.
  EXPECT_EQ(Scan<u8>(NxU1B_T, "0x41"), 0x41);
}

// The whole text must fit the format: "12x" or a different literal gives -1. %x reads 0x1F as 1*16
// + 15 = 31, %o reads 017 as 1*8 + 7 = 15, and %S accepts decimal as well as the 0x prefix. %d
// refuses the leading 0 of "017" but takes "0" itself.
TEST(ScanInt64, FormatDecidesTheBase) {
  struct Case {
    const char* text;
    const char* format;
    long long expected;
  } cases[] = {
      {"0x1F", "%x", 31},  {"0x1F", "%d", -1}, {"0x1F", "%S", 31},
      {"017", "%o", 15},   {"017", "%d", -1},  {"-42", "%d", -42},
      {"+42", "%i", 42},   {"0", "%d", 0},     {"v=12;", "v=%S;", 12},
      {"v=12", "w=%S", -1}, {"12x", "%d", -1}, {"9a", "%S", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan<NxInt64>(NxINT64_T, c.text, c.format).Get8b(), c.expected)
        << c.text << " " << c.format;
  }
}

TEST(ScanValues, NullPrintStringGivesNull) {
  EXPECT_TRUE(Scan<NxBoolean>(NxBOOLEAN_T, "{NULL}").IsNullValue());
  for (const char* yes : {"T", "t", "TRUE", "true", "1"}) {
    EXPECT_EQ(Scan<NxBoolean>(NxBOOLEAN_T, yes).value, NxBoolean::kTrue) << yes;
  }
  // Case matters, so "True" is false although "TRUE" and "true" are not. Unrecognised and empty
  // texts give false, not null.
  for (const char* no : {"yes", "True", "0", ""}) {
    EXPECT_EQ(Scan<NxBoolean>(NxBOOLEAN_T, no).value, NxBoolean::kFalse) << no;
  }
  EXPECT_TRUE(Scan<NxBlob>(NxBLOB_T, "{NULL}x").IsNullValue());
  // Text other than the null print string leaves a blob as it was, here at length 3.
  NxBlob kept = Scan<NxBlob>(NxBLOB_T, "data", nullptr, NxBlob(3));
  EXPECT_EQ(kept.Length(), 3);
  EXPECT_TRUE(Scan<NxString>(NxSTRING_T, "{NULL}").IsNullValue());
  // One character short of the null print string, so it is ordinary text.
  EXPECT_EQ(Text(Scan<NxString>(NxSTRING_T, "{NUL")), "{NUL");
  NxTypeMgr mgr(5);
  NxString text("x");
  EXPECT_EQ(mgr.ScanFromNxString(NxINT_T, nullptr, text, nullptr, 1), nullptr);
}

TEST(ConvertRecords, OwnershipAndStringAccess) {
  NxTypeMgr mgr(5);
  int values[2] = {7, -8};
  // The record keeps the manager's address and frees its strings through it, so the manager must
  // outlive the record.
  NxTypeConvertData* record = mgr.ConvertTo(NxINT_T, values, 2);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->typeMgr, &mgr);
  EXPECT_EQ(record->typeId, NxSTRING_T);
  EXPECT_EQ(Text(*record->GetString(1)), "-8");
  EXPECT_EQ(record->GetString(2), nullptr);
  EXPECT_EQ(record->GetString(-1), nullptr);
  delete record;  // frees the two strings once (ASan)

  // Without a manager the record does not own its values, and its destructor leaves this stack
  // array alone.
  NxTypeConvertData wrongType(NxINT_T, 1, values, nullptr);
  EXPECT_EQ(wrongType.GetString(0), nullptr);
  NxTypeConvertData empty;
  EXPECT_EQ(empty.GetString(0), nullptr);
}

TEST(ConvertRecords, ShortRecordsConvertEmptyStrings) {
  NxTypeMgr mgr(5);
  // Comes from the manager because the record's destructor hands it back to Delete with the same
  // id and count.
  NxString* one = static_cast<NxString*>(mgr.Create(NxSTRING_T, 1));
  *one = "5";
  // From here on the record owns the string, so it is not deleted separately.
  NxTypeConvertData* record = NxTypeConvertData::Make(NxSTRING_T, 1, one, &mgr);
  int* three = static_cast<int*>(mgr.ConvertFrom(NxINT_T, record, 3));
  EXPECT_EQ(three[0], 5);
  EXPECT_EQ(three[1], 0);
  EXPECT_EQ(three[2], 0);
  mgr.Delete(NxINT_T, three, 3);
  // The record is converted a second time, since ConvertFrom does not use it up. "5" is no true
  // text and gives FALSE; the absent second string gives null, where a number would get 0.
  NxBoolean* flags = static_cast<NxBoolean*>(mgr.ConvertFrom(NxBOOLEAN_T, record, 2));
  EXPECT_EQ(flags[0].value, NxBoolean::kFalse);
  EXPECT_TRUE(flags[1].IsNullValue());
  mgr.Delete(NxBOOLEAN_T, flags, 2);
  delete record;
}

// Each type's text and back gives the value again.
TEST(ConvertRecords, RoundTripsPerType) {
  NxTypeMgr mgr(5);
  // The source array stays with the caller. The array from ConvertFrom is new and must go to
  // Delete with the same id and count; the record is freed on its own.
  auto roundTrip = [&](char id, void* values, u32 n, const char* firstText) {
    NxTypeConvertData* record = mgr.ConvertTo(id, values, n);
    EXPECT_EQ(Text(*record->GetString(0)), firstText) << int(id);
    void* back = mgr.ConvertFrom(id, record, n);
    EXPECT_EQ(mgr.Cmp(id, values, back, NxCMP_DEFAULT, n, NX_FORMAT_MEMORY), 0) << int(id);
    mgr.Delete(id, back, n);
    delete record;
  };
  // Characters convert as numbers, so the text is "-5" and not the character or hex code that
  // printing gives.
  i8 chars[2] = {-5, 'A'};
  roundTrip(NxCHAR_T, chars, 2, "-5");
  u8 bytes[2] = {200, 0};
  roundTrip(NxU1B_T, bytes, 2, "200");
  i16 shorts[2] = {-300, 7};
  roundTrip(NxSHORT_T, shorts, 2, "-300");
  u16 words[2] = {65535, 1};
  roundTrip(NxWORD_T, words, 2, "65535");
  i32 longs[2] = {-70000, 1};
  roundTrip(NxLONG_T, longs, 2, "-70000");
  roundTrip(NxINT_T, longs, 2, "-70000");
  roundTrip(NxENUM_T, longs, 2, "-70000");
  u32 unsigneds[2] = {3000000000u, 0};
  roundTrip(NxUNSIGNED_T, unsigneds, 2, "3000000000");
  roundTrip(NxDWORD_T, unsigneds, 2, "3000000000");
  // Conversion leaves out the # that printing puts before a block id.
  roundTrip(NxBLOCKID_T, unsigneds, 2, "3000000000");
  i64 bigs[2] = {-9000000000ll, 1};
  roundTrip(Nx8B_T, bigs, 2, "-9000000000");
  u64 ubigs[2] = {18446744073709551615ull, 2};
  roundTrip(NxU8B_T, ubigs, 2, "18446744073709551615");
  // 0.1f is written as the double it widens to, with 17 significant digits, which is enough to
  // read back the exact value.
  float floats[2] = {0.1f, -2.0f};
  roundTrip(NxFLOAT_T, floats, 2, "0.10000000149011612");
  double doubles[2] = {0.1, 1e300};
  roundTrip(NxDOUBLE_T, doubles, 2, "0.10000000000000001");
  NxInt64 int64s[2] = {NxInt64(-255), NxInt64(1ll << 40)};
  roundTrip(NxINT64_T, int64s, 2, "-255");
  // Booleans convert to "1" rather than "TRUE", and the null flag has to survive the trip as well.
  NxBoolean booleans[3];
  booleans[0] = 1;
  booleans[2].SetNullValue();
  roundTrip(NxBOOLEAN_T, booleans, 3, "1");
  // Blobs are checked apart from the shared round trip: a non-null one gives an empty string, a
  // null one a null string, and only that state is compared.
  NxBlob blobs[2];
  blobs[1].SetNullValue();
  {
    NxTypeConvertData* record = mgr.ConvertTo(NxBLOB_T, blobs, 2);
    EXPECT_TRUE(record->GetString(0)->IsEmpty() && !record->GetString(0)->IsNullValue());
    EXPECT_TRUE(record->GetString(1)->IsNullValue());
    NxBlob* back = static_cast<NxBlob*>(mgr.ConvertFrom(NxBLOB_T, record, 2));
    EXPECT_FALSE(back[0].IsNullValue());
    EXPECT_TRUE(back[1].IsNullValue());
    mgr.Delete(NxBLOB_T, back, 2);
    delete record;
  }
  NxString strings[2] = {NxString("abc"), NxString()};
  strings[1].SetNullValue();
  roundTrip(NxSTRING_T, strings, 2, "abc");
}

TEST(ConvertOld, OneTextWithItsSeparator) {
  NxTypeMgr mgr(5);
  int values[2] = {1, 2};
  NxString* text = mgr.ConvertToNxStringOld(values, NxINT_T, 2);
  ASSERT_NE(text, nullptr);
  // The separator follows each text, the last one included. The literal is split because "\x012"
  // would be read as a single hex escape.
  EXPECT_EQ(Text(*text), std::string("1\x01" "2\x01"));
  int* back = static_cast<int*>(mgr.ConvertFromNxStringOld(text, NxINT_T, 2));
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 2);
  EXPECT_TRUE(text->IsEmpty());  // consumed
  mgr.Delete(NxINT_T, back, 2);
  // Consuming the text empties the string but does not free the object.
  delete text;

  // Texts holding code 1 get the next free code.
  NxString strings[2] = {NxString("a\x01"), NxString("b")};
  NxString* joined = mgr.ConvertToNxStringOld(strings, NxSTRING_T, 2);
  // Code 1 occurs in the first text, so code 2 separates both. The literal is split before b,
  // which is itself a hex digit.
  EXPECT_EQ(Text(*joined), std::string("a\x01\x02" "b\x02"));
  NxString* pieces = static_cast<NxString*>(mgr.ConvertFromNxStringOld(joined, NxSTRING_T, 2));
  EXPECT_EQ(Text(pieces[0]), "a\x01");
  EXPECT_EQ(Text(pieces[1]), "b");
  mgr.Delete(NxSTRING_T, pieces, 2);
  delete joined;

  // A count of 0 still gives a string object that the caller must delete.
  NxString* none = mgr.ConvertToNxStringOld(values, NxINT_T, 0);
  EXPECT_TRUE(none->IsEmpty());
  delete none;
  // A type without this conversion gives null instead of an empty string.
  EXPECT_EQ(mgr.ConvertToNxStringOld(values, NxRES_T, 1), nullptr);
}

// A sign is skipped even when no digit follows, so "+" stops at 1, while "x12" does not move at
// all.
TEST(SkipDigits, StopsAfterTheNumber) {
  struct Case {
    const char* text;
    int stop;
  } cases[] = {{"-12:30", 3}, {"x12", 0}, {"+", 1}, {"", 0}, {"007a", 3}, {"5", 1}};
  for (const Case& c : cases) {
    // The cast only satisfies the parameter type: SkipDigits moves the pointer and writes nothing
    // through it.
    char* p = const_cast<char*>(c.text);
    SkipDigits(p);
    EXPECT_EQ(p - c.text, c.stop) << c.text;
  }
}

TEST(Exchange, PrintAndScanFunctionsAreReplaceable) {
  NxTypeMgr mgr(5);
  // Passing null only asks for the current function. The next exchange still returns the original,
  // so null was not installed.
  NxTypePrintFunc original = mgr.ExchangePrintToNxStringFunc(NxINT_T, nullptr);
  auto shout = [](NxString& out, const void*, const char*, u32) -> NxString& {
    return out = "!";
  };
  EXPECT_EQ(mgr.ExchangePrintToNxStringFunc(NxINT_T, shout), original);
  // Print builds its own manager and still gets the new function, so the slots are shared between
  // managers and the original must be put back.
  EXPECT_EQ(Print<int>(NxINT_T, 3), "!");
  mgr.ExchangePrintToNxStringFunc(NxINT_T, original);
  EXPECT_EQ(Print<int>(NxINT_T, 3), "3");
  NxTypeScanFunc scan = mgr.ExchangeScanFromNxStringFunc(NxINT_T, nullptr);
  EXPECT_NE(scan, nullptr);
}

}  // namespace
