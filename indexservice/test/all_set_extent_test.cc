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
#include <set>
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

// Many people of each age: a key's data fill more than one duplicate node,
// and a range walk crosses from key to key and from node to node.
constexpr u32 kCrowd = 800;
constexpr i32 kCrowdAges = 20;
i32 CrowdAgeOf(u32 low) { return static_cast<i32>((low * 7) % kCrowdAges); }

class CrowdExtent : public AllSetOverFiles {
 protected:
  void SetUp() override {
    OpenWithAgeIndex();
    if (HasFatalFailure()) return;
    std::vector<u32> crowd;
    for (u32 low = 1; low <= kCrowd; ++low) crowd.push_back(low);
    ASSERT_EQ(StoreCrowd(crowd), 0);
  }
  void TearDown() override { open_.reset(); }

  // A new database with the age index and nobody in it.
  void OpenWithAgeIndex() {
    open_ = std::make_unique<OpenDatabase>(dir.path(), true, true);
    ASSERT_GE(open_->db.openResult, 0);
    ASSERT_EQ(open_->db.CreateAgeIndex(), 0);
  }
  NxBase* Base() { return &open_->db.world.base; }
  // The people stored in one commit, each under its age.
  int StoreCrowd(const std::vector<u32>& lows) {
    std::vector<std::pair<u32, i32>> aged;
    for (const u32 low : lows) aged.emplace_back(low, CrowdAgeOf(low));
    return StoreAgedPeople(aged);
  }
  // The people (low id, age) stored in one commit, each under the age.
  int StoreAgedPeople(const std::vector<std::pair<u32, i32>>& aged) {
    std::vector<std::pair<NxObjId, i32>> people;
    for (const auto& [low, age] : aged) {
      people.emplace_back(PersonId(low), age);
      ages_[low] = age;
    }
    return open_->db.StoreAged(people);
  }
  // The person's entry taken out of the age index, committed.
  int Unindex(u32 low) {
    const int rc = ChangeEntry(low, ages_.at(low), false);
    if (rc >= 0) ages_.erase(low);
    return rc;
  }
  // The person's entry put back into the age index, committed.
  int Reindex(u32 low) {
    const int rc = ChangeEntry(low, CrowdAgeOf(low), true);
    if (rc >= 0) ages_[low] = CrowdAgeOf(low);
    return rc;
  }
  int ChangeEntry(u32 low, i32 age, bool insert) {
    int rc = open_->db.world.Begin();
    if (rc >= 0) rc = ChangeOwnEntry(low, age, insert);
    const int done = rc >= 0 ? open_->db.world.Commit() : open_->db.world.Abort();
    return rc < 0 ? rc : done;
  }
  // The person's entry taken out of the age index or put back by the
  // resource at its level, without a commit.
  int ChangeOwnEntry(u32 low, i32 age, bool insert) {
    Database& db = open_->db;
    NxSecRef sec;
    int rc = sec.Init(db.world.base.GetTypeMgr(), db.RefOf(PersonId(low)));
    std::string key = Key(age);
    NxSimpleIndexDataStream keys(0, key.data(), static_cast<u32>(key.size()));
    if (rc >= 0) {
      rc = insert ? db.bucket->InsertIndex(&db.resource, kAgeIndex, keys, sec)
                  : db.bucket->DeleteIndex(&db.resource, kAgeIndex, &keys, sec);
    }
    return rc;
  }
  // The person taken out of the extent or put back, committed.
  int ChangeInExtent(u32 low, bool insert) {
    Database& db = open_->db;
    int rc = db.world.Begin();
    NxRef ref = db.RefOf(PersonId(low));
    if (rc >= 0) rc = insert ? db.bucket->StoreObjRef(&db.resource, ref, 0) : db.bucket->DeleteObjRef(&db.resource, ref);
    const int done = rc >= 0 ? db.world.Commit() : db.world.Abort();
    return rc < 0 ? rc : done;
  }
  // The extent sorted by age in the order, the ages [low, high] selected.
  static int SelectAges(NxAllSet& extent, NxSortOp order, i32 low, i32 high) {
    const int rc = extent.SortBy(NxString(kAgeMember), order);
    if (rc < 0) return rc;
    NxSrchSpec lower{NxLONG_T, &low, 1};
    NxSrchSpec upper{NxLONG_T, &high, 1};
    return extent.SelectRange(&lower, &upper, 1, 1, 1);
  }
  // The low ids of the range as its positions from the start name them,
  // each reached by a seek of its own from the range's end: none comes
  // from a step of one.
  static std::vector<u32> ByPositions(NxAllSet& extent) {
    std::vector<u32> ids;
    NxOnDemand ref;
    for (int k = 0; extent.odGet(ref, k, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) == 0; ++k) {
      ids.push_back(ref.GetRef().oid.L);
    }
    return ids;
  }
  // Steps of one on from the extent's place to the end of its range.
  static std::vector<u32> Rest(NxAllSet& extent) {
    std::vector<u32> ids;
    NxOnDemand ref;
    int rc = 0;
    while ((rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) == 0) {
      ids.push_back(ref.GetRef().oid.L);
    }
    EXPECT_EQ(rc, ERR_NX_RANGE);
    return ids;
  }
  // The low id of the row a walk stands on after a seek to its first row
  // and k steps of one; 0 after a step that failed.
  static u32 StepTo(NxAllSet& extent, int k) {
    NxOnDemand ref;
    for (int i = 0; i <= k; ++i) {
      const int rc = i == 0 ? extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)
                            : extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      if (rc != 0) {
        ADD_FAILURE() << "step " << i << ": " << rc;
        return 0;
      }
    }
    return ref.GetRef().oid.L;
  }
  // The ids after `place` among `ids`; none where it is not among them.
  static std::vector<u32> After(const std::vector<u32>& ids, u32 place) {
    const auto at = std::find(ids.begin(), ids.end(), place);
    EXPECT_NE(at, ids.end()) << "place " << place;
    return at == ids.end() ? std::vector<u32>() : std::vector<u32>(at + 1, ids.end());
  }
  // The model's low ids of the ages [low, high], in the order by age; the
  // order among one age's people is the index's own.
  std::multiset<std::pair<i32, u32>> Model(i32 low, i32 high) const {
    std::multiset<std::pair<i32, u32>> people;
    for (const auto& [id, age] : ages_) {
      if (age >= low && age <= high) people.insert({age, id});
    }
    return people;
  }
  // Each id once, the ages in the walk's order, and exactly the model's
  // people.
  void ExpectAgeOrder(const std::vector<u32>& walked, NxSortOp order, i32 low, i32 high) const {
    std::multiset<std::pair<i32, u32>> seen;
    for (size_t i = 0; i < walked.size(); ++i) {
      const i32 age = ages_.count(walked[i]) != 0 ? ages_.at(walked[i]) : -1;
      seen.insert({age, walked[i]});
      if (i == 0) continue;
      const i32 before = ages_.count(walked[i - 1]) != 0 ? ages_.at(walked[i - 1]) : -1;
      EXPECT_TRUE(order == NxSORT_FORWARD ? before <= age : before >= age) << "at " << i;
    }
    EXPECT_EQ(seen, Model(low, high));
  }

  // A range of ages walked in one order, named for the trace.
  struct RangeCase {
    const char* name;
    NxSortOp order;
    i32 low, high;
  };
  // A range selected and walked by steps of one from its start gives the
  // rows its positions give, in the same order (and no row when empty).
  void ExpectStepsGiveThePositions(NxSortOp order, i32 low, i32 high) {
    PersonExtent extent(Base());
    ASSERT_EQ(SelectAges(extent, order, low, high), 0);
    const std::vector<u32> positions = ByPositions(extent);
    ExpectAgeOrder(positions, order, low, high);
    NxOnDemand ref;
    const int first = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (positions.empty()) {
      EXPECT_EQ(first, ERR_NX_RANGE);
      return;
    }
    ASSERT_EQ(first, 0);
    std::vector<u32> stepped{ref.GetRef().oid.L};
    const std::vector<u32> rest = Rest(extent);
    stepped.insert(stepped.end(), rest.begin(), rest.end());
    EXPECT_EQ(stepped, positions);
  }

  std::unique_ptr<OpenDatabase> open_;
  std::map<u32, i32> ages_;  // low id to age, of the people in the index
};

