// Cursors across the indexes of a file, status by dictionary position, key
// comparison, the node cache controls, the conversion of duplicate lists
// into trees inside and outside a caller's storage transaction, and the
// dump of an index tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "indexservice/idm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/index_file.h"
#include "indexservice/tm.h"
#include "indexservice/xobjmgr.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::Datum;
using index_test::IndexFile;
using index_test::RunningNumber;

// Starts each test from two open indexes: the first takes duplicates and holds keys 10, 20 and 30,
// the second has flags 0 and holds 5 and 6. The second index sits at position 1, and tests that
// close it use the literal 1 afterwards, because closing resets the position variable.
class DozControlTest : public ::testing::Test {
 protected:
  // Renew calls this again for a fresh file, so it must set everything up from nothing; both
  // position members are overwritten here.
  void SetUp() override {
    ASSERT_EQ(file->Create(), 0);
    ASSERT_EQ(file->MakeIndex("first", first), 0);
    ASSERT_EQ(file->MakeIndex("second", second, 0), 0);
    // The datum's running number equals its key, so an untouched entry reads as {20, {20}} in a
    // walk.
    for (i32 key : {10, 20, 30}) ASSERT_EQ(file->Insert(first, key, D(static_cast<u64>(key))), 0);
    for (i32 key : {5, 6}) ASSERT_EQ(file->Insert(second, key, D(static_cast<u64>(key))), 0);
  }

  DOZ& doz() { return *file->doz; }
  // Places the cursor on an end of the index through First or Last and answers their code. The
  // lengths go in as the room of the buffers, and the key is decoded only for a caller that asks
  // for it.
  int Place(bool last, i16 position, mimcru_t* cursor, i32* key = nullptr) {
    u8 k[4];
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    const int rc = last ? doz().Last(file->ctx, position, cursor, &keyLength, k, &length, datum.data())
                        : doz().First(file->ctx, position, cursor, &keyLength, k, &length, datum.data());
    if (key != nullptr) *key = file->KeyValue(k);
    return rc;
  }
  // A fresh index file, set up as the first, in place of the current one.
  void Renew(const std::string& name) {
    // The old file is closed before its object is replaced, so a cursor made on it must be gone by
    // now.
    file->Close();
    file = std::make_unique<IndexFile>(dir.File(name));
    SetUp();
  }
  // The kind byte of a key's data field.
  u8 FieldKind(i16 position, i32 key) {
    // Searches the key in the tree directly, past the index file manager, because the raw data
    // field shows how the key's data are kept: inline, as a list or as a tree.
    IM* tree = doz().slots[position].tree;
    mimcru_t cursor;
    std::vector<u8> k = file->Key(key);
    u8 field[32] = {};
    u8 length = sizeof field;
    int warning = 0;
    // An EXPECT is used because the ASSERT macros return without a value, which a function
    // returning a byte can't do.
    EXPECT_EQ(tree->tm.Search(file->ctx, &cursor, 4, k.data(), nullptr, nullptr, &length, field, 0, 0, warning), 0);
    return field[0];
  }
  // Checks the walk's code here so that callers can compare contents alone; a walk that broke off
  // would otherwise look like a shorter index.
  Contents Walk(i16 position) {
    int rc = 0;
    Contents all = file->Walk(position, rc);
    EXPECT_EQ(rc, 0);
    return all;
  }

  // The directory is declared before the file: the file's path is made from it, and members are
  // destroyed in reverse order, so the file goes first.
  NxTempDir dir;
  std::unique_ptr<IndexFile> file = std::make_unique<IndexFile>(dir.File("objects.idx"));
  i16 first = -1, second = -1;
};

