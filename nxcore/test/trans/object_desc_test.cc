// The level-0 object descriptor: locks and their counts, refusals that
// leave nothing behind, seals, and the watch notes of events.
#include "gtest/gtest.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxobjstate.h"
#include "inc/nxrefcontainers.h"
#include "nxcore/test/trans/registry_fixture.h"

namespace {

using nxtest::Lock;
using nxtest::MakeRef;
using nxtest::RegistryTest;
using nxtest::TestTxn;
using nxtest::Watch;

// Two transactions of one base and the object they meet at.
class TwoTransactionsTest : public RegistryTest {
 protected:
  // These are members of the derived fixture, so both transactions are destroyed before the
  // RegistryTest destructor resets the registry.
  TestTxn a_{&base_}, b_{&base_};
  const NxRef x_ = MakeRef(1);
};

// Both helpers look the descriptor up anew on each call, so x_ needs a registered client before
// either is used; Desc gives null for an unknown object.
class ObjectDescTest : public TwoTransactionsTest {
 protected:

  // The lock comes by value so that a temporary can be passed, while the registry still gets the
  // address of a modifiable descriptor.
  int Unlock(TestTxn& t, NxLockDesc lock) {
    return objMgr_->Unlock(Desc(x_), &t.resource, nullptr, &lock, nullptr, 0);
  }
  // Counts lock entries by probing indexes until GetLock gives null. A lock taken twice is one
  // entry here; its repetitions are in the entry's own count.
  int LockCount() {
    int n = 0;
    while (Desc(x_)->GetLock(n) != nullptr) ++n;
    return n;
  }
};

TEST_F(ObjectDescTest, EqualLocksOfTwoTransactionsCoexistAndTheFirstStaysStrongest) {
  NxLockDesc la = Lock(a_, NxLK_READvDELETE), lb = Lock(b_, NxLK_READvDELETE);
  // Register's result tells what it found: WRN_NX_NEW_OBJDESC when the descriptor had to be made,
  // 0 for a new client of an existing one, NxOD_ALREADY_REGISTERED for a client it already knew.
  EXPECT_EQ(Register(a_, x_, &la), WRN_NX_NEW_OBJDESC);
  EXPECT_EQ(Register(b_, x_, &lb), 0);
  EXPECT_EQ(LockCount(), 2);
  // B's lock is equal, not stronger, so it does not displace A as the owner of maxLock.
  EXPECT_TRUE(Desc(x_)->MaxLockOwner().IsOwnedBy(&a_.txn));
  EXPECT_EQ(Desc(x_)->maxLock.mode, NxLK_READvDELETE);
}

TEST_F(ObjectDescTest, ARepeatedLockIsCountedAndUnlockedStepByStep) {
  NxLockDesc la = Lock(a_, NxLK_READvWRITE);
  ASSERT_EQ(Register(a_, x_, &la), WRN_NX_NEW_OBJDESC);
  NxLockDesc again = Lock(a_, NxLK_READvWRITE);
  // The repeated mode adds no entry. It raises two counters instead, the entry's count and the
  // client's lockCount, both from 1 to 2.
  EXPECT_EQ(Register(a_, x_, &again), WRN_NX_TWICE_LOCKED_WATCHED);
  ASSERT_EQ(LockCount(), 1);
  EXPECT_EQ(Desc(x_)->GetLock(0)->count, 2u);
  EXPECT_EQ(Desc(x_)->FindClientInfo(&a_.txn)->lockCount, 2u);

  // The first unlock takes the count from 2 to 1 and warns that the lock is still held; the second
  // takes it to 0, which removes the entry and drops maxLock to NxLK_NONE.
  EXPECT_EQ(Unlock(a_, Lock(a_, NxLK_READvWRITE)), WRN_NX_TWICE_LOCKED_WATCHED);
  EXPECT_EQ(Unlock(a_, Lock(a_, NxLK_READvWRITE)), 0);
  EXPECT_EQ(LockCount(), 0);
  EXPECT_TRUE(Desc(x_)->maxLock == NxLK_NONE);
  // A is still registered without a lock, so the descriptor exists and the error is about the
  // lock, not the object.
  EXPECT_EQ(Unlock(a_, Lock(a_, NxLK_READvWRITE)), ERR_NX_NOT_LOCKED);
}

TEST_F(ObjectDescTest, ATransactionInternalLockIsNeverCountedTwice) {
  NxLockDesc first = Lock(a_, NxLK_TRANSACT_WRITE), second = Lock(a_, NxLK_TRANSACT_WRITE);
  ASSERT_EQ(Register(a_, x_, &first), WRN_NX_NEW_OBJDESC);
  // Unlike the READvWRITE case, the repetition is answered with NxOD_HELD_ELSEWHERE and neither
  // the entry's count nor the client's lockCount moves from 1.
  EXPECT_EQ(Register(a_, x_, &second), NxOD_HELD_ELSEWHERE);
  ASSERT_EQ(LockCount(), 1);
  EXPECT_EQ(Desc(x_)->GetLock(0)->count, 1u);
  EXPECT_EQ(Desc(x_)->FindClientInfo(&a_.txn)->lockCount, 1u);
}

TEST_F(ObjectDescTest, ALockCountAtItsLimitRefusesAnotherLock) {
  NxLockDesc la = Lock(a_, NxLK_READvDELETE);
  ASSERT_EQ(Register(a_, x_, &la), WRN_NX_NEW_OBJDESC);
  // Sets the largest 16-bit value directly instead of taking 65535 locks. The next lock has
  // another mode and would need its own entry, so it is the client's total that refuses it.
  Desc(x_)->FindClientInfo(&a_.txn)->lockCount = 65535;
  NxLockDesc more = Lock(a_, NxLK_READvWRITE);
  EXPECT_EQ(Register(a_, x_, &more), ERR_NX_WATCH_LOCK_COUNT_OVERFLOW);
  EXPECT_EQ(LockCount(), 1);
}

TEST_F(ObjectDescTest, RefusalsLeaveNoClientRecordBehind) {
  // B uses the object; A holds a lock that leaves nobody anything.
  ASSERT_EQ(Register(b_, x_), WRN_NX_NEW_OBJDESC);
  TestTxn c(&base_);
  {
    NxLockDesc exclusive = Lock(a_, NxLK_EXCLUSIVE);
    // B holds no lock yet; its mere registration as a user is enough to refuse an exclusive lock.
    EXPECT_EQ(Register(a_, x_, &exclusive), ERR_NX_ACCESS_DENIED);
    EXPECT_EQ(Desc(x_)->FindClientInfo(&a_.txn), nullptr);
  }
  NxLockDesc held = Lock(b_, NxLK_DELETEvREAD);
  // Access 0 here and in the next block keeps the access test out of play, so the refusal of C
  // comes from the conflict of the two locks and has its own code, ERR_NX_OBJECT_LOCKED.
  ASSERT_EQ(Register(b_, x_, &held, nullptr, 0), NxOD_ALREADY_REGISTERED);
  {
    NxLockDesc conflicting = Lock(c, NxLK_READvDELETE);
    EXPECT_EQ(Register(c, x_, &conflicting, nullptr, 0), ERR_NX_OBJECT_LOCKED);
    EXPECT_EQ(Desc(x_)->FindClientInfo(&c.txn), nullptr);
  }
  {
    // Reading against B's lock at level 0.
    EXPECT_EQ(Register(c, x_, nullptr, nullptr, NxACC_READ), ERR_NX_ACCESS_DENIED);
    EXPECT_EQ(Desc(x_)->FindClientInfo(&c.txn), nullptr);
  }
  {
    c.resource.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0);
    NxWatchDesc update = Watch(c, NxWATCH_UPDATE, x_);
    // With no lock and access 0, only the watch mode is left to cause this refusal.
    EXPECT_EQ(Register(c, x_, nullptr, &update, 0), ERR_NX_ILLEGAL_WATCHMODE);
    EXPECT_EQ(Desc(x_)->FindClientInfo(&c.txn), nullptr);
  }
  // The one entry is B's; neither A's exclusive lock nor C's conflicting one was left in the list.
  EXPECT_EQ(LockCount(), 1);
  // Sets the flag by hand to put the descriptor in the deleted state without running a deletion.
  Desc(x_)->flags |= NxOD_DELETED;
  EXPECT_EQ(Register(a_, x_, nullptr, nullptr, NxACC_READ), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(Desc(x_)->FindClientInfo(&a_.txn), nullptr);
}

TEST_F(ObjectDescTest, AnotherTransactionsLockRefusesAtLevel0AndIsLeftToTheSealAtLevel1) {
  NxLockDesc held = Lock(b_, NxLK_DELETEvREAD);
  ASSERT_EQ(Register(b_, x_, &held, nullptr, 0), WRN_NX_NEW_OBJDESC);
  NxObjectDesc* d = Desc(x_);
  EXPECT_EQ(d->TestAccess(&a_.resource, NxACC_WRITE), ERR_NX_ACCESS_DENIED);
  a_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0);
  EXPECT_EQ(d->TestAccess(&a_.resource, NxACC_WRITE), ERR_NX_ACCESS_DENIED);
  // Sets the level field directly, without beginning a nested transaction. From here the write
  // passes despite B's lock, but the read is still refused.
  a_.resource.SetLevel(1);
  EXPECT_EQ(d->TestAccess(&a_.resource, NxACC_WRITE), 0);
  EXPECT_EQ(d->TestAccess(&a_.resource, NxACC_READ), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(d->TestAccess(&b_.resource, NxACC_WRITE), 0);  // the owner's own
}

TEST_F(ObjectDescTest, TheImplicitLockAndWatchComeWithTheFirstAndGoWithTheLastRegistration) {
  NxLockDesc implicitLock = Lock(a_, NxLK_READvWRITE);
  NxWatchDesc implicitWatch = Watch(a_, NxWATCH_STORE, x_);
  ASSERT_EQ(a_.resource.SetImplicitLockWatch(&implicitLock, &implicitWatch), 0);
  // No lock or watch is passed, so the entry and the watch found below can only be the implicit
  // ones set on the resource.
  ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  ASSERT_EQ(LockCount(), 1);
  EXPECT_EQ(Desc(x_)->GetLock(0)->mode, NxLK_READvWRITE);
  EXPECT_TRUE(Desc(x_)->HasWatches());
  ASSERT_EQ(Register(b_, x_), 0);  // keeps the descriptor
  // UnregisterClient gets a modifiable copy because x_ is const.
  NxRef r = x_;
  EXPECT_EQ(objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1), 0);
  EXPECT_FALSE(Desc(x_)->HasLocks());
  EXPECT_FALSE(Desc(x_)->HasWatches());
  EXPECT_EQ(Desc(x_)->FindClientInfo(&a_.txn), nullptr);
  // The first call already removed A's record, so a second one finds no client, although B keeps
  // the descriptor alive.
  EXPECT_EQ(objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1), ERR_NX_NO_CLIENT);
}

