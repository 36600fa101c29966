// NxOqlHandle and its kinds.
#include "oql/oqlhandle.h"

#include <cstring>
#include <string>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"
#include "oql/oqlextract.h"
#include "oql/oqlform.h"
#include "oql/oqlqclist.h"

namespace {

// Wraps the values a query works with (objects, object buffers, basic values, references, sets,
// extents, containers) behind one handle interface to count, fetch, print and copy them. Callers
// take an element with Get and hand it back to the same handle with Unget, which frees what Get
// made or linked. The responsible flag, set at construction, decides whether a destructor releases
// the wrapped thing; clones carry 0 and only borrow. Print without a form builds one from the
// class and calls the overload with a form, which prints the headline and then the lines through
// NxFlatPrt.
const char kNoName[] = "no_name";
// Differs from kNoName by one capital letter, so the two texts are not interchangeable. This one
// names extraction sets, the other one handles built without a name.
const char kNoExtractName[] = "no_Name";

// Falls back to the default type manager when there is no base or the base has none. The result
// can still be null as far as the callers here are concerned, so they test it before use.
NxTypeMgr* TypesOf(NxBase* db) {
  NxTypeMgr* tm = db != nullptr ? db->GetTypeMgr() : nullptr;
  return tm != nullptr ? tm : DefaultTypeMgr(nullptr);
}

NxString ErrorText(int code) {
  // A code of -5 gives "could not get object, err=-5".
  return NxString(("could not get object, err=" + std::to_string(code)).c_str());
}

// Null passes through here and in ElementOf, so calls can be nested without a test at each step: a
// missing description comes out as a null class.
NxMetaClass* AsClass(NxMetaType* desc) {
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

// The element description a set description links to.
NxMetaType* ElementOf(NxMetaType* setDesc) {
  return setDesc != nullptr ? setDesc->GetLinkedDesc() : nullptr;
}

// The database a form over the class is built on: the class's own, else
// the handle's.
NxBase* FormBase(NxMetaClass* cls, NxBase* fallback) {
  // The form makes its column builder only when it is given a base, and without a builder creating
  // the columns of a class fails. That is why a second base is tried.
  NxBase* own = cls != nullptr ? cls->GetBase() : nullptr;
  return own != nullptr ? own : fallback;
}

// Element handles of object collections: a responsible object handle over
// the object the set hands out, bound to the object's own database.
int GetFromObjectSet(NxObjectSet* set, NxOqlHandle*& element, int index) {
  // Cleared before the first return, so on an error the caller finds null and not an old pointer.
  element = nullptr;
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxObject* object = nullptr;
  // The index counts from the start of the set, beginning at 0, whatever was fetched before.
  const int rc = set->Get(object, index, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (rc != 0) return rc;
  if (object == nullptr) return ERR_OQL_HANDLE_EMPTY;
  // The object now has two links: one taken by the set's Get, one taken by the handle because it
  // is built with 1. UngetFromObjectSet gives back both.
  element = new NxOqlObjectHandle(object, object->GetBase(), 1);
  return 0;
}

// The set gives up its link on the element's object, then the element
// handle goes and gives up its own: every link Get took is returned once.
int UngetFromObjectSet(NxObjectSet* set, NxOqlHandle* element) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (element == nullptr) return 0;
  // Fetched before the handle is deleted, since the handle is the way to the object. The handle's
  // own link also keeps the object in place while the set gives up its link.
  NxObject* object = element->cast2NxObject();
  const int rc = object != nullptr ? set->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) : 0;
  delete element;
  // The element is gone even when the set reports an error, so a caller must not call Unget on it
  // again. Positive results are turned into 0.
  return rc < 0 ? rc : 0;
}

// The head line and one line per object of the collection; an object that
// cannot be had is printed as an error line, and only an error other than
// a refused read ends the printing.
int PrintObjectSet(NxOqlConsole* console, NxObjectForm* form, NxObjectSet* set, NxMetaClass* cls,
                   NxBase* db) {
  if (form == nullptr) return ERR_OQL_NO_FORM;
  form->PrintHeadline(console);
  NxFlatPrt printer(db, console);
  int error = 0;
  // Read once, before the loop; the loop relies on the number staying valid while it prints.
  const u32 n = set->GetNum(&error);
  if (error < 0) return error;
  for (u32 i = 1; i <= n; ++i) {
    NxObject* object = nullptr;
    const int rc = set->Get(object, static_cast<int>(i - 1), NxSTART, NxNIL_LOCKSPEC,
                            NxNIL_WATCHSPEC);
    if (rc != 0 || object == nullptr) {
      // A call that succeeds but yields no object is treated as an error too, so the line shows a
      // code and never a null object.
      const int code = rc != 0 ? rc : ERR_OQL_HANDLE_EMPTY;
      (void)printer.Print(form, static_cast<int>(i), ErrorText(code));
      // The refused object keeps its line number, so the objects after it still appear under their
      // position in the set.
      if (code == ERR_NX_NO_PERMISSION) continue;
      return code;
    }
    const int printed = printer.Print(object, cls, form, static_cast<int>(i), 0, 0);
    (void)set->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // printed or not, it goes back
    // Tested after Unget, so a failed print does not leave a link on the object.
    if (printed < 0) return printed;
  }
  return 0;
}

// A single value is its own only element: a copy, at index 0.
int CopyAsElement(NxOqlHandle* self, NxOqlHandle*& element, int index) {
  element = nullptr;
  // Fits a GetNum of 1: index 0 is the value itself, anything else is out of range.
  if (index != 0) return ERR_NX_RANGE;
  // A clone borrows from self, so the element must be given back before self is destroyed.
  element = self->Clone();
  return 0;
}

// Enough for clones: they are not responsible, so deleting one leaves the wrapped value alone.
int DestroyElement(NxOqlHandle* element) {
  delete element;
  return 0;
}

// Prints with a form built for the class.
template <class PrintWithForm>
int PrintClass(NxMetaClass* cls, NxBase* db, PrintWithForm print) {
  // The form lives on the stack and ends with this call; print must not keep the pointer it is
  // given.
  NxObjectForm form(FormBase(cls, db));
  const int rc = form.Create(cls, 0, 0);
  if (rc < 0) return rc;
  return print(&form);
}

}  // namespace

