// NxChar: order values, classification, case mapping and conversion.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxchar.h"
#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"

namespace {

// Checks how a character's value, code set and language together decide its order value, class,
// case partner and converted form. Tables of cases run through the same getters, while the string
// tests show what happens when one letter's capital is two letters and the text has to grow. The
// tests share no state. The helper defaults to English, so a case that depends on German rules
// passes the language itself.
NxChar Latin1(char c, u8 language = NxLANG_ENGLISH) {
  return NxChar(c, NxCODESET_ISO8859_1, language);
}

TEST(Char, OrderValuesAndClassification) {
  // Each row sets exactly one of the four class flags, so a character is also tested against the
  // classes it must not have. Order 0 goes with the space class here: the zero byte and 'A' in the
  // ordering code set both give it.
  const struct {
    NxChar c;
    u16 order;
    int alpha, digit, symbol, space;
  } cases[] = {
      {Latin1('A'), 0x400C, 1, 0, 0, 0},
      {Latin1('a'), 0x700C, 1, 0, 0, 0},
      {Latin1('5'), 0x3F32, 0, 1, 0, 0},
      {Latin1(' '), 0x4A, 0, 0, 0, 1},
      {Latin1('\0'), 0, 0, 0, 0, 1},
      {Latin1('$'), 0x9C, 0, 0, 1, 0},
      // Cyrillic capital A has no ordering entry: its Unicode value.
      {NxChar('\xB0', NxCODESET_ISO8859_5, 1), 0x0410, 0, 0, 1, 0},
      {NxChar(static_cast<unsigned short>(0x4E00), NxCODESET_UNICODE, 1), 0x4E00, 1, 0, 0, 0},
      {NxChar('A', NxCODESET_ORDERING, 1), 0, 0, 0, 0, 1},
      {NxChar('A', NxCODESET_NONE, 1), 0x400C, 1, 0, 0, 0},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.c.GetOrder(), k.order) << std::hex << k.c.GetValue();
    EXPECT_EQ(k.c.IsAlpha(), k.alpha) << std::hex << k.c.GetValue();
    EXPECT_EQ(k.c.IsDigit(), k.digit) << std::hex << k.c.GetValue();
    EXPECT_EQ(k.c.IsSymbol(), k.symbol) << std::hex << k.c.GetValue();
    EXPECT_EQ(k.c.IsSpace(), k.space) << std::hex << k.c.GetValue();
    EXPECT_FALSE(k.c.IsHan());
  }
}

TEST(Char, UpperCaseOfSharpSQueuesTheSecondLetter) {
  NxString s("x");
  NxStringIterator it(s);
  // The first S is returned and the second waits in the iterator. The iterator stands on "x", so
  // an 'S' read from it must come from that queue.
  NxChar upper = Latin1('\xDF').ToUpper(&it);
  EXPECT_EQ(upper.GetValue(), 'S');
  ASSERT_FALSE(it.IsEOS());
  EXPECT_EQ((*it).GetValue(), 'S');
  // Without an iterator the second letter has nowhere to go and is dropped.
  EXPECT_EQ(Latin1('\xDF').ToUpper(nullptr).GetValue(), 'S');
}

TEST(Char, CaseMapping) {
  const struct {
    NxChar c;
    bool upper;
    u16 expected;
  } cases[] = {
      {Latin1('a'), true, 'A'},
      {Latin1('A'), false, 'a'},
      {Latin1('1'), true, '1'},
      {Latin1('\xE4', NxLANG_GERMAN), true, 'A'},
      {Latin1('\xE4', NxLANG_ENGLISH), true, 0xC4},
      // The capital of y with diaeresis is not in ISO 8859-1: unchanged.
      {Latin1('\xFF'), true, 0xFF},
      {NxChar('\xFF', NxCODESET_CP_1252, 1), true, 0x9F},
      {NxChar(static_cast<unsigned short>(0x0130), NxCODESET_UNICODE, 1), false, 'i'},
      {NxChar(static_cast<unsigned short>(0x0131), NxCODESET_UNICODE, 1), true, 'I'},
      {NxChar('q', NxCODESET_NONE, 1), true, 'Q'},
  };
  for (const auto& k : cases) {
    // No iterator is passed, so a two-letter capital shows just its first letter: German 0xE4
    // gives 'A', the start of AE.
    const NxChar r = k.upper ? k.c.ToUpper(nullptr) : k.c.ToLower(nullptr);
    EXPECT_EQ(r.GetValue(), k.expected) << std::hex << k.c.GetValue();
    EXPECT_EQ(r.GetCodeSet(), k.c.GetCodeSet());
  }
}

