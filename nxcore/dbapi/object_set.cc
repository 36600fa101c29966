// Object sets: binding, defaults, positioned access to object elements,
// the adding and removing operations with the set's locks and watches
// kept on its members, find and sort, and the process-wide remember
// switch. The whole-set locks and the member walks are in
// object_set_locks.cc.
#include "inc/nxobjset.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxcollectlist.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/dbapi/object_set_util.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nx_lock_watch_args.h"

using nxobjset::ObjectAt;
using nxobjset::RefAt;
using nxobjset::SetLocks;

std::atomic<int> NxObjectSet::do_remember_offset{0};

// Relaxed order is enough because the number stands alone: no other data is published through it,
// so a thread that reads it a moment late merely uses the earlier value.
void NxObjectSet::AlwaysRememberObjects() {
  do_remember_offset.store(kAlwaysRememberOffset, std::memory_order_relaxed);
}

// A replaced default lock or watch, kept until the set goes.
struct NxObjectSet::Retired {
  // Held untyped so that one list can serve both kinds. The destructor casts it back according to
  // isLock, because deleting a void pointer would not run the right destructor.
  void* spec;
  bool isLock;
  Retired* next;
};

namespace nxobjset {

// For sets whose slots hold object pointers. Null can mean no set, no slot at that index or an
// empty element, and a caller cannot tell these apart. Used on a set of direct elements it would
// read the start of an NxOnDemand as a pointer; RefAt is for those.
NxObject* ObjectAt(const NxSet* rep, u32 index) {
  void* slot = rep != nullptr ? rep->Element(index) : nullptr;
  return slot != nullptr ? *static_cast<NxObject**>(slot) : nullptr;
}

// For NxDIRECT sets, where the slot is itself the NxOnDemand, so its address is the answer. It
// points into the set's element storage and is of no use once the element is removed.
NxOnDemand* RefAt(const NxSet* rep, u32 index) {
  return rep != nullptr ? static_cast<NxOnDemand*>(rep->Element(index)) : nullptr;
}

// A missing root counts as by base, which turns off the checks for different transactions in
// BindForObject, CheckResources and Find.
bool ByBase() { return pNIXO == nullptr || pNIXO->transactionBehavior == NxTransactionByBase; }

// The mask bits that stand for this one lock. GetMaxLock and ApplyStat clear them from a working
// copy of lockMask to move on to the next lock; 0 tells them to stop.
u32 LockBits(const NxLockSpec& lock) {
  u32 bits = 0;
  (void)lock.Encode(bits);  // a decoded lock always encodes
  return bits;
}

}  // namespace nxobjset

// ---- Construction ------------------------------------------------------------

namespace {

// The representation of an object set with its element list in the same
// allocation: one allocation instead of two for every object set made (a
// dictionary's open makes some two hundred for the descriptions of its
// own classes alone). The list outlives the set part's use of it: the
// destructor empties the set and takes the list back first.
template <class Set>
class WithOwnList final : public Set {
 public:
  // The base part is constructed before own_, so Set's constructor gets the address of a list that
  // does not exist yet: it may keep the pointer but must not use the list. A negative expected
  // count becomes 0 for the list, while Set receives it unchanged.
  WithOwnList(u16 elementSize, u32 method, NxBase* base, int expected)
      : Set(&own_, method, base, expected),
        own_(elementSize, expected > 0 ? static_cast<u32>(expected) : 0, nullptr) {}
  // A copied base part would still point at the list inside the other set, so copying is ruled
  // out.
  WithOwnList(const WithOwnList&) = delete;
  WithOwnList& operator=(const WithOwnList&) = delete;
  ~WithOwnList() override {
    (void)this->Clear();  // the elements' destructors, as the set part would run them
    // own_ is destroyed after this body but before Set's destructor runs. The pointer must be gone
    // by then, or the base part would reach for a dead list that was never a separate allocation.
    this->list_ = nullptr;
  }

 private:
  NxLList own_;
};

}  // namespace

NxObjectSet::NxObjectSet(NxAccessMethod method, NxSetType type, NxBase* base, int expectedNum,
                         NxTransaction* transaction)
    : base_(base) {
  // Reference elements hold a whole NxOnDemand.
  const u16 size = method == NxDIRECT ? static_cast<u16>(sizeof(NxOnDemand))
                                      : static_cast<u16>(sizeof(NxObject*));
  // A constructor cannot answer an error, so for an unknown type or a failed allocation the set
  // simply has no representation. That is why the methods below test Rep first; Append, Seek and
  // Delete, for example, then answer ERR_NX_ILLEGAL_USE.
  switch (type) {
    case NxCSET:
      Rep = new (std::nothrow) WithOwnList<NxCSet>(size, method, base, expectedNum);
      break;
    case NxLSET:
      Rep = new (std::nothrow) WithOwnList<NxLSet>(size, method, base, expectedNum);
      break;
    case NxHSET:
      Rep = new (std::nothrow) WithOwnList<NxHSet>(size, method, base, expectedNum);
      break;
    default:
      break;
  }
  // A dictionary's sets take part in no transaction.
  if (base != nullptr && base->cast2NxClassDict() == nullptr) {
    binding = transaction != nullptr ? transaction->GetResource(base)
                                     : base->CurrentTransactionResource();
  }
}

