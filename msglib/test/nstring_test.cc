/*
 * Pins down the results of the string comparisons, of NString and of NDateTime, largely with
 * tables of inputs and expected answers. Many comparison checks want the exact byte difference
 * rather than a sign, so a change of arithmetic shows up even if the order stays right. The edit
 * tables run small functions on a fresh string per row. The tests share no state and can run in
 * any order.
 */
#include "msglib/nstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// expected is 0 for a match; otherwise it is the exact result, often the difference of the bytes
// where the comparison stopped.
struct WildcardCase {
  const char* text;
  const char* pattern;
  int expected;
};

TEST(WildcardCompare, MatchesAndMismatchesAnswerAsSpecified) {
  const WildcardCase cases[] = {
      {"hello", "h*", 0},
      {"hello", "*lo", 0},
      {"hello", "h?llo", 0},
      {"hello", "h*l*o", 0},
      {"abcabd", "*abd", 0},
      {"hello", "hello", 0},
      {"hello", "*", 0},
      {"hello", "**", 0},
      {"a", "a?", -1},
      {"hello", "*x*", -'x'},
      {"hello", "help", 'l' - 'p'},
      {"hello", "hell", 'o'},      // the text goes on where the pattern ends
      {"hell", "hello", -'o'},
      {"hellol", "*l", 0},         // the last "l", not the first
      {"abab", "*ab", 0},
      {"xay", "*a?", 0},
      {"ab", "*b?", -1},
      {"", "*", 0},
      {"", "*a", -1},
      {"", "", 0},
  };
  // Mode 0 has wildcards on and -1 sets no limit. "hello" and "help" differ at index 3, 'l' - 'p'
  // = 108 - 112 = -4; a text that ends first counts as byte 0 there, hence -'o' for "hell".
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(NxStrCmp(c.text, c.pattern, 0, -1), c.expected) << c.text << " against " << c.pattern;
  }
}

TEST(WildcardCompare, PlainModesLimitsAndNullTexts) {
  // Modes with 0x110 compare plainly: "*" is an ordinary byte.
  EXPECT_NE(NxStrCmp("hello", "h*", 0x10, -1), 0);
  EXPECT_NE(NxStrCmp("hello", "h*", 0x100, -1), 0);
  EXPECT_EQ(NxStrCmp("h*", "h*", 0x10, -1), 0);
  EXPECT_EQ(NxStrCmp("hello", "h*", 0, -1), 0);
  // n 0 answers 0; a limit ends the comparison after n text characters.
  EXPECT_EQ(NxStrCmp("abc", "xyz", 0, 0), 0);
  // The fourth character is the first that differs, so limit 3 matches and limit 4 does not.
  EXPECT_EQ(NxStrCmp("hello", "help", 0, 3), 0);
  EXPECT_NE(NxStrCmp("hello", "help", 0, 4), 0);
  EXPECT_EQ(NxStrCmp("hello", "help", 0x10, 3), 0);
  EXPECT_EQ(NxStrCmp(nullptr, nullptr, 0, -1), 0);
  // A null text equals an empty one, but against a non-empty text the answer is plain 1 or -1, not
  // a byte value.
  EXPECT_EQ(NxStrCmp("a", nullptr, 0, -1), 1);
  EXPECT_EQ(NxStrCmp("", nullptr, 0, -1), 0);
  EXPECT_EQ(NxStrCmp(nullptr, "a", 0, -1), -1);
  EXPECT_EQ(NxStrCmp(nullptr, "", 0, -1), 0);
}

TEST(PlainCompare, LimitsBytesAndNullTexts) {
  EXPECT_EQ(nxstrcmp("hello", "help", 3), 0);
  // Here 0 means no limit, while NxStrCmp with 0 compares nothing and answers 0.
  EXPECT_EQ(nxstrcmp("hello", "help", 0), 'l' - 'p');
  EXPECT_EQ(nxstrcmp("ab", "abc", 0), -'c');
  EXPECT_EQ(nxstrcmp("\xff", "a", 0), 0xff - 'a');  // bytes are unsigned
  EXPECT_EQ(nxstrcmp("ab", "ab", 10), 0);
  EXPECT_EQ(nxstrcmp("a", nullptr, 0), 1);
  EXPECT_EQ(nxstrcmp("", nullptr, 0), 0);
  EXPECT_EQ(nxstrcmp(nullptr, "a", 0), -1);
  EXPECT_EQ(nxstrcmp(nullptr, nullptr, 0), 0);
}

