// The index file manager as the index service sees it: TransactionDOZ owns
// the multi-index manager DOZ, forwards the file-level operations to it and
// keeps, for each transaction resource and each index, a private overlay of
// the transaction's uncommitted index changes: the entries it inserted
// (PseudoIndex) and the index-file entries it deleted (IndexDeletedDozCru).
// Inside a shadow-form transaction a change goes to the overlay; the
// transaction's own cursors see the index file merged with it, others see
// the index file alone. Batch-form transactions and changes outside every
// level go to the index file at once. At the end of the outermost level the
// overlays are emptied; the kernel then replays the transaction's index
// operations at level 0, which reach the file through DOZ.
//
// Commit writes by key order: the kernel brackets its outermost write pass
// with BeginCommitWrites and EndCommitWrites. Between them the resource's
// level-0 inserts are not written one by one in object order: each is kept
// (key and datum, per index) and EndCommitWrites writes them into the file
// index by index in key order, each index's as one insert run, all inside
// the commit's storage transaction, so a leaf and the duplicate nodes of
// one key are met together instead of once per object. Any other file operation of the
// resource in the pass (a search, a step, a delete, a count) writes what
// was kept first, so the pass reads what it wrote. A failure of a kept
// insert (a unique key another transaction committed meanwhile) is
// answered by EndCommitWrites, inside the same commit call and with the
// code the insert gives; the kernel then aborts the commit and its storage
// transaction, which undoes what had been written. An abort or the end of
// the resource drops what was kept.
//
// A new object's entries are made once. Its nested store makes them in the
// overlays under its reference without a record; the outermost commit of a
// resource that keeps its inserts keeps them aside before the overlays
// end, and when the write pass has written the object's record it hands
// the record over (CompleteNewEntries): the entries are kept for the
// ordered write with the record's id, and the kernel makes none of them.
// What is not handed over is dropped at the pass's end: the kernel makes
// those entries itself.
//
// Thread-safety: section 20 of the database's thread manager guards the
// transaction list and each transaction's overlay lists; each transaction's
// own section ("PseudoIndexCollection") guards the contents of its
// overlays. The overlay section may be held while section 20 is entered,
// never the reverse. Every call of the owned DOZ runs under the manager's
// file section, which is taken last and never held while another lock is
// entered. A merged cursor belongs to one thread at a time.
#ifndef NX_INDEXSERVICE_TRANSACTION_DOZ_H_
#define NX_INDEXSERVICE_TRANSACTION_DOZ_H_

#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "indexservice/doz.h"
#include "indexservice/event_callback.h"
#include "indexservice/pseudo_index.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxAdmin;
class NxBase;
class NxCritSect;
class NxIndexService;
class NxTransactionResource;
class NxTypeMgr;

// Results of GetTransIndexes: overlays found, or use the index file.
constexpr int kTransIndexesFound = 0;
constexpr int kTransIndexesUseFile = 1;
constexpr int kTransIndexesNone = -1;
// Create modes of GetTransIndexes.
constexpr int kTransIndexesFind = 0;        // empty overlays count as absent
constexpr int kTransIndexesCreate = 1;      // make missing overlays
constexpr int kTransIndexesFindEmpty = 2;   // empty overlays are returned too

// Flags of a merged cursor.
constexpr u16 kCruOnOverlay = 0x01;     // the current entry comes from the overlay
constexpr u16 kCruOtherPlaced = 0x02;   // the other side stands on an entry too
constexpr u16 kCruOverlayAfter = 0x04;  // the overlay side stands after the file side
// A search missed: the current entry is the next larger one, which the
// next forward step delivers without moving.
constexpr u16 kCruOnNextLarger = 0x08;

// Overlay side states of a merged cursor.
constexpr u32 kOverlayOnEntry = 0;
constexpr u32 kOverlayUnplaced = 1;
constexpr u32 kOverlayGone = 2;         // the recorded entry was deleted since
constexpr u32 kOverlayBeforeFirst = 3;
constexpr u32 kOverlayAfterLast = 4;
constexpr u32 kOverlayOnNextLarger = 5;  // after a search that missed its target

