// The replicator inlet: applies what a primary database sends to its
// replica. Changes run under the base's writer lock one at a time; the
// stamp and first user id the stream sends wait for the commit. A failure
// of a change is kept and reported to the sender at its next non-change
// event (asynchronous streams) or at once through the first error
// (synchronous streams).
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxinlet.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

constexpr u32 kMaskSequence = 0;
constexpr u32 kMaskInit = 1;
constexpr u32 kMaskChange = 8;
// StartedTransaction puts this into lastSid_ when it refuses a transaction, in place of the 0 that
// an accepted one begins with.
constexpr u32 kSkippedSid = 0xFFFFFFFEu;

bool SameStamp(const NxDateTime& a, const NxDateTime& b) {
  return a.Compare(b, NxCMP_IGNOREWILDCARDS) == 0;
}

}  // namespace

NxReplicatorInlet::NxReplicatorInlet(NxReplicatorSwitch* sw, u32 qos,
                                     u16 useApplicationTransaction)
    : NxRestoreInlet(sw, qos), useApplicationTransaction_(useApplicationTransaction) {
  name_ = "NxReplicatorInlet";
}

NxReplicatorInlet::~NxReplicatorInlet() = default;

// Start, commit and abort each ask this anew. The resource's owner must therefore not appear or
// vanish in between, or Begin would go to one transaction and Commit or Abort to the other.
bool NxReplicatorInlet::UsesApplicationTransaction() const {
  return useApplicationTransaction_ != 0 && resource_ != nullptr && resource_->GetOwner() != nullptr;
}

// A synchronous sender gets the result of this very call, an asynchronous one the kept first
// error. With result -5 and firstError 0 the asynchronous sender sees 0, so an error has to be in
// firstError_ before it can be reported there.
int NxReplicatorInlet::handleAsyncErr4NonOp(int result, int firstError) const {
  if (result == 0 && firstError == 0) return 0;
  return IsSynchronous() ? result : firstError;
}

// The earliest negative code stays, together with its tid. A positive code is stored too, but the
// next code passed in replaces it.
void NxReplicatorInlet::handleAsyncErr4Op(u32 tid, int error) {
  if (IsSynchronous() || asyncError_ < 0) return;
  asyncError_ = error;
  asyncErrorTid_ = tid;
}

// On synchronous streams quiet is overridden with 0 and firstError takes the new result even when
// that is 0, so an error that _handleErr resolves to 0 leaves nothing behind.
int NxReplicatorInlet::handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError,
                                 u32 quiet) {
  if (!IsSynchronous()) return _handleErr(tid, sid, error, mask, firstError, quiet);
  const int result = _handleErr(tid, sid, error, mask, firstError, 0);
  firstError = result;
  return result;
}

int NxReplicatorInlet::Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
                            const NxDateTime& creation, const NxDateTime& modification, u32 flags,
                            u32 reserved) {
  if (desc != nullptr) qos_ = desc->qos;
  MakeOwnTransaction();
  SetTxRes();
  SetTransactionManager();
  const u32 quiet = flags & 0x01u;
  int rc = 0;
  // A replica that replicates itself would send the changes back round.
  if (switch_ != nullptr && switch_->IsReplicationActive()) {
    rc = handleErr(0, 0, ERR_NX_REPLICATION_CASCADED, kMaskInit, firstError_, 0);
  }
  const NxDateTime* created = switch_ != nullptr ? switch_->GetCreationTime() : nullptr;
  const NxDateTime* modified = switch_ != nullptr ? switch_->GetModificationTime() : nullptr;
  // Each check runs only while rc is still 0, and a mismatch for which handleErr returns 0 lets
  // Init go on. The modification stamps are compared only if the creation stamps did not differ.
  if (rc == 0 && created != nullptr && !SameStamp(*created, creation)) {
    rc = handleErr(0, 0, ERR_NX_DB_DIFFERENT_CREATIONSTAMPS, kMaskInit, firstError_, quiet);
  } else if (rc == 0 && modified != nullptr && !SameStamp(*modified, modification)) {
    rc = handleErr(0, 0, ERR_NX_DB_DIFFERENT_TIMESTAMPS, kMaskInit, firstError_, quiet);
  }
  NxRBRuntime* runtime = switch_ != nullptr ? switch_->GetRuntime() : nullptr;
  // Both ids must match those kept in the replica's runtime; one differing id is enough for a
  // sequence error.
  if (rc == 0 && runtime != nullptr && (runtime->tid != tid || runtime->sid != sid)) {
    rc = handleErr(0, 0, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, quiet);
  }
  if (rc == 0) rc = NxInlet::Init(sw, desc, tid, sid, creation, modification, flags, reserved);
  if (rc < 0) rc = handleErr(0, 0, rc, kMaskInit, firstError_, quiet);
  return handleAsyncErr4NonOp(rc, firstError_);
}

