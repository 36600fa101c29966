// The module manager and the loadable modules.
#include "inc/nxdllmgr.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "inc/nxconfig.h"
#include "inc/nxmodule.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxsyslog.h"
#include "nxcore/kernel/dll_manager_internal.h"

// Opens shared libraries, checks and initialises them through their own entries, counts their uses
// and closes them with the last one. GetModuleEntry finds a module by name or loads and registers
// it, and UngetModule gives a use back; both work inside a root section. A module's checkFunction_
// is state as well as callback: the address of this function marks a module loaded without checks,
// another non-null value is the library's initialisation function. _NxLoadAllModules opens the
// listed libraries directly, so neither check nor initialisation runs for them.
int doNotCheckThisModuleFunc(int /*init*/, void* /*argument*/) { return 0; }

namespace {

// A list node of the module manager.
struct DllNode : NxSimpleLinkedListItem {
  explicit DllNode(NxLoadableModule* m) : module(m) {}
  NxLoadableModule* module;
};

// The library search of an entry also reaches the module's dependencies,
// so a module without an entry of its own would answer with the base
// library's: an entry counts only when it lies in the module's own file.
bool IsOwnEntry(NxModuleHandle* handle, void* entry) {
  struct link_map* map = nullptr;
  if (dlinfo(handle->library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  Dl_info info;
  if (dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return false;
  // A failed query above also answers false, so an entry whose origin can't be established is
  // treated as missing.
  return std::strcmp(info.dli_fname, map->l_name) == 0;
}

// The module's own entry of that name, or null.
void* OwnEntry(NxModuleHandle* handle, const char* name) {
  NxDynamicLoader loader;
  void* entry = nullptr;
  if (loader.GetEntryPoint(name, handle, entry) != 0 || entry == nullptr) return nullptr;
  return IsOwnEntry(handle, entry) ? entry : nullptr;
}

// 1 before the first computation; never a computed value.
constexpr u32 kChecksNotComputed = 1;
// Every flag that can be summed is even, so no sum can equal the marker 1.
std::atomic<u32> loaderChecks{kChecksNotComputed};

}  // namespace

NxLoadableModule::NxLoadableModule(const std::string& name) : name_(name) {}

// The marker is set before the first Load and kept by Unload, so a reload skips the checks as
// well.
NxLoadableModule::NxLoadableModule(const std::string& name, unsigned short noCheck)
    : name_(name), checkFunction_(noCheck ? doNotCheckThisModuleFunc : nullptr) {}

// Adopts a library that is already open: the count starts at 1, so Load only counts and the
// matching Unload closes it.
NxLoadableModule::NxLoadableModule(NxModuleHandle* handle) : handle_(handle), loadCount_(1) {}

NxLoadableModule::~NxLoadableModule() = default;

// Leaves loadCount_ at 0, so the next Load starts afresh. Clearing checkFunction_ keeps a later
// Unload from calling into the closed library.
void NxLoadableModule::CloseAfterRefusal() {
  NxDynamicLoader loader;
  (void)loader.UnloadModule(handle_);  // the refusal's code is the one reported
  checkFunction_ = nullptr;
}

// Only the first use opens the library; the count rises only after every step succeeded.
int NxLoadableModule::Load(int mode) {
  if (loadCount_ != 0) {
    ++loadCount_;
    return 0;
  }
  NxDynamicLoader loader;
  int rc = loader.LoadModule(name_.c_str(), mode, handle_);
  if (rc != 0) return rc;
  if (checkFunction_ == doNotCheckThisModuleFunc) {
    ++loadCount_;
    return 0;
  }
  void* check = OwnEntry(handle_, "NxCheckDll");
  if (check == nullptr) {
    CloseAfterRefusal();
    return ERR_NX_COULD_NOT_CHECK_MODULE_VERSION;
  }
  // Any non-zero answer refuses the module here, whereas the initialisation below refuses only
  // with a negative one.
  rc = reinterpret_cast<NxCheckDllFunc>(check)(static_cast<int>(SuppressedLoaderChecks()));
  if (rc != 0) {
    CloseAfterRefusal();
    return rc;
  }
  // This entry is optional, unlike NxCheckDll.
  void* init = OwnEntry(handle_, "NxInitDll");
  if (init == nullptr) {
    ++loadCount_;
    return 0;
  }
  // Kept in the member because Unload calls the same function with 0 to de-initialise.
  checkFunction_ = reinterpret_cast<NxInitDllFunc>(init);
  rc = checkFunction_(1, nullptr);
  if (rc < 0) {
    CloseAfterRefusal();
    return rc;
  }
  // A positive answer leaves the library open; it is counted like any
  // other load, or the next load would open and initialise it again.
  ++loadCount_;
  return rc;
}

// With a count of 2 this only lowers it to 1 and returns 0; the next call reaches 0 and closes. A
// call at 0 doesn't wrap the count but goes on to the closing steps.
int NxLoadableModule::Unload() {
  if (loadCount_ != 0) --loadCount_;
  if (loadCount_ != 0) return 0;
  // This must precede the close, since the function's code lies in the library.
  if (checkFunction_ != nullptr && checkFunction_ != doNotCheckThisModuleFunc &&
      handle_ != nullptr) {
    (void)checkFunction_(0, nullptr);  // de-initialisation; the close decides
  }
  if (handle_ == nullptr) return ERR_NX_MODULE_HANDLE_INVALID;
  // The pointer would dangle after the close; a reload looks the entry up again. The no-check
  // marker is not library code and stays.
  if (checkFunction_ != doNotCheckThisModuleFunc) checkFunction_ = nullptr;
  NxDynamicLoader loader;
  return loader.UnloadModule(handle_);
}

int NxLoadableModule::GetEntry(const char* name, void*& entry) {
  NxDynamicLoader loader;
  return loader.GetEntryPoint(name, handle_, entry);
}

NxDllManager::~NxDllManager() {
  while (NxSimpleLinkedListItem* item = RemoveFirst()) {
    DllNode* node = static_cast<DllNode*>(item);
    NxLoadableModule* module = node->module;
    // Outstanding uses no longer matter: a count of 3 is set to 1, so one Unload de-initialises
    // and closes. Modules at 0 were closed before and are only deleted.
    if (module->loadCount_ != 0) {
      module->loadCount_ = 1;
      (void)module->Unload();  // shut-down goes on whatever one module answers
    }
    delete module;
    delete node;
  }
}

// The module found may have a count of 0, so its library need not be open.
NxLoadableModule* NxDllManager::GetLoadable(const std::string& name) {
  for (NxSimpleLinkedListItem* item = GetHead(); item != nullptr; item = item->GetNext()) {
    NxLoadableModule* module = static_cast<DllNode*>(item)->module;
    if (module->GetName() == name) return module;
  }
  return nullptr;
}

// The list takes ownership: the manager's destructor deletes the module.
void NxDllManager::RegisterDll(NxLoadableModule* module) {
  DllNode* node = new (std::nothrow) DllNode(module);
  if (node == nullptr) {
    NxCallMemoryHandler(sizeof(DllNode));
    return;
  }
  InsertFirst(node);
}

// Computed once and then cached, including the 0 that results without a root or configuration.
u32 SuppressedLoaderChecks() {
  u32 value = loaderChecks.load(std::memory_order_acquire);
  if (value != kChecksNotComputed) return value;
  value = 0;
  if (pNIXO != nullptr && pNIXO->config != nullptr) {
    std::string text;
    const std::string path[] = {"debug", ""};
    if (pNIXO->config->Get(std::string("loaderChecks"), text, path) == 0) {
      static const struct {
        const char* text;
        u32 flag;
      } kChecks[] = {
          {"-ifc", 0x10000000}, {"+ifc", 0x2},        {"-build", 0x20000000},
          {"+build", 0x4},      {"-hotfix", 0x40000000}, {"+hotfix", 0x8},
      };
      // Each text counts once, wherever it stands: "-ifc+build" gives 0x10000000 + 0x4 =
      // 0x10000004.
      for (const auto& c : kChecks) {
        if (text.find(c.text) != std::string::npos) value += c.flag;
      }
    }
  }
  loaderChecks.store(value, std::memory_order_release);
  return value;
}

// A non-null module skips the search by name. On a failed first load, module is null again and
// error holds the code.
void* GetModuleEntry(const std::string& moduleName, const std::string& entryName,
                     NxLoadableModule*& module, int& error, unsigned short countUse,
                     unsigned short noCheck) {
  error = 0;
  NxRootSection section("GetEntry");
  if (pNIXO == nullptr || pNIXO->dllManager == nullptr) {
    error = ERR_NX_INTERNAL_ERROR;
    return nullptr;
  }
  NxDllManager* manager = pNIXO->dllManager;
  void* entry = nullptr;
  if (module == nullptr) module = manager->GetLoadable(moduleName);
  if (module == nullptr) {
    module = new (std::nothrow) NxLoadableModule(moduleName, noCheck);
    if (module == nullptr) {
      NxCallMemoryHandler(sizeof(NxLoadableModule));
      error = ERR_NX_COULD_NOT_LOAD_MODULE;
      return nullptr;
    }
    error = module->Load(0);
    if (error < 0) {
      delete module;
      module = nullptr;
      return nullptr;
    }
    if (!entryName.empty()) {
      error = module->GetEntry(entryName.c_str(), entry);
      // Without the entry the load just made is given back. The module is deleted if either code
      // is negative; otherwise it is registered with a count of 0.
      if (error < 0 || entry == nullptr) {
        int rc = module->Unload();
        if (error == 0) error = rc;
        if (error < 0 || rc < 0) {
          delete module;
          module = nullptr;
          return nullptr;
        }
      }
    }
    manager->RegisterDll(module);
    return entry;
  }
  // UngetModule leaves closed modules registered, so a known module may need loading again.
  if (module->GetLoadCount() == 0) {
    error = module->Load(0);
    countUse = 0;  // this load is the use
  }
  if (error >= 0 && !entryName.empty()) error = module->GetEntry(entryName.c_str(), entry);
  // Without an entry name nothing is counted here, as entry stays null.
  if (countUse && entry != nullptr) (void)module->Load(0);  // count > 0: only counts
  return entry;
}

// Clears only the caller's pointer; the object stays in the manager's list for the next look-up.
// The module must not be null.
int UngetModule(NxLoadableModule*& module) {
  int rc;
  {
    NxRootSection section("UnGetModule");
    rc = module->Unload();
  }
  module = nullptr;
  return rc;
}

namespace {

// The names of a comma-separated list, blanks around each name removed.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    // For " a, ,b " the names are "a" and "b": in the blank middle part the first non-blank is the
    // comma at end, so b < end fails. The test for end == 0 keeps end - 1 from wrapping when the
    // list is empty or starts with a comma.
    size_t b = list.find_first_not_of(" \t", start);
    size_t e = list.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (b != std::string::npos && b < end && e != std::string::npos && e >= b) {
      names.push_back(list.substr(b, e - b + 1));
    }
    start = end + 1;
  }
  return names;
}

}  // namespace

int _NxLoadAllModules(std::string& list, NxDllManager* manager) {
  int result = 0;
  bool first = true;
  NxDynamicLoader loader;
  for (const std::string& name : SplitList(list)) {
    // Without a manager nothing would record the module or unload it at
    // shut-down: no module is loaded then.
    int rc = ERR_NX_INTERNAL_ERROR;
    if (manager != nullptr) {
      NxModuleHandle* handle = nullptr;
      rc = loader.LoadModule(name.c_str(), 0, handle);
      if (rc == 0) {
        NxLoadableModule* module = new (std::nothrow) NxLoadableModule(handle);
        if (module == nullptr) {
          NxCallMemoryHandler(sizeof(NxLoadableModule));
          (void)loader.UnloadModule(handle);
          rc = ERR_NX_COULD_NOT_LOAD_MODULE;
        } else {
          manager->RegisterDll(module);
        }
      }
    }
    if (rc != 0) {
      char line[NX_SYSLOG_MAX_TEXT + 1];
      // A long name is cut to the buffer. The line is logged through "%s" so that a percent sign
      // in a name isn't read as a format.
      std::snprintf(line, sizeof line, "Could not load module %s error %d", name.c_str(), rc);
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "%s", line);
      smp_io* console = GetConsole();
      if (console != nullptr) *console << static_cast<const char*>(line) << endl;
    }
    // A failure doesn't stop the remaining loads. The first code stands until the first negative
    // one replaces it: 0, 5, -3, -4 gives -3.
    if (first || (rc < 0 && result >= 0)) result = rc;
    first = false;
  }
  return result;
}

int _ControlFactoryModule(const std::string& moduleName, const std::string& schemaName,
                          int action) {
  NxRootSection section("_ControlFactoryModule");
  // A module isn't loaded or released while its schema's dictionary is open; the test and the
  // action share one section.
  if (pNIXO != nullptr && pNIXO->IsOpen(schemaName.c_str(), NxKindDictionary, nullptr)) {
    return ERR_NX_IS_OPENED;
  }
  NxLoadableModule* module = nullptr;
  int error = 0;
  switch (action) {
    case 0:
      (void)GetModuleEntry(moduleName, "", module, error, 1, 1);
      break;
    case 1:
      (void)GetModuleEntry(moduleName, "", module, error, 0, 1);
      // A module that wasn't loaded has just been loaded by the call above, so there is a use to
      // give back in either case.
      if (error >= 0 && module != nullptr) error = UngetModule(module);
      break;
    default:
      return ERR_NX_NOT_IMPL;
  }
  return error;
}

// The marker is stored rather than 0, because 0 is a valid cached result.
void NxForgetLoaderChecks() { loaderChecks.store(kChecksNotComputed, std::memory_order_release); }
