// The root block on real files with recovery: a raised first user id that
// was committed survives a crash at any write and a child killed after its
// commit was logged, and a crash never leaves a half-written root block.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;
using nxtest::FakeResource;

// The replicator switch's part: the data file's transaction events go to
// the root block.
class ForwardToRootBlock : public TransactionCallback {
 public:
  explicit ForwardToRootBlock(NxRootBlock* blockIn) : block(blockIn) {}
  int StartCommitting(NxTransactionContext* context, int resultSoFar) override {
    const int rc = block != nullptr ? block->StartCommittingTransaction(context) : 0;
    if (rc < 0) return rc;
    return TransactionCallback::StartCommitting(context, resultSoFar);
  }
  int Committed(NxTransactionContext* context) override {
    if (block != nullptr) (void)block->CommittedTransaction();  // always 0
    return TransactionCallback::Committed(context);
  }
  int Aborted(NxTransactionContext* context) override {
    if (block != nullptr) (void)block->AbortedTransaction();  // stays dirty on failure
    return TransactionCallback::Aborted(context);
  }
  void RemoveReferenceTo(void* object) override {
    if (object == block) block = nullptr;
    TransactionCallback::RemoveReferenceTo(object);
  }
  NxRootBlock* block;
};

// One open database: the handle, its storage transaction manager, a
// resource as the transactions' context and the root block.
struct OpenDb {
  explicit OpenDb(const std::string& physical) : db(physical, "durable"), resource(&db) {
    manager.RecoveryFileNameEx((physical + "/objects.dat").c_str(), 1, 1, nullptr);
    db.manager = &manager;
    db.resource = &resource;
    block = std::make_unique<NxRootBlock>(&db);
  }
  ~OpenDb() {
    block.reset();
    db.resource = nullptr;
  }
  int Create() {
    int rc = block->Create(0, 5, NxBaseLocation(&db), nullptr, nullptr);
    if (rc < 0) return rc;
    rc = block->SetCallback(new ForwardToRootBlock(block.get()));
    if (rc < 0) return rc;
    rc = manager.EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    if (rc < 0) return rc;
    return manager.ConsistencyPoint(1);
  }
  int Open() {
    int rc = block->Open(NxBaseLocation(&db), nullptr);
    if (rc < 0) return rc;
    const int opened = rc;
    rc = block->SetCallback(new ForwardToRootBlock(block.get()));
    if (rc < 0) return rc;
    NxObjId first;
    rc = block->ReadRootBlock(first);
    return rc < 0 ? rc : opened;
  }
  // Raises the first user id in one committed transaction of the context
  // (null: the resource's).
  int Raise(u32 low, NxTransactionContext* context = nullptr) {
    if (context == nullptr) context = &resource;
    int rc = manager.Begin(context, 0, 1);
    if (rc < 0) return rc;
    NxObjId id;
    id.L = low;
    (void)block->SetFirstUserSurr(id);  // always 0
    return manager.Commit(context, 0, 1);
  }

  FakeDb db;
  FakeResource resource;
  FileTransactionManager manager;
  std::unique_ptr<NxRootBlock> block;
};

class RootBlockDurabilityTest : public ::testing::Test {
 protected:
  ConfigScope config_;
};

TEST_F(RootBlockDurabilityTest, ATransactionOfAnotherContextCommitsTheDirtyBlockInsideItself) {
  // A block file commits storage transactions of its own (an index file
  // made while no caller's transaction runs); the root block made dirty
  // before is written inside that transaction, the only one that may
  // write while it commits.
  NxTempDir dir;
  const std::string physical = dir.File("db");
  {
    OpenDb db(physical);
    ASSERT_EQ(db.Create(), 0);
    NxTransactionContext own;
    ASSERT_EQ(db.Raise(4000, &own), 0);
    EXPECT_EQ(db.block->IsDirty(), 0);
    EXPECT_EQ(db.block->Close(), 0);
  }
  OpenDb again(physical);
  ASSERT_GE(again.Open(), 0);
  EXPECT_EQ(again.block->firstUserSurr.L, 4000u);
  EXPECT_EQ(again.block->Close(), 0);
}

class RootBlockCrashTest : public RootBlockDurabilityTest {
 protected:
  RootBlockCrashTest() { bksSetFileTable(&fault_); }
  ~RootBlockCrashTest() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault_;
};

