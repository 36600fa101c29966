// Stored strings in use: translation into records, order-form keys and the
// old form, range-bound edits of keys, compares and hashes of cut keys,
// text hashes and the wildcard helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxstring.h"
#include "inc/nxstringfuncs.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxsyslog.h"
#include "typemgr/test/string_test_util.h"
#include "typemgr/type_funcs.h"

namespace {

using nx_typemgr_test::Bytes;
using nx_typemgr_test::Make8;

Bytes Record(const NxString& s, u8 format = 1) {
  NxTypeMgr mgr(5);
  Bytes out(mgr.DiskLenGet(NxSTRING_T, &s, format, 1));
  out.resize(mgr.Store(NxSTRING_T, out.data(), &s, format, 1));
  return out;
}

// The key image of s with a key field of `size` bytes.
Bytes Key(const NxString& s, u8 format, u32 size) {
  NxTypeMgr mgr(5);
  Bytes out(size, 0xEE);
  const u32 n = mgr.Translate(NxSTRING_T, out.data(), format, size, &s, NX_FORMAT_MEMORY, 0, 1);
  EXPECT_LE(n, size);
  return out;
}

u16 Order(char c) { return NxChar(c, NxCODESET_ISO8859_1, NxLANG_ENGLISH).GetOrder(); }

class RecordingSink : public NxSysLogSink {
 public:
  int Open(const char*) override { return 1; }
  void Write(int, const char* entry) override { entries.emplace_back(entry); }
  void Close() override {}
  std::vector<std::string> entries;
};

TEST(StringKeys, OrderFormOfAText) {
  const u16 a = Order('a'), b = Order('b');
  ASSERT_EQ(a, 0x700C);
  ASSERT_EQ(b, 0x7010);
  const NxString ab = Make8("ab", NxCODESET_ISO8859_1, NxLANG_ENGLISH);
  // Code set 254, the script byte (Latin), the order units, the trailer.
  EXPECT_EQ(Key(ab, 0x81, 10), (Bytes{0x08, 0x00, 0xFE, 0x01, 0x0C, 0x70, 0x10, 0x70, 0x00, 0xFF}));
  EXPECT_EQ(Key(ab, 0x82, 10), (Bytes{0x00, 0x08, 0xFE, 0x01, 0x70, 0x0C, 0x70, 0x10, 0x00, 0xFF}));
  // A short key field cut by its size has no trailer: the length counts the
  // last two bytes as an order value.
  EXPECT_EQ(Key(ab, 0x81, 8), (Bytes{0x06, 0x00, 0xFE, 0x01, 0x0C, 0x70, 0x10, 0x70}));
  EXPECT_EQ(Key(ab, 0x81, 7), (Bytes{0x04, 0x00, 0xFE, 0x01, 0x0C, 0x70, 0x00}));
  // A long key field keeps the trailer in place of the last order value.
  const NxString longText = Make8(std::string(200, 'a').c_str(), 1, 1);
  const Bytes cut = Key(longText, 0x81, 300);
  EXPECT_EQ(cut[0] | (cut[1] << 8), 298);
  EXPECT_EQ(cut[297], 0x70);
  EXPECT_EQ(cut[298], 0x00);
  EXPECT_EQ(cut[299], 0xFF);
  // Code set 0 is no order form, unless 0x40 takes it as the native set.
  const NxString plain = Make8("ab", 0, 1);
  EXPECT_EQ(Key(plain, 0x81, 10), (Bytes{0x06, 0x00, 0x00, 0x01, 'a', 'b', 0x00, 0xFF, 0, 0}));
  EXPECT_EQ(Key(plain, 0xC1, 10)[2], 0xFE);
  // 0x20 clears the code set byte of the copied record.
  EXPECT_EQ(Key(ab, 0xA1, 8), (Bytes{0x06, 0x00, 0x00, 0x01, 'a', 'b', 0x00, 0xFF}));
}

TEST(StringKeys, ScriptChangeEndsTheKeyAndIsMarked) {
  // Latin a, then a Greek alpha (U+03B1).
  const unsigned short text[] = {'a', 0x03B1, 'b', 0};
  NxString mixed(text);
  const Bytes key = Key(mixed, 0x81, 16);
  EXPECT_EQ(key[2], 0xFE);
  EXPECT_EQ(key[3] & 0x80, 0x80);
  EXPECT_EQ(key[0] | (key[1] << 8), 6);  // one order value and the trailer
  EXPECT_EQ(key[6], 0x00);
  EXPECT_EQ(key[7], 0xFF);
}

TEST(StringKeys, UnicodeNarrowedWhenTheCodeSetIsCleared) {
  const unsigned short text[] = {'h', 'i', 0};
  NxString wide(text);
  EXPECT_EQ(Key(wide, 0xA1, 8), (Bytes{0x06, 0x00, 0x00, 0x00, 'h', 'i', 0x00, 0xFF}));
}

TEST(StringTranslate, MemoryAndStoredForms) {
  NxTypeMgr mgr(5);
  const NxString ab = Make8("ab", 1, 2);
  Bytes out(12, 0xEE);
  EXPECT_EQ(mgr.Translate(NxSTRING_T, out.data(), 1, 12, &ab, 8, 0, 1), 8u);
  EXPECT_EQ(out, (Bytes{0x06, 0x00, 0x01, 0x02, 'a', 'b', 0x00, 0xFF, 0, 0, 0, 0}));
  // A target smaller than the record receives what fits.
  Bytes small(5, 0xEE);
  EXPECT_EQ(mgr.Translate(NxSTRING_T, small.data(), 1, 5, &ab, 8, 0, 1), 5u);
  EXPECT_EQ(small, (Bytes{0x06, 0x00, 0x01, 0x02, 'a'}));

  // Stored to memory reads only the bytes present; strings beyond them are
  // empty with the last code set and language.
  const Bytes record = Record(Make8("abcdef", 1, 2));
  NxString back[2];
  EXPECT_EQ(mgr.Translate(NxSTRING_T, back, 8, 32, record.data(), 0x81, 7, 2), 7u + 6u);
  EXPECT_EQ(std::string(back[0].StrGet()), "abc");
  EXPECT_TRUE(back[1].IsEmpty());
  EXPECT_EQ(back[1].GetCodeSet(), 1);
  EXPECT_EQ(back[1].GetLanguage(), 2);

  // Stored to stored with the same format copies; another pair is refused
  // with the assertion report, and the process goes on.
  Bytes copy(8);
  EXPECT_EQ(mgr.Translate(NxSTRING_T, copy.data(), 1, 8, Record(ab).data(), 1, 8, 1), 8u);
  EXPECT_EQ(copy, Record(ab));
  RecordingSink sink;
  NxSysLogSink* previous = NxSetSysLogSink(&sink);
  EXPECT_EQ(mgr.Translate(NxSTRING_T, copy.data(), 2, 8, Record(ab).data(), 1, 8, 1), 0u);
  NxSetSysLogSink(previous);
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_NE(sink.entries[0].find("Assertion 'format combination not supported' failed.\n"
                                 "File 'nxtypes' \nLine 1745 \n"),
            std::string::npos);

  // An old record becomes a current one of code set and language 0.
  const u8 old[] = {0x03, 0x00, 'a', 'b', 0x00};
  Bytes current(8, 0xEE);
  EXPECT_EQ(mgr.Translate(NxSTRING_T, current.data(), 1, 8, old, 1, 5, 1), 8u);
  EXPECT_EQ(current, (Bytes{0x06, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0xFF}));
}

TEST(StringTranslate, OldDescriptorWritesTheOldForm) {
  NxTypeMgr old(0);
  const Bytes record = Record(Make8("ab", 1, 2));
  Bytes out(8, 0xEE);
  EXPECT_EQ(old.Translate(NxSTRING_T, out.data(), 1, 8, record.data(), 1, 8, 1), 5u);
  EXPECT_EQ(out, (Bytes{0x03, 0x00, 'a', 'b', 0x00, 0, 0, 0}));
  const NxString ab = Make8("ab", 1, 2);
  Bytes fromMemory(6, 0xEE);
  EXPECT_EQ(old.Translate(NxSTRING_T, fromMemory.data(), 2, 6, &ab, 8, 0, 1), 5u);
  EXPECT_EQ(fromMemory, (Bytes{0x00, 0x03, 'a', 'b', 0x00, 0}));
}

TEST(StringKeyBounds, RaiseTheWildcardOrAppend) {
  NxTypeMgr mgr(5);
  Bytes key = {0x06, 0x00, 0x00, 0x00, 'a', '*', 0x00, 0xFF, 0x00};
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, key.data(), 9, 0x81, VALUE_NEXT), 0);
  EXPECT_EQ(key, (Bytes{0x06, 0x00, 0x00, 0x00, 'a', 0xFF, 0x00, 0xFF, 0x00}));
  Bytes next = {0x06, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0xFF, 0x00};
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, next.data(), 9, 0x81, VALUE_NEXT_NO_WILDCARD), 0);
  EXPECT_EQ(next, (Bytes{0x07, 0x00, 0x00, 0x00, 'a', 'b', 'a', 0x00, 0xFF}));
  // No room for one more character: the last one is raised.
  Bytes full = {0x06, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0xFF};
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, full.data(), 8, 0x81, VALUE_NEXT), 0);
  EXPECT_EQ(full, (Bytes{0x06, 0x00, 0x00, 0x00, 'a', 'c', 0x00, 0xFF}));
  // Order form: the wildcard becomes 0xFFFE, the appended unit is 'a'.
  const NxString pattern = Make8("a*", 1, 1);
  Bytes orders = Key(pattern, 0x81, 12);
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, orders.data(), 12, 0x81, VALUE_NEXT), 0);
  EXPECT_EQ(orders[6], 0xFE);
  EXPECT_EQ(orders[7], 0xFF);
  Bytes grow = Key(Make8("b", 1, 1), 0x81, 10);
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, grow.data(), 10, 0x81, VALUE_NEXT_NO_WILDCARD), 0);
  EXPECT_EQ(grow[0], 0x08);
  EXPECT_EQ(grow[6] | (grow[7] << 8), Order('a'));
  EXPECT_EQ(grow[9], 0xFF);
  // Other selectors and damaged keys are refused unchanged.
  const Bytes before = key;
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, key.data(), 9, 0x82, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, key.data(), 9, 0x81, VALUE_NOW), ERR_NX_NOT_IMPL);
  EXPECT_EQ(mgr.GetValue(NxSTRING_T, key.data(), 6, 0x81, VALUE_NEXT), ERR_NX_NOT_IMPL);
  EXPECT_EQ(key, before);
}

