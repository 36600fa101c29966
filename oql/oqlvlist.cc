// VList and IndexedVList.
#include "oql/oqlvlist.h"

#include <cstdlib>

#include "inc/nxassert.h"

namespace {

// A bad direction is a programming error.
void CheckDirection(VListDirective d) {
  if (d != VLIST_FRONT && d != VLIST_BACK) {
    NIXO_assert("Direction == 0 || Direction == 1", __FILE__, __LINE__);
  }
}

}  // namespace

// Compares identity, not content. Find relies on the 0 for a match, so a class that overrides this
// changes what Find answers.
int VListObj::operator!=(VListObj& other) { return this != &other; }

void VListObj::Print() {}

VListObj::~VListObj() = default;

VList::~VList() = default;

VListObj* VList::Get(int n, VListDirective d) {
  CheckDirection(d);
  if (d == VLIST_FRONT) {
    if (n < 0) NIXO_assert("OffSet >= 0", __FILE__, __LINE__);
    if (n >= count) return nullptr;
    VListObj* p = first;
    while (p != nullptr && n-- > 0) p = p->next;
    return p;
  }
  if (n > 0) NIXO_assert("OffSet <= 0", __FILE__, __LINE__);
  // n is widened before it is negated, because the negation of the smallest int does not fit an
  // int.
  if (-static_cast<long long>(n) >= count) return nullptr;
  VListObj* p = last;
  while (p != nullptr && n++ < 0) p = p->prev;
  return p;
}

void VList::Insert(VListObj* obj, VListDirective d) {
  CheckDirection(d);
  if (obj == nullptr) return;
  if (d == VLIST_FRONT) {
    // Both links are overwritten, so obj must be in no other list at this point.
    obj->prev = nullptr;
    obj->next = first;
    if (first != nullptr) first->prev = obj;
    first = obj;
    if (last == nullptr) last = obj;
  } else {
    obj->next = nullptr;
    obj->prev = last;
    if (last != nullptr) last->next = obj;
    last = obj;
    if (first == nullptr) first = obj;
  }
  ++count;
}

void VList::Insert(VListObj* obj, VListObj* before) {
  if (obj == nullptr) return;
  if (before == nullptr) {
    // The call is virtual: for an IndexedVList it runs that class's Insert, which also updates the
    // index.
    Insert(obj, VLIST_BACK);
    return;
  }
  obj->next = before;
  obj->prev = before->prev;
  if (before->prev != nullptr) {
    before->prev->next = obj;
  } else {
    first = obj;
  }
  before->prev = obj;
  ++count;
}

VListObj* VList::Delete(VListDirective d, int destroy) {
  CheckDirection(d);
  if (first == nullptr && last == nullptr && count == 0) return nullptr;
  if (first == nullptr || last == nullptr || count <= 0) {
    NIXO_assert("Root && Last", __FILE__, __LINE__);
  }
  VListObj* gone;
  VListObj* result;
  if (d == VLIST_FRONT) {
    gone = first;
    first = gone->next;
    if (first != nullptr) {
      first->prev = nullptr;
    } else {
      last = nullptr;
    }
    // The answer is the new end, not the element taken out. A caller that passes destroy 0 and
    // wants the element must read first or last before the call.
    result = first;
  } else {
    gone = last;
    last = gone->prev;
    if (last != nullptr) {
      last->next = nullptr;
    } else {
      first = nullptr;
    }
    result = last;
  }
  --count;
  gone->next = gone->prev = nullptr;
  if (destroy) delete gone;
  return result;
}

void VList::Clear(int destroy) {
  VListObj* p = first;
  while (p != nullptr) {
    // Read before the element may be destroyed, since the link goes with it.
    VListObj* following = p->next;
    p->next = p->prev = nullptr;
    if (destroy) delete p;
    p = following;
  }
  first = last = nullptr;
  count = 0;
}

VListObj* VList::Find(VListObj* obj) {
  if (obj == nullptr) return nullptr;
  for (VListObj* p = first; p != nullptr; p = p->next) {
    if ((*p != *obj) == 0) return p;
  }
  return nullptr;
}

