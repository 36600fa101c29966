// The member indexes of a class kept by the object paths on real files: a
// stored object's keys enter its indexes (a single key and a compound
// one), an update exchanges exactly the keys that changed, also for an
// object read again after a reopen, a delete removes them, a key asked
// through the key image is the one of the record, a path opens (and makes)
// its index, and a commit that fails leaves record, extent entry and keys
// all or none.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "indexservice/test/object_paths_world.h"
#include "nxcore/test/objlayout/memory_index_service.h"

namespace paths_test {
namespace {

class ObjectIndex : public PathsTest {
 protected:
  // Reads the object as an application would before changing it.
  static int Read(World& w, NxRef& ref) {
    NxPersClassBuffer record(&w.resource, NxFLAT);
    return w.admin->Get(&record, ref, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
                        nullptr, nullptr, 0, nullptr);
  }

  // A fresh database with item 1 (number 10, group 7) and item 2 (number
  // other, group 7); when reopened, opened again and item 1 read, as an
  // application of another process would before changing it.
  std::unique_ptr<World> TwoItems(bool reopened, i32 other) {
    NextDatabase();
    std::unique_ptr<World> w = Made();
    NxRef one = ItemRef(1);
    NxRef two = ItemRef(2);
    EXPECT_EQ(StoreItem(*w, one, 10, 7), 0);
    EXPECT_EQ(StoreItem(*w, two, other, 7), 0);
    if (reopened) {
      w.reset();
      w = Reopened();
      EXPECT_EQ(Read(*w, one), 0);
    }
    return w;
  }
};

TEST_F(ObjectIndex, AStoredObjectsKeysEnterItsIndexes) {
  std::unique_ptr<World> w = Made();
  NxRef a = ItemRef(1);
  NxRef b = ItemRef(2);
  ASSERT_EQ(StoreItem(*w, a, 10, 7), 0);
  ASSERT_EQ(StoreItem(*w, b, 20, 7), 0);
  const Entries byNumber = {{KeyOf({10}), 1}, {KeyOf({20}), 2}};
  const Entries byGroup = {{KeyOf({7, 10}), 1}, {KeyOf({7, 20}), 2}};
  EXPECT_EQ(Keys(*w, kByNumber), byNumber);
  EXPECT_EQ(Keys(*w, kByGroup), byGroup);
  w.reset();
  w = Reopened();
  EXPECT_EQ(Keys(*w, kByNumber), byNumber) << "after a reopen";
  EXPECT_EQ(Keys(*w, kByGroup), byGroup);
}

// An update exchanges the keys of the indexes whose members changed and
// leaves the others; the object is changed by the process that stored it
// or, after a reopen, once it was read.
TEST_F(ObjectIndex, AnUpdateExchangesExactlyTheChangedKeys) {
  struct Case {
    const char* name;
    i32 number;
    i32 group;
  };
  const Case cases[] = {
      {"nothing changed", 10, 7},
      {"the number changed", 11, 7},
      {"the group changed", 10, 8},
      {"both changed", 12, 9},
  };
  for (const bool reopened : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reopened ? ", read after a reopen" : ""));
      std::unique_ptr<World> w = TwoItems(reopened, 30);
      NxRef a = ItemRef(1);
      ASSERT_EQ(StoreItem(*w, a, c.number, c.group), 0);
      EXPECT_EQ(Keys(*w, kByNumber), (Entries{{KeyOf({c.number}), 1}, {KeyOf({30}), 2}}));
      EXPECT_EQ(Keys(*w, kByGroup),
                (Entries{{KeyOf({c.group, c.number}), 1}, {KeyOf({7, 30}), 2}}));
      EXPECT_TRUE(w->Settled(2));
    }
  }
}

TEST_F(ObjectIndex, ADeleteRemovesTheObjectsKeys) {
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "read after a reopen" : "stored by the same process");
    std::unique_ptr<World> w = TwoItems(reopened, 20);
    ASSERT_EQ(Delete(*w, ItemRef(1), NxFLAT), 0);
    EXPECT_EQ(Keys(*w, kByNumber), (Entries{{KeyOf({20}), 2}}));
    EXPECT_EQ(Keys(*w, kByGroup), (Entries{{KeyOf({7, 20}), 2}}));
    EXPECT_EQ(ExtentCount(*w, kItem), 1);
  }
}

// Also an object deleted without having been read: the delete reads its
// keys itself.
TEST_F(ObjectIndex, ADeleteOfAnObjectNotReadBeforeFindsItsKeys) {
  NxRef gone = ItemRef(1);
  {
    std::unique_ptr<World> w = Made();
    ASSERT_EQ(StoreItem(*w, gone, 10, 7), 0);
  }
  std::unique_ptr<World> w = Reopened();
  ASSERT_EQ(Delete(*w, gone, NxFLAT), 0);
  EXPECT_TRUE(Keys(*w, kByNumber).empty());
  EXPECT_TRUE(Keys(*w, kByGroup).empty());
}

