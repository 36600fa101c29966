// The differential table of the query language: every row is an OQL text
// with its parameters, the same query written by hand as an NxGenericQuery,
// and the model's answer (a walk of the stored persons). The text goes
// through its parameters, the parser and the generate-only analysis into
// the kernel query an extent runs, and through the analyser's own run;
// both answers, the hand query's and the model's must agree, in order where
// the row sorts. Random rows draw a predicate from a fixed seed in all three
// forms. The table runs on the OQL test database on real files, with
// Person indexed on some members and without, and again after the database
// is closed and opened. One part runs four OQL processors in threads beside
// a writer of Pair objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxboolean.h"
#include "inc/nxbucket.h"
#include "inc/nxconst.h"
#include "inc/nxdate.h"
#include "inc/nxemboql.h"
#include "inc/nxgenqry.h"
#include "inc/nxinit.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "inc/nxroot.h"
#include "inc/nxset.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlhandle.h"
#include "oql/test/oql_classes.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_processor.h"
#include "oql/test/oql_test_util.h"

namespace {

using oqltest::FreeQueryChain;
using oqltest::OqlProcessor;

// Member positions of Person.
constexpr u16 kName = 0;
constexpr u16 kAge = 1;
constexpr u16 kRank = 2;
constexpr u16 kSpouse = 3;
constexpr u16 kChildren = 4;
constexpr u16 kBorn = 6;
const std::vector<std::string> kMembers = {"name",     "age",    "rank", "spouse",
                                           "children", "salary", "born", "address"};

// The persons stored besides the family, and one whose name holds a double
// quote and a backslash.
constexpr unsigned kCrowd = 120;
constexpr u32 kCrowdSeed = 4242;
const char kOddName[] = "O\"Ne\\il";

using Walked = oqltest::StoredPerson;
using Model = std::map<u32, Walked>;

// What a sorted row sorts by.
struct Key {
  u16 member;  // kName, kAge or kRank
  bool descending;
};

// A query written by hand over Person: its conditions in prefix order.
class Hand {
 public:
  // The query takes the base first: its conditions are typed by it.
  Hand(NxGenericQuery& query, NxBase* base, NxMetaClass* desc, const NxClassId& person)
      : q(query), base_(base), desc_(desc), person_(person) {
    EXPECT_EQ(q.SetBase(base), 0);
  }

  void And() { (void)q.SetBoolOp(NxAND); }
  void Or() { (void)q.SetBoolOp(NxOR); }
  void Not() { (void)q.SetBoolOp(NxNOT); }
  void Constant(bool value) { (void)q.SetConstant(value ? 1 : 0); }
  void Age(i32 value, u16 op) { Put(kAge, Nx4B_T, &value, op); }
  void Rank(i16 value, u16 op) { Put(kRank, Nx2B_T, &value, op); }
  void Name(const char* value, u16 op) {
    const NxString text(value);
    Put(kName, NxSTRING_T, &text, op);
  }
  void Born(const NxDate& value, u16 op) { Put(kBorn, NxDATE_T, &value, op); }
  // The spouse compared as a reference, not followed.
  void Spouse(const NxRef& value, u16 op) { Put(kSpouse, NxREF_T, &value, op); }
  // A sub-query over the persons a reference or a set of references leads
  // to, written by inner.
  void Through(u16 member, const std::function<void(Hand&)>& inner, u32 count = 1,
               u16 countOp = 0) {
    auto* sub = new NxGenericQuery(desc_, NxPREFIX);
    Hand h(*sub, base_, desc_, person_);
    if (inner) {
      inner(h);
    } else {
      h.Constant(true);
    }
    if (q.PutSubQuery(person_, member, sub, count, countOp, nullptr) < 0) {
      ADD_FAILURE() << "PutSubQuery";
      delete sub;
    }
  }
  void Sort(u16 member, bool descending) {
    const char type = member == kName ? NxSTRING_T : member == kAge ? Nx4B_T : Nx2B_T;
    EXPECT_EQ(q.PutSortMember(person_, member, type, 1,
                              descending ? NxSORT_REVERSE : NxSORT_FORWARD, -1, -1, 0),
              0);
  }
  // The comparisons carry the process-wide comparison flag, as the
  // analyser's do.
  static u16 Op(u16 op) {
    const int flag = NxOqlComparisonFlag();
    return static_cast<u16>(op | (flag < 0 ? 16 : flag));
  }

  NxGenericQuery& q;

