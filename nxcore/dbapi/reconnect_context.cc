// Reconnect contexts of client bases.
#include "inc/nxreconnect.h"

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"

NxBaseReConnectContext::NxBaseReConnectContext(NxBase* b) : base(b) {}

NxBaseReConnectContext::~NxBaseReConnectContext() {
  // A kept context is known to the base's implementation, which must not
  // keep a pointer to it.
  if (state == NxRECONNECT_IN_USE || base == nullptr) return;
  NxBaseImpl* impl = base->GetBaseImpl();
  if (impl != nullptr && impl->reConnectContext == this) impl->reConnectContext = nullptr;
}

int NxBaseReConnectContext::RegisterUserTransactionResources() { return ERR_NX_NOT_IMPL; }
