// A byte buffer that owns a private copy, borrows the caller's memory or
// takes over the caller's heap block (freed with free).
//
// Not thread-safe.
#ifndef NX_INC_TOOLS_NXRAWBUFFER_H_
#define NX_INC_TOOLS_NXRAWBUFFER_H_

#include "nxexport.h"
#include "sys/nxplatform.h"

enum NxRawBufferBehavior : u32 {
  NxRAW_COPY = 0,      // owns a private copy
  NxRAW_BORROW = 1,    // borrows the caller's memory
  NxRAW_TAKE_OVER = 2  // took over the caller's heap block and frees it
};

class NX_EXPORT NxRawBuffer {
 public:
  // data is kept only with a non-zero length, the length only with data.
  NxRawBuffer(void* data, u32 length, NxRawBufferBehavior behaviour);
  // An owning source gives the copy its own bytes; a borrowed buffer is
  // shared.
  NxRawBuffer(const NxRawBuffer& other);
  NxRawBuffer& operator=(const NxRawBuffer&) = delete;
  ~NxRawBuffer();

  // Makes room for size bytes (the contents are not kept); ERR_NX_MEMORY
  // when no memory is left.
  int EnsureCapacity(u32 size);

  void* GetBuf() const { return data_; }
  u32 GetBufLen() const { return length_; }
  NxRawBufferBehavior GetBehavior() const { return behaviour_; }

 private:
  bool Owns() const { return behaviour_ != NxRAW_BORROW; }
  void Release();

  void* data_ = nullptr;
  u32 length_ = 0;
  NxRawBufferBehavior behaviour_;
};

#endif  // NX_INC_TOOLS_NXRAWBUFFER_H_
