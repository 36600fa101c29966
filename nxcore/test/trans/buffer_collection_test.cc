// The buffer collection: one record per id and level with its links, new
// levels that copy the level below, client-side aborts, the free list and
// its size limit, the access-pattern ring and the wait for another
// thread's fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxinit.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace {

NxObjId Id(u32 l, u16 h = 0) {
  NxObjId id;
  id.L = l;
  id.H = h;
  return id;
}

std::set<u32> Ids(NxObjIdSLList& list) {
  std::set<u32> ids;
  for (auto* node = static_cast<NxObjIdSLListNode*>(list.GetHead()); node != nullptr;
       node = static_cast<NxObjIdSLListNode*>(node->GetNext())) {
    ids.insert(node->L);
  }
  return ids;
}

class BufferCollection : public ::testing::Test {
 protected:
  // Registers id at level and, for a new record, fills it with `bytes`
  // bytes of `fill` and lets other threads at it.
  NxBufInfo* Take(u32 l, int level, u16 mode, unsigned short& found, u32 bytes = 0,
                  u8 fill = 0) {
    NxObjId id = Id(l);
    NxBufInfo* info = coll_.Register(id, level, found, bytes, mode);
    if (info != nullptr && found == 0 && bytes != 0) {
      EXPECT_EQ(info->Resize(bytes), 0);
      std::memset(info->GetData()->GetPtr(info->GetPrefixSize()), fill, bytes);
    }
    if (info != nullptr) info->ClrWaitForOtherThreads(nullptr);
    return info;
  }
  NxBufInfo* Take(u32 l, int level, u16 mode) {
    unsigned short found = 0;
    return Take(l, level, mode, found);
  }
  int Has(u32 l) {
    unsigned count = 0;
    return coll_.IsSurrInBufferCollection(Id(l), count);
  }

  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  nxtest::FakeResource resource_;
  NxBufferCollection coll_{&tm_, &resource_, 4, 128};
};

TEST_F(BufferCollection, OneIdTwiceAtALevelSharesOneRecordUntilBothRelease) {
  unsigned short found = 9;
  NxBufInfo* first = Take(7, 1, NxBC_MODE_READ, found, 20, 0xAB);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(found, 0);
  NxBufInfo* second = Take(7, 1, NxBC_MODE_READ, found);
  EXPECT_EQ(second, first);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(first->GetLinkCount(), 2);
  unsigned count = 0;
  EXPECT_EQ(coll_.IsSurrInBufferCollection(Id(7), count), 1);
  EXPECT_EQ(count, 1u);

  coll_.Release(first);
  EXPECT_EQ(Has(7), 1);
  coll_.Release(first);
  EXPECT_EQ(Has(7), 0);
  EXPECT_EQ(coll_.GetFreeCount(), 1u);  // 20 bytes fit the recyclable size
}

// A reader that reads alone gets a record of its own only while the
// collection holds none of the object; one held by a level or another
// reader is shared as in mode 4, and a later reader never meets the own one.
TEST_F(BufferCollection, AReaderAloneOwnsItsRecordOnlyWhileNoneOfTheObjectIsHeld) {
  unsigned short found = 9;
  NxBufInfo* own = Take(4, 0, NxBC_MODE_READ_ALONE, found, 20, 0x11);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(found, 0);
  EXPECT_NE(own->GetFlags() & NxBI_ALONE, 0);
  EXPECT_FALSE(own->HasOwner());  // nobody can wait for its filling
  EXPECT_EQ(Has(4), 0);

  // Another reader of the same object reads a record of its own, in the map.
  NxBufInfo* shared = Take(4, 0, NxBC_MODE_READ, found, 20, 0x22);
  ASSERT_NE(shared, nullptr);
  EXPECT_NE(shared, own);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(Has(4), 1);
  // From now on a reader alone shares the held record, filled.
  NxBufInfo* joined = Take(4, 0, NxBC_MODE_READ_ALONE, found);
  EXPECT_EQ(joined, shared);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(shared->GetFlags() & NxBI_ALONE, 0);
  EXPECT_EQ(shared->GetLinkCount(), 2);

  // The own record's bytes are its reader's: the shared one's did not reach it.
  EXPECT_EQ(own->GetData()->GetPtr(own->GetPrefixSize())[0], 0x11);
  const u32 freeBefore = coll_.GetFreeCount();
  coll_.Release(own);
  EXPECT_EQ(coll_.GetFreeCount(), freeBefore + 1);  // recycled clean
  EXPECT_EQ(Has(4), 1);                            // the shared record stays
  coll_.Release(joined);
  coll_.Release(shared);
  EXPECT_EQ(Has(4), 0);

  // A record a writing level holds is the reader's too, and a deleted one
  // is refused as in mode 4.
  NxBufInfo* written = Take(6, 0, NxBC_MODE_WRITE, found, 16, 0x33);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(Take(6, 1, NxBC_MODE_READ_ALONE, found), written);
  EXPECT_EQ(found, 1);
  written->SetFlags(NxBI_DELETED);
  EXPECT_EQ(Take(6, 1, NxBC_MODE_READ_ALONE, found), nullptr);

  // A record recycled from a reader alone is an ordinary one again.
  NxBufInfo* reused = Take(8, 0, NxBC_MODE_READ, found, 8, 0x44);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->GetFlags() & NxBI_ALONE, 0);
  EXPECT_EQ(Has(8), 1);
}

