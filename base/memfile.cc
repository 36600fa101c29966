// MemFile and MemQueue.
#include "inc/tools/memfile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/allocator.h"
#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxmemory.h"

namespace {

// Blocks stop doubling at 2^22 bytes (4 MB).
constexpr u8 kMaxShift = 22;

// Rounds up: 1000 bytes in blocks of 8 (shift 3) make 125. The 64-bit sum cannot overflow for
// sizes up to INT_MAX.
u64 BlocksFor(u64 bytes, u8 shift) { return (bytes + (u64{1} << shift) - 1) >> shift; }

}  // namespace

MemFile::MemFile(int initialSize, int granularity) : MemFile(nullptr, 0, initialSize, granularity) {}

// The block size is the granularity rounded down to a power of two: 100 is halved six times until
// it reaches 1, giving shift 6 and blocks of 64 bytes. The caller's inline buffer is used while
// the allocation fits into it, and must outlive this file.
MemFile::MemFile(u8* inlineData, u32 inlineBytes, int initialSize, int granularity)
    : inline_(inlineData), inlineBytes_(inlineData != nullptr ? inlineBytes : 0) {
  u8 shift = 0;
  while (granularity >= 2 && shift < kMaxShift) {
    granularity >>= 1;
    ++shift;
  }
  shift_ = initialShift_ = shift;
  if (initialSize != 0) (void)SizeSet(initialSize);  // failure: the handler was told
}

MemFile::MemFile(const MemFile& other) : shift_(other.shift_), initialShift_(other.shift_) {
  if (other.size_ != 0 && SizeSet(other.size_) == 0) {
    std::memcpy(data_, other.data_, static_cast<size_t>(other.size_));
  }
}

// The position returns to the start, and a failed resize is not reported to the caller.
MemFile& MemFile::operator=(const MemFile& other) {
  if (this == &other) return *this;
  position_ = 0;
  if (SizeSet(other.size_) == 0 && other.size_ != 0) {
    std::memcpy(data_, other.data_, static_cast<size_t>(other.size_));
  }
  return *this;
}

MemFile::~MemFile() {
  if (data_ != nullptr) (void)SizeSet(0);
}

// Resizes the contents and reallocates only when the number of allocated bytes changes, so small
// changes within a block cost nothing. A call may move the buffer and so end the use of pointers
// from Seek and GetPtr. position_ is not adjusted and can lie beyond the new end; methods that use
// it have to check.
int MemFile::SizeSet(int newSize, u16 /*flags*/) {
  if (newSize < 0) return ERR_MEMF_OUT_OF_RANGE;
  if (newSize == 0) {
    if (data_ != inline_) std::free(data_);
    data_ = nullptr;
    size_ = 0;
    blocks_ = 0;
    shift_ = initialShift_;
    return 0;
  }
  u8 shift = shift_;
  u64 needed = BlocksFor(static_cast<u64>(newSize), shift);
  // Shrinking to one block returns to the smallest block size.
  if (needed <= 1 && newSize < size_ && shift > initialShift_) {
    // With smallest blocks of 8, cutting a file from 100 to 20 bytes goes from two blocks of 64 to
    // three of 8.
    shift = initialShift_;
    needed = BlocksFor(static_cast<u64>(newSize), shift);
  }
  // Never more than three blocks while blocks may still double.
  while (needed > 3 && shift < kMaxShift) {
    // For 100 bytes in blocks of 8, 13 blocks become 7 of 16, 4 of 32 and then 2 of 64. At the
    // largest block size even INT_MAX bytes need only 512 blocks, which fits the u16 count.
    ++shift;
    needed = (needed + 1) / 2;
  }
  const size_t bytes = static_cast<size_t>(needed) << shift;
  if (data_ == nullptr || bytes != AllocatedBytes()) {
    const bool wasInline = data_ != nullptr && data_ == inline_;
    u8* moved;
    // Without an inline buffer inlineBytes_ is 0, and bytes is at least 1 here, so this branch is
    // not taken.
    if (bytes <= inlineBytes_) {
      moved = inline_;
      if (data_ != nullptr && !wasInline) {  // back from the heap
        std::memcpy(moved, data_, std::min(bytes, AllocatedBytes()));
        std::free(data_);
      }
    } else {
      // Growing out of the inline buffer starts a heap buffer.
      moved = static_cast<u8*>(NxBaseRealloc(wasInline ? nullptr : data_, bytes));
      // The inline buffer is not heap memory and cannot be passed to the reallocation, so its
      // contents are copied by hand.
      if (moved != nullptr && wasInline) std::memcpy(moved, data_, AllocatedBytes());
    }
    if (moved == nullptr) {
      NxCallMemoryHandler(bytes);
      // A shrink that fits the old buffer still shortens the contents.
      if (static_cast<size_t>(newSize) <= AllocatedBytes()) size_ = newSize;
      return ERR_MEMF_MEMORY;
    }
    data_ = moved;
  }
  // Set only after the move has succeeded: until then AllocatedBytes() has to give the size of the
  // old buffer.
  blocks_ = static_cast<u16>(needed);
  shift_ = shift;
  size_ = newSize;
  return 0;
}

