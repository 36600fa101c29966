// The pending operations of a shadow transaction resource (its update
// cache): every store, delete, index-member change and internal-record
// write of a transaction is queued here and carried out at the outermost
// commit inside one storage transaction.
//
// Commit runs in passes. A nested commit lowers the pending operations of
// the committed level by one (merging what a newer operation of the same
// object replaces). The first pass of the outermost commit writes the
// records in queue order (NxDLA_COMMIT); after the storage commit the last
// pass notifies watchers and releases the object descriptors
// (NxDLA_FINISH). Abort undoes the operations of the aborted levels and
// gives every descriptor back its committed state.
//
// Ownership: the list owns the pool its store, new and delete operations
// live in, and destroys the operations it drops, commits (last pass) or
// aborts. Operations still listed when the list goes are not destroyed
// (the resource aborts them first).
// Not thread-safe: the list belongs to one resource and is used by its
// thread.
#ifndef NX_NXCORE_INC_NXUPDATEOPLIST_H_
#define NX_NXCORE_INC_NXUPDATEOPLIST_H_

#include <memory>
#include <optional>

#include "inc/nxbuffer.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class MemFile;
class NxErrorDetails;
class NxIndexDataStream;
class NxLocalBucket;
class NxObjDesc;
class NxObjectDesc;
class NxPersClassBuffer;
class NxSubObjQueue;
class NxTLS;
class NxTransactionResource;
class ZIRO;

// What a descriptor and an operation do when a level goes down.
enum NxDownLevelAction : int {
  NxDLA_VERIFY = 0,
  NxDLA_COMMIT = 1,         // first pass of the outermost commit: records written
  NxDLA_COMMIT_NESTED = 2,  // commit of a nested level
  NxDLA_FINISH = 3,         // after the storage commit: notify, release
  NxDLA_ABORT = 4,
};

// Kinds of operations (GetType).
enum NxUpdateOpType : int {
  NxUOP_STORE = 0,
  NxUOP_NEW = 1,
  NxUOP_DELETE = 2,
  NxUOP_INDEX_MEMBER = 3,
  NxUOP_UNINDEX_MEMBER = 4,
  NxUOP_STORE_INT_REC = 5,
  NxUOP_PLACEHOLDER = 128000,  // a slot that holds no operation
};

// One queued operation: the object's reference and the level at which it
// is pending. The virtual operations are in their slot order.
class NX_EXPORT NxUpdateOp {
 public:
  NxUpdateOp() = default;
  NxUpdateOp(const NxUpdateOp&) = delete;
  NxUpdateOp& operator=(const NxUpdateOp&) = delete;
  virtual ~NxUpdateOp();
  virtual int GetType() const = 0;
  // Frees what the operation owns. 0: the caller deletes the operation
  // (it was allocated alone); -1: the caller ends its life and gives its
  // slot back to the list's pool.
  virtual int Destroy(u16 level);
  virtual int Verify(NxTransactionResource* resource, NxTLS* tls, int level,
                     NxErrorDetails* details);
  virtual int Commit(NxTransactionResource* resource, NxTLS* tls, int level,
                     NxErrorDetails* details, NxDownLevelAction action) = 0;
  virtual int Abort(NxTransactionResource* resource, NxTLS* tls, int level) = 0;
  virtual int GetNumberOfNewClusters(NxTransactionResource* resource, NxTLS* tls, int level,
                                     NxErrorDetails* details, int clusterSize);
  // Whether an abort of the level reaches the operation: its level is
  // above it.
  virtual unsigned short HaveToAbort(u16 abortLevel) const;

  NxRef ref;
  i32 level = 0;
};

// A record write or delete of one object, with the object's descriptor
// (registered for the transaction) and the record.
class NX_EXPORT NxStoreDeleteOp : public NxUpdateOp {
 public:
  // Shares the caller's record (may be null for a delete); the record's
  // descriptor becomes desc. bucket and desc are borrowed.
  NxStoreDeleteOp(const NxRef& object, int opLevel, NxLocalBucket* classBucket,
                  NxPersClassBuffer* record, NxObjDesc* desc);
  ~NxStoreDeleteOp() override;
  int Destroy(u16 level) override;
  // At level 0 the descriptor's seal check for the outermost commit.
  int Verify(NxTransactionResource* resource, NxTLS* tls, int level,
             NxErrorDetails* details) override;
  unsigned short HaveToAbort(u16 abortLevel) const override;

