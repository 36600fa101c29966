// The transaction resource: construction and destruction, its settings,
// model, stamps, seal and checks, the collect lists and buffer
// registration.
#include <new>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/trans/txn_settings.h"

// Keeps the state a transaction carries while it works: default lock and watch specs, a model of
// flag bits, stamps and a seal, an access mode, and tables for buffers, collect lists and object
// descriptors. Setters store values that later queries combine with the base and its admin, so an
// answer can change when the base's mode or the model's flags change. Nearly all helper objects
// are owned through raw pointers and deleted in the destructor, while owner_ and base_ are only
// referred to. A resource built without a base still works, because methods test base_ first or
// rely on a check that did.
NxTransactionResource::NxTransactionResource() : base_(nullptr), ownSerial_(NxNextTransactionSerial()) {}

// A constructor cannot return an error, so a failed allocation just leaves its member null and
// later users test for that. With a null base only the refresh set and the extents table are made.
NxTransactionResource::NxTransactionResource(NxBase* base, NxObjectSpace* space)
    : base_(base), ownSerial_(NxNextTransactionSerial()) {
  responsible_ = 1;
  refreshSet_ = new (std::nothrow) NxUniqueRefs();
  extents_ = new (std::nothrow) NxAllSetHashTable();
  if (base_ == nullptr) return;
  NxExcMgr* own = base_->GetThisExcMgr();
  // The resource gets an exception manager of its own, copied from the current one if there is
  // one, because the destructor deletes excMgr_.
  excMgr_ = own != nullptr ? new (std::nothrow) NxExcMgr(*own) : new (std::nothrow) NxExcMgr(base_);
  openAccessMode_ = base_->GetOpenMode();
  objectSpace_ = space != nullptr ? space : new (std::nothrow) NxObjectSpace();
  // Taken for a passed-in space and a new one alike. The destructor answers with Forget() and
  // never deletes the space directly, so the two calls must stay paired.
  if (objectSpace_ != nullptr) (void)objectSpace_->Remember();
  if (base_->GetCommMode() == NxCM_CLIENT) (void)MakeCollectListTable();
  NxThreadMgr* manager = base_->GetThreadMgr();
  if (base_->GetCommMode() == NxCM_SERVER && base_->IsDictionary() == 0 && manager != nullptr &&
      manager->HasLessExclusiveCommit()) {
    exclusiveCommitCS_ = NxCritSect::Make("RWT_Exclusive");
  }
}

// nextLevel_ goes first, while this resource's own members are all still in place. The owner is
// told before the tables are freed.
NxTransactionResource::~NxTransactionResource() {
  delete nextLevel_;
  nextLevel_ = nullptr;
  delete lockSpec_;
  delete watchSpec_;
  lockSpec_ = nullptr;
  watchSpec_ = nullptr;
  if (owner_ != nullptr) {
    (void)owner_->DeregisterResource(this, 0, 0);  // the resource goes whatever it answers
    owner_ = nullptr;
  }
  // Handles that still name this resource must read null from now on.
  if (GetTransResListItem() != nullptr && pNIXO != nullptr) {
    (void)pNIXO->RemoveTransRes(this, 1);
  }
  delete objDescList_;
  delete implicitLock_;
  delete implicitWatch_;
  delete buffers_;
  buffers_ = nullptr;
  if (objectSpace_ != nullptr) (void)objectSpace_->Forget();
  objectSpace_ = nullptr;
  FreeLevelCounters();
  delete model_;
  model_ = nullptr;
  delete refreshSet_;
  refreshSet_ = nullptr;
  delete excMgr_;
  excMgr_ = nullptr;
  level_ = -1;
  delete extents_;
  extents_ = nullptr;
  delete collectLists_;
  collectLists_ = nullptr;
  delete currentSurrs_;
  currentSurrs_ = nullptr;
  delete readConsistent_;
  readConsistent_ = nullptr;
  delete exclusiveCommitCS_;
  exclusiveCommitCS_ = nullptr;
  if (internalTxnShared_ != 1) ClearInternalTransaction();  // not a level's borrowed one
  internalTxn_ = nullptr;
}

