// Reference containers: the set of distinct references against a model,
// the two maps keyed by object id, the lists.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxthread.h"

namespace {

// The parts that make up a key come first; b and cls default to 0 because the containers ignore
// them when they compare.
NxRef Ref(u32 l, u16 h, u16 d, u32 b = 0, u16 cls = 0) {
  NxRef r;
  r.oid.L = l;
  r.oid.H = h;
  r.oid.B = b;
  r.D = d;
  r.clid = NxClassId(cls, 0);
  return r;
}

using Key = std::tuple<u32, u16, u16>;
Key KeyOf(const NxRef& r) { return Key(r.oid.L, r.oid.H, r.D); }

std::set<Key> Contents(const NxUniqueRefs& set) {
  // Walking ends when GetRef refuses the null entry after the last one. An entry visited twice
  // would merge in this std::set, so the callers that care about it also compare GetNum.
  std::set<Key> out;
  NxHashIterator it;
  NxRef r;
  for (NxHashEntry* e = set.FirstUREntry(it); NxUniqueRefs::GetRef(e, r) == 0;
       e = set.NextUREntry(it)) {
    out.insert(KeyOf(r));
  }
  return out;
}

TEST(NxUniqueRefs, MatchesASetModelOverManyBlocks) {
  std::mt19937 random(31);
  NxUniqueRefs set;
  std::set<Key> model;
  for (int step = 0; step < 4000; ++step) {
    // Few distinct keys, so adds and removes meet present and absent ones.
    const NxRef r = Ref(random() % 600, static_cast<u16>(random() % 3),
                        static_cast<u16>(random() % 2), random(), static_cast<u16>(random()));
    // Taken before the change, since it decides which answer the set owes: adding a present key or
    // removing an absent one gives ERR_NX_RANGE.
    const bool present = model.count(KeyOf(r)) != 0;
    // About two steps in three add, so the set grows over the run while removes still happen
    // throughout.
    if (random() % 3 != 0) {
      ASSERT_EQ(set.Add(r), present ? ERR_NX_RANGE : 0);
      model.insert(KeyOf(r));
    } else {
      ASSERT_EQ(set.Remove(r), present ? 0 : ERR_NX_RANGE);
      model.erase(KeyOf(r));
    }
    ASSERT_EQ(set.GetNum(), model.size());
    ASSERT_EQ(set.Contains(r), model.count(KeyOf(r)));
  }
  EXPECT_EQ(Contents(set), model);
  set.Clear();
  EXPECT_EQ(set.GetNum(), 0u);
  // A cleared set must still accept new entries.
  EXPECT_EQ(set.Add(Ref(1, 0, 0)), 0);
}

TEST(NxUniqueRefs, TheBPartAndTheClassIdDoNotCount) {
  NxUniqueRefs set;
  EXPECT_EQ(set.Add(Ref(7, 1, 2, 100, 5)), 0);
  EXPECT_EQ(set.Add(Ref(7, 1, 2, 999, 77)), ERR_NX_RANGE);
  EXPECT_EQ(set.GetNum(), 1u);
  EXPECT_EQ(set.Add(Ref(7, 1, 3)), 0);  // another database part is another key
  // Preset with 42 and 9 to show that GetRef fills in only the key parts and leaves the others as
  // the caller had them.
  NxRef out = Ref(0, 0, 0, 42, 9);
  NxHashIterator it;
  ASSERT_EQ(NxUniqueRefs::GetRef(set.FirstUREntry(it), out), 0);
  EXPECT_EQ(out.oid.B, 42u);  // untouched
  EXPECT_EQ(out.clid.classNumber, 9);
  EXPECT_EQ(NxUniqueRefs::GetRef(nullptr, out), ERR_NX_ILLEGAL_PARAMETER);
}

TEST(NxUniqueRefs, SetOperationsAgreeWithTheModel) {
  std::mt19937 random(7);
  NxUniqueRefs a, b;
  std::set<Key> ma, mb;
  for (int i = 0; i < 500; ++i) {
    // 500 draws from 400 ids give repeats within each set and a large overlap between the two; the
    // refused repeats are harmless, as the models drop them too.
    const NxRef ra = Ref(random() % 400, 0, 0);
    const NxRef rb = Ref(random() % 400, 0, 0);
    (void)a.Add(ra);
    (void)b.Add(rb);
    ma.insert(KeyOf(ra));
    mb.insert(KeyOf(rb));
  }
  std::set<Key> both;
  for (const Key& k : ma) {
    if (mb.count(k)) both.insert(k);
  }

  NxUniqueRefs c;
  ASSERT_EQ(c.ContainedInBoth(a, b), 0);
  EXPECT_EQ(Contents(c), both);
  // The same set on both sides, into a c that still holds the previous result: the old content
  // must be replaced, not added to.
  ASSERT_EQ(c.ContainedInBoth(a, a), 0);
  EXPECT_EQ(Contents(c), ma);

  NxUniqueRefs kept(a);
  EXPECT_EQ(Contents(kept), ma);
  ASSERT_EQ(kept.RemoveAllNotContainedIn(b), 0);
  EXPECT_EQ(Contents(kept), both);

  NxUniqueRefs rest;
  // Taken from a after kept was trimmed, so entries shared between a and its copy would show up as
  // missing here.
  rest = a;
  ASSERT_EQ(rest.Remove(b), 0);
  std::set<Key> difference;
  for (const Key& k : ma) {
    if (!mb.count(k)) difference.insert(k);
  }
  EXPECT_EQ(Contents(rest), difference);
  // rest holds nothing of b at this point, so no reference being added is already present and the
  // result is the full union.
  ASSERT_EQ(rest.Add(b), 0);
  std::set<Key> all = ma;
  all.insert(mb.begin(), mb.end());
  EXPECT_EQ(Contents(rest), all);
}

TEST(NxNxRefMap, AddOfAPresentKeyHandsBackTheStoredPointer) {
  NxNxRefMap map(16);
  int one = 1, two = 2;
  // value goes both ways: it brings in the pointer to store and comes back as the one stored
  // before, or null if the key was new.
  void* value = &one;
  ASSERT_EQ(map.Add(Ref(5, 1, 0), value), 0);
  EXPECT_EQ(value, nullptr);
  value = &two;
  // B and the class differ, but 5, 1 and 0 are the same key, so the add is refused and the caller
  // gets the first pointer back.
  EXPECT_EQ(map.Add(Ref(5, 1, 0, 77, 3), value), ERR_NX_RANGE);
  EXPECT_EQ(value, &one);
  EXPECT_EQ(map.Get(Ref(5, 1, 0), value), 0);
  EXPECT_EQ(value, &one);  // unchanged by the refused add
  EXPECT_EQ(map.Get(Ref(5, 1, 1), value), ERR_NX_RANGE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(map.Remove(Ref(5, 1, 0), value), 0);
  EXPECT_EQ(value, &one);
  EXPECT_EQ(map.Remove(Ref(5, 1, 0), value), ERR_NX_RANGE);
  EXPECT_EQ(value, nullptr);
  for (u32 i = 0; i < 300; ++i) {
    value = nullptr;
    // Null is a legal value to store, so only the return code tells a stored null from an absent
    // key.
    ASSERT_EQ(map.Add(Ref(i, 0, 0), value), 0);
  }
  map.Clear();
  EXPECT_EQ(map.GetNum(), 0u);
  EXPECT_EQ(map.Get(Ref(3, 0, 0), value), ERR_NX_RANGE);
}

TEST(NxNxRefMap, MatchesAMapModelThroughClearsOfFullAndEmptiedTables) {
  // Rounds of adds and removes over a table that grew past its first
  // buckets, each ended by a clear: of the full table, of one emptied by
  // removes, of an empty one, or of one holding a single entry. After
  // every clear no key of a round is found, and later rounds see only
  // their own entries.
  std::mt19937 random(88);
  NxNxRefMap map(16);
  std::vector<int> slots(64);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::map<u32, void*> model;
    // Kinds of round: many changes, many then every entry removed, none,
    // a single entry.
    const int kind = round % 4;
    // Kinds 0 and 1 make 40 to 439 changes, kind 2 none and kind 3 one.
    const int steps = kind == 2 ? 0 : kind == 3 ? 1 : 40 + static_cast<int>(random() % 400);
    for (int i = 0; i < steps; ++i) {
      const u32 id = random() % 500;
      void* value = &slots[random() % slots.size()];
      // The map overwrites the pointer it is given, so value keeps the original for the model.
      void* stored = value;
      // Removes make up about a quarter of the changes; the steps check keeps the single step of
      // kind 3 an add, or that round could end empty.
      if (steps > 1 && random() % 4 == 0) {
        const int rc = map.Remove(Ref(id, 1, 0), stored);
        EXPECT_EQ(rc, model.count(id) != 0 ? 0 : ERR_NX_RANGE);
        // The model is indexed only for a present id, because operator[] would insert an absent
        // one and spoil the later comparison of sizes.
        EXPECT_EQ(stored, model.count(id) != 0 ? model[id] : nullptr);
        model.erase(id);
        continue;
      }
      const int rc = map.Add(Ref(id, 1, 0), stored);
      if (model.count(id) != 0) {
        EXPECT_EQ(rc, ERR_NX_RANGE);
        EXPECT_EQ(stored, model[id]);
      } else {
        EXPECT_EQ(rc, 0);
        model[id] = value;
      }
    }
    ASSERT_EQ(map.GetNum(), model.size());
    for (const auto& [id, value] : model) {
      void* found = nullptr;
      EXPECT_EQ(map.Get(Ref(id, 1, 0), found), 0);
      EXPECT_EQ(found, value);
    }
    if (kind == 1) {
      // Entries leave the map but stay in the model, which is still needed after the clear to ask
      // for each old key.
      for (const auto& [id, value] : model) {
        void* removed = nullptr;
        ASSERT_EQ(map.Remove(Ref(id, 1, 0), removed), 0);
      }
      ASSERT_EQ(map.GetNum(), 0u);
    }
    map.Clear();
    EXPECT_EQ(map.GetNum(), 0u);
    for (const auto& [id, value] : model) {
      // Non-null beforehand, so that the null after the failed lookup is known to come from Get.
      void* found = &slots[0];
      EXPECT_EQ(map.Get(Ref(id, 1, 0), found), ERR_NX_RANGE);
      EXPECT_EQ(found, nullptr);
    }
  }
}

// Values that carry their own id; Cleanup counts what it released.
struct Item {
  NxObjId id;
  bool cleaned = false;
};

// The map gets a value's key by asking GetOID, so an item's id must not change while the item is
// in the map.
class ItemMap : public NxOIDMap {
 public:
  NxObjId GetOID(void* value) const override { return static_cast<Item*>(value)->id; }
  void Cleanup(void* value) override { static_cast<Item*>(value)->cleaned = true; }
};

NxObjId Id(u32 l, u16 h) {
  NxObjId id;
  id.L = l;
  id.H = h;
  return id;
}

TEST(NxOIDMap, ValuesAreFoundByTheIdsTheyCarry) {
  ItemMap map;
  // Sized once up front, because the map holds pointers to the elements and growth would move
  // them.
  std::vector<Item> items(200);
  for (u32 i = 0; i < items.size(); ++i) {
    // Item 10, for instance, gets the id 70 with H 1. The L parts are multiples of 7, which makes
    // the id 1 looked up below surely absent.
    items[i].id = Id(i * 7, static_cast<u16>(i % 3));
    ASSERT_EQ(map._Create(items[i].id, &items[i]), 0);
  }
  EXPECT_EQ(map._Create(items[3].id, &items[4]), ERR_NX_RANGE);
  EXPECT_EQ(map._Search(items[10].id), &items[10]);
  EXPECT_EQ(map._Search(Id(1, 0)), nullptr);

  Item replacement;
  replacement.id = items[20].id;
  // A replace hands back the value it pushed out, here the old item 20; the same call on an absent
  // id creates the entry and returns null.
  EXPECT_EQ(map._ReplaceOrCreate(items[20].id, &replacement), &items[20]);
  EXPECT_EQ(map._Search(items[20].id), &replacement);
  // A null replacement means remove, and the removed item is returned.
  EXPECT_EQ(map._ReplaceOrRemove(items[21].id, nullptr), &items[21]);
  EXPECT_EQ(map._LookUp(items[21].id), nullptr);
  EXPECT_EQ(map._ReplaceOrRemove(items[21].id, &items[21]), nullptr);  // absent: not made
  EXPECT_EQ(map._LookUp(items[21].id), nullptr);
  EXPECT_EQ(map._ReplaceOrCreate(items[21].id, &items[21]), nullptr);
  EXPECT_EQ(map._Remove(items[22].id), &items[22]);
  EXPECT_EQ(map._Remove(items[22].id), nullptr);

  // This also empties the map while the items still exist; they are declared after it and so
  // destroyed before it.
  ASSERT_EQ(map._Clean(), 0);
  EXPECT_EQ(map.GetNum(), 0u);
  EXPECT_TRUE(items[0].cleaned);
  EXPECT_TRUE(replacement.cleaned);
  EXPECT_FALSE(items[22].cleaned);  // removed before, not cleaned
}

TEST(ReferenceLists, ListsKeepOrderAndFlags) {
  NxObjIdSLList ids;
  ASSERT_EQ(ids.Add(Id(1, 0)), 0);
  ASSERT_EQ(ids.Add(Id(2, 0)), 0);
  EXPECT_EQ(static_cast<NxObjIdSLListNode*>(ids.GetHead())->L, 2u);  // newest first

  NxRefList refs;
  ASSERT_EQ(refs.CopyIn(Ref(9, 1, 4), 0x10), 0);
  NxLocalRef local;
  local.oid = Id(8, 2);
  // A local reference has no database part, so it comes out with D as 0.
  ASSERT_EQ(refs.CopyIn(local, 0x20), 0);
  NxRef r;
  u32 flags = 0;
  // Index 1 is the second one added: this list keeps the order of adding, unlike the id list
  // above.
  ASSERT_EQ(refs.CopyOut(1, r, flags), 0);
  EXPECT_EQ(r.oid.L, 8u);
  EXPECT_EQ(r.D, 0);
  EXPECT_EQ(flags, 0x20u);
  NxRefList copy;
  copy = refs;
  ASSERT_EQ(copy.CopyOut(0, r, flags), 0);
  EXPECT_EQ(r.D, 4);
  EXPECT_EQ(flags, 0x10u);
  r = Ref(1, 1, 1);
  // Two entries make 2 the first index out of range; the call fails and leaves r alone.
  EXPECT_NE(copy.CopyOut(2, r, flags), 0);
  EXPECT_EQ(r.oid.L, 1u);  // untouched
}

TEST(ThreadSlots, TheCurrentProcessSlotIsPerThreadAndTheSwitchReturnsItsPrevious) {
  void** mine = GetThreadLocalCurrentProcess();
  EXPECT_EQ(mine, GetThreadLocalCurrentProcess());
  EXPECT_EQ(mine, &NxTLS::GetThreadLocalStorage()->currentProcess);
  // The first call sets 5 and returns the value in force before; the second puts that value back
  // and returns the 5, so the thread ends as it began.
  const u32 before = UseCS(5);
  EXPECT_EQ(UseCS(before), 5u);
}

}  // namespace
