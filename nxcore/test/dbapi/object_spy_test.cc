// The object spy over the objects of a resource in memory: count, gets
// and seeks in the object space's order, finds, the read-only answers,
// adding them all to a collection, and a walk while another thread loads
// and forgets objects.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "inc/nxexecoll.h"
#include "inc/nxobjspy.h"
#include "inc/nxondemand.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace {

using nxtest::AppItem;

class ObjectSpyTest : public nxtest::ObjectWorld {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the items can be assigned only once base_ is ready.
    ObjectWorld::SetUp();
    for (AppItem& item : items_) ASSERT_EQ(item.Assign(&base_), 0);
  }
  // The objects in the space's iteration order.
  std::vector<NxObject*> InOrder() {
    std::vector<NxObject*> order;
    NxObjectSpace* space = Resource()->GetObjectSpace();
    // Held for the whole walk, so that the space cannot change between two steps of the iterator.
    NxMTObjGuard guard(space);
    NxHashIterator it;
    for (NxPtr2SurrTuple* t = space->nts_Element(it); t != nullptr; t = space->nts_ElementAndStep(it)) {
      // No link is taken. The pointers stay good after the guard is gone because they name the
      // fixture's own members.
      order.push_back(t->object);
    }
    return order;
  }
  AppItem items_[3];
};

