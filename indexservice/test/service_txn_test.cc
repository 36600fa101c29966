// The index side of transactions through the service: inside a
// shadow-form transaction a change is seen by that transaction alone, its
// abort at the outermost level takes the change back, and its commit with
// the kernel's replay at level 0 puts it into the index file for everyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxsecref.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

class ServiceTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    ASSERT_EQ(world.CreateMemberIndex("member", member), 0);
    for (i32 n = 1; n <= 10; ++n) ASSERT_EQ(Insert(n), 0);  // at level 0: into the file
    for (TestResource* r : {&a, &b}) {
      r->SetShadow(1);
      r->SetLevel(1);
    }
  }
  void TearDown() override {
    world.base.current = nullptr;
    world.Close();  // before the resources go
  }
  // One entry through the service, for the current resource.
  int InsertEntry(NxIndexSpec* spec, const std::string& key, const std::string& datum) {
    Strings keys({key}), data({datum});
    return world.service->InsertData(spec, keys.get(), data.get());
  }
  int Insert(i32 n) { return InsertEntry(member, Key(n), Datum(static_cast<u64>(n))); }
  int CountFor(NxTransactionResource* resource) {
    world.base.current = resource;
    return world.Count(member);
  }
  // The write pass's end inside the commit's storage transaction.
  void EndWritePass(TestResource& resource) {
    ASSERT_GE(world.Begin(), 0);
    ASSERT_EQ(world.service->EndCommitWrites(&resource), 0);
    ASSERT_GE(world.Commit(), 0);
  }
  // The member index's entries in the file beside the ten of the set-up.
  std::multimap<std::string, std::string> AddedMembers() {
    int rc = 0;
    std::multimap<std::string, std::string> members = world.Entries(member, rc);
    EXPECT_EQ(rc, 0);
    for (i32 n = 1; n <= 10; ++n) members.erase(Key(n));
    return members;
  }
  int InFile() {
    int rc = 0;
    const int n = static_cast<int>(world.Entries(member, rc).size());
    EXPECT_EQ(rc, 0);
    return n;
  }

  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world{dir.path()};
  NxIndexSpec* member = nullptr;
  TestResource a{&world.base}, b{&world.base};
};

TEST_F(ServiceTransactions, AChangeInsideATransactionIsItsOwnUntilTheReplayOfItsCommit) {
  world.base.current = &a;
  ASSERT_EQ(Insert(100), 0);
  EXPECT_EQ(CountFor(&a), 11);
  EXPECT_EQ(CountFor(&b), 10);
  EXPECT_EQ(InFile(), 10);

  // The outermost abort: the resource counts its level down first.
  a.SetLevel(0);
  EXPECT_EQ(world.service->AbortTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 10);

  a.SetLevel(1);
  world.base.current = &a;
  ASSERT_EQ(Insert(100), 0);
  a.SetLevel(0);
  EXPECT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 10) << "the commit empties the overlay; the replay writes the file";
  world.base.current = &a;
  ASSERT_EQ(Insert(100), 0);  // the replay at level 0
  EXPECT_EQ(CountFor(&a), 11);
  EXPECT_EQ(CountFor(&b), 11);
  EXPECT_EQ(CountFor(nullptr), 11);
  EXPECT_EQ(InFile(), 11);
}

TEST_F(ServiceTransactions, AnInnerLevelCommitsIntoItsOuterLevelAndAbortsAlone) {
  world.base.current = &a;
  a.SetLevel(2);
  ASSERT_EQ(Insert(200), 0);
  a.SetLevel(1);
  EXPECT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 11);
  a.SetLevel(2);
  world.base.current = &a;
  ASSERT_EQ(Insert(201), 0);
  Strings key({Key(3)});
  ASSERT_EQ(world.service->DeleteData(member, key.get(), nullptr), 0);  // an entry of the file
  EXPECT_EQ(CountFor(&a), 11);
  a.SetLevel(1);
  EXPECT_EQ(world.service->AbortTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 11) << "the inner insert and delete are undone, the committed one stays";
  EXPECT_EQ(InFile(), 10);
  EXPECT_EQ(world.service->DeleteTransaction(&a), 0);
  EXPECT_EQ(CountFor(&a), 10);
}

