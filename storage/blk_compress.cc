// Packing the node chains of the free store. Allocation and release work
// at the head of a list, and entries taken out elsewhere (merges on
// release) leave half-empty nodes behind; a compress run moves entries
// from the nodes nearer the head into the nodes nearer the tail until every
// node but the head is full, and gives the emptied nodes back.
//
// The work is cut into fill steps of a bounded number of nodes, each in a
// nested storage transaction; the state record says where the next call
// goes on.
#include <vector>

#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxsecerr.h"
#include "storage/blk_handle.h"
#include "storage/blk_maint.h"

namespace {

// A fill step reads at most this many nodes of a chain.
constexpr u32 kMaxChainNodes = 500;
constexpr i32 kWholeChain = 0xFFFF;
constexpr u16 kMaxNodesPerStep = 1024;

// One list of the free store: a size list (by size) or the list of one
// position of an interval.
struct CompressList {
  bool sizeList = true;
  u32 size = 0;
  u32 interval = 0;
  u32 position = 0;
};

u32 Capacity(const blkh_t* h, const CompressList& list) {
  return list.sizeList ? h->nodePayload / 4 - 2 : h->nodePayload / 8 - 1;
}
u32 Width(const CompressList& list) { return list.sizeList ? 1 : 2; }

int GetHead(blkh_t* h, NxTransactionContext* ctx, const CompressList& list, u32& head) {
  if (!list.sizeList) return _fspGetIndItem(h, ctx, list.interval, list.position, head);
  head = _fspGetRootItemN(h, list.size);
  return 0;
}

int SetHead(blkh_t* h, NxTransactionContext* ctx, const CompressList& list, u32 head) {
  if (!list.sizeList) return _fspPutIndItem(h, ctx, list.interval, list.position, head);
  _fspPutRootItemN(h, list.size, head);
  h->MarkHeaderChanged();
  return 0;
}

// A node of the list, its count checked against the node capacity.
int LoadListNode(blkh_t* h, NxTransactionContext* ctx, const CompressList& list, u32 number,
                 BlkNode& node, u32& count) {
  int rc = _fspload(h, ctx, number, node);
  if (rc < 0) return rc;
  count = BlkNodeCount(h, node);
  if (count <= Capacity(h, list)) return 0;
  BlkDispatchText(h, SEC_ERR_FREE_STORE_NODE, "fsp corrupted. node %u is no valid fsp node (%d)",
                  number, SEC_ERR_FREE_STORE_NODE);
  return SEC_ERR_FREE_STORE_NODE;
}

// The first `limit` node numbers of the list, from its head.
int ReadChain(blkh_t* h, NxTransactionContext* ctx, const CompressList& list, u32 limit,
              std::vector<u32>& chain) {
  chain.clear();
  u32 number = 0;
  int rc = GetHead(h, ctx, list, number);
  if (rc < 0) return rc;
  NxBlockIdTable seen;
  while (number != 0 && chain.size() < limit) {
    if (seen.Add(number) != 0) {
      BlkDispatchText(h, SEC_ERR_FREE_STORE_337, "fsp list of size %u has cycle to record %u (%d)",
                      list.sizeList ? list.size : kBlkIntervals[list.interval].lower, number,
                      SEC_ERR_FREE_STORE_337);
      return SEC_ERR_FREE_STORE_337;
    }
    BlkNode node;
    u32 count = 0;
    rc = LoadListNode(h, ctx, list, number, node, count);
    if (rc < 0) return rc;
    chain.push_back(number);
    number = BlkNodeNext(h, node);
  }
  return 0;
}

// Rewrites the free tags of an entry that now lives in `node`.
int RetagEntry(blkh_t* h, NxTransactionContext* ctx, u32 cluster, u32 size, u32 node) {
  int rc = _blkTagFree(h, ctx, cluster, node, size, BLK_KIND_FREE);
  if (rc >= 0 && size >= 2 && h->fspFormat >= BLK_FSP_FORMAT_104) {
    rc = _blkTagFree(h, ctx, cluster + size - 1, node, size, BLK_KIND_FREE_END);
  }
  return rc;
}

// Moves entries from the end of `source` into `target` until the target is
// full or the source empty; stores the target and retags what moved.
int MoveEntries(blkh_t* h, NxTransactionContext* ctx, const CompressList& list, BlkNode& source,
                BlkNode& target) {
  const u32 width = Width(list);
  u32 from = BlkNodeCount(h, source);
  u32 to = BlkNodeCount(h, target);
  const u32 moving = std::min(Capacity(h, list) - to, from);
  std::vector<std::pair<u32, u32>> moved;  // cluster, size
  for (u32 i = 0; i < moving; ++i) {
    --from;
    for (u32 w = 0; w < width; ++w) {
      BlkNodeSetWord(h, target, to * width + w, BlkNodeWord(h, source, from * width + w));
      BlkNodeSetWord(h, source, from * width + w, 0);
    }
    if (list.sizeList) {
      moved.emplace_back(BlkNodeWord(h, target, to), list.size);
    } else {
      moved.emplace_back(BlkNodeWord(h, target, 2 * to + 1), BlkNodeWord(h, target, 2 * to));
    }
    ++to;
  }
  BlkNodeSetCount(h, source, from);
  BlkNodeSetCount(h, target, to);
  int rc = _fspstore(h, ctx, target);
  for (size_t i = 0; rc >= 0 && i < moved.size(); ++i) {
    rc = RetagEntry(h, ctx, moved[i].first, moved[i].second, target.number);
  }
  return rc;
}

// One fill step over the list: from the tail of its first `chainPosition`
// nodes toward the head, over at most `nodesPerStep` nodes. Leaves in
// `chainPosition` how many nodes from the head are still to be handled
// (the target included); `reachedHead` tells whether the list is done and
// `worked` whether it had two nodes or more to work on.
int FillStep(blkh_t* h, NxTransactionContext* ctx, const CompressList& list, u32 nodesPerStep,
             i32& chainPosition, bool& reachedHead, bool& worked) {
  reachedHead = false;
  std::vector<u32> chain;
  const u32 limit = std::min<u32>(kMaxChainNodes, static_cast<u32>(chainPosition));
  int rc = ReadChain(h, ctx, list, limit, chain);
  if (rc < 0) return rc;
  worked = chain.size() >= 2;
  size_t target = chain.empty() ? 0 : chain.size() - 1;
  for (u32 handled = 0; target > 0 && handled < nodesPerStep; ++handled) {
    BlkNode into, from;
    u32 intoCount = 0, fromCount = 0;
    rc = LoadListNode(h, ctx, list, chain[target], into, intoCount);
    if (rc >= 0) rc = LoadListNode(h, ctx, list, chain[target - 1], from, fromCount);
    if (rc < 0) return rc;
    if (intoCount == Capacity(h, list)) {
      --target;  // full: its predecessor is filled next
      continue;
    }
    rc = MoveEntries(h, ctx, list, from, into);
    if (rc < 0) return rc;
    if (BlkNodeCount(h, from) != 0) {
      // Entries are left, so the target is full: the source is filled next.
      rc = _fspstore(h, ctx, from);
      if (rc < 0) return rc;
      --target;
      continue;
    }
    // The emptied source leaves the chain: whatever pointed at it points at
    // the target.
    if (target - 1 == 0) {
      rc = SetHead(h, ctx, list, into.number);
    } else {
      BlkNode before;
      u32 beforeCount = 0;
      rc = LoadListNode(h, ctx, list, chain[target - 2], before, beforeCount);
      if (rc >= 0) {
        BlkNodeSetNext(h, before, into.number);
        rc = _fspstore(h, ctx, before);
      }
    }
    if (rc >= 0) rc = _fspPushNode(h, ctx, from, false);
    if (rc < 0) return rc;
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(target - 1));
    --target;
  }
  chainPosition = static_cast<i32>(target + 1);
  reachedHead = target == 0;
  return 0;
}

