// The transport library's exported entries besides the module protocol
// (NxDescribeDll, NxCheckDll): its identity, the host and protocol names,
// and the set-up calls that have nothing to do on this platform.
#ifndef NX_INC_INTERNAL_NXTRANSPORT_H_
#define NX_INC_INTERNAL_NXTRANSPORT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Fills each non-null out-parameter: the compiler text, the compiler
// number, "Karvelo BSD Sockets 12.0.2.229.0 ", the build date
// "Mmm dd yyyy" and the module name.
extern "C" NX_EXPORT void GETNXDRIVERINFO(const char** compiler, u32* compvers,
                                          const char** versionText, const char** date,
                                          const char** moduleName);
// The local host name ("unknown_host" when it cannot be had), read once.
extern "C" NX_EXPORT void GetNxHostname(const char*& text);
// The names of all protocols joined by blanks ("tcp"; "none" without any).
extern "C" NX_EXPORT void GetNxProtocol(const char*& text);
// Nothing to do on this platform.
extern "C" NX_EXPORT void NetWorkInit(int start);
extern "C" NX_EXPORT void SetCritSect();
extern "C" NX_EXPORT void InitializeCommunication();

#endif  // NX_INC_INTERNAL_NXTRANSPORT_H_
