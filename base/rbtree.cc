// NxRBTree, the red-black tree container, and its iterator.
#include <cstring>
#include <new>

#include "tools/nxrbtree.h"

// The key and data part of an element being inserted or searched for.
struct NxRBTree::Probe {
  const void* key;
  const void* data;  // null: no data part
  // Set when the probe was made from an iterator, null when made from an element; Compare passes
  // it on to the compare function.
  NxVIterator* other;
};

int NxRBTreeParameter::GetType() const { return NxVC_RBTREE; }

NxRBTree::NxRBTree(u32 elementSize, u16 flags, u32 entriesPerBlock)
    : NxVContainer(elementSize, flags), cache_(elementSize + kNodeHeader, entriesPerBlock, 8) {}

NxRBTree::~NxRBTree() {
  // Only the destruct callbacks need a walk over the tree; the storage of the nodes belongs to
  // cache_.
  if (GetDestructFn() != nullptr) DestroySubtree(root_, nullptr);
}

int NxRBTree::GetType() const { return NxVC_RBTREE; }

void* NxRBTree::GetElementOfEntry(void* entry) {
  return entry != nullptr ? ElementOf(static_cast<NxRBTreeNode*>(entry)) : nullptr;
}

NxVIterator* NxRBTree::CreateIterator(void* ctx) { return new (std::nothrow) NxRBTreeIterator(ctx, this); }

void* NxRBTree::CreateEntry(int& status) {
  auto* node = static_cast<NxRBTreeNode*>(cache_.GetEntry());
  if (node == nullptr) {
    status = ERR_NX_MEMORY;
    return nullptr;
  }
  node->InitRed();
  status = 0;
  return node;
}

int NxRBTree::MakeProbe(const void* element, Probe& probe, NxVParameter* parameter) {
  if (GetKeyFn() == nullptr) return ERR_NX_NOT_IMPL;
  int status = 0;
  probe.other = nullptr;
  probe.key = GetKeyFn()(this, element, status, parameter);
  if (status < 0) return status;
  probe.data = nullptr;
  if (GetDataFn() != nullptr) {
    probe.data = GetDataFn()(this, element, status, parameter);
    // An element without a data part is valid: it is compared with a null data pointer instead of
    // failing the operation.
    if (status == ERR_NXC_NO_DATA) probe.data = nullptr;
    else if (status < 0) return status;
  }
  return 0;
}

int NxRBTree::MakeProbe(NxVIterator* what, Probe& probe, NxVParameter* parameter) {
  if (what == nullptr) return NxVIT_NO_CONTAINER;
  int status = 0;
  probe.other = what;
  probe.key = what->GetKey(status, parameter);
  if (status < 0) return status;
  probe.data = what->GetDat(status, parameter);
  if (status == ERR_NXC_NO_DATA) probe.data = nullptr;
  else if (status < 0) return status;
  return 0;
}

// Compares the probe, as the first operand, with the element of a node. A positive result means
// that the probe sorts after the node and belongs to its right. keys receives the result for the
// key alone and full the one that decides the order; both are left untouched on an error.
int NxRBTree::Compare(const Probe& probe, NxRBTreeNode* node, int& keys, int& full,
                      NxVParameter* parameter) {
  NxVCompareFn compare = GetCompareFn();
  if (compare == nullptr) return ERR_NX_NOT_IMPL;
  Probe other;
  int rc = MakeProbe(ElementOf(node), other, parameter);
  if (rc < 0) return rc;
  NxVCompareArgs args{};
  args.container = this;
  args.other = probe.other;
  args.key1 = probe.key;
  args.data1 = probe.data;
  args.key2 = other.key;
  args.data2 = other.data;
  args.parameter = parameter;
  rc = compare(args);
  if (rc < 0) return rc;
  keys = args.result1;
  full = args.result2;
  return 0;
}

// Decides whether a match may stand beside the existing element. A full match needs
// NxRBT_DUPLICATES; a match of the key with a different rest needs either flag. With only
// NxRBT_EQUAL_KEYS set, (5, b) may join (5, a), but a second (5, a) gives ERR_NXC_EQUAL_KEY.
int NxRBTree::CheckEqual(int keys, int full, bool& equalSeen) const {
  if (full == 0) {
    if ((flags_ & NxRBT_DUPLICATES) == 0) return ERR_NXC_EQUAL_KEY;
    equalSeen = true;
  } else if (keys == 0) {
    if ((flags_ & (NxRBT_EQUAL_KEYS | NxRBT_DUPLICATES)) == 0) return ERR_NXC_EQUAL_KEY;
    equalSeen = true;
  }
  return 0;
}

