// Two shadow-form transactions against a model: the committed entries of a
// unique and a duplicate index, and per transaction a stack of change sets,
// one per open level. Random inserts, deletes by cursor and by search,
// nested levels that commit or abort, and outermost ends; an outermost
// commit replays the transaction's recorded changes outside every level in
// one storage transaction, as the kernel does. After every step both walks
// and the count of each transaction's view equal the model's, and the index
// file holds the committed entries; after a reopen it still does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "indexservice/index_codes.h"
#include "indexservice/test/overlay_fixture.h"
#include "storage/test/storage_test_util.h"

namespace {

using overlay_test::Entries;
using overlay_test::Entry;
using overlay_test::EntryOf;
using overlay_test::FakeResource;
using overlay_test::OverlayFile;

// Drives the overlay code and a plain in-memory model side by side. A random step calls the file
// first and records the change in the innermost change set only if it took effect. `Apply`
// recomputes a transaction's expected view from `committed` and its change sets, and `CheckAll`
// compares that with what the file delivers. `EndLevel` merges or drops the innermost set, and for
// an outermost commit passes it to `Replay`, the only place that alters `committed`. Between
// steps, a transaction's number of change sets must equal its resource's level.
struct Change {
  int index;  // 0 unique, 1 duplicates
  bool insert;
  Entry entry;
};
using ChangeSet = std::vector<Change>;

// What one transaction sees: the committed entries with its changes.
Entries Apply(const std::multimap<i32, u64>& committed, const std::vector<ChangeSet>& levels, int index) {
  std::multimap<i32, u64> view = committed;
  // Outermost level first, and each level in recorded order, because a later delete may name an
  // entry that an earlier change inserted.
  for (const ChangeSet& level : levels) {
    for (const Change& c : level) {
      if (c.index != index) continue;
      if (c.insert) {
        view.emplace(c.entry.first, c.entry.second);
        continue;
      }
      // Erasing by key would take all the data of a duplicate key, so the one entry with the equal
      // datum is looked up.
      auto [from, to] = view.equal_range(c.entry.first);
      for (auto it = from; it != to; ++it) {
        if (it->second == c.entry.second) {
          view.erase(it);
          break;
        }
      }
    }
  }
  Entries all(view.begin(), view.end());
  // The multimap orders keys only and leaves equal keys in insertion order: (4,3) added before
  // (4,1) stays first until this sort, while the index walk delivers data in order.
  std::sort(all.begin(), all.end());
  return all;
}

class TransactionDozModelTest : public ::testing::Test {
 protected:
  struct Txn {
    FakeResource resource;
    std::vector<ChangeSet> levels;  // one change set per open level
    // 0 gives even keys and 1 odd ones. The transactions therefore never touch the same key, and a
    // replay cannot collide with what the other one committed meanwhile.
    i32 parity = 0;                 // the keys this transaction changes
  };

  void SetUp() override {
    file = std::make_unique<OverlayFile>(dir.File("model.idx"));
    ASSERT_EQ(file->Create(64), 0);
    ASSERT_EQ(file->MakeIndex("unique", positions[0], 0, 100, 40), 0);
    ASSERT_EQ(file->MakeIndex("dups", positions[1], IDX_FLAG_DUPLICATES, 100, 40), 0);
    txns[1].parity = 1;
  }

  Entries View(Txn& t, int index) { return Apply(committed[index], t.levels, index); }

  // A failed ASSERT leaves only this method, so the caller has to test `HasFatalFailure` itself.
  void CheckAll(const char* step) {
    SCOPED_TRACE(step);
    for (int index = 0; index < 2; ++index) {
      int rc = 0;
      Entries entries(committed[index].begin(), committed[index].end());
      std::sort(entries.begin(), entries.end());
      ASSERT_EQ(file->Walk(&file->plain, positions[index], rc), entries);
      ASSERT_EQ(rc, 0);
      for (Txn& t : txns) {
        // Computed afresh from `committed`, so a commit by one transaction is expected in the
        // other's view at once.
        const Entries expected = View(t, index);
        ASSERT_EQ(file->Walk(&t.resource, positions[index], rc), expected) << "index " << index;
        ASSERT_EQ(rc, 0);
        Entries back = file->Walk(&t.resource, positions[index], rc, true);
        ASSERT_EQ(rc, 0);
        std::reverse(back.begin(), back.end());
        ASSERT_EQ(back, expected) << "index " << index;
        ASSERT_EQ(file->Count(&t.resource, positions[index]), static_cast<int>(expected.size()));
      }
    }
  }

