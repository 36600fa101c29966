// The threads library's reporting door. Until the base library's system
// log, message box, assertion, configuration hook and memory handler are
// in place, these forward to the minimal stand-ins below.
// PENDING(base): forward to NxSystemLog, NxMessage, NIXO_assert,
// NxConfigGetInt, DefaultConfig, NxCallMemoryHandler, GetConsole/Console.
#include "threads/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace nxthreads {
namespace {
std::atomic<smp_io*> g_console{nullptr};
}  // namespace

void Log(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "log(%d): %s\n", level, text);
}

u32 Box(u32 flags, const char* format, ...) {
  (void)flags;
  (void)format;
  return kBoxCancel;  // this platform shows no box and answers cancel
}

void AssertFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "Assertion '%s' failed.\nFile '%s' \nLine %d \n", expression, file, line);
  std::abort();
}

int ConfigGetInt(const char* key, int& value, const char** sections) {
  (void)key;
  (void)value;
  (void)sections;
  return ERR_NX_CFG_NOT_FOUND;
}

bool HasConfig() { return false; }

int CallMemoryHandler(unsigned long size) {
  (void)size;
  return 0;
}

smp_io* GetConsoleStream() { return g_console.load(std::memory_order_acquire); }

smp_io* SetConsoleStream(smp_io* stream) {
  return g_console.exchange(stream, std::memory_order_acq_rel);
}

}  // namespace nxthreads
