// NxObject's operations that reach the database: assignment, store,
// delete, refresh, locks and watches, the last Forget, and the queries of
// the administration. Each makes the object's transaction current for the
// call, takes the base's locks in the order mutex, object manager's
// section, object's section, and hands the work to the object manager.
#include <optional>

#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

using nxdbapi::CurrentTransactionScope;
using nxdbapi::InEffect;
using nxdbapi::KeyedSection;
using nxdbapi::ReleaseGuard;

namespace {

// The transaction model flag that asks for read consistency.
constexpr u32 kReadConsistentModel = 0x10000u;

// Whether a transaction argument fits the process's transaction behaviour:
// by base and by thread take none (by thread only with a current
// transaction), by object takes one.

// Copies the effective watch into `local` and makes the object its origin
// when none is set: the watch to hand on (null for none) and whether the
// origin was filled in.
const NxWatchSpec* PrepareWatch(const NxObject* object, const NxWatchSpec* watch, NxWatchSpec& local,
                                int& originSet) {
  originSet = 0;
  if (watch == nullptr) return nullptr;
  local = *watch;
  if (local.originid.IsInvalidOriginId()) {
    (void)object->GetID(local.originid);
    originSet = 1;
  }
  return &local;
}

// Adds the object to the resource's read-consistent set, which holds one
// link on it until the transaction ends; an object already there keeps
// the one link it has.
int HoldReadConsistent(NxTransactionResource* resource, NxObject* object) {
  const u32 before = resource->GetNumReadConsistentObjects();
  const int added = resource->AddReadConsistentObject(object);
  if (added < 0) return added;
  if (resource->GetNumReadConsistentObjects() > before) (void)object->_Remember();
  return 0;
}

// What a store or delete works with: the object's transaction made current
// for the step, the base's current resource and the effective lock and
// watch, which a batch resource refuses.
struct WriteStep {
  WriteStep(const NxObject* object, NxBase* base, const NxLockSpec* givenLock,
            const NxWatchSpec* givenWatch)
      : current(base, object->GetTransaction()) {
    rc = current.rc;
    if (rc < 0) return;
    resource = base->CurrentTransactionResource();
    if (resource == nullptr) {
      rc = ERR_NX_TRANSACTION_NO_RESOURCE;
      return;
    }
    lock = resource->EvalLock(givenLock);
    watch = resource->EvalWatch(givenWatch);
    if ((lock != nullptr || watch != nullptr) &&
        (resource->IsShadow() == 0 || resource->IsInBatchMode() != 0)) {
      rc = ERR_NX_BATCH_TRANS_NOT_ALLOWED;
    }
  }

  CurrentTransactionScope current;
  int rc = 0;
  NxTransactionResource* resource = nullptr;
  const NxLockSpec* lock = nullptr;
  const NxWatchSpec* watch = nullptr;
};

}  // namespace

// ---- Assignment -----------------------------------------------------------

int NxObject::Assign(NxBase* base, NxTransaction* transaction) {
  if (!nxdbapi::FitsBehaviour(transaction) &&
      NxClassDict::IsMetaClassId(GetClassIdentifier().GetLocalClassId().classNumber) == 0) {
    return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  }
  return _Assign(base, transaction, nullptr);
}

int NxObject::AssignWithObjectId(const NxObjId& id, NxBase* base, NxTransaction* transaction) {
  if (!nxdbapi::FitsBehaviour(transaction) &&
      NxClassDict::IsMetaClassId(GetClassIdentifier().GetLocalClassId().classNumber) == 0) {
    return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  }
  return _Assign(base, transaction, &id);
}

