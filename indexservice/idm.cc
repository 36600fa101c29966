// The duplicate manager: the data field, the cursor parts, and the data
// operations with their duplicate-list branches.
#include "indexservice/idm.h"

#include <cstring>

#include "inc/tools/nxbyteorder.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/tm.h"
#include "indexservice/xobjmgr.h"

namespace {

// A list walk that reads more nodes than this is going round a damaged
// chain.
constexpr u32 kIdmMaxListReads = 1u << 24;

// An internal answer of the delete branches: the key has no datum left.
constexpr int kIdmNoDatumLeft = 1;

// The first error wins; a later one only fills a success.
int Keep(int rc, int later) { return rc >= 0 && later < 0 ? later : rc; }

}  // namespace

// ---- fields and nodes ----

void IDM::Init(filemgm_t* file, idxmgm_t* index) {
  fileMgr = file;
  indexMgr = index;
  fieldLength = flags = format = 0;
  if (file == nullptr || index == nullptr) return;
  flags = index->indexFlags;
  format = file->format;
  u32 length = index->dataLength;
  if ((flags & IDX_FLAG_DUPLICATES) != 0) ++length;
  if (length < 4) length = 6;
  fieldLength = static_cast<u8>(length);
  // Whole data that fit behind the node header: with 1000 bytes left and data of 8 bytes the
  // capacity is 125. The two tests keep the division from a zero data length and the unsigned
  // subtraction from wrapping.
  index->dupNodeCapacity = index->dataLength == 0 || index->dupNodeSize < kIdxDupHeader
                               ? 0
                               : static_cast<u16>((index->dupNodeSize - kIdxDupHeader) / index->dataLength);
}

bool IDM::HasDuplicates() const { return (flags & IDX_FLAG_DUPLICATES) != 0; }

u8 IDM::DataLength() const { return indexMgr != nullptr ? indexMgr->dataLength : 0; }

u16 IDM::GetConvert2DupTree() const { return fileMgr != nullptr ? fileMgr->convertSetting : 0; }

u32 IDM::FieldRecord(const u8* field) const {
  u32 record = 0;
  LongStoreOne(&record, field + 1, format);
  return record;
}

void IDM::PutFieldRecord(u8* field, u8 kind, u32 record) const {
  field[0] = kind;
  LongStoreOne(field + 1, &record, format);
}

DupNode* IDM::GetDup(NxTransactionContext* ctx, u32 record, int& rc) {
  rc = 0;
  // Record 0 must stop here, because the create paths pass 0 to the same cache call to obtain a
  // new node. A zero link would otherwise yield a fresh node instead of an error.
  if (record == 0) {
    rc = ERR_IDX_NODE_MISSING;
    return nullptr;
  }
  XObj* node = indexMgr->nodeCache.GetXObj(ctx, record, kIdxDuplicateLevel, kIdxDuplicateLevel, rc);
  if (node == nullptr) return nullptr;
  return node->cast2DupNode();  // the cache checked the kind
}

int IDM::Unget(NxTransactionContext* ctx, DupNode* node) {
  if (node == nullptr) return 0;
  return indexMgr->nodeCache.UngetXObj(ctx, node);
}

int IDM::Erase(NxTransactionContext* ctx, DupNode* node) {
  // The node is released whether or not the erase succeeds, so a caller must not touch or release
  // it afterwards. Links and counts still needed have to be read before the call.
  int rc = indexMgr->nodeCache.EraseXObj(ctx, node, 0);
  return Keep(rc, Unget(ctx, node));
}

int IDM::Store(NxTransactionContext* ctx, DupNode* node) { return indexMgr->nodeCache.StoreXObj(ctx, node); }

int IDM::StoreAndUnget(NxTransactionContext* ctx, DupNode* node) {
  // The store comes first: the release may let the cache drop the node.
  const int stored = Store(ctx, node);
  return Keep(stored, Unget(ctx, node));
}

u32 IDM::TreeVersion(NxTransactionContext* ctx) const { return indexMgr->nodeCache.GetTreeVersion(ctx); }

// ---- cursor parts ----

void IDM::CRUDeinit(mimcru_t* cursor) {
  if (cursor == nullptr) return;
  // The head and the tree version are left as they are. _DupInsert relies on that: it clears the
  // cursor and then calls SplitListNode, which takes the list's head from cursor->dup.head.
  idmcru_t& c = cursor->dup;
  c.node = 0;
  c.position = 0;
  std::memset(c.datum, 0, sizeof c.datum);
  c.nodeChecksum = 0;
  cursor->keptData.index = nullptr;
}

