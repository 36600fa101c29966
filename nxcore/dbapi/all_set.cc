// The class extent: construction and destruction, association with the
// class's bucket, positioning with the client's read-ahead cache, reads,
// counts and the refused element operations.
#include "inc/nxallset.h"

#include <algorithm>
#include <atomic>

#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxlock.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxposition.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/dbapi/all_set_frame.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nx_lock_watch_args.h"
#include "storage/block_cache.h"
#include "storage/read_place.h"

using nxdbapi::AllSetFrame;
using nxdbapi::CurrentTransactionScope;
using nxdbapi::InEffect;

namespace {

// Cache slot flags: the slot's object holds the default lock the
// read-ahead took for it; a default watch is registered for it.
constexpr u8 kSlotLocked = 0x1;
constexpr u8 kSlotWatched = 0x2;

// The largest read-ahead: the cache count is a short.
constexpr int kMaxReadAhead = 32767;

bool SameLock(const NxLockSpec* a, const NxLockSpec* b) {
  return a == b || (a != nullptr && b != nullptr && a->mode == b->mode && a->depth == b->depth);
}
bool SameWatch(const NxWatchSpec* a, const NxWatchSpec* b) {
  return a == b || (a != nullptr && b != nullptr && a->mode == b->mode && a->depth == b->depth);
}

}  // namespace

// The run of a walk: what the last step handed back of the steps after it.
struct NxAllSet::WalkRun {
  static constexpr u16 kRoom = 64;  // a duplicate node's references, a leaf's kept keys
  NxRef refs[kRoom];  // the run's references, read from its entries at the count; up to count
  u16 count = 0;   // references held
  u16 taken = 0;   // of them answered, in order
  int ahead = 0;   // what the service counted ahead of the cursor
  int delta = 0;   // the step they answer
  NxSortOp order = NxSORT_FORWARD;
  // What the run stands by between steps without asking the service: its
  // word at the value of the count (null: the service is asked at every
  // step), and the reading resource as it was then.
  const std::atomic<u64>* guard = nullptr;
  u64 guardValue = 0;
  const NxTransactionResource* resource = nullptr;
  u64 serial = 0;
  i32 level = 0;
  u32 modelFlags = 0;
  u16 shadow = 0;
  // Whether the step (delta, mode, order) comes right after the whole
  // run the service counted, every step of it taken.
  bool TakenInFull(int step, NxSeekMode mode, NxSortOp sort) const {
    return count > 0 && taken == count && count == ahead && mode == NxCURRENT && step == delta && sort == order;
  }
  // After counts that came up empty: the steps still to make without a
  // count, and the length of the last such stretch.
  static constexpr u16 kMostSkips = 16;
  u16 skips = 0;
  u16 stretch = 0;
  // The loads of a run's rows wait on cache misses more than they compute:
  // each row's descriptor, its record's place in the block cache and the
  // record's bytes lie anywhere in memory, as the rows come in key order.
  // The run knows the rows to come, so a step asks for what their loads
  // read first, in two steps as the second reads what the first fetched:
  // kFarAhead rows ahead the descriptor table's bucket and the block
  // cache's slot of the record's page (no lock, nothing read), kNearAhead
  // rows ahead the descriptor the bucket lists and the record's bytes in
  // its page (each under its table's lock). Only hints: a guess gone wrong
  // (a record moved, a descriptor gone, a page dropped) changes nothing
  // but a wasted fetch. A row costs a microsecond or two: one row ahead is
  // time enough for a fetch from memory.
  //
  // A walk that loads nothing (references alone) would pay the asking for
  // nothing, some hundred instructions and two locks a row. Whether the
  // caller loads its rows is seen on its own thread, with no lock: the
  // block cache counts the reads each thread asks of it, and a step asks
  // ahead only when the caller's thread read since the step before (or,
  // for a run's first rows, when the last step saw it read). The walk
  // and the caller run on one thread, and nothing a step does in between
  // reads stored bytes: the count moves by the caller's loads alone.
  static constexpr u16 kFarAhead = 3;
  static constexpr u16 kNearAhead = 1;
  // Taken at the count; used only while the run stands, so while the
  // base and its files are open.
  const ZIRO* records = nullptr;  // the database's data file
  NxObjMgr* registry = nullptr;   // the base's descriptors
  // Where the data file's records lie in the block cache, copied once a
  // run from the file (whose layers a call for each row would go
  // through), at the run's first asking: a copy gone stale within the run
  // only asks for wrong places.
  BlkReadPlace place;
  bool placed = false;  // whether the copy was taken for this run
  u64 reads = 0;         // the thread's block cache reads at the last step or count
  bool loading = true;   // whether the caller read a record before the last step
  // Takes the thread's reads since the last step or count: whether the
  // caller loaded the row handed out before.
  bool NoteLoads() {
    const u64 now = sec::BlockCacheThreadReads();
    loading = now != reads;
    reads = now;
    return loading;
  }
  const BlkReadPlace& Place() {
    if (!placed) {
      placed = true;
      if (records == nullptr || !records->RecordReadPlace(place)) place = BlkReadPlace();
    }
    return place;
  }
  void PrefetchFar(u16 at) {
    if (at >= count) return;
    if (registry != nullptr) registry->PrefetchDescriptor(refs[at]);
    if (refs[at].oid.B > 1) Place().PrefetchSlot(refs[at].oid.B);
  }
  void PrefetchNear(u16 at) {
    if (at >= count) return;
    if (refs[at].oid.B > 1) Place().PrefetchBytes(refs[at].oid.B);
    if (registry != nullptr) registry->PrefetchDescriptorLines(refs[at]);
  }
};