TEST_F(ObjectDescTest, BreakingTheSealAt255StartsAgainAt1) {
  ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  ASSERT_EQ(Register(b_, x_), 0);
  NxObjectDesc* d = Desc(x_);
  // The levels 9 and 200 both differ from the seal, so the values checked below must have been
  // written by BreakSeal.
  d->FindClientInfo(&a_.txn)->level = 9;
  d->FindClientInfo(&b_.txn)->level = 200;
  d->seal = 255;
  // The seal cannot go above 255 in 8 bits and restarts at 1. A's level is set to 0, since an old
  // 9 would look current once the seal had climbed back to 9; the client passed in gets the new
  // seal, 1.
  d->BreakSeal(d->FindClientInfo(&b_.txn));
  EXPECT_EQ(d->seal, 1);
  EXPECT_EQ(d->FindClientInfo(&a_.txn)->level, 0);
  EXPECT_EQ(d->FindClientInfo(&b_.txn)->level, 1);
}

TEST_F(ObjectDescTest, AStaleSealFailsAVerifyWithADetailExceptForOwnNewObjects) {
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  ASSERT_NE(details, nullptr);
  // The details belong to the thread, so leftovers of earlier tests must go before they are
  // inspected. The Clear at the end does the same for later tests.
  details->Clear();
  ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  EXPECT_EQ(Register(a_, x_, nullptr, nullptr, NxACC_VERIFY), NxOD_ALREADY_REGISTERED);
  // With no client passed, nobody's level follows the new seal and A's record becomes stale.
  Desc(x_)->BreakSeal(nullptr);  // another transaction changed the object
  EXPECT_EQ(Register(a_, x_, nullptr, nullptr, NxACC_VERIFY), ERR_NX_OBJECT_MODIFIED);
  EXPECT_TRUE(details->HasDetail(x_));
  EXPECT_EQ(details->GetFirst()->_errorcode, ERR_NX_OBJECT_MODIFIED);

  details->Clear();
  const NxRef y = MakeRef(2);
  // Listing y among the transaction's current surrogates is what marks it as its own new object.
  // The stale seal is still refused below, but no detail is recorded.
  ASSERT_EQ(a_.resource.CurrentSurrs()->Add(y), 0);
  a_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0);
  ASSERT_EQ(Register(a_, y), WRN_NX_NEW_OBJDESC);
  Desc(y)->BreakSeal(nullptr);
  EXPECT_EQ(Register(a_, y, nullptr, nullptr, NxACC_DELETE), ERR_NX_OBJECT_MODIFIED);
  EXPECT_EQ(details->GetCount(), 0u);
  NxErrorDetails::GetTLSErrorDetails(nullptr, 0)->Clear();
}

