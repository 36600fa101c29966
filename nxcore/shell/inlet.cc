// The common part of the inlets (the sequence test, the error policy and
// how each change is applied to the database) and the restore inlet, which
// applies a stream read back from a backup transaction by transaction
// under the base's writer lock.
#include "nxcore/inc/nxinlet.h"

#include <atomic>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

// Store flag of an applied record: it comes from another database.
constexpr u32 kAppliedStoreFlags = 0x10000000u;
// The scenario bits of a qos word.
constexpr u32 kScenarioMask = 0x0FFEFFFFu;
// The update of the index descriptor list whose error counts.
constexpr u32 kIdxListErrorCounts = 0x02u;
// handleErr masks.
constexpr u32 kMaskSequence = 0;
// Used for failures of the change itself; errors in the order of the stream go with kMaskSequence.
// The mask reaches handleErrQos, so the policy can treat the two differently.
constexpr u32 kMaskChange = 8;

// The stream's numbers end a skipped transaction here, so that its other
// events are older than anything accepted.
constexpr u32 kSkippedSid = 0xFFFFFFFEu;

// "RestoreBreakTID", read once per process; kUnread until then.
constexpr u32 kUnread = 0xFFFFFFFFu;
std::atomic<u32> breakTid{kUnread};

NxDateTime Now() {
  NxDateTime now;
  now.Now();
  return now;
}

}  // namespace

NxInlet::NxInlet(NxReplicatorSwitch* sw, u32 qos) : switch_(sw), qos_(qos) {
  NxBase* base = Base();
  if (base != nullptr) threadMgr_ = base->GetThreadMgr();
}

NxInlet::~NxInlet() = default;

NxBase* NxInlet::Base() const { return switch_ != nullptr ? switch_->GetBase() : nullptr; }

int NxInlet::Init(NxReplicatorSwitch*, NxReplicatorDesc*, u32, u32, const NxDateTime&,
                  const NxDateTime& modification, u32, u32) {
  stamp_ = modification;
  flags_ |= NxINLET_SYNCHRONISED;
  // SetLastTidSid answers 1 when it has read the numbers and 0 when there is no runtime, so this
  // is the fallback: the stream is then taken to stand at 1 and 1.
  if (SetLastTidSid() == 0) lastTid_ = lastSid_ = 1;
  return 0;
}

int NxInlet::Deinit() {
  firstError_ = asyncError_ = 0;
  firstErrorTid_ = asyncErrorTid_ = 0;
  return 0;
}

int NxInlet::Reinit(NxReplicatorDesc*) { return ERR_NX_ILLEGAL_USAGE; }

int NxInlet::SetLastTidSid() {
  NxRBRuntime* runtime = switch_ != nullptr ? switch_->GetRuntime() : nullptr;
  if (runtime == nullptr) return 0;
  lastTid_ = runtime->tid;
  lastSid_ = runtime->sid;
  return 1;
}

void NxInlet::SetTxRes() {
  NxBase* base = Base();
  resource_ = base != nullptr ? base->CurrentTransactionResource() : nullptr;
}

int NxInlet::GetModifyStamp(u32& tid, u32& sid, NxDateTime& stamp) {
  NxRBRuntime* runtime = switch_ != nullptr ? switch_->GetRuntime() : nullptr;
  tid = runtime != nullptr ? runtime->tid : 0;
  sid = runtime != nullptr ? runtime->sid : 0;
  const NxDateTime* modified = switch_ != nullptr ? switch_->GetModificationTime() : nullptr;
  if (modified != nullptr) stamp = *modified;
  return 0;
}

