// A test module holding the in-memory index service, loaded by module name
// through an index-service module.
#include "inc/nxexport.h"
#include "inc/nxmodule.h"
#include "nxcore/test/objlayout/memory_index_service.h"

extern "C" NX_EXPORT int NxCheckDll(int flags) {
  return CheckNxVersionNumber(NX_VERSION_MAJOR, NX_VERSION_MINOR, NX_VERSION_IFC, NX_VERSION_BUILD,
                              NX_VERSION_HOTFIX, flags | 3);
}

extern "C" NX_EXPORT NxIndexService* GetService(int) { return new nxtest::MemoryIndexService; }

extern "C" NX_EXPORT void UngetService(NxIndexService* service) { delete service; }
