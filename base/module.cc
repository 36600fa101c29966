// The base library's module entries and the version rule every module's
// NxCheckDll applies.
#include <cstdio>
#include <cstring>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/tools/nxdynloader.h"

int CheckNxVersionNumber(u32 maj, u32 min, u32 ifc, u32 build, u32 hotfix, int flags) {
  // Major and minor are always compared; flags 0 never pass.
  if (maj != NX_VERSION_MAJOR || flags == 0 || min != NX_VERSION_MINOR) {
    return ERR_NX_INCOMPATIBLE_MODULE;
  }
  if ((flags & CHECK_VERSION_IFC) && ifc != NX_VERSION_IFC &&
      !(flags & CHECK_VERSION_SUPPRESS_IFC)) {
    return ERR_NX_INCOMPATIBLE_MODULE;
  }
  if ((flags & CHECK_VERSION_BUILD) && build != NX_VERSION_BUILD &&
      !(flags & CHECK_VERSION_SUPPRESS_BUILD)) {
    return ERR_NX_INCOMPATIBLE_MODULE;
  }
  if ((flags & CHECK_VERSION_HF) && hotfix != NX_VERSION_HOTFIX &&
      !(flags & CHECK_VERSION_SUPPRESS_HF)) {
    return ERR_NX_INCOMPATIBLE_MODULE;
  }
  return 0;
}

const char* NxFormatBuildDate(const char* date, const char* time, char* out) {
  // __DATE__ is "Mmm dd yyyy" with a blank in place of a leading zero.
  std::snprintf(out, 21, "%.11s %.8s", date, time);
  if (out[4] == ' ') out[4] = '0';
  return out;
}

const char* NxCompilerText() {
#define NX_STR2(x) #x
#define NX_STR(x) NX_STR2(x)
  return "GNU C++ " NX_STR(__GNUC__) "." NX_STR(__GNUC_MINOR__) " x86_64 Linux";
#undef NX_STR
#undef NX_STR2
}

namespace {
const char kModuleName[] = "KV120Fbs44x64";
const char kModuleTitle[] = "Karvelo Basic Algorithms";
}  // namespace

NX_DEFINE_MODULE_ENTRIES(kModuleName, kModuleTitle)

// The base library's identity for the Java libraries.
NX_DEFINE_MODULE_INFO(GETNXBASICSINFO, kModuleName, kModuleTitle)

// The library's context hook: the kernel calls it with 1 at start-up and 0
// at shut-down. There is nothing to do on this platform.
extern "C" NX_EXPORT void ___NxBasicsContext(int /*start*/) {}
