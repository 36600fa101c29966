// Operations on collections: the pre- and post-call walks over the
// in-memory objects, the parameter check, the copies of the
// specifications, and each operation's hooks and shell operation.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxobject.h"
#include "inc/nxoperation.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxsealverify.h"
#include "nxcore/inc/nxadmin.h"

namespace {

// Runs operations over a collection's elements: a parameter check, a hook on the in-memory
// objects, one shell operation, then a second hook. RunOnShell fixes that order for the operations
// that reach the shell through a collection, and the operation classes supply the hooks and the
// shell operation. State for an element lives in the element itself: the pre-call code, the final
// code and a context pointer that passes from the first hook to the second. Elements without an
// object in memory skip the hooks. Seal verification stands apart, with its own entries and
// results and a base instead of a collection.
NxObject* InMemoryObject(const _NxExecutableReference& element) {
  const _NxPureReference* target = element.GetPureReference();
  if (target == nullptr || target->IsNxObjectPtr() == 0) return nullptr;
  return target->GetNxObjectPtr();
}

template <class Spec>
bool IsGiven(const Spec* spec, const Spec* marker) {
  return spec != nullptr && spec != marker;
}

// The shell's result, unless it succeeded after a failed hook: then the
// hooks' warning.
int Combine(int shellResult, int preSummary) {
  // A shell result of 0 with WRN_NX_APPLY from the hooks gives the warning, while a negative shell
  // result wins over it.
  return (shellResult < 0 || preSummary == 0) ? shellResult : preSummary;
}

// The steps every collection operation shares: the checks, the shell, the
// pre-calls, the shell operation `run` makes and executes, the post-calls.
template <class Run>
int RunOnShell(NxOperation& op, NxExecutableCollection* collection, Run run) {
  int rc = op.ExecuteCheckParameter(collection);
  if (rc != 0) return rc;
  _NxIndexedExecutableCollection* internal = collection->GetInternalObj();
  if (internal == nullptr) return ERR_NX_MEMORY;
  NxDatabaseShell* shell = nullptr;
  rc = internal->GetDatabaseShell(shell);
  if (rc != 0) return rc;
  // The returns above come before the first hook, so nothing is left to close; from here on
  // ExecutePostCalls has to run.
  const int pre = op.ExecutePreCalls(collection);
  int result = pre;
  // A negative summary keeps the shell from running, but the post-calls still follow for objects
  // whose first hook succeeded.
  if (pre >= 0) result = Combine(run(*shell, *internal), pre);
  return op.ExecutePostCalls(collection, result);
}

NxErrorBehavior BehaviourOf(const NxOperation& op) {
  return op.GetErrorBehavior() == 0 ? NxGO_ON : static_cast<NxErrorBehavior>(op.GetErrorBehavior());
}

}  // namespace

// ---------------------------------------------------------------------------
// The root's walks.

int NxOperation::ExecuteCheckParameter(NxExecutableCollection* collection) const {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = collection->GetCtrErr();
  return rc != 0 ? rc : ctrErr_;
}

int NxOperation::ExecutePreCalls(NxExecutableCollection* collection) {
  _NxIndexedExecutableCollection* internal =
      collection != nullptr ? collection->GetInternalObj() : nullptr;
  if (internal == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int summary = 0;
  bool stopped = false;
  const u32 count = internal->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = internal->GetExecElement(i);
    if (element == nullptr) continue;
    // Codes from an earlier operation must go, since ExecutePostCalls reads them to decide what to
    // do.
    element->ReInit();
    *element->GetContextSlot() = nullptr;
    if (stopped) {
      element->SetPreErrCode(ERR_NX_NOT_EXECUTED);
      element->SetErrCode(ERR_NX_NOT_EXECUTED);
      continue;
    }
    NxObject* object = InMemoryObject(*element);
    if (object == nullptr) continue;  // no hooks for references by id or on demand
    const int rc = PreCall(object, element->GetContextSlot());
    // Both codes are set, because the error code may be replaced later while the pre-call code
    // must survive for ExecutePostCalls.
    element->SetPreErrCode(rc);
    element->SetErrCode(rc);
    if (rc == 0) continue;
    // Any nonzero hook result counts as a failure here, positive ones too. A nonzero behaviour_
    // stops the hooks and yields the error; with 0 the walk goes on and yields the warning.
    if (behaviour_ != 0) {
      summary = ERR_NX_APPLY;
      stopped = true;
    } else {
      summary = WRN_NX_APPLY;
    }
  }
  return summary;
}

