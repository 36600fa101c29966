// The duplicate manager's seeking through a key's data and the
// revalidation of a cursor's duplicate part after the index changed.
#include <algorithm>
#include <cstring>

#include "inc/nxtypmgr.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/idm.h"
#include "indexservice/idm_tree.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/tm.h"
#include "indexservice/xobjmgr.h"

namespace {

// Finds and steps through the data under one key: a single datum in the field, a linked list of
// nodes, or a tree with linked leaves. _Seek picks SeekInline or _DupSeek by the field's kind
// byte. _DupSeek first tries the data kept in the cursor; failing that it places the cursor
// through CRUReset, walks with StepOne and lets KeepData refill the kept data. Cursor positions
// and kept data hold for the tree version they were taken under; after a change CRUReset searches
// the datum again. Nodes passed between these methods carry a hold that ends with Unget.
int Keep(int rc, int later) { return rc >= 0 && later < 0 ? later : rc; }

// The first or last leaf of a duplicate tree, held for the caller.
DupNode* TreeEdge(NxTransactionContext* ctx, idxmgm_t* index, u32 root, bool last, int& rc) {
  IDMBPTree tree(index, root);
  IDMBPTreeIterator it(ctx, &tree);
  rc = last ? it.Last() : it.First();
  if (rc < 0) return nullptr;
  NxBPTreeNodeIterator* leaf = it.GetCurrentTreeNodeIterator(rc);
  // A tree without a current leaf cannot name an edge node, so this becomes a state error unless
  // the iterator already reported a failure of its own.
  if (leaf == nullptr || leaf->GetNode() == nullptr) {
    if (rc >= 0) rc = ERR_IDX_DUP_TREE_STATE;
    return nullptr;
  }
  DupNode* node = static_cast<XObj*>(leaf->GetNode())->cast2DupNode();
  if (node == nullptr) {
    rc = ERR_IDX_DUP_TREE_STATE;
    return nullptr;
  }
  (void)node->Remember();  // the caller's hold, beyond the iterator's
  rc = 0;
  return node;
}

}  // namespace

// A list's head record is its first node, while a tree's head is the root, from which the first
// leaf must be reached by descent.
DupNode* IDM::_DupNodeFirstGet(NxTransactionContext* ctx, u32 head, u16 tree, int& rc) {
  if (tree != 0) return TreeEdge(ctx, indexMgr, head, false, rc);
  return GetDup(ctx, head, rc);
}

DupNode* IDM::_DupNodeLastGet(NxTransactionContext* ctx, u32 head, u16 tree, int& rc) {
  if (tree != 0) return TreeEdge(ctx, indexMgr, head, true, rc);
  DupNode* first = GetDup(ctx, head, rc);
  // A zero previous field in the head means that the list has one node, which is then also the
  // last.
  if (first == nullptr || first->leftNeighbour == 0) return first;
  // The head's previous field is the shortcut to the last node.
  DupNode* last = GetDup(ctx, first->leftNeighbour, rc);
  (void)Unget(ctx, first);  // the last node's read is what counts
  return last;
}

// Moves one datum forward or back and exchanges the held node when it crosses a boundary. The
// neighbour is read before the old node is released, so after a failed read the caller still holds
// its node at the old position. Running off an end keeps the node and changes just the position to
// the end marker.
int IDM::StepOne(NxTransactionContext* ctx, DupNode*& node, i16& position, bool forward, u32 head, u16 tree) {
  int rc = 0;
  if (forward) {
    if (static_cast<u32>(position) + 1 < node->GetCount()) {
      ++position;
      return 0;
    }
    if (node->rightNeighbour == 0) {
      position = kIdmAfterLast;
      return IDX_CURSOR_OFF_DATA_BEHIND;
    }
    DupNode* next = GetDup(ctx, node->rightNeighbour, rc);
    if (next == nullptr) return rc;
    (void)Unget(ctx, node);  // the step's read is what counts
    node = next;
    position = 0;
    // Position 0 must name a datum, so an empty node inside the chain is reported as damage.
    return next->GetCount() == 0 ? ERR_IDX_DUP_DAMAGED : 0;
  }
  if (position > 0) {
    --position;
    return 0;
  }
  // A list head's previous field names the last node, not a predecessor.
  const u32 previous = tree == 0 && node->recordNumber == head ? 0 : node->leftNeighbour;
  if (previous == 0) {
    position = kIdmBeforeFirst;
    return IDX_CURSOR_OFF_DATA_BEFORE;
  }
  DupNode* before = GetDup(ctx, previous, rc);
  if (before == nullptr) return rc;
  (void)Unget(ctx, node);
  node = before;
  if (before->GetCount() == 0) return ERR_IDX_DUP_DAMAGED;
  position = static_cast<i16>(before->GetCount() - 1);
  return 0;
}

