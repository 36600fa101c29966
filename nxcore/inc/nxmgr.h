// The object manager of one open base: it finds objects in memory, loads
// them, stores and copies them. The base reaches it through
// NxBase::GetNxMgr.
//
// So far the operations the record transfer calls are declared: they
// answer ERR_NX_NOT_IMPL (FindObjectIfInMemory finds nothing) until the
// object manager is built, and are virtual so that tests can stand in for
// the loading and copying of referenced objects. What transaction
// resources ask for is here too: the bucket registry, seals, drops and
// buffer caches under the manager's section, and the start of the load
// path.
//
// Thread-safe where the object manager's section guards the call:
// BeginCriticalSection and EndCriticalSection are the base's section 11
// ("NxMgr::CS"); the bucket registry is guarded by section 17.
#ifndef NX_NXCORE_INC_NXMGR_H_
#define NX_NXCORE_INC_NXMGR_H_

#include <atomic>

#include "inc/nxclassidmap.h"
#include "inc/nxexport.h"
#include "inc/nxseqcount.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxAdmin;
class NxBase;
class NxBucket;
class NxClassDict;
class NxClassId;
class NxCollectList;
class NxVArray;
class NxWatchSpecList;
class NxMetaPersClass;
class NxMethodRef;
class NxSeal;
class NxCheckOutSpec;
class NxFootPrintList;
class NxLockSpec;
class NxObject;
class NxObjectNote;
class NxObjId;
class NxPersClassBuffer;
class NxRecordHeader;
class NxPtr2SurrTuple;
class NxQListEntry;
class NxQTCmpArg;
class NxQTree;
class NxRef;
class NxTransaction;
class NxTransactionResource;

// Load modes of GetObject: 1 refreshes an object already in memory; bit
// 0x2 defers filling.
#define NxMGR_LOAD_REFRESH 1
#define NxMGR_LOAD_DEFERRED 0x2

// Bits of the manager's flags.
#define NxMGR_RECONNECTING 0x0002u

class NX_EXPORT NxMgr {
 public:
  // The manager of the administration's base (both borrowed); a null
  // administration gives a manager of the given base (tests).
  NxMgr(NxAdmin* admin, unsigned short firstBufferSetting, NxBase* base = nullptr);
  NxMgr(const NxMgr&) = delete;
  NxMgr& operator=(const NxMgr&) = delete;
  virtual ~NxMgr();

