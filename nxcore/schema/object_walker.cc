// The object walker and the Apply operations of descriptions and members
// that drive it.
#include <algorithm>
#include <memory>

#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"

namespace {

// The end of a set or of the member list ends a visit without error.
int EndIsSuccess(int rc) { return rc == ERR_NX_RANGE ? 0 : rc; }

}  // namespace

// Descriptions.

int NxMetaClass::Apply(void* data, NxObjectWalker* walker) {
  if (data == nullptr || walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The walker's range is cut to the class's own member count, so an end beyond it is harmless.
  // With a first of 2, an end of 10 and four members, k takes the values 2 and 3.
  const u32 end = std::min<u32>(walker->GetEnd(), paramCount);
  // A null entry ends the loop as the count does, so entries behind a gap are not visited.
  for (u32 k = walker->GetFirst(); k < end && params[k] != nullptr; ++k) {
    NxMemberParam* p = params[k];
    // The member goes through the walker, not straight to its own Apply, because HandleMember
    // spreads arrays over their elements first.
    const int rc =
        walker->HandleMember(static_cast<char*>(data) + p->GetMemOffset(), p->GetMember());
    // ERR_NX_RANGE from a handler skips the remaining members of this class but comes back as 0,
    // so the caller goes on with its next item. Other nonzero results travel up and end the walk.
    if (rc != 0) return EndIsSuccess(rc);
  }
  return 0;
}

int NxMetaPersContainer::Apply(void* data, NxObjectWalker* walker) {
  const int rc = NxMetaClass::Apply(data, walker);
  // The elements follow the members. Members cut short by ERR_NX_RANGE have already answered 0
  // here, so the elements are still visited in that case.
  if (rc != 0) return rc;
  return walker->HandlePersContainer(Cast2NxObject(data), this);
}

int NxMetaOnDemand::Apply(void* data, NxObjectWalker* walker) {
  return walker->HandleOnDemand(Cast2NxOnDemand(data), this);
}

int NxMetaTypeSet::Apply(void* data, NxObjectWalker* walker) {
  return walker->HandleTypeSet(static_cast<NxSet*>(data), this);
}

int NxMetaNonPersClassSet::Apply(void* data, NxObjectWalker* walker) {
  return walker->HandleNonPersClassSet(Cast2NxSet(data), this);
}

int NxMetaPersClassSet::Apply(void* data, NxObjectWalker* walker) {
  return walker->HandlePersClassSet(Cast2NxObjectSet(data), this);
}

int NxMetaOnDemandSet::Apply(void* data, NxObjectWalker* walker) {
  // The reinterpret_cast leaves the address as it is, so this relies on an on-demand set starting
  // where its object set part starts.
  return walker->HandleOnDemandSet(reinterpret_cast<NxOnDemandSet*>(Cast2NxObjectSet(data)), this);
}

int NxMetaBasicType::Apply(void* data, NxObjectWalker* walker) {
  // The last argument is 0 for a single value; HandleTypeSet passes 1 for an element of a set,
  // which lets a handler tell them apart.
  return walker->HandleBaseType(data, static_cast<char>(typeId), 0);
}

// Members.

int NxMember::Apply(void* data, NxObjectWalker* walker) {
  NxMetaType* desc = GetLinkedDesc();
  if (desc == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return desc->Apply(data, walker);
}

int NxTypeMember::Apply(void* data, NxObjectWalker* walker) {
  return walker->HandleBaseType(data, static_cast<char>(typeId), 0);
}

int NxPersClassMember::Apply(void* data, NxObjectWalker* walker) {
  NxMetaType* desc = GetLinkedDesc();
  // A description that is not linked and one that is linked but not a persistent class end in the
  // same error.
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  if (accmeth != NxINDIRECT) return walker->HandleEmbeddedObject(data, cls);
  // The member holds the start of the referenced object's class data.
  void** slot = static_cast<void**>(data);
  NxObject* object = cls->Cast2NxObject(*slot);
  // The handler gets the address of a local pointer and may replace or clear it. The slot is then
  // rewritten, converted back to class data, before rc is returned, so a change is kept even when
  // the handler stops the walk.
  const int rc = walker->HandleNxObjectPtr(&object, cls);
  *slot = object != nullptr ? cls->Cast2Base(object) : nullptr;
  return rc;
}

int NxNonPersClassMember::Apply(void* data, NxObjectWalker* walker) {
  NxMetaType* desc = GetLinkedDesc();
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return walker->HandleEmbeddedObject(data, cls);
}

int NxMemberParam::Apply(void* data, NxObjectWalker* walker) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Here data is the start of the enclosing class data, and the member's offset is added to it.
  // The walker's range is not consulted on this way in.
  return walker->HandleMember(static_cast<char*>(data) + memOffset, member);
}

// The walker.

NxObjectWalker::~NxObjectWalker() = default;

// The range is half open: SetRange(0, 1) selects the first member alone. NxMetaClass::Apply reads
// the range again for each class it enters, so it also limits embedded and referenced objects, not
// just the outermost one.
void NxObjectWalker::SetRange(unsigned short from, unsigned short to) {
  first = from;
  end = to;
}

int NxObjectWalker::operator()(NxMetaClass* cls, void* data) {
  if (cls == nullptr || data == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Nothing is put on the path here, since data need not belong to an object. A reference back to
  // the start is therefore entered once more before OnPath stops it.
  return cls->Apply(data, this);
}

int NxObjectWalker::operator()(NxMetaClass* cls, NxObject* object) {
  NxMetaPersClass* pers = cls != nullptr ? cls->cast2NxMetaPersClass() : nullptr;
  if (pers == nullptr || object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  void* data = pers->Cast2Base(object);
  // The path holds class data addresses, the same form HandleNxObjectPtr looks up. Push and pop
  // must stay paired around Apply, so the result is kept in rc until the entry is gone.
  path.push_back(data);
  const int rc = pers->Apply(data, this);
  path.pop_back();
  return rc;
}

// The path is just the chain now being walked, not a list of everything seen. If A refers to B and
// C and both refer to D, D is visited twice; if A refers to B and B back to A, the second A is
// skipped.
bool NxObjectWalker::OnPath(const void* data) const {
  return std::find(path.begin(), path.end(), data) != path.end();
}

int NxObjectWalker::HandleMember(void* data, NxMember* member) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!member->IsArray()) return member->Apply(data, this);
  const u32 n = member->GetNumArrItems();
  // This must come before the division by n below.
  if (n == 0) return 0;
  // The member size covers the whole array: 12 bytes in 3 items give 4 bytes each, at offsets 0, 4
  // and 8.
  const u32 size = member->GetMemSize() / n;
  for (u32 i = 0; i < n; ++i) {
    const int rc = HandleArrayElement(static_cast<char*>(data) + i * size, member, i);
    // ERR_NX_RANGE ends this array, and the walk goes on with the next member.
    if (rc != 0) return EndIsSuccess(rc);
  }
  return 0;
}

int NxObjectWalker::HandleArrayElement(void* data, NxMember* member, unsigned int) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return member->Apply(data, this);
}

