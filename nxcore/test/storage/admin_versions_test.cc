// The dictionary versions of the local administration on real files: a
// dictionary's check of a database's version record against its revision
// log, the logs from a revision on, and damaged log records.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/shell/rev_log_format.h"
#include "nxcore/test/storage/admin_open_fixture.h"

namespace {

using nxtest::Handle;

NxDateTime At(int day) { return NxDateTime(2026, 3, day, 10, 0, 0); }

// A dictionary at revision 3 (layout 1, index 1) whose revision log holds
// revisions 1, 2, 3 and 5 (5 from a later copy of its schema), each made
// on the day of its number.
class AdminVersionsTest : public nxtest::OpenDbTest {
 protected:
  AdminVersionsTest() {
    dictionary_ = NewHandle(1);
    EXPECT_EQ(dictionary_->Create(&dict_), 0);
    own_.creationTime = At(1);
    own_.modificationTime = At(3);
    own_.revision = 3;
    own_.layoutVersion = 1;
    own_.indexVersion = 1;
    EXPECT_EQ(dictionary_->admin->SetDictVersInfo(own_), 0);
    StoreRevisions({1, 2, 3, 5});
  }
  ~AdminVersionsTest() override { (void)dictionary_->admin->Close(); }

  void StoreRevisions(const std::vector<u16>& revisions) {
    std::vector<nx_shell::RevisionLogImage> entries;
    for (u16 r : revisions) {
      nx_shell::RevisionLogImage e;
      e.revision = r;
      e.revtime = At(r);
      entries.push_back(e);
    }
    StoreLog(NxIR_REVLOG, nx_shell::EncodeRevisionLogs(entries, NxDBVERSION, Header()));
  }
  void StoreLog(u32 kind, const std::vector<u8>& record, size_t keep = SIZE_MAX) {
    const size_t end = keep < record.size() ? keep : record.size();
    ASSERT_EQ(dictionary_->StoreRecord(static_cast<u16>(kind), record.data() + Header(),
                                       end - Header()),
              0);
  }
  u32 Header() { return dictionary_->admin->GetInternalRecordPayloadOffset(); }
  int Examine(NxDictVersInfo info, u16 check = 0) {
    return dictionary_->admin->ExamineRevLog(info, check);
  }
  // A database's record: this dictionary's creation time, revision r made
  // on day `made` (0: no modification time).
  NxDictVersInfo Database(u16 r, int made) {
    NxDictVersInfo info = own_;
    info.revision = r;
    info.modificationTime = made != 0 ? At(made) : NxDateTime(0, 0, 0, 0, 0, 0);
    return info;
  }

