// Agents are made from their modules: an agent name maps to a module
// ("replicatorAgent", "backupAgent" and "traceAgent" to the replication,
// backup and trace modules, any other name to the generic module of that
// name), the module is registered with the root's module manager, loaded,
// and its entry "CreateAgent" makes the agent. Agents are released
// through CallDestructor(null), so that the module that made one frees it;
// the module stays loaded.
//
// Thread-safe: the module manager is used under the root's section.
#ifndef NX_NXCORE_INC_NXREPLAGENT_H_
#define NX_NXCORE_INC_NXREPLAGENT_H_

#include <string>

#include "inc/nxdllmgr.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/tools/nxdynloader.h"

class NxReplicatorInterface;

// The module object registered for an agent module.
class NX_EXPORT NxReplicatorAgentModule : public NxLoadableModule {
 public:
  explicit NxReplicatorAgentModule(const std::string& name) : NxLoadableModule(name) {}
};

// What a module's "CreateAgent" is: a new agent, or null.
using NxCreateAgentFunc = NxReplicatorInterface* (*)();

class NX_EXPORT NxReplicatorAgentFactory {
 public:
  // A new agent of that name, or null with the loader's code in error. A
  // name that is not a plain identifier (letters, digits, '_') names no
  // module: ERR_NX_COULD_NOT_LOAD_MODULE.
  static NxReplicatorInterface* CreateAgent(const NxString& name, int& error);
  // The module name of an agent name; false for a name that is not a
  // plain identifier.
  static bool ModuleName(const NxString& name, std::string& module);
};

// The module of an agent name, as CreateAgent maps it: 0, or
// ERR_NX_COULD_NOT_LOAD_MODULE for a name that is not a plain identifier
// (module then names nothing).
NX_EXPORT int MapAgentName(const NxString& name, DllNameClass& module);

#endif  // NX_NXCORE_INC_NXREPLAGENT_H_
