// The replicator switch's raw side: the root block it owns, internal
// records, database properties, stamps and object-id reservation.
#include "nxcore/inc/nxrepswitch.h"

#include <cstring>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdateoplist.h"

namespace {

// The oldest database format that holds each internal record kind.
constexpr u32 kLeastVersionToLoad[NxIR_DIM] = {0, 9, 11, 11, 1280, 1280, 1297, 1297, 2324, 2324, 2327};

// The highest internal record kind a database format can store.
u16 HighestStorableKind(u32 version) {
  // The limits follow the table above: kinds 6 and 7 start at version 1297, 8 and 9 at 2324, and
  // 10 at 2327. Version 2325 therefore gives 9. A new kind needs both an entry in the table and a
  // step here.
  if (version <= 1296) return 5;
  if (version <= 2323) return 7;
  if (version <= 2326) return 9;
  return 10;
}

}  // namespace

// Starts without a base or owner; until a root block is set, the methods below answer with errors,
// zeros or defaults.
NxReplicatorSwitch::NxReplicatorSwitch() : ownContext_(new NxTransactionContext) {}

// The dynamic cast leaves the owner null when the base's admin is not a NxLocalAdmin; the switch
// still keeps the base.
NxReplicatorSwitch::NxReplicatorSwitch(NxBase* base)
    : owner_(base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr),
      base_(base),
      ownContext_(new NxTransactionContext) {}

NxReplicatorSwitch::NxReplicatorSwitch(NxLocalAdmin* owner)
    : owner_(owner), base_(owner != nullptr ? owner->GetBase() : nullptr),
      ownContext_(new NxTransactionContext) {}

NxReplicatorSwitch::~NxReplicatorSwitch() {
  // The agents go before the file they replicate.
  multiplexer_.reset();
  // The destructor of NxRBRuntime does not flush, so numbers still marked dirty at this point are
  // dropped. They have to be written before the switch is destroyed.
  directory_.reset();
  runtime_.reset();
  (void)nrp_Close();  // the owner closes first; this is the last resort
}

// Picks the context for file access in order of priority: the committing one during a commit, then
// the base's current transaction resource, then the switch's own. The result is borrowed and must
// not be deleted.
NxTransactionContext* NxReplicatorSwitch::Context() {
  if (inCommit_) return committing_;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  return resource != nullptr ? static_cast<NxTransactionContext*>(resource) : ownContext_.get();
}

// A resource given by the caller wins even during a commit; Context decides when there is none.
NxTransactionContext* NxReplicatorSwitch::OwnContext(NxTransactionResource* resource) {
  return resource != nullptr ? static_cast<NxTransactionContext*>(resource) : Context();
}

TransactionManager* NxReplicatorSwitch::GetTxn() {
  // The base's internal transaction is looked up once and kept.
  if (txn_ == nullptr && base_ != nullptr) txn_ = base_->InternalTransaction();
  if (txn_ != nullptr) return txn_;
  // The data file's manager is a fallback and isn't kept in txn_, so it is fetched anew from
  // whichever root block is set at the time.
  ZIRO* file = GetDataFile();
  return file != nullptr ? file->GetTransactionManager() : nullptr;
}

// The switch takes ownership. A block held before is released without the steps of nrp_Close, such
// as removing the callback reference.
void NxReplicatorSwitch::nrp_SetRootBlock(NxRootBlock* rootBlock) { rootBlock_.reset(rootBlock); }

// Takes ownership. While no runtime is set, the stamp and id getters below answer
// ERR_NX_DATABASE_VERSION with zeros.
void NxReplicatorSwitch::SetRuntime(NxRBRuntime* runtime) { runtime_.reset(runtime); }

ZIRO* NxReplicatorSwitch::GetDataFile() const {
  return rootBlock_ != nullptr ? rootBlock_->GetDataFile() : nullptr;
}

