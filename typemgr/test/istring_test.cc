// NxIString and NxCaseIString: disk format, sort bytes, comparison,
// wildcards and editing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"

namespace {

using Bytes = std::vector<u8>;

// Disk-format bytes given as the text bytes that encode to them.
std::string FromDisk(const Bytes& disk) {
  std::string s;
  for (u8 b : disk) s += static_cast<char>(_NxConvertFromDiskFormat(b));
  return s;
}

Bytes IMapped(const char* text, u16 limit = 0) {
  u8 out[64] = {};
  const u16 n = _NxIMapString(out, reinterpret_cast<const u8*>(text), limit);
  return Bytes(out, out + n);
}

Bytes CaseIMapped(const char* text) {
  u8 out[64] = {};
  const u16 n = _NxCaseIMapString(out, reinterpret_cast<const u8*>(text), 0);
  return Bytes(out, out + n);
}

std::string Text(const char* t) { return t == nullptr ? "<none>" : std::string(t); }

TEST(IStringDiskFormat, EveryByteComesBack) {
  for (int b = 0; b < 256; ++b) {
    const u8 disk = _NxConvertToDiskFormat(static_cast<u8>(b));
    EXPECT_EQ(_NxConvertFromDiskFormat(disk), b) << "byte " << b;
    if (b < 0x80) {
      EXPECT_EQ(disk, b);
    }
  }
  // Positions of the table that the decoding fixes.
  EXPECT_EQ(_NxConvertFromDiskFormat(0x90), 0xAC);
  EXPECT_EQ(_NxConvertFromDiskFormat(0x92), 0xEC);
  EXPECT_EQ(_NxConvertFromDiskFormat(0x98), 0x90);
  EXPECT_EQ(_NxConvertFromDiskFormat(0x9A), 0x91);
  // A sample of the table: Roman-8 letters at their Windows-1252 places.
  EXPECT_EQ(_NxConvertToDiskFormat(0xC4), 0xE1);  // á
  EXPECT_EQ(_NxConvertToDiskFormat(0xD8), 0xC4);  // Ä
  EXPECT_EQ(_NxConvertToDiskFormat(0xDE), 0xDF);  // ß
  EXPECT_EQ(_NxConvertToDiskFormat(0xF6), 0xAD);  // the long dash
  EXPECT_EQ(_NxConvertToDiskFormat(0xFF), 0x8F);
}

TEST(IStringDiskFormat, EncodeAndDecodeStrings) {
  const u8 text[] = {'a', 0xC4, 0xD8, 0};
  u8 disk[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(_NxEncodeString(disk, text, 0), 4);
  EXPECT_EQ(Bytes(disk, disk + 5), (Bytes{'a', 0xE1, 0xC4, 0, 0x55}));
  u8 back[8] = {};
  EXPECT_EQ(_NxDecodeString(back, disk), 4);
  EXPECT_EQ(Bytes(back, back + 4), Bytes(text, text + 4));
  // With a count exactly n bytes, no zero byte.
  u8 two[4] = {0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(_NxEncodeString(two, text + 1, 2), 2);
  EXPECT_EQ(Bytes(two, two + 3), (Bytes{0xE1, 0xC4, 0x55}));
}

TEST(IStringSortBytes, MappedStrings) {
  EXPECT_EQ(IMapped("\x9C"), (Bytes{0x8A, 0x64, 0}));  // œ as o e
  EXPECT_EQ(IMapped("aAbB"), (Bytes{0x4E, 0x54, 0x5A, 0x5B, 0}));
  EXPECT_EQ(CaseIMapped("aAbB"), (Bytes{0x54, 0x54, 0x5B, 0x5B, 0}));
  EXPECT_EQ(CaseIMapped("\x9C"), (Bytes{0x90, 0x69, 0}));  // œ as O E
  EXPECT_EQ(CaseIMapped("\xDF"), (Bytes{0x9D, 0x9D, 0}));  // ß as S S
  // Accents do not enter the sort bytes.
  EXPECT_EQ(IMapped("\xE4\xC4"), (Bytes{0x4E, 0x54, 0}));
  // Below 0x40 the bytes stand for themselves; 0xA0 to 0xBF move up 0x10.
  EXPECT_EQ(IMapped("1 \xA5"), (Bytes{'1', ' ', 0xB5, 0}));
  EXPECT_EQ(IMapped(""), (Bytes{0}));
}

TEST(IStringSortBytes, LimitCutsWithoutZeroByte) {
  EXPECT_EQ(IMapped("ab", 2), (Bytes{0x4E, 0x5A}));
  EXPECT_EQ(IMapped("ab", 3), (Bytes{0x4E, 0x5A, 0}));
  // A second byte that no longer fits is left out.
  EXPECT_EQ(IMapped("a\x9C", 2), (Bytes{0x4E, 0x8A}));
  u8 out[4];
  EXPECT_EQ(_NxIMapString(nullptr, reinterpret_cast<const u8*>("a"), 0), 0);
  EXPECT_EQ(_NxIMapString(out, nullptr, 0), 0);
}

TEST(IStringSortBytes, CaseInsensitiveDemapGivesTheCapitals) {
  struct Case {
    Bytes disk;
    Bytes back;
  } cases[] = {
      {{'a', 'b', 'c'}, {'A', 'B', 'C'}},
      {{0xE0, 0xC9, 0xFC}, {0xC0, 0xC9, 0xDC}},  // à É ü
      {{0xC6, 'x', 0xC5}, {0xC6, 'X', 0xC5}},    // letters without accent class
      {{0xDF}, {'S', 'S'}},
      {{'[', '@', '7'}, {'[', '@', '7'}},
  };
  for (const Case& c : cases) {
    Bytes text = c.disk;
    text.push_back(0);
    // Accent classes must reach the way back: map with them.
    Bytes sort;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      u8 p = 0, s = 0;
      _NxCaseIMapByte(text[i], p, s);
      sort.push_back(p);
      if (s != 0) sort.push_back(s);
    }
    sort.push_back(0);
    u8 out[32] = {};
    const u16 n = _NxCaseIDeMapString(out, sort.data(), static_cast<u16>(sort.size()));
    Bytes expected = c.back;
    expected.push_back(0);
    EXPECT_EQ(Bytes(out, out + n), expected);
  }
  u8 out[4] = {0x55};
  EXPECT_EQ(_NxCaseIDeMapString(out, reinterpret_cast<const u8*>("T"), 0), 1);
  EXPECT_EQ(out[0], 0);
  // A limit before the zero byte: the bytes written, no zero byte.
  const u8 sort[] = {0x54, 0x5B, 0x5E, 0};
  EXPECT_EQ(_NxCaseIDeMapString(out, sort, 2), 2);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{'A', 'B'}));
}

