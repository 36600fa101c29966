// The entry points that run OQL text on the OQL test database: embedded
// queries with parameters through each oql_execute form, OQL_Query and the
// facade NxOql, and the kernel running an embedded query as an extent's
// query and filter. Answers are compared with a query written by hand and
// with a walk of the stored persons.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxconst.h"
#include "inc/nxdate.h"
#include "inc/nxemboql.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoql.h"
#include "inc/nxoqlerr.h"
#include "inc/nxoqlresult.h"
#include "inc/nxquery.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltyp.h"
#include "oql/test/oql_classes.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_test_util.h"
#include "oql/test/parse_test_util.h"

namespace {

using oqltest::kFamily;
using oqltest::kPersons;

// Member numbers of Person as Hand passes them to PutMember. They have to agree with the class in
// the test dictionary, or the hand-written query would test another member.
constexpr u16 kName = 0;
constexpr u16 kAge = 1;
constexpr u16 kBorn = 6;
// Hand takes the address of its value, so the date is kept at file scope. Born before it means the
// same as a birth year below 1980 in the walk of the family.
const NxDate kEighties(1980, 1, 1);

// The names of the persons a set of references holds, sorted.
std::vector<std::string> NamesOf(NxObjectSet* set) {
  std::vector<std::string> names;
  // A null set reads as no names, so it shows up as a mismatch and not as a crash.
  if (set == nullptr) return names;
  for (u32 i = 0; i < set->GetNum(); ++i) {
    NxOnDemand ref;
    // The position is counted from the start on each pass, so the loop does not depend on where
    // the set's cursor stands.
    EXPECT_EQ(set->Get(ref, static_cast<int>(i), NxSTART), 0);
    NxObject* object = nullptr;
    // Fetches the person behind the reference. The name is copied before Unget gives the object
    // back, and the cast relies on the set holding persons and nothing else.
    EXPECT_EQ(ref.Get(object), 0);
    if (object == nullptr) continue;
    names.push_back(static_cast<oqltest::Person*>(object)->name.StrGet());
    (void)ref.Unget(object);
  }
  // Sorted because the order in which a query delivers its persons is not part of the comparison.
  std::sort(names.begin(), names.end());
  return names;
}

// The names of the stored family for which the predicate holds, sorted.
std::vector<std::string> Family(const std::function<bool(const oqltest::FamilyMember&)>& holds) {
  std::vector<std::string> names;
  for (const auto& m : kFamily) {
    if (holds(m)) names.emplace_back(m.name);
  }
  // The same order as in NamesOf, so the two lists can be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// The text is returned as a std::string of its own, because m ends with the function.
std::string Message(const NxEmbeddedOql& q) {
  NxString m;
  q.GetOqlErrMsg(m);
  return m.StrGet();
}

// Opens the OQL test database anew for each test and looks up the Person class in it. Tests
// compare three sources: the OQL run, a kernel query built by Hand, and the family table walked by
// Family. The first two read the database and the third does not, which shows where a difference
// comes from.
class OqlEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so the tests can use base_ and
    // person_ without checking them.
    ASSERT_EQ(db_.result(), 0) << db_.failed();
    base_ = db_.base();
    ASSERT_NE(person_, nullptr);
  }

  // A query over Person written by hand with one member condition, run on
  // the extent.
  std::vector<std::string> Hand(u16 member, char type, const void* value, u16 op) {
    NxGenericQuery q(person_->GetClassDesc(), NxPREFIX);
    EXPECT_EQ(q.SetBase(base_), 0);
    // A negative answer means that no flag is available, and 16 is used in its place. The flag is
    // then combined with the comparison operator.
    const int flag = NxOqlComparisonFlag();
    EXPECT_EQ(q.PutMember(personId_, member, type, 1, value,
                          static_cast<u16>(op | (flag < 0 ? 16 : flag)), 1, 0),
              0);
    // The extent delivers the persons and out receives references to those that match. The value
    // behind the pointer belongs to the caller and has to live until Query is done.
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Person")));
    std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base_, NxString("Person"), NxLSET));
    EXPECT_EQ(extent->Query(&q, out.get(), nullptr, nullptr, nullptr), 0);
    return NamesOf(out.get());
  }

  // The order of these members matters: classes_ is built from the base of db_, and person_ and
  // personId_ are read from classes_. Initialization follows the declaration, and destruction runs
  // the other way, so the database goes last.
  oqltest::OqlDatabase db_;
  NxBase* base_ = nullptr;
  oqltest::PersonClass classes_{db_.base()};
  NxOqlClass* person_ = classes_.type;
  NxClassId personId_ = classes_.id;
};

