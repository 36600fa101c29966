// The scanner: token numbers and leaf tags of the written forms, literal
// values, skipped characters, comments and string literals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxoqlerr.h"
#include "oql/nxsymtab.h"
#include "oql/oqlscan.h"
#include "oql/oqlvalue.h"
#include "oql/test/parse_test_util.h"

namespace {

using oqltest::Parse;
using oqltest::Token;
using Tokens = std::vector<Token>;

// Token numbers of the language.
constexpr int kSelect = 261, kGroupBy = 264, kComma = 270, kOr = 274, kAll = 278, kEq = 279,
              kEqOpt = 282, kGt = 286, kMinus = 297, kDot = 307, kIdentifier = 334,
              kChar = 335, kFloat = 336, kInteger = 337, kString = 338, kParameter = 339,
              kFor = 346, kLikeOpt = 284, kLt = 285, kNe = 280, kRange = 272;

// Each row is scanned and its whole token list compared, number and tag together. In these rows
// keywords and operators carry an empty tag, while identifiers, literals and parameters carry
// text.
TEST(OqlScanner, TokensOfTheWrittenForms) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  // Several rows hinge on where a token ends. A keyword matches in all lower or all upper case, so
  // "Select" is an identifier. "group by" is one token with exactly one space, so two spaces leave
  // two identifiers, while "for  all" is two keywords anyway. In "x=<IC>y" the scanner takes "=<"
  // as one token, leaving IC an identifier and ">" a plain kGt. An exponent needs a fraction
  // before it: "1e5" splits into 1 and e5, yet "1.5e+" is one float without exponent digits.
  const Case cases[] = {
      {"SELECT", {{kSelect, ""}}},
      {"select", {{kSelect, ""}}},
      {"Select", {{kIdentifier, "Select"}}},
      {"selectx", {{kIdentifier, "selectx"}}},
      {"group by", {{kGroupBy, ""}}},
      {"group  by", {{kIdentifier, "group"}, {kIdentifier, "by"}}},
      {"for  all", {{kFor, ""}, {kAll, ""}}},
      {"x=<IC>y", {{kIdentifier, "x"}, {kEqOpt, ""}, {kIdentifier, "IC"}, {kGt, ""},
                   {kIdentifier, "y"}}},
      {"a like< b <> c", {{kIdentifier, "a"}, {kLikeOpt, ""}, {kIdentifier, "b"}, {kNe, ""},
                          {kIdentifier, "c"}}},
      {"< all", {{kLt, ""}, {kAll, ""}}},
      {"-Infinity", {{kFloat, "-Infinity"}}},
      {"-5", {{kMinus, ""}, {kInteger, "5"}}},
      {"1e5", {{kInteger, "1"}, {kIdentifier, "e5"}}},
      {"1.5e+", {{kFloat, "1.5e+"}}},
      {"1.", {{kInteger, "1"}, {kDot, ""}}},
      {".5", {{kDot, ""}, {kInteger, "5"}}},
      {"1..3", {{kInteger, "1"}, {kRange, ""}, {kInteger, "3"}}},
      {"0x1F", {{kInteger, "0x1F"}}},
      {"'a' or x = 'b'", {{kChar, "'a'"}, {kOr, ""}, {kIdentifier, "x"}, {kEq, ""},
                          {kChar, "'b'"}}},
      {"\\select", {{kIdentifier, "select"}}},
      {"a\\.b", {{kIdentifier, "a.b"}}},
      {"a\\.b\\.c,d", {{kIdentifier, "a.b.c"}, {kComma, ""}, {kIdentifier, "d"}}},
      {"$12", {{kParameter, "12"}}},
      {"$", {}},
      {"a\rb", {{kIdentifier, "a"}, {kIdentifier, "b"}}},
      {"a // b\nc", {{kIdentifier, "a"}, {kIdentifier, "c"}}},
      {"a /* b */ c", {{kIdentifier, "a"}, {kIdentifier, "c"}}},
      {"a /* b", {{kIdentifier, "a"}}},
      {"a -> b", {{kIdentifier, "a"}, {kDot, ""}, {kIdentifier, "b"}}},
  };
  for (const Case& c : cases) {
    // A fresh Parse for each row keeps symbols and errors of one text out of the next.
    Parse p;
    EXPECT_EQ(p.Scan(c.text), c.tokens) << c.text;
  }
}

