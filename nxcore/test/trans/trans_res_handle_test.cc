// Transaction-resource handles, the root's list of their items, base
// handles and transaction owners.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "inc/nxbasehandle.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/kernel/fake_base.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::FakeBases;
using nxtest::FakeResource;
using nxtest::StartedKernel;

namespace {

// Runs a started kernel with one open base on top of the fake bases. fakes_ is declared before
// kernel_, so the fakes are there before the kernel starts and until it is gone.
class TransResHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(pNIXO->GetBase("LOCAL", "/data/stock", 0, base_, NxOPEN_RW, nullptr), 1);
  }
  void TearDown() override {
    // The switch is global and one test turns it on; resetting it here also covers a test that
    // stops early at a failed ASSERT.
    destroyHandleItems = 0;
    // A test that closes the base itself sets base_ to null, which keeps it from being given back
    // twice.
    if (base_ != nullptr) (void)pNIXO->UngetBase(base_);
  }

  // A resource of the open base, owned by txn_ and registered with the
  // root the way a resource registers itself.
  FakeResource* MakeRegistered() {
    // The caller owns the resource and deletes it, in most tests after RemoveTransRes. Storing the
    // item in the resource is what lets handles made later share it.
    auto* r = new FakeResource(base_);
    r->SetOwner(&txn_);
    NxTransResListItem* item = nullptr;
    EXPECT_EQ(pNIXO->AddTransRes(r, item), 0);
    r->SetTransResListItem(item);
    return r;
  }

  FakeBases fakes_;
  StartedKernel kernel_;
  NxBase* base_ = nullptr;
  NxTransaction txn_;
};

// The handles point to the shared item and not to the resource, so invalidating the item once
// turns both to null. Equality goes by what a handle reads: a still has its item, yet equals a
// handle that never had one.
TEST_F(TransResHandle, AHandleOfADestroyedResourceReadsNull) {
  FakeResource* r = MakeRegistered();
  NxTransactionResourceHandle a(r);
  NxTransactionResourceHandle b;
  b = r;
  EXPECT_EQ(a.GetTransactionResource(), r);
  EXPECT_EQ(a.GetTransaction(), &txn_);
  EXPECT_EQ(a.GetBase(), base_);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.GetItem(), b.GetItem());  // one shared item

  EXPECT_EQ(pNIXO->RemoveTransRes(r, 0), 0);
  delete r;
  for (const NxTransactionResourceHandle* h : {&a, &b}) {
    EXPECT_EQ(h->GetTransactionResource(), nullptr);
    EXPECT_EQ(h->GetTransaction(), nullptr);
    EXPECT_EQ(h->GetBase(), nullptr);
  }
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == NxTransactionResourceHandle());
}

// SetTransResListItem is left out on purpose, so the handle has to find the item through the root
// by the resource's address.
TEST_F(TransResHandle, AResourceWithoutItsOwnItemGetsTheRootsItem) {
  FakeResource r(base_);
  NxTransResListItem* item = nullptr;
  ASSERT_EQ(pNIXO->AddTransRes(&r, item), 0);
  NxTransactionResourceHandle h(&r);
  EXPECT_EQ(h.GetItem(), item);
  EXPECT_EQ(pNIXO->GetTransResListItem(&r), item);
  NxTransactionResourceHandle none(static_cast<NxTransactionResource*>(nullptr));
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(none.GetBase(), nullptr);
  // The resource lives on the stack, so it is taken out of the root's list before the test
  // returns.
  EXPECT_EQ(pNIXO->RemoveTransRes(&r, 0), 0);
}

