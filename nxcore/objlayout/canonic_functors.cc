// Construction and destruction of canonic data, member by member, and the
// array operations over them.
#include "nxcore/objlayout/canonic_functors.h"

#include <cstring>
#include <new>

#include <memory>

#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxmempool.h"

namespace {

// The number of values a base-typed member holds.
unsigned ValuesOf(NxMember* member) {
  return member->IsArray() ? member->GetNumArrItems() : 1;
}

// A set kind that canonic sets take: CSet, LSet or HSet.
bool IsSetKind(NxSetType kind) { return kind == NxCSET || kind == NxLSET || kind == NxHSET; }

// Builds a canonic value set of the description's kind at `at`; null for
// another kind or when a hashed set could not set itself up (it is then
// destroyed again).
NxSet* PlaceValueSet(void* at, NxMetaSet* desc, u16 elementSize, u32 method, NxBase* db) {
  switch (desc->GetSetType()) {
    case NxCSET: return new (at) NxCanonicCSet(desc, elementSize, method, db);
    case NxLSET: return new (at) NxCanonicLSet(desc, elementSize, method, db);
    case NxHSET: {
      int rc = 0;
      auto* set = new (at) NxCanonicHSet(desc, elementSize, method, db, &rc);
      // The constructor reports its outcome through rc, and a negative rc alone counts as failure,
      // so zero or a positive answer keeps the set.
      if (rc >= 0) return set;
      set->~NxCanonicValueSet();
      return nullptr;
    }
    default: return nullptr;
  }
}

// The element size of a value set of base values: one value held in the
// set, or a pointer to a value made apart.
u16 TypeSetElementSize(NxTypeMgr* types, char type, u32 method) {
  // A set of pointers has elements of pointer size whatever the type is. For values held directly
  // the type manager gives the length of one value.
  if (method != NxDIRECT) return static_cast<u16>(sizeof(void*));
  return static_cast<u16>(types->MemLenGet(type, 1));
}

// Base-typed members go to the walker's HandleBaseType with their number
// of values, the others to the walker's own dispatch; static members hold
// nothing.
int WalkMember(NxObjectWalker& walker, void* data, NxMember* member) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A static member has no bytes in the instance, so data is not touched. The answer 0 lets the
  // walk count the member as handled.
  if (member->IsStatic()) return 0;
  if (NxTypeMember* typed = member->cast2NxTypeMember()) {
    return walker.HandleBaseType(data, static_cast<char>(typed->GetTypeId()), ValuesOf(member));
  }
  // The qualified call avoids virtual dispatch. The functors' HandleMember overrides call this
  // function, so a virtual call would come straight back here and recurse without end.
  return walker.NxObjectWalker::HandleMember(data, member);
}

// Canonic data is zeroed before it is built: a reference or set whose
// virtual table pointer is still null was never constructed, and a walk
// destroying partly built data passes it by.
bool Constructed(const void* object) {
  // The test reads the first pointer-sized bytes, where the virtual table pointer of these objects
  // lies. The copy by memcpy avoids reading the object through a type it may not have yet. The
  // answer means something only if the memory was zeroed before building began.
  const void* table = nullptr;
  std::memcpy(&table, object, sizeof(table));
  return table != nullptr;
}


// The container part of a container instance, null when it was never
// built (still zeroed) or the kind has none.
NxBasicContainer* ContainerPartOf(NxMetaPersContainer* desc, void* instance) {
  // A size of 0 marks a kind without a container class. It is tested first, because such an
  // instance has no container space that could be looked at.
  if (CanonicContainerSize(desc->GetSetType()) == 0) return nullptr;
  void* at = desc->GetContainerAddress(instance);
  if (at == nullptr || !Constructed(at)) return nullptr;
  return static_cast<NxBasicContainer*>(at);
}

