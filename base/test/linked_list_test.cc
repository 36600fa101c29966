/*
 * Tests two intrusive lists: a doubly linked one that owns its items and a simple one that is
 * walked forwards only. Items derive from the library's link types and carry a number, so a walk
 * over the list can be compared with a plain vector. For the owning list, a shared counter of
 * destructor calls shows which operations delete an item and which only unlink it.
 */
#include "tools/nxlinkedlist.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/nxcontainer_codes.h"

namespace {

struct Item : NxLinkedListItem {
  Item(int v, int* deleted) : value(v), deletions(deleted) {}
  ~Item() override {
    // Items on the stack pass null here, as nobody counts them.
    if (deletions != nullptr) ++*deletions;
  }
  int value;
  int* deletions;
};

std::vector<int> Forward(const NxLinkedList& list) {
  std::vector<int> out;
  for (NxLinkedListItem* i = list.GetHead(); i != nullptr; i = i->GetNext()) {
    out.push_back(static_cast<Item*>(i)->value);
  }
  return out;
}

std::vector<int> Backward(const NxLinkedList& list) {
  std::vector<int> out;
  for (NxLinkedListItem* i = list.GetTail(); i != nullptr; i = i->GetPrev()) {
    // Inserting at the front turns the backward walk into list order, so equal results from
    // Forward and Backward show that both link directions agree.
    out.insert(out.begin(), static_cast<Item*>(i)->value);
  }
  return out;
}

TEST(LinkedList, LinksInOrderFromBothEnds) {
  int deleted = 0;
  NxLinkedList list;
  Item* two = new Item(2, &deleted);
  Item* four = new Item(4, &deleted);
  list.Append(two);
  list.Append(four);
  list.InsertFirst(new Item(1, &deleted));
  list.InsertBefore(four, new Item(3, &deleted));
  // Without an item to insert before, the new one goes to the end.
  list.InsertBefore(nullptr, new Item(5, &deleted));
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Backward(list), (std::vector<int>{1, 2, 3, 4, 5}));

  NxLinkedListItem* first = list.RemoveFirst();
  NxLinkedListItem* last = list.RemoveLast();
  EXPECT_EQ(static_cast<Item*>(first)->value, 1);
  EXPECT_EQ(static_cast<Item*>(last)->value, 5);
  // A removed item no longer knows its neighbours or its list and belongs to the caller, who has
  // to delete it.
  EXPECT_EQ(first->GetNext(), nullptr);
  EXPECT_EQ(first->GetList(), nullptr);
  EXPECT_EQ(deleted, 0);  // removing never deletes
  delete first;
  delete last;

  list.DeleteFirst();
  list.DeleteLast();
  EXPECT_EQ(Forward(list), (std::vector<int>{3}));
  // Items 1 and 5 were deleted by hand above, 2 and 4 by the list.
  EXPECT_EQ(deleted, 4);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetTail(), nullptr);
  EXPECT_EQ(deleted, 5);
  list.DeleteFirst();  // empty: nothing happens
  list.DeleteLast();
  EXPECT_EQ(list.RemoveFirst(), nullptr);
}

TEST(LinkedList, RemoveItemChecksMembership) {
  NxLinkedList list;
  NxLinkedList other;
  Item stranger(9, nullptr);
  EXPECT_EQ(list.RemoveItem(&stranger), ERR_NXC_BAD_INDEX);  // empty list
  other.Append(&stranger);
  Item mine(1, nullptr);
  list.Append(&mine);
  EXPECT_EQ(list.RemoveItem(&stranger), ERR_NXC_BAD_INDEX);
  // The refusal has to come before any delete, since `stranger` lives on the stack and is linked
  // in another list.
  EXPECT_EQ(list.DeleteItem(&stranger), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(other.GetHead(), &stranger);  // untouched
  EXPECT_EQ(list.RemoveItem(&mine), 0);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(other.RemoveItem(&stranger), 0);
}

TEST(LinkedList, DestroyingAnItemKeepsHeadAndTailValid) {
  int deleted = 0;
  NxLinkedList list;
  Item* a = new Item(1, &deleted);
  Item* b = new Item(2, &deleted);
  Item* c = new Item(3, &deleted);
  list.Append(a);
  list.Append(b);
  list.Append(c);
  // The item's destructor takes it out of its list, so the list must move its head without being
  // called itself.
  delete a;  // the head
  EXPECT_EQ(list.GetHead(), b);
  delete c;  // the tail
  EXPECT_EQ(list.GetTail(), b);
  // Unlinking keeps the item alive, which is why it can be appended again below.
  b->UnLink();  // the only one
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetTail(), nullptr);
  list.Append(b);
  EXPECT_EQ(list.DeleteItem(b), 0);
  EXPECT_EQ(deleted, 3);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(LinkedList, DestructorDeletesAllItems) {
  int deleted = 0;
  {
    NxLinkedList list;
    // Nothing is removed by hand, so all ten deletions come from the end of this scope.
    for (int i = 0; i < 10; ++i) list.Append(new Item(i, &deleted));
  }
  EXPECT_EQ(deleted, 10);
}

struct SimpleItem : NxSimpleLinkedListItem {
  explicit SimpleItem(int v) : value(v) {}
  int value;
};

std::vector<int> Values(const NxSimpleLinkedList& list) {
  std::vector<int> out;
  for (NxSimpleLinkedListItem* i = list.GetHead(); i != nullptr; i = i->GetNext()) {
    out.push_back(static_cast<SimpleItem*>(i)->value);
  }
  return out;
}

TEST(SimpleLinkedList, InsertAppendAndRemove) {
  SimpleItem a(1), b(2), c(3), d(4), stranger(9);
  NxSimpleLinkedList list;
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  list.Append(&b);
  list.InsertFirst(&a);
  list.Append(&c);
  list.Append(&d);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.RemoveItem(&stranger), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list.RemoveItem(&c), 0);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 4}));
  // With c gone from the middle, d must still be found as the last item.
  EXPECT_EQ(list.RemoveLast(), &d);
  EXPECT_EQ(list.RemoveFirst(), &a);
  EXPECT_EQ(Values(list), (std::vector<int>{2}));
  // The last remaining item is head and tail at once, so both must be cleared.
  EXPECT_EQ(list.RemoveLast(), &b);
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
