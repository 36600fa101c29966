// Abort handling: the POSIX signals a server catches or ignores, and the
// registered abort handlers that stop it when such a signal arrives.
//
// The signal handler only records the signal (into a pipe, which is
// async-signal-safe); the library's thread "AbortionHandler" reads the
// record, writes the "Received signal ..." text to the system log and calls
// the registered handlers in order under the section "AbortionHandler",
// stopping at the first non-zero result. Thread-safe.
#ifndef NX_INC_NXABORT_H_
#define NX_INC_NXABORT_H_

#include <signal.h>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class Server;
class NxMainServer;
class NxConfig;
class NxServCons;

// The first signal the abort handling never touches. The C library keeps
// the kernel's real-time signals 32 and 33 for itself, so this is the
// kernel's first real-time signal rather than SIGRTMIN.
#define NxABORT_SIGNAL_LIMIT 32

// Signal sets of the abort handling, as bit masks: bit s is signal s.
using NxSignalSet = u64;
inline bool NxSignalSetHas(NxSignalSet set, int signal) {
  return signal > 0 && signal < 64 && ((set >> signal) & 1u) != 0;
}

// An abort handler: a non-zero result stops the walk of the handlers.
using NxAbortionHandler = int (*)(Server* server, int signal, unsigned int flags);

// What the abort handling uses of the transport's generic server: the state
// word Server adds after its lists, its OnAbortRequest, and the Server part
// of the database server. The transport installs its implementation; until
// then the state word reads 0, OnAbortRequest answers 0 and a database
// server gives no Server.
struct NxServerAbortAccess {
  u32 (*stateWord)(const Server* server);
  int (*onAbortRequest)(Server* server);
  Server* (*asServer)(NxMainServer* server);
};
// Installs the access (null removes it) and returns the previous one.
// REQUIRES: `access` stays alive while installed.
NX_EXPORT const NxServerAbortAccess* NxSetServerAbortAccess(const NxServerAbortAccess* access);

// The name of a signal without "SIG" into buffer (at least 10 bytes): 0,
// or -1 and "<unknown>" for a number without a name.
NX_EXPORT int sig2str(int signal, char* buffer);
// The number of a signal name without "SIG": 0, or -1 for an unknown name.
NX_EXPORT int str2sig(const char* name, int* signal);

// Reads "ignoreSignal" of the section path "servers", "nxserver" (when a
// configuration is given), ignores the signals it names, registers the
// server with NxServerAbortHandler and installs the dispositions. 0, or
// ERR_NX_CFG_SYNTAX when the value could not be read whole (reported on
// the console; the handler is installed all the same). argv is not used.
NX_EXPORT int ConfigureAbortionHandler(NxServCons& console, NxConfig* config, const char** argv,
                                       NxMainServer* server);

// Counts one more user of the abort handling (the first one installs the
// signal handler) and, with a handler, appends it with its server.
NX_EXPORT void NxAddAbortionHandler(NxAbortionHandler handler, Server* server);
// Removes the handler registered with that server and counts one user off.
// The last user releases the list and the section and gives the handled
// signals their default disposition back.
NX_EXPORT void NxRemoveAbortionHandler(NxAbortionHandler handler, Server* server);

// Installs the signal handler for the handled set, ignoring nothing.
NX_EXPORT void SetAbortionHandler();
// For every signal from 1 below NxABORT_SIGNAL_LIMIT outside `never`: an
// ignored signal is ignored, a handled one gets the signal handler (with
// siginfo, the whole handled set blocked while it runs). A disposition that
// cannot be installed ends the process through the assertion.
NX_EXPORT void SetAbortionHandlerWithSigMask(NxSignalSet never, NxSignalSet ignored,
                                             NxSignalSet handled);
// The never-handled set (KILL, STOP, ABRT, CHLD), the candidates and the
// handled set (the candidates below the limit outside the never set).
NX_EXPORT void ConfigureSignalsToBeHandled(NxSignalSet& never, NxSignalSet& candidates,
                                           NxSignalSet& handled);

// Stops the service and passes the server's OnAbortRequest result on;
// returns 0 at once when the server's state word is set and bit 0 of flags
// is set.
NX_EXPORT int NxServerAbortHandler(Server* server, int signal, unsigned int flags);
// Stops the service: 0.
NX_EXPORT int NxServiceAbortHandler(Server* server, int signal, unsigned int flags);

#endif  // NX_INC_NXABORT_H_
