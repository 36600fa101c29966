// Virtual file handles: small integer handles that stay valid while the
// operating-system descriptor behind them is closed and reopened as needed.
// When the number of open descriptors reaches a limit, the descriptor
// opened longest ago is closed (swapped out) with its position saved and
// reopened (swapped in) with the same mode on its next use. The layer also
// checks sharing between opens of one file inside the process, addresses
// files in clusters of a power-of-two size, and gives files opened with
// MODE_SEQUENTIAL_SCAN a two-segment read cache.
//
// Results are 0 or a count on success and negative storage codes on
// failure; -1 for an invalid handle or when no table exists, unless a
// function says otherwise.
//
// Thread-safe: the table lock guards the table, every swap and the sharing
// check, and a handle in use by a call is never swapped out by another.
// Callers serialise the use of one handle themselves.
#ifndef NX_INC_INTERNAL_NXVIO_H_
#define NX_INC_INTERNAL_NXVIO_H_

#include "inc/internal/nxbks.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxCritSect;

using NxVioHandle = i64;
#define VIO_NILREF (-1)

// State bits of a handle.
#define VIO_STATE_IN_USE 0x1u
#define VIO_STATE_OPEN 0x4u
#define VIO_STATE_NO_INIT 0x8u  // growth only extends the file

NX_EXPORT NxVioHandle vioOpen(const char* path, u32 mode);
NX_EXPORT int vioClose(NxVioHandle handle);
// Puts the handle's file into the process-wide block cache of storage files
// (storage/block_cache.h): its reads are served from recently read pages
// while its share mode denies writing to every other opener. -1 for an
// invalid handle.
NX_EXPORT int vioUseBlockCache(NxVioHandle handle);
// The handle's file id in the block cache while the cache serves its reads
// (as vioUseBlockCache says), else 0. It stays so until the handle closes
// or vioBackup switches its mode.
NX_EXPORT u32 vioBlockCacheFile(NxVioHandle handle);
NX_EXPORT int vioRead(NxVioHandle handle, void* buffer, u32 length);
NX_EXPORT int vioWrite(NxVioHandle handle, const void* buffer, u32 length);
NX_EXPORT i64 vioTell(NxVioHandle handle);
NX_EXPORT int vioXRead(NxVioHandle handle, u32& low, u32& high, void* buffer, u32 length);
NX_EXPORT int vioXWrite(NxVioHandle handle, u32& low, u32& high, const void* buffer, u32 length);
NX_EXPORT i64 vioXLseek(NxVioHandle handle, i32 low, i32* high, int origin);
NX_EXPORT i64 vioXFilesize(NxVioHandle handle, i32* high);
NX_EXPORT int vioXChsize(NxVioHandle handle, u32 low, const i32* high);
// As vioXChsize, but the new space is always written, whatever the handle's
// and the storage-file settings: for a file whose later writes must never
// allocate space (the recovery file, synced on every commit).
NX_EXPORT int vioXChsizeWritten(NxVioHandle handle, u32 low, const i32* high);
NX_EXPORT int vioSetClusterSize(NxVioHandle handle, u32 size);
NX_EXPORT u32 vioCPos(NxVioHandle handle, u32 cluster);
NX_EXPORT int vioCRead(NxVioHandle handle, u32 cluster, void* buffer, u32 count);
NX_EXPORT int vioCWrite(NxVioHandle handle, u32 cluster, const void* buffer, u32 count);
NX_EXPORT u32 vioCFilesize(NxVioHandle handle);
NX_EXPORT int vioCTruncate(NxVioHandle handle, u32 count);
NX_EXPORT int vioCChSize(NxVioHandle handle, u32 count);
NX_EXPORT int vioSyncBuf(NxVioHandle handle);
// Syncs the file only when this process changed it (through any of its
// handles) since the last sync that covered the change; 0 otherwise.
NX_EXPORT int vioSyncBufIfChanged(NxVioHandle handle);
// Starts the writeback of the file when this process changed it since its
// last sync, without waiting (not a sync).
NX_EXPORT void vioStartWritebackIfChanged(NxVioHandle handle);
NX_EXPORT int vioFlush(NxVioHandle handle);
NX_EXPORT int vioBackup(NxVioHandle handle, int switchMode, u32 mode);
NX_EXPORT int vioSetFullInit(NxVioHandle handle, int flag);
NX_EXPORT const char* vioGetFilename(NxVioHandle handle);
NX_EXPORT int vioRelease(int count);
NX_EXPORT u32 vioSetMaxOpenFiles(u32 limit);
NX_EXPORT u32 vioSetInitialFilesDimension(u32 entries);
// Installs the kernel's critical section for the table (null: none) and
// returns the previous one, which stays the caller's. Without an installed
// section the table locks a section of its own, so it is guarded either
// way; the swap waits for the operation that holds the current section.
NX_EXPORT NxCritSect* vioSetCritSect(NxCritSect* section);

#endif  // NX_INC_INTERNAL_NXVIO_H_
