// The application transaction: one object that spans every database it
// touches, with one transaction resource per database. Begin, Commit,
// Abort, CheckPoint and Prepare run over the resources in the order of
// their registration; each resource answers its new level, which the
// transaction compares with its own.
//
// Owns its resources (destroying the transaction destroys them; a
// resource destroyed on its own deregisters itself), its default lock and
// watch specifications and its model.
//
// Locks, watches and descriptors name their owner by the transaction's
// serial number, never by its address: a new transaction may be made at the
// address of one that ended.
//
// Thread-safe: every operation that reads or changes the resource list or
// the settings holds the transaction's own section; deregistration takes
// the base's reader side first.
#ifndef NX_INC_NXTRANSACTION_H_
#define NX_INC_NXTRANSACTION_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "inc/nxseqcount.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClient;
class NxErrorDetails;
class NxLockSpec;
class NxObject;
class NxObjectSpace;
class NxODMG_ModellSpec;
class NxParameterSet;
class NxTransactionModelSpec;
class NxTransactionResource;
class NxTransResListItem;
class NxTxnReConnectContext;
class NxTransactionValidatorInterface;
class NxWatchSpec;

// The properties a resource is made with: its form (shadow 1, batch 0),
// refresh on abort and its check point.
struct NxTransProps {
  NxTransProps() = default;
  NxTransProps(u16 useShadow, u16 refresh, u16 checkPointCount)
      : shadow(useShadow), refreshOnAbort(refresh), checkPoint(checkPointCount) {}
  u16 shadow = 1;
  u16 refreshOnAbort = 0;
  u16 checkPoint = 0;
};

// A transaction's serial number: unique in the process and never reused;
// 0 names no transaction.
using NxTransactionSerial = u64;
// The next serial number of the process, as a new transaction takes it;
// resources without a transaction name themselves by one.
NX_EXPORT NxTransactionSerial NxNextTransactionSerial();

// Flags of a transaction.
#define NX_TX_PROP_REPAIR 0x01u           // resources are repair resources
#define NX_TX_PROP_IMPL_LOCK 0x02u        // the model carries a lock specification
#define NX_TX_PROP_IMPL_WATCH 0x04u       // the model carries a watch specification
#define NX_TX_PROP_NO_RF 0x08u            // the model had its bit 0x01
#define NX_TX_PROP_IS_IMPL_NEST 0x80u     // the abort under way refreshes no objects

// Resource pointers in the order of their addition; the first is held in
// a field of its own. Does not own the resources. Not thread-safe: the
// owner (a transaction, a base) guards it.
class NX_EXPORT NxTransactionResourceList : private NxCList {
 public:
  NxTransactionResourceList();
  ~NxTransactionResourceList() override;
  NxTransactionResourceList(const NxTransactionResourceList&) = delete;
  NxTransactionResourceList& operator=(const NxTransactionResourceList&) = delete;

  // 0, or the list's error.
  int Add(NxTransactionResource* resource);
  unsigned GetNumTransactions() const;
  // Index 0 is the first resource (-502 when the list is empty); the
  // list's result past the end.
  int GetTransaction(unsigned index, NxTransactionResource*& resource) const;
  int IsInList(NxTransactionResource* resource) const;
  // Removing the first moves the oldest further resource into its place.
  // Always 0.
  int Remove(NxTransactionResource* resource);
  // The largest level among the resources, at least 0.
  int HighestTransactionLevel() const;
  // The first resource of the base, or null.
  NxTransactionResource* GetResource(const NxBase* base) const;

 private:
  NxTransactionResource* At(unsigned index) const;

  NxTransactionResource* first_ = nullptr;
};

class NX_EXPORT NxTransaction : private NxMTObj {
 public:
  // Each takes the next serial number of the process; the model (not
  // taken) is copied by SetTransactionModel.
  explicit NxTransaction(NxTransactionModelSpec* model = nullptr);
  NxTransaction(const char* name, NxTransactionModelSpec* model);
  NxTransaction(const char* name, NxODMG_ModellSpec* model);
  // The server side's transaction of a client process.
  NxTransaction(const NxClient* client, NxTransactionModelSpec* model);
  // Destroys the resources from the last to the first; a transaction that
  // is the thread's current one is no longer.
  ~NxTransaction() override;
  NxTransaction(const NxTransaction&) = delete;
  NxTransaction& operator=(const NxTransaction&) = delete;

  virtual NxTransaction* Cast2d_Transaction();
  // A resource of this transaction's kind with its settings; 0 or an error.
  virtual int MakeResource(NxTransactionResource*& resource, NxBase* base,
                           NxObjectSpace* space) const;

