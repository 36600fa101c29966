// The index file manager of the service: where a change goes, nested
// levels of the overlays, uniqueness in the transaction's view, the merged
// order of the two sides, deleting searches, counting, and the overlays of
// an index that goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxtxnmodel.h"
#include "indexservice/dupnode.h"
#include "indexservice/index_codes.h"
#include "indexservice/pseudo_index.h"
#include "indexservice/test/overlay_fixture.h"
#include "nxcore/inc/nxadmin.h"
#include "storage/test/storage_test_util.h"

namespace {

using overlay_test::Entries;
using overlay_test::Entry;
using overlay_test::EntryOf;
using overlay_test::FakeResource;
using overlay_test::OverlayFile;
using overlay_test::RunningNumber;

constexpr u8 kEqualData = IDX_FLAG_DUPLICATES | IDX_FLAG_EQUAL_DATA;

class TransactionDozTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeFile("overlay.idx"); }

  void MakeFile(const std::string& name) {
    file = std::make_unique<OverlayFile>(dir.File(name));
    ASSERT_EQ(file->Create(), 0);
    ASSERT_EQ(file->MakeIndex("unique", unique, 0), 0);
    ASSERT_EQ(file->MakeIndex("dups", dups, IDX_FLAG_DUPLICATES), 0);
    ASSERT_EQ(file->MakeIndex("equal", equal, kEqualData), 0);
    mine.SetLevel(1);
    other.SetLevel(1);
  }

  // The index file as it stands, read outside every transaction.
  Entries FileOf(i16 index) {
    int rc = 0;
    Entries all = file->Walk(&file->plain, index, rc);
    EXPECT_EQ(rc, 0);
    return all;
  }
  Entries ViewOf(NxTransactionContext* ctx, i16 index) {
    int rc = 0;
    Entries all = file->Walk(ctx, index, rc);
    EXPECT_EQ(rc, 0);
    return all;
  }
  // The backward walk, turned round so that it reads as the forward one.
  Entries BackOf(NxTransactionContext* ctx, i16 index) {
    int rc = 0;
    Entries all = file->Walk(ctx, index, rc, true);
    EXPECT_EQ(rc, 0);
    return Entries(all.rbegin(), all.rend());
  }
  void Fill(i16 index, const Entries& entries) {
    for (const Entry& e : entries) ASSERT_EQ(file->Insert(&file->plain, index, e.first, e.second), 0);
  }
  // Ends a level of the resource the way the kernel does: the level is
  // lowered first.
  int EndLevel(FakeResource& r, bool commit) {
    r.SetLevel(r.GetLevel() - 1);
    return commit ? file->tdoz->Commit(&r) : file->tdoz->Abort(&r);
  }

  NxTempDir dir;
  std::unique_ptr<OverlayFile> file;
  i16 unique = -1, dups = -1, equal = -1;
  FakeResource mine, other;
};

// ---- where a change goes ----

struct RouteCase {
  const char* name;
  u16 shadow;
  int level;
  bool disabled;
  bool reachesFile;  // the index file changes at once
  bool seenByOwnView;
};

TEST_F(TransactionDozTest, ChangesGoToTheFileTheOverlayOrNowhere) {
  const RouteCase cases[] = {
      {"outside every level", 1, 0, false, true, true},
      {"shadow form", 1, 1, false, false, true},
      {"batch form", 0, 1, false, true, true},
      {"shadow indexes disabled", 1, 1, true, false, false},
  };
  i32 key = 100;
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    key += 10;
    ASSERT_EQ(file->Insert(&file->plain, dups, key, 1), 0);
    FakeResource r(c.shadow);
    r.SetLevel(c.level);
    if (c.disabled) {
      ASSERT_EQ(r.ModifyModelDesc(NX_TXN_PROPS_NO_SHADOW, 0), 0);
    }
    const Entries before = FileOf(dups);

    EXPECT_EQ(file->Insert(&r, dups, key + 1, 2), 0);
    EXPECT_EQ(file->Remove(&r, dups, key, 1), 0);

    const Entries fileNow = FileOf(dups);
    Entries changed = before;
    std::erase(changed, Entry{key, 1});
    changed.push_back({key + 1, 2});
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(fileNow, c.reachesFile ? changed : before);
    EXPECT_EQ(ViewOf(&r, dups), c.seenByOwnView ? changed : before);
    // Another transaction sees the file alone.
    EXPECT_EQ(ViewOf(&other, dups), fileNow);
    EXPECT_EQ(r.registrations > 0, c.shadow == 1 && c.level > 0 && !c.disabled);
    (void)file->tdoz->DelTransaction(&r);
  }
}

TEST_F(TransactionDozTest, OverlaysAreKeyedByTheTransactionNotTheAddress) {
  auto gone = std::make_unique<FakeResource>();
  gone->SetLevel(1);
  ASSERT_EQ(file->Insert(gone.get(), dups, 5, 5), 0);
  gone.reset();  // never cleaned: its overlays stay listed
  FakeResource next;
  next.SetLevel(1);
  EXPECT_EQ(ViewOf(&next, dups), Entries{});
  EXPECT_EQ(file->Count(&next, dups), 0);
}

TEST_F(TransactionDozTest, DelTransactionForgetsTheOverlaysAndTheSlot) {
  ASSERT_EQ(file->Insert(&mine, dups, 5, 5), 0);
  EXPECT_NE(mine.GetIndexServiceSlot(), nullptr);
  EXPECT_GT(file->tdoz->NumberOfIndexes(&mine), dups);
  EXPECT_EQ(file->tdoz->DelTransaction(&mine), 0);
  EXPECT_EQ(mine.GetIndexServiceSlot(), nullptr);
  EXPECT_EQ(file->tdoz->NumberOfIndexes(&mine), kTransIndexesNone);
  EXPECT_EQ(file->tdoz->GetPseudoIndexCritSect(&mine), nullptr);
  EXPECT_EQ(file->tdoz->DelTransaction(&mine), kTransIndexesNone);
  EXPECT_EQ(ViewOf(&mine, dups), Entries{});
}

// The look-up of a transaction's overlays starts with the one found last:
// each way its overlays go must take that one with them, or the next call
// would read freed overlays (AddressSanitizer) or see the old entries.
TEST_F(TransactionDozTest, TheTransactionFoundLastGoesWithItsOverlays) {
  enum class Drop { kForgotten, kFileReopened };
  struct Case {
    const char* name;
    Drop drop;
  };
  const Case cases[] = {
      {"its overlays forgotten", Drop::kForgotten},
      {"the file closed and opened again", Drop::kFileReopened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(file->Insert(&mine, dups, 5, 5), 0);
    // Another transaction's look-up in between, then mine's again: both
    // are found, each with its own overlay.
    ASSERT_EQ(file->Insert(&other, dups, 7, 7), 0);
    ASSERT_EQ(ViewOf(&mine, dups), (Entries{{5, 5}}));
    if (c.drop == Drop::kForgotten) {
      EXPECT_EQ(file->tdoz->DelTransaction(&mine), 0);
    } else {
      file->Close();
      ASSERT_EQ(file->Open(), 0);
      ASSERT_EQ(file->OpenIndex("dups", dups), 0);
    }
    EXPECT_EQ(ViewOf(&mine, dups), Entries{});
    EXPECT_EQ(file->Count(&mine, dups), 0);
    ASSERT_EQ(file->Insert(&mine, dups, 6, 6), 0);
    EXPECT_EQ(ViewOf(&mine, dups), (Entries{{6, 6}}));
    EXPECT_EQ(FileOf(dups), Entries{});
    EXPECT_EQ(file->tdoz->DelTransaction(&mine), 0);
    (void)file->tdoz->DelTransaction(&other);  // gone already after the reopen
    EXPECT_EQ(ViewOf(&other, dups), Entries{});
  }
}

// ---- nesting ----

TEST_F(TransactionDozTest, AnInsertCommittedToTheOuterLevelGoesWithItsAbort) {
  mine.SetLevel(2);
  ASSERT_EQ(file->Insert(&mine, dups, 7, 70), 0);
  ASSERT_EQ(EndLevel(mine, true), 0);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{7, 70}}));
  // A deeper level that aborts leaves the committed insert alone.
  mine.SetLevel(2);
  ASSERT_EQ(file->Insert(&mine, dups, 8, 80), 0);
  ASSERT_EQ(EndLevel(mine, false), 0);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{7, 70}}));
  mine.SetLevel(1);
  ASSERT_EQ(EndLevel(mine, false), 0);
  mine.SetLevel(1);
  EXPECT_EQ(ViewOf(&mine, dups), Entries{});
  EXPECT_EQ(FileOf(dups), Entries{});
}

TEST_F(TransactionDozTest, AFileEntryReinsertedAtADeeperLevelThatAbortsIsDeletedAgain) {
  Fill(dups, {{3, 30}, {4, 40}});
  ASSERT_EQ(file->Remove(&mine, dups, 3, 30), 0);
  mine.SetLevel(2);
  ASSERT_EQ(file->Insert(&mine, dups, 3, 30), 0);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{3, 30}, {4, 40}}));
  ASSERT_EQ(EndLevel(mine, false), 0);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{4, 40}}));
  EXPECT_EQ(file->Count(&mine, dups), 1);
  ASSERT_EQ(EndLevel(mine, false), 0);
  mine.SetLevel(1);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{3, 30}, {4, 40}}));
}

TEST_F(TransactionDozTest, AnOverlayEntryDeletedAtADeeperLevelThatAbortsIsBack) {
  ASSERT_EQ(file->Insert(&mine, dups, 6, 60), 0);
  mine.SetLevel(3);
  ASSERT_EQ(file->Remove(&mine, dups, 6, 60), 0);
  ASSERT_EQ(file->Insert(&mine, dups, 6, 60), 0);
  ASSERT_EQ(file->Remove(&mine, dups, 6, 60), 0);
  EXPECT_EQ(ViewOf(&mine, dups), Entries{});
  ASSERT_EQ(EndLevel(mine, true), 0);  // level 3 into 2
  EXPECT_EQ(ViewOf(&mine, dups), Entries{});
  ASSERT_EQ(EndLevel(mine, false), 0);  // level 2 away
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{6, 60}}));
  EXPECT_EQ(file->Count(&mine, dups), 1);
}

TEST_F(TransactionDozTest, AnInsertAndADeleteAtOneLevelLeaveTheCountAsItWas) {
  Fill(dups, {{1, 10}});
  const int before = file->Count(&mine, dups);
  ASSERT_EQ(file->Insert(&mine, dups, 2, 20), 0);
  ASSERT_EQ(file->Remove(&mine, dups, 2, 20), 0);
  EXPECT_EQ(file->Count(&mine, dups), before);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{1, 10}}));
}

TEST_F(TransactionDozTest, TheOutermostEndEmptiesBothOverlays) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    Fill(dups, {{1, 10}});
    mine.SetLevel(1);
    ASSERT_EQ(file->Insert(&mine, dups, 2, 20), 0);
    ASSERT_EQ(file->Remove(&mine, dups, 1, 10), 0);
    ASSERT_EQ(EndLevel(mine, commit), 0);
    PseudoIndex* pseudo = nullptr;
    IndexDeletedDozCru* deleted = nullptr;
    mine.SetLevel(1);
    ASSERT_EQ(file->tdoz->GetTransIndexes(&mine, dups, &pseudo, &deleted, kTransIndexesFindEmpty),
              kTransIndexesFound);
    EXPECT_TRUE(pseudo->IsEmpty());
    EXPECT_EQ(pseudo->NumberOfEntries(), 0u);
    EXPECT_EQ(deleted->NumberOfEntries(), 0u);
    // Empty overlays send readers to the file.
    EXPECT_EQ(file->tdoz->GetTransIndexes(&mine, dups, &pseudo, &deleted, kTransIndexesFind),
              kTransIndexesUseFile);
    EXPECT_EQ(ViewOf(&mine, dups), (Entries{{1, 10}}));
    ASSERT_EQ(file->Remove(&file->plain, dups, 1, 10), 0);
  }
}

