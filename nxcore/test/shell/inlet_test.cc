// Inlets over a database on real files: a stream of replication events
// applied transaction by transaction, the sequence test that skips what
// the database has and refuses gaps, the failed change that aborts its
// transaction, the stamp that synchronises the stream, and the replicator
// inlet's checks of the sender and its pending stamp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxinlet.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::SwitchDb;

// The references of these tests differ in oid.L alone.
NxRef Ref(u32 l) {
  NxRef r;
  r.oid.L = l;
  r.oid.H = 0;
  r.clid = NxClassId(120, 0);
  return r;
}

class InletTest : public ::testing::Test {
 protected:
  // The initialisers rely on the order of the members: the directory comes first, then the path
  // inside it, then the database at that path. Destruction runs the other way, so the database
  // goes before its directory.
  InletTest() : physical_(dir_.File("db")), db_(new SwitchDb(physical_)) {}
  // tid_ and sid_ are the numbers of the freshly created database and stay fixed while a test
  // applies transactions. Expectations such as tid_ + 1 therefore count from the start of the
  // test.
  void SetUp() override {
    ASSERT_EQ(db_->Create(), 0);
    ASSERT_NE(db_->sw->GetRuntime(), nullptr);
    ASSERT_EQ(db_->resource.InitBuffers(4, 64, 0, 0), 0);
    tid_ = db_->sw->GetRuntime()->tid;
    sid_ = db_->sw->GetRuntime()->sid;
  }
  // An inlet started at the database's own numbers and stamps.
  template <class Inlet>
  std::unique_ptr<Inlet> Started(Inlet* made, u32 qos = 0) {
    // Takes ownership at once, so the inlet is freed whatever Init answers. EXPECT is used because
    // a function that returns a value cannot contain ASSERT.
    std::unique_ptr<Inlet> inlet(made);
    NxReplicatorDesc desc(0u);
    desc.qos = qos;
    EXPECT_EQ(inlet->Init(db_->sw.get(), &desc, tid_, sid_, *db_->sw->GetCreationTime(),
                          *db_->sw->GetModificationTime(), 0, 0),
              0);
    return inlet;
  }
  // The quality of service goes to the constructor and, through the descriptor, to Init, so both
  // see the same flags.
  std::unique_ptr<NxRestoreInlet> Restore(u32 qos = 0) {
    return Started(new NxRestoreInlet(db_->sw.get(), qos), qos);
  }
  // One transaction of the stream that stores one record: the answers of
  // its four events.
  std::vector<int> StoreTransaction(NxInlet& inlet, u32 tid, u32 l = 50) {
    // The events carry the sids 1 to 4 without a gap, as the sequence test demands. A braced list
    // is evaluated from left to right, so the events reach the inlet in the order written. Plain
    // function arguments would not promise that.
    MemFile record(64);
    return {inlet.StartedTransaction(tid, 1), inlet.StoreBuffer(tid, 2, Ref(l), record, 40),
            inlet.StartCommittingTransaction(tid, 3), inlet.CommittedTransaction(tid, 4)};
  }
  // Counts over the whole life of the fixture, since the list is not cleared between transactions.
  size_t ReplicationEvents() const {
    size_t n = 0;
    for (unsigned type : db_->admin.events) n += type == NX_EVENT_TYPE_REPLICATION ? 1 : 0;
    return n;
  }

  NxTempDir dir_;
  nxtest::ConfigScope config_;
  std::string physical_;
  std::unique_ptr<SwitchDb> db_;
  u32 tid_ = 0;
  u32 sid_ = 0;
};

