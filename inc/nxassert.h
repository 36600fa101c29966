// The assertion failure path of every library: a broken internal invariant
// is reported to the system log and ends the process with a core dump.
// Assertions answer broken invariants, never bad input.
#ifndef NX_INC_NXASSERT_H_
#define NX_INC_NXASSERT_H_

#include "inc/nxexport.h"

// Called by NIXO_assert before anything else, so that a server can shut
// down or record its state first.
using NxFatalErrorCallback = void (*)(const char* expression, const char* file, int line);

// Installs `callback` (null removes it) and answers the previous one.
// Set during start-up, before other threads run.
NX_EXPORT NxFatalErrorCallback SetFatalErrorCallback(NxFatalErrorCallback callback);
NX_EXPORT NxFatalErrorCallback GetFatalErrorCallback();

// Runs the fatal-error callback, writes
//   "Assertion '<expression>' failed.\nFile '<file>' \nLine <line> \n"
//   "dumping core at <working directory>\n"
// verbatim to the system log at error level and aborts through the
// platform's assertion failure. Never returns.
[[noreturn]] NX_EXPORT void NIXO_assert(const char* expression, const char* file, int line);

// Checks `condition`; a false one ends the process through NIXO_assert.
#define NX_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : NIXO_assert(#condition, __FILE__, __LINE__))

#endif  // NX_INC_NXASSERT_H_
