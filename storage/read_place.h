// Where a storage file's clusters lie in the block cache, as a reader
// computes it without any of the file's synchronisation.
#ifndef NX_STORAGE_READ_PLACE_H_
#define NX_STORAGE_READ_PLACE_H_

#include "storage/block_cache.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

// A copy of a handle's read place (tbh_t::read_place and read_range),
// taken at one moment, with what a record file adds to it: its header
// clusters and the bytes of a record's first read. A reader that knows
// the records it reads next asks ahead for them by arithmetic alone, with
// no call into the file's layers for each. A copy gone stale (the file
// switched to its backup, or left the cache) names wrong places; asking
// for a wrong place only wastes the fetch, and nothing is ever read
// through it.
//
// A value; not thread-safe to change, safe to read.
struct BlkReadPlace {
  u64 place = 0;   // the handle's read_place: 0 names nothing
  u64 range = 0;   // the handle's read_range
  u32 offset = 0;  // clusters before cluster 1 of the reader's numbering
  u32 bytes = 0;   // the bytes of a first read of a record

  // The block cache's file id and position of the handle's cluster
  // `first`: false when the copy names none (the cache does not serve the
  // first piece, or the cluster lies outside it).
  bool Locate(u32 first, u32& file, u64& position) const {
    if (place == 0) return false;
    const u32 low = static_cast<u32>(range >> 32);
    const u32 high = static_cast<u32>(range);
    if (first == 0 || first < low || (high != TB_NO_LIMIT && first > high)) return false;
    file = static_cast<u32>(place >> 32);
    const unsigned shift = static_cast<unsigned>(place >> 8) & 0x3F;
    position = static_cast<u64>(first - low + 1 + (place & 0xFF)) << shift;
    return true;
  }
  // Asks the processor for the block cache's page slot of record `id`, no
  // lock taken (see sec::BlockCachePrefetch).
  void PrefetchSlot(u32 id) const {
    u32 file = 0;
    u64 position = 0;
    if (id != 0 && Locate(id + offset, file, position)) sec::BlockCachePrefetch(file, position);
  }
  // Some steps later, once the slot is in: the lines of the record's first
  // read in its cached page, under the cache's lock (see
  // sec::BlockCachePrefetchHeld).
  void PrefetchBytes(u32 id) const {
    u32 file = 0;
    u64 position = 0;
    if (id != 0 && bytes != 0 && Locate(id + offset, file, position)) {
      sec::BlockCachePrefetchHeld(file, position, bytes);
    }
  }
};

#endif  // NX_STORAGE_READ_PLACE_H_