// File side states of a merged cursor.
constexpr u32 kFileOnEntry = 0;
constexpr u32 kFileBeforeFirst = 3;
constexpr u32 kFileAfterLast = 4;

// The longest key or datum an index entry holds.
constexpr u32 kIdxFieldBytes = 255;

// The cursor of the index service: the index-file cursor and the position
// on the transaction's overlay, merged into one view. Made by
// TransactionDOZ::CruCreate and freed by TransactionDOZ::CruDelete.
struct transaction_cru_t {
  transaction_cru_t() = default;
  transaction_cru_t(const transaction_cru_t&) = delete;
  // Copies every field but the index-file cursor, which stays this
  // cursor's own (TransactionDOZ::CruCopy copies its position).
  transaction_cru_t& operator=(const transaction_cru_t& other);

  // Not on an entry: flags 0, overlay side unplaced.
  void Invalidate();
  // Records the index-file side's last result: on an entry for 0, else
  // before its first for a negative direction and after its last otherwise.
  void SetDozStatus(int result, int direction);
  // Records the overlay entry the cursor stands on.
  void SetSortListPosn(const u8* key, u8 keyLen, const u8* datum, u8 dataLen, u32 seq);
  // Records the index-file entry last read.
  void SetFileEntry(const u8* key, u8 keyLen, const u8* datum, u8 dataLen);

  // The overlay entry recorded.
  u8 keyCopy[kIdxFieldBytes] = {};
  u8 datumCopy[kIdxFieldBytes] = {};
  u32 reserved = 0;
  u32 sequence = 0;
  u16 flags = 0;
  u8 keyLength = 0;
  u8 dataLength = 0;
  u32 overlayStatus = kOverlayUnplaced;
  u32 fileStatus = kFileAfterLast;
  i32 fileResult = 0;
  mimcru_t* fileCursor = nullptr;              // owned through TransactionDOZ
  NxTransactionResource* transaction = nullptr;  // borrowed; the cursor's resource
  i16 indexPosition = -1;                      // the index the cursor was made for
  // The index-file entry last read (valid while fileStatus is kFileOnEntry).
  u8 fileKey[kIdxFieldBytes] = {};
  u8 fileDatum[kIdxFieldBytes] = {};
  u8 fileKeyLength = 0;
  u8 fileDataLength = 0;
  // What the last run counted ahead of the cursor (TransactionDOZ::KeptRun)
  // was counted under: the transaction and its form, the change count of
  // the indexes (IdxChangeEpoch) and the cursor's place and kept data. The
  // same count stands while all of them do. Not copied with the cursor.
  struct RunStamp {
    bool valid = false;
    int direction = 0;
    u32 ahead = 0;
    u64 epoch = 0;
    const NxTransactionResource* resource = nullptr;  // compared, never used
    u64 serial = 0;
    i32 level = 0;
    u16 shadow = 0;
    u32 modelFlags = 0;
    u32 dupNode = 0, keptNode = 0, leaf = 0, keysNode = 0;
    i16 dupPosition = 0, keptFirst = 0, leafPosition = 0, keysFirst = 0, keysStep = 0;
    u16 keptCount = 0, keysCount = 0;
    u16 flags = 0;
    // Set by the index service: the range and range bits of its cursor
    // that the count passed the range rule with.
    const void* range = nullptr;  // compared, never used
    u16 inside = 0;
  };
  RunStamp run;
};

// Forwards the index file's events to the database's administration. The
// administration is borrowed; it outlives the index file of its database.
class NxTransIdxEventCallback : public NxEventCallback {
 public:
  explicit NxTransIdxEventCallback(NxAdmin* admin) : admin_(admin) {}
  int Dispatch(const NxEvent* event) override;
  int InterestedListener(u32 category, u32 type) override;
  int InterestedListener(int listener, u32 type) override;

 private:
  NxAdmin* admin_;
};

// The overlays of one transaction resource. Owns its overlays and the
// section that guards them. Both lists are indexed by index position and
// always have one length; a null place holds no overlay.
class TransactionIndexes {
 public:
  TransactionIndexes(NxTransactionResource* resource, u64 serial);
  ~TransactionIndexes();
  TransactionIndexes(const TransactionIndexes&) = delete;
  TransactionIndexes& operator=(const TransactionIndexes&) = delete;

