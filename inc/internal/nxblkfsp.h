// Free-store maintenance of a block file: packing the node chains of the
// free-store lists, joining adjacent free areas, tagging every free area on
// disk, and bringing an older file to the current version. Each runs in storage transactions of bounded size,
// reports progress through the storage file's I/O callback, stops when
// asked to (-2000), and keeps its position in a state record so that the
// caller can run it in slices. REQUIRES: the caller holds the file's
// synchronisation for the whole call.
#ifndef NX_INC_INTERNAL_NXBLKFSP_H_
#define NX_INC_INTERNAL_NXBLKFSP_H_

#include "inc/internal/nxblk.h"

#define BLK_PARAM_COMPRESS 256u
#define BLK_PARAM_CONVERT 257u
#define BLK_PARAM_MERGE 258u

// Bits of BlkCompressState::pending.
#define BLK_COMPRESS_SIZE_LISTS 0x1u
#define BLK_COMPRESS_INTERVAL_LISTS 0x2u

// Where a compress run stands. A run is done when `pending` is 0.
class NX_EXPORT BlkCompressState : public BlkParam {
 public:
  u32 GetID() const override;
  // Nodes of the current list, counted from its head, still to be handled
  // (the work goes from the tail toward the head); 0 or less: the whole list.
  i32 chainPosition = 0xFFFF;
  u16 pending = BLK_COMPRESS_SIZE_LISTS | BLK_COMPRESS_INTERVAL_LISTS;
  u32 currentClass = 0;     // size (size lists) or interval (interval lists)
  u32 currentPosition = 0;  // position in the interval
  u16 nodesPerStep = 32;    // clamped to 1 to 1024
  // Nodes one call may handle; at most nodesPerStep means twice that.
  i32 nodeBudget = 0xFFFFFFF;
  i32 commitThreshold = 1024;  // kilobytes of transaction memory
};

class NX_EXPORT BlkMergeState : public BlkParam {
 public:
  u32 GetID() const override;
  u32 startCluster = 0;          // the resume point
  i32 areas = 0;                 // accumulated: free areas seen, absorbed ones included
  i32 runs = 0;                  // accumulated: free areas met as the start of a run
  u32 clusterCount = 0xFFFFFFFFu;  // clusters one call scans
  i32 commitThreshold = 1024;    // kilobytes of transaction memory
};

class NX_EXPORT BlkConvertState : public BlkParam {
 public:
  u32 GetID() const override;
  i32 commitThreshold = 1024;  // kilobytes, for the tagging pass
};

// Packs the node chains of the size lists, then of the interval lists, so
// that every node of a list but its head is full; emptied nodes go to the
// spare chain and the tags of moved entries name their new node.
NX_EXPORT int BlkCompress(blkh_t* blkh, BlkCompressState*& state, NxTransactionContext* context);
NX_EXPORT int BlkMerge(blkh_t* blkh, BlkMergeState*& state, NxTransactionContext* context);
NX_EXPORT int BlkConvert(blkh_t* blkh, BlkConvertState*& state, NxTransactionContext* context);
// Writes the first tag (and, from free-store format 104, the end tag) of
// every free area.
NX_EXPORT int BlkTagFreeAreas(blkh_t* blkh, NxTransactionContext* context, u32 thresholdBytes,
                              int level);
NX_EXPORT int SetupBlkIdList(blkh_t* blkh, NxTransactionContext* context, u32 thresholdBytes,
                             int level, int endTags);

#endif  // NX_INC_INTERNAL_NXBLKFSP_H_
