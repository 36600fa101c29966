// Sets of references loaded on demand: the element set of NxOnDemand
// values, the adding and removing operations with the set's locks and
// watches kept on its members, loading through the set with read-ahead
// windows, and the responsibility of elements for their objects.
//
// An element copied into the set pins its object when the reference
// copied was responsible, so every responsible element holds exactly one
// link; an element marked in cache holds one more, taken by the batch that
// loaded it, which UnSetIsInCache gives back.
#include "inc/nxondemandset.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxset.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/dbapi/object_set_util.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nx_lock_watch_args.h"

using nxdbapi::CurrentTransactionScope;
using nxobjset::SetLocks;

namespace {

// The element functions: the value set holds whole references, so its
// elements are made, copied, assigned and destroyed as references (a
// reference holds bindings and may hold its object).
void ConstructRef(void* element, u32, u32) { new (element) NxOnDemand(); }
void DestroyRef(void* element, u32, u32) { static_cast<NxOnDemand*>(element)->~NxOnDemand(); }
// `to` is raw storage here, so the copy is constructed in place; AssignRef below is for a slot
// that already holds a live reference.
void CopyRef(void* to, const void* from, u32, int) {
  new (to) NxOnDemand(*static_cast<const NxOnDemand*>(from));
}
void AssignRef(void* to, const void* from, u32, int) {
  *static_cast<NxOnDemand*>(to) = *static_cast<const NxOnDemand*>(from);
}

// The collect list of the resource around a walk that sends requests, so
// that they travel together.
class CollectScope {
 public:
  // When collecting is not wanted or there is no resource, list_ stays null and both ends of the
  // scope do nothing.
  CollectScope(NxTransactionResource* resource, bool wanted) {
    if (wanted && resource != nullptr) list_ = resource->GetCollectList(nullptr, 1);
    if (list_ != nullptr) (void)list_->StartCollect();  // whether one was open does not matter
  }
  ~CollectScope() {
    if (list_ != nullptr) (void)list_->EndCollect(1);
  }
  // Not copyable: two copies would each call EndCollect for a single StartCollect.
  CollectScope(const CollectScope&) = delete;
  CollectScope& operator=(const CollectScope&) = delete;

 private:
  NxCollectList* list_ = nullptr;
};

// Another transaction's reference is refused unless the root runs by base.
int CheckTransaction(const NxObjectSet& set, const NxOnDemand& ref) {
  // A missing resource on either side passes. Append and Insert count on this, because a set
  // without a resource takes over the one of the reference being added.
  if (nxobjset::ByBase() || set.GetTransactionResource() == nullptr ||
      ref.GetTargetResource() == nullptr || ref.GetTransaction() == set.GetTransaction()) {
    return 0;
  }
  return ERR_NX_TRANSACTION_DIFFERENT;
}

// The same lock or watch: the same object, or the same mode and depth.
bool SameLock(const NxLockSpec* a, const NxLockSpec* b) {
  // Two nulls do not match, so a set without a default lock or watch never takes the branches that
  // hand responsibility between an element and the caller.
  return a != nullptr && b != nullptr && (a == b || (a->mode == b->mode && a->depth == b->depth));
}
bool SameWatch(const NxWatchSpec* a, const NxWatchSpec* b) {
  return a != nullptr && b != nullptr && (a == b || (a->mode == b->mode && a->depth == b->depth));
}

using nxspec::OrNil;

// The result of an operation and the unpin after it: the unpin's result
// when the operation's was 0, or when the unpin failed after a warning.
int WithUnpin(int result, int unpinned) {
  // For example (0, 5) gives 5 and (3, -2) gives -2, while (3, 1) stays 3 and (-4, -2) stays -4:
  // the operation's own error is never hidden by the unpin's.
  if (result == 0 || (result > 0 && unpinned < 0)) return unpinned;
  return result;
}

// Moves the element's responsibility for its object to `out`, so that the
// object can be let go once the locks are left.
void TakeOut(NxOnDemand& element, NxOnDemand& out) {
  (void)out.nts_Assign(element);  // `out` is empty: nothing to unpin
  // Only the responsibility moves. No link is taken or given up here, so the object still has the
  // one link, and unpinning `out` later gives it back.
  if (element.IsResponsible() != 0) {
    element.ReleaseResponsibility();
    out.SetResponsible();
  }
}

}  // namespace

