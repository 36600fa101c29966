// Persistent containers in records: the container class's own part, then
// the element count and each element as the element description writes
// it; and the members that hold persistent containers.
//
// A container read from a record gets its new elements behind the old
// ones; only when every stored element has been read are the old ones
// dropped (on a refresh), so a damaged record leaves a list or a tree as it
// was. An array cannot give single elements back: it keeps what was read.
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/objlayout/canonic_functors.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

namespace {

// The container part of an instance: generic instances keep it behind
// their members; compiled ones reach it through an accessor of their own,
// which is not built yet.
NxBasicContainer* ContainerOf(NxMetaPersContainer* desc, void* instance) {
  return static_cast<NxBasicContainer*>(desc->GetContainerAddress(instance));
}

// Where an element's stored members begin: a persistent element is an
// object in the node, its members start where the object says (the member
// area of a canonic one).
void* ElementStart(NxMetaType* element, void* data) {
  NxMetaPersClass* pers = element->cast2NxMetaPersClass();
  if (pers == nullptr) return data;
  return pers->Cast2Base(pers->Cast2NxObject(data));
}

// The smallest stored element: a class part holds at least its end offset.
u32 SmallestElement(NxMetaType* element) { return element->cast2NxMetaClass() != nullptr ? 4 : 1; }

// Makes an element in a node's memory: a basic value through the type
// manager, a class instance through its make function; null when it
// cannot be made.
void* MakeElement(NxMetaType* element, void* memory, NxBuffer* buffer, int mode) {
  if (NxMetaBasicType* basic = element->cast2NxMetaBasicType()) {
    NxTypeMgr* types = buffer->GetTypeMgr();
    if (types == nullptr) return nullptr;
    if (NxTypeConstructorFunc make = types->ConstructorPtrGet(static_cast<char>(basic->GetTypeId()))) {
      make(memory, 1, 1);
    }
    return memory;
  }
  NxPtr2SurrTuple* tuple = nullptr;
  if (NxMetaNonPersClass* cls = element->cast2NxMetaNonPersClass()) {
    return cls->_Make(buffer->GetBase(), nullptr, tuple, memory, mode & 4);
  }
  if (NxMetaPersClass* cls = element->cast2NxMetaPersClass()) {
    return cls->_Make(buffer->GetBase(), nullptr, tuple, memory, mode & 4);
  }
  return nullptr;
}

// Removes a node. Its element was made in the node's memory, so it is
// destroyed there first and not freed. An array keeps its elements (it
// cannot give single ones back), so they stay whole.
void DropNode(NxBasicContainer* container, NxMetaType* element, NxBasicNode* node,
              NxBuffer* buffer) {
  if (container->GetKind() != NxBASIC_ARRAY) {
    DestroyContainerElement(buffer->GetTypeMgr(), element, container->Get(node));
  }
  (void)container->Delete(node);  // the node was found in this container
}

// Writes the elements after the class part: the count, then `step` for
// each element in order (with the element's description and address); the
// first error ends the walk. ERR_NX_NO_CLASSDESC (a count of 0 written)
// without an element description, ERR_NX_NOT_IMPL without a container part
// to walk, ERR_NX_INTERNAL_ERROR when the container changed meanwhile.
template <class Step>
int PutElements(NxMetaPersContainer* desc, void* object, NxBuffer* buffer, Step step) {
  NxMetaType* element = desc->GetLinkedDesc();
  if (element == nullptr) {
    (void)nxrecord::PutCount(buffer, 0);
    return ERR_NX_NO_CLASSDESC;
  }
  NxBasicContainer* container = ContainerOf(desc, object);
  if (container == nullptr) return ERR_NX_NOT_IMPL;
  const u32 count = container->GetNum();
  const int rc = nxrecord::PutCount(buffer, count);
  if (rc < 0) return rc;
  std::unique_ptr<NxBasicIterator> it(container->Begin());
  Outcome out;
  u32 visited = 0;
  for (; it != nullptr && it->NotDone() != 0; (void)it->Next()) {
    ++visited;
    void* data = ElementStart(element, container->Get(it.get()));
    if (!out.Add(step(element, data))) break;
  }
  if (out.Result() < 0) return out.Result();
  return visited == count ? out.Result() : ERR_NX_INTERNAL_ERROR;
}

}  // namespace

