// The batch merge of a generic B+-tree: one walk over a sorted source of
// insertions and deletions that reuses the previous element's descent, the
// deletion step with borrowing, merging and root collapse, and clearing.
#include "indexservice/bptree.h"
#include "indexservice/bptree_internal.h"

namespace nxbpt {

// Applies a sorted batch of insertions and deletions to the tree in one walk, and clears the tree.
// The public Merge creates or loads the root and hands it to the inner Merge, which for each
// source element lets Descend find the leaf and then calls HandleInsert or HandleDelete. All of
// them share one node stack whose levels carry upper bounds, so a following element climbs only as
// far as it must; this holds only if the source is sorted. HandleDelete works upwards through
// Underflow and may replace the top node in CollapseRoot, so top is passed by reference and the
// stack is reset after entries have moved between nodes.
int LoadSibling(NxBPTree& tree, void* ctx, NxBPTreeNodeStack& stack, u16 level, bool right,
                NxBPTreeParameter* treeParam);
int SetSeparator(void* ctx, NxBPTreeNodeStack& stack, u16 level, NxBPTreeNodeIterator& source,
                 NxBPTreeParameter* treeParam);
// Needed when the first entry of the right sibling changes, also where that sibling hangs under
// another parent than the node at this level.
int SetRightSeparator(void* ctx, NxBPTreeNodeStack& stack, u16 level, NxBPTreeNodeIterator& source,
                      NxBPTreeParameter* treeParam);
void ResetStack(NxBPTreeNodeStack& stack, NxBPTreeNode* top);

}  // namespace nxbpt

using nxbpt::BorrowedIterator;

