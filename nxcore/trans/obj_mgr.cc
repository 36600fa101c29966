// The object-level registry: its descriptor table, caches, pooled
// sections and the operations that run registrations, locks and watches
// under the right sections.
#include "nxcore/inc/nxobjmgr.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>

#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/storage/db_config.h"

namespace {

constexpr u32 kExpectedDescriptors = 2048;
constexpr u32 kDescriptorsPerBlock = 128;
constexpr u32 kSectionsPerBlock = 64;
constexpr int kLookupTimeoutMs = 10;
constexpr int kRetrySleepMs = 2;

void PlatformSleep(int milliseconds) { NxThreadSwitchWithDelay(milliseconds); }
std::atomic<NxObjMgr::SleepFunction> g_sleep{&PlatformSleep};

// The key of a descriptor table is the object id inside a reference (its
// L and H), which is all a look-up compares: the hash takes nothing else.
// The database part a refresh may rewrite while the descriptor is listed
// would move the descriptor's bucket away from the one a look-up searches.
u32 HashOf(u32 low, u16 high) { return low ^ static_cast<u32>(high); }

const NxRef& RefOf(const NxHashEntry* e) { return static_cast<const NxObjDesc*>(e->value)->ref; }

// A descriptor's identity: its object number, set when it is made and
// never changed while it is listed, and its database part. The rest of its
// reference (block, class id) is rewritten by reads under the descriptor's
// own section, which a walk of the list under section 9 does not hold: the
// walk copies the identity alone, which is all a look-up compares.
NxRef IdentityOf(const NxHashEntry* e) {
  const NxRef& ref = RefOf(e);
  NxRef identity;
  identity.oid.L = ref.oid.L;
  identity.oid.H = ref.oid.H;
  identity.D = ref.D;
  return identity;
}

// An entry keeps the object id's L and H beside its link, copied from the
// descriptor when it is listed (they never change while it is): a look-up
// compares them in the entries of the chain and reads no more of a
// descriptor than its entry but for the one it finds. In a table of many
// thousand descriptors each line read on the way is a cache miss of its own.
struct StoredId {
  u32 L;
  u16 H;
};
constexpr size_t kEntrySize = sizeof(NxHashEntry) + sizeof(StoredId);
// A descriptor's own entry has the same layout: the id right after the link.
static_assert(offsetof(NxObjectDesc::TableEntry, idLow) == sizeof(NxHashEntry) &&
                  offsetof(NxObjectDesc::TableEntry, idHigh) == sizeof(NxHashEntry) + offsetof(StoredId, H) &&
                  sizeof(NxObjectDesc::TableEntry) >= kEntrySize,
              "the id follows the link as in a cache entry");

StoredId StoredIdOf(const NxHashEntry* e) {
  StoredId id;
  std::memcpy(&id, e->KeyArea(), sizeof id);
  return id;
}

// Asks for all of a descriptor's cache lines at once: its readers read
// its fields one after the other (its class, its section, its strongest
// lock, its client records), each line a miss of its own otherwise.
void PrefetchDescriptorAt(const char* desc) {
  for (size_t at = 0; at < sizeof(NxObjectDesc); at += 64) __builtin_prefetch(desc + at);
  __builtin_prefetch(desc + sizeof(NxObjectDesc) - 1);
}

NxHashEntry* DescFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                      NxHashEntry*& previous) {
  if (entry != nullptr) {
    // A regrowth: the entry keeps the id it is hashed by.
    const StoredId id = StoredIdOf(entry);
    hash = HashOf(id.L, id.H);
    return entry;
  }
  const NxRef& ref = *reinterpret_cast<const NxRef*>(key);
  hash = HashOf(ref.oid.L, ref.oid.H);
  previous = nullptr;
  for (NxHashEntry* e = t->Buckets()[hash & t->Mask()]; e != nullptr; e = e->next) {
    const StoredId id = StoredIdOf(e);
    if (id.L == ref.oid.L && id.H == ref.oid.H) {
      PrefetchDescriptorAt(static_cast<const char*>(e->value));
      return e;
    }
    previous = e;
  }
  return nullptr;
}

const char* KeyOf(const NxRef& ref) { return reinterpret_cast<const char*>(&ref); }

NxThreadMgr* ThreadsOf(const NxBase* base) { return base != nullptr ? base->GetThreadMgr() : nullptr; }

// Whether a registration or unregistration can deliver a watch note: only
// a lock (given or implicit) is announced. Those take section 11 first, as
// every other notifying operation does.
u16 MayNotify(const NxTransactionResource* resource, const NxLockDesc* lock) {
  if (lock != nullptr && lock->mode != NxLK_NONE) return 1;
  return resource != nullptr && resource->GetImplicitLock() != nullptr ? 1 : 0;
}

int ReadInt(const NxBase* base, const char* key, int fallback) {
  if (base == nullptr) return fallback;
  int value = fallback;
  (void)nx_storage::ReadDatabaseKey(base->GetLogicalName().StrGet(), key,
                                    nx_storage::KeyScope::kDatabaseThenGlobal, value);
  return value;  // absent: the default
}

}  // namespace

