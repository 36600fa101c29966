// The buffer collection of a transaction resource: the shared records
// (NxBufInfo) that the transaction holds for the objects of one database,
// one chain per object id ordered by nesting level, newest (highest level)
// first, so that a nested level sees its own version of a record and can
// drop it on abort. Registering an object answers the record to use at a
// level and counts a link on it; releasing takes the link off and recycles
// the record through a free list, or frees it, when none is left. A record
// too long for the free list whose room is no more than a fresh record's
// for a read goes to a second list of at most kRoomListLimit records
// instead, so that loads of objects of a few hundred bytes, and the
// stores of a transaction that writes many of them, allocate and free no
// record each. Records
// of preloaded objects that depend on another object can be kept in a ring
// (the access-pattern cache) when that object is dropped.
//
// Owns every record of its chains, of its free list and of its ring.
//
// Thread-safe: every operation runs under critical section 8
// (NxCS_BUFFER_COLL) of the thread manager, but for the release of a
// reader's own record (one thread's links, outside the map); a thread that
// registers a new record fills it outside the section, and other threads
// that register the same record wait for it after leaving the section.
#ifndef NX_INC_NXBUFFERCOLLECTION_H_
#define NX_INC_NXBUFFERCOLLECTION_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxrefcontainers.h"
#include "sys/nxplatform.h"

class NxBufInfo;
class NxObjIdSLList;
class NxThreadMgr;
class NxTransactionResource;

// Registration modes (the mode argument of NxPersClassBuffer::Register).
#define NxBC_MODE_DELETE 0u      // also a record marked deleted
#define NxBC_MODE_COPY 1u        // a new level copies the lower level's record
#define NxBC_MODE_WRITE 2u       // a new record to write; also a deleted one
#define NxBC_MODE_READ 4u        // a record to read
#define NxBC_MODE_PRELOADED 16u  // as 4, for preloaded records
// As 4, for a reader that gives the record back before anyone else could
// use it: when the collection has no record of the object, the new one is
// the reader's own (outside the map, nobody waits for its filling).
#define NxBC_MODE_READ_ALONE 32u
// As 2, for a record of an object that no level may hold one of yet: when
// the collection has a record of the id, none is handed (nothing changed).
#define NxBC_MODE_WRITE_FRESH 64u

// The newest record of each object id (the head of its chain). Owns the
// chains: Clear destroys every record of every chain.
class NX_EXPORT NxBufInfoMap : private NxOIDMap {
 public:
  NxBufInfoMap() = default;
  ~NxBufInfoMap() override;

  NxBufInfo* GetNewest(const NxObjId& id) const;
  // The entry that holds the newest record of id, or null: a caller that
  // changes the chain's head afterwards, inside the same section, sets the
  // entry's value instead of searching the table again.
  NxHashEntry* GetNewestEntry(const NxObjId& id) const { return _LookUp(id); }
  // The record becomes the newest of its id, which has none yet.
  void AddFirst(NxBufInfo* info);
  // As GetNewestEntry, with what DeleteEntry needs of the entry's place.
  NxHashEntry* GetNewestEntry(const NxObjId& id, NxHashPosition& place) const;
  // The entry GetNewestEntry placed leaves the map (the id's last record
  // left its chain), without a search.
  void DeleteEntry(NxHashPosition& place) { (void)Delete(place, 0); }
  // The record becomes the newest of its id.
  void ReplaceOrAdd(NxBufInfo* info);
  // The record's next becomes the newest of its id, or the id leaves the
  // map when there is none.
  void ReplaceOrDelete(NxBufInfo* info);
  // The newest records in table order; null ends.
  NxBufInfo* GetFirst(NxHashIterator& it) const;
  NxBufInfo* GetNext(NxHashIterator& it) const;
  // Destroys every record of every chain and empties the table.
  void Clear();
  u32 GetNum() const { return NxOIDMap::GetNum(); }

  NxObjId GetOID(void* value) const override;

 private:
  void Cleanup(void* value) override;
};

class NX_EXPORT NxBufferCollection {
 public:
  // freeListLimit: the most released records kept for reuse (0 keeps
  // none); maxCachedBufSize: a record whose data and prefix are longer is
  // freed instead of recycled.
  NxBufferCollection(NxThreadMgr* threadMgr, NxTransactionResource* resource,
                     unsigned short freeListLimit, unsigned maxCachedBufSize);
  virtual ~NxBufferCollection();
  NxBufferCollection(const NxBufferCollection&) = delete;
  NxBufferCollection& operator=(const NxBufferCollection&) = delete;

