// The object-level lock and watch registry of one open base: the object
// descriptors of every object that transactions of this process use, with
// the caches they come from, the pooled critical sections lent to
// contended descriptors, and the operations that register, lock, watch,
// unlock and unregister under the right sections. It also walks an
// object's references to take a depth lock or watch off a whole tree.
//
// Ownership: the manager owns its descriptors, their hash entries and the
// pooled sections; the base is borrowed and outlives it.
//
// Lock order: section 11 ("NxMgr::CS") before section 26 (tree unlock)
// before section 9 (this manager) before a descriptor's section before its
// pooled section. Every operation that can deliver a watch note (a lock,
// an unlock, a tree unlock, a transaction's removal) takes section 11
// first, so a delivery (which takes it again) never inverts the order; a
// caller that goes on holding a descriptor's section (csState) and then
// locks on it must hold section 11 from before, as the storage paths do
// under "NxMgr::CS". Section 9 guards the table, the caches, the pool, the stamp and
// every descriptor's WaitForCSCount; a descriptor's own section guards its
// lists, client records and seal.
#ifndef NX_NXCORE_INC_NXOBJMGR_H_
#define NX_NXCORE_INC_NXOBJMGR_H_

#include <atomic>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBufInfo;
class NxCheckOutSpec;
class NxCritSect;
class NxDerivedList;
class NxLocalBucket;
class NxTLS;
class NxTransaction;
class NxTransactionResource;
struct NxPooledSection;

// The iteration state over a descriptor table.
struct NxObjDescListIterData {
  NxHashIterator it;
  bool started = false;
};

// A hash table of descriptors keyed by object id; its entries come from a
// cache, or are the descriptors' own (NxObjectDesc::tableEntry) in the
// object manager's table, which lists each level-0 descriptor once. Does
// not own the descriptors.
class NX_EXPORT NxObjDescList : private NxHashTable {
 public:
  // Sized for `expected` descriptors (the cache blocks as large; 100 below 1).
  // With entriesInDescriptors the table lists level-0 descriptors only,
  // each through its own entry (a descriptor may be in one such table).
  explicit NxObjDescList(u32 expected, bool entriesInDescriptors = false);
  ~NxObjDescList() override;
  NxObjDescList(const NxObjDescList&) = delete;
  NxObjDescList& operator=(const NxObjDescList&) = delete;

  NxObjDesc* Find(const NxRef& ref) const;
  // As Find, with iter placed after the descriptor found, so that
  // GetNextInfo goes on to the one after it.
  NxObjDesc* Find(const NxRef& ref, NxObjDescListIterData& iter) const;
  // Inserts the given descriptor (WRN_NX_NEW_OBJDESC; 0 when present); or,
  // without one, finds the descriptor of ref or makes it through the
  // manager (WRN_NX_NEW_OBJDESC). ERR_NX_MEMORY when nothing could be made.
  int FindOrCreateInfo(const NxRef& ref, NxObjDesc*& desc, NxObjMgr* manager,
                       NxLocalBucket* bucket);
  // 0, or ERR_NX_NO_OBJDESC when the descriptor is not in the table.
  int RemoveInfo(NxObjDesc* desc);
  int GetFirstInfo(NxObjDescListIterData& iter, NxObjDesc*& desc) const;
  int GetNextInfo(NxObjDescListIterData& iter, NxObjDesc*& desc) const;
  u32 Count() const { return GetNum(); }
  // The references of every descriptor, in table order.
  void CollectRefs(std::vector<NxRef>& refs) const;

  // Removes the resource as a client from every descriptor of the list
  // in the manager's registry (see NxObjMgr::DeleteClient).
  int DeleteClient(NxObjMgr* manager, NxTransactionResource* resource);

  // Starts fetching the bucket a look-up of ref reads first, so that a
  // look-up some steps later does not wait for it. Safe without the
  // table's lock: it reads only a copy of the bucket array's place, which
  // may be stale (a prefetch of any address is only a hint).
  void PrefetchBucket(const NxRef& ref) const;
  // The next step for a look-up of ref, once the bucket has had time to
  // arrive: starts fetching the first descriptor its chain lists (all of
  // it where the entries are the descriptors' own, else its entry).
  // REQUIRES: the table's lock.
  void PrefetchFirstInBucket(const NxRef& ref) const;

