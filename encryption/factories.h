// The plug-in's four factories behind its exported entries, and the type
// names they accept. Every object they make belongs to the caller, who
// releases it through its CallDestructor(nullptr), so that it is freed
// inside this module.
//
// Thread-safe: the factories keep no state.
#ifndef NX_ENCRYPTION_FACTORIES_H_
#define NX_ENCRYPTION_FACTORIES_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxClientSecurity;
class NxEncryption;
class NxEncryptionDescManager;
class NxParameterSet;
class NxServerSecurity;

// The type names, constant while the module is loaded.
NX_EXPORT const NxString& NxEncTypeXOR();           // "XOR"
NX_EXPORT const NxString& NxEncTypeBF();            // "BF"
NX_EXPORT const NxString& NxEncTypeCommXOR();       // "COMM-XOR"
NX_EXPORT const NxString& NxEncTypeCommSSLBF();     // "COMM-SSL-BF"
NX_EXPORT const NxString& NxEncTypeFileDescMgr();   // "FILE-ENCRYPTION-DESC-MANAGER"

// Each sets rc to 0 first; an unknown type gives ERR_NX_NOT_IMPL and null.
// The empty type selects the first form of each factory.
NX_EXPORT NxEncryption* NxMakeEncryption(const NxString& type, const NxParameterSet* params,
                                         int& rc);
NX_EXPORT NxServerSecurity* NxMakeServerSecurity(const NxString& type,
                                                 const NxParameterSet* params, int& rc);
NX_EXPORT NxClientSecurity* NxMakeClientSecurity(const NxString& type,
                                                 const NxParameterSet* params, int& rc);
// The server and database names are not used.
NX_EXPORT NxEncryptionDescManager* NxMakeEncryptionDescManager(const NxString& type,
                                                               const NxString& serverName,
                                                               const NxString& databaseName,
                                                               const NxParameterSet* params,
                                                               int& rc);

#endif  // NX_ENCRYPTION_FACTORIES_H_