// The order matters: Clear still needs the representation, the binding and the masks, so it runs
// before anything is freed. The defaults follow, then the replaced ones, then the derived list and
// the representation, and the watch callback goes last.
NxObjectSet::~NxObjectSet() {
  // The object-set part releases its elements; derived sets that own or
  // merely borrow their elements have emptied the set already.
  if (Rep != nullptr && Rep->GetNum() > 0) (void)NxObjectSet::Clear();
  delete defaultLockSpec.exchange(nullptr);
  delete defaultWatchSpec.exchange(nullptr);
  // The successor is read before the node is deleted, since the link lives in the node.
  while (retired_ != nullptr) {
    Retired* next = retired_->next;
    if (retired_->isLock) {
      delete static_cast<NxLockSpec*>(retired_->spec);
    } else {
      delete static_cast<NxWatchSpec*>(retired_->spec);
    }
    delete retired_;
    retired_ = next;
  }
  delete derivedList;
  delete Rep;
  // BeginCriticalSection and EndCriticalSection choose their section by this pointer. With it
  // null, a section entered from here on is section_ and not one of the deleted representation.
  Rep = nullptr;
  // No watch registration may go on pointing at the set: the callback's
  // destructor takes back whatever is left.
  if (watchMask != 0) ForceForgetCallback();
}

// The binding decides when it has a base. base_ serves sets without a transaction resource, such
// as those of a dictionary, which the constructor leaves unbound.
NxBase* NxObjectSet::GetBase() const {
  NxBase* bound = binding.GetBase();
  return bound != nullptr ? bound : base_;
}

// Begin and End each look at Rep anew, so Rep must not change while the section is held; otherwise
// one section would be entered and another left.
void NxObjectSet::BeginCriticalSection() const {
  if (Rep != nullptr) {
    Rep->BeginCriticalSection();
  } else {
    section_.BeginCriticalSection();
  }
}

void NxObjectSet::EndCriticalSection() const {
  if (Rep != nullptr) {
    Rep->EndCriticalSection();
  } else {
    section_.EndCriticalSection();
  }
}

// ---- Binding ---------------------------------------------------------------------

int NxObjectSet::Assign(NxBase* base, NxTransaction* transaction) {
  // A null transaction fits when the root runs by base without a current transaction, or by thread
  // with one. By object a transaction must be named, so Assign(base, nullptr) then answers
  // ERR_NX_TRANSACTION_WRONG_BEHAVIOUR. Dictionary sets are exempt.
  if (!nxdbapi::FitsBehaviour(transaction) && !IsDictionarySet()) {
    return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  }
  NxTransactionResource* resource = nullptr;
  if (transaction == nullptr) {
    if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    resource = base->CurrentTransactionResource();
  } else {
    // A transaction without a base gives no resource and ends as ERR_NX_TRANSACTION_NO_RESOURCE,
    // whereas a missing base without a transaction is an illegal parameter.
    resource = base != nullptr ? transaction->GetResource(base) : nullptr;
  }
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  return _Assign(resource);
}

// Moves the set to another resource without touching its elements. Binding, base and cached
// handles change together under the section, so that GetMetaTypeHandle, which takes the same
// section, cannot resolve against a half-changed set.
int NxObjectSet::_Assign(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Section section(this);
  binding = resource;
  base_ = resource->GetBase();
  // The cached handles came from the previous base's dictionary. Null, unlike the failure
  // sentinel, makes the next request resolve them again, so a look-up that failed before gets
  // another try with the new base.
  setTypeHandle = nullptr;
  descTypeHandle = nullptr;
  if (Rep != nullptr) (void)Rep->Assign(base_);  // a value set takes any base
  return 0;
}

bool NxObjectSet::IsDictionarySet() const {
  // Class number 0 is the plain set's "no class", not a dictionary class.
  const u16 number = GetClassIdentifier().GetLocalClassId().classNumber;
  return number != 0 && NxClassDict::IsMetaClassId(number) != 0;
}

// Called before an object joins. A set without a resource takes over that of the first bound
// object; after that, an object of another resource is refused unless the root runs by base. An
// object without a resource passes. The adding methods call this before they take SetLocks,
// because _Assign can change the base those locks are taken for.
int NxObjectSet::BindForObject(NxObject* object) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  // The dictionary's own sets take part in no transaction.
  if (IsDictionarySet()) return 0;
  NxTransactionResource* own = GetTransactionResource();
  NxTransactionResource* theirs = object->GetTransactionResource();
  if (own != nullptr && theirs != nullptr && own != theirs && !nxobjset::ByBase()) {
    return ERR_NX_TRANSACTION_DIFFERENT;
  }
  if (own == nullptr && theirs != nullptr) return _Assign(theirs);
  return 0;
}

// ---- Defaults ----------------------------------------------------------------------

void NxObjectSet::Retire(void* spec, bool isLock) {
  // REQUIRES: the set's section, since the list is relinked without atomics. The getters load a
  // default without that section and hand out the bare pointer, so a replaced one may still be in
  // use and cannot be deleted here.
  if (spec == nullptr) return;
  Retired* node = new (std::nothrow) Retired{spec, isLock, retired_};
  if (node == nullptr) return;  // kept alive without record: a leak beats a dangling default
  retired_ = node;
}

