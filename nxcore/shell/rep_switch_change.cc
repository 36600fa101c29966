// The replicator switch's change path: the modification check and stamp,
// the changes on their way to the agents and the storage manager, and the
// storage transaction events that number the transactions.
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/shell/switch_resource.h"
#include "nxcore/storage/store_light_level.h"

using nx_shell::MayAssign;
using nx_shell::MayModify;
using nx_shell::MayReplicate;
using nx_shell::InInternalUpdate;
using nx_shell::KeepsAutoValues;
using nx_shell::NestingLevel;

namespace {

// The pending-internal-records bit of the auto values, which the switch
// has saved at start-committing.
constexpr u32 kAutoValueRecordBit = 1u << NxIR_AUTO_VALUE;

// Serves as the time source of NewModifyStamp as long as SetClock has not installed another one.
NxDateTime LocalNow() {
  NxDateTime now;
  now.Now();
  return now;
}

// An id counts as null only when both halves are zero. StartedTransaction uses this to tell
// whether a first user surrogate is still waiting to be sent to the agents.
bool IsNullId(const NxObjId& id) { return id.L == 0 && id.H == 0; }

// Whether the class of the bucket has members whose values the database
// fills in when an object is first stored.
bool HasAutoValueMembers(const NxBucket* bucket) {
  // A null anywhere on the way from bucket to class answers false, so a class that can't be
  // resolved is stored without drawing auto values. The loaded description is preferred, and
  // GetClassDesc is asked only when there is none.
  NxMetaTypeHandle* handle = bucket != nullptr ? bucket->GetClassHandle() : nullptr;
  if (handle == nullptr) return false;
  NxMetaType* desc = handle->GetLoaded();
  if (desc == nullptr) desc = handle->GetClassDesc();
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  return cls != nullptr && (cls->GetClassAttr() & NxAUTOVALUE_MEMBER) != 0;
}

}  // namespace

// The frozen bit comes from CommittedTransaction, which turns NxRS_STAMP_SET into it. From then on
// CheckModify returns at once, and neither a new stamp nor a number for one is drawn.
unsigned short NxReplicatorSwitch::IsTidSidModChangePrevented() const {
  return (flags_ & NxRS_STAMP_FROZEN) != 0 ? 1 : 0;
}

// Counts rows whether or not their agents are active, while IsReplicationActive asks the
// multiplexer for activity. The change methods and the commit go by this test, the numbering in
// StartedTransaction by the other. A true answer also guarantees that multiplexer_ is not null,
// which the callers rely on when they use it unchecked.
bool NxReplicatorSwitch::HasReplicationAgents() const {
  return replicationEnabled_ != 0 && multiplexer_ != nullptr && multiplexer_->GetNumRows() > 0;
}

bool NxReplicatorSwitch::IsReplicationActive() const {
  return replicationEnabled_ != 0 && multiplexer_ != nullptr && multiplexer_->IsActive();
}

// With this flag on, StartedTransaction numbers and stamps a replicable transaction even though
// replication is not active. The flag lasts until a replicable transaction commits; an abort
// leaves it set, so the next transaction does the same work again.
int NxReplicatorSwitch::SetTrackModify() {
  flags_ |= NxRS_TRACK_MODIFY;
  return 0;
}

int NxReplicatorSwitch::ClearTrackModify() {
  flags_ &= ~NxRS_TRACK_MODIFY;
  return 0;
}

void NxReplicatorSwitch::SetClock(NxSwitchClock clock) { clock_ = clock; }

// Draws the next number within the current transaction. Zero is skipped on overflow: 0xFFFFFFFF is
// followed by 1. Marking the runtime dirty lets TerminatedTransaction take over the new numbers.
// Without a runtime record there is nothing to count, and the answer is 1 each time.
u32 NxReplicatorSwitch::SidStep() {
  if (runtime_ == nullptr) return 1;
  runtime_->dirty = 1;
  ++runtime_->sid;
  if (runtime_->sid == 0) runtime_->sid = 1;
  return runtime_->sid;
}

