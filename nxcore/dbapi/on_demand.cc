// References loaded on demand: state and bindings. Loading, locking and
// the foreign base come with the references' own code.
#include "inc/nxondemand.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxtransres.h"

NxOnDemand::NxOnDemand(NxTransactionResource* resource) { binding_ = resource; }

NxOnDemand::NxOnDemand(NxTransactionResource* resource, const NxRef& ref) : ref_(ref) {
  if (ref.D != 0) {
    parent_ = resource;
  } else {
    binding_ = resource;
  }
}

NxOnDemand::NxOnDemand(const NxOnDemand& other)
    : NxCallbackBase(),
      metaTypeHandle_(other.metaTypeHandle_),
      parent_(other.parent_),
      binding_(other.binding_),
      ref_(other.ref_) {}

NxOnDemand& NxOnDemand::operator=(const NxOnDemand& other) {
  if (this != &other) (void)nts_Assign(other);
  return *this;
}

NxOnDemand::~NxOnDemand() = default;

int NxOnDemand::GetID(NxRef& ref) const {
  ref = ref_;
  return 0;
}
unsigned short NxOnDemand::IsRegistered() const { return (mode_ & NxOD_REGISTERED) != 0 ? 1 : 0; }
void NxOnDemand::SetRegistered() { mode_ |= NxOD_REGISTERED; }
void NxOnDemand::UnsetRegistered() { mode_ = static_cast<u16>(mode_ & ~NxOD_REGISTERED); }
const NxClassIdentifier& NxOnDemand::GetClassIdentifier() const {
  return NxInvalidClassIdentifier();
}
const NxClassIdentifier& NxOnDemand::GetDescIdentifier() const {
  return NxInvalidClassIdentifier();
}
void* NxOnDemand::GetAddressPoint(const NxClassIdentifier&) const {
  return const_cast<NxOnDemand*>(this);
}

int NxOnDemand::Get(NxObject*& out, const NxLockSpec*, const NxWatchSpec*, u16) {
  out = nullptr;
  return ERR_NX_NOT_IMPL;
}
int NxOnDemand::Unget(NxObject*, const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }

int NxOnDemand::nts_Assign(const NxOnDemand& other) {
  metaTypeHandle_ = other.metaTypeHandle_;
  parent_ = other.parent_;
  binding_ = other.binding_;
  ref_ = other.ref_;
  return 0;
}

int NxOnDemand::SetRef(NxRef& ref) { return nts_SetRef(ref); }

int NxOnDemand::nts_SetRef(const NxRef& ref) {
  ref_ = ref;
  return 0;
}

int NxOnDemand::Assign(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  binding_ = base->CurrentTransactionResource();
  return 0;
}

int NxOnDemand::AssignParent(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  parent_ = base->CurrentTransactionResource();
  return 0;
}

int NxOnDemand::OpenForeignBase() { return ERR_NX_NOT_IMPL; }

int NxOnDemand::UnpinObject(NxObject*) {
  if (IsResponsible() == 0) return 0;
  return ERR_NX_NOT_IMPL;
}