  // Drops the pair of one index, and with it the completion of new
  // objects' entries; false when there was none.
  bool DropPair(i16 index);

  // A level-0 insert kept for the commit's ordered write; its key and
  // datum are in commitBytes from `offset`.
  struct CommitWrite {
    u32 offset;
    i16 index;
    u8 keyLength;
    u8 dataLength;
  };
  // An entry of a new object kept aside at the outermost commit: its bytes
  // in commitBytes from `offset` (below newBytesEnd), the object's number,
  // where the reference is, and the next entry of its chain in newChains
  // (kNoNewEntry at the end). Its completion writes the record's reference
  // over those bytes and keeps a write of them.
  struct NewEntry {
    u64 object;
    u32 offset;
    u32 next;
    i16 index;
    u8 keyLength;
    u8 dataLength;
    bool inKey;  // an extent's: the key is the reference
    // Completed in place and not yet queued as a write: the ordered write
    // takes it from here (QueueCompletedNewEntries).
    bool completed = false;
  };
  static constexpr u32 kNoNewEntry = 0xFFFFFFFFu;
  // Queues the writes of the completed new entries, in their kept order,
  // in front of the kept writes: each index's come in that index's key
  // order, as its overlay held them, so the ordered write finds them
  // sorted. Each is queued once.
  void QueueCompletedNewEntries();
  // Forgets the new objects' entries kept aside; their bytes stay for the
  // writes that name them, until the kept writes are forgotten. Completed
  // entries not queued yet are forgotten with them.
  void ForgetNewEntries() {
    newEntries.clear();
    newChains.clear();
    completedNew = 0;
  }

  NxTransactionResource* resource;  // borrowed
  u64 serial;                       // the key of the transaction list
  // Between BeginCommitWrites and EndCommitWrites; guarded by `section`.
  bool collecting = false;
  std::vector<CommitWrite> commitWrites;
  std::vector<u8> commitBytes;
  // Kept aside by the outermost commit while collecting; chained by
  // object number from the buckets of newChains (a power of two of them,
  // made when the first object is asked for). An overlay dropped inside
  // the transaction (its index closed) leaves them incomplete: none is
  // then completed. The mark stays until the outermost level ends.
  std::vector<NewEntry> newEntries;
  std::vector<u32> newChains;
  u32 completedNew = 0;  // entries of newEntries completed and not queued
  // The room of the kept writes' list before the last queueing.
  std::vector<CommitWrite> queuedWrites;
  // commitBytes below this hold new objects' entries: a write of the kept
  // inserts before the pass ends leaves them for their completion.
  u32 newBytesEnd = 0;
  bool newIncomplete = false;
  std::vector<PseudoIndex*> pseudoIndexes;          // owned: PseudoIndexCollection
  std::vector<IndexDeletedDozCru*> deletedEntries;  // owned: DozCruListList
  // The positions whose pair exists, ascending: a level's end visits these,
  // not every place of the lists. Changed with the pairs.
  std::vector<i16> paired;
  // The overlays a level's end changes, gathered under section 20 and
  // worked through after it was left; kept so that a level's end does not
  // allocate. Guarded by `section`.
  std::vector<std::pair<PseudoIndex*, IndexDeletedDozCru*>> levelEnd;
  // What one store's changes did to the overlays under its mark
  // (TransactionDOZ::TakeBackStoreEntries); guarded by `section`.
  StoreUndo storeUndo;
  NxCritSect* section = nullptr;                    // owned: "PseudoIndexCollection"
  // Held by another thread's drop of an index's overlays while it waits
  // for `section`, which it may not enter under section 20: a transaction
  // that ends meanwhile leaves the list but is deleted by the last such
  // drop (`ended`). Both guarded by section 20.
  int pins = 0;
  bool ended = false;
};

// The transaction list, by transaction serial.
using TransactionIndexesSortList = std::map<u64, TransactionIndexes*>;

class TransactionDOZ {
 public:
  // `base` and `service` are borrowed for the manager's life.
  TransactionDOZ(NxBase* base, NxIndexService* service);
  // Deregisters the service from every resource of the database, drops
  // every overlay, then deletes the DOZ.
  ~TransactionDOZ();
  TransactionDOZ(const TransactionDOZ&) = delete;
  TransactionDOZ& operator=(const TransactionDOZ&) = delete;

