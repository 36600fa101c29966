#include <algorithm>
#include <cstring>
#include <memory>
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

// Setting a size without shrinking: within the allocation only the logical
// size moves and the buffer stays; beyond it, or without one, the file
// grows as SizeSet grows it; a negative size is refused and changes
// nothing. The logical-size setter never allocates.
TEST(MemFileAllocation, SizeSettersWithoutShrinking) {
  enum Setter { kDontShrink, kLogical };
  struct Case {
    const char* what;
    int initial;  // 0: nothing allocated
    Setter setter;
    int size;
    int result;
    int sizeAfter;
    size_t allocatedAfter;
    bool sameBuffer;
  };
  const Case cases[] = {
      {"smaller, kept", 20, kDontShrink, 3, 0, 3, 24, true},
      {"up to the allocation", 20, kDontShrink, 24, 0, 24, 24, true},
      {"beyond the allocation grows", 20, kDontShrink, 25, 0, 25, 32, false},
      {"negative refused", 20, kDontShrink, -1, ERR_MEMF_OUT_OF_RANGE, 20, 24, true},
      {"zero without an allocation", 0, kDontShrink, 0, 0, 0, 0, true},
      {"growing without an allocation", 0, kDontShrink, 5, 0, 5, 8, false},
      {"negative without an allocation", 0, kDontShrink, -3, ERR_MEMF_OUT_OF_RANGE, 0, 0, true},
      {"logical within", 20, kLogical, 24, 0, 24, 24, true},
      {"logical beyond", 20, kLogical, 25, ERR_MEMF_OUT_OF_RANGE, 20, 24, true},
      {"logical negative", 20, kLogical, -1, ERR_MEMF_OUT_OF_RANGE, 20, 24, true},
      {"logical without an allocation", 0, kLogical, 1, ERR_MEMF_OUT_OF_RANGE, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f(c.initial, 8);
    Fill(f, c.initial);
    const u8* before = f.GetPtr(0);
    const int rc = c.setter == kDontShrink ? f.SizeSetDontShrink(c.size) : f.SetLogicalSize(c.size);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(f.SizeGet(), c.sizeAfter);
    EXPECT_EQ(f.AllocatedBytes(), c.allocatedAfter);
    if (c.sameBuffer) {
      EXPECT_EQ(f.GetPtr(0), before);
    }
    for (int i = 0; i < std::min(c.initial, c.sizeAfter); ++i) {
      ASSERT_EQ(f.GetPtr(0)[i], static_cast<u8>(i)) << "byte " << i;
    }
  }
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

// Whether the file's bytes lie inside the object itself.
template <class File>
bool Inside(File& f) {
  const u8* at = f.GetPtr(0);
  const auto* self = reinterpret_cast<const u8*>(&f);
  return at != nullptr && at >= self && at < self + sizeof f;
}

std::vector<u8> Bytes(MemFile& f) {
  const u8* at = f.GetPtr(0);
  return at == nullptr ? std::vector<u8>() : std::vector<u8>(at, at + f.SizeGet());
}

// An inline file follows the same growth rule and holds the same bytes as a
// heap file through the same steps, whether they stay within its buffer,
// grow out of it or shrink back; only allocations beyond it are on the heap.
TEST(MemFileInline, SameStepsGiveTheSameFileAsTheHeapOne) {
  constexpr u32 kInline = 64;
  enum Op { kPut, kWrite, kSize, kDontShrink, kLogical, kDelete, kZero };
  struct Step {
    const char* what;
    Op op;
    int arg;  // bytes put, value written, size, or bytes deleted at 2
  };
  const Step steps[] = {
      {"a 1-byte key", kPut, 1},
      {"a 2-byte key", kPut, 2},
      {"a 4-byte key", kPut, 4},
      {"an 8-byte key", kPut, 8},
      {"an absent value", kPut, 0},
      {"a count", kWrite, 0x01020304},
      {"a short string", kPut, 12},
      {"up to the inline end", kSize, 64},
      {"a long string past the inline end", kPut, 200},
      {"kept when smaller", kDontShrink, 10},
      {"the logical size back", kLogical, 230},
      {"bytes removed", kDelete, 30},
      {"shrunk back inline", kSize, 40},
      {"a key again", kPut, 8},
      {"a key longer than the inline buffer", kPut, 300},
      {"shrunk to one block", kSize, 5},
      {"emptied, the buffer kept", kZero, 1 << 20},
      {"regrown", kPut, 20},
      {"emptied and freed", kZero, 0},
      {"regrown after freeing", kPut, 50},
  };
  MemFile heap(32, 8);
  MemFileInline<kInline> inl(32, 8);
  heap.InitializeWith(0xEE, 0);
  inl.InitializeWith(0xEE, 0);
  u8 next = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<u8> key(static_cast<size_t>(s.op == kPut ? s.arg : 0));
    for (u8& b : key) b = next++;
    for (MemFile* f : {&heap, static_cast<MemFile*>(&inl)}) {
      const int before = f->SizeGet();
      int result = 0;
      switch (s.op) {
        case kPut:
          EXPECT_EQ(f->Put(key.data(), static_cast<int>(f->Position()), s.arg), s.arg);
          (void)f->Seek(s.arg, NxMF_CURR, nullptr);
          break;
        case kWrite:
          EXPECT_EQ(f->Write(static_cast<u32>(s.arg), result), 4);
          EXPECT_EQ(result, 0);
          break;
        case kSize: EXPECT_EQ(f->SizeSet(s.arg), 0); break;
        case kDontShrink: EXPECT_EQ(f->SizeSetDontShrink(s.arg), 0); break;
        case kLogical: EXPECT_EQ(f->SetLogicalSize(s.arg), 0); break;
        case kDelete: EXPECT_EQ(f->Delete(2, static_cast<u32>(s.arg)), 0); break;
        case kZero: f->SetSizeZeroAndShrink(static_cast<u32>(s.arg)); break;
      }
      // Bytes a step adds without writing them are alike on both sides
      // only once written; those a logical size uncovers are kept ones.
      if ((s.op == kWrite || s.op == kSize) && f->SizeGet() > before) {
        f->InitializeWith(0xEE, before);
      }
      if (static_cast<int>(f->Position()) > f->SizeGet()) {
        (void)f->Seek(0, NxMF_END, nullptr);
      }
    }
    EXPECT_EQ(inl.SizeGet(), heap.SizeGet());
    EXPECT_EQ(inl.AllocatedBytes(), heap.AllocatedBytes());
    EXPECT_EQ(inl.BlockShift(), heap.BlockShift());
    EXPECT_EQ(inl.Position(), heap.Position());
    EXPECT_EQ(Bytes(inl), Bytes(heap));
    EXPECT_EQ(Inside(inl), inl.AllocatedBytes() != 0 && inl.AllocatedBytes() <= kInline);
  }
}

// Copies and assignments hold their own bytes in their own buffers on both
// sides of the inline limit, and outlive their source.
TEST(MemFileInline, CopiesAndAssignmentsOwnTheirBytes) {
  using Small = MemFileInline<32>;
  for (const int size : {0, 5, 32, 33, 1000}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    auto source = std::make_unique<Small>(size, 8);
    Fill(*source, size);
    (void)source->Seek(size / 2, NxMF_START, nullptr);
    const std::vector<u8> bytes = Bytes(*source);
    const u8 shift = source->BlockShift();

    Small copy(*source);
    MemFile plain(*source);  // a heap copy of an inline file
    Small assignedSmall(3, 8);
    Fill(assignedSmall, 3);
    Small assignedLarge(500, 8);
    MemFile plainSource(size, 8);
    Fill(plainSource, size);
    assignedSmall = *source;
    assignedLarge = *source;
    Small fromPlain(100, 8);
    static_cast<MemFile&>(fromPlain) = plainSource;
    source.reset();  // nothing may point into it now

    for (MemFile* f : {static_cast<MemFile*>(&copy), &plain, static_cast<MemFile*>(&assignedSmall),
                       static_cast<MemFile*>(&assignedLarge), static_cast<MemFile*>(&fromPlain)}) {
      EXPECT_EQ(Bytes(*f), bytes);
      EXPECT_EQ(f->Position(), 0u);
    }
    EXPECT_EQ(copy.BlockShift(), shift) << "a copy takes the source's block size";
    EXPECT_EQ(Inside(copy), size != 0 && size <= 32);
    EXPECT_EQ(Inside(assignedLarge), size != 0 && size <= 32);
    EXPECT_FALSE(Inside(plain));
    const Small& same = copy;
    copy = same;  // self-assignment keeps the bytes
    EXPECT_EQ(Bytes(copy), bytes);
    // The copies grow and shrink on their own.
    ASSERT_EQ(copy.SizeSet(2000), 0);
    ASSERT_EQ(copy.SizeSet(size), 0);
    EXPECT_EQ(Bytes(copy), bytes);
    EXPECT_EQ(Bytes(assignedSmall), bytes);
  }
}

// An exchange hands over heap buffers only: inline bytes move to the heap
// first, and without memory for them nothing changes.
TEST(MemFileInline, ExchangeKeepsEachInlineBufferWithItsFile) {
  struct Case {
    const char* name;
    int a;
    int b;
    bool bInline;
  };
  const Case cases[] = {
      {"inline with inline", 5, 20, true},
      {"inline with a heap-sized inline file", 5, 500, true},
      {"inline with a plain file", 10, 300, false},
      {"empty inline with a plain file", 0, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFileInline<32> a(c.a, 8);
    std::unique_ptr<MemFile> b = c.bInline ? std::unique_ptr<MemFile>(new MemFileInline<32>(c.b, 8))
                                           : std::make_unique<MemFile>(c.b, 8);
    Fill(a, c.a);
    for (int i = 0; i < c.b; ++i) b->GetPtr(0)[i] = static_cast<u8>(100 + i);
    (void)a.Seek(c.a, NxMF_START, nullptr);
    const std::vector<u8> aBytes = Bytes(a);
    const std::vector<u8> bBytes = Bytes(*b);
    const size_t aAllocated = a.AllocatedBytes();
    const size_t bAllocated = b->AllocatedBytes();
    a.Exchange(b.get());
    EXPECT_EQ(Bytes(a), bBytes);
    EXPECT_EQ(Bytes(*b), aBytes);
    EXPECT_EQ(a.AllocatedBytes(), bAllocated);
    EXPECT_EQ(b->AllocatedBytes(), aAllocated);
    EXPECT_EQ(b->Position(), static_cast<u32>(c.a));
    EXPECT_FALSE(Inside(a));
    // Each side goes on growing, shrinking and freeing its own buffer.
    ASSERT_EQ(a.SizeSet(3), 0);
    EXPECT_TRUE(Inside(a));
    ASSERT_EQ(b->SizeSet(1000), 0);
    EXPECT_EQ(std::vector<u8>(b->GetPtr(0), b->GetPtr(0) + c.a), aBytes);
    b.reset();
    EXPECT_EQ(std::vector<u8>(a.GetPtr(0), a.GetPtr(0) + std::min(3, c.b)),
              std::vector<u8>(bBytes.begin(), bBytes.begin() + std::min(3, c.b)));
  }

  MemFileInline<32> a(5, 8);
  MemFile b(300, 8);
  Fill(a, 5);
  Fill(b, 300);
  u8* heapOfB = b.GetPtr(0);
  {
    FailingAllocation failing;
    a.Exchange(&b);
    EXPECT_EQ(FailingAllocation::calls, 1);
  }
  EXPECT_TRUE(Inside(a)) << "nothing exchanged";
  EXPECT_EQ(a.SizeGet(), 5);
  EXPECT_EQ(a.GetPtr(0)[4], 4);
  EXPECT_EQ(b.GetPtr(0), heapOfB);
}

// Growing out of the inline buffer can fail like any allocation; shrinking
// back into it needs no allocation at all.
TEST(MemFileInline, LeavingAndReturningToTheInlineBuffer) {
  MemFileInline<64> f(40, 8);
  Fill(f, 40);
  u8* inside = f.GetPtr(0);
  {
    FailingAllocation failing;
    EXPECT_EQ(f.SizeSet(65), ERR_MEMF_MEMORY);
    EXPECT_EQ(FailingAllocation::lastSize, 96u);
    EXPECT_EQ(f.GetPtr(0), inside);
    EXPECT_EQ(f.SizeGet(), 40);
  }
  ASSERT_EQ(f.SizeSet(1000), 0);
  EXPECT_FALSE(Inside(f));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(f.GetPtr(0)[i], i);
  {
    FailingAllocation failing;
    ASSERT_EQ(f.SizeSet(50), 0);
    EXPECT_EQ(FailingAllocation::calls, 0);
  }
  EXPECT_EQ(f.GetPtr(0), inside);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(f.GetPtr(0)[i], i);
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