TEST_F(ObjectIndex, AKeyAskedThroughTheKeyImageIsTheRecordsKey) {
  std::unique_ptr<World> w = Made();
  NxRef ref = ItemRef(1);
  ASSERT_EQ(StoreItem(*w, ref, 41, 5), 0);
  NxObjDesc* desc = nullptr;
  ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
  ASSERT_NE(desc, nullptr);
  NxLocalBucket* bucket = w->Bucket(kItem);
  ASSERT_NE(bucket, nullptr);
  std::unique_ptr<NxPersClassBuffer> record = RecordOf(&w->resource, ref, ItemBytes(41, 5));
  for (const short index : {kByNumber, kByGroup}) {
    SCOPED_TRACE(index);
    u8 fromRecord[16] = {};
    u8 fromImage[16] = {};
    u32 recordLength = sizeof fromRecord;
    u32 imageLength = sizeof fromImage;
    ASSERT_EQ(bucket->GetKey(&w->resource, dict_.Item(), kItem, index, recordLength, fromRecord,
                             record.get(), nullptr),
              0);
    ASSERT_EQ(bucket->GetKey(&w->resource, dict_.Item(), kItem, index, imageLength, fromImage,
                             nullptr, desc),
              0);
    const std::string expected = index == kByNumber ? KeyOf({41}) : KeyOf({5, 41});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fromRecord), recordLength), expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fromImage), imageLength), expected);
    u32 small = 3;
    EXPECT_EQ(bucket->GetKey(&w->resource, dict_.Item(), kItem, index, small, fromImage, nullptr,
                             desc),
              ERR_NX_OVERFLOW)
        << "a key longer than the buffer";
  }
  u32 none = 16;
  u8 key[16] = {};
  EXPECT_EQ(bucket->GetKey(&w->resource, dict_.Item(), kItem, 9, none, key, nullptr, desc), 0);
  EXPECT_EQ(none, 0u) << "no such index: no key";
  // An object whose keys were never recorded cannot be unindexed.
  desc->keyRegs.Clear();
  EXPECT_EQ(bucket->UnIndex(&w->resource, dict_.Item(), desc), ERR_NX_ALREADY_DELETED);
}

TEST_F(ObjectIndex, APathOpensItsIndexMakingItWhenMissing) {
  std::unique_ptr<World> w = Made();
  NxLocalBucket* bucket = w->Bucket(kItem);
  ASSERT_NE(bucket, nullptr);
  NxIndexMP* byNumber = nullptr;
  ASSERT_EQ(bucket->GetIndexMP(byNumber, kByNumber, 0), 0);
  ASSERT_EQ(bucket->IsIndexOpened(kByNumber), 0);
  ASSERT_GE(w->Begin(), 0);
  EXPECT_EQ(byNumber->OpenIndex(&w->db, bucket), 0);
  EXPECT_NE(bucket->IsIndexOpened(kByNumber), 0);
  EXPECT_EQ(byNumber->OpenIndex(&w->db, bucket), 0) << "an open index stays open";
  ASSERT_EQ(w->Commit(), 0);
  w.reset();
  w = Reopened();
  bucket = w->Bucket(kItem);
  ASSERT_EQ(bucket->GetIndexMP(byNumber, kByNumber, 0), 0);
  EXPECT_EQ(byNumber->OpenIndexTree(&w->db, 0, bucket), 0) << "made before: opened, not made";

  struct Case {
    const char* name;
    bool withClass;
    i16 logicalId;
    int expected;
  };
  for (const Case& c : {Case{"no class", false, kByNumber, ERR_NX_NO_CLASSDESC},
                        Case{"no logical id", true, -1, ERR_NX_NO_INDEX}}) {
    SCOPED_TRACE(c.name);
    NxIndexTypeMP path(nullptr, Nx4B_T);
    path.classHandle = c.withClass ? dict_.Item()->GetHandle() : nullptr;
    path.owningClassHandle = dict_.Item()->GetHandle();
    path.logicalIndexId = c.logicalId;
    EXPECT_EQ(path.OpenIndex(&w->db, bucket), c.expected);
  }
}

