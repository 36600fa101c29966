// Operations of the local bucket whose work belongs to partners not built
// yet: in-memory reference queries and filtered cursors. Each answers
// ERR_NX_NOT_IMPL.
#include <algorithm>

#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/nxrights.h"
#include "nxcore/inc/nxlocalbucket.h"

// ---- Query execution -----------------------------------------------------------

int NxLocalBucket::QRefQuery(NxQRefList*, const NxClassId&, NxQuery*, NxQTree*,
                             const NxLockSpec*, const NxWatchSpec*, u16, short, short) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::FilteredSeek(NxTransactionResource*, NxBucketCru*, int, NxSeekMode, NxRef&) {
  return ERR_NX_NOT_IMPL;
}
