// NxObject: the hook contract, the switch to the object's transaction,
// assignment, store and delete in batch and shadow resources, locks and
// watches, link counts and destruction, and the printable id.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <latch>
#include <thread>
#include <vector>

#include "inc/nxcallbackmgr.h"
#include "inc/nxcollectlist.h"
#include "inc/nxodmgbinding.h"
#include "inc/nxsynch.h"
#include "inc/nxstring.h"
#include "nxcore/test/dbapi/object_fixture.h"

using nxtest::AppItem;
using nxtest::ManagerCall;

namespace {

// AppItem objects go through their hooks and operations here while manager_ records what reaches
// it and answers with manager_.result, and admin_ records which ids the database was told to
// forget. An item has to be assigned before most of these checks mean something, because
// assignment gives it the base and the id that they compare. The manager keeps its calls and its
// answer between steps, so a test clears or resets them before it counts again.
class ObjectTest : public nxtest::ObjectWorld {
 protected:
  // A new object assigned to the base in the current transaction.
  void AssignItem(AppItem& item) { ASSERT_EQ(item.Assign(&base_), 0); }
  // Gives each transaction a resource of the base.
  void RegisterWithBase(std::initializer_list<NxTransaction*> transactions) {
    // ASSERT_EQ returns from this helper alone, so a failed registration marks the test as failed
    // but the test body goes on.
    for (NxTransaction* t : transactions) ASSERT_EQ(t->RegisterResource(&base_, nullptr, nullptr), 0);
  }
  // Begins a batch transaction (with a check point after `checkPoint`
  // objects when non-zero).
  void BeginBatch(u16 checkPoint = 0) {
    NxTransProps batch(0, 0, checkPoint);
    // The 1 expected here means that no transaction may be open on the base yet when a test calls
    // this helper.
    ASSERT_EQ(base_.BeginTransaction(&batch), 1);
    // A shadow resource would write at once and make the batch expectations fail later in a
    // confusing place, so the kind of resource is checked here.
    ASSERT_EQ(Resource()->IsShadow(), 0);
  }
};

// Store runs the Pre hook, then the manager, then the Post hook. A skip warning ends it with 0 and
// a negative answer ends it with that error, both before the manager. Otherwise a manager error
// wins over the hook, and a hook warning wins over a positive manager answer: 17 with 3 gives 17,
// 17 with ERR_NX_NOT_OPENED gives the error, and 0 with 3 gives 3.
TEST_F(ObjectTest, PreHookResultsDecideInnerStepPostHookAndResult) {
  struct Case {
    int pre;
    int inner;     // what the manager answers
    int result;
    bool called;   // the manager and the Post hook ran
  } cases[] = {
      {WRN_NX_SKIP_THIS, 0, 0, false},
      {-5, 0, -5, false},
      {0, 3, 3, true},
      {0, ERR_NX_NOT_OPENED, ERR_NX_NOT_OPENED, true},
      {17, 0, 17, true},
      {17, 3, 17, true},
      {17, ERR_NX_NOT_OPENED, ERR_NX_NOT_OPENED, true},
  };
  for (const Case& c : cases) {
    // A new item for each case starts with no recorded Post results, while the manager outlives
    // the loop and has its calls cleared by hand.
    AppItem item;
    AssignItem(item);
    item.pre = c.pre;
    manager_.result = c.inner;
    manager_.calls.clear();
    EXPECT_EQ(item.Store(NxFLAT), c.result) << c.pre << " " << c.inner;
    EXPECT_EQ(manager_.calls.size(), c.called ? 1u : 0u) << c.pre << " " << c.inner;
    if (c.called) {
      ASSERT_EQ(item.postResults.size(), 1u);
      EXPECT_EQ(item.postResults[0], c.result) << "the Post hook hears the final result";
      EXPECT_EQ(item.postUser, &item.userDatum) << "and the Pre hook's user data";
    } else {
      EXPECT_TRUE(item.postResults.empty());
    }
  }
}

// A skipped Remember adds no link and answers the unchanged count, here 1, not the skip warning.
// With the warning 17 the link is added and the count becomes 2, yet 17 is returned, so a positive
// result is not proof of the count.
TEST_F(ObjectTest, RememberSkippedAnswersTheCountAndAWarningWins) {
  AppItem item;
  item.preRemember = WRN_NX_SKIP_THIS;
  EXPECT_EQ(item.Remember(), 1);
  EXPECT_EQ(item.GetLinkCount(), 1u);
  item.preRemember = 17;
  EXPECT_EQ(item.Remember(), 17);
  EXPECT_EQ(item.GetLinkCount(), 2u);
  // The item lives on the stack, so the extra link is taken back before its destructor runs.
  item.SetLinkCount(1);
}

// Every operation that reaches the manager, run on an object of t2 while
// t1 is current.
struct Operation {
  // Compared letter by letter with the op that the manager records, which is why Lock and Unlock
  // are listed under LockWatch and UnLockWatch.
  const char* name;
  // The lambdas capture nothing, so they convert to this plain function pointer, and each builds
  // the lock it needs as a local that lives for the call.
  int (*run)(AppItem&);
};
const Operation kOperations[] = {
    {"Store", [](AppItem& i) { return i.Store(NxFLAT); }},
    {"Delete", [](AppItem& i) { return i.Delete(NxFLAT); }},
    {"Refresh", [](AppItem& i) { return i.Refresh(); }},
    {"LockWatch", [](AppItem& i) {
       NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
       return i.Lock(&lock, NxNIL_WATCHSPEC);
     }},
    {"UnLockWatch", [](AppItem& i) {
       NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
       return i.Unlock(&lock, NxNIL_WATCHSPEC);
     }},
};

// The item belongs to t2 while t1 is current. During the call the manager must see t2 and the
// resource of t2, and afterwards t1 must be current again, for the answer 0 and for the error -5
// alike. An error path that returned early without putting t1 back would be caught by the second
// answer.
TEST_F(ObjectTest, ByObjectTheObjectsTransactionIsCurrentForTheCallAndPutBackAfter) {
  pNIXO->transactionBehavior = NxTransactionByObject;
  NxTransaction t1;
  NxTransaction t2;
  RegisterWithBase({&t1, &t2});
  for (const Operation& op : kOperations) {
    for (int answer : {0, -5}) {
      AppItem item;
      ASSERT_EQ(item.Assign(&base_, &t2), 0) << op.name;
      EXPECT_EQ(pNIXO->CurrentTransaction(), nullptr) << "assignment puts back none";
      EXPECT_EQ(item.GetTransaction(), &t2);
      (void)pNIXO->SetCurrentTransaction(&t1);
      // Cleared after the assignment, so that the single call counted below is the one made by the
      // operation.
      manager_.calls.clear();
      manager_.result = answer;
      EXPECT_EQ(op.run(item), answer) << op.name;
      ASSERT_EQ(manager_.calls.size(), 1u) << op.name;
      EXPECT_EQ(manager_.calls[0].op, op.name);
      EXPECT_EQ(manager_.calls[0].current, &t2) << op.name;
      EXPECT_EQ(manager_.calls[0].resource, t2.GetResource(&base_)) << op.name;
      EXPECT_EQ(pNIXO->CurrentTransaction(), &t1) << op.name << " " << answer;
      // The manager answers 0 again before this item is destroyed and the next one is assigned, so
      // the -5 cannot leak into another round.
      manager_.result = 0;
      (void)pNIXO->SetCurrentTransaction(nullptr);
    }
  }
}

// With one transaction per thread there is no switch. An item assigned under t2 is refused while
// t1 is current, the manager hears nothing, and t1 stays current.
TEST_F(ObjectTest, OtherBehavioursRefuseAnObjectOfAnotherTransaction) {
  pNIXO->transactionBehavior = NxTransactionByThread;
  NxTransaction t1;
  NxTransaction t2;
  RegisterWithBase({&t1, &t2});
  (void)pNIXO->SetCurrentTransaction(&t2);
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  (void)pNIXO->SetCurrentTransaction(&t1);
  manager_.calls.clear();
  for (const Operation& op : kOperations) {
    EXPECT_EQ(op.run(item), ERR_NX_TRANSACTION_NOT_CURRENT) << op.name;
    EXPECT_EQ(pNIXO->CurrentTransaction(), &t1);
  }
  // After this check t2 is made current again, so the item is destroyed under the transaction it
  // was assigned in.
  EXPECT_TRUE(manager_.calls.empty());
  (void)pNIXO->SetCurrentTransaction(&t2);
}

// In these rows a transaction may be passed only by object, and then only while the root has none
// current. By thread the root must have a current one and nothing may be passed. By base the plain
// call without either succeeds. The eight rows run for two class numbers, which makes sixteen
// assignments.
TEST_F(ObjectTest, AssignmentMustFitTheTransactionBehaviour) {
  NxTransaction given;
  RegisterWithBase({&given});
  struct Case {
    NxTransactionBehavior behaviour;
    bool passTransaction;
    bool rootHasCurrent;
    int result;
  } cases[] = {
      {NxTransactionByBase, false, false, 0},
      {NxTransactionByBase, true, false, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByThread, false, true, 0},
      {NxTransactionByThread, false, false, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByThread, true, true, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByObject, true, false, 0},
      {NxTransactionByObject, false, false, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
      {NxTransactionByObject, true, true, ERR_NX_TRANSACTION_WRONG_BEHAVIOUR},
  };
  for (const Case& c : cases) {
    pNIXO->transactionBehavior = c.behaviour;
    (void)pNIXO->SetCurrentTransaction(c.rootHasCurrent ? &given : nullptr);
    for (u16 number : {nxtest::kAppItemClass, u16{5}}) {
      AppItem item(number);
      // A dictionary class is assigned whatever the behaviour, but a
      // transaction can only be made current by object.
      int expected = c.result;
      if (number == 5) {
        // Passing a transaction asks for a switch only when the root has none current. By thread
        // with both given, class 5 therefore expects 0 where the application class expects the
        // wrong behaviour error. By base with one passed and none current, class 5 expects
        // ERR_NX_TRANSACTION_NOT_CURRENT.
        const bool switches = c.passTransaction && !c.rootHasCurrent;
        expected = switches && c.behaviour != NxTransactionByObject
                       ? ERR_NX_TRANSACTION_NOT_CURRENT
                       : 0;
      }
      EXPECT_EQ(item.Assign(&base_, c.passTransaction ? &given : nullptr), expected)
          << c.behaviour << " " << c.passTransaction << " " << c.rootHasCurrent << " " << number;
      // Base and id go together: a refused assignment must leave neither, a successful one must
      // set both.
      EXPECT_EQ(item.GetBase() != nullptr, expected == 0);
      EXPECT_EQ(item.GetObjId().IsNull(), expected != 0);
    }
    (void)pNIXO->SetCurrentTransaction(nullptr);
  }
}

TEST_F(ObjectTest, AssignmentGivesAnIdOnceAndUnAssignMakesTheObjectTransient) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  const NxObjId first = item.GetObjId();
  EXPECT_FALSE(first.IsNull());
  EXPECT_EQ(InSpace(Resource(), first), &item);
  EXPECT_EQ(item.Assign(&base_), ERR_NX_ALREADY_ASSIGNED);
  // The existing assignment is checked before the base, so even a null base answers
  // ERR_NX_ALREADY_ASSIGNED. A transient item gets ERR_NX_NOT_ASSIGNED for the same call.
  EXPECT_EQ(item.Assign(nullptr), ERR_NX_ALREADY_ASSIGNED);
  NxObjId other;
  other.L = 77;
  EXPECT_EQ(item.AssignWithObjectId(other, &base_), ERR_NX_ALREADY_ASSIGNED);
  // The refused id with L 77 must not have replaced the first one, or the object space would still
  // list the item under an id it no longer carries.
  EXPECT_TRUE(item.GetObjId() == first);

  EXPECT_EQ(item.UnAssign(), 0);
  EXPECT_EQ(item.GetBase(), nullptr);
  EXPECT_TRUE(item.GetObjId().IsNull());
  EXPECT_EQ(InSpace(Resource(), first), nullptr);
  // UnAssign of an object that is already transient succeeds, so callers need not test for it
  // first.
  EXPECT_EQ(item.UnAssign(), 0);

  ASSERT_EQ(item.Assign(&base_), 0);
  // An id saved before UnAssign must not be used to find the item later, since assigning it again
  // hands out a different one.
  EXPECT_FALSE(item.GetObjId() == first) << "a new identity";
  EXPECT_EQ(InSpace(Resource(), item.GetObjId()), &item);

  // AssignWithObjectId takes the caller's id as it is, H as well as L, and enters the object in
  // the space under exactly that id.
  AppItem named;
  NxObjId id;
  id.L = 4242;
  id.H = 1;
  ASSERT_EQ(named.AssignWithObjectId(id, &base_), 0);
  EXPECT_TRUE(named.GetObjId() == id);
  EXPECT_EQ(InSpace(Resource(), id), &named);
}

// Each step takes away one more thing that Assign needs, and the order matters because an earlier
// failure would hide a later one. That is why the administration is put back before the default
// transaction is exchanged. Whatever the failure, the item must not keep a half set base or id.
TEST_F(ObjectTest, AssignmentFailuresLeaveTheObjectTransient) {
  AppItem item;
  EXPECT_EQ(item.Assign(nullptr), ERR_NX_NOT_ASSIGNED);
  base_.SetAdmin(nullptr);
  EXPECT_EQ(item.Assign(&base_), ERR_NX_NOT_ASSIGNED);
  base_.SetAdmin(&admin_);
  // A default transaction without a resource of this base.
  delete base_.SetDefaultTransaction(new NxTransaction());
  // The new default transaction had no RegisterResource for this base, so the assignment finds no
  // resource to work in and gives up.
  EXPECT_EQ(item.Assign(&base_), ERR_NX_TRANSACTION_NOT_ASSIGNED);
  EXPECT_EQ(item.GetBase(), nullptr);
  ASSERT_EQ(base_.Close(), 0);
  // The default transaction still lacks a resource, yet the answer is now ERR_NX_NOT_OPENED, so
  // the open state is tested before the transaction.
  EXPECT_EQ(item.Assign(&base_), ERR_NX_NOT_OPENED);
  EXPECT_EQ(item.GetBase(), nullptr);
  EXPECT_TRUE(item.GetObjId().IsNull());
}

// The latch lets both threads go at the same moment, and fifty rounds with a new item give the two
// calls many chances to overlap. Exactly one call may succeed, and the other must hear that the
// item is already assigned.
TEST_F(ObjectTest, TwoThreadsAssigningOneObjectLeaveTheWinnersIdentity) {
  for (int round = 0; round < 50; ++round) {
    AppItem item;
    std::latch start(2);
    // Both start at 1, which is neither accepted outcome, so a result that was not written would
    // fail the check.
    std::atomic<int> results[2] = {1, 1};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      // The index is captured by value because the loop changes k while the thread may still be
      // starting. Everything else is captured by reference and outlives the threads, since they
      // are joined inside the same round.
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        results[k] = item.Assign(&base_);
      });
    }
    for (std::thread& t : threads) t.join();
    const int a = results[0];
    const int b = results[1];
    ASSERT_TRUE((a == 0 && b == ERR_NX_ALREADY_ASSIGNED) || (b == 0 && a == ERR_NX_ALREADY_ASSIGNED))
        << a << " " << b;
    ASSERT_FALSE(item.GetObjId().IsNull());
    // If the loser had overwritten the id after the winner entered the item in the space, this
    // lookup would not find the item.
    EXPECT_EQ(InSpace(Resource(), item.GetObjId()), &item);
  }
}