TEST_F(ObjectSpyTest, SequentialGetsHandOutEachObjectInMemoryOnce) {
  NxObjectSpy spy(&base_);
  ASSERT_TRUE(spy.IsAssigned());
  // Starts at -1, so that the 0 checked below must have been written by GetNum.
  int error = -1;
  EXPECT_EQ(spy.GetNum(&error), 3u);
  EXPECT_EQ(error, 0);
  std::set<NxObject*> seen;
  NxObject* object = nullptr;
  ASSERT_EQ(spy.Get(object, 0, NxSTART), 0);
  // Read before Unget, so the count includes the link that came with the get. It is the upper
  // bound for the check at the end.
  const u32 links = object->GetLinkCount();
  seen.insert(object);
  ASSERT_GE(spy.Unget(object), 0);
  for (int step = 0; step < 2; ++step) {
    ASSERT_EQ(spy.Get(object, 1, NxCURRENT), 0);
    seen.insert(object);
    ASSERT_GE(spy.Unget(object), 0);
  }
  // Compared as a set because the iteration order is not known here. Three gets that yield three
  // different objects also show that none came twice.
  EXPECT_EQ(seen, (std::set<NxObject*>{&items_[0], &items_[1], &items_[2]}));
  EXPECT_EQ(spy.GetCurrentPos(), 2);
  EXPECT_EQ(spy.Get(object, 1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(spy.Seek(0, NxSTART), 0);
  EXPECT_LE(items_[0].GetLinkCount(), links) << "the spy holds at most its own links";
}

TEST_F(ObjectSpyTest, SeeksFromTheEndCountBackFromTheLastObject) {
  const std::vector<NxObject*> order = InOrder();
  ASSERT_EQ(order.size(), 3u);
  NxObjectSpy spy(&base_);
  // Unlike in an object set, the offset from the end is positive and counts backwards: with three
  // objects 0 gives index 2, 2 gives index 0, and 3 is out of range.
  struct Case {
    int offset;
    NxSeekMode mode;
    int result;
    int index;  // in the iteration order, for a hit
  } cases[] = {
      {0, NxEND, 0, 2},   {2, NxEND, 0, 0},       {3, NxEND, ERR_NX_RANGE, -1},
      {1, NxSTART, 0, 1}, {3, NxSTART, ERR_NX_RANGE, -1}, {-1, NxSTART, ERR_NX_RANGE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " mode " << c.mode);
    NxObject* object = nullptr;
    EXPECT_EQ(spy.Get(object, c.offset, c.mode), c.result);
    if (c.index >= 0) {
      EXPECT_EQ(object, order[static_cast<size_t>(c.index)]);
      ASSERT_GE(spy.Unget(object), 0);
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
  NxOnDemand ref;
  ASSERT_EQ(spy.Get(ref, 1, NxSTART), 0);
  NxRef expected;
  order[1]->GetRef(expected);
  EXPECT_TRUE(ref.GetRef() == expected);
  EXPECT_EQ(spy.Unget(ref), 0);
}

TEST_F(ObjectSpyTest, FindPositionsOnAnObjectInMemoryOnly) {
  NxObjectSpy spy(&base_);
  EXPECT_EQ(spy.Find(&items_[1]), 0);
  EXPECT_EQ(spy.GetCurrentPos(), 0);
  AppItem elsewhere;  // never assigned: not in memory for the base
  NxObjId absent;
  // Clears the whole id first, so that L is the only part with a value of its own.
  absent.SetNull();
  absent.L = 999999;
  // A miss answers ERR_NX_RANGE here, where an object set answers ERR_NX_KEY_NOT_FOUND.
  EXPECT_EQ(spy.Find(absent), ERR_NX_RANGE);
  EXPECT_EQ(spy.Find(&elsewhere), ERR_NX_RANGE);
}

TEST_F(ObjectSpyTest, EveryChangingCallIsRefused) {
  NxObjectSpy spy(&base_);
  AppItem other;
  NxOnDemand ref;
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  EXPECT_EQ(spy.Append(&other, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Append(&other), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Insert(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Put(&other), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Delete(0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Clear(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Lock(&lock, nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Unlock(&lock, nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.Query(nullptr, nullptr, nullptr, nullptr, nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(spy.SetReadAhead(4), ERR_NX_ILLEGAL_USE);
  // The append, insert, delete and clear above would each have shown up in this count.
  EXPECT_EQ(spy.GetNum(), 3u) << "nothing changed";
}

TEST_F(ObjectSpyTest, ACollectionTakesEveryObjectInMemoryFromTheSpy) {
  NxObjectSpy spy(&base_);
  NxExecutableCollection collection(&base_, nullptr);
  ASSERT_EQ(collection.AddElementsOf(spy), 0);
  EXPECT_EQ(collection.GetNum(), 3u);
  // With the count at 3, finding all three items also rules out duplicates and strangers.
  for (AppItem& item : items_) EXPECT_TRUE(collection.IsElement(&item));
}

TEST_F(ObjectSpyTest, ASpyWithoutAResourceIsUnassigned) {
  NxObjectSpy unbound(nullptr);
  EXPECT_FALSE(unbound.IsAssigned());
  EXPECT_EQ(unbound.Seek(0, NxSTART), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(unbound.Find(&items_[0]), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(unbound.GetNum(), 0u);
  _NxIndexedExecutableCollection collection(&base_, nullptr);
  EXPECT_EQ(unbound.AddAll(&collection), ERR_NX_INTERNAL_ERROR);
  // A base whose current transaction has no resource of it.
  delete base_.SetDefaultTransaction(new NxTransaction());
  // Created after the exchange of transactions, as the spy has to meet the new one, which knows no
  // resource for the base.
  NxObjectSpy noResource(&base_);
  EXPECT_EQ(noResource.Seek(0, NxSTART), ERR_NX_NOT_ASSIGNED);
}

TEST_F(ObjectSpyTest, AWalkWhileAnotherThreadLoadsAndForgetsNeverMeetsAFreedObject) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      auto* item = new AppItem();
      // An object whose assignment failed was not taken into the space, so it is deleted directly
      // and not through Forget.
      if (item->Assign(&base_) != 0) {
        delete item;
        continue;
      }
      item->userDatum = i;
      (void)item->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the last link: gone
    }
    done = true;
  });
  NxObjectSpy spy(&base_);
  int walks = 0;
  // At least three walks are made, even if the other thread is done before the first begins.
  while (!done.load() || walks < 3) {
    ++walks;
    NxObject* object = nullptr;
    // The link that comes with each get keeps the object alive until Unget, even when the other
    // thread forgets it meanwhile. The walk ends at the first code other than 0.
    for (int rc = spy.Get(object, 0, NxSTART); rc == 0; rc = spy.Get(object, 1, NxCURRENT)) {
      // A freed object would be caught here by the address checker. Its
      // id may still be being written by the assignment that listed it.
      EXPECT_NE(object->GetLinkCount(), 0u);
      EXPECT_EQ(object->GetClassIdentifier().GetLocalClassId().classNumber, nxtest::kAppItemClass);
      // This may release the last link and so end the object, which is why the checks come before
      // it and the next get does not use the old pointer.
      EXPECT_GE(spy.Unget(object), 0);
    }
  }
  churn.join();
  EXPECT_EQ(spy.GetNum(), 3u) << "only the fixture's objects are left";
}

}  // namespace
