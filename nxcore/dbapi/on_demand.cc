// References loaded on demand: bindings, the foreign base, responsibility
// for the loaded object, loading with moved objects followed, locks,
// watches and deletes by reference.
//
// Lock order of every call that reaches the object manager: the base's
// reader (or writer) lock, the manager's section, the reference's section.
// An object is forgotten only after all three are released.
#include "inc/nxondemand.h"

#include <atomic>
#include <optional>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxoperation.h"
#include "inc/nxperprop.h"
#include "inc/nxproperties.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/storage/nx_mgr_section.h"

using nxdbapi::CurrentTransactionScope;
using nxdbapi::InEffect;
using nxdbapi::KeyedSection;

namespace {

// -1 stands for "not determined yet"; initptondemandmode replaces it with 0 or 1. Storing -1
// through NxSetOnDemandMode makes the next query read the configuration again.
std::atomic<int> onDemandMode{-1};

// A chain of moved objects longer than this is taken for a cycle of
// footprints: the move cannot be followed.
constexpr int kMaxPasses = 64;

// The transaction model flag that asks for read consistency.
constexpr u32 kReadConsistentModel = 0x10000u;

// In the old mode references hold no links: PinObject and UnpinObject answer 0 at once, and the
// constructor and setters that take an object skip Remember.
bool OldMode() { return initptondemandmode() == 1; }

// Without the global pNIXO the behaviour counts as by base, so callers need no null test of their
// own.
bool ByBase() { return pNIXO == nullptr || pNIXO->transactionBehavior == NxTransactionByBase; }

// The locks of a pass: the base's reader lock, the object manager's
// section, the reference's section; released in reverse order.
class PassLocks {
 public:
  PassLocks(NxBase* base, const NxOnDemand* ref, const char* name)
      : reader_(name, NxMTX_SHARED, base),
        manager_("NxMgr::CS", NxCS_NX_MGR, base),
        own_(NxCS_ON_DEMAND, ref, name),
        held_(base != nullptr ? base->GetThreadMgr() : nullptr, nullptr) {}

 private:
  // The declaration order of these members is the lock order: C++ constructs them in this sequence
  // and destroys them in reverse, whatever the initializer list says. Moving one changes the order
  // in which the locks are taken.
  MTXChecker reader_;
  CSChecker manager_;
  KeyedSection own_;
  // The manager's load inside the pass does not enter "NxMgr::CS" again.
  NxMgrHeldSections held_;
};

}  // namespace

// Reads the configuration on first use and keeps the answer. There is no lock around it: two
// threads arriving together both read the entry and both store what they computed.
int initptondemandmode() {
  int mode = onDemandMode.load(std::memory_order_acquire);
  if (mode != -1) return mode;
  unsigned short value = 0;
  NxConfig* config = DefaultConfig();
  // A missing configuration or a failed lookup counts as 0. Other values are reduced to 1, so an
  // entry of 5 is stored as 1, the value OldMode compares with.
  if (config == nullptr || config->Get("oldOndemandMode", value, nullptr) != 0) value = 0;
  mode = value != 0 ? 1 : 0;
  onDemandMode.store(mode, std::memory_order_release);
  return mode;
}

void NxSetOnDemandMode(int mode) { onDemandMode.store(mode, std::memory_order_release); }

// ---- Construction -----------------------------------------------------------

NxOnDemand::NxOnDemand(NxBase* base) {
  if (base != nullptr) binding_ = base->CurrentTransactionResource();
}

NxOnDemand::NxOnDemand(NxTransactionResource* resource) { binding_ = resource; }

NxOnDemand::NxOnDemand(NxTransactionResource* resource, const NxRef& ref) : ref_(ref) {
  // A nonzero D has to be looked up through the base of the given resource, so that resource
  // becomes the parent and the binding stays empty until ResolveBase opens the foreign base. With
  // D at 0 the resource is the binding itself.
  if (ref.D != 0) {
    parent_ = resource;
  } else {
    binding_ = resource;
  }
}

NxOnDemand::NxOnDemand(const NxRef& ref, NxBase* base)
    : NxOnDemand(base != nullptr ? base->CurrentTransactionResource() : nullptr, ref) {}

// Takes the resource that the given transaction has for the base, not the one current on the base.
// If either is null, the reference keeps its value but is bound to nothing.
NxOnDemand::NxOnDemand(const NxRef& ref, NxBase* base, NxTransaction* transaction)
    : NxOnDemand(base != nullptr && transaction != nullptr ? transaction->GetResource(base)
                                                           : nullptr,
                 ref) {}

NxOnDemand::NxOnDemand(NxObject* object, int remember) {
  // A constructor has no code to return, so a null object, or one without base or id, simply
  // leaves the reference unset.
  if (object == nullptr || object->GetBase() == nullptr || object->GetObjId().IsNull()) return;
  (void)object->GetRef(ref_);
  ref_.D = 0;
  binding_ = object->GetTransactionResource();
  // The responsible flag is set after Remember succeeded, because UnpinObject later gives back one
  // link for the flag. A flag without a link would take away somebody else's.
  if (remember != 0 && !OldMode() && object->Remember() >= 0) SetResponsible();
}

// mode_ is left out of the list on purpose of the link count: a copied responsible flag would
// stand for a link that this reference did not take. The copy asks for its own through PinObject.
NxOnDemand::NxOnDemand(const NxOnDemand& other)
    : NxCallbackBase(),
      metaTypeHandle_(other.metaTypeHandle_),
      parent_(other.parent_),
      binding_(other.binding_),
      ref_(other.ref_) {
  if (other.IsResponsible() != 0) (void)PinObject();  // a failed pin leaves it not responsible
}

NxOnDemand::NxOnDemand(const NxOnDemand& other, NxTransaction* transaction)
    : NxCallbackBase(), metaTypeHandle_(other.metaTypeHandle_), ref_(other.ref_) {
  NxBase* base = other.binding_.GetBase();
  // Carries the reference over to another transaction. A bound source is bound to that
  // transaction's resource for the same base; an unbound one with a parent has its parent carried
  // over, and the foreign base is opened later. With a null transaction both stay empty.
  if (transaction != nullptr && base != nullptr) {
    binding_ = transaction->GetResource(base);
  } else if (transaction != nullptr && other.parent_.GetBase() != nullptr) {
    parent_ = transaction->GetResource(other.parent_.GetBase());
  }
  if (other.IsResponsible() != 0) (void)PinObject();  // a failed pin leaves it not responsible
}

