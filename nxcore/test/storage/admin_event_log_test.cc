// The event log of the in-process administration: configured for the
// database's listener, scanned in time order, truncated; and the refusals
// without a log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::FakeDb;
using nxtest::ModuleConfig;
using nxtest::StartedKernel;

const NxDateTime kNoTime = NxDateTime::NullValue();

TEST(AdminEventLogRefusals, WithoutALogOnlyTheNoOpsSucceed) {
  FakeDb db("/nowhere/nolog");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  u32 highest = 0;
  NxDatabaseEventList list;
  for (u32 format : {0u, 3u}) {
    EXPECT_EQ(admin.ScanEventLog(1, kNoTime, kNoTime, 0xFF, 0, static_cast<NxEventLogFormat>(format),
                                 highest, &list),
              ERR_NX_ILLEGAL_PARAMETER)
        << format;
  }
  EXPECT_EQ(admin.ScanEventLog(0xFFFFFFFFu, kNoTime, kNoTime, 0xFF, 0, NxEVENTLOG_COLLECT, highest,
                               &list),
            0);
  EXPECT_EQ(admin.TruncateFileLog(), ERR_NX_ILLEGAL_USE);
  MemFile record(0, 16);
  EXPECT_EQ(admin.GetCorruptedRecordFromLog(1, record), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(admin.SetFileSizeLimit(0, 0), 0);  // nothing to set, nothing touched
  EXPECT_EQ(list.GetCount(), 0u);
}

// A database whose listener writes into its event log.
class AdminEventLogTest : public ::testing::Test {
 protected:
  AdminEventLogTest() : kernel_(ModuleConfig("dump=1\n")), db_(dir_.File("db"), "logdb") {
    admin_ = std::make_unique<NxLocalAdmin>(&db_, NxOPEN_RW);
    db_.SetAdmin(admin_.get());
  }
  ~AdminEventLogTest() override {
    admin_.reset();
    db_.SetAdmin(nullptr);
  }
  // The texts of the events collected from the stamp on.
  std::vector<std::string> Collect(u32 from, u32& highest) {
    NxDatabaseEventList list;
    EXPECT_EQ(admin_->ScanEventLog(from, kNoTime, kNoTime, 0xFFFFFFFFu, 0, NxEVENTLOG_COLLECT,
                                   highest, &list),
              0);
    std::vector<std::string> texts;
    for (unsigned i = 0; i < list.GetCount(); ++i) {
      NxDatabaseEvent* e = nullptr;
      EXPECT_EQ(list.Get(i, e), 0);
      texts.push_back(e->GetErrorText().StrGet() != nullptr ? e->GetErrorText().StrGet() : "");
    }
    return texts;
  }

  StartedKernel kernel_;
  NxTempDir dir_;
  FakeDb db_;
  std::unique_ptr<NxLocalAdmin> admin_;
};

TEST_F(AdminEventLogTest, ACollectingScanReturnsTheEventsInTimeOrder) {
  ASSERT_GE(kernel_.result(), 0);
  ASSERT_GE(admin_->ConfigureFileLog(), 0);
  ASSERT_NE(admin_->GetEventLog(), nullptr);
  for (int i = 1; i <= 8; ++i) {
    NxIndexActionEvent event(NxString(("action " + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(admin_->Dispatch(&event), 0);
  }
  u32 highest = 0;
  const std::vector<std::string> all = Collect(1, highest);
  // The entries are stamped one after the other up to the highest stamp
  // (the log's own start entry before the actions).
  ASSERT_GE(all.size(), 8u);
  ASSERT_GE(highest, 8u);
  const size_t fromFiveCount = highest - 5 + 1;
  ASSERT_LE(fromFiveCount, all.size());
  const std::vector<std::string> fromFive(all.end() - static_cast<long>(fromFiveCount), all.end());
  u32 highestFromFive = 0;
  EXPECT_EQ(Collect(5, highestFromFive), fromFive);  // read backwards, handed out forwards
  EXPECT_EQ(highestFromFive, highest);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NE(all[all.size() - 8 + static_cast<size_t>(i) - 1].find("action " + std::to_string(i)),
              std::string::npos);
  }

  // The listener goes on writing after a scan.
  NxIndexActionEvent later(NxString("action 9"), 0);
  ASSERT_EQ(admin_->Dispatch(&later), 0);
  EXPECT_EQ(Collect(1, highest).size(), all.size() + 1);

  EXPECT_GE(admin_->TruncateFileLog(), 0);  // a new log may come with its warning
  EXPECT_TRUE(Collect(1, highest).empty());
}

}  // namespace
