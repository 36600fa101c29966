// The administration's record writes of the update operations: they come
// with the object paths (ERR_NX_NOT_IMPL until then).
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"

int NxLocalAdmin::StoreBuffer(NxTransactionResource*, NxPersClassBuffer*, NxRef&,
                              const NxLockSpec*, const NxWatchSpec*, NxStoreDeleteOp*, u32,
                              NxBucket*&) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::DeleteBuffer(NxTransactionResource*, NxRef&, NxDepthMode, const NxLockSpec*,
                               const NxWatchSpec*, NxStoreDeleteOp*, u16, NxBucket*&) {
  return ERR_NX_NOT_IMPL;
}