// SetReference stops before copying when the old link cannot be given back, and its code is
// dropped here. A caller that must know whether the target changed calls SetReference directly.
NxOnDemand& NxOnDemand::operator=(const NxOnDemand& other) {
  (void)SetReference(other, other.IsResponsible());
  return *this;
}

NxOnDemand& NxOnDemand::operator=(NxObject* object) {
  (void)SetReference(object, 1);
  return *this;
}

NxOnDemand::~NxOnDemand() {
  // This comes before the binding and parent are cleared, because UnpinObject finds the object
  // through them.
  if (ref_.IsValid()) (void)UnpinObject();  // the link goes back whatever the base answers
  if (IsRegistered() != 0) (void)ForgetCallback(nullptr);
  parent_ = nullptr;
  binding_ = nullptr;
}

int NxOnDemand::GetID(NxRef& ref) const {
  ref = ref_;
  return 0;
}
unsigned short NxOnDemand::IsRegistered() const { return (mode_ & NxOD_REGISTERED) != 0 ? 1 : 0; }
void NxOnDemand::SetRegistered() { mode_ |= NxOD_REGISTERED; }
void NxOnDemand::UnsetRegistered() { mode_ = static_cast<u16>(mode_ & ~NxOD_REGISTERED); }
// Reports the invalid identifier whatever the reference points to; the class of the target is
// found by GetDescClass through ref_.clid.
const NxClassIdentifier& NxOnDemand::GetClassIdentifier() const {
  return NxInvalidClassIdentifier();
}
const NxClassIdentifier& NxOnDemand::GetDescIdentifier() const {
  return NxInvalidClassIdentifier();
}
void* NxOnDemand::GetAddressPoint(const NxClassIdentifier&) const {
  return const_cast<NxOnDemand*>(this);
}

// The section is keyed by the address of this reference. Without a global thread manager nothing
// is entered, and EndCriticalSection makes the same test, which keeps the pair balanced.
void NxOnDemand::BeginCriticalSection() const {
  if (globalThreadMgr != nullptr) {
    (void)globalThreadMgr->BeginCriticalSection(NxCS_ON_DEMAND, reinterpret_cast<uintptr_t>(this),
                                                "NxOnDemand::BeginCriticalSection");
  }
}
void NxOnDemand::EndCriticalSection() const {
  if (globalThreadMgr != nullptr) {
    (void)globalThreadMgr->EndCriticalSection(NxCS_ON_DEMAND, reinterpret_cast<uintptr_t>(this),
                                              "NxOnDemand::EndCriticalSection");
  }
}

// ---- The base ---------------------------------------------------------------

int NxOnDemand::ResolveBase(NxBase*& base) {
  // The common case is a reference that is bound already. Otherwise the parent is asked for the
  // foreign base, which binds the reference as a side effect, so even a query that resolves the
  // base can change binding_.
  base = binding_.GetBase();
  if (base != nullptr) return 0;
  const int rc = OpenForeignBase();
  if (rc < 0) return rc;
  // Looked at again because BindToForeign answers 0 even when the found base has no default
  // transaction and the binding is still empty. Warnings from the opening end here as 0.
  base = binding_.GetBase();
  return base != nullptr ? 0 : ERR_NX_NOT_ASSIGNED;
}

int NxOnDemand::OpenForeignBase() {
  // ref_.D is a number in the parent's terms, so without a parent it cannot be turned into a base.
  NxBase* parent = parent_.GetBase();
  if (parent == nullptr) return ERR_NX_FOREIGN_REFERENCE;
  int answer = 0;
  NxBase* found = parent->GetBase(static_cast<short>(ref_.D), answer);
  if (found == nullptr) {
    // This answer leaves the reference as it is, so a later call can try again; the next one wipes
    // the id.
    if (answer == 2) return ERR_NX_NO_DATABASE;
    if (answer == 4) {
      // The application gave the database up: the reference names nothing
      // any more, but keeps its class.
      ref_.oid.SetNull();
      ref_.oid.B = 0;
      ref_.D = 0;
    }
    return ERR_NX_FOREIGN_REFERENCE;
  }
  const int bound = BindToForeign(found);
  // By base, the parent's answer from GetBase goes to the caller, since binding itself reports
  // nothing there. Under the other behaviours the code of the registration counts.
  return bound < 0 || !ByBase() ? bound : answer;
}

int NxOnDemand::BindToForeign(NxBase* found) {
  // By base, the found base works in its own default transaction and nothing is registered.
  // Otherwise the base must join the parent's transaction, so that the object is reached in the
  // same transaction as the reference that led to it.
  if (ByBase()) {
    NxTransaction* t = found->DefaultTransaction();
    binding_ = t != nullptr ? t->GetResource(found) : nullptr;
    return 0;
  }
  NxTransaction* t = parent_.GetTransaction();
  if (t == nullptr) return ERR_NX_FOREIGN_REFERENCE;
  int rc = t->RegisterResource(found, nullptr, nullptr);
  // Expected as soon as a second reference leads into the same base; the resource is there and can
  // be fetched.
  if (rc == ERR_NX_TRANSACTION_IS_REGISTERED) rc = 0;
  if (rc < 0) return rc;
  binding_ = t->GetResource(found);
  return rc;
}

int NxOnDemand::AdjustMove(short savedPart) {
  // savedPart is D from before the manager's call; ref_ already describes the new place. If it
  // was, say, 3, the reference came through a parent, which stays, and the binding is opened anew.
  // If it was 0, the base bound so far becomes the parent, and the binding changes when the new D
  // is not 0.
  if (savedPart != 0) {
    if (parent_.GetBase() == nullptr) return ERR_NX_OBJECT_MOVED;
    binding_ = nullptr;
    return OpenForeignBase();
  }
  parent_ = binding_.GetTransactionResource();
  if (ref_.D != 0) {
    binding_ = nullptr;
    return OpenForeignBase();
  }
  return 0;
}

