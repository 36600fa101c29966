// Index changes in the storage transactions of the index file: aborts give
// back entries and counts and move every version on, indexes created in an
// aborted transaction come back empty or are freed, a nested level's abort
// keeps what the outer level changed, a deleted index returns with the
// abort of its transaction, and a change that cannot begin a transaction
// fails with the manager's error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxtransres.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/index_file.h"
#include "indexservice/xobjmgr.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::Datum;
using index_test::IndexFile;

// A transaction resource whose inner steps do nothing: the context of a
// database transaction as the abort sees it.
class IdleResource : public NxTransactionResource {
 public:
  int Clean() override { return 0; }
  int _Begin() override { return 0; }
  int _Prepare2Commit() override { return 0; }
  int _Commit() override { return 0; }
  int _Abort() override { return 0; }
  int _CheckPoint() override { return 0; }
};

class DozTxnTest : public ::testing::Test {
 protected:
  // The start of every test: three entries, two of them under key 10. Counts gives the entries,
  // the entries under keys that occur more than once, and the number of such keys, so this index
  // counts 3, 2, 1.
  void SetUp() override {
    ASSERT_EQ(file->Create(), 0);
    ASSERT_EQ(file->MakeIndex("kept", kept), 0);
    ASSERT_EQ(file->Insert(kept, 10, D(1)), 0);
    ASSERT_EQ(file->Insert(kept, 10, D(2)), 0);
    ASSERT_EQ(file->Insert(kept, 20, D(3)), 0);
  }

  DOZ& doz() { return *file->doz; }
  // Reads the whole index into a map from key to data. The result code is checked with EXPECT
  // because an ASSERT cannot leave a function that returns a value.
  Contents Walk(i16 position) {
    int rc = 0;
    Contents all = file->Walk(position, rc);
    EXPECT_EQ(rc, 0);
    return all;
  }
  // Reads the version in the node cache, which can differ from the one in the slot while a
  // transaction runs. The index must be open, since the call goes through the slot's tree.
  u32 CacheVersion(i16 position) {
    return doz().slots[position].tree->indexMgr->nodeCache.GetTreeVersion(file->ctx);
  }
  // Drops what is held in memory, so that later checks see what the file holds. Of the indexes
  // only "kept" is opened again, and its position is set anew.
  void Reopen() {
    file->Close();
    ASSERT_EQ(file->Open(), 0);
    ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  }

  // What SetUp inserted, and what "kept" must hold again after an abort.
  const Contents initial{{10, {1, 2}}, {20, {3}}};
  NxTempDir dir;
  std::unique_ptr<IndexFile> file = std::make_unique<IndexFile>(dir.File("objects.idx"));
  i16 kept = -1;
};

TEST_F(DozTxnTest, AnAbortGivesBackEntriesAndCountsAndMovesTheVersionOn) {
  const std::vector<u32> counts = file->Counts(kept);
  const u32 before = doz().slots[kept].treeVersion;
  // The stored bytes of the header, compared after the abort.
  const std::vector<u8> header = file->Record(doz().headerRecord);
  ASSERT_EQ(file->Begin(), 1);
  ASSERT_EQ(file->Insert(kept, 10, D(4)), 0);
  ASSERT_EQ(file->Insert(kept, 30, D(5)), 0);
  ASSERT_EQ(file->Remove(kept, 20, D(3)), 0);
  ASSERT_EQ(Walk(kept), (Contents{{10, {1, 2, 4}}, {30, {5}}}));
  // Key 10 now has three data and key 30 one: 4 entries, 3 of them under a repeated key, 1 such
  // key.
  EXPECT_EQ(file->Counts(kept), (std::vector<u32>{4, 3, 1}));
  const u32 inside = CacheVersion(kept);
  ASSERT_GE(file->Abort(), 0);
  EXPECT_EQ(Walk(kept), initial);
  EXPECT_EQ(file->Counts(kept), counts);
  const u32 after = doz().slots[kept].treeVersion;
  EXPECT_GT(after, before);
  // The version must pass the one used inside the transaction, not return to the old one. A cursor
  // placed during the transaction would otherwise find its version again and trust a position in
  // nodes that the abort has put back.
  EXPECT_GT(after, inside);
  EXPECT_EQ(CacheVersion(kept), after);
  // The abort raises the version in memory alone; the header record has the bytes it had before
  // the transaction.
  EXPECT_EQ(file->Record(doz().headerRecord), header);
  EXPECT_EQ(doz().CheckTree(file->ctx, kept), 0);
  Reopen();
  EXPECT_EQ(Walk(kept), initial);
  EXPECT_EQ(file->Counts(kept), counts);
}

