// The analyser, driven as the entry points drive it (Reset, AssignOqlTree,
// SetResultType, Run) over texts parsed on the OQL test database: each
// statement's answer compared with a kernel query written by hand and run
// through the extent's Query, and with a walk of the stored persons; the
// folding of constant conditions, the operator codes, the reorganised
// conditions, levels, the refusals with their messages, filters over a
// receiver class, generate-only runs and long or deep conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxcond.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "inc/nxthread.h"
#include "inc/nxtypmgr.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqltreeorg.h"
#include "oql/test/oql_classes.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_test_util.h"
#include "oql/test/parse_test_util.h"

namespace {

using oqltest::kFamily;
using oqltest::kPersons;

// Member positions of Person.
constexpr u16 kName = 0;
constexpr u16 kAge = 1;
constexpr u16 kRank = 2;
constexpr u16 kSpouse = 3;
constexpr u16 kChildren = 4;
// Describe's list of names stops before this position, so a condition on it is printed as "?", as
// in the row "? 20" of the arithmetic test.
constexpr u16 kSalary = 5;

using oqltest::FirstOperator;
using oqltest::QueueOf;

// A query's operations in order, sub-queries in brackets, with Person's
// member names (oqltest::DescribeQuery).
std::string Describe(NxQuery* q) {
  // The names stand in the order of the member positions above; a member moved there must be moved
  // here too.
  static const std::vector<std::string> kMembers = {"name", "age", "rank", "spouse", "children"};
  return oqltest::DescribeQuery(q, kMembers);
}

// A query written by hand; its sub-queries go with it.
struct FreeChain {
  // The sub-queries must go first: once q is deleted, nothing leads to them any more. Through
  // hands each sub-query to its outer query, so only the outermost HandQuery runs this for a whole
  // chain.
  void operator()(NxGenericQuery* q) const {
    q->FreeSubQueries();
    delete q;
  }
};
using HandQuery = std::unique_ptr<NxGenericQuery, FreeChain>;

// One text parsed over the database and analysed as an entry point does.
struct Analysis {
  // The analyser gets pointers into parse, so parse must stay declared before it: members are
  // built in declaration order and destroyed in reverse. A runFlag of 1 runs the query, 0 only
  // generates it.
  Analysis(NxBase* base, u16 runFlag) : parse(base), analyser(base, nullptr, &parse.types, &parse.errors, runFlag) {}
  // The body runs before the members are destroyed, so the result handle goes while the analyser
  // and the parsed tree still exist.
  ~Analysis() { delete handle; }

  int Run(const std::string& text, NxOqlResultType kind = NxOQL_ONDEMAND_SET) {
    // A parse error is returned as it is and the analyser is never started, so a test sees one
    // code whether the parser or the analyser refused the text.
    const int parsed = parse.Run(text.c_str());
    if (parsed != 0) return parsed;
    analyser.Reset();
    analyser.AssignOqlTree(&parse.tree);
    analyser.SetResultType(kind);
    // The typed null chooses between the overloads of Run: this one takes no receiver, while
    // Filter passes an extent.
    return analyser.Run(handle, static_cast<NxMetaType*>(nullptr));
  }
  // A filter condition over the receiver extent's class.
  int Filter(const std::string& text, NxAllSet* receiver) {
    const int parsed = parse.parser.Parse(text.c_str(), "Person");
    if (parsed != 0) return parsed;
    analyser.Reset();
    analyser.AssignOqlTree(&parse.tree);
    analyser.SetResultType(NxOQL_ONDEMAND_SET);
    return analyser.Run(handle, receiver, nullptr);
  }
  // The statement node and its where condition after the run.
  NxOqlTreeNode* Statement() const { return parse.Query(); }
  // Son 2 of the statement is its where condition, and son 1 its from clause. The answer is empty
  // when there is no statement or no condition. Since the tree is rearranged in place, this shows
  // the condition as the run left it, not as it was written.
  std::string WhereShape() const {
    NxOqlTreeNode* s = Statement();
    return s != nullptr && s->Son(2) != nullptr ? oqltest::Parse::Shape(s->Son(2)) : "";
  }
  NxSymbol* Symbol(const char* tag) const { return parse.tree.symbolTable->FindSymbol(tag, 0); }
  std::string Message() const { return parse.Message(); }

  oqltest::Parse parse;
  NxOqlAnalyser analyser;
  NxOqlHandle* handle = nullptr;
};

// The ids a result handle of a set kind holds, in its order.
std::vector<u32> ResultIds(NxOqlHandle* h) {
  // A null handle and a handle of another kind both give an empty list, as an empty result does. A
  // test that must tell them apart has to look at the handle itself.
  std::vector<u32> ids;
  NxObjectSet* set = h != nullptr ? h->cast2NxOnDemandSet() : nullptr;
  // The cast to an on-demand set answers null for an object set, so the second cast is tried only
  // then.
  if (set == nullptr && h != nullptr) set = h->cast2NxObjectSet();
  if (set == nullptr) return ids;
  for (u32 i = 0; i < set->GetNum(); ++i) {
    NxOnDemand ref;
    EXPECT_EQ(set->Get(ref, static_cast<int>(i), NxSTART), 0);
    ids.push_back(ref.GetRef().oid.L);
  }
  return ids;
}

// A person as the walk over the stored objects finds it.
struct Walked {
  u32 id = 0;
  std::string name;
  int age = 0;
  int rank = 0;
  u32 spouse = 0;  // 0: none
  std::vector<u32> children;
  double salary = 0;
};

// Each test compares the analyser's answers with Where, a plain C++ predicate over the stored
// persons, and often with a query built through Hand and run by RunHand as well. SetUp loads the
// persons once per test into walked_, which Where, At and Names read.
class AnalyserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything reads from the base. A fatal failure here or in Walk keeps the test
    // body from running, so the tests can count on a full walked_.
    ASSERT_EQ(db_.result(), 0) << db_.failed();
    base_ = db_.base();
    ASSERT_NE(person_, nullptr);
    for (int i = 0; i < kPersons; ++i) id_[i] = db_.person(i).oid.L;
    Walk();
  }

  // Every stored person, loaded through the extent.
  void Walk() {
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Person")));
    ASSERT_NE(extent, nullptr);
    const u32 n = extent->GetNum();
    for (u32 i = 0; i < n; ++i) {
      NxOnDemand ref;
      ASSERT_EQ(extent->Get(ref, static_cast<int>(i), NxSTART), 0);
      NxObject* object = nullptr;
      ASSERT_EQ(ref.Get(object), 0);
      auto* p = static_cast<oqltest::Person*>(object);
      Walked w;
      w.id = ref.GetRef().oid.L;
      w.name = p->name.StrGet();
      w.age = p->age;
      w.rank = p->rank;
      w.spouse = p->spouse.GetRef().oid.L;
      w.salary = p->salary;
      for (u32 k = 0; k < p->children.GetNum(); ++k) {
        w.children.push_back(p->children.ElementAt(k)->GetRef().oid.L);
      }
      (void)ref.Unget(object);
      // Keyed by id, so an object met twice would leave the map too small for the count checked
      // after the loop.
      walked_[w.id] = w;
    }
    ASSERT_EQ(walked_.size(), static_cast<size_t>(kPersons));
  }
  // The ids of the walked persons for which the predicate holds, sorted.
  std::vector<u32> Where(const std::function<bool(const Walked&)>& holds) const {
    // The map is walked in ascending order of its keys, so the ids come out sorted without a sort.
    // That is why the tests put a result through Sorted before they compare it with this.
    std::vector<u32> ids;
    for (const auto& [id, w] : walked_) {
      if (holds(w)) ids.push_back(id);
    }
    return ids;
  }
  // Throws for an id that is not a stored person, and 0 is none. Predicates that follow a spouse
  // must therefore test for 0 first, as in w.spouse != 0 && At(w.spouse).age > 30.
  const Walked& At(u32 id) const { return walked_.at(id); }
  std::vector<std::string> Names(const std::vector<u32>& ids) const {
    std::vector<std::string> names;
    for (u32 id : ids) names.push_back(At(id).name);
    // Sorted by name, since the order of the ids says nothing about the names. Duplicates stay, so
    // a person found twice shows up in a comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<u32> InOrder(NxOqlHandle* h) { return ResultIds(h); }
  static std::vector<u32> Sorted(std::vector<u32> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A query over Person written by hand, run on the extent.
  HandQuery Hand() {
    // NxPREFIX means an operator is put before its operands: for "a and b" the test calls
    // SetBoolOp(NxAND), then puts a, then b. The lambdas of the rows depend on this order.
    HandQuery q(new NxGenericQuery(person_->GetClassDesc(), NxPREFIX));
    EXPECT_EQ(q->SetBase(base_), 0);
    return q;
  }
  std::vector<u32> RunHand(NxQuery* q) {
    // Also takes queries that the analyser generated and handed over, not just those from Hand.
    // The result is collected in a new on-demand set, and only the ids leave the function.
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Person")));
    std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base_, NxString("Person"), NxLSET));
    EXPECT_NE(out, nullptr);
    // The fatal assertions of gtest need a function that returns void, so the null case is left by
    // hand.
    if (out == nullptr) return {};
    EXPECT_EQ(q->SetBase(base_), 0);
    EXPECT_EQ(extent->Query(q, out.get(), nullptr, nullptr, nullptr), 0);
    return Lows(out.get());
  }
  static std::vector<u32> Lows(NxObjectSet* set) {
    std::vector<u32> ids;
    for (u32 i = 0; i < set->GetNum(); ++i) {
      NxOnDemand ref;
      EXPECT_EQ(set->Get(ref, static_cast<int>(i), NxSTART), 0);
      ids.push_back(ref.GetRef().oid.L);
    }
    return ids;
  }
  // Conditions of hand queries.
  void Member(NxQuery& q, u16 member, char type, const void* value, u16 op) {
    // Takes op as it is given, without the comparison flag. Callers add it with Op; Age does so
    // itself.
    EXPECT_EQ(q.PutMember(personId_, member, type, 1, value, op, 1, 0), 0);
  }
  void Age(NxQuery& q, i32 age, u16 op) { Member(q, kAge, Nx4B_T, &age, Op(op)); }
  // A sub-query through a member, handed to q.
  void Through(NxQuery& q, u16 member, HandQuery sub, u32 count, u16 countOp) {
    // release() gives the sub-query to the outer query, so it is not freed twice. countOp is
    // passed unchanged: conditions for range variables and exists use the bare code, while those
    // for count(...) add the flag with Op.
    EXPECT_EQ(q.PutSubQuery(personId_, member, sub.release(), count, countOp, nullptr), 0);
  }

  // The equality and order comparisons carry the comparison flag.
  // (16 while no comparison has set it: the default configuration's).
  static u16 Op(u16 op) {
    const int flag = NxOqlComparisonFlag();
    // With the flag at 16, NxCMP_GT, which is 4, becomes 20. That is the number in the expected
    // text "age 20"; in the same way less-than appears as 18, equal as 17 and not-equal as 22.
    return static_cast<u16>(op | (flag < 0 ? 16 : flag));
  }

  oqltest::OqlDatabase db_;
  NxBase* base_ = nullptr;
  // Needs db_ to be built already, and person_ and personId_ below read from it, so the order of
  // these members must stay.
  oqltest::PersonClass classes_{db_.base()};
  NxOqlClass* person_ = classes_.type;
  NxClassId personId_ = classes_.id;
  u32 id_[kPersons] = {};
  std::map<u32, Walked> walked_;
};


