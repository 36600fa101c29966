// Extents with a query filter on a local database on real files: the
// extent's ordinary seeks move only over the items the query matches,
// through the B+-tree index service's indexes, forward, backward and by
// relative steps, each item once, in the order of the index walked; a
// seek that finds nothing more leaves the cursor where it stood.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <thread>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxsearch.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/item_predicates.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "nxcore/test/console_capture.h"
#include "storage/test/fault_file_table.h"

namespace local_crash {
namespace {

using example::Item;

// The items by object number, as stored.
using Model = std::map<u32, Values>;

std::string Join(const std::vector<u32>& v) {
  std::string s;
  for (u32 x : v) s += std::to_string(x) + " ";
  return s;
}

// The object numbers a walk of the extent delivers: from the start by
// `step` (positive) or from the end (negative), until the extent's end.
int Walk(Extent& extent, int step, std::vector<u32>& got) {
  got.clear();
  NxOnDemand at;
  int rc = extent.odGet(at, 0, step > 0 ? NxSTART : NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    got.push_back(at.GetRef().oid.L);
    if (got.size() > 10000) return ERR_NX_INTERNAL_ERROR;  // a walk that never ends
    rc = extent.odGet(at, step, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  return rc == ERR_NX_RANGE ? 0 : rc;
}

// The object number under the extent's cursor, or the seek's error.
int Current(Extent& extent, u32& number) {
  NxOnDemand at;
  const int rc = extent.odGet(at, 0, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (rc == 0) number = at.GetRef().oid.L;
  return rc;
}

int SetFilter(Extent& extent, const Predicate& p, u16 flag, NxBase* base) {
  NxGenericQuery q(base, NxString("Item"), NxPREFIX);
  const int rc = p.write(q);
  return rc < 0 ? rc : extent.SetFilter(&q, flag, nullptr);
}

bool StoreItems(Lines& out, Session& session, std::mt19937& r, int count, Model& model) {
  NxBase* base = session.base();
  std::vector<Item*> made;
  if (!out.Ok("Begin", session.Begin())) return false;
  for (int i = 0; i < count; ++i) {
    auto* item = new Item();
    made.push_back(item);
    item->number = static_cast<i32>(r() % 8);
    item->text = NxString(("t" + std::to_string(r() % 6)).c_str());
    if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) return false;
  }
  if (!out.Ok("Commit", session.Commit())) return false;
  for (Item* item : made) {
    model[item->GetObjId().L] = {item->number, item->text.StrGet()};
    (void)item->Forget();
  }
  return true;
}

// Sorts the extent by the number and walks it unfiltered: the number
// index's order.
bool SortedByNumber(Lines& out, Extent& extent, std::vector<u32>& order) {
  return out.Ok("SortBy", extent.SortBy(NxString("number"), NxSORT_FORWARD)) &&
         out.Ok("Walk", Walk(extent, 1, order));
}

// Forty items stored from the seed, and the extent sorted by the number.
bool StoreSortedByNumber(Lines& out, Session& session, u32 seed, Model& model, Extent& byNumber,
                         std::vector<u32>& order) {
  std::mt19937 r(seed);
  return StoreItems(out, session, r, 40, model) && SortedByNumber(out, byNumber, order);
}

// The model's matches in the order of an unfiltered walk.
std::vector<u32> Expected(const std::vector<u32>& order, const Model& model, const Predicate& p) {
  std::vector<u32> want;
  for (u32 n : order) {
    auto it = model.find(n);
    if (it != model.end() && p.holds(it->second)) want.push_back(n);
  }
  return want;
}

// Every walk of the filtered extent against `want`: forward by 1 and 3,
// backward by 1 and 3, a step of 0 staying, the wrong signs refused
// without a move, and the end of the matches leaving the cursor. With
// `ordered` the forward walk must be `want` itself, else a permutation
// of it that the other walks then follow.
void CheckWalks(Lines& out, Extent& extent, const std::vector<u32>& want, bool ordered, const std::string& what) {
  std::vector<u32> forward;
  int rc = Walk(extent, 1, forward);
  std::vector<u32> sortedGot = forward, sortedWant = want;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedWant.begin(), sortedWant.end());
  if (rc != 0 || sortedGot != sortedWant || (ordered && forward != want)) {
    out.Fail(what + ": forward rc " + std::to_string(rc) + " got " + Join(forward) + " want " + Join(want));
    return;
  }
  std::vector<u32> backward;
  rc = Walk(extent, -1, backward);
  std::reverse(backward.begin(), backward.end());
  if (rc != 0 || backward != forward) out.Fail(what + ": backward " + Join(backward) + " forward " + Join(forward));
  std::vector<u32> byThree, wantThree;
  for (size_t i = 0; i < forward.size(); i += 3) wantThree.push_back(forward[i]);
  rc = Walk(extent, 3, byThree);
  if (rc != 0 || byThree != wantThree) out.Fail(what + ": by 3 " + Join(byThree) + " want " + Join(wantThree));
  std::vector<u32> backThree, wantBack;
  for (size_t i = forward.size(); i >= 1 && i <= forward.size(); i -= 3) wantBack.push_back(forward[i - 1]);
  rc = Walk(extent, -3, backThree);
  if (rc != 0 || backThree != wantBack) out.Fail(what + ": back by 3 " + Join(backThree) + " want " + Join(wantBack));
  if (forward.empty()) {
    NxOnDemand at;
    rc = extent.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc != ERR_NX_RANGE) out.Fail(what + ": no match, first seek " + std::to_string(rc));
    return;
  }
  // At the last match: no further one, the cursor stays; a step of 0
  // stays too; wrong signs for the mode are refused without a move.
  NxOnDemand at;
  rc = extent.odGet(at, 0, NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  u32 here = 0;
  const int beyond = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  const int still = Current(extent, here);
  if (rc != 0 || beyond != ERR_NX_RANGE || still != 0 || here != forward.back()) {
    out.Fail(what + ": past the end " + std::to_string(beyond) + ", then at " + std::to_string(here));
  }
  const int fromEnd = extent.odGet(at, 1, NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  const int fromStart = extent.odGet(at, -1, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  here = 0;
  (void)Current(extent, here);
  if (fromEnd != ERR_NX_RANGE || fromStart != ERR_NX_RANGE || here != forward.back()) {
    out.Fail(what + ": wrong signs " + std::to_string(fromEnd) + " " + std::to_string(fromStart) + ", at " +
             std::to_string(here));
  }
  if (forward.size() >= 2) {
    rc = extent.odGet(at, 1, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    const u32 second = at.GetRef().oid.L;
    const int back = extent.odGet(at, -1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc != 0 || second != forward[1] || back != 0 || at.GetRef().oid.L != forward[0]) {
      out.Fail(what + ": second then one back");
    }
  }
}

// The child's body ran to its end and reported no failure.
void ExpectDone(const ChildEnd& run) {
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

std::vector<NxMetaType*> ByNumberAndText() { return DescriptionsIndexedBy({"number", "text"}); }

class LocalFilteredWalk : public LocalSessionTest {
 protected:
  explicit LocalFilteredWalk(const char* settings = "")
      : LocalSessionTest(Schema{&example::SchemaName(), &ByNumberAndText}, &RegisterFactoryTab, settings) {}
};

TEST_F(LocalFilteredWalk, RandomPredicatesWalkTheModelsMatchesInIndexOrder) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(20261219);
    Model model;
    if (!StoreItems(out, session, r, 40, model)) return;
    // The orders of the extent and of the number index, unfiltered.
    Extent byId(base, Item::Identifier());
    Extent byNumber(base, Item::Identifier());
    std::vector<u32> idOrder, numberOrder;
    if (!out.Ok("Walk", Walk(byId, 1, idOrder)) || !SortedByNumber(out, byNumber, numberOrder)) return;
    int rounds = 0;
    for (int n = 0; n < 24; ++n) {
      const Predicate p = Random(r, 2);
      // Filtered on the number index's own order (flag 1: only that
      // index), and on the extent with whatever indexes the query uses.
      if (!out.Ok(("SetFilter " + p.text).c_str(), SetFilter(byNumber, p, 1, base))) continue;
      CheckWalks(out, byNumber, Expected(numberOrder, model, p), true, "by number " + p.text);
      if (!out.Ok(("SetFilter " + p.text).c_str(), SetFilter(byId, p, 0, base))) continue;
      CheckWalks(out, byId, Expected(idOrder, model, p), false, "extent " + p.text);
      ++rounds;
    }
    out.Result("rounds", rounds);
  });
  EXPECT_EQ(run.Result("rounds", -1), 24) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

// A predicate written by hand.
Predicate Number(u16 op, i32 v) {
  return {[=](NxGenericQuery& q) {
            const int rc = q.SetMember(NxString("number"));
            return rc < 0 ? rc : q.SetValue(Nx4B_T, 1, &v, op, 1, 0);
          },
          [=](const Values& o) { return Relation(op, o.first < v ? -1 : o.first > v ? 1 : 0); },
          "number" + std::to_string(op) + ":" + std::to_string(v)};
}
Predicate Text(u16 op, const std::string& v) {
  return {[=](NxGenericQuery& q) { return q.Set(NxString("text"), NxString(v.c_str()), op); },
          [=](const Values& o) { return Relation(op, o.second.compare(v)); }, "text" + std::to_string(op) + ":" + v};
}
Predicate Or(const Predicate& a, const Predicate& b) {
  return {[=](NxGenericQuery& q) {
            int rc = q.SetBoolOp(NxOR);
            if (rc >= 0) rc = a.write(q);
            return rc < 0 ? rc : b.write(q);
          },
          [=](const Values& o) { return a.holds(o) || b.holds(o); }, "OR(" + a.text + "," + b.text + ")"};
}

// With the rules that merge the ranges of one index off, an OR on one
// index scans two overlapping ranges, and an OR over two members scans
// two indexes: each object still comes once, in the number index's order
// where the ranges lie on it.
class LocalFilteredWalkUnmerged : public LocalFilteredWalk {
 protected:
  LocalFilteredWalkUnmerged() : LocalFilteredWalk("controlQueryRules=-131,-133\n") {}
};

TEST_F(LocalFilteredWalkUnmerged, OverlappingRangesAndTwoIndexesDeliverEachObjectOnce) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(7);
    Model model;
    if (!StoreItems(out, session, r, 40, model)) return;
    Extent byId(base, Item::Identifier());
    Extent byNumber(base, Item::Identifier());
    std::vector<u32> idOrder, numberOrder;
    if (!out.Ok("Walk", Walk(byId, 1, idOrder)) || !SortedByNumber(out, byNumber, numberOrder)) return;
    const Predicate overlapping = Or(Number(NxCMP_LT, 5), Number(NxCMP_LT, 7));
    if (out.Ok("SetFilter", SetFilter(byNumber, overlapping, 0, base))) {
      CheckWalks(out, byNumber, Expected(numberOrder, model, overlapping), true, overlapping.text);
    }
    const Predicate twoIndexes = Or(Number(NxCMP_EQ, 1), Text(NxCMP_EQ, "t2"));
    if (out.Ok("SetFilter", SetFilter(byId, twoIndexes, 0, base))) {
      CheckWalks(out, byId, Expected(idOrder, model, twoIndexes), false, twoIndexes.text);
    }
    out.Result("done", 1);
  });
  ExpectDone(run);
}

// Deletes the object the extent's cursor stands on.
int DeleteCurrent(Extent& extent) {
  NxOnDemand at;
  int rc = extent.odGet(at, 0, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  NxObject* object = nullptr;
  if (rc == 0) rc = at.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1);
  if (rc < 0) return rc;
  rc = object->Delete();
  (void)at.Unget(object);
  return rc;
}

// An OR over two members walks the number index, then the text index;
// an object the number range already delivered is skipped in the text
// range by testing the number condition on the object as the walking
// transaction sees it. Items changed there (the index has their new keys,
// their stored records the old values) and items new there (no stored
// record) each come once, under their new values; an item whose record
// still lies in the number range but whose new values do not is not
// taken as delivered there.
TEST_F(LocalFilteredWalk, ItemsNewOrChangedInTheWalkingTransactionComeOnceUnderTheirNewValues) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // Committed: 5 "t0", 6 "t1", 7 "t2", 0 "t3".
    std::vector<Item*> items;
    if (!out.Ok("Begin", session.Begin())) return;
    for (i32 n : {0, 1, 2, 3}) {
      auto* item = new Item();
      items.push_back(item);
      item->number = n < 3 ? 5 + n : 0;
      item->text = NxString(("t" + std::to_string(n)).c_str());
      if (!out.Ok("Store", item->Assign(base) >= 0 ? item->Store() : -1)) return;
    }
    if (!out.Ok("Commit", session.Commit())) return;
    std::vector<NxRef> refs;
    for (Item* item : items) {
      NxRef ref;
      refs.push_back(item->GetRef(ref));
      (void)item->Forget();
    }
    // Loaded again in the walking transaction and changed there.
    if (!out.Ok("Begin", session.Begin())) return;
    items.clear();
    for (const NxRef& ref : refs) {
      NxOnDemand handle(ref, base);
      NxObject* object = nullptr;
      if (!out.Ok("Get", handle.Get(object))) return;
      items.push_back(static_cast<Item*>(object));
    }
    // number < 1 OR text >= "t4"
    const Predicate p = Or(Number(NxCMP_LT, 1), Text(NxCMP_GTE, "t4"));
    items[0]->number = 0;             // now in the number range
    items[0]->text = NxString("t5");  // and in the text range too
    items[1]->text = NxString("t4");  // now in the text range only
    items[3]->number = 8;             // out of the number range, where its record still is,
    items[3]->text = NxString("t6");  // and into the text range
    auto* fresh = new Item();  // new, in both ranges
    fresh->number = 0;
    fresh->text = NxString("t9");
    if (!out.Ok("Assign", fresh->Assign(base))) return;
    items.push_back(fresh);
    for (Item* item : items) {
      if (!out.Ok("Store", item->Store())) return;
    }
    std::vector<u32> want;
    for (Item* item : items) {
      if (p.holds({item->number, item->text.StrGet()})) want.push_back(item->GetObjId().L);
    }
    Extent extent(base, Item::Identifier());
    if (!out.Ok("SetFilter", SetFilter(extent, p, 0, base))) return;
    CheckWalks(out, extent, want, false, "changed and new");
    out.Result("wanted", static_cast<long>(want.size()));
    (void)session.Abort();
    for (Item* item : items) (void)item->Forget();
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("wanted", -1), 4);
  ExpectDone(run);
}