void IDM::CRUCopy(mimcru_t* to, const mimcru_t* from) {
  to->dup = from->dup;
  // The copy does not inherit the kept node data; a null index marks them as absent.
  to->keptData.index = nullptr;
}

int IDM::CRUCompare(const mimcru_t* a, const mimcru_t* b) const {
  // Before the first < on a datum < after the last.
  auto rank = [](i16 position) { return position == kIdmBeforeFirst ? 0 : position == kIdmAfterLast ? 2 : 1; };
  // Ranks order cursors without looking at data: before the first is 0, on a datum 1, after the
  // last 2. Two cursors at the same end are equal, and data are compared when both stand on one.
  // Without duplicates a key has a single datum, so two cursors on it are equal as well.
  const int ra = rank(a->dup.position);
  const int rb = rank(b->dup.position);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 1 || !HasDuplicates()) return 0;
  return idmUDatCmp(format, a->dup.datum, b->dup.datum);
}

// ---- the data operations ----

int IDM::Add(NxTransactionContext* ctx, u8* length, u8* field, const void* datum, mimcru_t* cursor) {
  CursorOrOwn own(cursor);
  const u8 d = DataLength();
  if (*length == 0) {
    if (HasDuplicates()) {
      field[0] = IDM_KIND_INLINE;
      std::memcpy(field + 1, datum, d);
      *length = static_cast<u8>(d + 1);
    } else {
      std::memcpy(field, datum, d);
      *length = d;
    }
    CRUDeinit(cursor);
    return IDX_DUP_FIELD_CHANGED;
  }
  if (!HasDuplicates()) return ERR_IDX_SECOND_DATUM;
  switch (field[0]) {
    case IDM_KIND_INLINE: {
      // The new list must start in ascending order. With 7 inline and 5 added, c is positive and
      // the list becomes 5, 7; an equal datum goes behind the one already there. The field is
      // rewritten after the node has been created, so a failed create leaves the entry with its
      // inline datum.
      const int c = idmUDatCmp(format, field + 1, datum);
      if (c == 0 && (flags & IDX_FLAG_EQUAL_DATA) == 0) return ERR_IDX_DATUM_EXISTS;
      u8 inlined[kIdxDupKeyLength];
      std::memcpy(inlined, field + 1, d);
      const void* first = c <= 0 ? static_cast<const void*>(inlined) : datum;
      const void* second = c <= 0 ? datum : static_cast<const void*>(inlined);
      u32 record = 0;
      int rc = _DupNodeCreate(ctx, nullptr, first, second, 0, cursor, 0, record);
      if (rc < 0) return rc;
      PutFieldRecord(field, IDM_KIND_LIST, record);
      *length = 5;
      return IDX_DUP_FIELD_CHANGED;
    }
    case IDM_KIND_LIST:
    case IDM_KIND_TREE: {
      u32 head = FieldRecord(field);
      cursor->dup.head = head;
      const u16 tree = field[0] == IDM_KIND_TREE ? 1 : 0;
      // The convert argument allows the search to answer ERR_IDX_CONVERT_LIST instead of walking
      // far. That answer comes before anything was inserted, so the datum still has to be added
      // after the conversion.
      int rc = _DupInsert(ctx, datum, cursor, tree, GetConvert2DupTree() != 0 ? 1 : 0);
      if (rc != ERR_IDX_CONVERT_LIST) return rc;
      // The conversion rewrites the field, so a refusal must come first.
      if ((flags & IDX_FLAG_EQUAL_DATA) == 0) {
        rc = Present(ctx, datum, head);
        if (rc != ERR_IDX_NOT_FOUND) return rc == 0 ? ERR_IDX_DATUM_EXISTS : rc;
      }
      rc = _ConvertDupListToTree(ctx, head, field, cursor);
      if (rc < 0) return rc;
      rc = _DupInsert(ctx, datum, cursor, 1, 0);
      // The insert into the new tree answers 0, but the conversion has already rewritten the
      // field, so the caller must be told to write the entry back.
      return rc < 0 ? rc : IDX_DUP_FIELD_CHANGED;
    }
    default:
      return ERR_IDX_DUP_DAMAGED;
  }
}

