// References and reference collections: the pure reference forms, the
// elements and their public handles, and the list operations (binding,
// adding, seeking, deleting, walking) of a reference collection.
#include <new>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxobjspy.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrefcoll.h"

namespace {

// Each list slot holds one raw _NxReference pointer, not the element itself. GetElement and Delete
// cast the slot address to _NxReference** and depend on this size.
constexpr u16 kPointerSize = 8;
// The read-ahead an extent refuses (ERR_NX_ILLEGAL_PARAMETER) and the
// view of the object space refuses as a changing call (ERR_NX_ILLEGAL_USE):
// the probe that tells the two apart.
constexpr u16 kReadAheadProbe = 65535;

// Callers end with this in places that have no value to return, so the assertion must not come
// back.
[[noreturn]] void InvalidState() { NIXO_assert("Invalid state.", __FILE__, __LINE__); }

// Without a global pNIXO the by-base behaviour applies, which turns the resource comparison off.
NxTransactionBehavior Behaviour() {
  return pNIXO != nullptr ? pNIXO->transactionBehavior : NxTransactionByBase;
}

// ERR_NX_TRANSACTION_DIFFERENT when the target's resource is another one
// than the collection's and the behaviour is not by base.
int CompareResources(NxTransactionResource* target, NxTransactionResource* resource,
                     unsigned short byBase) {
  // A target that has no resource passes like a matching one. Only a target bound to a different
  // resource is refused.
  if (byBase != 0 || target == nullptr || target == resource) return 0;
  return ERR_NX_TRANSACTION_DIFFERENT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure references.

_NxPureReference::~_NxPureReference() = default;
// The base form answers as a reference to nothing: no form matches, both pointers are null, and a
// comparison with a NxRef gives an error. Its resource comparison gives 0, so a form without its
// own override passes every resource check.
unsigned short _NxPureReference::IsNxRef() const { return 0; }
unsigned short _NxPureReference::IsNxObjectPtr() const { return 0; }
unsigned short _NxPureReference::IsNxOnDemandPtr() const { return 0; }
NxObject* _NxPureReference::GetNxObjectPtr() const { return nullptr; }
NxOnDemand* _NxPureReference::GetNxOnDemandPtr() const { return nullptr; }
const void* _NxPureReference::GetPtr() const { return nullptr; }
int _NxPureReference::Compare(const NxRef&) const { return ERR_NX_NO_REFERENCE; }
int _NxPureReference::Compare(NxTransactionResource*) const { return 0; }

int _NxRefReference::GetNxRef(NxRef& ref) const {
  ref = ref_;
  return 0;
}

// 0 means equal and 1 means different, as in a three-way compare. Callers must test for 0 and not
// treat the result as a truth value.
int _NxRefReference::Compare(const NxRef& ref) const { return ref_ == ref ? 0 : 1; }

int _NxObjectPtrReference::GetNxRef(NxRef& ref) const {
  if (object_ == nullptr) return ERR_NX_NO_REFERENCE;
  object_->GetRef(ref);
  return 0;
}

// Three outcomes: 0 for the same target, 1 for another one, and ERR_NX_NO_REFERENCE when no object
// is held. The object's NxRef is fetched anew at each call.
int _NxObjectPtrReference::Compare(const NxRef& ref) const {
  NxRef own;
  if (GetNxRef(own) != 0) return ERR_NX_NO_REFERENCE;
  return own == ref ? 0 : 1;
}

int _NxObjectPtrReference::Compare(NxTransactionResource* resource) const {
  return object_ != nullptr ? CompareResources(object_->GetTransactionResource(), resource, byBase_)
                            : 0;
}

int _NxOnDemandPtrReference::GetNxRef(NxRef& ref) const {
  if (ref_ == nullptr) return ERR_NX_NO_REFERENCE;
  ref = ref_->GetRef();
  return 0;
}

// A null pointer counts as a different target and gives 1, whereas the object form answers
// ERR_NX_NO_REFERENCE in that case.
int _NxOnDemandPtrReference::Compare(const NxRef& ref) const {
  return ref_ != nullptr && ref_->GetRef() == ref ? 0 : 1;
}

int _NxOnDemandPtrReference::Compare(NxTransactionResource* resource) const {
  return ref_ != nullptr ? CompareResources(ref_->GetTargetResource(), resource, byBase_) : 0;
}

// ---------------------------------------------------------------------------
// Elements and the public reference.

_NxExecutableReferenceData::~_NxExecutableReferenceData() = default;

// With an address, only the destructor runs there and the memory stays with its owner, as
// placement storage needs. With null, the object itself is deleted, so it must have come from new.
void _NxExecutableReferenceData::CallDestructor(void* where) {
  if (where != nullptr) {
    static_cast<_NxExecutableReferenceData*>(where)->~_NxExecutableReferenceData();
  } else {
    delete this;
  }
}

int _NxExecutableReferenceData::GetData(u16, void*& out) {
  out = nullptr;
  return ERR_NX_ILLEGAL_USE;
}

// Element and public handle own each other, and whichever is destroyed first takes the other
// along. The back pointer has to be cleared before the delete, or the handle's destructor would
// delete this element a second time.
_NxReference::~_NxReference() {
  if (api_ != nullptr) {
    api_->ClearInternalObj();
    delete api_;
  }
  delete pure_;
}

// The handle is built on first request and then reused, so repeated calls give the same pointer.
// It stays owned by the element. Null means memory ran out, and a later call tries again.
NxReference* _NxReference::GetAPIObj() {
  if (api_ == nullptr) api_ = new (std::nothrow) NxReference(this);
  return api_;
}

_NxExecutableReference::~_NxExecutableReference() { SetData(nullptr); }

// Negative codes are errors and outrank positive warnings; among warnings the first one is kept.
// The codes 5, 7, -3, -4 in that order leave 5, 5, -3, -3.
void _NxExecutableReference::SetErrCode(int code) {
  if (errCode_ < 0) return;  // the first error stays
  if (code < 0 || errCode_ == 0) errCode_ = code;
}

// Makes the element ready for another run. The attached data is destroyed, while the context
// pointer is merely dropped and not freed here.
void _NxExecutableReference::ReInit() {
  errCode_ = 0;
  preErrCode_ = 0;
  context_ = nullptr;
  SetData(nullptr);
}

// The element owns its data: the old block is destroyed when another pointer or null comes in.
// Setting the same pointer again must not destroy it, hence the second test.
void _NxExecutableReference::SetData(_NxExecutableReferenceData* data) {
  if (data_ != nullptr && data_ != data) data_->CallDestructor(nullptr);
  data_ = data;
}

int _NxExecutableReference::Apply(NxOperation*) { return ERR_NX_NOT_IMPL; }

NxReference::NxReference(_NxReference* internal) : internal_(internal) {}

NxReference::~NxReference() {
  if (internal_ == nullptr) return;
  // Unlinks this handle first, so that the element's destructor finds no handle and does not
  // delete this object again.
  internal_->ClearAPIObj();
  delete internal_;
}

namespace {
const _NxPureReference* TargetOf(const _NxReference* internal) {
  return internal != nullptr ? internal->GetPureReference() : nullptr;
}
}  // namespace

unsigned short NxReference::IsNxRef() const {
  const _NxPureReference* t = TargetOf(internal_);
  return t != nullptr ? t->IsNxRef() : 0;
}
unsigned short NxReference::IsNxObjectPtr() const {
  const _NxPureReference* t = TargetOf(internal_);
  return t != nullptr ? t->IsNxObjectPtr() : 0;
}
unsigned short NxReference::IsNxOnDemandPtr() const {
  const _NxPureReference* t = TargetOf(internal_);
  return t != nullptr ? t->IsNxOnDemandPtr() : 0;
}
int NxReference::GetNxRef(NxRef& ref) const {
  const _NxPureReference* t = TargetOf(internal_);
  // ERR_NX_MEMORY stands for a handle without an element or target. The other getters have no
  // error channel and answer 0 or null then.
  return t != nullptr ? t->GetNxRef(ref) : ERR_NX_MEMORY;
}
NxObject* NxReference::GetNxObjectPtr() const {
  const _NxPureReference* t = TargetOf(internal_);
  return t != nullptr ? t->GetNxObjectPtr() : nullptr;
}
NxOnDemand* NxReference::GetNxOnDemandPtr() const {
  const _NxPureReference* t = TargetOf(internal_);
  return t != nullptr ? t->GetNxOnDemandPtr() : nullptr;
}

// ---------------------------------------------------------------------------
// The reference collection.

_NxReferenceCollectionWalker::~_NxReferenceCollectionWalker() = default;
_NxExecutableCollectionWalker::~_NxExecutableCollectionWalker() = default;

// A constructor cannot return a code, so a failed binding is kept in ctrErr_, and Add, Delete and
// Apply return it before they touch the list. transaction_ and resource_ are set only once all
// checks have passed.
_NxReferenceCollection::_NxReferenceCollection(NxBase* base, NxTransaction* transaction)
    : NxLList(kPointerSize, 0, nullptr), base_(base) {
  const NxTransactionBehavior behaviour = Behaviour();
  byBase_ = behaviour == NxTransactionByBase ? 1 : 0;
  const bool byObject = behaviour == NxTransactionByObject;
  // An explicit transaction must be given exactly when the behaviour is by object. Passing one by
  // base or by thread is as wrong as leaving it out by object.
  if ((transaction != nullptr) != byObject) {
    ctrErr_ = ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
    return;
  }
  const bool hasCurrent = pNIXO != nullptr && pNIXO->CurrentTransaction() != nullptr;
  // On a served base the thread's current transaction is the client's,
  // made current by the server for the request it serves.
  const bool served = base != nullptr && base->GetCommMode() == NxCM_SERVER;
  // Outside a server, a current transaction must exist exactly when the behaviour is by thread.
  // For example, by base with a current transaction on the thread is refused, and so is by thread
  // without one.
  if (!served && hasCurrent != (behaviour == NxTransactionByThread)) {
    ctrErr_ = ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
    return;
  }
  NxTransaction* t = transaction;
  // By base and by thread no transaction was passed, so the base names the one in force. With a
  // null base there is none, and the binding ends in ERR_NX_TRANSACTION_NO_RESOURCE.
  if (t == nullptr && base != nullptr) t = base->CurrentTransaction();
  NxTransactionResource* resource = t != nullptr && base != nullptr ? t->GetResource(base) : nullptr;
  if (resource == nullptr) {
    ctrErr_ = ERR_NX_TRANSACTION_NO_RESOURCE;
    return;
  }
  transaction_ = t;
  resource_ = resource;
}

_NxReferenceCollection::~_NxReferenceCollection() { DestroyElements(); }

// The pure reference belongs to the element once that is built; until then it must be freed here.
// A null result covers both allocations, and InsertElement turns it into ERR_NX_MEMORY.
_NxReference* _NxReferenceCollection::NewElement(NxObject* object) {
  auto* pure = new (std::nothrow) _NxObjectPtrReference(object, byBase_);
  if (pure == nullptr) return nullptr;
  auto* element = new (std::nothrow) _NxReference(pure);
  if (element == nullptr) delete pure;
  return element;
}

_NxReference* _NxReferenceCollection::NewElement(NxOnDemand* ref) {
  auto* pure = new (std::nothrow) _NxOnDemandPtrReference(ref, byBase_);
  if (pure == nullptr) return nullptr;
  auto* element = new (std::nothrow) _NxReference(pure);
  if (element == nullptr) delete pure;
  return element;
}

_NxReference* _NxReferenceCollection::NewElement(const NxRef& ref) {
  auto* pure = new (std::nothrow) _NxRefReference(ref);
  if (pure == nullptr) return nullptr;
  auto* element = new (std::nothrow) _NxReference(pure);
  if (element == nullptr) delete pure;
  return element;
}

// The const_cast is needed to call PtrElement from a const method; nothing is changed through it.
// Null means either a position outside the list or a slot emptied by a Delete without compacting.
_NxReference* _NxReferenceCollection::GetElement(u32 position) const {
  auto* self = const_cast<_NxReferenceCollection*>(this);
  void* slot = self->PtrElement(position);
  return slot != nullptr ? *static_cast<_NxReference**>(slot) : nullptr;
}

// Takes ownership of the element in every case, so callers need no cleanup. It goes in at the
// current count, that is at the end, and `added` is written only on success.
int _NxReferenceCollection::InsertElement(_NxReference* element, _NxReference** added) {
  if (element == nullptr) return ERR_NX_MEMORY;
  const int rc = NxLList::Insert(GetCount(), &element);
  if (rc < 0) {
    delete element;  // the list is unchanged
    return rc;
  }
  if (added != nullptr) *added = element;
  return 0;
}

// A plain NxRef carries no object whose resource could be compared, so unlike the two pointer
// overloads this one makes no such check.
int _NxReferenceCollection::Add(const NxRef& ref, _NxReference** added) {
  if (ctrErr_ != 0) return ctrErr_;
  return InsertElement(NewElement(ref), added);
}

int _NxReferenceCollection::Add(NxObject* object, _NxReference** added) {
  if (ctrErr_ != 0) return ctrErr_;
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Checked before the element is built, so a refused object leaves the list as it was. Nothing
  // looks for duplicates: adding the same object twice gives two elements.
  const int rc =
      CompareResources(object->GetTransactionResource(), GetTransactionResource(), byBase_);
  if (rc != 0) return rc;
  return InsertElement(NewElement(object), added);
}

int _NxReferenceCollection::Add(NxOnDemand* ref, _NxReference** added) {
  if (ctrErr_ != 0) return ctrErr_;
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = CompareResources(ref->GetTargetResource(), GetTransactionResource(), byBase_);
  if (rc != 0) return rc;
  return InsertElement(NewElement(ref), added);
}

// Rebuilds the element in the source's own form through the matching Add, so the resource check of
// this collection applies again. The new element shares the pointer but not the source's pure
// reference.
int _NxReferenceCollection::AddLike(const _NxReference& source) {
  const _NxPureReference* pure = source.GetPureReference();
  if (pure == nullptr) InvalidState();
  if (pure->IsNxRef() != 0) {
    NxRef ref;
    (void)pure->GetNxRef(ref);  // a reference by value always answers
    return Add(ref);
  }
  if (pure->IsNxObjectPtr() != 0) return Add(pure->GetNxObjectPtr());
  if (pure->IsNxOnDemandPtr() != 0) return Add(pure->GetNxOnDemandPtr());
  InvalidState();
}

int _NxReferenceCollection::AddElementsOf(const _NxReferenceCollection& other) {
  if (ctrErr_ != 0) return ctrErr_;
  // The count is taken once. When a collection is added to itself, the loop covers just the
  // original elements and ends, rather than chasing the growing list.
  const u32 n = other.GetCount();
  if (n == 0) return WRN_NX_EMPTY_COLLECTION;
  int rc = SizeSet(GetCount() + n);
  if (rc < 0) return rc;
  for (u32 i = 0; i < n; ++i) {
    rc = AddLike(*other.GetElement(i));
    // Elements added before the failure remain in the collection; there is no rollback.
    if (rc < 0) return rc;
  }
  return 0;
}

int _NxReferenceCollection::AddElementsOf(NxObjectSet& set) {
  if (ctrErr_ != 0) return ctrErr_;
  int rc = 0;
  if (set.GetSetType() == NxALLSET) {
    int countErr = 0;
    const u32 count = set.GetNum(&countErr);
    // The count serves only to size the list ahead. If it fails or is 0xFFFFFFFF, the list is not
    // sized here and the elements are still collected.
    if (countErr == 0 && count != 0xFFFFFFFFu) {
      rc = SizeSet(GetCount() + count);
      if (rc < 0) return rc;
    }
    rc = set.SetReadAhead(kReadAheadProbe);
    if (rc == ERR_NX_ILLEGAL_USE) {
      auto* spy = dynamic_cast<NxObjectSpy*>(&set);
      return spy != nullptr ? spy->AddAll(this) : ERR_NX_INTERNAL_ERROR;
    }
    // Any other answer, success included, means the set is neither of the two known kinds.
    if (rc != ERR_NX_ILLEGAL_PARAMETER) return ERR_NX_INTERNAL_ERROR;
    // The extent: walked by reference, nothing locked or loaded.
    NxOnDemand walker;
    rc = set.Get(walker, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    while (rc >= 0) {
      rc = Add(walker.GetRef());
      if (rc < 0) return rc;
      rc = set.Get(walker, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    }
    // Running past the last object gives ERR_NX_RANGE, which is the normal end of the walk and so
    // becomes 0. Other errors are passed on.
    return rc == ERR_NX_RANGE ? 0 : rc;
  }
  // The access method decides what a slot holds: with NxDIRECT the slot is the NxOnDemand itself,
  // otherwise it contains a pointer to the object and needs one more dereference. Mixing them up
  // would read the wrong type.
  const bool direct = set.GetAccessMethod() == static_cast<u32>(NxDIRECT);
  const u32 n = set.GetNum(nullptr);
  for (u32 i = 0; i < n && rc >= 0; ++i) {
    void* slot = set.ptrGet(i);
    if (slot == nullptr) break;
    rc = direct ? Add(static_cast<NxOnDemand*>(slot)) : Add(*static_cast<NxObject**>(slot));
  }
  return rc < 0 ? rc : 0;
}

// Finds only elements held by value. An object held by pointer is not matched, even if its NxRef
// is equal. The first match wins, emptied slots are skipped, and `position` is untouched on
// ERR_NX_RANGE.
int _NxReferenceCollection::Seek(const NxRef& ref, u32& position) const {
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) {
    const _NxReference* e = GetElement(i);
    const _NxPureReference* pure = e != nullptr ? e->GetPureReference() : nullptr;
    if (pure != nullptr && pure->IsNxRef() != 0 && pure->Compare(ref) == 0) {
      position = i;
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

int _NxReferenceCollection::Seek(const void* pointer, u32& position) const {
  // By-value elements can answer a null GetPtr, so a null argument would match one of them by
  // accident.
  if (pointer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) {
    const _NxReference* e = GetElement(i);
    const _NxPureReference* pure = e != nullptr ? e->GetPureReference() : nullptr;
    if (pure != nullptr && pure->GetPtr() == pointer) {
      position = i;
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

// Without compacting, the slot stays behind as null and later positions do not move: deleting 1
// from a, b, c leaves a, null, c. With compacting the slot goes too, and c moves to position 1.
int _NxReferenceCollection::Delete(u32 position, unsigned short compact) {
  if (ctrErr_ != 0) return ctrErr_;
  void* slot = PtrElement(position);
  if (slot == nullptr) return ERR_NX_RANGE;
  auto*& element = *static_cast<_NxReference**>(slot);
  delete element;
  element = nullptr;
  if (compact == 0) return 0;
  return NxLList::Delete(position, 0);
}

int _NxReferenceCollection::Delete(u32 position, int) {
  // The cast selects the unsigned short overload. A plain 1 is an int and would call this method
  // again without end.
  return Delete(position, static_cast<unsigned short>(1));
}

int _NxReferenceCollection::Delete(const NxRef& ref) {
  if (ctrErr_ != 0) return ctrErr_;
  u32 position = 0;
  // Only the first match is removed; further duplicates stay for another call.
  const int rc = Seek(ref, position);
  return rc < 0 ? rc : Delete(position, static_cast<unsigned short>(1));
}

int _NxReferenceCollection::Delete(NxObject* object) {
  if (ctrErr_ != 0) return ctrErr_;
  u32 position = 0;
  const int rc = Seek(static_cast<const void*>(object), position);
  return rc < 0 ? rc : Delete(position, static_cast<unsigned short>(1));
}

int _NxReferenceCollection::Delete(NxOnDemand* ref) {
  if (ctrErr_ != 0) return ctrErr_;
  u32 position = 0;
  const int rc = Seek(static_cast<const void*>(ref), position);
  return rc < 0 ? rc : Delete(position, static_cast<unsigned short>(1));
}

void _NxReferenceCollection::DestroyElements() {
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) delete GetElement(i);
  (void)NxLList::Clear();  // frees the memory file; cannot fail
}

int _NxReferenceCollection::DeleteAllElements() {
  if (ctrErr_ != 0) return ctrErr_;
  DestroyElements();
  return 0;
}

void _NxReferenceCollection::Compact() {
  // Runs from the end so that a removal shifts only slots already visited. For a, null, null, b it
  // drops 2, then 1, and leaves a, b.
  for (u32 i = GetCount(); i-- > 0;) {
    if (GetElement(i) == nullptr) (void)NxLList::Delete(i, 0);
  }
}

namespace {
// The position of the first live element that names the same target as
// `source`, in the source's own form.
int SeekLike(const _NxReferenceCollection& self, const _NxReference& source, u32& position) {
  const _NxPureReference* pure = source.GetPureReference();
  if (pure == nullptr) InvalidState();
  if (pure->IsNxRef() != 0) {
    NxRef ref;
    (void)pure->GetNxRef(ref);
    return self.Seek(ref, position);
  }
  if (pure->IsNxObjectPtr() != 0 || pure->IsNxOnDemandPtr() != 0) {
    return self.Seek(pure->GetPtr(), position);
  }
  InvalidState();
}
}  // namespace

// Each element of the other collection removes one match here: a, b, a minus a, a leaves b. A
// target not found stops the loop with ERR_NX_RANGE, and the removals already made stand.
int _NxReferenceCollection::DeleteElementsOf(const _NxReferenceCollection& other) {
  if (ctrErr_ != 0) return ctrErr_;
  const u32 n = other.GetCount();
  if (n == 0) return WRN_NX_EMPTY_COLLECTION;
  int rc = 0;
  for (u32 i = 0; i < n && rc >= 0; ++i) {
    u32 position = 0;
    rc = SeekLike(*this, *other.GetElement(i), position);
    // Slots are only emptied inside the loop. If the other collection is this one, positions must
    // hold still, or the index would skip elements as they move up.
    if (rc >= 0) rc = Delete(position, static_cast<unsigned short>(0));
  }
  Compact();  // also after a failed removal
  return rc < 0 ? rc : 0;
}

int _NxReferenceCollection::DeleteElementsOf(NxObjectSet& set) {
  if (ctrErr_ != 0) return ctrErr_;
  if (set.GetSetType() == NxALLSET) return ERR_NX_ILLEGAL_PARAMETER;
  const bool direct = set.GetAccessMethod() == static_cast<u32>(NxDIRECT);
  const u32 n = set.GetNum(nullptr);
  for (u32 i = 0; i < n; ++i) {
    void* slot = set.ptrGet(i);
    if (slot == nullptr) break;
    // Matching is by pointer, so an element added by value is not found. Each removal compacts at
    // once, and the first miss ends the call with earlier removals kept.
    const int rc = direct ? Delete(static_cast<NxOnDemand*>(slot))
                          : Delete(*static_cast<NxObject**>(slot));
    if (rc < 0) return rc;
  }
  return 0;
}

int _NxReferenceCollection::Apply(_NxReferenceCollectionWalker* walker) {
  if (ctrErr_ != 0) return ctrErr_;
  // Tested before the walker, so an empty collection gives the warning even with a null walker.
  if (GetCount() == 0) return WRN_NX_EMPTY_COLLECTION;
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Signed and wide, so that a step back from 0 gives -1 and ends the loop instead of wrapping to
  // a huge position.
  i64 position = 0;
  while (position >= 0 && position < static_cast<i64>(GetCount())) {
    const u32 at = static_cast<u32>(position);
    // The walker steers: 1 goes on, -1 goes back, 0 cancels. Answers 1, -1, -1 visit 0, 1, 0 and
    // then leave at the front with result 0. The count is read again each round, so the walker may
    // change the list's length.
    const int step = walker->Walk(*this, at, *GetElement(at));
    if (step == 0) return ERR_NX_WALKER_CANCEL;
    if (step != 1 && step != -1) InvalidState();
    position += step;
  }
  return 0;
}

int _NxReferenceCollection::CheckTransResources() const {
  if (ctrErr_ != 0) return ctrErr_;
  NxTransactionResource* resource = GetTransactionResource();
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) {
    const _NxPureReference* pure = TargetOf(GetElement(i));
    // An emptied slot has no target and fails the check, so compact the list before calling this.
    if (pure == nullptr) return ERR_NX_NO_REFERENCE;
    const int rc = pure->Compare(resource);
    if (rc != 0) return rc;
  }
  return 0;
}

int _NxReferenceCollection::GetDatabaseShell(NxDatabaseShell*& shell) const {
  // Cleared first, so a caller never keeps an old shell after an error. ERR_NX_NOT_OPENED means
  // there is no admin, ERR_NX_NOT_IMPL an admin that has no shell to give.
  shell = nullptr;
  if (ctrErr_ != 0) return ctrErr_;
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  shell = admin->GetDatabaseShell();
  return shell != nullptr ? 0 : ERR_NX_NOT_IMPL;
}