 protected:
  friend class NxObjMgr;
  void ClearTable();

 private:
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;
  // Lists a descriptor that is not listed yet: false when no entry could
  // be made.
  bool Insert(NxObjDesc* desc);
  // Makes ref's descriptor through the manager and lists it, for a ref
  // known to have none listed (WRN_NX_NEW_OBJDESC; ERR_NX_MEMORY, or
  // ERR_NX_NO_OBJDESC without a manager).
  int CreateInfo(const NxRef& ref, NxObjDesc*& desc, NxObjMgr* manager, NxLocalBucket* bucket);
  // Copies the bucket array's place for PrefetchBucket after every change
  // of the table (under the table's lock).
  void NoteBuckets();

  NxEntryCache cache_;
  const bool entriesInDescriptors_;
  std::atomic<const NxHashEntry* const*> prefetchBuckets_{nullptr};
  std::atomic<u32> prefetchMask_{0};
  // Where a descriptor's own entry lies in it, for PrefetchFirstInBucket
  // (the same for every descriptor; set when the first is listed).
  std::atomic<u32> entryOffset_{0};
};

// A transaction resource's table of the descriptors its transaction uses,
// with its own lock.
class NX_EXPORT NxObjDescListTrans : public NxObjDescList, public NxMTObj {
 public:
  explicit NxObjDescListTrans(u32 expected) : NxObjDescList(expected) {}
  // Empties the table without touching the descriptors.
  virtual void Clear() { ClearTable(); }
};

class NX_EXPORT NxObjMgr {
 public:
  // The sleep between two tries (milliseconds); the platform's unless a
  // test installs its own.
  using SleepFunction = void (*)(int milliseconds);

  // Reads its settings for the base's logical name (see the README of the
  // configuration keys); the base is borrowed.
  explicit NxObjMgr(NxBase* base);
  ~NxObjMgr();
  NxObjMgr(const NxObjMgr&) = delete;
  NxObjMgr& operator=(const NxObjMgr&) = delete;

  // ---- By reference (tls null: the calling thread) ----------------------
  // csState: null, the operation leaves the descriptor's section itself;
  // -1 in: the caller does not hold it, and on return 0 (entered here and
  // held: leave through ExitCS or ExitCSAndUnregisterClient) or 1 (the
  // thread held it already).
  int RegisterClient(NxTransactionResource* resource, NxTLS* tls, int* csState, NxRef& ref,
                     NxObjDesc*& desc, NxLockDesc* lock, NxWatchDesc* watch, u16 access,
                     u16 countAccess, u16 doRegister, u16 forceRegister, u16 keepRegistration,
                     NxLocalBucket* bucket, NxClientInfo** out);
  int UnregisterClient(NxTransactionResource* resource, NxTLS* tls, int* csState, NxRef& ref,
                       u16 countAccess, u16 doUnregister);
  int UnLockWatchTree(NxTransactionResource* resource, NxTLS* tls, NxRef& ref, NxLockDesc* lock,
                      NxWatchDesc* watch, NxObjDesc* parent, u16 force,
                      NxCheckOutSpec* checkOut);
  int Unmode4Client(NxTransactionResource* resource, NxRef& ref, NxLockDesc* lock,
                    NxWatchDesc* watch, NxObjDesc* parent, u16 force);
  int Unmode4Client(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                    const NxWatchSpec* watch);
  // The descriptor a shared record names, entered (entered: 0 entered
  // here, 1 held already). The record's pointer is trusted only while the
  // registry knows it as the object's descriptor or one of its copies: a
  // descriptor is freed without the record being told, so a pointer left
  // from a freed one is cleared and ERR_NX_NO_OBJDESC answered, as when
  // the object has no descriptor (register by reference then).
  int EnterRecordDesc(NxTLS* tls, const NxRef& ref, NxBufInfo* record, NxObjDesc*& desc,
                      int& entered);
  // Starts fetching what a registration by ref reads first, without any
  // section (see NxObjDescList::PrefetchBucket): a load calls it before
  // the steps that come ahead of its registration.
  void PrefetchDescriptor(const NxRef& ref) const { descList_.PrefetchBucket(ref); }
  // The step after PrefetchDescriptor, some while later: under the
  // registry's section, starts fetching the descriptor the bucket lists
  // first, which reads only the bucket (see
  // NxObjDescList::PrefetchFirstInBucket). The calling thread notes the
  // reference as asked for.
  void PrefetchDescriptorLines(const NxRef& ref);
  // The same for a read that asks for its own descriptor, without the
  // note: it would push out a walk's note of the row it hands out next.
  void PrefetchDescriptorLinesOfRead(const NxRef& ref);
  // Whether the calling thread asked for ref's descriptor lines in one of
  // its last kAskedAheadKept calls of PrefetchDescriptorLines (of any
  // registry): a walk asks for the row after the one it hands out, so a
  // load of a row the walk asked for need not ask again. An answer for
  // the hints alone: a wrong one costs a fetch, never a result.
  static constexpr u32 kAskedAheadKept = 2;
  static bool AskedAhead(const NxRef& ref);

