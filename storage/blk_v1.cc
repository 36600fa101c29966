// The free store of version 1 files: a table of (nonempty mark, list head)
// pairs in the header, one pair per size up to the size-class limit and a
// last pair for all larger areas as (size, cluster) entries. No spare
// chain and no merging: a full node gets a new node from the end of the
// used range in front of it.
#include <algorithm>
#include <vector>

#include "inc/internal/nxsecerr.h"
#include "storage/blk_handle.h"
#include "storage/blk_maint.h"
#include "storage/blk_v1.h"

namespace {

u8* Pair(blkh_t* h, u32 pair) { return h->head.data() + BLK_OFF_ROOT_V1 + 8 * pair; }
u32 Mark(blkh_t* h, u32 pair) { return BlkLoad32(Pair(h, pair), h->format); }
u32 Head(blkh_t* h, u32 pair) { return BlkLoad32(Pair(h, pair) + 4, h->format); }
void SetPair(blkh_t* h, u32 pair, u32 mark, u32 head) {
  BlkStore32(Pair(h, pair), mark, h->format);
  BlkStore32(Pair(h, pair) + 4, head, h->format);
  h->MarkHeaderChanged();
}

// The pair of a size: sizes 1 to the limit have their own, larger ones
// share the last.
u32 PairOf(const blkh_t* h, u32 size) { return size <= h->classLimit ? size - 1 : h->classLimit; }
bool IsVariable(const blkh_t* h, u32 pair) { return pair == h->classLimit; }
u32 Capacity(const blkh_t* h, u32 pair) {
  return IsVariable(h, pair) ? h->nodePayload / 8 - 1 : h->nodePayload / 4 - 2;
}

int LoadChecked(blkh_t* h, NxTransactionContext* ctx, u32 pair, u32 number, BlkNode& node,
                u32& count) {
  int rc = _fspload(h, ctx, number, node);
  if (rc < 0) return rc;
  count = BlkNodeCount(h, node);
  return count <= Capacity(h, pair) ? 0 : SEC_ERR_FREE_STORE_NODE;
}

// The next node of a pair's chain; a node met before is a cycle (-337).
int LoadChainNode(blkh_t* h, NxTransactionContext* ctx, u32 pair, NxBlockIdTable& seen,
                  u32 number, BlkNode& node, u32& count) {
  if (seen.Add(number) != 0) {
    BlkDispatchText(h, SEC_ERR_FREE_STORE_337, "fsp for fixed size [%u] has cycle to record %u (%d)",
                    pair + 1, number, SEC_ERR_FREE_STORE_337);
    return SEC_ERR_FREE_STORE_337;
  }
  return LoadChecked(h, ctx, pair, number, node, count);
}

void RemoveAt(blkh_t* h, BlkNode& node, bool variable, u32 index) {
  u32 count = BlkNodeCount(h, node);
  u32 width = variable ? 2 : 1;
  for (u32 i = index * width; i + width < count * width; ++i) {
    BlkNodeSetWord(h, node, i, BlkNodeWord(h, node, i + width));
  }
  for (u32 i = (count - 1) * width; i < count * width; ++i) BlkNodeSetWord(h, node, i, 0);
  BlkNodeSetCount(h, node, count - 1);
}

// Takes an area of at least `count` clusters from one pair's chain.
int TakeFromPair(blkh_t* h, NxTransactionContext* ctx, u32 pair, u32 count, u32& cluster,
                 u32& size) {
  cluster = 0;
  const bool variable = IsVariable(h, pair);
  u32 head = Head(h, pair);
  // An empty head node of the requested size is handed out itself.
  if (head != 0 && !variable && h->nodeClusters == count) {
    BlkNode node;
    u32 n = 0;
    int rc = LoadChecked(h, ctx, pair, head, node, n);
    if (rc < 0) return rc;
    if (n == 0) {
      SetPair(h, pair, Mark(h, pair), BlkNodeNext(h, node));
      BlkForgetNodes(h, head);
      cluster = head;
      size = count;
      return 0;
    }
  }
  NxBlockIdTable seen;
  u32 bestNode = 0, bestIndex = 0;
  for (u32 number = head; number != 0;) {
    BlkNode node;
    u32 n = 0;
    int rc = LoadChainNode(h, ctx, pair, seen, number, node, n);
    if (rc < 0) return rc;
    for (u32 i = 0; i < n; ++i) {
      if (!variable) {
        if (bestNode != number || BlkNodeWord(h, node, i) < cluster) {
          bestNode = number, bestIndex = i, cluster = BlkNodeWord(h, node, i);
          size = pair + 1;
        }
        continue;
      }
      u32 s = BlkNodeWord(h, node, 2 * i);
      if (s >= count && (bestNode == 0 || s < size)) {
        bestNode = number, bestIndex = i, size = s;
        cluster = BlkNodeWord(h, node, 2 * i + 1);
        if (s == count) break;
      }
    }
    // Size lists take the lowest cluster of the first node with entries.
    if (bestNode != 0 && (!variable || size == count)) break;
    number = BlkNodeNext(h, node);
  }
  if (bestNode == 0) {
    if (!variable) SetPair(h, pair, 0, head);  // the chain holds nothing
    cluster = 0;
    return 0;
  }
  BlkNode node;
  u32 n = 0;
  int rc = LoadChecked(h, ctx, pair, bestNode, node, n);
  if (rc < 0) return rc;
  RemoveAt(h, node, variable, bestIndex);
  rc = _fspstore(h, ctx, node);
  if (rc < 0) return rc;
  h->freeClusters = h->freeClusters > size ? h->freeClusters - size : 0;
  h->MarkHeaderChanged();
  return 0;
}

}  // namespace

