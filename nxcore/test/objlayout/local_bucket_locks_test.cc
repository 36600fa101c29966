// Class-level locks and watches of the local bucket: use counts, the
// summaries that class and object locks are tested against, the class
// tree walk with its roll-back, watch removal by covering watches, the
// notification of class watches, and the clients' class rights.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxbuffer.h"
#include "inc/nxconfig.h"
#include "inc/nxexcept.h"
#include "inc/nxlockdesc.h"
#include "inc/nxnote.h"
#include "inc/nxrights.h"
#include "inc/nxsmpio.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

using Txn = BucketTxn;
using Receiver = NoteReceiver;

// Tests pass the same descriptor to AddLock and later to DelLock, so mode, depth and owner match
// on both calls. The owner is given as the address of the transaction inside t, and the same
// address is what IsOwnedBy is asked about later.
NxLockDesc ClassLock(const Txn& t, NxLockMode mode, NxDepthMode depth = NxFLAT) {
  return NxLockDesc(NxLockSpec(mode, depth), &t.txn, NxLK_NO_CLIENT, nullptr);
}

NxLockEntry ObjLock(const Txn& t, NxLockMode mode) {
  return NxLockEntry(&t.txn, mode, NxLK_NO_CLIENT, 0);
}

// The reference is left default because the watch is meant for the whole class: notifications
// about object 5 or object 1 of the class still reach it.
NxWatchDesc ClassWatch(const Txn& t, NxWatchMode mode) {
  return NxWatchDesc(NxWatchSpec(mode, NxFLAT), &t.txn, NxRef());
}

// Two transactions, a_ and b_, work on one database base, so each test can set one against the
// other on the same bucket. Notes raised by the bucket end up in receiver_, which the constructor
// installs in base_. All three members are built from base_, which the inherited fixture
// constructs first.
class ClassLocks : public LocalBucketTest {
 protected:
  ClassLocks() {
    cls_ = Class("Person", 100);
    bucket_ = Bucket(cls_);
    base_.SetExcept(&receiver_);
  }
  // base_ belongs to the base fixture and outlives receiver_. Clearing the pointer in the
  // destructor body, before the members are destroyed, keeps base_ from holding the address of a
  // dead receiver.
  ~ClassLocks() override { base_.SetExcept(nullptr); }

  NxMetaPersClass* cls_;
  NxLocalBucket* bucket_;
  Txn a_{&base_};
  Txn b_{&base_};
  Receiver receiver_{&base_};
};

// Adding an equal lock raises the count of the existing entry. Two adds give one entry with count
// 2, the first DelLock leaves the entry in place, the second drops it and resets the summary to
// NxLK_NONE, and a third finds nothing to remove.
TEST_F(ClassLocks, EqualLocksShareOneEntryUntilTheLastRemoval) {
  NxLockDesc lock = ClassLock(a_, NxLK_READvWRITE);
  EXPECT_EQ(bucket_->AddLock(&lock), 0);
  EXPECT_EQ(bucket_->AddLock(&lock), 0);
  ASSERT_EQ(bucket_->GetClassLocks().size(), 1u);
  EXPECT_EQ(bucket_->GetClassLocks()[0].count, 2u);
  EXPECT_EQ(bucket_->GetMaxClassLock().mode, NxLK_READvWRITE);

  EXPECT_EQ(bucket_->DelLock(&lock), 0);
  EXPECT_EQ(bucket_->GetClassLocks().size(), 1u);
  EXPECT_EQ(bucket_->DelLock(&lock), 0);
  EXPECT_TRUE(bucket_->GetClassLocks().empty());
  EXPECT_EQ(bucket_->GetMaxClassLock().mode, NxLK_NONE);
  EXPECT_EQ(bucket_->DelLock(&lock), ERR_NX_NOT_LOCKED);
}

// Removing the strongest lock has to recompute the summary from what is left. With READvDELETE and
// WRITEvWRITE held, the summary is WRITEvWRITE; once that goes it falls back to READvDELETE, and
// it still has to name A as owner, since conflicts are judged between different owners.
TEST_F(ClassLocks, TheSummaryFollowsTheStrongestRemainingLock) {
  NxLockDesc weak = ClassLock(a_, NxLK_READvDELETE);
  NxLockDesc strong = ClassLock(a_, NxLK_WRITEvWRITE);
  ASSERT_EQ(bucket_->AddLock(&weak), 0);
  ASSERT_EQ(bucket_->AddLock(&strong), 0);
  EXPECT_EQ(bucket_->GetMaxClassLock().mode, NxLK_WRITEvWRITE);
  EXPECT_EQ(bucket_->DelLock(&strong), 0);
  EXPECT_EQ(bucket_->GetMaxClassLock().mode, NxLK_READvDELETE);
  EXPECT_TRUE(bucket_->GetMaxClassLock().owner.IsOwnedBy(&a_.txn));
}