// Moves the binding to another base under the transaction the reference already has. ref_ and
// parent_ stay, so the next pass of Get looks for the same id in the new base.
int NxOnDemand::ReAssign(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransaction* t = binding_.GetTransaction();
  if (t == nullptr) t = GetTransaction();
  if (t == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = 0;
  if (!ByBase()) {
    rc = t->RegisterResource(base, nullptr, nullptr);
    if (rc == ERR_NX_TRANSACTION_IS_REGISTERED) rc = 0;
    if (rc < 0) return rc;
  }
  NxTransactionResource* resource = t->GetResource(base);
  // Under the behaviour by base every base keeps its own transactions.
  if (resource == nullptr && ByBase()) resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  // Set as the last step: a failed ReAssign leaves the old binding in place, and the workspace
  // retries rely on that when they give up.
  binding_ = resource;
  return rc;
}

NxTransaction* NxOnDemand::GetTransaction() const {
  NxTransaction* t = binding_.GetTransaction();
  // The parent's transaction stands in while the foreign base is not bound yet. By base it is left
  // out, because there it belongs to the parent's base alone.
  if (t == nullptr && !ByBase()) t = parent_.GetTransaction();
  return t;
}

// ---- Responsibility ---------------------------------------------------------

int NxOnDemand::PinObject(NxObject*) {
  // Pinning twice takes one link: a reference that is already responsible returns here, so
  // UnpinObject has one link to give back.
  if (OldMode() || IsResponsible() != 0) return 0;
  NxBase* base = nullptr;
  // Resolving may open a foreign database. Whatever the reason for a failure, the flag is cleared
  // and the caller sees ERR_NX_NOT_ASSIGNED.
  const int resolved = ref_.IsValid() ? ResolveBase(base) : ERR_NX_NOT_ASSIGNED;
  if (resolved < 0 || base == nullptr) {
    ReleaseResponsibility();
    return ERR_NX_NOT_ASSIGNED;
  }
  CurrentTransactionScope current(base, binding_.GetTransaction());
  if (current.rc < 0) return ERR_NX_TRANSACTION_DIFFERENT;
  return _BeResponsible();
}

// Takes a link on the live object of the reference's id in the binding's
// object space, under the locks of a pass: whether there was one.
static bool RememberInSpace(const NxOnDemand* ref, NxBase* base, NxTransactionResource* resource,
                            const char* name) {
  PassLocks locks(base, ref, name);
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  return space != nullptr && space->FindObject(ref->GetRef().oid, 1) != nullptr;
}

int NxOnDemand::_BeResponsible() {
  // An object that is not in memory is not loaded for this. The answer is 0 all the same, so a
  // caller that needs the link tests IsResponsible afterwards.
  if (RememberInSpace(this, binding_.GetBase(), binding_.GetTransactionResource(),
                      "NxOnDemand::_BeResponsible")) {
    SetResponsible();
  }
  return 0;
}

int NxOnDemand::UnpinObject(NxObject*) {
  // In these three cases the reference holds no link, so there is nothing to give back.
  if (IsResponsible() == 0 || !ref_.IsValid() || OldMode()) return 0;
  NxBase* base = nullptr;
  const int resolved = ResolveBase(base);
  // ERR_NX_NOT_ASSIGNED goes on to the next test, which clears the flag. Other failures, such as
  // ERR_NX_NO_DATABASE, return with the flag still set, so the link can be given back by a later
  // call.
  if (resolved < 0 && resolved != ERR_NX_NOT_ASSIGNED) return resolved;
  if (base == nullptr) {
    ReleaseResponsibility();
    return ERR_NX_NOT_ASSIGNED;
  }
  CurrentTransactionScope current(base, binding_.GetTransaction());
  if (current.rc < 0) return ERR_NX_TRANSACTION_DIFFERENT;
  return _BeNotResponsible();
}

int NxOnDemand::_BeNotResponsible() {
  NxBase* base = binding_.GetBase();
  NxTransactionResource* resource = binding_.GetTransactionResource();
  if (!ref_.IsValid() || base == nullptr || resource == nullptr) {
    ReleaseResponsibility();
    return 0;
  }
  NxObject* object = nullptr;
  {
    PassLocks locks(base, this, "NxOnDemand::_BeNotResponsible");
    // The flag is cleared and the object looked up under the same locks. The lookup passes 0 where
    // RememberInSpace passes 1, since it must not add a link to the one being given back.
    ReleaseResponsibility();
    NxObjectSpace* space = resource->GetObjectSpace();
    if (space != nullptr) object = space->FindObject(ref_.oid, 0);
  }
  // Runs after the block because Forget takes the base's locks itself and may delete the object.
  if (object != nullptr) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return 0;
}

int NxOnDemand::_Remember() {
  // Takes a further link without setting the flag, unlike _BeResponsible. If the object is gone,
  // the flag is withdrawn so that it does not outlive its link.
  if (!RememberInSpace(this, binding_.GetBase(), binding_.GetTransactionResource(),
                       "NxOnDemand::_Remember")) {
    ReleaseResponsibility();
  }
  return 0;
}

int NxOnDemand::UnSetIsInCache(const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxBase* base = binding_.GetBase();
  NxTransactionResource* resource = binding_.GetTransactionResource();
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  NxObject* object = nullptr;
  {
    // The cache flag is read and cleared in one section. Two threads calling this together cannot
    // both find it set and both forget the object.
    KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::UnSetIsInCache");
    const bool inCache = IsInCache() != 0;
    mode_ = static_cast<u16>(mode_ & ~NxOD_IN_CACHE);
    // The 0 asks for no link, where Delete passes 1 to get one. The Forget below therefore lowers
    // the count by one instead of merely undoing the lookup.
    if (!inCache || manager == nullptr ||
        manager->FindObjectIfInMemory(resource, ref_.oid, 0, object) == 0) {
      object = nullptr;
    }
  }
  if (object == nullptr) return 0;
  // The lock and the watch are handed on separately, each when the reference is responsible for
  // it; null goes in its place otherwise.
  return object->Forget(IsLockResponsible() != 0 ? lock : nullptr,
                        IsWatchResponsible() != 0 ? watch : nullptr);
}

// ---- Loading ----------------------------------------------------------------

int NxOnDemand::Get(NxObject*& out, const NxLockSpec* lock, const NxWatchSpec* watch, u16 retry) {
  // Cleared before the checks, so a caller whose Get fails does not go on with an old pointer.
  out = nullptr;
  if (!ref_.IsValid()) return ERR_NX_NO_REFERENCE;
  if (IsAssigned() == 0) return ERR_NX_NOT_ASSIGNED;
  // A checked-out object is loaded from the workspace that holds it, an
  // object the workspace does not hold from its parent; the object of the
  // earlier pass is kept until the later one succeeds.
  NxObject* earlier = nullptr;
  NxBase* earlierBase = nullptr;
  bool workspaceTried = false;
  // A pass ends with a result or starts another because the object moved, was sought in the
  // workspace, or was sought in the workspace's parent. workspaceTried allows one such change of
  // base, so two bases cannot send the search back and forth.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    NxBase* base = nullptr;
    int rc = ResolveBase(base);
    if (rc < 0) return rc;
    // The current transaction is put back at the end of each pass.
    CurrentTransactionScope current(base, binding_.GetTransaction());
    if (current.rc < 0) return current.rc;
    NxMgr* manager = base->GetNxMgr();
    NxTransactionResource* resource = binding_.GetTransactionResource();
    if (manager == nullptr || resource == nullptr) return ERR_NX_NOT_ASSIGNED;
    NxObject* got = nullptr;
    bool checkedOut = false;
    // The bound base is asked with D at 0, for an object of its own, while the reference as its
    // owner sees it must keep the old value. It is saved here and put back once the manager has
    // answered.
    const u16 savedPart = ref_.D;
    {
      PassLocks locks(base, this, "NxOnDemand::Get");
      ref_.D = 0;
      // An object not in memory is read and its descriptor registered some
      // thousand instructions from here: the descriptor table's bucket, a
      // cache miss in a registry of many objects, is asked for now.
      if (const NxObjMgr* registry = base->GetObjMgr()) registry->PrefetchDescriptor(ref_);
      NxPtr2SurrTuple* tuple = nullptr;
      rc = manager->Get(&got, ref_, base, resource->EvalLock(lock), resource->EvalWatch(watch),
                        &tuple, resource, 0);
      if (rc == ERR_NX_OBJECT_MOVED) {
        // The manager rewrote the reference to the object's new place,
        // its database part included.
        rc = AdjustMove(static_cast<short>(savedPart));
        if (rc < 0) return rc;
        // Leaving the pass releases its locks and puts the previous transaction back before the
        // next pass resolves the new base. savedPart is not restored, since it describes the old
        // place.
        continue;
      }
      ref_.D = savedPart;
      if (rc >= 0 && got != nullptr) {
        ref_.oid.B = got->GetObjId().B;
        // The tuple is read while the pass still holds its locks; after the block only this copy
        // of the answer is used.
        checkedOut = tuple != nullptr && NxProperties(tuple->props).GetCheckOutProperty() != 0;
      }
    }
    if (rc < 0) {
      if (got != nullptr) (void)got->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // not handed out
      if (earlier != nullptr) {
        // The other base cannot give the object: the earlier one stands.
        const int back = ReAssign(earlierBase);
        out = earlier;
        return back < 0 ? back : 0;
      }
      // A workspace may report an object as deleted that it does not hold. The parent is tried
      // once, and not for a reference with a nonzero D, which leads into another database.
      if (rc == ERR_NX_ALREADY_DELETED && retry != 0 && savedPart == 0 && !workspaceTried &&
          base->IsWorkspace() != 0) {
        int retryRc = rc;
        workspaceTried = true;
        // A deletion marker means that the object was deleted in the workspace, and then the error
        // stands. Without one the binding moves to the parent base and the next pass loads from
        // there. The codes of both steps go to a copy, so a failed retry still returns the
        // original error.
        if (IsWSDeleted(retryRc) == 0 && RetryWithWSParent(retryRc) != 0) continue;
      }
      return rc;
    }
    if (earlier != nullptr) {
      (void)earlier->Forget(lock, watch);  // the later pass's object replaces it
      earlier = nullptr;
    }
    // The object was found but is checked out, so the workspace's state of it is wanted. The one
    // just loaded is kept as `earlier` and handed out if the workspace cannot deliver.
    if (retry != 0 && savedPart == 0 && checkedOut && !workspaceTried) {
      int retryRc = rc;
      workspaceTried = true;
      if (RetryWithWorkspace(retryRc) != 0) {
        earlier = got;
        earlierBase = base;
        continue;
      }
    }
    // The link taken by the load passes to the caller, who gives it back through Unget, as
    // WithLoaded does.
    out = got;
    return rc;
  }
  // Reached after 64 passes without a result. An object kept from before the change of base is
  // given back with the lock and watch it was loaded with.
  if (earlier != nullptr) (void)earlier->Forget(lock, watch);
  return ERR_NX_OBJECT_MOVED;
}

