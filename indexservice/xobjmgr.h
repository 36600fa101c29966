// The node cache of one open index: the only way to the nodes of its tree.
// It hands out node objects by record number and reads them on a miss,
// keeps every held node registered under its record number, keeps unheld
// nodes in ten release lists by level and age and destroys the oldest when
// the cache count or the file's node cache budget is exceeded (the node
// just released goes last: a walk goes on with it), defers the
// writing of modified nodes while a storage transaction runs and keeps
// them cached until its commit writes each once (only the file's byte
// budget makes it write one earlier), gives the
// writing transaction private copies at the less-exclusive-commit level,
// and keeps the tree's version and its three entry counters with a working
// set for the writing transaction and a committed set for everybody else.
// One per open index, owned by its index manager.
//
// Thread-safety: when the index file is shared by several threads the
// registry, lists and counters are guarded by critical section 6 of the
// thread manager (skipped by a thread that holds the writer side). A node
// belongs to the operation that holds it.
#ifndef NX_INDEXSERVICE_XOBJMGR_H_
#define NX_INDEXSERVICE_XOBJMGR_H_

#include <atomic>
#include <memory>
#include <vector>

#include "inc/internal/nxblkrec.h"
#include "sys/nxplatform.h"

class NxCritSect;
class NxServerCallProfile;
class NxTransactionContext;
class XObj;
class filemgm_t;
class idxmgm_t;

// The three entry counters of an index.
struct idx_counts_t {
  u32 entries = 0;     // key and datum pairs
  u32 dupEntries = 0;  // data under keys that hold two or more
  u32 dupKeys = 0;     // keys that hold two or more data
};

// One registered record number: its primary node (whose private copy, if
// any, hangs off the primary) and its link on the publish list.
struct XObjCacheEntry {
  u32 key = 0;
  XObj* primary = nullptr;
  XObjCacheEntry* publishLink = nullptr;  // null: not on the publish list
  XObjCacheEntry* next = nullptr;         // the bucket's next entry, or the pool's next free one
};

// Registered nodes by record number, with the publish list of the entries
// the writing transaction touched (newest first, ending in the mark 1).
// A chained table whose entries come from a pool of its own: an entry
// erased is kept for the next insert, so registering a node allocates
// nothing once the pool holds as many entries as were ever registered at
// once. The buckets start at 16 and double when the entries outnumber them.
class XObjCache {
 public:
  explicit XObjCache(u32 expected);
  ~XObjCache();
  XObjCache(const XObjCache&) = delete;
  XObjCache& operator=(const XObjCache&) = delete;

  XObjCacheEntry* Find(u32 key);
  // A new entry for key (not present); null when memory is short.
  XObjCacheEntry* Insert(u32 key);
  void Erase(XObjCacheEntry* entry);
  u32 Count() const { return count_; }
  // The buckets of the expected count, however few are made yet (what the
  // file's accounting charges for the table, from its making to its end).
  u32 Buckets() const { return buckets_; }
  template <class F>
  void ForEach(F f) {
    for (u32 b = 0; b < bucketCount_; ++b) {
      for (XObjCacheEntry* e = heads_[b]; e != nullptr; e = e->next) f(e);
    }
  }

  static XObjCacheEntry* End() { return reinterpret_cast<XObjCacheEntry*>(uintptr_t{1}); }
  XObjCacheEntry* publishHead = End();

 private:
  struct Chunk;
  XObjCacheEntry*& Head(u32 key) { return heads_[key & (bucketCount_ - 1)]; }
  void Grow();

  std::unique_ptr<XObjCacheEntry*[]> heads_;
  u32 bucketCount_ = 0;  // a power of two
  Chunk* chunks_ = nullptr;
  XObjCacheEntry* free_ = nullptr;
  u32 count_ = 0;
  u32 buckets_ = 0;
};

// Oldest and newest node of one release list.
struct CCache {
  XObj* oldest = nullptr;
  XObj* newest = nullptr;
};

// Level of GetXObj for kind 255 that takes a duplicate tree's inner node
// as well as its leaf.
constexpr u8 kIdxAnyDuplicateLevel = 0;

constexpr int kIdxReleaseLists = 10;
// Eviction stops with this many nodes cached, whatever the budget.
constexpr u32 kIdxMinCached = 10;
// Bytes the file's accounting charges for the table.
constexpr u64 kIdxBucketBytes = 8;
constexpr u64 kIdxEntryBytes = 32;

// A count of the changes of every index this process holds: every move of
// a node cache's tree versions, every data field rewritten in place, and
// every overlay a transaction opens. What was read while it stood was read
// of the indexes as they still are (a walk's run checks it first).
inline std::atomic<u64> gIdxChangeEpoch{0};
inline void IdxNoteChange() { gIdxChangeEpoch.fetch_add(1, std::memory_order_acq_rel); }
inline u64 IdxChangeEpoch() { return gIdxChangeEpoch.load(std::memory_order_acquire); }

