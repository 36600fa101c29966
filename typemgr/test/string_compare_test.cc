// Collation comparison, wildcards, search and list splitting.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"

namespace {

// The tests feed fixed texts to the comparison, search, list-splitting and iterator functions and
// check the exact results. Tables go through Cmp, which reduces a comparison to its sign. Latin1
// builds strings with a real code set, while strings made straight from a literal compare as
// bytes, so the choice of helper decides whether case and accent options have an effect. The
// wildcard character and a language's variant switch are shared settings, and the tests that
// change them set them back before they end.
std::string Text(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

// Case and accent options work only on text with a real code set, so tests of collation need this
// helper and not NxString(text).
NxString Latin1(const char* text) {
  NxString s(NxCODESET_ISO8859_1, NxLANG_ENGLISH);
  s.MakeString(text, NxCODESET_ISO8859_1, static_cast<short>(NxSTRING_MEASURE), 1);
  return s;
}

// Each comparison counts as 0 or 1, so -5 gives 0 - 1 = -1. Tables can then state a direction
// without relying on the size of the result.
int Sign(int v) { return (v > 0) - (v < 0); }

// Both texts get the same code set and English. The -1 sets no length limit and the null pointer
// asks for no primary difference. b is the side read as a pattern when op leaves wildcards on.
int Cmp(const char* a, const char* b, u16 op, u8 codeSet = NxCODESET_ISO8859_1) {
  return Sign(NxStrCmp(codeSet, NxLANG_ENGLISH, a, codeSet, NxLANG_ENGLISH, b, op, -1, 1,
                       nullptr));
}

// In the accent row both positions differ: the first alone would give 1, but the last has a plain
// a against an accented one and gives -1. Literals such as "\xE4" "a" are split because a hex
// escape would swallow a following a as one more digit.
TEST(StringCompare, LevelsAndTheOptionsThatIgnoreThem) {
  const struct {
    const char* a;
    const char* b;
    u16 op;
    int sign;
  } cases[] = {
      {"a", "A", NxCMP_IGNOREWILDCARDS, -1},
      {"a", "A", NxCMP_IGNOREWILDCARDS | NxCMP_IGNORECASE, 0},
      {"A", "\xC4", NxCMP_IGNOREWILDCARDS, -1},
      {"A", "\xC4", NxCMP_IGNOREWILDCARDS | NxCMP_IGNOREDIACRITICS, 0},
      {"\xE4", "A", NxCMP_IGNOREWILDCARDS | NxCMP_IGNOREDIACRITICS | NxCMP_IGNORECASE, 0},
      // The base letter decides before accent and case.
      {"\xC4z", "ab", NxCMP_IGNOREWILDCARDS, 1},
      // The last accent difference decides.
      {"\xE4" "a", "a\xE4", NxCMP_IGNOREWILDCARDS, -1},
      // Spaces and punctuation count only when the letters are equal.
      {"ab", "a b", NxCMP_IGNOREWILDCARDS, -1},
      {"ab", "a b", NxCMP_IGNOREWILDCARDS | NxCMP_IGNOREWHITESPACE, 0},
      {"a-b", "ab", NxCMP_IGNOREWILDCARDS, 1},
      {"a-b", "ab", NxCMP_IGNOREWILDCARDS | NxCMP_IGNORESYMBOLS, 0},
      {"a-c", "ab", NxCMP_IGNOREWILDCARDS, 1},
      {"abc", "ab", NxCMP_IGNOREWILDCARDS, 1},
      {"ab", "abc", NxCMP_IGNOREWILDCARDS, -1},
      {"abc", "abc", NxCMP_IGNOREWILDCARDS, 0},
      {"9", "a", NxCMP_IGNOREWILDCARDS, -1},
      // Simple mode compares keys one after another.
      {"a", "A", NxCMP_EXACTMATCH, 1},
      {"ab", "a b", NxCMP_EXACTMATCH, 1},
      {"abc", "abc", NxCMP_EXACTMATCH, 0},
  };
  for (const auto& c : cases) {
    // The option bits go into the message because the same pair of texts occurs with different
    // options and different results.
    EXPECT_EQ(Cmp(c.a, c.b, c.op), c.sign) << c.a << " / " << c.b << " op " << std::hex << c.op;
  }
}

TEST(StringCompare, CodeSetZeroTextsCompareAsBytes) {
  // As bytes, 'a' (97) is above 'B' (66); by collation the letter a comes before b, which turns
  // the sign around.
  EXPECT_EQ(Cmp("a", "B", NxCMP_IGNOREWILDCARDS, NxCODESET_NONE), 1);
  EXPECT_EQ(Cmp("a", "B", NxCMP_IGNOREWILDCARDS), -1);
  // Bytes must compare unsigned: 0xE4 is 228 and above 'b' (98), but as a signed char it would be
  // -28 and sort below.
  EXPECT_EQ(Cmp("\xE4", "b", NxCMP_IGNOREWILDCARDS, NxCODESET_NONE), 1);
  // A limit of 2 sees only "ab" on both sides. In nxstrcmp a limit of 0 means the whole text, as
  // the next line shows.
  EXPECT_EQ(nxstrcmp("abc", "abd", 2), 0);
  EXPECT_LT(nxstrcmp("abc", "abd", 0), 0);
  EXPECT_GT(nxstrcmp("\xFF", "a", 0), 0);
  // A null pointer ranks as an empty text: equal to "" and below "a", on either side.
  EXPECT_EQ(nxstrcmp("", nullptr, 0), 0);
  EXPECT_EQ(nxstrcmp("a", nullptr, 0), 1);
  EXPECT_EQ(nxstrcmp(nullptr, "", 0), 0);
  EXPECT_EQ(nxstrcmp(nullptr, "a", 0), -1);
}

TEST(StringCompare, LengthLimitAndNullOrdering) {
  EXPECT_EQ(NxStrCmp(1, 1, "abcx", 1, 1, "abcy", NxCMP_IGNOREWILDCARDS, 3, 1, nullptr), 0);
  // Unlike nxstrcmp, NxStrCmp takes a limit of 0 literally: nothing is compared, so the differing
  // texts come out equal.
  EXPECT_EQ(NxStrCmp(1, 1, "abcx", 1, 1, "abcy", NxCMP_IGNOREWILDCARDS, 0, 1, nullptr), 0);
  NxString null1, null2, text("a");
  null1.SetNullValue();
  null2.SetNullValue();
  EXPECT_TRUE(null1 == null2);
  EXPECT_TRUE(null1 < text);
  EXPECT_TRUE(text > null1);
  EXPECT_TRUE(NxString() < text);
  // Starting at 7 makes the first check fail if the call leaves the variable untouched.
  int primary = 7;
  NxStrCmp(1, 1, "a b", 1, 1, "ac", NxCMP_IGNOREWILDCARDS | NxCMP_IGNOREWHITESPACE, -1, 1,
           &primary);
  EXPECT_LT(primary, 0);
  // The variable still holds the negative value of the previous call, so the 0 expected here must
  // have been written by this one.
  NxStrCmp(1, 1, "a b", 1, 1, "ab", NxCMP_IGNOREWILDCARDS | NxCMP_IGNOREWHITESPACE, -1, 1,
           &primary);
  EXPECT_EQ(primary, 0);
}

// A '?' takes exactly one character, so "a?" leaves the c of "abc" over. A '*' may take none.
// "*abd" on "abcabd" needs a second attempt: the match begun at 0 fails at c, and the one begun at
// 3 succeeds.
TEST(StringCompare, Wildcards) {
  const struct {
    const char* text;
    const char* pattern;
    u16 op;
    bool match;
  } cases[] = {
      {"abcde", "a*e", 0, true},         {"abcde", "a?c*", 0, true},
      {"abcde", "*", 0, true},           {"abc", "a?", 0, false},
      {"abcde", "*c*", 0, true},         {"abcde", "a*d", 0, false},
      {"ab", "a??", 0, false},           {"", "*", 0, true},
      {"abcabd", "*abd", 0, true},       {"ABC", "a*", 0, false},
      {"ABC", "a*", NxCMP_IGNORECASE, true},
      {"\xC4" "bc", "a*", NxCMP_IGNORECASE | NxCMP_IGNOREDIACRITICS, true},
      {"a*c", "a*c", NxCMP_IGNOREWILDCARDS, true},
      {"abc", "a*c", NxCMP_IGNOREWILDCARDS, false},
  };
  for (const u8 codeSet : {NxCODESET_ISO8859_1, NxCODESET_NONE}) {
    for (const auto& c : cases) {
      // Code set 0 compares bytes and ignores the case and accent options, so those rows can match
      // only in the real code set.
      if (codeSet == NxCODESET_NONE && (c.op & (NxCMP_IGNORECASE | NxCMP_IGNOREDIACRITICS))) {
        continue;
      }
      EXPECT_EQ(Cmp(c.text, c.pattern, c.op, codeSet) == 0, c.match)
          << c.text << " ~ " << c.pattern << " in code set " << int(codeSet);
    }
  }
  // A null text is matched as an empty one.
  EXPECT_EQ(NxStrCmp(1, NxLANG_NULL_STRING, nullptr, 1, 1, "*", 0, -1, 1, nullptr), 0);
  EXPECT_NE(NxStrCmp(1, NxLANG_NULL_STRING, nullptr, 1, 1, "a", 0, -1, 1, nullptr), 0);
}

TEST(StringCompare, WildcardCharactersCanBeChanged) {
  // The old value is kept so that the end of the test can prove the setting was restored.
  const u16 star = NxString::GetAsterisk();
  EXPECT_EQ(NxString::SetAsterisk(NxChar('%', NxCODESET_ISO8859_1, 1)), 0);
  EXPECT_EQ(Cmp("abc", "a%", 0), 0);
  // Once '%' has taken over, '*' is an ordinary character and no longer matches "bc".
  EXPECT_NE(Cmp("abc", "a*", 0), 0);
  // The setting is static and shared by the whole process. Without this line later tests that use
  // '*' would fail.
  NxString::SetAsterisk(NxChar('*', NxCODESET_ISO8859_1, 1));
  EXPECT_EQ(NxString::GetAsterisk(), star);
  EXPECT_NE(NxString::GetEscape(), 0);
}

TEST(StringCompare, OperatorsAndEqualsIgnoreLanguage) {
  NxString a("abc"), b("abd");
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(b >= a);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a == a);
  // Only the language label differs from a. The upper-case text below shows that the characters
  // themselves must still match exactly.
  NxString german("abc");
  german.SetLanguage(NxLANG_GERMAN);
  EXPECT_TRUE(a.EqualsIgnoreLanguage(german));
  EXPECT_FALSE(a.EqualsIgnoreLanguage(NxString("ABC")));
  // Text of code set 0 compares as bytes; of a real code set by collation.
  EXPECT_NE(a.Compare(NxString("ABC"), -1, NxCMP_IGNOREWILDCARDS | NxCMP_IGNORECASE), 0);
  EXPECT_EQ(Latin1("abc").Compare(Latin1("ABC"), -1, NxCMP_IGNOREWILDCARDS | NxCMP_IGNORECASE),
            0);
  // Bytes would order these the other way, 97 against 65, so this shows that operator< uses
  // collation for a real code set.
  EXPECT_TRUE(Latin1("a") < Latin1("A"));
  EXPECT_TRUE(Latin1("A") < Latin1("b"));
}

TEST(StringSearch, FindAndReplaceAll) {
  const NxString s("abcdcd");
  // Positions count from 0. "cd" stands at 2 and 4, so a search from 3 skips the first.
  EXPECT_EQ(s.Find(NxString("cd"), 3, NxCMP_DEFAULT), 4);
  EXPECT_EQ(s.Find(NxString("cd"), 0, NxCMP_DEFAULT), 2);
  EXPECT_EQ(s.Find(NxString("x"), 0, NxCMP_DEFAULT), NxSTRING_NOT_FOUND);
  // An empty search text is never found, and neither is one whose start lies past the end, such as
  // 7 in a text of 6.
  EXPECT_EQ(s.Find(NxString(""), 0, NxCMP_DEFAULT), NxSTRING_NOT_FOUND);
  EXPECT_EQ(s.Find(NxString("cd"), 7, NxCMP_DEFAULT), NxSTRING_NOT_FOUND);
  EXPECT_EQ(s.Find('d', 0, NxCMP_DEFAULT), 3);
  EXPECT_EQ(Latin1("abcdcd").Find(Latin1("CD"), 0, NxCMP_IGNOREWILDCARDS | NxCMP_IGNORECASE), 2);
  EXPECT_EQ(Latin1("abcdcd").Find(Latin1("cd"), 3, NxCMP_DEFAULT), 4);
  // Options of 0 leave wildcards on, so "c?c" matches the "cdc" that begins at 2.
  EXPECT_EQ(s.Find(NxString("c?c"), 0, 0), 2);
  EXPECT_EQ(s.SubStringPos(NxString("dc"), NxCMP_DEFAULT), 3);

  NxString r("a.b.c");
  r.ReplaceAll(NxString("."), NxString("::"), 0);
  EXPECT_EQ(Text(r), "a::b::c");
  // The search must go on behind the inserted text. If it looked at the new characters again,
  // replacing "a" by "aa" would never finish.
  NxString growing("aa");
  growing.ReplaceAll(NxString("a"), NxString("aa"), 0);
  EXPECT_EQ(Text(growing), "aaaa");
  NxString chars("x-y-z");
  // The last argument is the start position: the '-' at 1 stays and the one at 3 is replaced.
  chars.ReplaceAll('-', '+', 2);
  EXPECT_EQ(Text(chars), "x-y+z");
}

TEST(StringSearch, SplitList) {
  NxString list("a, b,c");
  NxString item;
  // The position is both input and output: it starts at 0 and each call moves it on to the next
  // item. The blank before b is dropped.
  u16 position = 0;
  for (const char* expected : {"a", "b", "c"}) {
    ASSERT_EQ(NxSplitList(list, item, NxString(","), position), 0);
    EXPECT_EQ(Text(item), expected);
  }
  EXPECT_EQ(NxSplitList(list, item, NxString(","), position), ERR_NX_RANGE);

  // A delimiter at the very start yields no item, but two in a row inside the list yield an empty
  // one.
  NxString leading(";x;;y");
  position = 0;
  ASSERT_EQ(NxSplitList(leading, item, NxString(";"), position), 0);
  EXPECT_EQ(Text(item), "x");
  ASSERT_EQ(NxSplitList(leading, item, NxString(";"), position), 0);
  EXPECT_EQ(Text(item), "");
  ASSERT_EQ(NxSplitList(leading, item, NxString(";"), position), 0);
  EXPECT_EQ(Text(item), "y");
  EXPECT_EQ(NxSplitList(leading, item, NxString(";"), position), ERR_NX_RANGE);
}

TEST(StringIterator, OrdersWithExpansionsContractionsAndVariants) {
  // GetNextOrder returns 0 at the end of the text, which stops the loop, so 0 never appears among
  // the collected orders.
  auto orders = [](const char* text, u8 codeSet, u8 language) {
    std::vector<u16> out;
    NxStringIterator it(text, codeSet, language, 1);
    for (u16 o; (o = it.GetNextOrder(1)) != 0;) out.push_back(o);
    return out;
  };
  // One character may give several orders: the sharp s (0xDF) expands to two equal ones, so two
  // characters give three values.
  EXPECT_EQ(orders("A\xDF", NxCODESET_ISO8859_1, 1), (std::vector<u16>{0x400C, 0x7054, 0x7054}));
  // Code sets without ordering sort through Unicode.
  EXPECT_EQ(orders("\xB0", NxCODESET_ISO8859_5, 1), (std::vector<u16>{0x0410}));
  NxLanguage* spanish = NxLanguageContext::QueryLanguage(NxLANG_SPANISH);
  ASSERT_NE(spanish, nullptr);
  EXPECT_EQ(orders("cha", NxCODESET_ISO8859_1, NxLANG_SPANISH).size(), 3u);
  // The iterator gets only a language number, yet it sees this change, so the object is shared and
  // must be set back below. With the switch on, "ch" becomes one order, 0x7015, just above the
  // 0x7014 of a plain c.
  spanish->variantSwitch = 1;
  EXPECT_EQ(orders("cha", NxCODESET_ISO8859_1, NxLANG_SPANISH),
            (std::vector<u16>{0x7015, 0x700C}));
  EXPECT_EQ(orders("c", NxCODESET_ISO8859_1, NxLANG_SPANISH), (std::vector<u16>{0x7014}));
  spanish->variantSwitch = 0;
  // Text in this code set already consists of order units, here low byte first and ended by a zero
  // unit, and it passes through unchanged.
  const unsigned char ordered[] = {0x0C, 0x40, 0x10, 0x40, 0, 0};
  EXPECT_EQ(orders(reinterpret_cast<const char*>(ordered), NxCODESET_ORDERING, 0),
            (std::vector<u16>{0x400C, 0x4010}));
}

}  // namespace