int IDM::_Seek(NxTransactionContext* ctx, u8 length, const u8* field, u8 mode, i16* count, void* datumOut,
               mimcru_t* cursor) {
  // Just a step takes a nonzero count; the other modes refuse it before the cursor is touched.
  if (mode != IDM_SEEK_STEP && count != nullptr && *count != 0) return ERR_IDX_SEEK_COUNT;
  if (length == 0) return ERR_IDX_NOT_FOUND;
  // The kind byte exists only in an index with duplicates. Without them the field is the datum
  // itself, hence the field + 1 in one case and field in the other.
  if (!HasDuplicates() || field[0] == IDM_KIND_INLINE) {
    return SeekInline(ctx, HasDuplicates() ? field + 1 : field, mode, count, datumOut, cursor);
  }
  if (field[0] != IDM_KIND_LIST && field[0] != IDM_KIND_TREE) return ERR_IDX_DUP_DAMAGED;
  const u32 head = FieldRecord(field);
  // CRUReset takes the head from the cursor and not from a parameter, so it must be set before
  // _DupSeek runs.
  cursor->dup.head = head;
  return _DupSeek(ctx, head, field[0] == IDM_KIND_TREE ? 1 : 0, mode, count, datumOut, cursor);
}

int IDM::SeekInline(NxTransactionContext* ctx, const u8* datum, u8 mode, i16* count, void* datumOut,
                    mimcru_t* cursor) {
  idmcru_t& c = cursor->dup;
  const u8 d = DataLength();
  const u32 version = TreeVersion(ctx);
  if (mode != IDM_SEEK_STEP) {
    CRUDeinit(cursor);
    std::memcpy(c.datum, datum, d);
    c.treeVersion = version;
    if (datumOut != nullptr) std::memcpy(datumOut, datum, d);
    return 0;
  }
  // Three places: before the datum, on it, after it.
  int place = c.position == kIdmBeforeFirst ? -1 : c.position == kIdmAfterLast ? 1 : 0;
  // Under another tree version the field may hold a different datum than the cursor saw. If the
  // cursor's datum is the smaller one it counts as standing before the present datum, so a step of
  // +1 lands on it; if larger, a step of -1 does.
  if (c.treeVersion != version) {
    int order = 0;
    if (fileMgr->typeMgr != nullptr) {
      const char type = d == 4 ? NxCLID_T : NxREF_T;
      order = fileMgr->typeMgr->Cmp(type, c.datum, datum, 0, 1, format);
    } else {
      order = idmUDatCmp(format, c.datum, datum);
    }
    c.treeVersion = version;
    // A cursor on another datum stands beside this one.
    if (place == 0 && order != 0) place = order < 0 ? -1 : 1;
  }
  i16 left = count != nullptr ? *count : 0;
  int rc = 0;
  // From before the datum, a count of 2 goes to place 0 and then 1 and leaves count 0, off the
  // end. A count of 3 stops at place 1 with 1 left over, which the caller gets back in count.
  while (left != 0) {
    const int to = place + (left > 0 ? 1 : -1);
    if (to < -1 || to > 1) {
      rc = left > 0 ? IDX_CURSOR_OFF_DATA_BEHIND : IDX_CURSOR_OFF_DATA_BEFORE;
      break;
    }
    place = to;
    left = static_cast<i16>(left + (left > 0 ? -1 : 1));
  }
  if (rc == 0 && place != 0) rc = place < 0 ? IDX_CURSOR_OFF_DATA_BEFORE : IDX_CURSOR_OFF_DATA_BEHIND;
  if (count != nullptr) *count = left;
  c.node = 0;
  c.position = place < 0 ? kIdmBeforeFirst : place > 0 ? kIdmAfterLast : 0;
  if (rc == 0) {
    std::memcpy(c.datum, datum, d);
    if (datumOut != nullptr) std::memcpy(datumOut, datum, d);
  }
  return rc;
}