class NotesTest : public TwoTransactionsTest {
 protected:
  // A made-up address that serves as a marker: the receiver records the pointer and the tests
  // compare it, so nothing may dereference it.
  NxPersClassBuffer* const stored_ = reinterpret_cast<NxPersClassBuffer*>(0x40);

  void WatchX(TestTxn& t, NxWatchMode mode) {
    NxWatchDesc w = Watch(t, mode, x_);
    // The first watcher gets the new-descriptor warning and later ones 0, so any non-negative
    // result is accepted. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_GE(Register(t, x_, nullptr, &w), 0);
  }
  // A store by the base's current transaction.
  int Store() { return Desc(x_)->NotifyClients(NxWATCH_STORE, stored_, nullptr, nullptr, NxFLAT, 0); }
};

TEST_F(NotesTest, AStoreIsAnUpdateWithTheRecordForOtherUpdateWatchers) {
  WatchX(b_, NxWATCH_UPDATE);
  WatchX(a_, NxWATCH_UPDATE);
  // Registering watches may itself produce notes, so the record is emptied before the event under
  // test.
  receiver_.notes.clear();
  // Only the storing transaction's own watch with the store as its filter.
  EXPECT_EQ(Desc(x_)->NotifyClients(NxWATCH_STORE, stored_, &a_.txn, nullptr, NxFLAT, 0), 0);
  ASSERT_EQ(receiver_.notes.size(), 1u);
  EXPECT_EQ(receiver_.notes[0].to, &a_.txn);
  EXPECT_EQ(receiver_.notes[0].kind, NxWATCH_STORE);
  EXPECT_EQ(receiver_.notes[0].buffer, nullptr);

  receiver_.notes.clear();
  // With no filter, the base's current transaction decides who is the storer: A gets a plain store
  // without the record, B an update with it. The loop tells them apart by recipient because the
  // order is not fixed here.
  base_.current = &a_.resource;  // A stores
  EXPECT_EQ(Desc(x_)->NotifyClients(NxWATCH_STORE, stored_, nullptr, nullptr, NxFLAT, 0), 0);
  ASSERT_EQ(receiver_.notes.size(), 2u);
  for (const auto& note : receiver_.notes) {
    if (note.to == &b_.txn) {
      EXPECT_EQ(note.kind, NxWATCH_UPDATE);
      EXPECT_EQ(note.buffer, stored_);
    } else {
      EXPECT_EQ(note.to, &a_.txn);
      EXPECT_EQ(note.kind, NxWATCH_STORE);
      EXPECT_EQ(note.buffer, nullptr);
    }
    EXPECT_EQ(note.object.oid, x_.oid);
    EXPECT_EQ(note.target.oid, x_.oid);
  }
  // The base outlives a_, so it must not keep a pointer to A's resource.
  base_.current = nullptr;
}

