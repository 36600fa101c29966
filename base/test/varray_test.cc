/*
 * Tests the array classes NxCList, NxLList and SortList: how capacity grows and shrinks, which
 * error each bad call returns, and how copies, searches and sorts behave. Fill and Contents move
 * int vectors in and out, so most checks compare whole contents. Ordering comes from a compare
 * function given to the array, and operations that need one fail without it. Randomised tests use
 * std::sort or a multiset as the model, and two sorts run on a small thread stack to bound their
 * recursion depth.
 */
#include "tools/nxvarray.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <set>
#include <random>
#include <utility>
#include <vector>

namespace {

// Takes the key first and the element second. The array argument is not used, which is why
// CompareTaggedKeys can pass null for it.
int CompareInts(NxVArray*, const void* key, const void* element) {
  const int a = *static_cast<const int*>(key);
  const int b = *static_cast<const int*>(element);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An element whose key orders it and whose tag tells twins apart.
struct Tagged {
  int key;
  int tag;
};

// Leaves the tag out, so elements with the same key count as duplicates while the tag still shows
// which one landed where.
int CompareTaggedKeys(NxVArray*, const void* key, const void* element) {
  return CompareInts(nullptr, &static_cast<const Tagged*>(key)->key,
                     &static_cast<const Tagged*>(element)->key);
}

std::vector<int> Contents(NxVArray& a) {
  std::vector<int> out;
  for (u32 i = 0; i < a.GetCount(); ++i) out.push_back(*static_cast<int*>(a.Element(i)));
  return out;
}

// Inserting at index GetCount() appends. A failed assertion only leaves this helper, so the
// calling test carries on.
void Fill(NxVArray& a, const std::vector<int>& values) {
  for (int v : values) ASSERT_EQ(a.Insert(a.GetCount(), &v), 0);
}

TEST(CList, GrowsByDoublingUpToItsLimit) {
  int rc = 1;
  NxCList list(sizeof(int), 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(list.GetMaxCount(), NxCList::kMaxCount);
  std::vector<u32> capacities;
  for (int i = 0; i < static_cast<int>(NxCList::kMaxCount); ++i) {
    ASSERT_EQ(list.Insert(list.GetCount(), &i), 0);
    // Notes the capacity only when it changes, which turns 32767 insertions into a short list of
    // growth steps.
    if (capacities.empty() || capacities.back() != list.GetCurMaxCount()) {
      capacities.push_back(list.GetCurMaxCount());
    }
  }
  // Past 16384 doubling would exceed the limit, and the steps match an increment that is halved
  // until the sum fits: from 24576, adding 12288 gives 36864, which is too much, while adding 6144
  // gives 30720.
  const std::vector<u32> expected{1,    2,    4,    8,     16,    32,    64,    128,  256,
                                  512,  1024, 2048, 4096,  8192,  16384, 24576, 30720, 32640,
                                  32767};
  EXPECT_EQ(capacities, expected);
  const int extra = -1;
  // A full list answers differently by position: appending reports a bad index, inserting inside
  // reports that it is full.
  EXPECT_EQ(list.Insert(NxCList::kMaxCount, &extra), ERR_NXC_BAD_INDEX);  // append
  EXPECT_EQ(list.Insert(0, &extra), ERR_NXC_FULL);
  EXPECT_EQ(list.PrepareInsert(5), nullptr);
  EXPECT_EQ(list.GetCount(), NxCList::kMaxCount);
  EXPECT_EQ(*static_cast<int*>(list.Element(32766)), 32766);
}

TEST(CList, ShrinksByHalvingOnDelete) {
  NxCList list(sizeof(int), 16, nullptr);
  Fill(list, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(list.GetCurMaxCount(), 16u);
  // Leaves 8 elements in room for 16, which would be few enough to shrink had the second argument
  // asked for it.
  ASSERT_EQ(list.Delete(0, 0), 0);  // no shrink asked
  EXPECT_EQ(list.GetCurMaxCount(), 16u);
  // A null source only opens a slot, whose value is then set by Update. The list is back at 9
  // elements for the next delete.
  ASSERT_EQ(list.Insert(0, nullptr), 0);
  const int zero = 0;
  ASSERT_EQ(list.Update(0, &zero), 0);
  ASSERT_EQ(list.Delete(4, 1), 0);  // 8 left: at most half of 16
  EXPECT_EQ(list.GetCurMaxCount(), 8u);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8}));
  while (list.GetCount() > 0) ASSERT_EQ(list.Delete(list.GetCount() - 1, 1), 0);
  EXPECT_EQ(list.GetCurMaxCount(), 0u);
  EXPECT_EQ(list.Delete(0, 1), ERR_NXC_BAD_INDEX);
}

TEST(CList, InitSizeSetAndIndexErrors) {
  int rc = 0;
  // A zero element size is refused and leaves a maximum of 0, so later insertions fail as well.
  NxCList empty(0, 10, &rc);
  EXPECT_EQ(rc, ERR_NXC_ELEMENT_SIZE);
  EXPECT_EQ(empty.GetMaxCount(), 0u);
  EXPECT_EQ(empty.Insert(0, nullptr), ERR_NXC_BAD_INDEX);

  NxCList list(sizeof(int), 40000, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(list.GetCurMaxCount(), NxCList::kMaxCount);  // cut to the maximum
  Fill(list, {1, 2, 3});
  // The capacity cannot go below the 3 elements held, nor above the maximum; exactly 3 is allowed.
  EXPECT_EQ(list.SizeSet(2), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.SizeSet(NxCList::kMaxCount + 1), ERR_NXC_FULL);
  EXPECT_EQ(list.SizeSet(3), 0);
  EXPECT_EQ(list.GetCurMaxCount(), 3u);
  int out = 0;
  EXPECT_EQ(list.Get(3, &out), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.Get(2, &out), 0);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(list.Element(3), nullptr);
  EXPECT_EQ(list.Insert(5, &out), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.Update(3, &out), ERR_NXC_BAD_INDEX);
  // Opens a slot at index 1, moves the later elements up and leaves the writing to the caller.
  int* slot = static_cast<int*>(list.PrepareInsert(1));
  ASSERT_NE(slot, nullptr);
  *slot = 9;
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 9, 2, 3}));
  // Gives up elements and capacity but keeps the element size, so the list stays usable.
  EXPECT_EQ(list.Clear(), 0);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetCurMaxCount(), 0u);
  EXPECT_EQ(list.GetElementSize(), sizeof(int));
}

