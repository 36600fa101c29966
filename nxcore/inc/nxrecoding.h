// The encryption a database's block files use while its records are being
// re-encrypted: it wraps the old and the new encryption and applies either
// or both, as the block file's property bits of each call ask.
#ifndef NX_NXCORE_INC_NXRECODING_H_
#define NX_NXCORE_INC_NXRECODING_H_

#include "inc/nxencryption.h"
#include "inc/nxexport.h"

class NX_EXPORT NxRecoding : public NxEncryption {
 public:
  // Takes both encryptions; either may be null (a plain database being
  // encrypted, or an encrypted one being decrypted).
  NxRecoding(NxEncryption* first, NxEncryption* second);
  // Destroys both wrapped encryptions.
  ~NxRecoding() override;
  NxRecoding(const NxRecoding&) = delete;
  NxRecoding& operator=(const NxRecoding&) = delete;

  void CallDestructor(void* place) override;
  // The wrapped encryptions carry their own keys: 0.
  int SetKey(const NxEncryptionKeyInterface* key) override;
  // The old encryption (NX_ENC_PROPS_APPLY_OLD), then the new one
  // (NX_ENC_PROPS_APPLY_NEW); an absent or unselected one is skipped.
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override;
  // The mirror image of Encrypt: the new encryption is removed first.
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override;

  NxEncryption* GetFirst() const { return first_; }
  NxEncryption* GetSecond() const { return second_; }
  // Gives up the new encryption (the caller owns it from now on).
  NxEncryption* ReleaseSecond();

 private:
  NxEncryption* first_;
  NxEncryption* second_;
};

#endif  // NX_NXCORE_INC_NXRECODING_H_