 private:
  void Put(u16 member, char type, const void* value, u16 op) {
    EXPECT_EQ(q.PutMember(person_, member, type, 1, value, Op(op), 1, 0), 0);
  }
  NxBase* base_;
  NxMetaClass* desc_;
  NxClassId person_;
};

using Predicate = std::function<bool(const Model&, const Walked&)>;

struct Row {
  std::string text;
  std::function<void(NxEmbeddedOql&)> params;  // null: no parameters
  std::function<void(Hand&)> hand;  // null: no query written by hand
  Predicate holds;
  std::vector<Key> order = {};     // empty: any order
  const char* receiver = nullptr;  // "Person": a filter over `this`
  // Roads that refuse the row with a code instead of answering it.
  struct Refusals {
    int generated = 0;  // the generate-only analysis and the extent's run
    int contained = 0;  // oql_execute into the caller's container
  } refused = {};
};

constexpr Row::Refusals kDefinedNameRefusals = {ERR_OQL_NOT_SUPPORTED,
                                                ERR_OQL_ONDEMANDSET_NOT_FOUND};

bool Compare(int c, u16 op) {
  switch (op) {
    case NxCMP_EQ: return c == 0;
    case NxCMP_LT: return c < 0;
    case NxCMP_GT: return c > 0;
    case NxCMP_LTE: return c <= 0;
    case NxCMP_GTE: return c >= 0;
    default: return c != 0;
  }
}
const char* OqlOperator(u16 op) {
  switch (op) {
    case NxCMP_EQ: return "=";
    case NxCMP_LT: return "<";
    case NxCMP_GT: return ">";
    case NxCMP_LTE: return "<=";
    case NxCMP_GTE: return ">=";
    default: return "<>";
  }
}

const Walked* At(const Model& m, u32 id) {
  auto found = m.find(id);
  return found != m.end() ? &found->second : nullptr;
}
const Walked* SpouseOf(const Model& m, const Walked& w) {
  return w.spouse != 0 ? At(m, w.spouse) : nullptr;
}
bool AnyChild(const Model& m, const Walked& w, const std::function<bool(const Walked&)>& c) {
  return std::any_of(w.children.begin(), w.children.end(), [&](u32 id) {
    const Walked* child = At(m, id);
    return child != nullptr && c(*child);
  });
}

// ---- Random predicates ------------------------------------------------------------------

// A predicate drawn from a seed in its three forms.
struct Drawn {
  std::string text;  // over the range variable x
  std::function<void(Hand&)> hand;  // null: no query written by hand
  Predicate holds;
};

Drawn Leaf(std::mt19937& r, const Model& model) {
  static const u16 kOps[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ};
  const u16 op = kOps[r() % 6];
  const u32 pick = r() % 4;
  if (pick == 0) {
    const i32 v = static_cast<i32>(r() % 95);
    return {"x.age " + std::string(OqlOperator(op)) + " " + std::to_string(v),
            [=](Hand& h) { h.Age(v, op); },
            [=](const Model&, const Walked& w) { return Compare(w.age - v, op); }};
  }
  if (pick == 1) {
    const i16 v = static_cast<i16>(r() % 5);
    return {"x.rank " + std::string(OqlOperator(op)) + " " + std::to_string(v),
            [=](Hand& h) { h.Rank(v, op); },
            [=](const Model&, const Walked& w) { return Compare(w.rank - v, op); }};
  }
  if (pick == 2) {
    // A stored name or one between them.
    auto at = model.begin();
    std::advance(at, static_cast<long>(r() % model.size()));
    std::string v = at->second.name;
    if (v != kOddName && r() % 3 == 0) v += "0";
    return {"x.name " + std::string(OqlOperator(op)) + " \"" + v + "\"",
            [=](Hand& h) { h.Name(v.c_str(), op); },
            [=](const Model&, const Walked& w) { return Compare(w.name.compare(v), op); }};
  }
  const i32 v = static_cast<i32>(r() % 95);
  return {"x.spouse.age " + std::string(OqlOperator(op)) + " " + std::to_string(v),
          [=](Hand& h) { h.Through(kSpouse, [=](Hand& s) { s.Age(v, op); }); },
          [=](const Model& m, const Walked& w) {
            const Walked* s = SpouseOf(m, w);
            return s != nullptr && Compare(s->age - v, op);
          }};
}

Drawn Draw(std::mt19937& r, const Model& model, int depth) {
  const u32 pick = depth > 0 ? r() % 5 : 0;
  if (pick < 2) return Leaf(r, model);
  Drawn a = Draw(r, model, depth - 1);
  if (pick == 4) {
    return {"not (" + a.text + ")",
            [=](Hand& h) {
              h.Not();
              a.hand(h);
            },
            [=](const Model& m, const Walked& w) { return !a.holds(m, w); }};
  }
  Drawn b = Draw(r, model, depth - 1);
  const bool both = pick == 2;
  return {"(" + a.text + (both ? " and " : " or ") + b.text + ")",
          [=](Hand& h) {
            if (both) {
              h.And();
            } else {
              h.Or();
            }
            a.hand(h);
            b.hand(h);
          },
          [=](const Model& m, const Walked& w) {
            return both ? a.holds(m, w) && b.holds(m, w) : a.holds(m, w) || b.holds(m, w);
          }};
}

// ---- The world ---------------------------------------------------------------------------

// The OQL test database with the crowd and the odd name stored, Person
// indexed on the members given.
class World {
 public:
  explicit World(const std::vector<std::string>& indexes) : db_("", indexes) {}

  // 0 when the database is open with every person, walked.
  int SetUp() {
    if (db_.result() != 0) return db_.result();
    int rc = oqltest::StoreCrowd(db_.base(), kCrowd, kCrowdSeed);
    if (rc >= 0) rc = StoreOddName();
    if (rc >= 0) rc = Walk();
    return rc;
  }
  int Reopen() {
    const int rc = db_.Reopen();
    return rc < 0 ? rc : Walk();
  }

  NxBase* base() const { return db_.base(); }
  const NxRef& person(int i) const { return db_.person(i); }
  oqltest::OqlDatabase& db() { return db_; }
  const Model& model() const { return model_; }
  const NxClassId& personId() const { return personId_; }
  NxMetaClass* personDesc() const { return personDesc_; }