NxOnDemandSet::NxOnDemandSet(NxSetType type, NxBase* base, int expectedNum)
    : NxObjectSet(NxDIRECT, type, base, expectedNum, nullptr) {
  if (Rep == nullptr) return;
  // Installed before an element can be added, so that elements are copied by NxOnDemand's own copy
  // constructor and assignment, which pin the object of a responsible reference. A plain byte copy
  // would leave two references answering for one link.
  Rep->constructorFunc = &ConstructRef;
  Rep->destructorFunc = &DestroyRef;
  Rep->copyFunc = &CopyRef;
  Rep->assignmentFunc = &AssignRef;
}

NxOnDemandSet::~NxOnDemandSet() {
  (void)NxOnDemandSet::Clear();  // a destructor has nobody to report to
  // Clear has to come first, since it gives back links, locks and watches through the elements.
  // The pointer is nulled because the base class part is destroyed after this body.
  delete Rep;
  Rep = nullptr;
}

// Callers take a null result as a position without an element, and mostly answer it with
// ERR_NX_RANGE.
NxOnDemand* NxOnDemandSet::ElementAt(u32 index) const {
  return Rep != nullptr ? static_cast<NxOnDemand*>(Rep->Element(index)) : nullptr;
}

// LoadWindow leaves such references out of its batch, which goes to the set's own base. A
// reference without a target resource counts as local as long as its D is 0.
bool NxOnDemandSet::IsForeignRef(const NxOnDemand& ref) const {
  if (ref.GetRef().D != 0) return true;
  return ref.GetTargetResource() != nullptr && ref.GetTargetBase() != GetBase();
}

// Gives back the window's link together with the default lock and watch, then clears the flags so
// that the element does not answer for them a second time. The link of a responsible element is
// not touched. The set's transaction must be current, and windowCount_ is left to the caller to
// adjust.
void NxOnDemandSet::DropMark(NxOnDemand& element) {
  (void)element.UnSetIsInCache(GetDefaultLock(), GetDefaultWatch());
  element.UnSetLockResponsible();
  element.UnSetWatchResponsible();
}

// ---- Reading ---------------------------------------------------------------------

int NxOnDemandSet::odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                         const NxWatchSpec* watch) {
  // Done before the set's locks are taken. When a later step fails, `out` has already let go of
  // its former object.
  int rc = out.UnpinObject(nullptr);
  if (rc < 0) return rc;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxBase* base = GetBase();
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  {
    SetLocks locks(base, this, "NxOnDemandSet::odGet");
    if (!(mode == NxCURRENT && offset == 0)) {
      rc = Rep->Seek(offset, mode);
      if (rc < 0) return rc;
    }
    NxOnDemand* element = ElementAt(Rep->GetCurrentPos());
    if (element == nullptr) return ERR_NX_RANGE;
    rc = out.nts_Assign(*element);
    if (rc < 0) return rc;
  }
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  if ((l == nullptr && w == nullptr) || !out.GetRef().IsValid()) return rc;
  // Requested only after the set's locks are left. Its result replaces a warning from the
  // assignment.
  return out.Lock(OrNil(l), OrNil(w));
}

