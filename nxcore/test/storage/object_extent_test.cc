// The object manager's work on whole extents: deleting every object of a
// class in one storage transaction, and converting the objects that are
// not in their class's current version.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxposition.h"
#include "nxcore/test/storage/object_paths_fixture.h"

namespace {

using nxtest::GraphWorld;
using nxtest::kGraphClass;

// A cursor over the test's extent: the index of the current reference.
class ListCursor : public NxBucketCru {
 public:
  // The base gets no position spec data of its own; the test's position lives entirely in `at`,
  // which starts at -1 so that a relative step of 1 lands on the first reference, index 0.
  ListCursor() : NxBucketCru(nullptr) {}
  int IsFilter() const override { return 0; }
  int at = -1;
};

// The extent of every graph class is the administration's list.
class ExtentBucket : public nxtest::GraphBucket {
 public:
  ExtentBucket(nxtest::GraphDictionary* dict, u16 number, std::vector<NxRef>* extent)
      : GraphBucket(dict, number), extent_(extent) {}
  // Hands out a cursor on the heap that DeletePositionSpec frees, so each one created here has to
  // come back through there.
  NxPositionSpec* CreatePositionSpec(NxTransactionResource*, int* error, short) override {
    if (error != nullptr) *error = 0;
    return new ListCursor();
  }
  int DeletePositionSpec(NxPositionSpec* spec) override {
    delete spec;
    return 0;
  }
  int GetNum(NxTransactionResource*, int* error, short) override {
    if (error != nullptr) *error = 0;
    return static_cast<int>(extent_->size());
  }
  // NxSTART takes the count as an index from the front; other modes add it to the current index.
  // With three references and the cursor at 1, a step of 1 reaches index 2, and another step gives
  // 3, which is refused with ERR_NX_RANGE. A refused seek changes neither the cursor nor the
  // output reference.
  int SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out, u32*, void*, u16,
             NxSortOp) override {
    auto* list = static_cast<ListCursor*>(cursor);
    const int next = mode == NxSTART ? count : list->at + count;
    if (next < 0 || next >= static_cast<int>(extent_->size())) return ERR_NX_RANGE;
    list->at = next;
    out = (*extent_)[static_cast<size_t>(next)];
    return 0;
  }
  // The comma expression counts the call and then returns 0. It writes through the pointer
  // unchecked, so wholeConversions must be set before a conversion reaches the bucket.
  int Convert(NxBucket*) override { return ++*wholeConversions, 0; }
  int* wholeConversions = nullptr;

 private:
  // Borrowed from the administration rather than copied, so the count and the seeks follow the
  // list as objects are deleted from it.
  std::vector<NxRef>* extent_;
};

NxRef RefOf(u32 number, u16 classNumber, u16 version) {
  NxRef ref;
  ref.oid.L = number;
  ref.clid = NxClassId(classNumber, version);
  return ref;
}

// Stops a walk when its progress reaches a limit.
class Stopping : public NxLocalExcept {
 public:
  explicit Stopping(NxBase* base) : NxLocalExcept(base) {}
  // A nonzero result asks the walk to stop. The default limit of 1000 lies far above the final
  // progress of 100, so a test has to lower it to stop a run.
  int ActionPending(short progress) override {
    seen.push_back(progress);
    return progress >= stopAt ? 1 : 0;
  }
  int Information(NxInformation& info) override {
    notes.push_back(info.code);
    return 0;
  }
  short stopAt = 1000;
  std::vector<short> seen;
  std::vector<int> notes;
};

