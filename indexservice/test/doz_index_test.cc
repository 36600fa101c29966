// The indexes of an index file by position: creation with its sizes and
// refusals, the counts of inserts and deletes, stepping through data and
// keys, header writes, opening, closing and reopening, the recount of an
// index marked for checking, and the tree check against tampered counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "indexservice/filemgm.h"
#include "indexservice/identry.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/test/index_file.h"
#include "indexservice/test/stored_bytes.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::Contents;
using index_test::D;
using index_test::Datum;
using index_test::FaultTableScope;
using index_test::IndexFile;

// One index entry of the stored header (current layout).
struct StoredEntry {
  // The fields hold the header's bytes as read from the record, apart from found, which stays
  // false when no entry has the wanted number.
  u16 number = 0;
  // Holds 16 bits, so it is compared with the low half of the slot's longer tree version.
  u16 version = 0;
  u32 entries = 0;
  u32 dupEntries = 0;
  u32 dupKeys = 0;
  u8 needsCheck = 0;
  bool found = false;
};

// The stored numbers have their low byte first; putting them together byte by byte makes the
// reading independent of the machine's order and of alignment.
u16 U16(const std::vector<u8>& b, size_t at) { return static_cast<u16>(b[at] | (b[at + 1] << 8)); }
u32 U32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at]) | (static_cast<u32>(b[at + 1]) << 8) | (static_cast<u32>(b[at + 2]) << 16) |
         (static_cast<u32>(b[at + 3]) << 24);
}
// The inverse of U32, low byte first, used to write counts back into a header image.
void Put32(std::vector<u8>& b, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// The entries start after 20 fixed bytes, the last two of which, at offset 18, hold the number of
// entries.
constexpr size_t kHeaderFixed = 20;
// An entry takes 2 bytes of number, 2 of version, three counts of 4 and 1 for the check mark, 17
// in all; the second entry therefore starts at 20 + 17 = 37.
constexpr size_t kHeaderEntry = 17;

// Each test starts from a new index file without indexes and looks at its results from two sides,
// through the manager and in the stored records.
class DozIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(file->Create(), 0); }

  DOZ& doz() { return *file->doz; }

  // Reads the header record afresh on each call, so a test can compare what is stored with the
  // counts held in the open slots.
  StoredEntry Stored(u16 number) {
    std::vector<u8> header = file->Record(doz().headerRecord);
    StoredEntry e;
    const u16 count = U16(header, 18);
    for (u16 i = 0; i < count; ++i) {
      const size_t at = kHeaderFixed + kHeaderEntry * i;
      // Entries are found by index number because their order in the header need not be that of
      // the open positions.
      if (U16(header, at) != number) continue;
      e.number = number;
      e.version = U16(header, at + 2);
      e.entries = U32(header, at + 4);
      e.dupEntries = U32(header, at + 8);
      e.dupKeys = U32(header, at + 12);
      e.needsCheck = header[at + 16];
      e.found = true;
    }
    return e;
  }

  // Changes the stored header entry of an index number in a committed
  // storage transaction of its own, past the index file manager.
  void PatchHeader(u16 number, u32 entries, u32 dupEntries, u32 dupKeys, u8 needsCheck) {
    MemFile mf;
    u32 read = 0;
    ASSERT_GE(doz().fileMgr->Read(nullptr, doz().headerRecord, read, &mf, nullptr), 0);
    // The record image carries 14 bytes in front of the content. They are left out here, so the
    // offsets below are the same ones that Stored uses.
    std::vector<u8> content(mf.GetPtr(14), mf.GetPtr(static_cast<int>(read)));
    const u16 count = U16(content, 18);
    bool patched = false;
    for (u16 i = 0; i < count; ++i) {
      const size_t at = kHeaderFixed + kHeaderEntry * i;
      if (U16(content, at) != number) continue;
      Put32(content, at + 4, entries);
      Put32(content, at + 8, dupEntries);
      Put32(content, at + 12, dupKeys);
      content[at + 16] = needsCheck;
      patched = true;
    }
    // Without this check a wrong number would leave the header as it was, and the test built on
    // the patch would prove nothing.
    ASSERT_TRUE(patched);
    std::memcpy(mf.GetPtr(14), content.data(), content.size());
    // The answer 1 shows that no transaction was running, so the commit below really ends this one
    // and the patch is stored.
    ASSERT_EQ(file->Begin(), 1);
    ASSERT_GE(doz().fileMgr->Update(file->ctx, doz().headerRecord, read, &mf, nullptr), 0);
    ASSERT_GE(file->Commit(), 0);
  }

  // Taken before a reopen, while the slot is filled: the number identifies the index in the header
  // whatever its position.
  u16 NumberOf(i16 position) { return doz().slots[position].indexNumber; }

  // Sets one byte of the dictionary's content, through the file's writer;
  // the byte it held.
  u8 PatchDictionary(size_t at, u8 value) {
    // Works on the dictionary as it is stored. An open index doesn't notice the change, so the
    // tests reopen the file afterwards.
    MemFile mf;
    u32 read = 0;
    EXPECT_GE(doz().fileMgr->Read(nullptr, doz().dictRecord, read, &mf, nullptr), 0);
    const int offset = static_cast<int>(doz().fileMgr->nodeOffset + at);
    // The old byte is handed back so that the caller can undo the damage with a second call.
    const u8 was = *mf.GetPtr(offset);
    *mf.GetPtr(offset) = value;
    EXPECT_EQ(file->Begin(), 1);
    EXPECT_GE(doz().fileMgr->Update(file->ctx, doz().dictRecord, read, &mf, nullptr), 0);
    EXPECT_GE(file->Commit(), 0);
    return was;
  }

  // Opens the file but no index in it: the caller has to open what it needs and must not go on
  // using positions from before.
  void Reopen(u32 mode = MODE_RW) {
    file->Close();
    ASSERT_EQ(file->Open(mode), 0);
  }

  // A new index of that name holding InsertThreeKeys's entries; its position.
  i16 ThreeKeyIndex(const char* name) {
    // The running numbers 1 to 5 follow the order of a forward walk, so a datum's number tells at
    // once where a cursor stands.
    i16 position = -1;
    EXPECT_EQ(file->MakeIndex(name, position), 0);
    InsertThreeKeys(position);
    return position;
  }

  // Places the cursor on the index's first or last entry, its key and
  // datum read into the given room.
  int PlaceAtAnEnd(i16 position, bool last, mimcru_t& cursor, u8* key, u8& keyLength, Datum& datum, u8& length) {
    // Both lengths are in and out: they must hold the room of the buffers at the call and give the
    // lengths read afterwards.
    return last ? doz().Last(file->ctx, position, &cursor, &keyLength, key, &length, datum.data())
                : doz().First(file->ctx, position, &cursor, &keyLength, key, &length, datum.data());
  }

  // Inserts {A:[d1,d2], B:[d3], C:[d4,d5]} with keys 10, 20, 30.
  void InsertThreeKeys(i16 position) {
    // Leaves five entries; four of them belong to the two keys with more than one datum, so the
    // counts are 5, 4 and 2.
    ASSERT_EQ(file->Insert(position, 10, D(1)), 0);
    ASSERT_EQ(file->Insert(position, 10, D(2)), 0);
    ASSERT_EQ(file->Insert(position, 20, D(3)), 0);
    ASSERT_EQ(file->Insert(position, 30, D(4)), 0);
    ASSERT_EQ(file->Insert(position, 30, D(5)), 0);
  }

  // Declared before the file so that the file object is destroyed first, while its directory is
  // still there.
  NxTempDir dir;
  std::unique_ptr<IndexFile> file = std::make_unique<IndexFile>(dir.File("objects.idx"));
};