// A pooled section kept in the cache.
struct NxPooledSection {
  NxCritSect* cs;
  NxPooledSection* next;
};

// ---------------------------------------------------------------------------
// NxObjDescList

NxObjDescList::NxObjDescList(u32 expected, bool entriesInDescriptors)
    : NxHashTable(NxHASH_CUSTOM, DescFind),
      cache_(kEntrySize, expected < 1 ? 100 : expected, 8),
      entriesInDescriptors_(entriesInDescriptors) {
  (void)SetExpectedSize(expected);  // a table that cannot grow yet still works
  // A transaction's descriptors leave the table at its end: the next one's
  // find it as large as a transaction of a few thousand objects made it.
  KeepBucketsWhenEmpty(4096);
  NoteBuckets();
}

void NxObjDescList::NoteBuckets() {
  prefetchBuckets_.store(Buckets(), std::memory_order_relaxed);
  prefetchMask_.store(Mask(), std::memory_order_relaxed);
}

void NxObjDescList::PrefetchBucket(const NxRef& ref) const {
  // The array and the mask may come from two states of the table: the
  // address is computed as a number, never dereferenced.
  const uintptr_t array = reinterpret_cast<uintptr_t>(prefetchBuckets_.load(std::memory_order_relaxed));
  const u32 slot = HashOf(ref.oid.L, ref.oid.H) & prefetchMask_.load(std::memory_order_relaxed);
  __builtin_prefetch(reinterpret_cast<const void*>(array + slot * sizeof(NxHashEntry*)));
}

void NxObjDescList::PrefetchFirstInBucket(const NxRef& ref) const {
  const NxHashEntry* e = Buckets()[HashOf(ref.oid.L, ref.oid.H) & Mask()];
  if (e == nullptr) return;
  const char* at = reinterpret_cast<const char*>(e);
  if (!entriesInDescriptors_) {
    __builtin_prefetch(at);
    return;
  }
  // The entry lies inside its descriptor: the descriptor's place follows
  // from the entry's without reading it.
  PrefetchDescriptorAt(at - entryOffset_.load(std::memory_order_relaxed));
}

NxObjDescList::~NxObjDescList() { EraseBuckets(); }  // the cache frees the entries

NxHashEntry* NxObjDescList::CreateHashEntryX(const char* key, void* value, unsigned int) {
  NxHashEntry* e = nullptr;
  if (entriesInDescriptors_) {
    // Only a level-0 descriptor has an entry of its own.
    NxObjectDesc* desc = static_cast<NxObjDesc*>(value)->cast2NxObjectDesc();
    if (desc == nullptr) return nullptr;
    e = &desc->tableEntry.link;
    entryOffset_.store(static_cast<u32>(reinterpret_cast<const char*>(e) - reinterpret_cast<const char*>(desc)),
                       std::memory_order_relaxed);
  } else {
    void* memory = cache_.GetEntry();
    if (memory == nullptr) {
      NxCallMemoryHandler(kEntrySize);
      return nullptr;
    }
    e = static_cast<NxHashEntry*>(memory);
  }
  e->next = nullptr;
  e->value = value;
  // Every key handed in is a listed descriptor's reference.
  const NxRef& ref = *reinterpret_cast<const NxRef*>(key);
  const StoredId id{ref.oid.L, ref.oid.H};
  std::memcpy(e->KeyArea(), &id, sizeof id);
  return e;
}

void NxObjDescList::DestroyHashEntry(NxHashEntry* entry) {
  if (!entriesInDescriptors_) cache_.PutEntry(entry);  // a descriptor's own goes with it
}

void NxObjDescList::ClearTable() {
  (void)EmptyTable(nullptr);
  cache_.UngetAllEntries();
  NoteBuckets();
}

bool NxObjDescList::Insert(NxObjDesc* desc) {
  if (InsertValue(KeyOf(desc->ref), desc) == nullptr) return false;
  // A look-up walks its bucket's chain, an entry (a cache miss) a step:
  // the table grows at one descriptor a bucket, a quarter of the load the
  // general table waits for. A failed growth keeps the table as it is.
  if (GetNum() > BucketCount()) (void)RebuildTable();
  NoteBuckets();
  return true;
}

NxObjDesc* NxObjDescList::Find(const NxRef& ref) const {
  NxHashEntry* e = LookUp(KeyOf(ref));
  return e != nullptr ? static_cast<NxObjDesc*>(e->value) : nullptr;
}

NxObjDesc* NxObjDescList::Find(const NxRef& ref, NxObjDescListIterData& iter) const {
  iter = NxObjDescListIterData();
  NxHashEntry* e = FindEntry(KeyOf(ref), iter.it);
  if (e == nullptr) return nullptr;
  iter.started = true;
  return static_cast<NxObjDesc*>(e->value);
}