int NxInlet::CheckModificationStamp(const NxDateTime& stamp) {
  const int order = stamp_.Compare(stamp, NxCMP_IGNOREWILDCARDS);
  if (order == 0) {
    flags_ |= NxINLET_SYNCHRONISED;
  } else if (order < 0) {
    // The stream has changes the database never had: something is missing
    // in between.
    (void)handleErr(0, 0, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
  } else {
    flags_ &= ~NxINLET_SYNCHRONISED;  // older than the database: skipped until it meets it
  }
  return firstError_;
}

// Answers 0 for a change to apply, the already-restored warning for one to skip, and a failure if
// the policy refuses a gap. With lastSid_ at 5 in the current transaction, sid 6 gives 0, sid 5
// the warning, and sid 8 goes to handleErr as a sequence error; if that is tolerated, 8 is
// applied.
int NxInlet::checkIds(u32 tid, u32 sid, int& firstError) {
  if ((flags_ & NxINLET_SYNCHRONISED) == 0) return WRN_NX_REPLICATION_ALR_RESTORED;
  if (tid < lastTid_) return WRN_NX_REPLICATION_ALR_RESTORED;
  if (tid > lastTid_) {
    const int rc = handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError, 0);
    if (rc < 0) return rc;
  }
  if (sid == lastSid_ + 1) return 0;
  if (sid <= lastSid_) return WRN_NX_REPLICATION_ALR_RESTORED;
  const int rc = handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError, 0);
  return rc < 0 ? rc : 0;
}

int NxInlet::_handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError, u32 quiet) {
  if (error == 0) return 0;
  u32 outFlags = 0;
  // Warnings pass through unchanged; only failures are put to the policy, which may turn them into
  // 0 according to qos_ and the mask.
  const int result = error > 0 ? error : handleErrQos(error, qos_, mask, outFlags);
  // firstError is often the inlet's own first error: look before setting.
  const bool hadFirstError = firstError_ != 0;
  // A stored failure is not overwritten, but a stored warning gives way to the new code. The raw
  // error is kept here, not the policy's answer.
  if (firstError >= 0) firstError = error;
  if (!hadFirstError) {
    firstError_ = error;
    firstErrorTid_ = tid;
  }
  // The sender heard of this one already.
  if (result == 0 && error == asyncError_) return 0;
  NxLocalAdmin* owner = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
  // The event is built only if somebody wants it: bit 0x01 of `quiet` and a zero reportErrors_
  // suppress it, and a listener for replication events must exist.
  if (owner != nullptr && (quiet & 0x01u) == 0 && reportErrors_ != 0 &&
      owner->InterestedListener(1, NX_EVENT_TYPE_REPLICATION)) {
    NxBase* base = resource_ != nullptr ? resource_->GetBase() : nullptr;
    const NxString logical(base != nullptr ? base->GetLogicalName() : NxString());
    const NxReplicationEvent event(NxString("NxInlet::_handleErr"), name_, 0, tid, sid, error,
                                   outFlags, NxString(""), logical, qos_, 0,
                                   scenario2string(qos_ & kScenarioMask), 0, 0, 0, Now());
    (void)owner->Dispatch(&event);  // the report does not change the answer
  }
  return result;
}

bool NxInlet::IsSynchronous() const {
  const NxTransaction* t = resource_ != nullptr ? resource_->GetOwner() : nullptr;
  return t != nullptr && (t->GetFlags() & NxINLET_TX_SYNCHRONOUS) != 0;
}

template <class Apply>
int NxInlet::ApplyChange(u32 tid, u32 sid, Apply apply) {
  // A skipped change returns the inlet's first error rather than the warning, so without an
  // earlier error the caller sees 0.
  if (checkIds(tid, sid, firstError_) != 0) return firstError_;
  // The number is used up before the change is tried, so a failed change does not make the next
  // one look like a gap. After a tolerated jump from 5 to 8, the next sid expected is 9.
  lastSid_ = sid;
  if (openTransactions_ <= 0) {
    // A change outside any transaction of the stream.
    (void)handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
    return firstError_;
  }
  const int rc = apply();
  if (rc < 0) (void)handleErr(tid, sid, rc, kMaskChange, firstError_, 0);
  return firstError_;
}

