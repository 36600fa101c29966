#include "typemgr/system_log.h"

#include "inc/tools/nxsyslog.h"

namespace nx_typemgr {

void LogError(const char* text) { NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "%s", text); }

}  // namespace nx_typemgr
