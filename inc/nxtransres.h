// A transaction resource: one database's part of a transaction, and the
// identity of that transaction in the database. It holds the database's
// nesting level, the default lock and watch, the model description with
// the transaction's options, the buffers of the records the transaction
// reads and writes, the lists of objects a batch level stored and deleted,
// the objects to refresh on abort and those read with read consistency,
// the transaction seal and the stamps. Its public Begin, Commit, Abort,
// CheckPoint and Prepare take the database's locks, run the validator and
// keep the check-point counters around the inner steps (_Begin ...) that
// the shadow, batch and repair forms implement.
//
// Nested levels are resources of the same kind chained behind the
// outermost one, each owning the next; the innermost receives the current
// batch work.
//
// Owns its model description, default specifications, buffer collection,
// sets, lists, exception manager, extents and collect-list tables and its
// next level; the object space is shared (remembered, then forgotten).
//
// Thread-safety: the nesting operations hold the base's reader/writer
// lock and inside it the resource's own section, which also guards the
// read-consistent set; the writer flag and the reader count are changed by
// the transaction-aware mutex under its own lock; the collect list table
// installs its shared list atomically; the extents table has a lock of its
// own. Everything else belongs to the thread running the transaction.
#ifndef NX_INC_NXTRANSRES_H_
#define NX_INC_NXTRANSRES_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "inc/nxobjsortlist.h"
#include "inc/nxseal.h"
#include "inc/nxsynch.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxBase;
class NxBufInfo;
class NxBufferCollection;
class NxCollectList;
class NxCritSect;
class NxLockSpec;
class NxObjIdSLList;
class NxObjectSpace;
class NxPersClassBuffer;
class NxString;
class NxTransactionValidatorInterface;
class NxUniqueRefs;
class TransactionManager;
class NxObjId;
class NxExcMgr;
class NxIndexService;
class NxLockDesc;
class NxObjDesc;
class NxObjDescListTrans;
class NxObject;
class NxUniqueRefs;
class NxWatchDesc;
class NxRef;
class NxTLS;
class NxTransaction;
class NxTransactionResource;
class NxTransResListItem;

// Bit of NxTransactionResource::rwFlags: a transaction writer holds the
// resource.
#define NxTR_TRANSACTION_WRITER 0x0001u

// Marks of a resource that other parts of the kernel set.
#define NxTR_MARK_NO_REPLICATION 0x40010200u  // any of them forbids replication
#define NxTR_MARK_NO_AUTHORIZATION 0x00010000u
#define NxTR_MARK_REPAIR 0x01000000u          // a repair resource, no authorization
// The resource runs an internal update of the database (the index
// descriptor list); with NxTR_MARK_UNREPLICATED_UPDATE its changes bypass
// the replication agents.
#define NxTR_MARK_INTERNAL_UPDATE 0x80000000u
#define NxTR_MARK_UNREPLICATED_UPDATE 0x40000000u  // one of NxTR_MARK_NO_REPLICATION
// The resource's first stores keep the auto values their records carry
// (an inlet applying records whose values were drawn elsewhere).
#define NxTR_MARK_NO_AUTO_VALUES 0x00020000u

// Batch modes of a resource.
#define NxTR_BATCH_OFF 0u
#define NxTR_BATCH_ENABLED 1u  // the next level opens as a batch level
#define NxTR_BATCH_OPEN 2u     // a batch level is open
// The transaction places no transaction-internal locks when it writes.
#define NX_TXN_PROPS_SUPRESS_TXN_LOCKS 0x00100000u

// Marks of the index work: the storage manager's index update runs in this
// transaction; an online index task runs in it.
#define NxAM_UPD_INDEX 0x00000200u
#define NxAM_UPD_INDEX_ONLINE 0x00010000u

// The resource's shared collect list and the per-thread protocol around it
// (client connections only).
class NX_EXPORT NxCollectListTable {
 public:
  explicit NxCollectListTable(NxTransactionResource* resource) : resource_(resource) {}
  ~NxCollectListTable();
  NxCollectListTable(const NxCollectListTable&) = delete;
  NxCollectListTable& operator=(const NxCollectListTable&) = delete;

