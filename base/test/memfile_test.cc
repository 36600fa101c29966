#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/allocator.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxmemory.h"

namespace {

constexpr int kMB = 1 << 20;

// Records what the out-of-memory handler was told, and makes the base
// library's allocator fail while installed.
class FailingAllocation {
 public:
  FailingAllocation()
      : previousHandler_(mmNxSetHandler(&Record)), previousRealloc_(NxSetBaseRealloc(&Fail)) {
    lastSize = 0;
    calls = 0;
  }
  ~FailingAllocation() {
    NxSetBaseRealloc(previousRealloc_);
    mmNxSetHandler(previousHandler_);
  }
  static inline unsigned long lastSize = 0;
  static inline int calls = 0;

 private:
  static int Record(unsigned long size) {
    lastSize = size;
    ++calls;
    return 0;
  }
  static void* Fail(void*, size_t) { return nullptr; }
  NxMemoryHandler previousHandler_;
  NxReallocFunction previousRealloc_;
};

void Fill(MemFile& f, int n) {
  for (int i = 0; i < n; ++i) f.GetPtr(0)[i] = static_cast<u8>(i);
}

}  // namespace

// The growth rule: at most three blocks while blocks may still double, the
// smallest block size again after shrinking to one block.
TEST(MemFileAllocation, SizesForGranularity8And1024) {
  struct Step {
    int size;
    size_t allocated;
    int shift;
  };
  const struct {
    int granularity;
    std::vector<Step> steps;
  } tables[] = {
      {8,
       {{1, 8, 3},
        {8, 8, 3},
        {9, 16, 3},
        {24, 24, 3},
        {25, 32, 4},
        {100, 128, 6},
        {1000, 1024, 9},
        {100000, 131072, 16},
        {10 * kMB, 12 * size_t(kMB), 22},
        {100 * kMB, 100 * size_t(kMB), 22},
        // The shrink path.
        {1000, 1024, 9},
        {100, 128, 6},
        {10, 16, 3},
        {3, 8, 3}}},
      {1024, {{3000, 3072, 10}, {3073, 4096, 11}, {5000, 6144, 11}, {1, 1024, 10}}},
      {5, {{5, 8, 2}, {13, 16, 3}}},
  };
  for (const auto& table : tables) {
    MemFile f(0, table.granularity);
    for (const Step& s : table.steps) {
      SCOPED_TRACE(testing::Message() << "granularity " << table.granularity << " size " << s.size);
      ASSERT_EQ(f.SizeSet(s.size), 0);
      EXPECT_EQ(f.SizeGet(), s.size);
      EXPECT_EQ(f.AllocatedBytes(), s.allocated);
      EXPECT_EQ(f.BlockShift(), s.shift);
    }
  }
}

TEST(MemFileAllocation, LargeBlocksStayUntilShrunkToOneBlockOrEmptied) {
  MemFile f(0, 8);
  ASSERT_EQ(f.SizeSet(100000), 0);  // shift 16, two blocks
  ASSERT_EQ(f.SizeSet(70000), 0);   // still two blocks: no shrink rule
  EXPECT_EQ(f.BlockShift(), 16);
  ASSERT_EQ(f.SizeSet(0), 0);
  EXPECT_EQ(f.AllocatedBytes(), 0u);
  EXPECT_EQ(f.GetPtr(0), nullptr);
  ASSERT_EQ(f.SizeSet(9), 0);
  EXPECT_EQ(f.AllocatedBytes(), 16u);  // back to 8-byte blocks
}

TEST(MemFileAllocation, BufferUnchangedWhenTheAllocationDoesNotChange) {
  MemFile f(20, 8);  // 24 bytes
  Fill(f, 20);
  u8* before = f.GetPtr(0);
  ASSERT_EQ(f.SizeSet(24), 0);
  EXPECT_EQ(f.GetPtr(0), before);
  ASSERT_EQ(f.SizeSet(17), 0);
  EXPECT_EQ(f.GetPtr(0), before);
  EXPECT_EQ(f.GetPtr(0)[16], 16);
  ASSERT_EQ(f.SizeSetDontShrink(3), 0);
  EXPECT_EQ(f.AllocatedBytes(), 24u);
  EXPECT_EQ(f.SizeGet(), 3);
  ASSERT_EQ(f.SetLogicalSize(24), 0);
  EXPECT_EQ(f.SetLogicalSize(25), ERR_MEMF_OUT_OF_RANGE);
  EXPECT_EQ(f.SizeGet(), 24);
}