int IDM::_DupSeek(NxTransactionContext* ctx, u32 head, u16 tree, u8 mode, i16* count, void* datumOut,
                  mimcru_t* cursor) {
  idmcru_t& c = cursor->dup;
  int rc = 0;
  DupNode* node = nullptr;
  i16 position = 0;
  // Decides which side of the found datum KeepData copies. A missing or zero count is treated as
  // forward.
  const bool forward = mode == IDM_SEEK_FIRST || (mode == IDM_SEEK_STEP && (count == nullptr || *count >= 0));
  // The kept data serve the whole step or none of it, so on success no steps remain and no node is
  // read.
  if (mode == IDM_SEEK_STEP && StepInKeptData(ctx, head, count != nullptr ? *count : 0, datumOut, cursor)) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  if (mode == IDM_SEEK_FIRST) {
    node = _DupNodeFirstGet(ctx, head, tree, rc);
  } else if (mode == IDM_SEEK_LAST) {
    node = _DupNodeLastGet(ctx, head, tree, rc);
    if (node != nullptr) position = static_cast<i16>(node->GetCount() - 1);
  } else {
    i16 left = count != nullptr ? *count : 0;
    // The version is current but the cursor names no node, so there is nothing to revalidate; it
    // is taken to stand on the first datum.
    if (c.node == 0 && c.treeVersion == TreeVersion(ctx)) {
      node = _DupNodeFirstGet(ctx, head, tree, rc);
      position = 0;
    } else {
      rc = CRUReset(ctx, cursor, &node, tree, 0);
      position = c.position;
    }
    if (node == nullptr) return rc < 0 ? rc : ERR_IDX_DUP_TREE_STATE;
    if (rc == ERR_IDX_NOT_FOUND) {
      // The datum is gone; the cursor stands on the next larger one. Going
      // on, that landing is the first step; going back, the steps count
      // from the vanished datum's place, whose predecessor is the
      // landing's too.
      if (left == 0) return Keep(rc, Unget(ctx, node));
      // With data 10 and 30 and a vanished 20, the cursor now stands on 30: +1 is used up by that
      // landing, while -1 still steps from 30 to 10. Before the first datum the branch below does
      // the counting, and taking one off here too would count the step twice.
      if (left > 0 && position != kIdmBeforeFirst) --left;
      rc = 0;
    } else if (rc < 0) {
      return Keep(rc, Unget(ctx, node));
    }
    // From before the first datum a forward step enters at position 0 of the first node, which
    // CRUReset has delivered; a zero or backward count stays off the data.
    if (position == kIdmBeforeFirst) {
      if (left > 0) {
        position = 0;
        --left;
      } else {
        rc = IDX_CURSOR_OFF_DATA_BEFORE;
      }
    } else if (position == kIdmAfterLast) {
      if (left < 0) {
        position = static_cast<i16>(node->GetCount() - 1);
        ++left;
      } else {
        rc = IDX_CURSOR_OFF_DATA_BEHIND;
      }
    }
    // Moving off the first or last datum to an end is a step too, as it is
    // for a single datum.
    while (rc == 0 && left != 0) {
      // A result that is not negative uses up a step and a nonzero one ends the loop, so count
      // returns the steps that were not made.
      rc = StepOne(ctx, node, position, left > 0, head, tree);
      if (rc >= 0) left = static_cast<i16>(left + (left > 0 ? -1 : 1));
    }
    if (count != nullptr) *count = left;
  }
  if (node == nullptr) return rc;
  // An off-end result is recorded in the cursor too, so that the next step can start from there; a
  // datum is copied out only when the cursor stands on one.
  if (rc >= 0) node->SetCRU(ctx, position, cursor);
  if (rc == 0 && datumOut != nullptr) rc = node->Get(position, datumOut);
  if (rc == 0) {
    KeepData(node, head, tree, position, forward, cursor);
  } else {
    // Without a datum to stand on, the old kept data are disowned so that they do not outlive the
    // cursor's move.
    cursor->keptData.index = nullptr;
  }
  return Keep(rc, Unget(ctx, node));
}

