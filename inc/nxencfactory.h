// The kernel's encryption factory: it loads the encryption plug-in by
// module name and calls the four factories the plug-in exports. A module
// name that is empty or "KarveloEncryption" selects the system's own
// plug-in; any other plain module name loads a module of that name, which
// exports the same four factories. Each module name gets one module object
// in the root's module manager; the module stays loaded.
//
// Thread-safe: looking a module up, registering and loading it are one
// step under the root's section.
#ifndef NX_INC_NXENCFACTORY_H_
#define NX_INC_NXENCFACTORY_H_

#include <string>

#include "inc/nxdllmgr.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxClientSecurity;
class NxConfig;
class NxEncryption;
class NxEncryptionDescManager;
class NxParameterSet;
class NxServerSecurity;

// The factories a plug-in exports under the names "EncryptionFactory",
// "ClientSecurityFactory", "ServerSecurityFactory" and
// "EncryptionDescManagerFactory". Each sets rc first; null with rc
// negative when it cannot make the type.
using NxEncryptionFactoryFunc = NxEncryption* (*)(const NxString& type,
                                                  const NxParameterSet* params, int& rc);
using NxClientSecurityFactoryFunc = NxClientSecurity* (*)(const NxString& type,
                                                          const NxParameterSet* params, int& rc);
using NxServerSecurityFactoryFunc = NxServerSecurity* (*)(const NxString& type,
                                                          const NxParameterSet* params, int& rc);
using NxEncryptionDescManagerFactoryFunc = NxEncryptionDescManager* (*)(
    const NxString& type, const NxString& serverName, const NxString& databaseName,
    const NxParameterSet* params, int& rc);

// The module object the factory registers for an encryption module.
class NX_EXPORT NxEncryptionFactoryModule : public NxLoadableModule {
 public:
  explicit NxEncryptionFactoryModule(const std::string& name) : NxLoadableModule(name) {}
  ~NxEncryptionFactoryModule() override;
};

class NX_EXPORT NxEncryptionFactory {
 public:
  NxEncryptionFactory() = delete;

  // Each returns the plug-in's object, or null with the code in rc: the
  // loader's code when the module cannot be loaded or lacks the entry,
  // ERR_NX_COULD_NOT_LOAD_MODULE for a module name that is not a plain
  // identifier (nothing is loaded), else the factory's own code.
  static NxEncryption* CreateEncryption(const NxString& module, const NxString& type,
                                        const NxParameterSet* params, int& rc);
  static NxClientSecurity* CreateClientSecurity(const NxString& module, const NxString& type,
                                                const NxParameterSet* params, int& rc);
  static NxServerSecurity* CreateServerSecurity(const NxString& module, const NxString& type,
                                                const NxParameterSet* params, int& rc);
  static NxEncryptionDescManager* CreateEncryptionDescManager(
      const NxString& module, const NxString& type, const NxString& serverName,
      const NxString& databaseName, const NxParameterSet* params, int& rc);

  // The default module word, "KarveloEncryption".
  static NxString encryptionModuleName;

  // The module name the factory loads for a description's module name:
  // the default module's name for an empty name or the default word.
  static std::string ModuleNameFor(const NxString& module);
};

// Bits of GetEncryptionDesc's `what`.
constexpr u16 NxENCDESC_READ_DESCRIPTION = 0x1;  // "module", "type" and the parameters
constexpr u16 NxENCDESC_READ_MANDATORY = 0x2;    // "mandatory"
constexpr u16 NxENCDESC_READ_END_SECURE = 0x4;   // "endSecureCommunicationAfterOpen"

// Reads an encryption description from the configuration: the key `key`
// of section1\section2 names a section under section1\section2\section3
// that holds it. 1 when found, 0 when there is no configuration or the key
// is absent or empty (every output cleared then).
NX_EXPORT u16 GetEncryptionDesc(NxConfig* config, const NxString& section1,
                                const NxString& section2, const NxString& section3,
                                const NxString& key, u16 what, NxString& module, NxString& type,
                                NxParameterSet*& params, u16& mandatory,
                                u16& endSecureCommunicationAfterOpen);

#endif  // NX_INC_NXENCFACTORY_H_
