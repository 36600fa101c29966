// The update-operation list: merging the operations of one object, the
// nested and outermost commit passes, optimistic commits, aborting levels,
// the last pass after the storage commit and the operation pool.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerrordetails.h"
#include "inc/nxindexstream.h"
#include "inc/nxlockdesc.h"
#include "inc/nxmember.h"
#include "inc/nxproperties.h"
#include "inc/nxrecordheader.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

using Record = AdoptedRecord;

class UpdateOps : public LocalBucketTest {
 protected:
  UpdateOps() {
    cls_ = Class("Person", 100);
    bucket_ = Bucket(cls_);
    base_.SetExcept(&receiver_);
  }
  ~UpdateOps() override {
    (void)ops_.Abort(&t_.resource, 0);  // whatever a test left
    base_.SetExcept(nullptr);
  }

  // The object's level-0 descriptor, registered for the transaction.
  NxObjDesc* Desc(u32 id) {
    NxRef ref = Ref(cls_, id);
    NxObjDesc* desc = nullptr;
    EXPECT_GE(Objects()->RegisterClient(&t_.resource, nullptr, nullptr, ref, desc, nullptr,
                                        nullptr, NxACC_WRITE, 0, 1, 0, 0, bucket_, nullptr),
              0);
    return desc;
  }
  NxObjMgr* Objects() { return base_.admin.GetObjMgr(); }
  Record* NewRecord() {
    records_.push_back(std::make_unique<Record>(&t_.resource));
    return records_.back().get();
  }
  int Store(int level, u32 id, u16 isNew, Record* record = nullptr) {
    NxRef ref = Ref(cls_, id);
    ref.oid.B = 9;
    if (record == nullptr) record = NewRecord();
    return ops_.StoreObject(level, bucket_, &record->buffer, ref, Desc(id), isNew);
  }
  // The object's newest copy raised to the level, as a store at that
  // level of a transaction leaves it.
  NxObjDesc* Raised(u32 id, u16 level) {
    NxObjDesc* desc = Desc(id);
    NxObjectDesc* root = desc->GetRoot();
    EXPECT_GE(root->BeginCritical(nullptr, -1, 0), 0);
    desc = desc->HighestLevel(&t_.resource);
    int rc = 0;
    while (desc != nullptr && rc == 0 && desc->Level() < level) {
      desc = desc->UpLevel(&t_.resource, static_cast<u16>(desc->Level() + 1), NxACC_WRITE, rc,
                           root->FindClientInfo(&t_.txn));
    }
    (void)root->ExitCritical(nullptr, 0);
    EXPECT_EQ(rc, 0);
    return desc;
  }
  int StoreRaised(int level, u32 id, Record* record) {
    NxRef ref = Ref(cls_, id);
    ref.oid.B = 9;
    return ops_.StoreObject(level, bucket_, &record->buffer, ref,
                            Raised(id, static_cast<u16>(level)), 0);
  }
  int Delete(int level, u32 id) {
    NxRef ref = Ref(cls_, id);
    return ops_.DeleteObject(level, bucket_, nullptr, ref, Desc(id));
  }
  // The first pass, the storage commit (not here) and the last pass.
  int CommitOutermost() {
    const int first = ops_.Commit(&t_.resource, 0, &details_, NxDLA_COMMIT);
    if (first < 0) return first;
    const int last = ops_.Commit(&t_.resource, 0, &details_, NxDLA_FINISH);
    return first != 0 ? first : last;
  }
  std::string Changes() const {
    std::string out;
    for (const auto& c : base_.admin.changes) {
      out += c.kind;
      out += std::to_string(c.ref.oid.L);
      if (!c.index.empty()) out += ":" + c.index;
      if (c.opType == NxUOP_NEW) out += "+";
      out += " ";
    }
    return out;
  }

  NxMetaPersClass* cls_;
  NxLocalBucket* bucket_;
  BucketTxn t_{&base_};
  BucketTxn other_{&base_};
  NoteReceiver receiver_{&base_};
  NxUpdateOpList ops_{4};
  NxErrorDetails details_;
  std::vector<std::unique_ptr<Record>> records_;
};

