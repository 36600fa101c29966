// Insert runs of the index file (what a commit writes of its kept
// inserts): a run leaves an index as the same entries inserted one by one
// leave it, its nodes filled and split alike, whatever the entries meet (an empty tree whose root splits,
// keys behind, between and equal to the file's, close together or leaves
// apart, data under keys with duplicates), one after another through one
// kept cursor too; the first refused entry ends the run with its code, the
// entries before it inserted and the storage abort undoing them all; and
// a commit whose writes fail at sampled points on a full disk keeps all of
// the run or none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "indexservice/idm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/index_file.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "inc/internal/nxbks.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::Datum;
using index_test::FaultTableScope;
using index_test::IndexFile;
using Entries = std::vector<std::pair<i32, u64>>;

// Keys from, from + step, ... each with the datum of its own number plus
// base.
Entries Keys(i32 from, i32 count, i32 step, u64 base) {
  Entries entries;
  for (i32 i = 0; i < count; ++i) {
    const i32 key = from + i * step;
    entries.emplace_back(key, static_cast<u64>(key) + base);
  }
  return entries;
}

void Add(Contents& model, const Entries& entries) {
  for (const auto& [key, number] : entries) model[key].push_back(number);
}

// The walk gives a key's data in their running numbers' order, as the
// index orders them: so does the model.
Contents Ordered(Contents model) {
  for (auto& [key, data] : model) std::sort(data.begin(), data.end());
  return model;
}

struct RunCase {
  const char* name;
  bool duplicates;
  Entries before;  // inserted one by one first
  Entries run;
};

std::vector<RunCase> RunCases() {
  Entries shuffled = Keys(0, 3000, 1, 7);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261220));
  Entries dupRun;
  for (i32 key = 0; key < 600; ++key) {
    dupRun.emplace_back(key, static_cast<u64>(key) + 50000);
    if (key % 3 == 0) dupRun.emplace_back(key, static_cast<u64>(key) + 90000);
  }
  // Keys and data a few leaves apart, each under or between the file's.
  Entries sparseDupRun;
  for (i32 key = 0; key < 12000; key += 30) {
    sparseDupRun.emplace_back(key, static_cast<u64>(key) + 70000);
    sparseDupRun.emplace_back(key + 1, static_cast<u64>(key) + 1);
  }
  return {
      {"ascending into an empty index: the root splits", false, {}, Keys(0, 4000, 1, 1)},
      {"ascending behind the file's keys", false, Keys(0, 1000, 1, 1), Keys(1000, 3000, 1, 1)},
      {"between the file's keys", false, Keys(0, 1500, 2, 1), Keys(1, 1500, 2, 1)},
      {"in no order", false, {}, shuffled},
      {"new keys into an index with duplicates", true, Keys(0, 1000, 2, 1), Keys(1, 1000, 2, 1)},
      {"data under the file's keys and new keys", true, Keys(0, 300, 1, 1), dupRun},
      {"between the file's keys, a leaf or more apart", false, Keys(0, 6000, 2, 1), Keys(1, 400, 30, 1)},
      {"between the file's keys, many leaves apart", false, Keys(0, 6000, 2, 1), Keys(3, 40, 298, 1)},
      {"data under sparse keys of the file's and new keys beside them", true, Keys(0, 6000, 2, 1), sparseDupRun},
  };
}

class DozInsertRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(file->Create(), 0); }

  i16 MakeIndex(const std::string& name, bool duplicates) {
    i16 index = -1;
    EXPECT_EQ(file->MakeIndex(name.c_str(), index, duplicates ? IDX_FLAG_DUPLICATES : 0), 0);
    return index;
  }
  void InsertOneByOne(i16 index, const Entries& entries) {
    for (const auto& [key, number] : entries) ASSERT_EQ(file->Insert(index, key, D(number)), 0) << key;
  }
  // Two indexes given the same entries one by one and committed: one for
  // runs, one for the same inserts one by one; the model holds the entries.
  void MakeTwins(const std::string& runName, const std::string& oneName, bool duplicates, const Entries& held,
                 i16& byRun, i16& oneByOne, Contents& model) {
    byRun = MakeIndex(runName, duplicates);
    oneByOne = MakeIndex(oneName, duplicates);
    ASSERT_EQ(file->Begin(), 1);
    ASSERT_NO_FATAL_FAILURE(InsertOneByOne(byRun, held));
    ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, held));
    ASSERT_GE(file->Commit(), 0);
    Add(model, held);
  }
  // The entry counts of the index tree's nodes, level by level from the
  // root, each level left to right, and, in an index without duplicates,
  // every leaf's bytes behind its header as the commit writes them (entries
  // and what lies behind them; with duplicates a key's field names a record
  // of its own index): how inserts filled and split the nodes.
  struct Layout {
    std::vector<std::vector<u32>> counts;
    std::vector<std::vector<u8>> leaves;
    bool operator==(const Layout& other) const { return counts == other.counts && leaves == other.leaves; }
  };
  Layout Shape(i16 index) {
    Layout layout;
    idxmgm_t* keys = file->doz->KeysOf(index);
    EXPECT_NE(keys, nullptr);
    if (keys == nullptr) return layout;
    std::vector<u32> records{keys->rootNode};
    while (!records.empty() && layout.counts.size() < 20) {
      std::vector<u32> below;
      layout.counts.emplace_back();
      for (u32 record : records) {
        int rc = 0;
        XObj* node = keys->nodeCache.GetXObj(file->ctx, record, 1, 1, rc);
        IndObj* keyNode = node != nullptr ? node->cast2IndObj() : nullptr;
        EXPECT_NE(keyNode, nullptr) << "record " << record << ": " << rc;
        if (keyNode == nullptr) return layout;
        layout.counts.back().push_back(keyNode->GetCount());
        if (!keyNode->IsInnerNode() && (keys->indexFlags & IDX_FLAG_DUPLICATES) == 0) {
          layout.leaves.emplace_back(keyNode->entries, keyNode->entries + (keyNode->nodeSize - kIdxLeafHeader));
        }
        for (u32 i = 0; keyNode->IsInnerNode() && i < keyNode->GetCount(); ++i) {
          NxBPTreeHandleNode child = 0;
          EXPECT_EQ(keyNode->GetHandleNode(i, child), 0);
          below.push_back(child);
        }
        (void)keys->nodeCache.UngetXObj(file->ctx, node);
      }
      records.swap(below);
    }
    return layout;
  }
  // The file closed and opened again: the indexes "run" and "one", their
  // descriptions read from the dictionary, take their type's comparison,
  // and their integer keys compare inline, as a database's ids do.
  void ReopenWithInlineKeys(i16& byRun, i16& oneByOne) {
    file->Close();
    ASSERT_EQ(file->Open(), 0);
    ASSERT_EQ(file->OpenIndex("run", byRun), 0);
    ASSERT_EQ(file->OpenIndex("one", oneByOne), 0);
    idxmgm_t* keys = file->doz->KeysOf(byRun);
    ASSERT_NE(keys, nullptr);
    ASSERT_NE(keys->InlineMember(), nullptr);
  }
  u32 TreeVersion(i16 index) {
    idxmgm_t* keys = file->doz->KeysOf(index);
    return keys != nullptr ? keys->nodeCache.GetTreeVersion(file->ctx) : 0;
  }
  // Every entry of the index; its walk and its tree's check are clean.
  Contents Checked(i16 index) {
    int rc = 0;
    Contents all = file->Walk(index, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(file->doz->CheckTree(file->ctx, index), 0);
    return all;
  }

  NxTempDir dir;
  std::unique_ptr<IndexFile> file = std::make_unique<IndexFile>(dir.File("objects.idx"));
};

