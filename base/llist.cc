// NxLList and SortList: elements in a memory file.
#include <climits>
#include <cstring>
#include <new>

#include "tools/nxvarray.h"

namespace {

// Counted in elements, not bytes.
constexpr u32 kShrinkStep = 10;

}  // namespace

NxLList::NxLList(u16 elementSize, u32 capacity, int* result)
    : NxVArray(elementSize, nullptr), file_(0, kGranularity) {
  (void)Init(elementSize, capacity);  // a failed allocation leaves capacity 0
  if (result != nullptr) *result = 0;
}

NxLList::NxLList(const NxLList& other) : NxVArray(other), file_(0, kGranularity) {
  // No elements are claimed until Copy has brought them over.
  count_ = 0;
  (void)Copy(&other);  // without memory the copy starts empty
}

NxLList::~NxLList() = default;

int NxLList::GetType() const { return NxVA_LLIST; }
u32 NxLList::GetMaxCount() const { return 0xFFFFFFFFu; }
u32 NxLList::GetCurMaxCount() const { return capacity_; }

// Sizes the file only. Callers set capacity_ themselves, and only after success, because several
// of them must keep the old value on failure.
int NxLList::Resize(u32 capacity) {
  const u64 bytes = u64{elementSize_} * capacity;
  // A memory file holds at most INT_MAX bytes.
  if (bytes > INT_MAX) return ERR_MEMF_MEMORY;
  return file_.SizeSet(static_cast<int>(bytes));
}

// Drops the elements by resetting the count. If the resize fails, the list is empty with capacity
// 0, and a later Insert tries to grow it again.
int NxLList::Init(u16 elementSize, u32 capacity) {
  count_ = 0;
  capacity_ = 0;
  elementSize_ = elementSize;
  const int rc = Resize(capacity);
  if (rc == 0) capacity_ = capacity;
  return rc;
}

int NxLList::SizeSet(u32 capacity) {
  // Elements are never cut off by a smaller capacity; the caller has to delete them first.
  if (capacity < count_) return ERR_NXC_BAD_INDEX;
  if (capacity == capacity_) return 0;
  const int rc = Resize(capacity);
  if (rc < 0) return rc;
  capacity_ = capacity;
  return 0;
}

int NxLList::Clear() {
  file_.SizeSet(0);
  count_ = 0;
  capacity_ = 0;
  return 0;
}

// The address holds only until the list is resized, and an Insert or Delete can put another
// element there.
void* NxLList::Element(u32 index) {
  if (index >= count_) return nullptr;
  const u64 end = (u64{index} + 1) * elementSize_;
  if (end > static_cast<u64>(file_.SizeGet())) return nullptr;
  return file_.GetPtr(static_cast<int>(u64{index} * elementSize_));
}

int NxLList::Get(u32 index, void* out) {
  const void* element = Element(index);
  if (element == nullptr) return ERR_NXC_BAD_INDEX;
  std::memcpy(out, element, elementSize_);
  return 0;
}

int NxLList::Update(u32 index, const void* data) {
  void* element = Element(index);
  if (element == nullptr) return ERR_NXC_BAD_INDEX;
  std::memcpy(element, data, elementSize_);
  return 0;
}

// The new slot is not cleared: it still holds whatever bytes were there, and the caller must fill
// it.
void* NxLList::PrepareInsert(u32 index) {
  if (Insert(index, nullptr) < 0) return nullptr;
  return Element(index);
}

// An index equal to the count appends. data must not point into this list, since growing can move
// the buffer and the shift moves elements before data is read.
int NxLList::Insert(u32 index, const void* data) {
  if (index > count_) return ERR_NXC_BAD_INDEX;
  if (count_ == capacity_) {
    if (Resize(capacity_ + 1) < 0) return ERR_NXC_FULL;
    ++capacity_;
  }
  u8* slot = file_.GetPtr(static_cast<int>(u64{index} * elementSize_));
  // With 5 elements of 4 bytes, an insert at index 2 moves 12 bytes from offset 8 to offset 12.
  std::memmove(slot + elementSize_, slot, size_t{count_ - index} * elementSize_);
  if (data != nullptr) std::memcpy(slot, data, elementSize_);
  ++count_;
  return 0;
}

