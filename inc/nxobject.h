// NxObject: the base class of every persistent-capable class. It carries
// the object's identity (its object id), its binding to one base and one
// transaction (a transaction resource handle), an in-memory link count that
// decides when a loaded object is destroyed, and a cached meta type handle.
//
// Each public operation runs an overridable Pre hook before and a Post hook
// after its inner step, so that an application class can veto, replace or
// observe it. The operations that reach the database make the object's
// transaction the thread's current one for the call and hand their work to
// the base's object manager. Copies into other bases and workspaces and
// the member indexes of single objects answer ERR_NX_NOT_IMPL so far.
//
// Thread-safety: the state word (link count, registered and visited marks)
// changes atomically; binding, id and meta type handle change inside the
// object's section (12 of the root's thread manager, keyed by the object's
// address), which is entered last: after the base's mutex and the object
// manager's section, and never held while the object manager is called.
#ifndef NX_INC_NXOBJECT_H_
#define NX_INC_NXOBJECT_H_

#include <atomic>

#include "inc/nxcallback.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxLockSpec;
class NxMetaType;
class NxMetaTypeHandle;
class NxObjectState;
class NxParameterSet;
class NxPtr2SurrTuple;
class NxString;
class NxTransaction;
class NxTransactionResource;
class NxWorkspace;
class d_Object;

// The largest link count: all 30 low bits of the state word.
inline constexpr u32 NxOBJ_MAX_LINKCOUNT = 0x3FFFFFFFu;
// Bits of the state word above the link count.
inline constexpr u32 NxOBJ_REGISTERED = 0x40000000u;
inline constexpr u32 NxOBJ_VISITED = 0x80000000u;

// The all-ones specification pointers: explicitly no lock, no watch.
#define NxNIL_LOCKSPEC (reinterpret_cast<const NxLockSpec*>(~static_cast<uintptr_t>(0)))
#define NxNIL_WATCHSPEC (reinterpret_cast<const NxWatchSpec*>(~static_cast<uintptr_t>(0)))

// What a stored class derived from NxObject declares about itself: the
// identifier its objects answer with, that identifier, and the offsets
// function of its factory-table entry.
#define NX_OBJECT_CLASS_IDENTITY                                \
  const NxClassIdentifier& GetClassIdentifier() const override; \
  static NxClassIdentifier ClassIdentifier;                     \
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);

// The process-wide sentinel of a meta type handle whose resolution failed.
NX_EXPORT extern NxMetaTypeHandle _NxNoMetaTypeHandle;

class NX_EXPORT NxObject : public NxCallbackBase {
 public:
  // A transient object: id zero, no binding, link count 1.
  NxObject();
  // As a transient object, taking over only the source's meta type handle.
  NxObject(const NxObject& other);
  // The loading constructor of class factories: a given id is copied; with
  // a base the object is bound to its current resource and registered with
  // the object manager, which hands back the surrogate tuple (a new object
  // takes the tuple's id). A failed registration leaves the tuple null and
  // the object unbound.
  NxObject(NxBase* base, const NxObjId* id, NxPtr2SurrTuple*& tuple);
  // Copies nothing: identity, binding and counts stay.
  NxObject& operator=(const NxObject&) { return *this; }

  // A new transient instance of the persistent class of that name in the
  // base's dictionary, made by the class's own make function or, without
  // one and under generic access, as a canonic object. Null for no base,
  // an unknown or non-persistent class, or when the class makes nothing.
  // The caller owns the instance.
  static NxObject* Make(NxBase* base, const NxString& className);

