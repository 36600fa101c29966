// A shadow transaction whose storage commit fails on real files: the
// update operations wrote their records into the storage transaction, the
// recovery file's sync fails, and the transaction must come back whole:
// descriptors and sub-object locks and watches as they were, nobody
// notified, the error reported, the database refusing writes until it is
// reopened, and none of the transaction there after the reopen.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/internal/nxosfiles.h"
#include "inc/nxmember.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransaction.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "nxcore/test/trans/data_file_util.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace nxtest {
namespace {

class FailedCommit : public LocalBucketTest {
 protected:
  FailedCommit() : path_(dir_.File("objects.dat")) {
    (void)bksSetFileTable(&fault_);
    {
      DataFile made = OpenFile(path_, true);
      EXPECT_EQ(made.openResult, 0);
      EXPECT_EQ(CloseFile(made), 0);
    }
    db_ = OpenFile(path_, false);
    EXPECT_GE(db_.openResult, 0);
    base_.storage = db_.manager.get();
    base_.admin.recordFile = db_.file.get();
    cls_ = Class("Person", 100);
    bucket_ = Bucket(cls_);
    base_.SetExcept(&receiver_);
    shadow_ = new NxShadowTransaction(&base_);
    item_ = std::make_unique<NxTransResListItem>(shadow_);
    shadow_->SetTransResListItem(item_.get());
    EXPECT_EQ(txn_.RegisterResource(shadow_), 0);
    depend_.SetMemberName(NxString("owned"));
    depend_.SetModifier(NxDEPENDQUALIFIER);
  }
  ~FailedCommit() override {
    base_.SetExcept(nullptr);
    base_.admin.recordFile = nullptr;
    base_.storage = nullptr;
    if (db_.file != nullptr) (void)CloseFile(db_);  // a file left open by a failing test
    (void)bksSetFileTable(nullptr);
  }

  NxObjMgr* Objects() { return base_.admin.GetObjMgr(); }
  NxObjectDesc* Root(u32 id) {
    NxObjDesc* desc = nullptr;
    return Objects()->SearchInfo(Ref(cls_, id), desc, nullptr) == 0 ? desc->GetRoot() : nullptr;
  }
  bool Locked(u32 id) {
    NxObjectDesc* root = Root(id);
    return root != nullptr && root->HasLocks();
  }
  bool Watched(u32 id) {
    NxObjectDesc* root = Root(id);
    return root != nullptr && root->HasWatches();
  }
  void Fill(NxSubObjQueue& queue, u32 id) {
    NxSubObjQueuePosition pos;
    ASSERT_EQ(queue.InitW(cls_, &pos), 0);
    ASSERT_EQ(queue.SetNextEntry(pos, &depend_, Ref(cls_, id)), 0);
  }