int BlkV1GetBlock(blkh_t* h, NxTransactionContext* ctx, u32 count, u32& cluster) {
  cluster = 0;
  if (count == 0) return 0;
  for (u32 pair = PairOf(h, count); pair <= h->classLimit; ++pair) {
    if (Mark(h, pair) == 0) continue;
    u32 size = 0;
    int rc = TakeFromPair(h, ctx, pair, count, cluster, size);
    if (rc < 0) return rc;
    if (cluster == 0) continue;
    if (size > count) return BlkV1Free(h, ctx, cluster + count, size - count);
    return 0;
  }
  return 0;
}

int BlkV1Free(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size) {
  const u32 pair = PairOf(h, size);
  const bool variable = IsVariable(h, pair);
  u32 head = Head(h, pair);
  BlkNode node;
  u32 n = 0;
  if (head != 0) {
    int rc = LoadChecked(h, ctx, pair, head, node, n);
    if (rc < 0) return rc;
  }
  if (head == 0 || n >= Capacity(h, pair)) {
    u32 fresh = 0;
    int rc = _blkgetblk(h, ctx, h->nodeClusters, fresh, BLK_KIND_NODE, 0);
    if (rc < 0) return rc;
    BlkNodeInit(h, node, fresh);
    BlkNodeSetNext(h, node, head);
    n = 0;
  }
  if (variable) {
    BlkNodeSetWord(h, node, 2 * n, size);
    BlkNodeSetWord(h, node, 2 * n + 1, cluster);
  } else {
    BlkNodeSetWord(h, node, n, cluster);
  }
  BlkNodeSetCount(h, node, n + 1);
  int rc = _fspstore(h, ctx, node);
  if (rc < 0) return rc;
  SetPair(h, pair, 1, node.number);
  h->freeClusters += size;
  return _blkTagFree(h, ctx, cluster, node.number, size, BLK_KIND_FREE);
}

int _blkchgblk1(blkh_t* h, NxTransactionContext* ctx, u32 start, u32 oldCount, u32 newCount,
                u32& newStart) {
  newStart = start;
  if (newCount == oldCount) return 0;
  if (newCount < oldCount) {
    return BlkV1Free(h, ctx, start + newCount, oldCount - newCount);
  }
  int rc = BlkV1Free(h, ctx, start, oldCount);
  if (rc < 0) return rc;
  return _blkgetblk(h, ctx, newCount, newStart, BLK_KIND_RECORD, 0);
}

