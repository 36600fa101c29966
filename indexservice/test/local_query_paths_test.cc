// Every way a local database answers a query, set against the model and
// against each other, on real files with the B+-tree index service and
// recovery on: the extent's query, its filter walked forward and backward,
// and a set of loaded objects queried in memory, for random predicates
// over the example's items (sorted or not), with the query rules switched
// one by one and in random masks, over committed items and over items new
// or changed in the querying transaction (some at a nested level), after a
// writer was killed once its commit was logged and the open replayed it,
// and after a clean reopen. A sorted answer is in the model's order, ties
// by reference; an unsorted one holds the model's objects. Readers on threads beside
// a writer that adds items deliver only matches, and every match that was
// there before they began.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/item_predicates.h"
#include "indexservice/test/local_objects_child.h"
#include "indexservice/test/query_rule_masks.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/test/query/query_events.h"

namespace local_crash {
namespace {

using example::Item;

// An object as a sort's tie-break orders it: the id's high part, then its
// number.
using Key = std::pair<u16, u32>;
Key KeyOf(const NxRef& ref) { return {ref.oid.H, ref.oid.L}; }

// The items the querying transaction sees, by reference.
using Model = std::map<Key, Values>;

// The sorts: none, by the number descending, by the text ascending.
enum Sort : u32 { kUnsorted, kNumberDown, kTextUp, kSorts };

// The links as the model sees them: the label and the item referred to
// (none for a link without one).
using LinkValues = std::pair<std::string, std::optional<Key>>;

// What the querying transaction sees: the items and the links, and each
// object's reference.
struct World {
  Model model;
  std::map<Key, NxRef> refs;
  std::map<Key, LinkValues> links;
  std::map<Key, NxRef> linkRefs;
};

// One case: a query on one class, what it answers for an object of the
// world and the order it sorts in.
struct Case {
  u32 seed = 0;
  const char* className = "Item";
  const NxClassIdentifier* id = &Item::Identifier();
  std::string text;
  std::function<int(NxGenericQuery&)> write;   // the condition
  std::function<int(NxGenericQuery&)> sortBy;  // null: unsorted
  std::function<bool(const World&, const Key&)> holds;
  std::function<std::tuple<int, std::string>(const World&, const Key&)> sortValue;
  const std::map<Key, NxRef>& Objects(const World& world) const {
    return className == std::string("Link") ? world.linkRefs : world.refs;
  }
};

// A case on the items: a random predicate over the number and the text,
// with a sort on either or none.
Case CaseOf(u32 seed) {
  std::mt19937 r(seed);
  const Predicate p = Random(r, 2);
  const u32 sort = r() % kSorts;
  Case c;
  c.seed = seed;
  c.text = p.text + " sort " + std::to_string(sort);
  c.write = p.write;
  c.holds = [p](const World& w, const Key& k) { return p.holds(w.model.at(k)); };
  if (sort == kNumberDown) c.sortBy = [](NxGenericQuery& q) { return q.SortBy(NxString("number"), NxSORT_REVERSE, 0, 0, 0); };
  if (sort == kTextUp) c.sortBy = [](NxGenericQuery& q) { return q.SortBy(NxString("text"), NxSORT_FORWARD, 0, 0, 0); };
  c.sortValue = [sort](const World& w, const Key& k) -> std::tuple<int, std::string> {
    const Values& v = w.model.at(k);
    if (sort == kNumberDown) return {-v.first, ""};
    if (sort == kTextUp) return {0, v.second};
    return {0, ""};
  };
  return c;
}

// A predicate over a link: on its label, or a sub-query on the item it
// refers to (a link without one satisfies none), and their combinations.
struct LinkPredicate {
  std::function<int(NxGenericQuery&)> write;
  std::function<bool(const World&, const LinkValues&)> holds;
  std::string text;
};

LinkPredicate RandomLink(std::mt19937& r, int depth, NxBase* base,
                         const std::shared_ptr<std::vector<std::unique_ptr<NxGenericQuery>>>& subs) {
  const u32 pick = depth > 0 ? r() % 5 : r() % 2;
  if (pick == 0) {
    const u16 relations[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ};
    const u16 op = relations[r() % 6];
    const std::string v = "l" + std::to_string(r() % 4);
    return {[=](NxGenericQuery& q) { return q.Set(NxString("label"), NxString(v.c_str()), op); },
            [=](const World&, const LinkValues& l) { return Relation(op, l.first.compare(v)); },
            "label" + std::to_string(op) + ":" + v};
  }
  if (pick == 1) {
    const Predicate p = Random(r, 1);
    return {[=](NxGenericQuery& q) {
              subs->push_back(std::make_unique<NxGenericQuery>(base, NxString("Item"), NxPREFIX));
              NxGenericQuery* sub = subs->back().get();
              const int rc = p.write(*sub);
              return rc < 0 ? rc : q.Set(NxString("item"), sub, 1, 0);
            },
            [=](const World& w, const LinkValues& l) { return l.second.has_value() && p.holds(w.model.at(*l.second)); },
            "item(" + p.text + ")"};
  }
  const LinkPredicate a = RandomLink(r, depth - 1, base, subs);
  if (pick == 4) {
    return {[=](NxGenericQuery& q) {
              const int rc = q.SetBoolOp(NxNOT);
              return rc < 0 ? rc : a.write(q);
            },
            [=](const World& w, const LinkValues& l) { return !a.holds(w, l); }, "NOT(" + a.text + ")"};
  }
  const LinkPredicate b = RandomLink(r, depth - 1, base, subs);
  const bool both = pick == 2;
  return {[=](NxGenericQuery& q) {
            int rc = q.SetBoolOp(both ? NxAND : NxOR);
            if (rc >= 0) rc = a.write(q);
            return rc < 0 ? rc : b.write(q);
          },
          [=](const World& w, const LinkValues& l) { return both ? a.holds(w, l) && b.holds(w, l) : a.holds(w, l) || b.holds(w, l); },
          std::string(both ? "AND(" : "OR(") + a.text + "," + b.text + ")"};
}

// A case on the links, sorted by the label or not.
Case LinkCaseOf(u32 seed, NxBase* base) {
  std::mt19937 r(seed);
  auto subs = std::make_shared<std::vector<std::unique_ptr<NxGenericQuery>>>();
  const LinkPredicate p = RandomLink(r, 2, base, subs);
  const bool sorted = r() % 2 == 0;
  Case c;
  c.seed = seed;
  c.className = "Link";
  c.id = &example::Link::Identifier();
  c.text = p.text + (sorted ? " sort label" : "");
  c.write = p.write;
  c.holds = [p](const World& w, const Key& k) { return p.holds(w, w.links.at(k)); };
  if (sorted) c.sortBy = [](NxGenericQuery& q) { return q.SortBy(NxString("label"), NxSORT_FORWARD, 0, 0, 0); };
  c.sortValue = [sorted](const World& w, const Key& k) -> std::tuple<int, std::string> {
    return {0, sorted ? w.links.at(k).first : std::string()};
  };
  return c;
}

int WriteQuery(NxGenericQuery& q, const Case& c) {
  int rc = c.sortBy ? q.SetBoolOp(NxAND) : 0;
  if (rc >= 0) rc = c.write(q);
  return rc < 0 || !c.sortBy ? rc : c.sortBy(q);
}

// The model's answer: sorted by the case's sort, ties (and the unsorted
// answer) by reference.
std::vector<Key> Expected(const World& world, const Case& c) {
  std::vector<Key> want;
  for (const auto& [key, ref] : c.Objects(world)) {
    if (c.holds(world, key)) want.push_back(key);
  }
  std::stable_sort(want.begin(), want.end(),
                   [&](const Key& a, const Key& b) { return c.sortValue(world, a) < c.sortValue(world, b); });
  return want;
}

// The extent's query into a container of references (kept in `refs`
// when given).
int ExtentQuery(NxBase* base, const Case& c, std::vector<Key>& got, std::vector<NxRef>* refs = nullptr) {
  got.clear();
  NxGenericQuery q(base, NxString(c.className), NxPREFIX);
  int rc = WriteQuery(q, c);
  if (rc < 0) return rc;
  Extent extent(base, *c.id);
  nxtest::RefArray found(base, 0);
  rc = extent.Query(&q, &found, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  for (std::unique_ptr<NxBasicIterator> it(found.Begin()); rc >= 0 && it != nullptr && it->NotDone() != 0;
       (void)it->Next()) {
    const NxRef ref = static_cast<NxOnDemand*>(found.Get(it.get()))->GetRef();
    got.push_back(KeyOf(ref));
    if (refs != nullptr) refs->push_back(ref);
  }
  return rc < 0 ? rc : 0;
}

// The extent filtered by the case's predicate, walked from one end.
int FilterWalk(NxBase* base, const Case& c, bool forward, std::vector<Key>& got,
               std::vector<NxRef>* refs = nullptr) {
  got.clear();
  NxGenericQuery q(base, NxString(c.className), NxPREFIX);
  int rc = c.write(q);
  if (rc < 0) return rc;
  Extent extent(base, *c.id);
  rc = extent.SetFilter(&q, 0, nullptr);
  if (rc < 0) return rc;
  NxOnDemand at;
  rc = extent.odGet(at, 0, forward ? NxSTART : NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    got.push_back(KeyOf(at.GetRef()));
    if (refs != nullptr) refs->push_back(at.GetRef());
    if (got.size() > 100000) return ERR_NX_INTERNAL_ERROR;  // a walk that never ends
    rc = extent.odGet(at, forward ? 1 : -1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  return rc == ERR_NX_RANGE ? 0 : rc;
}

// The keys of a set's members in its order.
int KeysOf(NxObjectSet& set, std::vector<Key>& got) {
  got.clear();
  for (u32 i = 0; i < set.GetNum(); ++i) {
    NxObject* object = nullptr;
    int rc = set.Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    NxRef ref;
    got.push_back(KeyOf(object->GetRef(ref)));
    rc = set.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
  }
  return 0;
}

// A set holding every object of the model, loaded.
std::unique_ptr<NxObjectSet> LoadedSet(NxBase* base, const char* className, const std::map<Key, NxRef>& refs,
                                       int& rc) {
  std::unique_ptr<NxObjectSet> set(NxObjectSet::Make(base, NxString(className), NxLSET));
  rc = set != nullptr ? 0 : ERR_NX_ILLEGAL_PARAMETER;
  for (auto it = refs.begin(); rc >= 0 && it != refs.end(); ++it) {
    NxOnDemand reference(it->second, base);
    rc = set->Append(reference);
  }
  std::vector<Key> loaded;
  if (rc >= 0) rc = KeysOf(*set, loaded);
  return set;
}

// The set of loaded objects queried in memory into another one.
int InMemory(NxBase* base, NxObjectSet& all, const Case& c, std::vector<Key>& got) {
  got.clear();
  NxGenericQuery q(base, NxString(c.className), NxPREFIX);
  int rc = WriteQuery(q, c);
  if (rc < 0) return rc;
  std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString(c.className), NxLSET));
  if (target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  rc = all.Query(&q, target.get(), NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  return rc < 0 ? rc : KeysOf(*target, got);
}

std::string Join(const std::vector<Key>& keys) {
  std::string s;
  for (const Key& k : keys) s += std::to_string(k.second) + " ";
  return s;
}

// Runs the case on every path against the model: each disagreement is a
// failure line naming the seed, the query's print, the rule mask and the
// path. The count of disagreements.
int AllPaths(Lines& out, NxBase* base, const World& world, const Case& c, RuleMask mask, const std::string& when) {
  const RulesSwitched switched(mask);
  const std::vector<Key> want = Expected(world, c);
  std::vector<Key> wantSet = want;
  std::sort(wantSet.begin(), wantSet.end());
  int wrong = 0;
  auto report = [&](const char* path, int rc, const std::vector<Key>& got) {
    ++wrong;
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(mask));
    out.Fail(when + ": " + c.className + " seed " + std::to_string(c.seed) + " " + c.text + " rules switched " + hex + " " + path + ": rc " + std::to_string(rc) + " got " + Join(got) + " want " +
             Join(want));
  };
  // A sorted answer in the model's order; an unsorted one, whose order
  // each way of running it chooses, as the model's objects.
  auto differs = [&](const std::vector<Key>& got) {
    if (c.sortBy) return got != want;
    std::vector<Key> objects = got;
    std::sort(objects.begin(), objects.end());
    return objects != wantSet;
  };
  std::vector<Key> got;
  int rc = ExtentQuery(base, c, got);
  if (rc != 0 || differs(got)) report("extent query", rc, got);
  int result = 0;
  std::unique_ptr<NxObjectSet> all = LoadedSet(base, c.className, c.Objects(world), result);
  rc = result < 0 ? result : InMemory(base, *all, c, got);
  if (rc != 0 || differs(got)) report("in memory", rc, got);
  std::vector<Key> forward;
  rc = FilterWalk(base, c, true, forward);
  got = forward;
  std::sort(got.begin(), got.end());
  if (rc != 0 || got != wantSet) report("filter forward", rc, forward);
  std::vector<Key> backward;
  rc = FilterWalk(base, c, false, backward);
  std::reverse(backward.begin(), backward.end());
  if (rc != 0 || backward != forward) report("filter backward (reversed)", rc, backward);
  return wrong;
}

// Random seeds from `first`; with `masks`, each case under a random mask
// of switched rules too.
int Round(Lines& out, NxBase* base, const World& world, u32 first, int cases, const std::string& when,
          bool masks = false) {
  int wrong = 0;
  std::mt19937_64 r(first);
  for (int n = 0; n < cases; ++n) {
    const Case c = CaseOf(first + static_cast<u32>(n));
    wrong += AllPaths(out, base, world, c, 0, when);
    if (masks) wrong += AllPaths(out, base, world, c, r() & r(), when + " (random mask)");
  }
  return wrong;
}

// Each rule switched alone over a fixed set of cases.
int EachRuleSwitched(Lines& out, NxBase* base, const World& world) {
  int wrong = 0;
  for (size_t i = 0; i < kRuleCount; ++i) {
    for (u32 seed : {7u, 11u, 12u, 31u}) {
      wrong += AllPaths(out, base, world, CaseOf(seed), RuleMask{1} << i, "rule " + std::to_string(kRules[i]) + " switched");
    }
  }
  return wrong;
}

// Where a case runs: over committed items, or in the querying transaction
// with its own new and changed items, before its nested level, inside it,
// after the nested level joined it.
enum Stage : u32 { kCommitted, kOwn, kNested, kJoined };

// Cases that once disagreed with the model: the stage, seed and rule mask.
struct Regression {
  Stage stage;
  u32 seed;
  RuleMask mask;
};
constexpr Regression kRegressions[] = {
    // The filter's second index took an object as delivered by the first
    // from its stored record, not its values in the transaction: changed
    // objects were lost or came twice, new ones came twice.
    {kOwn, 2003, 0},
    {kNested, 3009, 0},
    {kJoined, 4000, 0},
};

int Regressions(Lines& out, NxBase* base, const World& world, Stage stage) {
  int wrong = 0;
  for (const Regression& row : kRegressions) {
    if (row.stage == stage) wrong += AllPaths(out, base, world, CaseOf(row.seed), row.mask, "regression");
  }
  return wrong;
}

// A new item with random values, stored in the current transaction; the
// caller forgets it.
Item* StoreRandom(Lines& out, NxBase* base, std::mt19937& r) {
  auto* item = new Item();
  item->number = static_cast<i32>(r() % 8);
  item->text = NxString(("t" + std::to_string(r() % 6)).c_str());
  if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) {
    (void)item->Forget();
    return nullptr;
  }
  return item;
}

// Adds the stored or changed item to the world under its current reference.
void Enter(World& world, const Item* item) {
  NxRef ref;
  (void)item->GetRef(ref);
  world.model[KeyOf(ref)] = {item->number, item->text.StrGet()};
  world.refs[KeyOf(ref)] = ref;
}

// Stores `count` items and commits: the world holds them under their final
// references.
bool StoreCommitted(Lines& out, Session& session, std::mt19937& r, int count, World& world) {
  NxBase* base = session.base();
  std::vector<Item*> made;
  bool ok = out.Ok("Begin", session.Begin());
  for (int i = 0; ok && i < count; ++i) {
    Item* item = StoreRandom(out, base, r);
    ok = item != nullptr;
    if (ok) made.push_back(item);
  }
  ok = ok && out.Ok("Commit", session.Commit());
  for (Item* item : made) {
    if (ok) Enter(world, item);
    (void)item->Forget();
  }
  return ok;
}

// Stores `count` links with random labels, most referring to a random
// item of the world, and commits: the world holds them.
bool StoreLinks(Lines& out, Session& session, std::mt19937& r, int count, World& world) {
  NxBase* base = session.base();
  std::vector<Key> items;
  for (const auto& [key, ref] : world.refs) items.push_back(key);
  std::vector<std::pair<example::Link*, LinkValues>> made;
  bool ok = out.Ok("Begin", session.Begin());
  for (int i = 0; ok && i < count; ++i) {
    auto* link = new example::Link();
    LinkValues values{"l" + std::to_string(r() % 4), std::nullopt};
    link->label = NxString(values.first.c_str());
    if (r() % 5 != 0) {
      values.second = items[r() % items.size()];
      link->item = NxOnDemand(world.refs.at(*values.second), base);
    }
    made.emplace_back(link, values);
    ok = out.Ok("Link::Assign", link->Assign(base)) && out.Ok("Link::Store", link->Store());
  }
  ok = ok && out.Ok("Commit", session.Commit());
  for (auto& [link, values] : made) {
    NxRef ref;
    (void)link->GetRef(ref);
    if (ok) {
      world.links[KeyOf(ref)] = values;
      world.linkRefs[KeyOf(ref)] = ref;
    }
    (void)link->Forget();
  }
  return ok;
}

// Random link cases from `first`, each also under a random rule mask.
int LinkRound(Lines& out, NxBase* base, const World& world, u32 first, int cases, const std::string& when) {
  int wrong = 0;
  std::mt19937_64 r(first);
  for (int n = 0; n < cases; ++n) {
    const Case c = LinkCaseOf(first + static_cast<u32>(n), base);
    wrong += AllPaths(out, base, world, c, 0, when);
    wrong += AllPaths(out, base, world, c, r() & r(), when + " (random mask)");
  }
  return wrong;
}

// Loads `count` random committed items and changes their values in the
// current transaction; the loaded objects go to `held`.
bool ChangeSome(Lines& out, NxBase* base, std::mt19937& r, int count, World& world, std::vector<NxObject*>& held) {
  std::vector<NxRef> refs;
  for (const auto& [key, ref] : world.refs) refs.push_back(ref);
  for (int i = 0; i < count; ++i) {
    NxOnDemand handle(refs[r() % refs.size()], base);
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return false;
    auto* item = static_cast<Item*>(object);
    item->number = static_cast<i32>(r() % 8);
    item->text = NxString(("t" + std::to_string(r() % 6)).c_str());
    if (!out.Ok("Item::Store (changed)", item->Store())) return false;
    held.push_back(object);
    Enter(world, item);
  }
  return true;
}

struct Variant {
  const char* name;
  std::vector<NxMetaType*> (*descriptions)();
  const char* settings;  // lines of the configuration
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

std::vector<NxMetaType*> NoIndexes() { return example::MakeDescriptions(); }
// Item indexed by its number and its text, Link by its item reference and
// its label.
std::vector<NxMetaType*> ByNumberAndText() {
  std::vector<NxMetaType*> descriptions = DescriptionsIndexedBy({"number", "text"});
  auto* link = static_cast<NxMetaPersClass*>(descriptions[2]);
  example::detail::AddIndex(link, "Link", "byItem", {"item"});
  example::detail::AddIndex(link, "Link", "byLabel", {"label"});
  return descriptions;
}

class LocalQueryPaths : public LocalSessionTest, public ::testing::WithParamInterface<Variant> {
 protected:
  LocalQueryPaths()
      : LocalSessionTest(Schema{&example::SchemaName(), GetParam().descriptions}, &RegisterFactoryTab,
                         GetParam().settings) {}
};

TEST_P(LocalQueryPaths, EveryPathGivesTheModelsAnswerUnderEveryRuleMaskAndInTheQueryingTransaction) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(20261219);
    World committed;
    if (!StoreCommitted(out, session, r, 40, committed)) return;
    out.Result("committed", Regressions(out, base, committed, kCommitted) +
                                Round(out, base, committed, 1000, 30, "committed", true));
    out.Result("each rule switched", EachRuleSwitched(out, base, committed));
    // New and changed items of the querying transaction, some at a
    // nested level, count; after the abort they are gone.
    World own = committed;
    std::vector<NxObject*> held;
    if (!out.Ok("Begin", session.Begin())) return;
    for (int i = 0; i < 6; ++i) {
      Item* item = StoreRandom(out, base, r);
      if (item == nullptr) return;
      held.push_back(item);
      Enter(own, item);
    }
    if (!ChangeSome(out, base, r, 5, own, held)) return;
    out.Result("own", Regressions(out, base, own, kOwn) + Round(out, base, own, 2000, 15, "own uncommitted"));
    if (!out.Ok("Begin (nested)", session.Begin())) return;
    for (int i = 0; i < 3; ++i) {
      Item* item = StoreRandom(out, base, r);
      if (item == nullptr) return;
      held.push_back(item);
      Enter(own, item);
    }
    if (!ChangeSome(out, base, r, 3, own, held)) return;
    out.Result("nested", Regressions(out, base, own, kNested) + Round(out, base, own, 3000, 15, "nested uncommitted"));
    if (!out.Ok("Commit (nested)", session.Commit())) return;
    out.Result("joined", Regressions(out, base, own, kJoined) + Round(out, base, own, 4000, 10, "nested level joined"));
    if (!out.Ok("Abort", session.Abort())) return;
    for (NxObject* object : held) (void)object->Forget();
    out.Result("aborted", Round(out, base, committed, 5000, 10, "after the abort"));
  });
  ASSERT_EQ(run.exitCode, 0) << run.text;
  for (const char* round : {"committed", "each rule switched", "own", "nested", "joined", "aborted"}) {
    EXPECT_EQ(run.Result(round, -1), 0) << round;
  }
}

// Links whose predicates mix conditions on their label with sub-queries on
// the item they refer to, over the reference index or a scan.
TEST_P(LocalQueryPaths, LinksWithSubQueriesOnTheirItemsGiveTheModelsAnswerOnEveryPath) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(20261219);
    World world;
    if (!StoreCommitted(out, session, r, 40, world) || !StoreLinks(out, session, r, 30, world)) return;
    out.Result("links", LinkRound(out, base, world, 8000, 30, "links"));
  });
  ASSERT_EQ(run.exitCode, 0) << run.text;
  EXPECT_EQ(run.Result("links", -1), 0);
}

