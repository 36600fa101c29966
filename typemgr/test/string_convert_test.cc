// Code-set conversion, 16-bit text, UTF-8 and typed scanning.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"

namespace {

// The tests convert text between 8-bit code sets, 16-bit units and UTF-8, and scan typed values
// out of text. Bytes and Units read a string's buffer as 8-bit or 16-bit units, so each check must
// use the one that fits the string's current code set. In supplies 8-bit source strings. Several
// tests reuse one target through successive calls, so the order of their steps matters: later
// results depend on the buffer, language or value left by earlier ones.
std::string Bytes(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

// Len() counts characters, not bytes, so it fits a 16-bit string directly. On an 8-bit string this
// would read twice as many bytes as the text has.
std::u16string Units(const NxString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.StrGet()), s.Len());
}

NxString In(u8 codeSet, const char* text) {
  NxString s(codeSet, NxLANG_ENGLISH);
  s.MakeString(text, codeSet, static_cast<short>(NxSTRING_MEASURE), 1);
  return s;
}

TEST(CodeSetConversion, RoundTripsThroughUnicode) {
  const struct {
    u8 codeSet;
    const char* text;
    std::u16string unicode;
  } cases[] = {
      {NxCODESET_ISO8859_1, "K\xE4se \xA3", u"K\u00E4se \u00A3"},
      {NxCODESET_CP_1252, "\x80 \x9F", u"\u20AC \u0178"},
      {NxCODESET_ISO8859_5, "\xB0\xD0", u"\u0410\u0430"},
      {NxCODESET_ISO8859_2, "\xA1\xB1", u"\u0104\u0105"},
      {NxCODESET_ISO8859_15, "\xA4", u"\u20AC"},
  };
  for (const auto& c : cases) {
    NxString s = In(c.codeSet, c.text);
    // Going from an 8-bit set to Unicode, SetCodeSet converts the text; between two 8-bit sets it
    // changes only the label.
    s.SetCodeSet(NxCODESET_UNICODE);
    EXPECT_EQ(Units(s), c.unicode) << int(c.codeSet);
    // The size is in bytes and includes a zero unit: the first case has 6 characters and takes (6
    // + 1) * 2 = 14.
    EXPECT_EQ(s.GetAllocSize(), (s.Len() + 1) * 2);
    EXPECT_EQ(s.MapToCodeSet(c.codeSet), 0);
    EXPECT_EQ(Bytes(s), c.text) << int(c.codeSet);
    EXPECT_EQ(s.GetCodeSet(), c.codeSet);
  }
}

