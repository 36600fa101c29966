// The clusters of stored streams and the caches that keep them in memory:
// the cluster object, its reference and set companions, the application
// caches and the ring of a stream's recently touched clusters.
#include <algorithm>
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxstorage.h"
#include "nxcore/dbapi/system_class_util.h"
#include "nxcore/inc/nxcheckers.h"

// Holds the pieces a stored stream is cut into and the structures that keep them in memory between
// calls. A cluster notes whether its bytes changed, and its PreStore skips the store when they did
// not. An application cache finds clusters by their index, while each stream's ring takes them in
// the order they are touched. Both take a hold with Remember and give it back with Forget. When
// the ring is nearly full it stores its clusters in one collection, opened and closed through the
// owning stream.
NxClassIdentifier NxCluster::ClassIdentifier(0, 98, nullptr);
NxClassIdentifier NxClusterOnDemand::ClassIdentifier(0, 97, nullptr);
NxClassIdentifier NxClusterOnDemandLSet::ClassIdentifier(0, 96, nullptr);
NxClassIdentifier NxOLEStorageAllSet::ClassIdentifier(0, 94, nullptr);

namespace {

using nxdbapi::ClassNumberOf;
using nxdbapi::Typed;

// Gives back one hold. Null is let through, so callers can pass an empty slot without a test.
void Release(NxCluster* cluster) {
  if (cluster != nullptr) (void)cluster->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
}

}  // namespace

// ---------------------------------------------------------------------------
// NxCluster

NxCluster::NxCluster(u32 index) : clusterNum(index), changed(1) {
  std::memset(data, 0, sizeof data);
}

NxCluster::NxCluster(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxObject(base, id, tuple) {
  std::memset(data, 0, sizeof data);
}

NxCluster::~NxCluster() = default;

const NxClassIdentifier& NxCluster::GetClassIdentifier() const { return ClassIdentifier; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Answers a member's byte offset by its index. Another class or an unknown index gets 0xFFFFFFFF,
// which cannot be taken for a real offset.
u32 NxCluster::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  if (ClassNumberOf(id) != ClassNumberOf(&ClassIdentifier)) return 0xFFFFFFFFu;
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxCluster, data));
    case 1: return static_cast<u32>(offsetof(NxCluster, clusterNum));
    case 2: return static_cast<u32>(offsetof(NxCluster, changed));
    default: return 0xFFFFFFFFu;
  }
}
#pragma GCC diagnostic pop

// The caller writes through the returned pointer unseen, so asking for writing marks the cluster
// changed beforehand; otherwise PreStore would skip it.
char* NxCluster::clusterBuffer(int forWriting) {
  if (forWriting != 0) changed = 1;
  return data;
}

u32 NxCluster::copyFrom(u32 offset, char* destination, u32 length) const {
  if (offset >= kSize) return 0;
  // The check above keeps kSize - offset from wrapping. A request past the end is cut: at offset
  // kSize - 10, a length of 25 copies 10 bytes and returns 10.
  const u32 n = std::min(length, kSize - offset);
  std::memcpy(destination, data + offset, n);
  return n;
}

// Cuts at the cluster's end as copyFrom does, so the caller must carry on in the next cluster with
// whatever the returned count leaves over.
u32 NxCluster::copyTo(u32 offset, const char* source, u32 length) {
  if (offset >= kSize) return 0;
  const u32 n = std::min(length, kSize - offset);
  std::memcpy(data + offset, source, n);
  changed = 1;
  return n;
}

// An unchanged cluster answers WRN_NX_SKIP_THIS instead of 0, so clusters that were only read cost
// no write.
int NxCluster::PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void**) {
  if (changed == 0) return WRN_NX_SKIP_THIS;
  changed = 0;
  return 0;
}

void* MakeNxCluster(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxCluster(base, id, tuple);
}

// ---------------------------------------------------------------------------
// Companions