NxAllSet::NxAllSet(NxBase* base, NxTransaction* transaction)
    : NxObjectSet(NxINDIRECT, NxALLSET, base, 0, transaction) {
  // The extent lives in the transaction's resource for its base.
  if (base == nullptr || GetTransactionResource() != nullptr) return;
  NxTransactionResource* resource = transaction != nullptr ? transaction->GetResource(base)
                                                            : base->CurrentTransactionResource();
  if (resource != nullptr) (void)_Assign(resource);
}

NxAllSet::~NxAllSet() {
  NxBase* base = GetBase();
  NxTransactionResource* resource = GetTransactionResource();
  NxTransaction* previous = nullptr;
  NxTransaction* own = GetTransaction();
  const bool switched = base != nullptr && own != nullptr && base->CurrentTransaction() != own;
  if (switched) previous = base->SetCurrentTransaction(own);
  const bool open = base != nullptr && base->GetState() == NxOPENED && bucket_ != nullptr;
  if (open && (lockMask != 0 || watchMask != 0)) {
    ShareExclusiveChecker mutex("NxAllSet::~NxAllSet", base, resource, 0, 0);
    ReleaseExtentLocks();
    ForceForgetCallback();
  }
  requestedReadAhead_ = 0;
  CacheInstall(0);
  if (open) DropCursor();
  if (resource != nullptr) (void)resource->RemoveAllSet(this);
  delete reconnect_;
  if (switched) (void)base->SetCurrentTransaction(previous);
}

// ---- Helpers ----------------------------------------------------------------

bool NxAllSet::IsClient() const {
  return GetBase() != nullptr && GetBase()->GetCommMode() == NxCM_CLIENT;
}

NxMgr* NxAllSet::Manager() const { return GetBase() != nullptr ? GetBase()->GetNxMgr() : nullptr; }

NxWatchSpec NxAllSet::OwnWatch(const NxWatchSpec& watch, const NxCallbackBase* owner) {
  NxWatchSpec copy = watch;
  if (copy.originid.IsInvalidOriginId()) (void)owner->GetID(copy.originid);
  if (!copy.target.IsSet()) copy.target.Set(const_cast<NxCallbackBase*>(owner));
  return copy;
}

void NxAllSet::DropCursor() {
  // The run goes with its cursor.
  if (run_ != nullptr) run_->count = run_->taken = 0;
  if (cursor_ != nullptr && bucket_ != nullptr) (void)bucket_->DeletePositionSpec(cursor_);
  cursor_ = nullptr;
}

// ---- The run of a walk -------------------------------------------------------

