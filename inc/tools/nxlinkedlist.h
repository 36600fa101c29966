// Intrusive linked lists: the items carry the links, the lists only their
// ends. Neither list allocates.
//
// NxLinkedList is doubly linked and owns its items: Clear, the Delete
// operations and its destructor delete items through their virtual
// destructor. An item knows the list it is linked into, so that destroying
// or unlinking an item keeps that list's head and tail right.
//
// NxSimpleLinkedList is singly linked and never deletes its items.
//
// Not thread-safe; a list belongs to its owner's lock.
#ifndef NX_INC_TOOLS_NXLINKEDLIST_H_
#define NX_INC_TOOLS_NXLINKEDLIST_H_

#include "nxexport.h"
#include "sys/nxplatform.h"

class NxLinkedList;

class NX_EXPORT NxLinkedListItem {
 public:
  NxLinkedListItem() = default;
  NxLinkedListItem(const NxLinkedListItem&) = delete;
  NxLinkedListItem& operator=(const NxLinkedListItem&) = delete;
  // Unlinks the item from its list.
  virtual ~NxLinkedListItem();

  // Joins the neighbours and clears the item's own links.
  void UnLink();

  NxLinkedListItem* GetPrev() const { return prev_; }
  NxLinkedListItem* GetNext() const { return next_; }
  NxLinkedList* GetList() const { return list_; }

 private:
  friend class NxLinkedList;
  NxLinkedListItem* prev_ = nullptr;
  NxLinkedListItem* next_ = nullptr;
  NxLinkedList* list_ = nullptr;  // the list the item is linked into, or null
};

class NX_EXPORT NxLinkedList {
 public:
  NxLinkedList() = default;
  NxLinkedList(const NxLinkedList&) = delete;
  NxLinkedList& operator=(const NxLinkedList&) = delete;
  // Deletes all items from the head.
  virtual ~NxLinkedList();

  // REQUIRES: item is not linked into any list.
  void InsertFirst(NxLinkedListItem* item);
  void Append(NxLinkedListItem* item);
  // REQUIRES: existing is linked into this list (null: append); item is
  // not linked.
  void InsertBefore(NxLinkedListItem* existing, NxLinkedListItem* item);

  // Unlink without deleting; null when the list is empty.
  NxLinkedListItem* RemoveFirst();
  NxLinkedListItem* RemoveLast();
  // Unlinks item; ERR_NXC_BAD_INDEX when it is not in this list.
  int RemoveItem(NxLinkedListItem* item);

  // Unlink and delete; an empty list is left as it is.
  void DeleteFirst();
  void DeleteLast();
  // ERR_NXC_BAD_INDEX (nothing deleted) when item is not in this list.
  int DeleteItem(NxLinkedListItem* item);
  // Deletes all items from the head.
  void Clear();

  NxLinkedListItem* GetHead() const { return head_; }
  NxLinkedListItem* GetTail() const { return tail_; }
  bool IsEmpty() const { return head_ == nullptr; }

 private:
  friend class NxLinkedListItem;
  NxLinkedListItem* head_ = nullptr;
  NxLinkedListItem* tail_ = nullptr;
};

// Item of a singly linked list; the link is its first field.
class NX_EXPORT NxSimpleLinkedListItem {
 public:
  NxSimpleLinkedListItem() = default;
  NxSimpleLinkedListItem* GetNext() const { return next_; }

 private:
  friend class NxSimpleLinkedList;
  NxSimpleLinkedListItem* next_ = nullptr;
};

class NX_EXPORT NxSimpleLinkedList {
 public:
  NxSimpleLinkedList() = default;

  void InsertFirst(NxSimpleLinkedListItem* item);
  // Walks to the end.
  void Append(NxSimpleLinkedListItem* item);
  // Null when the list is empty.
  NxSimpleLinkedListItem* RemoveFirst();
  // Walks to the end; null when the list is empty.
  NxSimpleLinkedListItem* RemoveLast();
  // Unlinks item; ERR_NXC_BAD_INDEX when it is not in the list.
  int RemoveItem(NxSimpleLinkedListItem* item);

  NxSimpleLinkedListItem* GetHead() const { return head_; }
  bool IsEmpty() const { return head_ == nullptr; }

 private:
  NxSimpleLinkedListItem* head_ = nullptr;
};

#endif  // NX_INC_TOOLS_NXLINKEDLIST_H_
