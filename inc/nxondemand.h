// References loaded on demand: an NxOnDemand names a persistent object by
// its reference (object id, database part, class id) and is bound to a
// transaction resource, so the object is loaded only when asked (Get) and
// let go again (Unget), and can be locked, watched or deleted without
// loading it. A reference into another database has a non-zero database
// part, is bound through its parent binding (the resource of the base it
// lives in) and gets its own binding once that database is opened. A
// responsible reference holds one link count on the loaded object and
// gives it back when it is reset or destroyed.
//
// Thread-safe: the reference, bindings and flags change inside the
// reference's section (10 of the root's thread manager, keyed by the
// reference's address), entered after the base's reader/writer lock and
// the object manager's section. Calls that may destroy an object run after
// every lock is released. The nts_ operations take no lock.
#ifndef NX_INC_NXONDEMAND_H_
#define NX_INC_NXONDEMAND_H_

#include "inc/nxcallback.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxLockDesc;
class NxObjDesc;
class NxLockSpec;
class NxMetaType;
class NxMetaTypeHandle;
class NxObject;
class NxObjectState;
class NxTransaction;
class NxTransactionResource;
class NxWorkspace;

// Bits of the mode word.
inline constexpr u16 NxOD_RESPONSIBLE = 0x0001;
inline constexpr u16 NxOD_IN_CACHE = 0x0002;
inline constexpr u16 NxOD_LOCK_RESPONSIBLE = 0x0004;
inline constexpr u16 NxOD_WATCH_RESPONSIBLE = 0x0008;
inline constexpr u16 NxOD_REGISTERED = 0x0010;

// The process-wide on-demand mode: -1 until first needed, then 1 when the
// configuration key "oldOndemandMode" is non-zero (references never become
// responsible), else 0.
NX_EXPORT int initptondemandmode();
// Sets the mode read on first use (tests; -1 reads the key again).
NX_EXPORT void NxSetOnDemandMode(int mode);

class NX_EXPORT NxOnDemand : public NxCallbackBase {
 public:
  NxOnDemand() = default;
  // Bound to the base's current resource.
  explicit NxOnDemand(NxBase* base);
  // Bound to the resource.
  explicit NxOnDemand(NxTransactionResource* resource);
  // The reference, bound to the resource: through the parent binding for a
  // non-zero database part, else directly.
  NxOnDemand(NxTransactionResource* resource, const NxRef& ref);
  // The same with the base's current resource, or the transaction's
  // resource for the base.
  NxOnDemand(const NxRef& ref, NxBase* base);
  NxOnDemand(const NxRef& ref, NxBase* base, NxTransaction* transaction);
  // A reference to the object when it has a base and an identity (else
  // empty); with remember, and outside the old on-demand mode, it holds a
  // link on the object.
  NxOnDemand(NxObject* object, int remember);
  // Copies handle, both bindings and the reference; a copy of a
  // responsible reference is responsible too.
  NxOnDemand(const NxOnDemand& other);
  // As the copy, bound to the transaction's resource for the source's base.
  NxOnDemand(const NxOnDemand& other, NxTransaction* transaction);
  // Pins when the other is responsible.
  NxOnDemand& operator=(const NxOnDemand& other);
  // Refers to the object and pins it.
  NxOnDemand& operator=(NxObject* object);

  // A new empty reference of the on-demand type of the class of that name
  // (its name + "OnDemand") in the base's dictionary, owned by the caller;
  // null when the dictionary lacks the type.
  static NxOnDemand* Make(NxBase* base, const NxString& className);

  // Slots in this order.
  ~NxOnDemand() override;
  // Copies the reference.
  int GetID(NxRef& ref) const override;
  unsigned short IsRegistered() const override;
  void SetRegistered() override;
  void UnsetRegistered() override;
  virtual const NxClassIdentifier& GetClassIdentifier() const;
  virtual const NxClassIdentifier& GetDescIdentifier() const;
  // The reference itself.
  virtual void* GetAddressPoint(const NxClassIdentifier& id) const;