// Keeps modification stamps strictly increasing even when the clock stands still or goes back.
// With a stored stamp of 10:00:05, a clock at 10:00:09 gives 10:00:09, but a clock at 10:00:05 or
// 10:00:03 gives 10:00:06.
NxDateTime NxReplicatorSwitch::NewModifyStamp() const {
  NxDateTime stamp = clock_ != nullptr ? clock_() : LocalNow();
  if (rootBlock_ != nullptr) {
    // The stored stamp decides, also for a dictionary, which has no runtime
    // record: a new stamp is always later than it.
    const NxDateTime& old = rootBlock_->modificationTime;
    if (old.Compare(stamp, NxCMP_IGNOREWILDCARDS) >= 0) {
      stamp = old;
      stamp.AddSeconds(1);
    }
  }
  return stamp;
}

// Stamps the database ahead of a change. Once NxRS_STAMP_SET or NxRS_STAMP_FROZEN is on, later
// changes pass straight through. A commit the agents accept turns the first into the second, while
// an abort clears only the first. Agents attached to a switch marked NxRS_NO_REPLICATION are
// refused as illegal use.
int NxReplicatorSwitch::CheckModify() {
  if ((flags_ & (NxRS_STAMP_FROZEN | NxRS_STAMP_SET)) != 0) return 0;
  const bool agents = HasReplicationAgents();
  if ((flags_ & NxRS_NO_REPLICATION) != 0 && agents) return ERR_NX_ILLEGAL_USE;
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  const NxDateTime stamp = NewModifyStamp();
  // A change kept from the agents (an internal update without replication)
  // runs in a transaction they never heard of: they do not hear of its
  // stamp either.
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  // The agents get the stamp before the database does, so a refusal leaves the stored stamp as it
  // was. They need an open transaction to attach it to, hence the check of openTransactions_.
  if (agents && MayReplicate(resource)) {
    if (openTransactions_ < 1) return ERR_NX_ILLEGAL_USE;
    const u32 tid = runtime_ != nullptr ? runtime_->tid : 0;
    const u32 sid = SidStep();
    const int rc = multiplexer_->SetModifyStamp(tid, sid, stamp);
    if (rc < 0) return rc;
  }
  const int rc = nrp_SetModifyStamp(stamp);
  if (rc < 0) return rc;
  // The admin hears of the stamp only after it has been stored, so its copy does not run ahead of
  // the root block.
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  if (admin != nullptr) admin->SetCurrentModifyStamp(stamp);
  return rc;
}

// Common path of the changes to the agents: check and stamp first, then draw a number, then call
// toAgents with it. In a transaction started at sid 1, the first change sends its stamp as 2 and
// itself as 3; with the stamp already set, the change would be 2. Without agents toAgents is not
// called and CheckModify's result is returned, so the callbacks may use multiplexer_ without a
// null check.
template <class ToAgents>
int NxReplicatorSwitch::TellAgents(ToAgents toAgents) {
  const int rc = CheckModify();
  if (rc < 0 || !HasReplicationAgents()) return rc;
  if (openTransactions_ < 1) return ERR_NX_ILLEGAL_USE;
  const u32 sid = SidStep();
  return toAgents(sid);
}

// Attaches the object's reference to the thread's error details and hands the code back unchanged,
// so callers can return the call directly. The HasDetail test keeps an error that passes through
// several levels from listing the same reference twice.
int NxReplicatorSwitch::WithErrorDetail(int code, const NxRef& ref) {
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  if (details != nullptr && !details->HasDetail(ref)) {
    details->AddErrorDetail(new NxErrorDetail(code, ref));
  }
  return code;
}

