// Index-service modules: loading with the fallback to a faked module, and
// service objects handed out and taken back through the module's entries.
#include "nxcore/inc/nxindexservicemodule.h"

#include <new>
#include <string>

#include "inc/internal/nxindexservice.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/module_entry.h"
#include "nxcore/inc/nxstubindexservice.h"

// Loads index-service modules and passes service objects out and back through their GetService and
// UngetService entries. Find is the way in: it looks a module up in the process-wide manager,
// registers a new one when the name is unknown, and loads it. If the load fails and a stub is
// allowed, the handle becomes this marker value; the module then counts as loaded, and stubs are
// created and deleted here. The marker points to no real handle and must not be dereferenced, so
// the faked state is tested before the base class gets to work.
NxModuleHandle* const fakedModuleHandle = reinterpret_cast<NxModuleHandle*>(1);

namespace {

using GetServiceFunc = NxIndexService* (*)(int);
using UngetServiceFunc = void (*)(NxIndexService*);

// A null buffer becomes an empty string, because std::string must not be built from a null
// pointer.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? std::string(text) : std::string();
}

// [services\3rdParty\indexes\verity] "suppressLoadError" of the process-wide
// configuration; absent means 0.
bool SuppressesVerityLoadError() {
  if (pNIXO == nullptr || pNIXO->config == nullptr) return false;
  const std::string path[] = {"services", "3rdParty", "indexes", Text(_C_VERITY), ""};
  unsigned short value = 0;
  if (pNIXO->config->Get(std::string("suppressLoadError"), value, path) != 0) return false;
  return value != 0;
}

}  // namespace

NxIndexServiceModule::NxIndexServiceModule(const NxString& serviceName,
                                           const NxString& moduleName)
    : NxLoadableModule(Text(moduleName)), serviceName_(serviceName) {}

NxIndexServiceModule::~NxIndexServiceModule() = default;

int NxIndexServiceModule::Load(int mode) {
  if (IsFaked()) return 0;
  return NxLoadableModule::Load(mode);
}

int NxIndexServiceModule::Unload() {
  if (IsFaked()) return 0;
  return NxLoadableModule::Unload();
}

int NxIndexServiceModule::GetEntry(const char* name, void*& entry) {
  // Cleared first, so that the entry is null on the faked path too.
  entry = nullptr;
  if (IsFaked()) return ERR_NX_COULD_NOT_GET_ENTRY;
  return NxLoadableModule::GetEntry(name, entry);
}

// The stub service may always be faked, verity only when the configuration says so. For other
// services the error is kept in lastLoadError_, which Find returns on later calls instead of
// trying again.
int NxIndexServiceModule::Load() {
  if (IsFaked()) return 0;
  const int rc = NxLoadableModule::Load(0);
  if (rc >= 0) {
    // The library stays mapped when the kernel stops: a later start in the
    // same process binds it again without relocating a large library anew.
    // Its entries still run their initialisation and de-initialisation.
    if (NxModuleHandle* handle = GetHandle()) handle->keepLoaded = 1;
    return rc;
  }
  bool fake = serviceName_ == NxString(NxSTUB_INDEX_SERVICE);
  if (!fake && serviceName_ == _C_VERITY) fake = SuppressesVerityLoadError();
  if (!fake) {
    lastLoadError_ = rc;
    return rc;
  }
  // With a handle that is not null, Find reports success for this module from now on.
  SetHandle(fakedModuleHandle);
  lastLoadError_ = 0;
  return 0;
}

NxIndexService* NxIndexServiceModule::GetService() {
  if (GetHandle() == nullptr) return nullptr;
  if (IsFaked()) {
    auto* stub = new (std::nothrow)
        NxStubIndexService(serviceName_ == NxString(NxSTUB_INDEX_SERVICE) ? 1 : 0);
    if (stub == nullptr) NxCallMemoryHandler(sizeof(NxStubIndexService));
    return stub;
  }
  void* entry = nullptr;
  if (GetEntry("GetService", entry) != 0 || entry == nullptr) return nullptr;
  return reinterpret_cast<GetServiceFunc>(entry)(0);
}

int NxIndexServiceModule::UngetService(NxIndexService* service) {
  if (GetHandle() == nullptr || service == nullptr) return 0;
  if (IsFaked()) {
    delete service;
    return 0;
  }
  void* entry = nullptr;
  // The service is gone after either branch below, yet the code of the entry lookup is returned.
  // An error here does not mean that the caller still holds a usable object.
  const int rc = GetEntry("UngetService", entry);
  if (rc == 0 && entry != nullptr) {
    reinterpret_cast<UngetServiceFunc>(entry)(service);
  } else {
    delete service;  // the module made it but cannot take it back
  }
  return rc;
}

int NxIndexServiceModule::Find(const NxString& serviceName, const NxString& moduleName,
                               NxIndexServiceModule*& module) {
  module = nullptr;
  const std::string name = Text(moduleName);
  if (!NxIsPlainModuleName(name)) return ERR_NX_COULD_NOT_LOAD_MODULE;
  NxRootSection section("NxIndexServiceModule::Find");
  if (pNIXO == nullptr || pNIXO->dllManager == nullptr) return ERR_NX_NOT_INITIALIZED;
  NxLoadableModule* known = pNIXO->dllManager->GetLoadable(name);
  if (known != nullptr) {
    module = dynamic_cast<NxIndexServiceModule*>(known);
    // The name is registered, but by a module of another kind; module is null at this point.
    if (module == nullptr) return ERR_NX_INDEX_SERVICE_LOAD;
    if (module->GetHandle() != nullptr) return 0;
    // A module that failed once stays unusable: no second load.
    if (module->lastLoadError_ != 0) return module->lastLoadError_;
    return module->Load();
  }
  module = new (std::nothrow) NxIndexServiceModule(serviceName, moduleName);
  if (module == nullptr) {
    NxCallMemoryHandler(sizeof(NxIndexServiceModule));
    return ERR_NX_MEMORY;
  }
  // Registered before loading, so a module whose load fails remains known together with its error.
  // The caller receives the module pointer in that case as well and must go by the return code.
  pNIXO->dllManager->RegisterDll(module);
  return module->Load();
}
