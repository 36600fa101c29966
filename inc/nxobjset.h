// Object sets: ordered, positioned collections of persistent objects bound
// to a base and one transaction resource. The elements live in a value set
// (`Rep`): object pointers for the pointer access methods, whole
// NxOnDemand values for NxDIRECT (NxOnDemandSet). A set keeps a current
// position, finds by object, reference or id, sorts by reference, and can
// lock or watch all its members at once: while a set lock or watch mask is
// set, every member that joins takes those locks and watches (ReStat) and
// every member that leaves gives them up (UnStat).
//
// Sets of type NxSET and NxALLSET have no element set: the operations on
// elements answer ERR_NX_ILLEGAL_USE (GetNum 0); the defaults still work.
//
// Thread-safe: the operations on the elements hold the set's section (the
// element set's own recursive section, or the set's own where it has no
// element set), taken after the base's reader lock and the object
// manager's section. Replaced default lock and watch copies are kept until
// the set goes, so a default handed out stays valid while the set lives.
#ifndef NX_INC_NXOBJSET_H_
#define NX_INC_NXOBJSET_H_

#include <atomic>

#include "inc/nxcallback.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxset.h"
#include "inc/nxsynch.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxwatch.h"

class NxBasicQuery;
class NxDerivedList;
class NxLockSpec;
class NxMetaSet;
class NxMetaType;
class NxMetaTypeHandle;
class NxObject;
class NxOnDemand;
class NxParameterSet;
class NxQRefList;
class NxQTree;
class NxTransaction;
class NxWorkspace;

// The element operations that a set of its own element form overrides
// together, in their slot order: the object forms, then (after the slot
// of Unget for a reference, which each class declares or inherits) the
// reference forms with Delete and Clear.
#define NX_OBJECTSET_OBJECT_OVERRIDES                                            \
  int SetReadAhead(u16 count) override;                                          \
  int Unget(NxObject* object, const NxLockSpec* lock = nullptr,                  \
            const NxWatchSpec* watch = nullptr) override;                        \
  int Insert(NxObject* object, int remember) override;                          \
  int Append(NxObject* object, int remember) override;                          \
  int Put(NxObject* object, int remember) override;
#define NX_OBJECTSET_REFERENCE_OVERRIDES                                         \
  int Insert(NxOnDemand& ref) override;                                          \
  int Append(NxOnDemand& ref) override;                                          \
  int Put(NxOnDemand& ref) override;                                             \
  int Delete(int shrink) override;                                               \
  int Clear() override;

class NX_EXPORT NxObjectSet : public NxCallback {
 public:
  // Creates the element set by set type (none for NxSET and NxALLSET) and
  // binds the set to the transaction's resource for the base (the given
  // transaction, else the base's current one); unbound without a base.
  NxObjectSet(NxAccessMethod method, NxSetType type, NxBase* base, int expectedNum,
              NxTransaction* transaction);
  // Clears the set, destroys the defaults and the element set, and takes
  // back every watch registration aimed at the set.
  ~NxObjectSet() override;
  NxObjectSet(const NxObjectSet&) = delete;
  NxObjectSet& operator=(const NxObjectSet&) = delete;

  // A new set of persistent objects of the class (className + "Indirect"
  // + kind word; kinds without a word stand for NxLSET), registering that
  // set type in the base's dictionary when it is missing. Null without
  // dictionary or when the type cannot be registered; the dictionary then
  // holds nothing new. The caller owns the set.
  static NxObjectSet* Make(NxBase* base, const NxString& className, NxSetType kind);

