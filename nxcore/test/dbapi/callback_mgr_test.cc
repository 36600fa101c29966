// The watch registry and the callback side: registration counts and marks,
// which registrations a notification reaches, forgetting, methods that
// unregister while they are called, callback ids and method references.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "inc/nxversioninfo.h"
#include "inc/nxwatch.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using Resource = nxtest::FakeResource;

// A callback that records its calls; `onNote` runs inside the call.
class Recorder : public NxCallback {
 public:
  explicit Recorder(int answer = 0) : answer_(answer) {}
  // The call is counted before onNote runs, so the count is right even when onNote takes this very
  // registration out.
  int Notify(NxObjectNote*) override {
    ++notified;
    if (onNote) onNote();
    return answer_;
  }
  // Has the signature of Notify, so it can be registered in its place; the separate counter shows
  // which of the two was called.
  int Other(NxObjectNote*) {
    ++other;
    return answer_ + 1000;
  }
  int Plain() { return 7; }
  int WithInt(int v) { return v * 2; }
  int notified = 0;
  int other = 0;
  // May stay empty, in which case Notify only counts.
  std::function<void()> onNote;

 private:
  int answer_;
};

// References differ only in oid.L, so equal arguments give equal origins and different ones give
// different origins.
NxRef ObjectRef(u32 l) {
  NxRef r;
  r.oid.L = l;
  r.oid.H = 1;
  r.D = 2;
  r.clid = NxClassId(100, 0);
  return r;
}

// Setting the target by callback alone leaves no method in it, so a notification goes to the
// virtual Notify. A test that wants another method sets it afterwards.
NxWatchSpec Spec(NxCallbackBase* cb, const NxRef& origin, NxWatchMode mode,
                 NxDepthMode depth = NxFLAT) {
  NxWatchSpec s;
  s.target.Set(cb);
  s.originid = origin;
  s.mode = mode;
  s.depth = depth;
  return s;
}

TEST(NxCallbackMgr, OneSpecTwiceIsOneEntryCountedTwice) {
  NxCallbackMgr mgr;
  Recorder cb;
  Resource r;
  const NxWatchSpec s = Spec(&cb, ObjectRef(5), NxWATCH_STORE);
  ASSERT_EQ(mgr.Register(&s, &r), 0);
  // The same specification through the same resource raises the count of the existing entry to 2,
  // so it takes two Unregister calls to remove it.
  ASSERT_EQ(mgr.Register(&s, &r), 0);
  EXPECT_TRUE(cb.IsRegistered());
  NxWatchSpecList list;
  ASSERT_EQ(mgr.GetRegisteredWatches(ObjectRef(5), &list), 0);
  NxWatchSpec got;
  ASSERT_EQ(list.GetFirst(got), 0);
  EXPECT_EQ(got.target.pCallback, &cb);
  EXPECT_EQ(got.mode, NxWATCH_STORE);
  EXPECT_EQ(got.originid.oid.L, 5u);
  EXPECT_EQ(got.originid.D, 2);
  // Reaching the end of the list is reported as ERR_NX_RANGE, which here proves that the second
  // registration added no entry.
  EXPECT_EQ(list.GetNext(got), ERR_NX_RANGE);  // one entry

  ASSERT_EQ(mgr.Unregister(&s, &r), 0);
  // A result of 0 means that the entry exists: one of its two registrations is left.
  EXPECT_EQ(mgr.IsSpecExist(&s, &r), 0);
  ASSERT_EQ(mgr.Unregister(&s, &r), 0);
  EXPECT_EQ(mgr.IsSpecExist(&s, &r), ERR_NX_NOT_WATCHED);
  // The callback's mark falls with its last entry, not with the first Unregister.
  EXPECT_FALSE(cb.IsRegistered());
  EXPECT_EQ(mgr.Unregister(&s, &r), ERR_NX_NOT_WATCHED);
  EXPECT_EQ(mgr.TargetCount(), 0u);
  EXPECT_EQ(mgr.OriginCount(), 0u);
  // Asking for an unwatched origin also empties the list passed in, which still held the entry
  // found earlier; GetFirst on it therefore fails.
  EXPECT_EQ(mgr.GetRegisteredWatches(ObjectRef(5), &list), ERR_NX_RANGE);
  EXPECT_EQ(list.GetFirst(got), ERR_NX_RANGE);
}