// A transaction that ends from deep inside (the outermost end reached in
// one step) leaves no level list of either overlay behind: the next
// transaction links its entries into the same lists at every depth and
// unwinds them level by level.
TEST_F(TransactionDozTest, AnOutermostEndFromDeepLevelsLeavesNoListForTheNextTransaction) {
  constexpr int kDeepest = 6;
  Fill(dups, {{100, 1}, {101, 1}, {102, 1}, {103, 1}, {104, 1}, {105, 1}, {106, 1}});
  const Entries filed = FileOf(dups);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    // An insert and a delete of a file entry at every level down to the
    // deepest.
    for (int level = 1; level <= kDeepest; ++level) {
      mine.SetLevel(level);
      ASSERT_EQ(file->Insert(&mine, dups, level, 10), 0);
      ASSERT_EQ(file->Remove(&mine, dups, 100 + level, 1), 0);
    }
    mine.SetLevel(0);
    ASSERT_EQ(commit ? file->tdoz->Commit(&mine) : file->tdoz->Abort(&mine), 0);

    // The next transaction, at the same depths, then every level aborted.
    std::vector<Entries> views;
    Entries view = filed;
    for (int level = 1; level <= kDeepest; ++level) {
      views.push_back(view);
      mine.SetLevel(level);
      ASSERT_EQ(file->Insert(&mine, dups, 50 + level, 20), 0);
      ASSERT_EQ(file->Remove(&mine, dups, 100 + level, 1), 0);
      view.erase(std::find(view.begin(), view.end(), Entry{100 + level, 1}));
      view.push_back({50 + level, 20});
      std::sort(view.begin(), view.end());
      ASSERT_EQ(ViewOf(&mine, dups), view);
    }
    for (int level = kDeepest; level >= 1; --level) {
      SCOPED_TRACE("the end of level " + std::to_string(level));
      ASSERT_EQ(EndLevel(mine, false), 0);
      if (level > 1) {
        ASSERT_EQ(ViewOf(&mine, dups), views[static_cast<size_t>(level) - 1]);
      }
    }
    mine.SetLevel(1);
    EXPECT_EQ(ViewOf(&mine, dups), filed);
    EXPECT_EQ(file->Count(&mine, dups), static_cast<int>(filed.size()));
  }
  EXPECT_EQ(FileOf(dups), filed);
}

// ---- uniqueness ----

TEST_F(TransactionDozTest, AUniqueKeyVisibleToTheTransactionIsRefused) {
  Fill(unique, {{1, 10}});
  EXPECT_EQ(file->Insert(&mine, unique, 1, 11), ERR_IDX_KEY_EXISTS);
  ASSERT_EQ(file->Remove(&mine, unique, 1, 10), 0);
  EXPECT_EQ(file->Insert(&mine, unique, 1, 11), 0);
  EXPECT_EQ(file->Insert(&mine, unique, 1, 12), ERR_IDX_KEY_EXISTS);
  EXPECT_EQ(file->Remove(&mine, unique, 1, 12), ERR_IDX_NOT_FOUND);  // the key's datum is another
  EXPECT_EQ(ViewOf(&mine, unique), (Entries{{1, 11}}));
  EXPECT_EQ(FileOf(unique), (Entries{{1, 10}}));
}

TEST_F(TransactionDozTest, AKeyBehindTheFilesLastIsCheckedAgainOnceTheFileChanged) {
  // Growing keys are found absent by the file's last key; an entry another
  // context adds behind it must still refuse the transaction's equal one.
  struct Case {
    const char* name;
    i16 index;
    int refused;
  };
  for (const Case& c : {Case{"unique", unique, ERR_IDX_KEY_EXISTS}, Case{"duplicates", dups, ERR_IDX_DATUM_EXISTS}}) {
    SCOPED_TRACE(c.name);
    Fill(c.index, {{5, 50}});
    EXPECT_EQ(file->Insert(&mine, c.index, 6, 60), 0);
    ASSERT_EQ(file->Insert(&file->plain, c.index, 7, 70), 0);
    EXPECT_EQ(file->Insert(&mine, c.index, 7, 70), c.refused);
    EXPECT_EQ(file->Insert(&mine, c.index, 8, 80), 0);
    // A storage transaction that added behind the last and aborted leaves
    // the key free again.
    ASSERT_EQ(file->manager->Begin(&file->plain, 0, 1), 1);
    ASSERT_EQ(file->Insert(&file->plain, c.index, 9, 90), 0);
    ASSERT_GE(file->manager->Abort(&file->plain, 1, 1), 0);
    EXPECT_EQ(file->Insert(&mine, c.index, 9, 90), 0);
    // The file's last entry, deleted in the transaction, is taken again.
    ASSERT_EQ(file->Remove(&mine, c.index, 7, 70), 0);
    EXPECT_EQ(file->Insert(&mine, c.index, 7, 70), 0);
    EXPECT_EQ(ViewOf(&mine, c.index), (Entries{{5, 50}, {6, 60}, {7, 70}, {8, 80}, {9, 90}}));
    EXPECT_EQ(FileOf(c.index), (Entries{{5, 50}, {7, 70}}));
  }
}

TEST_F(TransactionDozTest, TheLastKeyAWriterSeesInItsOwnTransactionDoesNotOutliveItsAbort) {
  // The writer deletes the file's last key in its storage transaction and
  // then probes in its own view, where that key is gone. Its abort brings
  // the key back: another transaction's equal key must still be refused.
  struct Case {
    const char* name;
    i16 index;
    bool commit;
    int seven;  // another transaction's insert of the deleted key afterwards
  };
  for (const Case& c : {Case{"unique, aborted", unique, false, ERR_IDX_KEY_EXISTS},
                        Case{"duplicates, aborted", dups, false, ERR_IDX_DATUM_EXISTS},
                        Case{"unique, committed", unique, true, 0},
                        Case{"duplicates, committed", dups, true, 0}}) {
    SCOPED_TRACE(c.name);
    MakeFile(std::string(c.commit ? "committed" : "aborted") + std::to_string(c.index) + ".idx");
    Fill(c.index, {{5, 50}, {7, 70}});
    FakeResource writer;
    writer.SetLevel(0);
    ASSERT_EQ(file->manager->Begin(&writer, 0, 1), 1);
    ASSERT_EQ(file->Remove(&writer, c.index, 7, 70), 0);
    writer.SetLevel(1);
    EXPECT_EQ(file->Insert(&writer, c.index, 6, 60), 0);
    EXPECT_EQ(file->Insert(&writer, c.index, 7, 71), 0);
    ASSERT_EQ(EndLevel(writer, false), 0);  // the overlay goes; the file keeps the delete
    ASSERT_GE(c.commit ? file->manager->Commit(&writer, 1, 1) : file->manager->Abort(&writer, 1, 1), 0);
    EXPECT_EQ(file->Insert(&mine, c.index, 7, 70), c.seven);
    EXPECT_EQ(file->Insert(&mine, c.index, 8, 80), 0);
    EXPECT_EQ(FileOf(c.index), c.commit ? (Entries{{5, 50}}) : (Entries{{5, 50}, {7, 70}}));
  }
}

TEST_F(TransactionDozTest, AnEqualDatumWithoutFlag8IsRefusedOnEitherSide) {
  Fill(dups, {{1, 10}});
  // In the file: accepting it would show it twice and fail the replay.
  EXPECT_EQ(file->Insert(&mine, dups, 1, 10), ERR_IDX_DATUM_EXISTS);
  ASSERT_EQ(file->Insert(&mine, dups, 1, 11), 0);
  EXPECT_EQ(file->Insert(&mine, dups, 1, 11), ERR_IDX_DATUM_EXISTS);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{1, 10}, {1, 11}}));
  EXPECT_EQ(file->Count(&mine, dups), 2);
}

TEST_F(TransactionDozTest, EqualDataStackUpAndAReinsertTakesAParkedDeleteBack) {
  transaction_cru_t* cursor = file->Cursor(&mine, equal);
  ASSERT_EQ(file->Insert(&mine, equal, 1, 10, cursor), 0);
  EXPECT_EQ(cursor->sequence, 0u);
  ASSERT_EQ(file->Insert(&mine, equal, 1, 10, cursor), 0);
  EXPECT_EQ(cursor->sequence, 1u);
  ASSERT_EQ(file->Insert(&mine, equal, 1, 10, cursor), 0);
  EXPECT_EQ(cursor->sequence, 2u);
  EXPECT_EQ(ViewOf(&mine, equal), (Entries{{1, 10}, {1, 10}, {1, 10}}));
  // Delete the second one through a cursor on it.
  u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
  ASSERT_EQ(file->tdoz->First(&mine, equal, cursor, &kl, key, &dl, datum), 0);
  i16 one = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, one, &kl, key, &dl, datum), 0);
  EXPECT_EQ(cursor->sequence, 1u);
  ASSERT_EQ(file->tdoz->Delete(&mine, cursor, 0), 0);
  EXPECT_EQ(file->Count(&mine, equal), 2);
  ASSERT_EQ(file->Insert(&mine, equal, 1, 10, cursor), 0);
  EXPECT_EQ(cursor->sequence, 1u);  // the parked entry, not a fourth one
  EXPECT_EQ(file->Count(&mine, equal), 3);
  file->Free(cursor);
}

// ---- merged order ----

TEST_F(TransactionDozTest, FirstDeliversTheSmallestInsertedThenTheSmallerOfBothSides) {
  Fill(dups, {{20, 2}, {40, 4}});
  ASSERT_EQ(file->Insert(&mine, dups, 30, 3), 0);
  ASSERT_EQ(file->Insert(&mine, dups, 10, 1), 0);
  transaction_cru_t* cursor = file->Cursor(&mine, dups);
  u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
  ASSERT_EQ(file->tdoz->First(&mine, dups, cursor, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{10, 1}));
  EXPECT_NE(cursor->flags & kCruOnOverlay, 0);
  i16 one = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, one, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{20, 2}));
  EXPECT_EQ(cursor->flags & kCruOnOverlay, 0);
  file->Free(cursor);
  const Entries all = {{10, 1}, {20, 2}, {30, 3}, {40, 4}};
  EXPECT_EQ(ViewOf(&mine, dups), all);
  EXPECT_EQ(BackOf(&mine, dups), all);
}

TEST_F(TransactionDozTest, CursorsCopyCompareAndNameTheirKeyOnEitherSide) {
  Fill(dups, {{20, 2}});
  ASSERT_EQ(file->Insert(&mine, dups, 10, 1), 0);
  transaction_cru_t* a = file->Cursor(&mine, dups);
  transaction_cru_t* b = file->Cursor(&mine, dups);
  u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
  ASSERT_EQ(file->tdoz->First(&mine, dups, a, &kl, key, &dl, datum), 0);
  ASSERT_EQ(file->tdoz->CruCopy(b, a), 0);
  EXPECT_EQ(file->tdoz->CruCompare(a, b), 0);
  ASSERT_EQ(file->tdoz->GetKey(b, kl, key), 0);
  EXPECT_EQ(file->KeyValue(key), 10);
  i16 one = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, b, IM_STEP_DATA, one, &kl, key, &dl, datum), 0);
  EXPECT_LT(file->tdoz->CruCompare(a, b), 0);
  EXPECT_GT(file->tdoz->CruCompare(b, a), 0);
  ASSERT_EQ(file->tdoz->GetKey(b, kl, key), 0);
  EXPECT_EQ(file->KeyValue(key), 20);
  // The copy moved on its own: the original still stands on its entry.
  one = 0;
  ASSERT_EQ(file->tdoz->Step(&mine, a, IM_STEP_DATA, one, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{10, 1}));
  // An overlay entry that was deleted since cannot name its key.
  ASSERT_EQ(file->tdoz->Delete(&mine, a, 0), 0);
  EXPECT_EQ(file->tdoz->GetKey(a, kl, key), ERR_NX_ALREADY_DELETED);
  file->Free(a);
  file->Free(b);
}

TEST_F(TransactionDozTest, AnEqualEntryOnBothSidesComesOverlayFirstForwards) {
  Fill(equal, {{5, 50}});
  ASSERT_EQ(file->Insert(&mine, equal, 5, 50), 0);
  transaction_cru_t* cursor = file->Cursor(&mine, equal);
  u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
  ASSERT_EQ(file->tdoz->First(&mine, equal, cursor, &kl, key, &dl, datum), 0);
  EXPECT_NE(cursor->flags & kCruOnOverlay, 0);
  i16 step = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, step, &kl, key, &dl, datum), 0);
  EXPECT_EQ(cursor->flags & kCruOnOverlay, 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{5, 50}));
  step = 1;
  EXPECT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, step, &kl, key, &dl, datum), IDX_CURSOR_BEHIND_LAST);
  EXPECT_EQ(step, 0);

  ASSERT_EQ(file->tdoz->Last(&mine, equal, cursor, &kl, key, &dl, datum), 0);
  EXPECT_EQ(cursor->flags & kCruOnOverlay, 0);  // backwards the file's comes first
  step = -1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, step, &kl, key, &dl, datum), 0);
  EXPECT_NE(cursor->flags & kCruOnOverlay, 0);
  EXPECT_EQ(step, -1);
  file->Free(cursor);
}

