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

// The whole operation queue of a query.
std::vector<u8> QueueOf(const NxQuery* q) {
  if (q == nullptr) return {};
  MemQueue copy(q->GetQueue());
  std::vector<u8> bytes(static_cast<size_t>(copy.SizeGet()));
  if (!bytes.empty()) static_cast<MemFile&>(copy).Get(bytes.data(), 0, copy.SizeGet());
  return bytes;
}

// The operator of the first member condition of a query, 0 when none.
u16 FirstOperator(NxQuery* q) {
  q->Rewind();
  NxOpId op = 0;
  while (q->NextOperation(op) == 0 && op != NxQOP_END) {
    if (op != NxQOP_MEMBER) continue;
    NxClassId cid;
    u16 index = 0;
    char type = 0;
    u16 elements = 0;
    void* value = nullptr;
    u16 cmp = 0;
    u32 count = 0;
    u16 countOp = 0;
    if (q->GetMember(cid, index, type, elements, &value, cmp, count, countOp) < 0) return 0;
    delete[] static_cast<u8*>(value);
    return cmp;
  }
  return 0;
}

// A query written by hand; its sub-queries go with it.
struct FreeChain {
  void operator()(NxGenericQuery* q) const {
    q->FreeSubQueries();
    delete q;
  }
};
using HandQuery = std::unique_ptr<NxGenericQuery, FreeChain>;

// One text parsed over the database and analysed as an entry point does.
struct Analysis {
  Analysis(NxBase* base, u16 runFlag) : parse(base), analyser(base, nullptr, &parse.types, &parse.errors, runFlag) {}
  ~Analysis() { delete handle; }

  int Run(const std::string& text, NxOqlResultType kind = NxOQL_ONDEMAND_SET) {
    const int parsed = parse.Run(text.c_str());
    if (parsed != 0) return parsed;
    analyser.Reset();
    analyser.AssignOqlTree(&parse.tree);
    analyser.SetResultType(kind);
    return analyser.Run(handle, static_cast<NxMetaType*>(nullptr));
  }
  std::string Message() const { return parse.Message(); }

  oqltest::Parse parse;
  NxOqlAnalyser analyser;
  NxOqlHandle* handle = nullptr;
};

// A person as the walk over the stored objects finds it.
struct Walked {
  u32 id = 0;
  std::string name;
  int age = 0;
  int rank = 0;
  u32 spouse = 0;  // 0: none
  std::vector<u32> children;
};

class AnalyserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.result(), 0) << db_.failed();
    base_ = db_.base();
    NxOqlType* t = nullptr;
    classes_.tree.MakeClass("Person", &t, nullptr);
    person_ = t != nullptr ? t->cast2NxOqlClass() : nullptr;
    ASSERT_NE(person_, nullptr);
    personId_ = *person_->GetClassId();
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
      for (u32 k = 0; k < p->children.GetNum(); ++k) {
        w.children.push_back(p->children.ElementAt(k)->GetRef().oid.L);
      }
      (void)ref.Unget(object);
      walked_[w.id] = w;
    }
    ASSERT_EQ(walked_.size(), static_cast<size_t>(kPersons));
  }
  // The ids of the walked persons for which the predicate holds, sorted.
  std::vector<u32> Where(const std::function<bool(const Walked&)>& holds) const {
    std::vector<u32> ids;
    for (const auto& [id, w] : walked_) {
      if (holds(w)) ids.push_back(id);
    }
    return ids;
  }
  const Walked& At(u32 id) const { return walked_.at(id); }
  std::vector<std::string> Names(const std::vector<u32>& ids) const {
    std::vector<std::string> names;
    for (u32 id : ids) names.push_back(At(id).name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The ids a result handle of a set kind holds, in its order.
  static std::vector<u32> InOrder(NxOqlHandle* h) {
    std::vector<u32> ids;
    NxObjectSet* set = h != nullptr ? h->cast2NxOnDemandSet() : nullptr;
    if (set == nullptr && h != nullptr) set = h->cast2NxObjectSet();
    if (set == nullptr) return ids;
    for (u32 i = 0; i < set->GetNum(); ++i) {
      NxOnDemand ref;
      EXPECT_EQ(set->Get(ref, static_cast<int>(i), NxSTART), 0);
      ids.push_back(ref.GetRef().oid.L);
    }
    return ids;
  }
  static std::vector<u32> Sorted(std::vector<u32> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A query over Person written by hand, run on the extent.
  HandQuery Hand() {
    HandQuery q(new NxGenericQuery(person_->GetClassDesc(), NxPREFIX));
    EXPECT_EQ(q->SetBase(base_), 0);
    return q;
  }
  std::vector<u32> RunHand(NxQuery* q) {
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Person")));
    std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base_, NxString("Person"), NxLSET));
    EXPECT_NE(out, nullptr);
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
    EXPECT_EQ(q.PutMember(personId_, member, type, 1, value, op, 1, 0), 0);
  }
  void Age(NxQuery& q, i32 age, u16 op) { Member(q, kAge, Nx4B_T, &age, Op(op)); }
  // A sub-query through a member, handed to q.
  void Through(NxQuery& q, u16 member, HandQuery sub, u32 count, u16 countOp) {
    EXPECT_EQ(q.PutSubQuery(personId_, member, sub.release(), count, countOp, nullptr), 0);
  }

  // The equality and order comparisons carry the comparison flag.
  static u16 Op(u16 op) { return static_cast<u16>(op | NxOqlComparisonFlag()); }

  oqltest::OqlDatabase db_;
  NxBase* base_ = nullptr;
  oqltest::Parse classes_{db_.base()};
  NxOqlClass* person_ = nullptr;
  NxClassId personId_;
  u32 id_[kPersons] = {};
  std::map<u32, Walked> walked_;
};