TEST_F(LocalFilteredWalk, ARelativeSeekAfterTheCurrentObjectWentContinuesWithTheNextMatch) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Model model;
    Extent byNumber(base, Item::Identifier());
    std::vector<u32> numberOrder;
    if (!StoreSortedByNumber(out, session, 11, model, byNumber, numberOrder)) return;
    const Predicate p = Number(NxCMP_GTE, 3);
    const std::vector<u32> want = Expected(numberOrder, model, p);
    if (!out.Check(want.size() >= 6, "too few matches") || !out.Ok("SetFilter", SetFilter(byNumber, p, 0, base))) return;
    NxOnDemand at;
    // In the walking transaction: the second match goes, the walk goes on
    // with the third; the abort brings it back.
    if (!out.Ok("Begin", session.Begin())) return;
    int rc = byNumber.odGet(at, 1, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    out.Check(rc == 0 && at.GetRef().oid.L == want[1], "second match");
    out.Ok("Delete", DeleteCurrent(byNumber));
    rc = byNumber.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    out.Check(rc == 0 && at.GetRef().oid.L == want[2],
              "same transaction: " + std::to_string(rc) + " at " + std::to_string(at.GetRef().oid.L));
    if (!out.Ok("Abort", session.Abort())) return;
    // Deleted by a transaction of its own while the cursor stands there.
    rc = byNumber.odGet(at, 3, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    out.Check(rc == 0 && at.GetRef().oid.L == want[3], "fourth match");
    if (!out.Ok("Begin", session.Begin()) || !out.Ok("Delete", DeleteCurrent(byNumber)) ||
        !out.Ok("Commit", session.Commit())) {
      return;
    }
    rc = byNumber.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    out.Check(rc == 0 && at.GetRef().oid.L == want[4],
              "other transaction: " + std::to_string(rc) + " at " + std::to_string(at.GetRef().oid.L));
    rc = byNumber.odGet(at, -1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    out.Check(rc == 0 && at.GetRef().oid.L == want[2], "back over the gone one");
    out.Result("done", 1);
  });
  ExpectDone(run);
}