void VList::Print() {
  for (VListObj* p = first; p != nullptr; p = p->next) p->Print();
}

void VList::Remove(VListObj* obj) {
  if (obj == nullptr) return;
  if (obj->prev != nullptr) {
    obj->prev->next = obj->next;
  } else if (first == obj) {
    first = obj->next;
  }
  if (obj->next != nullptr) {
    obj->next->prev = obj->prev;
  } else if (last == obj) {
    last = obj->prev;
  }
  obj->next = obj->prev = nullptr;
  --count;
}

// Frees the index alone; the elements still belong to whoever owns the list.
IndexedVList::~IndexedVList() { std::free(buffer); }

VListObj* IndexedVList::Get(int n, VListDirective d) {
  // Only access from the front uses the index; from the back the links are walked.
  if (d != VLIST_FRONT) return VList::Get(n, d);
  if (n < 0) NIXO_assert("OffSet >= 0", __FILE__, __LINE__);
  if (n >= count || buffer == nullptr) return nullptr;
  return buffer[indexFirst + n];
}

VListObj* IndexedVList::LookUpIndex(int n) {
  if (count == 0 || buffer == nullptr || n < 0 || n >= count) return nullptr;
  // Unlike Get, a negative n answers null here and does not end the process.
  return buffer[indexFirst + n];
}

void IndexedVList::ClearIndex() { indexFirst = indexEnd = blocks * kSlotsPerBlock / 2; }

void IndexedVList::Insert(VListObj* obj, VListDirective d) {
  if (obj == nullptr) return;
  VList::Insert(obj, d);
  UpdateIndex(d, true);
}

void IndexedVList::Insert(VListObj* obj, VListObj* before) {
  if (obj == nullptr) return;
  VList::Insert(obj, before);
  RebuildIndex();
}

VListObj* IndexedVList::Delete(VListDirective d, int destroy) {
  const i32 before = count;
  VListObj* result = VList::Delete(d, destroy);
  // Deleting from an empty list leaves the count as it was, and then the index must not move
  // either.
  if (count != before) UpdateIndex(d, false);
  return result;
}

void IndexedVList::Clear(int destroy) {
  VList::Clear(destroy);
  // The buffer is kept for reuse; only the positions go back to its middle.
  ClearIndex();
}

void IndexedVList::Remove(VListObj* obj) {
  if (obj == nullptr) return;
  VList::Remove(obj);
  RebuildIndex();
}

// The in-place step needs a free slot on the side that grows; a slot at the
// very end of the buffer is never written past.
void IndexedVList::UpdateIndex(VListDirective d, bool inserted) {
  const i32 slots = blocks * kSlotsPerBlock;
  // Both sides are tested whichever end changes, so an index that touches either edge is rebuilt
  // and centred again by the next change.
  if (buffer != nullptr && indexFirst > 0 && indexEnd < slots) {
    if (d == VLIST_FRONT) {
      if (inserted) {
        // The base class has linked the element already, so first is the new one.
        buffer[--indexFirst] = first;
      } else {
        ++indexFirst;
      }
    } else if (inserted) {
      buffer[indexEnd++] = last;
    } else {
      --indexEnd;
    }
    return;
  }
  RebuildIndex();
}

void IndexedVList::RebuildIndex() {
  // With 120 elements this gives 2 * 2 + 2 = 6 blocks, or 300 slots. The elements take slots 150
  // to 269, which leaves 150 free in front and 30 behind. With 49 elements there are 100 slots and
  // the index ends at 99, so one slot is still free.
  const i32 newBlocks = (count / kSlotsPerBlock) * 2 + 2;
  auto* fresh = static_cast<VListObj**>(
      std::calloc(static_cast<size_t>(newBlocks) * kSlotsPerBlock, sizeof(VListObj*)));
  if (fresh == nullptr) NIXO_assert("IndexBuffer != 0", __FILE__, __LINE__);
  std::free(buffer);
  buffer = fresh;
  blocks = newBlocks;
  indexFirst = indexEnd = blocks * kSlotsPerBlock / 2;
  for (VListObj* p = first; p != nullptr; p = p->next) buffer[indexEnd++] = p;
}
