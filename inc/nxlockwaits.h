// The threads of the process that wait for a database's lock.
#ifndef NX_INC_NXLOCKWAITS_H_
#define NX_INC_NXLOCKWAITS_H_

#include "inc/nxexport.h"

// The threads waiting now for the reader/writer lock of any database,
// readers and writers, as the database locks count them. A commit that
// they wait for does not sync its log under its locks (NxDeferredLogSync).
// Any thread.
NX_EXPORT int NxLockWaitingThreads();
// For the locks: a thread begins (+1) or ends (-1) a wait.
NX_EXPORT void NxCountLockWaiting(int threads);

#endif  // NX_INC_NXLOCKWAITS_H_
