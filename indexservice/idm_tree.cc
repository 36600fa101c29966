// Duplicate trees: the tree over the node cache, its iterator's position
// estimate, the tree branches of the duplicate manager and the conversion
// of a list into a tree.
#include "indexservice/idm_tree.h"

#include <cstring>

#include "inc/tools/nxbyteorder.h"
#include "inc/tools/nxcontainer.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/idm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/tm.h"
#include "indexservice/xobjmgr.h"

namespace {

int Keep(int rc, int later) { return rc >= 0 && later < 0 ? later : rc; }

// Search options of the three search modes: a miss stands on the next
// larger datum; modes 1 and 2 go to the first or last of equal data.
constexpr u16 kSearchOptions[3] = {NX_BPT_SEARCH_SUCCESSOR, NX_BPT_SEARCH_SUCCESSOR | NX_BPT_SEARCH_FIRST_EQUAL,
                                   NX_BPT_SEARCH_SUCCESSOR | NX_BPT_SEARCH_LAST_EQUAL};

// A node the tree's read may report when the cursor's node is gone or is
// now something else: the fast path then searches from the root.
bool IsGone(int rc) {
  return rc == ERR_IDX_NODE_MISSING || rc == ERR_IDX_DUP_OTHER_INDEX || rc == ERR_IDX_NOT_A_NODE_KIND ||
         rc == ERR_IDX_DUP_DAMAGED;
}

// Merges one datum into the tree as an insertion or a deletion.
int MergeOne(NxTransactionContext* ctx, IDMBPTree& tree, const void* datum, u32 flags, u8 length) {
  NxOneEntryContainer one(const_cast<void*>(datum), nullptr, flags, length);
  one.SetFunctions();
  NxOneEntryIterator source(ctx, &one);
  NxBPTreeParameter param;
  return tree.Merge(ctx, &source, nullptr, 0, &param);
}

}  // namespace

// ---- IDMBPTree ----

IDMBPTree::IDMBPTree(idxmgm_t* index, u32 root)
    : NxBPTree(index->dataLength,
               static_cast<u16>(kIdmTreeOptions | ((index->indexFlags & IDX_FLAG_EQUAL_DATA) != 0 ? NX_BPT_OPT_DUPLICATES : 0))),
      index_(index) {
  SetRoot(root);
  (void)Init(InnerCapacity() >> 1, LeafCapacity() >> 1, 0, 0);  // always 1
}

u32 IDMBPTree::LeafCapacity() const { return index_->dupNodeCapacity; }

u32 IDMBPTree::InnerCapacity() const { return index_->GetIndexNodeCapacity(IDX_NODE_DUPLICATE_INNER); }

NxBPTreeNode* IDMBPTree::CreateNode(void* ctx, NxBPTreeTypeNode type, u8 nodeClass, u16 oneLevelUp, int& result) {
  auto* context = static_cast<NxTransactionContext*>(ctx);
  u8 level = kIdxDuplicateLevel;
  if (type == NxBPTreeTypeInner) {
    level = oneLevelUp != 0 ? static_cast<u8>(nodeClass - 1) : nodeClass;
    if (level == 0 || level > kIdxMaxInnerLevel) level = kIdxMaxInnerLevel;
  } else if (type != NxBPTreeTypeLeaf) {
    result = ERR_BPT_BAD_NODE_TYPE;
    return nullptr;
  }
  XObjMgr& cache = index_->nodeCache;
  XObj* node = cache.GetXObj(context, 0, kIdxDuplicateLevel, level, result);
  if (node == nullptr) return nullptr;
  // A record number of its own at once: the tree links nodes by it.
  result = cache.StoreXObj(context, node);
  if (result < 0) {
    (void)cache.UngetXObj(context, node);  // the store's failure is the one reported
    return nullptr;
  }
  result = 0;
  return node;
}

NxBPTreeNode* IDMBPTree::GetNode(void* ctx, NxBPTreeHandleNode& handle, u16, int& result) {
  if (handle == 0) {
    result = ERR_BPT_NULL_HANDLE;
    return nullptr;
  }
  return index_->nodeCache.GetXObj(static_cast<NxTransactionContext*>(ctx), handle, kIdxDuplicateLevel,
                                   kIdxAnyDuplicateLevel, result);
}

int IDMBPTree::ClearPending(void* ctx) { return index_->CheckPoint(static_cast<NxTransactionContext*>(ctx)); }

// ---- IDMBPTreeIterator ----