int NxInlet::StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) {
  return ApplyChange(tid, sid, [&]() -> int {
    NxLocalAdmin* admin = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    // The store works on its own copy, so the caller's reference stays as it came.
    NxRef copy = ref;
    u16 ok = 0;
    u16 found = 0;
    NxPersClassBuffer buffer(ok, resource_, copy.oid, found, 2, NxDEEP);
    MemFile* data = buffer.GetBIData();
    if (ok == 0 || data == nullptr) return ERR_NX_MEMORY;
    // The received bytes become the record; nothing is copied.
    data->Exchange(&record);
    // The length is passed on separately from the bytes. After the exchange `record` holds what
    // the buffer had before, so callers cannot go on using it as the received data.
    buffer.SetDataLen(length);
    NxBucket* bucket = nullptr;
    return admin->_rp_StoreBuffer(resource_, &buffer, copy, nullptr, nullptr, nullptr,
                                  kAppliedStoreFlags, bucket);
  });
}

int NxInlet::DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) {
  return ApplyChange(tid, sid, [&]() -> int {
    NxLocalAdmin* admin = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    NxRef copy = ref;
    NxBucket* bucket = nullptr;
    const int rc =
        admin->_rp_DeleteBuffer(resource_, copy, depth, nullptr, nullptr, nullptr, 0, bucket);
    return rc == ERR_NX_ALREADY_DELETED ? 0 : rc;  // the object is gone either way
  });
}

int NxInlet::IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                         NxIndexDataStream* keys, NxIndexDataStream* reference) {
  return ApplyChange(tid, sid, [&]() -> int {
    NxLocalAdmin* admin = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    NxRef copy = ref;
    return admin->_rp_IndexMember(copy, member, keys, reference);
  });
}

int NxInlet::UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                           NxIndexDataStream* reference) {
  return ApplyChange(tid, sid, [&]() -> int {
    NxLocalAdmin* admin = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    NxRef copy = ref;
    return admin->_rp_UnIndexMember(copy, member, reference);
  });
}

int NxInlet::RepairUpdate(u32, u32, const NxRef&, MemFile&, u32) { return ERR_NX_NOT_IMPL; }

int NxInlet::RepairDelete(u32, u32, const NxRef&) { return ERR_NX_NOT_IMPL; }

int NxInlet::UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) {
  return ApplyChange(tid, sid, [&]() -> int {
    NxLocalAdmin* admin = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    const int rc = admin->_rp_UpdateDBIdxDescList(list, flags);
    // With flags 0x02 a failed update is returned and recorded by ApplyChange; without that bit
    // the update is still made, but its failure is dropped.
    return (flags & kIdxListErrorCounts) != 0 ? rc : 0;
  });
}

int NxInlet::StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) {
  return ApplyChange(tid, sid, [&]() -> int {
    if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
    return switch_->nrp_StoreInternalRecord(&record, length, kind);
  });
}

int NxInlet::SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) {
  return ApplyChange(tid, sid, [&]() -> int {
    if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
    const NxObjId* current = switch_->GetFirstUserSurr();
    // The database handed out ids beyond the sender's: the streams differ.
    if (current != nullptr && (*current != id) > 0) return ERR_NX_REPLICATION_SEQUENCE;
    return switch_->nrp_SetFirstUserSurr(id);
  });
}

int NxInlet::SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) {
  // A stream older than the database is skipped until it brings the stamp the database has, and
  // this is where it meets it. The transaction must not be ahead of lastTid_, or changes are
  // missing in between and the inlet stays unsynchronised. The usual number test in ApplyChange
  // still decides about this change itself.
  if ((flags_ & NxINLET_SYNCHRONISED) == 0 && stamp.Compare(stamp_, NxCMP_IGNOREWILDCARDS) == 0) {
    if (lastTid_ < tid) {
      return handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
    }
    flags_ |= NxINLET_SYNCHRONISED;
  }
  return ApplyChange(tid, sid, [&]() -> int {
    if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
    return switch_->nrp_SetModifyStamp(stamp);
  });
}

