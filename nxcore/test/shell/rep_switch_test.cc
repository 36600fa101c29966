// The replicator switch's raw side over a real data file: the gates and
// round trips of internal records, a damaged record's event, properties,
// stamps, the reservation of object ids and the checks of an open.
#include "nxcore/inc/nxrepswitch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;

// A database created in a temporary directory with its switch.
class RepSwitchTest : public ::testing::Test {
 protected:
  RepSwitchTest() : physical_(dir_.File("db")) {}

  // Creates the database and leaves it open in the switch.
  void CreateOpen() {
    // The switch gets a raw pointer to db_, and the root block is handed over with no delete in
    // this fixture. ResetSurrs comes last, when the switch already has a created root block to
    // work from.
    db_ = std::make_unique<FakeDb>(physical_, "base");
    sw_ = std::make_unique<NxReplicatorSwitch>(db_.get());
    auto* block = new NxRootBlock(db_.get());
    block->creationTime = NxDateTime(2026, 12, 15, 18, 30, 5);
    ASSERT_EQ(block->Create(0, 5, NxBaseLocation(db_.get()), nullptr, nullptr), 0);
    sw_->nrp_SetRootBlock(block);
    sw_->ResetSurrs();
  }
  // Closes and opens the database again in a new switch.
  void Reopen() {
    // db_ itself is kept across the reopen, so whatever the FakeDb has collected, such as its
    // events, is still there for the new switch. Only the switch and its root block are replaced.
    ASSERT_EQ(sw_->nrp_Close(), 0);
    OpenAgain();
  }
  // Opens the closed database in a new switch.
  void OpenAgain() {
    sw_ = std::make_unique<NxReplicatorSwitch>(db_.get());
    // The block object is new, so values a test finds after a reopen were read from the file and
    // are not left over in memory. The block goes to the switch before it is opened, whereas
    // CreateOpen creates it first.
    auto* block = new NxRootBlock(db_.get());
    sw_->nrp_SetRootBlock(block);
    ASSERT_EQ(block->Open(NxBaseLocation(db_.get()), nullptr), 0);
    NxObjId first;
    ASSERT_EQ(block->ReadRootBlock(first), 0);
    sw_->ResetSurrs();
  }
  static MemFile Record(const std::string& text) {
    MemFile record(static_cast<int>(text.size()));
    (void)record.Put(reinterpret_cast<const u8*>(text.data()), 0, static_cast<int>(text.size()));
    return record;
  }
  // Checks the result code against the expected one here, so a caller interested in the code alone
  // can drop the returned text. The text includes the 14 header bytes when a record was found.
  std::string Load(u16 kind, int expected = 0) {
    MemFile record;
    // Starts at a nonzero value so that a load which leaves the length alone shows up: the text
    // would have 99 characters where the caller expects none.
    u32 length = 99;
    EXPECT_EQ(sw_->LoadInternalRecord(&record, length, kind), expected) << kind;
    std::string text(length, '\0');
    if (length > 0) (void)record.Get(reinterpret_cast<u8*>(text.data()), 0, static_cast<int>(length));
    return text;
  }

  // The order of these members matters. dir_ must exist before the constructor builds physical_
  // from it, and sw_ comes after db_ so that the switch, which was given db_'s raw pointer, is
  // destroyed first.
  NxTempDir dir_;
  ConfigScope config_;
  std::string physical_;
  std::unique_ptr<FakeDb> db_;
  std::unique_ptr<NxReplicatorSwitch> sw_;
};

// The block file's record header comes first in every internal record.
std::string WithHeader(const std::string& data) { return std::string(14, '\0') + data; }