  // The thread's list (null tls: the caller's): the one its slot holds
  // for this resource, else the shared list (made on first need with
  // create), else, while another thread occupies the shared list, a
  // private list. Null without create, or when the slot holds a list of
  // another resource, or when the thread occupies the shared list already.
  NxCollectList* GetCollectList(NxTLS* tls, unsigned short create);
  // Clears the thread's slot when it still holds the list, frees the
  // list's thread binding, and destroys a private list.
  void UngetCollectList(NxCollectList* list);
  NxCollectList* Shared() const { return shared_.load(std::memory_order_acquire); }

 private:
  NxTransactionResource* resource_;
  std::atomic<NxCollectList*> shared_{nullptr};  // owned
};

class NX_EXPORT NxTransactionResource : public NxTransactionContext {
 public:
  // A resource with every field empty.
  NxTransactionResource();
  // A resource of the base (not owned) in the object space (shared; a new
  // one without): the base's exception manager copied, its open mode as
  // the open access mode, a collect-list table for a client base.
  explicit NxTransactionResource(NxBase* base, NxObjectSpace* space = nullptr);
  // Destroys the nested levels first; a resource still listed at the root
  // leaves its item there invalid, so its handles read null.
  ~NxTransactionResource() override;
  NxTransactionResource(const NxTransactionResource&) = delete;
  NxTransactionResource& operator=(const NxTransactionResource&) = delete;

  NxTransactionResource* cast2NxTransactionResource() override;
  // Batch recording on the innermost level: a store cancels a recorded
  // deletion, a deletion a recorded store; deletions count towards the
  // check point.
  virtual int StoreObject(NxObject* object);
  virtual int DeleteObject(NxObject* object, NxDepthMode depth);
  virtual int DeleteObject(const NxRef& ref, NxDepthMode depth);
  // Withdraws the store and, with withRef, records a flat deletion with the
  // class id the object space has (ERR_NX_NO_OBJDESC without one).
  virtual int DeleteODMGObject(NxObject* object, unsigned short withRef);
  // Counts a written object towards the check point: at the count, the
  // level is committed and begun again (WRN_NX_CHECKPOINT_COMMITTED).
  virtual int IncrementObjectCount();
  virtual int Clean() = 0;
  virtual void* GetUpdateCache();
  virtual void* GetTransIndexServices();
  virtual int RegisterIndexService(NxIndexService* service);
  virtual int DeregisterIndexService(NxIndexService* service);
  virtual int _Begin() = 0;
  virtual int _Prepare2Commit() = 0;
  virtual int _Commit() = 0;
  virtual int _Abort() = 0;
  virtual int _CheckPoint() = 0;

  // ---- Nesting ----------------------------------------------------------
  // Begin holds the base's reader side, the others its writer side (the
  // reader side on a client base with a client concurrency level above
  // 4), and inside it the resource's own section.
  // The new level, or an error.
  int Begin();
  // The new level, a positive warning, or an error; a validator's
  // rejection aborts the level: ERR_NX_TRANSACTION_VALIDATOR_ABORT.
  int Commit();
  int Abort();
  // The same for a caller that holds the base's writer side already (a
  // store's own level inside its object's store): only the resource's
  // section is taken. REQUIRES: the thread holds the base's writer side.
  int BeginInWriterLock();
  int CommitInWriterLock();
  int AbortInWriterLock();
  // The inner check point's result; at least 1 resets the level's count.
  // The seal is cleared after the commit, so each durable commit has its
  // own.
  int CheckPoint();
  // The vote: 0 prepared, 1 must abort (the resource is not aborted here).
  int Prepare();
  // At the outermost commit, once per level, asks the validator: 0,
  // ERR_NX_TRANSACTION_VALIDATOR_ABORT or ERR_NX_MEMORY.
  int ValidateTransaction();
  // The validator is not owned.
  void SetValidator(NxTransactionValidatorInterface* validator) { validator_ = validator; }
  // A change made after the transaction was validated (by a prepare) has
  // the validator asked again at the commit, as a level's begin does.
  void ClearValidated() { validated_ = 0; }

