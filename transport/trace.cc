/*
 * Turns a printf-style trace into a debug event for the process-wide dispatcher; callers need no
 * check of their own, as nothing is formatted while the bit is unset.
 */
#include "transport/trace.h"

#include <cstdarg>
#include <cstdio>

#include "inc/nxevent.h"
#include "inc/nxsmpio.h"

namespace nxtransport {

bool TraceWanted(u32 bit) {
  smp_debug* debugger = GetDebugger();
  return debugger != nullptr && debugger->Has(bit);
}

void Trace(u32 bit, const char* format, ...) {
  if (!TraceWanted(bit)) return;
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (dispatcher == nullptr) return;
  char text[NxSIMPLE_EVENT_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  // Longer text is cut; vsnprintf still ends it with a zero.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  NxSimpleEvent event(static_cast<int>(bit), NxDebugEventCategory(bit), NxDebugEventType(bit));
  event << text;
  dispatcher->Dispatch(&event);
}

}  // namespace nxtransport