int NxOnDemandSet::baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                           const NxWatchSpec* watch) {
  if (out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *out = nullptr;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxBase* base = GetBase();
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  NxObject* held = nullptr;  // the batch's own link on the current element's object
  NxObject* object = nullptr;
  int result = 0;
  {
    SetLocks locks(base, this, "NxOnDemandSet::baseGet");
    if (!(mode == NxCURRENT && offset == 0)) {
      const int rc = Rep->Seek(offset, mode);
      if (rc < 0) return rc;
    } else if (Rep->GetCurrentPos() >= Rep->GetNum()) {
      return ERR_NX_RANGE;
    }
    const u32 p = Rep->GetCurrentPos();
    const NxLockSpec* l = EvalLock(lock);
    const NxWatchSpec* w = EvalWatch(watch);
    // Compared before l and w are nulled below, because the answer is needed again after the Get.
    const bool isDefaultLock = SameLock(l, GetDefaultLock());
    const bool isDefaultWatch = SameWatch(w, GetDefaultWatch());
    bool loaded = false;
    // The window starts after the element it was loaded from. With readAhead 5 and a load at 10 it
    // covers 11 to 15, so end is 16: positions 11 to 15 send no new batch, while 16, or 10 again,
    // loads a new window.
    const i32 end = windowStart_ + windowCount_;
    if (readAhead > 0 && (static_cast<i32>(p) < windowStart_ || static_cast<i32>(p) >= end)) {
      result = LoadWindow(p, l, w, held);
      loaded = true;
    }
    NxOnDemand* element = ElementAt(p);
    if (element == nullptr) return ERR_NX_RANGE;
    // After a load, only a batch result of 0 goes on to the Get; otherwise the batch's result is
    // what the caller receives.
    if (!loaded || result == 0) {
      bool droppedLock = loaded && l != nullptr;
      bool droppedWatch = loaded && w != nullptr;
      if (loaded) {
        // The batch applied them with the load.
        l = nullptr;
        w = nullptr;
      } else if (element->IsInCache() != 0) {
        // The read-ahead applied the default lock and watch already.
        if (isDefaultLock) {
          l = nullptr;
          droppedLock = true;
        }
        if (isDefaultWatch) {
          w = nullptr;
          droppedWatch = true;
        }
      }
      result = element->Get(object, OrNil(l), OrNil(w), 1);
      // The caller now owns what was dropped: the element no longer
      // answers for it.
      if (droppedWatch && isDefaultWatch) element->UnSetWatchResponsible();
      if (droppedLock && isDefaultLock) element->UnSetLockResponsible();
    }
  }
  // The batch's link kept the object in place during the Get and is given back whether or not the
  // Get succeeded. No lock or watch goes with it, since those now belong to the caller.
  if (held != nullptr) (void)held->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (result < 0) return result;
  *out = object;
  return result;
}

// Releases what the old window no longer needs, loads the element at p and those after it in one
// batch, and marks the ones read ahead. p must be below the element count, as baseGet has checked:
// count - p - 1 is unsigned and would wrap.
int NxOnDemandSet::LoadWindow(u32 p, const NxLockSpec* lock, const NxWatchSpec* watch,
                              NxObject*& held) {
  held = nullptr;
  const u32 count = Rep->GetNum();
  // The window is cut at the end of the set: with 12 elements, p 9 and readAhead 5, n is 2.
  const u32 n = std::min<u32>(count - p - 1, readAhead);
  // n is the length of the new window and m the part of it that still has to be loaded; they
  // differ only when the old window overlaps.
  u32 m = n;
  if (windowStart_ >= 0 && windowCount_ > 0) {
    const u32 oldStart = static_cast<u32>(windowStart_);
    const u32 oldCount = static_cast<u32>(windowCount_);
    const u32 newEnd = p + n + 1;
    // Example: the old window is 10 to 14, p is 7 and n is 5, so newEnd is 13. Elements 10 to 12
    // are kept (kept is 3), m becomes 2 for elements 8 and 9, and the marks from 13 on, two of
    // them, are released.
    if (p < oldStart && oldStart <= newEnd && newEnd <= oldStart + oldCount) {
      // The old window's head is the new one's tail: it stays loaded.
      const u32 kept = newEnd - oldStart;
      m = n - kept;
      ReleaseMarked(oldStart + kept, oldCount - kept);
    } else {
      ReleaseMarked(oldStart, oldCount);
    }
  }
  NxBase* base = GetBase();
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_ASSIGNED;
  // The current element and the m after it, foreign ones as null
  // references.
  const u32 number = m + 1;
  std::vector<NxRef> refs;
  std::vector<NxObject*> objects;
  std::vector<int> results;
  refs.reserve(number);  // a small, bounded request: the window is at most 32766 long
  objects.assign(number, nullptr);
  // Preset to an error, so that an entry the batch does not fill in is not taken for a loaded
  // object below.
  results.assign(number, -1);
  bool foreign = false;
  for (u32 i = 0; i < number; ++i) {
    const NxOnDemand* element = ElementAt(p + i);
    NxRef ref;
    if (element != nullptr && !IsForeignRef(*element)) {
      ref = element->GetRef();
    } else {
      foreign = foreign || element != nullptr;
    }
    refs.push_back(ref);
  }
  const bool applied = lock != nullptr || watch != nullptr;
  // The elements read ahead get the set's defaults, not the caller's lock and watch, and only when
  // the caller's request carries a lock or watch at all.
  const NxLockSpec* restLock = applied ? GetDefaultLock() : nullptr;
  const NxWatchSpec* restWatch = applied ? GetDefaultWatch() : nullptr;
  int rc = manager->GetObjs(base, static_cast<short>(number), refs.data(), objects.data(),
                            results.data(), OrNil(lock), OrNil(watch),
                            nxspec::OrNil(restLock),
                            nxspec::OrNil(restWatch));
  // This error is the expected answer to the null references put in for foreign elements, so the
  // batch counts as successful. Without a foreign element it is passed on.
  const bool ignored = rc == ERR_NX_NO_REFERENCE && foreign;
  if (ignored) rc = 0;
  // Recorded even when the batch failed, because elements that did load are marked and must be
  // found again for release. The count is n, not m, so that a kept tail of the old window stays
  // inside.
  windowStart_ = static_cast<i32>(p + 1);
  windowCount_ = static_cast<i16>(n);
  // Starts at 1: entry 0 is the current element, whose link goes back through `held` and not
  // through a mark.
  for (u32 i = 1; i < number; ++i) {
    NxOnDemand* element = ElementAt(p + i);
    if (element == nullptr || results[i] < 0 || objects[i] == nullptr) continue;
    element->SetIsInCache();
    // The element answers for the default lock and watch until baseGet hands them to a caller or
    // DropMark gives them back.
    if (restLock != nullptr) element->SetLockResponsible();
    if (restWatch != nullptr) element->SetWatchResponsible();
  }
  (void)Rep->Seek(static_cast<int>(p), NxSTART);
  if (!ignored) held = objects[0];
  return rc;
}

// `count` is a number of marked elements, not the length of a range. Unmarked elements are passed
// over without being counted, so the walk can go beyond from + count, but not beyond the set. From
// 4 with count 2 and marks on 4 and 6, it releases 4 and 6.
void NxOnDemandSet::ReleaseMarked(u32 from, u32 count) {
  if (count == 0) return;
  CollectScope collect(GetTransactionResource(), true);
  u32 counted = 0;
  for (u32 k = from; counted < count && k < Rep->GetNum(); ++k) {
    NxOnDemand* element = ElementAt(k);
    if (element == nullptr) {
      ++counted;
      continue;
    }
    if (element->IsInCache() == 0) continue;
    ++counted;
    DropMark(*element);
  }
}

int NxOnDemandSet::SetReadAhead(u16 count) {
  NxBase* base = GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  // Values from 32768 up turn negative as i16 and are refused. 32767 is lowered by one since the
  // batch also carries the current element: 32766 + 1 is the largest number that fits the short
  // passed to GetObjs.
  if (static_cast<i16>(count) < 0) return ERR_NX_ILLEGAL_PARAMETER;
  // A window is counted in a 16-bit signed field.
  if (count == 32767) count = 32766;
  if (base->GetCommMode() == NxCM_LOCAL) return 0;  // every object is at hand already
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  SetLocks locks(base, this, "NxOnDemand::SetReadAhead");
  // Shrinking releases the tail at once: with a full window of 10 from 20 and a new count of 4,
  // six marks from 24 on are released and windowCount_ becomes 4. A larger count takes effect with
  // the next load.
  if (Rep != nullptr && windowStart_ >= 0 && count < readAhead) {
    const u32 marked = static_cast<u32>(std::min<i32>(readAhead, windowCount_));
    if (marked > count) ReleaseMarked(static_cast<u32>(windowStart_) + count, marked - count);
    if (windowCount_ > static_cast<i16>(count)) windowCount_ = static_cast<i16>(count);
  }
  readAhead = count;
  return 0;
}

// ---- Giving back -----------------------------------------------------------------

int NxOnDemandSet::Unget(NxOnDemand& ref, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (!ref.GetRef().IsValid()) return ref.UnpinObject(nullptr);
  return NxObjectSet::Unget(ref, lock, watch);
}

int NxOnDemandSet::Unget(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (object == nullptr) return 0;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxBase* base = GetBase();
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  SetLocks locks(base, this, "NxOnDemandSet::Unget");
  const u32 saved = Rep->GetCurrentPos();
  NxOnDemand* element = ElementAt(saved);
  // The current element is tried first, which saves the search. Find moves the position, so
  // `saved` is restored at the end.
  if (element == nullptr || !(*element == object)) {
    element = Find(object) == 0 ? ElementAt(Rep->GetCurrentPos()) : nullptr;
  }
  // The reverse of the handover in baseGet: a default lock or watch is not released here, the
  // element answers for it again.
  if (element != nullptr && element->IsInCache() != 0) {
    // The window keeps the default lock and watch until it lets go.
    if (SameLock(l, GetDefaultLock())) {
      l = nullptr;
      element->SetLockResponsible();
    }
    if (SameWatch(w, GetDefaultWatch())) {
      w = nullptr;
      element->SetWatchResponsible();
    }
  }
  // w may point to the set's default watch or to the caller's, and neither may be changed, so the
  // id is written into a copy. It is declared out here because it must outlive the call below.
  NxWatchSpec copy;
  if (w != nullptr) {
    copy = *w;
    (void)object->GetID(copy.originid);
    w = &copy;
  }
  // An object that is not in the set is still let go, directly.
  const int rc = element != nullptr ? element->Unget(object, OrNil(l), OrNil(w))
                                    : object->Forget(OrNil(l), OrNil(w));
  if (saved < Rep->GetNum()) (void)Rep->Seek(static_cast<int>(saved), NxSTART);
  return rc;
}

// ---- Adding ----------------------------------------------------------------------

int NxOnDemandSet::nts_Append(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  int typed = 0;
  NxBase* base = GetBase();
  if (base != nullptr && base->BeTypeSafe() != 0) {
    typed = CheckType(ref.GetRef().clid);
    if (typed < 0) return typed;
  }
  int result = 0;
  // Locks and watches come before the append, so a refusal leaves the set unchanged, and a failed
  // append takes them back. A warning from ReStat is returned although the element was added.
  if (watchMask != 0 || lockMask != 0) {
    result = ReStat(ref);
    if (result < 0) return result;
  }
  if (Rep->baseAppend(&ref) < 0) {
    if (watchMask != 0 || lockMask != 0) (void)UnStat(ref);
    return ERR_NX_OVERFLOW;
  }
  return result;
}

int NxOnDemandSet::Append(NxOnDemand& ref) {
  const int rc = CheckTransaction(*this, ref);
  if (rc < 0) return rc;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxBase* base = GetBase();
  SetLocks locks(base, this, "NxOnDemandSet::Append");
  // The first reference with a resource decides the resource of a set that has none.
  if (GetTransactionResource() == nullptr && ref.GetTargetResource() != nullptr) {
    (void)_Assign(ref.GetTargetResource());  // a resource is never refused
  }
  return nts_Append(ref);
}

int NxOnDemandSet::Insert(NxOnDemand& ref) {
  int rc = CheckTransaction(*this, ref);
  if (rc < 0) return rc;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  SetLocks locks(GetBase(), this, "NxOnDemandSet::Insert");
  if (GetTransactionResource() == nullptr && ref.GetTargetResource() != nullptr) {
    (void)_Assign(ref.GetTargetResource());  // a resource is never refused
  }
  rc = CheckType(ref.GetRef().clid);
  if (rc < 0) return rc;
  const bool masked = watchMask != 0 || lockMask != 0;
  const int stat = masked ? ReStat(ref) : 0;
  if (stat < 0) return stat;
  // Read before the insertion, since the new element takes this position. With a window of 5 to 7,
  // inserting at 6 makes it 5 to 8, inserting at 2 moves it to 6 to 8, and inserting at 8 leaves
  // it alone.
  const i32 p = static_cast<i32>(Rep->GetCurrentPos());
  const bool inWindow = windowCount_ > 0 && p >= windowStart_ && p < windowStart_ + windowCount_;
  rc = Rep->baseInsert(&ref);
  if (rc < 0) {
    if (masked) (void)UnStat(ref);
    return rc;
  }
  if (inWindow) {
    ++windowCount_;
    NxOnDemand* element = ElementAt(static_cast<u32>(p));
    // A responsible element inside the window holds a second link for
    // the window, as the elements read ahead do.
    if (element != nullptr && element->IsResponsible() != 0) {
      (void)element->_Remember();
      // Tested again after _Remember: a mark without a second link would make DropMark give back a
      // link that was never taken.
      if (element->IsResponsible() != 0) element->SetIsInCache();
    }
  } else if (p < windowStart_) {
    ++windowStart_;
  }
  return stat;
}

int NxOnDemandSet::Put(NxOnDemand& ref) {
  const int rc = CheckTransaction(*this, ref);
  if (rc < 0) return rc;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  return PutElement(ref, false);
}

// Takes no set locks itself and tells PutElement so; the caller must hold them.
int NxOnDemandSet::nts_Put(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  const NxOnDemand* old = ElementAt(Rep->GetCurrentPos());
  if (old == nullptr) return ERR_NX_RANGE;
  if (old->GetRef().oid == ref.GetRef().oid) {
    // The same object: only the element's reference and bindings change.
    return ElementAt(Rep->GetCurrentPos())->nts_Assign(ref);
  }
  return PutElement(ref, true);
}

// Everything that can refuse the new reference comes before the old element is touched, so on an
// early error return the set is as it was. `held` says that the caller has the set's locks.
int NxOnDemandSet::PutElement(NxOnDemand& ref, bool held) {
  NxOnDemand old;
  int result = 0;
  {
    std::optional<SetLocks> locks;
    if (!held) locks.emplace(GetBase(), this, "NxOnDemandSet::Put");
    int rc = CheckType(ref.GetRef().clid);
    if (rc < 0) return rc;
    const u32 p = Rep->GetCurrentPos();
    NxOnDemand* element = ElementAt(p);
    if (element == nullptr) return ERR_NX_RANGE;
    const bool masked = watchMask != 0 || lockMask != 0;
    if (masked) {
      rc = ReStat(ref);
      if (rc < 0) return rc;
    }
    if (element->IsInCache() != 0) {
      CurrentTransactionScope current(GetBase(), GetTransaction());
      DropMark(*element);
      // The window shrinks here and grows again below if the position is still inside. In a window
      // of 5 to 8, replacing element 6 goes from 4 to 3 and back to 4; replacing element 8 leaves
      // a window of 5 to 7, and the new element gets no mark.
      if (windowCount_ > 0) --windowCount_;
    }
    TakeOut(*element, old);
    element->ClearMode();
    *element = ref;  // pins when the reference is responsible
    const i32 at = static_cast<i32>(p);
    if (windowCount_ > 0 && at >= windowStart_ && at < windowStart_ + windowCount_) {
      ++windowCount_;
      if (element->IsResponsible() != 0) {
        (void)element->_Remember();
        if (element->IsResponsible() != 0) element->SetIsInCache();
      }
    }
    // Applied to the saved copy, because the element already holds the new reference.
    if (masked) result = UnStat(old);
  }
  // `old` is declared outside the block so that the object is let go after the locks taken here
  // are left.
  return WithUnpin(result, old.UnpinObject(nullptr));
}

int NxOnDemandSet::nts_Append(NxObject* object, int remember) {
  // Without a base or an object id there is nothing a reference could be made from.
  if (object == nullptr || object->GetBase() == nullptr || object->GetObjId().IsNull()) {
    return ERR_NX_NOT_ASSIGNED;
  }
  NxOnDemand ref;
  const int rc = ref.nts_SetReferenceWithDbId(GetTransactionResource(), object, remember);
  if (rc < 0) return rc;
  return nts_Append(ref);
}

namespace {

// A reference to the object for the reference forms, responsible when the
// object is to be remembered.
int RefToObject(NxTransactionResource* parent, NxObject* object, int remember, NxOnDemand& ref) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  return ref.nts_SetReferenceWithDbId(parent, object, remember != 0 ? 1 : 0);
}

}  // namespace

