// Object sets: ordered, positioned collections of persistent objects bound
// to a base and one transaction resource. The elements live in a value set
// (`Rep`): object pointers for access method NxINDIRECT.
//
// So far the set holds object pointers with positioned get, insert, append,
// put, delete, find and clear, which is what the dictionary's sets build
// on; the reference elements, whole-set locks and watches, type checks,
// queries and check-out come with the application object interface and
// answer ERR_NX_NOT_IMPL until then.
//
// Thread-safe where stated: the operations on the elements hold the value
// set's own recursive section.
#ifndef NX_INC_NXOBJSET_H_
#define NX_INC_NXOBJSET_H_

#include <atomic>

#include "inc/nxcallback.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxset.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxwatch.h"

class NxBasicQuery;
class NxDerivedList;
class NxLockSpec;
class NxMetaTypeHandle;
class NxObject;
class NxOnDemand;
class NxParameterSet;
class NxTransaction;
class NxWorkspace;

class NX_EXPORT NxObjectSet : public NxCallback {
 public:
  // Creates the element set by set type (none for NxSET and NxALLSET). The
  // binding to the base's transaction comes with the transactions.
  NxObjectSet(NxAccessMethod method, NxSetType type, NxBase* base, int expectedNum,
              NxTransaction* transaction);
  // Clears the set, then destroys the element set.
  ~NxObjectSet() override;
  NxObjectSet(const NxObjectSet&) = delete;
  NxObjectSet& operator=(const NxObjectSet&) = delete;

  // The element at the position reached by the seek, remembered once more
  // for the caller (who gives it back with Unget).
  virtual int baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                      const NxWatchSpec* watch);
  virtual int odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                    const NxWatchSpec* watch);
  // Positions the set on the last element that refers to the object.
  virtual int baseFind(NxObject* object);
  virtual int nts_Append(NxObject* object, int remember);
  virtual int nts_Append(NxOnDemand& ref);
  virtual const NxClassIdentifier& GetClassIdentifier() const;
  virtual const NxClassIdentifier& GetDescIdentifier() const;
  virtual int Assign(NxBase* base, NxTransaction* transaction);
  virtual int Seek(int offset, NxSeekMode mode);
  virtual u32 GetNum(int* error = nullptr) const;
  virtual int SetReadAhead(u16 count);
  virtual int Unget(NxObject* object, const NxLockSpec* lock = nullptr,
                    const NxWatchSpec* watch = nullptr);
  virtual int Insert(NxObject* object, int remember);
  virtual int Append(NxObject* object, int remember);
  virtual int Put(NxObject* object, int remember);
  virtual int Unget(NxOnDemand& ref, const NxLockSpec* lock = nullptr,
                    const NxWatchSpec* watch = nullptr);
  virtual int Insert(NxOnDemand& ref);
  virtual int Append(NxOnDemand& ref);
  virtual int Put(NxOnDemand& ref);
  virtual int Delete(int shrink);
  // Releases every element (Forget) and empties the set.
  virtual int Clear();
  virtual void SetExpectedNum(u32 n);
  virtual u32 GetExpectedNum() const;
  virtual int Lock(const NxLockSpec* lock, const NxWatchSpec* watch);
  virtual int Unlock(const NxLockSpec* lock, const NxWatchSpec* watch);
  virtual int Watch(const NxWatchSpec* watch);
  virtual int UnsetWatch(const NxWatchSpec* watch);
  virtual int Query(NxBasicQuery* query, NxObjectSet* result, const NxLockSpec* lock,
                    const NxWatchSpec* watch, const NxParameterSet* parameters);
  virtual int GetCurrentPos() const;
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
  int Find(NxObject* object) { return baseFind(object); }
  // The address of element `index` of the element set; null past the end.
  void* ptrGet(u32 index) const;
  NxBase* GetBase() const { return base_; }
  NxSet* GetRep() const { return Rep; }
  // The transaction the set is bound to; null while unbound.
  NxTransaction* GetTransaction() const { return binding.GetTransaction(); }
  NxTransactionResource* GetTransactionResource() const {
    return binding.GetTransactionResource();
  }
  // Binds the set to the resource and hands the resource's base to the
  // element set: ERR_NX_ILLEGAL_PARAMETER for none.
  int _Assign(NxTransactionResource* resource);

  // Switches every set to the behaviour of the earlier major version:
  // appended and inserted objects are remembered unless told otherwise.
  static void AlwaysRememberObjects();

  // Added to every remember argument of Append and Insert; 0 until
  // AlwaysRememberObjects sets it to kAlwaysRememberOffset. Process-wide,
  // read without a lock.
  static std::atomic<int> do_remember_offset;
  static constexpr int kAlwaysRememberOffset = 4242;

 protected:
  NxTransactionResourceHandle binding;
  NxSet* Rep = nullptr;  // owned
  NxBase* base_ = nullptr;
  u32 lockMask = 0;
  u32 watchMask = 0;
  u16 readAhead = 0;
};

#endif  // NX_INC_NXOBJSET_H_