// A write or sync of the commit failing: after a reopen the object is
// there with its extent entry and its keys, or none of them.
TEST_F(ObjectIndex, AFailedWriteOrSyncOfTheCommitKeepsRecordAndKeysTogether) {
  EachWriteOrSyncFailing(
      [](World& w) {
        NxRef kept = ItemRef(1);
        ASSERT_EQ(StoreItem(w, kept, 10, 1), 0);
      },
      [](World& w) {
        NxRef tried = ItemRef(2);
        return StoreItem(w, tried, 20, 2);
      },
      [](World& w, bool failed, int) {
        const NxRef tried = ItemRef(2);
        const bool there = ExtentBlockId(w, tried) != 0;
        if (there) {
          EXPECT_EQ(StoredValue(w, tried, ExtentBlockId(w, tried)), 20) << "its number";
          EXPECT_EQ(Keys(w, kByNumber), (Entries{{KeyOf({10}), 1}, {KeyOf({20}), 2}}));
          EXPECT_EQ(Keys(w, kByGroup), (Entries{{KeyOf({1, 10}), 1}, {KeyOf({2, 20}), 2}}));
        } else {
          EXPECT_EQ(Keys(w, kByNumber), (Entries{{KeyOf({10}), 1}}));
          EXPECT_EQ(Keys(w, kByGroup), (Entries{{KeyOf({1, 10}), 1}}));
        }
        if (!failed) {
          EXPECT_TRUE(there) << "a commit that returned is kept";
        }
      });
}


