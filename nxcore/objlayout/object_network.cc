// The object network walks and NxObject::ForgetCycle, which frees groups
// of objects in memory that point at each other.
#include "nxcore/inc/nxobjnetwork.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxset.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/object_set_util.h"

namespace {

// The entries of the pending stacks: one object pointer each.
constexpr u32 kStackEntriesPerBlock = 64;

// Takes one link off the object without ever destroying it.
int CountDown(NxObject* object) {
  const u32 count = object->GetLinkCount();
  if (count == 0) return ERR_NX_LINKCOUNT_TOO_LOW;
  object->SetLinkCount(count - 1);
  return 0;
}

// The object an owning on-demand reference keeps in memory, found in its
// object space whatever its link count: the walks themselves bring counts
// to 0 and must still reach the object, and loading it anew would make a
// second copy. Null when the reference owns nothing in memory.
NxObject* OwnedTarget(NxOnDemand* ref) {
  if (ref == nullptr || !ref->GetRef().IsValid() || ref->IsResponsible() == 0) return nullptr;
  NxTransactionResource* resource = ref->GetTargetResource();
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  return space != nullptr ? space->nts_FindRegistered(ref->GetRef().oid) : nullptr;
}

// Empties a set of references after every reference gave up its object,
// so that destroying them releases nothing.
int ClearReferences(NxSet* storage) {
  if (storage == nullptr) return 0;
  for (u32 i = 0; i < storage->GetNum(); ++i) {
    if (NxOnDemand* ref = nxobjset::RefAt(storage, i)) ref->ReleaseResponsibility();
  }
  return storage->Clear();
}

NxMetaOnDemand* ElementRefType(NxMetaOnDemandSet* desc) {
  NxMetaType* element = desc->GetLinkedDesc();
  return element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
}

// Walks the object with its own class description.
int WalkObject(NxObjectWalker& walker, NxObject* object) {
  NxMetaType* type = object->GetMetaType();
  NxMetaClass* cls = type != nullptr ? type->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return walker(cls, object);
}

}  // namespace

// ---- Pointer stack ----------------------------------------------------------

NxObjectPointerStack::NxObjectPointerStack()
    : entries_(sizeof(NxObject*), kStackEntriesPerBlock, alignof(NxObject*)) {}

int NxObjectPointerStack::push(NxObject* object) {
  void* entry = entries_.GetEntry();
  if (entry == nullptr) return ERR_NX_MEMORY;
  *static_cast<NxObject**>(entry) = object;
  ++count_;
  return 0;
}

NxObject* NxObjectPointerStack::pop() {
  if (count_ == 0) return nullptr;
  // The entry stays readable until the next push.
  void* entry = entries_.UngetEntry();
  --count_;
  return entry != nullptr ? *static_cast<NxObject**>(entry) : nullptr;
}

// ---- Finding the edges of one object ----------------------------------------

int NxObjectPointerIterator::WalkNode(NxObject* node) {
  if (node == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  node_ = node;
  return WalkObject(*this, node);
}

int NxObjectPointerIterator::HandleBaseType(void*, char, unsigned int) { return 0; }
int NxObjectPointerIterator::HandleTypeSet(NxSet*, NxMetaTypeSet*) { return 0; }

int NxObjectPointerIterator::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) {
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return *ref != nullptr ? doSomething(node_, *ref) : 0;
}

int NxObjectPointerIterator::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const NxSet* storage = set->GetRep();
  const u32 n = storage != nullptr ? storage->GetNum() : 0;
  // A set that does not hold pointers holds references to its objects.
  if (set->GetAccessMethod() != NxINDIRECT) {
    if (depth_ != NxDEEP) return 0;
    for (u32 i = 0; i < n; ++i) {
      const int rc = HandleOnDemand(nxobjset::RefAt(storage, i), nullptr);
      if (rc < 0) return rc;
    }
    return 0;
  }
  for (u32 i = 0; i < n; ++i) {
    NxObject* element = nxobjset::ObjectAt(storage, i);
    if (element == nullptr) continue;
    const int rc = doSomething(node_, element);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxObjectPointerIterator::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand*) {
  if (depth_ != NxDEEP) return 0;
  NxObject* target = OwnedTarget(ref);
  return target != nullptr ? doSomething(node_, target) : 0;
}