int NxObject::_Assign(NxBase* base, NxTransaction* transaction, const NxObjId* id) {
  {
    // Another thread may be assigning the object: read id and binding in
    // the object's section.
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::_Assign");
    if (id != nullptr && !oid.IsNull()) return ERR_NX_ALREADY_ASSIGNED;
    const bool bound = GetTransactionResource() != nullptr;
    if (base == nullptr) return bound ? ERR_NX_ALREADY_ASSIGNED : ERR_NX_NOT_ASSIGNED;
    if (bound) return ERR_NX_ALREADY_ASSIGNED;
  }
  CurrentTransactionScope current(base, transaction);
  if (current.rc < 0) return current.rc;
  MTXChecker mutex("NxObject::_Assign", NxMTX_SHARED, base);
  if (base->GetState() != NxOPENED) return ERR_NX_NOT_OPENED;
  // Every assignment holds the manager's section from its check of the
  // binding to the setting of binding and id, so two threads assigning one
  // object cannot both register it, and the loser never touches the
  // winner's id.
  CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, base);
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NOT_ASSIGNED;
  NxMgr* manager = base->GetNxMgr();
  if (base->GetAdmin() == nullptr || manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  {
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::_Assign");
    if (GetTransactionResource() != nullptr || (id != nullptr && !oid.IsNull())) {
      return ERR_NX_ALREADY_ASSIGNED;
    }
    if (id != nullptr) oid = *id;
  }
  NxPtr2SurrTuple* tuple = nullptr;
  const int registered = manager->Register(resource, this, tuple);
  if (registered < 0 || tuple == nullptr || tuple->oid.IsNull()) {
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::_Assign");
    if (id != nullptr) oid.SetNull();
    if (registered < 0) return registered;
    const int last = base->GetLastBaseError(1);
    return last < 0 ? last : ERR_NX_NOT_ASSIGNED;
  }
  KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::_Assign");
  if (GetTransactionResource() != nullptr) {
    // Bound meanwhile without the manager (SetBase): the registration goes.
    section.Leave();
    NxRef ref;
    ref.oid = tuple->oid;
    ref.clid = GetClassIdentifier().GetLocalClassId();
    (void)resource->_Drop(ref, this, 0);
    return ERR_NX_ALREADY_ASSIGNED;
  }
  // The id before the binding: a thread that finds the object through
  // the object space and sees its binding sees its id too.
  metaTypeHandle = nullptr;
  oid = tuple->oid;
  binding = resource;
  return registered;
}

int NxObject::UnAssign() {
  NxBase* base = GetBase();
  if (base == nullptr) return 0;
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  MTXChecker mutex("NxObject::UnAssign", NxMTX_SHARED, base);
  CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, base);
  NxTransactionResource* resource = GetTransactionResource();
  NxRef ref;
  {
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::UnAssign");
    ref.oid = oid;
    ref.clid = NxClassId(0, 0);
    binding = nullptr;
    oid.SetNull();
    oid.B = 0;
    metaTypeHandle = nullptr;
  }
  if (resource != nullptr) (void)resource->_Drop(ref, this, 0);  // the object is transient now
  return 0;
}

NxBase* NxObject::SetBase(NxBase* base) {
  NxBase* own = GetBase();
  if (own != nullptr || base == nullptr) return own;
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (resource == nullptr) return nullptr;
  KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::SetBase");
  if (GetTransactionResource() == nullptr) binding = resource;
  return GetBase();
}

int NxObject::MarkModified() {
  NxTransactionResource* resource = GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  return resource->StoreObject(this);
}

// ---- Link count -----------------------------------------------------------

