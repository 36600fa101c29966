// The query creator's lists of the kernel objects it made (extents, result
// sets, containers), per class and nesting level, and the association that
// ties a result handle to the list entry of its set.
//
// An entry destroys its object unless it was handed out; the kinds of
// entry derive from NxQCListObj. Not thread-safe: the lists belong to one
// query creator.
#ifndef NX_OQL_OQLQCLIST_H_
#define NX_OQL_OQLQCLIST_H_

#include "inc/nxexport.h"
#include "oql/oqlvlist.h"
#include "sys/nxplatform.h"

class NxQueryCreatorAssociation;

class NX_EXPORT NxQCListObj : public VListObj {
 public:
  NxQCListObj() = default;
  NxQCListObj(i16 entryLevel, void* kernelObject) : level(entryLevel), object(kernelObject) {}
  // Lets go of its association, which then names no entry.
  ~NxQCListObj() override;

  i16 handedOut = 0;  // 1: the object belongs to a result handle or the caller
  i16 level = 0;
  void* object = nullptr;  // the kernel object; its kind is the subclass's
  NxQueryCreatorAssociation* tie = nullptr;  // the result handle's, naming this entry
};

class NX_EXPORT NxQCList : public VList {
 public:
  NxQCList() = default;
  // Destroys the entries.
  ~NxQCList() override;

  // 1 when the entry is an element of this list.
  int Holds(const NxQCListObj* entry) const;
};

// Destroying the association removes its entry from the list and destroys
// it, when both are set and the list holds the entry. An entry that goes
// first (the statement's lists are emptied, the creator is destroyed)
// clears the association, so a result handle may outlive both.
class NX_EXPORT NxQueryCreatorAssociation {
 public:
  NxQueryCreatorAssociation(NxQCList* owner, NxQCListObj* element)
      : list(owner), entry(element) {
    if (element != nullptr) element->tie = this;
  }
  ~NxQueryCreatorAssociation();
  NxQueryCreatorAssociation(const NxQueryCreatorAssociation&) = delete;
  NxQueryCreatorAssociation& operator=(const NxQueryCreatorAssociation&) = delete;

  NxQCList* list = nullptr;     // not owned
  NxQCListObj* entry = nullptr;  // owned by the list
};

#endif  // NX_OQL_OQLQCLIST_H_