// ---- Statements against hand-built queries and the walk -------------------

TEST_F(AnalyserTest, StatementsAnswerWhatTheHandQueryAndTheWalkFind) {
  // The width must fit the type code passed with it: Nx2B_T goes with an i16. The lambdas in the
  // rows hold these locals by reference, so they must outlive the loop at the end of the test.
  const i16 two = 2;
  const NxString ann("Ann");
  // A row states one answer in several independent ways: the OQL text, a query built by hand, a
  // predicate for the walk, the names, and the printed form of the query. An error in one of them
  // shows against the others.
  struct Row {
    const char* text;
    std::function<void(NxGenericQuery&)> hand;
    std::function<bool(const Walked&)> walk;
    std::vector<std::string> names;  // of the answer, sorted
    const char* query;               // the query run, described
  };
  auto hasChild = [this](const Walked& w, const std::function<bool(const Walked&)>& c) {
    // any_of over no children is false, so a person without children never matches, just as a
    // sub-query that needs at least one match fails.
    return std::any_of(w.children.begin(), w.children.end(),
                       [&](u32 id) { return c(At(id)); });
  };
  const Row rows[] = {
      {"select x from x in PersonExtent", [](NxGenericQuery& q) { (void)q.SetConstant(1); },
       [](const Walked&) { return true; }, {"Ann", "Bob", "Cid", "Dee", "Fay", "Gus"}, "true"},
      {"select x from x in PersonExtent where x.age > 30",
       [&](NxGenericQuery& q) { Age(q, 30, NxCMP_GT); },
       [](const Walked& w) { return w.age > 30; }, {"Ann", "Bob", "Fay", "Gus"}, "age 20"},
      {"select x from x in PersonExtent where 5 < x.age",
       [&](NxGenericQuery& q) { Age(q, 5, NxCMP_GT); },
       [](const Walked& w) { return w.age > 5; }, {"Ann", "Bob", "Cid", "Fay", "Gus"}, "age 20"},
      {"select x from x in PersonExtent where x.age > 3 and x.name = \"Ann\" or x.rank <> 2",
       [&](NxGenericQuery& q) {
         (void)q.SetBoolOp(NxOR);
         (void)q.SetBoolOp(NxAND);
         // The two operators put before this make the queue OR AND age name rank, which reads as
         // (age and name) or rank. It is the same grouping as in the text, where "and" binds
         // tighter than "or".
         Age(q, 3, NxCMP_GT);
         Member(q, kName, NxSTRING_T, &ann, Op(NxCMP_EQ));
         Member(q, kRank, Nx2B_T, &two, Op(NxCMP_NEQ));
       },
       [](const Walked& w) { return (w.age > 3 && w.name == "Ann") || w.rank != 2; },
       {"Ann", "Bob", "Cid", "Gus"}, "or and age 20 name 17 rank 22"},
      {"select x from x in PersonExtent where x.spouse.age > 30",
       [&](NxGenericQuery& q) {
         // A path through a single reference becomes a sub-query on the member, with count 1 and
         // count operator 0. A person without a spouse has nothing that could match and drops out.
         auto sub = Hand();
         Age(*sub, 30, NxCMP_GT);
         Through(q, kSpouse, std::move(sub), 1, 0);
       },
       [this](const Walked& w) { return w.spouse != 0 && At(w.spouse).age > 30; }, {"Ann", "Bob"},
       "spouse count 1 0 [age 20]"},
      {"select x from x in PersonExtent, c in x.children where c.age < 2",
       [&](NxGenericQuery& q) {
         // A variable declared over a collection becomes a sub-query that needs at least one
         // match: count 1 with NxCMP_GTE, printed as "count 1 5". The 5 shows that the count
         // operator carries no comparison flag.
         auto sub = Hand();
         Age(*sub, 2, NxCMP_LT);
         Through(q, kChildren, std::move(sub), 1, NxCMP_GTE);
       },
       [&](const Walked& w) { return hasChild(w, [](const Walked& c) { return c.age < 2; }); },
       {"Ann"}, "children count 1 5 [age 18]"},
      {"select x from x in PersonExtent, c in x.children where x.age > 50 or c.age < 2",
       [&](NxGenericQuery& q) {
         (void)q.SetBoolOp(NxOR);
         Age(q, 50, NxCMP_GT);
         // The sub-query is the second operand of the "or". Gus is found by age alone and Ann by
         // her child under 2, so the answer needs both branches.
         auto sub = Hand();
         Age(*sub, 2, NxCMP_LT);
         Through(q, kChildren, std::move(sub), 1, NxCMP_GTE);
       },
       [&](const Walked& w) {
         return w.age > 50 || hasChild(w, [](const Walked& c) { return c.age < 2; });
       },
       {"Ann", "Gus"}, "or age 20 children count 1 5 [age 18]"},
      // c declared and not named: its sub-query (empty, run as true) exists.
      {"select x from x in PersonExtent, c in x.children",
       [&](NxGenericQuery& q) { Through(q, kChildren, Hand(), 1, NxCMP_GTE); },
       [](const Walked& w) { return !w.children.empty(); }, {"Ann", "Bob", "Gus"},
       "children count 1 5 [true]"},
      {"select x from x in PersonExtent, c in x.children, g in c.children",
       [&](NxGenericQuery& q) {
         // Built from the inside out: the condition for g goes into the sub-query for c, and that
         // one into the query for x. Only Gus has a child who has children.
         auto sub = Hand();
         Through(*sub, kChildren, Hand(), 1, NxCMP_GTE);
         Through(q, kChildren, std::move(sub), 1, NxCMP_GTE);
       },
       [&](const Walked& w) {
         return hasChild(w, [](const Walked& c) { return !c.children.empty(); });
       },
       {"Gus"}, "children count 1 5 [children count 1 5 [true]]"},
  };
  for (const Row& r : rows) {
    // A new analysis for each row, so that no symbols, errors or queries of an earlier text can
    // reach the next one.
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run(r.text), 0) << r.text << "\n" << a.Message();
    HandQuery hand = Hand();
    r.hand(*hand);
    const std::vector<u32> want = Where(r.walk);
    // Sorted, because a statement without "order by" is not checked for its order here.
    EXPECT_EQ(Sorted(InOrder(a.handle)), want) << r.text;
    EXPECT_EQ(Sorted(RunHand(hand.get())), want) << r.text;
    // Ties the walk itself to fixed names. Without it, an empty or wrong walk could agree with an
    // equally wrong query.
    EXPECT_EQ(Names(want), r.names) << r.text;
    // The printed form holds members, operators and counts but not the compared values, so this
    // checks the shape of the query; the ids above check its effect.
    EXPECT_EQ(Describe(a.analyser.runQuery), r.query) << r.text;
    EXPECT_EQ(Describe(hand.get()), r.query) << r.text;
  }
}