TEST_F(LocalFilteredWalk, SearchesOnAFilteredExtentFindOnlyMatchesAndGoOnFromThem) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Model model;
    Extent byNumber(base, Item::Identifier());
    std::vector<u32> numberOrder;
    if (!StoreSortedByNumber(out, session, 13, model, byNumber, numberOrder)) return;
    const Predicate p = Text(NxCMP_LTE, "t2");
    const std::vector<u32> want = Expected(numberOrder, model, p);
    if (!out.Ok("SetFilter", SetFilter(byNumber, p, 1, base))) return;
    // By reference (the extent's own index, joined into the number index):
    // a match positions there and the walk goes on in number order; an
    // object that fails the filter is not found.
    for (size_t i = 0; i + 1 < want.size() && i < 4; ++i) {
      NxRef ref;
      ref.oid.L = want[i];
      ref.oid.H = 0;
      ref.clid = Item::Identifier().GetLocalClassId();
      NxOnDemand at;
      int rc = byNumber.baseFind(ref);
      if (rc == 0) rc = byNumber.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      out.Check(rc == 0 && at.GetRef().oid.L == want[i + 1], "after find of " + std::to_string(want[i]) + ": " +
                                                                   std::to_string(rc) + " at " +
                                                                   std::to_string(at.GetRef().oid.L));
    }
    for (const auto& [number, values] : model) {
      if (p.holds(values)) continue;
      NxRef ref;
      ref.oid.L = number;
      ref.oid.H = 0;
      ref.clid = Item::Identifier().GetLocalClassId();
      const int rc = byNumber.baseFind(ref);
      out.Check(rc == ERR_NX_KEY_NOT_FOUND, "find of a failing object " + std::to_string(number) + ": " +
                                                std::to_string(rc));
      break;
    }
    // By key of the number index: the first entry of the key decides.
    for (i32 key = 0; key < 8; ++key) {
      u32 first = 0;
      for (u32 n : numberOrder) {
        if (model[n].first == key) {
          first = n;
          break;
        }
      }
      if (first == 0) continue;
      i32 value = key;
      const int rc = byNumber.FindKey(NxLONG_T, &value, 1);
      const int expected = p.holds(model[first]) ? 0 : ERR_NX_KEY_NOT_FOUND;
      out.Check(rc == expected, "key " + std::to_string(key) + ": " + std::to_string(rc));
    }
    out.Result("done", 1);
  });
  ExpectDone(run);
}

