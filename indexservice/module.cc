// The index service plug-in's entries: the module protocol (no NxInitDll:
// the loader takes its absence as success), the service factory and its
// release, and the module's identity.
#include <string>

#include "inc/nxmodule.h"
#include "indexservice/service.h"

NX_DEFINE_MODULE_ENTRIES("KV120Fix44x64", "Karvelo DOZ Index Service")
NX_DEFINE_MODULE_INFO(GetNxDOZIndexServiceInfo, "KV120Fix44x64", "Karvelo DOZ Index Service")

// A new service without a session; the word is not used. The caller hands
// the service back through UngetService.
extern "C" NX_EXPORT NxIndexService* GetService(int) { return new NxBPlusTreeIndexService(); }

// Destroys the service, closing its session first; null does nothing.
extern "C" NX_EXPORT void UngetService(NxIndexService* service) { delete service; }

extern "C" NX_EXPORT void ___NxDOZIndexContext(int) {}
