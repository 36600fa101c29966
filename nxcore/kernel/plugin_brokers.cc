// Brokers that make objects in the backup, replication-agent and
// replica-manager modules on behalf of other modules.
#include <new>

#include "inc/nxdllmgr.h"
#include "nxcore/inc/module_entry.h"
#include "nxcore/inc/nxreplagent.h"
#include "inc/nxerror.h"
#include "inc/nxplugins.h"
#include "inc/nxreplicamgr.h"
#include "inc/nxroot.h"
#include "inc/tools/nxmemory.h"

namespace {

// The module names of the agents these brokers use, mapped as the agents
// of a replicator directory are.
std::string ModuleOfAgent(const char* agent) {
  // Starts empty and is filled in by MapAgentName, so the module name follows the same mapping as
  // a replicator directory's agents.
  DllNameClass name;
  (void)MapAgentName(NxString(agent), name);  // the agent names here are plain
  return name.GetDllName();
}
std::string ReplicatorAgentModule() { return ModuleOfAgent("replicatorAgent"); }
std::string BackupAgentModule() { return ModuleOfAgent("backupAgent"); }
std::string ReplicaManagerModule() {
  // Built straight from its short name, without the agent mapping that the two functions above go
  // through.
  DllNameClass name("Frm");
  return name.GetDllName();
}

using CreateQueueFunc = int (*)(NxPersistentOperationQueue*&, NxEncryption*);
using CreateRestorerFunc = int (*)(NxLogDestination*, NxOperationQueueIterator*&, NxEncryption*);
using RestoreFunc = int (*)(NxLogDestination*, NxRestoreInlet*, NxRestoreDesc&);
using CreateDumpFunc = NxReplicatorInterface* (*)(NxLogDestination*, NxEncryption*);
using RegisterFunc = int (*)(unsigned int, NxServerAdminShell*);
using MakeReplicaManagerFunc = NxReplicaManager* (*)();
using OnlineVersioningFunc = void* (*)(int&);

}  // namespace

int CreatePersistentOperationQueueInKernelDll(NxPersistentOperationQueue*& queue,
                                              NxEncryption* encryption) {
  // Cleared before the look-up, so a caller sees null when the module or its entry cannot be had.
  queue = nullptr;
  void* entry = nullptr;
  int rc = NxFindModuleEntry("CreatePersistentOperationQueueInKernelDll", ReplicatorAgentModule(),
                     "CreatePersistentOperationQueue", entry);
  if (rc < 0) return rc;
  // The entry is an untyped pointer, so CreateQueueFunc must agree with the plug-in's function in
  // argument order and types; the compiler cannot check it. The same goes for the other casts in
  // these brokers.
  return reinterpret_cast<CreateQueueFunc>(entry)(queue, encryption);
}

int CreateLogDumpRestorerInKernelDll(NxLogDestination* destination,
                                     NxOperationQueueIterator*& iterator,
                                     NxEncryption* encryption) {
  iterator = nullptr;
  void* entry = nullptr;
  int rc = NxFindModuleEntry("CreateLogDumpRestorerInKernelDll", BackupAgentModule(),
                     "CreateLogDumpRestorerInIncrBackupDll", entry);
  if (rc < 0) return rc;
  // The plug-in takes the destination first and the iterator second, and its own code is handed
  // back unchanged.
  return reinterpret_cast<CreateRestorerFunc>(entry)(destination, iterator, encryption);
}

int RestoreLogDumpInKernelDll(NxLogDestination* destination, NxRestoreInlet* inlet,
                              NxRestoreDesc& description) {
  void* entry = nullptr;
  int rc = NxFindModuleEntry("RestoreLogDumpInIncrBackupDll", BackupAgentModule(),
                     "RestoreLogDumpInIncrBackupDll", entry);
  if (rc < 0) return rc;
  return reinterpret_cast<RestoreFunc>(entry)(destination, inlet, description);
}

