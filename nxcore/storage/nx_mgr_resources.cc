// What transaction resources ask of the object manager: the bucket
// registry, seals, drops and buffer caches under the manager's section,
// and the start of the load path.
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjspace.h"
#include "inc/nxseal.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/nx_mgr_section.h"

namespace {
// The innermost mark of held sections of the thread, in static thread
// storage: read without a call.
thread_local const NxMgrHeldSections* tHeld __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

// Marks form a stack threaded through the guards themselves: each keeps the mark it covers in
// outer_, so they must end in reverse order on the thread that made them.
NxMgrHeldSections::NxMgrHeldSections(const NxThreadMgr* managerSection, const NxMTObj* space)
    : managerSection_(managerSection), space_(space), outer_(tHeld) {
  tHeld = this;
}

NxMgrHeldSections::~NxMgrHeldSections() { tHeld = outer_; }

// Looks at the innermost mark alone: one made with a null manager hides an outer mark that names
// it, and the answer is then false though the section is held.
bool NxMgrHeldSections::HoldsManagerSection(const NxThreadMgr* threads) {
  return threads != nullptr && tHeld != nullptr && tHeld->managerSection_ == threads;
}

bool NxMgrHeldSections::HoldsSpace(const NxMTObj* space) {
  return space != nullptr && tHeld != nullptr && tHeld->space_ == space;
}

// Without a base or a thread manager nothing is entered, and EndCriticalSection makes the same
// test, so the pair stays balanced as long as neither changes in between.
void NxMgr::BeginCriticalSection() const {
  NxThreadMgr* tm = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  if (tm != nullptr) (void)tm->BeginCriticalSection(NxCS_NX_MGR, "NxMgr::CS");
}

void NxMgr::EndCriticalSection() const {
  NxThreadMgr* tm = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  if (tm != nullptr) (void)tm->EndCriticalSection(NxCS_NX_MGR, "NxMgr::CS");
}

// Works under the bucket map's section, not "NxMgr::CS".
int NxMgr::RegisterBucket(const NxClassId& classId, NxBucket* bucket) {
  CSChecker lock("NxMgr::Registerbucket", NxCS_BUCKET_MAP, base_);
  RememberFound(0, nullptr);
  return buckets_.Insert(classId, bucket, nullptr);
}

// Seals are drawn from the admin's object ids. On an early error the caller's seal is left as it
// was.
int NxMgr::GetNewSeal(NxSeal& seal) {
  NxMgrSection section(this);
  if (admin_ == nullptr) return ERR_NX_NO_DATABASE;
  NxObjId id;
  const int rc = admin_->GetNextSurr(id);
  if (rc < 0) return rc;
  seal.ConvertFrom(id);
  // An id that converts to the default seal counts as exhaustion; a positive rc from GetNextSurr
  // is returned as 0.
  return seal == NxSeal() ? ERR_NX_OUT_OF_OBJECT_IDENTIFIERS : 0;
}

int NxMgr::Drop(NxRef& ref, const NxObject* object, NxTransactionResource* resource,
                unsigned short force) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxMgrSection section(this);
  // The result is computed before the guard's destructor runs, so the whole drop happens inside
  // the section.
  return resource->_Drop(ref, object, force);
}

int NxMgr::ClearBufferCache(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxMgrSection section(this);
  return resource->_ClearBufferCache();
}

void NxMgr::SetReConnectingState(unsigned short on) {
  // Any nonzero value sets the bit, 2 as well as 1, and the other flags keep their state.
  flags_ = static_cast<u16>(on != 0 ? (flags_ | NxMGR_RECONNECTING) : (flags_ & ~NxMGR_RECONNECTING));
}