// Answers 1 when the binding now points to the workspace and Get should pass again, 0 when it is
// unchanged. rc takes the code of a failed query or ReAssign, or a warning of a successful one.
int NxOnDemand::RetryWithWorkspace(int& rc) {
  NxBase* base = binding_.GetBase();
  if (base == nullptr || pNIXO == nullptr) return 0;
  NxRef local = ref_;
  local.D = 0;
  std::vector<NxPersistentProperty*> found;
  {
    NxCheckOutPropertyAllSet checkOuts(base);
    const int searched = NxQueryProperties(checkOuts, local, false, found);
    if (searched < 0) {
      rc = searched;
      return 0;
    }
  }
  // The first property found decides. The cast gives null for another kind of property, which ends
  // below like an empty result.
  auto* property = found.empty() ? nullptr : dynamic_cast<NxCheckOutProperty*>(found[0]);
  // The id is copied before NxReleaseProperties gives the properties back. After that the pointer
  // is compared with null but no longer followed.
  const NxDateTime workspaceId = property != nullptr ? property->workspaceId : NxDateTime();
  NxReleaseProperties(found);
  NxBase* workspace = nullptr;
  // The workspace must be open already; it is not opened for this. The same base is refused too,
  // since another pass there would load the same object again.
  if (property == nullptr || pNIXO->IsOpen(workspaceId, &workspace) == 0 || workspace == nullptr ||
      workspace == base || workspace->IsWorkspace() == 0) {
    return 0;
  }
  const int assigned = ReAssign(workspace);
  if (assigned < 0) {
    rc = assigned;
    return 0;
  }
  if (assigned > 0) rc = assigned;
  return 1;
}

int NxOnDemand::RetryWithWSParent(int& rc) {
  NxBase* base = binding_.GetBase();
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin == nullptr || pNIXO == nullptr) return 0;
  NxString name;
  NxDateTime created;
  int got = admin->GetParentBase(name, created);
  if (got < 0) {
    rc = got;
    return 0;
  }
  NxBase* parent = nullptr;
  // An open parent is taken as it is. Otherwise the workspace's base is asked for it by name on
  // its own server, and a negative answer becomes the caller's code.
  if (pNIXO->IsOpen(name, &parent) == 0 || parent == nullptr) {
    int answer = 0;
    parent = base->GetBase(base->GetServer(), name, answer);
    if (answer < 0 || parent == nullptr) {
      if (answer < 0) rc = answer;
      return 0;
    }
  }
  // A base named as its own parent would only repeat the load that has just failed.
  if (parent == base) return 0;
  got = ReAssign(parent);
  if (got < 0) {
    rc = got;
    return 0;
  }
  return 1;
}