// The default does nothing with a value; its 0 keeps the loops above it running.
int NxObjectWalker::HandleBaseType(void*, char, unsigned int) { return 0; }

int NxObjectWalker::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) {
  if (ref == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // An empty reference counts as visited, so it does not end the walk.
  if (*ref == nullptr) return 0;
  void* data = cls->Cast2Base(*ref);
  // An object already on the path is being walked: going in again would
  // never end on a cyclic graph.
  if (OnPath(data)) return 0;
  path.push_back(data);
  const int rc = cls->Apply(data, this);
  path.pop_back();
  return rc;
}

int NxObjectWalker::HandleEmbeddedObject(void* data, NxMetaClass* cls) {
  if (data == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // No path entry is needed: an embedded part cannot contain itself by value, and references
  // inside it pass through HandleNxObjectPtr.
  return cls->Apply(data, this);
}

// The referenced object is loaded without lock or watch for the visit and
// given back afterwards. What the release answers is the object's
// remaining link count: only an error of it is the visit's result, a count
// would end the walk as if a handler had asked to stop.
int NxObjectWalker::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) {
  if (ref == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!ref->GetRef().IsValid()) return 0;
  NxMetaType* target = desc->GetLinkedDesc();
  NxMetaPersClass* cls = target != nullptr ? target->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  NxObject* object = nullptr;
  const int got = ref->Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (got < 0) return got;
  // HandleNxObjectPtr may change object through its address, so the pointer that Get delivered is
  // kept for the release.
  NxObject* loaded = object;
  const int rc = HandleNxObjectPtr(&object, cls);
  const int released = ref->Unget(loaded, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // The visit's own result takes precedence over an error of the release.
  if (rc != 0) return rc;
  return released < 0 ? released : 0;
}

int NxObjectWalker::HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Without a type manager the set is passed over and the walk goes on.
  if (typeMgr == nullptr) return 0;
  const char type = static_cast<char>(desc->GetTypeId());
  if (!NxTypeMgr::IsValidType(type)) return ERR_NX_CLASSDESC_NOT_LINKED;
  const bool direct = set->GetAccMethod() == NxDIRECT;
  for (u32 i = 0; i < set->GetNum(); ++i) {
    void* element = set->Element(i);
    // In a set that is not direct, the slot holds a pointer to the value, so one more step leads
    // to the value itself.
    if (!direct && element != nullptr) element = *static_cast<void**>(element);
    const int rc = HandleBaseType(element, type, 1);
    if (rc != 0) return EndIsSuccess(rc);
  }
  return 0;
}

int NxObjectWalker::HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // An empty set is done before its description is examined, so an element type that is not linked
  // is an error just when there are elements.
  if (set->GetNum() == 0) return 0;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaClass* cls = element != nullptr ? element->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  const bool direct = set->GetAccMethod() == NxDIRECT;
  for (u32 i = 0; i < set->GetNum(); ++i) {
    void* data = set->Element(i);
    if (!direct && data != nullptr) data = *static_cast<void**>(data);
    // A null element is not skipped: HandleEmbeddedObject answers ERR_NX_ILLEGAL_PARAMETER for it,
    // which ends the walk.
    const int rc = HandleEmbeddedObject(data, cls);
    if (rc != 0) return EndIsSuccess(rc);
  }
  return 0;
}