TEST(CodeSetConversion, RelabelAndRefusals) {
  NxString s = In(NxCODESET_ISO8859_1, "\xE4");
  s.SetCodeSet(NxCODESET_CP_1250);
  EXPECT_EQ(Bytes(s), "\xE4");
  EXPECT_EQ(s.GetCodeSet(), NxCODESET_CP_1250);
  // A label with another character width would make the bytes unreadable, so the call is refused
  // and both label and text stay as they were.
  EXPECT_EQ(s.SetCodeSetCode(NxCODESET_UNICODE), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(s.GetCodeSet(), NxCODESET_CP_1250);
  EXPECT_EQ(Bytes(s), "\xE4");
  EXPECT_EQ(s.SetCodeSetCode(NxCODESET_ISO8859_1), 0);
  EXPECT_EQ(s.MapToCodeSet(NxCODESET_NONE), ERR_NX_ILLEGAL_PARAMETER);
  // The letter has no place in the target code set and becomes 0x7F, yet the result is still 0.
  // Success therefore does not mean that nothing was lost.
  EXPECT_EQ(s.MapToCodeSet(NxCODESET_ISO8859_5), 0);
  EXPECT_EQ(Bytes(s), "\x7F");

  NxString target;
  // A string cannot be its own source here, and the call refuses it.
  EXPECT_EQ(target.CopyMapped(target, NxCODESET_UNICODE, -1), ERR_NX_ILLEGAL_PARAMETER);
  NxString source = In(NxCODESET_ISO8859_1, "abc\xE4");
  source.SetLanguage(NxLANG_GERMAN);
  // The result is the number of characters copied, and the language comes along from the source.
  EXPECT_EQ(target.CopyMapped(source, NxCODESET_UNICODE, -1), 4);
  EXPECT_EQ(Units(target), u"abc\u00E4");
  EXPECT_EQ(target.GetLanguage(), NxLANG_GERMAN);
  // A large enough buffer is kept.
  EXPECT_EQ(target.CopyMapped(source, NxCODESET_UNICODE, 2), 2);
  EXPECT_EQ(Units(target), u"ab");
  // Two characters need only (2 + 1) * 2 = 6 bytes. The 10 are left from the four-character copy
  // before.
  EXPECT_EQ(target.GetAllocSize(), 10);
}

TEST(CodeSetConversion, EightBitTextAppendedToSixteenBit) {
  const unsigned short wide[] = {0x20AC, 0};
  NxString w(wide);
  w.SetLanguage(NxLANG_FRENCH);
  // The appended text is converted to the code set of the left side, which also keeps its own
  // language although the right side is English.
  w += In(NxCODESET_ISO8859_1, "\xE9t\xE9");
  EXPECT_EQ(Units(w), u"\u20AC\u00E9t\u00E9");
  EXPECT_EQ(w.GetLanguage(), NxLANG_FRENCH);
  char* out = nullptr;
  // A byte without a code set becomes a unit of the same value. The 4 counts bytes: one unit and
  // its zero unit.
  EXPECT_EQ(AllocMapped(NxCODESET_NONE, NxCODESET_UNICODE, const_cast<char*>("\xE9"), out), 4);
  EXPECT_EQ(reinterpret_cast<unsigned short*>(out)[0], 0xE9);
  // AllocMapped hands the buffer to the caller, who releases it with free, not delete[].
  std::free(out);
}

TEST(WideText, Functions) {
  const unsigned short abc[] = {'a', 'b', 'c', 0};
  const unsigned short abd[] = {'a', 'b', 'd', 0};
  unsigned short buffer[8];
  EXPECT_EQ(NxWStrLen(abc), 3u);
  // The returned pointer lies behind the zero unit, 3 + 1 units on, while NxWStrNCpy with a count
  // of 2 returns the place right behind those two.
  EXPECT_EQ(NxWStrCpy(buffer, abc), buffer + 4);
  EXPECT_EQ(NxWStrCmp(buffer, abc), 0);
  EXPECT_LT(NxWStrCmp(abc, abd), 0);
  EXPECT_EQ(NxWStrNCmp(abc, abd, 2), 0);
  EXPECT_EQ(NxWStrCmp(abc, nullptr), 1);
  EXPECT_EQ(NxWStrCmp(nullptr, abc), -1);
  EXPECT_EQ(NxWStrNCpy(buffer, abd, 2), buffer + 2);
  EXPECT_EQ(NxWMemSet(buffer, 'z', 3)[2], 'z');
  EXPECT_EQ(NxWStrInc(abc), abc + 1);

  // A prefix sets the base: 0x means hexadecimal and a leading 0 octal, so the long row ending in
  // 42 gives 34. In "000x1f" the x does not follow the first zero, so it ends the number at 0. A
  // character that is no digit stops the scan and keeps what was read, as in the last row.
  const struct {
    std::u16string text;
    long long value;
  } numbers[] = {
      {u" 0x1f", 31}, {u"\u4E00" u"12", 0}, {u"007", 7},  {u"-12", -12},
      {u"   ", 0},    {u"000x1f", 0},       {u"0000000000000000000000000000000000000042", 042},
      {u"12\u4E003", 12},
  };
  for (const auto& n : numbers) {
    const auto* units = reinterpret_cast<const unsigned short*>(n.text.c_str());
    EXPECT_EQ(NxWStrToI(units), n.value);
    EXPECT_EQ(NxWStrToLL(units), n.value);
  }
}

// The result is the number of bytes used, or -1. Four-byte forms are refused because one 16-bit
// unit cannot hold their value, and n limits the read even when more bytes follow.
TEST(Utf8, DecodeAndEncode) {
  const struct {
    const char* bytes;
    unsigned long n;
    int result;
    unsigned short unit;
  } cases[] = {
      {"a", 1, 1, 'a'},
      {"\xC3\xA4", 2, 2, 0xE4},
      {"\xE2\x82\xAC", 3, 3, 0x20AC},
      {"\xC0\x80", 2, -1, 0},       // overlong
      {"\xE0\x80\xAF", 3, -1, 0},   // overlong
      {"\xE2\x82", 2, -1, 0},       // truncated
      {"\xE2\x82\xAC", 2, -1, 0},   // truncated by n
      {"\x82", 1, -1, 0},           // continuation first
      {"\xC3\x28", 2, -1, 0},       // bad continuation
      {"\xF0\x9F\x98\x80", 4, -1, 0},  // beyond U+FFFF
      {"a", 0, -1, 0},
  };
  for (const auto& c : cases) {
    unsigned short unit = 0;
    EXPECT_EQ(nx_mbtowc(&unit, c.bytes, c.n), c.result) << c.bytes;
    // Only a successful call promises a value in unit.
    if (c.result > 0) {
      EXPECT_EQ(unit, c.unit);
    }
  }
  EXPECT_EQ(nx_mbtowc(nullptr, nullptr, 3), 0);

  char out[4] = {};
  EXPECT_EQ(nx_wctomb(out, 0x20AC), 3);
  EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");
  EXPECT_EQ(nx_wctomb(out, 0xE4), 2);
  EXPECT_EQ(std::string(out, 2), "\xC3\xA4");
  EXPECT_EQ(nx_wctomb(nullptr, 'a'), 0);
  // The lengths change right at these borders: 0x7F is the last value that fits one byte, and
  // 0x800 the first that needs three.
  EXPECT_EQ(nx_len4wc(0x7F), 1);
  EXPECT_EQ(nx_len4wc(0x80), 2);
  EXPECT_EQ(nx_len4wc(0x800), 3);

  unsigned short units[2];
  // The result counts bytes read, not units written: one for a and two for the next letter fill
  // both units, so z is left over.
  EXPECT_EQ(NxMultiByteStr2WCharStr(units, 2, "a\xC3\xA4z", 4), 3);
  EXPECT_EQ(units[1], 0xE4);
  EXPECT_EQ(NxMultiByteStr2WCharStr(units, 2, "a\xC3", 2), -1);
  EXPECT_EQ(NxMultiByteStr2WCharStr(units, 2, "a", 0), 0);
}

TEST(Utf8, StringToMultibyte) {
  const unsigned short text[] = {'a', 0xE4, 0};
  NxString s(text);
  // Filling with 1 makes the terminating zero visible as written by the call.
  char out[4] = {1, 1, 1, 1};
  EXPECT_EQ(NxString2NxMBS(s, out, 4), 3);
  EXPECT_EQ(std::string(out, 4), std::string("a\xC3\xA4\0", 4));
  EXPECT_LT(NxString2NxMBS(s, out, 2), 1);

  char ascii[8];
  EXPECT_EQ(NxString2NxMBS(NxString("abc"), ascii, 8), 3);
  // The rest of the buffer is filled with zeros, not just the one byte behind the text.
  EXPECT_EQ(std::string(ascii, 8), std::string("abc\0\0\0\0\0", 8));
  // A buffer that is too small gives the needed length as a negative number, here the 6 bytes of
  // "abcdef".
  EXPECT_EQ(NxString2NxMBS(NxString("abcdef"), ascii, 4), -6);
  EXPECT_EQ(NxString2NxMBS(In(NxCODESET_ISO8859_1, "\xE4"), ascii, 8), 2);
  EXPECT_EQ(std::string(ascii, 2), "\xC3\xA4");
  EXPECT_EQ(NxString2NxMBS(NxString(NxCODESET_UNICODE, 1), ascii, 8), 0);

  EXPECT_EQ(NxMBSLength(NxString("abc"), 10), 3);
  EXPECT_EQ(NxMBSLength(s, 10), 3);
  // The second argument limits characters, not bytes: the first character alone takes one byte,
  // while both take three.
  EXPECT_EQ(NxMBSLength(s, 1), 1);
  EXPECT_EQ(NxMBSLength(s, 0), 0);

  // With a null buffer the function allocates one and sets size to 3 text bytes plus the zero. It
  // belongs to the caller, who must use delete[].
  char* buffer = nullptr;
  int size = 0;
  EXPECT_EQ(NxString2MultiByteString(s, buffer, size), 3);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(buffer, "a\xC3\xA4");
  delete[] buffer;
  char small[2];
  buffer = small;
  size = 2;
  EXPECT_EQ(NxString2MultiByteString(s, buffer, size), -1);
  EXPECT_EQ(size, 3);
}

TEST(Utf8, MultibyteToString) {
  NxString out("keep");
  out.SetLanguage(NxLANG_GERMAN);
  // The result counts the 4 bytes read although the string has 2 characters. The code set changes
  // to Unicode, and the language of the target stays.
  EXPECT_EQ(NxMBS2NxString("a\xE2\x82\xAC", out, 4), 4);
  EXPECT_EQ(Units(out), u"a\u20AC");
  EXPECT_EQ(out.GetCodeSet(), NxCODESET_UNICODE);
  EXPECT_EQ(out.GetLanguage(), NxLANG_GERMAN);
  // A malformed sequence gives -1, but the characters decoded before it stay in the target, so a
  // caller must check the result and not the text.
  EXPECT_EQ(NxMBS2NxString("ab\xC0\x80", out, 4), -1);
  EXPECT_EQ(Units(out), u"ab");
  EXPECT_EQ(NxMBS2NxString("x", out, 0), 0);
  EXPECT_EQ(out.Len(), 0);

  const std::string ascii(300, 'q');
  EXPECT_EQ(NxMBS2NxString(ascii.c_str(), out, 300), 300);
  EXPECT_EQ(out.Len(), 300);
  EXPECT_EQ(Units(out), std::u16string(300, u'q'));
  const std::string tooLong(33000, 'q');
  // Too much text gives -2, which tells it apart from the -1 for malformed bytes.
  EXPECT_EQ(NxMBS2NxString(tooLong.c_str(), out, 33000), -2);
  // What was decoded is kept, within the size limit of a 16-bit string.
  EXPECT_EQ(out.Len(), 32765);
  EXPECT_EQ(NxMultiByteString2NxString(NxString("hi"), out), 2);
  EXPECT_EQ(Units(out), u"hi");
}

TEST(TypedScan, Forms) {
  unsigned char uc = 0;
  // Text beginning with 0x is read as a number even for %c, while a single character is taken as
  // it stands.
  MySscanf("0x41", 4, "%c", 1, &uc);
  EXPECT_EQ(uc, 0x41);
  MySscanf("A", 1, "%c", 1, &uc);
  EXPECT_EQ(uc, 'A');
  int i = 0;
  MySscanf("-17", 3, "%d", sizeof i, &i);
  EXPECT_EQ(i, -17);
  unsigned long long ull = 0;
  MySscanf("18446744073709551615", 20, "%llu", sizeof ull, &ull);
  EXPECT_EQ(ull, 18446744073709551615ULL);

  double d = 0;
  MySscanf("infinity", 8, "%.17g", sizeof d, &d);
  EXPECT_TRUE(std::isinf(d) && d > 0);
  MySscanf("NaN", 3, "%.17g", sizeof d, &d);
  EXPECT_TRUE(std::isnan(d));
  // Text that is no number stores 0.0. The variable held NaN before, so the check proves the
  // write.
  MySscanf("junk", 4, "%.17g", sizeof d, &d);
  EXPECT_EQ(d, 0.0);
  // A value beyond the range of double becomes infinity and not an error.
  MySscanf("1e999", 5, "%.17g", sizeof d, &d);
  EXPECT_TRUE(std::isinf(d));
  MySscanf("2.5", 3, "%lf", sizeof d, &d);
  EXPECT_EQ(d, 2.5);
}

TEST(TypedScan, StringIsBoundedToItsBuffer) {
  NxString s;
  // The size includes the terminating zero, so 5 leaves room for 4 characters.
  MySscanf("abcdefghijklmnop", 16, "%s", 5, &s);
  EXPECT_EQ(Bytes(s), "abcd");
  MySscanf("hello world", 11, "%s", 64, &s);
  EXPECT_EQ(Bytes(s), "hello");
  // The buffer size overrides the width in the format: 20 is asked for, but a size of 4 leaves 3
  // characters.
  MySscanf("x=12345678", 10, "x=%20s", 4, &s);
  EXPECT_EQ(Bytes(s), "123");
  // A size of 1 holds only the terminating zero, so the string is emptied and does not keep its
  // old text.
  MySscanf("abc", 3, "%s", 1, &s);
  EXPECT_TRUE(s.IsEmpty());
}

}  // namespace