int MemFile::SizeSetGrowing(int newSize, u16 flags) {
  if (newSize < 0) return ERR_MEMF_OUT_OF_RANGE;
  if (newSize == 0) {  // nothing allocated and nothing asked
    size_ = 0;
    return 0;
  }
  return SizeSet(newSize, flags);
}

// Empties the file but keeps a buffer of up to limit bytes, so that refilling it needs no new
// allocation.
void MemFile::SetSizeZeroAndShrink(u32 limit) {
  if (AllocatedBytes() > limit) (void)SizeSet(0);
  size_ = 0;
  position_ = 0;
}

// Moves the position and returns its address. With NxMF_END the offset counts back from the end:
// 10 in a file of 100 bytes gives 90. length goes in as the wanted window and comes out cut to
// what is left, so 20 wanted at 90 becomes 10. On failure it becomes 0 and the position stays.
u8* MemFile::Seek(int offset, u16 mode, u32* length, u16 /*flags*/) {
  i64 target = offset;
  if (mode == NxMF_CURR) {
    target = static_cast<i64>(position_) + offset;
  } else if (mode == NxMF_END) {
    target = static_cast<i64>(size_) - offset;
  }
  const i64 wanted = length != nullptr ? *length : 0;
  // The end itself is a valid target only when no bytes are wanted there.
  if (target < 0 || target > size_ || (target == size_ && wanted > 0)) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  // Only a wanted count above 0 can pass the end, so length is not null here.
  if (target + wanted > size_) *length = static_cast<u32>(size_ - target);
  position_ = static_cast<u32>(target);
  return data_ + target;
}

// Uses Seek for its range checks and window, then restores the position.
u8* MemFile::GetPtr(int offset, u32* winlen) {
  const u32 kept = position_;
  u8* address = Seek(offset, NxMF_START, winlen);
  position_ = kept;
  return address;
}

// Writes at an absolute offset, leaves the position alone and grows the file as needed. A gap
// between the old end and offset is not cleared. Returns 0 if nothing was written. bytes may lie
// in this file only if the write does not grow it.
int MemFile::Put(const u8* bytes, int offset, int length) {
  if (bytes == nullptr || offset < 0 || length < 0) return 0;
  const i64 end = static_cast<i64>(offset) + length;
  if (end > INT_MAX) return 0;
  if (end > size_ && SizeSet(static_cast<int>(end)) < 0) return 0;
  if (data_ == nullptr) return 0;
  std::memmove(data_ + offset, bytes, static_cast<size_t>(length));
  return length;
}

int MemFile::Get(u8* buffer, int offset, int length) {
  if (buffer == nullptr || data_ == nullptr || offset < 0 || offset > size_ || length <= 0) {
    return 0;
  }
  const int n = std::min(length, size_ - offset);
  std::memmove(buffer, data_ + offset, static_cast<size_t>(n));
  return n;
}

