// The tree object's base operations and the tree iterator: a stack of node
// iterators from the root down that walks the elements in both directions,
// through secondary structures below leaf entries as well.
#include "indexservice/bptree.h"

// Supplies the tree's default hooks and minimum fills, and walks the elements in order with a
// stack of node iterators, levels_. First and Last empty the stack and let GoToFirstLast descend
// along one edge; Next and Prior move the deepest level through Step, which pops exhausted nodes
// and descends again beyond them. primaryLevel_ is the stack index of the primary leaf once the
// walk has gone below it, so GetKey reads there while GetDat reads the deepest level. status_ is 0
// on an element and otherwise tells why there is none; an unexpected error during a walk empties
// the stack and leaves NxVIT_STALE.
NxBPTree::NxBPTree(u32 elementLength, u16 options) : NxVContainer(elementLength, options) {
  // Keys and data of entries are read through the node interface.
  SetCallbacks(GetConstructFn(), GetDestructFn(), GetCompareFn(), nullptr, nullptr, GetFlagsFn());
}

NxBPTree::NxBPTree(const NxBPTree& other) : NxVContainer(other), root_(other.root_) {
  for (int i = 0; i < 4; ++i) minFill_[i] = other.minFill_[i];
}

NxBPTree::~NxBPTree() = default;

int NxBPTree::GetType() const { return 2; }

NxVIterator* NxBPTree::CreateIterator(void* ctx) { return new (std::nothrow) NxBPTreeIterator(ctx, this); }

int NxBPTree::HandleDeletedNodes() { return 0; }

// The default hooks leave the handle argument untouched, so a caller has to test the result before
// reading it.
int NxBPTree::OutHandleNode(u16, NxBPTreeHandleNode&, int, NxVParameter*) { return ERR_NX_NOT_IMPL; }
int NxBPTree::OutLeftHandleNode(NxBPTreeHandleNode&, int, NxVParameter*) { return ERR_NX_NOT_IMPL; }
int NxBPTree::OutRightHandleNode(NxBPTreeHandleNode&, int, NxVParameter*) { return ERR_NX_NOT_IMPL; }
int NxBPTree::OutEntry(NxBPTreeTypeNode, u16, u16, const void*, NxBPTreeHandleNode&, const void*, int,
                       NxVParameter*) {
  return ERR_NX_NOT_IMPL;
}

NxIOCallback* NxBPTree::GetIOCallback() { return nullptr; }

int NxBPTree::Init(u32 inner, u32 leaf, u32 secondaryInner, u32 secondaryLeaf) {
  const u32 fills[4] = {inner, leaf, secondaryInner, secondaryLeaf};
  // A fill of 0 is raised to 1, so that a node emptied by a deletion still counts as below its
  // minimum and gets merged away. Init(0, 5, 0, 5) stores 1, 5, 1, 5.
  for (int i = 0; i < 4; ++i) minFill_[i] = fills[i] == 0 ? 1 : fills[i];
  return 1;
}

u32 NxBPTree::GetMinFill(u8 typeBit) const {
  int index = NxBPTreeTypeIndex(typeBit);
  // A type bit without an index falls back to the lowest minimum instead of reading outside
  // minFill_.
  return index < 0 ? 1 : minFill_[index];
}

// --- NxBPTreeIterator -----------------------------------------------------

NxBPTreeIterator::NxBPTreeIterator(void* ctx, NxBPTree* tree) : NxVIterator(ctx, tree), levels_(ctx) {}

NxBPTreeIterator::NxBPTreeIterator(const NxBPTreeIterator& other)
    : NxVIterator(other), levels_(other.GetContext()), primaryLevel_(other.primaryLevel_), word_(other.word_) {
  // The stack is built on the other iterator's context and then filled with its levels.
  // primaryLevel_ is an index, not a pointer, so it fits the copied stack unchanged.
  levels_ = other.levels_;
}

NxBPTreeIterator& NxBPTreeIterator::operator=(const NxBPTreeIterator& other) {
  if (this == &other) return *this;
  NxVIterator::operator=(other);
  levels_ = other.levels_;
  primaryLevel_ = other.primaryLevel_;
  word_ = other.word_;
  return *this;
}

NxBPTreeIterator& NxBPTreeIterator::operator=(NxBPTree* tree) {
  // The levels stand on nodes of the former tree, so they go before the container changes. A null
  // tree leaves NxVIT_NO_CONTAINER, any other the position before its first element.
  levels_.Truncate(0);
  SetContainer(tree);
  Clear(tree != nullptr ? NxVIT_BEFORE_FIRST : NxVIT_NO_CONTAINER);
  word_ = 0;
  return *this;
}