// Changes made at a nested level of a shadow transaction: their keys are in
// the level's overlay until the outermost commit writes them, with the
// records, into the index file, against the keys stored before; an aborted
// level leaves the index as it was. Item 1 (number 10, group 7) is stored
// before the transaction; inside it item 2 (20, 7) is stored new, and item
// 1 changed to (11, 8) or deleted.
TEST_F(ObjectIndex, ChangesAtANestedLevelReachTheIndexWithTheOutermostCommit) {
  enum class Change { kNew, kUpdate, kDelete };
  struct Case {
    const char* name;
    Change change;
    int depth;             // levels opened
    bool abortInnermost;   // the innermost level aborts
    Entries byNumber;      // committed, also after a reopen
    Entries byGroup;
    int extent;
  };
  const Entries before = {{KeyOf({10}), 1}};
  const Entries beforeGroup = {{KeyOf({7, 10}), 1}};
  const Case cases[] = {
      {"a new item, one level", Change::kNew, 1, false,
       {{KeyOf({10}), 1}, {KeyOf({20}), 2}}, {{KeyOf({7, 10}), 1}, {KeyOf({7, 20}), 2}}, 2},
      {"a new item, two levels", Change::kNew, 2, false,
       {{KeyOf({10}), 1}, {KeyOf({20}), 2}}, {{KeyOf({7, 10}), 1}, {KeyOf({7, 20}), 2}}, 2},
      {"a new item, the inner level aborted", Change::kNew, 2, true, before, beforeGroup, 1},
      {"an update, one level", Change::kUpdate, 1, false, {{KeyOf({11}), 1}},
       {{KeyOf({8, 11}), 1}}, 1},
      {"an update, two levels", Change::kUpdate, 2, false, {{KeyOf({11}), 1}},
       {{KeyOf({8, 11}), 1}}, 1},
      {"an update, the inner level aborted", Change::kUpdate, 2, true, before, beforeGroup, 1},
      {"a delete, one level", Change::kDelete, 1, false, {}, {}, 0},
      {"a delete, two levels", Change::kDelete, 2, false, {}, {}, 0},
      {"a delete, the inner level aborted", Change::kDelete, 2, true, before, beforeGroup, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDatabase();
    {
      std::unique_ptr<World> w = Made();
      NxRef one = ItemRef(1);
      ASSERT_EQ(StoreItem(*w, one, 10, 7), 0);
      ShadowTxn level(*w);
      ASSERT_EQ(level.registered, 0);
      NxTransactionResource* shadow = level.shadow;
      for (int n = 1; n <= c.depth; ++n) ASSERT_EQ(level.txn.Begin(), n);
      NxBucket* bucket = nullptr;
      int rc = 0;
      if (c.change == Change::kNew) {
        NxRef two = ItemRef(2);
        std::unique_ptr<NxPersClassBuffer> record = RecordOf(shadow, two, ItemBytes(20, 7));
        rc = w->admin->StoreBuffer(shadow, record.get(), two, nullptr, nullptr, nullptr, 0,
                                   bucket);
      } else if (c.change == Change::kUpdate) {
        NxPersClassBuffer read(shadow, NxFLAT);
        ASSERT_EQ(w->admin->Get(&read, one, nullptr, nullptr, 0, 0, nullptr, 0, nullptr,
                                nullptr, nullptr, nullptr, 0, nullptr),
                  0);
        std::unique_ptr<NxPersClassBuffer> record = RecordOf(shadow, one, ItemBytes(11, 8));
        rc = w->admin->StoreBuffer(shadow, record.get(), one, nullptr, nullptr, nullptr, 0,
                                   bucket);
      } else {
        NxRef gone = one;
        rc = w->admin->DeleteBuffer(shadow, gone, NxFLAT, nullptr, nullptr, nullptr, 0, bucket);
      }
      ASSERT_EQ(rc, 0);
      for (int n = c.depth; n >= 1; --n) {
        if (n == c.depth && c.abortInnermost) {
          ASSERT_GE(level.txn.Abort(), 0);
        } else {
          ASSERT_GE(level.txn.Commit(), 0);
        }
      }
      EXPECT_EQ(Keys(*w, kByNumber), c.byNumber) << "after the commit";
      EXPECT_EQ(Keys(*w, kByGroup), c.byGroup);
      EXPECT_EQ(ExtentCount(*w, kItem), c.extent);
    }
    std::unique_ptr<World> w = Reopened();
    EXPECT_EQ(Keys(*w, kByNumber), c.byNumber) << "after a reopen";
    EXPECT_EQ(Keys(*w, kByGroup), c.byGroup);
    EXPECT_EQ(ExtentCount(*w, kItem), c.extent);
  }
}

// Many changes in one shadow transaction, as a large application
// transaction makes them: new items with numbers in no order (many equal),
// updates and deletes of items stored before, all in both indexes. The
// outermost commit's write pass hands its keys to the index service, which
// writes them by key order after the pass; the update's and the delete's
// searches of the old keys come between the new items' inserts. Afterwards,
// and after a reopen, the indexes and the extent hold exactly the model's
// entries. A commit whose write or sync fails keeps all of the
// transaction's keys or none.
class ManyChangesInOneCommit : public ObjectIndex {
 protected:
  struct Item {
    i32 number;
    i32 group;
  };
  using Model = std::map<u32, Item>;

  static Entries NumbersOf(const Model& model) {
    Entries out;
    for (const auto& [n, item] : model) out.insert({KeyOf({item.number}), n});
    return out;
  }
  static Entries GroupsOf(const Model& model) {
    Entries out;
    for (const auto& [n, item] : model) out.insert({KeyOf({item.group, item.number}), n});
    return out;
  }

  // Items 1..stored, each committed alone.
  static Model StoreBefore(World& w, u32 stored, std::mt19937& random) {
    Model model;
    for (u32 n = 1; n <= stored; ++n) {
      const Item item{static_cast<i32>(random() % 50), static_cast<i32>(random() % 4)};
      NxRef ref = ItemRef(n);
      EXPECT_EQ(StoreItem(w, ref, item.number, item.group), 0);
      model[n] = item;
    }
    return model;
  }

  // One transaction: `added` new items from 1001 on, every third item
  // stored before changed, every fifth one not changed deleted. `after`
  // gets the model as the commit is to leave it; the first error, else 0.
  static int ChangeMany(World& w, const Model& model, Model& after, u32 added, std::mt19937& random) {
    ShadowTxn level(w);
    if (level.registered < 0) return level.registered;
    NxTransactionResource* shadow = level.shadow;
    if (level.txn.Begin() != 1) return ERR_NX_INTERNAL_ERROR;
    after = model;
    NxBucket* bucket = nullptr;
    u32 next = 1001;
    for (u32 i = 0; i < added; ++i) {
      // The old items' changes fall between the new items' stores.
      if (i % 7 == 3) {
        for (auto it = after.begin(); it != after.end(); ++it) {
          const u32 n = it->first;
          if (n > 1000 || n % 3 != 0 || it->second.number >= 1000) continue;
          NxRef ref = ItemRef(n);
          NxPersClassBuffer read(shadow, NxFLAT);
          int rc = w.admin->Get(&read, ref, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr, 0, nullptr);
          if (rc < 0) return rc;
          const Item changed{1000 + static_cast<i32>(random() % 50), it->second.group + 1};
          std::unique_ptr<NxPersClassBuffer> record = RecordOf(shadow, ref, ItemBytes(changed.number, changed.group));
          rc = w.admin->StoreBuffer(shadow, record.get(), ref, nullptr, nullptr, nullptr, 0, bucket);
          if (rc < 0) return rc;
          it->second = changed;
          break;
        }
        for (auto it = after.begin(); it != after.end(); ++it) {
          const u32 n = it->first;
          if (n > 1000 || n % 5 != 0 || n % 3 == 0) continue;
          NxRef gone = ItemRef(n);
          const int rc = w.admin->DeleteBuffer(shadow, gone, NxFLAT, nullptr, nullptr, nullptr, 0, bucket);
          if (rc < 0) return rc;
          after.erase(it);
          break;
        }
      }
      const Item item{static_cast<i32>(random() % 50), static_cast<i32>(random() % 4)};
      NxRef ref = ItemRef(next);
      std::unique_ptr<NxPersClassBuffer> record = RecordOf(shadow, ref, ItemBytes(item.number, item.group));
      const int rc = w.admin->StoreBuffer(shadow, record.get(), ref, nullptr, nullptr, nullptr, 0, bucket);
      if (rc < 0) return rc;
      after[next++] = item;
    }
    const int committed = level.txn.Commit();
    return committed < 0 ? committed : 0;
  }
  static int ChangeMany(World& w, Model& model, u32 added, std::mt19937& random) {
    Model after;
    const int rc = ChangeMany(w, model, after, added, random);
    if (rc == 0) model = after;
    return rc;
  }

  void ExpectHolds(World& w, const Model& model) {
    EXPECT_EQ(Keys(w, kByNumber), NumbersOf(model));
    EXPECT_EQ(Keys(w, kByGroup), GroupsOf(model));
    EXPECT_EQ(ExtentCount(w, kItem), static_cast<int>(model.size()));
  }
};

TEST_F(ManyChangesInOneCommit, TheIndexesHoldTheModelsEntriesAfterTheCommitAndAReopen) {
  std::mt19937 random(20261219);
  NextDatabase();
  Model model;
  {
    std::unique_ptr<World> w = Made();
    model = StoreBefore(*w, 40, random);
    ASSERT_EQ(ChangeMany(*w, model, 800, random), 0);
    ASSERT_GT(model.size(), 800u);
    ExpectHolds(*w, model);
    // A second large transaction over the written one.
    ASSERT_EQ(ChangeMany(*w, model, 300, random), 0);
    ExpectHolds(*w, model);
  }
  std::unique_ptr<World> w = Reopened();
  ExpectHolds(*w, model);
}

TEST_F(ManyChangesInOneCommit, AFailedWriteOrSyncOfTheCommitKeepsAllOfItsKeysOrNone) {
  Model before;
  Model committed;
  EachWriteOrSyncFailing(
      [&](World& w) {
        std::mt19937 random(7);
        before = StoreBefore(w, 12, random);
      },
      [&](World& w) {
        std::mt19937 random(11);
        return ChangeMany(w, before, committed, 60, random);
      },
      [&](World& w, bool failed, int) {
        const bool there = ExtentBlockId(w, ItemRef(1001)) != 0;
        ExpectHolds(w, there ? committed : before);
        if (!failed) {
          EXPECT_TRUE(there) << "a commit that returned is kept";
        }
      });
}

// A new object's entries are made once, at its nested store, and the
// commit completes them with the record it writes: whatever the
// transaction did to the object before its commit (stored it again, also
// in a nested level that commits or aborts, deleted it, made another one
// in a level that aborts) decides its entries, and every entry in both
// indexes and the extent names the record the commit wrote, also after a
// reopen.
TEST_F(ManyChangesInOneCommit, ANewObjectsEntriesNameTheRecordItsCommitWrote) {
  enum class Then { kNothing, kStoredAgain, kStoredAgainInALevelThatCommits, kStoredAgainInALevelThatAborts,
                    kDeleted, kANewOneInALevelThatAborts };
  struct Case {
    const char* name;
    Then then;
    Model expected;  // the new items after the commit
  };
  const Model made = {{1001, {10, 1}}, {1002, {20, 1}}, {1003, {30, 2}}};
  Model again = made;
  again[1001] = {40, 3};
  Model deleted = made;
  deleted.erase(1002);
  const Case cases[] = {
      {"nothing more", Then::kNothing, made},
      {"one stored again with other keys", Then::kStoredAgain, again},
      {"one stored again in a level that commits", Then::kStoredAgainInALevelThatCommits, again},
      {"one stored again in a level that aborts", Then::kStoredAgainInALevelThatAborts, made},
      {"one deleted", Then::kDeleted, deleted},
      {"another one made in a level that aborts", Then::kANewOneInALevelThatAborts, made},
  };
  const auto store = [](World& w, NxTransactionResource* shadow, u32 n, const Item& item) {
    NxRef ref = ItemRef(n);
    std::unique_ptr<NxPersClassBuffer> record = RecordOf(shadow, ref, ItemBytes(item.number, item.group));
    NxBucket* bucket = nullptr;
    return w.admin->StoreBuffer(shadow, record.get(), ref, nullptr, nullptr, nullptr, 0, bucket);
  };
  const auto expectNamesRecords = [](World& w, const Model& model) {
    for (const short index : {kByNumber, kByGroup}) {
      std::multimap<u32, u32> blocks;
      (void)Keys(w, index, kItem, &blocks);
      for (const auto& [n, block] : blocks) {
        const u32 record = ExtentBlockId(w, ItemRef(n));
        EXPECT_GT(record, 1u) << "item " << n << " has no record in its extent";
        EXPECT_EQ(block, record) << "an entry of item " << n << " in index " << index;
        const auto it = model.find(n);
        if (it != model.end()) {
          EXPECT_EQ(StoredValue(w, ItemRef(n), record), it->second.number) << n;
        }
      }
    }
  };
  // The descriptor of each new item holds the keys of the record its
  // commit wrote, as the record itself gives them: a later update or
  // delete exchanges exactly those.
  const auto expectDescriptorKeys = [this](World& w, const Model& model) {
    NxLocalBucket* bucket = w.Bucket(kItem);
    ASSERT_NE(bucket, nullptr);
    for (const auto& [n, item] : model) {
      if (n <= 1000) continue;
      NxRef ref = ItemRef(n);
      NxObjDesc* desc = nullptr;
      ASSERT_EQ(w.Registry()->SearchInfo(ref, desc, nullptr), 0) << "item " << n;
      ASSERT_NE(desc, nullptr);
      std::unique_ptr<NxPersClassBuffer> record = RecordOf(&w.resource, ref, ItemBytes(item.number, item.group));
      for (const short index : {kByNumber, kByGroup}) {
        u8 fromRecord[16] = {};
        u8 fromImage[16] = {};
        u32 recordLength = sizeof fromRecord;
        u32 imageLength = sizeof fromImage;
        ASSERT_EQ(bucket->GetKey(&w.resource, dict_.Item(), kItem, index, recordLength, fromRecord, record.get(),
                                 nullptr),
                  0);
        ASSERT_EQ(bucket->GetKey(&w.resource, dict_.Item(), kItem, index, imageLength, fromImage, nullptr, desc),
                  0)
            << "item " << n << " index " << index;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(fromImage), imageLength),
                  std::string(reinterpret_cast<char*>(fromRecord), recordLength))
            << "item " << n << " index " << index;
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDatabase();
    Model expected = c.expected;
    {
      std::unique_ptr<World> w = Made();
      NxRef one = ItemRef(1);
      ASSERT_EQ(StoreItem(*w, one, 10, 1), 0);  // a key the new items share
      expected[1] = {10, 1};
      ShadowTxn level(*w);
      ASSERT_EQ(level.registered, 0);
      NxTransactionResource* shadow = level.shadow;
      ASSERT_EQ(level.txn.Begin(), 1);
      for (const auto& [n, item] : made) ASSERT_EQ(store(*w, shadow, n, item), 0) << n;
      const bool nested = c.then == Then::kStoredAgainInALevelThatCommits ||
                          c.then == Then::kStoredAgainInALevelThatAborts || c.then == Then::kANewOneInALevelThatAborts;
      if (nested) {
        ASSERT_EQ(level.txn.Begin(), 2);
      }
      if (c.then == Then::kANewOneInALevelThatAborts) {
        ASSERT_EQ(store(*w, shadow, 1004, {50, 4}), 0);
      } else if (c.then == Then::kDeleted) {
        NxRef gone = ItemRef(1002);
        NxBucket* bucket = nullptr;
        ASSERT_EQ(w->admin->DeleteBuffer(shadow, gone, NxFLAT, nullptr, nullptr, nullptr, 0, bucket), 0);
      } else if (c.then != Then::kNothing) {
        ASSERT_EQ(store(*w, shadow, 1001, {40, 3}), 0);
      }
      if (c.then == Then::kStoredAgainInALevelThatCommits) {
        ASSERT_EQ(level.txn.Commit(), 1);
      } else if (nested) {
        ASSERT_EQ(level.txn.Abort(), 1);
      }
      ASSERT_GE(level.txn.Commit(), 0);
      ExpectHolds(*w, expected);
      expectNamesRecords(*w, expected);
      expectDescriptorKeys(*w, expected);
    }
    std::unique_ptr<World> w = Reopened();
    ExpectHolds(*w, expected);
    expectNamesRecords(*w, expected);
  }
}

// A collection member's index holds one key per element: a store enters
// them, an update exchanges only the elements that changed (also for an
// object read again after a reopen), an emptied collection leaves none, a
// delete removes them, and the key asked of the index is the first
// element's.
class CollectionIndex : public ObjectIndex {
 protected:
  static constexpr short kByTag = 1;

  static int StoreTagged(World& w, NxRef& ref, const std::vector<i32>& tags, i64 count = -1) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, TaggedBytes(static_cast<i32>(ref.oid.L), tags, count));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  }
  static Entries Tags(World& w) { return Keys(w, kByTag, kTagged); }
};

