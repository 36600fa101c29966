// The local administration's store path on real files: a new object's
// record and its extent entries, updates in place with block-id repair,
// the index-only store, the refusal of an existing object without a
// descriptor, and failed writes and syncs that leave only what was
// committed.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "inc/tools/nxstatistics.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

using ObjectStore = PathsTest;

TEST_F(ObjectStore, ANewObjectGetsItsRecordItsExtentEntriesAndItsBlockId) {
  std::unique_ptr<World> w = Made();
  const int inserted = Statistics()->Value(NX_STAT_INSERTED_OBJECTS);
  NxRef ref = NodeRef(10);
  ASSERT_EQ(Store(*w, ref, 4711), 0);
  ASSERT_GT(ref.oid.B, 1u) << "the reference carries the record's block id";
  EXPECT_EQ(StoredValue(*w, ref, ref.oid.B), 4711);
  EXPECT_EQ(ExtentBlockId(*w, ref), ref.oid.B) << "class 0's extent knows where it is";
  EXPECT_EQ(ExtentCount(*w, kNode), 1);
  EXPECT_EQ(ExtentCount(*w, kLeaf), 0);
  EXPECT_EQ(Statistics()->Value(NX_STAT_INSERTED_OBJECTS), inserted + 1);
  NxObjDesc* desc = nullptr;
  ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
  ASSERT_NE(desc, nullptr) << "the transaction stays registered";
  EXPECT_EQ(desc->ref.oid.B, ref.oid.B);
  EXPECT_EQ(w->Registry()->Count(), 1u);

  // The same after the files were closed and opened again.
  const NxRef stored = ref;
  w.reset();
  w = Reopened();
  EXPECT_EQ(StoredValue(*w, stored, stored.oid.B), 4711);
  EXPECT_EQ(ExtentBlockId(*w, stored), stored.oid.B);
  EXPECT_EQ(ExtentCount(*w, kNode), 1);
}

TEST_F(ObjectStore, AnUpdateRewritesTheRecordAtItsBlock) {
  std::unique_ptr<World> w = Made();
  NxRef ref = NodeRef(11);
  ASSERT_EQ(Store(*w, ref, 1), 0);
  const u32 block = ref.oid.B;
  const int updated = Statistics()->Value(NX_STAT_UPDATED_OBJECTS);
  ASSERT_EQ(Store(*w, ref, 2), 0);
  EXPECT_EQ(ref.oid.B, block);
  EXPECT_EQ(StoredValue(*w, ref, block), 2);
  EXPECT_EQ(ExtentCount(*w, kNode), 1) << "an update adds no entry";
  EXPECT_EQ(Statistics()->Value(NX_STAT_UPDATED_OBJECTS), updated + 1);
}

// A reference whose block id names another object's record: the store
// finds the object's own record through its descriptor, or through the
// extent of class 0 when the descriptor is stale too, and rewrites it
// there; the other record is untouched.
TEST_F(ObjectStore, AStaleBlockIdIsRepairedAndTheRecordUpdatedInPlace) {
  for (const bool descriptorStale : {false, true}) {
    SCOPED_TRACE(descriptorStale ? "descriptor stale too" : "descriptor right");
    std::unique_ptr<World> w = Made();
    NxRef object = NodeRef(20);
    NxRef other = NodeRef(21);
    ASSERT_EQ(Store(*w, object, 1), 0);
    ASSERT_EQ(Store(*w, other, 100), 0);
    const u32 own = object.oid.B;
    NxRef stale = object;
    stale.oid.B = other.oid.B;
    if (descriptorStale) {
      NxObjDesc* desc = nullptr;
      ASSERT_EQ(w->Registry()->SearchInfo(object, desc, nullptr), 0);
      ASSERT_NE(desc, nullptr);
      desc->ref.oid.B = other.oid.B;
    }
    ASSERT_EQ(Store(*w, stale, 2), 0);
    EXPECT_EQ(stale.oid.B, own) << "the reference is repaired";
    EXPECT_EQ(StoredValue(*w, object, own), 2);
    EXPECT_EQ(StoredValue(*w, other, other.oid.B), 100);
    EXPECT_TRUE(w->Settled(1)) << "one registration per object, no section held";
    NxObjDesc* desc = nullptr;
    ASSERT_EQ(w->Registry()->SearchInfo(object, desc, nullptr), 0);
    EXPECT_EQ(desc->ref.oid.B, own) << "and so is the descriptor";
    w.reset();
    NextDatabase();
  }
}

