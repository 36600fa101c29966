// Two indexes of one file against models: random inserts, deletes at a
// cursor, updates, deleting searches and signed steps, in storage
// transactions with nested levels that are committed or aborted at random.
// After every end of a level the walks, the counts and the tree check
// agree with the model; after a reopen, or a power loss in which the
// unsynced writes since the last commit reach the disk in part or torn,
// the last commit is read.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/index_file.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::Datum;
using index_test::IndexFile;

// Both indexes: the unique one keeps one datum a key, the other a set.
struct Model {
  std::map<i32, u64> unique;
  std::map<i32, std::set<u64>> dups;
};

Contents Flatten(const Model& model, bool dups) {
  Contents out;
  if (dups) {
    for (const auto& [key, data] : model.dups) {
      if (!data.empty()) out[key] = std::vector<u64>(data.begin(), data.end());
    }
  } else {
    for (const auto& [key, datum] : model.unique) out[key] = {datum};
  }
  return out;
}

std::vector<u32> CountsOf(const Contents& all) {
  u32 entries = 0, dupEntries = 0, dupKeys = 0;
  for (const auto& [key, data] : all) {
    entries += static_cast<u32>(data.size());
    if (data.size() >= 2) {
      dupEntries += static_cast<u32>(data.size());
      ++dupKeys;
    }
  }
  return {entries, dupEntries, dupKeys};
}

class DozModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault);
    file = std::make_unique<IndexFile>(dir.File("model.idx"));
    ASSERT_EQ(file->Create(64), 0);
    ASSERT_EQ(file->MakeIndex("unique", unique, 0, 100, 40), 0);
    ASSERT_EQ(file->MakeIndex("dups", dups, IDX_FLAG_DUPLICATES, 100, 40), 0);
  }
  void TearDown() override {
    file.reset();
    bksSetFileTable(nullptr);
  }

  DOZ& doz() { return *file->doz; }

  void Reopen() {
    file->Close();
    ASSERT_GE(file->Open(), 0);
    ASSERT_EQ(file->OpenIndex("unique", unique), 0);
    ASSERT_EQ(file->OpenIndex("dups", dups), 0);
  }

  // Walks, counts and the tree check of both indexes against the model.
  void Agree(const Model& model, const std::string& when) {
    SCOPED_TRACE(when);
    for (bool d : {false, true}) {
      const i16 position = d ? dups : unique;
      const Contents expected = Flatten(model, d);
      int rc = 0;
      ASSERT_EQ(file->Walk(position, rc), expected) << (d ? "dups" : "unique");
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(file->Counts(position), CountsOf(expected)) << (d ? "dups" : "unique");
      ASSERT_EQ(doz().CheckTree(file->ctx, position), 0) << (d ? "dups" : "unique");
    }
  }

  // One random change or read of one index, checked as it goes.
  void Operate(Model& model, std::mt19937& random) {
    const bool d = random() % 2 == 0;
    const i16 position = d ? dups : unique;
    // Few keys in the index with duplicates: long lists of data.
    const i32 key = static_cast<i32>(random() % (d ? 40 : 400));
    std::vector<u8> k = file->Key(key);
    const bool present = d ? !model.dups[key].empty() : model.unique.count(key) != 0;
    switch (random() % 7) {
      case 0:
      case 1:
      case 6: {  // insert
        const u64 datum = ++next;
        const int rc = file->Insert(position, key, D(datum));
        if (!d && present) {
          ASSERT_EQ(rc, ERR_IDX_KEY_EXISTS);
        } else {
          ASSERT_EQ(rc, 0);
          if (d) {
            model.dups[key].insert(datum);
          } else {
            model.unique[key] = datum;
          }
        }
        break;
      }
      case 2: {  // delete at a cursor placed on a datum
        if (!present) break;
        const u64 datum = d ? *model.dups[key].begin() : model.unique[key];
        mimcru_t cursor;
        Datum value = D(datum);
        u8 length = 14;
        ASSERT_EQ(doz()._SearchData(file->ctx, position, &cursor, 4, k.data(), &length, value.data(),
                                    d ? IM_SEARCH_DATUM : 0, 0, 0),
                  0);
        ASSERT_EQ(doz().Delete(file->ctx, &cursor, 0), 0);
        if (d) {
          model.dups[key].erase(datum);
        } else {
          model.unique.erase(key);
        }
        break;
      }
      case 3: {  // update at a cursor
        if (!present) break;
        const u64 datum = d ? *model.dups[key].rbegin() : model.unique[key];
        const u64 replacement = ++next;
        mimcru_t cursor;
        Datum value = D(datum);
        u8 length = 14;
        ASSERT_EQ(doz()._SearchData(file->ctx, position, &cursor, 4, k.data(), &length, value.data(),
                                    d ? IM_SEARCH_DATUM : 0, 0, 0),
                  0);
        Datum fresh = D(replacement);
        ASSERT_EQ(doz().Update(file->ctx, &cursor, 14, fresh.data()), 0);
        if (d) {
          model.dups[key].erase(datum);
          model.dups[key].insert(replacement);
        } else {
          model.unique[key] = replacement;
        }
        break;
      }
      case 4: {  // deleting search, of a datum that may be missing
        const u64 datum = present && random() % 3 != 0 ? (d ? *model.dups[key].begin() : model.unique[key]) : ++next;
        const int rc = file->Remove(position, key, D(datum));
        const bool held = d ? model.dups[key].count(datum) != 0 : present && model.unique[key] == datum;
        ASSERT_EQ(rc, held ? 0 : ERR_IDX_NOT_FOUND);
        if (held && d) model.dups[key].erase(datum);
        if (held && !d) model.unique.erase(key);
        break;
      }
      default:
        Steps(model, d, random);
    }
  }

  // A walk of signed steps from the first entry.
  void Steps(const Model& model, bool d, std::mt19937& random) {
    std::vector<std::pair<i32, u64>> order;
    for (const auto& [key, data] : Flatten(model, d)) {
      for (u64 n : data) order.emplace_back(key, n);
    }
    if (order.empty()) return;
    mimcru_t cursor;
    u8 key[4];
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    ASSERT_EQ(doz().First(file->ctx, d ? dups : unique, &cursor, &keyLength, key, &length, datum.data()), 0);
    int at = 0;
    for (int n = 0; n < 8; ++n) {
      i16 steps = static_cast<i16>(static_cast<int>(random() % 7) - 3);
      const int target = at + steps;
      const i16 asked = steps;
      const int rc = doz().Step(file->ctx, &cursor, IM_STEP_DATA, &steps, &keyLength, key, &length, datum.data());
      if (target < 0 || target >= static_cast<int>(order.size())) {
        ASSERT_GT(rc, 0) << "off the end by " << asked;
        return;
      }
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(steps, asked);
      ASSERT_EQ(file->KeyValue(key), order[target].first);
      ASSERT_EQ(dup_test::RunningNumber(datum.data()), order[target].second);
      at = target;
    }
  }

  NxTempDir dir;
  NxFaultFileTable fault;
  std::unique_ptr<IndexFile> file;
  i16 unique = -1, dups = -1;
  u64 next = 0;
};

