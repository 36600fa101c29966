// The free-store tree of versions 2 and later: spare nodes, size lists,
// interval lists with their index nodes, and the search for a free area.
//
// Every chain is walked with a bound: a looping chain ends with -337, and a
// node whose count exceeds its capacity is damage (-340), so no walk hangs
// and no entry is read past a node.
#include "inc/internal/nxsecerr.h"
#include "inc/tools/nxhooks.h"
#include "storage/blk_handle.h"

namespace {

// Best fit in an interval list looks at this many nonempty nodes and stops
// at the first node boundary after this many entries.
constexpr u32 kBestFitNodes = 3;
constexpr u32 kBestFitEntries = 50;

u32 SizeListCapacity(const blkh_t* h) { return h->nodePayload / 4 - 2; }
u32 IntervalListCapacity(const blkh_t* h) { return h->nodePayload / 8 - 1; }

// A loaded node's count, checked against its capacity.
int CheckedCount(blkh_t* h, const BlkNode& node, u32 capacity, u32& count) {
  count = BlkNodeCount(h, node);
  if (count <= capacity) return 0;
  BlkDispatchText(h, SEC_ERR_FREE_STORE_NODE, "fsp corrupted. node %u is no valid fsp node (%d)",
                  node.number, SEC_ERR_FREE_STORE_NODE);
  return SEC_ERR_FREE_STORE_NODE;
}

// Where the list of a size lives: a root entry (size lists) or a position
// of an interval's index node.
struct ListRef {
  bool sizeList = true;
  u32 rootEntry = 0;
  u32 interval = 0;
  u32 position = 0;
};

ListRef IntervalList(u32 interval, u32 position) {
  ListRef ref;
  ref.sizeList = false;
  ref.interval = interval;
  ref.position = position;
  ref.rootEntry = BLK_ROOT_INTERVAL + interval;
  return ref;
}

ListRef ListOf(const blkh_t* h, u32 size) {
  if (size > h->classLimit) {
    const u32 interval = BlkIntervalOf(size);
    return IntervalList(interval, BlkPositionOf(interval, size));
  }
  ListRef ref;
  ref.rootEntry = size;
  return ref;
}

u32 IndexCapacity(u32 interval) { return kBlkIntervals[interval].positions; }

// The head of a list (0 when empty or when the interval has no index node).
int ListHead(blkh_t* h, NxTransactionContext* ctx, const ListRef& ref, u32& head) {
  head = 0;
  u32 root = _fspGetRootItemN(h, ref.rootEntry);
  if (ref.sizeList || root == 0) {
    if (ref.sizeList) head = root;
    return 0;
  }
  BlkNode index;
  int rc = _fspload(h, ctx, root, index);
  if (rc < 0) return rc;
  u32 count = 0;
  rc = CheckedCount(h, index, IndexCapacity(ref.interval), count);
  if (rc < 0) return rc;
  head = BlkNodeWord(h, index, ref.position);
  return 0;
}

// Sets a list's head, keeping the index node's count of nonempty positions;
// an index node left without lists goes back to the spare chain.
int SetListHead(blkh_t* h, NxTransactionContext* ctx, const ListRef& ref, u32 head) {
  if (ref.sizeList) {
    _fspPutRootItemN(h, ref.rootEntry, head);
    return 0;
  }
  u32 root = _fspGetRootItemN(h, ref.rootEntry);
  BlkNode index;
  int rc = 0;
  if (root == 0) {
    if (head == 0) return 0;
    rc = _fspPopNode(h, ctx, index);
    if (rc < 0) return rc;
    _fspPutRootItemN(h, ref.rootEntry, index.number);
  } else {
    rc = _fspload(h, ctx, root, index);
    if (rc < 0) return rc;
  }
  u32 count = 0;
  rc = CheckedCount(h, index, IndexCapacity(ref.interval), count);
  if (rc < 0) return rc;
  u32 old = BlkNodeWord(h, index, ref.position);
  if ((old == 0) != (head == 0)) count = head == 0 ? (count > 0 ? count - 1 : 0) : count + 1;
  BlkNodeSetWord(h, index, ref.position, head);
  BlkNodeSetCount(h, index, count);
  if (count == 0) {
    _fspPutRootItemN(h, ref.rootEntry, 0);
    return _fspPushNode(h, ctx, index, false);
  }
  return _fspstore(h, ctx, index);
}

}  // namespace

