// The database directory: ids, its stored record, damaged records, its
// changes and locks, and readers racing a reload.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/inc/nxadmin.h"

namespace {

using Bytes = std::vector<u8>;

// Holds internal record 1 and its stored lock as the in-process
// administration does; a store can be made to fail.
class DirectoryAdmin : public NxAdmin {
 public:
  // The prefix is how many bytes of the record come before the directory's payload: 4 in the
  // fixture, 0 in the thread test.
  explicit DirectoryAdmin(u32 prefix) { SetInternalRecordPayloadOffset(prefix); }
  // An injected failure returns before the bytes, the counter or the lock change. On success the
  // whole record is replaced and the lock then follows the mode, so saving with NxLK_NONE also
  // releases it.
  int StoreBaseDirectory(MemFile* record, u16 mode) override {
    if (failStore != 0) return failStore;
    stored.assign(record->GetPtr(0), record->GetPtr(0) + record->SizeGet());
    ++stores;
    return LockBaseDirectory(mode);
  }
  // The lock is set before the bytes are read. With nothing stored, the caller's record is left as
  // it came, which is how a test starts from an empty directory.
  int LoadBaseDirectory(MemFile* record, u16 mode) override {
    const int rc = LockBaseDirectory(mode);
    if (rc != 0) return rc;
    if (!stored.empty()) (void)record->Put(stored.data(), 0, static_cast<int>(stored.size()));
    return 0;
  }
  // One flag without an owner: NxLK_WRITEvWRITE sets it, another mode clears it, and no request is
  // refused. A "locked" error seen in a test therefore comes from the directory's own bookkeeping,
  // not from here.
  int LockBaseDirectory(u16 mode) override {
    locked = mode == NxLK_WRITEvWRITE;
    return 0;
  }

  // The complete record, prefix included, so offsets into it start at kPrefix for the payload.
  Bytes stored;
  bool locked = false;
  int stores = 0;
  // Stays in force for each store until it is set back to 0.
  int failStore = 0;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The stored form of a short string: the length of what follows (u16),
// code set 0, language 0, the bytes, the trailer 00 FF.
Bytes StoredString(const std::string& text) {
  // The 4 added to the length counts code set, language and the two trailer bytes: "srv" gives 7
  // and takes 9 bytes in all. Only the low length byte is filled, so the text may have at most 251
  // bytes.
  Bytes out = {static_cast<u8>(text.size() + 4), 0, 0, 0};
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  out.push_back(0xFF);
  return out;
}

// Empty version information: two empty date-times of 7 bytes and three
// u16 zeros.
const Bytes kEmptyVersion(20, 0);

// Low byte first. Taking an int lets callers pass ids above 0x7FFF as well as -1, which becomes
// the FF FF that opens a record of the current format.
Bytes I16(int v) { return {static_cast<u8>(v & 0xFF), static_cast<u8>((v >> 8) & 0xFF)}; }

// An entry of the old format: id, sized server, sized name.
Bytes OldEntry(int id, const std::string& server, const std::string& name) {
  // The outer sizes count the stored string with its own length field, so "srv" is written as 9,
  // then 7, then the rest.
  const Bytes s = StoredString(server), n = StoredString(name);
  return Cat({I16(id), I16(static_cast<int>(s.size())), s, I16(static_cast<int>(n.size())), n});
}

// An entry of the current format: as above with empty version information.
Bytes NewEntry(int id, const std::string& server, const std::string& name) {
  return Cat({OldEntry(id, server, name), kEmptyVersion});
}

// Gives each test a fresh handle on an in-memory administration. Tests either let the directory
// write the record through Id() or plant one with Load(), then compare the stored bytes, the lock
// flag and the store count with what the directory reports.
class BaseDirectoryTest : public ::testing::Test {
 protected:
  static constexpr u32 kPrefix = 4;
  void SetUp() override { base_.SetAdmin(&admin_); }
  void TearDown() override { base_.SetAdmin(nullptr); }