// Takes one cursor through unplaced, placed, copied, stepped and moved to the other index,
// checking at each stage what a comparison or a step answers.
TEST_F(DozControlTest, ACursorMovesBetweenIndexesAndComparesWithinOne) {
  mimcru_t* a = nullptr;
  mimcru_t* b = nullptr;
  ASSERT_EQ(doz().CruCreate(&a, first), 0);
  ASSERT_EQ(doz().CruCreate(&b, -1), 0);
  EXPECT_EQ(a->indexPosition, -1) << "placed only by its first use";
  EXPECT_EQ(doz().CruCompare(a, b), 0) << "two unplaced cursors";
  i32 key = 0;
  ASSERT_EQ(Place(false, first, a, &key), 0);
  EXPECT_EQ(key, 10);
  EXPECT_EQ(a->indexPosition, first);
  // Here b is still unplaced, so its position -1 differs from a's; the -1 says that the indexes
  // differ and does not order the keys.
  EXPECT_EQ(doz().CruCompare(a, b), -1) << "cursors of different indexes";
  // Copy, then step the copy: the two compare by key.
  ASSERT_EQ(doz().CruCopy(b, a), 0);
  EXPECT_EQ(b->indexPosition, first);
  EXPECT_EQ(doz().CruCompare(a, b), 0);
  // The step count is passed by address and is signed: 1 goes forwards, and the -1 further down
  // goes backwards.
  i16 one = 1;
  u8 k[4];
  u8 keyLength = 4;
  // Null for the datum and its length asks for the key alone. The copy moves from 10 to 20 while a
  // stays on 10, which shows that the two cursors are independent.
  ASSERT_EQ(doz().Step(file->ctx, b, IM_STEP_KEYS, &one, &keyLength, k, nullptr, nullptr), 0);
  EXPECT_LT(doz().CruCompare(a, b), 0);
  EXPECT_GT(doz().CruCompare(b, a), 0);
  u8 got[8];
  u8 gotLength = 0;
  // GetKey reads the key from the cursor itself, so it must agree with where the step left b.
  ASSERT_EQ(doz().GetKey(b, gotLength, got), 0);
  ASSERT_EQ(gotLength, 4);
  EXPECT_EQ(file->KeyValue(got), 20);
  // The same cursor placed in the other index leaves the first behind.
  ASSERT_EQ(Place(true, second, a, &key), 0);
  EXPECT_EQ(key, 6);
  EXPECT_EQ(a->indexPosition, second);
  one = -1;
  // The key length is room on the way in and length on the way out, so it is set again before the
  // call.
  keyLength = 4;
  ASSERT_EQ(doz().Step(file->ctx, a, IM_STEP_DATA, &one, &keyLength, k, nullptr, nullptr), 0);
  EXPECT_EQ(file->KeyValue(k), 5);
  ASSERT_EQ(doz().CruDelete(&a), 0);
  EXPECT_EQ(a, nullptr);
  ASSERT_EQ(doz().CruDelete(&b), 0);
  // A cursor for an index that is not open is refused.
  ASSERT_EQ(doz().ImClose(file->ctx, &second), 0);
  mimcru_t* c = nullptr;
  // The literal 1 is the place the second index had; the variable no longer holds it after the
  // close.
  EXPECT_EQ(doz().CruCreate(&c, 1), ERR_IDX_NO_SUCH_INDEX);
  EXPECT_EQ(c, nullptr);
  // A cursor that was never placed names no index, so a step has nothing to start from and is
  // refused.
  mimcru_t unplaced;
  EXPECT_EQ(doz().Step(file->ctx, &unplaced, IM_STEP_DATA, &one, &keyLength, k, nullptr, nullptr),
            ERR_IDX_NO_SUCH_INDEX);
}

