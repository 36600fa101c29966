// Walking the whole free-store tree, counting it, and the check that
// repairs the free-cluster counter.
#include <cstdio>

#include "inc/internal/nxsecerr.h"
#include "inc/nxthread.h"
#include "storage/blk_handle.h"

// Visits the nodes and entries of a block file's free store and reports them to overridable
// handlers; the default handlers accept everything except a read error, which ends the walk.
// HandleFSM hands the walker itself to Apply, which picks the layout by file version and runs
// WalkChain on the chains it finds there. A nonzero handler result travels back up through
// WalkChain and Apply and stops everything. FSMCounter builds totals on this: BlkCheck uses it
// leniently to repair the header's counters, BlkGetFreeBlk strictly to obtain the totals alone.
FreeStoreWalker::FreeStoreWalker(blkh_t* blkhIn, NxTransactionContext* contextIn)
    : blkh(blkhIn), context(contextIn) {}

FreeStoreWalker::~FreeStoreWalker() = default;

int FreeStoreWalker::HandleReadError(u32 node, int error, u32& next) {
  next = node + 1;
  return error;
}

int FreeStoreWalker::HandleFreeNodeCycle(u32, int, u32, u32) { return 0; }

int FreeStoreWalker::HandleInternalNode(u32, int, u32, u32, u32, u32, u32) { return 0; }

int FreeStoreWalker::HandleFreeNode(u32, u32, int, u32, int) { return 0; }

int FreeStoreWalker::HandleFSM() { return Apply(blkh, context, *this); }

namespace {

// What a chain holds.
enum class ChainKind { kSpare, kSizeList, kIntervalList };

// Walks one chain from `head`. A nonzero result ends the whole walk.
int WalkChain(blkh_t* h, NxTransactionContext* ctx, FreeStoreWalker& walker, u32 head,
              ChainKind kind, u32 low, u32 high) {
  const int spare = kind == ChainKind::kSpare ? 1 : 0;
  const bool sizeList = kind != ChainKind::kIntervalList;
  // Entries that fit a node after 8 bytes of other data: a size list stores one word per entry, an
  // interval list a size and cluster pair. A payload of 1024 bytes would give 254 or 127. The
  // count is checked against this before any entry is read, so a damaged count cannot lead past
  // the payload.
  const u32 capacity = sizeList ? h->nodePayload / 4 - 2 : h->nodePayload / 8 - 1;
  NxBlockIdTable seen;
  u32 previous = 0;
  u32 number = head;
  while (number != 0) {
    // Without this test a chain linked back to itself would be walked forever. A handler returning
    // 0 gives up only the rest of this chain; the caller goes on with the next one.
    if (seen.Add(number) != 0) return walker.HandleFreeNodeCycle(number, spare, low, high);
    BlkNode node;
    int rc = _fspload(h, ctx, number, node);
    u32 count = rc == 0 ? BlkNodeCount(h, node) : 0;
    if (rc == 0 && count > capacity) rc = SEC_ERR_FREE_STORE_NODE;
    if (rc < 0) {
      u32 next = 0;
      // The link to the following node is lost with the node, so the chain ends here even when the
      // handler returns 0.
      return walker.HandleReadError(number, rc, next);
    }
    u32 next = BlkNodeNext(h, node);
    rc = walker.HandleInternalNode(number, spare, next, previous, count, low, high);
    if (rc != 0) return rc;
    if (kind != ChainKind::kSpare) {
      for (u32 i = 0; i < count; ++i) {
        u32 cluster = 0;
        u32 size = low;
        int outOfRange = 0;
        if (sizeList) {
          cluster = BlkNodeWord(h, node, i);
        } else {
          size = BlkNodeWord(h, node, 2 * i);
          cluster = BlkNodeWord(h, node, 2 * i + 1);
          outOfRange = size < low || size > high ? 1 : 0;
        }
        // An entry outside the chain's range is still handed over, only flagged, so the handler
        // decides whether it counts.
        rc = walker.HandleFreeNode(cluster, size, sizeList ? 1 : 0, number, outOfRange);
        if (rc != 0) return rc;
      }
    }
    NxThreadSwitch();
    previous = number;
    number = next;
  }
  return 0;
}

// The table holds classLimit + 1 pairs of 8 bytes, a mark and then the list head. With a limit of
// 10, the head for size 1 is at byte 4 and the head of the list for sizes from 11 up is at byte
// 84.
int ApplyVersion1(blkh_t* h, NxTransactionContext* ctx, FreeStoreWalker& walker) {
  const u8* table = h->head.data() + BLK_OFF_ROOT_V1;
  const u32 limit = h->classLimit;
  for (u32 i = 0; i < limit; ++i) {
    u32 head = BlkLoad32(table + 8 * i + 4, h->format);
    int rc = WalkChain(h, ctx, walker, head, ChainKind::kSizeList, i + 1, i + 1);
    if (rc != 0) return rc;
  }
  u32 head = BlkLoad32(table + 8 * limit + 4, h->format);
  return WalkChain(h, ctx, walker, head, ChainKind::kIntervalList, limit + 1, 0xFFFFFFFFu);
}

}  // namespace