  // ---- Settings ---------------------------------------------------------
  // ERR_NX_TRANSACTION_RUNNING above level 0; else 0.
  int SetRefreshOnAbort(unsigned short on);
  int SetCheckPoint(unsigned short count);
  u16 GetRefreshOnAbort() const { return refreshOnAbort_; }
  u16 GetCheckPoint() const { return checkPoint_; }
  // Replaces the check-point count at any level: the object manager holds
  // it while it stores one graph.
  void SetCheckPointCount(u16 count) { checkPoint_ = count; }
  u16 IsShadow() const { return shadow_; }
  // Replace the owned copies of the defaults (null clears): 0.
  int SetLockSpec(const NxLockSpec* lock);
  int SetWatchSpec(const NxWatchSpec* watch);
  // The owned defaults (null: none).
  NxLockSpec* GetLockSpec() const { return lockSpec_; }
  NxWatchSpec* GetWatchSpec() const { return watchSpec_; }
  // Whether a running transaction may begin a nested level (1 unless
  // cleared).
  u16 AllowsNestedTransactions() const { return allowNested_; }
  void SetAllowsNestedTransactions(u16 on) { allowNested_ = on; }
  // The specification to apply: null for the all-ones marker, the default
  // for null, and null when the chosen one asks for nothing.
  const NxLockSpec* EvalLock(const NxLockSpec* lock) const;
  const NxWatchSpec* EvalWatch(const NxWatchSpec* watch) const;
  // -1 while a batch level is open; else 0.
  int EnableBatchMode();
  int DisableBatchMode();
  // 1 while a batch level is open.
  u16 IsInBatchMode() const { return batchMode_ == NxTR_BATCH_OPEN ? 1 : 0; }
  // Whether the next level opens as a batch level.
  u16 IsBatchEnabled() const { return batchMode_ == NxTR_BATCH_ENABLED ? 1 : 0; }
  void SetActiveAccessPatternId(unsigned short id) { accessPatternId_ = id; }
  u16 GetActiveAccessPatternId() const { return accessPatternId_; }
  // Through the database's administration object; 0 without one.
  int ActivateAccessPattern(const NxString& name);
  // The access-pattern buffer cache: a size of -2 (the default asked for)
  // or at least 0 is kept, another keeps the stored one; with a stored size
  // above 0 the swap-out count becomes size * percentage / 100, at least 1.
  void SetAccessPatternBufferCache(int size, int percentage);
  // -1 unset, -2 the default asked for.
  i32 GetAccessPatternBufferCacheSize() const { return apCacheSize_; }
  // How many cached records one caching may swap out; -1 unset.
  i32 GetAccessPatternSwapOutCount() const { return apSwapOutCount_; }
  u16 GetOpenAccessMode() const { return openAccessMode_; }
  // NxOPEN_EXCLUSIVE_WRITER also becomes the database's open mode.
  void SetOpenAccessMode(u16 mode);
  u32 GetMarks() const { return marks_; }
  void SetMarks(u32 bits) { marks_ |= bits; }
  void ClearMarks(u32 bits) { marks_ &= ~bits; }

  // ---- The model ----------------------------------------------------------
  // A new description from the specification, owned by the resource's
  // transaction; 0.
  int SetODMG_Properties(NxODMG_ModellSpec& spec);
  // A nonzero set makes a description with exactly those flags when there
  // is none, else adds them; clear removes bits of an existing one. 0, or
  // ERR_NX_MEMORY.
  int ModifyModelDesc(u32 set, u32 clear);
  NxTransactionModelDesc* GetTransactionModel() const { return model_; }
  // The model's flags (NX_TXN_PROPS_*); 0 without a model.
  u32 GetModelFlags() const { return model_ != nullptr ? model_->flags : 0; }
  // A login is under way (authorization off) until postLogIn.
  void preLogIn();
  void postLogIn();
  // The reconnect save bits: the configured ones, else the model's.
  u32 GetSave4Recconnect() const;
  // Server bases: storage clustering on unless configured "none".
  void SetStorageClusteringMode();

  // ---- Stamps and seal --------------------------------------------------
  // Fetches the stamps the model asks for from the administration.
  void SetTransactionStamp();
  // ERR_NX_NO_TRANSACTION_STAMP_AVAILABLE until a stamp was fetched.
  int GetStartStamp(NxInt64& stamp) const;
  int GetTimeStamp(NxInt64& stamp) const;
  void SetStartStamp(NxInt64 stamp) { startStamp_ = stamp; }
  void SetTimeStamp(NxInt64 stamp) { timeStamp_ = stamp; }
  // The seal of the transaction's writes; a new one from the object
  // manager when none is set.
  int GetTransactionSeal(NxSeal& seal);
  void ClearTransactionSeal() { seal_ = NxSeal(); }
  bool IsTransactionSealSet() const { return !(seal_ == NxSeal()); }