// Inside a level the service's inserts go to the overlay and take no
// cursor; its searches and deletes place the cursor it caches for the index
// themselves. Interleaved, each meets exactly the entry it names: its own
// inserts, the file's entries, and neither once deleted.
TEST_F(ServiceTransactions, InsertsSearchesAndDeletesOfALevelMeetTheEntriesTheyName) {
  enum Op { kInsert, kSearch, kDelete };
  struct Step {
    Op op;
    i32 key;
    int expected;
  };
  const Step steps[] = {
      {kInsert, 100, 0},
      {kSearch, 100, 0},
      {kInsert, 101, 0},
      {kSearch, 5, 0},                       // the file's, after an overlay insert
      {kDelete, 101, 0},                     // the insert just made
      {kSearch, 101, ERR_NX_KEY_NOT_FOUND},
      {kSearch, 100, 0},
      {kDelete, 4, 0},                       // the file's, hidden from the level
      {kInsert, 102, 0},
      {kSearch, 4, ERR_NX_KEY_NOT_FOUND},
      {kDelete, 100, 0},
      {kDelete, 100, ERR_NX_ALREADY_DELETED},
      {kSearch, 102, 0},
      {kInsert, 101, 0},                     // a deleted entry of the level comes back
      {kSearch, 101, 0},
  };
  world.base.current = &a;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << (&step - steps) << ", key " << step.key);
    Strings key({Key(step.key)});
    NxRef ref;
    int rc = 0;
    switch (step.op) {
      case kInsert: rc = Insert(step.key); break;
      case kSearch: rc = world.service->SearchKey(member, key.get(), ref); break;
      case kDelete: rc = world.service->DeleteData(member, key.get(), nullptr); break;
    }
    EXPECT_EQ(rc, step.expected);
  }
  EXPECT_EQ(CountFor(&a), 10 + 2 - 1) << "101 and 102 in, 4 hidden";
  EXPECT_EQ(CountFor(&b), 10);
  world.base.current = &b;
  Strings four({Key(4)});
  NxRef ref;
  EXPECT_EQ(world.service->SearchKey(member, four.get(), ref), 0) << "another transaction sees the file";
  EXPECT_EQ(InFile(), 10);
}

// A member index's datum is an object's stored reference; the reference of
// a new object names no record (block 0) until the commit writes it.
std::string ReferenceDatum(u32 object, u32 block) {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  NxRef ref;
  ref.clid.classNumber = 100;
  ref.oid.L = object;
  ref.oid.B = block;
  NxSecRef secondary;
  EXPECT_EQ(secondary.Init(&types, ref), 0);
  return std::string(reinterpret_cast<const char*>(secondary.stored), secondary.storedLength);
}

// A nested insert of a new object's entry does not look for it in the file
// (the file holds no entry of an object without a record), but every other
// check stands: an entry of a written record is looked for, a unique key
// is looked for by itself, and the overlay refuses its own entry twice.
TEST_F(ServiceTransactions, ANewObjectsEntryIsRefusedWhereTheTransactionSeesItsKeyOrItsEntry) {
  NxIndexSpec* unique = nullptr;
  ASSERT_EQ(world.CreateMemberIndex("unique", unique, true), 0);
  const auto insert = [this](NxIndexSpec* spec, i32 key, const std::string& datum) {
    return InsertEntry(spec, Key(key), datum);
  };
  world.base.current = nullptr;  // the file's entries, written records
  ASSERT_EQ(insert(member, 50, ReferenceDatum(7, 77)), 0);
  ASSERT_EQ(insert(unique, 60, ReferenceDatum(9, 99)), 0);

  struct Case {
    const char* name;
    NxIndexSpec* spec;
    i32 key;
    std::string datum;
    int expected;
  };
  const Case cases[] = {
      {"a written record's entry in the file", member, 50, ReferenceDatum(7, 77), ERR_NX_DUPLICATE_KEY},
      {"a new object's entry beside it", member, 50, ReferenceDatum(8, 0), 0},
      {"the same new entry again", member, 50, ReferenceDatum(8, 0), ERR_NX_DUPLICATE_KEY},
      {"a new object under a unique key of the file", unique, 60, ReferenceDatum(10, 0), ERR_NX_DUPLICATE_KEY},
      {"a new object under a free unique key", unique, 61, ReferenceDatum(10, 0), 0},
      {"another new object under that key", unique, 61, ReferenceDatum(11, 1), ERR_NX_DUPLICATE_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.base.current = &a;
    EXPECT_EQ(insert(c.spec, c.key, c.datum), c.expected);
  }
  EXPECT_EQ(CountFor(&a), 12);
  world.base.current = &a;
  EXPECT_EQ(world.Count(unique), 2);
  EXPECT_EQ(InFile(), 11);
}

// An extent's entry: the object's id as the key, its class id as the datum.
std::string ObjectKey(u32 object, u32 block) {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  NxObjId id;
  id.L = object;
  id.B = block;
  u8 key[16] = {};
  const u32 length = types.Store(NxOBJID_T, key, &id, NX_FORMAT_RECORD, 1);
  return std::string(reinterpret_cast<const char*>(key), length);
}

std::string ClassDatum() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  const NxClassId clid(100, 0);
  u8 datum[8] = {};
  const u32 length = types.Store(NxCLID_T, datum, &clid, NX_FORMAT_RECORD, 1);
  return std::string(reinterpret_cast<const char*>(datum), length);
}

