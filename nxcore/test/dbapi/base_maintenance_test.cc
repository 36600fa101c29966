// The handle's maintenance and information calls on a real local database:
// the lock file read and removed through the handle, the test whether a
// name is a database of this system, the recovery settings run in process,
// the version with its date, the object information and the repair
// session's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxdate.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxobjstate.h"
#include "inc/nxparamset.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"

namespace {

namespace fs = std::filesystem;

// A handle connected in process and opened on a database for the scope.
class OpenedBase {
 public:
  OpenedBase(const std::string& name, NxClassDict& dict, u16 mode) {
    rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Open(NxString(name.c_str()), mode, &dict, 0);
  }
  ~OpenedBase() {
    if (base.GetState() == NxOPENED) (void)base.Close();
  }
  NxBase base;
  int rc = 0;
};

std::set<std::string> FilesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().string());
  return names;
}

std::string Setting(const NxParameterSet& set, const char* name) {
  const std::string* value = nullptr;
  return set.Find(name, value, nullptr) >= 0 && value != nullptr ? *value : "<none>";
}

class BaseMaintenanceTest : public nxtest::LocalDbTest {
 protected:
  BaseMaintenanceTest() : LocalDbTest("createLockFile=1\n") {}
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
  }
};

TEST_F(BaseMaintenanceTest, TheLockFileIsReadWhileOpenAndAStaleOneIsRemoved) {
  std::string lockFile;
  NxBase handle;
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  {
    const std::set<std::string> closed = FilesIn(Path("db"));
    ASSERT_EQ(handle.Open(NxString("db"), NxOPEN_SHARED_RW, &dict_, 0), 0);
    NxLockFileInfo* info = nullptr;
    ASSERT_EQ(handle.GetLockFileInfo(info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Num(), 1u);
    delete info;
    for (const std::string& name : FilesIn(Path("db"))) {
      if (closed.count(name) == 0) lockFile = name;
    }
    ASSERT_FALSE(lockFile.empty());
    fs::copy_file(lockFile, Path("stale"));
    ASSERT_EQ(handle.Close(), 0);
  }
  // Closed: no lock file, and the handle still names its database.
  NxLockFileInfo* info = reinterpret_cast<NxLockFileInfo*>(&handle);
  EXPECT_EQ(handle.GetLockFileInfo(info), ERR_NXLF_NO_FILE);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(handle.RemoveDatabaseLockFile(), 0) << "nothing to remove";

  // The lock file a killed process left behind: read, removed, gone.
  fs::copy_file(Path("stale"), lockFile);
  ASSERT_EQ(handle.GetLockFileInfo(info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Num(), 1u);
  delete info;
  EXPECT_EQ(handle.RemoveDatabaseLockFile(), 0);
  EXPECT_FALSE(fs::exists(lockFile));
  EXPECT_EQ(handle.GetLockFileInfo(info), ERR_NXLF_NO_FILE);
  EXPECT_EQ(handle.Open(NxString("db"), NxOPEN_EXCLUSIVE, &dict_, 0), 0);
  EXPECT_EQ(handle.Close(), 0);

  // The database itself gone.
  fs::remove_all(Path("db"));
  EXPECT_EQ(handle.GetLockFileInfo(info), ERR_NX_NO_DATABASE);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(handle.RemoveDatabaseLockFile(), ERR_NX_NO_DATABASE);
}

TEST_F(BaseMaintenanceTest, OnlyADatabaseOfThisSystemCountsAsItsFile) {
  std::ofstream(Path("junk.dat")) << "not a database file of any kind, only some text";
  fs::create_directories(Path("empty"));
  NxBase handle;
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  struct Case {
    std::string name;
    int answer;
    int rc;
  } cases[] = {
      {"db", 1, 0},                      // the database directory's data file
      {"db?x", 1, 0},                    // the part before "?" names the files
      {Path("db"), 1, 0},                // an absolute name
      {"missing", 0, 0},                 // no such database
      {"empty", 0, 0},                   // a directory without data file
      {Path("junk.dat"), 0, 0},          // a file that is not one of ours
      {"", 0, ERR_NX_ILLEGAL_PARAMETER}  // nothing to test
  };
  for (const Case& c : cases) {
    int rc = 12345;
    EXPECT_EQ(handle.IsNIXOFile(NxString(c.name.c_str()), rc), c.answer) << c.name;
    EXPECT_EQ(rc, c.rc) << c.name;
  }
  EXPECT_EQ(NxAdmin::IsNIXOFile(NxString(Path("junk.dat").c_str())), 0);
}

TEST_F(BaseMaintenanceTest, RecoverySettingsAreReadAndChangedOnlyOnAWritableOpenBase) {
  NxBase closed;
  NxParameterSet state;
  NxParameterSet params;
  EXPECT_EQ(closed.RecoveryState(state), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.ConfigureRecovery(params), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.DisableRecovery(), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.ScanEventLog(params), ERR_NX_NOT_OPENED);
  EXPECT_EQ(state.GetNum(), 0u);

  {
    OpenedBase db("db", dict_, NxOPEN_RW);
    ASSERT_EQ(db.rc, 0);
    // A created database runs with recovery.
    ASSERT_EQ(db.base.RecoveryState(state), 0);
    EXPECT_EQ(state.GetNum(), 8u);

    ASSERT_EQ(params.Append("transactionThreshold", "7", 0), 0);
    EXPECT_EQ(db.base.ConfigureRecovery(params), 0);
    NxParameterSet changed;
    ASSERT_EQ(db.base.RecoveryState(changed), 0);
    EXPECT_EQ(Setting(changed, "transactionThreshold"), "7");
    EXPECT_EQ(Setting(changed, "initSize"), Setting(state, "initSize")) << "kept";

    EXPECT_EQ(db.base.ScanEventLog(params), ERR_NX_NOT_IMPL);
    EXPECT_EQ(db.base.DisableRecovery(), 0);
    NxParameterSet after;
    EXPECT_EQ(db.base.RecoveryState(after), ERR_NX_RECOVERY_NOT_ENABLED);
    EXPECT_EQ(after.GetNum(), 0u);
    EXPECT_EQ(db.base.ConfigureRecovery(params), ERR_NX_RECOVERY_NOT_ENABLED);
    ASSERT_EQ(db.base.EnableRecovery(), 0);
    EXPECT_EQ(db.base.RecoveryState(after), 0);
  }
  OpenedBase reader("db", dict_, NxOPEN_READ);
  ASSERT_EQ(reader.rc, 0);
  NxParameterSet read;
  EXPECT_EQ(reader.base.RecoveryState(read), 0) << "reading is allowed";
  EXPECT_EQ(reader.base.ConfigureRecovery(params), ERR_NX_RECOVERY_READ_ONLY);
  EXPECT_EQ(reader.base.DisableRecovery(), ERR_NX_RECOVERY_READ_ONLY);
  EXPECT_EQ(reader.base.EnableRecovery(), ERR_NX_RECOVERY_READ_ONLY);
}

TEST_F(BaseMaintenanceTest, TheVersionsDateFormZeroesTheDate) {
  u32 first = 9, second = 9;
  NxDate date(2020, 2, 3);
  NxBase closed;
  EXPECT_EQ(closed.GetDBVersion(first, second, date), ERR_NX_NOT_OPENED);
  EXPECT_TRUE(date == NxDate(0, 0, 0));

  OpenedBase db("db", dict_, NxOPEN_READ);
  ASSERT_EQ(db.rc, 0);
  u32 plainFirst = 0, plainSecond = 0;
  ASSERT_EQ(db.base.GetDBVersion(plainFirst, plainSecond), 0);
  date = NxDate(2020, 2, 3);
  EXPECT_EQ(db.base.GetDBVersion(first, second, date), 0);
  EXPECT_EQ(first, plainFirst);
  EXPECT_EQ(second, plainSecond);
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(date == NxDate(0, 0, 0));
}

// An administration that records what the handle asks of it.
class RecordingAdmin : public NxAdmin {
 public:
  using NxAdmin::GetObjectInfo;
  int GetObjectInfo(NxObjectState* state, int position, const NxClientId* client) override {
    seenState = state;
    seenPosition = position;
    seenClient = client != nullptr ? *client : NxClientId(99, 99);
    return answer;
  }
  u16 IsReplicationEnabled() override { return replicating; }

  NxObjectState* seenState = nullptr;
  int seenPosition = 0;
  NxClientId seenClient;
  int answer = ERR_NX_RANGE;
  u16 replicating = 0;
};

// Puts the recording administration in place of the base's own for the
// scope.
class AdminSwap {
 public:
  AdminSwap(NxBase& base, NxAdmin* admin) : base_(base), saved_(base.GetAdmin()) {
    base_.SetAdmin(admin);
  }
  ~AdminSwap() { base_.SetAdmin(saved_); }

 private:
  NxBase& base_;
  NxAdmin* saved_;
};

TEST_F(BaseMaintenanceTest, TheNextObjectInfoIsAskedForTheTransactionsClient) {
  NxObjStateObjectInfo info;
  NxBase closed;
  EXPECT_EQ(closed.GetNextObjectInfo(info, NxClientId(1, 2)), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.GetNextObjectInfo(info, static_cast<const NxTransaction*>(nullptr)),
            ERR_NX_NOT_OPENED);

  OpenedBase db("db", dict_, NxOPEN_RW);
  ASSERT_EQ(db.rc, 0);
  NxTransaction* txn = db.base.CurrentTransaction();
  ASSERT_NE(txn, nullptr);
  NxTransactionResource* resource = txn->GetResource(&db.base);
  ASSERT_NE(resource, nullptr);
  resource->SetServerTransaction(77);

  RecordingAdmin admin;
  AdminSwap swap(db.base, &admin);
  admin.answer = 0;
  EXPECT_EQ(db.base.GetNextObjectInfo(info, txn), 0);
  EXPECT_EQ(admin.seenState, &info);
  EXPECT_EQ(admin.seenPosition, -1) << "the object after info's";
  EXPECT_TRUE(admin.seenClient == NxClientId(0, 77));

  admin.answer = ERR_NX_RANGE;
  EXPECT_EQ(db.base.GetNextObjectInfo(info, static_cast<const NxTransaction*>(nullptr)),
            ERR_NX_RANGE);
  EXPECT_TRUE(admin.seenClient == NxClientId()) << "a zero id without transaction";
  EXPECT_EQ(db.base.GetNextObjectInfo(info, NxClientId(5, 6)), ERR_NX_RANGE);
  EXPECT_TRUE(admin.seenClient == NxClientId(5, 6));
}

TEST_F(BaseMaintenanceTest, ARepairSessionIsRefusedWhileReplicatingAndWaitsForItsSession) {
  NxDatabaseRepair* repair = reinterpret_cast<NxDatabaseRepair*>(this);
  NxBase closed;
  EXPECT_EQ(closed.BeginRepairSession(repair), ERR_NX_NOT_OPENED);
  EXPECT_EQ(repair, nullptr);

  OpenedBase db("db", dict_, NxOPEN_RW);
  ASSERT_EQ(db.rc, 0);
  NxTransaction* before = db.base.CurrentTransaction();
  RecordingAdmin admin;
  AdminSwap swap(db.base, &admin);
  admin.replicating = 1;
  repair = reinterpret_cast<NxDatabaseRepair*>(this);
  EXPECT_EQ(db.base.BeginRepairSession(repair), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(repair, nullptr);
  admin.replicating = 0;
  EXPECT_EQ(db.base.BeginRepairSession(repair), ERR_NX_NOT_IMPL);
  EXPECT_EQ(repair, nullptr);
  EXPECT_EQ(db.base.CurrentTransaction(), before) << "the current transaction is kept";
}

}  // namespace
