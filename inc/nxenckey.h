// Encryption keys: the interface through which keys cross between the
// kernel and the encryption plug-in, and NxEncryptionKey, which holds its
// key bytes itself. Key bytes are secret: nothing prints or logs them, and
// every buffer that held them is overwritten before it is freed or reused.
//
// Plain values; not thread-safe.
#ifndef NX_INC_NXENCKEY_H_
#define NX_INC_NXENCKEY_H_

#include "inc/nxexport.h"
#include "inc/tools/nxrawbuffer.h"
#include "sys/nxplatform.h"

// Operations in slot order.
class NX_EXPORT NxEncryptionKeyInterface {
 public:
  virtual ~NxEncryptionKeyInterface();
  // A new key with a copy of the bytes; the caller owns it. Null when no
  // memory is left.
  virtual NxEncryptionKeyInterface* Clone() const = 0;
  virtual const void* Get() const = 0;
  virtual u32 GetLen() const = 0;
  virtual int Set(void* bytes, u32 length) = 0;
};

class NX_EXPORT NxEncryptionKey : public NxEncryptionKeyInterface {
 public:
  // The empty key.
  NxEncryptionKey();
  NxEncryptionKey(const void* bytes, u32 length);
  // A key that could not be copied for want of memory is empty.
  NxEncryptionKey(const NxEncryptionKey& other);
  NxEncryptionKey& operator=(const NxEncryptionKey& other);
  // Overwrites the bytes before the buffer is freed.
  ~NxEncryptionKey() override;

  NxEncryptionKeyInterface* Clone() const override;
  const void* Get() const override { return raw_.GetBuf(); }
  u32 GetLen() const override { return length_; }
  // Grows the buffer first when the key is longer than the present one
  // (the old bytes are overwritten, not kept); ERR_NX_MEMORY when no
  // memory is left. Copies the bytes when there are any and sets the
  // length; 0.
  int Set(void* bytes, u32 length) override;

  // The bytes compared as unsigned values over the shorter length; with an
  // equal common part the shorter key is the smaller. -1, 0 or 1.
  int Compare(const NxEncryptionKey& other) const;

  // For the job layer, which fills a key in place. A caller that grows the
  // buffer through the reference overwrites the old bytes first.
  u32& GetKeyLenRef() { return length_; }
  NxRawBuffer& GetRawBufferRef() { return raw_; }

 private:
  // Overwrites every byte of the buffer.
  void Wipe();

  u32 length_ = 0;  // the bytes in use; the buffer may be larger
  NxRawBuffer raw_;
};

#endif  // NX_INC_NXENCKEY_H_
