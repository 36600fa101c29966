// Operations of the local bucket whose work belongs to partners not built
// yet: query execution. Each answers ERR_NX_NOT_IMPL.
#include <algorithm>

#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/nxrights.h"
#include "nxcore/inc/nxlocalbucket.h"

// ---- Query execution -----------------------------------------------------------

int NxLocalBucket::Query(NxBucketCru*, const NxClassId&, NxQuery*, const NxClassId&,
                         const NxLockSpec*, const NxWatchSpec*, NxLList*) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::SubQuery(NxLList*, const NxClassId&, NxQuery*, const NxClassId&,
                            const NxLockSpec*, const NxWatchSpec*, NxLList*) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::QRefQuery(NxQRefList*, const NxClassId&, NxQuery*, NxQTree*,
                             const NxLockSpec*, const NxWatchSpec*, u16, short, short) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::FilteredSeek(NxTransactionResource*, NxBucketCru*, int, NxSeekMode, NxRef&) {
  return ERR_NX_NOT_IMPL;
}