  NxTempDir dir_;
  ConfigScope config_;
  NxFaultFileTable fault_;
  std::string path_;
  DataFile db_;
  NxMetaPersClass* cls_;
  NxLocalBucket* bucket_;
  NoteReceiver receiver_{&base_};
  // Outlives the transaction: the shadow's clean-up at its destruction
  // reaches the descriptors' client records through it.
  std::unique_ptr<NxTransResListItem> item_;
  NxTransaction txn_;
  NxShadowTransaction* shadow_;  // the transaction's
  NxTypeMember depend_;
};

TEST_F(FailedCommit, AFailedRecoverySyncUndoesTheWholeTransaction) {
  // Another transaction watches the class's stores: a commit tells it.
  BucketTxn watcher(&base_);
  NxWatchDesc classWatch(NxWatchSpec(NxWATCH_STORE, NxFLAT), &watcher.txn, NxRef());
  ASSERT_EQ(bucket_->AddWatch(&classWatch), 0);

  ASSERT_EQ(txn_.Begin(), 1);
  // Object 1 holds a deep lock and watch; its store drops sub-object 10
  // and adds sub-object 11. Object 2 is stored plainly.
  std::vector<std::unique_ptr<AdoptedRecord>> records;
  NxObjDesc* descs[3] = {};
  for (u32 id = 1; id <= 2; ++id) {
    NxRef ref = Ref(cls_, id);
    NxLockDesc lock(NxLockSpec(NxLK_READvWRITE, id == 1 ? NxDEEP : NxFLAT), &txn_, NxLK_NO_CLIENT,
                    nullptr);
    NxWatchDesc watch(NxWatchSpec(NxWATCH_DELETE, NxDEEP), &txn_, ref);
    ASSERT_GE(Objects()->RegisterClient(shadow_, nullptr, nullptr, ref, descs[id], &lock,
                                        id == 1 ? &watch : nullptr, NxACC_WRITE, 0, 1, 0, 0,
                                        bucket_, nullptr),
              0);
  }
  descs[1]->flags = static_cast<u16>(descs[1]->flags | NxOD_HAS_SUBOBJECTS);
  NxSubObjQueue before;
  NxSubObjQueue none;
  Fill(before, 10);
  ASSERT_EQ(bucket_->ReMode(shadow_, descs[1], before, none, nullptr), 0);  // the committed state
  ASSERT_TRUE(Locked(10));
  ASSERT_TRUE(Watched(10));

  NxUpdateOpList* ops = shadow_->GetUpdateOps();
  ASSERT_NE(ops, nullptr);
  for (u32 id = 1; id <= 2; ++id) {
    records.push_back(std::make_unique<AdoptedRecord>(shadow_));
    NxRef ref = Ref(cls_, id);
    ASSERT_EQ(ops->StoreObject(shadow_->GetLevel(), bucket_, &records.back()->buffer, ref,
                               descs[id], 0),
              0);
  }
  auto* op = static_cast<NxStoreDeleteOp*>(ops->GetOp(0));
  NxSubObjQueue added;
  NxSubObjQueue dropped;
  Fill(added, 11);
  Fill(dropped, 10);
  ASSERT_EQ(bucket_->ReMode(shadow_, descs[1], added, dropped, op), 0);
  op->SetDroppedSubObjects(new NxSubObjQueue(dropped));
  ASSERT_TRUE(Locked(11));
  ASSERT_TRUE(Locked(10));  // released only by the commit

  fault_.FailNthSync(1, EIO);
  EXPECT_LT(txn_.Commit(), 0);
  EXPECT_EQ(base_.admin.changes.size(), 2u);  // both records were written first
  EXPECT_EQ(txn_.GetLevel(), 0);

  // Nobody heard of a store that did not happen; the sub-objects have
  // their committed locks and watches again.
  EXPECT_TRUE(receiver_.notes.empty());
  EXPECT_FALSE(Locked(11));
  EXPECT_FALSE(Watched(11));
  EXPECT_TRUE(Locked(10));
  EXPECT_TRUE(Watched(10));
  for (u32 id = 1; id <= 2; ++id) {
    NxObjectDesc* root = Root(id);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->nextLevel, nullptr) << "object " << id << " kept a level copy";
  }
  EXPECT_EQ(ops->GetNum(), 0u);

  // The database takes no further writes until it is reopened.
  BucketTxn probe(&base_);
  const int begun = db_.manager->Begin(&probe.resource, 0, 1);
  int wrote = begun;
  if (begun >= 0) {
    MemFile record;
    record.SizeSet(static_cast<int>(BlkRecHdSize(db_.file->GetHandle()) + 4));
    u32 id = 0;
    wrote = db_.file->New(&probe.resource, id, static_cast<u32>(record.SizeGet()), &record);
    const int committed = db_.manager->Commit(&probe.resource, 0, 1);
    if (wrote >= 0) wrote = committed;
    if (committed < 0) (void)db_.manager->Abort(&probe.resource, 0, 1);
  }
  EXPECT_LT(wrote, 0);

  (void)CloseFile(db_);  // the close of a failed file reports its failure
  base_.admin.recordFile = nullptr;
  base_.storage = nullptr;
  db_ = DataFile();
  DataFile reopened = OpenFile(path_, false);
  ASSERT_GE(reopened.openResult, 0);
  EXPECT_TRUE(ReadAll(reopened, 64).empty());
  EXPECT_EQ(CloseFile(reopened), 0);
  ASSERT_EQ(bucket_->DelWatch(&classWatch), 0);
}

}  // namespace
}  // namespace nxtest
