// Out-of-memory handling.
//
// Every allocation failure in the system calls the installed handler with
// the byte count that failed before the failing operation returns its code.
// The default handler reports the failure and ends the process; an
// application that wants failure codes installs a handler that returns. No
// library of the system installs one.
#ifndef NX_INC_TOOLS_NXMEMORY_H_
#define NX_INC_TOOLS_NXMEMORY_H_

#include <new>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Result of mmResize and mmFarResize when the allocation failed.
#define NX_MM_RESIZE_FAILED (-1)

// Answer of NixoCheckMemory: no memory check on this platform.
#define NX_MM_NO_MEMORY_CHECK (-1)

using NxMemoryHandler = int (*)(unsigned long size);

// Installs handler and returns the previous one. Thread-safe.
NX_EXPORT NxMemoryHandler mmNxSetHandler(NxMemoryHandler handler);

// Calls the installed handler with size and returns its result.
NX_EXPORT int NxCallMemoryHandler(unsigned long size);

// The default handler: reports "Karvelo runs out of memory." with the size
// to standard error, the system log and the message box, then ends the
// process.
NX_EXPORT int mmNxMemExcHdl(unsigned long size);

// Size 0 frees *block and sets it to null (0, also when it was null);
// otherwise allocates (null block) or resizes keeping the contents. On
// failure the handler is called with size and NX_MM_RESIZE_FAILED returned;
// the old block (or null) stays in place.
NX_EXPORT int mmResize(void** block, unsigned long size);
NX_EXPORT int mmFarResize(void** block, unsigned long size);

// Installs handler as the allocation operator's new-handler, or
// NxNewHandler when handler is null; returns the previous new-handler.
NX_EXPORT std::new_handler NxSetOurNewHandler(std::new_handler handler);

// The new-handler: reports with the platform error number at the time.
NX_EXPORT void NxNewHandler();

// Reports "Karvelo runs out of memory." with the error number and its text
// to standard error, the system log and the message box, then ends the
// process.
[[noreturn]] NX_EXPORT void NxCallMemoryHandlerWithErrno(int error);

// A memory-check hook: NX_MM_NO_MEMORY_CHECK on this platform.
NX_EXPORT int NixoCheckMemory();

#endif  // NX_INC_TOOLS_NXMEMORY_H_
