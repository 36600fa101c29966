// The transaction resource: nesting with check points, the validator and
// the seal; defaults, stamps and checks; the model and its settings; the
// batch lists of nested levels; refresh on abort; reading a record into a
// buffer; extents; and what a destroyed resource leaves behind.
#include <optional>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "nxcore/schema/linking_scope.h"
#include "inc/nxallset.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjspace.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtxnchangeset.h"
#include "inc/nxwatch.h"
#include "nxcore/test/storage/test_bucket.h"
#include "nxcore/test/trans/config_fixture.h"
#include "nxcore/test/trans/probe_object.h"
#include "nxcore/test/trans/resource_test_util.h"
#include "nxcore/trans/txn_settings.h"

namespace {

using nxtest::ProbeObject;
using nxtest::TestBase;
using nxtest::TestResource;

// A validator with a fixed answer: 0 accepts, and the tests use 1 to refuse. It counts how often
// it is asked and notes which resource the change set belongs to, so a test can see when the
// resource consults it.
class Validator : public NxTransactionValidatorInterface {
 public:
  explicit Validator(int answer) : answer_(answer) {}
  int ValidateTransaction(NxTransactionChangeSet* changes) override {
    ++asked;
    resource = changes->GetResource();
    return answer_;
  }
  int asked = 0;
  // Null until the first question; only a borrowed pointer.
  NxTransactionResource* resource = nullptr;

