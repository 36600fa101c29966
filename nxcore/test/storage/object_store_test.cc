// The object manager's store and delete paths: a stored graph is one
// storage transaction (or one nested level inside a transaction level),
// each object of it written once; a failure leaves nothing stored; bad
// input changes nothing; locks go after a successful write only.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxsynch.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/test/storage/object_paths_fixture.h"

namespace {

using nxtest::GraphWorld;
using nxtest::Node;

class ObjectStore : public ::testing::Test {
 protected:
  // A points to B, B back to A.
  void MakeCycle() {
    a_ = world_.NewNode(11);
    b_ = world_.NewNode(22);
    a_->refs.push_back(b_);
    b_->refs.push_back(a_);
  }
  int StoreA() { return world_.manager.Store(&world_.resource, a_, NxFLAT, nullptr, nullptr, 0); }

  GraphWorld world_;
  Node* a_ = nullptr;
  Node* b_ = nullptr;
};

TEST_F(ObjectStore, AGraphWithACycleWritesEachObjectOnceAndLeavesNoMarks) {
  MakeCycle();
  const u32 aNumber = a_->GetObjId().L;
  const u32 bNumber = b_->GetObjId().L;
  ASSERT_EQ(StoreA(), 0);
  EXPECT_EQ(world_.admin.stores, 2);
  ASSERT_EQ(world_.storage.committed.size(), 2u);
  EXPECT_EQ(world_.storage.committed[aNumber], 11u);
  EXPECT_EQ(world_.storage.committed[bNumber], 22u);
  EXPECT_EQ(a_->IsVisited(), 0);
  EXPECT_EQ(b_->IsVisited(), 0);
  EXPECT_EQ(world_.resource.CurrentSurrs()->GetNum(), 0u);
  // Each got its place in the data file, in the object and in its entry.
  EXPECT_EQ(a_->GetObjId().B, 1000 + aNumber);
  EXPECT_EQ(world_.EntryOf(b_)->oid.B, 1000 + bNumber);
  EXPECT_EQ(world_.EntryOf(a_)->state & 0x1, 0);
  // A second store writes again, under the same ids.
  ASSERT_EQ(StoreA(), 0);
  EXPECT_EQ(world_.admin.stores, 4);
  EXPECT_EQ(world_.storage.committed.size(), 2u);
}

TEST_F(ObjectStore, BadInputIsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    int expected;
  } cases[] = {
      {"object without entry", ERR_NX_NOT_ASSIGNED},
      {"description not prepared", ERR_NX_CLASSDESC_NOT_READY},
      {"base without dictionary", ERR_NX_NO_DICTIONARY},
      {"no resource", ERR_NX_TRANSACTION_NO_RESOURCE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphWorld world;
    Node* node = world.NewNode(5);
    NxTransactionResource* resource = &world.resource;
    const std::string name = c.name;
    if (name == "object without entry") {
      ASSERT_EQ(world.resource.GetObjectSpace()->UnRegister(node->GetObjId(), node), 0);
    } else if (name == "description not prepared") {
      world.current->SetState(NxLINKED);
    } else if (name == "base without dictionary") {
      world.base.dictionary = nullptr;
    } else {
      resource = nullptr;
    }
    EXPECT_EQ(world.manager.Store(resource, node, NxFLAT, nullptr, nullptr, 0), c.expected);
    EXPECT_EQ(world.admin.stores, 0);
    EXPECT_EQ(world.storage.begins, 0);
    EXPECT_EQ(node->IsVisited(), 0);
    EXPECT_EQ(world.resource.CurrentSurrs()->GetNum(), 0u);
  }
}

// How the bracket runs for a graph of two objects.
struct BracketCase {
  const char* name;
  int level;
  bool batch;
  bool client;
  int begins;        // storage transactions (one per object written)
  int collects;      // index-service collects (top-level only)
  int nestedBegins;  // nested levels of the base's transaction
};

const BracketCase kBrackets[] = {
    {"level 0", 0, false, false, 2, 1, 0},
    {"inside a level", 1, false, false, 0, 0, 1},
    {"batch at level 0", 0, true, false, 2, 0, 0},
    {"batch inside a level", 1, true, false, 0, 0, 0},
    {"client inside a level", 1, false, true, 2, 0, 0},
};

void Prepare(GraphWorld& world, const BracketCase& c) {
  world.resource.SetLevel(c.level);
  world.resource.SetBatch(c.batch);
  if (c.client) world.base.mode = NxCM_CLIENT;
}

TEST_F(ObjectStore, TheBracketOpensOneStorageTransactionOrOneNestedLevelPerGraph) {
  for (const BracketCase& c : kBrackets) {
    SCOPED_TRACE(c.name);
    GraphWorld world;
    Prepare(world, c);
    Node* a = world.NewNode(1);
    a->refs.push_back(world.NewNode(2));
    ASSERT_EQ(world.manager.Store(&world.resource, a, NxFLAT, nullptr, nullptr, 0), 0);
    EXPECT_EQ(world.storage.begins, c.begins);
    EXPECT_EQ(world.storage.commits, c.begins);
    EXPECT_EQ(world.storage.aborts, 0);
    EXPECT_EQ(world.admin.collectBegins, c.collects);
    EXPECT_EQ(world.admin.collectEnds, c.collects);
    EXPECT_EQ(world.base.nestedBegins, c.nestedBegins);
    EXPECT_EQ(world.base.nestedCommits, c.nestedBegins);
    EXPECT_EQ(world.admin.stores, 2);
  }
}

TEST_F(ObjectStore, AFailedWriteUndoesTheWholeGraph) {
  for (const BracketCase& c : kBrackets) {
    if (c.batch) continue;  // a batch level undoes its writes itself
    SCOPED_TRACE(c.name);
    GraphWorld world;
    Prepare(world, c);
    NxTransaction owner;
    world.resource.SetOwner(&owner);
    Node* a = world.NewNode(1);
    Node* b = world.NewNode(2);
    a->refs.push_back(b);
    world.admin.failFor[a->GetObjId().L] = ERR_NX_MEMORY;  // b is written first
    EXPECT_EQ(world.manager.Store(&world.resource, a, NxFLAT, nullptr, nullptr, 0),
              ERR_NX_MEMORY);
    EXPECT_EQ(world.admin.stores, 2);
    EXPECT_TRUE(world.storage.committed.empty());
    EXPECT_EQ(world.storage.level, 0);
    EXPECT_EQ(world.admin.collectCancels, c.collects);
    EXPECT_EQ(world.admin.collectEnds, 0);
    EXPECT_EQ(world.base.nestedAborts, c.nestedBegins);
    if (c.nestedBegins > 0) {
      // The abort the manager starts refreshes no objects; the flag goes.
      EXPECT_NE(world.base.flagsAtAbort & NX_TX_PROP_IS_IMPL_NEST, 0u);
      EXPECT_EQ(owner.GetFlags() & NX_TX_PROP_IS_IMPL_NEST, 0u);
    }
    // A never stored object keeps its id without locator.
    EXPECT_EQ(a->GetObjId().B, 0u);
    EXPECT_EQ(a->IsVisited() + b->IsVisited(), 0);
    EXPECT_EQ(world.resource.CurrentSurrs()->GetNum(), 0u);
    world.resource.SetOwner(nullptr);
  }
}

TEST_F(ObjectStore, AFailedCommitIsReportedAndTheCollectIsCancelled) {
  Node* a = world_.NewNode(1);
  world_.storage.commitResult = ERR_NX_MEMORY;
  EXPECT_LT(world_.manager.Store(&world_.resource, a, NxFLAT, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(world_.storage.committed.empty());
  EXPECT_EQ(world_.admin.collectCancels, 1);
  EXPECT_EQ(world_.admin.collectEnds, 0);
}

TEST_F(ObjectStore, AWarningOfTheWriteIsCommittedAndReported) {
  Node* a = world_.NewNode(7);
  world_.admin.failFor[a->GetObjId().L] = 2701;  // a positive note of the write
  EXPECT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, nullptr, nullptr, 0), 2701);
  EXPECT_EQ(world_.storage.aborts, 0);
  EXPECT_EQ(world_.storage.committed.count(a->GetObjId().L), 1u);
}

TEST_F(ObjectStore, AGraphCountsOnceTowardsTheCheckPointWhichIsHeldWhileItIsWritten) {
  world_.resource.SetLevel(1);
  world_.resource.SetCheckPointCount(5);
  MakeCycle();
  ASSERT_EQ(StoreA(), 0);
  ASSERT_EQ(world_.admin.checkPointsSeen.size(), 2u);
  EXPECT_EQ(world_.admin.checkPointsSeen[0], 65535);
  EXPECT_EQ(world_.admin.checkPointsSeen[1], 65535);
  EXPECT_EQ(world_.resource.GetCheckPoint(), 5);
  EXPECT_EQ(world_.resource.counted, 1);
  // Without implicit nesting the count is left alone.
  ASSERT_EQ(world_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_IMPLICIT_NESTING, 0), 0);
  ASSERT_EQ(StoreA(), 0);
  EXPECT_EQ(world_.admin.checkPointsSeen[2], 5);
  EXPECT_EQ(world_.resource.counted, 1);
}

