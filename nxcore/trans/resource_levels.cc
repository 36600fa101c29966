// The object lists of a transaction resource and its chain of nested
// levels: batch recording, merging a committed level into its parent,
// refresh on abort, read consistency and the extents table.
#include <new>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// Only the object id is filled in and the rest stays as NxRef constructs it, so an entry is added
// and removed under the same form of reference.
NxRef RefOf(const NxObjId& id) {
  NxRef ref;
  ref.oid = id;
  return ref;
}

// The class id of the object's type handle; 0, 0 without one.
NxClassId ClassIdOf(const NxObject* object) {
  // _NxNoMetaTypeHandle stands for "no type" and is treated like a null handle.
  NxMetaTypeHandle* handle = object->_GetMetaTypeHandle();
  if (handle == nullptr || handle == &_NxNoMetaTypeHandle) return NxClassId(0, 0);
  return handle->GetDescId();
}

}  // namespace

// ---------------------------------------------------------------------------
// Level chain

NxTransactionResource* NxTransactionResource::GetLowestLevel() {
  // The levels form a single chain through nextLevel_, and the last one is the innermost. Without
  // nested levels the answer is this resource itself.
  NxTransactionResource* level = this;
  while (level->nextLevel_ != nullptr) level = level->nextLevel_;
  return level;
}

// The search starts at this resource, so the answer is null for a level that is not below it in
// the chain. Each call walks the chain, as the levels hold no link back that is used here.
NxTransactionResource* NxTransactionResource::ParentOf(NxTransactionResource* level) {
  NxTransactionResource* parent = this;
  while (parent != nullptr && parent->nextLevel_ != level) parent = parent->nextLevel_;
  return parent;
}

// The new level takes over the shadow, refresh and check-point settings and works on the same base
// and object space. It is only linked in here; beginning it is a separate step.
int NxTransactionResource::AddLevel() {
  NxTransProps props;
  props.shadow = shadow_;
  props.refreshOnAbort = refreshOnAbort_;
  props.checkPoint = checkPoint_;
  NxTransactionResource* level = NxTransaction::MakeResource(base_, &props, objectSpace_);
  if (level == nullptr) return ERR_NX_MEMORY;
  return AppendLevel(level);
}

// Once linked, the level belongs to the chain: RemoveLowestLevel deletes it.
int NxTransactionResource::AppendLevel(NxTransactionResource* level) {
  if (level == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  level->accessPatternId_ = accessPatternId_;
  // The levels share the outermost resource's storage transaction.
  level->internalTxn_ = InternalTransaction();
  // The mark 1 means borrowed. It keeps ClearInternalTransaction on the level from giving back or
  // deleting a manager that the outer resource still uses.
  level->internalTxnShared_ = 1;
  GetLowestLevel()->nextLevel_ = level;
  return 0;
}

// Folds the innermost level into the one directly above it and then deletes it. With levels A, B
// and C, a call on A moves C's lists into B and leaves A's alone. An error returns before the
// inner level is removed.
int NxTransactionResource::MergeLowestLevel() {
  NxTransactionResource* inner = GetLowestLevel();
  if (inner == this) return 0;
  NxTransactionResource* parent = ParentOf(inner);
  int rc = parent->RefreshSet()->Add(*inner->RefreshSet());
  if (rc < 0) return rc;
  // The inner level's operations come later than the parent's: each one
  // cancels what the parent recorded for the same object, so no object
  // ends up both deleted and stored.
  for (u32 i = 0; i < inner->stored_.GetCount(); ++i) {
    NxObject* object = inner->stored_.Object(i);
    // Deleted in the parent and stored again in the inner level means stored in the end, so the
    // parent's deletion is dropped.
    rc = parent->deleted_.Remove(object->GetObjId());
    if (rc < 0) return rc;
    // An object stored in both levels must keep a single entry.
    if (parent->stored_.Find(object) >= 0) continue;
    rc = parent->stored_.AppendObject(object);
    if (rc < 0) return rc;
  }
  for (u32 i = 0; i < inner->deleted_.GetCount(); ++i) {
    const NxDeletedLocalRef* ref = inner->deleted_.At(i);
    // The reverse case: stored in the parent and deleted in the inner level. The store is taken
    // out before the deletion is recorded.
    const int at = parent->stored_.Find(ref->GetObjId());
    if (at >= 0) {
      rc = parent->stored_.DeleteObject(static_cast<unsigned>(at));
      if (rc < 0) return rc;
    }
    rc = parent->deleted_.Record(*ref);  // the inner depth wins
    if (rc < 0) return rc;
  }
  return RemoveLowestLevel();
}

int NxTransactionResource::RemoveLowestLevel() {
  // This resource itself is never removed, only a level below it.
  if (nextLevel_ == nullptr) return 0;
  NxTransactionResource* inner = GetLowestLevel();
  NxTransactionResource* parent = ParentOf(inner);
  // The chain is cut before the delete, so no link is left pointing at the freed level.
  parent->nextLevel_ = nullptr;
  inner->internalTxn_ = nullptr;  // the outermost resource's, not the level's
  inner->internalTxnShared_ = 0;
  delete inner;
  return 0;
}

// ---------------------------------------------------------------------------
// Batch recording

int NxTransactionResource::StoreObject(NxObject* object) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Recording goes to the innermost level, whichever resource of the chain is called, so that
  // ending this level decides over its own objects only.
  NxTransactionResource* level = GetLowestLevel();
  // A store cancels an earlier deletion in the same level: deleting and then storing an object
  // leaves it in stored_ alone. Deletions recorded in outer levels are settled later, by
  // MergeLowestLevel.
  const int removed = level->deleted_.Remove(object->GetObjId());
  if (removed < 0) {
    // The object is noted for refresh even when recording failed, since an abort must still be
    // able to reset it in memory.
    if (level->refreshOnAbort_ != 0) level->RefreshOnAbort(object);
    return removed;
  }
  int rc = 0;
  // Storing the same object twice keeps one entry.
  if (level->stored_.Find(object) < 0) rc = level->stored_.AppendObject(object);
  if (level->refreshOnAbort_ != 0) level->RefreshOnAbort(object);
  return rc < 0 ? rc : 0;
}