// A descriptor left stale (its transaction aborted) is read again before
// the store: with its record there the store updates it in place; with the
// object deleted meanwhile it is written anew, its entries following.
TEST_F(ObjectStore, AStoreOnAStaleDescriptorRereadsItOrWritesTheObjectAnew) {
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "record freed" : "record there");
    NextDatabase();
    std::unique_ptr<World> w = Made();
    NxRef ref = NodeRef(25);
    ASSERT_EQ(Store(*w, ref, 1), 0);
    const u32 block = ref.oid.B;
    if (freed) {
      // Another transaction deleted the object: record and extent entries.
      ASSERT_EQ(InTransaction(*w, [&] {
                  const int rc =
                      w->Switch()->nrp_RecordDelete(&w->resource, block, nullptr, nullptr);
                  return rc < 0 ? rc
                                : w->admin->DeleteObjRef(&w->resource, dict_.Node(), ref, nullptr);
                }),
                0);
    }
    NxObjDesc* desc = nullptr;
    ASSERT_EQ(w->Registry()->SearchInfo(ref, desc, nullptr), 0);
    ASSERT_NE(desc, nullptr);
    desc->flags = static_cast<u16>(desc->flags | NxOD_ABORTED);
    const int inserted = Statistics()->Value(NX_STAT_INSERTED_OBJECTS);
    ASSERT_EQ(Store(*w, ref, 2), 0);
    EXPECT_EQ(StoredValue(*w, ref, ref.oid.B), 2);
    EXPECT_EQ(ExtentBlockId(*w, ref), ref.oid.B) << "class 0's extent follows the record";
    EXPECT_EQ(ExtentCount(*w, kNode), 1);
    if (!freed) {
      EXPECT_EQ(ref.oid.B, block) << "updated in place";
    }
    EXPECT_EQ(Statistics()->Value(NX_STAT_INSERTED_OBJECTS), inserted + (freed ? 1 : 0));
    EXPECT_EQ(desc->ref.oid.B, ref.oid.B) << "the descriptor knows the record";
    EXPECT_EQ(desc->flags & NxOD_DELETED, 0);
    EXPECT_TRUE(w->Settled(1));
  }
}

TEST_F(ObjectStore, TheIndexOnlyStoreKeepsTheRecordAndEntersTheExtentAgain) {
  std::unique_ptr<World> w = Made();
  NxRef ref = NodeRef(30);
  ASSERT_EQ(Store(*w, ref, 7), 0);
  // The extents lose the object, as an index update finds them.
  ASSERT_GE(w->Begin(), 0);
  ASSERT_EQ(w->admin->DeleteObjRef(&w->resource, dict_.Node(), ref, nullptr), 0);
  ASSERT_EQ(w->Commit(), 0);
  ASSERT_EQ(ExtentBlockId(*w, ref), 0u);
  ASSERT_EQ(Store(*w, ref, 8, NxSTORE_INDEX_ONLY), 0);
  EXPECT_EQ(StoredValue(*w, ref, ref.oid.B), 7) << "the record is not rewritten";
  EXPECT_EQ(ExtentBlockId(*w, ref), ref.oid.B);
  EXPECT_EQ(ExtentCount(*w, kNode), 1);
}

TEST_F(ObjectStore, AnExistingObjectWithoutDescriptorIsRefusedAndLeavesNoRegistration) {
  NxRef ref = NodeRef(40);
  {
    std::unique_ptr<World> w = Made();
    ASSERT_EQ(Store(*w, ref, 5), 0);
  }
  std::unique_ptr<World> w = Reopened();
  ASSERT_EQ(w->Registry()->Count(), 0u);
  EXPECT_EQ(Store(*w, ref, 6), ERR_NX_NO_OBJDESC);
  EXPECT_EQ(w->Registry()->Count(), 0u) << "no descriptor is left";
  EXPECT_EQ(StoredValue(*w, ref, ref.oid.B), 5);
}

TEST_F(ObjectStore, BadInputIsRefusedWithoutARecord) {
  std::unique_ptr<World> w = Made();
  NxBucket* bucket = nullptr;
  NxRef ref = NodeRef(50);
  EXPECT_EQ(w->admin->_rp_StoreBuffer(&w->resource, nullptr, ref, nullptr, nullptr, nullptr, 0,
                                      bucket),
            ERR_NX_ILLEGAL_PARAMETER);
  NxRef unknown = NodeRef(51, 999);
  EXPECT_LT(Store(*w, unknown, 1), 0) << "a class the dictionary does not know";
  EXPECT_EQ(unknown.oid.B, 0u);
  EXPECT_EQ(w->Registry()->Count(), 0u);
  EXPECT_EQ(ExtentCount(*w, kNode), 0);
}

