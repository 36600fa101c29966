// Code sets and their mapping tables.
#include <gtest/gtest.h>

#include "codeset/mapping_data.h"
#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"

namespace {

// The target code set does the work and the source is only named by its id. As the target is found
// with QueryCodeSet, an id without code set would silently map into the native set.
u16 Map(u16 c, u8 from, u8 to) { return NxLanguageContext::QueryCodeSet(to)->MapFrom(c, from); }

// One row reads: character c of code set from must come out as expected in code set to.
struct Pinned {
  u8 from;
  u16 c;
  u8 to;
  u16 expected;
};

// Covers all three routes through MapFrom: into Unicode, out of Unicode, and from one 8-bit set to
// another by way of Unicode. A result of 0x7F marks a character the target does not have.
TEST(CodeSetMapping, PinnedPositions) {
  const Pinned cases[] = {
      {NxCODESET_ISO8859_1, 0xE9, NxCODESET_CP_1252, 0xE9},
      {NxCODESET_ISO8859_1, 0xE9, NxCODESET_ISO8859_5, 0x7F},
      {NxCODESET_UNICODE, 0x20AC, NxCODESET_CP_1252, 0x80},
      {NxCODESET_UNICODE, 0x20AC, NxCODESET_ISO8859_1, 0x7F},
      {NxCODESET_UNICODE, 0x20AC, NxCODESET_ISO8859_15, 0xA4},
      {NxCODESET_NEXT, 0xFE, NxCODESET_UNICODE, 0xFFFD},
      {NxCODESET_NEXT, 0xFF, NxCODESET_UNICODE, 0xFFFD},
      {NxCODESET_NEXT, 0xE9, NxCODESET_UNICODE, 0x00D8},
      {NxCODESET_NEXT, 0x41, NxCODESET_UNICODE, 0x0041},
      // Undefined positions map to U+007F, and U+007F back to the last of
      // them.
      {NxCODESET_ISO8859_3, 0xA5, NxCODESET_UNICODE, 0x007F},
      {NxCODESET_UNICODE, 0x007F, NxCODESET_ISO8859_3, 0xF0},
      {NxCODESET_UNICODE, 0x007F, NxCODESET_CP_1252, 0x9D},
      {NxCODESET_UNICODE, 0x007F, NxCODESET_ISO8859_1, 0x7F},
      {NxCODESET_CP_1252, 0x81, NxCODESET_UNICODE, 0x007F},
      {NxCODESET_CP_1251, 0xC0, NxCODESET_UNICODE, 0x0410},
      {NxCODESET_CP_1250, 0x8A, NxCODESET_UNICODE, 0x0160},
      {NxCODESET_CP_1253, 0xAA, NxCODESET_UNICODE, 0x007F},
      {NxCODESET_ISO8859_2, 0xA1, NxCODESET_UNICODE, 0x0104},
      {NxCODESET_ISO8859_5, 0xB0, NxCODESET_UNICODE, 0x0410},
      {NxCODESET_ISO8859_9, 0xD0, NxCODESET_UNICODE, 0x011E},
      {NxCODESET_ISO8859_11, 0xA1, NxCODESET_UNICODE, 0x0E01},
      {NxCODESET_ISO8859_16, 0xA4, NxCODESET_UNICODE, 0x20AC},
      {NxCODESET_ISO8859_1, 0x85, NxCODESET_UNICODE, 0x0085},
      {NxCODESET_ISO8859_3, 0xA1, NxCODESET_UNICODE, 0x0126},
      {NxCODESET_ISO8859_4, 0xA1, NxCODESET_UNICODE, 0x0104},
      {NxCODESET_ISO8859_10, 0xA1, NxCODESET_UNICODE, 0x0104},
      {NxCODESET_ISO8859_13, 0xA1, NxCODESET_UNICODE, 0x201D},
      {NxCODESET_ISO8859_14, 0xA1, NxCODESET_UNICODE, 0x1E02},
      {NxCODESET_ISO8859_16, 0xAA, NxCODESET_UNICODE, 0x0218},
      {NxCODESET_ISO8859_9, 0xFD, NxCODESET_UNICODE, 0x0131},
      {NxCODESET_CP_1253, 0xC1, NxCODESET_UNICODE, 0x0391},
      {NxCODESET_CP_1250, 0xA5, NxCODESET_UNICODE, 0x0104},
      {NxCODESET_OS2_GERMAN, 0x9B, NxCODESET_UNICODE, 0x00A2},
      // Between two 8-bit code sets.
      {NxCODESET_CP_1252, 0x80, NxCODESET_ISO8859_15, 0xA4},
      {NxCODESET_ISO8859_15, 0xA4, NxCODESET_ISO8859_1, 0x7F},
      {NxCODESET_CP_1252, 0x81, NxCODESET_ISO8859_1, 0x7F},
      {NxCODESET_ISO8859_1, 0xC4, NxCODESET_MAC, 0x80},
      {NxCODESET_MAC, 0x8A, NxCODESET_ISO8859_1, 0xE4},
      {NxCODESET_OS2, 0x84, NxCODESET_ISO8859_1, 0xE4},
  };
  for (const Pinned& p : cases) {
    // EXPECT instead of ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(Map(p.c, p.from, p.to), p.expected)
        << "char 0x" << std::hex << p.c << " from " << std::dec << int(p.from) << " to "
        << int(p.to);
  }
}

// Reads the definition arrays directly instead of going through MapFrom, so a failure here points
// to the data and not to the look-up code.
TEST(CodeSetMapping, PublishedTablesWithTheirExceptions) {
  struct Position {
    // The array has one Unicode value for each byte and is indexed by the byte itself.
    const u16* table;
    u8 byte;
    u16 unicode;
  };
  const Position cases[] = {
      // ISO 8859-7 in its 1987 edition.
      {NxMAPDEF_ISO8859_7, 0xA4, 0x007F},
      {NxMAPDEF_ISO8859_7, 0xA5, 0x007F},
      {NxMAPDEF_ISO8859_7, 0xAA, 0x007F},
      {NxMAPDEF_ISO8859_7, 0xC1, 0x0391},
      {NxMAPDEF_ISO8859_8, 0xDF, 0x2017},
      {NxMAPDEF_ISO8859_8, 0xFD, 0x200E},
      {NxMAPDEF_ISO8859_8, 0xFE, 0x200F},
      {NxMAPDEF_ISO8859_8, 0xBF, 0x007F},
      {NxMAPDEF_ISO8859_6, 0xC1, 0x0621},
      {NxMAPDEF_ISO8859_6, 0xA1, 0x007F},
      {NxMAPDEF_MAC, 0xC6, 0x0394},
      {NxMAPDEF_MAC, 0xD0, 0x2014},
      {NxMAPDEF_MAC, 0xD1, 0x2013},
      {NxMAPDEF_MAC, 0xD7, 0x25C6},
      {NxMAPDEF_MAC, 0xDB, 0x00A4},
      {NxMAPDEF_MAC, 0xF0, 0xE01E},
      {NxMAPDEF_MAC, 0xF6, 0x02DC},
      {NxMAPDEF_MAC, 0xF7, 0x02C6},
      {NxMAPDEF_OS2, 0x01, 0x0001},
      {NxMAPDEF_OS2, 0x7F, 0x007F},
      {NxMAPDEF_OS2, 0xE1, 0x03B2},
      {NxMAPDEF_OS2, 0xE6, 0x03BC},
      {NxMAPDEF_OS2, 0xED, 0x2205},
      {NxMAPDEF_OS2, 0xF8, 0x2218},
      {NxMAPDEF_OS2, 0xF9, 0x00B7},
      {NxMAPDEF_OS2, 0xFA, 0x2022},
      {NxMAPDEF_OS2_GERMAN, 0xE1, 0x00DF},
      {NxMAPDEF_OS2_GERMAN, 0xE6, 0x03BC},
      {NxMAPDEF_NEXT, 0x80, 0x00A0},
      {NxMAPDEF_NEXT, 0xA4, 0x2044},
      {NxMAPDEF_NEXT, 0xFD, 0x00FF},
  };
  for (const Position& p : cases) {
    EXPECT_EQ(p.table[p.byte], p.unicode) << "byte 0x" << std::hex << int(p.byte);
  }
}

// Every code set installed at start-up with its definition table.
struct Installed {
  u8 id;
  // The same array the positions above are checked against, used here as the expected result of a
  // look-up for each of the 256 bytes.
  const u16* values;
};

// Each row is an 8-bit set. Unicode has no row, as it has no definition array to compare with. A
// code set added to the library needs a row here to be covered by the round trip.
const Installed kInstalled[] = {
    {NxCODESET_ISO8859_1, NxMAPDEF_ISO8859_1},   {NxCODESET_ISO8859_2, NxMAPDEF_ISO8859_2},
    {NxCODESET_ISO8859_3, NxMAPDEF_ISO8859_3},   {NxCODESET_ISO8859_4, NxMAPDEF_ISO8859_4},
    {NxCODESET_ISO8859_5, NxMAPDEF_ISO8859_5},   {NxCODESET_ISO8859_6, NxMAPDEF_ISO8859_6},
    {NxCODESET_ISO8859_7, NxMAPDEF_ISO8859_7},   {NxCODESET_ISO8859_8, NxMAPDEF_ISO8859_8},
    {NxCODESET_ISO8859_9, NxMAPDEF_ISO8859_9},   {NxCODESET_ISO8859_10, NxMAPDEF_ISO8859_10},
    {NxCODESET_ISO8859_11, NxMAPDEF_ISO8859_11}, {NxCODESET_ISO8859_13, NxMAPDEF_ISO8859_13},
    {NxCODESET_ISO8859_14, NxMAPDEF_ISO8859_14}, {NxCODESET_ISO8859_15, NxMAPDEF_ISO8859_15},
    {NxCODESET_ISO8859_16, NxMAPDEF_ISO8859_16}, {NxCODESET_CP_1250, NxMAPDEF_CP_1250},
    {NxCODESET_CP_1251, NxMAPDEF_CP_1251},       {NxCODESET_CP_1252, NxMAPDEF_CP_1252},
    {NxCODESET_CP_1253, NxMAPDEF_CP_1253},       {NxCODESET_MAC, NxMAPDEF_MAC},
    {NxCODESET_NEXT, NxMAPDEF_NEXT},             {NxCODESET_OS2, NxMAPDEF_OS2},
    {NxCODESET_OS2_GERMAN, NxMAPDEF_OS2_GERMAN},
};

TEST(CodeSetMapping, EveryDefinedByteRoundTripsThroughUnicode) {
  for (const Installed& cs : kInstalled) {
    int defined = 0;
    // No look-up can return -1, so a set without any undefined byte would fail the last check
    // instead of passing by chance.
    int lastUndefined = -1;
    for (int b = 0; b < 256; ++b) {
      const u16 u = Map(static_cast<u16>(b), cs.id, NxCODESET_UNICODE);
      // Compares with the raw definition first, so the way back below starts from a value known to
      // be right.
      ASSERT_EQ(u, cs.values[b]) << int(cs.id) << " byte " << b;
      // Must stand before the skip below, which leaves the loop body for these bytes. Bytes come
      // in ascending order, so the last one stored is the highest.
      if (u == NxCHAR_UNDEFINED) lastUndefined = b;
      // These bytes can't all come back: several may share one Unicode value. In NEXT both 0xFE
      // and 0xFF give 0xFFFD, and only one of them can be the answer on the way back.
      if (u == NxCHAR_UNDEFINED || u == 0xFFFD) continue;
      ++defined;
      // Since the reverse table keeps one byte for each Unicode value, this also proves that no
      // two defined bytes of a set share a character.
      EXPECT_EQ(Map(u, NxCODESET_UNICODE, cs.id), b) << int(cs.id) << " byte " << b;
    }
    // Keeps the loop from passing emptily: at least 160 of the 256 bytes must have taken the round
    // trip.
    EXPECT_GE(defined, 0xA0) << int(cs.id);
    // DEL and every undefined position share U+007F, which maps back to the
    // last of them.
    EXPECT_EQ(Map(NxCHAR_UNDEFINED, NxCODESET_UNICODE, cs.id), lastUndefined) << int(cs.id);
  }
}

// A look-up can fail in two ways, on an empty slot of an existing page or on a page that was never
// created. Callers must not see a difference.
TEST(CodeSetMapping, UnmappableUnicodeGivesUndefinedWhetherOrNotItsPageExists) {
  // Page 0x04 exists for ISO8859_5, pages 0x4E and 0x01 (for U+0101) don't
  // carry these characters.
  EXPECT_EQ(Map(0x0490, NxCODESET_UNICODE, NxCODESET_ISO8859_5), NxCHAR_UNDEFINED);
  // No character of ISO8859_5 has the high byte 0x4E, so building its reverse table created no
  // such page.
  EXPECT_EQ(Map(0x4E00, NxCODESET_UNICODE, NxCODESET_ISO8859_5), NxCHAR_UNDEFINED);
  EXPECT_EQ(Map(0x0101, NxCODESET_UNICODE, NxCODESET_ISO8859_1), NxCHAR_UNDEFINED);
}

TEST(CodeSetMapping, SpecialSourcesAndTargets) {
  // An id without code set and None read as ISO8859_1.
  EXPECT_EQ(Map(0xE9, 22, NxCODESET_UNICODE), 0x00E9);
  // The byte 0xA4 exists in both sets but means different characters: U+00A4 in the source, U+20AC
  // in ISO8859_15. The route through Unicode therefore gives undefined, where copying the byte
  // would give a wrong character.
  EXPECT_EQ(Map(0xA4, 22, NxCODESET_ISO8859_15), 0x7F);
  EXPECT_EQ(Map(0xA4, NxCODESET_NONE, NxCODESET_ISO8859_15), 0x7F);
  EXPECT_EQ(Map(0xD0, NxCODESET_NONE, NxCODESET_UNICODE), 0x00D0);
  // Out of Ordering everything is 0; into None and Ordering nothing changes.
  EXPECT_EQ(Map(0x400C, NxCODESET_ORDERING, NxCODESET_UNICODE), 0);
  // The source is refused before any table is consulted, so the 8-bit target makes no difference.
  EXPECT_EQ(Map(0x41, NxCODESET_ORDERING, NxCODESET_ISO8859_1), 0);
  // None overrides MapFrom and returns its input, even a value that fits no 8-bit set.
  EXPECT_EQ(Map(0x20AC, NxCODESET_UNICODE, NxCODESET_NONE), 0x20AC);
  EXPECT_EQ(Map(0x1234, NxCODESET_CP_1252, NxCODESET_ORDERING), 0x1234);
  // Mapping into its own code set consults no table, even for a value
  // outside the set's range.
  EXPECT_EQ(Map(0x1234, NxCODESET_ISO8859_5, NxCODESET_ISO8859_5), 0x1234);
  EXPECT_EQ(Map(0x20AC, NxCODESET_UNICODE, NxCODESET_UNICODE), 0x20AC);
}

// Builds small tables by hand, without the registry and the built-in data.
TEST(CodeSetMapping, TablesOnTheirOwn) {
  NxSimpleMappingTable blank;
  // A table made without values answers undefined, even for plain ASCII.
  EXPECT_EQ(blank.Lookup(0x41), NxCHAR_UNDEFINED);
  u16 values[256];
  // Only 16 different characters, U+0400 to U+040F, each shared by 16 bytes: U+0403 belongs to
  // 0x03, 0x13 and so on up to 0xF3.
  for (int b = 0; b < 256; ++b) values[b] = static_cast<u16>(0x0400 + (b & 0x0F));
  // Has to exist before the forward table, whose constructor fills both directions in one pass.
  NxDoubleMappingTable reverse;
  NxSimpleMappingTable table(values, &reverse);
  // 0x1233 is cut to 0x33, and values[0x33] is 0x0400 + 3.
  EXPECT_EQ(table.Lookup(0x1233), 0x0403);  // low byte only
  // The highest byte wins; only the pages needed exist.
  EXPECT_EQ(reverse.Lookup(0x0403), 0xF3);
  // Page 0x04 exists, but its slot 0x10 was never set; the next check asks for a page that does
  // not exist.
  EXPECT_EQ(reverse.Lookup(0x0410), NxCHAR_UNDEFINED);
  EXPECT_EQ(reverse.Lookup(0x0003), NxCHAR_UNDEFINED);
  EXPECT_NE(reverse.GetPage(0x04), nullptr);
  EXPECT_EQ(reverse.GetPage(0x00), nullptr);
}

TEST(CodeSet, ScriptsAndWidths) {
  // A code set has one fixed script and ignores the argument. For CP_1251 this is Latin too,
  // although the set carries Cyrillic letters.
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_CP_1251)->GetScript(0), NxSCRIPT_LATIN);
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_UNICODE)->GetScript(0), NxSCRIPT_LATIN);
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_NONE)->GetScript(5), NxSCRIPT_NONE);
  // Only Ordering uses the argument: 0x94 without its top bit is 0x14.
  EXPECT_EQ(NxLanguageContext::QueryCodeSet(NxCODESET_ORDERING)->GetScript(0x94), 0x14);
  EXPECT_EQ(GetCSSize(NxCODESET_MAX_8BIT), 1);
  // The width changes directly above NxCODESET_MAX_8BIT, so an id alone decides how many bytes a
  // character takes.
  EXPECT_EQ(GetCSSize(NxCODESET_MAX_8BIT + 1), 2);
  EXPECT_EQ(GetCSSize(NxCODESET_UNICODE), 2);
}

}  // namespace
