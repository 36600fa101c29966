// Descriptions of the meta-type model: construction, dispatch, instance
// creation and destruction, generic classes, deletion marks and element
// binding of reference, container, set and basic descriptions.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxtypeaccess.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/canonic_functors.h"

namespace {

// The description behind a handle, loaded when needed; null without.
NxMetaType* Linked(NxMetaTypeHandle* handle) {
  // GetClassDesc asks for a prepared description, so following a link may take the dictionary's
  // locks and run a load, a link and a prepare. Its error code is dropped there: a failed load
  // looks the same here as an unbound handle.
  return handle != nullptr ? handle->GetClassDesc() : nullptr;
}

// A description still in its prepare run counts as well, so instances made during that run get
// their handles. One that is merely loaded or linked does not count.
bool IsPrepared(u32 state) { return state == NxREADYFORWORK || state == NxPREPARING; }

// Whether the description's dictionary lets classes without compiled code
// have instances.
bool AllowsGeneric(const NxMetaType* desc) {
  NxClassDict* dict = desc->GetClassDict();
  // A description outside a dictionary answers false, which leaves compiled make functions as its
  // way to class instances unless the caller of _Make forces generic construction.
  return dict != nullptr && dict->AllowsGenericAccess() != 0;
}

// A reference or set made by a make function or the canonic factory gets
// the description's handles: its own and its element's.
void AttachHandles(NxMetaType* desc, void* instance) {
  // Leaving early for an unprepared description also keeps the link calls below from starting a
  // load of the element or target.
  if (instance == nullptr || !IsPrepared(desc->GetState())) return;
  if (NxMetaOnDemand* ref = desc->cast2NxMetaOnDemand()) {
    // The instance address need not be where the reference starts: Cast2NxOnDemand takes the
    // object offset off first when the target class has virtual or multiple bases.
    if (NxOnDemand* made = ref->Cast2NxOnDemand(instance)) {
      (void)made->SetMetaTypeHandles(desc->GetHandle());
    }
    return;
  }
  NxMetaType* element = desc->GetLinkedDesc();
  // An unbound element, or one that fails to load, gives a null element handle; the set still
  // receives its own handle below.
  NxMetaTypeHandle* elementHandle = element != nullptr ? element->GetHandle() : nullptr;
  NxObjectSet* set = nullptr;
  if (NxMetaPersClassSet* pers = desc->cast2NxMetaPersClassSet()) {
    set = pers->Cast2NxObjectSet(instance);
  } else if (NxMetaOnDemandSet* refs = desc->cast2NxMetaOnDemandSet()) {
    set = refs->Cast2NxObjectSet(instance);
  }
  // Only sets of persistent objects and of references reach this call with a set. For value sets,
  // embedded sets and other kinds the pointer stayed null and the instance is left as it was made.
  if (set != nullptr) (void)set->SetMetaTypeHandles(desc->GetHandle(), elementHandle);
}

// References, sets and extents hold no application layout: they are made
// canonic whatever the dictionary's generic access says.
void* MakeCanonic(NxMetaType* desc, NxBase* base, void* datum) {
  const NxCanonicFactoryTab& canonic = CanonicFactory();
  if (NxMetaOnDemand* ref = desc->cast2NxMetaOnDemand()) {
    return canonic.makeOnDemand(ref, base, datum);
  }
  if (NxMetaPersClassSet* pers = desc->cast2NxMetaPersClassSet()) {
    return canonic.makeObjectSet(pers, base, datum);
  }
  if (NxMetaOnDemandSet* refs = desc->cast2NxMetaOnDemandSet()) {
    return canonic.makeOnDemandSet(refs, base, datum);
  }
  if (NxMetaTypeSet* values = desc->cast2NxMetaTypeSet()) {
    // Value sets are the one kind here whose factory call also takes a type manager, and it comes
    // from the base passed in, not from the description's own base.
    return canonic.makeTypeSet(values, base, CanonicTypeMgr(base), datum);
  }
  if (NxMetaNonPersClassSet* embedded = desc->cast2NxMetaNonPersClassSet()) {
    return canonic.makeNonPersClassSet(embedded, base, datum);
  }
  // Other kinds, a basic type for example, have no canonic form here. Make passes the null on, and
  // AttachHandles accepts it.
  return nullptr;
}

}  // namespace

