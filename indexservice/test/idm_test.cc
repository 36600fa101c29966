// The duplicate manager over a real index file: the forms of a key's data
// (inline, list, tree) and their transitions, list splits, conversions
// into trees, deletes, deleting everything at check points, seeking and
// cursor revalidation, and the estimate of the data under a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblkrec.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/dup_fixture.h"
#include "indexservice/xobjmgr.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

using dup_test::D;
using dup_test::Datum;
using dup_test::DupIndex;
using dup_test::RunningNumber;
using dup_test::Settings;

// One key's data field driven through the duplicate manager alone.
class DupField : public ::testing::Test {
 protected:
  void Open(Settings s = Settings()) {
    s.recovery = false;
    index = std::make_unique<DupIndex>(dir.File("dup" + std::to_string(files++) + ".idx"), true, s);
    ASSERT_GE(index->openResult, 0);
    length = 0;
    std::memset(field, 0, sizeof field);
  }
  int Add(u64 n, u8 noise = 0) {
    Datum d = D(n, noise);
    return index->idm.Add(index->ctx, &length, field, d.data(), &cursor);
  }
  int Del(u64 n, u8 noise = 0) {
    Datum d = D(n, noise);
    const int rc = index->idm.Delete(index->ctx, &length, field, d.data(), nullptr);
    Changed();
    return rc;
  }
  // What the index tree does after every change: cursors revalidate.
  void Changed() { (void)index->index->nodeCache.IncTreeVersion(index->ctx); }
  u32 Head() const {
    u32 r = 0;
    std::memcpy(&r, field + 1, 4);
    return r;
  }
  // The key's data by a seek walk, after a check of the structure.
  std::vector<u64> Data() {
    EXPECT_EQ(index->CheckField(length, field), "");
    std::vector<u64> out;
    mimcru_t c;
    Datum d{};
    i16 count = 0;
    int rc = index->idm._Seek(index->ctx, length, field, IDM_SEEK_FIRST, &count, d.data(), &c);
    while (rc == 0 && out.size() < 10000) {
      out.push_back(RunningNumber(d.data()));
      count = 1;
      rc = index->idm._Seek(index->ctx, length, field, IDM_SEEK_STEP, &count, d.data(), &c);
    }
    EXPECT_EQ(rc, IDX_CURSOR_OFF_DATA_BEHIND);
    u32 num = 0;
    EXPECT_EQ(index->idm.GetNum(index->ctx, length, field, num), 0);
    EXPECT_EQ(num, out.size());
    return out;
  }
  // Fills the field with data 10, 20, ... in ascending order.
  void Fill(int count) {
    for (int i = 1; i <= count; ++i) ASSERT_GE(Add(static_cast<u64>(10 * i)), 0) << i;
  }
  std::vector<u64> Tens(int count) {
    std::vector<u64> v;
    for (int i = 1; i <= count; ++i) v.push_back(static_cast<u64>(10 * i));
    return v;
  }

  NxTempDir dir;
  int files = 0;
  std::unique_ptr<DupIndex> index;
  u8 length = 0;
  u8 field[32] = {};
  mimcru_t cursor;
};