// Asks for odd node sizes and checks what was made of them in four places: the status, the slot,
// the dictionary entry and the stored header.
TEST_F(DozIndexTest, NewIndexesGetWholeUnitsAndRoomForSixteenEntriesALeaf) {
  struct Case {
    const char* name;
    u8 keyLength;
    u8 flags;
    u16 nodeSize;
    u16 dupNodeSize;
    // The sizes made are 512 apart, 498 and then 1010. Sixteen keys of 30 bytes with 14 bytes of
    // data take at least 704 bytes, so that case moves up to 1010, while keys of 4 bytes need at
    // least 288 and stay at 498. A duplicate node size of 0 also becomes 498.
    u16 nodeSizeMade;
    u16 dupNodeSizeMade;
  } cases[] = {
      {"raised to the unit", 4, 0, 400, 55, 498, 498},
      {"too small for sixteen entries", 30, IDX_FLAG_DUPLICATES, 400, 498, 1010, 498},
      {"already whole", 4, IDX_FLAG_DUPLICATES, 498, 1010, 498, 1010},
      {"past one unit", 4, 0, 1000, 0, 1010, 498},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = c.keyLength;
    i16 position = -1;
    ASSERT_EQ(doz().ImCreate(file->ctx, c.name, c.nodeSize, c.dupNodeSize, c.flags, 14, 1, &member, &position, 11), 0);
    ASSERT_GE(position, 0);
    im_stat_t status;
    // The room for member descriptions, enough for the single member of each key.
    u16 capacity = 1;
    membdsc_t back;
    ASSERT_EQ(doz().ImStatus(file->ctx, position, nullptr, nullptr, &status, &capacity, &back, -1), 0);
    EXPECT_EQ(status.nodeSize, c.nodeSizeMade);
    EXPECT_EQ(status.dupNodeSize, c.dupNodeSizeMade);
    EXPECT_EQ(back.length, c.keyLength);
    // The slot, the dictionary entry and the stored header agree.
    const imdat_t& slot = doz().slots[position];
    EXPECT_EQ(slot.treeVersion, 1u);
    // The counts are unsigned, so one comparison of their sum with 0 covers all three.
    EXPECT_EQ(slot.entryCount + slot.dupEntryCount + slot.dupKeyCount, 0u);
    // Opens the dictionary record through an object of its own, so the entry comes from the stored
    // record and not from the manager's slot.
    ID dictionary(doz().fileMgr);
    u16 entries = 0;
    ASSERT_EQ(dictionary.Open(nullptr, doz().dictRecord, MODE_RW, doz().dictLength, 0, &entries), 0);
    idxdat_t entry;
    ASSERT_EQ(dictionary.Search(c.name, &entry, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(entry.indexNumber, slot.indexNumber);
    EXPECT_EQ(entry.nodeSize, c.nodeSizeMade);
    // The root node exists as soon as the index does, before the first insert.
    EXPECT_NE(entry.rootNode, 0u);
    EXPECT_EQ(entry.indexFlags, c.flags);
    EXPECT_EQ(entry.dataLength, 14);
    (void)dictionary.Close(nullptr, nullptr, nullptr, nullptr);
    const StoredEntry stored = Stored(slot.indexNumber);
    ASSERT_TRUE(stored.found);
    EXPECT_EQ(stored.version, 1);
    EXPECT_EQ(stored.entries + stored.dupEntries + stored.dupKeys, 0u);
  }
  doz_stat_t status;
  ASSERT_EQ(doz().Status(&status), 0);
  // The indexes of all four cases were left open, so both counts are 4.
  EXPECT_EQ(status.indexCount, 4);
  EXPECT_EQ(status.openIndexCount, 4);
}

TEST_F(DozIndexTest, RefusedCreationsLeaveTheFileAsItWas) {
  i16 first = -1;
  ASSERT_EQ(file->MakeIndex("names", first), 0);
  // Flushed before the copy is taken, so that a later difference in the file could only come from
  // the refused calls.
  ASSERT_EQ(doz().Flush(), 0);
  const std::string before = ReadWholeFile(file->path);
  membdsc_t member;
  member.typeId = NxLONG_T;
  member.length = 4;
  struct Case {
    const char* why;
    const char* name;
    u8 flags;
    u8 dataLength;
    int rc;
  } cases[] = {
      {"an existing name", "names", IDX_FLAG_DUPLICATES, 14, ERR_IDX_NAME_EXISTS},
      {"duplicates of another length than a reference", "short", IDX_FLAG_DUPLICATES, 10, ERR_NX_ILLEGAL_PARAMETER},
      {"data longer than a cursor holds", "long", 0, 20, ERR_NX_ILLEGAL_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts from a value other than -1 so that the reset by a refused creation can be seen.
    i16 position = 7;
    EXPECT_EQ(doz().ImCreate(file->ctx, c.name, 400, 55, c.flags, c.dataLength, 1, &member, &position, 11), c.rc);
    EXPECT_EQ(position, -1);
    // Flushing again brings out anything the refused call might have left waiting in memory.
    ASSERT_EQ(doz().Flush(), 0);
    EXPECT_EQ(ReadWholeFile(file->path), before) << "the file is byte-identical";
  }
  doz_stat_t status;
  ASSERT_EQ(doz().Status(&status), 0);
  EXPECT_EQ(status.indexCount, 1);
  EXPECT_EQ(status.openIndexCount, 1);

  // The writing user is closed before the same path is opened for reading.
  file->Close();
  IndexFile readOnly(file->path, false);
  ASSERT_EQ(readOnly.Open(MODE_READ), 0);
  i16 position = 7;
  // A creation needs write access; with the file open for reading it is refused, and the position
  // is reset as in the cases above.
  EXPECT_EQ(readOnly.MakeIndex("other", position), ERR_IDX_NO_ACCESS);
  EXPECT_EQ(position, -1);
}

// Takes one key from no data to four and back, checking the counts in memory, in the stored header
// and by the tree check after every change.
TEST_F(DozIndexTest, CountsFollowTheDataOfAKey) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("dups", position), 0);
  struct Step {
    bool insert;
    u64 datum;
    // A single datum is no duplicate. The second one makes both count, so {1, 0, 0} becomes {2, 2,
    // 1}, and the delete that leaves one datum goes back to {1, 0, 0}.
    std::vector<u32> counts;  // entries, duplicate entries, duplicate keys
  } steps[] = {
      {true, 1, {1, 0, 0}},  {true, 2, {2, 2, 1}},  {true, 3, {3, 3, 1}},  {true, 4, {4, 4, 1}},
      {false, 3, {3, 3, 1}}, {false, 1, {2, 2, 1}}, {false, 4, {1, 0, 0}}, {false, 2, {0, 0, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.insert ? "insert " : "delete ") + std::to_string(s.datum));
    ASSERT_EQ(s.insert ? file->Insert(position, 7, D(s.datum)) : file->Remove(position, 7, D(s.datum)), 0);
    EXPECT_EQ(file->Counts(position), s.counts);
    // Outside a caller's transaction every change reaches the header.
    const StoredEntry stored = Stored(NumberOf(position));
    EXPECT_EQ((std::vector<u32>{stored.entries, stored.dupEntries, stored.dupKeys}), s.counts);
    EXPECT_EQ(doz().CheckTree(file->ctx, position), 0);
  }
  int rc = 0;
  EXPECT_TRUE(file->Walk(position, rc).empty()) << "the last datum takes the key with it";
  EXPECT_EQ(rc, 0);
  // The key went with its last datum, so deleting that datum again finds nothing.
  EXPECT_EQ(file->Remove(position, 7, D(2)), ERR_IDX_NOT_FOUND);
}

TEST_F(DozIndexTest, AUniqueIndexRefusesASecondDatumAndKeepsItsCounts) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("unique", position, 0), 0);
  ASSERT_EQ(file->Insert(position, 5, D(1)), 0);
  ASSERT_EQ(file->Insert(position, 6, D(2)), 0);
  // The refusal depends on the key alone, although the datum is a new one; the counts and the walk
  // below show that nothing was stored.
  EXPECT_EQ(file->Insert(position, 5, D(3)), ERR_IDX_KEY_EXISTS);
  EXPECT_EQ(file->Counts(position), (std::vector<u32>{2, 0, 0}));
  int rc = 0;
  EXPECT_EQ(file->Walk(position, rc), (Contents{{5, {1}}, {6, {2}}}));
  EXPECT_EQ(doz().CheckTree(file->ctx, position), 0);
  // A deleting search with another datum leaves the key.
  EXPECT_EQ(file->Remove(position, 5, D(9)), ERR_IDX_NOT_FOUND);
  EXPECT_EQ(file->Remove(position, 5, D(1)), 0);
  EXPECT_EQ(file->Counts(position), (std::vector<u32>{1, 0, 0}));
}