bool IDM::StepInKeptData(NxTransactionContext* ctx, u8 length, const u8* field, i16 steps, void* datumOut,
                         mimcru_t* cursor) {
  if (length == 0 || !HasDuplicates() || (field[0] != IDM_KIND_LIST && field[0] != IDM_KIND_TREE)) return false;
  const u32 head = FieldRecord(field);
  if (!StepInKeptData(ctx, head, steps, datumOut, cursor)) return false;
  // The head is written after success only; a refused step leaves the cursor as it was for the
  // full seek that may follow.
  cursor->dup.head = head;
  return true;
}

bool IDM::StepInKeptData(NxTransactionContext* ctx, u32 head, i16 steps, void* datumOut, mimcru_t* cursor) {
  return KeptDataStands(ctx, head, cursor) && PlaceInKept(steps, datumOut, cursor);
}

bool IDM::KeptDataStands(NxTransactionContext* ctx, u32 head, const mimcru_t* cursor) const {
  const keptdata_t& k = cursor->keptData;
  const idmcru_t& c = cursor->dup;
  // The cursor stands on a datum of the node the data were read from, and
  // the tree is as it was then.
  return k.ReadUnder(indexMgr, c.node, c.treeVersion, indexMgr->fieldWrites) && k.head == head && c.position >= 0 &&
         c.treeVersion == TreeVersion(ctx);
}

// Tells how many kept data lie beyond the cursor in the given direction and copies up to room of
// them, nearest first, stride bytes apart. The cursor does not move. The result is the number
// available, which can exceed room; a null run asks for the number alone. Zero also covers the
// case that the kept data no longer apply.
u32 IDM::KeptRun(NxTransactionContext* ctx, u8 length, const u8* field, i16 direction, const mimcru_t* cursor,
                 u8* run, u32 stride, u32 room) const {
  if (length == 0 || !HasDuplicates() || (field[0] != IDM_KIND_LIST && field[0] != IDM_KIND_TREE)) return 0;
  if (!KeptDataStands(ctx, FieldRecord(field), cursor)) return 0;
  const keptdata_t& k = cursor->keptData;
  const int at = cursor->dup.position;
  const int last = k.first + k.count - 1;
  if (at < k.first || at > last) return 0;
  // With kept positions 10 to 14 and the cursor on 12, forward gives 2 (13, 14) and backward gives
  // 2 (11, 10).
  const u32 ahead = static_cast<u32>(direction > 0 ? last - at : at - k.first);
  const u8 d = DataLength();
  if (d > stride) return 0;
  if (run == nullptr) return ahead;
  const u32 copied = std::min(ahead, room);
  for (u32 i = 0; i < copied; ++i) {
    const int target = direction > 0 ? at + 1 + static_cast<int>(i) : at - 1 - static_cast<int>(i);
    std::memcpy(run + i * stride, k.data + static_cast<u32>(target - k.first) * d, d);
  }
  return ahead;
}

bool IDM::PlaceInKept(i16 steps, void* datumOut, mimcru_t* cursor) const {
  const keptdata_t& k = cursor->keptData;
  idmcru_t& c = cursor->dup;
  // Summed as int, so that a large count cannot wrap the 16-bit position into the kept range.
  // Nothing is written before the range check passes.
  const int target = c.position + steps;
  if (target < k.first || target >= k.first + k.count) return false;
  const u8 d = DataLength();
  const u8* datum = k.data + static_cast<u32>(target - k.first) * d;
  c.position = static_cast<i16>(target);
  if (d == sizeof c.datum) {
    // Stored references: copies of a known length.
    std::memcpy(c.datum, datum, sizeof c.datum);
    if (datumOut != nullptr) std::memcpy(datumOut, datum, sizeof c.datum);
    return true;
  }
  // A datum shorter than the cursor's field leaves a tail, which is zeroed so that no bytes of an
  // earlier datum remain.
  std::memset(c.datum, 0, sizeof c.datum);
  std::memcpy(c.datum, datum, d);
  if (datumOut != nullptr) std::memcpy(datumOut, datum, d);
  return true;
}