int _fspGetIndItem(blkh_t* h, NxTransactionContext* ctx, u32 interval, u32 position, u32& head) {
  return ListHead(h, ctx, IntervalList(interval, position), head);
}

int _fspPutIndItem(blkh_t* h, NxTransactionContext* ctx, u32 interval, u32 position, u32 head) {
  return SetListHead(h, ctx, IntervalList(interval, position), head);
}

namespace {

// Detects a node met twice while empty nodes are unlinked from a list.
// Checked from the first step: an empty node that is unlinked goes onto
// the spare chain, so a loop that is not caught at once would carry on
// through the spare chain and hand one node out twice.
class CycleGuard {
 public:
  // Whether `node` was met before.
  bool Seen(u32 node) { return seen_.Add(node) != 0; }

 private:
  NxBlockIdTable seen_;
};

}  // namespace

void _fspEntryInc(blkh_t* h, u32 size) {
  h->freeClusters += size;
  h->freeEntries += 1;
  h->MarkHeaderChanged();
}

void _fspEntryDec(blkh_t* h, u32 size) {
  h->freeClusters = h->freeClusters > size ? h->freeClusters - size : 0;
  h->freeEntries = h->freeEntries > 0 ? h->freeEntries - 1 : 0;
  h->MarkHeaderChanged();
}

int _fspPopNode(blkh_t* h, NxTransactionContext* ctx, BlkNode& node) {
  u32 top = _fspGetRootItemN(h, BLK_ROOT_SPARE);
  if (top != 0) {
    int rc = _fspload(h, ctx, top, node);
    if (rc < 0) return rc;
    u32 count = BlkNodeCount(h, node);
    if (count != 0) {
      BlkDispatchText(h, SEC_ERR_FREE_STORE_SPARE,
                      "fsp stack corrupted. fsp node %u has %u entries (%d)", top, count,
                      SEC_ERR_FREE_STORE_SPARE);
      return SEC_ERR_FREE_STORE_SPARE;
    }
    _fspPutRootItemN(h, BLK_ROOT_SPARE, BlkNodeNext(h, node));
    BlkNodeInit(h, node, top);
    return 0;
  }
  u32 first = 0;
  int rc = _blkgetblk(h, ctx, h->nodeClusters * BLK_NODES_PER_RUN, first, BLK_KIND_NODE, 0);
  if (rc < 0) return rc;
  for (u32 i = BLK_NODES_PER_RUN; i >= 2; --i) {
    BlkNode spare;
    BlkNodeInit(h, spare, first + (i - 1) * h->nodeClusters);
    int pushed = _fspPushNode(h, ctx, spare, true);
    if (pushed < 0) return pushed;
  }
  BlkNodeInit(h, node, first);
  return rc;  // 0, or 313 when the file grew only in part
}

int _fspPushNode(blkh_t* h, NxTransactionContext* ctx, BlkNode& node, bool filling) {
  if (!filling && node.number + h->nodeClusters - 1 == h->used) {
    int rc = _blkTagInvalid(h, ctx, node.number, h->nodeClusters, BLK_REASON_NODE);
    if (rc < 0) return rc;
    h->used -= h->nodeClusters;
    BlkForgetNodes(h, node.number);
    h->MarkHeaderChanged();
    return 0;
  }
  BlkNodeInit(h, node, node.number);
  BlkNodeSetNext(h, node, _fspGetRootItemN(h, BLK_ROOT_SPARE));
  int rc = _fspstore(h, ctx, node);
  if (rc < 0) return rc;
  _fspPutRootItemN(h, BLK_ROOT_SPARE, node.number);
  return 0;
}

int _fspFree(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32& listNode) {
  ListRef ref = ListOf(h, size);
  u32 capacity = ref.sizeList ? SizeListCapacity(h) : IntervalListCapacity(h);
  u32 head = 0;
  int rc = ListHead(h, ctx, ref, head);
  if (rc < 0) return rc;
  BlkNode node;
  u32 count = 0;
  if (head != 0) {
    rc = _fspload(h, ctx, head, node);
    if (rc < 0) return rc;
    rc = CheckedCount(h, node, capacity, count);
    if (rc < 0) return rc;
  }
  if (head == 0 || count >= capacity) {
    rc = _fspPopNode(h, ctx, node);
    if (rc < 0) return rc;
    BlkNodeSetNext(h, node, head);
    count = 0;
  }
  if (ref.sizeList) {
    BlkNodeSetWord(h, node, count, cluster);
  } else {
    BlkNodeSetWord(h, node, 2 * count, size);
    BlkNodeSetWord(h, node, 2 * count + 1, cluster);
  }
  BlkNodeSetCount(h, node, count + 1);
  rc = _fspstore(h, ctx, node);
  if (rc < 0) return rc;
  if (node.number != head) {
    rc = SetListHead(h, ctx, ref, node.number);
    if (rc < 0) return rc;
  }
  _fspEntryInc(h, size);
  listNode = node.number;
  return 0;
}