TEST_F(TransactionDozTest, AKeyWhoseFileEntriesWereAllDeletedIsNotFound) {
  Fill(dups, {{5, 1}, {5, 2}, {7, 3}});
  ASSERT_EQ(file->Remove(&mine, dups, 5, 1), 0);
  ASSERT_EQ(file->Remove(&mine, dups, 5, 2), 0);
  transaction_cru_t* cursor = file->Cursor(&mine, dups);
  const std::vector<u8> k = file->Key(5);
  u8 datum[kIdxFieldBytes], key[kIdxFieldBytes], dl = 14, kl = 0;
  EXPECT_EQ(file->tdoz->_SearchData(&mine, dups, cursor, 4, k.data(), &dl, datum, 0, 0, 0), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(cursor->fileStatus, kFileOnEntry);
  i16 one = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, one, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{7, 3}));
  file->Free(cursor);
}

TEST_F(TransactionDozTest, AMissedSearchLeavesTheNextLargerEntryOfTheMergedView) {
  Fill(dups, {{10, 1}, {40, 4}});
  ASSERT_EQ(file->Insert(&mine, dups, 30, 3), 0);
  struct Case {
    i32 searched;
    int result;
    Entry next;
  } cases[] = {{20, ERR_IDX_NOT_FOUND, {30, 3}}, {35, ERR_IDX_NOT_FOUND, {40, 4}}, {30, 0, {40, 4}},
               {5, ERR_IDX_NOT_FOUND, {10, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searched);
    transaction_cru_t* cursor = file->Cursor(&mine, dups);
    const std::vector<u8> k = file->Key(c.searched);
    u8 datum[kIdxFieldBytes], key[kIdxFieldBytes], dl = 14, kl = 0;
    EXPECT_EQ(file->tdoz->_SearchData(&mine, dups, cursor, 4, k.data(), &dl, datum, 0, 0, 0), c.result);
    i16 one = 1;
    ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_DATA, one, &kl, key, &dl, datum), 0);
    EXPECT_EQ(EntryOf(*file, key, datum), c.next);
    file->Free(cursor);
  }
}

TEST_F(TransactionDozTest, StepsByKeysAndWithinAKeySeeBothSides) {
  Fill(dups, {{1, 1}, {2, 3}, {3, 5}});
  ASSERT_EQ(file->Insert(&mine, dups, 2, 2), 0);
  ASSERT_EQ(file->Insert(&mine, dups, 2, 4), 0);
  transaction_cru_t* cursor = file->Cursor(&mine, dups);
  u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
  ASSERT_EQ(file->tdoz->First(&mine, dups, cursor, &kl, key, &dl, datum), 0);
  i16 one = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_KEYS, one, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{2, 2}));
  std::vector<u64> data{RunningNumber(datum)};
  for (;;) {
    one = 1;
    const int rc = file->tdoz->Step(&mine, cursor, IM_STEP_KEY_DATA, one, &kl, key, &dl, datum);
    if (rc != 0) {
      EXPECT_EQ(rc, IDX_CURSOR_OFF_DATA_BEHIND);
      break;
    }
    data.push_back(RunningNumber(datum));
  }
  EXPECT_EQ(data, (std::vector<u64>{2, 3, 4}));
  i16 two = 1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_KEYS, two, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{3, 5}));
  i16 back = -1;
  ASSERT_EQ(file->tdoz->Step(&mine, cursor, IM_STEP_KEYS, back, &kl, key, &dl, datum), 0);
  EXPECT_EQ(EntryOf(*file, key, datum), (Entry{2, 2}));  // the key's first datum
  file->Free(cursor);
}

// A step answered by what the file's cursor kept of the node it read last
// (StepInKept: among a key's data, off their end onto the next key's, or
// from key to key of an index without duplicates) gives what the ordinary
// step gives, whatever changed since the cursor read the node: the index
// file changed beside the place or at it, its node split, the walker's own
// transaction changed entries there, another transaction did. A walk that
// takes every answer the kept copies give, and steps the ordinary way where
// they give none, delivers the walker's view beyond its place, in both
// directions. With a bound to go towards, no kept step crosses onto the
// bound's key or beyond it (the ordinary step compares there).
TEST_F(TransactionDozTest, AStepOnKeptEntriesGivesTheWalkersViewWhateverChangedSinceItsRead) {
  // Duplicate nodes of 34 data, so that the kept data hold many steps.
  i16 wide = -1, across = -1, towards = -1;
  ASSERT_EQ(file->MakeIndex("wide", wide, IDX_FLAG_DUPLICATES, 400, 13 + 34 * 14), 0);
  ASSERT_EQ(file->MakeIndex("across", across, IDX_FLAG_DUPLICATES, 400, 13 + 34 * 14), 0);
  ASSERT_EQ(file->MakeIndex("towards", towards, IDX_FLAG_DUPLICATES, 400, 13 + 34 * 14), 0);
  enum Layout { kOneKey, kKeysOfFour, kSingleData };
  struct Kind {
    const char* name;
    i16 index;
    u8 mode;
    Layout layout;  // entries (5, n), (n / 40, n) or (n, 1)
    bool bounded;   // steps towards a bound: key 9 forwards, 5 backwards
  };
  const Kind kinds[] = {
      {"among a key's data", wide, IM_STEP_DATA, kOneKey, false},
      {"across keys' data", across, IM_STEP_DATA, kKeysOfFour, false},
      {"across keys' data towards a bound", towards, IM_STEP_DATA, kKeysOfFour, true},
      {"from key to key", unique, IM_STEP_KEYS, kSingleData, false},
  };
  std::vector<u64> splitting;  // enough beside 300 to overflow its node
  for (u64 n = 301; n < 340; ++n) {
    if (n % 10 != 0) splitting.push_back(n);
  }
  struct Case {
    const char* name;
    FakeResource* by;  // null: the index file itself
    std::vector<u64> inserted, deleted;
  };
  const Case cases[] = {
      {"nothing changed", nullptr, {}, {}},
      {"the file: entries inserted and deleted on both sides", nullptr, {305, 295, 455, 145}, {310, 290, 470, 130}},
      {"the file: the entry the walk stands on deleted", nullptr, {}, {300}},
      {"the file: the node split beside the place", nullptr, splitting, {}},
      {"the walker's own transaction: inserts and deletes on both sides", &mine, {305, 295, 455, 145},
       {310, 290, 300, 470, 130}},
      {"another transaction: inserts and deletes", &other, {305, 295, 455, 145}, {310, 290, 470, 130}},
  };
  for (const Kind& kind : kinds) {
    auto entry = [&](u64 n) {
      if (kind.layout == kOneKey) return Entry{5, n};
      return kind.layout == kKeysOfFour ? Entry{static_cast<i32>(n / 40), n} : Entry{static_cast<i32>(n), 1};
    };
    Entries stored;
    for (u64 n = 10; n <= 600; n += 10) stored.push_back(entry(n));
    if (kind.layout == kOneKey) stored.insert(stored.end(), {{4, 1}, {6, 1}});
    Fill(kind.index, stored);
    const Entry place = entry(300);
    for (const Case& c : cases) {
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(std::string(kind.name) + ", " + c.name + (forward ? ", forwards" : ", backwards"));
        const int direction = forward ? 1 : -1;
        u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
        // Placed by single steps: the last one read the place's node and
        // kept its entries from the place on.
        transaction_cru_t* cursor = file->Cursor(&mine, kind.index);
        int rc = forward ? file->tdoz->First(&mine, kind.index, cursor, &kl, key, &dl, datum)
                         : file->tdoz->Last(&mine, kind.index, cursor, &kl, key, &dl, datum);
        while (rc == 0 && EntryOf(*file, key, datum) != place) {
          i16 one = static_cast<i16>(direction);
          rc = file->tdoz->Step(&mine, cursor, kind.mode, one, &kl, key, &dl, datum);
        }
        ASSERT_EQ(rc, 0);
        // The bound: a cursor on the first datum of its key.
        const i32 boundKey = forward ? 9 : 5;
        transaction_cru_t* bound = nullptr;
        if (kind.bounded) {
          bound = file->Cursor(&mine, kind.index);
          rc = file->tdoz->First(&mine, kind.index, bound, &kl, key, &dl, datum);
          while (rc == 0 && EntryOf(*file, key, datum).first != boundKey) {
            i16 one = 1;
            rc = file->tdoz->Step(&mine, bound, kind.mode, one, &kl, key, &dl, datum);
          }
          ASSERT_EQ(rc, 0);
        }
        NxTransactionContext* changer = c.by != nullptr ? static_cast<NxTransactionContext*>(c.by) : &file->plain;
        auto change = [&](bool undo) {
          for (u64 n : c.inserted) {
            const Entry e = entry(n);
            ASSERT_EQ(undo ? file->Remove(changer, kind.index, e.first, e.second)
                           : file->Insert(changer, kind.index, e.first, e.second),
                      0)
                << n;
          }
          for (u64 n : c.deleted) {
            const Entry e = entry(n);
            ASSERT_EQ(undo ? file->Insert(changer, kind.index, e.first, e.second)
                           : file->Remove(changer, kind.index, e.first, e.second),
                      0)
                << n;
          }
        };
        change(false);
        // The view beyond the place in the walk's direction (the place
        // itself may be gone from it).
        Entries view = ViewOf(&mine, kind.index);
        if (!forward) std::reverse(view.begin(), view.end());
        Entries wanted;
        for (const Entry& e : view) {
          if (forward ? e > place : e < place) wanted.push_back(e);
        }
        Entries walked;
        int kept = 0, keptCrossings = 0, keptOntoOrBeyondBound = 0;
        for (;;) {
          kl = dl = static_cast<u8>(kIdxFieldBytes);
          const i32 from = walked.empty() ? place.first : walked.back().first;
          rc = file->tdoz->StepInKept(&mine, cursor, kind.mode, direction, kind.bounded, bound, &kl, key, &dl, datum);
          if (rc == 0) {
            ++kept;
            const i32 reached = EntryOf(*file, key, datum).first;
            if (reached != from) {
              ++keptCrossings;
              if (kind.bounded && (reached - boundKey) * direction >= 0) ++keptOntoOrBeyondBound;
            }
          } else {
            ASSERT_EQ(rc, 1) << "the kept entries answer or decline";
            i16 one = static_cast<i16>(direction);
            rc = file->tdoz->Step(&mine, cursor, kind.mode, one, &kl, key, &dl, datum);
            if (rc != 0) break;
          }
          walked.push_back(EntryOf(*file, key, datum));
        }
        EXPECT_EQ(rc, forward ? IDX_CURSOR_BEHIND_LAST : IDX_CURSOR_BEFORE_FIRST);
        EXPECT_EQ(walked, wanted);
        EXPECT_EQ(keptOntoOrBeyondBound, 0);
        // Without a change the kept entries answer the steps among them,
        // and those onto the keys after the place's.
        if (c.inserted.empty() && c.deleted.empty()) {
          EXPECT_GT(kept, 0);
          if (kind.layout == kKeysOfFour) {
            EXPECT_GT(keptCrossings, 0);
          }
        }
        if (bound != nullptr) file->Free(bound);
        file->Free(cursor);
        change(true);
        ASSERT_EQ(ViewOf(&mine, kind.index), ViewOf(&file->plain, kind.index));
      }
    }
  }
}

// ---- deleting searches and counts ----

TEST_F(TransactionDozTest, ADeletingSearchDeletesWhereTheEntryIs) {
  Fill(dups, {{1, 10}});
  ASSERT_EQ(file->Insert(&mine, dups, 2, 20), 0);
  u32 total = 0, dupKeys = 0, dupEntries = 0, inserted = 0, deleted = 0;
  struct Case {
    const char* name;
    i32 key;
    u64 datum;
    int result;
    u32 inserted, deleted;
  } cases[] = {
      {"a missing datum", 1, 11, ERR_IDX_NOT_FOUND, 1, 0},
      {"a missing key", 9, 10, ERR_IDX_NOT_FOUND, 1, 0},
      {"an overlay entry", 2, 20, 0, 0, 0},
      {"a file entry", 1, 10, 0, 0, 1},
      {"an entry deleted already", 1, 10, ERR_IDX_NOT_FOUND, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file->Remove(&mine, dups, c.key, c.datum), c.result);
    const int seen = file->tdoz->NumberOfEntries(&mine, dups, total, dupKeys, dupEntries, inserted, deleted);
    EXPECT_EQ(inserted, c.inserted);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(seen, static_cast<int>(total + inserted - deleted));
    EXPECT_EQ(FileOf(dups), (Entries{{1, 10}}));  // the file never changes
  }
  EXPECT_EQ(file->Count(&file->plain, dups), 1);
}