int NxReplicatorInlet::Deinit() {
  // The open transaction has to be ended before DropOwnTransaction takes away what it runs on.
  if (openTransactions_ > 0) (void)EndStorageTransaction(false);  // an unfinished transaction
  DropOwnTransaction();
  int rc = NxInlet::Deinit();
  if (rc < 0) rc = handleErr(0, 0, rc, kMaskInit, firstError_, 0);
  return handleAsyncErr4NonOp(rc, firstError_);
}

int NxReplicatorInlet::StartedTransaction(u32 tid, u32 sid) {
  if (firstError_ != 0 && (qos_ & NxQOS_TOLERATE_ANY) != 0) firstError_ = 0;
  // An error left from earlier changes is offered to handleErr once more. The local variable
  // stands in for firstError_, which therefore keeps its value. If the answer is not 0,
  // asyncError_ stays negative and CommittedTransaction will abort instead of committing.
  if (asyncError_ < 0) {
    int ignored = 0;
    if (handleErr(tid, sid, asyncError_, kMaskChange, ignored, 1) == 0) asyncError_ = 0;
  }
  const u32 previousTid = lastTid_;
  lastSid_ = 0;
  // Steps to the expected next tid before checkIds runs. Zero is left out when the counter wraps:
  // after 0xFFFFFFFF comes 1.
  lastTid_ = lastTid_ + 1 == 0 ? 1 : lastTid_ + 1;
  if (checkIds(tid, sid, firstError_) != 0) {
    // A refused transaction must not use up a tid, so the step above is taken back. Nothing was
    // begun and openTransactions_ is unchanged.
    lastTid_ = previousTid;
    lastSid_ = kSkippedSid;
    return firstError_;
  }
  int rc = 0;
  if (UsesApplicationTransaction()) {
    rc = resource_->GetOwner()->Begin();
  } else {
    rc = txn_ != nullptr ? txn_->Begin(resource_, 1, 1) : ERR_NX_NOT_OPENED;
  }
  if (rc < 0) {
    (void)handleErr(tid, sid, rc, kMaskChange, firstError_, 0);
  } else {
    // Counted only after a successful Begin, so that a commit or abort arriving after a failed one
    // finds no open transaction and ends as a sequence error.
    ++openTransactions_;
  }
  lastTid_ = tid;
  lastSid_ = sid;
  return handleAsyncErr4NonOp(rc < 0 ? rc : 0, firstError_);
}

int NxReplicatorInlet::StartCommittingTransaction(u32 tid, u32 sid) {
  int rc = NxRestoreInlet::StartCommittingTransaction(tid, sid);
  // A transaction the replica already holds is no failure for the sender.
  if (rc == WRN_NX_REPLICATION_ALR_RESTORED) rc = 0;
  // This is where errors of the changes reach the sender, since Asynchronous answered 0 for them.
  // The copy into firstError_ is needed because handleAsyncErr4NonOp returns only that field on
  // asynchronous streams.
  if (asyncError_ != 0) {
    rc = asyncError_;
    if (firstError_ == 0) firstError_ = asyncError_;
  }
  return handleAsyncErr4NonOp(rc, firstError_);
}

// Writes the values that SetModifyStamp and SetFirstUserSurr only remembered. The caller must have
// a transaction running. Commit passes true; abort passes false, which leaves the first user id
// out.
int NxReplicatorInlet::WritePending(bool withSurrogate) {
  int rc = 0;
  if ((inletFlags_ & NxINLET_PENDING_STAMP) != 0 && switch_ != nullptr) {
    rc = switch_->nrp_SetModifyStamp(pendingStamp_);
    NxLocalAdmin* admin = switch_->GetAdmin();
    // The admin object keeps a current stamp as well, and it is updated only once the switch has
    // accepted the new one.
    if (rc >= 0 && admin != nullptr) admin->SetCurrentModifyStamp(pendingStamp_);
  }
  // A default NxObjId means that no first user id is pending.
  if (rc >= 0 && withSurrogate && !(pendingFirstUserSurr_ == NxObjId()) && switch_ != nullptr) {
    const NxObjId* current = switch_->GetFirstUserSurr();
    if (current != nullptr && (*current != pendingFirstUserSurr_) > 0) {
      rc = ERR_NX_REPLICATION_SEQUENCE;
    } else {
      rc = switch_->nrp_SetFirstUserSurr(pendingFirstUserSurr_);
    }
  }
  return rc;
}