  // Takes over the sub-objects the store added (re-moding) and those it
  // dropped (the storage path); either replaces one held before.
  void SetAddedSubObjects(NxSubObjQueue* queue);
  void SetDroppedSubObjects(NxSubObjQueue* queue);
  NxSubObjQueue* GetAddedSubObjects() const { return added_.get(); }
  NxSubObjQueue* GetDroppedSubObjects() const { return dropped_.get(); }
  // Takes the other operation's descriptor, bucket, record and
  // sub-objects over (the other is left without them).
  void TakeFieldsOf(NxStoreDeleteOp& other);
  // Takes the link of the record the caller offered over (the caller's
  // buffer is left without it); the record's descriptor becomes the
  // operation's.
  void TakeRecordOf(NxPersClassBuffer& record);
  NxObjDesc* GetObjDesc() const { return desc_; }
  NxPersClassBuffer* GetBuffer() const {
    return buffer_.has_value() ? const_cast<NxPersClassBuffer*>(&*buffer_) : nullptr;
  }
  NxLocalBucket* GetBucket() const { return bucket_; }
  // A new object's store at a nested level made every extent and index
  // entry of this record in the transaction's overlays, under a reference
  // without a record: the commit may hand the record's id to the index
  // service, which completes those entries, instead of making them again.
  bool EntriesInOverlay() const { return entriesInOverlay_; }
  void SetEntriesInOverlay() { entriesInOverlay_ = true; }
  // The last pass: the descriptor is published to level 0, the watchers
  // are notified (unless notify is false: a stopped service) and the
  // descriptor goes back to the object manager whatever the notification
  // answered. The notification's result.
  int Finish(NxTransactionResource* resource, NxTLS* tls, NxErrorDetails* details, bool notify);

 protected:
  // Lowers the descriptor to level (entering its section as needed); the
  // operation and its record take the new descriptor. entered: what the
  // descriptor's BeginCritical answered (leave with LeaveDesc).
  int Lower(NxTransactionResource* resource, NxTLS* tls, int toLevel, NxDownLevelAction action,
            NxErrorDetails* details, int& entered, int& warning);
  void LeaveDesc(NxObjectDesc* root, NxTLS* tls, int entered);
  // Moves the committed record to the level.
  int CommitRecord(NxTransactionResource* resource, int toLevel);
  void TakeDesc(NxObjDesc* desc);
  // The descriptor goes back to the object manager and is forgotten.
  void Release(NxTransactionResource* resource, NxTLS* tls);
  // The notification of the last pass.
  virtual int NotifyFinished(NxTransactionResource* resource);
  // The record's write or delete at level 0.
  virtual int WriteRecord(NxTransactionResource* resource);
  // Steps 2 to 5 of a commit pass: the descriptor lowered, the record
  // moved to the level and, at level 0, written. The prepared 2052 when
  // the object has a copy at the target level already.
  int CommitPass(NxTransactionResource* resource, NxTLS* tls, int commitLevel,
                 NxErrorDetails* details, NxDownLevelAction action);
  // Lowers through every level the abort reaches; then, at level 0, the
  // sub-object locks and watches go back (with restoreSubObjects) and the
  // descriptor is released.
  int AbortDesc(NxTransactionResource* resource, NxTLS* tls, int level, bool restoreSubObjects);

  NxObjDesc* desc_;
  NxLocalBucket* bucket_;
  // The operation's link on the record, kept in the operation itself.
  std::optional<NxPersClassBuffer> buffer_;
  std::unique_ptr<NxSubObjQueue> added_;
  std::unique_ptr<NxSubObjQueue> dropped_;
  bool entriesInOverlay_ = false;
};

