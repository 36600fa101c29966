// Sets of references loaded on demand: an object set whose elements are
// whole NxOnDemand values (access method NxDIRECT), each keeping its
// reference, bindings and marks, so that the objects are loaded only when
// asked. In client work a read can bring the following elements' objects
// along in one request (read-ahead): they stay held, marked in cache, while
// they lie in the current window.
//
// Thread-safe: every operation holds the base's reader lock, the object
// manager's section and the set's section, in that order; the objects are
// let go after the set's section is left where the operation allows.
#ifndef NX_INC_NXONDEMANDSET_H_
#define NX_INC_NXONDEMANDSET_H_

#include "inc/nxexport.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"

class NX_EXPORT NxOnDemandSet : public NxObjectSet {
 public:
  // Bound to the base's current transaction; the element set holds
  // NxOnDemand values, constructed, copied and destroyed as such.
  NxOnDemandSet(NxSetType type, NxBase* base, int expectedNum);
  // Clears the set (each reference lets go of its object) and destroys the
  // element set before the object-set part goes.
  ~NxOnDemandSet() override;
  NxOnDemandSet(const NxOnDemandSet&) = delete;
  NxOnDemandSet& operator=(const NxOnDemandSet&) = delete;

  // As NxObjectSet::Make for a set of references to the class, registering
  // the class's on-demand type too when the dictionary lacks it.
  static NxOnDemandSet* Make(NxBase* base, const NxString& className, NxSetType kind);

  // Slots of NxObjectSet that the reference form overrides, in their order.
  int baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
              const NxWatchSpec* watch) override;
  // Copies the element at the position reached by the seek into `out`,
  // after `out` let go of what it held.
  int odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
            const NxWatchSpec* watch) override;
  int nts_Append(NxObject* object, int remember) override;
  // Copies the whole reference into a new last element: ERR_NX_OVERFLOW
  // when none can be made. REQUIRES: the caller holds the set's section.
  int nts_Append(NxOnDemand& ref) override;
  NX_OBJECTSET_OBJECT_OVERRIDES
  int Unget(NxOnDemand& ref, const NxLockSpec* lock = nullptr,
            const NxWatchSpec* watch = nullptr) override;
  // Append(ref) adds the reference as a new last element:
  // ERR_NX_TRANSACTION_DIFFERENT for a reference of another transaction
  // while the root runs with one per thread or object. Delete removes the
  // element at the current position and Clear every element; each lets
  // go of its object.
  NX_OBJECTSET_REFERENCE_OVERRIDES
  int Query(NxBasicQuery* query, NxObjectSet* result, const NxLockSpec* lock,
            const NxWatchSpec* watch, const NxParameterSet* parameters) override;

  // The element at the current position becomes responsible for its
  // object (holds a link), or gives that up. A given object must be bound
  // with an id, of the set's transaction and the element's object id.
  int PinObject(NxObject* object);
  int UnpinObject(NxObject* object);
  // Whether the reference names another database than the set's.
  bool IsForeignRef(const NxOnDemand& ref) const;
  // Replaces the element at the current position without taking locks.
  // REQUIRES: the set's section.
  int nts_Put(NxOnDemand& ref);

  // The element at `index`; null past the end. The set's section guards
  // the element while the caller uses it.
  NxOnDemand* ElementAt(u32 index) const;
  u16 GetReadAhead() const { return readAhead; }
  i32 GetWindowStart() const { return windowStart_; }
  i16 GetWindowCount() const { return windowCount_; }

 private:
  // Put and nts_Put; with `locked` the caller holds the locks.
  int PutElement(NxOnDemand& ref, bool held);
  // Releases up to `count` elements marked in cache from `from` on.
  void ReleaseMarked(u32 from, u32 count);
  // Loads the window after position p (step of a read with read-ahead):
  // the result of the batch, and whether the current element's object
  // arrived held by it (`held`).
  int LoadWindow(u32 p, const NxLockSpec* lock, const NxWatchSpec* watch, NxObject*& held);
  void DropMark(NxOnDemand& element);

  i32 windowStart_ = -1;   // first element read ahead; -1 for none
  i16 windowCount_ = 0;    // elements read ahead from the window start
};

#endif  // NX_INC_NXONDEMANDSET_H_