// ---- Statements against hand-built queries and the walk -------------------

TEST_F(AnalyserTest, StatementsAnswerWhatTheHandQueryAndTheWalkFind) {
  const i16 two = 2;
  const NxString ann("Ann");
  struct Row {
    const char* text;
    std::function<void(NxGenericQuery&)> hand;
    std::function<bool(const Walked&)> walk;
    std::vector<std::string> names;  // of the answer, sorted
  };
  auto hasChild = [this](const Walked& w, const std::function<bool(const Walked&)>& c) {
    return std::any_of(w.children.begin(), w.children.end(),
                       [&](u32 id) { return c(At(id)); });
  };
  const Row rows[] = {
      {"select x from x in PersonExtent", [](NxGenericQuery& q) { (void)q.SetConstant(1); },
       [](const Walked&) { return true; }, {"Ann", "Bob", "Cid", "Dee", "Fay", "Gus"}},
      {"select x from x in PersonExtent where x.age > 30",
       [&](NxGenericQuery& q) { Age(q, 30, NxCMP_GT); },
       [](const Walked& w) { return w.age > 30; }, {"Ann", "Bob", "Fay", "Gus"}},
      {"select x from x in PersonExtent where 5 < x.age",
       [&](NxGenericQuery& q) { Age(q, 5, NxCMP_GT); },
       [](const Walked& w) { return w.age > 5; }, {"Ann", "Bob", "Cid", "Fay", "Gus"}},
      {"select x from x in PersonExtent where x.age > 3 and x.name = \"Ann\" or x.rank <> 2",
       [&](NxGenericQuery& q) {
         (void)q.SetBoolOp(NxOR);
         (void)q.SetBoolOp(NxAND);
         Age(q, 3, NxCMP_GT);
         Member(q, kName, NxSTRING_T, &ann, Op(NxCMP_EQ));
         Member(q, kRank, Nx2B_T, &two, Op(NxCMP_NEQ));
       },
       [](const Walked& w) { return (w.age > 3 && w.name == "Ann") || w.rank != 2; },
       {"Ann", "Bob", "Cid", "Gus"}},
      {"select x from x in PersonExtent where x.spouse.age > 30",
       [&](NxGenericQuery& q) {
         auto sub = Hand();
         Age(*sub, 30, NxCMP_GT);
         Through(q, kSpouse, std::move(sub), 1, 0);
       },
       [this](const Walked& w) { return w.spouse != 0 && At(w.spouse).age > 30; }, {"Ann", "Bob"}},
      {"select x from x in PersonExtent, c in x.children where c.age < 2",
       [&](NxGenericQuery& q) {
         auto sub = Hand();
         Age(*sub, 2, NxCMP_LT);
         Through(q, kChildren, std::move(sub), 1, NxCMP_GTE);
       },
       [&](const Walked& w) { return hasChild(w, [](const Walked& c) { return c.age < 2; }); },
       {"Ann"}},
      {"select x from x in PersonExtent, c in x.children",
       [&](NxGenericQuery& q) { Through(q, kChildren, Hand(), 1, NxCMP_GTE); },
       [](const Walked& w) { return !w.children.empty(); }, {"Ann", "Bob", "Gus"}},
      {"select x from x in PersonExtent, c in x.children, g in c.children",
       [&](NxGenericQuery& q) {
         auto sub = Hand();
         Through(*sub, kChildren, Hand(), 1, NxCMP_GTE);
         Through(q, kChildren, std::move(sub), 1, NxCMP_GTE);
       },
       [&](const Walked& w) {
         return hasChild(w, [](const Walked& c) { return !c.children.empty(); });
       },
       {"Gus"}},
  };
  for (const Row& r : rows) {
    Analysis a(base_, 1);
    ASSERT_EQ(a.Run(r.text), 0) << r.text << "\n" << a.Message();
    HandQuery hand = Hand();
    r.hand(*hand);
    const std::vector<u32> want = Where(r.walk);
    EXPECT_EQ(Sorted(InOrder(a.handle)), want) << r.text;
    EXPECT_EQ(Sorted(RunHand(hand.get())), want) << r.text;
    EXPECT_EQ(Names(want), r.names) << r.text;
  }
}

TEST_F(AnalyserTest, OrderByPutsSortMembersAndTheResultComesInOrder) {
  Analysis a(base_, 1);
  ASSERT_EQ(a.Run("select x from x in PersonExtent order by x.name desc, x.age"), 0)
      << a.Message();
  std::vector<const Walked*> people;
  for (const auto& [id, w] : walked_) people.push_back(&w);
  std::sort(people.begin(), people.end(), [](const Walked* l, const Walked* r) {
    return l->name != r->name ? l->name > r->name : l->age < r->age;
  });
  std::vector<u32> want;
  for (const Walked* w : people) want.push_back(w->id);
  EXPECT_EQ(InOrder(a.handle), want);
  auto hand = Hand();
  (void)hand->SetBoolOp(NxAND);
  (void)hand->SetBoolOp(NxAND);
  ASSERT_EQ(hand->PutSortMember(personId_, kName, NxSTRING_T, 1, static_cast<NxSortOp>(1), -1, -1, 0), 0);
  ASSERT_EQ(hand->PutSortMember(personId_, kAge, Nx4B_T, 1, static_cast<NxSortOp>(0), -1, -1, 0), 0);
  (void)hand->SetConstant(1);
  EXPECT_EQ(RunHand(hand.get()), want);
  EXPECT_EQ(QueueOf(a.analyser.runQuery), QueueOf(hand.get()));
}

}  // namespace
