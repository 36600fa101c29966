// The kernel drives a database file's storage transactions through the
// storage library's exported classes: a file transaction manager with
// recovery on, a block file opened through ZIRO, a commit, and after a
// crash that loses every unsynced byte a reopen that replays the recovery
// file. The fault-injecting file table stands in for the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

// One open of a database file, as the storage manager holds it: the
// manager of the database's storage transactions and the data file, whose
// transaction callback logs the file's header with every commit.
struct OpenDatabaseFile {
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<ZIRO> file;
  int openResult = 0;
};

class StorageTransactionTest : public ::testing::Test {
 protected:
  StorageTransactionTest() { bksSetFileTable(&fault_); }
  ~StorageTransactionTest() override { bksSetFileTable(nullptr); }

  std::string Path() const { return dir_.File("objects.dat"); }

  std::unique_ptr<FileTransactionManager> NewManager() const {
    auto manager = std::make_unique<FileTransactionManager>();
    manager->RecoveryFileNameEx(Path().c_str(), 1, 1, nullptr);
    return manager;
  }

  OpenDatabaseFile Create() {
    OpenDatabaseFile db;
    db.manager = NewManager();
    db.file = std::make_unique<ZIRO>(ZIRO_DATAFILE);
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->kindFlags = NIXO_ONEFILE;
    db.openResult = db.file->Create(Path().c_str(), param, db.manager.get());
    BlkParam* base = param;
    EXPECT_EQ(db.file->FreeParam(base), 0);
    if (db.openResult == 0) db.openResult = db.file->SetCallback(nullptr);
    if (db.openResult == 0) {
      db.openResult = db.manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    }
    return db;
  }

  OpenDatabaseFile Reopen() {
    OpenDatabaseFile db;
    db.manager = NewManager();
    db.file = std::make_unique<ZIRO>(ZIRO_DATAFILE);
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    db.openResult = db.file->Open(Path().c_str(), param, db.manager.get());
    BlkParam* base = param;
    EXPECT_EQ(db.file->FreeParam(base), 0);
    if (db.openResult >= 0) {
      const int rc = db.file->SetCallback(nullptr);
      if (rc < 0) db.openResult = rc;
    }
    return db;
  }

  // Records carry the block file's record header before their data.
  static u32 NewRecord(OpenDatabaseFile& db, NxTransactionContext* context,
                       const std::string& data) {
    const u32 header = BlkRecHdSize(db.file->GetHandle());
    MemFile memfile;
    memfile.SizeSet(static_cast<int>(header + data.size()));
    std::memcpy(memfile.GetPtr(header), data.data(), data.size());
    u32 id = 0;
    EXPECT_GE(db.file->New(context, id, static_cast<u32>(header + data.size()), &memfile), 0);
    return id;
  }

  static std::string ReadRecord(OpenDatabaseFile& db, u32 id) {
    const u32 header = BlkRecHdSize(db.file->GetHandle());
    MemFile memfile;
    u32 length = 0;
    int rc = db.file->Read(nullptr, id, length, &memfile, nullptr);
    if (rc < 0) return "error " + std::to_string(rc);
    return std::string(reinterpret_cast<char*>(memfile.GetPtr(header)), length - header);
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
};

TEST_F(StorageTransactionTest, ACommittedTransactionSurvivesACrashThroughReplay) {
  u32 committed = 0;
  {
    OpenDatabaseFile db = Create();
    ASSERT_EQ(db.openResult, 0);
    EXPECT_TRUE(db.manager->IsRecoveryOnAndConsistent());
    EXPECT_EQ(db.file->GetTransactionManager(), db.manager.get());
    EXPECT_EQ(db.manager->cast2FileTransactionManager(), db.manager.get());
    // Created clean: only the transaction below is left to replay.
    ASSERT_EQ(db.manager->ConsistencyPoint(1), 0);

    NxTransactionContext context;
    ASSERT_GE(db.manager->Begin(&context, 0, 1), 0);
    committed = NewRecord(db, &context, "committed through the kernel");
    ASSERT_NE(committed, 0u);
    ASSERT_EQ(db.manager->Commit(&context, 0, 1), 0);
    EXPECT_EQ(ReadRecord(db, committed), "committed through the kernel");
    // The process dies: its after-images are synced in the recovery file,
    // the data file's writes never were.
    fault_.Kill();
  }
  fault_.PowerLoss();

  {
    OpenDatabaseFile db = Reopen();
    ASSERT_EQ(db.openResult, WRN_NX_RECOVERY_EXECUTED);
    EXPECT_EQ(ReadRecord(db, committed), "committed through the kernel");
    ASSERT_NE(db.manager->RecoveryFile(), nullptr);
    EXPECT_TRUE(db.manager->RecoveryFile()->IsClean());
    // Closed as a database closes: a consistency point, then the file.
    ASSERT_EQ(db.manager->ConsistencyPoint(1), 0);
    ASSERT_EQ(db.file->Close(), 0);
  }

  // Replayed once: the next open finds nothing to do.
  OpenDatabaseFile db = Reopen();
  ASSERT_EQ(db.openResult, 0);
  EXPECT_EQ(ReadRecord(db, committed), "committed through the kernel");
}

}  // namespace