// Disposes of an entry that could not be inserted and hands rc through. The element is destructed
// first, because PutEntry gives its memory back to the cache.
int NxRBTree::Refuse(NxRBTreeNode* node, int rc) {
  if (GetDestructFn() != nullptr) GetDestructFn()(this, ElementOf(node), nullptr);
  cache_.PutEntry(node);
  return rc;
}

// Takes over the entry: it ends up linked into the tree or, on any error, destructed and returned
// to the cache, so the caller must not touch it after a failure. Comparisons and the equality
// check come before linking, which leaves the tree unchanged when the entry is refused.
int NxRBTree::InsertEntry(void* entry, u16 mode, NxVParameter* parameter) {
  auto* node = static_cast<NxRBTreeNode*>(entry);
  if (node == nullptr) return ERR_NX_MEMORY;
  node->InitRed();
  Probe probe;
  int rc = MakeProbe(ElementOf(node), probe, parameter);
  if (rc < 0) return Refuse(node, rc);
  const bool equalGoesLeft = (mode & NxRBT_INSERT_BEFORE_EQUAL) != 0;
  bool equalSeen = false;
  NxRBTreeNodeStack path;
  int keys = 0;
  int full = 0;
  bool attached = false;

  if (root_ == nullptr) {
    root_ = node;
    greatest_ = node;
    path.Push(node);
    attached = true;
  } else {
    // Appending in ascending order costs one comparison per level.
    rc = Compare(probe, greatest_, keys, full, parameter);
    if (rc < 0) return Refuse(node, rc);
    // An equal element goes after the existing ones unless the mode asks for the front. With 3, 5,
    // 7 in the tree, a new 7 is appended here by default, but with NxRBT_INSERT_BEFORE_EQUAL it
    // takes the descent below.
    if (full > 0 || (full == 0 && !equalGoesLeft)) {
      rc = CheckEqual(keys, full, equalSeen);
      if (rc < 0) return Refuse(node, rc);
      // RestoreBalance gets the whole path from the root to the new node. The greatest node lies
      // at the end of the right links, so no further comparison is needed to collect it.
      for (NxRBTreeNode* n = root_; n != nullptr; n = n->right) path.Push(n);
      greatest_->right = node;
      greatest_ = node;
      path.Push(node);
      attached = true;
    }
  }
  if (!attached) {
    bool right = false;
    for (NxRBTreeNode* n = root_; n != nullptr; n = right ? n->right : n->Left()) {
      path.Push(n);
      rc = Compare(probe, n, keys, full, parameter);
      if (rc < 0) return Refuse(node, rc);
      rc = CheckEqual(keys, full, equalSeen);
      if (rc < 0) return Refuse(node, rc);
      right = full > 0 || (full == 0 && !equalGoesLeft);
    }
    // The descent ended at a null link, so the top of the path is the parent and right tells on
    // which side the link was.
    NxRBTreeNode* parent = path.Top();
    if (right) {
      parent->right = node;
      if (parent == greatest_) greatest_ = node;
    } else {
      parent->SetLeft(node);
    }
    path.Push(node);
  }
  // Rebalancing may replace root_, but it keeps the order of the elements, so greatest_ stays
  // valid.
  RestoreBalance(root_, path, node);
  if (equalSeen) equalKeys_ = true;
  ++count_;
  // Each change of the structure moves the stamp, which makes paths saved in iterators
  // recognisable as outdated.
  ++stamp_;
  return 0;
}

// Finds the first or last element equal to the probe and leaves the path ending at it. Returns
// null with rc 0 for a plain miss and null with a negative rc when a comparison failed.
NxRBTreeNode* NxRBTree::Find(const Probe& probe, NxRBTreeNodeStack& path, u16 mode,
                             NxVParameter* parameter, int& rc) {
  const bool last = (mode & NxRBT_SEARCH_LAST_EQUAL) != 0;
  int foundDepth = 0;
  path.Reset();
  rc = 0;
  NxRBTreeNode* n = root_;
  while (n != nullptr) {
    path.Push(n);
    int keys = 0;
    int full = 0;
    rc = Compare(probe, n, keys, full, parameter);
    if (rc < 0) return nullptr;
    if (full == 0) {
      // Equal elements are adjacent in order: keep looking for the first
      // (or last) of them.
      foundDepth = path.Depth();
      n = last ? n->right : n->Left();
    } else {
      n = full > 0 ? n->right : n->Left();
    }
  }
  // Drops the steps taken after the last match. Searching 20 along 30, 20, 10 records depth 2 at
  // the 20, goes on to 10 and cuts back to 30, 20. Without a match the depth is 0 and the path is
  // empty.
  path.SetDepth(foundDepth);
  return path.Top();
}

