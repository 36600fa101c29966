// The query tree of an optimised query: the condition that query
// execution evaluates against objects. So far only its life cycle is here;
// trees are built with query processing.
//
// Not thread-safe: a tree belongs to its query or to the right that holds
// it.
#ifndef NX_INC_NXQTREE_H_
#define NX_INC_NXQTREE_H_

#include "inc/nxexport.h"

class NX_EXPORT NxQTree {
 public:
  NxQTree() = default;
  NxQTree(const NxQTree&) = delete;
  NxQTree& operator=(const NxQTree&) = delete;
  virtual ~NxQTree();
};

#endif  // NX_INC_NXQTREE_H_
