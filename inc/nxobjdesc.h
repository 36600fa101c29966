// The in-memory descriptor of a persistent object that transactions use:
// the abstract base NxObjDesc of the level-0 descriptor NxObjectDesc and of
// its transaction-level copies NxTransObjDesc. The level-0 descriptor is
// the meeting point of every transaction that uses the object: their
// client records, the object's lock and watch lists with its strongest
// lock, the seal level of the lost-update checks, the sub-object queue and
// the index-key image, and a per-object critical section. A nested
// transaction level gets a copy that holds its view apart until it
// commits into the level below or publishes to level 0.
//
// Ownership: the object manager (NxObjMgr) makes and frees level-0
// descriptors; a descriptor owns its client records, list entries, copies
// above it, sub-object queue and key image. Client records and entries
// name their transaction by serial number.
//
// The virtual operations are declared in their slot order. Not
// thread-safe: callers hold the level-0 descriptor's critical section
// (BeginCritical), which the object manager enters for them.
#ifndef NX_INC_NXOBJDESC_H_
#define NX_INC_NXOBJDESC_H_

#include <atomic>

#include "inc/nxbufinfo.h"
#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjid.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransreshandle.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClientInfo;
class NxCritSect;
class NxErrorDetails;
class NxLocalBucket;
class NxMetaPersClass;
class NxObjMgr;
class NxObjectDesc;
class NxPersClassBuffer;
class NxTLS;
class NxTransObjDesc;
class NxTransaction;
class NxTransactionResource;

// Bits of NxObjDesc::flags.
constexpr u16 NxOD_LEVEL_DELETE = 0x0001;    // copies: delete gained at this level
constexpr u16 NxOD_LEVEL_WRITE = 0x0002;     // copies: write gained at this level
constexpr u16 NxOD_LEVEL_ACCESS = 0x0003;
constexpr u16 NxOD_DELETED = 0x0008;         // the object is deleted
constexpr u16 NxOD_TRANS_COPY = 0x0010;      // a transaction-level copy
constexpr u16 NxOD_VISITED = 0x0020;         // visited by a tree unlock
constexpr u16 NxOD_ABORTED = 0x0080;         // the last user aborted: re-read
constexpr u16 NxOD_HAS_SUBOBJECTS = 0x0100;  // a sub-object queue is present
constexpr u16 NxOD_HAS_KEYS = 0x0200;        // key buffers are present
constexpr u16 NxOD_STATE_1000 = 0x1000;      // kept for the storage manager
constexpr u16 NxOD_STATE_2000 = 0x2000;      // kept for the storage manager
// The flags of a destroyed descriptor; a level change never hands one back.
constexpr u16 NxOD_DESTROYED = 0xFFFF;
constexpr u16 NxOD_FREED_MEMORY = 0xDDDD;

// Results of registration beside 0 and the errors.
constexpr int NxOD_ALREADY_REGISTERED = 2;
// The lock was already held through another propagation path: not
// counted, the request pointer cleared.
constexpr int NxOD_HELD_ELSEWHERE = 2000;

// Actions of NxObjDesc::DownLevel.
constexpr int NxOD_LOWER = 0;         // lower the level, no commit work
constexpr int NxOD_PREPARE = 1;       // prepare a commit to level 0
constexpr int NxOD_COMMIT = 2;        // commit into the level below
constexpr int NxOD_PUBLISH = 3;       // publish to level 0 (top-level commit)
constexpr int NxOD_ABORT = 4;

// Flags of BeginCritical and ExitCritical.
constexpr u16 NxOD_CS_EXCLUSIVE = 1;   // the base's writer: only the owner word is set
constexpr u16 NxOD_CS_HOLDS_9 = 2;     // the caller holds section 9
constexpr u16 NxOD_CS_RELEASE_9 = 4;   // release section 9 before returning
constexpr u16 NxOD_CS_KEEP_9 = 8;      // exit only: section 9 stays held on return

