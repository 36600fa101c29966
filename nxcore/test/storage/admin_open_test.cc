// Opening and closing a database through its local administration on real
// files under the fault-injecting file table: what a create leaves for the
// next open, what a dictionary skips, the running modes and parameters
// that change the steps, and the failure tail after each step.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/tools/memfile.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/storage/admin_open_fixture.h"
#include "nxcore/test/storage/listed_dict.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::Handle;
using nxtest::ListedDict;

// Drives a database handle through Create, Open and Close on the test's own files, and after each
// step checks what the administration holds: state, root block, dictionary link, lists and the
// failed bit of the running mode. Handles in one test work on the same files, so an earlier one is
// closed, by the test or by the tail of a failed open, before a later one shows what reached the
// disk. The rollback test at the end stays on one handle: it saves a known state, changes the
// cached copies and lets an abort bring them back.
class AdminOpenTest : public nxtest::OpenDbTest {};

TEST_F(AdminOpenTest, ACreatedDatabaseReopensWithItsRecordsAndItsDescriptorList) {
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Create(&dict_), 0);
    EXPECT_EQ(h->admin->GetState(), 2);
    EXPECT_EQ(h->admin->GetDictionaryPtr(), &dict_);
    EXPECT_NE(h->admin->GetScheduler(), nullptr);
    // Nothing in the dictionary counts: no auto-value list, no record 10.
    EXPECT_EQ(h->admin->GetAutoValues(), nullptr);
    // Known bytes in one internal record let the reopen below prove that record contents survive
    // the close, and not only the file structure.
    ASSERT_EQ(h->StoreRecord(static_cast<u16>(NxIR_SCHEDULER_DESC), "tasks"), 0);
    EXPECT_EQ(h->admin->Close(), 0);
    EXPECT_EQ(h->admin->GetState(), 0);
    EXPECT_EQ(h->admin->GetRootBlock(), nullptr);
    EXPECT_EQ(h->admin->GetDictionaryPtr(), nullptr);
  }
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  EXPECT_EQ(h->Record(static_cast<u16>(NxIR_SCHEDULER_DESC)), "tasks");
  // Id 0 means that nothing is stored in this slot, and the open then leaves the list null instead
  // of building an empty one.
  EXPECT_EQ(h->admin->GetInternalRecordId(NxIR_AUTO_VALUE), 0u);
  EXPECT_EQ(h->admin->GetAutoValues(), nullptr);
  // The list the create built was saved with the first commit.
  ASSERT_NE(h->admin->GetDBIdxDescList(), nullptr);
  EXPECT_EQ(h->admin->GetDBIdxDescList()->GetCount(), 3u);
  // Both values are filled in by reference. The header size has to equal the payload offset,
  // because the content of an internal record starts directly behind its header.
  u32 cluster = 0;
  u16 header = 0;
  h->admin->GetDiskParms(cluster, header);
  EXPECT_GT(cluster, 0u);
  EXPECT_EQ(h->admin->GetInternalRecordPayloadOffset(), header);
  EXPECT_EQ(h->admin->GetDBProperties(), h->admin->GetRootBlock()->dbProperties);
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminOpenTest, ADictionarySkipsEncryptionConversionKeyDescriptorListSchedulerAndAutoValues) {
  config_.Set("opendb", "indexConvert2DupTree", "0");
  std::unique_ptr<Handle> h = NewHandle(1);
  // A database with this description would not open.
  h->db.GetBaseImpl()->encryptionDesc =
      new NxEncryptionDesc(NxString("KV120Fqq44x64"), NxString("Blowfish"), "key", 3, nullptr);
  // Success is the proof here: the description set above cannot be used, so the create can only
  // return 0 if it skips the encryption step for a dictionary.
  ASSERT_EQ(h->Create(&dict_), 0);
  EXPECT_EQ(h->admin->GetEncryption(), nullptr);
  EXPECT_EQ(h->admin->GetDBIdxDescList(), nullptr);
  EXPECT_EQ(h->admin->GetScheduler(), nullptr);
  EXPECT_EQ(h->admin->GetAutoValues(), nullptr);
  EXPECT_EQ(h->admin->GetRootBlock()->convert2DupTree, 0);  // left as created
  EXPECT_EQ(h->admin->GetDictionaryPtr(), &dict_) << "the dictionary is still linked";
  EXPECT_EQ(h->admin->Close(), 0);

  // The counterpart: the same description on an ordinary database has to fail. Without this half,
  // the create above could also pass because the description was harmless.
  std::unique_ptr<Handle> db = NewHandle();
  db->db.GetBaseImpl()->encryptionDesc =
      new NxEncryptionDesc(NxString("KV120Fqq44x64"), NxString("Blowfish"), "key", 3, nullptr);
  EXPECT_LT(db->Open(&dict_, 1), 0) << "a database creates its encryption first";
  EXPECT_NE(db->db.GetRunningMode() & NxRM_FAILED, 0);
}