// A reference of an item by its object number.
NxRef ItemRef(u32 number) {
  NxRef ref;
  ref.oid.L = number;
  ref.oid.H = 0;
  ref.clid = Item::Identifier().GetLocalClassId();
  return ref;
}

// Finds the i-th object of the walk by its reference: the cursor lands on
// it, and a step on reaches the walk's next object.
void FindAndStepOn(Lines& out, Extent& extent, const std::vector<u32>& walk, size_t i, NxRef ref) {
  int rc = extent.baseFind(ref);
  u32 here = 0;
  if (rc == 0) rc = Current(extent, here);
  out.Check(rc == 0 && here == walk[i], "find of " + std::to_string(walk[i]) + ": " + std::to_string(rc));
  if (i + 1 >= walk.size()) return;
  NxOnDemand at;
  rc = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  out.Check(rc == 0 && at.GetRef().oid.L == walk[i + 1],
            "after " + std::to_string(walk[i]) + ": " + std::to_string(rc) + " at " +
                std::to_string(at.GetRef().oid.L) + ", want " + std::to_string(walk[i + 1]));
}

// Filters the extent by `number == n OR text == t`, t the text of an object
// with another number, so that each index has matches of its own, and
// walks it into `walk`: true when the walk holds the model's matches.
bool WalkNumberOrText(Lines& out, Extent& extent, NxBase* base, const Model& model, i32 number, Predicate& p,
                      std::vector<u32>& walk) {
  std::string text;
  for (const auto& [n, values] : model) {
    if (values.first != number) text = values.second;
  }
  p = Or(Number(NxCMP_EQ, number), Text(NxCMP_EQ, text));
  if (!out.Ok("SetFilter", SetFilter(extent, p, 0, base)) || !out.Ok("Walk", Walk(extent, 1, walk))) return false;
  std::vector<u32> want, sorted = walk;
  for (const auto& [object, values] : model) {
    if (p.holds(values)) want.push_back(object);
  }
  std::sort(sorted.begin(), sorted.end());
  return out.Check(sorted == want, "walk " + Join(walk) + " want " + Join(want));
}