// The items of the killed writer's run: deterministic values, each pair
// unique, so that the reopened database's objects are known by them.
Values WriterValues(int i) { return {(i * 5 + 3) % 8, "t" + std::to_string(i * 7 % 6) + "-" + std::to_string(i)}; }

// Walks the whole extent: its objects with their values.
bool WalkAll(Lines& out, NxBase* base, World& world) {
  Extent extent(base, Item::Identifier());
  NxOnDemand at;
  int rc = extent.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", at.Get(object))) return false;
    Enter(world, static_cast<Item*>(object));
    (void)at.Unget(object);
    rc = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  return out.Check(rc == ERR_NX_RANGE, "the extent walk ended with " + std::to_string(rc));
}

TEST_P(LocalQueryPaths, AfterAKilledWritersReplayAndAReopenEveryPathAgreesWithTheModel) {
  constexpr int kFirst = 24;   // committed and written
  constexpr int kLogged = 16;  // committed, the process killed once the log is synced
  const std::string killing = Config("CheckStopFlags=1\nStopAfterLogging=1\nKillProgram=kill -9 $PPID\nStopCountDown=2\n");
  ChildEnd writer = InSession(killing, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    for (int batch = 0; batch < 2; ++batch) {
      if (!out.Ok("Begin", session.Begin())) return;
      std::vector<Item*> made;
      for (int i = batch == 0 ? 0 : kFirst; i < (batch == 0 ? kFirst : kFirst + kLogged); ++i) {
        auto* item = new Item();
        made.push_back(item);
        item->number = WriterValues(i).first;
        item->text = NxString(WriterValues(i).second.c_str());
        if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) return;
      }
      if (batch == 1) out.Result("second commit", 1);
      if (!out.Ok("Commit", session.Commit())) return;
      for (Item* item : made) (void)item->Forget();
    }
  });
  ASSERT_TRUE(writer.killed) << writer.text;
  ASSERT_EQ(writer.Result("second commit", -1), 1) << writer.text;
  std::multiset<Values> stored;
  for (int i = 0; i < kFirst + kLogged; ++i) stored.insert(WriterValues(i));
  for (const char* open : {"replayed", "reopened"}) {
    ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      World world;
      if (!WalkAll(out, base, world)) return;
      std::multiset<Values> found;
      for (const auto& [key, values] : world.model) found.insert(values);
      out.Check(found == stored, std::to_string(found.size()) + " items found, " + std::to_string(stored.size()) +
                                     " stored");
      out.Result("wrong", Regressions(out, base, world, kCommitted) + Round(out, base, world, 6000, 25, open, true));
    });
    ASSERT_EQ(run.exitCode, 0) << open << "\n" << run.text;
    EXPECT_EQ(run.Result("wrong", -1), 0) << open;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LocalQueryPaths,
    ::testing::Values(Variant{"Scanned", &NoIndexes, ""}, Variant{"Indexed", &ByNumberAndText, ""},
                      Variant{"InPlaceSortListForm", &ByNumberAndText, "querySortByInsert=0\nqueryResultListImpl=1\n"},
                      Variant{"SortByInsertTreeForm", &ByNumberAndText, "querySortByInsert=1\nqueryResultListImpl=2\n"},
                      Variant{"Filtering", &ByNumberAndText, "queryTry2Filter=1\n"}),
    [](const ::testing::TestParamInfo<Variant>& row) { return std::string(row.param.name); });

