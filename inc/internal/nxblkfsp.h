// Free-store maintenance of a block file: joining adjacent free areas,
// tagging every free area on disk, and bringing an older file to the
// current version. Each runs in storage transactions of bounded size,
// reports progress through the storage file's I/O callback, stops when
// asked to (-2000), and keeps its position in a state record so that the
// caller can run it in slices. REQUIRES: the caller holds the file's
// synchronisation for the whole call.
#ifndef NX_INC_INTERNAL_NXBLKFSP_H_
#define NX_INC_INTERNAL_NXBLKFSP_H_

#include "inc/internal/nxblk.h"

#define BLK_PARAM_CONVERT 257u
#define BLK_PARAM_MERGE 258u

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

NX_EXPORT int BlkMerge(blkh_t* blkh, BlkMergeState*& state, NxTransactionContext* context);
NX_EXPORT int BlkConvert(blkh_t* blkh, BlkConvertState*& state, NxTransactionContext* context);
// Writes the first tag (and, from free-store format 104, the end tag) of
// every free area.
NX_EXPORT int BlkTagFreeAreas(blkh_t* blkh, NxTransactionContext* context, u32 thresholdBytes,
                              int level);
NX_EXPORT int SetupBlkIdList(blkh_t* blkh, NxTransactionContext* context, u32 thresholdBytes,
                             int level, int endTags);

#endif  // NX_INC_INTERNAL_NXBLKFSP_H_