TEST_F(AnalyserTest, TheResultTypeChoosesTheSetTheQueryRunsInto) {
  for (NxOqlResultType kind : {NxOQL_ONDEMAND_SET, NxOQL_OBJECT_SET}) {
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run("select x from x in PersonExtent where x.age > 30", kind), 0) << a.Message();
    ASSERT_NE(a.handle, nullptr);
    // The on-demand cast must succeed for the on-demand kind and must answer null for the object
    // set. InOrder then reads either kind, so the names are the same in both rounds.
    EXPECT_EQ(a.handle->cast2NxOnDemandSet() != nullptr, kind == NxOQL_ONDEMAND_SET);
    EXPECT_EQ(Names(Sorted(InOrder(a.handle))),
              (std::vector<std::string>{"Ann", "Bob", "Fay", "Gus"}));
  }
}

TEST_F(AnalyserTest, OrderByPutsSortMembersAndTheResultComesInOrder) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x from x in PersonExtent order by x.name desc, x.age"), 0)
      << a.Message();
  // Pointers into walked_ stay valid, since nothing is added to the map after SetUp.
  std::vector<const Walked*> people;
  for (const auto& [id, w] : walked_) people.push_back(&w);
  std::sort(people.begin(), people.end(), [](const Walked* l, const Walked* r) {
    // Name descending, and age ascending where names are equal, as the order clause says.
    return l->name != r->name ? l->name > r->name : l->age < r->age;
  });
  std::vector<u32> want;
  for (const Walked* w : people) want.push_back(w->id);
  // Compared without Sorted: the order is what this test is about.
  EXPECT_EQ(InOrder(a.handle), want);
  auto hand = Hand();
  (void)hand->SetBoolOp(NxAND);
  (void)hand->SetBoolOp(NxAND);
  // Sort members are operands in the queue like conditions. Two sort members and the constant true
  // make three operands, so two ANDs stand in front. The sort operator 1 is descending and 0 is
  // ascending.
  ASSERT_EQ(hand->PutSortMember(personId_, kName, NxSTRING_T, 1, static_cast<NxSortOp>(1), -1, -1, 0), 0);
  ASSERT_EQ(hand->PutSortMember(personId_, kAge, Nx4B_T, 1, static_cast<NxSortOp>(0), -1, -1, 0), 0);
  (void)hand->SetConstant(1);
  EXPECT_EQ(RunHand(hand.get()), want);
  EXPECT_EQ(QueueOf(a.analyser.runQuery), QueueOf(hand.get()));
}

// ---- Constant conditions --------------------------------------------------

// A constant part decides the condition or drops out before any member
// condition is built: the query run holds only what is left.
TEST_F(AnalyserTest, ConstantPartsFoldBeforeAnyConditionIsBuilt) {
  struct Row {
    const char* where;
    std::function<void(NxGenericQuery&)> hand;
    std::vector<std::string> names;
  };
  const std::vector<std::string> all = {"Ann", "Bob", "Cid", "Dee", "Fay", "Gus"};
  // For "x.age > 30 and true or false", the "and" drops its true part and leaves the comparison,
  // then the "or" drops its false part, so one condition remains. With "and 1 = 2" the false part
  // decides the whole, and the comparison with x.age is gone from the query.
  const Row rows[] = {
      {"1 = 1", [](NxGenericQuery& q) { (void)q.SetConstant(1); }, all},
      {"x.age > 3 and 1 = 2", [](NxGenericQuery& q) { (void)q.SetConstant(0); }, {}},
      {"x.age > 3 or 1 = 2", [&](NxGenericQuery& q) { Age(q, 3, NxCMP_GT); },
       {"Ann", "Bob", "Cid", "Fay", "Gus"}},
      {"x.age > 30 and true or false", [&](NxGenericQuery& q) { Age(q, 30, NxCMP_GT); },
       {"Ann", "Bob", "Fay", "Gus"}},
      {"1 = 2 or x.age < 2 and true", [&](NxGenericQuery& q) { Age(q, 2, NxCMP_LT); }, {"Dee"}},
      // `not` of a constant is the negated constant.
      {"not (1 = 2)", [](NxGenericQuery& q) { (void)q.SetConstant(1); }, all},
      {"x.age > 3 and not (1 = 1)", [](NxGenericQuery& q) { (void)q.SetConstant(0); }, {}},
      {"not (x.age > 30)",
       [&](NxGenericQuery& q) {
         (void)q.SetBoolOp(NxNOT);
         // The negation stays an operator in the query, since its operand is not constant. The
         // comparison under it keeps its own code and is not turned into less-or-equal.
         Age(q, 30, NxCMP_GT);
       },
       {"Cid", "Dee"}},
  };
  for (const Row& r : rows) {
    Analysis a(base_, 1);
    const std::string text = std::string("select x from x in PersonExtent where ") + r.where;
    ASSERT_EQ(a.Run(text), 0) << r.where << "\n" << a.Message();
    EXPECT_EQ(Names(Sorted(InOrder(a.handle))), r.names) << r.where;
    HandQuery hand = Hand();
    r.hand(*hand);
    // Compares the whole queues, so a leftover constant or an operator without need would show
    // even when the answer is right.
    EXPECT_EQ(QueueOf(a.analyser.runQuery), QueueOf(hand.get())) << r.where;
  }
}

// ---- Operator codes ----------------------------------------------------------

// Each configuration in a child of its own: the flag is read once, at the
// first comparison of the process.
TEST(AnalyserOperators, TheComparisonFlagFollowsTheConfigurationOnce) {
  // The flag cannot be read again once it is set, so in a process that has compared already the
  // configurations below could not take effect. This test uses no fixture and opens its databases
  // only inside the children.
  if (NxOqlComparisonFlag() != -1) GTEST_SKIP() << "this process has compared already";
  struct Config {
    const char* text;
    int flag;
  };
  // A missing setting and the value 0 both give the flag 16; the value 1 gives 0. So "x.age >= 3"
  // is expected as 5 + 16 = 21 under the first two and as plain 5 under the last.
  const Config configs[] = {{"", 16}, {"oqlODMG12=0\n", 16}, {"oqlODMG12=1\n", 0}};
  for (const Config& c : configs) {
    // The child reports by a number alone: 0 for success, 100 for a database that did not open,
    // 101 for a flag set too early, 102 for a wrong flag at the end. 110 + i means that case i
    // failed to run, and 120 + i that it gave a wrong operator. With six cases the ranges do not
    // meet; more than ten would make them overlap.
    const int got = oqltest::InChild([&]() {
      oqltest::OqlDatabase db(c.text);
      if (db.result() != 0) return 100;
      if (NxOqlComparisonFlag() != -1) return 101;
      struct Case {
        const char* where;
        int op;
      };
      // "like" is the one case without the flag. In the last case the literal stands on the left,
      // so the operator is mirrored: 3 > x.age is put as x.age < 3.
      const Case cases[] = {
          {"x.name = \"Ann\"", NxCMP_EQ + c.flag},
          {"x.name like \"A*\"", NxCMP_EQ},
          {"x.name =<ic> \"ann\"", NxCMP_EQ + c.flag + NxCMP_IGNORECASE},
          {"x.age >= 3", NxCMP_GTE + c.flag},
          {"x.age <> 3", NxCMP_NEQ + c.flag},
          {"3 > x.age", NxCMP_LT + c.flag},
      };
      for (size_t i = 0; i < std::size(cases); ++i) {
        Analysis a(db.base(), 1);
        if (a.Run(std::string("select x from x in PersonExtent where ") + cases[i].where) != 0) {
          return 110 + static_cast<int>(i);
        }
        if (FirstOperator(a.analyser.runQuery) != cases[i].op) return 120 + static_cast<int>(i);
      }
      // Checked after all cases, so it also shows that the later comparisons left the flag as it
      // was.
      return NxOqlComparisonFlag() == c.flag ? 0 : 102;
    });
    EXPECT_EQ(got, 0) << "configuration \"" << c.text << "\"";
  }
}