// The reference of a new object once the commit wrote its record.
NxRef Written(u32 object, u32 block) {
  NxRef ref;
  ref.clid = NxClassId(100, 0);
  ref.oid.L = object;
  ref.oid.B = block;
  return ref;
}

// A nested extent insert of a new object's id (block 0 or 1: no record)
// does not look for it in the file, which holds only written records' ids;
// the id of a written record is looked for, and the overlay refuses its
// own entry twice.
TEST_F(ServiceTransactions, AnExtentRefusesTheIdsTheTransactionSeesAndTakesNewObjectsIds) {
  NxIndexSpec* extent = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  world.base.current = nullptr;  // the file's entries, written records
  ASSERT_EQ(InsertEntry(extent, ObjectKey(7, 77), ClassDatum()), 0);
  ASSERT_EQ(InsertEntry(extent, ObjectKey(30, 300), ClassDatum()), 0);

  struct Case {
    const char* name;
    u32 object;
    u32 block;
    int expected;
  };
  const Case cases[] = {
      {"a written record's id in the file", 7, 77, ERR_NX_DUPLICATE_KEY},
      {"the file's last id", 30, 300, ERR_NX_DUPLICATE_KEY},
      {"a written record's id the file lacks", 8, 80, 0},
      {"that id again", 8, 80, ERR_NX_DUPLICATE_KEY},
      {"a new object's id", 9, 0, 0},
      {"the same new id again", 9, 0, ERR_NX_DUPLICATE_KEY},
      {"a new object in block 1", 10, 1, 0},
      {"a new object numbered as a file's record", 7, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.base.current = &a;
    EXPECT_EQ(InsertEntry(extent, ObjectKey(c.object, c.block), ClassDatum()), c.expected);
  }
  world.base.current = &a;
  EXPECT_EQ(world.Count(extent), 6);
  world.base.current = nullptr;
  EXPECT_EQ(world.Count(extent), 2);
}

// The outermost commit keeps the new objects' entries of its overlays
// aside; an object whose record the write pass hands over gets exactly the
// entries its transaction sees (not those of an aborted level), with the
// record's id in every one; the entries of objects not handed over are
// dropped, for the kernel makes them itself, and so is every entry that
// names a record already.
TEST_F(ServiceTransactions, TheCommitCompletesAHandedOverObjectsEntriesWithItsRecordAndDropsTheRest) {
  NxIndexSpec* extent = nullptr;
  NxIndexSpec* unique = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  ASSERT_EQ(world.CreateMemberIndex("unique", unique, true), 0);
  world.base.current = &a;
  // Level 1: new objects 8 and 12, and an entry of the written record 7.
  ASSERT_EQ(InsertEntry(extent, ObjectKey(8, 0), ClassDatum()), 0);
  ASSERT_EQ(InsertEntry(extent, ObjectKey(12, 0), ClassDatum()), 0);
  ASSERT_EQ(InsertEntry(member, Key(50), ReferenceDatum(8, 0)), 0);
  ASSERT_EQ(InsertEntry(unique, Key(61), ReferenceDatum(8, 0)), 0);
  ASSERT_EQ(InsertEntry(member, Key(51), ReferenceDatum(12, 0)), 0);
  ASSERT_EQ(InsertEntry(member, Key(52), ReferenceDatum(7, 77)), 0);
  // Level 2, aborted: object 13 and a second key of object 8.
  a.SetLevel(2);
  ASSERT_EQ(InsertEntry(extent, ObjectKey(13, 0), ClassDatum()), 0);
  ASSERT_EQ(InsertEntry(member, Key(53), ReferenceDatum(13, 0)), 0);
  ASSERT_EQ(InsertEntry(member, Key(54), ReferenceDatum(8, 0)), 0);
  a.SetLevel(1);
  ASSERT_EQ(world.service->AbortTransaction(&a), 0);

  // The write pass: object 8's record is handed over; the kernel makes
  // object 12's entries and record 7's again.
  a.SetLevel(0);
  ASSERT_EQ(world.service->BeginCommitWrites(&a), 0);
  ASSERT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(8, 800)), 1);
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(13, 1300)), 0) << "its level was aborted";
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(99, 990)), 0) << "no entry names it";
  world.base.current = &a;
  ASSERT_EQ(InsertEntry(extent, ObjectKey(12, 1200), ClassDatum()), 0);
  ASSERT_EQ(InsertEntry(member, Key(51), ReferenceDatum(12, 1200)), 0);
  ASSERT_EQ(InsertEntry(member, Key(52), ReferenceDatum(7, 77)), 0);
  ASSERT_NO_FATAL_FAILURE(EndWritePass(a));

  world.base.current = nullptr;
  using Map = std::multimap<std::string, std::string>;
  int rc = 0;
  EXPECT_EQ(world.Entries(extent, rc), (Map{{ObjectKey(8, 800), ClassDatum()}, {ObjectKey(12, 1200), ClassDatum()}}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(world.Entries(unique, rc), (Map{{Key(61), ReferenceDatum(8, 800)}}));
  EXPECT_EQ(AddedMembers(), (Map{{Key(50), ReferenceDatum(8, 800)},
                          {Key(51), ReferenceDatum(12, 1200)},
                          {Key(52), ReferenceDatum(7, 77)}}));

  // A commit without the ordered write pass keeps nothing aside.
  world.base.current = &b;
  ASSERT_EQ(InsertEntry(member, Key(55), ReferenceDatum(20, 0)), 0);
  b.SetLevel(0);
  ASSERT_EQ(world.service->CommitTransaction(&b), 0);
  EXPECT_EQ(world.service->CompleteNewEntries(&b, Written(20, 2000)), 0);
}

// The kernel's store of a new object tells the service the object's id
// with its entries (InsertNewObjectData). Each insert must answer as the
// same insert without the id, whose entries tell it, and the commit must
// complete exactly the same entries: an id told with a record block (which
// no store of a new object tells) is one the file is searched for.
TEST_F(ServiceTransactions, EntriesToldTheirNewObjectsIdAnswerAndCompleteAsIfReadFromThem) {
  NxIndexSpec* extent = nullptr;
  NxIndexSpec* unique = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  ASSERT_EQ(world.CreateMemberIndex("unique", unique, true), 0);
  world.base.current = nullptr;  // the file's entries, written records
  ASSERT_EQ(InsertEntry(extent, ObjectKey(7, 77), ClassDatum()), 0);
  ASSERT_EQ(InsertEntry(unique, Key(60), ReferenceDatum(9, 99)), 0);
  ASSERT_EQ(InsertEntry(member, Key(50), ReferenceDatum(7, 77)), 0);

  struct Case {
    const char* name;
    NxIndexSpec* spec;
    bool extentEntry;   // key: the object's id; else a member key and its reference
    i32 key;            // a member key, offset per way
    u32 object;         // offset per way unless it is a written record's
    u32 block;
    int expected;
  };
  const Case cases[] = {
      {"a new object in the extent", extent, true, 0, 20, 0, 0},
      {"the same id again", extent, true, 0, 20, 0, ERR_NX_DUPLICATE_KEY},
      {"another new object in block 1", extent, true, 0, 21, 1, 0},
      {"a written record's id the file holds", extent, true, 0, 7, 77, ERR_NX_DUPLICATE_KEY},
      {"a new object's member entry", member, false, 70, 20, 0, 0},
      {"beside a written record's key of the file", member, false, 50, 20, 0, 0},
      {"the same member entry again", member, false, 70, 20, 0, ERR_NX_DUPLICATE_KEY},
      {"a written record's member entry the file holds", member, false, 50, 7, 77, ERR_NX_DUPLICATE_KEY},
      {"a new object under a unique key of the file", unique, false, 60, 21, 0, ERR_NX_DUPLICATE_KEY},
      {"a new object under a free unique key", unique, false, 71, 21, 0, 0},
  };
  using Map = std::multimap<std::string, std::string>;
  int read = 0;
  Map extentBefore = world.Entries(extent, read);
  Map uniqueBefore = world.Entries(unique, read);
  Map membersBefore = AddedMembers();
  ASSERT_EQ(read, 0);
  // Way 0 without the id, way 1 with it, each its own transaction and its
  // own objects and keys; both must leave the same entries behind.
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "read from the entries" : "told");
    TestResource& r = way == 0 ? a : b;
    const u32 shift = static_cast<u32>(way) * 10;
    const auto objectOf = [&](const Case& c) { return c.block > 1 ? c.object : c.object + shift; };
    const auto keyOf = [&](const Case& c) { return c.key == 50 || c.key == 60 ? c.key : c.key + static_cast<i32>(shift); };
    world.base.current = &r;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const u32 object = objectOf(c);
      Strings keys({c.extentEntry ? ObjectKey(object, c.block) : Key(keyOf(c))});
      Strings data({c.extentEntry ? ClassDatum() : ReferenceDatum(object, c.block)});
      NxObjId id;
      id.L = object;
      id.B = c.block;
      const int rc = way == 0 ? world.service->InsertData(c.spec, keys.get(), data.get())
                              : world.service->InsertNewObjectData(c.spec, keys.get(), data.get(), id);
      EXPECT_EQ(rc, c.expected);
    }
    r.SetLevel(0);
    ASSERT_EQ(world.service->BeginCommitWrites(&r), 0);
    ASSERT_EQ(world.service->CommitTransaction(&r), 0);
    EXPECT_EQ(world.service->CompleteNewEntries(&r, Written(20 + shift, 2000)), 1);
    EXPECT_EQ(world.service->CompleteNewEntries(&r, Written(21 + shift, 2100)), 1);
    ASSERT_NO_FATAL_FAILURE(EndWritePass(r));

    world.base.current = nullptr;
    int rc = 0;
    const auto o = [&](u32 n) { return ObjectKey(n + shift, n * 100); };
    const auto ref = [&](u32 n) { return ReferenceDatum(n + shift, n * 100); };
    const auto k = [&](i32 n) { return Key(n + static_cast<i32>(shift)); };
    // What this way's commit added to the file.
    const auto added = [](Map now, const Map& before) {
      for (const auto& [key, datum] : before) {
        auto [at, end] = now.equal_range(key);
        while (at != end && at->second != datum) ++at;
        if (at != end) now.erase(at);
      }
      return now;
    };
    EXPECT_EQ(added(world.Entries(extent, rc), extentBefore), (Map{{o(20), ClassDatum()}, {o(21), ClassDatum()}}));
    EXPECT_EQ(added(world.Entries(unique, rc), uniqueBefore), (Map{{k(71), ref(21)}}));
    EXPECT_EQ(added(AddedMembers(), membersBefore), (Map{{k(70), ref(20)}, {Key(50), ref(20)}}));
    EXPECT_EQ(rc, 0);
    extentBefore = world.Entries(extent, rc);
    uniqueBefore = world.Entries(unique, rc);
    membersBefore = AddedMembers();
  }
}

