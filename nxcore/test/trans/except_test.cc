// The in-process event receiver: action events and their pending answer,
// broadcasts, and watch delivery to the registered callbacks.
#include "gtest/gtest.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxexcmgr.h"
#include "inc/nxinit.h"
#include "inc/nxnote.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/trans/registry_fixture.h"

namespace {

using nxtest::MakeRef;
using nxtest::TestTxn;

class BaseWithImpl : public nxtest::RegistryBase {
 public:
  BaseWithImpl() : impl_(this) {}
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  NxBaseImpl impl_;
};

class Counting : public NxExceptionCallback, public NxActionCallback {
 public:
  int Information(NxInformation& info) override {
    ++informations;
    lastCode = info.code;
    return 0;
  }
  int ActionStarting() override { return ++starts; }
  int ActionPending(int) override {
    ++pendings;
    return pendingAnswer;
  }
  int ActionTerminated() override { return ++terminations; }
  int informations = 0, starts = 0, pendings = 0, terminations = 0, lastCode = 0;
  int pendingAnswer = 0;
};

class ExceptTest : public ::testing::Test {
 protected:
  ExceptTest() {
    base_.impl_.SetActionCallback(&handler_);
    base_.impl_.SetExceptionCallback(&handler_);
  }
  BaseWithImpl base_;
  Counting handler_;
  NxLocalExcept receiver_{&base_};
};

TEST_F(ExceptTest, ActionEventsNeedFlagBit0) {
  receiver_.SetFlags(0);
  EXPECT_EQ(receiver_.ActionStarting(), 0);
  EXPECT_EQ(receiver_.ActionPending(5), 0);
  EXPECT_EQ(receiver_.ActionTerminated(), 0);
  EXPECT_EQ(handler_.starts + handler_.pendings + handler_.terminations, 0);
  receiver_.SetFlags(NxEXCEPT_ACTION_EVENTS);
  EXPECT_EQ(receiver_.ActionStarting(), 1);
  EXPECT_EQ(receiver_.ActionTerminated(), 1);
}

TEST_F(ExceptTest, AStopAnswerIsRepeatedWithoutACallUntilTheNextStart) {
  ASSERT_NE(base_.impl_.GetActionPendingRate(), 0);  // an action callback raises it
  handler_.pendingAnswer = 4;
  EXPECT_EQ(receiver_.ActionPending(1), 4);
  handler_.pendingAnswer = 0;
  EXPECT_EQ(receiver_.ActionPending(2), 4);
  EXPECT_EQ(handler_.pendings, 1);
  EXPECT_EQ(receiver_.ActionStarting(), 1);
  EXPECT_EQ(receiver_.ActionPending(3), 0);
  EXPECT_EQ(handler_.pendings, 2);
  base_.impl_.SetActionPendingRate(0);
  EXPECT_EQ(receiver_.ActionPending(4), 0);
  EXPECT_EQ(handler_.pendings, 2);
}

TEST_F(ExceptTest, AnUnknownActionIsRefusedAndNotDelivered) {
  NxDBBroadcast b(NxBROADCAST_APPLY, 7);
  EXPECT_EQ(receiver_.Broadcast(b), 0);
  EXPECT_EQ(b.code, ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(handler_.informations, 0);
  NxDBBroadcast notLocal(NxBROADCAST_NOT_LOCAL | NxBROADCAST_TO_BASE, 0);
  EXPECT_EQ(receiver_.Broadcast(notLocal), 0);
  EXPECT_EQ(handler_.informations, 0);
  NxDBBroadcast toBase(NxBROADCAST_TO_BASE, 0);
  EXPECT_EQ(receiver_.Broadcast(toBase), 0);
  EXPECT_EQ(handler_.informations, 1);
}

TEST_F(ExceptTest, APerTransactionBroadcastReachesEachTransaction) {
  TestTxn a(&base_), b(&base_);
  nxtest::FakeResource idle(&base_);  // no transaction: skipped
  base_.resources = {&a.resource, &idle, &b.resource};
  Counting forA, forB, forIdle;
  idle.SetExcMgr(new NxExcMgr(&base_));
  idle.GetExcMgr()->SetExceptionCallback(&forIdle);
  a.resource.SetExcMgr(new NxExcMgr(&base_));
  a.resource.GetExcMgr()->SetExceptionCallback(&forA);
  b.resource.SetExcMgr(new NxExcMgr(&base_));
  b.resource.GetExcMgr()->SetExceptionCallback(&forB);
  NxDBBroadcast all(NxBROADCAST_PER_TRANSACTION, 0);
  all.code = 12;
  EXPECT_EQ(receiver_.Broadcast(all), 0);
  EXPECT_EQ(forA.informations, 1);
  EXPECT_EQ(forB.informations, 1);
  EXPECT_EQ(forA.lastCode, 12);
  EXPECT_EQ(handler_.informations, 0);
  EXPECT_EQ(forIdle.informations, 0);
}

TEST(ObjectNote, AnInProcessNoteHasNoTrigger) {
  NxObjectNote note(MakeRef(1), MakeRef(2), NxWATCH_STORE, NxFLAT, 0);
  EXPECT_EQ(note.GetID(), NxObjectNote::ID);
  EXPECT_EQ(note.TriggeredBySameClient(), ERR_NX_ILLEGAL_USE);
  NxClientId withoutTransaction(5, 0);
  note.trigger = &withoutTransaction;
  EXPECT_EQ(note.TriggeredBySameClient(), ERR_NXC_PROTOCOL_VERSION);
  EXPECT_EQ(NxInformation().GetID(), 2);
  EXPECT_EQ(NxDBBroadcast(0, 0).GetID(), 4);
}

// A callback object that counts its notes.
class Watcher : public NxCallback {
 public:
  int OnNote(NxObjectNote* note) {
    ++notes;
    kind = note->kind;
    return 0;
  }
  int notes = 0;
  u16 kind = 0;
};

TEST_F(ExceptTest, AWatchNoteReachesTheCallbacksOfTheCurrentResource) {
  NxCallbackMgr* previous = pWatchs;
  NxCallbackMgr watches;
  pWatchs = &watches;
  TestTxn a(&base_);
  NxMgr manager(nullptr, 0, &base_);
  base_.SetNxMgr(&manager);
  base_.current = &a.resource;
  Watcher watcher;
  NxWatchSpec spec(NxWATCH_STORE, NxFLAT,
                   NxMethodRef(&watcher, static_cast<NxFuncCallback>(&Watcher::OnNote)));
  spec.originid = MakeRef(1);
  ASSERT_EQ(watches.Register(&spec, &a.resource), 0);
  NxWatchSpec delivered(NxWATCH_STORE, NxFLAT);
  delivered.originid = MakeRef(1);
  NxObjectNote note(MakeRef(1), MakeRef(1), NxWATCH_STORE, NxFLAT, 0, &base_);
  EXPECT_EQ(receiver_.Watch(&a.txn, &note, &delivered, nullptr), 0);
  EXPECT_EQ(watcher.notes, 1);
  NxObjectNote update(MakeRef(1), MakeRef(1), NxWATCH_UPDATE, NxFLAT, 0, &base_);
  NxWatchSpec updateSpec(NxWATCH_UPDATE, NxFLAT);
  updateSpec.originid = MakeRef(1);
  EXPECT_EQ(receiver_.Watch(&a.txn, &update, &updateSpec, nullptr), ERR_NX_NOT_WATCHED);
  base_.SetNxMgr(nullptr);
  EXPECT_EQ(receiver_.Watch(&a.txn, &note, &delivered, nullptr), 0);  // no manager: nothing
  EXPECT_EQ(watcher.notes, 1);
  (void)watches.Forget(&watcher, &a.resource);
  pWatchs = previous;
}

}  // namespace