// The common path of both DeleteObject forms and the mirror of StoreObject: an earlier store in
// the same level is withdrawn before the deletion is recorded. Besides 0 and errors, callers can
// get WRN_NX_CHECKPOINT_COMMITTED when this deletion set off a check point.
int NxTransactionResource::RecordDeletion(const NxObjId& id, const NxClassId& classId,
                                          NxDepthMode depth) {
  NxTransactionResource* level = GetLowestLevel();
  const int at = level->stored_.Find(id);
  if (at >= 0) {
    const int rc = level->stored_.DeleteObject(static_cast<unsigned>(at));
    if (rc < 0) return rc;
  }
  NxDeletedLocalRef ref;
  ref = id;
  ref.classNumber = classId.classNumber;
  ref.version = classId.version;
  ref.depth = static_cast<u32>(depth);
  const int rc = level->deleted_.Record(ref);
  if (rc < 0) return rc;
  // A check point that fails is the deletion's failure too.
  return IncrementObjectCount();
}

int NxTransactionResource::DeleteObject(const NxRef& ref, NxDepthMode depth) {
  // The class id is taken from the reference as the caller filled it in, without a lookup.
  return RecordDeletion(ref.oid, ref.clid, depth);
}

int NxTransactionResource::DeleteObject(NxObject* object, NxDepthMode depth) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // An object without a type handle is recorded under class id 0, 0 rather than refused.
  return RecordDeletion(object->GetObjId(), ClassIdOf(object), depth);
}

int NxTransactionResource::DeleteODMGObject(NxObject* object, unsigned short withRef) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* level = GetLowestLevel();
  const int at = level->stored_.Find(object);
  if (at >= 0) {
    const int rc = level->stored_.DeleteObject(static_cast<unsigned>(at));
    if (rc < 0) return rc;
  }
  // Without withRef the call only withdraws a pending store and records no deletion.
  if (withRef == 0) return 0;
  NxClassId classId;
  {
    if (objectSpace_ == nullptr) return ERR_NX_NO_OBJDESC;
    // The tuple belongs to the object space and is read under its guard; the class id is copied
    // out so that nothing points into the space once the block ends.
    NxMTObjGuard guard(objectSpace_);
    NxPtr2SurrTuple* tuple = nullptr;
    int pos = -1;
    (void)objectSpace_->nts_IsInList(object->GetObjId(), tuple, pos, nullptr);
    if (tuple == nullptr || tuple->desc.GetDescId().IsNull()) return ERR_NX_NO_OBJDESC;
    classId = tuple->desc.GetDescId();
  }
  // A deletion already recorded stays as it is, so a deep one is not turned into a flat one here.
  if (level->deleted_.Find(object->GetObjId()) >= 0) return 0;
  NxDeletedLocalRef ref;
  ref = object->GetObjId();
  ref.classNumber = classId.classNumber;
  ref.version = classId.version;
  ref.depth = NxFLAT;
  return level->deleted_.Record(ref);
}