// Many new objects, completed in an order of their own, while the pass
// also keeps the kernel's inserts and reads the index between completions
// (which writes what was kept so far): each object's entries reach the
// file once, with its record's id, and none of those completed later is
// lost or mixed with another's.
TEST_F(ServiceTransactions, ManyCompletionsAmongTheKernelsInsertsAndReadsOfThePassEachWriteTheirOwnRecord) {
  NxIndexSpec* extent = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  constexpr u32 kObjects = 300;
  world.base.current = &a;
  std::vector<u32> objects;
  for (u32 n = 100; n < 100 + kObjects; ++n) {
    ASSERT_EQ(InsertEntry(extent, ObjectKey(n, 0), ClassDatum()), 0);
    ASSERT_EQ(InsertEntry(member, Key(static_cast<i32>(5000 - n)), ReferenceDatum(n, 0)), 0);
    objects.push_back(n);
  }
  std::shuffle(objects.begin(), objects.end(), std::mt19937(90));

  a.SetLevel(0);
  ASSERT_GE(world.Begin(), 0);
  ASSERT_EQ(world.service->BeginCommitWrites(&a), 0);
  ASSERT_EQ(world.service->CommitTransaction(&a), 0);
  using Map = std::multimap<std::string, std::string>;
  Map extentWanted, memberWanted;
  for (size_t i = 0; i < objects.size(); ++i) {
    const u32 n = objects[i];
    ASSERT_EQ(world.service->CompleteNewEntries(&a, Written(n, 10 * n)), 1) << n;
    extentWanted.insert({ObjectKey(n, 10 * n), ClassDatum()});
    memberWanted.insert({Key(static_cast<i32>(5000 - n)), ReferenceDatum(n, 10 * n)});
    if (i % 40 == 7) {
      // A kernel insert of the pass, and a read that writes what was kept.
      const i32 key = 20000 + static_cast<i32>(i);
      ASSERT_EQ(InsertEntry(member, Key(key), ReferenceDatum(7, 77)), 0);
      memberWanted.insert({Key(key), ReferenceDatum(7, 77)});
      world.base.current = &a;
      EXPECT_GT(world.Count(member), 0);
    }
  }
  ASSERT_EQ(world.service->EndCommitWrites(&a), 0);
  ASSERT_GE(world.Commit(), 0);

  world.base.current = nullptr;
  int rc = 0;
  EXPECT_EQ(world.Entries(extent, rc), extentWanted);
  EXPECT_EQ(rc, 0);
  Map members = world.Entries(member, rc);
  for (i32 n = 1; n <= 10; ++n) members.erase(Key(n));
  EXPECT_EQ(members, memberWanted);
}