int StoredCompare(const Bytes& a, u32 sizeA, const Bytes& b, u32 sizeB, int& code,
                  u16 op = NxCMP_DEFAULT, u8 format = 1, u32 n = 1) {
  NxTypeMgr mgr(5);
  return mgr.Cmp(NxSTRING_T, sizeA, a.data(), sizeB, b.data(), op, n, format, code);
}

TEST(StoredStringCompare, OrderingAndCutKeys) {
  const Bytes abc = Record(Make8("abc", 1, 1));
  const Bytes abd = Record(Make8("abd", 1, 1));
  const Bytes ab = Record(Make8("ab", 1, 1));
  const Bytes abcdef = Record(Make8("abcdef", 1, 1));
  int code = -1;
  EXPECT_LT(StoredCompare(abc, 0, abd, 0, code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_GT(StoredCompare(abd, 9, abc, 9, code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(StoredCompare(abc, 0, abc, 0, code), 0);
  // 'abcdef' cut after 'abc' against a complete 'ab': decided.
  EXPECT_GT(StoredCompare(abcdef, 7, ab, 0, code), 0);
  EXPECT_EQ(code, 0);
  // ... against the complete 'abcdef': equal as far as it goes, not a decision.
  EXPECT_EQ(StoredCompare(abcdef, 7, abcdef, 0, code), 0);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  // Cut only after its text (the last 0xFF missing).
  EXPECT_EQ(StoredCompare(abc, 8, abc, 0, code), 0);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  // A second pair that is not in the buffer.
  Bytes two = abc;
  two.insert(two.end(), abc.begin(), abc.end());
  EXPECT_EQ(StoredCompare(two, 12, two, 18, code, NxCMP_DEFAULT, 1, 2), 0);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  EXPECT_EQ(StoredCompare(two, 18, two, 18, code, NxCMP_DEFAULT, 1, 2), 0);
  EXPECT_EQ(code, 0);
  // A cut text of 254 bytes or more cannot be compared.
  const Bytes big = Record(Make8(std::string(300, 'x').c_str(), 1, 1));
  EXPECT_EQ(StoredCompare(big, 280, big, 0, code), -1);
  EXPECT_EQ(code, ERR_NX_NOT_IMPL);
  // Complete long texts compare through an allocated buffer.
  EXPECT_EQ(StoredCompare(big, 0, big, 0, code), 0);
  EXPECT_EQ(code, 0);
}

TEST(StoredStringCompare, OldFormAndMemoryStrings) {
  const u8 oldAb[] = {0x03, 0x00, 'a', 'b', 0x00};
  const Bytes ab = Record(Make8("ab", 0, 0));
  int code = -1;
  NxTypeMgr mgr(5);
  EXPECT_EQ(mgr.Cmp(NxSTRING_T, 5, oldAb, 8, ab.data(), NxCMP_DEFAULT, 1, 1, code), 0);
  EXPECT_EQ(code, 0);
  NxString s1("abc"), s2("abd");
  EXPECT_LT(mgr.Cmp(NxSTRING_T, &s1, &s2, NxCMP_DEFAULT, 1, NX_FORMAT_MEMORY), 0);
}

TEST(StoredStringCompare, ScriptChangeKeys) {
  const unsigned short text[] = {'a', 0x03B1, 0};
  const Bytes mixed = Key(NxString(text), 0x81, 10);
  const Bytes plain = Key(Make8("a", 1, 1), 0x81, 10);
  int code = 0;
  StoredCompare(mixed, 10, plain, 10, code, NxCMP_DEFAULT, 0x81);
  EXPECT_EQ(code, WRN_NX_FULL_UNCOMPARABLE);
  StoredCompare(plain, 10, mixed, 10, code, NxCMP_DEFAULT, 0x81);
  EXPECT_EQ(code, WRN_NX_FULL_UNCOMPARABLE1);
  StoredCompare(mixed, 10, mixed, 10, code, NxCMP_DEFAULT, 0x81);
  EXPECT_EQ(code, WRN_NX_FULL_UNCOMPARABLE);
}

TEST(StringHashes, TextsRecordsAndQuickHashes) {
  EXPECT_EQ(HashString(0, NxLANG_NULL_STRING, "abc", -1, 1), NxNULL_STRING_HASH);
  EXPECT_EQ(HashString(NxCODESET_ORDERING, 0, "", -1, 1), NxNULL_STRING_HASH);
  EXPECT_EQ(HashString(0, 1, "abc", -1, 1), 8838u);
  EXPECT_EQ(HashString(0, 1, "abc", 2, 1), 9u * 97 + 98);
  EXPECT_EQ(HashString(0, 1, "abc", 5, 1), 8838u * 81);  // past the end adds 0
  EXPECT_EQ(HashString(0, 1, "abc", 0, 1), 0u);
  EXPECT_EQ(HashString(0, 1, "abc", -2, 1), 0u);
  // Code sets other than 0 hash by character keys: case matters under the
  // keys, equal texts in two 8-bit code sets hash alike.
  EXPECT_EQ(HashString(1, 1, "abc", -1, 1), HashString(9, 1, "abc", -1, 1));
  EXPECT_NE(HashString(1, 1, "abc", -1, 1), HashString(1, 1, "abd", -1, 1));

  NxTypeMgr mgr(5);
  const Bytes abc = Record(Make8("abc", 0, 1));
  int code = -1;
  EXPECT_EQ(mgr.Hash(NxSTRING_T, 0, abc.data(), 1, 1, code), 8838u * 1103515245u);
  EXPECT_EQ(code, 0);
  // A cut record hashes what is present and says so.
  const Bytes abcdef = Record(Make8("abcdef", 0, 1));
  EXPECT_EQ(mgr.Hash(NxSTRING_T, 7, abcdef.data(), 1, 1, code), 8838u * 1103515245u);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  NxString s("abc");
  EXPECT_EQ(mgr.Hash(NxSTRING_T, 0, &s, 1, NX_FORMAT_MEMORY, code),
            HashString(s.GetCodeSet(), s.GetLanguage(), "abc", -1, 1) * 1103515245u);

  EXPECT_EQ(HashNxString(NxString("abc")), 8838u);
  EXPECT_EQ(HashNxString(NxString("\xe4")), static_cast<u32>(static_cast<signed char>(0xE4)));
  EXPECT_EQ(HashNxString7(NxString("\xe4")), 0x64u);
  const unsigned short wide[] = {0x100, 0};
  EXPECT_EQ(HashNxString(NxString(wide)), 0x100u);
}

TEST(Wildcards, SearchAndMatch) {
  short at = 0;
  EXPECT_EQ(NxStrWild(0, 1, "ab*c", 0, -1, &at, 1), 2);
  EXPECT_EQ(at, 2);
  EXPECT_EQ(NxStrWild(0, 1, "a?b", 1, -1, &at, 1), -1);
  EXPECT_EQ(at, -1);
  EXPECT_EQ(NxStrWild(0, 1, "a?b", 0, -1, &at, 1), 1);
  EXPECT_EQ(NxStrWild(0, 1, "ab*c", 0, 2, &at, 1), -1);
  EXPECT_EQ(NxStrWild(0, 1, "", 0, -1, &at, 1), -1);
  EXPECT_EQ(NxStrWild(1, 1, "ab*c", 0, -1, &at, 1), 2);
  EXPECT_EQ(at, 2);
  const unsigned short wide[] = {'x', '?', 0};
  EXPECT_EQ(NxStrWild(NxCODESET_UNICODE, 1, reinterpret_cast<const char*>(wide), 0, -1, &at, 1),
            1);
  EXPECT_EQ(at, 2);

  struct Case {
    const char* pattern;
    const char* text;
    int match;
  } cases[] = {
      {"a\\tb", "a\tb", 1}, {"a*c", "abbc", 1}, {"a?", "a", 0},     {"a*b*c", "axbyc", 1},
      {"*", "", 1},         {"a\\*", "a*", 1},  {"a\\*", "ab", 0},  {"ab\\", "ab", 0},
      {"a*", "b", 0},       {"a\\nb", "a\nb", 1}, {"abc", "abcd", 0}, {"*c", "abcbc", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(strwild(c.pattern, c.text), c.match) << c.pattern;
  EXPECT_EQ(strwc("ab*c"), 2);
  EXPECT_EQ(strwc("?"), 0);
  EXPECT_EQ(strwc("a\\b"), 1);
  EXPECT_EQ(strwc(""), -1);
  EXPECT_EQ(strwc(nullptr), -1);
  EXPECT_EQ(strwc("abc"), -1);
}

TEST(EvalString, GrowsWithTheTextsOrder) {
  NxStringIterator bytes("AB", 0, 1, 1);
  EXPECT_EQ(EvalString(bytes, 8), 65.0 * (1 << 21) + 66.0 * (1 << 14));
  NxStringIterator high("\xff", 0, 1, 1);
  EXPECT_EQ(EvalString(high, 8), 127.0 * (1 << 21));
  NxStringIterator a("abc", 1, 1, 1), b("abd", 1, 1, 1), c("b", 1, 1, 1);
  const double va = EvalString(a, 8), vb = EvalString(b, 8), vc = EvalString(c, 8);
  EXPECT_LT(va, vb);
  EXPECT_LT(vb, vc);
}

}  // namespace