int NxOnDemandSet::Append(NxObject* object, int remember) {
  NxOnDemand ref;
  const int rc = RefToObject(GetTransactionResource(), object, RememberArgument(remember), ref);
  return rc < 0 ? rc : Append(ref);
}

int NxOnDemandSet::Insert(NxObject* object, int remember) {
  NxOnDemand ref;
  const int rc = RefToObject(GetTransactionResource(), object, RememberArgument(remember), ref);
  return rc < 0 ? rc : Insert(ref);
}

// Here `remember` is used as it stands, with any nonzero value meaning responsible, while Append
// and Insert pass it through RememberArgument first.
int NxOnDemandSet::Put(NxObject* object, int remember) {
  NxOnDemand ref;
  const int rc = RefToObject(GetTransactionResource(), object, remember, ref);
  return rc < 0 ? rc : Put(ref);
}

// ---- Removing --------------------------------------------------------------------

int NxOnDemandSet::Delete(int shrink) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxOnDemand old;
  int result = 0;
  {
    SetLocks locks(GetBase(), this, "NxOnDemandSet::Delete");
    const u32 p = Rep->GetCurrentPos();
    NxOnDemand* element = ElementAt(p);
    if (element == nullptr) return ERR_NX_RANGE;
    if (watchMask != 0 || lockMask != 0) {
      // Must run while the element still exists. Any nonzero result, even a warning, stops the
      // deletion.
      const int rc = UnStat(*element);
      if (rc != 0) return rc;
    }
    if (element->IsInCache() != 0) {
      CurrentTransactionScope current(GetBase(), GetTransaction());
      DropMark(*element);
      // With a window of 5 to 8, deleting a marked element 6 leaves 5 to 7, and deleting element 2
      // moves the window to 4 to 7, so it keeps covering the same elements.
      if (windowCount_ > 0) --windowCount_;
    } else if (static_cast<i32>(p) < windowStart_) {
      --windowStart_;
    }
    TakeOut(*element, old);
    result = Rep->Delete(shrink);
  }
  return WithUnpin(result, old.UnpinObject(nullptr));
}

