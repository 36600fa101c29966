// The replicator switch's change path over real files: the modification
// stamp of a database's first change (with an injected clock), the changes
// handed to the storage manager with their error details, and, with an
// agent attached, the numbering of every event by transaction and
// sequence, the refusals without a transaction, and replication's enabling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxziro.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxparamset.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "nxcore/test/storage/test_bucket.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::RecordingAgent;
using nxtest::SwitchDb;

// The clock is shared by the whole test binary and the fixture does not reset it, so a test
// inherits whatever the test before it left here. A test that compares a stamp with g_now must
// first set it itself.
NxDateTime g_now(2027, 3, 4, 10, 0, 0);
NxDateTime TestClock() { return g_now; }

// Returns a copy, so a stamp taken before a change can still be compared after the switch has
// moved its own on.
NxDateTime Stamp(SwitchDb& db) { return *db.sw->GetModificationTime(); }
bool Same(const NxDateTime& a, const NxDateTime& b) { return a.Compare(b, NxCMP_IGNOREWILDCARDS) == 0; }

// Runs a switch over a real file in a temporary directory. The storage manager side is db_->admin,
// which lists what it was asked to perform and returns the results a test sets in it; the agent
// side is seen_, which holds the events as text. Most checks compare these two with the switch's
// own state.
class SwitchChangeTest : public ::testing::Test {
 protected:
  SwitchChangeTest() : physical_(dir_.File("db")), db_(new SwitchDb(physical_)) {
    // The error details belong to the thread and outlive a test. Tests compare exact counts, so
    // the count has to start at zero.
    NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
    if (details != nullptr) details->Clear();
  }
  // The clock is installed after Create, so the stamp a new database gets does not come from
  // g_now. The helper returns void because the ASSERT macros cannot be used in a function that
  // returns a value.
  void CreateWithClock() {
    ASSERT_EQ(db_->Create(), 0);
    db_->sw->SetClock(TestClock);
  }
  // The bucket goes in as null, so a bucket that shows up in admin.storedBucket was chosen by the
  // switch and not by the test.
  int Store(NxRef& ref) {
    NxBucket* bucket = nullptr;
    return db_->sw->StoreBuffer(&db_->resource, nullptr, ref, nullptr, nullptr, nullptr, 0, bucket);
  }
  int Delete(NxRef& ref) {
    NxBucket* bucket = nullptr;
    return db_->sw->DeleteBuffer(&db_->resource, ref, NxFLAT, nullptr, nullptr, nullptr, 0, bucket);
  }
  // The count runs on over the whole test; a thread without details counts as zero.
  static u32 Details() {
    NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
    return details != nullptr ? details->GetCount() : 0;
  }
  // Enables replication and attaches an agent that records into seen_.
  RecordingAgent* Attach() {
    EXPECT_EQ(db_->sw->EnableReplication(), 0);
    auto* agent = new RecordingAgent();
    agent->seen = &seen_;
    auto* desc = new NxReplicatorDesc(0u);
    desc->agentId = 1;
    db_->sw->GetMultiplexer()->AddAgent(desc, agent);
    EXPECT_TRUE(db_->sw->HasReplicationAgents());
    return agent;
  }

  // Members are initialised in this order, and it matters: physical_ is built from dir_, and db_
  // from physical_.
  NxTempDir dir_;
  ConfigScope config_;
  std::string physical_;
  std::unique_ptr<SwitchDb> db_;
  std::vector<std::string> seen_;
};