TEST(NxCallbackMgr, ASpecWithoutCallbackCannotBeRegistered) {
  NxCallbackMgr mgr;
  const NxWatchSpec s = Spec(nullptr, ObjectRef(5), NxWATCH_STORE);
  EXPECT_EQ(mgr.Register(&s, nullptr), ERR_NX_NO_TARGET);
  // The refusal comes without a trace: no origin is entered for a registration that did not
  // happen.
  EXPECT_EQ(mgr.OriginCount(), 0u);
}

TEST(NxCallbackMgr, NotificationsReachTheMatchingRegistrations) {
  Recorder a(1), b(2);
  Resource r1, r2;
  // Such an origin is matched without regard to the resource. In the last row the registration was
  // made through r1 and the notification comes through r2, yet a is called.
  NxCallback set;  // a watching set: its origin is its callback id
  NxRef setOrigin;
  ASSERT_EQ(set.GetID(setOrigin), 0);
  // A null callback in the notification means any callback. The answer is that of the last method
  // called, or 0 if none was: with both reached in the fourth row, a answers 1, then b answers 2,
  // and Notify returns 2.
  struct Case {
    const char* name;
    NxRef origin;
    NxWatchMode mode;
    NxCallbackBase* callback;  // of the notification's spec
    const NxTransactionResource* resource;
    int answer;
    int aCalls;
    int bCalls;
  } cases[] = {
      {"mode and callback", ObjectRef(5), NxWATCH_STORE, &a, &r1, 1, 1, 0},
      {"other mode", ObjectRef(5), NxWATCH_DELETE, nullptr, &r1, 2, 0, 1},
      {"named callback without that mode", ObjectRef(5), NxWATCH_DELETE, &a, &r1, 0, 0, 0},
      {"any callback", ObjectRef(5), NxWATCH_STORE, nullptr, &r1, 2, 1, 1},
      {"other resource", ObjectRef(5), NxWATCH_STORE, nullptr, &r2, 0, 0, 0},
      {"unknown origin", ObjectRef(6), NxWATCH_STORE, nullptr, &r1, 0, 0, 0},
      {"set origin, any resource", setOrigin, NxWATCH_INSERT, nullptr, &r2, 1, 1, 0},
  };
  for (const Case& c : cases) {
    // The registry is new for each case while the two recorders are shared, so their counters are
    // reset before the notification.
    NxCallbackMgr mgr;
    // a: store on 5 through r1, insert on the set; b: store and delete on
    // 5 through r1.
    NxWatchSpec s = Spec(&a, ObjectRef(5), NxWATCH_STORE);
    ASSERT_EQ(mgr.Register(&s, &r1), 0);
    s = Spec(&b, ObjectRef(5), NxWATCH_STORE);
    ASSERT_EQ(mgr.Register(&s, &r1), 0);
    s = Spec(&b, ObjectRef(5), NxWATCH_DELETE);
    ASSERT_EQ(mgr.Register(&s, &r1), 0);
    s = Spec(&a, setOrigin, NxWATCH_INSERT);
    ASSERT_EQ(mgr.Register(&s, &r1), 0);
    a.notified = b.notified = 0;
    const NxWatchSpec n = Spec(c.callback, c.origin, c.mode);
    EXPECT_EQ(mgr.Notify(&n, c.resource, nullptr), c.answer) << c.name;
    EXPECT_EQ(a.notified, c.aCalls) << c.name;
    EXPECT_EQ(b.notified, c.bCalls) << c.name;
    // Both recorders outlive this registry, so their registrations and marks are cleared before it
    // goes.
    ASSERT_EQ(mgr.Forget(&a, nullptr), 1);
    ASSERT_EQ(mgr.Forget(&b, nullptr), 1);
  }
}

