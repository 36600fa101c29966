// Client rights on classes and attributes.
#include "inc/nxrights.h"

#include <new>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxqtree.h"
#include "inc/tools/nxmemory.h"

namespace {
NxRightConditionCompare conditionCompare = nullptr;
}  // namespace

NxRightConditionCompare NxSetRightConditionCompare(NxRightConditionCompare compare) {
  NxRightConditionCompare previous = conditionCompare;
  conditionCompare = compare;
  return previous;
}

int NxRights::TestAccess(u16 access) const {
  if ((access & NxACC_DELETE) != 0 && (value & NxRIGHTDELETABLE) == 0) return ERR_NX_NO_PERMISSION;
  if ((access & NxACC_WRITE) != 0 && (value & NxRIGHTWRITABLE) == 0) return ERR_NX_NO_PERMISSION;
  if (((access & NxACC_READ) != 0 || access == 0) && (value & NxRIGHTREADABLE) == 0) {
    return ERR_NX_NO_PERMISSION;
  }
  return 0;
}

// ---------------------------------------------------------------------------

NxQTLink::~NxQTLink() { delete tree; }

u16 NxQTLink::Forget() {
  if (count == 0) return 0;
  if (--count != 0) return count;
  delete this;
  return 0;
}

NxClientRight::~NxClientRight() = default;

// ---------------------------------------------------------------------------

NxClientAttrRight::NxClientAttrRight(const NxClientAttrRight& other)
    : NxClientRight(other), condition(other.condition) {
  if (condition != nullptr) condition->Remember();
}

NxClientAttrRight::~NxClientAttrRight() {
  if (condition != nullptr) (void)condition->Forget();
}

int NxClientAttrRight::SetCondition(NxQTree* tree) {
  if (condition != nullptr) return ERR_NX_ILLEGAL_USE;
  condition = new (std::nothrow) NxQTLink(tree);
  if (condition == nullptr) {
    NxCallMemoryHandler(sizeof(NxQTLink));
    return ERR_NX_MEMORY;
  }
  return 0;
}

int NxClientAttrRight::GenCondition(NxAttributeRight*) {
  // The condition is a query on the stored right's class and member
  // between its bounds; without query processing none can be built, and a
  // right without a condition grants nothing.
  return ERR_NX_NOT_IMPL;
}

int NxClientAttrRight::EvaluateRight(NxTransactionResource* resource, const NxRef& object,
                                     NxRights& granted) {
  for (NxClientAttrRight* r = this; r != nullptr && !granted.IsAllAllowed();
       r = static_cast<NxClientAttrRight*>(r->GetNext())) {
    NxQTree* tree = r->GetCondition();
    if (tree == nullptr) continue;  // grants nothing
    if (conditionCompare == nullptr) return ERR_NX_NOT_IMPL;
    const int met = conditionCompare(resource, tree, object);
    if (met < 0) return met;
    if (met > 0) (void)granted.AddRights(r->rights);
  }
  return 0;
}

// ---------------------------------------------------------------------------

NxClientClassRight::NxClientClassRight(const NxClientClassRight& other)
    : NxClientRight(other), client(other.client), classId(other.classId) {
  for (NxClientAttrRight* r = other.FirstAttrRight(); r != nullptr;
       r = static_cast<NxClientAttrRight*>(r->GetNext())) {
    NxClientAttrRight* copy = new (std::nothrow) NxClientAttrRight(*r);
    if (copy == nullptr) {
      NxCallMemoryHandler(sizeof(NxClientAttrRight));
      valid = false;
      return;
    }
    attrRights.Append(copy);
  }
}

NxClientClassRight::~NxClientClassRight() = default;  // the list deletes the rights

int NxClientClassRight::AddAttrRight(u16 readable, u16 writable, u16 deletable,
                                     NxAttributeRight* stored) {
  NxClientAttrRight* right = new (std::nothrow) NxClientAttrRight(readable, writable, deletable);
  if (right == nullptr) {
    NxCallMemoryHandler(sizeof(NxClientAttrRight));
    return ERR_NX_MEMORY;
  }
  int rc = right->GenCondition(stored);
  if (rc < 0) {
    delete right;
    return rc;
  }
  attrRights.Append(right);
  return 0;
}