// In a batch transaction Store puts the object on the resource's list of stored objects and calls
// no manager. A deep store is reduced to a flat one and says so with a warning. A lock passed
// along with the store is refused, so the caller has to ask for it with a separate Lock.
TEST_F(ObjectTest, StoreInABatchTransactionOnlyNotesTheObject) {
  BeginBatch();
  AppItem item;
  AssignItem(item);
  EXPECT_EQ(item.Store(NxDEEP), WRN_NX_OBJECT_STORED_FLAT);
  EXPECT_EQ(item.Store(NxFLAT), 0);
  EXPECT_TRUE(manager_.calls.empty()) << "noted for the commit, not written";
  // Find gives a position, so 0 is a hit and a negative value means absent.
  EXPECT_GE(Resource()->GetStoredObjects().Find(&item), 0);
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  EXPECT_EQ(item.Store(NxFLAT, &lock), ERR_NX_BATCH_TRANS_NOT_ALLOWED);
  EXPECT_EQ(item.Lock(&lock, NxNIL_WATCHSPEC), 0) << "a lock alone goes to the manager";
  (void)base_.AbortTransaction();
}

// Here the manager is called during Store itself and gets the depth as asked, so a deep store
// answers 0 where a batch transaction gives the flat warning.
TEST_F(ObjectTest, StoreInAShadowTransactionWritesAtOnce) {
  AppItem item;
  AssignItem(item);
  ASSERT_EQ(base_.BeginTransaction(nullptr), 1);
  EXPECT_EQ(item.Store(NxDEEP), 0);
  ASSERT_EQ(manager_.calls.size(), 1u);
  EXPECT_EQ(manager_.calls[0].depth, NxDEEP);
  (void)base_.AbortTransaction();
}

