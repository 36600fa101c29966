// The application transaction: its resource list, the nesting operations
// over every resource, registration and deregistration of resources, the
// settings each resource inherits and the switch of the thread's current
// transaction around each operation.
#include "inc/nxtransaction.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxreconnect.h"
#include "inc/nxcomfac.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "storage/log_sync.h"

namespace {

std::atomic<NxTransactionSerial> lastSerial{0};

// The list's answer for an index where no resource is.
constexpr int kNotInList = -502;

bool IsOptimistic(const NxTransactionResource* resource) {
  return resource != nullptr && (resource->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Resource list

NxTransactionResourceList::NxTransactionResourceList()
    : NxCList(static_cast<u16>(sizeof(NxTransactionResource*)), 0, nullptr) {}

NxTransactionResourceList::~NxTransactionResourceList() = default;

NxTransactionResource* NxTransactionResourceList::At(unsigned index) const {
  if (index == 0) return first_;
  void* slot = const_cast<NxTransactionResourceList*>(this)->Element(index - 1);
  return slot != nullptr ? *static_cast<NxTransactionResource**>(slot) : nullptr;
}

int NxTransactionResourceList::Add(NxTransactionResource* resource) {
  if (first_ == nullptr) {
    first_ = resource;
    return 0;
  }
  return Insert(GetCount(), &resource);
}

unsigned NxTransactionResourceList::GetNumTransactions() const {
  return first_ == nullptr ? 0 : GetCount() + 1;
}

int NxTransactionResourceList::GetTransaction(unsigned index,
                                              NxTransactionResource*& resource) const {
  resource = nullptr;
  if (index == 0) {
    if (first_ == nullptr) return kNotInList;
    resource = first_;
    return 0;
  }
  return const_cast<NxTransactionResourceList*>(this)->Get(index - 1, &resource);
}

int NxTransactionResourceList::IsInList(NxTransactionResource* resource) const {
  if (resource == nullptr) return 0;
  const unsigned n = GetNumTransactions();
  for (unsigned i = 0; i < n; ++i) {
    if (At(i) == resource) return 1;
  }
  return 0;
}

int NxTransactionResourceList::Remove(NxTransactionResource* resource) {
  if (resource == nullptr || first_ == nullptr) return 0;
  if (first_ == resource) {
    if (GetCount() == 0) {
      first_ = nullptr;
    } else {
      first_ = At(1);
      (void)Delete(0, 0);
    }
    return 0;
  }
  for (u32 i = 0; i < GetCount(); ++i) {
    if (At(i + 1) == resource) {
      (void)Delete(i, 0);
      break;
    }
  }
  return 0;
}

int NxTransactionResourceList::HighestTransactionLevel() const {
  int highest = 0;
  const unsigned n = GetNumTransactions();
  for (unsigned i = 0; i < n; ++i) {
    const NxTransactionResource* resource = At(i);
    if (resource != nullptr && resource->GetLevel() > highest) highest = resource->GetLevel();
  }
  return highest;
}

NxTransactionResource* NxTransactionResourceList::GetResource(const NxBase* base) const {
  const unsigned n = GetNumTransactions();
  for (unsigned i = 0; i < n; ++i) {
    NxTransactionResource* resource = At(i);
    if (resource != nullptr && resource->GetBase() == base) return resource;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The thread's current transaction for one operation

// Makes the transaction the thread's current one when the root keeps one
// per thread and another is current; restores the previous one when the
// scope ends. Under the behaviour by base there is no per-thread current
// transaction to switch, and nothing is refused.
class NxTransaction::CurrentScope {
 public:
  explicit CurrentScope(const NxTransaction* t) {
    if (pNIXO == nullptr || pNIXO->transactionBehavior == NxTransactionByBase) return;
    if (pNIXO->CurrentTransaction() == t) return;
    rc = t->tryMakeMeCurrent(previous_);
    switched_ = rc == 0;
  }
  ~CurrentScope() {
    if (switched_) (void)pNIXO->SetCurrentTransaction(previous_);
  }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

  int rc = 0;

 private:
  NxTransaction* previous_ = nullptr;
  bool switched_ = false;
};

// ---------------------------------------------------------------------------
// The databases' locks of one nesting operation

// Takes the reader/writer lock of every resource's database, in the mode
// that the resource's own step takes it, before the operation enters the
// transaction's section: the database's lock comes before every section,
// and a step that then takes it again only counts a further entry. The
// bases are taken in the order of their addresses, so that transactions
// over the same databases take them in one order; released in reverse.
class NxTransaction::BaseLocks {
 public:
  // shared: the reader side (Begin); commit: the shared-commit writer of a
  // server base (Commit, Abort); else the writer.
  BaseLocks(const NxTransaction* t, const char* name, u16 shared, bool commit) {
    std::vector<NxTransactionResource*> resources;
    {
      NxCritSectGuard list(t->listSection_);
      const unsigned n = t->resources_.GetNumTransactions();
      for (unsigned i = 0; i < n; ++i) {
        NxTransactionResource* resource = t->ResourceAt(i);
        if (resource != nullptr && resource->GetBase() != nullptr) resources.push_back(resource);
      }
    }
    std::sort(resources.begin(), resources.end(),
              [](const NxTransactionResource* a, const NxTransactionResource* b) {
                return std::less<const NxBase*>()(a->GetBase(), b->GetBase());
              });
    held_.reserve(resources.size());
    for (NxTransactionResource* resource : resources) {
      const NxBase* base = resource->GetBase();
      const u16 lessExclusive = commit && base->GetCommMode() == NxCM_SERVER ? 1 : 0;
      const int mode = ShareExclusiveChecker::ChooseMode(base, shared, lessExclusive);
      held_.push_back(std::make_unique<MTXCheckerT>(name, mode, base, nullptr, resource));
    }
  }
  ~BaseLocks() {
    while (!held_.empty()) held_.pop_back();
  }
  BaseLocks(const BaseLocks&) = delete;
  BaseLocks& operator=(const BaseLocks&) = delete;

 private:
  std::vector<std::unique_ptr<MTXCheckerT>> held_;
};

// ---------------------------------------------------------------------------
NxTransactionSerial NxNextTransactionSerial() { return lastSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

// Construction

NxTransaction::NxTransaction(NxTransactionModelSpec* model)
    : serial_(NxNextTransactionSerial()) {
  Init(model);
}

NxTransaction::NxTransaction(const char* name, NxTransactionModelSpec* model)
    : serial_(NxNextTransactionSerial()),
      name_(name != nullptr ? name : "") {
  Init(model);
}

NxTransaction::NxTransaction(const char* name, NxODMG_ModellSpec* model)
    : serial_(NxNextTransactionSerial()),
      name_(name != nullptr ? name : "") {
  Init(model);
}

NxTransaction::NxTransaction(const NxClient* client, NxTransactionModelSpec* model)
    : serial_(NxNextTransactionSerial()), client_(client) {
  Init(model);
}

void NxTransaction::Init(NxTransactionModelSpec* model) {
  listSection_ = NxCritSect::MakeLight("NxTransaction::Resources");
  if (model != nullptr) (void)SetTransactionModel(model);  // always 0
}

NxTransaction::~NxTransaction() {
  delete lockSpec_;
  lockSpec_ = nullptr;
  delete watchSpec_;
  watchSpec_ = nullptr;
  delete model_;
  model_ = nullptr;
  // Each resource deregisters itself as it goes; one that cannot (no
  // base) is taken off the list here so that the loop ends.
  for (unsigned n = resources_.GetNumTransactions(); n > 0; n = resources_.GetNumTransactions()) {
    NxTransactionResource* resource = ResourceAt(n - 1);
    if (resource == nullptr || resource->GetBase() == nullptr) {
      RemoveListed(resource);
      if (resource != nullptr) resource->SetOwner(nullptr);
    }
    delete resource;
    if (resources_.GetNumTransactions() == n) RemoveListed(resource);
  }
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  if (tls != nullptr && tls->currentTransaction == this) tls->currentTransaction = nullptr;
  if (level_ > 0) NxDeferredLogSync::TransactionEnded();  // gone while running
  level_ = -1;
  delete listSection_;
  listSection_ = nullptr;
}

NxTransaction* NxTransaction::Cast2d_Transaction() { return this; }

NxTransactionResource* NxTransaction::ResourceAt(unsigned index) const {
  NxTransactionResource* resource = nullptr;
  return resources_.GetTransaction(index, resource) == 0 ? resource : nullptr;
}

int NxTransaction::AddListed(NxTransactionResource* resource) {
  NxCritSectGuard list(listSection_);
  RememberFound(nullptr, nullptr);
  return resources_.Add(resource);
}

void NxTransaction::RemoveListed(NxTransactionResource* resource) {
  NxCritSectGuard list(listSection_);
  RememberFound(nullptr, nullptr);
  (void)resources_.Remove(resource);  // not listed: nothing to remove
}

void NxTransaction::RememberFound(const NxBase* base, NxTransactionResource* resource) const {
  foundCount_.BeginWrite();
  NxSeqCount::Write(foundBase_, base);
  NxSeqCount::Write(foundResource_, resource);
  foundCount_.EndWrite();
}

// ---------------------------------------------------------------------------
// Nesting

void NxTransaction::AbortFirst(unsigned count) {
  for (unsigned i = count; i > 0; --i) {
    NxTransactionResource* resource = ResourceAt(i - 1);
    if (resource != nullptr) (void)resource->Abort();  // rolling back: the first error is reported
  }
}

int NxTransaction::MapOptimistic(int pending) const {
  const unsigned n = resources_.GetNumTransactions();
  if (n == 0 || !IsOptimistic(ResourceAt(n - 1))) return pending;
  return pending == ERR_NX_ACCESS_DENIED || pending == ERR_NX_ALREADY_DELETED
             ? ERR_NX_OBJECT_MODIFIED
             : pending;
}

int NxTransaction::Begin() {
  // Counted as running from before the locks: a thread waiting for them
  // here commits soon, so another thread's commit made meanwhile leaves
  // its sync to be shared with this one's instead of syncing under the
  // locks this thread waits for.
  NxDeferredLogSync::TransactionBegun();
  bool began = false;  // a top level opened: counted off when it ends
  const int rc = [this, &began] {
    BaseLocks locks(this, "NxTransaction::Begin", 1, false);
    NxMTObjGuard section(this);
    if (level_ >= 1 && shadow_ == 0) return ERR_NX_NESTED_TRANS_NOT_ALLOWED;
    CurrentScope current(this);
    if (current.rc < 0) return current.rc;
    const unsigned n = resources_.GetNumTransactions();
    if (n == 0) return ERR_NX_TRANSACTION_NO_RESOURCE;
    ++level_;
    int result = 0;
    for (unsigned i = 0; i < n; ++i) {
      NxTransactionResource* resource = ResourceAt(i);
      const int r = resource != nullptr ? resource->Begin() : ERR_NX_TRANSACTION_NO_RESOURCE;
      if (r > 0 && r != level_) {
        (void)resource->Abort();  // its level is the mismatch reported
        AbortFirst(i);
        result = ERR_NX_TRANSACTION_WRONG_LEVEL;
        break;
      }
      if (r < 0) {
        AbortFirst(i);
        result = r;
        break;
      }
      result = r;
    }
    if (result < 0) --level_;
    began = result >= 0 && level_ == 1;
    return result;
  }();
  if (!began) NxDeferredLogSync::TransactionEnded();
  return rc;
}

int NxTransaction::Commit() {
  // A durable commit made while other threads commit too, or run a
  // transaction, leaves its log sync to this scope, which waits for it
  // once the locks taken below are released, so that the commits of one
  // sync share it.
  NxDeferredLogSync deferred;
  bool ended = false;  // the top level closed: counted off after the sync
  const int rc = [this, &ended] {
    BaseLocks locks(this, "NxTransaction::Commit", 0, true);
    NxMTObjGuard section(this);
    CurrentScope current(this);
    if (current.rc < 0) return current.rc;
    if (level_ <= 0) return ERR_NX_NO_TRANSACTION_RUNNING;
    const unsigned n = resources_.GetNumTransactions();
    if (n == 0) return ERR_NX_TRANSACTION_NO_RESOURCE;
    NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
    if (details != nullptr) details->Clear();
    --level_;
    ended = level_ == 0;
    int pending = 0;
    int warning = 0;
    int last = 0;
    for (unsigned i = 0; i < n; ++i) {
      NxTransactionResource* resource = ResourceAt(i);
      const int r = resource != nullptr ? resource->Commit() : ERR_NX_TRANSACTION_NO_RESOURCE;
      last = r;
      if (r < 0) {
        if (pending == 0) pending = r;
      } else if (r > 0 && r != level_) {
        if (resource->GetLevel() == level_) {
          if (warning == 0) warning = r;
        } else if (pending == 0) {
          pending = ERR_NX_TRANSACTION_WRONG_LEVEL;
        }
      }
    }
    if (pending != 0) return MapOptimistic(pending);
    if (warning != 0) return warning;
    return last;
  }();
  const int finished = deferred.Finish(rc);
  if (ended) NxDeferredLogSync::TransactionEnded();
  return finished;
}

int NxTransaction::Abort() {
  BaseLocks locks(this, "NxTransaction::Abort", 0, true);
  NxMTObjGuard section(this);
  CurrentScope current(this);
  if (current.rc < 0) return current.rc;
  if (level_ <= 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  const unsigned n = resources_.GetNumTransactions();
  if (n == 0) return ERR_NX_TRANSACTION_NO_RESOURCE;
  --level_;
  if (level_ == 0) NxDeferredLogSync::TransactionEnded();
  int pending = 0;
  int last = 0;
  for (unsigned i = 0; i < n; ++i) {
    NxTransactionResource* resource = ResourceAt(i);
    const int r = resource != nullptr ? resource->Abort() : ERR_NX_TRANSACTION_NO_RESOURCE;
    last = r;
    if (pending != 0) continue;
    if (r < 0) {
      pending = r;
    } else if (r > 0 && r != level_) {
      pending = ERR_NX_TRANSACTION_WRONG_LEVEL;
    }
  }
  return pending != 0 ? pending : last;
}

int NxTransaction::CheckPoint() {
  BaseLocks locks(this, "NxTransaction::CheckPoint", 0, false);
  NxMTObjGuard section(this);
  CurrentScope current(this);
  if (current.rc < 0) return current.rc;
  if (level_ <= 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  const unsigned n = resources_.GetNumTransactions();
  if (n == 0) return ERR_NX_TRANSACTION_NO_RESOURCE;
  int pending = 0;
  int last = 0;
  for (unsigned i = 0; i < n; ++i) {
    NxTransactionResource* resource = ResourceAt(i);
    last = resource != nullptr ? resource->CheckPoint() : ERR_NX_TRANSACTION_NO_RESOURCE;
    if (last < 0 && pending == 0) pending = last;
  }
  return pending != 0 ? MapOptimistic(pending) : last;
}

int NxTransaction::Prepare() {
  BaseLocks locks(this, "NxTransaction::Prepare", 0, false);
  NxMTObjGuard section(this);
  const unsigned n = resources_.GetNumTransactions();
  if (n == 0) return 1;
  int result = 2;
  for (unsigned i = 0; i < n; ++i) {
    NxTransactionResource* resource = ResourceAt(i);
    const int vote = resource != nullptr ? resource->Prepare() : 1;
    if (vote != 2) result = vote;
    if (vote != 1) continue;
    // The transaction cannot commit: every resource is aborted, the voter
    // too, and the level closes, so that the caller's Abort finds nothing
    // left to undo at this level.
    if (resource != nullptr) (void)resource->Abort();
    AbortFirst(i);
    for (unsigned j = i + 1; j < n; ++j) {
      NxTransactionResource* later = ResourceAt(j);
      if (later != nullptr) (void)later->Abort();
    }
    if (level_ > 0 && --level_ == 0) NxDeferredLogSync::TransactionEnded();
    break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Resources

int NxTransaction::RegisterResource(NxBase* base, NxObjectSpace* space, NxParameterSet* params) {
  if (model_ != nullptr) {
    const NxLockSpec* lock = model_->GetLockSpec();
    const NxWatchSpec* watch = model_->GetWatchSpec();
    if (lock != nullptr && (lock->depth != NxFLAT || lock->mode == NxLK_EXCLUSIVE)) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
    if (watch != nullptr && watch->depth != NxFLAT) return ERR_NX_ILLEGAL_PARAMETER;
  }
  // The database's reader side before the transaction's section, as the
  // registration of the resource below takes them.
  MTXChecker reader("NxTransaction::RegisterResource", NxMTX_SHARED, base);
  NxMTObjGuard section(this);
  if (resources_.GetResource(base) != nullptr) return ERR_NX_TRANSACTION_IS_REGISTERED;
  NxTransactionResource* resource = nullptr;
  int rc = MakeResource(resource, base, space);
  if (rc < 0) return rc;
  if (model_ != nullptr) rc = resource->SetODMG_Properties(*model_);
  if (rc >= 0 && params != nullptr) {
    int size = -1;
    int percentage = -1;
    if (params->Find("accessPatternBufferCacheSize", size, nullptr) < 0) size = -1;
    if (params->Find("accessPatternBufferCacheSwapOutPercentage", percentage, nullptr) < 0) {
      percentage = -1;
    }
    resource->SetAccessPatternBufferCache(size, percentage);
  }
  if (rc >= 0) rc = RegisterResource(resource);
  if (rc >= 0 && base->GetCommMode() == NxCM_CLIENT && base->GetBaseConnection() != nullptr) {
    rc = base->GetBaseConnection()->SetTxnPropertiesList(resource, params);
  }
  if (rc < 0) delete resource;  // deregisters itself when it got that far
  return rc;
}

int NxTransaction::RegisterResource(NxTransactionResource* resource) {
  return RegisterWithItem(resource, nullptr);
}

int NxTransaction::ReRegisterTransactionResource(NxTxnReConnectContext* context) {
  if (context == nullptr || context->resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  const int rc = RegisterWithItem(context->resource, context->item);
  if (rc >= 0) context->registered = true;
  return rc;
}

int NxTransaction::RegisterWithItem(NxTransactionResource* resource, NxTransResListItem* keptItem) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  // A resource joining open levels is begun under the transaction's
  // section, and its begin takes the database's reader side, which comes
  // before that section: it is taken first. It also keeps the database
  // from closing while the resource joins its list.
  MTXChecker reader("NxTransaction::RegisterResource", NxMTX_SHARED, resource->GetBase());
  NxMTObjGuard section(this);
  NxBase* base = resource->GetBase();
  if (base == nullptr || base->GetState() != NxOPENED) return ERR_NX_NO_DATABASE;
  if (resources_.IsInList(resource) != 0 || resources_.GetResource(base) != nullptr) {
    return ERR_NX_TRANSACTION_IS_REGISTERED;
  }
  int rc = AddListed(resource);
  if (rc < 0) return rc;
  resource->SetOwner(this);
  rc = base->AddTransactionResource(resource);
  if (rc < 0) return rc;
  if (keptItem != nullptr) {
    // The item named the transaction the resource had before: it follows
    // the resource into this one.
    keptItem->Update(resource);
    resource->SetTransResListItem(keptItem);
  } else if (pNIXO != nullptr) {
    NxTransResListItem* item = nullptr;
    rc = pNIXO->AddTransRes(resource, item);
    if (rc < 0) return rc;
    resource->SetTransResListItem(item);
  }
  if (base->GetCommMode() == NxCM_CLIENT) {
    // The server keeps the transaction; its id lands in the resource.
    NxBaseConnection* connection = base->GetBaseConnection();
    rc = connection != nullptr ? connection->RegisterTransactionResource(this, resource)
                               : ERR_NXC_DISCONNECT;
    if (rc < 0) return rc;
  } else if (base->GetCommMode() == NxCM_LOCAL) {
    resource->SetTransactionStamp();
  }
  // The resource gets its record buffers: without them no object of the
  // base can be stored or read through it.
  if (NxMgr* manager = base->GetNxMgr()) manager->InitTxRes(resource);
  if (!accessPattern_.IsEmpty()) {
    rc = resource->ActivateAccessPattern(accessPattern_);
    if (rc < 0) return rc;
  }
  if ((flags_ & (NX_TX_PROP_IMPL_LOCK | NX_TX_PROP_IMPL_WATCH)) != 0 &&
      resource->GetTransactionModel() != nullptr) {
    resource->GetTransactionModel()->SetOwner(this);
  }
  for (i32 i = 0; i < level_; ++i) {
    rc = resource->Begin();
    if (rc < 0) return rc;
  }
  if (level_ > 0 && rc != level_) return ERR_NX_TRANSACTION_WRONG_LEVEL;
  return rc > 0 ? 0 : rc;
}

int NxTransaction::MakeResource(NxTransactionResource*& resource, NxBase* base,
                                NxObjectSpace* space) const {
  resource = nullptr;
  if (base == nullptr) return ERR_NX_NO_DATABASE;
  NxTransactionResource* made = nullptr;
  if ((flags_ & NX_TX_PROP_REPAIR) != 0) {
    // The database's administration makes repair resources, for those who
    // may repair. They keep their own settings: one level, no check point
    // and no refresh on abort.
    NxAdmin* admin = base->GetAdmin();
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    int rc = admin->MakeRepairResource(made, base, space);
    if (rc < 0) return rc;
    if (made == nullptr) return ERR_NX_MEMORY;
    rc = made->SetLockSpec(lockSpec_);
    if (rc >= 0) rc = made->SetWatchSpec(watchSpec_);
    if (rc < 0) {
      delete made;
      return rc;
    }
    resource = made;
    return 0;
  }
  if (shadow_ != 0) {
    made = new (std::nothrow) NxShadowTransaction(base, space);
  } else {
    made = new (std::nothrow) NxBatchTransaction(base, space);
  }
  if (made == nullptr) return ERR_NX_MEMORY;
  int rc = made->SetRefreshOnAbort(refreshOnAbort_);
  if (rc >= 0) rc = made->SetCheckPoint(checkPoint_);
  if (rc >= 0) rc = made->SetLockSpec(lockSpec_);
  if (rc >= 0) rc = made->SetWatchSpec(watchSpec_);
  if (rc < 0) {
    delete made;
    return rc;
  }
  resource = made;
  return 0;
}

NxTransactionResource* NxTransaction::MakeResource(NxBase* base, NxTransProps* props,
                                                   NxObjectSpace* space) {
  if (base == nullptr || props == nullptr) return nullptr;
  NxTransactionResource* made = nullptr;
  if (props->shadow != 0) {
    made = new (std::nothrow) NxShadowTransaction(base, space);
  } else {
    made = new (std::nothrow) NxBatchTransaction(base, space);
  }
  if (made == nullptr) return nullptr;
  if (made->SetRefreshOnAbort(props->refreshOnAbort) < 0 ||
      made->SetCheckPoint(props->checkPoint) < 0 ||
      made->SetLockSpec(base->GetDefaultLock()) < 0 ||
      made->SetWatchSpec(base->GetDefaultWatch()) < 0) {
    delete made;
    return nullptr;
  }
  return made;
}

int NxTransaction::DeregisterResource(NxTransactionResource* resource, unsigned short deleteIt,
                                      unsigned short keepHandle) {
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxBase* base = resource->GetBase();
  if (base == nullptr) return ERR_NX_NO_DATABASE;
  MTXChecker reader("NxTransaction::DeregisterResource", 0, base);
  NxMTObjGuard section(this);
  return DeregisterHeld(resource, deleteIt, keepHandle);
}

int NxTransaction::DeregisterResource(NxBase* base) {
  MTXChecker reader("NxTransaction::DeregisterResource", 0, base);
  NxMTObjGuard section(this);
  NxTransactionResource* resource = resources_.GetResource(base);
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  return DeregisterHeld(resource, 1, 0);
}

int NxTransaction::DeregisterHeld(NxTransactionResource* resource, unsigned short deleteIt,
                                  unsigned short keepHandle) {
  NxBase* base = resource->GetBase();
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  void* previous = tls->currentTransaction;
  tls->currentTransaction = this;
  if (resource->GetOpenAccessMode() == NxOPEN_EXCLUSIVE_WRITER &&
      base->GetCommMode() == NxCM_SERVER) {
    base->SetOpenMode(NxOPEN_RW);
  }
  int rc = 0;
  if (base->GetCommMode() == NxCM_CLIENT && base->GetState() == NxOPENED &&
      resource->IsResponsible() != 0 && base->GetBaseConnection() != nullptr) {
    // A connection that is gone took the server's transaction with it.
    rc = base->GetBaseConnection()->DeregisterTransactionResource(resource);
    if (rc == ERR_NXC_DISCONNECT) rc = 0;
  }
  if (deleteIt != 0) {
    const int cleaned = resource->Clean();
    if (rc >= 0) rc = cleaned;
  }
  resource->SetOwner(nullptr);
  (void)base->RemoveTransactionResource(resource);  // always 0
  if (pNIXO != nullptr && resource->GetTransResListItem() != nullptr) {
    (void)pNIXO->RemoveTransRes(resource, keepHandle);  // not listed: nothing to remove
  }
  RemoveListed(resource);
  if (deleteIt != 0) delete resource;
  tls->currentTransaction = previous;
  return rc;
}

// The lookups take only the list's section: they are called from inside
// the resources' work, under the database's sections, while the
// transaction's own section is held around the nesting operations that
// take those sections.
NxTransactionResource* NxTransaction::GetResource(const NxBase* base) const {
  // The last answer stands while the list has not changed since it was
  // found: the pair is taken only when no change was under way before or
  // during its reading.
  if (base != nullptr) {
    const u32 before = foundCount_.BeginRead();
    const NxBase* foundBase = NxSeqCount::Read(foundBase_);
    NxTransactionResource* found = NxSeqCount::Read(foundResource_);
    if (foundBase == base && foundCount_.Unchanged(before)) return found;
  }
  NxCritSectGuard list(listSection_);
  NxTransactionResource* resource = resources_.GetResource(base);
  if (resource != nullptr) RememberFound(base, resource);
  return resource;
}

int NxTransaction::IsResource(NxTransactionResource* resource) const {
  NxCritSectGuard list(listSection_);
  return resources_.IsInList(resource);
}

// ---------------------------------------------------------------------------
// Settings

template <class Spec>
int NxTransaction::ReplaceSpec(Spec*& own, const Spec* given, int (NxTransactionResource::*set)(const Spec*)) {
  Spec* copy = nullptr;
  if (given != nullptr && (copy = new (std::nothrow) Spec(*given)) == nullptr) {
    return ERR_NX_MEMORY;
  }
  delete own;
  own = copy;
  int first = 0;
  for (unsigned i = 0; i < resources_.GetNumTransactions(); ++i) {
    const int rc = (ResourceAt(i)->*set)(own);
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

int NxTransaction::SetLockSpec(NxLockSpec* lock) {
  NxMTObjGuard section(this);
  return ReplaceSpec<NxLockSpec>(lockSpec_, lock, &NxTransactionResource::SetLockSpec);
}

int NxTransaction::SetWatchSpec(NxWatchSpec* watch) {
  NxMTObjGuard section(this);
  return ReplaceSpec<NxWatchSpec>(watchSpec_, watch, &NxTransactionResource::SetWatchSpec);
}

int NxTransaction::SetCheckPoint(unsigned short count) {
  NxMTObjGuard section(this);
  if (level_ > 0) return ERR_NX_TRANSACTION_RUNNING;
  checkPoint_ = count;
  for (unsigned i = 0; i < resources_.GetNumTransactions(); ++i) {
    (void)ResourceAt(i)->SetCheckPoint(count);  // every resource is idle at level 0
  }
  return 0;
}

int NxTransaction::SetRefreshOnAbort(unsigned short on) {
  NxMTObjGuard section(this);
  if (level_ > 0) return ERR_NX_TRANSACTION_RUNNING;
  if (on == refreshOnAbort_) return 0;
  refreshOnAbort_ = on;
  for (unsigned i = 0; i < resources_.GetNumTransactions(); ++i) {
    (void)ResourceAt(i)->SetRefreshOnAbort(on);  // every resource is idle at level 0
  }
  return 0;
}

int NxTransaction::ReplaceResources(unsigned short shadow) {
  const unsigned n = resources_.GetNumTransactions();
  // Every new resource is made before anything changes: a failure leaves
  // the old resources and the setting as they were.
  NxTransactionResource** made = n > 0 ? new (std::nothrow) NxTransactionResource*[n] : nullptr;
  if (n > 0 && made == nullptr) return ERR_NX_MEMORY;
  const u16 oldShadow = shadow_;
  shadow_ = shadow;
  int rc = 0;
  unsigned count = 0;
  for (; count < n; ++count) {
    NxTransactionResource* old = ResourceAt(n - 1 - count);
    rc = MakeResource(made[count], old->GetBase(), old->GetObjectSpace());
    if (rc < 0) break;
  }
  if (rc < 0) {
    for (unsigned i = 0; i < count; ++i) delete made[i];
    delete[] made;
    shadow_ = oldShadow;
    return rc;
  }
  for (unsigned i = 0; i < n; ++i) {
    NxTransactionResource* old = ResourceAt(n - 1 - i);
    NxTransactionResource* fresh = made[i];
    NxBase* base = old->GetBase();
    NxTransResListItem* item = pNIXO != nullptr ? pNIXO->GetTransResListItem(old) : nullptr;
    old->_TransferPropertiesTo(fresh);
    (void)DeregisterResource(old, 1, 1);  // the old resource goes; its item stays for the new one
    (void)AddListed(fresh);               // the slot the old one freed
    (void)base->AddTransactionResource(fresh);
    if (item != nullptr) {
      item->Update(fresh);
      pNIXO->IncrementNumTransactions();
      fresh->SetTransResListItem(item);
    }
  }
  delete[] made;
  return 0;
}

int NxTransaction::SetUseShadowIndexes(unsigned short shadow) {
  const u16 wanted = shadow != 0 ? 1 : 0;
  NxMTObjGuard section(this);
  if (level_ == 0 && resources_.HighestTransactionLevel() == 0) {
    if ((flags_ & NX_TX_PROP_REPAIR) != 0) return ERR_NX_INTERNAL_ERROR;
    if (wanted == shadow_) return 0;
    return ReplaceResources(wanted);
  }
  if (AllowBatchNesting() == 0) return ERR_NX_TRANSACTION_RUNNING;
  const unsigned n = resources_.GetNumTransactions();
  int result = 0;
  for (unsigned i = n; i > 0; --i) {
    NxTransactionResource* resource = ResourceAt(i - 1);
    if (wanted != 0) {
      if (resource->DisableBatchMode() < 0) result = ERR_NX_TRANSACTION_RUNNING;
    } else {
      (void)resource->EnableBatchMode();  // an open batch level stays open
    }
  }
  return result;
}

int NxTransaction::SetTransactionModel(NxTransactionModelSpec* spec) {
  NxMTObjGuard section(this);
  delete model_;
  model_ = nullptr;
  flags_ &= ~(NX_TX_PROP_IMPL_LOCK | NX_TX_PROP_IMPL_WATCH | NX_TX_PROP_NO_RF);
  if (spec == nullptr) return 0;
  if ((spec->GetFlags() & 0x01u) != 0) flags_ |= NX_TX_PROP_NO_RF;
  NxLockSpec* lock = nullptr;
  NxWatchSpec* watch = nullptr;
  NxODMG_ModellSpec* odmg = spec->cast2NxODMG_ModellSpec();
  if (odmg != nullptr) {
    const NxLockSpec* l = odmg->GetLockSpec();
    if (l != nullptr && l->mode != NxLK_NONE) {
      lock = new (std::nothrow) NxLockSpec(*l);
      if (lock != nullptr) flags_ |= NX_TX_PROP_IMPL_LOCK;
    }
    const NxWatchSpec* w = odmg->GetWatchSpec();
    if (w != nullptr && w->mode != NxWATCH_NONE) {
      watch = new (std::nothrow) NxWatchSpec(*w);
      if (watch != nullptr) flags_ |= NX_TX_PROP_IMPL_WATCH;
    }
  }
  model_ = new (std::nothrow) NxODMG_ModellSpec(
      spec->GetFlags() & ~(NX_TXN_PROPS_ODMG_LOCK | NX_TXN_PROPS_ODMG_WATCH), lock, watch);
  if (model_ == nullptr) {
    delete lock;
    delete watch;
    flags_ &= ~(NX_TX_PROP_IMPL_LOCK | NX_TX_PROP_IMPL_WATCH);
  }
  return 0;
}

int NxTransaction::SetValidator(NxTransactionValidatorInterface* validator) {
  NxMTObjGuard section(this);
  for (unsigned i = 0; i < resources_.GetNumTransactions(); ++i) {
    NxTransactionResource* resource = ResourceAt(i);
    NxBase* base = resource->GetBase();
    // Only shadow resources keep the update operations a change set
    // shows, and validators run inside the database server only.
    if (base == nullptr || base->GetCommMode() != NxCM_SERVER || resource->IsShadow() == 0 ||
        resource->IsInBatchMode() != 0) {
      return ERR_NXC_STATUS;
    }
    resource->SetValidator(validator);
  }
  return 0;
}

int NxTransaction::ActivateAccessPattern(const NxString& name) {
  NxMTObjGuard section(this);
  CurrentScope current(this);
  if (current.rc < 0) return current.rc;
  int pending = 0;
  int last = 0;
  for (unsigned i = 0; i < resources_.GetNumTransactions(); ++i) {
    last = ResourceAt(i)->ActivateAccessPattern(name);
    if (last < 0) pending = last;
  }
  if (pending < 0) return pending;
  accessPattern_ = name;
  return last;
}

int NxTransaction::ActivateAccessPattern(NxBase* base, const NxString& name) {
  NxMTObjGuard section(this);
  CurrentScope current(this);
  if (current.rc < 0) return current.rc;
  NxTransactionResource* resource = resources_.GetResource(base);
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  return resource->ActivateAccessPattern(name);
}

// ---------------------------------------------------------------------------
// Queries

NxTransactionModelSpec* NxTransaction::GetTransactionModel() const { return model_; }

NxODMG_ModellSpec* NxTransaction::GetODMGTransactionModel() const { return model_; }

u64 NxTransaction::GetServerTransaction() const {
  NxMTObjGuard section(this);
  const NxTransactionResource* first = ResourceAt(0);
  return first != nullptr ? first->GetServerTransaction() : 0;
}

u64 NxTransaction::GetServerTransaction(NxBase* base) const {
  NxMTObjGuard section(this);
  const NxTransactionResource* resource = resources_.GetResource(base);
  return resource != nullptr ? resource->GetServerTransaction() : 0;
}

int NxTransaction::GetTimeStamp(NxInt64& stamp) {
  NxMTObjGuard section(this);
  if (resources_.GetNumTransactions() > 1) return ERR_NX_MULTIPLE_RESOURCES_NOT_ALLOWED;
  NxTransactionResource* first = nullptr;
  const int rc = resources_.GetTransaction(0, first);
  return rc < 0 ? rc : first->GetTimeStamp(stamp);
}

int NxTransaction::GetStartStamp(NxInt64& stamp) {
  NxMTObjGuard section(this);
  if (resources_.GetNumTransactions() > 1) return ERR_NX_MULTIPLE_RESOURCES_NOT_ALLOWED;
  NxTransactionResource* first = nullptr;
  const int rc = resources_.GetTransaction(0, first);
  return rc < 0 ? rc : first->GetStartStamp(stamp);
}

NxErrorDetails* NxTransaction::GetErrorDetails() {
  return NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
}

unsigned short NxTransaction::AllowBatchNesting() const {
  if (processIsCMS != 0) return 1;
  if (model_ == nullptr) return 0;
  return (model_->GetFlags() & NX_TXN_PROPS_ALLOW_BATCH_NESTING) != 0 ? 1 : 0;
}

int NxTransaction::tryMakeMeCurrent(NxTransaction*& previous) const {
  if (pNIXO == nullptr || pNIXO->transactionBehavior != NxTransactionByObject) {
    return ERR_NX_TRANSACTION_NOT_CURRENT;
  }
  previous = pNIXO->CurrentTransaction();
  (void)pNIXO->SetCurrentTransaction(this);  // the previous one is in `previous`
  return 0;
}

// ---------------------------------------------------------------------------
// Transactional copies

int NxCreateTransactionalObject(NxObject* obj, NxTransaction* txn, NxObject*& copy) {
  copy = nullptr;
  if (obj == nullptr || txn == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = obj->GetBase();
  const NxObjId id = obj->GetObjId();
  if (base == nullptr || (id.L == 0 && id.H == 0)) return ERR_NX_NOT_ASSIGNED;
  MTXChecker reader("NxCreateTransactionalObject", 0, base);
  NxTransactionResource* resource = txn->GetResource(base);
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (IsOptimistic(resource)) return ERR_NX_ILLEGAL_USAGE;
  NxChangeCurrentTransaction current(base, txn);
  NxObjectSpace* space = resource->GetObjectSpace();
  if (space == nullptr) return 0;
  NxMTObjGuard guard(space);
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)space->nts_IsInList(id, tuple, pos, nullptr);  // always 0
  if (tuple != nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxMetaType* type = obj->GetMetaType();
  NxMetaPersClass* cls = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxObjId newId = id;
  NxPtr2SurrTuple* made = nullptr;
  void* data = cls->Make(base, &newId, made, nullptr);
  if (data == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxObject* instance = cls->Cast2NxObject(data);
  if (made == nullptr) {
    delete instance;
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  made->state |= NxP2S_TRANSACTIONAL_COPY;
  copy = instance;
  return 0;
}
