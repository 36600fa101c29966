// The key range of one index search tied to the query-tree element that
// produced it.
#ifndef NX_INC_NXTREEBOUNDS_H_
#define NX_INC_NXTREEBOUNDS_H_

#include "inc/nxidxbounds.h"

class NxQTree;

// Plain record. Copies in lists refer to the same key buffers as the
// element's own bounds; the element that computed the keys releases them.
class NxTreeBounds : public NxIdxBounds {
 public:
  NxTreeBounds() = default;

  NxQTree* element = nullptr;  // the index owner; not owned
};

#endif  // NX_INC_NXTREEBOUNDS_H_