// The copy is made before the section is entered, so a failed allocation leaves the old default in
// place. When no lock is given, copy stays null and the exchange removes the set's own default;
// EvalLock then falls back to the transaction resource.
int NxObjectSet::SetDefaultLock(const NxLockSpec* lock) {
  NxLockSpec* copy = nullptr;
  if (nxspec::Given(lock)) {
    copy = new (std::nothrow) NxLockSpec(*lock);
    if (copy == nullptr) return ERR_NX_MEMORY;
  }
  Section section(this);
  Retire(defaultLockSpec.exchange(copy), true);
  return 0;
}

// Works as SetDefaultLock does: a null argument and NxNIL_WATCHSPEC both remove the set's own
// default, after which the base's or the resource's applies.
int NxObjectSet::SetDefaultWatch(const NxWatchSpec* watch) {
  NxWatchSpec* copy = nullptr;
  if (watch != nullptr && watch != NxNIL_WATCHSPEC) {
    copy = new (std::nothrow) NxWatchSpec(*watch);
    if (copy == nullptr) return ERR_NX_MEMORY;
    // The default is handed out without its database part.
    copy->originid.D = 0;
  }
  Section section(this);
  Retire(defaultWatchSpec.exchange(copy), false);
  return 0;
}

const NxLockSpec* NxObjectSet::GetDefaultLock() const {
  // Acquire pairs with the exchange in SetDefaultLock, so a reader that sees the new pointer also
  // sees the finished copy behind it.
  const NxLockSpec* own = defaultLockSpec.load(std::memory_order_acquire);
  if (own != nullptr) return own;
  // The fallback here is the base's default, while EvalLock asks the transaction resource; the two
  // can therefore give different answers for a set without its own default.
  NxBase* base = GetBase();
  return base != nullptr ? base->GetDefaultLock() : nullptr;
}

const NxWatchSpec* NxObjectSet::GetDefaultWatch() const {
  const NxWatchSpec* own = defaultWatchSpec.load(std::memory_order_acquire);
  if (own != nullptr) return own;
  NxBase* base = GetBase();
  return base != nullptr ? base->GetDefaultWatch() : nullptr;
}

// Turns a lock argument into the lock to use. A null argument asks for the set's default and then
// the resource's; NxNIL_LOCKSPEC asks for none. In the answer null means none, the reverse of its
// meaning as an argument, which is why callers pass the answer on through nxspec::OrNil.
const NxLockSpec* NxObjectSet::EvalLock(const NxLockSpec* lock) const {
  if (lock == NxNIL_LOCKSPEC) return nullptr;
  if (lock == nullptr) lock = defaultLockSpec.load(std::memory_order_acquire);
  if (lock == nullptr) {
    NxTransactionResource* resource = GetTransactionResource();
    return resource != nullptr ? resource->EvalLock(nullptr) : nullptr;
  }
  // A default whose mode is NxLK_NONE ends here as no lock. It thus shields the set from the
  // resource's default, which is asked just when the set has none of its own.
  return lock->mode == NxLK_NONE ? nullptr : lock;
}

// The same order as EvalLock: explicit none, argument, set default, resource. A set default with
// mode NxWATCH_NONE likewise keeps the resource's watch from applying.
const NxWatchSpec* NxObjectSet::EvalWatch(const NxWatchSpec* watch) const {
  if (watch == NxNIL_WATCHSPEC) return nullptr;
  if (watch == nullptr) watch = defaultWatchSpec.load(std::memory_order_acquire);
  if (watch == nullptr) {
    NxTransactionResource* resource = GetTransactionResource();
    return resource != nullptr ? resource->EvalWatch(nullptr) : nullptr;
  }
  return watch->mode == NxWATCH_NONE ? nullptr : watch;
}

NxLockSpec& NxObjectSet::GetMaxLock(NxLockSpec& out) const {
  out = NxLockSpec();
  // Works on a copy of lockMask and peels off one lock a round. With mask 0b0110, if Decode picks
  // the lock coded 0b0010, the mask becomes 0b0100 and the next round takes the other.
  u32 mask = lockMask;
  while (mask != 0) {
    NxLockSpec one;
    one.Decode(mask);
    const u32 bits = nxobjset::LockBits(one);
    // Without bits to clear, the mask would stay the same and the loop would not end.
    if (bits == 0) break;
    // The second test accepts a decoded lock while out still holds NxLK_NONE, however that mode
    // compares with the others.
    if (one.mode > out.mode || out.mode == NxLK_NONE) out = one;
    mask &= ~bits;
  }
  return out;
}

// ---- Meta types --------------------------------------------------------------------

const NxClassIdentifier& NxObjectSet::GetClassIdentifier() const {
  return NxInvalidClassIdentifier();
}
const NxClassIdentifier& NxObjectSet::GetDescIdentifier() const {
  return NxInvalidClassIdentifier();
}

namespace {

// A handle resolved through the set's dictionary; the sentinel of a failed
// resolution is kept so that it is not retried.
NxMetaTypeHandle* Resolved(NxMetaTypeHandle*& cached, NxBase* base, const NxClassIdentifier& id) {
  // REQUIRES: the set's section, as cached is a reference to the set's own field and is written
  // below. Anything but null counts as settled, the sentinel included, until _Assign or
  // SetMetaTypeHandles replaces it.
  if (cached != nullptr) return cached;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  NxMetaTypeHandle* handle = nullptr;
  const int rc = dict != nullptr ? dict->Get(handle, id) : ERR_NX_NO_DICTIONARY;
  // A missing dictionary is not recorded. The test also guards the call: a dictionary was found
  // through base, so base is not null here.
  if (rc < 0 && dict != nullptr) base->RecordLastError(rc);
  cached = rc < 0 || handle == nullptr ? &_NxNoMetaTypeHandle : handle;
  return cached;
}

}  // namespace

