// The sequential read cache of virtual handles.
#include "storage/vio_cache.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "storage/sec_settings.h"

namespace sec {
namespace {

// Serves positioned file reads from two chunk-sized buffers, so that a scan in either direction
// costs one load per chunk. CachedRead cuts a request at chunk borders, finds or loads the segment
// for each piece and copies from it; LoadSegment and the uncached path both end in ReadFileAt. A
// held segment is not compared with the file again, so a writer has to pass its bytes to
// CacheNoteWrite or drop the segments with ClearCache. A chunkSize of 0 switches caching off for
// reads and write notes alike.
constexpr unsigned kCacheOff = 0xFFFFFFFFu;
constexpr u32 kKiB = 1024;
// Largest single OS read.
constexpr u64 kMaxRead = 0x40000000u;

}  // namespace

int ReadFileAt(NxFileHandle fd, u64 position, u8* out, u64 length, u64& got) {
  got = 0;
  while (got < length) {
    u64 at = position + got;
    i32 high = static_cast<i32>(at >> 32);
    u64 rest = length - got;
    // The cap also keeps the count within a positive int, leaving negative results free to mean
    // failure. A length of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    u32 part = static_cast<u32>(rest > kMaxRead ? kMaxRead : rest);
    int n = bksXread(fd, static_cast<u32>(at), &high, out + got, part);
    if (n < 0) return BsErr(nullptr);
    got += static_cast<u64>(n);
    // A regular file answers short only at its end.
    if (static_cast<u32>(n) < part) break;
  }
  return 0;
}

namespace {

int DirectRead(NxFileHandle fd, u64 position, u8* out, u64 length, u64& got) {
  int rc = ReadFileAt(fd, position, out, length, got);
  if (rc < 0) return rc;
  // Turns a short read into an error; got still tells how much arrived.
  return got < length ? SEC_ERR_END_OF_FILE : 0;
}

int LoadSegment(const NxFileCache& cache, NxFileHandle fd, u64 segment, u8* buffer,
                u64& segment_out, u32& valid_out) {
  u64 got = 0;
  // Emptied before the read, so a failed load cannot leave the old segment number on overwritten
  // bytes.
  segment_out = SEC_NO_SEGMENT;
  valid_out = 0;
  int rc = ReadFileAt(fd, segment * cache.chunkSize, buffer, cache.chunkSize, got);
  if (rc < 0) return rc;
  segment_out = segment;
  // May be 0 for a segment past the end of the file; it still counts as held, and CachedRead then
  // reports the end.
  valid_out = static_cast<u32>(got);
  return 0;
}

void NoteInto(u8* buffer, u64 segment, u32& valid, u32 chunk, u64 position, const u8* bytes,
              u64 length) {
  if (segment == SEC_NO_SEGMENT) return;
  u64 start = segment * chunk;
  u64 end = start + chunk;
  u64 from = position > start ? position : start;
  u64 to = position + length < end ? position + length : end;
  if (from >= to) return;
  // With 4096-byte chunks, segment 2 starts at 8192. A write of 100 bytes at 12200 gives offset
  // 4008 and stop 4096: 88 bytes land here, the other 12 belong to segment 3.
  u32 offset = static_cast<u32>(from - start);
  u32 stop = static_cast<u32>(to - start);
  // Bytes between the old end and the write are the file's zeros now.
  if (offset > valid) std::memset(buffer + valid, 0, offset - valid);
  std::memcpy(buffer + offset, bytes + (from - position), stop - offset);
  if (stop > valid) valid = stop;
}

}  // namespace

int SetUpCache(NxFileCache& cache) {
  ClearCache(cache);
  cache.chunkSize = 0;
  unsigned kb = SequentialCacheChunkKB();
  // 4194303 is the largest size accepted; 4194304 KiB would wrap to 0 in 32 bits.
  if (kb == kCacheOff || kb == 0 || kb > kCacheOff / kKiB) return 0;
  u32 chunk = kb * kKiB;
  cache.bufferA = static_cast<u8*>(std::malloc(chunk));
  cache.bufferB = static_cast<u8*>(std::malloc(chunk));
  if (cache.bufferA == nullptr || cache.bufferB == nullptr) {
    FreeCache(cache);
    return SEC_ERR_NO_MEMORY;
  }
  // Set last, so a nonzero size implies both buffers exist.
  cache.chunkSize = chunk;
  return 0;
}

void FreeCache(NxFileCache& cache) {
  std::free(cache.bufferA);
  std::free(cache.bufferB);
  cache.bufferA = cache.bufferB = nullptr;
  cache.chunkSize = 0;
  ClearCache(cache);
}

void ClearCache(NxFileCache& cache) {
  cache.segmentA = cache.segmentB = SEC_NO_SEGMENT;
  cache.validA = cache.validB = 0;
}

int CachedRead(NxFileCache& cache, NxFileHandle fd, u64 position, u8* out, u64 length,
               u64& got) {
  got = 0;
  if (cache.chunkSize == 0) return DirectRead(fd, position, out, length, got);
  const u32 chunk = cache.chunkSize;
  while (got < length) {
    u64 at = position + got;
    u64 segment = at / chunk;
    u32 offset = static_cast<u32>(at % chunk);
    int rc = 0;
    if (segment == cache.segmentB || segment == cache.segmentA) {
      // Present.
    } else if (cache.segmentB == SEC_NO_SEGMENT) {
      rc = LoadSegment(cache, fd, segment, cache.bufferB, cache.segmentB, cache.validB);
    } else if (cache.segmentA == SEC_NO_SEGMENT && segment + 1 == cache.segmentB) {
      rc = LoadSegment(cache, fd, segment, cache.bufferA, cache.segmentA, cache.validA);
    } else if (segment == cache.segmentB + 1) {
      // Forward: B moves down to A, the new segment becomes B.
      std::swap(cache.bufferA, cache.bufferB);
      cache.segmentA = cache.segmentB;
      cache.validA = cache.validB;
      rc = LoadSegment(cache, fd, segment, cache.bufferB, cache.segmentB, cache.validB);
    } else if (cache.segmentA != SEC_NO_SEGMENT && segment + 1 == cache.segmentA) {
      // Backward: A moves up to B, the new segment becomes A.
      std::swap(cache.bufferA, cache.bufferB);
      cache.segmentB = cache.segmentA;
      cache.validB = cache.validA;
      rc = LoadSegment(cache, fd, segment, cache.bufferA, cache.segmentA, cache.validA);
    } else {
      // Not a scan: the whole request goes to the file, the cache stays.
      return DirectRead(fd, position, out, length, got);
    }
    if (rc < 0) return rc;
    bool in_b = segment == cache.segmentB;
    const u8* data = in_b ? cache.bufferB : cache.bufferA;
    u32 valid = in_b ? cache.validB : cache.validA;
    // With 1000 valid bytes, 200 wanted at offset 900 yield 100; the next round stops here with
    // got at 100.
    if (offset >= valid) return SEC_ERR_END_OF_FILE;
    u64 n = valid - offset;
    if (n > length - got) n = length - got;
    std::memcpy(out + got, data + offset, n);
    got += n;
  }
  return 0;
}

void CacheNoteWrite(NxFileCache& cache, u64 position, const u8* bytes, u64 length) {
  if (cache.chunkSize == 0) return;
  NoteInto(cache.bufferA, cache.segmentA, cache.validA, cache.chunkSize, position, bytes, length);
  NoteInto(cache.bufferB, cache.segmentB, cache.validB, cache.chunkSize, position, bytes, length);
}

}  // namespace sec