// Runs in a fixed order: auto values into the record, the record to the agents, then the storage
// manager. A failure in an earlier step keeps the later ones from running. On a nested level the
// first two are skipped, because they belong to the outermost call and would otherwise be repeated
// for the same object.
int NxReplicatorSwitch::StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                                    NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                                    NxStoreDeleteOp* op, u32 flags, NxBucket*& bucket) {
  if (owner_ == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (NestingLevel(resource) == 0) {
    int rc = 0;
    NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
    // The bucket is passed by reference, so one found here is also used by the store below and
    // returned to the caller.
    if (bucket == nullptr && manager != nullptr) rc = manager->GetBucket(ref.clid, bucket, 1);
    // A first store draws the class's counters and creation stamps into the
    // record before anybody sees it.
    const bool firstStore = ref.oid.B == 0 || ref.oid.B == 1;
    // A resource that keeps its auto values brings them along already, so none are drawn. Only a
    // local bucket can fill them in; any other kind ends the store with ERR_NX_BUCKET_NOT_FOUND
    // before the agents hear of it.
    if (rc >= 0 && firstStore && !KeepsAutoValues(resource) && HasAutoValueMembers(bucket)) {
      auto* local = dynamic_cast<NxLocalBucket*>(bucket);
      rc = local != nullptr ? local->HandleAutoValues(resource, owner_, buffer, ref, op, flags)
                            : ERR_NX_BUCKET_NOT_FOUND;
    }
    if (rc >= 0 && MayReplicate(resource)) {
      rc = TellAgents([&](u32 sid) {
        // A null buffer reaches the agents as an empty record of length 0. Otherwise the length
        // covers prefix and data together: a prefix of 16 bytes and 200 bytes of data give 216.
        NxBufInfo* info = buffer != nullptr ? buffer->GetBufInfo() : nullptr;
        MemFile empty;
        MemFile& record = info != nullptr ? *info->GetData() : empty;
        const u32 length = info != nullptr ? info->GetPrefixSize() + info->GetDataLen() : 0;
        // The agents see exactly the record's bytes for the call.
        const int previous = record.SizeGet();
        (void)record.SizeSetDontShrink(static_cast<int>(length));  // within the allocation
        const int told = multiplexer_->StoreBuffer(runtime_->tid, sid, ref, record, length);
        (void)record.SizeSetDontShrink(previous);  // back to what it was
        return told;
      });
    }
    if (rc < 0) return rc == ERR_NX_OBJECT_MODIFIED ? rc : WithErrorDetail(rc, ref);
  }
  const int rc = owner_->_rp_StoreBuffer(resource, buffer, ref, lock, watch, op, flags, bucket);
  if (rc >= 0 || rc == ERR_NX_OBJECT_MODIFIED) return rc;
  // A store that asked for its nested level is stored again there.
  if (op == nullptr && nx_store::AskedForNestedLevel()) return rc;
  return WithErrorDetail(rc, ref);
}

// As in StoreBuffer, the agents are told first and only by the outermost level. An object already
// deleted is not an error on either side: the agents' answer is passed over, and the storage
// manager's is turned into WRN_NX_ALREADY_DELETED. ERR_NX_OBJECT_MODIFIED goes back without an
// error detail.
int NxReplicatorSwitch::DeleteBuffer(NxTransactionResource* resource, NxRef& ref,
                                     NxDepthMode depth, const NxLockSpec* lock,
                                     const NxWatchSpec* watch, NxStoreDeleteOp* op, u16 flags,
                                     NxBucket*& bucket) {
  if (owner_ == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (NestingLevel(resource) == 0 && MayReplicate(resource)) {
    const int rc = TellAgents(
        [&](u32 sid) { return multiplexer_->DeleteBuffer(runtime_->tid, sid, ref, depth); });
    // An object the agents know as deleted is still deleted here.
    if (rc == ERR_NX_OBJECT_MODIFIED) return rc;
    if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return WithErrorDetail(rc, ref);
  }
  const int rc = owner_->_rp_DeleteBuffer(resource, ref, depth, lock, watch, op, flags, bucket);
  if (rc == ERR_NX_ALREADY_DELETED) return WRN_NX_ALREADY_DELETED;
  if (rc >= 0 || rc == ERR_NX_OBJECT_MODIFIED) return rc;
  return WithErrorDetail(rc, ref);
}

// There is no resource parameter to ask about replication here, so the change goes to the agents
// whenever there are any. An error from them or from the stamp leaves the own index untouched.
int NxReplicatorSwitch::IndexMember(NxRef& ref, const NxString& member, NxIndexDataStream* keys,
                                    NxIndexDataStream* reference) {
  if (owner_ == nullptr) return ERR_NX_INTERNAL_ERROR;
  const int rc = TellAgents([&](u32 sid) {
    return multiplexer_->IndexMember(runtime_->tid, sid, ref, member, keys, reference);
  });
  if (rc < 0) return rc;
  return owner_->_rp_IndexMember(ref, member, keys, reference);
}

int NxReplicatorSwitch::UnIndexMember(NxRef& ref, const NxString& member,
                                      NxIndexDataStream* reference) {
  if (owner_ == nullptr) return ERR_NX_INTERNAL_ERROR;
  const int rc = TellAgents([&](u32 sid) {
    return multiplexer_->UnIndexMember(runtime_->tid, sid, ref, member, reference);
  });
  if (rc < 0) return rc;
  return owner_->_rp_UnIndexMember(ref, member, reference);
}

// The agents are given the object's reference, while the own data file is addressed by recordId.
// Both must therefore mean the same object.
int NxReplicatorSwitch::RepairUpdate(NxTransactionResource* resource, u32 recordId,
                                     const NxRef& ref, MemFile& record, u32 length,
                                     BlkAppChecker* checker) {
  const int rc = TellAgents([&](u32 sid) {
    return multiplexer_->RepairUpdate(runtime_->tid, sid, ref, record, length);
  });
  if (rc < 0) return rc;
  return nrp_RecordUpdate(resource, recordId, length, &record, checker);
}

int NxReplicatorSwitch::RepairDelete(NxTransactionResource* resource, u32 recordId,
                                     const NxRef& ref, BlkAppChecker* checker) {
  int rc = TellAgents([&](u32 sid) { return multiplexer_->RepairDelete(runtime_->tid, sid, ref); });
  if (rc < 0) return rc;
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  // The delete runs between BeginSync and EndSync, and its result is held in rc so that EndSync
  // also follows a failure. Any early return added in between would leave the file in its
  // synchronised state.
  file->BeginSync();
  // The caller's resource serves as the transaction context when there is one; otherwise the
  // switch's current context is used.
  rc = file->Delete(resource != nullptr ? static_cast<NxTransactionContext*>(resource) : Context(),
                    recordId, checker);
  file->EndSync();
  return rc;
}

// Opens a storage transaction only if none is running. Inside a running one, or without a manager,
// it succeeds with began false and the change simply joins what is there. The flag must be handed
// to EndInternal, so that only the call that began a transaction ends it.
int NxReplicatorSwitch::BeginInternal(bool& began) {
  began = false;
  TransactionManager* manager = GetTxn();
  if (manager == nullptr || manager->level != 0) return 0;
  const int rc = manager->Begin(Context(), 0, 1);
  if (rc < 0) return rc;
  began = true;
  return 0;
}

// With began false the result passes through and the outer transaction decides. Otherwise a
// negative result aborts and is returned, and anything else commits. After a successful commit the
// answer is 0, so a positive result survives only when began is false.
int NxReplicatorSwitch::EndInternal(bool began, int result) {
  if (!began) return result;
  TransactionManager* manager = GetTxn();
  if (result < 0) {
    (void)manager->Abort(Context(), 0, 1);  // the change's error is the answer
    return result;
  }
  const int rc = manager->Commit(Context(), 0, 1);
  if (rc < 0) return base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
  return 0;
}

int NxReplicatorSwitch::UpdateDBIdxDescList(NxDBIdxDescList& list, u32 flags) {
  if (owner_ == nullptr) return ERR_NX_INTERNAL_ERROR;
  // The update is told apart from the user's changes by the resource's
  // marks, so it needs a resource to carry them: without one the storage
  // transaction's events could not be kept from the agents.
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_ILLEGAL_USE;
  u32 marks = NxTR_MARK_INTERNAL_UPDATE;
  if ((flags & 1u) == 0) marks |= NxTR_MARK_UNREPLICATED_UPDATE;
  // If the resource already carries NxTR_MARK_INTERNAL_UPDATE and flags is 0, only
  // NxTR_MARK_UNREPLICATED_UPDATE is left in marks, and the caller's own mark survives the
  // ClearMarks at the end. The marks go on before the transaction begins and come off after it has
  // ended, because its commit events look them up on the resource.
  marks &= ~resource->GetMarks();  // only what this call sets is cleared again
  resource->SetMarks(marks);
  bool began = false;
  int rc = BeginInternal(began);
  if (rc < 0) {
    resource->ClearMarks(marks);
    return rc;
  }
  // Bit 1 of flags asks for replication. Without it the agents are left out and the list is
  // updated only in the own storage.
  if ((flags & 1u) != 0) {
    rc = TellAgents([&](u32 sid) {
      return multiplexer_->UpdateDBIdxDescList(runtime_->tid, sid, list, flags);
    });
  }
  if (rc >= 0) rc = owner_->_rp_UpdateDBIdxDescList(list, flags);
  rc = EndInternal(began, rc);
  resource->ClearMarks(marks);
  return rc;
}

// Without agents the record is simply written. With agents, replicate decides: non-zero sends it
// to them before it is written here, zero writes it here alone and is allowed only under the
// conditions checked further down.
int NxReplicatorSwitch::StoreInternalRecord(MemFile* record, u32 length, u16 kind, u16 replicate) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource != nullptr && !MayAssign(resource)) return ERR_NX_ACCESS_DENIED;
  if (!HasReplicationAgents()) return nrp_StoreInternalRecord(record, length, kind);
  if (replicate != 0) {
    bool began = false;
    int rc = 0;
    // CheckModify and the agents need an open transaction. If none is counted, one is begun here,
    // and EndInternal commits or aborts it together with the record.
    if (openTransactions_ == 0) rc = BeginInternal(began);
    if (rc >= 0) rc = CheckModify();
    if (rc >= 0) {
      const u32 sid = SidStep();
      rc = multiplexer_->StoreInternalRecord(runtime_->tid, sid, kind, *record, length);
    }
    if (rc >= 0) rc = nrp_StoreInternalRecord(record, length, kind);
    return EndInternal(began, rc);
  }
  int rc = CheckModify();
  if (rc < 0) return rc;
  // While agents are attached only an internal update may keep a record
  // from them.
  if (resource == nullptr || (MayReplicate(resource) && !InInternalUpdate(resource))) {
    return ERR_NX_REPLICATION_ENABLED;
  }
  return nrp_StoreInternalRecord(record, length, kind);
}