  // Loads the object (or finds it in memory) with one link counted for
  // the caller, who gives it back with Unget; follows moved objects.
  // `out` is null after any failure.
  int Get(NxObject*& out, const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr,
          u16 retry = 0);
  // The object's Forget(lock, watch).
  int Unget(NxObject* object, const NxLockSpec* lock = nullptr,
            const NxWatchSpec* watch = nullptr);
  int Lock(const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
  int Unlock(const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
  int Watch(const NxWatchSpec* watch);
  int UnsetWatch(const NxWatchSpec* watch);
  // Deletes the referenced object without loading it.
  int Delete(NxDepthMode depth = NxFLAT, const NxLockSpec* lock = nullptr,
             const NxWatchSpec* watch = nullptr);
  int PreLoad(const NxString& accessPattern, const NxLockSpec* lock, const NxWatchSpec* watch,
              u16 mode);
  int CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 flags);
  int CheckIn(NxDepthMode depth);
  int UpdateSource(NxDepthMode depth, u16 flags);
  u16 IsCheckedOut() const;
  u16 IsInMemory();
  int GetObjectInfo(NxObjectState& state) const;

  // ---- Setting ----------------------------------------------------------
  int SetReference(const NxOnDemand& other, int pin);
  // Copies handle, bindings and reference, without locks or pinning.
  int nts_Assign(const NxOnDemand& other);
  int SetReference(NxObject* object, int pin);
  // SetReference(NxOnDemand(resource, ref), 0) without the passing copy,
  // for a caller that holds the reference's base's mutex as reader.
  int SetReachedReference(NxTransactionResource* resource, const NxRef& ref);
  int nts_SetReferenceWithDbId(NxTransactionResource* parent, NxObject* object, int pin);
  int SetRef(NxRef& ref);
  int nts_SetRef(const NxRef& ref);
  // Binding (or parent binding) = the base's current resource.
  int Assign(NxBase* base);
  int AssignParent(NxBase* base);
  // Binds to the base in the binding's transaction.
  int ReAssign(NxBase* base);
  int CalculateAndSetDatabaseId(NxBase* parent);

  // ---- Comparison -------------------------------------------------------
  bool operator==(const NxOnDemand& other) const;
  int operator!=(const NxOnDemand& other) const;
  bool operator==(const NxObject* object) const;
  int operator!=(const NxObject* object) const;

  // ---- Responsibility ---------------------------------------------------
  u16 IsResponsible() const { return (mode_ & NxOD_RESPONSIBLE) != 0 ? 1 : 0; }
  void SetResponsible() { mode_ |= NxOD_RESPONSIBLE; }
  void ReleaseResponsibility() { mode_ = static_cast<u16>(mode_ & ~NxOD_RESPONSIBLE); }
  // Takes a link on the object in memory (nothing in the old mode or when
  // responsible already); the object argument is not used.
  int PinObject(NxObject* object = nullptr);
  // Gives the link back (nothing unless responsible).
  int UnpinObject(NxObject* object = nullptr);
  int _BeResponsible();
  int _BeNotResponsible();
  int _Remember();
  // Keeps only the registered bit.
  void ClearMode() { mode_ &= NxOD_REGISTERED; }
  u16 IsInCache() const { return (mode_ & NxOD_IN_CACHE) != 0 ? 1 : 0; }
  void SetIsInCache() { mode_ |= NxOD_IN_CACHE; }
  int UnSetIsInCache(const NxLockSpec* lock, const NxWatchSpec* watch);
  u16 IsLockResponsible() const { return (mode_ & NxOD_LOCK_RESPONSIBLE) != 0 ? 1 : 0; }
  void SetLockResponsible() { mode_ |= NxOD_LOCK_RESPONSIBLE; }
  void UnSetLockResponsible() { mode_ = static_cast<u16>(mode_ & ~NxOD_LOCK_RESPONSIBLE); }
  u16 IsWatchResponsible() const { return (mode_ & NxOD_WATCH_RESPONSIBLE) != 0 ? 1 : 0; }
  void SetWatchResponsible() { mode_ |= NxOD_WATCH_RESPONSIBLE; }
  void UnSetWatchResponsible() { mode_ = static_cast<u16>(mode_ & ~NxOD_WATCH_RESPONSIBLE); }

  // ---- Other ------------------------------------------------------------
  u16 IsAssigned() const { return binding_.IsNull() && parent_.IsNull() ? 0 : 1; }
  // The binding's transaction; without one and outside the behaviour by
  // base, the parent binding's.
  NxTransaction* GetTransaction() const;
  NxMetaTypeHandle* GetMetaTypeHandle();
  int SetMetaTypeHandles(const NxMetaTypeHandle* handle);
  NxMetaType* GetMetaType();
  NxClassId GetClassId();
  NxClassId* GetCurrentDescId() { return &ref_.clid; }
  NxMetaType* GetDescClass();
  NxString GetDatabaseName() const;
  NxString GetServerName() const;
  // Opens the base of a reference into another database through the
  // parent base's directory and binds to it.
  int OpenForeignBase();
  // Follows the object manager's rewrite of a moved object's reference.
  int AdjustMove(short savedPart);
  void BeginCriticalSection() const;
  void EndCriticalSection() const;

  const NxRef& GetRef() const { return ref_; }
  // The base and resource holding the referenced object; null while the
  // foreign base of a reference into another database is not open.
  NxBase* GetTargetBase() const { return binding_.GetBase(); }
  NxTransactionResource* GetTargetResource() const { return binding_.GetTransactionResource(); }
  // The base the reference lives in, for a reference into another one.
  NxBase* GetParentBase() const { return parent_.GetBase(); }
  u16 GetMode() const { return mode_; }

 private:
  // The bound base, opening the foreign one when needed: 0, an error, or
  // ERR_NX_NOT_ASSIGNED when still unbound.
  int ResolveBase(NxBase*& base);
  // Binds to the found base of a reference into another database: its
  // default transaction by base, else the parent's transaction.
  int BindToForeign(NxBase* found);
  // The watch to hand on: a copy with this reference as its origin (and
  // callback) when it names none.
  const NxWatchSpec* EvalWatch(NxBase* base, const NxWatchSpec* watch, NxWatchSpec& local,
                               int& originSet);
  // Lock, Unlock: one pass per move followed.
  int LockWatchPasses(const NxLockSpec* lock, const NxWatchSpec* watch, bool unlock);
  int RetryWithWorkspace(int& rc);
  int RetryWithWSParent(int& rc);
  int IsWSDeleted(int& rc);

  NxMetaTypeHandle* metaTypeHandle_ = nullptr;
  NxTransactionResourceHandle parent_;
  NxTransactionResourceHandle binding_;
  NxRef ref_;
  u16 mode_ = 0;
};

// Who checked an object out, and when (the creation time of the workspace
// that holds it).
class NX_EXPORT NxCheckOutSpec {
 public:
  NxCheckOutSpec() = default;
  NxCheckOutSpec(NxDateTime& time, const NxString& clientName, const NxString& userName)
      : time_(time), clientName_(clientName), userName_(userName) {}

  const NxDateTime& GetTime() const { return time_; }
  const NxString& GetClientName() const { return clientName_; }
  const NxString& GetUserName() const { return userName_; }

  // Records the check-out of the object in base: a persistent lock made
  // from lock (mode, its client number as user id, this user and client
  // name) and a check-out property that holds it, stored together
  // (depth NxDEEP); then both bits of the descriptor's property word are
  // set. WRN_NX_PROPS_ALREADY_STORED when both bits are set already;
  // ERR_NX_NO_PERS_LOCKDESC for a lock that is not persistent.
  int Store(NxRef& ref, NxBase* base, NxLockDesc* lock, NxObjDesc* desc);
  // Deletes the object's check-out property (and its lock) and, when that
  // succeeds, rewrites the object's record with the cleared bits in the
  // base's current transaction resource.
  int Delete(NxRef& ref, NxBase* base, NxObjDesc* desc);

 private:
  NxDateTime time_;
  NxString clientName_;
  NxString userName_;
};

#endif  // NX_INC_NXONDEMAND_H_
