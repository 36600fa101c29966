// Member indexes over collections on real files: a collection of embedded
// parts keys each part's member, collections inside the parts key every
// element of every part, and a set of references keys each reference; an
// update exchanges exactly the keys that entered or left (also after a
// reopen and at a nested level of a shadow transaction, an aborted level
// leaving the index as it was), a delete removes them all, the key asked of
// the index is the first element's, a count the record cannot back is
// refused with nothing kept, and a failed commit keeps record and keys
// together.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

constexpr short kFirstIndex = 1;

class CollectionKeys : public PathsTest {
 protected:
  // Stores the object whose variable member holds the bytes, in one
  // storage transaction.
  static int StoreSet(World& w, NxRef& ref, const std::vector<u8>& member) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, OneSetBytes(static_cast<i32>(ref.oid.L), member));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  }
  static int Read(World& w, NxRef& ref) {
    NxPersClassBuffer record(&w.resource, NxFLAT);
    return w.admin->Get(&record, ref, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
                        nullptr, nullptr, 0, nullptr);
  }
};

// Each kind of collection through the same steps: object 2 is stored once
// and stays; object 1 is stored, changed (one element exchanged, the same
// elements moved, emptied, filled again, grown after a reopen) and deleted.
TEST_F(CollectionKeys, EachElementHasItsKeyAndAnUpdateExchangesTheChangedOnes) {
  const NxRef a = NodeRef(31, kNode);
  const NxRef b = NodeRef(32, kNode);
  const NxRef c = NodeRef(33, kNode);
  const NxRef d = NodeRef(34, kNode);
  struct Step {
    const char* name;
    std::vector<u8> member;
    bool reopenFirst;
    Entries expected;
  };
  struct Kind {
    const char* name;
    u16 cls;
    std::vector<u8> other;  // object 2's member
    std::vector<Step> steps;
    Entries left;  // after object 1's delete
  };
  auto k = [](i32 v) { return KeyOf({v}); };
  const Kind kinds[] = {
      {"embedded parts",
       kBasket,
       PartsOf({5}),
       {{"new", PartsOf({3, 5}), false, {{k(3), 1}, {k(5), 1}, {k(5), 2}}},
        {"one part exchanged", PartsOf({5, 8}), false, {{k(5), 1}, {k(5), 2}, {k(8), 1}}},
        {"the same parts moved", PartsOf({8, 5}), false, {{k(5), 1}, {k(5), 2}, {k(8), 1}}},
        {"emptied", PartsOf({}), false, {{k(5), 2}}},
        {"filled again", PartsOf({2}), false, {{k(2), 1}, {k(5), 2}}},
        {"grown after a reopen", PartsOf({2, 9, 4}), true,
         {{k(2), 1}, {k(4), 1}, {k(5), 2}, {k(9), 1}}}},
       {{k(5), 2}}},
      {"tags in boxes",
       kShelf,
       BoxesOf({{5}}),
       {{"new", BoxesOf({{1, 2}, {3}}), false, {{k(1), 1}, {k(2), 1}, {k(3), 1}, {k(5), 2}}},
        {"a tag of a box exchanged", BoxesOf({{1, 4}, {3}}), false,
         {{k(1), 1}, {k(3), 1}, {k(4), 1}, {k(5), 2}}},
        {"a box added", BoxesOf({{1, 4}, {3}, {6, 7}}), false,
         {{k(1), 1}, {k(3), 1}, {k(4), 1}, {k(5), 2}, {k(6), 1}, {k(7), 1}}},
        {"two boxes removed", BoxesOf({{1, 4}}), false, {{k(1), 1}, {k(4), 1}, {k(5), 2}}},
        {"an empty box", BoxesOf({{}, {4}}), false, {{k(4), 1}, {k(5), 2}}},
        {"boxes exchanged after a reopen", BoxesOf({{9}, {4, 1}}), true,
         {{k(1), 1}, {k(4), 1}, {k(5), 2}, {k(9), 1}}}},
       {{k(5), 2}}},
      {"references",
       kLinked,
       RefsOf({b}),
       {{"new", RefsOf({a, b}), false, {{RefKey(a), 1}, {RefKey(b), 1}, {RefKey(b), 2}}},
        {"one reference exchanged", RefsOf({b, c}), false,
         {{RefKey(b), 1}, {RefKey(b), 2}, {RefKey(c), 1}}},
        {"emptied", RefsOf({}), false, {{RefKey(b), 2}}},
        {"grown after a reopen", RefsOf({d, a}), true,
         {{RefKey(a), 1}, {RefKey(b), 2}, {RefKey(d), 1}}}},
       {{RefKey(b), 2}}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    NextDatabase();
    std::unique_ptr<World> w = Made();
    NxRef one = NodeRef(1, kind.cls);
    NxRef two = NodeRef(2, kind.cls);
    ASSERT_EQ(StoreSet(*w, two, kind.other), 0);
    for (const Step& step : kind.steps) {
      SCOPED_TRACE(step.name);
      if (step.reopenFirst) {
        w.reset();
        w = Reopened();
        ASSERT_EQ(Read(*w, one), 0);
      }
      ASSERT_EQ(StoreSet(*w, one, step.member), 0);
      EXPECT_EQ(Keys(*w, kFirstIndex, kind.cls), step.expected);
      EXPECT_TRUE(w->Settled(2));
    }
    w.reset();
    w = Reopened();
    EXPECT_EQ(Keys(*w, kFirstIndex, kind.cls), kind.steps.back().expected) << "after a reopen";
    ASSERT_EQ(Delete(*w, one, NxFLAT), 0);
    EXPECT_EQ(Keys(*w, kFirstIndex, kind.cls), kind.left);
    EXPECT_EQ(ExtentCount(*w, kind.cls), 1);
  }
}

// The key of the index, from the record and from the key image: the first
// element's; an empty collection has none.
TEST_F(CollectionKeys, TheKeyOfTheIndexIsTheFirstElementsAndAnEmptyCollectionHasNone) {
  std::unique_ptr<World> w = Made();
  struct Case {
    const char* name;
    u16 cls;
    std::vector<u8> member;
    std::string key;
  };
  const Case cases[] = {
      {"two parts", kBasket, PartsOf({7, 3}), KeyOf({7})},
      {"no part", kBasket, PartsOf({}), ""},
      {"boxes, the first one empty", kShelf, BoxesOf({{}, {6}}), ""},
      {"boxes", kShelf, BoxesOf({{8, 2}, {6}}), KeyOf({8})},
  };
  u32 n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxRef ref = NodeRef(++n, c.cls);
    ASSERT_EQ(StoreSet(*w, ref, c.member), 0);
    NxObjDesc* desc = nullptr;
    ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
    ASSERT_NE(desc, nullptr);
    std::unique_ptr<NxPersClassBuffer> record =
        RecordOf(&w->resource, ref, OneSetBytes(static_cast<i32>(n), c.member));
    NxMetaPersClass* cls = c.cls == kBasket ? static_cast<NxMetaPersClass*>(dict_.Basket())
                                            : static_cast<NxMetaPersClass*>(dict_.Shelf());
    for (const bool fromRecord : {true, false}) {
      SCOPED_TRACE(fromRecord ? "from the record" : "from the key image");
      u8 key[16] = {};
      u32 length = sizeof key;
      ASSERT_EQ(w->Bucket(c.cls)->GetKey(&w->resource, cls, c.cls, kFirstIndex, length, key,
                                         fromRecord ? record.get() : nullptr,
                                         fromRecord ? nullptr : desc),
                0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length), c.key);
    }
  }
}

