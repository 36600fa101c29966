// The dictionary versions of a database over real files: the added
// revision and update logs merged into the stored ones and written in
// their stored forms, the version record set with them, and nothing
// written when the stored logs cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/shell/rev_log_format.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::SwitchDb;

// Checks SetVersions by its results on disk. The stored logs are not read from the file: SetUp
// puts them into the recording storage manager, whose GetRevision appends them to the lists the
// switch passes in. SetVersions joins them with the added entries and writes two internal records
// and the version record. Stored loads an internal record back, and Body cuts its header area so
// that the rest can be compared with what the nx_shell encoders make of the expected entries.
NxRevisionLog Revision(u16 revision, u16 changes, const NxDateTime& at) {
  NxRevisionLog log;
  log.revision = revision;
  log.changes = changes;
  log.revtime = at;
  return log;
}

// Makes an entry marked as inserted. The revision may be NxREVLOG_NONE, in which case SetVersions
// fills it in.
NxUpdateLogEntry Update(u16 revision, u16 classid, const char* index) {
  NxUpdateLogEntry entry;
  entry.revision = revision;
  entry.classid = classid;
  entry.SetInserted();
  entry.idxname = index;
  return entry;
}

bool Same(const NxDateTime& a, const NxDateTime& b) { return a.Compare(b, NxCMP_IGNOREWILDCARDS) == 0; }

class SwitchVersionsTest : public ::testing::Test {
 protected:
  SwitchVersionsTest() : physical_(dir_.File("db")), db_(new SwitchDb(physical_)) {}
  void SetUp() override {
    ASSERT_EQ(db_->Create(), 0);
    // These entries live only in this SwitchDb's storage manager. A SwitchDb made later over the
    // same file starts with empty lists.
    db_->admin.storedRevisions.Append(Revision(1, 1, NxDateTime(2020, 1, 1, 0, 0, 0)));
    db_->admin.storedRevisions.Append(Revision(2, 4, NxDateTime(2021, 1, 1, 0, 0, 0)));
    db_->admin.storedUpdates.Append(Update(2, 120, "byName"));
  }
  std::vector<u8> Stored(u16 kind) {
    MemFile record(512);
    u32 length = 0;
    // The length comes back from the load and includes the header area, which is why callers pass
    // the bytes through Body.
    EXPECT_EQ(db_->sw->LoadInternalRecord(&record, length, kind), 0);
    std::vector<u8> bytes(length);
    (void)record.Get(bytes.data(), 0, static_cast<int>(length));
    return bytes;
  }
  // Asks the open data file for its header size, so the database must be open when this is called.
  u32 HeaderLength() { return BlkRecHdSize(db_->sw->GetDataFile()->GetHandle()); }
  // The record as the stored form of these entries, header area aside.
  static std::vector<u8> Body(std::vector<u8> record, u32 header) {
    // The record is taken by value, so the caller's bytes stay whole. Cutting both sides alike
    // leaves the header's content out of the comparison.
    record.erase(record.begin(), record.begin() + header);
    return record;
  }

  NxTempDir dir_;
  ConfigScope config_;
  std::string physical_;
  // Declared last because it is built from physical_, and so that it is destroyed first, while the
  // directory and the configuration still exist.
  std::unique_ptr<SwitchDb> db_;
};

