// The sorted object lists of a resource's batch levels and its extents
// table.
#include "inc/nxobjsortlist.h"

#include <cstdlib>
#include <cstring>

#include "inc/nxallset.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/tools/nxcontainer_codes.h"

namespace {

// The growth step of the resource's lists.
constexpr u32 kListStep = 50;

// The high part decides and the low part only breaks a tie: (1, 9) sorts before (2, 0). Comparing
// instead of subtracting keeps large unsigned values from wrapping to the wrong sign.
int CompareIds(u16 keyH, u32 keyL, u16 elemH, u32 elemL) {
  if (keyH != elemH) return keyH < elemH ? -1 : 1;
  if (keyL != elemL) return keyL < elemL ? -1 : 1;
  return 0;
}

// Slots and search keys are both addresses of an object pointer, which is why callers pass
// &object.
const NxObject* ObjectAt(const void* slot) { return *static_cast<NxObject* const*>(slot); }

// Gives the list's link back without touching a lock or a watch.
int ForgetListed(NxObject* object) {
  return object != nullptr ? object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) : 0;
}

}  // namespace

int ObjectSortListCompare(NxVArray*, const void* key, const void* element) {
  const NxObjId& a = ObjectAt(key)->GetObjId();
  const NxObjId& b = ObjectAt(element)->GetObjId();
  return CompareIds(a.H, a.L, b.H, b.L);
}

int ObjectSortListCompareDescending(NxVArray* list, const void* key, const void* element) {
  return -ObjectSortListCompare(list, key, element);
}

// ---------------------------------------------------------------------------
// NxObjectSortList

NxObjectSortList::NxObjectSortList()
    : SortList(static_cast<u16>(sizeof(NxObject*)), ObjectSortListCompare, kListStep) {}

// The links go back while the slots still exist; the base class knows them only as raw elements.
NxObjectSortList::~NxObjectSortList() { (void)ClearObjects(); }

void NxObjectSortList::SetDescending() { SetCompare(ObjectSortListCompareDescending); }

// The link is taken before the insertion, so a listed object is already held by the list. The
// caller's own link is untouched.
int NxObjectSortList::AppendObject(NxObject* object) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int remembered = object->Remember();
  if (remembered < 0) return remembered;
  const int rc = SortedInsert(&object, nullptr, 0, 1);
  if (rc < 0) (void)ForgetListed(object);  // not listed: the list holds no link
  return rc;
}

// On success the caller owns an extra link and must forget it; Object() only lends the pointer.
int NxObjectSortList::GetObject(unsigned index, NxObject*& object) {
  object = Object(index);
  if (object == nullptr) return ERR_NX_RANGE;
  const int rc = object->Remember();
  return rc < 0 ? rc : 0;
}

NxObject* NxObjectSortList::Object(unsigned index) const {
  if (index >= GetCount()) return nullptr;
  return *static_cast<NxObject**>(const_cast<NxObjectSortList*>(this)->Element(index));
}

// The match is by id, not by address, so a different object with the same id is found too.
int NxObjectSortList::Find(const NxObject* object) {
  if (object == nullptr) return -1;
  u32 at = 0;
  return Search(&object, &at, nullptr) == 0 ? static_cast<int>(at) : -1;
}