TEST_F(SwitchChangeTest, TheFirstChangeStampsLaterThanTheStoredStampOnce) {
  CreateWithClock();
  const NxDateTime created = Stamp(*db_);
  NxRef ref;
  // The clock behind the stored stamp: one second after it.
  g_now = NxDateTime(2001, 1, 1, 0, 0, 0);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  // A new stamp must be later than the stored one even if the clock runs behind. With a stored
  // 10:00:00 and a clock in 2001 the result is 10:00:01, not the clock's time.
  NxDateTime expected = created;
  expected.AddSeconds(1);
  EXPECT_TRUE(Same(Stamp(*db_), expected));
  // The storage manager's copy of the stamp has to move together with the switch's, or the two
  // would disagree about the same change.
  EXPECT_TRUE(Same(db_->admin.GetAdminStampDataPtr()->currentModifyStamp, expected));
  // The clock is now far ahead, so a second stamp, in this transaction or the next, would show up
  // as 2099.
  g_now = NxDateTime(2099, 1, 1, 0, 0, 0);
  ASSERT_EQ(Store(ref), 0);
  EXPECT_TRUE(Same(Stamp(*db_), expected)) << "one stamp per transaction";
  ASSERT_GE(db_->Commit(), 0);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_TRUE(Same(Stamp(*db_), expected)) << "frozen after the commit";
  EXPECT_EQ(db_->admin.performed, (std::vector<std::string>{"store", "store", "store"}));
  // The stamp was written with the commit.
  ASSERT_EQ(db_->Close(), 0);
  // The new object is constructed before reset destroys the old one, so the old database has to be
  // closed first. No test clock is set on the new one: the stamp it reports comes from the file.
  db_.reset(new SwitchDb(physical_));
  ASSERT_EQ(db_->Open(), 0);
  EXPECT_TRUE(Same(Stamp(*db_), expected));
  EXPECT_EQ(db_->Close(), 0);
}

