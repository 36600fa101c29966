// The kernel's encryption factory and the configuration reader of
// encryption descriptions.
#include "inc/nxencfactory.h"

#include <new>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/tools/nxdynloader.h"
#include "nxcore/inc/module_entry.h"

// Turns an encryption description into objects made by a loadable module. GetEncryptionDesc reads
// the module name, type and parameters from the configuration, and the four Create methods take
// those same values. Each of them has FactoryEntry resolve the module name and look up one named
// entry, then calls that entry with the type and parameters. The caller's rc runs through the
// whole path: the lookup sets it first, and the entry gets it by reference after that. This string
// is the configured name that stands for the built-in module.
NxString NxEncryptionFactory::encryptionModuleName("KarveloEncryption");

NxEncryptionFactoryModule::~NxEncryptionFactoryModule() = default;

namespace {

// Passed to NxFindModuleEntry as the maker of the module object. Because of the nothrow form,
// failed memory shows as a null result and not as an exception.
NxLoadableModule* MakeFactoryModule(const std::string& moduleName) {
  return new (std::nothrow) NxEncryptionFactoryModule(moduleName);
}

// The entry of the description's module, or null with the code in rc.
void* FactoryEntry(const NxString& module, const char* entryName, int& rc) {
  rc = 0;
  const std::string name = NxEncryptionFactory::ModuleNameFor(module);
  // The name can come straight from the configuration, so it is checked before any lookup; a
  // refused name never reaches NxFindModuleEntry.
  if (!NxIsPlainModuleName(name)) {
    rc = ERR_NX_COULD_NOT_LOAD_MODULE;
    return nullptr;
  }
  void* entry = nullptr;
  rc = NxFindModuleEntry("NxEncryptionFactory", name, entryName, entry, MakeFactoryModule);
  // Only a negative code counts as failure here. The callers test the pointer and not rc, so a
  // failed lookup must give null whatever was left in entry.
  return rc < 0 ? nullptr : entry;
}

}  // namespace

// An empty name and the built-in name both give the file name that DllNameClass builds from "Fen";
// a different name is handed back unchanged, to be checked by FactoryEntry.
std::string NxEncryptionFactory::ModuleNameFor(const NxString& module) {
  if (module.IsEmpty() || module == encryptionModuleName) {
    DllNameClass name("Fen");
    return name.GetDllName();
  }
  const char* text = module.StrGet();
  // A std::string must not be built from a null pointer, so a null text becomes an empty name.
  return text != nullptr ? std::string(text) : std::string();
}

NxEncryption* NxEncryptionFactory::CreateEncryption(const NxString& module, const NxString& type,
                                                    const NxParameterSet* params, int& rc) {
  void* entry = FactoryEntry(module, "EncryptionFactory", rc);
  if (entry == nullptr) return nullptr;
  // The cast checks nothing: the entry name asked for above and the function type here must be
  // changed together. The same pairing holds in the other Create methods.
  return reinterpret_cast<NxEncryptionFactoryFunc>(entry)(type, params, rc);
}

NxClientSecurity* NxEncryptionFactory::CreateClientSecurity(const NxString& module,
                                                            const NxString& type,
                                                            const NxParameterSet* params,
                                                            int& rc) {
  void* entry = FactoryEntry(module, "ClientSecurityFactory", rc);
  if (entry == nullptr) return nullptr;
  return reinterpret_cast<NxClientSecurityFactoryFunc>(entry)(type, params, rc);
}

NxServerSecurity* NxEncryptionFactory::CreateServerSecurity(const NxString& module,
                                                            const NxString& type,
                                                            const NxParameterSet* params,
                                                            int& rc) {
  void* entry = FactoryEntry(module, "ServerSecurityFactory", rc);
  if (entry == nullptr) return nullptr;
  return reinterpret_cast<NxServerSecurityFactoryFunc>(entry)(type, params, rc);
}

NxEncryptionDescManager* NxEncryptionFactory::CreateEncryptionDescManager(
    const NxString& module, const NxString& type, const NxString& serverName,
    const NxString& databaseName, const NxParameterSet* params, int& rc) {
  void* entry = FactoryEntry(module, "EncryptionDescManagerFactory", rc);
  if (entry == nullptr) return nullptr;
  return reinterpret_cast<NxEncryptionDescManagerFactoryFunc>(entry)(type, serverName,
                                                                     databaseName, params, rc);
}

u16 GetEncryptionDesc(NxConfig* config, const NxString& section1, const NxString& section2,
                      const NxString& section3, const NxString& key, u16 what, NxString& module,
                      NxString& type, NxParameterSet*& params, u16& mandatory,
                      u16& endSecureCommunicationAfterOpen) {
  // All outputs are reset before the first return, so a caller finds defaults in whatever is
  // absent or was not asked for through what.
  module = NxString();
  type = NxString();
  params = nullptr;
  mandatory = 0;
  endSecureCommunicationAfterOpen = 0;
  if (config == nullptr) return 0;

  const NxString outer[] = {section1, section2, NxString()};
  NxString name;
  (void)config->Get(key, name, outer);  // absent: name stays empty
  if (name.IsEmpty()) return 0;

  // The value found under key becomes the last section of the second path. With sections "A", "B",
  // "C" and a key whose value is "X", the name is read in A, B and the description in A, B, C, X.
  // The closing empty string ends the path, as no length is passed.
  const NxString inner[] = {section1, section2, section3, name, NxString()};
  if (what & NxENCDESC_READ_DESCRIPTION) {
    (void)config->Get(NxString("module"), module, inner);  // absent: stays empty
    (void)config->Get(NxString("type"), type, inner);
    (void)GetParameterSet(config, inner, params);  // no section: no parameters
  }
  if (what & NxENCDESC_READ_MANDATORY) {
    (void)config->Get(NxString("mandatory"), mandatory, inner);  // absent: 0
  }
  if (what & NxENCDESC_READ_END_SECURE) {
    (void)config->Get(NxString("endSecureCommunicationAfterOpen"),
                      endSecureCommunicationAfterOpen, inner);
  }
  // 1 means that the key names a description, even if none of its fields was found.
  return 1;
}