  // ---- Checks -----------------------------------------------------------
  // The open access mode has a writer bit.
  u16 MayModify() const;
  // None of the marks NxTR_MARK_NO_REPLICATION.
  u16 MayReplicate() const;
  // 1 unless the database is open as exclusive writer and this resource
  // is not the one that opened it so.
  u16 MayAssign() const;
  u16 MayLock() const;
  // Whether the database checks its users' rights for this resource.
  u16 IsAuthorizationEnabled() const;

  NxBase* GetBase() const { return base_; }
  NxTransaction* GetOwner() const { return owner_; }
  void SetOwner(NxTransaction* owner) { owner_ = owner; }
  NxObjectSpace* GetObjectSpace() const { return objectSpace_; }
  // The resource's own exception manager (null when none was made).
  NxExcMgr* GetExcMgr() const { return excMgr_; }
  // Takes ownership of the resource's exception manager.
  void SetExcMgr(NxExcMgr* manager);
  // The resource's item in the root's list of live resources, which its
  // handles share; null until the resource is registered there.
  NxTransResListItem* GetTransResListItem() const {
    return transResItem_.load(std::memory_order_acquire);
  }
  void SetTransResListItem(NxTransResListItem* item) {
    transResItem_.store(item, std::memory_order_release);
  }
  int GetLastBaseError() const { return lastBaseError_; }
  void SetLastBaseError(int code) { lastBaseError_ = code; }
  // The transaction's identity at the server (client/server work).
  u64 GetServerTransaction() const { return serverTransaction_; }
  void SetServerTransaction(u64 id) { serverTransaction_ = id; }
  u16 IsResponsible() const { return responsible_; }
  // The serial of the resource's transaction; a resource without a
  // transaction answers a serial of its own, taken when it was made. Never
  // reused, so a new resource at a destroyed one's address is not taken
  // for it.
  u64 GetTransactionSerial() const;
  // The pointer slot of the index service (its overlays of this resource's
  // changes): null when the resource is made, written and cleared only by
  // the index service.
  void* GetIndexServiceSlot() const { return indexServiceSlot_; }
  void SetIndexServiceSlot(void* slot) { indexServiceSlot_ = slot; }

  // Collect lists (client connections only; null without a table).
  NxCollectList* GetCollectList(NxTLS* tls, unsigned short create);
  void UngetCollectList(NxCollectList* list);
  // Gives the resource a collect-list table (client mode); 0 or
  // ERR_NX_MEMORY.
  int MakeCollectListTable();

  // ---- Records and buffers ------------------------------------------------
  // The nesting level of this database (0 idle, -1 once destroyed).
  i32 GetLevel() const { return level_; }
  // The level a buffer registration at `level` means: -1 the current
  // level, -2 the one below it (passed on unchanged at level 0).
  int BufferLevel(int level) const;
  // Makes the buffer collection (once, with the configured largest
  // recyclable size), takes the access-pattern cache and the implicit
  // model keys from the configuration and initialises the collection.
  int InitBuffers(unsigned short freeListLimit, unsigned short size, unsigned short prefixSize,
                  unsigned unused);
  NxBufferCollection* GetBufferCollection() const { return buffers_; }
  // The shared record of the object at the level, through the buffer
  // collection, with one more link; null without a collection or when
  // refused.
  NxBufInfo* RegisterBuffer(NxObjId& id, unsigned short& found, unsigned size,
                            unsigned short mode, int level);
  // Takes the caller's link off the record (null ignored).
  void ReleaseBuffer(NxBufInfo* info);
  // The record moves down to the level.
  int CommitBuffer(NxBufInfo* info, int level);
  int ReleaseDependBuffers(const NxObjId& id, NxObjIdSLList* list);
  int IsSurrInBufferCollection(const NxObjId& id, unsigned& count);
  // Reads the record of ref into a new buffer the caller gives back with
  // UngetObjectBuffer. wanted 0: ERR_NX_NOT_IMPL; no bucket:
  // ERR_NX_BUCKET_NOT_FOUND; a description not ready:
  // ERR_NX_CLASSDESC_NOT_READY; a record of another class
  // ERR_NX_DIFFERENT_CLID, of a version without description
  // ERR_NX_CONVERSION_FAILED. On failure no buffer is left.
  int GetObjectBuffer(NxRef& ref, NxPersClassBuffer*& buffer, unsigned short wanted);
  void UngetObjectBuffer(NxPersClassBuffer*& buffer);
  // Through the object manager's section.
  int ClearBufferCache();
  int Drop(NxRef& ref);
  // Client bases: empties the buffer cache and forgets its records at the
  // server.
  int _ClearBufferCache();
  // Forgets the object at the database (unless the model keeps
  // registrations and the drop is not forced), with the records that
  // depend on it, and takes it out of the object space: the latter's
  // result.
  int _Drop(NxRef& ref, const NxObject* object, unsigned short force);
  // With the model's no-implicit-loading flag, fills the object.
  int Load(NxObject* object);
  // The storage transactions of the database, fetched on first use.
  TransactionManager* InternalTransaction();
  void ClearInternalTransaction();

