// A class's extent walked through NxAllSet on a local database: the local
// bucket in the base's object manager keeps the extent in the real index
// service, on a data file and an index file under one file transaction
// manager with recovery. The walk (NxSTART 0, then NxCURRENT 1 until the
// end) lists exactly the committed objects, in id order, with the count
// agreeing: as stored, after a reopen, and after a process killed once its
// last commit was logged left the rest to the replay. Over an index of the
// class the extent finds, sorts, selects ranges and looks keys up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxconst.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxsearch.h"
#include "inc/nxsecref.h"
#include "inc/nxtransreshandle.h"
#include "indexservice/test/extent_world.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// Knows the database's one class.
class PersonDict : public NxClassDict {
 public:
  explicit PersonDict(PersonClass* cls) : cls_(cls) {}
  using NxClassDict::Get;
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    handle = id.classNumber == kClass ? cls_->GetHandle() : nullptr;
    return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }

 private:
  PersonClass* cls_;
};

// The extent of the class, as an application's extent class names it.
class PersonExtent : public NxAllSet {
 public:
  explicit PersonExtent(NxBase* base) : NxAllSet(base, nullptr), id_(1, kClass, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return id_; }

 private:
  NxClassIdentifier id_;
};

// The database open as a handle would show it: its dictionary knows the
// class, the object manager holds its bucket, and its resource is listed,
// so that what is bound to it finds it.
struct OpenDatabase {
  explicit OpenDatabase(const std::string& directory, bool create = false, bool ageIndex = false)
      : db(directory, create, true, ageIndex), dict(&db.person), item(&db.resource) {
    db.world.base.dict = &dict;
    db.world.base.opened = true;
    // The class is ready for work in the dictionary: its description
    // (and its index parameters) is at hand without a load.
    db.person.GetHandle()->SetDictionary(&dict);
    db.person.SetState(NxREADYFORWORK);
    db.resource.SetTransResListItem(&item);
  }
  ~OpenDatabase() {
    db.person.GetHandle()->SetDictionary(nullptr);
    db.resource.SetTransResListItem(nullptr);
    db.world.base.opened = false;
    db.world.base.dict = nullptr;
  }
  Database db;
  PersonDict dict;
  NxTransResListItem item;
};

// What a walk of the extent reads, in order, and the extent's count.
struct Walked {
  std::vector<NxObjId> ids;
  int end = 0;
  int count = -1;
  int countError = 1;
};

Walked WalkExtent(OpenDatabase& open) {
  Walked walked;
  PersonExtent extent(&open.db.world.base);
  NxOnDemand ref;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    walked.ids.push_back(ref.GetRef().oid);
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  walked.end = rc;
  walked.count = static_cast<int>(extent.GetNum(&walked.countError));
  return walked;
}

// The walk lists exactly the model's ids in its order.
void ExpectWalk(OpenDatabase& open, const IdSet& model, const char* when) {
  SCOPED_TRACE(when);
  const Walked walked = WalkExtent(open);
  EXPECT_EQ(walked.end, ERR_NX_RANGE) << "the walk ends past the last element";
  const std::vector<NxObjId> expected(model.begin(), model.end());
  ASSERT_EQ(walked.ids.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(walked.ids[i] == expected[i]) << "element " << i;
  }
  EXPECT_EQ(walked.count, static_cast<int>(model.size()));
  EXPECT_EQ(walked.countError, 0);
}

class AllSetOverFiles : public ::testing::Test {
 protected:
  ConfigScope config;
  NxTempDir dir;
};

TEST_F(AllSetOverFiles, TheWalkListsTheCommittedObjectsAlsoAfterAReopen) {
  IdSet model;
  {
    OpenDatabase open(dir.path(), true);
    ASSERT_GE(open.db.openResult, 0);
    ASSERT_EQ(open.db.Store(RandomIds(40, 3, model)), 0);
    // An aborted transaction's objects never join the extent.
    IdSet dropped = model;
    ASSERT_GE(open.db.Store(RandomIds(15, 4, dropped), true), 0);
    ASSERT_EQ(open.db.Store(RandomIds(25, 5, model)), 0);
    ExpectWalk(open, model, "as stored");
  }
  OpenDatabase open(dir.path());
  ASSERT_GE(open.db.openResult, 0);
  ExpectWalk(open, model, "after a reopen");
}