TEST_F(UpdateOps, OneObjectsOperationsMergeIntoTheNewest) {
  // A new object stored three times: one insert of the newest record.
  Record* last = NewRecord();
  ASSERT_EQ(Store(1, 1, 1), 0);
  ASSERT_EQ(Store(1, 1, 0), 0);
  ASSERT_EQ(Store(1, 1, 0, last), 0);
  ASSERT_EQ(ops_.GetNum(), 3u);
  EXPECT_EQ(ops_.GetOp(0)->ref.oid.B, 0u);  // a new object's id has no block yet
  EXPECT_EQ(ops_.Commit(&t_.resource, 0, &details_, NxDLA_COMMIT), 0);
  EXPECT_EQ(ops_.GetNum(), 1u);
  EXPECT_EQ(Changes(), "s1+ ");
  EXPECT_EQ(base_.admin.changes[0].record, &last->info);
  EXPECT_EQ(base_.admin.changes[0].ref.oid.B, 0u);
  EXPECT_EQ(ops_.Commit(&t_.resource, 0, &details_, NxDLA_FINISH), 0);
  EXPECT_EQ(ops_.GetNum(), 0u);

  // A store followed by a delete leaves the delete.
  base_.admin.changes.clear();
  ASSERT_EQ(Store(1, 2, 0), 0);
  ASSERT_EQ(Delete(1, 2), 0);
  EXPECT_EQ(CommitOutermost(), 0);
  EXPECT_EQ(Changes(), "d2 ");
}