TEST_F(RootBlockCrashTest, ACrashAtAnyWriteLeavesTheOldOrTheNewRootBlockWhole) {
  NxFaultFileTable& fault = fault_;
  bool completed = false;
  for (int writes = 0; !completed && writes < 200; ++writes) {
    SCOPED_TRACE("killed after " + std::to_string(writes) + " writes");
    NxTempDir dir;
    const std::string physical = dir.File("db");
    u32 acknowledged = 0;
    {
      OpenDb db(physical);
      ASSERT_EQ(db.Create(), 0);
      ASSERT_EQ(db.Raise(1000), 0);
      acknowledged = 1000;
      fault.KillAfterWrites(writes);
      if (db.Raise(2000) >= 0 && !fault.Killed()) acknowledged = 2000;
      if (db.Raise(3000) >= 0 && !fault.Killed()) {
        acknowledged = 3000;
        completed = true;
      }
      fault.Kill();
    }
    fault.PowerLoss();
    OpenDb again(physical);
    const int rc = again.Open();
    ASSERT_GE(rc, 0) << "never a checksum error";
    const u32 first = again.block->firstUserSurr.L;
    EXPECT_TRUE(first == 1000 || first == 2000 || first == 3000) << first;
    EXPECT_GE(first, acknowledged) << "an id handed out before the last acknowledged commit";
    EXPECT_EQ(again.manager.ConsistencyPoint(1), 0);
    EXPECT_EQ(again.block->Close(), 0);
  }
  EXPECT_TRUE(completed) << "the workload ends before every write fails";
}

TEST_F(RootBlockCrashTest, UnsyncedWritesTornOrLostInAnyMixLeaveACommittedIdReadable) {
  for (u32 seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NxTempDir dir;
    const std::string physical = dir.File("db");
    {
      OpenDb db(physical);
      ASSERT_EQ(db.Create(), 0);
      ASSERT_EQ(db.Raise(1000), 0);
      ASSERT_EQ(db.Raise(2000), 0);  // acknowledged: its log is synced
      fault_.Kill();
    }
    // Each write since its file's last sync is kept whole, torn or lost.
    std::mt19937 random(seed);
    fault_.PowerLossKeeping([&](size_t) -> size_t {
      switch (random() % 3) {
        case 0: return 0;
        case 1: return static_cast<size_t>(random() % 4096);
        default: return SIZE_MAX;
      }
    });
    OpenDb again(physical);
    ASSERT_GE(again.Open(), 0);
    EXPECT_EQ(again.block->firstUserSurr.L, 2000u);
    EXPECT_EQ(again.manager.ConsistencyPoint(1), 0);
    EXPECT_EQ(again.block->Close(), 0);
  }
}

TEST_F(RootBlockCrashTest, ACreateThatFailsLeavesNoHalfMadeDatabase) {
  int failed = 0;
  for (int failAt = 1; failAt <= 12; ++failAt) {
    SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
    NxTempDir dir;
    const std::string physical = dir.File("db");
    {
      OpenDb db(physical);
      fault_.FailNthWrite(failAt, ENOSPC);
      const int rc = db.block->Create(0, 5, NxBaseLocation(&db.db), nullptr, nullptr);
      fault_.FailNthWrite(0, 0);
      if (rc >= 0) continue;  // the failing write came after the creation
      ++failed;
      EXPECT_EQ(db.block->GetDataFile(), nullptr);
    }
    OpenDb retry(physical);
    ASSERT_EQ(retry.Create(), 0) << "a failed creation leaves nothing in the way";
    ASSERT_EQ(retry.Raise(1000), 0);
    EXPECT_EQ(retry.manager.ConsistencyPoint(1), 0);
    EXPECT_EQ(retry.block->Close(), 0);
  }
  EXPECT_GT(failed, 3) << "the creation's own writes fail";
}

TEST_F(RootBlockDurabilityTest, AChildKilledAfterLoggingACommitLeavesTheNewIdForReplay) {
  NxTempDir dir;
  const std::string physical = dir.File("db");
  {
    OpenDb db(physical);
    ASSERT_EQ(db.Create(), 0);
    ASSERT_EQ(db.Raise(1000), 0);
    ASSERT_EQ(db.manager.ConsistencyPoint(1), 0);
    ASSERT_EQ(db.block->Close(), 0);
  }
  ConfigScope& config = config_;
  (void)RunKilledChild([&](int) {
    config.KillAt("StopAfterLogging", 1);
    OpenDb db(physical);
    if (db.Open() < 0) _exit(2);
    (void)db.Raise(5000);  // killed inside, once the commit is logged
  });
  ASSERT_FALSE(HasFailure());

  OpenDb again(physical);
  EXPECT_EQ(again.Open(), WRN_NX_RECOVERY_EXECUTED);
  EXPECT_EQ(again.block->firstUserSurr.L, 5000u);
  EXPECT_EQ(again.manager.ConsistencyPoint(1), 0);
  EXPECT_EQ(again.block->Close(), 0);
}

}  // namespace
