// The collection and test shell operations: their field tables, copies,
// lock brackets, the batch-transaction path of the deletes, the shell
// call each forwards to, and their factories.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/shell/collection_factory.h"

using nx_shell::BehaviourOf;
using nx_shell::CollectionArgs;
using nx_shell::CollectionFactory;
using nx_shell::FieldOffset;
using nx_shell::ShallowCopy;

namespace {

// Field type codes.
constexpr u16 kU32 = 0x6;
// No indirection bit here: the depth is stored in the operation itself, so the field address is
// already the address of the value.
constexpr u16 kDepth = NxSTREAM_DEPTHMODE;
constexpr u16 kStringPointer = 0x200b;
// The reference and result codes describe the same collection pointer, one for the request and one
// for the reply.
constexpr u16 kReferences = NxSTREAM_POINTER2 | NxSTREAM_REFCOLLECTION;
constexpr u16 kResults = NxSTREAM_POINTER2 | NxSTREAM_COLLECTION_RESULT;
constexpr u16 kLockPointer = NxSTREAM_POINTER | NxSTREAM_LOCKSPEC;
constexpr u16 kWatchPointer = NxSTREAM_POINTER | NxSTREAM_WATCHSPEC;
constexpr u16 kParamSetPointer = NxSTREAM_POINTER | NxSTREAM_PARAMSET;

// Masks of the shell's lock bracket.
constexpr u32 kReader = 0x40000000u;
constexpr u32 kSection11 = 0x2u;
// The comparison with this limit is strict: a client concurrency level of 5 passes and 4 does not.
constexpr i32 kClientSharedAbove = 4;

// A table with nothing but its terminator, used where an operation has no reply fields.
NxStreamDesc* kNone[] = {nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// The test operations.

namespace {

template <class Op>
int TestDescs(Op& op, NxStreamDesc**& reply, NxStreamDesc**& request, bool withReply) {
  // The statics exist once for each operation type and are set on the first call. That works
  // because the offset of a field is the same in each object of the type.
  static NxStreamDesc field{kStringPointer, FieldOffset(op, &Op::str), "str"};
  static NxStreamDesc* table[] = {&field, nullptr};
  request = table;
  // With a reply, the same table serves both directions, so the returned text lands in the string
  // that was sent.
  reply = withReply ? table : kNone;
  return 0;
}

int TestOn(NxDatabaseShell* shell, NxString* text) {
  // Both pointers are tested because the shell's Test takes the string by reference.
  if (shell == nullptr || text == nullptr) return ERR_NX_ILLEGAL_USE;
  return shell->Test(*text);
}

}  // namespace

NxShellOperation* NxShellTestOperation::Clone(u16) {
  // The depth argument is ignored, and the copy points at the same string as the original. That
  // string must outlive both. The result is null when memory runs out.
  return new (std::nothrow) NxShellTestOperation(str);
}

int NxShellTestOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  return TestDescs(*this, reply, request, true);
}

int NxShellTestOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return TestOn(dbShell, str);
}

int NxShellTestOperation::ExecuteRemote(NxBaseConnection* connection, NxDatabaseShell* shell) {
  return NxShellOperation::ExecuteRemote(connection, shell);
}

NxShellOperation* NxShellTestAsyncOperation::Clone(u16) {
  return new (std::nothrow) NxShellTestAsyncOperation(str);
}

int NxShellTestAsyncOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  // The asynchronous form differs from NxShellTestOperation here: its reply table is empty, so no
  // text comes back.
  return TestDescs(*this, reply, request, false);
}

int NxShellTestAsyncOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return TestOn(dbShell, str);
}

int NxShellTestAsyncOperation::ExecuteRemote(NxBaseConnection* connection,
                                             NxDatabaseShell* shell) {
  return NxShellOperation::ExecuteRemote(connection, shell);
}

// ---------------------------------------------------------------------------
// The collection root.

int NxShellCollectionOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellCollectionOperation;
  // Offsets are counted from the NxShellOperation part of the object, so the argument holder that
  // FactoryMade places beside the operation does not disturb them.
  static NxStreamDesc refs{kReferences, FieldOffset(*this, &Op::collection), "ref_col"};
  static NxStreamDesc lock{kLockPointer, FieldOffset(*this, &Op::lockSpec), "ls"};
  static NxStreamDesc watch{kWatchPointer, FieldOffset(*this, &Op::watchSpec), "ws"};
  // Same member and offset as the references above: the request sends the collection and the reply
  // puts the results into it.
  static NxStreamDesc results{kResults, FieldOffset(*this, &Op::collection), "res_col"};
  // NxShellDeleteOperation picks these entries by index, so a change of order or number here must
  // be matched there.
  static NxStreamDesc* requestTable[] = {&refs, &lock, &watch, nullptr};
  static NxStreamDesc* replyTable[] = {&results, nullptr};
  request = requestTable;
  reply = replyTable;
  return 0;
}

NxTransactionResource* NxShellCollectionOperation::Resource() const {
  // PreCall and PostCall each look the resource up again, so the collection must stay the same
  // between them for the closing bracket to match the opening one.
  return collection != nullptr ? collection->GetTransactionResource() : nullptr;
}

// ---------------------------------------------------------------------------
// Lock and watch, unlock and unwatch.

NxShellOperation* NxShellLockWatchOperation::Clone(u16 deep) { return ShallowCopy(*this, deep); }

int NxShellLockWatchOperation::PreCall(NxDatabaseShell* shell) {
  // Returns before the bracket is opened; PostCall likewise closes nothing for a null shell.
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->EvalLockWatch(lockSpec, watchSpec);
  (void)shell->Synchronize(kReader, NxBEGIN, "LockWatch", Resource());
  // Uses the watch as EvalLockWatch left it, not necessarily the one the operation was built with.
  // A failure here leaves the bracket open, and PostCall closes it.
  return shell->ManageCallback(collection, errorBehaviour, watchSpec, 0);
}

int NxShellLockWatchOperation::PostCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return result;
  // Runs only when the callback step of PreCall succeeded but the lock call then failed. It makes
  // the counterpart call, with 1 in place of 0, and goes on past single errors whatever the
  // operation's own behaviour is.
  if (preCallResult >= 0 && result < 0) (void)shell->ManageCallback(collection, NxGO_ON, watchSpec, 1);
  (void)shell->Synchronize(kReader, NxEND, "LockWatch", Resource());
  return result;
}

int NxShellLockWatchOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  return dbShell->LockWatch(collection, errorBehaviour, lockSpec, watchSpec);
}

NxShellOperation* NxShellUnLockWatchOperation::Clone(u16 deep) {
  return ShallowCopy(*this, deep);
}

int NxShellUnLockWatchOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->EvalLockWatch(lockSpec, watchSpec);
  (void)shell->Synchronize(kReader, NxBEGIN, "UnLockWatch", Resource());
  // Callbacks are left alone before the unlock; PostCall deals with them once the outcome is
  // known.
  return 0;
}

int NxShellUnLockWatchOperation::PostCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return result;
  // A failed unlock skips this, so the callbacks stay as they were. Unlike in the lock operation,
  // the caller's error behaviour is kept.
  if (result >= 0) (void)shell->ManageCallback(collection, errorBehaviour, watchSpec, 1);
  (void)shell->Synchronize(kReader, NxEND, "UnLockWatch", Resource());
  return result;
}

int NxShellUnLockWatchOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  return dbShell->UnlockWatch(collection, errorBehaviour, lockSpec, watchSpec);
}

// ---------------------------------------------------------------------------
// Delete.

NxShellOperation* NxShellDeleteOperation::Clone(u16 deep) { return ShallowCopy(*this, deep); }

int NxShellDeleteOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellDeleteOperation;
  // Receives the base request table, while the base call fills the reply directly.
  NxStreamDesc** shared = nullptr;
  (void)NxShellCollectionOperation::StreamDescs(reply, shared);
  static NxStreamDesc depth{kDepth, FieldOffset(*this, &Op::depthMode), "depth"};
  // The base entries are copied as pointers on the first call and stay valid because they are
  // statics too. The concurrent delete takes the first four entries by index, so the depth must
  // stay fourth.
  static NxStreamDesc* requestTable[] = {shared[0], shared[1], shared[2], &depth, nullptr};
  request = requestTable;
  return 0;
}

