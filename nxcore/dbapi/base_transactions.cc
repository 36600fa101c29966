// The database handle's transactions: base-level begin, commit and abort,
// the default and current transaction, the resource list, default lock and
// watch, the last error and the exception manager.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "storage/log_sync.h"

namespace {

// Forwards a handle's transaction calls to a transaction resource, the part of a transaction that
// belongs to one base. The lookup asks pNIXO for the current transaction, falls back to the
// handle's default one, which is made on first use, and takes this base's resource from it. Begin,
// commit, abort, level and access pattern calls first test the predicate below and refuse unless
// transactions run by base; a missing pNIXO counts as by base. Default lock and watch live on the
// same resource, so they change with the current transaction. The last error uses a lookup that
// makes no default transaction.
bool ByObject() { return pNIXO != nullptr && pNIXO->transactionBehavior != NxTransactionByBase; }

}  // namespace

// ---------------------------------------------------------------------------
// Base-level transactions.

int NxBase::BeginTransaction(NxTransProps* props) {
  MTXChecker guard("NxBase::BeginTransaction", NxMTX_EXCLUSIVE, this);
  if (ByObject()) return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_NO_TRANSACTION_RUNNING;
  // Already running: this begin only adds a level, and only where the resource allows nesting.
  // Null props open it with an early return; given props must ask for shadow indexes unless
  // processIsCMS is set, and then go through the full path below.
  if (resource->GetLevel() > 0) {
    if (!resource->AllowsNestedTransactions()) return ERR_NX_NESTED_TRANS_NOT_ALLOWED;
    if (props == nullptr) {
      SetTransProps(nullptr);
      const int rc = resource->Begin();
      // The owning transaction keeps its own copy of the level, so it is brought in line after
      // each successful begin.
      if (rc >= 0 && resource->GetOwner() != nullptr) {
        resource->GetOwner()->SetLevel(resource->GetLevel());
      }
      return rc;
    }
    if (props->shadow == 0 && processIsCMS == 0) return ERR_NX_INCOMPATIBLE_TRANSACTION;
  }
  SetTransProps(props);
  // Other settings replace the resource between transactions.
  resource = CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_NO_TRANSACTION_RUNNING;
  const int rc = resource->Begin();
  // The level is open by now, even when the warning is returned. If the resource runs with
  // refreshOnAbort 1 and the props ask for 0, the begin has succeeded with 1 in force, and the
  // caller still has to commit or abort.
  if (rc >= 0 && props != nullptr) {
    if (resource->GetOwner() != nullptr) resource->GetOwner()->SetLevel(resource->GetLevel());
    // A nested level keeps the settings of the running transaction.
    if (resource->GetRefreshOnAbort() == props->refreshOnAbort &&
        resource->GetCheckPoint() == props->checkPoint) {
      return rc;
    }
    return WRN_NX_INCOMPATIBLE_NESTED_OPTIONS;
  }
  if (rc >= 0 && resource->GetOwner() != nullptr) {
    resource->GetOwner()->SetLevel(resource->GetLevel());
  }
  return rc;
}

// Shared body of commit and abort; the member pointer selects which one runs on the resource, and
// the guard name tells the two apart for the checker.
int NxBase::EndTransaction(const char* guardName, int (NxTransactionResource::*end)()) {
  MTXChecker guard(guardName, NxMTX_EXCLUSIVE, this);
  if (ByObject()) return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_NO_TRANSACTION_RUNNING;
  const int rc = (resource->*end)();
  // Done whatever rc says: after a failed end the owner must still show the level the resource
  // really has.
  if (resource->GetOwner() != nullptr) resource->GetOwner()->SetLevel(resource->GetLevel());
  return rc;
}