IDMBPTreeIterator::IDMBPTreeIterator(void* ctx, IDMBPTree* tree) : NxBPTreeIterator(ctx, tree), tree_(tree) {}

int IDMBPTreeIterator::CalcEstimatedPosition(u32& position) {
  position = 0;
  if (GetStatus() < 0 || GetCurrentLevel() < 0) return 0;
  // Levels from the leaf (depth 0) up: a leaf entry stands for one datum,
  // an inner entry for a full subtree below it.
  const u32 leaf = tree_->LeafCapacity();
  const u32 inner = tree_->InnerCapacity();
  u64 sum = 0;
  u64 weight = 1;
  for (i16 level = GetCurrentLevel(), depth = 0; level >= 0; --level, ++depth) {
    NxBPTreeNodeIterator* at = LevelIterator(static_cast<u16>(level));
    if (at == nullptr || at->GetNode() == nullptr) break;
    const u32 count = at->GetNode()->GetCount();
    if (count > 0) sum += static_cast<u64>(count - 1) * weight;
    weight = depth == 0 ? leaf : weight * inner;
  }
  position = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
  return 0;
}

// ---- the tree branches of the duplicate manager ----

int IDM::TreeSearch(NxTransactionContext* ctx, const void* datum, u32 start, DupNode** out, i16& position,
                    mimcru_t* cursor, u32 head, u8 mode) {
  if (out != nullptr) *out = nullptr;
  XObjMgr& cache = indexMgr->nodeCache;
  int rc = 0;
  if (mode == IDM_SEARCH_ANY && cursor != nullptr && start != 0) {
    // The cursor's node and position first.
    XObj* known = cache.GetXObj(ctx, start, kIdxDuplicateLevel, kIdxAnyDuplicateLevel, rc);
    if (known == nullptr && !IsGone(rc)) return rc;
    if (known != nullptr) {
      DupNode* node = known->cast2DupNode();
      const i16 at = cursor->dup.position;
      if (node != nullptr && at >= 0 && static_cast<u32>(at) < node->GetCount() &&
          idmUDatCmp(format, node->Datum(static_cast<u32>(at)), datum) == 0) {
        position = at;
        if (out != nullptr) {
          *out = node;
          return 0;
        }
        return Unget(ctx, node);
      }
      rc = cache.UngetXObj(ctx, known);
      if (rc < 0) return rc;
    }
  }
  IDMBPTree tree(indexMgr, head);
  NxOneEntryContainer one(const_cast<void*>(datum), nullptr, NX_BPT_ELEMENT_INSERT, DataLength());
  one.SetFunctions();
  NxOneEntryIterator probe(ctx, &one);
  (void)probe.First();  // a one-entry iterator always stands on its entry
  IDMBPTreeIterator it(ctx, &tree);
  NxBPTreeParameter param;
  rc = tree.SearchElement(&probe, nullptr, kSearchOptions[mode <= IDM_SEARCH_LAST ? mode : 0], &param, &it);
  int result = 0;
  if (rc == ERR_NXC_NOT_FOUND || rc == ERR_BPT_KEY_DATA_DIFFER) {
    result = ERR_IDX_NOT_FOUND;
  } else if (rc < 0) {
    return rc;
  }
  i32 extra = 0;
  if (it.GetStatus() == NxVIT_AFTER_LAST) {
    rc = it.Prior();
    if (rc < 0) return rc;
    extra = 1;
  } else if (it.GetStatus() == NxVIT_BEFORE_FIRST) {
    rc = it.First();
    if (rc < 0) return rc;
  }
  NxBPTreeNodeIterator* leaf = it.GetCurrentTreeNodeIterator(rc);
  if (leaf == nullptr || leaf->GetNode() == nullptr) return rc < 0 ? rc : ERR_IDX_DUP_TREE_STATE;
  DupNode* node = static_cast<XObj*>(leaf->GetNode())->cast2DupNode();
  if (node == nullptr) return ERR_IDX_DUP_TREE_STATE;
  position = static_cast<i16>(leaf->GetPos() + extra);
  if (out != nullptr) {
    (void)node->Remember();  // the caller's hold, beyond the iterator's
    *out = node;
  }
  return result;
}

