// Transaction model specifications and the model description of a
// resource.
#include "inc/nxtxnmodel.h"

#include <new>

#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxwatch.h"

NxTransactionModelSpec::~NxTransactionModelSpec() = default;

NxODMG_ModellSpec* NxTransactionModelSpec::cast2NxODMG_ModellSpec() { return nullptr; }

NxODMG_ModellSpec::NxODMG_ModellSpec(unsigned flags, const NxLockSpec* lock,
                                     const NxWatchSpec* watch)
    : NxTransactionModelSpec(flags), lock_(lock), watch_(watch) {
  if (lock_ != nullptr) flags_ |= NX_TXN_PROPS_ODMG_LOCK;
  if (watch_ != nullptr) flags_ |= NX_TXN_PROPS_ODMG_WATCH;
}

NxODMG_ModellSpec::~NxODMG_ModellSpec() {
  delete lock_;
  delete watch_;
}

NxODMG_ModellSpec* NxODMG_ModellSpec::cast2NxODMG_ModellSpec() { return this; }

NxTransactionModelDesc::NxTransactionModelDesc(const NxODMG_ModellSpec& spec,
                                               const NxTransaction* t)
    : flags(spec.GetFlags()) {
  // A description that cannot be made leaves the model without default;
  // the flags still tell what the application asked for.
  if (spec.GetLockSpec() != nullptr) {
    lockDesc = new (std::nothrow) NxLockDesc(*spec.GetLockSpec(), t, NxLK_NO_CLIENT, nullptr);
  }
  if (spec.GetWatchSpec() != nullptr) {
    watchDesc = new (std::nothrow) NxWatchDesc(*spec.GetWatchSpec(), t, NxRef());
  }
}

NxTransactionModelDesc::~NxTransactionModelDesc() {
  delete lockDesc;
  delete watchDesc;
}

void NxTransactionModelDesc::SetOwner(const NxTransaction* t) {
  if (lockDesc != nullptr) lockDesc->owner = t;
  if (watchDesc != nullptr) watchDesc->owner = t;
}
