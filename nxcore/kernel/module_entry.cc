// Finding plug-in entries through the root's module manager.
#include "nxcore/inc/module_entry.h"

#include <new>

#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/tools/nxmemory.h"

namespace {

NxLoadableModule* MakePlainModule(const std::string& moduleName) {
  // The nothrow form answers null when the module cannot be allocated, which NxFindModuleEntry
  // turns into ERR_NX_MEMORY.
  return new (std::nothrow) NxLoadableModule(moduleName);
}

}  // namespace

// Compares with ASCII ranges, so the locale plays no part: "Frm_2" passes, while "a.b", "a/b" and
// the empty name are refused.
bool NxIsPlainModuleName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

int NxFindModuleEntry(const char* label, const std::string& moduleName, const char* entryName,
                      void*& entry, NxMakeLoadableModule make) {
  entry = nullptr;
  if (make == nullptr) make = MakePlainModule;
  NxLoadableModule* module = nullptr;
  {
    // One section spans look-up, registration and load, so two threads that both miss a name do
    // not register it twice.
    NxRootSection section(label);
    if (pNIXO == nullptr || pNIXO->dllManager == nullptr) return ERR_NX_NOT_INITIALIZED;
    module = pNIXO->dllManager->GetLoadable(moduleName);
    if (module == nullptr) {
      module = make(moduleName);
      if (module == nullptr) {
        NxCallMemoryHandler(sizeof(NxLoadableModule));
        return ERR_NX_MEMORY;
      }
      pNIXO->dllManager->RegisterDll(module);
    }
    int rc = module->Load(0);
    if (rc < 0) return rc;
  }
  int rc = module->GetEntry(entryName, entry);
  if (rc < 0 || entry == nullptr) {
    entry = nullptr;
    // A null entry with a non-negative code becomes an error here, so a return of 0 means that
    // entry is not null.
    return rc < 0 ? rc : ERR_NX_COULD_NOT_GET_ENTRY;
  }
  return 0;
}