int IDM::AppendToLastLeaf(NxTransactionContext* ctx, u32 root, const void* datum) {
  XObjMgr& cache = indexMgr->nodeCache;
  int rc = 0;
  XObj* node = cache.GetXObj(ctx, root, kIdxDuplicateLevel, kIdxAnyDuplicateLevel, rc);
  if (node == nullptr) return rc < 0 ? rc : ERR_IDX_DUP_TREE_STATE;
  // Down the last entries of the inner nodes; a tree deeper than the tree
  // code goes is left to the merge, which reports it.
  for (u16 depth = 0; node->cast2DupNode() == nullptr; ++depth) {
    IndObj* inner = node->cast2IndObj();
    NxBPTreeHandleNode child = 0;
    const u32 count = inner != nullptr ? inner->GetCount() : 0;
    if (count == 0 || depth >= kNxBPTreeMaxLevels || inner->GetHandleNode(count - 1, child) < 0 || child == 0) {
      return Keep(0, cache.UngetXObj(ctx, node));
    }
    rc = cache.UngetXObj(ctx, node);
    if (rc < 0) return rc;
    node = cache.GetXObj(ctx, child, kIdxDuplicateLevel, kIdxAnyDuplicateLevel, rc);
    if (node == nullptr) return rc < 0 ? rc : ERR_IDX_DUP_TREE_STATE;
  }
  DupNode* leaf = node->cast2DupNode();
  const u32 count = leaf->GetCount();
  if (leaf->rightNeighbour != 0 || count == 0 || count >= leaf->Capacity() ||
      idmUDatCmp(format, leaf->Datum(count - 1), datum) >= 0) {
    return Keep(0, Unget(ctx, leaf));
  }
  rc = leaf->Insert(static_cast<i16>(count), datum);
  if (rc >= 0) rc = Store(ctx, leaf);
  rc = Keep(rc, Unget(ctx, leaf));
  return rc < 0 ? rc : 1;
}

int IDM::TreeInsert(NxTransactionContext* ctx, u32 root, const void* datum) {
  // Data mostly come in ascending order (new objects' ids): one behind the
  // tree's last datum goes straight into the last leaf while that has room,
  // where the merge would put it after its descent.
  const int appended = AppendToLastLeaf(ctx, root, datum);
  if (appended != 0) return appended < 0 ? appended : 0;
  IDMBPTree tree(indexMgr, root);
  int rc = MergeOne(ctx, tree, datum, NX_BPT_ELEMENT_INSERT, DataLength());
  if (rc == ERR_NXC_EQUAL_KEY) return ERR_IDX_DATUM_EXISTS;
  return rc < 0 ? rc : 0;
}

int IDM::TreeCreate(NxTransactionContext* ctx, const void* first, const void* second, u32& record) {
  IDMBPTree tree(indexMgr, 0);
  int rc = MergeOne(ctx, tree, first, NX_BPT_ELEMENT_INSERT, DataLength());
  if (rc >= 0 && second != nullptr) rc = MergeOne(ctx, tree, second, NX_BPT_ELEMENT_INSERT, DataLength());
  if (rc == ERR_NXC_EQUAL_KEY) rc = ERR_IDX_DATUM_EXISTS;
  if (rc < 0) {
    u32 count = 0;
    (void)tree.Clear(ctx, &count, nullptr);  // the insert's failure is the one reported
    return rc;
  }
  record = tree.GetRoot();
  return 0;
}

int IDM::TreeDelete(NxTransactionContext* ctx, u8* field, const void* datum, mimcru_t* cursor, u16 convert) {
  const u32 root = cursor->dup.head;
  int rc = 0;
  XObj* top = indexMgr->nodeCache.GetXObj(ctx, root, kIdxDuplicateLevel, kIdxAnyDuplicateLevel, rc);
  if (top == nullptr) return rc;
  rc = indexMgr->nodeCache.UngetXObj(ctx, top);
  if (rc < 0) return rc;
  u8 named[kIdxDupKeyLength] = {};
  if (datum == nullptr) {
    // The cursor's datum, after the cursor is placed again.
    DupNode* node = nullptr;
    rc = CRUReset(ctx, cursor, &node, 1, convert);
    const i16 at = cursor->dup.position;
    if (rc == 0 && at < 0) rc = at == kIdmBeforeFirst ? IDX_CURSOR_OFF_DATA_BEFORE : IDX_CURSOR_OFF_DATA_BEHIND;
    if (rc == 0) std::memcpy(named, node->Datum(static_cast<u32>(at)), DataLength());
    rc = Keep(rc, Unget(ctx, node));
    if (rc != 0) return rc;
    datum = named;
  }
  IDMBPTree tree(indexMgr, root);
  rc = MergeOne(ctx, tree, datum, NX_BPT_ELEMENT_DELETE, DataLength());
  if (rc == ERR_NXC_NOT_FOUND || rc == ERR_BPT_KEY_DATA_DIFFER) return ERR_IDX_NOT_FOUND;
  if (rc != WRN_BPT_ONE_ELEMENT) return rc < 0 ? rc : 0;
  // One datum is left in a root leaf: it goes back into the field.
  DupNode* last = GetDup(ctx, root, rc);
  if (last == nullptr) return rc == ERR_IDX_NOT_A_NODE_KIND ? ERR_IDX_DUP_TREE_STATE : rc;
  if (last->GetCount() != 1) {
    (void)Unget(ctx, last);
    return ERR_IDX_DUP_TREE_STATE;
  }
  std::memcpy(field + 1, last->Datum(0), DataLength());
  CRUDeinit(cursor);
  rc = Erase(ctx, last);
  return rc < 0 ? rc : IDX_DUP_FIELD_CHANGED;
}

