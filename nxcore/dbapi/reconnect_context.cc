// Reconnect contexts of client bases: what a base saves before it moves to
// a server, and how it is installed there again.
#include "inc/nxreconnect.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxclassidmap.h"
#include "inc/nxerror.h"
#include "inc/nxexecoll.h"
#include "inc/nxobjspy.h"
#include "inc/nxoperation.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// The first error, else the first warning.
void Keep(int& first, int rc) {
  // An error replaces a warning, but nothing replaces an error: the results 0, 5, -3, -7 leave
  // first at 5 after the second and at -3 from the third on.
  if (rc < 0 && first >= 0) first = rc;
  if (rc > 0 && first == 0) first = rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// One saved transaction resource.

NxTxnReConnectOps::NxTxnReConnectOps(NxTransactionResource* resource, NxOperation* operation)
    : operation_(operation) {
  NxTransaction* transaction = resource != nullptr ? resource->GetOwner() : nullptr;
  // A constructor cannot return an error, so a failed allocation leaves collection_ null and Apply
  // reports it. The transaction is passed on only when transactions go by object; in the other
  // modes the collection gets the base alone.
  collection_.reset(new (std::nothrow) NxExecutableCollection(
      resource != nullptr ? resource->GetBase() : nullptr,
      pNIXO != nullptr && pNIXO->transactionBehavior == NxTransactionByObject ? transaction
                                                                              : nullptr));
}

NxTxnReConnectOps::~NxTxnReConnectOps() = default;

int NxTxnReConnectOps::Apply() {
  if (collection_ == nullptr || operation_ == nullptr) return ERR_NX_MEMORY;
  // With nothing collected there is nothing to run, and that counts as success.
  if (collection_->GetNum() == 0) return 0;
  return collection_->Apply(operation_.get());
}

// A resource that has an owner starts as registered, which keeps CleanUp from deleting it while
// its transaction still uses it. Only DeregisterReconnectResource turns that off here.
NxTxnReConnectContext::NxTxnReConnectContext(NxTransactionResource* r, NxBaseReConnectContext* o)
    : owner(o),
      resource(r),
      transaction(r != nullptr ? r->GetOwner() : nullptr),
      registered(r != nullptr && r->GetOwner() != nullptr) {}

NxTxnReConnectContext::~NxTxnReConnectContext() { CleanUp(); }

int NxTxnReConnectContext::DeregisterReconnectResource(u16 forget) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxTransaction* current = resource->GetOwner();
  // The root's item stays with the resource: the handles of its objects
  // name it, and they must reach the resource again once it is back.
  item = resource->GetTransResListItem();
  resource->SetTransResListItem(nullptr);
  int rc = current != nullptr ? current->DeregisterResource(resource, 0, 1) : 0;
  resource->ClearInternalTransaction();
  // The old server's transaction went with it: a request naming it would
  // be refused by the new one.
  resource->SetServerTransaction(0);
  // The item was off the resource only while DeregisterResource ran; it goes back whether or not
  // that call succeeded.
  resource->SetTransResListItem(item);
  // With forget set, the context keeps no transaction, and RegisterUserTransactionResources later
  // fills in the base's default one.
  transaction = forget != 0 ? nullptr : current;
  // From here on the context is responsible for the resource: CleanUp deletes it unless it has
  // been registered again by then.
  registered = false;
  return rc;
}

// A null operation is ignored. The others are kept until CleanUp and applied in the order they
// were added, since RegCurrentTxOnNewServer runs through them from the front.
void NxTxnReConnectContext::AppendOp(NxTxnReConnectOps* operation) {
  if (operation != nullptr) operations.emplace_back(operation);
}