TEST_F(DozControlTest, StatusComesFromTheTreeOrTheDictionary) {
  char name[40] = {};
  int capacity = sizeof name;
  im_stat_t status;
  u16 members = 4;
  membdsc_t description[4];
  int position = -1;
  // This overload takes the dictionary position, here 1 for the second entry, and hands back the
  // position of the open index in its last argument.
  ASSERT_EQ(doz().ImStatus(file->ctx, &capacity, name, &status, &members, description, 1, position), 0);
  EXPECT_STREQ(name, "second");
  // The capacity goes in as 40 and comes back as 30, not as the six characters of the name.
  EXPECT_EQ(capacity, 30);
  EXPECT_EQ(position, second);
  EXPECT_EQ(status.indexNumber, doz().slots[second].indexNumber);
  EXPECT_EQ(status.indexFlags, 0);
  EXPECT_EQ(members, 1);
  EXPECT_EQ(description[0].typeId, NxLONG_T);
  // Too small a member capacity is a warning; a short name capacity cuts.
  capacity = 3;
  // With no room for member descriptions the call still fills in the name and the status, so a
  // caller may use both despite the warning.
  members = 0;
  std::memset(name, 0, sizeof name);
  EXPECT_EQ(doz().ImStatus(file->ctx, first, &capacity, name, &status, &members, nullptr, 0),
            WRN_IDX_STATUS_INCOMPLETE);
  // The comparison takes exactly three characters and so does not depend on a terminator after the
  // cut name.
  EXPECT_EQ(std::string(name, 3), "fir");
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(status.indexFlags, IDX_FLAG_DUPLICATES);
  // A closed index has no position.
  ASSERT_EQ(doz().ImClose(file->ctx, &second), 0);
  capacity = 0;
  // The dictionary still has an entry at 1, but with the index closed there is no open position to
  // report, so the call fails.
  EXPECT_EQ(doz().ImStatus(file->ctx, &capacity, name, &status, &members, description, 1, position),
            ERR_IDX_NO_SUCH_INDEX);
  // This overload goes by open position. A closed slot and -1 are refused alike when the
  // dictionary position is -1 as well.
  EXPECT_EQ(doz().ImStatus(file->ctx, 1, nullptr, nullptr, &status, &members, description, -1), ERR_IDX_NO_SUCH_INDEX);
  EXPECT_EQ(doz().ImStatus(file->ctx, -1, nullptr, nullptr, &status, &members, description, -1), ERR_IDX_NO_SUCH_INDEX);
}

// The keys are compared in the stored form that Key makes, and a negative value must still sort
// below a positive one.
TEST_F(DozControlTest, KeysCompareInTheIndexOrder) {
  std::vector<u8> low = file->Key(-5), high = file->Key(7);
  EXPECT_LT(doz().CompareKeys(first, 4, low.data(), 4, high.data(), 0), 0);
  EXPECT_GT(doz().CompareKeys(first, 4, high.data(), 4, low.data(), 0), 0);
  EXPECT_EQ(doz().CompareKeys(first, 4, low.data(), 4, low.data(), 0), 0);
  // Order and error share one return value, so a position without an index is checked for its
  // exact code and not for a sign.
  EXPECT_EQ(doz().CompareKeys(9, 4, low.data(), 4, high.data(), 0), ERR_IDX_FILE_STATE);
}

// A search records its way down the tree in the cursor's stats, and CalcPosition turns that record
// into an estimate. Each estimate therefore belongs to the search made just before it.
TEST_F(DozControlTest, PositionEstimatesGrowWithTheKeyAndStartAtZero) {
  i16 many = -1;
  ASSERT_EQ(file->MakeIndex("many", many, 0), 0);
  mimcru_t cursor;
  IndexTraversalInfo stats;
  // The cursor keeps a pointer to this local, which has to stay alive for as long as the cursor is
  // searched with.
  cursor.stats = &stats;
  double position = -1;
  std::vector<u8> k = file->Key(1);
  u8 length = 14;
  Datum datum{};
  EXPECT_EQ(doz()._SearchData(file->ctx, many, &cursor, 4, k.data(), &length, datum.data(), 0, 0, 0),
            ERR_IDX_NOT_FOUND);
  // The search that found nothing still left a usable record, so the estimate succeeds and gives
  // 0.
  ASSERT_EQ(doz().CalcPosition(file->ctx, &cursor, position, 1, nullptr), 0);
  EXPECT_EQ(position, 0) << "an empty index";
  // Stores the even keys 0 to 398, 200 entries in all, enough to test the estimate against a known
  // count.
  for (i32 key = 0; key < 200; ++key) {
    ASSERT_EQ(file->Insert(many, 2 * key, D(static_cast<u64>(key))), 0);
  }
  double last = 0;
  // Samples every tenth entry, so the searched keys are 0, 20, 40 and on to 380.
  for (i32 key = 0; key < 200; key += 10) {
    SCOPED_TRACE(key);
    // The record is cleared before each search so that nothing of the previous descent enters the
    // new estimate.
    stats = IndexTraversalInfo();
    k = file->Key(2 * key);
    length = 14;
    ASSERT_EQ(doz()._SearchData(file->ctx, many, &cursor, 4, k.data(), &length, datum.data(), 0, 0, 0), 0);
    ASSERT_EQ(doz().CalcPosition(file->ctx, &cursor, position, 1, nullptr), 0);
    EXPECT_GE(position, 1);
    // The estimate need not be exact: the test asks that it lies between 1 and 201 for 200 entries
    // and that it grows strictly from sample to sample.
    EXPECT_LE(position, 201);
    EXPECT_GT(position, last);
    last = position;
  }
  stats = IndexTraversalInfo();
  // The key -3 lies below the lowest stored key 0, so the search fails in front of all entries.
  k = file->Key(-3);
  EXPECT_EQ(doz()._SearchData(file->ctx, many, &cursor, 4, k.data(), &length, datum.data(), 0, 0, 0),
            ERR_IDX_NOT_FOUND);
  ASSERT_EQ(doz().CalcPosition(file->ctx, &cursor, position, 1, nullptr), 0);
  EXPECT_EQ(position, 0) << "before the first entry";
  EXPECT_EQ(doz().CalcPosition(file->ctx, &cursor, position, 0, nullptr), ERR_IDX_FILE_STATE);
  // Without a stats record there is nothing to calculate from, and the call answers with an error
  // instead of a position.
  cursor.stats = nullptr;
  EXPECT_EQ(doz().CalcPosition(file->ctx, &cursor, position, 1, nullptr), ERR_IDX_FILE_STATE);
}