int NxObjectPointerIterator::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) {
  if (depth_ != NxDEEP) return 0;
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaOnDemand* refType = ElementRefType(desc);
  if (refType == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  const NxSet* storage = set->GetRep();
  const u32 n = storage != nullptr ? storage->GetNum() : 0;
  for (u32 i = 0; i < n; ++i) {
    const int rc = HandleOnDemand(nxobjset::RefAt(storage, i), refType);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxEdgeIterator::doSomething(NxObject* from, NxObject* to) {
  return parser_->handleEdge(from, to);
}

// ---- The walk ---------------------------------------------------------------

NxObjectNetworkParser::NxObjectNetworkParser(unsigned mark, NxTypeMgr* types, NxDepthMode depth)
    : mark_(mark & NxOBJ_VISITED), edges_(this, types, depth) {}

NxObjectNetworkParser::~NxObjectNetworkParser() = default;

int NxObjectNetworkParser::handleEdge(NxObject*, NxObject* to) {
  if (to == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 bit = to->IsVisited() != 0 ? NxOBJ_VISITED : 0;
  if (bit == mark_) return 0;
  const int rc = stack_.push(to);
  if (rc < 0) return rc;
  if (bit != 0) {
    to->UnsetVisited();
  } else {
    to->SetVisited();
  }
  return 0;
}

int NxObjectNetworkParser::handleNode(NxObject* object) { return edges_.WalkNode(object); }

int NxObjectNetworkParser::StartWith(NxObject* start) {
  int rc = handleEdge(nullptr, start);
  while (rc >= 0 && !stack_.IsEmpty()) rc = handleNode(stack_.pop());
  return rc;
}

// ---- Counting down ----------------------------------------------------------

int NxCountDownParser::handleEdge(NxObject* from, NxObject* to) {
  if (to == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // An object new to the base goes where the object pointing at it lives.
  if (from != nullptr && (to->GetBase() == nullptr || to->GetObjId().IsNull()) &&
      from->GetBase() != nullptr) {
    (void)to->Assign(from->GetBase());  // an object that cannot be assigned is counted all the same
  }
  const int rc = CountDown(to);
  if (rc < 0) return rc;
  return NxObjectNetworkParser::handleEdge(from, to);
}

// ---- Counting up what is held from outside ----------------------------------

int NxUpCounter::doSomething(NxObject*, NxObject* to) {
  if (to == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 count = to->GetLinkCount();
  if (count == 0) {
    const int rc = parser_->held_.push(to);
    if (rc < 0) return rc;
  }
  to->SetLinkCount(count + 1);
  return 0;
}

int NxCountUpIfNecessaryParser::handleNode(NxObject* object) {
  if (object != nullptr && object->GetLinkCount() > 0) {
    const int rc = held_.push(object);
    if (rc < 0) return rc;
  }
  return NxObjectNetworkParser::handleNode(object);
}

int NxCountUpIfNecessaryParser::Finish() {
  if (finished_) return 0;
  finished_ = true;
  int result = 0;
  while (!held_.IsEmpty()) {
    NxObject* object = held_.pop();
    const int rc = upCounter_.WalkNode(object);
    if (rc < 0 && result == 0) result = rc;
  }
  return result;
}

NxCountUpIfNecessaryParser::~NxCountUpIfNecessaryParser() { (void)Finish(); }

// ---- Deleting what nothing holds --------------------------------------------

int NxObjectClearer::HandleBaseType(void*, char, unsigned int) { return 0; }
int NxObjectClearer::HandleTypeSet(NxSet*, NxMetaTypeSet*) { return 0; }

int NxObjectClearer::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) {
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *ref = nullptr;
  return 0;
}

// A set is emptied without releasing what the walks took the links of
// already: its pointers always, its owning references at deep depth. An
// element may be deleted before the set that held it.
int NxObjectClearer::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxSet* storage = set->GetRep();
  if (storage == nullptr) return 0;
  if (set->GetAccessMethod() == NxINDIRECT) return storage->Clear();
  return depth_ == NxDEEP ? ClearReferences(storage) : 0;
}

int NxObjectClearer::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand*) {
  if (depth_ == NxDEEP && ref != nullptr) ref->ReleaseResponsibility();
  return 0;
}

int NxObjectClearer::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet*) {
  if (depth_ != NxDEEP) return 0;
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return ClearReferences(set->GetRep());
}

int NxCollectGarbageParser::handleNode(NxObject* object) {
  const int rc = garbage_.push(object);
  if (rc < 0) return rc;
  return NxObjectNetworkParser::handleNode(object);
}

int NxCollectGarbageParser::handleEdge(NxObject* from, NxObject* to) {
  if (to == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (to->GetLinkCount() != 0) return 0;
  return NxObjectNetworkParser::handleEdge(from, to);
}

int NxCollectGarbageParser::Finish() {
  if (finished_) return 0;
  finished_ = true;
  int result = 0;
  while (!garbage_.IsEmpty()) {
    NxObject* object = garbage_.pop();
    (void)object->DeActivate();
    const int rc = WalkObject(clearer_, object);
    if (rc < 0 && result == 0) result = rc;
    NxTransactionResource* resource = object->GetTransactionResource();
    NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
    if (space != nullptr && !object->GetObjId().IsNull()) {
      (void)space->UnRegister(object->GetObjId(), object);  // absent when never registered
    }
    delete object;
  }
  return result;
}

NxCollectGarbageParser::~NxCollectGarbageParser() { (void)Finish(); }

// ---- ForgetCycle ------------------------------------------------------------

namespace {

// Puts the visited bits of a walk that stopped half-way back.
void ClearMarks(NxObject* start, NxTypeMgr* types, NxDepthMode depth) {
  NxObjectNetworkParser clear(0, types, depth);
  (void)clear.StartWith(start);
}

}  // namespace

int NxObject::ForgetCycle(NxDepthMode depth) {
  if (depth == NxFLAT) return Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  NxObject* start = depth == NxSHALLOW ? nullptr : cast2NxObject();
  if (start == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (start->GetMetaType() == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  NxBase* base = start->GetBase();
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxTypeMgr* types = base->GetTypeMgr();
  {
    NxCountDownParser down(types, depth);
    const int rc = down.StartWith(start);
    if (rc < 0) {
      ClearMarks(start, types, depth);
      return rc;
    }
  }
  {
    NxCountUpIfNecessaryParser up(types, depth);
    int rc = up.StartWith(start);
    const int finished = up.Finish();
    if (rc >= 0) rc = finished;
    if (rc < 0) {
      ClearMarks(start, types, depth);
      return rc;
    }
  }
  const int remaining = static_cast<int>(start->GetLinkCount());
  NxCollectGarbageParser collect(types, depth);
  int rc = collect.StartWith(start);
  const int finished = collect.Finish();
  if (rc >= 0) rc = finished;
  return rc < 0 ? rc : remaining;
}