// A reader alone takes the first record of the free list, where its link
// named the rest of the list and its level the list's length: the record
// comes without either, for each position of it in the list.
TEST_F(BufferCollection, AReaderAloneTakesAFreeRecordWithoutItsListLinkOrLength) {
  unsigned short found = 0;
  std::vector<NxBufInfo*> released;
  for (u32 l = 0; l < 3; ++l) released.push_back(Take(30 + l, 2, NxBC_MODE_READ, found, 16, 0x55));
  for (NxBufInfo* info : released) coll_.Release(info);
  ASSERT_EQ(coll_.GetFreeCount(), 3u);
  std::vector<NxBufInfo*> taken;
  for (u32 l = 0; l < 3; ++l) {
    NxBufInfo* own = Take(40 + l, 0, NxBC_MODE_READ_ALONE, found);
    ASSERT_NE(own, nullptr) << l;
    EXPECT_NE(std::find(released.begin(), released.end(), own), released.end()) << l;
    EXPECT_EQ(found, 0) << l;
    EXPECT_EQ(own->GetNext(), nullptr) << l;
    EXPECT_EQ(own->GetTransactionLevel(), 0) << l;
    EXPECT_EQ(own->GetLinkCount(), 1) << l;
    EXPECT_EQ(own->GetDataLen(), 0u) << l;
    EXPECT_TRUE(own->GetOID() == Id(40 + l)) << l;
    taken.push_back(own);
  }
  EXPECT_EQ(coll_.GetFreeCount(), 0u);
  for (NxBufInfo* own : taken) coll_.Release(own);
  EXPECT_EQ(coll_.GetFreeCount(), 3u);
}

// Two links on a reader's own record (a copied buffer): it is recycled at
// the last release, not the first.
TEST_F(BufferCollection, AReaderAlonesRecordGoesBackAtItsLastLink) {
  NxBufInfo* own = Take(12, 0, NxBC_MODE_READ_ALONE);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->IncrementLinkCount(), 2);
  const u32 freeBefore = coll_.GetFreeCount();
  coll_.Release(own);
  EXPECT_EQ(coll_.GetFreeCount(), freeBefore);
  EXPECT_EQ(own->GetLinkCount(), 1);
  EXPECT_EQ(own->GetOID().L, 12u);
  coll_.Release(own);
  EXPECT_EQ(coll_.GetFreeCount(), freeBefore + 1);
}

TEST_F(BufferCollection, ACopyingLevelTakesTheRecordAndAClientAbortRestoresTheLevelBelow) {
  unsigned short found = 0;
  NxBufInfo* level1 = Take(3, 1, NxBC_MODE_WRITE, found, 16, 0x5C);
  ASSERT_NE(level1, nullptr);
  EXPECT_NE(level1->GetFlags() & NxBI_REGISTERED_2, 0);
  level1->SetCopiedWord(0x1234);

  NxBufInfo* level2 = Take(3, 2, NxBC_MODE_COPY, found);
  ASSERT_NE(level2, nullptr);
  EXPECT_NE(level2, level1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(level2->GetTransactionLevel(), 2);
  EXPECT_EQ(level2->GetCopiedWord(), 0x1234u);
  ASSERT_EQ(level2->GetDataLen(), 16u);
  const u8* bytes = level2->GetData()->GetPtr(level2->GetPrefixSize());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0x5C);

  // A level that does not copy reads the newest record at or below it.
  NxBufInfo* read = Take(3, 5, NxBC_MODE_READ);
  EXPECT_EQ(read, level2);
  coll_.Release(read);

  EXPECT_EQ(coll_.AbortOnClient(1), 0);
  NxBufInfo* again = Take(3, 2, NxBC_MODE_READ, found);
  EXPECT_EQ(again, level1);
  EXPECT_EQ(found, 1);
}

