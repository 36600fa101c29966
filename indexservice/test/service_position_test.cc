// Positions of the service: the cheapest walk of a positional seek, seeks
// on small and large indexes with and without a trusted entry number,
// ranges of keys and the filter check, and copies and comparisons of
// positions.
#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "indexservice/test/lookup_fixture.h"

namespace service_test {
namespace {

using Walk = NxBPlusTreeIndexService::SeekWalk;

TEST(ServiceSeekWalk, TheWalkStartsWhereTheTargetIsNearest) {
  struct Case {
    const char* name;
    u32 entries, cached;
    bool trusted, positioned;
    NxSeekMode mode;
    int count;
    bool range;
    Walk::Start start;
    long long steps, target;
  };
  const Case cases[] = {
      {"cached 900, target 950", 1000, 900, true, true, NxSTART, 950, false, Walk::kCurrent, 50, 950},
      {"cached 900, target 10", 1000, 900, true, true, NxSTART, 10, false, Walk::kFirst, 10, 10},
      {"cached 900, target 500", 1000, 900, true, true, NxSTART, 500, false, Walk::kCurrent, -400, 500},
      {"cached 900, target 990", 1000, 900, true, true, NxSTART, 990, false, Walk::kLast, -9, 990},
      {"cached 900, 20 back", 1000, 900, true, true, NxCURRENT, -20, false, Walk::kCurrent, -20, 880},
      {"cached 900, 5 before the end", 1000, 900, true, true, NxEND, -5, false, Walk::kLast, -5, 994},
      {"cached but not positioned", 1000, 900, true, false, NxSTART, 950, false, Walk::kLast, -49, 950},
      {"cached 900, target 951", 1000, 900, true, true, NxSTART, 951, false, Walk::kLast, -48, 951},
      {"untrusted, near the start", 1000, 900, false, true, NxSTART, 10, false, Walk::kFirst, 10, 10},
      {"untrusted, near the end", 1000, 900, false, true, NxSTART, 900, false, Walk::kLast, -99, 900},
      {"untrusted, from the end", 1000, 0, false, true, NxEND, 0, false, Walk::kLast, 0, 999},
      {"untrusted, far from the end", 1000, 0, false, true, NxEND, -990, false, Walk::kFirst, 9, 9},
      {"untrusted, relative", 1000, 0, false, true, NxCURRENT, 3, false, Walk::kCurrent, 3, 3},
      {"a range walks from its first", 1000, 0, false, true, NxSTART, 900, true, Walk::kFirst, 900, 900},
      {"a range walks from its last", 1000, 0, false, true, NxEND, -990, true, Walk::kLast, -990, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk walk = NxBPlusTreeIndexService::ChooseSeekWalk(c.entries, c.cached, c.trusted, c.positioned,
                                                              c.mode, c.count, c.range);
    EXPECT_EQ(walk.start, c.start);
    EXPECT_EQ(walk.steps, c.steps);
    EXPECT_EQ(walk.target, c.target);
  }
}

class ServicePosition : public LookupTest {
 protected:
  // The key reached, or the seek's code when it failed.
  int At(NxPositionSpec* position, int count, NxSeekMode mode) {
    SeekOut out;
    const int rc = Seek(position, count, mode, out);
    return rc == 0 ? KeyOf(out.Key()) : rc;
  }
  // A range over the member index: ops of 0 leave that side open.
  NxPositionSpec* Ranged(i32 low, u16 lowOp, i32 high, u16 highOp, int* rc = nullptr) {
    NxPositionSpec* position = NewPosition(member);
    Local(position)->filter = new NxSelectRangeData(Local(position));
    ValueSearch lower(NxLONG_T, &low, lowOp), upper(NxLONG_T, &high, highOp);
    const int selected = world.service->SelectRange(member, position, lowOp != 0 ? lower.get() : nullptr,
                                                    highOp != 0 ? upper.get() : nullptr);
    if (rc != nullptr) *rc = selected;
    EXPECT_EQ(selected, 0);
    return position;
  }
  // Every datum of key k deleted: 0, else the service's code.
  int Erase(i32 k) {
    Strings key({Key(k)});
    return world.service->DeleteData(member, key.get(), nullptr);
  }
  // The body run twice over the keys stored anew: on the file alone, then
  // inside a shadow transaction of the walker's own, dropped afterwards;
  // the file is empty again after each run.
  void InFileAndInOwnTransaction(const std::vector<i32>& keys, const std::function<void()>& body) {
    for (const bool inTransaction : {false, true}) {
      SCOPED_TRACE(inTransaction ? "in the walker's transaction" : "in the file");
      Fill(keys);
      TestResource mine(&world.base);
      if (inTransaction) {
        mine.SetShadow(1);
        mine.SetLevel(1);
        world.base.current = &mine;
      }
      body();
      world.base.current = nullptr;
      if (inTransaction) {
        EXPECT_EQ(world.service->DeleteTransaction(&mine), 0);
      }
      for (i32 k : keys) (void)Erase(k);  // some are gone already
    }
  }
  // Every key of a walk from the first entry forwards.
  std::vector<i32> Walked(NxPositionSpec* position) {
    std::vector<i32> keys;
    int key = At(position, 0, NxSTART);
    while (key >= 0) {
      keys.push_back(key);
      key = At(position, 1, NxCURRENT);
    }
    EXPECT_EQ(key, ERR_NX_RANGE);
    return keys;
  }
};

TEST_F(ServicePosition, SeeksOnThreeEntriesReachTheEndsAndKeepTheirPlacePastThem) {
  Fill({1, 2, 3});
  struct Case {
    int count;
    NxSeekMode mode;
    int expected;
  };
  NxPositionSpec* fresh = NewPosition(member);
  EXPECT_EQ(At(fresh, 1, NxCURRENT), 1);  // one step from nowhere: the first
  NxPositionSpec* p = NewPosition(member);
  const Case cases[] = {
      {0, NxSTART, 1}, {2, NxSTART, 3}, {0, NxEND, 3}, {-2, NxEND, 1}, {1, NxCURRENT, 2},
      {0, NxCURRENT, 2}, {-1, NxCURRENT, 1}, {5, NxSTART, ERR_NX_RANGE}, {0, NxCURRENT, 1},
      {-1, NxCURRENT, ERR_NX_RANGE}, {-3, NxEND, ERR_NX_RANGE}, {0, NxCURRENT, 1}, {2, NxCURRENT, 3},
      {1, NxCURRENT, ERR_NX_RANGE}, {0, NxCURRENT, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " from " << c.mode);
    const u16 positioned = Local(p)->positioned;
    EXPECT_EQ(At(p, c.count, c.mode), c.expected);
    if (c.expected == ERR_NX_RANGE) {
      EXPECT_EQ(Local(p)->positioned, positioned);
    }
  }
  // A fresh position refused past the end stays unplaced.
  NxPositionSpec* unplaced = NewPosition(member);
  EXPECT_EQ(At(unplaced, 5, NxSTART), ERR_NX_RANGE);
  EXPECT_EQ(Local(unplaced)->positioned, 0);
}

// A step of one from the place steps without counting the index first:
// an index emptied under the walk still answers the end, a refilled one
// is walked from where the walk stood, and a seek by number afterwards
// counts and lands on the entry of that number.
TEST_F(ServicePosition, StepsOfOneOverAnIndexEmptiedOrRefilledUnderThemAnswerAsItStands) {
  Fill({1, 2, 3, 4, 5});
  NxPositionSpec* p = NewPosition(member);
  ASSERT_EQ(At(p, 0, NxSTART), 1);
  ASSERT_EQ(At(p, 1, NxCURRENT), 2);
  for (i32 k : {1, 2, 3, 4, 5}) ASSERT_EQ(Erase(k), 0) << k;
  EXPECT_EQ(At(p, 1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(At(p, -1, NxCURRENT), ERR_NX_RANGE);
  Fill({0, 10, 20, 30});
  EXPECT_EQ(At(p, 1, NxCURRENT), 10) << "on from where the walk stood, at 2";
  EXPECT_EQ(At(p, 1, NxCURRENT), 20);
  EXPECT_EQ(At(p, 1, NxSTART), 10);
  EXPECT_EQ(At(p, 1, NxCURRENT), 20);
  ASSERT_EQ(Erase(0), 0);
  EXPECT_EQ(At(p, 1, NxSTART), 20) << "the numbers count the index as it stands";
  EXPECT_EQ(At(p, -1, NxEND), 20);
  EXPECT_EQ(At(p, 1, NxCURRENT), 30);
  EXPECT_EQ(At(p, 1, NxCURRENT), ERR_NX_RANGE);
}

TEST_F(ServicePosition, SeeksAreRefusedOnBadInputWithNothingMoved) {
  NxPositionSpec* p = NewPosition(member);
  SeekOut out;
  EXPECT_EQ(Seek(p, 0, NxSTART, out), ERR_NX_RANGE);  // an empty index
  Fill({1, 2});
  ForeignCursor foreign;
  EXPECT_EQ(world.service->Seek(member, &foreign, 0, NxSTART, out.key(), out.data(), 0),
            ERR_NX_POSITION_SPEC_INVALID);
  EXPECT_EQ(world.service->Seek(member, p, 0, NxSTART, out.key(), nullptr, 0), ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(world.service->Seek(nullptr, p, 0, NxSTART, out.key(), out.data(), 0), ERR_NX_INDEX_SPEC_INVALID);
  NxPositionSpec* filtered = NewPosition(member);
  Local(filtered)->filter = new NxFilterData(Local(filtered));
  EXPECT_EQ(Seek(filtered, 0, NxSTART, out), ERR_NX_ILLEGAL_USE);
  // Without output strings nothing is written, and the seek still moves.
  NxSimpleIndexDataStream none(0, nullptr, 0);
  EXPECT_EQ(world.service->Seek(member, p, 1, NxSTART, &none, &none, 0), 0);
  EXPECT_EQ(At(p, 0, NxCURRENT), 2);
  // A short output string receives what fits.
  char two[2] = {};
  NxSimpleIndexDataStream shortKey(0, two, sizeof(two));
  ASSERT_EQ(world.service->Seek(member, p, 0, NxSTART, &shortKey, out.data(), 0), 0);
  void* bytes = nullptr;
  u32 length = 0;
  ASSERT_EQ(shortKey.Get(bytes, length, 0), 0);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::string(two, 2), Key(1).substr(0, 2));
}

TEST_F(ServicePosition, ATrustedNumberIsUsedUntilTheIndexChanges) {
  std::vector<i32> keys;
  for (i32 n = 0; n < 1000; ++n) keys.push_back(n);
  Fill(keys);
  NxPositionSpec* p = NewPosition(member);
  ASSERT_EQ(At(p, 900, NxSTART), 900);
  EXPECT_EQ(Local(p)->counterValid, 1);
  EXPECT_EQ(Local(p)->positionNumber, 900u);
  EXPECT_EQ(Local(p)->entryCount, 1000u);
  EXPECT_EQ(At(p, 950, NxSTART), 950);
  EXPECT_EQ(At(p, 10, NxSTART), 10);
  EXPECT_EQ(At(p, -3, NxEND), 996);
  EXPECT_EQ(At(p, 900, NxSTART), 900);
  // The count stays 1000, the order shifts by one: a walk from the
  // trusted number would land one entry off.
  ASSERT_EQ(Insert(-1, 1001), 0);
  Strings last({Key(999)});
  ASSERT_EQ(world.service->DeleteData(member, last.get(), nullptr), 0);
  EXPECT_EQ(At(p, 950, NxSTART), 949);
  EXPECT_EQ(Local(p)->counterValid, 1);
  EXPECT_EQ(Local(p)->version, static_cast<NxDOZIndexSpec*>(member)->GetVersion());
  EXPECT_EQ(At(p, 10, NxCURRENT), 959);
  // A relative seek after a change keeps the number untrusted.
  ASSERT_EQ(Insert(2000, 2000), 0);
  EXPECT_EQ(At(p, 1, NxCURRENT), 960);
  EXPECT_EQ(Local(p)->counterValid, 0);
}

TEST_F(ServicePosition, StepsByKeyAndWithinAKey) {
  for (u32 d = 1; d <= 3; ++d) ASSERT_EQ(Insert(5, d), 0);
  ASSERT_EQ(Insert(6, 6), 0);
  NxPositionSpec* p = NewPosition(member);
  SeekOut out;
  auto seek = [&](int count, NxSeekMode mode, u16 flag) {
    const int rc = world.service->Seek(member, p, count, mode, out.key(), out.data(), flag);
    return rc == 0 ? KeyOf(out.Key()) : rc;
  };
  EXPECT_EQ(seek(0, NxSTART, 0), 5);
  EXPECT_EQ(seek(1, NxCURRENT, 0), 5);  // the second entry of key 5
  EXPECT_EQ(seek(0, NxSTART, 1), 5);
  EXPECT_EQ(seek(1, NxCURRENT, 1), 6);  // by keys: past the duplicates
  ASSERT_EQ(seek(0, NxSTART, 0), 5);
  auto duplicate = [&](int count) {
    const int rc = world.service->SeekDuplicate(member, p, count, NxCURRENT, out.key(), out.data());
    return rc == 0 ? static_cast<int>(RefNumber([&] {
      NxRef ref;
      (void)LookupTypes().Load(NxREF_T, &ref, out.Data().data(), 1, 1);
      return ref;
    }()))
                   : rc;
  };
  EXPECT_EQ(duplicate(1), 2);
  EXPECT_EQ(duplicate(1), 3);
  EXPECT_EQ(duplicate(1), ERR_NX_RANGE);  // the key's data end here
  EXPECT_EQ(duplicate(0), 3);
}

TEST_F(ServicePosition, ARangeKeepsTheWalkInsideItsBounds) {
  std::vector<i32> keys;
  for (i32 n = 5; n <= 25; ++n) {
    if (n != 15) keys.push_back(n);
  }
  Fill(keys);
  struct Case {
    const char* name;
    i32 low;
    u16 lowOp;
    i32 high;
    u16 highOp;
    i32 first, last;
  };
  const Case cases[] = {
      {"> 10", 10, NxCMP_GT, 0, 0, 11, 25},
      {">= 10", 10, NxCMP_GTE, 0, 0, 10, 25},
      {"<= 20", 0, 0, 20, NxCMP_LTE, 5, 20},
      {"< 20", 0, 0, 20, NxCMP_LT, 5, 19},
      {"> 10 and <= 20", 10, NxCMP_GT, 20, NxCMP_LTE, 11, 20},
      {">= 15 (missing)", 15, NxCMP_GTE, 0, 0, 16, 25},
      {"> 15 (missing)", 15, NxCMP_GT, 0, 0, 16, 25},
      {"<= 15 (missing)", 0, 0, 15, NxCMP_LTE, 5, 14},
      {"< 15 (missing)", 0, 0, 15, NxCMP_LT, 5, 14},
      {">= 1, below every key", 1, NxCMP_GTE, 0, 0, 5, 25},
      {"<= 30, above every key", 0, 0, 30, NxCMP_LTE, 5, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxPositionSpec* p = Ranged(c.low, c.lowOp, c.high, c.highOp);
    EXPECT_EQ(At(p, 0, NxSTART), c.first);
    EXPECT_EQ(At(p, 0, NxEND), c.last);
    const std::vector<i32> walked = Walked(p);
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.front(), c.first);
    EXPECT_EQ(walked.back(), c.last);
    EXPECT_EQ(Local(p)->counterValid, 0);  // numbers inside a range are not the index's
  }
  // A range above every key is empty.
  NxPositionSpec* empty = Ranged(30, NxCMP_GT, 0, 0);
  EXPECT_EQ(At(empty, 0, NxSTART), ERR_NX_RANGE);
  EXPECT_EQ(At(empty, 0, NxEND), ERR_NX_RANGE);
}

// Steps from a place inside the range stop at whichever bound they reach;
// a place that new bounds or a search gave the cursor is checked against
// both bounds again before the walk trusts it.
TEST_F(ServicePosition, StepsStopAtEitherBoundOfTheRangeWhereverThePlaceCameFrom) {
  std::vector<i32> keys;
  for (i32 n = 1; n <= 30; ++n) keys.push_back(n);
  Fill(keys);
  struct Case {
    const char* name;
    int count;
    NxSeekMode mode;
    int expected;
  };
  NxPositionSpec* p = Ranged(10, NxCMP_GTE, 20, NxCMP_LTE);
  const Case steps[] = {
      {"the last", 0, NxEND, 20},
      {"nine back", -9, NxCURRENT, 11},
      {"onto the lower bound", -1, NxCURRENT, 10},
      {"below it", -1, NxCURRENT, ERR_NX_RANGE},
      {"kept there", 0, NxCURRENT, 10},
      {"three on", 3, NxCURRENT, 13},
      {"past the upper bound", 8, NxCURRENT, ERR_NX_RANGE},
      {"kept", 0, NxCURRENT, 13},
      {"onto the upper bound", 7, NxCURRENT, 20},
      {"past it", 1, NxCURRENT, ERR_NX_RANGE},
      {"back past the lower bound", -11, NxCURRENT, ERR_NX_RANGE},
      {"still on the upper bound", 0, NxCURRENT, 20},
  };
  for (const Case& c : steps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(At(p, c.count, c.mode), c.expected);
  }

  // New bounds above the cursor's place: a step forwards lands below them.
  i32 low = 22, high = 25;
  ValueSearch lower(NxLONG_T, &low, NxCMP_GTE), upper(NxLONG_T, &high, NxCMP_LTE);
  ASSERT_EQ(world.service->SelectRange(member, p, lower.get(), upper.get()), 0);
  EXPECT_EQ(At(p, 1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(At(p, 0, NxSTART), 22);
  EXPECT_EQ(At(p, 3, NxCURRENT), 25);
  // New bounds below it: a step backwards lands above them.
  low = 2;
  high = 5;
  ASSERT_EQ(world.service->SelectRange(member, p, lower.get(), upper.get()), 0);
  EXPECT_EQ(At(p, -1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(At(p, 0, NxEND), 5);

  // Searches place the cursor without looking at the range.
  struct Search {
    const char* name;
    std::function<int(NxPositionSpec*)> place;
    int count;
  };
  const Search searches[] = {
      {"a key and reference below the range",
       [&](NxPositionSpec* q) {
         Strings k({Key(5)});
         return world.service->SearchData(member, q, k.get(), Ref(5));
       },
       1},
      {"a key above the range",
       [&](NxPositionSpec* q) {
         Strings k({Key(25)});
         NxRef found;
         return world.service->SearchKey(member, q, k.get(), found);
       },
       -1},
      {"an operator below the range",
       [&](NxPositionSpec* q) {
         i32 value = 3;
         ValueSearch search(NxLONG_T, &value, NxCMP_GTE);
         NxRef found;
         return world.service->SearchKey(member, q, search.get(), found);
       },
       1},
  };
  for (const Search& c : searches) {
    SCOPED_TRACE(c.name);
    NxPositionSpec* q = Ranged(10, NxCMP_GTE, 20, NxCMP_LTE);
    ASSERT_EQ(At(q, 0, NxSTART), 10);
    ASSERT_EQ(c.place(q), 0);
    EXPECT_EQ(At(q, c.count, NxCURRENT), ERR_NX_RANGE);
  }
}

// Keys with several data: steps within a key strictly inside the range
// compare with no bound, while the data of a bound's own key are compared
// one by one, also data stored beside the bound's entry after the range
// was placed.
TEST_F(ServicePosition, DataStoredBesideABoundsEntryStayOutsideWhileTheKeysInsideWalkOn) {
  for (u32 object : {1, 2, 3}) ASSERT_EQ(Insert(10, object), 0);
  for (u32 object : {5, 6, 7, 8}) ASSERT_EQ(Insert(15, object), 0);
  for (u32 object : {11, 13, 15}) ASSERT_EQ(Insert(20, object), 0);
  for (u32 object : {21, 22}) ASSERT_EQ(Insert(30, object), 0);
  using Entry = std::pair<i32, u32>;
  auto entryOf = [](const SeekOut& out) {
    NxRef ref;
    (void)LookupTypes().Load(NxREF_T, &ref, out.Data().data(), NX_FORMAT_RECORD, 1);
    return Entry(KeyOf(out.Key()), RefNumber(ref));
  };
  auto walk = [&](NxPositionSpec* p, int direction) {
    std::vector<Entry> seen;
    SeekOut out;
    int rc = Seek(p, 0, direction > 0 ? NxSTART : NxEND, out);
    while (rc == 0) {
      seen.push_back(entryOf(out));
      rc = Seek(p, direction, NxCURRENT, out);
    }
    EXPECT_EQ(rc, ERR_NX_RANGE);
    return seen;
  };
  NxPositionSpec* p = Ranged(10, NxCMP_GTE, 20, NxCMP_LTE);
  const std::vector<Entry> before = {{10, 1}, {10, 2}, {10, 3}, {15, 5}, {15, 6},
                                     {15, 7}, {15, 8}, {20, 11}, {20, 13}, {20, 15}};
  EXPECT_EQ(walk(p, 1), before);
  EXPECT_EQ(walk(p, -1), std::vector<Entry>(before.rbegin(), before.rend()));
  // Beside the bounds' entries, and among the data inside.
  for (const Entry& added : std::vector<Entry>{{10, 0}, {20, 16}, {20, 12}, {15, 4}, {15, 9}}) {
    ASSERT_EQ(Insert(added.first, added.second), 0);
  }
  const std::vector<Entry> after = {{10, 1}, {10, 2}, {10, 3}, {15, 4},  {15, 5},  {15, 6},
                                    {15, 7}, {15, 8}, {15, 9}, {20, 11}, {20, 12}, {20, 13}, {20, 15}};
  EXPECT_EQ(walk(p, 1), after);
  EXPECT_EQ(walk(p, -1), std::vector<Entry>(after.rbegin(), after.rend()));
  // Turning round inside a key strictly inside, and at each bound's key.
  SeekOut out;
  ASSERT_EQ(Seek(p, 0, NxSTART, out), 0);
  ASSERT_EQ(Seek(p, 5, NxCURRENT, out), 0);
  EXPECT_EQ(entryOf(out), Entry(15, 6));
  ASSERT_EQ(Seek(p, -2, NxCURRENT, out), 0);
  EXPECT_EQ(entryOf(out), Entry(15, 4));
  EXPECT_EQ(Seek(p, -4, NxCURRENT, out), ERR_NX_RANGE) << "below the lower bound's entry";
  ASSERT_EQ(Seek(p, 0, NxCURRENT, out), 0);
  EXPECT_EQ(entryOf(out), Entry(15, 4));
  ASSERT_EQ(Seek(p, 9, NxCURRENT, out), 0);
  EXPECT_EQ(entryOf(out), Entry(20, 15));
  EXPECT_EQ(Seek(p, 1, NxCURRENT, out), ERR_NX_RANGE) << "the datum stored behind the upper bound's";
}

// The transaction's own entries at and beyond the bounds: the walk
// delivers the ones inside, in both directions, and stops at the others.
TEST_F(ServicePosition, ARangeWalksTheTransactionsOwnEntriesUpToItsBounds) {
  Fill({8, 10, 12, 14, 16});
  TestResource mine(&world.base);
  mine.SetShadow(1);
  mine.SetLevel(1);
  world.base.current = &mine;
  for (const auto& [key, object] : std::vector<std::pair<i32, u32>>{{9, 9}, {10, 100}, {13, 13}, {14, 1}, {15, 15}}) {
    ASSERT_EQ(Insert(key, object), 0) << key;
  }
  NxPositionSpec* p = Ranged(10, NxCMP_GTE, 14, NxCMP_LTE);
  EXPECT_EQ(Walked(p), (std::vector<i32>{10, 10, 12, 13, 14, 14}));
  std::vector<i32> back;
  int key = At(p, 0, NxEND);
  while (key >= 0) {
    back.push_back(key);
    key = At(p, -1, NxCURRENT);
  }
  EXPECT_EQ(key, ERR_NX_RANGE);
  EXPECT_EQ(back, (std::vector<i32>{14, 14, 13, 12, 10, 10}));
  EXPECT_EQ(At(p, 0, NxCURRENT), 10);
  world.base.current = nullptr;
  EXPECT_EQ(world.service->DeleteTransaction(&mine), 0);
}

// A walk parked inside a range whose index then loses every entry (in the
// file, or in the walker's own transaction) finds the range's end in
// either direction, and finds entries again once some return.
TEST_F(ServicePosition, ARangeWalkOverAnEmptiedIndexEndsAndFindsEntriesThatReturn) {
  const std::vector<i32> keys{8, 10, 12, 14};
  InFileAndInOwnTransaction(keys, [&] {
    NxPositionSpec* p = Ranged(9, NxCMP_GTE, 13, NxCMP_LTE);
    ASSERT_EQ(At(p, 0, NxSTART), 10);
    for (i32 k : keys) ASSERT_EQ(Erase(k), 0) << k;
    EXPECT_EQ(At(p, 1, NxCURRENT), ERR_NX_RANGE);
    EXPECT_EQ(At(p, -1, NxCURRENT), ERR_NX_RANGE);
    EXPECT_EQ(At(p, 0, NxSTART), ERR_NX_RANGE);
    ASSERT_EQ(Insert(12, 12), 0);
    EXPECT_EQ(At(p, 0, NxSTART), 12);
    EXPECT_EQ(At(p, 1, NxCURRENT), ERR_NX_RANGE);
  });
}

// The bounds of a range stand on entries; once those are deleted (in the
// file, or by the walker's transaction) the range still selects the keys
// between them, walked from either end, and a walk whose own entry is
// deleted goes on from where that entry was.
TEST_F(ServicePosition, ARangeWhoseBoundsEntriesAreDeletedSelectsTheKeysBetweenThem) {
  InFileAndInOwnTransaction({8, 10, 11, 12, 13, 14}, [&] {
    NxPositionSpec* p = Ranged(9, NxCMP_GTE, 13, NxCMP_LT);
    ASSERT_EQ(Walked(p), (std::vector<i32>{10, 11, 12}));
    ASSERT_EQ(Erase(10), 0);
    ASSERT_EQ(Erase(12), 0);
    EXPECT_EQ(Walked(p), (std::vector<i32>{11}));
    EXPECT_EQ(At(p, 0, NxEND), 11);
    EXPECT_EQ(At(p, -1, NxCURRENT), ERR_NX_RANGE);
    ASSERT_EQ(Insert(12, 12), 0);
    ASSERT_EQ(At(p, 0, NxSTART), 11);
    ASSERT_EQ(Erase(11), 0);  // the entry the walk stands on
    EXPECT_EQ(At(p, 1, NxCURRENT), 12);
    EXPECT_EQ(At(p, 1, NxCURRENT), ERR_NX_RANGE);
    EXPECT_EQ(At(p, -1, NxCURRENT), ERR_NX_RANGE) << "nothing below 12 is left in the range";
  });
}

// Walks by single steps, with the entries they reach as (key, object).
class ServiceWalk : public ServicePosition {
 protected:
  using Entry = std::pair<i32, u32>;  // key, object

  // The entry reached, or the seek's code as the key; on the extent the
  // object id's number, with 0. With kept set, a step of one goes to
  // StepKept first, as the local bucket's steps do, and to Seek only where
  // StepKept declines.
  Entry Step(NxPositionSpec* position, int count, NxSeekMode mode) {
    NxIndexSpec* spec = extent ? surrogate : member;
    const bool stepOfOne = mode == NxCURRENT && (count == 1 || count == -1);
    if (runs) {
      // As the extent's walk does: a step the run answers while it stands,
      // otherwise the run is settled first and the step goes its way.
      Run& run = runs_[position];
      if (stepOfOne && count == run.direction && run.taken < run.count && RunStands(spec, position, run)) {
        const u8* entry = run.stored + run.taken * kRunStride;
        ++run.taken;
        ++runSteps;
        if (extent) {
          // The extent's entry: key and datum lengths, the object id, the
          // class id.
          EXPECT_EQ(entry[1], StoredClid(120).size());
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry) + 2 + entry[0], entry[1]), StoredClid(120));
          NxObjId oid;
          (void)LookupTypes().Load(NxOBJID_T, &oid, entry + 2, 1, 1);
          return {static_cast<i32>(oid.L), 0};
        }
        NxRef ref;
        (void)LookupTypes().Load(NxREF_T, &ref, entry, 1, 1);
        return {run.key, RefNumber(ref)};
      }
      if (run.taken > 0) {
        EXPECT_EQ(world.service->StepAlongRun(spec, position, run.direction * run.taken), 0);
      }
      run = Run{};
    }
    const Entry reached = StepOnce(position, count, mode, spec);
    if (runs && stepOfOne && reached.first >= 0) {
      Run& run = runs_[position];
      run.ahead = world.service->KeptRun(spec, position, count, run.stored, kRunStride, kRunRoom);
      EXPECT_GE(run.ahead, 0);
      run.count = std::min(run.ahead, kRunRoom);
      run.direction = count;
      run.key = reached.first;  // a run stays among the data of one key
      if (guarded && run.count > 0) TakeGuard(spec, position, run);
    }
    return reached;
  }
  Entry StepOnce(NxPositionSpec* position, int count, NxSeekMode mode, NxIndexSpec* spec) {
    std::string key, data;
    bool answered = false;
    if (kept && mode == NxCURRENT && (count == 1 || count == -1)) {
      char keyBytes[255], dataBytes[255];
      u32 keyLength = sizeof keyBytes, dataLength = sizeof dataBytes;
      if (world.service->StepKept(spec, position, count, keyBytes, keyLength, dataBytes, dataLength) == 0) {
        ++keptSteps;
        answered = true;
        key.assign(keyBytes, keyLength);
        data.assign(dataBytes, dataLength);
      }
    }
    if (!answered) {
      SeekOut out;
      const int rc = Seek(position, count, mode, out, spec);
      if (rc != 0) return {rc, 0};
      key = out.Key();
      data = out.Data();
    }
    if (extent) {
      NxObjId oid;
      (void)LookupTypes().Load(NxOBJID_T, &oid, key.data(), 1, 1);
      return {static_cast<i32>(oid.L), 0};
    }
    NxRef ref;
    (void)LookupTypes().Load(NxREF_T, &ref, data.data(), 1, 1);
    const Entry reached{KeyOf(key), RefNumber(ref)};
    if (answered && mode == NxCURRENT && lastKey && *lastKey != reached.first) ++keptCrossings;
    lastKey = reached.first;
    return reached;
  }
  // A position of the current transaction placed on `at` by single steps
  // from one end (of the range, when one is set).
  NxPositionSpec* PlacedOn(Entry at, bool forward) {
    NxPositionSpec* p = extent  ? NewPosition(surrogate, 0)
                        : range ? Ranged(range->low, NxCMP_GTE, range->high, NxCMP_LTE)
                                : NewPosition(member);
    runs_.erase(p);  // a new position at an address an old one had
    Entry e = Step(p, 0, forward ? NxSTART : NxEND);
    while (e.first >= 0 && e != at) e = Step(p, forward ? 1 : -1, NxCURRENT);
    EXPECT_EQ(e, at);
    return p;
  }
  // The rest of the walk, one step at a time, up to the end it runs off.
  std::vector<Entry> Rest(NxPositionSpec* position, bool forward) {
    std::vector<Entry> walked;
    for (Entry e = Step(position, forward ? 1 : -1, NxCURRENT); e.first >= 0;
         e = Step(position, forward ? 1 : -1, NxCURRENT)) {
      walked.push_back(e);
    }
    return walked;
  }
  // What the entries hold beyond `place` in the direction, inside the
  // range when one is set.
  std::vector<Entry> Beyond(const std::set<Entry>& entries, Entry place, bool forward) const {
    std::vector<Entry> out;
    if (forward) {
      out.assign(entries.upper_bound(place), entries.end());
    } else {
      out.assign(std::make_reverse_iterator(entries.lower_bound(place)), entries.rend());
    }
    if (range) {
      std::erase_if(out, [&](const Entry& e) { return e.first < range->low || e.first > range->high; });
    }
    return out;
  }
  // Two walkers placed alike in transactions of the shadow form: the one
  // whose transaction `change` changes walks `changed` beyond `place`, the
  // other what is stored.
  template <class Placed, class Change>
  void ExpectShadowFormWalkersSeeTheirOwnViews(Placed placed, Change change, const std::set<Entry>& changed,
                                               Entry place, bool forward) {
    SCOPED_TRACE("shadow form");
    TestResource mine(&world.base), other(&world.base);
    for (TestResource* r : {&mine, &other}) {
      r->SetShadow(1);
      r->SetLevel(1);
    }
    world.base.current = &other;
    NxPositionSpec* theirs = placed(forward);
    world.base.current = &mine;
    NxPositionSpec* own = placed(forward);
    change(false);
    EXPECT_EQ(Rest(own, forward), Beyond(changed, place, forward));
    world.base.current = &other;
    EXPECT_EQ(Rest(theirs, forward), Beyond(model, place, forward));
    world.base.current = nullptr;
    EXPECT_EQ(world.service->DeleteTransaction(&mine), 0);
    Delete(own);
    Delete(theirs);
  }
  // A walker of the direct form, whose changes go to the file at once,
  // walks the changes `change` makes: `changed` beyond `place`; they are
  // taken back afterwards.
  template <class Placed, class Change>
  void ExpectTheDirectFormWalksItsChanges(Placed placed, Change change, const std::set<Entry>& changed, Entry place,
                                          bool forward) {
    SCOPED_TRACE("direct form");
    TestResource mine(&world.base);
    mine.SetShadow(0);
    mine.SetLevel(1);
    world.base.current = &mine;
    NxPositionSpec* own = placed(forward);
    change(false);
    EXPECT_EQ(Rest(own, forward), Beyond(changed, place, forward));
    change(true);
    world.base.current = nullptr;
    Delete(own);
  }
  int DeleteDatum(i32 key, u32 object) {
    Strings k({Key(key)}), d({StoredRef(Ref(object))});
    return world.service->DeleteData(member, k.get(), d.get());
  }

  std::set<Entry> model;
  // The walks go through the extent (the surrogate index) instead of the
  // member index.
  bool extent = false;
  // Walks of the member index go inside the keys low to high (both
  // included) when set.
  struct KeyRange {
    i32 low, high;
  };
  std::optional<KeyRange> range;
  // The body run with every step through Seek, then with the steps of one
  // through StepKept first: the same walks either way, and the kept route
  // answers some of them.
  // Last, with the steps through StepKept, each step that a run answers
  // taken from it, as the extent's walk takes them: the same walks again,
  // runs answering some steps of a member index and of the extent.
  // Last again with each run standing by the word RunGuard gives while it
  // holds, as the extent's walk checks its runs: the same walks, the word
  // answering some of the checks.
  void BySeekAndByKeptSteps(const std::function<void()>& body) {
    const char* const routes[] = {"steps through Seek", "steps through StepKept", "steps through runs",
                                  "steps through runs standing by their words"};
    for (const int route : {0, 1, 2, 3}) {
      SCOPED_TRACE(routes[route]);
      kept = route != 0;
      runs = route >= 2;
      guarded = route == 3;
      keptSteps = keptCrossings = runSteps = guardSteps = 0;
      runs_.clear();
      // A run is stamped for a reading resource only: the walkers outside
      // any transaction read at level 0 of one here.
      TestResource reader(&world.base);
      reader.SetLevel(0);
      const bool outside = world.base.current == nullptr;
      if (guarded && outside) world.base.current = &reader;
      body();
      if (guarded && outside) world.base.current = nullptr;
      // With runs, a run may answer every step StepKept would.
      if (kept && !runs) {
        EXPECT_GT(keptSteps, 0) << "StepKept answered no step";
      }
      if (runs) {
        EXPECT_GT(runSteps, 0) << "no run answered a step";
      }
      if (guarded) {
        EXPECT_GT(guardSteps, 0) << "no word answered a check";
      }
    }
    kept = runs = guarded = false;
    runs_.clear();
  }
  // Steps of one try StepKept first; keptSteps counts those it answered,
  // keptCrossings those of them that reached another key of the member
  // index than the entry before.
  bool kept = false;
  int keptSteps = 0;
  int keptCrossings = 0;
  std::optional<i32> lastKey;
  // Steps of one try a run of the position first (KeptRun, StepAlongRun);
  // runSteps counts those it answered.
  static constexpr u32 kRunStride = 16;
  static constexpr int kRunRoom = 34;
  struct Run {
    u8 stored[kRunRoom * kRunStride] = {};
    int ahead = 0, count = 0, taken = 0, direction = 0;
    i32 key = 0;
    // With guarded: the run's word and its value, and the resource current
    // at the count with its level and form.
    const std::atomic<u64>* guard = nullptr;
    u64 guardValue = 0;
    const NxTransactionResource* resource = nullptr;
    i32 level = 0;
    u16 shadow = 0;
  };
  bool runs = false;
  bool guarded = false;
  int runSteps = 0;
  int guardSteps = 0;
  std::map<NxPositionSpec*, Run> runs_;
  // Whether the run stands for the next step: with guarded set, while its
  // word and the current resource stand as they were (guardSteps counts
  // those), otherwise as KeptRun counts it again.
  bool RunStands(NxIndexSpec* spec, NxPositionSpec* position, Run& run) {
    if (guarded && run.guard != nullptr && run.guard->load() == run.guardValue &&
        run.resource == world.base.CurrentTransactionResource() && run.resource->GetLevel() == run.level &&
        run.resource->IsShadow() == run.shadow) {
      ++guardSteps;
      return true;
    }
    if (world.service->KeptRun(spec, position, run.direction, nullptr, kRunStride, 0) != run.ahead) return false;
    if (guarded) TakeGuard(spec, position, run);
    return true;
  }
  void TakeGuard(NxIndexSpec* spec, NxPositionSpec* position, Run& run) {
    run.guard = world.service->RunGuard(spec, position, run.guardValue);
    run.resource = world.base.CurrentTransactionResource();
    if (run.resource == nullptr) {
      run.guard = nullptr;
      return;
    }
    run.level = run.resource->GetLevel();
    run.shadow = run.resource->IsShadow();
  }
};

// Walks through the data of key 5 (objects 10, 20, ..., 600, more than a
// duplicate node holds) between keys 4 and 6.
class ServiceDataWalk : public ServiceWalk {
 protected:
  static constexpr i32 kKey = 5;

  void SetUp() override {
    ServicePosition::SetUp();
    ASSERT_EQ(Insert(4, 1), 0);
    ASSERT_EQ(Insert(6, 1), 0);
    for (u32 n = 10; n <= 600; n += 10) {
      ASSERT_EQ(Insert(kKey, n), 0) << n;
      model.insert({kKey, n});
    }
    model.insert({4, 1});
    model.insert({6, 1});
  }
  NxPositionSpec* PlacedOn(u32 at, bool forward) { return ServiceWalk::PlacedOn({kKey, at}, forward); }
  std::vector<Entry> Beyond(const std::set<Entry>& entries, u32 at, bool forward) const {
    return ServiceWalk::Beyond(entries, {kKey, at}, forward);
  }
  // The walks of a test: a position without a range, and ranges whose
  // bounds lie on the keys beside key 5 or on key 5 itself (a walk among
  // its data towards a bound on its own key compares with that bound at
  // every step; towards a bound on another key it does not).
  struct Walk {
    const char* name;
    std::optional<KeyRange> range;
  };
  static constexpr Walk kWalks[] = {
      {"no range", std::nullopt},
      {"in 4 to 6", KeyRange{4, 6}},
      {"in 4 to 5", KeyRange{4, 5}},
      {"in 5 to 6", KeyRange{5, 6}},
  };
};

// Each step among a key's data comes from what the walk kept of the node it
// read last, as long as nothing changed: changes made between two steps
// (inserts and deletes beside the place, the entry the walk stands on
// deleted, its node split) are walked as they stand, forwards and
// backwards, by a position alone and inside ranges, by a walker outside any
// transaction and by one inside a transaction of the direct form that
// makes the changes itself.
TEST_F(ServiceDataWalk, StepsAmongAKeysDataSeeWhatChangedBetweenThem) {
  std::vector<u32> splitting;  // enough beside 100 to overflow its node
  for (u32 n = 101; n < 140; ++n) {
    if (n % 10 != 0) splitting.push_back(n);
  }
  struct Case {
    const char* name;
    std::vector<u32> inserted, deleted;
  };
  const Case cases[] = {
      {"data inserted on both sides of the place", {105, 95}, {}},
      {"the data on both sides deleted", {}, {110, 90}},
      {"the entry the walk stands on deleted", {}, {100}},
      {"the node split beside the place", splitting, {}},
      {"inserts and deletes together", {115, 85}, {110, 120, 90}},
  };
  TestResource direct(&world.base);
  direct.SetShadow(0);
  direct.SetLevel(1);
  BySeekAndByKeptSteps([&] {
    for (TestResource* walker : {static_cast<TestResource*>(nullptr), &direct}) {
      world.base.current = walker;
      for (const Walk& w : kWalks) {
        range = w.range;
        for (const Case& c : cases) {
          for (const bool forward : {true, false}) {
            for (const bool backLast : {true, false}) {
              SCOPED_TRACE(std::string(walker != nullptr ? "in a transaction, " : "") + w.name + ", " + c.name +
                           (forward ? ", forwards" : ", backwards") + (backLast ? "" : ", last step the walk's way"));
              std::set<Entry> expected = model;
              NxPositionSpec* p = PlacedOn(100, forward);
              // A step on and back, or back and on: the walk has read the node
              // and stands on 100, its last step one way or the other.
              const int way = forward == backLast ? 1 : -1;
              const u32 beside = (way > 0) ? 110u : 90u;
              ASSERT_EQ(Step(p, way, NxCURRENT), (Entry{kKey, beside}));
              ASSERT_EQ(Step(p, -way, NxCURRENT), (Entry{kKey, 100}));
              for (u32 n : c.inserted) {
                ASSERT_EQ(Insert(kKey, n), 0) << n;
                expected.insert({kKey, n});
              }
              for (u32 n : c.deleted) {
                ASSERT_EQ(DeleteDatum(kKey, n), 0) << n;
                expected.erase({kKey, n});
              }
              EXPECT_EQ(Rest(p, forward), Beyond(expected, 100, forward));
              Delete(p);
              // Back to the stored data for the next case.
              for (u32 n : c.inserted) ASSERT_EQ(DeleteDatum(kKey, n), 0) << n;
              for (u32 n : c.deleted) ASSERT_EQ(Insert(kKey, n), 0) << n;
            }
          }
        }
      }
    }
    world.base.current = nullptr;
  });
}

// The data kept by a walk are the index file's: changes of the walker's own
// transaction are walked among them, another transaction's are not; a
// walker of the direct form, whose changes go to the file at once, walks
// them too. By a position alone and inside ranges.
TEST_F(ServiceDataWalk, StepsAmongAKeysDataSeeTheViewOfTheWalkersTransaction) {
  std::set<Entry> changed = model;
  changed.insert({{kKey, 105}, {kKey, 95}});
  changed.erase({kKey, 110});
  changed.erase({kKey, 90});
  auto change = [&](bool undo) {
    for (const u32 n : {105u, 95u}) ASSERT_EQ(undo ? DeleteDatum(kKey, n) : Insert(kKey, n), 0) << n;
    for (const u32 n : {110u, 90u}) ASSERT_EQ(undo ? Insert(kKey, n) : DeleteDatum(kKey, n), 0) << n;
  };
  BySeekAndByKeptSteps([&] {
    for (const Walk& w : kWalks) {
      range = w.range;
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(std::string(w.name) + (forward ? ", forwards" : ", backwards"));
        ExpectShadowFormWalkersSeeTheirOwnViews([&](bool f) { return PlacedOn(100, f); }, change, changed, Entry{kKey, 100}, forward);
        {
          // The changes are made first; the walk then reaches its place in
          // a transaction without changes and goes on in the one that made
          // them, with nothing changed between its last two steps.
          SCOPED_TRACE("placed in one transaction, walked on in another");
          TestResource mine(&world.base), other(&world.base);
          for (TestResource* r : {&mine, &other}) {
            r->SetShadow(1);
            r->SetLevel(1);
          }
          world.base.current = &mine;
          change(false);
          world.base.current = &other;
          NxPositionSpec* p = PlacedOn(100, forward);
          world.base.current = &mine;
          EXPECT_EQ(Rest(p, forward), Beyond(changed, 100, forward));
          world.base.current = nullptr;
          EXPECT_EQ(world.service->DeleteTransaction(&mine), 0);
          Delete(p);
        }
        ExpectTheDirectFormWalksItsChanges([&](bool f) { return PlacedOn(100, f); }, change, changed, Entry{kKey, 100}, forward);
      }
    }
  });
}

// New bounds set between two steps among a key's data hold from the next
// step on, though nothing of the index changed: bounds beyond the place in
// the walk's direction leave no step, bounds around it the rest inside
// them.
TEST_F(ServiceDataWalk, NewBoundsSetBetweenStepsAmongAKeysDataHoldFromTheNextStep) {
  struct Case {
    const char* name;
    i32 low, high;
    bool forward, inside;
  };
  const Case cases[] = {
      {"above the place, forwards", 6, 6, true, false},
      {"below the place, backwards", 4, 4, false, false},
      {"around the place, forwards", 5, 6, true, true},
      {"around the place, backwards", 4, 5, false, true},
  };
  // Through Seek alone, then through runs: each walk reaches the place by
  // steps a run answers, and the first step after the new bounds finds the
  // run counted under the old ones (StepKept itself has no step to answer
  // here: the steps after the bounds compare with them).
  for (const bool byRuns : {false, true}) {
    SCOPED_TRACE(byRuns ? "steps through runs" : "steps through Seek");
    kept = runs = byRuns;
    runs_.clear();
    runSteps = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      range = KeyRange{4, 6};
      NxPositionSpec* p = PlacedOn(100, c.forward);  // its last step the walk's way
      i32 low = c.low, high = c.high;
      ValueSearch lower(NxLONG_T, &low, NxCMP_GTE), upper(NxLONG_T, &high, NxCMP_LTE);
      ASSERT_EQ(world.service->SelectRange(member, p, lower.get(), upper.get()), 0);
      range = KeyRange{c.low, c.high};
      EXPECT_EQ(Rest(p, c.forward), c.inside ? Beyond(model, 100, c.forward) : std::vector<Entry>{});
      Delete(p);
    }
    range.reset();
    if (byRuns) {
      EXPECT_GT(runSteps, 0) << "no run answered a step";
    }
  }
  kept = runs = false;
  runs_.clear();
}

// The extent of objects 10, 20, ..., 3000: more keys than a leaf holds, so
// walks cross leaves as well as step inside one.
class ServiceKeyWalk : public ServiceWalk {
 protected:
  void SetUp() override {
    ServicePosition::SetUp();
    extent = true;
    for (u32 n = 10; n <= 3000; n += 10) {
      ASSERT_EQ(Store(n), 0) << n;
      model.insert({static_cast<i32>(n), 0});
    }
  }
  int Store(u32 n) {
    Strings k({StoredOid(n)}), d({StoredClid(120)});
    return world.service->InsertData(surrogate, k.get(), d.get());
  }
  int Erase(u32 n) {
    Strings k({StoredOid(n)}), d({StoredClid(120)});
    return world.service->DeleteData(surrogate, k.get(), d.get());
  }
};

// A step from key to key comes from what the walk kept of the leaf it read
// last, as long as nothing changed: changes made between two steps (keys
// inserted and deleted beside the place, the key the walk stands on
// deleted, the leaf split) are walked as they stand, forwards and
// backwards.
TEST_F(ServiceKeyWalk, StepsAmongALeafsKeysSeeWhatChangedBetweenThem) {
  std::vector<u32> splitting;  // enough beside 1000 to overflow its leaf
  for (u32 n = 1001; n < 1100; ++n) {
    if (n % 10 != 0) splitting.push_back(n);
  }
  struct Case {
    const char* name;
    std::vector<u32> inserted, deleted;
  };
  const Case cases[] = {
      {"keys inserted on both sides of the place", {1005, 995}, {}},
      {"the keys on both sides deleted", {}, {1010, 990}},
      {"the key the walk stands on deleted", {}, {1000}},
      {"the leaf split beside the place", splitting, {}},
      {"inserts and deletes together", {1015, 985}, {1010, 1020, 990}},
  };
  const Entry place{1000, 0};
  BySeekAndByKeptSteps([&] {
    for (const Case& c : cases) {
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (forward ? ", forwards" : ", backwards"));
        std::set<Entry> expected = model;
        // Its last step onto 1000 read the leaf and kept what lies beyond.
        NxPositionSpec* p = PlacedOn(place, forward);
        for (u32 n : c.inserted) {
          ASSERT_EQ(Store(n), 0) << n;
          expected.insert({static_cast<i32>(n), 0});
        }
        for (u32 n : c.deleted) {
          ASSERT_EQ(Erase(n), 0) << n;
          expected.erase({static_cast<i32>(n), 0});
        }
        EXPECT_EQ(Rest(p, forward), Beyond(expected, place, forward));
        Delete(p);
        // Back to the stored keys for the next case.
        for (u32 n : c.inserted) ASSERT_EQ(Erase(n), 0) << n;
        for (u32 n : c.deleted) ASSERT_EQ(Store(n), 0) << n;
      }
    }
  });
}

// The entries kept by an extent walk are the index file's: keys the
// walker's own transaction added or deleted are walked among them, another
// transaction's are not; a walker of the direct form walks its changes too.
// Each walk first steps along what it kept, then meets the changes, so a
// run the walk held when they came is settled where its steps left it.
TEST_F(ServiceKeyWalk, StepsAmongALeafsKeysSeeTheViewOfTheWalkersTransaction) {
  std::set<Entry> changed = model;
  changed.insert({{1005, 0}, {995, 0}});
  changed.erase({1010, 0});
  changed.erase({990, 0});
  auto change = [&](bool undo) {
    for (const u32 n : {1005u, 995u}) ASSERT_EQ(undo ? Erase(n) : Store(n), 0) << n;
    for (const u32 n : {1010u, 990u}) ASSERT_EQ(undo ? Store(n) : Erase(n), 0) << n;
  };
  const Entry start{900, 0}, place{1000, 0};
  // Placed on 900, then steps along the kept keys onto 1000.
  auto placed = [&](bool forward) {
    const Entry from = forward ? start : Entry{1100, 0};
    NxPositionSpec* p = PlacedOn(from, forward);
    Entry e = from;
    while (e.first >= 0 && e != place) e = Step(p, forward ? 1 : -1, NxCURRENT);
    EXPECT_EQ(e, place);
    return p;
  };
  BySeekAndByKeptSteps([&] {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forwards" : "backwards");
      ExpectShadowFormWalkersSeeTheirOwnViews(placed, change, changed, place, forward);
      ExpectTheDirectFormWalksItsChanges(placed, change, changed, place, forward);
    }
  });
}

// Keys 10, 20, ..., 90 of one to forty data each (objects key * 100 + 2j):
// single data, short lists, and lists longer than a duplicate node holds.
// Data and keys added between two steps go between the stored ones, never
// beside a range bound's entry (those stay outside a range selected before).
class ServiceCrossWalk : public ServiceWalk {
 protected:
  static constexpr std::pair<i32, u32> kKeys[] = {{10, 1}, {20, 3},  {30, 40}, {40, 1}, {50, 5},
                                                  {60, 36}, {70, 2}, {80, 1},  {90, 4}};
  void SetUp() override {
    ServicePosition::SetUp();
    for (const auto& [key, count] : kKeys) {
      for (u32 j = 0; j < count; ++j) {
        ASSERT_EQ(Add(key, static_cast<u32>(key) * 100 + 2 * j), 0) << key << " " << j;
      }
    }
  }
  int Add(i32 key, u32 object) {
    const int rc = Insert(key, object);
    if (rc == 0) model.insert({key, object});
    return rc;
  }
  int Remove(i32 key, u32 object) {
    const int rc = DeleteDatum(key, object);
    if (rc == 0) model.erase({key, object});
    return rc;
  }
};

// A step off the last datum of a key (the first, backwards) goes on to the
// next key's first (last) datum from what the walk kept of the leaf and of
// the key's node, as long as nothing changed and the next key lies inside
// the range: changes made between two steps (data added to the next keys,
// lists grown past a node, the next keys deleted, a new key between) are
// walked as they stand, and the walk stops at the range's bounds, whether
// they lie keys away or on the keys beside the place, forwards and
// backwards.
TEST_F(ServiceCrossWalk, StepsAcrossKeysSeeWhatChangedBetweenThemAndStopAtTheBounds) {
  struct Change {
    i32 key;
    u32 object;
  };
  struct Case {
    const char* name;
    std::vector<Change> added, removed;
  };
  std::vector<Change> grown;  // key 40's single datum becomes a list of two nodes
  for (u32 j = 0; j < 39; ++j) grown.push_back({40, 4001 + 2 * j});
  const Case cases[] = {
      {"nothing changed", {}, {}},
      {"data added to the keys beside the place", {{40, 4001}, {60, 6001}, {60, 6069}}, {}},
      {"a single datum grown to a list past a node", grown, {}},
      {"the keys beside the place deleted", {}, {{40, 4000}, {60, 6000}, {60, 6002}}},
      {"new keys between the place's key and the next", {{45, 4500}, {55, 5500}, {55, 5502}}, {}},
      {"the place's key's own data added and its last deleted", {{50, 5001}, {50, 5007}}, {{50, 5008}}},
  };
  struct RangeCase {
    const char* name;
    std::optional<KeyRange> range;
    bool keysStrictlyInside;  // stored keys beside the place's, strictly inside the bounds' keys
  };
  const RangeCase walks[] = {
      {"no range", std::nullopt, true},       {"in 20 to 80", KeyRange{20, 80}, true},
      {"in 40 to 60", KeyRange{40, 60}, false}, {"in 35 to 65", KeyRange{35, 65}, false},
      {"in 50 to 50", KeyRange{50, 50}, false},
  };
  const Entry place{50, 5004};
  BySeekAndByKeptSteps([&] {
    for (const RangeCase& w : walks) {
      range = w.range;
      for (const Case& c : cases) {
        for (const bool forward : {true, false}) {
          SCOPED_TRACE(std::string(w.name) + ", " + c.name + (forward ? ", forwards" : ", backwards"));
          const int crossingsBefore = keptCrossings;
          NxPositionSpec* p = PlacedOn(place, forward);
          const std::set<Entry> stored = model;
          for (const Change& a : c.added) ASSERT_EQ(Add(a.key, a.object), 0) << a.key << " " << a.object;
          for (const Change& r : c.removed) ASSERT_EQ(Remove(r.key, r.object), 0) << r.key << " " << r.object;
          const std::set<Entry> expected = model;
          EXPECT_EQ(Rest(p, forward), Beyond(expected, place, forward));
          // Without a change the kept steps answer crossings onto keys
          // strictly inside the bounds' keys.
          if (kept && c.added.empty() && c.removed.empty() && w.keysStrictlyInside) {
            EXPECT_GT(keptCrossings, crossingsBefore);
          }
          Delete(p);
          for (const Change& a : c.added) ASSERT_EQ(Remove(a.key, a.object), 0);
          for (const Change& r : c.removed) ASSERT_EQ(Add(r.key, r.object), 0);
          ASSERT_EQ(model, stored);
        }
      }
    }
  });
}

TEST_F(ServicePosition, RangesRefuseWhatTheyCannotSelectAndFiltersCheckTheirBounds) {
  Fill({5, 10, 15, 20});
  i32 ten = 10;
  ValueSearch bound(NxLONG_T, &ten, NxCMP_GTE);
  NxPositionSpec* plain = NewPosition(member);
  EXPECT_EQ(world.service->SelectRange(member, plain, bound.get(), nullptr), ERR_NX_ILLEGAL_PARAMETER);
  NxPositionSpec* ranged = NewPosition(member);
  Local(ranged)->filter = new NxSelectRangeData(Local(ranged));
  EXPECT_EQ(world.service->SelectRange(member, ranged, nullptr, nullptr), ERR_NX_POSITION_SPEC_INVALID);
  ForeignCursor foreign;
  EXPECT_EQ(world.service->SelectRange(member, &foreign, bound.get(), nullptr), ERR_NX_POSITION_SPEC_INVALID);

  NxPositionSpec* range = Ranged(10, NxCMP_GTE, 15, NxCMP_LTE);
  const NxBaseFilterData* filter = Local(range)->filter;
  NxPositionSpec* probe = NewPosition(member);
  struct Case {
    int entry;
    int expected;
  };
  const Case cases[] = {{0, ERR_NX_RANGE}, {1, 0}, {2, 0}, {3, ERR_NX_RANGE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_GE(At(probe, c.entry, NxSTART), 0);
    EXPECT_EQ(world.service->CheckFilter(filter, probe), c.expected);
  }
  EXPECT_EQ(world.service->CheckFilter(nullptr, probe), ERR_NX_ILLEGAL_USE);
  NxFilterData query;
  EXPECT_EQ(world.service->CheckFilter(&query, probe), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(world.service->CheckFilter(filter, &foreign), ERR_NX_POSITION_SPEC_INVALID);
  // Selecting again replaces the old bounds.
  i32 five = 5;
  ValueSearch all(NxLONG_T, &five, NxCMP_GTE);
  ASSERT_EQ(world.service->SelectRange(member, range, all.get(), nullptr), 0);
  EXPECT_EQ(At(range, 0, NxSTART), 5);
  EXPECT_EQ(At(range, 0, NxEND), 20);
}

TEST_F(ServicePosition, AnAssignedPositionIsAnIndependentCopy) {
  Fill({5, 10, 15, 20});
  NxPositionSpec* source = Ranged(10, NxCMP_GTE, 0, 0);
  ASSERT_EQ(At(source, 1, NxSTART), 15);
  NxPositionSpec* target = Ranged(5, NxCMP_GTE, 10, NxCMP_LTE);
  NxSelectRangeData* targetRange = Local(target)->filter->cast2NxSelectRangeData();
  ASSERT_NE(targetRange->upper, nullptr);
  ASSERT_EQ(world.service->AssignPositionSpec(target, source), 0);
  EXPECT_EQ(Local(target)->filter, targetRange);  // its own range, reused
  EXPECT_EQ(targetRange->upper, nullptr);         // the source has no upper bound
  ASSERT_NE(targetRange->lower, nullptr);
  EXPECT_NE(targetRange->lower, Local(source)->filter->cast2NxSelectRangeData()->lower);
  EXPECT_EQ(Local(target)->positionNumber, Local(source)->positionNumber);
  EXPECT_EQ(Local(target)->positioned, 1);
  EXPECT_EQ(At(target, 0, NxCURRENT), 15);
  EXPECT_EQ(At(target, 0, NxSTART), 10);
  EXPECT_EQ(At(target, 0, NxEND), 20);
  EXPECT_EQ(At(source, 0, NxCURRENT), 15);  // the source did not move

  // From a position without a range the target keeps its filter.
  NxPositionSpec* plain = NewPosition(member);
  ASSERT_EQ(At(plain, 0, NxSTART), 5);
  ASSERT_EQ(world.service->AssignPositionSpec(target, plain), 0);
  EXPECT_EQ(Local(target)->filter, targetRange);
  // The number it took over counts the whole index: inside its range the
  // walk starts from the range's first entry.
  EXPECT_EQ(Local(target)->counterValid, 1);
  EXPECT_EQ(At(target, 1, NxSTART), 15);
  ForeignCursor foreign;
  NxPositionSpec* foreignTarget = &foreign;
  EXPECT_EQ(world.service->AssignPositionSpec(foreignTarget, plain), ERR_NX_POSITION_SPEC_INVALID);
  EXPECT_EQ(world.service->AssignPositionSpec(target, nullptr), ERR_NX_POSITION_SPEC_INVALID);
}

TEST_F(ServicePosition, PositionsCompareWithinOneIndexOnly) {
  Fill({1, 2, 3});
  Strings k({StoredOid(1)}), d({StoredClid(120)});
  ASSERT_EQ(world.service->InsertData(surrogate, k.get(), d.get()), 0);
  NxPositionSpec* a = NewPosition(member);
  NxPositionSpec* b = NewPosition(member);
  ASSERT_EQ(At(a, 0, NxSTART), 1);
  ASSERT_EQ(At(b, 2, NxSTART), 3);
  EXPECT_LT(world.service->ComparePositionSpec(a, b), 0);
  EXPECT_GT(world.service->ComparePositionSpec(b, a), 0);
  ASSERT_EQ(At(b, 0, NxSTART), 1);
  EXPECT_EQ(world.service->ComparePositionSpec(a, b), 0);
  NxPositionSpec* other = NewPosition(surrogate, 0);
  SeekOut out;
  ASSERT_EQ(Seek(other, 0, NxSTART, out, surrogate), 0);
  EXPECT_EQ(world.service->ComparePositionSpec(a, other), -1);
  EXPECT_EQ(world.service->ComparePositionSpec(other, a), -1);
  ForeignCursor foreign;
  EXPECT_EQ(world.service->ComparePositionSpec(a, &foreign), ERR_NX_POSITION_SPEC_INVALID);

  // Deleting frees the position with its range and nulls the pointer.
  NxPositionSpec* ranged = NewPosition(member);
  Local(ranged)->filter = new NxSelectRangeData(Local(ranged));
  i32 two = 2;
  ValueSearch low(NxLONG_T, &two, NxCMP_GTE);
  ASSERT_EQ(world.service->SelectRange(member, ranged, low.get(), low.get()), 0);
  Delete(ranged);
  NxPositionSpec* none = &foreign;
  EXPECT_EQ(world.service->DeletePositionSpec(none), ERR_NX_POSITION_SPEC_INVALID);

  NxPositionSpec* refused = nullptr;
  EXPECT_EQ(world.service->CreatePositionSpec(nullptr, 1, nullptr, refused), ERR_NX_INDEX_SPEC_INVALID);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(ServicePosition, APositionWalksTheViewOfItsTransaction) {
  Fill({1, 3});
  TestResource mine(&world.base), other(&world.base);
  for (TestResource* r : {&mine, &other}) {
    r->SetShadow(1);
    r->SetLevel(1);
  }
  world.base.current = &mine;
  ASSERT_EQ(Insert(2, 2), 0);
  Strings three({Key(3)});
  ASSERT_EQ(world.service->DeleteData(member, three.get(), nullptr), 0);
  NxPositionSpec* own = NewPosition(member);
  EXPECT_EQ(Walked(own), (std::vector<i32>{1, 2}));
  EXPECT_EQ(At(own, 0, NxEND), 2);
  world.base.current = &other;
  NxPositionSpec* theirs = NewPosition(member);
  EXPECT_EQ(Walked(theirs), (std::vector<i32>{1, 3}));
  world.base.current = nullptr;
  EXPECT_EQ(world.service->DeleteTransaction(&mine), 0);
  EXPECT_EQ(Walked(theirs), (std::vector<i32>{1, 3}));
}

}  // namespace
}  // namespace service_test