TEST_F(AllSetOverFiles, ACommitLoggedBeforeTheProcessWasKilledIsInTheWalkAfterTheReplay) {
  IdSet model;
  {
    OpenDatabase open(dir.path(), true);
    ASSERT_GE(open.db.openResult, 0);
    ASSERT_EQ(open.db.Store(RandomIds(30, 11, model)), 0);
  }
  IdSet more = model;
  const std::vector<NxObjId> last = RandomIds(12, 12, more);
  ASSERT_TRUE(StoreInKilledChild(dir.path(), config, last));

  OpenDatabase open(dir.path());  // the replay runs here
  ASSERT_GE(open.db.openResult, 0);
  ExpectWalk(open, more, "after the replay");
}

// People whose ages order them otherwise than their ids.
constexpr u32 kAged = 10;

class AgedExtent : public AllSetOverFiles {
 protected:
  void SetUp() override {
    open_ = std::make_unique<OpenDatabase>(dir.path(), true, true);
    ASSERT_GE(open_->db.openResult, 0);
    ASSERT_EQ(open_->db.CreateAgeIndex(), 0);
    std::vector<std::pair<NxObjId, i32>> people;
    for (u32 low = 1; low <= kAged; ++low) {
      people.emplace_back(PersonId(low), AgeOf(low));
      byAge_[AgeOf(low)] = low;
    }
    ASSERT_EQ(open_->db.StoreAged(people), 0);
  }
  void TearDown() override { open_.reset(); }

  NxBase* Base() { return &open_->db.world.base; }
  // The low ids of the extent's walk from its first element.
  static std::vector<u32> Walk(NxAllSet& extent) {
    std::vector<u32> ids;
    NxOnDemand ref;
    int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    while (rc == 0) {
      ids.push_back(ref.GetRef().oid.L);
      rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    }
    EXPECT_EQ(rc, ERR_NX_RANGE);
    return ids;
  }
  // The low ids by age, of the ages inside [low, high] when given.
  std::vector<u32> ByAge(i32 low = -1, i32 high = 1 << 30) const {
    std::vector<u32> ids;
    for (const auto& [age, id] : byAge_) {
      if (age >= low && age <= high) ids.push_back(id);
    }
    return ids;
  }
  static std::vector<u32> ByIdFrom(u32 first) {
    std::vector<u32> ids;
    for (u32 low = first; low <= kAged; ++low) ids.push_back(low);
    return ids;
  }

  // The extent sorted by the age index, the ages [low, high] selected: 0,
  // else the first failure's code.
  static int SelectAges(NxAllSet& extent, i32 low, i32 high) {
    const int rc = extent.SortByIndex(NxString(kAgeIndexName), NxSORT_FORWARD);
    if (rc < 0) return rc;
    NxSrchSpec lower{NxLONG_T, &low, 1};
    NxSrchSpec upper{NxLONG_T, &high, 1};
    return extent.SelectRange(&lower, &upper, 1, 1, 1);
  }
  // The person's entry taken out of the age index, committed.
  int Unindex(u32 low) {
    Database& db = open_->db;
    int rc = db.world.Begin();
    NxSecRef sec;
    if (rc >= 0) rc = sec.Init(db.world.base.GetTypeMgr(), db.RefOf(PersonId(low)));
    std::string key = Key(AgeOf(low));
    NxSimpleIndexDataStream keys(0, key.data(), static_cast<u32>(key.size()));
    if (rc >= 0) rc = db.bucket->DeleteIndex(&db.resource, kAgeIndex, &keys, sec);
    const int done = rc >= 0 ? db.world.Commit() : db.world.Abort();
    return rc < 0 ? rc : done;
  }

  std::unique_ptr<OpenDatabase> open_;
  std::map<i32, u32> byAge_;  // age to low id
};