namespace {

// Rounds up: Half(5) is 3 and Half(1) is 1, so a positive difference moves at least one entry.
u32 Half(u32 value) { return (value + 1) / 2; }

// Fixes the leaf chain around a leaf that leaves it.
int Unlink(NxBPTree& tree, void* ctx, NxBPTreeNode* node, NxBPTreeNode* left, NxBPTreeNode* right) {
  // With the chain 3, 5, 7 and leaf 5 leaving, leaf 3 gets 7 as its right handle and leaf 7 gets 3
  // as its left. A handle of 0 is an end of the chain and has no node to change.
  NxBPTreeHandleNode l = 0, r = 0;
  int rc = node->GetLeftHandleNode(l);
  if (rc >= 0) rc = node->GetRightHandleNode(r);
  if (rc < 0) return rc;
  u16 secondary = node->GetNodeType() == NX_BPT_SEC_LEAF ? 1 : 0;
  // Uses the sibling already at hand when its handle matches, else loads the node and leaves it to
  // hold. rc is captured by reference, so the caller sees the load's error.
  auto neighbour = [&](NxBPTreeHandleNode h, NxBPTreeNode* loaded, NxBPTreeNodeIterator& hold) -> NxBPTreeNode* {
    if (loaded != nullptr && nxbpt::HandleOf(loaded) == h) return loaded;
    NxBPTreeNode* got = tree.GetNode(ctx, h, secondary, rc);
    hold = got;
    return got;
  };
  NxBPTreeNodeIterator holdLeft(ctx), holdRight(ctx);
  if (l != 0) {
    NxBPTreeNode* ln = neighbour(l, left, holdLeft);
    if (ln == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    rc = ln->SetRightHandleNode(ctx, r);
    if (rc < 0) return rc;
  }
  if (r != 0) {
    NxBPTreeNode* rn = neighbour(r, right, holdRight);
    if (rn == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    rc = rn->SetLeftHandleNode(ctx, l);
  }
  return rc;
}

}  // namespace

// Relieves a node below its minimum fill: borrow from a sibling above the
// minimum, else merge into a sibling. parentDelete receives the parent
// entry to delete next, or -1.
static int Underflow(NxBPTree& tree, void* ctx, NxBPTreeNodeStack& stack, u16 level, i32 deletedAt,
                     u16 duplicateMode, NxBPTreeParameter* treeParam, i32& parentDelete) {
  // Stays -1 when entries are borrowed: the parent then keeps its entries, and HandleDelete stops
  // climbing.
  parentDelete = -1;
  NxBPTreeNodeStackEntry* entry = stack.Level(level);
  NxBPTreeNode* node = entry->position.GetNode();
  const u32 n = node->GetCount();
  const u32 m = tree.GetMinFill(node->GetNodeType());
  // An empty node does not borrow. With a minimum of 1, deleting the only entry therefore leads to
  // a merge that moves nothing and just takes the node out.
  auto canGive = [n, m](NxBPTreeNode* sibling) {
    return sibling != nullptr && n != 0 && sibling->GetCount() > m;
  };
  NxBPTreeNode* left = entry->left.GetNode();
  NxBPTreeNode* right = entry->right.GetNode();
  enum { kNone, kLeft, kRight } choice = kNone;
  int rc = 0;
  if (canGive(left)) {
    choice = kLeft;
    // If both siblings can give, one that is already modified is preferred, which avoids changing
    // a further node.
    if (left->IsModified() == 0 && canGive(right) && right->IsModified() != 0) choice = kRight;
  } else if (canGive(right)) {
    choice = kRight;
  } else {
    // Siblings not yet on the stack are loaded only when the ones at hand cannot give, the right
    // one only if the left one does not help either. A side that stays null has no sibling to use.
    if (left == nullptr) {
      rc = nxbpt::LoadSibling(tree, ctx, stack, level, false, treeParam);
      if (rc < 0) return rc;
      left = entry->left.GetNode();
      if (canGive(left)) choice = kLeft;
    }
    if (choice == kNone && right == nullptr) {
      rc = nxbpt::LoadSibling(tree, ctx, stack, level, true, treeParam);
      if (rc < 0) return rc;
      right = entry->right.GetNode();
      if (canGive(right)) choice = kRight;
    }
  }

  if (choice == kLeft) {
    // Evens out the two nodes: with 7 entries on the left and 2 here, 3 move, leaving 4 and 5.
    u32 k = Half(left->GetCount() - n);
    for (u32 j = 0; j < k && rc >= 0; ++j) {
      // Taking the left node's last entry and putting it in front keeps the order across both
      // nodes. The new first entry then needs a new separator in the parent.
      rc = nxbpt::MoveEntry(ctx, left, left->GetCount() - 1, node, 0, treeParam);
    }
    if (rc < 0) return rc;
    BorrowedIterator first(ctx, node, 0);
    return nxbpt::SetSeparator(ctx, stack, level, *first, treeParam);
  }
  if (choice == kRight) {
    // The count is fixed before the loop, because each move changes both nodes' counts.
    u32 k = Half(right->GetCount() - n);
    for (u32 j = 0; j < k && rc >= 0; ++j) {
      rc = nxbpt::MoveEntry(ctx, right, 0, node, node->GetCount(), treeParam);
    }
    if (rc < 0) return rc;
    BorrowedIterator rightFirst(ctx, right, 0);
    // The right sibling lost its first entries, so its separator has to rise to the new first key;
    // otherwise searches for the moved keys would still be led there.
    rc = nxbpt::SetRightSeparator(ctx, stack, level, *rightFirst, treeParam);
    // This node's own first entry changed only if entry 0 was deleted. A leaf without runs of
    // equal elements can keep its old, lower separator, since that still leads to it.
    if (rc >= 0 && deletedAt == 0 && (duplicateMode != 0 || node->IsInner())) {
      BorrowedIterator first(ctx, node, 0);
      rc = nxbpt::SetSeparator(ctx, stack, level, *first, treeParam);
    }
    return rc;
  }

  // Merge. A node without any sibling cannot underflow in a sound tree: stop
  // before the parent changes.
  if (left == nullptr && right == nullptr) return ERR_NX_INTERNAL_ERROR;
  // There is a level above, because HandleDelete treats level 0 before it calls here.
  NxBPTreeNodeIterator& parent = stack.Level(static_cast<u16>(level - 1))->position;
  const i32 p = parent.GetPos();
  // The left sibling takes the entries unless it is still unmodified and a right one exists.
  // Without a right sibling it is used in either case.
  const bool intoLeft = left != nullptr && !(right != nullptr && left->IsModified() == 0);
  if (intoLeft) {
    while (node->GetCount() > 0 && rc >= 0) {
      // Entries go from the front of the node to the end of the left one, so the order holds. The
      // left node's first key does not change, and only the parent entry p has to go.
      rc = nxbpt::MoveEntry(ctx, node, 0, left, left->GetCount(), treeParam);
    }
    // Inner nodes are not unlinked here; for leaves the neighbours have to be joined before the
    // node is deleted, since its own handles tell who they are.
    if (rc >= 0 && node->IsLeaf()) rc = Unlink(tree, ctx, node, left, right);
    if (rc >= 0) rc = node->Delete(ctx);
    parentDelete = p;
    return rc;
  }
  while (node->GetCount() > 0 && rc >= 0) {
    // Going into the right sibling, entries are taken from the back and put in front, again to
    // keep the order.
    rc = nxbpt::MoveEntry(ctx, node, node->GetCount() - 1, right, 0, treeParam);
  }
  if (rc >= 0 && node->IsLeaf()) rc = Unlink(tree, ctx, node, left, right);
  if (rc >= 0) rc = node->Delete(ctx);
  if (rc < 0) return rc;
  NxBPTreeNode* up = parent.GetNode();
  // The right sibling's separator falls to its new first key. A leftmost
  // inner node has none to give: its parent then empties and merges the
  // same way one level up.
  BorrowedIterator rightFirst(ctx, right, 0);
  const bool hasKey = nxbpt::HasKey(*rightFirst);
  if (p + 1 < static_cast<i32>(up->GetCount())) {
    // The merged node's parent entry now leads to the right sibling; the
    // sibling's own entry goes.
    rc = up->SetHandleNode(ctx, static_cast<u32>(p), nxbpt::HandleOf(right));
    if (rc >= 0 && hasKey) rc = nxbpt::SetSeparator(ctx, stack, level, *rightFirst, treeParam);
    parentDelete = p + 1;
    return rc;
  }
  // The right sibling is the first child of the parent's right sibling.
  if (hasKey) rc = nxbpt::SetRightSeparator(ctx, stack, level, *rightFirst, treeParam);
  parentDelete = p;
  return rc;
}

// The top inner node is left with one child: the first descendant with two
// or more entries, or a leaf, takes over the top's handle.
static int CollapseRoot(NxBPTree& tree, void* ctx, NxBPTreeNode*& top) {
  u16 secondary = top->GetNodeType() == NX_BPT_SEC_INODE ? 1 : 0;
  if (top->GetCount() == 0) return ERR_NX_INTERNAL_ERROR;
  NxBPTreeHandleNode handle = 0;
  // The top has a single entry left, so entry 0 holds the only way down.
  int rc = top->GetHandleNode(0, handle);
  if (rc < 0) return rc;
  NxBPTreeNodeIterator child(ctx);
  for (;;) {
    NxBPTreeNode* node = tree.GetNode(ctx, handle, secondary, rc);
    if (node == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    child = node;
    // Inner nodes with one entry on the way down only pass the search on, so they are deleted; the
    // loop ends at the first node that branches or is a leaf.
    if (!node->IsInner() || node->GetCount() >= 2) break;
    if (node->GetCount() == 0) return ERR_NX_INTERNAL_ERROR;
    rc = node->GetHandleNode(0, handle);
    if (rc >= 0) rc = node->Delete(ctx);
    if (rc < 0) return rc;
  }
  NxBPTreeNode* heir = child.GetNode();
  // Exchanging the contents before the old top is deleted lets root_ stay as it is, because the
  // heir goes on under the top's handle.
  rc = top->ExchangeData(ctx, heir);
  if (rc >= 0) rc = top->Delete(ctx);
  if (rc < 0) return rc;
  // The child iterator lets go of the heir when the function returns, so top needs a hold of its
  // own.
  heir->Remember();
  NxBPTreeNode* old = top;
  top = heir;
  (void)old->Forget(ctx);  // the stack's top entry still holds the old object
  return 0;
}

int NxBPTree::HandleDelete(void* ctx, NxBPTreeNodeStack& stack, NxBPTreeNode*& top,
                           NxBPTreeNodeIterator* primary, u16 duplicateMode, u16,
                           NxBPTreeParameter* treeParam, NxBPTreeNodeIteratorArray&) {
  // The stack's current entry has to stand on the element to delete, with status 0; this is the
  // state Descend leaves after a hit.
  if (primary != nullptr) return ERR_BPT_BAD_NODE_TYPE;
  u16 level = stack.CurrentLevel();
  NxBPTreeNodeStackEntry* entry = stack.Level(level);
  if (entry == nullptr || entry->position.GetNode() == nullptr) return ERR_BPT_NO_STACK_ENTRY;
  if (entry->position.GetStatus() != 0) return entry->position.GetStatus();
  i32 at = entry->position.GetPos();
  // Set once entries have moved between nodes. The positions on the stack are then no longer
  // valid, and the stack starts again from the top at the end.
  bool reshaped = false;
  int rc = 0;
  // Each round deletes one entry at one level. If that causes a merge, the round above deletes the
  // parent entry that became superfluous.
  for (;;) {
    entry = stack.Level(level);
    NxBPTreeNode* node = entry->position.GetNode();
    if (!node->HasKnownType()) return ERR_BPT_BAD_NODE_TYPE;
    rc = node->DeleteEntry(ctx, static_cast<u32>(at));
    if (rc < 0) return rc;
    const u32 n = node->GetCount();
    // The top has no minimum fill. An inner top needs two children to be of use, while a leaf top
    // may even become empty, which Merge deals with after the walk.
    if (level == 0) {
      if (node->IsInner() && n < 2) {
        rc = CollapseRoot(*this, ctx, top);
        reshaped = true;
      } else if (!reshaped) {
        // The position stays on the entry that moved up. Deleting entry 2 of 5 leaves it on 2;
        // deleting entry 4 leaves 4 entries and the position 4 after the last.
        entry->position.Place(at < static_cast<i32>(n) ? at : static_cast<i32>(n),
                              at < static_cast<i32>(n) ? 0 : NxVIT_AFTER_LAST);
      }
      break;
    }
    if (n >= GetMinFill(node->GetNodeType())) {
      // Deleting entry 0 gives the node a new first key. Inner nodes and leaves with runs of equal
      // elements need the separator to follow it.
      if (at == 0 && n > 0 && (duplicateMode != 0 || node->IsInner())) {
        BorrowedIterator first(ctx, node, 0);
        rc = nxbpt::SetSeparator(ctx, stack, level, *first, treeParam);
      }
      if (!reshaped) {
        entry->position.Place(at < static_cast<i32>(n) ? at : static_cast<i32>(n),
                              at < static_cast<i32>(n) ? 0 : NxVIT_AFTER_LAST);
      }
      break;
    }
    reshaped = true;
    i32 parentDelete = -1;
    rc = Underflow(*this, ctx, stack, level, at, duplicateMode, treeParam, parentDelete);
    // Nothing to delete above means that borrowing was enough, and the levels above keep their
    // number of entries.
    if (rc < 0 || parentDelete < 0) break;
    --level;
    at = parentDelete;
  }
  if (rc < 0) return rc;
  // top may be another node object by now, so the stack is rebuilt on it and the next element
  // descends from there.
  if (reshaped) nxbpt::ResetStack(stack, top);
  return 0;
}

// --- the walk ---------------------------------------------------------------

namespace {

// What stays the same for the whole walk, so that Descend and CompareBound need only one argument
// for it.
struct WalkState {
  void* ctx;
  NxVContainer* container;
  NxVIterator* source;
  NxVParameter* param;
  NxBPTreeParameter* treeParam;
  // The search options used in the nodes; Descend adds a further bit for insertions when
  // duplicateMode is set.
  u16 search;
  u16 duplicateMode;
};

// Compares the upper bound (as the searched side) with the source element:
// the order of the bound relative to the element.
int CompareBound(const WalkState& w, const void* bound, int& order) {
  NxVCompareFn compare = w.container->GetCompareFn();
  if (compare == nullptr) return ERR_NX_NOT_IMPL;
  int rc = 0;
  void* element = w.source->GetElement(rc, w.param);
  if (element == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  NxVCompareArgs args{};
  args.container = w.container;
  args.other = w.source;
  // The bound is the first operand, so a negative order means that the bound sorts before the
  // element and the element lies beyond the subtree.
  args.key1 = bound;
  args.key2 = element;
  args.parameter = w.treeParam;
  rc = compare(args);
  if (rc < 0) return rc;
  order = args.result1;
  return 0;
}

}  // namespace

// Brings the stack's current entry onto the leaf of the source element and
// searches it there: climbs while the element is at or beyond the level's
// upper bound, then descends. Returns the leaf search's result.
static int Descend(NxBPTree& tree, const WalkState& w, NxBPTreeNodeStack& stack, bool insert,
                   bool& fromTop) {
  u16 level = stack.CurrentLevel();
  // A level is kept as long as the element lies below its upper bound. Only this side is tested,
  // because in a sorted source no element lies left of the previous one. A null bound has nothing
  // to its right, so the climb stops.
  while (level > 0) {
    const void* bound = stack.Level(level)->upperBound;
    if (bound == nullptr) break;
    int order = 0;
    int rc = CompareBound(w, bound, order);
    if (rc < 0) return rc;
    // An element equal to the bound belongs to the next subtree. With the bound 50, 49 stays and
    // 50 climbs; only an insertion into a tree with runs of equal elements may stay and extend the
    // run here.
    bool beyond = order < 0 || (order == 0 && !(w.duplicateMode != 0 && insert));
    if (!beyond) break;
    --level;
  }
  // Tells the caller that the search covered the whole tree, so that a miss needs no second search
  // from the top.
  fromTop = level == 0;
  int rc = stack.SetCurrent(stack.Level(level));
  if (rc < 0) return rc;
  for (;;) {
    NxBPTreeNodeStackEntry* entry = stack.Level(level);
    NxBPTreeNode* node = entry->position.GetNode();
    if (node == nullptr) return ERR_BPT_NO_STACK_ENTRY;
    if (!node->HasKnownType()) return ERR_BPT_BAD_NODE_TYPE;
    // Equal elements may stand before a reused position.
    if (node->IsLeaf() && !insert && w.duplicateMode != 0) entry->position.Place(-1, NxVIT_BEFORE_FIRST);
    u16 options = w.search;
    if (insert && w.duplicateMode != 0) options |= NX_BPT_SEARCH_LAST_FIRST;
    rc = entry->position.SearchElement(w.source, w.param, options, w.treeParam);
    if (node->IsLeaf()) return rc;
    // In an inner node a miss is normal: the position then stands on the predecessor, whose child
    // covers the element.
    if (rc < 0 && rc != ERR_NXC_NOT_FOUND && rc != ERR_BPT_KEY_DATA_DIFFER) return rc;
    NxBPTreeHandleNode child = 0;
    rc = entry->position.GetHandleNode(child);
    if (rc < 0) return rc;
    rc = tree.SetIteratorFromPrevLevel(stack, child);
    if (rc < 0) return rc;
    NxBPTreeNodeStackEntry* below = stack.GetNext(rc);
    if (below == nullptr) return rc;
    // The child's upper bound is the next separator in this node. With the separators 10, 20, 30
    // and the position on 20 it is 30; on 30 the child inherits this node's own bound, which is
    // null on the right edge.
    i32 next = entry->position.GetPos() + 1;
    if (next < static_cast<i32>(node->GetCount())) {
      below->upperBound = node->GetKey(static_cast<u32>(next), rc);
      if (rc < 0) return rc;
    } else {
      below->upperBound = entry->upperBound;
    }
    // A node is loaded only if the level below does not already hold one.
    if (below->position.GetNode() == nullptr) {
      u16 secondary = node->GetNodeType() == NX_BPT_SEC_INODE ? 1 : 0;
      NxBPTreeNode* got = tree.GetNode(w.ctx, child, secondary, rc);
      if (got == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      below->position = got;
      // Entry 0 of an inner node carries its separator, so that it can move
      // into a sibling.
      if (got->IsInner()) {
        rc = nxbpt::SetKeyFrom(w.ctx, got, 0, entry->position, w.treeParam);
        if (rc < 0) return rc;
      }
    }
    rc = stack.SetCurrent(below);
    if (rc < 0) return rc;
    ++level;
  }
}

int NxBPTree::Merge(void* ctx, NxVContainer* sourceContainer, NxVIterator* source, NxVParameter* param,
                    u16 options, NxBPTreeNode*& top, NxBPTreeNodeIterator* primary, const void* primaryKey,
                    NxBPTreeParameter* treeParam, NxBPTreeNodeIteratorArray& array) {
  // Secondary structures below leaf entries are not merged into.
  if (primary != nullptr || primaryKey != nullptr) return ERR_BPT_BAD_NODE_TYPE;
  // The inner walk relies on a loaded top node; it does not create or load the root itself.
  if (sourceContainer == nullptr || source == nullptr || top == nullptr) return NxVIT_NO_CONTAINER;
  const bool keysOnly = (options & NX_BPT_OPT_KEYS_ONLY) != 0;
  WalkState w{ctx, sourceContainer, source, param, treeParam,
              static_cast<u16>(keysOnly ? (NX_BPT_SEARCH_KEYS_ONLY | NX_BPT_SEARCH_PREDECESSOR)
                                        : (NX_BPT_SEARCH_KEY_EQUAL | NX_BPT_SEARCH_PREDECESSOR)),
              static_cast<u16>(nxbpt::KeepsEqualAcrossNodes(options, false) ? 1 : 0)};
  NxBPTreeNodeStack stack(ctx);
  nxbpt::ResetStack(stack, top);
  int rc = 0;
  void* element = source->GetElement(rc, param);
  if (element == nullptr && rc >= 0) rc = ERR_NX_INTERNAL_ERROR;
  while (rc >= 0) {
    // Without a flags callback the flags are 0, and the element is refused below with
    // ERR_BPT_NO_MERGE_FLAG.
    NxVFlagsFn flagsOf = sourceContainer->GetFlagsFn();
    u32 flags = flagsOf != nullptr ? flagsOf(sourceContainer, element, rc, param) : 0;
    if (rc < 0) break;
    // Insertion wins if both bits are set. An element with neither bit ends the walk, while the
    // changes made for earlier elements stay.
    const bool insert = (flags & NX_BPT_ELEMENT_INSERT) != 0;
    if (!insert && (flags & NX_BPT_ELEMENT_DELETE) == 0) {
      rc = ERR_BPT_NO_MERGE_FLAG;
      break;
    }
    bool fromTop = false;
    rc = Descend(*this, w, stack, insert, fromTop);
    if (!insert && rc == ERR_NXC_NOT_FOUND && w.duplicateMode != 0 && !fromTop) {
      // Equal elements may stand left of a reused leaf: search once more
      // from the top.
      nxbpt::ResetStack(stack, top);
      rc = Descend(*this, w, stack, insert, fromTop);
    }
    // A search has three usable results: the whole element matches, only the key matches, or
    // nothing does. Other errors end the walk.
    const bool found = rc == 0;
    const bool keyFound = rc == ERR_BPT_KEY_DATA_DIFFER;
    if (rc < 0 && !keyFound && rc != ERR_NXC_NOT_FOUND) break;
    int got = 0;
    NxBPTreeNodeIterator& at = stack.GetCurrent(got)->position;
    if (insert) {
      // With the duplicates bit everything may be inserted. With only the equal-keys bit the same
      // key needs other data. With neither bit a matching key alone is refused.
      if ((found || keyFound) && (options & NX_BPT_OPT_DUPLICATES) == 0 &&
          (found || (options & NX_BPT_OPT_EQUAL_KEYS) == 0)) {
        rc = ERR_NXC_EQUAL_KEY;
        break;
      }
      // An element below an existing key of a tree without the keys-only
      // bit would go into a secondary structure.
      if ((found || keyFound) && !keysOnly) {
        rc = ERR_BPT_BAD_NODE_TYPE;
        break;
      }
      rc = HandleInsert(ctx, param, stack, top, source, nullptr, w.duplicateMode, options, treeParam, array);
      if (rc < 0) break;
      // The count follows each successful step, so it is also right when a later element ends the
      // walk with an error.
      ++count_;
    } else {
      // The key exists with other data: that entry is not the one asked for, so it stays, and the
      // walk ends with ERR_BPT_KEY_DATA_DIFFER.
      if (keyFound) break;
      if (!found) {
        rc = ERR_NXC_NOT_FOUND;
        break;
      }
      NxBPTreeHandleNode below = 0;
      // An entry with a handle below it leads to a secondary structure; deleting just the entry
      // would cut that structure off.
      if (!keysOnly && at.GetHandleNode(below) == 0 && below != 0) {
        rc = ERR_BPT_BAD_NODE_TYPE;
        break;
      }
      rc = HandleDelete(ctx, stack, top, nullptr, w.duplicateMode, options, treeParam, array);
      if (rc < 0) break;
      --count_;
    }
    rc = source->Next();
    // Running off the source's end is the normal way out and is turned into success.
    if (rc == NxVIT_AFTER_LAST) {
      rc = 0;
      break;
    }
    if (rc < 0) break;
    element = source->GetElement(rc, param);
    if (element == nullptr) {
      if (rc >= 0) rc = ERR_NX_INTERNAL_ERROR;
      break;
    }
    rc = 0;
  }
  // An emptied top goes, also when an error ended the walk.
  if (top->GetCount() == 0) {
    int gone = top->Delete(ctx);
    if (gone < 0 && rc >= 0) rc = gone;
    // With root_ at 0 the next Merge starts with a new leaf. The handle is kept if the deletion
    // failed.
    if (gone >= 0) root_ = 0;
  } else if (rc == 0 && top->IsLeaf() && top->GetCount() == 1) {
    rc = WRN_BPT_ONE_ELEMENT;
  }
  return rc;
}

int NxBPTree::Merge(void* ctx, NxVIterator* source, NxVParameter* param, u16 options,
                    NxVParameter* treeParam) {
  // The type is tested before the cast below; a null parameter is allowed and stands for the
  // defaults.
  if (treeParam != nullptr && treeParam->GetType() != 2) return ERR_BPT_BAD_PARAMETER;
  if (source == nullptr) return NxVIT_NO_CONTAINER;
  NxBPTreeParameter defaults;
  auto* tp = treeParam != nullptr ? static_cast<NxBPTreeParameter*>(treeParam) : &defaults;
  int rc = source->First();
  // An empty source returns before the root is touched, so it does not create a root leaf in an
  // empty tree.
  if (rc == NxVIT_BEFORE_FIRST || rc == NxVIT_AFTER_LAST) return 0;
  if (rc < 0) return rc;
  NxBPTreeNode* root = nullptr;
  if (root_ == 0) {
    root = CreateNode(ctx, NxBPTreeTypeLeaf, 0, 0, rc);
    if (root == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    NxBPTreeHandleNode handle = 0;
    rc = root->GetMyHandleNode(handle);
    if (rc < 0) {
      (void)root->Forget(ctx);  // the first error is the one reported
      return rc;
    }
    // The new leaf is entered as root before the walk. If the first insertion fails, the inner
    // Merge finds the leaf empty, deletes it and sets root_ back to 0.
    root_ = handle;
  } else {
    NxBPTreeHandleNode handle = root_;
    root = GetNode(ctx, handle, 0, rc);
    if (root == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  }
  {
    // The block ends the array's life before the root is released.
    NxBPTreeNodeIteratorArray array(ctx);
    rc = Merge(ctx, source->GetContainer(), source, param, static_cast<u16>(options | flags_), root,
               nullptr, nullptr, tp, array);
  }
  // root may be another object than the one loaded above, since the walk can replace it; the hold
  // to give back is that of the current one.
  int forgot = root->Forget(ctx);
  if (rc >= 0 && forgot < 0) rc = forgot;
  int handled = HandleDeletedNodes();
  if (handled < 0) rc = handled;
  return rc;
}

int NxBPTree::Clear(void* ctx, u32* count, NxVContainer*) {
  // An empty tree succeeds at once and leaves the caller's count as it was.
  if (root_ == 0) return 0;
  int rc = 0;
  NxBPTreeHandleNode handle = root_;
  NxBPTreeNode* root = GetNode(ctx, handle, 0, rc);
  if (root == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  rc = root->Clear(ctx, count, this);
  int forgot = root->Forget(ctx);
  if (rc >= 0 && forgot < 0) rc = forgot;
  int handled = HandleDeletedNodes();
  if (rc >= 0 && handled < 0) rc = handled;
  // Once the root was loaded, the tree counts as empty from here on, whatever the steps above
  // returned. If loading fails, root_ and count_ keep their values.
  root_ = 0;
  count_ = 0;
  return rc;
}