TEST_F(ClassLocks, ClassAndObjectLocksOfTwoTransactionsRefuseEachOther) {
  // B's class lock refuses A's object lock; A's own class lock does not.
  NxLockDesc bClass = ClassLock(b_, NxLK_WRITEvWRITE);
  ASSERT_EQ(bucket_->AddLock(&bClass), 0);
  NxLockEntry aObject = ObjLock(a_, NxLK_READvWRITE);
  EXPECT_EQ(bucket_->AddObjLock(&aObject), ERR_NX_CLASS_LOCKED);
  // The same mode that A was refused is granted to B, because the class lock in the way is B's
  // own.
  NxLockEntry bObject = ObjLock(b_, NxLK_READvWRITE);
  EXPECT_EQ(bucket_->AddObjLock(&bObject), 0);
  EXPECT_EQ(bucket_->DelObjLock(&bObject), 0);
  EXPECT_EQ(bucket_->DelLock(&bClass), 0);

  // A's object locks refuse B's class lock and nothing is added.
  ASSERT_EQ(bucket_->AddObjLock(&aObject), 0);
  // The two refusals differ in their code: a class lock in the way of an object lock gives
  // ERR_NX_CLASS_LOCKED, while object locks in the way of a class lock give ERR_NX_ACCESS_DENIED.
  EXPECT_EQ(bucket_->AddLock(&bClass), ERR_NX_ACCESS_DENIED);
  EXPECT_TRUE(bucket_->GetClassLocks().empty());
  // Mode and depth equal those of the refused lock of B. Just the owner differs, so this shows
  // that a transaction's object locks do not stand in the way of its own class lock.
  NxLockDesc aClass = ClassLock(a_, NxLK_WRITEvWRITE);
  EXPECT_EQ(bucket_->AddLock(&aClass), 0);

  EXPECT_EQ(bucket_->DelObjLock(&aObject), 0);
  // The single use was given back by the call before, so a second removal must report an error
  // instead of counting below zero.
  EXPECT_EQ(bucket_->DelObjLock(&aObject), ERR_NX_NOT_LOCKED);
}