// Searches by hand because the list's comparison needs an object as key, and here there is only an
// id.
int NxObjectSortList::Find(const NxObjId& id) {
  // In the descending list 9, 7, 3 the id 3 compares as -1 with the middle 7; the sign turns that
  // into 1 and the search moves right to index 2.
  const int sign = GetCompare() == ObjectSortListCompareDescending ? -1 : 1;
  i64 low = 0;
  // Signed 64-bit bounds let an empty list start with high at -1, which skips the loop.
  i64 high = static_cast<i64>(GetCount()) - 1;
  while (low <= high) {
    const i64 middle = (low + high) / 2;
    const NxObjId& at = Object(static_cast<unsigned>(middle))->GetObjId();
    const int cmp = sign * CompareIds(id.H, id.L, at.H, at.L);
    if (cmp == 0) return static_cast<int>(middle);
    if (cmp < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return -1;
}

int NxObjectSortList::DeleteObject(unsigned index) {
  NxObject* object = Object(index);
  if (object == nullptr) return ERR_NX_RANGE;
  // The slot goes first: if Delete fails, the list still has both the pointer and its link.
  const int rc = Delete(index, 0);
  if (rc < 0) return rc;
  const int forgotten = ForgetListed(object);
  return forgotten < 0 ? forgotten : 0;
}

int NxObjectSortList::ClearObjects() {
  int first = 0;
  // Testing before the decrement ends the unsigned countdown at 0. A failed Forget does not stop
  // the loop; the first error is kept for the caller.
  for (u32 i = GetCount(); i-- > 0;) {
    const int rc = ForgetListed(Object(i));
    if (rc < 0 && first == 0) first = rc;
  }
  (void)Clear();
  return first;
}

// Each object added gets a link of its own and the other list stays unchanged. After an error the
// objects added so far remain.
int NxObjectSortList::Merge(NxObjectSortList& other) {
  for (u32 i = 0; i < other.GetCount(); ++i) {
    NxObject* object = other.Object(i);
    if (Find(object) >= 0) continue;
    const int rc = AppendObject(object);
    if (rc < 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// NxDeletedRefSortList

int NxDeletedLocalRefSortListCompare(NxVArray*, const void* key, const void* element) {
  // Elements are stored by value here, and depth takes no part in the order.
  const auto* a = static_cast<const NxDeletedLocalRef*>(key);
  const auto* b = static_cast<const NxDeletedLocalRef*>(element);
  return CompareIds(a->H, a->L, b->H, b->L);
}

NxDeletedRefSortList::NxDeletedRefSortList()
    : SortList(static_cast<u16>(sizeof(NxDeletedLocalRef)), NxDeletedLocalRefSortListCompare,
               kListStep) {}

int NxDeletedRefSortList::Find(const NxObjId& id) {
  NxDeletedLocalRef key;
  key = id;
  u32 at = 0;
  return Search(&key, &at, nullptr) == 0 ? static_cast<int>(at) : -1;
}

int NxDeletedRefSortList::Record(const NxDeletedLocalRef& ref) {
  const int at = Find(ref.GetObjId());
  if (at >= 0) {
    // Overwriting depth in place cannot disturb the sorting.
    At(static_cast<unsigned>(at))->depth = ref.depth;
    return 0;
  }
  const int rc = SortedInsert(&ref, nullptr, 0, 1);
  return rc < 0 ? rc : 0;
}

// Returns 1 if an entry was removed, 0 if there was none, negative on error.
int NxDeletedRefSortList::Remove(const NxObjId& id) {
  const int at = Find(id);
  if (at < 0) return 0;
  const int rc = Delete(static_cast<u32>(at), 0);
  return rc < 0 ? rc : 1;
}

int NxDeletedRefSortList::Merge(NxDeletedRefSortList& other) {
  for (u32 i = 0; i < other.GetCount(); ++i) {
    const NxDeletedLocalRef* ref = other.At(i);
    // An id already present keeps its depth, where Record would overwrite it: 2 here and 5 there
    // stays 2.
    if (Find(ref->GetObjId()) >= 0) continue;
    const int rc = SortedInsert(ref, nullptr, 0, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// NxAllSetHashTable

NxAllSetHashTable::NxAllSetHashTable() : NxHashTable(NxHASH_VALUE_POINTER, ValuePointerFind) {}

NxAllSetHashTable::~NxAllSetHashTable() {
  (void)EmptyTable(nullptr);
  // Freed after the emptying, since an entry destroyed by then may have become the spare.
  std::free(spare_);
}

NxHashEntry* NxAllSetHashTable::CreateHashEntry(const char* key, void* value) {
  NxHashEntry* entry = spare_;
  if (entry != nullptr) {
    spare_ = nullptr;
    entry->next = nullptr;
    entry->value = value;
    return entry;
  }
  // The extent is its own key: an entry stores none.
  return NxHashTable::CreateHashEntry(key, value);
}

// One entry is kept back, so a removal followed by an addition needs no allocation.
void NxAllSetHashTable::DestroyHashEntry(NxHashEntry* entry) {
  if (spare_ == nullptr) {
    spare_ = entry;
    return;
  }
  NxHashTable::DestroyHashEntry(entry);
}

int NxAllSetHashTable::AddAllSet(NxAllSet* set) {
  return ChangeValue(reinterpret_cast<const char*>(set), set, 1, 0, &lock_);
}

int NxAllSetHashTable::RemoveAllSet(NxAllSet* set) {
  // Any nonzero result of DeleteValue is reported as 0, not removed.
  return DeleteValue(reinterpret_cast<const char*>(set), &lock_) == 0 ? 1 : 0;
}

int NxAllSetHashTable::TestAllSet(NxAllSet* set) {
  // The answer holds only until the guard ends; another thread may change the table right after.
  NxMTObjGuard guard(&lock_);
  return LookUp(reinterpret_cast<const char*>(set)) != nullptr ? 1 : 0;
}

int NxAllSetHashTable::InvalidateObjregidsOfBucketCrus() {
  NxMTObjGuard guard(&lock_);
  NxHashIterator it;
  for (NxHashEntry* entry = FirstEntry(it); entry != nullptr; entry = NextEntry(it)) {
    auto* set = static_cast<NxAllSet*>(GetValue(*entry));
    // Extents visited before a null value stay invalidated.
    if (set == nullptr) return ERR_NX_INTERNAL_ERROR;
    set->InvalidateObjregidOfBucketCru();
  }
  return 0;
}
