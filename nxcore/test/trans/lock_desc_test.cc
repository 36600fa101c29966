// Lock and watch descriptors, client records, the parents list and the
// class-id maps.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <random>

#include "inc/nxclassidmap.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/test/trans/fake_obj_desc.h"

using nxtest::FakeObjDesc;

namespace {

// Owner identity must rest on more than the transaction's address: both transactions here live at
// one address, and the lock held by the first must still shut out the second.
TEST(LockDescs, ATransactionAtAReusedAddressOwnsNothing) {
  // Raw storage lets the second transaction be built exactly where the first one ended, which two
  // local variables would not guarantee.
  alignas(NxTransaction) unsigned char storage[sizeof(NxTransaction)];
  auto* first = new (storage) NxTransaction();
  NxLockEntry held(first, NxLK_EXCLUSIVE, NxLK_NO_CLIENT, 0);
  first->~NxTransaction();
  auto* second = new (storage) NxTransaction();
  NxLockEntry request(second, NxLK_READvDELETE, NxLK_NO_CLIENT, 0);
  EXPECT_EQ(held.TestLock(request), -1);  // not the owner: EXCLUSIVE conflicts
  EXPECT_EQ(held.GetAccess(second), 0);
  EXPECT_EQ(held.TestAccess(NxACC_READ, second, 0), -1);
  second->~NxTransaction();
}

// Transaction locks differ as soon as depth or owner differs. Persistent ones go by client: p5
// equals any although one is WRITEvWRITE and the other EXCLUSIVE.
TEST(LockDescs, EqualityOfLocksAndWatches) {
  NxTransaction a, b;
  NxLockDesc x(NxLockSpec(NxLK_READvWRITE, NxDEEP), &a, 3, nullptr);
  NxLockDesc y(x);
  EXPECT_TRUE(x == y);
  y.depth = NxFLAT;
  EXPECT_FALSE(x == y);
  y = x;
  y.owner = &b;
  EXPECT_FALSE(x == y);
  NxLockDesc p5 = NxLockDesc::Persistent(NxLK_WRITEvWRITE, 5, nullptr);
  NxLockDesc p7 = NxLockDesc::Persistent(NxLK_READvDELETE, 7, nullptr);
  // NxLK_NO_CLIENT matches from either side of the comparison, so equality is not transitive: p5
  // equals any and any equals p7, yet p5 differs from p7.
  NxLockDesc any = NxLockDesc::Persistent(NxLK_EXCLUSIVE, NxLK_NO_CLIENT, nullptr);
  EXPECT_FALSE(p5 == p7);
  EXPECT_TRUE(p5 == any);
  EXPECT_TRUE(any == p7);
  EXPECT_TRUE(p5.owner.IsNull());
  EXPECT_EQ(p5.depth, NxFLAT);

  NxLockListEntry counted(x);
  counted.count = 4;
  // Assigning a plain descriptor to a list entry starts a fresh record, so the count of 4 drops to
  // 0 instead of carrying over to another lock.
  counted = y;
  EXPECT_EQ(counted.count, 0u);
  NxWatchListEntry w;
  w.count = 2;
  w.notified = 1;
  w = NxWatchDesc(NxWatchSpec(NxWATCH_STORE, NxFLAT), &a, NxRef());
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.notified, 0);
  NxWatchDesc other(NxWatchSpec(NxWATCH_STORE, NxFLAT), &b, NxRef());
  EXPECT_FALSE(w == other);
  other.owner = &a;
  EXPECT_TRUE(w == other);
}