NxMetaTypeHandle* NxObjectSet::GetMetaTypeHandle() {
  Section section(this);
  return Resolved(setTypeHandle, GetBase(), GetClassIdentifier());
}

NxMetaTypeHandle* NxObjectSet::GetDescMetaTypeHandle() {
  Section section(this);
  return Resolved(descTypeHandle, GetBase(), GetDescIdentifier());
}

// Null both when the look-up failed, because MetaTypeOf turns the sentinel into null, and when the
// type found is not a set type.
NxMetaSet* NxObjectSet::GetMetaType() {
  NxMetaType* type = nxdbapi::MetaTypeOf(GetMetaTypeHandle());
  return type != nullptr ? type->cast2NxMetaSet() : nullptr;
}

NxClassId NxObjectSet::GetClassId() { return nxdbapi::ClassIdOf(GetMetaTypeHandle()); }
NxMetaType* NxObjectSet::GetDescClass() { return nxdbapi::MetaTypeOf(GetDescMetaTypeHandle()); }
NxClassId NxObjectSet::GetDescId() { return nxdbapi::ClassIdOf(GetDescMetaTypeHandle()); }

// Fills both caches in advance, so no dictionary look-up follows. Passing null for either empties
// that cache, and the next request resolves it as usual.
int NxObjectSet::SetMetaTypeHandles(NxMetaTypeHandle* setType, NxMetaTypeHandle* elementType) {
  Section section(this);
  setTypeHandle = setType;
  descTypeHandle = elementType;
  return 0;
}

void* NxObjectSet::GetAddressPoint(const NxClassIdentifier&) { return this; }

