// Copies of descriptions: Copy writes this object's declared fields of
// every level into an existing object, Clone makes a new one. Clones are
// deep for the parts a description owns (members, base entries, index
// descriptions) and shallow for handles, which the description table owns.
// Ids, flags, time stamps, states, sizes, the description's own handle, the
// class ids of links and the derived ids are not copied: assigning,
// linking and preparing the copy sets them again.
#include <new>

#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"

namespace {

// A new description of class T with this one's content copied in.
template <class T>
T* CloneBy(T* source) {
  // The clone starts from the default constructor, so whatever Copy does not write keeps its
  // initial value. Null means that there was no memory; callers check for it before they add the
  // fields of their own class.
  T* clone = new (std::nothrow) T();
  if (clone != nullptr) source->Copy(clone);
  return clone;
}

}  // namespace

// The root of the Copy chain: each override calls the level above it first and then writes its own
// fields. A null target is passed through as null.
NxMetaType* NxMetaType::Copy(NxMetaType* target) {
  if (target == nullptr) return nullptr;
  target->typeName = typeName;
  return target;
}

NxMetaType* NxMetaContainer::Copy(NxMetaType* target) {
  NxMetaType::Copy(target);
  // The cast decides how far the copy goes. A target that is not a container keeps what the level
  // above has written, here the type name, and is returned without an error.
  NxMetaContainer* to = target != nullptr ? target->cast2NxMetaContainer() : nullptr;
  if (to == nullptr) return target;
  to->linkname = linkname;
  to->itemaccmeth = itemaccmeth;
  return target;
}

NxMetaType* NxMetaSet::Copy(NxMetaType* target) {
  NxMetaContainer::Copy(target);
  NxMetaSet* to = target != nullptr ? target->cast2NxMetaSet() : nullptr;
  if (to == nullptr) return target;
  to->settype = settype;
  return target;
}

// Members and base entries are cloned one by one and appended in their present order. Nothing here
// empties the target's lists first, so the copy is meant for a target that has none yet, such as
// the new object from CloneBy.
NxMetaType* NxMetaClass::Copy(NxMetaType* target) {
  NxMetaType::Copy(target);
  NxMetaClass* to = target != nullptr ? target->cast2NxMetaClass() : nullptr;
  if (to == nullptr) return target;
  to->classtype = classtype;
  to->classattr = classattr;
  // The appends' results are not examined: the copy goes on with the next
  // part.
  for (u32 k = 0; k < member.GetNum(); ++k) {
    NxMember* m = static_cast<NxMember*>(member.nts_Element(k));
    NxMember* c = m != nullptr ? m->Clone() : nullptr;
    // A successful append hands the clone to the target. After a negative result it still belongs
    // to this function and is deleted here.
    if (c != nullptr && to->AppendMember(c) < 0) delete c;
  }
  for (u32 k = 0; k < inherits.GetNum(); ++k) {
    NxInherit* e = inherits.nts_Element(k);
    NxInherit* c = e != nullptr ? e->Clone() : nullptr;
    if (c != nullptr && to->AppendInherit(c) < 0) delete c;
  }
  return target;
}

// The class level runs first, so the members have already been appended when the index
// descriptions follow.
NxMetaType* NxMetaPersClass::Copy(NxMetaType* target) {
  NxMetaClass::Copy(target);
  NxMetaPersClass* to = target != nullptr ? target->cast2NxMetaPersClass() : nullptr;
  if (to == nullptr) return target;
  for (u32 k = 0; k < idxdescs.GetNum(); ++k) {
    NxIndexDesc* d = static_cast<NxIndexDesc*>(idxdescs.nts_Element(k));
    NxIndexDesc* c = d != nullptr ? d->Clone() : nullptr;
    if (c != nullptr && to->AppendIdxDesc(c) < 0) delete c;
  }
  return target;
}

NxMetaType* NxMetaPersClass::Clone() { return CloneBy(this); }

NxMetaType* NxMetaPersContainer::Clone() {
  NxMetaPersContainer* clone = CloneBy(this);
  if (clone == nullptr) return nullptr;
  // Only the handle's pointer is taken over, so source and clone refer to the same handle and
  // neither may delete it. The Copy functions in this file do not touch it, which is why Clone
  // sets it.
  clone->elemHandle = elemHandle;
  clone->linkname = linkname;
  clone->_SetType = _SetType;
  return clone;
}

NxMetaType* NxMetaNonPersClass::Clone() { return CloneBy(this); }

NxMetaType* NxMetaOnDemand::Clone() {
  NxMetaOnDemand* clone = CloneBy(this);
  if (clone == nullptr) return nullptr;
  clone->linkname = linkname;
  clone->refHandle = refHandle;
  return clone;
}

// The type id is set here because no Copy function in this file carries it; copying into an
// existing object by those functions leaves its type id as it was.
NxMetaType* NxMetaTypeSet::Clone() {
  NxMetaTypeSet* clone = CloneBy(this);
  if (clone != nullptr) clone->typeId = typeId;
  return clone;
}

NxMetaType* NxMetaOnDemandSet::Clone() {
  NxMetaOnDemandSet* clone = CloneBy(this);
  if (clone != nullptr) clone->elemHandle = elemHandle;
  return clone;
}

NxMetaType* NxMetaContainerSet::Clone() {
  NxMetaContainerSet* clone = CloneBy(this);
  if (clone != nullptr) clone->elemHandle = elemHandle;
  return clone;
}

NxMetaType* NxMetaPersClassSet::Clone() {
  NxMetaPersClassSet* clone = CloneBy(this);
  if (clone != nullptr) clone->elemHandle = elemHandle;
  return clone;
}