int NxObject::Forget(const NxLockSpec* lock, const NxWatchSpec* watch) {
  const int r = PreForget(lock, watch);
  if (r == WRN_NX_SKIP_THIS) return 0;
  if (r < 0) return r;
  NxBase* base = GetBase();
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  // The resource and what it reaches are read while the release counts
  // as under way, which a close on another thread waits for.
  ReleaseGuard guard(base, "NxObject::Forget");
  NxTransactionResource* resource = nullptr;
  bool stored = false;
  bool releases = false;
  // The binding as it stands: after a close, none.
  auto readBinding = [&] {
    base = GetBase();
    resource = GetTransactionResource();
    stored = base != nullptr && !oid.IsNull();
    const NxLockSpec* effectiveLock = nullptr;
    const NxWatchSpec* effectiveWatch = nullptr;
    if (base != nullptr && resource != nullptr) {
      effectiveLock = resource->EvalLock(lock);
      effectiveWatch = resource->EvalWatch(watch);
    }
    releases = stored && (effectiveLock != nullptr || effectiveWatch != nullptr);
  };
  readBinding();

  // The count changes by compare-and-exchange as well, so that it stays
  // exact where the configuration leaves the object's section a dummy.
  // A last link (the common forget of a loaded object) goes the full way
  // below, which counts whatever the word holds by then: the section here
  // serves only a count that stays above zero.
  if (!releases && (stateWord.load(std::memory_order_acquire) & NxOBJ_MAX_LINKCOUNT) > 1) {
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::Forget");
    u32 word = stateWord.load(std::memory_order_acquire);
    while ((word & NxOBJ_MAX_LINKCOUNT) > 1) {
      if (stateWord.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) {
        return static_cast<int>((word & NxOBJ_MAX_LINKCOUNT) - 1);
      }
    }
  }

  // The last link of a stored object of a local database, released
  // without a lock or watch in a resource that takes none implicitly, and
  // without a registered callback, is dropped as the destructor drops an
  // object: without the database's reader lock. What it changes has
  // sections of its own (the object's, the resource's object space, the
  // registry's and the descriptor's), and a registration is counted, so a
  // load of the object again meanwhile is not undone. Queued behind the
  // writers announced on the lock, such a forget slept for their holds,
  // most of a committing thread's time between its commits.
  const bool lockFree = stored && !releases && resource != nullptr &&
                        base->GetCommMode() == NxCM_LOCAL && base->IsDictionary() == 0 &&
                        resource->GetImplicitLock() == nullptr &&
                        resource->GetImplicitWatch() == nullptr && IsRegistered() == 0;
  // Any other forget holds the reader lock, and what was read before it is
  // read again under it.
  if (!lockFree && guard.TakeReader()) readBinding();
  guard.EnterManagerSection();
  u32 count = 0;
  {
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::Forget");
    u32 word = stateWord.load(std::memory_order_acquire);
    do {
      if ((word & NxOBJ_MAX_LINKCOUNT) == 0) return -1;
    } while (!stateWord.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel));
    count = (word & NxOBJ_MAX_LINKCOUNT) - 1;
  }
  int error = 0;
  NxCollectList* collect = nullptr;
  if (stored && !lockFree) {
    if (count == 0 && resource != nullptr) {
      collect = resource->GetCollectList(nullptr, 0);
      if (collect != nullptr) (void)collect->StartCollect();
    }
    if (releases) {
      const int unlocked = Unlock(lock, watch);
      if (unlocked < 0) error = unlocked;
    }
  }
  if (count == 0) {
    (void)DeActivate();
    NxTransactionResource* owner = stored ? resource : nullptr;
    (void)ForgetCallback(base != nullptr && base->IsDictionary() != 0 ? nullptr : owner);
    if (owner != nullptr && base->GetState() == NxOPENED) {
      // Dropped here, inside this call's transaction scope and sections,
      // rather than again by the destructor: the database forgets the
      // object and its resource's object space loses it in one step.
      NxRef ref;
      ref.oid = oid;
      (void)owner->_Drop(ref, this, 0);  // the object goes whatever the resource answers
      dropped = true;
    } else if (owner != nullptr && owner->GetObjectSpace() != nullptr) {
      (void)owner->GetObjectSpace()->UnRegister(oid, this);
    }
    delete this;
  }
  // The outermost end sends what the bracket gathered and hands the list
  // back to the resource.
  if (collect != nullptr) (void)collect->EndCollect(1);
  return error < 0 ? error : static_cast<int>(count);
}

// ---- Store and delete -----------------------------------------------------

int NxObject::_Store(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  WriteStep step(this, base, lock, watch);
  if (step.rc < 0) return step.rc;
  NxTransactionResource* resource = step.resource;
  lock = step.lock;
  watch = step.watch;
  ShareExclusiveChecker checker("NxObject::_Store", base, resource, 0, 1);
  if (base->GetState() != NxOPENED) return ERR_NX_NOT_OPENED;
  if (resource->GetLevel() > 0) {
    int rc = MarkModified();
    if (rc == 0) rc = resource->IncrementObjectCount();
    if (rc == 0) return depth != NxFLAT ? WRN_NX_OBJECT_STORED_FLAT : 0;
    if (rc != WRN_NX_SHADOW_TRANSACTION_USED) return rc;
  }
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxWatchSpec local;
  int originSet = 0;
  const NxWatchSpec* handed = PrepareWatch(this, watch, local, originSet);
  return manager->Store(resource, this, depth, lock, handed, originSet);
}