  // The referenced object, found in memory or loaded, with one link
  // counted for the caller.
  virtual int Get(NxObject** out, NxRef& ref, NxBase* base, const NxLockSpec* lock,
                  const NxWatchSpec* watch, NxPtr2SurrTuple** tuple,
                  NxTransactionResource* resource, int flags);
  // 1 with out set when the resource's object space holds a live object
  // for the id, else 0; with remember a link is taken for the caller.
  virtual int FindObjectIfInMemory(NxTransactionResource* resource, const NxObjId& id,
                                   u16 remember, NxObject*& out);
  // Copies the object (and by the depth what it reaches) into this
  // manager's database under a new identity, appending a footprint per
  // copy; the in-memory object belongs to this database afterwards, or,
  // after a failure, to its source again with its own id. An object copied
  // already (its footprint in the list) is pointed at its copy: 0. Keeping
  // identities, check-out and source update (flags 0x001, 0x010, 0x020,
  // 0x100) answer ERR_NX_NOT_IMPL until workspaces exist.
  virtual int Copy(NxObject* object, NxDepthMode depth, NxFootPrintList& list, u16 flags,
                   u16* checkOutFlags, NxCheckOutSpec* spec);
  // Check-out records, forwarded to the class's bucket (opened when
  // needed) with the lock (lockMode, depth, persistent). CheckOut and
  // UnCheck run under "NxMgr::CS"; an empty list unchecks nothing (0).
  int CheckOut(NxRef& ref, NxDepthMode depth, u16 lockMode, NxCheckOutSpec& spec);
  int UnCheck(NxFootPrintList& list, NxDepthMode depth, u16 lockMode, NxCheckOutSpec& spec);
  // After copies whose storage transactions were given up: every copy of
  // the list still in this manager's memory goes back to `source` under
  // its source id.
  void ReturnCopies(NxFootPrintList& list, NxTransactionResource* source);
  // Reads the record this database holds under the object's id into the
  // resource's buffers, gives the object its locator and answers the
  // record's property bits (an update of a copy kept under its own id).
  int ReadExistingRecord(NxTransactionResource* resource, NxObject* object, u16& props);
  // Stores the footprints of the list, replacing their source objects;
  // the first footprint's class bucket does it. No section.
  int FootPrint(NxFootPrintList& list);
  // 1 when the entry of the object in its resource's object space carries
  // the check-out bit, else 0.
  u16 IsCheckedOut(const NxObject* object) const;
  // Writes the record of an object being copied, which the object space
  // of the resource holds as entry, in one storage bracket.
  int CopyObject(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple* entry,
                 NxDepthMode depth, NxFootPrintList& list, unsigned short flags,
                 unsigned short* lockMode, NxCheckOutSpec* spec);
  // Stores the object (and, by the depth, what its record writer reaches)
  // in the resource's transaction: one storage bracket around the record
  // and the administration's write. The lock and watch name what is
  // released after a successful write; watchRegistered says that the
  // watch's callback is registered. A repeated visit of an object in one
  // graph answers 0.
  virtual int Store(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
                    const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered);
  // Writes one object whose entry the caller found; REQUIRES: the sections
  // Store holds.
  int StoreObject(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple* entry,
                  NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                  int watchRegistered);
  // A queued store wrote the object's first record at the outermost
  // commit: the object in the resource's object space takes the record's
  // block id (as a store at level 0 gives it at once), so that it is
  // stored again as the object it is, not as another new one. An object
  // no longer in memory, or one that has a block id, is left as it is.
  void SettleBlockId(NxTransactionResource* resource, const NxRef& ref);
  // Deletes the object by its reference and base.
  int Delete(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
             const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered);
  // Deletes the referenced object (and by the depth its dependants) in
  // base; an object of it in memory keeps its entry, whose id loses its
  // locator and number once the delete succeeded.
  virtual int Delete(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth, NxBase* base,
                     const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered);
  // The delete inside its storage bracket; REQUIRES: the sections Delete
  // holds.
  int DeleteObject(NxTransactionResource* resource, NxRef& ref, NxBase* base, NxDepthMode depth,
                   const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered);
  // Deletes every object of the class's extent in one storage
  // transaction: the number deleted, 0 for a class without bucket or
  // extent, or the first error (nothing deleted then).
  int DeleteAllObjects(NxClassId& classId);

  // Reads the stored object the argument's reference names (under the
  // lock and watch when given) and evaluates the tree on its record:
  // the truth value, codes in err. Objects that are deleted, locked away,
  // foreign or not readable for the user drop out with a warning; any
  // other failed read ends the comparison with its error. A moved object
  // is followed to its new place in this database (a bounded number of
  // hops); with an entry, a true result marks it verified and evaluated,
  // and an entry marked so is answered without a read.
  int CompareObject(NxTransactionResource* resource, NxQTree* tree, NxQTCmpArg* arg,
                    NxLockSpec* lock, NxWatchSpec* watch, int& err, NxQListEntry* entry);

  // Keeps the second and third buffer settings and sets up the buffers of
  // the base's current resource; InitTxRes those of a given resource.
  void Init(unsigned int second, unsigned short third);
  void InitTxRes(NxTransactionResource* resource);

  void BeginCriticalSection() const;
  void EndCriticalSection() const;

