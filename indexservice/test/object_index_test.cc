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
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxsecref.h"
#include "indexservice/doz.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

constexpr short kByNumber = 1;
constexpr short kByGroup = 2;

// The key bytes of 4-byte integers one after the other.
std::string KeyOf(std::initializer_list<i32> values) {
  std::string key;
  for (i32 v : values) key.append(reinterpret_cast<const char*>(&v), 4);
  return key;
}

NxRef ItemRef(u32 n) { return NodeRef(n, kItem); }

class ObjectIndex : public PathsTest {
 protected:
  static int StoreItem(World& w, NxRef& ref, i32 number, i32 group) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, ItemBytes(number, group));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  }
  // Reads the object as an application would before changing it.
  static int Read(World& w, NxRef& ref) {
    NxPersClassBuffer record(&w.resource, NxFLAT);
    return w.admin->Get(&record, ref, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
                        nullptr, nullptr, 0, nullptr);
  }

  // The entries of the item class's index: key bytes to the object's L.
  static std::multimap<std::string, u32> Keys(World& w, short indexId) {
    std::multimap<std::string, u32> entries;
    NxLocalBucket* bucket = w.Bucket(kItem);
    const NxBkIdxSpecEntry* entry = nullptr;
    NxIndexSpec* spec = bucket != nullptr ? bucket->GetIndexSpec(indexId, entry, 1) : nullptr;
    EXPECT_NE(spec, nullptr) << "index " << indexId;
    if (spec == nullptr) return entries;
    DOZ* doz = w.service.GetDOZ();
    const i16 position = static_cast<i16>(static_cast<NxDOZIndexSpec*>(spec)->GetIM_Id());
    auto* context = static_cast<NxTransactionContext*>(&w.resource);
    mimcru_t* cursor = nullptr;
    int rc = doz->CruCreate(&cursor, position);
    EXPECT_GE(rc, 0);
    if (rc < 0) return entries;
    u8 key[255];
    u8 datum[255];
    u8 keyLength = 254;
    u8 dataLength = 254;
    rc = doz->First(context, position, cursor, &keyLength, key, &dataLength, datum);
    while (rc == 0) {
      NxSecRef owner;
      EXPECT_EQ(owner.Init(DefaultTypeMgr(nullptr), datum, dataLength), 0);
      entries.insert({std::string(reinterpret_cast<char*>(key), keyLength), owner.ref.oid.L});
      i16 one = 1;
      keyLength = dataLength = 254;
      rc = doz->Step(context, cursor, IM_STEP_DATA, &one, &keyLength, key, &dataLength, datum);
    }
    EXPECT_TRUE(rc == IDX_CURSOR_BEHIND_LAST || rc == IDX_CURSOR_BEFORE_FIRST) << rc;
    (void)doz->CruDelete(&cursor);
    return entries;
  }
  using Entries = std::multimap<std::string, u32>;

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

}  // namespace
}  // namespace paths_test
