// The object spy: positioning over the bound resource's object space with
// a running iterator for sequential steps, and the read-only answers.
#include "inc/nxobjspy.h"

#include <new>

#include "inc/nxerror.h"
#include "inc/nxhash.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxrefcoll.h"

namespace {

// Marks an iterator that stands nowhere. ResetIterator stores it as the bucket and
// IteratorPositioned tests for it, so a real bucket number must never equal it.
constexpr u32 kNotPositioned = 0xFFFFFFFFu;

// The tuple's object with a link taken, and its id as the space knows it;
// null for none or for an object on its way out. REQUIRES: the space's
// section.
NxObject* Fetch(NxObjectSpace* space, NxPtr2SurrTuple* tuple, NxObjId& id) {
  if (tuple == nullptr) return nullptr;
  id = tuple->oid;  // the tuple goes with its entry when the object is gone
  return space->nts_GetObject(tuple);
}

// Gives back one link and nulls the caller's pointer, so a second call on the same member does
// nothing. The nil specs make sure no lock or watch is released along with the link.
void Release(NxObject*& object) {
  if (object != nullptr) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  object = nullptr;
}

}  // namespace

// The iterator is allocated without throwing, so it may be null after construction. The seek and
// find paths test for that and answer ERR_NX_NOT_ASSIGNED.
NxObjectSpy::NxObjectSpy(NxBase* base)
    : NxObjectSet(NxINDIRECT, NxALLSET, base, 0, nullptr),
      iterator_(new (std::nothrow) NxHashIterator) {
  ResetIterator();
}

NxObjectSpy::~NxObjectSpy() {
  Release(current_);
  Release(next_);
  delete iterator_;
}

u16 NxObjectSpy::IsAssigned() const { return GetTransactionResource() != nullptr ? 1 : 0; }

NxObjectSpace* NxObjectSpy::Space() const {
  NxTransactionResource* resource = GetTransactionResource();
  return resource != nullptr ? resource->GetObjectSpace() : nullptr;
}

void NxObjectSpy::ResetIterator() {
  if (iterator_ != nullptr) *iterator_ = NxHashIterator{kNotPositioned, nullptr};
}

bool NxObjectSpy::IteratorPositioned() const {
  return iterator_ != nullptr && iterator_->bucket != kNotPositioned;
}