TEST_F(DupField, DataGoInlineThenIntoASortedOneNodeListThenIntoThatNode) {
  Open();
  EXPECT_EQ(Add(20), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(length, 15);
  EXPECT_EQ(field[0], IDM_KIND_INLINE);
  EXPECT_EQ(RunningNumber(field + 1), 20u);
  EXPECT_EQ(Add(10), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(field[0], IDM_KIND_LIST);
  EXPECT_EQ(cursor.dup.position, 1) << "the cursor stands on the node's second datum";
  const u32 head = Head();
  EXPECT_EQ(Data(), (std::vector<u64>{10, 20}));
  EXPECT_EQ(Add(30), 0) << "into the node: the entry is not rewritten";
  EXPECT_EQ(Head(), head);
  EXPECT_EQ(Data(), (std::vector<u64>{10, 20, 30}));
}

TEST_F(DupField, AnIndexWithoutDuplicatesHoldsOneDatumAlone) {
  Settings s;
  s.flags = 0;
  Open(s);
  EXPECT_EQ(Add(7), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(length, 14);
  EXPECT_EQ(RunningNumber(field), 7u);
  EXPECT_EQ(Add(8), ERR_IDX_SECOND_DATUM);
  EXPECT_EQ(Del(8), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(Del(7), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(length, 0);
}

// Every form refuses an equal datum (bytes 0 to 3 do not count) unless
// equal data are allowed; then the equal datum stands beside its equal.
TEST_F(DupField, AnEqualDatumIsRefusedInEveryFormUnlessEqualDataAreAllowed) {
  struct Case {
    const char* form;
    int data;
    bool tree;
  };
  const Case cases[] = {{"inline", 1, false}, {"list", 5, false}, {"tree", 7, true}};
  for (u8 flags : {u8{IDX_FLAG_DUPLICATES}, u8{IDX_FLAG_DUPLICATES | IDX_FLAG_EQUAL_DATA}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.form) + " flags " + std::to_string(flags));
      Settings s;
      s.flags = flags;
      Open(s);
      Fill(c.data);
      if (c.tree) {
ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);}
      const u8 kind = field[0];
      const int rc = Add(10, 9);  // equal running number, other noise
      std::vector<u64> expected = Tens(c.data);
      if ((flags & IDX_FLAG_EQUAL_DATA) == 0) {
        EXPECT_EQ(rc, ERR_IDX_DATUM_EXISTS);
        EXPECT_EQ(field[0], kind);
      } else {
        EXPECT_GE(rc, 0);
        expected.insert(expected.begin(), 10);
      }
      EXPECT_EQ(Data(), expected);
    }
  }
}

TEST_F(DupField, DeletingDownToOneDatumGivesTheInlineFormAgain) {
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "list");
    Open();
    Fill(8);
    if (tree) {
ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);}
    EXPECT_EQ(Del(55), ERR_IDX_NOT_FOUND);
    for (int n : {30, 80, 10, 50, 60, 20, 70}) {
      const int rc = Del(static_cast<u64>(n));
      if (n != 70) {
        EXPECT_EQ(rc, 0) << n;
        EXPECT_EQ(field[0], tree ? IDM_KIND_TREE : IDM_KIND_LIST);
      } else {
        EXPECT_EQ(rc, IDX_DUP_FIELD_CHANGED);
      }
    }
    EXPECT_EQ(field[0], IDM_KIND_INLINE);
    EXPECT_EQ(length, 15);
    EXPECT_EQ(RunningNumber(field + 1), 40u);
    EXPECT_EQ(Del(40), IDX_DUP_FIELD_CHANGED);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Del(40), IDX_DUP_FIELD_EMPTY);
    // Nothing is left of the list or tree.
    EXPECT_EQ(index->index->nodeCache.RegisteredCount(), 2u) << "the key tree's root and leaf";
  }
}

// With conversion setting 0 a full node splits: inside it at half or at
// the position, behind its last datum into a new node of its own, and a
// datum just before the last stays in order.
TEST_F(DupField, SplitsOfFullNodesKeepTheOrder) {
  Open();
  Fill(3);
  const u32 head = Head();
  EXPECT_EQ(Add(25), 0);
  EXPECT_EQ(Data(), (std::vector<u64>{10, 20, 25, 30}));
  EXPECT_EQ(Add(40), 0);
  EXPECT_EQ(Add(5), 0);
  EXPECT_EQ(Add(27), 0);
  EXPECT_EQ(Data(), (std::vector<u64>{5, 10, 20, 25, 27, 30, 40}));
  EXPECT_EQ(Head(), head) << "the head keeps its record";
  std::mt19937 random(44);
  std::set<u64> model = {5, 10, 20, 25, 27, 30, 40};
  for (int i = 0; i < 300; ++i) {
    const u64 n = random() % 2000;
    const int rc = Add(n);
    EXPECT_EQ(rc, model.insert(n).second ? 0 : ERR_IDX_DATUM_EXISTS) << n;
  }
  EXPECT_EQ(Data(), std::vector<u64>(model.begin(), model.end()));
  EXPECT_EQ(field[0], IDM_KIND_LIST) << "setting 0 never converts";
}

// Random deletes from a list of many nodes: every unlink, the head's
// take-over of its successor and the head's shortcut to the last node.
TEST_F(DupField, DeletesKeepTheListSoundAndItsHeadRecord) {
  Open();
  std::mt19937 random(4404);
  std::set<u64> model;
  for (int i = 0; i < 120; ++i) {
    const u64 n = random() % 500;
    if (model.insert(n).second) {
ASSERT_GE(Add(n), 0);}
  }
  const u32 head = Head();
  while (model.size() > 1) {
    auto it = model.begin();
    std::advance(it, static_cast<long>(random() % model.size()));
    const u64 n = *it;
    model.erase(it);
    ASSERT_EQ(Del(n), model.size() == 1 ? IDX_DUP_FIELD_CHANGED : 0) << n;
    if (model.size() > 1) {
      EXPECT_EQ(Head(), head);
      ASSERT_EQ(Data(), std::vector<u64>(model.begin(), model.end()));
    }
  }
  EXPECT_EQ(field[0], IDM_KIND_INLINE);
  EXPECT_EQ(RunningNumber(field + 1), *model.begin());
}

