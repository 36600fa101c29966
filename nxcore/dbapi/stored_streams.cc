// Stored byte streams: reading and writing at offsets through the
// clusters, resizing, region locks, flushing in one storage transaction,
// direct access to cluster memory.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxstorage.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/system_class_util.h"
#include "nxcore/inc/nxcheckers.h"

// Presents a set of fixed-size clusters as one run of bytes. Reads and writes split a byte range
// at cluster borders, fetch each cluster, copy, and leave it with the application's cache or else
// with the stream's ring. Writing past the end first resizes the stream, which adds zeroed
// clusters and stores the stream object. Flush gathers cached clusters, the stream and the ring
// into one internal transaction, tracked by a state bit that the ring's own flush shares. The
// direct access calls hand out pointers into a held cluster instead of copying.
NxClassIdentifier NxStorage::ClassIdentifier(0, 95, nullptr);
NxClassIdentifier NxOLEStorage::ClassIdentifier(0, 93, nullptr);

u16 NxStorage::readAhead = 10;

// State bits of a stream.
namespace {
constexpr u16 kChanged = 1;
constexpr u16 kReadAhead = 2;
constexpr u16 kCollecting = 4;

constexpr u16 kRingSlots = 10;
// The last byte offset a stream can hold is one below this: 0xFFFFFFFF
// itself means "drop every cluster" to SetSize.
constexpr u64 kLargestSize = 0xFFFFFFFEu;
constexpr u32 kDropAll = 0xFFFFFFFFu;

using nxdbapi::ClassNumberOf;

void Release(NxCluster* cluster) {
  if (cluster != nullptr) (void)cluster->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
}

// Rounds up to whole clusters: a size of kSize needs 1, kSize + 1 needs 2. Zero is answered apart
// because size - 1 would wrap.
u32 ClustersFor(u64 size) { return size == 0 ? 0 : static_cast<u32>((size - 1) / NxCluster::kSize + 1); }

}  // namespace

// The stream's own state beside its stored members.
struct _NxStorage {
  // The ring gets the stream while that is still being constructed; its constructor only keeps the
  // pointer.
  _NxStorage(NxStorage* stream, u16 bits) : state(bits), owner(stream), ring(stream, kRingSlots) {}
  u16 state;
  NxClusterCache* cache = nullptr;  // the application's, not owned
  NxCluster* writeCluster = nullptr;  // held
  NxStorage* owner;
  NxStorageClusterCache ring;
};

// ---------------------------------------------------------------------------
// Life

NxStorage::NxStorage()
    : cluster(nullptr, 0), transientMembers(new (std::nothrow) _NxStorage(this, kChanged)) {}

NxStorage::NxStorage(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxObject(base, id, tuple),
      cluster(base, 0),
      transientMembers(new (std::nothrow) _NxStorage(this, 0)) {}

NxStorage::~NxStorage() {
  if (transientMembers != nullptr) {
    // Detaching empties the application's cache and tells it to disconnect, so that cache must
    // still exist when the stream is destroyed.
    SetClusterCache(nullptr);
    Release(transientMembers->writeCluster);
    transientMembers->writeCluster = nullptr;
    delete transientMembers;  // the ring gives back its clusters
  }
}

const NxClassIdentifier& NxStorage::GetClassIdentifier() const { return ClassIdentifier; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
u32 NxStorage::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  if (ClassNumberOf(id) != ClassNumberOf(&ClassIdentifier)) return 0xFFFFFFFFu;
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxStorage, cluster));
    case 1: return static_cast<u32>(offsetof(NxStorage, size));
    case 2: return static_cast<u32>(offsetof(NxStorage, transientMembers));
    default: return 0xFFFFFFFFu;
  }
}
#pragma GCC diagnostic pop

u16* NxStorage::ReadAhead() { return &readAhead; }

NxStorageClusterCache* NxStorage::GetRing() const {
  return transientMembers != nullptr ? &transientMembers->ring : nullptr;
}