NxDeletedRefSortList* NxTransactionResource::GetDeletedObjects() {
  // Gives the innermost level's own list, not a copy, so it must not be used after that level is
  // merged or removed.
  return &GetLowestLevel()->deleted_;
}

int NxTransactionResource::ClearDeletedObjects() {
  (void)deleted_.Clear();
  return 0;
}

int NxTransactionResource::ClearStoredObjects(NxTransactionResource* txn,
                                              unsigned short withConsistent) {
  // With nothing to clear, no storage transaction is opened. Waiting read-consistent objects count
  // only if the caller asked for them.
  if (stored_.GetCount() == 0 && (withConsistent == 0 || GetNumReadConsistentObjects() == 0)) {
    return 0;
  }
  TransactionManager* storage = nullptr;
  NxTransactionResource* context = txn != nullptr ? txn : this;
  // On a client base the clearing runs inside one storage transaction, so its steps are bracketed
  // by a single Begin and Commit. Other bases clear without one.
  if (base_ != nullptr && base_->GetCommMode() == NxCM_CLIENT) {
    storage = InternalTransaction();
    if (storage != nullptr) {
      const int begun = storage->Begin(context, 0, 1);
      // Nothing has been cleared at this point, so the lists are still complete.
      if (begun < 0) return begun;
    }
  }
  int rc = stored_.ClearObjects();
  if (withConsistent != 0) {
    const int cleared = _ClearConsistentObjects(base_);
    if (rc == 0 && cleared < 0) rc = cleared;
  }
  if (storage != nullptr) {
    // The commit is made even after a failed clearing, so that the Begin above does not stay open.
    // Its own failure is reported only if nothing failed before.
    const int committed = storage->Commit(context, 0, 1);
    if (rc == 0 && committed < 0) rc = committed;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Refresh on abort

NxUniqueRefs* NxTransactionResource::RefreshSet() {
  // Created on first use; null comes back when memory runs out.
  if (refreshSet_ == nullptr) refreshSet_ = new (std::nothrow) NxUniqueRefs();
  return refreshSet_;
}

void NxTransactionResource::RefreshOnAbort(NxObject* object) {
  if (object == nullptr || RefreshSet() == nullptr) return;
  (void)refreshSet_->Add(RefOf(object->GetObjId()));  // present already: nothing to add
}

void NxTransactionResource::DontRefresh(const NxRef& ref) {
  if (refreshSet_ != nullptr) (void)refreshSet_->Remove(RefOf(ref.oid));
}

// Takes the object out of the refresh sets of this level and the ones below it. The stored_ lists
// are not touched.
int NxTransactionResource::ClearStoredObject(NxObject* object) {
  if (object == nullptr) return 0;
  for (NxTransactionResource* level = this; level != nullptr; level = level->nextLevel_) {
    if (level->refreshSet_ != nullptr) (void)level->refreshSet_->Remove(RefOf(object->GetObjId()));
  }
  return 0;
}

int NxTransactionResource::ClearRefreshObjects() {
  if (refreshSet_ != nullptr) refreshSet_->Clear();
  return 0;
}

u32 NxTransactionResource::GetNumRefreshObjects() const {
  return refreshSet_ != nullptr ? refreshSet_->GetNum() : 0;
}

// Reloads the recorded objects that are still in memory, each framed by PreRefreshOnAbort and
// PostRefreshOnAbort. The set is left filled; ClearRefreshObjects empties it.
int NxTransactionResource::RefreshObjects(NxTransactionResource* txn) {
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager != nullptr && manager->IsReConnectActive()) return 0;
  if (refreshSet_ == nullptr || refreshSet_->GetNum() == 0 || objectSpace_ == nullptr) return 0;
  // The manager's section is entered before the object space's, and both are left in reverse
  // order. Keep this order, as swapping it in one place could lead to a deadlock.
  if (manager != nullptr) manager->BeginCriticalSection();
  objectSpace_->BeginCriticalSection();
  // Every object is refreshed; the first failure is the result.
  int first = 0;
  NxHashIterator it;
  NxRef ref;
  for (NxHashEntry* e = refreshSet_->FirstUREntry(it); NxUniqueRefs::GetRef(e, ref) == 0;
       e = refreshSet_->NextUREntry(it)) {
    NxPtr2SurrTuple* tuple = nullptr;
    int pos = -1;
    (void)objectSpace_->nts_IsInList(ref.oid, tuple, pos, nullptr);
    // An object no longer in memory has no state to reset.
    if (tuple == nullptr || tuple->object == nullptr) continue;
    NxObject* object = tuple->object;
    NxMetaType* type = tuple->desc.GetClassPtr();
    // The tuple's description comes first; the object's own type serves only when that has no
    // class.
    if (type == nullptr) type = object->GetMetaType();
    if (type == nullptr) continue;
    void* cookie = nullptr;
    int r = object->PreRefreshOnAbort(&cookie);
    // The object asked to be left out, so it is neither reloaded nor given its PostRefreshOnAbort
    // call.
    if (r == WRN_NX_SKIP_THIS) continue;
    if (r >= 0) {
      // Stands as the result when there is no manager to load through.
      int loaded = ERR_NX_NO_DATABASE;
      if (manager != nullptr) {
        NxPtr2SurrTuple* entry = tuple;
        NxObject* reloaded = object;  // an object given asks for its refresh
        loaded = manager->GetObject(txn != nullptr ? txn : this, reloaded, entry,
                                    type->cast2NxMetaPersClass(), ref, base_, NxNIL_LOCKSPEC,
                                    const_cast<NxWatchSpec*>(NxNIL_WATCHSPEC), NxMGR_LOAD_REFRESH,
                                    0, nullptr, nullptr, nullptr, nullptr, 0);
      }
      // A warning from PreRefreshOnAbort outlives a successful load, but a failed load replaces
      // it. With r at 3 and loaded at 0 the result stays 3; with loaded at -5 it becomes -5.
      if (loaded < 0 || r == 0) r = loaded;
    }
    // Called after a failure too, so the object can release what it put into cookie and learn the
    // outcome.
    object->PostRefreshOnAbort(r, cookie);
    if (r < 0 && first == 0) first = r;
  }
  objectSpace_->EndCriticalSection();
  if (manager != nullptr) manager->EndCriticalSection();
  return first;
}

// ---------------------------------------------------------------------------
// Read consistency

int NxTransactionResource::AddReadConsistentObject(const NxObject* object) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The nts_ form below takes no lock; its callers must already hold this resource's guard.
  NxMTObjGuard guard(this);
  return nts_AddReadConsistentObject(object->GetObjId());
}

