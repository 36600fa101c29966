// The encryption plug-in's entries: the module protocol (no NxInitDll)
// and the four factories the kernel looks up by name.
#include "encryption/factories.h"
#include "inc/nxmodule.h"

// Exports the plug-in's entry points under unmangled C names, so that they can be looked up by
// plain name. Each factory entry only forwards its arguments, rc included, to the matching maker,
// which decides on type names and errors.
NX_DEFINE_MODULE_ENTRIES("KV120Fen44x64", "Karvelo Encryption")

extern "C" NX_EXPORT NxEncryption* EncryptionFactory(const NxString& type,
                                                     const NxParameterSet* params, int& rc) {
  return NxMakeEncryption(type, params, rc);
}

extern "C" NX_EXPORT NxServerSecurity* ServerSecurityFactory(const NxString& type,
                                                             const NxParameterSet* params,
                                                             int& rc) {
  return NxMakeServerSecurity(type, params, rc);
}

// A negative rc does not imply null here: a client security whose channel cipher failed is still
// returned and must be released.
extern "C" NX_EXPORT NxClientSecurity* ClientSecurityFactory(const NxString& type,
                                                             const NxParameterSet* params,
                                                             int& rc) {
  return NxMakeClientSecurity(type, params, rc);
}

extern "C" NX_EXPORT NxEncryptionDescManager* EncryptionDescManagerFactory(
    const NxString& type, const NxString& serverName, const NxString& databaseName,
    const NxParameterSet* params, int& rc) {
  return NxMakeEncryptionDescManager(type, serverName, databaseName, params, rc);
}