// Writes at this file's position, which does not advance, and takes the bytes from offset in
// source. A length of 0 means all the rest: 60 bytes from offset 40 of a source of 100.
u32 MemFile::Put(const MemFile* source, u32 length, u32 offset) {
  if (source == nullptr || offset > static_cast<u32>(source->size_)) return 0;
  const u32 available = static_cast<u32>(source->size_) - offset;
  const u32 n = length == 0 ? available : std::min(length, available);
  if (n == 0) return 0;
  const i64 end = static_cast<i64>(position_) + n;
  if (end > INT_MAX) return 0;
  if (end > size_ && SizeSet(static_cast<int>(end)) < 0) return 0;
  // A source that is this file may have moved with the resize.
  std::memmove(data_ + position_, source->data_ + offset, n);
  return n;
}

// The counterpart of the Put above: it reads at this file's position and writes at offset in
// target. Here a length of 0 copies nothing.
int MemFile::Get(MemFile* target, u32 length, u32 offset) {
  if (target == nullptr || position_ > static_cast<u32>(size_)) return 0;
  // Only bytes between the position and the end are read.
  const u32 n = std::min(length, static_cast<u32>(size_) - position_);
  if (n == 0 || offset > INT_MAX) return 0;
  if (target == this) {
    // Put may resize and move the very buffer it reads from, so the bytes come from a copy.
    MemFile copy(*this);
    return target->Put(copy.data_ + position_, static_cast<int>(offset), static_cast<int>(n));
  }
  return target->Put(data_ + position_, static_cast<int>(offset), static_cast<int>(n));
}

int MemFile::Copy(int to, int from, int length) {
  if (to < 0 || from < 0 || length < 0) return 0;
  if (length == 0 || to == from) return length;
  const i64 end = static_cast<i64>(to) + length;
  if (end > INT_MAX) return 0;
  if (end > size_ && SizeSet(static_cast<int>(end)) < 0) return 0;
  if (static_cast<i64>(from) + length > size_) return 0;  // the source lies outside
  // Offsets stay valid when the resize moves the buffer, and memmove allows the two ranges to
  // overlap.
  std::memmove(data_ + to, data_ + from, static_cast<size_t>(length));
  return length;
}

// Closes the gap and cuts length at the end of the file: removing 3 bytes at offset 4 of 10 moves
// the last 3 down and leaves 7. The position is not adjusted.
int MemFile::Delete(u32 offset, u32 length) {
  const u32 size = static_cast<u32>(size_);
  if (offset >= size || length == 0) return 0;
  length = std::min(length, size - offset);
  std::memmove(data_ + offset, data_ + offset + length, size - offset - length);
  (void)SizeSet(static_cast<int>(size - length));  // a failed shrink still shortens
  return 0;
}

// Returns 4 even on failure, so callers have to look at result. The file grows by 4 whatever the
// position is, which makes this an append only when the position is at the end.
int MemFile::Write(u32 value, int& result) {
  if (position_ > static_cast<u32>(size_)) {
    result = ERR_MEMF_OUT_OF_RANGE;  // the value would land outside the buffer
    return 4;
  }
  result = SizeSetDontShrink(size_ + 4);
  if (result < 0) return 4;
  LongStoreOne(data_ + position_, &value, 1);
  position_ += 4;
  return 4;
}

void MemFile::InitializeWith(u8 value, int offset) {
  if (data_ == nullptr || offset < 0 || offset >= size_) return;
  std::memset(data_ + offset, value, static_cast<size_t>(size_ - offset));
}

// Moves the contents to a heap buffer of the same allocated size, so the block count and shift
// stay right. On failure the inline buffer remains in use.
bool MemFile::LeaveInline() {
  if (data_ == nullptr || data_ != inline_) return true;
  const size_t bytes = AllocatedBytes();
  u8* moved = static_cast<u8*>(NxBaseRealloc(nullptr, bytes));
  if (moved == nullptr) {
    NxCallMemoryHandler(bytes);
    return false;
  }
  std::memcpy(moved, data_, bytes);
  data_ = moved;
  return true;
}