// ---------------------------------------------------------------------------
// The base.

NxOqlHandle::~NxOqlHandle() {
  // Runs after the destructor of the derived kind, so a set is deleted while the association it
  // came with still exists. Clones share the association pointer but have the flag at 0 and leave
  // it.
  if (responsible != 0) delete association;
}

// Default for kinds that offer no extraction set: the caller gets null and an error code.
int NxOqlHandle::CreateExtractSet(NxExtractionSet*& set, unsigned) {
  set = nullptr;
  return ERR_OQL_ILL_EXTR_SET_TYPE;
}

// Default for kinds that hold a single value, matching their Get, which accepts index 0 only.
int NxOqlHandle::GetNum(int* error) {
  if (error != nullptr) *error = 0;
  return 1;
}

// The defaults below answer "not this kind" with null or 0. Code that works on a plain NxOqlHandle
// tests the answer instead of the kind, as Remember and Forget do with cast2NxObject.
void* NxOqlHandle::GetVoidPtr() { return nullptr; }
NxObject* NxOqlHandle::cast2NxObject() { return nullptr; }
NxOnDemand* NxOqlHandle::cast2NxOnDemand() { return nullptr; }
NxObjectSet* NxOqlHandle::cast2NxObjectSet() { return nullptr; }
NxAllSet* NxOqlHandle::cast2NxAllSet() { return nullptr; }
NxSet* NxOqlHandle::cast2NxSet() { return nullptr; }
NxOnDemandSet* NxOqlHandle::cast2NxOnDemandSet() { return nullptr; }
NxBasicContainer* NxOqlHandle::cast2NxBasicContainer() { return nullptr; }
NxOqlObjectHandle* NxOqlHandle::cast2NxOqlObjectHandle() { return nullptr; }
NxOqlNPObjectHandle* NxOqlHandle::cast2NxOqlNPObjectHandle() { return nullptr; }
NxOqlBaseTypeHandle* NxOqlHandle::cast2NxOqlBaseTypeHandle() { return nullptr; }
NxOqlOnDemandHandle* NxOqlHandle::cast2NxOqlOnDemandHandle() { return nullptr; }
NxOqlObjectSetHandle* NxOqlHandle::cast2NxOqlObjectSetHandle() { return nullptr; }
NxOqlAllSetHandle* NxOqlHandle::cast2NxOqlAllSetHandle() { return nullptr; }
NxOqlSetHandle* NxOqlHandle::cast2NxOqlSetHandle() { return nullptr; }
NxOqlOnDemandSetHandle* NxOqlHandle::cast2NxOqlOnDemandSetHandle() { return nullptr; }
NxOqlBasicContainerHandle* NxOqlHandle::cast2NxBasicContainerHandle() { return nullptr; }
int NxOqlHandle::isNxObject() { return 0; }
int NxOqlHandle::isNxOnDemand() { return 0; }
int NxOqlHandle::isNxObjectSet() { return 0; }
int NxOqlHandle::isNxAllSet() { return 0; }
int NxOqlHandle::isNxSet() { return 0; }
int NxOqlHandle::isNxOnDemandSet() { return 0; }
int NxOqlHandle::isNxBasicContainer() { return 0; }
int NxOqlHandle::isBaseType() { return 0; }
int NxOqlHandle::isCollection() { return 0; }
int NxOqlHandle::isNonPersistentObject() { return 0; }
int NxOqlHandle::GetTypeId() { return kNoTypeId; }
// Only stores the flag; nothing is deleted until the destructor runs. Object and reference handles
// take their link or pin in the constructor according to this flag, so changing it later on those
// kinds upsets the balance between taking and giving back.
void NxOqlHandle::DeleteThis(u16 flag) { responsible = flag; }

void NxOqlHandle::Remember() {
  // Without an object behind the handle this does nothing, so it can be called on a handle of any
  // kind.
  if (NxObject* object = cast2NxObject()) (void)object->Remember();
}