TEST_F(RepSwitchTest, InternalRecordsRoundTripAndSurviveAReopen) {
  CreateOpen();
  EXPECT_EQ(Load(6), "") << "never stored: length 0";
  MemFile first = Record(WithHeader("first image"));
  ASSERT_EQ(sw_->nrp_StoreInternalRecord(&first, first.SizeGet(), 6), 0);
  const u32 id = sw_->GetInternalRecordId(6);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(sw_->GetRootBlock()->IsDirty());
  // The second image is larger than the first, 34 bytes against 25 with the header, so the update
  // has to cope with growth and still keep the record's id.
  MemFile second = Record(WithHeader("second, longer image"));
  ASSERT_EQ(sw_->nrp_StoreInternalRecord(&second, second.SizeGet(), 6), 0);
  EXPECT_EQ(sw_->GetInternalRecordId(6), id) << "an update keeps the record";
  // Storing the record left the root block dirty. It is flushed before the close because the id
  // compared after the reopen has to come from the file.
  ASSERT_EQ(sw_->nrp_FlushRootBlock(), 0);
  Reopen();
  EXPECT_EQ(sw_->GetInternalRecordId(6), id);
  EXPECT_EQ(Load(6).substr(14), "second, longer image");
}

// The cases come mostly in pairs on both sides of a limit: format 2326 refuses kind 10 and 2327
// takes it, while 2326 still takes 9. Likewise 2323 stops after kind 7 and 1296 after kind 5. Kind
// 11 is refused even in 2328, with a different code for a store than for a load.
TEST_F(RepSwitchTest, KindsAreGatedByTheDatabaseFormat) {
  CreateOpen();
  struct Case {
    u32 version;
    u16 kind;
    int store;
    int load;
  } const cases[] = {
      {2326, 10, ERR_NX_DATABASE_VERSION, ERR_NX_DATABASE_VERSION},
      {2326, 9, 0, 0},
      {2327, 10, 0, 0},
      {2323, 8, ERR_NX_DATABASE_VERSION, ERR_NX_DATABASE_VERSION},
      {2323, 7, 0, 0},
      {1296, 6, ERR_NX_DATABASE_VERSION, ERR_NX_DATABASE_VERSION},
      {1296, 5, 0, 0},
      {2328, 11, ERR_NX_DATABASE_VERSION, ERR_NX_ILLEGAL_PARAMETER},
  };
  NxRootBlock* block = sw_->GetRootBlock();
  for (const Case& c : cases) {
    // Changing the version in memory is enough for the gate, so one created database serves all
    // the cases.
    block->version = c.version;
    MemFile record = Record(WithHeader("gate"));
    // A kind at or above NxIR_DIM is not asked for its id, here or below; 0 just fills the
    // variable.
    const u32 before = c.kind < NxIR_DIM ? sw_->GetInternalRecordId(c.kind) : 0;
    EXPECT_EQ(sw_->nrp_StoreInternalRecord(&record, record.SizeGet(), c.kind), c.store)
        << c.version << " " << c.kind;
    // A refused store must leave the kind's id as it was, whether that was 0 or the id of a record
    // from an earlier case.
    if (c.store < 0 && c.kind < NxIR_DIM) {
      EXPECT_EQ(sw_->GetInternalRecordId(c.kind), before);
    }
    Load(c.kind, c.load);
  }
  // A root-block conversion may store any known kind.
  block->version = 1296;
  // This mode lifts the format's gate: kind 10 is now stored although the block says 1296. The
  // bound on kinds stays, and kind 11 is refused as an illegal parameter, not as a version error
  // as in the table above.
  db_->SetRunningMode(NxRM_CONVERT_ROOTBLOCK);
  MemFile record = Record(WithHeader("converting"));
  EXPECT_EQ(sw_->nrp_StoreInternalRecord(&record, record.SizeGet(), 10), 0);
  EXPECT_EQ(sw_->nrp_StoreInternalRecord(&record, record.SizeGet(), 11), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(RepSwitchTest, ADamagedRecordSendsOneEventAndNoData) {
  CreateOpen();
  const std::string marker = "runtime record marker 0123456789";
  MemFile record = Record(WithHeader(marker));
  ASSERT_EQ(sw_->nrp_StoreInternalRecord(&record, record.SizeGet(), 6), 0);
  ASSERT_EQ(sw_->nrp_FlushRootBlock(), 0);
  // The database has to be closed while its file is edited from outside; OpenAgain then reads the
  // changed bytes through a new switch and root block.
  ASSERT_EQ(sw_->nrp_Close(), 0);
  const std::string file = physical_ + "/objects.dat";
  std::string bytes = ReadWholeFile(file);
  // The marker is long and distinctive so that the search hits the record's data. The assertion
  // keeps the edit below from using npos as an index.
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Flips one bit of the marker's sixth character, turning 'm' (0x6D) into '}' (0x7D). The file
  // keeps its size and layout, so the contents alone are damaged.
  bytes[at + 5] ^= 0x10;
  WriteWholeFile(file, bytes);
  OpenAgain();
  MemFile loaded;
  u32 length = 0;
  const int rc = sw_->LoadInternalRecord(&loaded, length, 6);
  // The caller and the event get different codes for the same damage: the load returns the block
  // file's checksum error, while the event carries ERR_NX_CHECKSUM_ERROR.
  EXPECT_EQ(rc, SEC_ERR_HEADER_CHECKSUM);
  EXPECT_EQ(length, 0u);
  {
    ASSERT_EQ(db_->admin.events.size(), 1u);
    EXPECT_EQ(db_->admin.events[0].code, ERR_NX_CHECKSUM_ERROR);
    EXPECT_EQ(db_->admin.events[0].type, NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD);
  }
}

TEST_F(RepSwitchTest, APropertyChangeIsWrittenWithTheNextFlushOrAtOnce) {
  CreateOpen();
  ASSERT_EQ(sw_->nrp_FlushRootBlock(), 0);
  sw_->nrp_SetDBPropertyReindexStarted();
  sw_->nrp_SetDBPropertyUpdateStarted();
  // Clearing one property must leave the others alone: the reindex bit set just before is still
  // there in the next check.
  sw_->nrp_ClrDBPropertyUpdateStarted();
  EXPECT_EQ(sw_->GetDBProperties() & (NxADM_REINDEX_STARTED | NxADM_UPDATE_STARTED), NxADM_REINDEX_STARTED);
  EXPECT_TRUE(sw_->GetRootBlock()->IsDirty());
  // This call returns a result because it writes the root block at once. No flush follows before
  // the reopen, so the pending reindex bit has to reach the file with it.
  ASSERT_EQ(sw_->nrp_SetDBPropertyRecoverySuppressed(), 0);
  Reopen();
  EXPECT_EQ(sw_->GetDBProperties() & (NxADM_REINDEX_STARTED | NxADM_RECOVERY_SUPRESSED),
            NxADM_REINDEX_STARTED | NxADM_RECOVERY_SUPRESSED);
  EXPECT_EQ(sw_->nrp_FlushFile(), 0);
}

TEST_F(RepSwitchTest, StampsNeedARuntimeRecord) {
  CreateOpen();
  NxDateTime stamp;
  // Both ids start at 9 so that the reset of tid to 0 on the refused call can be seen.
  u32 tid = 9, sid = 9;
  EXPECT_EQ(sw_->GetModificationStamps(stamp, tid, sid), ERR_NX_DATABASE_VERSION);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(sw_->GetCommitedIds(tid, sid), ERR_NX_DATABASE_VERSION);
  EXPECT_EQ(sw_->SetLastTidSid(1, 2), ERR_NX_DATABASE_VERSION);
  const NxDateTime when(2027, 1, 2, 3, 4, 5);
  EXPECT_EQ(sw_->nrp_SetModificationStamps(when, 1, 2), ERR_NX_DATABASE_VERSION);

  // Once a runtime record is attached, the same calls succeed. The switch receives the raw
  // pointer, and the test does not delete it.
  sw_->SetRuntime(new NxRBRuntime(sw_.get()));
  ASSERT_EQ(sw_->nrp_SetModificationStamps(when, 7, 8), 0);
  ASSERT_EQ(sw_->GetModificationStamps(stamp, tid, sid), 0);
  EXPECT_EQ(stamp.Compare(when, NxCMP_IGNOREWILDCARDS), 0);
  EXPECT_EQ(tid, 7u);
  EXPECT_EQ(sid, 8u);
  // Sets a time without touching the ids: after the reopen tid and sid are still 7 and 8, while
  // the root block's modification time is the 2028 one.
  EXPECT_EQ(sw_->nrp_SetModifyStamp(NxDateTime(2028, 1, 1, 0, 0, 0)), 0);
  EXPECT_NE(sw_->GetFlags() & NxRS_STAMP_SET, 0u);
  // The runtime record is flushed before the root block, because storing an internal record can
  // change the root block, which holds the record's id.
  ASSERT_EQ(sw_->GetRuntime()->Flush(), 0);
  ASSERT_EQ(sw_->nrp_FlushRootBlock(), 0);
  Reopen();
  // This runtime lives on the stack and is not passed to SetRuntime. It loads the stored record
  // through the new switch, and LoadResult tells whether that worked.
  NxRBRuntime runtime(sw_.get());
  ASSERT_EQ(runtime.LoadResult(), 0);
  EXPECT_EQ(runtime.tid, 7u);
  EXPECT_EQ(runtime.sid, 8u);
  EXPECT_EQ(runtime.version, 2);
  EXPECT_EQ(sw_->GetRootBlock()->modificationTime.Compare(NxDateTime(2028, 1, 1, 0, 0, 0),
                                                          NxCMP_IGNOREWILDCARDS),
            0);
}

TEST_F(RepSwitchTest, IdsAreReservedInBlocksOfAHundred) {
  CreateOpen();
  // The value is copied out of the pointer because the stored first id moves as soon as a block is
  // reserved.
  const NxObjId start = *sw_->GetFirstUserSurr();
  NxObjId first;
  ASSERT_EQ(sw_->GetSurrs(first, 1), 0);
  EXPECT_EQ(first, start);
  NxObjId stored = start;
  stored += 100;
  EXPECT_EQ(*sw_->GetFirstUserSurr(), stored);
  NxObjId previous = first;
  // With the first call these 99 use up the whole hundred, ids start to start + 99, without a gap.
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(sw_->GetSurrs(first, 1), 0);
    NxObjId expected = previous;
    ++expected;
    EXPECT_EQ(first, expected);
    previous = first;
  }
  EXPECT_EQ(*sw_->GetFirstUserSurr(), stored) << "ids from the reserve raise nothing";
  // The reserve is empty now, so the stored id rises by the full 250, to start + 350. That is also
  // the first id given after the reopen.
  ASSERT_EQ(sw_->GetSurrs(first, 250), 0);
  stored += 250;
  EXPECT_EQ(*sw_->GetFirstUserSurr(), stored);
  EXPECT_EQ(sw_->GetSurrs(first, 0), ERR_NX_ILLEGAL_USE);
  // After a reopen the ids go on above every id handed out.
  ASSERT_EQ(sw_->nrp_FlushRootBlock(), 0);
  Reopen();
  NxObjId next;
  ASSERT_EQ(sw_->GetSurrs(next, 1), 0);
  EXPECT_EQ(next, stored);
}

