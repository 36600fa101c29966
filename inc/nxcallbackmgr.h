// The process-wide registry of watch registrations: which callback objects
// want to hear about changes of which objects. One instance, pWatchs, is
// made by the kernel's start-up and deleted first by its last stop;
// GetWatches() returns it.
//
// Registrations are grouped by origin (the watched object without its B
// part, or the callback id of a watching set) in the watch table; the
// target table counts the registrations of each callback object. Entries,
// origin records and target records come from pools.
//
// Thread-safe: every operation runs under section 2 of the root's thread
// manager, which is re-entrant for its owner: a method called by Notify may
// register and unregister watches, also of the origin being notified.
#ifndef NX_INC_NXCALLBACKMGR_H_
#define NX_INC_NXCALLBACKMGR_H_

#include "inc/nxcallback.h"
#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class NxBase;
class NxCallbackBase;
class NxObjectNote;
class NxRef;
class NxTransactionResource;
class NxWatchSpecEntry;
class NxWatchSpecList;
struct NxTargetSpec;

// The registrations grouped by origin: key L, H and database part; each
// value is the first entry of the origin's list.
class NX_EXPORT NxWatchSpecTable : public NxHashTable {
 public:
  explicit NxWatchSpecTable(u32 expected);
  ~NxWatchSpecTable() override;
  NxWatchSpecTable(const NxWatchSpecTable&) = delete;
  NxWatchSpecTable& operator=(const NxWatchSpecTable&) = delete;

 private:
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  NxEntryCache pool_;
};

// One record per callback object with registrations, keyed by its address.
class NX_EXPORT NxTargetSpecTable : public NxHashTable {
 public:
  NxTargetSpecTable();
  ~NxTargetSpecTable() override;
  NxTargetSpecTable(const NxTargetSpecTable&) = delete;
  NxTargetSpecTable& operator=(const NxTargetSpecTable&) = delete;

  NxTargetSpec* Find(const NxCallbackBase* callback) const;
  // A new record with count 0; null without memory.
  NxTargetSpec* Create(NxCallbackBase* callback);
  void Delete(NxTargetSpec* target);

 private:
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  NxEntryCache pool_;
};

class NX_EXPORT NxCallbackMgr {
 public:
  // The origin table is sized for "watchesExpectedNum" origins (64).
  NxCallbackMgr();
  // Destroys the tables; callbacks are not told.
  ~NxCallbackMgr();
  NxCallbackMgr(const NxCallbackMgr&) = delete;
  NxCallbackMgr& operator=(const NxCallbackMgr&) = delete;

  // 0; ERR_NX_NO_TARGET without callback object; ERR_NX_MEMORY (nothing
  // changed) when a table or the entry pool cannot grow.
  int Register(const NxWatchSpec* watch, const NxTransactionResource* resource);
  // 0, or ERR_NX_NOT_WATCHED.
  int Unregister(const NxWatchSpec* watch, const NxTransactionResource* resource);
  // 0 when registered, else ERR_NX_NOT_WATCHED.
  int IsSpecExist(const NxWatchSpec* watch, const NxTransactionResource* resource);
  // Calls every matching registration's method with the note: the answer
  // of the last one called, 0 when none matched.
  int Notify(const NxWatchSpec* watch, const NxTransactionResource* resource,
             NxObjectNote* note);
  // Points the list at the origin's registrations: 0, or ERR_NX_RANGE
  // (the list empty) when there are none.
  int GetRegisteredWatches(const NxRef& origin, NxWatchSpecList* list);
  // Removes every registration of the callback object: 1 once none is
  // left, 0 when the walk ended, or the first table error.
  int Forget(NxCallbackBase* callback, const NxTransactionResource* resource);
  // Removes every registration made through a resource of the base.
  int Forget(NxBase* base);

  u32 TargetCount() const { return targets_.GetNum(); }
  u32 OriginCount() const { return watches_ != nullptr ? watches_->GetNum() : 0; }

 private:
  struct Candidate;
  void Lock() const;
  void Unlock() const;
  NxHashEntry* FindOrigin(const NxRef& origin) const;
  NxWatchSpecEntry* FindSame(NxHashEntry* origin, const Candidate& candidate) const;
  // Unlinks an entry from its origin (deleting an emptied origin), counts
  // it off its target, and gives it back to the pool (or, during a
  // notification, keeps it until the notification ends).
  void RemoveEntry(NxHashEntry* origin, NxWatchSpecEntry* entry);
  // Removes the entries of an origin for which `drop` holds.
  template <class Drop>
  void RemoveFrom(NxHashEntry* origin, Drop drop);
  void ReleaseDeferred();

  NxWatchSpecTable* watches_;  // owned; null when it could not be made
  NxEntryCache entryPool_;
  NxTargetSpecTable targets_;
  NxTargetSpec* lastTarget_ = nullptr;  // between a search and a delete
  // Nesting of notifications on the thread holding section 2, and the
  // entries removed meanwhile (their links stay intact for the walk).
  u32 notifying_ = 0;
  NxWatchSpecEntry* deferred_ = nullptr;
};

// A cursor over one origin's registrations.
class NX_EXPORT NxWatchSpecList {
 public:
  NxWatchSpecList() = default;
  // 0 and the first (next) registration, or ERR_NX_RANGE at the end.
  int GetFirst(NxWatchSpec& spec);
  int GetNext(NxWatchSpec& spec);

 private:
  friend class NxCallbackMgr;
  int Fill(NxWatchSpec& spec) const;

  NxHashEntry* origin_ = nullptr;
  NxWatchSpecEntry* current_ = nullptr;
};

// The number of callback objects with registrations, and of watched
// origins.
NX_EXPORT u32 GetTargetObjectNum();
NX_EXPORT u32 GetWatchedObjectNum();

#endif  // NX_INC_NXCALLBACKMGR_H_
