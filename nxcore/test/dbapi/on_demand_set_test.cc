// Sets of references loaded on demand: references kept whole (reference
// and binding), copied out, deleted and cleared, and references of another
// transaction refused while the root runs with one per thread.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/dbapi/object_set_fixture.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

// The class is fixed at 300, so L alone tells these references apart, and L is what the tests
// compare.
NxRef Ref(u32 l) {
  NxRef r;
  r.oid.L = l;
  r.clid = NxClassId(300, 0);
  return r;
}

// The ids come back in set order, so a comparison notices a wrong element removed as well as a
// wrong count.
std::vector<u32> Ids(NxOnDemandSet& set) {
  std::vector<u32> ids;
  for (u32 k = 0; k < set.GetNum(); ++k) ids.push_back(set.ElementAt(k)->GetRef().oid.L);
  return ids;
}

// A resource of the (stand-in) transaction that its handles resolve to.
class ListedResource : public nxtest::FakeResource {
 public:
  explicit ListedResource(NxTransaction* owner = nullptr) {
    SetOwner(owner);  // the item takes the transaction when it is made
    item_ = std::make_unique<NxTransResListItem>(this);
    SetTransResListItem(item_.get());
  }
  ~ListedResource() override {
    // item_ is freed after this body but before the base class destructor runs, so the resource
    // must let go of the pointer first.
    SetTransResListItem(nullptr);
    SetOwner(nullptr);  // the transaction does not list the resource
  }

 private:
  std::unique_ptr<NxTransResListItem> item_;
};

TEST(NxOnDemandSet, ReferencesAreKeptWholeCopiedOutAndRemoved) {
  ListedResource resource;
  NxOnDemandSet set(NxCSET, nullptr, 0);
  // The local reference ends with each pass, so what the set shows later is its own copy.
  for (u32 l : {50u, 51u, 52u}) {
    NxOnDemand ref(&resource, Ref(l));
    ASSERT_EQ(set.Append(ref), 0);
  }
  EXPECT_EQ(Ids(set), (std::vector<u32>{50, 51, 52}));
  NxOnDemand out;
  ASSERT_EQ(set.odGet(out, 1, NxSTART, nullptr, nullptr), 0);
  EXPECT_EQ(out.GetRef().oid.L, 51u);
  EXPECT_EQ(out.GetTargetResource(), &resource) << "the binding travels with the element";
  // Three elements have the positions 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(set.odGet(out, 3, NxSTART, nullptr, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(out.GetRef().oid.L, 51u) << "a failed get leaves the reference";
  // Delete acts on the current position, so the seek to 1 is what picks 51 and leaves 50 and 52.
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  ASSERT_EQ(set.Delete(0), 0);  // the element at the current position
  EXPECT_EQ(Ids(set), (std::vector<u32>{50, 52}));
  ASSERT_EQ(set.Clear(), 0);
  EXPECT_EQ(set.GetNum(), 0u);
}