NxLocalBucket* NxAllSet::RunBucket() const {
  NxLocalBucketCru* local = cursor_ != nullptr ? cursor_->cast2NxLocalBucketCru() : nullptr;
  if (local == nullptr || local->bucket == nullptr || static_cast<NxBucket*>(local->bucket) != bucket_) {
    return nullptr;
  }
  return local->bucket;
}

void NxAllSet::TakeRunGuard(NxLocalBucket* local) {
  run_->guard = nullptr;
  NxTransactionResource* resource = GetBase()->CurrentTransactionResource();
  if (resource == nullptr) return;
  run_->guard = local->RunGuard(cursor_, run_->guardValue);
  run_->resource = resource;
  run_->serial = resource->GetTransactionSerial();
  run_->level = resource->GetLevel();
  run_->modelFlags = resource->GetModelFlags();
  run_->shadow = resource->IsShadow();
}

bool NxAllSet::RunGuardStands() const {
  if (run_->guard == nullptr || run_->guard->load(std::memory_order_acquire) != run_->guardValue) return false;
  const NxTransactionResource* resource = GetBase()->CurrentTransactionResource();
  return resource == run_->resource && resource->GetLevel() == run_->level &&
         resource->GetTransactionSerial() == run_->serial && resource->GetModelFlags() == run_->modelFlags &&
         resource->IsShadow() == run_->shadow;
}

bool NxAllSet::TakeFromRun(int delta, NxSeekMode mode, NxRef& reached) {
  if (run_ == nullptr || run_->taken >= run_->count || mode != NxCURRENT || delta != run_->delta ||
      sortOp_ != run_->order) {
    return false;
  }
  // The run stands while the service counts the same data ahead of the
  // cursor, which has not moved since: each step it answers is the one
  // the cursor's own step would take now. While the service's word and
  // the reading resource stand as they were at the count, so does the
  // count; otherwise the service counts again.
  const bool loading = run_->NoteLoads();
  if (!RunGuardStands()) {
    NxLocalBucket* local = RunBucket();
    if (local == nullptr || local->RunAhead(cursor_, run_->delta, run_->order, nullptr, 0) != run_->ahead) {
      return false;
    }
    TakeRunGuard(local);
    // The count's own reads of index nodes are not the caller's.
    run_->reads = sec::BlockCacheThreadReads();
  }
  reached = run_->refs[run_->taken];
  if (loading) {
    run_->PrefetchNear(static_cast<u16>(run_->taken + WalkRun::kNearAhead));
    run_->PrefetchFar(static_cast<u16>(run_->taken + WalkRun::kFarAhead));
  }
  ++run_->taken;
  return true;
}

void NxAllSet::KeepRun(int delta) {
  NxLocalBucket* local = RunBucket();
  if (local == nullptr) return;
  if (run_ == nullptr) run_ = std::make_unique<WalkRun>();
  // A count costs about what a step does, and keys of one datum each (a
  // member index of nearly unique keys) have no run at all: after a count
  // that came up empty the next steps count none, each such stretch twice
  // as long as the one before, up to kMostSkips steps, until a count finds
  // a run. Steps without a run are the cursor's own, so only the cost
  // changes. REQUIRES: the run is empty (the step settled it).
  if (run_->skips > 0) {
    --run_->skips;
    return;
  }
  u8 stored[WalkRun::kRoom * NxLocalBucket::kRunStride];
  const int ahead = local->RunAhead(cursor_, delta, sortOp_, stored, WalkRun::kRoom);
  const u16 held = static_cast<u16>(std::min<int>(ahead, WalkRun::kRoom));
  // The references are read once for the whole run; the run ends before
  // an entry that cannot be handed over, whose step is the cursor's own.
  const u16 usable = NxLocalBucket::RefsOfRun(cursor_, stored, held, run_->refs);
  run_->ahead = ahead;
  run_->count = usable;
  run_->taken = 0;
  run_->delta = delta;
  run_->order = sortOp_;
  run_->records = nullptr;
  run_->registry = nullptr;
  run_->placed = false;
  if (usable > 0) {
    TakeRunGuard(local);
    run_->records = local->RecordFile();
    run_->registry = GetBase()->GetObjMgr();
    // The count's own reads of index nodes are not the caller's.
    run_->reads = sec::BlockCacheThreadReads();
    for (u16 at = 0; run_->loading && at < WalkRun::kFarAhead; ++at) run_->PrefetchFar(at);
  }
  if (ahead > 0) {
    run_->stretch = 0;
  } else {
    run_->stretch = run_->stretch == 0 ? 1 : std::min<u16>(WalkRun::kMostSkips, static_cast<u16>(run_->stretch * 2));
  }
  run_->skips = run_->stretch;
}