// Closes what ExecutePreCalls began and hands result back unchanged. Take three in-memory objects
// and a stopping behaviour, with the second hook returning a negative code: the first object gets
// its post hook with ERR_NX_NOT_EXECUTED, the second keeps its own code, the third keeps
// ERR_NX_NOT_EXECUTED, and neither of these two gets a post hook.
int NxOperation::ExecutePostCalls(NxExecutableCollection* collection, int result) {
  _NxIndexedExecutableCollection* internal =
      collection != nullptr ? collection->GetInternalObj() : nullptr;
  if (internal == nullptr) return result;
  const u32 count = internal->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = internal->GetExecElement(i);
    if (element == nullptr) continue;
    const int pre = element->GetPreErrCode();
    // A negative pre-call code means the first hook failed or was skipped after a stop, so no post
    // hook is due.
    if (pre < 0) continue;
    if (result == ERR_NX_APPLY) {
      if (element->GetErrCode() >= 0) element->SetErrCode(ERR_NX_NOT_EXECUTED);
    } else if (pre != 0 && element->GetErrCode() >= 0) {
      element->SetErrCode(pre);
    }
    NxObject* object = InMemoryObject(*element);
    if (object == nullptr) continue;
    void** slot = element->GetContextSlot();
    PostCall(object, element->GetErrCode(), *slot);
    *slot = nullptr;
  }
  return result;
}

// ---------------------------------------------------------------------------
// The bases.

NxLockWatchBaseOperation::NxLockWatchBaseOperation(const NxLockSpec* lock,
                                                   const NxWatchSpec* watch,
                                                   NxErrorBehavior behaviour)
    : NxOperation(behaviour), lock_(lock), watch_(watch) {
  // The operation owns copies, so the caller may release its specifications after construction.
  // Null and the marker stay as they are. If a copy fails, the pointer is null and ctrErr_ makes
  // ExecuteCheckParameter refuse the operation.
  if (IsGiven(lock, NxNIL_LOCKSPEC)) {
    lock_ = new (std::nothrow) NxLockSpec(*lock);
    if (lock_ == nullptr) ctrErr_ = ERR_NX_MEMORY;
  }
  if (IsGiven(watch, NxNIL_WATCHSPEC)) {
    watch_ = new (std::nothrow) NxWatchSpec(*watch);
    if (watch_ == nullptr) ctrErr_ = ERR_NX_MEMORY;
  }
}

NxLockWatchBaseOperation::~NxLockWatchBaseOperation() {
  // Testing against the marker again keeps the shared NxNIL_LOCKSPEC from being deleted; what
  // remains is this object's copy or null.
  if (IsGiven(lock_, NxNIL_LOCKSPEC)) delete lock_;
  if (IsGiven(watch_, NxNIL_WATCHSPEC)) delete watch_;
}

// ---------------------------------------------------------------------------
// Lock and watch.

int NxLockOperation::Execute(NxExecutableCollection* collection) {
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    NxShellLockWatchOperation op(BehaviourOf(*this), &internal, GetLockSpec(), GetWatchSpec());
    return shell.Execute(&op);
  });
}

// Whatever the object stores through context comes back to it in PostLock, by way of the element's
// context slot.
int NxLockOperation::PreCall(NxObject* object, void** context) {
  return object->PreLock(GetLockSpec(), GetWatchSpec(), context);
}

void NxLockOperation::PostCall(NxObject* object, int code, void* context) {
  object->PostLock(code, GetLockSpec(), GetWatchSpec(), context);
}

int NxWatchOperation::PreCall(NxObject* object, void** context) {
  return object->PreWatch(GetWatchSpec(), context);
}

void NxWatchOperation::PostCall(NxObject* object, int code, void* context) {
  object->PostWatch(code, GetWatchSpec(), context);
}

// ---------------------------------------------------------------------------
// Unlock and unset watch.