// A unique key that another transaction committed after the entry went
// into the overlay refuses the completed entry at the end of the write
// pass, and the abort that follows writes nothing of it.
TEST_F(ServiceTransactions, AUniqueKeyCommittedMeanwhileRefusesTheCompletedEntry) {
  NxIndexSpec* unique = nullptr;
  ASSERT_EQ(world.CreateMemberIndex("unique", unique, true), 0);
  const auto insert = [this](NxIndexSpec* spec, i32 key, const std::string& datum) {
    return InsertEntry(spec, Key(key), datum);
  };
  world.base.current = &a;
  ASSERT_EQ(insert(member, 50, ReferenceDatum(8, 0)), 0);
  ASSERT_EQ(insert(unique, 61, ReferenceDatum(8, 0)), 0);
  world.base.current = nullptr;
  ASSERT_EQ(insert(unique, 61, ReferenceDatum(9, 99)), 0);  // another commit, first

  a.SetLevel(0);
  world.base.current = &a;
  ASSERT_GE(world.Begin(), 0);
  ASSERT_EQ(world.service->BeginCommitWrites(&a), 0);
  ASSERT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(8, 800)), 1);
  EXPECT_EQ(world.service->EndCommitWrites(&a), ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(world.service->AbortTransaction(&a), 0);
  ASSERT_GE(world.Abort(), 0);
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(8, 800)), 0) << "the abort kept nothing";

  world.base.current = nullptr;
  using Map = std::multimap<std::string, std::string>;
  int rc = 0;
  EXPECT_EQ(world.Entries(unique, rc), (Map{{Key(61), ReferenceDatum(9, 99)}}));
  EXPECT_EQ(InFile(), 10) << "the member entry went with the storage transaction";
}