// A filter over two indexes: an object found by reference is admitted by
// either tree, and the walk goes on from where it delivered it, in the
// other tree's index when that tree claimed it.
TEST_F(LocalFilteredWalk, ASearchUnderAFilterOverTwoIndexesFindsTheMatchesOfEitherAndWalksOnFromThem) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(37);
    Model model;
    if (!StoreItems(out, session, r, 40, model)) return;
    Extent extent(base, Item::Identifier());
    // A number and a text that both have objects of their own.
    const i32 number = model.begin()->second.first;
    Predicate p;
    std::vector<u32> walk;
    if (!WalkNumberOrText(out, extent, base, model, number, p, walk)) return;
    int onlyText = 0;
    for (size_t i = 0; i < walk.size(); ++i) {
      if (model[walk[i]].first != number) ++onlyText;
      NxRef ref = ItemRef(walk[i]);
      FindAndStepOn(out, extent, walk, i, ref);
      if (i > 0) {
        NxOnDemand at;
        int rc = extent.baseFind(ref);
        if (rc == 0) rc = extent.odGet(at, -1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        out.Check(rc == 0 && at.GetRef().oid.L == walk[i - 1], "before " + std::to_string(walk[i]) + ": " +
                                                                   std::to_string(rc));
      }
    }
    out.Check(onlyText > 0 && onlyText < static_cast<int>(walk.size()),
              "both trees deliver: " + std::to_string(onlyText) + " of " + Join(walk));
    // An object of neither tree is not found, and the cursor stays.
    for (const auto& [object, values] : model) {
      if (p.holds(values)) continue;
      NxRef ref = ItemRef(object);
      u32 before = 0, after = 0;
      (void)Current(extent, before);
      const int rc = extent.baseFind(ref);
      (void)Current(extent, after);
      out.Check(rc == ERR_NX_KEY_NOT_FOUND && after == before,
                "find of a failing object " + std::to_string(object) + ": " + std::to_string(rc));
    }
    out.Result("done", 1);
  });
  ExpectDone(run);
}

// The same database after its dictionary gave Item a second version and
// the database was brought up to it: the records stored before are of the
// first version, those stored by the program with the second version's
// classes of the second.
class LocalFilteredWalkNewerVersion : public LocalFilteredWalk {
 protected:
  void SetUp() override {
    LocalFilteredWalk::SetUp();
    if (HasFatalFailure()) return;
    const ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
      std::mt19937 r(59);
      Model model;
      if (StoreItems(out, session, r, 20, model)) out.Result("stored", static_cast<long>(model.size()));
    });
    ASSERT_EQ(stored.Result("stored"), 20) << stored.text;
    AddNewerItemVersionInChild({"number", "text"});
    if (HasFatalFailure()) return;
    const ChildEnd updated = RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config_) >= 0 && session.OpenDictionary() >= 0) {
        MaintenanceBase handle(session.dict());
        if (out.Ok("NxBase::Connect", handle.Connect("LOCAL"))) {
          out.Result("rc", handle.Update(NxString(kDatabaseName), 0, nullptr));
          (void)handle.Disconnect();  // the update's result is the answer
        }
      }
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
    ASSERT_EQ(updated.Result("rc"), 0) << updated.text;
  }
};

// Under `number == n OR text == t` every match, of a record of either
// version, is found through its reference: the filter claims it in the
// tree whose index holds its key (read from a record of the first
// version converted, or from one of the second), and the walk goes on
// from there.
TEST_F(LocalFilteredWalkNewerVersion, ASearchOnAnotherIndexFindsRecordsOfBothVersions) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Extent extent(base, NewerItem::NewerIdentifier());
    // Items of the second version beside the first version's twenty.
    std::mt19937 r(61);
    if (!out.Ok("Begin", session.Begin())) return;
    std::vector<NewerItem*> made;
    for (int i = 0; i < 20; ++i) {
      auto* item = new NewerItem();
      item->number = static_cast<i32>(r() % 8);
      item->text = NxString(("t" + std::to_string(r() % 6)).c_str());
      item->weight = i;
      made.push_back(item);
      if (!out.Ok("Store", item->Assign(base) >= 0 ? item->Store() : -1)) return;
    }
    if (!out.Ok("Commit", session.Commit())) return;
    std::set<u32> newerIds;
    for (NewerItem* item : made) {
      newerIds.insert(item->GetObjId().L);
      (void)item->Forget();
    }
    // Every item with its values and reference, as the extent walks them.
    Model model;
    std::map<u32, NxRef> refs;
    std::map<u32, u16> versions;
    {
      NxOnDemand at;
      int rc = extent.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      while (rc == 0) {
        NxObject* object = nullptr;
        if (!out.Ok("Get", at.Get(object))) return;
        auto* item = static_cast<Item*>(object);
        const u32 n = at.GetRef().oid.L;
        model[n] = {item->number, item->text.StrGet()};
        refs[n] = at.GetRef();
        (void)at.Unget(object);
        rc = extent.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      }
      if (!out.Check(rc == ERR_NX_RANGE && model.size() == 40, "the extent: " + std::to_string(model.size()))) return;
    }
    Predicate p;
    std::vector<u32> walk;
    if (!WalkNumberOrText(out, extent, base, model, model.rbegin()->second.first, p, walk)) return;
    int older = 0, newer = 0;
    for (size_t i = 0; i < walk.size(); ++i) {
      (newerIds.count(walk[i]) != 0 ? newer : older) += 1;
      FindAndStepOn(out, extent, walk, i, refs[walk[i]]);
    }
    out.Check(older > 0 && newer > 0, "matches of both versions: " + std::to_string(older) + " and " +
                                          std::to_string(newer));
    out.Result("done", 1);
  });
  ExpectDone(run);
}

