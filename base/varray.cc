// The sorted-list operations shared by every array form.
#include <cstdlib>
#include <cstring>

#include "tools/nxmemory.h"
#include "tools/nxvarray.h"

NxVArray::~NxVArray() = default;

int NxVArray::Search(const void* key, u32* position, void* out) {
  if (compare_ == nullptr) return ERR_NX_UNCOMPARABLE;
  i64 low = 0;
  i64 high = static_cast<i64>(count_) - 1;
  u32 insertAt = 0;
  while (low <= high) {
    const i64 middle = (low + high) / 2;
    const void* element = Element(static_cast<u32>(middle));
    const int cmp = compare_(this, key, element);
    if (cmp == 0) {
      if (position != nullptr) *position = static_cast<u32>(middle);
      if (out != nullptr) std::memcpy(out, element, elementSize_);
      return 0;
    }
    if (cmp < 0) {
      high = middle - 1;
      insertAt = static_cast<u32>(middle);
    } else {
      low = middle + 1;
      insertAt = static_cast<u32>(middle + 1);
    }
  }
  if (position != nullptr) *position = insertAt;
  return ERR_NXC_BAD_INDEX;
}

int NxVArray::SearchAt(u32 index, const void* key, void* out) {
  if (compare_ == nullptr) return ERR_NX_UNCOMPARABLE;
  const void* element = Element(index);
  if (element == nullptr) return ERR_NXC_BAD_INDEX;
  const int cmp = compare_(this, key, element);
  if (cmp == 0 && out != nullptr) std::memcpy(out, element, elementSize_);
  return cmp;
}

int NxVArray::SortedInsert(const void* element, u32* position, int allowDuplicates,
                           int copyData) {
  u32 at = 0;
  int rc = Search(element, &at, nullptr);
  if (rc == ERR_NX_UNCOMPARABLE) return rc;
  if (rc == 0) {
    if (!allowDuplicates) {
      if (position != nullptr) *position = at;
      return ERR_NXC_DUPLICATE;
    }
    ++at;
  }
  if (position != nullptr) *position = at;
  return Insert(at, copyData ? element : nullptr);
}

int NxVArray::Merge(const NxVArray*, u16) { return ERR_NXC_MERGE_NOT_PROVIDED; }

int NxVArray::Sort(u16) {
  if (compare_ == nullptr) return ERR_NX_UNCOMPARABLE;
  if (count_ < 2) return 0;
  void* swapBuffer = std::malloc(elementSize_);
  if (swapBuffer == nullptr) {
    NxCallMemoryHandler(elementSize_);
    return ERR_NX_MEMORY;
  }
  QuickSort(0, static_cast<i64>(count_) - 1, swapBuffer);
  std::free(swapBuffer);
  return 0;
}

void NxVArray::Swap(u32 a, u32 b, void* swapBuffer) {
  if (a == b) return;
  void* ea = Element(a);
  void* eb = Element(b);
  std::memcpy(swapBuffer, ea, elementSize_);
  std::memcpy(ea, eb, elementSize_);
  std::memcpy(eb, swapBuffer, elementSize_);
}

namespace {

// The next value of a splitmix64 sequence.
u64 Scatter(u64& state) {
  u64 z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Partitions low..high around the element at low and returns the pivot's
// final index: everything before it sorts <= the pivot, everything after
// it > the pivot.
i64 NxVArray::Partition(i64 low, i64 high, void* swapBuffer) {
  // The pivot is the median of three elements at scattered places of the
  // range, so that sorted, reversed and other patterned input splits evenly
  // instead of costing quadratic time. The places follow from the range
  // alone: the same input always sorts the same way.
  const u32 a = static_cast<u32>(low);
  const u64 span = static_cast<u64>(high - low) + 1;
  if (span > 2) {
    u64 state = (static_cast<u64>(low) << 32) ^ static_cast<u64>(high);
    const u32 p = static_cast<u32>(low + Scatter(state) % span);
    const u32 q = static_cast<u32>(low + Scatter(state) % span);
    const u32 r = static_cast<u32>(low + Scatter(state) % span);
    u32 median;
    if (compare_(this, Element(p), Element(q)) < 0) {
      if (compare_(this, Element(q), Element(r)) < 0) median = q;
      else if (compare_(this, Element(p), Element(r)) < 0) median = r;
      else median = p;
    } else {
      if (compare_(this, Element(p), Element(r)) < 0) median = p;
      else if (compare_(this, Element(q), Element(r)) < 0) median = r;
      else median = q;
    }
    Swap(a, median, swapBuffer);
  }
  i64 i = low;
  i64 j = high;
  for (;;) {
    const void* pivot = Element(a);
    while (compare_(this, Element(static_cast<u32>(i)), pivot) <= 0 && i < high) ++i;
    while (compare_(this, Element(static_cast<u32>(j)), pivot) > 0 && j > low) --j;
    if (i >= j) break;
    Swap(static_cast<u32>(i), static_cast<u32>(j), swapBuffer);
  }
  Swap(a, static_cast<u32>(j), swapBuffer);
  return j;
}

// Recurses only into the smaller part and loops over the larger one, so the
// depth stays below log2(count) whatever the input.
void NxVArray::QuickSort(i64 low, i64 high, void* swapBuffer) {
  while (high > low) {
    const i64 pivot = Partition(low, high, swapBuffer);
    if (pivot - low < high - pivot) {
      QuickSort(low, pivot - 1, swapBuffer);
      low = pivot + 1;
    } else {
      QuickSort(pivot + 1, high, swapBuffer);
      high = pivot - 1;
    }
  }
}
