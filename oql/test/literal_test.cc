// Literal conversion over trees whose nodes the test types itself: strings
// and constructor calls compared with values of the system's date types.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxsymtab.h"
#include "oql/oqlvalue.h"
#include "oql/test/oql_test_util.h"
#include "oql/test/parse_test_util.h"

namespace {

using oqltest::Parse;

// Parses a short comparison, sets the types of its nodes by hand and runs one of the two literal
// conversions on both sides. The outcome is read from the right node's symbol, or from the parse's
// error list when the conversion refuses the operand. The date format is set on the type and not
// on a parse, so it would carry over into the next test if TearDown did not reset it.
class LiteralTest : public ::testing::Test {
 protected:
  void TearDown() override { NxOqlType::ResetDateFormatString(); }

  // Parses "member = operand" and gives the member and the operand's
  // constructor call (when there is one) the built-in type typeId.
  NxOqlTreeNode* Comparison(const char* text, int typeId) {
    // ASSERT works only in functions that return void, so a failed parse is recorded here and the
    // helper goes on.
    EXPECT_EQ(p.Run(text), 0) << text;
    // The parse's own type errors (the member is unknown) are not at issue.
    p.errors.Clear();
    NxOqlTreeNode* eq = p.Query();
    // Son(0) is the member, and its type is the one the operand is to be converted to. A plain
    // string operand keeps the type the parse gave it.
    eq->Son(0)->symbol->SetType(p.types.Builtin(typeId));
    if (eq->Son(1)->kind == OQL_create) eq->Son(1)->symbol->SetType(p.types.Builtin(typeId));
    return eq;
  }

  // Prints the value through the type manager, so tests compare readable text. A node without a
  // value yields a marker text, which makes the comparison fail instead of following a null
  // pointer.
  std::string Printed(NxOqlTreeNode* node, char typeManagerId, const char* format) {
    if (node->symbol->value == nullptr) return "(no value)";
    NxString out;
    DefaultTypeMgr(nullptr)->PrintToNxString(typeManagerId, out, node->symbol->value->GetValue(),
                                             format, 1);
    return out.StrGet();
  }