  // The answer of a kernel query run by Person's extent.
  std::vector<u32> RunKernel(NxQuery* q, int& rc) const {
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base(), NxString("Person")));
    std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base(), NxString("Person"), NxLSET));
    rc = extent == nullptr || out == nullptr ? -1 : q->SetBase(base());
    if (rc >= 0) rc = extent->Query(q, out.get(), nullptr, nullptr, nullptr);
    return rc < 0 ? std::vector<u32>() : oqltest::SetIds(out.get());
  }

  // The model's answer of a row: the persons the predicate holds for, in
  // the row's order (by id where it has none).
  std::vector<u32> Expected(const Predicate& holds, const std::vector<Key>& order) const {
    std::vector<const Walked*> hits;
    for (const auto& [id, w] : model_) {
      if (holds(model_, w)) hits.push_back(&w);
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const Walked* a, const Walked* b) { return Before(*a, *b, order); });
    std::vector<u32> ids;
    for (const Walked* w : hits) ids.push_back(w->id);
    return ids;
  }

  // Empty when got is the answer: the same persons, and where the row
  // sorts, in an order its keys allow (ties in any order).
  std::string Mismatch(const std::vector<u32>& want, const std::vector<Key>& order,
                       std::vector<u32> got) const {
    std::vector<u32> a = want;
    std::vector<u32> b = got;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
      std::vector<u32> extra;
      std::vector<u32> missing;
      std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
      return std::to_string(got.size()) + " persons where the model has " +
             std::to_string(want.size()) + "; beyond it:" + Show(extra) + "; missing:" +
             Show(missing);
    }
    for (size_t i = 1; i < got.size() && !order.empty(); ++i) {
      if (Before(model_.at(got[i]), model_.at(got[i - 1]), order)) {
        return "out of order at " + std::to_string(i);
      }
    }
    return "";
  }

 private:
  // The first few persons of ids as the model knows them.
  std::string Show(const std::vector<u32>& ids) const {
    std::string out;
    for (size_t i = 0; i < ids.size() && i < 4; ++i) {
      const Walked& w = model_.at(ids[i]);
      const Walked* s = SpouseOf(model_, w);
      out += " " + std::to_string(w.id) + " (" + w.name + ", age " + std::to_string(w.age) +
             ", rank " + std::to_string(w.rank) + ", spouse " +
             (s != nullptr ? std::to_string(s->id) + " age " + std::to_string(s->age) : "none") +
             ")";
    }
    return ids.size() > 4 ? out + " ..." : out;
  }
  static bool Before(const Walked& a, const Walked& b, const std::vector<Key>& order) {
    if (order.empty()) return a.id < b.id;
    for (const Key& k : order) {
      const int c = k.member == kName  ? a.name.compare(b.name)
                    : k.member == kAge ? a.age - b.age
                                       : a.rank - b.rank;
      if (c != 0) return k.descending ? c > 0 : c < 0;
    }
    return false;
  }

  int StoreOddName() {
    NxBase* base = db_.base();
    int rc = base->BeginTransaction(nullptr);
    if (rc < 0) return rc;
    auto* p = new oqltest::Person();
    p->name = NxString(kOddName);
    p->age = 33;
    p->rank = 1;
    rc = p->Assign(base);
    if (rc >= 0) rc = p->Store();
    if (rc >= 0) {
      rc = base->CommitTransaction();
    } else {
      (void)base->AbortTransaction();
    }
    (void)p->Forget();
    return rc;
  }

  int Walk() {
    const int rc = oqltest::WalkPersons(base(), model_);
    if (rc < 0) return rc;
    NxMetaType* desc = nullptr;
    NxClassDict* dict = base()->GetDictionary();
    if (dict == nullptr || dict->Get(&desc, NxString("Person")) < 0 || desc == nullptr ||
        oqltest::ClassIdOf(base(), "Person", personId_) < 0) {
      return -1;
    }
    personDesc_ = static_cast<NxMetaClass*>(desc);
    return model_.size() == kCrowd + oqltest::kPersons + 1 ? 0 : -1;
  }

  oqltest::OqlDatabase db_;
  Model model_;
  NxMetaClass* personDesc_ = nullptr;
  NxClassId personId_;
};

// The text with the row's parameters put in by an embedded query; empty
// when the embedded query refuses them.
std::string Filled(const Row& row, NxBase* base, std::string& why) {
  NxEmbeddedOql embedded(row.text.c_str(), base);
  if (row.params) row.params(embedded);
  if (embedded.givenParams != embedded.expectedParams || embedded.pendingError != 0) {
    why = "parameters refused: given " + std::to_string(embedded.givenParams) + " of " +
          std::to_string(embedded.expectedParams) + ", pending " +
          std::to_string(embedded.pendingError);
    return "";
  }
  return embedded.currentText.StrGet();
}

