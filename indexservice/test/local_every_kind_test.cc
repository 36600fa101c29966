// Queries over members of every kind on a local database on real files,
// with the B+-tree index service and recovery on: an indexed class and its
// unindexed twin (every_kind_classes.h) hold the same objects, and random
// predicates over ints, nullable ints, arrays, texts, embedded points and
// sets of them, sets of ints, sets of tags and references to tags, sorted
// or not, must give the model's objects through the indexed class's query,
// its twin's scan and a set of the loaded objects queried in memory (and
// the indexed class's filter walked both ways): committed, under switched
// query rules, with objects new or changed in the querying transaction,
// after its abort, after a reopen and after a killed writer's replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/every_kind_classes.h"
#include "indexservice/test/local_objects_child.h"
#include "indexservice/test/query_rule_masks.h"
#include "nxcore/test/query/query_events.h"

namespace local_crash {
namespace {

using every::Every;
using every::EveryTwin;

constexpr int kTags = 4;  // tag i holds t == i

// An object as the model holds it.
struct Obj {
  int n = 0;
  std::optional<int> maybe;  // null when empty
  std::array<int, 4> scores{};
  std::string label;
  int cornerX = 0;
  std::vector<int> numbers;
  std::vector<int> tags;     // the tags' numbers, each once
  std::optional<int> first;  // the referenced tag's number
  std::vector<int> pointsX;  // the x of each embedded point of the set
};
using Model = std::map<int, Obj>;  // by the objects' key member

Obj RandomObj(std::mt19937& r) {
  Obj o;
  o.n = static_cast<int>(r() % 8);
  if (r() % 4 != 0) o.maybe = static_cast<int>(r() % 4);
  for (int& s : o.scores) s = static_cast<int>(r() % 5);
  o.label = "l" + std::to_string(r() % 5);
  o.cornerX = static_cast<int>(r() % 5);
  for (u32 k = r() % 4; k > 0; --k) o.numbers.push_back(static_cast<int>(r() % 5));
  for (int t = 0; t < kTags; ++t) {
    if (r() % 3 == 0) o.tags.push_back(t);
  }
  if (r() % 3 != 0) o.first = static_cast<int>(r() % kTags);
  for (u32 k = r() % 3; k > 0; --k) o.pointsX.push_back(static_cast<int>(r() % 5));
  return o;
}

bool Relation(u16 op, int c) {
  switch (op) {
    case NxCMP_EQ: return c == 0;
    case NxCMP_NEQ: return c != 0;
    case NxCMP_LT: return c < 0;
    case NxCMP_GT: return c > 0;
    case NxCMP_LTE: return c <= 0;
    default: return c >= 0;
  }
}
int Cmp(int a, int b) { return a < b ? -1 : a > b ? 1 : 0; }

// The sub-queries a query refers to, alive as long as it is.
using Subs = std::vector<std::unique_ptr<NxGenericQuery>>;

struct Pred {
  std::function<int(NxBase*, NxGenericQuery&, Subs&)> write;
  std::function<bool(const Obj&)> holds;
  std::string text;
};

int IntIs(NxGenericQuery& q, const char* member, u16 op, i32 v, u32 count = 1, u16 countOp = 0) {
  const int rc = q.SetMember(NxString(member));
  return rc < 0 ? rc : q.SetValue(Nx4B_T, 1, &v, op, count, countOp);
}

// A sub-query on the class `cls`: its member `member` op v.
NxGenericQuery* SubOn(NxBase* base, Subs& subs, const char* cls, const char* member, u16 op, i32 v, int& rc) {
  subs.push_back(std::make_unique<NxGenericQuery>(base, NxString(cls), NxPREFIX));
  rc = IntIs(*subs.back(), member, op, v);
  return subs.back().get();
}

std::string At(u16 op, int v) { return std::to_string(op) + ":" + std::to_string(v); }

Pred NIs(u16 op, int v) {
  return {[=](NxBase*, NxGenericQuery& q, Subs&) { return IntIs(q, "n", op, v); },
          [=](const Obj& o) { return Relation(op, Cmp(o.n, v)); }, "n" + At(op, v)};
}

// A null sorts before every value and equals only a null.
Pred MaybeIs(u16 op, std::optional<int> value) {
  return {[=](NxBase*, NxGenericQuery& q, Subs&) {
            NxNull_int stored;
            if (value.has_value()) stored = *value;
            const int rc = q.SetMember(NxString("maybe"));
            return rc < 0 ? rc : q.SetValue(NxNULL_INT_T, 1, &stored, op, 1, 0);
          },
          [=](const Obj& o) {
            const int c = !o.maybe.has_value() ? (value.has_value() ? -1 : 0)
                          : !value.has_value() ? 1
                                               : Cmp(*o.maybe, *value);
            return Relation(op, c);
          },
          "maybe" + std::to_string(op) + ":" + (value.has_value() ? std::to_string(*value) : "null")};
}

// Some score (kind 0), every score (1), or exactly k of them (2).
Pred ScoresAre(u16 op, int v, int kind, u32 k) {
  const u32 count = kind == 0 ? 1 : kind == 1 ? 0xFFFFFFFFu : k;
  const u16 countOp = kind == 0 ? NxCMP_GTE : NxCMP_EQ;
  return {[=](NxBase*, NxGenericQuery& q, Subs&) { return IntIs(q, "scores", op, v, count, countOp); },
          [=](const Obj& o) {
            u32 hits = 0;
            for (int s : o.scores) hits += Relation(op, Cmp(s, v)) ? 1 : 0;
            return kind == 0 ? hits >= 1 : kind == 1 ? hits == 4 : hits == k;
          },
          "scores" + At(op, v) + "#" + std::to_string(kind) + std::to_string(k)};
}

Pred LabelIs(u16 op, int v) {
  const std::string s = "l" + std::to_string(v);
  return {[=](NxBase*, NxGenericQuery& q, Subs&) { return q.Set(NxString("label"), NxString(s.c_str()), op); },
          [=](const Obj& o) { return Relation(op, o.label.compare(s)); }, "label" + At(op, v)};
}

Pred CornerXIs(u16 op, int v) {
  return {[=](NxBase* base, NxGenericQuery& q, Subs& subs) {
            int rc = 0;
            NxGenericQuery* sub = SubOn(base, subs, "Point", "x", op, v, rc);
            return rc < 0 ? rc : q.Set(NxString("corner"), sub, 1, 0);
          },
          [=](const Obj& o) { return Relation(op, Cmp(o.cornerX, v)); }, "corner.x" + At(op, v)};
}

// Some element of the set of ints.
Pred SomeNumber(u16 op, int v) {
  return {[=](NxBase*, NxGenericQuery& q, Subs&) { return IntIs(q, "numbers", op, v, 1, NxCMP_GTE); },
          [=](const Obj& o) {
            return std::any_of(o.numbers.begin(), o.numbers.end(), [&](int x) { return Relation(op, Cmp(x, v)); });
          },
          "numbers" + At(op, v)};
}

Pred NumbersCount(u16 op, u32 k) {
  return {[=](NxBase*, NxGenericQuery& q, Subs&) { return q.Count(NxString("numbers"), k, op); },
          [=](const Obj& o) { return Relation(op, Cmp(static_cast<int>(o.numbers.size()), static_cast<int>(k))); },
          "count(numbers)" + At(op, static_cast<int>(k))};
}

// Some tag of the set.
Pred SomeTag(u16 op, int v) {
  return {[=](NxBase* base, NxGenericQuery& q, Subs& subs) {
            int rc = 0;
            NxGenericQuery* sub = SubOn(base, subs, "Tag", "t", op, v, rc);
            return rc < 0 ? rc : q.Set(NxString("tags"), sub, 1, NxCMP_GTE);
          },
          [=](const Obj& o) {
            return std::any_of(o.tags.begin(), o.tags.end(), [&](int t) { return Relation(op, Cmp(t, v)); });
          },
          "tags(t" + At(op, v) + ")"};
}

// The referenced tag (an object without one satisfies none).
Pred FirstTag(u16 op, int v) {
  return {[=](NxBase* base, NxGenericQuery& q, Subs& subs) {
            int rc = 0;
            NxGenericQuery* sub = SubOn(base, subs, "Tag", "t", op, v, rc);
            return rc < 0 ? rc : q.Set(NxString("first"), sub, 1, 0);
          },
          [=](const Obj& o) { return o.first.has_value() && Relation(op, Cmp(*o.first, v)); },
          "first(t" + At(op, v) + ")"};
}

// Some point of the set of embedded points: x op v, and x op2 v2 when
// `both`.
Pred SomePoint(u16 op, int v, bool both, u16 op2, int v2) {
  return {[=](NxBase* base, NxGenericQuery& q, Subs& subs) {
            subs.push_back(std::make_unique<NxGenericQuery>(base, NxString("Point"), NxPREFIX));
            NxGenericQuery& sub = *subs.back();
            int rc = both ? sub.SetBoolOp(NxAND) : 0;
            if (rc >= 0) rc = IntIs(sub, "x", op, v);
            if (rc >= 0 && both) rc = IntIs(sub, "x", op2, v2);
            return rc < 0 ? rc : q.Set(NxString("points"), &sub, 1, NxCMP_GTE);
          },
          [=](const Obj& o) {
            return std::any_of(o.pointsX.begin(), o.pointsX.end(), [&](int x) {
              return Relation(op, Cmp(x, v)) && (!both || Relation(op2, Cmp(x, v2)));
            });
          },
          "points(x" + At(op, v) + (both ? " AND x" + At(op2, v2) : "") + ")"};
}

Pred Not(const Pred& a) {
  return {[=](NxBase* base, NxGenericQuery& q, Subs& subs) {
            const int rc = q.SetBoolOp(NxNOT);
            return rc < 0 ? rc : a.write(base, q, subs);
          },
          [=](const Obj& o) { return !a.holds(o); }, "NOT(" + a.text + ")"};
}

Pred Join(u8 op, const Pred& a, const Pred& b) {
  const char* name = op == NxAND ? "AND" : op == NxOR ? "OR" : op == NxXOR ? "XOR" : "NXOR";
  return {[=](NxBase* base, NxGenericQuery& q, Subs& subs) {
            int rc = q.SetBoolOp(op);
            if (rc >= 0) rc = a.write(base, q, subs);
            return rc < 0 ? rc : b.write(base, q, subs);
          },
          [=](const Obj& o) {
            const bool x = a.holds(o);
            const bool y = b.holds(o);
            return op == NxAND ? x && y : op == NxOR ? x || y : op == NxXOR ? x != y : x == y;
          },
          std::string(name) + "(" + a.text + "," + b.text + ")"};
}

constexpr u16 kRelations[] = {NxCMP_EQ, NxCMP_NEQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE};

Pred Leaf(std::mt19937& r) {
  const u16 op = kRelations[r() % 6];
  const int v = static_cast<int>(r() % 5);
  switch (r() % 11) {
    case 0:
    case 1:
      return NIs(op, v);
    case 2: {
      std::optional<int> value;
      if (r() % 4 != 0) value = v % 4;
      return MaybeIs(op, value);
    }
    case 3: {
      const int kind = static_cast<int>(r() % 3);
      return ScoresAre(op, v, kind, r() % 3);
    }
    case 4: return LabelIs(op, v);
    case 5: return CornerXIs(op, v);
    case 6: return SomeNumber(op, v);
    case 7: return NumbersCount(op, r() % 4);
    case 8: return SomeTag(op, v);
    case 9: {
      const bool both = r() % 2 == 0;
      const u16 op2 = kRelations[r() % 6];
      return SomePoint(op, v, both, op2, static_cast<int>(r() % 5));
    }
    default: return FirstTag(op, v);
  }
}

Pred Random(std::mt19937& r, int depth) {
  const u32 pick = depth > 0 ? r() % 7 : 0;
  if (pick < 2) return Leaf(r);
  const Pred a = Random(r, depth - 1);
  if (pick == 6) return Not(a);
  const Pred b = Random(r, depth - 1);
  const u8 ops[] = {NxAND, NxOR, NxXOR, NxNXOR};
  return Join(ops[pick - 2], a, b);
}

// The sorts: none, by n descending, by the label ascending.
enum Sort : u32 { kUnsorted, kNDown, kLabelUp, kSorts };

std::string SortValue(const Obj& o, u32 sort) {
  if (sort == kNDown) return std::string(1, static_cast<char>('9' - o.n));
  return sort == kLabelUp ? o.label : "";
}

// The objects of both classes by reference, and the tags.
struct World {
  Model model;
  std::map<std::pair<u16, u32>, int> keys[2];  // [twin]: reference -> key
  std::map<int, NxRef> refs[2];                // [twin]: key -> reference
  NxRef tagRefs[kTags];
};
std::pair<u16, u32> RefKey(const NxRef& ref) { return {ref.oid.H, ref.oid.L}; }

template <class T>
void Fill(T& object, int key, const Obj& o, const World& w, NxBase* base) {
  object.key = key;
  object.n = o.n;
  if (o.maybe.has_value()) {
    object.maybe = *o.maybe;
  } else {
    (void)object.maybe.SetNullValue();
  }
  std::copy(o.scores.begin(), o.scores.end(), object.scores);
  object.label = NxString(o.label.c_str());
  object.corner.x = o.cornerX;
  for (int v : o.numbers) {
    i32 value = v;
    (void)object.numbers.baseAppend(&value);
  }
  for (int t : o.tags) {
    NxOnDemand tag(w.tagRefs[t], base);
    (void)object.tags.Append(tag);
  }
  object.first = o.first.has_value() ? NxOnDemand(w.tagRefs[*o.first], base) : NxOnDemand();
  for (int x : o.pointsX) {
    holder::Point point{x};
    (void)object.points.baseAppend(&point);
  }
}

// Stores an object of the model in both classes; the stored objects go to
// `held` (the caller forgets them).
template <class T>
bool StoreOne(Lines& out, NxBase* base, int key, World& w, int twin, std::vector<NxObject*>& held) {
  auto* object = new T();
  held.push_back(object);
  Fill(*object, key, w.model.at(key), w, base);
  if (!out.Ok("Assign", object->Assign(base)) || !out.Ok("Store", object->Store())) return false;
  NxRef ref;
  w.keys[twin][RefKey(object->GetRef(ref))] = key;
  w.refs[twin][key] = ref;
  return true;
}

bool StoreBoth(Lines& out, NxBase* base, int key, World& w, std::vector<NxObject*>& held) {
  return StoreOne<Every>(out, base, key, w, 0, held) && StoreOne<EveryTwin>(out, base, key, w, 1, held);
}

void Forget(std::vector<NxObject*>& held) {
  for (NxObject* object : held) (void)object->Forget();
  held.clear();
}

// The tags, then the objects in both classes (keys from 0), committed.
bool StoreWorld(Lines& out, Session& session, const std::vector<Obj>& objects, World& w) {
  NxBase* base = session.base();
  std::vector<NxObject*> held;
  bool ok = out.Ok("Begin", session.Begin());
  for (int t = 0; ok && t < kTags; ++t) {
    auto* tag = new holder::Tag();
    held.push_back(tag);
    tag->t = t;
    ok = out.Ok("Assign (tag)", tag->Assign(base)) && out.Ok("Store (tag)", tag->Store());
    if (ok) (void)tag->GetRef(w.tagRefs[t]);
  }
  // A reference names its object's block only once that is written.
  ok = ok && out.Ok("Commit (tags)", session.Commit());
  Forget(held);
  ok = ok && out.Ok("Begin", session.Begin());
  for (int key = 0; ok && key < static_cast<int>(objects.size()); ++key) {
    w.model[key] = objects[static_cast<size_t>(key)];
    ok = StoreBoth(out, base, key, w, held);
  }
  ok = ok && out.Ok("Commit", session.Commit());
  Forget(held);
  return ok;
}

// Changes `count` committed objects of both classes in the current
// transaction; the loaded objects go to `held`.
template <class T>
bool ChangeOne(Lines& out, NxBase* base, const NxRef& ref, const Obj& o, std::vector<NxObject*>& held) {
  NxOnDemand handle(ref, base);
  NxObject* loaded = nullptr;
  if (!out.Ok("NxOnDemand::Get", handle.Get(loaded))) return false;
  held.push_back(loaded);
  auto* object = static_cast<T*>(loaded);
  object->n = o.n;
  if (o.maybe.has_value()) {
    object->maybe = *o.maybe;
  } else {
    (void)object->maybe.SetNullValue();
  }
  std::copy(o.scores.begin(), o.scores.end(), object->scores);
  object->label = NxString(o.label.c_str());
  object->corner.x = o.cornerX;
  return out.Ok("Store (changed)", object->Store());
}

bool ChangeSome(Lines& out, NxBase* base, std::mt19937& r, int count, World& w, std::vector<NxObject*>& held) {
  for (int i = 0; i < count; ++i) {
    const int key = static_cast<int>(r() % w.refs[0].size());
    Obj& o = w.model.at(key);
    const Obj drawn = RandomObj(r);
    // The collections and the reference stay; the plain members change.
    o.n = drawn.n;
    o.maybe = drawn.maybe;
    o.scores = drawn.scores;
    o.label = drawn.label;
    o.cornerX = drawn.cornerX;
    if (!ChangeOne<Every>(out, base, w.refs[0].at(key), o, held) ||
        !ChangeOne<EveryTwin>(out, base, w.refs[1].at(key), o, held)) {
      return false;
    }
  }
  return true;
}

// One random case: a predicate and a sort.
struct Case {
  Pred p;
  u32 sort = kUnsorted;
  std::string Text() const { return p.text + " sort " + std::to_string(sort); }
};
Case CaseOf(u32 seed) {
  std::mt19937 r(seed);
  Case c{Random(r, 2)};
  c.sort = r() % kSorts;
  return c;
}

// The query of the case on the class (twin or not), its sub-queries in
// `subs`.
int WriteQuery(NxBase* base, const Case& c, NxGenericQuery& q, Subs& subs, bool sorted) {
  const bool sorts = sorted && c.sort != kUnsorted;
  int rc = sorts ? q.SetBoolOp(NxAND) : 0;
  if (rc >= 0) rc = c.p.write(base, q, subs);
  if (rc < 0 || !sorts) return rc;
  return c.sort == kNDown ? q.SortBy(NxString("n"), NxSORT_REVERSE, 0, 0, 0)
                          : q.SortBy(NxString("label"), NxSORT_FORWARD, 0, 0, 0);
}

const char* ClassName(int twin) { return twin != 0 ? "EveryTwin" : "Every"; }
const NxClassIdentifier& IdOf(int twin) { return twin != 0 ? EveryTwin::Identifier() : Every::Identifier(); }

// The keys of the references, in their order; an unknown one is an error,
// a repeated one ERR_NX_DUPLICATE_KEY.
int KeysOf(const World& w, int twin, const std::vector<NxRef>& refs, std::vector<int>& got) {
  std::set<int> seen;
  for (const NxRef& ref : refs) {
    const auto it = w.keys[twin].find(RefKey(ref));
    if (it == w.keys[twin].end()) return ERR_NX_INTERNAL_ERROR;
    if (!seen.insert(it->second).second) return ERR_NX_DUPLICATE_KEY;
    got.push_back(it->second);
  }
  return 0;
}

// The extent's query of the class.
int ExtentQuery(NxBase* base, const World& w, int twin, const Case& c, std::vector<int>& got) {
  got.clear();
  Subs subs;
  NxGenericQuery q(base, NxString(ClassName(twin)), NxPREFIX);
  int rc = WriteQuery(base, c, q, subs, true);
  if (rc < 0) return rc;
  Extent extent(base, IdOf(twin));
  nxtest::RefArray found(base, 0);
  rc = extent.Query(&q, &found, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  if (rc < 0) return rc;
  std::vector<NxRef> refs;
  for (std::unique_ptr<NxBasicIterator> it(found.Begin()); it != nullptr && it->NotDone() != 0; (void)it->Next()) {
    refs.push_back(static_cast<NxOnDemand*>(found.Get(it.get()))->GetRef());
  }
  return KeysOf(w, twin, refs, got);
}

// The indexed class's objects, each loaded, in a set queried in memory
// into another set (sub-queries over references are asked of the
// database).
int InMemory(NxBase* base, const World& w, const Case& c, std::vector<int>& got) {
  got.clear();
  std::unique_ptr<NxObjectSet> all(NxObjectSet::Make(base, NxString("Every"), NxLSET));
  std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Every"), NxLSET));
  if (all == nullptr || target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = 0;
  for (auto it = w.refs[0].begin(); rc >= 0 && it != w.refs[0].end(); ++it) {
    NxOnDemand reference(it->second, base);
    rc = all->Append(reference);
  }
  for (u32 i = 0; rc >= 0 && i < all->GetNum(); ++i) {
    NxObject* object = nullptr;
    rc = all->Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc >= 0) rc = all->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  Subs subs;
  NxGenericQuery q(base, NxString("Every"), NxPREFIX);
  if (rc >= 0) rc = WriteQuery(base, c, q, subs, true);
  if (rc >= 0) rc = all->Query(&q, target.get(), NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  std::vector<NxRef> refs;
  for (u32 i = 0; rc >= 0 && i < target->GetNum(); ++i) {
    NxObject* object = nullptr;
    rc = target->Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) break;
    NxRef ref;
    refs.push_back(object->GetRef(ref));
    rc = target->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  return rc < 0 ? rc : KeysOf(w, 0, refs, got);
}

// The indexed class's extent filtered by the predicate, walked from one
// end.
int FilterWalk(NxBase* base, const World& w, const Case& c, bool forward, std::vector<int>& got) {
  got.clear();
  Subs subs;
  NxGenericQuery q(base, NxString("Every"), NxPREFIX);
  int rc = WriteQuery(base, c, q, subs, false);
  if (rc < 0) return rc;
  Extent extent(base, Every::Identifier());
  rc = extent.SetFilter(&q, 0, nullptr);
  if (rc < 0) return rc;
  std::vector<NxRef> refs;
  NxOnDemand at;
  rc = extent.odGet(at, 0, forward ? NxSTART : NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0 && refs.size() <= 10 * w.model.size()) {
    refs.push_back(at.GetRef());
    rc = extent.odGet(at, forward ? 1 : -1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;  // a walk that never ends
  return KeysOf(w, 0, refs, got);
}

// Empty when `got` holds the model's answer (in the sort's order when
// sorted), else what differs.
std::string Differs(const World& w, const Case& c, std::vector<int> got, bool sorted) {
  std::vector<int> want;
  for (const auto& [key, o] : w.model) {
    if (c.p.holds(o)) want.push_back(key);
  }
  if (sorted && c.sort != kUnsorted) {
    for (size_t i = 1; i < got.size(); ++i) {
      if (SortValue(w.model.at(got[i - 1]), c.sort) > SortValue(w.model.at(got[i]), c.sort)) return "out of order";
    }
  }
  std::sort(got.begin(), got.end());
  if (got == want) return "";
  std::string text = std::to_string(got.size()) + " found, " + std::to_string(want.size()) + " expected; got";
  for (int k : got) text += " " + std::to_string(k);
  text += "; want";
  for (int k : want) text += " " + std::to_string(k);
  return text;
}

// Which ways of answering a case run: the extents' queries (the indexed
// class's and its twin's) and a set of the indexed class's objects queried
// in memory, or the indexed class's filter walked both ways.
enum class Paths { kQueries, kFilters };

// The case on the paths: the mismatches, each reported with `what` and
// the query's text.
int Check(Lines& out, NxBase* base, const World& w, const Case& c, const std::string& what, Paths which) {
  int wrong = 0;
  {
    std::vector<int> got;
    const struct {
      const char* path;
      std::function<int(std::vector<int>&)> run;
      bool sorted;
    } paths[] = {
        {"indexed", [&](std::vector<int>& g) { return ExtentQuery(base, w, 0, c, g); }, true},
        {"twin", [&](std::vector<int>& g) { return ExtentQuery(base, w, 1, c, g); }, true},
        {"in memory", [&](std::vector<int>& g) { return InMemory(base, w, c, g); }, true},
        {"filter forward", [&](std::vector<int>& g) { return FilterWalk(base, w, c, true, g); }, false},
        {"filter backward", [&](std::vector<int>& g) { return FilterWalk(base, w, c, false, g); }, false},
    };
    for (const auto& path : paths) {
      if ((path.sorted ? Paths::kQueries : Paths::kFilters) != which) continue;
      const int rc = path.run(got);
      const std::string differs = rc < 0 ? "rc " + std::to_string(rc) : Differs(w, c, got, path.sorted);
      if (differs.empty()) continue;
      ++wrong;
      out.Fail(what + " " + path.path + ": " + c.Text() + ": " + differs);
    }
  }
  return wrong;
}

// The cases of seeds [first, first + n): the mismatches.
int Round(Lines& out, NxBase* base, const World& w, u32 first, u32 n, const char* stage, Paths which) {
  int wrong = 0;
  for (u32 seed = first; seed < first + n; ++seed) {
    wrong += Check(out, base, w, CaseOf(seed), std::string(stage) + " seed " + std::to_string(seed), which);
  }
  return wrong;
}

// Each rule switched alone over two cases, then random masks of them.
int RuleRounds(Lines& out, NxBase* base, const World& w, Paths which) {
  int wrong = 0;
  u32 seed = 5000;
  for (size_t i = 0; i < kRuleCount; ++i) {
    const RulesSwitched switched(RuleMask{1} << i);
    for (int k = 0; k < 2; ++k, ++seed) {
      wrong += Check(out, base, w, CaseOf(seed),
                     "rule " + std::to_string(kRules[i]) + " switched, seed " + std::to_string(seed), which);
    }
  }
  std::mt19937_64 masks(20261219);
  for (int m = 0; m < 12; ++m, ++seed) {
    const RuleMask mask = masks() & ((RuleMask{1} << kRuleCount) - 1);
    const RulesSwitched switched(mask);
    wrong += Check(out, base, w, CaseOf(seed), "mask " + std::to_string(mask) + ", seed " + std::to_string(seed), which);
  }
  return wrong;
}

std::vector<Obj> RandomObjects(std::mt19937& r, int n) {
  std::vector<Obj> objects;
  for (int i = 0; i < n; ++i) objects.push_back(RandomObj(r));
  return objects;
}

// The references of both classes' objects, found by walking their
// extents in a database opened again: each object's key names it.
template <class T>
bool Rebuild(Lines& out, NxBase* base, int twin, World& w) {
  Extent extent(base, IdOf(twin));
  NxOnDemand at;
  int rc = extent.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", at.Get(object))) return false;
    const int key = static_cast<T*>(object)->key;
    w.keys[twin][RefKey(at.GetRef())] = key;
    w.refs[twin][key] = at.GetRef();
    (void)at.Unget(object);
    rc = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  return out.Ok("the extent's walk", rc == ERR_NX_RANGE ? 0 : rc) &&
         out.Check(w.refs[twin].size() == w.model.size(), std::string(ClassName(twin)) + ": other objects");
}

struct Variant {
  const char* name;
  const char* settings;  // lines of the configuration
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

constexpr int kObjects = 40;
constexpr u32 kSeed = 20261219;

// An object of the model with the values the rows care about.
Obj With(int n, std::vector<int> numbers, int cornerX = 0) {
  Obj o;
  o.n = n;
  o.label = "l" + std::to_string(n % 5);
  o.numbers = std::move(numbers);
  o.cornerX = cornerX;
  return o;
}

// A case that once went wrong, on its own small world: the committed
// objects, the querying transaction's new ones (none: none begun), and the
// case.
struct Row {
  const char* name;
  std::vector<Obj> committed;
  std::vector<Obj> own;
  Case c;
};

std::vector<Row> Rows() {
  const std::vector<Obj> four = {With(0, {}, 0), With(1, {0}, 1), With(2, {1}, 2), With(3, {0, 2}, 3)};
  std::vector<Obj> points = four;
  points[0].pointsX = {1, 1};
  points[1].pointsX = {0, 2};
  points[3].pointsX = {1};
  // Sets with several elements in one range: three values, one value
  // three times, three points.
  std::vector<Obj> many = {With(0, {2, 3, 4}, 0), With(1, {3, 3, 3}, 1), With(2, {1}, 2), With(3, {5, 0}, 0)};
  many[0].pointsX = {1, 2, 3};
  many[1].pointsX = {3, 3, 3};
  many[2].pointsX = {0, 4};
  std::vector<Obj> referring = four;
  referring[1].first = 2;
  referring[3].first = 0;
  return {
      // Joined into one sub-query over the reference, NXOR lost the
      // objects without one, for which both sides are false.
      {"two sub-queries on one reference under NXOR",
       referring,
       {},
       {Join(NxNXOR, FirstTag(NxCMP_GTE, 4), FirstTag(NxCMP_LT, 4)), kUnsorted}},
      {"two sub-queries on one reference under XOR",
       referring,
       {},
       {Join(NxXOR, FirstTag(NxCMP_GTE, 1), FirstTag(NxCMP_LT, 4)), kUnsorted}},
      // In memory, the second pass took a sub-query it had decided in the
      // first (over the set of tags, loaded) as true, and the first pass
      // decided an XOR or NXOR beside a reference left for the database.
      {"a set's sub-query beside a reference's, in memory",
       referring,
       {},
       {Join(NxNXOR, SomeTag(NxCMP_LT, 0), FirstTag(NxCMP_EQ, 4)), kUnsorted}},
      // Two conditions on the points' x merge into one range node: the
      // embedding sub-query borrowed that node and read it after the plan
      // had deleted it; as a filtering node ("queryTry2Filter") it
      // delivered an object once per point in the range.
      {"two conditions on the x of one point of a set", points, {}, {SomePoint(NxCMP_GT, 0, true, NxCMP_LTE, 1), kUnsorted}},
      {"two conditions on the x of one point of a set, sorted",
       points,
       {},
       {SomePoint(NxCMP_GTE, 1, true, NxCMP_LT, 3), kNDown}},
      // The index over the embedded point's x is the owning class's: its
      // search asked for a bucket of the point's class (-2090).
      {"an embedded member's index", four, {}, {CornerXIs(NxCMP_GT, 1), kNDown}},
      {"an embedded member's index, unsorted", four, {}, {CornerXIs(NxCMP_LTE, 2), kUnsorted}},
      // "No element at least 1" holds for an empty set and for {0}, which
      // have no key of at least 1 in the elements' index: the search found
      // none of them.
      {"no element matches", four, {}, {Not(SomeNumber(NxCMP_GTE, 1)), kUnsorted}},
      {"no element matches, or a text",
       four,
       {},
       {Not(Join(NxAND, SomeNumber(NxCMP_GTE, 1), LabelIs(NxCMP_GTE, 1))), kUnsorted}},
      {"no element matches in the querying transaction",
       four,
       {With(4, {}), With(5, {3})},
       {Not(SomeNumber(NxCMP_GT, 0)), kLabelUp}},
      // An object whose set holds the value twice has two keys of it.
      {"an element twice", {With(0, {3, 3}), With(1, {3}), With(2, {2})}, {}, {SomeNumber(NxCMP_EQ, 3), kUnsorted}},
      {"an element twice in the querying transaction",
       four,
       {With(4, {4, 4}), With(5, {4})},
       {SomeNumber(NxCMP_EQ, 4), kUnsorted}},
      // A filtered walk through the elements' index delivered an object
      // once per matching element, and under an OR again in the second
      // index when the first index held the object under several keys.
      {"three matching elements of one set, and one value three times",
       many,
       {},
       {SomeNumber(NxCMP_GTE, 2), kUnsorted}},
      {"three matching elements of one set under an OR with another index",
       many,
       {},
       {Join(NxOR, SomeNumber(NxCMP_GTE, 2), CornerXIs(NxCMP_GTE, 1)), kUnsorted}},
      {"three matching elements in the querying transaction",
       four,
       {With(4, {6, 7, 8}, 2), With(5, {6, 6, 6}), With(6, {5})},
       {Join(NxOR, SomeNumber(NxCMP_GTE, 6), CornerXIs(NxCMP_GTE, 2)), kUnsorted}},
      {"three points of one set in the range", many, {}, {SomePoint(NxCMP_GT, 0, true, NxCMP_LTE, 3), kUnsorted}},
  };
}

class LocalEveryKind : public LocalSessionTest, public ::testing::WithParamInterface<Variant> {
 protected:
  LocalEveryKind()
      : LocalSessionTest(Schema{&holder::SchemaName(), &every::Descriptions}, &every::RegisterFactoryTab,
                         GetParam().settings) {}

  // Random cases over committed objects, over new and changed ones in the
  // querying transaction, after its abort, and after a reopen.
  void RunStages(Paths which) {
    ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::mt19937 r(kSeed);
      World w;
      if (!StoreWorld(out, session, RandomObjects(r, kObjects), w)) return;
      out.Result("committed", Round(out, base, w, 1000, 40, "committed", which));
      out.Result("rules", RuleRounds(out, base, w, which));
      World own = w;
      std::vector<NxObject*> held;
      if (!out.Ok("Begin", session.Begin())) return;
      for (int key = kObjects; key < kObjects + 8; ++key) {
        own.model[key] = RandomObj(r);
        if (!StoreBoth(out, base, key, own, held)) return;
      }
      if (!ChangeSome(out, base, r, 6, own, held)) return;
      out.Result("own", Round(out, base, own, 2000, 30, "own uncommitted", which));
      if (!out.Ok("Abort", session.Abort())) return;
      Forget(held);
      out.Result("aborted", Round(out, base, w, 3000, 10, "after the abort", which));
    });
    ASSERT_EQ(run.exitCode, 0) << run.text;
    for (const char* round : {"committed", "rules", "own", "aborted"}) EXPECT_EQ(run.Result(round, -1), 0) << round;
    ExpectReopened(kObjects, 4000, "reopened", which);
  }

  // A new child opens the database of the seed's first `objects` objects
  // and runs random cases over them.
  void ExpectReopened(int objects, u32 first, const char* stage, Paths which) {
    ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::mt19937 r(kSeed);
      World w;
      const std::vector<Obj> all = RandomObjects(r, objects);
      for (int key = 0; key < objects; ++key) w.model[key] = all[static_cast<size_t>(key)];
      if (!Rebuild<Every>(out, base, 0, w) || !Rebuild<EveryTwin>(out, base, 1, w)) return;
      out.Result("wrong", Round(out, base, w, first, 20, stage, which));
    });
    ASSERT_EQ(run.exitCode, 0) << stage << "\n" << run.text;
    EXPECT_EQ(run.Result("wrong", -1), 0) << stage;
  }

  // A writer killed right after its last commit was logged: the open
  // replays it, and every path then agrees with the model, again after a
  // clean reopen.
  void RunReplay(Paths which) {
    constexpr int kLogged = 12;  // the commit the kill cuts off once logged
    const std::string killing =
        Config("CheckStopFlags=1\nStopAfterLogging=1\nKillProgram=kill -9 $PPID\nStopCountDown=3\n");
    ChildEnd writer = InSession(killing, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::mt19937 r(kSeed);
      World w;
      const std::vector<Obj> all = RandomObjects(r, kObjects + kLogged);
      if (!StoreWorld(out, session, {all.begin(), all.begin() + kObjects}, w)) return;
      std::vector<NxObject*> held;
      if (!out.Ok("Begin", session.Begin())) return;
      for (int key = kObjects; key < kObjects + kLogged; ++key) {
        w.model[key] = all[static_cast<size_t>(key)];
        if (!StoreBoth(out, base, key, w, held)) return;
      }
      out.Result("third commit", 1);
      out.Ok("Commit", session.Commit());
    });
    ASSERT_TRUE(writer.killed) << writer.text;
    ASSERT_EQ(writer.Result("third commit", -1), 1) << writer.text;
    ExpectReopened(kObjects + kLogged, 6000, "replayed", which);
    ExpectReopened(kObjects + kLogged, 7000, "reopened after the replay", which);
  }

  // Each row in the database emptied of the rows before it.
  void RunRows(Paths which) {
    for (const Row& row : Rows()) {
      ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
        NxBase* base = session.base();
        World w;
        if (!StoreWorld(out, session, row.committed, w)) return;
        std::vector<NxObject*> held;
        if (!row.own.empty() && !out.Ok("Begin", session.Begin())) return;
        for (const Obj& o : row.own) {
          const int key = static_cast<int>(w.model.size());
          w.model[key] = o;
          if (!StoreBoth(out, base, key, w, held)) return;
        }
        out.Result("wrong", Check(out, base, w, row.c, row.name, which));
        if (!row.own.empty()) (void)session.Abort();  // the new objects go
        Forget(held);
        if (!out.Ok("Begin", session.Begin())) return;
        for (int twin = 0; twin < 2; ++twin) {
          for (const auto& [key, ref] : w.refs[twin]) {
            if (key >= static_cast<int>(row.committed.size())) continue;
            NxOnDemand handle(ref, base);
            out.Ok("NxOnDemand::Delete", handle.Delete());
          }
        }
        out.Ok("Commit", session.Commit());
      });
      ASSERT_EQ(run.exitCode, 0) << row.name << "\n" << run.text;
      EXPECT_EQ(run.Result("wrong", -1), 0) << row.name;
    }
  }
};

TEST_P(LocalEveryKind, QueriesGiveTheModelsAnswerCommittedInTheTransactionAndAfterAReopen) {
  RunStages(Paths::kQueries);
}
TEST_P(LocalEveryKind, QueriesGiveTheModelsAnswerAfterAKilledWritersReplay) { RunReplay(Paths::kQueries); }
TEST_P(LocalEveryKind, QueryRegressionRowsGiveTheModelsAnswer) { RunRows(Paths::kQueries); }

// The extent's filter walked from either end: each object once, also
// through an index over a collection's elements and under an OR of two
// indexes with the querying transaction's own stores.
TEST_P(LocalEveryKind, FilterWalksGiveTheModelsAnswerCommittedInTheTransactionAndAfterAReopen) {
  RunStages(Paths::kFilters);
}
TEST_P(LocalEveryKind, FilterWalksGiveTheModelsAnswerAfterAKilledWritersReplay) { RunReplay(Paths::kFilters); }
TEST_P(LocalEveryKind, FilterRegressionRowsGiveTheModelsAnswer) { RunRows(Paths::kFilters); }

// A search by reference under a filter through the elements' index admits
// an object by any matching element, not only its first, and lands where
// the walk delivers it: its first matching entry, so that the steps on
// from there give the walk's neighbours. One that matches nowhere is not
// found.
TEST_P(LocalEveryKind, SearchesUnderAFilterOverElementsLandWhereTheWalkDeliversTheObject) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // Matching elements after a failing one, or before a smaller one.
    const std::vector<Obj> objects = {With(0, {4, 2, 3}), With(1, {0, 5}), With(2, {1}), With(3, {3, 3}),
                                      With(4, {2})};
    World w;
    if (!StoreWorld(out, session, objects, w)) return;
    const Case c{SomeNumber(NxCMP_GTE, 2), kUnsorted};
    std::vector<int> order;
    if (!out.Ok("the walk", FilterWalk(base, w, c, true, order))) return;
    out.Check(order.size() == 4, "the walk: " + std::to_string(order.size()) + " objects");
    Subs subs;
    NxGenericQuery q(base, NxString("Every"), NxPREFIX);
    Extent extent(base, Every::Identifier());
    if (!out.Ok("WriteQuery", WriteQuery(base, c, q, subs, false)) ||
        !out.Ok("SetFilter", extent.SetFilter(&q, 0, nullptr))) {
      return;
    }
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string what = "found " + std::to_string(order[i]);
      if (!out.Ok(what.c_str(), extent.baseFind(w.refs[0].at(order[i])))) continue;
      for (const int step : {1, -1}) {
        const bool past = (step > 0 && i + 1 == order.size()) || (step < 0 && i == 0);
        NxOnDemand at;
        const int rc = extent.odGet(at, step, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        if (past) {
          out.Check(rc == ERR_NX_RANGE, what + ", a step past the end: " + std::to_string(rc));
        } else if (out.Ok((what + ", a step").c_str(), rc)) {
          const int next = w.keys[0].at(RefKey(at.GetRef()));
          const int want = order[step > 0 ? i + 1 : i - 1];
          out.Check(next == want, what + ", a step by " + std::to_string(step) + ": " + std::to_string(next) +
                                      ", not " + std::to_string(want));
        }
        if (!past) (void)extent.baseFind(w.refs[0].at(order[i]));
      }
    }
    out.Check(extent.baseFind(w.refs[0].at(2)) == ERR_NX_KEY_NOT_FOUND, "an object without a match was found");
    out.Result("done", 1);
  });
  ASSERT_EQ(run.exitCode, 0) << run.text;
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LocalEveryKind,
    ::testing::Values(Variant{"Defaults", ""}, Variant{"Filtering", "queryTry2Filter=1\n"},
                      Variant{"InPlaceSortListForm", "querySortByInsert=0\nqueryResultListImpl=1\n"}),
    [](const ::testing::TestParamInfo<Variant>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace local_crash
