// The position an index service keeps in a local bucket's cursor: where
// the cursor stands in the index it walks, how far its cached entry number
// can be trusted, and the service's own cursor of the index. The bucket
// sets the logical index id when it makes the cursor and reads nothing
// else; the other fields belong to the index service that created the
// cursor.
//
// Not thread-safe: a cursor belongs to the extent, set or query that walks
// it, and the kernel serialises the calls on one cursor.
#ifndef NX_INC_NXBUCKETCRU_STATE_H_
#define NX_INC_NXBUCKETCRU_STATE_H_

#include "sys/nxplatform.h"

// The index service's cursor of an index; only that service knows it.
struct transaction_cru_t;

struct NxLocalBucketCruState {
  // The 0-based number of the current entry, counted from the index's
  // first entry.
  u32 positionNumber = 0;
  // The index's number of entries when positionNumber was taken.
  u32 entryCount = 0;
  // The index spec's version when the position was set.
  u16 version = 0;
  // The index the cursor walks: -2 (or 0) the class's extent, above 0 a
  // member index.
  i16 logicalIndexId = -2;
  // Nonzero: the cursor stands on an entry.
  u16 positioned = 0;
  // Nonzero: positionNumber may be trusted.
  u16 counterValid = 0;
  // Nonzero: the last seek left the cursor between its range's bounds, and
  // nothing moved it since; a step from there need not compare with the
  // bound it leaves behind. The index service's further bits say that the
  // place's key lies strictly inside a bound's key.
  u16 insideRange = 0;
  // Made and freed by the index service (CreatePositionSpec,
  // DeletePositionSpec); null before the service placed one.
  transaction_cru_t* cursor = nullptr;
  // A second cursor of the same service, made on the first step that needs
  // it and freed with `cursor`: a step saves its position there, and a
  // search that must not lose its place scans there. Never shared: a copy
  // of the bucket cursor starts without one.
  transaction_cru_t* spare = nullptr;
};

#endif  // NX_INC_NXBUCKETCRU_STATE_H_