TEST_F(SwitchVersionsTest, AddedLogsJoinTheStoredOnesAndTheVersionRecordFollows) {
  const NxDateTime when(2024, 5, 6, 7, 8, 9);
  NxRevisionLogs addedRevisions;
  addedRevisions.Append(Revision(3, 2, when));  // no predecessor set yet
  NxUpdateLogs addedUpdates;
  addedUpdates.Append(Update(NxREVLOG_NONE, 121, ""));  // takes the revision set
  // The arguments are layout version 4, index version 5 and revision 3, in the order
  // GetDictVersInfo is checked below.
  ASSERT_EQ(db_->sw->SetVersions(4, 5, 3, &addedRevisions, &addedUpdates), 0);

  const u32 h = HeaderLength();
  const u32 version = db_->sw->GetDBVersion();
  // Stored entries come first and the added one last; the order matters because the encoded bytes
  // are compared.
  std::vector<nx_shell::RevisionLogImage> revisions = {
      {1, 1, NxREVLOG_NONE, NxDateTime(2020, 1, 1, 0, 0, 0)},
      {2, 4, NxREVLOG_NONE, NxDateTime(2021, 1, 1, 0, 0, 0)},
      {3, 2, NxREVLOG_NONE, when},
  };
  // The added entry went in with NxREVLOG_NONE and is expected with 3, the revision given to
  // SetVersions.
  std::vector<nx_shell::UpdateLogImage> updates = {
      {2, NxUPDLOG_INSERTED, 120, 0, NxString(""), NxString("byName")},
      {3, NxUPDLOG_INSERTED, 121, 0, NxString(""), NxString("")},
  };
  EXPECT_EQ(Body(Stored(NxIR_REVLOG), h), Body(nx_shell::EncodeRevisionLogs(revisions, version, h), h));
  EXPECT_EQ(Body(Stored(NxIR_REVCHGLOG), h),
            Body(nx_shell::EncodeUpdateLogs(updates, 3, version, h), h));
  NxDictVersInfo info;
  ASSERT_EQ(db_->sw->GetDictVersInfo(info), 0);
  EXPECT_EQ(info.layoutVersion, 4);
  EXPECT_EQ(info.indexVersion, 5);
  EXPECT_EQ(info.revision, 3);
  // The modification time is the added revision's own time, not the time of the call.
  EXPECT_TRUE(Same(info.modificationTime, when));
  // Written: a reopened database has them.
  ASSERT_EQ(db_->Close(), 0);
  // The new SwitchDb is constructed before reset destroys the old one, so the Close above has to
  // come first or both would hold the file.
  db_.reset(new SwitchDb(physical_));
  ASSERT_EQ(db_->Open(), 0);
  ASSERT_EQ(db_->sw->GetDictVersInfo(info), 0);
  EXPECT_EQ(info.revision, 3);
  // The new storage manager's lists are empty, so these bytes can only come from the file.
  EXPECT_EQ(Body(Stored(NxIR_REVLOG), h), Body(nx_shell::EncodeRevisionLogs(revisions, version, h), h));
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchVersionsTest, AnImportedRevisionLeavesTheModificationTime) {
  NxDictVersInfo before;
  ASSERT_EQ(db_->sw->GetDictVersInfo(before), 0);
  NxRevisionLogs added;
  // NxREVLOG_BRANCH_IMPORTED stands where a change count would. The 2030 date would show up in the
  // version record if it were taken over.
  added.Append(Revision(3, NxREVLOG_BRANCH_IMPORTED, NxDateTime(2030, 1, 1, 0, 0, 0)));
  ASSERT_EQ(db_->sw->SetVersions(1, 1, 3, &added, nullptr), 0);
  NxDictVersInfo info;
  ASSERT_EQ(db_->sw->GetDictVersInfo(info), 0);
  EXPECT_TRUE(Same(info.modificationTime, before.modificationTime));
  // Only the time is held back; the revision number still moves to 3.
  EXPECT_EQ(info.revision, 3);
  EXPECT_EQ(db_->Close(), 0);
}

TEST_F(SwitchVersionsTest, LogsThatCannotBeReadAreNotRewritten) {
  // GetRevision now returns this error before it appends anything, so the switch has no stored
  // entries to merge with.
  db_->admin.revisionResult = ERR_NX_CHECKSUM_ERROR;
  NxDictVersInfo before;
  ASSERT_EQ(db_->sw->GetDictVersInfo(before), 0);
  NxRevisionLogs added;
  added.Append(Revision(3, 2, NxDateTime(2030, 1, 1, 0, 0, 0)));
  // The versions 9 and 9 and revision 3 must not reach the version record either, which the
  // comparison with before shows.
  EXPECT_EQ(db_->sw->SetVersions(9, 9, 3, &added, nullptr), ERR_NX_CHECKSUM_ERROR);
  // Id 0 means no record of this kind was made: Create writes none, and the failed call must not
  // add one.
  EXPECT_EQ(db_->sw->GetInternalRecordId(NxIR_REVLOG), 0u);
  EXPECT_EQ(db_->sw->GetInternalRecordId(NxIR_REVCHGLOG), 0u);
  NxDictVersInfo info;
  ASSERT_EQ(db_->sw->GetDictVersInfo(info), 0);
  EXPECT_TRUE(info == before);
  EXPECT_EQ(db_->Close(), 0);
}

}  // namespace
