// The holder of the process-wide console stream. The stream class lives in
// the threads library, which installs its console at start-up; at shut-down
// it destroys that console and installs one that lasts as long as the
// process, so a console once installed stays valid to write to.
#ifndef NX_INC_TOOLS_NXCONSOLE_H_
#define NX_INC_TOOLS_NXCONSOLE_H_

#include "inc/nxexport.h"

class smp_io;

// The installed console stream; null until one is installed.
NX_EXPORT smp_io* GetConsole();

// With a stream: installs it and answers the previous one. With null:
// answers the current one and changes nothing.
NX_EXPORT smp_io* Console(smp_io* stream);

#endif  // NX_INC_TOOLS_NXCONSOLE_H_