namespace {

// Whether the class is `cls` or one of the classes derived from it, walked
// through the class descriptions (each class once at most: a damaged
// description tree with a cycle ends the walk).
bool IsSameOrDerived(NxMetaClass* cls, const NxClassId& id, int depth) {
  // The depth bound is what ends a cycle: the first call has depth 0 and depth 65 answers false,
  // so a chain is compared over 65 levels at most.
  if (cls == nullptr || depth > 64) return false;
  const NxClassId& own = cls->GetDescId();
  // Versions are left out of the comparison: another version of the same class number matches.
  if (own.classNumber == id.classNumber) return true;
  for (u32 k = 0; k < cls->GetNumDerived(); ++k) {
    NxMetaClass* derived = nullptr;
    // A derived class that cannot be fetched is passed over with the classes below it, and the
    // search goes on with its siblings.
    if (cls->GetDerived(derived, static_cast<int>(k)) != 0) continue;
    if (IsSameOrDerived(derived, id, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// Checks whether an element of this class may join. Bases that are not type safe, and sets without
// a base, accept every class. Otherwise the class must be the declared element class or one
// derived from it.
int NxObjectSet::CheckType(const NxClassId& classId) {
  NxBase* base = GetBase();
  if (base == nullptr || base->BeTypeSafe() == 0) return 0;
  NxMetaType* desc = GetDescClass();
  if (desc == nullptr) return 0;  // a failed look-up lets every class pass
  NxMetaClass* element = desc->cast2NxMetaClass();
  // In a set of references the element description is the reference type, so the class to compare
  // is the one it points to. If that target is not available, element is null and the answer is
  // ERR_NX_TYPE_MISMATCH, unlike a missing description above, which passes.
  if (NxMetaOnDemand* ref = desc->cast2NxMetaOnDemand()) {
    NxMetaTypeHandle* target = ref->GetRefHandle();
    NxMetaType* pointed = target != nullptr ? target->GetClassPtr() : nullptr;
    element = pointed != nullptr ? pointed->cast2NxMetaClass() : nullptr;
  }
  return IsSameOrDerived(element, classId, 0) ? 0 : ERR_NX_TYPE_MISMATCH;
}

int NxObjectSet::CheckObjectType(NxObject* object) {
  NxBase* base = GetBase();
  // Tested here as well as in CheckType so that the object is not asked for its class id when the
  // answer would not be used. REQUIRES: object is not null.
  if (base == nullptr || base->BeTypeSafe() == 0) return 0;
  return CheckType(object->GetClassId());
}

// ---- Positions ---------------------------------------------------------------------

int NxObjectSet::Seek(int offset, NxSeekMode mode) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  return Rep->Seek(offset, mode);
}

int NxObjectSet::GetCurrentPos() const {
  if (Rep == nullptr) return ERR_NX_NOT_IMPL;
  return static_cast<int>(Rep->GetCurrentPos());
}

u32 NxObjectSet::GetNum(int* error) const {
  // A set without a representation counts as empty and not as failed, so error is 0 in that case
  // too.
  if (error != nullptr) *error = 0;
  return Rep != nullptr ? Rep->GetNum() : 0;
}

void NxObjectSet::SetExpectedNum(u32 n) {
  if (Rep != nullptr) Rep->SetExpectedNum(n);
}
u32 NxObjectSet::GetExpectedNum() const { return Rep != nullptr ? Rep->GetExpectedNum() : 0; }

u32 NxObjectSet::GetMemorySize() const { return Rep != nullptr ? Rep->GetMemorySize() : 0; }
int NxObjectSet::SetMemorySize(u32 capacity) {
  return Rep != nullptr ? Rep->SetMemorySize(capacity) : ERR_NX_ILLEGAL_USE;
}
// The raw slot: its content is an object pointer or a whole NxOnDemand, depending on the access
// method, and the caller must cast to match.
void* NxObjectSet::ptrGet(u32 index) const { return Rep != nullptr ? Rep->Element(index) : nullptr; }
u32 NxObjectSet::GetAccessMethod() const {
  return Rep != nullptr ? Rep->GetAccMethod() : static_cast<u32>(NxINDIRECT);
}
// NxALLSET stands for a missing representation here, and SortByRef refuses it.
NxSetType NxObjectSet::GetSetType() const { return Rep != nullptr ? Rep->GetSetType() : NxALLSET; }

int NxObjectSet::SetReadAhead(u16) { return ERR_NX_NOT_IMPL; }

// ---- Get and unget -------------------------------------------------------------------

int NxObjectSet::baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                         const NxWatchSpec* watch) {
  if (out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *out = nullptr;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* object = nullptr;
  {
    Section section(this);
    // Offset 0 from the current position means stay, so no Seek is made. Otherwise the move and
    // the read share one section, so that another thread using it cannot shift the position
    // between them.
    if (!(mode == NxCURRENT && offset == 0)) {
      const int rc = Rep->Seek(offset, mode);
      if (rc < 0) return rc;
    }
    const int rc = Rep->baseGet(&object);
    if (rc < 0) return rc;
  }
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  int result = 0;
  // Lock and watch come before Remember: if they fail, no link has been taken that would have to
  // be given back. A warning from them is kept and becomes the result.
  if (l != nullptr || w != nullptr) {
    result = object->_LockWatch(nxspec::OrNil(l),
                                nxspec::OrNil(w));
    if (result < 0) return result;
  }
  const int remembered = object->Remember();
  // The caller's pointer is still null here, so an error does not leave it with an object it has
  // no link to.
  if (remembered < 0) return remembered;
  *out = object;
  return result;
}

int NxObjectSet::odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                       const NxWatchSpec* watch) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* object = nullptr;
  {
    Section section(this);
    if (!(mode == NxCURRENT && offset == 0)) {
      const int rc = Rep->Seek(offset, mode);
      if (rc < 0) return rc;
    }
    const int rc = Rep->baseGet(&object);
    if (rc < 0) return rc;
  }
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  // The reference is set before the lock because the lock is requested through it. If the lock
  // then fails, out still refers to the object.
  int rc = out.SetReference(object, 0);
  if (rc < 0) return rc;
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  if (l != nullptr || w != nullptr) {
    rc = out.Lock(nxspec::OrNil(l), nxspec::OrNil(w));
  }
  return rc;
}

// The counterpart of baseGet. The arguments are evaluated again in the same way, so a caller that
// relied on the default gives back that default; if it was changed in between, the two no longer
// match.
int NxObjectSet::Unget(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (object == nullptr) return 0;
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  return object->Forget(nxspec::OrNil(l), nxspec::OrNil(w));
}

int NxObjectSet::Unget(NxOnDemand& ref, const NxLockSpec* lock, const NxWatchSpec* watch) {
  const NxLockSpec* l = EvalLock(lock);
  const NxWatchSpec* w = EvalWatch(watch);
  if (l == nullptr && w == nullptr) return ref.UnpinObject(nullptr);
  const int unlocked =
      ref.Unlock(nxspec::OrNil(l), nxspec::OrNil(w));
  // The unpin runs even when the unlock failed. For example, unlock 0 and unpin -5 give -5, unlock
  // 3 and unpin 0 give 3, and unlock -2 gives -2 whatever the unpin says.
  const int unpinned = ref.UnpinObject(nullptr);
  // The unlock's result wins, unless it was a warning and the unpin failed.
  if (unlocked == 0 || (unlocked > 0 && unpinned < 0)) return unpinned;
  return unlocked;
}

// ---- Adding and removing objects ----------------------------------------------------

template <class Member>
int NxObjectSet::ApplyStat(Member& member, bool apply) {
  // Puts the set's own locks and watches on a member (apply) or takes them off again. Member is an
  // object or a reference; both offer the four calls used here. The locks come from lockMask, the
  // watches from those registered under the set's own id.
  int result = 0;
  u32 mask = lockMask;
  while (mask != 0) {
    NxLockSpec one;
    one.Decode(mask);
    const u32 bits = nxobjset::LockBits(one);
    if (bits == 0) break;
    // NxNIL_WATCHSPEC keeps this call to the lock alone; watches are handled in the loop below.
    const int rc = apply ? member.Lock(&one, NxNIL_WATCHSPEC) : member.Unlock(&one, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    // A warning ends the lock loop but not the method: the watches are still handled, and the
    // warning is the result unless a watch fails.
    if (rc != 0) {
      result = rc;
      break;
    }
    mask &= ~bits;
  }
  NxBase* base = GetBase();
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  if (manager == nullptr) return result;
  NxRef origin;
  (void)GetID(origin);
  NxWatchSpecList list;
  if (manager->GetRegisteredWatches(origin, &list) != 0) return result;
  NxWatchSpec spec;
  for (int rc = list.GetFirst(spec); rc == 0; rc = list.GetNext(spec)) {
    const int watched = apply ? member.Watch(&spec) : member.UnsetWatch(&spec);
    if (watched < 0) return watched;
    // The first warning is kept, so one from a lock is not replaced by one from a watch.
    if (watched > 0 && result == 0) result = watched;
  }
  return result;
}

int NxObjectSet::ReStat(NxObject* object) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  return ApplyStat(*object, true);
}
int NxObjectSet::UnStat(NxObject* object) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  return ApplyStat(*object, false);
}
int NxObjectSet::ReStat(NxOnDemand& ref) { return ApplyStat(ref, true); }
int NxObjectSet::UnStat(NxOnDemand& ref) { return ApplyStat(ref, false); }

// The step without locking: the caller holds SetLocks and has already bound the set and settled
// remember through RememberArgument.
int NxObjectSet::nts_Append(NxObject* object, int remember) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  const int typed = CheckObjectType(object);
  if (typed < 0) return typed;
  int result = 0;
  if (lockMask != 0 || watchMask != 0) {
    // The member gets the set's locks and watches before it has a slot, so a refused lock leaves
    // the set's contents unchanged.
    result = ReStat(object);
    if (result < 0) return result;
  }
  void* slot = Rep->AppendElement();
  if (slot == nullptr) {
    if (lockMask != 0 || watchMask != 0) (void)UnStat(object);  // the overflow is the result
    return ERR_NX_OVERFLOW;
  }
  *static_cast<NxObject**>(slot) = object;
  if (remember != 0) {
    const int rc = object->Remember();
    if (rc < 0) return rc;
  }
  return result;
}

