// Search in one node and in the whole tree, key comparison, and the helpers
// of a merge's descent: loading siblings into the node stack, upper bounds
// and moving the child level.
#include <algorithm>

#include "indexservice/bptree.h"
#include "indexservice/bptree_internal.h"

namespace nxbpt {

// Finds an element in one node by binary search and in the tree by descending from node to node,
// and keeps the siblings in a merge's node stack loaded and in step. A tree search adds one node
// iterator per level, lets the node search place it and follows the child found there, crossing
// from a primary leaf entry into its secondary nodes. Both searches rest on one comparison, where
// r1 covers the key and r2 key and data together. The entry helpers write through UpdateElement.
// The stack methods start from the current level, and sibling loading needs the parent's position
// set.
int ReadSearched(NxBPTreeNode* node, NxVIterator* element, NxVParameter* param, u16 options,
                 const void*& key, const void*& data) {
  int rc = 0;
  key = nullptr;
  data = nullptr;
  u8 type = node->GetNodeType();
  if (type == NX_BPT_INODE || type == NX_BPT_LEAF) {
    key = element->GetKey(rc, param);
    if (rc < 0) return rc;
    if (type == NX_BPT_LEAF && (options & NX_BPT_SEARCH_KEYS_ONLY) == 0) {
      data = element->GetDat(rc, param);
      if (rc == ERR_NXC_NO_DATA) {
        data = nullptr;
      } else if (rc < 0) {
        return rc;
      }
    }
    return 0;
  }
  // Secondary nodes are ordered by the data of the elements, so the element's data takes the place
  // of the key here.
  if (type == NX_BPT_SEC_INODE || type == NX_BPT_SEC_LEAF) {
    key = element->GetDat(rc, param);
    return rc < 0 ? rc : 0;
  }
  return ERR_BPT_BAD_NODE_TYPE;
}

// Passes the searched element first and the entry second, so a negative r2 means the element sorts
// before the entry. The entry's data is supplied for primary leaves only, and null stands for data
// that can't be read. r1 and r2 are written only on success.
int CompareWithEntry(NxBPTreeNode* node, u32 position, NxVIterator* searched, const void* key,
                     const void* data, NxVParameter* nodeParam, int& r1, int& r2) {
  NxVCompareFn compare = node->GetCompareFn();
  if (compare == nullptr) return ERR_NX_NOT_IMPL;
  int rc = 0;
  void* entry = node->GetEntry(position, rc);
  if (entry == nullptr) return rc < 0 ? rc : NxVIT_STALE;
  NxVCompareArgs args{};
  args.container = node;
  args.other = searched;
  args.key1 = key;
  args.data1 = data;
  args.key2 = node->GetElementOfEntry(entry);
  if (node->GetNodeType() == NX_BPT_LEAF) {
    int got = 0;
    args.data2 = node->GetDat(position, got);
    if (got < 0) args.data2 = nullptr;
  }
  args.parameter = nodeParam;
  rc = compare(args);
  if (rc < 0) return rc;
  r1 = args.result1;
  r2 = args.result2;
  return 0;
}

int CompareIteratorWithEntry(NxBPTreeNode* node, u32 position, NxVIterator* source,
                             NxVParameter* param, u16 options, NxVParameter* nodeParam, int& r1,
                             int& r2) {
  const void* key = nullptr;
  const void* data = nullptr;
  int rc = ReadSearched(node, source, param, options, key, data);
  if (rc < 0) return rc;
  return CompareWithEntry(node, position, source, key, data, nodeParam, r1, r2);
}

bool HasKey(NxBPTreeNodeIterator& source) {
  int rc = 0;
  const void* key = source.GetKey(rc, nullptr);
  return key != nullptr && rc >= 0 && rc != ERR_BPT_NO_KEY;
}

int CopyEntry(void* ctx, NxBPTreeNode* from, u32 fromPos, NxBPTreeNode* to, u32 toPos, u8 copyMode,
              NxBPTreeParameter* treeParam) {
  NxBPTreeParameter mode;
  if (treeParam != nullptr) mode = *treeParam;
  // The copy mode sits in the two low option bits: options 0x07 with copyMode 0x01 give 0x05. The
  // change is made on a local copy, so the caller's parameter keeps its own mode.
  mode.SetOptions(static_cast<u8>((mode.GetOptions() & ~0x03) | copyMode));
  BorrowedIterator source(ctx, from, static_cast<i32>(fromPos));
  BorrowedIterator target(ctx, to, static_cast<i32>(toPos));
  return target->UpdateElement(source.get(), nullptr, 0, &mode);
}

// The source entry is deleted last, so a failed insert or copy leaves it in place. fromPos is not
// adjusted after the insert, so from and to have to be different nodes.
int MoveEntry(void* ctx, NxBPTreeNode* from, u32 fromPos, NxBPTreeNode* to, u32 toPos,
              NxBPTreeParameter* treeParam) {
  int rc = to->InsertEntry(ctx, toPos);
  if (rc < 0) return rc;
  rc = CopyEntry(ctx, from, fromPos, to, toPos, NX_BPT_COPY_CHILD, treeParam);
  if (rc < 0) return rc;
  return from->DeleteEntry(ctx, fromPos);
}

int InsertItem(void* ctx, NxBPTreeNode* node, u32 position, NxVIterator* item,
               NxVParameter* itemParam, u8 copyMode, NxBPTreeParameter* treeParam) {
  int rc = node->InsertEntry(ctx, position);
  if (rc < 0) return rc;
  NxBPTreeParameter mode;
  if (treeParam != nullptr) mode = *treeParam;
  mode.SetOptions(static_cast<u8>((mode.GetOptions() & ~0x03) | copyMode));
  BorrowedIterator target(ctx, node, static_cast<i32>(position));
  return target->UpdateElement(item, itemParam, 0, &mode);
}

// COPY_ELEMENT carries no child handle, so on an inner node this replaces the separator and keeps
// the child below it.
int SetKeyFrom(void* ctx, NxBPTreeNode* node, u32 position, NxBPTreeNodeIterator& source,
               NxBPTreeParameter* treeParam) {
  return CopyEntry(ctx, source.GetNode(), static_cast<u32>(source.GetPos()), node, position,
                   NX_BPT_COPY_ELEMENT, treeParam);
}

}  // namespace nxbpt