int NxOnDemand::IsWSDeleted(int& rc) {
  NxBase* base = binding_.GetBase();
  if (base == nullptr) return 0;
  MTXChecker reader("NxOnDemand::IsWSDeleted", NxMTX_SHARED, base);
  NxRef local = ref_;
  local.D = 0;
  std::vector<NxPersistentProperty*> found;
  {
    NxDeletedPropertyAllSet markers(base);
    // rc is overwritten with the code of the query. If the query fails and finds nothing, the
    // answer is 0, "no marker", so a caller that must tell the two apart looks at rc.
    rc = NxQueryProperties(markers, local, false, found);
  }
  const bool deleted = !found.empty();
  NxReleaseProperties(found);
  return deleted ? 1 : 0;
}

int NxOnDemand::Unget(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (object == nullptr || !ref_.IsValid()) return ERR_NX_NO_REFERENCE;
  // An unassigned reference is accepted as long as the object itself has a base and an id, because
  // the binding can then be taken from the object.
  if (IsAssigned() == 0 && (object->GetBase() == nullptr || object->GetObjId().IsNull())) {
    return ERR_NX_NOT_ASSIGNED;
  }
  // Read before Forget, which deletes the object when this was the last link.
  if (binding_.GetBase() == nullptr) binding_ = object->GetTransactionResource();
  return object->Forget(lock, watch);
}

// ---- Locks, watches and deletes -----------------------------------------------

const NxWatchSpec* NxOnDemand::EvalWatch(NxBase* base, const NxWatchSpec* watch,
                                         NxWatchSpec& local, int& originSet) {
  originSet = 0;
  const NxWatchSpec* effective = base->EvalWatch(watch);
  if (effective == nullptr) return nullptr;
  // The origin and target are filled into a copy, so the caller's specification stays unchanged.
  // The result points into `local`, which must live until the manager has been called.
  local = *effective;
  if (local.originid.IsInvalidOriginId()) {
    local.originid = ref_;
    local.originid.D = 0;
    originSet = 1;
    // Without a target of its own the watch calls this reference back; one chosen by the caller is
    // kept.
    if (!local.target.IsSet()) local.target.Set(this);
  }
  return &local;
}

int NxOnDemand::LockWatchPasses(const NxLockSpec* lock, const NxWatchSpec* watch, bool unlock) {
  if (!ref_.IsValid()) return ERR_NX_NO_REFERENCE;
  if (IsAssigned() == 0) return ERR_NX_NOT_ASSIGNED;
  const char* name = unlock ? "NxOnDemand::UnLockWatch" : "NxOnDemand::LockWatch";
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    NxBase* base = nullptr;
    int rc = ResolveBase(base);
    if (rc < 0) return rc;
    // The current transaction is put back at the end of each pass.
    CurrentTransactionScope current(base, binding_.GetTransaction());
    if (current.rc < 0) return current.rc;
    NxMgr* manager = base->GetNxMgr();
    NxTransactionResource* resource = binding_.GetTransactionResource();
    // Declared after `current`, so the locks are released first, while the pass's transaction is
    // still current. AdjustMove runs under them too.
    PassLocks locks(base, this, name);
    const NxLockSpec* effectiveLock = base->EvalLock(lock);
    NxWatchSpec local;
    int originSet = 0;
    const NxWatchSpec* effectiveWatch = EvalWatch(base, watch, local, originSet);
    // Nothing to lock or watch is a success, and it returns before ref_.D is touched.
    if (effectiveLock == nullptr && effectiveWatch == nullptr) return 0;
    if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
    const u16 savedPart = ref_.D;
    ref_.D = 0;
    rc = unlock ? manager->UnLockWatch(ref_, effectiveLock, effectiveWatch, resource, originSet)
                : manager->LockWatch(ref_, effectiveLock, effectiveWatch, resource, originSet);
    // Any answer other than a move is final, errors included, and the reference gets its old D
    // back. After a move the new value stays for the next pass.
    if (rc != ERR_NX_OBJECT_MOVED) {
      ref_.D = savedPart;
      return rc;
    }
    rc = AdjustMove(static_cast<short>(savedPart));
    if (rc < 0) return rc;
  }
  return ERR_NX_OBJECT_MOVED;
}

int NxOnDemand::Lock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return LockWatchPasses(lock, watch, false);
}
int NxOnDemand::Unlock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return LockWatchPasses(lock, watch, true);
}
// A lock step with the nil lock, so setting a watch follows moved objects in the same passes;
// UnsetWatch does likewise with Unlock.
int NxOnDemand::Watch(const NxWatchSpec* watch) { return Lock(NxNIL_LOCKSPEC, watch); }
int NxOnDemand::UnsetWatch(const NxWatchSpec* watch) { return Unlock(NxNIL_LOCKSPEC, watch); }