// Builds the container part of the description's kind in the zeroed space
// behind the members: a list or tree over a node pool of its own, or an
// empty array; nothing for another kind.
int BuildContainerPart(NxMetaPersContainer* desc, void* instance) {
  NxMetaType* element = desc->GetLinkedDesc();
  // The element type is needed for the node size, so a description that was not linked to one
  // fails even before the kind is looked at.
  if (element == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  const u32 kind = static_cast<u32>(desc->GetSetType());
  if (CanonicContainerSize(kind) == 0) return 0;
  void* at = desc->GetContainerAddress(instance);
  if (at == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  const u32 size = ContainerElementSize(element);
  // An array works without a node pool, so this case leaves before one is made.
  // HandlePersContainer of the destructor relies on this and has no pool to delete for arrays.
  if (kind == NxBASIC_ARRAY) {
    new (at) NxBasicArray(size, 0);
    return 0;
  }
  // The pool hands out blocks of one size: the node's header plus the element rounded up to 8. An
  // element of 12 bytes gives (12 + 7) & ~7 = 16, one of 16 bytes stays at 16, and the header is
  // added to that.
  const u32 header = kind == NxBASIC_LIST ? NxBASIC_LIST_NODE_HEADER : NxBASIC_TREE_NODE_HEADER;
  // Nodes start with pointers: each is a whole number of 8-byte words.
  auto* pool = new (std::nothrow) NxMemPool(((size + 7) & ~7u) + header);
  if (pool == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  if (kind == NxBASIC_LIST) {
    auto* list = new (at) NxBasicList(pool);
    // The constructor has no return value, so a missing head node is how a failed allocation
    // shows. The list is then destroyed again and control falls through to the shared cleanup
    // below.
    if (list->GetHead() != nullptr) return 0;
    list->~NxBasicList();
  } else {
    auto* tree = new (at) NxBasicTree(pool);
    if (tree->GetHeader() != nullptr) return 0;
    tree->~NxBasicTree();
  }
  delete pool;
  // The destroyed list or tree leaves its old bytes behind, the virtual table pointer perhaps
  // among them. Zeroing them makes ContainerPartOf see the part as never built, so a later
  // destruction does not run on it a second time.
  std::memset(at, 0, CanonicContainerSize(kind));
  return ERR_NX_CANNOT_CREATE_OBJECT;
}

}  // namespace

// Works without a database too: a null db, or one that has no type manager, falls back to the
// default manager. The set element functions depend on this, since their sets may have no
// database.
NxTypeMgr* CanonicTypeMgr(NxBase* db) {
  NxTypeMgr* types = db != nullptr ? db->GetTypeMgr() : nullptr;
  return types != nullptr ? types : DefaultTypeMgr(nullptr);
}

// ---------------------------------------------------------------------------
// Elements of canonic containers.

u32 ContainerElementSize(NxMetaType* element) {
  // A persistent class without a makeFunc gets the size of the canonic object header in place of
  // its described memory size. Nodes are sized by this in BuildContainerPart and cleared by it in
  // CopyElementInto, so both must keep using this one function.
  NxMetaPersClass* pers = element->cast2NxMetaPersClass();
  if (pers != nullptr && pers->makeFunc == nullptr) return NxCanonicObject::HeaderSize();
  return element->GetMemSize();
}

// Ends the life of one element but leaves its node alone, which is the container's to free. The
// persistent test must come before the general class test, because a persistent class is a class
// too and would otherwise be walked as plain data. That branch does not use types, so
// CopyElementInto may pass null for it.
void DestroyContainerElement(NxTypeMgr* types, NxMetaType* element, void* value) {
  if (value == nullptr) return;
  if (NxMetaBasicType* basic = element->cast2NxMetaBasicType()) {
    const char type = static_cast<char>(basic->GetTypeId());
    if (types == nullptr || !NxTypeMgr::IsValidType(type)) return;
    // A type without a destructor function needs no work, and its value is simply abandoned with
    // the node.
    if (NxTypeDestructorFunc destroy = types->DestructorPtrGet(type)) destroy(value, 1, 0);
    return;
  }
  if (NxMetaPersClass* pers = element->cast2NxMetaPersClass()) {
    // The element is an object made in the node: what it holds goes with it.
    if (NxObject* object = pers->Cast2NxObject(value)) object->~NxObject();
    return;
  }
  NxCanonicDestructor destroy(types);
  if (NxMetaClass* cls = element->cast2NxMetaClass()) {
    (void)destroy(cls, value);  // the destructor functor answers 0
  } else if (NxMetaOnDemand* ref = element->cast2NxMetaOnDemand()) {
    (void)destroy.HandleOnDemand(static_cast<NxOnDemand*>(value), ref);
  }
}

// Empties a container in two steps, because Clear gives back nodes without knowing what the
// elements own. The container itself and its pool stay usable, which assignment and clearing rely
// on.
void DropElements(NxBasicContainer* container, NxMetaType* element, NxTypeMgr* types) {
  {
    // The inner block ends the iterator's life before Clear runs, so it does not outlive the nodes
    // it points into. If Begin answers null the loop is skipped and Clear still runs.
    std::unique_ptr<NxBasicIterator> it(container->Begin());
    for (; it != nullptr && it->NotDone() != 0; (void)it->Next()) {
      DestroyContainerElement(types, element, container->Get(it.get()));
    }
  }
  (void)container->Clear();  // the elements are gone; their nodes follow
}

// ---------------------------------------------------------------------------
// NxCanonicConstructor.

int NxCanonicConstructor::HandleMember(void* data, NxMember* member) {
  return WalkMember(*this, data, member);
}

// One call builds the whole run of count values. A type without a constructor function counts as
// success and its bytes stay as they were, which for canonic data means zeroed. An invalid type
// code is an error here, while the destructor passes over it.
int NxCanonicConstructor::HandleBaseType(void* data, char typeCode, unsigned int count) {
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(typeCode)) return ERR_NX_CANNOT_CREATE_OBJECT;
  if (NxTypeConstructorFunc make = typeMgr->ConstructorPtrGet(typeCode)) make(data, count, 1);
  return 0;
}

// A new pointer member refers to no object, so no reference is counted and a later destruction
// finds nothing to give up.
int NxCanonicConstructor::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) {
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *ref = nullptr;
  return 0;
}