class LocalQueryPathsFilter : public LocalSessionTest {
 protected:
  LocalQueryPathsFilter() : LocalSessionTest(Schema{&example::SchemaName(), &ByNumberAndText}, &RegisterFactoryTab) {}
};

// A filter cannot walk the reference index for a sub-query; under an OR
// beside a label range it walks every link and tests each, not the label's
// range alone, which would lose the link that only its item matches.
TEST_F(LocalQueryPathsFilter, ASubQueryOrARangeWalksEveryMatchNotTheRangeAlone) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    World world;
    std::vector<NxObject*> made;
    if (!out.Ok("Begin", session.Begin())) return;
    std::vector<Item*> items;
    for (i32 number : {7, 2}) {
      auto* item = new Item();
      item->number = number;
      item->text = NxString("t");
      made.push_back(item);
      items.push_back(item);
      if (!out.Ok("Item::Store", item->Assign(base) >= 0 ? item->Store() : -1)) return;
    }
    // "l3" to item 2 (by its label), "l0" to item 7 (by its item), "l1"
    // to item 2 and "l2" to none (neither).
    const std::pair<const char*, int> links[] = {{"l3", 1}, {"l0", 0}, {"l1", 1}, {"l2", -1}};
    for (const auto& [label, to] : links) {
      auto* link = new example::Link();
      link->label = NxString(label);
      if (to >= 0) link->item = items[static_cast<size_t>(to)];
      made.push_back(link);
      if (!out.Ok("Link::Store", link->Assign(base) >= 0 ? link->Store() : -1)) return;
    }
    if (!out.Ok("Commit", session.Commit())) return;
    std::vector<u32> want;
    for (size_t i = 2; i < 4; ++i) want.push_back(made[i]->GetObjId().L);
    for (NxObject* object : made) (void)object->Forget();
    NxGenericQuery item(base, NxString("Item"), NxPREFIX);
    NxGenericQuery q(base, NxString("Link"), NxPREFIX);
    const i32 seven = 7;
    int rc = item.SetMember(NxString("number"));
    if (rc >= 0) rc = item.SetValue(Nx4B_T, 1, &seven, NxCMP_GTE, 1, 0);
    if (rc >= 0) rc = q.SetBoolOp(NxOR);
    if (rc >= 0) rc = q.Set(NxString("label"), NxString("l3"), NxCMP_EQ);
    if (rc >= 0) rc = q.Set(NxString("item"), &item, 1, 0);
    Extent extent(base, example::Link::Identifier());
    if (!out.Ok("query", rc) || !out.Ok("SetFilter", extent.SetFilter(&q, 0, nullptr))) return;
    std::vector<u32> got;
    NxOnDemand at;
    rc = extent.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    for (; rc == 0; rc = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) got.push_back(at.GetRef().oid.L);
    std::sort(got.begin(), got.end());
    out.Check(rc == ERR_NX_RANGE && got == want, "walk rc " + std::to_string(rc) + ", " + std::to_string(got.size()) +
                                                    " links, " + std::to_string(want.size()) + " expected");
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
}