// A key description in the dictionary that does not hold together is
// refused when the index opens; with the bytes put back it opens again.
TEST_F(DozIndexTest, ADamagedStoredKeyDescriptionRefusesTheOpen) {
  // A group of two long members: the header's length 8 is the sum of 4 + 4, and its flags 3 count
  // the entries, the header included. The lambda is called on the spot to fill in the first
  // element of a const array.
  const membdsc_t group[] = {[] {
                               membdsc_t h;
                               h.typeId = kIdxGroupHeader;
                               h.length = 8;
                               h.flags = 3;
                               return h;
                             }(),
                             index_test::IntegerMember(), index_test::IntegerMember()};
  i16 single = -1, pair = -1;
  ASSERT_EQ(file->MakeIndex("single", single), 0);
  ASSERT_EQ(file->Insert(single, 10, D(1)), 0);
  ASSERT_EQ(doz().ImCreate(file->ctx, "pair", 400, 55, 0, 14, 3, group, &pair, 11), 0);
  // Content offsets: 4 bytes of counts, then entries of 50 + 4 x m bytes;
  // a description is type id, length, flags, count.
  constexpr size_t kSingle = 4 + 50, kPair = 4 + 54 + 50;
  struct Case {
    const char* what;
    // The entry of the single index takes 50 + 4 = 54 bytes, so its description is at 54 and that
    // of the pair at 108. The pair's first member follows 4 bytes later at 112, where the last
    // case writes.
    size_t at;
    u8 value;
  } cases[] = {
      {"a count of 0", kSingle + 3, 0},
      {"252 values in 4 bytes", kSingle + 3, 252},
      {"a member of no bytes", kSingle + 1, 0},
      {"a single member made a group", kSingle, 0x80},
      {"a group claiming five entries", kPair + 2, 5},
      {"a group of one entry", kPair + 2, 1},
      {"members longer than the key", kPair + 1, 7},
      {"an inner group", kPair + 4, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte is changed per case and put back below, so the cases don't build on one another.
    const u8 was = PatchDictionary(c.at, c.value);
    // The description is checked when an index opens, so the file must be reopened for the patched
    // byte to be met.
    Reopen();
    // The offset tells which index was hit: everything below 108 belongs to the single one.
    const char* name = c.at < kPair ? "single" : "pair";
    i16 position = -1;
    EXPECT_EQ(file->OpenIndex(name, position), ERR_IDX_DAMAGED);
    EXPECT_EQ(position, -1);
    PatchDictionary(c.at, was);
    Reopen();
    ASSERT_EQ(file->OpenIndex(name, position), 0);
    // Only the single index was given an entry, so its content is walked, while for the pair
    // opening again is enough.
    if (c.at < kPair) {
      int rc = 0;
      EXPECT_EQ(file->Walk(position, rc), (Contents{{10, {1}}}));
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(DozIndexTest, TamperedHeaderCountsFailTheTreeCheck) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("checked", position), 0);
  InsertThreeKeys(position);
  // Kept from before the reopens, since the patches address the header by index number.
  const u16 number = NumberOf(position);
  struct Case {
    const char* what;
    u32 entries, dupEntries, dupKeys;
    int rc;
  } cases[] = {
      {"as stored", 5, 4, 2, 0},
      {"entries", 6, 4, 2, ERR_IDX_COUNTS_DIFFER},
      {"duplicate entries", 5, 0xFFFFFFFFu, 2, ERR_IDX_COUNTS_DIFFER},
      {"duplicate keys", 5, 4, 0, ERR_IDX_COUNTS_DIFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mark for checking stays 0. With 1 the open would count again and replace the false
    // numbers before the tree check could see them.
    PatchHeader(number, c.entries, c.dupEntries, c.dupKeys, 0);
    Reopen();
    // False counts don't stop the open; they come out only when the tree check compares them with
    // the entries it finds.
    ASSERT_EQ(file->OpenIndex("checked", position), 0);
    EXPECT_EQ(doz().CheckTree(file->ctx, position), c.rc);
  }
  // The slot count is the first position past the last slot, so there is no such index. A slot
  // whose index is closed gives another code, as the last check shows.
  EXPECT_EQ(doz().CheckTree(file->ctx, static_cast<i16>(doz().slotCount)), ERR_IDX_NO_SUCH_INDEX);
  ASSERT_EQ(doz().ImClose(file->ctx, &position), 0);
  EXPECT_EQ(doz().CheckTree(file->ctx, 0), ERR_NX_INDEX_NOT_OPEN);
}

TEST_F(DozIndexTest, ATreeWhoseLastLeafHoldsOnlyListsChecksOut) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("lists", position), 0);
  // Keys with one datum, then several leaves of keys with two data each.
  for (i32 key = 0; key < 60; ++key) {
    // The numbers 2 * key + 1 and 2 * key + 2 differ for all keys, so no datum occurs twice in the
    // index.
    ASSERT_EQ(file->Insert(position, key, D(2 * key + 1)), 0);
    if (key >= 10) {
      ASSERT_EQ(file->Insert(position, key, D(2 * key + 2)), 0);
    }
  }
  // Ten keys with one datum and fifty with two make 10 + 100 = 110 entries, 100 of them duplicates
  // under 50 keys.
  EXPECT_EQ(file->Counts(position), (std::vector<u32>{110, 100, 50}));
  EXPECT_EQ(doz().CheckTree(file->ctx, position), 0);
}

// Steps over {10:[d1,d2], 20:[d3], 30:[d4,d5]} from the first or last
// entry: what each step lands on.
TEST_F(DozIndexTest, StepsGoThroughDataKeysOrTheDataOfOneKey) {
  const i16 position = ThreeKeyIndex("steps");
  struct Walk {
    const char* what;
    bool fromLast;
    u8 mode;
    // The step count given to every call; its sign is the direction, also within one key's data.
    i16 step;
    std::vector<u64> seen;  // data after the start, in order
    // The modes end differently: going by data or keys ends at the edge of the index, and going
    // through one key's data ends at the edge of that key, though other keys follow.
    int end;
  } walks[] = {
      {"every datum", false, IM_STEP_DATA, 1, {2, 3, 4, 5}, IDX_CURSOR_BEHIND_LAST},
      {"every datum backwards", true, IM_STEP_DATA, -1, {4, 3, 2, 1}, IDX_CURSOR_BEFORE_FIRST},
      {"by keys", false, IM_STEP_KEYS, 1, {3, 4}, IDX_CURSOR_BEHIND_LAST},
      {"within the first key", false, IM_STEP_KEY_DATA, 1, {2}, IDX_CURSOR_OFF_DATA_BEHIND},
      {"within the last key backwards", true, IM_STEP_KEY_DATA, -1, {4}, IDX_CURSOR_OFF_DATA_BEFORE},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    mimcru_t cursor;
    u8 key[4];
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    int rc = PlaceAtAnEnd(position, w.fromLast, cursor, key, keyLength, datum, length);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(dup_test::RunningNumber(datum.data()), w.fromLast ? 5u : 1u);
    std::vector<u64> seen;
    // There are five entries, so ten rounds are more than a correct walk needs, and a walk that
    // never ends still leaves the loop.
    for (int n = 0; n < 10; ++n) {
      // The count is overwritten with the steps made, so every call gets a fresh copy.
      i16 steps = w.step;
      rc = doz().Step(file->ctx, &cursor, w.mode, &steps, &keyLength, key, &length, datum.data());
      if (rc != 0) break;
      EXPECT_EQ(steps, w.step);
      seen.push_back(dup_test::RunningNumber(datum.data()));
    }
    EXPECT_EQ(seen, w.seen);
    EXPECT_EQ(rc, w.end);
  }
}

// A step onto another key hands out that key with the datum it lands on;
// a key room too small refuses the key and reports its length.
TEST_F(DozIndexTest, AStepOntoAnotherKeyHandsOutThatKeyWithItsDatum) {
  const i16 position = ThreeKeyIndex("keys");
  struct Case {
    const char* what;
    bool fromLast;
    u8 mode;
    i16 step;
    // The room announced for the key. The buffer itself has 4 bytes in every case, also when only
    // 2 are announced.
    u8 keyRoom;
    int rc;
    i32 key;    // when rc is 0
    u64 datum;  // when rc is 0
  } cases[] = {
      {"the next key's first datum", false, IM_STEP_DATA, 2, 4, 0, 20, 3},
      {"the key before, its last datum", true, IM_STEP_DATA, -2, 4, 0, 20, 3},
      {"two keys on", false, IM_STEP_DATA, 4, 4, 0, 30, 5},
      {"the next key by keys", false, IM_STEP_KEYS, 1, 4, 0, 20, 3},
      {"the last key by keys", false, IM_STEP_KEYS, 2, 4, 0, 30, 4},
      {"a key room too small", false, IM_STEP_DATA, 2, 2, ERR_IDX_BUFFER_TOO_SMALL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mimcru_t cursor;
    u8 key[4] = {};
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    ASSERT_EQ(PlaceAtAnEnd(position, c.fromLast, cursor, key, keyLength, datum, length), 0);
    i16 steps = c.step;
    // Set after the placing, which needed the full room and wrote the length itself.
    keyLength = c.keyRoom;
    EXPECT_EQ(doz().Step(file->ctx, &cursor, c.mode, &steps, &keyLength, key, &length, datum.data()), c.rc);
    // Holds on success and on refusal alike, so a caller that was refused learns the room it has
    // to provide.
    EXPECT_EQ(keyLength, 4);
    if (c.rc == 0) {
      EXPECT_EQ(steps, c.step);
      EXPECT_EQ(file->KeyValue(key), c.key);
      EXPECT_EQ(dup_test::RunningNumber(datum.data()), c.datum);
    }
  }
}

// A kept step off a key's last datum onto the next key reads that key's
// duplicate node: when the read fails, the step declines with the cursor
// where it stood and the caller's key and datum as they were, and the
// next try reaches the next key's first datum.
TEST_F(DozIndexTest, AKeptStepOntoAKeyWhoseNodeReadFailsLeavesTheCursorWhereItStood) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("keys", position), 0);
  // Key 20's node is written after those of many later keys, away from
  // key 10's. The walk comes to key 10 by a step from key 5, which keeps
  // the leaf's keys from 10 on.
  ASSERT_EQ(file->Insert(position, 5, D(0)), 0);
  // Key 10 has two data, so the walk can stand on its last one and the next step must cross to
  // another key.
  ASSERT_EQ(file->Insert(position, 10, D(1)), 0);
  ASSERT_EQ(file->Insert(position, 10, D(2)), 0);
  // These 60 keys with two data each are written between the nodes of keys 10 and 20, which makes
  // it likely that reading key 20's node needs a read of its own.
  for (i32 k = 100; k < 160; ++k) {
    ASSERT_EQ(file->Insert(position, k, D(static_cast<u64>(k) * 2)), 0) << k;
    ASSERT_EQ(file->Insert(position, k, D(static_cast<u64>(k) * 2 + 1)), 0) << k;
  }
  ASSERT_EQ(file->Insert(position, 20, D(3)), 0);
  ASSERT_EQ(file->Insert(position, 20, D(4)), 0);
  // Set up before the reopen, so that the reads of the reopened file pass through the table that
  // can fail them.
  FaultTableScope table;
  Reopen();  // nothing of the file cached
  ASSERT_EQ(file->OpenIndex("keys", position), 0);
  mimcru_t cursor;
  // The buffers have 255 bytes, as much as a length of one byte can name.
  u8 key[255] = {}, datum[255] = {};
  u8 keyLength = 4, dataLength = 14;
  ASSERT_EQ(doz().First(file->ctx, position, &cursor, &keyLength, key, &dataLength, datum), 0);
  // Starting on key 5, two steps pass D(1) and end on D(2), the last datum of key 10.
  i16 two = 2;
  ASSERT_EQ(doz().Step(file->ctx, &cursor, IM_STEP_DATA, &two, &keyLength, key, &dataLength, datum), 0);
  ASSERT_EQ(file->KeyValue(key), 10);
  ASSERT_EQ(dup_test::RunningNumber(datum), 2u);
  // A default bound, which doesn't keep the step from going on to key 20.
  const KeptStepBound anywhere;
  // Cleared here so that the events looked at below come from the kept step alone.
  table.fault.ClearEvents();
  table.fault.FailNthRead(1, EIO);
  // The answer 1 means that the kept step declined. A failed read is not reported as an error
  // here, and the caller may try again or use the ordinary step.
  EXPECT_EQ(doz().StepInKept(file->ctx, &cursor, IM_STEP_DATA, 1, anywhere, keyLength, key, dataLength, datum), 1);
  // Takes the fault away again, so the second try can read the node.
  table.fault.FailNthRead(0, 0);
  const auto events = table.fault.Events();
  // Guards the test itself: if the node had been in memory, no read could have failed and the step
  // would have declined for another reason.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.op == NxFaultFileTable::Op::kRead; }))
      << "the step read nothing from the file";
  // Compared with the values from before the call: a declined step must not leave half of the next
  // entry in the caller's buffers.
  EXPECT_EQ(keyLength, 4);
  EXPECT_EQ(file->KeyValue(key), 10);
  EXPECT_EQ(dup_test::RunningNumber(datum), 2u);
  ASSERT_EQ(doz().StepInKept(file->ctx, &cursor, IM_STEP_DATA, 1, anywhere, keyLength, key, dataLength, datum), 0);
  EXPECT_EQ(file->KeyValue(key), 20);
  EXPECT_EQ(dup_test::RunningNumber(datum), 3u);
  // The cursor is where the step said: the ordinary step goes on from it.
  i16 one = 1;
  ASSERT_EQ(doz().Step(file->ctx, &cursor, IM_STEP_DATA, &one, &keyLength, key, &dataLength, datum), 0);
  EXPECT_EQ(file->KeyValue(key), 20);
  EXPECT_EQ(dup_test::RunningNumber(datum), 4u);
}