// NxMetaType.

NxMetaType::NxMetaType() = default;
// A description loaded by id takes its creation time from its record, and
// the system classes an open makes take the open's: only one made without
// an id reads the clock.
NxMetaType::NxMetaType(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxObject(base, id, tuple), ctime(NxDate(0, 0, 0), NxTime(0, 0, 0)) {
  if (id == nullptr) ctime.Now();
}
// A description that goes takes its binding's interface with it: another
// description made at the same address must not find it.
NxMetaType::~NxMetaType() { NxSetAccessInterface(this, nullptr); }

int NxMetaType::PreDelete(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void**) {
  // Deletion through this hook is refused whatever the arguments are. A description is flagged by
  // MarkToDelete instead, and HasRefToDeletedDesc finds the links that still lead to it.
  return ERR_NX_ILLEGAL_USE;
}

void NxMetaType::SetLinkName(NxString&) {}
int NxMetaType::IsGeneric() { return 0; }
const NxString& NxMetaType::GetLinkName() { return NxString::EmptyString(); }
NxMetaType* NxMetaType::GetLinkedDesc() { return nullptr; }
// Callers such as MakeCanonic and DestroyObject tell the kind of a description by which of these
// casts comes back non-null. The defaults all answer null, so a new kind has to override its own
// cast or it falls through those chains.
NxMetaClass* NxMetaType::cast2NxMetaClass() { return nullptr; }
NxMetaPersClass* NxMetaType::cast2NxMetaPersClass() { return nullptr; }
NxMetaNonPersClass* NxMetaType::cast2NxMetaNonPersClass() { return nullptr; }
NxMetaPersContainer* NxMetaType::cast2NxMetaPersContainer() { return nullptr; }
NxMetaOnDemand* NxMetaType::cast2NxMetaOnDemand() { return nullptr; }
NxMetaContainer* NxMetaType::cast2NxMetaContainer() { return nullptr; }
NxMetaSet* NxMetaType::cast2NxMetaSet() { return nullptr; }
NxMetaClassSet* NxMetaType::cast2NxMetaClassSet() { return nullptr; }
NxMetaPersClassSet* NxMetaType::cast2NxMetaPersClassSet() { return nullptr; }
NxMetaNonPersClassSet* NxMetaType::cast2NxMetaNonPersClassSet() { return nullptr; }
NxMetaOnDemandSet* NxMetaType::cast2NxMetaOnDemandSet() { return nullptr; }
NxMetaTypeSet* NxMetaType::cast2NxMetaTypeSet() { return nullptr; }
NxMetaContainerSet* NxMetaType::cast2NxMetaContainerSet() { return nullptr; }
NxMetaBasicType* NxMetaType::cast2NxMetaBasicType() { return nullptr; }
// The functor is dispatched twice: the virtual call picks the description's kind, and the override
// there calls the functor method for that kind with a pointer of the exact type.
int NxMetaType::CallHandler(NxMetaTypeFunctor* functor) { return functor->HandleNxMetaType(this); }

void* NxMetaType::Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) {
  // A compiled make function takes precedence over the canonic factory. Only that function sees id
  // and tuple; on the canonic path the caller's tuple stays as it was.
  void* instance = makeFunc != nullptr ? makeFunc(base, id, tuple, datum)
                                       : MakeCanonic(this, base, datum);
  AttachHandles(this, instance);
  return instance;
}

int NxMetaType::ReadAttributes(NxConfig*, NxClassDict*) { return ERR_NX_NOT_IMPL; }
int NxMetaType::WriteAttributes(NxConfigTree*, NxClassDict*) { return ERR_NX_NOT_IMPL; }

int NxMetaType::MarkToDelete() {
  // The answer is 1 for the call that sets the mark and 0 for a repeat, so a caller can tell
  // whether it changed anything. The other attribute bits are kept.
  if ((attr & NxSD_DESC_DELETED) != 0) return 0;
  attr |= NxSD_DESC_DELETED;
  return 1;
}