// An abort must undo both the stamp and the note that one was already set; otherwise the next
// transaction would change the database under its old stamp.
TEST_F(SwitchChangeTest, AnAbortedStampIsSetAgainByTheNextTransaction) {
  CreateWithClock();
  const NxDateTime created = Stamp(*db_);
  g_now = NxDateTime(2090, 6, 7, 8, 9, 10);  // ahead of the stored stamp: taken as it is
  NxRef ref;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  EXPECT_TRUE(Same(Stamp(*db_), g_now));
  ASSERT_GE(db_->Abort(), 0);
  EXPECT_TRUE(Same(Stamp(*db_), created)) << "the abort read the stored root block back";
  // A different time from the aborted one, so the check below cannot pass on a leftover 2090
  // stamp.
  g_now = NxDateTime(2091, 1, 1, 0, 0, 0);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  EXPECT_TRUE(Same(Stamp(*db_), g_now));
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AStoreInsideANestedLevelGoesStraightToTheStorageManager) {
  CreateWithClock();
  const NxDateTime created = Stamp(*db_);
  // A resource that is already one level deep. The switch takes its store for part of an outer
  // operation: it is performed, but sets no stamp even though it is the first store of the
  // transaction.
  struct Nested : nxtest::FakeResource {
    explicit Nested(NxBase* base) : FakeResource(base) { level_ = 1; }
  } nested(&db_->db);
  NxRef ref;
  NxBucket* bucket = nullptr;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(db_->sw->StoreBuffer(&nested, nullptr, ref, nullptr, nullptr, nullptr, 0, bucket), 0);
  EXPECT_TRUE(Same(Stamp(*db_), created));
  EXPECT_EQ(db_->admin.performed.size(), 1u);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AFirstLevelStoreTakesItsClassesBucketFromTheObjectManager) {
  CreateWithClock();
  // The manager is a local and is destroyed before the fixture's db_. The database holds a plain
  // pointer to it, which is why it is set back to null before Close.
  NxMgr manager(&db_->admin, 0, &db_->db);
  db_->db.SetNxMgr(&manager);
  // Owned by the registry, which closes and deletes it with the manager.
  auto* registered = new nxtest::TestBucket();
  ASSERT_EQ(manager.RegisterBucket(NxClassId(120, 0), registered), 0);
  NxRef ref;
  ref.oid.L = 11;
  ref.clid = NxClassId(120, 0);
  ASSERT_EQ(db_->Begin(), 1);
  EXPECT_EQ(Store(ref), 0);
  EXPECT_EQ(db_->admin.storedBucket, registered);
  // A class without a bucket is not stored, and the reference says why.
  NxRef other;
  other.oid.L = 12;
  other.clid = NxClassId(121, 0);
  // The refusal comes before the storage manager is called: performed still holds just the first
  // store, and the failed reference has added one error detail.
  EXPECT_EQ(Store(other), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"store"});
  EXPECT_EQ(Details(), 1u);
  ASSERT_GE(db_->Abort(), 0);
  db_->db.SetNxMgr(nullptr);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, FailuresCarryOneErrorDetailPerReference) {
  CreateWithClock();
  NxRef ref;
  ref.oid.L = 77;
  ASSERT_EQ(db_->Begin(), 1);
  // The fields are the result the storage manager is told to give, the result the switch must
  // return, and the number of details so far, not the number added by the case. A modified or
  // already deleted object is an expected outcome and adds none; a denied access adds one, and
  // repeating it for the same reference leaves the count at 1.
  struct Case {
    int store;
    int result;
    u32 details;
  } const stores[] = {
      {ERR_NX_OBJECT_MODIFIED, ERR_NX_OBJECT_MODIFIED, 0},
      {WRN_NX_ALREADY_DELETED, WRN_NX_ALREADY_DELETED, 0},
      {ERR_NX_ACCESS_DENIED, ERR_NX_ACCESS_DENIED, 1},
      {ERR_NX_ACCESS_DENIED, ERR_NX_ACCESS_DENIED, 1},  // the same reference again
  };
  for (const Case& c : stores) {
    db_->admin.storeResult = c.store;
    EXPECT_EQ(Store(ref), c.result) << c.store;
    EXPECT_EQ(Details(), c.details) << c.store;
  }
  // Here the first field is the delete result. The switch turns the already deleted error into a
  // warning, since the object is gone as wanted. The count stays at the 1 left by the stores, so
  // none of these three cases adds a detail.
  struct Case deletes[] = {
      {ERR_NX_ALREADY_DELETED, WRN_NX_ALREADY_DELETED, 1},
      {ERR_NX_OBJECT_MODIFIED, ERR_NX_OBJECT_MODIFIED, 1},
      {0, 0, 1},
  };
  NxRef other;
  other.oid.L = 78;
  for (const Case& c : deletes) {
    db_->admin.deleteResult = c.store;
    EXPECT_EQ(Delete(other), c.result) << c.store;
    EXPECT_EQ(Details(), c.details) << c.store;
  }
  db_->admin.deleteResult = ERR_NX_ACCESS_DENIED;
  EXPECT_EQ(Delete(other), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(Details(), 2u) << "a new reference gets its own detail";
  ASSERT_GE(db_->Abort(), 0);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, EveryEventOfAReplicatedTransactionIsNumbered) {
  CreateWithClock();
  Attach();
  // Taken relative to the current number, so the test does not depend on where numbering starts.
  // Begin has not run yet, hence the plus one.
  const u32 tid = db_->sw->GetRuntime()->tid + 1;
  const std::string t = std::to_string(tid);
  NxRef a, b;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(a), 0);
  ASSERT_EQ(Store(b), 0);
  ASSERT_GE(db_->Commit(), 0);
  // Sequence numbers start at 1 in each transaction and cover the bookkeeping events as well as
  // the changes. The stamp goes out ahead of the first store, so the two stores get 3 and 4, and
  // the commit takes two numbers, 5 before it and 6 after it. The last one is what committedSid
  // holds.
  EXPECT_EQ(seen_, (std::vector<std::string>{"Started " + t + " 1", "SetModifyStamp " + t + " 2",
                                             "StoreBuffer " + t + " 3", "StoreBuffer " + t + " 4",
                                             "StartCommitting " + t + " 5", "Committed " + t + " 6"}));
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid);
  EXPECT_EQ(db_->sw->GetRuntime()->committedSid, 6u);
  // The next transaction sends no stamp: it is frozen.
  seen_.clear();
  const std::string t2 = std::to_string(tid + 1);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Delete(a), 0);
  ASSERT_GE(db_->Abort(), 0);
  // Without a stamp the delete moves up to number 2. An abort is numbered too, but the reopen
  // below finds the earlier transaction's numbers, as this one stored nothing.
  EXPECT_EQ(seen_, (std::vector<std::string>{"Started " + t2 + " 1", "DeleteBuffer " + t2 + " 2",
                                             "Aborted " + t2 + " 3"}));
  // The runtime record stored at the first commit holds its numbers.
  ASSERT_EQ(db_->Close(), 0);
  db_.reset(new SwitchDb(physical_));
  ASSERT_EQ(db_->Open(), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid);
  EXPECT_EQ(db_->sw->GetRuntime()->sid, 6u);
  EXPECT_NE(db_->sw->GetDBProperties() & NxADM_REPLICATION_ENABLED, 0);
  EXPECT_EQ(db_->sw->IsReplicationEnabled(), 1);
  EXPECT_EQ(db_->sw->EnableReplication(), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, ARuntimeRecordFirstWrittenByACommitSurvivesTheReopen) {
  CreateWithClock();
  // The commit of the enable changes nothing else in the data file: the
  // record is made while the commit completes.
  ASSERT_EQ(db_->sw->EnableReplication(), 0);
  // A nonzero id means the record exists. Finding the same id after the reopen shows that the root
  // block was written after the record was made; if it had been written before, the id would be
  // lost with the close.
  const u32 id = db_->sw->GetInternalRecordId(NxIR_RUNTIME);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(db_->Close(), 0);
  db_.reset(new SwitchDb(physical_));
  ASSERT_EQ(db_->Open(), 0);
  EXPECT_EQ(db_->sw->GetInternalRecordId(NxIR_RUNTIME), id);
  MemFile record(64);
  u32 length = 0;
  EXPECT_EQ(db_->sw->LoadInternalRecord(&record, length, NxIR_RUNTIME), 0);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, TheTransactionNumberAfterTheLastIsOne) {
  CreateWithClock();
  Attach();
  // Adding one to 0xFFFFFFFF wraps to 0, and the switch must go on to 1 instead. The sequence 9 is
  // not carried over either: the first event of the new transaction is number 1.
  ASSERT_EQ(db_->sw->SetLastTidSid(0xFFFFFFFFu, 9), 0);
  NxRef ref;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  ASSERT_GE(db_->Commit(), 0);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.front(), "Started 1 1");
  EXPECT_EQ(db_->Close(), 0);
}