  // ---- Levels and lists -------------------------------------------------
  // The innermost level (this resource when nothing is nested).
  NxTransactionResource* GetLowestLevel();
  // A new innermost level of the same kind, database and object space.
  int AddLevel();
  // The innermost level goes into its parent, the inner operation
  // winning over the parent's for the same object.
  int MergeLowestLevel();
  // Destroys the innermost level (nothing when nothing is nested).
  int RemoveLowestLevel();
  // The innermost level's deletions; this level's own lists.
  NxDeletedRefSortList* GetDeletedObjects();
  NxDeletedRefSortList& GetOwnDeletedObjects() { return deleted_; }
  NxObjectSortList& GetStoredObjects() { return stored_; }
  int ClearDeletedObjects();
  // Forgets the stored objects (and with withConsistent the
  // read-consistent ones), in a storage transaction on a client base.
  int ClearStoredObjects(NxTransactionResource* txn, unsigned short withConsistent);

  // Refresh on abort.
  void RefreshOnAbort(NxObject* object);
  void DontRefresh(const NxRef& ref);
  int ClearStoredObject(NxObject* object);
  int ClearRefreshObjects();
  u32 GetNumRefreshObjects() const;
  // Reloads every object of the refresh set that is in memory, each told
  // before and after; an object may skip its reload. The first failure,
  // else 0.
  int RefreshObjects(NxTransactionResource* txn);

  // Read consistency.
  int AddReadConsistentObject(const NxObject* object);
  // REQUIRES: the caller holds the resource's section.
  int nts_AddReadConsistentObject(const NxObjId& id);
  u32 GetNumReadConsistentObjects() const;
  const NxUniqueRefs* GetReadConsistentObjects() const { return readConsistent_; }
  int _ClearConsistentObjects(NxBase* base);
  // The ids of the objects the transaction made, made on first use (null
  // without memory).
  NxUniqueRefs* CurrentSurrs();

  // Extents: ERR_NX_RANGE for one registered already, 0 with
  // ignoreDuplicate.
  int AddAllSet(NxAllSet* set, unsigned short ignoreDuplicate);
  int RemoveAllSet(NxAllSet* set);
  int InvalidateObjregidsOfBucketCrus();

  // Moves the properties to the resource that replaces this one; this one
  // is no longer responsible.
  void _TransferPropertiesTo(NxTransactionResource* target);
  // The client number that locks of this resource carry: the current
  // user's id with authorisation, else NxLK_NO_CLIENT (0xFFFD).
  u16 GetCurrentClientNumber() const;
  // The table of the descriptors the transaction uses (null when the list
  // is switched off): made by MakeObjDescList; 0 or ERR_NX_MEMORY.
  int MakeObjDescList();
  NxObjDescListTrans* GetObjDescList() const { return objDescList_; }
  // Enters the descriptor into the table (0 or WRN_NX_NEW_OBJDESC), or
  // removes it (0 or ERR_NX_NO_OBJDESC); 0 without a table.
  int RegisterObjDesc(NxObjDesc* desc);
  int UnregisterObjDesc(NxObjDesc* desc);
  // Removes the transaction from every descriptor of the base's registry
  // it uses: through the table, else through the whole registry.
  int ClearObjMgr(const NxBase* base);
  bool IsCurrentSurr(const NxRef& ref) const;
  // The transaction's implicit lock and watch (null: none), placed where a
  // registration brings none of its own. Copies are kept.
  const NxLockDesc* GetImplicitLock() const { return implicitLock_; }
  const NxWatchDesc* GetImplicitWatch() const { return implicitWatch_; }
  int SetImplicitLockWatch(const NxLockDesc* lock, const NxWatchDesc* watch);