TEST_F(InletTest, TheNextTransactionOfTheStreamIsAppliedAndItsNumbersBecomeTheDatabases) {
  auto inlet = Restore();
  EXPECT_EQ(StoreTransaction(*inlet, tid_ + 1), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(db_->admin.performed, std::vector<std::string>{"store"});
  EXPECT_EQ(inlet->GetOpenTransactions(), 0);
  // The runtime record holds the source's tid and the sid after its
  // start-committing event.
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid_ + 1);
  // The start-committing event of StoreTransaction has sid 3, so the number kept is 3 + 1 = 4.
  EXPECT_EQ(db_->sw->GetRuntime()->committedSid, 4u);
  EXPECT_EQ(inlet->Deinit(), 0);
  // The inlet was started on this database, so it goes before the database is closed and replaced.
  // The new object on the same path can know the tid only from the file.
  inlet.reset();
  ASSERT_EQ(db_->Close(), 0);
  db_.reset(new SwitchDb(physical_));
  ASSERT_EQ(db_->Open(), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->tid, tid_ + 1) << "written with the commit";
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(InletTest, EventsTheDatabaseHasAreSkippedAndGapsAreSequenceErrors) {
  struct Case {
    const char* what;
    u32 qos;
    // Counted from the last tid: 1 is the transaction that fits, 0 one already applied, and 2
    // leaves one out. The last two cases differ only in the tolerance flag, which turns the same
    // gap from an error into an applied transaction.
    u32 tidAhead;  // the started event's tid minus the database's
    int started;
    size_t stores;
  } const cases[] = {
      {"the next transaction", 0, 1, 0, 1},
      {"one the database has", 0, 0, WRN_NX_REPLICATION_ALR_RESTORED, 0},
      {"one tid skipped", 0, 2, ERR_NX_REPLICATION_SEQUENCE, 0},
      {"one tid skipped, gaps tolerated", NxQOS_TOLERATE_SEQUENCE, 2, 0, 1},
  };
  for (const Case& c : cases) {
    // The cases share one database, so the stores of the case before have to be forgotten.
    db_->admin.performed.clear();
    auto inlet = Restore(c.qos);
    MemFile record(64);
    // Asked of the inlet rather than taken from tid_, because the first case commits a transaction
    // to the same database.
    const u32 tid = inlet->GetLastTid() + c.tidAhead;
    EXPECT_EQ(inlet->StartedTransaction(tid, 1), c.started) << c.what;
    (void)inlet->StoreBuffer(tid, 2, Ref(50), record, 40);  // 0 whatever happened
    (void)inlet->StartCommittingTransaction(tid, 3);
    (void)inlet->CommittedTransaction(tid, 4);
    EXPECT_EQ(db_->admin.performed.size(), c.stores) << c.what;
    // A refused or skipped start must not leave a transaction open, even though the remaining
    // events were still delivered.
    EXPECT_EQ(inlet->GetOpenTransactions(), 0) << c.what;
    EXPECT_EQ(inlet->Deinit(), 0) << c.what;
  }
}

TEST_F(InletTest, EventsOutOfTheirTransactionAreSequenceErrors) {
  // The qualified calls to NxInlet::StoreBuffer below go around virtual dispatch. A restore
  // inlet's own version answers 0 whatever happened, so the sequence error would not show through
  // it.
  auto inlet = Restore();
  const u32 tid = tid_ + 1;
  MemFile record(64);
  // A change before its transaction started.
  EXPECT_EQ(inlet->NxInlet::StoreBuffer(tid_, sid_ + 1, Ref(50), record, 40),
            ERR_NX_REPLICATION_SEQUENCE);
  EXPECT_EQ(inlet->CommittedTransaction(tid_, sid_ + 2), ERR_NX_REPLICATION_SEQUENCE);
  // The two errors before do not block the stream: a proper start is accepted afterwards. It
  // carries sid 1, so 2 is expected next, and both 3 and 1 are refused.
  ASSERT_EQ(inlet->StartedTransaction(tid, 1), 0);
  // An event that skips a sid inside the transaction, and one older.
  EXPECT_EQ(inlet->NxInlet::StoreBuffer(tid, 3, Ref(50), record, 40), ERR_NX_REPLICATION_SEQUENCE);
  EXPECT_EQ(inlet->NxInlet::StoreBuffer(tid, 1, Ref(50), record, 40), ERR_NX_REPLICATION_SEQUENCE)
      << "the first error stays";
  EXPECT_TRUE(db_->admin.performed.empty());
  // Sid 2 would be the right next number, yet the commit answers the error kept from the earlier
  // event and aborts.
  EXPECT_EQ(inlet->CommittedTransaction(tid, 2), ERR_NX_REPLICATION_SEQUENCE);
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid_) << "aborted: nothing of it stays";
  EXPECT_GE(ReplicationEvents(), 1u);
  EXPECT_EQ(inlet->Deinit(), 0);
}