  // Slots 1 and 2.
  ~NxObject() override;
  // Slot 3: as GetRef.
  int GetID(NxRef& ref) const override;
  // Slots 6 to 8: bit 30 of the state word.
  unsigned short IsRegistered() const override;
  void SetRegistered() override;
  void UnsetRegistered() override;
  // Slot 9.
  virtual const NxClassIdentifier& GetClassIdentifier() const;
  virtual NxObject* cast2NxObject();
  virtual d_Object* Cast2d_Object();
  virtual void* GetBaseAddress();
  // The object itself when the identifier is this class's (without
  // version) or names no user class; null for any other user class.
  virtual void* GetAddressPoint(const NxClassIdentifier& id) const;
  virtual void* GetRepAddress();
  virtual void* GetStartAddress();
  virtual int Activate();
  // Called by Forget just before the object is destroyed.
  virtual int DeActivate();
  // The printable object id; nothing when text is null.
  virtual int GetInfo(NxString* text) const;
  virtual int Assign(NxBase* base, NxTransaction* transaction = nullptr);
  virtual int UnAssign();
  virtual int MarkModified();
  virtual void BeginCriticalSection(NxBase* base = nullptr) const;
  virtual void EndCriticalSection(NxBase* base = nullptr) const;
  // Slot 24: the new link count, or ERR_NX_LINKCOUNT_TOO_HIGH at the maximum.
  virtual int Remember();
  virtual int PreRemember(void** user);
  virtual void PostRemember(int result, void* user);
  // Slot 27: the new link count; the object is destroyed when it reaches 0;
  // -1 when it was 0 already.
  virtual int Forget(const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
  virtual int PreForget(const NxLockSpec* lock, const NxWatchSpec* watch);
  virtual int Refresh(const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
  virtual int PreRefresh(const NxLockSpec* lock, const NxWatchSpec* watch, void** user);
  virtual void PostRefresh(int result, const NxLockSpec* lock, const NxWatchSpec* watch,
                           void* user);
  virtual int PreRefreshOnAbort(void** user);
  virtual void PostRefreshOnAbort(int result, void* user);
  virtual int Store(NxDepthMode depth = NxFLAT, const NxLockSpec* lock = nullptr,
                    const NxWatchSpec* watch = nullptr);
  virtual int PreStore(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                       void** user);
  virtual void PostStore(int result, NxDepthMode depth, const NxLockSpec* lock,
                         const NxWatchSpec* watch, void* user);
  virtual int Delete(NxDepthMode depth = NxFLAT, const NxLockSpec* lock = nullptr,
                     const NxWatchSpec* watch = nullptr);
  virtual int PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                        void** user);
  virtual void PostDelete(int result, NxDepthMode depth, const NxLockSpec* lock,
                          const NxWatchSpec* watch, void* user);
  virtual int PreLock(const NxLockSpec* lock, const NxWatchSpec* watch, void** user);
  virtual void PostLock(int result, const NxLockSpec* lock, const NxWatchSpec* watch, void* user);
  virtual int PreUnlock(const NxLockSpec* lock, const NxWatchSpec* watch, void** user);
  virtual void PostUnlock(int result, const NxLockSpec* lock, const NxWatchSpec* watch, void* user);
  virtual int Watch(const NxWatchSpec* watch);
  virtual int PreWatch(const NxWatchSpec* watch, void** user);
  virtual void PostWatch(int result, const NxWatchSpec* watch, void* user);
  virtual int UnsetWatch(const NxWatchSpec* watch);
  virtual int PreUnsetWatch(const NxWatchSpec* watch, void** user);
  virtual void PostUnsetWatch(int result, const NxWatchSpec* watch, void* user);
  virtual int IndexMember(const NxString& member, const NxParameterSet* parameters = nullptr);
  virtual int PreIndexMember(const NxString& member, const NxParameterSet* parameters, void** user);
  virtual void PostIndexMember(int result, const NxString& member, const NxParameterSet* parameters,
                               void* user);
  virtual int UnIndexMember(const NxString& member, const NxParameterSet* parameters = nullptr);
  virtual int PreUnIndexMember(const NxString& member, const NxParameterSet* parameters,
                               void** user);
  virtual void PostUnIndexMember(int result, const NxString& member,
                                 const NxParameterSet* parameters, void* user);
  virtual int Move(NxBase* base, NxDepthMode depth);
  virtual int Copy(NxBase* base, NxDepthMode depth, int flags);
  virtual int GetObjectInfo(NxObjectState& state) const;
  virtual int CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 mode);
  virtual int CheckIn(NxDepthMode depth);
  virtual int UpdateSource(NxDepthMode depth, u16 mode);  // slot 61
  // Rebinds the object in memory to newBase's current resource (nothing is
  // written): ERR_NX_TRANSACTION_NO_RESOURCE when the object's transaction
  // does not span newBase.
  int ChangeBase(NxBase* newBase);

