// The language-binding entry points over sections, resources, the object
// manager and collect lists.
#include "inc/nxodmgbinding.h"

#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// Folds two cases into one null: no base given, and a base with no current resource. The collect
// calls below therefore test a single pointer.
NxTransactionResource* CurrentResource(const NxBase* base) {
  return base != nullptr ? base->CurrentTransactionResource() : nullptr;
}

}  // namespace

NxCritSect* NxODMGBindingInterface::CreateCritSect(const char* name) {
  return NxCritSect::Make(name);
}

void NxODMGBindingInterface::DeleteCritSect(NxCritSect* cs) { delete cs; }

void NxODMGBindingInterface::BeginCritSect(NxCritSect* cs) {
  // A null section is passed over, here and in ExitCritSect, so a Begin and Exit pair on null
  // stays balanced.
  if (cs != nullptr) cs->Begin();
}

void NxODMGBindingInterface::ExitCritSect(NxCritSect* cs) {
  if (cs != nullptr) cs->Exit();
}

int NxODMGBindingInterface::DeleteODMGObject(NxTransactionResource* res, NxObject* obj, u16 flag) {
  if (res == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return res->DeleteODMGObject(obj, flag);
}

// The delete runs in whatever resource is current on the base at the time of the call, so the
// caller chooses the transaction beforehand.
int NxODMGBindingInterface::DeleteRef(NxRef& ref, NxDepthMode depth, NxBase* base,
                                      const NxLockSpec* lock, const NxWatchSpec* watch,
                                      int flags) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  return manager->Delete(base->CurrentTransactionResource(), ref, depth, base, lock, watch, flags);
}

// Answers 0 even without a base, resource or list, whereas EndCollectAll refuses a null base. A
// start that opened nothing can't be told from one that did.
int NxODMGBindingInterface::StartCollectAll(const NxBase* base) {
  NxTransactionResource* resource = CurrentResource(base);
  NxCollectList* list = resource != nullptr ? resource->GetCollectList(nullptr, 1) : nullptr;
  if (list != nullptr) (void)list->StartCollect();  // whether one was open does not matter here
  return 0;
}

// Locks and watches share one bracket: both names open what StartCollectAll opens, so a lock start
// can be closed by a watch end.
int NxODMGBindingInterface::StartCollectLock(const NxBase* base) { return StartCollectAll(base); }
int NxODMGBindingInterface::StartCollectWatch(const NxBase* base) { return StartCollectAll(base); }

int NxODMGBindingInterface::EndCollectAll(const NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = CurrentResource(base);
  NxCollectList* list = resource != nullptr ? resource->GetCollectList(nullptr, 0) : nullptr;
  // Without a list there is nothing to end and the answer is 0; otherwise the list's own code
  // reaches the caller.
  return list != nullptr ? list->EndCollect(1) : 0;
}

int NxODMGBindingInterface::EndCollectLock(const NxBase* base) { return EndCollectAll(base); }
int NxODMGBindingInterface::EndCollectWatch(const NxBase* base) { return EndCollectAll(base); }