TEST(CList, CopiesAreIndependent) {
  NxCList a(sizeof(int), 0, nullptr);
  a.SetCompare(CompareInts);
  Fill(a, {5, 6, 7});
  // The copy constructor takes over the compare function too, unlike Copy below, which replaces
  // elements and element size only.
  NxCList b(a);
  EXPECT_EQ(Contents(b), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(b.GetCompare(), CompareInts);
  EXPECT_EQ(b.GetCurMaxCount(), a.GetCurMaxCount());
  const int nine = 9;
  // Changing the copy must not show in the original, so the two cannot share storage.
  ASSERT_EQ(b.Update(0, &nine), 0);
  EXPECT_EQ(Contents(a), (std::vector<int>{5, 6, 7}));

  NxCList c(sizeof(Tagged), 4, nullptr);
  ASSERT_EQ(c.Copy(&b), 0);
  EXPECT_EQ(c.GetElementSize(), sizeof(int));
  EXPECT_EQ(Contents(c), (std::vector<int>{9, 6, 7}));
  EXPECT_EQ(c.GetCompare(), nullptr);  // the compare function stays
  EXPECT_EQ(c.Merge(&a, 0), ERR_NXC_MERGE_NOT_PROVIDED);
}

TEST(SortedArray, SearchReportsHitOrInsertionPoint) {
  NxCList list(sizeof(int), 0, nullptr);
  list.SetCompare(CompareInts);
  u32 position = 99;
  const int any = 1;
  EXPECT_EQ(list.Search(&any, &position, nullptr), ERR_NXC_BAD_INDEX);
  // A search in an empty list still sets the position, here to 0, where the key would be inserted.
  EXPECT_EQ(position, 0u);
  Fill(list, {10, 20, 30});
  struct Case {
    int key;
    int result;
    u32 position;
  };
  const Case cases[] = {
      {25, ERR_NXC_BAD_INDEX, 2},  // between
      {35, ERR_NXC_BAD_INDEX, 3},  // after the last
      {5, ERR_NXC_BAD_INDEX, 0},   // before the first
      {20, 0, 1},                  // hit
      {10, 0, 0},
      {30, 0, 2},
  };
  for (const Case& c : cases) {
    int out = -1;
    EXPECT_EQ(list.Search(&c.key, &position, &out), c.result) << c.key;
    EXPECT_EQ(position, c.position) << c.key;
    // The output is written on a hit only; after a miss it keeps its -1.
    EXPECT_EQ(out, c.result == 0 ? c.key : -1) << c.key;
  }
  int out = -1;
  const int key = 20;
  // SearchAt compares the key with one given element and returns the sign: 20 against 10 is
  // positive.
  EXPECT_GT(list.SearchAt(0, &key, &out), 0);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(list.SearchAt(1, &key, &out), 0);
  EXPECT_EQ(out, 20);
  EXPECT_EQ(list.SearchAt(3, &key, &out), ERR_NXC_BAD_INDEX);
}

TEST(SortedArray, SortedInsertRefusesOrPlacesDuplicatesAfterTheirTwin) {
  NxCList list(sizeof(Tagged), 0, nullptr);
  list.SetCompare(CompareTaggedKeys);
  for (int k : {30, 10, 20}) {
    const Tagged t{k, 0};
    ASSERT_EQ(list.SortedInsert(&t, nullptr, 0, 1), 0);
  }
  const Tagged twin{20, 1};
  u32 position = 0;
  // The third argument permits duplicates and the fourth asks for the element to be copied in.
  EXPECT_EQ(list.SortedInsert(&twin, &position, 0, 1), ERR_NXC_DUPLICATE);
  EXPECT_EQ(list.GetCount(), 3u);
  ASSERT_EQ(list.SortedInsert(&twin, &position, 1, 1), 0);
  // The existing 20 is at index 1, so its twin goes to 2 and 30 moves up to 3.
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(list.GetCount(), 4u);
  const auto* at = static_cast<Tagged*>(list.Element(1));
  EXPECT_EQ(at->key, 20);
  EXPECT_EQ(at->tag, 0);
  EXPECT_EQ(static_cast<Tagged*>(list.Element(2))->tag, 1);
  // Without copying, a blank slot is made at the place for the key.
  const Tagged blank{25, 0};
  ASSERT_EQ(list.SortedInsert(&blank, &position, 0, 0), 0);
  // 25 belongs after 10, 20, 20, so the slot opens at 3 and 30 moves to 4.
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(static_cast<Tagged*>(list.Element(4))->key, 30);
}

TEST(SortedArray, SortNeedsACompareFunction) {
  NxCList list(sizeof(int), 0, nullptr);
  EXPECT_EQ(list.Sort(0), ERR_NX_UNCOMPARABLE);
  u32 position = 0;
  EXPECT_EQ(list.Search(&position, &position, nullptr), ERR_NX_UNCOMPARABLE);
  list.SetCompare(CompareInts);
  EXPECT_EQ(list.Sort(0), 0);  // empty
}

TEST(SortedArray, SortMatchesStdSort) {
  std::mt19937 rng(1234);
  for (int size : {1, 2, 3, 5, 17, 100, 1000, 5000}) {
    // Range 3 fills the list with equal values, while range 1000000 leaves few or none.
    for (int range : {3, 1000000}) {
      NxCList list(sizeof(int), 0, nullptr);
      list.SetCompare(CompareInts);
      std::vector<int> values;
      for (int i = 0; i < size; ++i) values.push_back(static_cast<int>(rng() % range));
      Fill(list, values);
      // The expected values still contain their repeats, so NxVA_OP_UNIQUE does not remove
      // duplicates here.
      ASSERT_EQ(list.Sort(NxVA_OP_UNIQUE), 0);
      std::sort(values.begin(), values.end());
      ASSERT_EQ(Contents(list), values) << "size " << size << " range " << range;
    }
  }
}

// Runs fn on a thread with a small stack.
template <typename Fn>
void RunOnSmallStack(size_t stackBytes, Fn fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // pthreads rejects a stack size below the system minimum, so the result is asserted before the
  // thread is created.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // fn travels through the argument.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  // fn lives in this function's frame, so the thread has to finish before the function returns.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Equal elements always split off an empty part: recursing into both parts
// would go as deep as the element count.
TEST(SortedArray, SortOfEqualElementsFitsASmallStack) {
  NxCList list(sizeof(int), 0, nullptr);
  list.SetCompare(CompareInts);
  std::vector<int> values(3000, 7);
  Fill(list, values);
  int rc = -1;
  // 32 KB spread over 3000 nested calls is less than 11 bytes each, so recursion as deep as the
  // element count could not fit.
  RunOnSmallStack(32 * 1024, [&] { rc = list.Sort(0); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Contents(list), values);
}


TEST(LList, GrowsOneElementAtATime) {
  int rc = 1;
  NxLList list(sizeof(int), 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(list.GetType(), NxVA_LLIST);
  EXPECT_EQ(list.GetMaxCount(), 0xFFFFFFFFu);
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(list.Insert(list.GetCount(), &i), 0);
    // Capacity follows the count exactly here, in contrast to the doubling of NxCList.
    ASSERT_EQ(list.GetCurMaxCount(), static_cast<u32>(i + 1));
  }
  // More than an NxCList could hold.
  EXPECT_EQ(*static_cast<int*>(list.Element(49999)), 49999);
  EXPECT_EQ(list.Element(50000), nullptr);
  const int first = -1;
  ASSERT_EQ(list.Insert(0, &first), 0);
  EXPECT_EQ(*static_cast<int*>(list.Element(1)), 0);
  // The list now holds 50001 elements, so 50001 would append and 50002 is one too far.
  EXPECT_EQ(list.Insert(50002, &first), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.SizeSet(10), ERR_NXC_BAD_INDEX);
}

TEST(LList, ShrinksByTenWhenTheCountFits) {
  struct Case {
    u32 capacity;
    u32 count;
    u32 after;
  };
  // Capacity drops by ten only if the count left after the delete is below the reduced capacity:
  // from 25, 13 or 14 elements left give 15, but 15 left keep 25. A capacity of 8 has no ten to
  // give up.
  for (Case c : {Case{25, 14, 15}, Case{25, 16, 25}, Case{25, 15, 15}, Case{8, 1, 8},
                 Case{12, 1, 2}}) {
    NxLList list(sizeof(int), c.capacity, nullptr);
    for (u32 i = 0; i < c.count; ++i) ASSERT_EQ(list.Insert(i, &i), 0);
    ASSERT_EQ(list.GetCurMaxCount(), c.capacity);
    ASSERT_EQ(list.Delete(0, 1), 0);
    EXPECT_EQ(list.GetCurMaxCount(), c.after) << c.capacity << "/" << c.count;
    EXPECT_EQ(list.GetCount(), c.count - 1);
    for (u32 i = 0; i + 1 < c.count; ++i) {
      // Deleting index 0 moves the rest down by one, so slot i now holds i + 1.
      ASSERT_EQ(*static_cast<u32*>(list.Element(i)), i + 1);
    }
  }
}

TEST(LList, CopiesBetweenKindsAreRefused) {
  NxLList l(sizeof(int), 0, nullptr);
  NxCList c(sizeof(int), 0, nullptr);
  Fill(l, {1, 2, 3});
  Fill(c, {4});
  // A copy between the two kinds is refused before it changes anything, as the contents of l show
  // below.
  EXPECT_EQ(l.Copy(&c), ERR_NXC_KIND_MISMATCH);
  EXPECT_EQ(c.Copy(&l), ERR_NXC_KIND_MISMATCH);
  EXPECT_EQ(Contents(l), (std::vector<int>{1, 2, 3}));
  NxLList other(sizeof(int), 40, nullptr);
  ASSERT_EQ(other.Copy(&l), 0);
  EXPECT_EQ(Contents(other), (std::vector<int>{1, 2, 3}));
  NxLList copy(l);
  const int nine = 9;
  ASSERT_EQ(copy.Update(0, &nine), 0);
  EXPECT_EQ(Contents(copy), (std::vector<int>{9, 2, 3}));
  EXPECT_EQ(Contents(l), (std::vector<int>{1, 2, 3}));
}

TEST(LList, ImportAppendsFromAMemoryFile) {
  MemFile source(0, 8);
  const int values[] = {10, 11, 12, 13, 14};
  ASSERT_EQ(source.Put(reinterpret_cast<const u8*>(values), 0, sizeof(values)),
            static_cast<int>(sizeof(values)));
  // Skips the first int, so the import starts at 11.
  ASSERT_NE(source.Seek(sizeof(int), NxMF_START, nullptr), nullptr);
  NxLList list(sizeof(int), 2, nullptr);
  Fill(list, {1, 2});
  ASSERT_EQ(list.Import(3, &source), 0);
  // The capacity was 2 and grows by 2 + 3, which makes 7 although only 5 elements are held.
  EXPECT_EQ(list.GetCurMaxCount(), 7u);  // grown by count + n
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 2, 11, 12, 13}));
  EXPECT_EQ(source.Position(), sizeof(int));  // the source did not move
  ASSERT_NE(source.Seek(0, NxMF_END, nullptr), nullptr);
  EXPECT_EQ(list.Import(1, &source), ERR_NXC_FULL);  // nothing at the position
}