int NxUnlockOperation::Execute(NxExecutableCollection* collection) {
  // Checked here as well as in RunOnShell, so that a bad collection or a failed construction is
  // reported ahead of the refusal below.
  const int rc = ExecuteCheckParameter(collection);
  if (rc != 0) return rc;
  // Refused before the pre-calls, so objects see no hook for an unlock that will not run.
  if (GetErrorBehavior() == NxALL_OR_NOTHING) return ERR_NX_ROLLBACK_NOT_POSSIBLE;
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    NxShellUnLockWatchOperation op(BehaviourOf(*this), &internal, GetLockSpec(), GetWatchSpec());
    return shell.Execute(&op);
  });
}

int NxUnlockOperation::PreCall(NxObject* object, void** context) {
  return object->PreUnlock(GetLockSpec(), GetWatchSpec(), context);
}

void NxUnlockOperation::PostCall(NxObject* object, int code, void* context) {
  object->PostUnlock(code, GetLockSpec(), GetWatchSpec(), context);
}

int NxUnsetWatchOperation::PreCall(NxObject* object, void** context) {
  return object->PreUnsetWatch(GetWatchSpec(), context);
}

void NxUnsetWatchOperation::PostCall(NxObject* object, int code, void* context) {
  object->PostUnsetWatch(code, GetWatchSpec(), context);
}

// ---------------------------------------------------------------------------
// Refresh, fail-over refresh and pre-load.

int NxRefreshOperation::Execute(NxExecutableCollection* collection) {
  const int rc = ExecuteCheckParameter(collection);
  if (rc != 0) return rc;
  // As with unlock, there is no rollback for a refresh, so all-or-nothing is turned down before
  // elements are touched.
  if (GetErrorBehavior() == NxALL_OR_NOTHING) return ERR_NX_ROLLBACK_NOT_POSSIBLE;
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    NxShellRefreshOperation op(BehaviourOf(*this), &internal, GetLockSpec(), GetWatchSpec());
    return shell.Execute(&op);
  });
}

int NxRefreshOperation::PreCall(NxObject* object, void** context) {
  return object->PreRefresh(GetLockSpec(), GetWatchSpec(), context);
}

void NxRefreshOperation::PostCall(NxObject* object, int code, void* context) {
  object->PostRefresh(code, GetLockSpec(), GetWatchSpec(), context);
}

int NxFailoverRefreshOperation::Execute(NxExecutableCollection* collection) {
  const int rc = ExecuteCheckParameter(collection);
  if (rc != 0) return rc;
  if (GetErrorBehavior() == NxALL_OR_NOTHING) return ERR_NX_ROLLBACK_NOT_POSSIBLE;
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    const u16 bindAgain = keepAlive_;
    NxShellFailoverRefreshOperation op(BehaviourOf(*this), &internal, GetLockSpec(),
                                       GetWatchSpec(), bindAgain);
    return shell.Execute(&op);
  });
}

int NxFailoverRefreshOperation::PreCall(NxObject* object, void** context) {
  if (keepAlive_ != 0) {
    // Remember comes before the hook and is paired with one Forget: below if the hook fails,
    // otherwise in PostCall. If Remember itself fails, this method leaves without a Forget.
    const int remembered = object->Remember();
    if (remembered < 0) return remembered;
  }
  const int rc = object->PreRefresh(GetLockSpec(), GetWatchSpec(), context);
  // No Post hook follows a failed Pre hook: the object is forgotten here.
  if (rc < 0 && keepAlive_ != 0) (void)object->Forget(GetLockSpec(), GetWatchSpec());
  // A positive code keeps the object remembered, since ExecutePostCalls still reaches PostCall for
  // it.
  return rc;
}

void NxFailoverRefreshOperation::PostCall(NxObject* object, int code, void* context) {
  // The object stays remembered until its own hook has finished.
  object->PostRefresh(code, GetLockSpec(), GetWatchSpec(), context);
  if (keepAlive_ != 0) (void)object->Forget(GetLockSpec(), GetWatchSpec());
}

int NxPreLoadOperation::Execute(NxExecutableCollection* collection) {
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    // No pattern travels as an empty name: a null one cannot be sent to a
    // server, and the shell reads an empty name as none.
    static const NxString kNoPattern;
    NxShellPreLoadOperation op(BehaviourOf(*this), &internal, GetLockSpec(), GetWatchSpec(),
                               pattern_ != nullptr ? pattern_ : &kNoPattern, force_);
    return shell.Execute(&op);
  });
}

// ---------------------------------------------------------------------------
// Delete and concurrent delete.

