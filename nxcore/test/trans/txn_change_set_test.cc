// Change sets over a shadow resource's update operations and the
// validator that may refuse a commit or a prepare.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnchangeset.h"
#include "nxcore/test/trans/shadow_test_util.h"

namespace {

using nxtest::JournalBase;
using nxtest::JournalShadow;

// Queues update operations on a shadow resource and checks how they are sorted into sets of new,
// updated and deleted objects, then how a validator reading those sets decides a commit or
// prepare. Op is an operation with a chosen type and id whose own commit and abort do nothing.
// Tests append it to the resource's list by raw pointer, so the fixtures own the operations and
// must keep them alive while they are listed. The first fixture asks a change set directly; the
// second goes through a transaction, which passes its change set to the validator.
class Op : public NxUpdateOp {
 public:
  Op(int type, u32 l) : type_(type) { ref.oid.L = l; }
  int GetType() const override { return type_; }
  int Commit(NxTransactionResource*, NxTLS*, int, NxErrorDetails*, NxDownLevelAction) override {
    return 0;
  }
  int Abort(NxTransactionResource*, NxTLS*, int) override { return 0; }

 private:
  int type_;
};

// The low parts of the ids in a set, in order.
std::vector<u32> Ids(NxOnDemandSet* set) {
  // A null set gives an empty list, so callers can compare without checking first. An entry that
  // odGet refuses is skipped, which shows up as a shorter list.
  std::vector<u32> ids;
  for (u32 i = 0; set != nullptr && i < set->GetNum(); ++i) {
    NxOnDemand ref;
    if (set->odGet(ref, static_cast<int>(i), NxSTART, nullptr, nullptr) == 0) {
      ids.push_back(ref.GetRef().oid.L);
    }
  }
  return ids;
}

class ChangeSet : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Queue(int type, u32 l) {
    ops_.push_back(std::make_unique<Op>(type, l));
    ASSERT_EQ(shadow_.Ops()->Append(ops_.back().get()), 0);
  }

  // Declared before the shadow resource, so destroyed after it: the resource's list holds pointers
  // to these operations.
  std::vector<std::unique_ptr<Op>> ops_;
  JournalBase base_;
  JournalShadow shadow_{&base_};
};

TEST_F(ChangeSet, SortsTheOperationsOnceIntoNewUpdatedAndDeletedObjects) {
  Queue(NxUOP_NEW, 1);
  // The same id as the new object: it must neither appear twice among the new ones nor count as
  // updated.
  Queue(NxUOP_INDEX_MEMBER, 1);
  Queue(NxUOP_STORE, 2);
  // This operation and the placeholder carry id 0, which must turn up in none of the three sets.
  Queue(NxUOP_STORE_INT_REC, 0);
  Queue(NxUOP_PLACEHOLDER, 0);
  NxTransactionChangeSet changes(&shadow_);
  EXPECT_EQ(changes.GetBase(), &base_);
  NxOnDemandSet* created = nullptr;
  NxOnDemandSet* updated = nullptr;
  NxOnDemandSet* deleted = nullptr;
  ASSERT_EQ(changes.GetNewObjects(created), 0);
  ASSERT_EQ(changes.GetUpdatedObjects(updated), 0);
  ASSERT_EQ(changes.GetDeletedObjects(deleted), 0);
  EXPECT_EQ(Ids(created), std::vector<u32>{1});
  EXPECT_EQ(Ids(updated), std::vector<u32>{2});
  EXPECT_EQ(Ids(deleted), std::vector<u32>{});
  // Asked again: the same sets, not built a second time.
  NxOnDemandSet* again = nullptr;
  ASSERT_EQ(changes.GetNewObjects(again), 0);
  EXPECT_EQ(again, created);
  EXPECT_EQ(Ids(again), std::vector<u32>{1});
  // A refused fill also clears the caller's pointer, which still held the set of new objects.
  EXPECT_EQ(changes.FillOnDemandSet(again, 4), ERR_NX_NOT_IMPL);
  EXPECT_EQ(again, nullptr);
}

TEST_F(ChangeSet, AFailedBuildAnswersItsErrorOnEveryCall) {
  Queue(7, 9);  // no kind of operation: the walk from the newest meets it last
  // Sorted before the walk fails, yet the deleted objects are not handed out either: one bad
  // operation spoils all three sets.
  Queue(NxUOP_DELETE, 3);
  NxTransactionChangeSet changes(&shadow_);
  for (int round = 0; round < 2; ++round) {
    // A non-null start value, never dereferenced, so the null check below proves that the failing
    // call wrote the pointer.
    NxOnDemandSet* set = reinterpret_cast<NxOnDemandSet*>(&changes);
    EXPECT_EQ(changes.GetDeletedObjects(set), ERR_NX_NOT_IMPL) << round;
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(changes.GetNewObjects(set), ERR_NX_NOT_IMPL) << round;
    EXPECT_EQ(set, nullptr);
  }
}

