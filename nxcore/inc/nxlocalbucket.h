// The in-process bucket of one persistent class in one open database: the
// class's extent (the surrogate index of its object ids), its member
// indexes, the cursors over them, auto values, check-out and footprints,
// and the class-level locks, watches and client rights.
//
// The administration creates a bucket on first use and the object manager
// owns it until the database closes. Each index is opened in its index
// service the first time it is used; the index entries (one per index, the
// extent first) are built at construction.
//
// Thread-safety: opening and closing indexes and every change of the entry
// list run under the thread manager's section 7 (bucket index), which
// readers of the entries take too; the lock and watch tables and the
// rights share section 5. Cursor operations take no lock of their own.
#ifndef NX_NXCORE_INC_NXLOCALBUCKET_H_
#define NX_NXCORE_INC_NXLOCALBUCKET_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "inc/nxbucket.h"
#include "inc/nxexport.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxclientobjectlock.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "sys/nxplatform.h"

class NxBufferMemberAccessor;
class ZIRO;
class NxClient;
class NxClientAttrRight;
class NxClientClassRight;
class NxDerivedList;
class NxFootPrint;
class NxIdxBounds;
class NxIndexSearchSpec;
class NxIndexService;
class NxIndexTypeMP;
class NxIndexSpec;
class NxLocalAdmin;
class NxLocalBucketCru;
class NxLockDesc;
class NxLockEntry;
class NxObjDesc;
class NxObjectDesc;
class NxPersClassBuffer;
class NxQList;
class NxQPlan;
class NxFilterData;
class NxQFilterStatistic;
class NxQListEntry;
class NxQProgress;
class NxQTree;
struct NxQSortValueDesc;
class NxQTElem;
class NxRights;
class NxServBucket;
class NxStoreDeleteOp;
class NxSubObjQueue;
class NxTransaction;
class NxWatchDesc;

// The default index service and the empty name, process-wide.
NX_EXPORT extern const NxString DEFIDXSRV;  // "DOZ-Index-Service"
NX_EXPORT extern const NxString EMPTYSTR;   // ""

// The name of the extent index of a database that keeps one index file.
inline constexpr const char* NxSURROGATE_INDEX_NAME = "NxObjId";
// Index names longer than this are cut by the index file's dictionary.
inline constexpr u32 NxINDEX_FILE_NAME_LIMIT = 29;

// "useExistingSequentialId" and the notification trace mask
// ("traceObjectActions") are read once per process; a new configuration
// (tests) is read again after this.
NX_EXPORT void NxLocalBucketForgetOnceReadSettings();

class NX_EXPORT NxLocalBucket : public NxBucket {
 public:
  // The bucket of cls (borrowed, may be null in tests) in base: builds the
  // index entries and registers the bucket.
  NxLocalBucket(NxBase* base, NxMetaPersClass* cls);
  ~NxLocalBucket() override;

  // The index file name ("00123.idx", "_00123.idx" for a dictionary).
  int GetName1(NxString& name) override;