int NxOnDemand::Delete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (!ref_.IsValid()) return ERR_NX_NO_REFERENCE;
  if (IsAssigned() == 0) return ERR_NX_NOT_ASSIGNED;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    NxBase* base = nullptr;
    int rc = ResolveBase(base);
    if (rc < 0) return rc;
    // The current transaction is put back at the end of each pass.
    CurrentTransactionScope current(base, binding_.GetTransaction());
    if (current.rc < 0) return current.rc;
    NxTransactionResource* resource = binding_.GetTransactionResource();
    NxMgr* manager = base->GetNxMgr();
    if (resource == nullptr || manager == nullptr) return ERR_NX_NOT_ASSIGNED;
    // Decides whether the delete is noted in the resource or carried out by the manager. Without a
    // shadow, level 1 is a batch and level 0 is not; with a shadow, IsInBatchMode decides.
    const bool batch = (resource->IsShadow() == 0 && resource->GetLevel() > 0) ||
                       resource->IsInBatchMode() != 0;
    NxObject* extraLink = nullptr;
    int batchResult = 0;
    {
      // The writer side; a client above concurrency level 4 reads and holds
      // the resource's section instead.
      ShareExclusiveChecker mutex("NxOnDemand::Delete", base, resource, 0, 0);
      CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, base);
      KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::Delete");
      const u16 savedPart = ref_.D;
      ref_.D = 0;
      if (batch) {
        // Refused before anything is noted, so the resource holds no half of a delete whose lock
        // could not be taken.
        if (InEffect(lock) || InEffect(watch)) {
          rc = ERR_NX_BATCH_TRANS_NOT_ALLOWED;
        } else {
          // A deep delete was asked for but the setting does not allow it in a batch: the object
          // alone is deleted, and WRN_NX_OBJECT_DELETED_FLAT tells the caller that the objects it
          // refers to were left.
          const bool flat = depth != NxFLAT && NxRoot_batchTxnDeepDelete == 0;
          batchResult = resource->DeleteObject(ref_, flat ? NxFLAT : depth);
          rc = batchResult == 0 && flat ? WRN_NX_OBJECT_DELETED_FLAT : 0;
          NxObject* object = nullptr;
          // The object is added to the read-consistent set if it is in memory; it is not loaded
          // for that. The 1 makes the lookup take the link that the set will hold.
          if (batchResult >= 0 && (resource->GetModelFlags() & kReadConsistentModel) != 0 &&
              manager->FindObjectIfInMemory(resource, ref_.oid, 1, object) != 0 &&
              object != nullptr) {
            NxMTObjGuard section(resource);
            // The count shows whether the set took the object. Going from 3 to 4, it keeps the
            // link from the lookup; staying at 3, it had the object already, and the second link
            // goes back after the locks are released.
            const u32 before = resource->GetNumReadConsistentObjects();
            (void)resource->nts_AddReadConsistentObject(ref_.oid);
            // The set keeps the link taken above; one it had already goes.
            if (resource->GetNumReadConsistentObjects() == before) extraLink = object;
          }
        }
      } else {
        NxWatchSpec local;
        int originSet = 0;
        const NxWatchSpec* effectiveWatch = EvalWatch(base, watch, local, originSet);
        rc = manager->Delete(resource, ref_, depth, base, resource->EvalLock(lock), effectiveWatch,
                             originSet);
        if (rc == ERR_NX_OBJECT_MOVED) {
          rc = AdjustMove(static_cast<short>(savedPart));
          if (rc < 0) return rc;
          // Ends the pass from inside the locks, which are released on the way, and skips the
          // restoring of ref_.D below because the reference now describes the new place.
          continue;
        }
      }
      ref_.D = savedPart;
    }
    if (extraLink != nullptr) (void)extraLink->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    // A nonzero answer of the batch resource goes first; otherwise rc holds the flat-delete
    // warning, the refusal or the manager's code.
    return batchResult != 0 ? batchResult : rc;
  }
  return ERR_NX_OBJECT_MOVED;
}

int NxOnDemand::PreLoad(const NxString& accessPattern, const NxLockSpec* lock,
                        const NxWatchSpec* watch, u16 mode) {
  if (!ref_.IsValid()) return ERR_NX_NO_REFERENCE;
  if (IsAssigned() == 0) return ERR_NX_NOT_ASSIGNED;
  NxBase* base = nullptr;
  const int rc = ResolveBase(base);
  if (rc < 0) return rc;
  // A collection names its transaction only when objects carry theirs.
  const bool byObject = pNIXO != nullptr && pNIXO->transactionBehavior == NxTransactionByObject;
  // A collection of one element lets a single reference use the preload operation written for
  // collections.
  NxExecutableCollection one(base, byObject ? binding_.GetTransaction() : nullptr);
  int applied = one.Add(this);
  if (applied < 0) return applied;
  NxPreLoadOperation preload(lock, watch, NxGO_ON, &accessPattern, mode);
  applied = one.Apply(&preload);
  // The element's own code stands for a failed apply; warnings are success.
  if (applied == WRN_NX_APPLY || applied == ERR_NX_APPLY) {
    // The apply code says just that some element failed. With one element, its own code is the
    // precise answer.
    _NxIndexedExecutableCollection* internal = one.GetInternalObj();
    _NxExecutableReference* element = internal != nullptr ? internal->GetExecElement(0) : nullptr;
    return element != nullptr ? element->GetErrCode() : applied;
  }
  return applied > 0 ? 0 : applied;
}

// The workspace operations of the referenced object, loaded for them.
namespace {

template <class Operation>
int WithLoaded(NxOnDemand& reference, u16 retry, Operation operation) {
  NxObject* object = nullptr;
  // A failed load ends here, before the operation and without an Unget. After a successful one the
  // link goes back whatever the operation answered, and the operation's code is the result.
  const int rc = reference.Get(object, nullptr, nullptr, retry);
  if (rc < 0) return rc;
  const int result = operation(object);
  (void)reference.Unget(object, nullptr, nullptr);
  return result;
}

}  // namespace

int NxOnDemand::CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 mode) {
  if (workspace == nullptr) return ERR_NX_NOT_ASSIGNED;
  // Both bases are held exclusively, the workspace first and the reference's base second. Code
  // that takes the two in the opposite order could deadlock with this.
  MTXChecker target("NxOnDemand::CheckOutD", NxMTX_EXCLUSIVE, workspace);
  MTXChecker own("NxOnDemand::CheckOutS", NxMTX_EXCLUSIVE, binding_.GetBase());
  if ((workspace->GetWorkspaceState() & NxWorkspace::kCheckOutRunning) == 0) {
    return ERR_NX_CHECKOUT_NOT_RUNNING;
  }
  // Retry 0 loads the object from the base the reference is bound to, the source of the check-out.
  // CheckIn and UpdateSource pass 1, so that a checked-out object is loaded from its workspace
  // when that is open.
  return WithLoaded(*this, 0, [&](NxObject* object) { return object->CheckOut(workspace, depth, mode); });
}

int NxOnDemand::CheckIn(NxDepthMode depth) {
  return WithLoaded(*this, 1, [&](NxObject* object) { return object->CheckIn(depth); });
}

int NxOnDemand::UpdateSource(NxDepthMode depth, u16 mode) {
  return WithLoaded(*this, 1, [&](NxObject* object) { return object->UpdateSource(depth, mode); });
}

// ---- Queries ----------------------------------------------------------------