NxBPTreeIterator::~NxBPTreeIterator() = default;

int NxBPTreeIterator::GetType() const { return 2; }

NxVIterator* NxBPTreeIterator::Clone() { return new (std::nothrow) NxBPTreeIterator(*this); }

NxBPTree* NxBPTreeIterator::GetTree() const { return static_cast<NxBPTree*>(container_); }

void NxBPTreeIterator::Clear(int state) {
  // primaryLevel_ indexes levels_, so the two have to be reset together.
  levels_.Truncate(0);
  primaryLevel_ = -1;
  status_ = state;
}

void NxBPTreeIterator::Destroy() {
  Clear(0);
  NxVIterator::Destroy();
}

NxBPTreeNodeIterator* NxBPTreeIterator::GetCurrentTreeNodeIterator(int& result) {
  // A negative status is reported only when no level is left. At either end of the tree the path
  // may still be on the stack, and then its deepest level is returned although status_ is not 0.
  if (status_ < 0 && levels_.GetCount() == 0) {
    result = status_;
    return nullptr;
  }
  if (levels_.GetCount() == 0) {
    result = NxVIT_STALE;
    return nullptr;
  }
  result = 0;
  return levels_.At(levels_.GetCount() - 1);
}

NxBPTreeNodeIterator* NxBPTreeIterator::IncCurrentTreeNodeIterator(int& result) {
  // A level may be added only on an element or before the first one; in other states the status
  // comes back and the stack stays as it is.
  if (status_ != 0 && status_ != NxVIT_BEFORE_FIRST) {
    result = status_;
    return nullptr;
  }
  if (levels_.GetCount() > 0 && levels_.At(levels_.GetCount() - 1)->GetNode() != nullptr &&
      levels_.At(levels_.GetCount() - 1)->GetNode()->GetNodeType() == NX_BPT_LEAF) {
    // Going below a primary leaf enters a secondary structure: the leaf's index has to be noted
    // before the push, while it is still the top of the stack.
    primaryLevel_ = static_cast<i16>(levels_.GetCount() - 1);
  }
  return levels_.Push(result);
}

