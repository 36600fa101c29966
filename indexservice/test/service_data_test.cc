// Entries of one object inserted and deleted through the service: keys
// paired with data, lengths cut to what an entry holds, the first entry of
// a key deleted, the checks in their order, and the spec's cursor cache.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxsecref.h"
#include "inc/nxtypmgr.h"
#include "indexservice/doz.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

using Entries = std::multimap<std::string, std::string>;

// Each test starts from its own database in a temporary directory, with one empty member index
// open. The helpers hand back the service's return code unchecked, so a test can expect an error
// as easily as a success.
class ServiceData : public ::testing::Test {
 protected:
  // The order is fixed: the session opens on an existing data file, and the index is created
  // through the session. A failed assertion here keeps the test body from running, so tests may
  // use member without checking it.
  void SetUp() override {
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    ASSERT_EQ(world.CreateMemberIndex("00100_member", member), 0);
  }
  int Insert(const std::vector<std::string>& keys, const std::vector<std::string>& data) {
    Strings k(keys), d(data);
    return world.service->InsertData(member, k.get(), d.get());
  }
  // A null data pointer reaches the service as no data stream at all, which is a different request
  // from a stream that names a datum. The keys are always passed as a stream, so {} means an empty
  // one, not a null one.
  int Delete(const std::vector<std::string>& keys, const std::vector<std::string>* data) {
    Strings k(keys);
    if (data == nullptr) return world.service->DeleteData(member, k.get(), nullptr);
    Strings d(*data);
    return world.service->DeleteData(member, k.get(), d.get());
  }
  Entries Contents() {
    int rc = 0;
    Entries entries = world.Entries(member, rc);
    EXPECT_EQ(rc, 0);
    return entries;
  }
  // Tests compare this before and after a call to tell whether the service counted it as a change.
  u16 Version() { return static_cast<NxDOZIndexSpec*>(member)->GetVersion(); }

  // Declaration order matters: world is built from the path of dir, and members are destroyed in
  // reverse, so world goes before the directory its files are in.
  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world{dir.path()};
  NxIndexSpec* member = nullptr;
};