int NxObjDescList::FindOrCreateInfo(const NxRef& ref, NxObjDesc*& desc, NxObjMgr* manager,
                                    NxLocalBucket* bucket) {
  if (desc != nullptr) {
    // The insert searches the bucket itself: a listed descriptor is told
    // from a failed entry only when it fails.
    if (Insert(desc)) return WRN_NX_NEW_OBJDESC;
    return LookUp(KeyOf(desc->ref)) != nullptr ? 0 : ERR_NX_MEMORY;
  }
  if (NxObjDesc* found = Find(ref)) {
    desc = found;
    return 0;
  }
  return CreateInfo(ref, desc, manager, bucket);
}

int NxObjDescList::CreateInfo(const NxRef& ref, NxObjDesc*& desc, NxObjMgr* manager,
                              NxLocalBucket* bucket) {
  if (manager == nullptr) return ERR_NX_NO_OBJDESC;
  NxObjectDesc* made = manager->CreateObjectDesc(ref, bucket);
  if (made == nullptr) return ERR_NX_MEMORY;
  if (!Insert(made)) {
    manager->FreeObjectDesc(made);
    return ERR_NX_MEMORY;
  }
  desc = made;
  return WRN_NX_NEW_OBJDESC;
}

int NxObjDescList::RemoveInfo(NxObjDesc* desc) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  const bool removed =
      RemoveIf(KeyOf(desc->ref), [desc](const NxHashEntry* e) { return e->value == desc; });
  if (removed) NoteBuckets();
  return removed ? 0 : ERR_NX_NO_OBJDESC;
}

int NxObjDescList::GetFirstInfo(NxObjDescListIterData& iter, NxObjDesc*& desc) const {
  iter = NxObjDescListIterData();
  iter.started = true;
  // An emptied table keeps its buckets: a walk of it need not visit them.
  NxHashEntry* e = GetNum() != 0 ? FirstEntry(iter.it) : nullptr;
  desc = e != nullptr ? static_cast<NxObjDesc*>(e->value) : nullptr;
  return desc != nullptr ? 0 : ERR_NX_RANGE;
}

int NxObjDescList::GetNextInfo(NxObjDescListIterData& iter, NxObjDesc*& desc) const {
  if (!iter.started) return GetFirstInfo(iter, desc);
  NxHashEntry* e = NextEntry(iter.it);
  desc = e != nullptr ? static_cast<NxObjDesc*>(e->value) : nullptr;
  return desc != nullptr ? 0 : ERR_NX_RANGE;
}

void NxObjDescList::CollectRefs(std::vector<NxRef>& refs) const {
  // The table is sized for thousands of descriptors: a walk of an empty one
  // would visit every bucket at each transaction's end.
  if (GetNum() == 0) return;
  NxHashIterator it;
  for (NxHashEntry* e = FirstEntry(it); e != nullptr; e = NextEntry(it)) refs.push_back(IdentityOf(e));
}

int NxObjDescList::DeleteClient(NxObjMgr* manager, NxTransactionResource* resource) {
  if (manager == nullptr) return 0;
  std::vector<NxRef> refs;
  CollectRefs(refs);
  return manager->DeleteClientFromRefs(resource, nullptr, refs);
}

// ---------------------------------------------------------------------------
// Construction, settings and resources

NxObjMgr::NxObjMgr(NxBase* base)
    : base_(base),
      descList_(kExpectedDescriptors, true),
      descCache_(sizeof(NxObjectDesc), kDescriptorsPerBlock, alignof(NxObjectDesc)),
      csCache_(sizeof(NxPooledSection), kSectionsPerBlock, alignof(NxPooledSection)) {
  disablePersistentFootprints_ = ReadInt(base, "disablePersistentFootprints", 1) != 0 ? 1 : 0;
  SetCSSettings(ReadInt(base, "objectDescCSMode", 2), ReadInt(base, "initCSUsedCount", 10),
                ReadInt(base, "incCSUsedCount", 3), ReadInt(base, "maxCSUsedCount", 1000));
}

NxObjMgr::~NxObjMgr() {
  std::vector<NxObjDesc*> all;
  NxObjDescListIterData iter;
  NxObjDesc* d = nullptr;
  for (int rc = descList_.GetFirstInfo(iter, d); rc == 0; rc = descList_.GetNextInfo(iter, d)) {
    all.push_back(d);
  }
  descList_.ClearTable();
  for (NxObjDesc* desc : all) FreeObjectDesc(desc->cast2NxObjectDesc());
  for (NxPooledSection* p = pooled_; p != nullptr; p = p->next) delete p->cs;
  pooled_ = nullptr;
  delete spareCS_;
}

void NxObjMgr::SetCSSettings(int mode, int initCount, int incCount, int maxCount) {
  objectDescCSMode_ = static_cast<u16>(mode >= 1 && mode <= 4 ? mode : 2);
  auto clamp = [](int v) { return static_cast<u16>(v < 1 ? 1 : (v > 0xFFFF ? 0xFFFF : v)); };
  initCSUsedCount_ = clamp(initCount);
  incCSUsedCount_ = clamp(incCount);
  maxCSUsedCount_ = clamp(maxCount);
  if (maxCSUsedCount_ <= initCSUsedCount_) maxCSUsedCount_ = initCSUsedCount_;
}