 private:
  int answer_;
};

class ResourceNesting : public ::testing::Test {
 protected:
  // Declared before the resource, which takes its address; members are destroyed in reverse order,
  // so the resource goes first.
  TestBase base_;
  TestResource resource_{&base_};
};

// Begin returns the level just entered and Commit the level left over, so 1 and then 0 bracket one
// transaction. Both setters are refused in between.
TEST_F(ResourceNesting, SettingsChangeOnlyBetweenTransactions) {
  EXPECT_EQ(resource_.Begin(), 1);
  EXPECT_EQ(resource_.SetCheckPoint(5), ERR_NX_TRANSACTION_RUNNING);
  EXPECT_EQ(resource_.SetRefreshOnAbort(1), ERR_NX_TRANSACTION_RUNNING);
  // The refused call left the old value in place: still 0, not 5.
  EXPECT_EQ(resource_.GetCheckPoint(), 0);
  EXPECT_EQ(resource_.Commit(), 0);
  EXPECT_EQ(resource_.SetCheckPoint(5), 0);
  EXPECT_EQ(resource_.GetCheckPoint(), 5);
}

// With a check point of 5, four counted objects answer 0 and the fifth triggers the commit inside
// IncrementObjectCount itself. The caller learns of it only from the warning code, and its
// transaction is still open afterwards.
TEST_F(ResourceNesting, TheCheckPointCommitsTheLevelOnceItsCountIsReached) {
  ASSERT_EQ(resource_.SetCheckPoint(5), 0);
  ASSERT_EQ(resource_.Begin(), 1);
  NxSeal seal;
  // A seal is fetched first so that the test can see the check point clear it, as an outermost
  // commit does.
  ASSERT_EQ(resource_.GetTransactionSeal(seal), 0);
  ASSERT_TRUE(resource_.IsTransactionSealSet());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(resource_.IncrementObjectCount(), 0);
  EXPECT_EQ(base_.storage.commits, 0);
  EXPECT_EQ(resource_.IncrementObjectCount(), WRN_NX_CHECKPOINT_COMMITTED);
  EXPECT_EQ(resource_.checkPoints, 1);
  EXPECT_EQ(base_.storage.commits, 1);  // one durable commit
  EXPECT_EQ(resource_.GetLevel(), 1);   // and the level begun again
  EXPECT_FALSE(resource_.IsTransactionSealSet());
  // The counter started again: four more stay below the check point.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(resource_.IncrementObjectCount(), 0);
  EXPECT_EQ(resource_.checkPoints, 1);
  // The level begun again by the check point still needs its own commit, which makes the second
  // durable one.
  EXPECT_EQ(resource_.Commit(), 0);
  EXPECT_EQ(base_.storage.commits, 2);
}

// Traced with a check point of 3: one object outside, one in the nested level, and after the
// nested commit the outer count stands at 2. The next object makes it 3 and the outer level
// commits.
TEST_F(ResourceNesting, ANestedLevelDefersTheCheckPointAndItsCountGoesToTheLevelBelow) {
  ASSERT_EQ(resource_.SetCheckPoint(3), 0);
  ASSERT_EQ(resource_.Begin(), 1);
  EXPECT_EQ(resource_.IncrementObjectCount(), 0);
  ASSERT_EQ(resource_.Begin(), 2);
  EXPECT_EQ(resource_.IncrementObjectCount(), 0);
  EXPECT_EQ(resource_.Commit(), 1);  // the level's one object joins the outer count
  EXPECT_EQ(resource_.IncrementObjectCount(), WRN_NX_CHECKPOINT_COMMITTED);
  EXPECT_EQ(resource_.checkPoints, 1);
}

// A refusal turns Commit into an abort: the level drops to 0, the storage aborts once and the seal
// is cleared. The caller gets the error code and has no transaction left to abort.
TEST_F(ResourceNesting, ARejectingValidatorAbortsTheOutermostCommitOnce) {
  Validator rejects(1);
  resource_.SetValidator(&rejects);
  ASSERT_EQ(resource_.Begin(), 1);
  NxSeal seal;
  ASSERT_EQ(resource_.GetTransactionSeal(seal), 0);
  EXPECT_EQ(resource_.Commit(), ERR_NX_TRANSACTION_VALIDATOR_ABORT);
  EXPECT_EQ(rejects.asked, 1);
  EXPECT_EQ(rejects.resource, &resource_);
  EXPECT_EQ(resource_.aborts, 1);
  // The commit counter stays at 0 because the validator is asked before anything counts as
  // committed.
  EXPECT_EQ(resource_.commits, 0);
  EXPECT_EQ(resource_.GetLevel(), 0);
  EXPECT_EQ(base_.storage.aborts, 1);
  EXPECT_FALSE(resource_.IsTransactionSealSet());
}

// The inner commit only goes from level 2 to level 1 and asks nobody. The question comes with the
// commit that reaches the storage, so it is put once per durable commit and not once per level.
TEST_F(ResourceNesting, TheValidatorIsAskedOnlyAtTheOutermostCommit) {
  Validator accepts(0);
  resource_.SetValidator(&accepts);
  ASSERT_EQ(resource_.Begin(), 1);
  ASSERT_EQ(resource_.Begin(), 2);
  EXPECT_EQ(resource_.Commit(), 1);
  EXPECT_EQ(accepts.asked, 0);
  EXPECT_EQ(resource_.Commit(), 0);
  EXPECT_EQ(accepts.asked, 1);
  EXPECT_EQ(base_.storage.commits, 1);
}

// Prepare only reports a vote, 1 to abort and 0 to go on. Unlike a refused Commit it leaves the
// level open, so the caller must still end the transaction.
TEST_F(ResourceNesting, ARejectedPrepareVotesToAbortWithoutAborting) {
  Validator rejects(1);
  resource_.SetValidator(&rejects);
  ASSERT_EQ(resource_.Begin(), 1);
  EXPECT_EQ(resource_.Prepare(), 1);
  EXPECT_EQ(resource_.aborts, 0);
  EXPECT_EQ(resource_.GetLevel(), 1);
  Validator accepts(0);
  // A second base and resource, so that the accepting vote is taken in a transaction of its own
  // while the first is still open.
  TestBase otherBase;
  TestResource other(&otherBase);
  other.SetValidator(&accepts);
  ASSERT_EQ(other.Begin(), 1);
  EXPECT_EQ(other.Prepare(), 0);
  // Both transactions are still running after their votes and are ended by hand, each going from
  // level 1 to 0.
  EXPECT_EQ(resource_.Abort(), 0);
  EXPECT_EQ(other.Abort(), 0);
}

// The seal belongs to the whole transaction and not to a level: fetched at level 2, it survives
// the abort down to level 1 and goes only when level 0 is reached.
TEST_F(ResourceNesting, AbortAtTheOutermostLevelClearsTheSeal) {
  ASSERT_EQ(resource_.Begin(), 1);
  ASSERT_EQ(resource_.Begin(), 2);
  NxSeal seal;
  ASSERT_EQ(resource_.GetTransactionSeal(seal), 0);
  NxSeal again;
  ASSERT_EQ(resource_.GetTransactionSeal(again), 0);
  EXPECT_TRUE(seal == again);  // one seal per durable commit
  EXPECT_EQ(resource_.Abort(), 1);
  EXPECT_TRUE(resource_.IsTransactionSealSet());
  EXPECT_EQ(resource_.Abort(), 0);
  EXPECT_FALSE(resource_.IsTransactionSealSet());
  NxSeal next;
  // Asked for after the abort, the seal is made anew and differs from the one that was cleared.
  ASSERT_EQ(resource_.GetTransactionSeal(next), 0);
  EXPECT_FALSE(next == seal);
}

// ---------------------------------------------------------------------------
// Defaults, stamps, checks

TEST_F(ResourceNesting, EvalLockAndWatchChooseTheDefaultExceptForTheNoneMarkers) {
  NxLockSpec deflt(NxLK_READvWRITE, NxFLAT);
  NxLockSpec asked(NxLK_EXCLUSIVE, NxFLAT);
  NxLockSpec none(NxLK_NONE, NxFLAT);
  EXPECT_EQ(resource_.EvalLock(nullptr), nullptr);  // no default yet
  ASSERT_EQ(resource_.SetLockSpec(&deflt), 0);
  const NxLockSpec* chosen = resource_.EvalLock(nullptr);
  ASSERT_NE(chosen, nullptr);
  EXPECT_NE(chosen, &deflt);  // an owned copy
  EXPECT_EQ(chosen->mode, NxLK_READvWRITE);
  EXPECT_EQ(resource_.EvalLock(NxNIL_LOCKSPEC), nullptr);
  EXPECT_EQ(resource_.EvalLock(&asked), &asked);
  EXPECT_EQ(resource_.EvalLock(&none), nullptr);
  // A default whose own mode is none is stored without complaint but evaluates to null, just like
  // having no default.
  ASSERT_EQ(resource_.SetLockSpec(&none), 0);
  EXPECT_EQ(resource_.EvalLock(nullptr), nullptr);

  // Watches follow the same rules as locks: default for null, nothing for the nil marker or for
  // mode none.
  NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
  ASSERT_EQ(resource_.SetWatchSpec(&watch), 0);
  ASSERT_NE(resource_.EvalWatch(nullptr), nullptr);
  EXPECT_EQ(resource_.EvalWatch(nullptr)->mode, NxWATCH_UPDATE);
  EXPECT_EQ(resource_.EvalWatch(NxNIL_WATCHSPEC), nullptr);
  NxWatchSpec noWatch(NxWATCH_NONE, NxFLAT);
  EXPECT_EQ(resource_.EvalWatch(&noWatch), nullptr);
  // Setting null withdraws the default again.
  ASSERT_EQ(resource_.SetWatchSpec(nullptr), 0);
  EXPECT_EQ(resource_.EvalWatch(nullptr), nullptr);
}

TEST_F(ResourceNesting, StampsAreMissingUntilFetched) {
  // Starts at 7 so that the test can tell whether a failing getter writes to its output; it must
  // not.
  NxInt64 stamp(7);
  EXPECT_EQ(resource_.GetTimeStamp(stamp), ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE);
  EXPECT_EQ(resource_.GetStartStamp(stamp), ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE);
  EXPECT_TRUE(stamp == NxInt64(7));
  resource_.SetTransactionStamp();  // no model asks for any
  EXPECT_EQ(resource_.GetTimeStamp(stamp), ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE);
  // The model flags decide which stamps SetTransactionStamp fetches, so both are switched on
  // before the second call.
  ASSERT_EQ(resource_.ModifyModelDesc(NX_TXN_PROPS_TIME_STAMP_MS | NX_TXN_PROPS_START_STAMP, 0), 0);
  resource_.SetTransactionStamp();
  EXPECT_EQ(resource_.GetTimeStamp(stamp), 0);
  EXPECT_TRUE(stamp > NxInt64(0));
  EXPECT_EQ(resource_.GetStartStamp(stamp), 0);
  // A stamp set by hand replaces the fetched one.
  resource_.SetTimeStamp(NxInt64(42));
  EXPECT_EQ(resource_.GetTimeStamp(stamp), 0);
  EXPECT_TRUE(stamp == NxInt64(42));
}

// Each row gives a model, an open mode, marks and the database's own switch, with the answer they
// must lead to. The switch must be on for a 1. The login flag turns the answer to 0, and so do
// marks 0x10000 and 0x1000000, while 0x200 does not. Model 0x80000030 gives 0 only together with
// the exclusive writer mode; with read-write it gives 1.
TEST_F(ResourceNesting, AuthorizationFollowsTheLoginTheServerToolAndTheMarks) {
  const struct {
    u32 model;
    // False leaves the resource with no model description at all, which is how a new one starts.
    bool withModel;
    u16 openMode;
    u32 marks;
    // Whether authorization is enabled at the database's admin; without it the answer is 0
    // whatever the rest says.
    bool adminEnabled;
    u16 expected;
  } cases[] = {
      {0, false, NxOPEN_RW, 0, true, 1},
      {0, false, NxOPEN_RW, 0, false, 0},
      {NX_TXN_PROPS_LOGIN, true, NxOPEN_RW, 0, true, 0},
      {0x80000030u, true, NxOPEN_EXCLUSIVE_WRITER, 0, true, 0},
      {0x80000030u, true, NxOPEN_RW, 0, true, 1},
      {0x80000010u, true, NxOPEN_EXCLUSIVE_WRITER, 0, true, 1},
      {0, false, NxOPEN_RW, 0x10000, true, 0},
      {0, false, NxOPEN_RW, 0x1000000, true, 0},
      {0, false, NxOPEN_RW, 0x200, true, 1},
  };
  // Base and resource are built anew for each row, so that no model, mark or mode carries over to
  // the next.
  for (const auto& c : cases) {
    TestBase base;
    if (c.adminEnabled) base.admin.EnableAuthorization();
    TestResource resource(&base);
    if (c.withModel) {
      ASSERT_EQ(resource.ModifyModelDesc(c.model, 0), 0);
    }
    resource.SetOpenAccessMode(c.openMode);
    resource.SetMarks(c.marks);
    EXPECT_EQ(resource.IsAuthorizationEnabled(), c.expected)
        << std::hex << c.model << " " << c.openMode << " " << c.marks;
  }
  // The exclusive server tool's transaction counts as logging in from then on.
  TestBase base;
  base.admin.EnableAuthorization();
  TestResource tool(&base);
  ASSERT_EQ(tool.ModifyModelDesc(0x80000030u, 0), 0);
  tool.SetOpenAccessMode(NxOPEN_EXCLUSIVE_WRITER);
  EXPECT_EQ(tool.IsAuthorizationEnabled(), 0);
  // The test never set the login flag by name, yet the model carries it after the question;
  // postLogIn takes it off again.
  EXPECT_TRUE(tool.GetTransactionModel()->Has(NX_TXN_PROPS_LOGIN));
  tool.postLogIn();
  EXPECT_FALSE(tool.GetTransactionModel()->Has(NX_TXN_PROPS_LOGIN));
}

// The base and the resource each have an open mode, and the answers depend on both, so the order
// in which the modes are set matters here.
TEST_F(ResourceNesting, OpenAccessModesDecideModifyingLockingAndReplication) {
  EXPECT_EQ(resource_.MayModify(), 0);  // the base opened nothing
  resource_.SetOpenAccessMode(NxOPEN_RW);
  EXPECT_EQ(resource_.MayModify(), 1);
  EXPECT_EQ(resource_.MayLock(), 1);
  // The base is now open for an exclusive writer while the resource still has read-write: locking
  // and assigning are refused until the resource's own mode matches.
  base_.SetOpenMode(NxOPEN_EXCLUSIVE_WRITER);
  EXPECT_EQ(resource_.MayLock(), 0);
  EXPECT_EQ(resource_.MayAssign(), 0);
  resource_.SetOpenAccessMode(NxOPEN_EXCLUSIVE_WRITER);
  EXPECT_EQ(resource_.MayLock(), 1);
  EXPECT_EQ(resource_.MayReplicate(), 1);
  // Each mark alone is enough to stop replication. It is cleared before the next one is set, so
  // every round tests a single mark.
  for (u32 mark : {0x200u, 0x10000u, 0x40000000u}) {
    resource_.SetMarks(mark);
    EXPECT_EQ(resource_.MayReplicate(), 0) << std::hex << mark;
    resource_.ClearMarks(mark);
  }
  EXPECT_EQ(resource_.EnableBatchMode(), 0);
  EXPECT_EQ(resource_.IsInBatchMode(), 0);
}

// ---------------------------------------------------------------------------
// The model and its settings

class ResourceSettings : public nxtest::ConfiguredTest {
 protected:
  // Each test builds its resource itself, after it has set the configuration it needs.
  TestBase base_;
};

// A resource starts without a model description. Clearing bits has nothing to clear and creates
// none; the first call that sets a bit does. Callers of GetTransactionModel must therefore expect
// null.
TEST_F(ResourceSettings, ModifyingTheModelMakesADescriptionOnlyToSetBits) {
  TestResource resource(&base_);
  EXPECT_EQ(resource.ModifyModelDesc(0, NX_TXN_PROPS_NO_SHADOW), 0);
  EXPECT_EQ(resource.GetTransactionModel(), nullptr);
  EXPECT_EQ(resource.ModifyModelDesc(NX_TXN_PROPS_NO_IMPLICIT_NESTING, 0), 0);
  ASSERT_NE(resource.GetTransactionModel(), nullptr);
  EXPECT_EQ(resource.GetTransactionModel()->flags, NX_TXN_PROPS_NO_IMPLICIT_NESTING);
  // One call sets and clears together: the first argument holds the bits to add, the second those
  // to take away.
  EXPECT_EQ(resource.ModifyModelDesc(NX_TXN_PROPS_NO_SHADOW, NX_TXN_PROPS_NO_IMPLICIT_NESTING), 0);
  EXPECT_EQ(resource.GetTransactionModel()->flags, NX_TXN_PROPS_NO_SHADOW);
  resource.preLogIn();
  EXPECT_EQ(resource.GetTransactionModel()->flags, NX_TXN_PROPS_NO_SHADOW | NX_TXN_PROPS_LOGIN);

  NxODMG_ModellSpec spec(NX_TXN_PROPS_NO_LOST_UPDATES, new NxLockSpec(NxLK_READvWRITE, NxFLAT),
                         nullptr);
  EXPECT_EQ(resource.SetODMG_Properties(spec), 0);
  // The whole flag word is compared, so a bit left over or lost by the call would show.
  EXPECT_EQ(resource.GetTransactionModel()->flags, 0x10004u);
  ASSERT_NE(resource.GetTransactionModel()->lockDesc, nullptr);
}

// The key wins over the model when it is set. Key 1 stands for the full 0xFF00, while 0x300 is
// taken as it is. Without a key the value is taken from the model's flags: 0x10300 yields 0x300,
// the bit 0x10000 being left out.
TEST_F(ResourceSettings, SaveForReconnectComesFromTheKeyElseFromTheModel) {
  TestResource resource(&base_);
  EXPECT_EQ(resource.GetSave4Recconnect(), 0u);
  ASSERT_EQ(resource.ModifyModelDesc(0x10300, 0), 0);
  EXPECT_EQ(resource.GetSave4Recconnect(), 0x300u);
  // The key is read once and then remembered. Without forgetting it here, the value set next would
  // go unnoticed.
  nx_trans::ForgetOnceReadSettings();
  config_.Set("saveForReconnect", 1, nullptr);
  // The model still holds 0x300 at this point, so 0xFF00 can only come from the key.
  EXPECT_EQ(resource.GetSave4Recconnect(), 0xFF00u);
  nx_trans::ForgetOnceReadSettings();
  config_.Set("saveForReconnect", 0x300, nullptr);
  // A resource without a model, so the 0x300 below cannot be the model's.
  TestResource bare(&base_);
  EXPECT_EQ(bare.GetSave4Recconnect(), 0x300u);
}

// On a server base clustering stays on unless the key says "none"; a missing key counts as on. On
// a local base the key has no say, not even "byClass".
TEST_F(ResourceSettings, StorageClusteringFollowsTheKeyOnServerBasesOnly) {
  const struct {
    NxCommMode mode;
    const char* value;  // null: no key
    bool expected;
  } cases[] = {
      {NxCM_SERVER, "none", false},
      {NxCM_SERVER, nullptr, true},
      {NxCM_SERVER, "byClass", true},
      {NxCM_LOCAL, nullptr, false},
      {NxCM_LOCAL, "byClass", false},
  };
  for (const auto& c : cases) {
    // A configuration of its own for each row, installed as the default. It dies with the row,
    // which is why the fixture's configuration is installed again after the loop.
    NxConfig config;
    (void)NxInstallDefaultConfig(&config);
    // A null value leaves the key out altogether, which is a different case from the value "none".
    if (c.value != nullptr) {
      const std::string path[] = {"databases", "sales", ""};
      config.Set("storageClusteringPattern", std::string(c.value), path);
    }
    TestBase base;
    base.mode = c.mode;
    TestResource resource(&base);
    ASSERT_EQ(resource.ModifyModelDesc(NX_TXN_PROPS_STORAGE_CLUSTERING, 0), 0);
    // The flag was set just above for every row. Local rows take it off first, so they check that
    // the call does not switch it on; server rows keep it, so "none" checks that the call switches
    // it off.
    if (!c.expected && c.mode == NxCM_LOCAL) {
      ASSERT_EQ(resource.ModifyModelDesc(0, NX_TXN_PROPS_STORAGE_CLUSTERING), 0);
    }
    resource.SetStorageClusteringMode();
    EXPECT_EQ(resource.GetTransactionModel()->Has(NX_TXN_PROPS_STORAGE_CLUSTERING), c.expected)
        << c.mode << " " << (c.value ? c.value : "(none)");
  }
  (void)NxInstallDefaultConfig(&config_);
}

// InitBuffers reads the keys as well as its arguments. The swap-out count is a share of the cache:
// 25 percent of 8 buffers gives 2.
TEST_F(ResourceSettings, InitBuffersReadsTheSizesAndTheImplicitModelKeys) {
  config_.Set("maxCachedBufSize", 64, nullptr);
  config_.Set("accessPatternBufferCacheSize", 8, nullptr);
  config_.Set("accessPatternBufferCacheSwapOutPercentage", 25, nullptr);
  config_.Set("disableShadowIndices", 1, nullptr);
  config_.Set("disableImplicitTransactionNesting", 0, nullptr);
  TestResource resource(&base_);
  // This flag is set in advance so that the key with value 0 has something to remove.
  ASSERT_EQ(resource.ModifyModelDesc(NX_TXN_PROPS_NO_IMPLICIT_NESTING, 0), 0);
  EXPECT_EQ(resource.InitBuffers(4, 40, 0, 0), 0);
  ASSERT_NE(resource.GetBufferCollection(), nullptr);
  EXPECT_EQ(resource.GetBufferCollection()->GetBufferSize(), 32u);
  EXPECT_EQ(resource.GetBufferCollection()->GetCacheCapacity(), 8u);
  EXPECT_EQ(resource.GetAccessPatternSwapOutCount(), 2);
  // Both keys act on the model: disableShadowIndices at 1 added its flag, and
  // disableImplicitTransactionNesting at 0 removed the one set before.
  EXPECT_EQ(resource.GetTransactionModel()->flags, NX_TXN_PROPS_NO_SHADOW);
}

// ---------------------------------------------------------------------------
// Batch lists and nested levels

class BatchLists : public ::testing::Test {
 protected:
  // The fixture owns the object and hands out a plain pointer. The pointer stays good while the
  // vector grows, because the vector holds unique pointers. Objects keep their order of creation,
  // which one test relies on when it picks by index.
  ProbeObject* Make(u32 l) {
    objects_.push_back(std::make_unique<ProbeObject>(l));
    return objects_.back().get();
  }
  // The ids of a level's stored objects and its deletions with their
  // depths.
  static std::vector<u32> Stored(NxTransactionResource* level) {
    // Reads the level's own list in list order, so comparing the result checks the sorting too.
    std::vector<u32> ids;
    NxObjectSortList& list = level->GetStoredObjects();
    for (u32 i = 0; i < list.GetCount(); ++i) ids.push_back(list.Object(i)->GetObjId().L);
    return ids;
  }
  // Pairs of object number and depth, from this level's own deletions and not those of a nested
  // level.
  static std::vector<std::pair<u32, u32>> Deleted(NxTransactionResource* level) {
    std::vector<std::pair<u32, u32>> refs;
    NxDeletedRefSortList& list = level->GetOwnDeletedObjects();
    for (u32 i = 0; i < list.GetCount(); ++i) refs.emplace_back(list.At(i)->L, list.At(i)->depth);
    return refs;
  }
  // A nested level of the resource, as a batch level opens it.
  TestResource* Nest() {
    // The new level shares the resource's object space. Nothing in the fixture deletes it: once
    // appended it belongs to the resource's chain, and a merge or a removal ends it.
    auto* level = new TestResource(&base_, resource_.Space());
    EXPECT_EQ(resource_.AppendLevel(level), 0);
    return level;
  }