// Rebuilds the path to one particular node. Nodes are reached by comparison, so among duplicates
// Find may stop at a different one; the walk then compares addresses until it meets the node or
// leaves the run of equals. The element's key must still agree with its place in the tree.
NxRBTreeNode* NxRBTree::Locate(const NxRBTreeNode* node, NxRBTreeNodeStack& path,
                               NxVParameter* parameter, int& rc) {
  Probe probe;
  rc = MakeProbe(ElementOf(const_cast<NxRBTreeNode*>(node)), probe, parameter);
  if (rc < 0) return nullptr;
  NxRBTreeNode* n = Find(probe, path, 0, parameter, rc);
  // Walk the run of equal elements up to the node itself.
  while (n != nullptr && n != node) {
    n = path.GoToNextEntry();
    if (n == nullptr) break;
    int keys = 0;
    int full = 0;
    rc = Compare(probe, n, keys, full, parameter);
    if (rc < 0) return nullptr;
    if (full != 0) n = nullptr;
  }
  if (n == nullptr) path.Reset();
  return n;
}

void NxRBTree::RemoveAt(NxRBTreeNodeStack& path, void* ctx) {
  NxRBTreeNode* removed = nullptr;
  // Must be read before the removal, which alters the path.
  const bool wasGreatest = path.Top() == greatest_;
  RemoveNodeFromTree(root_, path, removed);
  // With the greatest node gone, its successor in that role is found by following the right links
  // from the new root; an empty tree leaves null.
  if (wasGreatest) {
    greatest_ = root_;
    while (greatest_ != nullptr && greatest_->right != nullptr) greatest_ = greatest_->right;
  }
  // The destruct callback still needs the element's memory, so it runs before the entry goes back
  // to the cache.
  if (GetDestructFn() != nullptr) GetDestructFn()(this, ElementOf(removed), ctx);
  cache_.PutEntry(removed);
  --count_;
  ++stamp_;
}

int NxRBTree::DeleteEntry(const void* entry, u16, NxVParameter* parameter) {
  if (entry == nullptr) return ERR_NXC_NOT_FOUND;
  NxRBTreeNodeStack path;
  int rc = 0;
  if (Locate(static_cast<const NxRBTreeNode*>(entry), path, parameter, rc) == nullptr) {
    return rc < 0 ? rc : ERR_NXC_NOT_FOUND;
  }
  RemoveAt(path, nullptr);
  return 0;
}

// The return code reports the outcome even without a usable result iterator. Only an iterator of
// this very tree is positioned, since a path is meaningless elsewhere. An error from the probe or
// a comparison leaves that iterator as it was.
int NxRBTree::SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                            NxVParameter* parameter) {
  auto* target = dynamic_cast<NxRBTreeIterator*>(result);
  if (target != nullptr && target->GetContainer() != this) target = nullptr;
  Probe probe;
  int rc = MakeProbe(what, probe, parameter);
  if (rc < 0) return rc;
  NxRBTreeNodeStack path;
  NxRBTreeNode* node = Find(probe, path, mode, parameter, rc);
  if (rc < 0) return rc;
  if (node != nullptr) {
    if (target != nullptr) target->Position(path, 0);
    return 0;
  }
  if (target != nullptr) {
    // The mode picks where a miss leaves the iterator; before-first wins if both kinds of flag are
    // set. Without either, it is stale and must be positioned anew.
    int miss = NxVIT_STALE;
    if ((mode & NxRBT_MISS_BEFORE_FIRST) != 0) {
      miss = NxVIT_BEFORE_FIRST;
    } else if ((mode & (NxRBT_MISS_AFTER_LAST | NxRBT_MISS_AFTER_LAST2)) != 0) {
      miss = NxVIT_AFTER_LAST;
    }
    path.Reset();
    target->Position(path, miss);
  }
  return ERR_NXC_NOT_FOUND;
}

