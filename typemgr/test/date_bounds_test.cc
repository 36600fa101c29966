// Index bounds of the date and time types: wildcard widening, NxCMP_WLD,
// the bounds' compare operators and the selectivity estimates.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxtypmgr.h"

namespace {

// Feeds single predicates to the type manager's EvalAndBound and checks its three results: the
// returned share of the key range that matches, the rewritten operator, and the lower and upper
// keys left in the bounds. Values and keys are spelled as stored bytes, with 0xFF (-1) as the
// wildcard and the year's low byte first in format 1, high byte first in format 2. Range supplies
// the keys an index already spans and Bounds collects the new ones; a test passes null for
// whichever it does not need.
std::vector<u8> Bytes(std::initializer_list<int> list) {
  std::vector<u8> v;
  for (int b : list) v.push_back(static_cast<u8>(b));
  return v;
}

// Bounds whose keys the test owns (the members allocate them).
struct Bounds : NxIdxBounds {
  // A predicate may fill one key and leave the other null; free accepts null, so both can be
  // released without a check.
  ~Bounds() {
    std::free(lowerKey);
    std::free(upperKey);
  }
  // The key must be set and n must be the type's stored size (3 for a time, 4 for a date, 7 or 11
  // for the longer types), as nothing here checks either.
  std::vector<u8> Lower(size_t n) const { return std::vector<u8>(lowerKey, lowerKey + n); }
  std::vector<u8> Upper(size_t n) const { return std::vector<u8>(upperKey, upperKey + n); }
};

// A key range over two stored images (read only by the members).
struct Range : NxIdxBounds {
  // The base's pointers refer to this object's own vectors, which also free the memory. A copied
  // Range would still point into the vectors of its source, so build one in place for each use.
  Range(std::vector<u8> lo, std::vector<u8> hi) : low(std::move(lo)), high(std::move(hi)) {
    lowerKey = low.data();
    upperKey = high.data();
  }
  std::vector<u8> low, high;
};

class DateBoundsTest : public testing::Test {
 protected:
  // The operator goes in and comes back changed, which is why callers pass a fresh variable for
  // each call instead of a constant.
  float Eval(char id, NxIdxBounds* range, NxCmpOp& op, const std::vector<u8>& value,
             NxIdxBounds* bounds, u8 format = 1) {
    return mgr_.EvalAndBound(id, range, op, value.data(), format, 1, bounds, nullptr);
  }
  NxTypeMgr mgr_{NxRECENT_TMGR_VERSION};
};

TEST_F(DateBoundsTest, DateEqualityOverAYear) {
  Range year(Bytes({0xE8, 0x07, 1, 1}), Bytes({0xE8, 0x07, 12, 31}));
  Bounds b;
  NxCmpOp op = NxCMP_EQ;
  const std::vector<u8> christmas = Bytes({0xE8, 0x07, 12, 24});
  // 0x07E8 is 2024, a leap year, so one day is 1 of 366.
  EXPECT_FLOAT_EQ(Eval(NxDATE_T, &year, op, christmas, &b), 1.0f / 366.0f);
  EXPECT_EQ(op, NxCMP_EQ);
  EXPECT_EQ(b.Lower(4), christmas);
  EXPECT_EQ(b.Upper(4), christmas);
  NxCmpOp lt = NxCMP_LT | NxCMP_IGNORECASE;
  // December 24 is day 359 of the year, which leaves 358 days before it. The null bounds ask for
  // the estimate alone, and the ignore-case option is gone from the operator afterwards.
  EXPECT_FLOAT_EQ(Eval(NxDATE_T, &year, lt, christmas, nullptr), 358.0f / 366.0f);
  EXPECT_EQ(lt, NxCMP_LT);
}

TEST_F(DateBoundsTest, DateWildcardsWidenToTheirKeyRanges) {
  struct Case {
    std::vector<u8> value;
    u8 format;
    std::vector<u8> lower, upper;
  } cases[] = {
      // Any year: from the first year of day 0 to one below the largest.
      {Bytes({0xFF, 0xFF, 12, 24}), 1, Bytes({0x97, 0xED, 12, 24}), Bytes({0xFE, 0x7F, 12, 24})},
      {Bytes({0xFF, 0xFF, 12, 24}), 2, Bytes({0xED, 0x97, 12, 24}), Bytes({0x7F, 0xFE, 12, 24})},
      // Any day of February 2024: the leap day is its last.
      {Bytes({0xE8, 0x07, 2, 0xFF}), 1, Bytes({0xE8, 0x07, 2, 1}), Bytes({0xE8, 0x07, 2, 29})},
      {Bytes({0xE7, 0x07, 0xFF, 0xFF}), 1, Bytes({0xE7, 0x07, 1, 1}), Bytes({0xE7, 0x07, 12, 31})},
      // Any date at all starts at day 0.
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 1, Bytes({0x97, 0xED, 11, 24}),
       Bytes({0xFE, 0x7F, 12, 31})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    Bounds b;
    NxCmpOp op = NxCMP_EQ;
    Eval(NxDATE_T, nullptr, op, c.value, &b, c.format);
    // The flag matters because the keys alone do not decide a match: the range for December 24 of
    // any year also covers all the other days between its two ends.
    EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
    EXPECT_EQ(b.Lower(4), c.lower);
    EXPECT_EQ(b.Upper(4), c.upper);
  }
  // Any day of 2024 over the key range of that year matches it all.
  Range year(Bytes({0xE8, 0x07, 1, 1}), Bytes({0xE8, 0x07, 12, 31}));
  NxCmpOp op = NxCMP_EQ;
  EXPECT_FLOAT_EQ(Eval(NxDATE_T, &year, op, Bytes({0xE8, 0x07, 0xFF, 0xFF}), nullptr), 1.0f);
}

TEST_F(DateBoundsTest, TimeWildcardsAndTheIgnoreOption) {
  const std::vector<u8> value = Bytes({10, 0xFF, 30});
  Bounds b;
  NxCmpOp op = NxCMP_EQ;
  Eval(NxTIME_T, nullptr, op, value, &b);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
  // Once the minute is open, the seconds cannot narrow a contiguous key range, so the given 30 is
  // replaced as well. 0x80 and 0x7F are -128 and 127, the limits of a signed byte.
  EXPECT_EQ(b.Lower(3), Bytes({10, 0x80, 0x80}));
  EXPECT_EQ(b.Upper(3), Bytes({10, 0x7F, 0x7F}));
  Bounds exact;
  // With this option 0xFF is an ordinary -1, so the value itself becomes both keys. The option is
  // then removed from the operator.
  NxCmpOp ignoring = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;
  Eval(NxTIME_T, nullptr, ignoring, value, &exact);
  EXPECT_EQ(ignoring, NxCMP_EQ);
  EXPECT_EQ(exact.Lower(3), value);
  EXPECT_EQ(exact.Upper(3), value);
}

TEST_F(DateBoundsTest, TimeEstimates) {
  struct Case {
    NxCmpOp op;
    std::vector<u8> value;
    bool withRange;
    // Without a range the results are those of an index whose one key is 00:00:00: equal to it
    // gives 1, equal to 10:00:00 gives 0 and below 10:00:00 gives 1. In the last row the ends are
    // 35392 and 50947 seconds, and counting both gives 15556.
    float expected;
  } cases[] = {
      {NxCMP_EQ, Bytes({0, 0, 0}), false, 1.0f},
      {NxCMP_EQ, Bytes({10, 0, 0}), false, 0.0f},
      {NxCMP_LT, Bytes({10, 0, 0}), false, 1.0f},
      {NxCMP_LT, Bytes({12, 0, 0}), true, 0.5f},
      {NxCMP_GTE, Bytes({12, 0, 0}), true, 0.5f},
      // 12:-128:-128 to 12:127:127
      {NxCMP_EQ, Bytes({12, 0xFF, 0xFF}), true, 15556.0f / 86400.0f},
  };
  for (const Case& c : cases) {
    Range day(Bytes({0, 0, 0}), Bytes({23, 59, 59}));
    NxCmpOp op = c.op;
    EXPECT_FLOAT_EQ(Eval(NxTIME_T, c.withRange ? &day : nullptr, op, c.value, nullptr),
                    c.expected)
        << testing::PrintToString(c.value);
  }
}

TEST_F(DateBoundsTest, AnEarlierPredicatesKeyIsOnlyWidened) {
  Bounds b;
  NxCmpOp gt = NxCMP_GT;
  Eval(NxTIME_T, nullptr, gt, Bytes({5, 0, 0}), &b);
  ASSERT_NE(b.lowerKey, nullptr);
  // "Greater than" limits one side, so the upper key stays unset until the next predicate supplies
  // it.
  EXPECT_EQ(b.upperKey, nullptr);
  NxCmpOp lt = NxCMP_LT;
  Eval(NxTIME_T, nullptr, lt, Bytes({10, 0, 0}), &b);
  EXPECT_EQ(b.Lower(3), Bytes({5, 0, 0}));
  EXPECT_EQ(b.Upper(3), Bytes({10, 0, 0}));
  NxCmpOp eq = NxCMP_EQ;
  Eval(NxTIME_T, nullptr, eq, Bytes({8, 0xFF, 0}), &b);
  // The widening works field by field. The hours 5 and 10 already enclose 8 and stay, while the
  // minutes and seconds move out to -128 and 127 for the new wildcard.
  EXPECT_EQ(b.Lower(3), Bytes({5, 0x80, 0x80}));
  EXPECT_EQ(b.Upper(3), Bytes({10, 0x7F, 0x7F}));
}

TEST_F(DateBoundsTest, DateTimeYearWildcardSpreadsToEveryField) {
  for (u8 format : {u8{1}, u8{2}}) {
    Bounds b;
    NxCmpOp op = NxCMP_EQ;
    Eval(NxDATIME_T, nullptr, op, Bytes({0xFF, 0xFF, 3, 5, 14, 7, 9}), &b, format);
    EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
    const std::vector<u8> low = format == 2 ? Bytes({0x80, 0x00}) : Bytes({0x00, 0x80});
    const std::vector<u8> high = format == 2 ? Bytes({0x7F, 0xFF}) : Bytes({0xFF, 0x7F});
    // Unlike a plain date, which keeps its month and day under a year wildcard, every later field
    // is opened here. The format changes only the order of the two year bytes, -32768 and 32767.
    EXPECT_EQ(b.Lower(7), Bytes({low[0], low[1], 0x80, 0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(b.Upper(7), Bytes({high[0], high[1], 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}));
  }
  Bounds b;
  NxCmpOp op = NxCMP_EQ;
  Eval(NxDATIME_T, nullptr, op, Bytes({0xE8, 0x07, 3, 5, 0xFF, 7, 9}), &b);
  EXPECT_EQ(b.Lower(7), Bytes({0xE8, 0x07, 3, 5, 0x80, 0x80, 0x80}));
  // March has 31 * 86400 = 2678400 seconds. The upper end lies 345600 + 457200 + 7620 + 127 =
  // 810547 seconds after the first key, and counting both ends gives 810548.
  Range march(Bytes({0xE8, 0x07, 3, 1, 0, 0, 0}), Bytes({0xE8, 0x07, 3, 31, 23, 59, 59}));
  NxCmpOp eq = NxCMP_EQ;
  // Hours, minutes and seconds from -128 to 127 on March 5th reach back
  // before the first key: counted from March 1st 00:00:00 to 5th 127:127:127.
  EXPECT_FLOAT_EQ(Eval(NxDATIME_T, &march, eq, Bytes({0xE8, 0x07, 3, 5, 0xFF, 0, 0}), nullptr),
                  810548.0f / 2678400.0f);
}

TEST_F(DateBoundsTest, NanosecondBounds) {
  Bounds b;
  NxCmpOp op = NxCMP_EQ;
  Eval(NxDATIME_N_T, nullptr, op, Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 0xFF, 0xFF, 0xFF, 0xFF}),
       &b);
  EXPECT_EQ(op, NxCMP_EQ | NxCMP_WLD);
  EXPECT_EQ(b.Lower(11), Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 0, 0, 0, 0}));
  // These bytes are 1000000000, low byte first, one more than the largest nanosecond fraction.
  // Only the fraction was a wildcard, so the other fields keep their values.
  EXPECT_EQ(b.Upper(11), Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 0x00, 0xCA, 0x9A, 0x3B}));
  EXPECT_EQ(b.lowerOperator, NxCMP_GTE);
  EXPECT_EQ(b.upperOperator, NxCMP_LTE);
  Bounds wild;
  NxCmpOp eq = NxCMP_EQ;
  Eval(NxTIMESPAN_T, nullptr, eq, Bytes({0, 0, 0, 1, 0xFF, 0, 0, 5, 0, 0, 0}), &wild);
  EXPECT_EQ(eq, NxCMP_EQ | NxCMP_WLD);
  // A wildcard in the hour opens the hour, minute and second, and both operators become strict,
  // where the wildcard in the fraction alone left them inclusive.
  EXPECT_EQ(wild.lowerOperator, NxCMP_GT);
  EXPECT_EQ(wild.upperOperator, NxCMP_LT);
  EXPECT_EQ(wild.Upper(11), Bytes({0, 0, 0, 1, 0x7F, 0x7F, 0x7F, 0x00, 0xCA, 0x9A, 0x3B}));
  Bounds exact;
  NxCmpOp ignoring = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;
  const std::vector<u8> value = Bytes({0xE8, 0x07, 3, 5, 14, 7, 9, 0xFF, 0xFF, 0xFF, 0xFF});
  Eval(NxDATIME_N_T, nullptr, ignoring, value, &exact);
  EXPECT_EQ(ignoring, NxCMP_EQ);
  EXPECT_EQ(exact.Upper(11), value);
}

