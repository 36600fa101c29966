// The local bucket's searches, look-ups and key ranges on its cursors, over
// the real index service and files: twelve people in the extent and in an
// index over their ages, whose order differs from the order of their ids.
// A search moves the cursor onto the object found, also when the cursor
// walks another index than the one searched, and leaves it where it stood
// when nothing (or nothing inside the cursor's range) is found.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxposition.h"
#include "inc/nxquery.h"
#include "inc/nxsearch.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/extent_world.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

constexpr u32 kPeople = 12;

class BucketSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Database>(dir_.path(), true, false, true);
    ASSERT_GE(db_->openResult, 0);
    ASSERT_EQ(db_->CreateAgeIndex(), 0);
    std::vector<std::pair<NxObjId, i32>> people;
    for (u32 low = 1; low <= kPeople; ++low) {
      people.emplace_back(PersonId(low), AgeOf(low));
      byAge_[AgeOf(low)] = low;
    }
    ASSERT_EQ(db_->StoreAged(people), 0);
  }
  void TearDown() override {
    for (NxPositionSpec* c : cursors_) EXPECT_EQ(db_->bucket->DeletePositionSpec(c), 0);
  }

  NxLocalBucket* Bucket() { return db_->bucket; }
  NxLocalBucketCru* Cursor(short index) {
    int error = 1;
    NxPositionSpec* spec = Bucket()->CreatePositionSpec(&db_->resource, &error, index);
    EXPECT_EQ(error, 0);
    if (spec == nullptr) return nullptr;
    cursors_.push_back(spec);
    return spec->cast2NxLocalBucketCru();
  }
  // The low id of the element the cursor stands on (0 for none).
  u32 Current(NxLocalBucketCru* cursor) {
    NxRef ref;
    const int rc = Bucket()->SeekRd(cursor, 0, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
    return rc == 0 ? ref.oid.L : 0;
  }
  // The low id one step on (0 at the end).
  u32 Next(NxLocalBucketCru* cursor) {
    NxRef ref;
    const int rc = Bucket()->SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
    return rc == 0 ? ref.oid.L : 0;
  }
  // The ages a walk of the cursor meets from its first element on.
  std::vector<i32> AgesWalked(NxLocalBucketCru* cursor) {
    std::vector<i32> ages;
    NxRef ref;
    int rc = Bucket()->SeekRd(cursor, 0, NxSTART, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
    while (rc == 0) {
      ages.push_back(AgeOf(ref.oid.L));
      rc = Bucket()->SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
    }
    EXPECT_EQ(rc, ERR_NX_RANGE) << "the walk ends at the end";
    return ages;
  }
  // The model's ages from low to high, each bound included or not.
  std::vector<i32> AgesBetween(const i32* low, bool lowIn, const i32* high, bool highIn) {
    std::vector<i32> ages;
    for (const auto& [age, id] : byAge_) {
      if (low != nullptr && (lowIn ? age < *low : age <= *low)) continue;
      if (high != nullptr && (highIn ? age > *high : age >= *high)) continue;
      ages.push_back(age);
    }
    return ages;
  }
  int SearchAge(NxLocalBucketCru* cursor, i32 age, NxRef& found) {
    std::string key = Key(age);
    return Bucket()->SearchIndex(cursor, kAgeIndex, static_cast<u32>(key.size()), key.data(), found);
  }
  int SearchId(NxLocalBucketCru* cursor, u32 low, NxRef& found) {
    u8 stored[16] = {};
    NxObjId id = PersonId(low);
    const u32 length = db_->world.base.GetTypeMgr()->Store(NxOBJID_T, stored, &id, NX_FORMAT_RECORD, 1);
    return Bucket()->SearchIndex(cursor, -2, length, stored, found);
  }

  ConfigScope config_;
  NxTempDir dir_;
  std::unique_ptr<Database> db_;
  std::map<i32, u32> byAge_;  // age to low id
  std::vector<NxPositionSpec*> cursors_;
};

TEST_F(BucketSearch, AnIdIsFoundInTheExtentAndTheWalkGoesOnFromIt) {
  NxLocalBucketCru* cursor = Cursor(-2);
  for (u32 low : {1u, 6u, kPeople}) {
    SCOPED_TRACE(low);
    NxRef found;
    ASSERT_EQ(SearchId(cursor, low, found), 0);
    EXPECT_EQ(found.oid.L, low);
    EXPECT_EQ((found.clid != db_->person.GetDescId()), 0);
    EXPECT_EQ(Current(cursor), low);
    EXPECT_EQ(Next(cursor), low < kPeople ? low + 1 : 0u);
  }
  NxRef found;
  ASSERT_EQ(Bucket()->SeekRd(cursor, 3, NxSTART, found, nullptr, nullptr, 0, NxSORT_FORWARD), 0);
  found = db_->RefOf(PersonId(5));
  EXPECT_EQ(SearchId(cursor, 77, found), ERR_NX_KEY_NOT_FOUND);
  EXPECT_TRUE(found.IsNull()) << "the result is cleared";
  EXPECT_EQ(Current(cursor), 4u) << "a key that is not there leaves the cursor where it stood";
}

TEST_F(BucketSearch, AnAgePositionsACursorOfTheExtentOnItsPerson) {
  NxLocalBucketCru* extent = Cursor(-2);
  for (u32 low : {2u, 9u, 12u}) {
    SCOPED_TRACE(low);
    NxRef found;
    ASSERT_EQ(SearchAge(extent, AgeOf(low), found), 0);
    EXPECT_EQ(found.oid.L, low);
    EXPECT_EQ(Current(extent), low) << "the cursor stands on the person in the extent's order";
    EXPECT_EQ(Next(extent), low < kPeople ? low + 1 : 0u);
  }
  NxRef found;
  ASSERT_EQ(SearchAge(extent, AgeOf(3), found), 0);
  EXPECT_EQ(SearchAge(extent, 55, found), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(Current(extent), 3u);

  // The other way round, the key in the age index comes from the
  // person's record; these entries have none, as if the object had gone
  // after the extent was read: the search says so and moves nothing.
  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  ASSERT_EQ(SearchAge(byAge, AgeOf(7), found), 0);
  EXPECT_EQ(SearchId(byAge, 2, found), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(Current(byAge), 7u);
}

TEST_F(BucketSearch, TypedValuesFindOnTheAgeIndexAndTheWalkFollowsTheAges) {
  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  i32 age = AgeOf(4);
  NxSrchSpec value;
  value.typeId = NxLONG_T;
  value.value = &age;
  NxRef found;
  short number = 1;
  ASSERT_EQ(Bucket()->SearchGet(nullptr, byAge, kAgeIndex, &value, 1, number, NX_FORMAT_MEMORY,
                                NxCMP_EQ, &found, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(found.oid.L, 4u);
  auto next = byAge_.upper_bound(age);
  ASSERT_NE(next, byAge_.end());
  EXPECT_EQ(Next(byAge), next->second);

  age = 55;
  number = 1;
  EXPECT_EQ(Bucket()->SearchGet(nullptr, byAge, kAgeIndex, &value, 1, number, NX_FORMAT_MEMORY,
                                NxCMP_EQ, &found, nullptr, nullptr, nullptr),
            ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(Current(byAge), next->second);
}

// A key longer than the index holds, or more values than its key has, is
// refused before the search: cut down to fit it would find another key.
TEST_F(BucketSearch, AKeyTheIndexCannotHoldIsRefusedAndMovesNothing) {
  NxLocalBucketCru* extent = Cursor(-2);
  NxRef found;
  ASSERT_EQ(SearchId(extent, 5, found), 0);
  const u16 longest = Bucket()->GetMaxKeyLength(-2);
  std::vector<u8> raw(longest + 1u, 0);
  for (const u32 length : {longest + 1u, longest + 40u}) {
    SCOPED_TRACE(length);
    raw.resize(length);
    EXPECT_EQ(Bucket()->SearchIndex(extent, -2, length, raw.data(), found),
              ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(Current(extent), 5u);
  }
  // A key at the limit is searched; longer than this index's keys, the
  // service refuses it, and that answer is not taken for a missing key.
  EXPECT_EQ(Bucket()->SearchIndex(extent, -2, longest, raw.data(), found), ERR_NX_OVERFLOW);
  EXPECT_EQ(Current(extent), 5u);

  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  i32 ages[2] = {AgeOf(4), AgeOf(5)};
  NxSrchSpec values[2];
  for (int i = 0; i < 2; ++i) {
    values[i].typeId = NxLONG_T;
    values[i].value = &ages[i];
  }
  short number = 1;
  ASSERT_EQ(Bucket()->SearchGet(nullptr, byAge, kAgeIndex, values, 1, number, NX_FORMAT_MEMORY,
                                NxCMP_EQ, &found, nullptr, nullptr, nullptr),
            0);
  number = 1;
  EXPECT_EQ(Bucket()->SearchGet(nullptr, byAge, kAgeIndex, values, 2, number, NX_FORMAT_MEMORY,
                                NxCMP_EQ, &found, nullptr, nullptr, nullptr),
            ERR_NX_ILLEGAL_PARAMETER)
      << "two values for a key of one member";
  EXPECT_EQ(number, 0);
  EXPECT_EQ(Current(byAge), 4u);
}

TEST_F(BucketSearch, ALookupGivesOneReferencePerKeyAndTellsWhatWasMissing) {
  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  struct Case {
    std::vector<i32> ages;
    int rc;
  };
  const Case cases[] = {
      {{AgeOf(1), AgeOf(8), 55}, WRN_NX_KEY_NOT_FOUND},
      {{55, 65}, ERR_NX_KEY_NOT_FOUND},
      {{AgeOf(11), AgeOf(5)}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ages));
    std::vector<i32> ages = c.ages;
    std::vector<NxSrchSpec> values(ages.size());
    std::vector<NxSearchCriteria> criteria(ages.size());
    for (size_t i = 0; i < ages.size(); ++i) {
      values[i].typeId = NxLONG_T;
      values[i].value = &ages[i];
      criteria[i].specifications = &values[i];
      criteria[i].count = 1;
      criteria[i].option = NxCMP_EQ;
    }
    std::vector<NxRef> refs(ages.size() + 1, db_->RefOf(PersonId(99)));
    EXPECT_EQ(Bucket()->Lookup(byAge, kAgeIndex, criteria.data(), static_cast<u32>(ages.size()),
                               NX_FORMAT_MEMORY, refs.data()),
              c.rc);
    for (size_t i = 0; i < ages.size(); ++i) {
      auto it = byAge_.find(ages[i]);
      EXPECT_EQ(refs[i].oid.L, it != byAge_.end() ? it->second : 0u) << "key " << i;
    }
  }
}

TEST_F(BucketSearch, ARangeKeepsTheWalkBetweenItsBounds) {
  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  struct Case {
    bool hasLow;
    i32 low;
    bool lowIn;
    bool hasHigh;
    i32 high;
    bool highIn;
  };
  const Case cases[] = {
      {true, 30, true, true, 70, true},   {true, 30, false, true, 70, false},
      {true, 35, true, true, 75, false},  {true, 100, true, false, 0, false},
      {false, 0, false, true, 40, true},  {true, 200, true, false, 0, false},
      {true, 60, false, true, 70, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << (c.lowIn ? "<=" : "<") << " .. "
                                      << (c.highIn ? "<=" : "<") << c.high);
    i32 low = c.low;
    i32 high = c.high;
    NxSrchSpec lower{NxLONG_T, &low, 1};
    NxSrchSpec upper{NxLONG_T, &high, 1};
    const NxClassId cls = db_->person.GetDescId();
    ASSERT_EQ(Bucket()->SelectRange(byAge, cls, c.hasLow ? &lower : nullptr,
                                    c.hasHigh ? &upper : nullptr, c.lowIn ? 1 : 0,
                                    c.highIn ? 1 : 0, 1, NX_FORMAT_MEMORY, cls, 0),
              0);
    EXPECT_EQ(byAge->IsFilter(), 1);
    EXPECT_EQ(AgesWalked(byAge), AgesBetween(c.hasLow ? &low : nullptr, c.lowIn,
                                             c.hasHigh ? &high : nullptr, c.highIn));
  }
  // Without bounds the range goes and the whole index is walked again.
  const NxClassId cls = db_->person.GetDescId();
  ASSERT_EQ(Bucket()->SelectRange(byAge, cls, nullptr, nullptr, 0, 0, 1, NX_FORMAT_MEMORY, cls, 0),
            0);
  EXPECT_EQ(byAge->IsFilter(), 0);
  EXPECT_EQ(AgesWalked(byAge), AgesBetween(nullptr, false, nullptr, false));
}

TEST_F(BucketSearch, ASearchOnARangedCursorFindsOnlyInsideTheRange) {
  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  i32 low = 30;
  i32 high = 70;
  NxSrchSpec lower{NxLONG_T, &low, 1};
  NxSrchSpec upper{NxLONG_T, &high, 1};
  const NxClassId cls = db_->person.GetDescId();
  ASSERT_EQ(Bucket()->SelectRange(byAge, cls, &lower, &upper, 1, 1, 1, NX_FORMAT_MEMORY, cls, 0), 0);
  NxRef found;
  ASSERT_EQ(SearchAge(byAge, 50, found), 0);
  EXPECT_EQ(found.oid.L, byAge_[50]);
  EXPECT_EQ(SearchAge(byAge, 90, found), ERR_NX_KEY_NOT_FOUND) << "outside the range";
  EXPECT_TRUE(found.IsNull());
  EXPECT_EQ(Current(byAge), byAge_[50]) << "the cursor stays inside the range";
  EXPECT_EQ(Next(byAge), byAge_[60]);
  EXPECT_EQ(Next(byAge), byAge_[70]);
  EXPECT_EQ(Next(byAge), 0u) << "the range ends at its upper bound";
}

TEST_F(BucketSearch, FiltersAreLiftedAndAFailedOneLeavesNone) {
  NxLocalBucketCru* byAge = Cursor(kAgeIndex);
  i32 low = 100;
  NxSrchSpec lower{NxLONG_T, &low, 1};
  const NxClassId cls = db_->person.GetDescId();
  ASSERT_EQ(Bucket()->SelectRange(byAge, cls, &lower, nullptr, 1, 0, 1, NX_FORMAT_MEMORY, cls, 0), 0);
  u16 sorts = 7;
  EXPECT_EQ(Bucket()->SetFilter(byAge, cls, nullptr, cls, sorts, 0), 0);
  EXPECT_EQ(sorts, 0);
  EXPECT_EQ(byAge->IsFilter(), 0);
  EXPECT_EQ(AgesWalked(byAge).size(), kPeople);

  // A query whose tree cannot be built (it holds no condition) replaces
  // the range and leaves no filter behind.
  ASSERT_EQ(Bucket()->SelectRange(byAge, cls, &lower, nullptr, 1, 0, 1, NX_FORMAT_MEMORY, cls, 0), 0);
  NxQuery empty;
  EXPECT_LT(Bucket()->SetFilter(byAge, cls, &empty, cls, sorts, 0), 0);
  EXPECT_EQ(byAge->IsFilter(), 0);
  EXPECT_EQ(AgesWalked(byAge).size(), kPeople);

  // A range for a class the bucket does not keep fails without a range.
  const NxClassId other(kClass + 1, 0);
  EXPECT_EQ(Bucket()->SelectRange(byAge, other, &lower, nullptr, 1, 0, 1, NX_FORMAT_MEMORY, other, 0),
            ERR_NX_BUCKET_NO_CLASSDESC);
  EXPECT_EQ(byAge->IsFilter(), 0);
  EXPECT_EQ(AgesWalked(byAge).size(), kPeople);
}

}  // namespace
}  // namespace service_test