class NX_EXPORT NxStoreOp : public NxStoreDeleteOp {
 public:
  using NxStoreDeleteOp::NxStoreDeleteOp;
  int GetType() const override { return NxUOP_STORE; }
  int Commit(NxTransactionResource* resource, NxTLS* tls, int level, NxErrorDetails* details,
             NxDownLevelAction action) override;
  int Abort(NxTransactionResource* resource, NxTLS* tls, int level) override;
  int NotifyFinished(NxTransactionResource* resource) override;
  int WriteRecord(NxTransactionResource* resource) override;
  // The record's clusters: its length over the cluster size, rounded up.
  int GetNumberOfNewClusters(NxTransactionResource* resource, NxTLS* tls, int level,
                             NxErrorDetails* details, int clusterSize) override;
};

// The store of an object the transaction made: inserted, not updated.
class NX_EXPORT NxNewOp : public NxStoreOp {
 public:
  using NxStoreOp::NxStoreOp;
  int GetType() const override { return NxUOP_NEW; }
};

class NX_EXPORT NxDeleteOp : public NxStoreDeleteOp {
 public:
  using NxStoreDeleteOp::NxStoreDeleteOp;
  int GetType() const override { return NxUOP_DELETE; }
  int Commit(NxTransactionResource* resource, NxTLS* tls, int level, NxErrorDetails* details,
             NxDownLevelAction action) override;
  int Abort(NxTransactionResource* resource, NxTLS* tls, int level) override;
  int NotifyFinished(NxTransactionResource* resource) override;
  int WriteRecord(NxTransactionResource* resource) override;
};

// Index keys of one object maintained explicitly: new keys inserted and
// old keys removed in the named index at the outermost commit.
class NX_EXPORT NxIndexMemberOp : public NxUpdateOp {
 public:
  // Takes the copies of the caller's streams (either may be null).
  NxIndexMemberOp(const NxRef& object, int opLevel, const NxString& index,
                  NxIndexDataStream* newKeys, NxIndexDataStream* oldKeys);
  ~NxIndexMemberOp() override;
  int GetType() const override { return NxUOP_INDEX_MEMBER; }
  int Commit(NxTransactionResource* resource, NxTLS* tls, int level, NxErrorDetails* details,
             NxDownLevelAction action) override;
  int Abort(NxTransactionResource*, NxTLS*, int) override { return 0; }

  NxString indexName;
  NxIndexDataStream* newKeys;  // owned
  NxIndexDataStream* oldKeys;  // owned
};

class NX_EXPORT NxUnIndexMemberOp : public NxUpdateOp {
 public:
  NxUnIndexMemberOp(const NxRef& object, int opLevel, const NxString& index,
                    NxIndexDataStream* keyCopy);
  ~NxUnIndexMemberOp() override;
  int GetType() const override { return NxUOP_UNINDEX_MEMBER; }
  int Commit(NxTransactionResource* resource, NxTLS* tls, int level, NxErrorDetails* details,
             NxDownLevelAction action) override;
  int Abort(NxTransactionResource*, NxTLS*, int) override { return 0; }

  NxString indexName;
  NxIndexDataStream* keys;  // owned
};

// An internal record written at the outermost commit; no object.
class NX_EXPORT NxStoreIntRecOp : public NxUpdateOp {
 public:
  // Takes the record's bytes over from data (which is left empty).
  NxStoreIntRecOp(int opLevel, MemFile* data, u32 recordValue, u16 recordNumber);
  ~NxStoreIntRecOp() override;
  int GetType() const override { return NxUOP_STORE_INT_REC; }
  int Commit(NxTransactionResource* resource, NxTLS* tls, int level, NxErrorDetails* details,
             NxDownLevelAction action) override;
  int Abort(NxTransactionResource*, NxTLS*, int) override { return 0; }

  std::unique_ptr<MemFile> record;
  u32 value;
  u16 number;
};

class NxNxRefMap;

// The slots the store, new and delete operations live in: blocks of 128
// slots, free slots chained through their first word.
class NX_EXPORT NxUpdateOpStorage {
 public:
  static constexpr u32 kSlotsPerBlock = 128;
  NxUpdateOpStorage() = default;
  NxUpdateOpStorage(const NxUpdateOpStorage&) = delete;
  NxUpdateOpStorage& operator=(const NxUpdateOpStorage&) = delete;
  // Frees every block; the operations in them must have ended.
  ~NxUpdateOpStorage();
  // A slot for one store, new or delete operation; null without memory.
  void* Take();
  void Give(void* slot);
  u32 BlockCount() const { return blocks_; }

