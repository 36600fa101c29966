// Scopes of the object interface: the current transaction and the keyed
// sections.
#include "nxcore/dbapi/object_scope.h"

#include <chrono>
#include <thread>

#include "inc/nxerror.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"

namespace nxdbapi {

CurrentTransactionScope::CurrentTransactionScope(NxBase* base, NxTransaction* transaction) {
  if (base == nullptr || transaction == nullptr) return;
  if (base->CurrentTransaction() == transaction) return;
  if (pNIXO == nullptr || pNIXO->transactionBehavior != NxTransactionByObject) {
    rc = ERR_NX_TRANSACTION_NOT_CURRENT;
    return;
  }
  change_.emplace(base, transaction);
}

namespace {
// The innermost making scope of the thread, in static thread storage as the
// threads library's own record is: read without a call.
thread_local const ObjectMakingScope* tMaking __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

ObjectMakingScope::ObjectMakingScope(const NxBase* base, NxTransactionResource* resource)
    : base_(base),
      resource_(resource != nullptr && resource->GetBase() == base ? resource : nullptr),
      outer_(tMaking) {
  tMaking = this;
}

ObjectMakingScope::~ObjectMakingScope() { tMaking = outer_; }

NxTransactionResource* ObjectMakingScope::ResourceFor(const NxBase* base) {
  const ObjectMakingScope* innermost = tMaking;
  return innermost != nullptr && innermost->base_ == base ? innermost->resource_ : nullptr;
}

KeyedSection::KeyedSection(u32 number, const void* key, const char* name)
    : tm_(globalThreadMgr),
      number_(number),
      key_(reinterpret_cast<uintptr_t>(key)),
      name_(name) {
  if (tm_ != nullptr) (void)tm_->BeginCriticalSection(number_, key_, name_);
}

void KeyedSection::Leave() {
  if (tm_ == nullptr) return;
  (void)tm_->EndCriticalSection(number_, key_, name_);
  tm_ = nullptr;
}

namespace {
// An address of the calling thread's own, naming the thread in a closing
// mark.
thread_local const char tThisThread __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

// The count and the mark are each written before the other is read, all
// in one order (sequentially consistent): a release and a close that meet
// cannot both miss the other.
void ReleaseGuard::WaitIfClosedElsewhere() {
  const NxBaseImpl* impl = counted_;
  const void* closer = impl != nullptr ? impl->closingThread.load(std::memory_order_seq_cst) : nullptr;
  if (closer != nullptr && closer != &tThisThread) (void)TakeReader();
}

bool ReleaseGuard::TakeReader() {
  if (base_ == nullptr || reader_.has_value()) return false;
  // A close waits for counted releases without holding the lock yet;
  // this one must not wait for the lock while it counts.
  Uncount();
  reader_.emplace(name_, NxMTX_SHARED, base_);
  return true;
}

ClosingMark::ClosingMark(const NxBase* base) : impl_(base != nullptr ? base->GetBaseImpl() : nullptr) {
  // Where the reader/writer lock does nothing (one section or none), no
  // mark: a release would not wait for the close under it, and the one
  // section a close may be called under is one a release needs.
  const NxThreadMgr* threads = base != nullptr ? base->GetThreadMgr() : nullptr;
  if (threads == nullptr || threads->GetConcurrencyLevel() <= NxTHREADMGR_ONE_CS) impl_ = nullptr;
  if (impl_ == nullptr) return;
  previous_ = impl_->closingThread.exchange(&tThisThread, std::memory_order_seq_cst);
  // Releases take a few microseconds unless they wait for a section.
  for (int round = 0; impl_->releasesUnderWay.load(std::memory_order_seq_cst) != 0; ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

ClosingMark::~ClosingMark() {
  if (impl_ != nullptr) impl_->closingThread.store(previous_, std::memory_order_seq_cst);
}

bool FitsBehaviour(const NxTransaction* transaction) {
  const NxTransactionBehavior behaviour =
      pNIXO != nullptr ? pNIXO->transactionBehavior : NxTransactionByBase;
  const bool rootHasCurrent = pNIXO != nullptr && pNIXO->CurrentTransaction() != nullptr;
  switch (behaviour) {
    case NxTransactionByBase: return transaction == nullptr && !rootHasCurrent;
    case NxTransactionByThread: return transaction == nullptr && rootHasCurrent;
    case NxTransactionByObject: return transaction != nullptr && !rootHasCurrent;
  }
  return false;
}

NxMetaTypeHandle* CachedHandle(NxMetaTypeHandle* cached, const NxClassIdentifier& id) {
  if (cached == nullptr || cached == &_NxNoMetaTypeHandle) return cached;
  const NxClassId& own = id.GetLocalClassId();
  const NxClassId& named = cached->GetDescId();
  if (own.classNumber != named.classNumber || own.version != named.version) return nullptr;
  return cached;
}

NxMetaTypeHandle* ResolveHandle(NxBase* base, const NxClassIdentifier& id) {
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  NxMetaTypeHandle* handle = nullptr;
  if (dict == nullptr || dict->Get(handle, id) < 0 || handle == nullptr) {
    handle = &_NxNoMetaTypeHandle;
  }
  return handle;
}

NxMetaType* MetaTypeOf(NxMetaTypeHandle* handle) {
  if (handle == nullptr || handle == &_NxNoMetaTypeHandle) return nullptr;
  return handle->GetClassPtr();
}

NxClassId ClassIdOf(NxMetaTypeHandle* handle) {
  if (handle == nullptr || handle == &_NxNoMetaTypeHandle) return NxClassId();
  return handle->GetDescId();
}

}  // namespace nxdbapi
