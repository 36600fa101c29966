// The object lists of a transaction resource: the objects a batch level
// stored (NxObjectSortList, which remembers each listed object) and deleted
// (NxDeletedRefSortList, references with the depth of the deletion), both
// kept in object-number order, and the table of class extents open in the
// transaction (NxAllSetHashTable).
//
// The sorted lists are not thread-safe: their resource's callers serialise
// them. The extents table guards every look-up, insertion and removal with
// its own section.
#ifndef NX_INC_NXOBJSORTLIST_H_
#define NX_INC_NXOBJSORTLIST_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxobjid.h"
#include "inc/nxsynch.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxObject;

// By the H part of the object ids, then the L part, smaller first; equal
// ids give 0. The B part takes no part. Elements are NxObject pointers.
NX_EXPORT int ObjectSortListCompare(NxVArray* list, const void* key, const void* element);
// The same keys, larger first.
NX_EXPORT int ObjectSortListCompareDescending(NxVArray* list, const void* key,
                                              const void* element);

// Stored objects in sorted order. Each listed object carries one link of
// the list (Remember), given back when it leaves (Forget without touching
// a lock or a watch).
class NX_EXPORT NxObjectSortList : public SortList {
 public:
  NxObjectSortList();
  ~NxObjectSortList() override;
  NxObjectSortList(const NxObjectSortList&) = delete;
  NxObjectSortList& operator=(const NxObjectSortList&) = delete;

  // Lists the object at its place: the insertion's result (the object is
  // not remembered when it could not be listed).
  int AppendObject(NxObject* object);
  // The element, remembered once more for the caller: 0 or ERR_NX_RANGE.
  int GetObject(unsigned index, NxObject*& object);
  // The element or null.
  NxObject* Object(unsigned index) const;
  // The index of the object with the id of object, or -1.
  int Find(const NxObject* object);
  // The index of the object with the id, or -1.
  int Find(const NxObjId& id);
  // Forgets the object and removes the element: Forget's error, else 0.
  int DeleteObject(unsigned index);
  // Forgets every object, last to first, and empties the list: the first
  // negative result of a Forget, else 0. A failing Forget stops nothing:
  // the list never keeps an object pinned that it no longer lists.
  int ClearObjects();
  // Lists every object of the other list that is not listed yet; the
  // first error stops the merge.
  int Merge(NxObjectSortList& other);
  using SortList::Merge;
  // Switches to descending order (batch resources so configured).
  void SetDescending();
};

// A deleted object: its id, its class id (0 and 0 without type handle)
// and the depth of the deletion.
struct NxDeletedLocalRef {
  NxDeletedLocalRef& operator=(const NxObjId& id) {
    B = id.B;
    L = id.L;
    H = id.H;
    return *this;
  }
  NxObjId GetObjId() const {
    NxObjId id;
    id.B = B;
    id.L = L;
    id.H = H;
    return id;
  }

  u32 B = 0;
  u32 L = 0;
  u16 H = 0;
  u16 classNumber = 0;
  u16 version = 0;
  u32 depth = NxFLAT;
};

// By H, then L, smaller first; equal ids give 0.
NX_EXPORT int NxDeletedLocalRefSortListCompare(NxVArray* list, const void* key,
                                               const void* element);

class NX_EXPORT NxDeletedRefSortList : public SortList {
 public:
  NxDeletedRefSortList();
  NxDeletedRefSortList(const NxDeletedRefSortList&) = delete;
  NxDeletedRefSortList& operator=(const NxDeletedRefSortList&) = delete;

  // The index of the element with the id, or -1.
  int Find(const NxObjId& id);
  // The element at index, or null.
  NxDeletedLocalRef* At(unsigned index) {
    return static_cast<NxDeletedLocalRef*>(Element(index));
  }
  // Lists the deletion, or gives a listed one the new depth: 0 or the
  // list's error.
  int Record(const NxDeletedLocalRef& ref);
  // Removes the element of the id: 1 when one was listed, 0 when none, or
  // the list's error.
  int Remove(const NxObjId& id);
  // Inserts every element of the other list whose id is not listed yet;
  // the first error stops the merge.
  int Merge(NxDeletedRefSortList& other);
  using SortList::Merge;
};

// The class extents registered with a resource; the extent's address is
// the key. Keeps one freed entry for reuse.
class NX_EXPORT NxAllSetHashTable : public NxHashTable {
 public:
  NxAllSetHashTable();
  ~NxAllSetHashTable() override;
  NxAllSetHashTable(const NxAllSetHashTable&) = delete;
  NxAllSetHashTable& operator=(const NxAllSetHashTable&) = delete;

  // 0, ERR_NX_RANGE when registered already, ERR_NX_MEMORY.
  int AddAllSet(NxAllSet* set);
  // 1 when the extent was registered and is removed, else 0.
  int RemoveAllSet(NxAllSet* set);
  // 1 when registered.
  int TestAllSet(NxAllSet* set);
  // Every registered extent forgets its cached bucket registration id;
  // ERR_NX_INTERNAL_ERROR when an entry holds no extent.
  int InvalidateObjregidsOfBucketCrus();

  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

 private:
  NxMTObj lock_;
  NxHashEntry* spare_ = nullptr;  // one freed entry; guarded by lock_
};

#endif  // NX_INC_NXOBJSORTLIST_H_
