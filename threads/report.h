// The threads library's door to the base library's reporting and
// process-wide hooks: the system log, the message box, the assertion, the
// configuration look-up, the out-of-memory handler and the console holder.
#ifndef NX_THREADS_REPORT_H_
#define NX_THREADS_REPORT_H_

#include "inc/nxerror.h"
#include "inc/tools/nxsyslog.h"
#include "sys/nxplatform.h"

class smp_io;

namespace nxthreads {

// System log levels.
constexpr int kLogInfo = NX_SYSLOG_INFO;
constexpr int kLogWarning = NX_SYSLOG_WARNING;
constexpr int kLogError = NX_SYSLOG_ERROR;

// Message box flags and answers.
constexpr u32 kBoxStop = 0x10000001u;   // error icon, OK/cancel
constexpr u32 kBoxPlain = 0u;
constexpr u32 kBoxCancel = 0x80000000u;  // the answer callers treat as cancel
constexpr u32 kBoxNotShown = 0x40000000u;

// Writes the formatted text to the system log at the given level.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Shows the formatted text in the message box and returns its answer.
u32 Box(u32 flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when a message box answer asks to end the process.
inline bool BoxAsksToEnd(u32 answer) { return answer == kBoxCancel || answer == kBoxNotShown; }

// Ends the process through the system's assertion path.
[[noreturn]] void AssertFailed(const char* expression, const char* file, int line);

// Reads an integer key of the default configuration; ERR_NX_CFG_NOT_FOUND
// (value unchanged) without a configuration or without the key.
int ConfigGetInt(const char* key, int& value, const char** sections);

// True when a default configuration is installed.
bool HasConfig();

// Calls the out-of-memory handler with the size that failed.
int CallMemoryHandler(unsigned long size);

// The console stream holder of the base library.
smp_io* GetConsoleStream();
smp_io* SetConsoleStream(smp_io* stream);

}  // namespace nxthreads

// Asserts `cond`; the expression text is the one reported.
#define NX_THREADS_ASSERT(cond, text)                              \
  do {                                                             \
    if (!(cond)) ::nxthreads::AssertFailed(text, __FILE__, __LINE__); \
  } while (0)

#endif  // NX_THREADS_REPORT_H_
