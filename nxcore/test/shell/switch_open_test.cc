// The replicator switch's open and close over real files: what an open
// leaves in the stamp data, the refusals of files of another kind and of
// interrupted maintenance (leaving nothing open), the event of a recovery,
// and records read and written without replication.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "inc/internal/nxdbevent.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxparamobj.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/shell/switch_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::SwitchDb;

// Drives the replicator switch through create, open, close and record calls on a database in a
// temporary directory. Several tests work in two or more scopes: one SwitchDb prepares the file
// and closes it, then a new one over the same path opens it, so what the later one sees has come
// from disk. CreateClosed is that first step for tests that need nothing special in the file.
// After a refused open the tests call no Close; they check that the switch's accessors answer null
// and let the SwitchDb go. The last test carries record bytes in and out through Buffer.
class SwitchOpenTest : public ::testing::Test {
 protected:
  SwitchOpenTest() : physical_(dir_.File("db")) {}
  // Creates the database and closes it again.
  void CreateClosed() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller still
    // runs its own open.
    SwitchDb db(physical_);
    ASSERT_EQ(db.Create(), 0);
    ASSERT_EQ(db.Close(), 0);
  }

  // Has to stay declared ahead of physical_: members are initialised in declaration order, and
  // physical_ is built from dir_.File.
  NxTempDir dir_;
  ConfigScope config_;
  std::string physical_;
};

TEST_F(SwitchOpenTest, AnOpenFillsTheStampDataAndOpensDirectoryAndRuntime) {
  NxDateTime created;
  {
    SwitchDb db(physical_);
    ASSERT_EQ(db.Create(), 0);
    EXPECT_EQ(db.admin.configured, 1);
    ASSERT_NE(db.sw->GetDirectory(), nullptr);
    ASSERT_NE(db.sw->GetRuntime(), nullptr);
    // Copied by value, because the SwitchDb it is read from is gone by the time the reopened stamp
    // is compared with it.
    created = *db.sw->GetCreationTime();
    NxObjId first;
    ASSERT_EQ(db.Ids(first, 1), 0);
    ASSERT_EQ(db.Close(), 0);
    // The switch object outlives its Close, so its accessors can still be asked; they answer null
    // once the root block and runtime are released.
    EXPECT_EQ(db.sw->GetRootBlock(), nullptr);
    EXPECT_EQ(db.sw->GetRuntime(), nullptr);
  }
  SwitchDb db(physical_);
  ASSERT_EQ(db.Open(), 0);
  const NxAdminStampData* stamps = db.admin.GetAdminStampDataPtr();
  EXPECT_EQ(stamps->creationStamp.Compare(created, NxCMP_IGNOREWILDCARDS), 0);
  EXPECT_EQ(stamps->diskSurrogate, *db.sw->GetFirstUserSurr());
  EXPECT_EQ(stamps->openModifyStamp.Compare(*db.sw->GetModificationTime(), NxCMP_IGNOREWILDCARDS), 0);
  EXPECT_EQ(stamps->openTid, db.sw->GetRuntime()->tid);
  EXPECT_EQ(db.sw->GetDirectory()->Count(), 0u);
  EXPECT_FALSE(db.sw->HasReplicationAgents());
  // The root block's values as a file information record.
  for (unsigned int revision : {2u, 3u}) {
    NxFileInfoRootBlock info(revision);
    // Set in memory only, without MarkDirty, and put back to 0 before the close, so the flag
    // serves just these two queries.
    db.sw->GetRootBlock()->convert2DupTree = 1;
    ASSERT_EQ(db.sw->GetRootBlockInfo(&info), 0);
    EXPECT_EQ(info.databaseVersion, db.sw->GetDBVersion());
    EXPECT_EQ(info.highestSurrogate, *db.sw->GetFirstUserSurr());
    EXPECT_STREQ(info.dictionaryName.StrGet(), "dict");
    EXPECT_EQ(info.transactionId, db.sw->GetRuntime()->tid);
    // The flag is 1 in both rounds, but only a revision 3 record carries it: revision 2 gives 0,
    // revision 3 gives 1.
    EXPECT_EQ(info.convertToDupTree, revision >= 3 ? 1 : 0) << revision;
  }
  db.sw->GetRootBlock()->convert2DupTree = 0;
  EXPECT_EQ(db.Close(), 0);
}

