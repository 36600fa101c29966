// Stored byte streams: a byte string of any length kept in the database as
// ordinary persistent objects, so that it takes part in transactions,
// locking and replication like any object. An NxStorage holds the stream's
// size and an ordered set of references to NxCluster objects of 4096 bytes
// each; cluster c holds the bytes from c * 4096. A stream of size s > 0
// has (s - 1) / 4096 + 1 clusters; an emptied stream (SetSize(0)) keeps
// its first cluster and SetSize(0xFFFFFFFF) drops them all.
//
// Reads and writes fetch the clusters on demand. The last touched
// clusters stay in a ring of ten slots per stream (at most nine are held
// between flushes); the ring stores the changed ones together when it
// fills, by Flush, or when the transaction stores them. All cluster stores
// of one flush form one storage transaction. An application cache
// (NxClusterCache) may keep clusters in memory by index instead;
// NxOLEStorage keeps its first ten clusters in one.
//
// Offsets and lengths are u32: a range whose end would pass 0xFFFFFFFE is
// refused (ERR_NX_ILLEGAL_PARAMETER) with nothing changed.
//
// Not thread-safe: one stream is used by one thread at a time; the
// operations hold the base's guards for their steps.
#ifndef NX_INC_NXSTORAGE_H_
#define NX_INC_NXSTORAGE_H_

#include "inc/nxallset.h"
#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "sys/nxplatform.h"

class NxCluster;
class NxOLEStorage;
class NxStorage;
struct _NxStorage;

// One cluster of a stream: 4096 bytes and its index in the stream.
class NX_EXPORT NxCluster : public NxObject {
 public:
  // A new cluster of the index, zero-filled and changed.
  explicit NxCluster(u32 index);
  NxCluster(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxCluster() override;

  NX_OBJECT_CLASS_IDENTITY

  static u32 ClusterSize() { return kSize; }
  // The cluster's bytes; forWriting non-zero marks the cluster changed.
  char* clusterBuffer(int forWriting);
  // Copy up to the cluster's end: the bytes copied.
  u32 copyFrom(u32 offset, char* destination, u32 length) const;
  u32 copyTo(u32 offset, const char* source, u32 length);
  u16 IsChanged() const { return changed; }

  // WRN_NX_SKIP_THIS for an unchanged cluster; else the changed bit is
  // cleared and the record written.
  int PreStore(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
               void** user) override;
  int Activate() override { return 0; }

  static constexpr u32 kSize = 4096;
  char data[kSize];    // stored
  u32 clusterNum = 0;  // stored
  u16 changed = 0;     // transient: 1 when the bytes must be stored
};

class NX_EXPORT NxClusterOnDemand : public NxOnDemand {
 public:
  NxClusterOnDemand() = default;
  explicit NxClusterOnDemand(NxBase* base) : NxOnDemand(base) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxOnDemand::Get;
  int Get(NxCluster*& out, const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
};

// The clusters of a stream in index order.
class NX_EXPORT NxClusterOnDemandLSet : public NxOnDemandSet {
 public:
  NxClusterOnDemandLSet(NxBase* base, int expectedNum) : NxOnDemandSet(NxLSET, base, expectedNum) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxCluster*& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

// The extent of NxOLEStorage.
class NX_EXPORT NxOLEStorageAllSet : public NxAllSet {
 public:
  explicit NxOLEStorageAllSet(NxBase* base) : NxAllSet(base, nullptr) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxOLEStorage*& out, int pos, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

// An application's cache of a stream's clusters, keyed by cluster index.
// This base keeps nothing.
class NX_EXPORT NxClusterCache {
 public:
  NxClusterCache() = default;
  virtual ~NxClusterCache();
  NxClusterCache(const NxClusterCache&) = delete;
  NxClusterCache& operator=(const NxClusterCache&) = delete;

  virtual void PutInto(NxCluster* cluster, u32 index);
  // The cluster with one more hold for the caller, or null.
  virtual NxCluster* GetFrom(u32 index);
  // Releases the cluster of the index and forgets it.
  virtual void RemoveFrom(u32 index);
  // Forgets the cluster of the index without releasing it.
  virtual void HandsOff(u32 index);
  virtual void Empty();
  virtual u32 Size();
  virtual void Connect(NxStorage* storage);
  virtual void Disconnect(NxStorage* storage);
};

// Clusters 0 to 9 of a stream, each held once while cached; other indexes
// are not cached.
class NX_EXPORT NxOLEClusterCache : public NxClusterCache {
 public:
  NxOLEClusterCache() = default;
  ~NxOLEClusterCache() override;

  void PutInto(NxCluster* cluster, u32 index) override;
  NxCluster* GetFrom(u32 index) override;
  void RemoveFrom(u32 index) override;
  void HandsOff(u32 index) override;
  void Empty() override;
  u32 Size() override { return kSlots; }

  static constexpr u32 kSlots = 10;

 private:
  NxCluster* slots_[kSlots] = {};
};

// The ring of a stream's recently touched clusters: each filled slot holds
// one hold on its cluster. When the next slot would be the last one, the
// ring stores its clusters and empties.
class NX_EXPORT NxStorageClusterCache {
 public:
  NxStorageClusterCache(NxStorage* owner, u16 slots);
  ~NxStorageClusterCache();
  NxStorageClusterCache(const NxStorageClusterCache&) = delete;
  NxStorageClusterCache& operator=(const NxStorageClusterCache&) = delete;