// Beginning and committing a nested level take the transaction's section
// and the database's lock, which come before the manager's sections: while
// the level of a graph begins and commits, another thread takes the
// resource's and the object space's sections (as a resource registering
// with the transaction does).
TEST_F(ObjectStore, AGraphsNestedLevelBeginsAndCommitsOutsideTheSections) {
  world_.resource.SetLevel(1);
  MakeCycle();
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  std::vector<int> unlocksSeen;
  world_.base.atNesting = [this, &unlocksSeen] {
    std::thread other([this] {
      NxMTObjGuard resource(&world_.resource);
      NxMTObjGuard space(world_.resource.GetObjectSpace());
    });
    other.join();
    unlocksSeen.push_back(world_.admin.unlocks);
  };
  ASSERT_EQ(world_.manager.Store(&world_.resource, a_, NxFLAT, &lock, nullptr, 0), 0);
  world_.base.atNesting = nullptr;
  EXPECT_EQ(world_.base.nestedBegins, 1);
  EXPECT_EQ(world_.base.nestedCommits, 1);
  EXPECT_EQ(world_.storage.committed.size(), 2u);
  // The lock goes once the level is committed.
  EXPECT_EQ(unlocksSeen, (std::vector<int>{0, 0}));
  EXPECT_EQ(world_.admin.unlocks, 1);
  EXPECT_EQ(a_->IsVisited() + b_->IsVisited(), 0);
  EXPECT_EQ(world_.resource.CurrentSurrs()->GetNum(), 0u);
}