  // Members are built in this order and destroyed in reverse, so the kernel runs for the whole
  // life of the parse.
  oqltest::StartedKernel kernel;
  Parse p;
};

TEST_F(LiteralTest, DateTextsFindTheirFormat) {
  ASSERT_EQ(NxOqlType::SetDateFormatString(NxString("%Y-%m-%d")), 0);
  // The text does not follow the format just set, so the conversion has to recognise
  // day.month.year by itself: 03 becomes the day and 05 the month.
  NxOqlTreeNode* eq = Comparison("d = NxDate(\"03.05.2001\")", OQL_T_NXDATE);
  EXPECT_EQ(p.tree.CnvParams2StructTyp(eq->Son(0), eq->Son(1)), 0);
  EXPECT_EQ(Printed(eq->Son(1), NxDATE_T, "%Y-%m-%d"), "2001-05-03");
  EXPECT_EQ(p.errors.count, 0);
}

TEST_F(LiteralTest, ConstructorNumbersFillTheFormat) {
  ASSERT_EQ(NxOqlType::SetDateFormatString(NxString("%Y-%m-%d")), 0);
  struct Case {
    const char* text;
    const char* value;
  };
  // The numbers are taken as year, month, day and padded, so year 7 is printed as 0007 and is not
  // moved into a later century.
  const Case cases[] = {{"d = d_Date(2001, 5, 3)", "2001-05-03"},
                        {"d = d_Date(7, 5, 3)", "0007-05-03"}};
  for (const Case& c : cases) {
    // Each case gets its own parse, so neither tree, types nor errors carry over from the one
    // before.
    Parse q;
    ASSERT_EQ(q.Run(c.text), 0);
    NxOqlTreeNode* eq = q.Query();
    eq->Son(0)->symbol->SetType(q.types.Builtin(OQL_T_D_DATE));
    eq->Son(1)->symbol->SetType(q.types.Builtin(OQL_T_D_DATE));
    EXPECT_EQ(q.tree.CnvParams2StructTyp(eq->Son(0), eq->Son(1)), 0) << c.text;
    ASSERT_NE(eq->Son(1)->symbol->value, nullptr) << c.text;
    NxString out;
    DefaultTypeMgr(nullptr)->PrintToNxString(D_DATE_T, out, eq->Son(1)->symbol->value->GetValue(),
                                             "%Y-%m-%d", 1);
    EXPECT_STREQ(out.StrGet(), c.value) << c.text;
  }
}

TEST_F(LiteralTest, WrongNumbersOfArguments) {
  NxOqlTreeNode* eq = Comparison("d = d_Date(2001, 5)", OQL_T_D_DATE);
  // Two numbers cannot fill a date of three parts: the call returns -1 and reports one error that
  // names both counts.
  EXPECT_EQ(p.tree.CnvParams2StructTyp(eq->Son(0), eq->Son(1)), -1);
  ASSERT_EQ(p.errors.count, 1);
  EXPECT_EQ(p.errors[0]->code, ERR_OQL_SYNTAX_ERROR);
  EXPECT_STREQ(p.errors[0]->text.StrGet(), "number of params 2 is wrong, expected 3");
}

TEST_F(LiteralTest, StringsComparedWithDates) {
  NxOqlTreeNode* eq = Comparison("d = \"hello\"", OQL_T_NXDATE);
  EXPECT_EQ(p.tree.CnvNxString2StructTyp(eq->Son(0), eq->Son(1)), -1);
  ASSERT_EQ(p.errors.count, 1);
  // This test sets no format, so the message shows the default one, %m/%d/%Y.
  EXPECT_STREQ(p.errors[0]->text.StrGet(),
               "wrong format of \"hello\". Please use the format %m/%d/%Y Please take care of "
               "parentheses and blanks.");
  Parse good;
  ASSERT_EQ(good.Run("d = \"05/03/2001\""), 0);
  NxOqlTreeNode* cmp = good.Query();
  cmp->Son(0)->symbol->SetType(good.types.Builtin(OQL_T_NXDATE));
  EXPECT_EQ(good.tree.CnvNxString2StructTyp(cmp->Son(0), cmp->Son(1)), 0);
  // The string node itself is changed: it takes the member's type and its value becomes a date.
  EXPECT_EQ(cmp->Son(1)->symbol->type, good.types.Builtin(OQL_T_NXDATE));
  NxString out;
  DefaultTypeMgr(nullptr)->PrintToNxString(NxDATE_T, out, cmp->Son(1)->symbol->value->GetValue(),
                                           "%d.%m.%Y", 1);
  // Under the default format 05/03/2001 is the third of May. Printing the day first shows that
  // month and day were not swapped.
  EXPECT_STREQ(out.StrGet(), "03.05.2001");
}

TEST_F(LiteralTest, StringsComparedWithStringsStayStrings) {
  NxOqlTreeNode* eq = Comparison("s = \"x\"", OQL_T_STRING);
  // With a string on both sides the call still returns 0, but type and value stay as parsed.
  EXPECT_EQ(p.tree.CnvNxString2StructTyp(eq->Son(0), eq->Son(1)), 0);
  EXPECT_EQ(eq->Son(1)->symbol->type, p.types.Builtin(OQL_T_STRING));
  EXPECT_STREQ(static_cast<NxString*>(eq->Son(1)->symbol->value->GetValue())->StrGet(), "x");
  EXPECT_EQ(p.errors.count, 0);
  // Neither side a string or a constructor: nothing to do.
  NxOqlTreeNode* plain = Comparison("n = 5", OQL_T_LONG);
  EXPECT_EQ(p.tree.CnvNxString2StructTyp(plain->Son(0), plain->Son(1)), 0);
  // Here 1 means there was no constructor call to convert, apart from 0 for success and -1 for an
  // error. The string conversion above answers 0 in the same situation.
  EXPECT_EQ(p.tree.CnvParams2StructTyp(plain->Son(0), plain->Son(1)), 1);
}

}  // namespace