TEST_F(ClassLocks, TheObjectLockSummaryIsTheLargestModeCounted) {
  // A transaction-internal write lock sits above EXCLUSIVE in the mode
  // index; the summary must still be EXCLUSIVE, or a class lock that
  // EXCLUSIVE refuses would be granted.
  struct Case {
    // Locks are added in this order. The first two cases hold the same pair in opposite orders, so
    // a summary that simply kept the latest lock would fail one of them.
    std::vector<NxLockMode> added;
    NxLockMode removed;
    NxLockMode summary;
    // The summary once a single use of the removed mode is gone. In the last case READvWRITE was
    // counted twice, so one removal leaves it unchanged; in the first, losing EXCLUSIVE brings the
    // summary down to TRANSACT_WRITE.
    NxLockMode afterRemoval;
  };
  const Case cases[] = {
      {{NxLK_TRANSACT_WRITE, NxLK_EXCLUSIVE}, NxLK_EXCLUSIVE, NxLK_EXCLUSIVE, NxLK_TRANSACT_WRITE},
      {{NxLK_EXCLUSIVE, NxLK_TRANSACT_WRITE}, NxLK_TRANSACT_WRITE, NxLK_EXCLUSIVE, NxLK_EXCLUSIVE},
      {{NxLK_TRANSACT_DELETE, NxLK_DELETEvREAD}, NxLK_DELETEvREAD, NxLK_DELETEvREAD,
       NxLK_TRANSACT_DELETE},
      {{NxLK_READvWRITE, NxLK_READvWRITE}, NxLK_READvWRITE, NxLK_READvWRITE, NxLK_READvWRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    for (NxLockMode m : c.added) {
      NxLockEntry e = ObjLock(a_, m);
      ASSERT_EQ(bucket_->AddObjLock(&e), 0);
    }
    EXPECT_EQ(bucket_->GetMaxObjLock().mode, c.summary);
    // The strongest mode is kept in two places, for the bucket as a whole and in the owner's own
    // entry, and both have to agree.
    EXPECT_EQ(bucket_->GetClientObjectLocks().at(0).mode, c.summary);
    NxLockEntry removed = ObjLock(a_, c.removed);
    ASSERT_EQ(bucket_->DelObjLock(&removed), 0);
    EXPECT_EQ(bucket_->GetMaxObjLock().mode, c.afterRemoval);
    // Each case adds two locks and removes one, so one is still held here. Cleaning up by
    // transaction empties the bucket, or the leftover would count in the next case's summary.
    EXPECT_EQ(bucket_->CleanLockWatch(&a_.txn), 0);
    EXPECT_TRUE(bucket_->GetClientObjectLocks().empty());
  }
  // This shows what the summary is for: B's class lock is tested against it, not against each
  // object lock. A summary of TRANSACT_WRITE would let READvDELETE through although A also holds
  // EXCLUSIVE.
  NxLockEntry write = ObjLock(a_, NxLK_TRANSACT_WRITE);
  NxLockEntry exclusive = ObjLock(a_, NxLK_EXCLUSIVE);
  ASSERT_EQ(bucket_->AddObjLock(&write), 0);
  ASSERT_EQ(bucket_->AddObjLock(&exclusive), 0);
  NxLockDesc readOnly = ClassLock(b_, NxLK_READvDELETE);  // TRANSACT_WRITE alone allows it
  EXPECT_EQ(bucket_->AddLock(&readOnly), ERR_NX_ACCESS_DENIED);
}

TEST_F(ClassLocks, ExclusiveIsRefusedWhileObjectsOfTheClassTreeAreInUse) {
  NxMetaPersClass* derived = Class("Student", 101);
  // The classes are linked in both directions: the base lists the subclass by handle, and the
  // subclass gets an inherit entry with the base's handle and name.
  ASSERT_EQ(cls_->AppendDerived(derived->GetHandle()), 0);
  auto* inherit = new NxInherit();
  inherit->SetHandle(cls_->GetHandle());
  inherit->SetClassName(cls_->GetTypeName());
  ASSERT_EQ(derived->AppendInherit(inherit), 0);
  NxMetaPersClass* unrelated = Class("Room", 102);
  NxLockDesc exclusive = ClassLock(a_, NxLK_EXCLUSIVE);
  NxObjMgr* objects = base_.admin.GetObjMgr();
  ASSERT_NE(objects, nullptr);
  // An object of an unrelated class in use leaves the class free.
  NxRef room = Ref(unrelated, 8);
  NxObjDesc* desc = nullptr;
  // Results of zero or more count as success here, unlike the bucket calls, which are compared
  // with 0. The object is registered through A's own resource, and the exclusive lock tested below
  // is A's as well.
  ASSERT_GE(objects->RegisterClient(&a_.resource, nullptr, nullptr, room, desc, nullptr, nullptr,
                                    NxACC_READ, 0, 1, 0, 0, Bucket(unrelated), nullptr),
            0);
  EXPECT_EQ(bucket_->AddLock(&exclusive), 0);
  EXPECT_EQ(bucket_->DelLock(&exclusive), 0);
  // An object of a subclass in use refuses it.
  NxRef ref = Ref(derived, 7);
  ASSERT_GE(objects->RegisterClient(&a_.resource, nullptr, nullptr, ref, desc, nullptr, nullptr,
                                    NxACC_READ, 0, 1, 0, 0, Bucket(derived), nullptr),
            0);
  // Being the user of the object does not help A: an EXCLUSIVE class lock asks that no object of
  // the class or its subclasses is in use, by whichever transaction. The refused call must leave
  // no entry behind.
  EXPECT_EQ(bucket_->AddLock(&exclusive), ERR_NX_ACCESS_DENIED);
  EXPECT_TRUE(bucket_->GetClassLocks().empty());
  // Ending the use of the subclass object is enough to free the class. The object of the unrelated
  // class is still registered when the next AddLock succeeds.
  EXPECT_EQ(objects->UnregisterClient(&a_.resource, nullptr, nullptr, ref, 0, 1), 0);
  EXPECT_EQ(bucket_->AddLock(&exclusive), 0);
  EXPECT_EQ(bucket_->DelLock(&exclusive), 0);
  EXPECT_EQ(objects->UnregisterClient(&a_.resource, nullptr, nullptr, room, 0, 1), 0);
  EXPECT_EQ(bucket_->AddLock(&exclusive), 0);

  // Without a class description there is no class tree to check for objects in use, so the lock is
  // refused with an error of its own.
  NxLocalBucket classless(&base_, nullptr);
  EXPECT_EQ(classless.AddLock(&exclusive), ERR_NX_NO_CLASSDESC);
}

// The modes are chosen so that locks of both transactions can stand together: A's READvWRITE and
// B's READvDELETE both let the other side read. Cleaning up for A must then remove its class lock,
// watch and object lock in one call and leave B's entries alone.
TEST_F(ClassLocks, CleanLockWatchDropsOnlyTheTransactionsEntries) {
  NxLockDesc aLock = ClassLock(a_, NxLK_READvWRITE);
  NxLockDesc bLock = ClassLock(b_, NxLK_READvDELETE);
  NxWatchDesc aWatch = ClassWatch(a_, NxWATCH_STORE);
  NxWatchDesc bWatch = ClassWatch(b_, NxWATCH_DELETE);
  NxLockEntry aObject = ObjLock(a_, NxLK_READvDELETE);
  ASSERT_EQ(bucket_->AddLock(&aLock), 0);
  ASSERT_EQ(bucket_->AddLock(&bLock), 0);
  ASSERT_EQ(bucket_->AddWatch(&aWatch), 0);
  ASSERT_EQ(bucket_->AddWatch(&bWatch), 0);
  ASSERT_EQ(bucket_->AddObjLock(&aObject), 0);

  EXPECT_EQ(bucket_->CleanLockWatch(&a_.txn), 0);
  ASSERT_EQ(bucket_->GetClassLocks().size(), 1u);
  EXPECT_TRUE(bucket_->GetClassLocks()[0].owner.IsOwnedBy(&b_.txn));
  ASSERT_EQ(bucket_->GetClassWatches().size(), 1u);
  EXPECT_EQ(bucket_->GetClassWatches()[0].mode, NxWATCH_DELETE);
  EXPECT_TRUE(bucket_->GetClientObjectLocks().empty());
  // Both summaries must be recomputed as part of the cleaning. The class summary drops from A's
  // READvWRITE to B's READvDELETE, and the object summary to NONE because A held the sole object
  // lock.
  EXPECT_EQ(bucket_->GetMaxClassLock().mode, NxLK_READvDELETE);
  EXPECT_EQ(bucket_->GetMaxObjLock().mode, NxLK_NONE);
  EXPECT_TRUE(bucket_->HasWatches());
}

// ---- Watches -------------------------------------------------------------------

TEST_F(ClassLocks, AWatchIsRemovedThroughTheWatchesThatCoverIt) {
  NxWatchDesc update = ClassWatch(a_, NxWATCH_UPDATE);
  ASSERT_EQ(bucket_->AddWatch(&update), 0);
  ASSERT_EQ(bucket_->AddWatch(&update), 0);  // two uses
  // A removal fails for either of two reasons: a LOCK watch does not cover an UPDATE watch, and a
  // STORE watch does cover it but here belongs to B. Neither attempt may touch A's count of two.
  NxWatchDesc lock = ClassWatch(a_, NxWATCH_LOCK);
  EXPECT_EQ(bucket_->DelWatch(&lock), ERR_NX_NOT_WATCHED);
  NxWatchDesc othersStore = ClassWatch(b_, NxWATCH_STORE);
  EXPECT_EQ(bucket_->DelWatch(&othersStore), ERR_NX_NOT_WATCHED);

  NxWatchDesc store = ClassWatch(a_, NxWATCH_STORE);
  // A's STORE watch matches the UPDATE entry because it covers it, yet each call takes one use,
  // not the whole entry. The count goes from 2 to 1, and the second call removes the entry.
  EXPECT_EQ(bucket_->DelWatch(&store), 0);
  ASSERT_EQ(bucket_->GetClassWatches().size(), 1u);
  EXPECT_EQ(bucket_->GetClassWatches()[0].count, 1u);
  EXPECT_EQ(bucket_->DelWatch(&store), 0);
  EXPECT_TRUE(bucket_->GetClassWatches().empty());
  EXPECT_FALSE(bucket_->HasWatches());
  EXPECT_EQ(bucket_->DelWatch(&update), ERR_NX_NOT_WATCHED);
}

// Each case places one class watch for A, reports one action on object 5 and compares the notes A
// receives. What A gets depends on the watch mode, on who acted, on whether the store is an
// insert, and on the two transaction filters.
TEST_F(ClassLocks, ClassWatchesAreNotifiedByKindOwnerAndFilter) {
  base_.current = &a_.txn;
  NxPersClassBuffer record(&a_.resource, NxFLAT);
  struct Case {
    const char* name;
    NxWatchMode mode;  // A's class watch
    u16 action;
    Txn* storer;
    // With 1 the store is reported as an insert. An INSERT watch then receives it, while a DELETE
    // watch stays silent.
    u16 insert;
    Txn* only;
    Txn* except;
    std::vector<u16> kinds;  // notes A gets
    // The record is passed to NotifyClients in every case, so this states whether the bucket chose
    // to hand it on. That happens when B stores and A watches for UPDATE; the same store seen
    // through a STORE watch, or sent with A as the single addressee, arrives without it.
    bool withRecord;
  };
  const Case cases[] = {
      {"store by the owner", NxWATCH_UPDATE, NxWATCH_STORE, &a_, 0, nullptr, nullptr, {1}, false},
      {"store by another", NxWATCH_UPDATE, NxWATCH_STORE, &b_, 0, nullptr, nullptr, {3}, true},
      {"store seen as store", NxWATCH_STORE, NxWATCH_STORE, &b_, 0, nullptr, nullptr, {1}, false},
      {"insert", NxWATCH_INSERT, NxWATCH_STORE, &b_, 1, nullptr, nullptr, {8}, false},
      {"insert not watched", NxWATCH_DELETE, NxWATCH_STORE, &b_, 1, nullptr, nullptr, {}, false},
      {"delete", NxWATCH_DELETE, NxWATCH_DELETE, &b_, 0, nullptr, nullptr, {4}, false},
      {"only for another", NxWATCH_UPDATE, NxWATCH_STORE, &b_, 0, &b_, nullptr, {}, false},
      {"only for the owner", NxWATCH_UPDATE, NxWATCH_STORE, &b_, 0, &a_, nullptr, {1}, false},
      {"except the owner", NxWATCH_DELETE, NxWATCH_DELETE, &b_, 0, nullptr, &a_, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxWatchDesc watch = ClassWatch(a_, c.mode);
    ASSERT_EQ(bucket_->AddWatch(&watch), 0);
    // The receiver collects notes across all cases, so the list must be emptied before each
    // notification.
    receiver_.notes.clear();
    EXPECT_EQ(bucket_->NotifyClients(&c.storer->resource, Ref(cls_, 5), c.action, &record,
                                     c.only != nullptr ? &c.only->txn : nullptr, nullptr,
                                     c.except != nullptr ? &c.except->txn : nullptr, c.insert,
                                     NxFLAT, 0),
              0);
    // The sizes are asserted before the loop because it indexes the notes by the expected kinds;
    // with too few notes it would read past the end.
    ASSERT_EQ(receiver_.notes.size(), c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(receiver_.notes[i].kind, c.kinds[i]);
      EXPECT_EQ(receiver_.notes[i].to, &a_.txn);
      EXPECT_EQ(receiver_.notes[i].buffer, c.withRecord ? &record : nullptr);
    }
    // Removing the watch keeps cases apart. A watch left over from an earlier case could raise
    // notes in a later one.
    ASSERT_EQ(bucket_->DelWatch(&watch), 0);
  }
}

// A store does not match a DELETE watch, so nothing is delivered and the result is 0. Once a note
// is delivered, the receiver's answer becomes the result, so an error in delivery reaches the
// caller of NotifyClients.
TEST_F(ClassLocks, NotifyAnswersTheLastDelivery) {
  NxWatchDesc watch = ClassWatch(a_, NxWATCH_DELETE);
  ASSERT_EQ(bucket_->AddWatch(&watch), 0);
  EXPECT_EQ(bucket_->NotifyClients(&b_.resource, Ref(cls_, 1), NxWATCH_STORE, nullptr, nullptr,
                                   nullptr, nullptr, 0, NxFLAT, 0),
            0);
  EXPECT_TRUE(receiver_.notes.empty());
  receiver_.answer = ERR_NX_MEMORY;
  EXPECT_EQ(bucket_->NotifyClients(&b_.resource, Ref(cls_, 1), NxWATCH_DELETE, nullptr, nullptr,
                                   nullptr, nullptr, 0, NxFLAT, 0),
            ERR_NX_MEMORY);
}

TEST_F(ClassLocks, TracedActionsGoToTheConsole) {
  NxConfig config;
  ASSERT_GE(config.Set(std::string("traceObjectActions"), static_cast<int>(NxWATCH_LOCK),
                       std::vector<std::string>{"debug", ""}.data()),
            0);
  NxConfig* previous = NxInstallDefaultConfig(&config);
  // The bucket reads the trace setting once and keeps it. Without forgetting it here, a value read
  // before this configuration was installed would stay in force.
  NxLocalBucketForgetOnceReadSettings();
  std::string text;
  {
    ConsoleCapture console;
    NxRef ref;
    // The expected text can be traced from these values: 0, 5 and 3 print as 0-5#3, followed by
    // the class number 100 and the lock mode and depth passed to the call. The second call reports
    // a DELETE, which the setting does not select, so it adds nothing to the text.
    ref.oid.H = 0;
    ref.oid.L = 5;
    ref.oid.B = 3;
    ref.clid = NxClassId(100, 1);
    (void)bucket_->NotifyClients(&a_.resource, ref, NxWATCH_LOCK, nullptr, nullptr, nullptr,
                                 nullptr, 0, NxFLAT, NxLK_READvWRITE);
    (void)bucket_->NotifyClients(&a_.resource, ref, NxWATCH_DELETE, nullptr, nullptr, nullptr,
                                 nullptr, 0, NxFLAT, 0);
    // The text is copied while the capture is still alive, since the console object ends with this
    // block.
    text = console.text;
  }
  (void)NxInstallDefaultConfig(previous);
  // The kept setting must be dropped again after the old configuration is back. Otherwise later
  // tests in the process would go on tracing lock actions from a configuration that no longer
  // exists.
  NxLocalBucketForgetOnceReadSettings();
  EXPECT_EQ(text, "Action:LOCK on [0-5#3,100;READvWRITE-FLAT] \n");
}

// ---- Setting and unsetting over the class tree ------------------------------

class ClassTree : public ClassLocks {
 protected:
  // Builds a base class with three direct subclasses, numbered 101 to 103. The checks use EXPECT
  // because a fatal gtest assertion cannot be used in a constructor.
  ClassTree() {
    for (u16 i = 0; i < 3; ++i) {
      derived_.push_back(Class(("Derived" + std::to_string(i)).c_str(), static_cast<u16>(101 + i)));
      EXPECT_EQ(cls_->AppendDerived(derived_.back()->GetHandle()), 0);
    }
    // SetLockWatch and UnsetLockWatch take no transaction argument; they act for the current one,
    // which is why the entries they create belong to A.
    base_.current = &a_.txn;
  }
  // Returns the base class bucket first, then those of the subclasses in the order they were
  // appended. Tests call this repeatedly and compare the pointers, so they rely on Bucket() giving
  // the same bucket for the same class each time.
  std::vector<NxLocalBucket*> All() {
    std::vector<NxLocalBucket*> out{bucket_};
    for (NxMetaPersClass* d : derived_) out.push_back(Bucket(d));
    return out;
  }
  std::vector<NxMetaPersClass*> derived_;
};

// One call on the base class bucket must place exactly one lock and one watch in each of the four
// buckets, and one unset call must remove them all. With neither a lock nor a watch given, the
// call succeeds without doing anything.
TEST_F(ClassTree, SetAndUnsetReachEveryClassOfTheTree) {
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  NxWatchSpec watch(NxWATCH_DELETE, NxFLAT);
  EXPECT_EQ(bucket_->SetLockWatch(&lock, &watch), 0);
  for (NxLocalBucket* b : All()) {
    ASSERT_EQ(b->GetClassLocks().size(), 1u);
    EXPECT_TRUE(b->GetClassLocks()[0].owner.IsOwnedBy(&a_.txn));
    ASSERT_EQ(b->GetClassWatches().size(), 1u);
  }
  EXPECT_EQ(bucket_->UnsetLockWatch(&lock, &watch), 0);
  for (NxLocalBucket* b : All()) {
    EXPECT_TRUE(b->GetClassLocks().empty());
    EXPECT_TRUE(b->GetClassWatches().empty());
  }
  EXPECT_EQ(bucket_->SetLockWatch(nullptr, nullptr), 0);
}

TEST_F(ClassTree, DepthIsRefusedAndChangesNothing) {
  NxLockSpec deepLock(NxLK_READvWRITE, NxDEEP);
  NxWatchSpec deepWatch(NxWATCH_STORE, NxDEEP);
  NxWatchSpec flatWatch(NxWATCH_STORE, NxFLAT);
  // One deep part is enough to refuse the whole call: here the lock is deep and the watch is
  // acceptable, in the next call the watch alone is deep.
  EXPECT_EQ(bucket_->SetLockWatch(&deepLock, &flatWatch), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(bucket_->SetLockWatch(nullptr, &deepWatch), ERR_NX_ILLEGAL_PARAMETER);
  NxLockSpec none(NxLK_NONE, NxDEEP);  // no lock asks for no depth check
  EXPECT_EQ(bucket_->SetLockWatch(&none, &flatWatch), 0);
  // The last call succeeded with a flat watch, so only the locks can be expected to be absent
  // here.
  for (NxLocalBucket* b : All()) EXPECT_TRUE(b->GetClassLocks().empty());
}

TEST_F(ClassTree, AFailureInTheThirdDerivedClassLeavesEveryClassAsItWas) {
  NxLocalBucket* third = Bucket(derived_[2]);
  // B's lock on the last subclass makes A's request fail there, while nothing stands in its way in
  // the other three buckets. Locks and watches already placed in those must be taken back, and B's
  // own lock has to survive the roll-back.
  NxLockDesc blocking = ClassLock(b_, NxLK_WRITEvWRITE);
  ASSERT_EQ(third->AddLock(&blocking), 0);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(bucket_->SetLockWatch(&lock, &watch), ERR_NX_CLASS_LOCKED);
  for (NxLocalBucket* b : All()) {
    EXPECT_TRUE(b->GetClassWatches().empty());
    if (b == third) {
      ASSERT_EQ(b->GetClassLocks().size(), 1u);
      EXPECT_TRUE(b->GetClassLocks()[0].owner.IsOwnedBy(&b_.txn));
    } else {
      EXPECT_TRUE(b->GetClassLocks().empty());
    }
  }
  // Unsetting what only some classes hold fails the same way and puts
  // back what it removed.
  NxLocalBucket* first = Bucket(derived_[0]);
  // A now holds the lock on the base class and the first subclass, but not on the second. The
  // unset therefore meets a class without the lock and has to restore the two it could remove,
  // leaving one entry in each.
  NxLockDesc mine = ClassLock(a_, NxLK_READvWRITE);
  ASSERT_EQ(bucket_->AddLock(&mine), 0);
  ASSERT_EQ(first->AddLock(&mine), 0);
  EXPECT_EQ(bucket_->UnsetLockWatch(&lock, nullptr), ERR_NX_NOT_LOCKED);
  EXPECT_EQ(bucket_->GetClassLocks().size(), 1u);
  EXPECT_EQ(first->GetClassLocks().size(), 1u);
}

TEST_F(ClassTree, WithAuthorizationAClassLockOrWatchNeedsTheClientsRight) {
  base_.admin.SetProperties(NxADMIN_AUTHORIZATION_ENABLED);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  // With authorization on and no right stored, both requests fail, and the refusal must leave none
  // of the four classes with an entry.
  EXPECT_EQ(bucket_->SetLockWatch(nullptr, &watch), ERR_NX_NO_PERMISSION);
  EXPECT_EQ(bucket_->SetLockWatch(&lock, nullptr), ERR_NX_NO_PERMISSION);
  for (NxLocalBucket* b : All()) {
    EXPECT_TRUE(b->GetClassWatches().empty());
    EXPECT_TRUE(b->GetClassLocks().empty());
  }
  // Readable everywhere: the watch is placed on every class.
  for (NxLocalBucket* b : All()) {
    // The right goes to every bucket of the tree because the call on the base class reaches the
    // subclasses too. Read permission alone is enough for an UPDATE watch.
    ASSERT_EQ(b->AddRight(new NxClientClassRight(1, 0, 0, nullptr, NxClassId())), 0);
  }
  EXPECT_EQ(bucket_->SetLockWatch(nullptr, &watch), 0);
  for (NxLocalBucket* b : All()) EXPECT_EQ(b->GetClassWatches().size(), 1u);
  base_.admin.SetProperties(0);
}

// ---- Rights -------------------------------------------------------------------------

TEST_F(ClassLocks, TestAccessChecksClassLocksThenTheClientsRight) {
  // The pointer starts as an arbitrary non-null value so that the check after the first call
  // proves TestAccess resets it. It must not be dereferenced before that.
  NxClientAttrRight* attribute = reinterpret_cast<NxClientAttrRight*>(this);
  // Authorization off: only the class locks count.
  EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_WRITE, attribute, nullptr), 0);
  EXPECT_EQ(attribute, nullptr);
  // READvWRITE held by B leaves reading to others but not writing, so A's write is denied and its
  // read passes.
  NxLockDesc bLock = ClassLock(b_, NxLK_READvWRITE);
  ASSERT_EQ(bucket_->AddLock(&bLock), 0);
  EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_WRITE, attribute, nullptr),
            ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_READ, attribute, nullptr), 0);
  ASSERT_EQ(bucket_->DelLock(&bLock), 0);

  base_.admin.SetProperties(NxADMIN_AUTHORIZATION_ENABLED);
  EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_READ, attribute, nullptr),
            ERR_NX_NO_PERMISSION);
  // With no right in the bucket, TestAccess asked the administration to derive one. That attempt
  // is counted even though it yielded nothing.
  EXPECT_EQ(base_.admin.inherits, 1);
  // A right the administration can derive is used after one derivation.
  base_.admin.inheritable = new NxClientClassRight(1, 1, 0, nullptr, cls_->GetDescId());
  NxRights rights;
  // Starting from all rights shows that the call really sets the result: it must come back as
  // readable and writable, matching the derived right.
  rights.value = NxRIGHTS_ALL;
  EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_WRITE, attribute, &rights), 0);
  EXPECT_EQ(rights.value, NxRIGHTREADABLE | NxRIGHTWRITABLE);
  EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_DELETE, attribute, nullptr),
            ERR_NX_NO_PERMISSION);
  // The write test raised the count from 1 to 2 and stored the derived right. The delete test was
  // answered from that stored right, so no third derivation took place.
  EXPECT_EQ(base_.admin.inherits, 2);
  EXPECT_NE(bucket_->GetRight(nullptr), nullptr);
  EXPECT_EQ(bucket_->RemoveRight(nullptr), 0);
  EXPECT_EQ(bucket_->GetRight(nullptr), nullptr);
  base_.admin.SetProperties(0);
}

