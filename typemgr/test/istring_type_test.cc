// Type functions of NxIString (id 20) and NxCaseIString (id 21): stored
// records and key images as golden bytes, sizes, translation, comparison,
// hash, conversion, printing and scanning.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "typemgr/type_funcs.h"

namespace {

using Bytes = std::vector<u8>;

constexpr char kI = NxISTRING_T;
constexpr char kCaseI = NxCASEISTRING_T;

NxTypeMgr& Mgr() {
  static NxTypeMgr mgr(NxRECENT_TMGR_VERSION);
  return mgr;
}

template <class S>
Bytes Stored(const std::vector<S>& values, u8 format) {
  const char id = std::is_same_v<S, NxIString> ? kI : kCaseI;
  const u32 count = static_cast<u32>(values.size());
  // Without values DiskLenGet answers a negative code: the record needs no room then.
  const int length = static_cast<int>(Mgr().DiskLenGet(id, values.data(), format & 0x7F, count));
  Bytes out(static_cast<size_t>(length < 0 ? 0 : length) + 8, 0xEE);
  const u32 n = Mgr().Store(id, out.data(), values.data(), format, count);
  out.resize(n);
  return out;
}

template <class S>
Bytes Key(const S& value, u32 size, u8 format = 0x81) {
  std::vector<u8> out(size, 0xEE);
  const char id = std::is_same_v<S, NxIString> ? kI : kCaseI;
  const u32 n = Mgr().Translate(id, out.data(), format, size, &value, NX_FORMAT_MEMORY, 0, 1);
  out.resize(n);
  return out;
}

std::string Text(const char* t) { return t == nullptr ? "<none>" : std::string(t); }

TEST(IStringType, Descriptors) {
  EXPECT_STREQ(Mgr().NameGet(kI), "NxIString");
  EXPECT_STREQ(Mgr().TypeIdNameGet(kCaseI), "NxCASEISTRING_T");
  EXPECT_EQ(Mgr().MemLenGet(kI, 2), 32u);
  EXPECT_EQ(Mgr().IsFixed(kCaseI), 0);
  EXPECT_EQ(Mgr().SupportsNullValue(kI), 0);
  NxIString v("x");
  EXPECT_EQ(Mgr().IsNullValue(kI, &v), 0);
  EXPECT_EQ(Mgr().GetValue(kCaseI, &v, 0, NX_FORMAT_MEMORY, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_STREQ(Mgr().ExchangeFormat(kI, nullptr), "%s");
  // The old table shares both descriptors.
  NxTypeMgr old(0);
  EXPECT_EQ(old.Descriptor(kI), Mgr().Descriptor(kI));
}

TEST(IStringType, StoredRecordsGoldenBytes) {
  EXPECT_EQ(Stored<NxIString>({NxIString("Ab")}, 1), (Bytes{0x40, 3, 0, 'A', 'b', 0}));
  EXPECT_EQ(Stored<NxIString>({NxIString("Ab")}, 2), (Bytes{0x40, 0, 3, 'A', 'b', 0}));
  EXPECT_EQ(Stored<NxIString>({}, 1), (Bytes{0x40, 0, 0}));
  // Texts go to disk format; an empty value stores only its zero byte.
  EXPECT_EQ(Stored<NxCaseIString>({NxCaseIString("\xC4"), NxCaseIString()}, 1),
            (Bytes{0x40, 3, 0, 0xE1, 0, 0}));
  // Formats asking for the plain bytes.
  EXPECT_EQ(Stored<NxIString>({NxIString("\xC4")}, 0x81), (Bytes{1, 2, 0, 0xC4, 0}));
  EXPECT_EQ(Stored<NxIString>({NxIString("\xC4")}, 0x11), (Bytes{0x40, 2, 0, 0xE1, 0}));
  EXPECT_EQ(Stored<NxCaseIString>({NxCaseIString("\xC4")}, 0x11), (Bytes{1, 2, 0, 0xC4, 0}));
}

TEST(IStringType, LoadGivesTheTextsBack) {
  // Every byte value, in disk format and as plain bytes.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (u8 format : {u8{1}, u8{2}, u8{0x81}}) {
    const std::vector<NxIString> in = {NxIString(all.c_str()), NxIString(), NxIString("z")};
    const Bytes record = Stored(in, format);
    NxIString out[3];
    out[1] = "was here";
    EXPECT_EQ(Mgr().Load(kI, out, record.data(), format, 3), record.size());
    EXPECT_EQ(Text(out[0].Text()), all) << int(format);
    EXPECT_EQ(!out[1], 1);
    EXPECT_EQ(Text(out[2].Text()), "z");
  }
  const u8 empty[] = {0x40, 0, 0};
  EXPECT_EQ(Mgr().Load(kCaseI, nullptr, empty, 1, 0), 3u);
  // A text that runs past the record's length is cut there.
  const u8 damaged[] = {0x40, 2, 0, 'a', 'b', 'c', 0};
  NxIString v;
  EXPECT_EQ(Mgr().Load(kI, &v, damaged, 1, 1), 5u);
  EXPECT_EQ(Text(v.Text()), "ab");
}

TEST(IStringType, Sizes) {
  EXPECT_EQ(Mgr().Descriptor(kI)->nullSizeGet(2), 5u);
  const NxIString two[] = {NxIString("a"), NxIString()};
  EXPECT_EQ(Mgr().DiskLenGet(kI, two, 1, 2), 6u);
  const NxCaseIString sharp(
      "\xDE"
      "b");  // ß b: three sort bytes
  EXPECT_EQ(Mgr().DiskLenGet(kCaseI, &sharp, 0x81, 1), 7u);
  EXPECT_EQ(Mgr().DiskLenGet(kCaseI, &sharp, 0x88, 1), 0u);
  const Bytes record = Stored<NxCaseIString>({sharp}, 1);
  EXPECT_EQ(Mgr().DiskLenGet(kCaseI, record.data(), 1, 1, 1), 6u);
  EXPECT_EQ(Mgr().DiskLenGet(kCaseI, record.data(), 0x81, 1, 1), 7u);

  MemFile file;
  ASSERT_EQ(file.Put(record.data(), 0, static_cast<int>(record.size())),
            static_cast<int>(record.size()));
  EXPECT_EQ(Mgr().DiskLenGetFromMemFile(kCaseI, &file, 1, 1), 6u);
  EXPECT_EQ(Mgr().DiskLenGetFromMemFile(kCaseI, &file, 0x81, 1), 7u);
  MemFile empty;
  EXPECT_EQ(Mgr().DiskLenGetFromMemFile(kCaseI, &empty, 1, 1), 0u);
}

TEST(IStringType, KeyImagesGoldenBytes) {
  Bytes caseKey(16, 0);
  caseKey[0] = 0xC0;
  caseKey[1] = 3;
  caseKey[3] = 0x54;
  caseKey[4] = 0x5B;
  Bytes iKey = caseKey;
  iKey[4] = 0x5A;
  std::vector<u8> out(16, 0xEE);
  const NxCaseIString ab("Ab");
  EXPECT_EQ(Mgr().Translate(kCaseI, out.data(), 0x81, 16, &ab, NX_FORMAT_MEMORY, 0, 1), 6u);
  EXPECT_EQ(out, caseKey);
  const NxIString iab("Ab");
  EXPECT_EQ(Mgr().Translate(kI, out.data(), 0x81, 16, &iab, NX_FORMAT_MEMORY, 0, 1), 6u);
  EXPECT_EQ(out, iKey);
  // The same key from the stored record.
  const Bytes record = Stored<NxCaseIString>({ab}, 1);
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(Mgr().Translate(kCaseI, out.data(), 0x81, 16, record.data(), 1,
                            static_cast<u32>(record.size()), 1),
            6u);
  EXPECT_EQ(out, caseKey);
  // Big-endian length; the empty string.
  EXPECT_EQ(Key(NxIString("Ab"), 6, 0x82), (Bytes{0xC0, 0, 3, 0x54, 0x5A, 0}));
  EXPECT_EQ(Key(NxIString(), 6), (Bytes{0xC0, 1, 0, 0}));
  // Too small for a key, or a key in memory format.
  EXPECT_EQ(Key(NxIString("Ab"), 3).size(), 0u);
  EXPECT_EQ(Key(NxIString("Ab"), 16, 0x88).size(), 0u);
}

TEST(IStringType, CutKeysKeepTheWholeLength) {
  // 'abcdef' in an 8-byte key: four sort bytes and the zero byte fit; the
  // length field still counts all six and the zero byte.
  EXPECT_EQ(Key(NxCaseIString("abcdef"), 8), (Bytes{0xC0, 7, 0, 0x54, 0x5B, 0x5E, 0x61, 0}));
  const Bytes record = Stored<NxCaseIString>({NxCaseIString("abcdef")}, 1);
  u8 fromRecord[8];
  EXPECT_EQ(Mgr().Translate(kCaseI, fromRecord, 0x81, 8, record.data(), 1,
                            static_cast<u32>(record.size()), 1),
            8u);
  EXPECT_EQ(Bytes(fromRecord, fromRecord + 8), (Bytes{0xC0, 7, 0, 0x54, 0x5B, 0x5E, 0x61, 0}));
  // A cut key compares as undecided against a longer value of its prefix.
  const Bytes key = Key(NxCaseIString("abcdef"), 8);
  const Bytes value = Stored<NxCaseIString>({NxCaseIString("ABCDXX")}, 1);
  int warning = 0;
  Mgr().Cmp(kCaseI, 8, key.data(), 0, value.data(), NxCMP_IGNOREWILDCARDS, 1, 1, warning);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  // A key that already is one is copied.
  u8 copy[8] = {};
  EXPECT_EQ(Mgr().Translate(kCaseI, copy, 0x81, 8, key.data(), 0x81, 8, 1), 8u);
  EXPECT_EQ(Bytes(copy, copy + 8), key);
}

TEST(IStringType, TranslateBetweenFormats) {
  const NxIString v("k\xC4");
  u8 record[16];
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(Mgr().Translate(kI, record, 2, 16, &v, NX_FORMAT_MEMORY, 0, 1), 6u);
  EXPECT_EQ(Bytes(record, record + 8), (Bytes{0x40, 0, 3, 'k', 0xE1, 0, 0, 0}));
  // A record that does not fit is not written.
  EXPECT_EQ(Mgr().Translate(kI, record, 1, 5, &v, NX_FORMAT_MEMORY, 0, 1), 0u);
  u8 copy[8];
  std::memset(copy, 0xEE, sizeof copy);
  EXPECT_EQ(Mgr().Translate(kI, copy, 1, 8, record, 2, 6, 1), 6u);
  EXPECT_EQ(Bytes(copy, copy + 8), (Bytes{0x40, 0, 3, 'k', 0xE1, 0, 0, 0}));
  NxIString loaded;
  EXPECT_EQ(Mgr().Translate(kI, &loaded, NX_FORMAT_MEMORY, 16, record, 2, 6, 1), 6u);
  EXPECT_EQ(Text(loaded.Text()), "k\xC4");
  NxIString assigned;
  EXPECT_EQ(Mgr().Translate(kI, &assigned, NX_FORMAT_MEMORY, 16, &v, NX_FORMAT_MEMORY, 0, 1), 16u);
  EXPECT_EQ(Text(assigned.Text()), "k\xC4");
  // A case-insensitive key comes back as the capitals of its letters; the
  // key holds no accents.
  const Bytes key = Key(NxCaseIString("ab\xC4"), 16);
  NxCaseIString back;
  EXPECT_EQ(Mgr().Translate(kCaseI, &back, NX_FORMAT_MEMORY, 16, key.data(), 0x81,
                            static_cast<u32>(key.size()), 1),
            7u);
  EXPECT_EQ(Text(back.Text()), "ABA");
}

int Compare(char id, const void* a, const void* b, u16 option, int& warning, u8 format = 8,
            u32 length1 = 0, u32 length2 = 0) {
  return Mgr().Cmp(id, length1, a, length2, b, option, 1, format, warning);
}

TEST(IStringType, CompareMemoryValues) {
  int warning = -1;
  const NxCaseIString upper("ABC"), lower("abc");
  const NxIString iUpper("ABC"), iLower("abc");
  const u16 ignoreCase = NxCMP_IGNOREWILDCARDS | NxCMP_IGNORECASE;
  EXPECT_EQ(Compare(kCaseI, &upper, &lower, ignoreCase, warning), 0);
  EXPECT_EQ(warning, 0);
  EXPECT_GT(Compare(kI, &iUpper, &iLower, ignoreCase, warning), 0);
  // A pattern as the second operand.
  const NxCaseIString pattern("A*");
  const NxIString iPattern("A*");
  EXPECT_EQ(Compare(kCaseI, &lower, &pattern, 0, warning), 0);
  EXPECT_EQ(Compare(kI, &iUpper, &iPattern, 0, warning), 0);
  EXPECT_NE(Compare(kI, &iLower, &iPattern, 0, warning), 0);
  EXPECT_NE(Compare(kCaseI, &lower, &pattern, NxCMP_IGNOREWILDCARDS, warning), 0);
  const NxCaseIString other("B*");
  EXPECT_LT(Compare(kCaseI, &lower, &other, 0, warning), 0);
  // NxIString orders texts of equal sort bytes by their bytes.
  const NxIString a("a"), aAcute("\xC4");
  EXPECT_NE(Compare(kI, &a, &aAcute, 0, warning), 0);
  EXPECT_EQ(Compare(kI, &a, &aAcute, NxCMP_IGNOREWILDCARDS, warning), 0);
}

TEST(IStringType, CompareStoredRecordsAndKeys) {
  int warning = -1;
  const Bytes abc = Stored<NxCaseIString>({NxCaseIString("abc")}, 1);
  const Bytes abd = Stored<NxCaseIString>({NxCaseIString("ABD")}, 1);
  EXPECT_LT(Compare(kCaseI, abc.data(), abd.data(), 0, warning, 1), 0);
  EXPECT_EQ(warning, 0);
  // A key against a stored pattern.
  const Bytes key = Key(NxCaseIString("abcdef"), 16);
  const Bytes pattern = Stored<NxCaseIString>({NxCaseIString("ABC*")}, 1);
  EXPECT_EQ(Compare(kCaseI, key.data(), pattern.data(), 0, warning, 1, 16), 0);
  EXPECT_EQ(warning, WRN_NX_UNCOMPARABLE);
  const Bytes star = Stored<NxIString>({NxIString("*")}, 1);
  const Bytes iKey = Key(NxIString("abc"), 16);
  EXPECT_EQ(Compare(kI, iKey.data(), star.data(), 0, warning, 1, 16), 0);
  EXPECT_EQ(warning, 0);
  // A cut second operand longer than the work buffer cannot be compared.
  const std::string longText(300, 'x');
  const Bytes longRecord = Stored<NxIString>({NxIString(longText.c_str())}, 1);
  EXPECT_EQ(Compare(kI, abc.data(), longRecord.data(), NxCMP_IGNOREWILDCARDS, warning, 1, 0, 280),
            -1);
  EXPECT_EQ(warning, ERR_NX_NOT_IMPL);
  // Two values: the second decides.
  const Bytes pair1 = Stored<NxIString>({NxIString("a"), NxIString("b")}, 1);
  const Bytes pair2 = Stored<NxIString>({NxIString("a"), NxIString("c")}, 1);
  EXPECT_LT(Mgr().Cmp(kI, 0, pair1.data(), 0, pair2.data(), 0, 2, 1, warning), 0);
  EXPECT_EQ(warning, 0);
}

TEST(IStringType, HashIsZero) {
  const NxIString v("anything");
  int warning = -1;
  EXPECT_EQ(Mgr().Hash(kI, 0, &v, 1, NX_FORMAT_MEMORY, warning), 0u);
  EXPECT_EQ(warning, 0);
}

TEST(IStringType, CreateCopyAndDefault) {
  void* one = Mgr().Create(kCaseI, 1);
  EXPECT_EQ(!*static_cast<NxCaseIString*>(one), 1);
  EXPECT_EQ(Mgr().Delete(kCaseI, one, 1), 0);
  void* many = Mgr().DefaultValue(kI, 3, 1);
  EXPECT_EQ(!static_cast<NxIString*>(many)[2], 1);
  EXPECT_EQ(Mgr().Delete(kI, many, 3), 0);
  EXPECT_EQ(Mgr().Delete(kI, nullptr, 3), 0);

  alignas(NxIString) unsigned char raw[2 * sizeof(NxIString)];
  NxIString source("src");
  source.SetState(NxISTR_DISKFORMAT);
  Mgr().CopyPtrGet(kI)(raw, &source, 2, 1);
  NxIString* copies = reinterpret_cast<NxIString*>(raw);
  EXPECT_EQ(Text(copies[1].Text()), "src");
  EXPECT_EQ(copies[1].GetState(), 0);
  Mgr().AssignmentPtrGet(kI)(raw, &source, 1, 0);
  EXPECT_EQ(copies[0].GetState(), NxISTR_DISKFORMAT);
  Mgr().DestructorPtrGet(kI)(raw, 2, 0);
  Mgr().ConstructorPtrGet(kI)(raw, 2, 0);
  EXPECT_EQ(!copies[0], 1);
  Mgr().DestructorPtrGet(kI)(raw, 2, 0);
}

// Frees a conversion record's strings without the string type's functions.
void FreeRecord(NxTypeConvertData* record) {
  nx_typemgr::ClassDelete<NxString>(record->data, record->count);
  record->data = nullptr;
  delete record;
}

TEST(IStringType, ConversionPrintAndScan) {
  const NxIString values[] = {NxIString("ab\xC4"), NxIString()};
  NxTypeConvertData* record = Mgr().ConvertTo(kI, values, 2);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->typeId, NxSTRING_T);
  EXPECT_EQ(record->count, 2u);
  const NxString* strings = static_cast<const NxString*>(record->data);
  EXPECT_EQ(strings[0].GetCodeSet(), NxCODESET_ISO8859_1);
  EXPECT_STREQ(strings[0].StrGet(), "ab\xC4");
  EXPECT_EQ(strings[1].Len(), 0);

  NxIString* back = static_cast<NxIString*>(Mgr().ConvertFrom(kI, record, 3));
  EXPECT_EQ(Text(back[0].Text()), "ab\xC4");
  EXPECT_EQ(!back[1], 1);
  EXPECT_EQ(!back[2], 1);  // no string for it
  Mgr().Delete(kI, back, 3);
  FreeRecord(record);

  const NxTypeDescriptor* d = Mgr().Descriptor(kCaseI);
  NxString out("old");
  const NxCaseIString v("xy");
  EXPECT_STREQ(d->printToNxString(out, &v, "%s", 1).StrGet(), "xy");
  EXPECT_EQ(d->printToNxString(out, &v, "%600s", 1).Len(), 600);
  const NxCaseIString none;
  EXPECT_EQ(d->printToNxString(out, &none, "%s", 1).Len(), 0);
  // The print format is the caller's: only the text directive takes the
  // value; others that would read or write memory stand as written.
  struct Case {
    const char* format;
    const char* printed;
  };
  const Case formats[] = {
      {"[%s]", "[xy]"},
      {"%s%s", "xy%s"},
      {"%n%s", "%nxy"},
      {"%d", "%d"},
      {"%p %s", "%p xy"},
      {"%-4s|", "xy  |"},
  };
  for (const Case& c : formats) {
    EXPECT_STREQ(d->printToNxString(out, &v, c.format, 1).StrGet(), c.printed) << c.format;
  }

  NxString in("scanned");
  NxCaseIString target("before");
  target.SetState(NxISTR_DISKFORMAT);
  EXPECT_EQ(d->scanFromNxString(&target, in, "%d", 1), &target);
  EXPECT_EQ(Text(target.Text()), "scanned");
  EXPECT_EQ(target.GetState(), 0);
  EXPECT_EQ(d->scanFromNxString(nullptr, in, "%s", 1), nullptr);
}

}  // namespace
