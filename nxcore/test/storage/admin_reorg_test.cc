// A reorganisation into a new data file on a database with recovery on, on
// real files under the fault-injecting file table: Open makes the new file
// beside the old one on storage transactions of its own, Close commits and
// syncs it, and the old database stays whole until then. A child killed at
// any commit, a power loss at any sync of the close, a failing write or a
// full disk leave the old database whole (and a new file that Close
// acknowledged whole), release every file, and let the next open work.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxadmprops.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/storage/admin_open_fixture.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::Handle;

std::string Str(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

constexpr u32 kOldValue = 11;
constexpr u32 kNewValue = 7;

// What a run wrote: a record of the old file and one of the new file.
struct Written {
  u32 oldId = 0;
  u32 newId = 0;
};

class AdminReorgTest : public nxtest::OpenDbTest {
 protected:
  // A handle whose reorganisation puts the new file where the
  // administration decides (beside the old one unless configured).
  std::unique_ptr<Handle> ReorgHandle(const std::string& physical, bool oneFile) {
    const std::string dataFile = oneFile ? physical : physical + "/objects.dat";
    auto h = std::make_unique<Handle>(physical, dataFile, "", 0);
    h->oneFile = oneFile;
    return h;
  }
  std::unique_ptr<Handle> ReorgHandle() { return ReorgHandle(physical_, oneFile_); }
  std::string NewFileName() const {
    return oneFile_ ? physical_.substr(0, physical_.size() - 3) + "reo" : physical_ + "/objects.reo";
  }

  // The database with recovery on and one record in its data file.
  void MakeDatabaseWithRecord(Written& written) {
    std::unique_ptr<Handle> h = ReorgHandle();
    ASSERT_EQ(h->Create(&dict_), 0);
    ASSERT_EQ(WriteInto(*h, h->admin->GetRootBlock(), kOldValue, written.oldId), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  // One committed storage transaction writing a record into the file of
  // `rootBlock`, on that file's own storage transactions.
  static int WriteInto(Handle& h, NxRootBlock* rootBlock, u32 value, u32& id) {
    ZIRO* file = rootBlock->GetDataFile();
    TransactionManager* transactions = file->GetTransactionManager();
    int rc = transactions->Begin(&h.resource, 0, 1);
    if (rc < 0) return rc;
    rc = nxtest::NewMarkedRecord(file, h.resource, value, id);
    if (rc < 0) {
      (void)transactions->Abort(&h.resource, 1, 1);  // the write's error is the answer
      return rc;
    }
    return transactions->Commit(&h.resource, 0, 1);
  }
  // A reorganisation open that writes one record into the new file.
  int OpenReorgAndWrite(Handle& h, Written& written) {
    h.db.SetRunningMode(NxRM_REORG);
    int rc = h.Open(&dict_, 0);
    if (rc < 0) return rc;
    NxRootBlock* target = h.admin->GetReorgRootBlock();
    if (target == nullptr) return ERR_NX_INTERNAL_ERROR;
    // What the run does first: the new root block takes the dictionary's
    // names, which Close writes with it.
    NxString logical, physical;
    h.admin->GetRootBlock()->GetDBDictionary(logical, physical);
    target->SetDBDictionary(logical, physical);
    return WriteInto(h, target, kNewValue, written.newId);
  }

  // The old database opens for maintenance (a replay allowed; a plain open
  // refuses a database whose reorganisation never finished) with its
  // record, and neither the old nor the new record id reads the new value.
  void ExpectOldDatabaseWhole(const Written& written) {
    std::unique_ptr<Handle> h = ReorgHandle();
    h->db.SetRunningMode(NxRM_ADM | NxRM_REPAIR);
    const int rc = h->Open(&dict_, 0);
    ASSERT_TRUE(rc == 0 || rc == WRN_NX_RECOVERY_EXECUTED) << rc;
    ZIRO* file = h->admin->GetRootBlock()->GetDataFile();
    EXPECT_EQ(nxtest::MarkedValue(file, written.oldId), kOldValue);
    if (written.newId != written.oldId) {
      EXPECT_NE(nxtest::MarkedValue(file, written.newId), kNewValue) << "the new file's record";
    }
    EXPECT_EQ(h->admin->Close(), 0);
  }
  // The new file, put in a database's place as the handle does after a
  // reorganisation, opens as a database with the record written into it.
  void ExpectNewFileWhole(const Written& written) {
    const std::string adopted = dir_.File("adopted" + std::to_string(++adoptions_));
    ASSERT_EQ(bksmkdir(adopted.c_str()), 0);
    const std::string physical = oneFile_ ? adopted + "/one.dat" : adopted;
    const std::string target = oneFile_ ? physical : adopted + "/objects.dat";
    ASSERT_EQ(bkscopy(NewFileName().c_str(), target.c_str()), 0);
    std::unique_ptr<Handle> h = ReorgHandle(physical, oneFile_);
    ASSERT_EQ(h->Open(&dict_, 0), 0);
    NxRootBlock* rootBlock = h->admin->GetRootBlock();
    EXPECT_EQ(nxtest::MarkedValue(rootBlock->GetDataFile(), written.newId), kNewValue);
    EXPECT_EQ(rootBlock->dbProperties & NxADM_REORG_STARTED, 0) << "only the old file is marked";
    EXPECT_EQ(h->admin->Close(), 0);
  }
  // A reorganisation opened and closed again ends with a new file.
  void ExpectReorganisationWorks() {
    std::unique_ptr<Handle> h = ReorgHandle();
    Written again;
    ASSERT_EQ(OpenReorgAndWrite(*h, again), 0);
    EXPECT_EQ(h->admin->Close(), 0);
    ExpectNewFileWhole(again);
  }

  // The descriptors a handle keeps after a clean close of a plain open:
  // its storage transactions hold the recovery file until they go.
  int DescriptorsAfterAPlainClose() {
    std::unique_ptr<Handle> h = ReorgHandle();
    h->db.SetRunningMode(NxRM_ADM | NxRM_REPAIR);
    EXPECT_GE(h->Open(&dict_, 0), 0);
    EXPECT_EQ(h->admin->Close(), 0);
    return fault_.OpenDescriptors();
  }

  int adoptions_ = 0;
};

TEST_F(AdminReorgTest, OpenAndCloseWithRecoveryOnMakeTheNewFileAndLeaveTheOldOneWhole) {
  for (const bool oneFile : {false, true}) {
    SCOPED_TRACE(oneFile ? "one file" : "directory");
    oneFile_ = oneFile;
    physical_ = oneFile ? dir_.File("one.dat") : dir_.File("db");
    Written written;
    MakeDatabaseWithRecord(written);
    {
      std::unique_ptr<Handle> h = ReorgHandle();
      ASSERT_EQ(OpenReorgAndWrite(*h, written), 0);
      NxRootBlock* target = h->admin->GetReorgRootBlock();
      EXPECT_EQ(Str(target->GetDataFileName()), NewFileName());
      EXPECT_NE(target->GetDataFile()->GetTransactionManager(), &h->manager)
          << "the new file is not among the database's recovered files";
      NxRecoveryConfiguration recovery;
      EXPECT_EQ(h->manager.RecoveryState(recovery), 0) << "recovery stays on";
      EXPECT_NE(h->admin->GetRootBlock()->dbProperties & NxADM_REORG_STARTED, 0);
      ZIRO* old = h->admin->GetRootBlock()->GetDataFile();
      EXPECT_EQ(nxtest::MarkedValue(old, written.oldId), kOldValue);

      NxString current, reorganised, finalName;
      u16 single = 0, otherPath = 1;
      ASSERT_EQ(h->admin->GetReorgFileNames(current, reorganised, single, otherPath, finalName), 0);
      EXPECT_EQ(Str(current), Str(h->admin->GetRootBlock()->GetDataFileName()));
      EXPECT_EQ(Str(reorganised), NewFileName());
      EXPECT_EQ(single, oneFile ? 1 : 0);
      EXPECT_EQ(otherPath, 0);
      EXPECT_EQ(Str(finalName), Str(current));
      EXPECT_EQ(h->admin->Close(), 0);
      EXPECT_EQ(h->admin->GetReorgFileNames(current, reorganised, single, otherPath, finalName),
                ERR_NX_ILLEGAL_USE)
          << "no reorganisation after the close";
    }
    ExpectOldDatabaseWhole(written);
    ExpectNewFileWhole(written);
    // Until the new file takes its place the old one says that its
    // reorganisation never finished.
    std::unique_ptr<Handle> plain = ReorgHandle();
    EXPECT_EQ(plain->Open(&dict_, 0),
              oneFile ? ERR_NX_REORG_CANCELED_OPEN_AGAIN : ERR_NX_REORG_CANCELED_CALL_REINDEX);
  }
}

TEST_F(AdminReorgTest, AConfiguredPathTakesTheNewFileAndNamesItsFinalPlace) {
  const std::string elsewhere = dir_.File("elsewhere/deeper");
  Written written;
  MakeDatabaseWithRecord(written);
  config_.Set("opendb", "reorgDatabaseFilePath", elsewhere);
  std::unique_ptr<Handle> h = ReorgHandle();
  ASSERT_EQ(OpenReorgAndWrite(*h, written), 0);
  NxString current, reorganised, finalName;
  u16 single = 1, otherPath = 0;
  ASSERT_EQ(h->admin->GetReorgFileNames(current, reorganised, single, otherPath, finalName), 0);
  EXPECT_EQ(Str(reorganised), elsewhere + "/objects.reo");
  EXPECT_EQ(single, 0);
  EXPECT_EQ(otherPath, 1);
  EXPECT_EQ(Str(finalName), elsewhere + "/objects.dat");
  EXPECT_EQ(h->admin->Close(), 0);
  EXPECT_TRUE(FileExists(elsewhere + "/objects.reo"));
  h.reset();
  ExpectOldDatabaseWhole(written);
}

TEST_F(AdminReorgTest, AChildKilledAtAnyCommitLeavesTheOldDatabaseWholeAndTheNextRunWorks) {
  bool completed = false;
  for (int commit = 1; !completed && commit < 40; ++commit) {
    SCOPED_TRACE("killed at commit " + std::to_string(commit));
    NxTempDir dir;
    physical_ = dir.File("db");
    Written made;
    MakeDatabaseWithRecord(made);
    int ends[2];
    const pid_t child = ForkReporting(ends);
    ASSERT_GE(child, 0);
    if (child == 0) {
      config_.KillAt("StopAfterLogging", commit);
      std::unique_ptr<Handle> h = ReorgHandle();
      Written written = made;
      if (OpenReorgAndWrite(*h, written) < 0) _exit(2);
      ReportToParent(ends[1], written);
      _exit(h->admin->Close() == 0 ? 0 : 2);
    }
    Written written = made;
    Written report;
    while (read(ends[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
      written = report;
    }
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the run failed without being killed";
      completed = true;  // fewer commits than the count: the run ended
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    ExpectOldDatabaseWhole(written);
    if (completed) ExpectNewFileWhole(written);
    ExpectReorganisationWorks();
  }
  EXPECT_TRUE(completed) << "some count lets the run finish";
}

TEST_F(AdminReorgTest, APowerLossAtAnySyncOfTheCloseKeepsTheOldDatabaseAndAnAcknowledgedNewFile) {
  const NxFaultFileTable::Fates& fates = NxFaultFileTable::PowerLossFates();
  bool completed = false;
  for (int sync = 1; !completed && sync < 40; ++sync) {
    for (const auto& [fate, keep] : fates) {
      SCOPED_TRACE("power lost at sync " + std::to_string(sync) + ", " + fate);
      NxTempDir dir;
      physical_ = dir.File("db");
      Written written;
      MakeDatabaseWithRecord(written);
      int closed = 0;
      {
        const int kept = DescriptorsAfterAPlainClose();
        std::unique_ptr<Handle> h = ReorgHandle();
        ASSERT_EQ(OpenReorgAndWrite(*h, written), 0);
        fault_.FailNthSync(sync, EIO);
        closed = h->admin->Close();
        if (closed == 0) completed = true;  // the close had fewer syncs
        EXPECT_LE(fault_.OpenDescriptors(), kept) << "every file is released";
        EXPECT_EQ(h->admin->GetReorgRootBlock(), nullptr);
        fault_.Kill();
      }
      fault_.FailNthSync(0, 0);
      fault_.PowerLossKeeping(keep);
      ExpectOldDatabaseWhole(written);
      if (closed == 0) ExpectNewFileWhole(written);
      ExpectReorganisationWorks();
    }
  }
  EXPECT_TRUE(completed) << "some sync count lets the close through";
}

TEST_F(AdminReorgTest, AFailingWriteOrAFullDiskEndsInTheTailOrTheCloseAndReleasesEveryFile) {
  const struct {
    const char* what;
    bool atClose;
    std::function<void(NxFaultFileTable&, const std::string&)> inject;
  } cases[] = {
      {"the new file's first write fails", false,
       [](NxFaultFileTable& f, const std::string& file) { f.FailNthWrite(1, EIO, file); }},
      {"the disk is full while the new file is made", false,
       [](NxFaultFileTable& f, const std::string&) { f.SetDiskFull(true); }},
      {"the new file's last write fails", true,
       [](NxFaultFileTable& f, const std::string& file) { f.FailNthWrite(1, EIO, file); }},
      {"the new file's first sync at close fails", true,
       [](NxFaultFileTable& f, const std::string&) { f.FailNthSync(1, EIO); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NxTempDir dir;
    physical_ = dir.File("db");
    Written written;
    MakeDatabaseWithRecord(written);
    const int kept = DescriptorsAfterAPlainClose();
    {
      std::unique_ptr<Handle> h = ReorgHandle();
      if (!c.atClose) {
        c.inject(fault_, NewFileName());
        EXPECT_LT(OpenReorgAndWrite(*h, written), 0);
        EXPECT_EQ(h->admin->GetState(), 0);
        EXPECT_NE(h->db.GetRunningMode() & NxRM_FAILED, 0);
        EXPECT_EQ(h->admin->GetRootBlock(), nullptr) << "the tail closed the old file";
      } else {
        ASSERT_EQ(OpenReorgAndWrite(*h, written), 0);
        c.inject(fault_, NewFileName());
        EXPECT_LT(h->admin->Close(), 0);
        EXPECT_EQ(h->admin->GetRootBlock(), nullptr);
      }
      EXPECT_EQ(h->admin->GetReorgRootBlock(), nullptr);
      EXPECT_LE(fault_.OpenDescriptors(), kept) << "every file is released";
    }
    fault_.SetDiskFull(false);
    fault_.FailNthWrite(0, 0);
    fault_.FailNthSync(0, 0);
    ExpectOldDatabaseWhole(written);
    ExpectReorganisationWorks();
  }
}

}  // namespace