NxClusterCache* NxStorage::GetClusterCache() const {
  return transientMembers != nullptr ? transientMembers->cache : nullptr;
}

int NxStorage::PreStore(NxDepthMode, const NxLockSpec* lock, const NxWatchSpec* watch, void**) {
  _NxStorage* impl = transientMembers;
  if (impl == nullptr) return WRN_NX_SKIP_THIS;
  // The cluster behind AllocateForWrite's pointer is stored first, even when the stream's own
  // members are unchanged and the stream itself is skipped.
  if (impl->writeCluster != nullptr) {
    const int rc = impl->writeCluster->Store(NxFLAT, lock, watch);
    if (rc < 0) return rc;
  }
  if ((impl->state & kChanged) == 0) return WRN_NX_SKIP_THIS;
  impl->state = static_cast<u16>(impl->state & ~kChanged);
  return 0;
}

// ---------------------------------------------------------------------------
// Caches

void NxStorage::SetClusterCache(NxClusterCache* cache) {
  if (transientMembers == nullptr) return;
  NxClusterCache* old = transientMembers->cache;
  if (old != nullptr) {
    // The old cache gives back its clusters before the stream lets go of it.
    old->Empty();
    old->Disconnect(this);
  }
  transientMembers->cache = cache;
}

// Drops the holds of the cache, the write cluster and the ring without storing. A pointer from
// AllocateForWrite loses the hold behind it and must not be used afterwards.
void NxStorage::ClearCache() {
  _NxStorage* impl = transientMembers;
  if (impl == nullptr) return;
  if (impl->cache != nullptr) impl->cache->Empty();
  Release(impl->writeCluster);
  impl->writeCluster = nullptr;
  impl->ring.Empty();
}

// Works once per stream: the bit stops later calls, so a readAhead changed afterwards through
// ReadAhead() does not reach a stream already activated.
void NxStorage::ActivateReadAhead() {
  _NxStorage* impl = transientMembers;
  if (impl == nullptr || (impl->state & kReadAhead) != 0) return;
  (void)cluster.SetReadAhead(readAhead);  // a local set reads one at a time
  impl->state |= kReadAhead;
}

// PutInto gives no result, and a cache may decline, as NxOLEClusterCache does for an index beyond
// its slots. Asking for the cluster back is how the stream learns whether it was kept.
bool NxStorage::CachedByApplication(NxCluster* fetched, u32 index) {
  NxClusterCache* cache = transientMembers != nullptr ? transientMembers->cache : nullptr;
  if (cache == nullptr) return false;
  cache->PutInto(fetched, index);
  NxCluster* kept = cache->GetFrom(index);
  if (kept == nullptr) return false;
  Release(kept);  // the hold GetFrom added
  return kept == fetched;
}