int NxBPTreeIterator::GoToFirstLast(NxBPTreeHandleNode& handle, NxBPTreeNode* parent, u16 first) {
  NxBPTree* tree = GetTree();
  if (tree == nullptr) return NxVIT_NO_CONTAINER;
  // Each round loads one node, pushes it and stands on its first or last entry, until an entry has
  // no child. On failure the levels pushed so far remain, and the callers clear them.
  for (;;) {
    u8 parentType = parent != nullptr ? parent->GetNodeType() : 0;
    u16 secondary = (parentType & (NX_BPT_LEAF | NX_BPT_SEC_INODE)) != 0 ? 1 : 0;
    int rc = 0;
    NxBPTreeNode* node = tree->GetNode(ctx_, handle, secondary, rc);
    if (node == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    // The parent is still the top level here. With an inner node at 0 and the leaf at 1 this
    // stores 1, and the secondary node is then pushed at 2.
    if (parentType == NX_BPT_LEAF) primaryLevel_ = static_cast<i16>(levels_.GetCount() - 1);
    NxBPTreeNodeIterator* level = levels_.Push(rc);
    if (level == nullptr) {
      (void)node->Forget(ctx_);  // nothing holds it: the walk cannot go deeper
      return rc;
    }
    *level = node;
    if (!node->HasKnownType()) return ERR_BPT_BAD_NODE_TYPE;
    // A list of secondary leaves keeps its last node's handle in its first
    // node's left handle: the last element is in that node.
    if (first == 0 && parentType == NX_BPT_LEAF && node->GetNodeType() == NX_BPT_SEC_LEAF) {
      NxBPTreeHandleNode last = 0;
      if (node->GetLeftHandleNode(last) >= 0 && last != 0) {
        NxBPTreeNode* lastNode = tree->GetNode(ctx_, last, 1, rc);
        if (lastNode == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
        *level = lastNode;
        node = lastNode;
      }
    }
    rc = first != 0 ? level->First() : level->Last();
    // An empty node has no entry to stand on or descend through, so it ends the descent as an
    // error.
    if (rc != 0) return ERR_BPT_EMPTY_NODE;
    NxBPTreeHandleNode child = 0;
    rc = level->GetHandleNode(child);
    // No child, whether reported as an error or as handle 0, means that the entry is itself an
    // element: the descent is complete.
    if (rc == ERR_BPT_NO_CHILD || (rc == 0 && child == 0)) return 0;
    if (rc < 0) return rc;
    handle = child;
    parent = node;
  }
}

int NxBPTreeIterator::First() {
  if (container_ == nullptr) return NxVIT_NO_CONTAINER;
  if (GetTree()->GetRoot() == 0) {
    Clear(NxVIT_BEFORE_FIRST);
    return status_;
  }
  Clear(NxVIT_BEFORE_FIRST);
  NxBPTreeHandleNode root = GetTree()->GetRoot();
  int rc = GoToFirstLast(root, nullptr, 1);
  if (rc == 0) {
    status_ = 0;
  } else if (rc != NxVIT_BEFORE_FIRST) {
    // A failed descent can leave half a path on the stack; clearing it keeps later steps from
    // moving along it.
    Clear(NxVIT_STALE);
  }
  return rc;
}

int NxBPTreeIterator::Last() {
  if (container_ == nullptr) return NxVIT_NO_CONTAINER;
  if (GetTree()->GetRoot() == 0) {
    Clear(NxVIT_AFTER_LAST);
    return status_;
  }
  Clear(NxVIT_BEFORE_FIRST);
  NxBPTreeHandleNode root = GetTree()->GetRoot();
  int rc = GoToFirstLast(root, nullptr, 0);
  if (rc == 0) {
    status_ = 0;
  } else if (rc != NxVIT_AFTER_LAST) {
    Clear(NxVIT_STALE);
  }
  return rc;
}

int NxBPTreeIterator::Next() {
  if (container_ == nullptr) return NxVIT_NO_CONTAINER;
  // Before the first element with an empty stack, Next means First. On an empty tree the iterator
  // passes to the other end, so a second Next answers NxVIT_AFTER_LAST from the status test below.
  if (status_ == NxVIT_BEFORE_FIRST && levels_.GetCount() == 0) {
    int rc = First();
    if (rc == NxVIT_BEFORE_FIRST) {
      Clear(NxVIT_AFTER_LAST);
      return NxVIT_BEFORE_FIRST;
    }
    return rc;
  }
  // Before-first with levels still on the stack is the state after Prior ran off the start; Step
  // can go on from the kept path.
  if (status_ < 0 && status_ != NxVIT_BEFORE_FIRST) return status_;
  return Step(true);
}

int NxBPTreeIterator::Prior() {
  if (container_ == nullptr) return NxVIT_NO_CONTAINER;
  // The mirror of Next: after the last element with an empty stack, Prior means Last, while a kept
  // path is walked back by Step.
  if (status_ == NxVIT_AFTER_LAST && levels_.GetCount() == 0) {
    int rc = Last();
    if (rc == NxVIT_AFTER_LAST) {
      Clear(NxVIT_BEFORE_FIRST);
      return NxVIT_AFTER_LAST;
    }
    return rc;
  }
  if (status_ < 0 && status_ != NxVIT_AFTER_LAST) return status_;
  return Step(false);
}

// Replaces the node of a level by its neighbour in a list of secondary
// leaves and stands on its first (last) entry.
int NxBPTreeIterator::LoadSibling(NxBPTreeNodeIterator* level, NxBPTreeHandleNode handle, bool forward) {
  int rc = 0;
  NxBPTreeNode* node = GetTree()->GetNode(ctx_, handle, 1, rc);
  if (node == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  *level = node;
  rc = forward ? level->First() : level->Last();
  return rc == 0 ? 0 : ERR_BPT_EMPTY_NODE;
}

int NxBPTreeIterator::Step(bool forward) {
  const int edge = forward ? NxVIT_AFTER_LAST : NxVIT_BEFORE_FIRST;
  int rc = 0;
  // Each round tries to move the deepest level by one entry. A node that is used up is popped and
  // its parent tried next, until an entry is found or the end is certain.
  for (;;) {
    if (levels_.GetCount() == 0) {
      Clear(edge);
      return edge;
    }
    u16 at = levels_.GetCount() - 1;
    NxBPTreeNodeIterator* level = levels_.At(at);
    NxBPTreeNode* node = level->GetNode();
    if (node == nullptr) {
      rc = NxVIT_STALE;
      break;
    }
    // Standing on a primary inner node means that the former primary leaf has been left, so its
    // index no longer holds.
    if (node->GetNodeType() == NX_BPT_INODE) primaryLevel_ = -1;
    rc = forward ? level->Next() : level->Prior();
    if (rc == 0) {
      NxBPTreeHandleNode child = 0;
      rc = level->GetHandleNode(child);
      if (rc == ERR_BPT_NO_CHILD || (rc == 0 && child == 0)) {
        rc = 0;
      } else if (rc == 0) {
        // A forward step enters the new subtree at its first element, a backward step at its last.
        rc = GoToFirstLast(child, node, forward ? 1 : 0);
      }
      break;
    }
    if (rc != edge) break;
    if (node->IsInner()) {
      levels_.Pop();
      if (levels_.GetCount() == 0) primaryLevel_ = -1;
      continue;
    }
    NxBPTreeHandleNode next = 0;
    rc = forward ? node->GetRightHandleNode(next) : node->GetLeftHandleNode(next);
    if (rc < 0) break;
    // A secondary leaf directly below the primary leaf belongs to a list and is followed by its
    // own links. One further down has a secondary inner node above it that leads to the neighbour.
    bool inList = node->GetNodeType() == NX_BPT_SEC_LEAF && primaryLevel_ >= 0 && at == primaryLevel_ + 1;
    if (inList && !forward && next != 0) {
      // The first node of a list names the last node in its left handle.
      NxBPTreeHandleNode first = 0, mine = 0;
      int got = levels_.At(at - 1)->GetHandleNode(first);
      // Without this test a backward walk would go from the first node to the last one and circle
      // in the list.
      if (got >= 0 && node->GetMyHandleNode(mine) >= 0 && mine == first) next = 0;
    }
    if (inList && next != 0) {
      rc = LoadSibling(level, next, forward);
      break;
    }
    // A neighbour exists but has to be reached through the parent, so that the stack stays a true
    // path from the root.
    if (next != 0) {
      levels_.Pop();
      continue;
    }
    if (node->GetNodeType() == NX_BPT_SEC_LEAF && primaryLevel_ >= 0) {
      // The end of a secondary structure: go on only when the primary leaf
      // has an element on that side.
      NxBPTreeNodeIterator* primary = levels_.At(static_cast<u16>(primaryLevel_));
      NxBPTreeNode* leaf = primary->GetNode();
      NxBPTreeHandleNode beyond = 0;
      // With 4 entries in the leaf and the position at 3, a forward step cannot move inside it;
      // the walk then goes on only if the leaf has a right neighbour.
      bool canMove = forward ? primary->GetPos() + 1 < static_cast<i32>(leaf->GetCount())
                             : primary->GetPos() > 0;
      int got = forward ? leaf->GetRightHandleNode(beyond) : leaf->GetLeftHandleNode(beyond);
      if (canMove || (got >= 0 && beyond != 0)) {
        levels_.Pop();
        continue;
      }
    }
    // The levels stay on the stack at this end, which lets the opposite call step back onto the
    // last element passed.
    rc = edge;
    break;
  }
  if (rc == 0 || rc == edge) {
    status_ = rc;
  } else {
    Clear(NxVIT_STALE);
  }
  return rc;
}

int NxBPTreeIterator::CompareElement(NxVIterator* other, NxVParameter* parameter, int& result1,
                                     int& result2, NxVParameter* parameter2) {
  int rc = 0;
  NxBPTreeNodeIterator* level = GetCurrentTreeNodeIterator(rc);
  if (level == nullptr) return rc;
  // At an end of the tree the path may still be there without an element, so the status is tested
  // besides the level.
  if (status_ != 0) return status_;
  return level->CompareElement(other, parameter, result1, result2, parameter2);
}

void* NxBPTreeIterator::GetEntry(int& result, NxVParameter* parameter) {
  if (status_ < 0) {
    result = status_;
    return nullptr;
  }
  NxBPTreeNodeIterator* level = GetCurrentTreeNodeIterator(result);
  if (level == nullptr) return nullptr;
  return level->GetEntry(result, parameter);
}

const void* NxBPTreeIterator::GetKey(int& result, NxVParameter* parameter) {
  if (status_ < 0) {
    result = status_;
    return nullptr;
  }
  // Inside a secondary structure the key belongs to the primary leaf's entry, not to the deepest
  // level.
  if (primaryLevel_ >= 0 && primaryLevel_ < static_cast<i16>(levels_.GetCount())) {
    return levels_.At(static_cast<u16>(primaryLevel_))->GetKey(result, parameter);
  }
  NxBPTreeNodeIterator* level = GetCurrentTreeNodeIterator(result);
  if (level == nullptr) return nullptr;
  return level->GetKey(result, parameter);
}

const void* NxBPTreeIterator::GetDat(int& result, NxVParameter* parameter) {
  if (status_ < 0) {
    result = status_;
    return nullptr;
  }
  NxBPTreeNodeIterator* level = GetCurrentTreeNodeIterator(result);
  if (level == nullptr) return nullptr;
  // The entries of a secondary leaf are the data themselves.
  if (level->GetNode() != nullptr && level->GetNode()->GetNodeType() == NX_BPT_SEC_LEAF) {
    return level->GetKey(result, parameter);
  }
  return level->GetDat(result, parameter);
}
