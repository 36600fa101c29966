// The object manager: its registries, notification and refresh of objects
// in memory; the store, load and copy paths live in their own files.
#include "nxcore/inc/nxmgr.h"

#include "inc/nxbase.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxnote.h"
#include "inc/nxobject.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxtempsurrs.h"

NxMgr::NxMgr(NxAdmin* admin, unsigned short firstBufferSetting, NxBase* base)
    : admin_(admin),
      base_(base),
      firstBufferSetting_(firstBufferSetting),
      tempSurr_((static_cast<u64>(StartOfTempSurrs().H) << 32) | StartOfTempSurrs().L) {
  if (base_ == nullptr && admin_ != nullptr) base_ = admin_->GetBase();
}


namespace {

// The model's watch stands in for a registration when it watches what the
// given watch watches.
const NxWatchSpec* ModelWatch(const NxTransaction* t, const NxWatchSpec* watch) {
  if (t == nullptr || !watch->originid.oid.IsNull()) return nullptr;
  if ((t->GetFlags() & (NX_TX_PROP_IMPL_LOCK | NX_TX_PROP_IMPL_WATCH)) == 0) return nullptr;
  const NxODMG_ModellSpec* model = t->GetODMGTransactionModel();
  const NxWatchSpec* own = model != nullptr ? model->GetWatchSpec() : nullptr;
  if (own == nullptr || own->mode != watch->mode || own->depth != watch->depth) return nullptr;
  return own;
}

}  // namespace

int NxMgr::RefreshIfInMemory(NxTransactionResource* resource, NxObjectNote* note, bool refresh,
                             NxMethodRef* target) {
  NxObject* object = nullptr;
  if (note == nullptr || FindObjectIfInMemory(resource, note->object.oid, 1, object) == 0 ||
      object == nullptr) {
    return 0;
  }
  const int rc = refresh ? object->Refresh(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) : 0;
  if (target != nullptr && !target->IsSet()) target->Set(object);
  (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return rc < 0 ? rc : 0;
}

int NxMgr::Notify(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* watch) {
  if (watch == nullptr) return 0;
  NxTransactionResource* current = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  const bool updated = note != nullptr && note->kind == NxWATCH_UPDATE;
  if (const NxWatchSpec* own = ModelWatch(t, watch)) {
    // The model's method, or the changed object itself when it has none.
    NxMethodRef target = own->target;
    if (!target.IsSet() || updated) {
      const int rc = RefreshIfInMemory(current, note, updated, &target);
      if (rc < 0) return rc;
    }
    return target.Call(note);
  }
  if (pWatchs == nullptr) return 0;
  if (updated) {
    const int rc = pWatchs->IsSpecExist(watch, current);
    if (rc < 0) return rc;
    const int refreshed = RefreshIfInMemory(current, note, true, nullptr);
    if (refreshed < 0) return refreshed;
  }
  return pWatchs->Notify(watch, current, note);
}
