// Block file status and the hooks that tie its header to the storage
// transactions of its storage file.
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "storage/blk_handle.h"

// With a null `param` this only allocates a default object and returns BLK_WRN_PARAM_ALLOCATED, so
// the caller has to call again to get values. The object is the caller's from then on. If BlkHdAkt
// fails, the fields keep what they held.
int BlkStatus(blkh_t* blkh, BlkStateParam*& param, NxTransactionContext* context) {
  if (param == nullptr) {
    param = new BlkStateParam();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  int rc = BlkHdAkt(blkh, context);
  if (rc < 0) return rc;
  BlkStateParam& s = *param;
  s.version = blkh->version;
  s.mode = static_cast<i16>(blkh->mode & 0xFFFFu);
  s.format = blkh->format;
  s.compression = blkh->compress;
  s.clusterSize = static_cast<u16>(blkh->clusterSize);
  // The sum is widened to 64 bits before the shift, so large files do not wrap. With shift 9, 1
  // header cluster and a capacity of 7 the result is (8 << 9) + 512 = 4608.
  s.fileSize = NxInt64(
      static_cast<i64>(((static_cast<u64>(blkh->headerClusters) + blkh->capacity) << blkh->shift) +
                       512));
  s.used = blkh->used;
  s.growthStep = blkh->growth;
  s.recordHeaderSize = blkh->recordHeader;
  s.freeClusters = blkh->freeClusters;
  s.capacity = blkh->capacity;
  s.fspFormat = blkh->fspFormat;
  s.checksums = blkh->checksums;
  s.lastReencoded = blkh->lastReencoded;
  s.flags = blkh->flags;
  s.storageHeaderVersion = blkh->tbh->HeaderVersion();
  // For older storage headers both stamps keep whatever the passed object held, since this call
  // does not reset it first.
  if (s.storageHeaderVersion > 2) {
    s.creationStamp = blkh->tbh->CreationStamp();
    s.modificationStamp = blkh->tbh->ModificationStamp();
  }
  s.kindFlags = blkh->tbh->KindFlags();
  return 0;
}

u32 BlkStateExtParam::GetID() const { return BLK_PARAM_STATE_EXT; }

namespace {

// Clusters of a record from its header.
u32 RecordClusters(const blkh_t* h, const rechead& head) {
  // Here the header fills a cluster of its own and the data starts in the next one. With shift 9,
  // 512 data bytes give 2 clusters and 513 give 3. Length 0 is handled apart because length - 1
  // would wrap.
  if ((head.kind & BLK_KIND_HEAD_ONLY) != 0) {
    return head.length == 0 ? 1 : 1 + ((head.length - 1) >> h->shift) + 1;
  }
  // Header and data share the first cluster, so their sum is rounded up. The 64-bit sum keeps a
  // length near the u32 limit from wrapping.
  return static_cast<u32>(((static_cast<u64>(head.length) + h->recordHeader - 1) >> h->shift) + 1);
}

// Clusters of a free area from its tag.
u32 FreeClusters(const blkh_t* h, const rechead& tag) {
  // Version 1 lengths are rounded up to clusters, later ones are cut down: with shift 9, 513 gives
  // 2 and 1 respectively. The later form can yield 0, which the walk raises to 1 so that it still
  // advances.
  if (h->version == 1) return tag.length == 0 ? 1 : ((tag.length - 1) >> h->shift) + 1;
  return tag.length >> h->shift;
}

}  // namespace

// Walks the used range from cluster 1, reads the header at each position and steps on by the size
// it finds. A null `param` is answered as in BlkStatus. A break returns ERR_NX_BREAK and leaves
// the counts gathered so far in `param`.
int BlkStatusExtended(blkh_t* blkh, BlkStateExtParam*& param, NxTransactionContext* context) {
  if (param == nullptr) {
    param = new BlkStateExtParam();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  BlkStateExtParam& s = *param;
  // The options are the caller's input and must survive the reset of the counters.
  const u32 options = s.options;
  s = BlkStateExtParam();
  s.options = options;
  const bool lookUp = (options & 1) != 0 && blkh->version >= 3;
  NxIOCallback* callback = blkh->tbh->GetIOCallback();
  std::vector<u8> buffer(blkh->clusterSize);
  const u32 used = blkh->used;
  u32 lastPercent = 0, sinceReport = 0;
  bool inRun = false;
  u32 runClusters = 0;
  u32 splitBefore = 0;  // clusters of the split record just before, or 0
  bool runAfterSplit = false;
  // Closes a run of neighbouring free areas. It counts as late when it directly follows a split
  // record and could have held all of it: after a split record of 5 clusters, free areas of 3 and
  // 2 make one late run. Call it before changing `splitBefore`, which it compares against.
  auto endRun = [&]() {
    if (inRun && runAfterSplit && runClusters >= splitBefore) ++s.lateFreeRuns;
    inRun = false;
    runClusters = 0;
    runAfterSplit = false;
  };
  // A 64-bit position cannot wrap when a large size read from a header is added, so the loop
  // always ends. With `used` at 0 the body, and its division by `used`, is not reached.
  u64 cluster = 1;
  while (cluster <= used) {
    u32 percent = static_cast<u32>(static_cast<u64>(cluster) * 100 / used);
    // Progress is reported when the percentage changes, or at the 32nd step without a change, so
    // that a break is also noticed in very large files.
    if (percent != lastPercent || ++sinceReport >= 32) {
      lastPercent = percent;
      sinceReport = 0;
      if ((callback != nullptr && callback->ActionPending(static_cast<int>(percent)) != 0) ||
          NIXO_Service_hasStopped() != 0) {
        return ERR_NX_BREAK;
      }
    }
    rechead head;
    // Without a readable header no size is known, so the walk tries the very next cluster.
    if (_blkrhdrd(blkh, context, static_cast<u32>(cluster), buffer.data(), head) != 0) {
      endRun();
      splitBefore = 0;
      ++cluster;
      continue;
    }
    const u8 kind = head.kind & BLK_KIND_MASK;
    if (kind == BLK_KIND_FREE) {
      u32 size = FreeClusters(blkh, head);
      if (size == 0) size = 1;
      bool counted = true;
      if (lookUp) {
        u32 node = 0;
        // With the lookup on, a free tag counts only if the free-space search finds a node for it.
        // A tag that names a different node is still counted as free, but also as misplaced.
        counted = _fspFindNode(blkh, context, static_cast<u32>(cluster), size, 0, node) == 0 &&
                  node != 0;
        if (counted && head.link != node) ++s.misplacedFreeTags;
      }
      if (counted) {
        ++s.freeAreas;
        s.freeClusters += size;
        if (inRun) {
          ++s.adjacentFreeAreas;
        } else {
          inRun = true;
          runAfterSplit = splitBefore != 0;
        }
        runClusters += size;
      } else {
        endRun();
      }
      // The split record's size is kept only while the run that began right behind it lasts.
      splitBefore = runAfterSplit ? splitBefore : 0;
      cluster += size;
      continue;
    }
    endRun();
    if (kind == BLK_KIND_NODE) {
      ++s.nodes;
      s.nodeClusters += blkh->nodeClusters;
      splitBefore = 0;
      cluster += blkh->nodeClusters;
      continue;
    }
    if ((kind & BLK_KIND_RECORD) != 0) {
      u32 clusters = RecordClusters(blkh, head);
      ++s.records;
      s.recordClusters += clusters;
      // Only the header cluster of a split record lies here; the rest starts at `link`. The walk
      // therefore steps by 1, although all its clusters are counted.
      if (head.link != 0) {
        ++s.splitRecords;
        splitBefore = clusters;
        ++cluster;
      } else {
        splitBefore = 0;
        cluster += clusters;
      }
      continue;
    }
    splitBefore = 0;
    ++cluster;
  }
  endRun();
  // For these versions the free totals of the walk are replaced by those of BlkCheck.
  if (blkh->version < 3) {
    u32 entries = 0, freeClusters = 0, corrections = 0;
    int rc = BlkCheck(blkh, entries, freeClusters, corrections, nullptr, context);
    if (rc < 0) return rc;
    s.freeAreas = entries;
    s.freeClusters = freeClusters;
  }
  if (callback != nullptr) (void)callback->ActionPending(100);  // the walk is over either way
  return 0;
}

int BlkComputeParamFromStatus(const BlkStateParam& state, BlkCreateParam& create, u32 /*flags*/) {
  create.clusterSize = state.clusterSize;
  u64 clusters = state.used;
  // The comparison keeps the subtraction from wrapping; if the free count is not below `used`, all
  // used clusters count.
  if (state.version > 2 && state.freeClusters < state.used) clusters -= state.freeClusters;
  u64 units = (clusters * state.clusterSize) / 512;
  // With 160000 clusters of 512 bytes, units is 160000 and size 10000. An odd result is raised by
  // one before the limits, which are even themselves, are applied.
  u64 size = (units + 1) / 16;
  if ((size & 1) != 0) ++size;
  if (size < 8192) size = 8192;
  if (size > 0x400000) size = 0x400000;
  create.initialSize = static_cast<u32>(size);
  create.growthStep = state.growthStep;
  return 0;
}

// Transaction hooks.

namespace {

// Every transaction hook below asks this first. The answer must stay the same from start to end of
// a transaction, or the snapshot levels no longer pair up.
bool TakesPart(const blkh_t* h) { return h->Permanent() && h->Writable(); }

}  // namespace

// Opens a snapshot level. `snapshotLevels` counts the live slots, while the vector keeps finished
// ones for reuse: with 2 slots and 1 live level, slot 1 is overwritten and nothing is added.
int BlkStartedTransaction(blkh_t* blkh, NxTransactionContext* /*context*/) {
  if (!TakesPart(blkh)) return 0;
  if (blkh->snapshotLevels == blkh->snapshots.size()) blkh->snapshots.emplace_back();
  BlkSnapshot& snap = blkh->snapshots[blkh->snapshotLevels++];
  snap.capacity = blkh->capacity;
  snap.used = blkh->used;
  snap.freeClusters = blkh->freeClusters;
  snap.freeEntries = blkh->freeEntries;
  snap.lastReencoded = blkh->lastReencoded;
  snap.flags = blkh->flags;
  snap.changed = (blkh->mode & BLK_MODE_HEADER_CHANGED) != 0;
  snap.head.assign(blkh->head.begin(), blkh->head.end());  // in the slot's own buffer
  // These copies serve an abort that finds no snapshot level.
  blkh->snapCapacity = snap.capacity;
  blkh->snapUsed = snap.used;
  blkh->snapFree = snap.freeClusters;
  return 0;
}

// The changed mark stays set here; BlkCommittedTransaction clears it once the commit is through.
int BlkStartCommittingTransaction(blkh_t* blkh, NxTransactionContext* context) {
  if (!TakesPart(blkh) || (blkh->mode & BLK_MODE_HEADER_CHANGED) == 0) return 0;
  BlkHead2 head = BlkHeadFromHandle(blkh);
  return _blkhdwr(blkh, context, &head, true);
}

int BlkCommittedTransaction(blkh_t* blkh, NxTransactionContext* /*context*/) {
  if (!TakesPart(blkh)) return 0;
  blkh->mode &= ~BLK_MODE_HEADER_CHANGED;
  if (blkh->snapshotLevels > 0) --blkh->snapshotLevels;
  return 0;
}

// Puts the handle back to the state before the transaction. Cached nodes go first, since they may
// reflect changes that are being undone.
int BlkAbortedTransaction(blkh_t* blkh, NxTransactionContext* context) {
  if (!TakesPart(blkh)) return 0;
  BlkForgetNodes(blkh, 0);
  blkh->scActive = false;
  blkh->scNext = 0;
  blkh->scLeft = 0;
  if (blkh->snapshotLevels > 0) {
    // The whole allocation state of the level's start, root table included.
    BlkSnapshot& snap = blkh->snapshots[--blkh->snapshotLevels];
    blkh->capacity = snap.capacity;
    blkh->used = snap.used;
    blkh->freeClusters = snap.freeClusters;
    blkh->freeEntries = snap.freeEntries;
    blkh->lastReencoded = snap.lastReencoded;
    blkh->flags = snap.flags;
    blkh->head.swap(snap.head);  // the slot keeps a buffer for the next level
    // The mark returns to its value at the level's start, so header changes made before that level
    // are still written by a later commit.
    if (snap.changed) {
      blkh->mode |= BLK_MODE_HEADER_CHANGED;
    } else {
      blkh->mode &= ~BLK_MODE_HEADER_CHANGED;
    }
    return 0;
  }
  // No snapshot of this level: the committed header comes back from disk.
  blkh->refresh &= ~1;
  BlkHead2 head;
  int rc = _blkhdrd(blkh, context, &head, true);
  // These three come from the last snapshot copies even when the header read fails; the fields
  // below need a successful read.
  blkh->capacity = blkh->snapCapacity;
  blkh->used = blkh->snapUsed;
  blkh->freeClusters = blkh->snapFree;
  if (rc == 0) {
    blkh->freeEntries = head.freeEntries;
    blkh->lastReencoded = head.lastReencoded;
    blkh->flags = head.flags;
  }
  blkh->refresh |= 1;
  blkh->mode &= ~BLK_MODE_HEADER_CHANGED;
  return rc;
}

BlkTransactionCallback::BlkTransactionCallback(blkh_t* file) : blkh(file) {}

// `second` is owned by this object, see BlkSetCallback.
BlkTransactionCallback::~BlkTransactionCallback() { delete second; }

// All partners are told even if one fails. The first negative result counts, in the order file,
// base, `second`.
int BlkTransactionCallback::Started(NxTransactionContext* context) {
  int rc = blkh != nullptr ? BlkStartedTransaction(blkh, context) : 0;
  int base = TransactionCallback::Started(context);
  int other = second != nullptr ? second->Started(context) : 0;
  return rc < 0 ? rc : (base < 0 ? base : other);
}

int BlkTransactionCallback::Committed(NxTransactionContext* context) {
  int rc = blkh != nullptr ? BlkCommittedTransaction(blkh, context) : 0;
  int base = TransactionCallback::Committed(context);
  int other = second != nullptr ? second->Committed(context) : 0;
  return rc < 0 ? rc : (base < 0 ? base : other);
}

// The handle is restored before the other partners run, so they already see the rolled-back state.
int BlkTransactionCallback::Aborted(NxTransactionContext* context) {
  int rc = blkh != nullptr ? BlkAbortedTransaction(blkh, context) : 0;
  int base = TransactionCallback::Aborted(context);
  int other = second != nullptr ? second->Aborted(context) : 0;
  return rc < 0 ? rc : (base < 0 ? base : other);
}

int BlkTransactionCallback::StartCommitting(NxTransactionContext* context, int resultSoFar) {
  // The partners of the chain may still write to the file while the
  // transaction commits (a root block, a runtime record): the header is
  // written after them, so that it holds every allocation of the
  // transaction.
  int base = TransactionCallback::StartCommitting(context, resultSoFar);
  int other = second != nullptr ? second->StartCommitting(context, resultSoFar) : 0;
  int rc = blkh != nullptr ? BlkStartCommittingTransaction(blkh, context) : 0;
  // Without an error of its own the chain passes `resultSoFar` on, so an earlier failure is not
  // hidden by a 0.
  if (base < 0) return base;
  if (other < 0) return other;
  return rc < 0 ? rc : resultSoFar;
}

// Once `blkh` is null the hooks skip the file's part but still serve the rest of the chain.
void BlkTransactionCallback::RemoveReferenceTo(void* object) {
  if (object == blkh) blkh = nullptr;
  TransactionCallback::RemoveReferenceTo(object);
  if (second != nullptr) second->RemoveReferenceTo(object);
}

// Takes over `callback`. With an `existing` object it becomes its `second`, and the former one is
// deleted unless it is the same object. Otherwise a new object is placed in front of it and
// registered with the storage file.
BlkTransactionCallback* BlkSetCallback(blkh_t* blkh, TransactionCallback* callback,
                                       BlkTransactionCallback* existing) {
  if (existing != nullptr) {
    if (existing->second != callback) delete existing->second;
    existing->second = callback;
    return existing;
  }
  auto* made = new BlkTransactionCallback(blkh);
  made->SetNext(callback);
  // The storage file owns its callback; one it held before goes, unless it
  // is now part of the new chain.
  TransactionCallback* previous = blkh->tbh->SetCallback(made);
  if (previous != callback) delete previous;
  return made;
}