// A look-up of several keys on a filtered extent: each key's first entry
// must pass the filter; the slots of keys not found (missing or filtered
// out) hold null references.
TEST_F(LocalFilteredWalk, ALookupUnderAFilterFillsTheSlotsOfTheKeysItAdmits) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Model model;
    Extent byNumber(base, Item::Identifier());
    std::vector<u32> numberOrder;
    if (!StoreSortedByNumber(out, session, 41, model, byNumber, numberOrder)) return;
    const Predicate p = Text(NxCMP_GTE, "t3");
    // The first entry of each number in the index, and whether it passes.
    std::map<i32, u32> first;
    for (u32 n : numberOrder) first.emplace(model[n].first, n);
    std::vector<i32> passing, failing;
    for (const auto& [number, object] : first) (p.holds(model[object]) ? passing : failing).push_back(number);
    if (!out.Check(passing.size() >= 2 && !failing.empty(), "keys of both kinds") ||
        !out.Ok("SetFilter", SetFilter(byNumber, p, 1, base))) {
      return;
    }
    constexpr i32 kMissing = 99;
    const struct {
      const char* what;
      std::vector<i32> keys;
      int result;
    } cases[] = {
        {"two found, one missing", {passing[0], kMissing, passing[1]}, WRN_NX_KEY_NOT_FOUND},
        {"found, missing, filtered out", {passing[0], kMissing, failing[0]}, WRN_NX_KEY_NOT_FOUND},
        {"all found", {passing[1], passing[0]}, 0},
        {"none admitted", {kMissing, failing[0]}, ERR_NX_KEY_NOT_FOUND},
    };
    for (const auto& c : cases) {
      std::vector<i32> keys = c.keys;
      std::vector<NxSrchSpec> values(keys.size());
      std::vector<NxSearchCriteria> criteria(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        values[i] = NxSrchSpec{NxLONG_T, &keys[i], 1};
        criteria[i].specifications = &values[i];
        criteria[i].count = 1;
        criteria[i].option = NxCMP_EQ;
      }
      NxOnDemandSet result(NxCSET, base, 0);
      const int rc = byNumber.Lookup(static_cast<u32>(keys.size()), criteria.data(), &result);
      out.Check(rc == c.result, std::string(c.what) + ": " + std::to_string(rc));
      if (rc < 0) continue;
      if (!out.Check(result.GetNum() == keys.size(), std::string(c.what) + ": slots")) continue;
      for (size_t i = 0; i < keys.size(); ++i) {
        const NxRef got = result.ElementAt(static_cast<u32>(i))->GetRef();
        const bool admitted = first.count(keys[i]) != 0 && p.holds(model[first[keys[i]]]);
        const bool right = admitted ? got.oid.L == first[keys[i]] : got.IsNull();
        out.Check(right, std::string(c.what) + ": slot " + std::to_string(i) + " holds " + std::to_string(got.oid.L));
      }
    }
    out.Result("done", 1);
  });
  ExpectDone(run);
}

