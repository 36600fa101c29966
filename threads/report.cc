// The threads library's reporting door: forwards to the base library.
#include "threads/report.h"

#include <cstdarg>
#include <cstdio>

#include "inc/nxassert.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxmsgbox.h"

namespace nxthreads {

// Text longer than NX_SYSLOG_MAX_TEXT characters is cut by vsnprintf, which still ends it with a
// null byte.
void Log(int level, const char* format, ...) {
  char text[NX_SYSLOG_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes in as an argument of "%s", so a percent sign that came from a caller's
  // value is not read as a format again.
  NxSystemLog()->LogPermanent(level, "%s", text);
}

// The text is limited to 4095 characters; the answer is passed back unchanged, for BoxAsksToEnd or
// the caller to judge.
u32 Box(u32 flags, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return NxMessage()->Box(nullptr, flags, "%s", text);
}

void AssertFailed(const char* expression, const char* file, int line) {
  NIXO_assert(expression, file, line);
}

int ConfigGetInt(const char* key, int& value, const char** sections) {
  return NxConfigGetInt(key, value, sections);
}

bool HasConfig() { return DefaultConfig(NX_CONFIG_QUERY) != nullptr; }

int CallMemoryHandler(unsigned long size) { return NxCallMemoryHandler(size); }

smp_io* GetConsoleStream() { return GetConsole(); }

smp_io* SetConsoleStream(smp_io* stream) { return Console(stream); }

}  // namespace nxthreads