TEST_F(BufferCollection, ALowerLevelRegisteredLaterGoesBelowTheHigherOne) {
  NxBufInfo* level3 = Take(9, 3, NxBC_MODE_WRITE);
  NxBufInfo* level1 = Take(9, 1, NxBC_MODE_WRITE);
  ASSERT_NE(level3, nullptr);
  ASSERT_NE(level1, nullptr);
  EXPECT_EQ(level3->GetNext(), level1);
  EXPECT_EQ(Take(9, 2, NxBC_MODE_READ), level1);  // the newest at or below 2
  EXPECT_EQ(coll_.CommitOnClient(2), 0);
  EXPECT_EQ(level3->GetTransactionLevel(), 2);
  EXPECT_EQ(level1->GetTransactionLevel(), 1);
}

TEST_F(BufferCollection, ARecordReleasedAtItsLastLinkLeavesTheRestOfItsChainAsItWas) {
  NxBufInfo* level1 = Take(4, 1, NxBC_MODE_WRITE);
  NxBufInfo* level2 = Take(4, 2, NxBC_MODE_COPY);
  NxBufInfo* level3 = Take(4, 3, NxBC_MODE_COPY);
  ASSERT_NE(level1, nullptr);
  ASSERT_NE(level2, nullptr);
  ASSERT_NE(level3, nullptr);
  // One in the middle: its neighbours are linked.
  coll_.Release(level2);
  EXPECT_EQ(level3->GetNext(), level1);
  NxBufInfo* read = Take(4, 2, NxBC_MODE_READ);
  EXPECT_EQ(read, level1);
  coll_.Release(read);
  // The newest: the one below it is the newest of the id.
  coll_.Release(level3);
  read = Take(4, 9, NxBC_MODE_READ);
  EXPECT_EQ(read, level1);
  coll_.Release(read);
  EXPECT_EQ(Has(4), 1);
  // The last: the id is gone, and a fresh write may start a chain again.
  coll_.Release(level1);
  EXPECT_EQ(Has(4), 0);
  NxBufInfo* fresh = Take(4, 1, NxBC_MODE_WRITE_FRESH);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Has(4), 1);
  EXPECT_EQ(Take(4, 1, NxBC_MODE_WRITE_FRESH), nullptr);
}

TEST_F(BufferCollection, ADeletedRecordGoesOnlyToDeletingAndWritingModes) {
  NxBufInfo* info = Take(5, 1, NxBC_MODE_WRITE);
  ASSERT_NE(info, nullptr);
  info->SetFlags(NxBI_DELETED);
  unsigned short found = 7;
  for (u16 mode : {NxBC_MODE_READ, NxBC_MODE_COPY, NxBC_MODE_PRELOADED}) {
    NxObjId id = Id(5);
    EXPECT_EQ(coll_.Register(id, 1, found, 0, mode), nullptr) << mode;
    EXPECT_EQ(found, 0);
  }
  EXPECT_EQ(info->GetLinkCount(), 1);  // refusals take no link
  EXPECT_EQ(Take(5, 1, NxBC_MODE_DELETE), info);
  EXPECT_TRUE(info->IsDeleted());
  EXPECT_EQ(Take(5, 1, NxBC_MODE_WRITE), info);
  EXPECT_FALSE(info->IsDeleted());  // written again at its own level
}