// The registry of the cache.
struct Reg {
  XObjCache* table = nullptr;  // owned
  XObj* dirty = nullptr;       // head of the modified nodes, newest first
  CCache lists[kIdxReleaseLists];
  u32 registered = 0;
  u32 cacheCount = 0;  // 0: no count limit, only the byte budget
  u32 cached = 0;
  u8 baseLevel = 0;
};

class XObjMgr {
 public:
  // `index` is borrowed for the cache's life (it owns the cache).
  explicit XObjMgr(idxmgm_t* index);
  // Destroys every node object, held ones included.
  ~XObjMgr();
  XObjMgr(const XObjMgr&) = delete;
  XObjMgr& operator=(const XObjMgr&) = delete;

  // A new empty registry for the cache count; the lock when the file is
  // shared by several threads. -1001 when memory is short.
  int Init(idxmgm_t* index, u32 cacheCount);

  // The node of a record (held once more), or a new unregistered node for
  // record 0. Kind 1 asks for a key node (level 0: a leaf is demanded),
  // kind 255 for a duplicate node (level 255: a duplicate list or leaf
  // node, kIdxAnyDuplicateLevel: either node of a duplicate tree).
  XObj* GetXObj(NxTransactionContext* ctx, u32 record, u8 kind, u8 level, int& result);
  int Remember(XObj* node);
  // One holder less; at the last a node goes to a release list (a failed
  // swap-out write of an evicted node is returned) or is destroyed.
  int UngetXObj(NxTransactionContext* ctx, XObj* node);
  int Release(NxTransactionContext* ctx, XObj* node);
  int Add(NxTransactionContext* ctx, XObj* node);
  int AddOrGet(NxTransactionContext* ctx, XObj*& node);
  int Drop(NxTransactionContext* ctx, XObj* node);
  int Remove(NxTransactionContext* ctx, XObj* node);
  void SetModify(NxTransactionContext* ctx, XObj* node);
  int StoreXObj(NxTransactionContext* ctx, XObj* node);
  // From HoldFileLevel to DropFileLevel the storage transaction level of
  // the index file is taken as asked once at the hold, instead of under
  // the file's lock at every node store and release: the holder keeps the
  // level standing meanwhile (an insert run inside its own storage level,
  // which no other context can end). A holder that asked the level of the
  // file already passes it.
  void HoldFileLevel(int level = -1);
  void DropFileLevel() { heldLevel_.store(-1, std::memory_order_relaxed); }
  int EraseXObj(NxTransactionContext* ctx, XObj* node, int drop);
  void AddToDirtyList(XObj* node);
  void RemoveFromDirtyList(XObj* node);
  int Flush(NxTransactionContext* ctx, NxServerCallProfile* profile);
  // Reads a node record into buffer; the level byte out, and the block
  // file's hold of the head the buffer got.
  int Load(NxTransactionContext* ctx, u16 check, u32 record, u16 length, u8* buffer, u8& level,
           BlkHeldHead* heldHead);
  XObj* MakeXObj(NxTransactionContext* ctx, u32 record, u8 kind, u8 level, u16 size, u8* buffer);
  u8* CreateObjData(u32 size, char fill);
  int ExchangeSecId(NxTransactionContext* ctx, XObj* a, XObj* b);
  int Publish(NxTransactionContext* ctx);
  // Publish, with the storage transaction level of the index file already
  // asked by a caller that publishes several caches of one file.
  int Publish(NxTransactionContext* ctx, int fileLevel);
  int AbortedTransaction(NxTransactionContext* ctx);
  void SaveNesting(NxTransactionContext* ctx, u8 level);
  void RestoreNesting(NxTransactionContext* ctx, u8 level);
  // Copies of the modified nodes, taken when a nested level starts over
  // changes that are not written yet: the abort of that level discards
  // every node the transaction touched, and RestoreModified then puts the
  // copies back, modified, as the outer levels left them. -1001 when
  // memory is short (nothing is kept then).
  int SaveModified(NxTransactionContext* ctx);
  // REQUIRES: the abort of the level has settled the cache. -1001 when a
  // copy could not be registered again (its change is lost).
  int RestoreModified(NxTransactionContext* ctx);
  void DropSavedModified();

