// A raw buffer with a reserved header in front of its data, handed to
// ciphers. Not thread-safe.
#ifndef NX_INC_NXENCBUF_H_
#define NX_INC_NXENCBUF_H_

#include "inc/nxexport.h"
#include "inc/tools/nxrawbuffer.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxEncryptionBufferInterface {
 public:
  virtual ~NxEncryptionBufferInterface();
  virtual void* GetData() const = 0;
  virtual unsigned int GetDataLen() const = 0;
  virtual int SetDataLen(unsigned int length) = 0;
  virtual int EnsureCapacity(unsigned int length) = 0;
};

class NX_EXPORT NxEncryptionBuffer : public NxEncryptionBufferInterface {
 public:
  // A raw buffer of headerLength + dataLength bytes over data.
  NxEncryptionBuffer(void* data, unsigned int headerLength, unsigned int dataLength,
                     NxRawBufferBehavior behaviour);
  ~NxEncryptionBuffer() override;
  // The start of the data: the buffer's start plus the header length.
  void* GetData() const override;
  unsigned int GetDataLen() const override;
  // ERR_NX_OVERFLOW when the header and length bytes exceed the buffer.
  int SetDataLen(unsigned int length) override;
  // Makes room for the header and length bytes (the contents are not kept).
  int EnsureCapacity(unsigned int length) override;

  // The start of the whole buffer.
  void* GetBuf() const { return raw.GetBuf(); }

  NxEncryptionBuffer(const NxEncryptionBuffer&) = delete;
  NxEncryptionBuffer& operator=(const NxEncryptionBuffer&) = delete;

 private:
  NxRawBuffer raw;
  u32 headerLength;
  u32 dataLength;
};

#endif  // NX_INC_NXENCBUF_H_
