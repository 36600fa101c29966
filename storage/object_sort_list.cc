// The sorted object list.
#include "inc/internal/nxobjsortlist.h"

#include <cstring>

#include "inc/tools/nxcontainer_codes.h"

// Keeps a list ordered by binary search through a comparison member function of an NxSortable,
// which Search and SortedInsert share. The base comparisons call everything equal, so a subclass
// must override the chosen one to give an order.
int NxSortable::Compare(void*, void*, unsigned) { return 0; }
int NxSortable::Compare1(void*, void*, unsigned) { return 0; }
int NxSortable::Compare2(void*, void*, unsigned) { return 0; }
NxSortable::~NxSortable() = default;

ObjectSortList::ObjectSortList(u16 elementLength, NxSortable* sortable, NxSortableCompare compare,
                               u32 flags)
    : NxLList(elementLength, flags, nullptr), sortable_(sortable), compare_(compare) {}

int ObjectSortList::Init(u16 elementLength, NxSortable* sortable, NxSortableCompare compare,
                         u32 flags) {
  sortable_ = sortable;
  compare_ = compare;
  return NxLList::Init(elementLength, flags);
}

int ObjectSortList::Search(void* key, int* position, void* out, unsigned extra) {
  if (GetCount() == 0) {
    if (position != nullptr) *position = 0;
    return ERR_NXC_BAD_INDEX;
  }
  // Signed, since a key below the first element drives high to -1, which ends the loop.
  i64 low = 0;
  i64 high = static_cast<i64>(GetCount()) - 1;
  i64 middle = 0;
  int order = 0;
  while (low <= high) {
    middle = (low + high) / 2;
    order = (sortable_->*compare_)(key, Element(static_cast<u32>(middle)), extra);
    if (order == 0) break;
    if (order < 0) high = middle - 1;
    else low = middle + 1;
  }
  // A miss yields the insertion index: in 10, 20, 30, key 25 probes 20, then 30, and gives 2; key
  // 35 gives 3.
  if (position != nullptr) *position = static_cast<int>(middle + (order > 0 ? 1 : 0));
  if (order != 0) return ERR_NXC_BAD_INDEX;
  if (out != nullptr) std::memcpy(out, Element(static_cast<u32>(middle)), GetElementSize());
  return 0;
}

// A duplicate takes the index of whichever equal element the search hit first; `position` is
// written even if Insert fails.
int ObjectSortList::SortedInsert(void* element, int* position) {
  int at = 0;
  (void)Search(element, &at, nullptr, 0);  // found or not, `at` is the place
  if (position != nullptr) *position = at;
  return Insert(static_cast<u32>(at), element);
}