const NxClassIdentifier& NxClusterOnDemand::GetDescIdentifier() const {
  return NxCluster::ClassIdentifier;
}
// The object arrives as a plain NxObject; Typed turns it and the result code into the cluster
// answer.
int NxClusterOnDemand::Get(NxCluster*& out, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = NxOnDemand::Get(object, lock, watch, 1);
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxClusterOnDemandLSet::GetDescIdentifier() const {
  return NxCluster::ClassIdentifier;
}
int NxClusterOnDemandLSet::Get(NxCluster*& out, int offset, NxSeekMode mode,
                               const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxOLEStorageAllSet::GetDescIdentifier() const {
  return NxOLEStorage::ClassIdentifier;
}
int NxOLEStorageAllSet::Get(NxOLEStorage*& out, int pos, NxSeekMode mode, const NxLockSpec* lock,
                            const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, pos, mode, lock, watch);
  return Typed(rc, object, out);
}

// ---------------------------------------------------------------------------
// Application caches

NxClusterCache::~NxClusterCache() = default;
// These defaults keep nothing. As GetFrom answers null, a stream using them sees its cluster as
// not cached and puts it into its ring instead.
void NxClusterCache::PutInto(NxCluster*, u32) {}
NxCluster* NxClusterCache::GetFrom(u32) { return nullptr; }
void NxClusterCache::RemoveFrom(u32) {}
void NxClusterCache::HandsOff(u32) {}
void NxClusterCache::Empty() {}
u32 NxClusterCache::Size() { return 0; }
void NxClusterCache::Connect(NxStorage*) {}
void NxClusterCache::Disconnect(NxStorage*) {}

NxOLEClusterCache::~NxOLEClusterCache() { NxOLEClusterCache::Empty(); }

void NxOLEClusterCache::PutInto(NxCluster* cluster, u32 index) {
  if (cluster == nullptr || index >= kSlots || slots_[index] == cluster) return;
  // The new hold is taken before the old one is given back, so a failed Remember leaves the slot
  // as it was.
  if (cluster->Remember() < 0) return;
  Release(slots_[index]);
  slots_[index] = cluster;
}

// A cluster found here comes with an extra hold, which the caller has to give back.
NxCluster* NxOLEClusterCache::GetFrom(u32 index) {
  if (index >= kSlots || slots_[index] == nullptr) return nullptr;
  return slots_[index]->Remember() < 0 ? nullptr : slots_[index];
}

void NxOLEClusterCache::RemoveFrom(u32 index) {
  if (index >= kSlots) return;
  Release(slots_[index]);
  slots_[index] = nullptr;
}

// Empties the slot without giving back its hold, unlike RemoveFrom; the hold passes to the caller.
void NxOLEClusterCache::HandsOff(u32 index) {
  if (index < kSlots) slots_[index] = nullptr;
}

void NxOLEClusterCache::Empty() {
  for (u32 i = 0; i < kSlots; ++i) RemoveFrom(i);
}

// ---------------------------------------------------------------------------
// The ring

NxStorageClusterCache::NxStorageClusterCache(NxStorage* owner, u16 slots) : owner_(owner) {
  // The trailing parentheses set every slot to null. If the array cannot be had, count_ is 0, the
  // loops do nothing and PutInto answers -1.
  slots_ = new (std::nothrow) NxCluster*[slots]();
  count_ = slots_ != nullptr ? slots : 0;
}

// Gives back the holds but runs no flush.
NxStorageClusterCache::~NxStorageClusterCache() {
  Empty();
  delete[] slots_;
}

// Answers 1 for a cluster already in the ring, which gets no second hold, and -1 when there is
// nothing to put or no slot. Otherwise the answer is Advance's, so a put can store the whole ring.
// The caller needs a hold of its own, since that flush gives back the ring's.
int NxStorageClusterCache::PutInto(NxCluster* cluster) {
  if (cluster == nullptr || count_ == 0) return -1;
  if (IsInCache(cluster) != 0) return 1;
  const int rc = cluster->Remember();
  if (rc < 0) return rc;
  // The slot at the next index is always free: the ring empties before
  // the index reaches the last slot.
  slots_[next_] = cluster;
  return Advance();
}

int NxStorageClusterCache::IsInCache(const NxCluster* cluster) const {
  for (u16 i = 0; i < count_; ++i) {
    if (slots_[i] == cluster) return 1;
  }
  return 0;
}

void NxStorageClusterCache::RemoveFrom(const NxCluster* cluster) {
  for (u16 i = 0; i < count_; ++i) {
    if (slots_[i] != nullptr && slots_[i] == cluster) {
      Release(slots_[i]);
      slots_[i] = nullptr;
    }
  }
}

// Finds the cluster by its number, for a caller such as the stream's Shrink that has no pointer to
// it. The slot becomes a gap that the other loops pass over.
void NxStorageClusterCache::RemoveIndex(u32 index) {
  for (u16 i = 0; i < count_; ++i) {
    if (slots_[i] != nullptr && slots_[i]->clusterNum == index) {
      Release(slots_[i]);
      slots_[i] = nullptr;
    }
  }
}

int NxStorageClusterCache::Advance() {
  if (count_ == 0) return 0;
  // With 10 slots, the put into slot 8 gives 8 + 1 >= 9 and flushes, so nine clusters go out
  // together and slot 9 stays empty.
  if (next_ + 1 >= count_ - 1) {
    const int rc = Flush();
    // A failed flush gives its holds back too: the ring starts empty.
    if (rc != 0) Empty();
    Clear();
    return rc;
  }
  ++next_;
  return 0;
}

int NxStorageClusterCache::Flush() {
  if (owner_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  ShareExclusiveChecker guard("NxStorageClusterCache::Flush", owner_->GetBase(),
                              owner_->GetTransactionResource(), 0, 1);
  // If the stream is already collecting, this joins that collection, and the end or abort below
  // closes it for the stream too.
  int rc = owner_->StartCollectStore();
  for (u16 i = 0; i < count_ && rc >= 0; ++i) {
    NxCluster* cluster = slots_[i];
    if (cluster == nullptr) continue;
    rc = cluster->Store(NxFLAT);
    if (rc != 0) break;
    // The slot's hold is given back whether or not others still hold the
    // cluster: the slot no longer counts for it.
    Release(cluster);
    slots_[i] = nullptr;
  }
  if (rc != 0) {
    // What the collection stored so far goes with it: a flush is whole or
    // not at all.
    owner_->AbortCollectStore();
    return rc;
  }
  return owner_->EndCollectStore();
}

// Drops the pointers without giving back holds, so it may run only once Flush or Empty has
// released them; otherwise the holds would leak.
void NxStorageClusterCache::Clear() {
  for (u16 i = 0; i < count_; ++i) slots_[i] = nullptr;
  next_ = 0;
}

void NxStorageClusterCache::Empty() {
  for (u16 i = 0; i < count_; ++i) Release(slots_[i]);
  Clear();
}

int NxStorageClusterCache::SetSize(u16 n) {
  // The flush result is kept and returned at the end; the resize goes ahead whatever it was.
  const int rc = Flush();
  Empty();
  auto* fresh = new (std::nothrow) NxCluster*[n]();
  // The old array is still in place here, emptied but usable at its former size.
  if (fresh == nullptr) return ERR_NX_MEMORY;
  delete[] slots_;
  slots_ = fresh;
  count_ = n;
  next_ = 0;
  return rc;
}

u16 NxStorageClusterCache::Held() const {
  u16 held = 0;
  for (u16 i = 0; i < count_; ++i) held = static_cast<u16>(held + (slots_[i] != nullptr ? 1 : 0));
  return held;
}

// The iterator's hold keeps the memory handed out by AllocateForRead in place, so that pointer
// must not be used after the iterator is gone.
NxStorageReadIterator::~NxStorageReadIterator() { Release(cluster); }