NxTransactionResource* NxTransactionResource::cast2NxTransactionResource() { return this; }
void* NxTransactionResource::GetUpdateCache() { return nullptr; }
// The owner's serial wins as soon as an owner is attached, so the value may differ from the one
// read earlier, which was drawn at construction.
u64 NxTransactionResource::GetTransactionSerial() const {
  return owner_ != nullptr ? owner_->GetSerial() : ownSerial_;
}

void* NxTransactionResource::GetTransIndexServices() { return nullptr; }
int NxTransactionResource::RegisterIndexService(NxIndexService*) { return 0; }
int NxTransactionResource::DeregisterIndexService(NxIndexService*) { return 0; }

// Takes ownership of the manager. Without the equality test, setting the current manager again
// would delete it and then keep the dangling pointer.
void NxTransactionResource::SetExcMgr(NxExcMgr* manager) {
  if (manager == excMgr_) return;
  delete excMgr_;
  excMgr_ = manager;
}

// Created on first use, and null if memory runs out.
NxUniqueRefs* NxTransactionResource::CurrentSurrs() {
  if (currentSurrs_ == nullptr) currentSurrs_ = new (std::nothrow) NxUniqueRefs();
  return currentSurrs_;
}

// Moves the model and buffers to the target and nulls them here, so that only one destructor
// deletes them. The owner is copied, not moved, so both resources name it afterwards; responsible_
// = 0 then keeps this one from cleaning up on its behalf.
void NxTransactionResource::_TransferPropertiesTo(NxTransactionResource* target) {
  if (target == nullptr || target == this) return;
  target->accessPatternId_ = accessPatternId_;
  target->owner_ = owner_;
  target->serverTransaction_ = serverTransaction_;
  if (target->model_ != model_) delete target->model_;
  target->model_ = model_;
  model_ = nullptr;
  if (target->buffers_ != buffers_) delete target->buffers_;
  target->buffers_ = buffers_;
  // The buffer collection refers back to its resource, so it must be pointed at the new one before
  // this one goes away.
  if (buffers_ != nullptr) buffers_->SetResource(target);
  buffers_ = nullptr;
  target->apCacheSize_ = apCacheSize_;
  target->apSwapOutCount_ = apSwapOutCount_;
  // The extents tables are swapped rather than moved: the target's old table ends up here and is
  // freed by this destructor.
  NxAllSetHashTable* extents = target->extents_;
  target->extents_ = extents_;
  extents_ = extents;
  responsible_ = 0;
}

// ---------------------------------------------------------------------------
// Settings

int NxTransactionResource::SetRefreshOnAbort(unsigned short on) {
  // A level above 0 counts as a running transaction, during which this setting and the checkpoint
  // count are frozen.
  if (level_ > 0) return ERR_NX_TRANSACTION_RUNNING;
  refreshOnAbort_ = on;
  return 0;
}

int NxTransactionResource::SetCheckPoint(unsigned short count) {
  if (level_ > 0) return ERR_NX_TRANSACTION_RUNNING;
  checkPoint_ = count;
  return 0;
}

// Stores a copy, so the caller keeps its own object. Null removes the default.
int NxTransactionResource::SetLockSpec(const NxLockSpec* lock) {
  delete lockSpec_;
  lockSpec_ = lock != nullptr ? new (std::nothrow) NxLockSpec(*lock) : nullptr;
  return lock != nullptr && lockSpec_ == nullptr ? ERR_NX_MEMORY : 0;
}

int NxTransactionResource::SetWatchSpec(const NxWatchSpec* watch) {
  delete watchSpec_;
  watchSpec_ = watch != nullptr ? new (std::nothrow) NxWatchSpec(*watch) : nullptr;
  return watch != nullptr && watchSpec_ == nullptr ? ERR_NX_MEMORY : 0;
}

// NxNIL_LOCKSPEC means explicitly no lock and is compared before anything is dereferenced, while
// null means use the default. A caller's spec with mode NxLK_NONE also gives null; it does not
// fall back to the default.
const NxLockSpec* NxTransactionResource::EvalLock(const NxLockSpec* lock) const {
  if (lock == NxNIL_LOCKSPEC) return nullptr;
  const NxLockSpec* chosen = lock != nullptr ? lock : lockSpec_;
  return chosen != nullptr && chosen->mode != NxLK_NONE ? chosen : nullptr;
}

