// Record encryption as a block file sees it: an object that the encryption
// plug-in makes and the kernel hands to a database's block files. The
// plug-in fills in the operations; objects made by a module are destroyed
// inside it through CallDestructor.
#ifndef NX_INC_NXENCRYPTION_H_
#define NX_INC_NXENCRYPTION_H_

#include "inc/nxencbuf.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxEncryptionKeyInterface;

// Property word of an encryption and of one call.
typedef u32 NxEncryptionProperties;

#define NX_ENC_PROPS_IN_PLACE_ABLE 0x00000001u  // the encryption can work in place
#define NX_ENC_PROPS_IN_PLACE 0x00000002u       // in a call: in place requested
#define NX_ENC_PROPS_APPLY_NEW 0x20000000u      // re-encryption: apply the new one
#define NX_ENC_PROPS_APPLY_OLD 0x40000000u      // re-encryption: apply the old one
#define NX_ENC_PROPS_RECODING 0x80000000u       // the encryption is a re-encryption

// Operations in slot order. On return of Encrypt and Decrypt, `out`
// designates the buffer that holds the result: the one the caller handed
// in through `out`, or `in` itself when the work was done in place.
class NX_EXPORT NxEncryption {
 public:
  virtual ~NxEncryption() = default;
  // With a null place the object deletes itself; otherwise it destroys
  // the object at place without freeing it.
  virtual void CallDestructor(void* place) = 0;
  virtual int SetKey(const NxEncryptionKeyInterface* key) = 0;
  virtual int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                      NxEncryptionProperties props) = 0;
  virtual int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                      NxEncryptionProperties props) = 0;

  NxEncryptionProperties properties = 0;
};

#endif  // NX_INC_NXENCRYPTION_H_
