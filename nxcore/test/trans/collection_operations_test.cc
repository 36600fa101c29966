// Operations on collections over an open base whose administration hands
// out a scripted database shell: the objects' Pre and Post hooks around
// the shell operation, the element codes and the summary under both error
// behaviours, the refusals of all-or-nothing, the specification copies,
// the lock brackets of the shell operations and the batch-transaction
// path of the deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxexecoll.h"
#include "inc/nxinit.h"
#include "inc/nxondemand.h"
#include "inc/nxoperation.h"
#include "inc/nxparamset.h"
#include "inc/nxseal.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxsealverify.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace {

using nxtest::AppItem;

// Answers every element with the code the test scripted for its position
// and records the calls and lock brackets it sees, in order.
class ScriptedShell : public NxLocalDatabaseShell {
 public:
  // The shell starts without a base or an administration. The fixture sets its base in SetUp,
  // before an operation can reach it.
  ScriptedShell() : NxLocalDatabaseShell(nullptr, nullptr) {}

  // The overrides for the collection calls end in Run, which notes the arguments and plays the
  // script. A test can then read from the trail which call an operation chose and from the fields
  // what it was given.
  int LockWatch(_NxExecutableCollection* c, NxErrorBehavior b, const NxLockSpec* l,
                const NxWatchSpec* w) override {
    return Run("LockWatch", c, b, l, w);
  }
  int UnlockWatch(_NxExecutableCollection* c, NxErrorBehavior b, const NxLockSpec* l,
                  const NxWatchSpec* w) override {
    return Run("UnlockWatch", c, b, l, w);
  }
  int Delete(_NxExecutableCollection* c, NxErrorBehavior b, NxDepthMode, const NxLockSpec* l,
             const NxWatchSpec* w) override {
    return Run("Delete", c, b, l, w);
  }
  int ConcurrentDelete(_NxExecutableCollection* c, NxDepthMode, const NxLockSpec* l,
                       const NxWatchSpec* w, const NxParameterSet* p) override {
    // This call has no error behaviour among its parameters, so NxGO_ON is what gets recorded for
    // it.
    concurrentParams = p;
    return Run("ConcurrentDelete", c, NxGO_ON, l, w);
  }
  int GetObjectBuffer(_NxIndexedExecutableCollection* c, const NxLockSpec* l,
                      const NxWatchSpec* w, NxErrorBehavior b, NxPCBufCollection*,
                      NxGetObjectBufferMode mode) override {
    // The mode becomes part of the noted name, as in "GetObjectBuffer 5", so that a test can tell
    // the kinds of read apart. The temporary string lives until Run returns, and the trail keeps
    // its own copy.
    return Run(("GetObjectBuffer " + std::to_string(static_cast<int>(mode))).c_str(), c, b, l, w);
  }
  int PreLoad(_NxIndexedExecutableCollection* c, const NxLockSpec* l, const NxWatchSpec* w,
              NxErrorBehavior b, NxPCBufCollection*, const NxString* p, u16 f) override {
    // The pointer is kept as it came, which lets a test check that the operation hands on the
    // caller's string object itself.
    pattern = p;
    force = f;
    return Run("PreLoad", c, b, l, w);
  }
  // The records come back as read: nothing to bind here.
  int GetOpPostBindingCall(_NxExecutableCollection*, int result, NxShellGetOperation*) override {
    // The result passes through unchanged, so what the refresh tests see in the summary comes from
    // the read or from the operation's later steps.
    trail.push_back("bind");
    return result;
  }
  const NxString* pattern = nullptr;
  u16 force = 0;
  int PostDelete(int result, _NxExecutableCollection*, NxErrorBehavior) override {
    // The result is written into the trail because the tests check that this step also runs after
    // a failed delete, and with that failure as its input.
    trail.push_back("PostDelete " + std::to_string(result));
    return result;
  }
  int ManageCallback(_NxExecutableCollection*, NxErrorBehavior, const NxWatchSpec*,
                     int unregister) override {
    // Registering and unregistering share one entry point and differ in the last argument. Both
    // get registerAnswer, so a test that scripts a failure here has to expect it for either
    // direction.
    trail.push_back(unregister != 0 ? "unregister" : "register");
    return registerAnswer;
  }
  int Synchronize(u32 mask, NxBeginEnd beginEnd, const char* name,
                  const NxTransactionResource* resource) override {
    // The entry holds direction, name and mask, for example "begin Delete 2". Nested brackets on
    // different masks can therefore be told apart when the trail is compared.
    trail.push_back(std::string(beginEnd == NxBEGIN ? "begin " : "end ") + name + " " +
                    std::to_string(mask));
    // A call without a resource leaves the last one in place, so this field can still hold the
    // resource of an earlier bracket.
    if (resource != nullptr) lastSyncResource = resource;
    return 0;
  }
  // Answers each entry with its position.
  int VerifySeal(NxSealVerifyDataList* list, const NxLockSpec* write, const NxLockSpec* read,
                 NxIntList* results) override {
    trail.push_back("VerifySeal");
    sealEntries = list->GetCount();
    // The count is taken before the answers are filled in, so it shows how many slots the
    // operation had prepared.
    sealResults = results->GetCount();
    lock = write;
    secondLock = read;
    for (u32 i = 0; i < results->GetCount(); ++i) {
      const int code = static_cast<int>(i);
      (void)results->Update(i, &code);
    }
    return answer;
  }
  u32 sealEntries = 0;
  u32 sealResults = 0;
  const NxLockSpec* secondLock = nullptr;

  // Plays the script over the collection. Elements beyond the end of codes get 0, so an empty
  // script means success throughout. With codes {0, x, 0, 0, 2252}, elements 1 and 4 receive their
  // values and the summary is WRN_NX_APPLY.
  int Run(const char* call, _NxExecutableCollection* c, NxErrorBehavior b, const NxLockSpec* l,
          const NxWatchSpec* w) {
    trail.push_back(call);
    behaviour = b;
    lock = l;
    watch = w;
    int summary = 0;
    for (u32 i = 0; i < c->GetNum(); ++i) {
      _NxExecutableReference* e = c->GetExecElement(i);
      // An element that already failed, for instance in its Pre hook, must not be overwritten by
      // the script. Positive codes do not stop it, so an element with a warning is still
      // processed.
      if (e->GetErrCode() < 0 || e->GetPreErrCode() < 0) continue;
      const int code = i < codes.size() ? codes[i] : 0;
      e->SetErrCode(code);
      if (code != 0 && summary == 0) summary = WRN_NX_APPLY;
    }
    // A scripted answer replaces the summary but does not undo the element codes set in the loop.
    return answer != 0 ? answer : summary;
  }

  std::vector<int> codes;  // per element position
  int answer = 0;          // replaces the summary when not 0
  int registerAnswer = 0;
  std::vector<std::string> trail;
  NxErrorBehavior behaviour = NxGO_ON;
  const NxLockSpec* lock = nullptr;
  const NxWatchSpec* watch = nullptr;
  const NxParameterSet* concurrentParams = nullptr;
  const NxTransactionResource* lastSyncResource = nullptr;
};

// The shell is a member of the administration, so both live equally long and the pointer given out
// stays valid for as long as the administration does.
class ShellAdmin : public nxtest::IdHandingAdmin {
 public:
  NxDatabaseShell* GetDatabaseShell() override { return &shell; }
  ScriptedShell shell;
};

// Hooks of every kind that answer `pre` and record what ran.
class HookedItem : public AppItem {
 public:
  // The Pre hooks here leave the context pointer untouched and answer with the item's pre value:
  // negative for a failure, positive for a warning. The Post hooks hand the result and the context
  // to the recording of the base class.
  int PreUnlock(const NxLockSpec*, const NxWatchSpec*, void**) override { return Pre("unlock"); }
  void PostUnlock(int r, const NxLockSpec*, const NxWatchSpec*, void* u) override { Post(r, u); }
  int PreWatch(const NxWatchSpec*, void**) override { return Pre("watch"); }
  void PostWatch(int r, const NxWatchSpec*, void* u) override { Post(r, u); }
  int PreUnsetWatch(const NxWatchSpec*, void**) override { return Pre("unset watch"); }
  void PostUnsetWatch(int r, const NxWatchSpec*, void* u) override { Post(r, u); }
  int PreRefresh(const NxLockSpec*, const NxWatchSpec*, void**) override { return Pre("refresh"); }
  void PostRefresh(int r, const NxLockSpec*, const NxWatchSpec*, void* u) override { Post(r, u); }
  // Counted only: the test owns its objects.
  int Remember() override { return ++remembered, 0; }
  int Forget(const NxLockSpec*, const NxWatchSpec*) override { return ++forgotten, 0; }
  int remembered = 0;
  int forgotten = 0;
  int Pre(const char* what) {
    preCalls.push_back(what);
    return pre;
  }
  std::vector<std::string> preCalls;
};

