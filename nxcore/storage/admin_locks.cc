// Lock and watch administration of the local database: locks and watches
// of stored objects without loading them, for one object or a list (all or
// nothing), their release, and the lock and watch state the descriptors
// hold.
#include <functional>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerrordetails.h"
#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxobjstate.h"
#include "inc/nxondemand.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/storage/admin_read.h"

namespace {

// These two bound the wait in FillChosenObjectInfo: 500 attempts with a 2 ms pause after each
// timeout make about one second of sleeping, besides the time spent waiting for the sections.
constexpr int kSectionRetries = 500;
constexpr int kSectionRetryMs = 2;
// Marks the end of a descriptor walk inside this code; FillChosenObjectInfo turns it into
// ERR_NX_RANGE for the caller.
constexpr int kEndOfRegistry = -502;
constexpr u16 kObjectInfoType = 64;
constexpr u32 kRefList = 3;
constexpr u32 kObjectList = 1;

// The reference of a list element by the list's kind; for an on-demand
// element, also its target base (opened when it is not yet).
struct Element {
  NxRef ref;
  NxBase* base = nullptr;  // on-demand elements only
};

// Any kind other than kRefList and kObjectList is read as an on-demand element, so the kind must
// match what the list holds. For the two plain kinds out.base stays null, which the callers take
// as this base.
int ElementAt(NxVArray* list, u32 index, u32 kind, Element& out) {
  void* at = list->Element(index);
  if (at == nullptr) return ERR_NX_RANGE;
  if (kind == kRefList) {
    out.ref = *static_cast<NxRef*>(at);
    return 0;
  }
  if (kind == kObjectList) {
    NxObject* object = *static_cast<NxObject**>(at);
    out.ref = NxRef();
    if (object != nullptr) (void)object->GetRef(out.ref);
    return 0;
  }
  auto* onDemand = static_cast<NxOnDemand*>(at);
  out.ref = onDemand->GetRef();
  // An invalid reference passes without opening a base. Locking then stops at it, since Lock_Watch
  // answers ERR_NX_NO_REFERENCE, while the release loops skip it.
  if (out.ref.IsInvalid()) return 0;
  out.base = onDemand->GetTargetBase();
  if (out.base == nullptr) {
    const int rc = onDemand->OpenForeignBase();
    if (rc < 0) return rc;
    out.base = onDemand->GetTargetBase();
  }
  return 0;
}

// True for a mode that carries a transaction-mode bit; the unlock methods refuse such a lock
// before releasing anything. A null or nil specification passes.
bool IsImplicitLock(const NxLockSpec* lock) {
  return lock != nullptr && lock != NxNIL_LOCKSPEC && (lock->mode & NxLK_TRANSACT_MODE) != 0 &&
         lock->mode != NxLK_NONE;
}

}  // namespace

int NxLocalAdmin::LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  nx_read::Descriptors request(lock, watch, resource->GetOwner(),
                               resource->GetCurrentClientNumber(), ref);
  if (request.Lock() == nullptr && request.Watch() == nullptr) return 0;
  NxBucket* bucket = nullptr;
  // The null parent makes this the top of a depth request, so a failure among the referenced
  // objects releases the whole tree.
  return Lock_Watch(resource, ref, request.Lock(), request.Watch(), nullptr, 0, nullptr, nullptr,
                    bucket);
}

int NxLocalAdmin::LockWatch(NxVArray* list, unsigned int kind, const NxLockSpec* lock,
                            const NxWatchSpec* watch) {
  if (list == nullptr || list->GetCount() == 0) return 0;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 count = list->GetCount();
  int result = 0;
  u32 done = 0;  // the elements to release again when the walk stops
  for (u32 i = 0; i < count; ++i) {
    Element element;
    int rc = ElementAt(list, i, kind, element);
    // An element of another base stops the walk like a refused lock, and the elements before it
    // are released again.
    if (rc >= 0 && element.base != nullptr && element.base != base_) rc = ERR_NX_FOREIGN_REFERENCE;
    if (rc >= 0) {
      nx_read::Descriptors request(lock, watch, resource->GetOwner(),
                                   resource->GetCurrentClientNumber(), element.ref);
      if (request.Lock() == nullptr && request.Watch() == nullptr) return 0;
      NxBucket* bucket = nullptr;
      rc = Lock_Watch(resource, element.ref, request.Lock(), request.Watch(), nullptr, 0, nullptr,
                      nullptr, bucket);
    }
    // A positive code stops the walk too, but its element counts as granted. For a stop at index
    // 2, an error sets done to 2 and releases 1 and 0; a warning sets it to 3 and releases 2, 1
    // and 0.
    if (rc != 0) {
      result = rc;
      done = rc > 0 ? i + 1 : i;
      break;
    }
  }
  if (result == 0) return 0;
  NxObjMgr* registry = objMgr_.get();
  // The test sees k before the decrement, so the unsigned index runs from done - 1 down to 0 and
  // the body does not run with a wrapped value.
  for (u32 k = done; k-- > 0 && registry != nullptr;) {
    Element element;
    if (ElementAt(list, k, kind, element) < 0 || element.ref.IsInvalid()) continue;
    (void)registry->Unmode4Client(resource, element.ref, lock, watch);  // the stop's code stands
  }
  return result;
}