TEST_F(DozTxnTest, AnIndexCreatedInAnAbortedTransactionComesBackEmptyOnlyForAResourceThatMayWrite) {
  struct Case {
    const char* context;
    bool resource;
    u16 accessMode;
    bool back;
  } cases[] = {
      {"no resource", false, 0, false},
      {"a reading resource", true, NxOPEN_READ, false},
      {"a writing resource", true, NxOPEN_RW, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    IdleResource resource;
    resource.SetOpenAccessMode(c.accessMode);
    // The context decides what the abort does with a new index. The cast gives both arms of the
    // choice the same pointer type.
    file->ctx = c.resource ? static_cast<NxTransactionContext*>(&resource) : &file->plainContext;
    ASSERT_EQ(file->Begin(), 1);
    i16 made = -1;
    ASSERT_EQ(file->MakeIndex("fresh", made), 0);
    const u16 number = doz().slots[made].indexNumber;
    ASSERT_EQ(file->Insert(made, 5, D(7)), 0);
    ASSERT_EQ(file->Insert(kept, 40, D(8)), 0);
    ASSERT_GE(file->Abort(), 0);
    EXPECT_EQ(Walk(kept), initial) << "the index open before stays as it was";
    doz_stat_t status;
    ASSERT_EQ(doz().Status(&status), 0);
    // With a resource that may write, the index is built again in its slot with its number and
    // name but without the entry inserted before the abort. Its version lies above 1, the start of
    // a new index.
    if (c.back) {
      ASSERT_NE(doz().slots[made].tree, nullptr);
      EXPECT_EQ(doz().slots[made].indexNumber, number);
      EXPECT_STREQ(doz().slots[made].name, "fresh");
      EXPECT_TRUE(Walk(made).empty());
      EXPECT_EQ(file->Counts(made), (std::vector<u32>{0, 0, 0}));
      EXPECT_GT(doz().slots[made].treeVersion, 1u);
      EXPECT_EQ(status.openIndexCount, 2);
      EXPECT_EQ(doz().CheckTree(file->ctx, made), 0);
      // The returned index must be usable and not just listed: this entry is made after the abort
      // and has to be there when the file is opened again.
      ASSERT_EQ(file->Insert(made, 6, D(9)), 0);
      // The resource lives for one round of the loop, so the file must go back to its own context
      // before the round ends. The other branch and the end of the loop do the same.
      file->ctx = &file->plainContext;
      Reopen();
      i16 again = -1;
      ASSERT_EQ(file->OpenIndex("fresh", again), 0);
      EXPECT_EQ(doz().slots[again].indexNumber, number);
      EXPECT_EQ(Walk(again), (Contents{{6, {9}}}));
      i16 gone = again;
      ASSERT_EQ(doz().ImDelete(file->ctx, &gone), 0);
    } else {
      EXPECT_EQ(doz().slots[made].tree, nullptr);
      EXPECT_EQ(doz().slots[made].indexNumber, 0) << "the slot is free";
      // Counts "kept" alone; the aborted index no longer holds a slot, and its name is gone from
      // the dictionary as well.
      EXPECT_EQ(status.openIndexCount, 1);
      file->ctx = &file->plainContext;
      i16 none = -1;
      EXPECT_EQ(file->OpenIndex("fresh", none), ERR_IDX_NO_SUCH_INDEX);
    }
    file->ctx = &file->plainContext;
  }
}

TEST_F(DozTxnTest, AnIndexOnlyOpenedInAnAbortedTransactionStaysOpen) {
  // The close comes before the transaction, so the slot has no tree when the storage transaction
  // starts and gets one inside it. The index itself is older than the transaction, so the abort
  // takes back the entry for key 30 but not the open.
  ASSERT_EQ(doz().ImClose(file->ctx, &kept), 0);
  ASSERT_EQ(file->Begin(), 1);
  ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  ASSERT_EQ(file->Insert(kept, 30, D(4)), 0);
  ASSERT_GE(file->Abort(), 0);
  ASSERT_NE(doz().slots[kept].tree, nullptr);
  EXPECT_EQ(Walk(kept), initial);
  EXPECT_EQ(file->Counts(kept), (std::vector<u32>{3, 2, 1}));
}

TEST_F(DozTxnTest, AClosedIndexKeepsItsCountsAndVersionThroughAnAbort) {
  i16 other = -1;
  ASSERT_EQ(file->MakeIndex("other", other), 0);
  const u32 version = CacheVersion(kept);
  // The inserts of SetUp have moved the version past 1. Without that, an index that wrongly
  // started over at 1 would still pass the comparison at the end.
  ASSERT_GT(version, 1u);
  ASSERT_EQ(doz().ImClose(file->ctx, &kept), 0);
  ASSERT_EQ(file->Begin(), 1);
  ASSERT_EQ(file->Insert(other, 1, D(1)), 0);
  ASSERT_GE(file->Abort(), 0);
  ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  EXPECT_GE(CacheVersion(kept), version) << "cursors of the earlier open place themselves again";
  EXPECT_EQ(file->Counts(kept), (std::vector<u32>{3, 2, 1}));
  EXPECT_EQ(Walk(kept), initial);
}

TEST_F(DozTxnTest, ANestedLevelEndsWithoutLosingTheOuterLevelsChanges) {
  for (bool commitInner : {false, true}) {
    SCOPED_TRACE(commitInner ? "inner level committed" : "inner level aborted");
    ASSERT_EQ(file->Begin(), 1);
    ASSERT_EQ(file->Insert(kept, 10, D(4)), 0);
    ASSERT_EQ(file->Insert(kept, 30, D(5)), 0);
    // Begin(1) starts a level of its own and returns the new depth 2. The matching Commit(1) or
    // Abort(1) ends that level alone and returns 1, the level still open.
    ASSERT_EQ(file->Begin(1), 2);
    ASSERT_EQ(file->Insert(kept, 10, D(6)), 0);
    // The inner level removes an entry that the outer level added and has not committed. An inner
    // abort must therefore bring back key 30 with datum 5 from the outer level's state, not from
    // the file as it was before both.
    ASSERT_EQ(file->Remove(kept, 30, D(5)), 0);
    ASSERT_EQ(file->Insert(kept, 50, D(7)), 0);
    ASSERT_EQ(commitInner ? file->Commit(1) : file->Abort(1), 1);
    const Contents expected = commitInner ? Contents{{10, {1, 2, 4, 6}}, {20, {3}}, {50, {7}}}
                                          : Contents{{10, {1, 2, 4}}, {20, {3}}, {30, {5}}};
    // Inner committed: key 10 has four data, keys 20 and 50 one each, so 6, 4, 1. Inner aborted:
    // key 10 has three data, keys 20 and 30 one each, so 5, 3, 1.
    const std::vector<u32> counts = commitInner ? std::vector<u32>{6, 4, 1} : std::vector<u32>{5, 3, 1};
    EXPECT_EQ(Walk(kept), expected);
    EXPECT_EQ(file->Counts(kept), counts);
    ASSERT_GE(file->Commit(), 0);
    EXPECT_EQ(doz().CheckTree(file->ctx, kept), 0);
    Reopen();
    EXPECT_EQ(Walk(kept), expected);
    EXPECT_EQ(file->Counts(kept), counts);
    // Back to the start for the next round.
    for (const auto& [key, data] : expected) {
      for (u64 d : data) {
        // Keeps the three entries of SetUp, whose data are 1 to 3 under keys 10 and 20. Datum 4
        // under key 10 goes by its number, datum 5 under key 30 by its key.
        if (initial.count(key) == 0 || d > 3) {
          ASSERT_EQ(file->Remove(kept, key, D(d)), 0);
        }
      }
    }
    ASSERT_EQ(Walk(kept), initial);
  }
}

TEST_F(DozTxnTest, AnIndexCreatedInAnAbortedNestedLevelIsGone) {
  ASSERT_EQ(file->Begin(), 1);
  i16 outer = -1;
  ASSERT_EQ(file->MakeIndex("outer", outer), 0);
  ASSERT_EQ(file->Insert(outer, 1, D(1)), 0);
  ASSERT_EQ(file->Begin(1), 2);
  i16 inner = -1;
  ASSERT_EQ(file->MakeIndex("inner", inner), 0);
  ASSERT_EQ(file->Insert(inner, 2, D(2)), 0);
  // Ends the inner level alone: its new index goes, slot and dictionary name included, while
  // "outer", made one level further out, stays open with its entry.
  ASSERT_EQ(file->Abort(1), 1);
  EXPECT_EQ(doz().slots[inner].tree, nullptr);
  EXPECT_EQ(doz().slots[inner].indexNumber, 0) << "the inner level's index is gone";
  i16 none = -1;
  EXPECT_EQ(file->OpenIndex("inner", none), ERR_IDX_NO_SUCH_INDEX);
  EXPECT_EQ(Walk(kept), initial);
  EXPECT_EQ(Walk(outer), (Contents{{1, {1}}}));
  doz_stat_t status;
  ASSERT_EQ(doz().Status(&status), 0);
  // Two indexes remain, "kept" and "outer", and both are open.
  EXPECT_EQ(status.indexCount, 2);
  EXPECT_EQ(status.openIndexCount, 2);
  ASSERT_GE(file->Commit(), 0);
  Reopen();
  EXPECT_EQ(Walk(kept), initial);
  ASSERT_EQ(file->OpenIndex("outer", outer), 0);
  EXPECT_EQ(Walk(outer), (Contents{{1, {1}}}));
  EXPECT_EQ(file->OpenIndex("inner", none), ERR_IDX_NO_SUCH_INDEX);
  EXPECT_EQ(doz().CheckTree(file->ctx, outer), 0);
}

TEST_F(DozTxnTest, ADeletedIndexReturnsWithTheAbortOfItsTransaction) {
  i16 other = -1;
  ASSERT_EQ(file->MakeIndex("other", other), 0);
  ASSERT_EQ(file->Insert(other, 1, D(1)), 0);
  ASSERT_EQ(file->Begin(), 1);
  // A copy, since a delete that succeeds sets the position it is given to -1.
  i16 gone = kept;
  ASSERT_EQ(doz().ImDelete(file->ctx, &gone), 0);
  EXPECT_EQ(gone, -1);
  ASSERT_GE(file->Abort(), 0);
  // The abort brings the index back into the file, but it has to be opened again before it can be
  // read.
  ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  EXPECT_EQ(Walk(kept), initial);
  EXPECT_EQ(file->Counts(kept), (std::vector<u32>{3, 2, 1}));
  EXPECT_EQ(doz().CheckTree(file->ctx, kept), 0);
  // Committed, the delete frees the slot for the next index, which gets
  // a number of its own.
  const u16 number = doz().slots[kept].indexNumber;
  const i16 at = kept;
  ASSERT_EQ(doz().ImDelete(file->ctx, &kept), 0);
  i16 next = -1;
  ASSERT_EQ(file->MakeIndex("next", next), 0);
  // The slot is used again but the number is not, so what still carries the old number cannot be
  // taken for the new index.
  EXPECT_EQ(next, at);
  EXPECT_NE(doz().slots[next].indexNumber, number);
  file->Close();
  ASSERT_EQ(file->Open(), 0);
  EXPECT_EQ(file->OpenIndex("kept", kept), ERR_IDX_NO_SUCH_INDEX);
  ASSERT_EQ(file->OpenIndex("other", other), 0);
  EXPECT_EQ(Walk(other), (Contents{{1, {1}}}));
}

// A file transaction manager that refuses new transactions once told to.
class RefusingManager : public FileTransactionManager {
 public:
  // Once refuse is set, the error comes back before the base class is called, so no level is
  // opened. Until then the manager works as usual, which lets the test open the file and the index
  // first.
  int Begin(NxTransactionContext* context, int push, int user) override {
    if (refuse) return ERR_NX_TRANSACTION_DIFFERENT;
    return FileTransactionManager::Begin(context, push, user);
  }
  bool refuse = false;
};

TEST_F(DozTxnTest, AChangeThatCannotBeginAStorageTransactionFailsWithTheManagersError) {
  file->Close();
  {
    RefusingManager refusing;
    refusing.RecoveryFileNameEx(file->path.c_str(), 1, 1, nullptr);
    // Declared after the manager it uses, so it is destroyed first.
    DOZ other(nullptr);
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    u16 count = 0;
    ASSERT_EQ(other.Open(file->path.c_str(), param, &count, &file->tm, &refusing, nullptr, nullptr), 0);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    ASSERT_EQ(other.SetCallback(nullptr), 0);
    u16 members = 0;
    ASSERT_EQ(other.ImOpen(file->ctx, 0, "kept", members, nullptr, &kept, 11), 0);
    refusing.refuse = true;
    std::vector<u8> key = file->Key(10);
    Datum datum = D(9);
    // Insert, the delete through a search, ImCreate and ImDelete each need a storage transaction
    // of their own here, as none is open. Each must return the manager's error unchanged and do
    // nothing else.
    EXPECT_EQ(other.Insert(file->ctx, kept, nullptr, 4, key.data(), 14, datum.data()), ERR_NX_TRANSACTION_DIFFERENT);
    mimcru_t cursor;
    u8 length = 14;
    EXPECT_EQ(other._SearchData(file->ctx, kept, &cursor, 4, key.data(), &length, datum.data(), IM_SEARCH_DELETE, 0, 0),
              ERR_NX_TRANSACTION_DIFFERENT);
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    i16 made = 0;
    EXPECT_EQ(other.ImCreate(file->ctx, "new", 400, 55, 0, 14, 1, &member, &made, 11), ERR_NX_TRANSACTION_DIFFERENT);
    // A failed create sets the position to -1, although it was 0 before the call.
    EXPECT_EQ(made, -1);
    i16 gone = kept;
    EXPECT_EQ(other.ImDelete(file->ctx, &gone), ERR_NX_TRANSACTION_DIFFERENT);
    // A failed delete leaves the position as it was, unlike one that succeeds, so the index can
    // still be used through it.
    EXPECT_EQ(gone, kept);
    u32 dupKeys = 0, dupEntries = 0;
    // Counting changes nothing and needs no transaction, so it works while the manager refuses.
    // The 3 shows that neither the insert nor the delete got through.
    EXPECT_EQ(other.NumberOfEntries(file->ctx, kept, dupKeys, dupEntries), 3);
    other.Close();
  }
  file->Close();  // a new manager after the other one's end
  ASSERT_EQ(file->Open(), 0);
  ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  EXPECT_EQ(Walk(kept), initial);
}

TEST_F(DozTxnTest, EveryOpenIndexWritesItsNodesAtCommitHoweverItsSlotGotItsTree) {
  // "second" and "kept" are closed through a committed transaction, so
  // their slots held no tree when it started; they are opened again, the
  // lowest slot last, and "third" is created inside the next transaction.
  i16 second = -1, third = -1;
  ASSERT_EQ(file->MakeIndex("second", second), 0);
  ASSERT_EQ(doz().ImClose(file->ctx, &second), 0);
  ASSERT_EQ(doz().ImClose(file->ctx, &kept), 0);
  i16 other = -1;
  ASSERT_EQ(file->MakeIndex("other", other), 0);
  ASSERT_EQ(file->Begin(), 1);
  // This transaction runs while the slots of "second" and "kept" hold no tree. What it remembers
  // about open indexes must not be carried into the next one, where both slots are filled again.
  ASSERT_EQ(file->Insert(other, 1, D(1)), 0);
  ASSERT_GE(file->Commit(), 0);
  ASSERT_EQ(file->OpenIndex("second", second), 0);
  ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  ASSERT_EQ(file->Begin(), 1);
  ASSERT_EQ(file->MakeIndex("third", third), 0);
  Contents keptWant = initial, secondWant, thirdWant;
  // The three indexes get separate key ranges: 101 to 140, 1 to 40, and -1 to -40, with data 101
  // to 140 in each. None of the new keys meets 10 or 20 in "kept", so its duplicate counts stay at
  // 2 and 1.
  for (i32 k = 1; k <= 40; ++k) {
    const u64 n = 100 + static_cast<u64>(k);
    ASSERT_EQ(file->Insert(kept, 100 + k, D(n)), 0);
    ASSERT_EQ(file->Insert(second, k, D(n)), 0);
    ASSERT_EQ(file->Insert(third, -k, D(n)), 0);
    keptWant[100 + k] = {n};
    secondWant[k] = {n};
    thirdWant[-k] = {n};
  }
  ASSERT_GE(file->Commit(), 0);
  for (const i16 at : {kept, second, third, other}) {
    // A node still marked as changed after the commit would be missing from the file, even though
    // a walk through the cache would show its entries.
    EXPECT_FALSE(doz().slots[at].tree->indexMgr->nodeCache.HasDirtyNodes()) << "slot " << at;
  }
  file->Close();
  ASSERT_EQ(file->Open(), 0);
  ASSERT_EQ(file->OpenIndex("kept", kept), 0);
  ASSERT_EQ(file->OpenIndex("second", second), 0);
  ASSERT_EQ(file->OpenIndex("third", third), 0);
  EXPECT_EQ(Walk(kept), keptWant);
  EXPECT_EQ(Walk(second), secondWant);
  EXPECT_EQ(Walk(third), thirdWant);
  // The 3 entries of SetUp and the 40 new ones make 43.
  EXPECT_EQ(file->Counts(kept), (std::vector<u32>{43, 2, 1}));
  EXPECT_EQ(file->Counts(second), (std::vector<u32>{40, 0, 0}));
  EXPECT_EQ(file->Counts(third), (std::vector<u32>{40, 0, 0}));
}

}  // namespace