using nxbpt::BorrowedIterator;

// --- search in one node ---------------------------------------------------

int NxBPTreeNode::SearchElement(NxVIterator* element, NxVParameter* param, u16 options,
                                NxVParameter* nodeParam, NxVIterator* result) {
  NxBPTreeNodeIterator* it = nullptr;
  if (result != nullptr && result->GetType() == 3) it = static_cast<NxBPTreeNodeIterator*>(result);
  // An error marks the result stale, so it does not go on standing on an entry from before the
  // search.
  auto fail = [it](int rc) {
    if (it != nullptr) it->Place(-1, NxVIT_STALE);
    return rc;
  };
  if (!HasKnownType()) return fail(ERR_BPT_BAD_NODE_TYPE);
  if (element == nullptr) return fail(NxVIT_NO_CONTAINER);
  const void* key = nullptr;
  const void* data = nullptr;
  int rc = nxbpt::ReadSearched(this, element, param, options, key, data);
  if (rc < 0) return fail(rc);

  const i32 count = static_cast<i32>(GetCount());
  // Entry 0 of an inner node may have no key and is not compared. An element smaller than the key
  // of entry 1 ends with insertAt 1, so its predecessor is entry 0, the leftmost child.
  i32 lo = IsInner() ? 1 : 0;
  // A search from a placed iterator never looks back.
  if (it != nullptr && it->GetNode() == this && it->GetPos() >= 0) lo = std::max(lo, it->GetPos());
  const i32 hi = count - 1;
  int r1 = 0, r2 = 0;
  auto compareAt = [&](i32 i) {
    return nxbpt::CompareWithEntry(this, static_cast<u32>(i), element, key, data, nodeParam, r1, r2);
  };
  auto isEqual = [&]() { return r2 == 0 || ((options & NX_BPT_SEARCH_KEY_EQUAL) != 0 && r1 == 0); };

  i32 found = -1;
  i32 insertAt = lo;
  bool ordinary = true;
  // Comparing with the last entry first settles appends in ascending order with one comparison. If
  // the element sorts before that entry, the binary search runs as usual.
  if ((options & NX_BPT_SEARCH_LAST_FIRST) != 0 && lo <= hi) {
    rc = compareAt(hi);
    if (rc < 0) return fail(rc);
    if (isEqual()) {
      found = hi;
      ordinary = false;
    } else if (r2 > 0) {
      insertAt = count;
      ordinary = false;
    }
  }
  // With keys 10, 20, 30, 40 and 25 searched, mid 1 gives l = 2, mid 2 gives h = 1, and insertAt
  // is 2, the index of the first greater entry.
  if (ordinary) {
    i32 l = lo, h = hi;
    while (l <= h) {
      i32 mid = (l + h) / 2;
      rc = compareAt(mid);
      if (rc < 0) return fail(rc);
      if (isEqual()) {
        found = mid;
        break;
      }
      if (r2 < 0) {
        h = mid - 1;
      } else {
        l = mid + 1;
      }
    }
    insertAt = l;
  }
  if (found >= 0) {
    // The comparison that ends the widening below overwrites r2, so the value for the entry
    // finally chosen is kept apart. It decides between 0 and ERR_BPT_KEY_DATA_DIFFER, where just
    // the key matched.
    int foundR2 = r2;
    if ((options & NX_BPT_SEARCH_FIRST_EQUAL) != 0) {
      while (found - 1 >= lo) {
        rc = compareAt(found - 1);
        if (rc < 0) return fail(rc);
        if (!isEqual()) break;
        --found;
        foundR2 = r2;
      }
    } else if ((options & NX_BPT_SEARCH_LAST_EQUAL) != 0) {
      while (found + 1 <= hi) {
        rc = compareAt(found + 1);
        if (rc < 0) return fail(rc);
        if (!isEqual()) break;
        ++found;
        foundR2 = r2;
      }
    }
    if (it != nullptr) it->Place(found, 0);
    return foundR2 == 0 ? 0 : ERR_BPT_KEY_DATA_DIFFER;
  }
  // For insertAt 2 the predecessor is entry 1 and the successor entry 2, if there is one. With
  // neither option the status is stale, but the position still tells where the element belongs.
  if (it != nullptr) {
    if ((options & NX_BPT_SEARCH_PREDECESSOR) != 0) {
      it->Place(insertAt - 1, insertAt == 0 ? NxVIT_BEFORE_FIRST : 0);
    } else if ((options & NX_BPT_SEARCH_SUCCESSOR) != 0) {
      it->Place(insertAt, insertAt == count ? NxVIT_AFTER_LAST : 0);
    } else {
      it->Place(insertAt, NxVIT_STALE);
    }
  }
  return ERR_NXC_NOT_FOUND;
}

