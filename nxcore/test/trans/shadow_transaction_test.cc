// Shadow and batch resources: the steps of the outermost shadow commit and
// what a failure at each of them undoes, nested levels that write
// nothing, check points, batch levels inside a shadow resource, and the
// write order and stop rules of a batch commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxobjid.h"
#include "inc/nxshadowtxn.h"
#include "nxcore/test/trans/config_fixture.h"
#include "nxcore/test/trans/probe_object.h"
#include "nxcore/test/trans/shadow_test_util.h"

namespace {

using nxtest::JournalBase;
using nxtest::JournalShadow;
using nxtest::Lines;
using nxtest::ProbeObject;

// A shadow resource over a journal base, both new for each test. Tests set answers on the base,
// drive the resource and compare what it noted.
class ShadowCommit : public ::testing::Test {
 protected:
  // The journal since the last call.
  Lines Take() {
    // Empties the journal as it copies it, so successive calls cut a test into stretches: after a
    // first commit is taken, the next Take shows just what the second one did.
    Lines lines = base_.lines;
    base_.lines.clear();
    return lines;
  }

  // Has to come before shadow_, which is constructed from its address and takes its service off
  // the list again while being destroyed.
  JournalBase base_;
  JournalShadow shadow_{&base_};
};

// Verification, index services and the first pass of the operations run inside the storage
// transaction, so a failure there can still be rolled back; pass 3 runs once the storage commit
// has succeeded. The lines say "at 0" because that is the level the commit goes down to, not level
// 1 that it ends.
TEST_F(ShadowCommit, TheOutermostCommitRunsItsStepsInOrder) {
  ASSERT_EQ(shadow_.Begin(), 1);
  NxObjId id;
  id.L = 7;
  // This recorded object is what brings "read consistency" into the journal; the other tests
  // record none, and their commits go from "verify 0" straight to "index commit".
  ASSERT_EQ(shadow_.nts_AddReadConsistentObject(id), 0);
  EXPECT_TRUE(Take().empty());  // nothing reaches the database before the commit
  EXPECT_EQ(shadow_.Commit(), 0);
  EXPECT_EQ(Take(), (Lines{"storage begin", "collect begin", "verify 0", "read consistency",
                           "index commit", "ops commit 1 at 0", "storage commit", "collect end",
                           "ops commit 3 at 0"}));
  EXPECT_EQ(shadow_.GetNumReadConsistentObjects(), 0u);
  EXPECT_EQ(shadow_.GetLevel(), 0);
  EXPECT_EQ(base_.storage.level, 0);
}

// Each case names the step that fails, its result and the whole journal expected. The undo steps
// run index services, operations, storage, collect, and the caller gets the failing step's own
// error.
TEST_F(ShadowCommit, AFailureBeforeTheStorageCommitWritesNothing) {
  struct Case {
    const char* failing;
    int failure;
    Lines expected;
  };
  // The last case differs from the others: the storage commit that failed has already ended the
  // storage level, so no "storage abort" follows, and the index services, whose commit went
  // through, aren't aborted either.
  const Case cases[] = {
      {"verify 0", ERR_NX_OBJECT_MODIFIED,
       {"storage begin", "collect begin", "verify 0", "index abort", "ops abort at 0",
        "storage abort", "collect cancel"}},
      {"index commit", ERR_NX_MEMORY,
       {"storage begin", "collect begin", "verify 0", "index commit", "index abort",
        "ops abort at 0", "storage abort", "collect cancel"}},
      {"ops commit 1 at 0", ERR_NX_ALREADY_DELETED,
       {"storage begin", "collect begin", "verify 0", "index commit", "ops commit 1 at 0",
        "index abort", "ops abort at 0", "storage abort", "collect cancel"}},
      // A failed storage commit undoes the operations' first pass.
      {"storage commit", ERR_NX_MEMORY,
       {"storage begin", "collect begin", "verify 0", "index commit", "ops commit 1 at 0",
        "storage commit", "ops abort at 0", "collect cancel"}},
  };
  for (const Case& c : cases) {
    // A new base and resource for each case keep the answers and journal of one failure out of the
    // next.
    JournalBase base;
    JournalShadow shadow(&base);
    base.answers.Set(c.failing, c.failure);
    ASSERT_EQ(shadow.Begin(), 1);
    EXPECT_EQ(shadow.Commit(), c.failure) << c.failing;
    EXPECT_EQ(base.lines, c.expected) << c.failing;
    EXPECT_EQ(shadow.GetLevel(), 0) << c.failing;
    // The session collect is closed: the next commit can open it again.
    base.lines.clear();
    // Clears the failure so that a second commit can run through. It would not return 0 if the
    // first had left the session collect open, since the journal's admin passes on NxAdmin's own
    // result.
    base.answers.Set(c.failing, 0);
    ASSERT_EQ(shadow.Begin(), 1);
    EXPECT_EQ(shadow.Commit(), 0) << c.failing;
  }
}

// A commit from level 2 returns 1, the level now current, and notes neither verification, storage
// nor collect lines. When its operations fail, the level ends all the same: the error is returned,
// the index services and operations are aborted at 1, and level 1 is still there to be aborted.
TEST_F(ShadowCommit, ANestedCommitOpensNoStorageTransaction) {
  ASSERT_EQ(shadow_.Begin(), 1);
  ASSERT_EQ(shadow_.Begin(), 2);
  EXPECT_EQ(shadow_.Commit(), 1);
  EXPECT_EQ(Take(), (Lines{"index commit", "ops commit 2 at 1"}));
  base_.answers.Set("ops commit 2 at 1", ERR_NX_MEMORY);
  ASSERT_EQ(shadow_.Begin(), 2);
  EXPECT_EQ(shadow_.Commit(), ERR_NX_MEMORY);
  EXPECT_EQ(Take(), (Lines{"index commit", "ops commit 2 at 1", "index abort", "ops abort at 1"}));
  EXPECT_EQ(shadow_.GetLevel(), 1);
  // Level 1 never reached an outermost commit, so no storage transaction is open and the abort
  // notes none.
  EXPECT_EQ(shadow_.Abort(), 0);
  EXPECT_EQ(Take(), (Lines{"index abort", "ops abort at 0"}));
}

// A warning from the first pass doesn't stop the commit, and it replaces the 0 that the caller
// would otherwise get.
TEST_F(ShadowCommit, AWarningOfTheOperationsIsTheResult) {
  base_.answers.Set("ops commit 1 at 0", WRN_NX_ALREADY_DELETED);
  ASSERT_EQ(shadow_.Begin(), 1);
  EXPECT_EQ(shadow_.Commit(), WRN_NX_ALREADY_DELETED);
}

// Once the storage commit is through, the data can't be taken back, so an error of pass 3 must not
// look like a failed commit. Commit returns 0 and the error is left in the thread's error details.
TEST_F(ShadowCommit, AFailingLastStepAfterTheDurableCommitStillReportsTheCommit) {
  base_.answers.Set("ops commit 3 at 0", ERR_NX_MEMORY);
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  ASSERT_NE(details, nullptr);
  // The details belong to the thread and outlive a test, so they are cleared first to make the
  // count of 1 mean this commit, and again at the end for the tests that follow.
  details->Clear();
  ASSERT_EQ(shadow_.Begin(), 1);
  EXPECT_EQ(shadow_.Commit(), 0);
  EXPECT_EQ(base_.storage.level, 0);
  ASSERT_EQ(details->GetCount(), 1u);
  EXPECT_EQ(details->GetFirst()->_errorcode, ERR_NX_MEMORY);
  details->Clear();
}

// The check point returns 1 and leaves level 1 open, so a later Abort still finds a level to end.
TEST_F(ShadowCommit, ACheckPointCommitsToTheFilesAndKeepsTheLevel) {
  ASSERT_EQ(shadow_.Begin(), 1);
  EXPECT_EQ(shadow_.CheckPoint(), 1);
  Lines lines = Take();
  // Looks for the storage commit alone, leaving the other steps of a check point unpinned.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "storage commit"), lines.end());
  EXPECT_EQ(shadow_.GetLevel(), 1);
  EXPECT_EQ(shadow_.Abort(), 0);
}

// The warning tells the caller that the resource didn't record the object itself; the count of 0
// stored objects confirms it.
TEST_F(ShadowCommit, OutsideABatchLevelStoresGoThroughTheUpdateOperations) {
  ProbeObject object(7);
  ASSERT_EQ(shadow_.Begin(), 1);
  EXPECT_EQ(shadow_.StoreObject(&object), WRN_NX_SHADOW_TRANSACTION_USED);
  EXPECT_EQ(shadow_.DeleteObject(&object, NxFLAT), WRN_NX_SHADOW_TRANSACTION_USED);
  EXPECT_EQ(shadow_.GetStoredObjects().GetCount(), 0u);
  EXPECT_EQ(shadow_.Abort(), 0);
}

// Batch mode is switched on before Begin, holds for the level that Begin opens and is off again
// after its commit. The journal has no verification, index or operation lines, only the object's
// own store inside the storage transaction and collect.
TEST_F(ShadowCommit, ABatchLevelCollectsAndWritesAtItsOwnEnd) {
  ProbeObject object(7);
  ASSERT_EQ(shadow_.EnableBatchMode(), 0);
  ASSERT_EQ(shadow_.Begin(), 1);
  EXPECT_EQ(shadow_.IsInBatchMode(), 1);
  // The refused Begin opens no level, which is why the single Commit below is enough to end the
  // batch.
  EXPECT_EQ(shadow_.Begin(), ERR_NX_NESTED_TRANS_NOT_ALLOWED);
  EXPECT_EQ(shadow_.StoreObject(&object), 0);
  Take();
  EXPECT_EQ(shadow_.Commit(), 0);
  EXPECT_EQ(Take(), (Lines{"storage begin", "collect begin", "store 7", "storage commit",
                           "collect end"}));
  EXPECT_EQ(shadow_.IsInBatchMode(), 0);
  EXPECT_EQ(shadow_.GetStoredObjects().GetCount(), 0u);
}

// ---------------------------------------------------------------------------
// Batch resources

class BatchCommit : public nxtest::ConfiguredTest {
 protected:
  // The fixture owns the probes through unique_ptr, so the returned pointers stay valid when the
  // vector grows, and the objects outlive a batch that is local to a test.
  ProbeObject* Make(u32 l) {
    objects_.push_back(std::make_unique<ProbeObject>(l));
    return objects_.back().get();
  }
  // Records one deletion and the stores of 3, 9 and 5, then commits.
  int Run(NxBatchTransaction& batch) {
    // Uses EXPECT because the ASSERT macros return without a value and can't stand in a function
    // that returns int.
    EXPECT_EQ(batch.Begin(), 1);
    NxRef gone;
    gone.oid.L = 4;
    EXPECT_EQ(batch.StoreObject(Make(3)), 0);
    EXPECT_EQ(batch.DeleteObject(gone, NxDEEP), 0);
    EXPECT_EQ(batch.StoreObject(Make(9)), 0);
    EXPECT_EQ(batch.StoreObject(Make(5)), 0);
    EXPECT_TRUE(base_.lines.empty());
    return batch.Commit();
  }