int NxTxnReConnectContext::RegCurrentTxOnNewServer(u16 refresh) {
  NxBase* base = resource->GetBase();
  NxExecutableCollection collection(
      base, pNIXO->transactionBehavior == NxTransactionByObject ? transaction : nullptr);
  NxObjectSpy spy(base);
  // A spy that is not assigned adds nothing, so the collection stays empty and the refresh step
  // below is skipped.
  int rc = spy.IsAssigned() != 0 ? collection.AddElementsOf(spy) : 0;
  if (rc < 0) return rc;
  int warning = 0;
  // Sorts one result into stop or go on. A disconnect passes through unchanged, so that the caller
  // can tell a lost connection from an object that could not be registered. Other errors, and
  // WRN_NX_APPLY although it is a warning, become ERR_NX_FAILOVER_REGISTER_OBJECTS. The first of
  // the remaining warnings is remembered and the work continues.
  auto failed = [&warning](int applied) {
    if (applied == ERR_NXC_DISCONNECT) return applied;
    if (applied < 0 || applied == WRN_NX_APPLY) return ERR_NX_FAILOVER_REGISTER_OBJECTS;
    if (applied > 0 && warning == 0) warning = applied;
    return 0;
  };
  // The objects in memory first: the recorded operations may name them.
  if (collection.GetNum() != 0) {
    NxFailoverRefreshOperation operation(nullptr, nullptr, NxGO_ON, refresh);
    rc = failed(collection.Apply(&operation));
    if (rc < 0) return rc;
  }
  // The first failure ends the run, and the operations behind it are not applied.
  for (auto& operation : operations) {
    rc = failed(operation->Apply());
    if (rc < 0) return rc;
  }
  return warning;
}

int NxTxnReConnectContext::RegOneTxOnNewServer() {
  // The saved transaction is null if it was forgotten at deregistration; the resource then has to
  // name its present owner.
  if (transaction == nullptr) transaction = resource->GetOwner();
  if (transaction == nullptr) return ERR_NX_INTERNAL_ERROR;
  // Only a kernel whose transactions go by thread names one current; in
  // the other modes the collection finds the resource by base or object.
  (void)pNIXO->SetCurrentTransaction(
      pNIXO->transactionBehavior == NxTransactionByThread ? transaction : nullptr);
  const int rc = RegCurrentTxOnNewServer(resource->GetRefreshOnAbort());
  if (rc < 0) return rc;
  // Done only once the objects and operations went through. An error here replaces the result,
  // while success keeps any warning from the step before.
  const int invalidated = resource->InvalidateObjregidsOfBucketCrus();
  return invalidated < 0 ? invalidated : rc;
}

void NxTxnReConnectContext::CleanUp() {
  operations.clear();
  // A registered resource belongs with its transaction again and is left alone; only the saved
  // operations are dropped.
  if (resource == nullptr || registered) return;
  // Never registered again: the resource goes, and its item with it.
  resource->SetTransResListItem(item);
  delete resource;
  // CleanUp can run twice, once called directly and once from the destructor. The null pointer
  // keeps the second run from deleting the resource again.
  resource = nullptr;
}

// ---------------------------------------------------------------------------
// The base's context.

NxBaseReConnectContext::NxBaseReConnectContext(NxBase* b) : base(b) {}

NxBaseReConnectContext::~NxBaseReConnectContext() {
  // Once ReUse has set the in-use state, the base works with what was installed, so the cleanup
  // that deletes buckets and disconnects must not run.
  if (state != NxRECONNECT_IN_USE && base != nullptr) {
    (void)CleanUp();
    // A kept context is known to the base's implementation, which must
    // not keep a pointer to it.
    NxBaseImpl* impl = base->GetBaseImpl();
    if (impl != nullptr && impl->reConnectContext == this) impl->reConnectContext = nullptr;
  }
  // This runs each transaction context's own CleanUp, also in the in-use state, so a resource that
  // was never registered again is still deleted here.
  transactions.clear();
  if (bucketMap != nullptr) bucketMap->Clear();  // the buckets are the manager's again
  if (dictionary != nullptr && pNIXO != nullptr) (void)pNIXO->UngetDictionary(dictionary);
}