TEST_F(ServiceData, KeysPairWithOneDatumOrOneDatumEach) {
  struct Case {
    const char* name;
    std::vector<std::string> keys, data;
    int expected;
    Entries after;
  };
  // Three keys with two data match neither form of pairing, so nothing is inserted, not even the
  // first two pairs. No data at all gives a different error.
  const std::vector<Case> cases = {
      {"one key", {Key(1)}, {Datum(1)}, 0, {{Key(1), Datum(1)}}},
      {"three keys, one datum",
       {Key(1), Key(2), Key(3)},
       {Datum(7)},
       0,
       {{Key(1), Datum(7)}, {Key(2), Datum(7)}, {Key(3), Datum(7)}}},
      {"three keys, three data",
       {Key(1), Key(2), Key(3)},
       {Datum(1), Datum(2), Datum(3)},
       0,
       {{Key(1), Datum(1)}, {Key(2), Datum(2)}, {Key(3), Datum(3)}}},
      {"three keys, two data", {Key(1), Key(2), Key(3)}, {Datum(1), Datum(2)}, ERR_NX_INTERNAL_ERROR, {}},
      {"a key without data", {Key(1)}, {}, ERR_NX_RANGE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A database per case keeps the entries and the version of one case out of the next. The
    // directory is declared before the world so that it outlives it.
    NxTempDir here;
    ServiceWorld fresh(here.path());
    ASSERT_EQ(fresh.CreateDataFile(), 0);
    ASSERT_EQ(fresh.OpenSession(1), 0);
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(fresh.CreateMemberIndex("m", spec), 0);
    Strings k(c.keys), d(c.data);
    EXPECT_EQ(fresh.service->InsertData(spec, k.get(), d.get()), c.expected);
    int rc = 0;
    EXPECT_EQ(fresh.Entries(spec, rc), c.after);
    EXPECT_EQ(fresh.Count(spec), static_cast<int>(c.after.size()));
    // The version counts calls, not entries: three keys inserted by one call still take it from 0
    // to 1, and a refused call leaves it at 0.
    EXPECT_EQ(static_cast<NxDOZIndexSpec*>(spec)->GetVersion(), c.expected == 0 ? 1 : 0);
  }
}

TEST_F(ServiceData, AKeyLongerThanAnEntryHoldsIsCutTo254Bytes) {
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxSTRING_T);  // 254, variable
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  NxIndexSpec* text = nullptr;
  ASSERT_EQ(world.service->CreateIndex(NxString("text"), &context, text), 0);
  world.specs.push_back(text);
  const std::string key(300, 'k');
  Strings k({key}), d({Datum(1)});
  ASSERT_EQ(world.service->InsertData(text, k.get(), d.get()), 0);
  int rc = 0;
  Entries entries = world.Entries(text, rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(entries.size(), 1u);
  // The insert succeeds and drops the last 46 of the 300 bytes; it does not refuse the key.
  EXPECT_EQ(entries.begin()->first, key.substr(0, 254));
}

TEST_F(ServiceData, DeletingWithoutDataRemovesTheFirstEntryOfTheKey) {
  ASSERT_EQ(Insert({Key(1), Key(1), Key(2)}, {Datum(1), Datum(2), Datum(3)}), 0);
  const u16 before = Version();
  EXPECT_EQ(Delete({Key(1)}, nullptr), 0);
  EXPECT_EQ(Contents(), (Entries{{Key(1), Datum(2)}, {Key(2), Datum(3)}}));
  EXPECT_EQ(Version(), before + 1);
  // The two failures differ: a key with no entry gives ERR_NX_ALREADY_DELETED, while a key that
  // exists without the given datum gives ERR_NX_KEY_NOT_FOUND.
  EXPECT_EQ(Delete({Key(5)}, nullptr), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(Version(), before + 1);  // a failed delete is no change
  const std::vector<std::string> absent = {Datum(9)};
  EXPECT_EQ(Delete({Key(2)}, &absent), ERR_NX_KEY_NOT_FOUND);
  const std::vector<std::string> present = {Datum(3)};
  EXPECT_EQ(Delete({Key(2)}, &present), 0);
  EXPECT_EQ(Contents(), (Entries{{Key(1), Datum(2)}}));
}

// The stored form of a reference to object n, as entries of member
// indexes hold it.
std::string Owner(u32 n) {
  NxRef ref;
  ref.oid.L = n;
  ref.oid.H = 1;
  ref.clid = NxClassId(100, 0);
  NxSecRef owner;
  (void)owner.Init(DefaultTypeMgr(nullptr), ref);  // always 0
  // The length is passed because the stored bytes are binary and may hold zeros.
  return std::string(reinterpret_cast<const char*>(owner.stored), owner.storedLength);
}

TEST_F(ServiceData, DeletingWithoutKeysRemovesEveryEntryOfTheObject) {
  // One datum serves all the keys of a call, so this makes three entries and the next call two:
  // the five counted below.
  ASSERT_EQ(Insert({Key(1), Key(2), Key(3)}, {Owner(1)}), 0);
  ASSERT_EQ(Insert({Key(1), Key(2)}, {Owner(2)}), 0);
  const Entries others = {{Key(1), Owner(2)}, {Key(2), Owner(2)}};

  const std::vector<std::string> cut = {Owner(1).substr(0, 10)};
  EXPECT_EQ(Delete({}, &cut), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(Contents().size(), 5u) << "a datum that names no object";
  EXPECT_EQ(Delete({}, nullptr), 0) << "neither keys nor data";
  EXPECT_EQ(Contents().size(), 5u);

  const u16 before = Version();
  const std::vector<std::string> first = {Owner(1)};
  EXPECT_EQ(Delete({}, &first), 0);
  EXPECT_EQ(Contents(), others);
  // Three entries go in this one call; the test asks only that the version rises, not by how much.
  EXPECT_GT(Version(), before);
  // Unlike a delete by an absent key, finding nothing to remove is a success here.
  EXPECT_EQ(Delete({}, &first), 0) << "an object without entries";
  EXPECT_EQ(Contents(), others);

  // The extent holds one entry per object, removed by its key only.
  NxIndexSpec* extent = nullptr;
  ASSERT_EQ(world.CreateSurrogateIndex(extent), 0);
  Strings id({Key(1)}), classId({std::string(4, '\x01')}), none({});
  ASSERT_EQ(world.service->InsertData(extent, id.get(), classId.get()), 0);
  // The call reports success although it removes nothing; the count below shows the entry is still
  // there.
  EXPECT_EQ(world.service->DeleteData(extent, none.get(), classId.get()), 0);
  EXPECT_EQ(world.Count(extent), 1);
}

TEST_F(ServiceData, ChecksComeBeforeAnyChangeInTheirOrder) {
  Strings keys({Key(1)}), data({Datum(1)});
  NxBPlusTreeIndexService closed;
  NxDOZIndexSpec unopened(world.service.get());
  // This spec belongs to the service without a session and was never opened either. The answer
  // ERR_NX_INDEX_SESSION_CLOSED below therefore shows that the session is checked before the
  // spec's open state.
  NxDOZIndexSpec foreign(&closed);
  EXPECT_EQ(world.service->InsertData(nullptr, keys.get(), data.get()), ERR_NX_INDEX_SPEC_INVALID);
  EXPECT_EQ(world.service->InsertData(member, nullptr, data.get()), ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(world.service->InsertData(member, keys.get(), nullptr), ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(world.service->DeleteData(member, nullptr, nullptr), ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(closed.InsertData(&foreign, keys.get(), data.get()), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(closed.DeleteData(&foreign, keys.get(), nullptr), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(world.service->InsertData(&unopened, keys.get(), data.get()), ERR_NX_INDEX_NOT_OPEN);
  EXPECT_EQ(world.service->GetNum(&unopened), ERR_NX_INDEX_NOT_OPEN);
  EXPECT_TRUE(Contents().empty());
  EXPECT_EQ(Version(), 0);
}

TEST_F(ServiceData, AUniqueIndexRefusesASecondEntryOfAKey) {
  NxIndexSpec* unique = nullptr;
  ASSERT_EQ(world.CreateMemberIndex("unique", unique, true), 0);
  Strings k({Key(1)}), d1({Datum(1)}), d2({Datum(2)});
  ASSERT_EQ(world.service->InsertData(unique, k.get(), d1.get()), 0);
  // Clearing the last error first ensures that the value read below was recorded by the refused
  // insert.
  world.base.RecordLastError(0);
  EXPECT_EQ(world.service->InsertData(unique, k.get(), d2.get()), ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(world.base.GetLastBaseError(), -1502);
  EXPECT_EQ(world.Count(unique), 1);
}

// A cursor handed back while another is cached is deleted; the cache
// keeps one (a leak would show under the leak checker).
TEST_F(ServiceData, TheCursorCacheKeepsOneCursor) {
  int rc = 0;
  NxDOZCursor* first = world.service->GetPrivateCRU(nullptr, member, rc);
  ASSERT_EQ(rc, 0);
  NxDOZCursor* second = world.service->GetPrivateCRU(nullptr, member, rc);
  ASSERT_EQ(rc, 0);
  // Taking a cursor removes it from the cache, so two that are out together must be distinct.
  ASSERT_NE(first, second);
  world.service->UngetPrivateCRU(member, first);
  world.service->UngetPrivateCRU(member, second);
  // The cursor handed back last is the one kept. The first was deleted when the second came back,
  // so it must not be used from here on.
  EXPECT_EQ(world.service->GetPrivateCRU(nullptr, member, rc), second);
  world.service->UngetPrivateCRU(member, second);
  world.service->UngetPrivateCRU(member, nullptr);  // ignored
  ASSERT_EQ(Insert({Key(1)}, {Datum(1)}), 0);       // reuses the cached one
}

TEST(ServiceCursorThreads, TwoThreadsOnOneSpecLeaveOneCachedCursor) {
  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world(dir.path());
  ASSERT_EQ(world.CreateDataFile(), 0);
  ASSERT_EQ(world.OpenSession(1), 0);
  NxIndexSpec* spec = nullptr;
  ASSERT_EQ(world.CreateMemberIndex("m", spec), 0);
  constexpr int kThreads = 2;
  // Without the barrier one thread could take and return its cursor before the other asks, and
  // both would get the same one.
  std::barrier bothHoldOne(kThreads);
  // Each thread writes only its own slot, and the slots are read after the joins, so they need no
  // lock.
  std::vector<NxDOZCursor*> taken(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int rc = 0;
      taken[t] = world.service->GetPrivateCRU(nullptr, spec, rc);
      bothHoldOne.arrive_and_wait();  // neither cursor is back yet
      world.service->UngetPrivateCRU(spec, taken[t]);
    });
  }
  for (std::thread& t : threads) t.join();
  // Only the addresses are compared: one of the two cursors has been deleted by now.
  EXPECT_NE(taken[0], taken[1]);
  auto* own = static_cast<NxDOZIndexSpec*>(spec);
  NxDOZCursor* cached = own->TakeCachedCRU();
  // Either thread may return its cursor last, so either one may be cached. Taking it empties the
  // cache, and the null from the next take proves that there was just one.
  EXPECT_TRUE(cached == taken[0] || cached == taken[1]);
  EXPECT_EQ(own->TakeCachedCRU(), nullptr);
  own->CacheCRU(cached);  // the close deletes it
}

}  // namespace
}  // namespace service_test