int IDM::Search(NxTransactionContext* ctx, u8 length, const u8* field, const void* datum, mimcru_t* cursor,
                u8 mode) {
  idmcru_t& c = cursor->dup;
  const u8 d = DataLength();
  if (HasDuplicates() && length != 0 && (field[0] == IDM_KIND_LIST || field[0] == IDM_KIND_TREE)) {
    const u32 head = FieldRecord(field);
    const u16 tree = field[0] == IDM_KIND_TREE ? 1 : 0;
    c.head = head;
    DupNode* node = nullptr;
    i16 position = 0;
    int rc = _DupSearch(ctx, datum, head, &node, position, cursor, head, mode, tree, 0);
    if (rc != 0 && rc != ERR_IDX_NOT_FOUND) {
      c.treeVersion = TreeVersion(ctx);
      return Keep(rc, Unget(ctx, node));
    }
    // A position equal to the count means that the datum sorts behind everything in this node.
    // Either the node ends the data and the cursor goes after the last, or the next larger datum
    // is the first one of the right neighbour.
    if (rc == ERR_IDX_NOT_FOUND && static_cast<u32>(position) >= node->GetCount()) {
      if (node->rightNeighbour == 0) {
        node->SetCRU(ctx, kIdmAfterLast, cursor);
        std::memcpy(c.datum, datum, d);
        return Keep(rc, Unget(ctx, node));
      }
      // The next larger datum starts the next node.
      DupNode* next = GetDup(ctx, node->rightNeighbour, rc);
      (void)Unget(ctx, node);  // a read error of the next node is the one reported
      if (next == nullptr) return rc;
      node = next;
      position = 0;
      rc = ERR_IDX_NOT_FOUND;
    }
    node->SetCRU(ctx, position, cursor);
    return Keep(rc, Unget(ctx, node));
  }
  CRUDeinit(cursor);
  std::memcpy(c.datum, datum, d);
  c.treeVersion = TreeVersion(ctx);
  if (length == 0) {
    c.position = kIdmAfterLast;
    return ERR_IDX_NOT_FOUND;
  }
  const u8* inlined = HasDuplicates() ? field + 1 : field;
  const int order = idmUDatCmp(format, inlined, datum);
  if (order == 0) return 0;
  // The cursor is placed relative to the inline datum: searching 10 with 20 inline gives
  // before-first, searching 30 gives after-last. An equal datum keeps position 0 from CRUDeinit.
  // Without duplicates the answer is 0 even when the data differ, and the position alone shows the
  // difference.
  c.position = order > 0 ? kIdmBeforeFirst : kIdmAfterLast;
  return HasDuplicates() ? ERR_IDX_NOT_FOUND : 0;
}

int IDM::Delete(NxTransactionContext* ctx, u8* length, u8* field, const void* datum, mimcru_t* cursor) {
  // The cursor's place matters only when it names the datum.
  if (datum == nullptr && cursor != nullptr) {
    if (cursor->dup.position == kIdmBeforeFirst) return IDX_CURSOR_OFF_DATA_BEFORE;
    if (cursor->dup.position == kIdmAfterLast) return IDX_CURSOR_OFF_DATA_BEHIND;
  }
  if (*length == 0) return IDX_DUP_FIELD_EMPTY;
  const u8 d = DataLength();
  if (!HasDuplicates() || field[0] == IDM_KIND_INLINE) {
    const u8* inlined = HasDuplicates() ? field + 1 : field;
    if (datum != nullptr && idmUDatCmp(format, inlined, datum) != 0) return ERR_IDX_NOT_FOUND;
    *length = 0;
    CRUDeinit(cursor);
    return IDX_DUP_FIELD_CHANGED;
  }
  if (field[0] != IDM_KIND_LIST && field[0] != IDM_KIND_TREE) return ERR_IDX_DUP_DAMAGED;
  // A list or tree holds several data, so something has to name the one to remove. The inline
  // branch above needs neither, since there is just one candidate.
  if (datum == nullptr && cursor == nullptr) return ERR_IDX_DUP_TREE_STATE;
  CursorOrOwn own(cursor);
  u32 head = FieldRecord(field);
  cursor->dup.head = head;
  const u16 tree = field[0] == IDM_KIND_TREE ? 1 : 0;
  // The answers are internal: 1403 means one datum is left and already copied behind the kind
  // byte, kIdmNoDatumLeft means the key is empty, and 0 means the list or tree lives on under the
  // same field. The code below turns them into the new field length and the caller's result.
  int rc = _DupDelete(ctx, field, datum, cursor, tree, GetConvert2DupTree() != 0 ? 1 : 0);
  bool converted = false;
  if (rc == ERR_IDX_CONVERT_LIST) {
    // The conversion rewrites the field, so a missing datum must be found
    // out first.
    rc = Present(ctx, datum != nullptr ? datum : cursor->dup.datum, head);
    if (rc < 0) return rc;
    rc = _ConvertDupListToTree(ctx, head, field, cursor);
    if (rc < 0) return rc;
    converted = true;
    rc = _DupDelete(ctx, field, datum, cursor, 1, 0);
  }
  if (rc == IDX_DUP_FIELD_CHANGED) {
    // One datum is left; it stands in the field behind the kind byte.
    field[0] = IDM_KIND_INLINE;
    *length = static_cast<u8>(d + 1);
    return IDX_DUP_FIELD_CHANGED;
  }
  if (rc == kIdmNoDatumLeft) {
    *length = 0;
    CRUDeinit(cursor);
    return IDX_DUP_FIELD_CHANGED;
  }
  // The delete itself left the field alone, but the conversion before it changed the kind, so the
  // entry must still be written back.
  if (rc >= 0 && converted) return IDX_DUP_FIELD_CHANGED;
  return rc;
}