TEST_F(ObjectStore, EachStoreOutsideALevelHasASealOfItsOwn) {
  Node* a = world_.NewNode(1);
  ASSERT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(world_.resource.IsTransactionSealSet());
  NxSeal seal;
  world_.resource.SetLevel(1);
  ASSERT_EQ(world_.resource.GetTransactionSeal(seal), 0);
  ASSERT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(world_.resource.IsTransactionSealSet());
}

TEST_F(ObjectStore, ALockIsReleasedAfterASuccessfulWriteOnly) {
  Node* a = world_.NewNode(1);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, &lock, nullptr, 0), 0);
  EXPECT_EQ(world_.admin.unlocks, 1);
  // The explicit none releases nothing.
  ASSERT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0),
            0);
  EXPECT_EQ(world_.admin.unlocks, 1);
  world_.admin.failFor[a->GetObjId().L] = ERR_NX_MEMORY;
  EXPECT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, &lock, nullptr, 0), ERR_NX_MEMORY);
  EXPECT_EQ(world_.admin.unlocks, 1);
  // A registered watch that is not there is not passed on.
  world_.admin.failFor.clear();
  NxCallbackMgr watches;
  NxCallbackMgr* previous = pWatchs;
  pWatchs = &watches;
  NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, &lock, &watch, 1), 0);
  EXPECT_EQ(world_.admin.unlocks, 2);
  EXPECT_EQ(world_.admin.unlockedWatch, nullptr);
  pWatchs = previous;
}