int NxShellDeleteOperation::_PreCall(NxDatabaseShell* shell) {
  // Cleared on each run so that Finished does not report the outcome of an earlier one.
  batchSummary_ = 0;
  (void)shell->EvalLockWatch(lockSpec, watchSpec);
  NxTransactionResource* resource = Resource();
  // Without a transaction there is nothing to batch, and 0 sends the delete down the ordinary
  // path.
  if (resource == nullptr || resource->GetLevel() < 1) return 0;
  // A shadow resource that is not in batch mode also takes the ordinary path.
  if (resource->IsShadow() != 0 && resource->IsInBatchMode() == 0) return 0;
  // The batch path deletes element by element and passes no lock or watch on, so it cannot honour
  // these settings. The test has to follow EvalLockWatch, which may replace both specifications.
  if (errorBehaviour != NxGO_ON || lockSpec != nullptr || watchSpec != nullptr) {
    return ERR_NX_BATCH_TRANS_NOT_ALLOWED;
  }
  // The requested depth reaches the resource only if it is flat or the global switch is on.
  // Otherwise, a deep delete is carried out flat and marked as such below.
  const bool passDepth = depthMode == NxFLAT || NxRoot_batchTxnDeepDelete != 0;
  // A null collection counts as empty: the loop is passed over and the batch warning is still
  // returned.
  const u32 count = collection != nullptr ? collection->GetNum() : 0;
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr) continue;
    const int pre = element->GetPreErrCode();
    // Elements that already failed or are marked to be skipped keep their codes and do not affect
    // the summary.
    if (pre < 0 || pre == WRN_NX_SKIP_THIS || element->GetErrCode() < 0) continue;
    const _NxPureReference* target = element->GetPureReference();
    NxRef ref;
    int rc = target != nullptr ? target->GetNxRef(ref) : ERR_NX_NO_REFERENCE;
    if (rc >= 0) {
      rc = resource->DeleteObject(ref, passDepth ? depthMode : NxFLAT);
      // Only a plain 0 is turned into the warning, so an error or another warning from the
      // resource is kept. With NxDEEP requested and the switch off, a success becomes
      // WRN_NX_OBJECT_DELETED_FLAT.
      if (rc == 0 && !passDepth) rc = WRN_NX_OBJECT_DELETED_FLAT;
    }
    element->SetErrCode(rc);
    // One nonzero code is enough, warning or error. Results 0, 0 and an error give WRN_NX_APPLY,
    // and the details stay in the elements.
    if (rc != 0) batchSummary_ = WRN_NX_APPLY;
  }
  // Tells the caller that the elements have already been handed to the transaction resource.
  return WRN_NX_BATCH_TRANSACTION_USED;
}

int NxShellDeleteOperation::Finished() {
  // Only a result of exactly 0 is replaced, so a real error or warning survives. On the ordinary
  // path the summary is still 0 and nothing changes.
  if (result == 0 && preCallResult >= 0) result = batchSummary_;
  return result;
}

int NxShellDeleteOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  // Taken before _PreCall because the batch path already works on the resource there.
  SharedOrExclusive(Resource(), shell, NxBEGIN, "Delete");
  const int rc = _PreCall(shell);
  // The inner section is entered only after a successful pre-call. PostCall makes the same
  // decision from preCallResult, so that field must hold the value returned here.
  if (rc >= 0) (void)shell->Synchronize(kSection11, NxBEGIN, "Delete", nullptr);
  return rc;
}

int NxShellDeleteOperation::PostCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return result;
  // After a failed pre-call only the outer bracket has to be closed.
  if (preCallResult >= 0) {
    (void)shell->PostDelete(result, collection, errorBehaviour);
    (void)shell->Synchronize(kSection11, NxEND, "Delete", nullptr);
    // Runs after the inner section is left but still within the outer bracket, and only if the
    // delete succeeded.
    if (result >= 0) (void)shell->ManageCallback(collection, NxGO_ON, watchSpec, 1);
  }
  // Closed last, in reverse of the order in PreCall, and on the failure path too.
  SharedOrExclusive(Resource(), shell, NxEND, "Delete");
  return Finished();
}

int NxShellDeleteOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  return dbShell->Delete(collection, errorBehaviour, depthMode, lockSpec, watchSpec);
}

// ---------------------------------------------------------------------------
// Concurrent delete.

NxShellOperation* NxShellConcurrentDeleteOperation::Clone(u16 deep) {
  return ShallowCopy(*this, deep);
}

int NxShellConcurrentDeleteOperation::StreamDescs(NxStreamDesc**& reply,
                                                  NxStreamDesc**& request) {
  using Op = NxShellConcurrentDeleteOperation;
  // Receives the delete operation's four request entries, to which the parameter set and the rate
  // are added.
  NxStreamDesc** shared = nullptr;
  (void)NxShellDeleteOperation::StreamDescs(reply, shared);
  static NxStreamDesc parameters{kParamSetPointer, FieldOffset(*this, &Op::params), "params"};
  static NxStreamDesc rate{kU32, FieldOffset(*this, &Op::PendingRate), "PendingRate"};
  static NxStreamDesc* requestTable[] = {shared[0],   shared[1], shared[2], shared[3],
                                         &parameters, &rate,     nullptr};
  request = requestTable;
  return 0;
}

bool NxShellConcurrentDeleteOperation::OwnSectionOnly(NxDatabaseShell* shell) const {
  // The caller must have checked the shell for null. PreCall and PostCall both ask this question,
  // so the switch, the communication mode and the concurrency level must not change in between, or
  // the bracket closed would not be the one opened.
  return disableNxMgrCSInConcurrentDelete != 0 && shell->base != nullptr &&
         shell->base->GetCommMode() == NxCM_CLIENT && pNIXO != nullptr &&
         pNIXO->clientConcurrencyLevel > kClientSharedAbove;
}

int NxShellConcurrentDeleteOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  NxTransactionResource* resource = Resource();
  if (OwnSectionOnly(shell)) {
    // Only the resource's own critical section is entered in this case; with no resource, there is
    // no outer bracket at all.
    if (resource != nullptr) resource->BeginCriticalSection();
  } else {
    SharedOrExclusive(resource, shell, NxBEGIN, "Delete");
  }
  const int rc = _PreCall(shell);
  // This depends on the switch alone, not on OwnSectionOnly. With the switch on and a concurrency
  // level of 4, the outer bracket is still the shared or exclusive one, but the inner section is
  // left out.
  if (rc >= 0 && disableNxMgrCSInConcurrentDelete == 0) {
    (void)shell->Synchronize(kSection11, NxBEGIN, "Delete", nullptr);
  }
  return rc;
}

int NxShellConcurrentDeleteOperation::PostCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return result;
  NxTransactionResource* resource = Resource();
  if (preCallResult >= 0) {
    (void)shell->PostDelete(result, collection, errorBehaviour);
    // Must mirror the test in PreCall, so that a section is left only if it was entered.
    if (disableNxMgrCSInConcurrentDelete == 0) {
      (void)shell->Synchronize(kSection11, NxEND, "Delete", nullptr);
    }
    if (result >= 0) (void)shell->ManageCallback(collection, NxGO_ON, watchSpec, 1);
  }
  // The outer bracket is released last and by the same choice as in PreCall.
  if (OwnSectionOnly(shell)) {
    if (resource != nullptr) resource->EndCriticalSection();
  } else {
    SharedOrExclusive(resource, shell, NxEND, "Delete");
  }
  return Finished();
}

int NxShellConcurrentDeleteOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  NxExcMgr* manager = dbShell->base != nullptr ? dbShell->base->GetExcMgr(0) : nullptr;
  // The rate is set before the delete starts, so that it is in place while the call runs. Without
  // a base or a manager, the step is passed over and the delete still goes ahead.
  if (manager != nullptr) manager->SetActionPendingRate(static_cast<i32>(PendingRate));
  // The operation's error behaviour is not an argument of this call, unlike in the plain delete.
  return dbShell->ConcurrentDelete(collection, depthMode, lockSpec, watchSpec, params);
}

