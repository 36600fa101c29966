// The watch registry. Registration, notification and forgetting come with
// the application object interface.
#include "inc/nxcallbackmgr.h"

#include "inc/nxerror.h"

NxCallbackMgr::NxCallbackMgr() = default;
NxCallbackMgr::~NxCallbackMgr() = default;

int NxCallbackMgr::Register(const NxWatchSpec*, const NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxCallbackMgr::Unregister(const NxWatchSpec*, const NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxCallbackMgr::IsSpecExist(const NxWatchSpec*, const NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxCallbackMgr::Notify(const NxWatchSpec*, const NxTransactionResource*, NxObjectNote*) {
  return ERR_NX_NOT_IMPL;
}
int NxCallbackMgr::GetRegisteredWatches(const NxRef&, NxWatchSpecList*) {
  return ERR_NX_NOT_IMPL;
}
int NxCallbackMgr::Forget(NxCallbackBase*, const NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxCallbackMgr::Forget(NxBase*) { return ERR_NX_NOT_IMPL; }