int NxDeleteOperation::Execute(NxExecutableCollection* collection) {
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    NxShellDeleteOperation op(BehaviourOf(*this), &internal, GetDepthMode(), GetLockSpec(),
                              GetWatchSpec());
    return shell.Execute(&op);
  });
}

int NxDeleteOperation::PreCall(NxObject* object, void** context) {
  return object->PreDelete(GetDepthMode(), GetLockSpec(), GetWatchSpec(), context);
}

void NxDeleteOperation::PostCall(NxObject* object, int code, void* context) {
  object->PostDelete(code, GetDepthMode(), GetLockSpec(), GetWatchSpec(), context);
}

int NxConcurrentDeleteOperation::Execute(NxExecutableCollection* collection) {
  return RunOnShell(*this, collection, [this](NxDatabaseShell& shell,
                                              _NxIndexedExecutableCollection& internal) {
    NxBase* base = internal.GetBase();
    const int rate = base != nullptr ? base->GetPendingRate() : 0;
    NxExcept* receiver = base != nullptr ? base->GetExcept() : nullptr;
    if (receiver != nullptr) {
      (void)receiver->EnableFurtherEvents();
      (void)receiver->ActionStarting();
    }
    NxShellConcurrentDeleteOperation op(&internal, GetDepthMode(), GetLockSpec(), GetWatchSpec(),
                                        GetParameterSet(), static_cast<u32>(rate));
    const int rc = shell.Execute(&op);
    // The result is held back so that ActionTerminated follows ActionStarting even when the shell
    // returns an error.
    if (receiver != nullptr) (void)receiver->ActionTerminated();
    return rc;
  });
}

// ---------------------------------------------------------------------------
// Index member and unindex member: the shell has no operations for them
// yet.

int NxIndexMemberOperation::Execute(NxExecutableCollection* collection) {
  const int rc = ExecuteCheckParameter(collection);
  return rc != 0 ? rc : ERR_NX_NOT_IMPL;
}

