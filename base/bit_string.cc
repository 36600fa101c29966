/*
 * Keeps a bit map with a running count of its set bits, and a stack of small values packed into
 * one 64-bit word or held in a heap block. The map's single-bit and area methods check the range
 * first and change set_ together with the bits. The stack's word_ is either the packed values or
 * the address of the block, so its methods branch on IsInline before touching it. The value width
 * is not stored: an inline stack must get the same width on each call, while a heap stack spends
 * one byte per value.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tools/nxbitstring.h"
#include "tools/nxmemory.h"

// --- _NxBitString ---------------------------------------------------------

_NxBitString::_NxBitString(u32 length) : length_(length) {
  // Rounds up by always adding a byte: length 12 takes 2 bytes, length 16 takes 3, and length 0
  // still takes 1.
  const size_t bytes = length / 8 + 1;
  bits_ = static_cast<u8*>(std::calloc(bytes, 1));
  if (bits_ == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(bytes));
    length_ = 0;  // an empty map answers every index with ERR_NX_RANGE
  }
}

_NxBitString::~_NxBitString() { std::free(bits_); }

int _NxBitString::Set(u32 i) {
  if (i >= length_) return ERR_NX_RANGE;
  // Setting a bit twice must not count it twice, so set_ moves only when the bit does.
  if (!IsSet(i)) {
    bits_[i >> 3] |= static_cast<u8>(1u << (i & 7));
    ++set_;
  }
  return 0;
}

int _NxBitString::Reset(u32 i) {
  if (i >= length_) return ERR_NX_RANGE;
  if (IsSet(i)) {
    bits_[i >> 3] &= static_cast<u8>(~(1u << (i & 7)));
    --set_;
  }
  return 0;
}

int _NxBitString::Get(u32 i, int& value) const {
  if (i >= length_) return ERR_NX_RANGE;
  // The result is the masked bit, not 0 or 1: index 5 yields 32 when set.
  value = bits_[i >> 3] & (1u << (i & 7));
  return 0;
}

int _NxBitString::Flip(u32 i, int& previous) {
  if (i >= length_) return ERR_NX_RANGE;
  previous = IsSet(i) ? 1 : 0;
  return previous ? Reset(i) : Set(i);
}

int _NxBitString::TestArea(u32 start, u32 n, bool wantSet, u32& conflict) const {
  // The first test catches a u32 sum that wraps round; conflict is later reported relative to
  // start, not as an index in the map.
  if (start + n < start || start + n > length_) return ERR_NX_RANGE;
  for (u32 d = 0; d < n; ++d) {
    if (IsSet(start + d) != wantSet) {
      conflict = d;
      return NX_BITS_REFUSED;
    }
  }
  return 0;
}

int _NxBitString::TestAndSetArea(u32 start, u32 n, u32& conflict) {
  // The whole area is tested before any bit changes, so a refusal leaves the map as it was and
  // adding n to set_ is exact.
  const int rc = TestArea(start, n, false, conflict);
  if (rc != 0) return rc;
  for (u32 d = 0; d < n; ++d) bits_[(start + d) >> 3] |= static_cast<u8>(1u << ((start + d) & 7));
  set_ += n;
  return 0;
}

int _NxBitString::TestAndResetArea(u32 start, u32 n, u32& conflict) {
  const int rc = TestArea(start, n, true, conflict);
  if (rc != 0) return rc;
  for (u32 d = 0; d < n; ++d) {
    bits_[(start + d) >> 3] &= static_cast<u8>(~(1u << ((start + d) & 7)));
  }
  set_ -= n;
  return 0;
}

int _NxBitString::Find(u32 from, int value, u32& position) const {
  const bool wantSet = value != 0;
  for (u32 i = from; i < length_; ++i) {
    // Skip whole bytes that cannot hold the bit looked for.
    if ((i & 7) == 0 && i + 8 <= length_ && bits_[i >> 3] == (wantSet ? 0x00 : 0xFF)) {
      // The loop's own increment supplies the eighth step: from 8, i becomes 15 and then 16.
      i += 7;
      continue;
    }
    if (IsSet(i) == wantSet) {
      position = i;
      return 0;
    }
  }
  position = length_;
  return ERR_NX_RANGE;
}

void _NxBitString::SetAll() {
  // The byte count below is 1 even for length 0, so a map whose allocation failed must stop here.
  if (bits_ == nullptr) return;
  std::memset(bits_, 0xFF, length_ / 8 + 1);
  set_ = length_;
}

void _NxBitString::ResetAll() {
  if (bits_ == nullptr) return;
  std::memset(bits_, 0, length_ / 8 + 1);
  set_ = 0;
}

// --- NxBitsStack ----------------------------------------------------------

namespace {

constexpr u32 kCountShift = 1;
constexpr u64 kCountMask = 0x3F;  // bits 1..6
constexpr u32 kValuesShift = 7;

u32 InlineCount(u64 word) { return static_cast<u32>((word >> kCountShift) & kCountMask); }

// Replaces bits 1 to 6 only; bit 0 and the values from bit 7 up stay as they are.
u64 WithInlineCount(u64 word, u32 count) {
  return (word & ~(kCountMask << kCountShift)) | (u64{count} << kCountShift);
}

u64 WidthMask(u8 width) { return width >= 8 ? 0xFF : ((u64{1} << width) - 1); }

}  // namespace

NxBitsStack::Heap* NxBitsStack::MakeHeap(u32 capacity) {
  const size_t bytes = offsetof(Heap, values) + capacity;
  auto* heap = static_cast<Heap*>(std::malloc(bytes));
  if (heap == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(bytes));
    return nullptr;
  }
  heap->capacity = capacity;
  heap->count = 0;
  return heap;
}

NxBitsStack::NxBitsStack(u32 capacity) : word_(kEmptyInline) {
  if (capacity == 0) return;
  Heap* heap = MakeHeap(capacity);
  // Without memory the stack stays inline.
  if (heap != nullptr) word_ = reinterpret_cast<u64>(heap);
}

NxBitsStack::NxBitsStack(const NxBitsStack& other) : word_(kEmptyInline) { *this = other; }

// Copies just the count values in use, into a block of the same capacity. The old contents go
// first, so a failed allocation leaves this stack empty and inline.
NxBitsStack& NxBitsStack::operator=(const NxBitsStack& other) {
  if (this == &other) return *this;
  Clear();
  if (other.IsInline()) {
    word_ = other.word_;
    return *this;
  }
  const Heap* from = other.GetHeap();
  Heap* heap = MakeHeap(from->capacity);
  if (heap == nullptr) return *this;
  heap->count = from->count;
  std::memcpy(heap->values, from->values, from->count);
  word_ = reinterpret_cast<u64>(heap);
  return *this;
}

NxBitsStack::~NxBitsStack() { Clear(); }

void NxBitsStack::Clear() {
  if (!IsInline()) std::free(GetHeap());
  word_ = kEmptyInline;
}

u8 NxBitsStack::InlineValue(u32 k, u8 width) const {
  return static_cast<u8>((word_ >> (kValuesShift + k * width)) & WidthMask(width));
}

int NxBitsStack::Push(u8 value, u8 width) {
  if (IsInline()) {
    const u32 count = InlineCount(word_);
    if (u32{width} * (count + 1) > kInlineBits) return NX_BITS_REFUSED;
    // With width 2 and 3 values held, the new one goes to shift 7 + 6 = 13. Its bits are cleared
    // first because Pop lowers the count but leaves the old bits behind.
    const u32 shift = kValuesShift + count * width;
    word_ &= ~(WidthMask(width) << shift);
    word_ |= (u64{value} & WidthMask(width)) << shift;
    word_ = WithInlineCount(word_, count + 1);
    return 0;
  }
  Heap* heap = GetHeap();
  if (heap->count == heap->capacity) return NX_BITS_REFUSED;
  heap->values[heap->count++] = value;
  return 0;
}

int NxBitsStack::Pop(u8& value, u8 width) {
  const u32 count = GetNum();
  if (count == 0) return NX_BITS_REFUSED;
  GetTop(value, width);
  SetNum(count - 1);
  return 0;
}

void NxBitsStack::GetTop(u8& value, u8 width) const {
  const u32 count = GetNum();
  if (count == 0) {
    value = 0;
    return;
  }
  value = IsInline() ? InlineValue(count - 1, width) : GetHeap()->values[count - 1];
}

u32 NxBitsStack::GetNum() const { return IsInline() ? InlineCount(word_) : GetHeap()->count; }

// Changes the count alone; the values themselves are neither cleared nor moved.
void NxBitsStack::SetNum(u32 count) {
  if (IsInline()) {
    word_ = WithInlineCount(word_, count);
  } else {
    GetHeap()->count = count;
  }
}

// Capacity 0 moves the values back into the word, any other capacity into a new block. A refusal
// leaves the stack unchanged.
int NxBitsStack::Resize(u32 capacity, u8 width) {
  const u32 count = GetNum();
  if (capacity == 0) {
    if (u32{width} * count > kInlineBits) return NX_BITS_REFUSED;
    NxBitsStack inlined;
    for (u32 k = 0; k < count; ++k) {
      inlined.Push(IsInline() ? InlineValue(k, width) : GetHeap()->values[k], width);
    }
    Clear();
    word_ = inlined.word_;
    // The word now belongs to this stack; the temporary is emptied so that its destructor has
    // nothing to release.
    inlined.word_ = kEmptyInline;
    return 0;
  }
  if (count > capacity) return NX_BITS_REFUSED;
  Heap* heap = MakeHeap(capacity);
  if (heap == nullptr) return NX_BITS_REFUSED;
  for (u32 k = 0; k < count; ++k) {
    heap->values[k] = IsInline() ? InlineValue(k, width) : GetHeap()->values[k];
  }
  heap->count = count;
  // The old block is the source of the loop above, so it can go only now.
  if (!IsInline()) std::free(GetHeap());
  word_ = reinterpret_cast<u64>(heap);
  return 0;
}