// The resume point of a run, kept as of the last commit.
struct CompressPoint {
  i32 chainPosition;
  u16 pending;
  u32 currentClass;
  u32 currentPosition;
};

CompressPoint PointOf(const BlkCompressState& state) {
  return {state.chainPosition, state.pending, state.currentClass, state.currentPosition};
}

void Restore(BlkCompressState& state, const CompressPoint& point) {
  state.chainPosition = point.chainPosition;
  state.pending = point.pending;
  state.currentClass = point.currentClass;
  state.currentPosition = point.currentPosition;
}

class CompressRun {
 public:
  CompressRun(blkh_t* h, NxTransactionContext* ctx, BlkCompressState& state)
      : h_(h),
        ctx_(ctx),
        state_(state),
        txn_(h, ctx, static_cast<i64>(state.commitThreshold) * 1024),
        progress_(h) {
    perStep_ = std::clamp<u16>(state.nodesPerStep, 1, kMaxNodesPerStep);
    budget_ = state.nodeBudget <= static_cast<i32>(perStep_) ? 2 * static_cast<i32>(perStep_)
                                                             : state.nodeBudget;
    if (state_.chainPosition <= 0) state_.chainPosition = kWholeChain;
  }

  int Run() {
    committed_ = PointOf(state_);
    int rc = txn_.Begin();
    if (rc >= 0) rc = SizeLists();
    if (rc >= 0) rc = IntervalLists();
    // A stop keeps what was done: every finished step is sound.
    if (rc >= 0 || rc == ERR_NX_BREAK) {
      int end = BlkWriteMaintainedHeader(h_, ctx_);
      if (end >= 0) end = txn_.Commit();
      if (end < 0) rc = end;
    }
    // What a failure rolled back is done again by the next call.
    if (rc < 0 && rc != ERR_NX_BREAK) Restore(state_, committed_);
    if (rc >= 0 && state_.pending == 0) progress_.Done();
    return rc < 0 ? rc : 0;
  }