// --- search in the tree ---------------------------------------------------

int NxBPTree::SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                            NxVParameter* parameter) {
  return SearchElement(what, nullptr, mode, parameter, result);
}

int NxBPTree::SearchElement(NxVIterator* element, NxVParameter* param, u16 options,
                            NxVParameter* treeParam, NxVIterator* result) {
  if (treeParam != nullptr && treeParam->GetType() != 2) return ERR_BPT_BAD_PARAMETER;
  NxBPTreeParameter defaults;
  auto* tp = treeParam != nullptr ? static_cast<NxBPTreeParameter*>(treeParam) : &defaults;
  void* ctx = element != nullptr ? element->GetContext() : nullptr;
  // The descent records its path in a tree iterator, so a caller that passes none gets a local
  // one.
  NxBPTreeIterator own(ctx, this);
  NxBPTreeIterator* it = &own;
  if (result != nullptr && result->GetType() == 2) it = static_cast<NxBPTreeIterator*>(result);
  *it = this;
  ctx = it->GetContext();
  if (element == nullptr) return NxVIT_NO_CONTAINER;
  if (root_ == 0) {
    it->Clear((options & NX_BPT_SEARCH_PREDECESSOR) != 0  ? NxVIT_BEFORE_FIRST
              : (options & NX_BPT_SEARCH_SUCCESSOR) != 0 ? NxVIT_AFTER_LAST
                                                          : NxVIT_STALE);
    return ERR_NXC_NOT_FOUND;
  }
  // PREDECESSOR goes into each node search so that a miss in an inner node stands on the child to
  // descend into. What the caller wants on a miss is worked out after the descent.
  u16 descent = static_cast<u16>((options & (NX_BPT_SEARCH_FIRST_EQUAL | NX_BPT_SEARCH_LAST_EQUAL)) |
                                 NX_BPT_SEARCH_PREDECESSOR);
  if ((flags_ & NX_BPT_OPT_KEYS_ONLY) != 0) descent |= NX_BPT_SEARCH_KEYS_ONLY;
  auto fail = [it](int rc) {
    it->Clear(NxVIT_STALE);
    return rc;
  };

  NxBPTreeHandleNode handle = root_;
  NxBPTreeNode* parent = nullptr;
  bool secondary = false;
  bool found = false;
  NxBPTreeNodeIterator* level = nullptr;
  for (;;) {
    int rc = 0;
    level = it->IncCurrentTreeNodeIterator(rc);
    if (level == nullptr) return fail(rc);
    NxBPTreeNode* node = GetNode(ctx, handle, secondary ? 1 : 0, rc);
    if (node == nullptr) return fail(rc < 0 ? rc : ERR_NX_INTERNAL_ERROR);
    *level = node;
    if (!node->HasKnownType()) return fail(ERR_BPT_BAD_NODE_TYPE);
    it->SetState(0);
    bool keepsEqual = nxbpt::KeepsEqualAcrossNodes(flags_, secondary);
    rc = node->SearchElement(element, param, descent, tp, level);
    found = rc == 0 || rc == ERR_BPT_KEY_DATA_DIFFER;
    if (!found && rc != ERR_NXC_NOT_FOUND) return fail(rc);
    if (node->IsInner()) {
      if (found && keepsEqual && (options & NX_BPT_SEARCH_FIRST_EQUAL) != 0 && level->GetPos() > 0) {
        // Equal elements may start in the left child.
        level->Place(level->GetPos() - 1, 0);
      }
    } else if (!found) {
      break;
    }
    NxBPTreeHandleNode child = 0;
    rc = level->GetHandleNode(child);
    // A primary leaf entry without a child holds its element directly, so the search ends there
    // with success. In an inner node a missing child is an error.
    if (rc == ERR_BPT_NO_CHILD || (rc == 0 && child == 0)) {
      if (node->IsLeaf()) return 0;
      return fail(ERR_BPT_NO_CHILD);
    }
    if (rc < 0) return fail(rc);
    if (node->GetNodeType() == NX_BPT_LEAF) secondary = true;
    parent = node;
    handle = child;
  }
  (void)parent;

  // A miss in the last node.
  int rc = 0;
  bool keepsEqual = nxbpt::KeepsEqualAcrossNodes(flags_, secondary);
  // The step to the left child may have gone one too far. With leaves 10, 20 and 30, 40 and 30
  // searched, the descent can end on 20; Next then reaches 30 and the comparison finds it. If that
  // entry differs, the iterator stands on the successor, and PREDECESSOR takes one step back.
  if (keepsEqual && (options & NX_BPT_SEARCH_FIRST_EQUAL) != 0) {
    rc = it->Next();
    if (rc == 0) {
      int r1 = 0, r2 = 0;
      NxBPTreeNodeIterator* at = it->GetCurrentTreeNodeIterator(rc);
      if (at == nullptr) return fail(rc);
      rc = nxbpt::CompareIteratorWithEntry(at->GetNode(), static_cast<u32>(at->GetPos()), element, param,
                                           descent, tp, r1, r2);
      if (rc < 0) return fail(rc);
      if (r2 == 0) return 0;
    } else if (rc != NxVIT_AFTER_LAST) {
      return fail(rc);
    }
    if ((options & NX_BPT_SEARCH_PREDECESSOR) != 0) {
      rc = it->Prior();
      if (rc < 0 && rc != NxVIT_BEFORE_FIRST) return fail(rc);
    } else if ((options & NX_BPT_SEARCH_SUCCESSOR) == 0) {
      it->Clear(NxVIT_STALE);
    }
    return ERR_NXC_NOT_FOUND;
  }
  // level stands one before the insert position. It is put on that position and the tree iterator
  // steps back from there, so that for an insert position of 0 the predecessor is sought outside
  // this node.
  if ((options & NX_BPT_SEARCH_PREDECESSOR) != 0) {
    i32 insertAt = level->GetPos() + 1;
    i32 count = static_cast<i32>(level->GetNode()->GetCount());
    level->Place(insertAt, insertAt >= count ? NxVIT_AFTER_LAST : 0);
    it->SetState(level->GetStatus());
    rc = it->Prior();
    if (rc < 0 && rc != NxVIT_BEFORE_FIRST) return fail(rc);
  } else if ((options & NX_BPT_SEARCH_SUCCESSOR) != 0) {
    it->SetState(level->GetStatus() == NxVIT_BEFORE_FIRST ? NxVIT_BEFORE_FIRST : 0);
    rc = it->Next();
    if (rc < 0 && rc != NxVIT_AFTER_LAST) return fail(rc);
  } else {
    it->Clear(NxVIT_STALE);
  }
  return ERR_NXC_NOT_FOUND;
}

