// Collation orderings.
#include <gtest/gtest.h>

#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"
#include "inc/nxordering.h"

namespace {

// Gives null for a character without an entry; callers test before reading it.
NxOrdering* Unicode(u16 c) { return NxORDTAB_UNICODE->GetOrdering(c); }

// Only for code sets with an ordering table: for others GetOrderingTable returns null and this
// call would go through it.
NxOrdering* Byte(u8 codeSet, u8 b) {
  return NxLanguageContext::QueryCodeSet(codeSet)->GetOrderingTable()->GetOrdering(b);
}

struct Order {
  // The character is also what the failure messages print, in hex.
  u16 c;
  u16 value;
  u16 expansion;  // 0 for none
};

// Checks one entry against one row. The ASSERTs leave only this helper, so the calling loop goes
// on with its next row after a failure.
void ExpectOrder(NxOrdering* entry, const Order& o) {
  ASSERT_NE(entry, nullptr) << std::hex << o.c;
  EXPECT_EQ(entry->value, o.value) << std::hex << o.c;
  if (o.expansion) {
    // The flag and the list are separate members, so both are checked; the count also guards the
    // access to the first element.
    ASSERT_EQ(entry->hasExpansion, 1) << std::hex << o.c;
    ASSERT_EQ(entry->expansion.GetCount(), 1u) << std::hex << o.c;
    EXPECT_EQ(entry->expansion.At(0), o.expansion) << std::hex << o.c;
  } else {
    // An unexpected expansion is an error as well, not just a missing one.
    EXPECT_EQ(entry->hasExpansion, 0) << std::hex << o.c;
  }
}

// The rows show how letter values are built. Lower case lies 0x3000 above upper case: 'A' is
// 0x400C and 'a' is 0x700C. An accent changes the higher bits but leaves the low seven alone:
// 0x418C for U+00C0 and 0x430C for U+00C4 both end in 0x0C, like 'A'. Neighbouring letters are 4
// apart, which leaves room for values in between. A ligature takes the value of its first letter
// and carries the second as expansion: U+00C6 is 0x400C followed by 0x401C.
TEST(Ordering, UnicodeValues) {
  const Order cases[] = {
      // Page 0x00: controls, spaces, symbols, digits.
      {0x0000, 0, 0},      {0x0001, 0x01, 0},   {0x0009, 0x4B, 0},   {0x000A, 0x4E, 0},
      {0x000B, 0x4C, 0},   {0x000C, 0x4F, 0},   {0x000D, 0x4D, 0},   {0x001F, 0x1F, 0},
      {0x0020, 0x4A, 0},   {0x00A0, 0x4A, 0},   {0x007F, 0x20, 0},   {0x009F, 0x40, 0},
      {'_', 0x70, 0},      {'-', 0x74, 0},      {0x00AD, 0x73, 0},   {'(', 0x8C, 0},
      {')', 0x8E, 0},      {0x00AB, 0x8A, 0},   {0x00BB, 0x8B, 0},   {'$', 0x9C, 0},
      {0x00F7, 0xB2, 0},   {0x00D7, 0xB3, 0},   {0x00B5, 0xBE, 0},   {0x00BF, 0xDB, 0},
      {'0', 0x3F00, 0},    {'9', 0x3F5A, 0},    {0x00B9, 0x3F0B, 0}, {0x00B2, 0x3F15, 0},
      {0x00B3, 0x3F1F, 0}, {0x00BC, 0x3F02, 0}, {0x00BD, 0x3F06, 0}, {0x00BE, 0x3F07, 0},
      // Page 0x00: letters by base, accent and case, and the exceptions.
      {'A', 0x400C, 0},    {'a', 0x700C, 0},    {'B', 0x4010, 0},    {'Z', 0x4070, 0},
      {0x00C4, 0x430C, 0}, {0x00E7, 0x7094, 0}, {0x00C0, 0x418C, 0}, {0x00C1, 0x410C, 0},
      {0x00D1, 0x42C0, 0}, {0x00D8, 0x4444, 0}, {0x00FF, 0x736C, 0}, {0x00C5, 0x438C, 0},
      {0x00AA, 0x708C, 0}, {0x00BA, 0x70C4, 0}, {0x00D0, 0x4019, 0}, {0x00F0, 0x7019, 0},
      {0x00DE, 0x4074, 0}, {0x00FE, 0x7074, 0}, {0x00DF, 0x7054, 0x7054},
      {0x00C6, 0x400C, 0x401C}, {0x00E6, 0x700C, 0x701C},
      // Page 0x01.
      {0x0100, 0x450C, 0}, {0x010C, 0x4494, 0}, {0x0150, 0x4744, 0}, {0x017B, 0x4670, 0},
      {0x0141, 0x4438, 0}, {0x0131, 0x70AC, 0}, {0x0130, 0x462C, 0},
      {0x0132, 0x402C, 0x4030}, {0x0133, 0x702C, 0x7030}, {0x0138, 0x7034, 0x7034},
      {0x013F, 0x4638, 0}, {0x0140, 0x7638, 0}, {0x014A, 0x4040, 0x4024},
      {0x014B, 0x7040, 0x7024}, {0x0152, 0x4044, 0x401C}, {0x0153, 0x7044, 0x701C},
      {0x017F, 0x7054, 0}, {0x0149, 13, 0},    {0x0192, 0x7020, 0},
      {0x01C4, 0x4498, 0x4070}, {0x01C6, 0x7498, 0x7070}, {0x01C7, 0x4038, 0x4030},
      {0x01C9, 0x7038, 0x7030}, {0x01CA, 0x4040, 0x4030}, {0x01CC, 0x7040, 0x7030},
      {0x01E4, 0x4424, 0}, {0x01E5, 0x7424, 0}, {0x01E6, 0x44A4, 0}, {0x01E9, 0x74B4, 0},
      {0x01F1, 0x4018, 0x4070}, {0x01F3, 0x7018, 0x7070}, {0x01F4, 0x4124, 0},
      {0x01FC, 0x410C, 0x401C}, {0x01FD, 0x710C, 0x701C}, {0x01C5, 13, 0}, {0x0180, 13, 0},
      // Pages 0x02, 0x20 and 0x21.
      {0x02C6, 0x0316, 0}, {0x02C7, 0x0317, 0}, {0x02D8, 0x0328, 0}, {0x02DD, 0x032D, 0},
      {0x2010, 0x2010, 0}, {0x201E, 0x201E, 0}, {0x2026, 0x2026, 0}, {0x20AC, 0x20AC, 0},
      {0x207F, 0x4040, 0}, {0x2122, 0x4058, 0x403C},
  };
  for (const Order& o : cases) ExpectOrder(Unicode(o.c), o);
}

TEST(Ordering, CharactersWithoutEntry) {
  // Some of these lie right next to characters that do have an entry, such as 0x2011 after 0x2010,
  // so the gaps inside a range are tested as well as whole ranges without entries.
  for (u16 c : {0x02C8, 0x02D7, 0x0200, 0x2011, 0x2016, 0x201F, 0x20A5, 0x2121, 0x0391, 0x4E00,
                0xFFFF}) {
    EXPECT_EQ(Unicode(c), nullptr) << std::hex << c;
  }
}

TEST(Ordering, EightBitTablesTakeTheEntryOfTheirUnicodeCharacter) {
  // ISO8859_1's table is Unicode page 0x00.
  for (int b = 0; b < 256; ++b) {
    // Compares pointers, not values: both tables must share the same entry object, so its language
    // variants are shared too.
    EXPECT_EQ(Byte(NxCODESET_ISO8859_1, static_cast<u8>(b)), Unicode(static_cast<u16>(b)));
  }
  // Each value is the one of the Unicode character behind the byte. Byte 0x81 of CP_1252 is
  // undefined and maps to U+007F, so it gets 0x20, the value of that control character.
  const struct {
    u8 codeSet;
    u8 byte;
    u16 value;
  } cases[] = {
      {NxCODESET_ISO8859_2, 0xFF, 0x0329},  {NxCODESET_ISO8859_2, 0xA3, 0x4438},
      {NxCODESET_ISO8859_2, 0xC8, 0x4494},  {NxCODESET_CP_1252, 0x80, 0x20AC},
      {NxCODESET_CP_1252, 0x81, 0x20},      {NxCODESET_CP_1252, 0x9F, 0x436C},
      {NxCODESET_CP_1252, 0x99, 0x4058},    {NxCODESET_CP_1252, 0x8C, 0x4044},
      {NxCODESET_ISO8859_15, 0xA4, 0x20AC}, {NxCODESET_ISO8859_15, 0xBD, 0x7044},
      {NxCODESET_ISO8859_15, 0xE9, 0x711C},
  };
  for (const auto& k : cases) {
    NxOrdering* entry = Byte(k.codeSet, k.byte);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->value, k.value) << int(k.codeSet) << " byte " << std::hex << int(k.byte);
  }
  // The shared entry again, this time for a character outside page 0x00.
  EXPECT_EQ(Byte(NxCODESET_ISO8859_15, 0xBD), Unicode(0x0153));
}