int NxObjectWalker::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaPersClass* cls = element != nullptr ? element->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  // The loop has no count and runs until Get fails. With three elements, positions 0 to 2 are
  // visited and position 3 answers ERR_NX_RANGE, which becomes 0.
  for (int pos = 0;; ++pos) {
    NxObject* object = nullptr;
    const int got = set->Get(object, pos, NxSTART);
    if (got < 0) return EndIsSuccess(got);
    // The result is tested after Unget, so an element is given back even when the visit stops
    // early.
    const int rc = HandleNxObjectPtr(&object, cls);
    set->Unget(object);
    if (rc != 0) return EndIsSuccess(rc);
  }
}

int NxObjectWalker::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaOnDemand* refType = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
  if (refType == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  NxOnDemand ref;
  for (int pos = 0;; ++pos) {
    const int got = set->odGet(ref, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (got < 0) return EndIsSuccess(got);
    // HandleOnDemand loads and releases the referenced object itself; this loop handles just the
    // reference, which is reused for each position.
    const int rc = HandleOnDemand(&ref, refType);
    (void)set->Unget(ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the copy holds no link
    if (rc != 0) return EndIsSuccess(rc);
  }
}

int NxObjectWalker::HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) {
  if (container == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaClass* cls = element != nullptr ? element->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  // The container part: behind the members of a generic instance, where
  // the object says for a compiled one.
  auto* items = static_cast<NxBasicContainer*>(desc->GetContainerAddress(container));
  if (items == nullptr) return ERR_NX_NOT_IMPL;
  // Null for a non-persistent element class, whose items are then used as they come from the
  // container.
  NxMetaPersClass* pers = cls->cast2NxMetaPersClass();
  // The unique_ptr frees the iterator on the early return as well. A null iterator ends the loop
  // at once, like an empty container.
  std::unique_ptr<NxBasicIterator> it(items->Begin());
  for (; it != nullptr && it->NotDone() != 0; (void)it->Next()) {
    void* data = items->Get(it.get());
    if (data == nullptr) continue;
    // A persistent element is an object: its members start where it says.
    if (pers != nullptr) data = pers->Cast2Base(pers->Cast2NxObject(data));
    // Elements are applied directly, not through HandleNxObjectPtr, so they get no path entry.
    const int rc = cls->Apply(data, this);
    if (rc != 0) return rc;
  }
  return 0;
}