TEST_F(AnalyserTest, ComparisonsTheKernelQueryCannotTakeAreRefused) {
  struct Row {
    const char* text;
    const char* detail;
  };
  // In the first row both sides are members, in the second one side is itself a comparison. A
  // member condition takes one member and one value, so neither can be put into the query.
  const Row rows[] = {
      {"select x from x in PersonExtent, y in PersonExtent where x.age > y.age",
       "the expression \"x.age\" can only be compared to a literal or parameter"},
      {"select x from x in PersonExtent where (x.age > 3) = true",
       "true or false can not be used in a comparison expression"},
  };
  for (const Row& r : rows) {
    Analysis a(base_, 1);
    EXPECT_EQ(a.Run(r.text), ERR_OQL_QUERY_COND) << r.text;
    EXPECT_NE(a.Message().find(r.detail), std::string::npos) << a.Message();
  }
}

// ---- The organizer ---------------------------------------------------------------

TEST_F(AnalyserTest, TheConditionIsReorganisedByRangeVariable) {
  struct Row {
    const char* text;
    int kind;  // of the statement afterwards
    const char* where;
  };
  // c reaches its objects through x, so x is the outer variable and its parts must come first in
  // every row.
  const char* kFrom = "select x from x in PersonExtent, c in x.children";
  // Without a condition, c gets a bare part, which stands alone under an "and". When x.age is the
  // only part, c is added behind it. When c.age is the only part, nothing is added, since x is not
  // declared over a path and needs no part of its own. The two rows that name both variables
  // differ in written order but end with the same shape.
  const Row rows[] = {
      {"", OQL_sfw, "and(c)"},
      {" where x.age > 3", OQL_sfw, "and(greater_then(path_expr(x,age),3),c)"},
      {" where x.age > 3 and c.age < 2", OQL_sfw,
       "and(greater_then(path_expr(x,age),3),less_then(path_expr(c,age),2))"},
      {" where c.age < 2 and x.age > 3", OQL_sfw,
       "and(greater_then(path_expr(x,age),3),less_then(path_expr(c,age),2))"},
      {" where c.age < 2", OQL_sfw, "less_then(path_expr(c,age),2)"},
      {" order by x.name", OQL_sfwg, "and(c)"},
  };
  for (const Row& r : rows) {
    Analysis a(base_, 1);
    const std::string text = std::string(kFrom) + r.text;
    ASSERT_EQ(a.Run(text), 0) << text << "\n" << a.Message();
    // An "order by" clause makes the statement a node of the kind OQL_sfwg; its condition is still
    // reorganised in the same way.
    EXPECT_EQ(a.Statement()->kind, r.kind) << text;
    EXPECT_EQ(a.WhereShape(), r.where) << text;
  }
  // Without declarations over paths a condition stays as it was.
  Analysis plain(base_, 1);
  ASSERT_EQ(plain.Run("select x from x in PersonExtent where x.age > 3"), 0);
  // No variable here is declared over a path, so the comparison is not even wrapped in an "and".
  EXPECT_EQ(plain.WhereShape(), "greater_then(path_expr(x,age),3)");
  // Only the innermost of a chain of declarations gets a bare condition.
  Analysis chain(base_, 1);
  ASSERT_EQ(chain.Run("select x from x in PersonExtent, c in x.children, g in c.children"), 0);
  // c needs no part of its own, because the path of g goes through c, and the sub-query for g
  // brings the one for c with it.
  EXPECT_EQ(chain.WhereShape(), "and(g)");
}

// ---- Levels and relations ------------------------------------------------------------

TEST_F(AnalyserTest, LevelsCountTheAssociationsOutward) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x from x in PersonExtent, c in x.children, g in c.children "
                  "where g.age < 2"),
            0)
      << a.Message();
  NxSymbol* x = a.Symbol("x");
  NxSymbol* c = a.Symbol("c");
  NxSymbol* g = a.Symbol("g");
  ASSERT_TRUE(x != nullptr && c != nullptr && g != nullptr);
  // The level is the number of steps outward: g is declared over c, and c over x, which gives 2, 1
  // and 0.
  EXPECT_EQ(x->level, 0);
  EXPECT_EQ(c->level, 1);
  EXPECT_EQ(g->level, 2);

  // The statement's associations, as its from clause made them.
  NxOqlTreeNode* from = a.Statement()->Son(1);
  NxOqlAnalyser& an = a.analyser;
  // Sons count from 0, so sons 1 and 2 of the from clause declare c and g, and son 1 of a
  // declaration is its path. The list owns what is inserted, so the test deletes nothing.
  an.assocs->Insert(new NxSymbolAssoc(g, c, from->Son(2)->Son(1)), VLIST_BACK);
  an.assocs->Insert(new NxSymbolAssoc(c, x, from->Son(1)->Son(1)), VLIST_BACK);
  // Has no association, so it shares no root with x, c or g.
  NxSymbol* y = a.parse.tree.symbolTable->InstallSymbol("y", x->type, 0, 1);
  EXPECT_EQ(an.GetQueryLevel(g), 2);
  // Going outward from g gives c and then x. The first symbol met on both ways is c itself,
  // whichever of the two is passed first.
  EXPECT_EQ(an.GetCommonParentSymbol(c, g), c);
  EXPECT_EQ(an.GetCommonParentSymbol(g, c), c);
  EXPECT_EQ(an.GetCommonParentSymbol(g, x), x);
  // Two variables without a common root answer null, which is how unrelated variables are told
  // apart.
  EXPECT_EQ(an.GetCommonParentSymbol(x, y), nullptr);
  // A null second symbol answers the first one, so a search can start with nothing found yet.
  EXPECT_EQ(an.GetCommonParentSymbol(g, nullptr), g);
  // The order of the arguments counts: g is reached from x, but x is not reached from g.
  EXPECT_EQ(an.IsSym2FromSym1(x, g), 1);
  EXPECT_EQ(an.IsSym2FromSym1(g, x), 0);
  // A cast stands for its source: its level is the source's, and a level
  // given to it is written through the whole chain.
  NxSymbol* cast = a.parse.tree.symbolTable->InstallSymbol("(Person)c", x->type, 0, 1);
  // Must be set before the calls below, as the cast has no association of its own and is placed
  // through its source.
  cast->sourceSymbol = c;
  EXPECT_EQ(an.GetQueryLevel(cast), 1);
  // The answer is the cast that was passed in, not the source symbol behind it.
  EXPECT_EQ(an.GetCommonParentSymbol(cast, g), cast);
  // Comes last because it also overwrites the level of c, which the checks above depend on.
  NxOqlAnalyser::SetLevel(cast, 7);
  EXPECT_EQ(cast->level, 7);
  EXPECT_EQ(c->level, 7);
}

// ---- Refusals and their messages -------------------------------------------------------

TEST_F(AnalyserTest, RefusalsCarryTheirCodesAndMessages) {
  struct Row {
    const char* text;
    int code;
    const char* message;
  };
  // Each record is one line with its code. The first gives the general text of the code, and those
  // after it go from the innermost cause outward to the statement, so the last line is often
  // "select .. from .. where ..".
  const Row rows[] = {
      {"", ERR_OQL_SYNTAX_ERROR,
       "# -3003 : syntax error\n# -3003 : empty OQL string not supported\n"},
      {"select p from x in PersonExtent, p in x.children", ERR_OQL_NOT_SUPPORTED,
       "# -3001 : function not supported yet\n"
       "# -3001 : selection of collection-members not supported in the current Karvelo-OQL "
       "version\n"
       "# -3001 : handling identifier 'p'\n"
       "# -3001 : select .. from .. where ..\n"},
      {"select distinct x.name from x in PersonExtent", ERR_OQL_NOT_SUPPORTED,
       "# -3001 : function not supported yet\n"
       "# -3001 : keyword \"distinct\" is not implemented for member projections\n"},
      {"max(select x.age from x in PersonExtent)", ERR_OQL_NOT_SUPPORTED,
       "# -3001 : function not supported yet\n# -3001 : function max()\n"},
      {"(select x from x in PersonExtent) union (select y from y in PersonExtent)",
       ERR_OQL_NOT_SUPPORTED, "# -3001 : function not supported yet\n# -3001 : set operator union\n"},
      {"select x from x in PersonExtent, y in PersonExtent where y.age > 3 order by x.name",
       ERR_OQL_AMBIGUOUS_COND,
       "# -3046 : condition is ambiguous\n"
       "# -3046 : a query ambiguity has been detected between the identifiers 'x' of type "
       "'Person()' and 'y' of type 'Person()'. Please try to formulate the OQL query in a "
       "different way.\n"
       "# -3046 : select .. from .. where ..\n"},
      // The type check has reported the key already; the analyser names it.
      {"select x from x in PersonExtent order by x.children", ERR_OQL_ILLEGAL_TYPE,
       "# -3002 : illegal type\n"
       "# -3005 : type error: function sort() ascending: identifier 'x.children' in ORDER BY "
       "clause must be of a basic or reference type (like string or o_4b)\n"
       "# -3005 : type error: function sort(): identifier '__sortAsc_3' in ORDER BY clause is of "
       "an unknown type\n"
       "# -3002 : : the expression 'x.children' is of collection type and is not allowed in the "
       "ORDER BY clause\n"
       "# -3002 : building Karvelo sort query\n"
       "# -3002 : select .. from .. where ..\n"},
  };
  for (const Row& r : rows) {
    Analysis a(base_, 1);
    EXPECT_EQ(a.Run(r.text), r.code) << r.text;
    // The full text is compared, so a change in the wording, the number or the order of the
    // records fails here.
    EXPECT_EQ(a.Message(), r.message) << r.text;
  }
}