 private:
  bool BudgetLeft() const { return budget_ > 0; }

  int SizeLists() {
    const u32 limit = h_->classLimit;
    while ((state_.pending & BLK_COMPRESS_SIZE_LISTS) != 0 && BudgetLeft()) {
      if (state_.currentClass == 0) state_.currentClass = 1;
      if (state_.currentClass > limit) {
        state_.pending &= ~BLK_COMPRESS_SIZE_LISTS;
        state_.currentClass = 0;
        state_.currentPosition = 0;
        state_.chainPosition = kWholeChain;
        break;
      }
      CompressList list;
      list.size = state_.currentClass;
      int rc = PackList(list, state_.currentClass);
      if (rc < 0) return rc;
    }
    return 0;
  }

  int IntervalLists() {
    const u32 limit = h_->classLimit;
    while ((state_.pending & BLK_COMPRESS_SIZE_LISTS) == 0 &&
           (state_.pending & BLK_COMPRESS_INTERVAL_LISTS) != 0 && BudgetLeft()) {
      if (state_.currentClass >= BLK_INTERVALS) {
        state_.pending &= ~BLK_COMPRESS_INTERVAL_LISTS;
        state_.currentClass = 0;
        state_.currentPosition = 0;
        state_.chainPosition = kWholeChain;
        break;
      }
      if (_fspGetRootItemN(h_, BLK_ROOT_INTERVAL + state_.currentClass) == 0 ||
          state_.currentPosition >= kBlkIntervals[state_.currentClass].positions) {
        ++state_.currentClass;  // no lists here, or all of them done
        state_.currentPosition = 0;
        state_.chainPosition = kWholeChain;
        continue;
      }
      CompressList list;
      list.sizeList = false;
      list.interval = state_.currentClass;
      list.position = state_.currentPosition;
      int rc = PackList(list, limit + 64 * state_.currentClass + state_.currentPosition);
      if (rc < 0) return rc;
    }
    return 0;
  }

  // Fill steps on one list until its head is reached or the budget is
  // used up; a finished list moves the state on to the next one.
  int PackList(const CompressList& list, u32 done) {
    u32 head = 0;
    int rc = GetHead(h_, ctx_, list, head);
    if (rc < 0) return rc;
    if (head == 0) {
      NextList(list);  // an empty list costs nothing
      return 0;
    }
    bool reachedHead = false;
    while (!reachedHead && BudgetLeft()) {
      rc = txn_.BeginStep();
      if (rc < 0) return rc;
      i32 position = state_.chainPosition;
      bool worked = false;
      rc = txn_.EndStep(FillStep(h_, ctx_, list, perStep_, position, reachedHead, worked));
      if (rc < 0) return rc;
      if (worked) budget_ -= perStep_;
      if (reachedHead) {
        NextList(list);
      } else {
        state_.chainPosition = position;
      }
      const u32 before = txn_.Commits();
      rc = txn_.Slice();
      if (rc < 0) return rc;
      // Without an outer transaction every step commits by itself.
      if (!txn_.Open() || txn_.Commits() != before) committed_ = PointOf(state_);
      rc = progress_.Report(done, h_->classLimit + 64u * BLK_INTERVALS);
      if (rc < 0) return rc;
    }
    return 0;
  }

  void NextList(const CompressList& list) {
    state_.chainPosition = kWholeChain;
    if (list.sizeList) {
      ++state_.currentClass;
    } else {
      ++state_.currentPosition;
    }
    if (!txn_.Open()) committed_ = PointOf(state_);
  }

  blkh_t* h_;
  NxTransactionContext* ctx_;
  BlkCompressState& state_;
  SlicedTransaction txn_;
  MaintenanceProgress progress_;
  u16 perStep_ = 32;
  i32 budget_ = 0;
  CompressPoint committed_{};
};

}  // namespace

u32 BlkCompressState::GetID() const { return BLK_PARAM_COMPRESS; }

int BlkCompress(blkh_t* blkh, BlkCompressState*& state, NxTransactionContext* context) {
  if (state == nullptr) {
    state = new BlkCompressState();
    return BLK_WRN_PARAM_ALLOCATED;
  }
  if (blkh->version < 3) return SEC_ERR_VERSION_TOO_OLD;
  if (!blkh->Writable()) return SEC_ERR_SHARING_VIOLATION;
  if (state->pending == 0) return 0;
  CompressRun run(blkh, context, *state);
  return run.Run();
}