TEST_F(CollectionIndex, EachElementHasItsKeyAndAnUpdateExchangesTheChangedOnes) {
  std::unique_ptr<World> w = Made();
  NxRef one = NodeRef(1, kTagged);
  NxRef two = NodeRef(2, kTagged);
  ASSERT_EQ(StoreTagged(*w, two, {5}), 0);
  struct Step {
    const char* name;
    std::vector<i32> tags;
    bool reopenFirst;  // reopened and read before the store
    Entries expected;
  };
  const Step steps[] = {
      {"new", {3, 5}, false, {{KeyOf({3}), 1}, {KeyOf({5}), 1}, {KeyOf({5}), 2}}},
      {"one tag exchanged", {5, 8}, false, {{KeyOf({5}), 1}, {KeyOf({5}), 2}, {KeyOf({8}), 1}}},
      {"the same tags moved", {8, 5}, false,
       {{KeyOf({5}), 1}, {KeyOf({5}), 2}, {KeyOf({8}), 1}}},
      {"emptied", {}, false, {{KeyOf({5}), 2}}},
      {"filled again", {2}, false, {{KeyOf({2}), 1}, {KeyOf({5}), 2}}},
      {"grown after a reopen", {2, 9, 4}, true,
       {{KeyOf({2}), 1}, {KeyOf({4}), 1}, {KeyOf({5}), 2}, {KeyOf({9}), 1}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.reopenFirst) {
      w.reset();
      w = Reopened();
      ASSERT_EQ(Read(*w, one), 0);
    }
    ASSERT_EQ(StoreTagged(*w, one, step.tags), 0);
    EXPECT_EQ(Tags(*w), step.expected);
    EXPECT_TRUE(w->Settled(2));
  }
  w.reset();
  w = Reopened();
  EXPECT_EQ(Tags(*w), (Entries{{KeyOf({2}), 1}, {KeyOf({4}), 1}, {KeyOf({5}), 2},
                               {KeyOf({9}), 1}}))
      << "after a reopen";
  ASSERT_EQ(Delete(*w, one, NxFLAT), 0);
  EXPECT_EQ(Tags(*w), (Entries{{KeyOf({5}), 2}}));
  EXPECT_EQ(ExtentCount(*w, kTagged), 1);
}

TEST_F(CollectionIndex, TheKeyOfTheIndexIsTheFirstElementsAndAnEmptySetHasNone) {
  std::unique_ptr<World> w = Made();
  NxLocalBucket* bucket = w->Bucket(kTagged);
  ASSERT_NE(bucket, nullptr);
  struct Case {
    const char* name;
    std::vector<i32> tags;
    std::string key;
  };
  const Case cases[] = {{"two tags", {7, 3}, KeyOf({7})}, {"no tag", {}, ""}};
  u32 n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxRef ref = NodeRef(++n, kTagged);
    ASSERT_EQ(StoreTagged(*w, ref, c.tags), 0);
    NxObjDesc* desc = nullptr;
    ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
    ASSERT_NE(desc, nullptr);
    std::unique_ptr<NxPersClassBuffer> record =
        RecordOf(&w->resource, ref, TaggedBytes(static_cast<i32>(n), c.tags));
    for (const bool fromRecord : {true, false}) {
      SCOPED_TRACE(fromRecord ? "from the record" : "from the key image");
      u8 key[16] = {};
      u32 length = sizeof key;
      ASSERT_EQ(bucket->GetKey(&w->resource, dict_.Tagged(), kTagged, kByTag, length, key,
                               fromRecord ? record.get() : nullptr, fromRecord ? nullptr : desc),
                0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length), c.key);
    }
  }
}

