// Free-store maintenance: merging adjacent free areas, tagging free areas
// and converting older files to the current version.
#include <algorithm>
#include <vector>

#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxsecerr.h"
#include "storage/blk_handle.h"
#include "storage/blk_maint.h"
#include "storage/blk_record.h"
#include "storage/blk_v1.h"

namespace {

// The header of cluster `pos` when it carries its own number.
bool OwnHead(blkh_t* h, NxTransactionContext* ctx, u32 pos, rechead& head) {
  // A failed read counts as "not a head" too, so callers treat an unreadable cluster like plain
  // data and the error is not reported here.
  return _blkrhdrd(h, ctx, pos, GetBlkBuf(h), head) == 0;
}

// Size in clusters of a free tag.
u32 FreeTagSize(const blkh_t* h, const rechead& tag) {
  // The minimum of one cluster keeps scans moving: with 4096-byte clusters a tag length of 12288
  // gives 3, and a length of 0 still gives 1.
  return std::max<u32>(tag.length >> h->shift, 1);
}

// `size` counts clusters; `node` is what the area's tag carries as its link.
struct Area {
  u32 start;
  u32 size;
  u32 node;
};

// Joins the run of listed free areas that starts with `first` (already
// found in the free store); `next` receives the cluster after the run.
int MergeRun(blkh_t* h, NxTransactionContext* ctx, const Area& first, u32& next,
             BlkMergeState& state, SlicedTransaction& txn) {
  std::vector<Area> run{first};
  next = first.start + first.size;
  int rc = 0;
  bool stepOpen = false;
  while (next <= h->used) {
    rechead head;
    if (!OwnHead(h, ctx, next, head) || head.kind != BLK_KIND_FREE) break;
    const Area area{next, FreeTagSize(h, head), head.link};
    // `used` is itself the last used cluster. An area at 10 with size 3 ends at 12, so it is taken
    // when `used` is 12 and refused when it is 11. The sum is 64-bit so that a damaged size cannot
    // wrap.
    if (static_cast<u64>(next) + area.size - 1 > h->used) break;
    // The nested transaction opens only once a neighbour is a candidate, so an area standing alone
    // costs none.
    if (!stepOpen) {
      rc = txn.BeginStep();
      if (rc < 0) return rc;
      stepOpen = true;
    }
    bool found = false;
    rc = _fspFindAndPop(h, ctx, area.start, area.size, area.node, found);
    // A free tag the free store does not list ends the run; the areas popped before it are still
    // joined.
    if (rc < 0 || !found) break;
    run.push_back(area);
    ++state.areas;
    next += area.size;
  }
  if (rc >= 0 && run.size() > 1) {
    bool found = false;
    // `first` leaves the free store only now that a neighbour has been popped, so an area without
    // one stays listed as it was. If it is missing here, the error makes EndStep abort the step,
    // pops included.
    rc = _fspFindAndPop(h, ctx, first.start, first.size, first.node, found);
    if (rc >= 0 && !found) rc = SEC_ERR_FREE_STORE_SPARE;
    // The tags between the joined areas would otherwise look like free
    // areas of their own.
    for (size_t i = 0; rc >= 0 && i < run.size(); ++i) {
      if (i > 0) rc = _blkTagInvalid(h, ctx, run[i].start, run[i].size, BLK_REASON_FREE_START);
      // The last area keeps its end tag, and a one-cluster area has no cluster for a separate one.
      // Joining 10..12 with 13..14 invalidates the start tag at 13 and the end tag at 12, then
      // gives back 5 clusters from 10.
      if (rc >= 0 && i + 1 < run.size() && run[i].size >= 2 && h->fspFormat >= BLK_FSP_FORMAT_104) {
        rc = _blkTagInvalid(h, ctx, run[i].start + run[i].size - 1, run[i].size,
                            BLK_REASON_FREE_END);
      }
    }
    if (rc >= 0) rc = _blkputblk(h, ctx, first.start, next - first.start, 0, 0);
  }
  if (stepOpen) rc = txn.EndStep(rc);
  return rc < 0 ? rc : 0;
}

}  // namespace

u32 BlkMergeState::GetID() const { return BLK_PARAM_MERGE; }
u32 BlkConvertState::GetID() const { return BLK_PARAM_CONVERT; }