// Hand-made link predicates, for the table below.
LinkPredicate LabelIs(u16 op, const std::string& v) {
  return {[=](NxGenericQuery& q) { return q.Set(NxString("label"), NxString(v.c_str()), op); },
          [=](const World&, const LinkValues& l) { return Relation(op, l.first.compare(v)); }, "label" + std::to_string(op) + v};
}
LinkPredicate ItemNumber(u16 op, i32 v, NxBase* base, std::shared_ptr<std::vector<std::unique_ptr<NxGenericQuery>>> subs) {
  return {[=](NxGenericQuery& q) {
            subs->push_back(std::make_unique<NxGenericQuery>(base, NxString("Item"), NxPREFIX));
            NxGenericQuery* sub = subs->back().get();
            int rc = sub->SetMember(NxString("number"));
            if (rc >= 0) rc = sub->SetValue(Nx4B_T, 1, &v, op, 1, 0);
            return rc < 0 ? rc : q.Set(NxString("item"), sub, 1, 0);
          },
          [=](const World& w, const LinkValues& l) { return l.second.has_value() && Relation(op, w.model.at(*l.second).first < v ? -1 : w.model.at(*l.second).first > v ? 1 : 0); },
          "item.number" + std::to_string(op) + std::to_string(v)};
}
LinkPredicate Not(LinkPredicate a) {
  return {[=](NxGenericQuery& q) { int rc = q.SetBoolOp(NxNOT); return rc < 0 ? rc : a.write(q); },
          [=](const World& w, const LinkValues& l) { return !a.holds(w, l); }, "NOT(" + a.text + ")"};
}
LinkPredicate Bin(u8 op, LinkPredicate a, LinkPredicate b) {
  return {[=](NxGenericQuery& q) { int rc = q.SetBoolOp(op); if (rc >= 0) rc = a.write(q); return rc < 0 ? rc : b.write(q); },
          [=](const World& w, const LinkValues& l) { return op == NxAND ? a.holds(w, l) && b.holds(w, l) : a.holds(w, l) || b.holds(w, l); },
          std::string(op == NxAND ? "AND(" : "OR(") + a.text + "," + b.text + ")"};
}
// A case on the links of one predicate.
Case Make(const LinkPredicate& p, bool sorted) {
  Case c;
  c.className = "Link";
  c.id = &example::Link::Identifier();
  c.text = p.text + (sorted ? " sorted" : "");
  c.write = p.write;
  c.holds = [p](const World& w, const Key& k) { return p.holds(w, w.links.at(k)); };
  if (sorted) c.sortBy = [](NxGenericQuery& q) { return q.SortBy(NxString("label"), NxSORT_FORWARD, 0, 0, 0); };
  c.sortValue = [sorted](const World& w, const Key& k) -> std::tuple<int, std::string> { return {0, sorted ? w.links.at(k).first : std::string()}; };
  return c;
}
// A set of loaded links queried in memory answers sub-queries on their
// items in two passes: the references the comparisons collect, answered
// by the database, then each kept link compared again from the last to the
// first with the answers. A link whose second comparison is decided
// before one of its sub-queries leaves that answer over; it must not
// stand in the way of the links before it. The second comparison takes
// the label condition again, so that an OR or a NOT whose sub-query found
// nothing is decided by it.
TEST_F(LocalQueryPathsFilter, ASetInMemoryAnswersSubQueriesOnItsLinksItems) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(20261219);
    World world;
    if (!StoreCommitted(out, session, r, 40, world) || !StoreLinks(out, session, r, 30, world)) return;
    auto subs = std::make_shared<std::vector<std::unique_ptr<NxGenericQuery>>>();
    const LinkPredicate low = ItemNumber(NxCMP_LT, 3, base, subs);
    const LinkPredicate high = ItemNumber(NxCMP_GT, 0, base, subs);
    const LinkPredicate l1 = LabelIs(NxCMP_EQ, "l1");
    const Case cases[] = {Make(low, false),
                          Make(low, true),
                          Make(Not(low), false),
                          Make(Not(low), true),
                          Make(Bin(NxAND, low, l1), false),
                          Make(Bin(NxAND, l1, low), true),
                          Make(Bin(NxAND, low, high), false),
                          Make(Bin(NxAND, low, Bin(NxAND, high, l1)), true),
                          Make(Bin(NxAND, Not(low), high), false),
                          Make(Bin(NxOR, low, l1), false),
                          Make(Bin(NxOR, l1, low), true),
                          Make(Not(Bin(NxAND, low, l1)), false)};
    for (const Case& c : cases) {
      int rc = 0;
      std::unique_ptr<NxObjectSet> all = LoadedSet(base, c.className, c.Objects(world), rc);
      std::vector<Key> got;
      if (rc >= 0) rc = InMemory(base, *all, c, got);
      const std::vector<Key> want = Expected(world, c);
      if (!c.sortBy) std::sort(got.begin(), got.end());
      std::vector<Key> wanted = want;
      if (!c.sortBy) std::sort(wanted.begin(), wanted.end());
      out.Check(rc == 0 && got == wanted, c.text + ": rc " + std::to_string(rc) + " got " + Join(got) + " want " + Join(want));
    }
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
}