int NxBaseReConnectContext::Init() {
  // A second call changes nothing, so the stamps and the id mark stay those of the first
  // successful call.
  if (initialised_) return 0;
  if (base == nullptr || pNIXO == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  dictionary = base->GetDictionary();
  // The destructor gives the dictionary back through UngetDictionary. If it could not be obtained
  // here, the pointer is cleared so that nothing is given back that was not taken.
  if (dictionary != nullptr && pNIXO->GetDictionary(dictionary) < 0) dictionary = nullptr;
  lastFetched = admin->GetLastFetchedObjId();
  bucketMap.reset(new (std::nothrow) NxBucketMap(base->GetThreadMgr()));
  stampData.reset(new (std::nothrow) NxAdminStampData());
  if (bucketMap == nullptr || stampData == nullptr) return ERR_NX_MEMORY;
  // This snapshot is what checkStamps later holds against the server the base has moved to.
  admin->GetAdminStampData(*stampData);
  initialised_ = true;
  return 0;
}

int NxBaseReConnectContext::Collect() {
  int rc = Init();
  if (rc < 0) return rc;
  // The transactions are aborted and taken off the base before its buckets are gathered. If that
  // fails, the buckets stay with the manager.
  rc = CollectUserTransactionResources(1);
  if (rc < 0) return rc;
  NxMgr* objects = base->GetNxMgr();
  const int buckets = objects != nullptr ? objects->GetAllBuckets(*bucketMap) : 0;
  // An error from the buckets wins; otherwise the result, perhaps a warning, is that of the
  // transactions.
  return buckets < 0 ? buckets : rc;
}

int NxBaseReConnectContext::CollectUserTransactionResources(u16 abort) {
  // Each resource is handled with its own transaction made current, so the caller's is saved here
  // and set again after the loop, also when the loop breaks off.
  NxTransaction* saved = pNIXO->CurrentTransaction();
  int first = 0;
  // Position 0 is read every time, because handling a resource removes it from the base and the
  // next one moves up.
  for (int left = base->GetNumTransactionResources(); left > 0;) {
    NxTransactionResource* resource = nullptr;
    (void)base->GetTransactionResource(resource, 0);
    if (resource == nullptr) {
      first = ERR_NX_TRANSACTION_NO_RESOURCE;
      break;
    }
    if (resource->GetOwner() == nullptr) {
      first = ERR_NX_INTERNAL_ERROR;
      break;
    }
    const int rc = CollectOneUserTransactionResource(resource->GetOwner(), resource, abort);
    Keep(first, rc);
    if (rc < 0) break;
    const int now = base->GetNumTransactionResources();
    // The count has to fall on each pass. If three resources were left and there are still three,
    // the loop would fetch the same one again without end, so it stops with an error.
    if (now >= left) {  // the resource did not leave the base
      first = ERR_NX_INTERNAL_ERROR;
      break;
    }
    left = now;
  }
  (void)pNIXO->SetCurrentTransaction(saved);
  return first;
}

int NxBaseReConnectContext::CollectOneUserTransactionResource(NxTransaction* transaction,
                                                              NxTransactionResource* resource,
                                                              u16 abort) {
  (void)pNIXO->SetCurrentTransaction(transaction);
  int aborted = 0;
  if (abort != 0) {
    aborted = AbortAllTransactions(transaction);
    if (aborted < 0) return aborted;
  }
  NxTxnReConnectContext* context = GetTxnContext(resource, 1);
  if (context == nullptr) return ERR_NX_MEMORY;
  // The base's default transaction is the one that is forgotten; a context with another
  // transaction keeps its pointer for the new registration.
  const int rc =
      context->DeregisterReconnectResource(transaction == base->GetDefaultTransaction() ? 1 : 0);
  if (rc < 0) return rc;
  return abort == 0 || aborted == 0 ? rc : 0;
}

int NxBaseReConnectContext::AbortAllTransactions(NxTransaction* transaction) {
  // A lost connection aborts nothing on the server: it counts as one level,
  // so that the walk ends with the levels the transaction had.
  for (i32 levels = transaction->GetLevel(); levels > 0 && transaction->GetLevel() > 0; --levels) {
    const int rc = transaction->Abort();
    if (rc < 0 && rc != ERR_NXC_DISCONNECT) return rc;
  }
  return 0;
}

NxTxnReConnectContext* NxBaseReConnectContext::GetTxnContext(NxTransactionResource* resource,
                                                             u16 create) {
  // A resource has at most one context, found by comparing pointers. With create at 0 a missing
  // one gives null, which RegAllTxOnNewServer takes as a resource to skip; with create set, null
  // means no memory.
  for (auto& context : transactions) {
    if (context->resource == resource) return context.get();
  }
  if (create == 0) return nullptr;
  auto* made = new (std::nothrow) NxTxnReConnectContext(resource, this);
  if (made != nullptr) transactions.emplace_back(made);
  return made;
}

// Compares the saved stamps with those of the given base. A negative result rules the target out,
// a positive one is a warning with which ReInstall carries on.
int NxBaseReConnectContext::checkStamps(NxBase* other) const {
  NxAdmin* admin = other != nullptr ? other->GetAdmin() : nullptr;
  if (admin == nullptr || stampData == nullptr) return ERR_NX_NOT_OPENED;
  NxAdminStampData now;
  admin->GetAdminStampData(now);
  const bool ofDictionary = base->IsDictionary() != 0;
  if (!(stampData->dictVersInfo == now.dictVersInfo)) {
    return ofDictionary ? ERR_NX_FAILOVER_DICT_DICTVERS_MISMATCH
                        : ERR_NX_FAILOVER_BASE_DICTVERS_MISMATCH;
  }
  if (stampData->creationStamp != now.creationStamp) {
    return ofDictionary ? ERR_NX_FAILOVER_DICT_CREATE_STAMP_MISMATCH
                        : ERR_NX_FAILOVER_BASE_CREATE_STAMP_MISMATCH;
  }
  // A dictionary is checked only for version and creation stamp; the id and transaction marks
  // below apply to other bases.
  if (ofDictionary) return 0;
  // Ids fetched since the save move the target's mark up: only a target
  // behind the saved mark lacks what the base knew.
  if ((stampData->diskSurrogate != now.diskSurrogate) > 0) {
    return ERR_NX_FAILOVER_BASE_DISK_SURR_MISMATCH;
  }
  if (stampData->openModifyStamp > now.openModifyStamp) return ERR_NX_FAILOVER_BASE_MOD_STAMP_MISMATCH;
  // A target that is ahead passes: with a saved value of 40, a target at 50 is accepted and one at
  // 30 is refused.
  if (stampData->openTid > now.openTid) return ERR_NX_FAILOVER_BASE_TID_MISMATCH;
  // The target knows the state the base was opened with but not everything after it. With a saved
  // currentTid of 55 and a target at 52, the last transactions are missing, which is a warning and
  // not a refusal.
  if (stampData->currentModifyStamp > now.currentModifyStamp ||
      stampData->currentTid > now.currentTid) {
    return WRN_NX_FAILOVER_TRANSACTION_LOST;
  }
  return 0;
}

int NxBaseReConnectContext::ReInstall() {
  int first = checkStamps(base);
  // A warning about lost transactions does not stop the installation; it stays in first and is
  // returned unless an error follows.
  if (first < 0) return first;
  NxMgr* objects = base->GetNxMgr();
  if (objects != nullptr) {
    const int rc = objects->RegisterAllBuckets(*bucketMap);
    // The bucket map is not cleared on this path, so CleanUp can still dispose of the buckets.
    if (rc < 0) return rc;
    Keep(first, rc);
  }
  bucketMap->Clear();  // the manager owns the buckets again
  if (base->IsDictionary() != 0) {
    Keep(first, RegisterUserTransactionResources());
    return first;
  }
  // Ids the base fetched from the old server must not be handed out by the
  // new one again.
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  const int ids = admin->CompareSurrOfClientWithServer(lastFetched);
  if (ids < 0) return ids;
  Keep(first, ids);
  // This walks the resources the base lists, so they must be back in the base by now. Only the
  // dictionary branch above registers them itself.
  Keep(first, RegAllTxOnNewServer());
  return first;
}

int NxBaseReConnectContext::RegAllTxOnNewServer() {
  NxTransaction* saved = pNIXO->CurrentTransaction();
  int first = 0;
  for (int i = 0; i < base->GetNumTransactionResources(); ++i) {
    NxTransactionResource* resource = nullptr;
    (void)base->GetTransactionResource(resource, i);
    if (resource == nullptr) {
      first = ERR_NX_INTERNAL_ERROR;
      break;
    }
    NxTxnReConnectContext* context = GetTxnContext(resource, 0);
    if (context == nullptr) continue;  // made by the reopen
    const int rc = context->RegOneTxOnNewServer();
    // Warnings let the walk go on to the next resource, while an error ends it.
    Keep(first, rc);
    if (rc < 0) break;
  }
  (void)pNIXO->SetCurrentTransaction(saved);
  return first;
}

int NxBaseReConnectContext::RegisterUserTransactionResources() {
  int first = 0;
  // Unlike RegAllTxOnNewServer, this does not stop at an error: every context gets its attempt and
  // the first error is returned.
  for (auto& context : transactions) {
    if (context->resource == nullptr) {
      Keep(first, ERR_NX_TRANSACTION_NO_RESOURCE);
      continue;
    }
    // Skipping these lets the method be called again after a partial failure without registering a
    // resource twice.
    if (context->registered) continue;
    if (context->transaction == nullptr) context->transaction = base->GetDefaultTransaction();
    if (context->transaction == nullptr) {
      Keep(first, ERR_NX_INTERNAL_ERROR);
      continue;
    }
    Keep(first, context->transaction->ReRegisterTransactionResource(context.get()));
  }
  return first;
}

int NxBaseReConnectContext::ReUse() {
  NxBaseImpl* impl = base->GetBaseImpl();
  // The base's link is cut only if it points to this context; another context kept there stays.
  if (impl != nullptr && impl->reConnectContext == this) impl->reConnectContext = nullptr;
  state = NxRECONNECT_IN_USE;
  return 0;
}

int NxBaseReConnectContext::SafeForNextTry(u16 ownedByBase, const NxString& server) {
  reconnectServer = server;
  // Both kept states mean the same to the destructor: neither is in use, so a context that is
  // destroyed while kept cleans everything up.
  state = ownedByBase != 0 ? NxRECONNECT_KEPT_BY_BASE : NxRECONNECT_KEPT;
  if (NxBaseImpl* impl = base->GetBaseImpl()) impl->reConnectContext = this;
  return 0;
}

int NxBaseReConnectContext::CleanUp() {
  int result = 0;
  if (bucketMap != nullptr) {
    NxMgr* objects = base->GetNxMgr();
    if (objects != nullptr) {
      result = objects->DeleteAllBuckets(*bucketMap);
    } else {
      // Without a manager to delete the buckets, they are closed and deleted one by one here.
      for (u32 i = 0; i < bucketMap->GetCount(); ++i) {
        NxBucket* bucket = nullptr;
        if (bucketMap->Get(bucket, static_cast<short>(i)) != 0 || bucket == nullptr) continue;
        (void)bucket->Close();
        delete bucket;
      }
      // The map still holds pointers to the deleted buckets, so it has to be emptied before anyone
      // reads it again.
      bucketMap->Clear();
    }
  }
  for (auto& context : transactions) context->CleanUp();
  transactions.clear();
  // The result covers the buckets only; a failed disconnect is not reported.
  if (base->GetState() != NxINITIALIZED) (void)base->Disconnect();
  return result;
}