const NxWatchSpec* NxTransactionResource::EvalWatch(const NxWatchSpec* watch) const {
  if (watch == NxNIL_WATCHSPEC) return nullptr;
  const NxWatchSpec* chosen = watch != nullptr ? watch : watchSpec_;
  return chosen != nullptr && chosen->mode != NxWATCH_NONE ? chosen : nullptr;
}

// An open batch can be neither enabled again nor disabled: both calls return -1 and leave the mode
// alone.
int NxTransactionResource::EnableBatchMode() {
  if (batchMode_ == NxTR_BATCH_OPEN) return -1;
  batchMode_ = NxTR_BATCH_ENABLED;
  return 0;
}

int NxTransactionResource::DisableBatchMode() {
  if (batchMode_ == NxTR_BATCH_OPEN) return -1;
  batchMode_ = NxTR_BATCH_OFF;
  return 0;
}

int NxTransactionResource::ActivateAccessPattern(const NxString& name) {
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  return admin != nullptr ? admin->ActivateAccessPattern(this, name) : 0;
}

void NxTransactionResource::SetAccessPatternBufferCache(int size, int percentage) {
  // Other negative sizes, such as -1, keep the current size, so a caller can change the percentage
  // alone. A size of -2 is stored but leaves the swap-out count as it was.
  if (size == -2 || size >= 0) apCacheSize_ = size;
  if (apCacheSize_ > 0) {
    // Computed in 64 bits because size times percentage can exceed 32. Size 200 at 25 percent
    // gives 50; size 3 at 10 percent gives 0, which is raised to 1 so that a swap-out always frees
    // something.
    const long long count = static_cast<long long>(apCacheSize_) * percentage / 100;
    apSwapOutCount_ = count < 1 ? 1 : (count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(count));
  }
}

void NxTransactionResource::SetOpenAccessMode(u16 mode) {
  openAccessMode_ = mode;
  // Only the exclusive writer mode is passed on to the base, where MayLock() of other resources on
  // that base will see it.
  if (mode == NxOPEN_EXCLUSIVE_WRITER && base_ != nullptr) base_->SetOpenMode(mode);
}

// ---------------------------------------------------------------------------
// The model

int NxTransactionResource::SetODMG_Properties(NxODMG_ModellSpec& spec) {
  // Built before the old model is deleted, so running out of memory leaves the old one in force.
  NxTransactionModelDesc* made = new (std::nothrow) NxTransactionModelDesc(spec, owner_);
  if (made == nullptr) return ERR_NX_MEMORY;
  delete model_;
  model_ = made;
  return 0;
}

// Bits are set first and cleared second, so a bit in both arguments ends up off: on an existing
// model, set 6 with clear 2 turns 4 on and 2 off. Clearing without a model does nothing and
// creates none.
int NxTransactionResource::ModifyModelDesc(u32 set, u32 clear) {
  if (set != 0) {
    if (model_ == nullptr) {
      model_ = new (std::nothrow) NxTransactionModelDesc(set);
      if (model_ == nullptr) return ERR_NX_MEMORY;
    } else {
      model_->flags |= set;
    }
  }
  if (clear != 0 && model_ != nullptr) model_->flags &= ~clear;
  return 0;
}

// While the login bit is on, IsAuthorizationEnabled() answers 0, so the login itself is not
// subject to authorization. postLogIn() must follow to switch the checks back on.
void NxTransactionResource::preLogIn() { (void)ModifyModelDesc(NX_TXN_PROPS_LOGIN, 0); }

void NxTransactionResource::postLogIn() { (void)ModifyModelDesc(0, NX_TXN_PROPS_LOGIN); }

u32 NxTransactionResource::GetSave4Recconnect() const {
  // A nonzero configured value replaces the model's bits entirely; the two are not merged.
  const u32 configured = nx_trans::SaveForReconnectBits();
  if (configured != 0) return configured;
  return model_ != nullptr ? (model_->flags & NX_TXN_PROPS_RC_SAVE_MASK) : 0;
}

// ---------------------------------------------------------------------------
// Stamps and seal