 private:
  void* free_ = nullptr;   // the first free slot
  void* chain_ = nullptr;  // the newest block; its last word points to the older
  u32 blocks_ = 0;
};

class NX_EXPORT NxUpdateOpList : private NxLList {
 public:
  explicit NxUpdateOpList(u32 growth);
  ~NxUpdateOpList() override;
  NxUpdateOpList(const NxUpdateOpList&) = delete;
  NxUpdateOpList& operator=(const NxUpdateOpList&) = delete;

  // Queuing; each gives the list's append result. A new object's store
  // (isNew) is queued as a new op whose reference has B part 0.
  int StoreObject(int level, NxLocalBucket* bucket, NxPersClassBuffer* buffer, NxRef& ref,
                  NxObjDesc* desc, u16 isNew);
  int DeleteObject(int level, NxLocalBucket* bucket, NxPersClassBuffer* buffer, NxRef& ref,
                   NxObjDesc* desc);
  // The streams are copied.
  int IndexMember(const NxRef& ref, int level, const NxString& indexName,
                  NxIndexDataStream* newKeys, NxIndexDataStream* oldKeys);
  int UnIndexMember(const NxRef& ref, int level, const NxString& indexName,
                    NxIndexDataStream* keys);
  // Takes the record's bytes from data.
  int StoreIntRec(int level, MemFile* data, u32 value, u16 recordNumber);

  // Verification of the outermost commit (0 at once above level 0): each
  // operation in queue order; the first result ends the walk unless the
  // transaction is optimistic.
  virtual int Verify(NxTransactionResource* resource, int level, NxErrorDetails* details);
  // See the class comment. The last pass (NxDLA_FINISH) reports no error:
  // every operation notifies and releases, failures go to the details.
  virtual int Commit(NxTransactionResource* resource, int level, NxErrorDetails* details,
                     NxDownLevelAction action);
  virtual int Abort(NxTransactionResource* resource, int level);

  // Takes the operations queued from position `mark` on back, newest
  // first, without undoing them: the store that queued them undoes its
  // changes itself. Each is ended and removed.
  void DropSince(u32 mark, u16 level);
  // Queues an operation made elsewhere at the end; the list's result.
  // Passes that end it call its Destroy.
  int Append(NxUpdateOp* op);
  // Empties the list without destroying operations; its slots stay for
  // the next transaction unless it grew very large.
  int Clear() override;
  u32 GetNum() const { return GetCount(); }
  // Whether the newest record operation queued for the object creates it:
  // an object this transaction made and stored, never written yet.
  bool QueuesNew(const NxObjId& id) const;
  // The operation at the queue position; null past the end.
  NxUpdateOp* GetOp(u32 index) const;
  u32 GetPoolBlockCount() const { return pool_.BlockCount(); }

 private:
  // Ends the operation's life: through its Destroy, into the pool or
  // deleted.
  void DestroyOp(NxUpdateOp* op, u16 level);
  void RemoveAt(u32 index);
  // Appends a made record operation (null: ERR_NX_MEMORY) and marks its
  // record deleted or not.
  int QueueRecordOp(NxStoreDeleteOp* op, int level, NxPersClassBuffer* buffer, bool deleted);
  void ClearMergeTables();
  int MergeOps(NxTransactionResource* resource, int level, NxErrorDetails* details,
            NxDownLevelAction action, u32& clusters);
  int Execute(NxTransactionResource* resource, NxErrorDetails* details, NxDownLevelAction action);
  // Reserves on the data file the clusters the queued new records need;
  // `file` is the data file when a reservation was made, else null.
  int ReserveStorageClusters(NxTransactionResource* resource, ZIRO*& file);
  int Finish(NxTransactionResource* resource, NxErrorDetails* details);
  // Takes a pool slot and constructs T in it; null without memory.
  template <class T, class... Args>
  T* MakePooled(Args&&... args);

  NxUpdateOpStorage pool_;
  std::unique_ptr<NxNxRefMap> refMap_;  // the merge table, by reference
};

#endif  // NX_NXCORE_INC_NXUPDATEOPLIST_H_