// Gives up one link. With a link count of 2 the object loses one and the handle stays; with a
// count of 1 the handle itself is deleted, and its destructor drops the last link if it is
// responsible. A handle without an object is left as it is.
void NxOqlHandle::Forget() {
  NxObject* object = cast2NxObject();
  if (object == nullptr) return;
  if (object->GetLinkCount() > 1) {
    (void)object->Forget();
    return;
  }
  // The handle must have been made with new, and a caller must not touch it after Forget unless it
  // knows that another link remains.
  delete this;
}

void NxOqlHandle::UnsetAssociation() {
  // Deleted whatever the responsible flag says. The pointer is then cleared so that the destructor
  // does not delete it a second time.
  delete association;
  association = nullptr;
}

// ---------------------------------------------------------------------------
// Persistent objects.

NxOqlObjectHandle::NxOqlObjectHandle(NxObject* obj, NxMetaPersClass* desc, NxBase* db, u16 owns)
    : NxOqlHandle(db, owns, nullptr), object(obj), description(desc) {
  // Takes the link that the destructor gives back. The object member is already set by the
  // initializer list, which Remember needs to reach it.
  if (owns != 0) Remember();
}

NxOqlObjectHandle::NxOqlObjectHandle(NxObject* obj, NxBase* db, u16 owns)
    : NxOqlHandle(db, owns, nullptr), object(obj) {
  // The description is derived from the object's own type. It stays null for a null object or for
  // a type that is not a persistent class, and Print then answers with an error.
  NxMetaType* type = obj != nullptr ? obj->GetMetaType() : nullptr;
  description = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (owns != 0) Remember();
}

NxOqlObjectHandle::~NxOqlObjectHandle() {
  // Counterpart of the Remember in the constructors. A handle built with 0 took no link and gives
  // none back.
  if (responsible != 0 && object != nullptr) (void)object->Forget();
}

NxOqlHandle* NxOqlObjectHandle::Clone() {
  // The clone takes no link of its own, so it is valid only as long as something else keeps the
  // object.
  return new NxOqlObjectHandle(object, description, base, 0);
}

int NxOqlObjectHandle::Get(NxOqlHandle*& element, int index) {
  return CopyAsElement(this, element, index);
}

int NxOqlObjectHandle::Unget(NxOqlHandle* element) { return DestroyElement(element); }

void* NxOqlObjectHandle::GetVoidPtr() {
  return object != nullptr ? object->GetBaseAddress() : nullptr;
}

NxMetaType* NxOqlObjectHandle::GetDesc() { return description; }

