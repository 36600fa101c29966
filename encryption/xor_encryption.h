// A repeating-key XOR over each record. It only obscures the data: anyone
// with two records, or one known record, recovers the key.
//
// Encrypt and Decrypt keep no state in the object; SetKey must not run
// concurrently with them.
#ifndef NX_ENCRYPTION_XOR_ENCRYPTION_H_
#define NX_ENCRYPTION_XOR_ENCRYPTION_H_

#include "inc/nxencryption.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxParameterSet;

// Option bits.
constexpr u16 NxXOR_DUMMY = 0x1;     // out = in, data untouched
constexpr u16 NxXOR_VAR_SIZE = 0x2;  // encryption adds 100 bytes, decryption drops them

class NX_EXPORT NxXOREncryption : public NxEncryption {
 public:
  // Reads the flags "dummy", "varSize" and "cannotUseSrcBuf" from the
  // parameters (may be null; a missing flag is false).
  explicit NxXOREncryption(const NxParameterSet* params);
  // Overwrites and frees the key copy.
  ~NxXOREncryption() override;
  NxXOREncryption(const NxXOREncryption&) = delete;
  NxXOREncryption& operator=(const NxXOREncryption&) = delete;

  void CallDestructor(void* place) override;
  // Keeps a copy of the key; ERR_NX_ENCRYPTION_DESC_IS_NOT_SET for an
  // empty key (the cipher is unchanged).
  int SetKey(const NxEncryptionKeyInterface* key) override;
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override;
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override;

  u16 GetOptions() const { return options; }

 private:
  int Run(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
          NxEncryptionProperties props, bool encrypt);

  NxEncryptionKeyInterface* key = nullptr;  // owned copy
  u16 options = 0;
};

#endif  // NX_ENCRYPTION_XOR_ENCRYPTION_H_