// The access test skips the class-lock lists while there are none: after
// every change of the lists it must answer as they stand.
TEST_F(ClassLocks, TestAccessAnswersTheClassLocksAsTheyStandAfterEveryChange) {
  // B's two locks differ in mode, and A's own READvDELETE can stand beside B's READvWRITE. That
  // allows a step in which both transactions hold class locks and one in which A's alone remains.
  NxLockDesc bWrite = ClassLock(b_, NxLK_WRITEvWRITE);
  NxLockDesc bRead = ClassLock(b_, NxLK_READvWRITE);
  NxLockDesc aOwn = ClassLock(a_, NxLK_READvDELETE);
  struct Step {
    const char* what;
    std::function<void()> change;
    // The steps build on each other, so their order matters. A's verifying access is denied with
    // no class locks and while B holds one; it is granted once B's transaction has ended and A's
    // own READvDELETE is the sole lock left.
    int read, write, verify;  // A's answers after the change
  };
  const int denied = ERR_NX_ACCESS_DENIED;
  // A verifying access is not left to others even by the cleared summary.
  const Step steps[] = {
      {"none", [] {}, 0, 0, denied},
      {"B's lock", [&] { ASSERT_EQ(bucket_->AddLock(&bWrite), 0); }, 0, denied, denied},
      {"B's lock twice", [&] { ASSERT_EQ(bucket_->AddLock(&bWrite), 0); }, 0, denied, denied},
      {"one of them gone", [&] { ASSERT_EQ(bucket_->DelLock(&bWrite), 0); }, 0, denied, denied},
      {"both gone", [&] { ASSERT_EQ(bucket_->DelLock(&bWrite), 0); }, 0, 0, denied},
      {"B's and A's",
       [&] {
         ASSERT_EQ(bucket_->AddLock(&bRead), 0);
         ASSERT_EQ(bucket_->AddLock(&aOwn), 0);
       },
       0, denied, denied},
      {"B's transaction ended", [&] { ASSERT_EQ(bucket_->CleanLockWatch(&b_.txn), 0); }, 0, 0, 0},
      {"A's transaction ended", [&] { ASSERT_EQ(bucket_->CleanLockWatch(&a_.txn), 0); }, 0, 0,
       denied},
  };
  for (const Step& step : steps) {
    // A fatal assertion inside a change leaves the lambda, not the test, so the checks below still
    // run and name the step.
    step.change();
    NxClientAttrRight* attribute = nullptr;
    EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_READ, attribute, nullptr), step.read)
        << step.what;
    EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_WRITE, attribute, nullptr), step.write)
        << step.what;
    EXPECT_EQ(bucket_->TestAccess(&a_.resource, NxACC_VERIFY, attribute, nullptr), step.verify)
        << step.what;
  }
}