// An object's index-key image. The common image (a few keys of a few
// members) fits inside, so making one is a single allocation.
class NX_EXPORT NxKeyReg : public MemFileInline<128>, public NxThreadCachedAlloc {
 public:
  explicit NxKeyReg(int size) : MemFileInline<128>(size) {}
};

class NX_EXPORT NxKeyRegs {
 public:
  NxKeyRegs() = default;
  NxKeyRegs(const NxKeyRegs&) = delete;
  ~NxKeyRegs() { Clear(); }
  // Copies the bytes into this image (made on demand); an empty source
  // empties it. 0 or ERR_NX_MEMORY.
  int Assign(const NxKeyRegs& other);
  NxKeyRegs& operator=(const NxKeyRegs& other) {
    (void)Assign(other);  // a failed copy leaves no image: re-read later
    return *this;
  }
  // The image positioned at its start, or null.
  NxKeyReg* GetKeyReg() const;
  // Makes an image of size bytes, replacing the old one; null without memory.
  NxKeyReg* MakeKeyReg(int size);
  // Takes ownership of reg (may be null) in place of the old image.
  void Adopt(NxKeyReg* reg);
  // Takes the other's image over in place of this one, as Assign would
  // copy it (an empty image leaves none); the other is left without one.
  void Take(NxKeyRegs& other);
  void Clear();
  bool IsEmpty() const { return keyReg_ == nullptr; }

 private:
  NxKeyReg* keyReg_ = nullptr;  // owned
};

// The owner of an object's sub-object queue.
class NX_EXPORT NxObjRegs {
 public:
  NxObjRegs() = default;
  NxObjRegs(const NxObjRegs& other);
  ~NxObjRegs() { Clear(); }
  // Duplicates the queue; a source without entries empties this one. 0 or
  // ERR_NX_MEMORY.
  int Assign(const NxObjRegs& other);
  NxObjRegs& operator=(const NxObjRegs& other) {
    (void)Assign(other);  // a failed copy leaves no queue: re-read later
    return *this;
  }
  void Clear();
  // True without a queue or without entries.
  bool IsEmpty() const;
  // The queue; with create one is made when there is none (null without
  // memory).
  NxSubObjQueue* GetObjReg(u16 create = 0);
  const NxSubObjQueue* GetObjReg() const { return queue_; }
  // Takes the other's queue over (the other is left without one).
  void Take(NxObjRegs& other);

 private:
  NxSubObjQueue* queue_ = nullptr;  // owned
};

class NX_EXPORT NxObjDesc {
 public:
  NxObjDesc() = default;
  NxObjDesc(const NxObjDesc&) = delete;
  NxObjDesc& operator=(const NxObjDesc&) = delete;
  virtual ~NxObjDesc();

  // 0 for the level-0 descriptor, else the copy's nesting level.
  virtual u16 Level() const = 0;
  virtual NxObjectDesc* cast2NxObjectDesc() = 0;
  virtual NxTransObjDesc* cast2NxTransObjDesc() = 0;
  virtual unsigned short HaveToAbort(u16 level) const = 0;
  // The level-0 descriptor.
  virtual NxObjectDesc* GetRoot() = 0;
  // The descriptor of the next lower level; null at level 0.
  virtual NxObjDesc* Prev() const = 0;
  virtual int TestAccess(NxTransactionResource* resource, u16 access) = 0;
  virtual NxObjDesc* UpLevel(NxTransactionResource* resource, u16 level, u16 access,
                             int& result, NxClientInfo* client) = 0;
  virtual NxObjDesc* DownLevel(NxTransactionResource* resource, u16 level, int action,
                               int& result, NxErrorDetails* details) = 0;
  // DownLevel for a caller that holds the level-0 descriptor's section
  // (the queued operations' passes): the section is not entered again.
  virtual NxObjDesc* DownLevelHeld(NxTransactionResource* resource, u16 level, int action,
                                   int& result, NxErrorDetails* details) {
    return DownLevel(resource, level, action, result, details);
  }