TEST_F(DupField, SettingOneConvertsAFullListAndSettingThreeAListPastThreeNodes) {
  Settings one;
  one.convert = 1;
  Open(one);
  Fill(3);
  const u32 head = Head();
  EXPECT_EQ(Add(40), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(field[0], IDM_KIND_TREE);
  EXPECT_EQ(Head(), head) << "a one-node list becomes the tree's leaf";
  EXPECT_EQ(Data(), Tens(4));
  for (int i = 5; i <= 40; ++i) ASSERT_EQ(Add(static_cast<u64>(10 * i)), 0) << i;
  EXPECT_EQ(Head(), head) << "the root keeps its record";
  EXPECT_EQ(Data(), Tens(40));

  Settings three;
  three.convert = 3;
  Open(three);
  Fill(12);  // ascending: four nodes, none read past the head and the last
  EXPECT_EQ(field[0], IDM_KIND_LIST);
  const u32 listHead = Head();
  EXPECT_EQ(Add(45), IDX_DUP_FIELD_CHANGED) << "head, last, third and second node";
  EXPECT_EQ(field[0], IDM_KIND_TREE);
  EXPECT_NE(Head(), listHead);
  std::vector<u64> expected = Tens(12);
  expected.insert(expected.begin() + 4, 45);
  EXPECT_EQ(Data(), expected);
}

TEST_F(DupField, AConvertedListsNodesGoOnceTheTreeHoldsItsData) {
  Open();
  Fill(10);
  std::vector<u32> records;
  for (u32 at = Head(); at != 0;) {
    int rc = 0;
    XObj* node = index->index->nodeCache.GetXObj(index->ctx, at, 255, 255, rc);
    ASSERT_NE(node, nullptr);
    records.push_back(at);
    at = node->rightNeighbour;
    index->index->nodeCache.UngetXObj(index->ctx, node);
  }
  ASSERT_EQ(records.size(), 4u);
  ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(Data(), Tens(10));
  for (u32 record : records) {
    int rc = 0;
    EXPECT_EQ(index->index->nodeCache.GetXObj(index->ctx, record, 255, 255, rc), nullptr);
    EXPECT_EQ(rc, ERR_IDX_NODE_MISSING) << record;
  }
}

// The conversion rewrites the field: a refused add or a missing datum
// must not convert, or the entry would name the list's erased head.
TEST_F(DupField, ARefusedChangeThatWouldConvertLeavesTheList) {
  Settings three;
  three.convert = 3;
  Open(three);
  Fill(12);
  u8 before[32];
  std::memcpy(before, field, sizeof field);
  EXPECT_EQ(Add(50, 7), ERR_IDX_DATUM_EXISTS);
  EXPECT_EQ(Del(55), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(std::memcmp(before, field, sizeof field), 0);
  EXPECT_EQ(Data(), Tens(12));
}

TEST_F(DupField, ADeleteSearchPastThreeNodesConvertsTheList) {
  Settings three;
  three.convert = 3;
  Open(three);
  Fill(12);
  EXPECT_EQ(Del(50), IDX_DUP_FIELD_CHANGED);
  EXPECT_EQ(field[0], IDM_KIND_TREE);
  std::vector<u64> expected = Tens(12);
  expected.erase(expected.begin() + 4);
  EXPECT_EQ(Data(), expected);
}

// A conversion that fails at any write of the file leaves the list as it
// was and readable, and the entry's field unchanged.
TEST_F(DupField, AConversionFailedByAWriteErrorLeavesTheListIntact) {
  NxFaultFileTable fault;
  bksSetFileTable(&fault);
  int failures = 0;
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    Open();
    Fill(10);
    u8 before[32];
    std::memcpy(before, field, sizeof field);
    fault.FailNthWrite(n, EIO);
    const int rc = index->idm.ConvertDupListToTree(index->ctx, field);
    fault.FailNthWrite(0, 0);
    if (rc >= 0) {
      EXPECT_EQ(Data(), Tens(10));
      break;
    }
    ++failures;
    EXPECT_EQ(std::memcmp(before, field, sizeof field), 0);
    EXPECT_EQ(Data(), Tens(10));
  }
  bksSetFileTable(nullptr);
  EXPECT_GT(failures, 0) << "the conversion wrote nothing";
}

// The transaction manager's memory as a script: the check point passes
// `passes` times, then asks for a commit.
class ScriptedManager : public TransactionManager {
 public:
  int Begin(NxTransactionContext*, int, int) override { return ++level; }
  int Commit(NxTransactionContext*, int, int) override { return level > 0 ? --level : 0; }
  int Abort(NxTransactionContext*, int, int) override { return level > 0 ? --level : 0; }
  int MemoryInUse(u16, int) override { return calls++ < passes ? 0 : 1 << 20; }
  int passes = 1 << 30;
  int calls = 0;
};

TEST_F(DupField, DeleteAllStopsAtACheckPointWithASoundListAndThenFinishes) {
  NxTestConfig config;
  config.Set("", "adminCacheSize", "1");
  ScriptedManager script;
  Settings s;
  s.recovery = false;
  index = std::make_unique<DupIndex>(dir.File("all.idx"), true, s, &script);
  ASSERT_GE(index->openResult, 0);
  Fill(12);  // four nodes
  std::vector<u32> records;
  for (u32 at = Head(); at != 0;) {
    int rc = 0;
    XObj* node = index->index->nodeCache.GetXObj(index->ctx, at, 255, 255, rc);
    ASSERT_NE(node, nullptr);
    records.push_back(at);
    at = node->rightNeighbour;
    index->index->nodeCache.UngetXObj(index->ctx, node);
  }
  ASSERT_EQ(records.size(), 4u);
  script.passes = 2;
  u32 count = 0;
  EXPECT_EQ(index->idm.DeleteAll(index->ctx, &length, field, count), ERR_IDX_TXN_TOO_LARGE);
  EXPECT_EQ(count, 6u) << "the last two nodes";
  EXPECT_EQ(length, 5) << "the field still names the rest";
  EXPECT_EQ(Data(), Tens(6));
  script.passes = 1 << 30;
  EXPECT_EQ(index->idm.DeleteAll(index->ctx, &length, field, count), 0);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(length, 0);
  for (u32 record : records) {
    int rc = 0;
    EXPECT_EQ(index->index->nodeCache.GetXObj(index->ctx, record, 255, 255, rc), nullptr);
    EXPECT_EQ(rc, ERR_IDX_NODE_MISSING) << record;
  }
}

TEST_F(DupField, DeleteAllOfATreeCountsEveryDatum) {
  Open();
  Fill(30);
  ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);
  IDMBPTree tree(index->index.get(), Head());
  u32 height = 0, secMin = 0, secMax = 0, nodes = 0, elements = 0, secElements = 0, structures = 0;
  ASSERT_EQ(tree.CheckTree(index->ctx, height, secMin, secMax, nodes, elements, secElements, structures, nullptr), 0);
  EXPECT_EQ(elements, 30u);
  EXPECT_GE(height, 2u);
  const u64 deletions = index->index->nodeCache.NodeDeletions();
  u32 count = 0;
  EXPECT_EQ(index->idm.DeleteAll(index->ctx, &length, field, count), 0);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(index->index->nodeCache.NodeDeletions() - deletions, nodes) << "every node of the tree";
}