// Runs one row through every road; empty when they all agree with the
// model, else what differs with the text and both queries printed.
std::string Differences(const World& world, const Row& row, const std::string& label) {
  std::string out;
  const std::vector<u32> want = world.Expected(row.holds, row.order);
  std::string why;
  const std::string text = Filled(row, world.base(), why);
  if (text.empty()) return label + ": " + why + "\n  " + row.text + "\n";

  OqlProcessor processor(world.base());
  NxQuery* generated = nullptr;
  int rc = processor.Generate(text, generated, row.receiver);
  std::string printed;
  if (row.refused.generated != 0) {
    if (rc != row.refused.generated) {
      out += "  generate-only analysis: " + std::to_string(rc) + " where " +
             std::to_string(row.refused.generated) + " is the answer\n" + processor.Message();
    }
  } else if (rc != 0) {
    out += "  generate-only analysis: " + std::to_string(rc) + "\n" + processor.Message();
  } else {
    printed = oqltest::DescribeQuery(generated, kMembers);
    const std::string m = world.Mismatch(want, row.order, world.RunKernel(generated, rc));
    if (rc < 0) out += "  the generated query's run failed: " + std::to_string(rc) + "\n";
    if (!m.empty()) out += "  the generated query: " + m + "\n";
  }
  FreeQueryChain(generated);

  // The entry points: the extent runs the embedded query as its query
  // (GetQuery), and a statement runs itself into both set forms.
  {
    NxEmbeddedOql embedded(row.text.c_str(), world.base());
    if (row.params) row.params(embedded);
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(world.base(), NxString("Person")));
    std::unique_ptr<NxOnDemandSet> into(NxOnDemandSet::Make(world.base(), NxString("Person"), NxLSET));
    rc = extent->Query(&embedded, into.get(), nullptr, nullptr, nullptr);
    NxString message;
    embedded.GetOqlErrMsg(message);
    if (row.refused.generated != 0) {
      if (rc != row.refused.generated) {
        out += "  the extent's run of the embedded query: " + std::to_string(rc) + " where " +
               std::to_string(row.refused.generated) + " is the answer\n" + message.StrGet();
      }
    } else if (rc < 0) {
      out += "  the extent's run of the embedded query: " + std::to_string(rc) + "\n" +
             message.StrGet();
    } else if (message.StrGet() != nullptr && message.StrGet()[0] != '\0') {
      // A generated filter once left -3015 behind.
      out += "  the extent's run of the embedded query succeeded with errors recorded:\n" +
             std::string(message.StrGet());
    } else if (std::string m = world.Mismatch(want, row.order, oqltest::SetIds(into.get())); !m.empty()) {
      out += "  the extent's run of the embedded query: " + m + "\n";
    }
  }
  if (row.receiver == nullptr) {
    // The caller's array once took no more than 16 references (-2014).
    const char* const kForms[] = {"oql_execute into an on-demand set",
                                  "oql_execute into an object set",
                                  "oql_execute into the caller's container"};
    for (int form = 0; form < 3; ++form) {
      NxEmbeddedOql embedded(row.text.c_str(), world.base());
      if (row.params) row.params(embedded);
      NxOnDemandSet* refs = nullptr;
      NxObjectSet* objects = nullptr;
      oqltest::RefArray into(world.base());
      NxBasicContainer* container = &into;
      rc = form == 0   ? embedded.oql_execute(refs)
           : form == 1 ? embedded.oql_execute(objects)
                       : embedded.oql_execute(container);
      std::unique_ptr<NxObjectSet> owned(form == 0 ? refs : objects);
      const bool answered = form == 2 ? container == &into : owned != nullptr;
      NxString message;
      embedded.GetOqlErrMsg(message);
      if (form == 2 && row.refused.contained != 0) {
        if (rc != row.refused.contained || into.GetNum() != 0) {
          out += std::string("  ") + kForms[form] + ": " + std::to_string(rc) + " and " +
                 std::to_string(into.GetNum()) + " references where " +
                 std::to_string(row.refused.contained) + " and none are the answer\n" +
                 message.StrGet();
        }
      } else if (rc < 0 || !answered) {
        out += std::string("  ") + kForms[form] + ": " + std::to_string(rc) + "\n" +
               message.StrGet();
      } else if (std::string m = world.Mismatch(
                     want, row.order, form == 2 ? into.Lows() : oqltest::SetIds(owned.get()));
                 !m.empty()) {
        out += std::string("  ") + kForms[form] + ": " + m + "\n";
      }
    }
  }

  if (row.receiver == nullptr) {
    // The analyser's own run, into both set forms.
    for (NxOqlResultType kind : {NxOQL_ONDEMAND_SET, NxOQL_OBJECT_SET}) {
      NxOqlHandle* handle = nullptr;
      rc = processor.Run(text, handle, kind);
      NxObjectSet* set = handle == nullptr ? nullptr
                         : kind == NxOQL_ONDEMAND_SET ? handle->cast2NxOnDemandSet()
                                                      : handle->cast2NxObjectSet();
      if (rc < 0 || set == nullptr) {
        out += "  the run into result form " + std::to_string(kind) + ": " + std::to_string(rc) +
               "\n" + processor.Message();
      } else if (std::string m = world.Mismatch(want, row.order, oqltest::SetIds(set)); !m.empty()) {
        out += "  the run into result form " + std::to_string(kind) + ": " + m + "\n";
      }
      delete handle;
    }
  }

  if (!row.hand) {
    if (out.empty()) return "";
    return label + ": " + text + "\n" + out + "  generated: " + printed + "\n";
  }
  NxGenericQuery hand(world.personDesc(), NxPREFIX);
  Hand h(hand, world.base(), world.personDesc(), world.personId());
  // The sort keys lead, joined to the condition by AND.
  for (size_t i = 0; i < row.order.size(); ++i) h.And();
  for (const Key& k : row.order) h.Sort(k.member, k.descending);
  row.hand(h);
  const std::string m = world.Mismatch(want, row.order, world.RunKernel(&hand, rc));
  if (rc < 0) out += "  the hand query's run failed: " + std::to_string(rc) + "\n";
  if (!m.empty()) out += "  the hand query: " + m + "\n";
  const std::string handPrinted = oqltest::DescribeQuery(&hand, kMembers);
  hand.FreeSubQueries();
  if (out.empty()) return "";
  return label + ": " + text + "\n" + out + "  generated: " + printed + "\n  by hand:   " +
         handPrinted + "\n";
}

// ---- The rows ------------------------------------------------------------------------------