  // ---- On a descriptor the caller has -----------------------------------
  int RegisterClient(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls, int* csState,
                     NxLockDesc*& lock, NxWatchDesc*& watch, u16 access, u16 countAccess,
                     u16 doRegister, u16 keepRegistration, NxObjDesc* parent, NxClientInfo** out);
  int UnregisterClient(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                       int* csState, u16 countAccess, u16 doUnregister, u16 flags);
  int Lock_Watch(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls, NxLockDesc*& lock,
                 NxWatchDesc*& watch, NxObjDesc* parent);
  int Unlock(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls, NxLockDesc* lock,
             NxObjDesc* parent, u16 force);
  int UnsetWatch(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls,
                 NxWatchDesc* watch, NxObjDesc* parent, u16 force);
  int DeleteClient(NxObjDesc* desc, NxTransactionResource* resource, NxTLS* tls, u16 flags);

  // ---- The table, under section 9 ---------------------------------------
  // The descriptor of ref (ERR_NX_NO_OBJDESC when none); a given iter is
  // placed after it, for GetNextInfo.
  int SearchInfo(const NxRef& ref, NxObjDesc*& desc, NxObjDescListIterData* iter);
  int GetFirstInfo(NxObjDescListIterData& iter, NxObjDesc*& desc);
  int GetNextInfo(NxObjDescListIterData& iter, NxObjDesc*& desc);
  // REQUIRES: the caller holds section 9.
  int nts_GetInfoByPos(u32 n, NxObjDesc*& desc);
  // ERR_NX_ACCESS_DENIED when a descriptor's class is in the list.
  int TestExclusive(NxDerivedList* classes);
  u32 Count();

  // ---- Transactions -----------------------------------------------------
  void StartedTransaction();
  void AbortedTransaction();
  // Removes the transaction's resource for this base from every descriptor.
  int Clean(const NxTransaction* t);
  u16 GetStamp() const { return stamp_.load(std::memory_order_relaxed); }

  // ---- Resources --------------------------------------------------------
  // Null when the cache cannot grow.
  NxObjectDesc* CreateObjectDesc(const NxRef& ref, NxLocalBucket* bucket);
  void FreeObjectDesc(NxObjectDesc* desc);
  NxClientInfo* CreateClientInfo(NxTransactionResource* resource);
  void FreeClientInfo(NxClientInfo* client);
  // REQUIRES: the caller holds section 9.
  NxCritSect* nts_GetCS();
  void nts_UngetCS(NxCritSect* cs);
  void BeginCriticalSection(const char* name);
  void EndCriticalSection(const char* name);
  int ExitCS(NxTLS* tls, NxObjDesc* desc, int* csState, u16 flags);
  int ExitCSAndUnregisterClient(NxTLS* tls, NxObjDesc* desc, int* csState, u16 flags);