  // The level-0 descriptor below this one, found through Level and Prev.
  NxObjDesc* Level0();
  // The resource's highest copy of the object (the descriptor itself
  // without one).
  NxObjDesc* HighestLevel(NxTransactionResource* resource);
  // _Unlock on the level-0 descriptor.
  int _Unlock(NxTransactionResource* resource, NxLockDesc* lock, NxObjDesc* parent, u16 force);
  // TestClientAccess of the level-0 descriptor.
  int TestClientAccess(const NxTransaction* t, u16 access, NxClientInfo* client);

  // Stamps: the descriptor is flagged aborted when its stamp is the
  // aborted transaction's.
  void SetStamp(u16 s) { stamp = s; }
  void Abort(u16 s) {
    if (stamp == s) flags = static_cast<u16>(flags | NxOD_ABORTED);
  }
  // Aborted with stale state, or no sub-object queue, or no key buffers.
  bool RefreshNeeded() const;

  NxRef ref;
  NxObjRegs subObjects;
  NxKeyRegs keyRegs;
  u16 flags = 0;
  // The object manager's transaction stamp at the last registration.
  u16 stamp = 0;
  // The first transaction-level copy above this descriptor.
  NxObjDesc* nextLevel = nullptr;
  // Kept for the storage manager; reported in object information.
  u16 storageValue = 0;
  u8 seal = 1;
  u8 reserved = 0;
};

// The level-0 descriptor.
class NX_EXPORT NxObjectDesc : public NxObjDesc {
 public:
  // The object's descriptor in the class's bucket (not owned; null in
  // tests without a database); descriptors of mode 3 and 4 start with
  // usedCount pooled entries.
  NxObjectDesc(const NxRef& objectRef, NxLocalBucket* classBucket, NxObjMgr* manager,
               u16 usedCount = 0);
  // Frees the client records, entries and the copies above it.
  ~NxObjectDesc() override;

  u16 Level() const override { return 0; }
  NxObjectDesc* cast2NxObjectDesc() override { return this; }
  NxTransObjDesc* cast2NxTransObjDesc() override { return nullptr; }
  unsigned short HaveToAbort(u16) const override { return 0; }
  NxObjectDesc* GetRoot() override { return this; }
  NxObjDesc* Prev() const override { return nullptr; }
  int TestAccess(NxTransactionResource* resource, u16 access) override;
  NxObjDesc* UpLevel(NxTransactionResource* resource, u16 level, u16 access, int& result,
                     NxClientInfo* client) override;
  NxObjDesc* DownLevel(NxTransactionResource* resource, u16 level, int action, int& result,
                       NxErrorDetails* details) override;

  bool HasLocks() const { return !locks.IsEmpty(); }
  bool HasWatches() const { return !watches.IsEmpty(); }
  // The n-th element, null past the end.
  NxLockListEntry* GetLock(int n) const;
  NxWatchListEntry* GetWatch(int n) const;
  NxClientInfo* GetClientInfo(int n) const;
  // True with a copy above, or with at least n client records (n below 1:
  // only for n 0).
  bool HasMinClients(int n) const;
  bool IsInUse() const { return HasMinClients(1); }
  const NxTransactionOwner& MaxLockOwner() const { return maxLock.owner; }
  // The class description through the bucket; null without one.
  NxMetaPersClass* Desc() const;
  NxLocalBucket* GetBucket() const { return bucket; }
  NxObjMgr* GetObjMgr() const { return objMgr_; }
  NxBase* GetBase() const;