// An index deleted inside a transaction takes its overlay, and with it
// the entries of new objects there: that transaction's commit completes
// none of its objects, and the kernel makes their entries. However the
// transaction ends, and also where the index goes only in the commit's
// write pass, after the overlays ended, the next transaction starts whole
// and has its own completed.
TEST_F(ServiceTransactions, AnIndexDeletedInsideATransactionLeavesItsNewObjectsToTheKernelUntilItEnds) {
  NxIndexSpec* extent = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  enum class End { kOrderedCommit, kPlainCommit, kAbort };
  const struct {
    End end;
    bool deletedInPass;
    const char* name;
  } cases[] = {{End::kOrderedCommit, false, "a commit with the ordered write pass"},
               {End::kOrderedCommit, true, "the index deleted in the write pass"},
               {End::kPlainCommit, false, "a commit without the ordered write pass"},
               {End::kAbort, false, "an abort"}};
  u32 object = 100;
  const auto deleteIndex = [this](NxIndexSpec*& spec) {
    std::erase(world.specs, spec);  // the world closes it no more
    return world.service->DeleteIndex(spec);
  };
  // A new object's entries at level 1.
  const auto store = [&](u32 number) {
    world.base.current = &a;
    a.SetLevel(1);
    EXPECT_EQ(InsertEntry(extent, ObjectKey(number, 0), ClassDatum()), 0);
    EXPECT_EQ(InsertEntry(member, Key(static_cast<i32>(number)), ReferenceDatum(number, 0)), 0);
  };
  // The outermost commit with its write pass: what it completed of the
  // object's entries.
  const auto orderedCommit = [&](u32 number, NxIndexSpec** deleteInPass) {
    a.SetLevel(0);
    EXPECT_EQ(world.service->BeginCommitWrites(&a), 0);
    EXPECT_EQ(world.service->CommitTransaction(&a), 0);
    if (deleteInPass != nullptr) {
      EXPECT_EQ(deleteIndex(*deleteInPass), 0);
    }
    const int completed = world.service->CompleteNewEntries(&a, Written(number, number * 10));
    EXPECT_GE(world.Begin(), 0);
    EXPECT_EQ(world.service->EndCommitWrites(&a), 0);
    EXPECT_GE(world.Commit(), 0);
    return completed;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NxIndexSpec* other = nullptr;
    ASSERT_EQ(world.CreateMemberIndex("other" + std::to_string(object), other), 0);
    const u32 first = ++object;
    store(first);
    ASSERT_EQ(InsertEntry(other, Key(1), ReferenceDatum(first, 0)), 0);
    if (!c.deletedInPass) {
      ASSERT_EQ(deleteIndex(other), 0);
    }
    switch (c.end) {
      case End::kOrderedCommit:
        EXPECT_EQ(orderedCommit(first, c.deletedInPass ? &other : nullptr), 0) << "an overlay of the transaction went";
        break;
      case End::kPlainCommit:
        a.SetLevel(0);
        EXPECT_EQ(world.service->CommitTransaction(&a), 0);
        break;
      case End::kAbort:
        a.SetLevel(0);
        EXPECT_EQ(world.service->AbortTransaction(&a), 0);
        break;
    }
    const u32 next = ++object;
    store(next);
    EXPECT_EQ(orderedCommit(next, nullptr), 1) << "the next transaction lost no overlay";
  }
}