int NxAllSet::SettleRun() {
  if (run_ == nullptr || run_->count == 0) return 0;
  const int taken = run_->taken;
  run_->count = run_->taken = 0;
  if (taken == 0) return 0;
  NxLocalBucket* local = RunBucket();
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  return local->StepAlongRun(cursor_, run_->delta, run_->order, taken);
}

void NxAllSet::BeginCriticalSection() const { ownLock_.BeginLongCriticalSection(); }
void NxAllSet::EndCriticalSection() const { ownLock_.EndCriticalSection(); }

int NxAllSet::_Notify(NxObjectNote*) { return 0; }

const NxClassIdentifier& NxAllSet::GetDescIdentifier() const { return NxObject::ClassIdentifier; }

// ---- Association ------------------------------------------------------------

int NxAllSet::Associate(u16 makeCursor) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  // A client cursor whose server object was lost is made anew.
  if (cursor_ != nullptr && cursor_->cast2NxRemoteBucketCru() != nullptr &&
      cursor_->GetClRegId() == 0) {
    const int rc = ReConnectBucketCru();
    if (rc < 0) return rc;
  }
  if (bucket_ != nullptr && cursor_ != nullptr) return 0;
  NxTransactionResource* resource = GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (bucket_ == nullptr) {
    const int rc = resource->AddAllSet(this, 1);
    if (rc < 0) return rc;
  }
  if (base->GetState() != NxOPENED) return ERR_NX_NOT_OPENED;
  Section section(this);
  int rc = 0;
  if (bucket_ == nullptr) {
    NxMetaTypeHandle* handle = GetDescMetaTypeHandle();
    NxMgr* manager = Manager();
    if (handle == nullptr || handle == &_NxNoMetaTypeHandle) {
      NxClassDict* dict = base->GetDictionary();
      rc = dict != nullptr ? dict->GetLastBaseError(1) : 0;
      // Without a word from the dictionary the class is simply unknown.
      if (rc >= 0) rc = ERR_NX_NO_CLASSDESC;
    } else if (manager == nullptr) {
      rc = ERR_NX_NOT_ASSIGNED;
    } else {
      rc = manager->GetBucket(handle->GetDescId(), bucket_, 1);
      if (rc < 0) bucket_ = nullptr;
    }
  }
  if (rc >= 0 && makeCursor != 0 && bucket_ != nullptr && cursor_ == nullptr) {
    int error = 0;
    NxPositionSpec* spec = bucket_->CreatePositionSpec(resource, &error, index_);
    cursor_ = spec != nullptr ? spec->cast2NxBucketCru() : nullptr;
    if (cursor_ == nullptr) {
      if (spec != nullptr) (void)bucket_->DeletePositionSpec(spec);
      bucket_ = nullptr;
      rc = error < 0 ? error : base->GetLastBaseError(1);
      if (rc >= 0) rc = ERR_NX_NO_INDEX;
    }
  }
  if (rc == ERR_NXC_DISCONNECT) base->SetLastBaseError(rc);
  return rc < 0 ? rc : 0;
}

// ---- Positioning and the cache -----------------------------------------------

void NxAllSet::CursorMove(int pos, NxSeekMode& mode, int& delta, int& newStart) const {
  const bool installed = !cache_.empty();
  delta = pos;
  newStart = -1;
  if (cacheCount_ > 0) {
    // The cursor stands on the last filled slot.
    if (mode == NxCURRENT) {
      delta = pos + cacheIndex_ + 1 - cacheCount_;
      if (cacheStart_ >= 0) newStart = delta + cacheStart_ + cacheCount_;
      return;
    }
    if (mode == NxSTART && pos > 0 && cacheStart_ >= 0) {
      delta = pos - cacheStart_ + 1 - cacheCount_;
      mode = NxCURRENT;
      newStart = delta + cacheStart_ + cacheCount_;
      return;
    }
  } else if (mode == NxCURRENT) {
    delta = pos - cursorAhead_;
    return;
  }
  if (mode == NxSTART) newStart = installed ? pos + 1 : -1;
}