  // ---- Buckets (section 17) --------------------------------------------
  // Registers the bucket of the class, which the registry then owns;
  // ERR_NX_DUPLICATE_ENTRY when the class has one.
  int RegisterBucket(const NxClassId& classId, NxBucket* bucket);
  // The class's bucket: 0, or ERR_NX_BUCKET_NOT_FOUND; ERR_NX_NO_CLASSDESC
  // for the process's invalid class id. With open a class without bucket
  // has the administration open it; its failure is reported only when it
  // tells of the schema, the factory table, the index service or the
  // connection, else the bucket is not found.
  int GetBucket(const NxClassId& classId, NxBucket*& bucket, unsigned short open);
  // The bucket at a position of the registry (-502 past the end).
  int GetBucket(short position, NxBucket*& bucket);
  // Inserts every registered bucket into out; the first failing insert.
  int GetAllBuckets(NxBucketMap& out);
  // Closes and destroys every bucket of the map and empties it.
  int DeleteAllBuckets(NxBucketMap& map);
  // Closes and destroys the registered buckets (not while reconnecting)
  // and empties the registry: the last non-zero close result.
  int CloseBuckets();
  // Closes the registered buckets, then registers those of the map; a
  // duplicate is closed.
  int RegisterAllBuckets(NxBucketMap& map);
  // The open buckets of the class and of its loaded derived classes drop
  // the transaction's locks and watches: the first non-zero result.
  int CleanLockWatch(NxMetaPersClass* desc, NxTransaction* txn);

  // ---- Seals, drops, reconnects -----------------------------------------
  // Gives an in-memory object its identity in the resource's object
  // space: a new object (null id) gets the administration's next id.
  // ERR_NX_OUT_OF_OBJECT_IDENTIFIERS when that id is null; entry is null
  // on every failure.
  int Register(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple*& entry);

