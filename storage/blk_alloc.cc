// Cluster allocation of a block file: taking runs from the free store or
// the end of the used range, growing the storage file in steps, releasing
// and resizing areas with merging through the free tags, and storage
// clusters.
#include "inc/internal/nxsecerr.h"
#include "storage/blk_handle.h"
#include "storage/blk_v1.h"

namespace {

constexpr u32 kNoCapacity = 0xFFFFFFFFu;

// The storage file's clusters as block-file capacity.
u32 PhysicalCapacity(blkh_t* h, NxTransactionContext* ctx) {
  u32 clusters = h->tbh->Clusters(ctx);
  return clusters > h->headerClusters ? clusters - h->headerClusters : 0;
}

// Grows the file when `count` more clusters do not fit: 0 or 313 when they
// fit now, else an error (-350 dispatched).
int MakeRoom(blkh_t* h, NxTransactionContext* ctx, u32 count) {
  if (static_cast<u64>(h->used) + count <= h->capacity) return 0;
  int rc = _blkgrow(h, ctx, count);
  if (rc == 0 || rc == SEC_WRN_DISK_NEARLY_FULL) return rc;
  if (rc == SEC_ERR_DISK_FULL) {
    return static_cast<u64>(h->used) + count <= h->capacity ? SEC_WRN_DISK_NEARLY_FULL : rc;
  }
  if (rc == SEC_ERR_FILE_TOO_LARGE) {
    BlkDispatchText(h, rc,
                    "Attempt to grow database with usedblk: %u totalblk: %u by %u cluster failed.",
                    h->used, h->capacity, count);
  }
  return rc;
}

// The largest area a merge may make.
u32 MergeLimit(const blkh_t* h) { return (0x7FFFFFFFu >> h->shift) + 1; }

// Results of record-header reads that mean "not a record".
int AsNoRecord(int rc) {
  switch (rc) {
    case SEC_ERR_CLUSTER_ZERO:
    case SEC_ERR_END_OF_FILE:
    case SEC_ERR_IS_FREE_AREA:
    case SEC_ERR_OTHER_KIND:
    case SEC_ERR_IS_FREE_AREA_END:
      return SEC_ERR_NO_RECORD;
    default:
      return rc;
  }
}

// Releases a run: at the end of the used range the mark drops, elsewhere
// the run enters the free store with its tags.
int ReleaseRun(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 count) {
  const bool endTags = h->fspFormat >= BLK_FSP_FORMAT_104 && count >= 2;
  if (start + count - 1 == h->used) {
    h->used -= count;
    BlkForgetNodes(h, start);
    h->MarkHeaderChanged();
    int rc = _blkTagInvalid(h, ctx, start, count, BLK_REASON_FREE_START);
    if (rc == 0 && endTags) rc = _blkTagInvalid(h, ctx, start + count - 1, count, BLK_REASON_FREE_END);
    return rc;
  }
  u32 node = 0;
  int rc = _fspFree(h, ctx, start, count, node);
  if (rc < 0) return rc;
  rc = _blkTagFree(h, ctx, start, node, count, BLK_KIND_FREE);
  if (rc == 0 && endTags) rc = _blkTagFree(h, ctx, start + count - 1, node, count, BLK_KIND_FREE_END);
  return rc;
}

// A neighbour taken out of the free store for a merge.
struct Neighbour {
  bool merged = false;
  u32 first = 0;
  u32 size = 0;
};

// The free area that ends just before `start` (free-store format 104).
int MergeBackward(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 run, Neighbour& out) {
  if (h->fspFormat < BLK_FSP_FORMAT_104 || start <= 1 || start - 1 > h->used) return 0;
  rechead last;
  // A read error means there is no neighbour to merge.
  if (_blkrhdrd(h, ctx, start - 1, GetBlkBuf(h), last) < 0) return 0;
  if (last.length == 0 || (last.length & (h->clusterSize - 1)) != 0) return 0;
  u32 size = last.length >> h->shift;
  if (last.kind == BLK_KIND_FREE) {
    if (size != 1) return 0;
  } else if (last.kind != BLK_KIND_FREE_END || size < 2) {
    return 0;
  }
  if (size > start - 1) return 0;
  u32 first = start - size;
  rechead head = last;
  if (size >= 2 && (_blkrhdrd(h, ctx, first, GetBlkBuf(h), head) < 0 ||
                    head.kind != BLK_KIND_FREE || head.length != last.length)) {
    return 0;
  }
  if (static_cast<u64>(run) + size > MergeLimit(h) || first >= h->used) return 0;
  bool found = false;
  int rc = _fspFindAndPop(h, ctx, first, size, head.link, found);
  if (rc < 0) return rc;
  if (found) out = {true, first, size};
  return 0;
}

// The free area that starts just after `end`.
int MergeForward(blkh_t* h, NxTransactionContext* ctx, u32 after, u32 run, Neighbour& out) {
  if (after > h->used) return 0;
  rechead head;
  if (_blkrhdrd(h, ctx, after, GetBlkBuf(h), head) < 0 || head.kind != BLK_KIND_FREE) return 0;
  if (head.length == 0 || (head.length & (h->clusterSize - 1)) != 0) return 0;
  u32 size = head.length >> h->shift;
  if (static_cast<u64>(after) + size - 1 > h->used) return 0;
  if (static_cast<u64>(run) + size > MergeLimit(h)) return 0;
  bool found = false;
  int rc = _fspFindAndPop(h, ctx, after, size, head.link, found);
  if (rc < 0) return rc;
  if (found) out = {true, after, size};
  return 0;
}

// Invalidates a former tag that now lies inside the released run (its
// first cluster, and with end tags its last, carry the run's own tags).
int InvalidateInside(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 runStart, u32 runCount,
                     u8 reason) {
  u32 last = runStart + runCount - 1;
  if (cluster <= runStart || cluster > last) return 0;
  if (cluster == last && h->fspFormat >= BLK_FSP_FORMAT_104) return 0;
  return _blkTagInvalid(h, ctx, cluster, 1, reason);
}

}  // namespace