// A fresh write gets a new record only while no level holds one of the
// object: a record at the same, a lower or a higher level, a deleted one
// (which a plain write takes over) and a reader's refuse it, and the
// refusal changes nothing.
TEST_F(BufferCollection, AFreshWriteIsHandedOnlyWhileNoLevelHoldsARecordOfTheObject) {
  const struct {
    const char* held;
    int level;  // -1: none held
    u16 mode;
    bool deleted;
  } cases[] = {{"none", -1, 0, false},
               {"a write at the same level", 2, NxBC_MODE_WRITE, false},
               {"a write at a lower level", 1, NxBC_MODE_WRITE, false},
               {"a write at a higher level", 3, NxBC_MODE_WRITE, false},
               {"a deleted record at the same level", 2, NxBC_MODE_WRITE, true},
               {"a reader's record", 0, NxBC_MODE_READ, false}};
  u32 l = 100;
  for (const auto& c : cases) {
    ++l;
    NxBufInfo* held = c.level >= 0 ? Take(l, c.level, c.mode) : nullptr;
    if (held != nullptr && c.deleted) held->SetFlags(NxBI_DELETED);
    const u32 freeBefore = coll_.GetFreeCount();
    unsigned short found = 9;
    NxObjId id = Id(l);
    NxBufInfo* fresh = coll_.Register(id, 2, found, 16, NxBC_MODE_WRITE_FRESH);
    EXPECT_EQ(found, 0) << c.held;
    if (held == nullptr) {
      ASSERT_NE(fresh, nullptr) << c.held;
      EXPECT_EQ(fresh->GetTransactionLevel(), 2);
      EXPECT_EQ(fresh->GetLinkCount(), 1);
      EXPECT_NE(fresh->GetFlags() & NxBI_REGISTERED_2, 0);
      EXPECT_EQ(Has(l), 1);
      EXPECT_EQ(Take(l, 2, NxBC_MODE_READ), fresh);  // the level's record
      coll_.Release(fresh);
      coll_.Release(fresh);
      EXPECT_EQ(Has(l), 0) << c.held;
      continue;
    }
    EXPECT_EQ(fresh, nullptr) << c.held;
    EXPECT_EQ(held->GetLinkCount(), 1) << c.held;
    EXPECT_EQ(held->IsDeleted(), c.deleted) << c.held;
    EXPECT_EQ(coll_.GetFreeCount(), freeBefore) << c.held;
    EXPECT_EQ(Take(l, 5, NxBC_MODE_DELETE), held) << c.held;  // still the newest
    coll_.Release(held);
    coll_.Release(held);
    EXPECT_EQ(Has(l), 0) << c.held;
  }
}

// A release takes a link only of a record in this collection's chains:
// another collection's record of the same id and level, and a record no
// collection holds, keep theirs. Records linked below a higher level's
// and records reused after an abort leave their chains at their last link.
TEST_F(BufferCollection, AReleaseTakesALinkOnlyOfARecordInTheCollectionsOwnChains) {
  NxBufInfo* mine = Take(7, 1, NxBC_MODE_WRITE);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(Take(7, 1, NxBC_MODE_WRITE), mine);
  NxBufferCollection other(&tm_, &resource_, 4, 128);
  unsigned short found = 0;
  NxObjId id = Id(7);
  NxBufInfo* theirs = other.Register(id, 1, found, 0, NxBC_MODE_WRITE);
  ASSERT_NE(theirs, nullptr);
  theirs->ClrWaitForOtherThreads(nullptr);
  NxBufInfo loose(&tm_, 32, 0, 16);
  loose.SetOID(Id(7));
  loose.SetTransactionLevel(1);
  (void)loose.IncrementLinkCount();

  coll_.Release(theirs);
  coll_.Release(&loose);
  EXPECT_EQ(theirs->GetLinkCount(), 1);
  EXPECT_EQ(loose.GetLinkCount(), 1);
  EXPECT_EQ(mine->GetLinkCount(), 2);
  unsigned count = 0;
  EXPECT_EQ(other.IsSurrInBufferCollection(Id(7), count), 1);

  // A record registered below a higher level's joins the chain in the
  // middle and leaves it from there.
  NxBufInfo* high = Take(7, 3, NxBC_MODE_WRITE);
  NxBufInfo* middle = Take(7, 2, NxBC_MODE_WRITE);
  ASSERT_NE(high, nullptr);
  ASSERT_NE(middle, nullptr);
  ASSERT_EQ(high->GetNext(), middle);
  ASSERT_EQ(middle->GetNext(), mine);
  coll_.Release(middle);
  EXPECT_EQ(high->GetNext(), mine);
  coll_.Release(mine);
  EXPECT_EQ(high->GetNext(), mine);  // one link left
  coll_.Release(mine);
  EXPECT_EQ(high->GetNext(), nullptr);

  // The abort recycles the higher level's record; a write of another
  // object takes it again and it leaves that object's chain as any other.
  EXPECT_EQ(coll_.AbortOnClient(2), 0);
  EXPECT_EQ(Has(7), 0);
  NxBufInfo* reused = Take(8, 1, NxBC_MODE_WRITE);
  ASSERT_EQ(reused, high);
  ASSERT_EQ(Take(8, 1, NxBC_MODE_READ), reused);
  coll_.Release(reused);
  EXPECT_EQ(Has(8), 1);
  coll_.Release(reused);
  EXPECT_EQ(Has(8), 0);

  other.Release(theirs);
  EXPECT_EQ(other.IsSurrInBufferCollection(Id(7), count), 0);
}