int NxReplicatorInlet::CommittedTransaction(u32 tid, u32 sid) {
  int rc = checkIds(tid, sid, firstError_);
  // No transaction is ended on this path. For one already restored the sender gets success unless
  // an earlier error is kept.
  if (rc != 0) {
    storageClusterCount_ = 0;
    storageClusterMark_ = 0;
    return handleAsyncErr4NonOp(rc == WRN_NX_REPLICATION_ALR_RESTORED ? 0 : rc, firstError_);
  }
  if (openTransactions_ <= 0) {
    storageClusterCount_ = 0;
    storageClusterMark_ = 0;
    rc = handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
    return handleAsyncErr4NonOp(rc, firstError_);
  }
  MTXChecker writer(name_.StrGet(), NxMTX_EXCLUSIVE, threadMgr_);
  const bool application = UsesApplicationTransaction();
  bool second = false;
  rc = 0;
  // Pending values are written only if no change and no earlier step has failed; otherwise the
  // transaction is going to be aborted anyway.
  if (asyncError_ >= 0 && firstError_ >= 0) {
    if (application && txn_ != nullptr) {
      // The stamp and first id are written beside the application
      // transaction's changes, in a storage transaction of their own.
      rc = txn_->Begin(resource_, 0, 1);
      second = rc >= 0;
    }
    if (rc >= 0) rc = WritePending(true);
    if (rc < 0) (void)handleErr(tid, sid, rc, kMaskChange, firstError_, 0);
  }
  // Evaluated after WritePending, because its failure must also turn the commit into an abort. For
  // example, a failed StoreBuffer leaves asyncError_ at -5, so succeeded is false although rc is
  // 0.
  const bool succeeded = rc >= 0 && asyncError_ >= 0 && firstError_ >= 0;
  int ended = 0;
  if (application) {
    ended = succeeded ? resource_->GetOwner()->Commit() : resource_->GetOwner()->Abort();
  } else if (txn_ != nullptr) {
    ended = succeeded ? txn_->Commit(resource_, 1, 1) : txn_->Abort(resource_, 1, 1);
  }
  if (second) {
    // The storage transaction follows the same decision as the application's and is ended after
    // it. Its error is reported only if the outer end did not fail.
    const int inner = succeeded ? txn_->Commit(resource_, 0, 1) : txn_->Abort(resource_, 0, 1);
    if (ended >= 0 && inner < 0) ended = inner;
  }
  if (ended > 0) ended = 0;
  if (ended < 0) {
    (void)handleErr(tid, sid, ended, kMaskChange, firstError_, 0);
    if (rc >= 0) rc = ended;
  } else if (succeeded) {
    // Forgotten only after a successful commit; until then the stamp and the id stay pending.
    inletFlags_ &= ~NxINLET_PENDING_STAMP;
    pendingFirstUserSurr_ = NxObjId();
  }
  lastSid_ = sid;
  if (--openTransactions_ <= 0) {
    openTransactions_ = 0;
    // With no transaction left open, the kept change error gives way to the first error and its
    // tid, or is cleared if there is none.
    if (asyncError_ < 0) {
      asyncError_ = firstError_;
      asyncErrorTid_ = firstErrorTid_;
    }
  }
  storageClusterCount_ = 0;
  storageClusterMark_ = 0;
  return handleAsyncErr4NonOp(rc < 0 ? rc : 0, firstError_);
}

