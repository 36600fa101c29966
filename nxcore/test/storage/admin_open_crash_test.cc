// Replay at open on real files: a directory database whose index file
// shares the data file's recovery records. A run killed after its third
// commit was logged is replayed by the next Open, both files together; a
// power loss at any sync of that commit leaves it wholly there or wholly
// absent in both files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "nxcore/test/storage/admin_open_fixture.h"
#include "storage/test/event_capture.h"
#include "storage/test/killed_child.h"

namespace {

using nxtest::Handle;

// The records one transaction wrote: into the data file and the index file.
struct Written {
  u32 dataId = 0;
  u32 indexId = 0;
};

class AdminOpenCrashTest : public nxtest::OpenDbTest {
 protected:
  AdminOpenCrashTest() : indexPath_(physical_ + "/index.idx") {}

  std::unique_ptr<Handle> NewIndexedHandle() {
    return std::make_unique<Handle>(physical_, physical_ + "/objects.dat", dir_.File("reorg"), 0,
                                    indexPath_);
  }
  // The index file beside the data file, on the same storage transactions;
  // a new one carries the data file's stamps, as the index service makes it.
  int AttachIndex(Handle& h, bool create) {
    ZIRO* data = h.admin->GetRootBlock()->GetDataFile();
    BlkStateParam state;
    BlkStateParam* filled = &state;
    int rc = data->Status(nullptr, filled);
    if (rc < 0) return rc;
    index_ = std::make_unique<ZIRO>(ZIRO_IDXFILE);
    if (create) {
      auto* param = new BlkCreateParam();
      param->mode = MODE_RW;
      param->version = state.version;
      param->storageHeaderVersion = state.storageHeaderVersion;
      param->creationStamp = state.creationStamp;
      param->modificationStamp = state.modificationStamp;
      rc = index_->Create(indexPath_.c_str(), param, &h.manager);
      BlkParam* given = param;
      (void)index_->FreeParam(given);  // the test's own parameters
    } else {
      auto* param = new BlkOpenParam();
      param->mode = MODE_RW;
      rc = index_->Open(indexPath_.c_str(), param, &h.manager);
      BlkParam* given = param;
      (void)index_->FreeParam(given);
    }
    // The file's header goes into each storage transaction that changes it.
    if (rc >= 0) {
      const int hooked = index_->SetCallback(nullptr);
      if (hooked < 0) rc = hooked;
    }
    return rc;
  }
  // The database made as database creation makes it: the data file, the
  // index file attached, then recovery enabled for both.
  void MakeIndexedDatabase() {
    std::unique_ptr<Handle> h = NewIndexedHandle();
    ASSERT_EQ(h->Open(&dict_, 1), 0);
    NxReplicatorSwitch* sw = h->admin->GetReplicatorSwitch();
    ASSERT_EQ(sw->nrp_SetDBDictionary(NxString("dict"), NxString("dict"), *sw->GetCreationTime()), 0);
    ASSERT_EQ(sw->nrp_FlushRootBlock(), 0);
    ASSERT_GE(AttachIndex(*h, true), 0);
    ASSERT_EQ(h->manager.EnableRecovery(64, 0, "", 0, 0, 0, h->admin->GetRootBlock()->version), 0);
    ASSERT_EQ(h->manager.ConsistencyPoint(1), 0);
    CloseIndexed(*h);
  }
  int CloseIndexed(Handle& h) {
    const int closed = index_ != nullptr ? index_->Close() : 0;
    index_.reset();
    const int rc = h.admin->Close();
    return closed < 0 ? closed : rc;
  }
  // One storage transaction writing value into both files.
  int Write(Handle& h, u32 value, Written& out) {
    int rc = h.manager.Begin(&h.resource, 0, 1);
    if (rc < 0) return rc;
    ZIRO* data = h.admin->GetRootBlock()->GetDataFile();
    rc = New(data, h.resource, value, out.dataId);
    if (rc >= 0) rc = New(index_.get(), h.resource, value, out.indexId);
    if (rc < 0) {
      (void)h.manager.Abort(&h.resource, 1, 1);  // the write's error is the answer
      return rc;
    }
    return h.manager.Commit(&h.resource, 0, 1);
  }
  static int New(ZIRO* file, NxTransactionResource& resource, u32 value, u32& id) {
    return nxtest::NewMarkedRecord(file, resource, value, id);
  }
  static u32 ValueOf(ZIRO* file, u32 id) { return nxtest::MarkedValue(file, id); }
  // Reopens the database and answers, per transaction, the value found in
  // the data file and in the index file.
  std::vector<std::pair<u32, u32>> Reopened(const std::vector<Written>& written) {
    std::unique_ptr<Handle> h = NewIndexedHandle();
    const int rc = h->Open(&dict_, 0);
    EXPECT_TRUE(rc == 0 || rc == WRN_NX_RECOVERY_EXECUTED)
        << rc << ": a reopen after a crash is never an error";
    if (rc < 0) return {};
    EXPECT_GE(AttachIndex(*h, false), 0);
    std::vector<std::pair<u32, u32>> found;
    for (const Written& w : written) {
      found.emplace_back(ValueOf(h->admin->GetRootBlock()->GetDataFile(), w.dataId),
                         ValueOf(index_.get(), w.indexId));
    }
    EXPECT_EQ(CloseIndexed(*h), 0);
    return found;
  }