TEST_F(AdminOpenTest, TheConversionKeyIsSetAtCreateAndNotByAPlainOpen) {
  config_.Set("opendb", "indexConvert2DupTree", "0");
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Create(&dict_), 0);
  EXPECT_EQ(h->admin->GetRootBlock()->convert2DupTree, 0);
  ASSERT_EQ(h->admin->Close(), 0);
  // The key now differs from the value stored at create. An open that applied it again would show
  // 1, so the 0 below can only come from the file.
  config_.Set("opendb", "indexConvert2DupTree", "1");
  // The new handle is built before the assignment destroys the old one, so it is the Close above,
  // not the destructor, that has to end the first session.
  h = NewHandle();
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  EXPECT_EQ(h->admin->GetRootBlock()->convert2DupTree, 0) << "a plain open keeps the file's";
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminOpenTest, PreventReplicationLeavesTheAgentsUninitialised) {
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Create(&dict_), 0);
    ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
    // The bit is set directly in the cached root block. The block is marked dirty inside a
    // transaction so that the commit writes it and the later opens find replication enabled.
    h->admin->GetRootBlock()->dbProperties |= NxADM_REPLICATION_ENABLED;
    h->admin->GetRootBlock()->MarkDirty();
    ASSERT_GE(h->manager.Commit(&h->resource, 0, 1), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  const struct {
    const char* prevent;
    bool agents;
  } cases[] = {{nullptr, true}, {"false", true}, {"true", false}};
  // Only the value "true" suppresses the agents. A missing parameter and an explicit "false"
  // behave alike, and a multiplexer in the switch is the sign that the agents were set up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prevent != nullptr ? c.prevent : "no parameters");
    NxParameterSet params;
    if (c.prevent != nullptr) {
      ASSERT_EQ(params.Append("PreventReplication", c.prevent, 0), 0);
    }
    std::unique_ptr<Handle> h = NewHandle();
    // The parameter set lives on the stack of this iteration, so the pointer is taken back at the
    // end of the loop body, before the handle is destroyed.
    if (c.prevent != nullptr) h->db.GetBaseImpl()->openParams = &params;
    ASSERT_EQ(h->Open(&dict_, 0), 0);
    EXPECT_EQ(h->admin->GetReplicatorSwitch()->GetMultiplexer() != nullptr, c.agents);
    EXPECT_EQ(h->admin->Close(), 0);
    h->db.GetBaseImpl()->openParams = nullptr;
  }
}

