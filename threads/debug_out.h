// Debug texts of the threads library. A producer tests the debugger's mask
// bit first and builds the text only when it is set.
#ifndef NX_THREADS_DEBUG_OUT_H_
#define NX_THREADS_DEBUG_OUT_H_

#include "inc/nxsmpio.h"
#include "sys/nxplatform.h"

namespace nxthreads {

// True when the process-wide debugger's mask has the bit.
bool DebugWanted(u32 bit);

// Formats a debug text for the mask and hands it on as a debug event.
void DebugText(u32 mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where debug texts go: the event dispatcher delivers them as debug events
// (type and category from the mask). Replaceable so that the dispatcher
// and tests can take them; returns the previous receiver.
using DebugReceiver = void (*)(u32 mask, const char* text);
DebugReceiver SetDebugReceiver(DebugReceiver receiver);

}  // namespace nxthreads

#endif  // NX_THREADS_DEBUG_OUT_H_