int NxReplicatorSwitch::GetDBStatus(NxDBStat& status) const {
  return rootBlock_ != nullptr ? rootBlock_->GetDBStatus(status) : ERR_NX_NOT_OPENED;
}

// An id of 0 means that no record of this kind exists yet; the load, the store and the constructor
// of NxRBRuntime all depend on that.
u32 NxReplicatorSwitch::GetInternalRecordId(u32 kind) {
  return rootBlock_ != nullptr ? rootBlock_->GetInternalRecordId(kind) : 0;
}

// Without a root block the number of kinds known to this code stands in, so LoadInternalRecord
// gets past its first range test and reports the missing root block instead.
int NxReplicatorSwitch::NumInternalRecord() const {
  return rootBlock_ != nullptr ? rootBlock_->NumInternalRecord() : static_cast<int>(NxIR_DIM);
}

int NxReplicatorSwitch::IsInternalRecord(u32 recordId) const {
  return rootBlock_ != nullptr ? rootBlock_->IsInternalRecord(recordId) : 0;
}

int NxReplicatorSwitch::LoadInternalRecord(MemFile* record, u32& length, u16 kind) {
  length = 0;
  if (kind >= NumInternalRecord()) return ERR_NX_ILLEGAL_PARAMETER;
  // The root block may count more kinds than this code knows. This test also keeps the index into
  // kLeastVersionToLoad within the table.
  if (kind >= NxIR_DIM) return ERR_NX_DATABASE_NEWER_VERSION;
  if (rootBlock_ == nullptr || rootBlock_->GetDataFile() == nullptr) return ERR_NX_ILLEGAL_USE;
  if (rootBlock_->version < kLeastVersionToLoad[kind]) return ERR_NX_DATABASE_VERSION;
  const u32 id = rootBlock_->GetInternalRecordId(kind);
  // A kind that was never stored is a success with length 0. NxRBRuntime therefore asks for the id
  // beforehand, since its LoadFromData takes length 0 for a damaged record.
  if (id == 0) return 0;
  ZIRO* file = rootBlock_->GetDataFile();
  // The result is kept in rc so that EndSync runs on failure too, and the event below is
  // dispatched after the synchronized section has ended.
  file->BeginSync();
  int rc = file->Read(Context(), id, length, record, nullptr);
  file->EndSync();
  if (rc > 0) rc = 0;
  // On a bad checksum the length returns to 0, so the caller won't use a partial record. The event
  // carries ERR_NX_CHECKSUM_ERROR, while the caller gets the file's own code.
  if (rc == SEC_ERR_HEADER_CHECKSUM) {
    length = 0;
    NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
    // The event is built just when a listener has asked for it.
    if (admin != nullptr && admin->InterestedListener(NxEVENT_ERROR, NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD)) {
      NxCorruptedRecordEventInt event(base_, ERR_NX_CHECKSUM_ERROR, id, kind, record);
      (void)admin->Dispatch(&event);  // advisory: the read's error is the answer
    }
  }
  return rc;
}

namespace {

// A shadow resource inside a transaction writes internal records with its
// stores, at the outermost commit; a batch resource writes them through.
bool DefersInternalRecords(const NxTransactionResource* resource) {
  // All four conditions must hold; without a resource, or at level 0, the record is written
  // directly.
  return resource != nullptr && resource->GetLevel() > 0 && resource->IsShadow() != 0 &&
         resource->IsInBatchMode() == 0;
}

// Queues a copy of the record: the caller keeps its buffer.
int QueueInternalRecord(NxTransactionResource* resource, MemFile* record, u32 length, u16 kind) {
  auto* list = static_cast<NxUpdateOpList*>(resource->GetUpdateCache());
  // A missing list is an error and not a reason to write directly, because that would put the
  // record in the file ahead of the outermost commit.
  if (list == nullptr) return ERR_NX_INTERNAL_ERROR;
  // The length may not exceed the buffer, since the memcpy below reads that many bytes from it.
  if (record == nullptr || length > static_cast<u32>(record->SizeGet())) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  MemFile copy(0, 256);
  if (copy.SizeSet(static_cast<int>(length)) < 0) return ERR_NX_MEMORY;
  if (length > 0) std::memcpy(copy.GetPtr(0), record->GetPtr(0), length);
  // The level goes along with the record, so the list knows which nested transaction queued it.
  return list->StoreIntRec(resource->GetLevel(), &copy, length, kind);
}

}  // namespace