  // -1 for null, 1 when the cluster is in the ring already, else the
  // result of Advance (the flush's when the ring filled).
  int PutInto(NxCluster* cluster);
  int IsInCache(const NxCluster* cluster) const;
  // Releases every slot holding the cluster.
  void RemoveFrom(const NxCluster* cluster);
  // As RemoveFrom for the cluster of the index.
  void RemoveIndex(u32 index);
  int Advance();
  // Stores every cluster in one collected store of the stream and
  // releases it: 0, or the first failure (the collected store is then
  // abandoned).
  int Flush();
  // Empties the slots without releasing.
  void Clear();
  // Releases every cluster and clears.
  void Empty();
  // Flushes and replaces the slots by n empty ones.
  int SetSize(u16 n);

  u16 GetSize() const { return count_; }
  u16 GetNext() const { return next_; }
  // The filled slots.
  u16 Held() const;

 private:
  NxCluster** slots_ = nullptr;
  u16 count_ = 0;
  u16 next_ = 0;
  NxStorage* owner_;
};

// The cluster an AllocateForRead hands out stays held by the iterator
// until the next allocation or the iterator's end.
class NX_EXPORT NxStorageReadIterator {
 public:
  NxStorageReadIterator() = default;
  ~NxStorageReadIterator();
  NxStorageReadIterator(const NxStorageReadIterator&) = delete;
  NxStorageReadIterator& operator=(const NxStorageReadIterator&) = delete;

  NxCluster* cluster = nullptr;
};

class NX_EXPORT NxStorage : public NxObject {
 public:
  // An empty stream, changed so that its first Store writes it.
  NxStorage();
  NxStorage(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxStorage() override;
  NxStorage(const NxStorage&) = delete;
  NxStorage& operator=(const NxStorage&) = delete;

  NX_OBJECT_CLASS_IDENTITY

  u32 GetSize() const { return size; }
  // Reads up to length bytes from offset (none from the size on): the
  // bytes moved go to *read; the result of the first failing cluster, else
  // 0.
  int ReadAt(u32 offset, void* buffer, u32 length, u32* read = nullptr);
  // Writes at offset, growing the stream first when needed.
  int WriteAt(u32 offset, const void* bytes, u32 length, u32* written = nullptr);
  // 0 empties the stream (one cluster kept); 0xFFFFFFFF drops every
  // cluster. Clusters behind the new end are deleted from the database;
  // bytes a growth reaches read as zero; the stream object is stored when
  // the size changed.
  int SetSize(u32 n);
  // Locks (unlocks) the clusters touched by the range with the mode, depth
  // NxFLAT; a failed lock unlocks again those locked before it.
  int LockRegion(u32 offset, u32 length, u16 lockMode);
  int UnlockRegion(u32 offset, u32 length, u16 lockMode);
  // Stores the cached and changed clusters and the stream in one storage
  // transaction.
  int Flush();
  // Drops every cached cluster without storing it.
  void ClearCache();
  // Replaces the application cache (the old one is emptied and
  // disconnected); the caller keeps ownership.
  void SetClusterCache(NxClusterCache* cache);
  NxClusterCache* GetClusterCache() const;
  void ActivateReadAhead();
  // Direct access to cluster memory: *pointer and *available bytes there
  // (up to the cluster's end and the stream's size). The cluster stays
  // held until the next allocation; a written one is stored then.
  int AllocateForWrite(u32 offset, u32 length, void** pointer, u32* available);
  int AllocateForRead(NxStorageReadIterator& iterator, u32 offset, u32 length, void** pointer,
                      u32* available);
  int StartCollectStore();
  int EndCollectStore();
  // The ring of recently touched clusters, or null.
  NxStorageClusterCache* GetRing() const;

  // Stores the current write cluster first; WRN_NX_SKIP_THIS for an
  // unchanged stream.
  int PreStore(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
               void** user) override;
  int Activate() override { return 0; }

  // The process-wide read-ahead count of the cluster sets (initially 10).
  static u16* ReadAhead();

  NxClusterOnDemandLSet cluster;  // stored
  u32 size = 0;                   // stored

 protected:
  friend class NxStorageClusterCache;

  // Abandons a running collected store.
  void AbortCollectStore();

  _NxStorage* transientMembers = nullptr;  // owned; null when it could not be made

 private:
  int Fetch(u32 index, NxCluster*& out);
  int Allocate(NxCluster*& holder, bool forWriting, u32 offset, u32 length, void** pointer,
               u32* available);
  // Hands the fetched cluster to the application cache: true when it
  // keeps it.
  bool CachedByApplication(NxCluster* fetched, u32 index);
  // Keeps a touched cluster in memory: in the application cache, else in
  // the ring (whose flush may fail).
  int Keep(NxCluster* touched, u32 index);
  // Copies between the clusters and `into` (reading) or `from` (writing),
  // cluster by cluster; `moved` the bytes copied before a failure.
  int Transfer(u32 offset, u32 length, char* into, const char* from, u32& moved);
  // Zeroes the bytes from `from` to the end of their cluster, left from a
  // longer size, before the stream grows over them.
  int ClearTail(u32 from, u32 count);
  int Grow(u32 from, u32 needed);
  int Shrink(u32 needed);
  int DeleteCluster(NxClusterOnDemand& ref);
  int EachCluster(u32 offset, u32 length, int (*step)(NxOnDemand&, const NxLockSpec&),
                  u16 lockMode, u32* done);

  static u16 readAhead;
};

class NX_EXPORT NxOLEStorage : public NxStorage {
 public:
  NxOLEStorage();
  NxOLEStorage(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxOLEStorage() override;

  NX_OBJECT_CLASS_IDENTITY

 private:
  NxOLEClusterCache* own_;
};

NX_EXPORT void* MakeNxCluster(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxStorage(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxOLEStorage(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXSTORAGE_H_