int NxLocalAdmin::UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                              NxCollectList*) {
  if (IsImplicitLock(lock)) return ERR_NX_ILLEGAL_LOCKMODE;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  NxObjMgr* registry = objMgr_.get();
  if (resource == nullptr || registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return registry->Unmode4Client(resource, ref, lock, watch);
}

int NxLocalAdmin::UnlockWatch(NxVArray* list, unsigned int kind, const NxLockSpec* lock,
                              const NxWatchSpec* watch, NxCollectList*) {
  if (IsImplicitLock(lock)) return ERR_NX_ILLEGAL_LOCKMODE;
  if (list == nullptr || list->GetCount() == 0) return 0;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  NxObjMgr* registry = objMgr_.get();
  if (resource == nullptr || registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // There is no rollback here: what was released before a foreign element or a moved object ends
  // the loop stays released.
  for (u32 i = 0; i < list->GetCount(); ++i) {
    Element element;
    const int found = ElementAt(list, i, kind, element);
    if (found >= 0 && element.base != nullptr && element.base != base_) {
      return ERR_NX_FOREIGN_REFERENCE;
    }
    if (found < 0 || element.ref.IsInvalid()) continue;
    const int rc = registry->Unmode4Client(resource, element.ref, lock, watch);
    // Other release errors do not end the loop, so the remaining elements still get their turn and
    // the call answers 0.
    if (rc == ERR_NX_OBJECT_MOVED) return rc;
  }
  return 0;
}

// The release comes first, then the client's registration goes whatever the release answered; the
// caller gets the release's code.
int NxLocalAdmin::ReallyForget(NxTransactionResource* resource, NxRef& ref,
                               const NxLockSpec* lock, const NxWatchSpec* watch, NxCollectList*) {
  NxObjMgr* registry = objMgr_.get();
  if (resource == nullptr || registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int result = 0;
  // The nil specifications (the common forget) release nothing.
  const bool releases = (lock != nullptr && lock != NxNIL_LOCKSPEC) || (watch != nullptr && watch != NxNIL_WATCHSPEC);
  if (releases) result = registry->Unmode4Client(resource, ref, lock, watch);
  (void)registry->UnregisterClient(resource, nullptr, nullptr, ref, 0, 1);  // nothing left to report
  return result;
}

// Picks a descriptor with choose and fills state from it. The descriptor's section is entered
// while the registry's is still held, so that the descriptor cannot go away between the two steps.
// choose must therefore leave the registry's section as it found it.
int NxLocalAdmin::FillChosenObjectInfo(NxObjectState* state, const NxClientId* client,
                                        const std::function<int(NxObjDesc*&)>& choose) {
  NxObjMgr* registry = objMgr_.get();
  if (registry == nullptr) return ERR_NX_NOT_OPENED;
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  for (int attempt = 0; attempt < kSectionRetries; ++attempt) {
    registry->BeginCriticalSection("NxLocalAdmin::GetObjectInfo");
    NxObjDesc* desc = nullptr;
    int rc = choose(desc);
    if (rc >= 0 && desc == nullptr) rc = ERR_NX_NO_OBJDESC;
    int entered = 0;
    if (rc < 0) {
      registry->EndCriticalSection("NxLocalAdmin::GetObjectInfo");
    } else {
      // Entering the descriptor's section leaves the registry's, whatever
      // it answers.
      entered = desc->GetRoot()->BeginCritical(tls, 10, NxOD_CS_HOLDS_9 | NxOD_CS_RELEASE_9);
      rc = entered < 0 ? entered : 0;
    }
    // After a timeout the descriptor is chosen anew, because the registry's section was left and
    // the old pointer may no longer hold.
    if (rc == ERR_NX_CS_TIMEOUT) {
      NxThreadSwitchWithDelay(kSectionRetryMs);
      continue;
    }
    if (rc < 0) return rc == kEndOfRegistry ? ERR_NX_RANGE : rc;
    const int filled = FillObjectInfo(state, desc, client);
    // A positive answer from BeginCritical also counts as success, but gets no exit here.
    if (entered == 0) (void)desc->GetRoot()->ExitCritical(tls, 0);
    return filled;
  }
  return ERR_NX_CS_TIMEOUT;
}

int NxLocalAdmin::GetObjectInfo(const NxRef& ref, NxObjectState& state) {
  NxObjMgr* registry = objMgr_.get();
  return FillChosenObjectInfo(&state, nullptr, [registry, &ref](NxObjDesc*& desc) {
    return registry->SearchInfo(ref, desc, nullptr);
  });
}

int NxLocalAdmin::GetObjectInfo(NxObjectState* state, int position, const NxClientId* client) {
  if (state == nullptr || state->GetType() != kObjectInfoType) return ERR_NX_ILLEGAL_PARAMETER;
  NxObjMgr* registry = objMgr_.get();
  // Copied before the fill can change state, so that each retry starts from the same object. The
  // type test above is what makes the cast valid.
  const NxRef after = static_cast<NxObjStateObjectInfo*>(state)->object;
  return FillChosenObjectInfo(state, client, [&](NxObjDesc*& desc) {
    return ChooseDescriptor(registry, after, position, client, desc);
  });
}

// Runs inside the registry's section, held by FillChosenObjectInfo. With a client, just the
// descriptors that know its transaction count: if those are the second, fourth and fifth, position
// 1 answers the fourth. A negative position takes the first match behind after, or from the start
// when after is not valid.
int NxLocalAdmin::ChooseDescriptor(NxObjMgr* registry, const NxRef& after, int position,
                                   const NxClientId* client, NxObjDesc*& desc) {
  desc = nullptr;
  auto hasClient = [client](NxObjDesc* d) {
    return client == nullptr || d->GetRoot()->FindClientInfo(client->transactionId, nullptr) != nullptr;
  };
  // Without a client every descriptor counts, so the registry can answer by index and no walk is
  // needed.
  if (position >= 0 && client == nullptr) {
    const int rc = registry->nts_GetInfoByPos(static_cast<u32>(position), desc);
    return rc < 0 || desc == nullptr ? kEndOfRegistry : 0;
  }
  NxObjDescListIterData iter;
  int rc = 0;
  if (position < 0 && after.IsValid()) {
    NxObjDesc* current = nullptr;
    // The search also sets iter, from which GetNextInfo goes on; if it fails, the walk ends at
    // once with kEndOfRegistry.
    rc = registry->SearchInfo(after, current, &iter);
    if (rc >= 0) rc = registry->GetNextInfo(iter, desc);
  } else {
    rc = registry->GetFirstInfo(iter, desc);
  }
  int seen = 0;
  while (rc >= 0 && desc != nullptr) {
    if (hasClient(desc)) {
      if (position < 0 || seen == position) return 0;
      ++seen;
    }
    rc = registry->GetNextInfo(iter, desc);
  }
  desc = nullptr;
  return kEndOfRegistry;
}

// ---- Locks of the whole database ---------------------------------------------

namespace {

// The extent of class 0: every object of the base. Its locks are the
// transaction's class locks in the buckets, which last until they are
// released or the transaction ends; this value only lives for one call, so
// it neither releases them when it goes nor refuses to release what an
// earlier call took.
class WholeBase : public NxAllSet {
 public:
  explicit WholeBase(NxBase* base) : NxAllSet(base, nullptr) {}
  // This body runs before the destructor of NxAllSet, which therefore finds an empty mask.
  ~WholeBase() override { lockMask = 0; }
  // The modes of lock count as this extent's own.
  int Holding(const NxLockSpec* lock) {
    if (lock == nullptr) return 0;
    u32 bits = 0;
    const int rc = lock->Encode(bits);
    if (rc < 0) return rc;
    lockMask |= bits;
    return 0;
  }
};

}  // namespace

int NxLocalAdmin::LockAll(NxLockSpec* lock) {
  if (base_ == nullptr) return ERR_NX_NOT_OPENED;
  WholeBase extent(base_);
  return extent.Lock(lock, nullptr);
}

// A fresh extent has none of the modes marked, so Holding must come before Unlock. A lock that
// cannot be encoded ends the call with nothing released.
int NxLocalAdmin::UnlockAll(NxLockSpec* lock) {
  if (base_ == nullptr) return ERR_NX_NOT_OPENED;
  WholeBase extent(base_);
  const int rc = extent.Holding(lock);
  return rc < 0 ? rc : extent.Unlock(lock, nullptr);
}