int IDM::DeleteAll(NxTransactionContext* ctx, u8* length, u8* field, u32& count) {
  count = 0;
  if (*length == 0) return 0;
  int rc = 0;
  if (!HasDuplicates() || field[0] == IDM_KIND_INLINE) {
    count = 1;
  } else if (field[0] == IDM_KIND_LIST || field[0] == IDM_KIND_TREE) {
    rc = _DupDeleteAll(ctx, FieldRecord(field), field[0] == IDM_KIND_TREE ? 1 : 0, count);
  } else {
    return ERR_IDX_DUP_DAMAGED;
  }
  // A check point keeps the field: the next call goes on with what is left.
  if (rc == 0) *length = 0;
  return rc;
}

int IDM::GetNum(NxTransactionContext* ctx, u8 length, const u8* field, u32& count) {
  count = 0;
  if (length == 0) return 0;
  if (!HasDuplicates() || field[0] == IDM_KIND_INLINE) {
    count = 1;
    return 0;
  }
  if (field[0] != IDM_KIND_LIST && field[0] != IDM_KIND_TREE) return ERR_IDX_DUP_DAMAGED;
  int rc = 0;
  DupNode* node = _DupNodeFirstGet(ctx, FieldRecord(field), field[0] == IDM_KIND_TREE ? 1 : 0, rc);
  u32 reads = 0;
  while (node != nullptr) {
    count += node->GetCount();
    // The link is copied before the release, since the cache may drop the node afterwards. The
    // walk adds up node counts along the right links, for a tree as well as for a list, and the
    // read limit ends it when a damaged chain runs in a circle.
    const u32 next = node->rightNeighbour;
    rc = Unget(ctx, node);
    node = nullptr;
    if (rc < 0 || next == 0) break;
    if (++reads > kIdmMaxListReads) return ERR_IDX_DUP_DAMAGED;
    node = GetDup(ctx, next, rc);
  }
  return rc < 0 ? rc : 0;
}

// ---- the list branches ----

int IDM::Present(NxTransactionContext* ctx, const void* datum, u32 head) {
  i16 position = 0;
  // Without an out pointer ListSearch releases the node it ends on, and with convert 0 it walks as
  // far as needed. The callers use this to learn whether the datum exists before they let a
  // conversion change the field.
  return ListSearch(ctx, datum, head, nullptr, position, head, IDM_SEARCH_ANY, 0);
}

int IDM::_DupSearch(NxTransactionContext* ctx, const void* datum, u32 start, DupNode** node, i16& position,
                    mimcru_t* cursor, u32 head, u8 mode, u16 tree, u16 convert) {
  if (tree != 0) return TreeSearch(ctx, datum, start, node, position, cursor, head, mode);
  return ListSearch(ctx, datum, start, node, position, head, mode, convert);
}

