// Object sets of object pointers: positions and find, sets without
// elements, remembering and the binding rule, the set's locks and watches
// on its members (whole-list requests and the member-by-member fallback
// with its roll-back), check-out walks, and the defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "inc/nxcallbackmgr.h"
#include "inc/nxlock.h"
#include "inc/nxobjset.h"
#include "inc/nxondemandset.h"
#include "nxcore/test/dbapi/object_set_fixture.h"
#include "nxcore/test/schema/schema_fixture.h"

using nxtest::AppItem;
using nxtest::ManagerCall;

namespace {

// The address counts as well as the mode: the test of the defaults expects EvalLock to hand back
// &kReadLock itself and not an equal copy.
const NxLockSpec kReadLock(NxLK_READvWRITE, NxFLAT);
const NxLockSpec kWriteLock(NxLK_WRITEvWRITE, NxFLAT);

// An object from Item() has one link, held by the world. A count of 1 in these tests therefore
// means that no set element holds the object, and 2 that one element does.
class ObjectSetTest : public nxtest::SetWorld {
 protected:
  // Appends n new objects, each with a link of its own for the set.
  std::vector<AppItem*> Fill(NxObjectSet& set, int n) {
    std::vector<AppItem*> items;
    for (int i = 0; i < n; ++i) {
      AppItem* item = Item();
      // The 1 makes the set remember the object, so its count goes from 1 to 2 and the set can let
      // go without taking the world's link. EXPECT is used because ASSERT returns without a value,
      // which does not compile in a function returning a vector.
      EXPECT_EQ(set.Append(item, 1), 0);
      items.push_back(item);
    }
    return items;
  }
  // Takes only the L part of each id, the same part the lists from Calls() are compared with.
  static std::vector<u32> Ids(const std::vector<AppItem*>& items) {
    std::vector<u32> ids;
    for (AppItem* item : items) ids.push_back(item->GetObjId().L);
    return ids;
  }
};

TEST_F(ObjectSetTest, SeekMovesInsideTheSetAndAMissKeepsThePosition) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  Fill(set, 3);
  // Three elements have positions 0 to 2. From the end the offset is signed: 0 is position 2 and
  // -2 is position 0. One step on from 2 would be 3, so the call answers ERR_NX_RANGE and the
  // position stays at 2.
  const struct {
    int from;
    int offset;
    NxSeekMode mode;
    int result;
    int position;
  } cases[] = {
      {0, 0, NxEND, 0, 2},
      {2, 1, NxCURRENT, ERR_NX_RANGE, 2},
      {0, -1, NxSTART, ERR_NX_RANGE, 0},
      {1, 3, NxSTART, ERR_NX_RANGE, 1},
      {2, -2, NxEND, 0, 0},
      {0, 2, NxCURRENT, 0, 2},
  };
  for (const auto& c : cases) {
    // Puts the set on a known position first, so that a refused seek can be seen to leave it
    // there.
    ASSERT_EQ(set.Seek(c.from, NxSTART), 0);
    EXPECT_EQ(set.Seek(c.offset, c.mode), c.result) << c.from << " " << c.offset << " " << c.mode;
    EXPECT_EQ(set.GetCurrentPos(), c.position) << c.from << " " << c.offset << " " << c.mode;
  }
}

TEST_F(ObjectSetTest, FindLandsOnTheLastElementNamingTheObject) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  std::vector<AppItem*> items = Fill(set, 4);
  AppItem* twice = items[1];
  // Three links now: the world's, the one of the element at position 1, and one more for the
  // append below, which passes 0 and so takes over a link instead of adding its own.
  ASSERT_EQ(twice->Remember(), 3);
  ASSERT_EQ(set.Append(twice, 0), 0);  // positions 1 and 4
  ASSERT_EQ(set.Seek(0, NxSTART), 0);
  EXPECT_EQ(set.Find(twice), 0);
  EXPECT_EQ(set.GetCurrentPos(), 4);
  // Going back to 0 before each find keeps the result of the last one from passing for a new hit.
  // From 0 a search for the first match would stop at 1, so landing on 4 shows that the last match
  // wins.
  ASSERT_EQ(set.Seek(0, NxSTART), 0);
  EXPECT_EQ(set.Find(twice->GetObjId()), 0);
  EXPECT_EQ(set.GetCurrentPos(), 4);
  NxOnDemand ref(twice, 0);
  ASSERT_EQ(set.Seek(2, NxSTART), 0);
  EXPECT_EQ(set.Find(ref), 0);
  EXPECT_EQ(set.GetCurrentPos(), 4);

  AppItem* absent = Item();
  ASSERT_EQ(set.Seek(2, NxSTART), 0);
  EXPECT_EQ(set.Find(absent), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(set.GetCurrentPos(), 2) << "a miss keeps the position";
  // The cast picks the overload for objects, since Find also takes ids and references. A null
  // pointer names nothing to look for and gets a code of its own, not the one for a miss.
  EXPECT_EQ(set.Find(static_cast<NxObject*>(nullptr)), ERR_NX_NO_REFERENCE);
}