TEST_F(DozInsertRunTest, ARunLeavesTheIndexAsTheSameInsertsOneByOneDo) {
  int made = 0;
  for (const RunCase& c : RunCases()) {
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(made++);
    const i16 byRun = MakeIndex("run" + name, c.duplicates);
    const i16 oneByOne = MakeIndex("one" + name, c.duplicates);
    ASSERT_EQ(file->Begin(), 1);
    ASSERT_NO_FATAL_FAILURE(InsertOneByOne(byRun, c.before));
    ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, c.before));
    ASSERT_GE(file->Commit(), 0);
    Contents model;
    Add(model, c.before);
    Add(model, c.run);
    ASSERT_EQ(file->Begin(), 1);
    size_t done = 0;
    ASSERT_EQ(file->InsertRun(byRun, c.run, done), 0);
    EXPECT_EQ(done, c.run.size());
    ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, c.run));
    EXPECT_EQ(Checked(byRun), Ordered(model));
    EXPECT_EQ(file->Counts(byRun), file->Counts(oneByOne));
    EXPECT_EQ(Shape(byRun), Shape(oneByOne)) << "nodes filled and split alike, leaves byte for byte";
    EXPECT_EQ(TreeVersion(byRun), TreeVersion(oneByOne)) << "moved once for each insert, as cursors and the header see it";
    ASSERT_GE(file->Commit(), 0);
    file->Close();
    ASSERT_EQ(file->Open(), 0);
    i16 reopened = -1;
    ASSERT_EQ(file->OpenIndex(("run" + name).c_str(), reopened), 0);
    EXPECT_EQ(Checked(reopened), Ordered(model));
  }
}

// One cursor serves run after run, as a commit's ordered write keeps one per
// index: each run's first key is looked for where the last run left the
// cursor, or the tree descended at once where that place did not take the
// last first key. Runs whose first keys fall anywhere, behind the last key,
// into the leaf the cursor stands in and under a key with duplicates, a
// refused first entry and an aborted run between them: after each, the
// index is as the same entries inserted one by one leave another.
TEST_F(DozInsertRunTest, ACursorKeptFromRunToRunPlacesEachRunsFirstKeyWhereverItFalls) {
  struct Step {
    const char* name;
    Entries run;
    bool abort = false;
    int refused = 0;              // the code of a run refused at its first entry
    bool duplicatesOnly = false;  // a second datum under a key
  };
  // Keys 8k+1, leaves apart in no order, between the file's even keys; the
  // keys beside one of them (8k+3, 8k+5) and the aborted one (8k+7) meet
  // none of the others.
  std::vector<Step> steps;
  for (i32 i = 0; i < 30; ++i) {
    const i32 key = (i * 7919) % 500 * 8 + 1;
    const u64 datum = 100 + static_cast<u64>(i);
    steps.push_back({"a key anywhere", {{key, datum}}});
    if (i % 5 == 0) steps.push_back({"the same key's next datum", {{key, datum + 900}}, false, 0, true});
    if (i % 5 == 1) steps.push_back({"the keys beside the last one", {{key + 2, 1}, {key + 4, 2}}});
    if (i % 5 == 2) steps.push_back({"behind the last key", Keys(20000 + i * 10, 3, 1, 7)});
    if (i % 5 == 3) steps.push_back({"aborted, anywhere", {{key + 6, 5}, {9000, 5}}, true});
    if (i % 5 == 4) steps.push_back({"its first datum held already", {{key, datum}}, false, ERR_IDX_DATUM_EXISTS, true});
  }
  for (const bool duplicates : {true, false}) {
    SCOPED_TRACE(duplicates ? "with duplicates" : "unique keys");
    i16 byRun = -1, oneByOne = -1;
    Contents model;
    ASSERT_NO_FATAL_FAILURE(MakeTwins(duplicates ? "runD" : "runU", duplicates ? "oneD" : "oneU", duplicates,
                                      Keys(0, 2000, 2, 1), byRun, oneByOne, model));
    mimcru_t cursor;
    for (const Step& step : steps) {
      if (step.duplicatesOnly && !duplicates) continue;
      SCOPED_TRACE(step.name);
      SCOPED_TRACE(step.run.front().first);
      ASSERT_EQ(file->Begin(), 1);
      size_t done = 0;
      const int rc = file->InsertRun(byRun, step.run, done, &cursor);
      if (step.refused != 0 || step.abort) {
        EXPECT_EQ(rc, step.refused);
        EXPECT_EQ(done, step.refused != 0 ? 0 : step.run.size());
        ASSERT_GE(file->Abort(), 0);
        EXPECT_EQ(Checked(byRun), Ordered(model));
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(done, step.run.size());
      ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, step.run));
      ASSERT_GE(file->Commit(), 0);
      Add(model, step.run);
      ASSERT_EQ(Checked(byRun), Ordered(model));
      EXPECT_EQ(file->Counts(byRun), file->Counts(oneByOne));
      EXPECT_EQ(Shape(byRun), Shape(oneByOne)) << "nodes filled and split alike, leaves byte for byte";
    }
  }
}