  // The element at the position reached by the seek (none for NxCURRENT
  // 0), locked and watched as resolved and remembered once more for the
  // caller (who gives it back with Unget). `*out` is null on failure.
  virtual int baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                      const NxWatchSpec* watch);
  // The element's object as a reference, locked as resolved.
  virtual int odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                    const NxWatchSpec* watch);
  // Positions the set on the last element that refers to the reference:
  // ERR_NX_KEY_NOT_FOUND when none does.
  virtual int baseFind(NxRef& ref);
  // REQUIRES: the caller holds the set's section.
  virtual int nts_Append(NxObject* object, int remember);
  virtual int nts_Append(NxOnDemand& ref);
  virtual const NxClassIdentifier& GetClassIdentifier() const;
  virtual const NxClassIdentifier& GetDescIdentifier() const;
  // Binds the set as the root's transaction behaviour allows.
  virtual int Assign(NxBase* base, NxTransaction* transaction);
  virtual int Seek(int offset, NxSeekMode mode);
  virtual u32 GetNum(int* error = nullptr) const;
  virtual int SetReadAhead(u16 count);
  virtual int Unget(NxObject* object, const NxLockSpec* lock = nullptr,
                    const NxWatchSpec* watch = nullptr);
  // Inserts before the current position; the new element takes it.
  virtual int Insert(NxObject* object, int remember);
  virtual int Append(NxObject* object, int remember);
  // Replaces the element at the current position.
  virtual int Put(NxObject* object, int remember);
  virtual int Unget(NxOnDemand& ref, const NxLockSpec* lock = nullptr,
                    const NxWatchSpec* watch = nullptr);
  virtual int Insert(NxOnDemand& ref);
  // Loads the reference's object and appends it; the set holds it.
  virtual int Append(NxOnDemand& ref);
  virtual int Put(NxOnDemand& ref);
  // Removes the element at the current position and lets go of its
  // object.
  virtual int Delete(int shrink);
  // Releases every element (Forget) and empties the set.
  virtual int Clear();
  virtual void SetExpectedNum(u32 n);
  virtual u32 GetExpectedNum() const;
  // Locks and watches every member; the set's masks record what was
  // applied. A failure leaves the masks and the members as they were.
  virtual int Lock(const NxLockSpec* lock, const NxWatchSpec* watch);
  // Releases what Lock applied: ERR_NX_NOT_LOCKED (ERR_NX_NOT_WATCHED)
  // for a lock (watch) that is not in the set's mask.
  virtual int Unlock(const NxLockSpec* lock, const NxWatchSpec* watch);
  virtual int Watch(const NxWatchSpec* watch);
  virtual int UnsetWatch(const NxWatchSpec* watch);
  // Appends to `result` (or, without one, reduces the set to) the
  // members that match the query, in its sort order; the set's content
  // changes only when the query succeeds.
  virtual int Query(NxBasicQuery* query, NxObjectSet* result, const NxLockSpec* lock,
                    const NxWatchSpec* watch, const NxParameterSet* parameters);
  virtual int GetCurrentPos() const;
  // Each member's operation of the same name, in position order; the
  // first error (CheckOut: other than WRN_NX_OBJECT_NOT_COPIED) ends it.
  virtual int CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 mode);
  virtual int UpdateSource(NxDepthMode depth, u16 mode);
  virtual int CheckIn(NxDepthMode depth);
  virtual void BeginCriticalSection() const;
  virtual void EndCriticalSection() const;
  virtual void* GetAddressPoint(const NxClassIdentifier& id);

  // Holds the set's section for a scope.
  class Section {
   public:
    explicit Section(const NxObjectSet* set) : set_(set) { set_->BeginCriticalSection(); }
    ~Section() { set_->EndCriticalSection(); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    const NxObjectSet* set_;
  };

  int Get(NxObject*& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr) {
    return baseGet(&out, offset, mode, lock, watch);
  }
  int Get(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr) {
    return odGet(out, offset, mode, lock, watch);
  }
  // Position the set on the last element naming the object: 0, or an
  // error (ERR_NX_KEY_NOT_FOUND when none does).
  int Find(NxObject* object);
  int Find(NxOnDemand& ref);
  int Find(const NxObjId& id);
  // The reference of the element at the current position.
  int GetReference(NxRef& ref);
  // Sorts the elements by reference.
  int SortByRef();
  // The in-memory query: keeps the loaded members that satisfy the tree
  // (prepared for memory, with listCount reference lists and sortCount
  // sort members), in the order of the sort members when there are any.
  // A failure leaves the members as they were. The lock and watch are not
  // used: the caller applies its own.
  int _Query(NxQTree* tree, u16 listCount, u16 sortCount, const NxLockSpec* lock,
             const NxWatchSpec* watch);
  // Answers the list's sub-query for every reference, in the database it
  // lives in: each element's state gets the matched or not-matched bit
  // (the two other arguments are not used). ERR_NX_INTERNAL_ERROR when the
  // list's tree is no sub-query element.
  int _RefQuery(NxQRefList* list, u16 unused, u16 unusedToo);
  // The strongest lock of the set lock mask (NxLK_NONE for none).
  NxLockSpec& GetMaxLock(NxLockSpec& out) const;

  // The set's own default, else the base's (null without a base). The
  // pointer stays valid while the set lives.
  const NxLockSpec* GetDefaultLock() const;
  const NxWatchSpec* GetDefaultWatch() const;
  // Keeps a copy as the set's default (null clears it): 0, or
  // ERR_NX_MEMORY with the old default kept.
  int SetDefaultLock(const NxLockSpec* lock);
  int SetDefaultWatch(const NxWatchSpec* watch);
  // The lock and watch an operation uses: none for NxNIL or a spec asking
  // for nothing; for null the set's default, else the bound resource's.
  const NxLockSpec* EvalLock(const NxLockSpec* lock) const;
  const NxWatchSpec* EvalWatch(const NxWatchSpec* watch) const;

  // The binding's base, else the base the set was made with.
  NxBase* GetBase() const;
  NxSet* GetRep() const { return Rep; }
  // The transaction the set is bound to; null while unbound.
  NxTransaction* GetTransaction() const { return binding.GetTransaction(); }
  NxTransactionResource* GetTransactionResource() const {
    return binding.GetTransactionResource();
  }
  // Binds the set to the resource, forgets the resolved meta types and
  // hands the resource's base to the element set: ERR_NX_ILLEGAL_PARAMETER
  // for none.
  int _Assign(NxTransactionResource* resource);

  // The set's own type and its element description, resolved once per
  // binding through the base's dictionary.
  NxMetaTypeHandle* GetMetaTypeHandle();
  NxMetaSet* GetMetaType();
  NxClassId GetClassId();
  NxMetaTypeHandle* GetDescMetaTypeHandle();
  NxMetaType* GetDescClass();
  NxClassId GetDescId();
  // Always 0.
  int SetMetaTypeHandles(NxMetaTypeHandle* setType, NxMetaTypeHandle* elementType);

  // The element set's capacity in elements; 0 without one.
  u32 GetMemorySize() const;
  int SetMemorySize(u32 capacity);
  // The address of element `index` of the element set; null past the end.
  void* ptrGet(u32 index) const;
  u32 GetAccessMethod() const;
  NxSetType GetSetType() const;
  u32 GetLockMask() const { return lockMask; }
  u32 GetWatchMask() const { return watchMask; }

  // Whether the class may join the set: 0, or ERR_NX_TYPE_MISMATCH when
  // the base is type safe and the class is neither the element class nor
  // derived from it.
  int CheckType(const NxClassId& classId);
  int CheckObjectType(NxObject* object);
  // Applies the set's locks and watches to a joining member (ReStat) or
  // takes them from a leaving one (UnStat): the first error, else the
  // first warning.
  int ReStat(NxObject* object);
  int ReStat(NxOnDemand& ref);
  int UnStat(NxObject* object);
  int UnStat(NxOnDemand& ref);

  // Switches every set to the behaviour of the earlier major version:
  // appended and inserted objects are remembered unless told otherwise.
  static void AlwaysRememberObjects();

  // Added to every remember argument of Append and Insert; 0 until
  // AlwaysRememberObjects sets it to kAlwaysRememberOffset. Process-wide,
  // read without a lock.
  static std::atomic<int> do_remember_offset;
  static constexpr int kAlwaysRememberOffset = 4242;

 protected:
  // The binding rule of the adding operations for an object: 0, or the
  // error; an unbound set takes over the object's resource.
  int BindForObject(NxObject* object);
  // The dictionary's own sets (class numbers of the meta classes).
  bool IsDictionarySet() const;
  int RememberArgument(int remember) const {
    return remember + do_remember_offset.load(std::memory_order_relaxed);
  }
  // Releases the locks and watches of the whole-set fallback on the
  // elements below `count` (in reverse).
  void RollBackElements(u32 count, const NxLockSpec* lock, const NxWatchSpec* watch);
  // The whole-set lock or unlock element by element.
  int LockElements(const NxLockSpec* lock, const NxWatchSpec* watch);
  int UnlockElements(const NxLockSpec* lock, const NxWatchSpec* watch);
  // The whole-set request to the object manager (lock or unlock), member
  // by member where the request cannot take the list.
  int WholeSetRequest(bool lock, const NxLockSpec* l, const NxWatchSpec* setWatch);
  // Runs fn(object, reference) on member k as the member walks need it.
  template <class Fn>
  int VisitMember(u32 k, const NxLockSpec* lock, const NxWatchSpec* watch, Fn fn);
  // Releases the lock and watch of one visited member.
  static int UnlockOne(NxObject* object, NxOnDemand* ref, const NxLockSpec* lock,
                       const NxWatchSpec* watch);
  // Walks every member with an object operation (the check-out walks).
  template <class Op>
  int WalkObjects(Op op, int ignored);
  // The checks, locks and load of a reference joining the set, and their
  // undoing when it cannot join. REQUIRES: the set's section.
  int LoadForSet(NxOnDemand& ref, NxObject*& object);
  void ReleaseLoaded(NxOnDemand& ref, NxObject* object);
  // The derived-class list that holds the scope of the set's queries,
  // made at the first; null when no memory is left.
  NxDerivedList* Scope();
  // ReStat and UnStat of one member.
  template <class Member>
  int ApplyStat(Member& member, bool apply);

  NxTransactionResourceHandle binding;
  NxSet* Rep = nullptr;  // owned
  std::atomic<NxLockSpec*> defaultLockSpec{nullptr};    // owned
  std::atomic<NxWatchSpec*> defaultWatchSpec{nullptr};  // owned
  NxDerivedList* derivedList = nullptr;             // owned; the scope of the last query
  NxMetaTypeHandle* setTypeHandle = nullptr;        // not owned
  NxMetaTypeHandle* descTypeHandle = nullptr;       // not owned
  u32 lockMask = 0;
  u32 watchMask = 0;
  u16 readAhead = 0;
  NxBase* base_ = nullptr;

 private:
  // A query's fill of the set with objects it locked and watched itself.
  friend class NxQueryFill;
  struct Retired;
  // Keeps a replaced default until the set goes. REQUIRES: the section.
  void Retire(void* spec, bool isLock);

  NxMTObj section_;  // the set's section while it has no element set
  Retired* retired_ = nullptr;  // owned
};

#endif  // NX_INC_NXOBJSET_H_