// On success the cluster comes with a hold that the caller must give back with Release.
int NxStorage::Fetch(u32 index, NxCluster*& out) {
  out = nullptr;
  return cluster.Get(out, static_cast<int>(index), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
}

// ---------------------------------------------------------------------------
// Reading and writing

int NxStorage::Keep(NxCluster* touched, u32 index) {
  if (CachedByApplication(touched, index) || transientMembers == nullptr) return 0;
  const int rc = transientMembers->ring.PutInto(touched);
  // 1 means the ring already had the cluster and -1 that it could not take it; neither spoils the
  // transfer, so both count as success.
  return rc == 1 || rc == -1 ? 0 : rc;
}

// Copies in one direction: a non-null into reads, otherwise from is written to the stream. Callers
// have already cut the range to the stream's size or grown the stream to fit.
int NxStorage::Transfer(u32 offset, u32 length, char* into, const char* from, u32& moved) {
  moved = 0;
  u32 c = offset / NxCluster::kSize;
  u32 o = offset % NxCluster::kSize;
  int rc = 0;
  while (moved < length && rc == 0) {
    // A chunk ends at the cluster's border. If kSize were 1000, offset 2500 and length 700 would
    // move 500 bytes in cluster 2 and then 200 at the start of cluster 3.
    const u32 chunk = std::min(length - moved, NxCluster::kSize - o);
    NxCluster* fetched = nullptr;
    u32 n = 0;
    {
      // A reader's guard covers the fetch and the copy; the ring may
      // store, which takes the writer's side, so it is filled after.
      std::optional<MTXChecker> reader;
      if (into != nullptr) reader.emplace("NxStorage::ReadAt", 0, GetBase());
      rc = Fetch(c, fetched);
      if (rc == 0 && fetched == nullptr) rc = ERR_NX_INTERNAL_ERROR;
      if (rc == 0) {
        n = into != nullptr ? fetched->copyFrom(o, into + moved, chunk)
                            : fetched->copyTo(o, from + moved, chunk);
      }
    }
    if (rc != 0) break;
    rc = Keep(fetched, c);
    Release(fetched);
    // Bytes already copied are counted even when Keep failed, so the caller learns how far the
    // transfer came.
    moved += n;
    ++c;
    o = 0;
  }
  return rc;
}

int NxStorage::ReadAt(u32 offset, void* buffer, u32 length, u32* read) {
  if (read != nullptr) *read = 0;
  // Reading at or past the end is no error: it succeeds with 0 bytes. A range that crosses the end
  // is cut to size - offset below.
  if (offset >= size || length == 0) return 0;
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 moved = 0;
  const int rc = Transfer(offset, std::min(length, size - offset), static_cast<char*>(buffer),
                          nullptr, moved);
  if (read != nullptr) *read = moved;
  return rc;
}

int NxStorage::WriteAt(u32 offset, const void* bytes, u32 length, u32* written) {
  if (written != nullptr) *written = 0;
  if (length == 0) return 0;
  // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFFF0 plus length 0x20
  // would become 0x10 and pass. Past this check the 32-bit sums below are exact.
  if (bytes == nullptr || static_cast<u64>(offset) + length > kLargestSize) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  if (offset + length > size) {
    // Growing comes before copying so that the clusters exist to be fetched. A gap between the old
    // end and offset reads as zeros. If the transfer then fails, the stream keeps its new size.
    const int rc = SetSize(offset + length);
    if (rc < 0) return rc;
  }
  u32 moved = 0;
  const int rc = Transfer(offset, length, nullptr, static_cast<const char*>(bytes), moved);
  if (written != nullptr) *written = moved;
  return rc;
}

// ---------------------------------------------------------------------------
// Resizing

int NxStorage::Grow(u32 from, u32 needed) {
  NxBase* base = GetBase();
  for (u32 k = from; k < needed; ++k) {
    auto* made = new (std::nothrow) NxCluster(k);
    if (made == nullptr) return ERR_NX_MEMORY;
    int rc = made->Assign(base, nullptr);
    if (rc >= 0) rc = cluster.Append(made, 0);
    if (rc < 0) {
      Release(made);
      return rc;
    }
    rc = Keep(made, k);
    // The local hold goes back whether or not Keep succeeded; from here the cache or the ring
    // holds the new cluster.
    Release(made);
    if (rc < 0) return rc;
  }
  return 0;
}

// A cluster is deleted as an object, loaded when it is not in memory: a
// cluster this transaction made and stored is known to the transaction
// alone, and its held-back store goes with it.
int NxStorage::DeleteCluster(NxClusterOnDemand& ref) {
  NxCluster* held = nullptr;
  int rc = ref.Get(held, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // If the object cannot be loaded, the deletion goes through the reference instead.
  if (rc < 0 || held == nullptr) return ref.Delete(NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  rc = held->Delete(NxFLAT);
  Release(held);
  return rc;
}

// Takes clusters off the end one at a time, so the remaining ones keep their positions and
// numbers.
int NxStorage::Shrink(u32 needed) {
  _NxStorage* impl = transientMembers;
  while (cluster.GetNum() > needed) {
    const u32 index = cluster.GetNum() - 1;
    // The cluster leaves memory before it leaves the database: nothing
    // may store it again.
    if (impl != nullptr) {
      impl->ring.RemoveIndex(index);
      if (impl->cache != nullptr) impl->cache->RemoveFrom(index);
      if (impl->writeCluster != nullptr && impl->writeCluster->clusterNum == index) {
        Release(impl->writeCluster);
        impl->writeCluster = nullptr;
      }
    }
    NxClusterOnDemand last;
    int rc = cluster.Get(last, 0, NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    rc = DeleteCluster(last);
    // A cluster that is already gone still has its entry in the set, so this error is passed over
    // and the entry removed.
    if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return rc;
    rc = cluster.Delete(1);
    if (rc < 0) return rc;
  }
  return 0;
}

// Zeroes the rest of the cluster that holds the old end. Shrinking leaves old bytes behind there,
// and growing again would bring them back into view.
int NxStorage::ClearTail(u32 from, u32 count) {
  const u32 index = from / NxCluster::kSize;
  // When the old end lies on the border after the last cluster there is nothing to clear.
  if (index >= count) return 0;
  NxCluster* last = nullptr;
  int rc = Fetch(index, last);
  if (rc < 0 || last == nullptr) return rc;
  const u32 o = from % NxCluster::kSize;
  std::memset(last->clusterBuffer(1) + o, 0, NxCluster::kSize - o);
  rc = Keep(last, index);
  Release(last);
  return rc;
}

int NxStorage::SetSize(u32 n) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  ShareExclusiveChecker guard("NxStorage::SetSize", base, GetTransactionResource(), 0, 1);
  // An emptied stream keeps its first cluster; only kDropAll frees them
  // all.
  const u32 target = n == kDropAll ? 0 : n;
  // SetSize(0) gives a target of 0 but needs 1 cluster; kDropAll gives 0 for both.
  const u32 needed = n == kDropAll ? 0 : std::max<u32>(1, ClustersFor(target));
  const u32 count = cluster.GetNum();
  // The tail is cleared only when growing, and while size still holds the old end.
  int rc = target > size ? ClearTail(size, count) : 0;
  if (rc >= 0) rc = needed >= count ? Grow(count, needed) : Shrink(needed);
  // Nothing moved, so the store is saved.
  if (target == size && count == cluster.GetNum() && rc >= 0) return rc;
  // Marked before the error check, since a failed Grow or Shrink may already have altered the
  // cluster set. The mark also lets the Store below get past PreStore.
  if (transientMembers != nullptr) transientMembers->state |= kChanged;
  if (rc < 0) return rc;
  size = target;
  return Store(NxFLAT);
}

// ---------------------------------------------------------------------------
// Region locks

namespace {

int LockOne(NxOnDemand& ref, const NxLockSpec& spec) {
  return ref.Lock(&spec, NxNIL_WATCHSPEC);
}
int UnlockOne(NxOnDemand& ref, const NxLockSpec& spec) {
  return ref.Unlock(&spec, NxNIL_WATCHSPEC);
}

}  // namespace

// Runs step on each cluster the range touches, cutting the range at the stream's end, and counts
// in done those that succeeded. It stops at the first failure.
int NxStorage::EachCluster(u32 offset, u32 length, int (*step)(NxOnDemand&, const NxLockSpec&),
                           u16 lockMode, u32* done) {
  *done = 0;
  if (offset >= size || length == 0) return 0;
  const u64 end = std::min<u64>(static_cast<u64>(offset) + length, size);
  const u32 first = offset / NxCluster::kSize;
  // end is one past the last byte, hence the - 1. If kSize were 1000, offset 900 with length 100
  // would stay in cluster 0, and length 101 would reach cluster 1.
  const u32 last = static_cast<u32>((end - 1) / NxCluster::kSize);
  const NxLockSpec spec(lockMode, NxFLAT);
  for (u32 c = first; c <= last; ++c) {
    NxClusterOnDemand ref;
    int rc = cluster.Get(ref, static_cast<int>(c), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc >= 0) rc = step(ref, spec);
    (void)cluster.Unget(ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    ++*done;
  }
  return 0;
}

// Locks whole clusters, so two separate regions within one cluster meet on the same lock.
int NxStorage::LockRegion(u32 offset, u32 length, u16 lockMode) {
  u32 locked = 0;
  const int rc = EachCluster(offset, length, &LockOne, lockMode, &locked);
  if (rc < 0 && locked > 0) {
    // Back to the state before: the clusters locked up to the failing one.
    const u32 first = offset / NxCluster::kSize;
    // The range to undo stops where the failing cluster starts. If kSize were 1000, offset 2500
    // with two clusters locked gives 4000, and clusters 2 and 3 are unlocked. The first failure is
    // still what is returned.
    const u32 upTo = (first + locked) * NxCluster::kSize;
    u32 undone = 0;
    (void)EachCluster(offset, upTo - offset, &UnlockOne, lockMode, &undone);
  }
  return rc;
}

// Expects the offset, length and mode given to LockRegion, as the clusters are worked out again
// from the range.
int NxStorage::UnlockRegion(u32 offset, u32 length, u16 lockMode) {
  u32 unlocked = 0;
  return EachCluster(offset, length, &UnlockOne, lockMode, &unlocked);
}

// ---------------------------------------------------------------------------
// Flushing

int NxStorage::StartCollectStore() {
  _NxStorage* impl = transientMembers;
  // An open collection is joined, not nested: a second start answers 0 and the first
  // EndCollectStore commits for both. A stream without a base has nothing to collect into and also
  // answers 0.
  if (impl == nullptr || GetBase() == nullptr || (impl->state & kCollecting) != 0) return 0;
  NxTransactionResource* resource = GetTransactionResource();
  TransactionManager* manager = resource != nullptr ? resource->InternalTransaction() : nullptr;
  if (manager == nullptr) return ERR_NX_INTERNAL_TXN_MGR_NULL;
  const int rc = manager->Begin(resource, 0, 1);
  if (rc < 0) return rc;
  // Set only after Begin succeeded, so End and Abort never act on a transaction that was not
  // opened here.
  impl->state |= kCollecting;
  return 0;
}

int NxStorage::EndCollectStore() {
  _NxStorage* impl = transientMembers;
  if (impl == nullptr || (impl->state & kCollecting) == 0) return 0;
  // The bit goes before the commit, so an AbortCollectStore after a failed commit does not touch
  // the transaction again.
  impl->state = static_cast<u16>(impl->state & ~kCollecting);
  if (GetBase() == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxTransactionResource* resource = GetTransactionResource();
  TransactionManager* manager = resource != nullptr ? resource->InternalTransaction() : nullptr;
  if (manager == nullptr) return ERR_NX_INTERNAL_TXN_MGR_NULL;
  const int rc = manager->Commit(resource, 0, 1);
  // Warnings become 0 because the ring's flush and Flush take any other value as failure.
  return rc < 0 ? rc : 0;
}

void NxStorage::AbortCollectStore() {
  _NxStorage* impl = transientMembers;
  // Does nothing when no collection is open, so error paths may call it without knowing who closed
  // the collection.
  if (impl == nullptr || (impl->state & kCollecting) == 0) return;
  impl->state = static_cast<u16>(impl->state & ~kCollecting);
  NxTransactionResource* resource = GetTransactionResource();
  TransactionManager* manager = resource != nullptr ? resource->InternalTransaction() : nullptr;
  if (manager != nullptr) (void)manager->Abort(resource, 0, 1);  // the failure is the answer
}

int NxStorage::Flush() {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  _NxStorage* impl = transientMembers;
  ShareExclusiveChecker guard("NxStorage::Flush", base, GetTransactionResource(), 0, 1);
  int rc = StartCollectStore();
  if (rc < 0) return rc;
  NxClusterCache* cache = impl != nullptr ? impl->cache : nullptr;
  const u32 cached = cache != nullptr ? cache->Size() : 0;
  // The application's clusters are stored here because the ring does not hold them. Empty slots
  // answer null, and each hold from GetFrom is given back.
  for (u32 i = 0; i < cached && rc == 0; ++i) {
    NxCluster* kept = cache->GetFrom(i);
    if (kept == nullptr) continue;
    rc = kept->Store(NxFLAT);
    Release(kept);
  }
  // Storing the stream also stores the write cluster, through PreStore.
  if (rc == 0) rc = Store(NxFLAT);
  if (rc == 0 && impl != nullptr) {
    rc = impl->ring.Flush();  // ends the collection
    if (rc != 0) impl->ring.Empty();
    impl->ring.Clear();
  }
  if (rc != 0) {
    AbortCollectStore();
    return rc;
  }
  return EndCollectStore();
}

// ---------------------------------------------------------------------------
// Direct access

int NxStorage::Allocate(NxCluster*& holder, bool forWriting, u32 offset, u32 length,
                        void** pointer, u32* available) {
  if (available == nullptr || pointer == nullptr) return 0;
  *available = 0;
  *pointer = nullptr;
  if (length == 0) return 0;
  if (forWriting && offset + length > size) {
    const int rc = SetSize(offset + length);
    if (rc < 0) return rc;
  }
  if (holder != nullptr) {
    int rc = 0;
    // The caller wrote through the old pointer, so that cluster is stored before its hold is given
    // up.
    if (forWriting) rc = holder->Store(NxDEEP);
    Release(holder);
    holder = nullptr;
    if (rc < 0) return rc;
  }
  const int rc = Fetch(offset / NxCluster::kSize, holder);
  if (rc < 0) return rc;
  if (holder == nullptr) return 0;
  // The pointer reaches at most to the cluster's end or the stream's end. If kSize were 1000, size
  // 2300 and offset 2100 would give 200 bytes; a caller needing more must call again further on.
  const u32 o = offset % NxCluster::kSize;
  *pointer = holder->clusterBuffer(forWriting ? 1 : 0) + o;
  *available = std::min(NxCluster::kSize - o, size - offset);
  return rc;
}

int NxStorage::AllocateForWrite(u32 offset, u32 length, void** pointer, u32* available) {
  if (transientMembers == nullptr) return -1;
  // Checked here because Allocate adds offset and length in 32 bits.
  if (static_cast<u64>(offset) + length > kLargestSize) return ERR_NX_ILLEGAL_PARAMETER;
  return Allocate(transientMembers->writeCluster, true, offset, length, pointer, available);
}

// Unlike ReadAt, a range past the end is refused, not cut. Each iterator has a hold of its own, so
// several reads can stay open side by side.
int NxStorage::AllocateForRead(NxStorageReadIterator& iterator, u32 offset, u32 length,
                               void** pointer, u32* available) {
  if (static_cast<u64>(offset) + length > size) return ERR_NX_RANGE;
  if (transientMembers == nullptr) return ERR_NX_INTERNAL_ERROR;
  return Allocate(iterator.cluster, false, offset, length, pointer, available);
}

void* MakeNxStorage(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxStorage(base, id, tuple);
}

// ---------------------------------------------------------------------------
// NxOLEStorage

NxOLEStorage::NxOLEStorage() : own_(new (std::nothrow) NxOLEClusterCache) {
  SetClusterCache(own_);
}

NxOLEStorage::NxOLEStorage(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxStorage(base, id, tuple), own_(new (std::nothrow) NxOLEClusterCache) {
  SetClusterCache(own_);
}

NxOLEStorage::~NxOLEStorage() {
  // The cache is detached before it is deleted; otherwise the base destructor would call Empty on
  // freed memory.
  SetClusterCache(nullptr);
  delete own_;
}

const NxClassIdentifier& NxOLEStorage::GetClassIdentifier() const { return ClassIdentifier; }

u32 NxOLEStorage::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  // This class answers no offsets of its own; questions about any other class go on to NxStorage.
  if (ClassNumberOf(id) != ClassNumberOf(&ClassIdentifier)) return NxStorage::NxOffsets(id, x, index, instance);
  return 0xFFFFFFFFu;
}

void* MakeNxOLEStorage(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxOLEStorage(base, id, tuple);
}