int NxReplicatorSwitch::nrp_StoreInternalRecord(MemFile* record, u32 length, u16 kind) {
  NxTransactionResource* current = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  // Deferral is decided first: a queued record returns here, before the root block, version and
  // kind tests below.
  if (DefersInternalRecords(current)) return QueueInternalRecord(current, record, length, kind);
  if (rootBlock_ == nullptr || rootBlock_->GetDataFile() == nullptr) return ERR_NX_ILLEGAL_USE;
  const u16 runningMode = base_ != nullptr ? base_->GetRunningMode() : 0;
  // Version 2325 refuses kind 10 with ERR_NX_DATABASE_VERSION. The root block conversion mode
  // lifts this limit, so a conversion can write a kind that the present version number doesn't yet
  // admit.
  if ((runningMode & NxRM_CONVERT_ROOTBLOCK) == 0 && kind > HighestStorableKind(rootBlock_->version)) {
    return ERR_NX_DATABASE_VERSION;
  }
  if (kind >= NumInternalRecord()) return ERR_NX_ILLEGAL_PARAMETER;
  ZIRO* file = rootBlock_->GetDataFile();
  NxTransactionContext* context = Context();
  // Spans the whole write; the result passes through Check at the end, so a path added below must
  // not return around it.
  NxAutoTxn txn(context, GetTxn());
  const u32 id = rootBlock_->GetInternalRecordId(kind);
  int rc;
  file->BeginSync();
  // An existing record keeps its id and is updated under it.
  if (id != 0) {
    rc = file->Update(context, id, length, record, nullptr);
  } else {
    u32 newId = 0;
    rc = file->New(context, newId, length, record);
    // The new id enters the root block just after a successful write, so a failed one leaves the
    // kind at id 0 and the next store tries again. The root block is marked dirty here, not
    // flushed.
    if (rc >= 0) {
      rootBlock_->SetInternalRecordId(kind, newId);
      rootBlock_->MarkDirty();
    }
  }
  file->EndSync();
  if (rc > 0) rc = 0;
  return txn.Check(rc);
}

// Compares the kind of file asked for with the kind found; the error names what the file is. The
// master dictionary wins on both sides: a file with both bits opened as a plain base gives
// ERR_NX_IS_MASTERDICT, and a plain base opened as a dictionary gives ERR_NX_IS_BASE.
int NxReplicatorSwitch::CheckFileKind(u16 properties, u16 isMasterDict, u16 isDictionary) {
  const bool master = (properties & NxADM_DBPROPS_MASTERDICT) != 0;
  const bool dictionary = (properties & NxADM_DBPROPS_DICTIONARY) != 0;
  if (isMasterDict) {
    if (master) return 0;
    return dictionary ? ERR_NX_IS_DICTIONARY : ERR_NX_IS_BASE;
  }
  if (isDictionary) {
    if (master) return ERR_NX_IS_MASTERDICT;
    return dictionary ? 0 : ERR_NX_IS_BASE;
  }
  if (master) return ERR_NX_IS_MASTERDICT;
  return dictionary ? ERR_NX_IS_DICTIONARY : 0;
}

