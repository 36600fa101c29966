// The query tree's life cycle.
#include "inc/nxqtree.h"

NxQTree::~NxQTree() = default;