// A range walked by steps of one gives the rows its positions give, in the
// same order, forwards and in reverse, with ranges that end inside the
// ages or at the index's ends; and after people left the index and others
// joined it between two steps, the rest of the walk is what the positions
// then give beyond its place.
TEST_F(CrowdExtent, RangeStepsGiveTheRowsOfTheRangesPositionsAlsoAfterChangesBetweenSteps) {
  const RangeCase cases[] = {
      {"ages 5 to 14", NxSORT_FORWARD, 5, 14},
      {"ages 5 to 14 in reverse", NxSORT_REVERSE, 5, 14},
      {"the first ages", NxSORT_FORWARD, -5, 3},
      {"the last ages in reverse", NxSORT_REVERSE, 16, 40},
      {"one age", NxSORT_FORWARD, 9, 9},
      {"no age", NxSORT_REVERSE, 40, 50},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStepsGiveThePositions(c.order, c.low, c.high);
  }

  PersonExtent extent(Base());
  ASSERT_EQ(SelectAges(extent, NxSORT_FORWARD, 5, 14), 0);
  NxOnDemand ref;
  ASSERT_EQ(extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  const u32 place = ref.GetRef().oid.L;
  const i32 placeAge = ages_.at(place);
  // People of the place's age, before and after it, and of a later age
  // leave; new people of every age join, but for the ages of the range's
  // bounds, whose new data beside the bounds' entries stay outside it.
  std::vector<u32> leaving;
  for (const auto& [id, age] : ages_) {
    if (id != place && (age == placeAge || age == placeAge + 2) && leaving.size() < 12) leaving.push_back(id);
  }
  for (u32 id : leaving) ASSERT_EQ(Unindex(id), 0) << id;
  std::vector<u32> joining;
  for (u32 low = kCrowd + 1; low <= kCrowd + 80; ++low) {
    if (CrowdAgeOf(low) != 5 && CrowdAgeOf(low) != 14) joining.push_back(low);
  }
  ASSERT_EQ(StoreCrowd(joining), 0);
  const std::vector<u32> rest = Rest(extent);
  std::vector<u32> positions = ByPositions(extent);
  ExpectAgeOrder(positions, NxSORT_FORWARD, 5, 14);
  EXPECT_EQ(rest, After(positions, place));
}

// Between two steps among one age's people, people of that age just ahead
// of the place leave the index and one who had left comes back between
// them: the rest of the walk is what the positions then give beyond the
// place, forwards and in reverse, from places near an age's first rows and
// in its middle.
TEST_F(CrowdExtent, ChangesJustAheadOfAPlaceInsideAnAgeAreWalkedAsTheyStand) {
  struct Case {
    const char* name;
    int leaving;     // people just ahead of the place who leave
    bool returning;  // one who had left comes back among them
  };
  const Case cases[] = {
      {"the next two leave", 2, false},
      {"one who had left comes back", 0, true},
      {"the next three leave and one comes back", 3, true},
  };
  for (const NxSortOp order : {NxSORT_FORWARD, NxSORT_REVERSE}) {
    for (const int k : {3, 17}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (order == NxSORT_FORWARD ? ", forwards " : ", in reverse ") +
                     std::to_string(k));
        // The people of the age of the k-th row, in the walk's order.
        PersonExtent before(Base());
        ASSERT_EQ(SelectAges(before, order, 5, 14), 0);
        std::vector<u32> rows = ByPositions(before);
        ASSERT_GT(rows.size(), static_cast<size_t>(k + 8));
        const u32 place = rows[static_cast<size_t>(k)];
        const i32 age = ages_.at(place);
        // One of the age a few rows ahead leaves before the walk starts.
        const u32 away = rows[static_cast<size_t>(k + 5)];
        ASSERT_EQ(ages_.at(away), age);
        if (c.returning) {
          ASSERT_EQ(Unindex(away), 0);
        }

        PersonExtent extent(Base());
        ASSERT_EQ(SelectAges(extent, order, 5, 14), 0);
        ASSERT_EQ(StepTo(extent, k), place);
        std::vector<u32> left;
        for (int i = 1; i <= c.leaving; ++i) left.push_back(rows[static_cast<size_t>(k + i)]);
        for (const u32 id : left) ASSERT_EQ(Unindex(id), 0) << id;
        if (c.returning) {
          ASSERT_EQ(Reindex(away), 0);
        }
        const std::vector<u32> rest = Rest(extent);

        EXPECT_EQ(rest, After(ByPositions(extent), place));
        for (const u32 id : left) ASSERT_EQ(Reindex(id), 0) << id;
        if (!c.returning) continue;
        EXPECT_NE(std::find(rest.begin(), rest.end(), away), rest.end()) << "the one who came back";
      }
    }
  }
}