int NxCanonicConstructor::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) {
  if (ref == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The reference is tied to the transaction resource when the functor was given one, and to the
  // database otherwise. The copier's own constructors pass a null resource, but they build sets
  // and do not come through here.
  if (resource_ != nullptr) {
    new (ref) NxCanonicOnDemand(desc, resource_);
  } else {
    new (ref) NxCanonicOnDemand(desc, db_);
  }
  return 0;
}

int NxCanonicConstructor::HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const char type = static_cast<char>(desc->GetTypeId());
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_CANNOT_CREATE_OBJECT;
  // The access method decides both the element size and who looks after the values. For a direct
  // set the elements are the values; for another method they are pointers, and HandleTypeSet of
  // the destructor deletes what they point to.
  const u32 method = desc->GetItemAccMeth();
  NxSet* made = PlaceValueSet(set, desc, TypeSetElementSize(typeMgr, type, method), method, db_);
  if (made == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  // A set of pointers holds values made apart, which its destruction
  // deletes itself: the set's element functions would treat the pointers
  // as values.
  if (method == NxDIRECT) (void)made->SetupForType(type);
  return 0;
}

int NxCanonicConstructor::HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Class instances are held in the set itself. A description asking for pointers is refused,
  // because the element functions installed by SetupForType work on the instance's own bytes.
  if (desc->GetItemAccMeth() != NxDIRECT) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaNonPersClass* cls = element != nullptr ? element->cast2NxMetaNonPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  // The element size is handed on as 16 bits. A class of 65535 bytes still fits, while one of
  // 65536 would be cut down to 0, so it is refused before the cast.
  if (cls->GetMemSize() > 0xFFFF) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxSet* made =
      PlaceValueSet(set, desc, static_cast<u16>(cls->GetMemSize()), NxDIRECT, db_);
  if (made == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  (void)made->SetupForType(cls);
  return 0;
}

int NxCanonicConstructor::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Persistent objects are held by reference, so other access methods are refused. One set class
  // serves the three set kinds and reads the kind from the description, which is why the kind is
  // checked here and no switch is needed.
  if (desc->GetItemAccMeth() != NxINDIRECT || !IsSetKind(desc->GetSetType())) {
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  new (set) NxCanonicObjectSet(desc, db_);
  return 0;
}

int NxCanonicConstructor::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!IsSetKind(desc->GetSetType())) return ERR_NX_CANNOT_CREATE_OBJECT;
  new (set) NxCanonicOnDemandSet(desc, db_);
  return 0;
}

// Builds the container part alone; the members in front of it are not touched. The space behind
// them must be zeroed, because a kind that has no container class is left as it is and still
// answers 0.
int NxCanonicConstructor::HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) {
  if (container == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return BuildContainerPart(desc, container);
}

// ---------------------------------------------------------------------------
// NxCanonicDestructor.

int NxCanonicDestructor::HandleMember(void* data, NxMember* member) {
  // A member without room for an object (a set of a kind without canonic
  // class) was never built.
  if (member != nullptr && member->cast2NxTypeMember() == nullptr &&
      member->GetMemSize() < sizeof(void*)) {
    return 0;
  }
  return WalkMember(*this, data, member);
}

// An unknown type code or a missing type manager answers 0, not an error, so that in
// CanonicDestructor the instances that follow are still destroyed.
int NxCanonicDestructor::HandleBaseType(void* data, char typeCode, unsigned int count) {
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(typeCode)) return 0;
  if (NxTypeDestructorFunc destroy = typeMgr->DestructorPtrGet(typeCode)) destroy(data, count, 0);
  return 0;
}

int NxCanonicDestructor::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) {
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The slot is emptied before the reference is given up, so it does not keep the address of an
  // object that Forget may have ended. A null slot is left null and answers 0.
  NxObject* object = *ref;
  *ref = nullptr;
  // What is left of the object's links is its own business.
  if (object != nullptr) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return 0;
}

int NxCanonicDestructor::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand*) {
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!Constructed(ref)) return 0;
  ref->~NxOnDemand();
  return 0;
}

int NxCanonicDestructor::HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!Constructed(set)) return 0;
  const char type = static_cast<char>(desc->GetTypeId());
  // The set knows its elements as bare pointers, so the values behind them must be deleted here,
  // before HandleSet clears the set and the pointers are lost. With three values made apart, three
  // Delete calls run, each slot is nulled, and then the set itself is destroyed. The set's own
  // access method is asked, not the description's.
  if (set->GetAccMethod() != NxDIRECT && typeMgr != nullptr && NxTypeMgr::IsValidType(type)) {
    for (u32 i = 0; i < set->GetNum(); ++i) {
      void** slot = static_cast<void**>(set->Element(i));
      if (slot == nullptr || *slot == nullptr) continue;
      (void)typeMgr->Delete(type, *slot, 1);  // a value made by Create
      *slot = nullptr;
    }
  }
  return HandleSet(set, desc);
}

int NxCanonicDestructor::HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return HandleSet(set, desc);
}

int NxCanonicDestructor::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Object sets do not go through HandleSet: their destructor is run directly, without a Clear
  // before it.
  if (!Constructed(set)) return 0;
  set->~NxObjectSet();
  return 0;
}

int NxCanonicDestructor::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!Constructed(set)) return 0;
  set->~NxOnDemandSet();
  return 0;
}