TEST(OqlScanner, SkippedCharactersAreEchoed) {
  Parse p;
  // The "$" is followed by "?" and not by a digit, so it is skipped and does not start a
  // parameter. The blank after \x80 also ends the hex escape; without it the compiler would read
  // the b as another hex digit.
  p.Scan("a\r$?@#\x80 b");
  // The blank is dropped silently, and a and b become tokens, so neither shows up in the echo.
  EXPECT_EQ(p.Echoed(), "\r$?@#\x80");
}

// Scans a text that must be exactly one string literal and returns the value stored with its
// symbol. The bracketed results mark a failure, so a wrong scan shows up as a readable mismatch in
// the caller.
std::string StringValue(Parse& p, const char* text) {
  const Tokens tokens = p.Scan(text);
  if (tokens.size() != 1 || tokens[0].number != kString) return "(no string)";
  NxSymbol* s = nullptr;
  // The list runs in installation order, so the walk ends on the newest symbol. This matters
  // because the caller reuses one Parse for several literals.
  for (NxSymbol* i = p.tree.symbolTable->first; i != nullptr; i = i->orderNext) s = i;
  if (s == nullptr || s->value == nullptr) return "(no value)";
  // The value of a string symbol is an NxString object, not raw characters. The returned
  // std::string is a copy and does not depend on the symbol staying alive.
  return static_cast<NxString*>(s->value->GetValue())->StrGet();
}

TEST(OqlScanner, StringLiterals) {
  Parse p;
  EXPECT_EQ(StringValue(p, "\"a\\\"b\""), "a\"b");
  // Only an escaped quote or backslash loses its backslash here. The pair \n stays as two
  // characters, while a real line break inside the literal is kept as it is.
  EXPECT_EQ(StringValue(p, "\"a\\nb\""), "a\\nb");
  EXPECT_EQ(StringValue(p, "\"a\\\\b\""), "a\\b");
  EXPECT_EQ(StringValue(p, "\"two\nlines\""), "two\nlines");
  const Tokens tokens = p.Scan("\"a\\\"b\"");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].tag, "\"a\"b");  // the opening quote and the content
}

TEST(OqlScanner, LiteralValues) {
  Parse p;
  p.Scan("true 2.5 'q' 42");
  // Literals are filed under their source text in scope 0, so the character is looked up with its
  // quotes, as 'q'.
  NxSymbol* t = p.tree.symbolTable->FindSymbol("true", 0);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->value, nullptr);
  // The size has to match the cast that follows: one byte for true and for a character, eight
  // bytes for an integer.
  EXPECT_EQ(t->value->GetValueSize(), 1);
  EXPECT_EQ(*static_cast<char*>(t->value->GetValue()), 1);
  NxSymbol* f = p.tree.symbolTable->FindSymbol("2.5", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*static_cast<double*>(f->value->GetValue()), 2.5);
  NxSymbol* c = p.tree.symbolTable->FindSymbol("'q'", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value->GetValueSize(), 1);
  EXPECT_EQ(*static_cast<char*>(c->value->GetValue()), 'q');
  NxSymbol* i = p.tree.symbolTable->FindSymbol("42", 0);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->value->GetValueSize(), 8);
  EXPECT_EQ(*static_cast<long long*>(i->value->GetValue()), 42);
}

TEST(OqlScanner, LongAndUnterminatedStrings) {
  Parse p;
  const std::string longText = "\"" + std::string(5000, 's') + "\"";
  // An overlong literal yields no token at all, not a shortened one; the failure is visible only
  // in the error list.
  EXPECT_EQ(p.Scan(longText.c_str()).size(), 0u);
  ASSERT_GE(p.errors.count, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text. The rest of the message is left open.
  EXPECT_EQ(p.FirstError().rfind("string literal to long at token '", 0), 0u) << p.FirstError();
  // A second Parse is needed because p already holds an error, and FirstError must report the one
  // from the open string.
  Parse q;
  EXPECT_EQ(q.Scan("\"open").size(), 0u);
  EXPECT_EQ(q.FirstError().rfind("unterminated string literal", 0), 0u) << q.FirstError();
  EXPECT_EQ(q.errors[0]->code, ERR_OQL_SYNTAX_ERROR);
}

// A token longer than the scanner's 16384-byte buffer: flex grows the
// buffer, and the token is read whole.
TEST(OqlScanner, TokensLongerThanTheBuffer) {
  Parse p;
  const std::string name(20000, 'n');
  const Tokens tokens = p.Scan(name.c_str());
  ASSERT_EQ(tokens.size(), 1u);
  // The length shows that the name was not split: 20000 characters exceed the buffer by 3616, yet
  // they arrive as one token.
  EXPECT_EQ(tokens[0].tag.size(), 20000u);
}

}  // namespace