TEST(IStringCompare, DictionaryOrder) {
  EXPECT_LT(NxIString("a"), NxIString("A"));
  EXPECT_LT(NxIString("A"), NxIString("b"));
  EXPECT_LT(NxIString("apple"), NxIString("Apple"));
  EXPECT_LT(NxIString("Apple"), NxIString("banana"));
  EXPECT_LT(NxIString("zebra"), NxIString(FromDisk({0xF8}).c_str()));  // ø follows z
  EXPECT_EQ(NxIString("abc"), NxIString("abc"));
  EXPECT_NE(NxIString("abc"), NxIString("ABC"));
  // In memory format 0xC4 is á and sorts as a small a.
  EXPECT_EQ(nxistrcmp("\xC4", "a", 0, 0, 0), 0);
  EXPECT_LT(nxistrcmp("\xC4", "A", 0, 0, 0), 0);
  // Already in disk format 0xC4 is Ä and sorts as A.
  EXPECT_EQ(nxistrcmp("\xC4", "A", 0, NxISTR_DISKFORMAT, NxISTR_DISKFORMAT), 0);
  EXPECT_EQ(nxistrcmp("stra\xDF"
                      "e",
                      "strasse", 0, NxISTR_DISKFORMAT, NxISTR_DISKFORMAT),
            0);
  EXPECT_LT(nxistrcmp("stra\xDF", "strasse", 0, NxISTR_DISKFORMAT, NxISTR_DISKFORMAT), 0);
  EXPECT_GT(nxistrcmp("stra\xDF"
                      "f",
                      "strasse", 0, NxISTR_DISKFORMAT, NxISTR_DISKFORMAT),
            0);
  // A limit counts units, the extra sort byte of ß being one of them.
  EXPECT_EQ(nxistrcmp("stra\xDF"
                      "x",
                      "strassy", 6, NxISTR_DISKFORMAT, NxISTR_DISKFORMAT),
            0);
  EXPECT_NE(nxistrcmp("stra\xDF"
                      "x",
                      "strassy", 7, NxISTR_DISKFORMAT, NxISTR_DISKFORMAT),
            0);
  // Sort bytes against text.
  const char key[] = {0x4E, 0x5A, 0};  // "ab" as sort bytes
  EXPECT_EQ(nxistrcmp(key, "ab", 0, NxISTR_SORTBYTES, 0), 0);
  EXPECT_LT(nxistrcmp(key, "aB", 0, NxISTR_SORTBYTES, 0), 0);
}

