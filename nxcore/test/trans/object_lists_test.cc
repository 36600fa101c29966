// The sorted object lists of a batch level and the extents table: order by
// object number, the links a list holds, merges, and the forgetting that
// goes on past a failure.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxerror.h"
#include "inc/nxobjsortlist.h"
#include "nxcore/test/trans/probe_object.h"

namespace {

using nxtest::ProbeObject;

std::vector<u32> Order(NxObjectSortList& list) {
  std::vector<u32> ls;
  for (u32 i = 0; i < list.GetCount(); ++i) ls.push_back(list.Object(i)->GetObjId().L);
  return ls;
}

class ObjectLists : public ::testing::Test {
 protected:
  ProbeObject* Make(u32 l, u16 h = 0, u32 b = 0) {
    objects_.push_back(std::make_unique<ProbeObject>(l, h, b));
    return objects_.back().get();
  }

  // The test holds each object's first link; the lists add theirs.
  std::vector<std::unique_ptr<ProbeObject>> objects_;
};

TEST_F(ObjectLists, StoredObjectsSortByHThenLAndTheLocatorTakesNoPart) {
  NxObjectSortList up;
  NxObjectSortList down;
  down.SetDescending();
  const struct {
    u32 l;
    u16 h;
  } ids[] = {{5, 1}, {9, 0}, {2, 0}, {1, 1}, {0xFFFFFFF0u, 0}};
  std::vector<ProbeObject*> made;
  for (const auto& id : ids) made.push_back(Make(id.l, id.h));
  for (ProbeObject* o : made) {
    EXPECT_EQ(up.AppendObject(o), 0);
    EXPECT_EQ(down.AppendObject(o), 0);
  }
  EXPECT_EQ(Order(up), (std::vector<u32>{2, 9, 0xFFFFFFF0u, 1, 5}));
  EXPECT_EQ(Order(down), (std::vector<u32>{5, 1, 0xFFFFFFF0u, 9, 2}));
  EXPECT_EQ(made[0]->GetLinkCount(), 3u);

  // Another object of the same number is the same entry whatever its B.
  ProbeObject* twin = Make(9, 0, 1234);
  EXPECT_LT(up.AppendObject(twin), 0);
  EXPECT_EQ(twin->GetLinkCount(), 1u);  // not listed, not remembered
  EXPECT_EQ(up.Find(twin), 1);
  EXPECT_EQ(up.GetCount(), 5u);
}

TEST_F(ObjectLists, ListedObjectsCarryOneLinkOfTheListUntilTheyLeave) {
  NxObjectSortList list;
  ProbeObject* a = Make(1);
  ProbeObject* b = Make(2);
  ASSERT_EQ(list.AppendObject(a), 0);
  ASSERT_EQ(list.AppendObject(b), 0);
  NxObject* got = nullptr;
  EXPECT_EQ(list.GetObject(1, got), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(b->GetLinkCount(), 3u);  // the test's, the list's, the caller's
  EXPECT_EQ(list.GetObject(2, got), ERR_NX_RANGE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(list.DeleteObject(0), 0);
  EXPECT_EQ(a->GetLinkCount(), 1u);
  EXPECT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(list.Object(0), b);
  EXPECT_EQ(list.DeleteObject(5), ERR_NX_RANGE);
  EXPECT_EQ(b->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 2);  // the caller's link back
}

TEST_F(ObjectLists, ClearingForgetsEveryObjectAndReportsTheFirstFailure) {
  NxObjectSortList list;
  ProbeObject* first = Make(1);
  ProbeObject* second = Make(2);
  ProbeObject* third = Make(3);
  for (ProbeObject* o : {first, second, third}) ASSERT_EQ(list.AppendObject(o), 0);
  // Forgetting runs from the last to the first: the second to be forgotten
  // fails, the third still loses the list's link.
  second->forgetResult = ERR_NX_OBJECT_LOCKED;
  EXPECT_EQ(list.ClearObjects(), ERR_NX_OBJECT_LOCKED);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(third->GetLinkCount(), 1u);
  EXPECT_EQ(first->GetLinkCount(), 1u);
  EXPECT_EQ(second->forgetCalls, 1);
  // The failed Forget kept its link: the object gives it back itself.
  second->forgetResult = 0;
  EXPECT_EQ(second->GetLinkCount(), 2u);
  EXPECT_EQ(second->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 1);
  EXPECT_EQ(list.ClearObjects(), 0);
}

TEST_F(ObjectLists, MergesAddOnlyWhatIsMissing) {
  NxObjectSortList outer;
  NxObjectSortList inner;
  ProbeObject* shared = Make(4);
  ProbeObject* innerOnly = Make(6);
  ASSERT_EQ(outer.AppendObject(shared), 0);
  ASSERT_EQ(inner.AppendObject(shared), 0);
  ASSERT_EQ(inner.AppendObject(innerOnly), 0);
  EXPECT_EQ(outer.Merge(inner), 0);
  EXPECT_EQ(Order(outer), (std::vector<u32>{4, 6}));
  EXPECT_EQ(shared->GetLinkCount(), 3u);

  NxDeletedRefSortList deletedOuter;
  NxDeletedRefSortList deletedInner;
  NxDeletedLocalRef ref;
  ref = shared->GetObjId();
  ref.depth = NxFLAT;
  ASSERT_EQ(deletedOuter.Record(ref), 0);
  ref.depth = NxDEEP;
  ASSERT_EQ(deletedInner.Record(ref), 0);
  ref = innerOnly->GetObjId();
  ASSERT_EQ(deletedInner.Record(ref), 0);
  EXPECT_EQ(deletedOuter.Merge(deletedInner), 0);
  ASSERT_EQ(deletedOuter.GetCount(), 2u);
  EXPECT_EQ(deletedOuter.At(0)->depth, static_cast<u32>(NxFLAT));  // present: kept
}

TEST_F(ObjectLists, ADeletionRecordedTwiceKeepsOneEntryWithTheLastDepth) {
  NxDeletedRefSortList list;
  NxDeletedLocalRef ref;
  NxObjId id;
  id.L = 8;
  id.H = 2;
  id.B = 77;
  ref = id;
  ref.classNumber = 120;
  ref.version = 3;
  ref.depth = NxSHALLOW;
  ASSERT_EQ(list.Record(ref), 0);
  ref.depth = NxDEEP;
  ASSERT_EQ(list.Record(ref), 0);
  ASSERT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(list.At(0)->depth, static_cast<u32>(NxDEEP));
  EXPECT_EQ(list.At(0)->B, 77u);
  EXPECT_EQ(list.At(0)->classNumber, 120);
  id.B = 0;
  EXPECT_EQ(list.Find(id), 0);
  EXPECT_EQ(list.Remove(id), 1);
  EXPECT_EQ(list.Remove(id), 0);
  EXPECT_EQ(list.GetCount(), 0u);
}

TEST(AllSetTable, AnExtentIsRegisteredOnceAndRemovedOnce) {
  NxAllSetHashTable table;
  NxAllSet a(nullptr, nullptr);
  NxAllSet b(nullptr, nullptr);
  EXPECT_EQ(table.AddAllSet(&a), 0);
  EXPECT_EQ(table.AddAllSet(&a), ERR_NX_RANGE);
  EXPECT_EQ(table.AddAllSet(&b), 0);
  EXPECT_EQ(table.TestAllSet(&a), 1);
  EXPECT_EQ(table.InvalidateObjregidsOfBucketCrus(), 0);
  EXPECT_EQ(table.RemoveAllSet(&a), 1);
  EXPECT_EQ(table.RemoveAllSet(&a), 0);
  EXPECT_EQ(table.TestAllSet(&a), 0);
  EXPECT_EQ(table.AddAllSet(&a), 0);  // the freed entry serves again
  EXPECT_EQ(table.GetNum(), 2u);
  // An entry without extent ends the walk.
  EXPECT_EQ(table.AddAllSet(nullptr), 0);
  EXPECT_EQ(table.InvalidateObjregidsOfBucketCrus(), ERR_NX_INTERNAL_ERROR);
}

}  // namespace