// A count the record's bytes cannot back is refused before anything is
// kept: no record, extent entry or key.
TEST_F(CollectionIndex, ACountPastTheRecordsBytesIsRefusedAndNothingIsKept) {
  std::unique_ptr<World> w = Made();
  NxRef kept = NodeRef(1, kTagged);
  ASSERT_EQ(StoreTagged(*w, kept, {4}), 0);
  for (const i64 count : {i64{2}, i64{1000}, i64{0x7FFFFFFF}, i64{0xFFFFFFFF}}) {
    SCOPED_TRACE(count);
    NxRef bad = NodeRef(2, kTagged);
    EXPECT_EQ(StoreTagged(*w, bad, {6}, count), ERR_NX_OVERFLOW);
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
    EXPECT_EQ(Tags(*w), (Entries{{KeyOf({4}), 1}}));
    EXPECT_EQ(ExtentCount(*w, kTagged), 1);
    EXPECT_EQ(ExtentBlockId(*w, bad), 0u);
    EXPECT_TRUE(w->Settled(2));
  }
}

// An index over a member of an embedded part: its key is the part's value,
// exchanged when the value changes (also after a reopen), removed with
// the object, and the key asked of the index is the part's.
TEST_F(ObjectIndex, AnEmbeddedPartsMemberIsKeyedThroughItsClassPath) {
  constexpr short kByPart = 1;
  auto storeHolder = [](World& w, NxRef& ref, i32 value) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, HolderBytes(static_cast<i32>(ref.oid.L), value));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  };
  std::unique_ptr<World> w = Made();
  NxRef one = NodeRef(1, kHolder);
  NxRef two = NodeRef(2, kHolder);
  ASSERT_EQ(storeHolder(*w, one, 40), 0);
  ASSERT_EQ(storeHolder(*w, two, 50), 0);
  EXPECT_EQ(Keys(*w, kByPart, kHolder), (Entries{{KeyOf({40}), 1}, {KeyOf({50}), 2}}));
  ASSERT_EQ(storeHolder(*w, one, 41), 0);
  EXPECT_EQ(Keys(*w, kByPart, kHolder), (Entries{{KeyOf({41}), 1}, {KeyOf({50}), 2}}));

  {
    NxObjDesc* desc = nullptr;
    ASSERT_EQ(w->Registry()->SearchInfo(one, desc, nullptr), 0);
    ASSERT_NE(desc, nullptr);
    std::unique_ptr<NxPersClassBuffer> record = RecordOf(&w->resource, one, HolderBytes(1, 41));
    for (const bool fromRecord : {true, false}) {
      SCOPED_TRACE(fromRecord ? "from the record" : "from the key image");
      u8 key[16] = {};
      u32 length = sizeof key;
      ASSERT_EQ(w->Bucket(kHolder)->GetKey(&w->resource, dict_.Holder(), kHolder, kByPart,
                                           length, key, fromRecord ? record.get() : nullptr,
                                           fromRecord ? nullptr : desc),
                0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length), KeyOf({41}));
    }
  }

  w.reset();
  w = Reopened();
  ASSERT_EQ(Read(*w, two), 0);
  ASSERT_EQ(storeHolder(*w, two, 52), 0);
  EXPECT_EQ(Keys(*w, kByPart, kHolder), (Entries{{KeyOf({41}), 1}, {KeyOf({52}), 2}}))
      << "after a reopen";
  ASSERT_EQ(Delete(*w, one, NxFLAT), 0);
  EXPECT_EQ(Keys(*w, kByPart, kHolder), (Entries{{KeyOf({52}), 2}}));
  EXPECT_TRUE(w->Settled(2));
}