TEST_F(BufferCollection, InitSetsTheGranularityWithAFloorOf32) {
  const struct {
    unsigned size;
    unsigned expected;
  } cases[] = {{40, 32}, {63, 32}, {64, 64}, {128, 128}, {0, 32}};
  for (const auto& c : cases) {
    coll_.Init(c.size, 0, 0, 0);
    EXPECT_EQ(coll_.GetBufferSize(), c.expected) << c.size;
  }
  EXPECT_EQ(coll_.GetCacheCapacity(), 0u);
}

TEST_F(BufferCollection, ARecordLongerThanTheRecyclableSizeStaysOffTheFreeListAndTheListKeepsItsLimit) {
  NxBufferCollection small(&tm_, &resource_, 2, 64);
  unsigned short found = 0;
  NxObjId id = Id(1);
  NxBufInfo* big = small.Register(id, 0, found, 0, NxBC_MODE_WRITE);
  ASSERT_EQ(big->Resize(100), 0);
  big->ClrWaitForOtherThreads(nullptr);
  small.Release(big);
  EXPECT_EQ(small.GetFreeCount(), 0u);
  EXPECT_EQ(small.GetRoomCount(), 1u);  // kept for its room instead

  NxBufInfo* taken[3];
  for (u32 l = 0; l < 3; ++l) {
    NxObjId each = Id(10 + l);
    taken[l] = small.Register(each, 0, found, 0, NxBC_MODE_WRITE);
    ASSERT_EQ(taken[l]->Resize(10), 0);
  }
  for (NxBufInfo* info : taken) small.Release(info);
  EXPECT_EQ(small.GetFreeCount(), 2u);  // the third went beyond the limit

  NxObjId reuse = Id(20);
  NxBufInfo* recycled = small.Register(reuse, 4, found, 0, NxBC_MODE_READ);
  EXPECT_TRUE(recycled == taken[0] || recycled == taken[1]);
  EXPECT_EQ(recycled->GetDataLen(), 0u);
  EXPECT_EQ(recycled->GetTransactionLevel(), 4);
  EXPECT_EQ(small.GetFreeCount(), 1u);
}

// A transaction that writes many objects of a few hundred bytes releases
// their records at its end; the next one's writes take them again. A kept
// record must start as a new one: no bytes, link or flag of the object it
// held may reach the next.
TEST_F(BufferCollection, TheNextTransactionsWritesTakeTheRecordsTheLastOneReleased) {
  NxBufferCollection coll(&tm_, &resource_, 2, 128);
  constexpr u32 kRecords = 1000;
  // A new object's record, registered for a write at the level.
  auto write = [&coll](u32 l, int level) {
    NxObjId id = Id(l);
    unsigned short found = 9;
    NxBufInfo* info = coll.Register(id, level, found, 200, NxBC_MODE_WRITE);
    EXPECT_EQ(found, 0);
    return info;
  };
  std::vector<NxBufInfo*> first;
  for (u32 l = 0; l < kRecords; ++l) {
    NxBufInfo* info = write(1 + l, 1);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->Resize(300), 0);
    std::memset(info->GetData()->GetPtr(info->GetPrefixSize()), 0xAB, 300);
    info->SetFlags(NxBI_DAMAGED);
    info->SetModified(1);
    info->ClrWaitForOtherThreads(nullptr);
    first.push_back(info);
  }
  for (NxBufInfo* info : first) coll.Release(info);
  ASSERT_EQ(coll.GetRoomCount(), kRecords);

  const std::set<NxBufInfo*> released(first.begin(), first.end());
  u32 reused = 0;
  std::vector<NxBufInfo*> second;
  for (u32 l = 0; l < kRecords; ++l) {
    NxBufInfo* info = write(5000 + l, 2);
    ASSERT_NE(info, nullptr);
    if (released.count(info) != 0) ++reused;
    EXPECT_EQ(info->GetDataLen(), 0u);
    EXPECT_EQ(info->GetLinkCount(), 1);
    EXPECT_EQ(info->GetFlags() & (NxBI_DAMAGED | NxBI_DELETED), 0);
    EXPECT_EQ(info->IsModified(), 0);
    EXPECT_TRUE(info->GetOID() == Id(5000 + l));
    EXPECT_EQ(info->GetTransactionLevel(), 2);
    // Bytes a write adds are zero, not the last object's.
    ASSERT_EQ(info->Resize(300), 0);
    const u8* bytes = info->GetData()->GetPtr(info->GetPrefixSize());
    EXPECT_EQ(std::count(bytes, bytes + 300, 0), 300);
    info->ClrWaitForOtherThreads(nullptr);
    second.push_back(info);
  }
  EXPECT_EQ(reused, kRecords);
  for (NxBufInfo* info : second) coll.Release(info);
}

