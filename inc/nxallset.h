// The class extent: every stored object of a class (and of its subclasses,
// as the class's bucket delivers them) in one database, walked through the
// class's bucket with a cursor the bucket hands out for one index or for
// the extent order. The extent holds no elements: the modifying operations
// of an object set answer ERR_NX_ILLEGAL_USE.
//
// On a client connection a fetching positioning reads the current element
// and up to the read-ahead count of following ones in one request; the
// following objects are loaded at once (with the default lock and watch)
// and kept in a cache that later positionings inside the window serve
// without a request. The cache holds one link on each cached object.
//
// Owns its cursor (given back to the bucket), its cache, its section and
// its reconnect record; the bucket belongs to the object manager.
// Thread-safe: every public operation holds the base's mutex as reader
// (writer for the extent's locks) and the extent's own section around the
// cursor, the cache, the current reference and the masks.
#ifndef NX_INC_NXALLSET_H_
#define NX_INC_NXALLSET_H_

#include <memory>
#include <vector>

#include "inc/nxbucket.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxobjset.h"
#include "inc/nxsynch.h"

class NxGenericQuery;
class NxLocalBucket;

class NxBase;
class NxBasicContainer;
class NxBucketCru;
class NxMetaTypeHandle;
class NxMgr;
class NxObjectNote;
class NxOnDemandSet;
class NxSearchCriteria;
class NxSrchSpec;
class NxString;
class NxTransaction;
class NxTypeMgr;

class NX_EXPORT NxAllSet : public NxObjectSet {
 public:
  // Bound to the transaction (the base's current one for null); nothing
  // is associated until the first use.
  NxAllSet(NxBase* base, NxTransaction* transaction);
  // Releases the extent's locks and watches, the cursor and the cache, and
  // leaves the resource's list of extents.
  ~NxAllSet() override;

  // The extent of the persistent class of that name in the base's
  // dictionary, owned by the caller; null for an unknown class or one
  // that keeps no extent.
  static NxAllSet* Make(NxBase* base, const NxString& className);