TEST_F(ChangeSet, ResourcesWithoutUpdateOperationsHaveNoChangeSet) {
  ASSERT_EQ(shadow_.EnableBatchMode(), 0);
  ASSERT_EQ(shadow_.Begin(), 1);  // a batch level
  NxTransactionChangeSet inBatchMode(&shadow_);
  NxOnDemandSet* set = nullptr;
  EXPECT_EQ(inBatchMode.GetNewObjects(set), ERR_NX_NOT_IMPL);
  EXPECT_EQ(inBatchMode.GetUpdatedObjects(set), ERR_NX_NOT_IMPL);
  EXPECT_EQ(inBatchMode.GetDeletedObjects(set), ERR_NX_NOT_IMPL);
  // Closes the level opened above before the fixture destroys the resource.
  EXPECT_EQ(shadow_.Abort(), 0);

  NxBatchTransaction batch(&base_);
  NxTransactionChangeSet batchForm(&batch);
  EXPECT_EQ(batchForm.GetDeletedObjects(set), ERR_NX_NOT_IMPL);
}

// Reads the change set and answers as told.
class Validator : public NxTransactionValidatorInterface {
 public:
  explicit Validator(int answer) : answer_(answer) {}
  int ValidateTransaction(NxTransactionChangeSet* changes) override {
    ++asked;
    transaction = changes->GetTransaction();
    NxOnDemandSet* created = nullptr;
    // The ids are copied out so that the test can compare them after Commit has returned. They
    // stay empty when the set cannot be had.
    if (changes->GetNewObjects(created) == 0) newObjects = Ids(created);
    return answer_;
  }
  int asked = 0;
  NxTransaction* transaction = nullptr;
  std::vector<u32> newObjects;

 private:
  int answer_;
};

class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.mode = NxCM_SERVER;
    shadow_ = new JournalShadow(&base_);
    ASSERT_EQ(txn_.RegisterResource(shadow_), 0);
    // Queued directly on the resource before any level is open, so the validator has one new
    // object, 5, to find.
    ops_.push_back(std::make_unique<Op>(NxUOP_NEW, 5));
    ASSERT_EQ(shadow_->Ops()->Append(ops_.back().get()), 0);
  }
  void TearDown() override { (void)shadow_->Ops()->Clear(); }

  std::vector<std::unique_ptr<Op>> ops_;
  JournalBase base_;
  NxTransaction txn_;
  JournalShadow* shadow_ = nullptr;  // the transaction's
};

TEST_F(Validation, ARejectionAbortsTheCommitAndClosesTheLevel) {
  Validator rejects(1);
  ASSERT_EQ(txn_.SetValidator(&rejects), 0);
  ASSERT_EQ(txn_.Begin(), 1);
  // Drops what setup and Begin wrote, leaving only the lines that Commit causes.
  base_.lines.clear();
  EXPECT_EQ(txn_.Commit(), ERR_NX_TRANSACTION_VALIDATOR_ABORT);
  EXPECT_EQ(rejects.asked, 1);
  EXPECT_EQ(rejects.transaction, &txn_);
  EXPECT_EQ(rejects.newObjects, std::vector<u32>{5});
  EXPECT_EQ(txn_.GetLevel(), 0);
  EXPECT_EQ(shadow_->GetLevel(), 0);
  // Only abort steps may appear: the rejection comes before any commit step reaches the journal.
  EXPECT_EQ(base_.lines, (nxtest::Lines{"index abort", "ops abort at 0"}));
  // The rejected commit already closed the level, so a caller that aborts afterwards gets an
  // error.
  EXPECT_EQ(txn_.Abort(), ERR_NX_NO_TRANSACTION_RUNNING);
}

TEST_F(Validation, AnAcceptedTransactionCommits) {
  Validator accepts(0);
  ASSERT_EQ(txn_.SetValidator(&accepts), 0);
  ASSERT_EQ(txn_.Begin(), 1);
  EXPECT_EQ(txn_.Commit(), 0);
  EXPECT_EQ(accepts.asked, 1);
}

TEST_F(Validation, ARejectionAtPrepareVotesToAbortAndAbortsEverything) {
  Validator rejects(1);
  ASSERT_EQ(txn_.SetValidator(&rejects), 0);
  ASSERT_EQ(txn_.Begin(), 1);
  // The 1 is a vote to abort, not an error code. The levels are closed at once, without a separate
  // Abort.
  EXPECT_EQ(txn_.Prepare(), 1);
  EXPECT_EQ(txn_.GetLevel(), 0);
  EXPECT_EQ(shadow_->GetLevel(), 0);
}

}  // namespace