// One thread keeps adding and removing a right while the other tests access against it. Each test
// must see the right either present or absent, so 0 and ERR_NX_NO_PERMISSION are the two
// acceptable answers.
TEST_F(ClassLocks, RightsChangeWhileAnotherThreadTestsAccess) {
  base_.admin.SetProperties(NxADMIN_AUTHORIZATION_ENABLED);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 300; ++i) {
      (void)bucket_->AddRight(new NxClientClassRight(1, 1, 1, nullptr, cls_->GetDescId()));
      (void)bucket_->GetRight(nullptr);
      (void)bucket_->RemoveRight(nullptr);
    }
    done = true;
  });
  // The counts are not checked, because how the threads interleave is not fixed. The changer may
  // even finish before the loop runs once.
  int granted = 0;
  int refused = 0;
  while (!done) {
    NxClientAttrRight* attribute = nullptr;
    const int rc = bucket_->TestAccess(&a_.resource, NxACC_READ, attribute, nullptr);
    if (rc == 0) ++granted;
    if (rc == ERR_NX_NO_PERMISSION) ++refused;
    EXPECT_TRUE(rc == 0 || rc == ERR_NX_NO_PERMISSION) << rc;
  }
  // Joining first means the last RemoveRight has completed, so the bucket must hold no right. A
  // std::thread destroyed while still joinable would also end the program.
  changer.join();
  EXPECT_EQ(bucket_->GetRight(nullptr), nullptr);
  base_.admin.SetProperties(0);
  (void)granted;
  (void)refused;
}

}  // namespace
}  // namespace nxtest