// --- key comparison -------------------------------------------------------

int NxBPTree::CompareKey(u16 mode, NxBPTreeNodeIterator* a, NxBPTreeNodeIterator* b,
                         NxBPTreeParameter* treeParam, u16& result) {
  int rc = 0;
  // The element is read for its code alone, to catch an entry of a that has no key before anything
  // is compared.
  a->GetElement(rc, nullptr);
  if (rc == WRN_BPT_ENTRY_WITHOUT_KEY) {
    result = 1;
    return WRN_BPT_ENTRY_WITHOUT_KEY;
  }
  if (rc < 0) return rc;
  const void* key = b->GetKey(rc, nullptr);
  if (rc < 0) return rc;
  int r1 = 0, r2 = 0;
  rc = nxbpt::CompareWithEntry(a->GetNode(), static_cast<u32>(a->GetPos()), b, key, nullptr, treeParam,
                               r1, r2);
  if (rc < 0) return rc;
  // r1 compares b's key with a's entry. With 30 in a, 20 in b gives 1 in both modes. 40 in b gives
  // 0 in mode 0, which asks whether b is smaller, and 1 in other modes, where a difference either
  // way counts.
  result = mode == 0 ? (r1 < 0 ? 1 : 0) : (r1 != 0 ? 1 : 0);
  return 0;
}