TEST_F(ObjectIndex, RemovingEveryEntryOfListedObjectsEmptiesTheirIndexesAndExtentsOnly) {
  std::unique_ptr<World> w = Made();
  NxRef one = ItemRef(1);
  NxRef two = ItemRef(2);
  NxRef three = ItemRef(3);
  ASSERT_EQ(StoreItem(*w, one, 10, 7), 0);
  ASSERT_EQ(StoreItem(*w, two, 20, 7), 0);
  ASSERT_EQ(StoreItem(*w, three, 30, 8), 0);
  nxtest::MemoryDataContainer listed(nullptr);
  ASSERT_EQ(listed.AddData(one, nullptr), 0);
  ASSERT_EQ(listed.AddData(three, nullptr), 0);
  ASSERT_EQ(InTransaction(*w, [&] { return w->admin->DeleteAllIndexEntries(&w->resource, &listed); }),
            0);

  // The removal was committed to the files: a reopen sees it too.
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "as committed");
    if (reopened) {
      w.reset();
      w = Reopened();
    }
    EXPECT_EQ(Keys(*w, kByNumber), (Entries{{KeyOf({20}), 2}}));
    EXPECT_EQ(Keys(*w, kByGroup), (Entries{{KeyOf({7, 20}), 2}}));
    EXPECT_EQ(ExtentBlockId(*w, one), 0u);
    EXPECT_EQ(ExtentBlockId(*w, three), 0u);
    EXPECT_NE(ExtentBlockId(*w, two), 0u);
    EXPECT_EQ(ExtentCount(*w, kItem), 1);
  }
}