// Runs of one key through one kept cursor, as one-object commits write
// their indexes: the run takes the leaf the cursor kept before its first
// insert, so the key behind the tree's last one goes straight behind it and
// a full last leaf splits its last entry off. Between runs other changes
// move the tree under the kept place: keys behind the last inserted alone
// (the kept leaf is no longer the last one, and with the last runs' keys
// removed from it again has room for more), the last keys removed (the kept
// leaf merged away, its record free or taken again by a later split), a run
// aborted. After each run the index is as the same entries inserted one by
// one leave another, nodes and leaves byte for byte.
TEST_F(DozInsertRunTest, RunsOfOneKeyTakeTheKeptLeafOnlyWhereItStillEndsTheTree) {
  enum class Between { kNothing, kInsertedAlone, kLeftWithRoom, kRemoved, kAborted };
  struct Step {
    const char* name;
    Between between;
    int count;  // keys of the change between
  };
  const Step steps[] = {
      {"one-key runs behind the last key, filling and splitting the last leaf", Between::kNothing, 0},
      {"keys behind the last inserted alone: the kept leaf ends the tree no more", Between::kInsertedAlone, 90},
      {"the same, and the last runs' keys removed from the kept leaf", Between::kLeftWithRoom, 90},
      {"the last keys removed: the kept leaf merged away", Between::kRemoved, 120},
      {"a run aborted between", Between::kAborted, 1},
      {"keys behind the last inserted alone, a few", Between::kInsertedAlone, 3},
      {"the last keys removed, a leaf's worth", Between::kRemoved, 30},
  };
  for (const bool duplicates : {false, true}) {
    SCOPED_TRACE(duplicates ? "with duplicates" : "unique keys");
    i16 byRun = -1, oneByOne = -1;
    Contents model;
    ASSERT_NO_FATAL_FAILURE(MakeTwins(duplicates ? "oneRunD" : "oneRunU", duplicates ? "oneOneD" : "oneOneU",
                                      duplicates, Keys(0, 200, 2, 1), byRun, oneByOne, model));
    i32 next = 400;
    mimcru_t cursor;
    const auto runOfOne = [&](i32 key) {
      SCOPED_TRACE(key);
      const Entries run = {{key, static_cast<u64>(key) + 3}};
      ASSERT_EQ(file->Begin(), 1);
      size_t done = 0;
      ASSERT_EQ(file->InsertRun(byRun, run, done, &cursor), 0);
      EXPECT_EQ(done, 1u);
      ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, run));
      ASSERT_GE(file->Commit(), 0);
      Add(model, run);
      ASSERT_EQ(Checked(byRun), Ordered(model));
      EXPECT_EQ(file->Counts(byRun), file->Counts(oneByOne));
      EXPECT_EQ(Shape(byRun), Shape(oneByOne)) << "nodes filled and split alike, leaves byte for byte";
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      for (int i = 0; i < 70; ++i) ASSERT_NO_FATAL_FAILURE(runOfOne(next++));
      ASSERT_EQ(file->Begin(), 1);
      switch (step.between) {
        case Between::kNothing:
          break;
        case Between::kInsertedAlone:
        case Between::kLeftWithRoom: {
          const Entries alone = Keys(next, step.count, 1, 5);
          ASSERT_NO_FATAL_FAILURE(InsertOneByOne(byRun, alone));
          ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, alone));
          Add(model, alone);
          for (i32 key = next - 5; step.between == Between::kLeftWithRoom && key < next; ++key) {
            ASSERT_EQ(file->Remove(byRun, key, D(static_cast<u64>(key) + 3)), 0) << key;
            ASSERT_EQ(file->Remove(oneByOne, key, D(static_cast<u64>(key) + 3)), 0) << key;
            model.erase(key);
          }
          next += step.count;
          break;
        }
        case Between::kRemoved:
          for (int i = 0; i < step.count && !model.empty(); ++i) {
            const auto last = std::prev(model.end());
            for (const u64 number : last->second) {
              ASSERT_EQ(file->Remove(byRun, last->first, D(number)), 0) << last->first;
              ASSERT_EQ(file->Remove(oneByOne, last->first, D(number)), 0) << last->first;
            }
            model.erase(last);
          }
          next = std::prev(model.end())->first + 1;
          break;
        case Between::kAborted: {
          size_t done = 0;
          ASSERT_EQ(file->InsertRun(byRun, {{next, 1}}, done, &cursor), 0);
          ASSERT_GE(file->Abort(), 0);
          ASSERT_EQ(file->Begin(), 1);
          break;
        }
      }
      ASSERT_GE(file->Commit(), 0);
      ASSERT_EQ(Checked(byRun), Ordered(model));
      EXPECT_EQ(Shape(byRun), Shape(oneByOne));
    }
    for (int i = 0; i < 70; ++i) ASSERT_NO_FATAL_FAILURE(runOfOne(next++));
  }
}