// ---- Delete -------------------------------------------------------------

// A store queued at a nested level writes the object's first record only
// at the outermost commit; afterwards the object in memory must know the
// record, or its next store would write it once more as a new object and a
// reference taken from it would not find it.
TEST_F(ObjectStore, AQueuedFirstWriteGivesTheObjectInMemoryItsBlockIdOnce) {
  Node* a = world_.NewNode(5);
  Node* other = world_.NewNode(6);
  ASSERT_EQ(a->GetObjId().B, 0u);
  NxRef written;
  written.oid = a->GetObjId();
  written.oid.B = 40;
  written.clid = NxClassId(nxtest::kGraphClass, 1);

  struct Case {
    const char* what;
    NxTransactionResource* resource;
    u32 block;  // of the record written
    u16 database;
    u32 expected;  // the object's block id afterwards
  };
  const Case cases[] = {
      {"no resource", nullptr, 40, 0, 0},
      {"no block id (0 and 1 mean none)", &world_.resource, 1, 0, 0},
      {"a reference into another database", &world_.resource, 40, 3, 0},
      {"the record written", &world_.resource, 40, 0, 40},
      {"an object that has its block id keeps it", &world_.resource, 41, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref = written;
    ref.oid.B = c.block;
    ref.D = c.database;
    world_.manager.SettleBlockId(c.resource, ref);
    EXPECT_EQ(a->GetObjId().B, c.expected);
    ASSERT_NE(world_.EntryOf(a), nullptr);
    EXPECT_EQ(world_.EntryOf(a)->oid.B, c.expected);
    NxRef taken;
    EXPECT_EQ(a->GetRef(taken).oid.B, c.expected) << "a reference taken from the object";
  }
  EXPECT_EQ(other->GetObjId().B, 0u) << "another object is not touched";
  // An object no longer in memory: nothing to settle, nothing breaks.
  NxRef gone = written;
  gone.oid.L = 999;
  world_.manager.SettleBlockId(&world_.resource, gone);
  EXPECT_EQ(other->GetObjId().B, 0u);
}

TEST_F(ObjectStore, ADeleteByReferenceClearsTheEntrysIdOnlyWhenItSucceeds) {
  Node* a = world_.NewNode(3);
  ASSERT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, nullptr, nullptr, 0), 0);
  const u32 number = a->GetObjId().L;
  NxRef ref;
  ref.oid = a->GetObjId();
  ref.clid = NxClassId(0, 0);  // the entry knows the class

  world_.admin.deleteResult = ERR_NX_MEMORY;
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, nullptr, nullptr, 0),
            ERR_NX_MEMORY);
  EXPECT_EQ(world_.EntryOf(a)->oid.L, number);
  EXPECT_EQ(world_.storage.committed.count(number), 1u);
  EXPECT_EQ(world_.storage.aborts, 1);

  world_.admin.deleteResult = 0;
  ref.clid = NxClassId(0, 0);
  ASSERT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, nullptr, nullptr, 0),
            0);
  EXPECT_EQ(world_.storage.committed.count(number), 0u);
  NxHashIterator it;
  NxPtr2SurrTuple* entry = world_.resource.GetObjectSpace()->nts_Element(it);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->object, a);
  EXPECT_EQ(entry->oid.L, 0u);
  EXPECT_EQ(entry->oid.B, 0u);
  // A delete is always top-level: the index services collect for it.
  EXPECT_EQ(world_.admin.collectBegins, 3);
}