// Loads of objects of a few hundred bytes: their records are too long for
// the free list, and are kept for their room instead of being freed.
TEST_F(BufferCollection, ARecordTooLongForTheFreeListIsKeptForItsRoomWithinTheBound) {
  const struct {
    const char* what;
    u16 freeListLimit;
    u32 records;
    u32 bytes;
    u32 kept;
  } cases[] = {
      {"one read record", 4, 1, 300, 1},
      {"more than the bound", 4, NxBufferCollection::kRoomListLimit + 3, 300,
       NxBufferCollection::kRoomListLimit},
      {"grown past the room", 4, 2, 2000, 0},
      {"no list wanted", 0, 2, 300, 0},
  };
  for (const auto& c : cases) {
    NxBufferCollection coll(&tm_, &resource_, c.freeListLimit, 128);
    std::vector<NxBufInfo*> taken;
    for (u32 l = 0; l < c.records; ++l) {
      NxObjId id = Id(100 + l);
      unsigned short found = 0;
      NxBufInfo* info = coll.Register(id, 1, found, 0, NxBC_MODE_READ);
      ASSERT_NE(info, nullptr) << c.what;
      ASSERT_EQ(info->Resize(c.bytes), 0) << c.what;
      info->SetFlags(NxBI_DAMAGED);
      info->SetModified(1);
      info->ClrWaitForOtherThreads(nullptr);
      taken.push_back(info);
    }
    for (NxBufInfo* info : taken) coll.Release(info);
    EXPECT_EQ(coll.GetFreeCount(), 0u) << c.what;
    ASSERT_EQ(coll.GetRoomCount(), c.kept) << c.what;
    if (c.kept == 0) continue;

    // The next read of another object takes a kept record, as a new one.
    NxObjId other = Id(7);
    unsigned short found = 9;
    NxBufInfo* again = coll.Register(other, 3, found, 0, NxBC_MODE_READ);
    ASSERT_NE(again, nullptr) << c.what;
    EXPECT_NE(std::find(taken.begin(), taken.end(), again), taken.end()) << c.what;
    EXPECT_EQ(found, 0) << c.what;
    EXPECT_EQ(again->GetDataLen(), 0u) << c.what;
    EXPECT_EQ(again->GetTransactionLevel(), 3) << c.what;
    EXPECT_EQ(again->GetLinkCount(), 1) << c.what;
    EXPECT_EQ(again->GetFlags(), 0) << c.what;
    EXPECT_EQ(again->IsModified(), 0) << c.what;
    EXPECT_EQ(again->GetObjDesc(), nullptr) << c.what;
    EXPECT_TRUE(again->GetOID() == Id(7)) << c.what;
    EXPECT_EQ(coll.GetRoomCount(), c.kept - 1) << c.what;
    again->ClrWaitForOtherThreads(nullptr);
    coll.Release(again);
  }
}

