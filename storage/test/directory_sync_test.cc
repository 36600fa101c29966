// New, renamed and deleted entries of the storage files and the recovery
// file survive a power loss, and only because their directories are
// synced: with directory syncs made ineffective, each one is lost.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/tb_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

// Runs one table of cases against a file table that can simulate a power loss. Each case prepares
// a durable state, changes directory entries through the storage or recovery code, loses power and
// then asks whether the change is still there. The two tests walk the same table and differ in
// whether directory syncs take effect during the change, so the second shows what the first one
// owes to them. The cases share one temporary directory and stay apart by using different names.
constexpr u32 kKind = 0x59u | NIXO_DATABASE | NIXO_ONEFILE;
const NxDateTime kStamp(2026, 12, 15, 11, 0, 0);

class DirectorySyncTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  // Unset while the fixture is still whole, so that the pointer to fault_ does not outlive it.
  void TearDown() override { bksSetFileTable(nullptr); }

  std::string File(const std::string& name) const { return dir_.File(name); }

  // A storage file of `clusters` synced clusters, closed.
  void MakeFile(const std::string& name, u32 cluster_size, int limit_mib, u32 clusters) {
    tbh_t* h = nullptr;
    ASSERT_EQ(TbGen(h, File(name).c_str(), MODE_RW, cluster_size, kKind, nullptr, limit_mib, 3,
                    kStamp),
              0);
    u32 next = 1;
    ASSERT_EQ(TbGrow(h, &next, clusters), 0);
    ASSERT_EQ(_TbSyncBuf(h), 0);
    ASSERT_EQ(TbClose(h), 0);
  }
  tbh_t* OpenFile(const std::string& name) {
    tbh_t* h = nullptr;
    u32 size = 0, kind = 0;
    return TbOpen(h, File(name).c_str(), MODE_RW, size, kind, nullptr) == 0 ? h : nullptr;
  }
  // A recovery file object whose default place is `directory`.
  std::unique_ptr<NxRecoveryFile> Log(const std::string& directory) const {
    u32 kinds[1] = {kKind};
    u32 sizes[1] = {512};
    return std::make_unique<NxRecoveryFile>(File(directory), false, 1, kinds, sizes, kStamp,
                                            kStamp);
  }

  struct Case {
    const char* name;
    // prepare and change return void because the ASSERT_ macros can be used only in functions that
    // do.
    std::function<void()> prepare;  // made durable before the change
    std::function<void()> change;
    std::function<bool()> survived;  // asked after the power loss
  };
  // The lambdas run after this call has returned. They capture nothing but the fixture's this, so
  // a local of this method must not be used in them.
  std::vector<Case> Cases() {
    return {
        {"a new piece", [&] { MakeFile("grow.dat", 4096, 1, 10); },
         [&] {
           tbh_t* h = OpenFile("grow.dat");
           ASSERT_NE(h, nullptr);
           // Clusters 1 to 10 exist, so the growth goes on at 11. The 300 clusters then take 300 *
           // 4096 = 1228800 bytes, more than the limit of 1 MiB (1048576), while the first 10 took
           // only 40960.
           u32 next = 11;
           ASSERT_EQ(TbGrow(h, &next, 290), 0);
           ASSERT_EQ(_TbSyncBuf(h), 0);
           ASSERT_EQ(TbClose(h), 0);
         },
         [&] {
           tbh_t* h = OpenFile("grow.dat");
           // A file that no longer opens and one with fewer clusters both count as lost.
           bool whole = h != nullptr && h->TotalUserSize() == 300;
           if (h != nullptr) (void)TbClose(h);
           return whole;
         }},
        {"a rename", [&] { MakeFile("old.dat", 512, -1, 4); },
         [&] {
           tbh_t* h = OpenFile("old.dat");
           ASSERT_NE(h, nullptr);
           ASSERT_EQ(TbRename(h, File("new.dat").c_str()), 0);
         },
         [&] { return FileExists(File("new.dat")) && !FileExists(File("old.dat")); }},
        {"a delete", [&] { MakeFile("gone.dat", 512, -1, 4); },
         [&] {
           tbh_t* h = OpenFile("gone.dat");
           ASSERT_NE(h, nullptr);
           ASSERT_EQ(TbErase(h), 0);
         },
         [&] { return !FileExists(File("gone.dat")); }},
        {"the recovery file", [&] { MakeFile("objects.dat", 512, -1, 4); },
         [&] {
           FileTransactionManager manager;
           manager.RecoveryFileNameEx(File("objects.dat").c_str(), 1, 1, nullptr);
           tbh_t* h = nullptr;
           u32 size = 0, kind = 0;
           ASSERT_EQ(TbOpen(h, File("objects.dat").c_str(), MODE_RW, size, kind, &manager), 0);
           ASSERT_EQ(manager.EnableRecovery(64, 0, "", 0, 0, 0, 2326), 0);
           ASSERT_EQ(TbClose(h), 0);
         },
         [&] {
           FileTransactionManager manager;
           manager.RecoveryFileNameEx(File("objects.dat").c_str(), 1, 1, nullptr);
           tbh_t* h = nullptr;
           u32 size = 0, kind = 0;
           int rc = TbOpen(h, File("objects.dat").c_str(), MODE_RW, size, kind, &manager);
           // Opening the data file is not enough: the manager must also have found a recovery
           // file.
           bool opened = rc >= 0 && manager.RecoveryFile() != nullptr;
           if (rc >= 0) (void)TbClose(h);
           return opened;
         }},
        {"the link file", [&] { ASSERT_EQ(bksmkdir(File("elsewhere").c_str()), 0); },
         [&] { ASSERT_EQ(Log("linked")->Create(64, 0, File("elsewhere").c_str(), 0, 0, 0), 0); },
         [&] {
           // The new object is given only the default place, so it can learn of the other
           // directory only from what was left there.
           auto log = Log("linked");
           return log->Open(kStamp, kStamp, 0) == 0 && log->IsRedirected();
         }},
        {"a move of the recovery file",
         [&] {
           // The target directory is made here and not in the change, so that its own entry is
           // durable and only the move is at stake.
           ASSERT_EQ(bksmkdir(File("there").c_str()), 0);
           ASSERT_EQ(Log("moved")->Create(64, 0, "", 0, 0, 0), 0);
         },
         [&] {
           auto log = Log("moved");
           ASSERT_EQ(log->Open(kStamp, kStamp, 0), 0);
           ASSERT_EQ(log->Configure(64, 0, File("there").c_str(), 0, 0, 0), 0);
         },
         [&] {
           // Either way the database finds a readable file; only the
           // synced move finds the new one.
           auto log = Log("moved");
           return log->Open(kStamp, kStamp, 0) == 0 && log->IsRedirected();
         }},
    };
  }

  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
};

TEST_F(DirectorySyncTest, EntriesSurviveAPowerLossBecauseTheirDirectoriesAreSynced) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Only the directory part counts; no file x is made. The prepared entries become durable here,
    // so the power loss can undo nothing but the change.
    ASSERT_EQ(bksSyncDirectoryOf(File("x").c_str()), 0);
    c.change();
    fault_.PowerLoss();
    EXPECT_TRUE(c.survived());
  }
}

TEST_F(DirectorySyncTest, WithoutDirectorySyncsEachEntryIsLost) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ASSERT_EQ(bksSyncDirectoryOf(File("x").c_str()), 0);
    // Set only now, because the preparation needs directory syncs that work.
    fault_.IgnoreDirectorySyncs(true);
    c.change();
    fault_.PowerLoss();
    // A power loss leaves this switch as it is, and the next case's preparation needs it off.
    fault_.IgnoreDirectorySyncs(false);
    EXPECT_FALSE(c.survived());
  }
}

}  // namespace