// True means the cursor's datum is the key's last, or first when going back, so a further step
// would leave the key. False may merely mean that the kept data cannot tell.
bool IDM::EndsKeyInKept(NxTransactionContext* ctx, u8 length, const u8* field, i16 direction,
                        const mimcru_t* cursor) const {
  if (length == 0 || !HasDuplicates()) return false;
  const idmcru_t& c = cursor->dup;
  if (field[0] == IDM_KIND_INLINE) {
    // The one datum, the cursor on it under the tree version it read it.
    return c.node == 0 && c.position >= 0 && c.treeVersion == TreeVersion(ctx);
  }
  if (field[0] != IDM_KIND_LIST && field[0] != IDM_KIND_TREE) return false;
  const keptdata_t& k = cursor->keptData;
  if (!k.ReadUnder(indexMgr, c.node, c.treeVersion, indexMgr->fieldWrites) || k.head != FieldRecord(field) ||
      c.treeVersion != TreeVersion(ctx) || k.count == 0) {
    return false;
  }
  if (direction > 0) return (k.ends & keptdata_t::kKeyEnds) != 0 && c.position == k.first + k.count - 1;
  return (k.ends & keptdata_t::kKeyStarts) != 0 && c.position == k.first;
}

void IDM::KeepData(DupNode* node, u32 head, u16 tree, i16 position, bool forward, mimcru_t* cursor) const {
  keptdata_t& k = cursor->keptData;
  const u8 d = DataLength();
  const u32 n = node->GetCount();
  // A datum too wide for the cursor or a position outside the node, end markers included, leaves
  // nothing kept.
  if (d == 0 || d > sizeof cursor->dup.datum || position < 0 || static_cast<u32>(position) >= n) {
    k.index = nullptr;
    return;
  }
  const u32 room = keptdata_t::kBytes / d;
  const u32 at = static_cast<u32>(position);
  // The window starts at the position going forward and ends on it going back. With room for 32,
  // position 50 and 100 data, forward keeps 50 to 81 and backward 19 to 50. At position 10
  // backward starts at 0, where the unsigned subtraction would otherwise wrap.
  const u32 first = forward ? at : (at + 1 > room ? at + 1 - room : 0);
  const u32 end = forward ? std::min(n, at + room) : at + 1;
  std::memcpy(k.data, node->Datum(first), (end - first) * d);
  k.index = indexMgr;
  k.head = head;
  k.node = node->recordNumber;
  // Copied from the cursor, so the cursor must be set before this call; KeptDataStands later
  // compares against these stamps.
  k.treeVersion = cursor->dup.treeVersion;
  k.fieldWrites = indexMgr->fieldWrites;
  k.first = static_cast<i16>(first);
  k.count = static_cast<u16>(end - first);
  // As StepOne finds the ends: a list head's previous field names its last
  // node, not a predecessor.
  const bool firstNode = tree == 0 ? node->recordNumber == head : node->leftNeighbour == 0;
  // An end flag needs both the window to touch the node's edge and the node to be the key's
  // outermost one on that side.
  k.ends = static_cast<u8>((first == 0 && firstNode ? keptdata_t::kKeyStarts : 0) |
                           (end == n && node->rightNeighbour == 0 ? keptdata_t::kKeyEnds : 0));
}