int NxObject::_Delete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxBase* base = GetBase();
  if (base == nullptr || oid.IsNull()) return ERR_NX_NOT_ASSIGNED;
  WriteStep step(this, base, lock, watch);
  if (step.rc < 0) return step.rc;
  NxTransactionResource* resource = step.resource;
  lock = step.lock;
  watch = step.watch;
  ShareExclusiveChecker checker("NxObject::_Delete", base, resource, 0, 1);
  int result = 0;
  if (resource->GetLevel() > 0) {
    const bool deep = NxRoot_batchTxnDeepDelete != 0;
    result = resource->DeleteObject(this, deep ? depth : NxFLAT);
    if (result == 0) {
      if (depth != NxFLAT && !deep) result = WRN_NX_OBJECT_DELETED_FLAT;
      if ((resource->GetModelFlags() & kReadConsistentModel) != 0) {
        (void)HoldReadConsistent(resource, this);
      }
    }
    if (result != WRN_NX_SHADOW_TRANSACTION_USED) return result;
  }
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxWatchSpec local;
  int originSet = 0;
  const NxWatchSpec* handed = PrepareWatch(this, watch, local, originSet);
  const int rc = manager->Delete(resource, this, depth, lock, handed, originSet);
  if (rc >= 0) {
    KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::_Delete");
    oid.B = 0;
  }
  return rc;
}

// ---- Refresh, locks and watches ---------------------------------------------

int NxObject::_Refresh(const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  lock = resource->EvalLock(lock);
  watch = resource->EvalWatch(watch);
  MTXChecker mutex("NxObject::_Refresh", NxMTX_SHARED, base);
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxRef ref;
  (void)GetRef(ref);
  ref.D = 0;
  return manager->Refresh(resource, ref, lock, watch);
}

// The lock and watch step of an object: `unlock` releases what the other
// takes, holding the manager's section around the call.
static int LockWatchStep(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch, bool unlock) {
  NxBase* base = object->GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  MTXChecker mutex(unlock ? "NxObject::_UnlockWatch" : "NxObject::_LockWatch", NxMTX_SHARED, base);
  CurrentTransactionScope current(base, object->GetTransaction());
  if (current.rc < 0) return current.rc;
  NxTransactionResource* resource = object->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_NOT_ASSIGNED;
  lock = resource->EvalLock(lock);
  watch = resource->EvalWatch(watch);
  NxWatchSpec local;
  int originSet = 0;
  const NxWatchSpec* handed = PrepareWatch(object, watch, local, originSet);
  // A watch without its own callback calls this object back.
  if (originSet != 0 && !local.target.IsSet()) local.target.Set(object);
  if (lock == nullptr && handed == nullptr) return 0;
  NxMgr* manager = base->GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxRef ref;
  (void)object->GetRef(ref);
  ref.D = 0;
  if (!unlock) return manager->LockWatch(ref, lock, handed, resource, originSet);
  CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, base);
  return manager->UnLockWatch(ref, lock, handed, resource, originSet);
}

int NxObject::_LockWatch(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return LockWatchStep(this, lock, watch, false);
}

int NxObject::_UnlockWatch(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return LockWatchStep(this, lock, watch, true);
}

// ---- Member indexes ---------------------------------------------------------

// The member indexes of single objects come with the executable
// collections; until then they change nothing.
int NxObject::_IndexMember(const NxString&, const NxParameterSet*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::_UnIndexMember(const NxString&, const NxParameterSet*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}

// ---- Queries ------------------------------------------------------------------

int NxObject::Load() {
  NxTransactionResource* resource = GetTransactionResource();
  if (resource == nullptr) return ERR_NX_NOT_ASSIGNED;
  return resource->Load(this);
}

int NxObject::MakeReadConsistent() {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  MTXChecker mutex("NxObject::MakeReadConsistent", NxMTX_SHARED, base);
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  NxTransaction* transaction = GetTransaction();
  if (transaction == nullptr || transaction->GetLevel() == 0) {
    return ERR_NX_INCOMPATIBLE_TRANSACTION;
  }
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  const int added = HoldReadConsistent(resource, this);
  return added < 0 ? added : 0;
}

int NxObject::IsStored() const {
  NxBase* base = GetBase();
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin == nullptr) return 0;
  MTXChecker mutex("NxObject::IsStored", NxMTX_SHARED, base);
  NxRef ref;
  (void)GetRef(ref);
  ref.D = 0;
  return admin->IsStored(GetTransactionResource(), ref);
}

int NxObject::GetObjectInfo(NxObjectState& state) const {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_ASSIGNED;
  MTXChecker mutex("NxObject::GetObjectInfo", NxMTX_SHARED, base);
  NxRef ref;
  (void)GetRef(ref);
  ref.D = 0;
  return admin->GetObjectInfo(ref, state);
}