TEST(NStringText, NumbersBecomeTheirFullTexts) {
  EXPECT_STREQ(NString(4294967295u).StrGet(), "4294967295");
  EXPECT_STREQ(NString(UINT64_MAX).StrGet(), "18446744073709551615");
  EXPECT_STREQ(NString(ULLONG_MAX).StrGet(), "18446744073709551615");
  EXPECT_STREQ(NString(INT64_MIN).StrGet(), "-9223372036854775808");
  EXPECT_STREQ(NString(-7).StrGet(), "-7");
  EXPECT_STREQ(NString(static_cast<short>(-3)).StrGet(), "-3");
  EXPECT_STREQ(NString(static_cast<unsigned short>(65535)).StrGet(), "65535");
  // Seventeen significant digits identify a double exactly, which makes 0.1 long while 2.5 below
  // stays short.
  EXPECT_STREQ(NString(0.1).StrGet(), "0.10000000000000001");
  EXPECT_STREQ(NString('x').StrGet(), "x");
  EXPECT_TRUE(NString('\0').IsEmpty());
  NString s("n=");
  s << 5 << ' ' << 2.5 << " " << NString("end");
  EXPECT_STREQ(s.StrGet(), "n=5 2.5 end");
}

TEST(NStringText, ConstructionFromTextsAndTheEmptyText) {
  EXPECT_STREQ(NString("abcdef", 3).StrGet(), "abc");
  EXPECT_STREQ(NString("ab", 5).StrGet(), "ab");  // stops at the zero byte
  EXPECT_STREQ(NString("abc", 0).StrGet(), "");
  NString none(static_cast<const char*>(nullptr));
  // A null source gives a usable empty text, not a null pointer, and allocates nothing; "abc"
  // takes 4 bytes, its 3 characters and the zero byte.
  ASSERT_NE(none.StrGet(), nullptr);
  EXPECT_EQ(none.Len(), 0);
  EXPECT_TRUE(!none);
  EXPECT_EQ(none.AllocatedSize(), 0);
  EXPECT_EQ(NString("abc").AllocatedSize(), 4);
  EXPECT_EQ(NString::EmptyString().Len(), 0);
  EXPECT_EQ(none.NullLen(), 1);
}

TEST(NStringText, ConversionsAndNumberReading) {
  EXPECT_DOUBLE_EQ(static_cast<double>(NString("3.5")), 3.5);
  EXPECT_DOUBLE_EQ(static_cast<double>(NString("x")), 0.0);
  EXPECT_EQ(static_cast<int>(NString("0x10")), 16);
  EXPECT_EQ(static_cast<int>(NString("010")), 8);
  // The int conversion takes the base from the prefix, so "010" is octal 8; the long long
  // conversion reads it as decimal 10.
  EXPECT_EQ(static_cast<long long>(NString("010")), 10);
  EXPECT_EQ(static_cast<int>(NString()), 0);
  struct StrtolCase {
    const char* text;
    int rc;
    int value;
    int atolValue;
  };
  const StrtolCase cases[] = {
      {"0x10", 0, 16, 0}, {"-7", 0, -7, -7}, {"x", -1, 0, 0}, {"", -1, 0, 0}, {"12abc", 0, 12, 12},
  };
  for (const StrtolCase& c : cases) {
    // 99 is no row's result, so the 0 expected for "x" and "" shows that Strtol sets the value
    // even when it answers -1.
    int value = 99;
    EXPECT_EQ(NString(c.text).Strtol(value), c.rc) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    // Atol reads decimal: for "0x10" it stops at the x with value 0 and still answers 0.
    EXPECT_EQ(NString(c.text).Atol(value), c.rc) << c.text;
    EXPECT_EQ(value, c.atolValue) << c.text;
  }
}

