// The shadow form of a transaction resource: stores and deletes go into
// the update operations and the transaction's index services, and the
// outermost commit writes them in one storage transaction. A batch level
// opened inside a shadow resource collects like a batch resource.
#include <new>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxcollectlist.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxevent.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxtransaction.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxsyslog.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxtransindexservices.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/trans/txn_settings.h"
#include "nxcore/trans/writer_upgrade.h"

namespace {

constexpr u32 kUpdateOpEntries = 100;
constexpr u32 kIndexServiceEntries = 2;
// The point the commit reports to the process's test semaphore before a
// server base's storage commit.
constexpr int kQaPointBeforeStorageCommit = 3;

bool IsClient(const NxBase* base) { return base != nullptr && base->GetCommMode() == NxCM_CLIENT; }

bool IsOptimistic(const NxTransactionResource* resource) {
  return (resource->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) != 0;
}

NxLocalAdmin* LocalAdminOf(const NxBase* base) {
  return base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr;
}

}  // namespace

NxShadowTransaction::NxShadowTransaction(NxBase* base, NxObjectSpace* space)
    : NxTransactionResource(base, space) {
  shadow_ = 1;
  refreshOnAbort_ = 0;
  checkPoint_ = 0;
  if (IsClient(base)) return;
  updateOps_ = new (std::nothrow) NxUpdateOpList(kUpdateOpEntries);
  indexServices_ = new (std::nothrow) NxTransIndexServiceList(kIndexServiceEntries);
}

NxShadowTransaction::~NxShadowTransaction() {
  (void)Clean();  // the resource goes whatever its descriptors answer
  delete updateOps_;
  updateOps_ = nullptr;
  delete indexServices_;
  indexServices_ = nullptr;
}

int NxShadowTransaction::StoreObject(NxObject* object) {
  if (IsInBatchMode() != 0) return NxTransactionResource::StoreObject(object);
  if (refreshOnAbort_ != 0) GetLowestLevel()->RefreshOnAbort(object);
  return WRN_NX_SHADOW_TRANSACTION_USED;
}

int NxShadowTransaction::DeleteObject(NxObject* object, NxDepthMode depth) {
  if (IsInBatchMode() != 0) return NxTransactionResource::DeleteObject(object, depth);
  return WRN_NX_SHADOW_TRANSACTION_USED;
}

int NxShadowTransaction::DeleteObject(const NxRef& ref, NxDepthMode depth) {
  if (IsInBatchMode() != 0) return NxTransactionResource::DeleteObject(ref, depth);
  return WRN_NX_SHADOW_TRANSACTION_USED;
}

int NxShadowTransaction::Clean() {
  if (base_ == nullptr || IsClient(base_) || owner_ == nullptr || base_->GetAdmin() == nullptr) {
    return 0;
  }
  MTXChecker reader("NxShadowTransaction::Clean", 0, base_);
  if (indexServices_ != nullptr) (void)indexServices_->Clean(this);  // each service is cleaned
  return ClearObjMgr(base_);
}

void* NxShadowTransaction::GetUpdateCache() { return updateOps_; }

void* NxShadowTransaction::GetTransIndexServices() { return indexServices_; }

int NxShadowTransaction::RegisterIndexService(NxIndexService* service) {
  return indexServices_ != nullptr ? indexServices_->Register(service) : 0;
}

int NxShadowTransaction::DeregisterIndexService(NxIndexService* service) {
  return indexServices_ != nullptr ? indexServices_->Deregister(service) : 0;
}

int NxShadowTransaction::_Begin() {
  if (base_ == nullptr) return ERR_NX_NO_DATABASE;
  if (batchMode_ == NxTR_BATCH_OPEN) return ERR_NX_NESTED_TRANS_NOT_ALLOWED;
  if (refreshOnAbort_ != 0 && level_ >= 1) {
    const int rc = AddLevel();
    if (rc < 0) return rc;
  }
  const bool batchLevel = batchMode_ == NxTR_BATCH_ENABLED;
  if (batchLevel) batchMode_ = NxTR_BATCH_OPEN;
  if (IsClient(base_) && !batchLevel) return BeginAtServer();
  return ++level_;
}