TEST(Char, GermanUpperCaseOfAUmlautIsTwoLetters) {
  NxString s(NxCODESET_ISO8859_1, NxLANG_GERMAN);
  s.MakeString("\xE4", NxCODESET_ISO8859_1, 1, 1);
  s.ToUpper();
  EXPECT_EQ(std::string(s.StrGet()), "AE");
  NxString english(NxCODESET_ISO8859_1, NxLANG_ENGLISH);
  // The literal is split because the hex escape would otherwise take the 'b' as a further digit.
  english.MakeString("\xE4\xDF" "b", NxCODESET_ISO8859_1, 3, 1);
  english.ToUpper();
  EXPECT_EQ(std::string(english.StrGet()), "\xC4SSB");
  // Three letters became four, and the terminator takes the fifth place.
  EXPECT_EQ(english.GetAllocSize(), 5);
  english.ToLower();
  EXPECT_EQ(std::string(english.StrGet()), "\xE4ssb");
  // Text of code set 0 maps by the C library's rules.
  EXPECT_EQ(std::string(NxString("ab\xE4").ToUpper().StrGet()), "AB\xE4");
}

TEST(Char, UpperCaseThatGrowsPastTheLimitIsCut) {
  NxString s(NxCODESET_ISO8859_1, NxLANG_ENGLISH);
  s.Fill(40000, '\xDF');
  ASSERT_EQ(s.Len(), 40000);
  s.ToUpper();
  // 40000 letters would need 80000. The limit is odd, so the cut falls between the two letters of
  // one sharp s.
  EXPECT_EQ(s.Len(), 65531);
  EXPECT_EQ(s.GetAllocSize(), NxSTRING_MAX_BUFFER);
  EXPECT_EQ(std::string(s.StrGet(), 4), "SSSS");
  const unsigned short wide[] = {0xDF, 'a', 0};
  NxString w(wide);
  w.ToUpper();
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.StrGet()), w.Len()), u"SSA");
}

TEST(Char, MapToAndAssignment) {
  const NxChar e = Latin1('\xE9');
  EXPECT_EQ(e.MapTo(NxCODESET_UNICODE).GetValue(), 0xE9);
  EXPECT_EQ(e.MapTo(NxCODESET_ISO8859_5).GetValue(), NxCHAR_UNDEFINED);
  EXPECT_EQ(e.MapTo(NxCODESET_NONE).GetCodeSet(), NxCODESET_ISO8859_1);
  const NxChar euro(static_cast<unsigned short>(0x20AC), NxCODESET_UNICODE, 1);
  EXPECT_EQ(euro.MapTo(NxCODESET_CP_1252).GetValue(), 0x80);

  // A referring character converts what is written through it.
  const unsigned short wide[] = {'a', 'b', 0};
  NxString w(wide);
  w[1] = e;
  EXPECT_EQ(reinterpret_cast<const unsigned short*>(w.StrGet())[1], 0xE9);
  char big[2] = {0, 0};
  // Format 2 stores the high byte first, so 0x20AC lands as 0x20, 0xAC.
  NxChar place(big, NxCODESET_UNICODE, 1, 2);
  place = euro;
  EXPECT_EQ(static_cast<u8>(big[0]), 0x20);
  EXPECT_EQ(static_cast<u8>(big[1]), 0xAC);
  EXPECT_EQ(place.GetValue(), 0x20AC);

  NxChar held = Latin1('x');
  // A character that holds its own value takes over the source's code set instead of converting.
  held = euro;
  EXPECT_EQ(held.GetCodeSet(), NxCODESET_UNICODE);
  EXPECT_EQ(held.GetValue(), 0x20AC);
}

TEST(Char, ComparisonThroughCollation) {
  EXPECT_TRUE(Latin1('a') != 'A');
  EXPECT_FALSE(Latin1('a') == 'A');
  // Lower case sorts before upper case, but the letter outweighs the case: 'b' still follows 'A'.
  EXPECT_TRUE(Latin1('a') < 'A');
  EXPECT_TRUE(Latin1('b') > 'A');
  EXPECT_TRUE(Latin1('a') == 'a');
  EXPECT_TRUE(Latin1('a') >= static_cast<unsigned short>('a'));
  EXPECT_EQ(Latin1('a').Compare(Latin1('A'), NxCMP_IGNOREWILDCARDS | NxCMP_IGNORECASE), 0);
}

TEST(Char, MultibytePlaceholders) {
  char buffer[4] = "ab";
  EXPECT_EQ(NxMBStrLen(1, "abc"), 0);
  EXPECT_EQ(NxMBStrCmp(1, "a", "b"), 0);
  EXPECT_EQ(NxMBStrCpy(1, buffer, "x"), nullptr);
  EXPECT_EQ(NxMBStrToI(1, "12"), 0);
  EXPECT_EQ(NxMBStrIdx(1, "ab", 1), 0);
}

}  // namespace
