// The storage library's report paths.
#include "storage/sec_log.h"

#include <cstdarg>
#include <cstdio>

#include "inc/tools/nxmsgbox.h"
#include "inc/tools/nxsyslog.h"

namespace sec {

// Turns failures into permanent system log entries and hands finished trace lines to the message
// box; both pass their text through "%s", so percent signs in it are not expanded again.
void LogError(const char* format, ...) {
  char text[NX_SYSLOG_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "%s", text);
}

void TraceOut(const char* text) {
  (void)NxMessage()->Box(nullptr, 0, "%s", text);
}

}  // namespace sec