// --- the merge's node stack ------------------------------------------------

int NxBPTree::SetRightIterator(void* ctx, NxBPTreeNodeStack& stack, u16 secondary, u16 options,
                               NxBPTreeParameter* treeParam) {
  int rc = 0;
  NxBPTreeNodeStackEntry* entry = stack.GetCurrent(rc);
  if (entry == nullptr) return rc;
  // A sibling already loaded is kept, and the top level has none. Both cases return 0, as does a
  // node at the right edge, so callers have to test right.GetNode().
  if (entry->right.GetNode() != nullptr || stack.CurrentLevel() == 0) return 0;
  NxBPTreeNodeStackEntry* parent = stack.GetPrev(rc);
  if (parent == nullptr || parent->position.GetNode() == nullptr) return 0;
  NxBPTreeNodeIterator& at = parent->position;
  NxBPTreeNode* from = nullptr;
  i32 fromPos = 0;
  // The parent's position is moved for a moment to reach its neighbour entry. at.Prior() below
  // puts it back, also after an error; from after the last entry it returns to the last one.
  if (at.Next() == 0) {
    from = at.GetNode();
    fromPos = at.GetPos();
  } else {
    // The node is its parent's last child: the sibling is the first child
    // of the parent's right sibling.
    rc = stack.SetCurrent(parent);
    if (rc == 0) rc = SetRightIterator(ctx, stack, secondary, options, treeParam);
    int back = stack.SetCurrent(entry);
    if (rc == 0) rc = back;
    if (rc == 0 && parent->right.GetNode() != nullptr && parent->right.GetNode()->GetCount() > 0) {
      from = parent->right.GetNode();
      fromPos = 0;
    }
  }
  if (rc == 0 && from != nullptr) {
    NxBPTreeHandleNode handle = 0;
    rc = from->GetHandleNode(static_cast<u32>(fromPos), handle);
    NxBPTreeNode* node = rc == 0 ? GetNode(ctx, handle, secondary, rc) : nullptr;
    if (node != nullptr) {
      entry->right = node;
      entry->right.First();
      if (node->IsInner()) {
        // Entry 0 of an inner node may lack its key. It gets the separator from the level above,
        // so it has one when it is moved to a position other than 0. If from is the parent's right
        // sibling, the recursion has filled that node's entry 0 in the same way.
        BorrowedIterator sep(ctx, from, fromPos);
        rc = nxbpt::SetKeyFrom(ctx, node, 0, *sep, treeParam);
      }
    } else if (rc >= 0) {
      rc = ERR_NX_INTERNAL_ERROR;
    }
  }
  at.Prior();
  return rc;
}

