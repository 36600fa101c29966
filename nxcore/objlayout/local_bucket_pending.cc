// Operations of the local bucket whose work belongs to partners not built
// yet: query execution, class-level locks and watches, the clients' class
// rights and class conversion. Each answers ERR_NX_NOT_IMPL, or what is
// true while no class lock, watch or right can exist.
#include <algorithm>

#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/nxrights.h"
#include "nxcore/inc/nxlocalbucket.h"

// ---- Query execution -----------------------------------------------------------

int NxLocalBucket::SelectRange(NxBucketCru*, const NxClassId&, NxSrchSpec*, NxSrchSpec*, u16, u16,
                               short, u8, const NxClassId&, u16) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::SearchIndex(NxBucketCru*, short, u32, void*, NxRef&) { return ERR_NX_NOT_IMPL; }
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
int NxLocalBucket::SetFilter(NxBucketCru*, const NxClassId&, NxQuery*, const NxClassId&, u16&,
                             u16) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::EvalIndex(NxTransactionResource*, short, char, u16&, void*, u8, u32,
                             NxIdxBounds*, NxQTElem*) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::FilteredSeek(NxTransactionResource*, NxBucketCru*, int, NxSeekMode, NxRef&) {
  return ERR_NX_NOT_IMPL;
}

// ---- Class locks and watches ------------------------------------------------------

int NxLocalBucket::SetLockWatch(NxLockSpec*, NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::UnsetLockWatch(NxLockSpec*, NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::AddLock(NxLockDesc*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::DelLock(NxLockDesc*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::ResetMaxLock() { return 0; }
int NxLocalBucket::TestExclusive(NxLockDesc*) { return 0; }
int NxLocalBucket::AddWatch(NxWatchDesc*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::DelWatch(NxWatchDesc*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::TestLock(NxLockEntry*) { return 1; }
int NxLocalBucket::AddObjLock(NxLockEntry*) { return 0; }
int NxLocalBucket::DelObjLock(NxLockEntry*) { return 0; }
int NxLocalBucket::ResetObjMaxLock() { return 0; }
int NxLocalBucket::CleanLockWatch(const NxTransaction*) { return 0; }

int NxLocalBucket::NotifyClients(NxTransactionResource*, const NxRef&, u16 action,
                                 NxPersClassBuffer* buffer, const NxTransaction* only,
                                 NxObjDesc* desc, const NxTransaction* except, u16 insert,
                                 NxDepthMode depth, u16 lockMode) {
  (void)insert;  // the class watches that read it come with the class-level lists
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root == nullptr || !root->HasWatches()) return 0;
  return root->NotifyClients(action, buffer, only, except, depth, lockMode);
}

// ---- Rights ----------------------------------------------------------------------

int NxLocalBucket::AddRight(NxClientClassRight*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::RemoveRight(NxClient*) { return ERR_NX_NOT_IMPL; }
NxClientClassRight* NxLocalBucket::GetRight(NxClient*) { return nullptr; }
int NxLocalBucket::TestAccess(const NxTransactionResource*, u16, NxClientAttrRight*& attribute,
                              NxRights*) {
  attribute = nullptr;
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::ReEvalAttrRight(NxTransactionResource*, NxRef&, NxObjDesc*) {
  return ERR_NX_NOT_IMPL;
}

// ---- Conversion ---------------------------------------------------------------------

int NxLocalBucket::Convert(NxBucket*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::ConvertObject(NxTransactionResource*, NxRef&, NxMetaPersClass*) {
  return ERR_NX_NOT_IMPL;
}

// ---- Footprints and check-in --------------------------------------------------------

int NxLocalBucket::UnCheck(NxFootPrintList&, NxLockSpec&, NxCheckOutSpec&) {
  return ERR_NX_NOT_IMPL;
}