int NxAllSet::ServeFromCache(int pos, NxSeekMode mode, const NxLockSpec* lock,
                             const NxWatchSpec* watch, int& rc) {
  rc = 0;
  if (cacheCount_ <= 0) return 0;
  int slot = -1;
  if (mode == NxCURRENT) {
    slot = pos + cacheIndex_;
  } else if (mode == NxSTART && pos > 0 && cacheStart_ >= 0) {
    slot = pos - cacheStart_;
  } else {
    return 0;
  }
  if (slot < 0 || slot >= cacheCount_ || cache_[slot] == nullptr) return 0;
  NxObject* object = cache_[slot];
  cacheIndex_ = static_cast<short>(slot);
  const NxLockSpec* defaultLock = EvalLock(nullptr);
  const NxWatchSpec* defaultWatch = EvalWatch(nullptr);
  if (lock != nullptr) {
    if (lock == defaultLock) {
      // The lock the read-ahead took is the caller's now.
      cacheFlags_[slot] &= static_cast<u8>(~kSlotLocked);
    } else {
      rc = object->Lock(lock, NxNIL_WATCHSPEC);
    }
  }
  if (rc >= 0 && watch != nullptr) {
    if (watch == defaultWatch) {
      cacheFlags_[slot] &= static_cast<u8>(~kSlotWatched);
    } else {
      const int w = object->Watch(watch);
      if (w != 0) rc = w;
    }
  }
  if (rc < 0) return 1;
  (void)object->GetRef(current_);
  return 1;
}

int NxAllSet::FillCache(const NxRef* refs, short delivered, int newStart,
                        const NxLockSpec* defaultLock, const NxWatchSpec* defaultWatch) {
  NxMgr* manager = Manager();
  NxTransactionResource* resource = GetTransactionResource();
  int rc = 0;
  short filled = 0;
  for (short i = 1; i < delivered && i - 1 < static_cast<short>(cache_.size()); ++i) {
    NxRef ref = refs[i];
    if (!ref.IsValid()) continue;
    const int slot = i - 1;
    NxObject* object = nullptr;
    rc = manager != nullptr ? manager->Get(&object, ref, GetBase(), NxNIL_LOCKSPEC,
                                           NxNIL_WATCHSPEC, nullptr, resource, 0)
                            : ERR_NX_NOT_ASSIGNED;
    filled = static_cast<short>(i);
    if (rc < 0 || object == nullptr) continue;
    cache_[slot] = object;
    cacheFlags_[slot] = 0;
    // The server took the default lock for the following elements.
    if (defaultLock != nullptr) cacheFlags_[slot] |= kSlotLocked;
    if (defaultWatch != nullptr) {
      const NxWatchSpec copy = OwnWatch(*defaultWatch, object);
      rc = manager->RegisterWatch(&copy, resource);
      if (rc >= 0) cacheFlags_[slot] |= kSlotWatched;
    }
  }
  cacheCount_ = filled > 0 ? static_cast<short>(delivered - 1) : 0;
  cacheIndex_ = -1;
  cacheStart_ = newStart;
  return rc;
}

int NxAllSet::_Seek(int pos, NxSeekMode mode, u16 fetch, const NxLockSpec* lock,
                    const NxWatchSpec* watch) {
  Section section(this);
  bool fromCache = false;
  return Position(pos, mode, fetch, lock, watch, fromCache);
}

