// Value sets: positioning, searching, sorted insertion against a model,
// element functions, assignment and iteration.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"

namespace {

// Compares instead of subtracting, because x - y can overflow for ints far apart.
int CompareInts(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Appends the values in the order given and does not sort them. Tests that go on to Search must
// therefore pass them in ascending order.
NxLSet IntSet(std::vector<int> values) {
  NxLSet set(sizeof(int), NxDIRECT, nullptr, 0);
  set.compareFunc = CompareInts;
  for (int v : values) EXPECT_EQ(set.baseAppend(&v), 0);
  return set;
}

// Reads by index through Element, which leaves the current position alone, so tests can check the
// position after calling this.
std::vector<int> Values(NxSet& set) {
  std::vector<int> out;
  for (u32 i = 0; i < set.GetNum(); ++i) out.push_back(*static_cast<int*>(set.Element(i)));
  return out;
}

// The cases run in order on one set, and each starts from the position the one before it left.
// With three elements, NxEND is index 2, so -2 from there reaches 0 and -3 is refused. Later 1
// from NxCURRENT goes from 1 to 2, and -5 from there would be -3, so the position stays at 2.
TEST(NxSet, SeekKeepsThePositionWhenTheTargetIsOutside) {
  NxLSet set = IntSet({10, 20, 30});
  struct Case {
    int offset;
    NxSeekMode mode;
    int rc;
    u32 position;
  } cases[] = {
      {0, NxEND, 0, 2},  {-2, NxEND, 0, 0},         {-3, NxEND, ERR_NX_RANGE, 0},
      {1, NxSTART, 0, 1}, {1, NxCURRENT, 0, 2},     {-5, NxCURRENT, ERR_NX_RANGE, 2},
      {9, NxSTART, ERR_NX_RANGE, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.Seek(c.offset, c.mode), c.rc) << c.offset << " " << c.mode;
    EXPECT_EQ(set.GetCurrentPos(), c.position) << c.offset << " " << c.mode;
  }
  int out = 0;
  ASSERT_EQ(set.baseGet(&out), 0);
  EXPECT_EQ(out, 30);
}

TEST(NxSet, SearchAnswersTheInsertionPoint) {
  NxLSet empty = IntSet({});
  int key = 5;
  // Preset to a wrong value, so that the 0 expected below must come from Search.
  u32 position = 9;
  EXPECT_EQ(empty.Search(&key, position, nullptr), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(position, 0u);

  NxLSet set = IntSet({1, 3, 7});
  struct Case {
    int key;
    int rc;
    u32 position;
  } cases[] = {{5, ERR_NX_KEY_NOT_FOUND, 2}, {0, ERR_NX_KEY_NOT_FOUND, 0},
               {9, ERR_NX_KEY_NOT_FOUND, 3}, {3, 0, 1}, {7, 0, 2}};
  // A missing key answers the index where it would go: 5 belongs after 1 and 3, so 2, and 9
  // belongs after all three, so 3, which equals the element count.
  for (const Case& c : cases) {
    key = c.key;
    EXPECT_EQ(set.Search(&key, position, nullptr), c.rc) << c.key;
    EXPECT_EQ(position, c.position) << c.key;
  }
  EXPECT_EQ(set.Search(nullptr, position, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // This set has no compareFunc and none is passed, so neither Search nor Sort has an order to
  // work with.
  NxLSet unordered(sizeof(int), NxDIRECT, nullptr, 0);
  EXPECT_EQ(unordered.Search(&key, position, nullptr), ERR_NX_UNCOMPARABLE);
  EXPECT_EQ(unordered.Sort(nullptr), ERR_NX_UNCOMPARABLE);
}

TEST(NxSet, SortedInsertAndDeleteMatchAMultiset) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 random(114);
  NxLSet set = IntSet({});
  std::multiset<int> model;
  for (int step = 0; step < 1500; ++step) {
    // Only 50 distinct values over 1500 steps make duplicates frequent, which the duplicate rule
    // below needs to be exercised.
    int v = static_cast<int>(random() % 50);
    // About three steps in four insert. An empty model forces an insert, so the delete branch has
    // at least one element to choose from and never takes a remainder by zero.
    if (random() % 4 != 0 || model.empty()) {
      const bool duplicates = random() % 2 != 0;
      const bool present = model.count(v) != 0;
      const u32 before = set.GetCurrentPos();
      const int rc = set.SortedInsert(&v, duplicates ? 1 : 0, nullptr);
      // Only a value already present with duplicates forbidden is refused; the model is then left
      // as it is.
      ASSERT_EQ(rc, present && !duplicates ? ERR_NX_DUPLICATE_KEY : 0);
      if (rc == 0) model.insert(v);
      ASSERT_EQ(set.GetCurrentPos(), before);
    } else {
      const u32 at = static_cast<u32>(random() % model.size());
      ASSERT_EQ(set.Seek(static_cast<int>(at), NxSTART), 0);
      // Erasing through the iterator removes one copy, whereas erasing by value would remove all
      // equal ones. The element has to be read before Delete takes it away.
      model.erase(model.find(*static_cast<int*>(set.Element(at))));
      ASSERT_EQ(set.Delete(0), 0);
      // Deleting the last of n elements leaves the position at n - 1, which is then one past the
      // end.
      ASSERT_EQ(set.GetCurrentPos(), at);  // kept, also past the last element
      (void)set.Seek(0, NxSTART);
    }
    ASSERT_EQ(Values(set), std::vector<int>(model.begin(), model.end()));
  }
}

TEST(NxSet, SortIsASelectionSortOfTheCompare) {
  NxLSet set = IntSet({2, 1, 2, 9, -4, 0});
  ASSERT_EQ(set.Sort(nullptr), 0);
  EXPECT_EQ(Values(set), (std::vector<int>{-4, 0, 1, 2, 2, 9}));
  // Swapping the arguments reverses the order. The compare passed to Sort is used in place of the
  // set's own.
  auto descending = [](const void* a, const void* b) { return CompareInts(b, a); };
  ASSERT_EQ(set.Sort(descending), 0);
  EXPECT_EQ(Values(set), (std::vector<int>{9, 2, 2, 1, 0, -4}));
}

TEST(NxSet, BadArgumentsAreRefusedAndChangeNothing) {
  NxLSet set = IntSet({1, 2, 3});
  // Moves off the first element, so that a refused call that reset the position would show at the
  // end.
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  EXPECT_EQ(set.baseInsert(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(set.basePut(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(set.baseGet(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(set.SortedInsert(nullptr, 1, nullptr), ERR_NX_ILLEGAL_PARAMETER);

  NxLSet wide(sizeof(long long), NxDIRECT, nullptr, 0);
  long long big = 1LL << 40;
  ASSERT_EQ(wide.baseAppend(&big), 0);
  EXPECT_EQ(set.AssignFrom(wide), ERR_NX_ILLEGAL_PARAMETER);
  // The operator form gives no code to check here, so the refusal is proved by the values,
  // position and element size below.
  set = wide;  // refused the same way
  EXPECT_EQ(Values(set), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(set.GetCurrentPos(), 1u);
  EXPECT_EQ(set.GetElemSize(), sizeof(int));
}

// From {1, 3} at position 1, the insert gives {1, 2, 3} and the position now names the new 2. The
// append gives {1, 2, 3, 4} without moving it, and the put overwrites the 2 with 7.
TEST(NxSet, InsertGoesBeforeTheCurrentElementAndAppendLeavesThePosition) {
  NxLSet set = IntSet({1, 3});
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  int two = 2, four = 4, out = 0;
  ASSERT_EQ(set.baseInsert(&two), 0);
  ASSERT_EQ(set.baseGet(&out), 0);
  EXPECT_EQ(out, 2);
  ASSERT_EQ(set.baseAppend(&four), 0);
  EXPECT_EQ(set.GetCurrentPos(), 1u);
  int seven = 7;
  ASSERT_EQ(set.basePut(&seven), 0);
  EXPECT_EQ(Values(set), (std::vector<int>{1, 7, 3, 4}));
  int* fresh = static_cast<int*>(set.AppendElement());
  ASSERT_NE(fresh, nullptr);
  // An element appended without a value starts zeroed.
  EXPECT_EQ(*fresh, 0);
  EXPECT_EQ(set.GetNum(), 5u);
  // With five elements the last index is 4, so index 5 answers null.
  EXPECT_EQ(set.Element(5), nullptr);
}

// Element functions that count what they did.
struct Counted {
  // Static, because the set calls plain functions that carry no object; the test must reset the
  // counters before it uses them.
  static int constructed, destroyed, copied;
  static void Construct(void* e, u32, u32) {
    *static_cast<int*>(e) = -1;
    ++constructed;
  }
  static void Destroy(void*, u32, u32) { ++destroyed; }
  // Adds 100 on each copy, so a value shows how often it was copied: 1 becomes 101 in the set and
  // 201 in a copy of that set.
  static void Copy(void* to, const void* from, u32, int) {
    *static_cast<int*>(to) = *static_cast<const int*>(from) + 100;
    ++copied;
  }
};
int Counted::constructed = 0, Counted::destroyed = 0, Counted::copied = 0;

TEST(NxSet, ElementFunctionsRunOnEveryPath) {
  // The inner block makes both sets go out of scope before the totals are checked.
  Counted::constructed = Counted::destroyed = Counted::copied = 0;
  {
    NxCSet set(sizeof(int), NxDIRECT, nullptr, 4);
    set.constructorFunc = Counted::Construct;
    set.destructorFunc = Counted::Destroy;
    set.copyFunc = Counted::Copy;
    int one = 1;
    ASSERT_EQ(set.baseAppend(&one), 0);    // copied: 101
    ASSERT_EQ(set.baseAppend(nullptr), 0); // constructed: -1
    ASSERT_EQ(set.baseInsert(&one), 0);    // copied before position 0
    EXPECT_EQ(Values(set), (std::vector<int>{101, 101, -1}));
    NxCSet copy(set);  // appends through the copy function again
    // The constructed -1 is copied like the others and becomes 99.
    EXPECT_EQ(Values(copy), (std::vector<int>{201, 201, 99}));
    ASSERT_EQ(set.Delete(1), 0);
    EXPECT_EQ(Counted::destroyed, 1);
  }
  EXPECT_EQ(Counted::constructed, 1);
  // Two copies for the append and the insert of one, and three for the elements of the copied set.
  EXPECT_EQ(Counted::copied, 5);
  EXPECT_EQ(Counted::destroyed, 1 + 2 + 3);  // the delete, then both sets cleared
}

TEST(NxSet, KindsReportTheirSetType) {
  // Preset to a nonzero value, so the zero below is known to come from the constructor.
  int rc = 5;
  NxHSet h(sizeof(int), NxDIRECT, nullptr, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(NxSet(NxDIRECT, nullptr).GetSetType(), NxSET);
  EXPECT_EQ(NxCSet(4, NxDIRECT, nullptr, 0).GetSetType(), NxCSET);
  EXPECT_EQ(NxLSet(4, NxDIRECT, nullptr, 0).GetSetType(), NxLSET);
  EXPECT_EQ(h.GetSetType(), NxHSET);
  NxSet plain(NxINDIRECT, nullptr);
  int v = 1;
  // The plain NxSet takes no elements: the append overflows and the count stays at zero.
  EXPECT_EQ(plain.baseAppend(&v), ERR_NX_OVERFLOW);
  EXPECT_EQ(plain.GetNum(), 0u);
  EXPECT_EQ(plain.GetAccMethod(), static_cast<u32>(NxINDIRECT));
}

TEST(NxSet, ObjectIdsAreRawBytesAndStringsAreValues) {
  NxLSet ids(sizeof(NxObjId), NxDIRECT, nullptr, 0);
  EXPECT_EQ(ids.SetupForType(NxOBJID_T), 0);
  // Without a copy function the elements are copied as raw bytes.
  EXPECT_EQ(ids.copyFunc, nullptr);
  // A type code that is not handled answers 1 and not an error code.
  EXPECT_EQ(ids.SetupForType(static_cast<char>(120)), 1);

  NxStringLSet names;
  EXPECT_FALSE(names.FindString(NxString("a")));
  NxString a("alpha"), b("beta");
  ASSERT_EQ(names.baseAppend(&a), 0);
  ASSERT_EQ(names.baseAppend(&b), 0);
  EXPECT_TRUE(names.FindString(NxString("beta")));
  // A prefix of a stored string is not a match.
  EXPECT_FALSE(names.FindString(NxString("bet")));
  NxStringLSet copy(names);
  a = NxString("changed");  // the set holds its own copies
  EXPECT_TRUE(copy.FindString(NxString("alpha")));
  NxString out;
  // The copied set stands at its first element without a Seek.
  ASSERT_EQ(copy.baseGet(&out), 0);
  EXPECT_EQ(out.Compare(NxString("alpha"), -1, 0xFFFF), 0);
  NxString key("beta");
  u32 position = 0;
  // No compare is passed or set here, so the string set brings its own; a bare NxLSet would answer
  // ERR_NX_UNCOMPARABLE.
  EXPECT_EQ(names.Search(&key, position, nullptr), 0);
  EXPECT_EQ(position, 1u);
}

TEST(NxSetIterator, WalksByIndex) {
  NxLSet set = IntSet({4, 5, 6});
  NxSetIterator it = set.Begin();
  EXPECT_EQ(*static_cast<int*>(it.Current()), 4);
  EXPECT_EQ(it.Next(), 0);
  EXPECT_EQ(it.Next(), 0);
  // From index 2 the step fails but still goes to index 3, where Current is null.
  EXPECT_EQ(it.Next(), ERR_NX_RANGE);  // moved to the end anyway
  EXPECT_EQ(it.Index(), 3u);
  EXPECT_EQ(it.Current(), nullptr);
  NxSetIterator end = set.End();
  EXPECT_EQ(end.Index(), 3u);
  NxSetIterator begin = set.Begin();
  // Counts from the first argument to the second, whatever the position of the iterator it is
  // called on.
  EXPECT_EQ(it.Difference(&begin, &end), 3);
  // Steps back from the end position to index 2, the last element.
  EXPECT_EQ(it.Prev(), 0);
  EXPECT_EQ(*reinterpret_cast<int*>(it.CurrentNode()), 6);
  // The clone stands at the same element and belongs to the caller, who must delete it.
  NxBasicIterator* clone = it.Clone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Current(), it.Current());
  delete clone;
  EXPECT_EQ(it.Reset(), 0);
  EXPECT_EQ(it.Advance(2), 0);
  EXPECT_EQ(it.AssociatedContainer(), nullptr);
}

// The set iterator is one of the kernel's container iterators: code that
// holds only the interface walks a set with the set's own results.
TEST(NxSetIterator, WalksThroughTheContainerIteratorInterface) {
  NxLSet set = IntSet({7, 8});
  NxSetIterator walker = set.Begin();
  NxBasicIterator& it = walker;
  std::vector<int> seen;
  it.BeginCriticalSection("walk");
  // Starting rc at 0 takes the first element before any Next, so the set must not be empty. The
  // Next after the 8 answers an error and ends the loop.
  for (int rc = 0; rc == 0; rc = it.Next()) seen.push_back(*static_cast<int*>(it.Current()));
  it.EndCriticalSection();
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
  EXPECT_EQ(it.Current(), nullptr);
  // The failed Next had moved to the end, so one step back stands on the 8 again.
  EXPECT_EQ(it.Prev(), 0);
  EXPECT_EQ(it.CurrentNode(), reinterpret_cast<NxBasicNode*>(it.Current()));
  EXPECT_EQ(it.AssociatedContainer(), nullptr);
  std::unique_ptr<NxBasicIterator> copy(it.Clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*static_cast<int*>(copy->Current()), 8);
  // The reference it is walker itself, so walker has made the same steps and stands where the
  // clone does.
  EXPECT_EQ(it.Difference(copy.get(), &walker), 0);
}

}  // namespace