// Seeks over every form: first and last refuse a count, steps stop at the
// ends with the steps left, and a cursor whose datum vanished lands on the
// next larger one as a step.
TEST_F(DupField, SeeksStopAtTheEndsWithTheStepsLeft) {
  struct Step {
    u8 mode;
    i16 count;
    int rc;
    i16 left;
    u64 datum;  // 0: none copied
  };
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    Open();
    Fill(form == 0 ? 1 : 10);
    if (form == 2) {
ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);}
    const u64 last = form == 0 ? 10 : 100;
    const std::vector<Step> steps = {
        {IDM_SEEK_FIRST, 1, ERR_IDX_SEEK_COUNT, 1, 0},
        {IDM_SEEK_LAST, -1, ERR_IDX_SEEK_COUNT, -1, 0},
        {IDM_SEEK_LAST, 0, 0, 0, last},
        {IDM_SEEK_STEP, 5, IDX_CURSOR_OFF_DATA_BEHIND, 4, 0},
        {IDM_SEEK_STEP, -1, 0, 0, last},
        {IDM_SEEK_FIRST, 0, 0, 0, 10},
        {IDM_SEEK_STEP, -3, IDX_CURSOR_OFF_DATA_BEFORE, -2, 0},
        {IDM_SEEK_STEP, 1, 0, 0, 10},
    };
    mimcru_t c;
    for (const Step& s : steps) {
      Datum out{};
      i16 count = s.count;
      EXPECT_EQ(index->idm._Seek(index->ctx, length, field, s.mode, &count, out.data(), &c), s.rc)
          << "mode " << int(s.mode) << " count " << s.count;
      EXPECT_EQ(count, s.left);
      if (s.datum != 0) {
EXPECT_EQ(RunningNumber(out.data()), s.datum);}
    }
  }
}

