// The handle's maintenance and information calls on a real local database:
// the lock file read and removed through the handle, the test whether a
// name is a database of this system, the recovery settings run in process,
// the version with its date, the object information, the repair
// session's refusals and the defragmentation of a named database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxdate.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxobjstate.h"
#include "inc/nxparamset.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

namespace fs = std::filesystem;

// A handle connected in process and opened on a database for the scope.
class OpenedBase {
 public:
  // Connects first and opens only if that succeeded, so rc holds the answer of the first call that
  // failed, or else the open's. A constructor cannot return it, so a test has to assert on rc
  // before it works with base.
  OpenedBase(const std::string& name, NxClassDict& dict, u16 mode) {
    rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Open(NxString(name.c_str()), mode, &dict, 0);
  }
  // Closes only what is open, so a scope whose open failed, or whose body has closed the base
  // already, ends without a refused close. The answer is dropped because a destructor has no
  // caller to give it to.
  ~OpenedBase() {
    if (base.GetState() == NxOPENED) (void)base.Close();
  }
  NxBase base;
  int rc = 0;
};

// The entries are full paths, so a name found here can go straight into the filesystem calls. A
// directory that does not exist makes the iterator throw.
std::set<std::string> FilesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().string());
  return names;
}

std::string Setting(const NxParameterSet& set, const char* name) {
  const std::string* value = nullptr;
  return set.Find(name, value, nullptr) >= 0 && value != nullptr ? *value : "<none>";
}

// Every test here starts with the database "db" already created, and with lock files switched on
// in the configuration.
class BaseMaintenanceTest : public nxtest::LocalDbTest {
 protected:
  BaseMaintenanceTest() : LocalDbTest("createLockFile=1\n") {}
  // The base fixture's own set-up has to run first, since Create works in the environment it
  // prepares. A failing assertion here keeps the test body from running at all.
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
  }
};

