/*
 * Walks a run of fixed-size elements inside a MemFile, starting where the file stood when the
 * container was built. The container keeps the file, that start offset and the promised element
 * count; the iterator turns an index into a file offset, seeks there and keeps the pointer it gets
 * back. First or Next must succeed before GetEntry or CompareElement has an element to work on.
 */
#include "tools/nxmemfilecontainer.h"

#include <cstring>
#include <new>

NxMemFileContainer::NxMemFileContainer(MemFile* file, u32 elementSize, u32 count)
    : NxVContainer(elementSize, 0), file_(file), start_(file != nullptr ? file->Position() : 0) {
  count_ = count;
}

int NxMemFileContainer::GetType() const { return NxVC_MEMFILE; }

NxVIterator* NxMemFileContainer::CreateIterator(void* ctx) {
  return new (std::nothrow) NxMemFileIterator(ctx, this);
}

NxMemFileIterator::NxMemFileIterator(void* ctx, NxMemFileContainer* container)
    : NxVIterator(ctx, container) {}

int NxMemFileIterator::GetType() const { return NxVC_MEMFILE; }

NxVIterator* NxMemFileIterator::Clone() { return new (std::nothrow) NxMemFileIterator(*this); }

// Changes index_ and current_ only on success. With start 100 and element size 16, index 3 seeks
// to 100 + 3 * 16 = 148.
bool NxMemFileIterator::MoveTo(u32 index) {
  MemFile* file = View()->GetFile();
  if (file == nullptr) return false;
  const u64 offset = View()->GetStartOffset() + u64{index} * View()->GetElementSize();
  // Seek takes an int, so the sum is formed in 64 bits and checked before the cast.
  if (offset > 0x7FFFFFFFu) return false;
  u32 length = View()->GetElementSize();
  u8* element = file->Seek(static_cast<int>(offset), NxMF_START, &length);
  // A piece of an element at the end of the file is not an element.
  if (element == nullptr || length < View()->GetElementSize()) return false;
  index_ = index;
  current_ = element;
  return true;
}

int NxMemFileIterator::First() {
  if (container_ == nullptr) return status_;
  current_ = nullptr;
  status_ = (View()->GetCount() != 0 && MoveTo(0)) ? 0 : NxVIT_BEFORE_FIRST;
  return status_;
}

int NxMemFileIterator::Next() {
  switch (status_) {
    case NxVIT_NO_CONTAINER:
    case NxVIT_AFTER_LAST:
      return status_;
    case NxVIT_BEFORE_FIRST:
      if (First() == NxVIT_BEFORE_FIRST) status_ = NxVIT_AFTER_LAST;
      return status_;
    default:
      break;
  }
  // The walk also ends here when the file holds fewer whole elements than count_ promises.
  if (index_ + 1 >= View()->GetCount() || !MoveTo(index_ + 1)) {
    current_ = nullptr;
    status_ = NxVIT_AFTER_LAST;
  }
  return status_;
}

void* NxMemFileIterator::GetEntry(int& status, NxVParameter*) {
  status = status_;
  return status_ == 0 ? current_ : nullptr;
}

int NxMemFileIterator::CompareElement(NxVIterator* other, NxVParameter* parameter, int& result1,
                                      int& result2, NxVParameter*) {
  if (status_ != 0) return status_;
  if (other == nullptr) return NxVIT_NO_CONTAINER;
  int status = 0;
  const void* theirs = other->GetElement(status, parameter);
  if (theirs == nullptr) return status < 0 ? status : ERR_NX_NOT_IMPL;
  // Bytes compare as unsigned values in storage order: a little-endian 16-bit 256 (00 01) sorts
  // before 1 (01 00).
  const int cmp = std::memcmp(current_, theirs, View()->GetElementSize());
  result1 = result2 = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
  return 0;
}