// The outermost commit's merge, without a nested level between: objects
// in one strict order of their ids (as a transaction's new objects come)
// each write their one record; an object met again, wherever the order
// breaks, writes once, its newest record, where its newest operation was.
TEST_F(UpdateOps, AtTheOutermostCommitAnObjectMetAgainMergesWhereverTheOrderOfIdsBreaks) {
  struct Step {
    u32 id;
    u16 isNew;
    bool deleted;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // each at level 1
    const char* written;
  };
  const Case cases[] = {
      {"rising ids", {{1, 1, false}, {2, 1, false}, {3, 1, false}}, "s1+ s2+ s3+ "},
      {"falling ids", {{3, 0, false}, {2, 0, false}, {1, 0, false}}, "s3 s2 s1 "},
      {"the last stored twice", {{1, 1, false}, {2, 1, false}, {2, 0, false}}, "s1+ s2+ "},
      {"the first met again last", {{1, 1, false}, {2, 1, false}, {3, 1, false}, {1, 0, false}},
       "s2+ s3+ s1+ "},
      {"rising, then back to one in the middle",
       {{1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {2, 0, false}},
       "s1 s3 s4 s2 "},
      {"falling, then back", {{3, 0, false}, {2, 0, false}, {1, 0, false}, {3, 0, false}},
       "s2 s1 s3 "},
      {"rising, then a new one below, then met again",
       {{5, 0, false}, {6, 0, false}, {2, 0, false}, {6, 0, false}}, "s5 s2 s6 "},
      {"one object around another", {{1, 0, false}, {2, 0, false}, {1, 0, false}}, "s2 s1 "},
      {"a store then its delete among rising ids",
       {{1, 0, false}, {2, 0, false}, {3, 0, false}, {2, 0, true}}, "s1 s3 d2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base_.admin.changes.clear();
    std::map<u32, Record*> newest;
    for (const Step& step : c.steps) {
      if (step.deleted) {
        ASSERT_EQ(Delete(1, step.id), 0);
        newest.erase(step.id);
        continue;
      }
      Record* record = NewRecord();
      ASSERT_EQ(Store(1, step.id, step.isNew, record), 0);
      newest[step.id] = record;
    }
    ASSERT_EQ(CommitOutermost(), 0);
    EXPECT_EQ(Changes(), c.written);
    for (const auto& change : base_.admin.changes) {
      if (change.kind != 's') continue;
      auto it = newest.find(change.ref.oid.L);
      ASSERT_NE(it, newest.end());
      EXPECT_EQ(change.record, &it->second->info) << "object " << change.ref.oid.L;
    }
    EXPECT_EQ(ops_.GetNum(), 0u);
  }
}

TEST_F(UpdateOps, MergesStayRightAcrossLoneOperationsAndATableGrownByALargeTransaction) {
  // A large transaction grows the merge table; lone operations then commit
  // and abort without it. A later transaction reusing the large one's ids
  // must merge only its own operations: an entry left from an earlier
  // commit would merge into an operation that is gone.
  for (u32 id = 1; id <= 300; ++id) ASSERT_EQ(Store(2, id, 0), 0);
  ASSERT_EQ(Store(2, 7, 0), 0);  // one merge inside the large level
  ASSERT_EQ(ops_.Commit(&t_.resource, 1, &details_, NxDLA_COMMIT_NESTED), 0);
  ASSERT_EQ(ops_.GetNum(), 300u);
  ASSERT_EQ(CommitOutermost(), 0);
  ASSERT_EQ(base_.admin.changes.size(), 300u);

  struct Step {
    const char* what;
    std::vector<u32> stores;  // at level 2, then committed to 1
    bool abort;               // the outermost level aborted instead
    const char* written;
  };
  const Step steps[] = {
      {"a lone store", {7}, false, "s7 "},
      {"a lone store aborted", {8}, true, ""},
      {"a lone store again", {9}, false, "s9 "},
      {"two objects, one stored twice", {7, 8, 7}, false, "s8 s7 "},
      {"the same twice, aborted", {5, 5}, true, ""},
      {"one object twice", {5, 5}, false, "s5 "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    base_.admin.changes.clear();
    for (u32 id : step.stores) ASSERT_EQ(Store(2, id, 0), 0);
    ASSERT_EQ(ops_.Commit(&t_.resource, 1, &details_, NxDLA_COMMIT_NESTED), 0);
    if (step.abort) {
      EXPECT_EQ(ops_.Abort(&t_.resource, 0), 0);
    } else {
      EXPECT_EQ(CommitOutermost(), 0);
    }
    EXPECT_EQ(Changes(), step.written);
    EXPECT_EQ(ops_.GetNum(), 0u);
  }
}

TEST_F(UpdateOps, ANestedLevelsLoneStoreReplacesTheObjectsOperationBelow) {
  // Each store inside a transaction commits a nested level holding that
  // store alone. An object stored at the level below already has a copy
  // there: the lone operation must replace the older one at once, and the
  // outermost commit write the newest record once.
  struct Case {
    const char* what;
    std::vector<u32> below;  // stored at level 1 first
    u32 nested;              // stored alone at level 2, then committed to 1
    u32 left;                // operations after the nested commit
    const char* written;
  };
  const Case cases[] = {
      {"the object stored below among others", {1, 2, 3}, 2, 3, "s1 s3 s2 "},
      {"the object stored below last", {1, 2}, 2, 2, "s1 s2 "},
      {"the object stored below alone", {2}, 2, 1, "s2 "},
      {"another object", {1, 3}, 2, 3, "s1 s3 s2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base_.admin.changes.clear();
    for (u32 id : c.below) ASSERT_EQ(StoreRaised(1, id, NewRecord()), 0);
    Record* newest = NewRecord();
    ASSERT_EQ(StoreRaised(2, c.nested, newest), 0);
    ASSERT_EQ(ops_.Commit(&t_.resource, 1, &details_, NxDLA_COMMIT_NESTED), 0);
    EXPECT_EQ(ops_.GetNum(), c.left);
    for (u32 i = 0; i < ops_.GetNum(); ++i) EXPECT_EQ(ops_.GetOp(i)->level, 1);
    ASSERT_EQ(CommitOutermost(), 0);
    EXPECT_EQ(Changes(), c.written);
    for (const auto& change : base_.admin.changes) {
      if (change.ref.oid.L == c.nested) {
        EXPECT_EQ(change.record, &newest->info);
      }
    }
  }
}

TEST_F(UpdateOps, IndexChangesOfOneObjectAllRunInQueueOrder) {
  // Keys entered in two indexes, and an unindex followed by an index of
  // the same object: merging either would lose or keep stale keys.
  NxRef a = Ref(cls_, 3);
  NxSimpleIndexDataStream keys(1, "k", 1);
  ASSERT_EQ(ops_.IndexMember(a, 1, NxString("A"), &keys, nullptr), 0);
  ASSERT_EQ(ops_.IndexMember(a, 1, NxString("B"), &keys, nullptr), 0);
  ASSERT_EQ(ops_.UnIndexMember(a, 1, NxString("C"), &keys), 0);
  ASSERT_EQ(ops_.IndexMember(a, 1, NxString("C"), &keys, nullptr), 0);
  EXPECT_EQ(CommitOutermost(), 0);
  EXPECT_EQ(Changes(), "i3:A i3:B u3:C i3:C ");
  EXPECT_EQ(ops_.GetNum(), 0u);
}

TEST_F(UpdateOps, ANestedCommitWritesNothingAndTheOutermostWritesIt) {
  ASSERT_EQ(Store(2, 4, 0), 0);
  NxSimpleIndexDataStream keys(1, "k", 1);
  ASSERT_EQ(ops_.IndexMember(Ref(cls_, 4), 2, NxString("A"), &keys, nullptr), 0);
  EXPECT_EQ(ops_.Commit(&t_.resource, 1, &details_, NxDLA_COMMIT_NESTED), 0);
  EXPECT_EQ(Changes(), "");
  EXPECT_EQ(ops_.GetNum(), 2u);
  EXPECT_EQ(ops_.GetOp(1)->level, 1);
  EXPECT_EQ(CommitOutermost(), 0);
  EXPECT_EQ(Changes(), "s4 i4:A ");
}

TEST_F(UpdateOps, AbortingALevelKeepsTheLevelsBelow) {
  ASSERT_EQ(Store(1, 5, 0), 0);
  ASSERT_EQ(Store(2, 6, 0), 0);
  ASSERT_EQ(Delete(2, 7), 0);
  EXPECT_EQ(ops_.Abort(&t_.resource, 1), 0);
  ASSERT_EQ(ops_.GetNum(), 1u);
  EXPECT_EQ(ops_.GetOp(0)->ref.oid.L, 5u);
  EXPECT_EQ(CommitOutermost(), 0);
  EXPECT_EQ(Changes(), "s5 ");
}

TEST_F(UpdateOps, TheFirstErrorStopsUnlessTheTransactionIsOptimistic) {
  struct Case {
    bool optimistic;
    const char* written;
  };
  for (const Case& c : {Case{false, "s1 s2 "}, Case{true, "s1 s2 s3 d4 "}}) {
    SCOPED_TRACE(c.optimistic);
    base_.admin.changes.clear();
    base_.admin.answers = {{2, ERR_NX_OBJECT_LOCKED}, {3, ERR_NX_MEMORY}};
    ASSERT_EQ(t_.resource.ModifyModelDesc(c.optimistic ? NX_TXN_PROPS_NO_LOST_UPDATES : 0,
                                          c.optimistic ? 0 : NX_TXN_PROPS_NO_LOST_UPDATES),
              0);
    for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(Store(1, id, 0), 0);
    ASSERT_EQ(Delete(1, 4), 0);
    EXPECT_EQ(ops_.Commit(&t_.resource, 0, &details_, NxDLA_COMMIT), ERR_NX_OBJECT_LOCKED);
    EXPECT_EQ(Changes(), c.written);
    EXPECT_EQ(ops_.Abort(&t_.resource, 0), 0);
    EXPECT_EQ(ops_.GetNum(), 0u);
    EXPECT_EQ(Objects()->Count(), 0u);  // every descriptor went back
  }
}

// The outermost commit's verification: an optimistic transaction is
// refused an object another transaction changed after its store, before
// anything is written; any other transaction writes its change over it,
// the write pass lowering the copy the verification left alone.
TEST_F(UpdateOps, TheVerificationRefusesAnObjectChangedMeanwhileOnlyWhenTheTransactionIsOptimistic) {
  struct Case {
    bool optimistic;
    int verified;
    const char* written;
  };
  for (const Case& c : {Case{true, ERR_NX_OBJECT_MODIFIED, ""}, Case{false, 0, "s12 "}}) {
    SCOPED_TRACE(c.optimistic);
    base_.admin.changes.clear();
    ASSERT_EQ(t_.resource.ModifyModelDesc(c.optimistic ? NX_TXN_PROPS_NO_LOST_UPDATES : 0,
                                          c.optimistic ? 0 : NX_TXN_PROPS_NO_LOST_UPDATES),
              0);
    ASSERT_EQ(StoreRaised(1, 12, NewRecord()), 0);
    NxObjDesc* copy = static_cast<NxStoreDeleteOp*>(ops_.GetOp(0))->GetObjDesc();
    ASSERT_EQ(copy->Level(), 1);
    NxObjectDesc* root = copy->GetRoot();
    root->BreakSeal(nullptr);  // as another transaction's commit of the object
    EXPECT_EQ(ops_.Verify(&t_.resource, 0, &details_), c.verified);
    if (c.verified != 0) {
      EXPECT_EQ(ops_.Abort(&t_.resource, 0), 0);
    } else {
      EXPECT_EQ(CommitOutermost(), 0);
    }
    EXPECT_EQ(Changes(), c.written);
    EXPECT_EQ(ops_.GetNum(), 0u);
    EXPECT_EQ(Objects()->Count(), 0u);  // the descriptor went back either way
  }
}

TEST_F(UpdateOps, AnObjectAnotherTransactionRemovedIsAWarning) {
  base_.admin.answers = {{8, ERR_NX_ALREADY_DELETED}};
  ASSERT_EQ(Delete(1, 8), 0);
  ASSERT_EQ(Store(1, 9, 0), 0);
  EXPECT_EQ(CommitOutermost(), WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(Changes(), "d8 s9 ");
}

TEST_F(UpdateOps, TheLastPassNotifiesAndReleasesEveryOperation) {
  // Another transaction watches the class; the first delivery fails.
  NxWatchDesc watch(NxWatchSpec(NxWATCH_STORE, NxFLAT), &other_.txn, NxRef());
  ASSERT_EQ(bucket_->AddWatch(&watch), 0);
  receiver_.answer = ERR_NX_MEMORY;
  ASSERT_EQ(Store(1, 10, 0), 0);
  ASSERT_EQ(Store(1, 11, 0), 0);
  ASSERT_EQ(ops_.Commit(&t_.resource, 0, &details_, NxDLA_COMMIT), 0);
  EXPECT_EQ(Objects()->Count(), 2u);
  EXPECT_GE(ops_.Commit(&t_.resource, 0, &details_, NxDLA_FINISH), 0);
  EXPECT_EQ(receiver_.notes.size(), 2u);
  EXPECT_EQ(Objects()->Count(), 0u);
  EXPECT_EQ(ops_.GetNum(), 0u);
  ASSERT_EQ(details_.GetCount(), 2u);  // both failed deliveries are told
  EXPECT_EQ(details_.GetFirst()->_errorcode, ERR_NX_MEMORY);
  ASSERT_EQ(bucket_->DelWatch(&watch), 0);
}

// The last pass ends the storing transaction's registration of each
// object and leaves the descriptor's section: a descriptor nobody else
// holds goes, one another transaction is registered with stays, with that
// transaction's record only, and free for the next thread to enter.
TEST_F(UpdateOps, TheLastPassLeavesEachDescriptorAndKeepsOneAnotherTransactionHolds) {
  ASSERT_EQ(Store(1, 10, 0), 0);
  ASSERT_EQ(Store(1, 11, 0), 0);
  NxRef held = Ref(cls_, 11);
  NxObjDesc* theirs = nullptr;
  ASSERT_GE(Objects()->RegisterClient(&other_.resource, nullptr, nullptr, held, theirs, nullptr,
                                      nullptr, NxACC_READ, 0, 1, 0, 0, bucket_, nullptr),
            0);
  ASSERT_GE(CommitOutermost(), 0);
  EXPECT_EQ(ops_.GetNum(), 0u);
  ASSERT_EQ(Objects()->Count(), 1u);
  NxObjDesc* found = nullptr;
  ASSERT_GE(Objects()->SearchInfo(held, found, nullptr), 0);
  ASSERT_EQ(found, theirs);
  NxObjectDesc* root = found->GetRoot();
  EXPECT_TRUE(root->critSect.IsAvail()) << "the section was left held";
  EXPECT_EQ(root->FindClientInfo(&t_.txn), nullptr);
  EXPECT_NE(root->FindClientInfo(&other_.txn), nullptr);
  ASSERT_GE(root->BeginCritical(nullptr, -1, 0), 0);
  (void)root->ExitCritical(nullptr, 0);  // entered just above
  EXPECT_GE(Objects()->UnregisterClient(found, &other_.resource, nullptr, nullptr, 0, 1, 0), 0);
  EXPECT_EQ(Objects()->Count(), 0u);
}

TEST_F(UpdateOps, TransactionsOfEverySizeQueueInOrderOneAfterAnother) {
  // One list serves the resource's transactions one after another: large
  // ones grow it in steps, an emptied list keeps its slots for the next,
  // one past what it keeps gives them back. Each transaction must see its
  // own operations alone, in queue order, each holding one link on its
  // record.
  struct Case {
    u32 stores;
    bool abort;
  };
  const Case cases[] = {{300, false}, {2, false}, {300, true}, {1, false},
                        {16500, false}, {3, true}, {70, false}};
  u32 next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stores) + (c.abort ? " aborted" : " committed"));
    base_.admin.changes.clear();
    records_.clear();
    std::string expected;
    for (u32 i = 0; i < c.stores; ++i, ++next) {
      ASSERT_EQ(Store(1, next, 0), 0);
      expected += "s" + std::to_string(next) + " ";
    }
    ASSERT_EQ(ops_.GetNum(), c.stores);
    for (const auto& record : records_) ASSERT_EQ(record->info.GetLinkCount(), 1u);
    if (c.abort) {
      EXPECT_EQ(ops_.Abort(&t_.resource, 0), 0);
      EXPECT_EQ(Changes(), "");
    } else {
      EXPECT_EQ(CommitOutermost(), 0);
      EXPECT_EQ(Changes(), expected);
    }
    EXPECT_EQ(ops_.GetNum(), 0u);
    EXPECT_EQ(ops_.GetOp(0), nullptr);
    EXPECT_EQ(Objects()->Count(), 0u);
  }
}

TEST_F(UpdateOps, AnOfferedRecordGoesToItsOperationOnTheBuffersOwnLink) {
  // A buffer that ends with its store offers its link: the queued
  // operation holds the record on that link and the buffer is left
  // without it. A buffer its caller keeps shares the record on a second
  // link. Either way the operation names the record's descriptor and the
  // commit writes that record.
  struct Case {
    bool offered;
    u16 isNew;
  };
  const Case cases[] = {{true, 1}, {true, 0}, {false, 1}, {false, 0}};
  u32 id = 1;
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered ? "offered" : "kept") + (c.isNew != 0 ? " new" : ""));
    Record* record = NewRecord();
    (void)record->info.nts_IncrementLinkCount();  // the caller's registration
    if (c.offered) record->buffer.OfferLink();
    ASSERT_EQ(Store(1, id, c.isNew, record), 0);
    auto* op = static_cast<NxStoreDeleteOp*>(ops_.GetOp(ops_.GetNum() - 1));
    ASSERT_NE(op->GetBuffer(), nullptr);
    EXPECT_EQ(op->GetBuffer()->GetBufInfo(), &record->info);
    EXPECT_FALSE(op->GetBuffer()->LinkOffered());
    EXPECT_EQ(record->info.GetObjDesc(), op->GetObjDesc());
    EXPECT_EQ(record->buffer.GetBufInfo(), c.offered ? nullptr : &record->info);
    EXPECT_EQ(record->info.GetLinkCount(), c.offered ? 1u : 2u);
    expected += "s" + std::to_string(id) + (c.isNew != 0 ? "+ " : " ");
    ++id;
  }
  EXPECT_EQ(CommitOutermost(), 0);
  EXPECT_EQ(Changes(), expected);
  ASSERT_EQ(base_.admin.changes.size(), records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    EXPECT_EQ(base_.admin.changes[i].record, &records_[i]->info) << i;
  }
}