void NxTransactionResource::SetTransactionStamp() {
  // Each stamp is fetched only if the model asks for it. One not asked for keeps its value, and
  // the getters report -1 as no stamp available.
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  if (admin == nullptr || model_ == nullptr) return;
  if (model_->Has(NX_TXN_PROPS_START_STAMP)) startStamp_ = admin->GetTransactionStartStamp();
  if (model_->Has(NX_TXN_PROPS_TIME_STAMP_MS)) timeStamp_ = admin->GetTransactionTimeStamp();
}

int NxTransactionResource::GetStartStamp(NxInt64& stamp) const {
  if (startStamp_ == NxInt64(-1)) return ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE;
  stamp = startStamp_;
  return 0;
}

int NxTransactionResource::GetTimeStamp(NxInt64& stamp) const {
  if (timeStamp_ == NxInt64(-1)) return ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE;
  stamp = timeStamp_;
  return 0;
}

// The seal is requested when first needed and then kept, so later calls return the same one. A
// failed request leaves seal_ untouched, and the next call tries again.
int NxTransactionResource::GetTransactionSeal(NxSeal& seal) {
  if (!IsTransactionSealSet()) {
    NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
    if (manager == nullptr) return ERR_NX_NO_DATABASE;
    NxSeal fresh;
    const int rc = manager->GetNewSeal(fresh);
    if (rc < 0) return rc;
    seal_ = fresh;
  }
  seal = seal_;
  return 0;
}

// ---------------------------------------------------------------------------
// Checks

u16 NxTransactionResource::MayModify() const {
  return (openAccessMode_ & NxOPEN_WRITER_MASK) != 0 ? 1 : 0;
}

u16 NxTransactionResource::MayReplicate() const {
  return (marks_ & NxTR_MARK_NO_REPLICATION) == 0 ? 1 : 0;
}

u16 NxTransactionResource::MayAssign() const { return MayLock(); }

// Refuses only when the base is open for an exclusive writer and this resource is not that writer.
u16 NxTransactionResource::MayLock() const {
  if (base_ == nullptr || base_->GetOpenMode() != NxOPEN_EXCLUSIVE_WRITER) return 1;
  return openAccessMode_ == NxOPEN_EXCLUSIVE_WRITER ? 1 : 0;
}

u16 NxTransactionResource::IsAuthorizationEnabled() const {
  if (model_ != nullptr && model_->Has(NX_TXN_PROPS_LOGIN)) return 0;
  // Although the method is const, this branch changes the model through its pointer. All three
  // flags are required, and the login bit then stays on, so later calls stop at the first test
  // until postLogIn() or ModifyModelDesc() clears it.
  if (openAccessMode_ == NxOPEN_EXCLUSIVE_WRITER && model_ != nullptr &&
      model_->HasAll(NX_TXN_PROPS_SERVER_INTERNAL | NX_TXN_PROPS_NO_SHADOW |
                     NX_TXN_PROPS_NO_IMPLICIT_NESTING)) {
    // An exclusive server tool's own transaction: its login is under way.
    model_->flags |= NX_TXN_PROPS_LOGIN;
    return 0;
  }
  if ((marks_ & (NxTR_MARK_NO_AUTHORIZATION | NxTR_MARK_REPAIR)) != 0) return 0;
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  return admin != nullptr ? admin->AuthorizationEnabled() : 0;
}

// ---------------------------------------------------------------------------
// Collect lists and buffers

NxCollectList* NxTransactionResource::GetCollectList(NxTLS* tls, unsigned short create) {
  return collectLists_ != nullptr ? collectLists_->GetCollectList(tls, create) : nullptr;
}

void NxTransactionResource::UngetCollectList(NxCollectList* list) {
  if (collectLists_ != nullptr) collectLists_->UngetCollectList(list);
}

int NxTransactionResource::MakeCollectListTable() {
  if (collectLists_ != nullptr) return 0;
  collectLists_ = new (std::nothrow) NxCollectListTable(this);
  return collectLists_ != nullptr ? 0 : ERR_NX_MEMORY;
}

// Turns relative levels into absolute ones: -1 is the current level and -2 the one below. At level
// 3 they give 3 and 2, while 1 stays 1. At level 0 there is nothing below, and -2 is passed
// through unchanged.
int NxTransactionResource::BufferLevel(int level) const {
  if (level == -1) return level_;
  if (level == -2 && level_ > 0) return level_ - 1;
  return level;
}

