// Sets of references loaded on demand: the element set of NxOnDemand
// values and the operations that keep, append, read back and remove them.
#include "inc/nxondemandset.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxset.h"

namespace {

// The element functions: the value set holds whole references, so its
// elements are made, copied, assigned and destroyed as references (a
// reference holds bindings and may hold its object).
void ConstructRef(void* element, u32, u32) { new (element) NxOnDemand(); }
void DestroyRef(void* element, u32, u32) { static_cast<NxOnDemand*>(element)->~NxOnDemand(); }
void CopyRef(void* to, const void* from, u32, int) {
  new (to) NxOnDemand(*static_cast<const NxOnDemand*>(from));
}
void AssignRef(void* to, const void* from, u32, int) {
  *static_cast<NxOnDemand*>(to) = *static_cast<const NxOnDemand*>(from);
}

bool MultiTransactionMode() {
  return pNIXO != nullptr && pNIXO->transactionBehavior != NxTransactionByBase;
}

}  // namespace

NxOnDemandSet::NxOnDemandSet(NxSetType type, NxBase* base, int expectedNum)
    : NxObjectSet(NxDIRECT, type, base, expectedNum, nullptr) {
  if (Rep == nullptr) return;
  Rep->constructorFunc = &ConstructRef;
  Rep->destructorFunc = &DestroyRef;
  Rep->copyFunc = &CopyRef;
  Rep->assignmentFunc = &AssignRef;
}

NxOnDemandSet::~NxOnDemandSet() {
  (void)NxOnDemandSet::Clear();  // a destructor has nobody to report to
  delete Rep;
  Rep = nullptr;
}

NxOnDemand* NxOnDemandSet::ElementAt(u32 index) const {
  return Rep != nullptr ? static_cast<NxOnDemand*>(Rep->Element(index)) : nullptr;
}

int NxOnDemandSet::baseGet(NxObject** out, int, NxSeekMode, const NxLockSpec*,
                           const NxWatchSpec*) {
  if (out != nullptr) *out = nullptr;
  return ERR_NX_NOT_IMPL;
}

int NxOnDemandSet::odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                         const NxWatchSpec* watch) {
  int rc = out.UnpinObject(nullptr);
  if (rc < 0) return rc;
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  // Locking the element on the way out comes with the references' locks.
  if (lock != nullptr || watch != nullptr) return ERR_NX_NOT_IMPL;
  Section section(this);
  if (!(mode == NxCURRENT && offset == 0)) {
    rc = Rep->Seek(offset, mode);
    if (rc < 0) return rc;
  }
  NxOnDemand* element = ElementAt(Rep->GetCurrentPos());
  if (element == nullptr) return ERR_NX_RANGE;
  return out.nts_Assign(*element);
}

int NxOnDemandSet::nts_Append(NxObject*, int) { return ERR_NX_NOT_IMPL; }

int NxOnDemandSet::nts_Append(NxOnDemand& ref) {
  if (Rep == nullptr) return ERR_NX_ILLEGAL_USE;
  // Members joining a locked or watched set take the set's locks and
  // watches, which come with the whole-set locks.
  if (lockMask != 0 || watchMask != 0) return ERR_NX_NOT_IMPL;
  return Rep->baseAppend(&ref) < 0 ? ERR_NX_OVERFLOW : 0;
}

int NxOnDemandSet::SetReadAhead(u16) { return ERR_NX_NOT_IMPL; }

int NxOnDemandSet::Unget(NxObject*, const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxOnDemandSet::Insert(NxObject*, int) { return ERR_NX_NOT_IMPL; }
int NxOnDemandSet::Append(NxObject*, int) { return ERR_NX_NOT_IMPL; }
int NxOnDemandSet::Put(NxObject*, int) { return ERR_NX_NOT_IMPL; }

int NxOnDemandSet::Unget(NxOnDemand& ref, const NxLockSpec* lock, const NxWatchSpec* watch) {
  if (lock != nullptr || watch != nullptr) return ERR_NX_NOT_IMPL;
  return ref.UnpinObject(nullptr);
}

int NxOnDemandSet::Insert(NxOnDemand&) { return ERR_NX_NOT_IMPL; }

int NxOnDemandSet::Append(NxOnDemand& ref) {
  if (MultiTransactionMode() && GetTransactionResource() != nullptr &&
      ref.GetTargetResource() != nullptr && ref.GetTransaction() != GetTransaction()) {
    return ERR_NX_TRANSACTION_DIFFERENT;
  }
  if (Rep == nullptr) return 0;
  Section section(this);
  return nts_Append(ref);
}

int NxOnDemandSet::Put(NxOnDemand&) { return ERR_NX_NOT_IMPL; }

int NxOnDemandSet::Delete(int shrink) {
  if (Rep == nullptr) return 0;
  Section section(this);
  return Rep->Delete(shrink);  // the element's destructor lets go of its object
}

int NxOnDemandSet::Clear() {
  if (Rep == nullptr || Rep->GetNum() == 0) return 0;
  Section section(this);
  int result = 0;
  for (u32 k = 0; k < Rep->GetNum(); ++k) {
    NxOnDemand* element = ElementAt(k);
    if (element == nullptr || element->IsResponsible() == 0) continue;
    const int rc = element->UnpinObject(nullptr);
    // The first result wins, except that an error replaces a warning.
    if ((rc != 0 && result == 0) || (rc < 0 && result > 0)) result = rc;
  }
  Rep->Clear();
  windowCount_ = 0;
  return result == ERR_NX_RANGE ? 0 : result;
}

int NxOnDemandSet::Query(NxBasicQuery*, NxObjectSet*, const NxLockSpec*, const NxWatchSpec*,
                         const NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}
