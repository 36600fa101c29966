// The basic array: one contiguous, zeroed buffer of fixed-size elements.
#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/nxbasiccontainer.h"

namespace {
// Buffers up to this size are not replaced by a request for more room.
constexpr u64 kSmallBuffer = 4096;
}  // namespace

NxBasicArray::NxBasicArray(unsigned long elementSize, unsigned int count)
    : NxBasicContainer(NxBASIC_ARRAY), elementSize_(elementSize) {
  // A count of 0 leaves the allocation to a later request.
  if (count != 0) AllocateBuffer(count);
}

NxBasicArray::~NxBasicArray() { Cleanup(); }

// Works out how many elements a new buffer gets. Count 0 asks for the standard size: 4096 bytes'
// worth at first, then double the present buffer. Elements of 16 bytes start with 256 and go on
// with 512.
u64 NxBasicArray::BufferElements(unsigned int count) const {
  u64 current = start_ != nullptr ? static_cast<u64>(end_ - start_) / elementSize_ : 0;
  u64 standard = start_ != nullptr ? 2 * current
                                   : (elementSize_ >= kSmallBuffer ? 1 : kSmallBuffer / elementSize_);
  if (count == 0) return standard;
  u64 elements = count;
  // Small requests are rounded up to 4096 bytes if the standard size reaches that. Ten elements of
  // 16 bytes become 256; ten of 24 bytes stay ten, because 170 * 24 is only 4080.
  if (standard * elementSize_ >= kSmallBuffer && elements * elementSize_ < kSmallBuffer) {
    elements = (kSmallBuffer + elementSize_ - 1) / elementSize_;
  }
  return elements;
}

int NxBasicArray::AllocateBuffer(unsigned int count) {
  // Has to come before BufferElements, which divides by the element size.
  if (elementSize_ == 0) return -1;
  u64 elements = BufferElements(count);
  // A small request keeps the buffer, but only one that has the room: a
  // buffer made smaller than 4096 bytes must still grow to the count.
  const u64 current = start_ != nullptr ? static_cast<u64>(end_ - start_) / elementSize_ : 0;
  if (start_ != nullptr && elements * elementSize_ <= kSmallBuffer && current >= elements) return 0;
  char* buffer = static_cast<char*>(std::calloc(elements, elementSize_));
  if (buffer == nullptr) return -1;
  // The former buffer isn't freed here and the used length drops to zero, so a caller with
  // elements to keep must save the old pointers first, as SetExpectedSize does. When calloc fails,
  // the members stay unchanged.
  start_ = usedEnd_ = buffer;
  end_ = buffer + elements * elementSize_;
  return 0;
}

NxBasicIterator* NxBasicArray::AllocateNewBuffer(unsigned int count) {
  if (AllocateBuffer(count) != 0) return nullptr;
  return new (std::nothrow) NxBAIterator(start_, elementSize_, this);
}

// Frees the address the iterator stands on, so it must still be at the start of its buffer.
void NxBasicArray::DeallocateBuffer(NxBasicIterator* iterator) {
  if (iterator != nullptr) std::free(iterator->Current());
}

int NxBasicArray::SetExpectedSize(unsigned int count) {
  char* oldStart = start_;
  char* oldUsedEnd = usedEnd_;
  u64 used = static_cast<u64>(oldUsedEnd - oldStart);
  // Never less room than the elements present need.
  if (elementSize_ != 0 && static_cast<u64>(count) * elementSize_ < used) {
    // With 100 elements of 16 bytes present, a request for 10 is raised to 100.
    count = static_cast<unsigned int>(used / elementSize_);
  }
  int rc = AllocateBuffer(count);
  if (rc != 0 || start_ == oldStart) return rc;
  // A new buffer replaced the old one: the elements move along.
  if (oldStart != nullptr) {
    // Elements move as raw bytes, without constructors or destructors, and must bear that.
    // Iterators and pointers into the old buffer are stale afterwards.
    if (used > 0) std::memcpy(start_, oldStart, used);
    usedEnd_ = start_ + used;
    std::free(oldStart);
  }
  return 0;
}

// Runs no element destructors. The pointers become null, so a second call does nothing and a later
// request can allocate afresh.
void NxBasicArray::Cleanup() {
  std::free(start_);
  start_ = usedEnd_ = end_ = nullptr;
}