TEST_F(TransResHandle, AddingAResourceTwiceIsRefusedAndTheNewItemDeleted) {
  FakeResource* r = MakeRegistered();
  // A value that isn't null shows that the refused call resets its output instead of leaving it
  // untouched.
  NxTransResListItem* second = reinterpret_cast<NxTransResListItem*>(0x1);
  EXPECT_EQ(pNIXO->AddTransRes(r, second), ERR_NX_DUPLICATE_ENTRY);
  EXPECT_EQ(second, nullptr);  // and LeakSanitizer sees the new item freed
  EXPECT_EQ(pNIXO->transResources_.GetCount(), 1u);
  NxTransResListItem* none = nullptr;
  EXPECT_EQ(pNIXO->AddTransRes(nullptr, none), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(pNIXO->RemoveTransRes(r, 0), 0);
  delete r;
}

// Removing does one of two things. With the switch off, or when asked to keep the handle, the item
// is marked invalid and stays listed; with the switch on and 0 passed, it is taken out of the
// list.
TEST_F(TransResHandle, RemoveKeepsTheItemUnlessHandleItemsAreDestroyed) {
  EXPECT_EQ(pNIXO->RemoveTransRes(nullptr, 0), ERR_NXC_BAD_INDEX);
  FakeResource unlisted(base_);
  EXPECT_EQ(pNIXO->RemoveTransRes(&unlisted, 0), ERR_NXC_BAD_INDEX);

  FakeResource* kept = MakeRegistered();
  NxTransResListItem* keptItem = kept->GetTransResListItem();
  EXPECT_EQ(pNIXO->TransactionIsValid(&txn_), 1);
  EXPECT_EQ(pNIXO->RemoveTransRes(kept, 0), 0);
  EXPECT_EQ(pNIXO->TransactionIsValid(&txn_), 0);
  EXPECT_EQ(pNIXO->transResources_.GetFirst(), keptItem);  // still listed, invalid
  EXPECT_FALSE(keptItem->IsValid());
  // The count covers valid items only, so it is 0 although GetFirst still returns the kept one.
  EXPECT_EQ(pNIXO->transResources_.GetCount(), 0u);
  EXPECT_EQ(pNIXO->GetTransResListItem(kept), nullptr);
  delete kept;

  destroyHandleItems = 1;
  FakeResource* freed = MakeRegistered();
  NxTransResListItem* freedItem = freed->GetTransResListItem();
  // Asked to keep the handle: only invalidated, whatever the switch.
  FakeResource* asked = MakeRegistered();
  EXPECT_EQ(pNIXO->RemoveTransRes(asked, 1), 0);
  EXPECT_EQ(pNIXO->RemoveTransRes(freed, 0), 0);
  // The resource must forget its item as well, or it would be left pointing at one that is no
  // longer listed.
  EXPECT_EQ(freed->GetTransResListItem(), nullptr);
  int listed = 0;
  for (NxTransResListItem* i = pNIXO->transResources_.GetFirst(); i != nullptr;
       i = NxTransResList::GetNext(i)) {
    // Compares addresses only; freedItem must not be followed after the removal.
    EXPECT_NE(i, freedItem);
    ++listed;
  }
  EXPECT_EQ(listed, 2);  // the kept and the asked item
  delete freed;
  delete asked;
}

TEST_F(TransResHandle, AResourceDestroyedWhileListedLeavesItsItemInvalid) {
  FakeResource* r = MakeRegistered();
  NxTransactionResourceHandle handle(r);
  NxTransResListItem* item = r->GetTransResListItem();
  // With no owner set, the resource's own destruction has to invalidate the item, and the handle
  // must then read null for the resource, transaction and base alike.
  r->SetOwner(nullptr);  // no transaction takes it out of the list first
  delete r;
  EXPECT_EQ(handle.GetItem(), item);  // the item stays for its handles
  EXPECT_EQ(handle.GetTransactionResource(), nullptr);
  EXPECT_EQ(handle.GetTransaction(), nullptr);
  EXPECT_EQ(handle.GetBase(), nullptr);
  EXPECT_EQ(pNIXO->GetTransResListItem(r), nullptr);
}

// Handles a and b share one item, so updating it through a moves b as well. The item is then
// listed under the new resource, and a search for the old one fails.
TEST_F(TransResHandle, UpdateItemMovesEveryHandleToTheNewResource) {
  FakeResource* old = MakeRegistered();
  NxTransactionResourceHandle a(old);
  NxTransactionResourceHandle b(a);
  NxTransaction otherTxn;  // outlives its resource, as a transaction does
  FakeResource other(base_);
  other.SetOwner(&otherTxn);
  a.UpdateItem(&other);
  EXPECT_EQ(b.GetTransactionResource(), &other);
  EXPECT_EQ(b.GetTransaction(), &otherTxn);
  EXPECT_EQ(pNIXO->transResources_.Update(old, &other), ERR_NXC_BAD_INDEX);  // moved
  // The listed resource is now other, so that is the one to remove; old left the list with the
  // update and can simply be deleted.
  EXPECT_EQ(pNIXO->RemoveTransRes(&other, 0), 0);
  delete old;
  NxTransactionResourceHandle().UpdateItem(&other);  // nothing for the null handle
}

// Uses a list of its own, apart from the root's. The first SetInvalid takes the count from 1 to 0;
// the second, and the Delete after it, find no valid item and are refused, so the count can't wrap
// below zero.
TEST_F(TransResHandle, CountsNeverFallBelowZeroAndTransactionsAreCounted) {
  NxTransResList list;
  FakeResource r;
  EXPECT_EQ(list.Insert(new NxTransResListItem(&r)), 0);
  EXPECT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(list.SetInvalid(&r), 0);
  EXPECT_EQ(list.SetInvalid(&r), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.Delete(&r), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.Contains(nullptr), 0);
  // Compares with the earlier number because the root's counter needn't start at 0.
  u32 before = pNIXO->transResources_.GetNumTransactions();
  pNIXO->IncrementNumTransactions();
  EXPECT_EQ(pNIXO->transResources_.GetNumTransactions(), before + 1);
}

// The reader loops over its own handle to the shared item while this thread invalidates it. Seeing
// the resource or null is fine at any moment; another pointer, or the resource again after null,
// counts as bad.
TEST_F(TransResHandle, ReadersRacingAnInvalidationSeeTheResourceOrNull) {
  FakeResource* r = MakeRegistered();
  NxTransactionResourceHandle h(r);
  std::atomic<bool> start{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    NxTransactionResourceHandle mine(h);
    // Waits until the main thread is about to remove the resource, so that the reads and the
    // invalidation are likely to overlap.
    while (!start.load()) {
    }
    bool sawNull = false;
    for (int i = 0; i < 20000; ++i) {
      // The three reads are separate, and the invalidation may fall between them, so each is
      // judged by itself: a resource followed by a null base is allowed.
      NxTransactionResource* seen = mine.GetTransactionResource();
      NxTransaction* t = mine.GetTransaction();
      NxBase* b = mine.GetBase();
      if (seen != nullptr && seen != r) bad.fetch_add(1);
      if (t != nullptr && t != &txn_) bad.fetch_add(1);
      if (b != nullptr && b != base_) bad.fetch_add(1);
      // Once invalid, an item never comes back.
      if (sawNull && seen != nullptr) bad.fetch_add(1);
      if (seen == nullptr) sawNull = true;
    }
  });
  start.store(true);
  EXPECT_EQ(pNIXO->RemoveTransRes(r, 0), 0);
  // The resource is deleted only after the join, so it exists for as long as the reader runs.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(h.GetTransactionResource(), nullptr);
  delete r;
}