int _blkgrow(blkh_t* h, NxTransactionContext* ctx, u32 count) {
  if (h->capacity == kNoCapacity || static_cast<u64>(h->used) + count > kNoCapacity) {
    return SEC_ERR_FILE_TOO_LARGE;
  }
  u64 step = (static_cast<u64>(h->growth) * 512) >> h->shift;
  if (step == 0) step = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    u64 need = static_cast<u64>(h->used) + count;
    if (need <= h->capacity) return 0;
    u64 growth = ((need - h->capacity + step - 1) / step) * step;
    if (h->capacity + growth > kNoCapacity) growth = kNoCapacity - h->capacity;
    u32 expected = h->capacity + h->headerClusters + 1;
    int rc = h->tbh->Grow(expected, static_cast<u32>(growth), ctx);
    if (rc == SEC_ERR_SIZE_CHANGED && attempt == 0) {
      // Another writer changed the size: take the real one and try again.
      h->capacity = expected > h->headerClusters ? expected - h->headerClusters - 1 : 0;
      h->MarkHeaderChanged();
      continue;
    }
    if (rc == SEC_ERR_DISK_FULL) {
      u32 real = PhysicalCapacity(h, ctx);
      if (real != h->capacity) {
        h->capacity = real;
        h->MarkHeaderChanged();
      }
      return rc;
    }
    if (rc < 0) return rc;
    h->capacity += static_cast<u32>(growth);
    h->MarkHeaderChanged();
    return rc;
  }
  return SEC_ERR_SIZE_CHANGED;
}

int _blkgetblk(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster, int kind, int flag) {
  cluster = 0;
  if (count == 0) return SEC_ERR_SIZE_CHANGED;
  if (kind != BLK_KIND_NODE) {
    bool changed = false;
    int rc = h->version == 1 ? BlkV1GetBlock(h, ctx, count, cluster)
                             : _fspGetBlockN(h, ctx, count, cluster, changed, flag);
    if (rc < 0) return rc;
    if (cluster != 0) return 0;
  }
  int rc = MakeRoom(h, ctx, count);
  if (rc < 0) return rc;
  cluster = h->used + 1;
  h->used += count;
  h->MarkHeaderChanged();
  return rc;
}