TEST(MemFileAllocation, FailureCallsTheHandlerAndKeepsTheContents) {
  MemFile f(10, 8);  // 16 bytes
  Fill(f, 10);
  u8* before = f.GetPtr(0);
  {
    FailingAllocation failing;
    EXPECT_EQ(f.SizeSet(100), ERR_MEMF_MEMORY);
    EXPECT_EQ(FailingAllocation::lastSize, 128u);
    EXPECT_EQ(f.SizeGet(), 10);
    EXPECT_EQ(f.AllocatedBytes(), 16u);
    EXPECT_EQ(f.GetPtr(0), before);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(f.GetPtr(0)[i], i);

    // A size that fits the old buffer still takes effect.
    EXPECT_EQ(f.SizeSet(3), ERR_MEMF_MEMORY);
    EXPECT_EQ(f.SizeGet(), 3);
    EXPECT_EQ(f.AllocatedBytes(), 16u);

    // The operations over SizeSet report the failure their way.
    const u8 bytes[40] = {};
    EXPECT_EQ(f.Put(bytes, 0, 40), 0);
    int result = 0;
    f.Seek(0, NxMF_END, nullptr);
    ASSERT_EQ(f.SetLogicalSize(16), 0);
    EXPECT_EQ(f.Write(7, result), 4);
    EXPECT_EQ(result, ERR_MEMF_MEMORY);
    EXPECT_EQ(f.Copy(30, 0, 4), 0);
    MemFile empty(0, 8);
    EXPECT_EQ(empty.SizeSet(1), ERR_MEMF_MEMORY);
    EXPECT_EQ(empty.SizeGet(), 0);
    EXPECT_EQ(empty.GetPtr(0), nullptr);
  }
  EXPECT_EQ(f.GetPtr(0)[9], 9);
}