int NxObjectSet::Append(NxObject* object, int remember) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  // Binding comes first because GetBase in the next lines may answer differently afterwards.
  const int bound = BindForObject(object);
  if (bound < 0) return bound;
  SetLocks locks(GetBase(), this, "NxObjectSet::Append");
  return nts_Append(object, RememberArgument(remember));
}

int NxObjectSet::Insert(NxObject* object, int remember) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  const int bound = BindForObject(object);
  if (bound < 0) return bound;
  SetLocks locks(GetBase(), this, "NxObjectSet::Insert");
  const int typed = CheckObjectType(object);
  if (typed < 0) return typed;
  const bool masked = lockMask != 0 || watchMask != 0;
  const int stat = masked ? ReStat(object) : 0;
  if (stat < 0) return stat;
  // The address of the pointer is passed because an element of such a set is the pointer and not
  // the object.
  const int rc = Rep->baseInsert(&object);
  if (rc < 0) {
    if (masked) (void)UnStat(object);  // the insertion's error is the result
    return rc;
  }
  if (RememberArgument(remember) != 0) {
    const int remembered = object->Remember();
    if (remembered < 0) return remembered;
  }
  return stat;
}

int NxObjectSet::Put(NxObject* object, int remember) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  const int bound = BindForObject(object);
  if (bound < 0) return bound;
  SetLocks locks(GetBase(), this, "NxObjectSet::Put");
  // Checked before Delete, though Insert checks again: an object of the wrong type must not cost
  // the set its current element.
  const int typed = CheckObjectType(object);
  if (typed < 0) return typed;
  // Delete and Insert each take SetLocks again inside the one held here, so these locks must be
  // able to nest. Holding them throughout keeps other users of the same locks from seeing the set
  // between the two steps.
  const int deleted = Delete(0);
  if (deleted < 0) return deleted;
  return Insert(object, remember);
}

int NxObjectSet::Delete(int shrink) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* object = nullptr;
  {
    SetLocks locks(GetBase(), this, "NxObjectSet::Delete");
    // The pointer is fetched while the slot still exists, since it is needed after the removal for
    // UnStat and Forget.
    int rc = Rep->baseGet(&object);
    if (rc < 0) return rc;
    if (object != nullptr && (lockMask != 0 || watchMask != 0)) {
      rc = UnStat(object);
      if (rc < 0) return rc;
    }
    rc = Rep->Delete(shrink);
    if (rc < 0) return rc;
  }
  // An empty element is removed like any other, but there is nothing to release. For the rest,
  // Forget comes last because it may drop the final link, and a warning from it becomes 0.
  if (object == nullptr) return 0;
  const int forgotten = object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return forgotten < 0 ? forgotten : 0;
}

int NxObjectSet::Clear() {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxBase* base = GetBase();
  // Releasing elements needs an open database, except for dictionary sets. A set without a base
  // passes this test.
  if (base != nullptr && base->GetState() != NxOPENED && base->cast2NxClassDict() == nullptr &&
      !IsDictionarySet()) {
    return ERR_NX_ILLEGAL_USE;
  }
  if (Rep->GetNum() == 0) return 0;
  SetLocks locks(base, this, "NxObjectSet::Clear");
  const bool masked = lockMask != 0 || watchMask != 0;
  NxTransactionResource* resource = GetTransactionResource();
  NxCollectList* collect = nullptr;
  // Several releases are gathered in the resource's collect list, from StartCollect to EndCollect.
  // One element without set locks or watches is a single Forget and does without.
  if (resource != nullptr && (Rep->GetNum() >= 2 || masked)) {
    collect = resource->GetCollectList(nullptr, 1);
    if (collect != nullptr) (void)collect->StartCollect();
  }
  int result = 0;
  int rc = Rep->Seek(0, NxSTART);
  // An error on one element is noted and the walk goes on, so the others are still released; the
  // first error is the one returned.
  while (rc == 0) {
    NxObject* object = ObjectAt(Rep, Rep->GetCurrentPos());
    if (object != nullptr) {
      if (masked) {
        const int unstat = UnStat(object);
        if (unstat < 0 && result == 0) result = unstat;
      }
      const int forgotten = object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      if (forgotten < 0 && result == 0) result = forgotten;
    }
    rc = Rep->Seek(1, NxCURRENT);
  }
  if (collect != nullptr) (void)collect->EndCollect(1);
  (void)Rep->Clear();
  // Running off the end is how the walk stops normally. With three elements, the positions are 0,
  // 1 and 2, and the next Seek answers ERR_NX_RANGE, which is therefore not reported.
  if (rc != ERR_NX_RANGE && result == 0) result = rc;
  return result;
}