  // ---- The index file ---------------------------------------------------
  // DOZ::Open and DOZ::Create; with a parameter block the file's events go
  // to the database's administration.
  int Open(const char* name, BlkOpenParam*& param, u16* indexCount, NxTypeMgr* typeMgr, TransactionManager* manager,
           ZIRO* shared);
  int Create(const char* name, BlkCreateParam*& param, NxTypeMgr* typeMgr, TransactionManager* manager,
             ZIRO* shared);
  // Drops every transaction's overlays, then closes the file.
  void Close();
  int Erase(const char* name);
  int Flush();
  int ShrinkMemory(int level);
  int Sync(NxTransactionContext* ctx);
  int TransactionLevel();
  int SetCallback(TransactionCallback* chained);
  u32 GetIdxDbVersion();
  int CompareKeys(i16 position, u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix);
  int ImStatus(NxTransactionContext* ctx, i16 position, int* nameCapacity, char* name, im_stat_t* status,
               u16* memberCapacity, membdsc_t* members, i16 dictPosition);
  int ImStatus(NxTransactionContext* ctx, int* nameCapacity, char* name, im_stat_t* status, u16* memberCapacity,
               membdsc_t* members, i16 dictPosition, int& position);
  int CalcPosition(NxTransactionContext* ctx, transaction_cru_t* cursor, double& position, int flags,
                   NxString* note);
  NxBase* GetBase() const { return base_; }
  // The database's current transaction resource.
  NxTransactionResource* GetTransaction() const;
  // Not implemented: ERR_NX_NOT_IMPL.
  int RegisterDOZ(DOZ* other);
  int DeregisterDOZ(DOZ* other);

  // The owned DOZ for operations this manager does not forward (status,
  // checks, dumps, cache counts). REQUIRES: callers hold FileSection()
  // around each call.
  DOZ* GetDOZ() { return doz_.get(); }
  NxCritSect* FileSection() const { return fileSection_; }
  // Whether the index file is open in a mode of this process alone: no
  // other process changes it, so its counts need no reading of its header.
  bool HoldsItsFile() const { return holdsFile_.load(std::memory_order_acquire); }

  // ---- Indexes ------------------------------------------------------------
  // DOZ::ImOpen and DOZ::ImCreate; on success inside a shadow-form
  // transaction with shadow indexes the transaction's overlays of the
  // index are made.
  int ImOpen(NxTransactionContext* ctx, u16 dictPosition, const char* name, u16& memberCount, membdsc_t* members,
             i16* position, u32 cacheCount);
  int ImCreate(NxTransactionContext* ctx, const char* name, u16 nodeSize, u16 dupNodeSize, u8 flags, u8 dataLength,
               u16 memberCount, const membdsc_t* members, i16* position, u32 cacheCount);
  // DOZ::ImClose and DOZ::ImDelete, after every transaction's overlays of
  // the index were dropped: the slot may be reused by another index.
  int ImClose(NxTransactionContext* ctx, i16* position);
  int ImDelete(NxTransactionContext* ctx, i16* position);

  // ---- Overlays -----------------------------------------------------------
  // Finds (create 0 or 2) or finds and makes (create 1) the resource's
  // overlays of an index: kTransIndexesFound with both, kTransIndexesUseFile
  // when the index file is to be used directly, kTransIndexesNone when the
  // resource has no overlays; or an error.
  int GetTransIndexes(NxTransactionResource* resource, i16 index, PseudoIndex** pseudo,
                      IndexDeletedDozCru** deleted, int create);
  // Makes the resource's overlays of the index from its description in the
  // index file.
  int AddTransaction(NxTransactionResource* resource, i16 index, PseudoIndex** pseudo,
                     IndexDeletedDozCru** deleted);
  int CreateTransIndexes(u8 flags, u16 memberCount, const membdsc_t* members, NxTransactionResource* resource,
                         i16 index, PseudoIndex** pseudo, IndexDeletedDozCru** deleted);
  // 0, or -1 when the resource or the index has no overlays.
  int DeleteTransIndexes(NxTransactionResource* resource, i16 index);
  // Forgets every overlay of the resource; 0, or -1 when it has none.
  int DelTransaction(NxTransactionResource* resource);
  // The length of the resource's overlay lists; -1 without overlays.
  int NumberOfIndexes(NxTransactionResource* resource);
  // The section of the resource's overlays; null without overlays.
  NxCritSect* GetPseudoIndexCritSect(NxTransactionResource* resource);

