// Inner forms of the block file's record calls (the public forms in
// inc/internal/nxblkrec.h add record encryption) and the helpers that the
// step, the analysis and the maintenance share. Not thread-safe; callers
// hold the file's synchronisation.
#ifndef NX_STORAGE_BLK_RECORD_H_
#define NX_STORAGE_BLK_RECORD_H_

#include "inc/internal/nxblkrec.h"
#include "storage/blk_handle.h"

struct BlkReadPlace;

// `head`, when given, is the record's header as the caller read it.
int _BlkMfNew(blkh_t* h, u32& id, u32 length, MemFile* memfile, u8 flags,
              NxTransactionContext* ctx);
int _BlkMfUpd(blkh_t* h, u32 id, u32 length, MemFile* memfile, u8 flags, BlkAppChecker* checker,
              NxTransactionContext* ctx, const rechead* head = nullptr);
int _BlkMfRead(blkh_t* h, u32 id, u32& length, MemFile* memfile, u8 flags,
               BlkAppChecker* checker, NxTransactionContext* ctx);
// The read of _BlkMfRead for a record that the block cache holds whole in
// the clusters of its first read, sound (its checksum, or the cache's mark
// that it was found so): true, with what _BlkMfRead leaves. False when it
// is not so, with nothing done that counts (the memfile's logical size
// aside); _BlkMfRead then reads it and answers any fault.
bool BlkMfReadHeld(blkh_t* h, u32 id, u32& length, MemFile* memfile, u8 flags,
                   NxTransactionContext* ctx);
// Where BlkMfReadHeld's reads of records find their bytes in the block
// cache (see BlkReadPlace): true with `out` set, false when the storage
// keeps no such place. Reads only what the handle keeps unchanged while it
// is open and the storage file's copies for this, so it needs none of the
// file's synchronisation; a stale copy only wastes fetches.
bool BlkRecordReadPlace(const blkh_t* h, BlkReadPlace& out);
// `held`: as the buffer family's (inc/internal/nxblkrec.h).
int _BlkCNew(blkh_t* h, u32& id, void* buffer, u32 length, u8 flags, NxTransactionContext* ctx,
             BlkHeldHead* held = nullptr);
int _BlkCUpd(blkh_t* h, u32 id, void* buffer, u32 length, u8 flags, NxTransactionContext* ctx,
             BlkHeldHead* held = nullptr);
int _BlkCRead(blkh_t* h, u32 id, u32 bufferSize, void* buffer, u32& dataLength, u8 flags,
              NxTransactionContext* ctx, BlkHeldHead* held = nullptr);
int _BlkDelet(blkh_t* h, u32 id, BlkAppChecker* checker, NxTransactionContext* ctx,
              const rechead* head = nullptr);
int _BlkCDelet(blkh_t* h, u32 id, u32 length, NxTransactionContext* ctx);

// Clusters a record occupies, its header cluster included.
u32 BlkRecordClusters(const blkh_t* h, const rechead& head);
// Where the continuation of a record starts.
inline u32 BlkContinuationOf(const rechead& head) {
  return head.link != 0 ? head.link : head.id + 1;
}
// Whether all clusters of a record lie inside the used range.
bool BlkRecordInsideUsed(const blkh_t* h, const rechead& head);
// The detail code for a head that is not a record (kind without 0x04).
int BlkNotRecordDetail(u8 kind);
// Record-header read errors that mean "not a record" as -324.
int BlkAsNoRecord(int rc);

#endif  // NX_STORAGE_BLK_RECORD_H_
