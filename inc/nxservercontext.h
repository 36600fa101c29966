// The database server's context as the kernel and its plug-ins read it:
// its verbosity level, which decides how much a server writes on its
// console. The server installs the hook when it starts and removes it when
// it stops; without one the verbosity is 0 (a process that is no server).
//
// Thread-safe: the hook is a process-wide atomic.
#ifndef NX_INC_NXSERVERCONTEXT_H_
#define NX_INC_NXSERVERCONTEXT_H_

#include "inc/nxexport.h"

using NxServerVerbosityHook = int (*)();

// Installs `hook` (null removes it) and answers the previous one.
NX_EXPORT NxServerVerbosityHook NxSetServerVerbosityHook(NxServerVerbosityHook hook);

// The database server's verbosity level; 0 without a hook.
NX_EXPORT int NxServerVerbosity();

#endif  // NX_INC_NXSERVERCONTEXT_H_
