// The module entries of this library.
#include <cstdio>

#include "inc/nxlngcxt.h"
#include "inc/nxmodule.h"

#define NX_I18N_MODULE_NAME "KV120Fin44x64"
#define NX_I18N_TITLE "Karvelo Internationalization"

NX_DEFINE_MODULE_ENTRIES(NX_I18N_MODULE_NAME, NX_I18N_TITLE)

void GetNxI18nInfo(const char** compiler, u32* compilerNumber, const char** versionText,
                   const char** date, const char** moduleName) {
  // Both buffers are static, so the pointers handed out stay valid after the return; each further
  // call writes the same text again.
  static char version[256];
  // Eleven characters of date and the terminating zero.
  static char buildDate[12];
  // Each out parameter is optional and is skipped when null.
  if (compiler) *compiler = NxCompilerText();
  if (compilerNumber) *compilerNumber = NX_COMPILER_NUMBER;
  if (versionText) {
    std::snprintf(version, sizeof(version), "%s %s ", NX_I18N_TITLE, NX_VERSION_TEXT);
    *versionText = version;
  }
  if (date) {
    // The build date without its time: "Mmm dd yyyy".
    char full[32];
    // The precision of 11 cuts the text off right after the year.
    std::snprintf(buildDate, sizeof(buildDate), "%.11s", NxFormatBuildDate(__DATE__, __TIME__, full));
    *date = buildDate;
  }
  if (moduleName) *moduleName = NX_I18N_MODULE_NAME;
}