int IDM::ListSearch(NxTransactionContext* ctx, const void* datum, u32 start, DupNode** out, i16& position,
                    u32 head, u8 mode, u16 convert) {
  if (out != nullptr) *out = nullptr;
  u32 from = start;
  u32 at = start;
  // Counts the moves to another node that a converting search may want. With a setting of 3 the
  // first two moves are made and the third answers ERR_IDX_CONVERT_LIST; with 1 the first does.
  // Add and Delete pass convert only when the setting is not 0, which keeps the count from
  // wrapping below zero.
  u32 countdown = convert != 0 ? GetConvert2DupTree() : 0;
  u32 reads = 0;
  int rc = 0;
  DupNode* x = nullptr;
  for (;;) {
    x = GetDup(ctx, at, rc);
    if (x == nullptr) return rc;
    rc = x->Search(datum, position);
    if (rc == 0) break;
    const u32 count = x->GetCount();
    u32 next = 0;
    // The walk goes right when the datum is behind the node and left when it is before it, but not
    // back to the node it came from. Take nodes A (10, 20), B (40, 50) and C (60, 70) and datum
    // 30: from the head A it jumps to C, steps left to B and then to A, and stops at position 2 of
    // A because it came from B. The caller then finds the next larger datum in B.
    if (static_cast<u32>(position) == count && x->rightNeighbour != 0 && from != x->rightNeighbour) {
      if (at != head) {
        next = x->rightNeighbour;
      } else if (from == head && x->leftNeighbour != 0) {
        next = x->leftNeighbour;  // the shortcut to the last node
      }
    } else if (position == 0 && x->leftNeighbour != 0 && from != x->leftNeighbour && at != head) {
      next = x->leftNeighbour;
    }
    if (next == 0) break;
    if (convert != 0 && --countdown == 0) {
      (void)Unget(ctx, x);  // the conversion is what the caller does next
      return ERR_IDX_CONVERT_LIST;
    }
    if (++reads > kIdmMaxListReads) {
      (void)Unget(ctx, x);
      return ERR_IDX_DUP_DAMAGED;
    }
    rc = Unget(ctx, x);
    if (rc < 0) return rc;
    from = at;
    at = next;
  }
  if (rc == 0 && mode != IDM_SEARCH_ANY) {
    // Walk to the end of the run of equal data.
    const bool back = mode == IDM_SEARCH_FIRST;
    for (;;) {
      const u32 count = x->GetCount();
      if (back && position > 0) {
        if (idmUDatCmp(format, x->Datum(static_cast<u32>(position - 1)), datum) != 0) break;
        --position;
        continue;
      }
      if (!back && static_cast<u32>(position) + 1 < count) {
        if (idmUDatCmp(format, x->Datum(static_cast<u32>(position + 1)), datum) != 0) break;
        ++position;
        continue;
      }
      // The backward walk stops at the head, whose left link is the shortcut to the last node.
      // With nodes (5, 7) and (7, 7, 9), a search for the last 7 that starts in the first node
      // crosses over and ends at position 1 of the second.
      const u32 nextRecord = back ? (x->recordNumber == head ? 0 : x->leftNeighbour) : x->rightNeighbour;
      if (nextRecord == 0) break;
      int got = 0;
      DupNode* y = GetDup(ctx, nextRecord, got);
      if (y == nullptr) {
        (void)Unget(ctx, x);
        return got;
      }
      const i16 edge = back ? static_cast<i16>(y->GetCount() - 1) : 0;
      if (y->GetCount() == 0 || idmUDatCmp(format, y->Datum(static_cast<u32>(edge)), datum) != 0) {
        (void)Unget(ctx, y);
        break;
      }
      (void)Unget(ctx, x);
      x = y;
      position = edge;
    }
  }
  if (out == nullptr) return Keep(rc, Unget(ctx, x));
  *out = x;
  return rc;
}

