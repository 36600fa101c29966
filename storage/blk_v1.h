// The free store of version 1 block files (blk_v1.cc).
#ifndef NX_STORAGE_BLK_V1_H_
#define NX_STORAGE_BLK_V1_H_

#include "sys/nxplatform.h"

class MaintenanceProgress;
class NxTransactionContext;
struct blkh_t;

// Takes an area of at least `count` clusters (cluster 0 when none fits);
// a larger area is split and its rest freed again.
int BlkV1GetBlock(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster);
// Enters an area into its pair's list and tags it free.
int BlkV1Free(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size);
// Resizes or frees (newCount 0) an area without merging.
int _blkchgblk1(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 oldCount, u32 newCount,
                u32& newStart);

// Turns the free store of a version 1 file into the tree of version 2 in
// the handle (version 2, free-store format 103, size-class limit 63): size
// lists keep the old nodes that hold entries, empty nodes go to the spare
// chain, and the entries of the old list of large areas are freed again
// where their sizes belong. Every old chain is read and checked before
// anything changes. The caller recounts the free store, writes the header
// and runs the whole inside one storage transaction.
int BlkV1ConvertFreeStore(blkh_t* h, NxTransactionContext* ctx, MaintenanceProgress& progress);

#endif  // NX_STORAGE_BLK_V1_H_
