// The module entries of this library.
#include <string>

#include "inc/nxmodule.h"
#include "inc/nxthread.h"
#include "inc/nxversion.h"

namespace {
const char kModuleName[] = "KV120Fex44x64";
const char kModuleTitle[] = "Karvelo Extended Algorithms";
}  // namespace

NX_DEFINE_MODULE_ENTRIES(kModuleName, kModuleTitle)

NX_DEFINE_MODULE_INFO(GETNXSMPINFO, kModuleName, kModuleTitle)