int NxIndexMemberOperation::PreCall(NxObject* object, void** context) {
  // The hook takes the string by reference, so null has to be caught before it is dereferenced;
  // the error becomes the element's pre-call code.
  if (GetString() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return object->PreIndexMember(*GetString(), GetParameterList(), context);
}

void NxIndexMemberOperation::PostCall(NxObject* object, int code, void* context) {
  if (GetString() != nullptr) object->PostIndexMember(code, *GetString(), GetParameterList(), context);
}

int NxUnIndexMemberOperation::Execute(NxExecutableCollection* collection) {
  const int rc = ExecuteCheckParameter(collection);
  return rc != 0 ? rc : ERR_NX_NOT_IMPL;
}

int NxUnIndexMemberOperation::PreCall(NxObject* object, void** context) {
  if (GetString() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return object->PreUnIndexMember(*GetString(), GetParameterList(), context);
}

void NxUnIndexMemberOperation::PostCall(NxObject* object, int code, void* context) {
  if (GetString() != nullptr) {
    object->PostUnIndexMember(code, *GetString(), GetParameterList(), context);
  }
}

// ---------------------------------------------------------------------------
// Seal verification.

namespace {

// Null and the marker both come back as null, so a lock held by the seal operation is either its
// own copy or null. error is written just on failure, so a good second copy does not wipe out a
// failed first one.
NxLockSpec* CopyOf(const NxLockSpec* lock, int& error) {
  if (!IsGiven(lock, NxNIL_LOCKSPEC)) return nullptr;
  NxLockSpec* copy = new (std::nothrow) NxLockSpec(*lock);
  if (copy == nullptr) error = ERR_NX_MEMORY;
  return copy;
}

// Each value is a pair of bits that may not be set together: 3 and 6. Flags of 5 pass, since 5 & 3
// is 1 and 5 & 6 is 4; flags of 7 are rejected by the first pair.
constexpr unsigned short kExclusiveFlags[] = {0x1 | 0x2, 0x2 | 0x4};

}  // namespace

// ctrErr must be declared ahead of both locks in the class, as members are initialised in
// declaration order and CopyOf may write to it.
_NxVerifySealOperation::_NxVerifySealOperation(u32 expected, const NxLockSpec* first,
                                               const NxLockSpec* second)
    : entries(expected),
      firstLock(CopyOf(first, ctrErr)),
      secondLock(CopyOf(second, ctrErr)) {}

_NxVerifySealOperation::~_NxVerifySealOperation() {
  delete firstLock;
  delete secondLock;
  delete results;
}

NxVerifySealOperation::NxVerifySealOperation(unsigned int expected, const NxLockSpec* firstLockSpec,
                                             const NxLockSpec* secondLockSpec)
    : NxOperation(NxGO_ON),
      internal_(new (std::nothrow) _NxVerifySealOperation(expected, firstLockSpec, secondLockSpec)) {
  if (internal_ == nullptr) {
    ctrErr_ = ERR_NX_MEMORY;
  } else if (internal_->ctrErr != 0) {
    ctrErr_ = internal_->ctrErr;
  }
}

NxVerifySealOperation::~NxVerifySealOperation() { delete internal_; }

int NxVerifySealOperation::Add(const NxRef& ref, const NxSeal& seal, unsigned short flags) {
  if (internal_ == nullptr) return ERR_NX_MEMORY;
  for (unsigned short both : kExclusiveFlags) {
    if ((flags & both) == both) return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxSealVerifyData entry;
  entry.ref = ref;
  entry.seal = seal;
  entry.flags = flags;
  // Appending makes an entry's index the count before its Add, and GetEntry and GetResult use the
  // same index.
  const int rc = internal_->entries.Insert(internal_->entries.GetCount(), &entry);
  return rc < 0 ? rc : 0;
}

unsigned int NxVerifySealOperation::GetNum() const {
  return internal_ != nullptr ? internal_->entries.GetCount() : 0;
}

int NxVerifySealOperation::GetEntry(unsigned int index, NxRef& ref, NxSeal& seal,
                                    unsigned short& flags) const {
  // GetNum is 0 without internal_, so this check also guards the dereference below.
  if (index >= GetNum()) return ERR_NX_RANGE;
  NxSealVerifyData entry;
  // Read into a local first, so the caller's variables stay as they were if the read fails.
  const int rc = internal_->entries.Get(index, &entry);
  if (rc < 0) return rc;
  ref = entry.ref;
  seal = entry.seal;
  flags = entry.flags;
  return 0;
}

int NxVerifySealOperation::Execute(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (internal_ == nullptr) return ERR_NX_MEMORY;
  // The base is remembered, so a later Execute with a null collection uses it again and it must
  // still exist then.
  internal_->base = base;
  // The cast picks the collection overload, as a bare nullptr would fit both.
  return Execute(static_cast<NxExecutableCollection*>(nullptr));
}

int NxVerifySealOperation::Execute(NxExecutableCollection* collection) {
  if (collection != nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (internal_ == nullptr) return ERR_NX_MEMORY;
  NxBase* base = internal_->base;
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (base->GetState() != NxOPENED) return ERR_NX_NOT_OPENED;
  const u32 count = internal_->entries.GetCount();
  NxAdmin* admin = base->GetAdmin();
  NxDatabaseShell* shell = admin != nullptr ? admin->GetDatabaseShell() : nullptr;
  if (count == 0 || shell == nullptr) return 0;
  auto* results = new (std::nothrow) NxIntList(count);
  if (results == nullptr) return ERR_NX_MEMORY;
  for (u32 i = 0; i < count; ++i) {
    // Prefilled so that an entry the shell does not reach reports ERR_NX_NOT_EXECUTED.
    const int none = ERR_NX_NOT_EXECUTED;
    if (results->Insert(i, &none) < 0) {
      delete results;
      return ERR_NX_MEMORY;
    }
  }
  // The earlier results go only once the new list is complete, so running out of memory above
  // leaves them readable.
  delete internal_->results;
  internal_->results = results;
  NxShellVerifySealOperation op(&internal_->entries, internal_->firstLock, internal_->secondLock,
                                results);
  // results already belongs to internal_, so codes written before a shell failure can still be
  // read with GetResult.
  return shell->Execute(&op);
}

int NxVerifySealOperation::GetResult(unsigned int index, int& code) const {
  if (internal_ == nullptr || internal_->results == nullptr) return ERR_NX_NOT_EXECUTED;
  // Checked against the results and not the entries: after running three entries and adding a
  // fourth, index 3 gives ERR_NX_RANGE until a further run.
  if (index >= internal_->results->GetCount()) return ERR_NX_RANGE;
  return internal_->results->Get(index, &code) < 0 ? ERR_NX_RANGE : 0;
}