NxBufInfo* NxTransactionResource::RegisterBuffer(NxObjId& id, unsigned short& found, unsigned size,
                                                 unsigned short mode, int level) {
  // Reset first, so the caller never reads a stale value when there is no buffer collection.
  found = 0;
  if (buffers_ == nullptr) return nullptr;
  return buffers_->Register(id, BufferLevel(level), found, size, mode);
}

void NxTransactionResource::ReleaseBuffer(NxBufInfo* info) {
  if (info != nullptr && buffers_ != nullptr) buffers_->Release(info);
}

// ---------------------------------------------------------------------------
// Object descriptors and the object-level registry

namespace {

constexpr u32 kObjDescListEntries = 1024;

}  // namespace

u16 NxTransactionResource::GetCurrentClientNumber() const {
  if (IsAuthorizationEnabled() == 0) return NxLK_NO_CLIENT;
  short id = 0;
  // No null checks are needed here: IsAuthorizationEnabled() answers nonzero only after it has
  // found both base_ and its admin.
  if (base_->GetAdmin()->GetCurrentUser(id) != 0) return NxLK_NO_CLIENT;  // nobody logged in
  return static_cast<u16>(id);
}

int NxTransactionResource::MakeObjDescList() {
  if (objDescList_ != nullptr) return 0;
  objDescList_ = new (std::nothrow) NxObjDescListTrans(kObjDescListEntries);
  return objDescList_ != nullptr ? 0 : ERR_NX_MEMORY;
}

// Without a descriptor list, registering is a successful no-op, so callers need not know whether
// MakeObjDescList() has run.
int NxTransactionResource::RegisterObjDesc(NxObjDesc* desc) {
  if (objDescList_ == nullptr || desc == nullptr) return 0;
  NxMTObjGuard lock(objDescList_);
  return objDescList_->FindOrCreateInfo(desc->ref, desc, nullptr, nullptr);
}

int NxTransactionResource::UnregisterObjDesc(NxObjDesc* desc) {
  if (objDescList_ == nullptr) return 0;
  NxMTObjGuard lock(objDescList_);
  return objDescList_->RemoveInfo(desc);
}

// With a descriptor list, the walk covers what was registered through this resource; without one,
// the object manager cleans by owner instead.
int NxTransactionResource::ClearObjMgr(const NxBase* base) {
  // A resource that handed its properties to a successor shares the
  // owner with it: cleaning here would drop the successor's registrations.
  if (responsible_ == 0) return 0;
  NxObjMgr* manager = base != nullptr ? base->GetObjMgr() : nullptr;
  if (manager == nullptr) return 0;
  if (objDescList_ == nullptr) return manager->Clean(owner_);
  // The transaction is ending: nothing registers through this resource
  // any more, and the walk itself takes descriptors off the table.
  return objDescList_->DeleteClient(manager, this);
}

// Reads the set directly instead of calling CurrentSurrs(), so a mere question never allocates
// one.
bool NxTransactionResource::IsCurrentSurr(const NxRef& ref) const {
  return currentSurrs_ != nullptr && currentSurrs_->Contains(ref) != 0;
}

// Both copies are made before either old descriptor is deleted, so a failure changes nothing; if
// the second copy fails, the first is freed. A null argument clears its descriptor.
int NxTransactionResource::SetImplicitLockWatch(const NxLockDesc* lock, const NxWatchDesc* watch) {
  NxLockDesc* newLock = nullptr;
  NxWatchDesc* newWatch = nullptr;
  if (lock != nullptr && (newLock = new (std::nothrow) NxLockDesc(*lock)) == nullptr) {
    return ERR_NX_MEMORY;
  }
  if (watch != nullptr && (newWatch = new (std::nothrow) NxWatchDesc(*watch)) == nullptr) {
    delete newLock;
    return ERR_NX_MEMORY;
  }
  delete implicitLock_;
  delete implicitWatch_;
  implicitLock_ = newLock;
  implicitWatch_ = newWatch;
  // The copy arrives with the caller's owner and is rebound to this resource's owner as it stands
  // now; a later change of owner_ is not carried over here.
  if (implicitLock_ != nullptr) implicitLock_->owner = owner_;
  if (implicitWatch_ != nullptr) implicitWatch_->owner = owner_;
  return 0;
}