NxReplicationInitOperation* NxInlet::CreateInitOperation() { return nullptr; }

NxRestoreInlet* NxInlet::cast2NxRestoreInlet() { return nullptr; }

int NxInlet::SetModifyStampForce(const NxDateTime&) { return ERR_NX_INTERNAL_ERROR; }

u16 NxInlet::IsAsynchronous() { return (qos_ & NxQOS_ASYNCHRONOUS) != 0 ? 1 : 0; }

int NxInlet::MoveOperations2Log(NxOperationQueue*) { return ERR_NX_INTERNAL_ERROR; }

NxReplicatorInletBuffer* NxInlet::cast2ReplicatorInletBuffer() { return nullptr; }

int NxInlet::GetInfo(NxReplicationProgressInfo& info) const {
  if (info.version != 1) return ERR_NX_INCOMPATIBLE_MODULE;
  info.inletTid = lastTid_;
  return 0;
}

// ---- The restore inlet ---------------------------------------------------

NxRestoreInlet::NxRestoreInlet(NxReplicatorSwitch* sw, u32 qos) : NxInlet(sw, qos) {
  name_ = "NxRestoreInlet";
}

NxRestoreInlet::~NxRestoreInlet() {
  // An inlet dropped without Deinit leaves nothing open behind.
  if (openTransactions_ > 0 || holdsWriter_ || ownTransaction_ != nullptr) (void)NxRestoreInlet::Deinit();
}

NxRestoreInlet* NxRestoreInlet::cast2NxRestoreInlet() { return this; }

void NxRestoreInlet::SetTransactionManager() {
  txn_ = switch_ != nullptr ? switch_->GetTxn() : nullptr;
}

void NxRestoreInlet::MakeOwnTransaction() {
  if (pNIXO == nullptr || pNIXO->transactionBehavior == NxTransactionByBase) return;
  NxBase* base = Base();
  if (base == nullptr || ownTransaction_ != nullptr) return;
  NxTransactionModelSpec model(NxINLET_TX_MODEL);
  ownTransaction_ = new NxTransaction(name_.StrGet(), &model);
  ownTransaction_->SetFlags(NxINLET_TX_MODE_BITS);
  (void)pNIXO->SetCurrentTransaction(ownTransaction_);  // the previous one is of no concern here
  // The transaction is made current before the base is registered with it. If that fails, it is
  // taken out of pNIXO before being deleted, so no dangling pointer stays current and
  // ownTransaction_ is set only for a registered one.
  if (ownTransaction_->RegisterResource(base, nullptr, nullptr) < 0) {
    (void)pNIXO->SetCurrentTransaction(nullptr);
    delete ownTransaction_;
    ownTransaction_ = nullptr;
  }
}

int NxRestoreInlet::Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
                         const NxDateTime& creation, const NxDateTime& modification, u32 flags,
                         u32 reserved) {
  const int rc = NxInlet::Init(sw, desc, tid, sid, creation, modification, flags, reserved);
  // Order matters: SetTxRes picks up the resource of the current transaction, which
  // MakeOwnTransaction has just set.
  MakeOwnTransaction();
  SetTxRes();
  SetTransactionManager();
  return rc;
}

void NxRestoreInlet::TakeWriter() {
  // Taking it twice is harmless to the count, as the flag lets only the first call through.
  // Without a thread manager the flag stays false, so ReleaseWriter does nothing either.
  if (holdsWriter_ || threadMgr_ == nullptr) return;
  (void)threadMgr_->BeginWriter(name_.StrGet(), 0, nullptr, nullptr);  // waits until it holds it
  holdsWriter_ = true;
}

void NxRestoreInlet::ReleaseWriter() {
  if (!holdsWriter_) return;
  (void)threadMgr_->EndWriter(name_.StrGet(), 0, nullptr);  // held since TakeWriter
  holdsWriter_ = false;
}