// Runs of an index without duplicates, as commits of new objects write
// their extents' keys: mostly keys behind the file's last one, ascending
// with gaps, many leaves long, and data shorter than the index's (the
// rest padded); some also with keys among the file's first, some with a
// key the file or the run holds already (the first such entry refused,
// the run ended there) or too long a datum, some aborted. After every
// run the index holds what a model holds, and its nodes, leaves byte for
// byte, are those of an index given the same entries one by one.
TEST_F(DozInsertRunTest, RunsOfNewKeysMatchAModelAndTheSameInsertsOneByOne) {
  i16 byRun = MakeIndex("run", false);
  i16 oneByOne = MakeIndex("one", false);
  ASSERT_NO_FATAL_FAILURE(ReopenWithInlineKeys(byRun, oneByOne));
  struct Entry {
    i32 key;
    u64 number;
    u8 dataLength;
  };
  std::mt19937 random(20261221);
  const auto draw = [&random](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  std::map<i32, u64> model;
  i32 last = 0;
  int committed = 0, refused = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<Entry> run;
    std::set<i32> inRun;
    const auto add = [&](i32 key, u8 dataLength) {
      run.push_back({key, static_cast<u64>(1000000 + round * 1000 + static_cast<int>(run.size())), dataLength});
      inRun.insert(key);
    };
    // Keys among the file's (odd keys below the last, where the file holds
    // even ones), then keys behind the last.
    if (round % 4 == 1) {
      for (int i = 0, n = 1 + draw(5); i < n && last > 4; ++i) {
        const i32 key = 2 * draw(last / 2) + 1;
        if (model.count(key) == 0 && inRun.count(key) == 0) add(key, 14);
      }
    }
    i32 key = last;
    for (int i = 0, n = 1 + draw(round % 3 == 0 ? 700 : 60); i < n; ++i) {
      key += 2 * (1 + draw(3));
      add(key, static_cast<u8>(10 + draw(5)));
    }
    int code = 0;
    size_t firstRefused = run.size();
    const int fault = draw(10);
    if (fault == 0 && !model.empty()) {
      // A key the file holds, or one the run gave already.
      const size_t at = static_cast<size_t>(draw(static_cast<int>(run.size())));
      run.insert(run.begin() + static_cast<std::ptrdiff_t>(at),
                 {at > 0 && draw(2) == 0 ? run[at - 1].key : model.rbegin()->first, 7, 14});
      code = ERR_IDX_KEY_EXISTS;
      firstRefused = at;
    } else if (fault == 1) {
      const size_t at = static_cast<size_t>(draw(static_cast<int>(run.size())));
      run[at].dataLength = 15;
      code = ERR_IDX_DATUM_TOO_LONG;
      firstRefused = at;
    }
    const bool abort = code == 0 && fault == 2;
    std::vector<std::vector<u8>> keys;
    std::vector<Datum> data;
    std::vector<IdxInsertEntry> entries;
    keys.reserve(run.size());
    data.reserve(run.size());
    for (const Entry& e : run) {
      keys.push_back(file->Key(e.key));
      data.push_back(D(e.number, static_cast<u8>(e.key)));
      entries.push_back({keys.back().data(), data.back().data(), 4, e.dataLength});
    }
    ASSERT_EQ(file->Begin(), 1);
    mimcru_t cursor;
    size_t done = 0;
    EXPECT_EQ(file->doz->InsertRun(file->ctx, byRun, &cursor, entries.data(), entries.size(), done), code);
    EXPECT_EQ(done, firstRefused);
    if (code != 0 || abort) {
      refused += code != 0 ? 1 : 0;
      ASSERT_GE(file->Abort(), 0);
    } else {
      for (const IdxInsertEntry& e : entries) {
        ASSERT_EQ(file->doz->Insert(file->ctx, oneByOne, nullptr, e.keyLength, e.key, e.dataLength, e.datum), 0);
      }
      ASSERT_GE(file->Commit(), 0);
      for (const Entry& e : run) model[e.key] = e.number;
      last = model.rbegin()->first;
      ++committed;
    }
    Contents expected;
    for (const auto& [k, number] : model) expected[k].push_back(number);
    ASSERT_EQ(Checked(byRun), expected);
    EXPECT_EQ(file->Counts(byRun), file->Counts(oneByOne));
    ASSERT_EQ(Shape(byRun), Shape(oneByOne)) << "nodes filled and split alike, leaves byte for byte";
  }
  EXPECT_GT(committed, 30);
  EXPECT_GT(refused, 3);
  EXPECT_GT(Shape(byRun).counts.size(), 2u) << "the runs grew the tree to three levels";
}