int NxOnDemandSet::Clear() {
  if (Rep == nullptr || Rep->GetNum() == 0) return 0;
  NxBase* base = GetBase();
  // With the base not open nothing is given back: the elements stay in the set and the result is
  // 0.
  if (base != nullptr && base->GetState() != NxOPENED) return 0;
  CurrentTransactionScope current(base, GetTransaction());
  if (current.rc < 0) return current.rc;
  SetLocks locks(base, this, "NxOnDemandSet::Clear");
  const bool masked = watchMask != 0 || lockMask != 0;
  // Collecting pays only when several requests may be sent: two or more elements, or a single one
  // with locks or watches to undo as well.
  CollectScope collect(GetTransactionResource(), Rep->GetNum() >= 2 || masked);
  int result = 0;
  for (u32 k = 0; k < Rep->GetNum(); ++k) {
    NxOnDemand* element = ElementAt(k);
    if (element == nullptr) continue;
    // The result is ignored so that one failure does not keep the rest from being emptied.
    if (masked) (void)UnStat(*element);
    if (element->IsInCache() != 0) {
      DropMark(*element);
      if (windowCount_ > 0) --windowCount_;
    }
    if (element->IsResponsible() == 0) continue;
    const int rc = element->UnpinObject(nullptr);
    // The first result wins, except that an error replaces a warning.
    if ((rc != 0 && result == 0) || (rc < 0 && result > 0)) result = rc;
  }
  (void)Rep->Clear();
  // An ERR_NX_RANGE left over from the walk is not reported as a failure.
  return result == ERR_NX_RANGE ? 0 : result;
}