// ---------------------------------------------------------------------------
// Factories.

namespace {

template <class Op>
int TestFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in,
                NxJobAdapter& out, NxShellOperation** pp) {
  // The pointer argument selects one of three jobs: null runs an operation at once, a pointer to
  // null creates one, and a pointer to an operation destroys it.
  if (pp == nullptr) {
    // Declared before the operation that points at it, so it is destroyed after it.
    NxString text;
    Op op(&text);
    return op.ExecuteOnServer(serverShell, dbShell, in, out);
  }
  if (*pp == nullptr) {
    auto* text = new (std::nothrow) NxString();
    if (text == nullptr) return ERR_NX_MEMORY;
    auto* op = new (std::nothrow) Op(text);
    if (op == nullptr) {
      // The operation does not own its string, so the string has to be freed here when the second
      // allocation fails. The caller's pointer is still null then.
      delete text;
      return ERR_NX_MEMORY;
    }
    *pp = op;
    return 0;
  }
  // The cast requires an operation made by this same factory instance; nothing here checks the
  // type.
  auto* op = static_cast<Op*>(*pp);
  // The string is reached through the operation, so it must go first.
  delete op->str;
  delete op;
  *pp = nullptr;
  return 0;
}

}  // namespace

int Factory_NxTestOperation(u32, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                            NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp) {
  // The op code is unused, as the test operations have no error behaviour to take from it.
  return TestFactory<NxShellTestOperation>(serverShell, dbShell, in, out, pp);
}

int Factory_NxTestAsyncOperation(u32, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                                 NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp) {
  return TestFactory<NxShellTestAsyncOperation>(serverShell, dbShell, in, out, pp);
}

int Factory_NxLockWatchOperation(u32 opCode, NxServerAdminShell* serverShell,
                                 NxDatabaseShell* dbShell, NxJobAdapter& in, NxJobAdapter& out,
                                 NxShellOperation** pp) {
  using Op = NxShellLockWatchOperation;
  // The builder runs once the argument holder exists, and the pointers it stores lead into that
  // holder. They stay valid for the life of the operation.
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [opCode](CollectionArgs& a) {
    // The all-or-nothing bit of the op code selects NxALL_OR_NOTHING; without it, the operation
    // goes on after errors.
    return Op(BehaviourOf(opCode), &a.collection, &a.lock, &a.watch);
  });
}

int Factory_NxUnLockWatchOperation(u32 opCode, NxServerAdminShell* serverShell,
                                   NxDatabaseShell* dbShell, NxJobAdapter& in, NxJobAdapter& out,
                                   NxShellOperation** pp) {
  using Op = NxShellUnLockWatchOperation;
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [opCode](CollectionArgs& a) {
    return Op(BehaviourOf(opCode), &a.collection, &a.lock, &a.watch);
  });
}

int Factory_NxDeleteOperation(u32 opCode, NxServerAdminShell* serverShell,
                              NxDatabaseShell* dbShell, NxJobAdapter& in, NxJobAdapter& out,
                              NxShellOperation** pp) {
  using Op = NxShellDeleteOperation;
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [opCode](CollectionArgs& a) {
    // NxDEEP is only the starting value, since the depth is itself one of the request fields.
    return Op(BehaviourOf(opCode), &a.collection, NxDEEP, &a.lock, &a.watch);
  });
}

int Factory_NxConcurrentDeleteOperation(u32, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellConcurrentDeleteOperation;
  // Captures nothing, because the op code does not influence a concurrent delete.
  return CollectionFactory<Op>(serverShell, dbShell, in, out, pp, [](CollectionArgs& a) {
    // The parameter set of the shared arguments is used here, and the pending rate starts at 0;
    // both are request fields.
    return Op(&a.collection, NxDEEP, &a.lock, &a.watch, &a.params, 0);
  });
}