  // ---- Watches and locks ------------------------------------------------
  int RegisterWatch(const NxWatchSpec* watch, const NxTransactionResource* resource);
  int UnregisterWatch(const NxWatchSpec* watch, const NxTransactionResource* resource);
  int GetRegisteredWatches(const NxRef& origin, NxWatchSpecList* list);
  // Forwards a lock and watch request to the administration. A watch this
  // call registered is registered first and taken back when the
  // administration fails; a watch registered before stays.
  virtual int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                        const NxTransactionResource* resource, int registerWatch);
  int LockWatch(NxVArray* refs, unsigned int count, const NxLockSpec* lock,
                const NxWatchSpec* watch, const NxTransactionResource* resource,
                int registerWatch);
  virtual int UnLockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                          const NxTransactionResource* resource, int unregisterWatch);
  int UnLockWatch(NxVArray* refs, unsigned int count, const NxLockSpec* lock,
                  const NxWatchSpec* watch, const NxTransactionResource* resource,
                  int unregisterWatch);
  // The current resource's object space forgets the descriptions of a
  // closing dictionary.
  int GoodBye(NxClassDict* dictionary);

  // ---- Temporary object ids ---------------------------------------------
  // Ids handed out while records are converted, counted up from
  // StartOfTempSurrs(); the counter is atomic.
  NxObjId NextTempSurr();
  NxObjId GetTempSurr() const;
  void SetTempSurr(const NxObjId& id);

  // The next object id of the administration as a seal;
  // ERR_NX_OUT_OF_OBJECT_IDENTIFIERS for an all-zero one.
  int GetNewSeal(NxSeal& seal);
  // Under "NxMgr::CS", the resource drops the object
  // (NxTransactionResource::_Drop) or clears its buffer cache.
  int Drop(NxRef& ref, const NxObject* object, NxTransactionResource* resource,
           unsigned short force);
  int ClearBufferCache(NxTransactionResource* resource);
  void SetReConnectingState(unsigned short on);
  bool IsReConnectActive() const { return (flags_ & NxMGR_RECONNECTING) != 0; }

  // ---- Loads --------------------------------------------------------------
  // Reads the object of ref (a given object asks for its refresh) and
  // builds it from its record; REQUIRES: the sections of the caller held.
  // A new object made here is destroyed again when the load fails.
  int GetObject(NxTransactionResource* resource, NxObject*& object, NxPtr2SurrTuple*& entry,
                NxMetaPersClass* desc, NxRef& ref, NxBase* base, const NxLockSpec* lock,
                NxWatchSpec* watch, int mode, short preloadCount, NxRef* preloadRefs,
                int* preloadResults, const NxLockSpec* preloadLock,
                const NxWatchSpec* preloadWatch, unsigned preloadFlags);
  // Fills an object whose loading was deferred (entry bit 0x2); 0 for any
  // other object.
  int Load(NxObject* object, NxTransactionResource* resource);
  // Reads n references in one call: each result in its slot (-1 untouched),
  // each object found or read in objs; the first lock and watch apply
  // until the first reference is served, the rest ones after it. The
  // result of the first reference.
  virtual int GetObjs(NxBase* base, short n, NxRef* refs, NxObject** objs, int* results,
              const NxLockSpec* firstLock, const NxWatchSpec* firstWatch,
              const NxLockSpec* restLock, const NxWatchSpec* restWatch);
  // Reads the object of ref in memory again; 0 when it is not in memory.
  virtual int Refresh(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                      const NxWatchSpec* watch);

  // Delivers a watch note. A watch without origin in a transaction whose
  // model watches the same way goes to the model's method (or, without
  // one, to the changed object in memory). Otherwise the registrations of
  // the base's current resource (the caller made the watch owner's
  // transaction current) get it: the answer of the last callback, 0 when
  // none matched. An update note needs a registration of the resource
  // (ERR_NX_NOT_WATCHED). An updated object in memory is refreshed
  // first; a failed refresh is returned and nothing is called.
  int Notify(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* watch);

  // ---- Record versions ---------------------------------------------------
  // Converts the record of ref (its class id names the stored version) in
  // buffer to the layout of target, as the application's conversion
  // decision says: 0, 6 when a handler filled obj, or an error. On
  // success ref names the target's version.
  int ConvertBuffer(NxTransactionResource* resource, NxObject* obj, NxRef& ref,
                    NxMetaPersClass* target, NxPersClassBuffer* buffer, unsigned short reason,
                    int mode);

  // Converts the objects of from's extent (and its derived classes') that
  // are not in their class's current version, each read and written back;
  // mode 0 leaves the whole work to the bucket. -2021 for two classes,
  // -2090 without bucket, ERR_NX_BREAK when asked to stop; a failing
  // object is reported and the walk goes on.
  int Convert(NxMetaPersClass* from, NxMetaPersClass* to, unsigned short mode);
  int Convert(NxMetaPersClass* from, NxMetaPersClass* to);

  NxBase* GetBase() const { return base_; }
  NxAdmin* GetAdmin() const { return admin_; }

 private:
  // Store's work under the manager's, the resource's and (at the top of a
  // graph) the object space's sections.
  // Delete's work under the manager's, the resource's and the object
  // space's sections.
  int DeleteInSections(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                       NxBase* base, const NxLockSpec* lock, const NxWatchSpec* watch,
                       int watchRegistered);
  // The object in memory of a deleted record no longer names it.
  void ForgetBlockId(NxTransactionResource* resource, const NxObjId& oid);
  int StoreInSections(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
                      const NxLockSpec* lock, const NxWatchSpec* watch, int watchRegistered);
  // Whether an object of the extent walk needs converting.
  bool NeedsConversion(const NxRef& ref, NxMetaPersClass* from, NxMetaPersClass* to);
  // Reads one object (converting its record) and writes it back.
  int ConvertObject(NxTransactionResource* resource, NxRef& ref);
  // The administration of the base, else the manager's own.
  NxAdmin* AdminOf(NxBase* base) const;
  // What a copy passes to the description's copy of the members.
  struct CopyArgs {
    NxFootPrintList* list;
    unsigned short flags;
    unsigned short* lockMode;
    NxCheckOutSpec* spec;
  };
  // Builds the object's record and hands it to the administration (the
  // part of StoreObject inside the storage bracket). A copy (copy not
  // null) writes no seal, asks no bucket hook and copies the objects the
  // members reach.
  int WriteRecord(NxTransactionResource* resource, NxObject* object, NxPtr2SurrTuple* entry,
                  NxMetaPersClass* desc, NxBucket* bucket, NxRef& ref, NxDepthMode depth,
                  NxAdmin* admin, const CopyArgs* copy = nullptr);
  // Copy's part after the object became this base's: puts the object back
  // into its source with its remembered id.
  void RestoreCopied(NxObject* object, NxTransactionResource* source, const NxObjId& id);
  // An object found in memory gets the lock and watch (its link goes on
  // a failure).
  int ServeInMemory(NxObject* object, NxRef& ref, const NxLockSpec* lock, NxWatchSpec* watch,
                    NxTransactionResource* resource);
  // GetObject of a new object, read again for the record's class, with
  // the watch registered and a footprint followed to its target.
  int ReadObject(NxTransactionResource* resource, NxObject*& object, NxPtr2SurrTuple*& entry,
                 NxRef& ref, NxBase* base, const NxLockSpec* lock, NxWatchSpec* watch,
                 NxWatchSpec* registered, int mode, short preloadCount, NxRef* preloadRefs,
                 int* preloadResults, const NxLockSpec* preloadLock,
                 const NxWatchSpec* preloadWatch);
  // A new object of the record made by the description, with its entry.
  int MakeFromRecord(NxMetaPersClass* desc, NxBase* base, const NxRecordHeader& header,
                     NxRef& ref, NxObject*& object, NxPtr2SurrTuple*& entry);
  // Takes a new object out of the object space and destroys it.
  void Withdraw(NxTransactionResource* resource, NxMetaPersClass* desc, NxObject*& object);
  // Releases the lock and watch after a successful write or delete; a
  // registered watch's callback goes first.
  int ReleaseAfterWrite(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                        int watchRegistered, NxAdmin* admin);
  // The note's object, when in memory, is refreshed (with refresh) and
  // becomes the target of an empty method reference: the refresh's error.
  int RefreshIfInMemory(NxTransactionResource* resource, NxObjectNote* note, bool refresh,
                        NxMethodRef* target);
  // The watch registration around a lock and watch request.
  template <typename Request>
  int LockWatchWith(const NxLockSpec* lock, const NxWatchSpec* watch,
                    const NxTransactionResource* resource, int registerWatch, Request request);

  NxAdmin* admin_;
  NxBase* base_;
  u16 firstBufferSetting_;
  NxBucketMap buckets_;  // guarded by section 17; owns the buckets registered
  // The last buckets GetBucket found, read without section 17: one store
  // asks for the buckets of its class and its base classes some twenty
  // times. Written under section 17 only; the count is odd while a slot
  // changes, and every change of the registry forgets them all.
  static constexpr int kFoundSlots = 8;
  struct FoundSlot {
    std::atomic<u16> classNumber{0};
    std::atomic<NxBucket*> bucket{nullptr};
  };
  NxSeqCount foundCount_;
  FoundSlot found_[kFoundSlots];
  int nextFound_ = 0;  // guarded by section 17
  // The remembered bucket of the class number, or null.
  NxBucket* FoundBucket(u16 classNumber) const;
  // REQUIRES: section 17. A null bucket forgets every slot.
  void RememberFound(u16 classNumber, NxBucket* bucket);
  u16 flags_ = 0;
  u16 secondBufferSetting_ = 0;
  u16 thirdBufferSetting_ = 0;
  std::atomic<u64> tempSurr_;  // the running number (H and L) of the next temporary id
};