// ---- Filters over a receiver class ----------------------------------------------------

// An extent of Person that counts the queries run on it and the objects
// read from it.
class CountingExtent : public NxAllSet {
 public:
  // Counts and then forwards each call to the base class, so the answers are those of the ordinary
  // extent. The using declaration below keeps the base's other Query overloads visible, which the
  // override would hide.
  explicit CountingExtent(NxBase* base) : NxAllSet(base, nullptr) {}
  using NxAllSet::Query;
  // Names the class whose objects this extent holds; the constructor is given none.
  const NxClassIdentifier& GetDescIdentifier() const override {
    return oqltest::Person::Identifier();
  }
  int Query(NxBasicQuery* query, NxObjectSet* result, const NxLockSpec* lock,
            const NxWatchSpec* watch, const NxParameterSet* parameters) override {
    ++queries;
    return NxAllSet::Query(query, result, lock, watch, parameters);
  }
  int baseGet(NxObject** out, int pos, NxSeekMode mode, const NxLockSpec* lock,
              const NxWatchSpec* watch) override {
    // Reads are counted both here and in odGet, since an object can be fetched by either way. A
    // count of 0 therefore means that neither was used.
    ++reads;
    return NxAllSet::baseGet(out, pos, mode, lock, watch);
  }
  int odGet(NxOnDemand& out, int pos, NxSeekMode mode, const NxLockSpec* lock,
            const NxWatchSpec* watch) override {
    ++reads;
    return NxAllSet::odGet(out, pos, mode, lock, watch);
  }
  int queries = 0;
  int reads = 0;
};

TEST_F(AnalyserTest, AFilterSelectsFromTheReceiverWithThis) {
  CountingExtent receiver(base_);
  Analysis a(base_, 1);
  ASSERT_EQ(a.Filter("this.age > 30", &receiver), 0) << a.Message();
  EXPECT_EQ(Names(Sorted(InOrder(a.handle))),
            (std::vector<std::string>{"Ann", "Bob", "Fay", "Gus"}));
  // Shows that the filter ran as one query on the receiver itself and not on another extent of
  // Person.
  EXPECT_EQ(receiver.queries, 1);
  HandQuery age = Hand();
  Age(*age, 30, NxCMP_GT);
  // "this" leaves no trace in the query: the filter gives the same queue as a plain condition on
  // the age.
  EXPECT_EQ(QueueOf(a.analyser.runQuery), QueueOf(age.get()));

  // Folded to false: the query run is the constant, no member compared.
  Analysis none(base_, 1);
  // The false part decides the "and", so nothing of this.age reaches the query, yet the run still
  // succeeds and answers with nothing.
  ASSERT_EQ(none.Filter("this.age > 30 and 1 = 2", &receiver), 0) << none.Message();
  EXPECT_TRUE(InOrder(none.handle).empty());
  HandQuery never = Hand();
  (void)never->SetConstant(0);
  EXPECT_EQ(QueueOf(none.analyser.runQuery), QueueOf(never.get()));

  Analysis without(base_, 1);
  // Refused although the condition would fold to true: a filter must name the receiver.
  EXPECT_EQ(without.Filter("1 = 1", &receiver), ERR_OQL_SYNTAX_ERROR);
  EXPECT_EQ(without.Message(),
            "# -3003 : syntax error\n# -3003 : The query string must contain 'this'\n");
}

// ---- Generate-only ------------------------------------------------------------------------

TEST_F(AnalyserTest, GenerateOnlyHandsOverTheQueryWithItsSubQueriesUnrun) {
  CountingExtent receiver(base_);
  // The flag 0 generates the query and stops. No handle is made and the receiver is neither
  // queried nor read.
  Analysis filter(base_, 0);
  ASSERT_EQ(filter.Filter("this.age > 30", &receiver), 0) << filter.Message();
  EXPECT_EQ(filter.handle, nullptr);
  EXPECT_EQ(receiver.queries, 0);
  EXPECT_EQ(receiver.reads, 0);
  // The query now belongs to this test. The HandQuery frees it with its sub-queries, which would
  // be a double delete if the analyser kept it too.
  HandQuery handed(static_cast<NxGenericQuery*>(filter.analyser.runQuery));
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(Names(Sorted(RunHand(handed.get()))),
            (std::vector<std::string>{"Ann", "Bob", "Fay", "Gus"}));

  Analysis a(base_, 0);
  ASSERT_EQ(a.Run("select x from x in PersonExtent, c in x.children, g in c.children "
                  "where g.age < 2 or c.age > 11"),
            0)
      << a.Message();
  EXPECT_EQ(a.handle, nullptr);
  // The creator keeps none of its queries: the chain is the caller's.
  for (VListObj* at = a.analyser.creator.queries.first; at != nullptr; at = at->next) {
    // The entries of the list remain, but each has let go of its query, so the creator will not
    // delete what the caller now owns.
    EXPECT_EQ(static_cast<NxQueryListObj*>(at)->query, nullptr);
  }
  HandQuery chain(static_cast<NxGenericQuery*>(a.analyser.runQuery));
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(chain->GetNext(), nullptr) << "the sub-queries are chained";
  // Reset before the chain is run: the handed-over queries must not depend on anything the
  // analyser drops here.
  a.analyser.Reset();
  // Persons with a child older than 11 or a grandchild younger than 2.
  EXPECT_EQ(Names(Sorted(RunHand(chain.get()))), (std::vector<std::string>{"Ann", "Bob", "Gus"}));
}

// ---- Constant arithmetic and count ------------------------------------------------------

TEST_F(AnalyserTest, ConstantArithmeticFoldsIntoTheValueTheMemberIsComparedWith) {
  struct Row {
    const char* where;
    std::function<void(NxGenericQuery&)> hand;
    std::function<bool(const Walked&)> walk;
    const char* query;
  };
  // "-2 + 2 * 20 mod 7" is worked from left to right among "*" and "mod": 2 * 20 = 40, 40 mod 7 =
  // 5, and -2 + 5 = 3. If "mod" were taken first the value would be 10. An expression with
  // constants on both sides, such as 2 * 3 < 4, folds further, to a constant condition.
  const Row rows[] = {
      {"2 + 3 > 4", [](NxGenericQuery& q) { (void)q.SetConstant(1); },
       [](const Walked&) { return true; }, "true"},
      {"2 * 3 < 4", [](NxGenericQuery& q) { (void)q.SetConstant(0); },
       [](const Walked&) { return false; }, "false"},
      {"x.age > 10 - 4", [&](NxGenericQuery& q) { Age(q, 6, NxCMP_GT); },
       [](const Walked& w) { return w.age > 6; }, "age 20"},
      {"x.age > -2 + 2 * 20 mod 7", [&](NxGenericQuery& q) { Age(q, 3, NxCMP_GT); },
       [](const Walked& w) { return w.age > 3; }, "age 20"},
      {"x.age < 84 / 2", [&](NxGenericQuery& q) { Age(q, 42, NxCMP_LT); },
       [](const Walked& w) { return w.age < 42; }, "age 18"},
      {"x.salary > -2.5",
       [&](NxGenericQuery& q) {
         // The member is a double, so the value must be one as well and go with the type code
         // NxDOUBLE_T.
         const double v = -2.5;
         Member(q, kSalary, NxDOUBLE_T, &v, Op(NxCMP_GT));
       },
       [](const Walked& w) { return w.salary > -2.5; }, "? 20"},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("select x from x in PersonExtent where ") + r.where;
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run(text), 0) << text << "\n" << a.Message();
    HandQuery hand = Hand();
    r.hand(*hand);
    const std::vector<u32> want = Where(r.walk);
    EXPECT_EQ(Sorted(InOrder(a.handle)), want) << text;
    EXPECT_EQ(Sorted(RunHand(hand.get())), want) << text;
    EXPECT_EQ(Describe(a.analyser.runQuery), r.query) << text;
    // Needed beside the printed form, which shows "age 20" for x.age > 6 and x.age > 3 alike.
    EXPECT_EQ(QueueOf(a.analyser.runQuery), QueueOf(hand.get())) << text;
  }
}