int NxBase::CommitTransaction() {
  // The sync of a commit deferred while other threads commit is waited for
  // here, after the handle's lock is released.
  NxDeferredLogSync deferred;
  // EndTransaction runs as the argument, so its guard is destroyed before Finish starts. Moving
  // the guard up into this method would hold the handle's mutex through the wait.
  return deferred.Finish(
      EndTransaction("NxBase::CommitTransaction", &NxTransactionResource::Commit));
}

int NxBase::AbortTransaction() {
  return EndTransaction("NxBase::AbortTransaction", &NxTransactionResource::Abort);
}

int NxBase::TransactionLevel() {
  MTXChecker guard("NxBase::TransactionLevel", NxMTX_SHARED, this);
  if (ByObject()) return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  NxTransactionResource* resource = CurrentTransactionResource();
  // Level and error share the return value: zero or more is a level, a negative value an error
  // code.
  return resource != nullptr ? resource->GetLevel() : ERR_NX_NO_TRANSACTION_RUNNING;
}

void NxBase::SetTransProps(NxTransProps* props) {
  const NxTransProps defaults;
  // Null props mean default-constructed settings, not "leave as they are": a begin without props
  // resets what an earlier begin had set.
  const NxTransProps& p = props != nullptr ? *props : defaults;
  NxTransaction* t = CurrentTransaction();
  if (t == nullptr) return;
  // A running transaction refuses all three unless it lets batch levels
  // nest: a nested level's begin asks none of them.
  if (t->GetLevel() > 0 && t->AllowBatchNesting() == 0) return;
  // The latter two refuse while the transaction runs; that is intended.
  (void)t->SetUseShadowIndexes(p.shadow);
  (void)t->SetRefreshOnAbort(p.refreshOnAbort);
  (void)t->SetCheckPoint(p.checkPoint);
}

int NxBase::ActivateAccessPattern(const NxString& name) {
  MTXChecker guard("NxBase::ActivateAccessPattern", NxMTX_SHARED, this);
  if (ByObject()) return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_NO_TRANSACTION_RUNNING;
  return resource->ActivateAccessPattern(name);
}

// ---------------------------------------------------------------------------
// Default and current transaction.