  void Insert(Txn& t, int index) {
    // Keys run from 0 to 31 and data from 1 to 5: a draw of 3 with parity 1 gives key 7. The small
    // range makes refused duplicates frequent.
    const Entry e{static_cast<i32>(rng() % 16) * 2 + t.parity, rng() % 5 + 1};
    const Entries view = View(t, index);
    int expected = 0;
    for (const Entry& v : view) {
      // The unique index refuses a visible key whatever its datum; the other refuses only an equal
      // key and datum.
      if (index == 0 && v.first == e.first) expected = ERR_IDX_KEY_EXISTS;
      if (index == 1 && v == e) expected = ERR_IDX_DATUM_EXISTS;
    }
    ASSERT_EQ(file->Insert(&t.resource, positions[index], e.first, e.second), expected);
    // A refused insert stays unrecorded, or the replay would attempt it again.
    if (expected == 0) t.levels.back().push_back({index, true, e});
  }

  // One of the transaction's own entries, or a missing one; its place in
  // the view.
  Entry Target(Txn& t, int index, size_t& place, bool& present) {
    const Entries view = View(t, index);
    std::vector<size_t> own;
    for (size_t i = 0; i < view.size(); ++i) {
      // Positions count the whole view, including the other transaction's committed keys, since a
      // cursor steps over those too.
      if ((view[i].first & 1) == t.parity) own.push_back(i);
    }
    present = !own.empty() && rng() % 5 != 0;
    // Inserts use data up to 5, so datum 9 is certain to be missing. `place` is left untouched
    // here.
    if (!present) return {static_cast<i32>(rng() % 16) * 2 + t.parity, 9};
    place = own[rng() % own.size()];
    return view[place];
  }

  void DeleteBySearch(Txn& t, int index) {
    size_t place = 0;
    bool present = false;
    const Entry e = Target(t, index, place, present);
    ASSERT_EQ(file->Remove(&t.resource, positions[index], e.first, e.second), present ? 0 : ERR_IDX_NOT_FOUND)
        << "index " << index << " key " << e.first << " datum " << e.second << " view " << ::testing::PrintToString(View(t, index)) << " committed " << ::testing::PrintToString(Entries(committed[index].begin(), committed[index].end()));
    if (present) t.levels.back().push_back({index, false, e});
  }

  void DeleteByCursor(Txn& t, int index) {
    size_t place = 0;
    bool present = false;
    const Entry e = Target(t, index, place, present);
    if (!present) return;
    transaction_cru_t* cursor = file->Cursor(&t.resource, positions[index]);
    u8 key[kIdxFieldBytes], datum[kIdxFieldBytes], kl = 0, dl = 0;
    int rc = 0;
    // From whichever end is nearer, so that both directions are stepped.
    const size_t size = View(t, index).size();
    // With 5 entries, place 1 is one step forward from the first, and place 3 is 3 - 5 + 1 = -1
    // step from the last. Place 4 is the last entry itself and needs no step.
    if (place * 2 < size) {
      rc = file->tdoz->First(&t.resource, positions[index], cursor, &kl, key, &dl, datum);
      i16 steps = static_cast<i16>(place);
      if (rc == 0 && steps != 0) rc = file->tdoz->Step(&t.resource, cursor, 0, steps, &kl, key, &dl, datum);
    } else {
      rc = file->tdoz->Last(&t.resource, positions[index], cursor, &kl, key, &dl, datum);
      i16 steps = static_cast<i16>(static_cast<int>(place) - static_cast<int>(size) + 1);
      if (rc == 0 && steps != 0) rc = file->tdoz->Step(&t.resource, cursor, 0, steps, &kl, key, &dl, datum);
    }
    ASSERT_EQ(rc, 0);
    // Confirms that the steps landed on the target before the delete, which acts on wherever the
    // cursor stands.
    ASSERT_EQ(EntryOf(*file, key, datum), e);
    ASSERT_EQ(file->tdoz->Delete(&t.resource, cursor, 0), 0);
    file->Free(cursor);
    t.levels.back().push_back({index, false, e});
  }