  // ---- Nesting ----------------------------------------------------------
  // Each switches the thread's current transaction to this one for the
  // call when the root's behaviour allows (ERR_NX_TRANSACTION_NOT_CURRENT
  // otherwise) and restores it on every exit.
  // The new level; a resource that fails rolls back those begun before
  // it, and nothing stays changed.
  int Begin();
  // Commits every resource; the first error of all, mapped to
  // ERR_NX_OBJECT_MODIFIED for an optimistic model; else a warning of a
  // resource, else the new level.
  int Commit();
  int Abort();
  int CheckPoint();
  // The vote of a two-phase commit: 0 or 2 prepared, 1 aborted (every
  // resource, the voter included, and the level is closed).
  int Prepare();

  // ---- Resources --------------------------------------------------------
  // Makes and registers the resource for the base.
  int RegisterResource(NxBase* base, NxObjectSpace* space, NxParameterSet* params);
  // Registers a resource that exists already; it is begun once per open
  // level.
  int RegisterResource(NxTransactionResource* resource);
  // Registers a resource saved by a reconnect again, with the root's item
  // its objects' handles still name.
  int ReRegisterTransactionResource(NxTxnReConnectContext* context);
  // A resource of the form the properties ask for (null without memory).
  static NxTransactionResource* MakeResource(NxBase* base, NxTransProps* props,
                                             NxObjectSpace* space);
  // Takes the resource out of the transaction (and destroys it with
  // deleteIt); keepHandle leaves its root item invalid instead of freed.
  int DeregisterResource(NxTransactionResource* resource, unsigned short deleteIt,
                         unsigned short keepHandle);
  int DeregisterResource(NxBase* base);
  // The transaction's resource for the base, or null.
  NxTransactionResource* GetResource(const NxBase* base) const;
  int IsResource(NxTransactionResource* resource) const;
  const NxTransactionResourceList& GetResources() const { return resources_; }

  // ---- Settings ---------------------------------------------------------
  int SetLockSpec(NxLockSpec* lock);
  int SetWatchSpec(NxWatchSpec* watch);
  // ERR_NX_TRANSACTION_RUNNING while a level is open.
  int SetCheckPoint(unsigned short count);
  int SetRefreshOnAbort(unsigned short on);
  // Shadow (nonzero) or batch resources. Between transactions every
  // resource is replaced by one of the new kind (all or none: a failure
  // keeps the old ones and the setting); while running, the batch mode of
  // the resources is switched when batch nesting is allowed.
  int SetUseShadowIndexes(unsigned short shadow);
  int SetTransactionModel(NxTransactionModelSpec* spec);
  // ERR_NXC_STATUS as soon as a resource's base is not a server base or
  // the resource is batch-form (the resources before it keep the
  // validator).
  int SetValidator(NxTransactionValidatorInterface* validator);
  int ActivateAccessPattern(const NxString& name);
  int ActivateAccessPattern(NxBase* base, const NxString& name);

  // ---- Queries ----------------------------------------------------------
  NxTransactionModelSpec* GetTransactionModel() const;
  NxODMG_ModellSpec* GetODMGTransactionModel() const;
  u64 GetServerTransaction() const;
  u64 GetServerTransaction(NxBase* base) const;
  // ERR_NX_MULTIPLE_RESOURCES_NOT_ALLOWED over more than one base.
  int GetTimeStamp(NxInt64& stamp);
  int GetStartStamp(NxInt64& stamp);
  // The calling thread's error details (made when missing).
  NxErrorDetails* GetErrorDetails();
  unsigned short AllowBatchNesting() const;
  // ERR_NX_TRANSACTION_NOT_CURRENT unless the root's behaviour is by
  // object; else previous gets the thread's current transaction and this
  // one becomes current.
  int tryMakeMeCurrent(NxTransaction*& previous) const;

  NxTransactionSerial GetSerial() const { return serial_; }
  i32 GetLevel() const { return level_; }
  // The base-level calls keep the transaction's level with its resource's.
  void SetLevel(i32 level) { level_ = level; }
  u32 GetFlags() const { return flags_; }
  void SetFlags(u32 bits) { flags_ |= bits; }
  void ClearFlags(u32 bits) { flags_ &= ~bits; }
  u16 GetShadow() const { return shadow_; }
  u16 GetCheckPoint() const { return checkPoint_; }
  u16 GetRefreshOnAbort() const { return refreshOnAbort_; }
  const NxString& GetName() const { return name_; }
  const NxClient* GetClient() const { return client_; }

 private:
  // Makes this transaction the thread's current one for a scope when it
  // is not; `rc` is tryMakeMeCurrent's error.
  class CurrentScope;
  class BaseLocks;