// Unlike the queue and restorer entries, this factory returns the object itself and no code. The 0
// at the end therefore tells only that the entry was found and called.
int CreateLogDumpInKernelDll(NxReplicatorInterface*& dump, NxLogDestination* destination,
                             NxEncryption* encryption) {
  dump = nullptr;
  void* entry = nullptr;
  int rc = NxFindModuleEntry("CreateLogDumpInIncrBackupDll", BackupAgentModule(),
                     "CreateLogDumpInIncrBackupDll", entry);
  if (rc < 0) return rc;
  dump = reinterpret_cast<CreateDumpFunc>(entry)(destination, encryption);
  return 0;
}

int RegisterOperations(const std::string& moduleName, unsigned int value,
                       NxServerAdminShell* shell) {
  std::string module;
  // This one name stands for the replica manager's own module; other names go through the generic
  // mapping.
  if (moduleName == "replicaManager") {
    module = ReplicaManagerModule();
  } else {
    char name[256];
    // Keeps 16 bytes of the buffer free beyond the name's characters, as the mapping writes into
    // it: a name of 240 characters passes, one of 241 is refused.
    if (moduleName.size() > sizeof(name) - 16) return ERR_NX_COULD_NOT_LOAD_MODULE;
    // Stored in the outer string because the buffer ends with this block, before the look-up uses
    // the name.
    module = DllNameClass::GetGenericDllName(moduleName.c_str(), name);
  }
  void* entry = nullptr;
  int rc = NxFindModuleEntry("RegisterOperations", module, "RegisterOperations", entry);
  if (rc < 0) return rc;
  return reinterpret_cast<RegisterFunc>(entry)(value, shell);
}

// Makes the replica manager on first demand and keeps it in pReplicaManager, so later calls get
// the same object. The root owns it: the root's destructor ends it through CallDestructor, so
// callers must not destroy it.
int NxRoot::GetReplicaManager(NxReplicaManager*& manager) {
  if (pReplicaManager != nullptr) {
    manager = pReplicaManager;
    return 0;
  }
  int rc = 0;
  {
    NxRootSection section("GetReplicaManager");
    // Tested again because another thread may have made the manager while this one waited for the
    // section.
    if (pReplicaManager == nullptr) {
      const std::string name = ReplicaManagerModule();
      NxLoadableModule* module = dllManager ? dllManager->GetLoadable(name) : nullptr;
      if (module == nullptr && dllManager != nullptr) {
        module = new (std::nothrow) NxLoadableModule(name);
        if (module == nullptr) {
          NxCallMemoryHandler(sizeof(NxLoadableModule));
        } else {
          dllManager->RegisterDll(module);
        }
      }
      // Without a module the code is ERR_NX_MEMORY, which must be negative: the next test is what
      // keeps a null module from being used.
      rc = module ? module->Load(0) : ERR_NX_MEMORY;
      if (rc >= 0) {
        void* entry = nullptr;
        rc = module->GetEntry("MakeReplicaManager", entry);
        if (rc >= 0 && entry != nullptr) {
          pReplicaManager = reinterpret_cast<MakeReplicaManagerFunc>(entry)();
        }
      }
    }
  }
  manager = pReplicaManager;
  return rc;
}

int GetReplicaManager(NxReplicaManager*& manager) {
  // Cleared here as well, because the root's method is not reached when there is no root.
  manager = nullptr;
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  return pNIXO->GetReplicaManager(manager);
}

void* GetOnlineVersioningInterface(const std::string& moduleName, int& error,
                                   NxLoadableModule*& module, unsigned short countUse) {
  void* entry = GetModuleEntry(moduleName, "OnlineVersioningFactory", module, error, countUse, 0);
  // The factory receives `error` too and may set it, so a caller has to look at it after a
  // successful look-up as well. The module pointer stays set on this path and is cleared only when
  // the look-up fails.
  if (entry != nullptr && error == 0) return reinterpret_cast<OnlineVersioningFunc>(entry)(error);
  module = nullptr;
  return nullptr;
}
