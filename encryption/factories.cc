// The plug-in's factories.
#include "encryption/factories.h"

#include <new>

#include "encryption/bf_encryption.h"
#include "encryption/desc_file.h"
#include "encryption/ssl_security.h"
#include "encryption/xor_encryption.h"
#include "encryption/xor_security.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/tools/nxmemory.h"

// Turns a type name into a newly made cipher, channel security or description manager. Each
// factory sets rc to 0, compares the type with the names kept here and makes the matching object
// with the nothrow form of new; an unknown name gives ERR_NX_NOT_IMPL and null. The names are
// static strings built on the first call, so the references stay valid between calls. Only the
// client factory also takes a result code from the object's constructor.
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

// Passes an object through and turns the null of a nothrow new into ERR_NX_MEMORY, after telling
// the memory handler the size that was wanted. On success rc keeps the 0 set by the factory.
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

// The constructors used here take no result code, so an rc of 0 says only that the object was
// allocated.
NxServerSecurity* NxMakeServerSecurity(const NxString& type, const NxParameterSet* params,
                                       int& rc) {
  rc = 0;
  // A server security whose channel cipher could not be made, or that could
  // not start the key server, is still handed out: its session start fails.
  if (type.IsEmpty() || type == NxEncTypeCommXOR()) {
    return Made(new (std::nothrow) NxXORServerSecurity(params), sizeof(NxXORServerSecurity), rc);
  }
  if (type == NxEncTypeCommSSLBF()) {
    return Made(new (std::nothrow) NxSSLServerSecurity(params), sizeof(NxSSLServerSecurity), rc);
  }
  rc = ERR_NX_NOT_IMPL;
  return nullptr;
}

// The constructors put the result of making the channel cipher into rc;
// the object is handed out even when it is negative.
NxClientSecurity* NxMakeClientSecurity(const NxString& type, const NxParameterSet* params,
                                       int& rc) {
  rc = 0;
  NxClientSecurity* made = nullptr;
  int madeRc = 0;
  if (type.IsEmpty() || type == NxEncTypeCommXOR()) {
    made = new (std::nothrow) NxXORClientSecurity(params, madeRc);
  } else if (type == NxEncTypeCommSSLBF()) {
    made = new (std::nothrow) NxSSLClientSecurity(params, madeRc);
  } else {
    rc = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  // Null means the allocation failed, so no constructor ran and madeRc says nothing; Made sets rc
  // instead.
  if (made == nullptr) return Made(made, sizeof(NxSSLClientSecurity), rc);
  // A caller that sees a negative rc may still hold an object to release.
  rc = madeRc;
  return made;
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
