// The storage-side stand-in of the in-process administration: what the
// root block and the replicator switch call, until the administration core
// fills it in.
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"

NxLocalAdmin::~NxLocalAdmin() = default;

int NxLocalAdmin::SaveInternalRecords(u32) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::GetIndexBuildIds(NxObjId&, NxObjId&) { return ERR_NX_NOT_IMPL; }

NxString NxLocalAdmin::GetDatabasePath() { return NxString(); }

int NxLocalAdmin::ConfigureFileLog() { return 0; }

u32 NxLocalAdmin::GetNumberOfNxObjects(NxTransactionResource*, int& error) {
  error = ERR_NX_NOT_IMPL;
  return 0;
}

NxEncryption* NxLocalAdmin::GetEncryption() { return nullptr; }

NxIOCallback* NxLocalAdmin::GetIOCallback() { return nullptr; }

NxRootBlock* NxLocalAdmin::GetSecondaryRootBlock() { return nullptr; }

int NxLocalAdmin::StartedTransaction() { return 0; }

int NxLocalAdmin::AbortedTransaction() { return 0; }

int NxLocalAdmin::_rp_StoreBuffer(NxTransactionResource*, NxPersClassBuffer*, NxRef&,
                                  const NxLockSpec*, const NxWatchSpec*, NxStoreDeleteOp*, u32,
                                  NxBucket*&) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::_rp_DeleteBuffer(NxTransactionResource*, NxRef&, NxDepthMode,
                                   const NxLockSpec*, const NxWatchSpec*, NxStoreDeleteOp*, u16,
                                   NxBucket*&) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::_rp_IndexMember(NxRef&, const NxString&, NxIndexDataStream*,
                                  NxIndexDataStream*) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::_rp_UnIndexMember(NxRef&, const NxString&, NxIndexDataStream*) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::_rp_UpdateDBIdxDescList(NxDBIdxDescList&, u32) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::VerifyReadConsistency(NxTransactionResource*, const NxUniqueRefs*) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::DeleteSessionTransaction(NxTransactionResource*) { return 0; }

int NxLocalAdmin::RefreshObjDesc(NxTransactionResource*, NxObjDesc*, u16, NxPersClassBuffer*, u16,
                                 NxBucket*& bucket) {
  bucket = nullptr;
  return ERR_NX_NOT_IMPL;
}