// The items belong to the fixture and are shared by the cases of a test. Hook results therefore
// pile up in them, and a loop has to clear them or look at the last entry.
class CollectionOperationTest
    : public nxtest::OpenBaseWorld<nxtest::OpenableBase, ShellAdmin, nxtest::RecordingMgr> {
 protected:
  CollectionOperationTest() : OpenBaseWorld("/d/collections") {}
  void SetUp() override {
    OpenBaseWorld::SetUp();
    // The shell was made without a base, so it gets one here, after the base class has set up the
    // world and before a test applies an operation.
    admin_.shell.base = &base_;
    for (HookedItem& item : items_) ASSERT_EQ(item.Assign(&base_), 0);
  }
  void TearDown() override {
    // The switch is a global that the batch tests change. Resetting it here also covers a test
    // that an assertion ended early, so that the setting does not leak into the next one.
    NxRoot_batchTxnDeepDelete = 0;
    OpenBaseWorld::TearDown();
  }
  ScriptedShell& Shell() { return admin_.shell; }

  // Five elements: in-memory objects at 0, 2 and 4, references by id at
  // 1 and 3.
  void FillFive(NxExecutableCollection& c) {
    // The mix matters to the tests: elements 0, 2 and 4 have an object whose hooks can run, while
    // 1 and 3, with the ids 501 and 503, have just a reference.
    for (int i = 0; i < 5; ++i) {
      if (i % 2 == 0) {
        ASSERT_EQ(c.Add(&items_[i]), 0);
      } else {
        ASSERT_EQ(c.Add(RefOf(500 + static_cast<u32>(i))), 0);
      }
    }
  }
  static NxRef RefOf(u32 low) {
    NxRef ref;
    ref.oid.SetNull();
    ref.oid.L = low;
    // The reference names the class as well as the id, unlike the bare ids that would do for an
    // index.
    ref.clid = NxClassId(nxtest::kAppItemClass, 0);
    return ref;
  }
  // Reads the codes after an operation in element order, so that a whole outcome can be compared
  // in one expression.
  static std::vector<int> Codes(NxExecutableCollection& c) {
    std::vector<int> codes;
    _NxIndexedExecutableCollection* internal = c.GetInternalObj();
    for (u32 i = 0; i < internal->GetNum(); ++i) codes.push_back(internal->GetExecElement(i)->GetErrCode());
    return codes;
  }

  HookedItem items_[5];
};