  // Registration and locks (Algorithms of the object registry).
  int _RegisterClient(NxTransactionResource* resource, NxLockDesc*& lock, NxWatchDesc*& watch,
                      u16 access, u16 countAccess, u16 doRegister, u16 forceRegister,
                      u16 keepRegistration, NxObjDesc* parent, NxClientInfo** out);
  int _Lock_Watch(NxTransactionResource* resource, NxLockDesc*& lock, NxWatchDesc*& watch,
                  NxObjDesc* parent);
  int _Unlock(NxTransactionResource* resource, NxLockDesc* lock, NxObjDesc* parent, u16 force);
  int _UnsetWatch(NxTransactionResource* resource, NxWatchDesc* watch, NxObjDesc* parent,
                  u16 force);
  int _UnregisterClient(NxTransactionResource* resource, u16 countAccess, u16 doUnregister);
  int _DeleteClient(NxTransactionResource* resource);
  // Delivers the watch notes of an event; the result of the last delivery.
  int NotifyClients(u16 event, NxPersClassBuffer* buffer, const NxTransaction* only,
                    const NxTransaction* trigger, NxDepthMode depth, u16 lockMode);

  int TestLock(NxLockDesc* request);
  // The client pointer value 1 stands for a new, authorised record.
  int TestClientAccess(const NxTransaction* t, u16 access, NxClientInfo* client);

  int AddLock(NxLockDesc* entry, NxObjectDesc* root, NxTransactionResource* resource,
              NxClientInfo* client);
  int DelLock(NxLockDesc* entry, NxObjectDesc* root, u16 force);
  int AddWatch(NxWatchDesc* entry, NxObjectDesc* root, NxTransactionResource* resource,
               NxClientInfo* client);
  // countDown (optional) tells whether an entry count went down.
  int DelWatch(NxWatchDesc* entry, NxObjectDesc* root, u16 force, u16* countDown = nullptr);
  void ResetMaxLock();
  // Adds the record and registers the descriptor with its resource.
  int AddClientInfo(NxClientInfo* client);
  // Unlinks the record, tells its resource and frees it.
  void DelClientInfo(NxClientInfo* client);
  NxClientInfo* FindClientInfo(const NxTransaction* t, int* pos = nullptr) const;
  NxClientInfo* FindClientInfo(u64 serverTransactionId, int* pos) const;

  // Seals.
  void BreakSeal(NxClientInfo* client);
  // 0 passes, -1 fails.
  int CheckSeal(NxClientInfo* client, u16 access) const;
  // Orders client records by their transactions' serial numbers.
  static int CmpClientInfo(const NxClientInfo* a, const NxClientInfo* b);

  // The per-object critical section (see NxObjMgr). Entering answers 1
  // when the thread already owned it, 0 when it entered, or an error.
  int BeginCritical(NxTLS* tls, int timeoutMs, u16 csFlags);
  int ExitCritical(NxTLS* tls, u16 csFlags);
  // One attempt without waiting: 1, 0 or ERR_NX_CS_TIMEOUT.
  int TryCritical(NxTLS* tls, u16 csFlags);
  bool IsCriticalOwner(NxTLS* tls) const;

  // The descriptor's entry in its object manager's table: the table's
  // link and the object id a look-up compares, inside the descriptor, so
  // that a look-up reaches it through no separate entry (a cache miss of
  // its own in a table of many thousand). Set and linked by the table
  // while the descriptor is listed (see NxObjDescList).
  struct TableEntry {
    NxHashEntry link{};
    u32 idLow = 0;
    u16 idHigh = 0;
  };
  TableEntry tableEntry;
  NxMaxLock maxLock;
  NxLocalBucket* bucket;
  NxSimpleLinkedList locks;    // NxLockListEntry, owned, in order of addition
  NxSimpleLinkedList watches;  // NxWatchListEntry, owned, in order of addition
  NxClientInfo* clients = nullptr;  // owned, linked through next
  NxBusyWaitCS critSect;
  NxCritSect* pCS = nullptr;  // pooled, borrowed from the manager while threads wait
  // Guarded by section 9; read without it only to choose the fast path.
  std::atomic<u16> WaitForCSCount{0};
  // Changed by the section's owner only.
  std::atomic<u16> CSUsedCount{0};

 private:
  friend class NxObjDesc;
  friend class NxObjMgr;
  friend class NxTransObjDesc;