// The id is stored here in either case; what differs is when the agents learn of it. Inside a
// transaction they are told at once. Outside one, only server mode begins a transaction for it,
// and the other modes leave the id in pendingFirstUserSurr_.
int NxReplicatorSwitch::SetFirstUserSurr(const NxObjId& id) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource != nullptr && !MayAssign(resource)) return ERR_NX_ACCESS_DENIED;
  if (!HasReplicationAgents()) return nrp_SetFirstUserSurr(id);
  bool began = false;
  int rc = 0;
  if (base_->GetCommMode() == NxCM_SERVER && openTransactions_ == 0) rc = BeginInternal(began);
  if (rc >= 0 && openTransactions_ > 0) {
    rc = CheckModify();
    if (rc >= 0) {
      const u32 sid = SidStep();
      rc = multiplexer_->SetFirstUserSurr(runtime_->tid, sid, id);
    }
    if (rc >= 0) {
      // The agents have just accepted an id, so an older pending one is dropped;
      // StartedTransaction would otherwise send it after the newer one.
      pendingFirstUserSurr_ = NxObjId();
      rc = nrp_SetFirstUserSurr(id);
    }
  } else if (rc >= 0) {
    // The agents hear of it at the next replicated transaction's start.
    pendingFirstUserSurr_ = id;
    rc = nrp_SetFirstUserSurr(id);
  }
  return EndInternal(began, rc);
}