int Apply(blkh_t* h, NxTransactionContext* ctx, FreeStoreWalker& walker) {
  if (h->version == 1) return ApplyVersion1(h, ctx, walker);
  int rc = WalkChain(h, ctx, walker, _fspGetRootItemN(h, BLK_ROOT_SPARE), ChainKind::kSpare, 0, 0);
  if (rc != 0) return rc;
  for (u32 size = 1; size <= h->classLimit; ++size) {
    rc = WalkChain(h, ctx, walker, _fspGetRootItemN(h, size), ChainKind::kSizeList, size, size);
    if (rc != 0) return rc;
  }
  for (u32 iv = 0; iv < BLK_INTERVALS; ++iv) {
    u32 indexNumber = _fspGetRootItemN(h, BLK_ROOT_INTERVAL + iv);
    if (indexNumber == 0) continue;
    BlkNode index;
    rc = _fspload(h, ctx, indexNumber, index);
    if (rc == 0 && BlkNodeCount(h, index) > kBlkIntervals[iv].positions) {
      rc = SEC_ERR_FREE_STORE_NODE;
    }
    if (rc < 0) {
      u32 next = 0;
      rc = walker.HandleReadError(indexNumber, rc, next);
      if (rc != 0) return rc;
      // With the index unreadable its chain heads are unknown, so the whole interval is passed
      // over.
      continue;
    }
    // The index node is reported with a count of 0 because its words are chain heads, not free
    // entries.
    rc = walker.HandleInternalNode(indexNumber, 0, 0, 0, 0, 0, 0);
    if (rc != 0) return rc;
    const BlkInterval& row = kBlkIntervals[iv];
    for (u32 pos = 0; pos < row.positions; ++pos) {
      // Each position covers 2^shift sizes: with lower 64 and shift 3, position 2 takes 80 to 87.
      // The sums are 64 bits wide so that ranges near the top of u32 do not wrap; such a range is
      // cut at 0xFFFFFFFF or ends the loop.
      u64 low = row.lower + (static_cast<u64>(pos) << row.shift);
      u64 high = row.lower + (static_cast<u64>(pos + 1) << row.shift) - 1;
      if (low > 0xFFFFFFFFu) break;
      if (high > 0xFFFFFFFFu) high = 0xFFFFFFFFu;
      rc = WalkChain(h, ctx, walker, BlkNodeWord(h, index, pos), ChainKind::kIntervalList,
                     static_cast<u32>(low), static_cast<u32>(high));
      if (rc != 0) return rc;
    }
  }
  return 0;
}

namespace {

// Counts free entries and their sizes, and the problems met.
class FSMCounter : public FreeStoreWalker {
 public:
  // `strict`: a node that cannot be read ends the walk with its code.
  FSMCounter(blkh_t* blkhIn, NxTransactionContext* contextIn, NxIOCallback* callbackIn,
             bool strictIn)
      : FreeStoreWalker(blkhIn, contextIn), callback(callbackIn), strict(strictIn) {}