int NxReplicatorInlet::AbortedTransaction(u32 tid, u32 sid) {
  int rc = checkIds(tid, sid, firstError_);
  storageClusterCount_ = 0;
  storageClusterMark_ = 0;
  if (rc != 0) return handleAsyncErr4NonOp(rc == WRN_NX_REPLICATION_ALR_RESTORED ? 0 : rc, firstError_);
  if (openTransactions_ <= 0) {
    rc = handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
    return handleAsyncErr4NonOp(rc, firstError_);
  }
  MTXChecker writer(name_.StrGet(), NxMTX_EXCLUSIVE, threadMgr_);
  rc = WritePending(false);
  if (UsesApplicationTransaction()) {
    (void)resource_->GetOwner()->Abort();  // the source dropped it too
  } else if (txn_ != nullptr) {
    (void)txn_->Abort(resource_, 1, 1);  // the source dropped it too
  }
  lastSid_ = sid;
  if (--openTransactions_ <= 0) {
    openTransactions_ = 0;
    // An error belonging to the aborted transaction disappears with it, while one from another
    // transaction survives. If the first error came from tid 7, aborting 7 clears both fields, but
    // aborting 8 leaves both set.
    asyncError_ = firstError_;
    asyncErrorTid_ = firstErrorTid_;
    if (asyncErrorTid_ == tid) asyncError_ = 0;
    if (firstErrorTid_ == tid) firstError_ = 0;
  }
  return handleAsyncErr4NonOp(rc < 0 ? rc : 0, firstError_);
}

// Runs one change under the writer lock and answers 0 whatever it returned. On asynchronous
// streams a nonzero code goes into asyncError_, where StartCommittingTransaction finds it.
template <class Change>
int NxReplicatorInlet::Asynchronous(u32 tid, Change change) {
  MTXChecker writer(name_.StrGet(), NxMTX_EXCLUSIVE, threadMgr_);
  const int rc = change();
  if (rc != 0) handleAsyncErr4Op(tid, rc);
  return 0;
}

int NxReplicatorInlet::StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record,
                                   u32 length) {
  // The NxInlet:: qualifier is essential here and in the methods below: an unqualified call would
  // come back to this override and recurse without end. Capturing by reference is fine because the
  // lambda runs before the method returns.
  return Asynchronous(tid, [&] { return NxInlet::StoreBuffer(tid, sid, ref, record, length); });
}

int NxReplicatorInlet::DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) {
  return Asynchronous(tid, [&] { return NxInlet::DeleteBuffer(tid, sid, ref, depth); });
}

int NxReplicatorInlet::IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                                   NxIndexDataStream* keys, NxIndexDataStream* reference) {
  return Asynchronous(tid,
                      [&] { return NxInlet::IndexMember(tid, sid, ref, member, keys, reference); });
}

int NxReplicatorInlet::UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                                     NxIndexDataStream* reference) {
  return Asynchronous(tid, [&] { return NxInlet::UnIndexMember(tid, sid, ref, member, reference); });
}

int NxReplicatorInlet::UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) {
  return Asynchronous(tid, [&] { return NxInlet::UpdateDBIdxDescList(tid, sid, list, flags); });
}

int NxReplicatorInlet::StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record,
                                           u32 length) {
  return Asynchronous(tid,
                      [&] { return NxInlet::StoreInternalRecord(tid, sid, kind, record, length); });
}

// The stamp is only remembered here; WritePending stores it when the transaction ends, and a later
// stamp replaces an earlier one.
int NxReplicatorInlet::SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) {
  const int rc = checkIds(tid, sid, firstError_);
  if (rc == 0) {
    lastSid_ = sid;
    pendingStamp_ = stamp;
    inletFlags_ |= NxINLET_PENDING_STAMP;
    return 0;
  }
  if (rc == WRN_NX_REPLICATION_ALR_RESTORED) {
    // Even a stamp that is already restored tells something: if it equals stamp_, the replica has
    // caught up with the sender.
    if (SameStamp(stamp, stamp_)) flags_ |= NxINLET_SYNCHRONISED;
    return 0;
  }
  return firstError_;
}

// As with the stamp, nothing is stored until CommittedTransaction, and a second id before the
// commit replaces the first.
int NxReplicatorInlet::SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) {
  if (checkIds(tid, sid, firstError_) != 0) return firstError_;
  lastSid_ = sid;
  pendingFirstUserSurr_ = id;
  return 0;
}

NxReplicationInitOperation* NxReplicatorInlet::CreateInitOperation() { return nullptr; }

// Skips checkIds and leaves lastSid_ alone, so it can be called outside the stream's sequence.
int NxReplicatorInlet::SetModifyStampForce(const NxDateTime& stamp) {
  pendingStamp_ = stamp;
  inletFlags_ |= NxINLET_PENDING_STAMP;
  return 0;
}
