// Change sets and validators of a commit: the references of the objects a
// shadow transaction creates, updates and deletes, sorted from its update
// operations.
#include "inc/nxtxnchangeset.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxupdateoplist.h"

namespace {

// Selects which of the three sets, built together, FillOnDemandSet hands back.
enum SetKind : int { kNewSet = 1, kUpdatedSet = 2, kDeletedSet = 3 };

}  // namespace

NxTransactionChangeSet::NxTransactionChangeSet(NxTransactionResource* resource)
    : resource_(resource), base_(resource != nullptr ? resource->GetBase() : nullptr) {}

NxTransactionChangeSet::~NxTransactionChangeSet() {
  // The sets handed out by the getters belong to this object, so a pointer a caller has kept is
  // dead from here on.
  delete updated_;
  delete new_;
  delete deleted_;
}

NxTransaction* NxTransactionChangeSet::GetTransaction() const {
  return resource_ != nullptr ? resource_->GetOwner() : nullptr;
}

int NxTransactionChangeSet::GetNewObjects(NxOnDemandSet*& set) {
  set = nullptr;
  return FillOnDemandSet(set, kNewSet);
}

int NxTransactionChangeSet::GetUpdatedObjects(NxOnDemandSet*& set) {
  set = nullptr;
  return FillOnDemandSet(set, kUpdatedSet);
}

int NxTransactionChangeSet::GetDeletedObjects(NxOnDemandSet*& set) {
  set = nullptr;
  return FillOnDemandSet(set, kDeletedSet);
}

int NxTransactionChangeSet::FillOnDemandSet(NxOnDemandSet*& set, int which) {
  set = nullptr;
  // The first request for any set builds all three, and later requests return the same pointers.
  // The flag goes up before the work, so a failed build is not tried again and its code in
  // buildResult_ answers the later calls too.
  if (built_ == 0) {
    built_ = 1;
    new_ = new (std::nothrow) NxOnDemandSet(NxLSET, base_, 0);
    updated_ = new (std::nothrow) NxOnDemandSet(NxLSET, base_, 0);
    deleted_ = new (std::nothrow) NxOnDemandSet(NxLSET, base_, 0);
    // One failed allocation fails the whole build; the sets that were made stay in their members
    // for the destructor to delete.
    if (new_ == nullptr || updated_ == nullptr || deleted_ == nullptr) {
      buildResult_ = ERR_NX_MEMORY;
    } else {
      const int rc = FillSetsFromTxn(new_, updated_, deleted_);
      if (rc < 0) buildResult_ = rc;
    }
  }
  // Partly built sets would show the validator a transaction smaller than
  // the one it is asked about.
  if (buildResult_ < 0) return buildResult_;
  switch (which) {
    case kNewSet:
      set = new_;
      return 0;
    case kUpdatedSet:
      set = updated_;
      return 0;
    case kDeletedSet:
      set = deleted_;
      return 0;
    default:
      return ERR_NX_NOT_IMPL;
  }
}

int NxTransactionChangeSet::FillSetsFromTxn(NxObjectSet* newSet, NxObjectSet* updatedSet,
                                            NxObjectSet* deletedSet) {
  // This test also guards FillSetsFromShadowTxn, which uses resource_ without testing it.
  if (resource_ == nullptr || resource_->IsInBatchMode() != 0) return ERR_NX_NOT_IMPL;
  return FillSetsFromShadowTxn(newSet, updatedSet, deletedSet);
}

int NxTransactionChangeSet::FillSetsFromShadowTxn(NxObjectSet* newSet, NxObjectSet* updatedSet,
                                                  NxObjectSet* deletedSet) {
  NxTransactionResource* current =
      base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  NxOnDemand ref(current != nullptr ? current : resource_);
  auto* ops = static_cast<NxUpdateOpList*>(resource_->GetUpdateCache());
  if (ops == nullptr) return ERR_NX_NOT_IMPL;  // not a shadow resource
  // Runs from the last operation to the first. The unsigned index stays one above the slot read,
  // so it stops at 0 without wrapping: with 3 operations slots 2, 1 and 0 are read, and an empty
  // list skips the loop.
  for (u32 i = ops->GetNum(); i > 0; --i) {
    const NxUpdateOp* op = ops->GetOp(i - 1);
    if (op == nullptr) continue;
    NxObjectSet* target = nullptr;
    switch (op->GetType()) {
      case NxUOP_STORE:
        target = updatedSet;
        break;
      case NxUOP_NEW:
        target = newSet;
        break;
      case NxUOP_DELETE:
        target = deletedSet;
        break;
      case NxUOP_INDEX_MEMBER:
      case NxUOP_UNINDEX_MEMBER:
      case NxUOP_STORE_INT_REC:
      case NxUOP_PLACEHOLDER:
        // These kinds add nothing to the sets. An unknown kind fails the build instead, because
        // skipping it could hide a change from the validator.
        continue;
      default:
        return ERR_NX_NOT_IMPL;
    }
    int rc = ref.nts_SetRef(op->ref);
    if (rc >= 0) rc = target->nts_Append(ref);
    if (rc < 0) return rc;
  }
  return 0;
}

NxTransactionValidatorInterface::~NxTransactionValidatorInterface() = default;