// Client bases: the level opens at the server, which answers the new
// level. A refused begin leaves the level as it was.
int NxShadowTransaction::BeginAtServer() {
  NxBaseConnection* connection = base_->GetBaseConnection();
  if (connection == nullptr) return ERR_NXC_DISCONNECT;
  int level = level_;
  const int rc = connection->BeginTransaction(this, level);
  if (rc < 0) return rc;
  level_ = level;
  return level_;
}

// Client bases: the read-consistent objects are forgotten in one
// exchange with the server when the outermost level ends.
void NxShadowTransaction::ForgetConsistentAtServer() {
  NxCollectList* list = GetCollectList(nullptr, 1);
  if (list != nullptr) (void)list->StartCollect();  // whether one was open does not matter
  (void)_ClearConsistentObjects(base_);             // forgets what it can
  if (list != nullptr) (void)list->EndCollect(1);   // the level's result is reported
}

// Client bases: the client's records follow the server's answer for the
// level that ended.
void NxShadowTransaction::EndLevelOnClient(bool committed) {
  NxBufferCollection* buffers = GetBufferCollection();
  if (buffers == nullptr) return;
  NxMgr* manager = base_->GetNxMgr();
  if (manager != nullptr) manager->BeginCriticalSection();
  // Each record is moved or dropped; the server's answer is the result.
  (void)(committed ? buffers->CommitOnClient(level_) : buffers->AbortOnClient(level_));
  if (manager != nullptr) manager->EndCriticalSection();
}

int NxShadowTransaction::CommitAtServer() {
  NxBaseConnection* connection = base_->GetBaseConnection();
  const int rc = connection != nullptr ? connection->CommitTransaction(this) : ERR_NXC_DISCONNECT;
  if (level_ == 1) ForgetConsistentAtServer();
  --level_;
  EndLevelOnClient(rc >= 0);
  return rc;
}

int NxShadowTransaction::AbortAtServer() {
  NxBaseConnection* connection = base_->GetBaseConnection();
  const int rc = connection != nullptr ? connection->AbortTransaction(this) : ERR_NXC_DISCONNECT;
  if (level_ == 1) ForgetConsistentAtServer();
  if (rc < 0) {
    --level_;
    return rc;
  }
  level_ = rc;
  EndLevelOnClient(false);
  return rc;
}

int NxShadowTransaction::_Prepare2Commit() { return 0; }

int NxShadowTransaction::_CheckPoint() {
  const int committed = _Commit();
  if (committed < 0) return committed;
  return _Begin();
}

void NxShadowTransaction::FinishLevel(NxTransactionResource* level, int result, bool aborted) {
  if (refreshOnAbort_ == 0) return;
  const bool refresh = aborted ? (owner_ == nullptr ||
                                  (owner_->GetFlags() & NX_TX_PROP_IS_IMPL_NEST) == 0)
                               : result < 0;
  if (refresh) (void)level->RefreshObjects(this);  // each object is tried; the level goes on
  if (level_ == 0) {
    (void)level->ClearRefreshObjects();  // always 0
  } else if (aborted || result < 0) {
    (void)RemoveLowestLevel();  // always 0
  } else {
    (void)MergeLowestLevel();  // a failed merge keeps the level's own lists
  }
}

int NxShadowTransaction::_Commit() {
  if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  if (base_ == nullptr) return ERR_NX_NO_DATABASE;
  NxTransactionResource* level = GetLowestLevel();
  int result;
  if (batchMode_ == NxTR_BATCH_OPEN) {
    --level_;
    result = NxBatchLevelCommitDeletedAndStoredObjects(level, this);
    if (result == 0) result = level_;
    batchMode_ = NxTR_BATCH_OFF;
  } else if (IsClient(base_)) {
    result = CommitAtServer();
  } else {
    result = CommitShadowLevel();
  }
  FinishLevel(level, result, false);
  return result;
}