TEST_F(DozModelTest, TwoIndexesFollowTheirModelsThroughNestedTransactionsReopensAndPowerLosses) {
  std::mt19937 random(4545);
  Model committed;
  int powerLosses = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    Model working = committed;
    ASSERT_EQ(file->Begin(), 1);
    for (int i = 0; i < 12; ++i) Operate(working, random);
    if (random() % 2 == 0) {
      Model inner = working;
      ASSERT_EQ(file->Begin(1), 2);
      for (int i = 0; i < 10; ++i) Operate(inner, random);
      Agree(inner, "inside the nested level");
      if (random() % 3 != 0) {
        ASSERT_EQ(file->Commit(1), 1);
        working = inner;
      } else {
        ASSERT_EQ(file->Abort(1), 1);
      }
      Agree(working, "after the nested level");
      for (int i = 0; i < 5; ++i) Operate(working, random);
    }
    if (random() % 4 == 0) {
      ASSERT_GE(file->Abort(), 0);
    } else {
      ASSERT_GE(file->Commit(), 0);
      committed = working;
    }
    Agree(committed, "after the transaction");
    switch (random() % 6) {
      case 0:
        Reopen();
        Agree(committed, "after a reopen");
        break;
      case 1: {
        // What was written since the last sync reaches the disk in part,
        // in any order, or torn.
        fault.Kill();
        file->Close();  // the dead process writes nothing more
        std::mt19937 cut(static_cast<u32>(round));
        fault.PowerLossKeeping([&](size_t) -> size_t {
          const u32 choice = cut() % 4;
          return choice == 0 ? 0 : choice == 1 ? SIZE_MAX : static_cast<size_t>(cut() % 4096);
        });
        ++powerLosses;
        ASSERT_GE(file->Open(), 0);
        ASSERT_EQ(file->OpenIndex("unique", unique), 0);
        ASSERT_EQ(file->OpenIndex("dups", dups), 0);
        Agree(committed, "after a power loss");
        break;
      }
      default:
        break;
    }
  }
  EXPECT_GT(powerLosses, 0);
}

}  // namespace