  // ---- Changes ------------------------------------------------------------
  // With kDatumNotInFile the caller knows that the file holds no entry of
  // the datum (a new object's, made before its record is written): an
  // overlay insert into an index with duplicates then skips its search of
  // the file. A unique index's key is looked for in the file all the same.
  // kObjectKey: an extent's entry, whose key is the object's id; the file
  // is searched as for kSearch. kNewObjectKey: such an entry of a new
  // object (NewObjectOfKey), whose id the file holds no entry of: the file
  // is not searched. These kinds mark the overlay as one that may hold new
  // objects' entries, which the outermost commit keeps aside for
  // CompleteNewEntries. With kDatumNotInFile and kNewObjectKey the caller
  // may name the new object (NewObjectNumber of the id it read from the
  // datum or the key): the commit then takes that number instead of
  // reading the id from the entry again.
  enum class FileProbe : u8 { kSearch, kDatumNotInFile, kObjectKey, kNewObjectKey };
  // Whether an insert of the resource stays out of the index file: inside
  // a level it goes to the overlays of a shadow-form transaction, or
  // nowhere with shadow indexes off (the kernel's replay makes it). Such
  // an insert needs no cursor; given one, it only records the new entry.
  static bool InsertStaysInTransaction(const NxTransactionResource* resource);
  int Insert(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8 keyLength, const void* key,
             u8 dataLength, const void* datum, FileProbe probe = FileProbe::kSearch,
             u64 newObject = kNoNewObjectNumber);
  // Insert for a caller that holds the context's resource and found that
  // its insert stays in the transaction: not asked again.
  int InsertInTransaction(NxTransactionContext* ctx, NxTransactionResource* resource, i16 index,
                          transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                          const void* datum, FileProbe probe, u64 newObject);
  // Deletes the entry the cursor stands on.
  int Delete(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode);
  // Commits or aborts the resource's current level in all its overlays;
  // the first error of a level change.
  // At the outermost commit of a resource that keeps its commit's inserts
  // the present entries of new objects are kept aside first (their
  // references read through types), for CompleteNewEntries.
  int Commit(NxTransactionResource* resource, const NxTypeMgr* types = nullptr);
  int Abort(NxTransactionResource* resource);
  // The outermost commit's write pass begins: the resource's level-0
  // inserts are kept. 0, also for a resource without overlays (its inserts
  // are written as they come).
  int BeginCommitWrites(NxTransactionResource* resource);
  // Writes what was kept, index by index in key order, and ends keeping;
  // the first failure's code (the rest is not written), else the first
  // warning, else 0.
  int EndCommitWrites(NxTransactionResource* resource);
  // The record of the new object `object` (NewObjectNumber) was written:
  // its entries kept aside at the commit are kept for the ordered write,
  // an extent's with `key` and `keyDatum` for key and datum, an index's
  // with its key and `datum` (the stored reference). 1 when the object had
  // entries kept aside; 0 when it had none or the resource keeps no
  // inserts (the kernel then makes them).
  int CompleteNewEntries(NxTransactionResource* resource, u64 object, u8 keyLength, const void* key,
                         u8 keyDatumLength, const void* keyDatum, u8 dataLength, const void* datum);
  // Takes back what the changes of the resource's overlays did under the
  // store mark standing for it on the calling thread (NxStoreEntriesMark),
  // newest first: 1 when it did, 0 without a mark or noted changes.
  int TakeBackStoreEntries(NxTransactionResource* resource);
  // Whether any resource keeps its commit's inserts (a cheap first test).
  bool AnyKeepsCommitWrites() const { return collecting_.load(std::memory_order_acquire) != 0; }
  // The number that ties a new object's entries to it: its id without the
  // record.
  static u64 NewObjectNumber(const NxObjId& id) { return (static_cast<u64>(id.L) << 16) | id.H; }
  // Whether an extent's key is the id of a new object, one that names no
  // record (block id 0 or 1): its entries are made at a nested level before
  // the commit writes its record, so the index file holds none of them yet.
  // The id goes to id.
  static bool NewObjectOfKey(const NxTypeMgr* types, u8 keyLength, const void* key, NxObjId& id);
  // The entries the transaction sees: the file's entries + inserted -
  // deleted (the file's alone outside every level).
  int NumberOfEntries(NxTransactionContext* ctx, i16 index, u32& total, u32& dupKeys, u32& dupEntries,
                      u32& inserted, u32& deleted);
  int NumberOfEntries(NxTransactionContext* ctx, i16 index);