namespace {

// One node of a version 1 chain as read before the conversion changes
// anything: its number and its entries as (size, cluster).
struct V1Node {
  u32 number = 0;
  std::vector<std::pair<u32, u32>> entries;
};

// Reads the chain of one pair whole, checking every node and entry, so
// that damage is found before the conversion writes anything.
int ReadV1Chain(blkh_t* h, NxTransactionContext* ctx, u32 pair, u32 head,
                std::vector<V1Node>& chain) {
  chain.clear();
  const bool variable = IsVariable(h, pair);
  NxBlockIdTable seen;
  for (u32 number = head; number != 0;) {
    BlkNode node;
    u32 n = 0;
    int rc = LoadChainNode(h, ctx, pair, seen, number, node, n);
    if (rc < 0) return rc;
    V1Node entry;
    entry.number = number;
    for (u32 i = 0; i < n; ++i) {
      const u32 size = variable ? BlkNodeWord(h, node, 2 * i) : pair + 1;
      const u32 cluster = variable ? BlkNodeWord(h, node, 2 * i + 1) : BlkNodeWord(h, node, i);
      if (size == 0 || cluster == 0 || static_cast<u64>(cluster) + size - 1 > h->used) {
        BlkDispatchText(h, SEC_ERR_FREE_STORE_NODE,
                        "fsp corrupted. node %u is no valid fsp node (%d)", number,
                        SEC_ERR_FREE_STORE_NODE);
        return SEC_ERR_FREE_STORE_NODE;
      }
      entry.entries.emplace_back(size, cluster);
    }
    chain.push_back(std::move(entry));
    number = BlkNodeNext(h, node);
  }
  return 0;
}

// Gives a node of an old chain back to the spare chain.
int PushOldNode(blkh_t* h, NxTransactionContext* ctx, u32 number) {
  BlkNode node;
  BlkNodeInit(h, node, number);
  return _fspPushNode(h, ctx, node, false);
}

// A size list of the new table takes the nodes of the old chain that hold
// entries, in their order; the empty ones go to the spare chain.
int AdoptV1Chain(blkh_t* h, NxTransactionContext* ctx, u32 size, const std::vector<V1Node>& chain) {
  std::vector<u32> kept;
  for (const V1Node& node : chain) {
    if (!node.entries.empty()) {
      kept.push_back(node.number);
      continue;
    }
    int rc = PushOldNode(h, ctx, node.number);
    if (rc < 0) return rc;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    BlkNode node;
    int rc = _fspload(h, ctx, kept[i], node);
    if (rc < 0) return rc;
    const u32 next = i + 1 < kept.size() ? kept[i + 1] : 0;
    if (BlkNodeNext(h, node) == next) continue;
    BlkNodeSetNext(h, node, next);
    rc = _fspstore(h, ctx, node);
    if (rc < 0) return rc;
  }
  _fspPutRootItemN(h, size, kept.empty() ? 0 : kept[0]);
  return 0;
}

// Every entry of the old chain is freed again into the new tree (where its
// size belongs), and the old nodes go to the spare chain.
int RefreeV1Chain(blkh_t* h, NxTransactionContext* ctx, const std::vector<V1Node>& chain) {
  for (const V1Node& node : chain) {
    int rc = PushOldNode(h, ctx, node.number);
    for (size_t i = 0; rc >= 0 && i < node.entries.size(); ++i) {
      rc = _blkputblk(h, ctx, node.entries[i].second, node.entries[i].first, 0, 0);
    }
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

int BlkV1ConvertFreeStore(blkh_t* h, NxTransactionContext* ctx, MaintenanceProgress& progress) {
  const u32 oldLimit = h->classLimit;
  std::vector<std::vector<V1Node>> chains(oldLimit + 1);
  for (u32 pair = 0; pair <= oldLimit; ++pair) {
    int rc = ReadV1Chain(h, ctx, pair, Head(h, pair), chains[pair]);
    if (rc < 0) return rc;
  }
  // The old table lies where the fields and the root table of version 2
  // go; every root entry, the spare chain's included, starts empty.
  std::fill(h->head.begin() + BLK_OFF_ROOT_V1, h->head.end(), 0);
  h->version = 2;
  h->fspFormat = BLK_FSP_FORMAT_103;
  h->classLimit = BLK_SIZE_CLASS_LIMIT;
  h->MarkHeaderChanged();
  // The old tags do not describe their areas in the new form yet, so
  // nothing may be merged by them.
  const u32 options = h->recordOptions;
  h->recordOptions |= BLK_OPT_NO_MERGE;
  int rc = 0;
  for (u32 pair = 0; rc >= 0 && pair < oldLimit; ++pair) {
    rc = progress.Report(pair, oldLimit);
    if (rc < 0) break;
    // Sizes of the old table beyond the new size lists belong to intervals.
    rc = pair + 1 <= BLK_SIZE_CLASS_LIMIT ? AdoptV1Chain(h, ctx, pair + 1, chains[pair])
                                          : RefreeV1Chain(h, ctx, chains[pair]);
  }
  if (rc >= 0) rc = RefreeV1Chain(h, ctx, chains[oldLimit]);
  h->recordOptions = options;
  return rc;
}