TEST_F(DozIndexTest, StepCountsAreSignedAndGiveTheStepsMade) {
  const i16 position = ThreeKeyIndex("counts");
  struct Case {
    bool fromLast;
    u8 mode;
    i16 steps;
    int rc;
    // A step that leaves the data is counted too: five steps by keys from key 10 pass 20 and 30
    // and fall off with the third, so 3 is reported. Within key 10 the second step already leaves,
    // which gives 2.
    i16 made;
    // Backwards by keys the cursor lands on a key's first datum: two keys back from D(5) is D(1)
    // and not D(2). A count of 0 stays on the start.
    u64 datum;  // where the cursor stands when rc is 0
  } cases[] = {
      {false, IM_STEP_DATA, 3, 0, 3, 4},
      {true, IM_STEP_DATA, -2, 0, -2, 3},
      {true, IM_STEP_DATA, -4, 0, -4, 1},
      {false, IM_STEP_KEYS, 2, 0, 2, 4},
      {true, IM_STEP_KEYS, -2, 0, -2, 1},
      {false, IM_STEP_KEYS, 5, IDX_CURSOR_BEHIND_LAST, 3, 0},
      {false, IM_STEP_KEY_DATA, 3, IDX_CURSOR_OFF_DATA_BEHIND, 2, 0},
      {false, IM_STEP_DATA, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " by " + std::to_string(c.steps));
    mimcru_t cursor;
    u8 key[4];
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    ASSERT_EQ(PlaceAtAnEnd(position, c.fromLast, cursor, key, keyLength, datum, length), 0);
    i16 steps = c.steps;
    EXPECT_EQ(doz().Step(file->ctx, &cursor, c.mode, &steps, &keyLength, key, &length, datum.data()), c.rc);
    EXPECT_EQ(steps, c.made);
    if (c.rc == 0) {
      EXPECT_EQ(dup_test::RunningNumber(datum.data()), c.datum);
    }
  }
}

