// Extraction sets: projection values collected into new sets.
#include "oql/oqlextract.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxset.h"
#include "oql/oqlhandle.h"

namespace {

// Collects the values of handles into a new set whose description the registrar finds or adds in
// the dictionary. Create derives the element type from a handle and makes the target, Add appends
// to it, and Convert2Printable moves it into a new handle and nulls the pointer, so the
// destructors free just what was not handed out. `created` stays 1 after that hand-over: a later
// Create does nothing, and a later Add on the sets that have a target answers
// ERR_OQL_EXTR_SET_NOT_CREATED.
NxClassDict* DictOf(NxBase* db) { return db != nullptr ? db->GetDictionary() : nullptr; }

// A new instance of the description: no object id, no object-space entry.
void* MakeInstance(NxMetaType* desc, NxBase* db) {
  if (desc == nullptr) return nullptr;
  NxPtr2SurrTuple* entry = nullptr;
  return desc->Make(db, nullptr, entry, nullptr);
}

// Appends the object of an object handle (none: nothing), or each object of
// an object collection handle when `collections` is set; `done` tells
// whether the handle was of either kind.
int AppendObjects(NxObjectSet* target, NxOqlHandle* handle, bool collections, bool& done) {
  // Set first because each return inside the branches below means that the handle was recognised,
  // even when appending failed; the end of the function alone clears it.
  done = true;
  if (handle->isNxObject() != 0) {
    NxObject* object = handle->cast2NxObject();
    return object != nullptr ? target->Append(object, 1) : 0;
  }
  if (collections) {
    for (int i = 0;; ++i) {
      NxOqlHandle* element = nullptr;
      // A non-zero code or a null element ends the walk with 0; that is how the end of the
      // collection is noticed, as no count is asked for.
      if (handle->Get(element, i) != 0 || element == nullptr) return 0;
      NxObject* object = element->cast2NxObject();
      const int rc = object != nullptr ? target->Append(object, 1) : 0;
      // The element goes back before either code is tested, so a failed append does not leave it
      // held. The append's code wins when both fail.
      const int back = handle->Unget(element);
      if (rc < 0) return rc;
      if (back < 0) return back;
    }
  }
  done = false;
  return 0;
}

// The set the description makes, as `cast` takes it; a made instance that
// is not one goes back to the description.
template <class Set, class Desc, class Cast>
int MakeSet(Desc* desc, NxBase* db, Cast cast, Set*& out) {
  void* made = MakeInstance(desc, db);
  Set* set = made != nullptr ? cast(desc, made) : nullptr;
  if (set == nullptr) {
    // The cast refused the instance, so nobody else will own it; it is destroyed here by the
    // description that made it.
    if (made != nullptr) desc->DestroyObject(made);
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  // Written on success alone: after a failure the caller's target pointer is as it was before.
  out = set;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

NxExtractionSet::NxExtractionSet(NxBase* db) : base(db), registrar(DictOf(db)) {}

NxExtractionSet::~NxExtractionSet() = default;

NxExtractSet::NxExtractSet(NxBase* db, const char* memberName)
    : NxExtractionSet(db), name(memberName != nullptr ? memberName : "no_Name") {}

NxExtractSet::~NxExtractSet() {
  // The description that made the set must also destroy it, so `targetDesc` has to stay the one
  // `target` was made with.
  if (target != nullptr && targetDesc != nullptr) targetDesc->DestroyObject(target);
}

int NxExtractSet::MakeTarget(NxMetaSet* desc) {
  const int rc = MakeSet(desc, base, [](NxMetaSet* d, void* made) -> NxSet* {
    // A set of class objects needs its description's own cast to reach the NxSet, while an
    // instance of a value set is taken as NxSet directly. Other descriptions give null, which
    // MakeSet turns into ERR_NX_CANNOT_CREATE_OBJECT.
    if (NxMetaNonPersClassSet* embedded = d->cast2NxMetaNonPersClassSet()) {
      return embedded->Cast2NxSet(made);
    }
    return d->cast2NxMetaTypeSet() != nullptr ? static_cast<NxSet*>(made) : nullptr;
  }, target);
  if (rc != 0) return rc;
  // Description and flag are set after the target exists, so a failed attempt leaves `created` at
  // 0 and Create may be called again.
  targetDesc = desc;
  created = 1;
  return 0;
}

NxOqlHandle* NxExtractSet::Convert2Printable() {
  if (target == nullptr) return nullptr;
  auto* handle = new NxOqlSetHandle(target, targetDesc, base, name.StrGet(), 1);
  // The handle owns the set from here on; if the pointer stayed, the destructor would destroy the
  // set a second time.
  target = nullptr;
  return handle;
}

// ---------------------------------------------------------------------------
// Values.

int NxExtractTypeSet::Create(NxOqlHandle* handle) {
  if (created != 0) return 0;
  NxOqlBaseTypeHandle* value = handle != nullptr ? handle->cast2NxOqlBaseTypeHandle() : nullptr;
  if (value == nullptr) return ERR_OQL_EXTRACT_SET;
  // The name carried by the value replaces the one given to the constructor, and Convert2Printable
  // later passes it to the handle.
  return CreateFromTypeId(value->typeId, value->name);
}

int NxExtractTypeSet::CreateFromTypeId(char typeId, const NxString& memberName) {
  if (created != 0) return 0;
  name = memberName;
  NxMetaTypeSet* desc = nullptr;
  const int rc = registrar.CreateDesc(desc, typeId);
  if (rc != 0) return rc;
  typeId_ = typeId;
  return MakeTarget(desc);
}

// The handle's kind is tested before the state, so a handle that is no value gives
// ERR_OQL_EXTRACT_SET even before Create. A value handle without data is skipped with 0.
int NxExtractTypeSet::AddObj(NxOqlHandle* handle) {
  NxOqlBaseTypeHandle* value = handle != nullptr ? handle->cast2NxOqlBaseTypeHandle() : nullptr;
  if (value == nullptr) return ERR_OQL_EXTRACT_SET;
  if (created == 0 || target == nullptr) return ERR_OQL_EXTR_SET_NOT_CREATED;
  if (value->value == nullptr) return 0;
  return target->baseAppend(value->value);
}

// Takes a single value or a set of values. A null handle, or one of another kind, adds nothing and
// still answers 0.
int NxExtractTypeSet::Add(NxOqlHandle* handle) {
  if (created == 0 || target == nullptr) return ERR_OQL_EXTR_SET_NOT_CREATED;
  if (handle == nullptr) return 0;
  if (handle->cast2NxOqlBaseTypeHandle() != nullptr) return AddObj(handle);
  if (handle->cast2NxOqlSetHandle() == nullptr) return 0;
  for (int i = 0;; ++i) {
    NxOqlHandle* element = nullptr;
    if (handle->Get(element, i) != 0 || element == nullptr) return 0;
    // An element that is no value yields ERR_OQL_ILLEGAL_TYPE, but it is given back first, like
    // the others.
    const int rc =
        element->cast2NxOqlBaseTypeHandle() != nullptr ? AddObj(element) : ERR_OQL_ILLEGAL_TYPE;
    const int back = handle->Unget(element);
    if (rc < 0) return rc;
    if (back < 0) return back;
  }
}

// ---------------------------------------------------------------------------
// Class objects.

int NxExtractClassSet::Create(NxOqlHandle* handle) {
  if (created != 0) return 0;
  NxOqlNPObjectHandle* np = handle != nullptr ? handle->cast2NxOqlNPObjectHandle() : nullptr;
  NxMetaType* desc = np != nullptr ? np->GetDesc() : nullptr;
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_OQL_EXTRACT_SET;
  // CreateFromDesc is virtual: the subclass decides whether an embedded or a persistent class is
  // expected and whether a target is made.
  return CreateFromDesc(cls);
}

int NxExtractNonPersSet::RegisterSetDesc(NxMetaSet*& setDesc, const NxString& className) {
  // The static type of this pointer selects the CreateDesc overload, and thereby the kind of set
  // that is registered; it is widened to NxMetaSet afterwards.
  NxMetaNonPersClassSet* desc = nullptr;
  const int rc = registrar.CreateDesc(desc, className);
  setDesc = desc;
  return rc;
}

int NxExtractNonPersSet::CreateFromDesc(NxMetaClass* cls) {
  if (created != 0) return 0;
  if (cls == nullptr) return ERR_OQL_EXTRACT_SET;
  NxMetaSet* desc = nullptr;
  const int rc = RegisterSetDesc(desc, cls->GetTypeName());
  if (rc != 0) return rc;
  // RegisterSetDesc can be overridden, so the kind is checked again before a target is made from
  // it.
  if (desc == nullptr || desc->cast2NxMetaNonPersClassSet() == nullptr) {
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  return MakeTarget(desc);
}

int NxExtractNonPersSet::Add(NxOqlHandle* handle) {
  if (created == 0 || target == nullptr) return ERR_OQL_EXTR_SET_NOT_CREATED;
  if (handle == nullptr) return ERR_OQL_EXTRACT_SET;
  if (NxOqlNPObjectHandle* np = handle->cast2NxOqlNPObjectHandle()) {
    return np->data != nullptr ? target->baseAppend(np->data) : 0;
  }
  NxOqlSetHandle* values = handle->cast2NxOqlSetHandle();
  if (values == nullptr || values->set == nullptr) return ERR_OQL_EXTRACT_SET;
  // The element class comes from the set's description. Without a linked class no buffer can be
  // built, so the call fails even if the set is empty.
  NxMetaType* linked = values->description != nullptr ? values->description->GetLinkedDesc()
                                                       : nullptr;
  NxMetaClass* element = linked != nullptr ? linked->cast2NxMetaClass() : nullptr;
  // One buffer serves all elements: each round reads the value at position i into it and appends
  // from it.
  void* buffer = element != nullptr ? NxOqlNPObjectHandle::MakeBuffer(element, base, 0) : nullptr;
  if (buffer == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  int rc = 0;
  for (int i = 0; rc == 0; ++i) {
    // A failing Seek marks the end of the set and leaves `rc` at 0, whereas a non-zero code from
    // baseGet or baseAppend stops the loop and is returned.
    if (values->set->Seek(i, NxSTART) != 0) break;
    rc = values->set->baseGet(buffer);
    if (rc == 0) rc = target->baseAppend(buffer);
  }
  // Both ways out of the loop pass here, so the buffer is freed after an error too.
  NxOqlNPObjectHandle::FreeBuffer(element, buffer);
  return rc;
}

int NxExtractPersSet::RegisterSetDesc(NxMetaSet*& setDesc, const NxString& className) {
  NxMetaPersClassSet* desc = nullptr;
  const int rc = registrar.CreateDesc(desc, className);
  setDesc = desc;
  return rc;
}

// Registers the set description in the dictionary but makes no target, so Convert2Printable
// answers null and the destructor has nothing to destroy.
int NxExtractPersSet::CreateFromDesc(NxMetaClass* cls) {
  if (created != 0) return 0;
  if (cls == nullptr) return ERR_OQL_EXTRACT_SET;
  NxMetaSet* desc = nullptr;
  const int rc = RegisterSetDesc(desc, cls->GetTypeName());
  if (rc != 0) return rc;
  if (desc == nullptr || desc->cast2NxMetaPersClassSet() == nullptr) {
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  // Embedded persistent objects are refused value by value (Add); there is
  // no value set for them to fill.
  created = 1;
  return 0;
}

int NxExtractPersSet::Add(NxOqlHandle*) { return ERR_NX_NOT_IMPL; }

// ---------------------------------------------------------------------------
// Objects.

NxExtractObjectSet::~NxExtractObjectSet() { delete target; }

int NxExtractObjectSet::Create(NxOqlHandle* handle) {
  if (created != 0) return 0;
  // Any handle described by a persistent class will do here, not just an object handle, because
  // the description alone determines the set.
  NxMetaType* desc = handle != nullptr ? handle->GetDesc() : nullptr;
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_OQL_EXTRACT_SET;
  return CreateFromDesc(cls);
}

int NxExtractObjectSet::CreateFromDesc(NxMetaClass* cls) {
  if (created != 0) return 0;
  if (cls == nullptr) return ERR_OQL_EXTRACT_SET;
  NxMetaPersClassSet* desc = nullptr;
  const int rc = registrar.CreateDesc(desc, cls->GetTypeName());
  if (rc != 0) return rc;
  const int made = MakeSet(
      desc, base, [](NxMetaPersClassSet* d, void* m) { return d->Cast2NxObjectSet(m); }, target);
  if (made != 0) return made;
  targetDesc = desc;
  created = 1;
  return 0;
}

int NxExtractObjectSet::Add(NxOqlHandle* handle) {
  if (created == 0 || target == nullptr) return ERR_OQL_EXTR_SET_NOT_CREATED;
  if (handle == nullptr) return ERR_OQL_ILLEGAL_TYPE;
  bool done = false;
  // Reference sets count as collections here as well: their elements are asked for an object one
  // by one, since this target holds objects.
  const int appended = AppendObjects(
      target, handle, handle->isNxObjectSet() != 0 || handle->isNxOnDemandSet() != 0, done);
  if (done) return appended;
  if (handle->isNxOnDemand() != 0) {
    NxOnDemand* ref = handle->cast2NxOnDemand();
    if (ref == nullptr) return 0;
    NxObject* object = nullptr;
    // The reference has to be resolved to an object first. Only negative codes are failures; a
    // null object with another code adds nothing.
    int rc = ref->Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    rc = object != nullptr ? target->Append(object, 1) : 0;
    (void)ref->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the set took its own link
    // Positive codes from the append are reduced to 0.
    return rc < 0 ? rc : 0;
  }
  return ERR_OQL_ILLEGAL_TYPE;
}

NxOqlHandle* NxExtractObjectSet::Convert2Printable() {
  if (target == nullptr) return nullptr;
  auto* handle = new NxOqlObjectSetHandle(target, targetDesc, base, 1, nullptr);
  // Ownership has passed to the handle, so the destructor must find null here.
  target = nullptr;
  return handle;
}

// ---------------------------------------------------------------------------
// References.

NxExtractOnDemandSet::~NxExtractOnDemandSet() { delete target; }

int NxExtractOnDemandSet::Create(NxOqlHandle* handle) {
  if (created != 0) return 0;
  NxMetaType* desc = handle != nullptr ? handle->GetDesc() : nullptr;
  if (desc == nullptr || desc->cast2NxMetaOnDemand() == nullptr) return ERR_OQL_EXTRACT_SET;
  return CreateFromDesc(desc);
}

int NxExtractOnDemandSet::CreateFromDesc(NxMetaType* desc) {
  if (created != 0) return 0;
  if (desc == nullptr) return ERR_OQL_EXTRACT_SET;
  NxMetaType* cls = desc;
  // A reference description is replaced by the class it links to, so a class and a reference to
  // that class lead to the same set description. An unlinked reference gives null and is refused
  // below.
  if (NxMetaOnDemand* ref = desc->cast2NxMetaOnDemand()) cls = ref->GetLinkedDesc();
  if (cls == nullptr || cls->cast2NxMetaPersClass() == nullptr) return ERR_OQL_EXTRACT_SET;
  NxMetaOnDemandSet* setDesc = nullptr;
  const int rc = registrar.CreateDesc(setDesc, cls->GetTypeName());
  if (rc != 0) return rc;
  const int made = MakeSet(
      setDesc, base, [](NxMetaOnDemandSet* d, void* m) { return d->Cast2NxOnDemandSet(m); },
      target);
  if (made != 0) return made;
  targetDesc = setDesc;
  created = 1;
  return 0;
}

int NxExtractOnDemandSet::Add(NxOqlHandle* handle) {
  if (created == 0 || target == nullptr) return ERR_OQL_EXTR_SET_NOT_CREATED;
  if (handle == nullptr) return ERR_OQL_ILLEGAL_TYPE;
  bool done = false;
  // Only object sets are walked as collections here. A reference set falls through to the loop
  // below, which passes on the references themselves without asking for their objects.
  const int appended = AppendObjects(target, handle, handle->isNxObjectSet() != 0, done);
  if (done) return appended;
  if (handle->isNxOnDemand() != 0) {
    NxOnDemand* ref = handle->cast2NxOnDemand();
    return ref != nullptr ? target->Append(*ref) : 0;
  }
  if (NxOnDemandSet* refs = handle->cast2NxOnDemandSet()) {
    for (int i = 0;; ++i) {
      NxOnDemand ref;
      // Any non-zero code is taken as the end of the set, and what was appended so far stays.
      if (refs->Get(ref, i, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) != 0) return 0;
      const int rc = target->Append(ref);
      (void)refs->Unget(ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the copy holds no link
      if (rc < 0) return rc;
    }
  }
  return ERR_OQL_ILLEGAL_TYPE;
}

NxOqlHandle* NxExtractOnDemandSet::Convert2Printable() {
  if (target == nullptr) return nullptr;
  auto* handle = new NxOqlOnDemandSetHandle(target, targetDesc, base, 1, nullptr);
  // As in the other sets, this keeps the destructor from deleting what the handle now owns.
  target = nullptr;
  return handle;
}