// A search on a filtered extent whose reads fail: the read's code comes
// back, never a key not found (a caller that inserts on "not found" would
// write a duplicate), and the cursor stays where it stood.
TEST_F(LocalFilteredWalk, ASearchUnderAFilterWhoseReadFailsReturnsThatFailure) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    std::mt19937 r(47);
    Model model;
    if (!StoreItems(out, session, r, 24, model)) return;
    int k = 0;
    for (const auto& [number, values] : model) {
      out.Result("item" + std::to_string(k), number);
      out.Result("number" + std::to_string(k++), values.first);
    }
    out.Result("items", k);
  });
  ASSERT_EQ(stored.Result("items", -1), 24) << stored.text;
  NxFaultFileTable table;
  ChildEnd run = InSession(
      config_,
      [&](Lines& out, Session& session) {
        NxBase* base = session.base();
        Extent byNumber(base, Item::Identifier());
        const Predicate p = Number(NxCMP_GTE, 3);
        NxOnDemand at;
        if (!out.Ok("SortBy", byNumber.SortBy(NxString("number"), NxSORT_FORWARD)) ||
            !out.Ok("SetFilter", SetFilter(byNumber, p, 1, base)) ||
            !out.Ok("first", byNumber.odGet(at, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
          return;
        }
        const u32 standing = at.GetRef().oid.L;
        // A match the walk has not read yet: its record is on disk only.
        u32 target = 0;
        for (int k = stored.Result("items", 0) - 1; k >= 0 && target == 0; --k) {
          const u32 number = static_cast<u32>(stored.Result("item" + std::to_string(k)));
          if (stored.Result("number" + std::to_string(k)) >= 3 && number != standing) target = number;
        }
        table.ClearEvents();
        table.FailNthRead(1, EIO);
        NxRef ref = ItemRef(target);
        const int rc = byNumber.baseFind(ref);
        table.FailNthRead(0, 0);
        int reads = 0;
        for (const auto& e : table.Events()) reads += e.op == NxFaultFileTable::Op::kRead ? 1 : 0;
        u32 here = 0;
        const int still = Current(byNumber, here);
        out.Check(reads > 0, "the search read nothing from the files");
        out.Check(rc < 0 && rc != ERR_NX_KEY_NOT_FOUND, "find with a failing read: " + std::to_string(rc));
        out.Check(still == 0 && here == standing, "the cursor moved to " + std::to_string(here));
        out.Result("done", 1);
      },
      kDatabaseName, [&] { (void)bksSetFileTable(&table); });
  ExpectDone(run);
}

TEST_F(LocalFilteredWalk, ASortedQueryIsRefusedAsFilterAndLeavesNone) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(17);
    Model model;
    if (!StoreItems(out, session, r, 12, model)) return;
    Extent extent(base, Item::Identifier());
    if (!out.Ok("SetFilter", SetFilter(extent, Number(NxCMP_EQ, 99), 0, base))) return;
    std::vector<u32> none;
    out.Check(Walk(extent, 1, none) == 0 && none.empty(), "a filter that matches nothing");
    NxGenericQuery sorted(base, NxString("Item"), NxPREFIX);
    int rc = sorted.SetBoolOp(NxAND);
    if (rc >= 0) rc = Number(NxCMP_GTE, 0).write(sorted);
    if (rc >= 0) rc = sorted.SortBy(NxString("text"), NxSORT_FORWARD, 0, 0, 0);
    if (!out.Ok("SortBy", rc)) return;
    rc = extent.SetFilter(&sorted, 0, nullptr);
    out.Check(rc == ERR_NX_ILLEGAL_PARAMETER, "sorted filter: " + std::to_string(rc));
    std::vector<u32> all;
    out.Check(Walk(extent, 1, all) == 0 && all.size() == model.size(),
              "after the refusal " + std::to_string(all.size()) + " objects");
    out.Result("done", 1);
  });
  ExpectDone(run);
}

// Filtered walks on two threads beside a writer whose transaction stores
// items and deletes them again, committing each round: every walk, forward
// and backward, delivers exactly the matching items present throughout
// (the writer's numbers lie behind the filter's range, in the same index).
class LocalFilteredWalkThreads : public LocalFilteredWalk {};

TEST_F(LocalFilteredWalkThreads, WalksBesideAWriterDeliverTheMatchesPresentThroughout) {
  constexpr int kWalkers = 2;
  constexpr int kRounds = 5;
  constexpr i32 kWriterNumbers = 1000;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(19);
    Model model;
    if (!StoreItems(out, session, r, 30, model)) return;
    const Predicate p = Number(NxCMP_LT, 6);
    std::vector<u32> present;
    for (const auto& [number, values] : model) {
      if (p.holds(values)) present.push_back(number);
    }
    std::atomic<int> wrong{0}, errors{0};
    std::latch start(kWalkers + 1), done(kWalkers + 1);
    std::thread writer(
        [&] { StoreAndDeleteRounds(base, kRounds * 2, static_cast<u32>(kWriterNumbers), start, done, errors); });
    std::vector<std::thread> walkers;
    for (int w = 0; w < kWalkers; ++w) {
      walkers.emplace_back([&, w] {
        ThreadTransaction mine(base);
        Extent extent(base, Item::Identifier());
        int rc = w == 0 ? extent.SortBy(NxString("number"), NxSORT_FORWARD) : 0;
        if (rc >= 0) rc = SetFilter(extent, p, static_cast<u16>(w == 0 ? 1 : 0), base);
        if (rc < 0) errors.store(rc);
        start.arrive_and_wait();
        for (int round = 0; round < kRounds && rc >= 0; ++round) {
          for (int step : {1, -1}) {
            std::vector<u32> got;
            rc = Walk(extent, step, got);
            std::sort(got.begin(), got.end());
            if (rc < 0) {
              errors.store(rc);
            } else if (got != present) {
              ++wrong;
            }
          }
        }
        done.arrive_and_wait();
      });
    }
    writer.join();
    for (std::thread& walker : walkers) walker.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
}