TEST_F(DozControlTest, CacheCountsAreSetForOneTreeOrAll) {
  // Reads the count from the tree's own node cache, so the test sees what took effect and not
  // merely what was asked for.
  auto count = [&](i16 position) { return doz().slots[position].tree->indexMgr->nodeCache.CacheCount(); };
  // Naming one position must leave the other tree alone: the first index keeps the 11 it had.
  ASSERT_EQ(doz().CachecountSet(7, second), 0);
  EXPECT_EQ(count(second), 7u);
  EXPECT_EQ(count(first), 11u);
  // The position -1 addresses all the trees at once.
  ASSERT_EQ(doz().CachecountSet(30, -1), 0);
  EXPECT_EQ(count(first), 30u);
  EXPECT_EQ(count(second), 30u);
  ASSERT_EQ(doz().ShrinkMemory(0), 0);
  EXPECT_EQ(count(first), 0u);
  EXPECT_EQ(count(second), 0u);
  EXPECT_EQ(doz().CachecountSet(5, 40), ERR_IDX_NO_SUCH_INDEX);
  // With a count of 0 the trees must still be readable, so a full walk is made after the
  // shrinking.
  EXPECT_EQ(Walk(first), (Contents{{10, {10}}, {20, {20}}, {30, {30}}})) << "the trees read on";
  // After the close both calls answer with the file state error, even for -1, which names no
  // particular index.
  doz().Close();
  EXPECT_EQ(doz().ShrinkMemory(0), ERR_IDX_FILE_STATE);
  EXPECT_EQ(doz().CachecountSet(5, -1), ERR_IDX_FILE_STATE);
}

TEST_F(DozControlTest, ConvertingListsNeverEndsACallersTransaction) {
  // Key 20 now has seven data, 20 and 100 to 105, which are still kept as a list; keys 10 and 30
  // keep their single inline datum.
  for (u64 n = 100; n < 106; ++n) ASSERT_EQ(file->Insert(first, 20, D(n)), 0);
  const Contents before = Walk(first);
  ASSERT_EQ(FieldKind(first, 20), IDM_KIND_LIST);
  // Begin answers the nesting level, so 1 means that this is the outermost transaction.
  ASSERT_EQ(file->Begin(), 1);
  ASSERT_EQ(doz().ConvertDupListToTree(file->ctx, first), 0);
  EXPECT_EQ(file->manager->level, 1) << "the caller's transaction is still running";
  EXPECT_EQ(FieldKind(first, 20), IDM_KIND_TREE);
  // A key with one datum has no list to convert and stays inline.
  EXPECT_EQ(FieldKind(first, 10), IDM_KIND_INLINE);
  EXPECT_EQ(Walk(first), before);
  ASSERT_GE(file->Abort(), 0);
  EXPECT_EQ(FieldKind(first, 20), IDM_KIND_LIST) << "the caller's abort takes the conversion back";
  EXPECT_EQ(Walk(first), before);
  // Without a caller's transaction it runs in its own.
  ASSERT_EQ(doz().ConvertDupListToTree(file->ctx, first), 0);
  EXPECT_EQ(file->manager->level, 0);
  // Closing and reopening shows that the conversion reached the file and was not just a state of
  // the open tree.
  file->Close();
  ASSERT_EQ(file->Open(), 0);
  ASSERT_EQ(file->OpenIndex("first", first), 0);
  EXPECT_EQ(FieldKind(first, 20), IDM_KIND_TREE);
  EXPECT_EQ(Walk(first), before);
  EXPECT_EQ(doz().CheckTree(file->ctx, first), 0);
  // Since the reopen only the first index has been opened, so position 1 gives the code for an
  // index that is not open, while 50 is no position at all.
  EXPECT_EQ(doz().ConvertDupListToTree(file->ctx, 1), ERR_NX_INDEX_NOT_OPEN);
  EXPECT_EQ(doz().ConvertDupListToTree(file->ctx, 50), ERR_IDX_NO_SUCH_INDEX);
}