TEST_F(ObjectIndex, AnIndexEntryRemovalThatFailsToCommitLeavesEveryEntry) {
  EachWriteOrSyncFailing(
      [](World& w) {
        NxRef one = ItemRef(1);
        NxRef two = ItemRef(2);
        ASSERT_EQ(StoreItem(w, one, 10, 7), 0);
        ASSERT_EQ(StoreItem(w, two, 20, 7), 0);
      },
      [](World& w) {
        nxtest::MemoryDataContainer listed(nullptr);
        (void)listed.AddData(ItemRef(1), nullptr);  // a list in memory does not fail
        return InTransaction(w, [&] { return w.admin->DeleteAllIndexEntries(&w.resource, &listed); });
      },
      [](World& w, bool failed, int) {
        const Entries all = {{KeyOf({10}), 1}, {KeyOf({20}), 2}};
        const Entries kept = {{KeyOf({20}), 2}};
        const Entries found = Keys(w, kByNumber);
        if (failed) {
          EXPECT_TRUE(found == all || found == kept) << "wholly or not at all";
        } else {
          EXPECT_EQ(found, kept);
        }
        EXPECT_EQ(ExtentBlockId(w, ItemRef(1)) == 0, found == kept) << "keys and extent together";
      });
}

}  // namespace
}  // namespace paths_test
