/*
 * Tests NxHashTable from outside, through return codes, entry counts and the bucket numbers it
 * reports. Key and Value turn small integers into the pointers a table stores, so many cases need
 * no real objects. The first tests fix when the bucket array grows, shrinks or is kept; those
 * after them go through the kinds of key, positions and iterators, cloning and the ways of
 * emptying. The last test runs random operations on a table and a std::unordered_map side by side
 * and compares them after each step. Keys or values that a table refers to by address are often
 * static, so that they outlive it.
 */
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "inc/nxhash.h"
#include "inc/nxsynch.h"
#include "threads/report.h"

namespace {

// The result is not a readable address. It suits kinds that hash and compare the pointer itself; a
// string table would read memory there.
const char* Key(uintptr_t value) { return reinterpret_cast<const char*>(value); }
// The tests count from 1, because a null value could not be told from a missing entry in what
// GetValueFast and Remove return.
void* Value(uintptr_t value) { return reinterpret_cast<void*>(value); }

TEST(NxHashTable, GrowsFourfoldAtTheThresholdAndShrinksWhenEmpty) {
  NxHashTable table(NxHASH_POINTER, nullptr);
  EXPECT_EQ(table.BucketCount(), 4u);
  EXPECT_EQ(table.GrowThreshold(), 16u);
  EXPECT_EQ(table.HashShift(), 28u);
  // The 1 and 0 allow inserting but not replacing. Fifteen entries stay just below the threshold
  // of 4 entries for each of the 4 buckets.
  for (uintptr_t k = 1; k <= 15; ++k) ASSERT_EQ(table.ChangeValue(Key(k), Value(k), 1, 0, nullptr), 0);
  EXPECT_EQ(table.BucketCount(), 4u);
  // The 16th entry reaches the threshold: 4 buckets become 16, the next threshold is 4 x 16 = 64,
  // and the shift drops by 2, one for each bit the bucket number gains.
  ASSERT_NE(table.InsertValue(Key(16), Value(16)), nullptr);
  EXPECT_EQ(table.BucketCount(), 16u);
  EXPECT_EQ(table.GrowThreshold(), 64u);
  EXPECT_EQ(table.HashShift(), 26u);
  EXPECT_EQ(table.Mask(), 15u);
  // Growing spreads the entries over new chains, so each one is looked up again.
  for (uintptr_t k = 1; k <= 16; ++k) EXPECT_EQ(table.GetValueFast(Key(k)), Value(k)) << k;
  for (uintptr_t k = 1; k <= 15; ++k) ASSERT_EQ(table.DeleteValue(Key(k), nullptr), 0);
  // With one entry left the array still has 16 buckets: it shrinks when the last entry goes, not
  // as the table thins out.
  EXPECT_EQ(table.BucketCount(), 16u);
  EXPECT_EQ(table.Remove(Key(16)), Value(16));
  EXPECT_EQ(table.BucketCount(), 4u);  // back to its construction state
  EXPECT_EQ(table.GrowThreshold(), 16u);
  EXPECT_EQ(table.HashShift(), 28u);
  EXPECT_EQ(table.Buckets(), table.Buckets());
}

TEST(NxHashTable, AnEmptiedTableKeepsTheArrayItMayKeepAndShrinksALargerOne) {
  // A table that fills and empties in rounds (a transaction's descriptors)
  // keeps an array of up to the buckets it was given, whichever way its
  // last entry went, and fills it again without growing; a larger array
  // goes, as does every array of a table given none.
  struct Case {
    const char* name;
    u32 kept;     // KeepBucketsWhenEmpty
    u32 entries;  // inserted, then removed
    bool byRemoveIf;
    u32 bucketsAfter;
  };
  // The kept number is an upper limit, not a size to reserve. With 1024 allowed, the array stays
  // at the 256 it had; with 64 allowed, an array of 256 falls back to 4 and not to 64.
  const Case cases[] = {
      {"a thousand entries, 256 buckets kept", 1024, 1000, false, 256},
      {"the same, the last removed by RemoveIf", 1024, 1000, true, 256},
      {"exactly as many buckets as kept", 256, 1000, true, 256},
      {"more buckets than kept", 64, 1000, false, 4},
      {"none kept", 0, 1000, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxHashTable table(NxHASH_POINTER, nullptr);
    table.KeepBucketsWhenEmpty(c.kept);
    // The second round starts from whatever the first one left, so a kept array with a wrong mask
    // or threshold would show when it is filled again.
    for (int round = 0; round < 2; ++round) {
      for (uintptr_t k = 1; k <= c.entries; ++k) ASSERT_NE(table.InsertValue(Key(k), Value(k)), nullptr);
      // The array grows at 16, 64 and 256 entries, to 16, 64 and 256 buckets. The next threshold,
      // 1024, is not reached by 1000 entries.
      EXPECT_EQ(table.BucketCount(), 256u);
      for (uintptr_t k = 1; k <= c.entries; ++k) {
        if (c.byRemoveIf) {
          ASSERT_TRUE(table.RemoveIf(Key(k), [](const NxHashEntry*) { return true; }));
        } else {
          ASSERT_EQ(table.DeleteValue(Key(k), nullptr), 0);
        }
      }
      EXPECT_EQ(table.GetNum(), 0u);
      EXPECT_EQ(table.BucketCount(), c.bucketsAfter) << "round " << round;
      EXPECT_EQ(table.GrowThreshold(), c.bucketsAfter * 4) << "round " << round;
      // A kept array must have empty chains; a leftover link would be found here.
      for (uintptr_t k = 1; k <= c.entries; ++k) EXPECT_EQ(table.GetValueFast(Key(k)), nullptr);
    }
  }
}

TEST(NxHashTable, SubclassKeyTableKeepsItsArrayOnDelete) {
  // A table of kind 43981 whose subclass stores an 8-byte key in the value.
  class Keyed : public NxHashTable {
   public:
    Keyed() : NxHashTable(NxHASH_SUBCLASS_KEY, nullptr) {}
    // The table keeps no key of its own for this kind: it reads the key through the value, which
    // must stay in place and unchanged while the entry exists.
    const char* GetKey(const NxHashEntry& e) const override {
      return static_cast<const char*>(e.value);
    }
    unsigned int GetKeySize() const override { return 8; }
  };
  Keyed table;
  static u64 keys[20];
  for (u64 i = 0; i < 20; ++i) {
    keys[i] = i * 977;
    ASSERT_NE(table.InsertValue(reinterpret_cast<const char*>(&keys[i]), &keys[i]), nullptr);
  }
  // 20 entries have passed the threshold of 16 and are below 64, so the array has grown once.
  EXPECT_EQ(table.BucketCount(), 16u);
  for (u64 i = 0; i < 20; ++i) {
    u64 probe = i * 977;  // an equal key at another address
    EXPECT_EQ(table.GetValueFast(reinterpret_cast<const char*>(&probe)), &keys[i]);
    ASSERT_EQ(table.DeleteValue(reinterpret_cast<const char*>(&probe), nullptr), 0);
  }
  EXPECT_EQ(table.GetNum(), 0u);
  // A pointer table would be back at 4 buckets here; this kind keeps its 16 without
  // KeepBucketsWhenEmpty having been called.
  EXPECT_EQ(table.BucketCount(), 16u);
}

TEST(NxHashTable, SetExpectedSizeGrowsInOneStep) {
  NxHashTable table(NxHASH_POINTER, nullptr);
  for (uintptr_t k = 1; k <= 10; ++k) table.InsertValue(Key(k), Value(k));
  // Sizes go up by a factor of 4: 64 buckets would reach their threshold at 256 entries, while 256
  // buckets hold out until 1024, so 1000 expected entries lead straight to 256.
  ASSERT_EQ(table.SetExpectedSize(1000), 0);
  EXPECT_EQ(table.BucketCount(), 256u);
  EXPECT_EQ(table.GrowThreshold(), 1024u);
  EXPECT_EQ(table.HashShift(), 22u);
  for (uintptr_t k = 1; k <= 10; ++k) EXPECT_EQ(table.GetValueFast(Key(k)), Value(k));
  ASSERT_EQ(table.SetExpectedSize(100), 0);  // already large enough
  EXPECT_EQ(table.BucketCount(), 256u);
  // Grows fourfold regardless of need: ten entries move from 256 to 1024 buckets.
  ASSERT_EQ(table.RebuildTable(), 0);
  EXPECT_EQ(table.BucketCount(), 1024u);
  for (uintptr_t k = 1; k <= 10; ++k) EXPECT_EQ(table.GetValueFast(Key(k)), Value(k));
}

TEST(NxHashTable, RefusalCodes) {
  NxHashTable table(NxHASH_STRING, nullptr);
  // The two flags say whether a missing key may be inserted and whether an existing one may be
  // replaced. With 1, 0 a second "k" is refused; with 0, 1 "missing" is refused and is not added.
  ASSERT_EQ(table.ChangeValue("k", Value(1), 1, 0, nullptr), 0);
  EXPECT_EQ(table.ChangeValue("k", Value(2), 1, 0, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(table.GetValueFast("k"), Value(1));  // kept
  EXPECT_EQ(table.ChangeValue("k", Value(3), 0, 1, nullptr), 0);
  EXPECT_EQ(table.GetValueFast("k"), Value(3));
  EXPECT_EQ(table.ChangeValue("missing", Value(4), 0, 1, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(table.GetValueFast("missing"), nullptr);
  // InsertValue does not replace: an existing key gives null, which callers must not take for a
  // memory failure alone.
  EXPECT_EQ(table.InsertValue("k", Value(5)), nullptr);
  EXPECT_EQ(table.DeleteValue("missing", nullptr), ERR_NX_RANGE);
  EXPECT_EQ(table.Remove("missing"), nullptr);
}

TEST(NxHashTable, KeyKinds) {
  // Strings are copied: an equal string at another address finds them.
  NxHashTable strings(NxHASH_STRING, nullptr);
  char key[] = "abc";
  strings.InsertValue(key, Value(1));
  key[0] = 'x';  // the table kept its own copy
  EXPECT_EQ(strings.GetValueFast(std::string("abc").c_str()), Value(1));
  EXPECT_EQ(strings.GetValueFast("xbc"), nullptr);
  NxHashEntry* e = strings.LookUp("abc");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(strings.GetKey(*e), "abc");
  EXPECT_EQ(strings.GetKeySize(), static_cast<unsigned>(NxHASH_STRING));

  // Value strings: the value itself is the key.
  NxHashTable valueStrings(NxHASH_VALUE_STRING, nullptr);
  // The table stores this address and no copy, so the text must neither move nor change while the
  // entry exists.
  static char name[] = "name";
  valueStrings.InsertValue(name, name);
  EXPECT_EQ(valueStrings.GetValueFast(std::string("name").c_str()), name);
  // Compares addresses, not characters: the key handed back is the value pointer itself.
  EXPECT_EQ(valueStrings.GetKey(*valueStrings.LookUp("name")), name);

  // Value pointers: the value is the key, compared by address.
  NxHashTable valuePointers(NxHASH_VALUE_POINTER, nullptr);
  static int a, b;
  valuePointers.InsertValue(reinterpret_cast<const char*>(&a), &a);
  EXPECT_EQ(valuePointers.GetValueFast(reinterpret_cast<const char*>(&a)), &a);
  EXPECT_EQ(valuePointers.GetValueFast(reinterpret_cast<const char*>(&b)), nullptr);

  // References: only L, H and the database part count, not B.
  NxHashTable refs(NxHASH_SURROGATE, nullptr);
  struct Ref {
    u32 B, L;
    u16 H, D;
    u32 classId;
  };
  // The table gets this struct as a bare char pointer, so padding would move the fields away from
  // where it reads them.
  static_assert(sizeof(Ref) == 16);
  Ref r1 = {1, 0x12345678, 0x9A, 3, 100};
  Ref r2 = r1;
  r2.B = 99;
  // The class id does not count either, so r2 finds the entry of r1. r3 differs only in D and does
  // not.
  r2.classId = 7;
  Ref r3 = r1;
  r3.D = 4;
  refs.InsertValue(reinterpret_cast<const char*>(&r1), Value(1));
  EXPECT_EQ(refs.GetValueFast(reinterpret_cast<const char*>(&r2)), Value(1));
  EXPECT_EQ(refs.GetValueFast(reinterpret_cast<const char*>(&r3)), nullptr);

  // Byte arrays of a fixed length.
  NxHashTable bytes(6, nullptr);
  // The kind, 6, is itself the key length, so the key needs no terminating zero.
  bytes.InsertValue("abcdefXX", Value(1));
  EXPECT_EQ(bytes.GetValueFast("abcdefYY"), Value(1));  // only 6 bytes count
  EXPECT_EQ(bytes.GetValueFast("abcdeg"), nullptr);
  EXPECT_EQ(std::memcmp(bytes.GetKey(*bytes.LookUp("abcdef")), "abcdef", 6), 0);

  // Pointer kinds keep the value of the key.
  NxHashTable pointers(NxHASH_POINTER, nullptr);
  pointers.InsertValue(Key(0x1234), Value(5));
  EXPECT_EQ(pointers.GetKey(*pointers.LookUp(Key(0x1234))), Key(0x1234));
}

TEST(NxHashTable, IterationPositionsAndStatistics) {
  NxHashTable table(NxHASH_POINTER, nullptr);
  // 40 entries in 16 buckets cannot all stand alone, so the walks and deletions below also meet
  // entries inside a chain.
  for (uintptr_t k = 1; k <= 40; ++k) table.InsertValue(Key(k), Value(k));
  std::map<uintptr_t, int> seen;
  NxHashIterator it;
  for (NxHashEntry* e = table.FirstEntry(it); e != nullptr; e = table.NextEntry(it))
    ++seen[reinterpret_cast<uintptr_t>(table.GetKey(*e))];
  EXPECT_EQ(seen.size(), 40u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;

  NxHashIterator at;
  // FindEntry works with an iterator, where LookUp below fills a position; only the position can
  // be given to Delete.
  NxHashEntry* found = table.FindEntry(Key(7), at);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, Value(7));

  // A look-up places a position for Delete; an absent key clears it.
  NxHashPosition placed;
  ASSERT_EQ(table.LookUp(Key(40), placed), table.LookUp(Key(40)));
  ASSERT_EQ(table.Delete(placed, 0), 0);
  EXPECT_EQ(table.GetValueFast(Key(40)), nullptr);
  EXPECT_EQ(table.LookUp(Key(40), placed), nullptr);
  EXPECT_EQ(placed.current, nullptr);
  // Had the position still held entry 40, this call would unlink an entry that is already
  // destroyed.
  EXPECT_EQ(table.Delete(placed, 0), ERR_NX_ILLEGAL_USE);
  // Puts 40 back, so that the loop below starts from all 40 keys and must leave 20.
  ASSERT_NE(table.InsertValue(Key(40), Value(40)), nullptr);

  // Delete every odd key through a position.
  NxHashPosition pos;
  NxHashEntry* e = table.GetFirst(pos);
  while (e != nullptr) {
    if (reinterpret_cast<uintptr_t>(e->value) % 2 == 1) {
      ASSERT_EQ(table.Delete(pos, 1), 0);
      // With 1 as its second argument, Delete moves the position on to the following entry.
      // Calling GetNext as well would skip that entry.
      e = pos.current;
    } else {
      e = table.GetNext(pos);
    }
  }
  EXPECT_EQ(table.GetNum(), 20u);
  for (uintptr_t k = 1; k <= 40; ++k)
    EXPECT_EQ(table.GetValueFast(Key(k)), k % 2 ? nullptr : Value(k)) << k;

  // A position whose previous entry no longer links to it is refused.
  NxHashPosition stale;
  table.GetFirst(stale);
  // Both positions stand on the first entry. After the deletion through one of them, the other
  // still points to an entry that is gone.
  NxHashPosition other = stale;
  ASSERT_EQ(table.Delete(other, 0), 0);
  EXPECT_EQ(table.Delete(stale, 0), ERR_NX_ILLEGAL_USE);

  NxHashPosition create;
  // Create takes the key from the position, so it has to be set before the call.
  create.key = Key(1001);
  ASSERT_EQ(table.Create(create, Value(1001)), 0);
  EXPECT_EQ(table.GetValueFast(Key(1001)), Value(1001));

  unsigned int longest = 0;
  const double average = table.AverageSearch(longest);
  // The exact figures depend on how the keys spread, so only the lower bounds are checked: finding
  // an entry takes at least one step.
  EXPECT_GE(average, 1.0);
  EXPECT_GE(longest, 1u);
  NxHashTable empty(NxHASH_POINTER, nullptr);
  // An empty table has no entries to divide by. The result is 0, and longest is overwritten
  // instead of keeping its earlier value.
  EXPECT_EQ(empty.AverageSearch(longest), 0.0);
  EXPECT_EQ(longest, 0u);
}

TEST(NxHashTable, AverageSearchOfKnownChains) {
  NxHashTable table(NxHASH_VALUE_POINTER, nullptr);
  // Value pointers hash to address >> 3: 8-byte steps fill the 4 buckets
  // in turn, so 8 entries give chains of 2: (1 + 2) per chain over 2.
  alignas(64) static char block[64];
  // Eight entries stay below the threshold of 16. With more, the array would grow and the chains
  // would no longer be 2 long.
  for (int i = 0; i < 8; ++i) table.InsertValue(block + 8 * i, block + 8 * i);
  unsigned int longest = 0;
  EXPECT_DOUBLE_EQ(table.AverageSearch(longest), 1.5);
  EXPECT_EQ(longest, 2u);
}

TEST(NxHashTable, CloneCopiesKindFindFunctionAndEntries) {
  NxHashTable empty(NxHASH_STRING, nullptr);
  NxHashTable* copy = nullptr;
  ASSERT_EQ(empty.Clone(copy, nullptr), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetNum(), 0u);
  // Clone hands its result over through the reference, and the caller has to delete it.
  delete copy;

  NxMTObj lock;
  for (unsigned short kind : {static_cast<unsigned short>(NxHASH_STRING),
                              static_cast<unsigned short>(NxHASH_POINTER),
                              static_cast<unsigned short>(NxHASH_VALUE_POINTER)}) {
    NxHashTable table(kind, nullptr);
    // Each text serves as key and as value, so one loop fits all three kinds: the string table
    // reads the characters, the two others take the address.
    static char texts[30][8];
    for (int i = 0; i < 30; ++i) {
      std::snprintf(texts[i], sizeof texts[i], "k%d", i);
      table.InsertValue(texts[i], texts[i]);
    }
    // The lock is optional: the empty table above was cloned with null.
    ASSERT_EQ(table.Clone(copy, &lock), 0);
    EXPECT_EQ(copy->KeyKind(), kind);
    EXPECT_EQ(copy->FindFunction(), table.FindFunction());
    EXPECT_EQ(copy->GetNum(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(copy->GetValueFast(texts[i]), texts[i]) << kind;
    delete copy;
  }

  NxHashTable table(NxHASH_STRING, nullptr);
  table.InsertValue("x", Value(1));
  NxHashEntry* entryCopy = nullptr;
  ASSERT_EQ(table.CloneHashEntry(*table.LookUp("x"), entryCopy), 0);
  EXPECT_STREQ(entryCopy->KeyArea(), "x");
  EXPECT_EQ(entryCopy->value, Value(1));
  // The copy belongs to no table's chains, so nothing else would destroy it.
  table.DestroyHashEntry(entryCopy);
}

TEST(NxHashTable, EmptyTableAndEraseBuckets) {
  NxHashTable table(NxHASH_POINTER, nullptr);
  for (uintptr_t k = 1; k <= 20; ++k) table.InsertValue(Key(k), Value(k));
  ASSERT_EQ(table.EmptyTable(nullptr), 0);
  EXPECT_EQ(table.GetNum(), 0u);
  // Deleting the entries one by one would have ended at 4 buckets.
  EXPECT_EQ(table.BucketCount(), 16u);  // the array stays
  EXPECT_EQ(table.GetValueFast(Key(3)), nullptr);

  NxHashTable other(NxHASH_POINTER, nullptr);
  // The pointer is kept because EraseBuckets leaves the entry alive but out of the table's reach;
  // without the DestroyHashEntry at the end it would leak.
  NxHashEntry* kept = other.InsertValue(Key(1), Value(1));
  other.EraseBuckets();  // forgets without destroying
  EXPECT_EQ(other.GetNum(), 0u);
  EXPECT_EQ(other.LookUp(Key(1)), nullptr);
  other.DestroyHashEntry(kept);
}

TEST(NxHashTable, LookUpsOfATableThatEmptiesAndFillsAgainFindExactlyItsEntries) {
  // A resource's record and object tables are empty between loads and
  // hold one entry during one: each way of emptying, then one entry and
  // two, are looked up by LookUp and FindEntry (a miss leaves the
  // iterator as it was).
  enum Empty { kRemove, kDelete, kRemoveIf, kEmptyTable, kEraseBuckets };
  for (unsigned short kind : {static_cast<unsigned short>(NxHASH_POINTER),
                              static_cast<unsigned short>(NxHASH_STRING)}) {
    for (Empty how : {kRemove, kDelete, kRemoveIf, kEmptyTable, kEraseBuckets}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", emptied by " << how);
      NxHashTable table(kind, nullptr);
      const char* one = kind == NxHASH_POINTER ? Key(0x51) : "one";
      const char* two = kind == NxHASH_POINTER ? Key(0x52) : "two";
      auto found = [&](const char* key) {
        NxHashIterator at;
        // 77 is a mark no look-up would set: with one or two entries the table has 4 buckets,
        // numbered 0 to 3.
        at.bucket = 77;
        NxHashEntry* byIterator = table.FindEntry(key, at);
        EXPECT_EQ(byIterator, table.LookUp(key));
        if (byIterator == nullptr) {
          EXPECT_EQ(at.bucket, 77u);
        }
        return byIterator != nullptr ? byIterator->value : nullptr;
      };
      EXPECT_EQ(found(one), nullptr);
      // Only EraseBuckets leaves this entry alive. After the other ways of emptying, the pointer
      // must not be used.
      NxHashEntry* entry = table.InsertValue(one, Value(1));
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(found(one), Value(1));
      EXPECT_EQ(found(two), nullptr);
      switch (how) {
        case kRemove: EXPECT_EQ(table.Remove(one), Value(1)); break;
        case kDelete: EXPECT_EQ(table.DeleteValue(one, nullptr), 0); break;
        case kRemoveIf: EXPECT_TRUE(table.RemoveIf(one, [](const NxHashEntry*) { return true; })); break;
        case kEmptyTable: EXPECT_EQ(table.EmptyTable(nullptr), 0); break;
        case kEraseBuckets: table.EraseBuckets(); break;
      }
      if (how == kEraseBuckets) table.DestroyHashEntry(entry);  // forgotten, not destroyed
      EXPECT_EQ(table.GetNum(), 0u);
      EXPECT_EQ(found(one), nullptr);
      // The other key goes in first, so a leftover of the removed entry would show as a wrong hit
      // for "one".
      ASSERT_NE(table.InsertValue(two, Value(2)), nullptr);
      EXPECT_EQ(found(two), Value(2));
      EXPECT_EQ(found(one), nullptr);
      // The value is 3 and not 1 again, so that finding the old entry could not pass for finding
      // the new one.
      ASSERT_NE(table.InsertValue(one, Value(3)), nullptr);
      EXPECT_EQ(found(one), Value(3));
      EXPECT_EQ(found(two), Value(2));
    }
  }
}

TEST(NxHashTable, RandomOperationsAgreeWithUnorderedMap) {
  // The fixed seed makes a failure repeat with the same steps.
  std::mt19937 random(20261215);
  for (unsigned short kind : {static_cast<unsigned short>(NxHASH_POINTER),
                              static_cast<unsigned short>(NxHASH_STRING),
                              static_cast<unsigned short>(12)}) {
    NxHashTable table(kind, nullptr);
    std::unordered_map<std::string, uintptr_t> model;
    auto keyText = [](unsigned k) {
      char text[16];
      std::snprintf(text, sizeof text, "%011u", k);  // 12 bytes with the zero
      return std::string(text);
    };
    for (int step = 0; step < 20000; ++step) {
      // 700 keys over 20000 steps come up about 28 times each, so keys are inserted, removed and
      // inserted again.
      const unsigned k = random() % 700 + 1;
      const std::string text = keyText(k);
      // The model is keyed by the text in every case. The pointer table gets the number itself,
      // the two others the same 12 bytes.
      const char* key = kind == NxHASH_POINTER ? Key(k) : text.c_str();
      const uintptr_t v = random() % 100000 + 1;
      switch (random() % 5) {
        case 0: {
          // The replace flag is random, so an existing key may be overwritten or refused. The
          // model follows the return code, and later look-ups show whether the stored value agrees
          // with it.
          const int rc = table.ChangeValue(key, Value(v), 1, random() % 2, nullptr);
          auto found = model.find(text);
          if (found == model.end()) {
            ASSERT_EQ(rc, 0);
            model[text] = v;
          } else if (rc == 0) {
            found->second = v;
          } else {
            ASSERT_EQ(rc, ERR_NX_RANGE);
          }
          break;
        }
        case 1: {
          const int rc = table.DeleteValue(key, nullptr);
          // erase returns how many entries it removed, 0 or 1, which says whether the table should
          // have found the key.
          ASSERT_EQ(rc, model.erase(text) ? 0 : ERR_NX_RANGE);
          break;
        }
        case 2: {
          void* removed = table.Remove(key);
          auto found = model.find(text);
          ASSERT_EQ(removed, found == model.end() ? nullptr : Value(found->second));
          if (found != model.end()) model.erase(found);
          break;
        }
        case 3: {
          // Removes only an entry whose value is odd: a refused entry stays
          // where it is in its chain.
          const bool removed = table.RemoveIf(key, [](const NxHashEntry* e) {
            return (reinterpret_cast<uintptr_t>(e->value) & 1) != 0;
          });
          auto found = model.find(text);
          const bool odd = found != model.end() && (found->second & 1) != 0;
          ASSERT_EQ(removed, odd);
          if (odd) model.erase(found);
          break;
        }
        default: {
          auto found = model.find(text);
          ASSERT_EQ(table.GetValueFast(key), found == model.end() ? nullptr : Value(found->second));
          break;
        }
      }
      ASSERT_EQ(table.GetNum(), model.size());
      // Holds after each step, whether the table has just grown, shrunk or stayed as it was.
      ASSERT_EQ(table.GrowThreshold(), 4 * table.BucketCount());
    }
    // An equal count does not prove equal contents, so each entry left in the model is looked up
    // once more.
    for (auto& [text, v] : model) {
      // std::stoul reads base ten by default, so the leading zeros do not make the text octal:
      // "00000000012" is 12.
      const char* key = kind == NxHASH_POINTER ? Key(std::stoul(text)) : text.c_str();
      EXPECT_EQ(table.GetValueFast(key), Value(v));
    }
  }
}

}  // namespace