TEST_F(InletTest, AFailedChangeAbortsItsTransactionAtTheCommit) {
  auto inlet = Restore();
  db_->admin.storeResult = ERR_NX_ACCESS_DENIED;
  // The restore inlet hides the failure in the answers to the change and to the start of the
  // commit. Only the last event reports it.
  EXPECT_EQ(StoreTransaction(*inlet, tid_ + 1),
            (std::vector<int>{0, 0, 0, ERR_NX_ACCESS_DENIED}));
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid_);
  EXPECT_EQ(ReplicationEvents(), 1u) << "reported once";
  // The next transaction of the stream starts clean.
  db_->admin.storeResult = 0;
  // The aborted transaction still used up its number: the stream goes on with tid_ + 2 and that is
  // no gap, although the database's committed tid is still tid_.
  EXPECT_EQ(StoreTransaction(*inlet, tid_ + 2), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid_ + 2);
  EXPECT_EQ(inlet->Deinit(), 0);
}

TEST_F(InletTest, AStreamOlderThanTheDatabaseIsSkippedUntilItMeetsItsStamp) {
  auto inlet = Restore();
  const NxDateTime stamp = *db_->sw->GetModificationTime();
  NxDateTime older = stamp;
  older.AddSeconds(-60);
  NxDateTime later = stamp;
  later.AddSeconds(60);
  EXPECT_EQ(inlet->CheckModificationStamp(older), 0);
  // An answer of 0 for an older stamp does not mean that events will be applied. The missing flag
  // tells the difference.
  EXPECT_EQ(inlet->GetFlags() & NxINLET_SYNCHRONISED, 0u);
  // Everything of the older part is skipped (a restore inlet's changes
  // answer 0 whatever happened).
  const int skipped = WRN_NX_REPLICATION_ALR_RESTORED;
  EXPECT_EQ(StoreTransaction(*inlet, tid_ + 1), (std::vector<int>{skipped, 0, skipped, skipped}));
  EXPECT_TRUE(db_->admin.performed.empty());
  // The file that starts where the database stands.
  EXPECT_EQ(inlet->CheckModificationStamp(stamp), 0);
  // The same numbers that were skipped a moment ago are now applied, so the skipped part did not
  // move the position in the stream.
  EXPECT_EQ(StoreTransaction(*inlet, tid_ + 1), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(db_->admin.performed.size(), 1u);
  // A file past the database: something is missing in between.
  EXPECT_EQ(inlet->CheckModificationStamp(later), ERR_NX_REPLICATION_SEQUENCE);
  EXPECT_EQ(inlet->Deinit(), 0);
}

TEST_F(InletTest, ARestoreStopsAtTheConfiguredTransaction) {
  const u32 stop = tid_ + 2;
  // The lambda reports through its return value, where each check has its own bit. A status of 6,
  // for instance, means that both the answer to the start (2) and the answer to the store (4) were
  // wrong.
  const int status = nxtest::InChild([&] {
    nxtest::StartedKernel kernel(
        nxtest::ModuleConfig("RestoreBreakTID=" + std::to_string(stop) + "\n"));
    if (kernel.result() < 0) return 10;
    // The break tid is held for the class, not for one inlet, so it is cleared before the first
    // use, to take the value from this configuration, and again at the end.
    NxRestoreInlet::ResetBreakTid();
    auto inlet = Restore();
    int failures = 0;
    if (StoreTransaction(*inlet, tid_ + 1) != std::vector<int>{0, 0, 0, 0}) failures |= 1;
    MemFile record(64);
    // With stop at tid_ + 2, the transaction before it is applied in full and this one is refused
    // at its start. The later count of one store proves that nothing of it came through.
    if (inlet->StartedTransaction(stop, 1) != ERR_NX_LOGMGR_POS) failures |= 2;
    if (inlet->StoreBuffer(stop, 2, Ref(51), record, 40) != 0) failures |= 4;
    if (db_->admin.performed.size() != 1) failures |= 8;
    if (inlet->GetOpenTransactions() != 0) failures |= 16;
    (void)inlet->Deinit();  // 0
    NxRestoreInlet::ResetBreakTid();
    return failures;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(InletTest, TheProgressRecordNeedsItsVersion) {
  auto inlet = Restore();
  NxReplicationProgressInfo info;
  EXPECT_EQ(inlet->GetInfo(info), 0);
  EXPECT_EQ(info.inletTid, tid_);
  // The version a new record starts with is accepted. The caller's value is checked on each call,
  // so changing it makes the same record unacceptable.
  info.version = 2;
  EXPECT_EQ(inlet->GetInfo(info), ERR_NX_INCOMPATIBLE_MODULE);
  EXPECT_EQ(inlet->Deinit(), 0);
}

TEST_F(InletTest, AReplicatorInletRefusesASenderThatIsNotItsSource) {
  // Each case after the first shifts one value and leaves the others true, so the error names the
  // check that caught it.
  struct Case {
    const char* what;
    int creationShift;
    int modificationShift;
    u32 tidShift;
    int result;
  } const cases[] = {
      {"the same database state", 0, 0, 0, 0},
      {"another database", 5, 0, 0, ERR_NX_DB_DIFFERENT_CREATIONSTAMPS},
      {"another modification", 0, 5, 0, ERR_NX_DB_DIFFERENT_TIMESTAMPS},
      {"other numbers", 0, 0, 1, ERR_NX_REPLICATION_SEQUENCE},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh inlet, because one that refused its sender keeps that error.
    NxReplicatorInlet inlet(db_->sw.get(), 0, 0);
    NxDateTime creation = *db_->sw->GetCreationTime();
    creation.AddSeconds(c.creationShift);
    NxDateTime modification = *db_->sw->GetModificationTime();
    modification.AddSeconds(c.modificationShift);
    NxReplicatorDesc desc(0u);
    EXPECT_EQ(inlet.Init(db_->sw.get(), &desc, tid_ + c.tidShift, sid_, creation, modification, 0, 0),
              c.result)
        << c.what;
    (void)inlet.Deinit();  // answers the first error again
  }
}

TEST_F(InletTest, AReplicatorInletWritesTheStreamsStampWithTheCommit) {
  auto inlet = Started(new NxReplicatorInlet(db_->sw.get(), 0, 0));
  NxDateTime stamp = *db_->sw->GetModificationTime();
  stamp.AddSeconds(3600);
  const u32 tid = tid_ + 1;
  MemFile record(64);
  ASSERT_EQ(inlet->StartedTransaction(tid, 1), 0);
  // The stamp is an event of its own with sid 2, so the events that follow move up by one and the
  // commit ends at 5. That is why StoreTransaction is not used here.
  EXPECT_EQ(inlet->SetModifyStamp(tid, 2, stamp), 0);
  EXPECT_EQ(inlet->StoreBuffer(tid, 3, Ref(50), record, 40), 0);
  EXPECT_FALSE(db_->sw->GetModificationTime()->Compare(stamp, NxCMP_IGNOREWILDCARDS) == 0)
      << "pending until the commit";
  EXPECT_EQ(inlet->StartCommittingTransaction(tid, 4), 0);
  EXPECT_EQ(inlet->CommittedTransaction(tid, 5), 0);
  // The stamp, an hour ahead of the database's old time, takes effect with the commit and not
  // before.
  EXPECT_EQ(db_->sw->GetModificationTime()->Compare(stamp, NxCMP_IGNOREWILDCARDS), 0);
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid);
  EXPECT_EQ(inlet->Deinit(), 0);
}

TEST_F(InletTest, AReplicatorInletKeepsAFailedChangeForTheSender) {
  auto inlet = Started(new NxReplicatorInlet(db_->sw.get(), 0, 0));
  const u32 tid = tid_ + 1;
  MemFile record(64);
  db_->admin.storeResult = ERR_NX_ACCESS_DENIED;
  ASSERT_EQ(inlet->StartedTransaction(tid, 1), 0);
  EXPECT_EQ(inlet->StoreBuffer(tid, 2, Ref(50), record, 40), 0) << "the change itself answers 0";
  EXPECT_EQ(inlet->GetAsyncError(), ERR_NX_ACCESS_DENIED);
  // Unlike a restore inlet, which answers 0 here, the replicator inlet already returns the kept
  // error at the start of the commit.
  EXPECT_EQ(inlet->StartCommittingTransaction(tid, 3), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(inlet->CommittedTransaction(tid, 4), ERR_NX_ACCESS_DENIED);
  EXPECT_EQ(db_->sw->GetRuntime()->committedTid, tid_) << "aborted";
  EXPECT_EQ(inlet->GetOpenTransactions(), 0);
  (void)inlet->Deinit();  // answers the kept error
}

}  // namespace