TEST_F(RepSwitchTest, OnlyTheLastBlockCanBeGivenBack) {
  CreateOpen();
  NxObjId a, b;
  ASSERT_EQ(sw_->GetSurrs(a, 5), 0);
  ASSERT_EQ(sw_->GetSurrs(b, 5), 0);
  NxObjId older = a;
  // A return of 0 does not mean the ids were taken back. The caller has to look at the id, which
  // is set to null when they were and keeps its value when they were not.
  EXPECT_EQ(sw_->UngetSurrs(older, 5), 0);
  EXPECT_EQ(older, a) << "not the last block: nothing changes";
  NxObjId last = b;
  EXPECT_EQ(sw_->UngetSurrs(last, 5), 0);
  EXPECT_TRUE(last.IsNull());
  NxObjId again;
  ASSERT_EQ(sw_->GetSurrs(again, 5), 0);
  EXPECT_EQ(again, b);
}

// The check is static and needs no database. With both property bits set the master dictionary is
// reported, so that bit is tested before the dictionary bit.
TEST(RepSwitchOpen, TheFileKindMustMatchTheBase) {
  struct {
    u16 properties;
    u16 master;
    u16 dictionary;
    int result;
  } const cases[] = {
      {0, 0, 0, 0},
      {NxADM_DBPROPS_DICTIONARY, 0, 0, ERR_NX_IS_DICTIONARY},
      {NxADM_DBPROPS_MASTERDICT, 0, 0, ERR_NX_IS_MASTERDICT},
      {NxADM_DBPROPS_DICTIONARY, 0, 1, 0},
      {0, 0, 1, ERR_NX_IS_BASE},
      {NxADM_DBPROPS_MASTERDICT | NxADM_DBPROPS_DICTIONARY, 0, 1, ERR_NX_IS_MASTERDICT},
      {NxADM_DBPROPS_MASTERDICT, 1, 1, 0},
      {NxADM_DBPROPS_DICTIONARY, 1, 1, ERR_NX_IS_DICTIONARY},
      {0, 1, 1, ERR_NX_IS_BASE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NxReplicatorSwitch::CheckFileKind(c.properties, c.master, c.dictionary), c.result)
        << c.properties << " " << c.master << c.dictionary;
  }
}