// A delete inside a transaction level runs in a nested level begun and
// committed outside the manager's sections, as a stored graph's: another
// thread takes the resource's and the object space's sections meanwhile.
// The lock goes and the object in memory forgets its record once the
// level is committed.
TEST_F(ObjectStore, ADeletesNestedLevelBeginsAndCommitsOutsideTheSections) {
  Node* a = world_.NewNode(3);
  ASSERT_EQ(world_.manager.Store(&world_.resource, a, NxFLAT, nullptr, nullptr, 0), 0);
  const u32 number = a->GetObjId().L;
  NxPtr2SurrTuple* entry = world_.EntryOf(a);
  ASSERT_NE(entry, nullptr);
  world_.resource.SetLevel(1);
  NxRef ref;
  ref.oid = a->GetObjId();
  ref.clid = NxClassId(0, 0);
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  std::vector<int> unlocksSeen;
  std::vector<u32> idsSeen;
  world_.base.atNesting = [&] {
    std::thread other([this] {
      NxMTObjGuard resource(&world_.resource);
      NxMTObjGuard space(world_.resource.GetObjectSpace());
    });
    other.join();
    unlocksSeen.push_back(world_.admin.unlocks);
    idsSeen.push_back(entry->oid.L);
  };
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, &lock, nullptr, 0),
            0);
  world_.base.atNesting = nullptr;
  EXPECT_EQ(world_.base.nestedBegins, 1);
  EXPECT_EQ(world_.base.nestedCommits, 1);
  EXPECT_EQ(world_.admin.deletes, 1);
  EXPECT_EQ(unlocksSeen, (std::vector<int>{0, 0}));
  EXPECT_EQ(world_.admin.unlocks, 1);
  EXPECT_EQ(idsSeen, (std::vector<u32>{number, number}));
  EXPECT_EQ(entry->oid.L, 0u);
  EXPECT_EQ(entry->oid.B, 0u);

  // A failed delete aborts its level and leaves the lock and the object.
  Node* b = world_.NewNode(4);
  world_.resource.SetLevel(0);
  ASSERT_EQ(world_.manager.Store(&world_.resource, b, NxFLAT, nullptr, nullptr, 0), 0);
  world_.resource.SetLevel(1);
  NxPtr2SurrTuple* other = world_.EntryOf(b);
  ASSERT_NE(other, nullptr);
  ref.oid = b->GetObjId();
  ref.clid = NxClassId(0, 0);
  world_.admin.deleteResult = ERR_NX_MEMORY;
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, &lock, nullptr, 0),
            ERR_NX_MEMORY);
  EXPECT_EQ(world_.base.nestedBegins, 2);
  EXPECT_EQ(world_.base.nestedAborts, 1);
  EXPECT_EQ(world_.admin.unlocks, 1);
  EXPECT_EQ(other->oid.L, b->GetObjId().L);
}

TEST_F(ObjectStore, ADeleteOfAnObjectNotInMemoryLeavesTheObjectSpaceAlone) {
  NxRef ref;
  ref.oid.L = 77;
  ref.clid = NxClassId(nxtest::kGraphClass, 1);
  world_.storage.committed[77] = 1;
  world_.admin.deleteResult = 3;  // a warning of the delete stays
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, nullptr, nullptr, 0),
            3);
  EXPECT_TRUE(world_.storage.committed.empty());
  EXPECT_EQ(world_.resource.GetObjectSpace()->GetNum(), 0u);
  // Without a class the bucket cannot be found.
  ref.clid = NxClassId(0, 0);
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, nullptr, nullptr, 0),
            ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(world_.manager.Delete(nullptr, ref, NxFLAT, &world_.base, nullptr, nullptr, 0),
            ERR_NX_TRANSACTION_NO_RESOURCE);
}

TEST_F(ObjectStore, ADeleteReleasesItsLockAndAFailedReleaseWins) {
  NxRef ref;
  ref.oid.L = 78;
  ref.clid = NxClassId(nxtest::kGraphClass, 1);
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  world_.admin.deleteResult = 3;
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, &lock, nullptr, 0),
            3);
  EXPECT_EQ(world_.admin.unlocks, 1);
  world_.admin.unlockResult = ERR_NX_ILLEGAL_LOCKMODE;
  EXPECT_EQ(world_.manager.Delete(&world_.resource, ref, NxFLAT, &world_.base, &lock, nullptr, 0),
            ERR_NX_ILLEGAL_LOCKMODE);
}

}  // namespace