// --- ODMG ---

TEST_F(DateBoundsTest, OdmgEstimatesCountExactly) {
  struct Case {
    char id;
    NxCmpOp op;
    std::vector<u8> value;
    std::vector<u8> lowest, highest;  // empty: no key range
    // Both ends of a range count. The last row spans midnight to midnight, 86401 seconds, of which
    // 43200 come after noon; January 31 or later is 1 day of 31.
    float expected;
  } cases[] = {
      {D_TIME_T, NxCMP_EQ, Bytes({0, 0, 0, 0, 0, 0}), {}, {}, 1.0f},
      {D_TIME_T, NxCMP_LT, Bytes({0, 0, 0, 0, 0, 0}), {}, {}, 0.0f},
      {D_TIME_T, NxCMP_LT, Bytes({0, 0, 12, 0, 0, 0}), Bytes({0, 0, 0, 0, 0, 0}),
       Bytes({0, 0, 23, 59, 59, 0}), 0.5f},
      {D_DATE_T, NxCMP_EQ, Bytes({0xD1, 0x07, 1, 16}), Bytes({0xD1, 0x07, 1, 1}),
       Bytes({0xD1, 0x07, 1, 31}), 1.0f / 31.0f},
      {D_DATE_T, NxCMP_LT, Bytes({0xD0, 0x07, 1, 16}), Bytes({0xD1, 0x07, 1, 1}),
       Bytes({0xD1, 0x07, 1, 31}), 0.0f},
      {D_DATE_T, NxCMP_GTE, Bytes({0xD1, 0x07, 1, 31}), Bytes({0xD1, 0x07, 1, 1}),
       Bytes({0xD1, 0x07, 1, 31}), 1.0f / 31.0f},
      {D_TIMESTAMP_T, NxCMP_GT, Bytes({0xD1, 0x07, 1, 1, 0, 0, 12, 0, 0, 0}),
       Bytes({0xD1, 0x07, 1, 1, 0, 0, 0, 0, 0, 0}), Bytes({0xD1, 0x07, 1, 2, 0, 0, 0, 0, 0, 0}),
       43200.0f / 86401.0f},
  };
  for (const Case& c : cases) {
    // The cast makes the trace show the type id as a number instead of a character.
    SCOPED_TRACE(testing::Message() << int(c.id) << " " << testing::PrintToString(c.value));
    NxCmpOp op = c.op;
    if (c.lowest.empty()) {
      EXPECT_FLOAT_EQ(Eval(c.id, nullptr, op, c.value, nullptr), c.expected);
    } else {
      Range r(c.lowest, c.highest);
      EXPECT_FLOAT_EQ(Eval(c.id, &r, op, c.value, nullptr), c.expected);
    }
  }
}

