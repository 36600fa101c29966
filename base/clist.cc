// NxCList: elements in one heap block with doubling growth.
#include <cstdlib>
#include <cstring>

#include "tools/nxmemory.h"
#include "tools/nxvarray.h"

// A constructor cannot return a code, so the outcome of Init goes to result when the caller passes
// one. A negative capacity counts as 0.
NxCList::NxCList(u16 elementSize, int capacity, int* result) : NxVArray(elementSize, nullptr) {
  const int rc = Init(elementSize, capacity > 0 ? static_cast<u32>(capacity) : 0);
  if (result != nullptr) *result = rc;
}

NxCList::NxCList(const NxCList& other) : NxVArray(other) {
  count_ = 0;
  // The copy gets a block of its own; if that fails it becomes an empty list with no capacity.
  if (Copy(&other) < 0) {
    count_ = 0;
    capacity_ = 0;
  }
  maximum_ = other.maximum_;
}

NxCList::~NxCList() { std::free(block_); }

int NxCList::GetType() const { return NxVA_CLIST; }
u32 NxCList::GetMaxCount() const { return maximum_; }
u32 NxCList::GetCurMaxCount() const { return capacity_; }

// The byte size comes from elementSize_, which must therefore be set before the call. On failure
// block_ and capacity_ keep their old values.
bool NxCList::Reallocate(u32 capacity) {
  // mmResize frees for 0 and reports a failure to the memory handler.
  void* block = block_;
  if (mmResize(&block, static_cast<unsigned long>(elementSize_) * capacity) < 0) return false;
  block_ = static_cast<char*>(block);
  capacity_ = static_cast<u16>(capacity);
  return true;
}

// Drops all elements and the block before taking the new element size; Clear relies on this. A
// capacity above kMaxCount is lowered to it.
int NxCList::Init(u16 elementSize, u32 capacity) {
  (void)Reallocate(0);  // freeing cannot fail
  count_ = 0;
  elementSize_ = elementSize;
  if (elementSize == 0) {
    maximum_ = 0;
    return ERR_NXC_ELEMENT_SIZE;
  }
  maximum_ = kMaxCount;
  if (capacity > kMaxCount) capacity = kMaxCount;
  if (capacity == 0) return 0;
  if (!Reallocate(capacity)) return ERR_NXC_FULL;
  return 0;
}

int NxCList::SizeSet(u32 capacity) {
  // Resizing never discards elements: they have to be deleted first.
  if (capacity < count_) return ERR_NXC_BAD_INDEX;
  if (capacity == capacity_) return 0;
  if (capacity > maximum_) return ERR_NXC_FULL;
  if (!Reallocate(capacity)) return ERR_NXC_FULL;
  return 0;
}

int NxCList::Clear() { return Init(elementSize_, 0); }

int NxCList::Get(u32 index, void* out) {
  if (index >= count_) return ERR_NXC_BAD_INDEX;
  std::memcpy(out, block_ + size_t{index} * elementSize_, elementSize_);
  return 0;
}

void* NxCList::Element(u32 index) {
  if (index >= count_) return nullptr;
  return block_ + size_t{index} * elementSize_;
}

// Opens a gap and returns its address for the caller to fill. The address holds only until the
// block is next reallocated.
void* NxCList::PrepareInsert(u32 index) {
  if (Insert(index, nullptr) < 0) return nullptr;
  return block_ + size_t{index} * elementSize_;
}

int NxCList::Insert(u32 index, const void* data) {
  if (index > count_ || index >= maximum_) return ERR_NXC_BAD_INDEX;
  if (count_ == capacity_) {
    if (count_ == maximum_) return ERR_NXC_FULL;
    // Doubles the capacity, halving the step until it fits. Were maximum_ 100, a capacity of 64
    // would grow by 32 to 96, then by 3 to 99.
    u32 increment = capacity_ != 0 ? capacity_ : 1;
    while (capacity_ + increment > maximum_) increment /= 2;
    if (!Reallocate(capacity_ + increment)) return ERR_NXC_FULL;
  }
  char* slot = block_ + size_t{index} * elementSize_;
  // The ranges overlap, hence memmove; appending at count_ moves nothing.
  std::memmove(slot + elementSize_, slot, size_t{count_ - index} * elementSize_);
  if (data != nullptr) std::memcpy(slot, data, elementSize_);
  ++count_;
  return 0;
}

int NxCList::Update(u32 index, const void* data) {
  if (index >= count_) return ERR_NXC_BAD_INDEX;
  std::memcpy(block_ + size_t{index} * elementSize_, data, elementSize_);
  return 0;
}

int NxCList::Delete(u32 index, int shrink) {
  if (index >= count_) return ERR_NXC_BAD_INDEX;
  char* slot = block_ + size_t{index} * elementSize_;
  std::memmove(slot, slot + elementSize_, size_t{count_ - index - 1} * elementSize_);
  --count_;
  // With capacity 8, the deletion that leaves 4 elements halves the block to 4.
  if (shrink && count_ <= capacity_ / 2u) {
    // A failed shrink keeps the larger block, which still holds everything.
    (void)Reallocate(capacity_ / 2u);
  }
  return 0;
}

int NxCList::Copy(const NxVArray* other) {
  if (other == nullptr || other->GetType() != NxVA_CLIST) return ERR_NXC_KIND_MISMATCH;
  const auto* from = static_cast<const NxCList*>(other);
  if (from == this) return 0;
  const u16 oldSize = elementSize_;
  // Reallocate computes its bytes from elementSize_, so the new size is set first and put back on
  // failure, when the old elements are still in place.
  elementSize_ = from->elementSize_;
  if (!Reallocate(from->capacity_)) {
    elementSize_ = oldSize;
    return ERR_NXC_FULL;
  }
  if (capacity_ != 0) std::memcpy(block_, from->block_, size_t{capacity_} * elementSize_);
  count_ = from->count_;
  maximum_ = from->maximum_;
  return 0;
}