TEST(NxCallbackMgr, TheRegisteredMethodIsCalledAndFailuresDoNotStopTheWalk) {
  NxCallbackMgr mgr;
  Recorder failing(-5), second(3);
  NxWatchSpec s = Spec(&failing, ObjectRef(9), NxWATCH_STORE);
  // The registration names a method of its own, which is then called in place of the virtual
  // Notify.
  s.target.MethodCallback = static_cast<NxFuncCallback>(&Recorder::Other);
  ASSERT_EQ(mgr.Register(&s, nullptr), 0);
  s = Spec(&second, ObjectRef(9), NxWATCH_STORE, NxDEEP);
  ASSERT_EQ(mgr.Register(&s, nullptr), 0);
  // This specification is flat, yet it also reaches the deep registration: origin and mode select
  // the entries here, not the depth.
  const NxWatchSpec n = Spec(nullptr, ObjectRef(9), NxWATCH_STORE);
  EXPECT_EQ(mgr.Notify(&n, nullptr, nullptr), 3);  // the last one called
  EXPECT_EQ(failing.other, 1);
  EXPECT_EQ(failing.notified, 0);
  EXPECT_EQ(second.notified, 1);
  NxWatchSpecList list;
  NxWatchSpec got;
  ASSERT_EQ(mgr.GetRegisteredWatches(ObjectRef(9), &list), 0);
  ASSERT_EQ(list.GetFirst(got), 0);
  EXPECT_EQ(got.target.MethodCallback, static_cast<NxFuncCallback>(&Recorder::Other));
  ASSERT_EQ(list.GetNext(got), 0);
  EXPECT_EQ(got.depth, NxDEEP);
  (void)mgr.Forget(&failing, nullptr);
  (void)mgr.Forget(&second, nullptr);
}

TEST(NxCallbackMgr, ForgetRemovesByCallbackAndByBase) {
  NxCallbackMgr mgr;
  NxBase baseA, baseB;
  // Each resource is tied to a base, which is how forgetting by base finds the registrations that
  // came through it.
  Resource ra(&baseA), rb(&baseB);
  Recorder one, two;
  for (u32 l = 1; l <= 40; ++l) {
    NxWatchSpec s = Spec(&one, ObjectRef(l), NxWATCH_STORE);
    ASSERT_EQ(mgr.Register(&s, &ra), 0);
    s = Spec(&two, ObjectRef(l), NxWATCH_STORE);
    // Odd origins go through ra and even ones through rb, so the second callback has 20
    // registrations on each base, while the first has all its 40 on baseA.
    ASSERT_EQ(mgr.Register(&s, l % 2 ? &ra : &rb), 0);
  }
  EXPECT_EQ(mgr.TargetCount(), 2u);
  EXPECT_EQ(mgr.OriginCount(), 40u);
  EXPECT_EQ(mgr.Forget(&one, nullptr), 1);
  EXPECT_FALSE(one.IsRegistered());
  EXPECT_EQ(mgr.TargetCount(), 1u);
  // The origins all stay, because the second callback still watches each of them.
  EXPECT_EQ(mgr.OriginCount(), 40u);
  // The two kinds of Forget report success differently: by base it is 0, by callback 1.
  EXPECT_EQ(mgr.Forget(&baseB), 0);  // two's even origins go
  EXPECT_EQ(mgr.OriginCount(), 20u);
  EXPECT_TRUE(two.IsRegistered());
  EXPECT_EQ(mgr.Forget(&baseA), 0);
  EXPECT_EQ(mgr.OriginCount(), 0u);
  EXPECT_FALSE(two.IsRegistered());
  // Forgetting a callback that has no registrations left succeeds as well, so callers need not
  // check first.
  EXPECT_EQ(mgr.Forget(&two, nullptr), 1);  // nothing left
}

TEST(NxCallbackMgr, DestroyingARegisteredCallbackForgetsIt) {
  nxtest::StartedKernel kernel;
  ASSERT_EQ(kernel.result(), 1);
  // The registry of the running kernel is used here, because the test depends on the callback's
  // destructor finding its registrations by itself.
  NxCallbackMgr* mgr = GetWatches();
  ASSERT_NE(mgr, nullptr);
  Recorder keeper;
  NxWatchSpec s = Spec(&keeper, ObjectRef(1), NxWATCH_STORE);
  ASSERT_EQ(mgr->Register(&s, nullptr), 0);
  {
    // The inner block ends this callback's life while it is registered twice, once under its own
    // id and once on an origin it shares with the keeper.
    Recorder gone;
    NxRef own;
    (void)gone.GetID(own);
    s = Spec(&gone, own, NxWATCH_INSERT);  // a set's watch under its own id
    ASSERT_EQ(mgr->Register(&s, nullptr), 0);
    s = Spec(&gone, ObjectRef(1), NxWATCH_STORE);
    ASSERT_EQ(mgr->Register(&s, nullptr), 0);
    EXPECT_EQ(GetTargetObjectNum(), 2u);
    // The two origins are object 1, watched by both callbacks, and the id of the callback about to
    // go. Only the first may remain after the block.
    EXPECT_EQ(GetWatchedObjectNum(), 2u);
  }
  EXPECT_EQ(GetTargetObjectNum(), 1u);
  EXPECT_EQ(GetWatchedObjectNum(), 1u);
  // If an entry of the destroyed callback had stayed on this origin, the notification would call
  // into a dead object.
  const NxWatchSpec n = Spec(nullptr, ObjectRef(1), NxWATCH_STORE);
  EXPECT_EQ(mgr->Notify(&n, nullptr, nullptr), 0);
  EXPECT_EQ(keeper.notified, 1);
  (void)keeper.ForgetCallback(nullptr);
  EXPECT_EQ(GetTargetObjectNum(), 0u);
}