// ---- Parameters through the set forms ---------------------------------------

TEST_F(OqlEntryTest, ParametersRunThroughEverySetFormAsTheHandQueryAnswers) {
  // An i32, to fit the type id Nx4B_T that is passed with its address.
  const i32 thirty = 30;
  const NxString ann("Ann");
  const NxString quoted("An\"n");
  struct Row {
    const char* text;
    // Kept as a function because the parameters are put in again for each of the three runs.
    std::function<void(NxEmbeddedOql&)> put;
    std::vector<std::string> hand;
    std::vector<std::string> walk;
  };
  const Row rows[] = {
      {"select x from x in PersonExtent where x.age > $1", [](NxEmbeddedOql& q) { q << 30; },
       Hand(kAge, Nx4B_T, &thirty, NxCMP_GT),
       Family([](const oqltest::FamilyMember& m) { return m.age > 30; })},
      // 30.5 on an integer member keeps the comparison's meaning: > 30.
      {"select x from x in PersonExtent where x.age > $1", [](NxEmbeddedOql& q) { q << 30.5; },
       Hand(kAge, Nx4B_T, &thirty, NxCMP_GT),
       Family([](const oqltest::FamilyMember& m) { return m.age > 30; })},
      {"select x from x in PersonExtent where x.name = $1",
       [](NxEmbeddedOql& q) { q << "Ann"; }, Hand(kName, NxSTRING_T, &ann, NxCMP_EQ), {"Ann"}},
      // A date put in as its typed form.
      {"select x from x in PersonExtent where x.born < $1",
       [](NxEmbeddedOql& q) { q << NxDate(1980, 1, 1); },
       Hand(kBorn, NxDATE_T, &kEighties, NxCMP_LT),
       Family([](const oqltest::FamilyMember& m) { return oqltest::BornIn(m) < 1980; })},
      // A quote inside the value stays inside the literal.
      {"select x from x in PersonExtent where x.name = $1",
       [](NxEmbeddedOql& q) { q << NxString("An\"n"); },
       Hand(kName, NxSTRING_T, &quoted, NxCMP_EQ), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Checks the two references against each other first. If they disagree, the fault lies with
    // the hand-written query or the data and not with OQL.
    EXPECT_EQ(r.hand, r.walk);
    NxEmbeddedOql q(r.text, base_);
    r.put(q);
    NxOnDemandSet* refs = nullptr;
    ASSERT_EQ(q.oql_execute(refs), 0) << Message(q);
    // The set belongs to the caller, so it is released at the end of the pass.
    std::unique_ptr<NxOnDemandSet> ownedRefs(refs);
    EXPECT_EQ(NamesOf(refs), r.walk);

    // The previous run has reset the template. Without a new value the count check would answer
    // ERR_EMBOQL_PARAMETERS.
    r.put(q);
    NxObjectSet* objects = nullptr;
    ASSERT_EQ(q.oql_execute(objects), 0) << Message(q);
    std::unique_ptr<NxObjectSet> ownedObjects(objects);
    // A reference set could be passed off as an object set through its base class, and the names
    // alone would not show it.
    EXPECT_EQ(dynamic_cast<NxOnDemandSet*>(objects), nullptr) << "an object set was asked for";
    EXPECT_EQ(NamesOf(objects), r.walk);

    r.put(q);
    // Here the caller brings the container and the run fills it.
    oqltest::RefArray into(base_);
    NxBasicContainer* container = &into;
    ASSERT_EQ(q.oql_execute(container), 0) << Message(q);
    // The pointer must still lead to the caller's container, not to one that the run made.
    EXPECT_EQ(container, &into);
    // Compares the number of entries only, as the names have been checked with the two set forms.
    EXPECT_EQ(into.Lows().size(), r.walk.size());
  }
}

TEST_F(OqlEntryTest, AResultOfAnotherFormIsRefusedAndReleased) {
  // The text has no parameter, so it can be run again without refilling it. Its result is a set of
  // references, which fits none of the forms tried here.
  NxEmbeddedOql q("select x from x in PersonExtent where x.age > 30", base_);
  NxObject* object = nullptr;
  EXPECT_EQ(q.oql_execute(object), ERR_EMBOQL_ILLEGAL_RESULT_TYPE);
  EXPECT_EQ(object, nullptr);
  NxOnDemand* ref = nullptr;
  EXPECT_EQ(q.oql_execute(ref), ERR_EMBOQL_ILLEGAL_RESULT_TYPE);
  NxSet* values = nullptr;
  EXPECT_EQ(q.oql_execute(values), ERR_EMBOQL_ILLEGAL_RESULT_TYPE);
  // Starts at a value the count could not have, which shows that the refused call wrote nothing.
  i32 number = -1;
  char typeId = Nx4B_T;
  EXPECT_EQ(q.oql_execute(&number, typeId), ERR_EMBOQL_ILLEGAL_RESULT_TYPE);
  EXPECT_EQ(number, -1) << "nothing copied";
  // Without a container of the caller's, the one the run made lives in an
  // object of its description, which the caller could not free.
  NxBasicContainer* none = nullptr;
  EXPECT_EQ(q.oql_execute(none), ERR_EMBOQL_ILLEGAL_RESULT_TYPE);
  EXPECT_EQ(none, nullptr);
}

TEST_F(OqlEntryTest, AHandedOutSetOutlivesTheQueryObject) {
  NxOnDemandSet* refs = nullptr;
  {
    // The inner block destroys the query object before the set is read. The base stays open, since
    // the fixture holds it, and the references can still be followed.
    NxEmbeddedOql q("select x from x in PersonExtent where x.age < $1", base_);
    q << 13;
    ASSERT_EQ(q.oql_execute(refs), 0) << Message(q);
  }
  std::unique_ptr<NxOnDemandSet> owned(refs);
  EXPECT_EQ(NamesOf(refs), (std::vector<std::string>{"Cid", "Dee"}));
}

TEST_F(OqlEntryTest, FailuresOfTheRunComeBackThroughEveryForm) {
  // A closed database.
  NxBase closed;
  NxEmbeddedOql q("select x from x in PersonExtent", &closed);
  NxOnDemandSet* refs = nullptr;
  EXPECT_EQ(q.oql_execute(refs), ERR_OQL_NO_BASE_OPENED);
  EXPECT_NE(Message(q).find("no Karvelo database opened"), std::string::npos) << Message(q);

  // A syntax error: its code, and the error list names it.
  NxEmbeddedOql bad("select x from x in PersonExtent where", base_);
  // The text breaks off after where, so the parser finds no condition. The pointer must still be
  // null afterwards.
  EXPECT_EQ(bad.oql_execute(refs), ERR_OQL_SYNTAX_ERROR);
  EXPECT_EQ(refs, nullptr);
  EXPECT_FALSE(Message(bad).empty());

  // Parameters missing.
  NxEmbeddedOql missing("select x from x in PersonExtent where x.age > $1", base_);
  // One marker and no value: the count check answers here as well.
  EXPECT_EQ(missing.oql_execute(refs), ERR_EMBOQL_PARAMETERS);
}

// ---- OQL_Query ----------------------------------------------------------------

TEST_F(OqlEntryTest, OqlQueryForwardsCopiesAndRefusesWithoutABase) {
  // Takes the base first and the text second, the reverse of NxEmbeddedOql.
  OQL_Query q(base_, "select x from x in PersonExtent where x.age > $1");
  OQL_Query copy(q);
  // Has a base but no text yet; both come over with the assignment.
  OQL_Query assigned(base_);
  assigned = q;
  // Assigning to itself must not lose the text, which the loop below proves by running it.
  assigned = assigned;
  // Each of the three gets its own 40. If they shared one template, the run of one would disturb
  // the parameters of the next.
  for (OQL_Query* each : {&q, &copy, &assigned}) {
    *each << 40;
    NxOnDemandSet* refs = nullptr;
    ASSERT_EQ(oql_execute(*each, refs), 0);
    std::unique_ptr<NxOnDemandSet> owned(refs);
    EXPECT_EQ(NamesOf(refs), (std::vector<std::string>{"Bob", "Gus"}));
  }

  // A null base has to be tolerated by the constructor, by a parameter and by copying. The refusal
  // comes with the execution.
  OQL_Query none(nullptr, "select x from x in PersonExtent");
  none << 1;
  OQL_Query noneCopy(none);
  NxOnDemandSet* refs = nullptr;
  NxObjectSet* objects = nullptr;
  NxSet* values = nullptr;
  NxBasicContainer* container = nullptr;
  NxOnDemand* ref = nullptr;
  NxObject* object = nullptr;
  i32 value = 0;
  // Tells the value form which type the buffer has; the missing base is reported before that
  // matters.
  char typeId = Nx4B_T;
  for (OQL_Query* each : {&none, &noneCopy}) {
    EXPECT_EQ(oql_execute(*each, refs), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(oql_execute(*each, objects), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(oql_execute(*each, values), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(oql_execute(*each, container), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(oql_execute(*each, ref), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(oql_execute(*each, object), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(oql_execute(*each, &value, typeId), ERR_NX_ILLEGAL_PARAMETER);
    NxString message("unchanged");
    // There is no message to give, so the caller's string is left as it was.
    EXPECT_STREQ(each->GetOqlErrMsg(message).StrGet(), "unchanged");
  }
}

// ---- The facade ---------------------------------------------------------------

TEST_F(OqlEntryTest, TheFacadeAnswersAResultThatFitsAndMayKeepItsSet) {
  NxOql oql(base_);
  NxOqlResult* result = nullptr;
  ASSERT_EQ(oql.Query(NxString("select x from x in PersonExtent where x.age > 30"), result), 0);
  ASSERT_NE(result, nullptr);
  // The predicates agree with the one form the result has, and a cast to another form gives null.
  EXPECT_EQ(result->isNxOnDemandSet(), 1);
  EXPECT_EQ(result->isCollection(), 1);
  EXPECT_EQ(result->isNxObject(), 0);
  EXPECT_EQ(result->isBaseType(), 0);
  EXPECT_EQ(result->cast2NxObject(), nullptr);
  NxOnDemandSet* refs = result->cast2NxOnDemandSet();
  ASSERT_NE(refs, nullptr);
  // Has to come before the delete. The result otherwise releases its set, and kept would then own
  // freed memory.
  result->AutoDeleteResultValue(0);
  delete result;
  std::unique_ptr<NxOnDemandSet> kept(refs);
  EXPECT_EQ(NamesOf(refs), Family([](const oqltest::FamilyMember& m) { return m.age > 30; }));

  // The facade runs again, and a failure comes back with its message.
  ASSERT_EQ(oql.Query(NxString("select x from x in PersonExtent"), result), 0);
  EXPECT_EQ(NamesOf(result->cast2NxOnDemandSet()).size(), static_cast<size_t>(kPersons));
  // This time the result keeps ownership, so deleting it releases the set too.
  delete result;
  EXPECT_EQ(oql.Query(NxString("select x from"), result), ERR_OQL_SYNTAX_ERROR);
  EXPECT_EQ(result, nullptr);
  NxString message;
  // The message carries the error number and not just words.
  EXPECT_NE(std::string(oql.GetOqlErrMsg(message).StrGet()).find("-3003"), std::string::npos);

  // A text that yields no result.
  EXPECT_EQ(oql.Query(NxString("define q as select x from x in PersonExtent;"), result),
            ERR_OQL_SYNTAX_ERROR);
  EXPECT_EQ(result, nullptr);
  NxString illegal;
  EXPECT_NE(std::string(oql.GetOqlErrMsg(illegal).StrGet()).find("Illegal query."),
            std::string::npos)
      << illegal.StrGet();

  NxBase closed;
  NxOql shut(&closed);
  // A closed base is refused with the same code that the embedded query gives.
  EXPECT_EQ(shut.Query(NxString("select x from x in PersonExtent"), result),
            ERR_OQL_NO_BASE_OPENED);
  NxString why;
  EXPECT_NE(std::string(shut.GetOqlErrMsg(why).StrGet()).find("no Karvelo database opened"),
            std::string::npos);
}

// ---- The kernel runs an embedded query ------------------------------------------

TEST_F(OqlEntryTest, TheKernelRunsTheQueryAsItsQueryAndFilterAndTheObjectRunsAfterwards) {
  const auto older = Family([](const oqltest::FamilyMember& m) { return m.age > 30; });
  // A bare condition without select or from. Its class comes from the extent that runs it, which
  // is Person here.
  NxEmbeddedOql q("this.age > $1", base_);
  // Seen as a basic query, the object can be asked for its embedded form and answers with itself.
  EXPECT_EQ(static_cast<NxBasicQuery&>(q).cast2NxEmbeddedOql(), &q);

  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Person")));
  std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base_, NxString("Person"), NxLSET));
  q << 30;
  // The extent gets the embedded query in place of a built one and has it generate its kernel
  // query first.
  ASSERT_EQ(extent->Query(&q, out.get(), nullptr, nullptr, nullptr), 0) << Message(q);
  EXPECT_EQ(NamesOf(out.get()), older);
  EXPECT_EQ(q.generateOnly, 0) << "generating lasts for GetQuery's run";

  // The generating run has used up the parameter, so it is given again before the object serves as
  // a filter.
  q << 30;
  ASSERT_EQ(extent->SetFilter(&q, 0, nullptr), 0) << Message(q);
  std::vector<std::string> filtered;
  NxOnDemand ref;
  // Reads the first person from the start and then moves one on from the current position. Any
  // other return code ends the loop, so the filter alone decides what is seen.
  for (int rc = extent->Get(ref, 0, NxSTART); rc == 0; rc = extent->Get(ref, 1, NxCURRENT)) {
    NxObject* object = nullptr;
    ASSERT_EQ(ref.Get(object), 0);
    filtered.push_back(static_cast<oqltest::Person*>(object)->name.StrGet());
    (void)ref.Unget(object);
  }
  std::sort(filtered.begin(), filtered.end());
  EXPECT_EQ(filtered, older);
  // The extent is queried again further down, and that query should see all persons and not the
  // filtered ones.
  ASSERT_EQ(extent->UnsetFilter(), 0);

  // The object's own run executes: the class of `this` is the extent's.
  q << 40;
  NxOnDemandSet* refs = nullptr;
  ASSERT_EQ(q.oql_execute(refs), 0) << Message(q);
  std::unique_ptr<NxOnDemandSet> owned(refs);
  EXPECT_EQ(NamesOf(refs), (std::vector<std::string>{"Bob", "Gus"}));

  // GiveQuery hands the generated query over: the caller owns it once.
  q << 40;
  NxQuery* given = nullptr;
  // The class id tells the generation which class `this` stands for, as no extent is involved yet.
  ASSERT_EQ(q.GiveQuery(given, base_, personId_), 0);
  ASSERT_NE(given, nullptr);
  // The object has let go of the query. If it still held it, both it and the loop below would
  // delete it.
  EXPECT_EQ(q.GetGeneratedQuery(), nullptr);
  std::unique_ptr<NxOnDemandSet> again(NxOnDemandSet::Make(base_, NxString("Person"), NxLSET));
  ASSERT_EQ(extent->Query(given, again.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(NamesOf(again.get()), (std::vector<std::string>{"Bob", "Gus"}));
  while (given != nullptr) {
    // Read before the delete, because given is gone afterwards. The generated query may be a
    // chain, and its links are released one by one.
    NxQuery* next = given->GetNext();
    delete given;
    given = next;
  }
}

TEST_F(OqlEntryTest, TheKernelGetsTheFailureOfAGeneratingRun) {
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Person")));
  std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base_, NxString("Person"), NxLSET));
  // The comparison lacks its right side, so generating fails with a syntax error, which both Query
  // and SetFilter pass on.
  NxEmbeddedOql broken("this.age >", base_);
  EXPECT_EQ(extent->Query(&broken, out.get(), nullptr, nullptr, nullptr), ERR_OQL_SYNTAX_ERROR);
  EXPECT_EQ(extent->SetFilter(&broken, 0, nullptr), ERR_OQL_SYNTAX_ERROR);
  NxEmbeddedOql missing("this.age > $1", base_);
  // A missing parameter also comes back through the extent. The template stays as it was, so the
  // value can be added below.
  EXPECT_EQ(extent->Query(&missing, out.get(), nullptr, nullptr, nullptr), ERR_EMBOQL_PARAMETERS);
  EXPECT_EQ(out->GetNum(), 0u);
  // The failed object runs its own queries afterwards.
  missing << 60;
  // A failed generating run must not leave the object in generating mode, or this run would
  // produce a query and no set. With 60 the answer is Gus alone.
  NxOnDemandSet* refs = nullptr;
  ASSERT_EQ(missing.oql_execute(refs), 0) << Message(missing);
  std::unique_ptr<NxOnDemandSet> owned(refs);
  EXPECT_EQ(NamesOf(refs), (std::vector<std::string>{"Gus"}));
}

// ---- Values and single elements -------------------------------------------------

TEST_F(OqlEntryTest, ACountIsCopiedForItsTypeIdOnly) {
  NxEmbeddedOql q("count(select x from x in PersonExtent where x.age > $1)", base_);
  q << 30;
  int counted = -1;
  // The count is an int, so it is handed out for NxINT_T and refused below for Nx4B_T, even where
  // both types have the same size.
  char typeId = NxINT_T;
  ASSERT_EQ(q.oql_execute(&counted, typeId), 0) << Message(q);
  // Four of the stored persons are older than 30.
  EXPECT_EQ(counted, 4);
  // The run above has reset the template, so the second one needs its value again.
  q << 30;
  i32 other = -1;
  char longId = Nx4B_T;
  EXPECT_EQ(q.oql_execute(&other, longId), ERR_EMBOQL_ILLEGAL_RESULT_TYPE);
  EXPECT_EQ(other, -1) << "nothing copied";
}

TEST_F(OqlEntryTest, ElementGivesTheOnePersonAndRefusesOtherCounts) {
  NxOql oql(base_);
  NxOqlResult* result = nullptr;
  ASSERT_EQ(oql.Query(NxString("element(select x from x in PersonExtent where x.name = \"Ann\")"),
                      result),
            0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->isCollection(), 0);
  NxObject* object = result->cast2NxObject();
  // The single element may come as an object or as a reference to one. In the second case the
  // object has to be fetched first.
  if (object == nullptr && result->cast2NxOnDemand() != nullptr) {
    EXPECT_EQ(result->cast2NxOnDemand()->Get(object), 0);
  }
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(static_cast<oqltest::Person*>(object)->name.StrGet(), "Ann");
  // Gives back what was fetched through the reference. It has to happen before the result is
  // deleted, because the reference belongs to the result.
  if (result->cast2NxObject() == nullptr) (void)result->cast2NxOnDemand()->Unget(object);
  delete result;

  struct Row {
    const char* text;
    int code;
    const char* record;
  };
  // element() wants exactly one person. Above 40 there are two, Bob and Gus, and above 100 there
  // is none.
  const Row rows[] = {
      {"element(select x from x in PersonExtent where x.age > 40)", ERR_OQL_ELEMENT_NUM,
       "handling element operator"},
      {"element(select x from x in PersonExtent where x.age > 100)", ERR_OQL_ELEMENT_NUM,
       "handling element operator"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(oql.Query(NxString(r.text), result), r.code) << r.text;
    // A failed query leaves a null pointer, so there is nothing to delete here.
    EXPECT_EQ(result, nullptr);
    NxString message;
    EXPECT_NE(std::string(oql.GetOqlErrMsg(message).StrGet()).find(r.record), std::string::npos)
        << message.StrGet();
  }
}

TEST_F(OqlEntryTest, AProjectionAndAnElementComeOutThroughTheirForms) {
  NxEmbeddedOql names("select x.name from x in PersonExtent where x.age > $1", base_);
  names << 30;
  // A projection delivers names and not persons, so it needs the form for value sets.
  NxSet* values = nullptr;
  ASSERT_EQ(names.oql_execute(values), 0) << Message(names);
  std::unique_ptr<NxSet> ownedValues(values);
  ASSERT_NE(values, nullptr);
  // The same four persons over 30 as in the count, now as one name each.
  EXPECT_EQ(values->GetNum(), 4u);

  NxEmbeddedOql one("element(select x from x in PersonExtent where x.name = $1)", base_);
  one << "Fay";
  // The object form fits because element() yields one person. The object is handed to the caller,
  // who gives it up with Forget.
  NxObject* object = nullptr;
  ASSERT_EQ(one.oql_execute(object), 0) << Message(one);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(static_cast<oqltest::Person*>(object)->name.StrGet(), "Fay");
  EXPECT_EQ(static_cast<oqltest::Person*>(object)->age, 31);
  (void)object->Forget();

  // Over a value that is no collection: the type check refuses it before
  // the analyser sees it.
  NxEmbeddedOql scalar("element(count(select x from x in PersonExtent))", base_);
  EXPECT_EQ(scalar.oql_execute(object), ERR_OQL_TYPE_ERROR);
  EXPECT_NE(Message(scalar).find("function element(): collection type argument expected"),
            std::string::npos)
      << Message(scalar);
}

// ---- Debug keys ------------------------------------------------------------------

// What standard error received while body ran.
std::string StandardError(const std::function<void()>& body) {
  // Writes out what is still buffered, so that earlier output does not land in the capture.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  // Without a temporary file the body is not run, and the empty text stands for nothing received.
  if (capture == nullptr) return "";
  // Keeps a second descriptor to the real standard error. The switch is made on the descriptor
  // itself, so output that bypasses the stream is caught too.
  const int saved = dup(fileno(stderr));
  dup2(fileno(capture), fileno(stderr));
  body();
  // Has to come before the switch back, or text still in the buffer would go to the real standard
  // error and be missing here.
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  // The original is back in its place, and the spare descriptor would otherwise stay open.
  close(saved);
  std::string text;
  // Writing has left the file position at the end, so reading must begin from the start again.
  std::rewind(capture);
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), capture)) > 0) text.append(buffer, n);
  std::fclose(capture);
  return text;
}

// A plain test without the fixture, because the database here has to be opened with the debug
// settings of each row.
TEST(OqlEntryDebug, TheDebugKeysPrintTheTextAndTheTreeOnStandardError) {
  struct Config {
    const char* text;
    const char* printed;
    // Output that belongs to the other key. It shows that one key does not switch on both.
    const char* absent;
  };
  const Config configs[] = {
      {"[debug]\noqlQuery=1\n", "OQL query: select x from x in PersonExtent", "query_prog"},
      {"[debug]\noqlTree=1\n", "query_prog", "OQL query: "},
  };
  for (const Config& c : configs) {
    // Each row runs in InChild, so its settings do not carry over to the next. The return code
    // names the step that failed: 100 for opening, 101 for the query, 102 for missing text and 103
    // for text that should not be there.
    const int got = oqltest::InChild([&]() {
      oqltest::OqlDatabase db(c.text);
      if (db.result() != 0) return 100;
      int rc = -1;
      const std::string err = StandardError([&]() {
        NxEmbeddedOql q("select x from x in PersonExtent", db.base());
        NxOnDemandSet* refs = nullptr;
        rc = q.oql_execute(refs);
        // The set is released inside the captured part, while the database is open; on failure the
        // pointer is null and the delete does nothing.
        delete refs;
      });
      if (rc != 0) return 101;
      if (err.find(c.printed) == std::string::npos) return 102;
      if (err.find(c.absent) != std::string::npos) return 103;
      return 0;
    });
    EXPECT_EQ(got, 0) << c.text;
  }
}

}  // namespace
