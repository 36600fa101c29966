// Client rights on classes and attributes.
#include "inc/nxrights.h"

#include <atomic>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmetatype.h"
#include "inc/nxright.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "inc/nxlock.h"
#include "inc/nxqtree.h"
#include "inc/tools/nxmemory.h"

namespace {
// Set at each kernel start, read by every evaluation.
std::atomic<NxRightConditionCompare> conditionCompare{nullptr};
}  // namespace

// Hands back the function installed before, so a caller can put it back later. While null is
// installed, evaluating a right that has a condition ends in ERR_NX_NOT_IMPL.
NxRightConditionCompare NxSetRightConditionCompare(NxRightConditionCompare compare) {
  return conditionCompare.exchange(compare);
}

// Each requested kind of access needs its own bit, and the first one lacking refuses the whole
// request. An access of 0 is tested as a read, while a pure write or delete request does not ask
// for the readable bit.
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

// Drops one reference and returns how many remain. With a count of 2 the first call returns 1, the
// second deletes the link together with its tree and returns 0, so the caller must not touch the
// link after a 0.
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
  // Both rights now point to the same link and tree. The extra reference balances the Forget in
  // the destructor; without it the first right destroyed would take the tree from the other.
  if (condition != nullptr) condition->Remember();
}

NxClientAttrRight::~NxClientAttrRight() {
  if (condition != nullptr) (void)condition->Forget();
}

// A condition can be set only once per right. The tree passes to the link on success only; after
// an error it still belongs to the caller, which is why GenCondition deletes it then.
int NxClientAttrRight::SetCondition(NxQTree* tree) {
  if (condition != nullptr) return ERR_NX_ILLEGAL_USE;
  condition = new (std::nothrow) NxQTLink(tree);
  if (condition == nullptr) {
    NxCallMemoryHandler(sizeof(NxQTLink));
    return ERR_NX_MEMORY;
  }
  return 0;
}

namespace {

// Writes "member GTE lower AND member LTE upper" (prefix order, after the
// operators already written) with the stored right's bounds converted to
// the member's type.
int PutRange(NxGenericQuery& query, NxAttributeRight* stored) {
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  if (types == nullptr) return ERR_NX_NOT_INITIALIZED;
  const char type = static_cast<char>(stored->typeId);
  int rc = query.SetBoolOp(NxAND);
  // Both bounds are inclusive: a range of 10 to 20 becomes AND, member GTE 10, member LTE 20. The
  // converted value is released before rc is tested again, so a refused PutMember does not leak
  // it.
  for (int bound = 0; bound < 2 && rc >= 0; ++bound) {
    void* value = bound == 0 ? stored->GetFrom() : stored->GetTo();
    if (value == nullptr) return ERR_NX_ILLEGAL_PARAMETER;  // a bound that does not convert
    rc = query.PutMember(stored->scope, stored->memberpos, type, 1, value,
                         bound == 0 ? NxCMP_GTE : NxCMP_LTE, 1, 0);
    (void)types->Delete(type, value, 1);
  }
  return rc;
}

}  // namespace

int NxClientAttrRight::GenCondition(NxAttributeRight* stored) {
  if (stored == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = stored->GetBase();
  if (base == nullptr) return ERR_NX_NOT_OPENED;
  // The member's type decides whether there is a condition at all: a
  // right on a member without a base type grants nothing.
  if (!NxTypeMgr::IsValidType(static_cast<char>(stored->typeId))) return 0;
  NxGenericQuery query(base, stored->descId, NxPREFIX);
  const bool negated = (stored->rights & NxATTRIBUTERIGHTNEGATE) != 0;
  // In prefix order the NOT has to come before the AND to cover the whole range. A negated 10 to
  // 20 is met by 9 and 21, but not by 10 or 20.
  int rc = negated ? query.SetBoolOp(NxNOT) : 0;
  if (rc >= 0) rc = PutRange(query, stored);
  if (rc < 0) return rc;
  NxMetaType* desc = nullptr;
  rc = NxQGetActualCD(base, stored->descId, &desc, nullptr);
  if (rc < 0) return rc;
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  u16 sorts = 0;
  NxQTree* tree = nullptr;
  rc = query.BuildOptimizedQTree(base, cls, sorts, tree);
  // A positive result is refused as well, since only 0 with a tree counts as a finished condition.
  if (rc != 0 || tree == nullptr) {
    // Whatever the build left over is no condition to decide rights on.
    delete tree;
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  rc = SetCondition(tree);
  if (rc < 0) delete tree;
  return rc;
}

// Starts at this right and follows the list, so it has to be called on the first right for all to
// count. Rights of met conditions add up in granted, which is not cleared here; on an error it
// keeps what was added before.
int NxClientAttrRight::EvaluateRight(NxTransactionResource* resource, const NxRef& object,
                                     NxRights& granted) {
  for (NxClientAttrRight* r = this; r != nullptr && !granted.IsAllAllowed();
       r = static_cast<NxClientAttrRight*>(r->GetNext())) {
    NxQTree* tree = r->GetCondition();
    if (tree == nullptr) continue;  // grants nothing
    // Loaded only for a right that has a tree, so a list without conditions evaluates to 0 even
    // when no compare function is installed.
    const NxRightConditionCompare compare = conditionCompare.load();
    if (compare == nullptr) return ERR_NX_NOT_IMPL;
    const int met = compare(resource, tree, object);
    if (met < 0) return met;
    if (met > 0) (void)granted.AddRights(r->rights);
  }
  return 0;
}

// ---------------------------------------------------------------------------

NxClientClassRight::NxClientClassRight(const NxClientClassRight& other)
    : NxClientRight(other), client(other.client), classId(other.classId) {
  // Copies the rights in their order; the copies share the condition trees through their links.
  for (NxClientAttrRight* r = other.FirstAttrRight(); r != nullptr;
       r = static_cast<NxClientAttrRight*>(r->GetNext())) {
    NxClientAttrRight* copy = new (std::nothrow) NxClientAttrRight(*r);
    if (copy == nullptr) {
      NxCallMemoryHandler(sizeof(NxClientAttrRight));
      // A constructor cannot return an error, so this flag reports that the list holds only the
      // rights copied so far.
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
  // The right joins the list only once its condition is built, so a failure leaves the list as it
  // was.
  int rc = right->GenCondition(stored);
  if (rc < 0) {
    delete right;
    return rc;
  }
  attrRights.Append(right);
  return 0;
}