NxTransactionResource* NxReplicatorSwitch::ResourceOf(NxTransactionContext* context,
                                                      bool started) const {
  // A commit's callbacks come with the committing resource as context: the
  // thread's current one is looked up only without it.
  NxTransactionResource* resource = context != nullptr ? context->cast2NxTransactionResource() : nullptr;
  // At a start, a context that is not a resource yields null instead of the thread's current
  // resource, and IsReplicable treats null as replicable. At the later events such a context falls
  // back to the current resource.
  if (context != nullptr && (resource != nullptr || started)) return resource;
  return base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
}

bool NxReplicatorSwitch::IsReplicable(NxTransactionResource* resource) const {
  return (flags_ & NxRS_NO_REPLICATION) == 0 && (resource == nullptr || MayReplicate(resource));
}

// Takes one of three ways: with active replication it draws a new tid and tells the agents, with
// NxRS_TRACK_MODIFY it numbers and stamps without them, and otherwise it only counts the
// transaction. Each way raises openTransactions_ once, which the commit or the abort lowers again.
int NxReplicatorSwitch::StartedTransaction(NxTransactionContext* context) {
  NxTransactionResource* resource = ResourceOf(context, true);
  const bool replicable = IsReplicable(resource);
  if (IsReplicationActive() && replicable && runtime_ != nullptr) {
    runtime_->dirty = 1;
    // The tid skips zero on overflow just as the sid does. The sid starts again at 1, the number
    // the start itself is sent with, so the transaction's first change gets 2.
    if (++runtime_->tid == 0) runtime_->tid = 1;
    runtime_->sid = 1;
    int rc = multiplexer_->StartedTransaction(runtime_->tid, 1);
    // Counted before the agents' answer is looked at, since the storage transaction is running
    // even if they failed. The CheckModify below also refuses to stamp for the agents while the
    // count is 0.
    ++openTransactions_;
    if (rc < 0) return rc;
    if (!IsNullId(pendingFirstUserSurr_) && (flags_ & NxRS_FIRST_SURR_SENT) == 0) {
      rc = CheckModify();
      if (rc >= 0) {
        const u32 sid = SidStep();
        rc = multiplexer_->SetFirstUserSurr(runtime_->tid, sid, pendingFirstUserSurr_);
        // The flag keeps the id from being sent twice. A commit the agents accept clears both flag
        // and id; an abort clears only the flag, so the next replicated transaction sends the id
        // again.
        if (rc >= 0) flags_ |= NxRS_FIRST_SURR_SENT;
      }
    }
    return rc;
  }
  if ((flags_ & NxRS_TRACK_MODIFY) != 0 && replicable) {
    if (runtime_ != nullptr) {
      runtime_->dirty = 1;
      if (++runtime_->tid == 0) runtime_->tid = 1;
      // No start event was sent here, so no number is used up and the sid begins at 0 instead of
      // 1.
      runtime_->sid = 0;
    }
    if (rootBlock_ != nullptr) {
      const NxDateTime stamp = NewModifyStamp();
      if (nrp_SetModifyStamp(stamp) >= 0 && base_ != nullptr && base_->GetAdmin() != nullptr) {
        base_->GetAdmin()->SetCurrentModifyStamp(stamp);
      }
    }
  }
  ++openTransactions_;
  return 0;
}