int NxBPTree::SetLeftIterator(void* ctx, NxBPTreeNodeStack& stack, u16 secondary, u16 options,
                              NxBPTreeParameter* treeParam) {
  int rc = 0;
  NxBPTreeNodeStackEntry* entry = stack.GetCurrent(rc);
  if (entry == nullptr) return rc;
  if (entry->left.GetNode() != nullptr || stack.CurrentLevel() == 0) return 0;
  NxBPTreeNodeStackEntry* parent = stack.GetPrev(rc);
  if (parent == nullptr || parent->position.GetNode() == nullptr) return 0;
  NxBPTreeNodeIterator& at = parent->position;
  NxBPTreeNode* from = nullptr;
  i32 fromPos = 0;
  // Mirror of SetRightIterator: for a first child the sibling is the last child of the parent's
  // left sibling. at.Next() restores the parent's position, also from before the first entry.
  if (at.Prior() == 0) {
    from = at.GetNode();
    fromPos = at.GetPos();
  } else {
    rc = stack.SetCurrent(parent);
    if (rc == 0) rc = SetLeftIterator(ctx, stack, secondary, options, treeParam);
    int back = stack.SetCurrent(entry);
    if (rc == 0) rc = back;
    if (rc == 0 && parent->left.GetNode() != nullptr && parent->left.GetNode()->GetCount() > 0) {
      from = parent->left.GetNode();
      fromPos = static_cast<i32>(from->GetCount()) - 1;
    }
  }
  if (rc == 0 && from != nullptr) {
    NxBPTreeHandleNode handle = 0;
    rc = from->GetHandleNode(static_cast<u32>(fromPos), handle);
    NxBPTreeNode* node = rc == 0 ? GetNode(ctx, handle, secondary, rc) : nullptr;
    if (node != nullptr) {
      entry->left = node;
      entry->left.First();
      if (node->IsInner()) {
        BorrowedIterator sep(ctx, from, fromPos);
        rc = nxbpt::SetKeyFrom(ctx, node, 0, *sep, treeParam);
      }
    } else if (rc >= 0) {
      rc = ERR_NX_INTERNAL_ERROR;
    }
  }
  at.Next();
  return rc;
}

