// NxString: construction, the size limit, editing and text to numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"

namespace {

// Exercises NxString from the outside: building it from narrow, wide and numeric sources, null and
// moved strings, indexed characters, the largest buffer, editing, and reading numbers back. Text
// and Units turn StrGet() plus Len() into standard strings, so a comparison covers exactly Len()
// characters, zeros included. Some tests touch process-wide state: the append test requires that
// no default configuration is set, the overflow report runs in the child of a death test, and the
// cast test sets an option bit and clears it again.
std::string Text(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

// Len() counts 16-bit units here, not bytes. Use it for 16-bit strings only: the 8-bit "abc" has
// Len() 3, and reading three units would take 6 bytes from a buffer of 4.
std::u16string Units(const NxString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.StrGet()), s.Len());
}

TEST(StringConstruction, NoTextHoldsNoBuffer) {
  // The casts choose the constructor: a bare nullptr would fit both the char and the unsigned
  // short pointer, and the last entry has to reach the one for a single 16-bit character.
  const NxString cases[] = {NxString(), NxString(""), NxString(static_cast<const char*>(nullptr)),
                            NxString('\0'), NxString("abc", 0),
                            NxString(static_cast<unsigned short>(0))};
  for (const NxString& s : cases) {
    EXPECT_EQ(s.GetAllocSize(), 0);
    EXPECT_EQ(s.Len(), 0);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(!s);
    // StrGet() must give readable memory even when no buffer is held. Two zero bytes end the text
    // at once whether it is read as 8-bit or as 16-bit characters. The ASSERT stops the test
    // before a null pointer would be dereferenced.
    ASSERT_NE(s.StrGet(), nullptr);
    EXPECT_EQ(s.StrGet()[0], 0);
    EXPECT_EQ(s.StrGet()[1], 0);
  }
}

TEST(StringConstruction, TextsAndCodeSets) {
  NxString a("hello");
  EXPECT_EQ(Text(a), "hello");
  EXPECT_EQ(a.GetAllocSize(), 6);
  EXPECT_EQ(a.GetCodeSet(), NxLanguageContext::GetDefault8CodeSet());
  EXPECT_EQ(a.GetLanguage(), NxLanguageContext::GetDefaultLanguage());
  EXPECT_EQ(Text(NxString("hello", 3)), "hel");
  // NxSTRING_MEASURE in place of a length makes the constructor look for the terminating zero
  // itself.
  EXPECT_EQ(Text(NxString("hello", NxSTRING_MEASURE)), "hello");
  EXPECT_EQ(Text(NxString('x')), "x");

  const unsigned short wide[] = {0x20AC, 'a', 0};
  NxString w(wide);
  EXPECT_EQ(w.GetCodeSet(), NxLanguageContext::GetDefault16CodeSet());
  EXPECT_EQ(w.Len(), 2);
  // The size is in bytes and includes the terminator: two units and a zero unit, 3 * 2 = 6, where
  // the five letters of "hello" needed 5 + 1 = 6.
  EXPECT_EQ(w.GetAllocSize(), 6);
  EXPECT_EQ(w.NullLen(), 2);
  EXPECT_EQ(Units(NxString(wide, 1)), u"\u20AC");

  NxString copy(w);
  EXPECT_EQ(Units(copy), u"\u20ACa");
  EXPECT_EQ(copy.GetCodeSet(), w.GetCodeSet());
  NxString assigned("x");
  assigned = w;
  EXPECT_EQ(Units(assigned), u"\u20ACa");
  // Self-assignment must not release the buffer before copying from it.
  assigned = assigned;
  EXPECT_EQ(Units(assigned), u"\u20ACa");
  // Assignment takes over the code set of its source; the target does not stay 16-bit and widen
  // the new text.
  assigned = "back";
  EXPECT_EQ(assigned.GetCodeSet(), NxLanguageContext::GetDefault8CodeSet());
  EXPECT_EQ(Text(assigned), "back");
}