void NxObjMgr::SetRetries(u32 lookupRepeats, u32 deleteRetries) {
  lookupRepeats_ = lookupRepeats;
  deleteRetries_ = deleteRetries;
}

NxObjMgr::SleepFunction NxObjMgr::SetSleepFunction(SleepFunction sleep) {
  return g_sleep.exchange(sleep != nullptr ? sleep : &PlatformSleep);
}

void NxObjMgr::Sleep(int milliseconds) { g_sleep.load()(milliseconds); }

u32 NxObjMgr::ConcurrencyLevel() const {
  NxThreadMgr* tm = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  return tm != nullptr ? tm->GetConcurrencyLevel() : 0;
}

bool NxObjMgr::IsExclusiveWriter() const {
  // The reader/writer mutex tells only that some thread writes, not that
  // the calling one does: only without real locks is every caller the
  // writer.
  NxThreadMgr* tm = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  return tm == nullptr || tm->HasNoneCS();
}

u16 NxObjMgr::StartUsedCount() const {
  if (objectDescCSMode_ == 3) return initCSUsedCount_;
  if (objectDescCSMode_ == 4) return 1;
  return 0;
}

NxObjectDesc* NxObjMgr::CreateObjectDesc(const NxRef& ref, NxLocalBucket* bucket) {
  void* memory = descCache_.GetEntry();
  if (memory == nullptr) {
    NxCallMemoryHandler(sizeof(NxObjectDesc));
    return nullptr;
  }
  return new (memory) NxObjectDesc(ref, bucket, this, StartUsedCount());
}

void NxObjMgr::FreeObjectDesc(NxObjectDesc* desc) {
  if (desc == nullptr) return;
  desc->~NxObjectDesc();
  descCache_.PutEntry(desc);
}

NxClientInfo* NxObjMgr::CreateClientInfo(NxTransactionResource* resource) {
  NxClientInfo* client = new (std::nothrow) NxClientInfo(resource);
  if (client == nullptr) NxCallMemoryHandler(sizeof(NxClientInfo));
  return client;
}

void NxObjMgr::FreeClientInfo(NxClientInfo* client) { delete client; }

NxCritSect* NxObjMgr::nts_GetCS() {
  if (spareCS_ != nullptr) {
    NxCritSect* cs = spareCS_;
    spareCS_ = nullptr;
    return cs;
  }
  if (pooled_ != nullptr) {
    NxPooledSection* p = pooled_;
    pooled_ = p->next;
    NxCritSect* cs = p->cs;
    csCache_.PutEntry(p);
    return cs;
  }
  return NxCritSect::Make(NxOBJDESC_CS_NAME);
}

void NxObjMgr::nts_UngetCS(NxCritSect* cs) {
  if (cs == nullptr) return;
  if (spareCS_ == nullptr) {
    spareCS_ = cs;
    return;
  }
  void* memory = csCache_.GetEntry();
  if (memory == nullptr) {
    delete cs;  // the cache cannot take it
    return;
  }
  pooled_ = new (memory) NxPooledSection{cs, pooled_};
}

void NxObjMgr::BeginCriticalSection(const char* name) {
  NxThreadMgr* tm = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  if (tm != nullptr) (void)tm->BeginCriticalSection(NxCS_OBJ_MGR, name);
}

namespace {

// The object ids (L and H) of the calling thread's last calls of
// PrefetchDescriptorLines, the oldest overwritten; zero ids are none.
struct AskedAheadIds {
  u32 low[NxObjMgr::kAskedAheadKept];
  u32 high[NxObjMgr::kAskedAheadKept];
  u32 next;
};
thread_local AskedAheadIds askedAhead{};

}  // namespace

void NxObjMgr::PrefetchDescriptorLinesOfRead(const NxRef& ref) {
  BeginCriticalSection("NxObjMgr::PrefetchDescriptorLines");
  descList_.PrefetchFirstInBucket(ref);
  EndCriticalSection("NxObjMgr::PrefetchDescriptorLines");
}

void NxObjMgr::PrefetchDescriptorLines(const NxRef& ref) {
  PrefetchDescriptorLinesOfRead(ref);
  AskedAheadIds& asked = askedAhead;
  const u32 at = asked.next % kAskedAheadKept;
  asked.low[at] = ref.oid.L;
  asked.high[at] = ref.oid.H;
  asked.next = at + 1;
}

bool NxObjMgr::AskedAhead(const NxRef& ref) {
  if (ref.oid.L == 0 && ref.oid.H == 0) return false;
  const AskedAheadIds& asked = askedAhead;
  for (u32 i = 0; i < kAskedAheadKept; ++i) {
    if (asked.low[i] == ref.oid.L && asked.high[i] == ref.oid.H) return true;
  }
  return false;
}

void NxObjMgr::EndCriticalSection(const char* name) {
  NxThreadMgr* tm = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  if (tm != nullptr) (void)tm->EndCriticalSection(NxCS_OBJ_MGR, name);
}

// ---------------------------------------------------------------------------
// The table

