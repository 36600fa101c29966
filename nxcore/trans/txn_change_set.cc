// Change sets and validators of a commit.
#include "inc/nxtxnchangeset.h"

#include "inc/nxerror.h"
#include "inc/nxtransres.h"

NxTransactionChangeSet::NxTransactionChangeSet(NxTransactionResource* resource)
    : resource_(resource), base_(resource != nullptr ? resource->GetBase() : nullptr) {}

NxTransactionChangeSet::~NxTransactionChangeSet() = default;

NxTransaction* NxTransactionChangeSet::GetTransaction() const {
  return resource_ != nullptr ? resource_->GetOwner() : nullptr;
}

int NxTransactionChangeSet::GetNewObjects(NxOnDemandSet*& set) {
  set = nullptr;
  return ERR_NX_NOT_IMPL;
}

int NxTransactionChangeSet::GetUpdatedObjects(NxOnDemandSet*& set) {
  set = nullptr;
  return ERR_NX_NOT_IMPL;
}

int NxTransactionChangeSet::GetDeletedObjects(NxOnDemandSet*& set) {
  set = nullptr;
  return ERR_NX_NOT_IMPL;
}

NxTransactionValidatorInterface::~NxTransactionValidatorInterface() = default;