  // Lock and Unlock are not virtual; their hooks are.
  int Lock(const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
  int Unlock(const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);

  // Inner steps behind the public operations (no hooks).
  int _Assign(NxBase* base, NxTransaction* transaction, const NxObjId* id = nullptr);
  int AssignWithObjectId(const NxObjId& id, NxBase* base, NxTransaction* transaction = nullptr);
  int _Store(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch);
  int _Delete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch);
  int _Refresh(const NxLockSpec* lock, const NxWatchSpec* watch);
  int _LockWatch(const NxLockSpec* lock, const NxWatchSpec* watch);
  int _UnlockWatch(const NxLockSpec* lock, const NxWatchSpec* watch);
  int _Remember();
  int _IndexMember(const NxString& member, const NxParameterSet* parameters);
  int _UnIndexMember(const NxString& member, const NxParameterSet* parameters);

  // Releases the caller's link and frees every object of the graph in
  // memory reachable from this one that nothing outside the graph holds:
  // the links inside the graph are counted down, those of objects held
  // from outside counted up again, and what is left without links is
  // deleted. NxNO_ONDEMAND follows pointers and sets of persistent
  // objects, NxDEEP also on-demand references that own an object in
  // memory and sets of on-demand references; NxFLAT is Forget without
  // lock or watch; NxSHALLOW gives ERR_NX_ILLEGAL_PARAMETER. The result is
  // this object's remaining link count (0: it was deleted), or an error.
  // REQUIRES: no other thread uses the objects of the graph meanwhile.
  int ForgetCycle(NxDepthMode depth);

  int Load();
  int MakeReadConsistent();
  // 1 when the database holds the object; 0 when it does not (never
  // stored, deleted, or not assigned to a base); negative when the look-up
  // itself fails, such as an extent that cannot be opened.
  int IsStored() const;
  // Fills the object id and class id; the database part stays as set.
  NxRef& GetRef(NxRef& ref) const;

  // The cached handle when it names this object's class, else null.
  NxMetaTypeHandle* _GetMetaTypeHandle() const;
  // As _GetMetaTypeHandle, resolving and caching it through the base's
  // dictionary; the sentinel _NxNoMetaTypeHandle when that fails.
  NxMetaTypeHandle* GetMetaTypeHandle();
  int SetMetaTypeHandle(const NxMetaTypeHandle* handle);
  NxMetaType* GetMetaType();
  NxClassId GetClassId();

  // Binds an object without base to the base's current resource: non-null;
  // otherwise changes nothing and answers the object's base.
  NxBase* SetBase(NxBase* base);
  NxBase* GetBase() const { return binding.GetBase(); }
  NxTransaction* GetTransaction() const { return binding.GetTransaction(); }
  NxTransactionResource* GetTransactionResource() const { return binding.GetTransactionResource(); }
  const NxObjId& GetObjId() const { return oid; }

  u32 GetLinkCount() const {
    return stateWord.load(std::memory_order_acquire) & NxOBJ_MAX_LINKCOUNT;
  }
  // Replaces the link count, keeping the two marks.
  void SetLinkCount(u32 count);
  void SetVisited();
  void UnsetVisited();
  unsigned short IsVisited() const;

  static NxClassIdentifier ClassIdentifier;

 protected:
  // The object manager gives a stored object its locator and a converted
  // one its temporary id.
  friend class NxMgr;

  NxObjId oid;
  NxTransactionResourceHandle binding;
  // Bits 0 to 29 the link count, bit 30 registered, bit 31 visited.
  std::atomic<u32> stateWord{1};
  // Set by the last Forget once its resource has dropped the object, so
  // that the destructor does not drop it a second time. Fills padding:
  // the object's size stays as it was.
  bool dropped = false;
  mutable NxMetaTypeHandle* metaTypeHandle = nullptr;
};

#endif  // NX_INC_NXOBJECT_H_
