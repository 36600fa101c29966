// Making agents from their modules.
#include "nxcore/inc/nxreplagent.h"

#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxmemory.h"

namespace {

// The agent names with modules of their own, and those modules' codes.
const struct {
  const char* agent;
  const char* code;
} kKnownAgents[] = {
    {"traceAgent", "Fta"},
    {"backupAgent", "Fib"},
    {"replicatorAgent", "Frp"},
};

// Longest agent name that still fits a module name.
constexpr size_t kMaxAgentName = 48;

// Agent names come from the replicator directory, that is from data: only
// a plain identifier may become a module name, so that no name reaches a
// file outside the module folder and the library search path.
bool IsPlainIdentifier(const char* text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0 || n > kMaxAgentName) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool NxReplicatorAgentFactory::ModuleName(const NxString& name, std::string& module) {
  const char* text = name.StrGet();
  if (!IsPlainIdentifier(text)) return false;
  for (const auto& known : kKnownAgents) {
    if (std::strcmp(text, known.agent) == 0) {
      DllNameClass dll(known.code);
      module = dll.GetDllName();
      return true;
    }
  }
  char generic[kMaxAgentName + 16];
  module = DllNameClass::GetGenericDllName(text, generic);
  return true;
}

int MapAgentName(const NxString& name, DllNameClass& module) {
  std::string found;
  if (!NxReplicatorAgentFactory::ModuleName(name, found)) {
    module.SetDllName("");
    return ERR_NX_COULD_NOT_LOAD_MODULE;
  }
  module.SetDllName(found.c_str());
  return 0;
}

NxReplicatorInterface* NxReplicatorAgentFactory::CreateAgent(const NxString& name, int& error) {
  error = 0;
  std::string moduleName;
  if (!ModuleName(name, moduleName)) {
    error = ERR_NX_COULD_NOT_LOAD_MODULE;
    return nullptr;
  }
  if (pNIXO == nullptr || pNIXO->dllManager == nullptr) {
    error = ERR_NX_NOT_INITIALIZED;
    return nullptr;
  }
  void* entry = nullptr;
  {
    NxRootSection section("NxReplicatorAgentFactory::CreateAgent");
    NxDllManager* manager = pNIXO->dllManager;
    NxLoadableModule* module = manager->GetLoadable(moduleName);
    if (module == nullptr) {
      module = new (std::nothrow) NxReplicatorAgentModule(moduleName);
      if (module == nullptr) {
        NxCallMemoryHandler(sizeof(NxReplicatorAgentModule));
        error = ERR_NX_MEMORY;
        return nullptr;
      }
      manager->RegisterDll(module);
    }
    error = module->Load(0);
    if (error != 0) return nullptr;
    error = module->GetEntry("CreateAgent", entry);
    if (error != 0) return nullptr;
  }
  if (entry == nullptr) {
    error = ERR_NX_COULD_NOT_GET_ENTRY;
    return nullptr;
  }
  NxReplicatorInterface* agent = reinterpret_cast<NxCreateAgentFunc>(entry)();
  if (agent == nullptr) error = ERR_NX_MEMORY;  // the module could not make one
  return agent;
}