// The agents are asked first and their refusal ends a store, with the same rule for details as a
// refusal by the storage manager: none for a modified object, one for a denied access. A delete
// differs when the agent answers already deleted: it still goes on to the storage manager, and the
// caller gets a warning.
TEST_F(SwitchChangeTest, TheAgentsDecideBeforeTheStorageManagerPerforms) {
  CreateWithClock();
  RecordingAgent* agent = Attach();
  NxRef ref;
  ref.oid.L = 5;
  ASSERT_EQ(db_->Begin(), 1);
  agent->failing = "StoreBuffer";
  agent->failResult = ERR_NX_OBJECT_MODIFIED;
  EXPECT_EQ(Store(ref), ERR_NX_OBJECT_MODIFIED);
  EXPECT_EQ(Details(), 0u);
  agent->failResult = ERR_NX_ACCESS_DENIED;
  EXPECT_EQ(Store(ref), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(Details(), 1u);
  EXPECT_TRUE(db_->admin.performed.empty()) << "a refused change is not performed";
  agent->failing = "DeleteBuffer";
  agent->failResult = ERR_NX_ALREADY_DELETED;
  db_->admin.deleteResult = ERR_NX_ALREADY_DELETED;
  EXPECT_EQ(Delete(ref), WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"delete"}) << "deleted all the same";
  ASSERT_GE(db_->Abort(), 0);
  EXPECT_EQ(db_->Close(), 0);
}