std::vector<Row> FixedRows(const World& world) {
  using M = const Model&;
  using W = const Walked&;
  const NxRef ann = world.person(1);
  const u32 annId = ann.oid.L;
  const std::string ext = "select x from x in PersonExtent";
  const auto all = [](Hand& h) { h.Constant(true); };
  std::vector<Row> rows = {
      // Parameters of every form the embedded query takes.
      {ext + " where x.age >= $1 and x.age < $2", [](NxEmbeddedOql& q) { q << 12 << 42; },
       [](Hand& h) {
         h.And();
         h.Age(12, NxCMP_GTE);
         h.Age(42, NxCMP_LT);
       },
       [](M, W w) { return w.age >= 12 && w.age < 42; }},
      {ext + " where x.age > $1", [](NxEmbeddedOql& q) { q << 30.5; },
       [](Hand& h) { h.Age(30, NxCMP_GT); }, [](M, W w) { return w.age > 30; }},
      // Once answered as ages from 30 and ranks of 2: the literal was cut
      // to the member's integer where the comparison carried its flag.
      {ext + " where x.age >= $1 or x.rank = $2", [](NxEmbeddedOql& q) { q << 30.5 << 2.5; },
       [](Hand& h) {
         h.Or();
         h.Age(31, NxCMP_GTE);
         h.Constant(false);
       },
       [](M, W w) { return w.age >= 31; }},
      {ext + " where x.name = $1 or x.name = $2",
       [](NxEmbeddedOql& q) { q << NxString(kOddName) << "Ann"; },
       [](Hand& h) {
         h.Or();
         h.Name(kOddName, NxCMP_EQ);
         h.Name("Ann", NxCMP_EQ);
       },
       [](M, W w) { return w.name == kOddName || w.name == "Ann"; }},
      {ext + " where x.age = $1 or x.rank = $1", [](NxEmbeddedOql& q) { q << 2; },
       [](Hand& h) {
         h.Or();
         h.Age(2, NxCMP_EQ);
         h.Rank(2, NxCMP_EQ);
       },
       [](M, W w) { return w.age == 2 || w.rank == 2; }},
      {ext + " where x.rank = $1 and x.age > $2",
       [](NxEmbeddedOql& q) { q << static_cast<short>(3) << 40LL; },
       [](Hand& h) {
         h.And();
         h.Rank(3, NxCMP_EQ);
         h.Age(40, NxCMP_GT);
       },
       [](M, W w) { return w.rank == 3 && w.age > 40; }},
      {ext + " where x.age < $1", [](NxEmbeddedOql& q) { q << static_cast<unsigned char>(7); },
       [](Hand& h) { h.Age(7, NxCMP_LT); }, [](M, W w) { return w.age < 7; }},
      // The typed forms: a date, a reference compared as it stands (once
      // refused with -3002), and booleans standing as conditions of their
      // own (once refused with -3001).
      {ext + " where x.born < $1", [](NxEmbeddedOql& q) { q << NxDate(1980, 1, 1); },
       [](Hand& h) { h.Born(NxDate(1980, 1, 1), NxCMP_LT); },
       [](M, W w) { return w.born < 19800101; }},
      {ext + " where x.spouse = $1 or x.age = $2", [ann](NxEmbeddedOql& q) { q << ann << 12; },
       [ann](Hand& h) {
         h.Or();
         h.Spouse(ann, NxCMP_EQ);
         h.Age(12, NxCMP_EQ);
       },
       [annId](M, W w) { return w.spouse == annId || w.age == 12; }},
      {ext + " where x.age > $1 and $2", [](NxEmbeddedOql& q) { q << 3 << NxBoolean(1); },
       [](Hand& h) { h.Age(3, NxCMP_GT); }, [](M, W w) { return w.age > 3; }},
      {ext + " where x.age < $1 or $2", [](NxEmbeddedOql& q) { q << 20 << NxBoolean(0); },
       [](Hand& h) { h.Age(20, NxCMP_LT); }, [](M, W w) { return w.age < 20; }},
      {ext + " where $1", [](NxEmbeddedOql& q) { q << NxBoolean(0); },
       [](Hand& h) { h.Constant(false); }, [](M, W) { return false; }},
      // Once answered as if not negated where Person is indexed by age and
      // by spouse: the reference index looked the sub-task's hits up.
      {ext + " where not (x.spouse.age >= 30)", nullptr,
       [](Hand& h) {
         h.Not();
         h.Through(kSpouse, [](Hand& s) { s.Age(30, NxCMP_GTE); });
       },
       [](M m, W w) {
         const Walked* s = SpouseOf(m, w);
         return !(s != nullptr && s->age >= 30);
       }},
      // Negative numbers, folded as arithmetic on constants.
      {ext + " where x.age <= $1", [](NxEmbeddedOql& q) { q << -0.5; },
       [](Hand& h) { h.Age(-1, NxCMP_LTE); }, [](M, W w) { return w.age < 0; }},
      {ext + " where x.age > $1 and x.rank <> $2", [](NxEmbeddedOql& q) { q << -3 << -1; },
       [](Hand& h) {
         h.And();
         h.Age(-3, NxCMP_GT);
         h.Rank(-1, NxCMP_NEQ);
       },
       [](M, W w) { return w.age > -3 && w.rank != -1; }},
      // Exists, for all and count over the children.
      {ext + " where exists c in x.children: c.age > 30", nullptr,
       [](Hand& h) { h.Through(kChildren, [](Hand& c) { c.Age(30, NxCMP_GT); }, 1, NxCMP_GTE); },
       [](M m, W w) { return AnyChild(m, w, [](W c) { return c.age > 30; }); }},
      {ext + " where not exists c in x.children: c.rank = 2", nullptr,
       [](Hand& h) {
         h.Not();
         h.Through(kChildren, [](Hand& c) { c.Rank(2, NxCMP_EQ); }, 1, NxCMP_GTE);
       },
       [](M m, W w) { return !AnyChild(m, w, [](W c) { return c.rank == 2; }); }},
      {ext + " where for all c in x.children: c.age < 60", nullptr,
       [](Hand& h) {
         h.Through(kChildren, [](Hand& c) { c.Age(60, NxCMP_LT); }, 0xFFFFFFFFu, NxCMP_EQ);
       },
       [](M m, W w) {
         return std::all_of(w.children.begin(), w.children.end(), [&](u32 id) {
           const Walked* c = At(m, id);
           return c != nullptr && c->age < 60;
         });
       }},
      {ext + " where count(x.children) > 1 and x.age > 20", nullptr,
       [](Hand& h) {
         h.And();
         h.Through(kChildren, nullptr, 1, Hand::Op(NxCMP_GT));
         h.Age(20, NxCMP_GT);
       },
       [](M, W w) { return w.children.size() > 1 && w.age > 20; }},
      // Paths through references, one and two steps.
      {ext + " where x.spouse.age > 41", nullptr,
       [](Hand& h) { h.Through(kSpouse, [](Hand& s) { s.Age(41, NxCMP_GT); }); },
       [](M m, W w) {
         const Walked* s = SpouseOf(m, w);
         return s != nullptr && s->age > 41;
       }},
      {ext + " where x.spouse.spouse.rank = 2 and x.age < 60", nullptr,
       [](Hand& h) {
         h.And();
         h.Through(kSpouse, [](Hand& s) {
           s.Through(kSpouse, [](Hand& t) { t.Rank(2, NxCMP_EQ); });
         });
         h.Age(60, NxCMP_LT);
       },
       [](M m, W w) {
         const Walked* s = SpouseOf(m, w);
         const Walked* t = s != nullptr ? SpouseOf(m, *s) : nullptr;
         return t != nullptr && t->rank == 2 && w.age < 60;
       }},
      // Range variables over sets, with and without conditions.
      {"select x from x in PersonExtent, c in x.children where c.age < 20", nullptr,
       [](Hand& h) { h.Through(kChildren, [](Hand& c) { c.Age(20, NxCMP_LT); }, 1, NxCMP_GTE); },
       [](M m, W w) { return AnyChild(m, w, [](W c) { return c.age < 20; }); }},
      {"select x from x in PersonExtent, c in x.children", nullptr,
       [](Hand& h) { h.Through(kChildren, nullptr, 1, NxCMP_GTE); },
       [](M, W w) { return !w.children.empty(); }},
      {"select x from x in PersonExtent, c in x.children, g in c.children "
       "where g.rank = 1 or x.age > 80",
       nullptr,
       [](Hand& h) {
         h.Or();
         h.Through(kChildren,
                   [](Hand& c) {
                     c.Through(kChildren, [](Hand& g) { g.Rank(1, NxCMP_EQ); }, 1, NxCMP_GTE);
                   },
                   1, NxCMP_GTE);
         h.Age(80, NxCMP_GT);
       },
       [](M m, W w) {
         return w.age > 80 || AnyChild(m, w, [&m](W c) {
                  return AnyChild(m, c, [](W g) { return g.rank == 1; });
                });
       }},
      // Folded constants.
      {ext + " where x.age > 30 and 1 = 2", nullptr, [](Hand& h) { h.Constant(false); },
       [](M, W) { return false; }},
      {ext + " where 2 > 1 or x.age = 4", nullptr, all,
       [](M, W) { return true; }},
      {ext + " where not (1 = 2) and x.rank = 1", nullptr, [](Hand& h) { h.Rank(1, NxCMP_EQ); },
       [](M, W w) { return w.rank == 1; }},
      // A from clause over a defined name. Generating only, the name holds
      // no result, and a statement over it is refused rather than answered
      // over the whole class; a container is not filled from a set.
      {"define adults as select x from x in PersonExtent where x.age >= 18; "
       "select y from y in adults where y.rank = 2",
       nullptr,
       [](Hand& h) {
         h.And();
         h.Age(18, NxCMP_GTE);
         h.Rank(2, NxCMP_EQ);
       },
       [](M, W w) { return w.age >= 18 && w.rank == 2; }, {}, nullptr, kDefinedNameRefusals},
      {"define young as select x from x in PersonExtent where x.age < $1; "
       "select y from y in young where y.spouse.age > $2 order by y.name desc",
       [](NxEmbeddedOql& q) { q << 40 << 30; },
       [](Hand& h) {
         h.And();
         h.Age(40, NxCMP_LT);
         h.Through(kSpouse, [](Hand& s) { s.Age(30, NxCMP_GT); });
       },
       [](M m, W w) {
         const Walked* s = SpouseOf(m, w);
         return w.age < 40 && s != nullptr && s->age > 30;
       },
       {{kName, true}}, nullptr, kDefinedNameRefusals},
      // Sorting on one and two keys, ascending and descending.
      {ext + " order by x.name", nullptr, all, [](M, W) { return true; }, {{kName, false}}},
      {ext + " where x.age < 30 order by x.name desc", nullptr,
       [](Hand& h) { h.Age(30, NxCMP_LT); }, [](M, W w) { return w.age < 30; },
       {{kName, true}}},
      {ext + " where x.rank <> 0 order by x.age desc, x.name", nullptr,
       [](Hand& h) { h.Rank(0, NxCMP_NEQ); }, [](M, W w) { return w.rank != 0; },
       {{kAge, true}, {kName, false}}},
      {ext + " order by x.rank, x.age desc", nullptr, all, [](M, W) { return true; },
       {{kRank, false}, {kAge, true}}},
      // Filters over the receiver's class with `this`.
      {"this.age > 30", nullptr, [](Hand& h) { h.Age(30, NxCMP_GT); },
       [](M, W w) { return w.age > 30; }, {}, "Person"},
      {"this.spouse.age < 41 and this.rank <> 3", nullptr,
       [](Hand& h) {
         h.And();
         h.Through(kSpouse, [](Hand& s) { s.Age(41, NxCMP_LT); });
         h.Rank(3, NxCMP_NEQ);
       },
       [](M m, W w) {
         const Walked* s = SpouseOf(m, w);
         return s != nullptr && s->age < 41 && w.rank != 3;
       },
       {}, "Person"},
      {"this.age < 50 order by this.name desc", nullptr, [](Hand& h) { h.Age(50, NxCMP_LT); },
       [](M, W w) { return w.age < 50; }, {{kName, true}}, "Person"},
  };
  return rows;
}