// The upper end is left out: Range(100, 160) gives the sixty numbers 100 to 159.
std::vector<u64> Range(u64 from, u64 to) {
  std::vector<u64> all;
  for (u64 n = from; n < to; ++n) all.push_back(n);
  return all;
}

using Entry = std::pair<i32, u64>;

// Every entry of the contents, in walk order.
std::vector<Entry> EntriesOf(const Contents& contents) {
  std::vector<Entry> all;
  for (const auto& [key, data] : contents) {
    for (u64 n : data) all.emplace_back(key, n);
  }
  return all;
}

// A cursor that walks an index's data one step at a time from its first
// entry; At() is the entry it stands on.
class DataWalk {
 public:
  // A constructor can't return a code, so the result of First is kept; a test asserts First()
  // before it trusts At().
  DataWalk(DOZ& doz, IndexFile& file, i16 position) : doz_(doz), file_(file) {
    keyLength_ = sizeof key_;
    first_ = doz_.First(file_.ctx, position, &cursor_, &keyLength_, key_, &length_, datum_.data());
  }
  // The cursor is released through the index file manager, so the walk must end before the file is
  // closed or replaced.
  ~DataWalk() { (void)doz_.CruDeinit(&cursor_); }
  // A copy would release the same cursor a second time.
  DataWalk(const DataWalk&) = delete;
  DataWalk& operator=(const DataWalk&) = delete;

  int First() const { return first_; }
  // Both lengths were overwritten by the last call and are set back to the full room; otherwise a
  // step would see the previous entry's lengths as its room.
  int Step(int direction) {
    i16 one = static_cast<i16>(direction);
    keyLength_ = sizeof key_;
    length_ = 14;
    return doz_.Step(file_.ctx, &cursor_, IM_STEP_DATA, &one, &keyLength_, key_, &length_, datum_.data());
  }
  Entry At() const { return {file_.KeyValue(key_), RunningNumber(datum_.data())}; }
  // The entries of the steps in the direction until the walk ends; rc is
  // the step's answer at the end.
  std::vector<Entry> Rest(int direction, int& rc) {
    // Any code other than 0 ends the loop, an error included, so the caller has to check rc to
    // know that the walk really reached the end.
    std::vector<Entry> seen;
    while ((rc = Step(direction)) == 0) seen.push_back(At());
    return seen;
  }

 private:
  DOZ& doz_;
  IndexFile& file_;
  mimcru_t cursor_;
  u8 key_[8];
  u8 keyLength_ = 0;
  Datum datum_{};
  u8 length_ = 14;
  int first_ = 0;
};

