// Maps keyed by class id, kept sorted by class number and then version,
// with a one-entry cache of the last entry inserted or found. NxBucketMap
// maps a class number (version 0) to the database's bucket of that class.
//
// Not thread-safe: the database guards its bucket map with section 17.
#ifndef NX_INC_NXCLASSIDMAP_H_
#define NX_INC_NXCLASSIDMAP_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxBucket;
class NxThreadMgr;

class NX_EXPORT NxClassIdSortedMap {
 public:
  struct Entry {
    NxClassId classId;
    void* value;
  };
  static_assert(sizeof(Entry) == 16, "a map entry is 16 bytes");

  NxClassIdSortedMap();
  NxClassIdSortedMap(const NxClassIdSortedMap&) = delete;
  NxClassIdSortedMap& operator=(const NxClassIdSortedMap&) = delete;
  virtual ~NxClassIdSortedMap();

  // 0 and the entry (when out is given) when found; else -502 with pos
  // (when given) at the insertion position.
  int Search(const NxClassId& classId, Entry* out, short* pos);
  // Caches the entry, then inserts it at its place (pos when given);
  // ERR_NX_DUPLICATE_ENTRY when the class id is present already.
  int SortedInsert(const NxClassId& classId, void* value, short* pos);
  // -502 when pos is not below the count.
  int Get(short pos, Entry* out);
  int Delete(short pos);
  // Empties the map and the cache.
  void Clear();
  u32 GetCount() const { return list_.GetCount(); }
  // Searches made so far (statistics).
  u32 GetSearchCount() const { return searches_; }

 protected:
  Entry cache_{NxClassId(0xFFFF, 0), nullptr};  // class number 0xFFFF: empty

 private:
  NxCList list_;
  u32 searches_ = 0;
};

class NX_EXPORT NxBucketMap : public NxClassIdSortedMap {
 public:
  explicit NxBucketMap(NxThreadMgr* threadMgr = nullptr) : threadMgr_(threadMgr) {}

  // Keyed by (class number, 0). A container failure becomes ERR_NX_MEMORY.
  int Insert(const NxClassId& classId, NxBucket* bucket, short* pos);
  // The bucket at a position (then cached); null and -502 past the end.
  int Get(NxBucket*& bucket, short pos);
  // The cached bucket when the cache has the class number, else a search
  // that refreshes the cache. Null and ERR_NX_BUCKET_NOT_FOUND when the
  // class has no bucket.
  int Get(NxBucket*& bucket, const NxClassId& classId, short* pos);
  NxThreadMgr* GetThreadMgr() const { return threadMgr_; }

 private:
  NxThreadMgr* threadMgr_;
};

#endif  // NX_INC_NXCLASSIDMAP_H_