// This set is made with NxSET, where the other tests use NxCSET, and it has had no elements
// created. Append, Insert, Put and Delete are refused as illegal use and the count stays 0, while
// Clear succeeds.
TEST(NxOnDemandSet, ASetWithoutElementsRefusesWhatWouldChangeIt) {
  ListedResource resource;
  NxOnDemandSet set(NxSET, nullptr, 0);
  NxOnDemand ref(&resource, Ref(50));
  NxObject* object = nullptr;
  EXPECT_EQ(set.Append(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(set.Insert(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(set.Put(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(set.GetNum(), 0u);
  EXPECT_EQ(set.Delete(0), ERR_NX_ILLEGAL_USE);
  // Reading is refused with ERR_NX_ILLEGAL_USE as well, not with the range error that a filled set
  // gives for a position past its end.
  EXPECT_EQ(set.Get(object, 0, NxSTART), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(set.Get(ref, 0, NxSTART), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(set.Clear(), 0) << "nothing to clear";
}

TEST(NxOnDemandSet, AReferenceOfAnotherTransactionIsRefusedWithOneTransactionPerThread) {
  // The failures come back as bits in the returned status: 1 for the assignment, 2 for the answer
  // of Append, 4 for the count. A status of 6 would mean a wrong answer and a wrong count, and 10
  // that the kernel did not start.
  const int status = nxtest::InChild([] {
    nxtest::StartedKernel kernel;
    if (kernel.result() < 0) return 10;
    NxTransaction first, second;
    // The resources are declared after the transactions and so destroyed before them, which lets
    // their destructors clear the owner while it still exists.
    ListedResource mine(&first);
    ListedResource theirs(&second);
    int failures = 0;
    const struct {
      NxTransactionBehavior behavior;
      int result;
    } cases[] = {{NxTransactionByThread, ERR_NX_TRANSACTION_DIFFERENT}, {NxTransactionByBase, 0}};
    // The same append is refused with one transaction per thread, leaving the set empty, and
    // accepted by base, leaving one element.
    for (const auto& c : cases) {
      pNIXO->transactionBehavior = c.behavior;
      NxOnDemandSet set(NxCSET, nullptr, 0);
      if (set._Assign(&mine) != 0) failures |= 1;
      NxOnDemand ref(&theirs, Ref(50));
      if (set.Append(ref) != c.result) failures |= 2;
      if (set.GetNum() != (c.result == 0 ? 1u : 0u)) failures |= 4;
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

// ---- With objects: loading, read-ahead and the set's locks ----------------------

using nxtest::AppItem;

// Items start with one link, and the elements made by Fill add none. A count of 2 in these tests
// therefore comes from the caller, the read-ahead, a pin or a responsible element, and each of
// them must give its link back.
class OnDemandSetTest : public nxtest::SetWorld {
 protected:
  // n references to new objects, not responsible.
  std::vector<AppItem*> Fill(NxOnDemandSet& set, int n) {
    std::vector<AppItem*> items;
    for (int i = 0; i < n; ++i) {
      AppItem* item = Item();
      NxOnDemand ref(item, 0);
      EXPECT_EQ(set.Append(ref), 0);
      items.push_back(item);
    }
    return items;
  }
  std::vector<bool> InCache(NxOnDemandSet& set) {
    std::vector<bool> marks;
    // The comparison with 0 turns the flag into a plain bool, so whole patterns can be compared at
    // once.
    for (u32 k = 0; k < set.GetNum(); ++k) marks.push_back(set.ElementAt(k)->IsInCache() != 0);
    return marks;
  }
  // Inside the fixture's tests this hides the Ids above that takes a set, because name lookup
  // stops at the class.
  static std::vector<u32> Ids(const std::vector<NxRef>& refs) {
    std::vector<u32> ids;
    for (const NxRef& r : refs) ids.push_back(r.oid.L);
    return ids;
  }
};

TEST_F(OnDemandSetTest, GetLoadsTheElementsObjectAndUngetGivesItBack) {
  NxOnDemandSet set(NxCSET, &base_, 0);
  std::vector<AppItem*> items = Fill(set, 3);
  NxObject* object = nullptr;
  // Offset 0 from the end is the last element, here number 2. The caller gets a link with it and
  // returns that link through Unget.
  ASSERT_EQ(set.Get(object, 0, NxEND), 0);
  EXPECT_EQ(object, items[2]);
  EXPECT_EQ(items[2]->GetLinkCount(), 2u);
  EXPECT_GE(set.Unget(object), 0);
  EXPECT_EQ(items[2]->GetLinkCount(), 1u);
  // One step on from position 2 would be 3, out of range, and the failed Get leaves the position
  // at 2.
  EXPECT_EQ(set.Get(object, 1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(set.GetCurrentPos(), 2);
  EXPECT_EQ(manager_.batches.size(), 0u) << "no read-ahead in local work";
}

// The same item is appended twice, once without and once with a link of its own. Deleting position
// 1 removes the responsible element, so exactly that link is given back.
TEST_F(OnDemandSetTest, AppendedObjectsAreRememberedAsTheArgumentSays) {
  NxOnDemandSet set(NxCSET, &base_, 0);
  AppItem* item = Item();
  ASSERT_EQ(set.Append(item, 0), 0);
  EXPECT_EQ(item->GetLinkCount(), 1u);
  ASSERT_EQ(set.Append(item, 1), 0);
  EXPECT_EQ(item->GetLinkCount(), 2u) << "a responsible element holds a link";
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  ASSERT_EQ(set.Delete(0), 0);
  EXPECT_EQ(item->GetLinkCount(), 1u) << "and gives it back when it leaves";
}

// In client mode 5 is kept and 32767 is cut to 32766, while -1 as a u16 is refused and keeps 0. In
// local mode the call succeeds but keeps 0, so a result of 0 does not mean that read-ahead is on.
TEST_F(OnDemandSetTest, SetReadAheadKeepsACountOnlyWhereItHelps) {
  NxOnDemandSet unbound(NxCSET, nullptr, 0);
  EXPECT_EQ(unbound.SetReadAhead(5), ERR_NX_NOT_ASSIGNED);
  const struct {
    NxCommMode mode;
    u16 asked;
    int result;
    u16 kept;
  } cases[] = {
      {NxCM_CLIENT, 32767, 0, 32766},
      {NxCM_CLIENT, 5, 0, 5},
      {NxCM_CLIENT, static_cast<u16>(-1), ERR_NX_ILLEGAL_PARAMETER, 0},
      {NxCM_LOCAL, 5, 0, 0},
  };
  for (const auto& c : cases) {
    base_.mode = c.mode;
    NxOnDemandSet set(NxCSET, &base_, 0);
    EXPECT_EQ(set.SetReadAhead(c.asked), c.result) << c.asked;
    EXPECT_EQ(set.GetReadAhead(), c.kept) << c.asked;
  }
  base_.mode = NxCM_LOCAL;
}

TEST_F(OnDemandSetTest, AClientReadLoadsTheWindowAfterItInOneBatch) {
  {
    // The set lives in this inner block so that its destructor has released the cached elements
    // before the links are checked at the end.
    NxOnDemandSet set(NxCSET, &base_, 0);
    std::vector<AppItem*> items = Fill(set, 8);
    base_.mode = NxCM_CLIENT;
    // Element 3 names an object of another database.
    NxRef foreignRef;
    foreignRef.oid.L = 77;
    foreignRef.clid = NxClassId(nxtest::kAppItemClass, 0);
    foreignRef.D = 5;
    NxOnDemand foreign(base_.CurrentTransactionResource(), foreignRef);
    ASSERT_EQ(set.Seek(3, NxSTART), 0);
    ASSERT_EQ(set.Put(foreign), 0);
    ASSERT_EQ(set.SetReadAhead(3), 0);

    NxObject* object = nullptr;
    // Reading position 1 with a read-ahead of 3 asks for 1 and the window 2 to 4 in a single
    // batch.
    ASSERT_EQ(set.Get(object, 1, NxSTART), 0);
    EXPECT_EQ(object, items[1]);
    ASSERT_EQ(manager_.batches.size(), 1u);
    EXPECT_EQ(Ids(manager_.batches[0].refs),
              (std::vector<u32>{items[1]->GetObjId().L, items[2]->GetObjId().L, 0,
                                items[4]->GetObjId().L}))
        << "the requested one, then [p+1, p+n]; the foreign one as a null reference";
    // The window counts the foreign element 3 although it was not loaded, so a position inside the
    // window is not proof that the element is in cache.
    EXPECT_EQ(set.GetWindowStart(), 2);
    EXPECT_EQ(set.GetWindowCount(), 3);
    EXPECT_EQ(InCache(set),
              (std::vector<bool>{false, false, true, false, true, false, false, false}));
    EXPECT_EQ(items[2]->GetLinkCount(), 2u) << "an element in cache holds the batch's link";
    EXPECT_EQ(items[1]->GetLinkCount(), 2u) << "the caller's link only";
    ASSERT_GE(set.Unget(object), 0);

    // Inside the window: no batch.
    ASSERT_EQ(set.Get(object, 2, NxSTART), 0);
    EXPECT_EQ(manager_.batches.size(), 1u);
    ASSERT_GE(set.Unget(object), 0);

    // From 0 the new window [1, 3] ends inside the old one [2, 4]: 2 and
    // 3 stay, only 1 is loaded and only 4 released.
    ASSERT_EQ(set.Get(object, 0, NxSTART), 0);
    // The batch holds the requested element 0 and the missing element 1, and nothing that the old
    // window already covered.
    ASSERT_EQ(manager_.batches.size(), 2u);
    EXPECT_EQ(Ids(manager_.batches[1].refs),
              (std::vector<u32>{items[0]->GetObjId().L, items[1]->GetObjId().L}));
    EXPECT_EQ(set.GetWindowStart(), 1);
    EXPECT_EQ(set.GetWindowCount(), 3);
    EXPECT_EQ(InCache(set),
              (std::vector<bool>{false, true, true, false, false, false, false, false}));
    EXPECT_EQ(items[4]->GetLinkCount(), 1u) << "the released element gave its link back";
    ASSERT_GE(set.Unget(object), 0);

    // A smaller read-ahead lets go of the window's tail.
    ASSERT_EQ(set.SetReadAhead(1), 0);
    // The window shrinks from [1, 3] to [1, 1], so element 2 loses its link at once, without
    // waiting for the next read.
    EXPECT_EQ(set.GetWindowCount(), 1);
    EXPECT_EQ(InCache(set),
              (std::vector<bool>{false, true, false, false, false, false, false, false}));
    EXPECT_EQ(items[2]->GetLinkCount(), 1u);
  }
  base_.mode = NxCM_LOCAL;
  for (const auto& held : items_) EXPECT_EQ(held->item->GetLinkCount(), 1u) << "all given back";
}

TEST_F(OnDemandSetTest, PinningMakesTheCurrentElementHoldItsObjectOnce) {
  NxOnDemandSet set(NxCSET, &base_, 0);
  std::vector<AppItem*> items = Fill(set, 2);
  AppItem* other = Item();
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  // An object other than the one the current element names is refused, and a transient object has
  // no id to compare.
  EXPECT_EQ(set.PinObject(other), ERR_NX_DIFFERENT_SURR);
  AppItem transient;
  EXPECT_EQ(set.PinObject(&transient), ERR_NX_NOT_ASSIGNED);
  const struct {
    bool pin;
    NxObject* object;
    u32 links;
  } steps[] = {
      {true, items[1], 2}, {true, items[1], 2}, {false, items[1], 1}, {false, items[1], 1},
      {true, nullptr, 2},  {false, nullptr, 1},
  };
  // Pinning twice takes one link and unpinning twice returns one, so the calls need not be paired.
  // A null object means whatever the current element names.
  for (const auto& step : steps) {
    EXPECT_EQ(step.pin ? set.PinObject(step.object) : set.UnpinObject(step.object), 0);
    EXPECT_EQ(items[1]->GetLinkCount(), step.links) << step.pin << " " << (step.object != nullptr);
    EXPECT_EQ(set.ElementAt(1)->IsResponsible() != 0, step.links == 2);
  }
  EXPECT_EQ(items[0]->GetLinkCount(), 1u) << "only the current element";
}

TEST_F(OnDemandSetTest, UnderALockMaskInsertedAndDeletedReferencesTakeAndLoseTheLock) {
  NxOnDemandSet set(NxCSET, &base_, 0);
  Fill(set, 1);
  const NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(set.Lock(&lock, NxNIL_WATCHSPEC), 0);
  // The set's Lock has just locked the element already present, and those calls are dropped so
  // that only the new reference is counted.
  manager_.calls.clear();
  AppItem* item = Item();
  NxOnDemand ref(item, 0);
  ASSERT_EQ(set.Seek(0, NxSTART), 0);
  ASSERT_EQ(set.Insert(ref), 0);
  EXPECT_EQ(Calls("LockWatch"), std::vector<u32>{item->GetObjId().L});
  // Insert placed the new reference at position 0, so deleting there must unlock the same id that
  // was locked on the way in.
  ASSERT_EQ(set.Seek(0, NxSTART), 0);
  ASSERT_EQ(set.Delete(0), 0);
  EXPECT_EQ(Calls("UnLockWatch"), std::vector<u32>{item->GetObjId().L});
  EXPECT_EQ(set.GetNum(), 1u);
}

}  // namespace
