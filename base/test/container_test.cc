// The generic container interface, its small containers and the differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "tools/memfile.h"
#include "tools/nxcontainer.h"
#include "tools/nxcontainerdiffer.h"
#include "tools/nxmemfilecontainer.h"
#include "tools/nxrbtree.h"

namespace {

int Sign(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Elements in memory files need not be aligned.
int Load(const void* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Orders elements by the int they start with.
int CompareInts(NxVCompareArgs& args) {
  // The whole int is the key, so the key result and the full result are the same. A WorkEntry
  // starts with its value, so this function also orders working-list entries, without looking at
  // their counter.
  args.result1 = args.result2 =
      Sign(Load(args.key1), Load(args.key2));
  return 0;
}

TEST(VIterator, StatusFollowsTheContainer) {
  NxVContainer container(4, 0);
  NxVIterator detached(nullptr);
  EXPECT_EQ(detached.GetStatus(), NxVIT_NO_CONTAINER);
  NxVIterator it(nullptr, &container);
  EXPECT_EQ(it.GetStatus(), NxVIT_BEFORE_FIRST);
  NxVIterator copy(it);
  EXPECT_EQ(copy.GetContainer(), &container);
  // Destroy detaches the iterator but does not end the object: assigning a container afterwards
  // puts it before the first element again.
  it.Destroy();
  EXPECT_EQ(it.GetStatus(), NxVIT_NO_CONTAINER);
  it = &container;
  EXPECT_EQ(it.GetStatus(), NxVIT_BEFORE_FIRST);
  it.SetContainer(nullptr);
  EXPECT_EQ(it.GetStatus(), NxVIT_NO_CONTAINER);
  // What the base does not provide.
  int status = 0;
  EXPECT_EQ(copy.GetEntry(status, nullptr), nullptr);
  EXPECT_EQ(status, ERR_NX_NOT_IMPL);
  EXPECT_EQ(copy.First(), ERR_NX_NOT_IMPL);
  EXPECT_EQ(container.Clear(nullptr, nullptr, nullptr), ERR_NX_NOT_IMPL);
  EXPECT_EQ(container.Clone(), nullptr);
  EXPECT_EQ(container.CreateIterator(nullptr), nullptr);
  int entry = 0;
  // This step does have a default: the element begins at the entry itself.
  EXPECT_EQ(container.GetElementOfEntry(&entry), &entry);
}

TEST(OneEntryContainer, WalksItsSingleEntry) {
  int entry = 42;
  NxOneEntryContainer one(&entry, nullptr, 7, sizeof(int));
  EXPECT_EQ(one.GetType(), NxVC_ONE_ENTRY);
  EXPECT_EQ(one.GetCount(), 1u);
  // CreateIterator returns a new object that the caller has to delete.
  std::unique_ptr<NxVIterator> it(one.CreateIterator(nullptr));
  EXPECT_EQ(it->GetStatus(), 0);  // starts on the entry
  int status = 1;
  EXPECT_EQ(it->GetKey(status, nullptr), &entry);
  EXPECT_EQ(status, 0);
  // No data pointer was given to the container, so the answer is null and the status tells why.
  EXPECT_EQ(it->GetDat(status, nullptr), nullptr);
  EXPECT_EQ(status, ERR_NXC_NO_DATA);
  EXPECT_EQ(it->GetFlags(status, nullptr), 7u);
  // The position has three places: before the entry, on it and after it. Moving past an end stays
  // there, so after two calls of Next a single Prior is enough to be back on the entry.
  EXPECT_EQ(it->Next(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it->Next(), NxVIT_AFTER_LAST);
  EXPECT_EQ(it->Prior(), 0);
  EXPECT_EQ(it->Prior(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(it->Next(), 0);
  EXPECT_EQ(it->Last(), 0);
  EXPECT_EQ(it->GetEntry(status, nullptr), &entry);
  const void* key = nullptr;
  const void* data = &key;
  u32 size = 0;
  EXPECT_EQ(it->GetEntryParts(nullptr, &key, nullptr, nullptr, &size, nullptr), 0);
  EXPECT_EQ(key, &entry);
  EXPECT_EQ(size, sizeof(int));
  // Parts passed as null are left out. The call above did not ask for data and succeeded; asking
  // for data that does not exist makes the call fail.
  EXPECT_EQ(it->GetEntryParts(nullptr, nullptr, &data, nullptr, nullptr, nullptr),
            ERR_NXC_NO_DATA);
  // A search that finds nothing also moves the iterator, from the entry it stood on to after the
  // last.
  EXPECT_EQ(one.SearchElement(it.get(), it.get(), 0, nullptr), ERR_NXC_NOT_FOUND);
  EXPECT_EQ(it->GetStatus(), NxVIT_AFTER_LAST);

  int payload = 5;
  NxOneEntryContainer withData(&entry, &payload, 0, sizeof(int));
  NxOneEntryIterator dataIt(nullptr, &withData);
  EXPECT_EQ(dataIt.GetDat(status, nullptr), &payload);
  EXPECT_EQ(status, 0);

  // A null entry makes the container empty. First and Prior then end before the first, Last and
  // Next after the last, so the status shows the direction of the attempt.
  NxOneEntryContainer none(nullptr, nullptr, 0, sizeof(int));
  NxOneEntryIterator empty(nullptr, &none);
  EXPECT_EQ(empty.GetStatus(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(empty.First(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(empty.Last(), NxVIT_AFTER_LAST);
  EXPECT_EQ(empty.Prior(), NxVIT_BEFORE_FIRST);
  EXPECT_EQ(empty.Next(), NxVIT_AFTER_LAST);
}

TEST(OneEntryContainer, CompareElementGivesThisRelativeToOther) {
  int small = 1, big = 9;
  NxOneEntryContainer a(&small, nullptr, 0, sizeof(int));
  NxOneEntryContainer b(&big, nullptr, 0, sizeof(int));
  // Only the first container gets the compare function, which is enough for the comparison below:
  // the container of the iterator that is called provides it, not the one of the argument.
  a.SetCallbacks(a.GetConstructFn(), nullptr, CompareInts, a.GetKeyFn(), a.GetDataFn(),
                 a.GetFlagsFn());
  NxOneEntryIterator ia(nullptr, &a);
  NxOneEntryIterator ib(nullptr, &b);
  int keys = 0, full = 0;
  ASSERT_EQ(ia.CompareElement(&ib, nullptr, keys, full, nullptr), 0);
  // 1 against 9 gives a negative result, so the sign describes the called iterator's element
  // relative to the argument's.
  EXPECT_LT(keys, 0);
  EXPECT_LT(full, 0);
  // Leaving the single entry puts this iterator after the last. The comparison then hands back
  // that status.
  ib.Next();  // no longer positioned
  EXPECT_EQ(ia.CompareElement(&ib, nullptr, keys, full, nullptr), NxVIT_AFTER_LAST);
  NxOneEntryIterator noCompare(nullptr, &b);
  ib.First();
  // The other container keeps its compare function, but the call goes to an iterator of this one,
  // so nothing can be compared.
  b.SetCallbacks(nullptr, nullptr, nullptr, b.GetKeyFn(), b.GetDataFn(), b.GetFlagsFn());
  EXPECT_EQ(noCompare.CompareElement(&ia, nullptr, keys, full, nullptr), ERR_NX_NOT_IMPL);
}

// A memory file holding ints back to back after a 2-byte prefix.
struct IntFile {
  explicit IntFile(const std::vector<int>& values) {
    // The two bytes put the ints at offsets 2, 6, 10 and so on, none of them a multiple of four.
    // Code that expects the elements at offset 0 or at aligned addresses fails with this file.
    const u8 prefix[2] = {0xEE, 0xEE};
    file.Put(prefix, 0, 2);
    for (size_t i = 0; i < values.size(); ++i) {
      file.Put(reinterpret_cast<const u8*>(&values[i]), static_cast<int>(2 + i * sizeof(int)),
               sizeof(int));
    }
    // A view begins at the file's current position, so the file is left standing on the first int
    // and not at its end.
    file.Seek(2, NxMF_START, nullptr);
  }
  MemFile file{0, 8};
};

TEST(MemFileContainer, WalksItsElementsAndEndsWithTheCount) {
  IntFile f({10, 20, 30, 40});
  // The file holds four ints, but the count of 3 must end the walk before the 40.
  NxMemFileContainer view(&f.file, sizeof(int), 3);
  EXPECT_EQ(view.GetType(), NxVC_MEMFILE);
  std::unique_ptr<NxVIterator> it(view.CreateIterator(nullptr));
  EXPECT_EQ(it->GetStatus(), NxVIT_BEFORE_FIRST);
  std::vector<int> seen;
  int rc = it->First();
  for (; rc == 0; rc = it->Next()) {
    int status = 0;
    seen.push_back(Load(it->GetEntry(status, nullptr)));
  }
  EXPECT_EQ(rc, NxVIT_AFTER_LAST);
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));

  NxMemFileContainer empty(&f.file, sizeof(int), 0);
  NxMemFileIterator none(nullptr, &empty);
  EXPECT_EQ(none.First(), NxVIT_BEFORE_FIRST);
  // A count beyond the file's contents ends where the file ends.
  f.file.Seek(2, NxMF_START, nullptr);
  // The view takes its start from the position set just above. Only four ints follow it, so the
  // walk stops after four although the count says nine.
  NxMemFileContainer longer(&f.file, sizeof(int), 9);
  NxMemFileIterator walk(nullptr, &longer);
  int n = 0;
  for (rc = walk.First(); rc == 0; rc = walk.Next()) ++n;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(rc, NxVIT_AFTER_LAST);
  f.file.Seek(0, NxMF_END, nullptr);
  NxMemFileContainer atEnd(&f.file, sizeof(int), 1);
  NxMemFileIterator nothing(nullptr, &atEnd);
  // With the start at the end of the file no element can be reached, and First answers the same as
  // for a count of 0.
  EXPECT_EQ(nothing.First(), NxVIT_BEFORE_FIRST);
}

TEST(MemFileContainer, ComparesElementsAsUnsignedBytes) {
  // In little endian order the first bytes are 0xFF and 0x01. Read as signed bytes, 0xFF would be
  // -1 and the order would turn around.
  IntFile fa({0x000000FF});
  IntFile fb({0x00000001});
  NxMemFileContainer a(&fa.file, sizeof(int), 1);
  NxMemFileContainer b(&fb.file, sizeof(int), 1);
  NxMemFileIterator ia(nullptr, &a);
  NxMemFileIterator ib(nullptr, &b);
  ASSERT_EQ(ia.First(), 0);
  ASSERT_EQ(ib.First(), 0);
  int keys = 0, full = 0;
  ASSERT_EQ(ia.CompareElement(&ib, nullptr, keys, full, nullptr), 0);
  EXPECT_EQ(keys, 1);  // 0xFF > 0x01 in the first byte
  EXPECT_EQ(full, 1);
  ASSERT_EQ(ib.CompareElement(&ia, nullptr, keys, full, nullptr), 0);
  EXPECT_EQ(full, -1);
  ASSERT_EQ(ia.CompareElement(&ia, nullptr, keys, full, nullptr), 0);
  EXPECT_EQ(full, 0);
}

// --- The differ ------------------------------------------------------------

// Working-list entries: the element's int, then its counter.
struct WorkEntry {
  // Must stay the first member, because CompareInts and Load read the int at the start of the
  // element.
  int value;
  i32 counter;
};

// Construct callback of the working list. The source is an element of one of the compared
// containers and holds only an int, so nothing more is read from it and the counter starts at 0.
int ConstructWorkEntry(NxVContainer*, void* element, const void* source) {
  auto* e = static_cast<WorkEntry*>(element);
  e->value = Load(source);
  e->counter = 0;
  return 0;
}

// The working list: a tree keyed by element, walked through a tree iterator.
class WorkList : public NxDiffListIteratorInterface {
 public:
  // The second tree argument is 0 and not NxRBT_DUPLICATES, so equal values meet in one entry and
  // share its counter. The base is built before the members and therefore gets a null container
  // first.
  WorkList() : NxDiffListIteratorInterface(nullptr), tree_(sizeof(WorkEntry), 0, 0), it_(nullptr, &tree_) {
    tree_.SetCallbacks(ConstructWorkEntry, nullptr, CompareInts, NxVContainer::DefaultKey,
                       NxVContainer::DefaultData, NxVContainer::DefaultFlags);
    // Attached here in the body, when the tree exists and has its callbacks.
    SetContainer(&tree_);
  }
  // The pointer leads into the entry within the tree, so a change made through it is stored at
  // once. Without a current entry the result is null and the status comes from GetElement.
  i32* GetCounter(int& status) override {
    auto* e = static_cast<WorkEntry*>(GetElement(status, nullptr));
    return e != nullptr ? &e->counter : nullptr;
  }
  int First() override { return status_ = it_.First(); }
  int Next() override { return Sync(it_.Next()); }
  int SearchElement(NxVIterator* what, u16 mode, NxVParameter* p) override {
    const int rc = it_.SearchElement(what, mode, p);
    // Called only for its effect on the status. The result of the search was saved before and is
    // returned unchanged, as in the insert and delete below.
    Sync(0);
    return rc;
  }
  int InsertElement(NxVIterator* source, u16 mode, NxVParameter* p) override {
    const int rc = it_.InsertElement(source, mode, p);
    Sync(0);
    return rc;
  }
  int DeleteElement(u16 mode, NxVParameter* p) override {
    const int rc = it_.DeleteElement(mode, p);
    Sync(0);
    return rc;
  }
  void* GetEntry(int& status, NxVParameter* p) override { return it_.GetEntry(status, p); }
  NxRBTree& tree() { return tree_; }

 private:
  // The inner iterator does the moving, while the inherited status_ belongs to this object. It has
  // to be copied after each move, or the list would report an old position.
  int Sync(int rc) {
    status_ = it_.GetStatus();
    return rc;
  }
  NxRBTree tree_;
  // Declared after the tree because it is built with the tree's address; it is also destroyed
  // before the tree.
  NxRBTreeIterator it_;
};

// An output container that records what it receives and from which side.
class Recorder : public NxVContainer {
 public:
  Recorder() : NxVContainer(sizeof(int), 0) {}
  // Nothing is inserted: the int is copied out of the source at once, so the record does not
  // depend on where the source moves later.
  int InsertElement(NxVIterator* source, NxVIterator*, u16, NxVParameter* side) override {
    int status = 0;
    values.push_back(Load(source->GetElement(status, nullptr)));
    // Only the lowest bit tells the side. 99 stands for a call without a parameter and can match
    // neither 0 nor 1.
    sides.push_back(side != nullptr ? side->GetWord() & 1 : 99);
    return 0;
  }
  std::vector<int> values;
  std::vector<u64> sides;
};

// Takes a copy and sorts it, so the checks do not depend on the order in which the differ reports
// elements.
std::vector<int> Sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ContainerDiffer, ReportsElementsOnlyOnOneSide) {
  struct Case {
    const char* name;
    std::vector<int> a;
    std::vector<int> b;
    // The ratio has no influence on the expected elements: with 0.0, 0.01 or 1e12 they are still
    // exactly the surplus of each side.
    double ratio;
    std::vector<int> onlyA;
    std::vector<int> onlyB;
    // 1 as soon as one side has an element left over, otherwise 0.
    int result;
  };
  // Elements count with their number and not their place. For the multiset case, 5 occurs three
  // times against once, which leaves two for the first side; 7 occurs once against twice, which
  // leaves one for the second. Elements that only moved leave nothing.
  const Case cases[] = {
      {"disjoint", {1, 2}, {3, 4}, 1.0, {1, 2}, {3, 4}, 1},
      {"equal", {1, 2, 3}, {1, 2, 3}, 1.0, {}, {}, 0},
      {"one changed", {1, 2, 3}, {1, 3, 4}, 1.0, {2}, {4}, 1},
      {"multiset counts", {5, 5, 5, 7}, {5, 7, 7}, 1.0, {5, 5}, {7}, 1},
      {"moved only", {1, 2, 3, 4}, {4, 1, 2, 3}, 1.0, {}, {}, 0},
      {"zero ratio, moved", {1, 2, 3}, {3, 1, 2}, 0.0, {}, {}, 0},
      {"zero ratio, changed", {1, 2, 3}, {3, 2, 4}, 0.0, {1}, {4}, 1},
      {"tiny ratio", {1, 2, 3, 9}, {2, 3, 1, 8}, 0.01, {9}, {8}, 1},
      {"empty a", {}, {6, 6}, 1.0, {}, {6, 6}, 1},
      {"empty b", {6}, {}, 1.0, {6}, {}, 1},
      {"both empty", {}, {}, 1.0, {}, {}, 0},
      {"unlimited", {1, 2}, {2, 1, 3}, 1e12, {}, {3}, 1},
  };
  for (const Case& c : cases) {
    IntFile fa(c.a);
    IntFile fb(c.b);
    NxMemFileContainer ca(&fa.file, sizeof(int), static_cast<u32>(c.a.size()));
    NxMemFileContainer cb(&fb.file, sizeof(int), static_cast<u32>(c.b.size()));
    NxMemFileIterator ia(nullptr, &ca);
    NxMemFileIterator ib(nullptr, &cb);
    // Each case gets its own list and recorders, so nothing carries over from the case before.
    WorkList work;
    Recorder onlyA, onlyB;
    NxVContainerDiffer differ(&work);
    EXPECT_EQ(differ.Diff(&ia, &ib, &onlyA, &onlyB, c.ratio), c.result) << c.name;
    EXPECT_EQ(Sorted(onlyA.values), c.onlyA) << c.name;
    EXPECT_EQ(Sorted(onlyB.values), c.onlyB) << c.name;
    // Elements of the first side arrive with the bit clear, those of the second with the bit set.
    EXPECT_EQ(onlyA.sides, std::vector<u64>(c.onlyA.size(), 0)) << c.name;
    EXPECT_EQ(onlyB.sides, std::vector<u64>(c.onlyB.size(), 1)) << c.name;
    EXPECT_EQ(work.tree().GetCount(), 0u) << c.name;  // left empty
  }
}

// Two sorted trees of the same elements; the outputs are trees too.
TEST(ContainerDiffer, IdenticalTreesGiveZero) {
  auto makeTree = [](const std::vector<int>& values) {
    // Duplicates are allowed here, so both 2s of the lists below are kept.
    auto tree = std::make_unique<NxRBTree>(sizeof(int), NxRBT_DUPLICATES, 0);
    tree->SetCallbacks(NxVContainer::DefaultConstruct, nullptr, CompareInts,
                       NxVContainer::DefaultKey, NxVContainer::DefaultData,
                       NxVContainer::DefaultFlags);
    for (int v : values) {
      int status = 0;
      // The value must be in the entry before it is inserted, since the tree finds its place by
      // comparing it.
      void* entry = tree->CreateEntry(status);
      *static_cast<int*>(tree->GetElementOfEntry(entry)) = v;
      EXPECT_EQ(tree->InsertEntry(entry, 0, nullptr), 0);
    }
    return tree;
  };
  auto a = makeTree({3, 1, 2, 2});
  auto b = makeTree({2, 3, 2, 1});
  // The output trees are made the same way, so they have the callbacks needed to build and order
  // the entries they receive.
  auto onlyA = makeTree({});
  auto onlyB = makeTree({});
  NxRBTreeIterator ia(nullptr, a.get());
  NxRBTreeIterator ib(nullptr, b.get());
  WorkList work;
  NxVContainerDiffer differ(&work);
  EXPECT_EQ(differ.Diff(&ia, &ib, onlyA.get(), onlyB.get(), 1.0), 0);
  EXPECT_EQ(onlyA->GetCount(), 0u);
  EXPECT_EQ(onlyB->GetCount(), 0u);
  auto c = makeTree({1, 2, 4});
  NxRBTreeIterator ic(nullptr, c.get());
  // The first iterator and the working list have been through a Diff already and are used again
  // without a reset. Of 1, 2, 2, 3 against 1, 2, 4 the 1 and one of the 2s cancel out.
  EXPECT_EQ(differ.Diff(&ia, &ic, onlyA.get(), onlyB.get(), 1.0), 1);
  EXPECT_EQ(onlyA->GetCount(), 2u);  // 2 and 3
  EXPECT_EQ(onlyB->GetCount(), 1u);  // 4
}

}  // namespace