// Keeps two linked objects: current_, and next_ as a look-ahead of one. A step of +1 promotes
// next_ and fetches its successor through the iterator; every other move looks the target up by
// its ordinal.
int NxObjectSpy::_Seek(int offset, NxSeekMode mode) {
  NxObjectSpace* space = Space();
  if (space == nullptr || iterator_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  // Succeeds even when no object is held, which is why baseGet and odGet test current_ again after
  // a successful seek.
  if (mode == NxCURRENT && offset == 0) return 0;
  // Only current_ is dropped before the section is entered; next_ has to survive until it is known
  // whether this step promotes it.
  Release(current_);
  NxObject* stale = nullptr;  // released after the section
  {
    NxMTObjGuard guard(space);
    const i64 n = space->GetNum();
    // At the last element next_ is null, so a further +1 is not sequential: its target equals n
    // and it ends in the range branch below.
    const bool sequential = mode == NxCURRENT && offset == 1 && IteratorPositioned() &&
                            next_ != nullptr;
    // Computed in 64 bits so that neither the sum nor the subtraction wraps. With n = 5, NxEND and
    // offset 1 give 3, and NxCURRENT with offset -1 at position 3 gives 2. In an empty space NxEND
    // with offset 0 gives -1, which is out of range.
    i64 target;
    switch (mode) {
      case NxCURRENT: target = static_cast<i64>(position_) + offset; break;
      case NxEND: target = n - 1 - offset; break;
      default: target = offset; break;
    }
    if (!sequential) ResetIterator();
    // Stored before the range check, so a failed step still moves the position. With n = 5, a +1
    // from 4 leaves 5, and a following -1 lands on 4 again.
    position_ = static_cast<i32>(target);
    if (target < 0 || target >= n) {
      ResetIterator();
      stale = next_;
      next_ = nullptr;
    } else {
      NxPtr2SurrTuple* tuple = nullptr;
      if (sequential) {
        current_ = next_;
        currentId_ = nextId_;
        next_ = nullptr;
        // The iterator's own link to the entry after the current one may
        // have gone with that entry: it is anchored again on the entry of
        // the object the spy holds, which stays. The id is the entry's: the
        // object's own fields may still be written by its assignment.
        int pos = -1;
        (void)space->nts_IsInList(currentId_, tuple, pos, iterator_);
        // The current object stays valid without its entry, but there is nothing to step from. No
        // look-ahead is fetched, and the next +1 goes by ordinal.
        if (tuple == nullptr) ResetIterator();
      } else {
        stale = next_;
        next_ = nullptr;
        tuple = space->nts_Element(static_cast<u32>(target), *iterator_);
        current_ = Fetch(space, tuple, currentId_);
      }
      if (current_ != nullptr && IteratorPositioned()) {
        next_ = Fetch(space, space->nts_ElementAndStep(*iterator_), nextId_);
      }
      // Keeps the iterator positioned only while both objects are held, the state a sequential
      // step relies on.
      if (current_ == nullptr || next_ == nullptr) ResetIterator();
    }
  }
  Release(stale);
  return current_ != nullptr ? 0 : ERR_NX_RANGE;
}

int NxObjectSpy::Seek(int offset, NxSeekMode mode) { return _Seek(offset, mode); }

// The caller gets a link of its own besides the spy's, so the object outlasts the next seek, which
// releases current_. Unget gives that link back. The lock and watch arguments are ignored.
int NxObjectSpy::baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec*,
                         const NxWatchSpec*) {
  if (out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *out = nullptr;
  const int rc = _Seek(offset, mode);
  if (rc < 0) return rc;
  if (current_ == nullptr) return ERR_NX_RANGE;
  const int linked = current_->Remember();
  if (linked < 0) return linked;
  *out = current_;
  return 0;
}

int NxObjectSpy::odGet(NxOnDemand& ref, int offset, NxSeekMode mode, const NxLockSpec*,
                       const NxWatchSpec*) {
  const int rc = _Seek(offset, mode);
  if (rc < 0) return rc;
  if (current_ == nullptr) return ERR_NX_RANGE;
  return ref.SetReference(current_, 0);
}

// Looks the object up by the reference's oid alone and, when it is found, fetches its successor
// too, so that a following +1 can run sequentially. The previous objects are released before the
// section is entered, and they are gone even if the find fails.
int NxObjectSpy::baseFind(NxRef& ref) {
  NxObjectSpace* space = Space();
  if (space == nullptr || iterator_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  Release(current_);
  Release(next_);
  {
    NxMTObjGuard guard(space);
    ResetIterator();
    NxPtr2SurrTuple* tuple = nullptr;
    int pos = -1;
    (void)space->nts_IsInList(ref.oid, tuple, pos, iterator_);
    if (tuple != nullptr) {
      current_ = Fetch(space, tuple, currentId_);
      if (current_ != nullptr) next_ = Fetch(space, space->nts_ElementAndStep(*iterator_), nextId_);
    }
    if (current_ == nullptr || next_ == nullptr) ResetIterator();
  }
  // Set to 0 whether or not the object was found, so after a find GetCurrentPos does not tell
  // where the object lies in the space.
  position_ = 0;
  return current_ != nullptr ? 0 : ERR_NX_RANGE;
}

// Without an object space the count is 0 and the error is 0 as well, so the answer alone does not
// tell an unassigned spy from an empty space.
u32 NxObjectSpy::GetNum(int* error) const {
  if (error != nullptr) *error = 0;
  NxObjectSpace* space = Space();
  return space != nullptr ? space->GetNum() : 0;
}

// Returns the link taken by baseGet; the spy's own links in current_ and next_ are untouched. The
// specs are ignored because the get took no lock or watch.
int NxObjectSpy::Unget(NxObject* object, const NxLockSpec*, const NxWatchSpec*) {
  if (object == nullptr) return 0;
  return object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
}

int NxObjectSpy::Unget(NxOnDemand& ref, const NxLockSpec*, const NxWatchSpec*) {
  return ref.UnpinObject();
}

int NxObjectSpy::AddAll(_NxReferenceCollection* collection) {
  NxObjectSpace* space = Space();
  if (space == nullptr || collection == nullptr) return ERR_NX_INTERNAL_ERROR;
  return space->AddAll(collection);
}

// May lie outside the space after a failed seek, for example -1 or the number of elements.
int NxObjectSpy::GetCurrentPos() const { return position_; }

// Nothing changes, locks or watches through the spy.
int NxObjectSpy::SetReadAhead(u16) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Insert(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Append(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Put(NxOnDemand&) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Delete(int) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Clear() { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Lock(const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Unlock(const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Watch(const NxWatchSpec*) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::UnsetWatch(const NxWatchSpec*) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Query(NxBasicQuery*, NxObjectSet*, const NxLockSpec*, const NxWatchSpec*,
                       const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
// The base set's versions of these three walk the members through Get and run the operation on
// each one; refusing here keeps such a walk off the objects of the space.
int NxObjectSpy::CheckOut(NxWorkspace*, NxDepthMode, u16) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::UpdateSource(NxDepthMode, u16) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::CheckIn(NxDepthMode) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Insert(NxObject*) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Append(NxObject*) { return ERR_NX_ILLEGAL_USE; }
int NxObjectSpy::Put(NxObject*) { return ERR_NX_ILLEGAL_USE; }