TEST_F(UpdateOps, RecordOperationsComeFromBlocksOf128Slots) {
  for (u32 id = 1; id <= 128; ++id) {
    NxRef ref = Ref(cls_, id);
    ASSERT_EQ(ops_.StoreObject(1, bucket_, nullptr, ref, nullptr, 0), 0);
  }
  EXPECT_EQ(ops_.GetPoolBlockCount(), 1u);
  NxRef last = Ref(cls_, 129);
  ASSERT_EQ(ops_.StoreObject(1, bucket_, nullptr, last, nullptr, 0), 0);
  EXPECT_EQ(ops_.GetPoolBlockCount(), 2u);
  // Slots given back are used again before a block is added.
  EXPECT_EQ(ops_.Abort(&t_.resource, 0), 0);
  for (u32 id = 1; id <= 200; ++id) {
    NxRef ref = Ref(cls_, id);
    ASSERT_EQ(ops_.StoreObject(1, bucket_, nullptr, ref, nullptr, 0), 0);
  }
  EXPECT_EQ(ops_.GetPoolBlockCount(), 2u);
}

}  // namespace
}  // namespace nxtest

namespace nxtest {
namespace {

// Re-moding: an object's depth locks reach the sub-objects a store adds
// and leave those it drops.
class ReModing : public UpdateOps {
 protected:
  ReModing() {
    depend_.SetMemberName(NxString("owned"));
    depend_.SetModifier(NxDEPENDQUALIFIER);
    plain_.SetMemberName(NxString("friend"));
  }
  // The object, locked with the depth by the transaction, marked as having
  // sub-objects.
  NxObjDesc* LockedObject(u32 id, NxDepthMode depth) {
    NxRef ref = Ref(cls_, id);
    NxObjDesc* desc = nullptr;
    NxLockDesc lock(NxLockSpec(NxLK_READvWRITE, depth), &t_.txn, NxLK_NO_CLIENT, nullptr);
    EXPECT_GE(Objects()->RegisterClient(&t_.resource, nullptr, nullptr, ref, desc, &lock, nullptr,
                                        NxACC_READ, 0, 1, 0, 0, bucket_, nullptr),
              0);
    desc->flags = static_cast<u16>(desc->flags | NxOD_HAS_SUBOBJECTS);
    return desc;
  }
  // Sub-objects: 'd' through a depending member, 'p' a plain member, 'o'
  // without member (on demand).
  void Fill(NxSubObjQueue& queue, const std::vector<std::pair<char, u32>>& entries) {
    NxSubObjQueuePosition pos;
    ASSERT_EQ(queue.InitW(cls_, &pos), 0);
    for (const auto& [kind, id] : entries) {
      NxMember* member = kind == 'd' ? static_cast<NxMember*>(&depend_)
                                     : kind == 'p' ? static_cast<NxMember*>(&plain_) : nullptr;
      ASSERT_EQ(queue.SetNextEntry(pos, member, Ref(cls_, id)), 0);
    }
  }
  bool Locked(u32 id) {
    NxObjDesc* desc = nullptr;
    if (Objects()->SearchInfo(Ref(cls_, id), desc, nullptr) != 0) return false;
    return desc->GetRoot()->HasLocks();
  }