namespace {

// Whether a node may hold an entry of the list kind: its own number, kind
// 2 and a count from 1 to its capacity.
bool UsableHint(blkh_t* h, NxTransactionContext* ctx, u32 number, u32 capacity, BlkNode& node) {
  if (number == 0 || _fspload(h, ctx, number, node) < 0) return false;
  u32 count = BlkNodeCount(h, node);
  return count >= 1 && count <= capacity;
}

// The index of an entry in a node, or -1.
int EntryIndex(const blkh_t* h, const BlkNode& node, bool sizeList, u32 cluster, u32 size) {
  u32 count = BlkNodeCount(h, node);
  for (u32 i = 0; i < count; ++i) {
    if (sizeList ? BlkNodeWord(h, node, i) == cluster
                 : BlkNodeWord(h, node, 2 * i) == size && BlkNodeWord(h, node, 2 * i + 1) == cluster) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Removes entry `index` of a node (the later ones close up) and stores it.
int RemoveEntry(blkh_t* h, NxTransactionContext* ctx, BlkNode& node, bool sizeList, u32 index) {
  u32 count = BlkNodeCount(h, node);
  u32 width = sizeList ? 1 : 2;
  for (u32 i = index * width; i + width < count * width; ++i) {
    BlkNodeSetWord(h, node, i, BlkNodeWord(h, node, i + width));
  }
  for (u32 i = (count - 1) * width; i < count * width; ++i) BlkNodeSetWord(h, node, i, 0);
  BlkNodeSetCount(h, node, count - 1);
  return _fspstore(h, ctx, node);
}

}  // namespace

int _fspFindNode(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32 hint,
                 u32& found) {
  found = 0;
  ListRef ref = ListOf(h, size);
  u32 capacity = ref.sizeList ? SizeListCapacity(h) : IntervalListCapacity(h);
  BlkNode node;
  if (hint != 0) {
    if (UsableHint(h, ctx, hint, capacity, node) &&
        EntryIndex(h, node, ref.sizeList, cluster, size) >= 0) {
      found = hint;
    }
    return 0;
  }
  u32 next = 0;
  int rc = ListHead(h, ctx, ref, next);
  if (rc < 0) return rc;
  NxBlockIdTable seen;
  while (next != 0) {
    if (seen.Add(next) != 0) return SEC_ERR_FREE_STORE_337;
    rc = _fspload(h, ctx, next, node);
    if (rc < 0) return rc;
    u32 count = 0;
    rc = CheckedCount(h, node, capacity, count);
    if (rc < 0) return rc;
    if (EntryIndex(h, node, ref.sizeList, cluster, size) >= 0) {
      found = next;
      return 0;
    }
    next = BlkNodeNext(h, node);
  }
  return 0;
}

int _fspFindAndPop(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32 number,
                   bool& found) {
  found = false;
  ListRef ref = ListOf(h, size);
  u32 capacity = ref.sizeList ? SizeListCapacity(h) : IntervalListCapacity(h);
  BlkNode node;
  if (!UsableHint(h, ctx, number, capacity, node)) return 0;
  int index = EntryIndex(h, node, ref.sizeList, cluster, size);
  if (index < 0) return 0;
  int rc = RemoveEntry(h, ctx, node, ref.sizeList, static_cast<u32>(index));
  if (rc < 0) return rc;
  _fspEntryDec(h, size);
  found = true;
  return 0;
}

namespace {

// Unlinks the empty node `node` that follows `previous` (0: it is the
// list's head) and gives it back.
int UnlinkEmpty(blkh_t* h, NxTransactionContext* ctx, const ListRef& ref, u32 previous,
                BlkNode& node) {
  u32 next = BlkNodeNext(h, node);
  int rc = 0;
  if (previous == 0) {
    rc = SetListHead(h, ctx, ref, next);
  } else {
    BlkNode before;
    rc = _fspload(h, ctx, previous, before);
    if (rc < 0) return rc;
    BlkNodeSetNext(h, before, next);
    rc = _fspstore(h, ctx, before);
  }
  if (rc < 0) return rc;
  return _fspPushNode(h, ctx, node, false);
}

// Takes the lowest cluster number of the size list `size`: 0 and cluster 0
// when the list is empty.
int TakeFromSizeList(blkh_t* h, NxTransactionContext* ctx, u32 size, u32& cluster) {
  cluster = 0;
  ListRef ref = ListOf(h, size);
  CycleGuard guard;
  for (;;) {
    u32 head = _fspGetRootItemN(h, size);
    if (head == 0) return 0;
    BlkNode node;
    int rc = _fspload(h, ctx, head, node);
    if (rc < 0) return rc;
    u32 count = 0;
    rc = CheckedCount(h, node, SizeListCapacity(h), count);
    if (rc < 0) return rc;
    if (count == 0) {
      if (guard.Seen(head)) {
        BlkDispatchText(h, SEC_ERR_FREE_STORE_337, "fsp for fixed size [%u] has cycle to record %u (%d)",
                        size, head, SEC_ERR_FREE_STORE_337);
        return SEC_ERR_FREE_STORE_337;
      }
      rc = UnlinkEmpty(h, ctx, ref, 0, node);
      if (rc < 0) return rc;
      continue;
    }
    u32 lowest = 0;
    for (u32 i = 1; i < count; ++i) {
      if (BlkNodeWord(h, node, i) < BlkNodeWord(h, node, lowest)) lowest = i;
    }
    cluster = BlkNodeWord(h, node, lowest);
    rc = RemoveEntry(h, ctx, node, true, lowest);
    if (rc < 0) return rc;
    _fspEntryDec(h, size);
    if (count == 1) return UnlinkEmpty(h, ctx, ref, 0, node);
    return 0;
  }
}

// Best fit of at least `count` clusters in one position's list.
int BestFit(blkh_t* h, NxTransactionContext* ctx, u32 interval, u32 position, u32 count,
            u32& cluster, u32& size) {
  cluster = 0;
  size = 0;
  const ListRef ref = IntervalList(interval, position);
  u32 next = 0;
  int rc = ListHead(h, ctx, ref, next);
  if (rc < 0) return rc;
  CycleGuard guard;
  u32 previous = 0;
  u32 bestNode = 0;
  u32 bestIndex = 0;
  u32 nodesSeen = 0;
  u32 entriesSeen = 0;
  while (next != 0 && nodesSeen < kBestFitNodes && entriesSeen < kBestFitEntries) {
    BlkNode node;
    rc = _fspload(h, ctx, next, node);
    if (rc < 0) return rc;
    u32 n = 0;
    rc = CheckedCount(h, node, IntervalListCapacity(h), n);
    if (rc < 0) return rc;
    if (n == 0) {
      if (guard.Seen(next)) {
        BlkDispatchText(h, SEC_ERR_FREE_STORE_337,
                        "fsp for variable size [%u] has cycle to record %u (%d)", count, next,
                        SEC_ERR_FREE_STORE_337);
        return SEC_ERR_FREE_STORE_337;
      }
      u32 after = BlkNodeNext(h, node);
      rc = UnlinkEmpty(h, ctx, ref, previous, node);
      if (rc < 0) return rc;
      next = after;
      continue;
    }
    ++nodesSeen;
    for (u32 i = 0; i < n; ++i) {
      u32 s = BlkNodeWord(h, node, 2 * i);
      ++entriesSeen;
      if (s >= count && (size == 0 || s <= size)) {
        size = s;
        bestNode = next;
        bestIndex = i;
        if (s == count) break;
      }
    }
    if (size == count) break;
    previous = next;
    next = BlkNodeNext(h, node);
  }
  if (bestNode == 0) return 0;
  BlkNode node;
  rc = _fspload(h, ctx, bestNode, node);
  if (rc < 0) return rc;
  cluster = BlkNodeWord(h, node, 2 * bestIndex + 1);
  rc = RemoveEntry(h, ctx, node, false, bestIndex);
  if (rc < 0) return rc;
  _fspEntryDec(h, size);
  return 0;
}

// With the debug check on: the area must carry its free tag.
int CheckFreeArea(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size) {
  if (!BlkCheckFreeAreasSetting()) return 0;
  rechead tag;
  int rc = _blkrhdrd(h, ctx, cluster, GetBlkBuf(h), tag);
  if (rc < 0) {
    BlkDispatchText(h, SEC_ERR_FREE_STORE_SPARE, "fsp references %u as free block of size %u (%d), is no record (%d)",
                    cluster, size, SEC_ERR_FREE_STORE_SPARE, rc);
    return SEC_ERR_FREE_STORE_SPARE;
  }
  if (tag.kind != BLK_KIND_FREE) {
    BlkDispatchText(h, SEC_ERR_FREE_STORE_SPARE, "fsp references %u as free block of size %u (%d), is not free",
                    cluster, size, SEC_ERR_FREE_STORE_SPARE);
    return SEC_ERR_FREE_STORE_SPARE;
  }
  if (tag.length != size << h->shift) {
    BlkDispatchText(h, SEC_ERR_FREE_STORE_SPARE, "fsp references %u as free block of size %u (%d), has size %u",
                    cluster, size, SEC_ERR_FREE_STORE_SPARE, tag.length >> h->shift);
    return SEC_ERR_FREE_STORE_SPARE;
  }
  return 0;
}

}  // namespace

int _fspGetBlockN(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster, bool& changed,
                  int /*flag*/) {
  cluster = 0;
  changed = false;
  if (count == 0 || h->freeClusters < count) return 0;
  u32 size = 0;
  int rc = 0;
  for (u32 s = count; s <= h->classLimit && cluster == 0; ++s) {
    if (_fspGetRootItemN(h, s) == 0) continue;
    changed = true;
    rc = TakeFromSizeList(h, ctx, s, cluster);
    if (rc < 0) return rc;
    size = s;
  }
  if (cluster == 0 && h->freeClusters > count && h->freeClusters > h->classLimit) {
    u32 first = count < kBlkIntervals[0].lower ? 0 : BlkIntervalOf(count);
    for (u32 iv = first; iv < BLK_INTERVALS && cluster == 0; ++iv) {
      if (_fspGetRootItemN(h, BLK_ROOT_INTERVAL + iv) == 0) continue;
      u32 start = iv == first ? BlkPositionOf(iv, count) : 0;
      for (u32 pos = start; pos < kBlkIntervals[iv].positions && cluster == 0; ++pos) {
        // The index node may have gone back to the spare chain meanwhile.
        if (_fspGetRootItemN(h, BLK_ROOT_INTERVAL + iv) == 0) break;
        rc = BestFit(h, ctx, iv, pos, count, cluster, size);
        if (rc < 0) return rc;
        changed = true;
      }
    }
  }
  if (cluster == 0) return 0;
  rc = CheckFreeArea(h, ctx, cluster, size);
  if (rc < 0) return rc;
  if (size > count) {
    // The rest of a free area goes back: no record's clusters move, so the
    // heads held with records' buffers stand.
    const u64 moves = h->clusterMoves;
    rc = _blkputblk(h, ctx, cluster + count, size - count, 0, 0);
    h->clusterMoves = moves;
    if (rc < 0) return rc;
  }
  h->MarkHeaderChanged();
  return 0;
}

int _fspFixPop(blkh_t* h, NxTransactionContext* ctx, u32& listHead, u32& cluster, bool& changed) {
  cluster = 0;
  changed = false;
  CycleGuard guard;
  while (listHead != 0) {
    BlkNode node;
    int rc = _fspload(h, ctx, listHead, node);
    if (rc < 0) return rc;
    u32 count = 0;
    rc = CheckedCount(h, node, SizeListCapacity(h), count);
    if (rc < 0) return rc;
    if (count == 0) {
      if (guard.Seen(listHead)) return SEC_ERR_FREE_STORE_337;
      u32 next = BlkNodeNext(h, node);
      rc = _fspPushNode(h, ctx, node, false);
      if (rc < 0) return rc;
      listHead = next;
      changed = true;
      continue;
    }
    u32 lowest = 0;
    for (u32 i = 1; i < count; ++i) {
      if (BlkNodeWord(h, node, i) < BlkNodeWord(h, node, lowest)) lowest = i;
    }
    cluster = BlkNodeWord(h, node, lowest);
    changed = true;
    return RemoveEntry(h, ctx, node, true, lowest);
  }
  return 0;
}