TEST_F(NotesTest, TheTriggerAndTransactionInternalLocksGetNoNotes) {
  WatchX(a_, NxWATCH_LOCK | NxWATCH_UNLOCK);
  WatchX(b_, NxWATCH_LOCK | NxWATCH_UNLOCK);
  receiver_.notes.clear();
  // The fourth argument names the trigger. A watches unlocks too but is left out as the cause, so
  // only B hears of it.
  EXPECT_EQ(Desc(x_)->NotifyClients(NxWATCH_UNLOCK, nullptr, nullptr, &a_.txn, NxFLAT,
                                    NxLK_READvWRITE),
            0);
  ASSERT_EQ(receiver_.notes.size(), 1u);
  EXPECT_EQ(receiver_.notes[0].to, &b_.txn);
  receiver_.notes.clear();
  // No trigger is named this time, so the silence towards both watchers comes from the lock mode
  // alone.
  EXPECT_EQ(Desc(x_)->NotifyClients(NxWATCH_LOCK, nullptr, nullptr, nullptr, NxFLAT,
                                    NxLK_TRANSACT_WRITE),
            0);
  EXPECT_TRUE(receiver_.notes.empty());
}

TEST_F(NotesTest, ALockThatBecomesTheStrongestTellsTheLockWatchers) {
  WatchX(b_, NxWATCH_LOCK);
  receiver_.notes.clear();
  NxLockDesc weak = Lock(a_, NxLK_READvDELETE), strong = Lock(a_, NxLK_READvWRITE);
  // Traced: none to READvDELETE gives the first note, READvDELETE to READvWRITE the second, and
  // B's later READvDELETE changes nothing.
  ASSERT_EQ(Register(a_, x_, &weak), 0);
  ASSERT_EQ(Register(a_, x_, &strong), NxOD_ALREADY_REGISTERED);
  NxLockDesc weaker = Lock(b_, NxLK_READvDELETE);
  ASSERT_EQ(Register(b_, x_, &weaker), NxOD_ALREADY_REGISTERED);
  ASSERT_EQ(receiver_.notes.size(), 2u);  // not for the lock below the strongest
  EXPECT_EQ(receiver_.notes[1].kind, NxWATCH_LOCK);
}

