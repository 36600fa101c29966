// The registration base of server-addressable objects, the bucket
// interface and the in-process bucket as far as object descriptors use it.
#include "inc/nxbucket.h"

#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "nxcore/inc/nxlocalbucket.h"

// The registration manager's hook for ending a served object; it comes
// with the client/server subsystems, and until then ends nothing.
void NxComReg::CallDestructor(void*) {}

NxComReg::~NxComReg() {
  database_ = nullptr;
  serviceKind_ = 0xFFFF;
  registrationId_ = ~u64{0};
}

void NxComReg::ReSetClRegId() { registrationId_ = 0; }

int NxComReg::Serve(NxTransaction*, NxNixoComJob*&, int& error) {
  error = ERR_NX_NOT_IMPL;
  return ERR_NX_NOT_IMPL;
}

// ---------------------------------------------------------------------------

NxBucket::NxBucket(NxBase* base, NxMetaPersClass* cls)
    : NxComReg(base, NxSERVICE_BUCKET), classHandle_(cls != nullptr ? cls->GetHandle() : nullptr) {}

NxBucket::~NxBucket() = default;

int NxBucket::IsIndexOpened(short) { return 1; }
int NxBucket::Lookup(NxBucketCru*, short, NxSearchCriteria*, u32, u8, NxRef*) {
  return ERR_NX_NOT_IMPL;
}
int NxBucket::RefreshObjRef(NxTransactionResource*, NxRef&) { return 0; }
int NxBucket::InsertIndex(NxTransactionResource*, short, NxIndexDataStream&, NxSecRef&) {
  return 0;
}
int NxBucket::DeleteIndex(NxTransactionResource*, short, NxIndexDataStream*, NxSecRef&) {
  return 0;
}
int NxBucket::GetClassDesc(const NxClassId&, NxMetaPersClass*& out, u16) {
  out = nullptr;
  return ERR_NX_NOT_IMPL;
}
int NxBucket::StoreObject(NxObject*, NxPtr2SurrTuple*, NxDepthMode, NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxBucket::DeleteObject(NxRef&, NxDepthMode, NxTransactionResource*) { return ERR_NX_NOT_IMPL; }
int NxBucket::GetObject(NxObject*&, NxPtr2SurrTuple*&, NxMetaPersClass*, NxRef&, short, NxRef*,
                        const NxLockSpec*, const NxLockSpec*, int*, NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxBucket::SearchExtent(NxPositionSpec*, short, NxSrchSpec*, short, NxRef&) {
  return ERR_NX_NOT_IMPL;
}

// ---------------------------------------------------------------------------
// NxLocalBucket: what is not built yet answers ERR_NX_NOT_IMPL.

NxLocalBucket::~NxLocalBucket() = default;

int NxLocalBucket::GetName1(NxString&) { return ERR_NX_NOT_IMPL; }
NxPositionSpec* NxLocalBucket::CreatePositionSpec(NxTransactionResource*, int* error, short) {
  if (error != nullptr) *error = ERR_NX_NOT_IMPL;
  return nullptr;
}
int NxLocalBucket::DeletePositionSpec(NxPositionSpec*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::AssignPositionSpec(NxTransactionResource*, NxPositionSpec*, NxPositionSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::GetNum(NxTransactionResource*, int* error, short) {
  if (error != nullptr) *error = ERR_NX_NOT_IMPL;
  return 0;
}
int NxLocalBucket::NumberOfTrees() { return 0; }
int NxLocalBucket::SeekRd(NxBucketCru*, int, NxSeekMode, NxRef&, u32*, void*, u16, NxSortOp) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::SeekGet(NxTransactionResource*, NxBucketCru*, int, NxSeekMode, NxSortOp,
                           short& number, NxRef*, const NxLockSpec*, const NxWatchSpec*,
                           NxPCBufCollection*, const NxLockSpec*, const NxWatchSpec*) {
  number = 0;
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::SearchGet(NxTransactionResource*, NxBucketCru*, short, NxSrchSpec*, short,
                             short& number, u8, u16, NxRef*, const NxLockSpec*,
                             const NxWatchSpec*) {
  number = 0;
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::SelectRange(NxBucketCru*, const NxClassId&, NxSrchSpec*, NxSrchSpec*, u16, u16,
                               short, u8, const NxClassId&, u16) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::OpenIndexTree(const NxString&, const NxString&, NxIndexMP*, short&, u16) {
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
int NxLocalBucket::OpenOld() { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::OpenNew() { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::Close() { return 0; }
int NxLocalBucket::SetLockWatch(NxLockSpec*, NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::UnsetLockWatch(NxLockSpec*, NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::Convert(NxBucket*) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::FootPrint(NxFootPrintList&) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::CheckOut(NxRef&, NxLockSpec&, NxCheckOutSpec&) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::UnCheck(NxFootPrintList&, NxLockSpec&, NxCheckOutSpec&) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalBucket::OpenIndexFile(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalBucket::CloseIndexFile() { return 0; }
int NxLocalBucket::CloseIndexTree() { return 0; }

int NxLocalBucket::AddObjLock(NxLockEntry*) { return 0; }
int NxLocalBucket::DelObjLock(NxLockEntry*) { return 0; }

int NxLocalBucket::NotifyClients(NxTransactionResource*, const NxRef&, u16 action,
                                 NxPersClassBuffer* buffer, const NxTransaction* only,
                                 NxObjDesc* desc, const NxTransaction* except, u16 insert,
                                 NxDepthMode depth, u16 lockMode) {
  (void)insert;  // the class watches that read it come with the class-level lists
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root == nullptr || !root->HasWatches()) return 0;
  return root->NotifyClients(action, buffer, only, except, depth, lockMode);
}
