// Bit maps, bit stacks, entry caches, entry windows, raw buffers, pools and
// the per-thread caches of small blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tools/nxbitstring.h"
#include "tools/nxentrycache.h"
#include "tools/nxentrystack.h"
#include "tools/nxmempool.h"
#include "tools/nxrawbuffer.h"
#include "tools/nxthreadcache.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// --- _NxBitString ---------------------------------------------------------

TEST(BitString, AreaTestsRefuseConflictsAndRange) {
  _NxBitString bits(10);
  u32 conflict = 99;
  ASSERT_EQ(bits.TestAndSetArea(2, 3, conflict), 0);
  EXPECT_EQ(bits.GetNum(), 3u);
  EXPECT_EQ(bits.TestAndSetArea(4, 2, conflict), NX_BITS_REFUSED);
  EXPECT_EQ(conflict, 0u);
  EXPECT_EQ(bits.TestAndSetArea(0, 4, conflict), NX_BITS_REFUSED);
  EXPECT_EQ(conflict, 2u);
  EXPECT_EQ(bits.GetNum(), 3u);  // nothing changed
  int value = 0;
  ASSERT_EQ(bits.Get(5, value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(bits.TestAndResetArea(1, 3, conflict), NX_BITS_REFUSED);
  EXPECT_EQ(conflict, 0u);  // bit 1 is clear
  ASSERT_EQ(bits.TestAndResetArea(2, 3, conflict), 0);
  EXPECT_EQ(bits.GetNum(), 0u);
  EXPECT_EQ(bits.TestAndSetArea(8, 3, conflict), ERR_NX_RANGE);
  EXPECT_EQ(bits.TestAndSetArea(0xFFFFFFFFu, 2, conflict), ERR_NX_RANGE);  // overflows
  EXPECT_EQ(bits.TestAndSetArea(10, 0, conflict), 0);
  EXPECT_EQ(bits.TestAndSetArea(8, 2, conflict), 0);
  EXPECT_EQ(bits.GetNum(), 2u);
}

TEST(BitString, SingleBitsAndRange) {
  _NxBitString bits(12);
  EXPECT_EQ(bits.Set(12), ERR_NX_RANGE);
  EXPECT_EQ(bits.Reset(12), ERR_NX_RANGE);
  int value = 0;
  EXPECT_EQ(bits.Get(12, value), ERR_NX_RANGE);
  EXPECT_EQ(bits.Flip(12, value), ERR_NX_RANGE);
  ASSERT_EQ(bits.Set(11), 0);
  ASSERT_EQ(bits.Set(11), 0);  // already set: counted once
  EXPECT_EQ(bits.GetNum(), 1u);
  ASSERT_EQ(bits.Get(11, value), 0);
  EXPECT_EQ(value, 1 << 3);  // the bit's mask within its byte
  int previous = -1;
  ASSERT_EQ(bits.Flip(11, previous), 0);
  EXPECT_EQ(previous, 1);
  ASSERT_EQ(bits.Flip(11, previous), 0);
  EXPECT_EQ(previous, 0);
  u32 position = 0;
  _NxBitString clear(20);
  EXPECT_EQ(clear.Find(0, 1, position), ERR_NX_RANGE);
  EXPECT_EQ(position, 20u);
  clear.SetAll();
  EXPECT_EQ(clear.GetNum(), 20u);
  EXPECT_EQ(clear.Find(3, 0, position), ERR_NX_RANGE);
  EXPECT_EQ(position, 20u);
  clear.ResetAll();
  EXPECT_EQ(clear.GetNum(), 0u);
  EXPECT_EQ(clear.Find(25, 0, position), ERR_NX_RANGE);
}

// Random operations checked against a vector of bools.
TEST(BitString, MatchesAModelUnderRandomOperations) {
  const u32 length = 200;
  _NxBitString bits(length);
  std::vector<bool> model(length, false);
  std::mt19937 rng(99);
  for (int step = 0; step < 5000; ++step) {
    const u32 i = rng() % (length + 2);
    const u32 n = rng() % 12;
    u32 conflict = 0;
    switch (rng() % 5) {
      case 0: {
        const int rc = bits.Set(i);
        if (i < length) model[i] = true;
        ASSERT_EQ(rc, i < length ? 0 : ERR_NX_RANGE);
        break;
      }
      case 1: {
        const int rc = bits.Reset(i);
        if (i < length) model[i] = false;
        ASSERT_EQ(rc, i < length ? 0 : ERR_NX_RANGE);
        break;
      }
      case 2:
      case 3: {
        const bool set = rng() & 1;
        const int rc = set ? bits.TestAndSetArea(i, n, conflict)
                           : bits.TestAndResetArea(i, n, conflict);
        if (i + n > length) {
          ASSERT_EQ(rc, ERR_NX_RANGE);
          break;
        }
        u32 first = n;
        for (u32 d = 0; d < n && first == n; ++d) {
          if (model[i + d] == set) first = d;
        }
        if (first < n) {
          ASSERT_EQ(rc, NX_BITS_REFUSED);
          ASSERT_EQ(conflict, first);
        } else {
          ASSERT_EQ(rc, 0);
          for (u32 d = 0; d < n; ++d) model[i + d] = set;
        }
        break;
      }
      default: {
        const int want = static_cast<int>(rng() & 1);
        u32 position = 0;
        const int rc = bits.Find(i, want, position);
        u32 expect = length;
        for (u32 k = i; k < length && expect == length; ++k) {
          if (model[k] == (want != 0)) expect = k;
        }
        ASSERT_EQ(position, expect);
        ASSERT_EQ(rc, expect < length ? 0 : ERR_NX_RANGE);
      }
    }
    u32 count = 0;
    for (bool b : model) count += b;
    ASSERT_EQ(bits.GetNum(), count) << "step " << step;
  }
}

// --- NxBitsStack ----------------------------------------------------------

TEST(BitsStack, InlineLimitAndGrowthAfterResize) {
  NxBitsStack stack;
  EXPECT_TRUE(stack.IsInline());
  u8 value = 0;
  EXPECT_EQ(stack.Pop(value, 8), NX_BITS_REFUSED);
  for (u8 v = 1; v <= 7; ++v) ASSERT_EQ(stack.Push(v * 30, 8), 0);
  EXPECT_EQ(stack.Push(8, 8), NX_BITS_REFUSED);
  ASSERT_EQ(stack.Resize(16, 8), 0);
  EXPECT_FALSE(stack.IsInline());
  ASSERT_EQ(stack.Push(240, 8), 0);
  EXPECT_EQ(stack.GetNum(), 8u);
  NxBitsStack copy(stack);
  std::vector<u8> popped;
  while (stack.Pop(value, 8) == 0) popped.push_back(value);
  EXPECT_EQ(popped, (std::vector<u8>{240, 210, 180, 150, 120, 90, 60, 30}));
  // The copy has its own heap block.
  copy.GetTop(value, 8);
  EXPECT_EQ(value, 240);
  EXPECT_EQ(copy.GetNum(), 8u);
  // Too many values for the inline word: refused, nothing lost.
  EXPECT_EQ(copy.Resize(0, 8), NX_BITS_REFUSED);
  EXPECT_EQ(copy.Resize(4, 8), NX_BITS_REFUSED);
  EXPECT_EQ(copy.GetNum(), 8u);
  copy.SetNum(3);
  ASSERT_EQ(copy.Resize(0, 8), 0);
  EXPECT_TRUE(copy.IsInline());
  ASSERT_EQ(copy.Pop(value, 8), 0);
  EXPECT_EQ(value, 90);
  copy.Clear();
  EXPECT_EQ(copy.GetNum(), 0u);
}

TEST(BitsStack, OneBitValuesFillFiftySevenBits) {
  NxBitsStack stack;
  for (int i = 0; i < 57; ++i) ASSERT_EQ(stack.Push(i % 3 == 0, 1), 0) << i;
  EXPECT_EQ(stack.Push(1, 1), NX_BITS_REFUSED);
  NxBitsStack copy;
  copy = stack;
  for (int i = 56; i >= 0; --i) {
    u8 value = 9;
    ASSERT_EQ(copy.Pop(value, 1), 0);
    ASSERT_EQ(value, i % 3 == 0 ? 1 : 0) << i;
  }
  EXPECT_EQ(stack.GetNum(), 57u);
  NxBitsStack heap(2);
  EXPECT_EQ(heap.Push(1, 4), 0);
  EXPECT_EQ(heap.Push(2, 4), 0);
  EXPECT_EQ(heap.Push(3, 4), NX_BITS_REFUSED);
}

// --- NxEntryCache ---------------------------------------------------------

TEST(EntryCache, OpensASecondBlockAndGivesItBack) {
  NxEntryCache cache(100, 0, 4);
  EXPECT_EQ(cache.GetEntriesPerBlock(), 20u);
  std::set<char*> first;
  char* lowest = nullptr;
  for (int i = 0; i < 20; ++i) {
    char* e = static_cast<char*>(cache.GetEntry());
    ASSERT_NE(e, nullptr);
    if (lowest != nullptr) {
      EXPECT_EQ(e, lowest - 100);  // downwards in the block
    }
    lowest = e;
    first.insert(e);
  }
  char* second = static_cast<char*>(cache.GetEntry());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second < lowest || second >= lowest + 20 * 100);  // another block
  EXPECT_EQ(cache.UngetEntry(), second);  // empties and frees the second block
  EXPECT_EQ(cache.UngetEntry(), lowest);  // back in the first block
  // The freed block is reused rather than a new one allocated.
  EXPECT_EQ(cache.GetEntry(), lowest);
  EXPECT_EQ(cache.GetEntry(), second);
  // Single entries given back come first.
  char* some = *first.begin();
  cache.PutEntry(some);
  EXPECT_EQ(cache.GetEntry(), some);
  cache.UngetAllEntries();
  EXPECT_EQ(cache.UngetEntry(), nullptr);
  // Both blocks are kept: the next entries come from them again.
  char* again = static_cast<char*>(cache.GetEntry());
  EXPECT_TRUE(again == second || again == *first.rbegin());
  cache.Clear();
  EXPECT_EQ(cache.UngetEntry(), nullptr);
}

TEST(EntryCache, EntrySizeAndBlockRules) {
  struct Case {
    u32 size;
    u32 perBlock;
    u16 alignment;
    u32 entrySize;
    u32 entriesPerBlock;
  };
  const Case cases[] = {
      {1, 0, 1, 8, 255},     {13, 0, 8, 16, 127}, {100, 7, 1, 100, 7},
      {5000, 0, 8, 5000, 1}, {24, 0, 0, 24, 85},
  };
  for (const Case& c : cases) {
    NxEntryCache cache(c.size, c.perBlock, c.alignment);
    EXPECT_EQ(cache.GetEntrySize(), c.entrySize) << c.size;
    EXPECT_EQ(cache.GetEntriesPerBlock(), c.entriesPerBlock) << c.size;
    NxEntryCache copy(cache);
    EXPECT_EQ(copy.GetEntrySize(), c.entrySize);
    EXPECT_EQ(copy.UngetEntry(), nullptr);  // a copy starts empty
  }
}

// --- NxEntryStack ---------------------------------------------------------

struct Window {
  static void Fill(void* ctx, char* entry) {
    static_cast<Window*>(ctx)->filled.push_back(static_cast<int>(entry - static_cast<Window*>(ctx)->buffer) / 8);
  }
  static void Destroy(void* ctx, char* entry) {
    static_cast<Window*>(ctx)->destroyed.push_back(static_cast<int>(entry - static_cast<Window*>(ctx)->buffer) / 8);
  }
  char buffer[4 * 8] = {};
  std::vector<int> filled;
  std::vector<int> destroyed;
};

TEST(EntryStack, ForwardWindowEndsWhenTheRingIsFull) {
  Window w;
  {
    NxEntryStack stack(&w, w.buffer, 8, 4, Window::Fill, Window::Destroy);
    EXPECT_EQ(w.filled, std::vector<int>{0});
    for (int i = 1; i <= 3; ++i) {
      char* next = stack.GetNextEntry();
      ASSERT_EQ(next, w.buffer + i * 8);
      ASSERT_EQ(stack.SetCurrentEntryWithTest(next), next);
    }
    EXPECT_EQ(w.filled, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(stack.GetNextEntry(), nullptr);  // the first entry is the low end
    // Stepping inside the filled range fills nothing more.
    ASSERT_EQ(stack.SetCurrentEntryWithTest(w.buffer + 8), w.buffer + 8);
    EXPECT_EQ(stack.GetPrevEntry(), w.buffer);
    EXPECT_EQ(stack.GetNextEntry(), w.buffer + 16);
    EXPECT_EQ(w.filled.size(), 4u);
    EXPECT_EQ(stack.SetCurrentEntryWithTest(w.buffer + 3), nullptr);  // not an entry
  }
  EXPECT_EQ(w.destroyed, (std::vector<int>{0, 1, 2, 3}));
}

TEST(EntryStack, BackwardWindowWrapsPastTheFirstEntry) {
  Window w;
  NxEntryStack stack(&w, w.buffer, 8, 4, Window::Fill, Window::Destroy);
  char* prev = stack.GetPrevEntry();  // wraps to the last entry
  ASSERT_EQ(prev, w.buffer + 24);
  ASSERT_EQ(stack.SetCurrentEntryWithTest(prev), prev);
  EXPECT_EQ(w.filled, (std::vector<int>{0, 3}));
  EXPECT_EQ(stack.SetCurrentEntryWithTest(w.buffer + 8), nullptr);  // outside the range
  EXPECT_EQ(stack.SetCurrentEntryWithTest(w.buffer), w.buffer);      // inside, wrapped
  ASSERT_EQ(stack.SetCurrentEntryWithTest(prev), prev);
  ASSERT_EQ(stack.SetCurrentEntryWithTest(stack.GetPrevEntry()), w.buffer + 16);
  EXPECT_EQ(stack.GetPrevEntry(), w.buffer + 8);
  ASSERT_EQ(stack.SetCurrentEntryWithTest(w.buffer + 8), w.buffer + 8);
  EXPECT_EQ(stack.GetPrevEntry(), nullptr);  // full: the high end is next
  stack.DestroyAllEntries();
  EXPECT_EQ(w.destroyed, (std::vector<int>{0, 1, 2, 3}));  // in buffer order
  EXPECT_EQ(stack.GetNextEntry(), nullptr);
  stack.DestroyAllEntries();
  EXPECT_EQ(w.destroyed.size(), 4u);  // destroyed once only
}

TEST(EntryStack, DestroysOnlyTheFilledEntriesOfAPartWindow) {
  // Forward from the first entry, and backward past it (the range wraps
  // with a gap in the middle of the buffer).
  for (const bool backward : {false, true}) {
    Window w;
    NxEntryStack stack(&w, w.buffer, 8, 4, Window::Fill, Window::Destroy);
    char* step = backward ? stack.GetPrevEntry() : stack.GetNextEntry();
    ASSERT_EQ(stack.SetCurrentEntryWithTest(step), step);
    ASSERT_NE(backward ? stack.GetPrevEntry() : stack.GetNextEntry(), nullptr);
    stack.DestroyAllEntries();
    EXPECT_EQ(w.destroyed, backward ? (std::vector<int>{0, 2, 3}) : (std::vector<int>{0, 1, 2})) << backward;
  }
}

// --- NxRawBuffer ----------------------------------------------------------

TEST(RawBuffer, CopiesOwnBytesAndShareBorrowedOnes) {
  char bytes[] = "abcdef";
  NxRawBuffer borrowed(bytes, 6, NxRAW_BORROW);
  NxRawBuffer sharedCopy(borrowed);
  EXPECT_EQ(sharedCopy.GetBuf(), bytes);
  NxRawBuffer owned(bytes, 6, NxRAW_COPY);
  EXPECT_NE(owned.GetBuf(), bytes);
  bytes[0] = 'X';
  EXPECT_EQ(std::memcmp(owned.GetBuf(), "abcdef", 6), 0);
  NxRawBuffer ownCopy(owned);
  EXPECT_NE(ownCopy.GetBuf(), owned.GetBuf());
  EXPECT_EQ(ownCopy.GetBufLen(), 6u);

  void* heap = std::malloc(4);
  NxRawBuffer taken(heap, 4, NxRAW_TAKE_OVER);
  EXPECT_EQ(taken.GetBuf(), heap);
  NxRawBuffer takenCopy(taken);
  EXPECT_NE(takenCopy.GetBuf(), heap);

  NxRawBuffer noLength(bytes, 0, NxRAW_BORROW);
  EXPECT_EQ(noLength.GetBuf(), nullptr);
  NxRawBuffer noData(nullptr, 5, NxRAW_COPY);
  EXPECT_EQ(noData.GetBufLen(), 0u);
}

TEST(RawBuffer, EnsureCapacityReplacesASmallerBuffer) {
  char bytes[8] = {};
  NxRawBuffer buffer(bytes, 8, NxRAW_BORROW);
  EXPECT_EQ(buffer.EnsureCapacity(8), 0);
  EXPECT_EQ(buffer.GetBuf(), bytes);
  ASSERT_EQ(buffer.EnsureCapacity(64), 0);
  EXPECT_NE(buffer.GetBuf(), bytes);
  EXPECT_EQ(buffer.GetBufLen(), 64u);
  EXPECT_EQ(buffer.GetBehavior(), NxRAW_COPY);
  ASSERT_EQ(buffer.EnsureCapacity(128), 0);  // the owned block is released
  EXPECT_EQ(buffer.GetBufLen(), 128u);
}

// --- NxMemPool ------------------------------------------------------------

TEST(MemPool, HandsOutSlotsThenReusesGivenBackNodes) {
  NxMemPool pool(1000);  // four nodes per buffer
  std::vector<void*> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(pool.GetNode());
  EXPECT_EQ(pool.GetBuffersAdded(), 1u);
  EXPECT_EQ(pool.NodesAvailable(), 0u);
  EXPECT_EQ(static_cast<char*>(nodes[3]) - static_cast<char*>(nodes[0]), 3000);
  void* fifth = pool.GetNode();
  EXPECT_EQ(pool.GetBuffersAdded(), 2u);
  EXPECT_EQ(pool.NodesAvailable(), 3u);
  pool.PutNode(nodes[1]);
  pool.PutNode(nodes[2]);
  EXPECT_EQ(pool.FreeListLength(), 2u);
  EXPECT_EQ(pool.GetNode(), nodes[2]);  // most recent first
  EXPECT_EQ(pool.GetNode(), nodes[1]);
  EXPECT_EQ(pool.FreeListLength(), 0u);
  EXPECT_NE(pool.GetNode(), fifth);
  EXPECT_EQ(pool.GetNodesHandedOut(), 8u);
  EXPECT_EQ(pool.GetNodesGivenBack(), 2u);
  pool.PutNode(fifth);
  pool.DeallocateBuffers();
  EXPECT_EQ(pool.GetBuffersReleased(), 2u);
  EXPECT_EQ(pool.FreeListLength(), 0u);
  EXPECT_EQ(pool.NodesAvailable(), 0u);
  NxMemPool big(10000);  // at least one node per buffer
  EXPECT_NE(big.GetNode(), big.GetNode());
  EXPECT_EQ(big.GetBuffersAdded(), 2u);
}

// --- Per-thread caches of small blocks ------------------------------------

// An object of 40 bytes that takes its memory from the caches.
struct Cached : NxThreadCachedAlloc {
  explicit Cached(int v) : value(v) {}
  virtual ~Cached() = default;
  long long value;
  char pad[24] = {};
};

// A derived object of another size class, deleted through its base.
struct BiggerCached : Cached {
  BiggerCached() : Cached(2) {}
  char more[100] = {};
};

TEST(ThreadCache, AFreedBlockServesTheNextTakeOfItsSizeClassOnly) {
  using nxthreadcache::CachedBlocks;
  void* a = nxthreadcache::Take(40);
  ASSERT_NE(a, nullptr);
  const std::size_t before = CachedBlocks(40);
  nxthreadcache::Give(a, 40);
  EXPECT_EQ(CachedBlocks(40), before + 1);
  EXPECT_EQ(CachedBlocks(33), before + 1);  // one class: 33..48 bytes
  // Another class does not get it; a size of the same class does.
  void* other = nxthreadcache::Take(64);
  EXPECT_NE(other, a);
  void* again = nxthreadcache::Take(48);
  EXPECT_EQ(again, a);
  EXPECT_EQ(CachedBlocks(40), before);
  std::memset(again, 0x5A, 48);  // the whole class size is usable
  nxthreadcache::Give(again, 48);
  nxthreadcache::Give(other, 64);
  // Sizes past the largest class pass through: nothing is kept.
  void* big = nxthreadcache::Take(nxthreadcache::kMaxCachedSize + 1);
  ASSERT_NE(big, nullptr);
  nxthreadcache::Give(big, nxthreadcache::kMaxCachedSize + 1);
  EXPECT_EQ(CachedBlocks(nxthreadcache::kMaxCachedSize + 1), 0u);
  nxthreadcache::Give(nullptr, 40);  // nothing to give
}

TEST(ThreadCache, ObjectsOfADerivingClassReuseTheirBlocksByTheirOwnSize) {
  Cached* first = new Cached(1);
  delete first;
  Cached* second = new (std::nothrow) Cached(3);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->value, 3);
  // A derived object goes back by its own size, through the base's
  // virtual destructor, and is not handed out as a smaller object.
  Cached* derived = new BiggerCached();
  void* derivedBlock = derived;
  delete derived;
  Cached* third = new Cached(4);
  EXPECT_NE(static_cast<void*>(third), derivedBlock);
  Cached* fourth = new BiggerCached();
  EXPECT_EQ(static_cast<void*>(fourth), derivedBlock);
  delete fourth;
  delete third;
  delete second;
}

TEST(ThreadCache, AThreadKeepsAtMostItsShareAndFreesItWhenItEnds) {
  // The worker's cache is freed when it ends: a leak check sees none of
  // its blocks left.
  constexpr std::size_t kSize = 256;
  const std::size_t limit = nxthreadcache::kCachedBytesPerClass / kSize;
  std::size_t kept = 0;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < limit + 10; ++i) blocks.push_back(nxthreadcache::Take(kSize));
    for (void* b : blocks) nxthreadcache::Give(b, kSize);
    kept = nxthreadcache::CachedBlocks(kSize);
  });
  worker.join();
  EXPECT_EQ(kept, limit);
}

