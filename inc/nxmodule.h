// The module protocol: every library of the system is a module that answers
// NxDescribeDll (what it is) and NxCheckDll (whether its version fits the
// base library that is actually loaded).
#ifndef NX_INC_NXMODULE_H_
#define NX_INC_NXMODULE_H_

#include "inc/nxexport.h"
#include "inc/nxversion.h"
#include "sys/nxplatform.h"

// Flag bits of CheckNxVersionNumber and NxCheckDll.
enum : int {
  CHECK_VERSION_MIN = 0x1,
  CHECK_VERSION_IFC = 0x2,
  CHECK_VERSION_BUILD = 0x4,
  CHECK_VERSION_HF = 0x8,
  CHECK_VERSION_SUPPRESS_IFC = 0x10000000,
  CHECK_VERSION_SUPPRESS_BUILD = 0x20000000,
  CHECK_VERSION_SUPPRESS_HF = 0x40000000,
};

// Compares a module's version with the base library's own: 0, or
// ERR_NX_INCOMPATIBLE_MODULE (-5004).
NX_EXPORT int CheckNxVersionNumber(u32 maj, u32 min, u32 ifc, u32 build, u32 hotfix, int flags);

// Turns the compiler's __DATE__ and __TIME__ ("Mmm dd yyyy" with a blank
// for a one-digit day, "hh:mm:ss") into the description's date form
// "Mmm dd yyyy hh:mm:ss". Writes into `out` (at least 21 bytes), returns it.
NX_EXPORT const char* NxFormatBuildDate(const char* date, const char* time, char* out);

// The compiler text that every module reports.
NX_EXPORT const char* NxCompilerText();

// Signatures of the two entries every module exports, for GetEntryPoint.
using NxDescribeDllFunc = const char* (*)(u32& maj, u32& min, u32& ifc, u32& build, u32& hotfix,
                                          const char*& orgDllName, const char*& date,
                                          const char*& buildId, int& compvers,
                                          const char*& compiler, const char*& compilerflags);
using NxCheckDllFunc = int (*)(int flags);

// Defines the module's NxDescribeDll and NxCheckDll. Use once per module,
// at namespace scope, with the module's reported name and title.
#define NX_DEFINE_MODULE_ENTRIES(module_name, title)                                       \
  extern "C" NX_EXPORT const char* NxDescribeDll(                                          \
      u32& maj, u32& min, u32& ifc, u32& build, u32& hotfix, const char*& orgDllName,      \
      const char*& date, const char*& buildId, int& compvers, const char*& compiler,       \
      const char*& compilerflags) {                                                        \
    static char build_date[32];                                                            \
    maj = NX_VERSION_MAJOR;                                                                \
    min = NX_VERSION_MINOR;                                                                \
    ifc = NX_VERSION_IFC;                                                                  \
    build = NX_VERSION_BUILD;                                                              \
    hotfix = NX_VERSION_HOTFIX;                                                            \
    orgDllName = module_name;                                                              \
    date = NxFormatBuildDate(__DATE__, __TIME__, build_date);                              \
    buildId = "unknown";                                                                   \
    compvers = NX_COMPILER_NUMBER;                                                         \
    compiler = NxCompilerText();                                                           \
    compilerflags = "";                                                                    \
    return title;                                                                          \
  }                                                                                        \
  extern "C" NX_EXPORT int NxCheckDll(int flags) {                                         \
    return CheckNxVersionNumber(NX_VERSION_MAJOR, NX_VERSION_MINOR, NX_VERSION_IFC,        \
                                NX_VERSION_BUILD, NX_VERSION_HOTFIX, flags | 3);           \
  }

// Defines a library's identity entry `entry` (GETNXBASICSINFO,
// GETNXSMPINFO): it fills each non-null out-parameter with the compiler
// text, the compiler number, "<title> 12.0.2.229.0 ", the build date
// "Mmm dd yyyy" and the module name. The texts are built once (a local
// static's initialisation is thread-safe) and stay valid. Needs <string>.
#define NX_DEFINE_MODULE_INFO(entry, module_name, title)                                    \
  extern "C" NX_EXPORT void entry(const char** compiler, u32* compvers,                     \
                                  const char** versionText, const char** date,              \
                                  const char** moduleName) {                                \
    static const std::string version = std::string(title) + " " NX_VERSION_TEXT " ";        \
    static const std::string built = [] {                                                   \
      char text[32];                                                                        \
      return std::string(NxFormatBuildDate(__DATE__, __TIME__, text), 11);                  \
    }();                                                                                    \
    if (compiler != nullptr) *compiler = NxCompilerText();                                  \
    if (compvers != nullptr) *compvers = NX_COMPILER_NUMBER;                                \
    if (versionText != nullptr) *versionText = version.c_str();                             \
    if (date != nullptr) *date = built.c_str();                                             \
    if (moduleName != nullptr) *moduleName = module_name;                                   \
  }

#endif  // NX_INC_NXMODULE_H_
