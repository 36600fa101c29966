// The in-process event receiver: action events and their pending answer,
// broadcasts, and watch delivery to the registered callbacks.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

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

// Checks how a local event receiver passes action events, broadcasts and object notes on to
// callbacks. The fixture registers one counting handler with the base for actions and exceptions,
// the tests drive receiver_ by hand, and the counters show what arrived. BaseWithImpl gives the
// base the implementation object that holds those callbacks. A stop answer and a quiet scope
// belong to the thread that caused them, so the later tests run several threads against one
// receiver.
class BaseWithImpl : public nxtest::RegistryBase {
 public:
  BaseWithImpl() : impl_(this) {}
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  NxBaseImpl impl_;
};

// Starts and terminations answer their running count. A receiver result of 0 therefore means the
// handler was not reached, and any other number tells which call it was.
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

// The receiver is declared last, so it is built on a finished base and destroyed before the
// handler and the base.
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
  // The answer 1 is the handler's first count, so the start made with flags 0 did not get through.
  EXPECT_EQ(receiver_.ActionStarting(), 1);
  EXPECT_EQ(receiver_.ActionTerminated(), 1);
}

TEST_F(ExceptTest, AStopAnswerIsRepeatedWithoutACallUntilTheNextStart) {
  // With a pending rate of 0 the receiver would answer 0 without calling the handler, as the end
  // of this test shows.
  ASSERT_NE(base_.impl_.GetActionPendingRate(), 0);  // an action callback raises it
  handler_.pendingAnswer = 4;
  EXPECT_EQ(receiver_.ActionPending(1), 4);
  handler_.pendingAnswer = 0;
  // The handler would answer 0 by now; the 4 is the remembered stop, and the call count stays at
  // 1.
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
  // Broadcast itself answers 0 even when it refuses; the refusal is found in the code of the
  // broadcast object.
  EXPECT_EQ(receiver_.Broadcast(b), 0);
  EXPECT_EQ(b.code, ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(handler_.informations, 0);
  // NxBROADCAST_NOT_LOCAL outweighs NxBROADCAST_TO_BASE here: this receiver delivers nothing,
  // while the same broadcast without that bit reaches the handler.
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
  // The idle resource gets a callback too, so its count of 0 comes from the absent transaction and
  // not from an absent callback.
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
  // The base's handler hears nothing, because the broadcast does not carry NxBROADCAST_TO_BASE.
  EXPECT_EQ(handler_.informations, 0);
  EXPECT_EQ(forIdle.informations, 0);
}

TEST(ObjectNote, AnInProcessNoteHasNoTrigger) {
  NxObjectNote note(MakeRef(1), MakeRef(2), NxWATCH_STORE, NxFLAT, 0);
  EXPECT_EQ(note.GetID(), NxObjectNote::ID);
  EXPECT_EQ(note.TriggeredBySameClient(), ERR_NX_ILLEGAL_USE);
  NxClientId withoutTransaction(5, 0);
  // Without a trigger the question is illegal use; with a trigger whose transaction id is 0 the
  // answer changes to the protocol version code. The trigger is a plain pointer to a local, so the
  // note must not be taken as its owner.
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
  // pWatchs is a global pointer and watches is a local, so the previous manager is put back before
  // the test returns.
  NxCallbackMgr* previous = pWatchs;
  NxCallbackMgr watches;
  pWatchs = &watches;
  TestTxn a(&base_);
  NxMgr manager(nullptr, 0, &base_);
  base_.SetNxMgr(&manager);
  base_.current = &a.resource;
  Watcher watcher;
  // The cast turns OnNote into the general callback type; it stays valid because it is paired with
  // the Watcher it belongs to.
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
  // Only NxWATCH_STORE was registered for this object, so an update note on the same object finds
  // no callback.
  EXPECT_EQ(receiver_.Watch(&a.txn, &update, &updateSpec, nullptr), ERR_NX_NOT_WATCHED);
  base_.SetNxMgr(nullptr);
  EXPECT_EQ(receiver_.Watch(&a.txn, &note, &delivered, nullptr), 0);  // no manager: nothing
  EXPECT_EQ(watcher.notes, 1);
  (void)watches.Forget(&watcher, &a.resource);
  pWatchs = previous;
}

// An action callback for several threads: each thread answers what it
// was told to, and the calls are counted per thread.
thread_local int tAnswer = 0;
thread_local int tPendingCalls = 0;

// One object serves all threads without a lock, because the answer and the call count are thread
// local. The plain counters of Counting would race here.
class PerThreadAnswers : public NxActionCallback {
 public:
  int ActionStarting() override { return 0; }
  int ActionPending(int) override {
    ++tPendingCalls;
    return tAnswer;
  }
  int ActionTerminated() override { return 0; }
};

// This constructor runs after that of ExceptTest, so answers_ replaces handler_ as the action
// callback; handler_ stays the exception callback.
class ExceptThreads : public ExceptTest {
 protected:
  ExceptThreads() { base_.impl_.SetActionCallback(&answers_); }
  PerThreadAnswers answers_;
};

// A stop is the answer of the thread whose action asked for it: another
// thread's action neither inherits it nor, by starting, clears it.
TEST_F(ExceptThreads, AStopAnswerBelongsToTheThreadThatGaveIt) {
  // The two promises fix the order: the stopper gets its stop, the runner then starts and asks in
  // an action of its own, and only after that does the stopper ask again.
  std::promise<void> stopped, otherRan;
  std::future<void> stoppedSeen = stopped.get_future(), otherSeen = otherRan.get_future();
  int first = -1, again = -1, callsOfStopper = -1;
  std::thread stopper([&] {
    tAnswer = 4;
    (void)receiver_.ActionStarting();
    first = receiver_.ActionPending(10);
    stopped.set_value();
    otherSeen.wait();
    tAnswer = 0;  // a call now would answer 0
    again = receiver_.ActionPending(20);
    callsOfStopper = tPendingCalls;
  });
  int other = -1, callsOfOther = -1;
  std::thread runner([&] {
    stoppedSeen.wait();
    (void)receiver_.ActionStarting();
    other = receiver_.ActionPending(10);
    callsOfOther = tPendingCalls;
    otherRan.set_value();
  });
  stopper.join();
  runner.join();
  EXPECT_EQ(first, 4);
  EXPECT_EQ(again, 4) << "the other thread's start undid this thread's stop";
  EXPECT_EQ(callsOfStopper, 1);
  EXPECT_EQ(other, 0) << "the other thread's action took over the stop";
  EXPECT_EQ(callsOfOther, 1);
}

// A quiet scope silences its own thread's action events on its receiver
// and nothing else; the application's flags stay as they were.
TEST_F(ExceptTest, AQuietScopeSilencesOnlyItsThreadAndReceiverAndKeepsTheFlags) {
  NxLocalExcept otherReceiver(&base_);
  {
    NxQuietActions quiet(&receiver_);
    {
      // Scopes nest: the end of the inner one must leave the outer one in force. A scope on null
      // does nothing.
      NxQuietActions inner(&receiver_);
      NxQuietActions none(nullptr);
    }
    EXPECT_EQ(receiver_.GetFlags(), NxEXCEPT_ACTION_EVENTS);
    EXPECT_EQ(receiver_.ActionStarting(), 0);
    EXPECT_EQ(receiver_.ActionPending(5), 0);
    EXPECT_EQ(receiver_.ActionTerminated(), 0);
    EXPECT_EQ(handler_.starts + handler_.pendings + handler_.terminations, 0);
    EXPECT_EQ(otherReceiver.ActionStarting(), 1);  // another receiver speaks
    int elsewhere = -1;
    std::thread([&] { elsewhere = receiver_.ActionStarting(); }).join();
    // Both receivers report to the same handler. The other receiver's start was number 1, this one
    // is 2, and the first start after the scope is 3.
    EXPECT_EQ(elsewhere, 2);  // another thread's action is heard
  }
  EXPECT_EQ(receiver_.ActionStarting(), 3);
  receiver_.SetFlags(0);
  {
    NxQuietActions quiet(&receiver_);
  }
  EXPECT_EQ(receiver_.GetFlags(), 0u) << "the scope's end set the application's bit";
  EXPECT_EQ(receiver_.ActionStarting(), 0);
}

// Threads running actions at once on one receiver, some of them quiet for
// a while: each hears exactly its own answers.
TEST_F(ExceptThreads, ActionsRunningAtOnceEachHearTheirOwnAnswers) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // The threads only count mismatches, and the single check follows the join; the counter is
  // atomic because they may add to it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tAnswer = t == 0 ? 4 : t;  // thread 0 stops each of its actions
      for (int round = 0; round < kRounds; ++round) {
        // Threads 2 and 3 are quiet in even rounds. Thread 3 therefore expects 0 in round 4 and
        // its own answer 3 in round 5.
        const bool quiet = t >= 2 && round % 2 == 0;
        NxQuietActions scope(quiet ? &receiver_ : nullptr);
        (void)receiver_.ActionStarting();
        const int expected = quiet ? 0 : tAnswer;
        if (receiver_.ActionPending(static_cast<short>(round % 100)) != expected) ++wrong;
        if (receiver_.ActionPending(100) != expected) ++wrong;
        (void)receiver_.ActionTerminated();
        // This is read while other threads may be inside quiet scopes, so a scope that worked by
        // changing the shared flags would show up here.
        if (receiver_.GetFlags() != NxEXCEPT_ACTION_EVENTS) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
