// The connection factory's server-side defaults and the loader of client
// factories from their modules.
#include <cstring>
#include <new>

#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxroot.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxsyslog.h"

namespace {

// An operation the factory of this side does not serve: reported as an
// assertion would be, without ending the process.
void ReportUnimplemented(const char* text) {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "Assertion failed: %s", text);
}

const char kNixoStorage[] = "NIXO";

}  // namespace

// The caller gets null after the log entry and has to cope with it, since the process goes on.
NxServBucket* NxConnectionFactory::MakeServBucket(NxLocalBucket*) const {
  ReportUnimplemented("\"unimplemented NxConnectionFactory::MakeServBucket called\"");
  return nullptr;
}

NxAdmin* NxConnectionFactory::MakeServAdmin(NxBase*, u16) const {
  ReportUnimplemented("\"unimplemented NxConnectionFactory::MakeServAdmin called\"");
  return nullptr;
}

// Null is returned without a log entry here, unlike in the two neighbouring methods that report
// the call.
_NxServerAdminClient* NxConnectionFactory::MakeServerAdminClient(NxBase*) const {
  return nullptr;
}

NxDatabaseShell* NxConnectionFactory::MakeDatabaseShell(NxBase*, NxAdmin*) const {
  ReportUnimplemented("\"unimplemented NxConnectionFactory::MakeDatabaseShell called\"");
  return nullptr;
}

NxConnectionFactoryModule::~NxConnectionFactoryModule() = default;

// Finds or registers the module for the storage type, loads it, resolves its entry point and calls
// that to get the factory. A null result comes with an error in rc; on success rc is 0 and the
// module's load is kept, because the factory's code lives in it.
NxConnectionFactory* NxClientFactoryLoader::LoadFactory(const NxString& storageType, int& rc) {
  // The match is exact and case-sensitive: "NIXO" selects Fhc and GetClientCommFactory, while
  // "nixo" or another text selects Gwy and GetGatewayClientFactory.
  const bool nixo = std::strcmp(storageType.StrGet(), kNixoStorage) == 0;
  DllNameClass name(nixo ? "Fhc" : "Gwy");
  const char* moduleName = name.GetDllName();
  const char* entryName = nixo ? "GetClientCommFactory" : "GetGatewayClientFactory";
  const char* title = nixo ? "Karvelo client/server communication" : "Karvelo SQL Object Factory";

  // The section object lives until the method returns, so look-up, registration, load and the
  // entry's call all run inside it.
  NxRootSection section("NxClientFactoryLoader::LoadFactory");
  if (pNIXO == nullptr || pNIXO->dllManager == nullptr) {
    rc = ERR_NX_NOT_INITIALIZED;
    return nullptr;
  }
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable(moduleName);
  if (module == nullptr) {
    module = new (std::nothrow) NxConnectionFactoryModule(moduleName);
    if (module == nullptr) {
      NxCallMemoryHandler(sizeof(NxConnectionFactoryModule));
      rc = ERR_NX_MEMORY;
      return nullptr;
    }
    // Registration comes before the load, and the failure paths below do not take the module out
    // again.
    pNIXO->dllManager->RegisterDll(module);
  }
  rc = module->Load(0);
  if (rc != 0) {
    NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
    auto* detail = new (std::nothrow) NxErrorDetail(rc, NxRef());
    if (details != nullptr && detail != nullptr) {
      detail->_specific = moduleName;
      detail->_detail = title;
      details->AddErrorDetail(detail);
    } else {
      // The detail was not handed over, so it is still owned here; it may also be null, which
      // delete accepts.
      delete detail;
    }
    return nullptr;
  }
  void* entry = nullptr;
  rc = module->GetEntry(entryName, entry);
  NxConnectionFactory* factory = nullptr;
  if (rc == 0 && entry != nullptr) {
    // The cast is unchecked: the exported function must have exactly the signature of
    // NxGetClientFactoryFunc.
    factory = reinterpret_cast<NxGetClientFactoryFunc>(entry)(storageType);
  }
  if (factory == nullptr) {
    // A module without a factory keeps no load for this call.
    if (rc == 0) rc = ERR_NX_COULD_NOT_GET_ENTRY;
    (void)module->Unload();  // the call's own load; the entry's failure is reported
  }
  return factory;
}
