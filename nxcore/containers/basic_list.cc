// The doubly linked basic list.
#include <cstring>
#include <new>

#include "inc/nxassert.h"
#include "inc/nxbasiccontainer.h"
#include "inc/tools/nxmempool.h"

// The ring closes through head_, which holds no element, so the first and last elements need no
// special case. Without a head, PrepareInsert and Delete return -1.
NxBasicList::NxBasicList(NxMemPool* pool) : NxBasicContainer(NxBASIC_LIST) { Init(pool); }

NxBasicList::~NxBasicList() { Cleanup(); }

// Once a head exists this does nothing. After a failed GetNode another call tries again, with the
// pool already set.
void NxBasicList::Init(NxMemPool* pool) {
  if (pool_ == nullptr) pool_ = pool;
  if (head_ != nullptr || pool_ == nullptr) return;
  nodeSize_ = pool_->GetNodeSize();
  void* memory = pool_->GetNode();
  if (memory == nullptr) return;
  head_ = new (memory) NxBLNode;
  head_->next = head_->previous = head_;
}

// Only the head goes back here. Clear must run earlier to return the elements, since Delete
// refuses once head_ is null.
void NxBasicList::Cleanup() {
  if (head_ != nullptr && pool_ != nullptr) {
    head_->~NxBLNode();
    pool_->PutNode(head_);
  }
  head_ = nullptr;
  pool_ = nullptr;
}

// One pool block holds the node header and, behind it, the element, handed back zeroed for the
// caller to fill. A null position means the end, as inserting before the head does.
int NxBasicList::PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* position) {
  if (head_ == nullptr) return -1;
  void* memory = pool_->GetNode();
  if (memory == nullptr) return -1;
  NxBLNode* fresh = new (memory) NxBLNode;
  NxBLNode* before = position != nullptr ? static_cast<NxBLNode*>(position) : head_;
  fresh->next = before;
  fresh->previous = before->previous;
  before->previous->next = fresh;
  before->previous = fresh;
  fresh->element = static_cast<char*>(memory) + NxBASIC_LIST_NODE_HEADER;
  std::memset(fresh->element, 0, nodeSize_ - NxBASIC_LIST_NODE_HEADER);
  ++count_;
  data = fresh->element;
  node = fresh;
  return 0;
}

int NxBasicList::PrepareInsert(void*& data, NxBasicIterator*& iterator,
                               NxBasicIterator* position) {
  NxBasicNode* node = nullptr;
  if (PrepareInsert(data, node, position ? position->CurrentNode() : nullptr) != 0 ||
      node == nullptr) {
    return -1;
  }
  iterator = new (std::nothrow) NxBLIterator(static_cast<NxBLNode*>(node), this);
  return 0;
}

// A null node means the first element; the head itself is refused, as the ring hangs on it.
int NxBasicList::Delete(NxBasicNode* node) {
  if (head_ == nullptr || count_ == 0) return -1;
  NxBLNode* victim = node != nullptr ? static_cast<NxBLNode*>(node) : head_->next;
  if (victim == head_) return -1;
  victim->previous->next = victim->next;
  victim->next->previous = victim->previous;
  victim->~NxBLNode();
  pool_->PutNode(victim);
  --count_;
  return 0;
}

int NxBasicList::Delete(NxBasicIterator* iterator) {
  return iterator != nullptr ? Delete(iterator->CurrentNode()) : -1;
}

void* NxBasicList::Get(NxBasicNode* node) const {
  if (node != nullptr) return static_cast<NxBLNode*>(node)->element;
  return (head_ != nullptr && count_ > 0) ? head_->next->element : nullptr;
}

int NxBasicList::Clear() {
  while (count_ > 0 && Delete(static_cast<NxBasicNode*>(nullptr)) == 0) {
  }
  return 0;
}

NxBasicIterator* NxBasicList::Begin() const {
  return new (std::nothrow) NxBLIterator(head_ ? head_->next : nullptr, this);
}

NxBasicIterator* NxBasicList::End() const { return new (std::nothrow) NxBLIterator(head_, this); }

// Relinks [first, last) before position, so elements keep their addresses. Position must lie
// outside the range, and the nodes must be this list's, as count_ is untouched. With A B C D,
// moving from C to the head before A gives C D A B.
void NxBasicList::Transfer(NxBasicNode* position, NxBasicNode* first, NxBasicNode* last) {
  NxBLNode* at = static_cast<NxBLNode*>(position);
  NxBLNode* from = static_cast<NxBLNode*>(first);
  NxBLNode* to = static_cast<NxBLNode*>(last);
  if (from == to || at == to) return;
  // Saved now, as to->previous is overwritten when the range is cut out.
  NxBLNode* lastMoved = to->previous;
  // Unlink [from, to).
  from->previous->next = to;
  to->previous = from->previous;
  // Link it before `at`.
  from->previous = at->previous;
  lastMoved->next = at;
  at->previous->next = from;
  at->previous = lastMoved;
}

void NxBasicList::Swap(NxBasicList& other) {
  std::swap(head_, other.head_);
  std::swap(nodeSize_, other.nodeSize_);
  std::swap(count_, other.count_);
  std::swap(pool_, other.pool_);
}

// ---- Iterator -------------------------------------------------------------

int NxBLIterator::Next() {
  // Stepping from the last element onto the head still returns 0; the next call returns 1.
  if (node_ == nullptr || list_ == nullptr || node_ == list_->GetHead()) return 1;
  node_ = node_->next;
  return 0;
}

int NxBLIterator::Prev() {
  // An empty list has head->next equal to the head, so this refuses there too.
  if (node_ == nullptr || list_ == nullptr || list_->GetHead() == nullptr ||
      node_ == list_->GetHead()->next) {
    return 1;
  }
  node_ = node_->previous;
  return 0;
}

int NxBLIterator::Reset() {
  if (list_ == nullptr || list_->GetHead() == nullptr) return 1;
  node_ = list_->GetHead()->next;
  return 0;
}

void* NxBLIterator::Current() const { return node_ != nullptr ? node_->element : nullptr; }

int NxBLIterator::NotDone() const {
  return (list_ != nullptr && node_ != list_->GetHead()) ? 1 : 0;
}

// All or nothing: with three elements, from the first, Advance(3) ends on the head and returns 0,
// while Advance(4) returns 1 and goes back to the first.
int NxBLIterator::Advance(int steps) {
  NxBLNode* start = node_;
  for (int i = 0; i < (steps < 0 ? -steps : steps); ++i) {
    if ((steps > 0 ? Next() : Prev()) != 0) {
      node_ = start;
      return 1;
    }
  }
  return 0;
}

int NxBLIterator::Difference(NxBasicIterator*, NxBasicIterator*) {
  NIXO_assert("\"This method is not supported.\"", "src/nxbslist", __LINE__);
}

NxBasicContainer* NxBLIterator::AssociatedContainer() const {
  return const_cast<NxBasicList*>(list_);
}
