// Unicode case properties.
#include <gtest/gtest.h>

#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"
#include "inc/nxuniprop.h"

namespace {

// Checks the case records that the shared Unicode table builds from its runs of letter pairs,
// reached directly, through a code set, or in a table made on the spot. Props looks a character up
// in the shared table without a null check, so that table must be set up before these tests run.
NxUnicodeProps* Props(u16 c) { return NxPROPTAB_UNICODE->GetProps(c); }

// A 0 in upper or lower means the record holds no counterpart in that direction.
struct Case {
  u16 c;
  u16 upper;
  u16 lower;
};

TEST(UnicodeProps, UpperAndLowerCounterparts) {
  // Pairs are not always symmetric, because a character keeps its first record. 'I' already maps
  // to 'i' when 0x0131 is added, so 0x0131 goes up to 'I' but nothing leads back; 0x017F and 'S'
  // behave alike.
  const Case cases[] = {
      {'a', 'A', 0},      {'A', 0, 'a'},       {'z', 'Z', 0},       {0x00E9, 0x00C9, 0},
      {0x00C9, 0, 0x00E9}, {0x00FE, 0x00DE, 0}, {0x00FF, 0x0178, 0}, {0x0178, 0, 0x00FF},
      {'i', 'I', 0},      {'I', 0, 'i'},       {0x0130, 0, 'i'},    {0x0131, 'I', 0},
      {0x0101, 0x0100, 0}, {0x012F, 0x012E, 0}, {0x0142, 0x0141, 0}, {0x017E, 0x017D, 0},
      {0x017F, 'S', 0},   {'S', 0, 's'},       {0x01C6, 0x01C4, 0}, {0x01CC, 0x01CA, 0},
      {0x01F3, 0x01F1, 0}, {0x01FD, 0x01FC, 0}, {0x0177, 0x0176, 0}, {0x0133, 0x0132, 0},
  };
  for (const Case& k : cases) {
    NxUnicodeProps* p = Props(k.c);
    ASSERT_NE(p, nullptr) << std::hex << k.c;
    EXPECT_EQ(p->upper, k.upper) << std::hex << k.c;
    EXPECT_EQ(p->lower, k.lower) << std::hex << k.c;
    EXPECT_EQ(p->upperExpansion.GetCount(), 0u) << std::hex << k.c;
  }
}

TEST(UnicodeProps, CharactersWithoutRecord) {
  // 0x0391 and 0x2122 lie on pages the table constructor never creates, while the others fall into
  // gaps on existing pages, such as 0x01C5 between 0x01C4 and 0x01C6.
  for (u16 c : {0x0391, 0x00D7, 0x00F7, 0x01C5, 0x01C8, 0x01F2, 0x0031, 0x0020, 0x0138, 0x2122}) {
    EXPECT_EQ(Props(c), nullptr) << std::hex << c;
  }
}

TEST(UnicodeProps, SharpSUpperCaseIsTwoLetters) {
  NxUnicodeProps* p = Props(0x00DF);
  ASSERT_NE(p, nullptr);
  // upper holds the first letter and upperExpansion the rest, which together spell "SS".
  EXPECT_EQ(p->upper, 'S');
  EXPECT_EQ(p->lower, 0);
  ASSERT_EQ(p->upperExpansion.GetCount(), 1u);
  EXPECT_EQ(p->upperExpansion.At(0), 'S');
}

TEST(UnicodeProps, GermanUmlautsHaveALanguageVariant) {
  const struct {
    u16 c;
    u16 capital;
    u16 base;
  } umlauts[] = {{0x00E4, 0x00C4, 'A'}, {0x00F6, 0x00D6, 'O'}, {0x00FC, 0x00DC, 'U'}};
  for (const auto& u : umlauts) {
    NxUnicodeProps* p = Props(u.c);
    ASSERT_NE(p, nullptr);
    NxUnicodeProps* german = p->GetLanguageProps(NxLANG_GERMAN);
    // Without a matching variant GetLanguageProps returns the record itself, so a different
    // pointer proves that one was found.
    ASSERT_NE(german, p);
    EXPECT_EQ(german->upper, u.base);
    ASSERT_EQ(german->upperExpansion.GetCount(), 1u);
    EXPECT_EQ(german->upperExpansion.At(0), 'E');
    NxUnicodeProps* english = p->GetLanguageProps(NxLANG_ENGLISH);
    EXPECT_EQ(english, p);
    EXPECT_EQ(english->upper, u.capital);
    EXPECT_EQ(english->upperExpansion.GetCount(), 0u);
    EXPECT_EQ(Props(u.capital)->lower, u.c);
  }
}

TEST(UnicodeProps, ReachedThroughAnyCodeSet) {
  NxCodeSet* latin1 = NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_1);
  NxUnicodeProps* german = latin1->GetUnicodeProps(0xE4, NxLANG_GERMAN);
  ASSERT_NE(german, nullptr);
  EXPECT_EQ(german->upper, 'A');
  // Byte 0x9F of code page 1252 is U+0178, so the lookup must convert before it reaches the table.
  NxUnicodeProps* y = NxLanguageContext::QueryCodeSet(NxCODESET_CP_1252)->GetUnicodeProps(0x9F, 1);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->lower, 0x00FF);
  // Unicode itself is not mapped; ISO8859_2 0xB1 is U+0105.
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_UNICODE)->GetUnicodeProps(0x0105, 1)->upper,
            0x0104);
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_2)->GetUnicodeProps(0xB1, 1)->upper,
            0x0104);
  // Byte 0xB0 is the Cyrillic U+0410, which has no record.
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_5)->GetUnicodeProps(0xB0, 1),
            nullptr);
}