// A walk by keys steps from what it kept of the leaf it read; changes that
// a storage transaction made between two steps and then aborted (its nodes
// put back as they were) leave the walk on the keys as committed, forwards
// and backwards.
TEST_F(DozIndexTest, AKeyWalkGoesOnOverWhatAnAbortedChangeLeft) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("unique", position, 0), 0);
  ASSERT_GE(file->Begin(), 0);
  std::vector<i32> committed;
  // Sixty keys ten apart leave gaps, so the change below can put new keys directly beside the one
  // the walk stands on.
  for (i32 k = 10; k <= 600; k += 10) {
    ASSERT_EQ(file->Insert(position, k, D(static_cast<u64>(k))), 0) << k;
    committed.push_back(k);
  }
  ASSERT_GE(file->Commit(), 0);
  // Both directions use the same index, which works because the abort in the first round restores
  // it.
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwards" : "backwards");
    mimcru_t cursor;
    u8 key[4] = {};
    u8 keyLength = 4;
    Datum datum{};
    u8 length = 14;
    // The key reached, or the step's code as a negative number.
    auto step = [&](i16 count) {
      keyLength = 4;
      length = 14;
      const int rc = doz().Step(file->ctx, &cursor, IM_STEP_KEYS, &count, &keyLength, key, &length, datum.data());
      // All codes come back negative whatever their own sign. The keys are positive, so the loops
      // below can test for a value above 0 to see that a key was reached.
      return rc == 0 ? file->KeyValue(key) : -std::abs(rc);
    };
    ASSERT_EQ(PlaceAtAnEnd(position, !forward, cursor, key, keyLength, datum, length), 0);
    const i16 one = forward ? 1 : -1;
    i32 at = file->KeyValue(key);
    // Comes to 300 by single steps and not by a search, so that the cursor has kept part of the
    // leaf when the tree changes. The bound ends the loop if 300 is never met.
    for (int n = 0; at > 0 && at != 300 && n < 100; ++n) at = step(one);
    ASSERT_EQ(at, 300);
    ASSERT_GE(file->Begin(), 0);
    // New keys go in on both sides of 300, and then 300 itself and both its old neighbours are
    // removed, so what the walk kept of the leaf is wrong on every side.
    for (i32 k : {305, 295, 301, 299}) ASSERT_EQ(file->Insert(position, k, D(static_cast<u64>(k))), 0) << k;
    for (i32 k : {310, 290, 300}) ASSERT_EQ(file->Remove(position, k, D(static_cast<u64>(k))), 0) << k;
    ASSERT_EQ(step(one), forward ? 301 : 299) << "the change is seen before the abort";
    // The cursor stands on 301 or 299, a key that no longer exists after the abort, and must find
    // its way on from there.
    ASSERT_GE(file->Abort(), 0);
    std::vector<i32> rest, expected;
    // The loop is bounded as well, so a walk that kept returning to the same keys would end and
    // fail the comparison.
    for (i32 k = step(one); k > 0 && rest.size() < 100; k = step(one)) rest.push_back(k);
    for (i32 k : committed) {
      // Forwards the rest is 310 to 600, thirty keys, and backwards 290 down to 10, twenty-nine
      // keys. The removed 310 and 290 must be back, and 305 and 295 must be gone.
      if (forward ? k > 301 : k < 299) expected.push_back(k);
    }
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(rest, expected);
  }
}