class ObjectExtent : public ::testing::Test {
 protected:
  ObjectExtent() {
    // The bucket counts into the fixture's member, so the number can be read without reaching for
    // the bucket itself.
    world_.admin.makeBucket = [this](NxMetaPersClass* cls) {
      auto* bucket = new ExtentBucket(&world_.dictionary, cls->GetDescId().classNumber,
                                      &world_.admin.extent);
      bucket->wholeConversions = &wholeConversions_;
      return bucket;
    };
  }
  // Objects of the class with records and extent entries.
  void Fill(std::initializer_list<u32> numbers, u16 classNumber = kGraphClass, u16 version = 1) {
    // Each object goes into three places that the tests check separately: its record, its extent
    // entry and the committed storage. Its number doubles as its value.
    for (u32 n : numbers) {
      world_.admin.PutRecord(n, classNumber, version, {n});
      world_.admin.extent.push_back(RefOf(n, classNumber, version));
      world_.storage.committed[n] = n;
    }
  }

  GraphWorld world_;
  int wholeConversions_ = 0;
};

TEST_F(ObjectExtent, EveryObjectOfTheClassIsDeletedInOneStorageTransaction) {
  Fill({40, 41, 42});
  NxClassId cls(kGraphClass, 1);
  EXPECT_EQ(world_.manager.DeleteAllObjects(cls), 3);
  EXPECT_TRUE(world_.storage.committed.empty());
  EXPECT_EQ(world_.storage.durableCommits, 1);
  EXPECT_TRUE(world_.admin.extent.empty());
  // An empty extent: nothing deleted, committed.
  EXPECT_EQ(world_.manager.DeleteAllObjects(cls), 0);
  // The empty run still commits once, taking the count from 1 to 2.
  EXPECT_EQ(world_.storage.durableCommits, 2);
}

TEST_F(ObjectExtent, AClassWithoutBucketOrExtentHasNothingToDelete) {
  NxClassId unknown(kGraphClass + 5, 0);
  EXPECT_EQ(world_.manager.DeleteAllObjects(unknown), 0);
  Fill({40});
  // Object 40 is in the extent by now, so the 0 below comes from this attribute and not from an
  // empty list.
  world_.current->SetClassAttr(NxNOALLSET);
  NxClassId cls(kGraphClass, 1);
  EXPECT_EQ(world_.manager.DeleteAllObjects(cls), 0);
  EXPECT_EQ(world_.admin.deletes, 0);
  // Both calls return before a storage transaction is opened.
  EXPECT_EQ(world_.storage.begins, 0);
}

