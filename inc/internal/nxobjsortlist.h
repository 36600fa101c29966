// A sorted list of fixed-size elements ordered by a comparison object,
// which the index service uses. Not thread-safe.
#ifndef NX_INC_INTERNAL_NXOBJSORTLIST_H_
#define NX_INC_INTERNAL_NXOBJSORTLIST_H_

#include "inc/nxexport.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

// A comparison object: each comparison answers negative, 0 or positive for
// key against element; the base versions answer 0.
class NX_EXPORT NxSortable {
 public:
  virtual int Compare(void* key, void* element, unsigned extra);
  virtual int Compare1(void* key, void* element, unsigned extra);
  virtual int Compare2(void* key, void* element, unsigned extra);
  virtual ~NxSortable();
};

using NxSortableCompare = int (NxSortable::*)(void* key, void* element, unsigned extra);

class NX_EXPORT ObjectSortList : public NxLList {
 public:
  // REQUIRES: `sortable` outlives the list.
  ObjectSortList(u16 elementLength, NxSortable* sortable, NxSortableCompare compare, u32 flags);
  using NxLList::Init;
  int Init(u16 elementLength, NxSortable* sortable, NxSortableCompare compare, u32 flags);

  using NxLList::Search;
  using NxLList::SortedInsert;
  // Binary search with the chosen comparison: 0 when found (out, when
  // given, receives a copy), else ERR_NXC_BAD_INDEX; position (when given)
  // is the element's index or the insertion point.
  int Search(void* key, int* position, void* out, unsigned extra);
  // Inserts at the element's place, before an equal one; 0.
  int SortedInsert(void* element, int* position);

 private:
  NxSortable* sortable_;
  NxSortableCompare compare_;
};

#endif  // NX_INC_INTERNAL_NXOBJSORTLIST_H_
