// Parameters of embedded OQL: the markers counted in the template, the
// literal text every parameter form puts in, the run's checks and its
// reset of the template.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxboolean.h"
#include "inc/nxdatime.h"
#include "inc/nxemboql.h"
#include "inc/nxerror.h"
#include "inc/nxint64.h"
#include "inc/nxistr.h"
#include "inc/nxodmgdate.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/oqlerror.h"
#include "oql/test/oql_test_util.h"

namespace {

// A database and its dictionary that answer as open ones.
struct OpenDictionary : NxClassDict {
  // Claims to be open without a database behind it, which lets a run get past the check for an
  // open base and on to the parser.
  NxBaseState GetState() const override { return NxOPENED; }
};
struct OpenBase : NxBase {
  NxBaseState GetState() const override { return NxOPENED; }
  // The method is const but has to return a pointer to a non-const dictionary, hence the cast. The
  // dictionary is a member, so it lives as long as the base.
  NxClassDict* GetDictionary() const override { return const_cast<OpenDictionary*>(&dict); }
  OpenDictionary dict;
};

// The text as it stands now: values where parameters went in, markers where they are still
// awaited.
std::string Current(const NxEmbeddedOql& q) { return q.currentText.StrGet(); }

// Used for the return code alone. Except for a refused parameter count, a run also puts the
// template back, so parameters have to be given again before the next one.
int RunOnce(NxEmbeddedOql& q) {
  NxOqlHandle* handle = nullptr;
  return q.RunQuery(handle, NxOQL_ONDEMAND_SET, nullptr);
}

// The kernel is the first member, so it is started before the two bases are constructed.
class EmbeddedOqlTest : public ::testing::Test {
 protected:
  oqltest::StartedKernel kernel;
  NxBase closed;  // a base that is not open
  OpenBase open;
};

TEST_F(EmbeddedOqlTest, MarkersAreCountedOutsideStrings) {
  struct Case {
    const char* text;
    int markers;
  };
  // Occurrences are counted, not distinct numbers, so $1 used twice gives 2. $12 is one marker of
  // its own, and a $ without digits counts too.
  const Case cases[] = {
      {"", 0},
      {"select x from x in Xs", 0},
      {"x = $1 or y = $1", 2},
      {"a = $1 and b = $12", 2},
      {"s = \"$1\" and t = $2", 1},
      {"s = \"a\\\"$1\" and $", 1},  // no escapes: the backslash does not hide the quote
      {"$", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NxEmbeddedOql::CountParams(NxString(c.text)), c.markers) << c.text;
    // The constructor has to arrive at the same count as the static method, because the run
    // compares against expectedParams.
    NxEmbeddedOql q(c.text, &closed);
    EXPECT_EQ(q.expectedParams, c.markers) << c.text;
  }
}

TEST_F(EmbeddedOqlTest, OneParameterFillsEveryOccurrenceAndAgainAfterTheRun) {
  NxEmbeddedOql q("x = $1 or y = $1", &closed);
  q << 5;
  // One value fills both places of $1. The expected count, 2 at first for the two occurrences,
  // drops to 1 to match the single value given.
  EXPECT_EQ(Current(q), "x = 5 or y = 5");
  EXPECT_EQ(q.givenParams, 1);
  EXPECT_EQ(q.expectedParams, 1);
  // The counts agree, 1 given and 1 expected, so the run reaches the check of the base and fails
  // there.
  EXPECT_EQ(RunOnce(q), ERR_OQL_NO_BASE_OPENED);
  // The failed run still resets the template, and expectedParams is back at 2 occurrences.
  EXPECT_EQ(Current(q), "x = $1 or y = $1");
  EXPECT_EQ(q.givenParams, 0);
  EXPECT_EQ(q.expectedParams, 2);
  NxString message;
  q.GetOqlErrMsg(message);
  EXPECT_NE(std::string(message.StrGet()).find("no Karvelo database opened"), std::string::npos);
  q << 7;
  EXPECT_EQ(Current(q), "x = 7 or y = 7");
  // The counts agree: the run gets past its parameter check.
  EXPECT_EQ(RunOnce(q), ERR_OQL_NO_BASE_OPENED);
}

TEST_F(EmbeddedOqlTest, ParameterTexts) {
  struct Case {
    const char* text;
    // A function and not a value, because the rows pass different types and some of them pass two
    // parameters.
    std::function<void(NxEmbeddedOql&)> put;
    const char* expected;
  };
  // Values go to the markers in order of their number, not of their place: 1 and 2 fill $1 and $2
  // although $12 stands first. A surplus value is dropped without an error. A marker inside a
  // string literal is not counted but is replaced along with the others. Floating point values
  // come out with 15 significant digits. A char goes in as a bare character and unsigned short
  // 0x41 as A, while unsigned char 200 is written as a number.
  const Case cases[] = {
      {"a = $1 and b = $12", [](NxEmbeddedOql& q) { q << 5; }, "a = 5 and b = $12"},
      {"b = $12 and a = $1 or c = $2", [](NxEmbeddedOql& q) { q << 1 << 2; },
       "b = $12 and a = 1 or c = 2"},
      {"s = $1", [](NxEmbeddedOql& q) { q << NxString("a\"b\\c"); }, "s = \"a\\\"b\\\\c\""},
      {"s = $1", [](NxEmbeddedOql& q) { q << "plain"; }, "s = \"plain\""},
      {"s = $1", [](NxEmbeddedOql& q) { q << "$1"; }, "s = \"$1\""},
      {"x = $1", [](NxEmbeddedOql& q) { q << 1 << 2; }, "x = 1"},
      {"x = 1", [](NxEmbeddedOql& q) { q << 5; }, "x = 1"},
      {"x = $1 and s = \"cost $1\"", [](NxEmbeddedOql& q) { q << 5; },
       "x = 5 and s = \"cost 5\""},
      {"x = $1", [](NxEmbeddedOql& q) { q << 1.5; }, "x = 1.50000000000000"},
      {"x = $1", [](NxEmbeddedOql& q) { q << 0.25f; }, "x = 0.250000000000000"},
      {"x = $1", [](NxEmbeddedOql& q) { q << -5ll; }, "x = -5"},
      {"x = $1", [](NxEmbeddedOql& q) { q << 18446744073709551615ull; },
       "x = 18446744073709551615"},
      {"x = $1", [](NxEmbeddedOql& q) { q << -7; }, "x = -7"},
      {"x = $1", [](NxEmbeddedOql& q) { q << 4000000000u; }, "x = 4000000000"},
      {"x = $1", [](NxEmbeddedOql& q) { q << static_cast<short>(-3); }, "x = -3"},
      {"x = $1", [](NxEmbeddedOql& q) { q << static_cast<unsigned char>(200); }, "x = 200"},
      {"x = $1", [](NxEmbeddedOql& q) { q << 'c'; }, "x = c"},
      {"x = $1", [](NxEmbeddedOql& q) { q << static_cast<unsigned short>(0x41); }, "x = A"},
  };
  for (const Case& c : cases) {
    NxEmbeddedOql q(c.text, &closed);
    c.put(q);
    EXPECT_EQ(Current(q), c.expected) << c.text;
    // $12 stays to be filled: the counts agree only for the other texts.
    const bool filled = std::string(c.expected).find("$12") == std::string::npos;
    // A row that still shows $12 has a marker open, so its two counts must differ.
    EXPECT_EQ(q.givenParams == q.expectedParams, filled) << c.text;
    EXPECT_EQ(q.pendingError, 0) << c.text;
  }
}

TEST_F(EmbeddedOqlTest, TypedFormsArePrintedByTheTypeManager) {
  NxTypeMgr* tm = DefaultTypeMgr(nullptr);
  ASSERT_NE(tm, nullptr);
  // Lets the type manager produce the expected text, so the test need not know how default values
  // or references are printed. The cast is needed because PrintToNxString takes a plain void
  // pointer.
  auto printed = [&](char id, const void* value, const char* format) {
    NxString out;
    tm->PrintToNxString(id, out, const_cast<void*>(value), format, 1);
    return std::string(out.StrGet());
  };
  const d_Date date(2001, 5, 3);
  NxEmbeddedOql q1("d = $1", &closed);
  q1 << date;
  // The value is wrapped in the name of its type, and the date is written month first, so 3 May
  // 2001 becomes 05/03/2001.
  EXPECT_EQ(Current(q1), "d = d_Date(\"05/03/2001\")");

  NxDateTime stamp;
  NxEmbeddedOql q2("d = $1", &closed);
  q2 << stamp;
  // The format written out here is the default that GetDateTimeFormatString returns.
  EXPECT_EQ(Current(q2),
            "d = NxDateTime(\"" + printed(NxDATIME_T, &stamp, "%m/%d/%Y %H:%M:%S") + "\")");

  NxRef ref;
  NxEmbeddedOql q3("r = $1", &closed);
  q3 << ref;
  EXPECT_EQ(Current(q3), "r = NxRef(\"" + printed(NxREF_T, &ref, nullptr) + "\")");

  const NxBoolean yes(1);
  NxEmbeddedOql q4("b = $1", &closed);
  q4 << yes;
  EXPECT_EQ(Current(q4), "b = NxBoolean(\"" + printed(NxBOOLEAN_T, &yes, nullptr) + "\")");
  EXPECT_EQ(q4.pendingError, 0);
}

// A printed value cannot end its literal: quotes inside it are escaped.
TEST_F(EmbeddedOqlTest, TypedStringsCannotEndTheirLiteral) {
  const NxIString text("a\") or (\"b");
  NxEmbeddedOql q("s = $1", &closed);
  q << text;
  // Both inner quotes get a backslash, so the text after them stays within the one literal.
  EXPECT_EQ(Current(q), "s = NxIString(\"a\\\") or (\\\"b\")");
  EXPECT_EQ(NxEmbeddedOql::CountParams(q.currentText), 0);
}

TEST_F(EmbeddedOqlTest, TypedFormsWithoutTypeManager) {
  // Without a base there is no type manager to print the value. The marker then stays in the text
  // and the error is kept for the run.
  NxEmbeddedOql q("d = $1", nullptr);
  q << NxDateTime();
  EXPECT_EQ(Current(q), "d = $1");
  EXPECT_EQ(q.pendingError, ERR_NX_NOT_ASSIGNED);
  // The pending error is answered ahead of the missing base, which would otherwise give
  // ERR_OQL_NO_BASE_OPENED.
  EXPECT_EQ(RunOnce(q), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(RunOnce(q), ERR_NX_NOT_ASSIGNED);  // every later run
  NxEmbeddedOql noMarkers("d = 1", nullptr);
  noMarkers << NxInt64(5);
  // The error is recorded even though the text has no marker to fill. The object forms differ
  // here: without a marker they leave pendingError at 0.
  EXPECT_EQ(noMarkers.pendingError, ERR_NX_NOT_ASSIGNED);
}

TEST_F(EmbeddedOqlTest, ObjectParametersMakeEveryRunFail) {
  // The base counts as open, so the failure comes from the parameter and not from the base.
  NxEmbeddedOql q("o = $1", &open);
  NxObject* object = nullptr;
  q << object;
  EXPECT_EQ(Current(q), "o = $1");
  EXPECT_EQ(RunOnce(q), ERR_NX_NOT_IMPL);
  // A valid parameter afterwards does not clear the error, and neither does a run.
  q << 5;
  EXPECT_EQ(RunOnce(q), ERR_NX_NOT_IMPL);
  EXPECT_EQ(q.pendingError, ERR_NX_NOT_IMPL);
  NxOnDemandSet* set = nullptr;
  NxEmbeddedOql none("o = 1", &open);
  none << set;  // no marker: nothing happens
  EXPECT_EQ(none.pendingError, 0);
}

TEST_F(EmbeddedOqlTest, RunChecksCountsBeforeAnythingElse) {
  NxEmbeddedOql q("x = $1 and y = $2", &open);
  // Two markers and no value: the count is checked before the text is parsed.
  EXPECT_EQ(RunOnce(q), ERR_EMBOQL_PARAMETERS);
  q << 1;
  EXPECT_EQ(RunOnce(q), ERR_EMBOQL_PARAMETERS);
  // A run refused for its count does not reset the template, unlike one that fails later. The
  // caller can add the missing value and run again, as the next step does.
  EXPECT_EQ(Current(q), "x = 1 and y = $2");  // nothing changed
  q << 2;
  // The counts agree and the base is open: the text is parsed, and its
  // first error (the stand-in dictionary knows no x) is the answer.
  const int parsed = RunOnce(q);
  // Guards the access to the first entry below.
  ASSERT_GT(q.errors->count, 0);
  EXPECT_EQ(parsed, q.errors->Get(0)->code);
  EXPECT_NE(parsed, ERR_EMBOQL_PARAMETERS);
  NxEmbeddedOql orphan("x = 1", nullptr);
  // No parameter is expected here, so the missing base is what the run reports.
  EXPECT_EQ(RunOnce(orphan), ERR_OQL_NO_BASE_OPENED);
}

// A value put in is data: a marker inside it is never replaced by a later
// parameter, and the counts of the run agree.
TEST_F(EmbeddedOqlTest, ValuesPutInAreNeverSearchedForMarkers) {
  NxEmbeddedOql q("a = $1 and b = $2", &open);
  q << "$2 off" << 7;
  // The "$2" that came in with the first value stays as it is, and 7 goes to the marker of the
  // template.
  EXPECT_EQ(Current(q), "a = \"$2 off\" and b = 7");
  EXPECT_EQ(q.givenParams, 2);
  EXPECT_EQ(q.expectedParams, 2);
  EXPECT_NE(RunOnce(q), ERR_EMBOQL_PARAMETERS);
  // After the run the template is filled afresh.
  q << "$1$2" << "$1";
  EXPECT_EQ(Current(q), "a = \"$1$2\" and b = \"$1\"");
  EXPECT_NE(RunOnce(q), ERR_EMBOQL_PARAMETERS);
  // A value put in before a marker that a later parameter fills.
  NxEmbeddedOql twice("$2 = $1 or $1 = $2", &open);
  twice << "$2" << 9;
  // The first value fills both places of $1 and brings in two new "$2" texts. The 9 then goes to
  // the first and last place, where the template had $2, and leaves those two alone.
  EXPECT_EQ(Current(twice), "9 = \"$2\" or \"$2\" = 9");
  EXPECT_EQ(twice.givenParams, twice.expectedParams);
}

TEST_F(EmbeddedOqlTest, CopiesTakeTheTemplateAndCounts) {
  NxEmbeddedOql source("x = $1", nullptr);
  NxObjectSet* set = nullptr;
  // An object parameter counts as given although its marker stays, so the copy has something to
  // take over in givenParams and pendingError.
  source << set;
  NxEmbeddedOql copy(source);
  EXPECT_EQ(Current(copy), "x = $1");
  EXPECT_EQ(copy.expectedParams, 1);
  EXPECT_EQ(copy.givenParams, 1);
  EXPECT_EQ(copy.pendingError, ERR_NX_NOT_IMPL);
  EXPECT_EQ(copy.base, nullptr);
  EXPECT_EQ(copy.ownLink, 0);
}

TEST_F(EmbeddedOqlTest, FormatsAreTheProcessWideOnes) {
  EXPECT_STREQ(NxEmbeddedOql::GetDateFormatString(), "%m/%d/%Y");
  EXPECT_EQ(NxEmbeddedOql::SetDateFormatString(NxString("%Y-%m-%d")), 0);
  NxEmbeddedOql q("d = $1", &closed);
  // The value is turned into text at this point, not at the run, so the format can be reset before
  // the check. Resetting it first also keeps the changed format from later tests if the check
  // fails.
  q << d_Date(7, 5, 3);
  NxEmbeddedOql::ResetDateFormatString();
  // %Y pads the year to four digits, so year 7 becomes 0007.
  EXPECT_EQ(Current(q), "d = d_Date(\"0007-05-03\")");
  EXPECT_EQ(NxEmbeddedOql::SetTimeSpanFormatString(NxString("%d %H:%M")), 0);
  EXPECT_STREQ(NxEmbeddedOql::GetTimeSpanFormatString(), "%d %H:%M");
  NxEmbeddedOql::ResetTimeSpanFormatString();
  EXPECT_STREQ(NxEmbeddedOql::GetTimeSpanFormatString(), "%J.%H:%M:%f");
  EXPECT_EQ(NxEmbeddedOql::SetIntervalFormatString(NxString("%d")), 1);
  EXPECT_STREQ(NxEmbeddedOql::GetDateTimeFormatString(), "%m/%d/%Y %H:%M:%S");
  EXPECT_STREQ(NxEmbeddedOql::GetDateTimeNFormatString(), "%Y-%m-%dT%H:%M:%f");
  EXPECT_STREQ(NxEmbeddedOql::GetTimeFormatString(), "%H:%M:%S");
}

}  // namespace
