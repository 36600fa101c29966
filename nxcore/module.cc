// The module entries of this library.
#include "inc/nxmodule.h"

NX_DEFINE_MODULE_ENTRIES("KV120Fkn44x64", "Karvelo Core")

#include <string>


namespace {
const char kKernelTitle[] = "Karvelo Core";
// The answer of GetRuntimeVersionInfo: no information.
constexpr int kNoRuntimeVersionInfo = -1;
}  // namespace

extern "C" NX_EXPORT void GetNxVersionNumber(u32& major, u32& minor, u32& release, u32& build) {
  major = NX_VERSION_MAJOR;
  minor = NX_VERSION_MINOR;
  release = NX_VERSION_IFC;
  build = NX_VERSION_BUILD;
}

// Null out-parameters are skipped; the texts stay valid.
extern "C" NX_EXPORT void GetNxVersionInfo(const char** compilerText, u32* compilerNumber,
                                           const char** versionText, const char** buildDate) {
  // Built once; C++ makes the initialisation of a local static thread-safe.
  static const std::string version = std::string(kKernelTitle) + " " NX_VERSION_TEXT " ";
  static const std::string built = [] {
    char text[32];
    return std::string(NxFormatBuildDate(__DATE__, __TIME__, text), 11);
  }();
  if (compilerText != nullptr) *compilerText = NxCompilerText();
  if (compilerNumber != nullptr) *compilerNumber = NX_COMPILER_NUMBER;
  if (versionText != nullptr) *versionText = version.c_str();
  if (buildDate != nullptr) *buildDate = built.c_str();
}

// No run-time library version information exists on this platform.
NX_EXPORT int GetRuntimeVersionInfo(std::string& text) {
  text = "No run-time library version information available";
  return kNoRuntimeVersionInfo;
}