TEST(Ordering, WhichCodeSetsHaveAnOrdering) {
  for (u8 id : {NxCODESET_ISO8859_1, NxCODESET_ISO8859_2, NxCODESET_ISO8859_15,
                NxCODESET_CP_1252, NxCODESET_UNICODE}) {
    EXPECT_NE(NxLanguageContext::QueryCodeSet(id)->GetOrderingTable(), nullptr) << int(id);
  }
  // CP_1250 and the others here have mapping tables but no ordering, so code that sorts must be
  // ready for a null table.
  for (u8 id : {NxCODESET_ISO8859_5, NxCODESET_CP_1250, NxCODESET_MAC, NxCODESET_NEXT,
                NxCODESET_OS2, NxCODESET_NONE, NxCODESET_ORDERING}) {
    EXPECT_EQ(NxLanguageContext::QueryCodeSet(id)->GetOrderingTable(), nullptr) << int(id);
  }
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_UNICODE)->GetOrderingTable(),
            NxORDTAB_UNICODE);
}

// The variant of an entry for a language, or null.
NxOrdering* Variant(NxOrdering* entry, u8 language) {
  // The two lists run in parallel: the language at index i belongs to the entry at index i.
  for (u32 i = 0; i < entry->languages.GetCount(); ++i) {
    if (entry->languages.At(i)->id == language) return entry->languageEntries.At(i);
  }
  // Null means that the language has no rule of its own and the base entry applies.
  return nullptr;
}

