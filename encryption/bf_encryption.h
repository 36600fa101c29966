// Blowfish over each record: CBC over the whole 8-byte blocks from a zero
// vector, then 64-bit CFB over the tail, continuing that vector. The
// output has the input's length. Equal records give equal cipher text,
// since every record starts from the zero vector.
//
// The ciphers come from OpenSSL's legacy provider, loaded into a library
// context of this module's own so that the process's default context is
// untouched. A keyed cipher holds one keyed context per mode and
// direction; each call works on a copy of it, so one keyed cipher serves
// several threads at once. SetKey must not run concurrently with them.
#ifndef NX_ENCRYPTION_BF_ENCRYPTION_H_
#define NX_ENCRYPTION_BF_ENCRYPTION_H_

#include "inc/nxencryption.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxParameterSet;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// Key bytes beyond this many are not used by the key set-up.
constexpr u32 NxBF_MAX_KEY_BYTES = 72;

class NX_EXPORT BFEncryption : public NxEncryption {
 public:
  // The parameters are not read.
  explicit BFEncryption(const NxParameterSet* params);
  ~BFEncryption() override;
  BFEncryption(const BFEncryption&) = delete;
  BFEncryption& operator=(const BFEncryption&) = delete;

  void CallDestructor(void* place) override;
  // ERR_NX_ENCRYPTION_DESC_IS_NOT_SET for an empty key (unchanged);
  // ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT when the cipher
  // provider cannot be loaded (logged).
  int SetKey(const NxEncryptionKeyInterface* key) override;
  // ERR_NX_ENCRYPTION_DESC_IS_NOT_SET before a key was set.
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override;
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override;

 private:
  int Run(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
          NxEncryptionProperties props, int encrypt);
  void Release();

  // Keyed contexts, indexed by direction (0 decrypt, 1 encrypt).
  EVP_CIPHER_CTX* cbc[2] = {nullptr, nullptr};
  EVP_CIPHER_CTX* cfb[2] = {nullptr, nullptr};
};

#endif  // NX_ENCRYPTION_BF_ENCRYPTION_H_