// Events are numbered by transaction, so without one there is no number to give. The change is
// refused before either side hears of it, which both empty lists show.
TEST_F(SwitchChangeTest, WithAgentsAChangeNeedsAStorageTransaction) {
  CreateWithClock();
  Attach();
  NxRef ref;
  ref.oid.L = 9;
  EXPECT_EQ(Store(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(Details(), 1u);
  NxString member("m");
  EXPECT_EQ(db_->sw->IndexMember(ref, member, nullptr, nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_TRUE(db_->admin.performed.empty());
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AnInternalRecordMayNotBypassAttachedAgents) {
  CreateWithClock();
  Attach();
  MemFile record(64);
  ASSERT_EQ(db_->Begin(), 1);
  // The last argument decides whether the agents are told. With 0 the record would change behind
  // their back and is refused, leaving no id; with 1 it is stored and also sent as an event.
  EXPECT_EQ(db_->sw->StoreInternalRecord(&record, 64, NxIR_INDEX_DESC, 0), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(db_->sw->GetInternalRecordId(NxIR_INDEX_DESC), 0u);
  EXPECT_EQ(db_->sw->StoreInternalRecord(&record, 64, NxIR_BASEDIR, 1), 0);
  EXPECT_NE(db_->sw->GetInternalRecordId(NxIR_BASEDIR), 0u);
  ASSERT_GE(db_->Commit(), 0);
  bool told = false;
  // rfind with position 0 can match just at the start, so this tests for a prefix and ignores the
  // numbers that follow.
  for (const std::string& event : seen_) told = told || event.rfind("StoreInternalRecord", 0) == 0;
  EXPECT_TRUE(told);
  EXPECT_EQ(db_->sw->SetParentBase(NxString("p"), NxDateTime(2020, 1, 1, 0, 0, 0)), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(db_->Close(), 0);
}

// An empty list: only its reference travels.
NxDBIdxDescList& AnyIndexList() {
  static NxDBIdxDescList list(4);
  return list;
}

TEST_F(SwitchChangeTest, TheIndexListUpdateReachesTheAgentsOnlyWhenAskedTo) {
  CreateWithClock();
  Attach();
  NxRef ref;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  ASSERT_GE(db_->Commit(), 0);  // the stamp is frozen from now on
  seen_.clear();
  // Flag 0 keeps the update from the agents and sets the unreplicated mark as well; flag 1 sends
  // it to them. No Begin is needed here, as the update runs a transaction of its own, seen in the
  // second case from Started to Committed.
  struct Case {
    u32 flags;
    u32 marksDuring;
    std::vector<std::string> told;  // with the transaction number
  } cases[] = {
      {0, NxTR_MARK_INTERNAL_UPDATE | NxTR_MARK_UNREPLICATED_UPDATE, {}},
      {1, NxTR_MARK_INTERNAL_UPDATE,
       {"Started 1", "UpdateDBIdxDescList 2", "StartCommitting 3", "Committed 4"}},
  };
  for (const Case& c : cases) {
    const std::string t = std::to_string(db_->sw->GetRuntime()->tid + 1);
    std::vector<std::string> expected;
    for (const std::string& event : c.told) {
      // Puts the transaction number in after the event's name: with transaction 5,
      // "UpdateDBIdxDescList 2" becomes "UpdateDBIdxDescList 5 2".
      const size_t blank = event.find(' ');
      expected.push_back(event.substr(0, blank) + " " + t + event.substr(blank));
    }
    seen_.clear();
    db_->admin.performed.clear();
    EXPECT_EQ(db_->sw->UpdateDBIdxDescList(AnyIndexList(), c.flags), 0) << c.flags;
    EXPECT_EQ(db_->admin.marksDuring, c.marksDuring) << c.flags;
    // Inside the update its own record may bypass the agents.
    EXPECT_EQ(db_->admin.innerStore, 0) << c.flags;
    EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"idxlist"});
    EXPECT_EQ(seen_, expected) << c.flags;
    EXPECT_EQ(db_->resource.GetMarks(), 0u) << "the marks end with the update";
  }
  EXPECT_NE(db_->sw->GetInternalRecordId(NxIR_INDEX_DESC), 0u);
  // A mark the resource had before stays.
  db_->resource.SetMarks(NxTR_MARK_UNREPLICATED_UPDATE);
  EXPECT_EQ(db_->sw->UpdateDBIdxDescList(AnyIndexList(), 0), 0);
  EXPECT_EQ(db_->resource.GetMarks(), NxTR_MARK_UNREPLICATED_UPDATE);
  db_->resource.ClearMarks(NxTR_MARK_UNREPLICATED_UPDATE);
  // Outside an update the record is refused while agents are attached.
  MemFile record(64);
  EXPECT_EQ(db_->sw->StoreInternalRecord(&record, 64, NxIR_INDEX_DESC, 0), ERR_NX_REPLICATION_ENABLED);
  // Without a resource to carry the marks the update is refused.
  db_->db.resource = nullptr;
  EXPECT_EQ(db_->sw->UpdateDBIdxDescList(AnyIndexList(), 0), ERR_NX_ILLEGAL_USE);
  db_->db.resource = &db_->resource;
  EXPECT_EQ(db_->Close(), 0);
}

// Unlike the test before, no earlier transaction has used up the stamp, so it falls due inside the
// update. The stamp must change in the database and still not be sent. The check holds for any
// g_now, since a clock that is behind still moves the stamp by a second.
TEST_F(SwitchChangeTest, AnUnreplicatedIndexListUpdateStampsWithoutTellingTheAgents) {
  CreateWithClock();
  Attach();
  const NxDateTime before = Stamp(*db_);
  ASSERT_EQ(db_->sw->UpdateDBIdxDescList(AnyIndexList(), 0), 0);
  EXPECT_TRUE(seen_.empty()) << "not even the stamp of a transaction they never heard of";
  EXPECT_FALSE(Same(Stamp(*db_), before)) << "the database itself is modified";
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AResourceMarkedNotToReplicateKeepsItsTransactionFromTheAgents) {
  CreateWithClock();
  Attach();
  const NxDateTime before = Stamp(*db_);
  const u32 tid = db_->sw->GetRuntime()->tid;
  // The unreplicated-update bit is masked out so that the remaining marks alone must keep the
  // agents out. The outcome differs from an unreplicated index list update: this transaction is
  // neither numbered nor stamped, though its changes are performed.
  db_->resource.SetMarks(NxTR_MARK_NO_REPLICATION & ~NxTR_MARK_UNREPLICATED_UPDATE);
  NxRef ref;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  ASSERT_EQ(Delete(ref), 0);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(db_->admin.performed, (std::vector<std::string>{"store", "delete"}));
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid) << "not numbered";
  EXPECT_TRUE(Same(Stamp(*db_), before)) << "and not stamped";
  // The same resource replicates again once the marks are gone, so the exclusion lasts no longer
  // than they do.
  db_->resource.ClearMarks(NxTR_MARK_NO_REPLICATION);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_FALSE(seen_.empty());
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AReaderMayNotCommitAndOnlyTheExclusiveWriterAssigns) {
  CreateWithClock();
  NxRef ref;
  db_->resource.SetOpenAccessMode(NxOPEN_READ);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(Store(ref), 0);
  // The access mode is checked at the commit: the store before it went through for the same
  // reader.
  EXPECT_EQ(db_->Commit(), ERR_NX_ACCESS_DENIED);
  db_->resource.SetOpenAccessMode(NxOPEN_RW);
  // Makes sure the record does not exist yet, so that the zero id checked after the refusal below
  // means something.
  ASSERT_EQ(db_->sw->GetInternalRecordId(NxIR_BASEDIR), 0u);

  // A base open for one exclusive writer: another resource may not assign.
  db_->db.SetOpenMode(NxOPEN_EXCLUSIVE_WRITER);
  MemFile record(64);
  NxObjId first;
  first.L = 500;
  EXPECT_EQ(db_->sw->StoreInternalRecord(&record, 64, NxIR_BASEDIR, 1), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(db_->sw->SetFirstUserSurr(first), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(db_->sw->SetLastFetchableSurr(first), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(db_->sw->GetInternalRecordId(NxIR_BASEDIR), 0u);
  EXPECT_NE(db_->sw->GetFirstUserSurr()->L, 500u);
  db_->resource.SetOpenAccessMode(NxOPEN_EXCLUSIVE_WRITER);
  EXPECT_EQ(db_->sw->StoreInternalRecord(&record, 64, NxIR_BASEDIR, 1), 0);
  EXPECT_EQ(db_->sw->SetFirstUserSurr(first), 0);
  EXPECT_EQ(db_->sw->GetFirstUserSurr()->L, 500u);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AReplicaWithAnEnabledAgentDoesNotReplicateItself) {
  CreateWithClock();
  // A directory with one enabled agent.
  NxReplicatorDesc desc(0u);
  desc.agentId = 1;
  desc.agentName = "replicatorAgent";
  // Builds the directory record by hand: 14 zero bytes, then three values of 1 in four bytes each,
  // low byte first (01 00 00 00), which makes 26 bytes before the descriptor is stored.
  std::vector<u8> image(14, 0);
  for (u32 v : {1u, 1u, 1u}) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<u8>(v >> (8 * i)));
  }
  ASSERT_EQ(desc.StoreToData(image, 1), 0);
  MemFile record(static_cast<int>(image.size()));
  (void)record.Put(image.data(), 0, static_cast<int>(image.size()));
  ASSERT_EQ(db_->sw->nrp_StoreInternalRecord(&record, static_cast<u32>(image.size()), NxIR_REPLICATION_REG), 0);
  // The record was stored without a transaction, so no commit writes the root block that refers to
  // it. Without this flush the reopened database would not find the directory.
  ASSERT_EQ(db_->sw->nrp_FlushRootBlock(), 0);
  ASSERT_EQ(db_->Close(), 0);

  db_.reset(new SwitchDb(physical_));
  NxParameterSet params;
  ASSERT_GE(params.Set("isReplicaDb", "1", nullptr), 0);
  // Set before Open, so the database is opened as a replica. The parameters are a local that the
  // base merely points to, and the pointer is cleared again before they go away.
  db_->db.GetBaseImpl()->openParams = &params;
  ASSERT_EQ(db_->Open(), 0);
  ASSERT_TRUE(db_->sw->GetDirectory()->HasEnabledAgent());
  // The directory does hold an enabled agent, as just checked, so the refusal comes from the
  // replica parameter. With the parameter removed below, the same call gets further and fails for
  // want of a kernel instead.
  EXPECT_EQ(db_->sw->InitAgents(1), ERR_NX_REPLICATION_CASCADED);
  EXPECT_EQ(db_->sw->IsReplicationEnabled(), 0);
  db_->db.GetBaseImpl()->openParams = nullptr;
  EXPECT_EQ(db_->sw->InitAgents(1), ERR_NX_NOT_INITIALIZED) << "no kernel: no agent module";
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, AFirstUserIdSetOutsideATransactionReachesTheAgentsAtTheNextStart) {
  CreateWithClock();
  Attach();
  NxObjId first;
  // No transaction is open, so the agents cannot be given a numbered event. The new first id is
  // kept as pending until the next transaction starts, which is why seen_ stays empty here.
  ASSERT_EQ(db_->sw->GetSurrs(first, 1), 0) << "raises the stored first id outside a transaction";
  EXPECT_FALSE(db_->sw->GetPendingFirstUserSurr().IsNull());
  EXPECT_TRUE(seen_.empty());
  const std::string t = std::to_string(db_->sw->GetRuntime()->tid + 1);
  // The transaction makes no change of its own. The pending id counts as one, so it brings the
  // stamp with it and follows it as event 3.
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_GE(db_->Commit(), 0);
  ASSERT_GE(seen_.size(), 2u);
  EXPECT_EQ(seen_[0], "Started " + t + " 1");
  EXPECT_EQ(seen_[1], "SetModifyStamp " + t + " 2");
  EXPECT_EQ(seen_[2], "SetFirstUserSurr " + t + " 3");
  EXPECT_TRUE(db_->sw->GetPendingFirstUserSurr().IsNull()) << "sent and committed";
  // Inside a transaction it goes to the agents at once.
  seen_.clear();
  ASSERT_EQ(db_->Begin(), 1);
  NxObjId more;
  ASSERT_EQ(db_->sw->GetSurrs(more, 150), 0);
  ASSERT_GE(db_->Commit(), 0);
  // Read after the commit, so the current number is already this transaction's and nothing is
  // added. The stamp is frozen by now, and the id moves up to event 2.
  const std::string t2 = std::to_string(db_->sw->GetRuntime()->tid);
  EXPECT_EQ(seen_, (std::vector<std::string>{"Started " + t2 + " 1", "SetFirstUserSurr " + t2 + " 2",
                                             "StartCommitting " + t2 + " 3", "Committed " + t2 + " 4"}));
  EXPECT_EQ(db_->Close(), 0);
}

// With T as the starting number, the four steps give T for an empty transaction, T+1 for one under
// tracking, and T+1 again once the commit has cleared the flag. The tracked transaction is stamped
// although it stores nothing, and its sequence stays 0 because no event was numbered.
TEST_F(SwitchChangeTest, TrackModifyAdvancesTheNumbersOfOneTransactionWithoutAgents) {
  CreateWithClock();
  const u32 tid = db_->sw->GetRuntime()->tid;
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid) << "no agents, no tracking: the tid stays";
  ASSERT_EQ(db_->sw->SetTrackModify(), 0);
  const NxDateTime before = Stamp(*db_);
  g_now = NxDateTime(2095, 1, 1, 0, 0, 0);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid + 1);
  EXPECT_EQ(db_->sw->GetRuntime()->sid, 0u);
  EXPECT_FALSE(Same(Stamp(*db_), before));
  EXPECT_EQ(db_->sw->GetFlags() & NxRS_TRACK_MODIFY, 0u) << "cleared by the commit";
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid + 1);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchChangeTest, RepairsAndIndexEntriesAreNumberedAndPerformed) {
  CreateWithClock();
  MemFile record(64);
  u32 id = 0;
  ASSERT_EQ(db_->Begin(), 1);
  // The record to repair is made through the data file and before the agent is attached. The
  // agents therefore do not see it, and the stamp is still due: it appears as event 2 of the next
  // transaction.
  ASSERT_GE(db_->sw->GetDataFile()->New(&db_->resource, id, 64, &record), 0);
  ASSERT_GE(db_->Commit(), 0);
  Attach();
  NxRef ref;
  const std::string t = std::to_string(db_->sw->GetRuntime()->tid + 1);
  ASSERT_EQ(db_->Begin(), 1);
  ASSERT_EQ(db_->sw->RepairUpdate(&db_->resource, id, ref, record, 64, nullptr), 0);
  ASSERT_EQ(db_->sw->IndexMember(ref, NxString("name"), nullptr, nullptr), 0);
  ASSERT_EQ(db_->sw->RepairDelete(&db_->resource, id, ref, nullptr), 0);
  ASSERT_GE(db_->Commit(), 0);
  EXPECT_EQ(seen_, (std::vector<std::string>{"Started " + t + " 1", "SetModifyStamp " + t + " 2",
                                             "RepairUpdate " + t + " 3", "IndexMember " + t + " 4",
                                             "RepairDelete " + t + " 5", "StartCommitting " + t + " 6",
                                             "Committed " + t + " 7"}));
  // The repairs work on the data file directly, so of the three changes just the index entry
  // reaches the storage manager, while the agents are told of all three.
  EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"index"});
  MemFile back;
  u32 length = 0;
  EXPECT_LT(db_->sw->RecordRead(&db_->resource, id, length, &back, nullptr), 0) << "the repair deleted it";
  EXPECT_EQ(db_->Close(), 0);
}

}  // namespace