int NxAllSet::Position(int pos, NxSeekMode mode, u16 fetch, const NxLockSpec* lock,
                       const NxWatchSpec* watch, bool& fromCache) {
  fromCache = false;
  if (bucket_ == nullptr || cursor_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = 0;
  // Without a filled window (every step of a local walk) the cache has
  // nothing to serve.
  if (cacheCount_ > 0 && ServeFromCache(pos, mode, lock, watch, rc) != 0) {
    fromCache = true;
    return rc;
  }

  const NxSeekMode callerMode = mode;
  int delta = 0;
  int newStart = -1;
  CursorMove(pos, mode, delta, newStart);
  if (fetch == 0) {
    // The section is held: an empty window (every step of a local walk)
    // needs no call.
    if (cacheCount_ > 0) CacheInvalidate();
    NxRef reached;
    if (TakeFromRun(delta, mode, reached)) {
      cursorAhead_ = 0;
      current_ = reached;
      return 0;
    }
    // A run counted in full and taken to its end stops where the kept
    // stretch does: the step past it needs no kept step.
    NxLocalBucket* pastRun =
        run_ != nullptr && run_->TakenInFull(delta, mode, sortOp_) ? RunBucket() : nullptr;
    rc = SettleRun();
    if (rc < 0) return rc;
    // A failed move keeps the cursor, and so the current element.
    rc = pastRun != nullptr ? pastRun->StepPastRun(cursor_, delta, reached, sortOp_)
                            : bucket_->SeekRd(cursor_, delta, mode, reached, nullptr, nullptr, 0, sortOp_);
    if (rc >= 0) {
      cursorAhead_ = 0;
      current_ = reached;
    }
    if (rc == 0 && mode == NxCURRENT && (delta == 1 || delta == -1)) KeepRun(delta);
    return rc;
  }
  rc = SettleRun();
  if (rc < 0) return rc;

  const NxLockSpec* defaultLock = EvalLock(nullptr);
  const NxWatchSpec* defaultWatch = EvalWatch(nullptr);
  const bool window = callerMode == NxSTART || (callerMode == NxCURRENT && pos >= 0);
  if (window && requestedReadAhead_ != 0 && requestedReadAhead_ != cache_.size()) {
    CacheInstall(requestedReadAhead_);
  }
  short number = window ? static_cast<short>(1 + cache_.size()) : 1;
  std::vector<NxRef> refs(static_cast<size_t>(number));
  // The old window goes before the new one is read; the cursor stays where
  // the old window left it until the read moves it.
  if (window) CacheInvalidate();
  {
    CSChecker managerSection("NxMgr::CS", NxCS_NX_MGR, GetBase());
    rc = bucket_->SeekGet(GetTransactionResource(), cursor_, delta, mode, sortOp_, number,
                          refs.data(), lock, watch, nullptr, defaultLock, defaultWatch);
  }
  if (rc == ERR_NXC_DISCONNECT) {
    GetBase()->SetLastBaseError(rc);
    return rc;
  }
  if (number <= 0) return rc;
  cursorAhead_ = 0;
  if (!window && rc >= 0) CacheInvalidate();
  current_ = refs[0];
  if (rc != 0 || callerMode == NxEND || number < 2) return rc;
  return FillCache(refs.data(), number, newStart, defaultLock, defaultWatch);
}

void NxAllSet::CacheInstall(u16 size) {
  Section section(this);
  CacheInvalidate();
  if (size == 0) {
    cache_.clear();
    cacheFlags_.clear();
    cacheStart_ = -1;
    cacheIndex_ = -1;
    return;
  }
  if (size != cache_.size()) {
    cache_.assign(size, nullptr);
    cacheFlags_.assign(size, 0);
  }
}

void NxAllSet::CacheInvalidate() {
  Section section(this);
  // Without a read-ahead window (every step of a local walk) there is
  // nothing to release, and no transaction to make current for it.
  if (cacheCount_ <= 0) return;
  NxBase* base = GetBase();
  CurrentTransactionScope current(base, GetTransaction());
  // The cursor stays on the last filled slot: relative moves start there.
  cursorAhead_ += cacheCount_ - 1 - cacheIndex_;
  NxTransactionResource* resource = GetTransactionResource();
  NxCollectList* collect = resource != nullptr ? resource->GetCollectList(nullptr, 1) : nullptr;
  if (collect != nullptr) (void)collect->StartCollect();
  const NxLockSpec* defaultLock = EvalLock(nullptr);
  const NxWatchSpec* defaultWatch = EvalWatch(nullptr);
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  for (int slot = cacheCount_ - 1; slot >= 0; --slot) {
    NxObject* object = cache_[slot];
    if (object == nullptr) continue;
    const u8 flags = cacheFlags_[slot];
    const bool lockHeld = defaultLock != nullptr && (flags & kSlotLocked) != 0;
    const bool watchHeld = defaultWatch != nullptr && (flags & kSlotWatched) != 0;
    if (admin != nullptr && (lockHeld || watchHeld)) {
      NxRef ref;
      (void)object->GetRef(ref);
      NxWatchSpec watch;
      if (watchHeld) watch = OwnWatch(*defaultWatch, object);
      // Releasing is best effort: the object goes from the cache anyway.
      (void)admin->UnlockWatch(ref, lockHeld ? defaultLock : nullptr,
                               watchHeld ? &watch : nullptr, collect);
    }
    cacheFlags_[slot] = 0;
    (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    cache_[slot] = nullptr;
  }
  if (collect != nullptr) (void)collect->EndCollect(1);
  cacheStart_ = -1;
  cacheIndex_ = -1;
  cacheCount_ = 0;
}

int NxAllSet::GetCachePos(const NxObject* object) const {
  for (size_t slot = 0; slot < cache_.size(); ++slot) {
    if (cache_[slot] != nullptr && cache_[slot] == object) return static_cast<int>(slot);
  }
  return -1;
}

int NxAllSet::SetReadAhead(u16 count) {
  if (count > kMaxReadAhead) return ERR_NX_ILLEGAL_PARAMETER;
  AllSetFrame frame(this, "NxAllSet::SetReadAhead");
  if (frame.rc < 0) return frame.rc;
  Section section(this);
  const bool wasOn = requestedReadAhead_ != 0 || !cache_.empty();
  requestedReadAhead_ = count;
  if (wasOn != (count != 0)) CacheInstall(count);
  readAhead = static_cast<u16>(cache_.size());
  return 0;
}

int NxAllSet::Seek(int pos, NxSeekMode mode) {
  AllSetFrame frame(this, "NxAllSet::Seek");
  if (frame.rc < 0) return frame.rc;
  return _Seek(pos, mode, 0, nullptr, nullptr);
}

// ---- Reads ------------------------------------------------------------------

int NxAllSet::baseGet(NxObject** out, int pos, NxSeekMode mode, const NxLockSpec* lock,
                      const NxWatchSpec* watch) {
  if (out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *out = nullptr;
  AllSetFrame frame(this, "NxAllSet::baseGet");
  if (frame.rc < 0) return frame.rc;
  lock = EvalLock(lock);
  watch = EvalWatch(watch);
  const bool client = IsClient();
  bool seeked = false;
  bool cached = false;
  int rc = 0;
  NxRef ref;
  {
    Section section(this);
    if (!(mode == NxCURRENT && pos == 0 && current_.IsValid())) {
      seeked = true;
      rc = client ? Position(pos, mode, 1, lock, watch, cached)
                  : Position(pos, mode, 0, nullptr, nullptr, cached);
      if (rc < 0) return rc;
    }
    ref = current_;
  }
  if (!ref.IsValid()) return rc != 0 ? rc : ERR_NX_RANGE;
  NxMgr* manager = Manager();
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  // On a client the server took the lock and watch with the positioning.
  const bool byServer = client && seeked;
  const NxLockSpec* loadLock = byServer || lock == nullptr ? NxNIL_LOCKSPEC : lock;
  const NxWatchSpec* loadWatch = byServer || watch == nullptr ? NxNIL_WATCHSPEC : watch;
  rc = manager->Get(out, ref, GetBase(), loadLock, loadWatch, nullptr, GetTransactionResource(), 0);
  if (rc < 0) return rc;
  if (byServer && !cached && watch != nullptr && *out != nullptr) {
    const NxWatchSpec copy = OwnWatch(*watch, *out);
    const int w = manager->RegisterWatch(&copy, GetTransactionResource());
    if (w < 0) rc = w;
  }
  return rc;
}

int NxAllSet::odGet(NxOnDemand& out, int pos, NxSeekMode mode, const NxLockSpec* lock,
                    const NxWatchSpec* watch) {
  AllSetFrame frame(this, "NxAllSet::odGet");
  if (frame.rc < 0) return frame.rc;
  NxExcept* except = GetBase()->GetExcept();
  if ((except != nullptr && except->ActionStarting() != 0) || NIXO_Service_hasStopped() != 0) {
    return ERR_NX_BREAK;
  }
  int rc = 0;
  NxRef ref;
  {
    // The frame above already holds what Seek's would take.
    Section section(this);
    bool fromCache = false;
    if (!(mode == NxCURRENT && pos == 0 && current_.IsValid())) rc = Position(pos, mode, 0, nullptr, nullptr, fromCache);
    ref = current_;
  }
  if (rc >= 0 && ref.IsValid()) {
    rc = out.SetReachedReference(GetTransactionResource(), ref);  // the frame holds the base's mutex
    lock = EvalLock(lock);
    watch = EvalWatch(watch);
    if (rc >= 0 && (lock != nullptr || watch != nullptr)) rc = out.Lock(lock, watch);
  } else if (rc >= 0) {
    rc = rc != 0 ? rc : ERR_NX_RANGE;
  }
  if ((except != nullptr && except->ActionTerminated() != 0) || NIXO_Service_hasStopped() != 0) {
    return ERR_NX_BREAK;
  }
  return rc;
}

int NxAllSet::Unget(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (object == nullptr) return 0;
  const bool nilLock = lock == NxNIL_LOCKSPEC;
  const bool nilWatch = watch == NxNIL_WATCHSPEC;
  lock = EvalLock(lock);
  watch = EvalWatch(watch);
  const NxLockSpec* defaultLock = EvalLock(nullptr);
  const NxWatchSpec* defaultWatch = EvalWatch(nullptr);
  bool cached = false;
  bool lockKept = false;
  bool watchKept = false;
  {
    Section section(this);
    cached = GetCachePos(object) >= 0;
  }
  if (cached) {
    // The cache takes the default lock and watch back instead of releasing
    // them.
    if (lock != nullptr && SameLock(lock, defaultLock)) {
      lock = nullptr;
      lockKept = true;
    }
    if (watch != nullptr && SameWatch(watch, defaultWatch)) {
      watch = nullptr;
      watchKept = true;
    }
  }
  // The object takes the base's locks: the extent's section is not held
  // meanwhile. The cache holds a link of its own, so the object stays.
  const int rc = object->Forget(nxspec::OrNil(lock),
                                nxspec::OrNil(watch));
  if (rc < 0 || !cached) return rc;
  Section section(this);
  const int slot = GetCachePos(object);
  if (slot < 0) return rc;
  if (!nilLock && defaultLock != nullptr && lockKept) cacheFlags_[slot] |= kSlotLocked;
  if (!nilWatch && defaultWatch != nullptr && watchKept) cacheFlags_[slot] |= kSlotWatched;
  return rc;
}

u32 NxAllSet::GetNum(int* error) const {
  int ignored = 0;
  int& err = error != nullptr ? *error : ignored;
  // Counting associates the extent on first use.
  auto* self = const_cast<NxAllSet*>(this);
  AllSetFrame frame(self, "NxAllSet::GetNum");
  if (frame.rc < 0) {
    const bool nothing = frame.rc == ERR_NX_NO_ACCESS || frame.rc == ERR_NX_NO_INDEX;
    err = nothing ? 0 : frame.rc;
    return nothing ? 0 : static_cast<u32>(-1);
  }
  Section section(this);
  if (cursor_->IsFilter() != 0) {
    err = 0;
    return static_cast<u32>(-1);
  }
  err = 0;
  const int count = bucket_->GetNum(GetTransactionResource(), &err, index_);
  return static_cast<u32>(count);
}

int NxAllSet::GetCurrentPos() const { return ERR_NX_NOT_IMPL; }

// ---- The refused element operations -----------------------------------------

int NxAllSet::Insert(NxObject*, int) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Append(NxObject*, int) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Put(NxObject*, int) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Insert(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Append(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Put(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Delete(int) { return ERR_NX_ILLEGAL_USE; }
int NxAllSet::Clear() { return ERR_NX_ILLEGAL_USE; }