// Each started bit is an error unless the running mode is one that may go on from there.
// Versioning needs both mode bits: NxRM_VERSIONING alone is still refused. When reindex and update
// are both marked, the reindex is reported.
TEST_F(RepSwitchTest, InterruptedMaintenanceIsReported) {
  CreateOpen();
  struct Case {
    u16 properties;
    u16 runningMode;
    int result;
  } const cases[] = {
      {0, 0, 0},
      {NxADM_REORG_STARTED, 0, ERR_NX_REORG_CANCELED_CALL_REINDEX},
      {NxADM_REORG_STARTED, NxRM_REORG, 0},
      {NxADM_REORG_STARTED, NxRM_REINDEX, 0},
      {NxADM_REORG_STARTED, NxRM_REPAIR, 0},
      {NxADM_REINDEX_STARTED, 0, ERR_NX_REINDEX_CANCELED_CALL_REINDEX},
      {NxADM_UPDATE_STARTED, 0, ERR_NX_UPDATE_CANCELED_CALL_UPDATE},
      {NxADM_UPDATE_STARTED, NxRM_UPD_INDEX, 0},
      {NxADM_VERSIONING_STARTED, 0, ERR_NX_VERSIONING_CANCELED_CALL_VERSIONING},
      {NxADM_VERSIONING_STARTED, NxRM_VERSIONING, ERR_NX_VERSIONING_CANCELED_CALL_VERSIONING},
      {NxADM_VERSIONING_STARTED, NxRM_DICT_LINKING | NxRM_VERSIONING, 0},
      {NxADM_REINDEX_STARTED | NxADM_UPDATE_STARTED, 0, ERR_NX_REINDEX_CANCELED_CALL_REINDEX},
  };
  NxRootBlock* block = sw_->GetRootBlock();
  const u16 kept = block->dbProperties;
  for (const Case& c : cases) {
    // Built from the kept properties each time, so that a bit from one case does not leak into the
    // next.
    block->dbProperties = static_cast<u16>(kept | c.properties);
    EXPECT_EQ(sw_->CheckInterruptedMaintenance(c.runningMode), c.result)
        << c.properties << " " << c.runningMode;
    EXPECT_EQ(block->dbProperties, kept | c.properties) << "only a one-file reorganisation is cleared";
  }
}

TEST_F(RepSwitchTest, AOneFileReorganisationIsClearedOnceThenOpens) {
  CreateOpen();
  NxRootBlock* block = sw_->GetRootBlock();
  block->dbProperties |= NxADM_DBPROPS_ONE_FILE | NxADM_REORG_STARTED;
  // Puts the started bit into the file first. Otherwise the reopen below would find it missing
  // even if the check had cleared it in memory alone.
  ASSERT_EQ(block->Flush(), 0);
  EXPECT_EQ(sw_->CheckInterruptedMaintenance(0), ERR_NX_REORG_CANCELED_OPEN_AGAIN);
  EXPECT_EQ(sw_->CheckInterruptedMaintenance(0), 0);
  // No flush comes before this, so the check that returned ERR_NX_REORG_CANCELED_OPEN_AGAIN must
  // have written the cleared bit itself.
  Reopen();
  EXPECT_EQ(sw_->GetDBProperties() & NxADM_REORG_STARTED, 0);
  EXPECT_EQ(sw_->CheckInterruptedMaintenance(0), 0);
}

}  // namespace