int IDM::_DupInsert(NxTransactionContext* ctx, const void* datum, mimcru_t* cursor, u16 tree, u16 convert) {
  const u32 head = cursor->dup.head;
  if (tree != 0) {
    // A tree insert leaves the cursor cleared and not on the new datum; the list branch below does
    // place it.
    CRUDeinit(cursor);
    return TreeInsert(ctx, head, datum);
  }
  DupNode* node = nullptr;
  i16 position = 0;
  int rc = _DupSearch(ctx, datum, head, &node, position, cursor, head, IDM_SEARCH_ANY, 0, convert);
  if ((rc == 0 && (flags & IDX_FLAG_EQUAL_DATA) == 0) || rc > 0) {
    (void)Unget(ctx, node);
    return ERR_IDX_DATUM_EXISTS;
  }
  if (rc < 0 && rc != ERR_IDX_NOT_FOUND) return Keep(rc, Unget(ctx, node));
  CRUDeinit(cursor);
  const u32 count = node->GetCount();
  if (count >= node->Capacity()) {
    // A setting of exactly 1 converts as soon as a node would have to be split. Larger settings
    // convert by the length of the walk in ListSearch, and 0 keeps the list and splits. Nothing
    // has been changed at this point.
    if (GetConvert2DupTree() == 1) {
      (void)Unget(ctx, node);
      return ERR_IDX_CONVERT_LIST;
    }
    // Only a datum behind the last one goes alone into a new node: one
    // before the last belongs inside this node.
    const i16 at = static_cast<u32>(position) == count ? static_cast<i16>(-1) : position;
    rc = SplitListNode(ctx, node, datum, at, cursor);
    return Keep(rc, Unget(ctx, node));
  }
  rc = node->Insert(position, datum);
  if (rc >= 0) rc = Store(ctx, node);
  if (rc >= 0) {
    node->SetCRU(ctx, position, cursor);
    rc = 0;
  }
  return Keep(rc, Unget(ctx, node));
}

int IDM::_DupNodeCreate(NxTransactionContext* ctx, DupNode* source, const void* first, const void* second,
                        i16 position, mimcru_t* cursor, u16 tree, u32& record) {
  if (source != nullptr) return SplitListNode(ctx, source, first, position, cursor);
  if (tree != 0) return TreeCreate(ctx, first, second, record);
  int rc = 0;
  XObj* made = indexMgr->nodeCache.GetXObj(ctx, 0, kIdxDuplicateLevel, kIdxDuplicateLevel, rc);
  if (made == nullptr) return rc < 0 ? rc : ERR_IDX_NO_MEMORY;
  DupNode* node = made->cast2DupNode();
  rc = node->Insert(0, first);
  if (rc >= 0 && second != nullptr) rc = node->Insert(1, second);
  if (rc >= 0) rc = Store(ctx, node);
  if (rc >= 0) {
    // The record number is handed out after a successful store, so on failure the caller's
    // variable keeps its value and no field can come to name an unwritten node.
    record = node->recordNumber;
    if (cursor != nullptr) node->SetCRU(ctx, second != nullptr ? 1 : 0, cursor);
    rc = 0;
  }
  return Keep(rc, Unget(ctx, node));
}

int IDM::SplitListNode(NxTransactionContext* ctx, DupNode* source, const void* datum, i16 position,
                       mimcru_t* cursor) {
  const u32 head = cursor->dup.head;
  const u32 count = source->GetCount();
  int rc = 0;
  XObj* made = indexMgr->nodeCache.GetXObj(ctx, 0, kIdxDuplicateLevel, kIdxDuplicateLevel, rc);
  if (made == nullptr) return rc < 0 ? rc : ERR_IDX_NO_MEMORY;
  DupNode* fresh = made->cast2DupNode();
  fresh->leftNeighbour = source->recordNumber;
  fresh->rightNeighbour = source->rightNeighbour;
  const bool inside = position >= 0 && static_cast<u32>(position) < count;
  u32 split = count;
  if (inside) {
    // The new datum goes into the source node, so the split point is never before its position.
    // With 10 data, position 3 splits at 5: five data move and the source ends with six. Position
    // 7 splits at 7: three move and the source ends with eight. As position is below the count, at
    // least one datum moves and the new node is not empty.
    split = static_cast<u32>(position) < count / 2 ? count / 2 : static_cast<u32>(position);
    for (u32 i = split; i < count && rc >= 0; ++i) rc = fresh->Insert(static_cast<i16>(i - split), source->Datum(i));
  } else {
    rc = fresh->Insert(0, datum);
  }
  // The new node is written before the source changes, so that a failure
  // here leaves the list as it was.
  if (rc >= 0) rc = Store(ctx, fresh);
  if (rc < 0) return Keep(rc, Unget(ctx, fresh));
  if (inside) {
    // Removed from the back, so that the positions still to be deleted do not shift.
    for (u32 i = count; i > split; --i) (void)source->Delete(static_cast<i16>(i - 1));
    (void)source->Insert(position, datum);  // room was just made
  }
  source->rightNeighbour = fresh->recordNumber;
  if (fresh->rightNeighbour == 0) {
    // The new node ends the list: the head's shortcut names it.
    if (source->recordNumber == head) {
      source->leftNeighbour = fresh->recordNumber;
    } else {
      DupNode* first = GetDup(ctx, head, rc);
      if (first != nullptr) {
        first->leftNeighbour = fresh->recordNumber;
        rc = StoreAndUnget(ctx, first);
      }
    }
  } else {
    DupNode* following = GetDup(ctx, fresh->rightNeighbour, rc);
    if (following != nullptr) {
      following->leftNeighbour = fresh->recordNumber;
      rc = StoreAndUnget(ctx, following);
    }
  }
  // Keep is a plain function, so its second argument runs even when rc already holds an error. The
  // source is therefore stored, and the nodes here are released, on the failure paths too.
  rc = Keep(rc, Store(ctx, source));
  if (rc >= 0) {
    if (inside) {
      source->SetCRU(ctx, position, cursor);
    } else {
      fresh->SetCRU(ctx, 0, cursor);
    }
    rc = 0;
  }
  return Keep(rc, Unget(ctx, fresh));
}