TEST(NStringText, IndexingAnswersTheByteZeroOrMinusOne) {
  NString s("ab\xff");
  EXPECT_EQ(s[0], 'a');
  // Bytes are read as unsigned, so 0xff gives 255 and stays apart from -1, which marks an index
  // outside the text. The index just past the last character still gives the zero byte.
  EXPECT_EQ(s[2], 0xff);
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(s[4], -1);
  EXPECT_EQ(s[-1], -1);
  EXPECT_EQ(NString()[0], 0);
  EXPECT_EQ(NString()[1], -1);
}

// One edit and the text it leaves. Lambdas without captures convert to the plain function pointer;
// expected is null where just the length is checked.
struct EditCase {
  const char* name;
  void (*edit)(NString&);
  const char* expected;
};

TEST(NStringEdit, EditsOfAbcdef) {
  // Cut takes a position and a count, and -1 or too large a count reaches to the end. Replace
  // overwrites without lengthening, so "XYZ" at 4 leaves "abcdXY". Insert works up to position 6,
  // the end, and ignores 7. In the "own text" row the source points into the string's own buffer,
  // which must not be freed or overwritten before it is read.
  const EditCase cases[] = {
      {"Cut(2, -1)", [](NString& s) { s.Cut(2, -1); }, "ab"},
      {"Cut(1, 2)", [](NString& s) { s.Cut(1, 2); }, "adef"},
      {"Cut(4, 10)", [](NString& s) { s.Cut(4, 10); }, "abcd"},
      {"Cut(6, 1)", [](NString& s) { s.Cut(6, 1); }, "abcdef"},
      {"Cut(1, 0)", [](NString& s) { s.Cut(1, 0); }, "abcdef"},
      {"Replace(XYZ, 4)", [](NString& s) { s.Replace("XYZ", 4); }, "abcdXY"},
      {"Replace(XY, 1)", [](NString& s) { s.Replace("XY", 1); }, "aXYdef"},
      {"Replace(X, 6)", [](NString& s) { s.Replace("X", 6); }, "abcdef"},
      {"Insert(X, 7)", [](NString& s) { s.Insert("X", 7); }, "abcdef"},
      {"Insert(X, 6)", [](NString& s) { s.Insert("X", 6); }, "abcdefX"},
      {"Insert(XY, 0)", [](NString& s) { s.Insert("XY", 0); }, "XYabcdef"},
      {"Expand(8, .)", [](NString& s) { s.Expand(8, '.'); }, "abcdef.."},
      {"Expand(3, .)", [](NString& s) { s.Expand(3, '.'); }, "abcdef"},
      {"Fill(3, z)", [](NString& s) { s.Fill(3, 'z'); }, "zzz"},
      {"Fill(0, z)", [](NString& s) { s.Fill(0, 'z'); }, ""},
      {"+= self", [](NString& s) { s += s; }, "abcdefabcdef"},
      {"<< self", [](NString& s) { s << s; }, "abcdefabcdef"},
      {"= self", [](NString& s) { s = s; }, "abcdef"},
      {"= own text", [](NString& s) { s = s.StrGet() + 2; }, "cdef"},
      {"Destroy", [](NString& s) { s.Destroy(); }, ""},
  };
  for (const EditCase& c : cases) {
    NString s("abcdef");
    c.edit(s);
    EXPECT_STREQ(s.StrGet(), c.expected) << c.name;
  }
}

TEST(NStringEdit, PiecesAndDestruct) {
  NString s("abcdef");
  EXPECT_STREQ(s.Copy(2, 3).StrGet(), "cde");
  EXPECT_STREQ(s.Copy(2, -1).StrGet(), "cdef");
  EXPECT_STREQ(s.Copy(6, 1).StrGet(), "");
  EXPECT_STREQ(s.Left(2).StrGet(), "ab");
  EXPECT_STREQ(s.Left(10).StrGet(), "abcdef");
  EXPECT_STREQ(s.Right(2).StrGet(), "ef");
  EXPECT_STREQ(s.Right(10).StrGet(), "abcdef");
  EXPECT_STREQ((NString("ab") + NString("cd")).StrGet(), "abcd");
  // Destruct moves the text over: taker loses "old", s ends up empty, and a move onto itself must
  // keep the text.
  NString taker("old");
  taker.Destruct(s);
  EXPECT_STREQ(taker.StrGet(), "abcdef");
  EXPECT_TRUE(s.IsEmpty());
  taker.Destruct(taker);
  EXPECT_STREQ(taker.StrGet(), "abcdef");
  char buffer[4] = {};
  NString::NxMemCpy(buffer, "xyz", 0, 0, 3);
  EXPECT_STREQ(buffer, "xyz");
}

