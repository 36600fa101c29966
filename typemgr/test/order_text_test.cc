// Order values taken apart and shown as characters and names, and the
// printing of order-form strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "typemgr/order_text.h"

namespace {

std::string Text(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

TEST(OrderFields, LettersSymbolsAndDigits) {
  // Starting at 9, a value none of the results has, shows that each output is really written.
  u16 caseCode = 9, accent = 9, letter = 9, sub = 9;
  // The order is a sum of fields: 0x4000 marks a letter, 3 * 0x1000 is the case, 6 * 0x80 the
  // accent, 3 * 4 the letter and 1 the sub value, together 0x730D.
  EXPECT_EQ(NxExtractLetterComponentsFromOrdering(0x730D, caseCode, accent, letter, sub), 0);
  EXPECT_EQ(caseCode, 3);
  EXPECT_EQ(accent, 6);
  EXPECT_EQ(letter, 3);
  EXPECT_EQ(sub, 1);
  // The top two bits must be 01 for a letter; 0x8001 has 10 there.
  EXPECT_EQ(NxExtractLetterComponentsFromOrdering(0x8001, caseCode, accent, letter, sub),
            ERR_NX_ILLEGAL_PARAMETER);
  u16 symbol = 0;
  // Symbols are numbered from order 80, so 0xD9 = 217 gives 217 - 80 = 137. The range ends before
  // 16128 = 0x3F00.
  EXPECT_EQ(NxExtractSymbolFromOrder(0xD9, symbol), 0);
  EXPECT_EQ(symbol, 137);
  EXPECT_EQ(NxExtractSymbolFromOrder(79, symbol), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(NxExtractSymbolFromOrder(16128, symbol), ERR_NX_ILLEGAL_PARAMETER);
  u16 digit = 0, flag = 0;
  // Digits lie between the symbols and the letters: 0x3F0A is a plain 1, and the next order,
  // 0x3F0B, is the same digit with the flag set.
  EXPECT_EQ(NxExtractDigitFromOrder(0x3F0B, digit, flag), 0);
  EXPECT_EQ(digit, 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(NxExtractDigitFromOrder(0x4000, digit, flag), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(NxExtractDigitFromOrder(0x3EFF, digit, flag), ERR_NX_ILLEGAL_PARAMETER);
}

TEST(OrderText, CharactersAndNames) {
  struct Case {
    u16 order;
    u8 codeSet;
    // With exact set, a letter with an accent gives its own 8-bit character and a substitute text;
    // otherwise the base letter and an empty text. Code set 25 shows even 0x400C as a HAN
    // character, so the code set is considered as well as the order's range.
    int exact;
    u8 character;
    const char* repr;
    const char* name;
  } cases[] = {
      {0x400C, 1, 0, 'A', "", "upper letter A"},
      {0x700C, 1, 0, 'a', "", "lower letter a"},
      {0x730C, 1, 1, 0xE4, "\\\"a", "lower letter a with diaeresis"},
      {0x730C, 1, 0, 'a', "", "lower letter a with diaeresis"},
      {0x4015, 1, 0, 'C', "", "upper letter C with extension"},
      {0x3F0B, 1, 0, '1', "", "digit 1 with expand"},
      {0x3F06, 1, 0, '0', "", "digit 0"},
      {13, 1, 0, ' ', "", "undefined ordering indicator"},
      {0x4A, 1, 0, ' ', "", "space"},
      {0xD9, 1, 0, '.', "", "symbol inverted exclamation mark"},
      {0x99, 1, 0, '@', "", "symbol @"},
      {0x51, 1, 0, 7, "", "symbol "},  // a symbol number without entry
      {0x400C, 25, 0, 0x7F, "", "HAN character 0x400c\n"},
      {0x8123, 1, 0, 0x7F, "", "HAN character 0x8123\n"},
  };
  for (const Case& c : cases) {
    u8 out = 0;
    // A visible start value proves that the pointer is set for characters without a substitute
    // text too.
    const char* repr = "unset";
    EXPECT_EQ(NxConvertOrderToChar(c.order, c.codeSet, out, c.exact, &repr), 0);
    EXPECT_EQ(out, c.character) << std::hex << c.order;
    EXPECT_STREQ(repr, c.repr) << std::hex << c.order;
    NxString name;
    EXPECT_EQ(NxConvertOrderToString(c.order, c.codeSet, name), 0);
    EXPECT_EQ(Text(name), c.name);
  }
}

TEST(OrderText, SubstituteTexts) {
  // The table starts at character 0x80, so that is subtracted from the index. Characters that are
  // no letters, including the multiplication and division signs 0xD7 and 0xF7 amid the letters,
  // have an empty entry, never a null pointer.
  EXPECT_STREQ(subst_repr[0xE4 - 0x80], "\\\"a");
  EXPECT_STREQ(subst_repr[0xC7 - 0x80], "\\,C");
  EXPECT_STREQ(subst_repr[0xDF - 0x80], "\\ss");
  EXPECT_STREQ(subst_repr[0xFF - 0x80], "\\\"y");
  for (int b : {0x80, 0xA0, 0xBF, 0xD7, 0xF7}) EXPECT_STREQ(subst_repr[b - 0x80], "") << b;
}

NxString OrderString(std::vector<unsigned short> orders, u8 script) {
  // The 16-bit zero ends the orders, since the call below passes NxSTRING_MEASURE in place of a
  // length. The vector is taken by value so that it can be extended here.
  orders.push_back(0);
  NxString s(NxCODESET_ORDERING, script);
  s.MakeString(reinterpret_cast<const char*>(orders.data()), NxCODESET_ORDERING,
               static_cast<short>(NxSTRING_MEASURE), 1);
  return s;
}

TEST(OrderText, OrderFormStringsPrintUnderTheirDirectives) {
  NxTypeMgr mgr(5);
  // a with diaeresis, upper B, digit 1.
  NxString key = OrderString({0x730C, 0x4010, 0x3F0A}, 1);
  // In the expected texts the literal is split after \xe4, because B1 would otherwise be read as
  // further hex digits. %s and %2M print the exact characters, %1M the base letters, %4M the
  // substitute text where there is one. With %3M the text behind the directive is repeated after
  // each name.
  struct Case {
    const char* format;
    std::string expected;
  } cases[] = {
      {"%s", "\xe4" "B1"},
      {"[%2M]", "[\xe4" "B1]"},
      {"%1M", "aB1"},
      {"%3M|", "lower letter a with diaeresis|upper letter B|digit 1|"},
      {"%4M", "\\\"aB1"},
  };
  for (const Case& c : cases) {
    NxString out(NxCODESET_ISO8859_1, 1);
    mgr.PrintToNxString(NxSTRING_T, out, &key, c.format, 1);
    EXPECT_EQ(Text(out), c.expected) << c.format;
  }
  // The bit 0x80 in the script value is what makes the [MIX] mark appear in the output.
  NxString mixed = OrderString({0x700C}, 1 | 0x80);
  NxString out;
  mgr.PrintToNxString(NxSTRING_T, out, &mixed, "%3M ", 1);
  EXPECT_EQ(Text(out), "lower letter a [MIX] ");
}

}  // namespace