TEST(StringConstruction, NumbersAsText) {
  // The literal types choose the constructor, so 4294967295u is printed unsigned and not as -1.
  // Doubles get up to 17 significant digits, enough to read the same value back, which is why 0.1
  // shows its trailing 1. Zero is written with its sign.
  const struct {
    NxString value;
    const char* text;
  } cases[] = {
      {NxString(static_cast<short>(-12)), "-12"},
      {NxString(42), "42"},
      {NxString(4294967295u), "4294967295"},
      {NxString(-9000000000LL), "-9000000000"},
      {NxString(18446744073709551615ULL), "18446744073709551615"},
      {NxString(0.1), "0.10000000000000001"},
      {NxString(0.0), "+0"},
      {NxString(-0.0), "-0"},
      {NxString(std::numeric_limits<double>::infinity()), "Infinity"},
      {NxString(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {NxString(std::nan("")), "NaN"},
      {NxString(1e300), "1.0000000000000001e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.value), c.text);
}

TEST(StringState, NullValueAndMoves) {
  NxString s("abc");
  EXPECT_FALSE(s.IsNullValue());
  EXPECT_EQ(s.SetNullValue(), 0);
  EXPECT_TRUE(s.IsNullValue());
  EXPECT_EQ(s.GetAllocSize(), 0);
  EXPECT_EQ(s.GetCodeSet(), NxCODESET_NONE);
  // The code set alone does not make a null value: NxCODESET_ORDERING counts as null with
  // NxLANG_NONE, but not with a real language.
  EXPECT_TRUE(NxString(NxCODESET_ORDERING, NxLANG_NONE).IsNullValue());
  EXPECT_FALSE(NxString(NxCODESET_ORDERING, NxLANG_ENGLISH).IsNullValue());

  NxString from("moved");
  NxString to("old");
  // Destruct moves: the old text of the target is replaced and the source ends without a buffer.
  // Applied to itself, further down, it has to keep the text.
  to.Destruct(from);
  EXPECT_EQ(Text(to), "moved");
  EXPECT_EQ(from.GetAllocSize(), 0);
  EXPECT_EQ(from.Len(), 0);
  to.Destruct(to);
  EXPECT_EQ(Text(to), "moved");
  to.Destroy();
  EXPECT_EQ(to.GetCodeSet(), 0);
  EXPECT_EQ(to.Len(), 0);
}

// A moved string ends as a copy of it would be (text, buffer size, code
// set, language) and its source is left without text, whichever buffer the
// source had: one exactly its text, one with room after a shorter text (a
// zero written into it, or a filled Alloc), none, a 16-bit one.
TEST(StringState, MoveGivesWhatACopyGives) {
  const unsigned short wide[] = {0x20AC, 'a', 0};
  // Builds a new string for each call, so one instance can be moved from while an equal one serves
  // as the reference.
  auto make = [&](int which) {
    NxString s;
    switch (which) {
      case 0: s = NxString("moved text"); break;
      case 1: s = NxString("abcdef"); s[2] = '\0'; break;
      case 2: { char* b = s.Alloc(16); b[0] = 'q'; s.Attach(b); break; }
      case 3: break;
      case 4: s = NxString(wide); break;
      case 5: (void)s.SetNullValue(); break;
      case 6: s = NxString(NxCODESET_ORDERING, NxLANG_ENGLISH); break;
    }
    return s;
  };
  auto same = [](const NxString& got, const NxString& want, int which) {
    EXPECT_EQ(got.GetAllocSize(), want.GetAllocSize()) << which;
    EXPECT_EQ(got.GetCodeSet(), want.GetCodeSet()) << which;
    EXPECT_EQ(got.GetLanguage(), want.GetLanguage()) << which;
    EXPECT_EQ(got.Len(), want.Len()) << which;
    // Compares the whole buffer and not just Len() characters, so bytes behind an inner zero, as
    // in case 1, must survive the move too.
    EXPECT_EQ(std::string(got.StrGet(), got.GetAllocSize()),
              std::string(want.StrGet(), want.GetAllocSize())) << which;
  };
  for (int which = 0; which <= 6; ++which) {
    const NxString source = make(which);
    const NxString copy(source);
    NxString from = make(which);
    NxString built(std::move(from));
    same(built, copy, which);
    EXPECT_EQ(from.GetAllocSize(), 0) << which;
    EXPECT_EQ(from.Len(), 0) << which;

    NxString again = make(which);
    NxString assigned("held before");
    assigned = std::move(again);
    same(assigned, copy, which);
    EXPECT_EQ(again.GetAllocSize(), 0) << which;
    EXPECT_EQ(again.Len(), 0) << which;
    // A move onto itself must keep the value; releasing the held buffer before taking over the
    // source's would lose the text.
    NxString& alias = assigned;
    assigned = std::move(alias);
    same(assigned, copy, which);
  }
}

TEST(StringState, IndexReferresIntoTheText) {
  NxString s("abc");
  s[1] = 'X';
  EXPECT_EQ(Text(s), "aXc");
  // Index 3 is the terminator behind the three letters and still inside the buffer of 4 bytes; 4
  // is the first index outside it.
  EXPECT_EQ(s[3].GetValue(), 0);
  // Out of range, and a string without buffer, give a held zero character.
  EXPECT_EQ(s[4].GetPlace(), nullptr);
  EXPECT_EQ(s[-1].GetValue(), 0);
  NxString empty;
  NxChar c = empty[0];
  EXPECT_EQ(c.GetPlace(), nullptr);
  // Without a place to write through, the character is kept in c itself. The global zeroString
  // must not pick up the 'q'.
  c = 'q';
  EXPECT_EQ(zeroString[0], 0);
}

TEST(StringLimit, AppendingIsCutAtTheLargestBuffer) {
  // A default configuration can turn an overflow into the end of the process, as the death test
  // below shows, so this test needs none to be set.
  ASSERT_EQ(DefaultConfig(), nullptr);
  NxString s;
  s.Fill(30000, 'a');
  NxString more;
  more.Fill(40000, 'b');
  s += more;
  // 30000 + 40000 characters were asked for; 65531 fit beside the terminator, so 35531 of the b's
  // are kept.
  EXPECT_EQ(s.Len(), 65531);
  EXPECT_EQ(s.GetAllocSize(), NxSTRING_MAX_BUFFER);
  EXPECT_EQ(s.StrGet()[29999], 'a');
  EXPECT_EQ(s.StrGet()[30000], 'b');
  // Inserting into a full string shortens the old tail first.
  NxString head("XY");
  s.Insert(head, 1);
  EXPECT_EQ(s.Len(), 65531);
  EXPECT_EQ(std::string(s.StrGet(), 4), "aXYa");
  EXPECT_EQ(s.StrGet()[65530], 'b');
}

// Answers 1 to one question only, the key stringOverflow with debug as first section, and reports
// everything else as not found.
struct AskingConfig {
  static int GetU16(NxConfig*, const char* key, u16& value, const char** sections) {
    if (std::string(key) != "stringOverflow" || std::string(sections[0]) != "debug") {
      return ERR_NX_CFG_NOT_FOUND;
    }
    value = 1;
    return 0;
  }
};

// Installs a configuration that asks for the report and overflows a string.
void OverflowWithReport() {
  // Registered by address, so it has static storage and stays valid after the function returns.
  static const NxConfigAccess access = {nullptr, &AskingConfig::GetU16, nullptr};
  NxSetConfigAccess(&access);
  // Any non-null pointer will do as the configuration, because GetU16 ignores its first argument.
  DefaultConfig(reinterpret_cast<NxConfig*>(0x1));
  NxString s;
  // One character more than the 65531 that the append test finds to be the longest text.
  s.Fill(65532, 'a');
}

TEST(StringLimitDeathTest, ReportedWhenTheConfigurationAsks) {
  // The threadsafe style starts the test program anew for the child, so the configuration
  // installed there never reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(OverflowWithReport(), "String overflow");
}

TEST(StringEditing, TableOnSixLetters) {
  const NxString base("abcdef");
  const NxString xyz("XYZ");
  const NxString dashes("--");
  // Cut, Replace, Insert, Expand and Fill change the string they are called on, hence the copies
  // of base. A length of -1 means up to the end, a position behind the end changes nothing,
  // Replace never lengthens the text (XYZ at 4 writes only XY), and Expand never shortens it.
  const struct {
    const char* name;
    NxString result;
    const char* expected;
  } cases[] = {
      {"Cut(2,-1)", NxString(base).Cut(2, -1), "ab"},
      {"Cut(1,2)", NxString(base).Cut(1, 2), "adef"},
      {"Cut(4,9)", NxString(base).Cut(4, 9), "abcd"},
      {"Cut(7,1)", NxString(base).Cut(7, 1), "abcdef"},
      {"Cut(0,0)", NxString(base).Cut(0, 0), "abcdef"},
      {"Copy(2,2)", base.Copy(2, 2), "cd"},
      {"Copy(3,-1)", base.Copy(3, -1), "def"},
      {"Copy(6,1)", base.Copy(6, 1), ""},
      {"Left(2)", base.Left(2), "ab"},
      {"Left(9)", base.Left(9), "abcdef"},
      {"Right(2)", base.Right(2), "ef"},
      {"Replace(XYZ,4)", NxString(base).Replace(xyz, 4), "abcdXY"},
      {"Replace(XYZ,0)", NxString(base).Replace(xyz, 0), "XYZdef"},
      {"Replace(XYZ,6)", NxString(base).Replace(xyz, 6), "abcdef"},
      {"Insert(--,6)", NxString(base).Insert(dashes, 6), "abcdef--"},
      {"Insert(--,0)", NxString(base).Insert(dashes, 0), "--abcdef"},
      {"Insert(--,7)", NxString(base).Insert(dashes, 7), "abcdef"},
      {"Expand(8,.)", NxString(base).Expand(8, '.'), "abcdef.."},
      {"Expand(3,.)", NxString(base).Expand(3, '.'), "abcdef"},
      {"Fill(3,z)", NxString(base).Fill(3, 'z'), "zzz"},
      {"+", base + NxString("gh"), "abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.result), c.expected) << c.name;
    // A non-empty result has a buffer of exactly its text plus the terminator; for an empty one
    // the size is left open.
    EXPECT_EQ(c.result.GetAllocSize(), c.result.Len() ? c.result.Len() + 1 : c.result.GetAllocSize())
        << c.name;
  }
  NxString self("ab");
  // Source and target share one buffer, so the text must be read before that buffer is replaced or
  // shifted. Inserting "abab" into itself at 2 gives ab + abab + ab.
  self += self;
  EXPECT_EQ(Text(self), "abab");
  self.Insert(self, 2);
  EXPECT_EQ(Text(self), "ababab" "ab");
  NxString filled("x");
  filled.Fill(0, 'a');
  EXPECT_TRUE(filled.IsEmpty());
}

TEST(StringEditing, AppendOperators) {
  NxString s("v=");
  // On an 8-bit string an unsigned short is appended as a number, here the final 7; on the 16-bit
  // string below the same type is appended as one character.
  s << 12 << ' ' << -3LL << NxString(",") << 2.5 << static_cast<unsigned short>(7);
  EXPECT_EQ(Text(s), "v=12 -3,2.57");
  const unsigned short wide[] = {0x20AC, 0};
  NxString w(wide);
  w.SetLanguage(NxLANG_GERMAN);
  // The 8-bit letter E4 is widened to U+00E4 to suit the 16-bit target, which keeps its own code
  // set and language.
  w << static_cast<unsigned short>(0x263A) << "\xE4";
  EXPECT_EQ(Units(w), u"\u20AC\u263A\u00E4");
  EXPECT_EQ(w.GetCodeSet(), NxCODESET_UNICODE);
  EXPECT_EQ(w.GetLanguage(), NxLANG_GERMAN);
}

TEST(StringEditing, BuildStringSwapsBigEndianUnits) {
  // Units are stored high byte first. Without the swap a little-endian machine would read the
  // first one as 0xAC20 instead of 0x20AC.
  const unsigned char stored[] = {0x20, 0xAC, 0x00, 0x61, 0, 0};
  NxString s(NxCODESET_UNICODE, 0);
  s.MakeString(reinterpret_cast<const char*>(stored), NxCODESET_UNICODE, 2, 2);
  EXPECT_EQ(Units(s), u"\u20ACa");
}

TEST(StringEditing, Trim) {
  // Tabs and newlines count as blanks, blanks between letters stay, and a text of blanks alone
  // becomes empty from either side.
  const struct {
    const char* in;
    const char* both;
    const char* left;
    const char* right;
  } cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\nx", "x", "x", "\t\nx"},
      {"   ", "", "", ""},
      {"abc", "abc", "abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(NxString(c.in).Trim()), c.both) << c.in;
    EXPECT_EQ(Text(NxString(c.in).LeftTrim()), c.left) << c.in;
    EXPECT_EQ(Text(NxString(c.in).RightTrim()), c.right) << c.in;
  }
}

TEST(StringNumbers, StrtolAndAtol) {
  // Strtol takes the base from the prefix, so 012 is octal 10, while Atol reads decimal only and
  // stops at the x of 0x1A with 0. Text behind the digits is ignored, but a text that does not
  // start with a number, even just by a leading blank, gives -1.
  const struct {
    const char* text;
    int strtolRc, strtolValue, atolRc, atolValue;
  } cases[] = {
      {"0x1A", 0, 26, 0, 0},  {"012", 0, 10, 0, 12},   {"-42abc", 0, -42, 0, -42},
      {" 12", -1, 0, -1, 0},  {"abc", -1, 0, -1, 0},   {"", -1, 0, -1, 0},
  };
  for (const auto& c : cases) {
    // Starts at 99 to show that the result is written on failure too, as 0.
    int value = 99;
    EXPECT_EQ(NxString(c.text).Strtol(value), c.strtolRc) << c.text;
    EXPECT_EQ(value, c.strtolValue) << c.text;
    EXPECT_EQ(NxString(c.text).Atol(value), c.atolRc) << c.text;
    EXPECT_EQ(value, c.atolValue) << c.text;
    long long wide = 99;
    EXPECT_EQ(NxString(c.text).Strtoll(wide), c.strtolRc) << c.text;
    EXPECT_EQ(wide, c.strtolValue) << c.text;
  }
  long long big = 0;
  EXPECT_EQ(NxString("9000000000").Atoll(big), 0);
  EXPECT_EQ(big, 9000000000LL);
  const unsigned short wide[] = {'0', 'x', '1', 'f', 0};
  int value = 0;
  EXPECT_EQ(NxString(wide).Strtol(value), 0);
  EXPECT_EQ(value, 31);
}

TEST(StringNumbers, Casts) {
  EXPECT_EQ(static_cast<int>(NxString("0x10")), 16);
  EXPECT_EQ(static_cast<int>(NxString("010")), 8);
  *___NxTypeMgrOptions() |= 1;
  // With the option bit set, casts read decimal only: 010 is 10 and 0x10 stops at the x. The bit
  // is process-wide and has to be cleared before prefixes count again.
  EXPECT_EQ(static_cast<int>(NxString("010")), 10);
  EXPECT_EQ(static_cast<long long>(NxString("0x10")), 0);
  *___NxTypeMgrOptions() &= ~1u;
  EXPECT_EQ(static_cast<int>(NxString()), 0);
  // The short keeps the low 16 bits: 65537 is 0x10001, which leaves 1.
  EXPECT_EQ(static_cast<short>(NxString("65537")), 1);
  EXPECT_EQ(static_cast<long long>(NxString("-9000000000")), -9000000000LL);
  EXPECT_EQ(static_cast<double>(NxString("0.10000000000000001")), 0.1);
  EXPECT_TRUE(std::isinf(static_cast<double>(NxString("-infinity"))));
  EXPECT_TRUE(std::isnan(static_cast<double>(NxString("nan"))));
  EXPECT_EQ(static_cast<double>(NxString()), 0.0);
  const unsigned short wide[] = {'2', '.', '5', 0};
  EXPECT_EQ(static_cast<double>(NxString(wide)), 2.5);
}

}  // namespace