int NxMetaPersContainer::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  if (!out.Add(NxMetaClass::StoreBuffer(object, buffer, flags))) return out.Result();
  out.Add(PutElements(this, object, buffer, [&](NxMetaType* element, void* data) {
    return element->StoreBuffer(data, buffer, flags);
  }));
  return out.Result();
}

int NxMetaPersContainer::GetBuffer(void* object, NxBuffer* buffer, unsigned int x, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  // The members; the class part leaves the buffer at its end, where the
  // elements follow.
  if (!out.Add(NxMetaClass::GetBuffer(object, buffer, x, mode))) return out.Result();
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) return ERR_NX_NO_CLASSDESC;
  NxBasicContainer* container = ContainerOf(this, object);
  if (container == nullptr) return ERR_NX_NOT_IMPL;
  u32 count = 0;
  // A count the record's bytes cannot hold is damage: nothing is made
  // from it.
  int rc = nxrecord::GetCount(buffer, count, SmallestElement(element));
  if (rc < 0) return rc;
  container->Assign(buffer->GetBase());
  NxMTObjGuard section(container);
  std::vector<NxBasicNode*> old;
  {
    std::unique_ptr<NxBasicIterator> it(container->Begin());
    for (; it != nullptr && it->NotDone() != 0; (void)it->Next()) old.push_back(it->CurrentNode());
  }
  // Room once for every element; a failure shows in the insertions.
  (void)container->SetExpectedSize(static_cast<u32>(old.size()) + count);
  std::vector<NxBasicNode*> made;
  for (u32 i = 0; i < count; ++i) {
    void* memory = nullptr;
    NxBasicNode* node = nullptr;
    if (container->PrepareInsert(memory, node, nullptr) != 0 || node == nullptr) {
      out.Add(ERR_NXC_BAD_INDEX);  // the container takes no more elements
      break;
    }
    made.push_back(node);
    void* data = MakeElement(element, memory, buffer, mode);
    (void)container->PostInsert(node);  // the tree's answer is the node itself
    if (data == nullptr) {
      // Nothing was made in the node: it goes without a destructor (an
      // array never counts it).
      made.pop_back();
      (void)container->Delete(node);
      out.Add(ERR_NX_MEMORY);
      break;
    }
    container->IncrLength(1);  // an array's element counts from here
    if (!out.Add(element->GetBuffer(ElementStart(element, data), buffer, x, mode))) break;
  }
  // A failure takes the new elements away again; a refresh the old ones.
  const bool failed = out.Result() < 0;
  if (failed || (mode & 1) != 0) {
    for (NxBasicNode* node : failed ? made : old) DropNode(container, element, node, buffer);
  }
  return out.Result();
}

int NxMetaPersContainer::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                                    NxFootPrintList& list, u16 mode, u16* lockMode,
                                    NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  if (!out.Add(NxMetaClass::CopyBuffer(object, buffer, flags, list, mode, lockMode, spec))) {
    return out.Result();
  }
  out.Add(PutElements(this, object, buffer, [&](NxMetaType* element, void* data) {
    return element->CopyBuffer(data, buffer, flags, list, mode, lockMode, spec);
  }));
  return out.Result();
}

// A member holding persistent containers stores and reads each item as its
// container type does, like any member holding sets.
int NxPersContainerMember::StoreBuffer(void* data, NxBuffer* buffer) {
  return NxContainerMember::StoreBuffer(data, buffer);
}

int NxPersContainerMember::GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) {
  return NxContainerMember::GetBuffer(data, buffer, x, mode);
}