// Offers the slot behind the last element without claiming it: the caller builds the element there
// and then calls IncrLength. Returns 2 when the buffer is full and 1 for a position other than the
// end, since the array only appends. A null position means the end.
int NxBasicArray::PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* position) {
  if (usedEnd_ == end_) return 2;
  if (position != nullptr && reinterpret_cast<char*>(position) != usedEnd_) return 1;
  data = usedEnd_;
  node = reinterpret_cast<NxBasicNode*>(usedEnd_);
  return 0;
}

int NxBasicArray::PrepareInsert(void*& data, NxBasicIterator*& iterator,
                                NxBasicIterator* position) {
  NxBasicNode* node = nullptr;
  int rc = PrepareInsert(data, node,
                         position ? reinterpret_cast<NxBasicNode*>(position->Current()) : nullptr);
  if (rc == 0 && node != nullptr) {
    iterator = new (std::nothrow) NxBAIterator(reinterpret_cast<char*>(node), elementSize_, this);
  }
  return rc;
}

int NxBasicArray::Delete(NxBasicNode* /*node*/) { return 0; }

int NxBasicArray::Delete(NxBasicIterator* /*iterator*/) { return 0; }

unsigned int NxBasicArray::GetNum() const {
  return elementSize_ != 0 ? static_cast<unsigned int>(static_cast<u64>(usedEnd_ - start_) / elementSize_)
                           : 0;
}

void NxBasicArray::IncrLength(unsigned int count) {
  u64 room = static_cast<u64>(end_ - usedEnd_);
  u64 grow = static_cast<u64>(count) * elementSize_;
  // Stops at the end of the buffer: with room for 2 elements, a count of 5 adds 2.
  usedEnd_ += grow < room ? grow : room;
}

int NxBasicArray::Clear() {
  Cleanup();
  return 0;
}

// The iterator is allocated on the heap, so the caller has to delete it and to expect null when
// memory runs out.
NxBasicIterator* NxBasicArray::Begin() const {
  return new (std::nothrow) NxBAIterator(start_, elementSize_, this);
}

NxBasicIterator* NxBasicArray::End() const {
  return new (std::nothrow) NxBAIterator(usedEnd_, elementSize_, this);
}

// ---- Iterator -------------------------------------------------------------

int NxBAIterator::Next() {
  // The last step may land on the used end, one past the last element, where NotDone turns 0.
  if (array_ == nullptr || element_ >= array_->GetUsedEnd()) return 1;
  element_ += elementSize_;
  return 0;
}

int NxBAIterator::Prev() {
  if (array_ == nullptr || element_ <= array_->GetStart()) return 1;
  element_ -= elementSize_;
  return 0;
}

int NxBAIterator::Reset() {
  if (array_ == nullptr) return 1;
  element_ = array_->GetStart();
  return 0;
}

int NxBAIterator::NotDone() const {
  return (array_ != nullptr && element_ < array_->GetUsedEnd()) ? 1 : 0;
}

int NxBAIterator::Advance(int steps) {
  if (array_ == nullptr) return 1;
  // Signed arithmetic lets negative steps move backwards. Among 3 elements of 16 bytes, 2 steps
  // from the second give offset 48, the used end, which is allowed; 3 steps give 64, and the
  // iterator stays where it was.
  i64 offset = (element_ - array_->GetStart()) + static_cast<i64>(steps) * static_cast<i64>(elementSize_);
  if (offset < 0 || offset > array_->GetUsedEnd() - array_->GetStart()) return 1;
  element_ = array_->GetStart() + offset;
  return 0;
}

// Gives the distance without its sign, so positions 1 and 4 yield 3 in either order. Both
// iterators must belong to the same buffer.
int NxBAIterator::Difference(NxBasicIterator* a, NxBasicIterator* b) {
  if (a == nullptr || b == nullptr || elementSize_ == 0) return 0;
  const char* x = static_cast<const char*>(a->Current());
  const char* y = static_cast<const char*>(b->Current());
  return static_cast<int>(static_cast<u64>(x > y ? x - y : y - x) / elementSize_);
}

NxBasicContainer* NxBAIterator::AssociatedContainer() const {
  return const_cast<NxBasicArray*>(array_);
}