int NxRestoreInlet::EndStorageTransaction(bool commit) {
  int rc = 0;
  if (txn_ != nullptr) {
    rc = commit ? txn_->Commit(resource_, 1, 1) : txn_->Abort(resource_, 1, 1);
  }
  // Counted down even if the commit failed, which also guarantees that the loop in Deinit ends.
  // With two open, the first end leaves the writer lock held; the second brings the count to 0 and
  // releases it, after the storage work is done.
  if (--openTransactions_ <= 0) {
    openTransactions_ = 0;
    ReleaseWriter();
  }
  return rc > 0 ? 0 : rc;
}

int NxRestoreInlet::Deinit() {
  while (openTransactions_ > 0) (void)EndStorageTransaction(false);  // what is open is dropped
  // Open transactions are aborted first, while resource_ is still valid and the writer lock is
  // held; DropOwnTransaction then clears the resource.
  ReleaseWriter();
  DropOwnTransaction();
  return NxInlet::Deinit();
}

void NxRestoreInlet::DropOwnTransaction() {
  if (ownTransaction_ == nullptr) return;
  // Taken out as the current transaction before the delete, so that pNIXO does not point to a
  // destroyed one.
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(nullptr);
  delete ownTransaction_;  // destroys its resource with it
  ownTransaction_ = nullptr;
  resource_ = nullptr;
}

u32 NxRestoreInlet::BreakTid() {
  // Relaxed order is enough, since the value stands alone and guards no other data. Threads that
  // find it unread at once each read the configuration and store their result.
  u32 value = breakTid.load(std::memory_order_relaxed);
  if (value != kUnread) return value;
  int configured = 0;
  if (pNIXO != nullptr && pNIXO->config != nullptr &&
      pNIXO->config->Get("RestoreBreakTID", configured, static_cast<const std::string*>(nullptr)) <
          0) {
    configured = 0;  // absent: no break
  }
  value = static_cast<u32>(configured);
  // A configured -1 becomes 0xFFFFFFFF, the same as kUnread. It is mapped to 0, which means no
  // break and lets the cache count as filled.
  if (value == kUnread) value = 0;
  breakTid.store(value, std::memory_order_relaxed);
  return value;
}

// Makes the next BreakTid call read the configuration again.
void NxRestoreInlet::ResetBreakTid() { breakTid.store(kUnread, std::memory_order_relaxed); }

int NxRestoreInlet::StartedTransaction(u32 tid, u32 sid) {
  // Errors are counted per transaction: what an earlier one left behind must not turn the commit
  // of this one into an abort.
  firstError_ = 0;
  const u32 previousTid = lastTid_;
  lastSid_ = 0;
  // Sets up what checkIds should expect: the next transaction with sid 1. With lastTid_ at 41, tid
  // 42 and sid 1 pass, while tid 41 counts as already restored. After 0xFFFFFFFF the count goes on
  // at 1, leaving out 0.
  lastTid_ = lastTid_ + 1 == 0 ? 1 : lastTid_ + 1;
  const int rc = checkIds(tid, sid, firstError_);
  if (rc != 0) {
    lastTid_ = previousTid;
    // Later events of the skipped transaction then fall under `sid <= lastSid_` and are skipped as
    // well. The value is one below the maximum because lastSid_ + 1 would otherwise wrap to 0 and
    // let an event with sid 0 through.
    lastSid_ = kSkippedSid;
    return rc;
  }
  const u32 stop = BreakTid();
  // The break transaction itself is left out: with a stop at 100, 99 is the last one that can be
  // restored.
  if (stop != 0 && tid >= stop) {
    // The restore ends here: the transaction and what follows stay out.
    lastTid_ = previousTid;
    lastSid_ = kSkippedSid;
    return ERR_NX_LOGMGR_POS;
  }
  if (txn_ == nullptr) return ERR_NX_NOT_OPENED;
  // Only the outermost transaction takes the writer lock, and before Begin, so the storage
  // transaction runs under it from the start. If Begin fails with none open, the lock is given
  // back at once.
  if (openTransactions_ == 0) TakeWriter();
  const int begun = txn_->Begin(resource_, 1, 1);
  if (begun < 0) {
    if (openTransactions_ == 0) ReleaseWriter();
    return begun;
  }
  lastTid_ = tid;
  lastSid_ = sid;
  ++openTransactions_;
  return 0;
}