  // ---- Cursors ------------------------------------------------------------
  int CruCreate(NxTransactionResource* resource, transaction_cru_t** cursor, i16 index);
  // Sets the pointer to null.
  int CruDelete(transaction_cru_t** cursor);
  int CruCopy(transaction_cru_t* target, transaction_cru_t* source);
  // As CruCopy, for a cursor and its copy standing in one index (a walk
  // saving its place, and going back to it): the copy moves the cursors'
  // own memory alone, so it takes neither the file's section nor its tree.
  // Other pairs are copied by CruCopy.
  int CruSave(transaction_cru_t* target, transaction_cru_t* source);
  // The key of the cursor's entry.
  int GetKey(transaction_cru_t* cursor, u8& keyLength, void* key);

  // Merged cursor operations: the index file without the entries the
  // transaction deleted, plus those it inserted. key and datum buffers
  // take kIdxFieldBytes; lengths are set on delivery.
  int First(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8* keyLength, void* key,
            u8* dataLength, void* datum);
  int Last(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8* keyLength, void* key,
           u8* dataLength, void* datum);
  // count: signed steps; on return the steps made, signed.
  int Step(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode, i16& count, u8* keyLength, void* key,
           u8* dataLength, void* datum);
  // A step of one entry (direction +1 or -1, mode IM_STEP_DATA or
  // IM_STEP_KEYS) from the index-file entry the cursor stands on, for a
  // transaction with no entries of its own in the index, answered by what
  // the file's cursor kept of the nodes it read (IM::StepInKept; inRange:
  // the step goes no further than the key of a datum of the same key, or,
  // with duplicates, a key strictly before that of towards, the range's
  // file cursor it goes towards, if any): 0 with the entry delivered and
  // the cursor where Step would leave it; 1, with nothing changed,
  // otherwise (the caller then steps as ever).
  int StepInKept(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode, int direction, bool inRange,
                 const transaction_cru_t* towards, u8* keyLength, void* key, u8* dataLength, void* datum);
  // The run ahead of the cursor for the same transaction: the entries
  // that StepInKept's steps of one in direction and mode would reach one
  // after the other among the data of its key or the kept entries of its
  // leaf (DOZ::KeptRun), their number, up to room of them copied into run
  // stride bytes apart. 0 where StepInKept would decline.
  u32 KeptRun(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode, int direction, u8* run, u32 stride,
              u32 room);
  // The cursor moved steps entries along its run (DOZ::StepAlongKept), as
  // that many StepInKept steps would have moved it: false, with nothing
  // changed, when its kept data do not reach there.
  bool StepAlongRun(transaction_cru_t* cursor, int steps);
  // The change epoch the cursor's last count stamped its run with (out),
  // and the epoch itself: null when no stamp stands for the run (none
  // counted, or one counted afresh at each look while a commit pass keeps
  // writes). The rest of RunStands is the caller's: the cursor unused but
  // for the run's steps, the resource, its level, serial, shadow form and
  // model flags as they were.
  const std::atomic<u64>* RunGuard(const transaction_cru_t* cursor, u64& value) const;
  // Whether the count of KeptRun's last run for the cursor stands without a
  // look at the index: nothing it was counted under changed (its stamp).
  bool RunStands(const transaction_cru_t* cursor, int direction, const NxTransactionResource* resource,
                 u64 epoch) const;
  // The count of KeptRun's last run for the cursor where it stands for the
  // transaction of ctx (RunStands), else 0: no look at the index.
  u32 StandingRun(NxTransactionContext* ctx, const transaction_cru_t* cursor, int direction) const;
  // Mode 0 places the cursor on a key, 1 on an exact (key, datum) entry,
  // 2 finds that entry and deletes it.
  int _SearchData(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8 keyLength, const void* key,
                  u8* dataLength, void* datum, int mode, u16 prefix, u16 acceptPrefix);
  // keysDiffer, when given, tells whether the keys alone set the order.
  int CruCompare(transaction_cru_t* a, transaction_cru_t* b, bool* keysDiffer = nullptr);