  // Declared first and so destroyed last: the lists of the resource hold links to these objects
  // until the resource is gone.
  std::vector<std::unique_ptr<ProbeObject>> objects_;
  TestBase base_;
  TestResource resource_{&base_};
};

// Within one level an object is in at most one of the two lists, and the later operation decides
// which. Object 1 is deleted and then stored, so only the store remains; object 2 goes the other
// way.
TEST_F(BatchLists, AStoreAfterADeleteAndADeleteAfterAStoreCancel) {
  ProbeObject* a = Make(1);
  ProbeObject* b = Make(2);
  EXPECT_EQ(resource_.DeleteObject(a, NxDEEP), 0);
  EXPECT_EQ(resource_.StoreObject(a), 0);
  EXPECT_EQ(Stored(&resource_), (std::vector<u32>{1}));
  EXPECT_TRUE(Deleted(&resource_).empty());
  EXPECT_EQ(resource_.StoreObject(b), 0);
  EXPECT_EQ(resource_.StoreObject(b), 0);  // listed once
  // One link from its creation and one from the stored list; the second store added none.
  EXPECT_EQ(b->GetLinkCount(), 2u);
  EXPECT_EQ(resource_.DeleteObject(b, NxSHALLOW), 0);
  EXPECT_EQ(Stored(&resource_), (std::vector<u32>{1}));
  EXPECT_EQ(Deleted(&resource_), (std::vector<std::pair<u32, u32>>{{2, NxSHALLOW}}));
  EXPECT_EQ(b->GetLinkCount(), 1u);  // the stored list's link went with it
}

// Objects go in as 9, 3, 7 and are listed as 3, 7, 9. The deletion of 5 is made twice and listed
// once, with the depth of the second call.
TEST_F(BatchLists, ARepeatedDeleteKeepsTheLastDepthAndTheOrderIsByObjectNumber) {
  for (u32 l : {9u, 3u, 7u}) EXPECT_EQ(resource_.StoreObject(Make(l)), 0);
  EXPECT_EQ(Stored(&resource_), (std::vector<u32>{3, 7, 9}));
  NxRef ref;
  ref.oid.L = 5;
  // A deletion needs only the reference; no object with number 5 exists here.
  EXPECT_EQ(resource_.DeleteObject(ref, NxSHALLOW), 0);
  EXPECT_EQ(resource_.DeleteObject(ref, NxDEEP), 0);
  EXPECT_EQ(Deleted(&resource_), (std::vector<std::pair<u32, u32>>{{5, NxDEEP}}));

  TestResource descending(&base_);
  // The order is chosen while the list is still empty.
  descending.GetStoredObjects().SetDescending();
  for (u32 l : {9u, 3u, 7u}) EXPECT_EQ(descending.StoreObject(Make(l)), 0);
  EXPECT_EQ(Stored(&descending), (std::vector<u32>{9, 7, 3}));
  // Objects 0 to 2 were made by the first loop and 3 to 5 by the second, so index 4 is this
  // resource's number 3. Withdrawing it shows that the lookup also works in a descending list.
  EXPECT_EQ(descending.DeleteObject(objects_[4].get(), NxFLAT), 0);  // 3
  EXPECT_EQ(Stored(&descending), (std::vector<u32>{9, 7}));
}

// The deletion entry needs a class id, and this call finds it through the object's entry in the
// object space, here class 130 version 4. An object that is not registered there cannot be
// recorded as deleted.
TEST_F(BatchLists, AnOdmgDeletionTakesTheClassIdOfTheObjectSpace) {
  NxMetaPersClass cls;
  cls.SetDescId(NxClassId(130, 4));
  ProbeObject* known = Make(1);
  ProbeObject* unknown = Make(2);
  NxPtr2SurrTuple* tuple = nullptr;
  resource_.Space()->Register(known->GetObjId(), known, tuple);
  ASSERT_NE(tuple, nullptr);
  // Register supplies the entry; the test fills in the class description that the deletion will
  // read.
  tuple->desc = NxMetaTypeHandle(&cls);
  ASSERT_EQ(resource_.StoreObject(known), 0);
  EXPECT_EQ(resource_.DeleteODMGObject(known, 1), 0);
  EXPECT_TRUE(Stored(&resource_).empty());
  ASSERT_EQ(resource_.GetOwnDeletedObjects().GetCount(), 1u);
  EXPECT_EQ(resource_.GetOwnDeletedObjects().At(0)->classNumber, 130);
  EXPECT_EQ(resource_.GetOwnDeletedObjects().At(0)->version, 4);
  // With 1 the deletion is to be recorded, which fails without a description. With 0 no class id
  // is needed, so the same object passes.
  EXPECT_EQ(resource_.DeleteODMGObject(unknown, 1), ERR_NX_NO_OBJDESC);
  EXPECT_EQ(resource_.DeleteODMGObject(unknown, 0), 0);  // only the store is withdrawn
  // Still only the entry of the known object; neither call for the unknown one added any.
  EXPECT_EQ(resource_.GetOwnDeletedObjects().GetCount(), 1u);
  (void)resource_.Space()->UnRegister(known->GetObjId(), known);
}

// Calls go to the outer resource, but the entry lands in the innermost level. GetDeletedObjects
// follows the nesting in the same way, while GetOwnDeletedObjects stays with the level it is
// called on.
TEST_F(BatchLists, RecordingGoesToTheInnermostLevel) {
  TestResource* inner = Nest();
  EXPECT_EQ(resource_.GetLowestLevel(), inner);
  EXPECT_EQ(resource_.StoreObject(Make(4)), 0);
  EXPECT_TRUE(Stored(&resource_).empty());
  EXPECT_EQ(Stored(inner), (std::vector<u32>{4}));
  EXPECT_EQ(resource_.GetDeletedObjects(), &inner->GetOwnDeletedObjects());
}

// The five objects cover the pairings of outer and inner operation. For each the inner one wins,
// even when it stands in the other list: 1 moves from stored to deleted, 2 from deleted to stored,
// and 5, untouched inside, stays as it was.
TEST_F(BatchLists, AMergeKeepsTheLastOperationOfEachObjectAcrossBothLists) {
  ProbeObject* storedOuterDeletedInner = Make(1);
  ProbeObject* deletedOuterStoredInner = Make(2);
  ProbeObject* storedBoth = Make(3);
  ProbeObject* deletedBoth = Make(4);
  ProbeObject* outerOnly = Make(5);
  ASSERT_EQ(resource_.StoreObject(storedOuterDeletedInner), 0);
  ASSERT_EQ(resource_.DeleteObject(deletedOuterStoredInner, NxFLAT), 0);
  ASSERT_EQ(resource_.StoreObject(storedBoth), 0);
  ASSERT_EQ(resource_.DeleteObject(deletedBoth, NxFLAT), 0);
  ASSERT_EQ(resource_.StoreObject(outerOnly), 0);
  // From here on the same calls on the resource record into the nested level.
  Nest();
  ASSERT_EQ(resource_.DeleteObject(storedOuterDeletedInner, NxDEEP), 0);
  ASSERT_EQ(resource_.StoreObject(deletedOuterStoredInner), 0);
  ASSERT_EQ(resource_.StoreObject(storedBoth), 0);
  ASSERT_EQ(resource_.DeleteObject(deletedBoth, NxSHALLOW), 0);

  EXPECT_EQ(resource_.MergeLowestLevel(), 0);
  EXPECT_EQ(resource_.GetLowestLevel(), &resource_);
  // One delete and no store for the object stored outside and deleted
  // inside; the inner depths win.
  EXPECT_EQ(Stored(&resource_), (std::vector<u32>{2, 3, 5}));
  EXPECT_EQ(Deleted(&resource_),
            (std::vector<std::pair<u32, u32>>{{1, NxDEEP}, {4, NxSHALLOW}}));
  // Each listed object carries one link of the list, none of the gone level.
  EXPECT_EQ(storedOuterDeletedInner->GetLinkCount(), 1u);
  // Stored at both levels, yet the merged list holds a single link beside the first one.
  EXPECT_EQ(storedBoth->GetLinkCount(), 2u);
  EXPECT_EQ(deletedOuterStoredInner->GetLinkCount(), 2u);
}

// Removing the level throws away its entries and gives back their links. The inner deletion of
// object 1 goes too, so the outer store of it stands as before.
TEST_F(BatchLists, AnAbortedLevelIsDroppedWithItsLists) {
  ProbeObject* outer = Make(1);
  ProbeObject* inner = Make(2);
  ASSERT_EQ(resource_.StoreObject(outer), 0);
  Nest();
  ASSERT_EQ(resource_.StoreObject(inner), 0);
  ASSERT_EQ(resource_.DeleteObject(outer, NxFLAT), 0);
  EXPECT_EQ(inner->GetLinkCount(), 2u);
  EXPECT_EQ(resource_.RemoveLowestLevel(), 0);
  EXPECT_EQ(resource_.GetLowestLevel(), &resource_);
  EXPECT_EQ(Stored(&resource_), (std::vector<u32>{1}));
  EXPECT_TRUE(Deleted(&resource_).empty());
  EXPECT_EQ(inner->GetLinkCount(), 1u);
  EXPECT_EQ(resource_.RemoveLowestLevel(), 0);  // nothing nested: nothing happens
}

// Each level keeps its own set of object ids to refresh, filled by StoreObject when the switch is
// on. The switch is set for the nested level separately.
TEST_F(BatchLists, RefreshSetsMergeAndClearedObjectsLeaveEveryLevel) {
  ASSERT_EQ(resource_.SetRefreshOnAbort(1), 0);
  ProbeObject* a = Make(1);
  ProbeObject* b = Make(2);
  ASSERT_EQ(resource_.StoreObject(a), 0);
  TestResource* inner = Nest();
  ASSERT_EQ(inner->SetRefreshOnAbort(1), 0);
  ASSERT_EQ(resource_.StoreObject(b), 0);
  // Still 1: the second object was noted at the nested level, where the store went.
  EXPECT_EQ(resource_.GetNumRefreshObjects(), 1u);
  EXPECT_EQ(inner->GetNumRefreshObjects(), 1u);
  // Clearing reaches the outer level although a nested one is open; an ordinary store or delete
  // would have gone to the inner level only.
  EXPECT_EQ(resource_.ClearStoredObject(a), 0);
  EXPECT_EQ(resource_.GetNumRefreshObjects(), 0u);
  EXPECT_EQ(resource_.MergeLowestLevel(), 0);
  EXPECT_EQ(resource_.GetNumRefreshObjects(), 1u);  // b's id came along
  NxRef ref;
  ref.oid = b->GetObjId();
  // Works by id alone; the reference carries no class.
  resource_.DontRefresh(ref);
  EXPECT_EQ(resource_.GetNumRefreshObjects(), 0u);
}

// Three objects take the three ways through a refresh: one is reloaded between its two hooks, one
// declines in its first hook, and one is unknown to the object space and is passed over without a
// hook.
TEST_F(BatchLists, RefreshOnAbortReloadsThroughTheObjectManagerUnlessTheObjectSkips) {
  ASSERT_EQ(resource_.SetRefreshOnAbort(1), 0);
  NxMetaPersClass cls;
  cls.SetDescId(NxClassId(120, 0));
  cls.SetState(NxREADYFORWORK);
  NxClassDict classes;
  ProbeObject* reloaded = Make(1);
  ProbeObject* skipping = Make(2);
  ProbeObject* unknown = Make(3);  // not in the object space
  // The first hook returns this code, and the resource then leaves the object alone.
  skipping->preRefreshResult = WRN_NX_SKIP_THIS;
  NxObjectSpace* space = resource_.Space();
  ASSERT_NE(space, nullptr);
  for (ProbeObject* o : {reloaded, skipping}) {
    NxPtr2SurrTuple* tuple = nullptr;
    space->Register(o->GetObjId(), o, tuple);
    ASSERT_NE(tuple, nullptr);
    tuple->desc = NxMetaTypeHandle(&cls);
    // A prepared class of a dictionary.
    tuple->desc.SetDictionary(&classes);
  }
  for (ProbeObject* o : {reloaded, skipping, unknown}) resource_.RefreshOnAbort(o);

  // The object manager reads the object's record through its bucket,
  // which the class does not have here; the other objects are handled all
  // the same.
  EXPECT_EQ(resource_.RefreshObjects(&resource_), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(reloaded->preRefreshCalls, 1);
  // The second hook runs even though the reload failed, and is told the error, so an object can
  // react to it.
  EXPECT_EQ(reloaded->postRefreshCalls, 1);
  EXPECT_EQ(reloaded->postRefreshResult, ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(reloaded->postRefreshUser, reloaded);
  EXPECT_EQ(skipping->preRefreshCalls, 1);
  // A skip also leaves out the second hook, so an object must not count on the two always coming
  // in pairs.
  EXPECT_EQ(skipping->postRefreshCalls, 0);
  EXPECT_EQ(unknown->preRefreshCalls, 0);

  // Only the skipping object left: a skip counts as success.
  NxRef gone;
  // GetRef fills the reference and returns it, so the object whose reload fails is out of the set
  // before the second run.
  resource_.DontRefresh(reloaded->GetRef(gone));
  EXPECT_EQ(resource_.RefreshObjects(&resource_), 0);
  // Entries must leave the space before the test ends: they refer to the class and the dictionary,
  // which are locals and go before the fixture's resource.
  for (ProbeObject* o : {reloaded, skipping}) (void)space->UnRegister(o->GetObjId(), o);
}

// ---------------------------------------------------------------------------
// Records into buffers

// A dictionary with one description per class number, and the versions
// it knows of each.
class VersionDictionary : public NxClassDict {
 public:
  using NxClassDict::Get;
  using NxClassDict::GetWithVersion;
  // Matches on the class number alone and ignores the version: asked for 120 version 0 it gives
  // the current description, version 2. An unknown number gives null and an error.
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    ++gets;
    handle = id.classNumber == current.GetDescId().classNumber ? &current : nullptr;
    return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  // Returns at once on an exact match; otherwise the last entry of the same class number remains
  // in the handle. With only version 1 known, asking for 120 version 3 succeeds and gives version
  // 1.
  int GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    handle = nullptr;
    for (NxMetaTypeHandle& known : versions) {
      if (known.GetDescId().classNumber == id.classNumber) handle = &known;
      if (handle != nullptr && known.GetDescId().version == id.version) return 0;
    }
    // The nearest there is: a caller must check the version it got.
    return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }

  NxMetaTypeHandle current;
  // Handles returned by GetWithVersion point into this vector, so clearing or growing it makes
  // them stale.
  std::vector<NxMetaTypeHandle> versions;
  int gets = 0;
};

class ObjectBuffers : public ::testing::Test {
 protected:
  // Sets up a matching case that the tests then spoil piece by piece: a ready class 120 version 2
  // and a record header of the same class. The reference asks for version 0 on purpose, to show
  // that the read corrects it.
  ObjectBuffers() {
    cls_.SetDescId(NxClassId(120, 2));
    cls_.SetState(NxREADYFORWORK);
    dictionary_.current = NxMetaTypeHandle(&cls_);
    dictionary_.current.SetDictionary(&dictionary_);
    base_.dictionary = &dictionary_;
    // EXPECT and not ASSERT, because ASSERT contains a return statement, which a constructor does
    // not allow.
    EXPECT_EQ(resource_.InitBuffers(4, 64, 0, 0), 0);
    ref_.oid.L = 77;
    ref_.clid = NxClassId(120, 0);
    base_.admin.header.lval = 77;
    base_.admin.header.classNumber = 120;
    base_.admin.header.classVersion = 2;
  }
  // The number of buffered records for the fixture's object. Only the count matters here, so the
  // result of the call is dropped.
  int Records() {
    unsigned count = 0;
    (void)resource_.IsSurrInBufferCollection(ref_.oid, count);
    return static_cast<int>(count);
  }

  // The class's bucket: the object manager lists it, and closes and
  // deletes it when it goes.
  void OpenBucket() {
    ASSERT_EQ(base_.manager().RegisterBucket(NxClassId(120, 0), new nxtest::TestBucket()), 0);
  }

  // Class and dictionary come before the base and the resource that refer to them, and so outlive
  // both.
  NxMetaPersClass cls_;
  VersionDictionary dictionary_;
  TestBase base_;
  TestResource resource_{&base_};
  NxRef ref_;
};

TEST_F(ObjectBuffers, NothingIsReadWhenNoBufferIsWantedOrTheClassHasNoBucket) {
  // A pointer that is not null but points at no buffer. It is never followed; it only shows that
  // the call sets its output to null on failure.
  NxPersClassBuffer* buffer = reinterpret_cast<NxPersClassBuffer*>(&ref_);
  EXPECT_EQ(resource_.GetObjectBuffer(ref_, buffer, 0), ERR_NX_NOT_IMPL);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(resource_.GetObjectBuffer(ref_, buffer, 1), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  // Both refusals come before the record is asked for.
  EXPECT_EQ(base_.admin.gets, 0);
}

TEST_F(ObjectBuffers, TheRecordIsReadWithTheDescriptionsClassId) {
  OpenBucket();
  NxPersClassBuffer* buffer = nullptr;
  EXPECT_EQ(resource_.GetObjectBuffer(ref_, buffer, 1), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(base_.admin.gets, 1);
  // The reference came in with version 0 and now carries the version of the description.
  EXPECT_EQ(ref_.clid.version, 2);
  EXPECT_EQ(ref_.oid.L, 77u);
  EXPECT_EQ(Records(), 1);
  // Giving the buffer back also sets the caller's pointer to null and removes the record from the
  // collection.
  resource_.UngetObjectBuffer(buffer);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Records(), 0);
}

// The checks run in order. An unready class is refused before any read; then the record's class
// number is compared; then, for another version, the dictionary is asked. For version 3 it offers
// version 1, which is not the version wanted, so the conversion fails. Version 1 is found and
// succeeds.
TEST_F(ObjectBuffers, RefusedRecordsLeaveNoBufferBehind) {
  OpenBucket();
  NxMetaPersClass older;
  older.SetDescId(NxClassId(120, 1));
  const struct {
    u32 state;
    u16 recordClass;
    u16 recordVersion;
    // Whether the dictionary can supply version 1 of the class.
    bool olderKnown;
    int expected;
    // Reads of the record that the row may cost; 0 means refused beforehand.
    int reads;
  } cases[] = {
      {NxUNDEFINED_DESC_STATE, 120, 2, false, ERR_NX_CLASSDESC_NOT_READY, 0},
      {NxREADYFORWORK, 121, 2, false, ERR_NX_DIFFERENT_CLID, 1},
      {NxREADYFORWORK, 120, 1, false, ERR_NX_NO_CLASSDESC, 1},  // the dictionary's answer
      {NxREADYFORWORK, 120, 3, true, ERR_NX_CONVERSION_FAILED, 1},
      {NxREADYFORWORK, 120, 1, true, 0, 1},
  };
  for (const auto& c : cases) {
    cls_.SetState(c.state);
    // An unready class as a link run of the dictionary sees it (its handle
    // would prepare it otherwise).
    std::optional<NxDictLinkingScope> run;
    // Only the unready row opens the scope, and it closes with that row, so later rows run without
    // it.
    if (c.state != NxREADYFORWORK) run.emplace(&dictionary_);
    base_.admin.header.classNumber = c.recordClass;
    base_.admin.header.classVersion = c.recordVersion;
    dictionary_.versions.clear();
    if (c.olderKnown) dictionary_.versions.emplace_back(&older);
    const int readsBefore = base_.admin.gets;
    // A copy, because a successful call writes the class id back into the reference.
    NxRef ref = ref_;
    NxPersClassBuffer* buffer = reinterpret_cast<NxPersClassBuffer*>(&ref);
    EXPECT_EQ(resource_.GetObjectBuffer(ref, buffer, 1), c.expected)
        << c.recordClass << "v" << c.recordVersion;
    EXPECT_EQ(base_.admin.gets - readsBefore, c.reads);
    // Errors are negative, so this branch takes every refused row; each must leave nothing in the
    // collection.
    if (c.expected < 0) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(Records(), 0);
    } else {
      EXPECT_NE(buffer, nullptr);
      // Returned at once, so the next row starts with an empty collection.
      resource_.UngetObjectBuffer(buffer);
    }
  }
}

// The last argument forces the forgetting. Without it the model flag keeps the registration at the
// database, though the object leaves the object space either way.
TEST(ResourceDrops, ADropForgetsAtTheDatabaseUnlessTheModelKeepsRegistrations) {
  TestBase base;
  TestResource resource(&base);
  ProbeObject object(5);
  NxPtr2SurrTuple* tuple = nullptr;
  resource.Space()->Register(object.GetObjId(), &object, tuple);
  NxRef ref;
  ref.oid = object.GetObjId();
  ASSERT_EQ(resource.ModifyModelDesc(NX_TXN_PROPS_NO_REALLY_FORGET, 0), 0);
  EXPECT_EQ(resource._Drop(ref, &object, 0), 0);
  EXPECT_TRUE(base.admin.forgotten.empty());
  EXPECT_EQ(resource.Space()->FindObject(ref.oid, 0), nullptr);  // out of the space all the same
  // The error concerns the object space, where the object no longer is. The database has been told
  // to forget it all the same.
  EXPECT_EQ(resource.Drop(ref), ERR_NX_NOT_ASSIGNED);  // forced: forgotten; no longer registered
  EXPECT_EQ(base.admin.forgotten, (std::vector<u32>{5}));
  NxRef none;
  EXPECT_EQ(resource._Drop(none, nullptr, 1), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(base.admin.forgotten.size(), 1u);  // an object without id only leaves the space
}

// Two buffered records, 31 and 32, name object 30 as the one they depend on. Dropping 30 forgets
// all three at the database, even though 30 itself was never in the object space.
TEST(ResourceDrops, OnAClientDependentRecordsAreForgottenWithTheObject) {
  TestBase base;
  base.mode = NxCM_CLIENT;
  NxThreadMgr manager(nullptr, NxTHREADMGR_ALL_CS);
  base.SetThreadMgr(&manager);
  TestResource resource(&base);
  ASSERT_EQ(resource.InitBuffers(4, 64, 0, 0), 0);
  for (u32 l : {31u, 32u}) {
    NxObjId id;
    id.L = l;
    unsigned short found = 0;
    NxBufInfo* info = resource.RegisterBuffer(id, found, 0, NxBC_MODE_PRELOADED, 0);
    ASSERT_NE(info, nullptr);
    info->ClrWaitForOtherThreads(nullptr);
    NxObjId parent;
    parent.L = 30;
    info->SetDependOID(parent);
  }
  NxRef ref;
  ref.oid.L = 30;
  EXPECT_EQ(resource._Drop(ref, nullptr, 1), ERR_NX_NOT_ASSIGNED);
  std::vector<u32> forgotten = base.admin.forgotten;
  // Sorted first, so the test does not depend on the order in which the ids are forgotten.
  std::sort(forgotten.begin(), forgotten.end());
  EXPECT_EQ(forgotten, (std::vector<u32>{30, 31, 32}));
  // Starts at 9 so that a count the call failed to set would not pass for 0.
  unsigned count = 9;
  EXPECT_EQ(resource.IsSurrInBufferCollection(ref.oid, count), 0);
  EXPECT_EQ(count, 0u);  // the dependent records went without a ring
}

// ---------------------------------------------------------------------------
// Extents and the end of a resource

TEST(ResourceExtents, AnExtentIsRegisteredOnceUnlessDuplicatesAreIgnored) {
  TestBase base;
  TestResource resource(&base);
  NxAllSet extent(nullptr, nullptr);
  EXPECT_EQ(resource.AddAllSet(&extent, 0), 0);
  EXPECT_EQ(resource.AddAllSet(&extent, 0), ERR_NX_RANGE);
  EXPECT_EQ(resource.AddAllSet(&extent, 1), 0);
  EXPECT_EQ(resource.InvalidateObjregidsOfBucketCrus(), 0);
  EXPECT_EQ(resource.RemoveAllSet(&extent), 1);
  EXPECT_EQ(resource.RemoveAllSet(&extent), 0);
}

// The transfer moves things instead of copying them: afterwards the old resource has neither model
// nor buffer collection, and the successor holds the same collection object as before.
TEST(ResourceTransfer, TheSuccessorTakesTheModelBuffersAndExtents) {
  TestBase base;
  TestResource old(&base);
  TestResource successor(&base);
  NxTransaction owner;
  old.SetOwner(&owner);
  ASSERT_EQ(old.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0), 0);
  ASSERT_EQ(old.InitBuffers(4, 64, 0, 0), 0);
  // The successor gets a collection of its own first, so the test covers replacing one and not
  // only filling an empty place.
  ASSERT_EQ(successor.InitBuffers(4, 64, 0, 0), 0);
  NxBufferCollection* buffers = old.GetBufferCollection();
  NxAllSet extent(nullptr, nullptr);
  ASSERT_EQ(old.AddAllSet(&extent, 0), 0);
  old.SetActiveAccessPatternId(9);
  old._TransferPropertiesTo(&successor);
  EXPECT_EQ(old.IsResponsible(), 0);
  EXPECT_EQ(successor.IsResponsible(), 1);
  EXPECT_EQ(successor.GetOwner(), &owner);
  EXPECT_EQ(successor.GetActiveAccessPatternId(), 9);
  EXPECT_EQ(successor.GetModelFlags(), NX_TXN_PROPS_NO_LOST_UPDATES);
  EXPECT_EQ(old.GetTransactionModel(), nullptr);
  EXPECT_EQ(successor.GetBufferCollection(), buffers);
  // The collection refers back to its resource, and that pointer must move along with it.
  EXPECT_EQ(buffers->GetResource(), &successor);
  EXPECT_EQ(old.GetBufferCollection(), nullptr);
  EXPECT_EQ(successor.RemoveAllSet(&extent), 1);  // the tables were exchanged
  // The owner is declared after both resources and so is destroyed before them; neither may still
  // point to it then.
  old.SetOwner(nullptr);
  successor.SetOwner(nullptr);
}

}  // namespace