int NxObjMgr::SearchInfo(const NxRef& ref, NxObjDesc*& desc, NxObjDescListIterData* iter) {
  BeginCriticalSection("NxObjMgr::SearchInfo");
  desc = iter != nullptr ? descList_.Find(ref, *iter) : descList_.Find(ref);
  EndCriticalSection("NxObjMgr::SearchInfo");
  return desc != nullptr ? 0 : ERR_NX_NO_OBJDESC;
}

int NxObjMgr::GetFirstInfo(NxObjDescListIterData& iter, NxObjDesc*& desc) {
  BeginCriticalSection("NxObjMgr::GetFirstInfo");
  const int rc = descList_.GetFirstInfo(iter, desc);
  EndCriticalSection("NxObjMgr::GetFirstInfo");
  return rc;
}

int NxObjMgr::GetNextInfo(NxObjDescListIterData& iter, NxObjDesc*& desc) {
  BeginCriticalSection("NxObjMgr::GetNextInfo");
  const int rc = descList_.GetNextInfo(iter, desc);
  EndCriticalSection("NxObjMgr::GetNextInfo");
  return rc;
}

int NxObjMgr::nts_GetInfoByPos(u32 n, NxObjDesc*& desc) {
  NxObjDescListIterData iter;
  int rc = descList_.GetFirstInfo(iter, desc);
  for (u32 i = 0; i < n && rc == 0; ++i) rc = descList_.GetNextInfo(iter, desc);
  return rc == 0 ? 0 : ERR_NX_RANGE;
}

u32 NxObjMgr::Count() {
  BeginCriticalSection("NxObjMgr::Count");
  const u32 n = descList_.Count();
  EndCriticalSection("NxObjMgr::Count");
  return n;
}

int NxObjMgr::TestExclusive(NxDerivedList* classes) {
  BeginCriticalSection("NxObjMgr::TestExclusive");
  int rc = 0;
  if (classes == nullptr) {
    // Without the class's list no descriptor can be told apart.
    rc = descList_.Count() != 0 ? ERR_NX_ACCESS_DENIED : 0;
  } else {
    NxObjDescListIterData iter;
    NxObjDesc* desc = nullptr;
    for (int r = descList_.GetFirstInfo(iter, desc); r == 0 && rc == 0;
         r = descList_.GetNextInfo(iter, desc)) {
      if (desc != nullptr && classes->IsDerivedFrom(desc->ref.clid, 0) != 0) {
        rc = ERR_NX_ACCESS_DENIED;
      }
    }
  }
  EndCriticalSection("NxObjMgr::TestExclusive");
  return rc;
}

// ---------------------------------------------------------------------------
// Transactions

void NxObjMgr::StartedTransaction() {
  BeginCriticalSection("NxObjMgr::StartedTransaction");
  u16 next = static_cast<u16>(stamp_.load(std::memory_order_relaxed) + 1);
  if (next == 0) next = 1;
  stamp_.store(next, std::memory_order_relaxed);
  EndCriticalSection("NxObjMgr::StartedTransaction");
}

void NxObjMgr::AbortedTransaction() {
  BeginCriticalSection("NxObjMgr::AbortedTransaction");
  const u16 s = stamp_.load(std::memory_order_relaxed);
  NxObjDescListIterData iter;
  NxObjDesc* d = nullptr;
  for (int rc = descList_.GetFirstInfo(iter, d); rc == 0; rc = descList_.GetNextInfo(iter, d)) {
    d->Abort(s);
  }
  EndCriticalSection("NxObjMgr::AbortedTransaction");
}

int NxObjMgr::Clean(const NxTransaction* t) {
  std::vector<NxRef> refs;
  BeginCriticalSection("NxObjMgr::Clean");
  descList_.CollectRefs(refs);
  EndCriticalSection("NxObjMgr::Clean");
  return DeleteClientFromRefs(nullptr, t, refs);
}

// ---------------------------------------------------------------------------
// Finding, entering and leaving

int NxObjMgr::FindAndEnter(const char* name, NxTLS* tls, const NxRef& ref, bool create,
                           NxLocalBucket* bucket, NxObjectDesc*& desc, bool& created,
                           int& entered) {
  desc = nullptr;
  created = false;
  for (u32 attempt = 0;; ++attempt) {
    BeginCriticalSection(name);
    NxObjDesc* found = descList_.Find(ref);
    bool madeNow = false;
    if (found == nullptr) {
      if (!create) {
        EndCriticalSection(name);
        return ERR_NX_NO_OBJDESC;
      }
      // Section 9 is held since the look-up: the descriptor is made
      // without searching for it again.
      const int rc = descList_.CreateInfo(ref, found, this, bucket);
      if (rc < 0) {
        EndCriticalSection(name);
        return rc;
      }
      madeNow = true;
    }
    NxObjectDesc* root = found->GetRoot();
    const int rc = root->BeginCritical(tls, kLookupTimeoutMs, NxOD_CS_HOLDS_9 | NxOD_CS_RELEASE_9);
    if (rc >= 0) {
      // Every registration reads the client records next: the first is
      // asked for while the caller's other tests run.
      if (root->clients != nullptr) __builtin_prefetch(root->clients);
      desc = root;
      created = madeNow;
      entered = rc;
      return 0;
    }
    if (madeNow) {
      // Nobody else uses a descriptor made in this attempt: take it back.
      BeginCriticalSection(name);
      if (!root->IsInUse() && root->WaitForCSCount.load() == 0) {
        (void)descList_.RemoveInfo(root);
        FreeObjectDesc(root);
      }
      EndCriticalSection(name);
      return rc;
    }
    if (rc != ERR_NX_CS_TIMEOUT || attempt >= lookupRepeats_) return rc;
    Sleep(kRetrySleepMs);
  }
}