TEST_F(SwitchOpenTest, AFileOfAnotherKindIsRefusedAndNothingStaysOpen) {
  {
    SwitchDb db(physical_);
    ASSERT_EQ(db.Create(), 0);
    // The property has to reach the file for the next open to see it: set the bit, mark the block
    // dirty, flush, and only then close.
    db.sw->GetRootBlock()->dbProperties |= NxADM_DBPROPS_MASTERDICT;
    db.sw->GetRootBlock()->MarkDirty();
    ASSERT_EQ(db.sw->nrp_FlushRootBlock(), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  {
    SwitchDb db(physical_);
    EXPECT_EQ(db.Open(), ERR_NX_IS_MASTERDICT);
    EXPECT_EQ(db.sw->GetRootBlock(), nullptr);
    EXPECT_EQ(db.sw->GetDirectory(), nullptr);
    // The path is the one SwitchDb gives the transaction manager as its recovery file name, so the
    // entry looked up belongs to this database.
    EXPECT_EQ(NxRootBlock::HasLockFile(NxString((physical_ + "/objects.dat").c_str())), 0)
        << "the refused open left no lock-file entry";
  }
}

TEST_F(SwitchOpenTest, ADictionaryHasNeitherDirectoryNorRuntimeRecord) {
  SwitchDb db(physical_);
  // Must be set before Create, which asks IsDictionary to decide whether to name a dictionary, and
  // whose open writes the properties checked below.
  db.db.dictionary = 1;
  ASSERT_EQ(db.Create(), 0);
  EXPECT_NE(db.sw->GetDBProperties() & NxADM_DBPROPS_DICTIONARY, 0);
  EXPECT_EQ(db.sw->GetDirectory(), nullptr);
  EXPECT_EQ(db.sw->GetRuntime(), nullptr);
  EXPECT_EQ(db.Close(), 0);
}

TEST_F(SwitchOpenTest, AOneFileReorganisationThatStoppedIsReportedOnceThenOpens) {
  {
    SwitchDb db(physical_);
    ASSERT_EQ(db.Create(), 0);
    NxRootBlock* block = db.sw->GetRootBlock();
    // Both bits are needed for this case: the file is a one-file database and its reorganisation
    // was begun but not ended.
    block->dbProperties |= NxADM_DBPROPS_ONE_FILE | NxADM_REORG_STARTED;
    block->MarkDirty();
    ASSERT_EQ(db.sw->nrp_FlushRootBlock(), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  {
    SwitchDb db(physical_);
    // This open fails, yet it also writes the root block with the started mark taken off. That is
    // why the next open gets through, and why the error comes once.
    EXPECT_EQ(db.Open(), ERR_NX_REORG_CANCELED_OPEN_AGAIN);
    EXPECT_EQ(db.sw->GetRootBlock(), nullptr);
  }
  SwitchDb db(physical_);
  // The stopped open's root-block write may be replayed first.
  const int opened = db.Open();
  ASSERT_TRUE(opened == 0 || opened == WRN_NX_RECOVERY_EXECUTED) << opened;
  EXPECT_EQ(db.sw->GetDBProperties() & NxADM_REORG_STARTED, 0);
  EXPECT_EQ(db.Close(), 0);
}

TEST_F(SwitchOpenTest, AFailingEventLogEndsTheCreateAndTheOpen) {
  {
    // Another file name, so the create that fails here leaves physical_ untouched for the second
    // half of the test.
    SwitchDb db(dir_.File("other"));
    db.admin.configureResult = ERR_NX_ILLEGAL_PARAMETER;
    // Create returns as soon as its inner open fails, before it names a dictionary or enables
    // recovery.
    EXPECT_EQ(db.Create(), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(db.sw->GetRootBlock(), nullptr);
  }
  CreateClosed();
  SwitchDb db(physical_);
  // CreateClosed ran with a storage manager of its own that answered 0; only this new one refuses,
  // so the error belongs to the open.
  db.admin.configureResult = ERR_NX_ILLEGAL_PARAMETER;
  EXPECT_EQ(db.Open(), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(db.sw->GetRootBlock(), nullptr);
}

TEST_F(SwitchOpenTest, AnOpenWithoutRecoveryToDoSendsNoRecoveryEvent) {
  CreateClosed();
  SwitchDb db(physical_);
  // Exactly 0 is expected, not WRN_NX_RECOVERY_EXECUTED: Close takes a consistency point before it
  // closes the switch, which leaves nothing to replay.
  ASSERT_EQ(db.Open(), 0);
  EXPECT_EQ(std::count(db.admin.events.begin(), db.admin.events.end(), NX_EVENT_TYPE_RECOVERY_ACTION), 0);
  EXPECT_EQ(db.Close(), 0);
}

// A class buffer over its own record bytes: the block file's 14-byte
// header area, then the data.
struct Buffer {
  explicit Buffer(const std::string& data = "") : info(nullptr, 64, 14, 0), buffer(nullptr, NxFLAT) {
    (void)info.Resize(static_cast<unsigned>(data.size()));
    // Skipped for empty data, so a default Buffer can be made as the target of a read. The data
    // goes in at offset 14, behind the header area.
    if (!data.empty()) (void)info.GetData()->Put(reinterpret_cast<const u8*>(data.data()), 14, static_cast<int>(data.size()));
    buffer.Adopt(&info);
  }
  std::string Data() { return std::string(reinterpret_cast<const char*>(info.GetData()->GetPtr(14)), info.GetDataLen()); }
  // Declared ahead of buffer, which adopts its address: members are destroyed in reverse order, so
  // buffer goes first and never outlives info.
  NxBufInfo info;
  NxPersClassBuffer buffer;
};

TEST_F(SwitchOpenTest, RecordsRoundTripWithoutReplication) {
  SwitchDb db(physical_);
  ASSERT_EQ(db.Create(), 0);
  Buffer first("an object's record");
  u32 id = 0;
  // Begin answers 1 here, not 0, so the check differs from that of the other calls.
  ASSERT_EQ(db.Begin(), 1);
  // Fills in id, which the later read, update and delete all use to reach the same record.
  ASSERT_GE(db.sw->nrp_RecordNew(&db.resource, id, &first.buffer, nullptr), 0);
  ASSERT_GE(db.Commit(), 0);
  Buffer read;
  ASSERT_EQ(db.sw->RecordRead(&db.resource, id, &read.buffer, nullptr, nullptr), 0);
  EXPECT_EQ(read.Data(), "an object's record");

  Buffer second("a longer record of the same object");
  ASSERT_EQ(db.Begin(), 1);
  ASSERT_GE(db.sw->nrp_RecordUpdate(&db.resource, id, &second.buffer, nullptr, nullptr), 0);
  ASSERT_GE(db.Commit(), 0);
  MemFile raw;
  u32 length = 0;
  ASSERT_EQ(db.sw->RecordRead(&db.resource, id, length, &raw, nullptr), 0);
  // This overload counts the header area too: 14 bytes of header plus the 34 characters of the
  // second text make 48.
  EXPECT_EQ(length, 14u + 34u);
  EXPECT_EQ(db.sw->ZIRO_ErrStat(), 0);

  ASSERT_EQ(db.Begin(), 1);
  ASSERT_EQ(db.sw->nrp_RecordDelete(&db.resource, id, nullptr, nullptr), 0);
  ASSERT_GE(db.Commit(), 0);
  // Only a negative answer is required; the test does not fix which error a deleted record gives.
  EXPECT_LT(db.sw->RecordRead(&db.resource, id, &read.buffer, nullptr, nullptr), 0);
  EXPECT_EQ(db.Close(), 0);
  // The resource is null in both calls, yet the answer is the not-opened error.
  EXPECT_EQ(db.sw->RecordRead(nullptr, id, length, &raw, nullptr), ERR_NX_NOT_OPENED);
  EXPECT_EQ(db.sw->nrp_RecordNew(nullptr, id, &first.buffer, nullptr), ERR_NX_NOT_OPENED);
}

}  // namespace