int IDM::_DupDelete(NxTransactionContext* ctx, u8* field, const void* datum, mimcru_t* cursor, u16 tree,
                    u16 convert) {
  if (tree != 0) return TreeDelete(ctx, field, datum, cursor, convert);
  const u32 head = cursor->dup.head;
  DupNode* node = nullptr;
  i16 position = 0;
  int rc = 0;
  if (datum != nullptr) {
    rc = _DupSearch(ctx, datum, head, &node, position, cursor, head, IDM_SEARCH_ANY, 0, convert);
  } else {
    // With no datum given, the cursor names the victim. It is revalidated first, and its position
    // is read afterwards because it may now stand off the data. Both ways hand over a held node,
    // which ListDelete releases.
    rc = CRUReset(ctx, cursor, &node, 0, convert);
    position = cursor->dup.position;
  }
  if (rc != 0) return Keep(rc, Unget(ctx, node));
  if (position < 0) {
    (void)Unget(ctx, node);
    return position == kIdmBeforeFirst ? IDX_CURSOR_OFF_DATA_BEFORE : IDX_CURSOR_OFF_DATA_BEHIND;
  }
  return ListDelete(ctx, field, node, position, cursor);
}

int IDM::ListDelete(NxTransactionContext* ctx, u8* field, DupNode* node, i16 position, mimcru_t* cursor) {
  const u32 head = cursor->dup.head;
  const u8 d = DataLength();
  int rc = 0;
  if (node->GetCount() >= 2) {
    rc = node->Delete(position);
    if (rc < 0) return Keep(rc, Unget(ctx, node));
    // Both links are 0 just for a head that stands alone: with more nodes the head's left link
    // names the last one, and any other node has a predecessor.
    if (node->GetCount() == 1 && node->rightNeighbour == 0 && node->leftNeighbour == 0) {
      // The list's only node keeps one datum: it goes back into the field.
      std::memcpy(field + 1, node->Datum(0), d);
      CRUDeinit(cursor);
      rc = Erase(ctx, node);
      return rc < 0 ? rc : IDX_DUP_FIELD_CHANGED;
    }
    return StoreAndUnget(ctx, node);
  }
  const u32 next = node->rightNeighbour;
  if (node->recordNumber != head) {
    // Both neighbours are read before the erase, which releases the node. A node other than the
    // head must have a predecessor, so 0 here means damage.
    const u32 previous = node->leftNeighbour;
    if (previous == 0) {
      (void)Unget(ctx, node);
      return ERR_IDX_DUP_DAMAGED;
    }
    rc = Erase(ctx, node);
    if (rc < 0) return rc;
    DupNode* before = GetDup(ctx, previous, rc);
    if (before == nullptr) return rc;
    before->rightNeighbour = next;
    if (next == 0 && previous == head) {
      if (before->GetCount() == 1) {
        std::memcpy(field + 1, before->Datum(0), d);
        CRUDeinit(cursor);
        rc = Erase(ctx, before);
        return rc < 0 ? rc : IDX_DUP_FIELD_CHANGED;
      }
      before->leftNeighbour = 0;  // the head is the only node
    } else {
      // The head's shortcut to the new last node, or the successor's link.
      DupNode* other = GetDup(ctx, next == 0 ? head : next, rc);
      if (other != nullptr) {
        other->leftNeighbour = previous;
        rc = StoreAndUnget(ctx, other);
      }
    }
    rc = Keep(rc, Store(ctx, before));
    return Keep(rc < 0 ? rc : 0, Unget(ctx, before));
  }
  if (next == 0) {
    // A head with one datum and nothing behind it: the key has no datum left.
    rc = Erase(ctx, node);
    return rc < 0 ? rc : kIdmNoDatumLeft;
  }
  DupNode* second = GetDup(ctx, next, rc);
  if (second == nullptr) return Keep(rc, Unget(ctx, node));
  // Just one datum remains in the whole list, so it moves into the field and both nodes go.
  if (second->GetCount() == 1 && second->rightNeighbour == 0) {
    std::memcpy(field + 1, second->Datum(0), d);
    CRUDeinit(cursor);
    rc = Erase(ctx, second);
    rc = Keep(rc, Erase(ctx, node));
    return rc < 0 ? rc : IDX_DUP_FIELD_CHANGED;
  }
  // The head takes over the second node's content, so that the list keeps
  // its head's record number and the entry need not change.
  const u32 last = node->leftNeighbour;
  XObjMgr& cache = indexMgr->nodeCache;
  cache.SetModify(ctx, node);
  cache.SetModify(ctx, second);
  rc = node->ExchangeData(static_cast<XObj*>(second));
  if (rc < 0) return Keep(Keep(rc, Unget(ctx, second)), Unget(ctx, node));
  if (node->rightNeighbour != 0) {
    DupNode* third = GetDup(ctx, node->rightNeighbour, rc);
    if (third != nullptr) {
      third->leftNeighbour = head;
      rc = StoreAndUnget(ctx, third);
    }
    node->leftNeighbour = last;
  } else {
    node->leftNeighbour = 0;
  }
  rc = Keep(rc, Erase(ctx, second));
  rc = Keep(rc, Store(ctx, node));
  return Keep(rc < 0 ? rc : 0, Unget(ctx, node));
}