int NxMetaType::HasRefToDeletedDesc(NxDeleteDescContext& context) {
  NxMetaType* linked = GetLinkedDesc();
  // An unresolved link is reported as an error, not as "no deleted reference". The caller thus has
  // three outcomes to tell apart: the error, 1 with context.deleted filled in, and 0 for a link to
  // a live description.
  if (linked == nullptr) return ERR_NX_NO_CLASSDESC;
  if (linked->IsMarkedToDelete()) {
    context.deleted = linked;
    return 1;
  }
  return 0;
}

// A walk over a kind that does not override this succeeds without visiting anything, while the
// buffer walk below reports that it is not implemented.
int NxMetaType::Apply(void*, NxObjectWalker*) { return 0; }
int NxMetaType::ApplyBuffer(NxBuffer*, NxBufferWalker*, unsigned int) { return ERR_NX_NOT_IMPL; }

int NxMetaType::ReadStaticDesc(const NxStaticSystemClass* record) {
  // A record without a name or class id leaves the present value standing, whereas the function
  // pointers and the memory size are taken over even when they are null or zero.
  if (record->className != nullptr) typeName = record->className;
  makeFunc = record->makeInstance;
  offsetsFunc = record->offsets;
  memSize = record->memSize;
  if (record->classId != nullptr) descid = record->classId->GetLocalClassId();
  // The state, factory entry and disk size go back to their starting values, so nothing worked out
  // before the record was read is carried over into the next link and prepare.
  state = NxUNDEFINED_DESC_STATE;
  factoryEntry = nullptr;
  diskSize = 0;
  diskSizeKind = 0;
  return 0;
}

void NxMetaType::SetGeneric() {}
void NxMetaType::SetNotGeneric() {}
int NxMetaType::HasBucket() { return 0; }
// The buffer operations answer an error by default, not 0, so a kind without an override cannot be
// mistaken for one that stored or converted its data.
int NxMetaType::StoreBuffer(void*, NxBuffer*, unsigned int) { return ERR_NX_NOT_IMPL; }
int NxMetaType::CopyBuffer(void*, NxBuffer*, unsigned int, NxFootPrintList&, u16, u16*,
                           NxCheckOutSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxMetaType::GetBuffer(void*, NxBuffer*, unsigned int, int) { return ERR_NX_NOT_IMPL; }
int NxMetaType::ConvertBuffer(NxBuffer*, NxBuffer*, NxMetaType*) { return ERR_NX_NOT_IMPL; }
int NxMetaType::DefaultValue(NxBuffer*) { return ERR_NX_NOT_IMPL; }
int NxMetaType::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&, unsigned int,
                               unsigned short) {
  return ERR_NX_NOT_IMPL;
}

NxClassDict* NxMetaType::GetClassDict() const {
  NxBase* base = GetBase();
  // The base of a description need not be a dictionary; the cast then gives null as well. Callers
  // have to test the result, as AllowsGeneric does.
  return base != nullptr ? base->cast2NxClassDict() : nullptr;
}

void* NxMetaType::Cast2BaseClass(void* data) {
  if (data == nullptr) return nullptr;
  // Without a cast function the address comes back unchanged, which treats the base class part as
  // starting where the instance starts.
  return castFunc != nullptr ? castFunc(data) : data;
}

