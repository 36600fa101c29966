// The object spy: a read-only object set over the objects a transaction
// resource holds in memory (its object space), in the space's iteration
// order. Positioned gets, seeks, finds and the count work; every call
// that would change the set, lock or watch answers ERR_NX_ILLEGAL_USE.
//
// The spy holds at most two objects (the current one and the prefetched
// next one) with one link each, so that sequential walks cost one step of
// the space per object. The space changes under the spy as objects load
// and go; the spy re-reads the count on every seek.
//
// Not thread-safe: one spy is used by one thread at a time. Every access
// to the object space holds the space's section.
#ifndef NX_INC_NXOBJSPY_H_
#define NX_INC_NXOBJSPY_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxobjset.h"
#include "sys/nxplatform.h"

class NxObjectSpace;
class _NxReferenceCollection;
struct NxHashIterator;

class NX_EXPORT NxObjectSpy : public NxObjectSet {
 public:
  // Bound to the resource of the base's current transaction (unbound when
  // there is none).
  explicit NxObjectSpy(NxBase* base);
  // Releases the held objects.
  ~NxObjectSpy() override;

  // The object at the position, remembered once more for the caller (who
  // gives it back with Unget); lock and watch are not applied.
  int baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
              const NxWatchSpec* watch) override;
  // Points the reference at the object at the position.
  int odGet(NxOnDemand& ref, int offset, NxSeekMode mode, const NxLockSpec* lock,
            const NxWatchSpec* watch) override;
  // Positions on the object of the reference (position 0): ERR_NX_RANGE
  // when it is not in memory.
  int baseFind(NxRef& ref) override;
  int Seek(int offset, NxSeekMode mode) override;
  // The number of objects in memory; 0 while unbound. `*error` is 0.
  u32 GetNum(int* error = nullptr) const override;
  int SetReadAhead(u16 count) override;
  // Gives the caller's link back (lock and watch are not used); 0 for null.
  int Unget(NxObject* object, const NxLockSpec* lock = nullptr,
            const NxWatchSpec* watch = nullptr) override;
  // Unpins the reference.
  int Unget(NxOnDemand& ref, const NxLockSpec* lock = nullptr,
            const NxWatchSpec* watch = nullptr) override;
  using NxObjectSet::Insert;
  using NxObjectSet::Append;
  using NxObjectSet::Put;
  int Insert(NxOnDemand& ref) override;
  int Append(NxOnDemand& ref) override;
  int Put(NxOnDemand& ref) override;
  int Delete(int shrink) override;
  int Clear() override;
  int Lock(const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int Unlock(const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int Watch(const NxWatchSpec* watch) override;
  int UnsetWatch(const NxWatchSpec* watch) override;
  int Query(NxBasicQuery* query, NxObjectSet* result, const NxLockSpec* lock,
            const NxWatchSpec* watch, const NxParameterSet* parameters) override;
  int GetCurrentPos() const override;
  int CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 mode) override;
  int UpdateSource(NxDepthMode depth, u16 mode) override;
  int CheckIn(NxDepthMode depth) override;
  virtual int Insert(NxObject* object);
  virtual int Append(NxObject* object);
  virtual int Put(NxObject* object);

  u16 IsAssigned() const;
  // Adds every object in memory to the collection: the first failure;
  // ERR_NX_INTERNAL_ERROR while unbound or without an object space.
  int AddAll(_NxReferenceCollection* collection);
  int _Seek(int offset, NxSeekMode mode);

 private:
  NxObjectSpace* Space() const;
  void ResetIterator();
  bool IteratorPositioned() const;

  i32 position_ = 0;
  NxHashIterator* iterator_;  // owned; bucket ~0 while not positioned
  NxObject* current_ = nullptr;  // one link held
  NxObject* next_ = nullptr;     // one link held
  // The ids of the two as their entries in the space hold them.
  NxObjId currentId_;
  NxObjId nextId_;
};

#endif  // NX_INC_NXOBJSPY_H_