int NxShadowTransaction::CommitShadowLevel() {
  --level_;
  const bool outermost = level_ == 0;
  NxErrorDetails* details = nullptr;
  NxAdmin* admin = base_->GetAdmin();
  TransactionManager* storage = nullptr;
  bool storageBegun = false;
  bool collecting = false;
  int verified = 0;
  NxDownLevelAction action = NxDLA_COMMIT_NESTED;
  if (outermost) {
    details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
    storage = InternalTransaction();
    if (storage != nullptr) {
      // The storage begin changes what the files' readers look at (the
      // owner, the level, the queued commits it writes): on a server base
      // the other clients' readers are kept out, as at the storage commit.
      nx_trans::WriterUpgrade writer("NxShadowTransaction::_Commit", base_, this);
      const int begun = storage->Begin(this, 0, 1);
      if (begun < 0) {
        verified = base_->MapOperationalErrorCodes(begun);
      } else {
        storageBegun = true;
      }
    }
    if (verified >= 0 && admin != nullptr) collecting = admin->BeginSessionCollect() >= 0;
    if (verified >= 0 && updateOps_ != nullptr) verified = updateOps_->Verify(this, level_, details);
    if (GetNumReadConsistentObjects() > 0) {
      NxLocalAdmin* local = LocalAdminOf(base_);
      if (local != nullptr) {
        if (verified < 0 && IsOptimistic(this)) {
          // Only for the error details it adds; the verification failed.
          (void)local->VerifyReadConsistency(this, GetReadConsistentObjects());
        } else if (verified >= 0) {
          const int consistent = local->VerifyReadConsistency(this, GetReadConsistentObjects());
          if (consistent < 0) verified = consistent;
        }
      }
      (void)_ClearConsistentObjects(base_);  // the objects are forgotten either way
    }
    action = NxDLA_COMMIT;
  }
  int services = 0;
  int ops = 0;
  if (verified >= 0) {
    // The outermost write pass hands its index entries to the services,
    // which write them by key order once the pass has made them all; a new
    // object's entries made by its nested store are then completed with
    // its record, not made again, also when it is the pass's one change. A
    // reorganisation's entries are written as they come: it takes an entry
    // that is there already for done. The pass begins before the services
    // end their nested levels, so that they may keep the entries of new
    // objects for the pass to complete.
    const bool collect = outermost && indexServices_ != nullptr && updateOps_ != nullptr &&
                         updateOps_->GetNum() > 0 && !NxLocalAdmin::IsReorganisationRunning();
    if (collect) services = indexServices_->BeginCommitWrites(this);
    if (services >= 0 && indexServices_ != nullptr) services = indexServices_->Commit(this);
    if (services >= 0 && updateOps_ != nullptr) {
      ops = updateOps_->Commit(this, level_, details, action);
    }
    if (collect && services >= 0 && ops >= 0) {
      const int written = indexServices_->EndCommitWrites(this);
      if (written < 0) ops = base_->MapOperationalErrorCodes(written);
    }
  }
  int result;
  if (verified >= 0 && services >= 0 && ops >= 0) {
    if (!outermost) return ops > 0 ? ops : level_;
    if (base_->GetCommMode() == NxCM_SERVER && NxQaSemaphore::GetSemaphore() != nullptr) {
      (void)NxQaSemaphore::GetSemaphore()->Signal(kQaPointBeforeStorageCommit);  // a test's hook
    }
    nx_trans::WriterUpgrade writer("NxShadowTransaction::_Commit", base_, this);
    const int committed = storageBegun ? storage->Commit(this, 0, 1) : 0;
    if (committed < 0) {
      if (updateOps_ != nullptr) (void)updateOps_->Abort(this, level_);  // the storage error is reported
      if (collecting) (void)admin->CancelSessionCollect();
      return base_->MapOperationalErrorCodes(committed);
    }
    const int ended = collecting ? admin->EndSessionCollect() : 0;
    const int finished =
        updateOps_ != nullptr ? updateOps_->Commit(this, level_, details, NxDLA_FINISH) : 0;
    if (ended < 0) return base_->MapOperationalErrorCodes(ended);
    if (finished < 0) {
      // The data is durable and cannot be taken back: the commit stands,
      // the failure of the step after it is logged and kept as a detail.
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                                  "Transaction committed; its final update step failed: %d",
                                  finished);
      NxErrorDetails* mine = details != nullptr ? details : NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
      if (mine != nullptr) {
        NxErrorDetail* detail = new (std::nothrow) NxErrorDetail(finished, NxRef());
        if (detail != nullptr) mine->AddErrorDetail(detail);
      }
      return ops > 0 ? ops : level_;
    }
    if (ops > 0) return ops;
    if (finished > 0) return finished;
    return level_;
  }
  if (indexServices_ != nullptr) (void)indexServices_->Abort(this);  // the first failure is reported
  if (updateOps_ != nullptr) (void)updateOps_->Abort(this, level_);
  if (outermost) {
    if (storageBegun) (void)storage->Abort(this, 0, 1);
    if (collecting) (void)admin->CancelSessionCollect();
  }
  if (verified < 0) {
    result = verified;
  } else {
    result = services < 0 ? services : ops;
  }
  return result;
}