  NxTypeMember depend_;
  NxTypeMember plain_;
};

TEST_F(ReModing, EachDepthFollowsItsKindOfSubObject) {
  struct Case {
    NxDepthMode depth;
    std::vector<u32> reached;
  };
  const Case cases[] = {
      {NxSHALLOW, {21}}, {NxNO_ONDEMAND, {21, 22}}, {NxDEEP, {21, 22, 23}}};
  u32 object = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    base_.admin.lockWatched.clear();
    NxObjDesc* desc = LockedObject(++object, c.depth);
    NxSubObjQueue added;
    NxSubObjQueue dropped;
    Fill(added, {{'d', 21}, {'p', 22}, {'o', 23}});
    EXPECT_EQ(bucket_->ReMode(&t_.resource, desc, added, dropped, nullptr), 0);
    EXPECT_EQ(base_.admin.lockWatched, c.reached);
    EXPECT_NE(desc->flags & NxOD_STATE_1000, 0);
    EXPECT_EQ(Objects()->Clean(&t_.txn), 0);
  }
}

TEST_F(ReModing, AFailingSubObjectLockTakesBackTheOthers) {
  NxObjDesc* desc = LockedObject(30, NxDEEP);
  base_.admin.lockWatchAnswers = {{33, ERR_NX_OBJECT_LOCKED}, {32, ERR_NX_ALREADY_DELETED}};
  NxSubObjQueue added;
  NxSubObjQueue dropped;
  Fill(added, {{'d', 31}, {'p', 32}, {'o', 33}});
  EXPECT_EQ(bucket_->ReMode(&t_.resource, desc, added, dropped, nullptr), ERR_NX_OBJECT_LOCKED);
  EXPECT_FALSE(Locked(31));
  // A sub-object that is there in both queues keeps its lock.
  base_.admin.lockWatchAnswers.clear();
  Fill(added, {{'d', 31}});
  ASSERT_EQ(bucket_->ReMode(&t_.resource, desc, added, dropped, nullptr), 0);
  ASSERT_TRUE(Locked(31));
  base_.admin.lockWatched.clear();
  NxSubObjQueue same;
  Fill(same, {{'d', 31}});
  Fill(dropped, {{'d', 31}});
  EXPECT_EQ(bucket_->ReMode(&t_.resource, desc, same, dropped, nullptr), 0);
  EXPECT_TRUE(base_.admin.lockWatched.empty());
  EXPECT_TRUE(Locked(31));
}

TEST_F(ReModing, WithAStoreOpDroppedSubObjectsStayLockedUntilTheLastPass) {
  for (bool withOp : {false, true}) {
    SCOPED_TRACE(withOp);
    NxObjDesc* desc = LockedObject(40, NxDEEP);
    NxSubObjQueue added;
    NxSubObjQueue dropped;
    Fill(added, {{'d', 41}});
    ASSERT_EQ(bucket_->ReMode(&t_.resource, desc, added, dropped, nullptr), 0);
    ASSERT_TRUE(Locked(41));
    NxSubObjQueue none;
    Fill(dropped, {{'d', 41}});
    if (!withOp) {
      EXPECT_EQ(bucket_->ReMode(&t_.resource, desc, none, dropped, nullptr), 0);
      EXPECT_FALSE(Locked(41));
      EXPECT_EQ(Objects()->Clean(&t_.txn), 0);
      continue;
    }
    Record* record = NewRecord();
    NxRef ref = Ref(cls_, 40);
    ASSERT_EQ(ops_.StoreObject(1, bucket_, &record->buffer, ref, desc, 0), 0);
    auto* op = static_cast<NxStoreDeleteOp*>(ops_.GetOp(0));
    EXPECT_EQ(bucket_->ReMode(&t_.resource, desc, none, dropped, op), 0);
    op->SetDroppedSubObjects(new NxSubObjQueue(dropped));
    EXPECT_TRUE(Locked(41));
    ASSERT_EQ(ops_.Commit(&t_.resource, 0, &details_, NxDLA_COMMIT), 0);
    EXPECT_TRUE(Locked(41));
    ASSERT_GE(ops_.Commit(&t_.resource, 0, &details_, NxDLA_FINISH), 0);
    EXPECT_FALSE(Locked(41));
  }
}

// The restore itself reads lock objects of a real database (the local
// property tests); a record without the bit never looks for one.
TEST_F(ReModing, ARecordWithoutThePersistentLockBitRestoresNothing) {
  Record plain(&t_.resource);
  NxRef ref = Ref(cls_, 50);
  ASSERT_EQ(plain.info.WriteHeader(NxRecordHeader(ref, NxProperties(NxPROP_CHECK_OUT))), 12u);
  u16 keep = 0;
  EXPECT_EQ(bucket_->RestorePersistentLock(&t_.resource, ref, &plain.buffer, nullptr, nullptr, keep), 0);
  EXPECT_EQ(keep, 1);
}

}  // namespace
}  // namespace nxtest