int NxRestoreInlet::StartCommittingTransaction(u32 tid, u32 sid) {
  const int rc = checkIds(tid, sid, firstError_);
  if (rc != 0) return rc;
  if (openTransactions_ <= 0) {
    return handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
  }
  lastSid_ = sid;
  NxRBRuntime* runtime = switch_ != nullptr ? switch_->GetRuntime() : nullptr;
  if (runtime != nullptr) {
    // After the commit the database's numbers are the source's.
    runtime->tid = lastTid_;
    // One more than this event's number, because the CommittedTransaction event that follows
    // carries the next one: sid 7 here leaves 8 in the runtime. It has to be set before that event
    // commits.
    runtime->sid = sid + 1;
    runtime->dirty = 1;
  }
  return 0;
}

int NxRestoreInlet::CommittedTransaction(u32 tid, u32 sid) {
  const int rc = checkIds(tid, sid, firstError_);
  if (rc != 0) return rc;
  if (openTransactions_ <= 0) {
    return handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
  }
  lastSid_ = sid;
  // This is where errors of single changes take effect. One stored failure aborts everything the
  // transaction did, while a warning in firstError_ still lets it commit.
  if (firstError_ < 0) {
    (void)EndStorageTransaction(false);  // the first error is the answer
    return firstError_;
  }
  return EndStorageTransaction(true);
}

int NxRestoreInlet::AbortedTransaction(u32 tid, u32 sid) {
  const int rc = checkIds(tid, sid, firstError_);
  if (rc != 0) return rc;
  if (openTransactions_ <= 0) {
    return handleErr(tid, sid, ERR_NX_REPLICATION_SEQUENCE, kMaskSequence, firstError_, 0);
  }
  lastSid_ = sid;
  (void)EndStorageTransaction(false);  // the source dropped it too
  return 0;
}

// Like the five overrides that follow, this answers 0 even if the change failed, so the reader of
// the stream goes on to the end of the transaction. The failure waits in firstError_, and
// CommittedTransaction then aborts instead of committing.
int NxRestoreInlet::StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) {
  (void)NxInlet::StoreBuffer(tid, sid, ref, record, length);  // kept as the first error
  return 0;
}

int NxRestoreInlet::DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) {
  (void)NxInlet::DeleteBuffer(tid, sid, ref, depth);  // kept as the first error
  return 0;
}

int NxRestoreInlet::IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                                NxIndexDataStream* keys, NxIndexDataStream* reference) {
  (void)NxInlet::IndexMember(tid, sid, ref, member, keys, reference);  // kept as the first error
  return 0;
}

int NxRestoreInlet::UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                                  NxIndexDataStream* reference) {
  (void)NxInlet::UnIndexMember(tid, sid, ref, member, reference);  // kept as the first error
  return 0;
}

int NxRestoreInlet::UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) {
  (void)NxInlet::UpdateDBIdxDescList(tid, sid, list, flags);  // kept as the first error
  return 0;
}

int NxRestoreInlet::StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) {
  (void)NxInlet::StoreInternalRecord(tid, sid, kind, record, length);  // kept as the first error
  return 0;
}

int NxRestoreInlet::handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError, u32) {
  const int result = _handleErr(tid, sid, error, mask, firstError, 0);
  // Replaces the raw error _handleErr stored with the policy's answer. If an error comes while
  // firstError is 0 and the policy tolerates it, _handleErr first stores the error and this line
  // sets 0 again, so the transaction can still commit. The caller's quiet flags are not passed on.
  firstError = result;
  return result;
}