NxMetaType* NxMetaNonPersClassSet::Clone() {
  NxMetaNonPersClassSet* clone = CloneBy(this);
  if (clone != nullptr) clone->elemHandle = elemHandle;
  return clone;
}

NxMetaType* NxMetaBasicType::Clone() {
  NxMetaBasicType* clone = CloneBy(this);
  if (clone != nullptr) clone->typeId = typeId;
  return clone;
}

// Members and base entries.

NxMember* NxMember::Copy(NxMember* target) {
  // Covers what all kinds of member share. What a member refers to, a type id or a handle, depends
  // on its kind and is added by the Clone of that kind.
  if (target == nullptr) return nullptr;
  target->membername = membername;
  target->linkname = linkname;
  target->accmeth = accmeth;
  target->accspec = accspec;
  target->storageclass = storageclass;
  target->modifier = modifier;
  target->NumArrItems = NumArrItems;
  return target;
}

NxMember* NxTypeMember::Clone() {
  NxTypeMember* clone = CloneBy(this);
  if (clone != nullptr) clone->typeId = typeId;
  return clone;
}

// The handle is shared with the source member, not duplicated; the same holds for the other member
// kinds below that carry one.
NxMember* NxOnDemandMember::Clone() {
  NxOnDemandMember* clone = CloneBy(this);
  if (clone != nullptr) clone->handle = handle;
  return clone;
}

NxMember* NxContainerMember::Clone() {
  NxContainerMember* clone = CloneBy(this);
  if (clone != nullptr) clone->handle = handle;
  return clone;
}

NxMember* NxPersContainerMember::Clone() {
  NxPersContainerMember* clone = CloneBy(this);
  if (clone != nullptr) clone->handle = handle;
  return clone;
}

NxMember* NxPersClassMember::Clone() {
  NxPersClassMember* clone = CloneBy(this);
  if (clone != nullptr) clone->handle = handle;
  return clone;
}

NxMember* NxNonPersClassMember::Clone() {
  NxNonPersClassMember* clone = CloneBy(this);
  if (clone != nullptr) clone->handle = handle;
  return clone;
}

// Built directly and not through CloneBy, which needs a Copy function to call.
NxInherit* NxInherit::Clone() {
  NxInherit* clone = new (std::nothrow) NxInherit();
  if (clone == nullptr) return nullptr;
  clone->attr = attr;
  clone->classname = classname;
  return clone;
}

// Index descriptions.

NxIdxEntry* NxIdxEntry::Copy(NxIdxEntry* target) {
  // Only the part common to all entry kinds; member names, nested entries and parameters are added
  // by each kind's Clone.
  if (target == nullptr) return nullptr;
  target->significance = significance;
  target->indexName = indexName;
  target->serviceName = serviceName;
  return target;
}

NxIdxEntry* NxIdxMemberEntry::Clone() {
  NxIdxMemberEntry* clone = CloneBy(this);
  if (clone != nullptr) clone->membername = membername;
  return clone;
}

NxIdxEntry* NxIdxClassEntry::Clone() {
  NxIdxClassEntry* clone = CloneBy(this);
  if (clone == nullptr) return nullptr;
  clone->membername = membername;
  // The nested entry is cloned through its own virtual Clone, so a chain of nested entries is
  // copied to its end and the two trees share no entry.
  if (pSubEntry != nullptr) clone->pSubEntry = pSubEntry->Clone();
  return clone;
}

NxIdxEntry* NxIdxCompoundEntry::Clone() {
  NxIdxCompoundEntry* clone = CloneBy(this);
  if (clone == nullptr) return nullptr;
  // Components are appended in ascending position, since their order is part of the key: an index
  // over a, then b, stays a, then b. Each component clones itself, so a class entry inside brings
  // its nested entry along.
  for (u32 k = 0; k < components.GetNum(); ++k) {
    NxIdxEntry* e = static_cast<NxIdxEntry*>(components.nts_Element(k));
    NxIdxEntry* c = e != nullptr ? e->Clone() : nullptr;
    if (c != nullptr && clone->Append(c) < 0) delete c;
  }
  return clone;
}

NxIdxEntry* NxIdxFulltextEntry::Clone() {
  NxIdxFulltextEntry* clone = CloneBy(this);
  if (clone == nullptr) return nullptr;
  clone->membername = membername;
  clone->parameters = parameters;
  return clone;
}

NxIdxDesc* NxIdxDesc::Clone() {
  NxIdxDesc* clone = new (std::nothrow) NxIdxDesc();
  if (clone == nullptr) return nullptr;
  clone->linkname = linkname;
  clone->indexname = indexname;
  clone->serviceName = serviceName;
  NxIdxEntry* root = nullptr;
  // A description without an entry is not an error: the clone then has just its names. Otherwise
  // the root's Clone copies the whole tree, and the new description takes it over if the append
  // succeeds.
  if (GetIdxEntry(root) == 0 && root != nullptr) {
    NxIdxEntry* c = root->Clone();
    if (c != nullptr && clone->AppendIdxEntry(c) < 0) delete c;
  }
  return clone;
}

// This is the clone that NxMetaPersClass::Copy appends for each index. The inner description is
// cloned too, so changing one class's index leaves the other's alone; without an inner description
// only the index name is carried over.
NxIndexDesc* NxIndexDesc::Clone() {
  NxIndexDesc* clone = new (std::nothrow) NxIndexDesc();
  if (clone == nullptr) return nullptr;
  if (desc != nullptr) clone->desc = desc->Clone();
  clone->indexname = indexname;
  return clone;
}