void NxMetaType::DestroyObject(void* instance) {
  if (instance == nullptr) return;
  // A compiled destroy function has the whole job: nothing below runs after it, so releasing the
  // memory falls to it too.
  if (destroyFunc != nullptr) {
    destroyFunc(instance);
    return;
  }
  // Instances of persistent classes and containers, references and object
  // sets are objects: their virtual destructor frees what they hold, with
  // or without generic access (a plain release would leak their members).
  if (NxMetaPersClass* pers = cast2NxMetaPersClass()) {
    // The delete must go through the NxObject part, which may lie at another address than the
    // instance. Cast2NxObject works that address out from the class attributes.
    delete pers->Cast2NxObject(instance);
    return;
  }
  if (cast2NxMetaPersClassSet() != nullptr || cast2NxMetaOnDemandSet() != nullptr) {
    delete static_cast<NxObjectSet*>(instance);
    return;
  }
  if (NxMetaOnDemand* ref = cast2NxMetaOnDemand()) {
    if (makeFunc == nullptr || AllowsGeneric(this)) {
      delete ref->Cast2NxOnDemand(instance);
      return;
    }
  }
  // A canonic value set (made whatever the generic access) lets go of the
  // values it holds apart, then is cleared and destroyed.
  NxMetaTypeSet* values = cast2NxMetaTypeSet();
  NxMetaNonPersClassSet* embedded = cast2NxMetaNonPersClassSet();
  if ((values != nullptr || embedded != nullptr) && (makeFunc == nullptr || AllowsGeneric(this))) {
    NxCanonicDestructor destroy(CanonicTypeMgr(GetBase()));
    NxSet* set = static_cast<NxSet*>(instance);
    if (values != nullptr) {
      (void)destroy.HandleTypeSet(set, values);  // answers 0 for a set
    } else {
      (void)destroy.HandleNonPersClassSet(set, embedded);
    }
    ::operator delete(instance);
    return;
  }
  // A canonic instance of a non-persistent class is destroyed member by
  // member; what remains is plain memory.
  if (NxMetaNonPersClass* cls = cast2NxMetaNonPersClass()) {
    // The missing make function is the same sign by which _Make turned to the canonic factory, so
    // the member-wise destruction is applied to instances with the canonic layout.
    if (makeFunc == nullptr) (void)CanonicDestructor(GetBase(), cls, instance, 1);
  }
  ::operator delete(instance);
}

// NxMetaClass: the parts common to persistent and non-persistent classes
// are in meta_class.cc.

// NxMetaPersClass.

NxMetaPersClass::NxMetaPersClass() = default;
NxMetaPersClass::NxMetaPersClass(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaClass(base, id, tuple), idxdescs(base), defIdxParms(base) {}
NxMetaPersClass::~NxMetaPersClass() = default;

int NxMetaPersClass::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaPersClass(this);
}

void* NxMetaPersClass::Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) {
  // The last argument 0 leaves generic construction to the dictionary's setting. A nonzero value
  // makes _Make build a class without compiled code even where the dictionary does not allow it.
  return _Make(base, id, tuple, datum, 0);
}

void* NxMetaPersClass::_Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum,
                             int generic) {
  void* instance = nullptr;
  if (makeFunc != nullptr) {
    instance = makeFunc(base, id, tuple, datum);
  } else if (generic != 0 || AllowsGeneric(this)) {
    const NxCanonicFactoryTab& canonic = CanonicFactory();
    if (NxMetaPersContainer* container = cast2NxMetaPersContainer()) {
      // The container entry of the factory table may be empty. The instance then stays null, the
      // handle step below is skipped and the caller gets null.
      if (canonic.makePersContainer != nullptr) {
        instance = canonic.makePersContainer(container, base, id, tuple, datum);
      }
    } else {
      instance = canonic.makeObject(this, base, id, tuple, datum);
    }
  } else {
    // No compiled code and no generic access: nothing is built, and the caller's tuple pointer is
    // cleared along with the null result.
    tuple = nullptr;
  }
  if (instance != nullptr && IsPrepared(state)) {
    NxObject* object = Cast2NxObject(instance);
    // The object gets the handle and not the description's address, because a description can be
    // unloaded and loaded again at another address behind the same handle.
    if (object != nullptr) object->SetMetaTypeHandle(handle);
  }
  return instance;
}

void* NxMetaPersClass::MakeExtent(NxBase* base) {
  // The flag marks classes without an extent, so null is a regular answer here and not only a sign
  // of failure.
  if ((classattr & NxNOALLSET) != 0) return nullptr;
  return CanonicFactory().makeAllSet(this, base, nullptr);
}

void* NxMetaPersClass::Cast2Base(NxObject* object) {
  if (object == nullptr) return nullptr;
  char* start = static_cast<char*>(object->GetBaseAddress());
  // With virtual or multiple bases the class's own part lies objectOffset behind the object's base
  // address: a base address of 1000 and an offset of 16 give 1016. Without them the two addresses
  // are the same.
  if ((classattr & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED)) != 0) start += objectOffset;
  return start;
}