  std::string indexPath_;
  std::unique_ptr<ZIRO> index_;
};

TEST_F(AdminOpenCrashTest, AKillAfterTheThirdCommitWasLoggedIsReplayedIntoBothFilesAtOpen) {
  MakeIndexedDatabase();
  const std::vector<Written> written = RunKilledChild<Written>([this](int fd) {
    std::unique_ptr<Handle> h = NewIndexedHandle();
    if (h->Open(&dict_, 0) < 0 || AttachIndex(*h, false) < 0) _exit(2);
    config_.KillAt("StopAfterLogging", 3);
    for (u32 value = 1; value <= 3; ++value) {
      Written w;
      // The ids of a record are known before the commit.
      int rc = h->manager.Begin(&h->resource, 0, 1);
      if (rc >= 0) rc = New(h->admin->GetRootBlock()->GetDataFile(), h->resource, value, w.dataId);
      if (rc >= 0) rc = New(index_.get(), h->resource, value, w.indexId);
      if (rc < 0) _exit(2);
      ReportToParent(fd, w);
      if (h->manager.Commit(&h->resource, 0, 1) < 0) _exit(2);
    }
    // Not reached: the third commit kills the process.
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(written.size(), 3u);

  NxEventCapture capture;
  capture.Listen(NxEVENT_INFORMATION, NX_EVENT_TYPE_RECOVERY_ACTION);
  const std::vector<std::pair<u32, u32>> expected = {{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(Reopened(written), expected);
  EXPECT_EQ(capture.events().size(), 1u) << "one recovery, reported once";
}

TEST_F(AdminOpenCrashTest, APowerLossAtAnySyncOfACommitKeepsItWholeOrNotAtAllInBothFiles) {
  const NxFaultFileTable::Fates& fates = NxFaultFileTable::PowerLossFates();
  bool completed = false;
  for (int sync = 1; !completed && sync < 40; ++sync) {
    for (const auto& [fate, keep] : fates) {
      SCOPED_TRACE("power lost at sync " + std::to_string(sync) + ", " + fate);
      NxTempDir dir;
      physical_ = dir.File("db");
      indexPath_ = physical_ + "/index.idx";
      MakeIndexedDatabase();
      std::vector<Written> written(3);
      bool acknowledged = false;
      {
        std::unique_ptr<Handle> h = NewIndexedHandle();
        ASSERT_EQ(h->Open(&dict_, 0), 0);
        ASSERT_GE(AttachIndex(*h, false), 0);
        ASSERT_EQ(Write(*h, 1, written[0]), 0);
        ASSERT_EQ(Write(*h, 2, written[1]), 0);
        fault_.FailNthSync(sync, EIO);
        acknowledged = Write(*h, 3, written[2]) >= 0;
        if (acknowledged) completed = true;  // the commit had fewer syncs
        fault_.Kill();
        index_.reset();  // the files die with the process
      }
      fault_.FailNthSync(0, 0);
      fault_.PowerLossKeeping(keep);
      const std::vector<std::pair<u32, u32>> found = Reopened(written);
      ASSERT_EQ(found.size(), 3u);
      EXPECT_EQ(found[0], std::make_pair(1u, 1u));
      EXPECT_EQ(found[1], std::make_pair(2u, 2u));
      if (acknowledged) {
        EXPECT_EQ(found[2], std::make_pair(3u, 3u)) << "a commit that returned is kept";
      } else {
        EXPECT_TRUE(found[2] == std::make_pair(3u, 3u) || found[2] == std::make_pair(0u, 0u))
            << found[2].first << " " << found[2].second;
      }
    }
  }
  EXPECT_TRUE(completed) << "some sync count lets the commit through";
}

}  // namespace
