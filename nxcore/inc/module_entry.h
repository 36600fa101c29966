// Finding an entry of a plug-in module on behalf of the kernel: the module
// is looked up in the root's module manager, registered when it is new and
// loaded, all in one step under the root's section, so that two first uses
// of one name never register two module objects and no other thread
// unloads it meanwhile. The entry is looked up outside the section.
#ifndef NX_NXCORE_INC_MODULE_ENTRY_H_
#define NX_NXCORE_INC_MODULE_ENTRY_H_

#include <string>

#include "inc/nxexport.h"

class NxLoadableModule;

// Module names may come from data (descriptions, configurations, index
// definitions): only a plain identifier (letters, digits, '_') names a
// module, so that nothing outside the module folder and the library search
// path is ever opened.
NX_EXPORT bool NxIsPlainModuleName(const std::string& name);

// Makes the module object registered for a name seen the first time; null
// when no memory is left.
using NxMakeLoadableModule = NxLoadableModule* (*)(const std::string& moduleName);

// 0 and the entry, or the code of the failing step (entry null):
// ERR_NX_NOT_INITIALIZED without a root, ERR_NX_MEMORY, the load's code,
// or ERR_NX_COULD_NOT_GET_ENTRY when the module lacks the entry. `make`
// null registers a plain NxLoadableModule. The module stays loaded.
int NxFindModuleEntry(const char* label, const std::string& moduleName, const char* entryName,
                      void*& entry, NxMakeLoadableModule make = nullptr);

#endif  // NX_NXCORE_INC_MODULE_ENTRY_H_