  // Bit 0 (NxTR_TRANSACTION_WRITER) while a transaction writer holds the
  // resource; guarded by the base mutex's exclusive section.
  std::atomic<u16> rwFlags{0};
  // Readers of the resource inside the base mutex.
  std::atomic<u32> readerCount{0};

 protected:
  // Appends a made level (AddLevel's second step): the level shares the
  // outermost resource's storage transaction. Takes ownership.
  int AppendLevel(NxTransactionResource* level);

  NxBase* base_;
  NxTransaction* owner_ = nullptr;
  NxExcMgr* excMgr_ = nullptr;  // owned
  i32 lastBaseError_ = 0;
  NxCollectListTable* collectLists_ = nullptr;  // owned
  std::atomic<NxTransResListItem*> transResItem_{nullptr};  // the root's
  i32 level_ = 0;
  NxBufferCollection* buffers_ = nullptr;  // owned
  u16 shadow_ = 0;
  u16 refreshOnAbort_ = 0;
  u16 responsible_ = 0;
  u16 checkPoint_ = 0;
  u32 batchMode_ = NxTR_BATCH_OFF;

 private:
  NxTransactionResource* ParentOf(NxTransactionResource* level);
  NxUniqueRefs* RefreshSet();
  int RecordDeletion(const NxObjId& id, const NxClassId& classId, NxDepthMode depth);
  void FreeLevelCounters();
  void ForgetEach(NxObjIdSLList& ids, NxCollectList* list);

  u32* levelCounters_ = nullptr;  // owned; one per open level
  u32 levelCounterCount_ = 0;
  NxLockSpec* lockSpec_ = nullptr;    // owned
  NxWatchSpec* watchSpec_ = nullptr;  // owned
  u16 allowNested_ = 1;
  NxObjectSortList stored_;
  NxDeletedRefSortList deleted_;
  NxUniqueRefs* refreshSet_ = nullptr;      // owned
  NxObjectSpace* objectSpace_ = nullptr;    // shared: remembered
  NxUniqueRefs* currentSurrs_ = nullptr;    // owned
  NxUniqueRefs* readConsistent_ = nullptr;  // owned; guarded by the resource's section
  NxTransactionValidatorInterface* validator_ = nullptr;  // not owned
  u16 validated_ = 0;
  NxTransactionResource* nextLevel_ = nullptr;  // owned
  u64 serverTransaction_ = 0;
  u16 accessPatternId_ = 0;
  NxTransactionModelDesc* model_ = nullptr;  // owned
  i32 apCacheSize_ = -1;
  i32 apSwapOutCount_ = -1;
  u16 openAccessMode_ = 0;
  NxAllSetHashTable* extents_ = nullptr;  // owned
  u32 marks_ = 0;
  TransactionManager* internalTxn_ = nullptr;  // the base's; shared by the levels
  u16 internalTxnShared_ = 0;                  // 1: the outermost level's
  NxInt64 startStamp_{-1};
  NxInt64 timeStamp_{-1};
  NxSeal seal_;
  NxCritSect* exclusiveCommitCS_ = nullptr;  // owned: "RWT_Exclusive"
  // Object descriptors and the object-level registry.
  NxObjDescListTrans* objDescList_ = nullptr;  // owned
  NxLockDesc* implicitLock_ = nullptr;         // owned
  NxWatchDesc* implicitWatch_ = nullptr;       // owned
  u64 ownSerial_;                              // the serial without a transaction
  void* indexServiceSlot_ = nullptr;           // the index service's
};

#endif  // NX_INC_NXTRANSRES_H_