TEST(UnicodeProps, ConstructorOnAFreshTable) {
  NxUniPropTable table;
  // A character that has a record keeps it; the new record is not taken.
  NxUnicodeProps second(&table, 'X', 'a', NxLANG_NONE, 0, 0);
  // second lives on the stack, and pages delete their records, so the table must not hold it.
  EXPECT_NE(table.GetProps('a'), &second);
  EXPECT_EQ(table.GetProps('a')->upper, 'A');
  // A new character on a new page, with a language variant.
  auto* fresh = new NxUnicodeProps(&table, 0x0411, 0x0431, NxLANG_FRENCH, 0x0410, 0x0412);
  ASSERT_EQ(table.GetProps(0x0431), fresh);
  EXPECT_EQ(table.GetProps(0x0411)->lower, 0x0431);
  NxUnicodeProps* french = fresh->GetLanguageProps(NxLANG_FRENCH);
  EXPECT_EQ(french->upper, 0x0410);
  // With a language given, the extra letter goes to the variant and the base record stays without
  // expansion.
  ASSERT_EQ(french->upperExpansion.GetCount(), 1u);
  EXPECT_EQ(french->upperExpansion.At(0), 0x0412);
  EXPECT_EQ(fresh->upperExpansion.GetCount(), 0u);
}

TEST(CharLists, VariadicConstructorsStopAtZero) {
  NxWCharList empty(0, 5, 6);
  EXPECT_EQ(empty.GetCount(), 0u);
  // 0xFFFF is an ordinary element; only the zero ends the list, so 'c' is not taken.
  NxWCharList chars('a', 'b', 0xFFFF, 0, 'c');
  ASSERT_EQ(chars.GetCount(), 3u);
  EXPECT_EQ(chars.At(2), 0xFFFF);
  EXPECT_EQ(chars.GetCurMaxCount(), 3u);
  NxUnicodeProps a, b;
  NxUnicodePropsList props(&a, &b, nullptr);
  ASSERT_EQ(props.GetCount(), 2u);
  EXPECT_EQ(props.At(1), &b);
}

}  // namespace