TEST_F(NotesTest, ACallbackChangingTheWatchesNeitherLosesNorDoublesANote) {
  TestTxn c(&base_), d(&base_), late(&base_);
  for (TestTxn* t : {&b_, &c, &d}) WatchX(*t, NxWATCH_STORE);
  receiver_.notes.clear();
  // The hook runs for each delivered note; the flag limits the changes to the first delivery, to
  // B, while C and D are still waiting.
  bool once = false;
  receiver_.hook = [&](NxObjectNote&) {
    if (once) return;
    once = true;
    // A new watcher, and the first watcher leaving, during the delivery.
    NxLockDesc* noLock = nullptr;
    NxWatchDesc w = Watch(late, NxWATCH_STORE, x_);
    NxWatchDesc* pw = &w;
    EXPECT_EQ(objMgr_->Lock_Watch(Desc(x_), &late.resource, nullptr, noLock, pw, nullptr), 0);
    NxWatchDesc leaving = Watch(b_, NxWATCH_STORE, x_);
    EXPECT_EQ(objMgr_->UnsetWatch(Desc(x_), &b_.resource, nullptr, &leaving, nullptr, 1), 0);
  };
  EXPECT_EQ(Store(), 0);
  // The hook captures locals of this test by reference, so it is removed before they go out of
  // scope.
  receiver_.hook = nullptr;
  ASSERT_EQ(receiver_.notes.size(), 3u);
  std::vector<const NxTransaction*> to;
  for (const auto& n : receiver_.notes) to.push_back(n.to);
  // The late watcher gets no note of the event in progress, and B's leaving neither skips C or D
  // nor repeats a note.
  EXPECT_EQ(to, (std::vector<const NxTransaction*>{&b_.txn, &c.txn, &d.txn}));
}

class StateRecordsTest : public TwoTransactionsTest {
 protected:

  // Appends the ids in the given order to the sub-object queue of a descriptor or of a level copy.
  // It returns void because ASSERT_EQ needs that.
  static void Queue(NxObjDesc* d, std::vector<u32> ids) {
    NxSubObjQueue* q = d->subObjects.GetObjReg(1);
    NxSubObjQueuePosition pos;
    q->InitW(nullptr, &pos);
    for (u32 id : ids) ASSERT_EQ(q->SetNextEntry(pos, nullptr, MakeRef(id)), 0);
  }
  static std::vector<u32> SubObjects(const NxObjStateObjectInfo& info) {
    std::vector<u32> ids;
    for (int i = 0; i < info.subObjects.GetCount(); ++i) ids.push_back(info.subObjects.Get(i)->oid.L);
    return ids;
  }
};