  std::vector<std::unique_ptr<ProbeObject>> objects_;
  JournalBase base_;
};

// The records are made as store 3, delete 4, store 9, store 5. The deletion still goes first, and
// the stores follow by object id: 3, 5, 9, or 9, 5, 3 when descendingStoreOrder is set.
TEST_F(BatchCommit, TheDeletionsGoFirstThenTheStoresInTheirOrder) {
  struct Case {
    int descending;
    Lines expected;
  };
  const Case cases[] = {
      {0,
       {"storage begin", "collect begin", "delete 4 depth 3", "store 3", "store 5", "store 9",
        "storage commit", "collect end"}},
      {1,
       {"storage begin", "collect begin", "delete 4 depth 3", "store 9", "store 5", "store 3",
        "storage commit", "collect end"}},
  };
  for (const Case& c : cases) {
    config_.Set("descendingStoreOrder", c.descending, nullptr);
    base_.lines.clear();
    NxBatchTransaction batch(&base_);
    EXPECT_EQ(Run(batch), 0);
    EXPECT_EQ(base_.lines, c.expected) << c.descending;
    EXPECT_EQ(batch.GetStoredObjects().GetCount(), 0u);
    EXPECT_EQ(batch.GetOwnDeletedObjects().GetCount(), 0u);
  }
}

// Stores 5 and 9 both fail, with different errors. Under model 0 the writes stop at 5 and 9 is
// never tried; under the optimistic model 9 is tried too, yet the result remains the error of 5,
// the first one. Both end in a storage abort.
TEST_F(BatchCommit, AFailingStoreStopsTheWritesUnlessTheModelIsOptimistic) {
  struct Case {
    u32 model;
    Lines expected;
  };
  const Case cases[] = {
      {0,
       {"storage begin", "collect begin", "delete 4 depth 3", "store 3", "store 5",
        "storage abort", "collect cancel"}},
      {NX_TXN_PROPS_NO_LOST_UPDATES,
       {"storage begin", "collect begin", "delete 4 depth 3", "store 3", "store 5", "store 9",
        "storage abort", "collect cancel"}},
  };
  base_.answers.Set("store 5", ERR_NX_ACCESS_DENIED);
  base_.answers.Set("store 9", ERR_NX_MEMORY);
  for (const Case& c : cases) {
    base_.lines.clear();
    NxBatchTransaction batch(&base_);
    if (c.model != 0) {
      ASSERT_EQ(batch.ModifyModelDesc(c.model, 0), 0);
    }
    EXPECT_EQ(Run(batch), ERR_NX_ACCESS_DENIED) << c.model;
    EXPECT_EQ(base_.lines, c.expected) << c.model;
    EXPECT_EQ(batch.GetLevel(), 0);
    EXPECT_EQ(base_.storage.level, 0);
  }
}

// The deletion is recorded at level 2 and merged into level 1, where the count of 1 shows it
// waiting. The outermost commit then writes it and returns its warning, with the storage commit
// still carried out.
TEST_F(BatchCommit, AWarningOfAWriteIsTheResultAndANestedLevelMergesIntoItsParent) {
  base_.answers.Set("delete 4 depth 3", WRN_NX_ALREADY_DELETED);
  NxBatchTransaction batch(&base_);
  ASSERT_EQ(batch.Begin(), 1);
  ASSERT_EQ(batch.Begin(), 2);
  NxRef gone;
  gone.oid.L = 4;
  ASSERT_EQ(batch.DeleteObject(gone, NxDEEP), 0);
  EXPECT_EQ(batch.Commit(), 0);  // merged into level 1, nothing written
  EXPECT_TRUE(base_.lines.empty());
  EXPECT_EQ(batch.GetOwnDeletedObjects().GetCount(), 1u);
  EXPECT_EQ(batch.Commit(), WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(base_.lines, (Lines{"storage begin", "collect begin", "delete 4 depth 3",
                                "storage commit", "collect end"}));
}

// The first Abort drops the record and ends level 1, so the second finds no level and is refused.
// The storage was never opened, which leaves the journal empty.
TEST_F(BatchCommit, AnAbortForgetsWhatTheLevelRecorded) {
  NxBatchTransaction batch(&base_);
  ASSERT_EQ(batch.Begin(), 1);
  ProbeObject* object = Make(3);
  ASSERT_EQ(batch.StoreObject(object), 0);
  EXPECT_EQ(batch.Abort(), 0);
  EXPECT_EQ(batch.GetStoredObjects().GetCount(), 0u);
  EXPECT_EQ(batch.Abort(), ERR_NX_NO_TRANSACTION_RUNNING);
  EXPECT_TRUE(base_.lines.empty());
}

}  // namespace