// A started bit still set means that the maintenance run never reached its clearing call. The
// tests run in order, so an interrupted reorganization is reported ahead of an interrupted update.
int NxReplicatorSwitch::CheckInterruptedMaintenance(u16 runningMode) {
  if (rootBlock_ == nullptr) return 0;
  // These runs may open a file in any such state.
  if (runningMode & (NxRM_REORG | NxRM_REINDEX | NxRM_REPAIR)) return 0;
  u16& properties = rootBlock_->dbProperties;
  if (properties & NxADM_REORG_STARTED) {
    // With several files the bit stays set and a reindex is demanded. With one file the bit is
    // cleared and flushed, and this open still fails; the next one no longer stops at this test.
    // If the flush fails, its error is returned instead.
    if ((properties & NxADM_DBPROPS_ONE_FILE) == 0) return ERR_NX_REORG_CANCELED_CALL_REINDEX;
    properties &= static_cast<u16>(~NxADM_REORG_STARTED);
    rootBlock_->MarkDirty();
    const int rc = rootBlock_->Flush();
    return rc < 0 ? rc : ERR_NX_REORG_CANCELED_OPEN_AGAIN;
  }
  if (properties & NxADM_REINDEX_STARTED) return ERR_NX_REINDEX_CANCELED_CALL_REINDEX;
  if ((properties & NxADM_UPDATE_STARTED) && (runningMode & NxRM_UPD_INDEX) == 0) {
    return ERR_NX_UPDATE_CANCELED_CALL_UPDATE;
  }
  // The mode must equal exactly these two bits; unlike the tests above, one further mode bit is
  // enough to refuse the open.
  if ((properties & NxADM_VERSIONING_STARTED) && runningMode != (NxRM_DICT_LINKING | NxRM_VERSIONING)) {
    return ERR_NX_VERSIONING_CANCELED_CALL_VERSIONING;
  }
  return 0;
}

u16 NxReplicatorSwitch::GetDBProperties() const {
  return rootBlock_ != nullptr ? rootBlock_->dbProperties : 0;
}

namespace {

// Changes the bit in memory and marks the root block dirty; the change reaches the file with a
// later flush. Without a root block nothing happens.
void ChangeProperty(NxRootBlock* rootBlock, u16 bit, bool set) {
  if (rootBlock == nullptr) return;
  if (set) {
    rootBlock->dbProperties |= bit;
  } else {
    rootBlock->dbProperties &= static_cast<u16>(~bit);
  }
  rootBlock->MarkDirty();
}

}  // namespace

// This and the seven setters after it neither flush nor report a result. A caller that needs the
// bit on disk before the work starts must call nrp_FlushRootBlock itself.
void NxReplicatorSwitch::nrp_SetDBPropertyUpdateStarted() { ChangeProperty(rootBlock_.get(), NxADM_UPDATE_STARTED, true); }
void NxReplicatorSwitch::nrp_ClrDBPropertyUpdateStarted() { ChangeProperty(rootBlock_.get(), NxADM_UPDATE_STARTED, false); }
void NxReplicatorSwitch::nrp_SetDBPropertyReorgStarted() { ChangeProperty(rootBlock_.get(), NxADM_REORG_STARTED, true); }
void NxReplicatorSwitch::nrp_ClrDBPropertyReorgStarted() { ChangeProperty(rootBlock_.get(), NxADM_REORG_STARTED, false); }
void NxReplicatorSwitch::nrp_SetDBPropertyReindexStarted() { ChangeProperty(rootBlock_.get(), NxADM_REINDEX_STARTED, true); }
void NxReplicatorSwitch::nrp_ClrDBPropertyReindexStarted() { ChangeProperty(rootBlock_.get(), NxADM_REINDEX_STARTED, false); }
void NxReplicatorSwitch::nrp_SetDBPropertyVersioningStarted() {
  ChangeProperty(rootBlock_.get(), NxADM_VERSIONING_STARTED, true);
}
void NxReplicatorSwitch::nrp_ClrDBPropertyVersioningStarted() {
  ChangeProperty(rootBlock_.get(), NxADM_VERSIONING_STARTED, false);
}