int IDM::TreeDeleteAll(NxTransactionContext* ctx, u32 root, u32& count) {
  IDMBPTree tree(indexMgr, root);
  return tree.Clear(ctx, &count, nullptr);
}

// ---- conversion ----

int IDM::ConvertDupListToTree(NxTransactionContext* ctx, u8* field) {
  if (!HasDuplicates() || field[0] != IDM_KIND_LIST) return 0;
  u32 record = FieldRecord(field);
  return _ConvertDupListToTree(ctx, record, field, nullptr);
}

int IDM::_ConvertDupListToTree(NxTransactionContext* ctx, u32& record, u8* field, mimcru_t* cursor) {
  const u32 head = FieldRecord(field);
  int rc = 0;
  DupNode* node = GetDup(ctx, head, rc);
  if (node == nullptr) return rc;
  if (node->rightNeighbour == 0) {
    // One node is already a tree's only leaf.
    rc = Unget(ctx, node);
    if (rc < 0) return rc;
    field[0] = IDM_KIND_TREE;
    record = head;
    return IDX_DUP_FIELD_CHANGED;
  }
  IDMBPTree tree(indexMgr, 0);
  NxBPTreeParameter param;
  u32 reads = 0;
  // The tree is built whole before any list node goes, so that a failure
  // leaves the list as it was.
  while (node != nullptr) {
    const u32 next = node->rightNeighbour;
    {
      NxBPTreeNodeIterator source(ctx, node);  // takes over the hold
      rc = tree.Merge(ctx, &source, nullptr, 0, &param);
    }
    node = nullptr;
    if (rc == ERR_NXC_EQUAL_KEY) rc = ERR_IDX_DATUM_EXISTS;
    if (rc >= 0 && ++reads > (1u << 24)) rc = ERR_IDX_DUP_DAMAGED;
    if (rc < 0 || next == 0) break;
    node = GetDup(ctx, next, rc);
  }
  if (rc < 0) {
    u32 count = 0;
    if (tree.GetRoot() != 0) (void)tree.Clear(ctx, &count, nullptr);  // the first failure is reported
    return rc;
  }
  // The list's nodes go now that the tree holds every datum.
  for (u32 at = head; at != 0;) {
    DupNode* old = GetDup(ctx, at, rc);
    if (old == nullptr) return rc;
    at = old->rightNeighbour;
    rc = Erase(ctx, old);
    if (rc < 0) return rc;
  }
  record = tree.GetRoot();
  PutFieldRecord(field, IDM_KIND_TREE, record);
  if (cursor != nullptr) {
    cursor->dup.head = record;
    cursor->dup.node = 0;
    cursor->dup.treeVersion = 0;
  }
  return IDX_DUP_FIELD_CHANGED;
}

// ---- the data under a key, for estimates ----

int idxmgm_t::CalcNumOfDuplicateValues(NxTransactionContext* ctx, Item* entry, u32& count) {
  count = 1;
  if ((indexFlags & IDX_FLAG_DUPLICATES) == 0 || entry == nullptr) return 0;
  const u8* field = entry->Data();
  if (field[0] == IDM_KIND_LIST) {
    count = dupNodeCapacity;
    return 0;
  }
  if (field[0] != IDM_KIND_TREE) return 0;
  u32 root = 0;
  LongStoreOne(&root, field + 1, fileMgr != nullptr ? fileMgr->format : 0);
  IDMBPTree tree(this, root);
  IDMBPTreeIterator it(ctx, &tree);
  int rc = it.Last();
  u32 position = 0;
  (void)it.CalcEstimatedPosition(position);
  count = position + 2;
  return rc < 0 ? rc : 0;
}