// ---- Adding references ----------------------------------------------------------------

namespace {

// The binding rule for a reference argument: 0 or the error.
int CheckReference(const NxOnDemand& ref) {
  if (!ref.GetRef().IsValid()) return ERR_NX_NO_REFERENCE;
  if (ref.IsAssigned() == 0) return ERR_NX_NOT_ASSIGNED;
  return 0;
}

// The resources of set and reference must agree unless the root runs by
// base.
int CheckResources(NxTransactionResource* own, const NxOnDemand& ref) {
  // A missing resource on either side passes; LoadForSet later binds an unbound set to the
  // reference's resource.
  NxTransactionResource* theirs = ref.GetTargetResource();
  if (own != nullptr && theirs != nullptr && own != theirs && !nxobjset::ByBase()) {
    return ERR_NX_TRANSACTION_DIFFERENT;
  }
  return 0;
}

}  // namespace

// Checks a joining reference, applies the set's locks and watches to it
// and loads its object for the set: 0 or a warning with `object` held, or
// the error with everything undone. REQUIRES: the set's section.
int NxObjectSet::LoadForSet(NxOnDemand& ref, NxObject*& object) {
  object = nullptr;
  int rc = CheckReference(ref);
  if (rc == 0) rc = CheckType(ref.GetRef().clid);
  if (rc < 0) return rc;
  int result = 0;
  const bool masked = lockMask != 0 || watchMask != 0;
  if (masked) {
    result = ReStat(ref);
    if (result < 0) return result;
  }
  // No lock or watch is asked for here, because ReStat has already put the set's own on the
  // reference.
  rc = ref.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1);
  if (rc < 0 || object == nullptr) {
    if (masked) (void)UnStat(ref);
    // A Get that succeeds without delivering an object is turned into an error, so callers may
    // rely on object after a result of 0 or more.
    return rc < 0 ? rc : ERR_NX_NO_REFERENCE;
  }
  if (GetTransactionResource() == nullptr && ref.GetTargetResource() != nullptr) {
    (void)_Assign(ref.GetTargetResource());  // a resource is never refused
  }
  // A warning from the set's locks or watches comes before one from the load: 0 and 2 give 2, 3
  // and 2 give 3.
  return result != 0 ? result : rc;
}

// Gives back an object LoadForSet held when it cannot join.
void NxObjectSet::ReleaseLoaded(NxOnDemand& ref, NxObject* object) {
  // REQUIRES: the section held since LoadForSet, so that the masks are still those under which the
  // reference got its locks and watches.
  if (lockMask != 0 || watchMask != 0) (void)UnStat(ref);
  (void)ref.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
}

// Repeats the reference check through LoadForSet but does not compare transaction resources;
// Append does that before it calls here.
int NxObjectSet::nts_Append(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* object = nullptr;
  const int rc = LoadForSet(ref, object);
  if (rc < 0) return rc;
  void* slot = Rep->AppendElement();
  if (slot == nullptr) {
    ReleaseLoaded(ref, object);
    return ERR_NX_OVERFLOW;
  }
  *static_cast<NxObject**>(slot) = object;  // the set holds the link Get took
  return rc;
}

int NxObjectSet::Append(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  int rc = CheckReference(ref);
  if (rc == 0) rc = CheckResources(GetTransactionResource(), ref);
  if (rc < 0) return rc;
  SetLocks locks(GetBase(), this, "NxObjectSet::Append");
  return nts_Append(ref);
}

int NxObjectSet::Insert(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  int rc = CheckReference(ref);
  if (rc == 0) rc = CheckResources(GetTransactionResource(), ref);
  if (rc < 0) return rc;
  SetLocks locks(GetBase(), this, "NxObjectSet::Insert");
  NxObject* object = nullptr;
  rc = LoadForSet(ref, object);
  if (rc < 0) return rc;
  // On success the link taken by LoadForSet passes to the set, so there is no Unget on this path.
  const int inserted = Rep->baseInsert(&object);
  if (inserted < 0) {
    ReleaseLoaded(ref, object);
    return inserted;
  }
  return rc;
}

int NxObjectSet::Put(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  int rc = CheckReference(ref);
  if (rc == 0) rc = CheckResources(GetTransactionResource(), ref);
  if (rc < 0) return rc;
  SetLocks locks(GetBase(), this, "NxObjectSet::Put");
  // As in the object form, the type is checked before the current element is deleted, so a
  // mismatch leaves the set as it was.
  rc = CheckType(ref.GetRef().clid);
  if (rc < 0) return rc;
  rc = Delete(0);
  if (rc < 0) return rc;
  return Insert(ref);
}

// ---- Find, references and sort ------------------------------------------------------