TEST_F(AnalyserTest, ArithmeticOnAMemberOrByZeroIsRefusedWithItsRecord) {
  struct Row {
    const char* where;
    int code;
    const char* message;
  };
  // Only constants can be folded, so a sum that contains a member has no value to compare with. In
  // the second row both numbers are constant, and the folding itself fails.
  const Row rows[] = {
      {"x.age + 1 > 5", ERR_OQL_ILLEGAL_TYPE,
       "# -3002 : illegal type\n# -3002 : handling arithmetic operator\n"
       "# -3002 : handling comparison\n# -3002 : select .. from .. where ..\n"},
      {"x.age > 7 / 0", ERR_OQL_DIV_BY_ZERO,
       "# -3041 : division by zero\n# -3041 : handling arithmetic operator\n"
       "# -3041 : handling comparison\n# -3041 : select .. from .. where ..\n"},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("select x from x in PersonExtent where ") + r.where;
    Analysis a(base_, 1);
    EXPECT_EQ(a.Run(text), r.code) << text;
    EXPECT_EQ(a.Message(), r.message) << text;
    // A refused statement must leave no result behind for the caller to delete.
    EXPECT_EQ(a.handle, nullptr) << text;
  }
}

TEST_F(AnalyserTest, ACountOfAPathBecomesTheSubQuerysCountCondition) {
  struct Row {
    const char* where;
    u32 count;
    u16 op;
    std::function<bool(const Walked&)> walk;
  };
  // The number compared with becomes the count of an empty sub-query on the member. "1 <
  // count(x.children)" is mirrored to "greater than 1", so it gives the same query as the first
  // row. Under "not", persons without children match as well, since 0 is not more than 1.
  const Row rows[] = {
      {"count(x.children) > 1", 1, NxCMP_GT, [](const Walked& w) { return w.children.size() > 1; }},
      {"count(x.children) > 2", 2, NxCMP_GT, [](const Walked& w) { return w.children.size() > 2; }},
      {"count(x.children) >= 1", 1, NxCMP_GTE,
       [](const Walked& w) { return !w.children.empty(); }},
      {"1 < count(x.children)", 1, NxCMP_GT, [](const Walked& w) { return w.children.size() > 1; }},
      {"not (count(x.children) > 1)", 1, NxCMP_GT,
       [](const Walked& w) { return w.children.size() <= 1; }},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("select x from x in PersonExtent where ") + r.where;
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run(text), 0) << text << "\n" << a.Message();
    HandQuery hand = Hand();
    // True when the text starts with "not". The operator must be put before the sub-query, because
    // the queue is in prefix order.
    if (std::string(r.where).rfind("not", 0) == 0) (void)hand->SetBoolOp(NxNOT);
    // The count operator carries the comparison flag here, because it comes from a comparison in
    // the text. The one for a range variable does not.
    Through(*hand, kChildren, Hand(), r.count, Op(r.op));
    const std::vector<u32> want = Where(r.walk);
    EXPECT_EQ(Sorted(InOrder(a.handle)), want) << text;
    EXPECT_EQ(Sorted(RunHand(hand.get())), want) << text;
    EXPECT_EQ(Describe(a.analyser.runQuery), Describe(hand.get())) << text;
  }
}

TEST_F(AnalyserTest, ExistsAndForAllOverAMemberAreSubQueriesWithTheirCounts) {
  auto children = [this](const Walked& w, const std::function<bool(const Walked&)>& c, bool all) {
    auto holds = [&](u32 id) { return c(At(id)); };
    // all_of is true for no children, so "for all" holds for a person without any, and "not (for
    // all ...)" leaves such a person out.
    return all ? std::all_of(w.children.begin(), w.children.end(), holds)
               : std::any_of(w.children.begin(), w.children.end(), holds);
  };
  auto older = [](const Walked& c) { return c.age > 10; };
  struct Row {
    const char* where;
    bool negated;
    u32 count;
    u16 countOp;
    std::function<bool(const Walked&)> walk;
  };
  // "exists" is count 1 with NxCMP_GTE, and "for all" is the count 0xFFFFFFFF with NxCMP_EQ;
  // neither operator carries the comparison flag. A negated form keeps the count of its positive
  // form and gets a NOT in front.
  const Row rows[] = {
      {"exists c in x.children: c.age > 10", false, 1, NxCMP_GTE,
       [&](const Walked& w) { return children(w, older, false); }},
      {"for all c in x.children: c.age > 10", false, 0xFFFFFFFFu, NxCMP_EQ,
       [&](const Walked& w) { return children(w, older, true); }},
      {"not exists c in x.children: c.age > 10", true, 1, NxCMP_GTE,
       [&](const Walked& w) { return !children(w, older, false); }},
      {"not (for all c in x.children: c.age > 10)", true, 0xFFFFFFFFu, NxCMP_EQ,
       [&](const Walked& w) { return !children(w, older, true); }},
      {"exists(x.children)", false, 1, NxCMP_GTE,
       [](const Walked& w) { return !w.children.empty(); }},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("select x from x in PersonExtent where ") + r.where;
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run(text), 0) << text << "\n" << a.Message();
    HandQuery hand = Hand();
    if (r.negated) (void)hand->SetBoolOp(NxNOT);
    HandQuery sub = Hand();
    // The row "exists(x.children)" has no condition on c, so its sub-query stays empty and any
    // child is enough.
    if (std::string(r.where).find("c.age") != std::string::npos) Age(*sub, 10, NxCMP_GT);
    Through(*hand, kChildren, std::move(sub), r.count, r.countOp);
    const std::vector<u32> want = Where(r.walk);
    EXPECT_EQ(Sorted(InOrder(a.handle)), want) << text;
    EXPECT_EQ(Sorted(RunHand(hand.get())), want) << text;
    EXPECT_EQ(Describe(a.analyser.runQuery), Describe(hand.get())) << text;
  }
}

TEST_F(AnalyserTest, ExistsAndForAllOverAnExtentRunTheirOwnQueryAndDecideTheCondition) {
  struct Row {
    const char* where;
    bool holds;
    const char* query;
  };
  // These conditions do not depend on x, so they have one answer for the whole statement. It is
  // found by a query of its own and then folded like a constant: alone it gives "true" or "false",
  // and in an "and" a true part drops out and leaves "age 20". "y.age > 1" fails for all because
  // of Dee, the one person under 2.
  const Row rows[] = {
      {"exists y in PersonExtent: y.age > 60", true, "true"},
      {"exists y in PersonExtent: y.age > 80", false, "false"},
      {"for all y in PersonExtent: y.age > 0", true, "true"},
      {"for all y in PersonExtent: y.age > 1", false, "false"},
      {"x.age > 40 and exists y in PersonExtent: y.rank = 3", true, "age 20"},
      {"x.age > 40 and not (exists y in PersonExtent: y.rank = 4)", true, "age 20"},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("select x from x in PersonExtent where ") + r.where;
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run(text), 0) << text << "\n" << a.Message();
    const bool memberToo = std::string(r.where).find("x.age > 40") != std::string::npos;
    // When the extent condition fails, nobody is selected. When it holds, the age alone decides,
    // if the row has one.
    const std::vector<u32> want =
        Where([&](const Walked& w) { return r.holds && (!memberToo || w.age > 40); });
    EXPECT_EQ(Sorted(InOrder(a.handle)), want) << text;
    EXPECT_EQ(Describe(a.analyser.runQuery), r.query) << text;
  }
}

TEST_F(AnalyserTest, AConstantConditionDecidesExistsAndIsRefusedInForAll) {
  Analysis none(base_, 1);
  ASSERT_EQ(none.Run("select x from x in PersonExtent where exists c in x.children: 1 = 2"), 0)
      << none.Message();
  EXPECT_TRUE(InOrder(none.handle).empty());
  // No child can satisfy 1 = 2, so the whole condition folds to false and no sub-query is built.
  EXPECT_EQ(Describe(none.analyser.runQuery), "false");

  Analysis all(base_, 1);
  // "for all" does not fold this way. A constant under it is refused, even though the same
  // constant is accepted under "exists" above.
  EXPECT_EQ(all.Run("select x from x in PersonExtent where for all c in x.children: 1 = 2"),
            ERR_OQL_NOT_SUPPORTED);
  EXPECT_NE(all.Message().find("a constant condition in for all"), std::string::npos)
      << all.Message();
  EXPECT_NE(all.Message().find("handling for all operator"), std::string::npos) << all.Message();
}