int NxLList::Delete(u32 index, int shrink) {
  if (index >= count_) return ERR_NXC_BAD_INDEX;
  u8* slot = file_.GetPtr(static_cast<int>(u64{index} * elementSize_));
  std::memmove(slot, slot + elementSize_, size_t{count_ - index - 1} * elementSize_);
  --count_;
  if (shrink) {
    const u32 reduced = capacity_ >= kShrinkStep ? capacity_ - kShrinkStep : 0;
    // The list shrinks when the count before this deletion fits the
    // reduced capacity, so a shrunk list keeps at least one free slot.
    if (count_ < reduced) {
      if (Resize(reduced) == 0) capacity_ = reduced;
    }
  }
  return 0;
}

// Replaces the elements and the element size; compare_ stays as it is. The capacity becomes
// exactly the count, so the next Insert has to grow.
int NxLList::Copy(const NxVArray* other) {
  if (other == nullptr || other->GetType() != NxVA_LLIST) return ERR_NXC_KIND_MISMATCH;
  const auto* from = static_cast<const NxLList*>(other);
  if (from == this) return 0;
  const u16 oldSize = elementSize_;
  elementSize_ = from->elementSize_;
  const int rc = Resize(from->count_);
  if (rc < 0) {
    elementSize_ = oldSize;
    return ERR_NXC_FULL;
  }
  const size_t bytes = size_t{from->count_} * elementSize_;
  // Without elements both files may lack a buffer, and memcpy must not get null pointers.
  if (bytes != 0) {
    std::memcpy(file_.GetPtr(0), const_cast<MemFile&>(from->file_).GetPtr(0), bytes);
  }
  count_ = from->count_;
  capacity_ = from->count_;
  return 0;
}

// Steps by the size of a pointer instead of elementSize_, so it fits only lists whose elements are
// pointers. It returns the address of the slot, not the pointer stored in it.
void* NxLList::PtrElement(u32 index) {
  if (index >= count_) return nullptr;
  return file_.GetPtr(static_cast<int>(u64{index} * sizeof(void*)));
}

int NxLList::Import(u32 n, MemFile* source) {
  if (source == nullptr) return ERR_NXC_FULL;
  if (n == 0) return 0;
  const u64 wanted = u64{count_} + n;
  if (wanted > capacity_) {
    // Grows by more than needed, so that repeated imports resize less often: capacity 10 with 8
    // elements and n = 5 wants 13 and gets 23.
    const u64 grown = u64{capacity_} + wanted;
    if (grown > 0xFFFFFFFFu || Resize(static_cast<u32>(grown)) < 0) return ERR_NXC_FULL;
    capacity_ = static_cast<u32>(grown);
  }
  const u32 position = source->Position();
  if (static_cast<i64>(position) >= source->SizeGet()) return ERR_NXC_FULL;
  u32 available = static_cast<u32>(source->SizeGet()) - position;
  const u64 bytes = u64{n} * elementSize_;
  const u32 length = bytes < available ? static_cast<u32>(bytes) : available;
  u32 room = length;
  // GetPtr leaves the source's position alone, so a second Import reads from the same place unless
  // the caller moves it.
  u8* from = source->GetPtr(static_cast<int>(position), &room);
  u8* to = file_.GetPtr(static_cast<int>(u64{count_} * elementSize_));
  if (from == nullptr || to == nullptr) return ERR_NXC_FULL;
  std::memcpy(to, from, room);
  count_ += n;
  return 0;
}

// Moves the elements into a new list by swapping the file buffers, without copying them. The
// caller owns the result. This list keeps its element size and compare function; without memory
// for the new list it stays unchanged.
NxLList* NxLList::CreateCopyAndClear() {
  auto* copy = new (std::nothrow) NxLList(elementSize_, 0, nullptr);
  if (copy == nullptr) return nullptr;
  copy->file_.Exchange(&file_);
  copy->count_ = count_;
  copy->capacity_ = capacity_;
  copy->compare_ = compare_;
  count_ = 0;
  capacity_ = 0;
  return copy;
}

SortList::SortList(u16 elementSize, NxVArrayCompare compare, u32 capacity)
    : NxLList(elementSize, capacity, nullptr) {
  // The base constructor was given no compare function, so it is set here.
  compare_ = compare;
}

int SortList::Init(u16 elementSize, NxVArrayCompare compare, u32 capacity) {
  compare_ = compare;
  return NxLList::Init(elementSize, capacity);
}
