// The base library's one door to the real-time clock, for the clock
// functions and the timers. Private to the base library; tests install a
// clock of their own.
#ifndef NX_BASE_CLOCK_SOURCE_H_
#define NX_BASE_CLOCK_SOURCE_H_

#include <ctime>

#include "inc/nxexport.h"

using NxRealtimeClock = void (*)(timespec* now);

// The current real time (seconds and nanoseconds since the epoch).
void NxClockNow(timespec* now);

// Installs a clock (null: the platform's CLOCK_REALTIME) and returns the
// previous one. For tests, also of the libraries above (exported for them).
NX_EXPORT NxRealtimeClock NxSetRealtimeClock(NxRealtimeClock clock);

#endif  // NX_BASE_CLOCK_SOURCE_H_