// With a check point after one object the very first Store reaches the limit, and its result
// carries the check point's warning instead of 0. Callers must not treat this positive value as a
// failure.
TEST_F(ObjectTest, ACheckPointOfTheBatchLevelIsReported) {
  BeginBatch(1);
  AppItem item;
  AssignItem(item);
  EXPECT_EQ(item.Store(NxFLAT), WRN_NX_CHECKPOINT_COMMITTED);
  (void)base_.AbortTransaction();
}

TEST_F(ObjectTest, DeleteRefusesTransientObjectsAndClearsTheLocatorAfterAnImmediateDelete) {
  AppItem transient;
  EXPECT_EQ(transient.Delete(), ERR_NX_NOT_ASSIGNED);
  AppItem item;
  AssignItem(item);
  NxObjId id = item.GetObjId();
  // GetObjId was copied into id, so setting B here does not touch the item. The item gets the
  // locator by being unassigned and then assigned again with this id.
  id.B = 7;
  item.SetLinkCount(1);
  // The object as the store left it: a locator in B.
  ASSERT_EQ(item.UnAssign(), 0);
  ASSERT_EQ(item.AssignWithObjectId(id, &base_), 0);
  ASSERT_EQ(item.GetObjId().B, 7u);
  manager_.result = ERR_NX_NOT_OPENED;
  EXPECT_EQ(item.Delete(), ERR_NX_NOT_OPENED);
  EXPECT_EQ(item.GetObjId().B, 7u) << "a failed delete keeps the locator";
  manager_.result = 0;
  EXPECT_EQ(item.Delete(), 0);
  EXPECT_EQ(item.GetObjId().B, 0u);
  // Only the locator B goes back to 0 after the delete, while L and H still tell which object it
  // was.
  EXPECT_EQ(item.GetObjId().L, id.L);
  EXPECT_EQ(item.GetObjId().H, id.H);
}