// Unlike the started bits, this one is flushed at once and the flush's result is returned.
int NxReplicatorSwitch::nrp_SetDBPropertyRecoverySuppressed() {
  if (rootBlock_ == nullptr) return ERR_NX_ILLEGAL_USE;
  ChangeProperty(rootBlock_.get(), NxADM_RECOVERY_SUPRESSED, true);
  return rootBlock_->Flush();
}

int NxReplicatorSwitch::nrp_ClrDBPropertyRecoverySuppressed() {
  if (rootBlock_ == nullptr) return ERR_NX_ILLEGAL_USE;
  ChangeProperty(rootBlock_.get(), NxADM_RECOVERY_SUPRESSED, false);
  return rootBlock_->Flush();
}

// The time comes from the root block and the two numbers from the runtime record, so both must be
// present. On failure all three outputs are zeroed.
int NxReplicatorSwitch::GetModificationStamps(NxDateTime& stamp, u32& tid, u32& sid) {
  if (runtime_ == nullptr || rootBlock_ == nullptr) {
    stamp = NxDateTime(0, 0, 0, 0, 0, 0);
    tid = 0;
    sid = 0;
    return ERR_NX_DATABASE_VERSION;
  }
  stamp = rootBlock_->modificationTime;
  tid = runtime_->tid;
  sid = runtime_->sid;
  return 0;
}

int NxReplicatorSwitch::nrp_SetModifyStamp(const NxDateTime& stamp) {
  if (rootBlock_ == nullptr) return ERR_NX_ILLEGAL_USE;
  rootBlock_->modificationTime = stamp;
  rootBlock_->MarkDirty();
  // Records in the switch's flags that a stamp was set explicitly; nrp_SetModificationStamps
  // doesn't do this.
  flags_ |= NxRS_STAMP_SET;
  return 0;
}

int NxReplicatorSwitch::nrp_SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) {
  if (runtime_ == nullptr || rootBlock_ == nullptr) return ERR_NX_DATABASE_VERSION;
  rootBlock_->modificationTime = stamp;
  rootBlock_->MarkDirty();
  runtime_->tid = tid;
  runtime_->sid = sid;
  runtime_->dirty = 1;
  // Flushes the root block with the new time. The two numbers are only marked dirty here and go
  // out with the runtime record's own Flush.
  return rootBlock_->Flush();
}

int NxReplicatorSwitch::GetCommitedIds(u32& tid, u32& sid) {
  if (runtime_ == nullptr) {
    tid = 0;
    sid = 0;
    return ERR_NX_DATABASE_VERSION;
  }
  // The committed pair is separate from tid and sid, which the setters here can move on. Loading
  // the runtime record makes both pairs equal.
  tid = runtime_->committedTid;
  sid = runtime_->committedSid;
  return 0;
}

int NxReplicatorSwitch::SetLastTidSid(u32 tid, u32 sid) {
  if (runtime_ == nullptr) return ERR_NX_DATABASE_VERSION;
  runtime_->tid = tid;
  runtime_->sid = sid;
  return 0;
}

int NxReplicatorSwitch::GetDictVersInfo(NxDictVersInfo& info) {
  if (rootBlock_ == nullptr) return ERR_NX_ILLEGAL_USE;
  info = rootBlock_->dictVersInfo;
  const bool zeroCreation =
      info.creationTime.Compare(NxDateTime(0, 0, 0, 0, 0, 0), NxCMP_IGNOREWILDCARDS) == 0;
  // A dictionary whose version info has no creation time reports that of the root block. The
  // substitution is made in the caller's copy, and the root block stays as it is.
  if (base_ != nullptr && base_->IsDictionary() && zeroCreation) {
    info.creationTime = rootBlock_->creationTime;
  }
  return 0;
}

int NxReplicatorSwitch::nrp_FlushFile() {
  // The flush's failure is the caller's to see: the data may not be on disk.
  return rootBlock_ != nullptr ? rootBlock_->FlushFile() : 0;
}

