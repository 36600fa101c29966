// The sequential read cache of a virtual handle: two segments of one chunk
// each, A just below B, serving scans that run forward or backward through
// a file with one OS read per chunk. Random reads bypass it without
// evicting anything. Not thread-safe: it belongs to one handle, whose use
// its callers serialise.
#ifndef NX_STORAGE_VIO_CACHE_H_
#define NX_STORAGE_VIO_CACHE_H_

#include "inc/internal/nxbks.h"
#include "sys/nxplatform.h"

namespace sec {

struct NxFileCache {
  u8* bufferA;
  u8* bufferB;
  u64 segmentA;  // chunk number held, all ones when empty
  u64 segmentB;
  u32 chunkSize;  // 0: no cache
  u32 validA;     // bytes of each segment the file really held
  u32 validB;
};

#define SEC_NO_SEGMENT (~static_cast<u64>(0))

// Allocates the segments with the configured chunk size; a cache switched
// off by configuration stays without chunks. SEC_ERR_NO_MEMORY when the
// buffers cannot be had.
int SetUpCache(NxFileCache& cache);
void FreeCache(NxFileCache& cache);
// Forgets both segments (truncation, growth, swap-out, a failed write).
void ClearCache(NxFileCache& cache);

// Reads `length` bytes at `position` of `fd` through the cache. 0, or
// SEC_ERR_END_OF_FILE when the file ended first, or the read's storage
// code; `got` tells how many bytes arrived.
int CachedRead(NxFileCache& cache, NxFileHandle fd, u64 position, u8* out, u64 length, u64& got);

// Reads up to `length` bytes at `position` of `fd` straight from the file;
// `got` short of it only at the end of the file. 0 or the read's storage
// code.
int ReadFileAt(NxFileHandle fd, u64 position, u8* out, u64 length, u64& got);

// Copies bytes just written to the file into the cached segments they
// fall in, so that the cache keeps showing the file.
void CacheNoteWrite(NxFileCache& cache, u64 position, const u8* bytes, u64 length);

}  // namespace sec

#endif  // NX_STORAGE_VIO_CACHE_H_