int NxShadowTransaction::CloseIndexLevel(bool commit) {
  --level_;
  if (indexServices_ == nullptr) return 0;
  if (!commit) return indexServices_->Abort(this);
  const int committed = indexServices_->Commit(this);
  // As a nested level whose services failed to commit: their entries go.
  if (committed < 0) (void)indexServices_->Abort(this);  // the commit's error is reported
  return committed;
}

int NxShadowTransaction::_Abort() {
  if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  if (base_ == nullptr) return ERR_NX_NO_DATABASE;
  NxTransactionResource* level = GetLowestLevel();
  if (batchMode_ == NxTR_BATCH_OPEN) {
    (void)level->ClearDeletedObjects();  // always 0
    (void)level->ClearStoredObjects(this, level_ == 1 ? 1 : 0);  // forgets what it can
    batchMode_ = NxTR_BATCH_OFF;
    --level_;
  } else if (IsClient(base_)) {
    const int rc = AbortAtServer();
    if (rc < 0) return rc;
  } else {
    --level_;
    if (level_ == 0) (void)_ClearConsistentObjects(base_);  // forgets what it can
    if (indexServices_ != nullptr) (void)indexServices_->Abort(this);  // every service is asked
    if (updateOps_ != nullptr) (void)updateOps_->Abort(this, level_);  // nothing is written
  }
  FinishLevel(level, level_, true);
  return level_;
}

// ---------------------------------------------------------------------------
// The batch form

NxBatchTransaction::NxBatchTransaction(NxBase* base, NxObjectSpace* space)
    : NxTransactionResource(base, space) {
  shadow_ = 0;
  refreshOnAbort_ = 0;
  checkPoint_ = 0;
  if (base != nullptr && nx_trans::DescendingStoreOrder(base->GetLogicalName().StrGet())) {
    GetStoredObjects().SetDescending();
  }
}

NxBatchTransaction::~NxBatchTransaction() { (void)Clean(); }

int NxBatchTransaction::Clean() {
  if (base_ == nullptr || IsClient(base_) || owner_ == nullptr || base_->GetAdmin() == nullptr) {
    return 0;
  }
  MTXChecker reader("NxBatchTransaction::Clean", 0, base_);
  NxLocalAdmin* local = LocalAdminOf(base_);
  if (local != nullptr) (void)local->DeleteSessionTransaction(this);  // always 0
  return ClearObjMgr(base_);
}

int NxBatchTransaction::_Begin() {
  ++level_;
  if (level_ >= 2) {
    const int rc = AddLevel();
    if (rc < 0) {
      --level_;
      return rc;
    }
  }
  return level_;
}

int NxBatchTransaction::_Prepare2Commit() { return 0; }

int NxBatchTransaction::_CheckPoint() {
  const int committed = _Commit();
  if (committed < 0) return committed;
  return _Begin();
}

int NxBatchTransaction::_Commit() {
  if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  if (level_ < 0) return 0;
  --level_;
  if (level_ == 0) {
    const int r = NxBatchLevelCommitDeletedAndStoredObjects(this, this);
    if (refreshOnAbort_ != 0) {
      if (r < 0) (void)RefreshObjects(this);  // each object is tried
      (void)ClearRefreshObjects();            // always 0
    }
    return r;
  }
  (void)MergeLowestLevel();  // a failed merge keeps the level's own lists
  return 0;
}

int NxBatchTransaction::_Abort() {
  if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  if (level_ < 0) return level_;
  --level_;
  NxTransactionResource* level = GetLowestLevel();
  (void)level->ClearDeletedObjects();                          // always 0
  (void)level->ClearStoredObjects(this, level_ == 0 ? 1 : 0);  // forgets what it can
  if (level->GetRefreshOnAbort() != 0) {
    (void)level->RefreshObjects(this);  // each object is tried
    (void)level->ClearRefreshObjects();
  }
  if (level_ == 0) return 0;
  (void)RemoveLowestLevel();  // always 0
  return level_;
}

