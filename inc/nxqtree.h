// The query tree of a query: the condition that query execution evaluates
// against objects, stored records, index keys and objects in memory. Every
// node is an element built from a query (NxQTElem, nxcore/inc/nxqtelem.h)
// or a special element made by the kernel (a seal check).
//
// Not thread-safe: a tree belongs to its query run or to the right that
// holds it, and is used by one thread at a time.
#ifndef NX_INC_NXQTREE_H_
#define NX_INC_NXQTREE_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxQEstimation;
class NxQTCmpArg;
class NxQTElem;
class NxQTSpecialElem;
class NxQuery;
class NxString;

class NX_EXPORT NxQTree {
 public:
  NxQTree() = default;
  NxQTree(const NxQTree&) = delete;
  NxQTree& operator=(const NxQTree&) = delete;
  // Deletes what the node owns below it.
  virtual ~NxQTree();

  // The truth value of the tree for the argument; `result` keeps the
  // first non-zero code.
  virtual int Compare(NxQTCmpArg* arg, int& result) = 0;
  // Appends the tree's text (the flags word: depth in bits 0 to 7, detail
  // level in bits 8 to 15, layout bits 28 to 31).
  virtual void Print(NxString& out, u32 flags) = 0;
  // Appends the tree to a prefix query: 0 or the first failing write.
  virtual int GenQueue(NxQuery* query) = 0;
  virtual NxQTElem* cast2NxQTElem() = 0;
  virtual NxQTSpecialElem* cast2NxQTSpecialElem() = 0;
  virtual void Shadow(u16 on) = 0;
  // The element's estimate; null for special elements.
  virtual NxQEstimation* GetQEstimation() const = 0;

  // Sets (hide non-zero) or clears the hidden attribute of the root when
  // the tree is an element, so that one comparison leaves it out.
  void Hide(int hide);
  // The optimizer value of the root element; 0 when the tree is no
  // element (a special element).
  float GetEstimate();
};

#endif  // NX_INC_NXQTREE_H_