TEST_F(AnalyserTest, ABareVariableInAnExtentInsideAConditionIsAmbiguous) {
  Analysis a(base_, 1);
  // The variable stands for the person itself, and there is no member through which a sub-query
  // could be put.
  EXPECT_EQ(a.Run("select x from x in PersonExtent where x.age > 3 and x in PersonExtent"),
            ERR_OQL_AMBIGUOUS_COND);
  EXPECT_NE(a.Message().find(": The variable 'x' in statement 'x in PersonExtent' should be a "
                             "path expression or a variable for an embedded collection."),
            std::string::npos)
      << a.Message();
  EXPECT_EQ(a.handle, nullptr);
}

TEST_F(AnalyserTest, APathInAnExtentIsTheSubQueryThroughItsMember) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x from x in PersonExtent where x.spouse in PersonExtent"), 0)
      << a.Message();
  HandQuery hand = Hand();
  // The same form as for a path such as x.spouse.age, but with an empty sub-query: it is enough
  // that the reference leads to a person.
  Through(*hand, kSpouse, Hand(), 1, 0);
  const std::vector<u32> want = Where([](const Walked& w) { return w.spouse != 0; });
  EXPECT_EQ(Sorted(InOrder(a.handle)), want);
  EXPECT_EQ(Sorted(RunHand(hand.get())), want);
  EXPECT_EQ(Describe(a.analyser.runQuery), Describe(hand.get()));
}

TEST_F(AnalyserTest, ADefinedQueryIsTheSourceOfTheStatementsAfterIt) {
  Analysis a(base_, 1);
  // The second statement ranges over q, so its persons must satisfy both conditions. The hand
  // query puts them into one "and" over the extent.
  ASSERT_EQ(a.Run("define q as select x from x in PersonExtent where x.age > 30; "
                  "select y from y in q where y.rank = 2"),
            0)
      << a.Message();
  const std::vector<u32> want =
      Where([](const Walked& w) { return w.age > 30 && w.rank == 2; });
  HandQuery hand = Hand();
  (void)hand->SetBoolOp(NxAND);
  Age(*hand, 30, NxCMP_GT);
  const i16 two = 2;
  Member(*hand, kRank, Nx2B_T, &two, Op(NxCMP_EQ));
  EXPECT_EQ(Sorted(InOrder(a.handle)), want);
  EXPECT_EQ(Sorted(RunHand(hand.get())), want);
  EXPECT_EQ(Names(want), (std::vector<std::string>{"Ann", "Fay"}));

  // A lone define answers nothing; the name keeps the result.
  Analysis lone(base_, 1);
  ASSERT_EQ(lone.Run("define q as select x from x in PersonExtent;"), 0) << lone.Message();
  // There is no statement to answer, so no handle is given out. The result hangs on the symbol q,
  // where a later statement would find it.
  EXPECT_EQ(lone.handle, nullptr);
  NxSymbol* q = lone.Symbol("q");
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q->queryHandle, nullptr);
  EXPECT_EQ(q->queryHandle->GetNum(nullptr), kPersons);
}

TEST_F(AnalyserTest, ADefinedExtentIsTheClassesExtentUnderItsName) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("define extent People for Person; select x from x in People where x.age < 13"),
            0)
      << a.Message();
  EXPECT_EQ(Sorted(InOrder(a.handle)), Where([](const Walked& w) { return w.age < 13; }));
}

// ---- Member projections ----------------------------------------------------------------