// Last point at which a commit can still be refused. The order is access check, auto values,
// agents, object count, and finally the runtime record, which must come last to hold the numbers
// drawn before it.
int NxReplicatorSwitch::StartCommittingTransaction(NxTransactionContext* context) {
  // What is written below belongs to the committing transaction, which
  // may be one a block file began with a context of its own.
  CommittingScope committing(this, context);
  NxTransactionResource* resource = ResourceOf(context, false);
  const u16 openMode = base_ != nullptr ? base_->GetOpenMode() : 0;
  const bool internal = resource != nullptr && InInternalUpdate(resource);
  // With a writer open mode the resource must be allowed to modify, or be in an internal update.
  // Without one, only an internal update may commit.
  if ((openMode & NxOPEN_WRITER_MASK) != 0) {
    if (resource != nullptr && !MayModify(resource) && !internal) return ERR_NX_ACCESS_DENIED;
  } else if (!internal) {
    return ERR_NX_ACCESS_DENIED;
  }
  const bool outermost = resource != nullptr && NestingLevel(resource) == 0 && runtime_ != nullptr &&
                         (owner_ == nullptr || owner_->GetSecondaryRootBlock() == nullptr);
  // Saved before the commit's numbers are drawn, so any number drawn during the save stays below
  // them.
  if (outermost && owner_ != nullptr && rootBlock_ != nullptr &&
      (rootBlock_->internalRecordMask & kAutoValueRecordBit) != 0) {
    const int saved = owner_->SaveInternalRecords(kAutoValueRecordBit);
    if (saved < 0) return saved;
  }
  int rc = 0;
  if (HasReplicationAgents() && IsReplicable(resource)) {
    // Two numbers are drawn: one for this event, and one held in commitSid_ for the commit or
    // abort that follows. After a last change with sid 3, the start of the commit is 4 and its end
    // is 5. Both are drawn before Flush, so the stored sid already covers the end.
    const u32 first = SidStep();
    commitSid_ = SidStep();
    rc = multiplexer_->StartCommittingTransaction(runtime_->tid, first);
    if (rc < 0) return rc;
  }
  // The object count is kept only in runtime records of at least NxRB_RUNTIME_VERSION. A failed
  // count leaves the old value in place without stopping the commit, and an unchanged one does not
  // mark the record dirty.
  if (outermost && owner_ != nullptr && runtime_->version >= NxRB_RUNTIME_VERSION) {
    int error = 0;
    const u32 count = owner_->GetNumberOfNxObjects(resource, error);
    if (error >= 0 && count != runtime_->objectCount) {
      runtime_->objectCount = count;
      runtime_->dirty = 1;
    }
  }
  // Written inside the committing transaction, never queued: the stored
  // numbers always belong to the last committed transaction.
  if (runtime_ != nullptr) return runtime_->Flush();
  return rc;
}