// Runs of an index with duplicates in key order, as a commit writes a
// member index's new data: most under keys the file holds (the key met in
// the leaf held from the entry before, a few entries on, or leaves on),
// some under new keys, some of a key twice; data mostly behind the key's
// last one, some before it. Some runs give a datum its key holds (the
// entry refused with ERR_IDX_DATUM_EXISTS, the run ended there), some are
// aborted. After every run the index holds the model's entries, with the
// counts and node shape of an index given the same entries one by one.
TEST_F(DozInsertRunTest, RunsOfDataUnderKeysMatchAModelAndTheSameInsertsOneByOne) {
  i16 byRun = MakeIndex("run", true);
  i16 oneByOne = MakeIndex("one", true);
  ASSERT_NO_FATAL_FAILURE(ReopenWithInlineKeys(byRun, oneByOne));
  Contents model;
  const Entries held = Keys(0, 1200, 2, 1);
  ASSERT_EQ(file->Begin(), 1);
  ASSERT_NO_FATAL_FAILURE(InsertOneByOne(byRun, held));
  ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, held));
  ASSERT_GE(file->Commit(), 0);
  Add(model, held);
  std::mt19937 random(20261222);
  const auto draw = [&random](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  u64 next = 100000;
  int committed = 0, refused = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Entries run;
    for (int i = 0, n = 1 + draw(round % 3 == 0 ? 900 : 80); i < n; ++i) {
      const i32 key = draw(4) == 0 ? 2 * draw(1300) + 1 : 2 * draw(1200);
      run.emplace_back(key, draw(10) == 0 ? static_cast<u64>(draw(50000)) + 1 : next++);
    }
    std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Data drawn below the running numbers may meet one another or the
    // file's: such a run is refused at the first of them.
    int code = 0;
    size_t firstRefused = run.size();
    Contents seen = model;
    for (size_t i = 0; i < run.size() && code == 0; ++i) {
      std::vector<u64>& data = seen[run[i].first];
      if (std::find(data.begin(), data.end(), run[i].second) != data.end()) {
        code = ERR_IDX_DATUM_EXISTS;
        firstRefused = i;
      }
      data.push_back(run[i].second);
    }
    if (code == 0 && draw(4) == 0) {
      const size_t at = static_cast<size_t>(draw(static_cast<int>(run.size())));
      const auto key = model.find(run[at].first);
      if (key != model.end() && !key->second.empty()) {
        run[at].second = key->second.front();
        code = ERR_IDX_DATUM_EXISTS;
        firstRefused = at;
      }
    }
    const bool abort = code == 0 && draw(6) == 0;
    ASSERT_EQ(file->Begin(), 1);
    size_t done = 0;
    EXPECT_EQ(file->InsertRun(byRun, run, done), code);
    EXPECT_EQ(done, firstRefused);
    if (code != 0 || abort) {
      refused += code != 0 ? 1 : 0;
      ASSERT_GE(file->Abort(), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(InsertOneByOne(oneByOne, run));
      ASSERT_GE(file->Commit(), 0);
      Add(model, run);
      ++committed;
    }
    ASSERT_EQ(Checked(byRun), Ordered(model));
    EXPECT_EQ(file->Counts(byRun), file->Counts(oneByOne));
    ASSERT_EQ(Shape(byRun), Shape(oneByOne)) << "nodes filled and split alike";
  }
  EXPECT_GT(committed, 20);
  EXPECT_GT(refused, 3);
}

