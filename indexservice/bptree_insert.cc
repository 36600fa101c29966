// The insertion step of a merge: the element goes into its leaf; a full
// node gives entries to a sibling with room or splits, separators follow the
// nodes' first keys, new leaves join the leaf chain, and a new root grows
// under the old root's handle.
#include "indexservice/bptree.h"
#include "indexservice/bptree_internal.h"

namespace nxbpt {

int LoadSibling(NxBPTree& tree, void* ctx, NxBPTreeNodeStack& stack, u16 level, bool right,
                NxBPTreeParameter* treeParam) {
  int rc = 0;
  NxBPTreeNodeStackEntry* current = stack.GetCurrent(rc);
  if (current == nullptr) return rc;
  NxBPTreeNodeStackEntry* at = stack.Level(level);
  if (at == nullptr) return ERR_BPT_NO_STACK_ENTRY;
  rc = stack.SetCurrent(at);
  if (rc < 0) return rc;
  NxBPTreeNode* node = at->position.GetNode();
  u16 secondary = node != nullptr && (node->GetNodeType() & (NX_BPT_SEC_INODE | NX_BPT_SEC_LEAF)) != 0 ? 1 : 0;
  rc = right ? tree.SetRightIterator(ctx, stack, secondary, 0, treeParam)
             : tree.SetLeftIterator(ctx, stack, secondary, 0, treeParam);
  int back = stack.SetCurrent(current);
  return rc < 0 ? rc : back;
}

int SetSeparator(void* ctx, NxBPTreeNodeStack& stack, u16 level, NxBPTreeNodeIterator& source,
                 NxBPTreeParameter* treeParam) {
  for (u16 l = level; l > 0; --l) {
    NxBPTreeNodeStackEntry* parent = stack.Level(static_cast<u16>(l - 1));
    if (parent == nullptr || parent->position.GetNode() == nullptr) return ERR_BPT_NO_STACK_ENTRY;
    i32 at = parent->position.GetPos();
    if (at < 0) return NxVIT_STALE;
    int rc = SetKeyFrom(ctx, parent->position.GetNode(), static_cast<u32>(at), source, treeParam);
    if (rc < 0) return rc;
    // A change at entry 0 is a change of the parent's own separator.
    if (at != 0) return 0;
  }
  return 0;
}

int SetRightSeparator(void* ctx, NxBPTreeNodeStack& stack, u16 level, NxBPTreeNodeIterator& source,
                      NxBPTreeParameter* treeParam) {
  for (u16 l = level; l > 0; --l) {
    NxBPTreeNodeStackEntry* parent = stack.Level(static_cast<u16>(l - 1));
    if (parent == nullptr || parent->position.GetNode() == nullptr) return ERR_BPT_NO_STACK_ENTRY;
    NxBPTreeNode* node = parent->position.GetNode();
    i32 at = parent->position.GetPos();
    if (at + 1 < static_cast<i32>(node->GetCount())) {
      return SetKeyFrom(ctx, node, static_cast<u32>(at + 1), source, treeParam);
    }
    // The right sibling is the first child of the parent's right sibling,
    // which the sibling's loading put into the stack.
    NxBPTreeNode* right = parent->right.GetNode();
    if (right == nullptr) return ERR_NX_INTERNAL_ERROR;
    int rc = SetKeyFrom(ctx, right, 0, source, treeParam);
    if (rc < 0) return rc;
  }
  return 0;
}

void ResetStack(NxBPTreeNodeStack& stack, NxBPTreeNode* top) {
  for (u16 l = 1; stack.Level(l) != nullptr; ++l) stack.Level(l)->Destroy();
  NxBPTreeNodeStackEntry* entry = stack.Top();
  entry->left.Destroy();
  entry->right.Destroy();
  entry->furtherRight.Destroy();
  entry->upperBound = nullptr;
  if (entry->position.GetNode() != top) {
    if (top != nullptr) top->Remember();
    entry->position = top;
  }
  entry->position.Place(-1, top != nullptr ? NxVIT_BEFORE_FIRST : NxVIT_NO_CONTAINER);
  (void)stack.SetCurrent(entry);  // the top entry is always in the window
}

int HeadToLeft(void* ctx, NxBPTreeNode* node, NxBPTreeNode* left, u32 at, NxVIterator* item,
               NxVParameter* itemParam, u8 itemMode, u32 k, NxBPTreeParameter* treeParam) {
  bool placed = false;
  int rc = 0;
  for (u32 j = 0; j < k && rc >= 0; ++j) {
    if (!placed && j == at) {
      rc = InsertItem(ctx, left, left->GetCount(), item, itemParam, itemMode, treeParam);
      placed = true;
    } else {
      rc = MoveEntry(ctx, node, 0, left, left->GetCount(), treeParam);
    }
  }
  if (rc >= 0 && !placed) rc = InsertItem(ctx, node, at - k, item, itemParam, itemMode, treeParam);
  return rc;
}

int TailToRight(void* ctx, NxBPTreeNode* node, NxBPTreeNode* right, u32 at, NxVIterator* item,
                NxVParameter* itemParam, u8 itemMode, u32 k, NxBPTreeParameter* treeParam) {
  const u32 n = node->GetCount();
  bool placed = false;
  int rc = 0;
  for (u32 j = 0; j < k && rc >= 0; ++j) {
    if (!placed && n - j == at) {
      rc = InsertItem(ctx, right, 0, item, itemParam, itemMode, treeParam);
      placed = true;
    } else {
      rc = MoveEntry(ctx, node, node->GetCount() - 1, right, 0, treeParam);
    }
  }
  if (rc >= 0 && !placed) rc = InsertItem(ctx, node, at, item, itemParam, itemMode, treeParam);
  return rc;
}

int LinkAfter(NxBPTree& tree, void* ctx, NxBPTreeNode* node, NxBPTreeNode* added,
              NxBPTreeNode* loadedRight) {
  NxBPTreeHandleNode right = 0;
  int rc = node->GetRightHandleNode(right);
  if (rc < 0) return rc;
  NxBPTreeHandleNode mine = HandleOf(node), theirs = HandleOf(added);
  rc = added->SetRightHandleNode(ctx, right);
  if (rc >= 0 && right != 0) {
    NxBPTreeNodeIterator hold(ctx);
    NxBPTreeNode* next = loadedRight;
    if (next == nullptr || HandleOf(next) != right) {
      u16 secondary = node->GetNodeType() == NX_BPT_SEC_LEAF ? 1 : 0;
      next = tree.GetNode(ctx, right, secondary, rc);
      if (next == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      hold = next;
    }
    rc = next->SetLeftHandleNode(ctx, theirs);
  }
  if (rc >= 0) rc = node->SetRightHandleNode(ctx, theirs);
  if (rc >= 0) rc = added->SetLeftHandleNode(ctx, mine);
  return rc;
}

}  // namespace nxbpt

using nxbpt::BorrowedIterator;

namespace {

// Hands the caller's hold of the top node over to its replacement.
void ReplaceTop(void* ctx, NxBPTreeNode*& top, NxBPTreeNode* replacement) {
  replacement->Remember();
  NxBPTreeNode* old = top;
  top = replacement;
  (void)old->Forget(ctx);  // the stack still holds the old object while the step runs
}

u32 Half(u32 value) { return (value + 1) / 2; }

}  // namespace

int NxBPTree::HandleInsert(void* ctx, NxVParameter* param, NxBPTreeNodeStack& stack, NxBPTreeNode*& root,
                           NxVIterator* element, NxBPTreeNodeIterator* primary, u16 duplicateMode,
                           u16, NxBPTreeParameter* treeParam, NxBPTreeNodeIteratorArray& array) {
  // Secondary structures below leaf entries are not merged into.
  if (primary != nullptr) return ERR_BPT_BAD_NODE_TYPE;
  int rc = 0;
  u16 level = stack.CurrentLevel();
  const u16 leafLevel = level;
  NxBPTreeNodeStackEntry* entry = stack.Level(level);
  if (entry == nullptr || entry->position.GetNode() == nullptr) return ERR_BPT_NO_STACK_ENTRY;
  i32 at = entry->position.GetPos() + 1;
  if (entry->position.GetStatus() == NxVIT_BEFORE_FIRST) at = 0;
  NxVIterator* item = element;
  NxVParameter* itemParam = param;
  u8 itemMode = NX_BPT_COPY_NODE;
  NxBPTreeNodeIterator* created = array.Init(3);
  NxBPTreeNodeIterator* handedUp = array.Init(4);
  bool reshaped = false;

  for (;;) {
    entry = stack.Level(level);
    NxBPTreeNode* node = entry->position.GetNode();
    if (!node->HasKnownType()) return ERR_BPT_BAD_NODE_TYPE;
    if (at < 0 || at > static_cast<i32>(node->GetCount())) return NxVIT_STALE;
    rc = nxbpt::InsertItem(ctx, node, static_cast<u32>(at), item, itemParam, itemMode, treeParam);
    if (rc >= 0) {
      if (level == leafLevel) entry->position.Place(at, 0);
      NxBPTreeHandleNode left = 0;
      if (level == leafLevel && at == 0 && level > 0 && node->GetLeftHandleNode(left) >= 0 && left != 0) {
        // A new first element of a leaf: the separator above follows it when
        // it sorts before it (in duplicate mode whenever they differ).
        NxBPTreeNodeStackEntry* parent = stack.Level(static_cast<u16>(level - 1));
        u16 differs = 0;
        BorrowedIterator first(ctx, node, 0);
        rc = CompareKey(duplicateMode, &parent->position, first.get(), treeParam, differs);
        if (rc >= 0 && differs != 0) rc = nxbpt::SetSeparator(ctx, stack, level, *first, treeParam);
      }
      break;
    }
    if (rc != ERR_BPT_NODE_FULL) return rc;

    // Relieve the full node: a sibling with room takes entries, else split.
    reshaped = true;
    const u32 n = node->GetCount();
    auto canTake = [n](NxBPTreeNode* sibling) { return sibling != nullptr && sibling->GetCount() < n; };
    NxBPTreeNode* left = entry->left.GetNode();
    NxBPTreeNode* right = entry->right.GetNode();
    enum { kNone, kLeft, kRight, kSplit } choice = kNone;
    if (canTake(left)) {
      choice = kLeft;
      if (left->IsModified() == 0 && canTake(right) && right->IsModified() != 0) choice = kRight;
    } else if (canTake(right)) {
      choice = kRight;
    } else {
      if (right == nullptr) {
        rc = nxbpt::LoadSibling(*this, ctx, stack, level, true, treeParam);
        if (rc < 0) return rc;
        right = entry->right.GetNode();
        // A node at the right edge of its level splits at once.
        if (right == nullptr) choice = kSplit;
        else if (canTake(right)) choice = kRight;
      }
      if (choice == kNone && left == nullptr) {
        rc = nxbpt::LoadSibling(*this, ctx, stack, level, false, treeParam);
        if (rc < 0) return rc;
        left = entry->left.GetNode();
        if (canTake(left)) choice = kLeft;
      }
      if (choice == kNone) choice = kSplit;
    }

    if (choice == kLeft) {
      u32 k = Half(n - left->GetCount());
      rc = nxbpt::HeadToLeft(ctx, node, left, static_cast<u32>(at), item, itemParam, itemMode, k, treeParam);
      if (rc < 0) return rc;
      BorrowedIterator first(ctx, node, 0);
      rc = nxbpt::SetSeparator(ctx, stack, level, *first, treeParam);
      break;
    }
    if (choice == kRight) {
      u32 k = Half(n - right->GetCount());
      rc = nxbpt::TailToRight(ctx, node, right, static_cast<u32>(at), item, itemParam, itemMode, k, treeParam);
      if (rc < 0) return rc;
      BorrowedIterator first(ctx, right, 0);
      rc = nxbpt::SetRightSeparator(ctx, stack, level, *first, treeParam);
      break;
    }

    // Split. At the top a new root comes first: it takes over the root
    // handle, and the old root's entries live on under the new node's handle.
    // Both nodes are made before anything changes.
    const bool secondary = (node->GetNodeType() & (NX_BPT_SEC_INODE | NX_BPT_SEC_LEAF)) != 0;
    NxBPTreeNodeIterator newRoot(ctx);
    if (level == 0) {
      NxBPTreeNode* made = CreateNode(ctx, secondary ? NxBPTreeTypeSecondaryInner : NxBPTreeTypeInner,
                                      node->GetNodeClass(), 1, rc);
      if (made == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      newRoot = made;
    }
    NxBPTreeNode* added = CreateNode(ctx, static_cast<NxBPTreeTypeNode>(NxBPTreeTypeIndex(node->GetNodeType())),
                                     node->GetNodeClass(), 0, rc);
    if (added == nullptr) {
      // The unused new root goes again; the error stays the one reported.
      if (newRoot.GetNode() != nullptr) (void)newRoot.GetNode()->Delete(ctx);
      return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    }
    *created = added;
    if (level == 0) {
      NxBPTreeNode* made = newRoot.GetNode();
      rc = made->ExchangeData(ctx, node);
      if (rc < 0) return rc;
      BorrowedIterator oldFirst(ctx, node, 0);
      rc = nxbpt::InsertItem(ctx, made, 0, oldFirst.get(), nullptr, NX_BPT_COPY_NODE, treeParam);
      if (rc < 0) return rc;
    }
    if (right == nullptr && static_cast<u32>(at) == n) {
      // Sequential growth at the right edge: the new node starts with the
      // element alone and the full node stays full.
      rc = nxbpt::InsertItem(ctx, added, 0, item, itemParam, itemMode, treeParam);
    } else {
      rc = nxbpt::TailToRight(ctx, node, added, static_cast<u32>(at), item, itemParam, itemMode, Half(n), treeParam);
    }
    if (rc < 0) return rc;
    if (node->IsLeaf()) {
      rc = nxbpt::LinkAfter(*this, ctx, node, added, right);
      if (rc < 0) return rc;
    }
    *handedUp = *created;
    handedUp->Place(0, 0);
    if (level == 0) {
      rc = nxbpt::InsertItem(ctx, newRoot.GetNode(), 1, handedUp, nullptr, NX_BPT_COPY_NODE, treeParam);
      if (rc < 0) return rc;
      ReplaceTop(ctx, root, newRoot.GetNode());
      break;
    }
    // The new node's first key and handle go into the parent after the
    // split node's entry.
    NxBPTreeNodeStackEntry* parent = stack.Level(static_cast<u16>(level - 1));
    at = parent->position.GetPos() + 1;
    item = handedUp;
    itemParam = nullptr;
    itemMode = NX_BPT_COPY_NODE;
    --level;
  }
  if (rc < 0) return rc;
  created->Destroy();
  handedUp->Destroy();
  if (reshaped) {
    nxbpt::ResetStack(stack, root);
  } else {
    rc = SetUpperBoundForAllPrevLevel(stack, treeParam);
  }
  return rc;
}