// ---- Responsibility --------------------------------------------------------------

int NxOnDemandSet::PinObject(NxObject* object) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  SetLocks locks(GetBase(), this, "NxOnDemandSet::PinObject");
  NxOnDemand* element = ElementAt(Rep->GetCurrentPos());
  if (element == nullptr) return ERR_NX_RANGE;
  if (object != nullptr) {
    if (object->GetBase() == nullptr || object->GetObjId().IsNull()) return ERR_NX_NOT_ASSIGNED;
    if (!nxobjset::ByBase() && GetTransaction() != nullptr &&
        object->GetTransaction() != GetTransaction()) {
      return ERR_NX_TRANSACTION_DIFFERENT;
    }
    if (!(element->GetRef().oid == object->GetObjId())) return ERR_NX_DIFFERENT_SURR;
    // No second link is taken: a responsible element holds exactly one, however often it is
    // pinned.
    if (element->IsResponsible() != 0) return 0;
    const int rc = object->Remember();
    if (rc < 0) return rc;
    // Set only after Remember succeeded, so the flag never stands without its link.
    element->SetResponsible();
    return 0;
  }
  // Without an object from the caller, the element has to take its link by itself.
  return element->IsResponsible() != 0 ? 0 : element->_BeResponsible();
}

int NxOnDemandSet::UnpinObject(NxObject* object) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* release = nullptr;
  {
    SetLocks locks(GetBase(), this, "NxOnDemandSet::UnpinObject");
    NxOnDemand* element = ElementAt(Rep->GetCurrentPos());
    if (element == nullptr) return ERR_NX_RANGE;
    if (object == nullptr) return element->_BeNotResponsible();
    if (object->GetBase() == nullptr || object->GetObjId().IsNull()) return ERR_NX_NOT_ASSIGNED;
    if (!nxobjset::ByBase() && GetTransaction() != nullptr &&
        object->GetTransaction() != GetTransaction()) {
      return ERR_NX_TRANSACTION_DIFFERENT;
    }
    if (!(element->GetRef().oid == object->GetObjId())) return ERR_NX_DIFFERENT_SURR;
    // The element holds no link of its own, so a Forget here would give back somebody else's.
    if (element->IsResponsible() == 0) return 0;
    // The flag is cleared under the set's locks, but the link is given back only after they are
    // left.
    element->ReleaseResponsibility();
    release = object;
  }
  const int rc = release->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // A warning from Forget is reported as 0.
  return rc < 0 ? rc : 0;
}