int NxObjectSet::baseFind(NxRef& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  const bool direct = Rep->GetAccMethod() == NxDIRECT;
  // Searches from the end, so of several equal elements the last is found. The test comes before
  // the decrement: three elements give 2, 1, 0, and an empty set gives no round at all, without
  // the unsigned index wrapping.
  for (u32 k = Rep->GetNum(); k-- > 0;) {
    NxRef element;
    if (direct) {
      const NxOnDemand* od = RefAt(Rep, k);
      if (od == nullptr) continue;
      element = od->GetRef();
    } else {
      const NxObject* object = ObjectAt(Rep, k);
      if (object == nullptr) continue;
      (void)object->GetRef(element);
      // Object elements are compared with database part 0, so a search reference that carries
      // another part does not match them.
      element.D = 0;
    }
    // A hit moves the current position to the element; a search without a hit leaves the position
    // alone.
    if (element == ref) return Rep->Seek(static_cast<int>(k), NxSTART);
  }
  return ERR_NX_KEY_NOT_FOUND;
}

int NxObjectSet::Find(NxObject* object) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  if (!nxobjset::ByBase() && GetTransaction() != nullptr && object->GetTransaction() != nullptr &&
      GetTransaction() != object->GetTransaction()) {
    return ERR_NX_TRANSACTION_DIFFERENT;
  }
  NxRef ref;
  (void)object->GetRef(ref);
  ref.D = 0;
  NxBase* own = GetBase();
  NxBase* theirs = object->GetBase();
  // For an object of another database, the search needs the number under which this set's base
  // knows it. If GetDatabaseId gives 4, the search runs with D = 4; for the set's own database D
  // stays 0.
  if (own != nullptr && theirs != nullptr && own != theirs) {
    if (Rep == nullptr) return ERR_NX_FOREIGN_REFERENCE;
    short part = 0;
    const int rc = own->GetDatabaseId(theirs, part, 1);
    if (rc < 0) return rc;
    ref.D = static_cast<u16>(part);
  }
  return baseFind(ref);
}

int NxObjectSet::Find(NxOnDemand& ref) {
  NxRef search = ref.GetRef();
  if (search.D != 0) {
    // The target base is needed to translate the database part, so it is opened if the reference
    // has none yet.
    if (ref.GetTargetBase() == nullptr) {
      const int opened = ref.OpenForeignBase();
      if (opened < 0) return opened;
    }
    NxBase* own = GetBase();
    NxBase* theirs = ref.GetTargetBase();
    if (own != nullptr && theirs != nullptr && own != theirs) {
      short part = 0;
      const int rc = own->GetDatabaseId(theirs, part, 1);
      if (rc < 0) return rc;
      // Replaces the part in the local copy alone; the caller's reference keeps its own.
      search.D = static_cast<u16>(part);
    }
  }
  return baseFind(search);
}

int NxObjectSet::Find(const NxObjId& id) {
  NxRef ref;
  ref.oid = id;
  // If the element type cannot be resolved, this is a default NxClassId and the search goes on
  // with it.
  ref.clid = GetDescId();
  return baseFind(ref);
}

int NxObjectSet::GetReference(NxRef& ref) {
  if (Rep == nullptr) return ERR_NX_NOT_IMPL;
  NxMetaSet* type = GetMetaType();
  if (type == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  const u32 at = Rep->GetCurrentPos();
  // Covers the empty set too, where 0 elements make every position out of range.
  if (at >= Rep->GetNum()) return ERR_NX_RANGE;
  if (type->cast2NxMetaOnDemandSet() != nullptr) {
    const NxOnDemand* od = RefAt(Rep, at);
    if (od == nullptr) return ERR_NX_RANGE;
    ref = od->GetRef();
    return 0;
  }
  if (type->cast2NxMetaPersClassSet() != nullptr) {
    const NxObject* object = ObjectAt(Rep, at);
    // An empty element gives a default reference and the result 0, so a caller must look at the
    // reference itself to notice it.
    ref = NxRef();
    if (object != nullptr) (void)object->GetRef(ref);
    return 0;
  }
  return ERR_NX_ILLEGAL_USE;
}

namespace {

// Object ids by H, then L (B ignored); an empty element is less.
int CompareObjects(const void* a, const void* b) {
  // The arguments are slot addresses, and these slots hold pointers, hence one more dereference
  // than in CompareRefs.
  const NxObject* x = *static_cast<NxObject* const*>(a);
  const NxObject* y = *static_cast<NxObject* const*>(b);
  if (x == nullptr || y == nullptr) return -1;
  return x->GetObjId() != y->GetObjId();
}

// References by object id, then database part.
int CompareRefs(const void* a, const void* b) {
  const NxRef& x = static_cast<const NxOnDemand*>(a)->GetRef();
  const NxRef& y = static_cast<const NxOnDemand*>(b)->GetRef();
  if (x.IsNull() || y.IsNull()) return -1;
  return x != y;
}

}  // namespace

int NxObjectSet::SortByRef() {
  if (GetSetType() == NxALLSET || Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  // The access method decides what a slot contains, and the comparison must read the slots
  // accordingly.
  switch (Rep->GetAccMethod()) {
    case NxINDIRECT:
      return Rep->Sort(&CompareObjects);
    case NxDIRECT:
      return Rep->Sort(&CompareRefs);
    default:
      return ERR_NX_ILLEGAL_USE;
  }
}