TEST_F(TransactionDozTest, OutsideEveryLevelTheCountIsTheFiles) {
  Fill(dups, {{1, 10}, {1, 11}});
  ASSERT_EQ(file->Insert(&mine, dups, 2, 20), 0);
  FakeResource idle;
  u32 total = 0, dupKeys = 0, dupEntries = 0, inserted = 0, deleted = 0;
  EXPECT_EQ(file->tdoz->NumberOfEntries(&idle, dups, total, dupKeys, dupEntries, inserted, deleted), 2);
  EXPECT_EQ(dupKeys, 1u);
  EXPECT_EQ(dupEntries, 2u);
  EXPECT_EQ(inserted + deleted, 0u);
  EXPECT_EQ(file->Count(&mine, dups), 3);
}

// Random inserts and deletes over nested levels that commit into the one
// below or abort, checked after every step against a stack of snapshots:
// what each level saw when it began. Deep levels touch few entries among
// many kept by the outer ones, as the stores of a large transaction do.
TEST_F(TransactionDozTest, NestedLevelsOverManyEntriesMatchAModelOfSnapshots) {
  std::mt19937 random(4711);
  Entries filed;
  for (i32 k = 0; k < 40; ++k) filed.push_back({k, static_cast<u64>(100 + k)});
  Fill(dups, filed);
  std::set<Entry> view(filed.begin(), filed.end());
  std::vector<std::set<Entry>> below;  // the views of the open outer levels
  mine.SetLevel(1);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " at level " + std::to_string(mine.GetLevel()));
    const unsigned pick = random() % 100;
    if (pick < 45 || view.empty()) {
      const Entry e{static_cast<i32>(random() % 60), static_cast<u64>(random() % 8)};
      const int rc = file->Insert(&mine, dups, e.first, e.second);
      ASSERT_EQ(rc == 0, view.count(e) == 0) << rc;
      view.insert(e);
    } else if (pick < 80) {
      auto it = view.begin();
      std::advance(it, random() % view.size());
      ASSERT_EQ(file->Remove(&mine, dups, it->first, it->second), 0);
      view.erase(it);
    } else if (pick < 90 && mine.GetLevel() < 6) {
      below.push_back(view);
      mine.SetLevel(mine.GetLevel() + 1);
    } else if (!below.empty()) {
      const bool commit = pick % 2 == 0;
      ASSERT_EQ(EndLevel(mine, commit), 0);
      if (!commit) view = below.back();
      below.pop_back();
    }
    Entries seen = ViewOf(&mine, dups);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen, Entries(view.begin(), view.end()));
    ASSERT_EQ(file->Count(&mine, dups), static_cast<int>(view.size()));
  }
  while (mine.GetLevel() > 0) ASSERT_EQ(EndLevel(mine, false), 0);
  mine.SetLevel(1);
  EXPECT_EQ(ViewOf(&mine, dups), filed);
  EXPECT_EQ(FileOf(dups), filed);
}

// A level's end visits only the overlays with changes deeper than the
// level it returns to. Three indexes changed at different depths (one
// only at the outer two levels, one only by deletes, one anywhere) must
// each end every level as its own snapshots say.
TEST_F(TransactionDozTest, NestedLevelsOverSeveralIndexesEachMatchTheirSnapshots) {
  enum class Refuses { kEqualKey, kEqualEntry, kNothing };
  struct Side {
    i16 index;
    Refuses refuses;
    int deepestChange;  // the deepest level it changes at
    bool inserts;
    std::multiset<Entry> view;
  };
  std::vector<Side> sides = {{unique, Refuses::kEqualKey, 2, true, {}},
                             {dups, Refuses::kEqualEntry, 6, false, {}},
                             {equal, Refuses::kNothing, 6, true, {}}};
  std::vector<Entries> filed(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    for (i32 k = 0; k < 12; ++k) filed[s].push_back({k * 3, static_cast<u64>(200 + k)});
    Fill(sides[s].index, filed[s]);
    sides[s].view.insert(filed[s].begin(), filed[s].end());
  }
  auto refused = [](const Side& side, const Entry& e) {
    switch (side.refuses) {
      case Refuses::kEqualKey: {
        auto it = side.view.lower_bound(Entry{e.first, 0});
        return it != side.view.end() && it->first == e.first;
      }
      case Refuses::kEqualEntry: return side.view.count(e) != 0;
      case Refuses::kNothing: return false;
    }
    return false;
  };
  std::mt19937 random(90210);
  std::vector<std::vector<std::multiset<Entry>>> below;  // each open outer level's views
  mine.SetLevel(1);
  for (int step = 0; step < 2500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " at level " + std::to_string(mine.GetLevel()));
    const unsigned pick = random() % 100;
    Side& side = sides[random() % sides.size()];
    const bool mayChange = mine.GetLevel() <= side.deepestChange;
    if (pick < 40 && mayChange && side.inserts) {
      const Entry e{static_cast<i32>(random() % 40), static_cast<u64>(random() % 4)};
      const bool refuse = refused(side, e);
      const int rc = file->Insert(&mine, side.index, e.first, e.second);
      ASSERT_EQ(rc == 0, !refuse) << rc;
      if (!refuse) side.view.insert(e);
    } else if (pick < 75 && mayChange && !side.view.empty()) {
      auto it = side.view.begin();
      std::advance(it, random() % side.view.size());
      ASSERT_EQ(file->Remove(&mine, side.index, it->first, it->second), 0);
      side.view.erase(it);
    } else if (pick < 88 && mine.GetLevel() < 6) {
      std::vector<std::multiset<Entry>> views;
      for (const Side& s : sides) views.push_back(s.view);
      below.push_back(views);
      mine.SetLevel(mine.GetLevel() + 1);
    } else if (!below.empty()) {
      const bool commit = pick % 2 == 0;
      ASSERT_EQ(EndLevel(mine, commit), 0);
      if (!commit) {
        for (size_t s = 0; s < sides.size(); ++s) sides[s].view = below.back()[s];
      }
      below.pop_back();
    }
    for (const Side& s : sides) {
      Entries seen = ViewOf(&mine, s.index);
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen, Entries(s.view.begin(), s.view.end())) << "index " << s.index;
    }
  }
  while (mine.GetLevel() > 0) ASSERT_EQ(EndLevel(mine, false), 0);
  mine.SetLevel(1);
  for (size_t s = 0; s < sides.size(); ++s) {
    EXPECT_EQ(ViewOf(&mine, sides[s].index), filed[s]);
    EXPECT_EQ(FileOf(sides[s].index), filed[s]);
  }
}

// One store's changes noted under its mark, without a nested level around
// them (NxStoreEntriesMark): among inserts, deletes and nested levels of
// the transaction, a store's inserts and deletes over three indexes (new
// entries, overlay entries deleted and a deleted one inserted again, file
// entries deleted, refused inserts, an overlay made by the store) are kept
// or taken back exactly, as the snapshot before the store says; the levels
// ended later, and the counts, stay as the model says.
TEST_F(TransactionDozTest, AStoresNotedChangesAreKeptOrTakenBackExactlyAmongNestedLevels) {
  struct Side {
    i16 index;
    bool unique;
    std::multiset<Entry> view;
  };
  std::vector<Side> sides = {{unique, true, {}}, {dups, false, {}}, {equal, false, {}}};
  std::vector<Entries> filed(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    for (i32 k = 0; k < 10; ++k) filed[s].push_back({k * 4, static_cast<u64>(300 + k)});
    Fill(sides[s].index, filed[s]);
    sides[s].view.insert(filed[s].begin(), filed[s].end());
  }
  auto refused = [](const Side& side, const Entry& e, bool equalData) {
    if (side.unique) {
      auto it = side.view.lower_bound(Entry{e.first, 0});
      return it != side.view.end() && it->first == e.first;
    }
    return !equalData && side.view.count(e) != 0;
  };
  // One random insert or delete of a random side at the running level.
  std::mt19937 random(1848);
  auto change = [&]() {
    Side& side = sides[random() % sides.size()];
    if (random() % 2 == 0 || side.view.empty()) {
      const Entry e{static_cast<i32>(random() % 40), static_cast<u64>(random() % 4)};
      const bool refuse = refused(side, e, side.index == equal);
      const int rc = file->Insert(&mine, side.index, e.first, e.second);
      ASSERT_EQ(rc == 0, !refuse) << rc;
      if (!refuse) side.view.insert(e);
    } else {
      auto it = side.view.begin();
      std::advance(it, random() % side.view.size());
      ASSERT_EQ(file->Remove(&mine, side.index, it->first, it->second), 0);
      side.view.erase(it);
    }
  };
  auto views = [&]() {
    std::vector<std::multiset<Entry>> all;
    for (const Side& s : sides) all.push_back(s.view);
    return all;
  };
  auto restore = [&](const std::vector<std::multiset<Entry>>& all) {
    for (size_t s = 0; s < sides.size(); ++s) sides[s].view = all[s];
  };
  auto expectViews = [&](const std::vector<std::multiset<Entry>>& all) {
    for (size_t s = 0; s < sides.size(); ++s) {
      Entries seen = ViewOf(&mine, sides[s].index);
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen, Entries(all[s].begin(), all[s].end())) << "index " << sides[s].index;
      ASSERT_EQ(file->Count(&mine, sides[s].index), static_cast<int>(all[s].size())) << "index " << sides[s].index;
    }
  };
  mine.SetLevel(1);
  std::vector<std::vector<std::multiset<Entry>>> below;
  int takenBack = 0;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " at level " + std::to_string(mine.GetLevel()));
    const unsigned pick = random() % 100;
    if (pick < 35) {
      change();
    } else if (pick < 75) {
      const auto before = views();
      const NxStoreEntriesMark mark(&mine);
      const int changes = 1 + static_cast<int>(random() % 6);
      for (int k = 0; k < changes; ++k) change();
      if (random() % 2 == 0) {
        ASSERT_EQ(file->tdoz->TakeBackStoreEntries(&mine), 1);
        restore(before);
        ++takenBack;
      }
    } else if (pick < 88 && mine.GetLevel() < 5) {
      below.push_back(views());
      mine.SetLevel(mine.GetLevel() + 1);
    } else if (!below.empty()) {
      const bool commit = pick % 2 == 0;
      ASSERT_EQ(EndLevel(mine, commit), 0);
      if (!commit) restore(below.back());
      below.pop_back();
    }
    expectViews(views());
  }
  EXPECT_GT(takenBack, 100);
  // A mark takes back only its own changes: not those of an earlier mark,
  // nor those made without one; a mark of another resource takes back
  // nothing of this one's.
  {
    const NxStoreEntriesMark earlier(&mine);
    change();
  }
  change();
  const auto kept = views();
  {
    const NxStoreEntriesMark mark(&mine);
    EXPECT_EQ(file->tdoz->TakeBackStoreEntries(&mine), 0);
    const NxStoreEntriesMark others(&other);
    EXPECT_EQ(file->tdoz->TakeBackStoreEntries(&mine), 0);
  }
  expectViews(kept);
  while (mine.GetLevel() > 0) ASSERT_EQ(EndLevel(mine, false), 0);
  mine.SetLevel(1);
  for (size_t s = 0; s < sides.size(); ++s) {
    EXPECT_EQ(ViewOf(&mine, sides[s].index), filed[s]);
    EXPECT_EQ(FileOf(sides[s].index), filed[s]);
  }
}