int NxObjMgr::ExitCS(NxTLS* tls, NxObjDesc* desc, int* csState, u16 flags) {
  if (desc == nullptr) return 0;
  if (csState != nullptr) {
    const int state = *csState;
    *csState = -1;
    if (state != 0) return 0;  // not entered by the operation: the holder leaves
  }
  return desc->GetRoot()->ExitCritical(tls, flags);
}

int NxObjMgr::ExitCSAndUnregisterClient(NxTLS* tls, NxObjDesc* desc, int* csState, u16 flags) {
  if (desc == nullptr) return 0;
  if (csState != nullptr) {
    const int state = *csState;
    *csState = -1;
    if (state != 0) return 0;  // not entered by the operation: the holder leaves
  }
  NxObjectDesc* root = desc->GetRoot();
  const bool take9 = (flags & NxOD_CS_HOLDS_9) == 0;
  if (take9) BeginCriticalSection("NxObjMgr::ExitCSAndUnregisterClient");
  // Whether it is in use is read while the section is still held: only a
  // thread with a record of its own enters it without section 9, and such
  // a record keeps it in use.
  const bool unused = !root->IsInUse();
  const int rc = root->ExitCritical(tls, static_cast<u16>((flags & NxOD_CS_EXCLUSIVE) |
                                                          NxOD_CS_HOLDS_9));
  // Nobody can find the descriptor while section 9 is held; one that has
  // waiters or was taken meanwhile stays.
  if (rc == 0 && unused && root->WaitForCSCount.load() == 0 && root->critSect.IsAvail()) {
    (void)descList_.RemoveInfo(root);
    FreeObjectDesc(root);
  }
  if (take9) EndCriticalSection("NxObjMgr::ExitCSAndUnregisterClient");
  return rc;
}

int NxObjMgr::Leave(NxTLS* tls, NxObjectDesc* desc, int* csState, int entered, bool release) {
  if (csState != nullptr) {
    *csState = entered;
    return 0;
  }
  if (entered != 0) return 0;  // the thread held it before: it leaves
  return release ? ExitCSAndUnregisterClient(tls, desc, nullptr, 0)
                 : desc->ExitCritical(tls, 0);
}

// ---------------------------------------------------------------------------
// Operations by reference

int NxObjMgr::RegisterClient(NxTransactionResource* resource, NxTLS* tls, int* csState,
                             NxRef& ref, NxObjDesc*& desc, NxLockDesc* lock, NxWatchDesc* watch,
                             u16 access, u16 countAccess, u16 doRegister, u16 forceRegister,
                             u16 keepRegistration, NxLocalBucket* bucket, NxClientInfo** out) {
  desc = nullptr;
  if (out != nullptr) *out = nullptr;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  if (csState != nullptr && *csState != -1) return ERR_NX_ILLEGAL_PARAMETER;
  CSCheckerCond notifying("NxMgr::CS", NxCS_NX_MGR, ThreadsOf(base_), MayNotify(resource, lock));
  NxObjectDesc* root = nullptr;
  bool created = false;
  int entered = 0;
  int rc = FindAndEnter("NxObjMgr::RegisterClient", tls, ref, true, bucket, root, created,
                        entered);
  if (rc < 0) return rc;
  root->SetStamp(stamp_.load(std::memory_order_relaxed));
  NxLockDesc* l = lock;
  NxWatchDesc* w = watch;
  rc = root->_RegisterClient(resource, l, w, access, countAccess, doRegister, forceRegister,
                             keepRegistration, nullptr, out);
  if (rc < 0) {
    // A refused registration leaves no descriptor of its own behind.
    if (entered == 0) (void)ExitCSAndUnregisterClient(tls, root, nullptr, 0);
    return rc;
  }
  desc = root;
  if (created && rc == 0) rc = WRN_NX_NEW_OBJDESC;
  (void)Leave(tls, root, csState, entered, true);  // leaving an owned section cannot fail
  return rc;
}