// Works in two calls: with a null `state` it only allocates one and returns a warning, so the
// caller can fill it in and call again. Each run leaves in `startCluster` the cluster where the
// next should go on.
int BlkMerge(blkh_t* blkh, BlkMergeState*& state, NxTransactionContext* context) {
  blkh_t* h = blkh;
  if (state == nullptr) {
    state = new BlkMergeState();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  if (h->version < 3) return SEC_ERR_VERSION_TOO_OLD;
  if (!h->Writable()) return SEC_ERR_SHARING_VIOLATION;
  if (state->startCluster != 0 && state->startCluster >= h->used) return SEC_ERR_END_OF_FILE;
  // The threshold is given in units of 1024 bytes and widened before multiplying. Zero or less
  // means no outer transaction.
  SlicedTransaction txn(h, context, static_cast<i64>(state->commitThreshold) * 1024);
  int rc = txn.Begin();
  if (rc < 0) return rc;
  MaintenanceProgress progress(h);
  const u32 from = std::max<u32>(state->startCluster, 1);
  // The limit is inclusive: start 0 and count 100 scan clusters 1 to 100, or 1 to 60 when `used`
  // is 60. A count of 0 scans nothing.
  const u64 limit = std::min<u64>(static_cast<u64>(from) + state->clusterCount - 1, h->used);
  u32 c = from;
  while (rc >= 0 && c <= limit && c <= h->used) {
    rechead head;
    u32 next = c + 1;
    if (OwnHead(h, context, c, head)) {
      const u8 kind = head.kind & BLK_KIND_MASK;
      if (head.kind == BLK_KIND_FREE) {
        const Area area{c, FreeTagSize(h, head), head.link};
        u32 node = 0;
        rc = _fspFindNode(h, context, area.start, area.size, 0, node);
        // Only an area found in the free store may start a run; a tag without an entry is stepped
        // over by one cluster, since its size proves nothing.
        if (rc >= 0 && node != 0 && static_cast<u64>(c) + area.size - 1 <= h->used) {
          ++state->areas;
          ++state->runs;
          rc = MergeRun(h, context, area, next, *state, txn);
        } else if (rc >= 0) {
          next = c + 1;
        }
      } else if ((kind & BLK_KIND_RECORD) != 0 && BlkRecordInsideUsed(h, head)) {
        // Skipping a whole record keeps its data from being mistaken for a tag: 3 clusters at 20
        // lead on to 23. With a link the continuation lies elsewhere, so only the head's cluster
        // is skipped.
        next = head.link != 0 ? c + 1 : c + BlkRecordClusters(h, head);
      } else if ((kind & BLK_KIND_NODE) != 0) {
        next = c + h->nodeClusters;
      }
    }
    c = next;
    // Slicing happens between runs, when MergeRun has closed its nested step.
    if (rc >= 0) rc = txn.Slice();
    if (rc >= 0) rc = progress.Report(c - from, limit - from + 1);
  }
  state->startCluster = c;
  // A scan that reached the end of the used range writes the whole header.
  if (rc >= 0) rc = BlkWriteMaintainedHeader(h, context, c > h->used);
  if (rc >= 0) rc = txn.Commit();
  if (rc >= 0) progress.Done();
  return rc < 0 ? rc : 0;
}

namespace {

// A batch of free entries to tag, sorted by cluster number so that the
// tag writes run in file order.
class BlkIdList : public FreeStoreWalker {
 public:
  BlkIdList(blkh_t* blkhIn, NxTransactionContext* contextIn, bool endTagsIn,
            SlicedTransaction& txnIn, MaintenanceProgress& progressIn, u32 totalIn)
      : FreeStoreWalker(blkhIn, contextIn),
        endTags(endTagsIn),
        txn(txnIn),
        progress(progressIn),
        total(totalIn) {}

  int SetSize(u32 entries) {
    // A batch holds 1 to 1000 entries: 2500 entries give 1000, and none still gives 1.
    u32 size = std::max<u32>(std::min<u32>(entries, 1000), 1);
    entriesOf.reserve(size);
    capacity = size;
    return 0;
  }
  // Tags are written only when the batch is full, so the caller must call TagFreeAreas once more
  // after the walk for the remainder.
  int HandleFreeNode(u32 cluster, u32 size, int, u32 node, int) override {
    entriesOf.push_back({cluster, size, node});
    return entriesOf.size() >= capacity ? TagFreeAreas() : 0;
  }
  void Sort() {
    std::sort(entriesOf.begin(), entriesOf.end(),
              [](const Area& a, const Area& b) { return a.start < b.start; });
  }
  int TagFreeAreas() {
    Sort();
    for (const Area& entry : entriesOf) {
      int rc = WriteHeader(entry);
      if (rc < 0) return rc;
      ++tagged;
    }
    entriesOf.clear();
    int rc = txn.Slice();
    if (rc < 0) return rc;
    return progress.Report(tagged, total);
  }
  int WriteHeader(const Area& entry) {
    int rc = _blkTagFree(blkh, context, entry.start, entry.node, entry.size, BLK_KIND_FREE);
    // A one-cluster area gets no end tag, which would overwrite the start tag just written.
    if (rc >= 0 && endTags && entry.size > 1) {
      rc = _blkTagFree(blkh, context, entry.start + entry.size - 1, entry.node, entry.size,
                       BLK_KIND_FREE_END);
    }
    return rc;
  }

  bool endTags;
  SlicedTransaction& txn;
  MaintenanceProgress& progress;
  u32 total;
  u32 tagged = 0;
  u32 capacity = 1;
  std::vector<Area> entriesOf;
};

}  // namespace

int SetupBlkIdList(blkh_t* blkh, NxTransactionContext* context, u32 thresholdBytes, int /*level*/,
                   int endTags) {
  MaintenanceProgress progress(blkh);
  (void)progress.Information("tagging free areas");  // the answer does not matter here
  // Reporting before any work lets the caller stop the run while nothing has been changed.
  int rc = progress.Report(0, 1);
  if (rc < 0) return rc;
  u32 freeClusters = 0, entries = 0;
  rc = BlkGetFreeBlk(blkh, context, freeClusters, entries);
  if (rc < 0) return rc;
  SlicedTransaction txn(blkh, context, thresholdBytes);
  rc = txn.Begin();
  if (rc < 0) return rc;
  BlkIdList list(blkh, context, endTags != 0, txn, progress, entries);
  list.SetSize(entries);
  rc = Apply(blkh, context, list);
  // Writes the last, partly filled batch; it must come before the commit.
  if (rc >= 0) rc = list.TagFreeAreas();
  if (rc >= 0) rc = txn.Commit();
  if (rc >= 0) progress.Done();
  return rc < 0 ? rc : 0;
}

int BlkTagFreeAreas(blkh_t* blkh, NxTransactionContext* context, u32 thresholdBytes, int level) {
  return SetupBlkIdList(blkh, context, thresholdBytes, level,
                        blkh->fspFormat >= BLK_FSP_FORMAT_104 ? 1 : 0);
}

namespace {

// What the conversion of a version 1 file changes in the handle, to put
// back when it fails.
struct Version1Handle {
  explicit Version1Handle(const blkh_t* h)
      : head(h->head),
        version(h->version),
        fspFormat(h->fspFormat),
        classLimit(h->classLimit),
        freeClusters(h->freeClusters),
        freeEntries(h->freeEntries) {}
  void Restore(blkh_t* h) const {
    h->head = head;
    h->version = version;
    h->fspFormat = fspFormat;
    h->classLimit = classLimit;
    h->freeClusters = freeClusters;
    h->freeEntries = freeEntries;
    BlkForgetNodes(h, 0);
  }
  std::vector<u8> head;
  u32 version, fspFormat;
  u16 classLimit;
  u32 freeClusters, freeEntries;
};

// Version 1 to version 2, inside one storage transaction.
int ConvertVersion1(blkh_t* h, NxTransactionContext* ctx) {
  MaintenanceProgress progress(h);
  (void)progress.Information("converting free store management");  // only reported
  // Must be copied before the conversion starts, as the steps below change the handle directly.
  const Version1Handle before(h);
  // Any positive threshold opens the outer transaction; Slice is not called here, so the
  // conversion commits as a whole.
  SlicedTransaction txn(h, ctx, 1);
  int rc = txn.Begin();
  if (rc >= 0) rc = BlkV1ConvertFreeStore(h, ctx, progress);
  // The recount goes into the handle first because the header below is built from it.
  if (rc >= 0) rc = BlkGetFreeBlk(h, ctx, h->freeClusters, h->freeEntries);
  if (rc >= 0) {
    BlkHead2 head = BlkHeadFromHandle(h);
    // Marks a file that was converted from version 1.
    for (u32& word : head.reserved) word = 0xFFFFFFFFu;
    rc = _blkhdwr(h, ctx, &head, false);
  }
  if (rc >= 0) rc = txn.Commit();
  if (rc < 0) before.Restore(h);
  return rc < 0 ? rc : 0;
}

}  // namespace

int BlkConvert(blkh_t* blkh, BlkConvertState*& state, NxTransactionContext* context) {
  blkh_t* h = blkh;
  if (state == nullptr) {
    state = new BlkConvertState();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  // Comes before the write check, so a current file opened read-only still succeeds.
  if (h->version >= BLK_VERSION_MAX) return 0;
  if (!h->Writable()) return SEC_ERR_SHARING_VIOLATION;
  int rc = h->version == 1 ? ConvertVersion1(h, context) : 0;
  if (rc < 0) return rc;
  h->mode &= ~BLK_MODE_REBUILD;
  if (h->version < 4) {
    const bool withManager = h->tbh->Manager() != nullptr;
    // Turns units of 1024 bytes into bytes, with negatives taken as 0: 64 becomes 65536.
    const u32 threshold =
        withManager ? static_cast<u32>(std::max(state->commitThreshold, 0)) * 1024 : 0;
    // The end tags are what the new format adds.
    h->fspFormat = BLK_FSP_FORMAT_104;
    rc = SetupBlkIdList(h, context, threshold, 0, 1);
    if (rc < 0) return rc;
    // Changes only the handle; the header write at the end stores the final version.
    h->version = 5;
    rc = BlkGetFreeBlk(h, context, h->freeClusters, h->freeEntries);
    if (rc < 0) return rc;
  }
  SlicedTransaction txn(h, context, 1);
  rc = txn.Begin();
  if (rc < 0) return rc;
  // Set before the header is built, which takes its values from the handle. Files from version 4
  // on need only this step.
  h->version = BLK_VERSION_MAX;
  h->MarkHeaderChanged();
  BlkHead2 head = BlkHeadFromHandle(h);
  rc = _blkhdwr(h, context, &head, false);
  if (rc >= 0) rc = txn.Commit();
  return rc < 0 ? rc : 0;
}