// Works from the current level downwards, so a parent's bound is ready before its child inherits
// it. With parent keys none, 20, 40, the child at entry 1 gets 40, while the child at entry 2 is
// the last and takes the parent's bound. The pointer comes straight from GetKey, so it has to be
// set again after the parent changes.
int NxBPTree::SetUpperBoundForAllPrevLevel(NxBPTreeNodeStack& stack, NxBPTreeParameter*) {
  for (u16 level = stack.CurrentLevel();; ++level) {
    NxBPTreeNodeStackEntry* parent = stack.Level(level);
    NxBPTreeNodeStackEntry* child = stack.Level(static_cast<u16>(level + 1));
    if (parent == nullptr || child == nullptr || parent->position.GetNode() == nullptr ||
        child->position.GetNode() == nullptr) {
      return 0;
    }
    NxBPTreeNode* node = parent->position.GetNode();
    i32 next = parent->position.GetPos() + 1;
    if (next >= 1 && next < static_cast<i32>(node->GetCount())) {
      int rc = 0;
      child->upperBound = node->GetKey(static_cast<u32>(next), rc);
      if (rc < 0) return rc;
    } else {
      child->upperBound = parent->upperBound;
    }
  }
}

// Moves the level below the current one to the node with handle child, reusing a node already held
// there. If none of the four matches, that level is emptied and 0 is still returned, so the caller
// has to test position for a node.
int NxBPTree::SetIteratorFromPrevLevel(NxBPTreeNodeStack& stack, NxBPTreeHandleNode& child) {
  int rc = 0;
  NxBPTreeNodeStackEntry* entry = stack.GetCurrent(rc);
  if (entry == nullptr) return rc;
  u16 below = static_cast<u16>(stack.CurrentLevel() + 1);
  NxBPTreeNodeStackEntry* next = stack.Level(below);
  if (next == nullptr || next->position.GetNode() == nullptr) return 0;
  auto holds = [child](NxBPTreeNodeIterator& it) { return nxbpt::HandleOf(it.GetNode()) == child; };
  if (holds(next->position)) {
    next->position.First();
    return 0;
  }
  if (holds(next->left)) {
    // The left sibling becomes current; the others shift to the right.
    NxBPTreeNodeIterator old(next->position);
    // The order matters, as each iterator is copied on before it is overwritten. Left, current and
    // right L, C, R become none, L, C, with R as furtherRight; the former furtherRight is
    // released.
    next->furtherRight = next->right;
    next->right = old;
    next->position = next->left;
    next->left.Destroy();
  } else if (holds(next->right)) {
    next->left = next->position;
    next->position = next->right;
    next->right = next->furtherRight;
    next->furtherRight.Destroy();
  } else if (holds(next->furtherRight)) {
    // The former current node is now two places to the left and is dropped. Nothing is held beyond
    // furtherRight, so right is left empty for SetRightIterator to load.
    next->left = next->right;
    next->position = next->furtherRight;
    next->right.Destroy();
    next->furtherRight.Destroy();
  } else {
    // Destroy empties the entries but does not lower the number of filled levels, so they can be
    // loaded again in place.
    for (u16 level = below; stack.Level(level) != nullptr; ++level) stack.Level(level)->Destroy();
    return 0;
  }
  next->position.First();
  // Levels below stand on children of the node left behind.
  for (u16 level = static_cast<u16>(below + 1); stack.Level(level) != nullptr; ++level) {
    stack.Level(level)->Destroy();
  }
  return 0;
}