// The random rows of a seed: a predicate of depth up to 3, sometimes
// sorted.
std::vector<Row> RandomRows(const World& world, u32 seed, int count) {
  std::mt19937 r(seed);
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    Drawn d = Draw(r, world.model(), 3);
    Row row;
    row.text = "select x from x in PersonExtent where " + d.text;
    row.hand = d.hand;
    row.holds = d.holds;
    switch (r() % 4) {
      case 0:
        row.text += " order by x.name";
        row.order = {{kName, false}};
        break;
      case 1:
        row.text += " order by x.age desc, x.rank";
        row.order = {{kAge, true}, {kRank, false}};
        break;
      default: break;
    }
    rows.push_back(row);
  }
  return rows;
}

constexpr u32 kSeeds[] = {1, 2, 3, 20261219};
constexpr int kRowsPerSeed = 12;

class OqlDifferential : public ::testing::TestWithParam<std::vector<std::string>> {};
class OqlDifferentialProjections : public OqlDifferential {};

std::string IndexesName(const ::testing::TestParamInfo<std::vector<std::string>>& indexes) {
  return indexes.param.empty() ? "None" : "AgeNameSpouse";
}

TEST_P(OqlDifferential, TextKernelQueryAndModelAgreeBeforeAndAfterReopen) {
  World world(GetParam());
  ASSERT_EQ(world.SetUp(), 0) << world.db().failed();
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_EQ(world.Reopen(), 0) << world.db().failed();
    }
    const std::string when = pass == 0 ? "" : " after reopen";
    std::vector<Row> fixed = FixedRows(world);
    for (size_t i = 0; i < fixed.size(); ++i) {
      const std::string d = Differences(world, fixed[i], "row " + std::to_string(i) + when);
      EXPECT_TRUE(d.empty()) << d;
    }
    for (u32 seed : kSeeds) {
      std::vector<Row> drawn = RandomRows(world, seed, kRowsPerSeed);
      for (size_t i = 0; i < drawn.size(); ++i) {
        const std::string d = Differences(
            world, drawn[i],
            "seed " + std::to_string(seed) + " row " + std::to_string(i) + when);
        EXPECT_TRUE(d.empty()) << d;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, OqlDifferential,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"age", "name", "spouse"}),
                         IndexesName);