  int _Notify(NxObjectNote* note) override;
  // The object at the position, remembered for the caller (Unget gives it
  // back). Get(obj, 0, NxCURRENT) on a positioned extent reloads the
  // current element without moving the cursor.
  int baseGet(NxObject** out, int pos, NxSeekMode mode, const NxLockSpec* lock,
              const NxWatchSpec* watch) override;
  int odGet(NxOnDemand& out, int pos, NxSeekMode mode, const NxLockSpec* lock,
            const NxWatchSpec* watch) override;
  // Positions on the reference: ERR_NX_KEY_NOT_FOUND when the extent
  // does not hold it. Find(NxObject*) of the object set builds it.
  int baseFind(NxRef& ref) override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Seek(int pos, NxSeekMode mode) override;
  // The count of the extent (of the cursor's index); -1 as unsigned with
  // error 0 on a filtered extent, whose count is unknown; 0 with error 0
  // when the class cannot be read or has no extent.
  u32 GetNum(int* error = nullptr) const override;
  // SetReadAhead: ERR_NX_ILLEGAL_PARAMETER above 32767 (a negative
  // count). The cache is installed at once only when switching between 0
  // and non-zero; another size waits for the next fetching positioning.
  // The element operations (Insert, Append, Put, Delete, Clear) answer
  // ERR_NX_ILLEGAL_USE; Unget of a reference is the object set's.
  NX_OBJECTSET_OBJECT_OVERRIDES
  using NxObjectSet::Unget;
  NX_OBJECTSET_REFERENCE_OVERRIDES
  // Locks and watches the whole extent through the bucket: each lock mode
  // and watch mode once (ERR_NX_OBJECT_ALREADY_LOCKED / _WATCHED with the
  // masks unchanged); Unlock releases only what the extent holds
  // (ERR_NX_NOT_LOCKED / ERR_NX_NOT_WATCHED).
  int Lock(const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int Unlock(const NxLockSpec* lock, const NxWatchSpec* watch) override;
  // Queries come with query processing: ERR_NX_NOT_IMPL.
  int Query(NxBasicQuery* query, NxObjectSet* result, const NxLockSpec* lock,
            const NxWatchSpec* watch, const NxParameterSet* parameters) override;
  // An extent has no element positions: ERR_NX_NOT_IMPL.
  int GetCurrentPos() const override;
  void BeginCriticalSection() const override;
  void EndCriticalSection() const override;

  // Slots of the extent, after those of the object set.
  virtual int Query(NxBasicQuery* query, NxBasicContainer* result, const NxLockSpec* lock,
                    const NxWatchSpec* watch, const NxParameterSet* parameters);
  // Restricts the cursor to the query's objects: later seeks move only
  // over them (flag non-zero: through the cursor's own index only); a
  // null query removes the filter. A failure leaves no filter.
  virtual int SetFilter(NxBasicQuery* query, u16 flag, const NxParameterSet* parameters);
  virtual int UnsetFilter();
  // Positions on the first entry of the key in the cursor's index:
  // ERR_NX_KEY_NOT_FOUND when there is none.
  virtual int FindKey(char type, void* value, u32 length);

  // Finds the bucket of the extent's class and, with makeCursor, the
  // cursor for the current index. REQUIRES: the caller made the extent's
  // transaction current. ERR_NX_NOT_ASSIGNED without a base,
  // ERR_NX_NOT_OPENED for a base that is not open, ERR_NX_NO_CLASSDESC
  // when the class cannot be resolved and the dictionary tells nothing.
  int Associate(u16 makeCursor);
  // Positions (fetch: also reads the window) inside the extent's section.
  int _Seek(int pos, NxSeekMode mode, u16 fetch, const NxLockSpec* lock, const NxWatchSpec* watch);
  // The n references the criteria select in the cursor's index, appended
  // to result (cleared first) as references of the extent's base.
  int Lookup(u32 n, NxSearchCriteria* criteria, NxOnDemandSet* result);
  // Restricts the cursor to a key range of its index.
  int SelectRange(NxSrchSpec* low, NxSrchSpec* high, u16 lowFlag, u16 highFlag, short count);
  // Positions by key and, for flag bits 0x800F, loads the object found.
  int baseSearch(NxObject** out, NxSrchSpec* spec, u16 flags, short count,
                 const NxLockSpec* lock, const NxWatchSpec* watch);
  int _baseFind(NxRef& ref, u16 associate);
  // Walks another index (-2: the extent order) in the order given;
  // ERR_NX_ILLEGAL_USE for another index while a filter is set.
  int UseIndex(short index, NxSortOp op, u16 associate);
  int SortBy(NxSortOp op) { return UseIndex(-2, op, 1); }
  // The index of the extent's class over the member path, or named so.
  int SortBy(const NxString& member, NxSortOp op);
  int SortByIndex(const NxString& indexName, NxSortOp op);
  // A client whose server lost the cursor: a new cursor at the old
  // position, with the index, order, filter or range re-applied.
  int ReConnectBucketCru();
  // Resets the client registration of the extent's cursor, so that the
  // next use registers it again. Nothing while the extent has no cursor.
  void InvalidateObjregidOfBucketCru();
  // The cache of `size` slots; 0 frees it.
  void CacheInstall(u16 size);
  // Releases every cached object (default locks and watches included).
  void CacheInvalidate();
  // The slot of the object in the cache; -1 when absent.
  int GetCachePos(const NxObject* object) const;
  bool IsAssigned() const { return GetBase() != nullptr; }

  // What the extent stands on, for callers that inspect it.
  NxBucket* GetBucket() const { return bucket_; }
  NxBucketCru* GetBucketCru() const { return cursor_; }
  const NxRef& GetCurrentRef() const { return current_; }
  short GetIndex() const { return index_; }
  NxSortOp GetSortOp() const { return sortOp_; }
  short GetCacheCount() const { return cacheCount_; }
  short GetCacheSize() const { return static_cast<short>(cache_.size()); }

 private:
  // What a client must re-apply after a reconnect: the last range (flags
  // bits 0 and 1 its two flags) and whether a filter was set (bit 3).
  struct ReconnectRecord {
    ~ReconnectRecord();
    u32 flags = 0;
    std::vector<NxSrchSpec> low;   // values owned
    std::vector<NxSrchSpec> high;  // values owned
    short count = 0;
    const NxTypeMgr* types = nullptr;  // the base's; makes and frees the values
    std::unique_ptr<NxGenericQuery> filter;  // the last SetFilter's query (a copy)
  };

  bool IsClient() const;
  NxMgr* Manager() const;
  // The cursor move for a positioning from the cache's point of view; the
  // new cache start goes to newStart.
  void CursorMove(int pos, NxSeekMode& mode, int& delta, int& newStart) const;
  // _Seek, telling whether the cache served it. REQUIRES: the caller holds
  // the extent's section.
  int Position(int pos, NxSeekMode mode, u16 fetch, const NxLockSpec* lock,
               const NxWatchSpec* watch, bool& fromCache);
  // Serves a positioning from the cache: 1 when it hit (rc its result).
  int ServeFromCache(int pos, NxSeekMode mode, const NxLockSpec* lock, const NxWatchSpec* watch,
                     int& rc);
  // Loads the window's following references into the cache.
  int FillCache(const NxRef* refs, short delivered, int newStart, const NxLockSpec* defaultLock,
                const NxWatchSpec* defaultWatch);
  // A copy of the watch with the extent (or an object) as its origin and
  // callback when it names none.
  static NxWatchSpec OwnWatch(const NxWatchSpec& watch, const NxCallbackBase* owner);
  // Drops the cursor after failures and at the end.
  void DropCursor();
  // The local bucket of a cursor a run may serve; null otherwise.
  NxLocalBucket* RunBucket() const;
  // A step of delta in mode answered from the run: true with the
  // reference reached; false, with nothing changed, when the run does not
  // answer it (empty, another step, or no longer standing).
  bool TakeFromRun(int delta, NxSeekMode mode, NxRef& reached);
  // Takes the service's word for the run just counted or checked, and the
  // reading resource's state beside it.
  void TakeRunGuard(NxLocalBucket* local);
  // Whether the word and the resource stand as TakeRunGuard found them: the
  // run's count then stands without asking the service.
  bool RunGuardStands() const;
  // Takes the run of the step of delta the cursor just made.
  void KeepRun(int delta);
  // Moves the cursor to the element the run answered last and forgets
  // the run: every other use of the cursor starts with it. REQUIRES: the
  // caller holds the extent's section.
  int SettleRun();
  // Keeps the filter's query for a reconnect (client cursors that keep
  // state); a filter lifted or set anew drops the old one.
  void RememberFilter(NxQuery* query, u16 flag);
  // Keeps the range for a reconnect (client cursors that keep state).
  void RememberRange(NxSrchSpec* low, NxSrchSpec* high, u16 lowFlag, u16 highFlag, short count);
  // Releases every lock and watch of the masks on the bucket.
  void ReleaseExtentLocks();
  // The common search step of FindKey and baseSearch.
  int Search(NxObject** out, NxSrchSpec* spec, u16 flags, short count, const NxLockSpec* lock,
             const NxWatchSpec* watch);
  // SortBy and SortByIndex: the index found by member path or name.
  int SortByPath(const NxString& text, NxSortOp op, bool byName);
  // Finds the index whose name or member path is `text` for the class.
  int FindIndexNumber(const NxString& text, bool byName, short& number);

  NxBucket* bucket_ = nullptr;      // the object manager's
  NxBucketCru* cursor_ = nullptr;   // owned through the bucket
  NxRef current_;                   // invalid before the first positioning
  short index_ = -2;                // -2: the extent order
  NxSortOp sortOp_ = NxSORT_FORWARD;
  ReconnectRecord* reconnect_ = nullptr;  // owned
  std::vector<NxObject*> cache_;    // one link held per filled slot
  std::vector<u8> cacheFlags_;      // bit 0 default lock held, bit 1 watch registered
  i32 cacheStart_ = -1;             // extent position of slot 0; -1 unknown
  short cacheIndex_ = -1;           // the current element's slot; -1 not cached
  short cacheCount_ = 0;
  // How many elements the cursor stands beyond the current one after the
  // cache was dropped inside its window (the cursor stays on the last
  // slot); relative moves take it into account.
  int cursorAhead_ = 0;
  u16 requestedReadAhead_ = 0;
  // The run of the last step of a local walk through a member index: the
  // references its next steps reach, while what the index service counted
  // for them stands, answered without a step of the cursor (which stays
  // on the entry the run started from until the run is settled).
  struct WalkRun;
  std::unique_ptr<WalkRun> run_;
  NxMTObj ownLock_;
};

#endif  // NX_INC_NXALLSET_H_
