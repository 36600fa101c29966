// Starting and stopping the kernel. Every program calls InitNIXO before any
// other kernel call and DeinitNIXO at the end; the first start builds the
// process-wide machinery, later starts only count, the last stop tears it
// down in reverse order. Threads other than the starting one call
// InitNIXOThread first and DeinitNIXOThread last.
//
// A program makes its first start before it starts other threads that use
// the kernel, and its last stop after they ended; later calls are
// serialised by the root's section.
#ifndef NX_INC_NXINIT_H_
#define NX_INC_NXINIT_H_

#include "inc/nxexport.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "sys/nxplatform.h"

class NxCallbackMgr;
class NxThreadMgr;

// The start count (1 after the first start) or a negative code; a first
// start that fails leaves the kernel not started.
NX_EXPORT int InitNIXO(NxTransactionBehavior behaviour, const NxParameterSet& parameters,
                       unsigned short useAssociations);
NX_EXPORT int InitNIXO(NxTransactionBehavior behaviour, const char* clientName,
                       unsigned short useAssociations);
// On a running kernel: reads the given configuration file into the running
// configuration and counts nothing.
NX_EXPORT int InitNIXOforceConfig(NxTransactionBehavior behaviour,
                                  const NxParameterSet& parameters,
                                  unsigned short useAssociations);
NX_EXPORT int _InitNIXO(NxTransactionBehavior behaviour, const NxParameterSet& parameters,
                        unsigned short useAssociations, unsigned short forceConfig);
// ERR_NX_NOT_INITIALIZED when not started; the remaining count; 0 after the
// tear-down.
NX_EXPORT int DeinitNIXO();
NX_EXPORT int InitNIXOThread();
NX_EXPORT int DeinitNIXOThread();
NX_EXPORT void DestructThreadJob();
NX_EXPORT NxCallbackMgr* GetWatches();

// Process-wide objects and switches set by the start-up; zero until then.
NX_EXPORT extern NxThreadMgr* globalThreadMgr;
NX_EXPORT extern NxCallbackMgr* pWatchs;
NX_EXPORT extern u32 processIsCMS;
NX_EXPORT extern u16 listProcessesVersion0;
NX_EXPORT extern u16 disableNxMgrCSInConcurrentDelete;
NX_EXPORT extern u16 destroyHandleItems;
NX_EXPORT extern u16 usesOldNullValues;
NX_EXPORT extern u16 NxRoot_batchTxnDeepDelete;

#endif  // NX_INC_NXINIT_H_