// Between two steps among one age's people, the walk's own transaction (a
// level of the shadow form, whose index changes stay in its overlay) takes
// people just ahead of the place out of the index, and one who had left
// before the walk comes back: the rest of the walk is what the positions
// give in that transaction beyond the place, forwards and in reverse; once
// the transaction's changes are dropped, the walk gives the file's rows.
TEST_F(CrowdExtent, ChangesOfTheWalksOwnTransactionBetweenStepsAreWalkedAsTheyStand) {
  TestResource& own = open_->db.resource;
  const i32 level = own.GetLevel();
  const u16 shadow = own.IsShadow();
  for (const NxSortOp order : {NxSORT_FORWARD, NxSORT_REVERSE}) {
    for (const int k : {3, 17}) {
      SCOPED_TRACE(std::string(order == NxSORT_FORWARD ? "forwards " : "in reverse ") + std::to_string(k));
      PersonExtent before(Base());
      ASSERT_EQ(SelectAges(before, order, 5, 14), 0);
      const std::vector<u32> rows = ByPositions(before);
      ASSERT_GT(rows.size(), static_cast<size_t>(k + 8));
      const u32 place = rows[static_cast<size_t>(k)];
      const u32 away = rows[static_cast<size_t>(k + 5)];
      ASSERT_EQ(ages_.at(away), ages_.at(place));
      ASSERT_EQ(Unindex(away), 0);

      own.SetShadow(1);
      own.SetLevel(1);
      PersonExtent extent(Base());
      ASSERT_EQ(SelectAges(extent, order, 5, 14), 0);
      ASSERT_EQ(StepTo(extent, k), place);
      const std::vector<u32> left{rows[static_cast<size_t>(k + 1)], rows[static_cast<size_t>(k + 2)]};
      for (const u32 id : left) ASSERT_EQ(ChangeOwnEntry(id, CrowdAgeOf(id), false), 0) << id;
      ASSERT_EQ(ChangeOwnEntry(away, CrowdAgeOf(away), true), 0);
      const std::vector<u32> rest = Rest(extent);
      const std::vector<u32> positions = ByPositions(extent);
      EXPECT_EQ(rest, After(positions, place));
      for (const u32 id : left) EXPECT_EQ(std::find(rest.begin(), rest.end(), id), rest.end()) << "left: " << id;
      EXPECT_NE(std::find(rest.begin(), rest.end(), away), rest.end()) << "the one who came back";

      ASSERT_EQ(open_->db.world.service->DeleteTransaction(&own), 0);
      own.SetLevel(level);
      own.SetShadow(shadow);
      std::vector<u32> file = rows;
      file.erase(std::find(file.begin(), file.end(), away));
      EXPECT_EQ(ByPositions(extent), file);
      ASSERT_EQ(Reindex(away), 0);
    }
  }
}