TEST_F(DozInsertRunTest, TheFirstRefusedEntryEndsTheRunAndTheAbortUndoesAllOfIt) {
  struct Refusal {
    const char* name;
    bool duplicates;
    Entries run;
    size_t refused;  // the entry that is refused
    int code;
  };
  const Refusal refusals[] = {
      {"a key the file holds", false, {{1, 1}, {2, 2}, {20, 3}, {21, 4}}, 2, ERR_IDX_KEY_EXISTS},
      {"a key twice in the run", false, {{5, 1}, {6, 2}, {6, 3}, {7, 4}}, 2, ERR_IDX_KEY_EXISTS},
      {"a key behind the file's last one twice", false, {{40, 1}, {41, 2}, {41, 3}}, 2, ERR_IDX_KEY_EXISTS},
      {"a datum its key holds", true, {{1, 1}, {20, 5}, {20, 20}, {21, 4}}, 2, ERR_IDX_DATUM_EXISTS},
  };
  int made = 0;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const i16 index = MakeIndex(std::to_string(made++), r.duplicates);
    const Entries held = {{10, 10}, {20, 20}, {30, 30}};
    ASSERT_NO_FATAL_FAILURE(InsertOneByOne(index, held));
    Contents before;
    Add(before, held);
    ASSERT_EQ(file->Begin(), 1);
    size_t done = 0;
    EXPECT_EQ(file->InsertRun(index, r.run, done), r.code);
    EXPECT_EQ(done, r.refused);
    Contents inside = before;
    Add(inside, Entries(r.run.begin(), r.run.begin() + static_cast<std::ptrdiff_t>(r.refused)));
    EXPECT_EQ(Checked(index), Ordered(inside));
    ASSERT_GE(file->Abort(), 0);
    EXPECT_EQ(Checked(index), before);
    EXPECT_EQ(file->Counts(index), (std::vector<u32>{3, 0, 0}));
  }
}

TEST_F(DozInsertRunTest, ACommitWhoseWritesFindTheDiskFullKeepsAllOfTheRunOrNone) {
  FaultTableScope table;
  NxFaultFileTable& fault = table.fault;
  const Entries held = Keys(0, 200, 2, 1);
  const Entries run = Keys(1, 1500, 1, 5000);
  Contents before, after;
  Add(before, held);
  after = before;
  Add(after, run);
  bool finished = false;
  int kept = 0, undone = 0;
  for (int failAt = 1; !finished && failAt < 100000; failAt += 1 + failAt / 3) {
    SCOPED_TRACE(failAt);
    NxTempDir here;
    auto f = std::make_unique<IndexFile>(here.File("objects.idx"));
    ASSERT_EQ(f->Create(), 0);
    i16 index = -1;
    ASSERT_EQ(f->MakeIndex("keys", index), 0);
    ASSERT_EQ(f->Begin(), 1);
    for (const auto& [key, number] : held) ASSERT_EQ(f->Insert(index, key, D(number)), 0);
    ASSERT_GE(f->Commit(), 0);
    ASSERT_EQ(f->Begin(), 1);
    size_t done = 0;
    ASSERT_EQ(f->InsertRun(index, run, done), 0);
    fault.FailNthWrite(failAt, ENOSPC);
    const int rc = f->Commit();
    fault.FailNthWrite(0, 0);
    finished = rc >= 0;
    if (!finished && f->manager->level != 0) (void)f->Abort();  // the commit's failure is what counts
    f->Close();
    ASSERT_EQ(f->Open(), 0);
    ASSERT_EQ(f->OpenIndex("keys", index), 0);
    int walked = 0;
    const Contents now = f->Walk(index, walked);
    ASSERT_EQ(walked, 0);
    if (finished || now != before) {
      EXPECT_EQ(now, Ordered(after));
      ++kept;
    } else {
      ++undone;
    }
    EXPECT_EQ(f->doz->CheckTree(f->ctx, index), 0);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(undone, 0);
  EXPECT_GT(kept, 0);
}

}  // namespace