TEST(NxCallbackMgr, AMethodMayUnregisterWhileItIsCalled) {
  NxCallbackMgr mgr;
  // Created at its full size and not resized later, because the registry holds the addresses of
  // the elements.
  std::vector<Recorder> callbacks(5);
  for (Recorder& cb : callbacks) {
    NxWatchSpec s = Spec(&cb, ObjectRef(3), NxWATCH_STORE);
    ASSERT_EQ(mgr.Register(&s, nullptr), 0);
  }
  // The first removes itself and the next two; the fourth registers anew.
  Recorder late;
  // Runs while the walk stands on the first entry, so it removes both the entry in use and the one
  // the walk would visit next. The walk must still find its way to the fourth.
  callbacks[0].onNote = [&] {
    for (int i = 0; i < 3; ++i) {
      const NxWatchSpec s = Spec(&callbacks[i], ObjectRef(3), NxWATCH_STORE);
      ASSERT_EQ(mgr.Unregister(&s, nullptr), 0);
    }
  };
  // Registering during the call changes the tables under the walk as well. The new entry is on
  // another origin, so this notification does not reach it.
  callbacks[3].onNote = [&] {
    const NxWatchSpec s = Spec(&late, ObjectRef(4), NxWATCH_STORE);
    ASSERT_EQ(mgr.Register(&s, nullptr), 0);
    (void)mgr.Forget(&callbacks[4], nullptr);  // removes the entry after this one
  };
  const NxWatchSpec n = Spec(nullptr, ObjectRef(3), NxWATCH_STORE);
  EXPECT_EQ(mgr.Notify(&n, nullptr, nullptr), 0);
  EXPECT_EQ(callbacks[0].notified, 1);
  EXPECT_EQ(callbacks[1].notified, 0);  // removed before its turn
  EXPECT_EQ(callbacks[2].notified, 0);
  EXPECT_EQ(callbacks[3].notified, 1);
  EXPECT_EQ(callbacks[4].notified, 0);
  EXPECT_EQ(mgr.TargetCount(), 2u);  // callbacks[3] and late
  // The entries removed during the walk went back to the pool: new
  // registrations work.
  callbacks[0].onNote = nullptr;
  // Both hooks must be off before the next notification: the first would try to unregister entries
  // on origin 3 that are gone, and its assertions would fail.
  callbacks[3].onNote = nullptr;
  for (Recorder& cb : callbacks) {
    NxWatchSpec s = Spec(&cb, ObjectRef(8), NxWATCH_STORE);
    ASSERT_EQ(mgr.Register(&s, nullptr), 0);
  }
  const NxWatchSpec again = Spec(nullptr, ObjectRef(8), NxWATCH_STORE);
  EXPECT_EQ(mgr.Notify(&again, nullptr, nullptr), 0);
  // A null resource stands for any resource, so this also takes the fourth callback's older
  // registration on origin 3.
  for (Recorder& cb : callbacks) (void)mgr.Forget(&cb, nullptr);
  (void)mgr.Forget(&late, nullptr);
}