int NxReplicatorSwitch::CommittedTransaction(NxTransactionContext* context) {
  NxTransactionResource* resource = ResourceOf(context, false);
  const bool replicable = IsReplicable(resource);
  int rc = 0;
  if (HasReplicationAgents() && replicable) {
    rc = multiplexer_->CommittedTransaction(runtime_->tid, commitSid_);
    // Zero means that no closing number is reserved. AbortedTransaction relies on this, and a
    // leftover value would give a later abort the number of an older transaction.
    commitSid_ = 0;
  }
  if (rc >= 0) {
    // The stamp belongs to a committed transaction now, so it becomes frozen and later
    // transactions keep it.
    if ((flags_ & NxRS_STAMP_SET) != 0) flags_ = (flags_ & ~NxRS_STAMP_SET) | NxRS_STAMP_FROZEN;
    if ((flags_ & NxRS_FIRST_SURR_SENT) != 0) {
      flags_ &= ~NxRS_FIRST_SURR_SENT;
      pendingFirstUserSurr_ = NxObjId();
    }
  }
  if (replicable && (flags_ & NxRS_TRACK_MODIFY) != 0) (void)ClearTrackModify();  // always 0
  --openTransactions_;
  if (runtime_ != nullptr && base_ != nullptr && base_->GetAdmin() != nullptr) {
    base_->GetAdmin()->SetCurrentTid(runtime_->tid);
  }
  return rc;
}

// An abort after the start of the commit uses the number reserved there; an earlier one finds
// commitSid_ at 0 and draws its own. The stamp and first surrogate flags are cleared, so a later
// transaction can stamp and send again.
int NxReplicatorSwitch::AbortedTransaction(NxTransactionContext* context) {
  NxTransactionResource* resource = ResourceOf(context, false);
  int rc = 0;
  if (HasReplicationAgents() && IsReplicable(resource)) {
    if (commitSid_ == 0) commitSid_ = SidStep();
    rc = multiplexer_->AbortedTransaction(runtime_->tid, commitSid_);
    commitSid_ = 0;
  }
  // The tid stays consumed; only what was to be written is forgotten.
  if (runtime_ != nullptr) runtime_->dirty = 0;
  flags_ &= ~(NxRS_STAMP_SET | NxRS_FIRST_SURR_SENT);
  --openTransactions_;
  return rc;
}

