/*
 * Keeps a header and its payload in one raw buffer. The constructor sizes the buffer for both,
 * GetData points just past the header, and the length calls count payload bytes only.
 */
#include "inc/nxencbuf.h"

#include "inc/nxerror.h"

NxEncryptionBufferInterface::~NxEncryptionBufferInterface() = default;

NxEncryptionBuffer::NxEncryptionBuffer(void* data, unsigned int header, unsigned int length,
                                       NxRawBufferBehavior behaviour)
    : raw(data, header + length, behaviour), headerLength(header), dataLength(length) {}

NxEncryptionBuffer::~NxEncryptionBuffer() = default;

void* NxEncryptionBuffer::GetData() const {
  return static_cast<char*>(raw.GetBuf()) + headerLength;
}

unsigned int NxEncryptionBuffer::GetDataLen() const { return dataLength; }

int NxEncryptionBuffer::SetDataLen(unsigned int length) {
  // Added in 64 bits so that a huge length cannot wrap past the check; on overflow the old length
  // stays.
  if (static_cast<u64>(headerLength) + length > raw.GetBufLen()) return ERR_NX_OVERFLOW;
  dataLength = length;
  return 0;
}

int NxEncryptionBuffer::EnsureCapacity(unsigned int length) {
  return raw.EnsureCapacity(headerLength + length);
}