int NxRBTree::InsertElement(NxVIterator* source, NxVIterator* result, u16 mode,
                            NxVParameter* parameter) {
  if (source == nullptr) return NxVIT_NO_CONTAINER;
  int status = 0;
  const void* from = source->GetElement(status, parameter);
  if (from == nullptr) return status < 0 ? status : ERR_NX_NOT_IMPL;
  auto* node = static_cast<NxRBTreeNode*>(CreateEntry(status));
  if (node == nullptr) return status;
  if (GetConstructFn() != nullptr) {
    status = GetConstructFn()(this, ElementOf(node), from);
    if (status < 0) {
      // The element was never constructed, so the entry goes back without the destruct callback,
      // unlike in Refuse.
      cache_.PutEntry(node);
      return status;
    }
  } else {
    std::memcpy(ElementOf(node), from, elementSize_);
  }
  status = InsertEntry(node, mode, parameter);
  // No clean-up is needed here: InsertEntry has already disposed of the node.
  if (status < 0) return status;
  auto* target = dynamic_cast<NxRBTreeIterator*>(result);
  if (target != nullptr && target->GetContainer() == this) {
    NxRBTreeNodeStack path;
    int rc = 0;
    // Balancing may have moved the node since it was linked, so its path is looked up afresh.
    Locate(node, path, parameter, rc);
    target->Position(path, NxVIT_STALE);
  }
  return status;
}

int NxRBTree::DeleteElement(NxVIterator* what, u16 mode, NxVParameter* parameter) {
  Probe probe;
  int rc = MakeProbe(what, probe, parameter);
  if (rc < 0) return rc;
  NxRBTreeNodeStack path;
  // Among equal elements the first is removed, or the last with NxRBT_SEARCH_LAST_EQUAL in the
  // mode.
  if (Find(probe, path, mode, parameter, rc) == nullptr) return rc < 0 ? rc : ERR_NXC_NOT_FOUND;
  RemoveAt(path, what->GetContext());
  return 0;
}

// Children come before their parent, so the links are read before the callback runs on the node.
// Callers check that a destruct function is set. No node is unlinked or freed here.
void NxRBTree::DestroySubtree(NxRBTreeNode* node, void* ctx) {
  if (node == nullptr) return;
  DestroySubtree(node->Left(), ctx);
  DestroySubtree(node->right, ctx);
  GetDestructFn()(this, ElementOf(node), ctx);
}

int NxRBTree::Clear(void* ctx, u32* oldCount, NxVContainer*) {
  if (oldCount != nullptr) *oldCount = count_;
  if (GetDestructFn() != nullptr) DestroySubtree(root_, ctx);
  // Gives back all nodes at once, so the destruct callbacks above must have finished with them.
  cache_.UngetAllEntries();
  root_ = nullptr;
  greatest_ = nullptr;
  count_ = 0;
  equalKeys_ = false;
  ++stamp_;  // iterators on the freed nodes must not use them
  return 0;
}

// Returns 0 for a sound tree, the negative code of CheckColours, an error from a callback, -4 for
// elements out of order or equal against the flags, and -5 when the walk meets a different number
// of nodes than count_.
int NxRBTree::CheckTree(NxVParameter* parameter) {
  int rc = CheckColours(root_);
  if (rc < 0) return rc;
  // In order, each element must sort after its predecessor, or equal to it
  // where the flags allow equal keys.
  NxRBTreeNodeStack path;
  u32 nodes = 0;
  NxRBTreeNode* prev = nullptr;
  for (NxRBTreeNode* n = path.GoToFirstEntry(root_); n != nullptr; n = path.GoToNextEntry()) {
    ++nodes;
    if (prev != nullptr) {
      Probe probe;
      rc = MakeProbe(ElementOf(n), probe, parameter);
      if (rc < 0) return rc;
      int keys = 0;
      int full = 0;
      rc = Compare(probe, prev, keys, full, parameter);
      if (rc < 0) return rc;
      bool equalSeen = false;
      if (full < 0 || CheckEqual(keys, full, equalSeen) < 0) return -4;
    }
    prev = n;
  }
  if (nodes != count_) return -5;
  return 0;
}

// --- NxRBTreeIterator -----------------------------------------------------

NxRBTreeIterator::NxRBTreeIterator(void* ctx, NxRBTree* tree) : NxVIterator(ctx, tree) {
  if (tree != nullptr) stamp_ = tree->GetChangeStamp();
}

int NxRBTreeIterator::GetType() const { return NxVC_RBTREE; }

NxVIterator* NxRBTreeIterator::Clone() { return new (std::nothrow) NxRBTreeIterator(*this); }