int IDM::_DupDeleteAll(NxTransactionContext* ctx, u32 head, u16 tree, u32& count) {
  count = 0;
  if (tree != 0) return TreeDeleteAll(ctx, head, count);
  return ListDeleteAll(ctx, head, count);
}

int IDM::ListDeleteAll(NxTransactionContext* ctx, u32 head, u32& count) {
  int rc = 0;
  DupNode* first = GetDup(ctx, head, rc);
  if (first == nullptr) return rc;
  XObjMgr& cache = indexMgr->nodeCache;
  u32 reads = 0;
  // Dismantled from its end, so that a check point leaves a sound list.
  while (first->leftNeighbour != 0 && first->leftNeighbour != head) {
    DupNode* last = GetDup(ctx, first->leftNeighbour, rc);
    if (last == nullptr) return Keep(rc, Unget(ctx, first));
    // The node behind this one was erased in the round before, so the link is cut before the check
    // point. If the check point then stops the work, the head's shortcut and this node agree on
    // where the list ends.
    last->rightNeighbour = 0;
    cache.SetModify(ctx, last);
    rc = indexMgr->CheckPoint(ctx);
    if (rc < 0 || ++reads > kIdmMaxListReads) {
      (void)Unget(ctx, last);
      (void)Unget(ctx, first);
      return rc < 0 ? rc : ERR_IDX_DUP_DAMAGED;
    }
    // Counted after the check point has passed: a node that stays in the list is left for the
    // later call to count.
    count += last->GetCount();
    // The shortcut moves to the predecessor before the node is erased and its link is gone. When
    // the predecessor is the head, 0 marks the head as the only node and ends the loop.
    first->leftNeighbour = last->leftNeighbour == head ? 0 : last->leftNeighbour;
    cache.SetModify(ctx, first);
    rc = Erase(ctx, last);
    if (rc < 0) return Keep(rc, Unget(ctx, first));
  }
  // The head goes last, so the record number in the entry's field stays valid through every check
  // point.
  count += first->GetCount();
  return Erase(ctx, first);
}