  // ---- Settings and test seams ------------------------------------------
  u16 GetObjectDescCSMode() const { return objectDescCSMode_; }
  u16 GetInitCSUsedCount() const { return initCSUsedCount_; }
  u16 GetIncCSUsedCount() const { return incCSUsedCount_; }
  u16 GetMaxCSUsedCount() const { return maxCSUsedCount_; }
  u16 GetDisablePersistentFootprints() const { return disablePersistentFootprints_; }
  // Sets the descriptor section settings with the normalisation of the
  // configuration keys.
  void SetCSSettings(int mode, int initCount, int incCount, int maxCount);
  // The repeats of a contended look-up (500) and of a busy descriptor of
  // DeleteClient (100), and the sleep between them.
  void SetRetries(u32 lookupRepeats, u32 deleteRetries);
  static SleepFunction SetSleepFunction(SleepFunction sleep);
  static void Sleep(int milliseconds);
  // Waits counted on pooled sections, and the yields of their spinning.
  u32 GetWaitStatistics() const { return waitStatistics_.load(std::memory_order_relaxed); }
  NxBase* GetBase() const { return base_; }
  // The thread manager's concurrency level (0 without a manager).
  u32 ConcurrencyLevel() const;
  bool IsExclusiveWriter() const;

 private:
  friend class NxObjDescList;
  friend class NxObjectDesc;

  // Finds (or, with create, finds or makes) and enters the descriptor of
  // ref, with the retries of a contended descriptor.
  int FindAndEnter(const char* name, NxTLS* tls, const NxRef& ref, bool create,
                   NxLocalBucket* bucket, NxObjectDesc*& desc, bool& created, int& entered);
  // Leaves as the csState protocol says; releases an unused descriptor.
  int Leave(NxTLS* tls, NxObjectDesc* desc, int* csState, int entered, bool release);
  int _nts_UnLockWatchTree(NxTransactionResource* resource, NxTLS* tls, const NxRef& ref,
                           NxLockDesc* lock, NxWatchDesc* watch, NxObjDesc* parent, u16 force,
                           NxCheckOutSpec* checkOut);
  // Removes the resource (null: the transaction's resource of each
  // descriptor's record) from the descriptors of the references: tries
  // without waiting, retries the busy ones, then waits for each remaining.
  int DeleteClientFromRefs(NxTransactionResource* resource, const NxTransaction* t,
                           const std::vector<NxRef>& refs);
  // One descriptor of DeleteClientFromRefs: 0, or ERR_NX_CS_TIMEOUT while
  // it is busy (without wait).
  int DeleteClientFrom(NxTransactionResource* resource, const NxTransaction* t, const NxRef& ref,
                       bool wait, u16 flags);
  // Adds to the wait statistics (a wait, or the yields of a spin).
  void CountWait(u32 yields) {
    waitStatistics_.fetch_add(yields == 0 ? 1 : yields, std::memory_order_relaxed);
  }
  // The section's mode-dependent start count of a new descriptor.
  u16 StartUsedCount() const;

  NxBase* base_;
  NxObjDescList descList_;
  NxEntryCache descCache_;
  std::atomic<u16> stamp_{1};  // changed under section 9
  u16 disablePersistentFootprints_ = 1;
  NxEntryCache csCache_;
  NxCritSect* spareCS_ = nullptr;  // owned
  NxPooledSection* pooled_ = nullptr;  // owned sections in csCache_ entries
  u16 objectDescCSMode_ = 2;
  u16 initCSUsedCount_ = 10;
  u16 incCSUsedCount_ = 3;
  u16 maxCSUsedCount_ = 1000;
  u32 lookupRepeats_ = 500;
  u32 deleteRetries_ = 100;
  std::atomic<u32> waitStatistics_{0};
};

// The pooled sections' name.
#define NxOBJDESC_CS_NAME "ObjDescCS"

#endif  // NX_NXCORE_INC_NXOBJMGR_H_