// ---- Four processors beside a writer -------------------------------------------------------

// Stores Pair objects, one per transaction, until told to stop, in a
// database of its own of the same dictionary: the end of a transaction
// while another thread reads the same base is not what this part tests.
struct Writer {
  void Run(NxBase* base) {
    (void)InitNIXOThread();
    while (!stop.load()) {
      int rc = base->BeginTransaction(nullptr);
      auto* pair = new oqltest::Pair();
      pair->a = stored;
      if (rc >= 0) rc = pair->Assign(base);
      if (rc >= 0) rc = pair->Store();
      if (rc >= 0) {
        rc = base->CommitTransaction();
      } else {
        (void)base->AbortTransaction();
      }
      (void)pair->Forget();
      if (rc < 0) {
        failure = rc;
        break;
      }
      ++stored;
    }
    (void)DeinitNIXOThread();
  }
  std::atomic<bool> stop{false};
  int stored = 0;
  int failure = 0;
};

TEST(OqlDifferentialThreads, FourProcessorsBesideAWriterAnswerAsTheModel) {
  World world({"age", "name", "spouse"});
  ASSERT_EQ(world.SetUp(), 0) << world.db().failed();
  std::vector<Row> rows;
  for (Row& r : FixedRows(world)) {
    if (r.receiver == nullptr) rows.push_back(r);
  }
  for (Row& r : RandomRows(world, 7, 4)) rows.push_back(r);
  NxClassDict* dict = world.base()->GetDictionary();
  const u32 before = dict->NumTypeDescs();

  NxRoot* root = *NxBase::NIXO();
  NxBase* other = nullptr;
  ASSERT_EQ(dict->CreateDatabase(NxString("oql_db_writer"), NxLOCAL, nullptr), 0);
  ASSERT_GE(root->GetBase(NxString("LOCAL"), NxString("oql_db_writer"), other, NxOPEN_RW, dict), 0);

  constexpr int kProcessors = 4;
  Writer writer;
  std::thread writing([&] { writer.Run(other); });
  std::vector<std::string> found(kProcessors);
  std::vector<std::thread> processors;
  for (int t = 0; t < kProcessors; ++t) {
    processors.emplace_back([&, t] {
      (void)InitNIXOThread();
      // Each processor starts at a row of its own and runs every row.
      for (size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[(k + static_cast<size_t>(t) * 5) % rows.size()];
        found[t] += Differences(world, row, "processor " + std::to_string(t));
      }
      (void)DeinitNIXOThread();
    });
  }
  for (std::thread& p : processors) p.join();
  writer.stop = true;
  writing.join();
  EXPECT_GE(root->UngetBase(other), 0);

  for (int t = 0; t < kProcessors; ++t) EXPECT_EQ(found[t], "") << "processor " << t;
  EXPECT_EQ(writer.failure, 0);
  EXPECT_GT(writer.stored, 0);
  // The result set descriptions the processors needed were registered
  // once each: at most one per result form, and none is missing.
  const u32 during = dict->NumTypeDescs();
  EXPECT_GE(during, before + 1);
  EXPECT_LE(during, before + 2);
  for (const Row& row : rows) EXPECT_EQ(Differences(world, row, "after the threads"), "");
  EXPECT_EQ(dict->NumTypeDescs(), during);
}

}  // namespace