int NxObjMgr::UnregisterClient(NxTransactionResource* resource, NxTLS* tls, int* csState,
                               NxRef& ref, u16 countAccess, u16 doUnregister) {
  if (csState != nullptr && *csState != -1) return ERR_NX_ILLEGAL_PARAMETER;
  // The common last forget: no implicit lock or watch goes with the
  // registration, so nothing is announced and nothing waits. Section 9 is
  // then held from the look-up to the descriptor's release, which enters
  // it once instead of twice; a descriptor another thread holds goes the
  // waiting way below, since nobody waits for a section while holding 9.
  const bool quiet = csState == nullptr && resource != nullptr &&
                     resource->GetImplicitLock() == nullptr &&
                     resource->GetImplicitWatch() == nullptr;
  if (quiet) {
    BeginCriticalSection("NxObjMgr::UnregisterClient");
    NxObjDesc* found = descList_.Find(ref);
    if (found == nullptr) {
      EndCriticalSection("NxObjMgr::UnregisterClient");
      return ERR_NX_NO_OBJDESC;
    }
    NxObjectDesc* root = found->GetRoot();
    const int entered = root->TryCritical(tls, NxOD_CS_HOLDS_9);
    if (entered >= 0) {
      const int rc = root->_UnregisterClient(resource, countAccess, doUnregister);
      // Leaving an owned section cannot fail; a thread that held it
      // before leaves it itself.
      if (entered == 0) (void)ExitCSAndUnregisterClient(tls, root, nullptr, NxOD_CS_HOLDS_9);
      EndCriticalSection("NxObjMgr::UnregisterClient");
      return rc;
    }
    EndCriticalSection("NxObjMgr::UnregisterClient");
  }
  CSCheckerCond notifying("NxMgr::CS", NxCS_NX_MGR, ThreadsOf(base_), MayNotify(resource, nullptr));
  NxObjectDesc* root = nullptr;
  bool created = false;
  int entered = 0;
  int rc = FindAndEnter("NxObjMgr::UnregisterClient", tls, ref, false, nullptr, root, created,
                        entered);
  if (rc < 0) return rc;
  rc = root->_UnregisterClient(resource, countAccess, doUnregister);
  (void)Leave(tls, root, csState, entered, true);  // leaving an owned section cannot fail
  return rc;
}

int NxObjMgr::UnLockWatchTree(NxTransactionResource* resource, NxTLS* tls, NxRef& ref,
                              NxLockDesc* lock, NxWatchDesc* watch, NxObjDesc* parent, u16 force,
                              NxCheckOutSpec* checkOut) {
  CSChecker notifying("NxMgr::CS", NxCS_NX_MGR, base_);
  CSChecker tree("NxObjMgr::UnLockWatchTree", NxCS_UNLOCK_WATCH_TREE, base_);
  return _nts_UnLockWatchTree(resource, tls, ref, lock, watch, parent, force, checkOut);
}

int NxObjMgr::Unmode4Client(NxTransactionResource* resource, NxRef& ref, NxLockDesc* lock,
                            NxWatchDesc* watch, NxObjDesc* parent, u16 force) {
  return UnLockWatchTree(resource, nullptr, ref, lock, watch, parent, force, nullptr);
}

int NxObjMgr::Unmode4Client(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                            const NxWatchSpec* watch) {
  // The nil specifications (NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) ask for no
  // lock or watch, like null ones: they point nowhere. A forget without
  // either, the common one, makes no descriptor.
  const bool locks = lock != nullptr && lock != NxNIL_LOCKSPEC && lock->mode != NxLK_NONE;
  const bool watches = watch != nullptr && watch != NxNIL_WATCHSPEC && watch->mode != NxWATCH_NONE;
  if (!locks && !watches) return 0;
  const NxTransaction* t = resource != nullptr ? resource->GetOwner() : nullptr;
  const u16 client = resource != nullptr ? resource->GetCurrentClientNumber() : NxLK_NO_CLIENT;
  std::optional<NxLockDesc> lockDesc;
  std::optional<NxWatchDesc> watchDesc;
  if (locks) lockDesc.emplace(*lock, t, client, nullptr);
  if (watches) watchDesc.emplace(*watch, t, ref);
  return UnLockWatchTree(resource, nullptr, ref, lockDesc ? &*lockDesc : nullptr,
                         watchDesc ? &*watchDesc : nullptr, nullptr, 1, nullptr);
}

int NxObjMgr::EnterRecordDesc(NxTLS* tls, const NxRef& ref, NxBufInfo* record, NxObjDesc*& desc,
                              int& entered) {
  desc = nullptr;
  entered = -1;
  NxObjDesc* named = record != nullptr ? record->GetObjDesc() : nullptr;
  if (named == nullptr) return ERR_NX_NO_OBJDESC;
  NxObjectDesc* root = nullptr;
  bool created = false;
  int inside = -1;
  const int rc = FindAndEnter("NxObjMgr::EnterRecordDesc", tls, ref, false, nullptr, root,
                              created, inside);
  if (rc < 0 && rc != ERR_NX_NO_OBJDESC) return rc;
  if (rc >= 0) {
    // Inside the root's section its copies stay: the pointer is compared
    // with them, never followed before it matched.
    named = record->GetObjDesc();
    bool known = named == root;
    for (auto* copy = static_cast<NxTransObjDesc*>(root->nextLevel); copy != nullptr && !known;
         copy = copy->sibling) {
      for (NxObjDesc* level = copy; level != nullptr && !known; level = level->nextLevel) {
        known = named == level;
      }
    }
    if (known) {
      desc = named;
      entered = inside;
      return 0;
    }
    if (inside == 0) (void)ExitCSAndUnregisterClient(tls, root, nullptr, 0);
  }
  // Left from a freed descriptor: the next reader links its own. A reader
  // that linked a live one meanwhile keeps it.
  (void)record->ClearObjDesc(named);
  return ERR_NX_NO_OBJDESC;
}