// The extent walked object by object gives the objects its positions give,
// forwards and in reverse; and after objects just ahead of the place left
// the extent and one that had left came back between them, between two
// steps, the rest of the walk is what the positions then give beyond the
// place: from places on a leaf's first objects, past what one read of a
// leaf keeps ahead, and far inside the extent.
TEST_F(CrowdExtent, AnExtentWalkSeesObjectsLeaveAndReturnJustAheadOfItsPlace) {
  struct Case {
    const char* name;
    int leaving;     // objects just ahead of the place that leave
    bool returning;  // one that had left comes back among them
  };
  const Case cases[] = {
      {"nothing changes", 0, false},
      {"the next two leave", 2, false},
      {"one that had left comes back", 0, true},
      {"the next three leave and one comes back", 3, true},
  };
  for (const NxSortOp order : {NxSORT_FORWARD, NxSORT_REVERSE}) {
    for (const int k : {3, 40, 500}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (order == NxSORT_FORWARD ? ", forwards " : ", in reverse ") +
                     std::to_string(k));
        PersonExtent before(Base());
        if (order == NxSORT_REVERSE) {
          ASSERT_EQ(before.SortByIndex(NxString(""), order), 0);
        }
        std::vector<u32> rows = ByPositions(before);
        ASSERT_EQ(rows.size(), static_cast<size_t>(kCrowd));
        const u32 place = rows[static_cast<size_t>(k)];
        const u32 away = rows[static_cast<size_t>(k + 5)];
        if (c.returning) {
          ASSERT_EQ(ChangeInExtent(away, false), 0);
        }

        PersonExtent extent(Base());
        if (order == NxSORT_REVERSE) {
          ASSERT_EQ(extent.SortByIndex(NxString(""), order), 0);
        }
        ASSERT_EQ(StepTo(extent, k), place);
        std::vector<u32> left;
        for (int i = 1; i <= c.leaving; ++i) left.push_back(rows[static_cast<size_t>(k + i)]);
        for (const u32 id : left) ASSERT_EQ(ChangeInExtent(id, false), 0) << id;
        if (c.returning) {
          ASSERT_EQ(ChangeInExtent(away, true), 0);
        }
        const std::vector<u32> rest = Rest(extent);

        EXPECT_EQ(rest, After(ByPositions(extent), place));
        if (c.leaving == 0 && !c.returning) {
          EXPECT_EQ(rest, std::vector<u32>(rows.begin() + k + 1, rows.end()));
        }
        for (const u32 id : left) ASSERT_EQ(ChangeInExtent(id, true), 0) << id;
        if (!c.returning) continue;
        EXPECT_NE(std::find(rest.begin(), rest.end(), away), rest.end()) << "the one that came back";
      }
    }
  }
}