// Taking the current stamp along with the path is what makes the iterator fresh again; an empty
// path turns into the status given for a miss.
void NxRBTreeIterator::Position(const NxRBTreeNodeStack& path, int missStatus) {
  path_ = path;
  stamp_ = Tree()->GetChangeStamp();
  status_ = path_.Top() != nullptr ? 0 : missStatus;
}

bool NxRBTreeIterator::IsStale() const { return stamp_ != Tree()->GetChangeStamp(); }

// Starts from the root instead of the saved path, so it also revives a stale iterator, as Last
// does.
int NxRBTreeIterator::First() {
  if (container_ == nullptr) return status_;
  path_.GoToFirstEntry(Tree()->GetRoot());
  Position(path_, NxVIT_BEFORE_FIRST);
  return status_;
}

int NxRBTreeIterator::Last() {
  if (container_ == nullptr) return status_;
  path_.GoToLastEntry(Tree()->GetRoot());
  Position(path_, NxVIT_AFTER_LAST);
  return status_;
}

// Moves one element either way. Next on an empty tree turns before-first into after-last, and
// Prior then turns it back. Reaching an end is a status, while a changed tree gives
// ERR_NXC_ITERATOR_STALE until the iterator is positioned again.
int NxRBTreeIterator::Step(bool forward) {
  // The end the step runs towards and the end it starts again from.
  const int towards = forward ? NxVIT_AFTER_LAST : NxVIT_BEFORE_FIRST;
  const int from = forward ? NxVIT_BEFORE_FIRST : NxVIT_AFTER_LAST;
  if (status_ == NxVIT_NO_CONTAINER || status_ == towards) return status_;
  if (status_ == NxVIT_STALE) return ERR_NXC_ITERATOR_STALE;
  if (status_ == from) {
    // From before the first element Next acts as First (and Prior from
    // after the last as Last); on an empty tree it ends at the other end.
    if ((forward ? First() : Last()) == from) status_ = towards;
    return status_;
  }
  // The saved path may lead through moved or freed nodes, so the stamp is checked before the path
  // is followed.
  if (IsStale()) {
    status_ = NxVIT_STALE;
    return ERR_NXC_ITERATOR_STALE;
  }
  NxRBTreeNode* node = forward ? path_.GoToNextEntry() : path_.GoToPriorEntry();
  status_ = node != nullptr ? 0 : towards;
  return status_;
}

int NxRBTreeIterator::Next() { return Step(true); }

int NxRBTreeIterator::Prior() { return Step(false); }

void* NxRBTreeIterator::GetEntry(int& status, NxVParameter*) {
  if (status_ == 0 && IsStale()) status_ = NxVIT_STALE;
  if (status_ == NxVIT_STALE) {
    status = ERR_NXC_ITERATOR_STALE;
    return nullptr;
  }
  status = status_;
  return status_ == 0 ? path_.Top() : nullptr;
}

int NxRBTreeIterator::SearchElement(NxVIterator* what, u16 mode, NxVParameter* parameter) {
  if (container_ == nullptr) return status_;
  return Tree()->SearchElement(what, this, mode, parameter);
}

int NxRBTreeIterator::InsertElement(NxVIterator* source, u16 mode, NxVParameter* parameter) {
  if (container_ == nullptr) return status_;
  return Tree()->InsertElement(source, this, mode, parameter);
}

// Removes the current element and moves on to the one after it, so a deleting loop must not call
// Next as well. Deleting 5 from 3, 5, 7 leaves the iterator on 7; deleting 7 leaves it after the
// last.
int NxRBTreeIterator::DeleteElement(u16, NxVParameter* parameter) {
  int status = 0;
  auto* node = static_cast<NxRBTreeNode*>(GetEntry(status, parameter));
  if (node == nullptr) return status;
  NxRBTree* tree = Tree();
  // The element that follows is where the iterator goes on.
  NxRBTreeNodeStack ahead = path_;
  NxRBTreeNode* following = ahead.GoToNextEntry();
  NxRBTreeNodeStack path;
  int rc = 0;
  if (tree->Locate(node, path, parameter, rc) == nullptr) {
    // The element no longer sorts where it stands (changed in place).
    return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  }
  tree->RemoveAt(path, ctx_);
  path.Reset();
  // The removal may have rearranged the nodes, so the path to the following element is built anew
  // instead of reusing ahead.
  if (following != nullptr) tree->Locate(following, path, parameter, rc);
  Position(path, NxVIT_AFTER_LAST);
  return 0;
}