// Takes over the current tid and sid as the committed ones only if the runtime is still dirty.
// AbortedTransaction clears that mark, so after an abort the values of the earlier transaction
// remain. Buffering the agents asked for is handled here, once the transaction is over.
int NxReplicatorSwitch::TerminatedTransaction(NxTransactionContext*) {
  int rc = 0;
  if (replicationEnabled_ != 0 && (flags_ & NxRS_NO_REPLICATION) == 0 && multiplexer_ != nullptr &&
      multiplexer_->HasImplicitBufferingRequest()) {
    rc = multiplexer_->HandleImplicitBufferingRequest();
  }
  if (runtime_ != nullptr && runtime_->dirty) {
    runtime_->dirty = 0;
    runtime_->committedTid = runtime_->tid;
    runtime_->committedSid = runtime_->sid;
  }
  return rc;
}

int NxReplicatorSwitch::SetTransactionCallback() {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  // The callback receives plain pointers, and the root block stays owned by rootBlock_.
  // RemoveReferenceTo is the way to make the callback forget an object before it goes away.
  return rootBlock_->SetCallback(new AdminTransactionCallback(owner_, this, rootBlock_.get()));
}

AdminTransactionCallback::AdminTransactionCallback(NxLocalAdmin* admin, NxReplicatorSwitch* sw,
                                                   NxRootBlock* rootBlock)
    : admin_(admin), switch_(sw), rootBlock_(rootBlock) {}

AdminTransactionCallback::~AdminTransactionCallback() = default;

// The object manager and the base hear of the transactions once they keep
// transaction state of their own.
int AdminTransactionCallback::Started(NxTransactionContext* context) {
  if (rootBlock_ != nullptr) (void)rootBlock_->StartedTransaction();  // always 0
  if (admin_ != nullptr) (void)admin_->StartedTransaction();  // advisory
  // A failing agent shows at the change or the commit that follows.
  if (switch_ != nullptr) (void)switch_->StartedTransaction(context);
  (void)TransactionCallback::Started(context);  // the chain's own observers
  return 0;
}

int AdminTransactionCallback::StartCommitting(NxTransactionContext* context, int resultSoFar) {
  // The root block's records too are written inside the committing
  // transaction, through the switch.
  NxReplicatorSwitch::CommittingScope committing(switch_, context);
  // The root block is asked even when the switch has failed, and the switch's error takes
  // precedence. Unlike the other events, this one passes errors on, because the commit can still
  // be stopped.
  const int fromSwitch = switch_ != nullptr ? switch_->StartCommittingTransaction(context) : 0;
  const int fromRoot = rootBlock_ != nullptr ? rootBlock_->StartCommittingTransaction(context) : 0;
  const int rc = fromSwitch < 0 ? fromSwitch : fromRoot;
  if (rc < 0) return rc;
  // The rest of the chain runs only if both agreed. Its error replaces the result, but its
  // positive answer is not passed on: with rc 0 and next 3 the result is 0.
  const int next = TransactionCallback::StartCommitting(context, resultSoFar);
  return next < 0 ? next : rc;
}

int AdminTransactionCallback::Committed(NxTransactionContext* context) {
  if (rootBlock_ != nullptr) (void)rootBlock_->CommittedTransaction();  // always 0
  // Committed is committed: an agent's complaint cannot undo it.
  if (switch_ != nullptr) (void)switch_->CommittedTransaction(context);
  (void)TransactionCallback::Committed(context);
  return 0;
}

int AdminTransactionCallback::Aborted(NxTransactionContext* context) {
  if (rootBlock_ != nullptr) (void)rootBlock_->AbortedTransaction();  // stays dirty on failure
  if (admin_ != nullptr) (void)admin_->AbortedTransaction();  // advisory
  if (switch_ != nullptr) (void)switch_->AbortedTransaction(context);  // the abort stands
  (void)TransactionCallback::Aborted(context);
  return 0;
}

int AdminTransactionCallback::Terminated(NxTransactionContext* context) {
  if (switch_ != nullptr) (void)switch_->TerminatedTransaction(context);  // the transaction ended
  (void)TransactionCallback::Terminated(context);
  return 0;
}

// Clears the matching pointer, and the null checks in the events then skip that object. The call
// is passed on to the base class, which may hold references of its own.
void AdminTransactionCallback::RemoveReferenceTo(void* object) {
  if (object == switch_) switch_ = nullptr;
  if (object == rootBlock_) rootBlock_ = nullptr;
  TransactionCallback::RemoveReferenceTo(object);
}
