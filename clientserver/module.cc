// The client/server library's module entries and factory exports.
#include <string>

#include "clientserver/comm_factories.h"
#include "inc/internal/nxcomm.h"
#include "inc/nxmodule.h"

namespace {
const char kModuleName[] = "KV120Fhc44x64";
const char kModuleTitle[] = "Karvelo Communication Layer";
}  // namespace

NX_DEFINE_MODULE_ENTRIES(kModuleName, kModuleTitle)

NX_DEFINE_MODULE_INFO(GETNXCOMMINFO, kModuleName, kModuleTitle)

// A new factory on every call; the caller owns it.
extern "C" NX_EXPORT NxConnectionFactory* GetClientCommFactory(const NxString& /*storageType*/) {
  return new (std::nothrow) NxClientCommFactory();
}

extern "C" NX_EXPORT NxConnectionFactory* GetServerCommFactory() {
  return new (std::nothrow) NxServerCommFactory();
}

// The library's own context hook: nothing to start or stop.
extern "C" NX_EXPORT void ___NxNxcommContext(int /*start*/) {}

// 1 starts the transport, 0 ends it.
extern "C" NX_EXPORT int NxInitDll(int init, void* /*argument*/) {
  ___NxCommContext(init);
  return 0;
}
