/*
 * Both reports go to the system log at error level under a fixed format, so a percent sign in the
 * caller's text prints unchanged.
 */
#include "typemgr/system_log.h"

#include "inc/tools/nxsyslog.h"

namespace nx_typemgr {

void LogError(const char* text) { NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "%s", text); }

void LogAssertion(const char* expression, const char* file, int line) {
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "Assertion '%s' failed.\nFile '%s' \nLine %d \n",
                              expression, file, line);
}

}  // namespace nx_typemgr