// An update refused because the key holds the new datum already puts the
// old datum back, which rebuilds the key's list: a walk parked in that list
// goes on over the list as it is now.
TEST_F(DozControlTest, AWalkParkedInAListGoesOnAfterARefusedUpdateOfTheKey) {
  struct Case {
    const char* name;
    std::vector<u64> extra;  // data under key 20 beside D(20)
    // Entry 0 is key 10 and entry 1 is D(20), so with the extra data 100 to 159 entry 30 is
    // D(128), entry 40 is D(138) and entry 10 is D(108).
    size_t parkAt;           // data steps from the index's first entry
    u64 updated;             // the datum the update would replace
    u64 refused;             // the datum the update is refused for
    bool tree = false;       // the key's list turned into a duplicate tree first
  };
  const Case cases[] = {
      {"two data, parked on the one updated", {100}, 1, 20, 100},
      {"two data, parked on the other", {100}, 1, 100, 20},
      {"three data, parked in the middle", {100, 101}, 2, 20, 101},
      {"many data, parked on the one updated", Range(100, 160), 30, 128, 140},
      {"many data, parked behind the one updated", Range(100, 160), 40, 128, 140},
      {"many data, parked before the one updated", Range(100, 160), 10, 128, 140},
      {"a tree, parked on the one updated", Range(100, 160), 30, 128, 140, true},
      {"a tree, parked behind the one updated", Range(100, 160), 40, 128, 140, true},
      {"a tree, its first datum updated", Range(100, 160), 20, 20, 140, true},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the fixture's file; the later ones get files of their own, from
    // updated-2.idx on.
    if (made++ != 0) Renew("updated-" + std::to_string(made) + ".idx");
    for (u64 n : c.extra) ASSERT_EQ(file->Insert(first, 20, D(n)), 0);
    ASSERT_EQ(FieldKind(first, 20), IDM_KIND_LIST);
    if (c.tree) {
      ASSERT_EQ(doz().ConvertDupListToTree(file->ctx, first), 0);
      ASSERT_EQ(FieldKind(first, 20), IDM_KIND_TREE);
    }
    const Contents before = Walk(first);
    const std::vector<Entry> all = EntriesOf(before);
    DataWalk walk(doz(), *file, first);
    ASSERT_EQ(walk.First(), 0);
    for (size_t at = 0; at < c.parkAt; ++at) ASSERT_EQ(walk.Step(1), 0);
    // Proves that the walk stands on the intended entry before anything changes under it.
    ASSERT_EQ(walk.At(), all[c.parkAt]);

    // The update runs through a second cursor, so the walk's own cursor is told nothing about the
    // change.
    mimcru_t updater;
    const std::vector<u8> k = file->Key(20);
    Datum old = D(c.updated), refused = D(c.refused);
    u8 oldLength = 14;
    // With IM_SEARCH_DATUM the buffer is also input: the search lands on this very datum and not
    // on the key's first one, and the update then replaces what the cursor stands on.
    ASSERT_EQ(doz()._SearchData(file->ctx, first, &updater, 4, k.data(), &oldLength, old.data(), IM_SEARCH_DATUM,
                                0, 0),
              0);
    EXPECT_EQ(doz().Update(file->ctx, &updater, 14, refused.data()), ERR_IDX_DATUM_EXISTS);
    (void)doz().CruDeinit(&updater);
    EXPECT_EQ(Walk(first), before) << "the key keeps its data";

    int rc = 0;
    // The walk must repeat nothing and skip nothing: parked at 30 of 63 entries, it has entries 31
    // to 62 still to give.
    EXPECT_EQ(walk.Rest(1, rc), std::vector<Entry>(all.begin() + static_cast<long>(c.parkAt) + 1, all.end()));
    EXPECT_EQ(rc, IDX_CURSOR_BEHIND_LAST);
  }
}