// The fake's GetRoot and DownLevel return null, so the level-0 descriptor can only be reached by
// following Prev, here level2 to level1 to root.
TEST(LockDescs, ParentsAreTheLevelZeroDescriptors) {
  FakeObjDesc root, otherRoot;
  FakeObjDesc level1(&root);
  FakeObjDesc level2(&level1);
  NxLockDesc lock;
  EXPECT_EQ(lock.AddParent(&level2), 0);
  EXPECT_TRUE(lock.parents.Contains(&root));
  EXPECT_FALSE(lock.parents.Contains(&level2));
  EXPECT_EQ(lock.AddParent(&otherRoot), 0);
  EXPECT_EQ(lock.DelParent(&level1), 0);  // removes root
  EXPECT_FALSE(lock.parents.Contains(&root));
  EXPECT_EQ(lock.DelParent(&root), ERR_NX_RANGE);
  EXPECT_EQ(lock.AddParent(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // Copies carry neither parents nor links.
  NxLockDesc copy(lock);
  EXPECT_TRUE(copy.parents.IsEmpty());
  EXPECT_EQ(copy.GetNext(), nullptr);
  EXPECT_TRUE(lock.parents.Contains(&otherRoot));
}

TEST(ClientInfo, CountsAndRights) {
  NxClientInfo c(nullptr);
  EXPECT_TRUE(c.IsUnused());
  // Starting at 253 puts the next registration on the upper limit of 254, where the one after it
  // must leave the count alone.
  c.regCount = 253;
  c.Register(1, 0);
  EXPECT_EQ(c.regCount, 254);
  c.Register(1, 0);
  EXPECT_EQ(c.regCount, 254);  // stays below 255
  // Count and level are independent: registering zero uses records level 3 and adds nothing to the
  // count.
  c.Register(0, 3);
  EXPECT_EQ(c.regCount, 254);
  EXPECT_EQ(c.level, 3);
  c.Register(1, 0);
  EXPECT_EQ(c.level, 3);  // a zero level is not recorded
  c.regCount = 1;
  c.UnRegister(1);
  // The count is already 0 here and must stay there rather than wrap around.
  c.UnRegister(1);
  EXPECT_EQ(c.regCount, 0);
  c.SetRight(NxRights(1, 0, 1));
  EXPECT_EQ(c.rights.value, NxRIGHTS_DETERMINED | NxRIGHTREADABLE | NxRIGHTDELETABLE);
  c.rights.value |= 0x0100;  // a holder's own bit stays
  c.ClearRight();
  EXPECT_EQ(c.rights.value, 0x0100);
  EXPECT_EQ(c.GetClient(), nullptr);
}

// Gives distinct non-null pointers, such as 0x1001 for 1, with no bucket behind them. They may be
// stored and compared but never dereferenced.
NxBucket* BucketNo(int i) { return reinterpret_cast<NxBucket*>(static_cast<uintptr_t>(0x1000 + i)); }

TEST(ClassIdMaps, SortedSearchInsertAndDuplicates) {
  NxClassIdSortedMap map;
  // A start value other than 0 shows that a failed search still writes the position.
  short pos = 7;
  EXPECT_EQ(map.Search(NxClassId(100, 0), nullptr, &pos), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 0);
  // A model test against std::map with a fixed seed.
  std::mt19937 random(7);
  // Pairs order by class number and then version, the order the sorted map has to keep, so both
  // can be walked in step below.
  std::map<std::pair<u16, u16>, void*> model;
  // Only 60 * 3 = 180 ids are possible, so at least 220 of the 400 inserts are duplicates.
  for (int i = 0; i < 400; ++i) {
    NxClassId id(static_cast<u16>(100 + random() % 60), static_cast<u16>(random() % 3));
    // Each round has its own non-null value, so a duplicate insert that overwrote the first value
    // would show up in the walk below.
    void* value = reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1));
    const bool fresh = model.emplace(std::make_pair(id.classNumber, id.version), value).second;
    EXPECT_EQ(map.SortedInsert(id, value, &pos), fresh ? 0 : ERR_NX_DUPLICATE_ENTRY);
  }
  ASSERT_EQ(map.GetCount(), model.size());
  short at = 0;
  for (const auto& [key, value] : model) {
    NxClassIdSortedMap::Entry e{};
    ASSERT_EQ(map.Get(at++, &e), 0);
    EXPECT_EQ(e.classId.classNumber, key.first);
    EXPECT_EQ(e.classId.version, key.second);
    EXPECT_EQ(e.value, value);
  }
  // After the walk `at` equals the entry count, the first index past the end.
  EXPECT_EQ(map.Get(at, nullptr), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(map.Get(-1, nullptr), ERR_NXC_BAD_INDEX);
  // A miss names the insertion point.
  NxClassIdSortedMap small;
  ASSERT_EQ(small.SortedInsert(NxClassId(200, 0), nullptr, nullptr), 0);
  ASSERT_EQ(small.SortedInsert(NxClassId(100, 1), nullptr, nullptr), 0);
  // The entries are now 100/1 and 200/0, so both 150/0 and 100/2 belong at index 1.
  EXPECT_EQ(small.Search(NxClassId(150, 0), nullptr, &pos), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(small.Search(NxClassId(100, 2), nullptr, &pos), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 1);
  small.Clear();
  EXPECT_EQ(small.GetCount(), 0u);
}

TEST(ClassIdMaps, BucketsByClassNumberWithTheCache) {
  NxBucketMap map;
  ASSERT_EQ(map.Insert(NxClassId(120, 4), BucketNo(1), nullptr), 0);  // keyed by version 0
  ASSERT_EQ(map.Insert(NxClassId(110, 0), BucketNo(2), nullptr), 0);
  ASSERT_EQ(map.Insert(NxClassId(130, 0), nullptr, nullptr), 0);
  EXPECT_EQ(map.Insert(NxClassId(120, 0), BucketNo(3), nullptr), ERR_NX_DUPLICATE_ENTRY);
  NxBucket* b = nullptr;
  // Counting searches is how the test tells a cached answer from a searched one, as both return
  // the same bucket.
  const u32 before = map.GetSearchCount();
  ASSERT_EQ(map.Get(b, NxClassId(120, 9), nullptr), 0);
  EXPECT_EQ(b, BucketNo(1));
  ASSERT_EQ(map.Get(b, NxClassId(120, 0), nullptr), 0);
  EXPECT_EQ(b, BucketNo(1));
  EXPECT_EQ(map.GetSearchCount(), before + 1);  // the second came from the cache
  ASSERT_EQ(map.Get(b, NxClassId(110, 0), nullptr), 0);
  EXPECT_EQ(b, BucketNo(2));
  // A failed lookup also resets the caller's pointer, which still held BucketNo(2).
  EXPECT_EQ(map.Get(b, NxClassId(999, 0), nullptr), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(map.Get(b, NxClassId(130, 0), nullptr), ERR_NX_BUCKET_NOT_FOUND);  // null bucket
  // Index access follows class number order, so 110 comes first although 120 was inserted before
  // it.
  ASSERT_EQ(map.Get(b, static_cast<short>(0)), 0);
  EXPECT_EQ(b, BucketNo(2));
  EXPECT_EQ(map.Get(b, static_cast<short>(3)), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(b, nullptr);
  // A deleted entry leaves the cache.
  ASSERT_EQ(map.Get(b, NxClassId(110, 0), nullptr), 0);
  // Index 0 is class 110, which the lookup just before has put in the cache. If the cache kept it,
  // the next lookup would return a removed bucket.
  ASSERT_EQ(map.Delete(0), 0);
  EXPECT_EQ(map.Get(b, NxClassId(110, 0), nullptr), ERR_NX_BUCKET_NOT_FOUND);
}

}  // namespace
