// The intrusive lists against a std::deque model, the positional reads from
// both ends, the index of IndexedVList and the lists that never destroy.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <deque>
#include <random>

#include "oql/oqlvlist.h"
#include "oql/test/oql_test_util.h"
#include "oql/typlist.h"

namespace {

// Applies the same random changes to an intrusive list and to a deque of the same pointers and
// compares the two after each step, while smaller tests pin single calls. The Item constructor
// raises g_alive and the destructor lowers it, so a test can tell whether a list destroyed its
// elements or only let go of them. The counter is shared across the file, so a test that expects
// an exact number relies on earlier tests having left no Item behind.
int g_alive = 0;

struct Item : VListObj {
  explicit Item(int v) : value(v) { ++g_alive; }
  ~Item() override { --g_alive; }
  int value;
};

// A miss becomes -1, which stays unambiguous because the tests give their Items only values from 0
// upwards.
int ValueAt(VList& list, int n, VListDirective d) {
  auto* item = static_cast<Item*>(list.Get(n, d));
  return item != nullptr ? item->value : -1;
}

// Every position from both ends, the links both ways and the count agree
// with the model.
void ExpectSame(VList& list, const std::deque<Item*>& model) {
  ASSERT_EQ(list.count, static_cast<int>(model.size()));
  const int n = static_cast<int>(model.size());
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(list.Get(i, VLIST_FRONT), model[static_cast<size_t>(i)]) << "front " << i;
    // Offsets from the back are zero or negative: with n = 3, offset 0 is model[2] and -2 is
    // model[0].
    ASSERT_EQ(list.Get(-i, VLIST_BACK), model[static_cast<size_t>(n - 1 - i)]) << "back " << i;
  }
  // One step past either end must give null. On an empty list n is 0, so both calls ask for
  // position 0.
  EXPECT_EQ(list.Get(n, VLIST_FRONT), nullptr);
  EXPECT_EQ(list.Get(-n, VLIST_BACK), nullptr);
  int forward = 0;
  for (VListObj* p = list.first; p != nullptr; p = p->next) ++forward;
  int backward = 0;
  // The backward walk is separate from the forward one because a change can repair next and miss
  // prev, which the count would not show.
  for (VListObj* p = list.last; p != nullptr; p = p->prev) ++backward;
  EXPECT_EQ(forward, n);
  EXPECT_EQ(backward, n);
}

// The list must be empty on entry, since the model starts empty. The fixed seed makes a failing
// run repeatable.
void RunModel(VList& list, unsigned seed) {
  std::mt19937 random(seed);
  std::deque<Item*> model;
  int next = 0;
  for (int step = 0; step < 600; ++step) {
    // Three of the seven values add an element and three take one away, so the length drifts and
    // can return to empty. A value whose size check fails changes nothing, but the comparison
    // still runs.
    const int op = static_cast<int>(random() % 7);
    const size_t size = model.size();
    if (op == 0 || op == 1) {
      auto* item = new Item(next++);
      list.Insert(item, op == 0 ? VLIST_FRONT : VLIST_BACK);
      if (op == 0) {
        model.push_front(item);
      } else {
        model.push_back(item);
      }
    } else if (op == 2 && size > 0) {
      auto* item = new Item(next++);
      const size_t at = random() % size;
      // The new element goes before the one passed as second argument, the same place
      // deque::insert uses for an iterator.
      list.Insert(item, model[at]);
      model.insert(model.begin() + static_cast<long>(at), item);
    } else if ((op == 3 || op == 4) && size > 0) {
      const VListDirective d = op == 3 ? VLIST_FRONT : VLIST_BACK;
      // Delete returns the new element at the end it worked on, or null once the list is empty.
      // The 1 asks for the element to be destroyed too, so the model may only drop its pointer
      // afterwards.
      VListObj* now = list.Delete(d, 1);
      if (d == VLIST_FRONT) {
        model.pop_front();
        ASSERT_EQ(now, model.empty() ? nullptr : model.front());
      } else {
        model.pop_back();
        ASSERT_EQ(now, model.empty() ? nullptr : model.back());
      }
    } else if (op == 5 && size > 0) {
      const size_t at = random() % size;
      Item* item = model[at];
      list.Remove(item);
      EXPECT_EQ(item->next, nullptr);
      EXPECT_EQ(item->prev, nullptr);
      model.erase(model.begin() + static_cast<long>(at));
      // Remove unlinks without destroying, so the test frees the element itself; otherwise the
      // final g_alive check would fail.
      delete item;
    } else if (op == 6 && size > 0) {
      Item* item = model[random() % size];
      EXPECT_EQ(list.Find(item), item);
    }
    ExpectSame(list, model);
    // A failed ASSERT leaves only ExpectSame, so the loop has to stop itself before it works on a
    // list that no longer matches.
    if (::testing::Test::HasFatalFailure()) return;
  }
  list.Clear(1);
  EXPECT_EQ(g_alive, 0);
  EXPECT_EQ(list.count, 0);
}

TEST(VList, AgreesWithADequeUnderRandomChanges) {
  VList list;
  RunModel(list, 20260101);
}