u16 NxOnDemand::IsCheckedOut() const {
  NxBase* base = binding_.GetBase();
  NxTransactionResource* resource = binding_.GetTransactionResource();
  // A foreign base is not opened for this question: a reference that is still unbound answers 0.
  if (base == nullptr || resource == nullptr) return 0;
  CurrentTransactionScope current(base, binding_.GetTransaction());
  if (current.rc < 0) return 0;
  NxObjectSpace* space = resource->GetObjectSpace();
  if (space == nullptr) return 0;
  MTXChecker reader("NxOnDemand::IsCheckedOut", NxMTX_SHARED, base);
  CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, base);
  // nts_IsInList takes no section itself, so the space's is held here until the tuple has been
  // read.
  NxMTObjGuard spaceSection(space);
  KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::IsCheckedOut");
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)space->nts_IsInList(ref_.oid, tuple, pos, nullptr);
  // 0 also stands for an object that has no entry in the space, so it does not prove that the
  // stored object is not checked out.
  return tuple != nullptr && NxProperties(tuple->props).GetCheckOutProperty() != 0 ? 1 : 0;
}

u16 NxOnDemand::IsInMemory() {
  if (!ref_.IsValid() || IsAssigned() == 0) return 0;
  // A foreign base is bound only when it is open already.
  NxBase* parent = parent_.GetBase();
  if (binding_.GetBase() == nullptr && parent != nullptr && pNIXO != nullptr) {
    NxString server;
    NxString name;
    NxBase* open = nullptr;
    // Answers without opening a database: names that cannot be found, a base that is not open and
    // a failed binding all mean "not in memory". A successful binding stays for later calls.
    if (parent->GetNames(static_cast<short>(ref_.D), server, name) != 0 ||
        pNIXO->IsOpen(server, name, 1, &open) == 0 || open == nullptr ||
        BindToForeign(open) < 0) {
      return 0;
    }
  }
  NxBase* base = binding_.GetBase();
  NxTransactionResource* resource = binding_.GetTransactionResource();
  if (base == nullptr || resource == nullptr) return 0;
  NxObjectSpace* space = resource->GetObjectSpace();
  if (space == nullptr) return 0;
  PassLocks locks(base, this, "NxOnDemand::IsInMemory");
  NxMTObjGuard spaceSection(space);
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)space->nts_IsInList(ref_.oid, tuple, pos, nullptr);
  // An entry alone is not enough: it must have an object, and one with a link count of 0 does not
  // count as in memory.
  return tuple != nullptr && tuple->object != nullptr && tuple->object->GetLinkCount() > 0 ? 1 : 0;
}

int NxOnDemand::GetObjectInfo(NxObjectState& state) const {
  // Tells a reference with neither binding nor parent apart from one whose foreign base cannot be
  // reached, which is reported below.
  if (binding_.GetTransactionResource() == nullptr && parent_.GetTransactionResource() == nullptr) {
    return ERR_NX_NOT_ASSIGNED;
  }
  NxBase* base = nullptr;
  // Resolving may open the foreign base and set binding_, although the method is const.
  if (const_cast<NxOnDemand*>(this)->ResolveBase(base) < 0 || base == nullptr) {
    return ERR_NX_FOREIGN_REFERENCE;
  }
  NxAdmin* admin = base->GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_ASSIGNED;
  MTXChecker reader("NxOnDemand::GetObjectInfo", NxMTX_SHARED, base);
  // A copy, because the base is asked with D at 0 and the reference must keep its own value.
  NxRef ref = ref_;
  ref.D = 0;
  return admin->GetObjectInfo(ref, state);
}

NxString NxOnDemand::GetDatabaseName() const {
  NxBase* base = nullptr;
  // Asking for the name can open the database. An empty string means that the base could not be
  // reached, here and in GetServerName.
  if (const_cast<NxOnDemand*>(this)->ResolveBase(base) < 0 || base == nullptr) return NxString();
  return base->GetLogicalName();
}

NxString NxOnDemand::GetServerName() const {
  NxBase* base = nullptr;
  if (const_cast<NxOnDemand*>(this)->ResolveBase(base) < 0 || base == nullptr) return NxString();
  return base->GetServer();
}

// ---- Meta types -------------------------------------------------------------

NxMetaTypeHandle* NxOnDemand::GetMetaTypeHandle() {
  NxMetaTypeHandle* handle = nxdbapi::CachedHandle(metaTypeHandle_, GetClassIdentifier());
  if (handle == nullptr) handle = nxdbapi::ResolveHandle(binding_.GetBase(), GetClassIdentifier());
  // The result is stored even when it is null, replacing an older handle that no longer served.
  return metaTypeHandle_ = handle;
}

int NxOnDemand::SetMetaTypeHandles(const NxMetaTypeHandle* handle) {
  metaTypeHandle_ = const_cast<NxMetaTypeHandle*>(handle);
  return 0;
}

NxMetaType* NxOnDemand::GetMetaType() { return nxdbapi::MetaTypeOf(GetMetaTypeHandle()); }

NxClassId NxOnDemand::GetClassId() { return nxdbapi::ClassIdOf(GetMetaTypeHandle()); }

NxMetaType* NxOnDemand::GetDescClass() {
  NxBase* base = nullptr;
  if (ResolveBase(base) < 0 || base == nullptr) return nullptr;
  NxClassDict* dict = base->GetDictionary();
  NxMetaType* type = nullptr;
  // The class is looked up in the dictionary of the base that holds the object, which for a
  // foreign reference is not the parent's.
  if (dict == nullptr || dict->Get(&type, ref_.clid) < 0) return nullptr;
  return type;
}

// ---- Setting ----------------------------------------------------------------

int NxOnDemand::SetReference(const NxOnDemand& other, int pin) {
  // Without this test a self-assignment would give the link back first, and the object could be
  // gone before it is pinned again.
  if (&other == this) return 0;
  int rc = 0;
  if (ref_.IsValid()) {
    rc = UnpinObject();
    // Nothing has been changed yet, so a failed unpin leaves the reference on its old target.
    if (rc < 0) return rc;
  }
  // Set ahead of the block because the locks below are those of the new binding's base.
  binding_ = other.binding_;
  {
    NxBase* base = binding_.GetBase();
    // Optional because an unbound reference has no base to lock. Filling them in this sequence
    // keeps the file's lock order.
    std::optional<MTXChecker> reader;
    std::optional<CSChecker> managerSection;
    if (base != nullptr) {
      reader.emplace("NxOnDemand::SetReference", NxMTX_SHARED, base);
      managerSection.emplace("NxMgr::CS", NxCS_NX_MGR, base);
    }
    KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::SetReference");
    metaTypeHandle_ = other.metaTypeHandle_;
    parent_ = other.parent_;
    ref_ = other.ref_;
  }
  // Outside the block, since PinObject may open a foreign base and takes the same locks itself.
  if (pin != 0) (void)PinObject();  // a failed pin leaves the reference not responsible
  return rc;
}