TEST(NxCallback, IdsStartAtOneAreDistinctAcrossThreadsAndSkipZero) {
  // Sets the counter that all callbacks share; the next id drawn is one higher, here 1.
  NxSetLastCallbackId(0);
  NxCallback first;
  NxRef id;
  ASSERT_EQ(first.GetID(id), 0);
  EXPECT_EQ(id.oid.L, 1u);
  EXPECT_EQ(id.oid.H, 0);
  EXPECT_EQ(id.oid.B, 0u);
  EXPECT_EQ(id.D, 0xFFFF);
  ASSERT_EQ(first.GetID(id), 0);
  // The id is drawn at the first request and then kept, so a callback can serve as a lasting
  // origin.
  EXPECT_EQ(id.oid.L, 1u);  // drawn once

  std::vector<NxCallback> objects(400);
  std::vector<u32> ids(objects.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes the indexes t, t + 4, t + 8 and so on, 100 objects each, so no two threads
      // touch the same element.
      for (size_t i = static_cast<size_t>(t); i < objects.size(); i += 4) {
        NxRef r;
        (void)objects[i].GetID(r);
        ids[i] = r.oid.L;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // A set drops duplicates, so it reaches 400 elements only if all the ids differ.
  EXPECT_EQ(std::set<u32>(ids.begin(), ids.end()).size(), objects.size());

  // Two steps before the wrap: the next id is 0xFFFFFFFF, and the one after it would be 0, which
  // is passed over for 1.
  NxSetLastCallbackId(0xFFFFFFFEu);
  NxCallback last, wrapped;
  ASSERT_EQ(last.GetID(id), 0);
  EXPECT_EQ(id.oid.L, 0xFFFFFFFFu);
  ASSERT_EQ(wrapped.GetID(id), 0);
  EXPECT_EQ(id.oid.L, 1u);
}

TEST(NxMethodRef, CallsFallBackAsDocumented) {
  Recorder cb(4);
  NxMethodRef none;
  // An empty reference can be called in each form and answers 0, so callers need no check of their
  // own.
  EXPECT_EQ(none.Call(), 0);
  EXPECT_EQ(none.Call(3), 0);
  EXPECT_EQ(none.Call(static_cast<NxObjectNote*>(nullptr)), 0);

  NxMethodRef plain(&cb, static_cast<NxFunc>(&Recorder::Plain));
  EXPECT_EQ(plain.Call(), 7);
  EXPECT_EQ(plain.Call(3), 7);  // without MethodInt: as Call()
  // Without a method for notes the call goes to the object's Notify, which returns the recorder's
  // answer 4.
  EXPECT_EQ(plain.Call(static_cast<NxObjectNote*>(nullptr)), 4);  // the virtual Notify
  // Replaces only the int method: Call(3) now gives 3 * 2 = 6, while Call() still reaches Plain.
  plain.Set(&cb, static_cast<NxFuncInt>(&Recorder::WithInt));
  EXPECT_EQ(plain.Call(3), 6);
  EXPECT_EQ(plain.Call(), 7);  // the other member pointers are kept
  // Setting the object alone clears the methods, unlike the call above, so both forms fall back to
  // 0.
  plain.Set(&cb);
  EXPECT_EQ(plain.Call(), 0);
  EXPECT_EQ(plain.Call(3), 0);
  // A method without an object is not called.
  plain.Set(nullptr, static_cast<NxFunc>(&Recorder::Plain));
  EXPECT_EQ(plain.Call(), 0);
}

TEST(NxExceptionCallback, TheDefaultConversionDecision) {
  NxExceptionCallback cb;
  NxMetaTypeHandle v1(NxObjId(), NxClassId(100, 1)), v2(NxObjId(), NxClassId(100, 2));
  // Only one combination is suppressed: writing back an object whose stored version, 2, is newer
  // than the current version, 1. Reading the same pair, or writing back from 1 to 2, keeps the
  // default.
  struct Case {
    const NxMetaTypeHandle* stored;
    const NxMetaTypeHandle* current;
    u16 kind;
    int answer;
  } cases[] = {
      {&v1, &v2, NxCONVERT_ON_WRITE_BACK, NxCONVERSION_DEFAULT},
      {&v2, &v2, NxCONVERT_ON_WRITE_BACK, NxCONVERSION_DEFAULT},
      {&v2, &v1, NxCONVERT_ON_WRITE_BACK, NxCONVERSION_SUPPRESS},
      {&v2, &v1, NxCONVERT_ON_READ, NxCONVERSION_DEFAULT},
      {nullptr, &v1, NxCONVERT_ON_WRITE_BACK, NxCONVERSION_DEFAULT},
  };
  for (const Case& c : cases) {
    NxVersionInfo info;
    info.stored = c.stored;
    info.current = c.current;
    info.conversionKind = c.kind;
    // Set before each call to show what the decision does with it: it is kept when a stored type
    // is given and cleared to null when there is none.
    info.handler = &cb;
    EXPECT_EQ(cb.DetermineObjectConversion(info), c.answer);
    EXPECT_EQ(info.handler, c.stored == nullptr ? nullptr : &cb);
  }
}

}  // namespace