// A store's mark names its resource to the services of that resource's
// database alone: a service of another database, or one asked with no mark
// standing, looks its current resource up; the innermost mark stands.
TEST(StoreEntriesMark, NamesItsResourceToItsOwnDatabaseAlone) {
  struct OfBase : FakeResource {
    explicit OfBase(NxBase* base) { base_ = base; }
  };
  // Only the databases' addresses are compared.
  alignas(64) u64 places[2][8] = {};
  NxBase* a = reinterpret_cast<NxBase*>(places[0]);
  NxBase* b = reinterpret_cast<NxBase*>(places[1]);
  OfBase inA(a), inB(b), inNone(nullptr);
  EXPECT_EQ(NxStoreEntriesMark::StandingIn(a), nullptr);
  {
    const NxStoreEntriesMark outer(&inA);
    EXPECT_EQ(NxStoreEntriesMark::StandingIn(a), &inA);
    EXPECT_EQ(NxStoreEntriesMark::StandingIn(b), nullptr);
    EXPECT_EQ(NxStoreEntriesMark::StandingIn(nullptr), nullptr);
    {
      const NxStoreEntriesMark inner(&inB);
      EXPECT_EQ(NxStoreEntriesMark::StandingIn(b), &inB);
      EXPECT_EQ(NxStoreEntriesMark::StandingIn(a), nullptr);
      {
        const NxStoreEntriesMark unowned(&inNone);
        EXPECT_EQ(NxStoreEntriesMark::StandingIn(a), nullptr);
        EXPECT_EQ(NxStoreEntriesMark::StandingIn(b), nullptr);
      }
    }
    EXPECT_EQ(NxStoreEntriesMark::StandingIn(a), &inA);
  }
  EXPECT_EQ(NxStoreEntriesMark::StandingIn(a), nullptr);
}

// Stores of new objects, as the kernel makes their entries: the extent's
// key names the object (the unique index here, key 100 + n), a member
// index's datum does (the duplicates indexes, datum D(n)); each names its
// object's number. Among them: an object stored again, an entry that names
// none, deletes, reads of the transaction's view, marked stores taken back,
// nested levels committed and aborted. The view and count match a model at
// each read; each transaction's outermost commit keeps its new objects'
// entries aside, the completed ones reach the file with their record and
// the others none, in three transactions one after the other.
TEST_F(TransactionDozTest, NewObjectsEntriesMatchTheirModelThroughReadsLevelsTakeBacksAndTheCommit) {
  struct Side {
    i16 index;
    bool unique;
    bool equalData;
    std::multiset<Entry> view;
    std::multiset<Entry> unnamed;  // entries of new objects whose insert did not name them
  };
  std::vector<Side> sides = {{unique, true, false, {}, {}}, {dups, false, false, {}, {}}, {equal, false, true, {}, {}}};
  std::vector<Entries> filed(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    for (i32 k = 0; k < 10; ++k) filed[s].push_back({k * 2, static_cast<u64>(300 + k)});
    Fill(sides[s].index, filed[s]);
  }
  using Probe = TransactionDOZ::FileProbe;
  std::mt19937 random(2026);
  u64 next = 1000;
  std::map<u64, i32> memberKeys;  // the member key of each stored object
  auto keyOf = [&](const Side& side, u64 object) {
    return side.unique ? static_cast<i32>(100 + object) : memberKeys[object];
  };
  // One store of an object: an entry in every side, each refused where the
  // transaction sees its key (unique) or its entry (without equal data).
  auto store = [&](u64 object) {
    if (memberKeys.count(object) == 0) memberKeys[object] = static_cast<i32>(random() % 16);
    for (Side& side : sides) {
      const Entry e{keyOf(side, object), object};
      bool refuse = side.unique ? side.view.lower_bound(Entry{e.first, 0}) != side.view.end() &&
                                      side.view.lower_bound(Entry{e.first, 0})->first == e.first
                                : !side.equalData && side.view.count(e) != 0;
      const std::vector<u8> key = file->Key(e.first);
      const overlay_test::Datum datum = overlay_test::D(object);
      const int rc = file->tdoz->Insert(&mine, side.index, nullptr, 4, key.data(), 14, datum.data(),
                                        side.unique ? Probe::kNewObjectKey : Probe::kDatumNotInFile, object);
      ASSERT_EQ(rc == 0, !refuse) << rc << " object " << object << " index " << side.index;
      if (rc == 0) side.view.insert(e);
    }
    // Now and then a second key of the object's member (a collection).
    if (random() % 4 == 0) {
      Side& side = sides[1];
      const Entry e{(keyOf(side, object) + 1) % 16, object};
      const std::vector<u8> key = file->Key(e.first);
      const overlay_test::Datum datum = overlay_test::D(object);
      const int rc = file->tdoz->Insert(&mine, side.index, nullptr, 4, key.data(), 14, datum.data(),
                                        Probe::kDatumNotInFile, object);
      ASSERT_EQ(rc == 0, side.view.count(e) == 0) << rc;
      if (rc == 0) side.view.insert(e);
    }
  };
  auto views = [&]() { return sides; };
  auto restore = [&](const std::vector<Side>& all) { sides = all; };
  auto expectViews = [&]() {
    for (const Side& side : sides) {
      ASSERT_EQ(file->Count(&mine, side.index), static_cast<int>(side.view.size())) << "index " << side.index;
      Entries seen = ViewOf(&mine, side.index);
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen, Entries(side.view.begin(), side.view.end())) << "index " << side.index;
    }
  };
  int takenBack = 0, completed = 0;
  for (int transaction = 0; transaction < 3; ++transaction) {
    SCOPED_TRACE("transaction " + std::to_string(transaction));
    for (size_t s = 0; s < sides.size(); ++s) {
      sides[s].view = std::multiset<Entry>(filed[s].begin(), filed[s].end());
      sides[s].unnamed.clear();
    }
    mine.SetLevel(1);
    std::vector<std::vector<Side>> below;
    const u64 first = next;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("step " + std::to_string(step) + " at level " + std::to_string(mine.GetLevel()));
      const unsigned pick = random() % 100;
      if (pick < 45) {
        // Mostly the next object; now and then one stored before.
        const bool again = next > first && random() % 8 == 0;
        const u64 object = again ? first + random() % (next - first) : next++;
        if (random() % 2 == 0) {
          const auto before = views();
          const NxStoreEntriesMark mark(&mine);
          ASSERT_NO_FATAL_FAILURE(store(object));
          if (random() % 3 == 0) {
            ASSERT_EQ(file->tdoz->TakeBackStoreEntries(&mine), 1);
            restore(before);
            ++takenBack;
          }
        } else {
          ASSERT_NO_FATAL_FAILURE(store(object));
        }
      } else if (pick < 47 && random() % 2 == 0) {
        // The next object's member entry from an insert that does not name
        // it: its store then meets that entry. (Its datum names a record, so
        // the commit does not complete it.)
        Side& side = sides[1];
        memberKeys[next] = static_cast<i32>(random() % 16);
        const Entry e{memberKeys[next], next};
        const std::vector<u8> key = file->Key(e.first);
        const overlay_test::Datum datum = overlay_test::D(next);
        const int rc = file->tdoz->Insert(&mine, side.index, nullptr, 4, key.data(), 14, datum.data(),
                                          Probe::kDatumNotInFile);
        ASSERT_EQ(rc == 0, side.view.count(e) == 0) << rc;
        if (rc == 0) {
          side.view.insert(e);
          side.unnamed.insert(e);
        }
      } else if (pick < 47) {
        // An entry whose insert names no new object.
        Side& side = sides[1 + random() % 2];
        const Entry e{static_cast<i32>(random() % 16), static_cast<u64>(500 + random() % 50)};
        const int rc = file->Insert(&mine, side.index, e.first, e.second);
        ASSERT_EQ(rc == 0, side.equalData || side.view.count(e) == 0) << rc;
        if (rc == 0) side.view.insert(e);
      } else if (pick < 62) {
        ASSERT_NO_FATAL_FAILURE(expectViews());
      } else if (pick < 70) {
        Side& side = sides[random() % sides.size()];
        if (side.view.empty()) continue;
        auto it = side.view.begin();
        std::advance(it, random() % side.view.size());
        ASSERT_EQ(file->Remove(&mine, side.index, it->first, it->second), 0);
        if (auto named = side.unnamed.find(*it); named != side.unnamed.end()) side.unnamed.erase(named);
        side.view.erase(it);
      } else if (pick < 85 && mine.GetLevel() < 4) {
        below.push_back(views());
        mine.SetLevel(mine.GetLevel() + 1);
      } else if (!below.empty()) {
        const bool commit = random() % 2 == 0;
        ASSERT_EQ(EndLevel(mine, commit), 0);
        if (!commit) restore(below.back());
        below.pop_back();
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectViews());
    while (mine.GetLevel() > 1) ASSERT_EQ(EndLevel(mine, true), 0);
    // The outermost commit: the write pass hands over half of the objects'
    // records (written under number + 5000), each once.
    mine.SetLevel(0);
    ASSERT_EQ(file->tdoz->BeginCommitWrites(&mine), 0);
    ASSERT_EQ(file->tdoz->Commit(&mine, &file->tm), 0);
    std::vector<u64> objects;
    for (u64 n = first; n < next; ++n) objects.push_back(n);
    std::shuffle(objects.begin(), objects.end(), random);
    objects.resize(objects.size() / 2);
    std::set<u64> handed(objects.begin(), objects.end());
    for (const u64 n : objects) {
      const std::vector<u8> key = file->Key(static_cast<i32>(100 + n));
      const overlay_test::Datum written = overlay_test::D(n + 5000);
      bool listed = false;
      for (const Side& side : sides) {
        for (const Entry& e : side.view) {
          listed = listed || (e.second == n && side.view.count(e) > side.unnamed.count(e));
        }
      }
      ASSERT_EQ(file->tdoz->CompleteNewEntries(&mine, n, 4, key.data(), 14, written.data(), 14, written.data()),
                listed ? 1 : 0)
          << n;
      completed += listed ? 1 : 0;
    }
    ASSERT_EQ(file->tdoz->EndCommitWrites(&mine), 0);
    // The file: what it held, with the completed objects' entries under
    // their record; an entry of a new object not handed over, or of none,
    // the kernel makes itself.
    for (size_t s = 0; s < sides.size(); ++s) {
      Entries wanted = filed[s];
      std::multiset<Entry> named = sides[s].view;
      for (const Entry& e : sides[s].unnamed) {
        if (auto it = named.find(e); it != named.end()) named.erase(it);
      }
      for (const Entry& e : named) {
        if (e.second >= first && e.second < next && handed.count(e.second) != 0) {
          wanted.push_back({e.first, e.second + 5000});
        }
      }
      std::sort(wanted.begin(), wanted.end());
      ASSERT_EQ(FileOf(sides[s].index), wanted) << "index " << sides[s].index;
      filed[s] = wanted;
    }
  }
  EXPECT_GT(takenBack, 50);
  EXPECT_GT(completed, 100);
}

// ---- bad input and indexes that go ----