TEST_F(DozIndexTest, TheHeaderWaitsForTheCommitAndUpdatesDoNotCountAsChanges) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("later", position), 0);
  const u16 number = NumberOf(position);
  // Keeps the whole record, so any byte of the header written too early is noticed.
  const std::vector<u8> header = file->Record(doz().headerRecord);
  const u16 updates = doz().updateCount;
  ASSERT_EQ(file->Begin(), 1);
  mimcru_t cursor;
  // The cursor stays on the entry of key 3 and is used for the update below, after another insert
  // has changed the tree.
  ASSERT_EQ(file->Insert(position, 3, D(1), &cursor), 0);
  ASSERT_EQ(file->Insert(position, 4, D(2)), 0);
  EXPECT_EQ(file->Record(doz().headerRecord), header) << "unchanged inside the transaction";
  // The count in memory moves at once with the two inserts, while the stored header still waits.
  EXPECT_EQ(doz().updateCount, updates + 2);
  // An update replaces the datum and leaves the update count.
  Datum replacement = D(9);
  ASSERT_EQ(doz().Update(file->ctx, &cursor, 14, replacement.data()), 0);
  EXPECT_EQ(doz().updateCount, updates + 2);
  ASSERT_GE(file->Commit(), 0);
  const StoredEntry stored = Stored(number);
  EXPECT_EQ(stored.entries, 2u);
  // The header has 16 bits for the version, so the slot's value is cut down to its low half for
  // the comparison.
  EXPECT_EQ(stored.version, static_cast<u16>(doz().slots[position].treeVersion & 0xFFFF));
  int rc = 0;
  EXPECT_EQ(file->Walk(position, rc), (Contents{{3, {9}}, {4, {2}}}));
}