int NxCanonicDestructor::HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) {
  if (container == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  // The element type tells how the elements must be destroyed, so without it the container is left
  // untouched and an error is answered.
  if (element == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxBasicContainer* part = ContainerPartOf(desc, container);
  if (part == nullptr) return 0;  // never built
  // The elements go first, while the nodes they live in still exist. The container follows, then
  // its pool, and at last the bytes are zeroed.
  DropElements(part, element, typeMgr);
  // The pool belongs to the container part but is not deleted by its destructor. It must be
  // fetched while the list or tree is still alive and deleted after it, since the nodes come from
  // it. For an array it stays null, and deleting null does nothing.
  NxMemPool* pool = nullptr;
  switch (part->GetKind()) {
    case NxBASIC_LIST: {
      auto* list = static_cast<NxBasicList*>(part);
      pool = list->GetPool();
      list->~NxBasicList();
      break;
    }
    case NxBASIC_TREE: {
      auto* tree = static_cast<NxBasicTree*>(part);
      pool = tree->GetPool();
      tree->~NxBasicTree();
      break;
    }
    default: static_cast<NxBasicArray*>(part)->~NxBasicArray();
  }
  delete pool;
  // Zeroed bytes make ContainerPartOf answer null from now on, so destroying the same instance
  // again ends early with 0, and BuildContainerPart could build in the space anew.
  std::memset(static_cast<void*>(part), 0, CanonicContainerSize(desc->GetSetType()));
  return 0;
}

int NxCanonicDestructor::HandleSet(NxSet* set, NxMetaSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // HandleNonPersClassSet makes no such test of its own, so this one keeps it from clearing a set
  // that was not built. For HandleTypeSet it is a repeat.
  if (!Constructed(set)) return 0;
  (void)set->Clear();  // a set being destroyed has nothing left to keep
  set->~NxSet();
  return 0;
}

// ---------------------------------------------------------------------------
// Array operations.

namespace {

// Applies `walker` to count instances of the type at `area`; on-demand
// instances and base values go to `onDemand` and `base`.
template <class OnDemand, class Base>
int EachInstance(NxMetaType* type, void* area, unsigned count, NxObjectWalker& walker,
                 OnDemand onDemand, Base base) {
  if (type == nullptr || area == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 size = type->GetMemSize();
  char* at = static_cast<char*>(area);
  // Instances lie one behind another at steps of the type's memory size: with size 24 and count 3
  // they start at offsets 0, 24 and 48. A count of 0 answers 0 without a step.
  for (unsigned i = 0; i < count; ++i, at += size) {
    int rc;
    if (NxMetaClass* cls = type->cast2NxMetaClass()) {
      // A persistent container is a class too, so it must be picked out first. Its container part
      // is then handled instead of the class walk.
      if (NxMetaPersContainer* container = cls->cast2NxMetaPersContainer()) {
        rc = walker.HandlePersContainer(reinterpret_cast<NxObject*>(at), container);
      } else {
        rc = walker(cls, static_cast<void*>(at));
      }
    } else if (NxMetaOnDemand* ref = type->cast2NxMetaOnDemand()) {
      rc = onDemand(ref, at);
    } else if (NxMetaBasicType* basic = type->cast2NxMetaBasicType()) {
      rc = base(static_cast<char>(basic->GetTypeId()), at);
    } else {
      rc = ERR_NX_ILLEGAL_PARAMETER;
    }
    // The first failure ends the run. The instances before it stay as they were made, and nothing
    // is rolled back here; the caller has to deal with them.
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// The caller should hand in zeroed memory. If building stops halfway, CanonicDestructor can then
// tell the built references, sets and containers from those that were not reached.
// ConstructElement shows the pattern.
int CanonicConstructor(NxBase* db, NxMetaType* type, void* area, unsigned count) {
  NxTransactionResource* resource = db != nullptr ? db->CurrentTransactionResource() : nullptr;
  NxCanonicConstructor make(db, resource, CanonicTypeMgr(db));
  return EachInstance(
      type, area, count, make,
      [&](NxMetaOnDemand* ref, void* at) {
        return make.HandleOnDemand(static_cast<NxOnDemand*>(at), ref);
      },
      [&](char typeCode, void* at) { return make.HandleBaseType(at, typeCode, 1); });
}

// Takes data that was built in part as well as whole, provided it was zeroed before building. The
// memory itself is not freed; that stays with the caller.
int CanonicDestructor(NxBase* db, NxMetaType* type, void* area, unsigned count) {
  NxCanonicDestructor destroy(CanonicTypeMgr(db));
  return EachInstance(
      type, area, count, destroy,
      [&](NxMetaOnDemand* ref, void* at) {
        return destroy.HandleOnDemand(static_cast<NxOnDemand*>(at), ref);
      },
      [&](char typeCode, void* at) { return destroy.HandleBaseType(at, typeCode, 1); });
}

// ---------------------------------------------------------------------------
// NxCanonicCopier.

namespace {

// Deletes the values a set of pointers holds apart and nulls their slots.
void DropApartValues(NxSet* set, NxTypeMgr* types, char type) {
  // The slots stay in the set as null pointers and its element count does not change, so the
  // callers clear the set afterwards. A direct set has no values apart and is left alone.
  if (set->GetAccMethod() == NxDIRECT || types == nullptr || !NxTypeMgr::IsValidType(type)) return;
  for (u32 i = 0; i < set->GetNum(); ++i) {
    void** slot = static_cast<void**>(set->Element(i));
    if (slot == nullptr || *slot == nullptr) continue;
    (void)types->Delete(type, *slot, 1);  // a value made by Create
    *slot = nullptr;
  }
}

// Such a member holds the address of an object, not the object itself, and copying it means
// sharing the object and counting one more reference.
bool IsPointerMember(NxMember* member) {
  return member->cast2NxPersClassMember() != nullptr && member->GetAccMeth() == NxINDIRECT;
}

}  // namespace

// The walk runs over the source, and Dest turns an address there into the matching place in the
// destination, counted from the starts given to SetStarts. WalkMember is not used, because a
// member whose type code is unknown is not refused here but copied as plain bytes.
int NxCanonicCopier::HandleMember(void* data, NxMember* member) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (member->IsStatic()) return 0;
  if (NxTypeMember* typed = member->cast2NxTypeMember()) {
    const char type = static_cast<char>(typed->GetTypeId());
    if (NxTypeMgr::IsValidType(type)) return HandleBaseType(data, type, ValuesOf(member));
    std::memcpy(Dest(static_cast<char*>(data)), data, member->GetMemSize());
    return 0;
  }
  return NxObjectWalker::HandleMember(data, member);
}

int NxCanonicCopier::HandleArrayElement(void* data, NxMember* member, unsigned int) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The walker hands pointers on through a copy of the slot: the slot
  // itself is what has a destination.
  if (IsPointerMember(member)) return CopyPointer(static_cast<void**>(data));
  return member->Apply(data, this);
}

// Gives the destination its own counted reference to the same object; the object is not copied.
// When constructing, the old content of the destination slot is not looked at.
int NxCanonicCopier::CopyPointer(void** slot) {
  void** to = Dest(slot);
  // Assigning the pointer a slot already holds must change nothing. Otherwise, with the slot
  // holding the last reference, Forget would take the count from 1 to 0 and the later Remember
  // would reach an object that is gone.
  if (assign_ != 0 && *to == *slot) return 0;
  // Both slots hold the start of an object's class data; canonic and
  // single-inheritance objects start there.
  if (assign_ != 0 && *to != nullptr) {
    (void)static_cast<NxObject*>(*to)->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  *to = *slot;
  // The destination now holds the object as well, so it needs a reference of its own. Without it,
  // destroying source and destination would give up two references where one was counted.
  if (*to != nullptr) (void)static_cast<NxObject*>(*to)->Remember();
  return 0;
}

int NxCanonicCopier::HandleBaseType(void* data, char typeCode, unsigned int count) {
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(typeCode)) return ERR_NX_CANNOT_CREATE_OBJECT;
  void* to = Dest(static_cast<char*>(data));
  // Construction uses the type's copy function, since the destination holds no value yet;
  // assignment uses the assignment function, since it does. A type that lacks the function for the
  // current mode falls through to a byte copy of the whole run of values.
  if (assign_ == 0) {
    if (NxTypeCopyFunc copy = typeMgr->CopyPtrGet(typeCode)) {
      copy(to, data, count, 0);
      return 0;
    }
  } else if (NxTypeAssignmentFunc assign = typeMgr->AssignmentPtrGet(typeCode)) {
    assign(to, data, count, 1);
    return 0;
  }
  std::memcpy(to, data, typeMgr->MemLenGet(typeCode, count));
  return 0;
}

int NxCanonicCopier::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) {
  if (ref == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemand* to = Dest(ref);
  // An assignment can write to the living reference at once. A construction must first build one
  // in the raw memory, tied to the source's target database, or to the copier's when the source
  // names none. The value is then assigned in both cases.
  if (assign_ == 0) {
    NxBase* base = ref->GetTargetBase() != nullptr ? ref->GetTargetBase() : db_;
    to = new (to) NxCanonicOnDemand(desc, base);
  }
  *to = *ref;
  return 0;
}

// Appends a copy of each element to a destination that is already built and empty. On failure the
// elements appended so far stay in it, for whoever destroys the destination.
int NxCanonicCopier::FillValueSet(NxSet* source, NxSet* destination, char typeCode) {
  const bool direct = source->GetAccMethod() == NxDIRECT;
  for (u32 i = 0; i < source->GetNum(); ++i) {
    void* element = source->Element(i);
    int rc;
    if (direct) {
      rc = destination->baseAppend(element);
    } else {
      // A null pointer in the source still yields a newly created value in the destination, so
      // that the elements keep their number and positions.
      const void* value = element != nullptr ? *static_cast<void**>(element) : nullptr;
      void* copy = typeMgr->Create(typeCode, 1);
      if (copy == nullptr) return ERR_NX_MEMORY;
      NxTypeCopyFunc copyValue = typeMgr->CopyPtrGet(typeCode);
      if (value != nullptr && copyValue != nullptr) copyValue(copy, value, 1, 0);
      // The set is given the address of the pointer, because its elements are pointers. Once
      // appended, the value belongs to the destination set; if the append fails no set holds it,
      // so it is deleted here.
      rc = destination->baseAppend(&copy);
      if (rc < 0) (void)typeMgr->Delete(typeCode, copy, 1);
    }
    if (rc < 0) return rc;
  }
  // The current position is carried over as well: a source of three elements standing at position
  // 1 leaves the copy at position 1. An empty set has no position to seek, so it is skipped.
  if (source->GetNum() != 0) (void)destination->Seek(static_cast<int>(source->GetCurrentPos()), NxSTART);
  return 0;
}

int NxCanonicCopier::HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const char type = static_cast<char>(desc->GetTypeId());
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxSet* to = Dest(set);
  if (assign_ == 0) {
    // The destination is built by the same code that builds new canonic data, so the checks of
    // type, kind and access method are not repeated here. It takes the source set's database, not
    // the copier's.
    NxCanonicConstructor make(set->GetBase(), nullptr, typeMgr);
    const int rc = make.HandleTypeSet(to, desc);
    if (rc != 0) return rc;
  } else {
    // Elements are appended from the source's bytes, so both sets must agree on the element size.
    // The test comes before the old elements are dropped, so a mismatch leaves the destination
    // unchanged.
    if (to->GetElemSize() != set->GetElemSize()) return ERR_NX_INTERNAL_ERROR;
    // The values behind the pointers go before Clear, which drops just the pointers.
    DropApartValues(to, typeMgr, type);
    (void)to->Clear();
    (void)to->Assign(set->GetBase());
  }
  return FillValueSet(set, to, type);
}

int NxCanonicCopier::HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxSet* to = Dest(set);
  if (assign_ == 0) {
    NxCanonicConstructor make(set->GetBase(), nullptr, typeMgr);
    const int rc = make.HandleNonPersClassSet(to, desc);
    if (rc != 0) return rc;
  } else {
    // As with sets of base values, the size is compared before anything is cleared, so that a
    // refused assignment keeps the old elements.
    if (to->GetElemSize() != set->GetElemSize()) return ERR_NX_INTERNAL_ERROR;
    (void)to->Clear();
    (void)to->Assign(set->GetBase());
  }
  // The elements are copied by the set's own canonic element operations.
  for (u32 i = 0; i < set->GetNum(); ++i) {
    const int rc = to->baseAppend(set->Element(i));
    if (rc < 0) return rc;
  }
  if (set->GetNum() != 0) (void)to->Seek(static_cast<int>(set->GetCurrentPos()), NxSTART);
  return 0;
}

int NxCanonicCopier::FillObjectSet(NxObjectSet* source, NxObjectSet* destination) {
  (void)destination->Clear();  // the destination takes the source's elements only
  // The elements travel as on-demand references and are read without a lock or watch, so both sets
  // end up referring to the same objects. A failure in the middle leaves the destination with the
  // elements copied up to then.
  const u32 count = source->GetNum();
  for (u32 i = 0; i < count; ++i) {
    NxOnDemand ref;
    int rc = source->odGet(ref, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    rc = destination->nts_Append(ref);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxCanonicCopier::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The same conditions as in the constructor, checked before the destination is touched, so that
  // a refused description does not leave a half-built set.
  if (desc->GetItemAccMeth() != NxINDIRECT || !IsSetKind(desc->GetSetType())) {
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  NxObjectSet* to = Dest(set);
  if (assign_ == 0) to = new (to) NxCanonicObjectSet(desc, set->GetBase());
  return FillObjectSet(set, to);
}

int NxCanonicCopier::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!IsSetKind(desc->GetSetType())) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxOnDemandSet* to = Dest(set);
  if (assign_ == 0) to = new (to) NxCanonicOnDemandSet(desc, set->GetBase());
  return FillObjectSet(set, to);
}

int NxCanonicCopier::HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) {
  if (container == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  if (element == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxBasicContainer* from = ContainerPartOf(desc, container);
  // The source must have a container part. One that was zeroed and not built, or a kind without a
  // container class, cannot be copied.
  if (from == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  NxObject* target = Dest(container);
  if (assign_ == 0) {
    const int rc = BuildContainerPart(desc, target);
    if (rc != 0) return rc;
  }
  NxBasicContainer* to = ContainerPartOf(desc, target);
  // The part is looked up again in both modes: after building it confirms the result, and in an
  // assignment it shows whether the destination was built at all. Elements are not converted
  // between kinds, so a list cannot be assigned to a tree.
  if (to == nullptr || to->GetKind() != from->GetKind()) return ERR_NX_INTERNAL_ERROR;
  // The old elements go, but the destination keeps its container and node pool and fills them
  // again.
  if (assign_ != 0) DropElements(to, element, typeMgr);
  to->Assign(from->GetBase());
  (void)to->SetExpectedSize(from->GetNum());  // a failure shows in the insertions
  std::unique_ptr<NxBasicIterator> it(from->Begin());
  for (; it != nullptr && it->NotDone() != 0; (void)it->Next()) {
    // CopyElementInto takes back the element that failed, so the destination then holds the
    // complete elements copied before it and can be destroyed as usual.
    const int rc = CopyElementInto(db_, to, element, from->Get(it.get()));
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// NxCanonicClearer.

int NxCanonicClearer::HandleMember(void* data, NxMember* member) {
  return WalkMember(*this, data, member);
}

// Each value is replaced by a newly made default value, one at a time: with a size of 4 and a
// count of 3 the places are at offsets 0, 4 and 8. Assignment is used where the type offers it,
// because the old value is still alive; otherwise the bytes are copied.
int NxCanonicClearer::HandleBaseType(void* data, char typeCode, unsigned int count) {
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(typeCode)) return 0;
  NxTypeAssignmentFunc assign = typeMgr->AssignmentPtrGet(typeCode);
  const u32 size = typeMgr->MemLenGet(typeCode, 1);
  for (unsigned i = 0; i < count; ++i) {
    void* fresh = typeMgr->DefaultValue(typeCode, 1, 0);  // freed by Delete
    if (fresh == nullptr) return ERR_NX_MEMORY;
    char* at = static_cast<char*>(data) + i * size;
    if (assign != nullptr) {
      assign(at, fresh, 1, 1);
    } else {
      std::memcpy(at, fresh, size);
    }
    (void)typeMgr->Delete(typeCode, fresh, 1);
  }
  return 0;
}

int NxCanonicClearer::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) {
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // As in the destructor, the slot is emptied before the reference is given up, so references that
  // lead back round to this slot find it null.
  NxObject* object = *ref;
  *ref = nullptr;
  // The count left is the graph's business; only the link is let go.
  if (object != nullptr) (void)object->ForgetCycle(NxDEEP);
  return 0;
}

int NxCanonicClearer::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand*) {
  // The reference stays a living object and takes the value of an empty one. The destructor's
  // handler ends its life instead.
  if (ref == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *ref = NxOnDemand();
  return 0;
}

int NxCanonicClearer::HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) {
  if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Clearing the set alone would lose the pointers to values made apart, so these are deleted
  // first.
  DropApartValues(set, typeMgr, static_cast<char>(desc->GetTypeId()));
  return HandleSet(set, desc);
}

int NxCanonicClearer::HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) {
  return HandleSet(set, desc);
}

int NxCanonicClearer::HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  (void)set->Clear();  // an empty set is what clearing leaves
  return 0;
}

int NxCanonicClearer::HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet*) {
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  (void)set->Clear();
  return 0;
}

int NxCanonicClearer::HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) {
  if (container == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxBasicContainer* part = ContainerPartOf(desc, container);
  // The container part stays built, with its pool, and can take new elements. A missing element
  // type or part is no error here, as there is nothing that could be cleared.
  if (element != nullptr && part != nullptr) DropElements(part, element, typeMgr);
  return 0;
}

int NxCanonicClearer::HandleSet(NxSet* set, NxMetaSet*) {
  // Unlike the destructor's HandleSet, this one does not test whether the set was built: clearing
  // is for data whose sets have been constructed.
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  (void)set->Clear();
  return 0;
}

// ---------------------------------------------------------------------------
// Copy, assignment and clearing of arrays.

namespace {

// The copy and the assignment; a set's element operations copy elements of
// sets without database too.
int CopyInstancesOf(NxBase* db, NxMetaType* type, void* dst, const void* src, int count,
                    int sameSource, int assign) {
  if (type == nullptr) return ERR_NX_NO_CLASSDESC;
  if (dst == nullptr || src == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Copying nothing succeeds, which also covers negative counts, since count is signed.
  if (count < 1) return 0;
  NxCanonicCopier copy(db, CanonicTypeMgr(db), assign);
  const u32 size = type->GetMemSize();
  char* to = static_cast<char*>(dst);
  const char* from = static_cast<const char*>(src);
  for (int i = 0; i < count; ++i, to += size) {
    int rc;
    // The walker's functions take non-const data, though here the walk is over the source.
    void* source = const_cast<char*>(from);
    if (NxMetaClass* cls = type->cast2NxMetaClass()) {
      if (NxMetaPersContainer* container = cls->cast2NxMetaPersContainer()) {
        copy.SetStarts(source, to);
        rc = copy.HandlePersContainer(static_cast<NxObject*>(source), container);
      } else if (cls->cast2NxMetaPersClass() != nullptr) {
        // The members of a persistent object are counted from its base address, which need not be
        // the address of the object, so both starts are translated. The destination is asked as
        // well and must already be an object; CopyElementInto makes it first for this reason.
        void* sourceData = static_cast<NxObject*>(source)->GetBaseAddress();
        copy.SetStarts(sourceData, reinterpret_cast<NxObject*>(to)->GetBaseAddress());
        rc = copy(cls, sourceData);
      } else {
        copy.SetStarts(source, to);
        rc = copy(cls, source);
      }
    } else if (NxMetaOnDemand* ref = type->cast2NxMetaOnDemand()) {
      copy.SetStarts(source, to);
      rc = copy.HandleOnDemand(static_cast<NxOnDemand*>(source), ref);
    } else if (NxMetaBasicType* basic = type->cast2NxMetaBasicType()) {
      copy.SetStarts(source, to);
      rc = copy.HandleBaseType(source, static_cast<char>(basic->GetTypeId()), 1);
    } else {
      rc = ERR_NX_ILLEGAL_PARAMETER;
    }
    if (rc != 0) return rc;
    // With sameSource set, one source fills the whole array. For size 16 and count 3 the
    // destination offsets are 0, 16 and 32, while the source stays at 0; without it, the source
    // moves in step.
    if (sameSource == 0) from += size;
  }
  return 0;
}

int CopyInstances(NxBase* db, NxMetaType* type, void* dst, const void* src, int count,
                  int sameSource, int assign) {
  if (type == nullptr) return ERR_NX_NO_CLASSDESC;
  // The public copy and assignment demand a database. The element functions below call
  // CopyInstancesOf directly, because their sets may have none.
  if (db == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return CopyInstancesOf(db, type, dst, src, count, sameSource, assign);
}

// The element operations of canonic value sets. An element that could not
// be copied is built empty, so that the set never holds one its
// destruction could not walk.
NxMetaType* Described(const void* desc) {
  // The set passes the description through as an untyped pointer, so it must have been the address
  // of an NxMetaType when it was handed over.
  return const_cast<NxMetaType*>(static_cast<const NxMetaType*>(desc));
}
void ConstructElement(NxBase* base, const void* desc, void* element) {
  // Construction can stop halfway. Zeroing first lets the later destruction recognise the
  // references and sets that were not built and pass them by.
  std::memset(element, 0, Described(desc)->GetMemSize());
  (void)CanonicConstructor(base, Described(desc), element, 1);  // the failed part stays zeroed
}
void DestructElement(NxBase* base, const void* desc, void* element) {
  (void)CanonicDestructor(base, Described(desc), element, 1);  // answers the first failure only
}
void CopyElement(NxBase* base, const void* desc, void* to, const void* from) {
  std::memset(to, 0, Described(desc)->GetMemSize());
  // If, say, the first member was copied and the second failed, the destruction below ends the
  // first and passes by what is still zeroed. ConstructElement then zeroes the bytes again, which
  // matters because destroyed members can leave old virtual table pointers behind.
  if (CopyInstancesOf(base, Described(desc), to, from, 1, 0, 0) == 0) return;
  (void)CanonicDestructor(base, Described(desc), to, 1);
  ConstructElement(base, desc, to);
}
void AssignElement(NxBase* base, const void* desc, void* to, const void* from) {
  (void)CopyInstancesOf(base, Described(desc), to, from, 1, 0, 1);  // stops consistent
}

}  // namespace

// Adds a copy of one element in a fixed order: the container prepares a node, the value is made in
// the node's memory, PostInsert links the node, and the length is raised last. A nonzero answer
// means the container does not keep the element.
int CopyElementInto(NxBase* db, NxBasicContainer* container, NxMetaType* element,
                    const void* source) {
  void* memory = nullptr;
  NxBasicNode* node = nullptr;
  if (container->PrepareInsert(memory, node, nullptr) != 0 || node == nullptr) {
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  int rc;
  if (NxMetaPersClass* pers = element->cast2NxMetaPersClass()) {
    // A persistent element is an object: made in the node, then assigned.
    NxPtr2SurrTuple* tuple = nullptr;
    // The object is made in the node's own memory, not on the heap. As it is then already alive,
    // the copy that follows runs as an assignment, not a construction.
    void* made = pers->_Make(db, nullptr, tuple, memory, 1);
    rc = made == nullptr ? ERR_NX_CANNOT_CREATE_OBJECT
                         : CopyInstancesOf(db, pers, made, source, 1, 0, 1);
    // The value is destroyed here, and the node is removed further down, after it has been linked.
    // By then the node holds nothing more to destroy.
    if (rc != 0 && made != nullptr) DestroyContainerElement(nullptr, pers, made);
  } else {
    // The node's memory may hold old bytes, so it is cleared before the copy is built there. The
    // destruction after a failed copy depends on that.
    std::memset(memory, 0, ContainerElementSize(element));
    rc = CopyInstancesOf(db, element, memory, source, 1, 0, 0);
    if (rc != 0) (void)CanonicDestructor(db, element, memory, 1);  // what was copied goes
  }
  (void)container->PostInsert(node);  // the tree's answer is the node itself
  if (rc != 0) {
    (void)container->Delete(node);  // found in this container: an array never counted it
    return rc;
  }
  container->IncrLength(1);  // an array's element counts from here
  return 0;
}

int CanonicCopyConstructor(NxBase* db, NxMetaType* type, void* dst, const void* src, int count,
                           int sameSource) {
  // The last 0 selects construction: dst is treated as memory without living values, and what it
  // holds is overwritten, not released.
  return CopyInstances(db, type, dst, src, count, sameSource, 0);
}

int CanonicAssignment(NxBase* db, NxMetaType* type, void* dst, const void* src, int count,
                      int sameSource) {
  // The last 1 selects assignment: dst must hold built instances, whose old references and values
  // are given up as they are replaced.
  return CopyInstances(db, type, dst, src, count, sameSource, 1);
}

void InstallCanonicSetHooks() {
  // The hooks live in one shared table, through which sets reach the element functions without
  // depending on this code. Running this again just stores the same addresses.
  NxSetCanonicHooks& hooks = NxGetSetCanonicHooks();
  hooks.construct = &ConstructElement;
  hooks.destruct = &DestructElement;
  hooks.copy = &CopyElement;
  hooks.assign = &AssignElement;
}

int CanonicClearer(NxBase* db, NxMetaType* type, void* area, unsigned count) {
  // Nothing to clear is a success here, while the other array operations answer an error for a
  // null type or area.
  if (type == nullptr || area == nullptr) return 0;
  NxCanonicClearer clear(CanonicTypeMgr(db));
  char* at = static_cast<char*>(area);
  // The outcome of one instance is dropped on purpose, so a failure does not keep the following
  // ones from being cleared. The function therefore answers 0 in each case.
  for (unsigned i = 0; i < count; ++i, at += type->GetMemSize()) (void)type->Apply(at, &clear);
  return 0;
}

namespace {

// The hooks are in place once the library is loaded.
[[maybe_unused]] const bool kHooksInstalled = (InstallCanonicSetHooks(), true);

}  // namespace