// A large transaction over committed entries, run twice: the second runs
// on the overlay nodes the first gave back. Its own keys (more than the
// overlay keeps nodes for after it empties) interleave the committed ones
// in both walks; a key of either side is refused again; a nested level
// that inserts and deletes thousands, also entries of the outer level,
// aborts back to the outer view; an entry the transaction made is deleted
// and made again.
TEST_F(TransactionDozTest, ALargeTransactionsOwnEntriesInterleaveTheFilesAcrossANestedAbortTwice) {
  constexpr i32 kMade = 1500;
  Entries filed;
  for (i32 k = 0; k < 2 * kMade; k += 2) filed.push_back({k, static_cast<u64>(k)});
  Fill(unique, filed);
  std::mt19937 random(90);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    mine.SetLevel(1);
    std::vector<i32> odd;
    for (i32 k = 1; k < 2 * kMade; k += 2) odd.push_back(k);
    std::shuffle(odd.begin(), odd.end(), random);
    std::set<Entry> view(filed.begin(), filed.end());
    for (const i32 k : odd) {
      ASSERT_EQ(file->Insert(&mine, unique, k, static_cast<u64>(k + round)), 0) << k;
      view.insert({k, static_cast<u64>(k + round)});
    }
    EXPECT_EQ(file->Insert(&mine, unique, odd.front(), 1), ERR_IDX_KEY_EXISTS);  // the overlay's
    EXPECT_EQ(file->Insert(&mine, unique, 4, 1), ERR_IDX_KEY_EXISTS);            // the file's
    const Entries outer(view.begin(), view.end());
    ASSERT_EQ(ViewOf(&mine, unique), outer);
    ASSERT_EQ(BackOf(&mine, unique), outer);

    // A nested level: keys below every other, and deletes of the outer
    // level's own entries and of committed ones.
    mine.SetLevel(2);
    for (i32 k = -1; k >= -kMade; --k) ASSERT_EQ(file->Insert(&mine, unique, k, 7), 0) << k;
    for (size_t i = 0; i < odd.size(); i += 3) {
      ASSERT_EQ(file->Remove(&mine, unique, odd[i], static_cast<u64>(odd[i] + round)), 0) << odd[i];
    }
    ASSERT_EQ(file->Remove(&mine, unique, 0, 0), 0);
    EXPECT_EQ(file->Insert(&mine, unique, -5, 8), ERR_IDX_KEY_EXISTS);
    EXPECT_EQ(file->Count(&mine, unique), static_cast<int>(view.size()) + kMade - (kMade + 2) / 3 - 1);
    ASSERT_EQ(EndLevel(mine, false), 0);
    EXPECT_EQ(ViewOf(&mine, unique), outer);
    EXPECT_EQ(BackOf(&mine, unique), outer);
    EXPECT_EQ(file->Count(&mine, unique), static_cast<int>(outer.size()));

    // An entry made in this transaction, deleted and made again.
    const i32 made = odd[1];
    ASSERT_EQ(file->Remove(&mine, unique, made, static_cast<u64>(made + round)), 0);
    EXPECT_EQ(file->Remove(&mine, unique, made, static_cast<u64>(made + round)), ERR_IDX_NOT_FOUND);
    view.erase({made, static_cast<u64>(made + round)});
    EXPECT_EQ(ViewOf(&mine, unique), Entries(view.begin(), view.end()));
    ASSERT_EQ(file->Insert(&mine, unique, made, 99), 0);
    view.insert({made, 99});
    EXPECT_EQ(ViewOf(&mine, unique), Entries(view.begin(), view.end()));
    EXPECT_EQ(ViewOf(&other, unique), filed);

    // The outermost end (a commit the first time, an abort the second)
    // empties the overlays; the file is the kernel's to write.
    ASSERT_EQ(EndLevel(mine, round == 0), 0);
    mine.SetLevel(1);
    EXPECT_EQ(ViewOf(&mine, unique), filed);
  }
  EXPECT_EQ(FileOf(unique), filed);
}

// The node pool hands out each node once until it comes back, in any
// order of giving back, and after an overlay empties keeps at most its
// bound; a size other than its own goes to the heap.
TEST(OverlayNodePool, NodesAreTakenOnceGivenBackInAnyOrderAndReleasedToTheBound) {
  constexpr size_t kSize = 40;
  OverlayNodePool pool;
  std::mt19937 random(7);
  std::map<void*, u32> taken;  // node -> the stamp written into it
  u32 stamp = 0;
  const auto take = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      void* node = pool.Take(kSize);
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(node) % alignof(std::max_align_t), 0u);
      ASSERT_EQ(taken.count(node), 0u) << "a node handed out twice";
      std::memset(node, 0, kSize);
      std::memcpy(static_cast<u8*>(node) + kSize - sizeof stamp, &++stamp, sizeof stamp);
      taken[node] = stamp;
    }
  };
  const auto giveSome = [&](size_t n) {
    std::vector<void*> nodes;
    for (const auto& [node, _] : taken) nodes.push_back(node);
    std::shuffle(nodes.begin(), nodes.end(), random);
    for (size_t i = 0; i < n && i < nodes.size(); ++i) {
      pool.Give(nodes[i], kSize);
      taken.erase(nodes[i]);
    }
  };
  const auto stampsIntact = [&] {
    for (const auto& [node, expected] : taken) {
      u32 seen = 0;
      std::memcpy(&seen, static_cast<const u8*>(node) + kSize - sizeof seen, sizeof seen);
      ASSERT_EQ(seen, expected);
    }
  };
  for (int round = 0; round < 3; ++round) {
    take(5000);
    giveSome(2500);
    take(1000);
    stampsIntact();
    giveSome(taken.size());
    pool.Release();
    EXPECT_LE(pool.Capacity(), OverlayNodePool::kKeptNodes);
    EXPECT_GT(pool.Capacity(), 0u);
  }
  void* other = pool.Take(kSize * 4);  // not the pool's size
  ASSERT_NE(other, nullptr);
  std::memset(other, 1, kSize * 4);
  pool.Give(other, kSize * 4);
}