TEST_F(BufferCollection, ARecycledRecordForgetsThePreloadDependencyOfItsLastObject) {
  for (u32 bytes : {20u, 300u}) {  // through the free list and the room list
    NxBufInfo* preloaded = Take(40, 0, NxBC_MODE_PRELOADED);
    ASSERT_NE(preloaded, nullptr);
    ASSERT_EQ(preloaded->Resize(bytes), 0);
    preloaded->SetDependOID(Id(99));
    coll_.Release(preloaded);
    NxBufInfo* reused = Take(41, 0, NxBC_MODE_READ);
    ASSERT_EQ(reused, preloaded) << bytes;
    EXPECT_TRUE(reused->GetDependOID().IsNull()) << bytes;
    // Dropping the old object's parent leaves the new object's record alone.
    NxObjIdSLList list;
    EXPECT_EQ(coll_.ReleaseDependBuffers(Id(99), &list), 0);
    EXPECT_TRUE(Ids(list).empty()) << bytes;
    EXPECT_EQ(Has(41), 1) << bytes;
    EXPECT_EQ(reused->GetLinkCount(), 1) << bytes;
    coll_.Release(reused);
  }
}

TEST_F(BufferCollection, AFullRingSwapsOutTheSwapOutCountForANewRecordAndListsTheirIds) {
  resource_.SetAccessPatternBufferCache(4, 50);
  ASSERT_EQ(resource_.GetAccessPatternSwapOutCount(), 2);
  coll_.Init(512, 0, 0, 4);
  ASSERT_EQ(coll_.GetCacheCapacity(), 4u);
  // Records 10 to 14, each preloaded for its own parent 100 + l.
  for (u32 l = 10; l < 15; ++l) {
    NxBufInfo* info = Take(l, 0, NxBC_MODE_PRELOADED);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->GetFlags() & NxBI_REGISTERED_16, 0);
    info->SetDependOID(Id(100 + l));
  }
  for (u32 l = 10; l < 14; ++l) {
    NxObjIdSLList list;
    EXPECT_EQ(coll_.ReleaseDependBuffers(Id(100 + l), &list), 0);
    EXPECT_TRUE(Ids(list).empty());
  }
  EXPECT_EQ(coll_.GetCachedCount(), 4u);

  NxObjIdSLList swapped;
  EXPECT_EQ(coll_.ReleaseDependBuffers(Id(114), &swapped), 0);
  EXPECT_EQ(Ids(swapped), (std::set<u32>{10, 11}));
  EXPECT_EQ(coll_.GetCachedCount(), 3u);
  EXPECT_EQ(Has(10), 0);  // their only link went with the swap-out
  EXPECT_EQ(Has(11), 0);
  EXPECT_EQ(Has(14), 1);

  NxObjIdSLList cleared;
  EXPECT_EQ(coll_.ClearCache(&cleared), 0);
  EXPECT_EQ(Ids(cleared), (std::set<u32>{12, 13, 14}));
  EXPECT_EQ(coll_.GetCachedCount(), 0u);
  EXPECT_EQ(Has(12) + Has(13) + Has(14), 0);
}

TEST_F(BufferCollection, WithoutARingDependentRecordsAreReleasedAndListed) {
  NxBufInfo* held = Take(30, 0, NxBC_MODE_READ);
  Take(30, 0, NxBC_MODE_READ);  // a second link: the record stays
  held->SetDependOID(Id(99));
  Take(31, 0, NxBC_MODE_READ)->SetDependOID(Id(99));
  Take(32, 0, NxBC_MODE_READ)->SetDependOID(Id(98));
  NxObjIdSLList list;
  EXPECT_EQ(coll_.ReleaseDependBuffers(Id(99), &list), 0);
  EXPECT_EQ(Ids(list), (std::set<u32>{30, 31}));
  EXPECT_EQ(Has(30), 1);
  EXPECT_EQ(held->GetLinkCount(), 1);
  EXPECT_EQ(Has(31), 0);
  EXPECT_EQ(Has(32), 1);
}