// ---------------------------------------------------------------------------
// Writing a batch level

int NxBatchLevelCommitDeletedAndStoredObjects(NxTransactionResource* level,
                                              NxTransactionResource* txn) {
  NxDeletedRefSortList& deleted = level->GetOwnDeletedObjects();
  NxObjectSortList& stored = level->GetStoredObjects();
  if (deleted.GetCount() == 0 && level->GetNumReadConsistentObjects() == 0 &&
      stored.GetCount() == 0) {
    return 0;
  }
  NxBase* base = txn->GetBase();
  if (base == nullptr) return ERR_NX_NO_DATABASE;
  NxMgr* manager = base->GetNxMgr();
  TransactionManager* storage = txn->InternalTransaction();
  const bool client = IsClient(base);
  bool opened = false;
  bool collecting = false;
  int r = 0;
  if ((client || txn->GetLevel() == 0) && storage != nullptr) {
    const int begun = storage->Begin(txn, 0, 1);
    if (begun < 0) return begun;
    opened = true;
  }
  NxAdmin* admin = base->GetAdmin();
  if (admin != nullptr && !client) {
    // The collect belongs to the storage transaction opened here; the
    // writes of a level inside a shadow level join that level's collect.
    if (opened) collecting = admin->BeginSessionCollect() >= 0;
    if (txn->GetLevel() == 0 && level->GetNumReadConsistentObjects() > 0) {
      NxLocalAdmin* local = LocalAdminOf(base);
      if (local != nullptr) r = local->VerifyReadConsistency(txn, txn->GetReadConsistentObjects());
    }
  }
  const bool optimistic = IsOptimistic(txn);
  int warning = 0;
  if (r >= 0 || optimistic) {
    for (u32 i = 0; i < deleted.GetCount(); ++i) {
      const NxDeletedLocalRef* entry = deleted.At(i);
      NxRef ref;
      ref.oid = entry->GetObjId();
      ref.clid = NxClassId(entry->classNumber, entry->version);
      const int d = manager != nullptr
                        ? manager->Delete(txn, ref, static_cast<NxDepthMode>(entry->depth), base,
                                          NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0)
                        : ERR_NX_NO_DATABASE;
      if (d > 0 && warning == 0) warning = d;
      if (d < 0) {
        if (r >= 0) r = d;
        if (!optimistic) break;
      }
    }
  }
  (void)level->ClearDeletedObjects();  // always 0
  if (r >= 0 || optimistic) {
    for (u32 i = 0; i < stored.GetCount(); ++i) {
      const int s = manager != nullptr ? manager->Store(txn, stored.Object(i), NxFLAT,
                                                        NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0)
                                       : ERR_NX_NO_DATABASE;
      if (s > 0 && warning == 0) warning = s;
      if (s < 0) {
        if (r >= 0) r = s;
        if (!optimistic) break;
      }
    }
  }
  // A client's outermost writes take the objects read consistent along:
  // the server checks them with the writes.
  if (client && r >= 0 && admin != nullptr && txn->GetLevel() == 0 &&
      level->GetNumReadConsistentObjects() > 0) {
    r = admin->MakeReadConsistent(txn, txn->GetReadConsistentObjects());
  }
  if (opened) {
    if (r < 0) {
      (void)storage->Abort(txn, 0, 1);  // the write's error is reported
      if (collecting) (void)admin->CancelSessionCollect();
    } else {
      const int committed = storage->Commit(txn, 0, 1);
      if (committed < 0) {
        r = base->MapOperationalErrorCodes(committed);
        if (collecting) (void)admin->CancelSessionCollect();
      } else if (collecting) {
        const int ended = admin->EndSessionCollect();
        if (ended < 0) r = ended;
      }
    }
  }
  // What the objects' release answers does not change what was written.
  (void)level->ClearStoredObjects(txn, txn->GetLevel() == 0 ? 1 : 0);
  if (r < 0) return r;
  return warning != 0 ? warning : r;
}