TEST_F(TransactionDozTest, LevelsAbove127AreRefusedAndChangeNothing) {
  Fill(dups, {{1, 10}});
  mine.SetLevel(128);
  EXPECT_EQ(file->Insert(&mine, dups, 2, 20), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(file->Remove(&mine, dups, 1, 10), ERR_NX_ILLEGAL_USE);
  mine.SetLevel(127);
  EXPECT_EQ(ViewOf(&mine, dups), (Entries{{1, 10}}));
  EXPECT_EQ(file->Insert(&mine, dups, 2, 20), 0);
}

TEST_F(TransactionDozTest, DeletingAnIndexDropsEveryTransactionsOverlaysOfIt) {
  ASSERT_EQ(file->Insert(&mine, dups, 1, 10), 0);
  ASSERT_EQ(file->Insert(&other, dups, 2, 20), 0);
  ASSERT_EQ(file->Insert(&other, unique, 3, 30), 0);
  transaction_cru_t* cursor = file->Cursor(&mine, dups);
  i16 position = dups;
  ASSERT_EQ(file->tdoz->ImDelete(&file->plain, &position), 0);
  PseudoIndex* pseudo = nullptr;
  IndexDeletedDozCru* deleted = nullptr;
  EXPECT_EQ(file->tdoz->GetTransIndexes(&mine, dups, &pseudo, &deleted, kTransIndexesFindEmpty),
            kTransIndexesUseFile);
  // A new index in the freed slot starts without the old overlays.
  i16 again = -1;
  ASSERT_EQ(file->MakeIndex("again", again, IDX_FLAG_DUPLICATES), 0);
  ASSERT_EQ(again, dups);
  EXPECT_EQ(ViewOf(&mine, again), Entries{});
  EXPECT_EQ(ViewOf(&other, again), Entries{});
  EXPECT_EQ(ViewOf(&other, unique), (Entries{{3, 30}}));
  // A level's end reaches the overlays left and those made since, and
  // only those: a deeper level's entries go with its abort, and stay with
  // its commit.
  for (const bool commit : {false, true}) {
    other.SetLevel(2);
    ASSERT_EQ(file->Insert(&other, again, 4, 40), 0);
    ASSERT_EQ(file->Insert(&other, unique, 5, 50), 0);
    ASSERT_EQ(file->Insert(&other, equal, 6, 60), 0);
    ASSERT_EQ(EndLevel(other, commit), 0);
    EXPECT_EQ(ViewOf(&other, again), commit ? (Entries{{4, 40}}) : Entries{});
    EXPECT_EQ(ViewOf(&other, unique), commit ? (Entries{{3, 30}, {5, 50}}) : (Entries{{3, 30}}));
    EXPECT_EQ(ViewOf(&other, equal), commit ? (Entries{{6, 60}}) : Entries{});
  }
  // The transaction whose only overlay went ends without it.
  EXPECT_EQ(EndLevel(mine, true), 0);
  EXPECT_EQ(EndLevel(other, true), 0);
  file->Free(cursor);
}

// An index made inside a storage transaction, or a level of one, that
// aborts leaves with it and frees its slot; the overlays a transaction made
// of it meanwhile do not pass to the next index given that slot, which
// starts with none and keeps its own key rule. The transaction's overlays
// of other indexes stay.
TEST_F(TransactionDozTest, TheOverlaysOfAnIndexMadeInAnAbortedStorageLevelDoNotPassToTheNextIndexInItsSlot) {
  for (const int levels : {1, 2}) {
    SCOPED_TRACE(levels);
    for (int level = 1; level <= levels; ++level) ASSERT_EQ(file->manager->Begin(&file->plain, 0, 1), level);
    i16 made = -1;
    ASSERT_EQ(file->MakeIndex(levels == 1 ? "made" : "made2", made, IDX_FLAG_DUPLICATES), 0);
    ASSERT_EQ(file->Insert(&other, made, 1, 10), 0);
    ASSERT_EQ(file->Insert(&other, made, 1, 11), 0);
    ASSERT_EQ(file->Insert(&other, unique, 1 + levels, 20 + levels), 0);
    ASSERT_GE(file->manager->Abort(&file->plain, 1, 1), 0);
    i16 again = -1;
    ASSERT_EQ(file->MakeIndex(levels == 1 ? "again" : "again2", again, 0), 0);
    ASSERT_EQ(again, made);
    PseudoIndex* pseudo = nullptr;
    IndexDeletedDozCru* deleted = nullptr;
    EXPECT_EQ(file->tdoz->GetTransIndexes(&other, again, &pseudo, &deleted, kTransIndexesFindEmpty),
              kTransIndexesUseFile);
    EXPECT_EQ(ViewOf(&other, again), Entries{});
    EXPECT_EQ(file->Insert(&other, again, 1, 30), 0);
    EXPECT_EQ(file->Insert(&other, again, 1, 31), ERR_IDX_KEY_EXISTS);
    EXPECT_EQ(ViewOf(&other, again), (Entries{{1, 30}}));
    EXPECT_EQ(ViewOf(&other, unique), levels == 1 ? (Entries{{2, 21}}) : (Entries{{2, 21}, {3, 22}}));
    if (levels == 2) {
      ASSERT_GE(file->manager->Commit(&file->plain, 1, 1), 0);
    }
    EXPECT_EQ(FileOf(again), Entries{});
    i16 closing = again;
    ASSERT_EQ(file->tdoz->ImDelete(&file->plain, &closing), 0);
  }
  EXPECT_EQ(EndLevel(other, true), 0);
}

// ---- the commit's writes by key order ----

// The kernel's protocol at the outermost commit: the level ends (the
// overlays empty), the write pass makes the transaction's entries again at
// level 0 between BeginCommitWrites and EndCommitWrites.
class CommitWritesTest : public TransactionDozTest {
 protected:
  // The resource's overlays exist (its transaction changed the indexes);
  // its outermost level has ended.
  void EndedWithOverlays() {
    mine.SetLevel(1);
    ASSERT_EQ(file->Insert(&mine, unique, -1, 1), 0);
    ASSERT_EQ(file->Insert(&mine, dups, -1, 1), 0);
    ASSERT_EQ(EndLevel(mine, true), 0);
    ASSERT_EQ(mine.GetLevel(), 0);
  }
  static Entries Sorted(Entries entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

// Inserts in no order, many under one key of the duplicates index, with a
// deleting search and the resource's own walks between them: others read
// the file without the kept inserts, the resource reads them (what was
// kept is written first), and after the end both indexes hold exactly the
// model, walked either way and counted.
TEST_F(CommitWritesTest, KeptInsertsReachTheFileAndTheResourcesOwnReadsSeeThem) {
  Fill(unique, {{5000, 1}});
  Fill(dups, {{3, 2}});
  EndedWithOverlays();
  Entries uniqueModel = {{5000, 1}};
  Entries dupsModel = {{3, 2}};
  std::vector<i32> keys(600);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<i32>(i);
  std::mt19937 random(42);
  std::shuffle(keys.begin(), keys.end(), random);

  ASSERT_EQ(file->tdoz->BeginCommitWrites(&mine), 0);
  auto insert = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const i32 k = keys[i];
      ASSERT_EQ(file->Insert(&mine, unique, k, static_cast<u64>(k) + 10), 0);
      ASSERT_EQ(file->Insert(&mine, dups, k % 7, static_cast<u64>(k) + 10), 0);
      uniqueModel.push_back({k, static_cast<u64>(k) + 10});
      dupsModel.push_back({k % 7, static_cast<u64>(k) + 10});
    }
  };
  insert(0, 250);
  EXPECT_EQ(FileOf(unique), (Entries{{5000, 1}})) << "another's view";
  EXPECT_EQ(ViewOf(&mine, unique), Sorted(uniqueModel)) << "the resource's own view";
  insert(250, 400);
  // A deleting search of a kept entry finds it.
  const i32 gone = keys[300];
  ASSERT_EQ(file->Remove(&mine, dups, gone % 7, static_cast<u64>(gone) + 10), 0);
  std::erase(dupsModel, Entry{gone % 7, static_cast<u64>(gone) + 10});
  insert(400, keys.size());
  EXPECT_EQ(file->Count(&mine, unique), static_cast<int>(uniqueModel.size()));
  EXPECT_EQ(file->tdoz->EndCommitWrites(&mine), 0);

  for (i16 index : {unique, dups}) {
    const Entries& model = index == unique ? uniqueModel : dupsModel;
    EXPECT_EQ(Sorted(FileOf(index)), Sorted(model));
    EXPECT_EQ(Sorted(BackOf(&file->plain, index)), Sorted(model));
    EXPECT_EQ(file->Count(&file->plain, index), static_cast<int>(model.size()));
  }
  // Keeping has ended: the next level-0 insert goes to the file at once.
  ASSERT_EQ(file->Insert(&mine, unique, 9000, 9), 0);
  EXPECT_EQ(FileOf(unique).back(), (Entry{9000, 9}));
}

// The ordered writes keep a cursor per index from one commit to the next,
// with the place of its last write. Between two passes the leaves it stood
// in are emptied and freed (and their records taken by other nodes), or its
// index is deleted and the slot goes to a new index: each pass's inserts
// reach the index they name and no other.
TEST_F(CommitWritesTest, AnIndexsKeptCursorServesTheNextPassWhateverHappenedBetween) {
  Entries uniqueModel;
  Entries dupsModel;
  const auto pass = [&](i32 from, i32 to, i16 dupsIndex) {
    mine.SetLevel(1);
    ASSERT_EQ(file->Insert(&mine, unique, -1, 1), 0);
    ASSERT_EQ(file->Insert(&mine, dupsIndex, -1, 1), 0);
    ASSERT_EQ(EndLevel(mine, true), 0);
    ASSERT_EQ(file->tdoz->BeginCommitWrites(&mine), 0);
    for (i32 k = from; k < to; ++k) {
      ASSERT_EQ(file->Insert(&mine, unique, k, static_cast<u64>(k) + 1), 0);
      ASSERT_EQ(file->Insert(&mine, dupsIndex, k % 5, static_cast<u64>(k) + 1), 0);
      uniqueModel.push_back({k, static_cast<u64>(k) + 1});
      dupsModel.push_back({k % 5, static_cast<u64>(k) + 1});
    }
    ASSERT_EQ(file->tdoz->EndCommitWrites(&mine), 0);
    (void)file->tdoz->DelTransaction(&mine);  // the resource's end
  };
  pass(1000, 1400, dups);
  // The leaves of the last keys written are emptied (outside every
  // transaction): freed, their records go to the nodes made next.
  for (i32 k = 1100; k < 1400; ++k) {
    ASSERT_EQ(file->Remove(&file->plain, unique, k, static_cast<u64>(k) + 1), 0);
    ASSERT_EQ(file->Remove(&file->plain, dups, k % 5, static_cast<u64>(k) + 1), 0);
    std::erase(uniqueModel, Entry{k, static_cast<u64>(k) + 1});
    std::erase(dupsModel, Entry{k % 5, static_cast<u64>(k) + 1});
  }
  Fill(equal, {{1, 1}, {2, 2}, {3, 3}});
  for (i32 k = 0; k < 300; ++k) ASSERT_EQ(file->Insert(&file->plain, equal, k, 7), 0);
  pass(1200, 1300, dups);
  EXPECT_EQ(FileOf(unique), Sorted(uniqueModel));
  EXPECT_EQ(Sorted(FileOf(dups)), Sorted(dupsModel));
  // The duplicates index goes; a new one takes its slot.
  const i16 old = dups;
  ASSERT_EQ(file->tdoz->ImDelete(&file->plain, &dups), 0);
  i16 again = -1;
  ASSERT_EQ(file->MakeIndex("again", again, IDX_FLAG_DUPLICATES), 0);
  EXPECT_EQ(again, old) << "the slot is taken again";
  dupsModel.clear();
  pass(5000, 5100, again);
  EXPECT_EQ(FileOf(unique), Sorted(uniqueModel));
  EXPECT_EQ(Sorted(FileOf(again)), Sorted(dupsModel));
  EXPECT_EQ(file->Count(&file->plain, again), 100);
}

// A pass writes its new keys behind the file's last one, most of them
// appended to the last leaf together: every one of them, not only the
// first, refuses another transaction's equal key, whose probe of the file
// a key behind the last one written would skip.
TEST_F(CommitWritesTest, KeysAPassAppendedBehindTheFilesLastAreRefusedToAnotherTransaction) {
  Fill(unique, {{5, 50}});
  EXPECT_EQ(file->Insert(&other, unique, 6, 60), 0) << "the file's last key is read";
  EndedWithOverlays();
  ASSERT_EQ(file->tdoz->BeginCommitWrites(&mine), 0);
  for (i32 k = 10; k < 200; ++k) ASSERT_EQ(file->Insert(&mine, unique, k, static_cast<u64>(k)), 0);
  ASSERT_EQ(file->tdoz->EndCommitWrites(&mine), 0);
  for (const i32 k : {10, 11, 100, 199}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(file->Insert(&other, unique, k, 1), ERR_IDX_KEY_EXISTS);
  }
  EXPECT_EQ(file->Insert(&other, unique, 200, 1), 0);
  EXPECT_EQ(file->Count(&file->plain, unique), 191);
}

// A kept insert of a unique key the file holds already (another
// transaction committed it meanwhile) is refused by the end, with the
// insert's code; the kernel then aborts, which drops whatever was kept.
// An abort before the end, and the resource's end, drop what was kept too,
// and nothing kept reaches a later pass.
TEST_F(CommitWritesTest, ARefusedOrAbortedPassWritesNothingLaterAndKeepingEnds) {
  struct Case {
    const char* name;
    bool collide;  // a kept insert meets the file's key 7
    int end;       // 0 EndCommitWrites then Abort, 1 Abort, 2 DelTransaction
  };
  const Case cases[] = {
      {"refused at the end", true, 0},
      {"aborted in the pass", false, 1},
      {"the resource ends in the pass", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(unique, {{7, 70}});
    EndedWithOverlays();
    ASSERT_EQ(file->tdoz->BeginCommitWrites(&mine), 0);
    EXPECT_EQ(file->Insert(&mine, unique, 9, 90), 0);
    EXPECT_EQ(file->Insert(&mine, unique, c.collide ? 7 : 8, 71), 0) << "answered at the end";
    if (c.end == 0) {
      EXPECT_EQ(file->tdoz->EndCommitWrites(&mine), ERR_IDX_KEY_EXISTS);
      EXPECT_EQ(file->tdoz->Abort(&mine), 0);
    } else if (c.end == 1) {
      EXPECT_EQ(file->tdoz->Abort(&mine), 0);
      EXPECT_EQ(FileOf(unique), (Entries{{7, 70}}));
    } else {
      EXPECT_EQ(file->tdoz->DelTransaction(&mine), 0);
      EXPECT_EQ(FileOf(unique), (Entries{{7, 70}}));
    }
    // The next pass writes its own insert only.
    EndedWithOverlays();
    ASSERT_EQ(file->tdoz->BeginCommitWrites(&mine), 0);
    ASSERT_EQ(file->Insert(&mine, unique, 2, 20), 0);
    EXPECT_EQ(file->tdoz->EndCommitWrites(&mine), 0);
    // By key order the refused key came first: nothing behind it was
    // written (the kernel's storage abort would undo it anyway).
    EXPECT_EQ(FileOf(unique), (Entries{{2, 20}, {7, 70}}));
    // Outside a pass inserts go to the file at once.
    ASSERT_EQ(file->Insert(&mine, unique, 3, 30), 0);
    EXPECT_EQ(FileOf(unique), (Entries{{2, 20}, {3, 30}, {7, 70}}));
    (void)file->tdoz->DelTransaction(&mine);
    for (const Entry& e : FileOf(unique)) ASSERT_EQ(file->Remove(&file->plain, unique, e.first, e.second), 0);
  }
}

// ---- the overlay's own rules and order ----

// An overlay over plain byte keys and data (no key description: compared
// as bytes), changed at level 1.
class OverlayRules {
 public:
  explicit OverlayRules(u8 flags) : order_(nullptr, 0, 0, nullptr), pseudo_(nullptr, flags, order_) {}
  int Add(const std::string& key, const std::string& datum, u32& sequence) {
    return pseudo_.Add(Len(key), key.data(), Len(datum), datum.data(), 1, sequence);
  }
  // Deletes the first present entry of the equal data.
  int Delete(const std::string& key, const std::string& datum) {
    transaction_cru_t cursor;
    const int found = pseudo_.Search(Len(key), key.data(), Len(datum), datum.data(), &cursor, false, 0, 0);
    return found < 0 ? found : pseudo_.Delete(&cursor, 1);
  }
  // The present entries in the overlay's order: key, datum, sequence.
  std::vector<std::tuple<std::string, std::string, u32>> Walk() {
    std::vector<std::tuple<std::string, std::string, u32>> all;
    transaction_cru_t cursor;
    for (int rc = pseudo_.First(&cursor); rc == 0; rc = pseudo_.Step(&cursor, 1)) {
      all.emplace_back(std::string(reinterpret_cast<const char*>(cursor.keyCopy), cursor.keyLength),
                       std::string(reinterpret_cast<const char*>(cursor.datumCopy), cursor.dataLength),
                       cursor.sequence);
    }
    return all;
  }

 private:
  static u8 Len(const std::string& bytes) { return static_cast<u8>(bytes.size()); }
  SortMembdsc order_;
  PseudoIndex pseudo_;
};

struct OverlayStep {
  char op;  // 'a' add, 'd' delete
  const char* key;
  const char* datum;
  int expect;
  u32 sequence;  // of an add that succeeds
};
struct OverlayRulesCase {
  const char* name;
  u8 flags;
  std::vector<OverlayStep> steps;
  std::vector<std::tuple<std::string, std::string, u32>> present;
};

TEST(PseudoIndexAdd, KeepsUniquenessEqualDataAndParkedEntriesInOrder) {
  const std::vector<OverlayRulesCase> cases = {
      {"a unique key is refused with any datum",
       0,
       {{'a', "k1", "d1", 0, 0}, {'a', "k1", "d2", ERR_IDX_KEY_EXISTS, 0}, {'a', "k1", "d1", ERR_IDX_KEY_EXISTS, 0},
        {'a', "k0", "d9", 0, 0}, {'a', "k2", "d0", 0, 0}},
       {{"k0", "d9", 0}, {"k1", "d1", 0}, {"k2", "d0", 0}}},
      {"a unique key's parked entry takes its datum back",
       0,
       {{'a', "k1", "d1", 0, 0}, {'d', "k1", "d1", 0, 0}, {'a', "k1", "d1", 0, 0}, {'a', "k1", "d1", ERR_IDX_KEY_EXISTS, 0}},
       {{"k1", "d1", 0}}},
      {"a unique key's present entry behind a parked one still refuses",
       0,
       {{'a', "k1", "d1", 0, 0}, {'d', "k1", "d1", 0, 0}, {'a', "k1", "d2", 0, 0}, {'a', "k1", "d0", ERR_IDX_KEY_EXISTS, 0},
        {'a', "k1", "d1", ERR_IDX_KEY_EXISTS, 0}},
       {{"k1", "d2", 0}}},
      {"a unique key's present entry before a parked one still refuses",
       0,
       {{'a', "k1", "d2", 0, 0}, {'d', "k1", "d2", 0, 0}, {'a', "k1", "d1", 0, 0}, {'a', "k1", "d2", ERR_IDX_KEY_EXISTS, 0},
        {'a', "k1", "d3", ERR_IDX_KEY_EXISTS, 0}},
       {{"k1", "d1", 0}}},
      {"growing keys go behind the last entry, whose own key is still refused or parked",
       0,
       {{'a', "k1", "d1", 0, 0}, {'a', "k2", "d1", 0, 0}, {'a', "k2", "d0", ERR_IDX_KEY_EXISTS, 0},
        {'d', "k2", "d1", 0, 0}, {'a', "k2", "d1", 0, 0}, {'a', "k3", "d0", 0, 0}, {'a', "k3", "d9", ERR_IDX_KEY_EXISTS, 0}},
       {{"k1", "d1", 0}, {"k2", "d1", 0}, {"k3", "d0", 0}}},
      {"duplicates refuse only an equal datum",
       IDX_FLAG_DUPLICATES,
       {{'a', "k1", "d1", 0, 0}, {'a', "k1", "d1", ERR_IDX_DATUM_EXISTS, 0}, {'a', "k1", "d2", 0, 0}, {'a', "k1", "d0", 0, 0}},
       {{"k1", "d0", 0}, {"k1", "d1", 0}, {"k1", "d2", 0}}},
      {"equal data stack up behind the newest, and a parked one comes back",
       kEqualData,
       {{'a', "k1", "d1", 0, 0}, {'a', "k1", "d1", 0, 1}, {'a', "k1", "d0", 0, 0}, {'a', "k1", "d1", 0, 2},
        {'d', "k1", "d1", 0, 0}, {'a', "k1", "d1", 0, 0}, {'a', "k1", "d1", 0, 3}},
       {{"k1", "d0", 0}, {"k1", "d1", 0}, {"k1", "d1", 1}, {"k1", "d1", 2}, {"k1", "d1", 3}}},
  };
  for (const OverlayRulesCase& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayRules overlay(c.flags);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const OverlayStep& step = c.steps[i];
      u32 sequence = 99;
      const int rc = step.op == 'a' ? overlay.Add(step.key, step.datum, sequence) : overlay.Delete(step.key, step.datum);
      EXPECT_EQ(rc, step.expect);
      if (step.op == 'a' && rc == 0) {
        EXPECT_EQ(sequence, step.sequence);
      }
    }
    EXPECT_EQ(overlay.Walk(), c.present);
  }
}

TEST(PseudoIndexAdd, ManyAddsInShuffledOrderWalkSorted) {
  // Each key and datum appears several times: every add lands behind its
  // run, at the place a full search would give it.
  for (const u8 flags : {u8{0}, u8{IDX_FLAG_DUPLICATES}, kEqualData}) {
    SCOPED_TRACE(static_cast<int>(flags));
    OverlayRules overlay(flags);
    std::mt19937 random(90);
    std::map<std::pair<std::string, std::string>, u32> model;
    std::set<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
      const std::string key = "k" + std::to_string(random() % 60);
      const std::string datum = "d" + std::to_string(random() % 7);
      u32 sequence = 0;
      const int rc = overlay.Add(key, datum, sequence);
      const auto at = std::make_pair(key, datum);
      if (flags == 0 && keys.count(key) != 0) {
        EXPECT_EQ(rc, ERR_IDX_KEY_EXISTS);
      } else if (flags == IDX_FLAG_DUPLICATES && model.count(at) != 0) {
        EXPECT_EQ(rc, ERR_IDX_DATUM_EXISTS);
      } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(sequence, model[at]);
        ++model[at];
        keys.insert(key);
      }
    }
    std::vector<std::tuple<std::string, std::string, u32>> expected;
    for (const auto& [at, count] : model) {
      for (u32 n = 0; n < count; ++n) expected.emplace_back(at.first, at.second, n);
    }
    EXPECT_EQ(overlay.Walk(), expected);
  }
}