NxObject* NxMetaPersClass::Cast2NxObject(void* data) {
  if (data == nullptr) return nullptr;
  if ((classattr & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED)) != 0) {
    // A cast function goes before the fixed offset. Its result must already be the NxObject
    // address, since a static_cast from a void pointer adjusts nothing. Without one the offset is
    // taken off: data at 1016 with offset 16 gives 1000.
    if (castFunc != nullptr) return static_cast<NxObject*>(castFunc(data));
    return reinterpret_cast<NxObject*>(static_cast<char*>(data) - objectOffset);
  }
  return static_cast<NxObject*>(data);
}

// NxMetaPersContainer.

NxMetaPersContainer::NxMetaPersContainer() = default;
NxMetaPersContainer::NxMetaPersContainer(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaPersClass(base, id, tuple) {}
NxMetaPersContainer::~NxMetaPersContainer() = default;

NxMetaType* NxMetaPersContainer::GetLinkedDesc() { return Linked(elemHandle); }
int NxMetaPersContainer::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaPersContainer(this);
}

int NxMetaPersContainer::HasRefToDeletedDesc(NxDeleteDescContext& context) {
  // The check common to classes comes first, and any nonzero result ends the search, be it a hit
  // or an error. Only a 0 leads on to the element, which the base version reaches through the
  // overridden GetLinkedDesc.
  const int rc = NxMetaClass::HasRefToDeletedDesc(context);
  if (rc != 0) return rc;
  return NxMetaType::HasRefToDeletedDesc(context);
}

void* NxMetaPersContainer::GetContainerAddress(void* instance) {
  // Generic instances keep the container part behind the members, padded
  // to 8 bytes; a compiled container object answers its own through
  // GetRepAddress.
  if (instance == nullptr) return nullptr;
  if (makeFunc == nullptr) {
    // The padding rounds the offset up to the next multiple of 8: an offset of 20 leaves a
    // remainder of 4, gets 4 bytes of padding and puts the container at 24; an offset of 24 stays.
    // The offset itself is rounded, not the address, so the result is aligned only if the instance
    // is.
    const u32 pad = containerOffset % 8 == 0 ? 0 : 8 - containerOffset % 8;
    return static_cast<char*>(instance) + containerOffset + pad;
  }
  NxObject* object = Cast2NxObject(instance);
  return object != nullptr ? object->GetRepAddress() : nullptr;
}

int NxMetaPersContainer::SetDesc(NxMetaType* element) {
  if (element == nullptr || element->GetHandle() == nullptr) {
    // A refused element also removes an earlier binding, so after an error the container has no
    // element instead of a stale one.
    elemHandle = nullptr;
    return ERR_NX_LINK_DESC_CLASSTYPE;
  }
  elemHandle = element->GetHandle();
  return 0;
}

// NxMetaNonPersClass.

NxMetaNonPersClass::NxMetaNonPersClass() { classattr |= NxNOALLSET; }
NxMetaNonPersClass::NxMetaNonPersClass(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaClass(base, id, tuple) {
  // The flag is added to the attributes, keeping the others. It is the one MakeExtent tests on
  // persistent classes.
  classattr |= NxNOALLSET;
}
NxMetaNonPersClass::~NxMetaNonPersClass() = default;

int NxMetaNonPersClass::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaNonPersClass(this);
}

void* NxMetaNonPersClass::Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) {
  return _Make(base, id, tuple, datum, 0);
}

void* NxMetaNonPersClass::_Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum,
                                int generic) {
  // The compiled result is returned as it is: unlike a persistent object, an embedded instance is
  // given no handle here.
  if (makeFunc != nullptr) return makeFunc(base, id, tuple, datum);
  // This comes before the access test, so the tuple is cleared both when the canonic factory
  // builds the instance and when the request is refused.
  tuple = nullptr;
  if (generic == 0 && !AllowsGeneric(this)) return nullptr;
  return CanonicFactory().makeNonPersClass(this, base, datum);
}

// NxMetaOnDemand.