namespace {

// The default transaction's first use: one is made for the base and
// published in its slot. Threads that race to the first use each make one;
// the first to publish wins, and the others take their resource off the
// base again. Out of line: every later use finds the slot filled.
[[gnu::noinline]] NxTransaction* PublishDefaultTransaction(NxBase* base,
                                                           std::atomic<NxTransaction*>& slot) {
  auto* made = new (std::nothrow) NxTransaction(static_cast<const char*>(nullptr),
                                                static_cast<NxODMG_ModellSpec*>(nullptr));
  // The slot stays empty here, so the next call tries again.
  if (made == nullptr) return nullptr;
  (void)made->RegisterResource(base, nullptr, nullptr);  // a failure leaves no resource
  NxTransaction* present = nullptr;
  // Release makes the finished transaction visible to the acquire load in DefaultTransaction. On
  // failure the call writes the winner into present, which is returned below. The strong form
  // matters: a spurious failure would leave present null and lose the new transaction.
  if (slot.compare_exchange_strong(present, made, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return made;
  }
  (void)made->DeregisterResource(base);  // the resource was this thread's own
  delete made;
  return present;
}

}  // namespace

NxTransaction* NxBase::DefaultTransaction() {
  NxTransaction* present = defaultTransaction_.load(std::memory_order_acquire);
  return present != nullptr ? present : PublishDefaultTransaction(this, defaultTransaction_);
}

NxTransaction* NxBase::SetDefaultTransaction(NxTransaction* t) {
  // The previous transaction is handed back and not deleted here. Storing null empties the slot,
  // and the next DefaultTransaction call makes a new one.
  return defaultTransaction_.exchange(t, std::memory_order_acq_rel);
}

NxTransaction* NxBase::CurrentTransaction() {
  NxTransaction* current = pNIXO != nullptr ? pNIXO->CurrentTransaction() : nullptr;
  return current != nullptr ? current : DefaultTransaction();
}

NxTransaction* NxBase::SetCurrentTransaction(NxTransaction* t) {
  return pNIXO != nullptr ? pNIXO->SetCurrentTransaction(t) : nullptr;
}

NxTransactionResource* NxBase::CurrentTransactionResource() const {
  // The cast is needed because the lookup may fill the default slot: even a const getter such as
  // GetDefaultLock can create a transaction.
  NxTransaction* t = const_cast<NxBase*>(this)->CurrentTransaction();
  return t != nullptr ? t->GetResource(this) : nullptr;
}

NxTransactionResource* NxBase::GetCurrentTransactionResourceNoDefault() const {
  // Dictionary handles get null here, so their last error stays on the handle itself.
  if (const_cast<NxBase*>(this)->cast2NxClassDict() != nullptr) return nullptr;
  NxTransaction* current = pNIXO != nullptr ? pNIXO->CurrentTransaction() : nullptr;
  return current != nullptr ? current->GetResource(this) : nullptr;
}

// ---------------------------------------------------------------------------
// The resource list, under section 24.

int NxBase::AddTransactionResource(NxTransactionResource* resource) {
  CSChecker section("NxBase::AddTransactionResource", NxCS_NX_BASE_LISTS, this);
  // Tested and filled inside the section, so two threads adding the first resource cannot each
  // make a list.
  if (transactionResources_ == nullptr) {
    transactionResources_ = new (std::nothrow) NxTransactionResourceList();
    if (transactionResources_ == nullptr) return ERR_NX_MEMORY;
  }
  return transactionResources_->Add(resource);
}

int NxBase::RemoveTransactionResource(NxTransactionResource* resource) {
  CSChecker section("NxBase::RemoveTransactionResource", NxCS_NX_BASE_LISTS, this);
  return transactionResources_ != nullptr ? transactionResources_->Remove(resource) : 0;
}

int NxBase::GetNumTransactionResources() {
  // The count can be outdated once the section is left; a loop over indexes must expect
  // GetTransactionResource to fail.
  CSChecker section("NxBase::GetNumTransactionResources", NxCS_NX_BASE_LISTS, this);
  return transactionResources_ != nullptr
             ? static_cast<int>(transactionResources_->GetNumTransactions())
             : 0;
}

int NxBase::GetTransactionResource(NxTransactionResource*& resource, int index) {
  CSChecker section("NxBase::GetTransactionResource", NxCS_NX_BASE_LISTS, this);
  resource = nullptr;
  if (transactionResources_ == nullptr || index < 0) return ERR_NX_RANGE;
  const int rc = transactionResources_->GetTransaction(static_cast<unsigned>(index), resource);
  // A positive code clears the result too; callers get a resource only with 0.
  if (rc != 0) resource = nullptr;
  return rc;
}

NxTransactionResource* NxBase::GetTransactionResource(u32 index) const {
  // Errors collapse to null. An index too large for int, such as 4294967295, turns into -1 and is
  // refused as out of range.
  NxTransactionResource* resource = nullptr;
  (void)const_cast<NxBase*>(this)->GetTransactionResource(resource, static_cast<int>(index));
  return resource;
}

// ---------------------------------------------------------------------------
// Default lock and watch.

const NxLockSpec* NxBase::GetDefaultLock() const {
  NxTransactionResource* resource = CurrentTransactionResource();
  return resource != nullptr ? resource->GetLockSpec() : nullptr;
}

void NxBase::SetDefaultLock(NxLockSpec* lock) {
  if (NxTransactionResource* resource = CurrentTransactionResource()) {
    (void)resource->SetLockSpec(lock);  // always 0
  }
}

const NxWatchSpec* NxBase::GetDefaultWatch() const {
  CSChecker section("NxBase::SetDefaultWatch", NxCS_DEFAULTS, this);
  NxTransactionResource* resource = CurrentTransactionResource();
  return resource != nullptr ? resource->GetWatchSpec() : nullptr;
}

void NxBase::SetDefaultWatch(NxWatchSpec* watch) {
  if (NxTransactionResource* resource = CurrentTransactionResource()) {
    (void)resource->SetWatchSpec(watch);  // always 0
  }
}

const NxLockSpec* NxBase::EvalLock(const NxLockSpec* lock) {
  // Tested before anything is dereferenced, since the marker means "no lock" outright. Null
  // instead asks for the default, and a chosen lock of mode NxLK_NONE also gives null, so callers
  // only test for null.
  if (lock == NxNIL_LOCKSPEC) return nullptr;
  const NxLockSpec* chosen = lock != nullptr ? lock : GetDefaultLock();
  if (chosen == nullptr || chosen->mode == NxLK_NONE) return nullptr;
  return chosen;
}

const NxWatchSpec* NxBase::EvalWatch(const NxWatchSpec* watch) {
  // Same three cases as EvalLock: the marker and mode NxWATCH_NONE give null, a null argument
  // takes the default.
  if (watch == NxNIL_WATCHSPEC) return nullptr;
  const NxWatchSpec* chosen = watch != nullptr ? watch : GetDefaultWatch();
  if (chosen == nullptr || chosen->mode == NxWATCH_NONE) return nullptr;
  return chosen;
}

// ---------------------------------------------------------------------------
// Last error and exception manager.

void NxBase::SetLastBaseError(int code) {
  // Only one place is written: with a resource, the handle's own code keeps its older value.
  if (NxTransactionResource* resource = GetCurrentTransactionResourceNoDefault()) {
    resource->SetLastBaseError(code);
  } else {
    lastBaseError_ = code;
  }
}

int NxBase::GetLastBaseError(NxTransactionResource* resource) {
  const int own = lastBaseError_.load(std::memory_order_relaxed);
  if (resource == nullptr) return own;
  if (resource->GetLastBaseError() != 0) return resource->GetLastBaseError();
  // With a resource that has no error, the handle's own code counts only below -1999: -2500 is
  // returned, -1500 becomes 0. Without a resource it is returned unfiltered.
  return own < -1999 ? own : 0;
}

int NxBase::GetLastBaseError(u16 useTransaction) {
  // With no current transaction this passes null, and the handle's own code comes back unfiltered
  // even if useTransaction is set.
  return GetLastBaseError(useTransaction ? GetCurrentTransactionResourceNoDefault() : nullptr);
}

NxExcMgr* NxBase::GetExcMgr(u16 useTransaction) const {
  // Unlike the last error, this lookup may create the default transaction.
  NxTransactionResource* current = useTransaction != 0 ? CurrentTransactionResource() : nullptr;
  NxExcMgr* own = current != nullptr ? current->GetExcMgr() : nullptr;
  return own != nullptr ? own : GetThisExcMgr();
}

int NxBase::CleanLockWatch(NxTransaction* txn) {
  NxClassDict* dict = GetDictionary();
  NxMgr* mgr = GetNxMgr();
  if (dict == nullptr || mgr == nullptr || txn == nullptr) return 0;
  // Both locks are taken on the dictionary, not this handle: its mutex first, then the manager's
  // section, held through the class lookup and the cleaning.
  MTXChecker reader("NxBase::CleanLockWatch", NxMTX_SHARED, dict);
  CSChecker section("NxBase::CleanLockWatch", NxCS_NX_MGR, dict);
  NxMetaType* root = nullptr;
  if (dict->Get(&root, NxObject::ClassIdentifier.GetLocalClassId()) < 0 || root == nullptr) {
    return 0;
  }
  // Every class derives from NxObject, so its tree holds every bucket.
  (void)mgr->CleanLockWatch(root->cast2NxMetaPersClass(), txn);
  return 0;
}

int NxBase::GetPendingRate() const {
  const NxExcMgr* manager = GetExcMgr(1);
  return manager != nullptr && manager->WantsPendingActions() ? 1 : 0;
}