int _blkchgblk(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 oldCount, int flag,
               u32 newCount, u32& newStart, int /*flag2*/) {
  newStart = start;
  if (start == 0) return SEC_ERR_NO_RECORD;
  if (oldCount == 0 || static_cast<u64>(start) + oldCount - 1 > h->used) return SEC_ERR_NO_RECORD;
  if (newCount == oldCount) return 0;
  BlkDropHeldHeads(h);
  int rc = 0;
  if (newCount > oldCount && start + oldCount - 1 == h->used) {
    rc = MakeRoom(h, ctx, newCount - oldCount);
    if (rc < 0) return rc;
    h->used += newCount - oldCount;
    h->MarkHeaderChanged();
    return rc;
  }
  if (h->version == 1) {
    rc = _blkchgblk1(h, ctx, start, oldCount, newCount, newStart);
    return rc == SEC_ERR_IS_FREE_AREA_END ? rc : AsNoRecord(rc);
  }
  Neighbour before;
  Neighbour after;
  if ((h->recordOptions & BLK_OPT_NO_MERGE) == 0) {
    rc = MergeBackward(h, ctx, start, oldCount, before);
    u32 run = oldCount + (before.merged ? before.size : 0);
    if (rc == 0) rc = MergeForward(h, ctx, start + oldCount, run, after);
    if (rc < 0) return AsNoRecord(rc);
  }
  u32 runStart = before.merged ? before.first : start;
  u32 runCount = oldCount + before.size + after.size;
  u32 releaseStart = runStart;
  u32 releaseCount = runCount;
  if (runCount >= newCount) {
    newStart = runStart;
    releaseStart = runStart + newCount;
    releaseCount = runCount - newCount;
  }
  if (releaseCount > 0) {
    rc = ReleaseRun(h, ctx, releaseStart, releaseCount);
    if (rc == 0 && releaseStart + releaseCount - 1 <= h->used) {
      if (before.merged && before.size >= 2) {
        rc = InvalidateInside(h, ctx, start - 1, releaseStart, releaseCount, BLK_REASON_FREE_END);
      }
      if (rc == 0 && after.merged) {
        rc = InvalidateInside(h, ctx, after.first, releaseStart, releaseCount, BLK_REASON_FREE_START);
      }
      if (rc == 0) rc = InvalidateInside(h, ctx, start, releaseStart, releaseCount, BLK_REASON_INSIDE);
    }
    if (rc < 0) return AsNoRecord(rc);
  }
  if (runCount < newCount) {
    rc = _blkgetblk(h, ctx, newCount, newStart, BLK_KIND_RECORD, flag);
    if (rc < 0) return AsNoRecord(rc);
  }
  h->MarkHeaderChanged();
  return rc;
}

int _blkputblk(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 count, int flag, int flag2) {
  u32 ignored = 0;
  return _blkchgblk(h, ctx, start, count, flag, 0, ignored, flag2);
}

int BlkBeginStorageCluster(blkh_t* blkh, NxTransactionContext* context, u32 count) {
  if (blkh->scActive) return SEC_ERR_STORAGE_CLUSTER;
  u32 first = 0;
  int rc = _blkgetblk(blkh, context, count, first, BLK_KIND_RECORD, 0);
  if (rc < 0) return rc;
  blkh->scActive = true;
  blkh->scNext = first;
  blkh->scLeft = count;
  return rc;
}

int _blkgetblkFromCluster(blkh_t* h, NxTransactionContext* /*ctx*/, u32 count, u32& cluster) {
  cluster = 0;
  if (!h->scActive || h->scLeft < count) return SEC_ERR_STORAGE_CLUSTER;
  cluster = h->scNext;
  h->scNext += count;
  h->scLeft -= count;
  return 0;
}

int BlkEndStorageCluster(blkh_t* blkh, NxTransactionContext* /*context*/) {
  if (!blkh->scActive || blkh->scLeft != 0) return SEC_ERR_STORAGE_CLUSTER;
  BlkCancelStorageCluster(blkh);
  return 0;
}

void BlkCancelStorageCluster(blkh_t* blkh) {
  blkh->scActive = false;
  blkh->scNext = 0;
  blkh->scLeft = 0;
}