  int HandleReadError(u32 node, int error, u32& next) override {
    next = node + 1;
    ++problems;
    if (strict) return error;
    if (callback == nullptr) return 0;
    char detail[32];
    std::snprintf(detail, sizeof detail, "block id %u", node);
    int answer = callback->Information(error, "error while reading internal fsm node", detail);
    if (answer >= BLK_INFO_END_FIRST && answer <= BLK_INFO_END_LAST) return error;
    // An ignored error is taken back from the problems, so it does not show up in BlkCheck's
    // corrections.
    if (answer == BLK_INFO_IGNORE) --problems;
    return 0;
  }

  // A looping chain is damage as well: the check must not report a sound
  // free store over it.
  int HandleFreeNodeCycle(u32, int, u32, u32) override {
    ++problems;
    // In lenient mode the entries met before the loop closed stay in the totals.
    return strict ? SEC_ERR_FREE_STORE_337 : 0;
  }

  int HandleFreeNode(u32, u32 size, int, u32, int outOfRange) override {
    ++entries;
    sum += size;
    if (outOfRange != 0) ++problems;
    return 0;
  }

  NxIOCallback* callback;
  bool strict;
  u32 entries = 0;
  // Wider than one size, since damaged entries can add up beyond u32; the callers clamp it.
  u64 sum = 0;
  u32 problems = 0;
};

// Version 1: each pair's nonempty mark follows its list.
int RecomputeVersion1Marks(blkh_t* h, NxTransactionContext* ctx) {
  u8* table = h->head.data() + BLK_OFF_ROOT_V1;
  for (u32 i = 0; i <= h->classLimit; ++i) {
    u32 head = BlkLoad32(table + 8 * i + 4, h->format);
    u32 mark = 0;
    NxBlockIdTable seen;
    while (head != 0 && mark == 0 && seen.Add(head) == 0) {
      BlkNode node;
      if (_fspload(h, ctx, head, node) < 0) break;
      if (BlkNodeCount(h, node) != 0) mark = 1;
      head = BlkNodeNext(h, node);
    }
    if (BlkLoad32(table + 8 * i, h->format) != mark) {
      BlkStore32(table + 8 * i, mark, h->format);
      h->MarkHeaderChanged();
    }
  }
  return 0;
}

}  // namespace

int BlkCheck(blkh_t* blkh, u32& entries, u32& freeClusters, u32& corrections,
             NxIOCallback* callback, NxTransactionContext* context) {
  entries = 0;
  freeClusters = 0;
  corrections = 0;
  if (blkh->version == 1) (void)RecomputeVersion1Marks(blkh, context);  // always 0
  FSMCounter counter(blkh, context, callback, false);
  int rc = Apply(blkh, context, counter);
  entries = counter.entries;
  freeClusters = counter.sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(counter.sum);
  corrections = counter.problems;
  // The results are already set, so a walk cut short still returns its partial totals, but these
  // never reach the header counters.
  if (rc != 0) return rc;
  // For version 1 a differing entry count alone triggers no repair. Storing new counters adds one
  // correction however many of them differed: two problems and a wrong counter give 3.
  if (freeClusters != blkh->freeClusters || (blkh->version > 1 && entries != blkh->freeEntries)) {
    blkh->freeClusters = freeClusters;
    blkh->freeEntries = entries;
    blkh->MarkHeaderChanged();
    ++corrections;
  }
  return 0;
}

int BlkGetFreeBlk(blkh_t* blkh, NxTransactionContext* context, u32& freeClusters,
                  u32& freeEntries) {
  // Strict and without a callback: the first unreadable node or looping chain ends the count with
  // an error, leaving partial totals in the results. The header is not changed.
  FSMCounter counter(blkh, context, nullptr, true);
  int rc = Apply(blkh, context, counter);
  freeClusters = counter.sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(counter.sum);
  freeEntries = counter.entries;
  return rc;
}
