// The shared part of the basic containers.
#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"

void NxBasicIterator::BeginCriticalSection(const char* /*label*/) const {
  if (NxBasicContainer* container = AssociatedContainer()) container->BeginCriticalSection();
}

void NxBasicIterator::EndCriticalSection() const {
  if (NxBasicContainer* container = AssociatedContainer()) container->EndCriticalSection();
}

NxBasicNode* NxBasicContainer::PostInsert(NxBasicNode* /*node*/) { return nullptr; }

void* NxBasicContainer::Get(NxBasicIterator* iterator) const {
  return iterator != nullptr ? iterator->Current() : nullptr;
}

int NxBasicContainer::SetExpectedSize(unsigned int /*count*/) { return 0; }

void NxBasicContainer::IncrLength(unsigned int /*count*/) {}

int NxBasicContainer::Query(NxBase* /*base*/, NxQuery* /*query*/, NxBasicContainer* result,
                            const NxClassId& /*classId*/) {
  if (result == nullptr) return ERR_NX_NO_RESULT_COLLECTION;
  if (GetNum() == 0) return 0;
  if (base_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (result->GetBase() == nullptr) result->Assign(base_);
  // Evaluating the query over the referenced objects needs the query
  // processing and the object manager.
  return ERR_NX_NOT_IMPL;
}