// The strings a value set handle holds, sorted.
std::vector<std::string> Strings(NxOqlHandle* h) {
  std::vector<std::string> out;
  // The number of elements is not asked for: the loop ends at the first position where Get fails
  // or gives no element. A null handle gives an empty list.
  for (int i = 0; h != nullptr; ++i) {
    NxOqlHandle* element = nullptr;
    if (h->Get(element, i) != 0 || element == nullptr) break;
    EXPECT_EQ(element->GetTypeId(), static_cast<u8>(NxSTRING_T));
    // Copied into a string of its own before Unget gives the element back.
    out.emplace_back(static_cast<NxString*>(element->GetVoidPtr())->StrGet());
    EXPECT_EQ(h->Unget(element), 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AnalyserTest, AProjectionGivesTheValuesOfItsMember) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x.name from x in PersonExtent where x.age > 30"), 0) << a.Message();
  ASSERT_NE(a.handle, nullptr);
  EXPECT_EQ(a.handle->isNxSet(), 1);
  // Both sides are sorted and keep duplicates, so a name that came twice or was missing would
  // show.
  EXPECT_EQ(Strings(a.handle), Names(Where([](const Walked& w) { return w.age > 30; })));
  NxMetaType* desc = a.handle->GetDesc();
  ASSERT_NE(desc, nullptr);

  // The set's description is registered once: a second run finds it.
  Analysis again(base_, 1);
  ASSERT_EQ(again.Run("select x.name from x in PersonExtent"), 0) << again.Message();
  // Compares the pointers, not the contents: the second run must find the very description that
  // the first one registered.
  EXPECT_EQ(again.handle->GetDesc(), desc);
  EXPECT_EQ(again.handle->GetNum(nullptr), kPersons);

  // An empty result gives an empty set of the member's type.
  Analysis none(base_, 1);
  ASSERT_EQ(none.Run("select x.name from x in PersonExtent where x.age > 100"), 0)
      << none.Message();
  ASSERT_NE(none.handle, nullptr);
  EXPECT_EQ(none.handle->isNxSet(), 1);
  EXPECT_EQ(none.handle->GetNum(nullptr), 0);
  // The type of the set comes from the projected member, not from the values, so it is known even
  // when there are none.
  EXPECT_EQ(none.handle->GetDesc(), desc);
}

TEST_F(AnalyserTest, AProjectionThroughANullReferenceWarnsAndOmitsThePerson) {
  Analysis a(base_, 1);
  // A warning, not a failure: the code is not 0, but the handle is there and holds the values that
  // could be reached.
  EXPECT_EQ(a.Run("select x.spouse.name from x in PersonExtent"), WRN_OQL_NULL_REF_IN_PROJECTION)
      << a.Message();
  std::vector<std::string> want;
  for (const auto& [id, w] : walked_) {
    if (w.spouse != 0) want.push_back(At(w.spouse).name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Strings(a.handle), want);
  // Only Ann and Bob have a spouse, each other, so four of the six persons are left out.
  EXPECT_EQ(want, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_NE(a.Message().find("3003"), std::string::npos) << a.Message();
}

TEST_F(AnalyserTest, AProjectedReferenceGivesAReferenceSet) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x.spouse from x in PersonExtent where x.age > 40"), 0) << a.Message();
  ASSERT_NE(a.handle, nullptr);
  ASSERT_EQ(a.handle->isNxOnDemandSet(), 1);
  // The reference is the member's value: a person without spouse gives
  // the null reference (0).
  std::vector<u32> want;
  // Unlike x.spouse.name, the path stops at the reference and nothing is followed, so a null
  // reference is a value like any other and stays in the result.
  for (u32 id : Where([](const Walked& w) { return w.age > 40; })) want.push_back(At(id).spouse);
  EXPECT_EQ(Sorted(InOrder(a.handle)), Sorted(want));
  // The 0 comes first after sorting. The person at position 1 of the test family is Ann.
  EXPECT_EQ(Sorted(want), (std::vector<u32>{0, id_[1]})) << "Gus has none, Bob's is Ann";
}

TEST_F(AnalyserTest, AProjectedSetOfReferencesJoinsItsReferences) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x.children from x in PersonExtent where x.age > 40"), 0)
      << a.Message();
  ASSERT_NE(a.handle, nullptr);
  ASSERT_EQ(a.handle->isNxOnDemandSet(), 1);
  std::vector<u32> want;
  for (u32 id : Where([](const Walked& w) { return w.age > 40; })) {
    // The sets of all selected persons are joined into one flat list, not into a set of sets.
    for (u32 child : At(id).children) want.push_back(child);
  }
  EXPECT_EQ(Sorted(InOrder(a.handle)), Sorted(want));
  EXPECT_EQ(Names(want), (std::vector<std::string>{"Ann", "Cid"})) << "Gus's and Bob's children";
}

TEST_F(AnalyserTest, AProjectedEmbeddedObjectGivesASetOfItsValues) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x.address from x in PersonExtent where x.age > 30"), 0) << a.Message();
  ASSERT_NE(a.handle, nullptr);
  ASSERT_EQ(a.handle->isNxSet(), 1);
  std::vector<std::pair<int, int>> got;
  for (int i = 0;; ++i) {
    NxOqlHandle* element = nullptr;
    // Ends the loop at the first position past the last element, as in Strings.
    if (a.handle->Get(element, i) != 0 || element == nullptr) break;
    // An embedded object has no identity of its own in the base, so the element is a plain value
    // and not a reference.
    EXPECT_EQ(element->isNonPersistentObject(), 1);
    const auto* address = static_cast<const oqltest::Address*>(element->GetVoidPtr());
    ASSERT_NE(address, nullptr);
    got.emplace_back(address->zip, address->number);
    EXPECT_EQ(a.handle->Unget(element), 0);
  }
  std::sort(got.begin(), got.end());
  std::vector<std::pair<int, int>> want;
  // The walk does not record addresses, so the expected values come from the table the database
  // was filled from. There the number of an address is the age of its person.
  for (const auto& m : kFamily) {
    if (m.age > 30) want.emplace_back(oqltest::ZipOf(m), m.age);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A member inside the embedded object.
  Analysis zips(base_, 1);
  ASSERT_EQ(zips.Run("select x.address.zip from x in PersonExtent where x.rank = 1"), 0)
      << zips.Message();
  EXPECT_EQ(zips.handle->GetNum(nullptr), 2);
}

// ---- Long and deep conditions on a kernel thread ----------------------------------------

// Analyses and runs one text on a kernel worker thread with the standard
// stack.
class AnalysingThread : public NxThread {
 public:
  // The text is moved into the thread object, but base is only pointed to and must outlive the
  // thread.
  AnalysingThread(NxBase* base, std::string text, u16 runFlag = 1)
      : NxThread("analyse", "Test", 0), base_(base), text_(std::move(text)), runFlag_(runFlag) {}
  void* Work(void*) override {
    // The analysis lives on the worker's own stack and ends with Work. Everything the test wants
    // to see is therefore copied into the members first.
    Analysis a(base_, runFlag_);
    rc = a.Run(text_);
    message = a.Message();
    ids = ResultIds(a.handle);
    // Read before the block below destroys a handed-over query.
    queue = QueueOf(a.analyser.runQuery);
    if (runFlag_ == 0) {
      // Handed over: the caller's to destroy.
      HandQuery handed(static_cast<NxGenericQuery*>(a.analyser.runQuery));
    }
    return nullptr;
  }
  // Starts at -1, so a thread that never reached Work cannot pass for a successful run.
  int rc = -1;
  std::string message;
  std::vector<u32> ids;
  std::vector<u8> queue;

 private:
  NxBase* base_;
  std::string text_;
  u16 runFlag_;
};

int RunOnKernelThread(AnalysingThread& thread) {
  NxResourceWatcher running;
  thread.SetThreadCounter(&running);
  // Counter and stack size must be set before Start. Waiting makes sense only when the thread did
  // start. The value returned is that of Start; the result of the analysis is in thread.rc, so a
  // test has to check both.
  thread.SetStackSize(NxTHREAD_STACK_STANDARD);
  const int rc = thread.Start(nullptr);
  if (rc == 0) running.WaitForZero(0);
  return rc;
}

class AnalyserThreads : public AnalyserTest {};

// The conjunction, rebuilt by range variable, is a right-leaning chain:
// AND m1 AND m2 ... mn in the prefix queue.
TEST_F(AnalyserThreads, TwentyThousandConditionsJoinedByAndOnAKernelThread) {
  constexpr int kConditions = 20000;
  std::string text = "select x from x in PersonExtent where x.age > 30";
  HandQuery hand = Hand();
  // No person is as old as 101, so the added conditions exclude nobody and only make the chain
  // long.
  for (int i = 1; i < kConditions; ++i) text += " and x.age <> " + std::to_string(100 + i);
  (void)hand->SetBoolOp(NxAND);
  Age(*hand, 30, NxCMP_GT);
  for (int i = 1; i < kConditions; ++i) {
    // n conditions need n - 1 ANDs, and the first was put before the loop. For three conditions
    // the queue is AND m1 AND m2 m3, so the last one gets no AND before it.
    if (i < kConditions - 1) (void)hand->SetBoolOp(NxAND);
    Age(*hand, 100 + i, NxCMP_NEQ);
  }
  // Built and handed over unrun: the kernel's optimizer takes at most a
  // few dozen conditions on one member in one conjunction.
  AnalysingThread thread(base_, text, 0);
  ASSERT_EQ(RunOnKernelThread(thread), 0);
  ASSERT_EQ(thread.rc, 0) << thread.message;
  EXPECT_EQ(thread.queue, QueueOf(hand.get()));

  // 20,000 conditions of which 30 compare a member and the others fold
  // away: the conjunction runs and answers as the hand query does.
  std::string mixed = "select x from x in PersonExtent where x.age > 30";
  HandQuery members = Hand();
  (void)members->SetBoolOp(NxAND);
  Age(*members, 30, NxCMP_GT);
  // The multiples of 689 below 20,000 end at 29 * 689 = 19,981, which makes 29 conditions on the
  // age besides the first one.
  constexpr int kEvery = 689;  // 29 more member conditions
  for (int i = 1; i < kConditions; ++i) {
    if (i % kEvery != 0) {
      // "i = i" is constant and true, so it must vanish from the conjunction without leaving an
      // AND behind.
      mixed += " and " + std::to_string(i) + " = " + std::to_string(i);
      continue;
    }
    mixed += " and x.age <> " + std::to_string(100 + i);
    // Puts an AND only if another member condition follows. For the last one, 19,981 + 689 is past
    // the end, so none is put.
    if (i + kEvery < kConditions) (void)members->SetBoolOp(NxAND);
    Age(*members, 100 + i, NxCMP_NEQ);
  }
  AnalysingThread run(base_, mixed, 1);
  ASSERT_EQ(RunOnKernelThread(run), 0);
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(Names(Sorted(run.ids)), (std::vector<std::string>{"Ann", "Bob", "Fay", "Gus"}));
  EXPECT_EQ(Sorted(run.ids), Sorted(RunHand(members.get())));
  // Equal queues show that all the constant parts are gone and that the order of the remaining
  // ones was kept.
  EXPECT_EQ(run.queue, QueueOf(members.get()));
}

// x.age > 1 and (x.age > 1 or (x.age > 1 and (...))), levels deep.
std::string Nested(int levels) {
  std::string text = "select x from x in PersonExtent where x.age > 1";
  std::string tail;
  for (int i = 0; i < levels; ++i) {
    // The operators alternate, so each bracket holds a boolean node of the other kind and really
    // adds a level. For two levels the text is x.age > 1 and (x.age > 1 or (x.age > 1)). The
    // closing brackets are collected in tail and added at the end.
    text += i % 2 == 0 ? " and (x.age > 1" : " or (x.age > 1";
    tail += ")";
  }
  return text + tail;
}

TEST_F(AnalyserThreads, NestingPastTheLimitFailsWithItsTextOnAKernelThread) {
  AnalysingThread fits(base_, Nested(60));
  ASSERT_EQ(RunOnKernelThread(fits), 0);
  ASSERT_EQ(fits.rc, 0) << fits.message;
  // However deep it is, the condition means just x.age > 1, which leaves out Dee alone.
  EXPECT_EQ(Names(Sorted(fits.ids)),
            (std::vector<std::string>{"Ann", "Bob", "Cid", "Fay", "Gus"}));

  // Taken from the analyser's own limit, so the test still goes past it when the limit is changed.
  AnalysingThread deep(base_, Nested(NxOqlAnalyser::kMaxNesting + 50));
  ASSERT_EQ(RunOnKernelThread(deep), 0);
  // The statement must be refused with a code and a message while the thread still has stack left;
  // running out of it would end the whole process.
  EXPECT_EQ(deep.rc, ERR_OQL_FATAL) << deep.message;
  EXPECT_NE(deep.message.find("the OQL statement nests too deeply to be analysed"),
            std::string::npos)
      << deep.message;
}

// The first comparison of the process sets the comparison flag: two
// analysers comparing at once in two threads agree on it.
TEST_F(AnalyserThreads, TwoAnalysersCompareAtOnceInTwoThreads) {
  AnalysingThread one(base_, "select x from x in PersonExtent where x.age > 30");
  AnalysingThread two(base_, "select x from x in PersonExtent where x.name = \"Ann\"");
  NxResourceWatcher running;
  // One counter serves both threads and is set on both before either starts, so the single wait
  // below lasts until the two are done.
  for (AnalysingThread* t : {&one, &two}) {
    t->SetThreadCounter(&running);
    t->SetStackSize(NxTHREAD_STACK_STANDARD);
  }
  ASSERT_EQ(one.Start(nullptr), 0);
  ASSERT_EQ(two.Start(nullptr), 0);
  running.WaitForZero(0);
  ASSERT_EQ(one.rc, 0) << one.message;
  ASSERT_EQ(two.rc, 0) << two.message;
  EXPECT_EQ(Names(Sorted(one.ids)), (std::vector<std::string>{"Ann", "Bob", "Fay", "Gus"}));
  EXPECT_EQ(Names(Sorted(two.ids)), (std::vector<std::string>{"Ann"}));
  // Both threads ran with the default configuration, for which the flag is 16 whichever of them
  // compared first.
  EXPECT_EQ(NxOqlComparisonFlag(), 16);
}

}  // namespace