// The same letter sorts differently by language. U+00C4 has the base value 0x430C, an accented
// 'A'. German replaces it by 0x400C with the expansion 0x401C, so it sorts like the two letters
// AE. Swedish gives it 0x4078, which lies above the 0x4070 of 'Z' and so places it after the whole
// alphabet.
TEST(Ordering, LanguageVariants) {
  const struct {
    u16 c;
    u8 language;
    u16 value;
    u16 expansion;
  } cases[] = {
      {0x00C4, NxLANG_GERMAN, 0x400C, 0x401C},  {0x00E4, NxLANG_GERMAN, 0x700C, 0x701C},
      {0x00C4, NxLANG_DANISH, 0x42F8, 0},       {0x00E4, NxLANG_NORWEGIAN, 0x72F8, 0},
      {0x00C4, NxLANG_SWEDISH, 0x4078, 0},      {0x00C5, NxLANG_FINNISH, 0x4074, 0},
      {0x00E5, NxLANG_DANISH, 0x707D, 0},       {0x00C6, NxLANG_ICELANDIC, 0x4078, 0},
      {0x00E6, NxLANG_FINNISH, 0x7178, 0},      {0x00D1, NxLANG_SPANISH, 0x4041, 0},
      {0x00F6, NxLANG_GERMAN, 0x7044, 0x701C},  {0x00D6, NxLANG_ICELANDIC, 0x407C, 0},
      {0x00D8, NxLANG_SWEDISH, 0x407D, 0},      {0x00F8, NxLANG_ICELANDIC, 0x717C, 0},
      {0x00DC, NxLANG_GERMAN, 0x405C, 0x401C},  {0x00FC, NxLANG_SWEDISH, 0x706D, 0},
      {0x00C1, NxLANG_ICELANDIC, 0x400D, 0},    {0x00FD, NxLANG_ICELANDIC, 0x706D, 0},
      {0x00D5, NxLANG_SWEDISH, 0x4084, 0},      {0x00F5, NxLANG_FINNISH, 0x7084, 0},
  };
  for (const auto& k : cases) {
    NxOrdering* entry = Unicode(k.c);
    // Stops here if the flag is missing, before the lists are searched.
    ASSERT_EQ(entry->hasLanguages, 1) << std::hex << k.c;
    NxOrdering* variant = Variant(entry, k.language);
    ASSERT_NE(variant, nullptr) << std::hex << k.c << " " << int(k.language);
    // A variant is an ordinary entry, so the same helper checks it; the character passed is only
    // for the messages.
    ExpectOrder(variant, {k.c, k.value, k.expansion});
  }
  // No variant for other languages, and none for plain letters.
  EXPECT_EQ(Variant(Unicode(0x00C4), NxLANG_ENGLISH), nullptr);
  // Without a language list the flag stays 0 and the list is empty, so either can be tested.
  EXPECT_EQ(Unicode('B')->hasLanguages, 0);
  EXPECT_EQ(Unicode('B')->languages.GetCount(), 0u);
}