TEST_F(AgedExtent, FindPositionsOnTheObjectAndTheWalkGoesOnFromIt) {
  PersonExtent extent(Base());
  ASSERT_EQ(extent.Find(PersonId(4)), 0);
  NxOnDemand ref;
  ASSERT_EQ(extent.odGet(ref, 0, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(ref.GetRef().oid.L, 4u);
  ASSERT_EQ(extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(ref.GetRef().oid.L, 5u);
  EXPECT_EQ(extent.Find(PersonId(40)), ERR_NX_KEY_NOT_FOUND);
}

TEST_F(AgedExtent, SortingByTheIndexOrByItsMemberWalksInAgeOrder) {
  PersonExtent extent(Base());
  ASSERT_EQ(extent.SortByIndex(NxString(kAgeIndexName), NxSORT_FORWARD), 0);
  EXPECT_EQ(extent.GetIndex(), kAgeIndex);
  EXPECT_EQ(Walk(extent), ByAge());
  EXPECT_EQ(static_cast<int>(extent.GetNum()), static_cast<int>(kAged));

  PersonExtent byMember(Base());
  ASSERT_EQ(byMember.SortBy(NxString(kAgeMember), NxSORT_REVERSE), 0);
  std::vector<u32> reverse = ByAge();
  std::reverse(reverse.begin(), reverse.end());
  EXPECT_EQ(Walk(byMember), reverse);

  // Back to the extent's order; a name of no index keeps the order.
  ASSERT_EQ(byMember.SortByIndex(NxString(), NxSORT_FORWARD), 0);
  EXPECT_EQ(byMember.SortByIndex(NxString("byHeight"), NxSORT_FORWARD), ERR_NX_NO_INDEX);
  EXPECT_EQ(byMember.SortBy(NxString("height"), NxSORT_FORWARD), ERR_NX_NO_INDEX);
  EXPECT_EQ(byMember.GetIndex(), -2);
  EXPECT_EQ(Walk(byMember), ByIdFrom(1));
}

TEST_F(AgedExtent, ARangeOfAgesAndItsRemoval) {
  PersonExtent extent(Base());
  ASSERT_EQ(SelectAges(extent, 20, 60), 0);
  EXPECT_EQ(Walk(extent), ByAge(20, 60));
  int error = 1;
  EXPECT_EQ(static_cast<int>(extent.GetNum(&error)), -1) << "a ranged extent's count is unknown";
  EXPECT_EQ(error, 0);
  // Another index is refused while the range holds.
  EXPECT_EQ(extent.SortByIndex(NxString(), NxSORT_FORWARD), ERR_NX_ILLEGAL_USE);

  ASSERT_EQ(extent.UnsetFilter(), 0);
  EXPECT_EQ(Walk(extent), ByAge());
  EXPECT_EQ(static_cast<int>(extent.GetNum(&error)), static_cast<int>(kAged));
}

// The range's ends stand on the index entries of its first and last
// people; once those leave the index, the range still walks the ages
// between, from either end.
TEST_F(AgedExtent, ARangeWhoseEndsLeftTheIndexWalksTheAgesBetweenThem) {
  PersonExtent extent(Base());
  ASSERT_EQ(SelectAges(extent, 20, 60), 0);
  ASSERT_EQ(Walk(extent), ByAge(20, 60));
  ASSERT_EQ(Unindex(byAge_.at(20)), 0);
  ASSERT_EQ(Unindex(byAge_.at(60)), 0);
  EXPECT_EQ(Walk(extent), ByAge(21, 59));
  NxOnDemand ref;
  ASSERT_EQ(extent.odGet(ref, 0, NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(ref.GetRef().oid.L, ByAge(21, 59).back());
}

TEST_F(AgedExtent, ALookupFillsTheSetWithTheReferencesFound) {
  PersonExtent extent(Base());
  ASSERT_EQ(extent.SortByIndex(NxString(kAgeIndexName), NxSORT_FORWARD), 0);
  i32 ages[] = {AgeOf(3), AgeOf(9), 55};
  NxSrchSpec values[3];
  NxSearchCriteria criteria[3];
  for (int i = 0; i < 3; ++i) {
    values[i] = NxSrchSpec{NxLONG_T, &ages[i], 1};
    criteria[i].specifications = &values[i];
    criteria[i].count = 1;
    criteria[i].option = NxCMP_EQ;
  }
  NxOnDemandSet result(NxCSET, Base(), 0);
  ASSERT_EQ(extent.Lookup(2, criteria, &result), 0);
  ASSERT_EQ(result.GetNum(), 2u);
  EXPECT_EQ(result.ElementAt(0)->GetRef().oid.L, 3u);
  EXPECT_EQ(result.ElementAt(1)->GetRef().oid.L, 9u);
  EXPECT_EQ(extent.Lookup(3, criteria, &result), WRN_NX_KEY_NOT_FOUND);
  ASSERT_EQ(result.GetNum(), 3u);
  EXPECT_TRUE(result.ElementAt(2)->GetRef().IsNull()) << "the key not found";
  EXPECT_EQ(extent.Lookup(1, criteria + 2, &result), ERR_NX_KEY_NOT_FOUND);
}

}  // namespace
}  // namespace service_test