TEST_F(LocalFilteredWalk, TheQueryTraceShowsEachBoundOfTheWalk) {
  const std::string traced = Config("query=4\n");
  ChildEnd run = InSession(traced, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(23);
    Model model;
    if (!StoreItems(out, session, r, 20, model)) return;
    Extent byNumber(base, Item::Identifier());
    if (!out.Ok("SortBy", byNumber.SortBy(NxString("number"), NxSORT_FORWARD))) return;
    std::string seen;
    {
      nxtest::ConsoleCapture console;
      std::vector<u32> got;
      if (out.Ok("SetFilter", SetFilter(byNumber, Number(NxCMP_GT, 5), 1, base))) (void)Walk(byNumber, 1, got);
      if (out.Ok("SetFilter", SetFilter(byNumber, Number(NxCMP_GT, 8), 1, base))) (void)Walk(byNumber, 1, got);
      if (out.Ok("SetFilter", SetFilter(byNumber, Text(NxCMP_EQ, "t1"), 1, base))) (void)Walk(byNumber, 1, got);
      seen = console.text;
    }
    out.Text(seen);
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  // The range of "> 5" starts at the key 5; the key test drops the 5s.
  for (const char* line : {"Precondition of boundary 0 :", "using index : byNumber of class Item", "start bound : >= 5",
                           "end bound   : <nil>", "start bound : >= 8", "--> no possible match",
                           "Filter : index not used for compare"}) {
    EXPECT_TRUE(Traced(run, line)) << line << "\n" << run.text;
  }
}

// With "queryTry2Filter" a query on one index reads its hits through the
// node's filtered cursor; the task's filter takes the node's verified
// hits without comparing them again, since the node's condition is the
// whole condition.
class LocalFilteredPlan : public LocalFilteredWalk {
 protected:
  LocalFilteredPlan() : LocalFilteredWalk("queryTry2Filter=1\n") {}
};

TEST_F(LocalFilteredPlan, AFilteringTaskTakesTheNodesVerifiedHitsWithoutACompare) {
  const std::string traced = Config("query=2\n");
  ChildEnd run = InSession(traced, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(31);
    Model model;
    if (!StoreItems(out, session, r, 30, model)) return;
    const Predicate p = Number(NxCMP_LT, 3);
    std::vector<u32> want;
    for (const auto& [number, values] : model) {
      if (p.holds(values)) want.push_back(number);
    }
    NxGenericQuery q(base, NxString("Item"), NxPREFIX);
    if (!out.Ok("write", p.write(q))) return;
    Extent extent(base, Item::Identifier());
    std::vector<NxRef> found;
    std::string seen;
    int rc = 0;
    {
      nxtest::ConsoleCapture console;
      rc = NxQueryExtentRefs(extent, q, found);
      seen = console.text;
    }
    std::vector<u32> got;
    for (const NxRef& ref : found) got.push_back(ref.oid.L);
    std::sort(got.begin(), got.end());
    out.Check(rc == 0 && got == want, "rc " + std::to_string(rc) + ", " + std::to_string(got.size()) + " found, " +
                                          std::to_string(want.size()) + " expected");
    out.Text(seen);
    out.Result("hits", static_cast<long>(want.size()));
  });
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
  EXPECT_TRUE(Traced(run, "start filtering for QPNode-2")) << run.text;
  const std::string compares = "    compares\t: 0 of " + std::to_string(run.Result("hits", -1));
  EXPECT_TRUE(Traced(run, compares)) << compares << "\n" << run.text;
}

// The filtering node's statistic at level 4 counts the whole scan of its
// range over every seek: each entry of the range compared once, the hits,
// and the bounds as the trace prints them.
TEST_F(LocalFilteredPlan, TheFilteringNodesStatisticCountsItsWholeScan) {
  const std::string traced = Config("query=4\n");
  ChildEnd run = InSession(traced, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(43);
    Model model;
    if (!StoreItems(out, session, r, 30, model)) return;
    const Predicate p = Number(NxCMP_GT, 5);
    long inRange = 0, hits = 0;
    for (const auto& [number, values] : model) {
      if (values.first >= 5) ++inRange;  // the range starts at the key 5
      if (p.holds(values)) ++hits;
    }
    NxGenericQuery q(base, NxString("Item"), NxPREFIX);
    if (!out.Ok("write", p.write(q))) return;
    Extent extent(base, Item::Identifier());
    std::vector<NxRef> found;
    std::string seen;
    int rc = 0;
    {
      nxtest::ConsoleCapture console;
      rc = NxQueryExtentRefs(extent, q, found);
      seen = console.text;
    }
    out.Check(rc == 0 && static_cast<long>(found.size()) == hits, "rc " + std::to_string(rc));
    out.Text(seen);
    out.Result("in range", inRange);
    out.Result("hits", hits);
    out.Result("total", static_cast<long>(model.size()));
  });
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
  // The child's text lines come back as "T " lines.
  std::string block;
  for (const std::string& line :
       {std::string("QPNode-2 : Filter on Item is finished"),
        "    compares    : " + std::to_string(run.Result("in range", -1)) + " of " +
            std::to_string(run.Result("total", -1)),
        "    num of hits : " + std::to_string(run.Result("hits", -1)), std::string("    .. of warns : 0"),
        std::string("    lower bound : >= 5"), std::string("    upper bound : <nil>")}) {
    block += "T " + line + "\n";
  }
  EXPECT_NE(run.text.find(block), std::string::npos) << block << "\n" << run.text;
}

}  // namespace
}  // namespace local_crash