// A write or sync of the commit that fails: after a reopen the objects
// committed before are there, and the failed store wholly or not at all.
TEST_F(ObjectStore, AFailedWriteOrSyncOfTheCommitLeavesOnlyWhatWasCommitted) {
  NxRef kept;
  EachWriteOrSyncFailing(
      [&](World& w) {
        kept = NodeRef(60);
        ASSERT_EQ(Store(w, kept, 1), 0);
      },
      [](World& w) {
        NxRef lost = NodeRef(61);
        return Store(w, lost, 2);
      },
      [&](World& w, bool failed, int n) {
        EXPECT_EQ(StoredValue(w, kept, kept.oid.B), 1);
        EXPECT_EQ(ExtentBlockId(w, kept), kept.oid.B);
        // A failure after the commit's log was synced is replayed at the
        // open: the store is there whole (record and entries) or not at all.
        const NxRef lost = NodeRef(61);
        const u32 block = ExtentBlockId(w, lost);
        if (block == 0) {
          EXPECT_EQ(ExtentCount(w, kNode), 1);
        } else {
          EXPECT_EQ(StoredValue(w, lost, block), 2);
          EXPECT_EQ(ExtentCount(w, kNode), 2);
        }
        if (!failed) {
          EXPECT_NE(block, 0u) << "a commit that returned is kept";
        }
        if (n == 1) {
          EXPECT_EQ(block, 0u) << "the first write or sync failing keeps nothing";
        }
      });
}

// A new object whose id the extent holds already: the store fails inside
// the call, leaves no descriptor and no held section, and the aborted
// transaction leaves the stored object as it was.
TEST_F(ObjectStore, AStoreFailingAtItsExtentEntryLeavesNoDescriptorBehind) {
  NxRef ref = NodeRef(80);
  {
    std::unique_ptr<World> w = Made();
    ASSERT_EQ(Store(*w, ref, 1), 0);
  }
  const u32 block = ref.oid.B;
  {
    std::unique_ptr<World> w = Reopened();
    NxRef again = NodeRef(80);
    EXPECT_LT(Store(*w, again, 2), 0);
    NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
    EXPECT_EQ(again.oid.B, 0u);
    EXPECT_EQ(w->Registry()->Count(), 0u);
  }
  std::unique_ptr<World> w = Reopened();
  EXPECT_EQ(ExtentBlockId(*w, ref), block);
  EXPECT_EQ(StoredValue(*w, ref, block), 1);
  EXPECT_EQ(ExtentCount(*w, kNode), 1);
}

// Inside a transaction level the store is queued: no record is written
// until the level commits, and then once, with its extent entries.
TEST_F(ObjectStore, AtANestedLevelTheRecordIsWrittenOnlyWhenTheTransactionCommits) {
  std::unique_ptr<World> w = Made();
  ShadowTxn level(*w);
  ASSERT_EQ(level.registered, 0);
  NxTransaction& txn = level.txn;
  NxShadowTransaction* shadow = level.shadow;
  const int inserted = Statistics()->Value(NX_STAT_INSERTED_OBJECTS);
  ASSERT_EQ(txn.Begin(), 1);
  NxRef ref = NodeRef(70);
  {
    std::unique_ptr<NxPersClassBuffer> record = NodeRecord(shadow, ref, 9);
    NxBucket* bucket = nullptr;
    ASSERT_EQ(w->admin->StoreBuffer(shadow, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                    bucket),
              0);
  }
  EXPECT_EQ(ref.oid.B, 0u) << "no record yet";
  EXPECT_EQ(shadow->GetUpdateOps()->GetNum(), 1u);
  EXPECT_EQ(Statistics()->Value(NX_STAT_INSERTED_OBJECTS), inserted);
  ASSERT_GE(txn.Commit(), 0);
  EXPECT_EQ(Statistics()->Value(NX_STAT_INSERTED_OBJECTS), inserted + 1) << "written once";
  const u32 block = ExtentBlockId(*w, ref);
  ASSERT_GT(block, 1u);
  EXPECT_EQ(StoredValue(*w, ref, block), 9);
  EXPECT_EQ(ExtentCount(*w, kNode), 1);
}

TEST_F(ObjectStore, ANewObjectStoredAgainAtANestedLevelEntersTheExtentOnce) {
  std::unique_ptr<World> w = Made();
  ShadowTxn level(*w);
  ASSERT_EQ(level.registered, 0);
  NxTransaction& txn = level.txn;
  NxShadowTransaction* shadow = level.shadow;
  ASSERT_EQ(txn.Begin(), 1);
  NxRef ref = NodeRef(71);
  // The second store finds the object in the extent already: no duplicate
  // entry, and the last value is the one written.
  for (u32 value : {5u, 6u}) {
    SCOPED_TRACE(value);
    std::unique_ptr<NxPersClassBuffer> record = NodeRecord(shadow, ref, value);
    NxBucket* bucket = nullptr;
    ASSERT_EQ(w->admin->StoreBuffer(shadow, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                    bucket),
              0);
  }
  ASSERT_GE(txn.Commit(), 0);
  const u32 block = ExtentBlockId(*w, ref);
  ASSERT_GT(block, 1u);
  EXPECT_EQ(StoredValue(*w, ref, block), 6);
  EXPECT_EQ(ExtentCount(*w, kNode), 1);
}

}  // namespace
}  // namespace paths_test