  // ---- Slots of the bucket interface ------------------------------------
  int IsIndexOpened(short indexId) override;
  NxPositionSpec* CreatePositionSpec(NxTransactionResource* resource, int* error,
                                     short indexId) override;
  int DeletePositionSpec(NxPositionSpec* spec) override;
  int AssignPositionSpec(NxTransactionResource* resource, NxPositionSpec* target,
                         NxPositionSpec* source) override;
  int GetNum(NxTransactionResource* resource, int* error, short indexId) override;
  int NumberOfTrees() override;
  int SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out, u32* keyLength,
             void* key, u16 flag, NxSortOp order) override;
  int SeekGet(NxTransactionResource* resource, NxBucketCru* cursor, int count, NxSeekMode mode,
              NxSortOp order, short& number, NxRef* refs, const NxLockSpec* lock,
              const NxWatchSpec* watch, NxPCBufCollection* buffers,
              const NxLockSpec* preloadLock, const NxWatchSpec* preloadWatch) override;
  int SearchGet(NxTransactionResource* resource, NxBucketCru* cursor, short indexId,
                NxSrchSpec* spec, short n, short& number, u8 direction, u16 flags, NxRef* refs,
                const NxLockSpec* lock, const NxWatchSpec* watch,
                NxPCBufCollection* buffers) override;
  int Lookup(NxBucketCru* cursor, short indexId, NxSearchCriteria* criteria, u32 n, u8 flagByte,
             NxRef* refs) override;
  int SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxSrchSpec* from, NxSrchSpec* to,
                  u16 a, u16 b, short indexId, u8 mode, const NxClassId& target,
                  u16 c) override;
  int RefreshObjRef(NxTransactionResource* resource, NxRef& ref) override;
  int OpenIndexTree(const NxString& indexName, const NxString& serviceName, NxIndexMP* param,
                    short& indexId, u16 create) override;
  int InsertIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream& key,
                  NxSecRef& ref) override;
  int DeleteIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream* key,
                  NxSecRef& ref) override;
  int SearchIndex(NxBucketCru* cursor, short indexId, u32 length, void* key,
                  NxRef& out) override;
  int Query(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query, const NxClassId& target,
            const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) override;
  int SubQuery(NxLList* in, const NxClassId& cls, NxQuery* query, const NxClassId& target,
               const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) override;
  int QRefQuery(NxQRefList* refs, const NxClassId& cls, NxQuery* query, NxQTree* tree,
                const NxLockSpec* lock, const NxWatchSpec* watch, u16 flags, short a,
                short b) override;
  int SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query,
                const NxClassId& target, u16& state, u16 flags) override;
  int OpenOld() override;
  int OpenNew() override;
  int Close() override;
  int SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override;
  int UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override;
  int Convert(NxBucket* oldBucket) override;
  int FootPrint(NxFootPrintList& list) override;
  int CheckOut(NxRef& ref, NxLockSpec& lock, NxCheckOutSpec& spec) override;
  int UnCheck(NxFootPrintList& list, NxLockSpec& lock, NxCheckOutSpec& spec) override;
  // Opens the extent (creating it when asked) under section 7; codes of
  // the storage layer are mapped as opening codes.
  virtual int OpenIndexFile(u16 create);
  // Detaches the extent's spec and closes the default service's session.
  virtual int CloseIndexFile();
  // Closes every open index of the class; the first failure stops.
  virtual int CloseIndexTree();

  // ---- Runs of a walk's steps ----------------------------------------------
  // A walk through a member index steps from entry to entry, a walk of the
  // extent from object to object; among the data of one key, and among the
  // extent's keys of one leaf, the index service can tell the references
  // the next steps of one would reach without a read (its run), and move
  // the cursor along them later in one go. `count` is the walk's step, 1 or
  // -1, in `order`.
  //
  // The entries of the run ahead of the cursor's entry for steps of count,
  // as SeekRd(cursor, count, NxCURRENT, ...) would reach them one after the
  // other now: their number (0 for none, always for a filtered cursor or
  // another bucket's cursor), of which up to `room` go into run, kRunStride
  // bytes each (none with a null run). The cursor does not move.
  static constexpr u32 kRunStride = 16;  // an entry, zero behind
  int RunAhead(NxBucketCru* cursor, int count, NxSortOp order, u8* run, u16 room);
  // The references of the first `count` entries that RunAhead handed out
  // for the cursor (kRunStride bytes apart) into refs: for a member index
  // stored references, for the extent the object and class ids behind
  // their lengths. How many lead the run up to the first entry that a
  // step could not hand over (ids longer than their stored forms, which
  // SeekRd's step answers with ERR_NX_OVERFLOW), or that does not load.
  static u16 RefsOfRun(const NxBucketCru* cursor, const u8* stored, u16 count, NxRef* refs);
  // Moves the cursor `steps` (at least 0) steps of count along the run
  // that RunAhead last counted, as that many SeekRd steps would have while
  // the run stood (the caller answered them from it), whatever changed
  // since. ERR_NX_POSITION_SPEC_INVALID, with the cursor as it was, when
  // the cursor holds no run that long.
  int StepAlongRun(NxBucketCru* cursor, int count, NxSortOp order, int steps);
  // SeekRd(cursor, count, NxCURRENT, out, nullptr, nullptr, 0, order) for
  // the step past a run that RunAhead counted in full and whose steps
  // were all taken (StepAlongRun settled them): the kept stretch ends
  // there, so the service's kept step would only decline, and the step
  // goes to its seek without asking for one. The same answer and place.
  int StepPastRun(NxBucketCru* cursor, int count, NxRef& out, NxSortOp order);
  // The word the run RunAhead just counted stands by, and its value (out):
  // while the word keeps it, the cursor is used for nothing but steps
  // answered from the run and the reading transaction's resource, level,
  // serial, shadow form and model flags stay as they were, the run stands
  // as RunAhead would count it again. Null where the index service gives
  // no such word (RunAhead must then be asked before each step).
  const std::atomic<u64>* RunGuard(NxBucketCru* cursor, u64& value);
  // The database's data file, which a walk asks to prefetch the records
  // of the run's next entries (ZIRO::RecordReadPlace); null when there is
  // none.
  const ZIRO* RecordFile() const;

  // ---- Files --------------------------------------------------------------
  // The data of a class lives in the database's data file: nothing to do.
  int CreateDataName() { return 0; }
  int CloseData() { return 0; }
  int OpenDataFile() { return 0; }
  int CreateDataFile() { return 0; }

  // ---- Extent ---------------------------------------------------------------
  // An object's extent entry as a walk over its classes makes it once for
  // all their extents: the stored forms of its id (the key) and of its
  // class id (the datum), with the reference they were made from.
  struct ExtentBytes {
    NxRef from;
    u32 keyLength = 0;  // 0: not made yet
    u32 datumLength = 0;
    u8 key[16] = {};
    u8 datum[8] = {};
  };
  // A null resource is the base's current one. With `entry` the bytes made
  // for the same reference before are taken, else they are made there.
  int StoreObjRef(NxTransactionResource* resource, NxRef& ref, int flags,
                  ExtentBytes* entry = nullptr);
  int DeleteObjRef(NxTransactionResource* resource, NxRef& ref);
  // Opens the extent (section 7 held by the caller when reached through
  // OpenIndexFile or GetIndexSpec).
  int OpenSurrogateIndex(u16 create);
  // Whether the stored extent of a class holds no object, told by the first
  // step of a walk of its bucket (the same tree of the index file, seen by
  // the same resource) without the class's description or its bucket: 1
  // empty, 0 not empty; a code where that cannot be told so (the extent
  // lives in an index file of the class's own, it has no active descriptor
  // of the default service, no session of that service is open, the tree
  // is missing or unreadable), and then only the bucket's walk answers.
  static int StoredExtentIsEmpty(NxLocalAdmin* admin, u16 classNumber, const char* typeName,
                                 NxTransactionResource* resource);

  // ---- Records and classes ------------------------------------------------
  int GetRefClassDesc(NxRef& ref, NxMetaPersClass*& desc, u16 withVersion);
  // Fills the auto-value members of a record about to be stored; the last
  // two arguments are not used.
  int HandleAutoValues(NxTransactionResource* resource, NxLocalAdmin* admin,
                       NxPersClassBuffer* buffer, NxRef& ref, NxStoreDeleteOp* op, u32 flags);
  int _PrepareAutoValueAccessors(NxMetaPersClass* cls);
  int _ClearAutoValueAccessors();
  // Query execution's view of an object it could not read: a missing or
  // locked object becomes a warning and the error is cleared.
  static int MapQueryErrorCodesToWarning(int& error, int& warning, NxRef* ref);

  // ---- Check-out and footprints -----------------------------------------
  int DoFootPrint(NxFootPrint& footprint);

  // ---- Client/server --------------------------------------------------------
  // The server handler's answer; ERR_NX_ILLEGAL_USE without one (error
  // left unchanged).
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, int& error) override;
  // The client served now; in-process the one local client. Not owned.
  NxClient* GetClient();
  // The server-side request handler; null unless the database is served.
  NxComReg* GetServerHandler() const { return serverHandler_; }

  // ---- Class locks and watches (section 5) --------------------------------
  // A lock or watch on the class as a whole (its extent) for one
  // transaction, with a use count: an equal lock or watch placed again
  // counts one use more. AddLock refuses a lock that conflicts with
  // another transaction's class lock (ERR_NX_CLASS_LOCKED) or object locks
  // (ERR_NX_ACCESS_DENIED), and an EXCLUSIVE one while objects of the
  // class tree are in use.
  int AddLock(NxLockDesc* lock);
  // One use less; ERR_NX_NOT_LOCKED without an equal class lock.
  int DelLock(NxLockDesc* lock);
  // Recomputes the strongest class lock. REQUIRES: section 5 held.
  int ResetMaxLock();
  // Only for EXCLUSIVE: whether objects of the class or a derived class are
  // in use (the object manager's refusal), ERR_NX_NO_CLASSDESC without a
  // class description; 0 otherwise.
  int TestExclusive(NxLockDesc* lock);
  int AddWatch(NxWatchDesc* watch);
  // One use less of the equal watch; without one, the watches of the same
  // owner, depth and origin that together cover the watch's mode lose one
  // use each; ERR_NX_NOT_WATCHED when they do not cover it.
  int DelWatch(NxWatchDesc* watch);
  // May an object of the class get this lock, given the class locks: 0,
  // or ERR_NX_CLASS_LOCKED. REQUIRES: section 5 held (AddObjLock).
  int TestLock(NxLockEntry* request);
  // The object locks of the class counted per transaction (called by the
  // object descriptors when a lock entry comes and goes).
  int AddObjLock(NxLockEntry* request);
  // ERR_NX_NOT_LOCKED when the owner has no object lock counted.
  int DelObjLock(NxLockEntry* request);
  int ResetObjMaxLock();
  // Drops every class lock, class watch and object-lock count of the
  // transaction: 0.
  int CleanLockWatch(const NxTransaction* transaction);
  // Whether the class has watches of its own. Read without the section.
  bool HasWatches() const { return classWatchCount_.load(std::memory_order_relaxed) != 0; }
  // The watch notes of an event on an object of the class: the object's
  // own watches through its descriptor, then the class watches; the result
  // of the last delivery, 0 when none was delivered.
  int NotifyClients(NxTransactionResource* resource, const NxRef& ref, u16 action,
                    NxPersClassBuffer* buffer, const NxTransaction* only, NxObjDesc* desc,
                    const NxTransaction* except, u16 insert, NxDepthMode depth, u16 lockMode);

  // Copies of the class-level state, each taken under section 5.
  NxLockEntry GetMaxClassLock();
  NxLockEntry GetMaxObjLock();
  std::vector<NxLockListEntry> GetClassLocks();
  std::vector<NxWatchListEntry> GetClassWatches();
  std::vector<NxClientObjectLock> GetClientObjectLocks();

  // ---- Re-moding sub-objects and persistent locks -------------------------
  // After a store: the object's depth locks and watches reach the
  // sub-objects it now references and leave those it no longer does (the
  // lock release waits for the store op's commit when one is given). A
  // failing lock of an added sub-object undoes the step and is the result.
  int ReMode(NxTransactionResource* resource, NxObjDesc* desc, NxSubObjQueue& added,
             NxSubObjQueue& dropped, NxStoreDeleteOp* op);
  int ExtendLocks(NxTransactionResource* resource, NxObjDesc* desc, NxLockListEntry* lock,
                  NxSubObjQueue& queue);
  int AbridgeLocks(NxTransactionResource* resource, NxObjDesc* desc, NxLockListEntry* lock,
                   NxSubObjQueue& queue);
  int ExtendWatches(NxTransactionResource* resource, NxObjDesc* desc, NxWatchListEntry* watch,
                    NxSubObjQueue& queue);
  int AbridgeWatches(NxTransactionResource* resource, NxObjDesc* desc, NxWatchListEntry* watch,
                     NxSubObjQueue& queue);
  // The read path's restore of a stored persistent lock: 0 (keep 1)
  // without the persistent-lock property. Otherwise the object's lock
  // object is found: none clears both property bits in the descriptor and
  // in the buffer's header; one is granted on the object as a persistent
  // lock, after a requested lock that is persistent or conflicts with it
  // was taken back (keep 0); several give ERR_NX_RESTORE_PERSLOCK. The
  // event receiver's flags are as they were on every path.
  int RestorePersistentLock(NxTransactionResource* resource, NxRef& ref, NxPersClassBuffer* buffer,
                            NxObjectDesc* desc, NxLockDesc* requested, u16& keep);

  // ---- Rights (section 5) ---------------------------------------------------
  int AddRight(NxClientClassRight* right);
  int RemoveRight(NxClient* client);
  NxClientClassRight* GetRight(NxClient* client);
  // Whether the resource may access objects of the class: the class locks
  // (ERR_NX_ACCESS_DENIED), then, with authorization, the client's class
  // right (ERR_NX_NO_PERMISSION without one, the right's refusal). The
  // attribute right out and the rights out come from the client's right.
  int TestAccess(const NxTransactionResource* resource, u16 access, NxClientAttrRight*& attribute,
                 NxRights* rights);
  // The rights half of TestAccess alone (0 when the resource has
  // authorization off or the class is a dictionary class).
  int TestClientRight(const NxTransactionResource* resource, u16 access,
                      NxClientAttrRight*& attribute, NxRights* rights);
  int ReEvalAttrRight(NxTransactionResource* resource, NxRef& ref, NxObjDesc* desc);

  // ---- Index set-up (section 7) -------------------------------------------
  // Builds the entries from the database's descriptor list, or from the
  // class description for a class the list does not know (adding the new
  // descriptors to the list). ERR_NX_INDEX_EXISTS, nothing built, when two
  // indexes of the class would have one name in the index file.
  int InitBkIdxSpecs(u16 lock);
  int DeinitBkIdxSpecs(u16 lock);
  // The spec of the index (-2: the extent), opened on first use when open
  // is set; null when there is none. entry: the index's entry or null.
  NxIndexSpec* GetIndexSpec(short indexId, const NxBkIdxSpecEntry*& entry, u16 open);
  // GetIndexSpec(cursor's index, open) for a cursor's walk: the spec the
  // cursor holds while no entry of this bucket changed since it was handed
  // out (no entry added, removed or moved, no spec attached or detached),
  // else looked up (and held) again. Steps of a walk pay no section then.
  NxIndexSpec* CursorIndexSpec(NxLocalBucketCru* cursor);
  // Every change of the entries or of their specs calls this, under
  // section 7 and before the old spec may go: cursors look theirs up again.
  void IndexSpecsChanged();
  // The entry of the index, without opening it; null when there is none.
  const NxBkIdxSpecEntry* GetBkIdxSpec(short indexId);
  NxIndexSpec* GetIndexSpecByName(const NxString& indexName, NxBkIdxSpecEntry*& entry, u16 open,
                                  u16 createExtent);
  int GetIndexMP(NxIndexMP*& out, short indexId, u16 newest);
  int GetIndexMPByName(NxIndexMP*& out, const NxString& indexName, u16 newest);
  // The logical id of the member index whose spec name ("%05d_" and the
  // index name) and service are given; ERR_NX_NO_INDEX when the name has
  // not that form or no index matches.
  int GetLogicalIndexId(const NxString& specName, const NxString& serviceName, short& id);
  int RegisterIndexService(NxTransactionResource* resource);
  // The number of index entries (the extent's included), and the entry at
  // a position (null past the end).
  u32 GetIndexEntryCount();
  const NxBkIdxSpecEntry* GetIndexEntry(u32 position);

  // ---- Index keys -------------------------------------------------------------
  int InsertIndex(NxTransactionResource* resource, short indexId, u32 keyLength, void* key,
                  NxSecRef& ref);
  int DeleteIndex(NxTransactionResource* resource, short indexId, u32 keyLength, void* key,
                  NxSecRef& ref);

  // ---- Member-path index entries of one object ------------------------------
  // The descriptor's key image (its key registry) holds the keys last
  // indexed for the object, one part per member path of cls. Index
  // replaces the entries of the old image by those of the record (only
  // where keys differ; all of them without an old image) and keeps the new
  // image; UnIndex removes them all (ERR_NX_ALREADY_DELETED without an
  // image) and drops the image; Extract only records the record's keys as
  // the image (state NxOD_HAS_KEYS set, NxOD_STATE_2000 cleared). A failure
  // keeps the old image.
  int Index(NxTransactionResource* resource, NxMetaPersClass* cls, NxPersClassBuffer* record,
            NxObjDesc* desc);
  int UnIndex(NxTransactionResource* resource, NxMetaPersClass* cls, NxObjDesc* desc);
  int Extract(NxTransactionResource* resource, NxMetaPersClass* cls, NxPersClassBuffer* record,
              NxObjDesc* desc);
  // The key of one index (logical id, owned by classNumber) of an object:
  // from the record when given, else from the descriptor's image
  // (ERR_NX_INTERNAL_ERROR without one); neither: 0 and no bytes. length is
  // the key buffer's room in, the bytes written out.
  int GetKey(NxTransactionResource* resource, NxMetaPersClass* cls, u16 classNumber,
             short indexId, u32& length, void* key, NxPersClassBuffer* record, NxObjDesc* desc);
  // Every key of that index, from the record when given, else from the
  // descriptor's image: one per element of a collection the index keys,
  // else the one key.
  int GetKeys(NxTransactionResource* resource, NxMetaPersClass* cls, u16 classNumber, short indexId,
              NxPersClassBuffer* record, NxObjDesc* desc, std::vector<std::string>& keys);
  // Whether the index keys a collection's elements (an object has as many
  // entries there as elements).
  bool IndexOverCollection(short indexId);

  // ---- Conversion -----------------------------------------------------------
  int ConvertObject(NxTransactionResource* resource, NxRef& ref, NxMetaPersClass* oldClass);

  // ---- Cursors ----------------------------------------------------------------
  // The raw positioning step. keyLength and dataLength are the capacities
  // of the caller's buffers and become the lengths found; an entry that
  // does not fit gives ERR_NX_OVERFLOW with the needed lengths and copies
  // nothing.
  // Without tryKept, a step of one goes to the service's seek without
  // asking it for a kept step first (see StepPastRun).
  int Seek(NxBucketCru* cursor, int count, NxSeekMode mode, u32* keyLength, void* key,
           u32* dataLength, void* data, u16 flag, bool tryKept = true);
  // The longest key the index's service accepts (254 when it cannot tell).
  u16 GetMaxKeyLength(short indexId);
  // 0 when the index of the path can be used through cursors or streams.
  int CheckIndexAvailability(NxIndexMP* path);
  // The optimizer's estimate for one element's condition: without an
  // index (id -1) the type's own estimate over the value, else the index
  // service's, with the operator it hands back in compareOp. The element's
  // estimation receives the figure. ERR_NX_NO_INDEX for an unknown or
  // unreadable index, ERR_NX_INDEX_SPEC_INVALID without spec or service;
  // codes mapped by the base.
  int EvalIndex(NxTransactionResource* resource, short indexId, char typeCode, u16& compareOp,
                void* value, u8 flags, u32 length, NxIdxBounds* bounds, NxQTElem* element);
  // Moves a cursor with a query filter to the count-th matching object
  // relative to mode; the reference found into ref (cleared on failure).
  // ERR_NX_ILLEGAL_USE without a query filter, ERR_NX_RANGE when no
  // further object matches (the cursor stays where it was).
  int FilteredSeek(NxTransactionResource* resource, NxBucketCru* cursor, int count,
                   NxSeekMode mode, NxRef& ref);
  // The walk behind FilteredSeek and the plan's leaf filters: the entry
  // found (reference, sort values, verified mark) into entry. matchMode 1
  // confirms every hit on the object; skipCopy leaves out the copy that
  // restores the inner cursor after a failure. The two int pointers are
  // passed on and not read. A progress object, when given, is asked after
  // every step; a statistic counts the compares and hits.
  int _FilteredSeek(NxTransactionResource* resource, NxBucketCru* cursor, int count,
                    NxSeekMode mode, NxQListEntry& entry, int* first, int* second, u16 matchMode,
                    u16 skipCopy, NxQProgress* progress, NxQFilterStatistic* statistic);
  // Attaches the tree as the cursor's query filter (see SetFilter): the
  // index trees of its indexed root become the walk's ranges; with flag 8
  // only one tree on the cursor's own index with at most one bound is
  // kept; flag 16 leaves the tree to the caller. A failure leaves the
  // cursor without filter.
  int _SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQTree* tree, const NxClassId& target,
                 u16 flags, NxQSortValueDesc* sortDescs, u16 sortCount);

  // ---- Searches and ranges on a cursor --------------------------------------
  // The search behind SearchGet, SearchIndex and Lookup: finds the key (the
  // raw key, else the typed values with the operator) in the index and
  // moves the cursor onto the object found, in the cursor's own index when
  // that is another one. The cursor moves only to an entry found and
  // admitted by its key range; on failure it stays. found (at most 1 on
  // entry) becomes the number of references delivered into result. With
  // get and a collection the object is read into it under lock and watch.
  // ERR_NX_RANGE for an empty index, ERR_NX_KEY_NOT_FOUND for a key not
  // there or outside the range, or found and refused by the query filter.
  int _Search(NxTransactionResource* resource, u16 get, NxBucketCru* cursor, short indexId,
              u32 keyLength, void* key, NxSrchSpec* values, short count, short& found,
              u8 flagByte, u16 op, NxRef* result, const NxLockSpec* lock,
              const NxWatchSpec* watch, NxPCBufCollection* buffers);
  // The key the object has in the cursor's index, into key (keyLength: its
  // capacity, then the key's length): the object id for the extent, else
  // computed from the object's record (ERR_NX_ALREADY_DELETED without one).
  int JoinBucketCrus(NxTransactionResource* resource, NxLocalBucketCru* cursor, NxRef& ref,
                     u32& keyLength, u8* key);
  // Every key the object has in the cursor's index (one per element of a
  // collection the index keys), as JoinBucketCrus computes the one.
  int JoinBucketCrusKeys(NxTransactionResource* resource, NxLocalBucketCru* cursor, NxRef& ref,
                         std::vector<std::string>& keys);
  // Attaches a key range to the cursor: later seeks stay inside it. A
  // failure leaves the cursor without a range.
  int _SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxIndexSearchSpec* lower,
                   NxIndexSearchSpec* upper, const NxClassId& target, u16 flags);

  // Whether the extent was opened.
  u16 IsExtentOpen() const { return extentOpen_; }
  // The result of building the index entries at construction: the
  // administration destroys a bucket whose set-up failed.
  int GetInitResult() const { return initResult_; }

 private:
  // A null resource is the base's current one.
  NxTransactionResource* Resource(NxTransactionResource* resource) const;
  int AttachSurrogateSpec(NxLocalAdmin* admin, NxMetaPersClass* cls, NxIndexService* service,
                          u16 create);
  // 0 for a spec ready for key operations; ERR_NX_NO_INDEX for none or a
  // closed one, ERR_NX_INDEX_SPEC_INVALID for one without a service.
  static int ReadySpec(const NxIndexSpec* spec);
  NxLocalAdmin* LocalAdmin() const;
  NxMetaPersClass* LinkedClass() const;
  u16 ClassNumber() const;
  int ChangeIndex(NxTransactionResource* resource, short indexId, NxIndexDataStream* key,
                  NxSecRef& ref, bool insert, bool rawKey);
  int ChangeExtent(NxTransactionResource* resource, NxRef& ref, bool insert,
                   ExtentBytes* entry = nullptr);
  // Refuses two indexes of the class whose names the index file cannot tell
  // apart (ERR_NX_INDEX_EXISTS, logged).
  int CheckIndexNames(const std::vector<NxString>& names) const;
  // The entry of the index (-2 meaning 0); the caller holds section 7.
  NxBkIdxSpecEntry* FindEntry(short indexId);
  // Lifts the cursor's range or filter and destroys it.
  void DropFilter(NxLocalBucketCru* cursor);
  // The flags of a search by typed values on the index: the caller's flag
  // byte with the bit of a key ordered by code set or of a plain one.
  u16 TypedSearchFlags(short indexId, u8 flagByte);
  // The number of values a key of the index is made of: a compound
  // path's components, else 1.
  short KeyComponents(short indexId);
  // Positions `into` (made here on the cursor's index) on the object
  // found in another index, at its key there (`known` when not empty).
  // Failures are the join's.
  int JoinFound(NxTransactionResource* resource, NxLocalBucketCru* cursor, NxRef& ref,
                NxPositionSpec*& into, const std::string& known);
  // The class version the index keys the object's record in (own's
  // newest when a version on the way converts records) and the class
  // number owning the bucket's indexes.
  int KeyedClass(NxRef& ref, NxMetaPersClass*& own, NxMetaPersClass*& keyed, u16& classNumber);
  // The object's record as its keys are made from it (the class version
  // the index keys, the bucket's class number): `keys` computes them.
  int WithKeyRecord(NxTransactionResource* resource, NxRef& ref,
                    const std::function<int(NxMetaPersClass*, u16, NxPersClassBuffer&)>& keys);
  // The found object against the cursor's query filter: the walk's
  // resume point becomes the first tree, and its first bound, that holds
  // it; ERR_NX_KEY_NOT_FOUND when it does not pass. When that tree walks
  // another index than the inner cursor's, `moved` is a new cursor of
  // this bucket on it for the caller to land on and keep (or delete).
  // Over a collection's elements, `landingKey` is the object's first
  // entry there that the filter claims, for the caller to land on.
  int AdmitByFilter(NxTransactionResource* resource, NxFilterData* filter, NxRef& ref,
                    NxLocalBucketCru*& moved, std::string& landingKey);
  // Seeks one step and loads the reference found (extent or member index).
  // ---- Query execution steps ------------------------------------------------
  // The description of cls and its derived-class list; a result class
  // derived from cls becomes the run class (runCls, desc) and sets filter.
  int BuildDerivedList(const NxClassId& cls, const NxClassId& target, NxClassId& runCls,
                       NxMetaPersClass*& desc, NxDerivedList& derived, u16& filter);
  // The query's tree, built and optimised over the indexes into a new plan
  // (null on failure); 0 or the build's warning of sort members to merge.
  int BuildQueryTree(NxQuery* query, NxMetaPersClass* desc, NxClassId runCls,
                     NxLocalBucket* runBucket, NxQPlan*& plan);
  // The same under the section the caller holds, with the optimizer held
  // to the prescribed index when one is given. A query with sort members
  // gives ERR_NX_ILLEGAL_PARAMETER unless sorts are allowed.
  int BuildPlan(NxQuery* query, NxMetaPersClass* desc, NxClassId runCls, NxLocalBucket* runBucket,
                NxIndexSpec* prescribed, bool sortsAllowed, NxQPlan*& plan);
  // The scan of the extent, comparing every object with the plan's tree.
  int SequentialQuery(NxClassId& runCls, NxQPlan& plan, NxLockSpec* lock, NxWatchSpec* watch,
                      NxDerivedList* filter, NxLList* result, u16& loops);
  // The run of the plan's tasks over the index services.
  int IndexedQuery(NxClassId& runCls, NxQPlan& plan, NxLockSpec* lock, NxWatchSpec* watch,
                   NxDerivedList* filter, NxLList* result, i16& sections);
  // Appends the collected entries' references to result in sort order.
  int SortResult(u16 sortCount, u16 force, NxClassId& cls, NxLList* result, NxQList* collected);
  // Counts one object and reports the scan's percentage (0 to 50) when it
  // changed: ERR_NX_BREAK when the receiver cancels or the service stopped.
  int ActionPending(u32 total, u32& counter, i16& lastPercent, i16& percent);

  int SeekRef(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& ref, u32* keyLength,
              void* key, u16 flag, bool tryKept = true);

  NxComReg* serverHandler_ = nullptr;  // owned, destroyed through CallDestructor
  NxBkIdxSpecList idxSpecs_{4};         // guarded by section 7
  // The generation of idxSpecs_ and their specs: drawn from one counter
  // of the process at every change, so no two buckets (nor a bucket made
  // later at the same address) share a value. Written under section 7.
  std::atomic<u64> specGeneration_{0};
  // The last open spec GetIndexSpec found for the extent (slot 0) and for
  // another index (slot 1), with the generation it was found under: read
  // without section 7 under the slot's sequence count, which is odd while
  // a writer (under section 7) fills the slot.
  struct SpecSlot {
    std::atomic<u32> sequence{0};
    std::atomic<u64> generation{0};
    std::atomic<i16> indexId{-1};
    std::atomic<NxBkIdxSpecEntry*> entry{nullptr};
    std::atomic<NxIndexSpec*> spec{nullptr};
  };
  SpecSlot specSlots_[2];
  // The slot's spec and entry while its generation is the bucket's.
  NxIndexSpec* SlotSpec(short indexId, const NxBkIdxSpecEntry*& entry) const;
  // REQUIRES: section 7 held; generation read under it.
  void FillSlot(short indexId, NxBkIdxSpecEntry* entry, u64 generation);
  std::vector<NxClientClassRight*> classRights_;  // owned; guarded by section 5
  // The class-level lock state; guarded by section 5.
  std::vector<std::unique_ptr<NxLockListEntry>> classLocks_;
  std::vector<std::unique_ptr<NxWatchListEntry>> classWatches_;
  std::vector<std::unique_ptr<NxClientObjectLock>> clientObjLocks_;
  NxLockEntry maxObjLock_;
  NxLockEntry maxClassLock_;
  // classWatches_'s size, for readers without the section.
  std::atomic<u32> classWatchCount_{0};
  // classLocks_'s size, stored under section 5: without class locks an
  // access test has nothing to ask of the lists.
  std::atomic<u32> classLockCount_{0};
  u16 attrRightCount_ = 0;
  i32 seqMemberCount_ = 0;
  i32 timestampMemberCount_ = 0;
  NxBufferMemberAccessor** seqAccessors_ = nullptr;        // owned
  NxBufferMemberAccessor** timestampAccessors_ = nullptr;  // owned
  NxString ixFileName_;
  u16 extentOpen_ = 0;
  // A session on the default service that OpenSurrogateIndex opened.
  u16 openedSession_ = 0;
  int initResult_ = 0;
  // The key description of the extent handed to its service.
  std::unique_ptr<NxIndexTypeMP> surrogatePath_;
};

// The bucket as a local one, or null. A bucket of exactly that class (the
// database's own) is told by its type alone; the walk of a full cast is
// left to classes derived from it.
inline NxLocalBucket* AsLocalBucket(NxBucket* bucket) {
  if (bucket == nullptr) return nullptr;
  if (typeid(*bucket) == typeid(NxLocalBucket)) return static_cast<NxLocalBucket*>(bucket);
  return dynamic_cast<NxLocalBucket*>(bucket);
}

#endif  // NX_NXCORE_INC_NXLOCALBUCKET_H_