TEST(LList, CreateCopyAndClearHandsOverTheElements) {
  NxLList list(sizeof(int), 0, nullptr);
  list.SetCompare(CompareInts);
  Fill(list, {3, 1, 2});
  // The caller owns the returned list, which takes the elements and the compare function with it.
  std::unique_ptr<NxLList> taken(list.CreateCopyAndClear());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(Contents(*taken), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(taken->GetCompare(), CompareInts);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetCurMaxCount(), 0u);
  // Filling the emptied list again must not reach the elements that were handed over.
  Fill(list, {7});
  EXPECT_EQ(Contents(*taken), (std::vector<int>{3, 1, 2}));
  ASSERT_EQ(taken->Sort(0), 0);
  EXPECT_EQ(Contents(*taken), (std::vector<int>{1, 2, 3}));

  int a = 1, b = 2;
  NxLList pointers(sizeof(int*), 0, nullptr);
  int* pa = &a;
  int* pb = &b;
  ASSERT_EQ(pointers.Insert(0, &pa), 0);
  ASSERT_EQ(pointers.Insert(1, &pb), 0);
  // PtrElement gives the address of the slot, so one dereference yields the stored pointer.
  EXPECT_EQ(*static_cast<int**>(pointers.PtrElement(1)), &b);
  EXPECT_EQ(pointers.PtrElement(2), nullptr);
}