// ---------------------------------------------------------------------------
// Operations on a descriptor the caller has

namespace {

// Enters the descriptor's section with the configured time-out for the
// scope; leaves it again unless the thread held it before.
class DescriptorSection {
 public:
  DescriptorSection(NxObjectDesc* root, NxTLS* tls, u16 flags)
      : root_(root), tls_(tls), flags_(flags), entered_(root->BeginCritical(tls, -1, flags)) {}
  ~DescriptorSection() {
    if (entered_ == 0) (void)root_->ExitCritical(tls_, flags_);  // entered here
  }
  DescriptorSection(const DescriptorSection&) = delete;
  DescriptorSection& operator=(const DescriptorSection&) = delete;
  int Entered() const { return entered_; }

 private:
  NxObjectDesc* root_;
  NxTLS* tls_;
  u16 flags_;
  int entered_;
};

}  // namespace

int NxObjMgr::RegisterClient(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                             int* csState, NxLockDesc*& lock, NxWatchDesc*& watch, u16 access,
                             u16 countAccess, u16 doRegister, u16 keepRegistration,
                             NxObjDesc* parent, NxClientInfo** out) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  if (csState != nullptr && *csState != -1) return ERR_NX_ILLEGAL_PARAMETER;
  CSCheckerCond notifying("NxMgr::CS", NxCS_NX_MGR, ThreadsOf(base_), MayNotify(resource, lock));
  NxObjectDesc* root = desc->GetRoot();
  const int entered = root->BeginCritical(tls, -1, 0);
  if (entered < 0) return entered;
  root->SetStamp(stamp_.load(std::memory_order_relaxed));
  const int rc = root->_RegisterClient(resource, lock, watch, access, countAccess, doRegister, 0,
                                       keepRegistration, parent, out);
  (void)Leave(tls, root, csState, entered, false);  // leaving an owned section cannot fail
  return rc;
}

int NxObjMgr::UnregisterClient(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                               int* csState, u16 countAccess, u16 doUnregister, u16 flags) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  if (csState != nullptr && *csState != -1) return ERR_NX_ILLEGAL_PARAMETER;
  CSCheckerCond notifying("NxMgr::CS", NxCS_NX_MGR, ThreadsOf(base_), MayNotify(resource, nullptr));
  NxObjectDesc* root = desc->GetRoot();
  const int entered = root->BeginCritical(tls, -1, flags & NxOD_CS_EXCLUSIVE);
  if (entered < 0) return entered;
  const int rc = root->_UnregisterClient(resource, countAccess, doUnregister);
  if (csState != nullptr) {
    *csState = entered;
  } else if (entered == 0) {
    (void)ExitCSAndUnregisterClient(tls, root, nullptr, flags & NxOD_CS_EXCLUSIVE);
  }
  return rc;
}

int NxObjMgr::Lock_Watch(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                         NxLockDesc*& lock, NxWatchDesc*& watch, NxObjDesc* parent) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  CSChecker notifying("NxMgr::CS", NxCS_NX_MGR, base_);
  DescriptorSection section(desc->GetRoot(), tls, 0);
  if (section.Entered() < 0) return section.Entered();
  return desc->GetRoot()->_Lock_Watch(resource, lock, watch, parent);
}

int NxObjMgr::Unlock(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                     NxLockDesc* lock, NxObjDesc* parent, u16 force) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  CSChecker notifying("NxMgr::CS", NxCS_NX_MGR, base_);
  DescriptorSection section(desc->GetRoot(), tls, 0);
  if (section.Entered() < 0) return section.Entered();
  return desc->GetRoot()->_Unlock(resource, lock, parent, force);
}

int NxObjMgr::UnsetWatch(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                         NxWatchDesc* watch, NxObjDesc* parent, u16 force) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  CSChecker notifying("NxMgr::CS", NxCS_NX_MGR, base_);
  DescriptorSection section(desc->GetRoot(), tls, 0);
  if (section.Entered() < 0) return section.Entered();
  return desc->GetRoot()->_UnsetWatch(resource, watch, parent, force);
}

int NxObjMgr::DeleteClient(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                           u16 flags) {
  if (desc == nullptr) return ERR_NX_NO_OBJDESC;
  CSChecker notifying("NxMgr::CS", NxCS_NX_MGR, base_);
  DescriptorSection section(desc->GetRoot(), tls, flags & NxOD_CS_EXCLUSIVE);
  if (section.Entered() < 0) return section.Entered();
  return desc->GetRoot()->_DeleteClient(resource);
}
