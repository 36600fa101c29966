// NxVContainerDiffer compares two containers through their iterators and
// collects the elements present in only one of them, counting repeated
// elements. Unequal elements go through a working list that the caller
// supplies (a container keyed by element whose entries carry a signed
// counter), so that elements that only changed their place cancel out.
//
// Not thread-safe; callers hold the containers' locks.
#ifndef NX_INC_TOOLS_NXCONTAINERDIFFER_H_
#define NX_INC_TOOLS_NXCONTAINERDIFFER_H_

#include "nxexport.h"
#include "sys/nxplatform.h"
#include "tools/nxcontainer.h"

// The iterator of the differ's working list: an ordinary iterator with
// access to the counter of the entry it stands on.
class NX_EXPORT NxDiffListIteratorInterface : public NxVIterator {
 public:
  using NxVIterator::NxVIterator;
  // The counter word of the current entry, or null with the status.
  virtual i32* GetCounter(int& status) = 0;
};

class NX_EXPORT NxVContainerDiffer {
 public:
  // The working list's iterator is borrowed; its container must start
  // empty and is left empty.
  explicit NxVContainerDiffer(NxDiffListIteratorInterface* workList) : workList_(workList) {}

  // Inserts the elements only in a's container into onlyInA and those only
  // in b's into onlyInB (each repeated as often as it is in excess). 1 when
  // anything was inserted, 0 when both hold the same elements, or the
  // first negative code of a container. ratio times the larger count bounds
  // the number of unequal pairs compared in step before the rest goes
  // through the working list unpaired.
  int Diff(NxVIterator* a, NxVIterator* b, NxVContainer* onlyInA, NxVContainer* onlyInB,
           double ratio);

 private:
  NxDiffListIteratorInterface* workList_;
};

#endif  // NX_INC_TOOLS_NXCONTAINERDIFFER_H_
