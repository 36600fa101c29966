// Result codes and iterator states of the base containers: arrays, sorted
// lists, red-black trees and the generic container interface.
#ifndef NX_INC_TOOLS_NXCONTAINER_CODES_H_
#define NX_INC_TOOLS_NXCONTAINER_CODES_H_

#include "nxerror.h"

// Container results.
#define ERR_NXC_FULL (-501)                // maximum count reached or no memory
#define ERR_NXC_BAD_INDEX (-502)           // index out of range, capacity below count, key not found
#define ERR_NXC_ELEMENT_SIZE (-503)        // element size 0
#define ERR_NXC_KIND_MISMATCH (-506)       // copy between arrays of different kinds
#define ERR_NXC_MERGE_NOT_PROVIDED (-507)  // merging arrays is not provided
#define ERR_NXC_DUPLICATE (-508)           // duplicate key refused by a sorted insert
#define ERR_NXC_NOT_FOUND (-510)           // element not found (trees, generic containers)
#define ERR_NXC_EQUAL_KEY (-512)           // equal key refused by a tree
#define ERR_NXC_ITERATOR_STALE (-513)      // the container changed since the iterator was positioned
#define ERR_NXC_NO_DATA (-519)             // element without data part

// Iterator states (an iterator's status; 0 means positioned on an element).
#define NxVIT_NO_CONTAINER (-520)
#define NxVIT_BEFORE_FIRST (-521)
#define NxVIT_AFTER_LAST (-522)
#define NxVIT_STALE (-523)

// The containers also report codes of the system's common range from the
// error header: ERR_NX_RANGE, ERR_NX_MEMORY, ERR_NX_INTERNAL_ERROR,
// ERR_NX_UNCOMPARABLE and ERR_NX_NOT_IMPL.

#endif  // NX_INC_TOOLS_NXCONTAINER_CODES_H_