namespace {

// ---- Projections ----------------------------------------------------------------------------

// Projections answer values, not persons: the values the model finds, in
// any order (the sorted one's order is the statement's own business), as
// texts.

// What a projection gives: values of a basic member, the values of an
// embedded part, or references.
enum class Shape { kStrings, kInts, kAddresses, kReferences };

// The values a projection answered, as sorted texts; empty with why set
// when the run failed or answered another form.
std::vector<std::string> Projected(const World& world, const char* text, Shape shape,
                                   int& rc, std::string& why) {
  std::vector<std::string> out;
  NxEmbeddedOql q(text, world.base());
  NxString message;
  if (shape == Shape::kReferences) {
    NxOnDemandSet* refs = nullptr;
    rc = q.oql_execute(refs);
    std::unique_ptr<NxOnDemandSet> owned(refs);
    for (u32 i = 0; refs != nullptr && i < refs->GetNum(); ++i) {
      const auto* ref = static_cast<const NxOnDemand*>(refs->ElementAt(i));
      out.push_back(ref != nullptr ? std::to_string(ref->GetRef().oid.L) : "?");
    }
  } else {
    NxSet* values = nullptr;
    rc = q.oql_execute(values);
    std::unique_ptr<NxSet> owned(values);
    for (u32 i = 0; values != nullptr && i < values->GetNum(); ++i) {
      const void* v = values->Element(i);
      if (v == nullptr) {
        out.push_back("?");
      } else if (shape == Shape::kStrings) {
        const char* chars = static_cast<const NxString*>(v)->StrGet();
        out.push_back(chars != nullptr ? chars : "");
      } else if (shape == Shape::kInts) {
        out.push_back(std::to_string(*static_cast<const i32*>(v)));
      } else {
        const auto* a = static_cast<const oqltest::Address*>(v);
        out.push_back(std::to_string(a->zip) + "/" + std::to_string(a->number));
      }
    }
  }
  q.GetOqlErrMsg(message);
  why = message.StrGet() != nullptr ? message.StrGet() : "";
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(OqlDifferentialProjections, ProjectedMembersAreTheModelsValuesBeforeAndAfterReopen) {
  World world(GetParam());
  ASSERT_EQ(world.SetUp(), 0) << world.db().failed();
  const Model& m = world.model();
  using Values = std::vector<std::string>;
  const auto ref = [](u32 id) { return std::to_string(id); };
  struct ProjectionRow {
    const char* text;
    Shape shape;
    std::function<bool(const Walked&)> holds;
    // Appends what the person projects; false when a null reference stood
    // on the way, which the run warns of.
    std::function<bool(const Walked&, Values&)> of;
  };
  const auto self = [](const Walked& w, Values& v) {
    v.push_back(w.name);
    return true;
  };
  // The spouse's values, or none and false without one.
  const auto spouse = [&m](const std::function<void(const Walked&, Values&)>& of) {
    return [&m, of](const Walked& w, Values& v) {
      const Walked* s = SpouseOf(m, w);
      if (s != nullptr) of(*s, v);
      return s != nullptr;
    };
  };
  const ProjectionRow rows[] = {
      {"select x.name from x in PersonExtent where x.age > 30", Shape::kStrings,
       [](const Walked& w) { return w.age > 30; }, self},
      {"select x.name from x in PersonExtent where x.spouse.age < 40 order by x.name desc",
       Shape::kStrings,
       [&m](const Walked& w) {
         const Walked* s = SpouseOf(m, w);
         return s != nullptr && s->age < 40;
       },
       self},
      // Through a null reference nothing is projected, and the run says so.
      {"select x.spouse.name from x in PersonExtent where x.rank = 1", Shape::kStrings,
       [](const Walked& w) { return w.rank == 1; },
       spouse([](const Walked& s, Values& v) { v.push_back(s.name); })},
      // A reference is the member's value: the null one for no spouse.
      {"select x.spouse from x in PersonExtent where x.age > 60", Shape::kReferences,
       [](const Walked& w) { return w.age > 60; },
       [&](const Walked& w, Values& v) {
         v.push_back(ref(w.spouse));
         return true;
       }},
      {"select x.children from x in PersonExtent where x.rank = 3", Shape::kReferences,
       [](const Walked& w) { return w.rank == 3; },
       [&](const Walked& w, Values& v) {
         for (u32 c : w.children) v.push_back(ref(c));
         return true;
       }},
      {"select x.spouse.spouse from x in PersonExtent where x.age < 10", Shape::kReferences,
       [](const Walked& w) { return w.age < 10; },
       spouse([&](const Walked& s, Values& v) { v.push_back(ref(s.spouse)); })},
      // Embedded parts, whole and by a member, and through a reference.
      {"select x.address from x in PersonExtent where x.rank = 2", Shape::kAddresses,
       [](const Walked& w) { return w.rank == 2; },
       [](const Walked& w, Values& v) {
         v.push_back(std::to_string(w.zip) + "/" + std::to_string(w.number));
         return true;
       }},
      {"select x.address.zip from x in PersonExtent where x.age > 70", Shape::kInts,
       [](const Walked& w) { return w.age > 70; },
       [](const Walked& w, Values& v) {
         v.push_back(std::to_string(w.zip));
         return true;
       }},
      {"select x.spouse.address.number from x in PersonExtent where x.age >= 80",
       Shape::kInts, [](const Walked& w) { return w.age >= 80; },
       spouse([](const Walked& s, Values& v) { v.push_back(std::to_string(s.number)); })},
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_EQ(world.Reopen(), 0) << world.db().failed();
    }
    for (const ProjectionRow& r : rows) {
      SCOPED_TRACE(std::string(r.text) + (pass == 0 ? "" : " after reopen"));
      Values want;
      bool nullOnTheWay = false;
      for (const auto& [id, w] : m) {
        if (r.holds(w) && !r.of(w, want)) nullOnTheWay = true;
      }
      std::sort(want.begin(), want.end());
      int rc = 0;
      std::string why;
      const Values got = Projected(world, r.text, r.shape, rc, why);
      EXPECT_EQ(rc, nullOnTheWay ? WRN_OQL_NULL_REF_IN_PROJECTION : 0) << why;
      EXPECT_EQ(got, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, OqlDifferentialProjections,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"age", "name", "spouse"}),
                         IndexesName);

}  // namespace
