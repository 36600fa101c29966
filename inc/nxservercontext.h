// The database server's context as the kernel and its plug-ins read it:
// its verbosity level, which decides how much a server writes on its
// console, and the protocols it listens on, which the lock files of the
// databases it opens list. The server installs the hook when it starts and removes it when
// it stops; without one the verbosity is 0 (a process that is no server).
//
// Thread-safe: the hooks are process-wide atomics.
#ifndef NX_INC_NXSERVERCONTEXT_H_
#define NX_INC_NXSERVERCONTEXT_H_

#include <array>
#include <string>
#include <vector>

#include "inc/nxexport.h"

using NxServerVerbosityHook = int (*)();

// One way of reaching the database server, as the lock file of a database
// it opened lists it: protocol name, host name, an empty field, service
// name, an empty field.
using NxServerProtocol = std::array<std::string, 5>;
// Fills the list with the server's listening protocols, the last first.
using NxServerProtocolsHook = void (*)(std::vector<NxServerProtocol>& protocols);

// Installs `hook` (null removes it) and answers the previous one.
NX_EXPORT NxServerVerbosityHook NxSetServerVerbosityHook(NxServerVerbosityHook hook);

// The database server's verbosity level; 0 without a hook.
NX_EXPORT int NxServerVerbosity();

// Installs `hook` (null removes it) and answers the previous one.
NX_EXPORT NxServerProtocolsHook NxSetServerProtocolsHook(NxServerProtocolsHook hook);

// The running server's protocols; none without a hook.
NX_EXPORT std::vector<NxServerProtocol> NxServerProtocols();

#endif  // NX_INC_NXSERVERCONTEXT_H_