// A collection the record cannot back is refused before anything is kept:
// a new object leaves no record, extent entry or key, a changed one keeps
// its stored keys.
TEST_F(CollectionKeys, ACollectionTheRecordCannotBackIsRefusedAndNothingIsKept) {
  std::unique_ptr<World> w = Made();
  NxRef kept = NodeRef(1, kBasket);
  ASSERT_EQ(StoreSet(*w, kept, PartsOf({4})), 0);
  std::vector<u8> endless = PartsOf({6, 7});
  endless[4] = 0;  // the first part ends where it starts
  std::vector<u8> pastTheRecord = PartsOf({6});
  pastTheRecord[4] = 200;  // the part's end beyond the record
  struct Case {
    const char* name;
    std::vector<u8> member;
    int expected;
  };
  const Case cases[] = {
      {"count 2 with one part", PartsOf({6}, 2), ERR_NX_OVERFLOW},
      {"count 1000", PartsOf({6}, 1000), ERR_NX_OVERFLOW},
      {"count 0x7FFFFFFF", PartsOf({6}, 0x7FFFFFFF), ERR_NX_OVERFLOW},
      {"count 0xFFFFFFFF", PartsOf({6}, 0xFFFFFFFF), ERR_NX_OVERFLOW},
      {"a part ending at its start", endless, ERR_NX_BUFFER_CORRUPTED},
      {"a part ending past the record", pastTheRecord, ERR_NX_BUFFER_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxRef bad = NodeRef(2, kBasket);
    EXPECT_EQ(StoreSet(*w, bad, c.member), c.expected) << "a new object";
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
    EXPECT_EQ(ExtentBlockId(*w, bad), 0u);
    EXPECT_EQ(StoreSet(*w, kept, c.member), c.expected) << "a changed object";
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
    EXPECT_EQ(Keys(*w, kFirstIndex, kBasket), (Entries{{KeyOf({4}), 1}}));
    EXPECT_EQ(ExtentCount(*w, kBasket), 1);
    EXPECT_TRUE(w->Settled(2));
  }
  w.reset();
  w = Reopened();
  EXPECT_EQ(Keys(*w, kFirstIndex, kBasket), (Entries{{KeyOf({4}), 1}})) << "after a reopen";
}

// The class part's end offset (where a stored item keeps its number) tells
// two basket records apart: the old set has two parts, the new one three.
constexpr i64 kOldEnd = 12 + 4 + 2 * 8;
constexpr i64 kNewEnd = 12 + 4 + 3 * 8;

// A write or sync of the commit of a basket's update failing: after a
// reopen the record and the keys are both the old ones or both the new ones.
TEST_F(CollectionKeys, AFailedWriteOrSyncOfTheCommitKeepsRecordAndKeysTogether) {
  EachWriteOrSyncFailing(
      [](World& w) {
        NxRef one = NodeRef(1, kBasket);
        ASSERT_EQ(StoreSet(w, one, PartsOf({1, 2})), 0);
      },
      [](World& w) {
        NxRef one = NodeRef(1, kBasket);
        return StoreSet(w, one, PartsOf({2, 3, 4}));
      },
      [](World& w, bool failed, int) {
        const NxRef one = NodeRef(1, kBasket);
        const u32 block = ExtentBlockId(w, one);
        ASSERT_NE(block, 0u) << "the committed basket";
        const i64 end = StoredValue(w, one, block);
        if (end == kNewEnd) {
          EXPECT_EQ(Keys(w, kFirstIndex, kBasket),
                    (Entries{{KeyOf({2}), 1}, {KeyOf({3}), 1}, {KeyOf({4}), 1}}));
        } else {
          EXPECT_EQ(end, kOldEnd);
          EXPECT_EQ(Keys(w, kFirstIndex, kBasket), (Entries{{KeyOf({1}), 1}, {KeyOf({2}), 1}}));
        }
        if (!failed) {
          EXPECT_EQ(end, kNewEnd) << "a commit that returned is kept";
        }
      });
}

// A basket changed at a nested level of a shadow transaction: its keys reach
// the index file with the outermost commit, exchanging only the parts that
// changed; an aborted inner level leaves the keys stored before.
TEST_F(CollectionKeys, ChangesAtANestedLevelReachTheIndexWithTheOutermostCommit) {
  struct Case {
    const char* name;
    int depth;
    bool abortInnermost;
    Entries expected;
  };
  const Case cases[] = {
      {"one level", 1, false, {{KeyOf({2}), 1}, {KeyOf({3}), 1}}},
      {"two levels", 2, false, {{KeyOf({2}), 1}, {KeyOf({3}), 1}}},
      {"the inner level aborted", 2, true, {{KeyOf({1}), 1}, {KeyOf({2}), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDatabase();
    {
      std::unique_ptr<World> w = Made();
      NxRef one = NodeRef(1, kBasket);
      ASSERT_EQ(StoreSet(*w, one, PartsOf({1, 2})), 0);
      ShadowTxn level(*w);
      ASSERT_EQ(level.registered, 0);
      NxTransactionResource* shadow = level.shadow;
      for (int n = 1; n <= c.depth; ++n) ASSERT_EQ(level.txn.Begin(), n);
      NxPersClassBuffer read(shadow, NxFLAT);
      ASSERT_EQ(w->admin->Get(&read, one, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
                              nullptr, nullptr, 0, nullptr),
                0);
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(shadow, one, OneSetBytes(1, PartsOf({2, 3})));
      NxBucket* bucket = nullptr;
      ASSERT_EQ(w->admin->StoreBuffer(shadow, record.get(), one, nullptr, nullptr, nullptr, 0,
                                      bucket),
                0);
      record.reset();
      for (int n = c.depth; n >= 1; --n) {
        if (n == c.depth && c.abortInnermost) {
          ASSERT_GE(level.txn.Abort(), 0);
        } else {
          ASSERT_GE(level.txn.Commit(), 0);
        }
      }
      EXPECT_EQ(Keys(*w, kFirstIndex, kBasket), c.expected) << "after the commit";
    }
    std::unique_ptr<World> w = Reopened();
    EXPECT_EQ(Keys(*w, kFirstIndex, kBasket), c.expected) << "after a reopen";
    EXPECT_EQ(ExtentCount(*w, kBasket), 1);
  }
}

}  // namespace
}  // namespace paths_test