  NxBaseDirectory& Dir() { return *base_.GetBaseDirectory(); }
  // Folds the id and the error code into one value, which suits tests with small positive ids.
  // Where ids turn negative as signed numbers, the tests call GetId directly to keep the two
  // apart.
  short Id(const char* server, const char* name, u16 create = 1) {
    short id = 0;
    const int rc = Dir().GetId(server, name, id, &base_, create);
    return rc == 0 ? id : static_cast<short>(rc);
  }
  // Loads a record written by hand.
  int Load(const Bytes& payload) {
    // Writes the bytes directly, so neither the store counter nor the lock is touched before the
    // load.
    admin_.stored = Cat({Bytes(kPrefix, 0), payload});
    return Dir().LoadFromBase(&base_, NxLK_NONE);
  }
  // Lists ids by position, which is their signed sort order. EXPECT is used because gtest's ASSERT
  // macros can't return from a function that yields a value.
  std::vector<short> Ids() {
    std::vector<short> ids;
    for (short i = 0; i < Dir().GetNum(); ++i) {
      NxDirectoryEntry e;
      EXPECT_EQ(Dir().GetByOffset(i, e), 0);
      ids.push_back(e.id);
    }
    return ids;
  }

  // Declared before base_, so it is destroyed after the handle that points to it.
  DirectoryAdmin admin_{kPrefix};
  NxBase base_;
};

TEST_F(BaseDirectoryTest, TheFirstNewIdWritesTheRecordAndAKnownPairWritesNothing) {
  EXPECT_EQ(Dir().GetNum(), 0);
  EXPECT_EQ(Id("srv", "db"), 1);
  EXPECT_FALSE(admin_.locked);
  // Guards the iterator arithmetic below, which would run past the end of a shorter record.
  ASSERT_GE(admin_.stored.size(), kPrefix + 10u);
  const Bytes head(admin_.stored.begin(), admin_.stored.begin() + kPrefix + 10);
  // After the prefix: the FF FF marker, four bytes 1 0 0 0, the last id given (1) and the number
  // of entries (1).
  EXPECT_EQ(head, Cat({Bytes(kPrefix, 0), {0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 1, 0}}));
  EXPECT_EQ(admin_.stored, Cat({head, {1, 0, 9, 0, 7, 0, 0, 0, 's', 'r', 'v', 0, 0xFF, 8, 0, 6, 0,
                                       0, 0, 'd', 'b', 0, 0xFF},
                                kEmptyVersion}));

  EXPECT_EQ(admin_.stores, 1);
  EXPECT_EQ(Id("srv", "db"), 1);
  EXPECT_EQ(admin_.stores, 1);
  // With create 0 an unknown pair is only reported as missing: no id is used up, as "other" still
  // gets 2 below.
  EXPECT_EQ(Id("srv", "other", 0), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(admin_.stores, 1);
  EXPECT_FALSE(admin_.locked);
  EXPECT_EQ(Id("srv", "other"), 2);
  NxString server, name;
  EXPECT_EQ(Dir().GetNames(2, server, name), 0);
  EXPECT_STREQ(name.StrGet(), "other");
  EXPECT_EQ(Dir().GetNames(3, server, name), ERR_NXC_BAD_INDEX);
  short id = 0;
  EXPECT_EQ(Dir().Search("srv", "db", id), 0);
  EXPECT_EQ(id, 1);
}

TEST_F(BaseDirectoryTest, NameIsComparesTheNameListedUnderAnIdOrAtTheFirstPosition) {
  EXPECT_FALSE(Dir().NameIs(0, NxString("db")));  // empty: nothing at position 0
  ASSERT_EQ(Id("srv", "db"), 1);
  ASSERT_EQ(Id("", "other"), 2);
  struct Row {
    short id;
    const char* name;
    bool is;
  };
  // Id 0 stands for the first position, here the entry with id 1, so "db" matches and "other"
  // doesn't. The "DB" row shows that case counts, and the ids 3 and -1 are not listed.
  const Row rows[] = {{1, "db", true},     {2, "other", true}, {1, "other", false},
                      {1, "DB", false},    {1, "", false},     {3, "db", false},
                      {0, "db", true},     {0, "other", false}, {-1, "db", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(Dir().NameIs(row.id, NxString(row.name)), row.is) << row.id << " " << row.name;
  }
}

TEST_F(BaseDirectoryTest, AnEntryOfAnotherHandleIsFoundAfterTheReload) {
  ASSERT_EQ(Id("srv", "db"), 1);
  // Another client added (srv, two) meanwhile.
  NxBase other;
  other.SetAdmin(&admin_);
  // Loading first gives this handle the last id 1, so its new entry gets 2 and doesn't collide
  // with the stored one.
  ASSERT_EQ(other.GetBaseDirectory()->LoadFromBase(&other, NxLK_NONE), 0);
  short id = 0;
  ASSERT_EQ(other.GetBaseDirectory()->GetId("srv", "two", id, &other, 1), 0);
  other.SetAdmin(nullptr);
  const int stores = admin_.stores;
  // This handle's lists don't hold the pair yet, and create is 0, so it can only be found by
  // reading the record again. The unchanged store count shows that this lookup writes nothing.
  EXPECT_EQ(Id("srv", "two", 0), 2);
  EXPECT_EQ(admin_.stores, stores);
  EXPECT_FALSE(admin_.locked);
}

TEST_F(BaseDirectoryTest, AnOldRecordLoadsWithEmptyVersionsAndIsSavedInTheNewFormat) {
  // The old format has no marker: it begins with the last id (5), then the count (1).
  ASSERT_EQ(Load(Cat({I16(5), I16(1), OldEntry(5, "srv", "old")})), 0);
  EXPECT_EQ(Ids(), std::vector<short>{5});
  EXPECT_EQ(Dir().GetLastId(), 5);
  NxDictVersInfo info;
  // A value other than the default, so the comparison below fails if the call leaves info
  // untouched.
  info.revision = 9;
  EXPECT_EQ(Dir().GetDictVersInfo("srv", "old", info), 0);
  EXPECT_EQ(info, NxDictVersInfo());

  // The next id is the last id plus one. Saving rewrites the whole record, so the old entry 5
  // gains its 20 bytes of empty version information too.
  EXPECT_EQ(Id("srv", "new"), 6);
  EXPECT_EQ(admin_.stored, Cat({Bytes(kPrefix, 0), I16(-1), {1, 0, 0, 0}, I16(6), I16(2),
                                NewEntry(5, "srv", "old"), NewEntry(6, "srv", "new")}));
}

TEST_F(BaseDirectoryTest, ARepeatedIdOrPairLeavesTheDirectoryEmpty) {
  struct Case {
    const char* what;
    Bytes entries;
  } cases[] = {
      {"id", Cat({OldEntry(3, "a", "x"), OldEntry(3, "b", "y")})},
      {"pair", Cat({OldEntry(3, "a", "x"), OldEntry(4, "a", "x")})},
  };
  for (const Case& c : cases) {
    // Starts each case with one entry loaded, so the count of 0 below is the result of the refused
    // load. A damaged record, by contrast, leaves the loaded entries in place.
    ASSERT_EQ(Load(Cat({I16(7), I16(1), OldEntry(1, "s", "kept")})), 0);
    EXPECT_EQ(Load(Cat({I16(7), I16(2), c.entries})), ERR_NX_DUPLICATE_ENTRY) << c.what;
    EXPECT_EQ(Dir().GetNum(), 0) << c.what;
  }
}

// Ids count up as unsigned 16-bit numbers but are held in a short: 0x7FFF + 1 is 0x8000, read as
// -32768, and 0xFFFD + 1 is 0xFFFE, read as -2. After 0xFFFE no id is left, so the call fails with
// ERR_NX_RANGE and the last id stays.
TEST_F(BaseDirectoryTest, IdsRunUpToFFFEAndPastSignedMaxSortFirst) {
  struct Case {
    int lastId;
    int rc;
    short id;
    short lastAfter;
  } cases[] = {
      {0x7FFF, 0, -32768, -32768},
      {0xFFFD, 0, -2, -2},
      {0xFFFE, ERR_NX_RANGE, 0, -2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Load(Cat({I16(-1), {1, 0, 0, 0}, I16(c.lastId), I16(1), NewEntry(1, "s", "a")})), 0);
    // None of the cases expects -7, so the id must be written each time; the refused call sets it
    // to 0.
    short id = -7;
    EXPECT_EQ(Dir().GetId("s", "b", id, &base_, 1), c.rc) << c.lastId;
    EXPECT_EQ(id, c.id) << c.lastId;
    EXPECT_EQ(Dir().GetLastId(), c.lastAfter) << c.lastId;
    EXPECT_FALSE(admin_.locked) << c.lastId;
    if (c.rc == 0) {
      EXPECT_EQ(Ids(), (std::vector<short>{c.id, 1})) << c.lastId;
    }
  }
}

TEST(BaseLists, NamesSortByDatabaseNameFirstAndIdsAsSignedNumbers) {
  // The last argument is the database name. By name the order is neg, b, a, the exact reverse of
  // the order by server, so sorting on the wrong key can't pass.
  NxDirectoryEntry b(2, "B", "1"), a(1, "A", "2"), neg(-5, "C", "0");
  NxNameSortedBaseList names(2);
  for (NxDirectoryEntry* e : {&a, &b, &neg}) ASSERT_EQ(names.SortedInsert(e), 0);
  NxDirectoryEntry* first = nullptr;
  ASSERT_EQ(names.Get(0, first), 0);
  EXPECT_EQ(first, &neg);
  ASSERT_EQ(names.Get(1, first), 0);
  EXPECT_EQ(first, &b);
  EXPECT_EQ(names.Get(3, first), ERR_NXC_BAD_INDEX);
  NxDirectoryEntry again(9, "A", "2");
  EXPECT_EQ(names.SortedInsert(&again), ERR_NX_DUPLICATE_ENTRY);
  short pos = -1;
  EXPECT_EQ(names.Search("10", "A", nullptr, &pos), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 2);  // "10" sorts after "1" and before "2"
  // The listed entries are locals of this test, unlike the heap entries of the id list below, so
  // the list is emptied before it goes out of scope.
  names.Clear();

  NxIdSortedBaseList ids(2);
  for (short id : {5, -3, 1}) ASSERT_EQ(ids.SortedInsert(new NxDirectoryEntry(id, "s", "n")), 0);
  NxDirectoryEntry* e = nullptr;
  ASSERT_EQ(ids.Get(0, e), 0);
  EXPECT_EQ(e->id, -3);
  // The list holds -3, 1, 5. A failed search still reports where the id would be inserted: 4
  // belongs at position 2, before 5.
  EXPECT_EQ(ids.Search(4, nullptr, &pos), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 2);
  NxIdSortedBaseList empty(2);
  pos = -1;
  EXPECT_EQ(empty.Search(4, nullptr, &pos), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 0);
}

TEST_F(BaseDirectoryTest, ADamagedRecordIsRefusedAndTheLoadedDirectoryStays) {
  const Bytes good = Cat({I16(-1), {1, 0, 0, 0}, I16(2), I16(2), NewEntry(1, "srv", "one"),
                          NewEntry(2, "srv", "two")});
  std::vector<Bytes> damaged;
  // Every truncation inside the prefix and the payload.
  const Bytes whole = Cat({Bytes(kPrefix, 0), good});
  // Starts at 1 because zero stored bytes mean that there is no record yet, not a damaged one. The
  // full size is left out because that record is valid.
  for (size_t size = 1; size < whole.size(); ++size) {
    damaged.emplace_back(whole.begin(), whole.begin() + static_cast<long>(size));
  }
  // A server length past the end of the record, one shorter than its
  // string, and a negative count.
  Bytes tooLong = whole;
  // The payload has a 10-byte head and a 2-byte id, so offset 12 is the low byte of the first
  // server size. 0xF0 is 240, more than the 102 bytes of the whole record.
  tooLong[kPrefix + 12] = 0xF0;
  damaged.push_back(tooLong);
  Bytes tooShort = whole;
  // The outer size drops from 9 to 8 while the string's own length still asks for 9 bytes.
  tooShort[kPrefix + 12] = static_cast<u8>(tooShort[kPrefix + 12] - 1);
  damaged.push_back(tooShort);
  Bytes negative = whole;
  // This is the high byte of the count, which turns 2 into 0x8002, negative as a signed number.
  negative[kPrefix + 9] = 0x80;
  damaged.push_back(negative);

  // Entry 4 and last id 7 appear in none of the damaged records, so a partly applied load would
  // show up in the checks below.
  ASSERT_EQ(Load(Cat({I16(7), I16(1), OldEntry(4, "s", "kept")})), 0);
  for (const Bytes& record : damaged) {
    admin_.stored = record;
    EXPECT_EQ(Dir().LoadFromBase(&base_, NxLK_NONE), ERR_NX_BUFFER_CORRUPTED) << record.size();
    ASSERT_EQ(Ids(), std::vector<short>{4}) << record.size();
    EXPECT_EQ(Dir().GetLastId(), 7);
  }
  // The undamaged bytes load, so the refusals above were due to the damage alone.
  admin_.stored = whole;
  EXPECT_EQ(Dir().LoadFromBase(&base_, NxLK_NONE), 0);
  EXPECT_EQ(Ids(), (std::vector<short>{1, 2}));
}

TEST_F(BaseDirectoryTest, FailedChangesLeaveTheStoredDirectoryAndReleaseItsLock) {
  ASSERT_EQ(Id("old", "a"), 1);
  ASSERT_EQ(Id("other", "a"), 2);
  ASSERT_EQ(Id("old", "b"), 3);
  const Bytes before = admin_.stored;

  EXPECT_EQ(base_.MoveServer("old", "other"), ERR_NX_DUPLICATE_ENTRY);  // (other, a) twice
  EXPECT_EQ(admin_.stored, before);
  EXPECT_FALSE(admin_.locked);
  NxString server, name;
  // The entries in memory must be back to their old server as well, not only the stored bytes.
  ASSERT_EQ(Dir().GetNames(1, server, name), 0);
  EXPECT_STREQ(server.StrGet(), "old");

  EXPECT_EQ(Dir().RemoveEntryById(9, &base_), ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  EXPECT_EQ(Dir().UpdateDictVersInfo(&base_, "x", "y", NxDictVersInfo()),
            ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  EXPECT_EQ(base_.MoveBase("nope", "old", "b", "new"), ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  // The pair (old, b) already exists under id 3, so renaming (old, a) to it would list it twice.
  EXPECT_EQ(base_.MoveBase("a", "old", "b", "old"), ERR_NX_DUPLICATE_ENTRY);
  EXPECT_EQ(admin_.stored, before);
  EXPECT_FALSE(admin_.locked);

  // A save that fails drops the new entry again.
  admin_.failStore = ERR_NX_DISK_FULL;
  short id = 0;
  EXPECT_EQ(Dir().GetId("new", "c", id, &base_, 1), ERR_NX_DISK_FULL);
  EXPECT_EQ(Dir().GetNum(), 3);
  EXPECT_EQ(Dir().GetLastId(), 3);
  // The failing store returns before it touches the lock, so a lock taken for the change has to be
  // released by a separate call.
  EXPECT_FALSE(admin_.locked);
  admin_.failStore = 0;
  // The failed attempt used up no number: the last id went back to 3, so 4 is given now.
  EXPECT_EQ(Id("new", "c"), 4);
}

TEST_F(BaseDirectoryTest, ChangesAreStoredAndSeenByTheNextLoad) {
  ASSERT_EQ(Id("old", "a"), 1);
  ASSERT_EQ(Id("old", "b"), 2);
  ASSERT_EQ(Id("keep", "a"), 3);
  NxDictVersInfo info;
  info.revision = 4;
  info.layoutVersion = 5;
  info.indexVersion = 6;
  EXPECT_EQ(Dir().UpdateDictVersInfo(&base_, "keep", "a", info), 0);
  EXPECT_EQ(base_.MoveServer("old", "new"), 0);
  // Entry 2 went from (old, b) to (new, b) with the server and now becomes (moved, c). Its id
  // stays the same through both moves.
  EXPECT_EQ(base_.MoveBase("b", "new", "c", "moved"), 0);
  EXPECT_EQ(Dir().RemoveEntryById(1, &base_), 0);
  EXPECT_FALSE(admin_.locked);

  // A second handle sees only what was stored, so these checks don't depend on the lists base_ has
  // in memory.
  NxBase reader;
  reader.SetAdmin(&admin_);
  NxBaseDirectory& loaded = *reader.GetBaseDirectory();
  ASSERT_EQ(loaded.LoadFromBase(&reader, NxLK_NONE), 0);
  reader.SetAdmin(nullptr);
  short id = 0;
  EXPECT_EQ(loaded.Search("moved", "c", id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(loaded.Search("new", "a", id), ERR_NXC_BAD_INDEX);
  NxDictVersInfo read;
  EXPECT_EQ(loaded.GetDictVersInfo("keep", "a", read), 0);
  EXPECT_EQ(read, info);
  EXPECT_EQ(loaded.GetNum(), 2);

  // The id table: changes dropped by a restore, kept by a save.
  NxIdSortedBaseList* table = base_.GetIdTable();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(admin_.locked);
  ASSERT_EQ(table->SortedInsert(new NxDirectoryEntry(8, "t", "t")), 0);
  EXPECT_EQ(base_.RestoreIdTable(), 0);
  EXPECT_EQ(Dir().GetNum(), 2);
  // The table is fetched again, since the restore ended the first edit.
  table = base_.GetIdTable();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->SortedInsert(new NxDirectoryEntry(8, "t", "t")), 0);
  EXPECT_EQ(base_.SaveIdTable(), 0);
  EXPECT_FALSE(admin_.locked);
  // The entry was added to the id table only; finding it by server and name shows that the save
  // brings the name list into step.
  EXPECT_EQ(Dir().Search("t", "t", id), 0);
  EXPECT_EQ(id, 8);
}

// Runs the steps in order on one directory, each depending on the lock the earlier ones left. Only
// the holder can release the lock, a repeated request by the holder succeeds, and a null
// transaction is refused.
TEST_F(BaseDirectoryTest, TheOwnerLockBelongsToOneTransaction) {
  NxTransaction first, second;
  struct Step {
    NxTransaction* txn;
    u16 mode;
    int rc;
  } steps[] = {
      {&first, NxLK_READvWRITE, ERR_NX_ILLEGAL_PARAMETER},
      {&first, NxLK_WRITEvWRITE, 0},
      {&first, NxLK_WRITEvWRITE, 0},  // again in the same transaction
      {&second, NxLK_WRITEvWRITE, ERR_NX_BASE_DIRECTORY_LOCKED},
      {&second, NxLK_NONE, ERR_NX_BASE_DIRECTORY_LOCKED},
      {nullptr, NxLK_WRITEvWRITE, ERR_NX_ILLEGAL_PARAMETER},
      {&first, NxLK_NONE, 0},
      {&second, NxLK_WRITEvWRITE, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Dir().Lock(s.txn, s.mode), s.rc) << (s.txn == &first) << " " << s.mode;
  }
  // The stored lock: once per handle.
  EXPECT_EQ(Dir().Lock(&base_), 0);
  EXPECT_TRUE(admin_.locked);
  EXPECT_EQ(Dir().Lock(&base_), ERR_NX_BASE_DIRECTORY_LOCKED);
  // Loading with NxLK_NONE is what gives the stored lock back here.
  EXPECT_EQ(Dir().LoadFromBase(&base_, NxLK_NONE), 0);
  EXPECT_FALSE(Dir().IsLocked());
}

TEST(BaseDirectory, WithoutAdministrationNothingLoadsOrSaves) {
  NxBase base;
  NxBaseDirectory& dir = *base.GetBaseDirectory();
  EXPECT_EQ(dir.LoadFromBase(&base, NxLK_NONE), ERR_NX_NOT_OPENED);
  EXPECT_EQ(dir.SaveToBase(&base, NxLK_NONE), ERR_NX_NOT_OPENED);
  short id = -1;
  EXPECT_EQ(dir.GetId("s", "n", id, &base, 1), ERR_NX_NOT_OPENED);
  NxDirectoryEntry e;
  // The failed calls added nothing, so even position 0 is out of range.
  EXPECT_EQ(dir.GetByOffset(0, e), ERR_NX_RANGE);
}

// Readers copy entries out under section 22 while a writer reloads the
// lists (freeing every entry each time); the sanitizers see any read of a
// freed entry.
TEST(BaseDirectoryThreads, ReadersRacingAReloadSeeWholeEntries) {
  NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
  NxBase base;
  base.SetThreadMgr(&tm);
  DirectoryAdmin admin(0);
  base.SetAdmin(&admin);
  NxBaseDirectory& dir = *base.GetBaseDirectory();
  short id = 0;
  // The names get the ids 1, 2 and 3, so position 1 holds "two" and id 3 is "three". Each reload
  // brings back the same entries, which lets the readers expect fixed answers.
  for (const char* name : {"one", "two", "three"}) ASSERT_EQ(dir.GetId("srv", name, id, &base, 1), 0);

  std::atomic<bool> done{false};
  // Readers only count mismatches; the test thread checks the total once, after they have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        NxDirectoryEntry e;
        if (dir.GetByOffset(1, e) != 0 || std::string(e.name.StrGet()) != "two") ++bad;
        NxString server, name;
        if (dir.GetNames(3, server, name) != 0 || std::string(name.StrGet()) != "three") ++bad;
        short found = 0;
        if (dir.Search("srv", "one", found) != 0 || found != 1) ++bad;
        NxDictVersInfo info;
        if (dir.GetDictVersInfo("srv", "two", info) != 0) ++bad;
      }
    });
  }
  for (int i = 0; i < 500; ++i) ASSERT_EQ(dir.LoadFromBase(&base, NxLK_NONE), 0);
  done = true;
  // The readers use dir until they end, so they are joined before the result is read and the
  // handle is detached.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // admin is declared after base and so is destroyed first; detaching it keeps base from holding a
  // dangling pointer in its destructor.
  base.SetAdmin(nullptr);
  base.SetThreadMgr(nullptr);
}

}  // namespace