TEST(ThreadCache, ABlockFreedOnAnotherThreadJoinsThatThreadsCache) {
  constexpr std::size_t kSize = 200;
  std::vector<void*> mine;
  for (int i = 0; i < 8; ++i) mine.push_back(nxthreadcache::Take(kSize));
  const std::size_t here = nxthreadcache::CachedBlocks(kSize);
  std::size_t there = 0;
  std::thread freer([&] {
    for (void* b : mine) nxthreadcache::Give(b, kSize);
    there = nxthreadcache::CachedBlocks(kSize);
  });
  freer.join();
  EXPECT_EQ(there, 8u);
  EXPECT_EQ(nxthreadcache::CachedBlocks(kSize), here);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ThreadCache, ACachedBlockIsPoisonedUntilItIsTakenAgain) {
  // A use after free of a cached object is still reported.
  void* block = nxthreadcache::Take(100);
  ASSERT_NE(block, nullptr);
  nxthreadcache::Give(block, 100);
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + 50));
  void* again = nxthreadcache::Take(100);
  ASSERT_EQ(again, block);
  EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(again) + 50));
  nxthreadcache::Give(again, 100);
}

TEST(ThreadCache, CachedBlocksAreNoLeakWhileTheirThreadRuns) {
  // The leak check searches no poisoned bytes: each cached block's link
  // must stay readable, or every block behind the first counts as leaked.
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(nxthreadcache::Take(72));
  for (void*& b : blocks) {
    nxthreadcache::Give(b, 72);
    b = nullptr;  // the cache's own links alone lead to it
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

}  // namespace