  std::unique_ptr<Handle> dictionary_;
  NxDictVersInfo own_;
};

TEST_F(AdminVersionsTest, ADatabasesVersionRecordIsCheckedAgainstTheRevisionLog) {
  NxDictVersInfo unknown = Database(0xFFFF, 3);
  unknown.layoutVersion = 0xFFFF;
  unknown.indexVersion = 0xFFFF;
  NxDictVersInfo unknownUntimed = unknown;
  unknownUntimed.modificationTime = NxDateTime(0, 0, 0, 0, 0, 0);
  NxDictVersInfo unknownOlder = unknown;
  unknownOlder.modificationTime = At(2);
  NxDictVersInfo foreign = Database(3, 3);
  foreign.creationTime = At(2);
  const struct {
    const char* what;
    NxDictVersInfo info;
    int expected;
  } cases[] = {
      {"unknown versions with the dictionary's modification time", unknown, 0},
      {"unknown versions without a modification time", unknownUntimed, ERR_NX_DATABASE_MISMATCH},
      {"unknown versions of an older logged revision", unknownOlder, ERR_NX_DATABASE_MISMATCH},
      {"the same revision and time", Database(3, 3), 0},
      {"revision 5 against revision 3", Database(5, 5), WRN_NX_DICTIONARY_OLD},
      {"an older logged revision", Database(2, 2), ERR_NX_DATABASE_MISMATCH},
      {"a revision the log does not hold", Database(4, 4), ERR_NX_DICTIONARY_BRANCH},
      {"a logged revision made at another time", Database(2, 9), ERR_NX_DICTIONARY_BRANCH},
      {"another dictionary's database", foreign, ERR_NX_DICTIONARY_MISMATCH},
  };
  for (const auto& c : cases) EXPECT_EQ(Examine(c.info), c.expected) << c.what;
}

// A modification sets new versions after the record was read once: what
// a database created next records is the new revision, not the cached
// one, or that database would not open against its own dictionary.
TEST_F(AdminVersionsTest, NewVersionsReplaceTheCachedVersionRecord) {
  NxDictVersInfo before;
  ASSERT_EQ(dictionary_->admin->GetDictVersInfo(before), 0);
  ASSERT_EQ(before.revision, 3);
  ASSERT_EQ(dictionary_->admin->SetVersions(2, 4, 4, nullptr, nullptr), 0);
  NxDictVersInfo after;
  ASSERT_EQ(dictionary_->admin->GetDictVersInfo(after), 0);
  EXPECT_EQ(after.revision, 4);
  EXPECT_EQ(after.indexVersion, 2);
  EXPECT_EQ(after.layoutVersion, 4);
  EXPECT_EQ(after.creationTime.Compare(own_.creationTime, NxCMP_IGNOREWILDCARDS), 0);
}

TEST_F(AdminVersionsTest, ADictionaryNewerThanTheFactoryIsRefusedOnlyWhenAskedAndConfigured) {
  const NxDictVersInfo older = Database(2, 2);
  EXPECT_EQ(Examine(older, 1), ERR_NX_DATABASE_MISMATCH);
  config_.Set("", "checkDictNewerFactory", "1");
  EXPECT_EQ(Examine(older, 0), ERR_NX_DATABASE_MISMATCH);
  EXPECT_EQ(Examine(older, 1), ERR_NX_DICTIONARY_NEWER_THAN_FACTORY);
}

TEST_F(AdminVersionsTest, AnEmptyLogTellsOnlyAnOlderDictionaryOrADifferentTime) {
  StoreRevisions({});
  EXPECT_EQ(Examine(Database(3, 3)), 0);
  EXPECT_EQ(Examine(Database(2, 7)), ERR_NX_DATABASE_MISMATCH);
  own_.revision = 0;
  ASSERT_EQ(dictionary_->admin->SetDictVersInfo(own_), 0);
  EXPECT_EQ(Examine(Database(4, 0)), WRN_NX_DICTIONARY_OLD);
}

TEST_F(AdminVersionsTest, ADatabaseExaminesNothing) {
  std::unique_ptr<Handle> db = NewHandle();
  NxDictVersInfo foreign;
  EXPECT_EQ(db->admin->ExamineRevLog(foreign, 1), 0);
}

TEST_F(AdminVersionsTest, TheLogsFromARevisionOnKeepTheStoredHeader) {
  std::vector<nx_shell::UpdateLogImage> updates(2);
  updates[0].revision = 2;
  updates[0].classid = 120;
  updates[0].idxname = NxString("byName");
  updates[1].revision = 5;
  updates[1].classid = 130;
  StoreLog(NxIR_REVCHGLOG, nx_shell::EncodeUpdateLogs(updates, 5, NxDBVERSION, Header()));
  const struct {
    u16 from;
    std::vector<u16> revisions;
    std::vector<u16> classes;
  } cases[] = {
      {0, {1, 2, 3, 5}, {120, 130}},
      {3, {3, 5}, {130}},
      {6, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    NxRevisionLogs revisions;
    NxUpdateLogs logs;
    ASSERT_EQ(dictionary_->admin->GetRevision(c.from, revisions, logs), 0);
    EXPECT_EQ(revisions.GetVersion(), 1u);
    EXPECT_EQ(revisions.GetTotalNum(), 4u);
    std::vector<u16> got;
    for (u32 i = 0; i < revisions.GetNum(); ++i) got.push_back(revisions.Element(i)->revision);
    EXPECT_EQ(got, c.revisions);
    EXPECT_EQ(logs.GetTotalNum(), 2u);
    std::vector<u16> classes;
    for (u32 i = 0; i < logs.GetNum(); ++i) classes.push_back(logs.Element(i)->classid);
    EXPECT_EQ(classes, c.classes);
  }
  NxRevisionLogs revisions;
  NxUpdateLogs logs;
  ASSERT_EQ(dictionary_->admin->GetRevision(2, revisions, logs), 0);
  ASSERT_EQ(logs.GetNum(), 2u);
  EXPECT_STREQ(logs.Element(0)->idxname.StrGet(), "byName");
  EXPECT_EQ(revisions.Element(0)->revision_predec, 1);
  EXPECT_TRUE(revisions.Element(0)->revtime == At(2));
}

TEST_F(AdminVersionsTest, ACutOrNewerLogRecordIsRefusedWithNothingAppended) {
  std::vector<nx_shell::RevisionLogImage> entries(3);
  for (u16 i = 0; i < 3; ++i) entries[i].revision = static_cast<u16>(i + 1);
  const std::vector<u8> whole = nx_shell::EncodeRevisionLogs(entries, NxDBVERSION, Header());
  // Header area, marker, version and count, then 13 bytes an entry.
  const size_t logHeader = Header() + 12;
  std::vector<u8> newer = whole;
  newer[Header() + 4] = 2;
  std::vector<u8> claimed = whole;
  claimed[Header() + 8] = 200;  // 200 entries in a record of 512 bytes
  const struct {
    const char* what;
    std::vector<u8> record;
    size_t keep;
    int expected;
  } cases[] = {
      {"cut inside the log header", whole, logHeader - 2, ERR_NX_BUFFER_CORRUPTED},
      {"cut inside the last entry", whole, logHeader + 2 * 13 + 5, ERR_NX_BUFFER_CORRUPTED},
      {"a count the bytes cannot hold", claimed, SIZE_MAX, ERR_NX_BUFFER_CORRUPTED},
      {"a newer format", newer, SIZE_MAX, ERR_NX_DATABASE_NEWER_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLog(NxIR_REVLOG, c.record, c.keep);
    NxRevisionLogs revisions;
    NxUpdateLogs logs;
    EXPECT_EQ(dictionary_->admin->GetRevision(0, revisions, logs), c.expected);
    EXPECT_EQ(revisions.GetNum(), 0u);
    EXPECT_EQ(Examine(Database(3, 4)), c.expected) << "the check reads the same log";
  }
}

// ---- The type-manager version ---------------------------------------------

// A dictionary administration that tells the given type-manager version.
class TypesDictAdmin : public nxtest::ListedDictAdmin {
 public:
  u16 GetTypeMgrVersion() override { return version; }
  u16 version = 0;
};

using AdminTypeMgrTest = nxtest::OpenDbTest;

// The type table a base reads its values with.
bool OldTable(const NxTypeMgr* types) {
  // The old table has no type 40: it dispatches to the illegal type.
  return types->Descriptor(40) == types->Descriptor(120);
}

// A new data file records the version its dictionary's administration
// tells, the newest when that one does not know it (0); the next open
// hands the recorded version to the base's type manager, so a database
// recorded with an old version (1 to 3) is read with the old table.
TEST_F(AdminTypeMgrTest, TheBaseReadsWithTheTypeTableItsDataFileRecords) {
  struct Case {
    u16 told;
    u16 recorded;
    bool oldTable;
  } cases[] = {
      {0, NxRECENT_TMGR_VERSION, false},
      {NxRECENT_TMGR_VERSION, NxRECENT_TMGR_VERSION, false},
      {3, 3, true},
  };
  TypesDictAdmin told;
  dict_.SetAdmin(&told);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    told.version = c.told;
    {
      std::unique_ptr<Handle> h = NewHandle();
      ASSERT_EQ(h->Create(&dict_), 0);
      ASSERT_EQ(h->admin->Close(), 0);
    }
    told.version = c.recorded;  // the dictionary of such a database
    std::unique_ptr<Handle> h = NewHandle();
    h->db.GetTypeMgr()->SetFactory(NxRECENT_TMGR_VERSION);
    ASSERT_EQ(h->Open(&dict_, 0), 0);
    EXPECT_EQ(h->admin->GetTypeMgrVersion(), c.recorded);
    EXPECT_EQ(h->db.GetTypeMgr()->Factory(), c.recorded);
    EXPECT_EQ(OldTable(h->db.GetTypeMgr()), c.oldTable);
    ASSERT_EQ(h->admin->Close(), 0);
    std::filesystem::remove_all(physical_);
    std::filesystem::create_directories(physical_);
  }
  dict_.SetAdmin(nullptr);
}

// A version 0 tells nothing: the type manager keeps the table it has
// rather than fall back to the old one.
TEST(BaseTypeMgrVersion, OnlyAKnownVersionChangesTheTable) {
  nxtest::FakeDb db("typesdb");
  NxTypeMgr* types = db.GetTypeMgr();
  ASSERT_NE(types, nullptr);
  struct Step {
    u32 version;
    u16 factory;
    bool oldTable;
  } steps[] = {
      {0, NxRECENT_TMGR_VERSION, false},
      {3, 3, true},
      {0, 3, true},
      {NxRECENT_TMGR_VERSION, NxRECENT_TMGR_VERSION, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(db.UpdateTypeMgrVersion(s.version), 0);
    EXPECT_EQ(types->Factory(), s.factory) << s.version;
    EXPECT_EQ(OldTable(types), s.oldTable) << s.version;
  }
}

}  // namespace
