// The error list: standard texts, the composed message of GetOqlErrMsg and
// the printed entries.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "inc/nxoqlerr.h"
#include "inc/tools/nxerrortext.h"
#include "oql/oqlerror.h"
#include "oql/test/oql_test_util.h"

namespace {

// Checks how OQL error codes become text, both singly and as one composed message. The first test
// asks the manager's static lookup and needs no list. The others each fill a fresh list with
// AddError and then read it through GetOqlErrMsg, direct access or console output. GetOqlErrMsg
// appends to the caller's string, so two tests put text into it first to see what is kept.
std::string Text(const NxString& s) { return s.StrGet(); }

TEST(OqlErrorTexts, StandardTextsOfEveryKind) {
  struct Case {
    int code;
    const char* text;
  };
  // Texts are compared byte for byte, including the blank that ends the result-set text. Two codes
  // share the parsetree text, so a text does not identify its code.
  const Case cases[] = {
      {WRN_OQL_METH_NOT_IMPL, "method not implemented yet"},
      {WRN_OQL_NULL_REF_IN_PROJECTION, "NULL reference in projection"},
      {ERR_OQL_NOT_SUPPORTED, "function not supported yet"},
      {ERR_OQL_TYPE_ERROR, "type error"},
      {ERR_OQL_NO_BASE_OPENED, "no Karvelo database opened"},
      {ERR_OQL_NODE_ZERO, "oql parsetree corrupted"},
      {ERR_OQL_ILLEGAL_NODE, "oql parsetree corrupted"},
      {ERR_OQL_ILL_EXTR_SET_TYPE, "illegeal type in projection of result-set "},
      {ERR_OQL_ELEMENT_NUM,
       "function 'element()' can only be applied to collections with 1 element"},
      {ERR_OQL_ELEMENT_TYPE, "function 'element()' can only be applied to collections"},
      {ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT,
       "query not supported yet; The construct used in the query condition can not be "
       "transformed into a valid Karvelo query"},
      {ERR_EMBOQL_PARAMETERS, "wrong number of parameters in OQL query"},
      {ERR_OQL_UNICODE_CONVERSION, "converting unicode query string failed."},
      {ERR_OQL_FATAL, "fatal error occurred"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(NxOqlErrorMgr::GetErrorMessage(c.code), c.text) << c.code;
  }
  // Codes of the range without an own text, and codes of other layers,
  // take the base library's text.
  for (int code : {ERR_OQL_SYNTAX_WARNING, -3033, -3048, ERR_NX_NOT_ASSIGNED, ERR_NX_NOT_IMPL}) {
    // Both sides are fetched at run time, so this holds the fallback and not the wording of the
    // base library.
    EXPECT_STREQ(NxOqlErrorMgr::GetErrorMessage(code), NxError(nullptr, nullptr, code, 1)) << code;
  }
  // Errors count downwards and warnings upwards: a range test for errors needs code <= FIRST and
  // code >= LAST.
  EXPECT_EQ(ERR_OQL_FIRST, -3001);
  EXPECT_EQ(ERR_OQL_LAST, -3099);
  EXPECT_EQ(WRN_OQL_FIRST, 3001);
  EXPECT_EQ(WRN_OQL_LAST, 3003);
}

TEST(OqlErrorMgr, ComposesTheNewestCodeThenEveryEntry) {
  NxOqlErrorMgr errors;
  errors.AddError(ERR_OQL_SYNTAX_ERROR, "parse error\n2: \"where\"");
  errors.AddError(ERR_OQL_TYPE_ERROR, "type error: x");
  NxString out("before\n");
  errors.GetOqlErrMsg(out);
  // With -3003 added before -3005, the head line takes -3005 and its standard text. The entries
  // follow oldest first with their own texts, and a line break inside an entry is kept.
  EXPECT_EQ(Text(out),
            "before\n"
            "# -3005 : type error\n"
            "# -3003 : parse error\n2: \"where\"\n"
            "# -3005 : type error: x\n");
  NxString where;
  errors.GetOqlErrMsg(where, NxString("Run"));
  EXPECT_EQ(Text(where),
            "An error occurres in function/method \"Run\"\n"
            "# -3005 : type error\n"
            "# -3003 : parse error\n2: \"where\"\n"
            "# -3005 : type error: x\n");
  NxString noWhere;
  // An empty place name counts as none: the text starts at once with the code line.
  errors.GetOqlErrMsg(noWhere, NxString());
  EXPECT_EQ(Text(noWhere).rfind("# -3005", 0), 0u);
}

TEST(OqlErrorMgr, OneEntryAndForeignCodes) {
  NxOqlErrorMgr errors;
  errors.AddError(ERR_NX_NOT_ASSIGNED);
  NxString out;
  errors.GetOqlErrMsg(out);
  // A single entry still gives two lines, the standard text and then the entry, here with nothing
  // after the colon.
  EXPECT_EQ(Text(out), std::string("# -2012 : ") + NxError(nullptr, nullptr, -2012, 1) +
                           "\n# -2012 : \n");
}

TEST(OqlErrorMgr, EmptyListLeavesTheTextAlone) {
  NxOqlErrorMgr errors;
  NxString out("kept");
  errors.GetOqlErrMsg(out);
  errors.GetOqlErrMsg(out, NxString("where"));
  // Without entries not even the line naming the function is written.
  EXPECT_EQ(Text(out), "kept");
}

TEST(OqlErrorMgr, EntriesInOrderAndNeverFound) {
  NxOqlErrorMgr errors;
  errors.AddError(ERR_OQL_FATAL);
  NxOqlError copy(ERR_OQL_MEMBERID, NxString("m"));
  errors.AddError(copy);
  ASSERT_EQ(errors.count, 2);
  EXPECT_EQ(errors.Get(0)->code, ERR_OQL_FATAL);
  EXPECT_EQ(errors[1]->code, ERR_OQL_MEMBERID);
  EXPECT_EQ(Text(errors[1]->text), "m");
  EXPECT_EQ(errors.Get(2), nullptr);
  // Find answers null even for an entry that is in the list, so it cannot serve as a lookup.
  EXPECT_EQ(errors.Find(errors.Get(0)), nullptr);
  *errors[1] = ERR_OQL_COUNT;
  // Assigning a bare code replaces the whole entry, so the old text "m" is gone as well.
  EXPECT_EQ(errors[1]->code, ERR_OQL_COUNT);
  EXPECT_TRUE(errors[1]->text.IsEmpty());
  errors.Clear();
  EXPECT_EQ(errors.count, 0);
}

TEST(OqlErrorMgr, PrintsEveryEntry) {
  NxOqlErrorMgr errors;
  errors.AddError(WRN_OQL_QUERY_NOT_FOUND, "q");
  errors.AddError(3001, "m");
  oqltest::Printer p;
  p.console << errors;
  // Console output has the code and the quoted text of the entry, without the standard text, and
  // ends each line with CR LF.
  EXPECT_EQ(p.capture.out, "3002:\"q\"\r\n3001:\"m\"\r\n");
}

}  // namespace