TEST_F(DupField, ACursorWhoseDatumVanishedLandsOnTheNextLargerAsAStep) {
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "list");
    struct Case {
      i16 count;
      int rc;
      u64 datum;
    };
    // The cursor stood on 50, which goes.
    for (const Case& k : {Case{1, 0, 60}, Case{2, 0, 70}, Case{-1, 0, 40}, Case{-2, 0, 30}, Case{0, ERR_IDX_NOT_FOUND, 0}}) {
      SCOPED_TRACE(k.count);
      Open();
      Fill(10);
      if (tree) {
ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);}
      mimcru_t c;
      Datum at = D(50);
      ASSERT_EQ(index->idm.Search(index->ctx, length, field, at.data(), &c, IDM_SEARCH_ANY), 0);
      ASSERT_EQ(Del(50), 0);
      Datum out{};
      i16 count = k.count;
      EXPECT_EQ(index->idm._Seek(index->ctx, length, field, IDM_SEEK_STEP, &count, out.data(), &c), k.rc);
      EXPECT_EQ(count, 0);
      if (k.datum != 0) {
EXPECT_EQ(RunningNumber(out.data()), k.datum);}
    }
  }
}

TEST_F(DupField, ACursorAfterTheLastStaysThereWhenTheIndexChanges) {
  Open();
  Fill(10);
  mimcru_t c;
  Datum beyond = D(500);
  EXPECT_EQ(index->idm.Search(index->ctx, length, field, beyond.data(), &c, IDM_SEARCH_ANY), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(c.dup.position, kIdmAfterLast);
  ASSERT_EQ(Add(300), 0);
  Changed();
  DupNode* node = nullptr;
  EXPECT_EQ(index->idm.CRUReset(index->ctx, &c, &node, 0, 0), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(c.dup.position, kIdmAfterLast);
  EXPECT_EQ(node->rightNeighbour, 0u) << "the list's last node";
  index->index->nodeCache.UngetXObj(index->ctx, node);
  i16 back = -1;
  Datum out{};
  EXPECT_EQ(index->idm._Seek(index->ctx, length, field, IDM_SEEK_STEP, &back, out.data(), &c), 0);
  EXPECT_EQ(RunningNumber(out.data()), 300u);
}

TEST_F(DupField, SearchPlacesTheCursorAndCursorsCompareByPlaceAndDatum) {
  Open();
  Fill(10);
  mimcru_t a, b, before, after;
  Datum d30 = D(30), d35 = D(35), d0 = D(1), d900 = D(900);
  EXPECT_EQ(index->idm.Search(index->ctx, length, field, d30.data(), &a, IDM_SEARCH_ANY), 0);
  EXPECT_EQ(index->idm.Search(index->ctx, length, field, d35.data(), &b, IDM_SEARCH_ANY), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(RunningNumber(b.dup.datum), 40u) << "on the next larger datum";
  EXPECT_EQ(index->idm.Search(index->ctx, length, field, d0.data(), &before, IDM_SEARCH_ANY), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(index->idm.Search(index->ctx, length, field, d900.data(), &after, IDM_SEARCH_ANY), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(after.dup.position, kIdmAfterLast);
  before.dup.position = kIdmBeforeFirst;
  EXPECT_EQ(index->idm.CRUCompare(&a, &b), -1);
  EXPECT_EQ(index->idm.CRUCompare(&b, &a), 1);
  EXPECT_EQ(index->idm.CRUCompare(&before, &a), -1);
  EXPECT_EQ(index->idm.CRUCompare(&after, &b), 1);
  EXPECT_EQ(index->idm.CRUCompare(&after, &after), 0);
  mimcru_t copy;
  IDM::CRUCopy(&copy, &a);
  EXPECT_EQ(index->idm.CRUCompare(&copy, &a), 0);
  IDM::CRUDeinit(&copy);
  EXPECT_EQ(copy.dup.node, 0u);
  EXPECT_EQ(copy.dup.head, a.dup.head);
}

TEST_F(DupField, TheDataUnderAKeyAreEstimatedFromItsForm) {
  Open();
  Item* item = Item::Generate(index->index.get(), 4);
  auto estimate = [&] {
    std::memcpy(item->Data(), field, length);
    u32 count = 0;
    EXPECT_EQ(index->index->CalcNumOfDuplicateValues(index->ctx, item, count), 0);
    return count;
  };
  Fill(1);
  EXPECT_EQ(estimate(), 1u);
  for (int i = 2; i <= 5; ++i) ASSERT_GE(Add(static_cast<u64>(10 * i)), 0);
  EXPECT_EQ(estimate(), 3u) << "a list counts one node's capacity";
  Open();
  Fill(40);
  ASSERT_EQ(index->idm.ConvertDupListToTree(index->ctx, field), IDX_DUP_FIELD_CHANGED);
  const u32 tree = estimate();
  EXPECT_GE(tree, 20u);
  EXPECT_LE(tree, 80u);
  Item::Destruct(item);
}

}  // namespace

namespace {

// The search statistics count the data under the key found.
TEST(DupStatistics, ASearchRecordsTheDataUnderTheKeyFound) {
  NxTempDir dir;
  Settings s;
  s.recovery = false;
  DupIndex index(dir.File("stats.idx"), true, s);
  ASSERT_GE(index.openResult, 0);
  ASSERT_EQ(index.Add(1, D(5)), 0);
  for (u64 n = 1; n <= 4; ++n) ASSERT_EQ(index.Add(2, D(n)), 0);
  struct Case {
    i32 key;
    int rc;
    u32 under;
  };
  for (const Case& c : {Case{1, 0, 1}, Case{2, 0, 3}, Case{3, ERR_IDX_NOT_FOUND, 0}}) {
    IndexTraversalInfo stats;
    mimcru_t cursor;
    cursor.stats = &stats;
    std::vector<u8> key = index.Key(c.key);
    int warning = 0;
    EXPECT_EQ(index.tree->Search(index.ctx, &cursor, 4, key.data(), nullptr, nullptr, nullptr, nullptr, 0, 0, warning),
              c.rc);
    EXPECT_EQ(stats.dataUnderKey, c.under) << "key " << c.key;
  }
}

// A walk among a key's data steps from what it kept of the node it read;
// changes that a storage transaction made between two steps and then
// aborted (its nodes put back as they were) leave the walk on the data as
// committed, in a list and in a tree, forwards and backwards.
TEST(DupKeptData, AWalkGoesOnOverWhatAnAbortedChangeLeft) {
  for (const bool tree : {false, true}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(tree ? "tree" : "list") + (forward ? ", forwards" : ", backwards"));
      NxTempDir dir;
      Settings s;
      s.dupNodeSize = 13 + 40 * 14;  // forty data a node
      DupIndex index(dir.File("kept.idx"), true, s);
      ASSERT_GE(index.openResult, 0);
      ASSERT_GE(index.Begin(), 0);
      std::vector<u64> committed;
      for (u64 n = 10; n <= 600; n += 10) {
        ASSERT_EQ(index.Add(7, D(n)), 0) << n;
        committed.push_back(n);
      }
      u8 length = 0;
      u8 field[32] = {};
      if (tree) {
        ASSERT_TRUE(index.Field(7, length, field));
        ASSERT_EQ(index.idm.ConvertDupListToTree(index.ctx, field), IDX_DUP_FIELD_CHANGED);
        std::vector<u8> key = index.Key(7);
        mimcru_t placed;
        int warning = 0;
        ASSERT_EQ(index.tree->Search(index.ctx, &placed, 4, key.data(), nullptr, nullptr, nullptr, nullptr, 0, 0,
                                     warning),
                  0);
        ASSERT_GE(index.tree->Modify(index.ctx, &placed, 4, key.data(), 5, field), 0);
      }
      ASSERT_GE(index.Commit(), 0);
      // The key's field is read again before every step, as the tree does.
      mimcru_t c;
      Datum out{};
      auto step = [&](u8 mode, i16 count) {
        EXPECT_TRUE(index.Field(7, length, field));
        const int rc = index.idm._Seek(index.ctx, length, field, mode, &count, out.data(), &c);
        // An end of the data (1401, 1402) and an error read as negative.
        return rc == 0 ? static_cast<long long>(RunningNumber(out.data())) : -static_cast<long long>(std::abs(rc));
      };
      const i16 one = forward ? 1 : -1;
      long long at = step(forward ? IDM_SEEK_FIRST : IDM_SEEK_LAST, 0);
      std::vector<long long> seen{at};
      while (at > 0 && at != 100 && seen.size() < 100) seen.push_back(at = step(IDM_SEEK_STEP, one));
      ASSERT_EQ(at, 100) << ::testing::PrintToString(seen);
      ASSERT_GE(index.Begin(), 0);
      for (u64 n : {105, 95, 101, 99}) ASSERT_EQ(index.Add(7, D(n)), 0) << n;
      for (u64 n : {110, 90, 100}) ASSERT_EQ(index.Remove(7, D(n)), 0) << n;
      ASSERT_EQ(step(IDM_SEEK_STEP, one), forward ? 101 : 99) << "the change is seen before the abort";
      ASSERT_GE(index.Abort(), 0);
      std::vector<long long> rest, expected;
      for (long long n = step(IDM_SEEK_STEP, one); n > 0 && rest.size() < 100; n = step(IDM_SEEK_STEP, one)) {
        rest.push_back(n);
      }
      for (u64 n : committed) {
        if (forward ? n > 101 : n < 99) expected.push_back(static_cast<long long>(n));
      }
      if (!forward) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(rest, expected);
    }
  }
}

}  // namespace

namespace {

// One key's data in a tree, changed through the duplicate manager, or with
// every insertion into the tree placed by the general merge of the tree
// code: the reference the duplicate manager's own placements must equal.
struct TreeKey {
  TreeKey(const std::string& name, const Settings& s) : index(name, true, s) {}

  int Add(u64 n, u8 noise, bool byMerge) {
    const Datum d = D(n, noise);
    if (!byMerge || field[0] != IDM_KIND_TREE || length == 0) {
      return index.idm.Add(index.ctx, &length, field, d.data(), &cursor);
    }
    u32 root = 0;
    std::memcpy(&root, field + 1, 4);
    IDMBPTree tree(index.index.get(), root);
    NxOneEntryContainer one(const_cast<u8*>(d.data()), nullptr, NX_BPT_ELEMENT_INSERT, 14);
    one.SetFunctions();
    NxOneEntryIterator source(index.ctx, &one);
    NxBPTreeParameter param;
    const int rc = tree.Merge(index.ctx, &source, nullptr, 0, &param);
    if (rc == ERR_NXC_EQUAL_KEY) return ERR_IDX_DATUM_EXISTS;
    return rc < 0 ? rc : 0;
  }
  int Delete(u64 n) {
    const Datum d = D(n);
    return index.idm.Delete(index.ctx, &length, field, d.data(), nullptr);
  }
  // The record number and the stored bytes of every node of the key's
  // list or tree, in the order of a walk from the head or root.
  std::vector<std::pair<u32, std::vector<u8>>> Records() {
    std::vector<std::pair<u32, std::vector<u8>>> out;
    if (length == 0 || field[0] == IDM_KIND_INLINE) return out;
    u32 head = 0;
    std::memcpy(&head, field + 1, 4);
    std::vector<u32> todo{head};
    XObjMgr& cache = index.index->nodeCache;
    EXPECT_GE(cache.Flush(index.ctx, nullptr), 0) << "changed nodes reach the file";
    while (!todo.empty() && out.size() < 10000) {
      const u32 record = todo.back();
      todo.pop_back();
      std::vector<u8> bytes(4096);
      u32 stored = 0;
      const int rc = BlkCRead(index.file->GetHandle(), record, static_cast<u32>(bytes.size()), bytes.data(), stored,
                              0, index.ctx);
      EXPECT_GE(rc, 0) << "record " << record;
      bytes.resize(rc >= 0 ? stored : 0);
      out.emplace_back(record, bytes);
      int got = 0;
      XObj* node = cache.GetXObj(index.ctx, record, kIdxDuplicateLevel, kIdxAnyDuplicateLevel, got);
      if (node == nullptr) continue;
      if (IndObj* inner = node->cast2IndObj(); inner != nullptr) {
        for (u32 i = inner->GetCount(); i-- > 0;) {
          NxBPTreeHandleNode child = 0;
          if (inner->GetHandleNode(i, child) == 0) todo.push_back(child);
        }
      } else if (field[0] == IDM_KIND_LIST && node->rightNeighbour != 0) {
        todo.push_back(node->rightNeighbour);
      }
      (void)cache.UngetXObj(index.ctx, node);
    }
    return out;
  }

  DupIndex index;
  u8 length = 0;
  u8 field[32] = {};
  mimcru_t cursor;
};

// A datum behind a tree's last one goes straight into the last leaf while
// that has room. The data, the order of equal data (their noise bytes
// differ), every node's record and stored bytes and each answer equal
// those of the general merge, also where the shortcut does not apply: a
// full last leaf, a datum before or equal to the last, a last leaf that
// deletes emptied, trees of several levels.
TEST(DupTreeAppend, AppendsLeaveTheTreeAsTheMergeLeavesIt) {
  struct Step {
    char op;  // 'a' add, 'd' delete
    u64 n;
  };
  auto ascending = [](u64 from, u64 to, u64 by = 1) {
    std::vector<Step> steps;
    for (u64 n = from; n <= to; n += by) steps.push_back({'a', n});
    return steps;
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::mt19937 random(4412);
  std::vector<Step> rising;  // mostly behind the last, now and then before it
  for (u64 i = 1; i <= 400; ++i) rising.push_back({'a', 3 * i + random() % 9});
  std::vector<Step> equal;  // runs of equal data
  for (u64 i = 1; i <= 120; ++i) equal.push_back({'a', i / 3});
  std::vector<Step> tailDeleted = ascending(1, 60);
  for (u64 n = 52; n <= 60; ++n) tailDeleted.push_back({'d', n});
  tailDeleted = join(tailDeleted, ascending(61, 130));
  struct Case {
    const char* name;
    u8 flags;
    u16 dupNodeSize;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"ascending, three data a leaf", IDX_FLAG_DUPLICATES, 13 + 3 * 14, ascending(1, 200)},
      {"ascending, gaps, 34 data a leaf", IDX_FLAG_DUPLICATES, 13 + 34 * 14, ascending(5, 5000, 7)},
      {"descending, then ascending", IDX_FLAG_DUPLICATES, 13 + 3 * 14,
       join(std::vector<Step>{{'a', 500}, {'a', 400}, {'a', 300}, {'a', 200}, {'a', 100}, {'a', 50}},
            ascending(501, 560))},
      {"rising with some behind the last", IDX_FLAG_DUPLICATES, 13 + 5 * 14, rising},
      {"a refused equal datum", IDX_FLAG_DUPLICATES, 13 + 3 * 14, join(ascending(1, 20), ascending(20, 22))},
      {"equal data allowed", IDX_FLAG_DUPLICATES | IDX_FLAG_EQUAL_DATA, 13 + 3 * 14, equal},
      {"the last leaf's tail deleted", IDX_FLAG_DUPLICATES, 13 + 4 * 14, tailDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxTempDir dir;
    Settings s;
    s.recovery = false;
    s.convert = 1;
    s.flags = c.flags;
    s.dupNodeSize = c.dupNodeSize;
    TreeKey mine(dir.File("mine.idx"), s);
    TreeKey merged(dir.File("merged.idx"), s);
    ASSERT_GE(mine.index.openResult, 0);
    ASSERT_GE(merged.index.openResult, 0);
    u8 noise = 0;
    for (const Step& step : c.steps) {
      ++noise;
      const int a = step.op == 'a' ? mine.Add(step.n, noise, false) : mine.Delete(step.n);
      const int b = step.op == 'a' ? merged.Add(step.n, noise, true) : merged.Delete(step.n);
      ASSERT_EQ(a, b) << step.op << " " << step.n;
      ASSERT_EQ(mine.length, merged.length);
      ASSERT_EQ(std::memcmp(mine.field, merged.field, sizeof mine.field), 0) << step.op << " " << step.n;
    }
    ASSERT_EQ(mine.field[0], IDM_KIND_TREE);
    EXPECT_EQ(mine.index.CheckField(mine.length, mine.field), "");
    const auto records = mine.Records();
    EXPECT_GT(records.size(), 3u) << "a tree of several nodes";
    EXPECT_EQ(records, merged.Records());
    int rc = 0;
    std::vector<u64> walked;
    mimcru_t at;
    Datum out{};
    i16 count = 0;
    for (rc = mine.index.idm._Seek(mine.index.ctx, mine.length, mine.field, IDM_SEEK_FIRST, &count, out.data(), &at);
         rc == 0 && walked.size() < 10000;
         count = 1, rc = mine.index.idm._Seek(mine.index.ctx, mine.length, mine.field, IDM_SEEK_STEP, &count,
                                              out.data(), &at)) {
      walked.push_back(RunningNumber(out.data()));
    }
    EXPECT_EQ(rc, IDX_CURSOR_OFF_DATA_BEHIND);
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  }
}

}  // namespace