TEST_F(BufferCollection, ASecondThreadWaitsUntilTheFirstHasFilledTheRecord) {
  // The waiter's sleep lasts until the record is filled, so the wait
  // never runs into its limit however the threads are scheduled.
  static std::atomic<int> waits{0};
  static std::atomic<bool> filled{false};
  waits = 0;
  filled = false;
  NxBusyWaitCS::SleepFunction saved = NxBusyWaitCS::SetSleepFunction([](int) {
    ++waits;
    while (!filled.load()) NxThreadSwitch();
  });
  NxThreadMgr* savedManager = globalThreadMgr;
  globalThreadMgr = &tm_;

  NxObjId id = Id(77);
  unsigned short found = 5;
  NxBufInfo* mine = coll_.Register(id, 1, found, 0, NxBC_MODE_READ);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(found, 0);
  unsigned short theirFound = 0;
  u32 theirLength = 0;
  NxBufInfo* theirs = nullptr;
  std::thread other([&] {
    NxObjId same = Id(77);
    theirs = coll_.Register(same, 1, theirFound, 0, NxBC_MODE_READ);
    theirLength = theirs != nullptr ? theirs->GetDataLen() : 0;
  });
  while (waits.load() == 0) NxThreadSwitch();  // the other thread is waiting now
  ASSERT_EQ(mine->Resize(24), 0);
  mine->ClrWaitForOtherThreads(nullptr);
  filled = true;
  other.join();

  globalThreadMgr = savedManager;
  NxBusyWaitCS::SetSleepFunction(saved);
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(theirFound, 1);
  EXPECT_EQ(theirLength, 24u);
  EXPECT_EQ(mine->GetLinkCount(), 2);
}

}  // namespace

// A reader alone's record released without links waits for the next
// registration: that one takes it again at once, a second released while it
// waits goes to the free list, and a collection that ends with one waiting
// frees it (the leak check of the sanitizer build sees one that stays).
TEST_F(BufferCollection, AReaderAlonesReleasedRecordIsTheNextRegistrationsAndGoesWithTheCollection) {
  NxBufferCollection coll(&tm_, &resource_, 4, 128);
  unsigned short found = 9;
  NxObjId first = Id(61);
  NxBufInfo* own = coll.Register(first, 0, found, 0, NxBC_MODE_READ_ALONE);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->Resize(40), 0);
  coll.Release(own);
  NxObjId second = Id(62);
  NxBufInfo* next = coll.Register(second, 2, found, 0, NxBC_MODE_READ);
  EXPECT_EQ(next, own);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(next->GetDataLen(), 0u);
  EXPECT_EQ(next->GetFlags() & NxBI_ALONE, 0);
  EXPECT_EQ(next->GetTransactionLevel(), 2);
  EXPECT_TRUE(next->GetOID() == Id(62));
  next->ClrWaitForOtherThreads(nullptr);
  coll.Release(next);

  NxBufInfo* a = nullptr;
  NxBufInfo* b = nullptr;
  for (NxBufInfo** taken : {&a, &b}) {
    NxObjId id = Id(taken == &a ? 63 : 64);
    *taken = coll.Register(id, 0, found, 0, NxBC_MODE_READ_ALONE);
    ASSERT_NE(*taken, nullptr);
  }
  const u32 freeBefore = coll.GetFreeCount();
  coll.Release(a);
  coll.Release(b);  // finds the slot taken
  EXPECT_EQ(coll.GetFreeCount(), freeBefore + 2);

  NxObjId last = Id(65);
  NxBufInfo* parked = coll.Register(last, 0, found, 0, NxBC_MODE_READ_ALONE);
  ASSERT_NE(parked, nullptr);
  coll.Release(parked);  // waits in the slot when the collection goes
}

// Readers alone on several threads release their records without the
// section while the others register theirs: no record is ever handed to two
// of them, and each comes clean.
TEST_F(BufferCollection, ReadersAloneOnThreadsNeverShareARecord) {
  constexpr int kThreads = 4;
  constexpr u32 kLoads = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([this, t, &wrong] {
      for (u32 i = 0; i < kLoads; ++i) {
        const u32 l = 1000 * static_cast<u32>(t + 1) + i;
        NxObjId id = Id(l);
        unsigned short found = 9;
        NxBufInfo* own = coll_.Register(id, 0, found, 0, NxBC_MODE_READ_ALONE);
        if (own == nullptr || found != 0 || own->GetDataLen() != 0 || own->GetLinkCount() != 1) {
          ++wrong;
          continue;
        }
        if (own->Resize(16) != 0) ++wrong;
        u8* bytes = own->GetData()->GetPtr(own->GetPrefixSize());
        std::memset(bytes, t + 1, 16);
        NxThreadSwitch();
        if (!(own->GetOID() == Id(l)) || std::count(bytes, bytes + 16, t + 1) != 16) ++wrong;
        coll_.Release(own);
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(coll_.GetFreeCount(), 4u);  // the collection's limit
}