TEST_F(ObjectExtent, AFailingOrStuckDeleteAbortsTheWholeRun) {
  const struct {
    const char* name;
    int deleteResult;
    int expected;
  } cases[] = {
      {"failing delete", ERR_NX_MEMORY, ERR_NX_MEMORY},
      // A warning leaves the object where it was: it would come first forever.
      {"entry that stays", 3, ERR_NX_INDEX_LOGICAL_CORRUPTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one world and Fill appends to the extent, so leftovers of the previous case
    // have to go first.
    world_.storage.committed.clear();
    world_.admin.extent.clear();
    Fill({40, 41});
    world_.admin.deleteResult = c.deleteResult;
    NxClassId cls(kGraphClass, 1);
    EXPECT_EQ(world_.manager.DeleteAllObjects(cls), c.expected);
    EXPECT_EQ(world_.storage.committed.size(), 2u);
    // Level 0 with no durable commit shows that the transaction was closed by an abort, not left
    // open.
    EXPECT_EQ(world_.storage.level, 0);
    EXPECT_EQ(world_.storage.durableCommits, 0);
  }
}

class ObjectVersall : public ObjectExtent {
 protected:
  // Sets up two versions of each of two classes: 2 and 3 of the graph class, 0 and 1 of the next
  // one. Members are constructed before this body runs, so except_ is ready when the base receives
  // it.
  ObjectVersall() {
    old_ = world_.dictionary.Add(kGraphClass, 2);
    world_.current = world_.dictionary.Add(kGraphClass, 3);
    world_.dictionary.Add(kGraphClass + 1, 0);
    derived_ = world_.dictionary.Add(kGraphClass + 1, 1);
    world_.base.SetExcept(&except_);
  }
  // The base belongs to the parent fixture and outlives except_, so it must let go of the pointer
  // here.
  ~ObjectVersall() override { world_.base.SetExcept(nullptr); }
  // Reads the version from the stored record's header, so it shows what was written and not what
  // an object in memory says. The number must have a record.
  u16 VersionOf(u32 number) {
    NxRecordHeader header;
    (void)NxRecordHeader::Load(&header, world_.admin.records[number].data(), NX_FORMAT_RECORD, 1);
    return header.classVersion;
  }

  nxtest::GraphClass* old_ = nullptr;
  nxtest::GraphClass* derived_ = nullptr;
  Stopping except_{&world_.base};
};

TEST_F(ObjectVersall, OnlyObjectsOutsideTheirClasssCurrentVersionAreConverted) {
  Fill({40}, kGraphClass, 2);      // the old version
  Fill({41}, kGraphClass, 3);      // already current
  Fill({42}, kGraphClass + 1, 1);  // a derived class, current
  Fill({43}, kGraphClass + 1, 0);  // a derived class, older
  const int writesBefore = world_.admin.stores;
  EXPECT_EQ(world_.manager.Convert(old_, world_.current, 1), 0);
  // Two writes, for 40 (version 2 to 3) and 43 (0 to 1). Object 43 goes to its own class's current
  // version, not to the version 3 passed in the call.
  EXPECT_EQ(world_.admin.stores - writesBefore, 2);
  EXPECT_EQ(VersionOf(40), 3);
  EXPECT_EQ(VersionOf(41), 3);
  EXPECT_EQ(VersionOf(42), 1);
  EXPECT_EQ(VersionOf(43), 1);
  EXPECT_EQ(world_.resource.GetObjectSpace()->GetNum(), 0u);  // each read object went again
  EXPECT_EQ(world_.admin.actions, (std::vector<u16>{11, 12}));
  ASSERT_FALSE(except_.seen.empty());
  EXPECT_EQ(except_.seen.back(), 100);
}

TEST_F(ObjectVersall, AStopRequestEndsTheWalkAndTheRunIsReportedAborted) {
  Fill({40, 41}, kGraphClass, 2);
  // Progress runs up to 100, so with two objects this limit is reached after the first.
  except_.stopAt = 50;
  EXPECT_EQ(world_.manager.Convert(old_, world_.current, 1), ERR_NX_BREAK);
  EXPECT_EQ(VersionOf(40), 3);
  EXPECT_EQ(VersionOf(41), 2);  // the work done so far stays
  // A stopped run ends with 13 where a completed one ends with 12.
  EXPECT_EQ(world_.admin.actions, (std::vector<u16>{11, 13}));
}

TEST_F(ObjectVersall, AFailingObjectIsReportedAndTheWalkGoesOn) {
  Fill({40, 41}, kGraphClass, 2);
  // The header stays whole and one byte of the value remains, so the record's version can be read
  // but its contents cannot.
  world_.admin.records[40].resize(NxRECORD_HEADER_SIZE + 1);  // cannot be read
  // The run itself still returns 0; the failure shows up solely as a note with a negative code.
  EXPECT_EQ(world_.manager.Convert(old_, world_.current, 1), 0);
  EXPECT_EQ(VersionOf(41), 3);
  ASSERT_EQ(except_.notes.size(), 1u);
  EXPECT_LT(except_.notes[0], 0);
}

TEST_F(ObjectVersall, TwoClassesOrAWholeBucketRunAreHandledApart) {
  // The two descriptions have different class numbers, and the call is refused before the first
  // event is raised.
  EXPECT_EQ(world_.manager.Convert(old_, derived_, 1), ERR_NX_CONVERSION_FAILED);
  EXPECT_TRUE(world_.admin.actions.empty());
  // Mode 0 leaves the extent to the bucket, between the same events.
  EXPECT_EQ(world_.manager.Convert(old_, world_.current), 0);
  EXPECT_EQ(wholeConversions_, 1);
  EXPECT_EQ(world_.admin.actions, (std::vector<u16>{11, 12}));
}

}  // namespace