NxMetaOnDemand::NxMetaOnDemand() = default;
NxMetaOnDemand::NxMetaOnDemand(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaType(base, id, tuple) {}
NxMetaOnDemand::~NxMetaOnDemand() = default;
NxMetaType* NxMetaOnDemand::GetLinkedDesc() { return Linked(refHandle); }
NxMetaPersClass* NxMetaOnDemand::GetDesc() {
  NxMetaType* target = Linked(refHandle);
  // Null covers three cases: no target bound, a target that could not be loaded, and a target that
  // is not a persistent class.
  return target != nullptr ? target->cast2NxMetaPersClass() : nullptr;
}
NxMetaOnDemand* NxMetaOnDemandSet::GetDesc() {
  NxMetaType* element = GetLinkedDesc();
  // This gives the description of the reference, not of the class it points to; calling GetDesc on
  // the result leads one step further to that class.
  return element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
}
int NxMetaOnDemand::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaOnDemand(this);
}
void* NxMetaOnDemand::Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) {
  return NxMetaType::Make(base, id, tuple, datum);
}

NxOnDemand* NxMetaOnDemand::Cast2NxOnDemand(void* data) {
  if (data == nullptr) return nullptr;
  NxMetaType* target = GetLinkedDesc();
  NxMetaClass* cls = target != nullptr ? target->cast2NxMetaClass() : nullptr;
  // The target class decides whether to shift, but the distance is this description's own
  // objectOffset. If the target cannot be reached, the address is returned unshifted.
  if (cls != nullptr && (cls->GetClassAttr() & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED)) != 0) {
    return reinterpret_cast<NxOnDemand*>(static_cast<char*>(data) - objectOffset);
  }
  return static_cast<NxOnDemand*>(data);
}

// Containers and sets.

NxMetaContainer::NxMetaContainer() = default;
NxMetaContainer::NxMetaContainer(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaType(base, id, tuple) {}
NxMetaContainer::~NxMetaContainer() = default;
NxMetaType* NxMetaContainer::GetLinkedDesc() { return Linked(elemHandle); }
int NxMetaContainer::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaContainer(this);
}

NxMetaSet::NxMetaSet() = default;
NxMetaSet::NxMetaSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaContainer(base, id, tuple) {}
NxMetaSet::~NxMetaSet() = default;
int NxMetaSet::CallHandler(NxMetaTypeFunctor* functor) { return functor->HandleNxMetaSet(this); }

NxMetaClassSet::NxMetaClassSet() = default;
NxMetaClassSet::NxMetaClassSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaSet(base, id, tuple) {}
NxMetaClassSet::~NxMetaClassSet() = default;
int NxMetaClassSet::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaClassSet(this);
}

namespace {

// Binds a set's element: the element must have a handle and be of the
// right kind; otherwise the element handle is cleared.
int BindElement(NxMetaTypeHandle*& slot, NxMetaType* element, bool rightKind) {
  // The slot is the caller's element handle itself, so clearing it here undoes an earlier binding
  // as well.
  if (element == nullptr || element->GetHandle() == nullptr || !rightKind) {
    slot = nullptr;
    return ERR_NX_LINK_DESC_CLASSTYPE;
  }
  slot = element->GetHandle();
  return 0;
}

// Element pointers of sets whose element class has virtual or multiple
// bases lie the description's object offset into the instance.
void* ShiftForElement(NxMetaType* set, void* data) {
  if (data == nullptr) return nullptr;
  NxMetaType* element = set->GetLinkedDesc();
  NxMetaClass* cls = element != nullptr ? element->cast2NxMetaClass() : nullptr;
  // The element of a reference set is a reference, which has no class attributes of its own. The
  // search therefore goes one link further, to the class the reference points to.
  if (cls == nullptr && element != nullptr && element->cast2NxMetaOnDemand() != nullptr) {
    NxMetaType* target = element->GetLinkedDesc();
    cls = target != nullptr ? target->cast2NxMetaClass() : nullptr;
  }
  if (cls != nullptr && (cls->GetClassAttr() & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED)) != 0) {
    // The offset is that of the set's description, not of the element's: with an offset of 8, data
    // at 1008 gives a set at 1000.
    return static_cast<char*>(data) - set->GetObjectOffset();
  }
  return data;
}

}  // namespace