void MemFile::Exchange(MemFile* other) {
  if (this == other) return;
  // An inline buffer stays with its file: only heap buffers change owners.
  if (!LeaveInline() || !other->LeaveInline()) return;
  std::swap(data_, other->data_);
  // The block count and shift describe the buffer and must move with it, or AllocatedBytes() would
  // be wrong for both files.
  std::swap(size_, other->size_);
  std::swap(position_, other->position_);
  std::swap(blocks_, other->blocks_);
  std::swap(shift_, other->shift_);
  std::swap(initialShift_, other->initialShift_);
}

// An empty range returns the previous sum, or 0 without one, so it does not disturb a sum built
// from several ranges.
u32 MemFile::CheckSum(u32 offset, u32 length, u32* previous) const {
  const u32 start = previous != nullptr ? *previous : 0;
  const u32 size = static_cast<u32>(size_);
  if (offset >= size || length == 0) return start;
  const u32 n = std::min(length, size - offset);
  position_ = offset;  // the buffer is one piece: the walk ends where it began
  return CalcCheckSum(data_ + offset, n, previous);
}

MemQueue::MemQueue(u16 compacting) : MemFile(0, 8), compacting_(compacting) {}

MemQueue::MemQueue(const MemQueue& other)
    : MemFile(other), readOffset_(other.readOffset_), compacting_(other.compacting_) {}

MemQueue& MemQueue::operator=(const MemQueue& other) {
  if (this == &other) return *this;
  MemFile::operator=(other);
  readOffset_ = other.readOffset_;
  compacting_ = other.compacting_;
  return *this;
}

// Appends at the end and leaves the read offset alone, so bytes come out in the order they went
// in.
int MemQueue::Put(void* bytes, u32 length) {
  const int end = SizeGet();
  const i64 newSize = static_cast<i64>(end) + length;
  if (newSize > INT_MAX) return ERR_MEMQ_CANNOT_GROW;
  if (SizeSet(static_cast<int>(newSize)) < 0) return ERR_MEMQ_CANNOT_GROW;
  if (static_cast<u32>(MemFile::Put(static_cast<const u8*>(bytes), end, static_cast<int>(length))) <
      length) {
    (void)SizeSet(end);  // take back the room that was not filled
    return ERR_MEMQ_WRITE_SHORTFALL;
  }
  return 0;
}

// Delivers all of length or nothing: a request for more than the unread bytes fails and consumes
// none of them.
int MemQueue::Get(void* buffer, u32 length) {
  const u32 size = static_cast<u32>(SizeGet());
  if (size == readOffset_) return ERR_MEMQ_EMPTY;
  if (size - readOffset_ < length) return ERR_MEMQ_TOO_FEW_BYTES;
  if (static_cast<u32>(MemFile::Get(static_cast<u8*>(buffer), static_cast<int>(readOffset_),
                                    static_cast<int>(length))) < length) {
    return ERR_MEMQ_READ_SHORTFALL;
  }
  if (compacting_ == 0) {
    // The bytes read stay in the file until Delete removes them.
    readOffset_ += length;
    return 0;
  }
  // This way of reading relies on readOffset_ being 0: the unread bytes start at the front and the
  // rest is moved there. Reading 4 of 10 bytes moves 6 down from offset 4.
  const int rest = static_cast<int>(size - length);
  if (rest > 0 && Copy(0, static_cast<int>(length), rest) < rest) return ERR_MEMQ_READ_SHORTFALL;
  // With this warning the caller already has its bytes, and the queue has dropped them.
  if (SizeSet(rest) < 0) return WRN_MEMQ_SHRINK_FAILED;
  return 0;
}

// Removes bytes already read, from offset up to the read offset; unread bytes are kept. With a
// read offset of 30, Delete(10) drops bytes 10 to 29, and reading goes on at 10.
int MemQueue::Delete(u32 offset) {
  if (offset > readOffset_) offset = readOffset_;
  const u32 length = readOffset_ - offset;
  readOffset_ = offset;
  return MemFile::Delete(offset, length);
}
