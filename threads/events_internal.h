// What the threads context and the debugger need of the event code.
#ifndef NX_THREADS_EVENTS_INTERNAL_H_
#define NX_THREADS_EVENTS_INTERNAL_H_

#include "sys/nxplatform.h"

class NxEventMessageDispatcher;

namespace nxthreads {

// Registers a new console listener with the dispatcher for the database
// events it shows (category 1 of 0x10005, 0x10006, 0x10007, 0x1000e,
// 0x1000f, 0x10012) and every level of the debug families 0x400 to 0xA00.
void RegisterConsoleListener(NxEventMessageDispatcher* dispatcher);

// Delivers a debug text of the threads library as a debug event of the
// mask through the process-wide dispatcher (the debug receiver of
// threads/debug_out.h).
void DispatchDebugText(u32 mask, const char* text);

}  // namespace nxthreads

#endif  // NX_THREADS_EVENTS_INTERNAL_H_
