/*
 * Checks an ordered list of name and value pairs that may hold a name more than once. Searches
 * take an optional index that serves as both start position and result, which lets a caller step
 * through duplicates. The tests cover appending, replacing and deleting, then the reading of
 * values as integers and flags, and finally comparison and copying. Most build their sets with
 * Pairs.
 */
#include <gtest/gtest.h>

#include "inc/nxparamset.h"
#include "inc/nxerror.h"

namespace {

// Passes 1 as the last argument of Append so that repeated names are accepted.
NxParameterSet Pairs(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  NxParameterSet set;
  for (const auto& [name, value] : pairs) set.Append(name, value, 1);
  return set;
}

TEST(ParameterSet, AppendRefusesDuplicatesUnlessAllowedAndFindWalksThem) {
  NxParameterSet set;
  EXPECT_EQ(set.Append("a", "1", 0), 0);
  EXPECT_EQ(set.Append("a", "1", 0), ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(set.GetNum(), 1u);
  EXPECT_EQ(set.Append("b", "x", 0), 0);
  EXPECT_EQ(set.Append("a", "2", 1), 0);

  unsigned int index = 0;
  const std::string* value = nullptr;
  ASSERT_EQ(set.Find("a", value, &index), 0);
  EXPECT_EQ(*value, "1");
  // The index is left one past the match, ready for the next search. The "a" pairs stand at 0 and
  // 2, so it goes from 0 to 1 and then to 3.
  EXPECT_EQ(index, 1u);
  ASSERT_EQ(set.Find("a", value, &index), 0);
  EXPECT_EQ(*value, "2");
  EXPECT_EQ(index, 3u);
  // The index 3 equals the number of pairs, which is a range error. A start of 2 is still valid,
  // so the search for "b" below reports a missing key instead.
  EXPECT_EQ(set.Find("a", value, &index), ERR_NX_RANGE);
  index = 2;
  EXPECT_EQ(set.Find("b", value, &index), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(set.Find("A", value, nullptr), ERR_NX_KEY_NOT_FOUND);  // case counts
  EXPECT_EQ(set.HasDuplicates(), 1);
}

TEST(ParameterSet, SetReplacesFirstMatchOrAppends) {
  NxParameterSet set = Pairs({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  unsigned int index = 0;
  EXPECT_EQ(set.Set("a", "9", &index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(set.Set("c", "4", &index), 0);
  EXPECT_EQ(index, 1u);  // an append leaves the index alone
  EXPECT_TRUE(set == Pairs({{"a", "9"}, {"b", "2"}, {"a", "3"}, {"c", "4"}}));
  // With four pairs, a start of 7 is refused and does not fall back to appending.
  index = 7;
  EXPECT_EQ(set.Set("a", "0", &index), ERR_NX_RANGE);
}

TEST(ParameterSet, DeleteReportsWhereTheNextPairStands) {
  NxParameterSet set = Pairs({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  unsigned int index = 0;
  ASSERT_EQ(set.Delete("b", &index), 0);
  // "c" has moved from 2 to 1, so a loop that deletes can go on at the same index without skipping
  // a pair.
  EXPECT_EQ(index, 1u);
  const std::string* name = nullptr;
  const std::string* value = nullptr;
  ASSERT_EQ(set.Element(index, name, value), 0);
  EXPECT_EQ(*name, "c");
  EXPECT_EQ(set.Delete("b", nullptr), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(set.Element(2, name, value), ERR_NX_RANGE);
  EXPECT_EQ(set.GetNum(), 2u);
}

TEST(ParameterSet, IntegerForm) {
  // The prefix selects the base, so "0x10" is 16 and "010" is 8, and digits followed by letters
  // count up to the first letter. On a mismatch both the value, preset to 99, and the index stay
  // untouched.
  struct Case {
    const char* text;
    int rc;
    int value;
  } cases[] = {
      {"0x10", 0, 16},   {"010", 0, 8},    {"42", 0, 42},      {"-7", 0, -7},
      {"true", 0, 1},    {"false", 0, 0},  {"", 0, 0},         {"-0", ERR_NX_TYPE_MISMATCH, 99},
      {"abc", ERR_NX_TYPE_MISMATCH, 99},   {"TRUE", ERR_NX_TYPE_MISMATCH, 99},
      {" 5", ERR_NX_TYPE_MISMATCH, 99},    {"12abc", 0, 12},
  };
  for (const Case& c : cases) {
    NxParameterSet set = Pairs({{"k", c.text}});
    int value = 99;
    unsigned int index = 0;
    EXPECT_EQ(set.Find("k", value, &index), c.rc) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(index, c.rc == 0 ? 1u : 0u) << c.text;
  }
}

TEST(ParameterSet, FlagForm) {
  // Text that is not a known spelling of true gives 0 without an error, even "On" or "2". The
  // preset 7 is neither result, so it shows that the value was written.
  struct Case {
    const char* text;
    unsigned short value;
  } cases[] = {
      {"true", 1}, {"TRUE", 1}, {"on", 1},  {"ON", 1},  {"enabled", 1}, {"ENABLED", 1},
      {"1", 1},    {"0x1", 1},  {"On", 0},  {"2", 0},   {"yes", 0},     {"", 0},
      {"false", 0}, {"True", 0},
  };
  for (const Case& c : cases) {
    NxParameterSet set = Pairs({{"k", c.text}});
    unsigned short value = 7;
    EXPECT_EQ(set.Find("k", value), 0) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  NxParameterSet empty;
  unsigned short value = 7;
  EXPECT_EQ(empty.Find("k", value), ERR_NX_KEY_NOT_FOUND);
  // A missing key, unlike an unknown spelling, leaves the caller's value as it was.
  EXPECT_EQ(value, 7);
}

TEST(ParameterSet, EqualityIgnoresOrderButNotValues) {
  NxParameterSet a = Pairs({{"x", "1"}, {"y", "2"}});
  EXPECT_TRUE(a == Pairs({{"y", "2"}, {"x", "1"}}));
  EXPECT_FALSE(a == Pairs({{"x", "1"}, {"y", "3"}}));
  // Every pair on the right is in a, yet the sets differ because a has one more; IsSubsetOf tells
  // the two directions apart.
  EXPECT_FALSE(a == Pairs({{"x", "1"}}));
  EXPECT_EQ(Pairs({{"x", "1"}}).IsSubsetOf(a), 1);
  EXPECT_EQ(a.IsSubsetOf(Pairs({{"x", "1"}})), 0);
  NxParameterSet copy(a);
  NxParameterSet assigned;
  assigned = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(assigned == a);
  EXPECT_EQ(a.HasDuplicates(), 0);
}

}  // namespace
