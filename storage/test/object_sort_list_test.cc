// The sorted object list: positions of found and missing keys.
#include <gtest/gtest.h>

#include <vector>

#include "inc/internal/nxobjsortlist.h"
#include "inc/tools/nxcontainer_codes.h"

namespace {

// Keys and elements arrive as untyped pointers to int, matching the sizeof(int) the lists below
// are built with.
class IntOrder : public NxSortable {
 public:
  int Compare(void* key, void* element, unsigned) override {
    int a = *static_cast<int*>(key), b = *static_cast<int*>(element);
    // Comparing instead of subtracting cannot overflow, and results of -1, 0 or 1 can be negated
    // by Compare1.
    return a < b ? -1 : a > b ? 1 : 0;
  }
  // Reverse order through the second slot.
  int Compare1(void* key, void* element, unsigned extra) override {
    // Key 5 against element 3 gives 1 in Compare and -1 here, so 5 sorts first.
    return -Compare(key, element, extra);
  }
};

std::vector<int> Contents(ObjectSortList& list) {
  std::vector<int> out;
  for (u32 i = 0; i < list.GetCount(); ++i) out.push_back(*static_cast<int*>(list.Element(i)));
  return out;
}

TEST(ObjectSortList, InsertsInOrderAndFindsPositions) {
  IntOrder order;
  ObjectSortList list(sizeof(int), &order, &NxSortable::Compare, 0);
  int position = -1;
  int key = 4;
  // A miss in an empty list must still overwrite the -1 with position 0.
  EXPECT_EQ(list.Search(&key, &position, nullptr, 0), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(position, 0);
  for (int v : {5, 1, 3}) EXPECT_EQ(list.SortedInsert(&v, nullptr), 0);
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 3, 5}));
  struct Case {
    int key;
    int result;
    int position;
  };
  // In 1, 3, 5 a missing key gets its insertion index: 4 belongs before 5, at 2, and 9 past the
  // end, at 3.
  const Case cases[] = {{4, ERR_NXC_BAD_INDEX, 2}, {0, ERR_NXC_BAD_INDEX, 0},
                        {9, ERR_NXC_BAD_INDEX, 3}, {3, 0, 1},
                        {5, 0, 2},                 {1, 0, 0}};
  for (const Case& c : cases) {
    // Starting from -1 each time keeps an earlier hit's value from passing.
    int k = c.key, found = -1;
    EXPECT_EQ(list.Search(&k, &position, &found, 0), c.result) << c.key;
    EXPECT_EQ(position, c.position) << c.key;
    if (c.result == 0) {
      EXPECT_EQ(found, c.key);
    }
  }
  int twin = 3;
  EXPECT_EQ(list.SortedInsert(&twin, &position), 0);
  EXPECT_EQ(position, 1);  // before its equal
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 3, 3, 5}));
}

TEST(ObjectSortList, TheChosenComparisonOrders) {
  IntOrder order;
  ObjectSortList list(sizeof(int), &order, &NxSortable::Compare1, 0);
  for (int v : {5, 1, 3, 7}) EXPECT_EQ(list.SortedInsert(&v, nullptr), 0);
  EXPECT_EQ(Contents(list), (std::vector<int>{7, 5, 3, 1}));
  // Without an override the base comparison answers equal, even for null arguments.
  NxSortable plain;
  EXPECT_EQ(plain.Compare2(nullptr, nullptr, 0), 0);
}

}  // namespace
