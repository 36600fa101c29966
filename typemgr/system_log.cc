#include "typemgr/system_log.h"

#if __has_include("inc/tools/nxsyslog.h")
#include "inc/tools/nxsyslog.h"
#define NX_TYPEMGR_HAS_SYSLOG 1
#endif

namespace nx_typemgr {

namespace {
constexpr int kErrorLevel = 4;
}

void LogError(const char* text) {
#ifdef NX_TYPEMGR_HAS_SYSLOG
  NxSystemLog()->LogPermanent(kErrorLevel, "%s", text);
#else
  (void)text;
  (void)kErrorLevel;
#endif
}

}  // namespace nx_typemgr
