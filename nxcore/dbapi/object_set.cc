// Object sets: the element set of object pointers, positioned access and
// the process-wide remember switch.
#include "inc/nxobjset.h"

#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxtransres.h"

std::atomic<int> NxObjectSet::do_remember_offset{0};

void NxObjectSet::AlwaysRememberObjects() {
  do_remember_offset.store(kAlwaysRememberOffset, std::memory_order_relaxed);
}

namespace {

// Holds the set's section for a scope.

NxObject* PointerAt(const NxSet* rep, u32 index) {
  void* slot = rep->Element(index);
  return slot != nullptr ? *static_cast<NxObject**>(slot) : nullptr;
}

}  // namespace

NxObjectSet::NxObjectSet(NxAccessMethod method, NxSetType type, NxBase* base, int expectedNum,
                         NxTransaction* /*transaction*/)
    : base_(base) {
  // Reference elements hold a whole NxOnDemand.
  const u16 size = method == NxDIRECT ? static_cast<u16>(sizeof(NxOnDemand))
                                      : static_cast<u16>(sizeof(NxObject*));
  switch (type) {
    case NxCSET:
      Rep = new NxCSet(size, method, base, expectedNum);
      break;
    case NxLSET:
      Rep = new NxLSet(size, method, base, expectedNum);
      break;
    case NxHSET:
      Rep = new NxHSet(size, method, base, expectedNum, nullptr);
      break;
    default:
      break;
  }
}

NxObjectSet::~NxObjectSet() {
  // The object-set part releases its elements; derived sets that own or
  // merely borrow their elements have emptied the set already.
  if (Rep != nullptr && Rep->GetNum() > 0) NxObjectSet::Clear();
  delete Rep;
}

int NxObjectSet::baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec*,
                         const NxWatchSpec*) {
  *out = nullptr;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  NxObject* object = nullptr;
  {
    Section section(this);
    if (!(mode == NxCURRENT && offset == 0)) {
      const int rc = Rep->Seek(offset, mode);
      if (rc < 0) return rc;
    }
    if (Rep->GetCurrentPos() >= Rep->GetNum()) return ERR_NX_RANGE;
    object = PointerAt(Rep, Rep->GetCurrentPos());
  }
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  // Locks and watches on the element come with the transactions.
  const int rc = object->Remember();
  if (rc < 0) return rc;
  *out = object;
  return 0;
}

int NxObjectSet::odGet(NxOnDemand&, int, NxSeekMode, const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_NOT_IMPL;
}

int NxObjectSet::baseFind(NxObject* object) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  for (u32 k = Rep->GetNum(); k-- > 0;) {
    if (PointerAt(Rep, k) == object) return Rep->Seek(static_cast<int>(k), NxSTART);
  }
  return ERR_NX_KEY_NOT_FOUND;
}

int NxObjectSet::nts_Append(NxObject* object, int remember) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  void* slot = Rep->AppendElement();
  if (slot == nullptr) return ERR_NX_OVERFLOW;
  *static_cast<NxObject**>(slot) = object;
  if (remember != 0) object->Remember();
  return 0;
}

int NxObjectSet::nts_Append(NxOnDemand&) { return ERR_NX_NOT_IMPL; }

const NxClassIdentifier& NxObjectSet::GetClassIdentifier() const {
  return NxInvalidClassIdentifier();
}
const NxClassIdentifier& NxObjectSet::GetDescIdentifier() const {
  return NxInvalidClassIdentifier();
}

int NxObjectSet::Assign(NxBase*, NxTransaction*) { return ERR_NX_NOT_IMPL; }

int NxObjectSet::_Assign(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  binding = resource;
  base_ = resource->GetBase();
  if (Rep != nullptr) (void)Rep->Assign(base_);  // a value set takes any base
  return 0;
}

int NxObjectSet::Seek(int offset, NxSeekMode mode) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  return Rep->Seek(offset, mode);
}

u32 NxObjectSet::GetNum(int* error) const {
  if (error != nullptr) *error = 0;
  return Rep != nullptr ? Rep->GetNum() : 0;
}

int NxObjectSet::SetReadAhead(u16) { return ERR_NX_NOT_IMPL; }

int NxObjectSet::Unget(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (object == nullptr) return 0;
  return object->Forget(lock, watch);
}

int NxObjectSet::Insert(NxObject* object, int remember) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  const int rc = Rep->baseInsert(&object);
  if (rc < 0) return rc;
  if (remember + do_remember_offset.load(std::memory_order_relaxed) != 0) object->Remember();
  return rc;
}

int NxObjectSet::Append(NxObject* object, int remember) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  // The transaction-resource check joins once objects are bound.
  Section section(this);
  return nts_Append(object, remember + do_remember_offset.load(std::memory_order_relaxed));
}

int NxObjectSet::Put(NxObject* object, int remember) {
  if (object == nullptr) return ERR_NX_NO_REFERENCE;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  const int rc = Rep->Delete(0);
  if (rc < 0) return rc;
  return Insert(object, remember);
}

int NxObjectSet::Unget(NxOnDemand&, const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxObjectSet::Insert(NxOnDemand&) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::Append(NxOnDemand&) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::Put(NxOnDemand&) { return ERR_NX_NOT_IMPL; }

int NxObjectSet::Delete(int shrink) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  return Rep->Delete(shrink);
}

int NxObjectSet::Clear() {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  Section section(this);
  int result = 0;
  for (u32 k = 0; k < Rep->GetNum(); ++k) {
    NxObject* object = PointerAt(Rep, k);
    if (object == nullptr) continue;
    const int rc = object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0 && result == 0) result = rc;
  }
  Rep->Clear();
  return result;
}

void NxObjectSet::SetExpectedNum(u32 n) {
  if (Rep != nullptr) Rep->SetExpectedNum(n);
}
u32 NxObjectSet::GetExpectedNum() const { return Rep != nullptr ? Rep->GetExpectedNum() : 0; }

int NxObjectSet::Lock(const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::Unlock(const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::Watch(const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::UnsetWatch(const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::Query(NxBasicQuery*, NxObjectSet*, const NxLockSpec*, const NxWatchSpec*,
                       const NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

int NxObjectSet::GetCurrentPos() const {
  if (Rep == nullptr) return ERR_NX_NOT_IMPL;
  return static_cast<int>(Rep->GetCurrentPos());
}

int NxObjectSet::CheckOut(NxWorkspace*, NxDepthMode, u16) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::UpdateSource(NxDepthMode, u16) { return ERR_NX_NOT_IMPL; }
int NxObjectSet::CheckIn(NxDepthMode) { return ERR_NX_NOT_IMPL; }

void NxObjectSet::BeginCriticalSection() const {
  if (Rep != nullptr) Rep->BeginCriticalSection();
}
void NxObjectSet::EndCriticalSection() const {
  if (Rep != nullptr) Rep->EndCriticalSection();
}

void* NxObjectSet::GetAddressPoint(const NxClassIdentifier&) { return this; }

void* NxObjectSet::ptrGet(u32 index) const { return Rep != nullptr ? Rep->Element(index) : nullptr; }