// A closed base and a base that was never open look alike through GetBase, but not through IsNull:
// the first handle keeps its placeholder item, the second never gets one.
TEST_F(TransResHandle, ABaseHandleOfAClosedBaseReadsNull) {
  NxBaseHandle h(base_);
  EXPECT_EQ(h.GetBase(), base_);
  NxBaseHandle copy(h);
  NxBaseHandle assigned;
  assigned = copy;
  EXPECT_EQ(assigned.GetItem(), h.GetItem());
  EXPECT_EQ(pNIXO->UngetBase(base_), 0);  // closes: the item stays as a placeholder
  // Tells TearDown that the base has already been given back.
  base_ = nullptr;
  EXPECT_FALSE(h.IsNull());
  EXPECT_EQ(h.GetBase(), nullptr);
  EXPECT_EQ(assigned.GetBase(), nullptr);
  // A base that is not open gives the null handle.
  nxtest::FakeOf<NxBase> closed;
  NxBaseHandle none(&closed);
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(none.GetBase(), nullptr);
  none = static_cast<NxBase*>(nullptr);
  EXPECT_TRUE(none.IsNull());
}

// Builds two transactions one after the other in the same storage. An owner that compared nothing
// but addresses would take the second for the first, so it has to tell them apart by something
// more.
TEST(TransactionOwner, ATransactionAtAReusedAddressOwnsNothing) {
  alignas(NxTransaction) unsigned char storage[sizeof(NxTransaction)];
  auto* first = new (storage) NxTransaction();
  NxTransactionOwner owner(first);
  EXPECT_TRUE(owner.IsOwnedBy(first));
  first->~NxTransaction();
  auto* second = new (storage) NxTransaction();
  // Without equal addresses the checks below would pass for the wrong reason.
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_FALSE(owner.IsOwnedBy(second));
  EXPECT_NE(owner, NxTransactionOwner(second));
  second->~NxTransaction();
  // An owner made without a transaction counts as owned by null.
  EXPECT_TRUE(NxTransactionOwner().IsOwnedBy(nullptr));
  EXPECT_TRUE(NxTransactionOwner().IsNull());
}

}  // namespace
