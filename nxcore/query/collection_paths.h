// Whether an index path keys the elements of a collection: such an index
// holds one key per element (an object can have several, an empty
// collection none), which the searches and the plan's filters must allow
// for.
#ifndef NX_NXCORE_QUERY_COLLECTION_PATHS_H_
#define NX_NXCORE_QUERY_COLLECTION_PATHS_H_

#include "inc/nxindexmp.h"

namespace nx_qtree {

inline bool KeysCollectionElements(const NxIndexMP* path) {
  if (path == nullptr) return false;
  const NxIndexMP* top = path->GetTopPath();
  return (path->flags & NxIMP_COLLECTION) != 0 ||
         (top != nullptr && (top->pathFlags & (NxIMP_ONE_COLLECTION | NxIMP_MORE_COLLECTIONS)) != 0);
}

}  // namespace nx_qtree

#endif  // NX_NXCORE_QUERY_COLLECTION_PATHS_H_
