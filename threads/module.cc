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

void GETNXSMPINFO(const char** compiler, u32* compvers, const char** versionText,
                  const char** date, const char** moduleName) {
  // Built once; C++ makes the initialisation of a local static thread-safe.
  static const std::string version = std::string(kModuleTitle) + " " NX_VERSION_TEXT " ";
  static const std::string built = [] {
    char text[32];
    return std::string(NxFormatBuildDate(__DATE__, __TIME__, text), 11);
  }();
  if (compiler != nullptr) *compiler = NxCompilerText();
  if (compvers != nullptr) *compvers = NX_COMPILER_NUMBER;
  if (versionText != nullptr) *versionText = version.c_str();
  if (date != nullptr) *date = built.c_str();
  if (moduleName != nullptr) *moduleName = kModuleName;
}