TEST_F(ObjectTest, DeleteInABatchTransactionIsFlatUnlessTheSwitchAllowsDepth) {
  BeginBatch();
  AppItem item;
  AssignItem(item);
  EXPECT_EQ(item.Delete(NxDEEP), WRN_NX_OBJECT_DELETED_FLAT);
  // The switch is a global that Delete consults on the call, so the same deep delete that was just
  // reduced to a flat one now answers 0.
  NxRoot_batchTxnDeepDelete = 1;
  EXPECT_EQ(item.Delete(NxDEEP), 0);
  // Neither of the two deletes reached the manager, with or without the switch.
  EXPECT_TRUE(manager_.calls.empty());
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  EXPECT_EQ(item.Delete(NxFLAT, &lock), ERR_NX_BATCH_TRANS_NOT_ALLOWED);
  (void)base_.AbortTransaction();
}

TEST_F(ObjectTest, AWatchWithoutOriginMakesTheObjectItsOwnOriginAndCallback) {
  AppItem item;
  AssignItem(item);
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  ASSERT_EQ(item.Watch(&watch), 0);
  ASSERT_EQ(manager_.calls.size(), 1u);
  // This refers into manager_.calls, so it must not be used after the clear further down.
  const ManagerCall& call = manager_.calls[0];
  EXPECT_EQ(call.op, "LockWatch");
  EXPECT_EQ(call.lock, nullptr) << "a watch alone asks for no lock";
  ASSERT_TRUE(call.hadWatch);
  EXPECT_EQ(call.originSet, 1);
  EXPECT_TRUE(call.watch.originid.oid == item.GetObjId());
  EXPECT_EQ(call.watch.originid.clid.classNumber, nxtest::kAppItemClass);
  EXPECT_EQ(call.watch.target.pCallback, &item);
  // The origin and callback were filled in on a specification other than the caller's, so the
  // caller can pass the same one for another object without carrying over this item's id.
  EXPECT_TRUE(watch.originid.IsInvalidOriginId()) << "the caller's specification is untouched";

  // A watch that names its origin keeps it and its callback.
  NxWatchSpec named(NxWATCH_UPDATE, NxFLAT);
  // An origin with L 5 and class 300 is different from the item, so an overwrite by the item's own
  // id would show. The item does not offer itself as callback either, and the target stays unset.
  named.originid.oid.L = 5;
  named.originid.clid.classNumber = 300;
  manager_.calls.clear();
  ASSERT_EQ(item.Watch(&named), 0);
  ASSERT_EQ(manager_.calls.size(), 1u);
  EXPECT_EQ(manager_.calls[0].originSet, 0);
  EXPECT_EQ(manager_.calls[0].watch.originid.oid.L, 5u);
  EXPECT_FALSE(manager_.calls[0].watch.target.IsSet());

  // Neither lock nor watch in effect: nothing to ask.
  manager_.calls.clear();
  EXPECT_EQ(item.Lock(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_TRUE(manager_.calls.empty());
}

// At NxOBJ_MAX_LINKCOUNT a further Remember is refused and the count stays put instead of wrapping
// around. At the other end, Forget on a count of 0 answers -1, leaves 0 and does not destroy the
// item, which matters here because it is on the stack.
TEST_F(ObjectTest, RememberStopsAtTheLargestCount) {
  AppItem item;
  item.SetVisited();
  item.SetLinkCount(NxOBJ_MAX_LINKCOUNT);
  EXPECT_EQ(item.Remember(), ERR_NX_LINKCOUNT_TOO_HIGH);
  EXPECT_EQ(item.GetLinkCount(), NxOBJ_MAX_LINKCOUNT);
  EXPECT_TRUE(item.IsVisited()) << "SetLinkCount keeps the marks";
  item.SetLinkCount(0);
  EXPECT_EQ(item.Forget(), -1);
  EXPECT_EQ(item.GetLinkCount(), 0u);
  item.SetLinkCount(1);
}

TEST_F(ObjectTest, TheLastForgetDeactivatesDropsCallbacksLeavesTheSpaceAndDestroys) {
  bool destroyed = false;
  // The item is on the heap because its last Forget deletes it. The flag belongs to the test,
  // since the item cannot be asked after that.
  auto* item = new AppItem(nxtest::kAppItemClass, &destroyed);
  ASSERT_EQ(item->Assign(&base_), 0);
  const NxObjId id = item->GetObjId();
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  // The watch is registered directly with the manager and names the item both as origin and as
  // callback target, which gives the one registration counted below.
  watch.target.Set(item);
  watch.originid.oid = id;
  watch.originid.clid.classNumber = nxtest::kAppItemClass;
  ASSERT_EQ(manager_.RegisterWatch(&watch, Resource()), 0);
  ASSERT_TRUE(item->IsRegistered());
  ASSERT_EQ(GetTargetObjectNum(), 1u);
  // The item was made with one link. Remember makes two, the first Forget goes back to one and
  // must release nothing, and the second reaches 0 and destroys the item.
  EXPECT_EQ(item->Remember(), 2);
  EXPECT_EQ(item->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(InSpace(Resource(), id), item);
  EXPECT_TRUE(admin_.forgotten.empty());
  EXPECT_EQ(item->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(InSpace(Resource(), id), nullptr);
  // Both the last Forget and the destructor could report the id, so the list must hold it exactly
  // once.
  EXPECT_EQ(admin_.forgotten, (std::vector<u32>{id.L})) << "the database forgets it once";
  EXPECT_EQ(GetTargetObjectNum(), 0u) << "the object's watch registrations went with it";
}

// A plain delete skips Forget, so here the destructor alone has to take the object out of the
// space and tell the database.
TEST_F(ObjectTest, AnObjectDestroyedWithoutForgetIsForgottenByTheDatabaseOnce) {
  bool destroyed = false;
  auto* item = new AppItem(nxtest::kAppItemClass, &destroyed);
  ASSERT_EQ(item->Assign(&base_), 0);
  const NxObjId id = item->GetObjId();
  ASSERT_EQ(InSpace(Resource(), id), item);
  delete item;
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(InSpace(Resource(), id), nullptr);
  EXPECT_EQ(admin_.forgotten, (std::vector<u32>{id.L}));
}

TEST_F(ObjectTest, ForgettingAStoredObjectReleasesItsLockThroughUnlock) {
  AppItem item;
  AssignItem(item);
  EXPECT_EQ(item.Remember(), 2);
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  manager_.result = ERR_NX_NOT_OPENED;
  // The negative result is the error of the unlock, not a count. The link is gone by then, so a
  // caller who repeated Forget because of the error would drop a second one.
  EXPECT_EQ(item.Forget(&lock, NxNIL_WATCHSPEC), ERR_NX_NOT_OPENED);
  EXPECT_EQ(item.GetLinkCount(), 1u) << "the link goes even when the release fails";
  ASSERT_EQ(manager_.calls.size(), 1u);
  EXPECT_EQ(manager_.calls[0].op, "UnLockWatch");
}

TEST_F(ObjectTest, ConcurrentRememberAndForgetKeepTheExactCount) {
  bool destroyed = false;
  auto* item = new AppItem(nxtest::kAppItemClass, &destroyed);
  ASSERT_EQ(item->Assign(&base_), 0);
  constexpr int kThreads = 8;
  constexpr int kPairs = 10000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPairs; ++i) {
        // The link made at creation is held throughout, so with eight threads the count moves
        // between 1 and 9. A correct Remember therefore answers at least 2 and a correct Forget at
        // least 1. A lost update among the 80000 pairs would show here or in the final count.
        if (item->Remember() < 2) ++failures;
        if (item->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 1) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(item->GetLinkCount(), 1u);
  // With the threads joined, the creation link is the last one, so this Forget must destroy the
  // item.
  EXPECT_EQ(item->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_TRUE(destroyed);
}

TEST_F(ObjectTest, TheIdPrintsWithAndWithoutABase) {
  NxObjId id;
  id.H = 3;
  id.L = 1000;
  id.B = 7;
  NxPtr2SurrTuple* tuple = nullptr;
  NxObject unbound(nullptr, &id, tuple);
  NxString text;
  EXPECT_EQ(unbound.GetInfo(&text), 0);
  // The order is H, L and B: 3, 1000 and 7 print as (3-1000#7), and without a base nothing is put
  // in front.
  EXPECT_STREQ(text.StrGet(), "(3-1000#7)");
  // A null string is accepted and answers 0.
  EXPECT_EQ(unbound.GetInfo(nullptr), 0);
}

TEST_F(ObjectTest, TheLoadingConstructorRegistersTheObjectWithTheManager) {
  NxObjId id;
  id.L = 555;
  NxPtr2SurrTuple* tuple = nullptr;
  NxObject loaded(&base_, &id, tuple);
  // The tuple is an output of the constructor: it was null before and now points to the entry that
  // leads from the id to this object.
  ASSERT_NE(tuple, nullptr);
  EXPECT_EQ(tuple->object, &loaded);
  EXPECT_EQ(loaded.GetBase(), &base_);
  EXPECT_EQ(loaded.GetObjId().L, 555u);

  NxPtr2SurrTuple* fresh = nullptr;
  // A null id asks for a new object, so the id comes from the tuple instead of from the caller.
  NxObject made(&base_, nullptr, fresh);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(made.GetObjId() == fresh->oid) << "a new object takes the id handed out";
}

// The queries fail in different ways on a transient item: MarkModified misses a resource, Load and
// MakeReadConsistent miss the assignment, and IsStored simply answers 0. Once assigned,
// MakeReadConsistent still refuses until a transaction has begun.
TEST_F(ObjectTest, QueriesWithoutBaseOrTransaction) {
  AppItem item;
  EXPECT_EQ(item.MarkModified(), ERR_NX_TRANSACTION_NO_RESOURCE);
  EXPECT_EQ(item.Load(), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(item.MakeReadConsistent(), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(item.IsStored(), 0);
  AssignItem(item);
  EXPECT_EQ(item.MakeReadConsistent(), ERR_NX_INCOMPATIBLE_TRANSACTION);
  admin_.stored = 1;
  EXPECT_EQ(item.IsStored(), 1);
  EXPECT_TRUE(admin_.lastRef.oid == item.GetObjId());
  ASSERT_EQ(base_.BeginTransaction(nullptr), 1);
  EXPECT_EQ(item.MakeReadConsistent(), 0);
  // The second call finds the item already in the set and adds no link, so the count is 1 plus 1.
  EXPECT_EQ(item.MakeReadConsistent(), 0);
  EXPECT_EQ(item.GetLinkCount(), 2u) << "the read-consistent set holds one link";
  (void)base_.AbortTransaction();
  item.SetLinkCount(1);
}

TEST_F(ObjectTest, BindingCollectBracketsNeedABaseAndEndWithoutAListQuietly) {
  EXPECT_EQ(NxODMGBindingInterface::EndCollectAll(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(NxODMGBindingInterface::EndCollectLock(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // Start accepts a null base and answers 0, while the End calls report it as an illegal
  // parameter.
  EXPECT_EQ(NxODMGBindingInterface::StartCollectAll(nullptr), 0);
  // A resource that never collected.
  EXPECT_EQ(NxODMGBindingInterface::EndCollectAll(&base_), 0);
  ASSERT_EQ(Resource()->MakeCollectListTable(), 0);
  // The table exists now but holds no list, and an End without a Start is still quiet.
  EXPECT_EQ(NxODMGBindingInterface::EndCollectWatch(&base_), 0);

  EXPECT_EQ(NxODMGBindingInterface::StartCollectAll(&base_), 0);
  EXPECT_EQ(NxODMGBindingInterface::StartCollectLock(&base_), 0);
  NxCollectList* list = Resource()->GetCollectList(nullptr, 0);
  ASSERT_NE(list, nullptr);
  // Collecting everything and collecting locks share one list, so the two starts nest to a depth
  // of 2 and need two ends.
  EXPECT_EQ(list->GetDepth(), 2);
  EXPECT_EQ(NxODMGBindingInterface::EndCollectAll(&base_), 0) << "an inner end sends nothing";
  EXPECT_EQ(list->GetDepth(), 1);
  (void)NxODMGBindingInterface::EndCollectAll(&base_);  // the outermost end asks the administration
  EXPECT_EQ(list->GetDepth(), 0);
}

TEST_F(ObjectTest, BindingSectionsAcceptNullAndDeletesNeedTheirTarget) {
  NxODMGBindingInterface::BeginCritSect(nullptr);
  NxODMGBindingInterface::ExitCritSect(nullptr);
  NxODMGBindingInterface::DeleteCritSect(nullptr);
  NxCritSect* cs = NxODMGBindingInterface::CreateCritSect("binding");
  ASSERT_NE(cs, nullptr);
  NxODMGBindingInterface::BeginCritSect(cs);
  NxODMGBindingInterface::ExitCritSect(cs);
  NxODMGBindingInterface::DeleteCritSect(cs);

  AppItem item;
  AssignItem(item);
  // The object has a base of its own, but the base argument is what counts, and null is refused.
  EXPECT_EQ(NxODMGBindingInterface::DeleteODMGObject(nullptr, &item, 1), ERR_NX_ILLEGAL_PARAMETER);
  NxRef ref;
  (void)item.GetRef(ref);
  EXPECT_EQ(NxODMGBindingInterface::DeleteRef(ref, NxFLAT, nullptr, nullptr, nullptr, 0),
            ERR_NX_ILLEGAL_PARAMETER);
  // With a base the delete goes to the manager in the base's current resource, with the asked
  // depth passed on.
  EXPECT_EQ(NxODMGBindingInterface::DeleteRef(ref, NxDEEP, &base_, nullptr, nullptr, 0), 0);
  ASSERT_EQ(manager_.calls.size(), 1u);
  EXPECT_EQ(manager_.calls[0].op, "Delete");
  EXPECT_EQ(manager_.calls[0].resource, Resource());
  EXPECT_EQ(manager_.calls[0].depth, NxDEEP);
}

TEST(NxObjectIdentity, AddressPointOfUserAndOtherClasses) {
  NxObject object;
  EXPECT_EQ(object.GetAddressPoint(NxObject::ClassIdentifier), &object);
  EXPECT_EQ(object.GetAddressPoint(NxClassIdentifier(0, 50, nullptr)), &object);
  // An identifier that does not fit the object gives null, so the result has to be checked before
  // use.
  EXPECT_EQ(object.GetAddressPoint(NxClassIdentifier(1, 200, nullptr)), nullptr);
  EXPECT_EQ(object.cast2NxObject(), &object);
  EXPECT_EQ(object.Cast2d_Object(), nullptr);
}

TEST(NxObjectMetaType, WithoutBaseTheSentinelIsCachedAndNoMetaType) {
  NxObject object;
  // The handle is the address of a sentinel and not null, so a null test on it cannot tell that
  // the type is missing. GetMetaType turns the sentinel into a null pointer.
  EXPECT_EQ(object.GetMetaTypeHandle(), &_NxNoMetaTypeHandle);
  EXPECT_EQ(object.GetMetaType(), nullptr);
  EXPECT_EQ(object.GetClassId().classNumber, 0);
}

}  // namespace