TEST(MemFileSeek, EdgesAtAndPastTheEnd) {
  MemFile f(10, 8);
  u8* data = f.GetPtr(0);
  u32 n = 0;
  EXPECT_EQ(f.Seek(0, NxMF_END, nullptr), data + 10);
  EXPECT_EQ(f.Position(), 10u);
  f.Seek(2, NxMF_START, nullptr);
  n = 1;
  EXPECT_EQ(f.Seek(0, NxMF_END, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.Position(), 2u);
  n = 5;
  EXPECT_EQ(f.Seek(8, NxMF_START, &n), data + 8);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(f.Position(), 8u);
  n = 0;
  EXPECT_EQ(f.Seek(11, NxMF_START, &n), nullptr);
  EXPECT_EQ(f.Seek(-1, NxMF_START, &n), nullptr);
  EXPECT_EQ(f.Seek(11, NxMF_END, &n), nullptr);
  EXPECT_EQ(f.Position(), 8u);
  EXPECT_EQ(f.Seek(-3, NxMF_CURR, nullptr), data + 5);
  EXPECT_EQ(f.Seek(3, NxMF_END, nullptr), data + 7);
  EXPECT_EQ(f.Seek(4, 9, nullptr), data + 4);  // unknown mode: from the start
  n = 4;
  EXPECT_EQ(f.GetPtr(8, &n), data + 8);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(f.Position(), 4u);
}

TEST(MemFileTransfer, PutGetCopyDelete) {
  MemFile f(0, 8);
  const u8 abc[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(f.Put(abc, 4, 6), 6);
  EXPECT_EQ(f.SizeGet(), 10);
  u8 out[16] = {};
  EXPECT_EQ(f.Get(out, 7, 10), 3);
  EXPECT_EQ(std::memcmp(out, "def", 3), 0);
  EXPECT_EQ(f.Get(out, 11, 1), 0);
  EXPECT_EQ(f.Put(nullptr, 0, 3), 0);

  // Overlapping moves both ways, and a move that grows the file.
  EXPECT_EQ(f.Copy(5, 4, 6), 6);  // to 5..10: file grows to 11
  EXPECT_EQ(f.SizeGet(), 11);
  EXPECT_EQ(std::memcmp(f.GetPtr(5), "abcdef", 6), 0);
  EXPECT_EQ(f.Copy(4, 5, 6), 6);
  EXPECT_EQ(std::memcmp(f.GetPtr(4), "abcdef", 6), 0);
  EXPECT_EQ(f.Copy(3, 3, 0), 0);

  EXPECT_EQ(f.Delete(4, 2), 0);
  EXPECT_EQ(f.SizeGet(), 9);
  EXPECT_EQ(std::memcmp(f.GetPtr(4), "cdeff", 5), 0);

  f.InitializeWith('z', 7);
  EXPECT_EQ(std::memcmp(f.GetPtr(4), "cdezz", 5), 0);
  f.InitializeWith('q', 9);  // not below the size: nothing
  EXPECT_EQ(f.SizeGet(), 9);
}

TEST(MemFileTransfer, BetweenFilesAndThePosition) {
  MemFile source(0, 8);
  const u8 text[] = "0123456789";
  source.Put(text, 0, 10);
  source.Seek(3, NxMF_START, nullptr);
  MemFile target(0, 8);
  target.Put(text, 0, 2);
  target.Seek(1, NxMF_START, nullptr);
  EXPECT_EQ(target.Put(&source, 4, 6), 4u);  // "6789" at position 1
  EXPECT_EQ(target.SizeGet(), 5);
  EXPECT_EQ(std::memcmp(target.GetPtr(0), "06789", 5), 0);
  EXPECT_EQ(target.Position(), 1u);
  EXPECT_EQ(source.Position(), 3u);
  EXPECT_EQ(target.Put(&source, 0, 8), 2u);  // to the source's end
  EXPECT_EQ(target.Put(&source, 0, 11), 0u);

  // Get copies from this file's position into the target at offset.
  MemFile other(0, 8);
  source.Seek(7, NxMF_START, nullptr);
  EXPECT_EQ(source.Get(&other, 3, 2), 3);
  EXPECT_EQ(other.SizeGet(), 5);
  EXPECT_EQ(std::memcmp(other.GetPtr(2), "789", 3), 0);
}

TEST(MemFileTransfer, WriteAppendsLittleEndianAtThePosition) {
  MemFile f(0, 8);
  int result = -1;
  EXPECT_EQ(f.Write(0x01020304, result), 4);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(f.Write(0xA0B0C0D0, result), 4);
  EXPECT_EQ(f.SizeGet(), 8);
  EXPECT_EQ(f.Position(), 8u);
  const u8 expected[] = {4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(std::memcmp(f.GetPtr(0), expected, 8), 0);
}

TEST(MemFileCopying, CopyAssignExchangeAndShrink) {
  MemFile big(0, 8);
  ASSERT_EQ(big.SizeSet(100000), 0);
  Fill(big, 100);
  big.Seek(50, NxMF_START, nullptr);
  MemFile copy(big);
  EXPECT_EQ(copy.SizeGet(), 100000);
  EXPECT_EQ(copy.Position(), 0u);
  EXPECT_EQ(copy.GetPtr(0)[99], 99);
  EXPECT_EQ(copy.BlockShift(), 16);

  MemFile assigned(0, 8);
  assigned = big;
  EXPECT_EQ(assigned.SizeGet(), 100000);
  EXPECT_EQ(assigned.GetPtr(0)[42], 42);
  EXPECT_EQ(big.Position(), 50u);
  ASSERT_EQ(assigned.SizeSet(10), 0);
  EXPECT_EQ(assigned.AllocatedBytes(), 16u);  // assigned kept its own smallest block

  MemFile small(3, 8);
  u8* smallData = small.GetPtr(0);
  u8* bigData = big.GetPtr(0);
  small.Exchange(&big);
  EXPECT_EQ(small.SizeGet(), 100000);
  EXPECT_EQ(small.GetPtr(0), bigData);
  EXPECT_EQ(small.Position(), 50u);
  EXPECT_EQ(big.SizeGet(), 3);
  EXPECT_EQ(big.GetPtr(0), smallData);

  small.SetSizeZeroAndShrink(1 << 20);  // a buffer below the limit is kept
  EXPECT_EQ(small.SizeGet(), 0);
  EXPECT_EQ(small.AllocatedBytes(), 131072u);
  small.SetSizeZeroAndShrink(1000);
  EXPECT_EQ(small.AllocatedBytes(), 0u);
  EXPECT_EQ(small.Position(), 0u);
}

TEST(MemFileCheckSum, AgreesWithCalcCheckSumOverRanges) {
  MemFile f(0, 8);
  const u8 text[] = "123456789";
  f.Put(text, 0, 9);
  EXPECT_EQ(f.CheckSum(0, 0xFFFFFFFF, nullptr), 0xCBF43926u);
  const u32 first = f.CheckSum(0, 4, nullptr);
  EXPECT_EQ(f.CheckSum(4, 0xFFFFFFFF, const_cast<u32*>(&first)), 0xCBF43926u);
  EXPECT_EQ(f.CheckSum(4, 100, const_cast<u32*>(&first)), 0xCBF43926u);  // cut at the end
  EXPECT_EQ(f.CheckSum(2, 3, nullptr), CalcCheckSum(text + 2, 3, nullptr));
  u32 previous = 0x55;
  EXPECT_EQ(f.CheckSum(9, 5, &previous), 0x55u);
  EXPECT_EQ(f.CheckSum(3, 0, nullptr), 0u);
}

TEST(MemQueue, CompactingSequence) {
  MemQueue q(1);
  u8 in[10];
  std::iota(in, in + 10, 0);
  u8 out[10] = {};
  EXPECT_EQ(q.Get(out, 1), ERR_MEMQ_EMPTY);
  ASSERT_EQ(q.Put(in, 10), 0);
  ASSERT_EQ(q.Get(out, 4), 0);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(q.SizeGet(), 6);
  EXPECT_EQ(q.ReadOffset(), 0u);
  EXPECT_EQ(q.GetPtr(0)[0], 4);
  EXPECT_EQ(q.Get(out, 7), ERR_MEMQ_TOO_FEW_BYTES);
  EXPECT_EQ(q.SizeGet(), 6);
  ASSERT_EQ(q.Get(out, 6), 0);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[5], 9);
  EXPECT_EQ(q.SizeGet(), 0);
  EXPECT_EQ(q.Get(out, 1), ERR_MEMQ_EMPTY);
  EXPECT_EQ(q.Delete(0), 0);
}

TEST(MemQueue, NonCompactingSequence) {
  MemQueue q(0);
  u8 in[10];
  std::iota(in, in + 10, 0);
  u8 out[10] = {};
  ASSERT_EQ(q.Put(in, 10), 0);
  ASSERT_EQ(q.Get(out, 4), 0);
  EXPECT_EQ(q.ReadOffset(), 4u);
  EXPECT_EQ(q.SizeGet(), 10);
  EXPECT_EQ(q.Get(out, 7), ERR_MEMQ_TOO_FEW_BYTES);
  EXPECT_EQ(q.Delete(0), 0);
  EXPECT_EQ(q.SizeGet(), 6);
  EXPECT_EQ(q.ReadOffset(), 0u);
  EXPECT_EQ(q.GetPtr(0)[0], 4);
  ASSERT_EQ(q.Get(out, 6), 0);
  EXPECT_EQ(out[5], 9);
  EXPECT_EQ(q.Get(out, 1), ERR_MEMQ_EMPTY);

  // Copies keep the read offset and the mode.
  ASSERT_EQ(q.Put(in, 2), 0);
  MemQueue copy(q);
  EXPECT_EQ(copy.ReadOffset(), 6u);
  ASSERT_EQ(copy.Get(out, 2), 0);
  EXPECT_EQ(copy.ReadOffset(), 8u);
  MemQueue assigned(1);
  assigned = q;
  ASSERT_EQ(assigned.Get(out, 1), 0);
  EXPECT_EQ(assigned.ReadOffset(), 7u);
}

TEST(MemQueue, FailureCodes) {
  MemQueue q(1);
  u8 in[100] = {};
  u8 out[100];
  ASSERT_EQ(q.Put(in, 10), 0);

  // A null source writes nothing and leaves the queue as it was.
  EXPECT_EQ(q.Put(nullptr, 4), ERR_MEMQ_WRITE_SHORTFALL);
  EXPECT_EQ(q.SizeGet(), 10);
  // A null target delivers nothing; nothing is taken.
  EXPECT_EQ(q.Get(nullptr, 4), ERR_MEMQ_READ_SHORTFALL);
  EXPECT_EQ(q.SizeGet(), 10);

  {
    FailingAllocation failing;
    EXPECT_EQ(q.Put(in, 90), ERR_MEMQ_CANNOT_GROW);
    EXPECT_EQ(FailingAllocation::calls, 1);
    EXPECT_EQ(q.SizeGet(), 10);
    // 10 bytes in 16: taking 4 would shrink to 8, which fails.
    EXPECT_EQ(q.Get(out, 4), WRN_MEMQ_SHRINK_FAILED);
    EXPECT_EQ(q.SizeGet(), 6);
    EXPECT_EQ(q.AllocatedBytes(), 16u);
  }
  EXPECT_EQ(q.Get(out, 6), 0);
}