// Follows a lock file through its life: present while the database is open, gone after the close,
// put back by hand as if its process had died, then removed through the handle. The test does not
// know the file's name and finds it as the path that appears with the open.
TEST_F(BaseMaintenanceTest, TheLockFileIsReadWhileOpenAndAStaleOneIsRemoved) {
  std::string lockFile;
  NxBase handle;
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  {
    // Taken before the open, so that the difference to the listing below is what the open added.
    const std::set<std::string> closed = FilesIn(Path("db"));
    ASSERT_EQ(handle.Open(NxString("db"), NxOPEN_SHARED_RW, &dict_, 0), 0);
    // The call hands over an object that the caller deletes; this happens after each successful
    // read in this test.
    NxLockFileInfo* info = nullptr;
    ASSERT_EQ(handle.GetLockFileInfo(info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Num(), 1u);
    delete info;
    // A path that was not there before the open is taken as the lock file. If several were new,
    // the last in sort order would be kept.
    for (const std::string& name : FilesIn(Path("db"))) {
      if (closed.count(name) == 0) lockFile = name;
    }
    ASSERT_FALSE(lockFile.empty());
    // The copy has to be made before the close, which takes the lock file away. It lies beside the
    // database directory, not in it, so it does not count as a lock file itself.
    fs::copy_file(lockFile, Path("stale"));
    ASSERT_EQ(handle.Close(), 0);
  }
  // Closed: no lock file, and the handle still names its database.
  NxLockFileInfo* info = reinterpret_cast<NxLockFileInfo*>(&handle);
  // info goes in as a non-null pointer to something else entirely, so the null found afterwards
  // shows that the failing call itself cleared it.
  EXPECT_EQ(handle.GetLockFileInfo(info), ERR_NXLF_NO_FILE);
  EXPECT_EQ(info, nullptr);
  // The two calls differ on a missing file: reading it is an error, while removing it counts as
  // done.
  EXPECT_EQ(handle.RemoveDatabaseLockFile(), 0) << "nothing to remove";

  // The lock file a killed process left behind: read, removed, gone.
  fs::copy_file(Path("stale"), lockFile);
  // The copy still holds the entry written by the earlier open, so one user is reported although
  // nobody has the database open now.
  ASSERT_EQ(handle.GetLockFileInfo(info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Num(), 1u);
  delete info;
  EXPECT_EQ(handle.RemoveDatabaseLockFile(), 0);
  EXPECT_FALSE(fs::exists(lockFile));
  EXPECT_EQ(handle.GetLockFileInfo(info), ERR_NXLF_NO_FILE);
  // An exclusive open goes through, so the removal left nothing behind that would hold the name.
  EXPECT_EQ(handle.Open(NxString("db"), NxOPEN_EXCLUSIVE, &dict_, 0), 0);
  EXPECT_EQ(handle.Close(), 0);

  // The database itself gone.
  fs::remove_all(Path("db"));
  // Without the directory the answer changes from "no lock file" to "no database". The removal,
  // which accepted a missing lock file above, fails now as well.
  EXPECT_EQ(handle.GetLockFileInfo(info), ERR_NX_NO_DATABASE);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(handle.RemoveDatabaseLockFile(), ERR_NX_NO_DATABASE);
}

// The call gives two results: the returned 1 or 0, and rc, which tells whether the question could
// be asked. "missing" is a proper question with the answer 0 and rc 0; the empty name is the one
// case with an error in rc.
TEST_F(BaseMaintenanceTest, OnlyADatabaseOfThisSystemCountsAsItsFile) {
  // The unnamed stream is destroyed at the end of the statement, which writes the text out and
  // closes the file before the handle looks at it.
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
    // A value that no case expects, so a call that leaves rc unset fails the comparison.
    int rc = 12345;
    EXPECT_EQ(handle.IsNIXOFile(NxString(c.name.c_str()), rc), c.answer) << c.name;
    EXPECT_EQ(rc, c.rc) << c.name;
  }
  // The static form needs no handle and has no rc; it is given the full path of the file.
  EXPECT_EQ(NxAdmin::IsNIXOFile(NxString(Path("junk.dat").c_str())), 0);
}

// Goes through three situations: a handle that is not open, one open for writing and one open for
// reading. Within the writing block the order matters, because each call changes what the next one
// reports.
TEST_F(BaseMaintenanceTest, RecoverySettingsAreReadAndChangedOnlyOnAWritableOpenBase) {
  NxBase closed;
  NxParameterSet state;
  NxParameterSet params;
  EXPECT_EQ(closed.RecoveryState(state), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.ConfigureRecovery(params), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.DisableRecovery(), ERR_NX_NOT_OPENED);
  EXPECT_EQ(closed.ScanEventLog(params), ERR_NX_NOT_OPENED);
  // The refused call added nothing. The same set is filled below, and the exact count there relies
  // on its being empty here.
  EXPECT_EQ(state.GetNum(), 0u);

  {
    OpenedBase db("db", dict_, NxOPEN_RW);
    ASSERT_EQ(db.rc, 0);
    // A created database runs with recovery.
    ASSERT_EQ(db.base.RecoveryState(state), 0);
    EXPECT_EQ(state.GetNum(), 8u);

    // One setting only, so that the checks below can tell the changed value from those that were
    // not mentioned.
    ASSERT_EQ(params.Append("transactionThreshold", "7", 0), 0);
    EXPECT_EQ(db.base.ConfigureRecovery(params), 0);
    // A fresh set, because state must keep the values from before the change for the comparison of
    // "initSize".
    NxParameterSet changed;
    ASSERT_EQ(db.base.RecoveryState(changed), 0);
    EXPECT_EQ(Setting(changed, "transactionThreshold"), "7");
    EXPECT_EQ(Setting(changed, "initSize"), Setting(state, "initSize")) << "kept";

    // On an open base the answer is "not implemented"; on the closed handle above the state check
    // came first.
    EXPECT_EQ(db.base.ScanEventLog(params), ERR_NX_NOT_IMPL);
    EXPECT_EQ(db.base.DisableRecovery(), 0);
    NxParameterSet after;
    // Without recovery there is nothing to report: the set stays empty, and configuring is refused
    // with the same code until EnableRecovery has run.
    EXPECT_EQ(db.base.RecoveryState(after), ERR_NX_RECOVERY_NOT_ENABLED);
    EXPECT_EQ(after.GetNum(), 0u);
    EXPECT_EQ(db.base.ConfigureRecovery(params), ERR_NX_RECOVERY_NOT_ENABLED);
    ASSERT_EQ(db.base.EnableRecovery(), 0);
    EXPECT_EQ(db.base.RecoveryState(after), 0);
  }
  // The writing handle was closed by its scope before this open. params is the set that was
  // accepted above, so the refusal below comes from the open mode and not from its contents.
  OpenedBase reader("db", dict_, NxOPEN_READ);
  ASSERT_EQ(reader.rc, 0);
  NxParameterSet read;
  EXPECT_EQ(reader.base.RecoveryState(read), 0) << "reading is allowed";
  EXPECT_EQ(reader.base.ConfigureRecovery(params), ERR_NX_RECOVERY_READ_ONLY);
  EXPECT_EQ(reader.base.DisableRecovery(), ERR_NX_RECOVERY_READ_ONLY);
  EXPECT_EQ(reader.base.EnableRecovery(), ERR_NX_RECOVERY_READ_ONLY);
}

// The form with a date gives the same two numbers as the form without one and sets the date to
// zero whatever it held, even when the base is not open.
TEST_F(BaseMaintenanceTest, TheVersionsDateFormZeroesTheDate) {
  u32 first = 9, second = 9;
  // Starts as a real date, so that the zero date afterwards must have been written by the call.
  NxDate date(2020, 2, 3);
  NxBase closed;
  EXPECT_EQ(closed.GetDBVersion(first, second, date), ERR_NX_NOT_OPENED);
  EXPECT_TRUE(date == NxDate(0, 0, 0));

  OpenedBase db("db", dict_, NxOPEN_READ);
  ASSERT_EQ(db.rc, 0);
  // The two-argument form supplies the expected numbers, so the test does not depend on a
  // particular database version.
  u32 plainFirst = 0, plainSecond = 0;
  ASSERT_EQ(db.base.GetDBVersion(plainFirst, plainSecond), 0);
  date = NxDate(2020, 2, 3);
  EXPECT_EQ(db.base.GetDBVersion(first, second, date), 0);
  EXPECT_EQ(first, plainFirst);
  EXPECT_EQ(second, plainSecond);
  // Without this check the two forms could also agree by both leaving zero.
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(date == NxDate(0, 0, 0));
}

// An administration that records what the handle asks of it.
class RecordingAdmin : public NxAdmin {
 public:
  using NxAdmin::GetObjectInfo;
  // Keeps a copy of the client id, so it can be compared after the call has returned. A null
  // pointer is stored as (99, 99), which no test expects, so it cannot pass for the zero id.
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
  // An error unless the test asks for something else; a test that wants success has to set 0.
  int answer = ERR_NX_RANGE;
  u16 replicating = 0;
};

// Puts the recording administration in place of the base's own for the
// scope.
class AdminSwap {
 public:
  // saved_ is read in the initialiser list, before the body puts the other administration in
  // place; the other order would lose the base's own.
  AdminSwap(NxBase& base, NxAdmin* admin) : base_(base), saved_(base.GetAdmin()) {
    base_.SetAdmin(admin);
  }
  // Has to run before the base closes, so that the close meets the base's own administration.
  // Locals are destroyed in reverse order, so declare the swap after both the opened base and the
  // recording administration.
  ~AdminSwap() { base_.SetAdmin(saved_); }

 private:
  NxBase& base_;
  NxAdmin* saved_;
};

// The call takes either a client id or a transaction. From a transaction the handle builds the id
// out of its server number: 77 set on the resource arrives as NxClientId(0, 77).
TEST_F(BaseMaintenanceTest, TheNextObjectInfoIsAskedForTheTransactionsClient) {
  NxObjStateObjectInfo info;
  NxBase closed;
  EXPECT_EQ(closed.GetNextObjectInfo(info, NxClientId(1, 2)), ERR_NX_NOT_OPENED);
  // The cast selects the form that takes a transaction.
  EXPECT_EQ(closed.GetNextObjectInfo(info, static_cast<const NxTransaction*>(nullptr)),
            ERR_NX_NOT_OPENED);

  OpenedBase db("db", dict_, NxOPEN_RW);
  ASSERT_EQ(db.rc, 0);
  NxTransaction* txn = db.base.CurrentTransaction();
  ASSERT_NE(txn, nullptr);
  NxTransactionResource* resource = txn->GetResource(&db.base);
  ASSERT_NE(resource, nullptr);
  // The number belongs to the transaction's resource for this one base, and it must be set before
  // the call that reads it.
  resource->SetServerTransaction(77);

  RecordingAdmin admin;
  AdminSwap swap(db.base, &admin);
  admin.answer = 0;
  EXPECT_EQ(db.base.GetNextObjectInfo(info, txn), 0);
  // Equal addresses: the administration fills the caller's own object, with no copy in between.
  EXPECT_EQ(admin.seenState, &info);
  EXPECT_EQ(admin.seenPosition, -1) << "the object after info's";
  EXPECT_TRUE(admin.seenClient == NxClientId(0, 77));

  // The administration's error comes back unchanged. The id is recorded before the answer is
  // given, so it can be checked for a failing call too.
  admin.answer = ERR_NX_RANGE;
  EXPECT_EQ(db.base.GetNextObjectInfo(info, static_cast<const NxTransaction*>(nullptr)),
            ERR_NX_RANGE);
  EXPECT_TRUE(admin.seenClient == NxClientId()) << "a zero id without transaction";
  EXPECT_EQ(db.base.GetNextObjectInfo(info, NxClientId(5, 6)), ERR_NX_RANGE);
  EXPECT_TRUE(admin.seenClient == NxClientId(5, 6));
}

// Shows the order of the checks: first the state of the base, then replication, and only then the
// "not implemented" answer. The out pointer is null after each refusal.
TEST_F(BaseMaintenanceTest, ARepairSessionIsRefusedWhileReplicatingAndWaitsForItsSession) {
  // Any non-null value will do, since it is only compared; the null after the call then shows that
  // the call wrote it.
  NxDatabaseRepair* repair = reinterpret_cast<NxDatabaseRepair*>(this);
  NxBase closed;
  EXPECT_EQ(closed.BeginRepairSession(repair), ERR_NX_NOT_OPENED);
  EXPECT_EQ(repair, nullptr);

  OpenedBase db("db", dict_, NxOPEN_RW);
  ASSERT_EQ(db.rc, 0);
  // Remembered for the last check, which compares it after both refusals on the open base.
  NxTransaction* before = db.base.CurrentTransaction();
  RecordingAdmin admin;
  AdminSwap swap(db.base, &admin);
  admin.replicating = 1;
  // Set again because the first call cleared it; otherwise the null below would show nothing.
  repair = reinterpret_cast<NxDatabaseRepair*>(this);
  EXPECT_EQ(db.base.BeginRepairSession(repair), ERR_NX_REPLICATION_ENABLED);
  EXPECT_EQ(repair, nullptr);
  admin.replicating = 0;
  EXPECT_EQ(db.base.BeginRepairSession(repair), ERR_NX_NOT_IMPL);
  EXPECT_EQ(repair, nullptr);
  EXPECT_EQ(db.base.CurrentTransaction(), before) << "the current transaction is kept";
}

// ---- Defragmenting a named database ----------------------------------------

// Keeps the start and end of the handle's action and the texts the run
// traces, in order.
class ActionLog : public NxExcept {
 public:
  ActionLog() : NxExcept(nullptr) {}
  // Start, end and traced texts go into one list, so their positions show whether the messages
  // fell between the two marks.
  int ActionStarting() override {
    seen.push_back("<start>");
    return 0;
  }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override {
    seen.push_back("<end>");
    return 0;
  }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override {
    return 0;
  }
  int Information(NxInformation& info) override {
    seen.push_back(info.message.StrGet());
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  // Compares whole texts, so a message that merely contains the wanted words does not count.
  bool Saw(const std::string& text) const {
    for (const std::string& s : seen) {
      if (s == text) return true;
    }
    return false;
  }
  std::vector<std::string> seen;
};

// A handle that opens its databases with the test dictionary, which the
// root cannot find by name, and records the flags each in-process run gets
// and whether a transaction was current during it.
class DefragmentingBase : public NxBase {
 public:
  explicit DefragmentingBase(NxClassDict& dict) : dict_(dict) {}
  // A dictionary given by the caller wins; the test's own fills in only for null.
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict,
           unsigned short useFactory) override {
    return NxBase::Open(name, mode, dict != nullptr ? dict : &dict_, useFactory);
  }
  // Takes its notes before handing on to the real run, so a test sees the flags as Defragment
  // passed them, after its own filtering. The transaction pointer is kept for comparison only.
  int _Defragment(const NxString& name, u32 flags) override {
    runs.push_back(flags);
    transactionDuringRun = pNIXO->CurrentTransaction();
    return NxBase::_Defragment(name, flags);
  }
  // One entry for each run, in order. An empty list shows that no run took place in this process.
  std::vector<u32> runs;
  // Null before the first run as well, so it tells something only when runs is not empty.
  NxTransaction* transactionDuringRun = nullptr;

 private:
  // Held by reference: the dictionary has to outlive the handle.
  NxClassDict& dict_;
};

constexpr u32 kEveryPhase = NxDFRG_DATA_CONVERT | NxDFRG_DATA_MERGE | NxDFRG_DATA_COMPRESS |
                            NxDFRG_DATA_INTELLIGENT | NxDFRG_IDX_CONVERT | NxDFRG_IDX_MERGE |
                            NxDFRG_IDX_COMPRESS | NxDFRG_IDX_INTELLIGENT | NxDFRG_TB_CONVERT;
// Takes two of the nine flags away. NxDFRG_TB_CONVERT stays in, although its name speaks of
// converting too, and the test below looks for its message in the log.
constexpr u32 kWithoutConversions = kEveryPhase & ~(NxDFRG_DATA_CONVERT | NxDFRG_IDX_CONVERT);

// Runs three times on one handle: with every phase, with the conversions alone, and with one
// conversion beside merging and compressing. Each time the conversion flags are gone when
// _Defragment is reached and the others arrive unchanged.
TEST_F(BaseMaintenanceTest, DefragmentTidiesTheClosedDatabaseWithoutConversionsAndKeepsItsData) {
  // A record that shrinks leaves a free area behind.
  const u16 slot = static_cast<u16>(NxIR_SCHEDULER_DESC);
  {
    OpenedBase db("db", dict_, NxOPEN_RW);
    ASSERT_EQ(db.rc, 0);
    ASSERT_EQ(nxtest::StoreInternalBytes(db.base, slot, std::string(4000, 'a')), 0);
    // 5 bytes take the place of 4000 in the same slot. The scope then closes the database, which
    // the run has to open for itself.
    ASSERT_EQ(nxtest::StoreInternalBytes(db.base, slot, "short"), 0);
  }

  DefragmentingBase handle(dict_);
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  ActionLog log;
  handle.SetExcept(&log);
  // Gives the run a current transaction to set aside, so that both its absence during the run and
  // its return afterwards can be seen.
  NxTransaction outer;
  (void)pNIXO->SetCurrentTransaction(&outer);
  EXPECT_EQ(handle.Defragment("db", kEveryPhase), 0);
  EXPECT_EQ(handle.runs, std::vector<u32>{kWithoutConversions}) << "the conversions are dropped";
  EXPECT_EQ(handle.transactionDuringRun, nullptr) << "the run has no current transaction";
  EXPECT_EQ(pNIXO->CurrentTransaction(), &outer) << "the caller's transaction comes back";
  (void)pNIXO->SetCurrentTransaction(nullptr);
  // Stops the test before front and back are used on an empty list, and makes sure that they are
  // two different entries.
  ASSERT_GE(log.seen.size(), 2u);
  EXPECT_EQ(log.seen.front(), "<start>");
  EXPECT_EQ(log.seen.back(), "<end>");
  // Collected for the failure message of the next check only.
  std::string all;
  for (const std::string& text : log.seen) all += text + "\n";
  EXPECT_TRUE(log.Saw("converted TB-Header to newest version")) << all;
  EXPECT_EQ(handle.GetState(), NxCONNECTED) << "the database is closed again";

  // Only the conversions asked: nothing is left to run, and the run still
  // answers.
  EXPECT_EQ(handle.Defragment("db", NxDFRG_DATA_CONVERT | NxDFRG_IDX_CONVERT), 0);
  // Zero flags still reach _Defragment; the call does not end early when filtering leaves nothing.
  EXPECT_EQ(handle.runs.back(), 0u);
  // Merging and compressing the free store run as asked.
  log.seen.clear();
  // Three flags are asked and two arrive. The log was emptied before, so the phases found below
  // belong to this run.
  EXPECT_EQ(handle.Defragment("db", NxDFRG_DATA_CONVERT | NxDFRG_DATA_MERGE | NxDFRG_DATA_COMPRESS),
            0);
  EXPECT_EQ(handle.runs.back(), static_cast<u32>(NxDFRG_DATA_MERGE | NxDFRG_DATA_COMPRESS));
  EXPECT_TRUE(log.Saw("merging free store management entries (phase 1 of 2)"));
  EXPECT_TRUE(log.Saw("compressing free store management entries (phase 2 of 2)"));
  // log is declared after handle and therefore destroyed before it; this keeps the handle from
  // pointing to an object that is gone.
  handle.SetExcept(nullptr);

  // Another handle opens it exclusively, and the record is as it was.
  EXPECT_EQ(OpenAndClose("db"), 0);
  OpenedBase db("db", dict_, NxOPEN_READ);
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(nxtest::InternalBytes(db.base, slot), "short");
}

// Each refusal is checked together with what must stay as it was: the handle's state, the other
// user's database, and the absence of anything new on disk.
TEST_F(BaseMaintenanceTest, DefragmentIsRefusedWithoutTouchingTheDatabase) {
  DefragmentingBase unconnected(dict_);
  EXPECT_EQ(unconnected.Defragment("db", NxDFRG_DATA_MERGE), ERR_NX_NOT_CONNECTED);
  EXPECT_TRUE(unconnected.runs.empty());

  DefragmentingBase handle(dict_);
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  const int missing = handle.Defragment("missing", NxDFRG_DATA_MERGE);
  EXPECT_LT(missing, 0);
  // The code is not spelled out but taken from a plain open of the same name, so the two must
  // agree.
  EXPECT_EQ(missing, OpenAndClose("missing")) << "the open's answer";
  EXPECT_EQ(handle.GetState(), NxCONNECTED);
  EXPECT_FALSE(Exists("missing")) << "nothing is created for it";

  {
    // Open elsewhere: the exclusive open is refused and the other user
    // keeps the database.
    OpenedBase other("db", dict_, NxOPEN_RW);
    ASSERT_EQ(other.rc, 0);
    const int busy = handle.Defragment("db", NxDFRG_DATA_MERGE);
    EXPECT_LT(busy, 0);
    EXPECT_EQ(handle.GetState(), NxCONNECTED);
    EXPECT_EQ(other.base.GetState(), NxOPENED);
    // A store that succeeds shows that the other handle can still work with its database, beyond
    // merely reporting the opened state.
    EXPECT_EQ(
        nxtest::StoreInternalBytes(other.base, static_cast<u16>(NxIR_SCHEDULER_DESC), "still"), 0);
  }

  {
    // The handle's own open database is not closed under its user.
    DefragmentingBase open(dict_);
    ASSERT_EQ(open.Connect("LOCAL"), 0);
    // The null is replaced by the test dictionary in DefragmentingBase::Open.
    ASSERT_EQ(open.Open("db", NxOPEN_RW, nullptr, 0), 0);
    // Here the handle asked is itself the one that has the database open, so the answer is about
    // its state and not the result of a failed second open.
    EXPECT_EQ(open.Defragment("db", NxDFRG_DATA_MERGE), ERR_NX_IS_OPENED);
    EXPECT_EQ(open.GetState(), NxOPENED);
    EXPECT_EQ(open.Close(), 0);
  }

  // Once the other user is gone the run goes through.
  EXPECT_EQ(handle.Defragment("db", NxDFRG_DATA_MERGE), 0);
}

// In client mode the call becomes one request to the server, played here by the recording module.
// The flags are filtered on this side, so the conversions are not sent.
TEST_F(BaseMaintenanceTest, AClientHandleHasTheServerDefragmentWithoutTheConversions) {
  DefragmentingBase client(dict_);
  ASSERT_EQ(client.Connect("srv"), 0);
  ASSERT_EQ(client.GetCommMode(), NxCM_CLIENT);
  // Forgets what was recorded so far, the connect included, so that the counts below belong to the
  // calls under test.
  nxtest::ModuleCalls::Clear();
  EXPECT_EQ(client.Defragment("db", kEveryPhase), 0);
  const std::vector<nxtest::ModuleCall> sent = nxtest::ModuleCalls::Of("DefragmentDatabase");
  // Has to hold before the first element is read.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].a, static_cast<long>(kWithoutConversions));
  EXPECT_EQ(sent[0].b, 0) << "no parameters";
  EXPECT_EQ(nxtest::ModuleCalls::Of("DefragmentOf db").size(), 1u) << "the server maps the name";
  EXPECT_TRUE(client.runs.empty()) << "nothing runs in this process";

  // Scripts the server's answer for this entry point; it is set back to 0 after the check because
  // the scripted answers do not belong to the handle.
  nxtest::ModuleCalls::Answer("KV120Fhc44x64", "DefragmentDatabase", ERR_NX_NO_DATABASE);
  EXPECT_EQ(client.Defragment("db", NxDFRG_DATA_MERGE), ERR_NX_NO_DATABASE);
  nxtest::ModuleCalls::Answer("KV120Fhc44x64", "DefragmentDatabase", 0);
  EXPECT_EQ(client.Disconnect(), 0);
}

// The same for three more calls: each one is a single request to the server, and none opens the
// database in this process.
TEST_F(BaseMaintenanceTest, AClientHandleHasTheServerReorganiseReindexAndRecover) {
  DefragmentingBase client(dict_);
  ASSERT_EQ(client.Connect("srv"), 0);
  ASSERT_EQ(client.GetCommMode(), NxCM_CLIENT);
  nxtest::ModuleCalls::Clear();
  EXPECT_EQ(client.Reorg("db", 0, nullptr), 0);
  EXPECT_EQ(client.ReIndex("db", 0, nullptr), 0);
  EXPECT_EQ(client.Recover("db", 0), 0);
  for (const char* call : {"Reorg", "ReIndex", "RecoverDatabase"}) {
    EXPECT_EQ(nxtest::ModuleCalls::Of(call).size(), 1u) << call;
  }
  EXPECT_EQ(client.GetState(), NxCONNECTED) << "nothing was opened here";
  // The running mode belongs to the handle and outlasts a call, so a bit left over here would be
  // carried into its next open.
  EXPECT_EQ(client.GetRunningMode() & (NxRM_ADM | NxRM_REORG | NxRM_REINDEX | NxRM_FAILED), 0);

  // The server's answer is the call's, and a refused reindexing is the
  // server's to turn into a reorganisation.
  nxtest::ModuleCalls::Answer("KV120Fhc44x64", "ReIndex", ERR_NX_NO_DATABASE);
  EXPECT_EQ(client.ReIndex("db", 0, nullptr), ERR_NX_NO_DATABASE);
  nxtest::ModuleCalls::Answer("KV120Fhc44x64", "ReIndex", 0);
  EXPECT_EQ(client.Disconnect(), 0);

  // Without a connection nothing runs.
  DefragmentingBase unconnected(dict_);
  EXPECT_EQ(unconnected.Reorg("db", 0, nullptr), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(unconnected.ReIndex("db", 0, nullptr), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(unconnected.Recover("db", 0), ERR_NX_NOT_CONNECTED);
  // A dictionary has no recovery of its own to replay.
  NxClassDict dictionary;
  ASSERT_EQ(dictionary.Connect("LOCAL"), 0);
  // The dictionary is connected, so this refusal comes from what it is and not from its state,
  // unlike the three above.
  EXPECT_EQ(dictionary.Recover("db", 0), ERR_NX_NOT_IMPL);
  EXPECT_EQ(dictionary.Disconnect(), 0);
}

// The update goes to the server too. Both refusals must come back as they are, without a request
// for reindexing from the client.
TEST_F(BaseMaintenanceTest, AClientHandleHasTheServerUpdateAndTurnsNoRefusalIntoAReindex) {
  DefragmentingBase client(dict_);
  ASSERT_EQ(client.Connect("srv"), 0);
  ASSERT_EQ(client.GetCommMode(), NxCM_CLIENT);
  nxtest::ModuleCalls::Clear();
  EXPECT_EQ(client.Update("db", 0, nullptr), 0);
  EXPECT_EQ(nxtest::ModuleCalls::Of("Update").size(), 1u);
  // A structure change the update cannot follow is the server's to
  // handle: the client does not reindex by itself.
  for (int refusal : {ERR_NX_MAJOR_VERSION, ERR_NX_NO_REVLOG}) {
    nxtest::ModuleCalls::Answer("KV120Fhc44x64", "Update", refusal);
    EXPECT_EQ(client.Update("db", 0, nullptr), refusal);
  }
  nxtest::ModuleCalls::Answer("KV120Fhc44x64", "Update", 0);
  // Asked after the loop, so it covers all three updates: the one that succeeded and the two
  // refused.
  EXPECT_TRUE(nxtest::ModuleCalls::Of("ReIndex").empty());
  EXPECT_EQ(client.GetState(), NxCONNECTED) << "nothing was opened here";
  EXPECT_EQ(client.GetRunningMode() & (NxRM_ADM | NxRM_UPD_INDEX), 0);
  EXPECT_EQ(client.Disconnect(), 0);

  DefragmentingBase unconnected(dict_);
  EXPECT_EQ(unconnected.Update("db", 0, nullptr), ERR_NX_NOT_CONNECTED);
}

}  // namespace