// A contraction gives two letters one common value: Spanish LL is 0x4039, one above the single L
// at 0x4038. The top hex digit tells the case of both letters: CH is 0x4015, Ch 0x5015, cH 0x6015
// and ch 0x7015.
TEST(Ordering, SpanishAndDanishContractions) {
  const struct {
    u16 c;
    u8 language;
    u16 follower;
    u16 value;
  } cases[] = {
      {'A', NxLANG_DANISH, 'A', 0x417D},    {'A', NxLANG_NORWEGIAN, 'a', 0x517D},
      {'a', NxLANG_DANISH, 'A', 0x617D},    {'a', NxLANG_DANISH, 'a', 0x717D},
      {'C', NxLANG_SPANISH, 'H', 0x4015},   {'C', NxLANG_SPANISH, 'h', 0x5015},
      {'c', NxLANG_SPANISH, 'H', 0x6015},   {'c', NxLANG_SPANISH, 'h', 0x7015},
      {'L', NxLANG_SPANISH, 'L', 0x4039},   {'l', NxLANG_SPANISH, 'l', 0x7039},
  };
  for (const auto& k : cases) {
    NxOrdering* variant = Variant(Unicode(k.c), k.language);
    ASSERT_NE(variant, nullptr);
    // The variant keeps the value of the base letter, so a letter without a matching follower
    // sorts as before.
    EXPECT_EQ(variant->value, Unicode(k.c)->value);
    ASSERT_EQ(variant->hasContractions, 1);
    // Without this flag a list that lacks the follower would pass, as the loop would then check
    // nothing.
    bool found = false;
    for (u32 i = 0; i < variant->contractionChars.GetCount(); ++i) {
      if (variant->contractionChars.At(i) != k.follower) continue;
      found = true;
      // The entry for a follower stands at the same index as the character in contractionChars.
      EXPECT_EQ(variant->contractionEntries.At(i)->value, k.value)
          << char(k.c) << char(k.follower);
    }
    EXPECT_TRUE(found) << char(k.c) << char(k.follower);
  }
  // The base entry itself has no contractions.
  EXPECT_EQ(Unicode('C')->hasContractions, 0);
}

TEST(Ordering, EntryCopiesItsLists) {
  // The zero ends the argument list and is not stored, so the list has one element.
  NxWCharList chars('x', 0);
  // Declared before the entry that refers to it: the lists copy pointers, not entries, so the
  // target has to outlive them.
  NxOrdering target(0x4064, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  NxOrderingList entries(&target, nullptr);
  // Two expansion values here, whereas the entries checked above have one at most; the constructor
  // takes the whole list.
  NxWCharList expansion(0x401C, 0x4020, 0);
  NxOrdering entry(0x4060, &chars, &entries, &expansion, nullptr, nullptr, nullptr);
  // Changes the source after the entry was built. The count of 1 below shows that the entry has
  // its own copy.
  chars.Append('y');
  EXPECT_EQ(entry.hasContractions, 1);
  EXPECT_EQ(entry.hasExpansion, 1);
  EXPECT_EQ(entry.hasLanguages, 0);
  EXPECT_EQ(entry.contractionChars.GetCount(), 1u);
  // The pointer in the copied list still leads to the very same target object.
  EXPECT_EQ(entry.contractionEntries.At(0), &target);
  ASSERT_EQ(entry.expansion.GetCount(), 2u);
  EXPECT_EQ(entry.expansion.At(1), 0x4020);
  // With null instead of an array, the table starts with all 256 slots empty.
  NxSimpleOrderingTable page(nullptr);
  NxOrdering pageEntry(&page);
  // An entry made from a page only leads on to that page, and its own value stays 0.
  EXPECT_EQ(pageEntry.value, 0);
  EXPECT_EQ(pageEntry.pageTable, &page);
}

}  // namespace