// Class numbers without duplicates.
class NX_EXPORT NxClidList {
 public:
  NxClidList() = default;
  NxClidList(const NxClidList&) = delete;
  NxClidList& operator=(const NxClidList&) = delete;
  ~NxClidList();
  // -1 when the class number is in the list; ERR_NX_MEMORY; else 0.
  int Insert(const NxClassId& classId);
  bool IsIn(const NxClassId& classId) const;
  i32 GetCount() const { return count_; }
  u16 At(i32 i) const { return numbers_[i]; }

 private:
  i32 capacity_ = 0;
  i32 count_ = 0;
  u16* numbers_ = nullptr;
};

// While it lives, the writes and deletes of the resource on this thread
// join the transaction level that runs instead of opening nested levels
// of their own through the base. For a caller that runs a change in a
// level it began itself and holds the base's reader side meanwhile (the
// server, for a client's change): beginning a level through the base
// would take its writer side.
class NX_EXPORT NxJoinedLevel {
 public:
  explicit NxJoinedLevel(NxTransactionResource* resource);
  ~NxJoinedLevel();
  NxJoinedLevel(const NxJoinedLevel&) = delete;
  NxJoinedLevel& operator=(const NxJoinedLevel&) = delete;

 private:
  struct Level;
  Level* level_;
};

#endif  // NX_NXCORE_INC_NXMGR_H_