// Places the cursor again after the tree version changed. Zero means it stands where it did,
// ERR_IDX_NOT_FOUND that its datum is gone and it now stands on the next larger one or at an end.
// With out given, the caller receives the held node, also for ERR_IDX_NOT_FOUND; without it the
// node is released here.
int IDM::CRUReset(NxTransactionContext* ctx, mimcru_t* cursor, DupNode** out, u16 tree, u16 convert) {
  idmcru_t& c = cursor->dup;
  if (out != nullptr) *out = nullptr;
  const u32 version = TreeVersion(ctx);
  const u32 head = c.head;
  int rc = 0;
  DupNode* node = nullptr;
  auto handOut = [&](int result) {
    if (out != nullptr) {
      *out = node;
      return result;
    }
    return Keep(result, Unget(ctx, node));
  };
  // Under the same version the position still holds, and rereading the node is enough.
  if (c.treeVersion == version && c.node != 0) {
    node = GetDup(ctx, c.node, rc);
    return handOut(rc);
  }
  // The node counts only when it still reads as the cursor saw it.
  auto unchanged = [&](u32 record) -> DupNode* {
    if (record == 0) return nullptr;
    int got = 0;
    DupNode* seen = GetDup(ctx, record, got);
    if (seen != nullptr && seen->checksum != c.nodeChecksum) {
      (void)Unget(ctx, seen);
      seen = nullptr;
    }
    return seen;
  };
  if (c.position == kIdmBeforeFirst || c.position == kIdmAfterLast) {
    if (c.position == kIdmBeforeFirst) {
      node = _DupNodeFirstGet(ctx, head, tree, rc);
    } else {
      // The last node may have gained right neighbours since, so the walk goes on from the
      // cursor's old node if that is unchanged, and otherwise starts afresh from the head.
      node = unchanged(c.node);
      u32 reads = 0;
      while (node != nullptr && node->rightNeighbour != 0 && rc >= 0) {
        DupNode* next = GetDup(ctx, node->rightNeighbour, rc);
        (void)Unget(ctx, node);
        node = next;
        // The limit ends the walk when damaged links form a ring.
        if (++reads > (1u << 24)) rc = ERR_IDX_DUP_DAMAGED;
      }
      if (rc < 0) {
        (void)Unget(ctx, node);
        return rc;
      }
      if (node == nullptr) node = _DupNodeLastGet(ctx, head, tree, rc);
    }
    if (node == nullptr) return rc;
    c.node = node->recordNumber;
    c.nodeChecksum = node->checksum;
    c.treeVersion = version;
    return handOut(0);
  }
  u32 start = 0;
  // An unchanged node is a good place to start the search and saves going through the data from
  // the head.
  if (DupNode* seen = unchanged(c.node); seen != nullptr) {
    start = c.node;
    (void)Unget(ctx, seen);
  }
  if (start == 0) c.node = 0;
  i16 position = 0;
  rc = _DupSearch(ctx, c.datum, start != 0 ? start : head, &node, position, cursor, head, IDM_SEARCH_ANY, tree,
                  convert);
  // In a list a real failure from the middle is tried once more from the head. A missing datum and
  // the request to convert the list are answers, not failures, and are not repeated.
  if (tree == 0 && start != 0 && rc < 0 && rc != ERR_IDX_NOT_FOUND && rc != ERR_IDX_CONVERT_LIST) {
    (void)Unget(ctx, node);
    node = nullptr;
    rc = _DupSearch(ctx, c.datum, head, &node, position, cursor, head, IDM_SEARCH_ANY, tree, convert);
  }
  if (rc != 0 && rc != ERR_IDX_NOT_FOUND) {
    (void)Unget(ctx, node);
    return rc;
  }
  // The position now names where the next larger datum would be. For a node holding 10 and 20, a
  // search for 25 gives position 2, past its count: the cursor moves to position 0 of the right
  // neighbour, or after the last datum if there is none. A search for 5 gives 0, which in the
  // first node means before the first datum.
  if (rc == ERR_IDX_NOT_FOUND) {
    const bool first = tree != 0 ? node->leftNeighbour == 0 : node->recordNumber == head;
    if (position == 0 && first) {
      position = kIdmBeforeFirst;
    } else if (static_cast<u32>(position) >= node->GetCount()) {
      if (node->rightNeighbour != 0) {
        int got = 0;
        DupNode* next = GetDup(ctx, node->rightNeighbour, got);
        (void)Unget(ctx, node);
        node = next;
        if (node == nullptr) return got;
        position = 0;
      } else {
        position = kIdmAfterLast;
      }
    }
  }
  // The cursor's place, node, checksum and version change together, so that the next call can take
  // the short way above.
  c.position = position;
  c.node = node->recordNumber;
  c.nodeChecksum = node->checksum;
  c.treeVersion = version;
  return handOut(rc);
}