// A walk parked inside a key's list goes on over the tree the list became:
// the conversion erases the list's nodes, so a cursor must not trust the
// node it stood on.
TEST_F(DozControlTest, AWalkParkedInAListGoesOnOverTheTreeItWasConvertedTo) {
  for (u64 n = 100; n < 160; ++n) ASSERT_EQ(file->Insert(first, 20, D(n)), 0);
  ASSERT_EQ(FieldKind(first, 20), IDM_KIND_LIST);
  const std::vector<Entry> all = EntriesOf(Walk(first));
  // One entry for key 10, 61 for key 20 and one for key 30 make 63, so the list covers entries 1
  // to 61.
  ASSERT_EQ(all.size(), 63u);
  struct Case {
    const char* name;
    size_t parkAt;  // entries into the walk, the first 0
    int direction;
  };
  const Case cases[] = {
      {"forwards from the list's first datum", 1, 1},
      {"forwards from inside the list", 30, 1},
      {"backwards from inside the list", 30, -1},
      {"backwards from the list's last datum", 61, -1},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected entries stay valid over all cases because every new file is filled with the
    // same data.
    if (made++ != 0) {
      // Each case starts from lists again, in a file of its own.
      Renew("objects-" + std::to_string(made) + ".idx");
      for (u64 n = 100; n < 160; ++n) ASSERT_EQ(file->Insert(first, 20, D(n)), 0);
    }
    ASSERT_EQ(FieldKind(first, 20), IDM_KIND_LIST);
    DataWalk walk(doz(), *file, first);
    ASSERT_EQ(walk.First(), 0);
    for (size_t at = 0; at < c.parkAt; ++at) ASSERT_EQ(walk.Step(1), 0);
    ASSERT_EQ(walk.At(), all[c.parkAt]);
    // The conversion happens while the walk is parked, between two of its steps.
    ASSERT_EQ(doz().ConvertDupListToTree(file->ctx, first), 0);
    ASSERT_EQ(FieldKind(first, 20), IDM_KIND_TREE);
    int rc = 0;
    const std::vector<Entry> seen = walk.Rest(c.direction, rc);
    EXPECT_EQ(rc, c.direction > 0 ? IDX_CURSOR_BEHIND_LAST : IDX_CURSOR_BEFORE_FIRST);
    std::vector<Entry> expected;
    if (c.direction > 0) {
      expected.assign(all.begin() + static_cast<long>(c.parkAt) + 1, all.end());
    } else {
      // Going backwards from entry 30 the offset is 63 - 30 = 33, which passes over entries 62 to
      // 30 and begins with entry 29.
      expected.assign(all.rbegin() + static_cast<long>(all.size() - c.parkAt), all.rend());
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(DozControlTest, TheDumpPrintsNodesNeighboursAndEntries) {
  // A second datum gives key 20 a duplicate node; without it the dump would have no DBlock part.
  ASSERT_EQ(file->Insert(first, 20, D(21)), 0);
  std::vector<std::string> lines;
  // The lambda captures nothing, so it can serve as a plain function pointer; the vector travels
  // through the user argument.
  auto out = [](void* user, const char* text) { static_cast<std::vector<std::string>*>(user)->push_back(text); };
  ASSERT_EQ(doz().OutTree(file->ctx, first, out, &lines), 0);
  IM* tree = doz().slots[first].tree;
  const u32 root = tree->GetRoot();
  NxBPTreeHandleNode handle = root;
  int rc = 0;
  // The leaf's handle is read from the root itself, because block numbers are not fixed and the
  // expected lines must name the real ones.
  NxBPTreeNode* node = tree->GetNode(file->ctx, handle, 0, rc);
  ASSERT_NE(node, nullptr);
  NxBPTreeHandleNode leaf = 0;
  ASSERT_EQ(node->GetHandleNode(0, leaf), 0);
  (void)node->Forget(file->ctx);
  // Two lines for the root, two to open the leaf, one for each of the three keys, five for the
  // duplicate node with its two data, and the leaf's closing line make 13.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "\nBlock " + std::to_string(root) + "\n");
  EXPECT_EQ(lines[1], "NILREF -> " + std::to_string(leaf) + "\n");
  EXPECT_EQ(lines[2], "\n     Block " + std::to_string(leaf) + "\n");
  EXPECT_EQ(lines[3], "     Prev -> 0\n");
  // Searching backwards from position 0 tests for a prefix; the text of the datum after it is not
  // pinned down.
  EXPECT_EQ(lines[4].rfind("     10 : ", 0), 0u) << lines[4];
  EXPECT_GT(lines[4].size(), std::string("     10 : \n").size()) << "the datum is printed";
  EXPECT_EQ(lines[5].rfind("     20 -> D", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6].rfind("\n          DBlock ", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "          Prev -> 0\n");
  EXPECT_EQ(lines[8].rfind("          ", 0), 0u);
  EXPECT_EQ(lines[10], "          Next -> 0\n");
  EXPECT_EQ(lines[11].rfind("     30 : ", 0), 0u) << lines[11];
  EXPECT_EQ(lines[12], "     Next -> 0\n");
  // Nothing is written without an output function; a closed index has
  // nothing to dump.
  EXPECT_EQ(doz().OutTree(file->ctx, first, nullptr, nullptr), 0);
  ASSERT_EQ(doz().ImClose(file->ctx, &second), 0);
  // A closed index is no error for the dump: the answer is 0 and the list keeps its 13 lines.
  EXPECT_EQ(doz().OutTree(file->ctx, 1, out, &lines), 0);
  EXPECT_EQ(lines.size(), 13u);
}

}  // namespace
