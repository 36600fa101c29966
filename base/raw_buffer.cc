/*
 * Holds a block of bytes either as a private malloc copy or as the caller's own pointer, depending
 * on the behaviour given. Copying a buffer keeps that choice: owned bytes are duplicated, others
 * are shared and must outlive both buffers. A null block, a zero length or a failed copy leaves
 * the buffer empty, with length 0.
 */
#include "tools/nxrawbuffer.h"

#include <cstdlib>
#include <cstring>

#include "tools/nxcontainer_codes.h"
#include "tools/nxmemory.h"

namespace {

// A private copy of length bytes, or null (after the memory handler).
void* CopyOf(const void* data, u32 length) {
  void* copy = std::malloc(length);
  if (copy == nullptr) {
    NxCallMemoryHandler(length);
    return nullptr;
  }
  std::memcpy(copy, data, length);
  return copy;
}

}  // namespace

NxRawBuffer::NxRawBuffer(void* data, u32 length, NxRawBufferBehavior behaviour)
    : behaviour_(behaviour) {
  if (data == nullptr || length == 0) return;
  data_ = behaviour == NxRAW_COPY ? CopyOf(data, length) : data;
  if (data_ != nullptr) length_ = length;
}

NxRawBuffer::NxRawBuffer(const NxRawBuffer& other) : behaviour_(other.behaviour_) {
  if (other.data_ == nullptr) return;
  data_ = other.Owns() ? CopyOf(other.data_, other.length_) : other.data_;
  if (data_ != nullptr) length_ = other.length_;
}

NxRawBuffer::~NxRawBuffer() { Release(); }

void NxRawBuffer::Release() {
  if (Owns()) std::free(data_);
  data_ = nullptr;
  length_ = 0;
}

// Growing discards the old contents instead of carrying them over; after a failure the buffer is
// empty.
int NxRawBuffer::EnsureCapacity(u32 size) {
  if (length_ >= size) return 0;
  Release();
  behaviour_ = NxRAW_COPY;
  data_ = std::malloc(size);
  if (data_ == nullptr) {
    NxCallMemoryHandler(size);
    return ERR_NX_MEMORY;
  }
  length_ = size;
  return 0;
}