  void Init(NxTransactionModelSpec* model);
  // The optimistic mapping of commit errors.
  int MapOptimistic(int pending) const;
  // Aborts resources [0, count) from the last to the first.
  void AbortFirst(unsigned count);
  int ReplaceResources(unsigned short shadow);
  // RegisterResource's steps; a kept item is the resource's again instead
  // of a new one.
  int RegisterWithItem(NxTransactionResource* resource, NxTransResListItem* keptItem);
  // DeregisterResource with the base's reader side and the section held.
  int DeregisterHeld(NxTransactionResource* resource, unsigned short deleteIt,
                     unsigned short keepHandle);
  NxTransactionResource* ResourceAt(unsigned index) const;
  // Adds or removes a resource of the list under the list's section.
  int AddListed(NxTransactionResource* resource);
  void RemoveListed(NxTransactionResource* resource);
  // Keeps a copy of the given lock or watch specification (none for null)
  // and passes it to every resource with `set`; the first resource error.
  template <class Spec>
  int ReplaceSpec(Spec*& own, const Spec* given, int (NxTransactionResource::*set)(const Spec*));

  const NxTransactionSerial serial_;
  const NxClient* client_ = nullptr;
  NxLockSpec* lockSpec_ = nullptr;       // owned
  NxWatchSpec* watchSpec_ = nullptr;     // owned
  NxODMG_ModellSpec* model_ = nullptr;  // owned
  NxTransactionResourceList resources_;
  // Guards the resource list for lookups from inside the resources' own
  // work (`GetResource`, `IsResource`), which may run under any of the
  // database's sections: it is held for the lookup or change alone and
  // nothing is called under it. Changes of the list take it inside the
  // transaction's section. Owned.
  NxCritSect* listSection_ = nullptr;
  // The last answer of GetResource, read without the list's section: a
  // thread asks for its database's resource many times in one store or
  // commit. Written under the list's section only; the count is odd while
  // the pair changes, and every change of the list forgets the pair.
  mutable NxSeqCount foundCount_;
  mutable std::atomic<const NxBase*> foundBase_{nullptr};
  mutable std::atomic<NxTransactionResource*> foundResource_{nullptr};
  // REQUIRES: the list's section.
  void RememberFound(const NxBase* base, NxTransactionResource* resource) const;
  NxString name_;
  NxString accessPattern_;
  u32 flags_ = 0;
  i32 level_ = 0;
  u16 checkPoint_ = 0;
  u16 shadow_ = 1;
  u16 refreshOnAbort_ = 0;
};

// The mark of a transactional copy in its object-space entry's state.
#define NxP2S_TRANSACTIONAL_COPY 0x8000u

// A second in-memory instance of a stored object for another transaction:
// ERR_NX_ILLEGAL_PARAMETER, ERR_NX_NOT_ASSIGNED, ERR_NX_TRANSACTION_NO_RESOURCE,
// ERR_NX_ILLEGAL_USAGE for an optimistic transaction, ERR_NX_CANNOT_CREATE_OBJECT
// when the id is in the transaction's object space already. The copy is
// marked 0x8000 in its object-space entry.
NX_EXPORT int NxCreateTransactionalObject(NxObject* obj, NxTransaction* txn, NxObject*& copy);

// The owner of a lock, a watch or a client record: the transaction's
// serial number, with the transaction's address kept for reports only.
// Two owners are the same when their serials are; the null owner (no
// transaction) is serial 0.
class NxTransactionOwner {
 public:
  NxTransactionOwner() = default;
  NxTransactionOwner(const NxTransaction* t)  // NOLINT: an owner is set from a transaction
      : transaction_(const_cast<NxTransaction*>(t)), serial_(t ? t->GetSerial() : 0) {}
  NxTransactionOwner& operator=(const NxTransaction* t) { return *this = NxTransactionOwner(t); }
  NxTransactionOwner(const NxTransactionOwner&) = default;
  NxTransactionOwner& operator=(const NxTransactionOwner&) = default;

  // Whether the live transaction `t` (or null) is this owner. Never reads
  // the recorded address.
  bool IsOwnedBy(const NxTransaction* t) const { return serial_ == (t ? t->GetSerial() : 0); }
  bool operator==(const NxTransactionOwner& o) const { return serial_ == o.serial_; }
  bool operator!=(const NxTransactionOwner& o) const { return serial_ != o.serial_; }
  bool IsNull() const { return serial_ == 0; }
  NxTransactionSerial GetSerial() const { return serial_; }
  // The address recorded with the owner. REQUIRES: the owner transaction
  // is known to be alive (IsOwnedBy of a live transaction was true).
  NxTransaction* GetTransaction() const { return transaction_; }

 private:
  NxTransaction* transaction_ = nullptr;
  NxTransactionSerial serial_ = 0;
};

#endif  // NX_INC_NXTRANSACTION_H_