  // The granularity of new records (below 64: 32), their prefix size and,
  // with a positive cacheSize and no ring yet, a ring of that many slots.
  void Init(unsigned size, unsigned short prefixSize, unsigned unused, int cacheSize);

  // The record of id to use at level, with one more link; found is 1 when
  // it already holds data. Null when refused (a record marked deleted
  // asked for in a mode other than NxBC_MODE_DELETE and NxBC_MODE_WRITE,
  // or any record of the id in NxBC_MODE_WRITE_FRESH).
  virtual NxBufInfo* Register(NxObjId& id, int level, unsigned short& found, unsigned dataSize,
                              unsigned short mode);
  // Takes one link off the record; without links left it leaves its chain
  // (and the ring) and is recycled or freed. A reader's own record
  // (NxBI_ALONE) may wait for that in a slot of one until the collection's
  // next registration or count.
  virtual void Release(NxBufInfo* info);

  // The newest record of the record's id gets the level.
  int DownLevel(NxBufInfo* info, int level);
  int CommitThisSurrogate(NxBufInfo* info, int level);
  // Client-side end of a level: every newest record above level gets it,
  // or (abort) loses a link and, without links, its place as the newest.
  int CommitOnClient(int level);
  int AbortOnClient(int level);
  // The object id was dropped: the records that depend on it go into the
  // ring, or are released without one; the ids of records released on the
  // way are added to list (when given).
  int ReleaseDependBuffers(const NxObjId& id, NxObjIdSLList* list);
  // Empties the ring, releasing each record and listing its id.
  int ClearCache(NxObjIdSLList* list);
  // 1 when the id has a record; count receives the number of ids.
  int IsSurrInBufferCollection(const NxObjId& id, unsigned& count);

  NxThreadMgr* GetThreadMgr() const { return threadMgr_; }
  NxTransactionResource* GetResource() const { return resource_; }
  // The resource's properties moved: the collection now serves another.
  void SetResource(NxTransactionResource* resource) { resource_ = resource; }
  unsigned GetBufferSize() const { return bufferSize_; }
  u32 GetCacheCapacity() const { return cacheCapacity_; }
  // Records in the ring.
  u32 GetCachedCount();
  // Records on the free list.
  u32 GetFreeCount();
  // Records kept for their room (too long for the free list).
  u32 GetRoomCount();

  // The most records the room list keeps; each holds no more than
  // kRoomBytes of record bytes (or one block of the granularity). A
  // transaction that writes a thousand small objects registers a thousand
  // records again and again: they come from this list instead of the heap.
  // At most about 0.7 MiB stay with a collection.
  static constexpr u32 kRoomListLimit = 1024;
  static constexpr u32 kRoomBytes = 512;

 protected:
  NxThreadMgr* threadMgr_;            // not owned; its section 8 guards the collection
  NxTransactionResource* resource_;   // the owning resource
  u16 freeListLimit_;
  u32 maxCachedBufSize_;

 private:
  // REQUIRES for every nts_ operation: the caller holds section 8.
  void nts_Release(NxBufInfo* info);
  // Back to the free list or the room list, or freed.
  void nts_Recycle(NxBufInfo* info);
  // The parked record of a reader alone, if any, recycled.
  void nts_RecycleParked();
  // A kept record for a new registration (the free list's first), or null.
  NxBufInfo* nts_TakeKept();
  // Takes the record out of its ring slot (searched from the last).
  void nts_RemoveFromRing(NxBufInfo* info);
  // Empties the slot, lists the record's id and releases the record.
  void nts_SwapOut(u32 slot, NxObjIdSLList* list);

  u32 bufferSize_ = 512;
  u16 prefixSize_ = 0;
  NxBufInfoMap map_;
  NxBufInfo* freeList_ = nullptr;  // linked through next
  NxBufInfo* roomList_ = nullptr;  // linked through next
  u32 roomCount_ = 0;
  NxBufInfo** cache_ = nullptr;    // the ring; owned
  u32 cacheCapacity_ = 0;
  u32 cacheCount_ = 0;
  u32 cacheCursor_ = 0;
  // A reader's own record released without links, not yet recycled; set
  // without the section (by compare-exchange from null), taken under it.
  std::atomic<NxBufInfo*> parked_{nullptr};
};

#endif  // NX_INC_NXBUFFERCOLLECTION_H_