 private:
  // The overlays a cursor operation works with; null pointers: the index
  // file alone.
  struct Overlay {
    NxTransactionContext* ctx = nullptr;
    i16 index = -1;
    PseudoIndex* pseudo = nullptr;
    IndexDeletedDozCru* deleted = nullptr;
    u8 flags = 0;  // the index's flags
  };

  // The resource of a context; null for a plain context.
  static NxTransactionResource* ResourceOf(NxTransactionContext* ctx);
  // Whether the resource's changes go to overlays: shadow form, shadow
  // indexes enabled.
  static bool UsesOverlays(const NxTransactionResource* resource);
  // The resource's overlays in the list. REQUIRES: section 20.
  TransactionIndexes* FindTransaction(NxTransactionResource* resource);
  void DropTransaction(TransactionIndexes* indexes);
  // A transaction that left the list (under section 20) is deleted, or
  // by the last drop of an index's overlays that still holds it.
  void EndListed(TransactionIndexes* indexes);
  // Drops every transaction's overlays and kept writes of one index, each
  // under the transaction's overlay section and section 20, so that a
  // commit pass of another thread is not changed under it.
  void DropIndexOverlays(i16 index);
  void DropAll();
  int LevelChange(NxTransactionResource* resource, bool commit, const NxTypeMgr* types);
  // Keeps the present entries of new objects aside. REQUIRES: the
  // overlays' section.
  static void KeepNewEntries(TransactionIndexes* indexes, const NxTypeMgr* types);
  // Chains the kept entries by object number. REQUIRES: as KeepNewEntries.
  static void ChainNewEntries(TransactionIndexes* indexes);
  // After ImOpen or ImCreate: where a new tree took its slot (placed),
  // any overlay of the slot belongs to an index that left it without
  // RemoveIndex (one made inside a storage transaction or level that
  // aborted) and goes; then the overlays of an index opened or created
  // inside a shadow-form level are made.
  void OverlaysForOpened(NxTransactionContext* ctx, int rc, bool placed, const i16* position);
  // Whether a transaction holds an overlay of the index. REQUIRES: section
  // 20 is not held.
  bool AnyOverlaysOf(i16 index);
  // ImClose and ImDelete: the DOZ operation, then the overlays go.
  int RemoveIndex(NxTransactionContext* ctx, i16* position, int (DOZ::*remove)(NxTransactionContext*, i16*));
  // The resource's overlays when it keeps its commit's inserts; null
  // otherwise (most calls: no resource keeps any).
  TransactionIndexes* CollectingFor(NxTransactionResource* resource);
  // Keeps one insert. REQUIRES: the overlays' section.
  static int KeepCommitWrite(TransactionIndexes* indexes, i16 index, u8 keyLength, const void* key, u8 dataLength,
                             const void* datum);
  // Writes the kept inserts into the file by key order and forgets them.
  // REQUIRES: the overlays' section.
  int WriteCommitWrites(NxTransactionContext* ctx, TransactionIndexes* indexes);
  // Before another file operation of a context at level 0: what its
  // resource kept is written first. 0, or the write's failure.
  int SettleCommitWrites(NxTransactionContext* ctx);
  // Ends keeping without writing. REQUIRES: the overlays' section.
  void ForgetCommitWrites(TransactionIndexes* indexes);
  int InsertIntoOverlay(NxTransactionContext* ctx, NxTransactionResource* resource, i16 index,
                        transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                        const void* datum, FileProbe probe, u64 newObject);