  void EndLevel(Txn& t, bool commit) {
    // The level is lowered before the call, so Commit and Abort see the level being returned to.
    t.resource.SetLevel(t.resource.GetLevel() - 1);
    ASSERT_EQ(commit ? file->tdoz->Commit(&t.resource) : file->tdoz->Abort(&t.resource), 0);
    ChangeSet top = std::move(t.levels.back());
    t.levels.pop_back();
    if (t.levels.empty()) {
      // The overlays have ended by now, so the changes reach the index file only through this
      // replay.
      if (commit) Replay(top);
      return;
    }
    // Appended behind the outer level's changes to keep their order: an outer insert of (4,2)
    // followed by an inner delete of it must still cancel out.
    if (commit) t.levels.back().insert(t.levels.back().end(), top.begin(), top.end());
  }

  // The kernel's replay of the outermost commit: every change at level 0,
  // in one storage transaction.
  void Replay(const ChangeSet& changes) {
    // Success is any result from 0 up, not just 0.
    ASSERT_GE(file->manager->Begin(&file->plain, 0, 1), 0);
    for (const Change& c : changes) {
      const i16 at = positions[c.index];
      if (c.insert) {
        ASSERT_EQ(file->Insert(&file->plain, at, c.entry.first, c.entry.second), 0);
        // The model follows each file operation only after it succeeded, in the same order.
        committed[c.index].emplace(c.entry.first, c.entry.second);
      } else {
        ASSERT_EQ(file->Remove(&file->plain, at, c.entry.first, c.entry.second), 0);
        auto [from, to] = committed[c.index].equal_range(c.entry.first);
        for (auto it = from; it != to; ++it) {
          if (it->second == c.entry.second) {
            committed[c.index].erase(it);
            break;
          }
        }
      }
    }
    ASSERT_GE(file->manager->Commit(&file->plain, 0, 1), 0);
  }

  NxTempDir dir;
  // Declared after `dir`, so it is destroyed before the directory object.
  std::unique_ptr<OverlayFile> file;
  i16 positions[2] = {-1, -1};
  Txn txns[2];
  std::multimap<i32, u64> committed[2];
  // The fixed seed repeats the same sequence of steps in every run, so a reported step number can
  // be reproduced.
  std::mt19937 rng{46};
};

TEST_F(TransactionDozModelTest, TwoTransactionsSeeTheirOwnChangesAndTheFileTheirCommits) {
  for (int step = 0; step < 700; ++step) {
    Txn& t = txns[rng() % 2];
    const int index = static_cast<int>(rng() % 2);
    // Opening level 1 before the choice guarantees that every change has a set to go into and
    // every end has a level to end.
    if (t.levels.empty()) {
      t.resource.SetLevel(1);
      t.levels.emplace_back();
    }
    const int level = t.resource.GetLevel();
    // Of 20 draws, 8 insert, 3 delete by search and 3 by cursor. Draws 14 and 15 open a level, but
    // at level 4 they fall through to the commit, which bounds the nesting.
    const unsigned pick = rng() % 20;
    std::string what;
    if (pick < 8) {
      what = "insert";
      Insert(t, index);
    } else if (pick < 11) {
      what = "delete by search";
      DeleteBySearch(t, index);
    } else if (pick < 14) {
      what = "delete by cursor";
      DeleteByCursor(t, index);
    } else if (pick < 16 && level < 4) {
      what = "begin a level";
      t.resource.SetLevel(level + 1);
      t.levels.emplace_back();
    } else if (pick < 18) {
      what = "commit a level";
      EndLevel(t, true);
    } else {
      what = "abort a level";
      EndLevel(t, false);
    }
    // Stops before the comparison, because after a failed helper the model and the file may no
    // longer correspond.
    if (HasFatalFailure()) FAIL() << "step " << step << ": " << what;
    CheckAll((std::to_string(step) + " " + what).c_str());
    if (HasFatalFailure()) return;
  }
  // Commits every level still open, so that the reopened file is compared with all surviving
  // changes.
  for (Txn& t : txns) {
    while (!t.levels.empty()) EndLevel(t, true);
  }
  CheckAll("after the last commits");
  file->Close();
  ASSERT_EQ(file->Open(), 0);
  ASSERT_EQ(file->OpenIndex("unique", positions[0]), 0);
  ASSERT_EQ(file->OpenIndex("dups", positions[1]), 0);
  for (int index = 0; index < 2; ++index) {
    int rc = 0;
    Entries entries(committed[index].begin(), committed[index].end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(file->Walk(&file->plain, positions[index], rc), entries);
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