  // Leaves the pooled path: one waiter less; the last gives the pooled
  // section back. REQUIRES: section 9 held.
  void ReleasePooled();
  // Registration step 6: the requester's record, made when missing.
  int FindOrMakeClient(NxTransactionResource* resource, bool withLock, bool withWatch,
                       u16 newRights, NxClientInfo*& client, bool& created);
  void DropNewClient(NxClientInfo* client, bool created);
  // Step 12: the strongest lock and the LOCK event.
  void RaiseMaxLock(NxTransactionResource* resource, const NxLockDesc& lock);
  void NotifyLockEvent(NxTransactionResource* resource, u16 event, const NxTransaction* trigger,
                       NxDepthMode depth, u16 lockMode);
  NxLockListEntry* FindLock(const NxLockDesc& lock) const;
  NxWatchListEntry* FindWatch(const NxWatchDesc& watch) const;
  // The level-1 copy of the resource among the siblings, or null.
  NxTransObjDesc* FindLevel1(const NxTransactionResource* resource) const;

  NxObjMgr* objMgr_;
};

// A transaction level's copy of an object descriptor.
class NX_EXPORT NxTransObjDesc : public NxObjDesc, public NxThreadCachedAlloc {
 public:
  // A copy of `below` at `copyLevel` for the resource.
  NxTransObjDesc(NxObjDesc* below, NxObjectDesc* levelRoot, u16 copyLevel,
                 NxTransactionResource* owner);
  ~NxTransObjDesc() override;

  u16 Level() const override { return level; }
  NxObjectDesc* cast2NxObjectDesc() override { return nullptr; }
  NxTransObjDesc* cast2NxTransObjDesc() override { return this; }
  unsigned short HaveToAbort(u16 lvl) const override;
  NxObjectDesc* GetRoot() override { return root; }
  NxObjDesc* Prev() const override { return prev; }
  int TestAccess(NxTransactionResource* res, u16 access) override;
  NxObjDesc* UpLevel(NxTransactionResource* res, u16 lvl, u16 access, int& result,
                     NxClientInfo* client) override;
  NxObjDesc* DownLevel(NxTransactionResource* res, u16 lvl, int action, int& result,
                       NxErrorDetails* details) override;
  NxObjDesc* DownLevelHeld(NxTransactionResource* res, u16 lvl, int action, int& result,
                           NxErrorDetails* details) override;

  // A new copy of `below` that gained the access, or null with the
  // refusal (or ERR_NX_MEMORY) in result.
  static NxTransObjDesc* MakeTested(NxObjDesc* below, NxObjectDesc* levelRoot, u16 lvl,
                                    NxTransactionResource* res, u16 access, int& result);
  void Publish2Level0(NxObjectDesc* levelRoot);
  void PrepareCommit2Level0(NxObjectDesc* levelRoot);
  NxTransactionResource* GetResource() const { return resource.GetTransactionResource(); }

  u16 level;
  NxObjDesc* prev;
  NxTransactionResourceHandle resource;
  NxTransObjDesc* sibling = nullptr;
  NxObjectDesc* root;
  // The seal level taken from the level below at creation.
  u8 recordedSeal;
  // The key image of the level's last store, set aside when the commit's
  // preparation gives the copy the committed image. The record's write
  // takes it back where the index service completed the entries that
  // store made from those keys; it goes with the copy otherwise.
  NxKeyRegs preparedKeys;

 private:
  friend class NxObjectDesc;
  // Step 2 of a level change to level 0: the seal check and the removal
  // of the transaction-internal locks.
  int CheckAndReleaseLevel0(NxTransactionResource* res, int action, NxErrorDetails* details);
  // Unlinks the copy, re-parents the copy above it, destroys it; answers
  // the descriptor below.
  NxObjDesc* Drop();
  // Replaces `prev` (a copy) by this copy (commit into the level below).
  void TakePrevPlace();
  // Where this copy hangs: the link that points at it.
  NxObjDesc** LinkFromBelow();
};

#endif  // NX_INC_NXOBJDESC_H_