TEST_F(DateBoundsTest, OdmgDateWildcardsWidenTheKeys) {
  Bounds b;
  // For this type the ignore option does not stop the widening: the open day still becomes -128 to
  // 127, and the operator comes back without the wildcard flag.
  NxCmpOp op = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;
  Eval(D_DATE_T, nullptr, op, Bytes({0xD1, 0x07, 5, 0xFF}), &b);
  EXPECT_EQ(op, NxCMP_EQ);
  EXPECT_EQ(b.Lower(4), Bytes({0xD1, 0x07, 5, 0x80}));
  EXPECT_EQ(b.Upper(4), Bytes({0xD1, 0x07, 5, 0x7F}));
  Range year(Bytes({0xD1, 0x07, 1, 1}), Bytes({0xD1, 0x07, 12, 31}));
  Bounds any;
  NxCmpOp eq = NxCMP_EQ;
  EXPECT_FLOAT_EQ(Eval(D_DATE_T, &year, eq, Bytes({0xFF, 0xFF, 5, 17}), &any), 1.0f);
  // Only the year is opened, to -32768 and 32767; month and day stay in the keys. The range
  // therefore encloses all of 2001, which makes the estimate 1.
  EXPECT_EQ(any.Lower(4), Bytes({0x00, 0x80, 5, 17}));
  EXPECT_EQ(any.Upper(4), Bytes({0xFF, 0x7F, 5, 17}));
}

}  // namespace