// A sorted list kept by SortedInsert and Delete, checked against a
// multiset after every step.
TEST(SortList, MatchesAMultisetUnderRandomOperations) {
  SortList list(sizeof(int), CompareInts, 0);
  std::multiset<int> model;
  std::mt19937 rng(555);
  for (int step = 0; step < 3000; ++step) {
    const int key = static_cast<int>(rng() % 200);
    u32 position = 0;
    if (rng() % 3 != 0) {
      const bool dup = rng() & 1;
      const int rc = list.SortedInsert(&key, &position, dup, 1);
      // Only a forbidden duplicate may be refused; a new key goes in whatever dup says.
      if (!dup && model.count(key)) {
        ASSERT_EQ(rc, ERR_NXC_DUPLICATE);
      } else {
        ASSERT_EQ(rc, 0);
        model.insert(key);
      }
    } else if (list.Search(&key, &position, nullptr) == 0) {
      ASSERT_TRUE(model.count(key));
      ASSERT_EQ(list.Delete(position, rng() & 1), 0);
      // Erases one twin through its iterator, as the list loses just one; erasing by key would
      // drop them all.
      model.erase(model.find(key));
    } else {
      ASSERT_FALSE(model.count(key));
      // For a missing key the position is the number of smaller elements, which is what
      // lower_bound yields.
      ASSERT_EQ(position, static_cast<u32>(std::distance(model.begin(), model.lower_bound(key))));
    }
    ASSERT_EQ(Contents(list), std::vector<int>(model.begin(), model.end())) << "step " << step;
  }
}

TEST(SortList, SortsManySortedElementsOnASmallStack) {
  SortList list(sizeof(int), CompareInts, 0);
  std::vector<int> values(100000);
  // Already sorted input, and the reversed input further down, are the orders that drive a
  // quicksort with its pivot at one end into its deepest recursion.
  for (int i = 0; i < 100000; ++i) values[i] = i;
  Fill(list, values);
  int rc = -1;
  RunOnSmallStack(32 * 1024, [&] { rc = list.Sort(0); });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Contents(list), values);
  std::reverse(values.begin(), values.end());
  for (u32 i = 0; i < list.GetCount(); ++i) ASSERT_EQ(list.Update(i, &values[i]), 0);
  RunOnSmallStack(32 * 1024, [&] { rc = list.Sort(0); });
  ASSERT_EQ(rc, 0);
  std::reverse(values.begin(), values.end());
  EXPECT_EQ(Contents(list), values);
  // Initialising again without a compare function removes the old one, so the sort is refused.
  ASSERT_EQ(list.Init(sizeof(int), nullptr, 0), 0);
  EXPECT_EQ(list.Sort(0), ERR_NX_UNCOMPARABLE);
}

}  // namespace