TEST(IStringCompare, NullAndEmptyTexts) {
  EXPECT_EQ(nxistrcmp(nullptr, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(nxistrcmp("a", nullptr, 0, 0, 0), 1);
  EXPECT_EQ(nxistrcmp(nullptr, "a", 0, 0, 0), -1);
  EXPECT_EQ(nxistrcmp(nullptr, "", 0, 0, 0), -1);
  EXPECT_EQ(nxistrcmp("", "b", 0, 0, 0), -'b');
  EXPECT_EQ(nxistrcmp("b", "", 0, 0, 0), 'b');
  EXPECT_EQ(NxIString(), NxIString(""));
  EXPECT_LT(NxIString(), NxIString("a"));
}

TEST(CaseIStringCompare, CaseAndAccents) {
  EXPECT_EQ(NxCaseIString("abc"), NxCaseIString("ABC"));
  EXPECT_LT(NxCaseIString("abc"), NxCaseIString("ABD"));
  const u8 disk = NxISTR_DISKFORMAT;
  const u8 accents = NxISTR_DISKFORMAT | NxISTR_ACCENTS;
  EXPECT_EQ(nxcaseistrcmp("a", "\xE4", 0, disk, disk), 0);
  EXPECT_NE(nxcaseistrcmp("a", "\xE4", 0, accents, disk), 0);
  // Accent mode orders an accented letter after its base letter and before
  // the next letter.
  EXPECT_LT(nxcaseistrcmp("a", "\xE4", 0, accents, disk), 0);
  EXPECT_LT(nxcaseistrcmp("\xE4", "b", 0, accents, disk), 0);
  // Without accent mode ß and SS are equal, with it ß sorts before S.
  EXPECT_EQ(nxcaseistrcmp("\xDF", "ss", 0, disk, disk), 0);
  EXPECT_LT(nxcaseistrcmp("\xDF", "s", 0, accents, disk), 0);
}

TEST(IStringWildcards, Positions) {
  EXPECT_EQ(istrwc("ab*c", 0), 2);
  EXPECT_EQ(istrwc("a\\*", NxISTR_DISKFORMAT), 1);
  EXPECT_EQ(caseistrwc("?", 0), 0);
  EXPECT_EQ(istrwc("abc", 0), -1);
  EXPECT_EQ(istrwc("", 0), -1);
  EXPECT_EQ(istrwc(nullptr, 0), -1);
}

TEST(IStringWildcards, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    int exact;     // istrwild
    int caseless;  // caseistrwild
  } cases[] =
      {
          {"a*c", "ABBC", 0, 1},   {"a*c", "abbc", 1, 1}, {"a?c", "aXc", 1, 1},
          {"a?", "a", 0, 0},       {"*", "", 1, 1},       {"a\\*", "a*", 1, 1},
          {"a\\tb", "a\tb", 1, 1}, {"a\\", "a", 0, 0},    {"*b*d", "abcbcd", 1, 1},
          {"abc", "ab", 0, 0},     {"a", "\xE4", 0, 0},  // accents count where both sides are text
      };
  for (const Case& c : cases) {
    EXPECT_EQ(istrwild(c.pattern, c.text, 0, 0), c.exact) << c.pattern << " / " << c.text;
    EXPECT_EQ(caseistrwild(c.pattern, c.text, 0, 0), c.caseless) << c.pattern << " / " << c.text;
  }
}

TEST(IStringWildcards, PatternAgainstKey) {
  u8 key[16] = {};
  _NxCaseIMapString(key, reinterpret_cast<const u8*>("ABC"), 0);
  const char* k = reinterpret_cast<const char*>(key);
  EXPECT_EQ(caseistrwild("a*", k, 0, NxISTR_SORTBYTES), 1);
  EXPECT_EQ(caseistrwild("ab?", k, 0, NxISTR_SORTBYTES), 1);
  EXPECT_EQ(caseistrwild("b*", k, 0, NxISTR_SORTBYTES), 0);
  // A key holds no accent classes: an accented pattern letter matches.
  EXPECT_EQ(caseistrwild("\xE4"
                         "bc",
                         k, NxISTR_DISKFORMAT, NxISTR_SORTBYTES),
            1);
}

TEST(IStringEditing, ConstructionAndState) {
  EXPECT_EQ(!NxIString(), 1);
  EXPECT_EQ(!NxIString(""), 1);
  EXPECT_EQ(!NxIString('\0'), 1);
  EXPECT_EQ(!NxIString("abc", 0), 1);
  EXPECT_EQ(Text(NxIString("abcdef", 3).Text()), "abc");
  EXPECT_EQ(Text(NxIString("ab", 5).Text()), "ab");
  EXPECT_EQ(Text(NxIString('x').Text()), "x");
  EXPECT_EQ(Text(NxIString(static_cast<short>(-7)).Text()), "-7");
  EXPECT_EQ(Text(NxIString(42u).Text()), "42");
  EXPECT_EQ(Text(NxIString(-5000000000LL).Text()), "-5000000000");
  EXPECT_EQ(Text(NxIString(18446744073709551615ULL).Text()), "18446744073709551615");
  EXPECT_EQ(Text(NxIString(1.5).Text()), "1.500000");
  NxIString a("abc");
  a.SetState(NxISTR_DISKFORMAT);
  NxIString copy(a);
  EXPECT_EQ(copy.GetState(), 0);  // the copy constructor starts over
  NxIString assigned;
  assigned = a;
  EXPECT_EQ(assigned.GetState(), NxISTR_DISKFORMAT);
  assigned = "xyz";
  EXPECT_EQ(assigned.GetState(), 0);
  assigned = assigned;
  EXPECT_EQ(Text(assigned.Text()), "xyz");
  EXPECT_EQ(assigned[1], 'y');
}

TEST(IStringEditing, CopyCutInsertReplace) {
  NxIString s("abcdef");
  EXPECT_EQ(Text(s.Copy(2, 3).Text()), "cde");
  EXPECT_EQ(Text(s.Copy(4, 10).Text()), "ef");
  const NxIString atEnd = s.Copy(s.Len(), 5);
  EXPECT_EQ(!atEnd, 0);  // an empty text in a one-byte buffer
  EXPECT_EQ(atEnd.Len(), 0);
  EXPECT_EQ(!s.Copy(7, 1), 1);
  EXPECT_EQ(!s.Copy(0, 0), 1);

  s.Replace(NxIString("XYZ"), 4);
  EXPECT_EQ(Text(s.Text()), "abcdXY");
  s.Replace(NxIString("Q"), 7);
  EXPECT_EQ(Text(s.Text()), "abcdXY");

  s.Cut(1, 2);
  EXPECT_EQ(Text(s.Text()), "adXY");
  s.Cut(2, 100);
  EXPECT_EQ(Text(s.Text()), "ad");
  s.Cut(0, s.Len());
  EXPECT_EQ(!s, 1);

  s.Insert(NxIString("mid"), 9);
  EXPECT_EQ(Text(s.Text()), "mid");
  s.Insert(NxIString("<>"), 1);
  EXPECT_EQ(Text(s.Text()), "m<>id");
  s.Insert(NxIString(), 0);
  EXPECT_EQ(Text(s.Text()), "m<>id");
  s.Insert(NxIString("!"), 99);
  EXPECT_EQ(Text(s.Text()), "m<>id!");
}

TEST(IStringEditing, SearchPadAndNumbers) {
  NxIString s("banana");
  EXPECT_EQ(s.SubStringPos(NxIString("nan")), 2);
  EXPECT_EQ(s.SubStringPos(NxIString("nab")), -1);
  EXPECT_EQ(s.SubStringPos(NxIString("bananas")), -1);

  NxIString p("7");
  p.Expand(3, ' ');
  EXPECT_EQ(Text(p.Text()), "7  ");
  p.Expand(2, '*');
  EXPECT_EQ(Text(p.Text()), "7  ");
  p.SpaceToZero();
  EXPECT_EQ(Text(p.Text()), "700");
  EXPECT_EQ(static_cast<int>(p), 700);
  p.ZeroToSpace();
  EXPECT_EQ(Text(p.Text()), "7  ");
  p.Fill(2, '-');
  EXPECT_EQ(Text(p.Text()), "-- ");
  p.Fill(5, '+');
  EXPECT_EQ(Text(p.Text()), "+++++");
  NxIString none;
  none.Fill(2, 'z');
  EXPECT_EQ(Text(none.Text()), "zz");

  EXPECT_EQ(static_cast<short>(NxIString("70000")), static_cast<short>(70000));
  EXPECT_EQ(static_cast<long long>(NxIString("-9000000000")), -9000000000LL);
  EXPECT_EQ(static_cast<double>(NxIString("2.25")), 2.25);
  EXPECT_EQ(static_cast<int>(NxIString("0x10")), 0);  // decimal only
  EXPECT_EQ(static_cast<int>(NxIString()), 0);

  NxIString j("ab");
  j += j;
  EXPECT_EQ(Text(j.Text()), "abab");
  EXPECT_EQ(Text((NxIString() + NxIString("x")).Text()), "x");
  EXPECT_EQ(Text((NxCaseIString("x") + NxCaseIString("Y")).Text()), "xY");
}

TEST(IStringEditing, CaseChangeInDiskFormat) {
  // ÿ and Ÿ: the bytes whose disk formats are 0xFF and 0x9F.
  NxIString y(FromDisk({'a', 0xFF, 0xE4, 0xF7}).c_str());
  y.ToUpper();
  EXPECT_EQ(Text(y.Text()), FromDisk({'A', 0x9F, 0xC4, 0xF7}));  // ÷ stays
  y.ToLower();
  EXPECT_EQ(Text(y.Text()), FromDisk({'a', 0xFF, 0xE4, 0xF7}));
  NxCaseIString oe(FromDisk({0x9C, 'z'}).c_str());
  oe.ToUpper();
  EXPECT_EQ(Text(oe.Text()), FromDisk({0x8C, 'Z'}));
}

}  // namespace
