// Operations of the local bucket whose work belongs to partners not built
// yet: filtered cursors. Each answers ERR_NX_NOT_IMPL.
#include <algorithm>

#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/nxrights.h"
#include "nxcore/inc/nxlocalbucket.h"

int NxLocalBucket::FilteredSeek(NxTransactionResource*, NxBucketCru*, int, NxSeekMode, NxRef&) {
  return ERR_NX_NOT_IMPL;
}