// Entries the write pass completed stay completed when another index goes
// before the pass writes them: the kernel makes none of them itself. Those
// of the index that went are gone with it.
TEST_F(ServiceTransactions, EntriesCompletedInThePassAreWrittenThoughAnotherIndexGoesBeforeTheWrite) {
  NxIndexSpec* extent = nullptr;
  NxIndexSpec* other = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  ASSERT_EQ(world.CreateMemberIndex("other", other), 0);
  world.base.current = &a;
  for (u32 object : {30u, 31u}) {
    ASSERT_EQ(InsertEntry(extent, ObjectKey(object, 0), ClassDatum()), 0);
    ASSERT_EQ(InsertEntry(member, Key(static_cast<i32>(object)), ReferenceDatum(object, 0)), 0);
    ASSERT_EQ(InsertEntry(other, Key(1), ReferenceDatum(object, 0)), 0);
  }
  a.SetLevel(0);
  ASSERT_EQ(world.service->BeginCommitWrites(&a), 0);
  ASSERT_EQ(world.service->CommitTransaction(&a), 0);
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(31, 310)), 1);
  EXPECT_EQ(world.service->CompleteNewEntries(&a, Written(30, 300)), 1);
  std::erase(world.specs, other);  // the world closes it no more
  ASSERT_EQ(world.service->DeleteIndex(other), 0);
  ASSERT_NO_FATAL_FAILURE(EndWritePass(a));

  world.base.current = nullptr;
  using Map = std::multimap<std::string, std::string>;
  int rc = 0;
  EXPECT_EQ(world.Entries(extent, rc), (Map{{ObjectKey(30, 300), ClassDatum()}, {ObjectKey(31, 310), ClassDatum()}}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(AddedMembers(), (Map{{Key(30), ReferenceDatum(30, 300)}, {Key(31), ReferenceDatum(31, 310)}}));
}

TEST_F(ServiceTransactions, TransactionEndsNeedASession) {
  NxBPlusTreeIndexService closed;
  EXPECT_EQ(closed.CommitTransaction(&a), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(closed.AbortTransaction(&a), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(closed.DeleteTransaction(&a), ERR_NX_INDEX_SESSION_CLOSED);
}

}  // namespace
}  // namespace service_test