TEST(IndexedVList, AgreesWithADequeUnderRandomChanges) {
  IndexedVList list;
  RunModel(list, 7);
}

TEST(VList, GetCountsFromEitherEnd) {
  for (int indexed = 0; indexed < 2; ++indexed) {
    VList plain;
    IndexedVList withIndex;
    VList& list = indexed ? static_cast<VList&>(withIndex) : plain;
    for (int v = 1; v <= 3; ++v) list.Insert(new Item(v), VLIST_BACK);
    EXPECT_EQ(ValueAt(list, 0, VLIST_BACK), 3);
    // The list holds 1, 2, 3, so -2 from the back passes 3 and 2 and lands on 1, while -3 falls
    // off the front.
    EXPECT_EQ(ValueAt(list, -2, VLIST_BACK), 1);
    EXPECT_EQ(list.Get(3, VLIST_FRONT), nullptr);
    EXPECT_EQ(list.Get(-3, VLIST_BACK), nullptr);
    list.Clear(1);
  }
  VList empty;
  EXPECT_EQ(empty.Get(0, VLIST_FRONT), nullptr);
  EXPECT_EQ(empty.Delete(VLIST_BACK, 1), nullptr);
  // Inserting null is ignored, so the count stays 0.
  empty.Insert(nullptr, VLIST_FRONT);
  EXPECT_EQ(empty.count, 0);
}

TEST(IndexedVList, GrowsItsIndexAndStillAnswersEveryPosition) {
  IndexedVList list;
  std::vector<Item*> items;
  int largest = 0;
  for (int v = 0; v < 60; ++v) {
    items.push_back(new Item(v));
    list.Insert(items.back(), VLIST_BACK);
    largest = std::max(largest, list.blocks);
  }
  EXPECT_EQ(largest, 4);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(list.Get(i, VLIST_FRONT), items[static_cast<size_t>(i)]);
    EXPECT_EQ(list.LookUpIndex(i), items[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(list.Get(60, VLIST_FRONT), nullptr);
  // The front end grows in place until the buffer's first slot is taken.
  for (int v = 0; v < 150; ++v) list.Insert(new Item(1000 + v), VLIST_FRONT);
  EXPECT_EQ(ValueAt(list, 0, VLIST_FRONT), 1149);
  // Each front insert pushes the earlier ones back: 1149 ends at position 0, 1000 at 149, and the
  // original 0 to 59 at 150 to 209.
  EXPECT_EQ(ValueAt(list, 150, VLIST_FRONT), 0);
  EXPECT_EQ(ValueAt(list, 209, VLIST_FRONT), 59);
  list.Clear(1);
  // After Clear the index must not hand out pointers to destroyed elements.
  EXPECT_EQ(list.LookUpIndex(0), nullptr);
  EXPECT_EQ(g_alive, 0);
}

TEST(TypeList, NeverDestroysItsElements) {
  // These Items live on the stack, so a list that deleted them would free memory that never came
  // from new.
  Item a(1), b(2), c(3);
  TypeList list;
  list.Insert(&a, VLIST_BACK);
  list.Insert(&b, VLIST_BACK);
  list.Insert(&c, VLIST_BACK);
  EXPECT_EQ(list.Delete(VLIST_FRONT, 1), &b);
  list.Clear(1);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(g_alive, 3);
  EXPECT_EQ(a.value + b.value + c.value, 6);
}

TEST(VList, FindUsesTheElementsComparison) {
  struct Keyed : VListObj {
    explicit Keyed(int k) : key(k) {}
    // Nonzero means different. The cast is unchecked, so a list searched this way may hold only
    // Keyed elements.
    int operator!=(VListObj& other) override { return key != static_cast<Keyed&>(other).key; }
    int key;
  };
  Keyed one(1), two(2), otherTwo(2);
  VList list;
  list.Insert(&one, VLIST_BACK);
  list.Insert(&two, VLIST_BACK);
  // The probe is not in the list; Find returns the stored element that compares equal to it.
  EXPECT_EQ(list.Find(&otherTwo), &two);
  list.Clear(0);
}

// Wrong calls end the process with the assertion's text.
TEST(VListDeathTest, WrongOffsetsEndTheProcess) {
  // In this style each death check runs the test again in a fresh process up to the checked
  // statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected aborts would otherwise be able to leave core files behind.
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  VList list;
  list.Insert(new Item(1), VLIST_BACK);
  EXPECT_DEATH(list.Get(-1, VLIST_FRONT), "OffSet >= 0");
  EXPECT_DEATH(list.Get(1, VLIST_BACK), "OffSet <= 0");
  IndexedVList indexed;
  EXPECT_DEATH(indexed.Get(-1, VLIST_FRONT), "OffSet >= 0");
  list.count = 0;  // count and ends disagree
  EXPECT_DEATH(list.Delete(VLIST_FRONT, 0), "Root && Last");
  // The failing Delete ran in the child process, so the list here still holds its Item; the count
  // is put back for Clear to destroy it.
  list.count = 1;
  list.Clear(1);
}

}  // namespace