TEST(NStringEdit, EveryEditKeepsAtMostTheLargestLength) {
  NString full;
  // Starting from 65532 characters, each edit below would pass the limit; the allocation has one
  // byte more for the zero byte.
  full.Fill(NString::kMaxLength, 'a');
  ASSERT_EQ(full.Len(), 65532);
  EXPECT_EQ(full.AllocatedSize(), 65533);
  const EditCase cases[] = {
      {"<< text", [](NString& s) { s << "more"; }, nullptr},
      {"<< number", [](NString& s) { s << 12345; }, nullptr},
      {"+=", [](NString& s) { s += NString("b"); }, nullptr},
      {"Insert", [](NString& s) { s.Insert("bb", 0); }, nullptr},
      {"Expand", [](NString& s) { s.Expand(70000, 'c'); }, nullptr},
      {"Fill", [](NString& s) { s.Fill(70000, 'd'); }, nullptr},
  };
  for (const EditCase& c : cases) {
    NString s(full);
    c.edit(s);
    EXPECT_EQ(s.Len(), NString::kMaxLength) << c.name;
    EXPECT_LE(s.AllocatedSize(), NString::kMaxSize) << c.name;
  }
  std::string longText(70000, 'e');
  EXPECT_EQ(NString(longText.c_str()).Len(), NString::kMaxLength);
  NString inserted(full);
  // The two new characters push the last two out, so index 65531 still holds an 'a'.
  inserted.Insert("XY", 0);
  EXPECT_EQ(inserted[0], 'X');  // the first characters are kept
  EXPECT_EQ(inserted[NString::kMaxLength - 1], 'a');
}

TEST(NStringCompare, DefaultModeIsPlain) {
  // 16 is 0x10, the plain mode, so == takes "*" as an ordinary byte, while Compare with mode 0
  // below matches it.
  EXPECT_EQ(NString::GetDefaultCmpOp(), 16);
  NString abc("abc");
  EXPECT_TRUE(abc == NString("abc"));
  EXPECT_TRUE(abc == "abc");
  EXPECT_FALSE(abc == NString("a*"));  // no wildcards by default
  EXPECT_EQ(abc.Compare(NString("a*"), -1, 0), 0);
  EXPECT_TRUE(abc < NString("abd"));
  EXPECT_TRUE(abc <= NString("abc"));
  EXPECT_TRUE(NString("b") > abc);
  EXPECT_TRUE(NString("b") >= abc);
  // This operator answers the byte difference, here 99 - 100 = -1, with 0 for equal texts.
  EXPECT_EQ(abc != NString("abd"), 'c' - 'd');
  EXPECT_EQ(abc != NString("abc"), 0);
  EXPECT_EQ(abc.Compare(NString("abx"), 2), 0);
}

TEST(NDateTimeRecord, StoresFieldsAsGiven) {
  NDateTime empty;
  EXPECT_EQ(empty.year, 0);
  EXPECT_EQ(empty.subSecond, 0);
  // Month 13, hour 25 and second 70 come back unchanged, so range checks are up to the caller.
  NDateTime t(2024, 13, 40, 25, 61, 70, 123456);  // not validated
  NDateTime copy(t);
  EXPECT_EQ(copy.year, 2024);
  EXPECT_EQ(copy.month, 13);
  EXPECT_EQ(copy.day, 40);
  EXPECT_EQ(copy.second, 70);
  EXPECT_EQ(copy.subSecond, 123456);
  EXPECT_EQ(copy.Set(1999, 1, 2, 3, 4, 5, 6), 6);
  EXPECT_EQ(copy.minute, 4);
}

}  // namespace