// Readers on threads beside a writer that only adds items.
class LocalQueryPathsThreads : public LocalSessionTest {
 protected:
  LocalQueryPathsThreads() : LocalSessionTest(Schema{&example::SchemaName(), &ByNumberAndText}, &RegisterFactoryTab) {}
};

TEST_F(LocalQueryPathsThreads, ReadersDeliverOnlyMatchesAndEveryMatchPresentBeforeThem) {
  constexpr int kReaders = 4;
  constexpr int kCases = 8;
  constexpr int kWriterCommits = 12;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(41);
    World before;
    if (!StoreCommitted(out, session, r, 40, before)) return;
    std::atomic<int> errors{0}, missing{0}, strays{0};
    // Every thread's transaction goes only once all threads are done: a
    // transaction's end reads the object descriptors that another thread's
    // record read writes without the object manager's section.
    std::latch start(kReaders + 1), done(kReaders + 1);
    std::thread writer([&] {
      ThreadTransaction mine(base);
      std::mt19937 w(43);
      start.arrive_and_wait();
      for (int commit = 0; commit < kWriterCommits; ++commit) {
        int rc = mine.txn().Begin();
        std::vector<Item*> made;
        for (int i = 0; i < 3 && rc >= 0; ++i) {
          auto* item = new Item();
          made.push_back(item);
          item->number = static_cast<i32>(w() % 8);
          item->text = NxString(("t" + std::to_string(w() % 6)).c_str());
          rc = item->Assign(base);
          if (rc >= 0) rc = item->Store();
        }
        rc = rc >= 0 ? mine.txn().Commit() : mine.txn().Abort();
        for (Item* item : made) (void)item->Forget();
        if (rc < 0) errors.store(rc);
      }
      done.arrive_and_wait();
    });
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
      readers.emplace_back([&, reader] {
        ThreadTransaction mine(base);
        start.arrive_and_wait();
        for (int n = 0; n < kCases; ++n) {
          const Case c = CaseOf(static_cast<u32>(7000 + reader * 100 + n));
          std::vector<Key> got;
          std::vector<NxRef> refs;
          int rc = reader % 2 == 0 ? ExtentQuery(base, c, got, &refs) : FilterWalk(base, c, n % 2 == 0, got, &refs);
          if (rc < 0) {
            errors.store(rc);
            continue;
          }
          // Each delivered object matches once loaded; each match that
          // was there before is among them.
          std::vector<Key> sortedGot = got;
          std::sort(sortedGot.begin(), sortedGot.end());
          for (const Key& k : Expected(before, c)) {
            if (!std::binary_search(sortedGot.begin(), sortedGot.end(), k)) ++missing;
          }
          for (const NxRef& ref : refs) {
            NxOnDemand handle(ref, base);
            NxObject* object = nullptr;
            rc = handle.Get(object);
            if (rc < 0) {
              errors.store(rc);
              continue;
            }
            const auto* item = static_cast<Item*>(object);
            if (!c.holds(World{{{KeyOf(ref), {item->number, item->text.StrGet()}}}, {}, {}, {}}, KeyOf(ref))) {
              ++strays;
              out.Text("stray: reader " + std::to_string(reader) + " seed " + std::to_string(c.seed) + " " + c.text +
                       " delivered " + std::to_string(ref.oid.L) + "#" + std::to_string(ref.oid.B) + " = " +
                       std::to_string(item->number) + item->text.StrGet());
            }
            (void)handle.Unget(object);
          }
        }
        done.arrive_and_wait();
      });
    }
    writer.join();
    for (std::thread& reader : readers) reader.join();
    out.Result("errors", errors.load());
    out.Result("missing", missing.load());
    out.Result("strays", strays.load());
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("missing", -1), 0) << end.text;
  EXPECT_EQ(end.Result("strays", -1), 0) << end.text;
}

}  // namespace
}  // namespace local_crash