TEST_F(DozIndexTest, OpeningAnOpenIndexWarnsAndCountsOnce) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("twice", position), 0);
  // The creation left the index open; after the reopen it is closed, so the first open below is a
  // real one.
  Reopen();
  i16 first = -1, second = -1;
  ASSERT_EQ(file->OpenIndex("twice", first), 0);
  EXPECT_EQ(file->OpenIndex("twice", second), WRN_IDX_ALREADY_OPEN);
  // The warning still hands out a valid position, the one already in use, so both callers share
  // one open index.
  EXPECT_EQ(second, first);
  doz_stat_t status;
  ASSERT_EQ(doz().Status(&status), 0);
  EXPECT_EQ(status.openIndexCount, 1);
  // Starts from 3 so that the reset to -1 on failure can be seen.
  i16 none = 3;
  EXPECT_EQ(file->OpenIndex("missing", none), ERR_IDX_NO_SUCH_INDEX);
  EXPECT_EQ(none, -1);
  // By dictionary position, with the caller's description.
  u16 members = 1;
  membdsc_t description;
  ASSERT_EQ(doz().ImClose(file->ctx, &first), 0);
  // With no name given, the index is chosen by its dictionary position 0. The member count goes in
  // as the room and comes back as the number described.
  ASSERT_EQ(doz().ImOpen(file->ctx, 0, nullptr, members, &description, &first, 11), 0);
  EXPECT_EQ(members, 1);
  EXPECT_EQ(description.typeId, NxLONG_T);
}