int NxOnDemand::SetReachedReference(NxTransactionResource* resource, const NxRef& ref) {
  if (ref_.IsValid()) {
    const int rc = UnpinObject();
    if (rc < 0) return rc;
  }
  // A reference into another database is bound through its parent.
  const bool byParent = ref.D != 0;
  // With a nonzero D the binding is empty, so there is no base and no manager's section to enter
  // below; ResolveBase binds the reference when it is first used.
  binding_ = byParent ? nullptr : resource;
  NxBase* base = binding_.GetBase();
  std::optional<CSChecker> managerSection;
  if (base != nullptr) managerSection.emplace("NxMgr::CS", NxCS_NX_MGR, base);
  KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::SetReference");
  // The old handle belongs to the previous target's class; GetMetaTypeHandle fetches one when
  // asked.
  metaTypeHandle_ = nullptr;
  parent_ = byParent ? resource : nullptr;
  ref_ = ref;
  return 0;
}

int NxOnDemand::nts_Assign(const NxOnDemand& other) {
  if (&other == this) return 0;
  // Unlike SetReference, a failed unpin does not stop the copy; its code is returned afterwards.
  // No section is entered for the fields and the new target is not pinned, even if `other` is
  // responsible.
  const int rc = ref_.IsValid() ? UnpinObject() : 0;
  metaTypeHandle_ = other.metaTypeHandle_;
  parent_ = other.parent_;
  binding_ = other.binding_;
  ref_ = other.ref_;
  return rc < 0 ? rc : 0;
}

int NxOnDemand::SetReference(NxObject* object, int pin) {
  // Done while ref_ and binding_ still name the old object, and before the reference's section is
  // entered, since forgetting takes the base's locks.
  const int unpinned = UnpinObject();
  if (unpinned < 0) return unpinned;
  KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::SetReference");
  if (object != nullptr && object->GetBase() != nullptr && !object->GetObjId().IsNull()) {
    (void)object->GetRef(ref_);
    ref_.D = 0;
    parent_ = nullptr;
    binding_ = object->GetTransactionResource();
    // The object is at hand, so the link is taken on it directly; PinObject would have to search
    // the space for it.
    if (pin != 0 && !OldMode() && object->Remember() >= 0) SetResponsible();
    return 0;
  }
  ref_ = NxRef();
  binding_ = nullptr;
  // Both cases clear the reference. A null object is a normal way to do so and answers 0, while an
  // object without base or id is an error.
  return object != nullptr ? ERR_NX_NOT_ASSIGNED : 0;
}

int NxOnDemand::nts_SetReferenceWithDbId(NxTransactionResource* parent, NxObject* object, int pin) {
  if (IsResponsible() != 0) (void)UnpinObject();  // the old object's link goes back regardless
  if (object == nullptr) {
    ref_ = NxRef();
    parent_ = nullptr;
    binding_ = nullptr;
    return 0;
  }
  NxBase* objectBase = object->GetBase();
  if (objectBase == nullptr || object->GetObjId().IsNull()) {
    ref_ = NxRef();
    parent_ = nullptr;
    binding_ = nullptr;
    return ERR_NX_NOT_ASSIGNED;
  }
  int rc = 0;
  (void)object->GetRef(ref_);
  NxBase* parentBase = parent != nullptr ? parent->GetBase() : nullptr;
  // An object of another base gets the number under which the parent's base knows that base. If
  // that is 2, ref_.D becomes 2, and AdjustMove and ResolveBase can find the way through parent_.
  // In the same base D is 0 and no parent is kept.
  if (parentBase != nullptr && parentBase != objectBase) {
    parent_ = parent;
    short part = 0;
    rc = parentBase->GetDatabaseId(objectBase, part, 1);
    ref_.D = static_cast<u16>(part);
  } else {
    parent_ = nullptr;
    ref_.D = 0;
  }
  // Bound at once even when the object is foreign, because its resource is known and nothing has
  // to be opened.
  binding_ = object->GetTransactionResource();
  if (pin != 0 && !OldMode() && object->Remember() >= 0) SetResponsible();
  return rc;
}

int NxOnDemand::SetRef(NxRef& ref) {
  // An equal reference returns before the unpin, so the link on the object is kept.
  if (ref_ == ref) return 0;
  // The old object's link goes back before the reference's section is
  // entered: forgetting it takes the base's locks.
  if (IsResponsible() != 0 && ref_.IsValid() && !OldMode()) (void)UnpinObject();
  KeyedSection own(NxCS_ON_DEMAND, this, "NxOnDemand::SetRef");
  // The binding is not changed: the new value is looked up in the base that the reference was
  // bound to before.
  ref_ = ref;
  return 0;
}

int NxOnDemand::nts_SetRef(const NxRef& ref) {
  if (ref_ == ref) return 0;
  // The work of SetRef without entering the reference's section, which is left to the caller.
  if (IsResponsible() != 0 && ref_.IsValid() && !OldMode()) (void)UnpinObject();
  ref_ = ref;
  return 0;
}

int NxOnDemand::Assign(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  binding_ = base->CurrentTransactionResource();
  return 0;
}

int NxOnDemand::AssignParent(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The parent comes into play once the binding is empty; while there is one, ResolveBase uses
  // that.
  parent_ = base->CurrentTransactionResource();
  return 0;
}

int NxOnDemand::CalculateAndSetDatabaseId(NxBase* parent) {
  NxBase* own = nullptr;
  // The reference must resolve to its own base first, because the number is the one that `parent`
  // uses for that base.
  if (ResolveBase(own) < 0 || own == nullptr || parent == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  short part = 0;
  const int rc = parent->GetDatabaseId(own, part, 1);
  ref_.D = static_cast<u16>(part);
  return rc;
}

// ---- Comparison -------------------------------------------------------------

bool NxOnDemand::operator==(const NxOnDemand& other) const {
  // Compares the reference values and not the bindings: two references with equal values are equal
  // even when bound to different resources.
  return &other == this || ref_ == other.ref_;
}
int NxOnDemand::operator!=(const NxOnDemand& other) const { return ref_ != other.ref_; }
// Compares the object id alone, leaving the rest of ref_ aside. A null object equals no reference,
// not even an unset one, and the operator below mirrors this with 1.
bool NxOnDemand::operator==(const NxObject* object) const {
  return object != nullptr && ref_.oid == object->GetObjId();
}
int NxOnDemand::operator!=(const NxObject* object) const {
  if (object == nullptr) return 1;
  return ref_.oid != object->GetObjId();
}
