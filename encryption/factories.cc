// The plug-in's factories.
#include "encryption/factories.h"

#include <new>

#include "encryption/bf_encryption.h"
#include "encryption/desc_file.h"
#include "encryption/xor_encryption.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/tools/nxmemory.h"

const NxString& NxEncTypeXOR() {
  static const NxString name("XOR");
  return name;
}
const NxString& NxEncTypeBF() {
  static const NxString name("BF");
  return name;
}
const NxString& NxEncTypeCommXOR() {
  static const NxString name("COMM-XOR");
  return name;
}
const NxString& NxEncTypeCommSSLBF() {
  static const NxString name("COMM-SSL-BF");
  return name;
}
const NxString& NxEncTypeFileDescMgr() {
  static const NxString name("FILE-ENCRYPTION-DESC-MANAGER");
  return name;
}

namespace {

template <class T>
T* Made(T* object, size_t size, int& rc) {
  if (object == nullptr) {
    NxCallMemoryHandler(size);
    rc = ERR_NX_MEMORY;
  }
  return object;
}

}  // namespace

NxEncryption* NxMakeEncryption(const NxString& type, const NxParameterSet* params, int& rc) {
  rc = 0;
  if (type.IsEmpty() || type == NxEncTypeXOR()) {
    return Made(new (std::nothrow) NxXOREncryption(params), sizeof(NxXOREncryption), rc);
  }
  if (type == NxEncTypeBF()) {
    return Made(new (std::nothrow) BFEncryption(params), sizeof(BFEncryption), rc);
  }
  rc = ERR_NX_NOT_IMPL;
  return nullptr;
}

// The channel securities ("COMM-XOR", "COMM-SSL-BF") are not built yet:
// every type answers as an unknown one.
NxServerSecurity* NxMakeServerSecurity(const NxString& /*type*/, const NxParameterSet* /*params*/,
                                       int& rc) {
  rc = ERR_NX_NOT_IMPL;
  return nullptr;
}

NxClientSecurity* NxMakeClientSecurity(const NxString& /*type*/, const NxParameterSet* /*params*/,
                                       int& rc) {
  rc = ERR_NX_NOT_IMPL;
  return nullptr;
}

NxEncryptionDescManager* NxMakeEncryptionDescManager(const NxString& type,
                                                     const NxString& /*serverName*/,
                                                     const NxString& /*databaseName*/,
                                                     const NxParameterSet* params, int& rc) {
  rc = 0;
  if (type.IsEmpty() || type == NxEncTypeFileDescMgr()) {
    return Made(new (std::nothrow) NxFileEncryptionDescManager(params),
                sizeof(NxFileEncryptionDescManager), rc);
  }
  rc = ERR_NX_NOT_IMPL;
  return nullptr;
}
