// The process-wide cache of recently read blocks of storage files: pages of
// 4 KiB at aligned file offsets, the oldest unread one going first (a page
// read since it was placed gets a second chance), within one byte bound
// for all files together (global "blockCacheSizeKB", default 32768, that
// is 32 MiB; 0 switches the cache off). The key is
// read at every registration of a file: the bound in force is the one read
// last.
//
// A file is known by the path its virtual handles were opened with; every
// handle of that path in the process shares its pages. The cache is
// write-through and the file stays the truth:
//  - every successful positioned write through a virtual handle of the
//    file copies its bytes into the pages it covers, and drops a short
//    page (the file's last) that it writes beyond;
//  - a failed or torn write, a write at the descriptor's own position, a
//    truncation and a change of size drop the pages from the place they
//    concern (and every page that ends short of 4 KiB, the file's last);
//  - the close of any handle of the file drops all its pages, so that a
//    file reopened after another process (or a replay, a power loss of the
//    fault-injecting file table) changed it is read afresh;
//  - reads are served only for handles whose share mode denies writing to
//    every other opener (the storage files' default), since a write by
//    another process is seen by no one here.
// Storage transactions keep their changes in their own change sets until
// commit, so the file (and this cache) only ever holds committed blocks;
// an abort changes neither. A read that missed fetches its page outside
// the cache's lock and keeps it only when no write to the file came in
// between (the file's write generation), so a racing write is never
// overwritten with older bytes.
//
// Thread-safe: one lock guards every page and file record; it is a leaf
// (nothing else is locked while it is held).
#ifndef NX_STORAGE_BLOCK_CACHE_H_
#define NX_STORAGE_BLOCK_CACHE_H_

#include "inc/internal/nxbks.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

namespace sec {

constexpr u32 kBlockCachePage = 4096;

// Registers one open handle of `path`: the file's id, or 0 when the cache
// is off or the record cannot be had (the handle then reads directly).
u32 BlockCacheOpen(const char* path);
// One handle of the file closed: its pages go, and its record with the
// last handle.
void BlockCacheClose(u32 file);

// Reads `length` bytes at `position` of `fd`, a handle of `file`, through
// the cache. 0, or SEC_ERR_END_OF_FILE when the file ended first, or the
// read's storage code; `got` tells how many bytes arrived.
int BlockCacheRead(u32 file, NxFileHandle fd, u64 position, u8* out, u64 length, u64& got);
// The same read when the cache holds all `length` bytes in one page or in
// two neighbouring ones: copies them and notes each page's look-up as
// BlockCacheRead would. False, with nothing copied or noted, when they
// are not all there (a miss, a page short of them, bytes across more than
// two pages): BlockCacheRead then serves it. A hit needs neither the
// descriptor nor the handle's table.
bool BlockCacheReadHeld(u32 file, u64 position, u8* out, u64 length);
// Asks the processor for the page table's slot of the page holding
// `position` of `file`, with no lock taken and nothing read: a reader that
// knows where its read will go some way ahead of it calls it early, so the
// look-up does not wait for that cache miss. Harmless beside any change of
// the cache (a stale place is only a wasted fetch).
NX_EXPORT void BlockCachePrefetch(u32 file, u64 position);
// The next step of the same reader, once that slot has had time to
// arrive: under the cache's lock, asks the processor for the cache lines
// of the `length` bytes at `position` when the cache holds their page
// (those in that page only). Nothing is copied or counted; a page that is
// not there asks for nothing.
NX_EXPORT void BlockCachePrefetchHeld(u32 file, u64 position, u64 length);
// How many reads (BlockCacheRead, BlockCacheReadHeld, served or not) the
// calling thread has asked of the cache so far. Two answers that differ
// tell a reader that its thread read stored bytes in between; no lock.
NX_EXPORT u64 BlockCacheThreadReads();
// Bytes just written to the file at `position`.
void BlockCacheNoteWrite(u32 file, u64 position, const u8* bytes, u64 length);
// Drops every page of the file that holds bytes at or after `position`,
// and every page shorter than a full one.
void BlockCacheForgetFrom(u32 file, u64 position);

// A record's check of its stored bytes, done once while the bytes stay in
// the cache. A reader arms a note on its thread around the read of a
// record; the cache notes what served the read. When the record came in
// one look-up of one page that a check found sound since the page entered
// the cache (or last took a write), the reader need not check it again;
// after its own good check it marks the page. A page read from the file
// afresh, or written, carries no mark: bytes damaged on the disk are
// checked before anyone uses them. Marks are kept for records starting on
// a 64-byte boundary of a page.
//
// Not thread-safe: a note belongs to the thread that armed it (notes nest:
// the inner one serves while it lives).
class NX_EXPORT BlockCacheCheckNote {
 public:
  BlockCacheCheckNote();
  ~BlockCacheCheckNote();
  BlockCacheCheckNote(const BlockCacheCheckNote&) = delete;
  BlockCacheCheckNote& operator=(const BlockCacheCheckNote&) = delete;

  // Whether everything read since the note was armed is `bytes` bytes that
  // came in one look-up of one cached page marked as checked at their start.
  bool Checked(u64 bytes) const;
  // After a good check of those same `bytes` bytes: marks their page at
  // their start, unless the page went or changed since the read, or the
  // read was not one look-up of them.
  void MarkChecked(u64 bytes) const;

  // The cache's side: one page look-up of `length` bytes at `offset` of the
  // page, or a read it served otherwise (page 0 content serial 0).
  void NoteLookup(u32 file, u64 page, u32 offset, u64 length, u64 serial, bool marked) {
    ++lookups_;
    file_ = file;
    page_ = page;
    offset_ = offset;
    length_ = length;
    serial_ = serial;
    marked_ = marked;
  }

 private:
  BlockCacheCheckNote* outer_;
  u32 lookups_ = 0;
  u32 file_ = 0;
  u32 offset_ = 0;
  bool marked_ = false;
  u64 page_ = 0;
  u64 length_ = 0;
  u64 serial_ = 0;  // the page's content serial at the look-up; 0: none
};

// Drops every cached page of the file opened as `path` (for tests that
// change a file's bytes on the disk behind its open handles, as a damaged
// medium would; the next read goes to the disk).
NX_EXPORT void BlockCacheForgetPath(const char* path);

// The bytes the cache holds now (pages and their bookkeeping), the bound
// in force, and the page look-ups that hit and missed since the start.
struct BlockCacheFigures {
  u64 bytes = 0;
  u64 bound = 0;
  u64 hits = 0;
  u64 misses = 0;
};
NX_EXPORT BlockCacheFigures BlockCacheCurrentFigures();

}  // namespace sec

#endif  // NX_STORAGE_BLOCK_CACHE_H_