NxMetaPersClassSet::NxMetaPersClassSet() = default;
NxMetaPersClassSet::NxMetaPersClassSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaClassSet(base, id, tuple) {}
NxMetaPersClassSet::~NxMetaPersClassSet() = default;
int NxMetaPersClassSet::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaPersClassSet(this);
}
int NxMetaPersClassSet::SetDesc(NxMetaClass* element) {
  // The kind is worked out before BindElement runs, so the null test has to stand here too:
  // BindElement's own test would come too late for the cast call.
  return BindElement(elemHandle, element,
                     element != nullptr && element->cast2NxMetaPersClass() != nullptr);
}
NxObjectSet* NxMetaPersClassSet::Cast2NxObjectSet(void* data) {
  // The shift has to happen on the untyped address, before the cast, because a static_cast from a
  // void pointer moves nothing.
  return static_cast<NxObjectSet*>(ShiftForElement(this, data));
}

NxMetaNonPersClassSet::NxMetaNonPersClassSet() = default;
NxMetaNonPersClassSet::NxMetaNonPersClassSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaClassSet(base, id, tuple) {}
NxMetaNonPersClassSet::~NxMetaNonPersClassSet() = default;
int NxMetaNonPersClassSet::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaNonPersClassSet(this);
}
int NxMetaNonPersClassSet::SetDesc(NxMetaClass* element) {
  // The mirror image of the persistent set: only a non-persistent class is accepted, and a
  // persistent one clears the binding and gives the link error.
  return BindElement(elemHandle, element,
                     element != nullptr && element->cast2NxMetaNonPersClass() != nullptr);
}
NxSet* NxMetaNonPersClassSet::Cast2NxSet(void* data) {
  return static_cast<NxSet*>(ShiftForElement(this, data));
}

NxMetaOnDemandSet::NxMetaOnDemandSet() = default;
NxMetaOnDemandSet::NxMetaOnDemandSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaSet(base, id, tuple) {}
NxMetaOnDemandSet::~NxMetaOnDemandSet() = default;
int NxMetaOnDemandSet::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaOnDemandSet(this);
}
NxObjectSet* NxMetaOnDemandSet::Cast2NxObjectSet(void* data) {
  return static_cast<NxObjectSet*>(ShiftForElement(this, data));
}

NxMetaTypeSet::NxMetaTypeSet() = default;
NxMetaTypeSet::NxMetaTypeSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaSet(base, id, tuple) {}
NxMetaTypeSet::~NxMetaTypeSet() = default;
NxMetaType* NxMetaTypeSet::GetLinkedDesc() { return Linked(elemHandle); }
int NxMetaTypeSet::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaTypeSet(this);
}
// The elements are basic types, whose descriptions have no links and answer 0 themselves. The
// element is not looked up, so an unbound one is no error here, as it would be in the base
// version.
int NxMetaTypeSet::HasRefToDeletedDesc(NxDeleteDescContext&) { return 0; }
int NxMetaTypeSet::SetDesc(NxMetaBasicType* element) {
  // The parameter type already settles the kind, so only a null element or one without a handle
  // can be refused.
  return BindElement(elemHandle, element, element != nullptr);
}

NxMetaContainerSet::NxMetaContainerSet() = default;
NxMetaContainerSet::NxMetaContainerSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaSet(base, id, tuple) {}
NxMetaContainerSet::~NxMetaContainerSet() = default;
// This kind passes itself to no functor method: a functor run over descriptions gets 0 for it
// without seeing it.
int NxMetaContainerSet::CallHandler(NxMetaTypeFunctor*) { return 0; }

// NxMetaBasicType.

NxMetaBasicType::NxMetaBasicType() = default;
NxMetaBasicType::NxMetaBasicType(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxMetaType(base, id, tuple) {}
NxMetaBasicType::~NxMetaBasicType() = default;
int NxMetaBasicType::CallHandler(NxMetaTypeFunctor* functor) {
  return functor->HandleNxMetaBasicType(this);
}
// A basic value needs no construction: nothing is allocated, and the result is the caller's own
// datum address, null included.
void* NxMetaBasicType::Make(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void* datum) { return datum; }
// A basic type links to nothing. The base version would find no linked description and report
// ERR_NX_NO_CLASSDESC, so the plain 0 has to be given here.
int NxMetaBasicType::HasRefToDeletedDesc(NxDeleteDescContext&) { return 0; }