TEST_F(AdminOpenTest, AReindexOfAOneFileDatabaseFailsAndMarksTheBaseFailed) {
  // The layout and the path are changed before MakeDatabase, so that the database it creates, and
  // the handles after it, use the single file.
  oneFile_ = true;
  physical_ = dir_.File("one.dat");
  MakeDatabase();
  {
    std::unique_ptr<Handle> h = NewHandle();
    h->db.SetRunningMode(NxRM_REORG | NxRM_REINDEX);
    EXPECT_EQ(h->Open(&dict_, 0), ERR_NX_REINDEX_NOT_ALLOWED);
    EXPECT_NE(h->db.GetRunningMode() & NxRM_FAILED, 0);
    EXPECT_EQ(h->admin->GetState(), 0);
    EXPECT_EQ(h->admin->GetRootBlock(), nullptr) << "the tail closed the file";
  }
  // A new handle without the reindex mode: the refusal must not leave a mark in the file that
  // blocks an ordinary open.
  std::unique_ptr<Handle> h = NewHandle();
  EXPECT_EQ(h->Open(&dict_, 0), 0) << "the next open works";
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminOpenTest, AReindexMarksTheRootBlockAndKeepsTheCurrentFile) {
  MakeDatabase();
  std::unique_ptr<Handle> h = NewHandle();
  // Both bits are set, yet the reindex decides: the root block gets the reindex mark without the
  // reorganisation mark, and no secondary root block appears because the work stays in the current
  // file.
  h->db.SetRunningMode(NxRM_REORG | NxRM_REINDEX);
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  const u16 props = h->admin->GetRootBlock()->dbProperties;
  EXPECT_NE(props & NxADM_REINDEX_STARTED, 0);
  EXPECT_EQ(props & (NxADM_REORG_STARTED | NxADM_UPDATE_STARTED), 0);
  EXPECT_EQ(h->admin->GetSecondaryRootBlock(), nullptr);
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminOpenTest, AFailureAtAnyStepEndsInTheTailAndTheNextOpenWorks) {
  MakeDatabase();
  const struct {
    const char* step;
    u16 mode;
    int expected;
  } cases[] = {
      {"the encryption", 0, 0},
      {"the dictionary link", 0, ERR_NX_NOT_OPENED},
      {"the reorganisation root block", NxRM_REORG, ERR_NX_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::unique_ptr<Handle> h = NewHandle();
    h->db.SetRunningMode(c.mode);
    // Declared after the handle, this dictionary is destroyed before it. The failed open must have
    // dropped its link by then, which the null dictionary pointer below confirms.
    ListedDict closed;
    ListedDict* dict = &dict_;
    if (std::string(c.step) == "the encryption") {
      h->db.GetBaseImpl()->encryptionDesc =
          new NxEncryptionDesc(NxString("KV120Fqq44x64"), NxString("Blowfish"), "key", 3, nullptr);
    } else if (std::string(c.step) == "the dictionary link") {
      // A dictionary that is initialised but not opened is refused at the link step with
      // ERR_NX_NOT_OPENED.
      closed.state = NxINITIALIZED;
      dict = &closed;
    } else {
      // Makes the fixture's administration come back without a root block for the reorganisation,
      // which the open reports as ERR_NX_MEMORY.
      h->admin->noReorgRootBlock = true;
    }
    const int rc = h->Open(dict, 0);
    EXPECT_LT(rc, 0);
    // An expected value of 0 in the table means that any negative code will do; the other rows
    // name the exact one.
    if (c.expected != 0) {
      EXPECT_EQ(rc, c.expected);
    }
    EXPECT_EQ(h->admin->GetState(), 0);
    EXPECT_NE(h->db.GetRunningMode() & NxRM_FAILED, 0);
    EXPECT_EQ(h->admin->GetRootBlock(), nullptr) << "Close ran";
    EXPECT_EQ(h->admin->GetSecondaryRootBlock(), nullptr);
    EXPECT_EQ(h->admin->GetEncryption(), nullptr);
    EXPECT_EQ(h->admin->GetDictionaryPtr(), nullptr);
  }
  std::unique_ptr<Handle> h = NewHandle();
  EXPECT_EQ(h->Open(&dict_, 0), 0) << "the next open works";
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminOpenTest, ADamagedAutoValueRecordFailsTheOpenWithoutAList) {
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Create(&dict_), 0);
    // The length 2 is given explicitly because the second byte is zero and would otherwise end the
    // string. Two bytes are too few for a list, so the open must report a corrupted buffer.
    ASSERT_EQ(h->StoreRecord(static_cast<u16>(NxIR_AUTO_VALUE), std::string("\x01\x00", 2)), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  std::unique_ptr<Handle> h = NewHandle();
  EXPECT_EQ(h->Open(&dict_, 0), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(h->admin->GetAutoValues(), nullptr);
  EXPECT_NE(h->db.GetRunningMode() & NxRM_FAILED, 0);
  EXPECT_EQ(h->admin->GetRootBlock(), nullptr);
}

TEST_F(AdminOpenTest, AFailingSyncAtCloseStillReleasesEveryFileAndIsReported) {
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Create(&dict_), 0);
  ASSERT_EQ(h->StoreRecord(static_cast<u16>(NxIR_SCHEDULER_DESC), "tasks"), 0);
  const int descriptors = fault_.OpenDescriptors();
  // The next sync fails with EIO, which hits the close. Close has to carry on with its remaining
  // steps and still return the error; stopping at the failure would leave the descriptor count
  // unchanged.
  fault_.FailNthSync(1, EIO);
  EXPECT_LT(h->admin->Close(), 0);

  EXPECT_EQ(h->admin->GetRootBlock(), nullptr);
  EXPECT_EQ(h->admin->GetDictionaryPtr(), nullptr);
  EXPECT_LT(fault_.OpenDescriptors(), descriptors) << "the data file is closed";
  h.reset();
  std::unique_ptr<Handle> again = NewHandle();
  // A positive return is accepted too, since an open may succeed with a warning after a close that
  // failed. The committed record must be there in either case.
  ASSERT_GE(again->Open(&dict_, 0), 0);
  EXPECT_EQ(again->Record(static_cast<u16>(NxIR_SCHEDULER_DESC)), "tasks");
  EXPECT_EQ(again->admin->Close(), 0);
}

// ---- Storage transactions rolled back --------------------------------------

NxAutoValueEntry Counter(u16 cls, u32 v) {
  // The value buffer comes from the type manager and stays attached to the returned entry. The
  // copy writes the bytes of a u32, so the buffer is created for the matching type NxU4B_T.
  NxTypeMgr* types = nxtest::EnsureDefaultTypeMgr();
  NxAutoValueEntry e;
  e.classNumber = cls;
  e.typeId = static_cast<u8>(NxU4B_T);
  e.value = types->Create(NxU4B_T, 1);
  std::memcpy(e.value, &v, sizeof v);
  return e;
}

// Reads the cached list, not the file, so it shows whether an abort refreshed the cache. The list
// must exist and hold the position; neither is checked here.
u32 CounterOf(NxLocalAdmin& admin, u32 position) {
  u32 v = 0;
  std::memcpy(&v, admin.GetAutoValues()->Element(position)->value, sizeof v);
  return v;
}

TEST_F(AdminOpenTest, AnAbortRestoresCachedIndexStatesAndAutoValuesFromTheFile) {
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Create(&dict_), 0);
  // The list is handed to the administration and not deleted by the test. Writing and committing
  // it gives the aborts below a stored value of 41 to return to.
  auto* counters = new NxAutoValues(0);
  ASSERT_EQ(counters->Append(Counter(120, 41)), 0);
  h->admin->SetAutoValues(counters);
  ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
  ASSERT_EQ(h->admin->WriteAutoValueRecord(0), 0);
  ASSERT_GE(h->manager.Commit(&h->resource, 0, 1), 0);  // saves the descriptor list too
  // The pointer is kept across the aborts, so the restore is expected to update this entry in
  // place. An implementation that replaced the entries would leave it dangling.
  NxDBIdxDescEntry* entry = h->admin->GetDBIdxDescList()->Element(0);
  const NxObjId stored = entry->LowBound;
  NxObjId moved;
  moved.L = 77;
  // Changes only the cached copies and writes nothing, so cache and file now disagree: the counter
  // is 77 in memory and 41 on disk, and the index is paused only in memory.
  auto change = [&] {
    entry->state = NxDBIDXDESC_STATE_PAUSED;
    entry->LowBound = moved;
    std::memcpy(h->admin->GetAutoValues()->Element(0)->value, &moved.L, sizeof moved.L);
  };

  // A nested level rolled back: the counters come back, the list stays.
  change();
  // Two levels are opened. The first abort ends the inner one and restores the counter from 77 to
  // 41 while the index stays paused; the second ends the outer one and brings the descriptor entry
  // back too.
  ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
  ASSERT_GE(h->manager.Begin(&h->resource, 1, 1), 0);
  ASSERT_GE(h->manager.Abort(&h->resource, 1, 1), 0);
  EXPECT_EQ(CounterOf(*h->admin, 0), 41u);
  EXPECT_EQ(entry->state, NxDBIDXDESC_STATE_PAUSED);
  ASSERT_GE(h->manager.Abort(&h->resource, 1, 1), 0);
  // The whole transaction rolled back: both come back from the file.
  EXPECT_EQ(entry->state, NxDBIDXDESC_STATE_ACTIVE);
  EXPECT_TRUE(entry->LowBound == stored);
  EXPECT_EQ(CounterOf(*h->admin, 0), 41u);

  // The same change again with a single level, so that one abort has to restore the counter and
  // the descriptor entry together.
  change();
  ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
  ASSERT_GE(h->manager.Abort(&h->resource, 1, 1), 0);
  EXPECT_EQ(entry->state, NxDBIDXDESC_STATE_ACTIVE);
  EXPECT_TRUE(entry->LowBound == stored);
  EXPECT_EQ(CounterOf(*h->admin, 0), 41u);
  EXPECT_EQ(h->admin->Close(), 0);
}

}  // namespace