// Steps of one among an age's people are answered without a step of the
// cursor while nothing changes; a walk turned round starts from the row it
// stands on and goes back to the range's start, and turned again walks the
// whole range on from there. With places on the first rows of an age, in
// the middle, on its last and on the next age's first.
TEST_F(CrowdExtent, AWalkTurnedRoundInsideAnAgeGoesBackFromItsRow) {
  PersonExtent sorted(Base());
  ASSERT_EQ(SelectAges(sorted, NxSORT_FORWARD, 5, 14), 0);
  const std::vector<u32> positions = ByPositions(sorted);
  ASSERT_GT(positions.size(), 100u);
  for (const int k : {1, 5, 21, 39, 40, 62, 99}) {
    SCOPED_TRACE(k);
    PersonExtent extent(Base());
    ASSERT_EQ(SelectAges(extent, NxSORT_FORWARD, 5, 14), 0);
    NxOnDemand ref;
    ASSERT_EQ(extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
    for (int i = 1; i <= k; ++i) {
      ASSERT_EQ(extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
      ASSERT_EQ(ref.GetRef().oid.L, positions[static_cast<size_t>(i)]) << i;
    }
    ASSERT_EQ(extent.SortBy(NxString(kAgeMember), NxSORT_REVERSE), 0);
    EXPECT_EQ(Rest(extent), std::vector<u32>(positions.rend() - k, positions.rend()));
    ASSERT_EQ(extent.SortBy(NxString(kAgeMember), NxSORT_FORWARD), 0);
    EXPECT_EQ(Rest(extent), std::vector<u32>(positions.begin() + 1, positions.end()));
  }
}

// Ages of one person each, a stretch of them between ages of many: a walk
// finds no run ahead on the former and then steps on for a while without
// looking for one, and finds runs again among the crowded ages.
class MixedAgesExtent : public CrowdExtent {
 protected:
  static constexpr i32 kMixedAges = 60;
  static bool IsCrowded(i32 age) { return age % 10 == 0; }
  void SetUp() override {
    OpenWithAgeIndex();
    if (HasFatalFailure()) return;
    std::vector<std::pair<u32, i32>> aged;
    for (i32 age = 0; age < kMixedAges; ++age) {
      for (int n = IsCrowded(age) ? 30 : 1; n > 0; --n) aged.emplace_back(next_++, age);
    }
    ASSERT_EQ(StoreAgedPeople(aged), 0);
  }
  // The one person of the age.
  u32 OnlyOneOf(i32 age) const {
    for (const auto& [low, a] : ages_) {
      if (a == age) return low;
    }
    ADD_FAILURE() << "nobody of age " << age;
    return 0;
  }

  u32 next_ = 1;  // the next new person's low id
};

// Steps of one give the rows the positions give, forwards and in reverse,
// over the whole index and over ranges that start or end among the lone
// ages or hold only them; and after changes between two steps made just
// ahead of a place among the lone ages (a lone age gains a second person,
// the next one loses its person, a crowded age gains one), the rest of the
// walk is what the positions then give beyond the place.
TEST_F(MixedAgesExtent, StepsOverLoneAndCrowdedAgesGiveThePositionsRowsAlsoAfterChangesBetweenSteps) {
  const RangeCase cases[] = {
      {"every age", NxSORT_FORWARD, -1, kMixedAges},
      {"every age in reverse", NxSORT_REVERSE, -1, kMixedAges},
      {"ages 3 to 41", NxSORT_FORWARD, 3, 41},
      {"ages 10 to 57 in reverse", NxSORT_REVERSE, 10, 57},
      {"lone ages only", NxSORT_FORWARD, 31, 39},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStepsGiveThePositions(c.order, c.low, c.high);
  }

  struct Change {
    const char* name;
    NxSortOp order;
    i32 placeAge;  // a lone age; the changes follow it in the walk's order
    int ahead;     // +1 forwards, -1 in reverse
  };
  const Change changes[] = {
      {"forwards", NxSORT_FORWARD, 15, 1},
      {"in reverse", NxSORT_REVERSE, 45, -1},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    PersonExtent extent(Base());
    ASSERT_EQ(SelectAges(extent, c.order, -1, kMixedAges), 0);
    const u32 place = OnlyOneOf(c.placeAge);
    const std::vector<u32> before = ByPositions(extent);
    const auto at = std::find(before.begin(), before.end(), place);
    ASSERT_NE(at, before.end());
    ASSERT_EQ(StepTo(extent, static_cast<int>(at - before.begin())), place);
    const i32 gains = c.placeAge + c.ahead;
    const i32 loses = c.placeAge + 2 * c.ahead;
    const i32 crowded = c.placeAge + 5 * c.ahead;
    ASSERT_TRUE(IsCrowded(crowded));
    ASSERT_EQ(StoreAgedPeople({{next_++, gains}}), 0);
    ASSERT_EQ(Unindex(OnlyOneOf(loses)), 0);
    ASSERT_EQ(StoreAgedPeople({{next_++, crowded}}), 0);
    const std::vector<u32> rest = Rest(extent);
    const std::vector<u32> positions = ByPositions(extent);
    ExpectAgeOrder(positions, c.order, -1, kMixedAges);
    EXPECT_EQ(rest, After(positions, place));
  }
}

}  // namespace
}  // namespace service_test