int NxOqlObjectHandle::Print(NxOqlConsole* console) {
  if (object == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  // The lambda calls the overload with a form, which repeats the null tests; the tests above come
  // first because a form cannot be built without a description.
  return PrintClass(description, base,
                    [&](NxObjectForm* form) { return Print(console, form); });
}

int NxOqlObjectHandle::Print(NxOqlConsole* console, NxObjectForm* form) {
  if (object == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  if (form == nullptr) return ERR_OQL_NO_FORM;
  form->PrintHeadline(console);
  NxFlatPrt printer(base, console);
  return printer.Print(object, description, form, 0, 0, 0);
}

int NxOqlObjectHandle::CreateExtractSet(NxExtractionSet*& set, unsigned) {
  set = nullptr;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  set = new NxExtractObjectSet(base);
  // The new set is already stored in the out parameter when Create runs, so the caller holds it
  // even if an error code comes back.
  return set->Create(this);
}

// ---------------------------------------------------------------------------
// Non-persistent object buffers.

NxOqlNPObjectHandle::NxOqlNPObjectHandle(void* bytes, u32 length, NxMetaClass* desc, NxBase* db,
                                         u16 owns)
    : NxOqlHandle(db, owns, nullptr), data(bytes), description(desc), size(length) {}

NxOqlNPObjectHandle::~NxOqlNPObjectHandle() {
  // The description picks the way of freeing, so it must be the same class, or the same null, the
  // buffer was made with.
  if (responsible != 0) FreeBuffer(description, data);
}

void* NxOqlNPObjectHandle::MakeBuffer(NxMetaClass* cls, NxBase* db, u32 length) {
  // With a class the description lays out the object and the length is not used; it counts only
  // for raw bytes without a class. FreeBuffer must later be given the same class, because the two
  // cases are freed in different ways.
  if (cls != nullptr) {
    NxPtr2SurrTuple* entry = nullptr;
    // A query holds copies of embedded objects whether or not the program
    // has code for their class: without it they are laid out from the
    // description.
    if (NxMetaNonPersClass* embedded = cls->cast2NxMetaNonPersClass()) {
      return embedded->_Make(db, nullptr, entry, nullptr, 1);
    }
    return cls->Make(db, nullptr, entry, nullptr);
  }
  // A length of 0 still gets one zeroed byte, so the caller has a real address that FreeBuffer can
  // take back.
  void* bytes = ::operator new(length > 0 ? length : 1);
  std::memset(bytes, 0, length > 0 ? length : 1);
  return bytes;
}

void NxOqlNPObjectHandle::FreeBuffer(NxMetaClass* cls, void* bytes) {
  if (bytes == nullptr) return;
  // Mirrors MakeBuffer: what the class made goes back to the class, raw bytes go back to operator
  // delete.
  if (cls != nullptr) {
    cls->DestroyObject(bytes);
  } else {
    ::operator delete(bytes);
  }
}

NxOqlHandle* NxOqlNPObjectHandle::Clone() {
  // Both handles point to the same buffer. The clone has the flag at 0, so the buffer is freed
  // once, by the responsible handle.
  return new NxOqlNPObjectHandle(data, size, description, base, 0);
}

int NxOqlNPObjectHandle::Get(NxOqlHandle*& element, int index) {
  return CopyAsElement(this, element, index);
}

int NxOqlNPObjectHandle::Unget(NxOqlHandle* element) { return DestroyElement(element); }

NxMetaType* NxOqlNPObjectHandle::GetDesc() { return description; }

int NxOqlNPObjectHandle::Print(NxOqlConsole* console) {
  if (data == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintClass(description, base,
                    [&](NxObjectForm* form) { return Print(console, form); });
}

int NxOqlNPObjectHandle::Print(NxOqlConsole* console, NxObjectForm* form) {
  if (data == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  if (form == nullptr) return ERR_OQL_NO_FORM;
  form->PrintHeadline(console);
  NxFlatPrt printer(base, console);
  return printer.Print(data, description, form, 0, 0, 0);
}

int NxOqlNPObjectHandle::CreateExtractSet(NxExtractionSet*& set, unsigned) {
  set = nullptr;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  NxExtractClassSet* made = nullptr;
  // The kind of extraction set depends on whether the class is persistent. A class that is neither
  // leaves the out parameter null and yields an error.
  if (description->cast2NxMetaPersClass() != nullptr) {
    made = new NxExtractPersSet(base, kNoExtractName);
  } else if (description->cast2NxMetaNonPersClass() != nullptr) {
    made = new NxExtractNonPersSet(base, kNoExtractName);
  } else {
    return ERR_OQL_EXTRACT_SET;
  }
  set = made;
  return made->Create(this);
}

// ---------------------------------------------------------------------------
// Basic values.

NxOqlBaseTypeHandle::NxOqlBaseTypeHandle(void* valueAddress, char id, NxBase* db,
                                         const char* valueName, u16 owns)
    : NxOqlHandle(db, owns, nullptr),
      value(valueAddress),
      typeId(id),
      name(valueName != nullptr ? valueName : kNoName) {}

NxOqlBaseTypeHandle::~NxOqlBaseTypeHandle() {
  if (responsible == 0 || value == nullptr) return;
  // The value goes back to a type manager found the same way as in NxOqlSetHandle::Get, which
  // creates such values, so making and freeing match.
  if (NxTypeMgr* tm = TypesOf(base)) (void)tm->Delete(typeId, value, 1);
}

NxOqlHandle* NxOqlBaseTypeHandle::Clone() {
  // The clone shares the value but is given the name as text.
  return new NxOqlBaseTypeHandle(value, typeId, base, name.StrGet(), 0);
}

int NxOqlBaseTypeHandle::Get(NxOqlHandle*& element, int index) {
  return CopyAsElement(this, element, index);
}

int NxOqlBaseTypeHandle::Unget(NxOqlHandle* element) { return DestroyElement(element); }

u32 NxOqlBaseTypeHandle::GetSizeOfType() const {
  NxTypeMgr* tm = base != nullptr ? base->GetTypeMgr() : nullptr;
  // Returns 0 when no type manager can be reached through the base, so 0 means unknown and not an
  // empty type.
  return tm != nullptr ? tm->MemLenGet(typeId, 1) : 0;
}

int NxOqlBaseTypeHandle::Print(NxOqlConsole* console) {
  if (value == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxObjectForm form(base);
  // A basic value has no class to walk; the form gets one column from the type id and the name.
  const int rc = form.Create(typeId, name);
  if (rc < 0) return rc;
  form.PrintHeadline(console);
  NxFlatPrt printer(base, console);
  (void)printer.Print(value, typeId, &form, 0, 0, 0);
  return 0;
}

int NxOqlBaseTypeHandle::CreateExtractSet(NxExtractionSet*& set, unsigned) {
  set = new NxExtractTypeSet(base, kNoExtractName);
  return set->Create(this);
}

// ---------------------------------------------------------------------------
// References.

NxOqlOnDemandHandle::NxOqlOnDemandHandle(NxOnDemand* ref, NxMetaOnDemand* desc, NxBase* db,
                                         u16 owns)
    : NxOqlHandle(db, owns, nullptr), reference(ref), description(desc) {
  // The pin is held for the life of a responsible handle and is matched by UnpinObject in the
  // destructor.
  if (owns != 0 && ref != nullptr) (void)ref->PinObject();
}

NxOqlOnDemandHandle::~NxOqlOnDemandHandle() {
  // Given back through the object itself: the reference may be gone.
  if (loaded_ != nullptr) (void)loaded_->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (responsible != 0 && reference != nullptr) (void)reference->UnpinObject();
}

NxOqlHandle* NxOqlOnDemandHandle::Clone() {
  // The loaded object is not passed on. A clone loads and links the object by itself when its
  // address is first asked for.
  return new NxOqlOnDemandHandle(reference, description, base, 0);
}

int NxOqlOnDemandHandle::Get(NxOqlHandle*& element, int index) {
  return CopyAsElement(this, element, index);
}

int NxOqlOnDemandHandle::Unget(NxOqlHandle* element) { return DestroyElement(element); }

void* NxOqlOnDemandHandle::GetVoidPtr() {
  // Later calls reuse the object of the first one. So one link at most is held, which the single
  // Forget in the destructor gives back.
  if (loaded_ != nullptr) return loaded_->GetBaseAddress();
  if (reference == nullptr) return nullptr;
  NxObject* object = nullptr;
  // A failed load leaves loaded_ null, so the next call tries again.
  if (reference->Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) != 0 || object == nullptr) {
    return nullptr;
  }
  // Given back at once, the object could go with its last link and leave
  // the caller an address of freed memory.
  loaded_ = object;
  return object->GetBaseAddress();
}

NxMetaType* NxOqlOnDemandHandle::GetDesc() { return description; }

int NxOqlOnDemandHandle::Print(NxOqlConsole* console) {
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  if (reference == nullptr) return ERR_OQL_HANDLE_EMPTY;
  // The reference description links to the class it refers to; the columns come from that class
  // and not from the reference.
  NxMetaClass* cls = AsClass(description->GetLinkedDesc());
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintClass(cls, base, [&](NxObjectForm* form) { return Print(console, form); });
}

int NxOqlOnDemandHandle::Print(NxOqlConsole* console, NxObjectForm* form) {
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  if (reference == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (form == nullptr) return ERR_OQL_NO_FORM;
  NxMetaClass* cls = AsClass(description->GetLinkedDesc());
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  form->PrintHeadline(console);
  NxFlatPrt printer(base, console);
  NxObject* object = nullptr;
  int rc = reference->Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (rc != 0 || object == nullptr) {
    // A Get that succeeds without an object would otherwise be reported as success; it is given
    // the code of an empty handle.
    if (rc == 0) rc = ERR_OQL_HANDLE_EMPTY;
    (void)printer.Print(form, 1, ErrorText(rc));
    // A refused read has already been shown as an error line and counts as printed; other errors
    // go back to the caller.
    return rc == ERR_NX_NO_PERMISSION ? 0 : rc;
  }
  rc = printer.Print(object, cls, form, 0, 0, 0);
  (void)reference->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // printed or not
  return rc;
}

int NxOqlOnDemandHandle::CreateExtractSet(NxExtractionSet*& set, unsigned) {
  set = nullptr;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  set = new NxExtractOnDemandSet(base);
  return set->Create(this);
}

// ---------------------------------------------------------------------------
// Object sets.

NxOqlObjectSetHandle::NxOqlObjectSetHandle(NxObjectSet* objects, NxMetaPersClassSet* desc,
                                           NxBase* db, u16 owns, NxQueryCreatorAssociation* tie)
    : NxOqlHandle(db, owns, tie), set(objects), description(desc) {}

NxOqlObjectSetHandle::~NxOqlObjectSetHandle() {
  // The set goes first; the association is deleted afterwards by the base destructor.
  if (responsible != 0) delete set;
}

NxOqlHandle* NxOqlObjectSetHandle::Clone() {
  // Set and association are shared, not copied. The clone frees neither and must not be used after
  // the responsible handle is gone.
  return new NxOqlObjectSetHandle(set, description, base, 0, association);
}

int NxOqlObjectSetHandle::Get(NxOqlHandle*& element, int index) {
  return GetFromObjectSet(set, element, index);
}

int NxOqlObjectSetHandle::Unget(NxOqlHandle* element) { return UngetFromObjectSet(set, element); }

int NxOqlObjectSetHandle::GetNum(int* error) {
  if (set == nullptr) {
    // The count alone cannot tell an empty set from a missing one; the error code does, if the
    // caller passes a place for it.
    if (error != nullptr) *error = ERR_OQL_HANDLE_EMPTY;
    return 0;
  }
  return static_cast<int>(set->GetNum(error));
}

NxMetaType* NxOqlObjectSetHandle::GetDesc() { return description; }

int NxOqlObjectSetHandle::Print(NxOqlConsole* console) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  // The class comes from the set's description, not from the objects, so the headline can be built
  // even for an empty set.
  NxMetaClass* cls = AsClass(ElementOf(description));
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintClass(cls, base, [&](NxObjectForm* form) { return Print(console, form); });
}

int NxOqlObjectSetHandle::Print(NxOqlConsole* console, NxObjectForm* form) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxMetaClass* cls = AsClass(ElementOf(description));
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintObjectSet(console, form, set, cls, base);
}

int NxOqlObjectSetHandle::CreateExtractSet(NxExtractionSet*& set_, unsigned) {
  set_ = nullptr;
  NxMetaClass* cls = AsClass(ElementOf(description));
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  // The extraction set is an on-demand set although this handle wraps an object set; it is built
  // from the element class itself.
  auto* made = new NxExtractOnDemandSet(base);
  set_ = made;
  return made->CreateFromDesc(cls);
}

// ---------------------------------------------------------------------------
// Extents.

NxOqlAllSetHandle::NxOqlAllSetHandle(NxAllSet* allSet, NxBase* db, u16 owns,
                                     NxQueryCreatorAssociation* tie)
    : NxOqlHandle(db, owns, tie), extent(allSet) {}

NxOqlAllSetHandle::~NxOqlAllSetHandle() {
  if (responsible != 0) delete extent;
}

NxOqlHandle* NxOqlAllSetHandle::Clone() {
  return new NxOqlAllSetHandle(extent, base, 0, association);
}

int NxOqlAllSetHandle::Get(NxOqlHandle*& element, int index) {
  // The extent is used as an object set, so its elements carry the same two links and must go back
  // through Unget.
  return GetFromObjectSet(extent, element, index);
}

int NxOqlAllSetHandle::Unget(NxOqlHandle* element) { return UngetFromObjectSet(extent, element); }

int NxOqlAllSetHandle::GetNum(int* error) {
  if (extent == nullptr) {
    if (error != nullptr) *error = ERR_OQL_HANDLE_EMPTY;
    return 0;
  }
  return static_cast<int>(extent->GetNum(error));
}

NxMetaClass* NxOqlAllSetHandle::ExtentClass() {
  // An extent handle keeps no description of its own and asks the extent each time; without an
  // extent the class is null.
  return extent != nullptr ? AsClass(extent->GetDescClass()) : nullptr;
}

int NxOqlAllSetHandle::Print(NxOqlConsole* console) {
  if (extent == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxMetaClass* cls = ExtentClass();
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintClass(cls, base, [&](NxObjectForm* form) { return Print(console, form); });
}

int NxOqlAllSetHandle::Print(NxOqlConsole* console, NxObjectForm* form) {
  if (extent == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxMetaClass* cls = ExtentClass();
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintObjectSet(console, form, extent, cls, base);
}

// ---------------------------------------------------------------------------
// On-demand sets.

NxOqlOnDemandSetHandle::NxOqlOnDemandSetHandle(NxOnDemandSet* refs, NxMetaOnDemandSet* desc,
                                               NxBase* db, u16 owns,
                                               NxQueryCreatorAssociation* tie)
    : NxOqlHandle(db, owns, tie), set(refs), description(desc) {}

NxOqlOnDemandSetHandle::~NxOqlOnDemandSetHandle() {
  if (responsible != 0) delete set;
}

NxOqlHandle* NxOqlOnDemandSetHandle::Clone() {
  return new NxOqlOnDemandSetHandle(set, description, base, 0, association);
}

int NxOqlOnDemandSetHandle::Get(NxOqlHandle*& element, int index) {
  return GetFromObjectSet(set, element, index);
}

int NxOqlOnDemandSetHandle::Unget(NxOqlHandle* element) {
  return UngetFromObjectSet(set, element);
}

int NxOqlOnDemandSetHandle::GetNum(int* error) {
  if (set == nullptr) {
    if (error != nullptr) *error = ERR_OQL_HANDLE_EMPTY;
    return 0;
  }
  return static_cast<int>(set->GetNum(error));
}

NxMetaType* NxOqlOnDemandSetHandle::GetDesc() { return description; }

namespace {

// The class the references of an on-demand set description refer to.
NxMetaClass* ReferencedClass(NxMetaOnDemandSet* desc) {
  // Two steps: the set's description links to a reference description, and that one links to the
  // class. Null at either step gives null.
  NxMetaType* element = ElementOf(desc);
  NxMetaOnDemand* ref = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
  return ref != nullptr ? AsClass(ref->GetLinkedDesc()) : nullptr;
}

}  // namespace

int NxOqlOnDemandSetHandle::Print(NxOqlConsole* console) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxMetaClass* cls = ReferencedClass(description);
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintClass(cls, base, [&](NxObjectForm* form) { return Print(console, form); });
}

int NxOqlOnDemandSetHandle::Print(NxOqlConsole* console, NxObjectForm* form) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  NxMetaClass* cls = ReferencedClass(description);
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintObjectSet(console, form, set, cls, base);
}

int NxOqlOnDemandSetHandle::CreateExtractSet(NxExtractionSet*& set_, unsigned) {
  set_ = nullptr;
  NxMetaType* element = ElementOf(description);
  NxMetaOnDemand* ref = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
  // Only the reference description is needed here. It is passed on as it is, where
  // NxOqlObjectSetHandle passes the class.
  if (ref == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  auto* made = new NxExtractOnDemandSet(base);
  set_ = made;
  return made->CreateFromDesc(ref);
}

// ---------------------------------------------------------------------------
// Containers.

NxOqlBasicContainerHandle::NxOqlBasicContainerHandle(NxBasicContainer* items,
                                                     NxMetaPersContainer* desc, NxBase* db,
                                                     u16 owns, NxQueryCreatorAssociation* tie)
    : NxOqlHandle(db, owns, tie), container(items), description(desc) {}

NxOqlBasicContainerHandle::~NxOqlBasicContainerHandle() {
  if (responsible == 0) return;
  // An instance made through the description has to be destroyed through it. Only one of the two
  // branches runs, so the container is not deleted in addition to its instance.
  if (instance != nullptr && description != nullptr) {
    description->DestroyObject(instance);
  } else {
    delete container;
  }
}

NxOqlHandle* NxOqlBasicContainerHandle::Clone() {
  // The instance pointer is not passed on. That does no harm to the clone, which is not
  // responsible and frees nothing.
  return new NxOqlBasicContainerHandle(container, description, base, 0, association);
}

int NxOqlBasicContainerHandle::Get(NxOqlHandle*& element, int) {
  element = nullptr;
  // Elements cannot be fetched one by one; the code tells a missing container from an operation
  // that is not implemented.
  return container == nullptr ? ERR_OQL_HANDLE_EMPTY : ERR_NX_NOT_IMPL;
}

int NxOqlBasicContainerHandle::Unget(NxOqlHandle* element) {
  if (container == nullptr) return ERR_OQL_HANDLE_EMPTY;
  delete element;
  return 0;
}

int NxOqlBasicContainerHandle::GetNum(int* error) {
  if (error != nullptr) *error = 0;
  // A missing container counts as 0 elements without an error, unlike the object set kinds, which
  // report an empty handle.
  return container != nullptr ? static_cast<int>(container->GetNum()) : 0;
}

NxMetaType* NxOqlBasicContainerHandle::GetDesc() { return description; }

int NxOqlBasicContainerHandle::Print(NxOqlConsole*) {
  return description != nullptr ? ERR_NX_NOT_IMPL : ERR_OQL_HANDLE_NO_DESC;
}

int NxOqlBasicContainerHandle::Print(NxOqlConsole*, NxObjectForm*) { return ERR_NX_NOT_IMPL; }

int NxOqlBasicContainerHandle::CreateExtractSet(NxExtractionSet*& set, unsigned) {
  set = nullptr;
  return ERR_NX_NOT_IMPL;
}

// ---------------------------------------------------------------------------
// Sets of values and of class objects.

NxOqlSetHandle::NxOqlSetHandle(NxSet* values, NxMetaSet* desc, NxBase* db, const char* setName,
                               u16 owns)
    : NxOqlHandle(db, owns, nullptr),
      set(values),
      description(desc),
      name(setName != nullptr ? setName : kNoName) {}

NxOqlSetHandle::~NxOqlSetHandle() {
  if (responsible == 0 || set == nullptr) return;
  // Sets made by a description go back through it.
  if (description != nullptr) {
    description->DestroyObject(set);
  } else {
    delete set;
  }
}

NxOqlHandle* NxOqlSetHandle::Clone() {
  // The clone borrows the set. Both handles move the same set position, but Get seeks before it
  // reads and so does not depend on where the other one left it.
  return new NxOqlSetHandle(set, description, base, name.StrGet(), 0);
}

NxMetaType* NxOqlSetHandle::GetDesc() { return description; }

NxMetaClass* NxOqlSetHandle::ElementClass() {
  if (description == nullptr) return nullptr;
  // Sets of basic values have no element class, so they and other kinds of set give null here.
  if (description->cast2NxMetaPersClassSet() == nullptr &&
      description->cast2NxMetaNonPersClassSet() == nullptr) {
    return nullptr;
  }
  return AsClass(ElementOf(description));
}

int NxOqlSetHandle::Get(NxOqlHandle*& element, int index) {
  element = nullptr;
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  // Sets of basic values come first: their element is a value from the type manager, where class
  // sets need a buffer laid out by the class.
  if (NxMetaTypeSet* types = description->cast2NxMetaTypeSet()) {
    const char id = static_cast<char>(types->GetTypeId());
    NxTypeMgr* tm = TypesOf(base);
    // Created before reading, because baseGet copies the element into memory the caller supplies.
    void* value = tm != nullptr ? tm->Create(id, 1) : nullptr;
    if (value == nullptr) return ERR_NX_MEMORY;
    // Seek places the set on the index counted from the start, baseGet then reads there. The read
    // is skipped when the seek fails, and either error frees the value below.
    int rc = set->Seek(index, NxSTART);
    if (rc == 0) rc = set->baseGet(value);
    if (rc != 0) {
      (void)tm->Delete(id, value, 1);
      return rc;
    }
    // Built with 0, so deleting this handle directly would not free the value. It must go back
    // through Unget, which turns the flag on first.
    element = new NxOqlBaseTypeHandle(value, id, base, name.StrGet(), 0);
    return 0;
  }
  if (description->cast2NxMetaPersClassSet() == nullptr &&
      description->cast2NxMetaNonPersClassSet() == nullptr) {
    return ERR_OQL_HANDLE_NO_DESC;
  }
  NxMetaClass* cls = ElementClass();
  if (cls == nullptr) return ERR_OQL_EXTRACT_SET;
  const u32 length = set->GetElemSize();
  // Uses the element class even when the program has no code for an embedded class; MakeBuffer
  // then goes by the description.
  void* buffer = NxOqlNPObjectHandle::MakeBuffer(cls, base, length);
  if (buffer == nullptr) return ERR_NX_MEMORY;
  int rc = set->Seek(index, NxSTART);
  if (rc == 0) rc = set->baseGet(buffer);
  if (rc != 0) {
    // No handle exists yet that could free the buffer, so it is freed here, with the class it was
    // made for.
    NxOqlNPObjectHandle::FreeBuffer(cls, buffer);
    return rc;
  }
  // Carries the same class as MakeBuffer received, so the destructor frees the buffer the right
  // way once Unget has set the flag.
  element = new NxOqlNPObjectHandle(buffer, length, cls, base, 0);
  return 0;
}

int NxOqlSetHandle::Unget(NxOqlHandle* element) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (element == nullptr) return 0;
  // The value or buffer Get made goes with its handle.
  element->DeleteThis(1);
  delete element;
  return 0;
}

int NxOqlSetHandle::GetNum(int* error) {
  if (error != nullptr) *error = 0;
  return set != nullptr ? static_cast<int>(set->GetNum()) : 0;
}

int NxOqlSetHandle::PrintValues(NxOqlConsole* console, char typeId) {
  NxObjectForm form(base);
  int rc = form.Create(typeId, name);
  if (rc < 0) return rc;
  form.PrintHeadline(console);
  NxFlatPrt printer(base, console);
  NxTypeMgr* tm = TypesOf(base);
  // One value serves the whole loop: each baseGet overwrites it, and it is deleted once after the
  // loop.
  void* value = tm != nullptr ? tm->Create(typeId, 1) : nullptr;
  if (value == nullptr) return ERR_NX_MEMORY;
  rc = 0;
  for (int line = 1;; ++line) {
    if (set->Seek(line - 1, NxSTART) != 0) break;
    const int got = set->baseGet(value);
    if (got != 0) {
      (void)printer.Print(&form, line, ErrorText(got));
      // A refused read costs one error line and the loop goes on. Another error is kept in rc and
      // leaves by break, not return, so that the value is still deleted.
      if (got == ERR_NX_NO_PERMISSION) continue;
      rc = got;
      break;
    }
    (void)printer.Print(value, typeId, &form, line, 0, 0);
  }
  (void)tm->Delete(typeId, value, 1);
  return rc;
}

int NxOqlSetHandle::PrintObjects(NxOqlConsole* console, NxMetaClass* cls) {
  // Built on the class's own base where it has one, while the printer and the buffer use the
  // handle's base.
  NxObjectForm form(FormBase(cls, base));
  const int made = form.Create(cls, 0, 0);
  if (made < 0) return made;
  form.PrintHeadline(console);
  NxFlatPrt printer(base, console);
  // One buffer is reused for all lines and freed after the loop. It is made last, so the early
  // returns above have nothing to free.
  void* buffer = NxOqlNPObjectHandle::MakeBuffer(cls, base, set->GetElemSize());
  if (buffer == nullptr) return ERR_NX_MEMORY;
  for (int line = 1;; ++line) {
    // As in PrintValues, the first index that cannot be reached ends the loop, which is the normal
    // end and no error.
    if (set->Seek(line - 1, NxSTART) != 0) break;
    const int got = set->baseGet(buffer);
    if (got != 0) {
      (void)printer.Print(&form, line, ErrorText(got));
      continue;
    }
    (void)printer.Print(buffer, cls, &form, line, 0, 0);
  }
  NxOqlNPObjectHandle::FreeBuffer(cls, buffer);
  return 0;
}

int NxOqlSetHandle::Print(NxOqlConsole* console) {
  if (set == nullptr) return ERR_OQL_HANDLE_EMPTY;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  // The same split as in Get: basic values need only a type id, class elements need the columns of
  // their class.
  if (NxMetaTypeSet* types = description->cast2NxMetaTypeSet()) {
    return PrintValues(console, static_cast<char>(types->GetTypeId()));
  }
  NxMetaClass* cls = ElementClass();
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  return PrintObjects(console, cls);
}

int NxOqlSetHandle::CreateExtractSet(NxExtractionSet*& set_, unsigned) {
  set_ = nullptr;
  if (description == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  if (NxMetaTypeSet* types = description->cast2NxMetaTypeSet()) {
    auto* made = new NxExtractTypeSet(base, name.StrGet());
    set_ = made;
    // No element is read for this: the type id and the name are enough, so it also works on an
    // empty set.
    return made->CreateFromTypeId(static_cast<char>(types->GetTypeId()), name);
  }
  NxMetaClass* cls = ElementClass();
  NxExtractClassSet* made = nullptr;
  // A null class falls through both tests to the error, so CreateFromDesc is not reached without a
  // class.
  if (cls != nullptr && cls->cast2NxMetaPersClass() != nullptr) {
    made = new NxExtractPersSet(base, name.StrGet());
  } else if (cls != nullptr && cls->cast2NxMetaNonPersClass() != nullptr) {
    made = new NxExtractNonPersSet(base, name.StrGet());
  } else {
    return ERR_OQL_ILL_EXTR_SET_TYPE;
  }
  set_ = made;
  return made->CreateFromDesc(cls);
}
