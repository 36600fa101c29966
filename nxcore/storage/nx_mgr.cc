// The object manager. Its store, load and copy paths come with the storage
// manager; until then the operations answer ERR_NX_NOT_IMPL.
#include "nxcore/inc/nxmgr.h"

#include "inc/nxbase.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxnote.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxtempsurrs.h"

NxMgr::NxMgr(NxAdmin* admin, unsigned short firstBufferSetting, NxBase* base)
    : admin_(admin),
      base_(base),
      firstBufferSetting_(firstBufferSetting),
      tempSurr_((static_cast<u64>(StartOfTempSurrs().H) << 32) | StartOfTempSurrs().L) {
  if (base_ == nullptr && admin_ != nullptr) base_ = admin_->GetBase();
}

int NxMgr::Get(NxObject** out, NxRef&, NxBase*, const NxLockSpec*, const NxWatchSpec*,
               NxPtr2SurrTuple**, NxTransactionResource*, int) {
  if (out != nullptr) *out = nullptr;
  return ERR_NX_NOT_IMPL;
}

int NxMgr::FindObjectIfInMemory(NxTransactionResource*, const NxObjId&, u16, NxObject*& out) {
  out = nullptr;
  return 0;
}

int NxMgr::Copy(NxObject*, NxDepthMode, NxFootPrintList&, u16, u16*, NxCheckOutSpec*) {
  return ERR_NX_NOT_IMPL;
}

int NxMgr::Store(NxTransactionResource*, NxObject*, NxDepthMode, const NxLockSpec*,
                 const NxWatchSpec*, u16) {
  return ERR_NX_NOT_IMPL;
}

int NxMgr::Delete(NxTransactionResource*, NxRef&, NxDepthMode, NxBase*, const NxLockSpec*,
                  const NxWatchSpec*, u16) {
  return ERR_NX_NOT_IMPL;
}

int NxMgr::Notify(const NxTransaction*, NxObjectNote* note, NxWatchSpec* watch) {
  // Delivery through a transaction model's own watch and the refresh of an
  // updated object in memory come with the object-manager work.
  if (pWatchs == nullptr || watch == nullptr) return 0;
  const NxTransactionResource* current =
      base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (note != nullptr && note->kind == NxWATCH_UPDATE) {
    const int rc = pWatchs->IsSpecExist(watch, current);
    if (rc < 0) return rc;
  }
  return pWatchs->Notify(watch, current, note);
}
