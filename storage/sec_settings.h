// The process-wide settings of the storage library's file layers, each read
// from the default configuration on first use and kept for the life of the
// process: a change of the configuration afterwards has no effect. The
// cached values are relaxed atomics; whichever thread reads a key first
// reads the same value.
#ifndef NX_STORAGE_SEC_SETTINGS_H_
#define NX_STORAGE_SEC_SETTINGS_H_

#include "inc/nxexport.h"

namespace sec {

// Global "disableFileSharingProtection" (default false): bksopen takes no
// locks.
bool DisableFileSharingProtection();
// Global "useFDataSync" (default true): syncs use the data-only call.
bool UseFDataSync();
// Global "needFlush" (default false): virtual handles flush before reads.
bool NeedFlush();
// [debug] "access" (default false): RunTimeDebug writes its traces.
bool TraceAccess();
// Global "sequentialFileCacheChunkSizeKB" (default 256; all ones switches
// the sequential cache off). Read at every set-up of a cache.
unsigned SequentialCacheChunkKB();
// Global "blockCacheSizeKB" (default 32768; 0 switches the block cache
// off): the bound of the block cache of storage files. Read at every
// registration of a file with the cache.
int BlockCacheSizeKB();

// The storage-file setting "initializeFile": positive means that growing a
// file writes its new space. The storage-file layer reads the key at every
// open and records it here; 1 until then.
int InitializeFile();
void SetInitializeFile(int value);

// Forgets every cached value so the next use reads the configuration again.
// For tests (of this library and the ones above), which change the
// configuration between cases.
NX_EXPORT void ResetSettingsForTest();

}  // namespace sec

#endif  // NX_STORAGE_SEC_SETTINGS_H_
