/*
 * Implements two intrusive lists: the links live inside the items, so inserting and removing
 * allocate nothing. Items of the doubly linked list also record their list, which lets UnLink
 * repair the neighbours and the list's ends from the item alone. That list deletes its remaining
 * items when it is cleared or destroyed. The simple list has forward links only, so work at its
 * tail or on a given item walks from the head.
 */
#include "tools/nxlinkedlist.h"

#include "tools/nxcontainer_codes.h"

NxLinkedListItem::~NxLinkedListItem() { UnLink(); }

// Afterwards all three fields are null, so a second call changes nothing.
void NxLinkedListItem::UnLink() {
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else if (list_ != nullptr && list_->head_ == this) {
    list_->head_ = next_;
  }
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  } else if (list_ != nullptr && list_->tail_ == this) {
    list_->tail_ = prev_;
  }
  prev_ = nullptr;
  next_ = nullptr;
  list_ = nullptr;
}

NxLinkedList::~NxLinkedList() { Clear(); }

// The item must not be in a list already: its old links are overwritten, not undone.
void NxLinkedList::InsertFirst(NxLinkedListItem* item) {
  item->list_ = this;
  item->prev_ = nullptr;
  item->next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = item;
  } else {
    tail_ = item;
  }
  head_ = item;
}

void NxLinkedList::Append(NxLinkedListItem* item) {
  item->list_ = this;
  item->next_ = nullptr;
  item->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = item;
  } else {
    head_ = item;
  }
  tail_ = item;
}

void NxLinkedList::InsertBefore(NxLinkedListItem* existing, NxLinkedListItem* item) {
  if (existing == nullptr) {  // before the end
    Append(item);
    return;
  }
  if (existing == head_) {
    InsertFirst(item);
    return;
  }
  item->list_ = this;
  item->next_ = existing;
  item->prev_ = existing->prev_;
  // The head was handled above, so existing has a predecessor here.
  existing->prev_->next_ = item;
  existing->prev_ = item;
}

NxLinkedListItem* NxLinkedList::RemoveFirst() {
  NxLinkedListItem* item = head_;
  if (item != nullptr) item->UnLink();
  return item;
}

NxLinkedListItem* NxLinkedList::RemoveLast() {
  NxLinkedListItem* item = tail_;
  if (item != nullptr) item->UnLink();
  return item;
}

// The test of list_ refuses items of other lists. A removed item is not deleted and passes to the
// caller.
int NxLinkedList::RemoveItem(NxLinkedListItem* item) {
  if (item == nullptr || item->list_ != this) return ERR_NXC_BAD_INDEX;
  item->UnLink();
  return 0;
}

void NxLinkedList::DeleteFirst() { delete RemoveFirst(); }

void NxLinkedList::DeleteLast() { delete RemoveLast(); }

int NxLinkedList::DeleteItem(NxLinkedListItem* item) {
  int rc = RemoveItem(item);
  if (rc < 0) return rc;
  delete item;
  return 0;
}

void NxLinkedList::Clear() {
  while (head_ != nullptr) DeleteFirst();
}

void NxSimpleLinkedList::InsertFirst(NxSimpleLinkedListItem* item) {
  item->next_ = head_;
  head_ = item;
}

void NxSimpleLinkedList::Append(NxSimpleLinkedListItem* item) {
  item->next_ = nullptr;
  NxSimpleLinkedListItem** link = &head_;
  while (*link != nullptr) link = &(*link)->next_;
  *link = item;
}

NxSimpleLinkedListItem* NxSimpleLinkedList::RemoveFirst() {
  NxSimpleLinkedListItem* item = head_;
  if (item != nullptr) {
    head_ = item->next_;
    item->next_ = nullptr;
  }
  return item;
}

NxSimpleLinkedListItem* NxSimpleLinkedList::RemoveLast() {
  if (head_ == nullptr) return nullptr;
  // link is the address of the pointer leading to an item, either head_ or some next_, so a list
  // of one item needs no special case.
  NxSimpleLinkedListItem** link = &head_;
  while ((*link)->next_ != nullptr) link = &(*link)->next_;
  NxSimpleLinkedListItem* item = *link;
  *link = nullptr;
  return item;
}

int NxSimpleLinkedList::RemoveItem(NxSimpleLinkedListItem* item) {
  for (NxSimpleLinkedListItem** link = &head_; *link != nullptr; link = &(*link)->next_) {
    if (*link == item) {
      *link = item->next_;
      item->next_ = nullptr;
      return 0;
    }
  }
  return ERR_NXC_BAD_INDEX;
}