int NxTransactionResource::nts_AddReadConsistentObject(const NxObjId& id) {
  if (readConsistent_ == nullptr) readConsistent_ = new (std::nothrow) NxUniqueRefs();
  if (readConsistent_ == nullptr) return ERR_NX_MEMORY;
  const int rc = readConsistent_->Add(RefOf(id));
  // ERR_NX_RANGE means the id is in the set already, which is no error here.
  return rc == ERR_NX_RANGE ? 0 : rc;
}

u32 NxTransactionResource::GetNumReadConsistentObjects() const {
  return readConsistent_ != nullptr ? readConsistent_->GetNum() : 0;
}

int NxTransactionResource::_ClearConsistentObjects(NxBase* base) {
  if (readConsistent_ == nullptr || readConsistent_->GetNum() == 0) return 0;
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  int first = 0;
  NxHashIterator it;
  NxRef ref;
  for (NxHashEntry* e = readConsistent_->FirstUREntry(it); NxUniqueRefs::GetRef(e, ref) == 0;
       e = readConsistent_->NextUREntry(it)) {
    NxObject* object = nullptr;
    // Only objects found in memory are forgotten; without a manager none can be found, and the set
    // is simply emptied.
    if (manager == nullptr || manager->FindObjectIfInMemory(this, ref.oid, 0, object) == 0) {
      continue;
    }
    const int rc = object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0 && first == 0) first = rc;
  }
  // The set is emptied even if a Forget failed, so a failed object is not tried again; the first
  // error is the result.
  readConsistent_->Clear();
  return first;
}

// ---------------------------------------------------------------------------
// Extents

int NxTransactionResource::AddAllSet(NxAllSet* set, unsigned short ignoreDuplicate) {
  if (extents_ == nullptr) extents_ = new (std::nothrow) NxAllSetHashTable();
  if (extents_ == nullptr) return ERR_NX_MEMORY;
  const int rc = extents_->AddAllSet(set);
  // A set entered twice gives ERR_NX_RANGE, which becomes 0 only if the caller allows duplicates.
  // Other errors pass through.
  return rc == ERR_NX_RANGE && ignoreDuplicate != 0 ? 0 : rc;
}

int NxTransactionResource::RemoveAllSet(NxAllSet* set) {
  // Without a table no extent was ever added, so there is nothing to remove.
  return extents_ != nullptr ? extents_->RemoveAllSet(set) : 0;
}

int NxTransactionResource::InvalidateObjregidsOfBucketCrus() {
  return extents_ != nullptr ? extents_->InvalidateObjregidsOfBucketCrus() : 0;
}