// Element 2 fails in its Pre hook. Going on, the others are locked and the hooks of 0 and 4 are
// told so. Stopping, the Pre hook of 0 has run and needs its Post call, with the not-executed
// code; object 4 was not reached and gets none.
TEST_F(CollectionOperationTest, AFailingPreHookGoesOnOrStopsAsTheBehaviourSays) {
  const struct {
    const char* what;
    NxErrorBehavior behaviour;
    int result;
    std::vector<int> codes;
    bool shellRan;
    std::vector<size_t> postHooks;  // the objects whose Post hook ran
  } cases[] = {
      // The shell locks the others; the failing object keeps its code.
      {"go on", NxGO_ON, WRN_NX_APPLY, {0, 0, ERR_NX_NO_ACCESS, 0, 0}, true, {0, 4}},
      // Nothing is locked: the first object's lock is reported as not
      // executed, everything after the failure too.
      {"stop",
       NxALL_OR_NOTHING,
       ERR_NX_APPLY,
       {ERR_NX_NOT_EXECUTED, ERR_NX_NOT_EXECUTED, ERR_NX_NO_ACCESS, ERR_NX_NOT_EXECUTED,
        ERR_NX_NOT_EXECUTED},
       false,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The items outlive a case, so results of the previous one would spoil the count of Post
    // calls.
    for (HookedItem& item : items_) item.postResults.clear();
    Shell().trail.clear();
    NxExecutableCollection collection(&base_, nullptr);
    FillFive(collection);
    items_[2].pre = ERR_NX_NO_ACCESS;
    NxLockOperation lock(nullptr, nullptr, c.behaviour);
    EXPECT_EQ(collection.Apply(&lock), c.result);
    EXPECT_EQ(Codes(collection), c.codes);
    // An empty trail means that not even a lock bracket was taken: the stop comes before the shell
    // is reached.
    EXPECT_EQ(!Shell().trail.empty(), c.shellRan);
    for (size_t i : {0u, 2u, 4u}) {
      const bool expected = std::find(c.postHooks.begin(), c.postHooks.end(), i) != c.postHooks.end();
      // The failing object gets no Post call under either behaviour, since its own Pre hook did
      // not succeed.
      EXPECT_EQ(items_[i].postResults.size(), expected ? 1u : 0u) << "object " << i;
      if (expected) {
        // The hook must be told the code the element ends up with, including a change to not
        // executed after its Pre hook had passed.
        EXPECT_EQ(items_[i].postResults[0], c.codes[i]);
      }
    }
    EXPECT_EQ(items_[0].postUser, &items_[0].userDatum) << "the Pre hook's context reaches Post";
    // The failure is taken back so that the next case starts with passing hooks until it sets its
    // own.
    items_[2].pre = 0;
  }
}

TEST_F(CollectionOperationTest, TheShellsResultsReachTheElementsAndTheHooks) {
  NxExecutableCollection collection(&base_, nullptr);
  FillFive(collection);
  Shell().codes = {0, ERR_NX_OBJECT_ALREADY_LOCKED, 0, 0, 2252};
  NxLockOperation lock(nullptr, nullptr);
  // One error and one warning among five elements still give a warning as the summary, because the
  // operation goes on by default.
  EXPECT_EQ(collection.Apply(&lock), WRN_NX_APPLY);
  EXPECT_EQ(Codes(collection), (std::vector<int>{0, ERR_NX_OBJECT_ALREADY_LOCKED, 0, 0, 2252}));
  EXPECT_EQ(items_[4].postResults, std::vector<int>{2252});
  EXPECT_EQ(items_[0].postResults, std::vector<int>{0});
  // A failing shell call is the result even when every hook passed.
  Shell().answer = ERR_NX_DISK_FULL;
  // The element codes are scripted as before, so without the shell's own answer this would again
  // be WRN_NX_APPLY. The failure of the call as a whole outranks that.
  EXPECT_EQ(collection.Apply(&lock), ERR_NX_DISK_FULL);
  // A hook's warning is the result when the shell succeeded.
  Shell().answer = 0;
  Shell().codes.clear();
  items_[4].pre = 2252;
  EXPECT_EQ(collection.Apply(&lock), WRN_NX_APPLY);
  // Run writes 0 to element 4, yet the hook's 2252 is what remains, so a warning from Pre survives
  // a success of the shell. Element 1 had a negative code from the run before, which Run would
  // have skipped; its 0 shows that an Apply starts with fresh codes.
  EXPECT_EQ(Codes(collection), (std::vector<int>{0, 0, 0, 0, 2252}));
}

// The object is in memory in both cases, but the collection was given a reference and an on-demand
// pointer instead of the object itself. The failing Pre hook would turn the all-or-nothing lock
// into an error if it were called.
TEST_F(CollectionOperationTest, ReferencesByIdOrOnDemandGetNoHooks) {
  NxExecutableCollection collection(&base_, nullptr);
  HookedItem& item = items_[0];
  item.pre = ERR_NX_NO_ACCESS;  // would stop the operation if it ran
  NxRef ref;
  (void)item.GetRef(ref);
  NxOnDemand onDemand(&item, 0);
  ASSERT_EQ(collection.Add(ref), 0);
  ASSERT_EQ(collection.Add(&onDemand), 0);
  NxLockOperation lock(nullptr, nullptr, NxALL_OR_NOTHING);
  EXPECT_EQ(collection.Apply(&lock), 0);
  EXPECT_NE(std::find(Shell().trail.begin(), Shell().trail.end(), "LockWatch"), Shell().trail.end())
      << "the shell locked both";
  EXPECT_EQ(Codes(collection), (std::vector<int>{0, 0}));
  EXPECT_TRUE(item.postResults.empty());
}

// The refusal must come before the first hook and the first bracket. Once an unlock or a refresh
// has begun, its effect on earlier elements cannot be taken back, so a later failure could not be
// answered with nothing done.
TEST_F(CollectionOperationTest, OperationsThatCannotUndoRefuseAllOrNothingAndTouchNothing) {
  NxExecutableCollection collection(&base_, nullptr);
  FillFive(collection);
  NxUnlockOperation unlock(nullptr, nullptr, NxALL_OR_NOTHING);
  NxUnsetWatchOperation unsetWatch(nullptr, nullptr, NxALL_OR_NOTHING);
  NxRefreshOperation refresh(nullptr, nullptr, NxALL_OR_NOTHING);
  NxFailoverRefreshOperation failover(nullptr, nullptr, NxALL_OR_NOTHING, 1);
  // The four operations are collected as pointers to their common base type, so one loop can apply
  // them.
  for (NxOperation* op : std::vector<NxOperation*>{&unlock, &unsetWatch, &refresh, &failover}) {
    EXPECT_EQ(collection.Apply(op), ERR_NX_ROLLBACK_NOT_POSSIBLE);
    EXPECT_TRUE(Shell().trail.empty());
    for (HookedItem& item : items_) EXPECT_TRUE(item.preCalls.empty());
  }
  // With the default behaviour both run their own hooks and the unlock.
  NxUnsetWatchOperation goOn(nullptr, nullptr);
  EXPECT_EQ(collection.Apply(&goOn), 0);
  EXPECT_EQ(items_[0].preCalls, std::vector<std::string>{"unset watch"});
  // Unsetting a watch has its own hooks but no shell call of its own: it goes through UnlockWatch.
  EXPECT_NE(std::find(Shell().trail.begin(), Shell().trail.end(), "UnlockWatch"), Shell().trail.end());
}

// Elements 1 and 3 are references by id: a refresh has no object of
// theirs to bind the records to.
TEST_F(CollectionOperationTest, ARefreshRunsTheRefreshHooksAndMarksElementsWithoutAnObject) {
  const int p = ERR_NX_POINTER_REQUIRED;
  NxExecutableCollection collection(&base_, nullptr);
  FillFive(collection);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  NxRefreshOperation refresh(&lock, nullptr);
  EXPECT_EQ(collection.Apply(&refresh), WRN_NX_APPLY);
  // The scripted shell gives elements 1 and 3 the code 0. The pointer-required code is put on them
  // afterwards, when there is no object to take the record, and that is what turns the result into
  // a warning.
  EXPECT_EQ(Codes(collection), (std::vector<int>{0, p, 0, p, 0}));
  for (size_t i : {0u, 2u, 4u}) {
    EXPECT_EQ(items_[i].preCalls, std::vector<std::string>{"refresh"});
    EXPECT_EQ(items_[i].postResults, std::vector<int>{0});
  }
  const std::vector<std::string> trail = Shell().trail;
  // A plain refresh reads with mode 0, whereas the failover refresh below uses 4 or 5.
  EXPECT_NE(std::find(trail.begin(), trail.end(), "GetObjectBuffer 0"), trail.end());
  EXPECT_EQ(Shell().lock->mode, NxLK_READvWRITE);
  // A read failing on one object is that object's code and the Post
  // hook's.
  Shell().trail.clear();
  Shell().codes = {0, 0, ERR_NX_ALREADY_DELETED, 0, 0};
  EXPECT_EQ(collection.Apply(&refresh), WRN_NX_APPLY);
  // Elements 1 and 3 keep their own code beside the failed read at 2, so the two causes stay
  // distinguishable after the run.
  EXPECT_EQ(Codes(collection), (std::vector<int>{0, p, ERR_NX_ALREADY_DELETED, p, 0}));
  // The hook results of both runs are in the vector, so the last entry is the one of this run.
  EXPECT_EQ(items_[2].postResults.back(), ERR_NX_ALREADY_DELETED);
}

// With keepAlive, each object is remembered before the read and forgotten again after it, the read
// uses mode 5, and the records are bound. Without it, mode 4 is used and nothing is bound, so the
// elements without an object are not marked and the result is 0.
TEST_F(CollectionOperationTest, AFailoverRefreshKeepsItsObjectsAliveWhenAskedAndBindsThemAgain) {
  const struct {
    unsigned short keepAlive;
    const char* read;  // the shell's read and its mode
    int kept;          // remembered and forgotten again, each object
    int result;
  } cases[] = {
      {1, "GetObjectBuffer 5", 1, WRN_NX_APPLY},  // bound again: elements by id are marked
      {0, "GetObjectBuffer 4", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepAlive);
    Shell().trail.clear();
    // Both counters start at 0 for each case, so a count of 1 proves one pair of calls per object
    // and 0 proves that none were made.
    for (HookedItem& item : items_) item.remembered = item.forgotten = 0;
    NxExecutableCollection collection(&base_, nullptr);
    FillFive(collection);
    NxFailoverRefreshOperation failover(nullptr, nullptr, NxGO_ON, c.keepAlive);
    EXPECT_EQ(collection.Apply(&failover), c.result);
    const std::vector<std::string> trail = Shell().trail;
    EXPECT_NE(std::find(trail.begin(), trail.end(), c.read), trail.end());
    for (size_t i : {0u, 2u, 4u}) {
      EXPECT_EQ(items_[i].remembered, c.kept);
      EXPECT_EQ(items_[i].forgotten, c.kept);
      // The failover refresh has no hooks of its own and runs those of the refresh. The last entry
      // is checked because the list grows across the two cases.
      EXPECT_EQ(items_[i].preCalls.back(), "refresh");
    }
  }
  // A Pre hook that fails after the object was remembered forgets it at
  // once: no Post hook follows.
  items_[2].remembered = items_[2].forgotten = 0;
  items_[2].pre = ERR_NX_NO_ACCESS;
  NxExecutableCollection collection(&base_, nullptr);
  FillFive(collection);
  NxFailoverRefreshOperation failover(nullptr, nullptr, NxGO_ON, 1);
  EXPECT_EQ(collection.Apply(&failover), WRN_NX_APPLY);
  EXPECT_EQ(items_[2].remembered, 1);
  // Exactly one call matters: a missing Forget would leave the object held, and a second one would
  // give up a reference that somebody else owns.
  EXPECT_EQ(items_[2].forgotten, 1);
  items_[2].pre = 0;
}

TEST_F(CollectionOperationTest, APreloadRunsNoHooksAndHandsOnItsPatternAndForce) {
  NxExecutableCollection collection(&base_, nullptr);
  FillFive(collection);
  items_[0].pre = ERR_NX_NO_ACCESS;  // would stop the operation if it ran
  NxString pattern("tree");
  // The failing hook and all-or-nothing go together on purpose: if the hook of element 0 ran, the
  // result would be an error and not 0.
  NxPreLoadOperation preload(nullptr, nullptr, NxALL_OR_NOTHING, &pattern, 1);
  EXPECT_EQ(collection.Apply(&preload), 0);
  EXPECT_TRUE(items_[0].preCalls.empty());
  EXPECT_TRUE(items_[0].postResults.empty());
  EXPECT_NE(std::find(Shell().trail.begin(), Shell().trail.end(), "PreLoad"), Shell().trail.end());
  // The same address arrives at the shell, so the operation does not copy the pattern, and the
  // caller must keep the string until the operation has run.
  EXPECT_EQ(Shell().pattern, &pattern);
  EXPECT_EQ(Shell().force, 1);
  EXPECT_EQ(Shell().behaviour, NxALL_OR_NOTHING) << "a pre-load can be undone";
  items_[0].pre = 0;
}

// The order of the checks is fixed by the unlock with all-or-nothing: without a collection it
// answers illegal parameter and not that a rollback is impossible.
TEST_F(CollectionOperationTest, TheParameterCheckComesFirst) {
  NxLockOperation lock(nullptr, nullptr);
  EXPECT_EQ(lock.ExecuteCheckParameter(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(lock.Execute(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  NxUnlockOperation unlock(nullptr, nullptr, NxALL_OR_NOTHING);
  EXPECT_EQ(unlock.Execute(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // This makes the constructor of the next collection fail, which gives the test a collection that
  // exists but carries an error.
  pNIXO->transactionBehavior = NxTransactionByObject;  // refuses a collection without transaction
  NxExecutableCollection refused(&base_, nullptr);
  ASSERT_NE(refused.GetCtrErr(), 0);
  // The collection's own error is handed on unchanged, so the caller learns why it is unusable and
  // not merely that it is.
  EXPECT_EQ(lock.ExecuteCheckParameter(&refused), refused.GetCtrErr());
  NxIndexMemberOperation index(nullptr, nullptr);
  EXPECT_EQ(index.Execute(&refused), refused.GetCtrErr());
}

// The caller may free its specifications as soon as the operation is constructed. The two NIL
// markers are the exception: they are special pointer values and are kept as they are, so that
// later code can still recognise them by comparison.
TEST_F(CollectionOperationTest, TheOperationKeepsItsOwnCopiesOfTheSpecifications) {
  auto* lock = new NxLockSpec(NxLK_WRITEvWRITE, NxFLAT);
  auto* watch = new NxWatchSpec(NxWATCH_UPDATE, NxFLAT);
  NxLockOperation given(lock, watch);
  // Both are freed before the first look at the operation, so a kept pointer would be read after
  // its end.
  delete lock;
  delete watch;
  ASSERT_NE(given.GetLockSpec(), nullptr);
  EXPECT_EQ(given.GetLockSpec()->mode, NxLK_WRITEvWRITE);
  EXPECT_EQ(given.GetWatchSpec()->mode, NxWATCH_UPDATE);
  NxLockOperation none(nullptr, nullptr);
  EXPECT_EQ(none.GetLockSpec(), nullptr);
  EXPECT_EQ(none.GetWatchSpec(), nullptr);
  NxDeleteOperation marked(NxSHALLOW, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  EXPECT_EQ(marked.GetLockSpec(), NxNIL_LOCKSPEC);
  EXPECT_EQ(marked.GetWatchSpec(), NxNIL_WATCHSPEC);
  EXPECT_EQ(marked.GetDepthMode(), NxSHALLOW);
  EXPECT_EQ(marked.GetCtrErr(), 0);
  // The shell works with the effective specifications of the copies.
  NxExecutableCollection collection(&base_, nullptr);
  ASSERT_EQ(collection.Add(RefOf(700)), 0);
  EXPECT_EQ(collection.Apply(&given), 0);
  ASSERT_NE(Shell().lock, nullptr);
  // The shell receives the address of the operation's copy and makes no further one, so the
  // operation has to outlive the shell's use of the specification.
  EXPECT_EQ(Shell().lock, given.GetLockSpec());
  EXPECT_EQ(Shell().watch, given.GetWatchSpec());
}

// The brackets each shell operation takes around its call, with the
// writer (2147483648), reader (1073741824) and section-11 (2) masks.
TEST_F(CollectionOperationTest, EachShellOperationBracketsItsCallAndGivesEveryLockBack) {
  // The delete cases share this outer pair. Inside it a second bracket with mask 2 covers the
  // delete and PostDelete, and it is closed before the callbacks are unregistered.
  const std::string writerBegin = "begin Delete 2147483648", writerEnd = "end Delete 2147483648";
  const struct {
    const char* what;
    int answer;
    int registerAnswer;
    std::vector<std::string> trail;
  } cases[] = {
      {"lock", 0, 0,
       {"begin LockWatch 1073741824", "register", "LockWatch", "end LockWatch 1073741824"}},
      {"lock failing", ERR_NX_OBJECT_ALREADY_LOCKED, 0,
       {"begin LockWatch 1073741824", "register", "LockWatch", "unregister",
        "end LockWatch 1073741824"}},
      {"lock whose registration fails", 0, ERR_NX_MEMORY,
       {"begin LockWatch 1073741824", "register", "end LockWatch 1073741824"}},
      {"unlock", 0, 0,
       {"begin UnLockWatch 1073741824", "UnlockWatch", "unregister", "end UnLockWatch 1073741824"}},
      {"unlock failing", ERR_NX_OBJECT_ALREADY_LOCKED, 0,
       {"begin UnLockWatch 1073741824", "UnlockWatch", "end UnLockWatch 1073741824"}},
      {"delete", 0, 0,
       {writerBegin, "begin Delete 2", "Delete", "PostDelete 0", "end Delete 2", "unregister",
        writerEnd}},
      {"delete failing", ERR_NX_OBJECT_ALREADY_LOCKED, 0,
       {writerBegin, "begin Delete 2", "Delete", "PostDelete -2048", "end Delete 2", writerEnd}},
      {"concurrent delete", 0, 0,
       {writerBegin, "begin Delete 2", "ConcurrentDelete", "PostDelete 0", "end Delete 2",
        "unregister", writerEnd}},
  };
  // The expected trail of the failing delete spells this code as text, so a changed constant
  // should be noticed here and not as a puzzling string difference.
  ASSERT_EQ(ERR_NX_OBJECT_ALREADY_LOCKED, -2048);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedShell& shell = Shell();
    shell.trail.clear();
    shell.answer = c.answer;
    shell.registerAnswer = c.registerAnswer;
    NxExecutableCollection collection(&base_, nullptr);
    ASSERT_EQ(collection.Add(RefOf(700)), 0);
    const std::string what = c.what;
    NxLockOperation lock(nullptr, nullptr);
    NxUnlockOperation unlock(nullptr, nullptr);
    NxDeleteOperation del(NxDEEP, nullptr, nullptr);
    NxConcurrentDeleteOperation concurrent(NxDEEP, nullptr, nullptr, NxGO_ON, nullptr);
    // The names of the cases choose the operation by their beginning. "unlock" does not begin with
    // "lock", and "concurrent delete" matches none of the three tests, so it takes the last
    // branch.
    NxOperation* op = what.starts_with("lock")     ? static_cast<NxOperation*>(&lock)
                      : what.starts_with("unlock") ? static_cast<NxOperation*>(&unlock)
                      : what.starts_with("delete") ? static_cast<NxOperation*>(&del)
                                                   : &concurrent;
    (void)collection.Apply(op);
    // Comparing the whole trail also catches an extra call or bracket, which a search for single
    // entries would miss.
    EXPECT_EQ(shell.trail, c.trail);
    // The brackets are taken for the transaction resource of the collection.
    EXPECT_EQ(shell.lastSyncResource, collection.GetInternalObj()->GetTransactionResource());
  }
}

// Counts what the base's event receiver is told.
class CountingReceiver : public NxLocalExcept {
 public:
  explicit CountingReceiver(NxBase* base) : NxLocalExcept(base) {}
  int ActionStarting() override { return ++starts, 0; }
  int ActionTerminated() override { return ++ends, 0; }
  int starts = 0;
  int ends = 0;
};

TEST_F(CollectionOperationTest, AConcurrentDeleteTellsTheReceiverAroundTheShellRun) {
  CountingReceiver receiver(&base_);
  // The base is given a pointer to a local object, so it has to be reset before the test ends.
  base_.SetExcept(&receiver);
  NxParameterSet params;
  NxExecutableCollection collection(&base_, nullptr);
  FillFive(collection);
  NxConcurrentDeleteOperation op(NxDEEP, nullptr, nullptr, NxGO_ON, &params);
  EXPECT_EQ(collection.Apply(&op), 0);
  EXPECT_EQ(receiver.starts, 1);
  EXPECT_EQ(receiver.ends, 1);
  // The parameter set is passed by address and not copied, so it must stay alive while the
  // operation runs.
  EXPECT_EQ(Shell().concurrentParams, &params);
  // Stopped by a hook: the shell and the receiver are not reached.
  items_[0].pre = ERR_NX_NO_ACCESS;
  NxConcurrentDeleteOperation stopping(NxDEEP, nullptr, nullptr, NxALL_OR_NOTHING, &params);
  EXPECT_EQ(collection.Apply(&stopping), ERR_NX_APPLY);
  // The count still stands at 1 from the first operation, which shows that the failing hook ended
  // the second one before the receiver was told of a start.
  EXPECT_EQ(receiver.starts, 1);
  base_.SetExcept(nullptr);
}

// This operation works on its own list of entries and not on a collection, so just the overload
// for a base runs it. Its results are read per entry afterwards, and before a run the answer is
// that nothing was executed.
TEST_F(CollectionOperationTest, SealVerificationChecksItsEntriesAndRunsOnTheBasesShell) {
  NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  NxVerifySealOperation op(2, &write, NxNIL_LOCKSPEC);
  int code = 0;
  EXPECT_EQ(op.GetResult(0, code), ERR_NX_NOT_EXECUTED) << "before any run";
  EXPECT_EQ(op.Execute(static_cast<NxBase*>(nullptr)), ERR_NX_ILLEGAL_PARAMETER);
  // The overload for collections gives two different errors: not assigned for a null pointer, and
  // illegal parameter for a real collection.
  EXPECT_EQ(op.Execute(static_cast<NxExecutableCollection*>(nullptr)), ERR_NX_NOT_ASSIGNED);
  NxExecutableCollection collection(&base_, nullptr);
  EXPECT_EQ(op.Execute(&collection), ERR_NX_ILLEGAL_PARAMETER);
  // With an empty list the operation succeeds without taking the reader bracket.
  EXPECT_EQ(op.Execute(&base_), 0) << "nothing to verify";
  EXPECT_TRUE(Shell().trail.empty());
  // Bit 0x2 may not be combined with the others: 0x3 is 1 + 2, 0x6 is 2 + 4 and 0x7 is all three.
  // Further down, 0x5 (1 + 4), 0x2 alone and 0 are accepted.
  for (unsigned short flags : {0x3, 0x6, 0x7}) {
    EXPECT_EQ(op.Add(RefOf(1), NxSeal(0, 0, 1), flags), ERR_NX_ILLEGAL_PARAMETER) << flags;
  }
  // A refused entry must leave no trace in the list, or the later counts and positions would be
  // shifted.
  EXPECT_EQ(op.GetNum(), 0u);
  ASSERT_EQ(op.Add(RefOf(11), NxSeal(0, 1, 2), 0x5), 0);
  ASSERT_EQ(op.Add(RefOf(12), NxSeal(0, 3, 4), 0x2), 0);
  ASSERT_EQ(op.Add(RefOf(13), NxSeal(0, 5, 6), 0), 0) << "more than expected fit too";
  NxRef ref;
  NxSeal seal;
  unsigned short flags = 0;
  ASSERT_EQ(op.GetEntry(1, ref, seal, flags), 0);
  EXPECT_EQ(ref.oid.L, 12u);
  EXPECT_EQ(flags, 0x2);
  // Three entries have the positions 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(op.GetEntry(3, ref, seal, flags), ERR_NX_RANGE);
  EXPECT_EQ(op.Execute(&base_), 0);
  EXPECT_EQ(Shell().trail, (std::vector<std::string>{"begin VerifySeal 1073741824", "VerifySeal",
                                                     "end VerifySeal 1073741824"}));
  EXPECT_EQ(Shell().sealEntries, 3u);
  EXPECT_EQ(Shell().sealResults, 3u) << "one result slot per entry";
  ASSERT_NE(Shell().lock, nullptr);
  EXPECT_NE(Shell().lock, &write) << "a copy";
  EXPECT_EQ(Shell().lock->mode, NxLK_WRITEvWRITE);
  EXPECT_EQ(Shell().secondLock, nullptr) << "the marker gives none";
  ASSERT_EQ(op.GetResult(2, code), 0);
  // The scripted shell answers each entry with its position, so the 2 read from slot 2 shows that
  // the results are not shifted against the entries.
  EXPECT_EQ(code, 2);
  EXPECT_EQ(op.GetResult(3, code), ERR_NX_RANGE);
  // The base is closed with the entries still in the list, so the refusal that follows comes from
  // the state of the base and not from an empty list.
  ASSERT_EQ(base_.Close(), 0);
  EXPECT_EQ(op.Execute(&base_), ERR_NX_NOT_OPENED);
}

// ---- The batch-transaction path ---------------------------------------------

class BatchDeleteTest : public CollectionOperationTest {
 protected:
  void BeginBatch() {
    NxTransProps batch(0, 0, 0);
    // BeginTransaction answers the level it opened, so 1 means that no other transaction was open
    // on the base.
    ASSERT_EQ(base_.BeginTransaction(&batch), 1);
    ASSERT_EQ(Resource()->IsShadow(), 0);
  }
  // The resource is fetched anew on each use because the tests begin and end transactions, and a
  // stored pointer could be one of an earlier transaction.
  NxTransactionResource* Resource() { return base_.CurrentTransactionResource(); }
  // Find answers a position, so 0 is a hit and a negative value means the id is not in the list.
  bool Noted(u32 low) { return Resource()->GetOwnDeletedObjects().Find(RefOf(low).oid) >= 0; }
};

// A deep delete is downgraded to a flat one here, and each element says so with a warning, which
// makes the summary a warning as well. With the switch on, the depth is accepted and the codes
// stay 0.
TEST_F(BatchDeleteTest, EachReferenceIsDeletedInTheTransactionWithItsOwnCode) {
  const struct {
    const char* what;
    NxDepthMode depth;
    u16 deepSwitch;
    int code;
  } cases[] = {
      {"deep is done flat", NxDEEP, 0, WRN_NX_OBJECT_DELETED_FLAT},
      {"flat is flat", NxFLAT, 0, 0},
      {"the switch lets depth through", NxDEEP, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a transaction of its own and aborts it at the end, so ids noted by one case
    // cannot satisfy the checks of the next.
    BeginBatch();
    NxRoot_batchTxnDeepDelete = c.deepSwitch;
    NxExecutableCollection collection(&base_, nullptr);
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(collection.Add(RefOf(800 + i)), 0);
    NxDeleteOperation del(c.depth, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    EXPECT_EQ(collection.Apply(&del), c.code != 0 ? WRN_NX_APPLY : 0);
    EXPECT_EQ(Codes(collection), std::vector<int>(3, c.code));
    for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(Noted(800 + i));
    EXPECT_EQ(std::find(Shell().trail.begin(), Shell().trail.end(), "Delete"), Shell().trail.end())
        << "the shell's own delete is not called";
    // PostDelete still runs and is told 0 even where the elements carry the flat warning, so that
    // warning is added to the summary outside of this step.
    EXPECT_NE(std::find(Shell().trail.begin(), Shell().trail.end(), "PostDelete 0"),
              Shell().trail.end());
    Shell().trail.clear();
    (void)base_.AbortTransaction();
  }
}

TEST_F(BatchDeleteTest, ABehaviourOrASpecificationIsRefusedBeforeAnythingIsDeleted) {
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  // A real lock specification is refused in a batch transaction, while the NIL marker passes. The
  // second operation has acceptable specifications and fails because of its behaviour alone.
  NxDeleteOperation withLock(NxFLAT, &lock, NxNIL_WATCHSPEC);
  NxDeleteOperation allOrNothing(NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, NxALL_OR_NOTHING);
  for (NxOperation* op : std::vector<NxOperation*>{&withLock, &allOrNothing}) {
    BeginBatch();
    NxExecutableCollection collection(&base_, nullptr);
    ASSERT_EQ(collection.Add(RefOf(900)), 0);
    // The refusal is the result of the whole operation and not a code on an element.
    EXPECT_EQ(collection.Apply(op), ERR_NX_BATCH_TRANS_NOT_ALLOWED);
    EXPECT_FALSE(Noted(900));
    // Only the exclusive bracket was taken, and given back.
    EXPECT_EQ(Shell().trail,
              (std::vector<std::string>{"begin Delete 2147483648", "end Delete 2147483648"}));
    Shell().trail.clear();
    (void)base_.AbortTransaction();
  }
}

// The codes are set on the elements by hand, so the shell operation is run directly: going through
// Apply would start with fresh codes and lose them.
TEST_F(BatchDeleteTest, SkippedAndFailedReferencesStay) {
  BeginBatch();
  NxExecutableCollection collection(&base_, nullptr);
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(collection.Add(RefOf(950 + i)), 0);
  _NxExecutableCollection* internal = collection.GetInternalObj();
  internal->GetExecElement(0)->SetPreErrCode(WRN_NX_SKIP_THIS);
  internal->GetExecElement(1)->SetErrCode(ERR_NX_OBJECT_ALREADY_LOCKED);
  NxShellDeleteOperation op(NxGO_ON, internal, NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // The answer is 0 although element 1 carries an error, because that code was there before and is
  // not a result of this run.
  EXPECT_EQ(Shell().Execute(&op), 0) << "the batch path counts as a successful pre-call";
  EXPECT_FALSE(Noted(950));
  EXPECT_FALSE(Noted(951));
  // The third reference shows that the two before it are passed over one by one and do not end the
  // loop.
  EXPECT_TRUE(Noted(952));
  EXPECT_EQ(internal->GetExecElement(1)->GetErrCode(), ERR_NX_OBJECT_ALREADY_LOCKED);
  (void)base_.AbortTransaction();
}

}  // namespace

// ---- The in-process shell's lock and watch calls ------------------------------

namespace {

// Locks objects by id; one id can be held by "another transaction".
class LockingAdmin : public nxtest::IdHandingAdmin {
 public:
  LockingAdmin() : shell(nullptr, this) {}
  using NxAdmin::LockWatch;
  using NxAdmin::UnlockWatch;
  NxDatabaseShell* GetDatabaseShell() override { return &shell; }
  // The attempt is noted before the refusal, so calls can hold more entries than locked. The id
  // that is held elsewhere does not enter the set.
  int LockWatch(NxRef& ref, const NxLockSpec*, const NxWatchSpec*) override {
    calls.push_back("lock " + std::to_string(ref.oid.L));
    if (ref.oid.L == heldElsewhere) return ERR_NX_OBJECT_ALREADY_LOCKED;
    locked.insert(ref.oid.L);
    return 0;
  }
  // Unlocking succeeds even for an id that was not locked, since erasing a missing value from a
  // set does nothing.
  int UnlockWatch(NxRef& ref, const NxLockSpec*, const NxWatchSpec*, NxCollectList*) override {
    calls.push_back("unlock " + std::to_string(ref.oid.L));
    locked.erase(ref.oid.L);
    return 0;
  }
  NxLocalDatabaseShell shell;
  std::set<u32> locked;
  std::vector<std::string> calls;
  u32 heldElsewhere = 0;
};

// Five objects in memory are added to one collection, and the third is the one whose lock will be
// refused. The single collection is used again by the operations of a test.
class LocalShellLockTest
    : public nxtest::OpenBaseWorld<nxtest::OpenableBase, LockingAdmin, nxtest::RecordingMgr> {
 protected:
  LocalShellLockTest() : OpenBaseWorld("/d/shell-locks") {}
  void SetUp() override {
    OpenBaseWorld::SetUp();
    admin_.shell.base = &base_;
    made_ = std::make_unique<NxExecutableCollection>(&base_, nullptr);
    for (AppItem& item : items_) {
      ASSERT_EQ(item.Assign(&base_), 0);
      ASSERT_EQ(made_->Add(&item), 0);
    }
    // The id can be read only once the object has been assigned to the base, so this has to follow
    // the loop.
    admin_.heldElsewhere = items_[2].GetObjId().L;
    // The tests compare with the number of watched objects at this point and not with 0, so
    // watches registered earlier do not disturb them.
    watchesBefore_ = GetWatchedObjectNum();
  }
  std::vector<int> Codes() {
    std::vector<int> codes;
    _NxIndexedExecutableCollection* internal = made_->GetInternalObj();
    for (u32 i = 0; i < internal->GetNum(); ++i) codes.push_back(internal->GetExecElement(i)->GetErrCode());
    return codes;
  }
  // Turns positions into the ids handed out at run time, so the expected sets can be written
  // without knowing those ids.
  std::set<u32> Ids(std::initializer_list<int> positions) {
    std::set<u32> ids;
    for (int p : positions) ids.insert(items_[p].GetObjId().L);
    return ids;
  }

  AppItem items_[5];
  // Made once the base is open.
  std::unique_ptr<NxExecutableCollection> made_;
  u32 watchesBefore_ = 0;
};

}  // namespace

// Under all-or-nothing, objects 0 and 1 are locked first and have to be unlocked when object 2
// conflicts, which leaves the set empty. Going on, the four others stay locked and only element 2
// carries the error.
TEST_F(LocalShellLockTest, AConflictOnTheThirdObjectUndoesAllOrLeavesTheOthersLocked) {
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  const int n = ERR_NX_NOT_EXECUTED;
  const struct {
    NxErrorBehavior behaviour;
    int result;
    std::vector<int> codes;
    std::set<u32> locked;
  } cases[] = {
      {NxALL_OR_NOTHING, ERR_NX_APPLY, {n, n, ERR_NX_OBJECT_ALREADY_LOCKED, n, n}, {}},
      {NxGO_ON, WRN_NX_APPLY, {0, 0, ERR_NX_OBJECT_ALREADY_LOCKED, 0, 0}, Ids({0, 1, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The cases share one administration, so what is still in the set must go before the next
    // comparison.
    admin_.locked.clear();
    NxLockOperation op(&lock, &watch, c.behaviour);
    EXPECT_EQ(made_->Apply(&op), c.result);
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(admin_.locked, c.locked);
    if (c.behaviour == NxALL_OR_NOTHING) {
      EXPECT_EQ(GetWatchedObjectNum(), watchesBefore_) << "no watch callback left";
      // Object 0 had been locked for a moment, but its Post hook must hear the final outcome and
      // not that passing success.
      EXPECT_EQ(items_[0].postResults.back(), n);
    }
    // Unlocking and unwatching everything leaves nothing registered.
    NxUnlockOperation unlock(&lock, &watch);
    // This also works for the case where nothing remained locked, because the administration
    // accepts an unlock for any id.
    EXPECT_EQ(made_->Apply(&unlock), 0);
    EXPECT_TRUE(admin_.locked.empty());
    EXPECT_EQ(GetWatchedObjectNum(), watchesBefore_);
  }
}

TEST_F(LocalShellLockTest, NoLockAndNoWatchTouchNoElement) {
  NxLockSpec none(NxLK_NONE, NxFLAT);
  NxWatchSpec noWatch(NxWATCH_NONE, NxFLAT);
  _NxIndexedExecutableCollection* internal = made_->GetInternalObj();
  // The value is neither 0 nor an error, so both an overwrite and a reset by the calls below would
  // show.
  internal->GetExecElement(0)->SetErrCode(2252);  // stays as it is
  EXPECT_EQ(admin_.shell.LockWatch(internal, NxALL_OR_NOTHING, &none, &noWatch), 0);
  EXPECT_EQ(admin_.shell.UnlockWatch(internal, NxGO_ON, &none, &noWatch), 0);
  // Without a watch specification there is no callback to register, and the call succeeds.
  EXPECT_EQ(admin_.shell.ManageCallback(internal, NxGO_ON, nullptr, 0), 0);
  EXPECT_TRUE(admin_.calls.empty());
  EXPECT_EQ(internal->GetExecElement(0)->GetErrCode(), 2252);
  // The calls above went to the shell directly. Here the same specifications pass through the
  // whole operation with its hooks and brackets, and still no id reaches the administration.
  NxLockOperation op(&none, &noWatch);
  EXPECT_EQ(made_->Apply(&op), 0);
  EXPECT_TRUE(admin_.calls.empty());
  EXPECT_EQ(GetWatchedObjectNum(), watchesBefore_);
}

// Elements 0, 1 and 3 are ruled out by a skip warning, a failed Pre hook and an earlier error.
// That leaves 2, which is held elsewhere, and 4, which gets locked: two calls and one id in the
// set.
TEST_F(LocalShellLockTest, SkippedElementsAreLeftAloneAndAnUnlockNeverFails) {
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  _NxIndexedExecutableCollection* internal = made_->GetInternalObj();
  internal->GetExecElement(0)->SetErrCode(WRN_NX_SKIP_THIS);
  internal->GetExecElement(1)->SetPreErrCode(ERR_NX_NO_ACCESS);
  internal->GetExecElement(3)->SetErrCode(ERR_NX_DISK_FULL);
  EXPECT_EQ(admin_.shell.LockWatch(internal, NxGO_ON, &lock, nullptr), WRN_NX_APPLY);
  EXPECT_EQ(admin_.locked, Ids({4}));
  EXPECT_EQ(admin_.calls.size(), 2u) << "the third and the fifth";
  admin_.calls.clear();
  // Called directly, the shell's unlock accepts all-or-nothing; it is the operation above it that
  // refuses this behaviour. Elements that failed keep their codes and do not turn the result into
  // a warning.
  EXPECT_EQ(admin_.shell.UnlockWatch(internal, NxALL_OR_NOTHING, &lock, nullptr), 0);
  EXPECT_EQ(admin_.calls, std::vector<std::string>{"unlock " + std::to_string(items_[4].GetObjId().L)})
      << "the third failed its lock and is skipped now";
  // The calls for a single reference reject a null id themselves, before the administration is
  // asked.
  NxRef null;
  null.oid.SetNull();
  EXPECT_EQ(admin_.shell.LockWatch(null, &lock, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(admin_.shell.UnlockWatch(null, &lock, nullptr), ERR_NX_ILLEGAL_PARAMETER);
}

// A watch needs to know which object it is for. The id comes from the element in both cases, but a
// callback target is filled in just where the element has an object in memory; for a bare
// reference it stays unset.
TEST_F(LocalShellLockTest, AWatchWithoutOriginIsCompletedFromTheElement) {
  _NxIndexedExecutableCollection* internal = made_->GetInternalObj();
  NxWatchSpec fromObject(NxWATCH_UPDATE, NxFLAT);
  EXPECT_EQ(admin_.shell.HandleWatchSpec(fromObject, internal->GetExecElement(1)), 0);
  EXPECT_EQ(fromObject.originid.oid.L, items_[1].GetObjId().L);
  EXPECT_EQ(fromObject.target.pCallback, &items_[1]);
  NxExecutableCollection byId(&base_, nullptr);
  NxRef ref;
  (void)items_[4].GetRef(ref);
  ASSERT_EQ(byId.Add(ref), 0);
  NxWatchSpec fromRef(NxWATCH_UPDATE, NxFLAT);
  EXPECT_EQ(admin_.shell.HandleWatchSpec(fromRef, byId.GetInternalObj()->GetExecElement(0)), 0);
  EXPECT_EQ(fromRef.originid.oid.L, items_[4].GetObjId().L);
  EXPECT_FALSE(fromRef.target.IsSet());
}

// ---- The in-process shell's deletes ---------------------------------------------

namespace {

// Deletes by id, refusing one; counts the modification brackets the shell
// opens around the deletes.
class DeletingAdmin : public LockingAdmin {
 public:
  using NxAdmin::Delete;
  int Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec*, const NxWatchSpec*, unsigned short,
             NxBucket*) override {
    depths.push_back(depth);
    calls.push_back("delete " + std::to_string(ref.oid.L));
    return ref.oid.L == heldElsewhere ? ERR_NX_OBJECT_ALREADY_LOCKED : 0;
  }
  std::vector<NxDepthMode> depths;
};

// The tests run inside an open transaction, so the shell's modification brackets become nested
// levels of it.
class LocalShellDeleteTest
    : public nxtest::OpenBaseWorld<nxtest::OpenableBase, DeletingAdmin, nxtest::RecordingMgr> {
 protected:
  LocalShellDeleteTest() : OpenBaseWorld("/d/shell-deletes") {}
  void SetUp() override {
    OpenBaseWorld::SetUp();
    admin_.shell.base = &base_;
    NxTransProps props;
    // The transaction is opened before the collection is made, so the collection is created with
    // it already current.
    ASSERT_EQ(base_.BeginTransaction(&props), 1);
    made_ = std::make_unique<NxExecutableCollection>(&base_, nullptr);
    for (AppItem& item : items_) {
      ASSERT_EQ(item.Assign(&base_), 0);
      ASSERT_EQ(made_->Add(&item), 0);
    }
    admin_.heldElsewhere = items_[2].GetObjId().L;
  }
  void TearDown() override {
    (void)base_.AbortTransaction();
    // The transaction is aborted first, while the base it belongs to is still open.
    OpenBaseWorld::TearDown();
  }
  std::vector<int> Codes() {
    std::vector<int> codes;
    _NxIndexedExecutableCollection* internal = made_->GetInternalObj();
    for (u32 i = 0; i < internal->GetNum(); ++i) codes.push_back(internal->GetExecElement(i)->GetErrCode());
    return codes;
  }
  // The call list mixes entries of several kinds. Matching the beginning keeps "unlock 7" out of a
  // count of "lock" entries.
  size_t Count(const char* prefix) {
    return static_cast<size_t>(std::count_if(admin_.calls.begin(), admin_.calls.end(),
                                             [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  NxTransactionResource* Resource() { return base_.CurrentTransactionResource(); }

  AppItem items_[5];
  std::unique_ptr<NxExecutableCollection> made_;
};

}  // namespace

// Opening a level answers its number, which is positive. The shell turns this into 0, because its
// callers treat a value other than 0 as an error or a warning. Commit and abort both return to the
// level from before.
TEST_F(LocalShellDeleteTest, InsideATransactionTheBracketIsANestedLevel) {
  NxLocalDatabaseShell& shell = admin_.shell;
  const int level = Resource()->GetLevel();
  EXPECT_EQ(shell.BeginModify(Resource(), 0), 0) << "the new level counts as success";
  EXPECT_EQ(Resource()->GetLevel(), level + 1);
  EXPECT_EQ(shell.CommitModify(Resource()), 0);
  EXPECT_EQ(Resource()->GetLevel(), level);
  EXPECT_EQ(shell.BeginModify(Resource(), 0), 0);
  EXPECT_EQ(shell.AbortModify(Resource()), 0);
  EXPECT_EQ(Resource()->GetLevel(), level);
  EXPECT_EQ(shell.BeginModify(nullptr, 0), ERR_NX_ILLEGAL_PARAMETER);
}

// The number of attempts separates the two ways: 3 when the run ends at the refused object, 5 when
// the others are still tried. The codes of the first two change from deleted to not executed
// because their bracket was aborted.
TEST_F(LocalShellDeleteTest, AllOrNothingStopsAtTheThirdPerElementGoesOn) {
  const int n = ERR_NX_NOT_EXECUTED;
  const int err = ERR_NX_OBJECT_ALREADY_LOCKED;
  const struct {
    NxErrorBehavior behaviour;
    int result;
    std::vector<int> codes;
    size_t deletes;
  } cases[] = {
      // The first two were deleted, then the bracket was aborted.
      {NxALL_OR_NOTHING, ERR_NX_APPLY, {n, n, err, n, n}, 3},
      {NxGO_ON, WRN_NX_APPLY, {0, 0, err, 0, 0}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    admin_.calls.clear();
    const int level = Resource()->GetLevel();
    NxDeleteOperation op(NxSHALLOW, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, c.behaviour);
    EXPECT_EQ(made_->Apply(&op), c.result);
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(Count("delete"), c.deletes);
    EXPECT_EQ(admin_.depths.back(), NxSHALLOW);
    // An unclosed bracket would raise the level here and would keep the caller's own transaction
    // from ending at the right depth.
    EXPECT_EQ(Resource()->GetLevel(), level) << "every bracket closed";
    EXPECT_EQ(items_[4].postResults.back(), c.codes[4]);
  }
}

// The object whose delete failed is skipped by the unlock that follows, so 5 - 1 = 4 are unlocked.
// That unlock succeeds, and its 0 must not replace the warning of the delete.
TEST_F(LocalShellDeleteTest, WithASpecificationTheSurvivorsAreUnlockedAfterwards) {
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  NxDeleteOperation op(NxFLAT, &lock, NxNIL_WATCHSPEC);
  EXPECT_EQ(made_->Apply(&op), WRN_NX_APPLY) << "the delete's warning is kept";
  EXPECT_EQ(Count("unlock"), 4u) << "all but the one that failed";
  // Without a failure the unlock's result is the result.
  admin_.heldElsewhere = 0;
  admin_.calls.clear();
  EXPECT_EQ(made_->Apply(&op), 0);
  EXPECT_EQ(Count("unlock"), 5u);
}

namespace {

// Notes how many deletes each committed portion held.
class PortionShell : public NxLocalDatabaseShell {
 public:
  PortionShell(NxBase* shellBase, DeletingAdmin* deleting)
      : NxLocalDatabaseShell(shellBase, deleting), admin_(deleting) {}
  int CommitModify(NxTransactionResource* resource) override {
    // The size is taken before the call is passed on. It counts attempts, which in a committed
    // portion are the successful deletes.
    portions.push_back(Deletes() - atBegin_);
    return NxLocalDatabaseShell::CommitModify(resource);
  }
  int BeginModify(NxTransactionResource* resource, u16 flag) override {
    atBegin_ = Deletes();
    return NxLocalDatabaseShell::BeginModify(resource, flag);
  }
  int AbortModify(NxTransactionResource* resource) override {
    ++aborts;
    return NxLocalDatabaseShell::AbortModify(resource);
  }
  // The lock brackets are noted and not passed on, so no real synchronisation takes place in these
  // tests.
  int Synchronize(u32 mask, NxBeginEnd beginEnd, const char* name,
                  const NxTransactionResource*) override {
    syncs.push_back(std::string(beginEnd == NxBEGIN ? "begin " : "end ") + name + " " +
                    std::to_string(mask));
    return 0;
  }
  size_t Deletes() const { return admin_->depths.size(); }

  std::vector<size_t> portions;
  std::vector<std::string> syncs;
  int aborts = 0;

 private:
  DeletingAdmin* admin_;
  size_t atBegin_ = 0;
};

// Answers the progress with a stop from `stopAt` percent on.
class StoppingReceiver : public NxLocalExcept {
 public:
  explicit StoppingReceiver(NxBase* base) : NxLocalExcept(base) {}
  int ActionPending(short progress) override {
    reports.push_back(progress);
    return progress >= stopAt ? 1 : 0;
  }
  short stopAt = 1000;
  std::vector<short> reports;
};

}  // namespace

// With the 150th refused, the first 100 are committed. The next portion deletes 49, fails at the
// 150th and is aborted, which undoes those 49. They are deleted again and committed alone, and
// then the last 100 follow. The failing object is thus the sole one left.
TEST_F(LocalShellDeleteTest, AConcurrentDeleteCommitsInPortionsAndRedoesThePartBeforeAFailure) {
  const struct {
    const char* what;
    u32 failAt;  // 0: none
    int result;
    std::vector<size_t> portions;
  } cases[] = {
      {"all deletable", 0, 0, {100, 100, 50}},
      // 100, then the 49 before the failure by themselves, then the rest
      // (the final commit finds nothing left).
      {"the 150th fails", 150, ERR_NX_NO_COMPLETE, {100, 49, 100, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NxExecutableCollection many(&base_, nullptr);
    for (u32 i = 1; i <= 250; ++i) {
      NxRef ref;
      ref.oid.SetNull();
      ref.oid.L = 5000 + i;
      ref.clid = NxClassId(nxtest::kAppItemClass, 0);
      ASSERT_EQ(many.Add(ref), 0);
    }
    // The ids run from 5001 to 5250, so the 150th is 5150. An id of 0 does not occur among them
    // and means that no delete is refused.
    admin_.heldElsewhere = c.failAt != 0 ? 5000 + c.failAt : 0;
    admin_.depths.clear();
    PortionShell shell(&base_, &admin_);
    _NxIndexedExecutableCollection* internal = many.GetInternalObj();
    EXPECT_EQ(shell.ConcurrentDelete(internal, NxFLAT, nullptr, nullptr, nullptr), c.result);
    EXPECT_EQ(shell.portions, c.portions);
    if (c.failAt != 0) {
      // Positions start at 0, so the 150th object is element 149. Element 148 belongs to the part
      // that was undone and done again, and must end with 0.
      EXPECT_EQ(internal->GetExecElement(c.failAt - 1)->GetErrCode(), ERR_NX_OBJECT_ALREADY_LOCKED);
      EXPECT_EQ(internal->GetExecElement(c.failAt - 2)->GetErrCode(), 0);
      EXPECT_EQ(internal->GetExecElement(249)->GetErrCode(), 0);
      EXPECT_EQ(shell.aborts, 1);
    }
    // One pair for the whole run: the lock is held across the portions and not taken anew for each
    // of them.
    EXPECT_EQ(shell.syncs, (std::vector<std::string>{"begin concurrentdelete 2147483648",
                                                     "end concurrentdelete 2147483648"}));
  }
}

TEST_F(LocalShellDeleteTest, AConcurrentDeleteReadsItsPortionFromTheParameters) {
  NxParameterSet params;
  // The number arrives as text and replaces the portion of 100 seen above: five objects in
  // portions of 2 give 2, 2 and 1.
  ASSERT_EQ(params.Append("concurrentDeleteNumObjects", "2", 0), 0);
  PortionShell shell(&base_, &admin_);
  admin_.heldElsewhere = 0;
  EXPECT_EQ(shell.ConcurrentDelete(made_->GetInternalObj(), NxFLAT, nullptr, nullptr, &params), 0);
  EXPECT_EQ(shell.portions, (std::vector<size_t>{2, 2, 1}));
}

TEST_F(LocalShellDeleteTest, AnEmptyConcurrentDeleteStillBracketsCommitsAndUnlocks) {
  NxExecutableCollection empty(&base_, nullptr);
  PortionShell shell(&base_, &admin_);
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  EXPECT_EQ(shell.ConcurrentDelete(empty.GetInternalObj(), NxFLAT, &lock, nullptr, nullptr), 0);
  // A single commit without deletes: the bracket is opened before the first element is looked at
  // and has to be closed even if there is none.
  EXPECT_EQ(shell.portions, std::vector<size_t>{0});
  EXPECT_EQ(shell.syncs.size(), 2u);
}

// The progress reaches 60 percent at the 150th of 250 objects. The 50 deleted since the last
// commit are committed and not thrown away, and the elements from position 150 on are marked as
// not executed.
TEST_F(LocalShellDeleteTest, AReceiverThatAnswersTheProgressStopsTheDeleteAfterTheCommittedPortions) {
  StoppingReceiver receiver(&base_);
  receiver.stopAt = 60;
  base_.SetExcept(&receiver);
  NxExecutableCollection many(&base_, nullptr);
  for (u32 i = 1; i <= 250; ++i) {
    NxRef ref;
    ref.oid.SetNull();
    ref.oid.L = 7000 + i;
    ref.clid = NxClassId(nxtest::kAppItemClass, 0);
    ASSERT_EQ(many.Add(ref), 0);
  }
  admin_.heldElsewhere = 0;
  PortionShell shell(&base_, &admin_);
  _NxIndexedExecutableCollection* internal = many.GetInternalObj();
  EXPECT_EQ(shell.ConcurrentDelete(internal, NxFLAT, nullptr, nullptr, nullptr), ERR_NX_BREAK);
  EXPECT_EQ(shell.portions, (std::vector<size_t>{100, 50})) << "what was deleted is committed";
  // No further progress is reported after the answer that asked for the stop.
  EXPECT_EQ(receiver.reports.back(), 60);
  EXPECT_EQ(internal->GetExecElement(149)->GetErrCode(), 0);
  EXPECT_EQ(internal->GetExecElement(150)->GetErrCode(), ERR_NX_NOT_EXECUTED);
  EXPECT_EQ(internal->GetExecElement(249)->GetErrCode(), ERR_NX_NOT_EXECUTED);
  // The receiver is a local object, so the base must let go of it before the test returns.
  base_.SetExcept(nullptr);
}
