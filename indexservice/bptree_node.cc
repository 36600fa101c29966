// The node base, the parameters, the node iterator and the fixed-room
// stacks of the generic B+-tree.
#include <algorithm>

#include "indexservice/bptree.h"
#include "indexservice/bptree_internal.h"

// Lays the node-level ground of the B+-tree: default node operations that refuse, the recursive
// clearing of a subtree, an iterator over one node's entries, and stacks that keep such iterators
// in fixed room. An iterator pairs a position with a status, and its steps, inserts and deletes
// become entry calls on its node. It owns one hold on that node: copying takes another with
// Remember, and Release gives it back with Forget. Assigning a bare node takes over a hold the
// caller already has. The stacks build their entries in place, so a level must be made before use
// and destroyed explicitly.
u8 NxBPTreeTypeBit(NxBPTreeTypeNode index) {
  switch (index) {
    case NxBPTreeTypeInner: return NX_BPT_INODE;
    case NxBPTreeTypeLeaf: return NX_BPT_LEAF;
    case NxBPTreeTypeSecondaryInner: return NX_BPT_SEC_INODE;
    case NxBPTreeTypeSecondaryLeaf: return NX_BPT_SEC_LEAF;
  }
  return 0;
}

// Inverse of NxBPTreeTypeBit. A value that is not exactly one of the four types gives -1, so test
// the result before indexing with it.
int NxBPTreeTypeIndex(u8 typeBits) {
  switch (typeBits) {
    case NX_BPT_INODE: return NxBPTreeTypeInner;
    case NX_BPT_LEAF: return NxBPTreeTypeLeaf;
    case NX_BPT_SEC_INODE: return NxBPTreeTypeSecondaryInner;
    case NX_BPT_SEC_LEAF: return NxBPTreeTypeSecondaryLeaf;
    default: return -1;
  }
}

// These numbers are tested before a static_cast. Nodes, node iterators and node parameters share
// 3, so the number tells classes apart only within one family: a parameter from a parameter, a
// container from a container.
int NxBPTreeNodeParameter::GetType() const { return 3; }

int NxBPTreeParameter::GetType() const { return 2; }

// --- NxBPTreeNode ---------------------------------------------------------

NxBPTreeNode::NxBPTreeNode(u32 elementSize, u16 options, u8 type, u8 nodeClass)
    : NxVContainer(elementSize, options), type_(type), class_(nodeClass) {
  // Keys and data of entries are read through the node interface.
  SetCallbacks(GetConstructFn(), GetDestructFn(), GetCompareFn(), nullptr, nullptr, GetFlagsFn());
}

NxBPTreeNode::NxBPTreeNode(const NxBPTreeNode& other)
    : NxVContainer(other), type_(other.type_), class_(other.class_) {}

NxBPTreeNode::~NxBPTreeNode() = default;

int NxBPTreeNode::GetType() const { return 3; }

int NxBPTreeNode::SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                                NxVParameter* parameter) {
  return SearchElement(what, nullptr, mode, parameter, result);
}

// Defaults for operations a node class does not provide. They fail with a code, so a caller does
// not count on a change that never happened.
int NxBPTreeNode::InsertEntry(void*, u32) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::DeleteEntry(void*, u32) { return ERR_NX_NOT_IMPL; }

void* NxBPTreeNode::GetEntry(u32, int& result) {
  result = ERR_NX_NOT_IMPL;
  return nullptr;
}

const void* NxBPTreeNode::GetKey(u32, int& result) {
  result = ERR_NX_NOT_IMPL;
  return nullptr;
}

int NxBPTreeNode::SetKey(void*, u32, const void*) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::GetHandleNode(u32, NxBPTreeHandleNode&) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::SetHandleNode(void*, u32, NxBPTreeHandleNode) { return ERR_NX_NOT_IMPL; }

// Missing data has a code of its own because callers treat it as normal: on it, ReadSearched
// searches with null data and UpdateElement of a primary leaf entry sets just the key.
const void* NxBPTreeNode::GetDat(u32, int& result) {
  result = ERR_NXC_NO_DATA;
  return nullptr;
}

