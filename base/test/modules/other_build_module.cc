// A test module that reports being built for another build and hotfix
// (12.0.2.230.1): the base library that is loaded judges it.
#include "inc/nxmodule.h"

extern "C" NX_EXPORT const char* NxDescribeDll(u32& maj, u32& min, u32& ifc, u32& build,
                                               u32& hotfix, const char*& orgDllName,
                                               const char*& date, const char*& buildId,
                                               int& compvers, const char*& compiler,
                                               const char*& compilerflags) {
  maj = 12;
  min = 0;
  ifc = 2;
  build = 230;
  hotfix = 1;
  orgDllName = "KV120Fzo44x64";
  date = "Jan 01 2020 00:00:00";
  buildId = "unknown";
  compvers = NX_COMPILER_NUMBER;
  compiler = NxCompilerText();
  compilerflags = "";
  return "Karvelo Loader Test Module of Build 230";
}

extern "C" NX_EXPORT int NxCheckDll(int flags) {
  return CheckNxVersionNumber(12, 0, 2, 230, 1, flags | 3);
}
