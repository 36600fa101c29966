// The object manager. Its store, load and copy paths come with the storage
// manager; until then the operations answer ERR_NX_NOT_IMPL.
#include "nxcore/inc/nxmgr.h"

#include "inc/nxerror.h"

NxMgr::NxMgr(NxAdmin* admin, unsigned short firstBufferSetting, NxBase* base)
    : admin_(admin), base_(base), firstBufferSetting_(firstBufferSetting) {}

NxMgr::~NxMgr() = default;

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