int NxBPTreeNode::SetDat(void*, u32, const void*) { return ERR_NXC_NO_DATA; }
int NxBPTreeNode::SetElement(void*, u32, const void*) { return ERR_NX_NOT_IMPL; }
u16 NxBPTreeNode::IsModified() { return 0; }
int NxBPTreeNode::Delete(void*) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::Remember() { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::Forget(void*) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::GetMyHandleNode(NxBPTreeHandleNode&) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::ExchangeData(void*, NxBPTreeNode*) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::GetLeftHandleNode(NxBPTreeHandleNode&) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::SetLeftHandleNode(void*, NxBPTreeHandleNode) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::GetRightHandleNode(NxBPTreeHandleNode&) { return ERR_NX_NOT_IMPL; }
int NxBPTreeNode::SetRightHandleNode(void*, NxBPTreeHandleNode) { return ERR_NX_NOT_IMPL; }

// Deletes the subtree below this node, then the node itself, and counts its elements. A secondary
// leaf counts its entries; a primary leaf counts one for an entry without a child, otherwise what
// lies below it. A leaf with three entries, one leading to secondary leaves of 4 and 2 elements,
// gives 1 + 1 + 6 = 8. After a failure in the walk, count holds the partial total; the two early
// returns leave it untouched.
int NxBPTreeNode::Clear(void* ctx, u32* count, NxVContainer* container) {
  if (container == nullptr || container->GetType() != 2) return ERR_BPT_BAD_PARAMETER;
  auto* tree = static_cast<NxBPTree*>(container);
  if (!HasKnownType()) return ERR_BPT_BAD_NODE_TYPE;
  u32 elements = 0;
  int rc = 0;
  if (type_ == NX_BPT_SEC_LEAF) {
    elements = GetCount();
  } else {
    // Below a primary leaf and below a secondary inner node the nodes are
    // secondary ones.
    u16 secondary = (type_ & (NX_BPT_LEAF | NX_BPT_SEC_INODE)) != 0 ? 1 : 0;
    for (u32 i = 0; i < GetCount() && rc >= 0; ++i) {
      NxBPTreeHandleNode child = 0;
      int got = GetHandleNode(i, child);
      if (got == ERR_BPT_NO_CHILD || (got == 0 && child == 0)) {
        if (IsLeaf()) ++elements;
        continue;
      }
      if (got < 0) {
        rc = got;
        break;
      }
      // Below a primary leaf entry the structure goes on along right
      // handles (a list of secondary leaves).
      const bool chain = type_ == NX_BPT_LEAF;
      NxBPTreeHandleNode next = child;
      nxbpt::ChainGuard guard(child);
      while (next != 0 && rc >= 0) {
        NxBPTreeHandleNode h = next;
        NxBPTreeNode* node = tree->GetNode(ctx, h, secondary, rc);
        if (node == nullptr) break;
        next = 0;
        // The right handle must be read before node->Clear, which deletes the node that stores it.
        // If the child is an inner node, its own Clear reaches the leaves below.
        if (chain && node->IsLeaf() && node->GetRightHandleNode(next) < 0) next = 0;
        u32 below = 0;
        rc = node->Clear(ctx, &below, container);
        elements += below;
        int forgot = node->Forget(ctx);
        if (rc >= 0 && forgot < 0) rc = forgot;
        // A right handle leading back to a node already visited would keep the walk going round,
        // so it ends with an error. The guard starts with the first child.
        if (next != 0 && guard.Seen(next)) rc = ERR_BPT_CHECK_CHAIN;
      }
      // Zeroing the handle once its subtree is gone keeps a later failure from leaving this node
      // with a handle to deleted nodes.
      if (rc >= 0) rc = SetHandleNode(ctx, i, 0);
    }
  }
  if (rc >= 0) rc = container->ClearPending(ctx);
  if (rc >= 0) rc = Delete(ctx);
  if (count != nullptr) *count = elements;
  return rc < 0 ? rc : 0;
}

// --- NxBPTreeNodeIterator -------------------------------------------------

NxBPTreeNodeIterator::NxBPTreeNodeIterator(void* ctx) : NxVIterator(ctx) {}

NxBPTreeNodeIterator::NxBPTreeNodeIterator(void* ctx, NxBPTreeNode* node)
    : NxVIterator(ctx, node) {
  InitPos();
}

NxBPTreeNodeIterator::NxBPTreeNodeIterator(const NxBPTreeNodeIterator& other)
    : NxVIterator(other), pos_(other.pos_) {
  // Both iterators will call Forget when they are destroyed, so the copy needs its own hold.
  if (GetNode() != nullptr) GetNode()->Remember();
}

NxBPTreeNodeIterator& NxBPTreeNodeIterator::operator=(const NxBPTreeNodeIterator& other) {
  if (this == &other) return *this;
  // Each iterator holds its node once: a hold moves only when the node
  // changes.
  if (other.GetNode() != GetNode()) {
    // The new node is remembered before the old one is released. Release still needs the old
    // container_ and ctx_, so these are overwritten after it.
    if (other.GetNode() != nullptr) other.GetNode()->Remember();
    Release();
  }
  container_ = other.container_;
  ctx_ = other.ctx_;
  status_ = other.status_;
  pos_ = other.pos_;
  return *this;
}

// Takes over a hold the caller already has on node, as there is no Remember here. The old node is
// forgotten first, so assigning the same node again needs a second hold.
NxBPTreeNodeIterator& NxBPTreeNodeIterator::operator=(NxBPTreeNode* node) {
  Release();
  Set(node);
  return *this;
}

NxBPTreeNodeIterator::~NxBPTreeNodeIterator() { Release(); }

void NxBPTreeNodeIterator::Release() {
  NxBPTreeNode* node = GetNode();
  // container_ is cleared before Forget, so the iterator no longer points at a node it has given
  // up, and a second Release does nothing.
  container_ = nullptr;
  // A failed release leaves nothing this iterator can do; the node's owner
  // sees the count.
  if (node != nullptr) (void)node->Forget(ctx_);
}

int NxBPTreeNodeIterator::GetType() const { return 3; }

NxVIterator* NxBPTreeNodeIterator::Clone() { return new (std::nothrow) NxBPTreeNodeIterator(*this); }

NxVIterator* NxBPTreeNodeIterator::Clone(NxVIterator* target) {
  if (target == nullptr) return Clone();
  if (target->GetType() != 3) return nullptr;
  auto* it = static_cast<NxBPTreeNodeIterator*>(target);
  *it = *this;
  return it;
}

// Copies the position without Remember or Release, and ctx_ stays as it was. The caller has to
// balance the holds, which assignment does by itself.
void NxBPTreeNodeIterator::Set(const NxBPTreeNodeIterator& other) {
  container_ = other.container_;
  status_ = other.status_;
  pos_ = other.pos_;
}

void NxBPTreeNodeIterator::Set(NxBPTreeNode* node) {
  SetContainer(node);
  InitPos();
}

// Brings pos_ in line with status_: -1 before the first entry, the entry count after the last, -2
// for states without a position. Status 0 keeps pos_.
void NxBPTreeNodeIterator::InitPos() {
  switch (status_) {
    case NxVIT_BEFORE_FIRST: pos_ = -1; break;
    case NxVIT_AFTER_LAST: pos_ = GetNode() != nullptr ? static_cast<i32>(GetNode()->GetCount()) : 0; break;
    case 0: break;
    default: pos_ = -2; break;
  }
}

void NxBPTreeNodeIterator::Destroy() {
  Release();
  status_ = NxVIT_NO_CONTAINER;
  pos_ = -2;
}

int NxBPTreeNodeIterator::First() {
  if (GetNode() == nullptr) return NxVIT_NO_CONTAINER;
  if (GetNode()->GetCount() > 0) {
    Place(0, 0);
  } else {
    Place(-1, NxVIT_BEFORE_FIRST);
  }
  return status_;
}

int NxBPTreeNodeIterator::Last() {
  if (GetNode() == nullptr) return NxVIT_NO_CONTAINER;
  u32 count = GetNode()->GetCount();
  if (count > 0) {
    Place(static_cast<i32>(count) - 1, 0);
  } else {
    Place(0, NxVIT_AFTER_LAST);
  }
  return status_;
}

int NxBPTreeNodeIterator::Next() {
  if (GetNode() == nullptr) return NxVIT_NO_CONTAINER;
  i32 count = static_cast<i32>(GetNode()->GetCount());
  if (status_ == NxVIT_BEFORE_FIRST) {
    // An empty node has no first entry, so the step goes straight to the other end. Otherwise a
    // loop on Next would stay before the first entry for good.
    if (First() == 0) return 0;
    Place(0, NxVIT_AFTER_LAST);
    return status_;
  }
  if (status_ != 0) return status_;
  if (pos_ + 1 >= count) {
    Place(count, NxVIT_AFTER_LAST);
  } else {
    Place(pos_ + 1, 0);
  }
  return status_;
}

int NxBPTreeNodeIterator::Prior() {
  if (GetNode() == nullptr) return NxVIT_NO_CONTAINER;
  i32 count = static_cast<i32>(GetNode()->GetCount());
  if (status_ == NxVIT_AFTER_LAST) {
    if (Last() == 0) return 0;
    Place(-1, NxVIT_BEFORE_FIRST);
    return status_;
  }
  if (status_ != 0) return status_;
  // Entries deleted behind the position: go on from the new last one.
  i32 from = std::min(pos_, count);
  // With pos_ 7 and 3 entries left, from is 3 and the iterator lands on entry 2. With pos_ 2 and 3
  // entries, from stays 2 and it lands on entry 1.
  if (from - 1 < 0) {
    Place(-1, NxVIT_BEFORE_FIRST);
  } else {
    Place(from - 1, 0);
  }
  return status_;
}

int NxBPTreeNodeIterator::SearchElement(NxVIterator* what, u16 mode, NxVParameter* parameter) {
  return SearchElement(what, nullptr, mode, parameter);
}

int NxBPTreeNodeIterator::SearchElement(NxVIterator* element, NxVParameter* param, u16 options,
                                        NxVParameter* nodeParam) {
  if (GetNode() == nullptr) return NxVIT_NO_CONTAINER;
  return GetNode()->SearchElement(element, param, options, nodeParam, this);
}

int NxBPTreeNodeIterator::InsertElement(NxVIterator* source, u16 mode, NxVParameter* parameter) {
  return InsertElement(source, nullptr, mode, parameter);
}

int NxBPTreeNodeIterator::InsertElement(NxVIterator* element, NxVParameter* param, u16 options,
                                        NxVParameter* treeParam) {
  NxBPTreeNode* node = GetNode();
  if (node == nullptr) return NxVIT_NO_CONTAINER;
  // The state before the first entry is not accepted for an insert. On an empty node Last turns it
  // into the state after the last, with position 0, so the insert can go on.
  if (status_ == NxVIT_BEFORE_FIRST && node->GetCount() == 0) Last();
  if (status_ != 0 && status_ != NxVIT_AFTER_LAST) return status_;
  // pos_ can exceed the count if entries were deleted through the node itself: 7 with 3 entries
  // becomes 3, an append.
  i32 at = std::clamp(pos_, 0, static_cast<i32>(node->GetCount()));
  int rc = node->InsertEntry(ctx_, static_cast<u32>(at));
  if (rc < 0) return rc;
  Place(at, 0);
  return UpdateElement(element, param, options, treeParam);
}

int NxBPTreeNodeIterator::UpdateElement(NxVIterator* source, u16 mode, NxVParameter* parameter) {
  return UpdateElement(source, nullptr, mode, parameter);
}

namespace {

u8 CopyModeOf(NxVParameter* parameter) {
  if (parameter == nullptr) return NX_BPT_COPY_ELEMENT;
  int type = parameter->GetType();
  if (type != 2 && type != 3) return NX_BPT_COPY_ELEMENT;
  return static_cast<NxBPTreeNodeParameter*>(parameter)->GetCopyMode();
}

}  // namespace

// Overwrites the current entry, and the node types on both sides decide which parts are copied.
// Inner entries take a key and perhaps a child handle, primary leaf entries a key and data or a
// whole element. Secondary leaves keep the data of primary elements as their key, so a copy
// between the two leaf kinds turns one into the other.
int NxBPTreeNodeIterator::UpdateElement(NxVIterator* element, NxVParameter* param, u16,
                                        NxVParameter* treeParam) {
  NxBPTreeNode* node = GetNode();
  if (node == nullptr) return NxVIT_NO_CONTAINER;
  if (status_ != 0) return status_;
  if (element == nullptr) return NxVIT_NO_CONTAINER;
  if (element->GetStatus() != 0) return element->GetStatus();
  u32 at = static_cast<u32>(pos_);
  u8 mode = CopyModeOf(treeParam);
  bool fromNode = element->GetType() == 3;
  auto* other = fromNode ? static_cast<NxBPTreeNodeIterator*>(element) : nullptr;
  NxBPTreeNode* otherNode = fromNode ? other->GetNode() : nullptr;
  int rc = 0;
  if (node->IsInner()) {
    if (!fromNode || otherNode == nullptr) return ERR_BPT_NOT_TREE_NODE;
    const void* key = other->GetKey(rc, param);
    if (key == nullptr || rc == ERR_BPT_NO_KEY) {
      // Entry 0 of an inner node may stand without key.
      if (rc != ERR_BPT_NO_KEY && rc < 0) return rc;
      // A source without key is accepted for entry 0 and refused elsewhere, because the node
      // search skips entry 0 of an inner node but compares the later ones.
      if (at != 0) return rc < 0 ? rc : ERR_BPT_NO_KEY;
      key = nullptr;
    }
    rc = node->SetKey(ctx_, at, key);
    if (rc < 0) return rc;
    NxBPTreeHandleNode handle = 0;
    // COPY_CHILD takes the child of the source entry. COPY_NODE takes the node the source stands
    // in, which makes a parent entry for that node. In other modes handle stays 0 and the target
    // keeps its present child.
    if (mode == NX_BPT_COPY_CHILD) {
      rc = other->GetHandleNode(handle);
      if (rc < 0 && rc != ERR_BPT_NO_CHILD) return rc;
      if (rc == ERR_BPT_NO_CHILD) handle = 0;
    } else if (mode == NX_BPT_COPY_NODE) {
      rc = otherNode->GetMyHandleNode(handle);
      if (rc < 0) return rc;
    }
    if (handle != 0) return node->SetHandleNode(ctx_, at, handle);
    return 0;
  }
  if (node->GetNodeType() == NX_BPT_LEAF) {
    if (!fromNode) {
      const void* key = element->GetKey(rc, param);
      if (rc < 0) return rc;
      rc = node->SetKey(ctx_, at, key);
      if (rc < 0) return rc;
      const void* data = element->GetDat(rc, param);
      if (rc == ERR_NXC_NO_DATA) return 0;
      if (rc < 0) return rc;
      return node->SetDat(ctx_, at, data);
    }
    if (otherNode == nullptr) return NxVIT_NO_CONTAINER;
    if (otherNode->GetNodeType() == NX_BPT_LEAF) {
      const void* whole = other->GetElement(rc, param);
      if (whole == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      return node->SetElement(ctx_, at, whole);
    }
    if (otherNode->GetNodeType() == NX_BPT_SEC_LEAF) {
      const void* key = other->GetKey(rc, param);
      if (rc < 0) return rc;
      // The key in a secondary leaf is the data of a primary element. With COPY_NODE the secondary
      // leaf itself is also hung below this entry as its child.
      rc = node->SetDat(ctx_, at, key);
      if (rc < 0 || mode != NX_BPT_COPY_NODE) return rc;
      NxBPTreeHandleNode handle = 0;
      rc = otherNode->GetMyHandleNode(handle);
      if (rc < 0) return rc;
      return node->SetHandleNode(ctx_, at, handle);
    }
    return ERR_BPT_BAD_NODE_TYPE;
  }
  if (node->GetNodeType() == NX_BPT_SEC_LEAF) {
    if (fromNode && otherNode != nullptr && otherNode->GetNodeType() == NX_BPT_SEC_LEAF) {
      const void* whole = other->GetElement(rc, param);
      if (whole == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      return node->SetElement(ctx_, at, whole);
    }
    if (fromNode && (otherNode == nullptr || otherNode->GetNodeType() != NX_BPT_LEAF)) {
      return ERR_BPT_BAD_NODE_TYPE;
    }
    const void* data = element->GetDat(rc, param);
    if (rc < 0) return rc;
    return node->SetKey(ctx_, at, data);
  }
  return ERR_BPT_BAD_NODE_TYPE;
}

// After a deletion pos_ stays and so stands on the entry that followed; a forward loop must not
// call Next as well. Bit 0x1 moves to the entry before instead. Deleting position 4 of 5 leaves 4
// entries, so the iterator ends after the last one, or on entry 3 with the bit set.
int NxBPTreeNodeIterator::DeleteElement(u16 options, NxVParameter*) {
  NxBPTreeNode* node = GetNode();
  if (node == nullptr) return NxVIT_NO_CONTAINER;
  if (status_ != 0) return status_;
  int rc = node->DeleteEntry(ctx_, static_cast<u32>(pos_));
  if (rc < 0) return rc;
  i32 count = static_cast<i32>(node->GetCount());
  if ((options & 0x1) != 0) {
    if (pos_ - 1 < 0) {
      Place(-1, NxVIT_BEFORE_FIRST);
    } else {
      Place(pos_ - 1, 0);
    }
  } else if (pos_ >= count) {
    Place(count, NxVIT_AFTER_LAST);
  }
  return 0;
}

void* NxBPTreeNodeIterator::GetEntry(int& result, NxVParameter*) {
  if (GetNode() == nullptr || status_ != 0) {
    result = GetNode() == nullptr ? NxVIT_NO_CONTAINER : status_;
    return nullptr;
  }
  return GetNode()->GetEntry(static_cast<u32>(pos_), result);
}

const void* NxBPTreeNodeIterator::GetKey(int& result, NxVParameter*) {
  if (GetNode() == nullptr || status_ != 0) {
    result = GetNode() == nullptr ? NxVIT_NO_CONTAINER : status_;
    return nullptr;
  }
  return GetNode()->GetKey(static_cast<u32>(pos_), result);
}

const void* NxBPTreeNodeIterator::GetDat(int& result, NxVParameter*) {
  if (GetNode() == nullptr || status_ != 0) {
    result = GetNode() == nullptr ? NxVIT_NO_CONTAINER : status_;
    return nullptr;
  }
  return GetNode()->GetDat(static_cast<u32>(pos_), result);
}

int NxBPTreeNodeIterator::GetHandleNode(NxBPTreeHandleNode& handle) {
  if (GetNode() == nullptr) return NxVIT_NO_CONTAINER;
  if (status_ != 0) return status_;
  return GetNode()->GetHandleNode(static_cast<u32>(pos_), handle);
}

// --- NxBPTreeNodeIteratorStack --------------------------------------------

NxBPTreeNodeIteratorStack& NxBPTreeNodeIteratorStack::operator=(
    const NxBPTreeNodeIteratorStack& other) {
  if (this == &other) return *this;
  // Destroying the old iterators gives back their holds and leaves raw room for the copies, which
  // take their own. Without the test for self-assignment the source would be emptied here.
  Truncate(0);
  ctx_ = other.ctx_;
  for (u16 i = 0; i < other.count_; ++i) {
    new (At(i)) NxBPTreeNodeIterator(*other.At(i));
  }
  count_ = other.count_;
  return *this;
}

NxBPTreeNodeIterator* NxBPTreeNodeIteratorStack::Push(int& result) {
  if (count_ >= kNxBPTreeMaxLevels) {
    result = ERR_BPT_TOO_DEEP;
    return nullptr;
  }
  NxBPTreeNodeIterator* it = new (At(count_)) NxBPTreeNodeIterator(ctx_);
  ++count_;
  result = 0;
  return it;
}

void NxBPTreeNodeIteratorStack::Truncate(u16 count) {
  while (count_ > count) {
    --count_;
    At(count_)->~NxBPTreeNodeIterator();
  }
}

// --- NxBPTreeNodeStack ----------------------------------------------------

void NxBPTreeNodeStackEntry::Destroy() {
  // The entry stays constructed and can be filled again. upperBound points at a key from a level
  // above and is not owned, so it is just reset.
  position.Destroy();
  left.Destroy();
  right.Destroy();
  furtherRight.Destroy();
  upperBound = nullptr;
}

void NxBPTreeNodeStack::NxBPTreeNodeStackInit(void* ctx, char* entry) {
  new (entry) NxBPTreeNodeStackEntry(ctx);
}

void NxBPTreeNodeStack::NxBPTreeNodeStackDestroy(void*, char* entry) {
  std::launder(reinterpret_cast<NxBPTreeNodeStackEntry*>(entry))->~NxBPTreeNodeStackEntry();
}

NxBPTreeNodeStack::NxBPTreeNodeStack(void* ctx)
    : window_(ctx, room_, static_cast<u16>(sizeof(NxBPTreeNodeStackEntry)), kNxBPTreeStackEntries,
              NxBPTreeNodeStackInit, NxBPTreeNodeStackDestroy) {
  filled_ = 1;
}

// Has to happen in the body, while room_ and the window still exist, because the iterators in the
// entries give back their holds when destroyed.
NxBPTreeNodeStack::~NxBPTreeNodeStack() { window_.DestroyAllEntries(); }

NxBPTreeNodeStackEntry* NxBPTreeNodeStack::GetCurrent(int& result) {
  char* e = window_.GetCurrentEntry();
  result = e != nullptr ? 0 : ERR_BPT_NO_STACK_ENTRY;
  return reinterpret_cast<NxBPTreeNodeStackEntry*>(e);
}

NxBPTreeNodeStackEntry* NxBPTreeNodeStack::GetPrev(int& result) {
  // The walk never goes above its top entry.
  if (CurrentLevel() == 0) {
    result = ERR_BPT_NO_STACK_ENTRY;
    return nullptr;
  }
  char* e = window_.GetPrevEntry();
  result = e != nullptr ? 0 : ERR_BPT_NO_STACK_ENTRY;
  return reinterpret_cast<NxBPTreeNodeStackEntry*>(e);
}

NxBPTreeNodeStackEntry* NxBPTreeNodeStack::GetNext(int& result) {
  u16 level = CurrentLevel();
  // An entry at a lower address than the current one means the window has wrapped round to levels
  // already in use, so it counts as no room.
  char* e = window_.GetNextEntry();
  // The window fills from the top, in buffer order.
  if (e != nullptr && reinterpret_cast<char*>(Entry(level)) > e) e = nullptr;
  result = e != nullptr ? 0 : ERR_BPT_NO_STACK_ENTRY;
  // From level 2 with filled_ 3, the next entry is level 3 and filled_ becomes 4, so Level(3)
  // works even before SetCurrent.
  if (e != nullptr && level + 1 >= filled_) filled_ = level + 2;
  return reinterpret_cast<NxBPTreeNodeStackEntry*>(e);
}

int NxBPTreeNodeStack::SetCurrent(NxBPTreeNodeStackEntry* entry) {
  if (window_.SetCurrentEntryWithTest(reinterpret_cast<char*>(entry)) == nullptr) {
    return ERR_BPT_NO_STACK_ENTRY;
  }
  return 0;
}

int NxBPTreeNodeStack::operator--() {
  int rc = 0;
  NxBPTreeNodeStackEntry* e = GetPrev(rc);
  return e != nullptr ? SetCurrent(e) : rc;
}

int NxBPTreeNodeStack::operator++() {
  int rc = 0;
  NxBPTreeNodeStackEntry* e = GetNext(rc);
  return e != nullptr ? SetCurrent(e) : rc;
}

u16 NxBPTreeNodeStack::CurrentLevel() {
  char* e = window_.GetCurrentEntry();
  if (e == nullptr) return 0;
  return static_cast<u16>((e - room_) / static_cast<long>(sizeof(NxBPTreeNodeStackEntry)));
}

// Reaches an entry without moving the current one. Null marks the end of the filled levels, and
// loops over the levels stop on it.
NxBPTreeNodeStackEntry* NxBPTreeNodeStack::Level(u16 level) {
  if (level >= filled_) return nullptr;
  return Entry(level);
}

// --- NxBPTreeNodeIteratorArray --------------------------------------------

NxBPTreeNodeIteratorArray::~NxBPTreeNodeIteratorArray() {
  for (u16 i = 0; i < 6; ++i) {
    if (made_[i]) {
      std::launder(reinterpret_cast<NxBPTreeNodeIterator*>(room_) + i)->~NxBPTreeNodeIterator();
    }
  }
}

// Builds the iterator on the first call for a slot. Later calls return it with its node and
// position untouched, and the destructor visits just the slots marked in made_.
NxBPTreeNodeIterator* NxBPTreeNodeIteratorArray::Init(u16 slot) {
  if (slot >= 6) return nullptr;
  auto* it = std::launder(reinterpret_cast<NxBPTreeNodeIterator*>(room_) + slot);
  if (!made_[slot]) {
    new (it) NxBPTreeNodeIterator(ctx_);
    made_[slot] = true;
  }
  return it;
}
