// The XOR cipher.
#include "encryption/xor_encryption.h"

#include "encryption/call_destructor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"

namespace {

// The bytes "varSize" adds on encryption and drops on decryption.
constexpr u32 kVarSizeExtra = 100;

bool Flag(const NxParameterSet* params, const char* name) {
  unsigned short value = 0;
  if (params == nullptr) return false;
  (void)params->Find(std::string(name), value);  // absent: false
  return value != 0;
}

}  // namespace

NxXOREncryption::NxXOREncryption(const NxParameterSet* params) {
  properties = NX_ENC_PROPS_IN_PLACE_ABLE;
  if (Flag(params, "dummy")) options |= NxXOR_DUMMY;
  if (Flag(params, "varSize")) {
    options |= NxXOR_VAR_SIZE;
    properties &= ~NX_ENC_PROPS_IN_PLACE_ABLE;
  }
  if (Flag(params, "cannotUseSrcBuf")) properties &= ~NX_ENC_PROPS_IN_PLACE_ABLE;
}

// The key copy is an NxEncryptionKey or another clone; every key class
// overwrites its bytes in its own destructor.
NxXOREncryption::~NxXOREncryption() { delete key; }

void NxXOREncryption::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int NxXOREncryption::SetKey(const NxEncryptionKeyInterface* newKey) {
  if (newKey == nullptr || newKey->Get() == nullptr || newKey->GetLen() == 0) {
    return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  }
  NxEncryptionKeyInterface* copy = newKey->Clone();
  if (copy == nullptr) return ERR_NX_MEMORY;
  delete key;
  key = copy;
  return 0;
}

int NxXOREncryption::Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                             NxEncryptionProperties props) {
  return Run(in, out, props, true);
}

int NxXOREncryption::Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                             NxEncryptionProperties props) {
  return Run(in, out, props, false);
}

int NxXOREncryption::Run(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                         NxEncryptionProperties props, bool encrypt) {
  const u32 length = in->GetDataLen();
  if ((options & NxXOR_DUMMY) != 0 || length == 0) {
    out = in;
    return 0;
  }
  int rc = 0;
  u32 n = length;
  if ((props & NX_ENC_PROPS_IN_PLACE) != 0) {
    out = in;
  } else {
    u32 size = length;
    if ((options & NxXOR_VAR_SIZE) != 0) {
      if (encrypt) {
        size = length + kVarSizeExtra;
      } else {
        // No encryption in this mode makes fewer bytes than it adds.
        if (length < kVarSizeExtra) return ERR_NX_BUFFER_CORRUPTED;
        size = n = length - kVarSizeExtra;
      }
    }
    rc = out->EnsureCapacity(size);
    if (rc < 0) return rc;
    (void)out->SetDataLen(size);  // the capacity was just ensured
    std::memmove(out->GetData(), in->GetData(), n);
    if (size > n) std::memset(static_cast<u8*>(out->GetData()) + n, 0, size - n);
  }
  if (key == nullptr || key->GetLen() == 0 || n == 0) return rc;

  u8* data = static_cast<u8*>(out->GetData());
  const u8* k = static_cast<const u8*>(key->Get());
  const u32 keyLength = key->GetLen();
  // A key shorter than the data repeats along it; a longer one folds, so
  // that every key byte is used exactly once.
  const u32 steps = std::max(n, keyLength);
  for (u32 i = 0; i < steps; ++i) data[i % n] ^= k[i % keyLength];
  return rc;
}