int NxReplicatorSwitch::nrp_FlushRootBlock() {
  return rootBlock_ != nullptr ? rootBlock_->Flush() : 0;
}

// A second call finds no root block and returns 0, which lets the destructor call this after a
// regular close.
int NxReplicatorSwitch::nrp_Close() {
  if (rootBlock_ == nullptr) return 0;
  ZIRO* file = rootBlock_->GetDataFile();
  // The callback reference is removed while the file can still be reached through the root block.
  // The block is released even if its Close fails, and that result is returned.
  if (file != nullptr) file->RemoveCallbackReferenceTo(this);
  const int rc = rootBlock_->Close();
  rootBlock_.reset();
  return rc;
}

// Points into the root block, so it must not be used after nrp_Close or after another root block
// is set.
const NxObjId* NxReplicatorSwitch::GetFirstUserSurr() const {
  return rootBlock_ != nullptr ? &rootBlock_->firstUserSurr : nullptr;
}

// Besides writing the mark, this moves nextSurr_ to the given id with B set to 0. GetSurrs has to
// allow for that.
int NxReplicatorSwitch::nrp_SetFirstUserSurr(const NxObjId& id) {
  if (rootBlock_ == nullptr) return ERR_NX_ILLEGAL_USE;
  nextSurr_ = id;
  nextSurr_.B = 0;
  // The mark stays where the open (or a reconnect's reset) put it: a
  // reconnecting client is checked against the ids handed out since then.
  return rootBlock_->SetFirstUserSurr(nextSurr_);
}

// Starts again from the stored mark and forgets the reservation, so ids that were reserved but not
// handed out are skipped.
void NxReplicatorSwitch::ResetSurrs() {
  if (rootBlock_ != nullptr) nextSurr_ = rootBlock_->firstUserSurr;
  surrMarkAtOpen_ = nextSurr_;
  reservedSurrs_ = 0;
}

// Hands out count consecutive ids from a reserve, raising the stored mark at least 100 ids ahead
// so that small requests don't each write it. With an empty reserve, a request for 5 raises the
// mark by 100 and leaves 95 reserved.
int NxReplicatorSwitch::GetSurrs(NxObjId& first, i16 count) {
  if (count < 1) return ERR_NX_ILLEGAL_USE;
  if (count > reservedSurrs_) {
    // Tops the reserve up to 100 or to count, whichever is greater. With 95 left, a request for 98
    // adds 5 and one for 250 adds 155.
    const i16 add = static_cast<i16>((count > 100 ? count : 100) - reservedSurrs_);
    const NxObjId before = nextSurr_;
    NxObjId raised = nextSurr_;
    raised += reservedSurrs_;
    raised += add;
    const int rc = SetFirstUserSurr(raised);
    // Raising the mark can move nextSurr_, as nrp_SetFirstUserSurr does, so it is put back before
    // the result is tested. After a failure, nothing has been handed out and the reserve is
    // unchanged.
    nextSurr_ = before;
    if (rc != 0) return rc;
    reservedSurrs_ = static_cast<i16>(reservedSurrs_ + add);
  }
  first = nextSurr_;
  nextSurr_ += count;
  reservedSurrs_ = static_cast<i16>(reservedSurrs_ - count);
  return 0;
}

// Takes ids back just when they are the last ones handed out. After ids 1000 to 1004, nextSurr_ is
// 1005; returning 5 from 1000 matches and sets it back to 1000.
int NxReplicatorSwitch::UngetSurrs(NxObjId& first, i16 count) {
  if (count < 1) return 0;
  NxObjId end = first;
  end += count;
  if (end == nextSurr_) {
    reservedSurrs_ = static_cast<i16>(reservedSurrs_ + count);
    nextSurr_ = first;
    // A null id tells the caller that the range was taken back. If later ids have gone out since,
    // first is left alone, the range stays used and the result is still 0.
    first.SetNull();
  }
  return 0;
}