TEST_F(ObjectSetTest, SortByRefOrdersTheElementsByObjectId) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  std::vector<AppItem*> items = Fill(set, 3);
  ASSERT_EQ(set.Seek(0, NxSTART), 0);
  ASSERT_EQ(set.Delete(0), 0);  // the first goes last
  // The delete gave the set's link back, leaving the world's, so this makes 2. The append with 0
  // then hands the new link to the set, whose order is now items 1, 2, 0.
  ASSERT_EQ(items[0]->Remember(), 2);
  ASSERT_EQ(set.Append(items[0], 0), 0);
  ASSERT_EQ(set.SortByRef(), 0);
  std::vector<u32> ids;
  for (u32 k = 0; k < set.GetNum(); ++k) {
    // ptrGet gives the address of the slot, and the slot of this indirect set holds an object
    // pointer, hence the cast to a pointer to a pointer.
    ids.push_back((*static_cast<NxObject**>(set.ptrGet(k)))->GetObjId().L);
  }
  // The expected list is in fill order, which relies on later items getting higher ids.
  EXPECT_EQ(ids, Ids(items));
}

// Each kind of set keeps its elements in order as its list grows past the
// expected count, after a delete and a clear, and its end lets go of every
// element it still holds.
TEST_F(ObjectSetTest, EveryKindOfSetKeepsItsElementsThroughGrowthClearAndItsEnd) {
  // The expected counts, 0 to 5, are all far below the 40 elements appended, so each kind has to
  // grow its list.
  const struct {
    NxSetType type;
    int expected;
  } cases[] = {{NxCSET, 0}, {NxCSET, 2}, {NxLSET, 0}, {NxLSET, 3}, {NxHSET, 0}, {NxHSET, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set type " << c.type << ", expected " << c.expected);
    // Declared outside the inner block so that the link counts can still be read after the set has
    // ended.
    std::vector<AppItem*> items;
    {
      NxObjectSet set(NxINDIRECT, c.type, &base_, c.expected, nullptr);
      items = Fill(set, 40);
      ASSERT_EQ(set.GetNum(), 40u);
      // The seek aims the delete: the element at the current position, here items[0], is the one
      // that goes.
      ASSERT_EQ(set.Seek(0, NxSTART), 0);
      ASSERT_EQ(set.Delete(0), 0);
      std::vector<u32> ids;
      for (u32 k = 0; k < set.GetNum(); ++k) {
        ids.push_back((*static_cast<NxObject**>(set.ptrGet(k)))->GetObjId().L);
      }
      // The other 39 move up without a gap: position 0 now holds items[1], and so on to items[39]
      // at position 38.
      EXPECT_EQ(ids, Ids(std::vector<AppItem*>(items.begin() + 1, items.end())));
      EXPECT_EQ(items[0]->GetLinkCount(), 1u) << "the deleted element was let go";
      ASSERT_EQ(set.Clear(), 0);
      EXPECT_EQ(set.GetNum(), 0u);
      for (AppItem* item : items) EXPECT_EQ(item->GetLinkCount(), 1u);
      // A cleared set can be filled again. These three elements are left in it on purpose, so that
      // their counts of 2 fall back to 1 only through the set's destructor.
      for (int k = 0; k < 3; ++k) ASSERT_EQ(set.Append(items[k], 1), 0);
      EXPECT_EQ(set.GetNum(), 3u);
      EXPECT_EQ(items[2]->GetLinkCount(), 2u);
    }
    for (AppItem* item : items) EXPECT_EQ(item->GetLinkCount(), 1u) << "the set's end let go";
  }
}

// Every call on a set without element set answers its code.
TEST_F(ObjectSetTest, ASetWithoutElementsAnswersEveryCallWithItsCode) {
  AppItem* item = Item();
  // NxSET gives a set with no element set behind it, unlike the NxCSET, NxLSET and NxHSET used
  // elsewhere here.
  NxObjectSet set(NxINDIRECT, NxSET, &base_, 0, nullptr);
  NxOnDemand ref(item, 0);
  // Starts out non-null, so that the null found after the table has run must have been written by
  // the failed Get.
  NxObject* out = item;
  // The calls are stored as functions and run one after the other in the loop, in the order of the
  // rows. Most are refused, but locking, setting a default lock and counting succeed without
  // elements, and GetCurrentPos has a code of its own.
  const struct {
    const char* call;
    std::function<int()> run;
    int result;
  } cases[] = {
      {"Get", [&] { return set.Get(out, 0, NxSTART); }, ERR_NX_ILLEGAL_USE},
      {"Get ref", [&] { return set.Get(ref, 0, NxSTART); }, ERR_NX_ILLEGAL_USE},
      {"Seek", [&] { return set.Seek(0, NxSTART); }, ERR_NX_ILLEGAL_USE},
      {"Append", [&] { return set.Append(item, 1); }, ERR_NX_ILLEGAL_USE},
      {"Insert", [&] { return set.Insert(item, 1); }, ERR_NX_ILLEGAL_USE},
      {"Put", [&] { return set.Put(item, 1); }, ERR_NX_ILLEGAL_USE},
      {"Append ref", [&] { return set.Append(ref); }, ERR_NX_ILLEGAL_USE},
      {"Insert ref", [&] { return set.Insert(ref); }, ERR_NX_ILLEGAL_USE},
      {"Put ref", [&] { return set.Put(ref); }, ERR_NX_ILLEGAL_USE},
      {"Delete", [&] { return set.Delete(0); }, ERR_NX_ILLEGAL_USE},
      {"Clear", [&] { return set.Clear(); }, ERR_NX_ILLEGAL_USE},
      {"Find", [&] { return set.Find(item); }, ERR_NX_ILLEGAL_USE},
      {"SortByRef", [&] { return set.SortByRef(); }, ERR_NX_ILLEGAL_USE},
      {"CheckOut", [&] { return set.CheckOut(nullptr, NxFLAT, 0); }, ERR_NX_ILLEGAL_USE},
      {"CheckIn", [&] { return set.CheckIn(NxFLAT); }, ERR_NX_ILLEGAL_USE},
      {"UpdateSource", [&] { return set.UpdateSource(NxFLAT, 0); }, ERR_NX_ILLEGAL_USE},
      {"GetCurrentPos", [&] { return set.GetCurrentPos(); }, ERR_NX_NOT_IMPL},
      {"Lock", [&] { return set.Lock(&kReadLock, nullptr); }, 0},
      {"SetDefaultLock", [&] { return set.SetDefaultLock(&kReadLock); }, 0},
      {"GetNum", [&] { return static_cast<int>(set.GetNum()); }, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.result) << c.call;
  }
  EXPECT_EQ(out, nullptr) << "a failed get hands out nothing";
  ASSERT_NE(set.GetDefaultLock(), nullptr);
  // The default lock set in the table was really kept, although the set has no elements to apply
  // it to.
  EXPECT_EQ(set.GetDefaultLock()->mode, NxLK_READvWRITE);
  EXPECT_EQ(item->GetLinkCount(), 1u) << "nothing was remembered";
  // Lock answered 0 in the table but recorded nothing, so there is nothing to unlock later.
  EXPECT_EQ(set.GetLockMask(), 0u);
}

TEST_F(ObjectSetTest, RememberFollowsTheArgumentAndTheProcessSwitch) {
  AppItem* item = Item();
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  ASSERT_EQ(set.Append(item, 0), 0);
  EXPECT_EQ(item->GetLinkCount(), 1u) << "0: the set takes the caller's link";
  // Adds an offset to the remember argument of the calls that follow, so that the same 0 as above
  // now counts as a request to remember.
  NxObjectSet::AlwaysRememberObjects();
  ASSERT_EQ(set.Append(item, 0), 0);
  EXPECT_EQ(item->GetLinkCount(), 2u) << "remembered after AlwaysRememberObjects";
  // Passing the negative offset cancels the one added by the process switch: the sum is 0, and the
  // set takes over the caller's link again.
  ASSERT_EQ(set.Insert(item, -NxObjectSet::kAlwaysRememberOffset), 0);
  EXPECT_EQ(item->GetLinkCount(), 2u) << "the offset taken back: not remembered";
  EXPECT_EQ(set.GetNum(), 3u);
  // The set releases each of its three elements; the world keeps its own.
  ASSERT_EQ(item->Remember(), 3);
  // Three elements and the world need four links, and the count stood at 2, so two are added.
  // Without them the set's end would release links that the object does not have.
  ASSERT_EQ(item->Remember(), 4);
}

TEST_F(ObjectSetTest, AnObjectOfAnotherTransactionJoinsOnlyWhenTransactionsAreByBase) {
  pNIXO->transactionBehavior = NxTransactionByObject;
  NxTransaction other;
  // Gives the second transaction a resource of its own for the same base. The object assigned
  // through it below then differs from the set in its transaction but not in its base.
  ASSERT_EQ(other.RegisterResource(&base_, nullptr, nullptr), 0);
  AppItem* foreign = new AppItem();
  ASSERT_EQ(foreign->Assign(&base_, &other), 0);
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  ASSERT_NE(set.GetTransactionResource(), nullptr);
  const struct {
    NxTransactionBehavior behavior;
    int result;
  } cases[] = {
      {NxTransactionByObject, ERR_NX_TRANSACTION_DIFFERENT},
      {NxTransactionByThread, ERR_NX_TRANSACTION_DIFFERENT},
      {NxTransactionByBase, 0},
  };
  for (const auto& c : cases) {
    pNIXO->transactionBehavior = c.behavior;
    const u32 before = set.GetNum();
    EXPECT_EQ(set.Append(foreign, 1), c.result) << c.behavior;
    // Only the last row adds an element, so the count goes 0, 0, 1. A refused append must leave
    // the set as it was.
    EXPECT_EQ(set.GetNum(), before + (c.result == 0 ? 1 : 0)) << c.behavior;
  }
  pNIXO->transactionBehavior = NxTransactionByObject;
  // The object is an element by now, taken in by the ByBase row, yet the find is refused: the
  // transactions are compared before the elements are searched.
  EXPECT_EQ(set.Find(foreign), ERR_NX_TRANSACTION_DIFFERENT);
  // Letting go of the object makes its transaction current.
  ASSERT_EQ(set.Clear(), 0);
  (void)foreign->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // Set back only after the object is gone, so that its last Forget still runs under the ByObject
  // rule.
  pNIXO->transactionBehavior = NxTransactionByBase;
}

TEST_F(ObjectSetTest, AnUnboundSetTakesOverTheResourceOfItsFirstObject) {
  AppItem* item = Item();
  // Without a base the set is bound to no transaction resource. The first append binds it, and
  // from then on it has the object's resource and base.
  NxObjectSet set(NxINDIRECT, NxCSET, nullptr, 0, nullptr);
  EXPECT_EQ(set.GetTransactionResource(), nullptr);
  ASSERT_EQ(set.Append(item, 1), 0);
  EXPECT_EQ(set.GetTransactionResource(), item->GetTransactionResource());
  EXPECT_EQ(set.GetBase(), &base_);
}

// ---- Locks and watches on the members -------------------------------------------

TEST_F(ObjectSetTest, WholeSetLocksAreRecordedOnceAndReleasedOnlyWhenApplied) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  Fill(set, 2);
  ASSERT_EQ(set.Lock(&kReadLock, NxNIL_WATCHSPEC), 0);
  // Kept to show below that a refused second lock of the same kind leaves the mask unchanged.
  const u32 mask = set.GetLockMask();
  EXPECT_NE(mask, 0u);
  ASSERT_EQ(admin_.listCalls.size(), 1u);
  EXPECT_EQ(admin_.listCalls[0].kind, 1u) << "object pointers";

  EXPECT_EQ(set.Lock(&kReadLock, NxNIL_WATCHSPEC), ERR_NX_OBJECT_ALREADY_LOCKED);
  EXPECT_EQ(set.GetLockMask(), mask);
  // Only a lock recorded in the mask can be released. The write lock has not been taken yet, so
  // the call is refused before any request goes out, and the same holds for the watch below.
  EXPECT_EQ(set.Unlock(&kWriteLock, NxNIL_WATCHSPEC), ERR_NX_NOT_LOCKED);
  NxWatchSpec never(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(set.UnsetWatch(&never), ERR_NX_NOT_WATCHED);
  EXPECT_EQ(admin_.listCalls.size(), 1u) << "refused calls reach nobody";

  const NxLockSpec deep(NxLK_READvDELETE, NxDEEP);
  ASSERT_EQ(set.Lock(&deep, NxNIL_WATCHSPEC), 0);
  ASSERT_EQ(set.Lock(&kWriteLock, NxNIL_WATCHSPEC), 0);
  NxLockSpec strongest;
  // Three locks are recorded at this point, and the strongest is reported whatever its depth or
  // the order in which they were taken.
  EXPECT_EQ(set.GetMaxLock(strongest).mode, NxLK_WRITEvWRITE);
  ASSERT_EQ(set.Unlock(&kWriteLock, NxNIL_WATCHSPEC), 0);
  ASSERT_EQ(set.Unlock(&deep, NxNIL_WATCHSPEC), 0);

  ASSERT_EQ(set.Unlock(&kReadLock, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(set.GetLockMask(), 0u);
  EXPECT_EQ(set.GetMaxLock(strongest).mode, NxLK_NONE);
  // Three locks and three unlocks make six whole-list requests. Index 5 is therefore the last
  // unlock, the one for the read lock.
  ASSERT_EQ(admin_.listCalls.size(), 6u);
  EXPECT_TRUE(admin_.listCalls[5].unlock);
}

TEST_F(ObjectSetTest, UnderALockMaskJoiningMembersAreLockedAndLeavingOnesUnlocked) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  // The set is still empty, yet the lock is recorded in its mask, and that mask is what later
  // makes a joining member be locked.
  ASSERT_EQ(set.Lock(&kReadLock, NxNIL_WATCHSPEC), 0);
  manager_.calls.clear();
  AppItem* joined = Item();
  ASSERT_EQ(set.Append(joined, 1), 0);
  EXPECT_EQ(Calls("LockWatch"), std::vector<u32>{joined->GetObjId().L});
  EXPECT_EQ(manager_.lockModes, std::vector<u16>{NxLK_READvWRITE});

  ASSERT_EQ(set.Seek(0, NxSTART), 0);
  ASSERT_EQ(set.Delete(0), 0);
  EXPECT_EQ(Calls("UnLockWatch"), std::vector<u32>{joined->GetObjId().L});
}

TEST_F(ObjectSetTest, AnInsertJoinsOnAWarningOfTheLockAndNotOnAnError) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  Fill(set, 1);
  ASSERT_EQ(set.Lock(&kReadLock, NxNIL_WATCHSPEC), 0);
  // The set starts with one element. The warning 17 is passed on but the object joins, making 2;
  // the error is passed on and the count stays at 2; a plain 0 makes it 3.
  const struct {
    int answer;
    int result;
    u32 count;
  } cases[] = {{17, 17, 2}, {ERR_NX_OBJECT_LOCKED, ERR_NX_OBJECT_LOCKED, 2}, {0, 0, 3}};
  for (const auto& c : cases) {
    manager_.result = c.answer;
    AppItem* item = Item();
    EXPECT_EQ(set.Insert(item, 1), c.result) << c.answer;
    EXPECT_EQ(set.GetNum(), c.count) << c.answer;
  }
  manager_.result = 0;
}

TEST_F(ObjectSetTest, AFailedFallbackReleasesTheEarlierMembersInReverseAndKeepsTheMasks) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  std::vector<AppItem*> items = Fill(set, 5);
  // This answer to the whole-list request makes the set go over to locking its members one by one.
  admin_.listResult = ERR_NX_OBJECT_MOVED;
  manager_.failing = {items[3]->GetObjId().L};
  manager_.calls.clear();
  const u32 targets = GetTargetObjectNum();
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  // The caller gets the error of the member that failed, not the one that started the fallback.
  EXPECT_EQ(set.Lock(&kReadLock, &watch), ERR_NX_OBJECT_LOCKED);
  const std::vector<u32> ids = Ids(items);
  // The first three members are locked and the fourth is refused. The fifth is not asked, and the
  // refused one is not unlocked because it never took the lock.
  EXPECT_EQ(Calls("LockWatch"), (std::vector<u32>{ids[0], ids[1], ids[2], ids[3]}));
  EXPECT_EQ(Calls("UnLockWatch"), (std::vector<u32>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(set.GetLockMask(), 0u);
  EXPECT_EQ(set.GetWatchMask(), 0u);
  EXPECT_EQ(GetTargetObjectNum(), targets) << "the set's watch is taken back";

  manager_.failing.clear();
  manager_.calls.clear();
  ASSERT_EQ(set.Lock(&kReadLock, &watch), 0) << "the end of the walk is success";
  EXPECT_EQ(Calls("LockWatch"), ids);
  EXPECT_NE(set.GetLockMask(), 0u);
  EXPECT_NE(set.GetWatchMask(), 0u);
  for (const ManagerCall& call : manager_.calls) {
    NxRef origin;
    (void)set.GetID(origin);
    // The watch given by the caller names no origin, so the set has to put its own id in before
    // passing the watch on to a member.
    EXPECT_EQ(call.watch.originid, origin) << "each member is watched for the set";
  }
}

TEST_F(ObjectSetTest, TheReferenceFallbackLeavesEveryMemberLocked) {
  NxOnDemandSet set(NxCSET, &base_, 0);
  std::vector<u32> ids;
  for (int i = 0; i < 3; ++i) {
    AppItem* item = Item();
    NxOnDemand ref(item, 0);
    ASSERT_EQ(set.Append(ref), 0);
    ids.push_back(item->GetObjId().L);
  }
  // With a default the set's own lock would be released again right
  // after each member took it.
  ASSERT_EQ(set.SetDefaultLock(&kReadLock), 0);
  // A different answer from the one in the test above, and it too leads to the member-by-member
  // fallback.
  admin_.listResult = ERR_NX_FOREIGN_REFERENCE;
  manager_.calls.clear();
  // A null lock stands for the default set above, so each member is asked for the read lock.
  ASSERT_EQ(set.Lock(nullptr, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(Calls("LockWatch"), ids);
  EXPECT_TRUE(Calls("UnLockWatch").empty());
  EXPECT_NE(set.GetLockMask(), 0u);
  ASSERT_FALSE(admin_.listCalls.empty());
  EXPECT_EQ(admin_.listCalls[0].kind, 2u) << "references";
}

TEST_F(ObjectSetTest, ADestroyedWatchingSetLeavesNoRegistrationAimedAtIt) {
  const u32 targets = GetTargetObjectNum();
  {
    NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
    Fill(set, 2);
    NxWatchSpec watch(NxWATCH_DELETE, NxFLAT);
    ASSERT_EQ(set.Watch(&watch), 0);
    // One registration for the set as a whole, not one for each of its two members.
    EXPECT_EQ(GetTargetObjectNum(), targets + 1);
    // A member joining the watching set is watched with the set's watch.
    manager_.calls.clear();
    ASSERT_EQ(set.Append(Item(), 1), 0);
    ASSERT_EQ(manager_.calls.size(), 1u);
    EXPECT_TRUE(manager_.calls[0].hadWatch);
    EXPECT_EQ(manager_.calls[0].watch.mode, NxWATCH_DELETE);
  }
  EXPECT_EQ(GetTargetObjectNum(), targets);
}

// ---- Walks --------------------------------------------------------------------------

class CheckingItem : public AppItem {
 public:
  // The comma operator counts the visit first and then returns the answer the test has chosen.
  int CheckOut(NxWorkspace*, NxDepthMode, u16) override { return ++checkOuts, answer; }
  int answer = 0;
  int checkOuts = 0;
};

TEST_F(ObjectSetTest, CheckOutWalksEveryMemberAndANotCopiedWarningCountsAsSuccess) {
  // Only the not-copied warning lets the walk go on. Both the error -5 and the other warning 7
  // come from the second member, end the walk there and are returned, so the third member is not
  // visited.
  const struct {
    std::vector<int> answers;
    int result;
    int visited;
  } cases[] = {
      {{WRN_NX_OBJECT_NOT_COPIED, WRN_NX_OBJECT_NOT_COPIED, 0}, 0, 3},
      {{0, -5, 0}, -5, 2},
      {{0, 7, 0}, 7, 2},
  };
  for (const auto& c : cases) {
    NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
    // These pointers hold no link. The objects go with the set at the end of each pass, so the
    // counters have to be read before that.
    std::vector<CheckingItem*> items;
    for (int answer : c.answers) {
      CheckingItem* item = new CheckingItem();
      ASSERT_EQ(item->Assign(&base_), 0);
      item->answer = answer;
      ASSERT_EQ(set.Append(item, 0), 0);  // the set holds the only link
      items.push_back(item);
    }
    EXPECT_EQ(set.CheckOut(nullptr, NxFLAT, 0), c.result);
    int visited = 0;
    for (CheckingItem* item : items) visited += item->checkOuts;
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(items[0]->GetLinkCount(), 1u) << "each member is given back";
  }
}

// ---- Type check ---------------------------------------------------------------------

// A class description whose derived classes the test names.
class TreeClass : public NxMetaPersClass {
 public:
  void AddDerived(NxMetaTypeHandle* derived) { derivedHandles.push_back(derived); }
};

// A dictionary that knows the test's classes by class number.
class ClassesDict : public NxClassDict {
 public:
  // Compares the class number alone. On a miss the caller's handle is left untouched and only the
  // code tells.
  int Get(NxMetaTypeHandle*& handle, const NxClassIdentifier& id) override {
    for (NxMetaTypeHandle* h : handles) {
      if (h->GetDescId().classNumber == id.GetLocalClassId().classNumber) {
        handle = h;
        return 0;
      }
    }
    return ERR_NX_NO_CLASSDESC;
  }
  using NxClassDict::Get;
  std::vector<NxMetaTypeHandle*> handles;
};

// A set of the class the test gives.
class TypedSet : public NxObjectSet {
 public:
  // While the base constructor runs, element_ does not exist yet and GetDescIdentifier still means
  // the base class's version. The class given here therefore counts only for calls made after
  // construction.
  TypedSet(NxBase* base, u16 element)
      : NxObjectSet(NxINDIRECT, NxCSET, base, 0, nullptr), element_(0, element, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return element_; }

 private:
  NxClassIdentifier element_;
};

TEST_F(ObjectSetTest, ATypeSafeBaseTakesOnlyTheElementClassAndItsDerivedClasses) {
  // 300 <- 301 <- 302; 400 is unrelated.
  nxtest::Handles handles;
  TreeClass classes[4];
  const u16 numbers[] = {300, 301, 302, 400};
  ClassesDict dict;
  for (int i = 0; i < 4; ++i) {
    handles.Bind(&classes[i], numbers[i]);
    dict.handles.push_back(classes[i].GetHandle());
  }
  // Each class lists only its direct derived classes. 300 does not name 302 itself, so the check
  // has to go down through 301 to find it.
  classes[0].AddDerived(classes[1].GetHandle());
  classes[1].AddDerived(classes[2].GetHandle());
  base_.dictionary = &dict;
  // An object of class 302 joins a set of 300, but one of 300 is refused by a set of 301, as a
  // base class is no substitute for a derived one. With the switch at 0, or with the unknown class
  // 999, there is no refusal.
  const struct {
    u16 typeSafe;
    u16 element;  // the set's element class
    u16 joining;  // the object's class
    int result;
  } cases[] = {
      {1, 300, 300, 0}, {1, 300, 302, 0}, {1, 300, 400, ERR_NX_TYPE_MISMATCH},
      {1, 301, 300, ERR_NX_TYPE_MISMATCH}, {0, 300, 400, 0},
      {1, 999, 400, 0},  // an element class the dictionary does not know
  };
  for (const auto& c : cases) {
    base_.SetBeTypeSafe(c.typeSafe);
    TypedSet set(&base_, c.element);
    items_.push_back(std::make_unique<Held>());
    // The item that came with the holder makes way for one of the row's class. The holder keeps
    // the new one, so it lives on after the set of this pass.
    delete items_.back()->item;
    items_.back()->item = new AppItem(c.joining);
    AppItem* item = items_.back()->item;
    ASSERT_EQ(item->Assign(&base_), 0);
    EXPECT_EQ(set.Append(item, 1), c.result) << c.element << " " << c.joining;
    EXPECT_EQ(set.Insert(item, 1), c.result) << c.element << " " << c.joining;
    // Append and Insert each add an element for the same object, giving 2, or both are refused,
    // giving 0.
    EXPECT_EQ(set.GetNum(), c.result == 0 ? 2u : 0u) << c.element << " " << c.joining;
  }
  base_.SetBeTypeSafe(0);
  // The dictionary is a local of this test, so the base must stop pointing at it before the test
  // returns.
  base_.dictionary = nullptr;
}

// ---- Defaults -----------------------------------------------------------------------

TEST_F(ObjectSetTest, LocksAndWatchesResolveToTheGivenTheSetsOrTheResourcesDefault) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  NxObjectSet unbound(NxINDIRECT, NxCSET, nullptr, 0, nullptr);
  const NxLockSpec none(NxLK_NONE, NxFLAT);
  NxLockSpec resourceLock(NxLK_DELETEvWRITE, NxFLAT);
  ASSERT_EQ(set.GetTransactionResource()->SetLockSpec(&resourceLock), 0);
  // The nil spec and a null pointer mean different things: nil asks for no lock at all, while null
  // asks for the default, first the set's and then the resource's.
  EXPECT_EQ(set.EvalLock(NxNIL_LOCKSPEC), nullptr);
  EXPECT_EQ(set.EvalLock(&none), nullptr);
  EXPECT_EQ(set.EvalLock(&kReadLock), &kReadLock);
  ASSERT_NE(set.EvalLock(nullptr), nullptr);
  EXPECT_EQ(set.EvalLock(nullptr)->mode, NxLK_DELETEvWRITE) << "the resource's default";
  EXPECT_EQ(unbound.EvalLock(nullptr), nullptr);
  ASSERT_EQ(set.SetDefaultLock(&kWriteLock), 0);
  EXPECT_EQ(set.EvalLock(nullptr)->mode, NxLK_WRITEvWRITE) << "the set's own default";
  ASSERT_EQ(set.SetDefaultLock(&none), 0);
  // The set's default of NxLK_NONE hides the resource's default, which is still in place here. The
  // search does not go on to the resource.
  EXPECT_EQ(set.EvalLock(nullptr), nullptr) << "a default asking for nothing";
  ASSERT_EQ(set.GetTransactionResource()->SetLockSpec(nullptr), 0);

  const NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(set.EvalWatch(nullptr), nullptr);
  ASSERT_EQ(set.SetDefaultWatch(&watch), 0);
  EXPECT_EQ(set.EvalWatch(nullptr)->mode, NxWATCH_STORE);
  EXPECT_EQ(set.EvalWatch(NxNIL_WATCHSPEC), nullptr);
}

TEST_F(ObjectSetTest, AHandedOutDefaultWatchOutlivesItsReplacement) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  NxWatchSpec first(NxWATCH_STORE, NxFLAT);
  first.originid.D = 7;
  ASSERT_EQ(set.SetDefaultWatch(&first), 0);
  const NxWatchSpec* handedOut = set.GetDefaultWatch();
  ASSERT_NE(handedOut, nullptr);
  EXPECT_EQ(handedOut->originid.D, 0) << "handed out without its database part";
  const NxWatchSpec second(NxWATCH_DELETE, NxFLAT);
  ASSERT_EQ(set.SetDefaultWatch(&second), 0);
  // Callers keep the bare pointer, so replacing the default must neither free nor overwrite the
  // spec handed out before.
  EXPECT_EQ(handedOut->mode, NxWATCH_STORE) << "still readable";
  EXPECT_EQ(set.GetDefaultWatch()->mode, NxWATCH_DELETE);
}

TEST_F(ObjectSetTest, ReadersOfTheDefaultWatchRaceItsReplacementSafely) {
  NxObjectSet set(NxINDIRECT, NxCSET, &base_, 0, nullptr);
  const NxWatchSpec a(NxWATCH_STORE, NxFLAT);
  const NxWatchSpec b(NxWATCH_DELETE, NxFLAT);
  // Set before the reader starts, so that a null seen by the reader is an error and not just an
  // early look.
  ASSERT_EQ(set.SetDefaultWatch(&a), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const NxWatchSpec* w = set.GetDefaultWatch();
      if (w == nullptr || (w->mode != NxWATCH_STORE && w->mode != NxWATCH_DELETE)) ++wrong;
    }
  });
  // Begins with b, since a is already in place, and then alternates, so that each of the 2000
  // calls changes the mode the reader may see.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(set.SetDefaultWatch(i % 2 != 0 ? &a : &b), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