TEST_F(DozIndexTest, ANeedsCheckMarkMakesTheOpenRecountAndIsCleared) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("recount", position), 0);
  InsertThreeKeys(position);
  const u16 number = NumberOf(position);
  // Stores counts that are plainly wrong together with the mark; the three keys really give 5, 4
  // and 2.
  PatchHeader(number, 99, 1, 1, 1);
  Reopen();
  ASSERT_EQ(file->OpenIndex("recount", position), 0);
  // These numbers can only come from counting the tree, because the header held 99, 1 and 1.
  EXPECT_EQ(file->Counts(position), (std::vector<u32>{5, 4, 2}));
  EXPECT_EQ(doz().slots[position].needsCheck, 0);
  const StoredEntry stored = Stored(number);
  // The result is also written back, so the next open finds right counts and no mark.
  EXPECT_EQ(stored.needsCheck, 0);
  EXPECT_EQ(stored.entries, 5u);
  EXPECT_EQ(doz().CheckTree(file->ctx, position), 0);
}

TEST_F(DozIndexTest, AMarkedIndexOfASharedFileRefusesReadsAndTakesInserts) {
  i16 position = -1;
  ASSERT_EQ(file->MakeIndex("marked", position), 0);
  InsertThreeKeys(position);
  // Another user of the file marks the index; this one reads the header.
  PatchHeader(NumberOf(position), 5, 4, 2, 1);
  // Loads the stored header into the open slots, so the mark takes effect without the index being
  // opened again.
  ASSERT_EQ(doz()._HdLoad(file->ctx), 0);
  // The precondition of the test: opened neither exclusively nor for a single user, the file may
  // be in use elsewhere, and the reads below are refused with the code for that.
  ASSERT_EQ(doz().fileMgr->openMode & (MODE_EXCLUSIVE | MODE_SINGLE), 0);
  mimcru_t cursor;
  u8 keyLength = 4;
  u8 key[4];
  u8 length = 14;
  Datum datum{};
  EXPECT_EQ(doz().First(file->ctx, position, &cursor, &keyLength, key, &length, datum.data()), ERR_IDX_CHECK_SHARED);
  EXPECT_EQ(doz().Last(file->ctx, position, &cursor, &keyLength, key, &length, datum.data()), ERR_IDX_CHECK_SHARED);
  std::vector<u8> k = file->Key(10);
  EXPECT_EQ(doz()._SearchData(file->ctx, position, &cursor, 4, k.data(), &length, datum.data(), 0, 0, 0),
            ERR_IDX_CHECK_SHARED);
  // An insert is not held up by the mark. Key 40 is new and has one datum, so the entries go from
  // 5 to 6 and the duplicate counts stay at 4 and 2.
  EXPECT_EQ(file->Insert(position, 40, D(6)), 0);
  EXPECT_EQ(file->Counts(position), (std::vector<u32>{6, 4, 2}));
}

TEST_F(DozIndexTest, AClosedIndexKeepsItsPlaceInTheHeader) {
  i16 first = -1, second = -1;
  ASSERT_EQ(file->MakeIndex("first", first), 0);
  ASSERT_EQ(file->MakeIndex("second", second), 0);
  InsertThreeKeys(first);
  // Taken before the close, because the stored entry has to be found by number afterwards.
  const u16 number = NumberOf(first);
  ASSERT_EQ(doz().ImClose(file->ctx, &first), 0);
  EXPECT_EQ(first, -1);
  // The close set the variable to -1, so closing a second time names no index and is refused.
  EXPECT_EQ(doz().ImClose(file->ctx, &first), ERR_IDX_NO_SUCH_INDEX);
  // A change of the other index writes the header again.
  ASSERT_EQ(file->Insert(second, 1, D(1)), 0);
  const StoredEntry stored = Stored(number);
  ASSERT_TRUE(stored.found) << "the closed index is still listed";
  EXPECT_EQ(stored.entries, 5u);
  Reopen();
  // Opening again takes the counts from the kept header entry, and the tree check confirms that
  // they still match the tree.
  ASSERT_EQ(file->OpenIndex("first", first), 0);
  int rc = 0;
  EXPECT_EQ(file->Walk(first, rc), (Contents{{10, {1, 2}}, {20, {3}}, {30, {4, 5}}}));
  EXPECT_EQ(file->Counts(first), (std::vector<u32>{5, 4, 2}));
  EXPECT_EQ(doz().CheckTree(file->ctx, first), 0);
}

}  // namespace
