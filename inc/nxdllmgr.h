// The kernel's module manager: plug-in modules that the kernel never links
// are loaded by module name when a feature first needs them. One
// NxLoadableModule per module name counts its loads: the first load opens
// the library, asks its NxCheckDll whether it fits this build and calls its
// NxInitDll with (1, 0); the last unload calls NxInitDll with (0, 0) and
// closes the library.
//
// Text parameters are std::string until the type manager's string class is
// available; the operations keep the signatures and slot order they will
// have with it.
//
// Not thread-safe by itself: Load and Unload take no lock, so callers hold
// the root's section (GetModuleEntry, UngetModule and _ControlFactoryModule
// do) or run where no other thread reaches the module (start-up,
// shut-down).
#ifndef NX_INC_NXDLLMGR_H_
#define NX_INC_NXDLLMGR_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

// A module's NxInitDll: (1, 0) after loading, (0, 0) before unloading.
using NxInitDllFunc = int (*)(int init, void* argument);

// The check function that marks a module loaded without NxCheckDll and
// without NxInitDll.
NX_EXPORT int doNotCheckThisModuleFunc(int init, void* argument);

class NX_EXPORT NxLoadableModule {
 public:
  // Not loaded, count 0, checked at its first load.
  explicit NxLoadableModule(const std::string& name);
  // As above; a non-zero noCheck loads it without NxCheckDll and NxInitDll.
  NxLoadableModule(const std::string& name, unsigned short noCheck);
  // A library opened elsewhere: empty name, count 1, never checked.
  explicit NxLoadableModule(NxModuleHandle* handle);
  NxLoadableModule(const NxLoadableModule&) = delete;
  NxLoadableModule& operator=(const NxLoadableModule&) = delete;

  // Neither unloads nor closes the library.
  virtual ~NxLoadableModule();
  // The first load opens, checks and initialises the library; later loads
  // count. 0, or the code of the step that refused it (the library is then
  // closed and nothing is counted). A positive NxInitDll answer is counted
  // and returned.
  virtual int Load(int mode);
  // Counts one load off; the last one de-initialises and closes the
  // library. ERR_NX_MODULE_HANDLE_INVALID when it is not open.
  virtual int Unload();
  // The entry point of that name: 0, ERR_NX_MODULE_HANDLE_INVALID when not
  // loaded, ERR_NX_COULD_NOT_GET_ENTRY (entry null) when not exported.
  virtual int GetEntry(const char* name, void*& entry);

  const std::string& GetName() const { return name_; }
  u32 GetLoadCount() const { return loadCount_; }
  int IsLoaded() const { return handle_ != nullptr; }

 protected:
  // The library's handle; modules that stand in for a library (faked
  // modules) give it a value of their own.
  NxModuleHandle* GetHandle() const { return handle_; }
  void SetHandle(NxModuleHandle* handle) { handle_ = handle; }

 private:
  friend class NxDllManager;
  // Closes the library after a refused load.
  void CloseAfterRefusal();

  NxModuleHandle* handle_ = nullptr;
  std::string name_;
  u32 loadCount_ = 0;
  NxInitDllFunc checkFunction_ = nullptr;
};

// The root's module manager; owns its modules. New modules go to the front.
class NX_EXPORT NxDllManager : public NxSimpleLinkedList {
 public:
  NxDllManager() = default;
  NxDllManager(const NxDllManager&) = delete;
  NxDllManager& operator=(const NxDllManager&) = delete;
  // Unloads every module that is still loaded once, whatever its count,
  // then deletes the modules.
  ~NxDllManager();

  // The first module of that name (exact comparison), or null.
  NxLoadableModule* GetLoadable(const std::string& name);
  void RegisterDll(NxLoadableModule* module);
};

// The loader-check flags handed to every module's NxCheckDll, computed once
// per process from [debug] "loaderChecks" of the root's configuration.
NX_EXPORT u32 SuppressedLoaderChecks();

// Loads the module if needed (registering it with the root's module
// manager) and returns the entry point, or null with the code in `error`.
// An empty entry name only loads the module. A module that is found or
// given with count 0 is loaded, which counts as the use; otherwise a
// non-zero countUse adds one load when an entry was found. Give the module
// back with UngetModule.
NX_EXPORT void* GetModuleEntry(const std::string& moduleName, const std::string& entryName,
                               NxLoadableModule*& module, int& error, unsigned short countUse,
                               unsigned short noCheck);
// One load fewer; sets the caller's pointer to null.
// REQUIRES: module is not null.
NX_EXPORT int UngetModule(NxLoadableModule*& module);
// Loads every module of a comma-separated list without version check and
// registers it; a failure is written to the system log and the console.
// Without a manager nothing is loaded (ERR_NX_INTERNAL_ERROR for each
// module). The first code, except that a later negative code replaces a
// non-negative one; 0 when all loaded.
NX_EXPORT int _NxLoadAllModules(std::string& list, NxDllManager* manager);
// Loads (action 0) or releases (action 1) an application factory module.
// ERR_NX_IS_OPENED while a dictionary of that schema is open.
NX_EXPORT int _ControlFactoryModule(const std::string& moduleName, const std::string& schemaName,
                                    int action);

#endif  // NX_INC_NXDLLMGR_H_