// Keys of one integer or object id member and data that are stored
// references order the overlay by their numbers: the walk, uniqueness and
// searches must be those of the index file's comparison (the description
// walked member by member) and of the data's object numbers alone, for
// every kind of such key, among images that differ in their lowest or
// highest byte and data whose object numbers differ in any of their bytes.
// New objects' entries appended beside the overlay's ordered set (their
// keys in no order) and entries of the set (made before a read moved the
// appended ones into it, and by an object stored again) come to the
// commit's visit as one list in the file's order: keys, then data.
TEST(PseudoIndexAdd, NewObjectsEntriesComeToTheCommitInTheFilesOrderAmongTheSetsEntries) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  constexpr u8 kFileFormat = 0x01;
  membdsc_t member;
  member.typeId = Nx4B_T;
  member.length = 4;
  member.BindCompare(&tm);
  struct Case {
    const char* name;
    bool withMember;  // keys compare by their numbers, else by bytes
  };
  for (const Case& c : {Case{"numbered keys", true}, Case{"keys by bytes", false}}) {
    SCOPED_TRACE(c.name);
    const SortMembdsc order(c.withMember ? &tm : nullptr, kFileFormat, c.withMember ? 1 : 0, &member);
    PseudoIndex pseudo(nullptr, IDX_FLAG_DUPLICATES, order);
    std::mt19937 random(7);
    using Bytes = std::vector<u8>;
    std::vector<std::pair<i32, u64>> model;  // key value, object
    const auto keyBytes = [&](i32 v) {
      Bytes key(4);
      tm.Store(NxLONG_T, key.data(), &v, static_cast<u8>(kFileFormat | NX_FORMAT_INDEX_KEY), 1);
      return key;
    };
    const auto add = [&](u64 object) {
      const i32 v = static_cast<i32>(random() % 64) - 32;
      const Bytes key = keyBytes(v);
      const dup_test::Datum d = dup_test::D(object);
      u32 sequence = 0;
      ASSERT_EQ(pseudo.Add(4, key.data(), 14, d.data(), 1, sequence, object, PseudoIndex::kNewObjectInDatum), 0);
      model.push_back({v, object});
    };
    for (u64 n = 100; n < 160; ++n) ASSERT_NO_FATAL_FAILURE(add(n));
    transaction_cru_t cursor;
    ASSERT_EQ(pseudo.First(&cursor), 0);  // a read: the appended ones go into the set
    for (u64 n = 160; n < 260; ++n) ASSERT_NO_FATAL_FAILURE(add(n));
    ASSERT_NO_FATAL_FAILURE(add(130));  // stored again under another key: into the set
    for (u64 n = 260; n < 300; ++n) ASSERT_NO_FATAL_FAILURE(add(n));
    EXPECT_EQ(pseudo.NumberOfEntries(), model.size());

    std::vector<std::pair<Bytes, u64>> visited;
    pseudo.VisitPresent([&](const PseudoIndex::PresentEntry& e) {
      visited.push_back({Bytes(e.key, e.key + e.keyLength), RunningNumber(e.datum)});
      EXPECT_EQ(e.newObject, RunningNumber(e.datum));
    });
    // The file's order: the key's comparison (numbers, or bytes), then the
    // datum's object number.
    std::vector<std::pair<Bytes, u64>> expected;
    for (const auto& [v, object] : model) expected.push_back({keyBytes(v), object});
    std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      const int k = order.CompareKeys(4, a.first.data(), 4, b.first.data(), 0);
      return k != 0 ? k < 0 : a.second < b.second;
    });
    EXPECT_EQ(visited, expected);
  }
}

TEST(PseudoIndexAdd, NumberedKeysAndReferenceDataKeepTheFilesOrder) {
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  constexpr u8 kFileFormat = 0x01;  // a little-endian file
  constexpr u8 kKeyFormat = kFileFormat | NX_FORMAT_INDEX_KEY;
  auto member = [](i8 type, u8 length, u8 flags) {
    membdsc_t m;
    m.typeId = type;
    m.length = length;
    m.flags = flags;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<membdsc_t> description;
    u8 width;
  };
  std::vector<Case> cases = {
      {"signed 4 bytes", {member(Nx4B_T, 4, 0)}, 4},
      {"signed 4 bytes descending", {member(Nx4B_T, 4, IDX_MEMB_DESCENDING)}, 4},
      {"unsigned 8 bytes", {member(NxU8B_T, 8, 0)}, 8},
      {"signed 2 bytes, a group's only member", {member(kIdxGroupHeader, 2, 2), member(Nx2B_T, 2, 0)}, 2},
      {"object ids", {member(NxOBJID_T, 10, 0)}, 10},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (membdsc_t& m : c.description) m.BindCompare(&tm);
    ASSERT_NE(c.description[0].InlineMember(kKeyFormat), nullptr);
    // The file's comparison without the inline order.
    std::vector<membdsc_t> walked = c.description;
    for (membdsc_t& m : walked) m.plain = {};
    using Bytes = std::vector<u8>;
    auto fileOrder = [&](const std::pair<Bytes, Bytes>& a, const std::pair<Bytes, Bytes>& b) {
      NxCompareArguments args;
      args.key1 = a.first.data();
      args.key2 = b.first.data();
      args.length1 = args.length2 = c.width;
      args.typeMgr = &tm;
      args.format = kKeyFormat;
      const int k = walked[0].Compare(args);
      if (k != 0) return k < 0;
      return idmUDatCmp(0, a.second.data(), b.second.data()) < 0;
    };
    const SortMembdsc order(&tm, kFileFormat, static_cast<u16>(c.description.size()), c.description.data());
    PseudoIndex pseudo(nullptr, IDX_FLAG_DUPLICATES, order);
    std::mt19937_64 random(90);
    // A few dozen key images, among them neighbours in the lowest and the
    // highest byte, so that every key holds many data.
    std::vector<Bytes> images;
    for (int i = 0; i < 40; ++i) {
      Bytes image(c.width);
      for (u8& b : image) b = static_cast<u8>(random());
      images.push_back(image);
      image.front() ^= 1;
      images.push_back(image);
      image.back() ^= 0x80;
      images.push_back(image);
    }
    std::set<std::pair<Bytes, Bytes>, decltype(fileOrder)> model(fileOrder);
    for (int i = 0; i < 3000; ++i) {
      const Bytes& key = images[random() % images.size()];
      // Object numbers that differ in one byte at any place, with other
      // bytes of the reference that take no part in the order.
      const u64 number = (u64{1} << (8 * (random() % 6))) * (random() % 5) + (random() % 3);
      const dup_test::Datum d = dup_test::D(number, static_cast<u8>(random() % 4));
      const Bytes datum(d.begin(), d.end());
      u32 sequence = 0;
      const int rc = pseudo.Add(c.width, key.data(), 14, datum.data(), 1, sequence);
      if (model.insert({key, datum}).second) {
        ASSERT_EQ(rc, 0) << i;
      } else {
        ASSERT_EQ(rc, ERR_IDX_DATUM_EXISTS) << i;
      }
    }
    std::vector<std::pair<Bytes, Bytes>> walk;
    transaction_cru_t cursor;
    for (int rc = pseudo.First(&cursor); rc == 0; rc = pseudo.Step(&cursor, 1)) {
      walk.emplace_back(Bytes(cursor.keyCopy, cursor.keyCopy + cursor.keyLength),
                        Bytes(cursor.datumCopy, cursor.datumCopy + cursor.dataLength));
    }
    const std::vector<std::pair<Bytes, Bytes>> expected(model.begin(), model.end());
    ASSERT_EQ(walk, expected);
    // A key's search lands on its first entry, a key with a datum on that
    // entry, an absent key on the next larger one.
    for (const Bytes& key : images) {
      const auto first = model.lower_bound({key, Bytes(14)});
      const bool present = first != model.end() && !fileOrder({key, Bytes(14, 0xFF)}, *first);
      transaction_cru_t found;
      const int rc = pseudo.Search(c.width, key.data(), 0, nullptr, &found, true, 0, 0);
      if (present) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Bytes(found.datumCopy, found.datumCopy + found.dataLength), first->second);
        transaction_cru_t exact;
        const auto last = std::prev(model.upper_bound({key, Bytes(14, 0xFF)}));
        ASSERT_EQ(pseudo.Search(c.width, key.data(), 14, last->second.data(), &exact, false, 0, 0), 0);
        EXPECT_EQ(Bytes(exact.datumCopy, exact.datumCopy + exact.dataLength), last->second);
      } else {
        EXPECT_EQ(rc, ERR_IDX_NOT_FOUND);
        if (first != model.end()) {
          EXPECT_EQ(Bytes(found.keyCopy, found.keyCopy + found.keyLength), first->first);
        }
      }
    }
  }
}

// ---- events of the index file ----

class RecordingAdmin : public NxAdmin {
 public:
  int Dispatch(const NxEvent* event) override {
    last = event;
    return 7;
  }
  int InterestedListener(int category, unsigned int type) override { return category * 100 + static_cast<int>(type); }
  const NxEvent* last = nullptr;
};

TEST(TransIdxEventCallback, ForwardsEventsAndInterestToTheAdministration) {
  RecordingAdmin admin;
  NxTransIdxEventCallback callback(&admin);
  NxSimpleEvent event(-1513, 1, 3);
  EXPECT_EQ(callback.Dispatch(&event), 7);
  EXPECT_EQ(admin.last, &event);
  EXPECT_EQ(callback.InterestedListener(2u, 5u), 205);
  EXPECT_EQ(callback.InterestedListener(4, 6u), 406);
  NxTransIdxEventCallback none(nullptr);
  EXPECT_EQ(none.Dispatch(&event), 0);
  EXPECT_EQ(none.InterestedListener(1u, 1u), 0);
}

}  // namespace