  u32 GetTreeVersion(NxTransactionContext* ctx) const;
  // Adds 1, skipping 0 (a cursor version of 0 always searches again).
  u32 IncTreeVersion(NxTransactionContext* ctx);
  // As steps calls of IncTreeVersion, for changes made in one go.
  u32 IncTreeVersion(NxTransactionContext* ctx, u32 steps);
  void SetVersions(NxTransactionContext* ctx, u32 version);
  int GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys) const;
  int SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int AddNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int SubNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  // Every counter set, saved ones included; the versions stay.
  int InitNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);

  // Changes nothing while a node is modified.
  void SetCacheCount(u32 count);
  // Writes the modified nodes, then destroys every unheld node object and
  // starts an empty registry; a node still held is freed at its last
  // release.
  int ClearCache();

  idxmgm_t* Index() const { return index_; }
  filemgm_t* File() const;
  // Bytes of a key node's buffer: the record in whole clusters with room
  // for one entry more.
  u32 NodeBufferSize(u16 nodeSize, u8 keyLength) const;
  u32 RegisteredCount() const { return reg_.registered; }
  u32 CachedCount() const { return reg_.cached; }
  u32 CacheCount() const { return reg_.cacheCount; }
  u8 BaseLevel() const { return reg_.baseLevel; }
  // What the cache did since it was made: node reads (every miss), node
  // writes and node record deletions, the counts a call profile takes.
  u64 NodeReads() const { return reads_; }
  u64 NodeWrites() const { return writes_; }
  u64 NodeDeletions() const { return deletions_; }
  bool HasDirtyNodes() const { return reg_.dirty != nullptr; }
  // Test seam: probe(user, record, born) after every write of a node
  // record, born for the write that made the record; null ends it.
  using WriteProbe = void (*)(void* user, u32 record, bool born);
  void SetWriteProbe(WriteProbe probe, void* user) {
    probe_ = probe;
    probeUser_ = user;
  }
  void NoteWrite(u32 record, bool born) {
    if (probe_ != nullptr) probe_(probeUser_, record, born);
  }

 private:
  class Locked;
  bool IsWriter(NxTransactionContext* ctx) const;
  int RegGet(u32 record, NxTransactionContext* ctx, XObj*& node);
  // Registers a node just loaded (loaded: the load's result), or destroys
  // it when the load or the registration failed.
  int RegisterLoaded(NxTransactionContext* ctx, XObj*& node, int loaded);
  int RegPut(XObj* node);
  // Puts an unheld node into its release list and evicts.
  int RegRelease(XObj* node);
  // Evicts down to the count and the byte budget; `spare` goes last.
  int Evict(const XObj* spare = nullptr);
  void LeaveList(XObj* node);
  void AppendToList(XObj* node);
  int ListOf(const XObj* node) const;
  // The first unheld node of the lowest release list, oldest first, that
  // can go; `spare` only when no other can.
  XObj* OldestCached(const XObj* spare = nullptr);
  // Changed nodes that nobody holds wait outside the release lists while
  // a storage transaction runs (parked), counted only by the byte budget;
  // the oldest parked node goes when that is spent.
  void Park(XObj* node);
  // Back into its release list, once written or no longer changed.
  void Unpark(XObj* node);
  XObj* OldestParked();
  bool InTransaction() { return FileLevel() != 0; }
  // The file's storage transaction level: the held one, else asked.
  int FileLevel();
  // Unregisters; keep leaves the object to its holder.
  void RegDelete(XObj* node, bool keep);
  // Unregisters and destroys, or leaves a held node to be freed at its
  // last release.
  void Discard(XObj* node);
  void Destroy(XObj* node);
  XObjCacheEntry* EntryOf(XObj* node) const;
  void JoinPublish(XObjCacheEntry* entry);
  void SettlePublish(XObjCacheEntry* entry, bool publish);
  void DestroyTable();
  int MakeTable();
  void HandOut(u32 version);
  void RaiseAboveHandedOut();

  idxmgm_t* index_;
  Reg reg_;
  NxCritSect* lock_ = nullptr;
  std::vector<idx_counts_t> saved_;  // index: nesting level
  std::vector<XObj*> savedModified_;  // owned, unregistered copies
  WriteProbe probe_ = nullptr;
  void* probeUser_ = nullptr;
  idx_counts_t committed_;
  idx_counts_t working_;
  u32 committedVersion_ = 1;
  u32 workingVersion_ = 1;
  u32 highestVersion_ = 1;  // the highest version handed out
  // Counted by every context, some outside the cache's lock.
  std::atomic<u64> reads_{0};
  std::atomic<u64> writes_{0};
  std::atomic<u64> deletions_{0};
  // The level HoldFileLevel took, -1 when none is held; read by every
  // context that stores or releases nodes of this cache.
  std::atomic<int> heldLevel_{-1};
};

#endif  // NX_INDEXSERVICE_XOBJMGR_H_