  // ---- The merged view (merged_cursor.cc) ----
  // 0 with overlays; otherwise the overlay stays empty (file only) or the
  // error is returned.
  int FindOverlay(NxTransactionContext* ctx, i16 index, int create, Overlay& overlay);
  // The index file without the deleted entries. Each leaves the cursor's
  // file side on an entry (0), or at an end with the file's code.
  // The first entry (direction above 0) or the last one.
  int FileEnd(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int FileStep(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int FileSearch(Overlay& overlay, transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                 const void* datum, int mode, u16 prefix, u16 acceptPrefix);
  // Whether the file's entry under the cursor is still there and not
  // deleted by the transaction: 0, else the file's code or
  // ERR_IDX_NOT_FOUND; nothing moves.
  int FileStillOn(Overlay& overlay, transaction_cru_t* cursor, u8 mode);
  int FileMove(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int SkipHidden(Overlay& overlay, transaction_cru_t* cursor, int rc, int direction);
  bool FileEntryHidden(Overlay& overlay, transaction_cru_t* cursor);
  // Moves the file side behind (forward) or before the current overlay
  // entry.
  int AlignFile(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int CompareKeysOf(Overlay& overlay, u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix,
                    u16 acceptPrefix);
  bool HasCurrent(const Overlay& overlay, const transaction_cru_t* cursor) const;
  bool CurrentKeyIs(Overlay& overlay, const transaction_cru_t* cursor, u8 keyLength, const u8* key);
  int Deliver(transaction_cru_t* cursor, u8* keyLength, void* key, u8* dataLength, void* datum);
  int StepOnce(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int StepKeys(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int StepInKey(Overlay& overlay, transaction_cru_t* cursor, int direction);
  int BackToKeyStart(Overlay& overlay, transaction_cru_t* cursor);
  // Chooses the current side after both were placed; the file side's code
  // when neither stands on an entry.
  int Choose(Overlay& overlay, transaction_cru_t* cursor, int direction);
  // Notes the file's mode after an open, create, close or erase (under
  // the file section).
  void NoteFileMode();
  // The index-file cursor of the ordered writes into an index, made at its
  // first use. REQUIRES: the file section.
  mimcru_t* RunCursor(i16 index, int& rc);
  // Drops the run cursor of an index (all of them for a negative index).
  // REQUIRES: the file section.
  void DropRunCursors(i16 index);

  NxBase* base_;
  NxIndexService* service_;
  std::unique_ptr<DOZ> doz_;
  TransactionIndexesSortList transactions_;  // owned entries; guarded by section 20
  // The entry FindTransaction found last: always one of transactions_,
  // forgotten wherever an entry is deleted. Guarded by section 20.
  TransactionIndexes* lastFound_ = nullptr;
  NxCritSect* fileSection_ = nullptr;        // owned
  // How many resources keep their commit's inserts: a level-0 call looks
  // further only when some do.
  std::atomic<int> collecting_{0};
  std::atomic<bool> holdsFile_{false};
  // The ordered writes' cursors by index position, kept from one commit's
  // write to the next as the service keeps its own cursors: a commit of a
  // few entries makes and frees no cursor, and the next commit's first key
  // of a growing index mostly falls where the last write stood. A cursor
  // holds no node between writes (the run releases its leaf), only the
  // place, which a search takes as a guess: a node since freed, or made a
  // node of another index, is not read as this index's leaf. Dropped with
  // their index and with the file. Owned; guarded by the file section.
  std::vector<mimcru_t*> runCursors_;
  // The ordered writes' working lists, kept for their room; guarded by the
  // file section.
  struct WriteGroup {
    i16 index;
    size_t count;
    size_t next;
  };
  struct NumberedWrite {
    u64 number;  // the key's in the index's order
    u32 offset;
    u32 place;  // in the index's writes
    bool operator<(const NumberedWrite& other) const {
      return number != other.number ? number < other.number : offset < other.offset;
    }
  };
  std::vector<WriteGroup> writeGroups_;
  std::vector<NumberedWrite> numberedWrites_;
  std::vector<TransactionIndexes::CommitWrite> orderedWrites_;
  std::vector<TransactionIndexes::CommitWrite> sortedWrites_;
  std::vector<IdxInsertEntry> runEntries_;
};

#endif  // NX_INDEXSERVICE_TRANSACTION_DOZ_H_