TEST_F(StateRecordsTest, TheStrongestLockAndTheListsComeFromTheLevel0Descriptor) {
  NxLockDesc weak = Lock(a_, NxLK_READvDELETE), strong = Lock(b_, NxLK_READvWRITE);
  NxWatchDesc w = Watch(b_, NxWATCH_STORE, x_);
  ASSERT_EQ(Register(a_, x_, &weak), WRN_NX_NEW_OBJDESC);
  // B's stronger lock comes second, so the maximum is not simply the first list entry, which stays
  // A's.
  ASSERT_EQ(Register(b_, x_, &strong, &w), 0);
  base_.SetClientName("Lab client");
  NxObjStateMaxLock max;
  ASSERT_EQ(max.FillWithDataFrom(Desc(x_), nullptr), 0);
  EXPECT_EQ(max.mode, NxLK_READvWRITE);
  EXPECT_EQ(max.client, static_cast<i16>(NxLK_NO_CLIENT));
  EXPECT_EQ(max.clientId, NxClientId());
  // An owner of this process reports the base's client name; list entries
  // name only a server's client processes.
  EXPECT_STREQ(max.clientName.StrGet(), "Lab client");
  EXPECT_TRUE(max.userName.IsEmpty());
  NxObjStateLockList locks;
  ASSERT_EQ(locks.FillWithDataFrom(Desc(x_), nullptr), 0);
  ASSERT_EQ(locks.entries.GetCount(), 2);
  EXPECT_EQ(locks.GetLockEntry(0)->mode, NxLK_READvDELETE);
  EXPECT_EQ(locks.GetLockEntry(1)->mode, NxLK_READvWRITE);
  EXPECT_TRUE(locks.GetLockEntry(0)->clientName.IsEmpty());
  ASSERT_EQ(locks.FillWithDataFrom(Desc(x_), nullptr), 0);  // cleared first
  EXPECT_EQ(locks.entries.GetCount(), 2);
  NxObjStateWatchList watches;
  ASSERT_EQ(watches.FillWithDataFrom(Desc(x_), nullptr), 0);
  ASSERT_EQ(watches.entries.GetCount(), 1);
  EXPECT_EQ(watches.GetWatchEntry(0)->mode, NxWATCH_STORE);
  EXPECT_TRUE(watches.GetWatchEntry(0)->clientName.IsEmpty());
  EXPECT_EQ(max.FillWithDataFrom(nullptr, nullptr), ERR_NX_NO_OBJDESC);
}

TEST_F(StateRecordsTest, ObjectInformationReportsTheAskingTransactionsLevel) {
  ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  ASSERT_EQ(Register(b_, x_), 0);
  base_.SetClientName("Lab client");
  NxObjectDesc* d = Desc(x_);
  Queue(d, {11, 12, 13});
  ASSERT_GE(d->BeginCritical(nullptr, -1, 0), 0);
  int rc = 0;
  // Makes B's copy of the descriptor for level 1, inside the critical section entered above and
  // held to the end of the test.
  NxObjDesc* copy = d->UpLevel(&b_.resource, 1, NxACC_READ, rc, d->FindClientInfo(&b_.txn));
  ASSERT_EQ(rc, 0);
  // Differs from the level-0 queue in length and order, so the lists below show which descriptor
  // was read.
  Queue(copy, {13, 11});
  b_.resource.SetServerTransaction(77);

  NxObjStateObjectInfo atLevel0;
  ASSERT_EQ(atLevel0.FillWithDataFrom(d, nullptr), 0);
  EXPECT_EQ(atLevel0.level, 0);
  EXPECT_EQ(SubObjects(atLevel0), (std::vector<u32>{11, 12, 13}));
  ASSERT_EQ(atLevel0.clients.GetCount(), 2);
  EXPECT_STREQ(atLevel0.clients.Get(1)->name.StrGet(), "Lab client");
  EXPECT_EQ(atLevel0.clients.Get(1)->id, NxClientId());
  EXPECT_EQ(atLevel0.object.oid, x_.oid);

  // The 77 matches the server transaction set on B's resource. FillWithDataFrom gets the level-0
  // descriptor both times; this id alone leads it to B's copy, while null stays at level 0.
  const NxClientId asking(0, 77);
  NxObjStateObjectInfo ofB;
  ASSERT_EQ(ofB.FillWithDataFrom(d, &asking), 0);
  EXPECT_EQ(ofB.level, 1);
  EXPECT_EQ(SubObjects(ofB), (std::vector<u32>{13, 11}));
  (void)d->ExitCritical(nullptr, 0);
}

}  // namespace
